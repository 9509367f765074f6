/*
 * Drives the health HTTP server over real loopback sockets and compares its replies with the
 * expected bytes. Exchange performs the raw I/O of one connection, Get builds a request on top of
 * it, and the Health fixture starts a server before each of its tests and stops it afterwards. The
 * values behind the set_healthy_* calls exist independently of a running server, and the texts
 * survive a restart, so a test's changes have to be put back before the next test compares a
 * default reply. The HealthStart tests do without the fixture because they check starting and
 * stopping itself.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "HealthyServer.h"
#include "RefusedPort.h"

namespace {

// Sends Request and reads until the server closes (or 5 s pass: Closed false).
struct FReply {
    std::string Bytes;
    bool Closed = false;
};
FReply Exchange(int Port, const std::string& Request)
{
    FReply R;
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<uint16_t>(Port));
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns an empty reply with Closed still false, so the caller's check on
    // Closed fails instead of the test hanging.
    if (connect(Fd, reinterpret_cast<sockaddr*>(&A), sizeof(A)) != 0) {
        close(Fd);
        return R;
    }
    (void)!write(Fd, Request.data(), Request.size());
    // The deadline is tested between polls of at most 100 ms, so a server that keeps the
    // connection open ends the loop shortly after 5 s.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < Deadline) {
        pollfd P{Fd, POLLIN, 0};
        // A timeout and a poll error both go round again; the deadline bounds them.
        if (poll(&P, 1, 100) <= 0)
            continue;
        char Buf[4096];
        ssize_t N = read(Fd, Buf, sizeof(Buf));
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // closed.
        if (N <= 0) {
            R.Closed = true;
            break;
        }
        R.Bytes.append(Buf, static_cast<size_t>(N));
    }
    close(Fd);
    return R;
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

// HEALTHY_REDIRECT_URL has to be a string literal, because it is joined to its neighbours at
// compile time.
const char kRedirect[] = "HTTP/1.1 302 Moved Temporarily\r\n"
                         "Server: VELKProxy\r\n"
                         "Location: " HEALTHY_REDIRECT_URL "\r\n"
                         "Cache-Control: max-age=7200\r\n"
                         "Connection: close\r\n"
                         "Content-Length: 0\r\n"
                         "\r\n";

std::string StatusReply(const std::string& Json)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: " +
           std::to_string(Json.size()) + "\r\nConnection: close\r\n\r\n" + Json;
}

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

} // namespace
