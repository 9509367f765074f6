// The SDK used the way programs get it wrong: Destory from inside each of
// the library's callbacks, listeners freed as soon as Destory has returned
// while events still flow, logout and login back to back, sends racing a
// session that ends by itself, two clients taking turns. Also run under
// AddressSanitizer, which turns a late call or a post into a gone loop into
// a failure.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CallerGate.h"
#include "ChildProcess.h"
#include "Conductor.h"
#include "FakeUE4.h"
#include "JpegTestImages.h"
#include "LogCapture.h"
#include "OffererRoom.h"
#include "PrivateNetwork.h"
#include "RefusedPort.h"
#include "RtcRoomClient.h"
#include "ScriptedRoomServer.h"
#include "WaitUntil.h"
#include "ZarnuRtcInterfaceImplementation.h"

// Two clients in the room at once have two websocket contexts, and
// libwebsockets 4.1 leaks the TLS state of a context that ends while another
// lives (OpenSSL allocations only); everything else stays checked.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libcrypto.so\nleak:libssl.so\n";
}

namespace {

using namespace std::chrono_literals;
using roomtest::FScriptedRoomServer;
using zarnurtc::RtcRoomClientImple;

const char kClientGone[] = "RtcRoomClientImple::~RtcRoomClientImple exit.";

// Peer connections gather candidates: inside the private network when the
// test may make one (root), as the other SDK session tests otherwise.
void EnterPrivateNetworkIfAllowed()
{
    (void)EnterPrivateNetwork(nullptr);
}

RtcRoomClientImple* NewClient(const std::string& Url)
{
    auto* Client = static_cast<RtcRoomClientImple*>(zarnurtc::createZarnuRtcRoomClient());
    Client->setMediaServerURL(Url.c_str());
    RtcRoomClientImple::FTimeouts Timeouts;
    Timeouts.EndWaitMs = 20000; // a stall shows as a failure, not as a slow pass
    Client->SetTimeouts(Timeouts);
    return Client;
}

bool LoggedIn(RtcRoomClientImple* Client)
{
    return Client->GetConductor()->GetRoomState() == FConductor::VELK_ROOM_LOGGED_IN;
}

// Lives on the heap, so that a call after the caller has freed it is a use
// after free; counts the calls that come after Destory has returned.
class FListener final : public IRtcMessageListener {
public:
    std::function<void(const RtcMessage&)> Hook;

    void onRtcMessage(RtcMessage* Message) override
    {
        if (bDestroyed.load())
            ++LateCalls;
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            Types.push_back(Message->msgType);
        }
        if (Hook)
            Hook(*Message);
    }
    size_t Count(int32_t Type)
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        size_t N = 0;
        for (int32_t T : Types)
            N += T == Type;
        return N;
    }
    bool WaitFor(int32_t Type, size_t Times = 1, std::chrono::milliseconds Timeout = 10s)
    {
        return WaitUntil([&] { return Count(Type) >= Times; }, Timeout);
    }

    std::atomic<bool> bDestroyed{false};
    std::atomic<int> LateCalls{0};

private:
    std::mutex Mutex;
    std::vector<int32_t> Types;
};

// Stops and joins a test thread also when an assertion leaves early.
struct FStopAndJoin {
    std::atomic<bool>& bStop;
    std::thread& Thread;
    ~FStopAndJoin()
    {
        bStop = true;
        if (Thread.joinable())
            Thread.join();
    }
};

// Waits until the client has been freed, wherever that happened.
bool WaitForClientGone(FLogCapture& Log, std::chrono::milliseconds Timeout = 30s)
{
    return WaitUntil([&] { return Log.Count(kClientGone) >= 1; }, Timeout, 10ms);
}

Json::Value Parse(const char* Text)
{
    Json::Value V;
    Json::Reader().parse(Text, V);
    return V;
}

// ---------------------------------------------------------------------------
// Destory from inside the room listener, on each thread that calls it.

struct FListenerRow {
    const char* Name;
    int32_t Type; // the message whose callback calls Destory
    // Sets the server (and the client, before its login) up.
    std::function<void(FScriptedRoomServer&, RtcRoomClientImple&)> Arrange;
    // Sent once the publisher has joined (null: nothing).
    const char* Provoke;
    bool bRefusedServer;
};

TEST(SdkMisuse, DestoryFromEachRoomCallbackThread)
{
    EnterPrivateNetworkIfAllowed();
    FRefusedPort Refused;
    const FListenerRow Rows[] = {
        {"login (100) on the websocket thread", 100, nullptr, nullptr, false},
        {"login time-out (101) on its timer thread", 101,
         [](FScriptedRoomServer& Server, RtcRoomClientImple& Client) {
             Server.SetWithholdUpgrade(true);
             FRTCConnection::FTimeouts Short;
             Short.StepMs = 10;
             Short.LoginSteps = 20;
             Client.GetConductor()->RTCConnection.SetTimeouts(Short);
         },
         nullptr, false},
        {"login error (102) on the websocket thread", 102, nullptr, nullptr, true},
        {"feed time-out (105) on the feed watch's thread", 105,
         [](FScriptedRoomServer&, RtcRoomClientImple& Client) {
             RtcParameterSettings Settings;
             Settings.isPublisher = false; // listener only, of a feed that never comes
             Client.setParamSettings(&Settings, RtcParameterSettings::RTC_PARAM_ALL);
             Client.setFeedId("77");
             FRTCConnection::FTimeouts Short;
             Short.StepMs = 10;
             Short.FeedSteps = 20;
             Client.GetConductor()->RTCConnection.SetTimeouts(Short);
         },
         nullptr, false},
        {"feed coming (104)", 104, nullptr,
         R"({"janus":"event","sender":7001,"plugindata":{"data":{"videoroom":"event",)"
         R"("publishers":[{"id":11,"display":"alpha"}]}}})",
         false},
        {"user joined (300)", 300, nullptr, R"({"janus":"sessionevent","userevent":{"joined":8,"display":"bob"}})",
         false},
        {"webrtc up (2000)", 2000, nullptr, R"({"janus":"webrtcup","sender":1})", false},
    };
    for (const FListenerRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        FScriptedRoomServer Server;
        ASSERT_TRUE(Server.Start());
        FLogCapture Log;
        const std::string Url = Row.bRefusedServer ? "ws://127.0.0.1:" + std::to_string(Refused.Port()) + "/janus"
                                                   : Server.Url();
        RtcRoomClientImple* Client = NewClient(Url);
        auto* Listener = new FListener;
        std::atomic<bool> bCalled{false}, bReturned{false};
        Listener->Hook = [&, Listener](const RtcMessage& Message) {
            if (Message.msgType != Row.Type || bCalled.exchange(true))
                return;
            Client->Destory();
            Listener->bDestroyed = true;
            bReturned = true;
        };
        Client->registerRtcMessageListener(Listener);
        if (Row.Arrange)
            Row.Arrange(Server, *Client);
        ASSERT_EQ(Client->loginRoom("4321", "1001", "me", ""), 1);
        if (Row.Provoke) {
            ASSERT_TRUE(Server.WaitForKind("message:join", 1, 10000));
            // Until Destory runs: the client may not be touched after it.
            ASSERT_TRUE(WaitUntil(
                [&] { return bCalled.load() || (Server.SendJson(Parse(Row.Provoke)), false); }, 10s, 50ms));
        }
        ASSERT_TRUE(WaitUntil([&] { return bReturned.load(); }, 20s)) << "Destory did not return in its callback";
        ASSERT_TRUE(WaitForClientGone(Log)) << "the client never ended";
        EXPECT_EQ(Log.Count("Destory on a thread of the library"), 1u);
        EXPECT_EQ(Log.Count("left in memory"), 0u);
        EXPECT_EQ(Listener->LateCalls.load(), 0);
        delete Listener;
        Server.Stop();
    }
}

// The gate itself: Close waits out calls on other threads, within its bound,
// but not the call it is made from; nothing passes once it is closed.
TEST(SdkMisuse, GateClosesAroundTheCallingCallback)
{
    FCallerGate Gate;
    bool bFromInside = false;
    EXPECT_TRUE(Gate.Call([&] {
        EXPECT_TRUE(FCallerGate::InCallerCode());
        bFromInside = Gate.Close(5000);
    }));
    EXPECT_TRUE(bFromInside) << "a callback that closes is not waited for";
    EXPECT_FALSE(FCallerGate::InCallerCode());
    EXPECT_FALSE(Gate.Call([] { ADD_FAILURE() << "ran after Close"; }));

    FCallerGate Other;
    std::atomic<bool> bEntered{false}, bRelease{false};
    std::thread Caller([&] {
        Other.Call([&] {
            bEntered = true;
            while (!bRelease)
                std::this_thread::sleep_for(1ms);
        });
    });
    ASSERT_TRUE(WaitUntil([&] { return bEntered.load(); }, 5s));
    EXPECT_FALSE(Other.Close(50)) << "a call on another thread is still under way";
    EXPECT_FALSE(Other.WaitIdle(10));
    bRelease = true;
    EXPECT_TRUE(Other.WaitIdle(5000));
    Caller.join();
}

// Destory on the caller's thread while room events pour in; the listener is
// freed straight after, as a program would.
TEST(SdkMisuse, DestoryThenFreeTheListenerWhileEventsFlow)
{
    EnterPrivateNetworkIfAllowed();
    for (int Round = 0; Round < 3; ++Round) {
        SCOPED_TRACE(Round);
        FScriptedRoomServer Server;
        ASSERT_TRUE(Server.Start());
        FLogCapture Log;
        RtcRoomClientImple* Client = NewClient(Server.Url());
        auto* Listener = new FListener;
        Client->registerRtcMessageListener(Listener);
        ASSERT_EQ(Client->loginRoom("4321", "1001", "me", ""), 1);
        ASSERT_TRUE(Server.WaitForKind("message:join", 1, 10000));

        std::atomic<bool> bStop{false};
        std::thread Flood;
        FStopAndJoin FloodEnd{bStop, Flood};
        Flood = std::thread([&] {
            for (int N = 0; !bStop; ++N) {
                Json::Value Event = Parse(R"({"janus":"sessionevent","recvdata":{"internal":false,"from":5}})");
                Event["recvdata"]["data"] = "message " + std::to_string(N);
                Server.SendJson(Event);
                std::this_thread::sleep_for(1ms);
            }
        });
        ASSERT_TRUE(Listener->WaitFor(302, 20));
        Client->Destory();
        Listener->bDestroyed = true;
        EXPECT_EQ(Log.Count(kClientGone), 1u) << "Destory on the caller's thread ends the client at once";
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(Listener->LateCalls.load(), 0);
        delete Listener;
        std::this_thread::sleep_for(100ms); // events still arrive at a server with no one left
        bStop = true;
        Flood.join();
        Server.Stop();
    }
}

// ---------------------------------------------------------------------------
// Logout and login back to back, from the caller's thread and from inside
// the login callback.

TEST(SdkMisuse, LogoutThenLoginAtOnceManyTimes)
{
    EnterPrivateNetworkIfAllowed();
    FScriptedRoomServer Server;
    ASSERT_TRUE(Server.Start());
    RtcRoomClientImple* Client = NewClient(Server.Url());
    FListener Listener;
    Client->registerRtcMessageListener(&Listener);

    const int kCycles = 15;
    for (int Cycle = 0; Cycle < kCycles; ++Cycle) {
        ASSERT_EQ(Client->loginRoom("4321", "1001", "me", ""), 1) << Cycle;
        ASSERT_TRUE(Server.WaitForKind("message:join", static_cast<size_t>(Cycle) + 1, 10000)) << Cycle;
        ASSERT_TRUE(WaitUntil([&] { return LoggedIn(Client); }, 10s)) << Cycle;
        ASSERT_EQ(Client->logoutRoom(), 1) << Cycle;
    }
    EXPECT_FALSE(Client->IsWorkerRunning());
    Client->Destory();
}

TEST(SdkMisuse, LogoutThenLoginInsideTheLoginCallback)
{
    EnterPrivateNetworkIfAllowed();
    FScriptedRoomServer Server;
    ASSERT_TRUE(Server.Start());
    RtcRoomClientImple* Client = NewClient(Server.Url());
    RtcRoomClientImple::FTimeouts Timeouts;
    Timeouts.LogoutPauseMs = 3000;
    Timeouts.EndWaitMs = 20000;
    Client->SetTimeouts(Timeouts);
    FListener Listener;
    const int kRelogins = 8;
    std::atomic<int> Relogins{0}, Refused{0};
    std::atomic<long> SlowestLogoutMs{0};
    Listener.Hook = [&](const RtcMessage& Message) {
        if (Message.msgType != 100 || Relogins.load() >= kRelogins)
            return;
        const auto Start = std::chrono::steady_clock::now();
        Client->logoutRoom();
        const long Ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count());
        if (Ms > SlowestLogoutMs.load())
            SlowestLogoutMs = Ms;
        if (Client->loginRoom("4321", "1001", "me", "") != 1)
            ++Refused;
        ++Relogins;
    };
    Client->registerRtcMessageListener(&Listener);
    ASSERT_EQ(Client->loginRoom("4321", "1001", "me", ""), 1);
    // Every login reaches the room, the last one stays in it.
    ASSERT_TRUE(Listener.WaitFor(100, kRelogins + 1, 30s));
    ASSERT_TRUE(Server.WaitForKind("message:join", 1, 10000));
    ASSERT_TRUE(WaitUntil([&] { return LoggedIn(Client); }, 10s));
    EXPECT_EQ(Refused.load(), 0);
    // Inside a callback the logout only asks: the session cannot end while
    // its own thread waits for it.
    EXPECT_LT(SlowestLogoutMs.load(), 1000);
    EXPECT_EQ(Client->logoutRoom(), 1);
    EXPECT_FALSE(Client->IsWorkerRunning());
    Client->Destory();
}

// A login retried from inside the callback that reports the failed one.
TEST(SdkMisuse, LoginAgainFromTheFailedLoginCallback)
{
    EnterPrivateNetworkIfAllowed();
    FRefusedPort Refused;
    struct FRow {
        const char* Name;
        int32_t Type;
        bool bRefused; // 102: the server refuses; 101: it withholds the upgrade
    };
    const FRow Rows[] = {{"login time-out (101) on its timer thread", 101, false},
                         {"login error (102) on the websocket thread", 102, true}};
    for (const FRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        FScriptedRoomServer Server;
        ASSERT_TRUE(Server.Start());
        Server.SetWithholdUpgrade(!Row.bRefused);
        const std::string Url = Row.bRefused ? "ws://127.0.0.1:" + std::to_string(Refused.Port()) + "/janus"
                                             : Server.Url();
        RtcRoomClientImple* Client = NewClient(Url);
        FRTCConnection::FTimeouts Short;
        Short.StepMs = 10;
        Short.LoginSteps = 20;
        Client->GetConductor()->RTCConnection.SetTimeouts(Short);
        FListener Listener;
        std::atomic<int> Retried{-1};
        Listener.Hook = [&](const RtcMessage& Message) {
            if (Message.msgType != Row.Type || Retried.load() != -1)
                return;
            Server.SetWithholdUpgrade(false);
            Client->setMediaServerURL(Server.Url().c_str());
            Retried = Client->loginRoom("4321", "1001", "me", "");
        };
        Client->registerRtcMessageListener(&Listener);
        ASSERT_EQ(Client->loginRoom("4321", "1001", "me", ""), 1);
        ASSERT_TRUE(WaitUntil([&] { return Retried.load() != -1; }, 10s));
        EXPECT_EQ(Retried.load(), 1);
        EXPECT_TRUE(Server.WaitForKind("message:join", 1, 10000)) << "the retried login did not reach the room";
        EXPECT_EQ(Client->logoutRoom(), 1);
        Client->Destory();
        Server.Stop();
    }
}

// ---------------------------------------------------------------------------
// Sends from another thread while the session ends by itself.

struct FSelfEndRow {
    const char* Name;
    bool bThroughUE4; // the session goes through a UE4 application, which is then lost
};

TEST(SdkMisuse, SendsFromAnotherThreadWhileTheSessionEndsByItself)
{
    EnterPrivateNetworkIfAllowed();
    const std::vector<uint8_t> Rgb = JpegTestImages::MakeRgbPattern(64, 48, 0);
    const std::string Jpeg = JpegTestImages::CompressJpeg(Rgb, 64, 48, 2, 80);
    const std::string Pcm(960 * 2, '\0');
    const FSelfEndRow Rows[] = {{"websocket closed by the server", false}, {"UE4 lost", true}};
    for (const FSelfEndRow& Row : Rows) {
        SCOPED_TRACE(Row.Name);
        FScriptedRoomServer Server;
        ASSERT_TRUE(Server.Start());
        fakeue4::FFakeUE4 UE4;
        RtcRoomClientImple* Client = NewClient(Server.Url());
        RtcParameterSettings Settings;
        Settings.hasData = true;
        Settings.isListener = false;
        Client->setParamSettings(&Settings, RtcParameterSettings::RTC_PARAM_ALL);
        FConductor& Conductor = *Client->GetConductor();

        std::atomic<bool> bStop{false};
        std::atomic<long> Sends{0};
        std::thread Sender;
        FStopAndJoin SenderEnd{bStop, Sender};
        // From the first session on (a publish before any session has no
        // engine and logs out, and would race the first login).
        auto StartSender = [&] {
            Sender = std::thread([&] {
                // Paced so that the session's own work still gets through;
                // a publish makes a new offer each time, so it comes seldom.
                for (int N = 0; !bStop; ++N) {
                    switch (N % 8) {
                    case 0: Client->sendData("data", 4); break;
                    case 1: Client->sendImage(Jpeg.data(), static_cast<int>(Jpeg.size())); break;
                    case 2: Client->sendAudio(Pcm.data(), static_cast<int>(Pcm.size())); break;
                    case 3:
                        if (N % 400 == 3)
                            Client->startPublish();
                        break;
                    case 4: Client->sendMessageToUser("hi", "7"); break;
                    case 5: Client->subscribeStreaming("11", nullptr, nullptr, nullptr); break;
                    case 6: Client->setUserAttribute("a=1"); break;
                    default: Client->stopSubscribeStreaming("11"); break;
                    }
                    ++Sends;
                    std::this_thread::sleep_for(100us);
                }
            });
        };
        for (int Cycle = 0; Cycle < 4; ++Cycle) {
            SCOPED_TRACE(Cycle);
            if (Row.bThroughUE4) {
                ASSERT_TRUE(UE4.StartListening());
                Client->setUE4(("127.0.0.1|" + std::to_string(UE4.Port())).c_str());
            }
            ASSERT_EQ(Client->loginRoom("4321", "1001", "me", ""), 1);
            ASSERT_TRUE(WaitUntil([&] { return LoggedIn(Client) && Conductor.GetRoomDataChannel(); }, 10s));
            if (!Sender.joinable())
                StartSender();
            const long Before = Sends.load();
            ASSERT_TRUE(WaitUntil([&] { return Sends.load() > Before + 50; }, 10s));
            if (Row.bThroughUE4) {
                UE4.StopListening();
                UE4.CloseClient();
            } else {
                Server.CloseClient();
            }
            ASSERT_TRUE(Client->WaitForWorkerEnd(20000)) << "the session did not end by itself";
        }
        bStop = true;
        Sender.join();
        Client->Destory();
        Server.Stop();
    }
}

// ---------------------------------------------------------------------------
// Two clients in turn: one ends while the other is in the room, and one is
// destroyed from inside the other's callback.

TEST(SdkMisuse, TwoClientsInTurn)
{
    EnterPrivateNetworkIfAllowed();
    FScriptedRoomServer Server;
    ASSERT_TRUE(Server.Start());
    for (int Round = 0; Round < 2; ++Round) {
        SCOPED_TRACE(Round);
        FLogCapture Log;
        FListener ListenerA, ListenerB;
        RtcRoomClientImple* A = NewClient(Server.Url());
        RtcRoomClientImple* B = NewClient(Server.Url());
        A->registerRtcMessageListener(&ListenerA);
        B->registerRtcMessageListener(&ListenerB);

        ASSERT_EQ(A->loginRoom("4321", "1001", "a", ""), 1);
        ASSERT_TRUE(WaitUntil([&] { return LoggedIn(A); }, 10s));
        ASSERT_EQ(A->logoutRoom(), 1);
        ASSERT_EQ(B->loginRoom("4321", "1002", "b", ""), 1);
        ASSERT_TRUE(WaitUntil([&] { return LoggedIn(B); }, 10s));
        ASSERT_EQ(A->loginRoom("4321", "1001", "a", ""), 1);
        ASSERT_TRUE(WaitUntil([&] { return LoggedIn(A); }, 10s));

        // B's next login ends A from B's websocket thread.
        std::atomic<bool> bDone{false};
        ListenerB.Hook = [&](const RtcMessage& Message) {
            if (Message.msgType == 100 && !bDone.exchange(true)) {
                A->Destory();
                ListenerA.bDestroyed = true;
            }
        };
        ASSERT_EQ(B->logoutRoom(), 1);
        ASSERT_EQ(B->loginRoom("4321", "1002", "b", ""), 1);
        ASSERT_TRUE(WaitForClientGone(Log)) << "A never ended";
        ASSERT_TRUE(WaitUntil([&] { return LoggedIn(B); }, 10s)) << "B is still in the room";
        EXPECT_EQ(ListenerA.LateCalls.load(), 0);
        ListenerB.Hook = nullptr;
        B->Destory();
        EXPECT_EQ(Log.Count(kClientGone), 2u);
    }
    Server.Stop();
}

// ---------------------------------------------------------------------------
// The frame observers: Destory from the playout, decoder and data callbacks
// of a listener receiving an aiortc peer's media, and Destory on the
// caller's thread with the observers freed straight after.

enum class EFrameCallback { Audio, Video, Data, None };

struct FFrameRow {
    const char* Name;
    EFrameCallback Callback; // None: Destory on the caller's thread
};

class FFrameObservers final : public IAudioFrameObserver, public IVideoFrameObserver, public IDataFrameObserver {
public:
    std::function<void(EFrameCallback)> Hook;
    void onAudioFrame(int64_t, const char*, int, int, int) override { Seen(EFrameCallback::Audio); }
    void onVideoFrame(int64_t, const uint8_t*, int, int, int, int) override { Seen(EFrameCallback::Video); }
    void onDataFrame(int64_t, const void*, unsigned int) override { Seen(EFrameCallback::Data); }

    std::atomic<bool> bDestroyed{false};
    std::atomic<int> LateCalls{0};
    std::atomic<int> Frames[3] = {{0}, {0}, {0}};

private:
    void Seen(EFrameCallback Kind)
    {
        if (bDestroyed.load())
            ++LateCalls;
        ++Frames[static_cast<int>(Kind)];
        if (Hook)
            Hook(Kind);
    }
};

void PrintTo(const FFrameRow& Row, std::ostream* Out)
{
    *Out << Row.Name;
}

class SdkMisuseFrames : public testing::TestWithParam<FFrameRow> {};

TEST_P(SdkMisuseFrames, DestoryFromAFrameCallbackOrRightBeforeFreeingTheObservers)
{
    const FFrameRow& Row = GetParam();
    std::string Why;
    if (!EnterPrivateNetwork(&Why))
        GTEST_SKIP() << "needs a private network namespace: " << Why;

    FTempDir Work;
    const std::string H264 = Work.Path() + "/source.h264";
    ASSERT_FALSE(FOffererRoom::WriteSource(H264, 60).empty());
    const uint64_t Feed = 6001;
    FOffererRoom Room;
    ASSERT_TRUE(Room.Start(H264, Feed, Work.Path() + "/offerer.json", &Why, 30)) << Why;

    FLogCapture Log;
    RtcRoomClientImple* Client = NewClient(Room.Server.Url());
    auto* Observers = new FFrameObservers;
    std::atomic<bool> bCalled{false}, bReturned{false};
    if (Row.Callback != EFrameCallback::None) {
        Observers->Hook = [&, Observers](EFrameCallback Kind) {
            // Once each kind has been seen a few times: the session is in full flow.
            if (Kind != Row.Callback || Observers->Frames[static_cast<int>(Kind)].load() < 5 || bCalled.exchange(true))
                return;
            Client->Destory();
            Observers->bDestroyed = true;
            bReturned = true;
        };
    }
    ASSERT_EQ(Room.LoginListener(*Client, Observers, Observers, Observers), 1);

    if (Row.Callback == EFrameCallback::None) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                return Observers->Frames[0].load() >= 20 && Observers->Frames[1].load() >= 5 &&
                       Observers->Frames[2].load() >= 1;
            },
            40s, 10ms))
            << Room.Offerer.Output();
        Client->Destory();
        Observers->bDestroyed = true;
        EXPECT_EQ(Log.Count(kClientGone), 1u);
    } else {
        ASSERT_TRUE(WaitUntil([&] { return bReturned.load(); }, 40s, 10ms))
            << "Destory was not called or did not return in its callback\n"
            << Room.Offerer.Output();
        ASSERT_TRUE(WaitForClientGone(Log)) << "the client never ended";
        EXPECT_EQ(Log.Count("Destory on a thread of the library"), 1u);
    }
    EXPECT_EQ(Log.Count("left in memory"), 0u);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(Observers->LateCalls.load(), 0);
    delete Observers;
    std::this_thread::sleep_for(200ms); // the peer still sends to the freed observers' address
    Room.Stop();
}

INSTANTIATE_TEST_SUITE_P(, SdkMisuseFrames,
                         testing::Values(FFrameRow{"PlayoutThread", EFrameCallback::Audio},
                                         FFrameRow{"DecoderThread", EFrameCallback::Video},
                                         FFrameRow{"DataChannel", EFrameCallback::Data},
                                         FFrameRow{"CallerThread", EFrameCallback::None}),
                         [](const testing::TestParamInfo<FFrameRow>& Info) { return std::string(Info.param.Name); });

} // namespace
