// The DHA and AS agent stubs: they keep nothing of what they are given and
// never call back.
#include <gtest/gtest.h>

#include <string>

#include "VELKAgents.h"

namespace {

TEST(VELKAgents, DHAClientsAreNeverSharedAndKeepNothing)
{
    // No process-wide client, also while clients exist: the video and data
    // paths, which ask for that one, hand nothing over.
    EXPECT_EQ(VELKDHAClient::getGlobalVELKDHAClient(), nullptr);
    VELKDHAClient* First = VELKDHAClient::getNewVELKDHAClient("127.0.0.1:1", "room");
    VELKDHAClient* Second = VELKDHAClient::getNewVELKDHAClient("", "");
    ASSERT_NE(First, nullptr);
    ASSERT_NE(Second, nullptr);
    EXPECT_NE(First, Second);
    EXPECT_EQ(VELKDHAClient::getGlobalVELKDHAClient(), nullptr);

    // Any bytes are taken, and the answers depend neither on them, nor on
    // what came before, nor on the client: nothing is kept.
    const std::string Audio = First->send_audio({}), Image = First->send_image({}), Data = First->send_data({});
    const std::string Binary("\0\xff\x01", 3);
    for (VELKDHAClient* Client : {First, Second})
        for (const std::string& Bytes : {std::string("pcm"), Binary, std::string(1 << 20, 'a'), std::string()}) {
            EXPECT_EQ(Client->send_audio(Bytes), Audio);
            EXPECT_EQ(Client->send_image(Bytes), Image);
            EXPECT_EQ(Client->send_data(Bytes), Data);
        }

    // Either form frees a client (the sanitizer build's leak check sees one
    // that is not); a null one is harmless.
    VELKDHAClient::Detete(First);
    Second->Detete();
    VELKDHAClient::Detete(nullptr);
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
