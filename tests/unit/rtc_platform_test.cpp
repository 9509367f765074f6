// The platform lookup against a scripted loopback HTTP server.
#include <gtest/gtest.h>

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LoopbackHttpServer.h"
#include "PrivateHosts.h"
#include "RTCPlatform.h"
#include "RefusedPort.h"
#include "WaitUntil.h"

namespace {

using namespace std::chrono_literals;
using Mode = FLoopbackHttpServer::EMode;

const std::string kDefault = "ws://default.example:8188/janus";
const std::string kTimeoutText = "connect to platform timeout return default rtc server.";
const std::string kBody = R"({"lanIp":"10.1.2.3","lanPort":9000})";
const std::string kAddress = "ws://10.1.2.3:9000/janus";

std::string BodyLine(const std::string& Body) { return "platform http body: " + Body + "\n"; }

// A reply the exchange never completed: the server's end, an empty body.
const std::string kClosedText = "Server closed connection\n" + BodyLine("");
const std::string kTooLargeText = "platform http body exceeds 65536 bytes, return default rtc server.\n";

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

// The printed text is kept with the result because the different failures all return the same
// default and can be told apart only by their output.
struct FLookup {
    std::string Result;
    std::string Out;
    std::string Err;
    std::chrono::steady_clock::duration Took{};
};

// Url is taken by value, so callers can pass temporaries while the lookup gets a variable of its
// own.
FLookup Lookup(std::string Url, std::chrono::milliseconds Bound = 5000ms)
{
    FLookup L;
    // GoogleTest allows one capture per stream at a time, so Lookup must not be called while
    // another capture is open or from two threads at once.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto Start = std::chrono::steady_clock::now();
    L.Result = get_rtc_server_from_platform(Url, kDefault, Bound);
    L.Took = std::chrono::steady_clock::now() - Start;
    L.Err = testing::internal::GetCapturedStderr();
    L.Out = testing::internal::GetCapturedStdout();
    return L;
}

// What the caller is to see of one lookup.
struct FSeen {
    std::string Result;
    std::string Out;
    std::string Err;
};

// A long text shortened for a failure message.
std::string Shown(const std::string& S)
{
    if (S.size() <= 300)
        return S;
    return S.substr(0, 150) + "[... " + std::to_string(S.size() - 300) + " bytes]" + S.substr(S.size() - 150);
}

// Empty when the lookup gave what was expected; otherwise what differs.
std::string Mismatch(const FLookup& L, const FSeen& Want)
{
    std::ostringstream Os;
    auto Compare = [&](const char* What, const std::string& Got, const std::string& Expected) {
        if (Got != Expected)
            Os << What << ": got \"" << Shown(Got) << "\", want \"" << Shown(Expected) << "\"\n";
    };
    Compare("result", L.Result, Want.Result);
    Compare("stdout", L.Out, Want.Out);
    Compare("stderr", L.Err, Want.Err);
    return Os.str();
}

// Empty when the lookup took as long as its outcome allows: a time-out the
// bound (and not much more), anything else far less.
std::string TimeMismatch(const FLookup& L, const FSeen& Want, std::chrono::milliseconds Bound)
{
    const bool bTimedOut = Want.Out == kTimeoutText;
    if (bTimedOut ? L.Took >= Bound / 2 && L.Took < Bound + 5s : L.Took < Bound / 2)
        return "";
    return "took " + std::to_string(L.Took / 1ms) + " ms with a bound of " + std::to_string(Bound / 1ms) + " ms\n";
}

std::string Hex(size_t N)
{
    char Buf[32];
    std::snprintf(Buf, sizeof(Buf), "%zx", N);
    return Buf;
}

// Each part as one chunk, then the last chunk; Eol ends every framing line.
std::string Chunked(const std::vector<std::string>& Parts, const std::string& Eol = "\r\n")
{
    std::string Out;
    for (const std::string& P : Parts)
        Out += Hex(P.size()) + Eol + P + Eol;
    return Out + "0" + Eol + Eol;
}

const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A usable reply body of exactly Size bytes.
std::string PaddedBody(size_t Size)
{
    const std::string Start = R"({"lanIp":"10.1.2.3","lanPort":9000,"pad":")";
    return Start + std::string(Size - Start.size() - 2, 'x') + "\"}";
}

// Name becomes part of the test name, so it must be unique in the table and made of letters,
// digits or underscores.
struct FReplyCase {
    const char* Name;
    std::string Status;
    std::string Body;
    std::string Expected;
};

// GoogleTest finds this through the argument's namespace and uses it to describe a failing row;
// without it the struct would be dumped as bytes.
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
    // The default must come from judging the reply, not from running out of time.
    EXPECT_EQ(L.Out.find(kTimeoutText), std::string::npos);
    // One request even for error statuses and unusable bodies: the lookup does not retry.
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

// How the reply travels: its framing, its pace and how the connection ends.
struct FExchangeCase {
    const char* Name;
    std::vector<std::string> Pieces;
    Mode End;
    FSeen Want;
    std::chrono::milliseconds Pause{0}; // between pieces
    std::chrono::milliseconds Bound{10000};
};

void PrintTo(const FExchangeCase& C, std::ostream* Os) { *Os << C.Name; }

class PlatformExchange : public testing::TestWithParam<FExchangeCase> {};

TEST_P(PlatformExchange, GivesWhatTheReplyAllows)
{
    const FExchangeCase& C = GetParam();
    FLoopbackHttpServer Server(C.Pieces, C.Pause, C.End);
    FLookup L = Lookup(Server.Url("/platform/rtc?appid=a1"), C.Bound);
    EXPECT_EQ(Mismatch(L, C.Want), "");
    EXPECT_EQ(Server.Requests().size(), 1u);
    // Every outcome but the time-out is there as soon as the reply allows,
    // held connections included.
    EXPECT_EQ(TimeMismatch(L, C.Want, C.Bound), "");
}

const FSeen kGotAddress{kAddress, BodyLine(kBody), ""};
const FSeen kClosed{kDefault, kClosedText, ""};
const FSeen kTooLarge{kDefault, kTooLargeText, ""};
const std::string kLength = std::to_string(kBody.size());
// The body in two chunks, the first of 16 bytes.
const std::string kFirst16 = kBody.substr(0, 16);
const std::string kRest = kBody.substr(16);
const std::string kRestSize = Hex(kRest.size());
const std::string kLength100 = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + kBody;
const std::string kAtCap = PaddedBody(64 * 1024);
const std::string kOverCap = PaddedBody(64 * 1024 + 1);

INSTANTIATE_TEST_SUITE_P(
    Table, PlatformExchange,
    testing::Values(
        FExchangeCase{"LengthThenClose", {FLoopbackHttpServer::Reply("200 OK", kBody)}, Mode::ReplyAndClose,
                      kGotAddress},
        FExchangeCase{"LengthHeldOpen", {FLoopbackHttpServer::Reply("200 OK", kBody)}, Mode::ReplyAndHold,
                      kGotAddress},
        FExchangeCase{"LfOnlyHead", {"HTTP/1.1 200 OK\nContent-Length: " + kLength + "\n\n" + kBody},
                      Mode::ReplyAndHold, kGotAddress},
        FExchangeCase{"NoLengthBodyUntilClose", {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + kBody},
                      Mode::ReplyAndClose, kGotAddress},
        FExchangeCase{"Http10BodyUntilClose", {"HTTP/1.0 200 OK\r\n\r\n" + kBody}, Mode::ReplyAndClose,
                      kGotAddress},
        FExchangeCase{"Chunked", {kChunkedHead + Chunked({kFirst16, kRest.substr(0, 10), kRest.substr(10)})},
                      Mode::ReplyAndHold, kGotAddress},
        FExchangeCase{"ChunkExtensionsAndTrailer",
                      {kChunkedHead + "10;part=1\r\n" + kFirst16 + "\r\n" + kRestSize + " ; part=2\r\n" + kRest +
                       "\r\n0\r\nX-Checksum: 1\r\n\r\n"},
                      Mode::ReplyAndHold, kGotAddress},
        FExchangeCase{"LfOnlyChunked",
                      {"HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n" + Chunked({kFirst16, kRest}, "\n")},
                      Mode::ReplyAndHold, kGotAddress},
        FExchangeCase{"ErrorStatusChunked",
                      {"HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked({kBody})},
                      Mode::ReplyAndClose, kGotAddress},
        // Each piece a while after the one before, the first before any byte.
        FExchangeCase{"SlowServer",
                      {"", "HTTP/1.1 200 OK\r\nTransfer-", "Encoding: chunked\r\n\r\n1", "0\r\n" + kFirst16 + "\r\n",
                       kRestSize + "\r\n" + kRest + "\r\n0\r\n\r\n"},
                      Mode::ReplyAndHold, kGotAddress, 400ms},
        FExchangeCase{"ChunkDataNotFollowedByCrlf",
                      {kChunkedHead + "10\r\n" + kFirst16 + "XY" + kRestSize + "\r\n" + kRest + "\r\n0\r\n\r\n"},
                      Mode::ReplyAndHold, kClosed},
        FExchangeCase{"ChunkSizeNotHex", {kChunkedHead + "zz\r\n" + kBody + "\r\n0\r\n\r\n"}, Mode::ReplyAndHold,
                      kClosed},
        FExchangeCase{"ChunkedWithoutLastChunk", {kChunkedHead + Hex(kBody.size()) + "\r\n" + kBody + "\r\n"},
                      Mode::ReplyAndClose, kClosed},
        FExchangeCase{"ResetMidBody", {kLength100}, Mode::ReplyAndReset, kClosed},
        FExchangeCase{"ClosedMidBody", {kLength100}, Mode::ReplyAndClose, kClosed},
        FExchangeCase{"ClosedMidHead", {"HTTP/1.1 200 OK\r\nContent-"}, Mode::ReplyAndClose, kClosed},
        FExchangeCase{"ClosedWithoutReply", {""}, Mode::CloseWithoutReply, kClosed},
        FExchangeCase{"ResetWithoutReply", {""}, Mode::ReplyAndReset, kClosed},
        FExchangeCase{"NotHttp", {"hello\r\n\r\n" + kBody}, Mode::ReplyAndClose, kClosed},
        FExchangeCase{"BodyAtTheCap", {FLoopbackHttpServer::Reply("200 OK", kAtCap)}, Mode::ReplyAndClose,
                      {kAddress, BodyLine(kAtCap), ""}},
        FExchangeCase{"LengthOverTheCap", {FLoopbackHttpServer::Reply("200 OK", kOverCap)}, Mode::ReplyAndClose,
                      kTooLarge},
        // Announced beyond the cap: refused before the body, which never comes.
        FExchangeCase{"AnnouncedOverTheCap", {"HTTP/1.1 200 OK\r\nContent-Length: 65537\r\n\r\n"},
                      Mode::ReplyAndHold, kTooLarge},
        FExchangeCase{"ChunkedOverTheCap",
                      {kChunkedHead + Chunked({kOverCap.substr(0, 40000), kOverCap.substr(40000)})},
                      Mode::ReplyAndHold, kTooLarge},
        FExchangeCase{"NoLengthOverTheCap", {"HTTP/1.1 200 OK\r\n\r\n" + kOverCap}, Mode::ReplyAndHold, kTooLarge},
        FExchangeCase{"HeadOverTheCap",
                      {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70 * 1024, 'a') + "\r\nContent-Length: " + kLength +
                       "\r\n\r\n" + kBody},
                      Mode::ReplyAndHold, kTooLarge},
        FExchangeCase{"NeverReplies", {""}, Mode::ReplyAndHold, {kDefault, kTimeoutText, ""}, 0ms, 1000ms}),
    [](const testing::TestParamInfo<FExchangeCase>& I) { return std::string(I.param.Name); });

TEST(PlatformLookup, SendsOneGetOfThePathWithHostHeader)
{
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":"10.1.2.3","lanPort":9000})"));
    std::string Url = Server.Url("/api/rtc?appid=a1&room=r");
    const std::string Before = Url;
    // Calls the function directly, since Lookup would pass a copy and hide a change to Url. The
    // capture only keeps the output quiet.
    testing::internal::CaptureStdout();
    std::string Result = get_rtc_server_from_platform(Url, kDefault, 5000ms);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Result, "ws://10.1.2.3:9000/janus");
    EXPECT_EQ(Url, Before);
    // Asserted, not just expected, because the next line indexes the first request.
    ASSERT_EQ(Server.Requests().size(), 1u);
    const std::string Head = Server.Requests()[0];
    // Searching from position 0 for a match at 0 is a prefix test, so the request line must come
    // first, with its query intact.
    EXPECT_EQ(Head.rfind("GET /api/rtc?appid=a1&room=r HTTP/1.1\r\n", 0), 0u) << Head;
    // The port belongs in the header because it is not the HTTP default of 80.
    EXPECT_NE(Head.find("\r\nHost: 127.0.0.1:" + std::to_string(Server.Port()) + "\r\n"), std::string::npos) << Head;
    EXPECT_NE(Head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << Head;
}

// Asking A again after B would expose an answer left over from an earlier lookup, and the request
// counts show that no answer was served from a cache.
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
    // The slow platform answers only once the fast lookup is over: lookups
    // that waited for one another would stall until the slow one's bound.
    const std::string SlowBody = R"({"lanIp":"10.0.0.1","lanPort":9001})";
    const std::string FastBody = R"({"lanIp":"10.0.0.2","lanPort":9002})";
    FLoopbackHttpServer Slow({"", FLoopbackHttpServer::Reply("200 OK", SlowBody)},
                             FLoopbackHttpServer::kUntilRelease);
    FLoopbackHttpServer Fast(FLoopbackHttpServer::Reply("200 OK", FastBody));
    constexpr auto kBound = 10s;
    testing::internal::CaptureStdout();
    std::string SlowUrl = Slow.Url();
    auto SlowResult = std::async(std::launch::async,
                                 [&] { return get_rtc_server_from_platform(SlowUrl, kDefault, kBound); });
    const bool bSlowAsked = WaitUntil([&] { return Slow.Requests().size() == 1; }, kBound);
    std::string FastUrl = Fast.Url();
    const auto Start = std::chrono::steady_clock::now();
    const std::string FastResult = get_rtc_server_from_platform(FastUrl, kDefault, kBound);
    const auto FastTook = std::chrono::steady_clock::now() - Start;
    Slow.Release();
    const std::string SlowText = SlowResult.get();
    const std::string Out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(bSlowAsked);
    EXPECT_EQ(FastResult, "ws://10.0.0.2:9002/janus");
    EXPECT_LT(FastTook, kBound / 2);
    EXPECT_EQ(SlowText, "ws://10.0.0.1:9001/janus");
    EXPECT_NE(Out.find(BodyLine(FastBody)), std::string::npos) << Out;
    EXPECT_NE(Out.find(BodyLine(SlowBody)), std::string::npos) << Out;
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
        EXPECT_GE(L.Took, 150ms);
        EXPECT_LT(L.Took, 5s);
        EXPECT_TRUE(Server.WaitForClientsGone(1, 1s)) << "the connection outlived the lookup: " << Script;
    }
}

struct FNameCase {
    std::string Host;
    FSeen Want;
    std::chrono::milliseconds Bound;
    // From this case on the name server takes queries and never answers.
    bool bResolverSilent = false;
};

bool LoopbackUp()
{
    const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq Req{};
    std::strncpy(Req.ifr_name, "lo", IFNAMSIZ - 1);
    bool bUp = Fd >= 0 && ioctl(Fd, SIOCGIFFLAGS, &Req) == 0;
    Req.ifr_flags |= IFF_UP;
    bUp = bUp && ioctl(Fd, SIOCSIFFLAGS, &Req) == 0;
    if (Fd >= 0)
        close(Fd);
    return bUp;
}

struct FFd {
    int Fd = -1;
    ~FFd()
    {
        if (Fd >= 0)
            close(Fd);
    }
};

// The accept queue of a listener with backlog 0 holds one connection; once
// it does, the kernel drops every further SYN: connecting there hangs.
struct FDroppingListener {
    FFd Listener;
    FFd Filler;
    // 0 when [::1]:Port drops connection attempts, else the errno of the failed step.
    int Start(uint16_t Port)
    {
        sockaddr_in6 Addr{};
        Addr.sin6_family = AF_INET6;
        Addr.sin6_addr = in6addr_loopback;
        Addr.sin6_port = htons(Port);
        const int One = 1;
        const int L = Listener.Fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        Filler.Fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (L < 0 || Filler.Fd < 0 || setsockopt(L, IPPROTO_IPV6, IPV6_V6ONLY, &One, sizeof(One)) != 0 ||
            bind(L, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0 || listen(L, 0) != 0 ||
            connect(Filler.Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0)
            return errno;
        // Full once the queue holds more than the backlog (TCP_INFO of a
        // listener: tcpi_unacked is the queue, tcpi_sacked the backlog).
        const bool bFull = WaitUntil(
            [&] {
                tcp_info Info{};
                socklen_t Len = sizeof(Info);
                return getsockopt(L, IPPROTO_TCP, TCP_INFO, &Info, &Len) == 0 && Info.tcpi_unacked > Info.tcpi_sacked;
            },
            5s);
        return bFull ? 0 : ETIMEDOUT;
    }
};

// A name server on 127.0.0.1 that never answers; 0 or the errno.
int StartSilentNameServer(FFd& Sock)
{
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Addr.sin_port = htons(53);
    Sock.Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return Sock.Fd >= 0 && bind(Sock.Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) == 0 ? 0 : errno;
}

// Runs the lookups of Cases in this process, in a network namespace of its
// own (only loopback) and a mount namespace with its own hosts file, which
// maps platform.zarnu.test to ::1, then 127.0.0.1; other names go to a name
// server on 127.0.0.1. The server's port on ::1 drops connection attempts.
// Needs a process of its own. Returns 0 when every case gave what it should,
// 77 when the machine cannot set the scene, 1 otherwise, saying why on
// standard output.
int LookupsWithPrivateNames(const std::vector<FNameCase>& Cases)
{
    if (unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
        std::printf("private network namespace: %s\n", std::strerror(errno));
        return 77;
    }
    std::string Error;
    if (!UsePrivateFiles({{"/etc/hosts", "::1 platform.zarnu.test\n127.0.0.1 platform.zarnu.test\n"},
                          {"/etc/nsswitch.conf", "hosts: files dns\n"},
                          {"/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n"}},
                         &Error)) {
        std::printf("private name files: %s\n", Error.c_str());
        return 77;
    }
    addrinfo Hints{};
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* List = nullptr;
    const bool bIpv6First = getaddrinfo("platform.zarnu.test", "80", &Hints, &List) == 0 &&
                            List->ai_family == AF_INET6 && List->ai_next && List->ai_next->ai_family == AF_INET;
    if (List)
        freeaddrinfo(List);
    if (!bIpv6First) {
        std::printf("the resolver does not give ::1 before 127.0.0.1 for a name that has both\n");
        return 77;
    }
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply("200 OK", kBody));
    FDroppingListener Dropping;
    if (const int Err = Dropping.Start(Server.Port())) {
        std::printf("a listener on [::1]:%u that drops connection attempts: %s\n", Server.Port(), std::strerror(Err));
        return 77;
    }
    FFd NameServer;
    int Failed = 0;
    for (const FNameCase& C : Cases) {
        if (C.bResolverSilent && NameServer.Fd < 0) {
            if (const int Err = StartSilentNameServer(NameServer)) {
                std::printf("a name server on 127.0.0.1:53: %s\n", std::strerror(Err));
                return 77;
            }
        }
        FLookup L = Lookup("http://" + C.Host + ":" + std::to_string(Server.Port()) + "/", C.Bound);
        const std::string Wrong = Mismatch(L, C.Want) + TimeMismatch(L, C.Want, C.Bound);
        if (!Wrong.empty()) {
            std::printf("%s:\n%s", C.Host.c_str(), Wrong.c_str());
            ++Failed;
        }
    }
    return Failed ? 1 : 0;
}

// Every address of a name is tried: a first one that drops the connection
// attempt does not use up the bound. A name that does not resolve is a
// connection that cannot be made; one whose resolution never ends costs the
// bound.
TEST(PlatformLookup, NamesAreResolvedAndEveryAddressTried)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the names live in private mount and network namespaces";
    const std::vector<FNameCase> Cases = {
        {"platform.zarnu.test", {kAddress, BodyLine(kBody), ""}, 10s},
        {"absent.zarnu.test",
         {kDefault, BodyLine(""), "connect() failed: Could not resolve host: absent.zarnu.test\n"},
         10s},
        {"stalled.zarnu.test", {kDefault, kTimeoutText, ""}, 1s, true},
    };
    const FChildResult R = RunInChild([&] { return LookupsWithPrivateNames(Cases); }, 60s);
    if (R.Status == 77)
        GTEST_SKIP() << R.Output;
    EXPECT_EQ(R.Status, 0) << R.Output;
}

// Sets an environment variable for one scope.
class FScopedEnv {
public:
    FScopedEnv(std::string InName, const std::string& Value) : Name(std::move(InName))
    {
        if (const char* Old = getenv(Name.c_str()))
            Before = Old;
        setenv(Name.c_str(), Value.c_str(), 1);
    }
    ~FScopedEnv()
    {
        if (Before)
            setenv(Name.c_str(), Before->c_str(), 1);
        else
            unsetenv(Name.c_str());
    }
    FScopedEnv(const FScopedEnv&) = delete;
    FScopedEnv& operator=(const FScopedEnv&) = delete;

private:
    std::string Name;
    std::optional<std::string> Before;
};

TEST(PlatformLookup, ProxyFromTheEnvironmentIsNotUsed)
{
    FRefusedPort Proxy;
    const std::string ProxyUrl = "http://127.0.0.1:" + std::to_string(Proxy.Port());
    FScopedEnv Http("http_proxy", ProxyUrl), All("all_proxy", ProxyUrl), AllUpper("ALL_PROXY", ProxyUrl);
    FScopedEnv NoProxy("no_proxy", ""), NoProxyUpper("NO_PROXY", "");
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply("200 OK", kBody));
    EXPECT_EQ(Mismatch(Lookup(Server.Url()), {kAddress, BodyLine(kBody), ""}), "");
    EXPECT_EQ(Server.Requests().size(), 1u);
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
    // Most of these addresses carry the live server's port, so a request sent by mistake would be
    // recorded. Port 99999 lies above the limit of 65535.
    for (const std::string& Url : std::vector<std::string>{
             "https://127.0.0.1:" + Port + "/", "ftp://127.0.0.1:" + Port + "/", "http://127.0.0.1:99999/",
          "http://127.0.0.1:" + Port + "/a b", "http://127.0.0.1:" + Port + "/\r\nX: y", "http://:" + Port + "/",
             "http://u@127.0.0.1:" + Port + "/", std::string()}) {
        FLookup L = Lookup(Url, 5000ms);
        EXPECT_EQ(L.Result, kDefault) << Url;
        EXPECT_EQ(L.Out, kTimeoutText) << Url;
        // The output is the same as for a timeout, but the lookup returns well before its 5000 ms
        // bound, so the URL was refused without waiting.
        EXPECT_LT(L.Took, 2s) << Url;
    }
    EXPECT_TRUE(Server.Requests().empty());
}

TEST(PlatformLookup, UrlWithoutSchemeOrPath)
{
    FLoopbackHttpServer Server(FLoopbackHttpServer::Reply("200 OK", R"({"lanIp":"10.1.2.3","lanPort":9000})"));
    // A missing scheme is taken as http and a missing path as "/", as the request line below
    // confirms.
    EXPECT_EQ(Lookup("127.0.0.1:" + std::to_string(Server.Port())).Result, "ws://10.1.2.3:9000/janus");
    ASSERT_EQ(Server.Requests().size(), 1u);
    EXPECT_EQ(Server.Requests()[0].rfind("GET / HTTP/1.1\r\n", 0), 0u);
}

} // namespace
