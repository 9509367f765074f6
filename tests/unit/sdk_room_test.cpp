// The SDK client against the scripted room server: the media-input
// operations reach the room service only when they should, with the ids and
// texts the caller gave, and a failed login ends the session by itself.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <string>
#include <vector>

#include "Conductor.h"
#include "LogCapture.h"
#include "RtcRoomClient.h"
#include "ScriptedRoomServer.h"
#include "ZarnuRtcInterfaceImplementation.h"

namespace {

using roomtest::FScriptedRoomServer;

// Counts the non-null messages the client delivers. The counter is atomic because the test may
// read it while a callback is adding to it.
class FEvents : public IRtcMessageListener {
public:
    void onRtcMessage(RtcMessage* Message) override
    {
        if (Message)
            ++Count;
    }
    std::atomic<int> Count{0};
};

// Pairs a running server with a client that reports to Events. The client is a raw pointer
// released in the destructor's body, which runs before the members are destroyed, so Server and
// Events outlive it.
struct FSession {
    FSession()
    {
        // A fatal assertion cannot be used in a constructor, so a failed start is recorded and
        // construction goes on.
        EXPECT_TRUE(Server.Start());
        Client = static_cast<zarnurtc::RtcRoomClientImple*>(zarnurtc::createZarnuRtcRoomClient());
        Client->setMediaServerURL(Server.Url().c_str());
        Client->registerRtcMessageListener(&Events);
    }
    ~FSession()
    {
        // The client goes first, while the server it may still be talking to is up.
        Client->Destory();
        Server.Stop();
    }
    FConductor& Conductor() { return *Client->GetConductor(); }

    FScriptedRoomServer Server;
    FEvents Events;
    zarnurtc::RtcRoomClientImple* Client = nullptr;
};

const Json::Value& Body(const Json::Value& Request)
{
    // The result refers into Request and must be used while Request lives; a temporary passed in
    // lasts until the end of the full expression.
    return Request["body"];
}

TEST(SdkRoom, MediaInputReachesTheRoomOnlyWhileLoggedIn)
{
    FSession S;
    FLogCapture Log;
    // Before the login nothing is sent, and null texts are refused quietly.
    S.Client->sendMessageToUser("too early", "7");
    S.Client->sendData("x", 1);

    ASSERT_EQ(S.Client->loginRoom("4321", "1001", "sdk user", "secret"), 1);
    ASSERT_TRUE(S.Server.WaitForKind("message:join")) << "no publisher join";
    // The join reaching the server does not mean that the client has handled the reply. Sends made
    // in between could still count as not logged in, so wait for the client's own state.
    ASSERT_TRUE(S.Server.WaitUntil(
        [&] { return S.Conductor().GetRoomState() == FConductor::VELK_ROOM_LOGGED_IN; }));

    S.Client->sendMessageToUser("hello \xc3\xa9", "77");
    S.Client->sendMessageToUser(nullptr, "78");
    S.Client->sendMessageToUser("to nobody", "abc");
    ASSERT_TRUE(S.Server.WaitForKind("message:senddata", 3));
    const std::vector<Json::Value> Sent = S.Server.RequestsOfKind("message:senddata");
    // Exactly three: the "too early" text from before the login would make it four.
    ASSERT_EQ(Sent.size(), 3u);
    EXPECT_EQ(Body(Sent[0])["to"].asUInt64(), 77u);
    EXPECT_EQ(Body(Sent[0])["data"].asString(), "hello \xc3\xa9");
    EXPECT_EQ(Body(Sent[1])["to"].asUInt64(), 78u);
    EXPECT_EQ(Body(Sent[1])["data"].asString(), "");
    // An id that is not decimal does not stop the message: it goes out addressed to 0 and leaves
    // one log line.
    EXPECT_EQ(Body(Sent[2])["to"].asUInt64(), 0u);
    EXPECT_EQ(Log.Count("\"abc\" is not a decimal id"), 1u);

    S.Client->setUserAttribute("level=3");
    S.Client->getUserAttribute("88");
    ASSERT_TRUE(S.Server.WaitForKind("message:setuserattribute"));
    ASSERT_TRUE(S.Server.WaitForKind("message:getuserattribute"));
    EXPECT_EQ(Body(S.Server.RequestsOfKind("message:setuserattribute")[0])["userattribute"].asString(), "level=3");
    EXPECT_EQ(Body(S.Server.RequestsOfKind("message:getuserattribute")[0])["id"].asUInt64(), 88u);

    // A subscription asks for a listener handle on that feed.
    const size_t Joins = S.Server.RequestsOfKind("message:join").size();
    S.Client->subscribeStreaming("1234", nullptr, nullptr, nullptr);
    // The publisher's join is of the same kind, so wait for one more than were counted before the
    // subscription.
    ASSERT_TRUE(S.Server.WaitForKind("message:join", Joins + 1));
    const Json::Value ListenerJoin = S.Server.RequestsOfKind("message:join").back();
    EXPECT_EQ(Body(ListenerJoin)["feed"].asUInt64(), 1234u);
    EXPECT_EQ(Log.Count("subscribeStreaming: 1234."), 1u);

    // Leaving a subscription and the publication name the handles in use.
    S.Client->stopSubscribeStreaming("999");
    S.Client->stopPublish();
    ASSERT_TRUE(S.Server.WaitForKind("detach"));
    ASSERT_TRUE(S.Server.WaitForKind("message:unpublish"));
    // The id given was 999 while the subscription was to 1234; the detach is expected to carry the
    // listener handle in use all the same.
    EXPECT_EQ(S.Server.RequestsOfKind("detach")[0]["handle_id"].asUInt64(), S.Conductor().ListenerHandleId.load());
    EXPECT_EQ(S.Server.RequestsOfKind("message:unpublish")[0]["handle_id"].asUInt64(),
              S.Conductor().PublisherHandleId.load());
    // Rules out that the comparison above held merely because both handles were 0.
    EXPECT_NE(S.Conductor().PublisherHandleId.load(), 0u);

    EXPECT_EQ(S.Client->logoutRoom(), 1);
    EXPECT_FALSE(S.Client->IsWorkerRunning());
    EXPECT_GT(S.Events.Count.load(), 0);

    // After the logout the sends are dropped again.
    const size_t Before = S.Server.RequestsOfKind("message:senddata").size();
    S.Client->sendMessageToUser("too late", "7");
    EXPECT_EQ(S.Server.RequestsOfKind("message:senddata").size(), Before);
}

TEST(SdkRoom, FailedLoginEndsTheWorkerWithoutLogout)
{
    FSession S;
    FLogCapture Log;
    S.Server.SetWithholdUpgrade(true);
    FRTCConnection::FTimeouts Short;
    Short.StepMs = 10;
    // Twenty steps of 10 ms let the login give up after about 200 ms, since the server withholds
    // the upgrade.
    Short.LoginSteps = 20;
    S.Conductor().RTCConnection.SetTimeouts(Short);

    // Returns 1 although this login is bound to fail: the result tells that the attempt began, and
    // the failure follows on the worker.
    ASSERT_EQ(S.Client->loginRoom("4321", "1001", "sdk user", "secret"), 1);
    ASSERT_TRUE(S.Client->WaitForWorkerEnd(20000)) << "the worker did not end on its own";
    for (const char* Line : {"VelkWorkerThread after Run.", "cleanupRoom OK.", "VelkWorkerThread exit."})
        EXPECT_EQ(Log.Count(Line), 1u) << Line;
    // No logout was entered, so the worker produced the three lines above by ending on its own.
    EXPECT_EQ(Log.Count("RtcRoomClientImple::logoutRoom() enter."), 0u);
    EXPECT_GT(S.Events.Count.load(), 0);

    // The next login is accepted and gets as far as the room.
    S.Server.SetWithholdUpgrade(false);
    ASSERT_EQ(S.Client->loginRoom("4321", "1001", "sdk user", "secret"), 1);
    EXPECT_TRUE(S.Server.WaitForKind("message:join"));
    EXPECT_EQ(S.Client->logoutRoom(), 1);
    EXPECT_FALSE(S.Client->IsWorkerRunning());
}

// Uses no FSession, because its destructor would call Destory a second time.
TEST(SdkRoom, DestroyFromTheSessionThreadEndsTheSessionFirst)
{
    FScriptedRoomServer Server;
    ASSERT_TRUE(Server.Start());
    FLogCapture Log;
    auto* Client = static_cast<zarnurtc::RtcRoomClientImple*>(zarnurtc::createZarnuRtcRoomClient());
    Client->setMediaServerURL(Server.Url().c_str());
    ASSERT_EQ(Client->loginRoom("4321", "1001", "sdk user", "secret"), 1);
    ASSERT_TRUE(Server.WaitForKind("message:join"));

    // As a listener reacting to a room event on the session's thread would.
    Client->GetConductor()->RunOnSignalingThread([Client] { Client->Destory(); });
    // Client may already be deleted here, so the captured log, not the object, tells when the
    // destructor has finished.
    EXPECT_TRUE(Server.WaitUntil([&] { return Log.Count("RtcRoomClientImple::~RtcRoomClientImple exit.") == 1; },
                                 20000));
    EXPECT_EQ(Log.Count("Destory on a thread of the library"), 1u);
    EXPECT_EQ(Log.Count("VelkWorkerThread exit."), 1u);
    Server.Stop();
}

} // namespace
