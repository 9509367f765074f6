// The DHA and AS agent stubs: fixed results, no calls back.
#include <gtest/gtest.h>

#include "VELKAgents.h"

namespace {

TEST(VELKAgents, DHAClientGivesFixedResults)
{
    // Asking twice shows that the first call does not create a client for the second to find.
    EXPECT_EQ(VELKDHAClient::getGlobalVELKDHAClient(), nullptr);
    EXPECT_EQ(VELKDHAClient::getGlobalVELKDHAClient(), nullptr);
    VELKDHAClient* Client = VELKDHAClient::getNewVELKDHAClient("127.0.0.1:1", "room");
    ASSERT_NE(Client, nullptr);
    // The explicit length keeps the leading zero byte; built from the literal alone, the string
    // would stop there and be empty.
    const std::string Binary("\0\xff\x01", 3);
    for (const std::string& Data : {std::string(), std::string("pcm"), Binary}) {
        EXPECT_EQ(Client->send_audio(Data), "dummy");
        EXPECT_EQ(Client->send_image(Data), "no");
        EXPECT_EQ(Client->send_data(Data), "no");
    }
    VELKDHAClient::Detete(Client);
    VELKDHAClient::Detete(nullptr);  // harmless
    // The result is used without a null check, so empty strings must also give a client.
    VELKDHAClient::getNewVELKDHAClient("", "")->Detete();
}

class FCountingObserver : public IVELKASObserver {
public:
    void OnVELKASClientConnected() override { ++Calls; }
    void OnVELKASClientDisconnected() override { ++Calls; }
    void OnVELKASPacket(int, const void*, unsigned long) override { ++Calls; }
    // One total for the three callbacks, so a single comparison with 0 covers them all.
    int Calls = 0;
};

TEST(VELKAgents, ASServerNeverCallsItsObserver)
{
    FCountingObserver Observer;
    VELKASServer* Server = VELKASServer::NewVELKASServer("addr", Observer);
    ASSERT_NE(Server, nullptr);
    Server->Start();
    Server->Stop();
    VELKASServer::Detete(Server);
    VELKASServer::Detete(nullptr);
    // Read after Detete, so a callback made during teardown would be counted too.
    EXPECT_EQ(Observer.Calls, 0);
}

}  // namespace
