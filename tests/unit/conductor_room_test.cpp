// The conductor between a fake UE4 application and the scripted room server:
// the proxy's modes, the room events that change UE4's output or end the
// session, and the two ends of the proxy with status 102.

#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CmdLine.h"
#include "Conductor.h"
#include "ConductorLoop.h"
#include "FakeUE4.h"
#include "LogCapture.h"
#include "ScriptedRoomServer.h"

using conductortest::FConductorLoop;
using conductortest::WaitFor;
using fakeue4::FFakeUE4;
using roomtest::FScriptedRoomServer;
using namespace std::chrono_literals;

namespace {

// Fills the PARAM_* values as the proxy's start-up does, from a clean slate.
bool ConfigureProxy(const std::vector<std::string>& Options)
{
    // These globals outlive a test, and some tests call this several times in one run. Without the
    // reset an "-AS=agent" set would still show in a "-DHA" set that follows it. PARAM_UE4 is not
    // cleared here; tests that depend on it give the option or assign it afterwards.
    PARAM_Has_UE4 = PARAM_Has_DHA = PARAM_Has_AS = false;
    PARAM_Has_DATACHANNEL = PARAM_Has_DHA_WITH_VIDEO = PARAM_Has_AUDIO_IN_SAMPLE_RATE = false;
    PARAM_KillSelf_When_Others_Leaving = false;
    PARAM_DHA.clear();
    PARAM_AS.clear();
    PARAM_UE4_MODE_WITH_DATA_SERVER.clear();
    // The parser gets a vector laid out like main's: program name first, then the options, then a
    // null pointer that the count leaves out. Args has to be complete before the pointers are
    // taken, since a later insertion could move the strings and leave Argv dangling.
    std::vector<std::string> Args = {"velkproxy"};
    Args.insert(Args.end(), Options.begin(), Options.end());
    std::vector<char*> Argv;
    for (std::string& A : Args)
        Argv.push_back(A.data());
    Argv.push_back(nullptr);
    return ParseParameters(static_cast<int>(Args.size()), Argv.data());
}

// A port on 127.0.0.1 that nothing listens on.
uint16_t ClosedPort()
{
    // Port 0 in the zeroed address lets the kernel pick a free port, and getsockname reads the
    // choice back. The socket never listens and is closed before the return, so a connection to
    // the port is refused at once instead of timing out.
    int Fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A));
    socklen_t Len = sizeof(A);
    getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
    close(Fd);
    return ntohs(A.sin_port);
}

// The ptype of each join, in the order RequestsOfKind returns them. No join gives an empty vector,
// which is what the mode table expects for the case without options.
std::vector<std::string> JoinTypes(const FScriptedRoomServer& Server)
{
    std::vector<std::string> Types;
    for (const Json::Value& J : Server.RequestsOfKind("message:join"))
        Types.push_back(J["body"]["ptype"].asString());
    return Types;
}

// The handle the proxy used for its first publisher join, or 0 if there was none. Callers wait for
// a join before they ask, because events sent back must carry this handle as their sender.
uint64_t PublisherHandle(const FScriptedRoomServer& Server)
{
    for (const Json::Value& J : Server.RequestsOfKind("message:join"))
        if (J["body"]["ptype"].asString() == "publisher")
            return J["handle_id"].asUInt64();
    return 0;
}

// Wraps Data in the envelope of a videoroom plugin event. Sender selects the handle the event is
// for; a caller that needs a session description or a transaction adds it to the returned value.
Json::Value VideoroomEvent(uint64_t Sender, const Json::Value& Data)
{
    Json::Value E(Json::objectValue);
    E["janus"] = "event";
    // The cast names jsoncpp's own 64-bit type, so the assignment stays unambiguous where uint64_t
    // is a different integer type.
    E["sender"] = Json::UInt64(Sender);
    E["plugindata"]["plugin"] = "janus.plugin.videoroom";
    E["plugindata"]["data"] = Data;
    return E;
}

// Index of the first command at or after From with this type, or -1.
long FindCommand(const std::vector<fakeue4::FCommand>& Commands, uint8_t Type, size_t From = 0)
{
    // A From at or past the end skips the loop and gives -1. Tests pass the command count noted
    // earlier as From, so commands that were already there are not found again.
    for (size_t I = From; I < Commands.size(); ++I)
        if (Commands[I].Type == Type)
            return static_cast<long>(I);
    return -1;
}

// Each test gets a running room server and a fake UE4 that has its port but does not listen yet. A
// test calls StartListening itself, so it also decides how long UE4 stays unreachable.
class ConductorRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Server.Start());
        ASSERT_TRUE(UE4.Valid());
    }
    std::vector<std::string> Base()
    {
        return {"-RTC=" + Server.Url(), "-ROOMNAME=lobby", "-UID=4242", "-dbgwindow=None"};
    }
    void StartProxy(const std::vector<std::string>& Extra, bool bUseDefaultUE4Address = false)
    {
        std::vector<std::string> Options = Base();
        if (!bUseDefaultUE4Address)
            Options.push_back("-UE4=127.0.0.1:" + std::to_string(UE4.Port()));
        Options.insert(Options.end(), Extra.begin(), Extra.end());
        ASSERT_TRUE(ConfigureProxy(Options));
        // The default UE4 address stands for "no -UE4": point it at the fake.
        PARAM_UE4 = {"127.0.0.1", UE4.Port()};
        // The PARAM_* values must be final by now: the conductor is built during Start and can
        // contact the room from its constructor.
        Loop.Start([] { return new FConductor(); });
    }

    // Members are destroyed in reverse order, so Loop goes first, while the server and the fake
    // UE4 it talks to still exist. Keep Loop last.
    FScriptedRoomServer Server;
    FFakeUE4 UE4;
    FConductorLoop Loop;
};

} // namespace

// ---------------------------------------------------------------------------
// Modes

struct FModeCase {
    const char* Name;
    // The options besides the common ones. -UE4 is not listed here because its port is known only
    // at run time; bUE4Option makes the test add it.
    std::vector<std::string> Options;
    bool bUE4Option;       // -UE4 given (else the default address)
    bool bUE4First;        // the room waits for the UE4 socket
    std::vector<std::string> Joins; // ptype of each join the chain sends
};

// Each case gets its own room server, fake UE4 and loop, so connection and join counts start at
// zero. The fixture's Server and UE4 take no part.
TEST_F(ConductorRoom, OptionSetsChooseTheFirstPeerAndTheRoles)
{
    // Read a row as follows: "-DHA -UE4" passes both options, must leave the room alone until UE4
    // accepts, and then sends one join, as publisher. "-DHA" alone goes to the room at once and
    // joins as listener.
    const std::vector<FModeCase> Cases = {
        {"none", {}, false, true, {}},
        {"-UE4", {}, true, true, {"publisher"}},
        {"-AS", {"-AS=agent"}, false, false, {"publisher"}},
        {"-DHA", {"-DHA"}, false, false, {"listener"}},
        {"-DHA -UE4", {"-DHA"}, true, true, {"publisher"}},
    };
    for (const FModeCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FScriptedRoomServer Room;
        ASSERT_TRUE(Room.Start());
        FFakeUE4 Fake;
        FConductorLoop Proxy;
        std::vector<std::string> Options = {"-RTC=" + Room.Url(), "-ROOMNAME=lobby", "-UID=4242", "-dbgwindow=None"};
        if (Case.bUE4Option)
            Options.push_back("-UE4=127.0.0.1:" + std::to_string(Fake.Port()));
        Options.insert(Options.end(), Case.Options.begin(), Case.Options.end());
        ASSERT_TRUE(ConfigureProxy(Options));
        // Set even for cases without -UE4, so that a connection attempt to the default address
        // would reach this fake and be counted.
        PARAM_UE4 = {"127.0.0.1", Fake.Port()};
        Proxy.Start([] { return new FConductor(); });

        if (Case.bUE4First) {
            // UE4 refuses for now: the room must not be contacted.
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(Room.AcceptedConnections(), 0);
            ASSERT_TRUE(Fake.StartListening());
            ASSERT_TRUE(Fake.WaitForConnection(1, 5000ms));
        }
        ASSERT_TRUE(Room.WaitForKind("message:create", 1, 10000));
        if (!Case.Joins.empty()) {
            ASSERT_TRUE(Room.WaitForKind("message:join", Case.Joins.size(), 10000));
        } else {
            // A barrier: messages are handled in order, so once the fake UE4
            // has the slow-link command, the room-create reply was handled.
            Json::Value Data;
            // Without options no join is sent, so there is nothing to wait for and no publisher
            // handle to name. The event goes out with sender 1 and is recognised by the JSON
            // command it causes at UE4.
            Data["videoroom"] = "listener_slow_link";
            Data["nacks"] = 0;
            ASSERT_TRUE(Room.SendJson(VideoroomEvent(1, Data)));
            ASSERT_TRUE(Fake.WaitFor(
                [](const auto& C) { return FindCommand(C, fakeue4::CmdJson) >= 0; }, 5000ms));
        }
        EXPECT_EQ(JoinTypes(Room), Case.Joins);
        if (!Case.bUE4First) {
            // The fake starts to listen only now. If the proxy were retrying a UE4 connection in
            // this mode, the next attempt would succeed and raise the count from 0.
            ASSERT_TRUE(Fake.StartListening());
            std::this_thread::sleep_for(700ms); // longer than a reconnect pause
            EXPECT_EQ(Fake.ConnectionCount(), 0) << "no UE4 socket in this mode";
        }
        // Stopped before the next case rewrites the PARAM_* globals and before this case's servers
        // go out of scope.
        Proxy.Stop();
    }
}

// ---------------------------------------------------------------------------
// Events that reach UE4 or end the session

TEST_F(ConductorRoom, ListenerSlowLinkSendsResolutionBitrateAndFrameRateInOrder)
{
    ASSERT_TRUE(UE4.StartListening());
    StartProxy({});
    ASSERT_TRUE(Server.WaitForKind("message:join", 1, 10000));
    // The publish starts UE4's stream with the default rate; let that settle
    // so it cannot fall between the commands of the report.
    ASSERT_TRUE(UE4.WaitFor([](const auto& C) { return FindCommand(C, fakeue4::CmdFrameRate) >= 0; }, 10000ms));
    // Everything from this index on belongs to the report. With 4 commands so far, Before is 4 and
    // the three new ones are at 4, 5 and 6.
    const size_t Before = UE4.Commands().size();

    Json::Value Data;
    Data["videoroom"] = "listener_slow_link";
    Data["nacks"] = 15; // the default table's second row: 1000 kbps, 600x800, 15 fps
    ASSERT_TRUE(Server.SendJson(VideoroomEvent(PublisherHandle(Server), Data)));
    ASSERT_TRUE(UE4.WaitForCommands(Before + 3, 5000ms));

    const auto Commands = UE4.Commands();
    const long Json = FindCommand(Commands, fakeue4::CmdJson, Before);
    ASSERT_GE(Json, 0);
    // The two commands after the JSON one are read by index below. If it is found at 4, the list
    // must hold at least 7 entries.
    ASSERT_LT(static_cast<size_t>(Json + 2), Commands.size());
    EXPECT_TRUE(Commands[Json].bJsonValid);
    EXPECT_EQ(Commands[Json].Width, 600u);
    EXPECT_EQ(Commands[Json].Height, 800u);
    EXPECT_EQ(Commands[Json + 1].Type, fakeue4::CmdBitrate);
    EXPECT_EQ(Commands[Json + 1].Value, 1000u);
    EXPECT_EQ(Commands[Json + 2].Type, fakeue4::CmdFrameRate);
    EXPECT_EQ(Commands[Json + 2].Value, 15u);
}

TEST_F(ConductorRoom, UE4DisconnectTellsTheServiceAndEndsTheLoop)
{
    ASSERT_TRUE(UE4.StartListening());
    StartProxy({});
    ASSERT_TRUE(Server.WaitForKind("message:join", 1, 10000));
    // The listener closes before the client socket does, so a reconnect cannot be accepted between
    // the two calls.
    UE4.StopListening();
    UE4.CloseClient();
    EXPECT_TRUE(Loop.WaitForLoopEnd(10s));
    ASSERT_TRUE(Server.WaitForKind("sdklog", 1, 5000));
    EXPECT_EQ(Server.RequestsOfKind("sdklog")[0]["log"].asString(),
              "FConductor::OnUE4Disconnected/NoData UE4: 127.0.0.1:" + std::to_string(UE4.Port()));
}

TEST_F(ConductorRoom, DhaAloneFastLoginFailureEndsTheLoopGivenLater)
{
    ASSERT_TRUE(ConfigureProxy({"-DHA", "-RTC=ws://127.0.0.1:" + std::to_string(ClosedPort()) + "/janus",
                                "-ROOMNAME=lobby", "-UID=1", "-dbgwindow=None"}));
    // The room is contacted in the constructor; the loop is given only after
    // the refused login has already logged out.
    Loop.Start([] { return new FConductor(); }, false);
    // Waiting for the logged-out state fixes the order under test: the end of the session comes
    // first, the loop is handed over second. With the loop given earlier, the test would pass
    // without covering the kept quit.
    ASSERT_TRUE(WaitFor([&] { return Loop.Get().GetRoomState() == FConductor::VELK_ROOM_LOGGED_OUT; }));
    Loop.Run([&] { Loop.Get().setLoopThread(Loop.Loop()); });
    EXPECT_TRUE(Loop.WaitForLoopEnd(5s)) << "the quit asked for before the loop was known is kept";
}

namespace {

// An SDK session of the conductor on its own loop, with short room timers.
FConductor* MakeSdkSession(const std::string& Url, const FRTCConnection::FTimeouts& Timeouts)
{
    // The session is only prepared here. The caller logs in afterwards with loginRoom, so the
    // address and the timers are in place before the room is contacted.
    FConductor* C = new FConductor(true);
    C->ServerUrl = Url;
    C->RTCConnection.SetTimeouts(Timeouts);
    return C;
}

} // namespace

TEST_F(ConductorRoom, KeepaliveWithoutAckLogsOutAndEndsTheLoop)
{
    // Switched off before the session starts, so that not even the first keepalive is
    // acknowledged.
    Server.SetSendAcks(false);
    FRTCConnection::FTimeouts Short;
    Short.StepMs = 10;
    Short.KeepAliveSteps = 20; // 200 ms
    const std::string Url = Server.Url();
    Loop.Start(
        [&] {
            FConductor* C = MakeSdkSession(Url, Short);
            C->loginRoom("lobby", "4242", "me", "");
            return C;
        },
        true, [](FConductor& C) { C.cleanupRoom(); });
    ASSERT_TRUE(Server.WaitForKind("keepalive", 1, 10000));
    EXPECT_TRUE(Loop.WaitForLoopEnd(10s));
    EXPECT_EQ(Loop.LoopEnded() ? 1 : 0, 1);
}

TEST_F(ConductorRoom, LeavingFeedEndsTheLoopOnlyWithKillSelf)
{
    for (const bool bKillSelf : {false, true}) {
        SCOPED_TRACE(bKillSelf ? "with -KILLSELF_WHEN_OTHERS_LEAVING" : "without");
        FScriptedRoomServer Room;
        ASSERT_TRUE(Room.Start());
        // The SDK session does not go through ConfigureProxy, so the test sets the global itself,
        // before the conductor is built.
        PARAM_KillSelf_When_Others_Leaving = bKillSelf;
        const std::string Url = Room.Url();
        FConductorLoop Session;
        Session.Start(
            [&] {
                FConductor* C = MakeSdkSession(Url, FRTCConnection::FTimeouts());
                C->loginRoom("lobby", "4242", "me", "");
                return C;
            },
            true, [](FConductor& C) { C.cleanupRoom(); });
        ASSERT_TRUE(Room.WaitForKind("message:join", 1, 10000));
        Json::Value Data;
        Data["videoroom"] = "event";
        Data["leaving"] = 5555;
        ASSERT_TRUE(Room.SendJson(VideoroomEvent(PublisherHandle(Room), Data)));
        if (bKillSelf) {
            EXPECT_TRUE(Session.WaitForLoopEnd(10s));
        } else {
            // Waits the full 500 ms and passes if the loop is still running. That is why Stop is
            // needed below: in this round nothing else ends the session.
            EXPECT_FALSE(Session.WaitForLoopEnd(500ms));
        }
        Session.Stop();
    }
    // Other SDK-session tests do not call ConfigureProxy, which would clear the flag, so it must
    // not stay set from the last round.
    PARAM_KillSelf_When_Others_Leaving = false;
}

TEST_F(ConductorRoom, UE4StartsWhenTheVideoPathCarriesFramesAndAtTheLatestAfterTheWaitLimit)
{
    // The offer is never answered, so the engine never gives the encoder a
    // bitrate: every frame UE4 sent now would be dropped.
    ASSERT_TRUE(UE4.StartListening());
    ASSERT_TRUE(ConfigureProxy({"-RTC=" + Server.Url(), "-ROOMNAME=lobby", "-UID=4242", "-dbgwindow=None",
                                "-UE4=127.0.0.1:" + std::to_string(UE4.Port())}));
    // Capturing starts before the conductor exists, so the line about the wait limit cannot be
    // missed.
    FLogCapture Log;
    Loop.Start([] {
        auto* C = new FConductor();
        // Set inside the factory, before the conductor is handed to the loop. 600 ms keeps the
        // test short and still leaves room for the 300 ms check that UE4 has not been started yet.
        C->StartWaitLimitMs = 600;
        return C;
    });
    ASSERT_TRUE(Server.WaitForKind("message:configure", 1, 10000));
    EXPECT_FALSE(UE4.WaitForStreaming(true, 300ms)) << "start before the video path carries frames";
    ASSERT_TRUE(UE4.WaitForStreaming(true, 5000ms));
    EXPECT_EQ(Log.Count("not ready after"), 1u);
}

TEST_F(ConductorRoom, ListenerAnswerIsConfiguredThenStarted)
{
    ASSERT_TRUE(UE4.StartListening());
    // StartProxy also passes -UE4, so the first join is the publisher's. The listener's join comes
    // only once another publisher is announced, which makes it the second one.
    StartProxy({"-DHA"}); // publisher and listener
    ASSERT_TRUE(Server.WaitForKind("message:configure", 1, 10000));
    const Json::Value Configure = Server.RequestsOfKind("message:configure")[0];
    EXPECT_EQ(Configure["jsep"]["type"].asString(), "OFFER");
    const std::string OwnOffer = Configure["jsep"]["sdp"].asString();
    ASSERT_FALSE(OwnOffer.empty());

    // Another publisher is listed; the listener subscribes to it.
    Json::Value List;
    List["videoroom"] = "event";
    List["publishers"][0]["id"] = 999;
    List["publishers"][0]["display"] = "other";
    ASSERT_TRUE(Server.SendJson(VideoroomEvent(PublisherHandle(Server), List)));
    ASSERT_TRUE(Server.WaitForKind("message:join", 2, 10000));
    const Json::Value ListenerJoin = Server.RequestsOfKind("message:join")[1];
    EXPECT_EQ(ListenerJoin["body"]["ptype"].asString(), "listener");
    EXPECT_EQ(ListenerJoin["body"]["feed"].asUInt64(), 999u);
    // The listener has a handle of its own. The offer must name it as sender, and the checks below
    // use it to tell the listener's requests from the publisher's.
    const uint64_t ListenerHandle = ListenerJoin["handle_id"].asUInt64();

    // The service offers the feed (any valid offer will do: our own).
    Json::Value Attached;
    Attached["videoroom"] = "attached";
    Attached["id"] = 999;
    Json::Value Offer = VideoroomEvent(ListenerHandle, Attached);
    Offer["jsep"]["type"] = "offer";
    Offer["jsep"]["sdp"] = OwnOffer;
    ASSERT_TRUE(Server.SendJson(Offer));
    ASSERT_TRUE(Server.WaitForKind("message:start", 1, 10000));

    // Positions in the server's list of requests show the order of sending. Requests on other
    // handles are skipped, because the publisher has already sent a configure of its own. -1 means
    // not seen yet, and only the first of each kind counts.
    long ConfigureAt = -1, StartAt = -1;
    const auto Requests = Server.Requests();
    for (size_t I = 0; I < Requests.size(); ++I) {
        if (Requests[I]["handle_id"].asUInt64() != ListenerHandle)
            continue;
        const std::string Kind = FScriptedRoomServer::KindOf(Requests[I]);
        if (Kind == "message:configure" && ConfigureAt < 0) {
            ConfigureAt = static_cast<long>(I);
            EXPECT_TRUE(Requests[I]["body"]["audio"].asBool());
            EXPECT_FALSE(Requests[I]["body"]["video"].asBool()) << "no -DHA_WITH_VIDEO";
            EXPECT_FALSE(Requests[I]["body"]["data"].asBool());
        }
        if (Kind == "message:start" && StartAt < 0) {
            StartAt = static_cast<long>(I);
            EXPECT_EQ(Requests[I]["jsep"]["type"].asString(), "ANSWER");
            EXPECT_NE(Requests[I]["jsep"]["sdp"].asString().find("a=recvonly"), std::string::npos);
        }
    }
    ASSERT_GE(ConfigureAt, 0);
    // A missing start fails here too: StartAt would still be -1, and ConfigureAt is at least 0.
    EXPECT_LT(ConfigureAt, StartAt);
    EXPECT_EQ(Loop.Get().ListenerHandleId.load(), ListenerHandle);
}

// ---------------------------------------------------------------------------
// The two ends with status 102

TEST_F(ConductorRoom, ErrorEventEndsTheProxyWith102AfterTheLogLine)
{
    // The test runs the real program, because the proxy ends its whole process with status 102.
    // Run inside the test, that would end the test program too.
    const char* BinDir = getenv("ZARNU_BIN_DIR");
    ASSERT_NE(BinDir, nullptr);
    FTempDir Work;
    FChildProcess Proxy;
    ASSERT_TRUE(Proxy.Start({std::string(BinDir) + "/velkproxy", "-DHA", "-RTC=" + Server.Url(), "-ROOMNAME=lobby",
                             "-UID=4242", "-LogToFile"},
                            Work.Path()));
    ASSERT_TRUE(Server.WaitForKind("message:join", 1, 10000));
    const Json::Value Join = Server.RequestsOfKind("message:join")[0];
    Json::Value Data;
    Data["videoroom"] = "event";
    Data["error_code"] = 426;
    Data["error"] = "No such room (1234)";
    Json::Value Error = VideoroomEvent(Join["handle_id"].asUInt64(), Data);
    // Copying the join's transaction makes the error the reply to that very request.
    Error["transaction"] = Join["transaction"];
    ASSERT_TRUE(Server.SendJson(Error));

    EXPECT_EQ(Proxy.Wait(10000ms), 102);
    const auto Logs = Server.RequestsOfKind("sdklog");
    ASSERT_EQ(Logs.size(), 1u);
    EXPECT_EQ(Logs[0]["log"].asString(), "VELKProxy onRTCError: No such room (1234)");
    // Output is read only after this call, so the last lines written before the exit are included.
    Proxy.JoinOutput();
    EXPECT_NE(Proxy.Output().find("VELKProxy exits with status 102"), std::string::npos);
    // The process ends without its destructors: the log files were flushed first.
    std::string ProxyLog, EngineLog;
    for (const std::string& Name : Work.List()) {
        // "-WebRTC.log" has 11 characters, and the size check asks for at least one more in front.
        // The engine's log also ends in ".log", so it has to be tested first or it would be taken
        // for the proxy's.
        const bool bEngine = Name.size() > 11 && Name.compare(Name.size() - 11, 11, "-WebRTC.log") == 0;
        if (bEngine)
            EngineLog = ReadFileText(Work.Path() + "/" + Name);
        else if (Name.size() > 4 && Name.compare(Name.size() - 4, 4, ".log") == 0)
            ProxyLog = ReadFileText(Work.Path() + "/" + Name);
    }
    EXPECT_NE(ProxyLog.find("VELKProxy exits with status 102"), std::string::npos);
    EXPECT_NE(EngineLog.find("VELKProxy exits with status 102"), std::string::npos);
}

TEST_F(ConductorRoom, PublisherIceFailureUnpublishesAndExitsWith102)
{
    const std::string Url = Server.Url();
    // The conductor runs in a child process because the expected end is a process exit. Statuses
    // 1, 2 and 3 tell which step went wrong: the options, the login, or an ICE failure that did
    // not end the process. The room server stays in the parent, which checks the requests
    // afterwards.
    const FChildResult Result = RunInChild(
        [&] {
            if (!ConfigureProxy({"-DHA", "-RTC=" + Url, "-ROOMNAME=lobby", "-UID=4242", "-dbgwindow=None"}))
                return 1;
            FConductorLoop Proxy;
            Proxy.Start([] { return new FConductor(); });
            FConductor& C = Proxy.Get();
            if (!WaitFor([&] { return C.GetRoomState() == FConductor::VELK_ROOM_LOGGED_IN; }))
                return 2;
            // The handle is set by hand, so no real publisher connection is needed. A failure on
            // 30 must have no effect, while the one on 31 ends the process; the single unpublish
            // for 31 confirms which one acted.
            C.PublisherHandleId = 31;
            C.IceExitPauseMs = 100;
            Proxy.Run([&] {
                C.OnClientIceConnectionChange(30, webrtc::PeerConnectionInterface::kIceConnectionFailed);
                C.OnClientIceConnectionChange(31, webrtc::PeerConnectionInterface::kIceConnectionFailed);
            });
            return 3; // not reached
        },
        20000ms);
    EXPECT_EQ(Result.Status, 102) << Result.Output;
    const auto Logs = Server.RequestsOfKind("sdklog");
    ASSERT_EQ(Logs.size(), 1u);
    EXPECT_EQ(Logs[0]["log"].asString(), "OnIceConnectionChange kIceConnectionFailed");
    const auto Unpublish = Server.RequestsOfKind("message:unpublish");
    ASSERT_EQ(Unpublish.size(), 1u);
    EXPECT_EQ(Unpublish[0]["handle_id"].asUInt64(), 31u);
}

// ---------------------------------------------------------------------------
// Construction details and the SDK's session cycle

TEST_F(ConductorRoom, AgentServiceRecordingFormat)
{
    struct FCase {
        std::vector<std::string> Options;
        int32_t Rate;
        int32_t Channels;
    };
    ASSERT_TRUE(ConfigureProxy({}));
    // The default is read from the parser's global, not written as a number, and it is read before
    // the second case sets 16000.
    const int32_t AgentRate = PARAM_AS_AUDIO_IN_SAMPLE_RATE;
    const std::vector<FCase> Cases = {
        {{"-AS=agent"}, AgentRate, 1},
        {{"-AS=agent", "-AUDIO_IN_SAMPLE_RATE=16000", "-AUDIO_IN_CHANNELS=2"}, 16000, 2},
    };
    for (const FCase& Case : Cases) {
        std::vector<std::string> Options = {"-RTC=ws://127.0.0.1:" + std::to_string(ClosedPort()) + "/janus",
                                            "-dbgwindow=None"};
        Options.insert(Options.end(), Case.Options.begin(), Case.Options.end());
        ASSERT_TRUE(ConfigureProxy(Options));
        FConductorLoop Proxy;
        // No loop is given: the checks only need what the constructor set up, and the room address
        // refuses connections.
        Proxy.Start([] { return new FConductor(); }, false);
        EXPECT_EQ(Proxy.Get().AudioDevice->RecordingSampleRate, Case.Rate);
        EXPECT_EQ(Proxy.Get().AudioDevice->RecordingChannels, Case.Channels);
        EXPECT_TRUE(Proxy.Get().RTCConnection.bPublisher);
        EXPECT_FALSE(Proxy.Get().RTCConnection.bListener);
        Proxy.Stop();
    }
}

TEST_F(ConductorRoom, SdkSessionCycleThroughUE4ThenStraightToTheRoom)
{
    ASSERT_TRUE(UE4.StartListening());
    // The test owns the conductor: it is still read after Session.Stop() and serves the second
    // round, so it is deleted only at the end.
    FConductor* Conductor = new FConductor(true); // outlives both sessions
    Conductor->ServerUrl = Server.Url();
    // Host and port are joined by "|" here, unlike the ":" of the -UE4 option.
    Conductor->UE4Address = "127.0.0.1|" + std::to_string(UE4.Port());
    Conductor->ASAddress.clear();
    Conductor->DHAAddress = "dha-agent";

    for (int Round = 1; Round <= 2; ++Round) {
        SCOPED_TRACE(Round);
        FConductorLoop Session;
        Session.Start(
            [&] {
                Conductor->loginRoom("lobby", "4242", "me", "");
                return Conductor;
            },
            true, [](FConductor& C) { C.cleanupRoom(); }, true);
        // The server's counts run over both rounds, so round 2 waits for a second join, and
        // further down for a second client to be gone.
        ASSERT_TRUE(Server.WaitUntil([&] { return Server.RequestsOfKind("message:join").size() >= size_t(Round); },
                                     10000));
        // The count stays 1 in round 2 because the clean-up of round 1 empties UE4Address, as
        // checked below. The second login therefore goes straight to the room.
        EXPECT_EQ(UE4.ConnectionCount(), 1) << "only the first session goes through UE4";
        Conductor->logoutRoom();
        ASSERT_TRUE(Session.WaitForLoopEnd(10s));
        Session.Stop();
        // The ended websocket reports its close after the clean-up; that
        // must not touch the finished session (its loop is gone).
        ASSERT_TRUE(Server.WaitUntil([&] { return Server.ClientsGone() >= Round; }, 5000));
        // The server sees the client leave before the proxy's own close report has necessarily
        // run. The pause gives a late report time to arrive, so the state checks below would show
        // its effect.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(Conductor->GetRoomState(), FConductor::VELK_ROOM_CLEANED_UP);
        EXPECT_TRUE(Conductor->UE4Address.empty());
        EXPECT_EQ(Conductor->DHAAddress, "dha-agent");
        EXPECT_FALSE(Conductor->PeerConnectionFactory);
        EXPECT_EQ(Conductor->GetClientCount(), 0u);
    }
    // The joins: the publisher role in both sessions (UE4 first, then the settings' default).
    for (const std::string& Type : JoinTypes(Server))
        EXPECT_EQ(Type, "publisher");
    delete Conductor;
}
