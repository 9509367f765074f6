// The platform lookup against a scripted loopback HTTP server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>
#include <future>

#include "LoopbackHttpServer.h"
#include "RTCPlatform.h"
#include "RefusedPort.h"

namespace {

using namespace std::chrono_literals;
using Mode = FLoopbackHttpServer::EMode;

const std::string kDefault = "ws://default.example:8188/janus";
const std::string kTimeoutText = "connect to platform timeout return default rtc server.";

// Ids, not a count: a thread just joined can still be listed for a moment,
// so only an id that was not there before is one left behind.
std::set<std::string> ThreadIds()
{
    std::set<std::string> Ids;
    for (auto& Entry : std::filesystem::directory_iterator("/proc/self/task"))
        Ids.insert(Entry.path().filename().string());
    return Ids;
}

std::vector<std::string> NewThreads(const std::set<std::string>& Before)
{
    std::vector<std::string> New;
    for (const std::string& Id : ThreadIds())
        if (!Before.count(Id))
            New.push_back(Id);
    return New;
}

// The client ends (local address:port) of connections to 127.0.0.1:Port
// that are in TIME_WAIT.
std::set<std::string> ClientTimeWaitsTowards(uint16_t Port)
{
    std::ifstream Table("/proc/net/tcp");
    std::string Line;
    std::getline(Table, Line);  // the column names
    std::set<std::string> Ends;
    while (std::getline(Table, Line)) {
        std::istringstream Fields(Line);
        std::string Slot, Local, Remote, State;
        Fields >> Slot >> Local >> Remote >> State;
        const size_t Colon = Remote.find(':');
        if (State == "06" && Colon != std::string::npos && std::stoul(Remote.substr(Colon + 1), nullptr, 16) == Port)
            Ends.insert(Local);
    }
    return Ends;
}

struct FLookup {
    std::string Result;
    std::string Out;
    std::string Err;
    std::chrono::steady_clock::duration Took{};
};

FLookup Lookup(std::string Url, std::chrono::milliseconds Bound = 5000ms)
{
    FLookup L;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto Start = std::chrono::steady_clock::now();
    L.Result = get_rtc_server_from_platform(Url, kDefault, Bound);
    L.Took = std::chrono::steady_clock::now() - Start;
    L.Err = testing::internal::GetCapturedStderr();
    L.Out = testing::internal::GetCapturedStdout();
    return L;
}

struct FReplyCase {
    const char* Name;
    std::string Status;
    std::string Body;
    std::string Expected;
};

void PrintTo(const FReplyCase& C, std::ostream* Os) { *Os << C.Status << " " << C.Body; }

class PlatformReply : public testing::TestWithParam<FReplyCase> {};

TEST_P(PlatformReply, GivesAddressOrDefault)
{
    const FReplyCase& C = GetParam();
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply(C.Status, C.Body));
    FLookup L = Lookup(Server.Url("/platform/rtc?appid=a1"));
    EXPECT_EQ(L.Result, C.Expected);
    // Every reply is shown as it came, whatever is made of it.
    EXPECT_NE(L.Out.find("platform http body: " + C.Body + "\n"), std::string::npos) << L.Out;
    EXPECT_EQ(L.Out.find(kTimeoutText), std::string::npos);
    EXPECT_EQ(Server.Requests().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PlatformReply,
    testing::Values(
        FReplyCase{"Port8989MapsTo8188", "200 OK", R"({"lanIp":"10.1.2.3","lanPort":8989})",
                   "ws://10.1.2.3:8188/janus"},
        FReplyCase{"OtherPortUnchanged", "200 OK", R"({"lanIp":"10.1.2.3","lanPort":9000,"x":1})",
                   "ws://10.1.2.3:9000/janus"},
        FReplyCase{"ErrorStatusWithUsableBody", "404 Not Found", R"({"lanIp":"10.1.2.3","lanPort":9000})",
                   "ws://10.1.2.3:9000/janus"},
        FReplyCase{"ServerErrorWithUsableBody", "500 Internal Server Error",
                   R"({"lanIp":"10.1.2.3","lanPort":9000})", "ws://10.1.2.3:9000/janus"},
        FReplyCase{"HostName", "200 OK", R"({"lanIp":"room-1.lan","lanPort":9000})",
                   "ws://room-1.lan:9000/janus"},
        FReplyCase{"Ipv6IsBracketed", "200 OK", R"({"lanIp":"fd00::1","lanPort":9000})",
                   "ws://[fd00::1]:9000/janus"},
        FReplyCase{"RealPortTruncated", "200 OK", R"({"lanIp":"10.1.2.3","lanPort":9000.7})",
                   "ws://10.1.2.3:9000/janus"},
        FReplyCase{"MissingPort", "200 OK", R"({"lanIp":"10.1.2.3"})", kDefault},
        FReplyCase{"NotJson", "200 OK", "lanIp=10.1.2.3 lanPort=9000", kDefault},
        // Deeper than the JSON reader goes: it would throw.
        FReplyCase{"NestedBeyondTheReader", "200 OK",
                   R"({"lanIp":"10.1.2.3","lanPort":9000,"x":)" + std::string(2000, '['), kDefault},
        FReplyCase{"NoLanIpText", "200 OK", R"({"ip":"10.1.2.3","port":9000})", kDefault},
        FReplyCase{"LanIpOnlyInsideAValue", "200 OK", R"({"note":"lanIp","lanPort":9000})", kDefault},
        FReplyCase{"TopLevelArray", "200 OK", R"(["lanIp",9000])", kDefault},
        FReplyCase{"LanIpArray", "200 OK", R"({"lanIp":["10.1.2.3"],"lanPort":9000})", kDefault},
        FReplyCase{"LanPortString", "200 OK", R"({"lanIp":"10.1.2.3","lanPort":"9000"})", kDefault},
        FReplyCase{"LanPortZero", "200 OK", R"({"lanIp":"10.1.2.3","lanPort":0})", kDefault},
        FReplyCase{"LanPortNegative", "200 OK", R"({"lanIp":"10.1.2.3","lanPort":-1})", kDefault},
        FReplyCase{"LanPortTooLarge", "200 OK", R"({"lanIp":"10.1.2.3","lanPort":70000})", kDefault},
        FReplyCase{"LanPortWrapsIn32Bits", "200 OK", R"({"lanIp":"10.1.2.3","lanPort":4294976285})", kDefault},
        FReplyCase{"LanPortBeyond64Bits", "200 OK", R"({"lanIp":"10.1.2.3","lanPort":1e30})", kDefault},
        FReplyCase{"HostilePath", "200 OK", R"({"lanIp":"evil.example/steal?x=","lanPort":9000})", kDefault},
        FReplyCase{"HostileUserInfo", "200 OK", R"({"lanIp":"10.1.2.3:1@evil.example","lanPort":9000})",
                   kDefault},
        FReplyCase{"HostileSpace", "200 OK", R"({"lanIp":"10.1.2.3 x","lanPort":9000})", kDefault},
        FReplyCase{"HostileLineBreak", "200 OK", R"({"lanIp":"10.1.2.3\r\nX: y","lanPort":9000})", kDefault},
        // The address test must see the whole text, not the part before a NUL.
        FReplyCase{"HostileNulAfterIpv4", "200 OK", R"({"lanIp":"10.1.2.3\u00001@evil.example","lanPort":9000})",
                   kDefault},
        FReplyCase{"HostileNulAfterIpv6", "200 OK", R"({"lanIp":"fd00::1\u0000@evil.example","lanPort":9000})",
                   kDefault},
        FReplyCase{"ShortNumericForm", "200 OK", R"({"lanIp":"10.1","lanPort":9000})", kDefault},
        FReplyCase{"EmptyLanIp", "200 OK", R"({"lanIp":"","lanPort":9000})", kDefault}),
    [](const testing::TestParamInfo<FReplyCase>& I) { return std::string(I.param.Name); });

TEST(PlatformLookup, SendsOneGetOfThePathWithHostHeader)
{
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":"10.1.2.3","lanPort":9000})"));
    std::string Url = Server.Url("/api/rtc?appid=a1&room=r");
    const std::string Before = Url;
    testing::internal::CaptureStdout();
    std::string Result = get_rtc_server_from_platform(Url, kDefault, 5000ms);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Result, "ws://10.1.2.3:9000/janus");
    EXPECT_EQ(Url, Before);
    ASSERT_EQ(Server.Requests().size(), 1u);
    const std::string Head = Server.Requests()[0];
    EXPECT_EQ(Head.rfind("GET /api/rtc?appid=a1&room=r HTTP/1.1\r\n", 0), 0u) << Head;
    EXPECT_NE(Head.find("\r\nHost: 127.0.0.1:" + std::to_string(Server.Port()) + "\r\n"), std::string::npos) << Head;
    EXPECT_NE(Head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << Head;
}

TEST(PlatformLookup, TwoLookupsInARowEachGetTheirOwnAnswer)
{
    FLoopbackHttpServer A(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":"10.0.0.1","lanPort":9001})"));
    FLoopbackHttpServer B(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":"10.0.0.2","lanPort":9002})"));
    EXPECT_EQ(Lookup(A.Url()).Result, "ws://10.0.0.1:9001/janus");
    EXPECT_EQ(Lookup(B.Url()).Result, "ws://10.0.0.2:9002/janus");
    EXPECT_EQ(Lookup(A.Url()).Result, "ws://10.0.0.1:9001/janus");
    EXPECT_EQ(A.Requests().size(), 2u);
    EXPECT_EQ(B.Requests().size(), 1u);
}

// One server, a new script before each lookup, as the fuzz target has it:
// each lookup gets its own answer, and as the server's FIN leaves with its
// reply, no lookup leaves its client port in TIME_WAIT (a run of them would
// hold the ephemeral ports of the whole machine for a minute).
TEST(PlatformLookup, OneServerAnswersLookupAfterLookupAndHoldsNoClientPort)
{
    FLoopbackHttpServer Server("");
    // Older ones towards a port used before, by anyone, are not ours.
    const std::set<std::string> Before = ClientTimeWaitsTowards(Server.Port());
    constexpr int kLookups = 50;
    for (int I = 1; I <= kLookups; ++I) {
        const std::string Ip = "10.0.0." + std::to_string(I);
        Server.SetResponse(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":")" + Ip + R"(","lanPort":9000})"));
        EXPECT_EQ(Lookup(Server.Url()).Result, "ws://" + Ip + ":9000/janus");
    }
    EXPECT_EQ(Server.Requests().size(), size_t(kLookups));
    std::vector<std::string> Held;
    for (const std::string& End : ClientTimeWaitsTowards(Server.Port()))
        if (!Before.count(End))
            Held.push_back(End);
    EXPECT_EQ(Held, std::vector<std::string>{});
}

TEST(PlatformLookup, LookupsOnTwoThreadsShareNothing)
{
    // One platform answers only after the other has been asked.
    FLoopbackHttpServer Slow("", Mode::ReplyAndHold);
    FLoopbackHttpServer Fast(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":"10.0.0.2","lanPort":9002})"));
    testing::internal::CaptureStdout();
    std::string SlowUrl = Slow.Url();
    auto SlowResult = std::async(std::launch::async,
                                 [&] { return get_rtc_server_from_platform(SlowUrl, kDefault, 1500ms); });
    std::string FastUrl = Fast.Url();
    EXPECT_EQ(get_rtc_server_from_platform(FastUrl, kDefault, 5000ms), "ws://10.0.0.2:9002/janus");
    EXPECT_EQ(SlowResult.get(), kDefault);
    testing::internal::GetCapturedStdout();
}

TEST(PlatformLookup, ChunkedReplyIsReassembled)
{
    FLoopbackHttpServer Server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                               "10\r\n{\"lanIp\":\"10.1.2\r\n"
                               "10\r\n.3\",\"lanPort\":90\r\n"
                               "3\r\n00}\r\n0\r\n\r\n");
    EXPECT_EQ(Lookup(Server.Url()).Result, "ws://10.1.2.3:9000/janus");
}

TEST(PlatformLookup, OversizedBodyGivesDefault)
{
    std::string Body = R"({"lanIp":"10.1.2.3","lanPort":9000,"pad":")" + std::string(200 * 1024, 'x') + "\"}";
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply("200 OK", Body));
    FLookup L = Lookup(Server.Url());
    EXPECT_EQ(L.Result, kDefault);
    EXPECT_EQ(L.Out.find("platform http body: {"), std::string::npos);
}

TEST(PlatformLookup, RefusedConnectionGivesDefault)
{
    FRefusedPort Refusing;
    FLookup L = Lookup("http://127.0.0.1:" + std::to_string(Refusing.Port()) + "/");
    EXPECT_EQ(L.Result, kDefault);
    // The system's own text for the error.
    EXPECT_EQ(L.Err, "connect() failed: Connection refused\n");
    EXPECT_EQ(L.Out, "platform http body: \n");
}

TEST(PlatformLookup, ServerClosingWithoutReplyGivesDefault)
{
    FLoopbackHttpServer Server("", Mode::CloseWithoutReply);
    FLookup L = Lookup(Server.Url());
    EXPECT_EQ(L.Result, kDefault);
    EXPECT_EQ(L.Out, "Server closed connection\nplatform http body: \n");
}

// A silent server costs no more than the bound, whether it never answers or
// stops in the middle of the head or the body; and nothing of the lookup
// (no thread, no connection) is left running once it has returned.
TEST(PlatformLookup, SilentServerCostsTheBound)
{
    for (const std::string& Script :
         {std::string(), std::string("HTTP/1.1 200 OK\r\nContent-"),
          std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"lanIp\":\"10.1.2.3\""),
          std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"lan")}) {
        FLoopbackHttpServer Server(Script, Mode::ReplyAndHold);
        const std::set<std::string> ThreadsBefore = ThreadIds();
        FLookup L = Lookup(Server.Url(), 300ms);
        EXPECT_EQ(NewThreads(ThreadsBefore), std::vector<std::string>{}) << Script;
        EXPECT_EQ(L.Result, kDefault);
        EXPECT_EQ(L.Out, kTimeoutText);
        EXPECT_GE(L.Took, 300ms);
        EXPECT_LT(L.Took, 5s);
        EXPECT_TRUE(Server.WaitForClientsGone(1, 1s)) << "the connection outlived the lookup: " << Script;
    }
}

// A name that the hosts file maps to 127.0.0.1 (no resolver traffic).
TEST(PlatformLookup, HostNameIsResolved)
{
    std::ifstream Hosts("/etc/hosts");
    std::string Line;
    bool bMapped = false;
    while (std::getline(Hosts, Line))
        bMapped = bMapped || std::regex_search(Line, std::regex("^\\s*127\\.0\\.0\\.1\\s(.*\\s)?localhost(\\s|$)"));
    if (!bMapped)
        GTEST_SKIP() << "/etc/hosts does not map localhost to 127.0.0.1";
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":"10.1.2.3","lanPort":9000})"));
    FLookup L = Lookup("http://localhost:" + std::to_string(Server.Port()) + "/");
    EXPECT_EQ(L.Result, "ws://10.1.2.3:9000/janus") << L.Err;
    EXPECT_EQ(Server.Requests().size(), 1u);
}

TEST(PlatformLookup, UnusableUrlGivesDefaultWithoutRequest)
{
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":"10.1.2.3","lanPort":9000})"));
    const std::string Port = std::to_string(Server.Port());
    for (const std::string& Url : std::vector<std::string>{
             "https://127.0.0.1:" + Port + "/", "ftp://127.0.0.1:" + Port + "/", "http://127.0.0.1:99999/",
          "http://127.0.0.1:" + Port + "/a b", "http://127.0.0.1:" + Port + "/\r\nX: y", "http://:" + Port + "/",
             "http://u@127.0.0.1:" + Port + "/", std::string()}) {
        FLookup L = Lookup(Url, 5000ms);
        EXPECT_EQ(L.Result, kDefault) << Url;
        EXPECT_EQ(L.Out, kTimeoutText) << Url;
        EXPECT_LT(L.Took, 2s) << Url;
    }
    EXPECT_TRUE(Server.Requests().empty());
}

TEST(PlatformLookup, UrlWithoutSchemeOrPath)
{
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":"10.1.2.3","lanPort":9000})"));
    EXPECT_EQ(Lookup("127.0.0.1:" + std::to_string(Server.Port())).Result, "ws://10.1.2.3:9000/janus");
    ASSERT_EQ(Server.Requests().size(), 1u);
    EXPECT_EQ(Server.Requests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

} // namespace
