// The room client against our scripted room server.
#include <gtest/gtest.h>


#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HealthyServer.h"
#include "LogCapture.h"
#include "RTCConnection.h"
#include "RefusedPort.h"
#include "RoomObserverRecorder.h"
#include "ScriptedRoomServer.h"
#include "WaitUntil.h"
#include "api/jsep.h"

using roomtest::FRoomObserverRecorder;
using roomtest::FScriptedRoomServer;

namespace {

// A text that does not parse is recorded as a failure but does not stop the caller, which goes on
// with whatever value was reached. An ASSERT cannot be used in a function that returns a value.
Json::Value Parse(const std::string& Text)
{
    Json::Value V;
    Json::CharReaderBuilder B;
    std::unique_ptr<Json::CharReader> R(B.newCharReader());
    std::string Errors;
    EXPECT_TRUE(R->parse(Text.data(), Text.data() + Text.size(), &V, &Errors)) << Text;
    return V;
}

// Compares a request with the expected text; a "transaction" of "*" in the
// expectation accepts any 12-character id.
void ExpectRequest(const Json::Value& Actual, const std::string& ExpectedText)
{
    // The objects are compared as a whole, so an extra member in the request fails just as a
    // missing one does. An expectation without a transaction therefore needs a request from which
    // it was removed.
    Json::Value Expected = Parse(ExpectedText);
    if (Expected.isMember("transaction") && Expected["transaction"] == "*") {
        ASSERT_TRUE(Actual["transaction"].isString());
        EXPECT_TRUE(std::regex_match(Actual["transaction"].asString(), std::regex("[A-Za-z0-9]{12}")))
            << Actual["transaction"];
        // Once the form of the id is checked, it is copied into the expectation so that the full
        // comparison below can succeed.
        Expected["transaction"] = Actual["transaction"];
    }
    EXPECT_EQ(Actual, Expected) << FScriptedRoomServer::Compact(Actual) << "\nexpected\n" << ExpectedText;
}

// Gives the order of requests as one line, such as "create attach message:create message:join".
std::string Kinds(const std::vector<Json::Value>& Requests)
{
    std::string Out;
    for (auto& R : Requests) {
        std::string K = FScriptedRoomServer::KindOf(R);
        // How many keepalives arrive depends on timing, so they are left out of the order.
        if (K == "keepalive")
            continue;
        Out += (Out.empty() ? "" : " ") + K;
    }
    return Out;
}

std::unique_ptr<webrtc::SessionDescriptionInterface> Description(webrtc::SdpType Type)
{
    // A session without any media section, enough to be parsed and written again. Tests compare
    // with what ToString gives for the object, not with this text.
    const std::string Sdp = "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    auto D = webrtc::CreateSessionDescription(Type, Sdp);
    EXPECT_TRUE(D);
    return D;
}

// The room link as the health page shows it.
std::string RtcHealth()
{
    // The status function takes no connection, so this is the state of the whole process and tests
    // read it right after the step that should have changed it.
    return Parse(healthy_status_json())["rtc"].asString();
}

// The error mark and the text must be on the same log line; the text logged at another level does
// not count.
bool HasError(FLogCapture& Logs, const std::string& Text)
{
    for (const std::string& L : Logs.Get())
        if (L.find("ERR") != std::string::npos && L.find(Text) != std::string::npos)
            return true;
    return false;
}

// A scripted server, a recorder for the observer calls, a log capture and one client, ready to log
// in as a publisher. A test changes the client's fields or SetSteps first, then calls Login, sends
// events with Inject and reads the resulting calls with TakeCalls.
struct FRoom {
    // Keepalive periods of a few steps: an instrumented build on a busy
    // machine gets longer steps, or acks come late.
    static constexpr int kStepMs = 2 * kSanitizerSlowdown;
    // 10 s: a login or feed watch that no test may see fire unless it
    // shortens it (a busy machine can take a good part of a second to log in).
    static constexpr int kFarSteps = 10000 / kStepMs;
    FScriptedRoomServer Server;
    FRoomObserverRecorder Obs;
    FLogCapture Logs;
    std::unique_ptr<FRTCConnection> Conn;

    FRoom()
    {
        EXPECT_TRUE(Server.Start());
        Conn = std::make_unique<FRTCConnection>(Obs);
        Conn->CaFile = "";
        Conn->UserId = "78";
        Conn->RoomName = "lobby";
        Conn->AppId = "app1";
        Conn->Token = "tok-secret";
        // With steps of 2 ms this is a period of 10 s, so a test that does not ask for keepalives
        // does not normally see one.
        SetSteps(5000); // keepalives far away too
    }
    // The client goes first, while the observer it calls, the log capture and the server still
    // exist.
    ~FRoom() { Conn.reset(); }
    // Counts are in steps of kStepMs, so SetSteps(50) means a keepalive period of 100 ms with
    // steps of 2 ms. The tests call it before connecting.
    void SetSteps(int KeepAlive, int Feed = kFarSteps, int Login = kFarSteps)
    {
        FRTCConnection::FTimeouts T;
        T.StepMs = kStepMs;
        T.LoginSteps = Login;
        T.KeepAliveSteps = KeepAlive;
        T.FeedSteps = Feed;
        Conn->SetTimeouts(T);
    }
    // Logs in and waits for the request of Kind (the last step expected).
    void Login(const std::string& UntilKind = "message:join")
    {
        // The ASSERT lines in this helper return from Login only; the test itself carries on after
        // such a failure.
        Conn->Connect(Server.Url());
        ASSERT_TRUE(Obs.WaitFor("onRTCLoginOK()"));
        if (!UntilKind.empty()) {
            ASSERT_TRUE(Server.WaitForKind(UntilKind));
        }
        // The scripted server answers a publisher join with "joined".
        if (UntilKind == "message:join" && Conn->bPublisher) {
            // The joined report arrives after the join request was seen. Without this wait it
            // could turn up among the calls a test collects later.
            ASSERT_TRUE(Obs.WaitForPrefix("onPublisherJoined("));
        }
    }
    // The text goes out as it stands, so it can also be broken JSON.
    void Inject(const std::string& Text) { ASSERT_TRUE(Server.SendText(Text)); }
    // Sends a marker event and waits for it, so that everything before it has been handled.
    void Sync()
    {
        // Shared by the rooms of one run and counted up, so no marker is used twice. The first is
        // 900001, far above the ids the tests use.
        static int N = 900000;
        ++N;
        // Works because messages on one websocket are handled in the order sent: once the marker's
        // onLeaving is seen, the calls of earlier messages are recorded. Sender 1 is no known
        // handle, which does not matter for a leave.
        Inject(R"({"janus":"event","sender":1,"plugindata":{"data":{"leaving":)" + std::to_string(N) + "}}}");
        ASSERT_TRUE(Obs.WaitFor("onLeaving(" + std::to_string(N) + ")"));
        std::vector<std::string> Calls = Obs.Calls();
        Obs.Clear();
        // What came before the marker is moved to Kept, so a test that calls Sync several times
        // loses nothing.
        for (auto& C : Calls)
            if (C != "onLeaving(" + std::to_string(N) + ")")
                Kept.push_back(C);
    }
    // Observer calls since the last TakeCalls, without the sync markers.
    std::vector<std::string> TakeCalls()
    {
        // Syncs first, so the result covers the messages injected just before. The swap empties
        // Kept for the next round.
        Sync();
        std::vector<std::string> Out;
        Out.swap(Kept);
        return Out;
    }
    // Calls gathered by Sync and not yet handed out by TakeCalls.
    std::vector<std::string> Kept;
    // The session's own attach gets handle 7001; every later attach gets Later's replies.
    void AnswerLaterAttaches(const FScriptedRoomServer::FResponder& Later)
    {
        Server.SetResponder("attach", [this, Later](const Json::Value& Req) {
            // The request being answered is already counted, so the session's own attach sees a
            // count of 1. Later replies are made by the copy of Later held in the responder; what
            // that function refers to must stay alive while the server can call it.
            if (Server.RequestsOfKind("attach").size() == 1) {
                Json::Value Ok = FScriptedRoomServer::Success(Req);
                Ok["data"]["id"] = 7001;
                return FScriptedRoomServer::FReplies{Ok};
            }
            return Later(Req);
        });
    }
};

} // namespace

// ---- URL, log masking, serialisation ----

TEST(RtcConnection, BuildsEncodedUrlAndMasksTheTokenEverywhere)
{
    // The values hold characters that need encoding: the blank becomes %20, & becomes %26, =
    // becomes %3D, / becomes %2F and + becomes %2B. The base URL already has a query, yet the
    // parameters are still added with a question mark, which the expected target fixes.
    FRoom R;
    R.Conn->AppId = "a";
    R.Conn->RoomName = "my room&x=1";
    R.Conn->UserId = "7";
    R.Conn->Token = "s3cr&t/+";
    R.Conn->Connect(R.Server.Url("/janus?pre=1"));
    ASSERT_TRUE(R.Server.WaitForKind("message:join"));
    EXPECT_EQ(R.Server.LastRequestTarget(),
              "/janus?pre=1?appid=a&roomname=my%20room%26x%3D1&uid=7&token=s3cr%26t%2F%2B");
    std::vector<std::string> Lines;
    for (const std::string& L : R.Logs.Get())
        if (L.find("FRTCConnection::Connecting to: ") != std::string::npos)
            Lines.push_back(L);
    // Exactly one such line, so there is no second one that could show the URL unmasked.
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_NE(Lines[0].find(R.Server.Url("/janus?pre=1") + "?appid=a&roomname=my%20room%26x%3D1&uid=7&token=***"),
              std::string::npos)
        << Lines[0];
    // The join carries the token; no log line does.
    auto Join = R.Server.RequestsOfKind("message:join");
    ASSERT_EQ(Join.size(), 1u);
    EXPECT_EQ(Join[0]["body"]["token"], "s3cr&t/+");
    // Makes sure that sent messages are logged at all; otherwise finding no token in the log would
    // prove nothing.
    EXPECT_FALSE(R.Logs.Count("velk: tx") == 0);
    // The token begins with these four characters both raw and encoded (s3cr%26t), so one search
    // covers both forms.
    EXPECT_EQ(R.Logs.Count("s3cr"), 0u);
}

TEST(RtcConnection, WritesCompactSortedJsonWithoutNewline)
{
    FRoom R;
    R.SetSteps(50);
    // Two characters outside ASCII, a pair of quotes and a control character, to show which of
    // them the writer escapes.
    R.Conn->DisplayName = "Z\xc3\xbcrich \xe2\x98\x83 \"q\"\x01";
    R.Login();
    ASSERT_TRUE(R.Server.WaitForKind("keepalive", 2));
    std::vector<std::string> Keepalives;
    for (const std::string& Raw : R.Server.RawMessages()) {
        EXPECT_NE(Raw.back(), '\n') << Raw;
        // A colon followed by a blank would come from a writer that indents or spaces its output;
        // no value sent here contains that pair.
        EXPECT_EQ(Raw.find(": "), std::string::npos) << Raw;
        if (Raw.find("\"keepalive\"") != std::string::npos)
            Keepalives.push_back(Raw);
        if (Raw.find("\"join\"") != std::string::npos) {
            // UTF-8 unchanged, control characters escaped, keys sorted.
            EXPECT_NE(Raw.find("\"display\":\"Z\xc3\xbcrich \xe2\x98\x83 \\\"q\\\"\\u0001\""), std::string::npos)
                << Raw;
            // Keys come out in alphabetical order at both levels, body before handle_id outside
            // and app_id before display inside the body.
            EXPECT_LT(Raw.find("\"body\""), Raw.find("\"handle_id\""));
            EXPECT_LT(Raw.find("\"app_id\""), Raw.find("\"display\""));
        }
    }
    ASSERT_GE(Keepalives.size(), 2u);
    // The session id is the one the scripted server hands out. Nothing else may be in a keepalive,
    // not even a handle.
    std::regex Shape(R"(\{"janus":"keepalive","session_id":5550001,"transaction":"[A-Za-z0-9]{12}"\})");
    EXPECT_TRUE(std::regex_match(Keepalives[0], Shape)) << Keepalives[0];
    EXPECT_NE(Keepalives[0], Keepalives[1]); // a new id each time
    // Joins carry one fixed id.
    R.Conn->publisherJoinRoom(7001);
    ASSERT_TRUE(R.Server.WaitForKind("message:join", 2));
    auto Joins = R.Server.RequestsOfKind("message:join");
    EXPECT_EQ(Joins[0]["transaction"], Joins[1]["transaction"]);
}

TEST(RtcConnection, SendLogCarriesUserIdAsNumber)
{
    struct FCase {
        const char* UserId;
        int64_t Id;
    };
    // The user id is read as a leading number: blanks in front are skipped, reading stops at the
    // first other character, and without any digit the id is 0. So 12ab gives 12 and abc gives 0.
    const FCase Cases[] = {{"42", 42}, {"abc", 0}, {"12ab", 12}, {" -5", -5}};
    FRoom R;
    R.Login();
    // Taken after the login and compared at the end: a log request expects no reply and must leave
    // no entry behind.
    size_t Pending = R.Conn->PendingTransactions();
    for (const FCase& C : Cases) {
        R.Conn->UserId = C.UserId;
        R.Conn->sendLog("x");
    }
    ASSERT_TRUE(R.Server.WaitForKind("sdklog", 4));
    auto Logs = R.Server.RequestsOfKind("sdklog");
    // Requests arrive in the order sent, so the index ties each one to its case.
    for (size_t I = 0; I < 4; ++I)
        ExpectRequest(Logs[I], R"({"janus":"sdklog","log":"x","session_id":5550001,"transaction":"*","id":)" +
                                   std::to_string(Cases[I].Id) + "}");
    EXPECT_EQ(R.Conn->PendingTransactions(), Pending);
}

// ---- Login life cycle ----

TEST(RtcConnection, LogsInOverTlsWithTheConfiguredCa)
{
    FTempDir Dir;
    if (!roomtest::MakeTestCertificates(Dir.Path(), "127.0.0.1"))
        GTEST_SKIP() << "openssl command not available to make test certificates";
    FScriptedRoomServer Server;
    ASSERT_TRUE(Server.Start(Dir.Path() + "/server.pem", Dir.Path() + "/server.key"));
    FRoomObserverRecorder Obs;
    FRTCConnection Conn(Obs);
    Conn.CaFile = Dir.Path() + "/ca.pem";
    Conn.Connect(Server.Url());
    // 7001 is the first handle id the scripted server gives out, so this also shows that the whole
    // chain ran over TLS.
    ASSERT_TRUE(Obs.WaitFor("onPublisherJoined(7001)"));
    EXPECT_EQ(Kinds(Server.Requests()), "create attach message:create message:join");
}

TEST(RtcConnection, RefusedConnectionReportsLoginErrorThenClose)
{
    FRefusedPort Refused;
    FRoomObserverRecorder Obs;
    // Declared after the observer, so it is destroyed before the object it reports to.
    FRTCConnection Conn(Obs);
    Conn.CaFile = "";
    // A 1 s login watch: the refusal comes long before it would end.
    Conn.SetTimeouts({FRoom::kStepMs, 1000 / FRoom::kStepMs, 5000, 100});
    Conn.Connect("ws://127.0.0.1:" + std::to_string(Refused.Port()) + "/janus");
    // The watch began within Connect; twice its length on, it would have fired.
    const auto WatchBegun = std::chrono::steady_clock::now();
    ASSERT_TRUE(Obs.WaitFor("OnCirrusDisconnected()"));
    // Stays past the end of the login watch, since a watch left running would show itself only
    // then.
    std::this_thread::sleep_until(WatchBegun + std::chrono::seconds(2));
    auto Calls = Obs.Calls();
    // Guards the range of three calls taken below; calls after those three are not compared.
    ASSERT_GE(Calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(Calls.begin(), Calls.begin() + 3),
              (std::vector<std::string>{"onRTCLoginError()", "onRTCConnectError()", "OnCirrusDisconnected()"}));
    EXPECT_EQ(Obs.Count("onRTCLoginTimeout()"), 0u);
    EXPECT_EQ(Obs.Count("onRTCLoginOK()"), 0u);
}

// What cannot be connected to is a connection error at once, exactly as a
// refused connection is, and never waits for the login time-out.
TEST(RtcConnection, UnusableUrlIsAnImmediateConnectionError)
{
    // In order: port 0, a port that is no number, one above 65535, no host at all, and a port
    // without a host.
    for (const char* Url : {"ws://127.0.0.1:0/janus", "ws://127.0.0.1:abc/janus", "ws://127.0.0.1:70000/janus",
                            "ws:///janus", "wss://:8188/janus"}) {
        SCOPED_TRACE(Url);
        FRoomObserverRecorder Obs;
        FLogCapture Logs;
        FRTCConnection Conn(Obs);
        Conn.CaFile = "";
        Conn.Token = "tok-secret";
        Conn.SetTimeouts({50, 200, 5000, 100}); // a 10 s login watch
        const auto Start = std::chrono::steady_clock::now();
        Conn.Connect(Url);
        // The limit is 2 s against a login watch of 10 s, so a pass cannot come from the watch.
        ASSERT_TRUE(Obs.WaitFor("OnCirrusDisconnected()", 1, 2000));
        EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
        // The complete list, in the same order as for a refused connection and without a time-out
        // report.
        EXPECT_EQ(Obs.Calls(),
                  (std::vector<std::string>{"onRTCLoginError()", "onRTCConnectError()", "OnCirrusDisconnected()"}));
        EXPECT_EQ(RtcHealth(), "disconnected");
        EXPECT_TRUE(HasError(Logs, "no host or a bad port"));
        // The token is part of the connection parameters, so the error line must not repeat them
        // unmasked.
        EXPECT_EQ(Logs.Count("tok-secret"), 0u);
    }
}

TEST(RtcConnection, WithheldUpgradeTimesOutOnceAndDisconnectSilencesTheWatch)
{
    {
        FRoom R;
        R.SetSteps(5000, FRoom::kFarSteps, 150); // a 0.3 s login watch
        // The server accepts the connection but leaves the websocket handshake unanswered, which
        // is the state the login watch is there for.
        R.Server.SetWithholdUpgrade(true);
        R.Conn->Connect(R.Server.Url());
        EXPECT_EQ(RtcHealth(), "connecting");
        ASSERT_TRUE(R.Obs.WaitFor("onRTCLoginTimeout()"));
        EXPECT_EQ(RtcHealth(), "disconnected");
        // Time for a second report, if the watch or the closing of the connection were to make
        // one.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A time-out is reported by this one call; neither a connection error nor a disconnect
        // goes with it.
        EXPECT_EQ(R.Obs.Calls(), std::vector<std::string>{"onRTCLoginTimeout()"});
        EXPECT_EQ(R.Logs.Count("FRTCConnection::Connecting RTC Timeout:"), 1u);
    }
    {
        // A 1 s watch, which the disconnect comes long before.
        FRoom R;
        R.SetSteps(5000, FRoom::kFarSteps, 1000 / FRoom::kStepMs);
        R.Server.SetWithholdUpgrade(true);
        R.Conn->Connect(R.Server.Url());
        const auto WatchBegun = std::chrono::steady_clock::now(); // within Connect
        // The target is known once the server has read the handshake request, so Disconnect meets
        // a login that is under way and not one that has yet to connect.
        ASSERT_TRUE(R.Server.WaitUntil([&] { return !R.Server.LastRequestTarget().empty(); }));
        R.Conn->Disconnect();
        // Twice the length of the watch, counted from just after Connect, so a watch that was
        // still running would have fired.
        std::this_thread::sleep_until(WatchBegun + std::chrono::seconds(2));
        EXPECT_EQ(R.Obs.Count("onRTCLoginTimeout()"), 0u);
    }
}

TEST(RtcConnection, DisconnectReportsTheEndBeforeItReturns)
{
    // Both a login that never opened and an open one: the close reports come
    // while Disconnect runs, and nothing of that login follows it.
    for (bool Open : {false, true}) {
        // Names the failing half in the output, as both run the same checks.
        SCOPED_TRACE(Open ? "open" : "upgrade withheld");
        FRoom R;
        R.Server.SetWithholdUpgrade(!Open);
        if (Open) {
            R.Login();
        } else {
            R.Conn->Connect(R.Server.Url());
            ASSERT_TRUE(R.Server.WaitUntil([&] { return !R.Server.LastRequestTarget().empty(); }));
        }
        R.Conn->Disconnect();
        // Taken at once after Disconnect returns: the reports must already be in it, not arrive
        // later.
        auto AtReturn = R.Obs.Calls();
        // An open connection reports its end twice, a login that never opened once.
        // RemoteCloseIsReportedTwiceAndStopsSending sees the same two for a close from the server.
        EXPECT_EQ(std::count(AtReturn.begin(), AtReturn.end(), "OnCirrusDisconnected()"), Open ? 2 : 1);
        // Leaves time for a late call, which the next comparison would then show.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        EXPECT_EQ(R.Obs.Calls(), AtReturn);
    }
}

TEST(RtcConnection, RemoteCloseIsReportedTwiceAndStopsSending)
{
    FRoom R;
    R.Login();
    EXPECT_EQ(RtcHealth(), "connected");
    R.Server.CloseClient();
    // Waits for the second report, so the checks below do not run between the two.
    ASSERT_TRUE(R.Obs.WaitFor("OnCirrusDisconnected()", 2));
    EXPECT_EQ(RtcHealth(), "disconnected");
    EXPECT_EQ(R.Obs.Matching("onRTC").back(), "onRTCConnectError()");
    EXPECT_EQ(R.Obs.Count("onRTCConnectError()"), 2u);
    // Sent messages leave a log line each, so an unchanged count shows that the calls below sent
    // nothing.
    size_t TxLines = R.Logs.Count("velk: tx");
    R.Conn->sendLog("after close");
    R.Conn->keepAlive();
    EXPECT_EQ(R.Logs.Count("velk: tx"), TxLines);
}

TEST(RtcConnection, NothingIsSentOrHandledBeforeTheWebsocketOpens)
{
    FRoomObserverRecorder Obs;
    FLogCapture Logs;
    // Connect is never called here, so the client has no session and no websocket.
    FRTCConnection Conn(Obs);
    Conn.sendLog("early");
    Conn.keepAlive();
    const char Msg[] = R"({"janus":"webrtcup"})";
    // Passes a message in directly, as if it had been received; the length leaves out the
    // terminating zero. After a login the same kind of event gives onRTCWebrtcUp, here it must be
    // dropped.
    Conn.OnRTCMessage(reinterpret_cast<const unsigned char*>(Msg), sizeof(Msg) - 1);
    EXPECT_TRUE(Logs.Count("velk: tx") == 0);
    EXPECT_TRUE(Obs.Calls().empty());
}

TEST(RtcConnection, KeepAliveNeedsAnAckWithinEachPeriod)
{
    {
        // Acked: the loop goes on. Periods that must take an ack's round trip
        // are long enough for a CPU-starved machine (an ack took 37 ms there);
        // the unacked ones may be short.
        FRoom R;
        // 100 steps of 2 ms are a period of 200 ms. The third keepalive can only go out if the
        // first two periods each saw an ack.
        R.SetSteps(100);
        R.Login();
        ASSERT_TRUE(R.Server.WaitForKind("keepalive", 3));
        EXPECT_EQ(R.Obs.Count("OnCirrusDisconnected()"), 0u);
    }
    {
        // Unacked: one report, no further keepalive.
        FRoom R;
        // 15 steps of 2 ms are 30 ms, so the wait of 150 ms below spans about five periods in
        // which further keepalives could have been sent.
        R.SetSteps(15);
        R.Server.SetSendAcks(false);
        R.Login();
        ASSERT_TRUE(R.Obs.WaitFor("OnCirrusDisconnected()"));
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(R.Obs.Count("OnCirrusDisconnected()"), 1u);
        // The first keepalive goes out, the period passes without an ack, and the loop ends with
        // the report instead of sending another.
        EXPECT_EQ(R.Server.RequestsOfKind("keepalive").size(), 1u);
    }
    {
        // An ack of any request inside the period counts.
        FRoom R;
        R.SetSteps(100);
        R.Server.SetSendAcks(false);
        // The first keepalive is answered with an ack for an unrelated transaction, the second not
        // at all. So the loop survives one period and ends after the next, which gives exactly two
        // keepalives.
        R.Server.SetResponder("keepalive", [&](const Json::Value& Req) {
            if (R.Server.RequestsOfKind("keepalive").size() == 1) {
                Json::Value Ack = FScriptedRoomServer::Ack(Req);
                Ack["transaction"] = "SomethingEls";
                R.Server.SendJson(Ack);
            }
            // No reply of its own: the ack has already been sent above, with its transaction
            // changed.
            return FScriptedRoomServer::FReplies{};
        });
        R.Login();
        ASSERT_TRUE(R.Server.WaitForKind("keepalive", 2));
        ASSERT_TRUE(R.Obs.WaitFor("OnCirrusDisconnected()"));
        EXPECT_EQ(R.Server.RequestsOfKind("keepalive").size(), 2u);
    }
    {
        // Disconnect ends the loop without a report. A busy machine may let
        // a keepalive out before it, but none may follow it; a report could
        // only come a whole unacked period after that keepalive.
        FRoom R;
        R.SetSteps(50);
        R.Server.SetSendAcks(false);
        R.Login();
        R.Conn->Disconnect();
        const char* const Keepalive = "\"janus\":\"keepalive\"";
        const size_t SentBefore = R.Logs.Count(Keepalive);
        const auto CallsAtDisconnect = R.Obs.Calls();
        // Three full periods, 300 ms with steps of 2 ms, in which a loop still running would have
        // sent a keepalive or reported a missing ack.
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * 50 * FRoom::kStepMs));
        // A closed connection reports a connection error together with each disconnect, a missing
        // ack a disconnect alone. The difference therefore counts the reports of the keepalive
        // loop.
        EXPECT_EQ(R.Obs.Count("OnCirrusDisconnected()") - R.Obs.Count("onRTCConnectError()"), 0u);
        EXPECT_EQ(R.Obs.Calls(), CallsAtDisconnect);
        EXPECT_EQ(R.Logs.Count(Keepalive), SentBefore);
    }
}

TEST(RtcConnection, EarlierLoginsDoNotActOnALaterOne)
{
    FRoom R;
    R.SetSteps(100);
    FScriptedRoomServer Second;
    ASSERT_TRUE(Second.Start());
    // The first server never acks, so the loop of the first login would report a disconnect if it
    // went on.
    R.Server.SetSendAcks(false);
    R.Login();
    // A new login without a logout first.
    R.Conn->Connect(Second.Url());
    ASSERT_TRUE(R.Obs.WaitFor("onRTCLoginOK()", 2));
    // The new login has to end the old websocket by itself; the first server sees its client
    // leave.
    ASSERT_TRUE(R.Server.WaitUntil([&] { return R.Server.ClientsGone() == 1; }));
    size_t OldKeepalives = R.Server.RequestsOfKind("keepalive").size();
    // Three keepalives at the second server mean that at least two whole periods have passed, time
    // enough for the first login's loop to have acted.
    ASSERT_TRUE(Second.WaitForKind("keepalive", 3));
    // The first websocket's end and its unanswered keepalives go unreported.
    EXPECT_EQ(R.Obs.Count("onRTCConnectError()"), 0u);
    EXPECT_EQ(R.Obs.Count("OnCirrusDisconnected()"), 0u);
    // One may have gone out before the second Connect, but not a second one, as the first was
    // never acked.
    EXPECT_LE(OldKeepalives, 1u);
    EXPECT_EQ(R.Server.RequestsOfKind("keepalive").size(), OldKeepalives);
}

// ---- Requests of each role ----

TEST(RtcConnection, LoginChainRequestsByRole)
{
    const std::string Create = R"({"janus":"create","transaction":"*","userevent":true,"sessionevent":true})";
    const std::string Attach =
        R"({"janus":"attach","plugin":"janus.plugin.videoroom","session_id":5550001,"transaction":"*"})";
    // The scripted server answers this request with the room number 4321, which the join then
    // uses.
    const std::string Room =
        R"({"janus":"message","body":{"request":"create","id":78,"room_name":"lobby","description":"lobby VELKProxy",)"
        R"("app_id":"app1","publishers":10000,"is_private":false,"videocodec":"h264"},"session_id":5550001,)"
        R"("handle_id":7001,"transaction":"*"})";
    {
        SCOPED_TRACE("publisher");
        FRoom R;
        R.Login();
        auto Req = R.Server.Requests();
        EXPECT_EQ(Kinds(Req), "create attach message:create message:join");
        ExpectRequest(Req[0], Create);
        ExpectRequest(Req[1], Attach);
        ExpectRequest(Req[2], Room);
        // The join uses a fixed transaction for the life of the client, so its form is checked
        // apart and it is removed before the rest is compared.
        Json::Value Join = Req[3];
        EXPECT_TRUE(std::regex_match(Join["transaction"].asString(), std::regex("[A-Za-z0-9]{12}")));
        Join.removeMember("transaction");
        ExpectRequest(Join, R"({"janus":"message","body":{"request":"join","ptype":"publisher","role":"publisher",)"
                            R"("room":4321,"display":"VELK Proxy","id":78,"room_name":"lobby","app_id":"app1",)"
                            R"("token":"tok-secret"},"session_id":5550001,"handle_id":7001})");
        ASSERT_TRUE(R.Obs.WaitFor("onPublisherJoined(7001)"));
        // Taken from the reply to the room request, since the client itself only knew the room's
        // name.
        EXPECT_EQ(R.Conn->RoomId, 4321u);
    }
    {
        SCOPED_TRACE("publisher with janusIp and sdktag");
        FRoom R;
        // Both are optional members of the create request; the expected text of the publisher case
        // shows it without them.
        R.Conn->JanusIp = "10.1.2.3";
        R.Conn->SdkTag = "sdk-1";
        R.Login();
        ExpectRequest(R.Server.Requests()[0], R"({"janus":"create","transaction":"*","userevent":true,)"
                                              R"("sessionevent":true,"janusIp":"10.1.2.3","sdktag":"sdk-1"})");
    }
    {
        SCOPED_TRACE("standalone");
        FRoom R;
        // The server marks the session as standalone. The room name is then sent as the number of
        // the room, 1234, in place of a room_name member.
        R.Server.Standalone = true;
        R.Conn->RoomName = "1234";
        // The room request is left unanswered, so RoomId can only have come from the configured
        // name. No join follows either, which is why Login waits just for this request.
        R.Server.SetResponder("message:create", [](const Json::Value&) { return FScriptedRoomServer::FReplies{}; });
        R.Login("message:create");
        auto Body = R.Server.RequestsOfKind("message:create")[0]["body"];
        EXPECT_EQ(Body["room"], 1234);
        EXPECT_FALSE(Body.isMember("room_name"));
        EXPECT_EQ(R.Conn->RoomId, 1234u);
        EXPECT_TRUE(R.Conn->bStandalone);
    }
    {
        SCOPED_TRACE("listener only");
        FRoom R;
        // A listener needs no second handle: it joins on the session's own handle 7001 and names
        // its feed in the join.
        R.Conn->bPublisher = false;
        R.Conn->bListener = true;
        R.Conn->FeedId = 7;
        R.Login();
        auto Req = R.Server.Requests();
        EXPECT_EQ(Kinds(Req), "create attach message:create message:join");
        Json::Value Join = Req[3];
        Join.removeMember("transaction");
        ExpectRequest(Join, R"({"janus":"message","body":{"request":"join","ptype":"listener","role":"listener",)"
                            R"("room":4321,"id":78,"app_id":"app1","room_name":"lobby","token":"tok-secret",)"
                            R"("feed":7},"session_id":5550001,"handle_id":7001})");
    }
    {
        SCOPED_TRACE("neither role");
        FRoom R;
        R.SetSteps(50);
        // With the listener role off by default, nobody joins: the chain stops after the room
        // request, but the session is kept alive.
        R.Conn->bPublisher = false;
        R.Login("message:create");
        // Two keepalives after the login, so a join would have had time to arrive before the kinds
        // are compared.
        ASSERT_TRUE(R.Server.WaitForKind("keepalive", 2));
        EXPECT_EQ(Kinds(R.Server.Requests()), "create attach message:create");
        EXPECT_TRUE(R.Conn->HasHandle(7001));
    }
}

TEST(RtcConnection, StandaloneSurvivesALaterSessionReplyWithoutIt)
{
    FRoom R;
    // Set by the caller, while the scripted server says nothing about it. The missing mark in the
    // reply must not reset the flag, or the room would be requested by name.
    R.Conn->bStandalone = true;
    R.Conn->RoomName = "55";
    R.Login();
    EXPECT_TRUE(R.Conn->bStandalone);
    EXPECT_EQ(R.Server.RequestsOfKind("message:create")[0]["body"]["room"], 55);
}

TEST(RtcConnection, PublisherOfferAndTrickleRequests)
{
    FRoom R;
    // These two flags must turn up in the configure request below; video is left at its default,
    // on.
    R.Conn->bData = true;
    R.Conn->bAudio = false;
    R.Login();
    auto Offer = Description(webrtc::SdpType::kOffer);
    std::string Sdp;
    Offer->ToString(&Sdp);
    R.Conn->publisherCreateOffer(7001, Offer.get());
    // Repeated on purpose: the second offer is sent again and carries the same transaction as the
    // first.
    R.Conn->publisherCreateOffer(7001, Offer.get());
    // Without a description or a candidate nothing is sent, which is why only two configures and
    // one trickle are expected.
    R.Conn->publisherCreateOffer(7001, nullptr);
    R.Conn->trickleCandicate(7001, nullptr);
    R.Conn->trickleCandicateComplete(7001);
    // The trickle is the last request sent, so once it is here the configures before it have
    // arrived too.
    ASSERT_TRUE(R.Server.WaitForKind("trickle"));
    auto Configures = R.Server.RequestsOfKind("message:configure");
    ASSERT_EQ(Configures.size(), 2u);
    EXPECT_EQ(Configures[0]["transaction"], Configures[1]["transaction"]);
    Json::Value C = Configures[0];
    C.removeMember("transaction");
    Json::Value Expected = Parse(R"({"janus":"message","body":{"request":"configure","audio":false,"video":true,)"
                                 R"("data":true},"jsep":{"type":"OFFER","sdp":""},"session_id":5550001,)"
                                 R"("handle_id":7001})");
    // Filled in afterwards, as the line breaks of the description would need escaping inside the
    // JSON text.
    Expected["jsep"]["sdp"] = Sdp;
    EXPECT_EQ(C, Expected);
    Json::Value T = R.Server.RequestsOfKind("trickle")[0];
    T.removeMember("transaction");
    ExpectRequest(T, R"({"janus":"trickle","candidate":{"completed":true},"session_id":5550001,"handle_id":7001})");
    EXPECT_EQ(Kinds(R.Server.Requests()),
              "create attach message:create message:join message:configure message:configure trickle");
}

TEST(RtcConnection, ChainErrorsAreLoggedAndReported)
{
    // Each case lets one step of the login chain fail. The first two use a plain error reply, the
    // last two an ordinary reply or event whose plugin data holds an error code.
    struct FCase {
        const char* Kind;
        const char* Reply; // $T is the request's transaction, $H its handle
        const char* Expected;
    };
    const FCase Cases[] = {
        {"create", R"({"janus":"error","transaction":"$T","error":{"code":403,"reason":"Unauthorized"}})",
         "onRTCError(403,Unauthorized)"},
        {"attach", R"({"janus":"error","transaction":"$T","error":{"code":460,"reason":"No such plugin"}})",
         "onRTCError(460,No such plugin)"},
        {"message:create",
         R"({"janus":"success","transaction":"$T","sender":$H,"plugindata":{"data":{"videoroom":"event",)"
         R"("error_code":427,"error":"Room exists"}}})",
         "onRTCError(427,Room exists)"},
        {"message:join",
         R"({"janus":"event","transaction":"$T","sender":$H,"plugindata":{"data":{"videoroom":"event",)"
         R"("error_code":426,"error":"No such room"}}})",
         "onRTCError(426,No such room)"},
    };
    for (const FCase& Case : Cases) {
        SCOPED_TRACE(Case.Kind);
        FRoom R;
        std::string Reply = Case.Reply;
        // Reply is captured by value because the server calls the responder later, from its own
        // side. Transaction and handle are known only from the request, so they are put into the
        // text here.
        R.Server.SetResponder(Case.Kind, [Reply](const Json::Value& Req) {
            std::string Text = std::regex_replace(Reply, std::regex("\\$T"), Req["transaction"].asString());
            Text = std::regex_replace(Text, std::regex("\\$H"), std::to_string(Req["handle_id"].asUInt64()));
            return FScriptedRoomServer::FReplies{Parse(Text)};
        });
        // Not Login(), which would wait for the joined report that a broken chain never gives.
        R.Conn->Connect(R.Server.Url());
        ASSERT_TRUE(R.Obs.WaitFor(Case.Expected));
        EXPECT_TRUE(HasError(R.Logs, "failed") || HasError(R.Logs, "error"));
        // The reported error is the end of the chain; it must not go on to a joined publisher.
        EXPECT_EQ(R.Obs.Count("onPublisherJoined(7001)"), 0u);
    }
}

// ---- Events ----

TEST(RtcConnection, EventsBecomeObserverCalls)
{
    // The messages of a case are sent one after the other, and the calls they cause together are
    // compared as one list.
    struct FCase {
        const char* Name;
        std::vector<std::string> Messages;
        std::vector<std::string> Calls;
    };
    // A listed publisher without a display name causes no onRTCFeedComing. One event leads to one
    // kind of handling: a jsep or a slow link report wins over a publishers list in the same
    // message. A jsep from an unknown handle is dropped while its publishers still count. Members
    // of the wrong type are read as 0 or as empty text, so the id "x" is reported as feed 0, and a
    // display name that is a number counts as missing.
    const FCase Cases[] = {
        {"webrtcup", {R"({"janus":"webrtcup","sender":7001})"}, {"onRTCWebrtcUp(0)"}},
        {"media video", {R"({"janus":"media","type":"video","receiving":true})"}, {"onRTCMediaStreamingEvent(0,0,1)"}},
        {"media audio", {R"({"janus":"media","type":"audio","receiving":false})"}, {"onRTCMediaStreamingEvent(0,1,0)"}},
        {"hangup", {R"({"janus":"hangup","sender":7001,"reason":"x"})"}, {"onRTCHangUp(0)"}},
        {"no sender", {R"({"janus":"event","plugindata":{"data":{"leaving":5}}})"}, {}},
        {"leaving", {R"({"janus":"event","sender":7001,"plugindata":{"data":{"leaving":55}}})"}, {"onLeaving(55)"}},
        {"unpublished ok", {R"({"janus":"event","sender":7001,"plugindata":{"data":{"unpublished":"ok"}}})"},
         {"onUnpublished()"}},
        {"unpublished other",
         {R"({"janus":"event","sender":7001,"plugindata":{"data":{"unpublished":99,"videoroom":"joined"}}})"},
         {"onPublisherJoined(7001)"}},
        {"joined with publishers",
         {R"({"janus":"event","sender":7001,"plugindata":{"data":{"videoroom":"joined","publishers":[)"
          R"({"id":11,"display":"alpha"},{"id":12}]}}})"},
         {"onPublisherJoined(7001)", "onRTCFeedComing(11,alpha)"}},
        {"answer", {R"({"janus":"event","sender":7001,"plugindata":{"data":{"videoroom":"event"}},)"
                    R"("jsep":{"type":"answer","sdp":"v=0"}})"},
         {"onPublisherRemoteJsep(7001,answer)"}},
        {"jsep beats publishers",
         {R"({"janus":"event","sender":7001,"plugindata":{"data":{"publishers":[{"id":3,"display":"c"}]}},)"
          R"("jsep":{"type":"answer","sdp":"v=0"}})"},
         {"onPublisherRemoteJsep(7001,answer)"}},
        {"slow link", {R"({"janus":"event","sender":7001,"plugindata":{"data":{"videoroom":"listener_slow_link",)"
                       R"("nacks":42,"publishers":[{"id":3,"display":"c"}]}}})"},
         {"onListenerNACKs(42)"}},
        {"slow link without nacks",
         {R"({"janus":"event","sender":7001,"plugindata":{"data":{"videoroom":"x_listener_slow_link",)"
          R"("publishers":[{"id":3,"display":"c"}]}}})"},
         {}},
        {"error event", {R"({"janus":"event","sender":7001,"transaction":"abc","plugindata":{"data":{)"
                         R"("error_code":426,"error":"No such room"}}})"},
         {"onRTCError(426,No such room)"}},
        {"error without transaction",
         {R"({"janus":"event","sender":7001,"plugindata":{"data":{"error":"x"}}})"}, {}},
        {"unknown handle still handled",
         {R"({"janus":"event","sender":1234,"plugindata":{"data":{"videoroom":"joined","publishers":[)"
          R"({"id":8,"display":"h"}]}},"jsep":{"type":"offer","sdp":"v=0"}})"},
         {"onRTCFeedComing(8,h)"}},
        {"web listener",
         {R"({"janus":"event","sender":7001,"plugindata":{"data":{"publishers":[{"id":21,"display":"a web_listener"}]}}})",
          R"({"janus":"event","sender":7001,"plugindata":{"data":{"leaving":21}}})",
          R"({"janus":"event","sender":7001,"plugindata":{"data":{"leaving":21}}})"},
         {"onRTCFeedComing(21,a web_listener)", "onLeaving(21)"}},
        {"badly typed members",
         {R"({"janus":"event","sender":7001,"plugindata":{"data":{"leaving":"abc","unpublished":{"a":1},)"
          R"("videoroom":7,"publishers":[5,{"id":"x","display":"d"},{"id":9,"display":3}]}}})",
          R"({"janus":"event","sender":7001,"plugindata":{"data":{"videoroom":"listener_slow_link","nacks":"7"}}})",
          R"({"janus":"event","sender":7001,"plugindata":"x"})",
          R"({"janus":"event","sender":"7001","plugindata":{"data":{"videoroom":"joined"}}})",
          R"({"janus":"media","type":5,"receiving":"yes"})",
          R"({"janus":"success","transaction":5})",
          R"({"janus":"sessionevent","recvdata":{"data":5,"internal":"no","from":"z"}})",
          R"({"janus":"sessionevent","userevent":{"users":[1,{"id":"q","display":2,"attribute":4}]}})"},
         {"onRTCFeedComing(0,d)", "onRTCMediaStreamingEvent(0,1,0)", "onRTCUserMessage(0,)",
          "onRTCUserJoinedRoom(0,)"}},
        {"not json or not a message",
         {"{oops", "[1,2]", R"({"janus":5})", R"({"no":"janus"})", R"({"janus":"success"})",
          R"({"janus":"error","transaction":"neverSent000"})", R"({"janus":"timeout"})",
          // Deeper than the JSON reader goes: it would throw.
          R"({"janus":"event","sender":7001,"x":)" + std::string(2000, '[')},
         {}},
    };
    // One login serves the whole table, so each case also shows that the bad input before it did
    // no lasting harm.
    FRoom R;
    R.Login();
    ASSERT_TRUE(R.Obs.WaitFor("onPublisherJoined(7001)"));
    // Clears the calls of the login, which would otherwise be counted to the first case.
    R.TakeCalls();
    size_t Pending = R.Conn->PendingTransactions();
    for (const FCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        for (const std::string& M : Case.Messages)
            R.Inject(M);
        EXPECT_EQ(R.TakeCalls(), Case.Calls);
    }
    // Replies to transactions that were never sent neither add an entry nor remove one.
    EXPECT_EQ(R.Conn->PendingTransactions(), Pending);
    EXPECT_GT(R.Logs.Count("Missing sender..."), 0u);
    EXPECT_GT(R.Logs.Count("janus handle is null"), 0u);
    EXPECT_GT(R.Logs.Count("web_listener found: 21."), 0u);
    EXPECT_GT(R.Logs.Count("listener_slow_link 42."), 0u);
    // What is dropped says so: "{oops" and the one nested too deep, then
    // the array and the two objects without a kind.
    EXPECT_EQ(R.Logs.Count("is no JSON; dropped"), 2u);
    EXPECT_EQ(R.Logs.Count("without a \"janus\" kind; dropped"), 3u);
}

TEST(RtcConnection, PublishersListSubscriptionRules)
{
    // The second entry has no display name: it is not announced to the observer but can still be
    // subscribed to.
    const std::string List = R"({"janus":"event","sender":7001,"plugindata":{"data":{"publishers":[)"
                             R"({"id":11,"display":"alpha"},{"id":12}]}}})";
    struct FCase {
        const char* Name;
        bool Publisher;
        bool AutoSubscribe;
        uint64_t Feed;
        std::vector<uint64_t> JoinedFeeds; // feeds of the listener joins that follow
    };
    // Without a feed to follow, each listed publisher is joined; with feed 12 set, 11 is passed
    // over. A pure listener already joined its feed at login, so the list brings no further join.
    const FCase Cases[] = {
        {"auto subscribe", true, true, 0, {11, 12}},
        {"auto subscribe off", true, false, 0, {}},
        {"followed feed", true, true, 12, {12}},
        {"listener only with feed", false, true, 12, {}},
    };
    for (const FCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FRoom R;
        R.Conn->bPublisher = Case.Publisher;
        R.Conn->bListener = true;
        R.Conn->bAutoSubscribe = Case.AutoSubscribe;
        R.Conn->FeedId = Case.Feed;
        // A feed watch of 200 s with steps of 2 ms. No offer is ever sent here, and a watch that
        // ran out would add an onLeaving call.
        R.SetSteps(5000, 100000);
        R.Login();
        R.TakeCalls();
        // The login has sent a join of its own, which must not be counted among those caused by
        // the list.
        size_t JoinsBefore = R.Server.RequestsOfKind("message:join").size();
        R.Inject(List);
        // The announcement does not depend on the subscription: it is the same in the cases that
        // join nothing.
        EXPECT_EQ(R.TakeCalls(), std::vector<std::string>{"onRTCFeedComing(11,alpha)"});
        if (!Case.JoinedFeeds.empty())
            ASSERT_TRUE(R.Server.WaitForKind("message:join", JoinsBefore + Case.JoinedFeeds.size()));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto Joins = R.Server.RequestsOfKind("message:join");
        std::vector<uint64_t> Feeds;
        for (size_t I = JoinsBefore; I < Joins.size(); ++I) {
            EXPECT_EQ(Joins[I]["body"]["ptype"], "listener");
            // The ptype tells what this handle does, the role what the client is, so a publisher's
            // extra listener handles still say publisher.
            EXPECT_EQ(Joins[I]["body"]["role"], Case.Publisher ? "publisher" : "listener");
            Feeds.push_back(Joins[I]["body"]["feed"].asUInt64());
        }
        EXPECT_EQ(Feeds, Case.JoinedFeeds);
    }
}

TEST(RtcConnection, UnpublishOfTheFollowedFeedIsALeave)
{
    FRoom R;
    R.Conn->bListener = true;
    // Only the followed feed is treated this way; the table of events has an unpublished 99 that
    // causes no onLeaving.
    R.Conn->FeedId = 12;
    R.Login();
    R.TakeCalls();
    R.Inject(R"({"janus":"event","sender":7001,"plugindata":{"data":{"unpublished":12}}})");
    // The id may come as text as well as a number and has to be recognised in both forms.
    R.Inject(R"({"janus":"event","sender":7001,"plugindata":{"data":{"unpublished":"12"}}})");
    EXPECT_EQ(R.TakeCalls(), (std::vector<std::string>{"onLeaving(12)", "onLeaving(12)"}));
}

// ---- Listener flow ----

TEST(RtcConnection, ListenerHandlesForSeveralFeedsAnsweredOutOfOrder)
{
    FRoom R;
    // Requests are kept here instead of being answered, so the test can choose the order of the
    // replies. The responder runs while the test is waiting, hence the mutex.
    std::vector<Json::Value> HeldAttaches;
    std::mutex HeldMtx;
    R.AnswerLaterAttaches([&](const Json::Value& Req) {
        std::lock_guard<std::mutex> Lock(HeldMtx);
        HeldAttaches.push_back(Req);
        return FScriptedRoomServer::FReplies{};
    });
    R.Login();
    R.Conn->subscriberCreateHandle(11, "a");
    R.Conn->subscriberCreateHandle(12, "b");
    // Feed 0 stands for no particular feed: the handle is created, but its join has no feed member
    // and FeedId is left alone.
    R.Conn->subscriberCreateHandle(0, "c");
    R.Conn->subscriberCreateHandle(13, "d");
    ASSERT_TRUE(R.Server.WaitUntil([&] {
        std::lock_guard<std::mutex> Lock(HeldMtx);
        return HeldAttaches.size() == 4;
    }));
    // The last nonzero feed asked for, set with the call and not with the reply.
    EXPECT_EQ(R.Conn->FeedId, 13u);
    R.TakeCalls();
    // Replies in the order 4th, 1st, 3rd, 2nd.
    const uint64_t Ids[] = {8001, 8002, 8003, 8004};
    // The index picks both the request and its id, so the first reply gives 8004 to the request
    // for feed 13. The client has to match replies by transaction; going by arrival would give
    // 8004 to feed 11.
    for (int I : {3, 0, 2, 1}) {
        Json::Value Ok = FScriptedRoomServer::Success(HeldAttaches[I]);
        Ok["data"]["id"] = Json::UInt64(Ids[I]);
        R.Server.SendJson(Ok);
    }
    // Five joins: the one of the login and one for each of the four handles.
    ASSERT_TRUE(R.Server.WaitForKind("message:join", 5));
    auto Joins = R.Server.RequestsOfKind("message:join");
    std::vector<std::pair<uint64_t, std::string>> Got;
    // Starts at 1 to leave out the login's join.
    for (size_t I = 1; I < Joins.size(); ++I)
        Got.emplace_back(Joins[I]["handle_id"].asUInt64(),
                         Joins[I]["body"].isMember("feed") ? Joins[I]["body"]["feed"].asString() : "none");
    // The joins follow the order of the replies, and each handle is paired with the feed it was
    // requested for.
    EXPECT_EQ(Got, (std::vector<std::pair<uint64_t, std::string>>{
                       {8004, "13"}, {8001, "11"}, {8003, "none"}, {8002, "12"}}));
    // Each listener handle passes its offer on.
    R.Inject(R"({"janus":"event","sender":8002,"plugindata":{"data":{"videoroom":"attached","id":12}},)"
             R"("jsep":{"type":"offer","sdp":"v=0"}})");
    EXPECT_EQ(R.TakeCalls(), std::vector<std::string>{"subscriberHandleRemoteJsep(8002,offer)"});
}

TEST(RtcConnection, ListenerAnswerConfigureUnpublishDetach)
{
    FRoom R;
    R.Login();
    auto Answer = Description(webrtc::SdpType::kAnswer);
    std::string Sdp;
    Answer->ToString(&Sdp);
    R.Conn->subscriberConfig(8001, true, false, true);
    R.Conn->subscriberCreateAnswer(8001, Answer.get());
    // Without an answer nothing is sent, so the count of start requests below is one.
    R.Conn->subscriberCreateAnswer(8001, nullptr);
    R.Conn->unpublish(7001);
    R.Conn->detach(8001);
    // detach is the last request sent, so the earlier ones have arrived by then.
    ASSERT_TRUE(R.Server.WaitForKind("detach"));
    // Checks the form of the transaction, then takes it out so that the remaining members can be
    // compared exactly.
    auto Strip = [](Json::Value V) {
        EXPECT_TRUE(std::regex_match(V["transaction"].asString(), std::regex("[A-Za-z0-9]{12}")));
        V.removeMember("transaction");
        return V;
    };
    ExpectRequest(Strip(R.Server.RequestsOfKind("message:configure")[0]),
                  R"({"janus":"message","body":{"request":"configure","audio":true,"video":false,"data":true},)"
                  R"("session_id":5550001,"handle_id":8001})");
    Json::Value Start = Parse(R"({"janus":"message","body":{"request":"start","room":4321},)"
                              R"("jsep":{"type":"ANSWER","sdp":""},"session_id":5550001,"handle_id":8001})");
    // The description is set here for the same reason as in the offer test: its line breaks.
    Start["jsep"]["sdp"] = Sdp;
    EXPECT_EQ(R.Server.RequestsOfKind("message:start").size(), 1u);
    EXPECT_EQ(Strip(R.Server.RequestsOfKind("message:start")[0]), Start);
    ExpectRequest(Strip(R.Server.RequestsOfKind("message:unpublish")[0]),
                  R"({"janus":"message","body":{"request":"unpublish"},"session_id":5550001,"handle_id":7001})");
    ExpectRequest(Strip(R.Server.RequestsOfKind("detach")[0]),
                  R"({"janus":"detach","session_id":5550001,"handle_id":8001})");
    // Unpublishing stops the media but keeps the handle, and detaching 8001 does not touch it.
    EXPECT_TRUE(R.Conn->HasHandle(7001));
}

TEST(RtcConnection, FeedWatchOfListenerOnlyMode)
{
    // An offer on the session's own handle for the followed feed, which is what ends the watch.
    const std::string Offer7 = R"({"janus":"event","sender":7001,"plugindata":{"data":{"videoroom":"attached",)"
                               R"("id":7}},"jsep":{"type":"offer","sdp":"v=0"}})";
    auto MakeListener = [](FRoom& R) {
        R.Conn->bPublisher = false;
        R.Conn->bListener = true;
        R.Conn->FeedId = 7;
    };
    // Where the offer or the stop must come first, a 1 s watch (far longer
    // than either takes). It begins as the join is sent, so before the
    // server has it: a watch left running reports by 1 s after Login(), and
    // the check waits twice that, however long the login took.
    constexpr int kWatchSteps = 1000 / FRoom::kStepMs;
    const auto PastTheWatch = std::chrono::seconds(2);
    {
        SCOPED_TRACE("no offer: one report");
        FRoom R;
        MakeListener(R);
        // With this short watch no offer can be missed, as none is sent.
        R.SetSteps(5000, 100); // a 0.2 s watch
        R.Login();
        ASSERT_TRUE(R.Obs.WaitFor("onLeaving(7)"));
        // Longer than the watch itself, so one that started over after its report would be seen.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        EXPECT_EQ(R.Obs.Count("onLeaving(7)"), 1u);
        EXPECT_TRUE(HasError(R.Logs, "FeedID Coming Timeout: 7, so treat as leaving"));
    }
    {
        SCOPED_TRACE("offer in time, then a second login without one");
        FRoom R;
        MakeListener(R);
        R.SetSteps(5000, kWatchSteps);
        R.Login();
        // Taken after Login has seen the join at the server, so the watch is already running and a
        // wait counted from here is long enough.
        const auto Joined = std::chrono::steady_clock::now();
        R.Inject(Offer7);
        ASSERT_TRUE(R.Obs.WaitFor("subscriberHandleRemoteJsep(7001,offer)"));
        std::this_thread::sleep_until(Joined + PastTheWatch);
        EXPECT_EQ(R.Obs.Count("onLeaving(7)"), 0u);
        R.Conn->Disconnect();
        // Both reports of the closed connection are awaited, so they cannot mix with those of the
        // next login.
        ASSERT_TRUE(R.Obs.WaitFor("onRTCConnectError()", 2));
        R.Conn->Connect(R.Server.Url());
        // The offer of the first login must not count for the second, whose watch starts afresh
        // and runs out.
        ASSERT_TRUE(R.Obs.WaitFor("onLeaving(7)"));
    }
    {
        SCOPED_TRACE("stopped during the watch");
        FRoom R;
        MakeListener(R);
        R.SetSteps(5000, kWatchSteps);
        R.Login();
        const auto Joined = std::chrono::steady_clock::now();
        // A logout has to stop the watch too; otherwise a feed would be reported as leaving after
        // the session is gone.
        R.Conn->Disconnect();
        std::this_thread::sleep_until(Joined + PastTheWatch);
        EXPECT_EQ(R.Obs.Count("onLeaving(7)"), 0u);
    }
}

// ---- User messages and attributes ----

TEST(RtcConnection, UserMessagesAndAttributes)
{
    FRoom R;
    // Written by the test and read when the server builds a reply, hence atomic.
    std::atomic<bool> FailNext{false};
    R.Server.SetResponder("message:setuserattribute", [&](const Json::Value& Req) {
        Json::Value Reply = FailNext ? Parse(R"({"janus":"error","error":{"code":1,"reason":"no"}})")
                                     : FScriptedRoomServer::Success(Req);
        // The failing reply is parsed from fixed text, so it needs the transaction put in to be
        // matched to its request.
        Reply["transaction"] = Req["transaction"];
        return FScriptedRoomServer::FReplies{Reply};
    });
    R.Server.SetResponder("message:getuserattribute", [&](const Json::Value& Req) {
        Json::Value Reply = FScriptedRoomServer::Success(Req);
        uint64_t Id = Req["body"]["id"].asUInt64();
        // Three outcomes by the id asked for: 5 has an attribute, 6 an empty one, and any other id
        // none at all.
        if (Id == 5)
            Reply["data"]["userattribute"] = "color=blue";
        else if (Id == 6)
            Reply["data"]["userattribute"] = "";
        Reply["data"]["id"] = 999; // the id asked for is reported, not this one
        return FScriptedRoomServer::FReplies{Reply};
    });
    R.Login();
    R.TakeCalls();
    size_t Pending = R.Conn->PendingTransactions();

    // An empty message is sent like any other; there is no check that holds it back.
    R.Conn->sendMessageToUser("", 9);
    R.Conn->sendMessageToUser("hi", 9);
    ASSERT_TRUE(R.Server.WaitForKind("message:senddata", 2));
    auto Sends = R.Server.RequestsOfKind("message:senddata");
    ExpectRequest(Sends[0], R"({"janus":"message","body":{"request":"senddata","room":4321,"id":78,"to":9,)"
                            R"("data":"","internal":false},"session_id":5550001,"transaction":"*"})");
    // Unlike joins, these requests get a new id each, and no entry is kept for them.
    EXPECT_NE(Sends[0]["transaction"], Sends[1]["transaction"]);
    EXPECT_EQ(R.Conn->PendingTransactions(), Pending);

    R.Conn->setUserAttribute("color=red");
    // The third senddata is not asked for by the test: once the attribute is accepted, the client
    // tells the others by itself.
    ASSERT_TRUE(R.Server.WaitForKind("message:senddata", 3));
    ExpectRequest(R.Server.RequestsOfKind("message:setuserattribute")[0],
                  R"({"janus":"message","body":{"request":"setuserattribute","room":4321,"id":78,)"
                  R"("userattribute":"color=red"},"session_id":5550001,"transaction":"*"})");
    auto Internal = R.Server.RequestsOfKind("message:senddata")[2]["body"];
    // User 0 with the internal flag addresses the whole room, and receivers report it as an
    // attribute and not as a message.
    EXPECT_EQ(Internal["to"], 0);
    EXPECT_EQ(Internal["internal"], true);
    EXPECT_EQ(Internal["data"], "color=red");
    FailNext = true;
    R.Conn->setUserAttribute("color=green");
    ASSERT_TRUE(R.Server.WaitForKind("message:setuserattribute", 2));

    R.Conn->getUserAttribute(5);
    R.Conn->getUserAttribute(6);
    R.Conn->getUserAttribute(7);
    ASSERT_TRUE(R.Server.WaitForKind("message:getuserattribute", 3));
    // Every reply has been handled once no transaction is pending.
    ASSERT_TRUE(R.Server.WaitUntil([&] { return R.Conn->PendingTransactions() == Pending; }));
    ExpectRequest(R.Server.RequestsOfKind("message:getuserattribute")[0],
                  R"({"janus":"message","body":{"request":"getuserattribute","room":4321,"id":5},)"
                  R"("session_id":5550001,"transaction":"*"})");
    // Ids 6 and 7 stay silent. The one report names id 5 as asked, although the reply said 999.
    EXPECT_EQ(R.TakeCalls(), std::vector<std::string>{"onRTCUserAttribute(5,color=blue)"});
    // The count is still three, so the refused attribute was not passed on to the others.
    EXPECT_EQ(R.Server.RequestsOfKind("message:senddata").size(), 3u); // nothing after the failed set
    EXPECT_EQ(R.Conn->PendingTransactions(), Pending);
}

TEST(RtcConnection, SessionEventsBecomeObserverCalls)
{
    struct FCase {
        const char* Message;
        std::vector<std::string> Calls;
    };
    // The internal flag decides between a message and an attribute. A user in the list without a
    // display name is called noname, while one who joins later without a name gets empty text. An
    // empty attribute is not reported, so the list of two users gives three calls.
    const FCase Cases[] = {
        {R"({"janus":"sessionevent","recvdata":{"data":"hi","internal":false,"from":5}})", {"onRTCUserMessage(5,hi)"}},
        {R"({"janus":"sessionevent","recvdata":{"data":"hi","internal":true,"from":5}})", {"onRTCUserAttribute(5,hi)"}},
        {R"({"janus":"sessionevent","userevent":{"joined":8}})", {"onRTCUserJoinedRoom(8,)"}},
        {R"({"janus":"sessionevent","userevent":{"joined":8,"display":"bob"}})", {"onRTCUserJoinedRoom(8,bob)"}},
        {R"({"janus":"sessionevent","userevent":{"leaving":8}})", {"onRTCUserLeavingRoom(8)"}},
        {R"({"janus":"sessionevent","userevent":{"users":[{"id":1,"attribute":""},{"id":2,"display":"d",)"
         R"("attribute":"a=1"}]}})",
         {"onRTCUserJoinedRoom(1,noname)", "onRTCUserJoinedRoom(2,d)", "onRTCUserAttribute(2,a=1)"}},
        {R"({"janus":"sessionevent","userevent":{"other":1}})", {}},
        {R"({"janus":"sessionevent","detached":{"id":1}})", {}},
        {R"({"janus":"sessionevent","userevent":"x","recvdata":[1]})", {}},
    };
    // One login for the whole table; TakeCalls separates the cases.
    FRoom R;
    R.Login();
    R.TakeCalls();
    for (const FCase& Case : Cases) {
        SCOPED_TRACE(Case.Message);
        R.Inject(Case.Message);
        EXPECT_EQ(R.TakeCalls(), Case.Calls);
    }
}

// ---- One login's tables ----

// The service restarts its handle ids for the next session: that session's
// handle 7001 is a publisher handle, not the listener handle of the last one.
TEST(RtcConnection, TablesBelongToOneLoginAndReusedHandleIdsStartClean)
{
    FRoom R;
    // Makes the server begin again at 7001 for each connection, so the second login gets the very
    // number the first one used.
    R.Server.HandleIdsPerConnection = true;
    // Never answered, so the transaction stays pending until the end of the login clears it.
    R.Server.SetResponder("message:getuserattribute",
                          [](const Json::Value&) { return FScriptedRoomServer::FReplies{}; });
    R.Conn->bPublisher = false;
    R.Conn->bListener = true;
    R.Conn->FeedId = 5;
    R.SetSteps(5000, 100000);
    R.Login("message:join");
    R.Conn->getUserAttribute(3);
    ASSERT_TRUE(R.Server.WaitForKind("message:getuserattribute"));
    EXPECT_EQ(R.Conn->PendingTransactions(), 1u);
    EXPECT_TRUE(R.Conn->HasHandle(7001));
    R.Conn->Disconnect();
    // Checked right after Disconnect returns: the tables are empty by then, not at some later
    // time.
    EXPECT_EQ(R.Conn->PendingTransactions(), 0u);
    EXPECT_EQ(R.Conn->HandleCount(), 0u);

    // The role changes between the logins, so a leftover entry for 7001 would have the wrong kind.
    R.Conn->bPublisher = true;
    R.Conn->bListener = false;
    R.Conn->FeedId = 0;
    R.Obs.Clear();
    R.Conn->Connect(R.Server.Url());
    ASSERT_TRUE(R.Obs.WaitFor("onPublisherJoined(7001)"));
    R.TakeCalls();
    // If the old listener entry had survived, this answer would go to subscriberHandleRemoteJsep
    // instead. The id 5 is the feed the first login followed.
    R.Inject(R"({"janus":"event","sender":7001,"plugindata":{"data":{"videoroom":"event","id":5}},)"
             R"("jsep":{"type":"answer","sdp":"v=0"}})");
    EXPECT_EQ(R.TakeCalls(), std::vector<std::string>{"onPublisherRemoteJsep(7001,answer)"});

    // A login that the service ends keeps nothing either.
    R.Conn->getUserAttribute(3);
    ASSERT_TRUE(R.Server.WaitForKind("message:getuserattribute", 2));
    EXPECT_EQ(R.Conn->PendingTransactions(), 1u);
    R.Server.CloseClient();
    // The tables are read only after the second report, when the close has been dealt with
    // completely.
    ASSERT_TRUE(R.Obs.WaitFor("OnCirrusDisconnected()", 2));
    EXPECT_EQ(R.Conn->PendingTransactions(), 0u);
    EXPECT_EQ(R.Conn->HandleCount(), 0u);
    // Requests made while closed are neither sent nor kept.
    R.Conn->getUserAttribute(4);
    EXPECT_EQ(R.Conn->PendingTransactions(), 0u);
}

// A server that keeps sending the same publishers list, the last entry with
// id 0, cannot make the client attach again and again.
TEST(RtcConnection, RepeatedPublishersListsCannotGrowTheTables)
{
    FRoom R;
    // The listener attaches are never answered: each would stay pending.
    R.AnswerLaterAttaches([](const Json::Value&) { return FScriptedRoomServer::FReplies{}; });
    R.Conn->bListener = true;
    R.SetSteps(5000, 100000);
    R.Login();
    // Two publishers that can be subscribed to and one with id 0, which must not lead to an
    // attach.
    const std::string List = R"({"janus":"event","sender":7001,"plugindata":{"data":{"publishers":[)"
                             R"({"id":11,"display":"a"},{"id":12},{"id":0,"display":"zero"}]}}})";
    // The same list fifty times over must give the same two subscriptions as a single one.
    for (int I = 0; I < 50; ++I)
        R.Inject(List);
    R.TakeCalls();
    ASSERT_TRUE(R.Server.WaitForKind("attach", 3)); // the session's, 11 and 12
    // Time for a surplus attach to arrive before the exact count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(R.Server.RequestsOfKind("attach").size(), 3u);
    // One entry each for the unanswered attaches of 11 and 12.
    EXPECT_EQ(R.Conn->PendingTransactions(), 2u);
    EXPECT_EQ(R.Conn->FeedId, 12u);

    // A publisher that left and is listed again is subscribed again.
    R.Inject(R"({"janus":"event","sender":7001,"plugindata":{"data":{"leaving":12}}})");
    R.Inject(List);
    R.TakeCalls();
    ASSERT_TRUE(R.Server.WaitForKind("attach", 4));

    // However many publishers are listed, one login subscribes to a bounded number.
    std::string Many = R"({"janus":"event","sender":7001,"plugindata":{"data":{"publishers":[)";
    // Ids 100 to 1199, which is 1100 publishers and more than the limit of 1000.
    for (int Id = 100; Id < 1200; ++Id)
        Many += (Id > 100 ? "," : "") + std::string(R"({"id":)") + std::to_string(Id) + "}";
    Many += "]}}}";
    // FeedId has been 12 since the first list, and with a feed to follow the others would be
    // passed over.
    R.Conn->FeedId = 0;
    R.Inject(Many);
    // The second time nothing is left to subscribe, as the limit has been reached.
    R.Inject(Many);
    R.TakeCalls();
    // 11 and 12 count among the 1000 feeds.
    ASSERT_TRUE(R.Server.WaitForKind("attach", 4 + 998, 30000 * kSanitizerSlowdown));
    // The three unanswered attaches from before (11 and twice 12) plus the 998 new ones.
    EXPECT_EQ(R.Conn->PendingTransactions(), 3u + 998u);
    EXPECT_TRUE(HasError(R.Logs, "feeds subscribed"));
    // With the limit reached, even the earlier list adds nothing.
    R.Inject(List);
    R.TakeCalls();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(R.Server.RequestsOfKind("attach").size(), 4u + 998u);
}

TEST(RtcConnection, FailedListenerAttachIsLoggedAndReported)
{
    FRoom R;
    R.AnswerLaterAttaches([](const Json::Value& Req) {
        Json::Value Err = FScriptedRoomServer::Reply(Req, "error");
        Err["error"]["code"] = 458;
        Err["error"]["reason"] = "No such feed";
        return FScriptedRoomServer::FReplies{Err};
    });
    R.Login();
    R.TakeCalls();
    // The session's own attach has already succeeded, so the error reply goes to this listener
    // handle.
    R.Conn->subscriberCreateHandle(11, "a");
    ASSERT_TRUE(R.Obs.WaitFor("onRTCError(458,No such feed)"));
    EXPECT_TRUE(HasError(R.Logs, "subscriberCreateHandle failed: 458 No such feed"));
    // The error uses up the transaction, so a failed attach leaves nothing pending and no handle
    // behind.
    EXPECT_EQ(R.Conn->PendingTransactions(), 0u);
    EXPECT_FALSE(R.Conn->HasHandle(7002));
}

// ---- Bounded stops ----

namespace {

// Blocks the websocket thread in onRTCUserMessage until released, or for
// kHoldLimit at most: a stop that waited for the call then shows as one that
// took that long instead of a hang.
constexpr std::chrono::seconds kHoldLimit{20};
// Records calls like its base class but holds the calling thread in one of them. The test waits
// with WaitBlocked until the thread is inside, acts, and lets it go with Release.
class FBlockingObserver : public FRoomObserverRecorder {
public:
    void onRTCUserMessage(uint64_t Id, std::string& M) override
    {
        // Recorded before it blocks, so the held call is already in the list when a test counts
        // the calls.
        FRoomObserverRecorder::onRTCUserMessage(Id, M);
        std::unique_lock<std::mutex> Lock(BlockMtx);
        bBlocked = true;
        BlockCv.notify_all();
        // The wait gives up the mutex, so WaitBlocked and Release can take it meanwhile. bReleased
        // is never reset, so later messages pass without stopping.
        BlockCv.wait_for(Lock, kHoldLimit, [&] { return bReleased; });
    }
    bool WaitBlocked()
    {
        std::unique_lock<std::mutex> Lock(BlockMtx);
        // Returns false after 5 s if the call never came, so a lost message fails the test instead
        // of hanging it.
        return BlockCv.wait_for(Lock, std::chrono::seconds(5), [&] { return bBlocked; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> Lock(BlockMtx);
        bReleased = true;
        BlockCv.notify_all();
    }

private:
    // Guards both flags below.
    std::mutex BlockMtx;
    std::condition_variable BlockCv;
    bool bBlocked = false;
    bool bReleased = false;
};

} // namespace

// A logged-in room client whose websocket thread is held inside an observer call.
struct FHeldRoom {
    FScriptedRoomServer Server;
    FBlockingObserver Obs;
    FLogCapture Logs;
    // Read before the client exists, so it is the count to return to once its websocket has ended.
    int ContextsBefore = rtc_live_contexts();
    std::unique_ptr<FRTCConnection> Conn;

    // Logs in with the given bound for stops and returns with the websocket thread held. The other
    // periods are 5000 steps of 2 ms, 10 s.
    explicit FHeldRoom(int StopBoundMs)
    {
        EXPECT_TRUE(Server.Start());
        Conn = std::make_unique<FRTCConnection>(Obs);
        Conn->CaFile = "";
        FRTCConnection::FTimeouts T;
        T.StepMs = 2;
        T.LoginSteps = 5000;
        T.KeepAliveSteps = 5000;
        T.StopBoundMs = StopBoundMs;
        Conn->SetTimeouts(T);
        Conn->Connect(Server.Url());
        EXPECT_TRUE(Server.WaitForKind("message:join"));
        // A user message that is not internal leads to onRTCUserMessage, the call that blocks.
        EXPECT_TRUE(Server.SendText(R"({"janus":"sessionevent","recvdata":{"data":"hold","from":5}})"));
        EXPECT_TRUE(Obs.WaitBlocked());
    }
    // Lets the held thread go and waits until its websocket has ended.
    bool ReleaseAndWaitForTheEnd()
    {
        // Without the release first, the count could not go back before the hold limit. The state
        // of the client is freed only when its thread has finished with it.
        Obs.Release();
        return Server.WaitUntil([&] { return rtc_live_contexts() == ContextsBefore; });
    }
};

// The owner destroys the room client while its websocket thread is held in
// an observer call: the destructor returns after its bound with a log line,
// the state stays with that thread, and no observer call follows.
TEST(RtcConnection, DestructionWaitIsBoundedAndLeavesTheStateToItsThreads)
{
    FHeldRoom R(200);
    // Includes the held call itself, which was recorded before it blocked.
    const size_t CallsBefore = R.Obs.Calls().size();
    const auto Start = std::chrono::steady_clock::now();
    R.Conn.reset();
    const auto Took = std::chrono::steady_clock::now() - Start;
    // At least the whole bound, as the thread cannot end before it is released, and far less than
    // the 20 s for which it may be held.
    EXPECT_GE(Took, std::chrono::milliseconds(200));
    EXPECT_LT(Took, kHoldLimit / 2) << "it waited for the held call";
    EXPECT_TRUE(HasError(R.Logs, "still in use after 200 ms"));
    // The websocket ends once the thread is let go, and none of its reports arrives.
    ASSERT_TRUE(R.Server.SendText(R"({"janus":"webrtcup"})"));
    ASSERT_TRUE(R.ReleaseAndWaitForTheEnd());
    EXPECT_EQ(R.Obs.Calls().size(), CallsBefore);
}

// Logout and the next login's wait for the last websocket share one bound:
// the logout takes all of it, and the wait after it none. A bound of a whole
// second keeps that apart from a wait with a bound of its own.
TEST(RtcConnection, NewLoginWaitForTheLastOneIsBounded)
{
    FHeldRoom R(1000);
    const auto Start = std::chrono::steady_clock::now();
    // The websocket thread cannot finish, so the logout uses up the whole second.
    R.Conn->Disconnect();
    const auto LoggedOut = std::chrono::steady_clock::now();
    R.Conn->WaitForEndedContexts();
    const auto End = std::chrono::steady_clock::now();
    EXPECT_GE(LoggedOut - Start, std::chrono::milliseconds(1000));
    EXPECT_LT(End - Start, kHoldLimit / 2) << "it waited for the held call";
    // A wait with a fresh bound would take another 1000 ms, so 500 ms tells the two apart with
    // room for a slow machine.
    EXPECT_LT(End - LoggedOut, std::chrono::milliseconds(500)) << "the wait had a bound of its own";
    EXPECT_TRUE(HasError(R.Logs, "still ending after 1000 ms"));
    // The thread still works with the observer, which is a member of R, so it has to be finished
    // before R is destroyed.
    ASSERT_TRUE(R.ReleaseAndWaitForTheEnd());
}
