#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HealthClient.h"
#include "HealthyServer.h"
#include "PrivateHosts.h"
#include "PrivateNetwork.h"
#include "RefusedPort.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono_literals;

// True while the server keeps Fd open without a word.
bool StillOpen(int Fd)
{
    pollfd P{Fd, POLLIN, 0};
    return poll(&P, 1, 0) == 0;
}

size_t ThreadCount()
{
    size_t N = 0;
    if (DIR* D = opendir("/proc/self/task")) {
        while (dirent* E = readdir(D))
            N += E->d_name[0] != '.';
        closedir(D);
    }
    return N;
}

// The request carries no Connection header, and HTTP/1.1 connections persist by default, so the
// close that Get expects has to be the server's own decision.
std::string Get(int Port, const std::string& Path, const std::string& Method = "GET", const std::string& Body = "")
{
    std::string Req = Method + " " + Path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!Body.empty())
        Req += "Content-Length: " + std::to_string(Body.size()) + "\r\n";
    Req += "\r\n" + Body;
    FReply R = Exchange(Port, Req);
    // ASSERT_TRUE would not compile here, since fatal assertions need a function returning void.
    EXPECT_TRUE(R.Closed) << Method << " " << Path << ": the server must close after its reply";
    return R.Bytes;
}

// The comparison is byte for byte, so member order, the three-space indent, the blanks around the
// colons and the final newline all count.
const char kDefaultJson[] = "{\n"
                            "   \"as\" : \"stopped\",\n"
                            "   \"dha\" : \"disconnected\",\n"
                            "   \"feedid\" : 0,\n"
                            "   \"listening_audio\" : false,\n"
                            "   \"listening_video\" : false,\n"
                            "   \"publishing_audio\" : false,\n"
                            "   \"publishing_video\" : false,\n"
                            "   \"roomname\" : \"0\",\n"
                            "   \"rtc\" : \"disconnected\",\n"
                            "   \"status\" : \"ok\",\n"
                            "   \"ue4\" : \"disconnected\",\n"
                            "   \"uid\" : 0\n"
                            "}\n";

class Health : public testing::Test {
protected:
    void SetUp() override
    {
        // Port 0 lets the system pick a free port, which avoids clashes with other processes; the
        // number really bound has to be asked for afterwards.
        ASSERT_EQ(start_healthy_server("127.0.0.1:0"), 0);
        Port = healthy_server_port();
        ASSERT_GT(Port, 0);
    }
    void TearDown() override
    {
        stop_healthy_server();
        // A new start resets the status numbers and flags but keeps these three texts, so they are
        // restored by hand to what kDefaultJson shows.
        set_healthy_rtc_roomname("0");
        set_healthy_rtc_userid("0");
        set_healthy_rtc_feedid("0");
    }
    // Valid for the server that SetUp started; a test that restarts the server must ask for the
    // port again.
    int Port = 0;
};

TEST_F(Health, DefaultReplyByteForByte)
{
    EXPECT_EQ(Get(Port, "/health/v1"), StatusReply(kDefaultJson));
}

// The path decides by a case-sensitive prefix and the method plays no part: "/health/v1/extra" and
// "/health/v1?x=1" get the status, while "/health/v" and "/x/health/v1" are redirected. Even HEAD
// receives the full body.
TEST_F(Health, RoutingTable)
{
    struct FCase {
        const char* Method;
        const char* Path;
        bool Status;
    };
    const FCase Cases[] = {
        {"GET", "/health/v1", true},        {"POST", "/health/v1", true},
        {"PUT", "/health/v1", true},        {"DELETE", "/health/v1/extra", true},
        {"GET", "/health/v1/extra", true},  {"GET", "/health/v1?x=1", true},
        {"HEAD", "/health/v1", true},       {"GET", "/", false},
        {"GET", "/health", false},          {"GET", "/health/v", false},
        {"POST", "/other", false},          {"GET", "/Health/v1", false},
        {"GET", "/x/health/v1", false},
    };
    const std::string Status = StatusReply(kDefaultJson);
    for (const FCase& C : Cases) {
        // Only POST sends a body, so Get adds "Content-Length: 7" for "payload" and nothing for
        // the other methods.
        const std::string Body = std::string(C.Method) == "POST" ? "payload" : "";
        EXPECT_EQ(Get(Port, C.Path, C.Method, Body), C.Status ? Status : std::string(kRedirect))
            << C.Method << " " << C.Path;
    }
}

TEST_F(Health, WebsocketUpgradeGetsTheSameReplies)
{
    // The text starts with the blank after the path, so "GET /" + Upgrade forms a whole request.
    // Exchange is called directly because Get cannot add headers.
    const std::string Upgrade = " HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    FReply Root = Exchange(Port, "GET /" + Upgrade);
    EXPECT_TRUE(Root.Closed);
    EXPECT_EQ(Root.Bytes, kRedirect);
    FReply Status = Exchange(Port, "GET /health/v1" + Upgrade);
    EXPECT_TRUE(Status.Closed);
    EXPECT_EQ(Status.Bytes, StatusReply(kDefaultJson));
}

// The cases run in order against one server and their values pile up, so each case looks at its
// own key only.
TEST_F(Health, StatusValuesAndNames)
{
    struct FCase {
        std::function<void()> Set;
        const char* Key;
        const char* Shown;
    };
    // Ids are read as a leading unsigned 64-bit number: "123abc" stops at the letter and gives
    // 123, "  -1" skips the blanks and wraps to 2^64 - 1, and text without digits or a null
    // pointer gives 0.
    const FCase Cases[] = {
        {[] { set_healthy_status_rtc(2); }, "rtc", "\"connecting\""},
        {[] { set_healthy_status_rtc(1); }, "rtc", "\"connected\""},
        {[] { set_healthy_status_ue4(1); }, "ue4", "\"connected\""},
        {[] { set_healthy_status_dha(2); }, "dha", "\"connecting\""},
        {[] { set_healthy_status_as(1); }, "as", "\"running\""},
        // Values without an entry in the name table show an empty name.
        {[] { set_healthy_status_rtc(3); }, "rtc", "\"\""},
        {[] { set_healthy_status_ue4(-3); }, "ue4", "\"\""},
        {[] { set_healthy_status_dha(1000000); }, "dha", "\"\""},
        {[] { set_healthy_status_as(5); }, "as", "\"\""},
        {[] { set_healthy_status_as(-1); }, "as", "\"\""},
        {[] { set_healthy_status_as(4); }, "as", "\"connecting\""},
        {[] { set_healthy_status_publishing_video(true); }, "publishing_video", "true"},
        {[] { set_healthy_status_publishing_audio(true); }, "publishing_audio", "true"},
        {[] { set_healthy_status_listening_video(true); }, "listening_video", "true"},
        {[] { set_healthy_status_listening_audio(true); }, "listening_audio", "true"},
        {[] { set_healthy_rtc_userid("123abc"); }, "uid", "123"},
        {[] { set_healthy_rtc_userid("  -1"); }, "uid", "18446744073709551615"},
        {[] { set_healthy_rtc_userid("abc"); }, "uid", "0"},
        {[] { set_healthy_rtc_userid(nullptr); }, "uid", "0"},
        {[] { set_healthy_rtc_feedid("+77"); }, "feedid", "77"},
        {[] { set_healthy_rtc_roomname("a\"b\\c"); }, "roomname", "\"a\\\"b\\\\c\""},
        {[] { set_healthy_rtc_roomname(nullptr); }, "roomname", "\"\""},
    };
    for (const FCase& C : Cases) {
        C.Set();
        const std::string Reply = Get(Port, "/health/v1");
        // The newline and indent tie the match to the start of a JSON line, so a key cannot be
        // found inside some other text.
        const std::string Member = std::string("\n   \"") + C.Key + "\" : " + C.Shown;
        EXPECT_NE(Reply.find(Member), std::string::npos) << Member << "\n" << Reply;
        // The 4 skips the blank line "\r\n\r\n"; what follows is the body, whose real size must
        // equal the announced length as the values grow and shrink.
        const size_t BodyAt = Reply.find("\r\n\r\n") + 4;
        EXPECT_NE(Reply.find("Content-Length: " + std::to_string(Reply.size() - BodyAt) + "\r\n"),
                  std::string::npos)
            << Reply;
    }
}

TEST_F(Health, RestartResetsTheValuesButKeepsTheTexts)
{
    set_healthy_status_rtc(1);
    set_healthy_status_publishing_audio(true);
    set_healthy_rtc_roomname("room");
    EXPECT_EQ(stop_healthy_server(), 0);
    // With no server running, stop and the port query both answer -1. The server started next is
    // left for TearDown to stop.
    EXPECT_EQ(stop_healthy_server(), -1);
    EXPECT_EQ(healthy_server_port(), -1);
    ASSERT_EQ(start_healthy_server("127.0.0.1:0"), 0);
    const std::string Reply = Get(healthy_server_port(), "/health/v1");
    EXPECT_NE(Reply.find("\"rtc\" : \"disconnected\""), std::string::npos);
    EXPECT_NE(Reply.find("\"publishing_audio\" : false"), std::string::npos);
    EXPECT_NE(Reply.find("\"roomname\" : \"room\""), std::string::npos);
}

TEST_F(Health, SecondStartIsRefused)
{
    // Port 0 could be bound at any time, so the refusal comes from the server already running and
    // not from a port conflict.
    EXPECT_EQ(start_healthy_server("127.0.0.1:0"), -1);
    // The running server is untouched.
    EXPECT_EQ(Get(Port, "/health/v1"), StatusReply(kDefaultJson));
}

TEST_F(Health, WritersDoNotDisturbReaders)
{
    std::atomic<bool> Stop{false};
    // Set before the thread starts, so that the first reply cannot still show the default "0".
    set_healthy_rtc_roomname("b");
    std::thread Writer([&] {
        for (int I = 0; !Stop; ++I) {
            // The two names differ in length and letters, so a reply mixing an old and a new value
            // would match neither.
            set_healthy_rtc_roomname(I % 2 ? "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" : "b");
            set_healthy_status_rtc(I % 3);
        }
    });
    for (int I = 0; I < 30; ++I) {
        const std::string Reply = Get(Port, "/health/v1");
        // A fatal assertion would return while Writer is still joinable, and destroying a joinable
        // thread ends the process.
        EXPECT_TRUE(Reply.find("\"roomname\" : \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"") != std::string::npos ||
                    Reply.find("\"roomname\" : \"b\"") != std::string::npos)
            << Reply;
    }
    Stop = true;
    Writer.join();
}

TEST(HealthStart, RefusesTakenPortsAndBadAddresses)
{
    uint16_t TakenPort = 0;
    const int Fd = BindLoopback(TakenPort);
    // A listening socket keeps the port taken even against a bind that uses SO_REUSEADDR.
    ASSERT_EQ(listen(Fd, 1), 0);
    const std::string Taken = std::to_string(TakenPort);

    testing::internal::CaptureStderr();
    for (const std::string& Addr : {"127.0.0.1:" + Taken, Taken, std::string("8080,8081"), std::string("80s"),
                                    std::string(""), std::string("abc"), std::string("70000"),
                                    std::string("127.0.0.1:")}) {
        EXPECT_EQ(start_healthy_server(Addr.c_str()), -1) << Addr;
        // A refused start must leave nothing behind to stop.
        EXPECT_EQ(stop_healthy_server(), -1) << Addr;
    }
    EXPECT_EQ(start_healthy_server(nullptr), -1);
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_NE(Err.find("Cannot start server on port 127.0.0.1:" + Taken + "\n"), std::string::npos) << Err;
    EXPECT_NE(Err.find("Cannot start server on port 8080,8081\n"), std::string::npos) << Err;
    close(Fd);
}

TEST(HealthStart, PrintsItsStartAndStop)
{
    testing::internal::CaptureStdout();
    ASSERT_EQ(start_healthy_server("127.0.0.1:0"), 0);
    EXPECT_EQ(stop_healthy_server(), 0);
    // The start line repeats the address as it was passed in, so it shows port 0 and not the port
    // chosen by the system.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Starting healthy server on port 127.0.0.1:0\nStop healthy server.\n");
}

TEST(HealthStart, SettersWorkWithoutAServer)
{
    set_healthy_status_ue4(2);
    set_healthy_rtc_feedid("9");
    const std::string Json = healthy_status_json();
    EXPECT_NE(Json.find("\"ue4\" : \"connecting\""), std::string::npos);
    EXPECT_NE(Json.find("\"feedid\" : 9,\n"), std::string::npos);
    set_healthy_status_ue4(0);
    // Without this, the 9 would outlive the test and appear in a later default reply.
    set_healthy_rtc_feedid("0");
}

TEST(HealthRequestHead, EndsWhereTheRequestDoes)
{
    struct FCase {
        std::string Received;
        size_t Length; // 0: more bytes needed
    };
    const FCase Cases[] = {
        {"", 0},
        {"\r\n\r\n", 0},
        {"GET", 0},
        {"GET / HTTP/1.1", 0},
        {"GET / HTTP/1.1\r\n", 0},
        {"GET / HTTP/1.1\r\nHost: a\r\n", 0},
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
        {"GET / HTTP/1.1\nHost: a\n\n", 24},
        {"GET / HTTP/1.1\r\nHost: a\n\r\n", 26},
        {"\r\nGET / HTTP/1.1\r\n\r\n", 20},
        // No version: the request is its one line.
        {"GET /health/v1\r\n", 16},
        {"GET /\n", 6},
        {"hello\r\n", 7},
        {"GET / \r\n", 8},
        // A control byte in the request line ends it where it stands.
        {std::string("\x16\x03\x01\x02\x00", 5), 1},
        {std::string("GET /\0 HTTP/1.1", 15), 6},
        {"GET /\x7f", 6},
        // In a header line it is only a byte.
        {std::string("GET / HTTP/1.1\r\nX: \0\r\n", 22), 0},
    };
    for (const FCase& C : Cases)
        EXPECT_EQ(HealthRequestHeadLength(C.Received), C.Length) << testing::PrintToString(C.Received);
}

// Raw requests, each on a connection of its own, with the exact reply.
TEST_F(Health, HostileRequestTable)
{
    enum EReply { Status, Redirect };
    struct FCase {
        std::string Request;
        EReply Reply;
        bool HalfClose = false;
    };
    const std::string Long(9000, 'a');
    const FCase Cases[] = {
        // Any method, any version.
        {"FOO /health/v1 HTTP/1.1\r\n\r\n", Status},
        {"get /health/v1 HTTP/1.1\r\n\r\n", Status},
        {"M-SEARCH /health/v1 HTTP/1.1\r\n\r\n", Status},
        {"FOO / HTTP/1.1\r\n\r\n", Redirect},
        {"GET /health/v1 HTTP/2.0\r\n\r\n", Status},
        {"GET /health/v1 HTTP/9.9\r\n\r\n", Status},
        {"GET /health/v1 XYZ\r\n\r\n", Status},
        {"GET / HTTP/2.0\r\n\r\n", Redirect},
        {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", Redirect},
        {"GET /health/v1 HTTP/1.0\r\n\r\n", Status},
        // HTTP/0.9-like lines: no version, no header block.
        {"GET /health/v1\r\n", Status},
        {"GET /health/v1\n", Status},
        {"GET /\r\n", Redirect},
        {"GET\r\n", Redirect},
        // Absolute form: its path is the path.
        {"GET http://other/health/v1 HTTP/1.1\r\n\r\n", Status},
        {"GET HTTPS://other:8080/health/v1/x?y HTTP/1.1\r\n\r\n", Status},
        {"POST ws://[::1]:80/health/v1 HTTP/1.1\r\n\r\n", Status},
        {"GET http://other HTTP/1.1\r\n\r\n", Redirect},
        {"GET http://other?/health/v1 HTTP/1.1\r\n\r\n", Redirect},
        {"GET http://other/x/health/v1 HTTP/1.1\r\n\r\n", Redirect},
        {"GET http:/health/v1 HTTP/1.1\r\n\r\n", Redirect},
        {"GET 1http://other/health/v1 HTTP/1.1\r\n\r\n", Redirect},
        // Asterisk and authority forms.
        {"OPTIONS * HTTP/1.1\r\n\r\n", Redirect},
        {"CONNECT other:443 HTTP/1.1\r\n\r\n", Redirect},
        {"CONNECT /health/v1 HTTP/1.1\r\n\r\n", Status},
        // The path as sent: never decoded.
        {"GET /health%2Fv1 HTTP/1.1\r\n\r\n", Redirect},
        {"GET /%68ealth/v1 HTTP/1.1\r\n\r\n", Redirect},
        {"GET /health/v1/../../x HTTP/1.1\r\n\r\n", Status},
        {"GET /health/v1%00 HTTP/1.1\r\n\r\n", Status},
        {"GET /./health/v1 HTTP/1.1\r\n\r\n", Redirect},
        {"GET //health/v1 HTTP/1.1\r\n\r\n", Redirect},
        {"GET /health/v1x HTTP/1.1\r\n\r\n", Status},
        // Loose framing.
        {"\r\n\r\nGET /health/v1 HTTP/1.1\r\n\r\n", Status},
        {"GET /health/v1 HTTP/1.1\nHost: x\n\n", Status},
        {"GET  /health/v1\t HTTP/1.1\r\n\r\n", Status},
        {" GET /health/v1 HTTP/1.1\r\n\r\n", Status},
        {"/health/v1\r\n", Redirect},
        // Heads up to the limit are read; beyond it the redirect.
        {"GET /health/v1 HTTP/1.1\r\nX: " + std::string(8000, 'a') + "\r\n\r\n", Status},
        {"GET /health/v1 HTTP/1.1\r\nX: " + Long, Redirect},
        {"GET /health/v1" + Long, Redirect},
        {"\r\n" + Long, Redirect},
        // A body is read past and dropped.
        {"POST /health/v1 HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'), Status},
        {"POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n" + std::string(20000, 'b'), Redirect},
        // Garbage.
        {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11), Redirect},
        {std::string("\0\0\0\0", 4), Redirect},
        {std::string("GET /health/v1\0 HTTP/1.1\r\n\r\n", 28), Status},
        {"\xff\xfe GET /health/v1 HTTP/1.1\r\n\r\n", Redirect},
        // A client that stops sending gets the reply to what it sent.
        {"GET /health/v1 HTTP/1.1\r\n", Status, true},
        {"GET /health/v1", Status, true},
        {"GET /", Redirect, true},
        {"\r\n", Redirect, true},
    };
    const std::string StatusBytes = StatusReply(kDefaultJson);
    testing::internal::CaptureStderr();
    for (const FCase& C : Cases) {
        const FReply R = Exchange(Port, C.Request, C.HalfClose);
        const std::string Shown = testing::PrintToString(C.Request.substr(0, 60));
        EXPECT_TRUE(R.Closed) << Shown;
        EXPECT_EQ(R.Bytes, C.Reply == Status ? StatusBytes : std::string(kRedirect)) << Shown;
    }
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(Err, "Health request head over 8192 bytes: redirected\n"), 3u) << Err;
}

// A connection that sends nothing after connecting is closed silently.
TEST_F(Health, ConnectAndCloseIsNoRequest)
{
    testing::internal::CaptureStderr();
    for (int I = 0; I < 5; ++I) {
        const int Fd = Connect(Port);
        ASSERT_GE(Fd, 0);
        close(Fd);
    }
    EXPECT_EQ(Get(Port, "/health/v1"), StatusReply(kDefaultJson));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A server with short limits, restored afterwards.
class HealthLimits : public testing::Test {
protected:
    void Start(const FHealthyServerLimits& Limits)
    {
        SetHealthyServerLimits(Limits);
        ASSERT_EQ(start_healthy_server("127.0.0.1:0"), 0);
        Port = healthy_server_port();
    }
    void TearDown() override
    {
        stop_healthy_server();
        SetHealthyServerLimits(FHealthyServerLimits{});
    }
    int Port = 0;
};

// Idle and slow clients cost a socket each, never a thread, and the probe
// is answered while all of them stay open.
TEST_F(HealthLimits, ProbeIsAnsweredWhileIdleAndSlowClientsHoldConnections)
{
    FHealthyServerLimits Limits;
    Limits.RequestTimeout = 60s; // none of them may time out here
    Start(Limits);
    const size_t ThreadsBefore = ThreadCount();
    std::vector<int> Idle, Slow;
    for (int I = 0; I < 64; ++I) {
        Idle.push_back(Connect(Port));
        Slow.push_back(Connect(Port));
        ASSERT_GE(Idle.back(), 0);
        ASSERT_GE(Slow.back(), 0);
        (void)!write(Slow.back(), "GET /health/v1 HTTP/1.1\r\n", 25);
    }
    for (int Round = 0; Round < 3; ++Round) {
        for (int Fd : Slow)
            (void)!write(Fd, "X", 1);
        // Answered within milliseconds; a server that made the probe wait for
        // the others would answer it only at their 60 s time-out.
        const auto Start = std::chrono::steady_clock::now();
        const FReply R = Exchange(Port, "GET /health/v1 HTTP/1.1\r\nHost: probe\r\n\r\n", false, 20s);
        EXPECT_TRUE(R.Closed) << Round;
        EXPECT_EQ(R.Bytes, StatusReply(kDefaultJson)) << Round;
        EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s) << Round;
    }
    EXPECT_EQ(ThreadCount(), ThreadsBefore);
    size_t Open = 0;
    for (int Fd : Idle)
        Open += StillOpen(Fd);
    for (int Fd : Slow)
        Open += StillOpen(Fd);
    EXPECT_EQ(Open, 128u);
    // The slow ones, once whole, are answered too.
    for (int Fd : Slow) {
        (void)!write(Fd, ": y\r\n\r\n", 7);
        EXPECT_EQ(ReadUntilClosed(Fd).Bytes, StatusReply(kDefaultJson));
        close(Fd);
    }
    for (int Fd : Idle)
        close(Fd);
}

TEST_F(HealthLimits, RequestsNotWholeInTimeAreClosedUnanswered)
{
    FHealthyServerLimits Limits;
    Limits.RequestTimeout = 300ms;
    Start(Limits);
    testing::internal::CaptureStderr();
    const int Silent = Connect(Port);
    const int Trickling = Connect(Port);
    ASSERT_GE(Silent, 0);
    ASSERT_GE(Trickling, 0);
    // A byte every 50 ms does not extend the time: it counts from the connect.
    // A server that let each byte extend it would keep the trickler open for
    // as long as it trickles (here up to 20 s), one that kept its 5 s default
    // would close it after 5 s; this one closes it after 300 ms.
    bool TricklerClosed = false;
    const auto Start = std::chrono::steady_clock::now();
    auto Elapsed = std::chrono::steady_clock::now() - Start;
    while (!TricklerClosed && Elapsed < 20s) {
        TricklerClosed = send(Trickling, "G", 1, MSG_NOSIGNAL) != 1 || !StillOpen(Trickling);
        Elapsed = std::chrono::steady_clock::now() - Start;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(TricklerClosed);
    EXPECT_LT(Elapsed, 2500ms);
    EXPECT_EQ(ReadUntilClosed(Trickling, 10s).Bytes, "");
    const FReply R = ReadUntilClosed(Silent, 10s);
    EXPECT_TRUE(R.Closed);
    EXPECT_EQ(R.Bytes, "");
    close(Silent);
    close(Trickling);
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_NE(Err.find("Health request not whole within 300 ms (0 bytes): closed\n"), std::string::npos) << Err;
    EXPECT_EQ(CountOf(Err, "Health request not whole within 300 ms"), 2u) << Err;
}

TEST_F(HealthLimits, OldestConnectionGivesWayAtTheLimit)
{
    FHealthyServerLimits Limits;
    Limits.MaxConnections = 8;
    Start(Limits);
    testing::internal::CaptureStderr();
    std::vector<int> Idle;
    for (int I = 0; I < 8; ++I)
        Idle.push_back(Connect(Port));
    // The server takes them in as they came: the probe is the newest.
    const FReply R = Exchange(Port, "GET /health/v1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(R.Bytes, StatusReply(kDefaultJson));
    EXPECT_TRUE(ReadUntilClosed(Idle[0], 2s).Closed);
    for (size_t I = 1; I < Idle.size(); ++I)
        EXPECT_TRUE(StillOpen(Idle[I])) << I;
    for (int Fd : Idle)
        close(Fd);
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountOf(Err, "Health connections at their limit of 8: closed the oldest\n"), 1u) << Err;
}

TEST_F(HealthLimits, ABodyBeyondTheDrainLimitEndsTheConnection)
{
    FHealthyServerLimits Limits;
    Limits.MaxDrainBytes = 1000;
    Limits.LingerTimeout = 60s; // only the drain limit may end it here
    Start(Limits);
    testing::internal::CaptureStderr();
    const int Fd = Connect(Port);
    ASSERT_GE(Fd, 0);
    const std::string Head = "POST /health/v1 HTTP/1.1\r\n\r\n";
    (void)!write(Fd, Head.data(), Head.size());
    // The reply comes first; then every further byte is read and dropped
    // up to the limit, where the server ends the connection.
    std::string Got;
    ASSERT_TRUE(WaitUntil(
        [&] {
            char Buf[4096];
            const ssize_t N = recv(Fd, Buf, sizeof(Buf), MSG_DONTWAIT);
            if (N > 0)
                Got.append(Buf, static_cast<size_t>(N));
            return N == 0;
        },
        5s));
    EXPECT_EQ(Got, StatusReply(kDefaultJson));
    // Once the server has closed, the next send is refused.
    const std::string Chunk(100, 'b');
    size_t Sent = 0;
    const bool Ended = WaitUntil(
        [&] {
            if (send(Fd, Chunk.data(), Chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(Chunk.size()))
                return true;
            Sent += Chunk.size();
            return false;
        },
        10s);
    EXPECT_TRUE(Ended);
    EXPECT_GT(Sent, 1000u) << "ended before the limit";
    close(Fd);
    const std::string Err = testing::internal::GetCapturedStderr();
    EXPECT_NE(Err.find("Health request body over 1000 bytes: closed\n"), std::string::npos) << Err;
}

// What a client on Ip:Port gets: the first line of the reply to a status
// request, or "refused".
std::string ProbeStatus(const std::string& Ip, int Port)
{
    const int Fd = ConnectTo(Ip, Port);
    if (Fd < 0)
        return "refused";
    const std::string Req = "GET /health/v1 HTTP/1.1\r\nHost: probe\r\n\r\n";
    (void)!write(Fd, Req.data(), Req.size());
    const FReply R = ReadUntilClosed(Fd);
    close(Fd);
    return R.Bytes.substr(0, R.Bytes.find("\r\n"));
}

struct FListenCase {
    const char* Address;
    std::vector<std::string> Answering;
    std::vector<std::string> Refusing;
};

// Starts the server on each case's address and probes it; the problems
// found, empty when every case holds. Runs in a child too (no gtest there).
std::string CheckListening(const std::vector<FListenCase>& Cases)
{
    std::string Problems;
    for (const FListenCase& C : Cases) {
        if (start_healthy_server(C.Address) != 0) {
            Problems += std::string(C.Address) + ": did not start\n";
            continue;
        }
        const int Port = healthy_server_port();
        for (const std::string& Ip : C.Answering) {
            const std::string Got = ProbeStatus(Ip, Port);
            if (Got != "HTTP/1.1 200 OK")
                Problems += std::string(C.Address) + ": " + Ip + " got '" + Got + "'\n";
        }
        for (const std::string& Ip : C.Refusing) {
            const std::string Got = ProbeStatus(Ip, Port);
            if (Got != "refused")
                Problems += std::string(C.Address) + ": " + Ip + " should be refused, got '" + Got + "'\n";
        }
        stop_healthy_server();
    }
    return Problems;
}

TEST(HealthStart, ListensOnEveryAddressOfTheHostGiven)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a private network and hosts file";
    // A network of its own, so no other program's listener answers where
    // this one must be refused, and a hosts file of its own: names with both
    // loopback families, in either order, addresses listed twice (first or
    // later), and the wildcards.
    const FChildResult R = RunInChild([] {
        std::string Error;
        if (!EnterPrivateNetwork(&Error) ||
            !UsePrivateHostsFile("127.0.0.1 localhost\n::1 localhost\n"
                                 "::1 both.test\n127.0.0.1 both.test\n127.0.0.1 both.test\n"
                                 "127.0.0.1 dup4.test\n127.0.0.1 dup4.test\n"
                                 "::1 dup6.test\n::1 dup6.test\n127.0.0.1 dup6.test\n"
                                 ":: any6.test\n"
                                 ":: anyboth.test\n0.0.0.0 anyboth.test\n",
                                 &Error)) {
            printf("%s\n", Error.c_str());
            return 2;
        }
        std::string Problems = CheckListening({
            // Numeric addresses take their own family alone.
            {"127.0.0.1:0", {"127.0.0.1"}, {"::1"}},
            {"[::1]:0", {"::1"}, {"127.0.0.1"}},
            // A bare port listens on every IPv4 address.
            {"0", {"127.0.0.1"}, {"::1"}},
            // The IPv6 wildcard alone serves both families.
            {"[::]:0", {"127.0.0.1", "::1"}, {}},
            {"any6.test:0", {"127.0.0.1", "::1"}, {}},
            // Beside an IPv4 wildcard it keeps to IPv6 instead of colliding.
            {"anyboth.test:0", {"127.0.0.1", "::1"}, {}},
            {"localhost:0", {"127.0.0.1", "::1"}, {}},
            {"both.test:0", {"::1", "127.0.0.1"}, {}},
            // A repeated first address is bound once on the port chosen.
            {"dup4.test:0", {"127.0.0.1"}, {"::1"}},
            {"dup6.test:0", {"::1", "127.0.0.1"}, {}},
        });
        // A port in use on one of a name's addresses fails the start without
        // leaving the other listening: both.test lists ::1 first, so its
        // listener exists when 127.0.0.1 fails.
        const int Taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in A{};
        A.sin_family = AF_INET;
        A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t Len = sizeof(A);
        if (bind(Taken, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0 || listen(Taken, 1) != 0 ||
            getsockname(Taken, reinterpret_cast<sockaddr*>(&A), &Len) != 0)
            return 2;
        const int Port = ntohs(A.sin_port);
        const std::string Address = "both.test:" + std::to_string(Port);
        if (start_healthy_server(Address.c_str()) != -1)
            Problems += Address + ": started on a port in use\n";
        if (ProbeStatus("::1", Port) != "refused")
            Problems += Address + ": ::1 left listening after the failed start\n";
        if (stop_healthy_server() != -1)
            Problems += Address + ": a server runs after the failed start\n";
        printf("%s", Problems.c_str());
        return Problems.empty() ? 0 : 1;
    });
    EXPECT_EQ(R.Status, 0) << R.Output;
}

} // namespace
