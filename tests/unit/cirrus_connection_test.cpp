// FCirrusConnection: cutting the byte stream from Cirrus into messages, and
// the messages it writes, first on OnRead alone, then over a loopback link.
#include <gtest/gtest.h>

#include <mutex>

#include "CirrusConnection.h"
#include "FakeUE4.h"
#include "LogCapture.h"
#include "RtcLoop.h"

using namespace std::chrono_literals;
using fakeue4::FFakeUE4;
using testloop::FRtcLoop;
using testloop::WaitUntil;
using Bytes = std::vector<uint8_t>;

namespace {

// Turns each callback into one line of text, so a test can compare kinds, ids, payloads and order
// with a single list. Callbacks without a payload keep the space that Id appends, hence expected
// strings such as "gone 5 ".
class FRecorder : public ICirrusConnectionObserver {
public:
    void OnCirrusConfig(const std::string& Config) override { Add("config " + Config); }
    void OnOffer(uint64_t ClientId, const std::string& Offer) override { Add(Id("offer", ClientId) + Offer); }
    void OnIceCandidate(uint64_t ClientId, const std::string& Candidate) override
    {
        Add(Id("ice", ClientId) + Candidate);
    }
    void OnQualityOwnership(uint64_t ClientId) override { Add(Id("owner", ClientId)); }
    void OnClientDisconnected(uint64_t ClientId) override { Add(Id("gone", ClientId)); }
    void OnCirrusDisconnected() override { Add("lost"); }

    // Returns a copy made under the lock, because in the link tests the loop thread may add events
    // while the test reads.
    std::vector<std::string> Events() const
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return List;
    }

private:
    static std::string Id(const char* What, uint64_t ClientId)
    {
        return std::string(What) + " " + std::to_string(ClientId) + " ";
    }
    void Add(std::string E)
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        List.push_back(std::move(E));
    }
    mutable std::mutex Mtx;
    std::vector<std::string> List;
};

// Writes the low N bytes of Value, lowest first: 300 in 4 bytes becomes 2C 01 00 00.
void PutLE(Bytes& Out, uint64_t Value, int N)
{
    for (int I = 0; I < N; ++I)
        Out.push_back(static_cast<uint8_t>(Value >> (8 * I)));
}

// Builds a 13-byte header (type, 8-byte id, 4-byte length) followed by the text. Length is
// separate from the text so that tests can announce more than they send; the overload below passes
// the true size.
Bytes ClientText(uint8_t Type, uint64_t ClientId, const std::string& Text, uint32_t Length)
{
    Bytes B{Type};
    PutLE(B, ClientId, 8);
    PutLE(B, Length, 4);
    B.insert(B.end(), Text.begin(), Text.end());
    return B;
}
Bytes ClientText(uint8_t Type, uint64_t ClientId, const std::string& Text)
{
    return ClientText(Type, ClientId, Text, static_cast<uint32_t>(Text.size()));
}

// The header here is 5 bytes, type 3 and a length, with no client id. As above, Length may differ
// from the text's real size.
Bytes Config(const std::string& Text, uint32_t Length)
{
    Bytes B{3};
    PutLE(B, Length, 4);
    B.insert(B.end(), Text.begin(), Text.end());
    return B;
}
Bytes Config(const std::string& Text) { return Config(Text, static_cast<uint32_t>(Text.size())); }

// Type 2 has no length or text: the message is 9 bytes in total.
Bytes Gone(uint64_t ClientId)
{
    Bytes B{2};
    PutLE(B, ClientId, 8);
    return B;
}

// Cuts a message short. N must not exceed its size, or resize would pad it with zeros.
Bytes Prefix(Bytes B, size_t N)
{
    B.resize(N);
    return B;
}

Bytes Cat(std::initializer_list<Bytes> Parts)
{
    Bytes Out;
    for (const Bytes& P : Parts)
        Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

// What the asynchronous connection does with a buffer: offer it until the
// observer waits, dropping what was used.
struct FFeeder {
    // Observer comes before Cirrus because it is passed to its constructor, and so it is also
    // destroyed after it.
    FRecorder Observer;
    FCirrusConnection Cirrus{Observer};
    Bytes Buffer;

    // Appends bytes and lets the connection consume; returns the bytes used.
    size_t Feed(const Bytes& More)
    {
        Buffer.insert(Buffer.end(), More.begin(), More.end());
        size_t Used = 0;
        while (!Buffer.empty()) {
            uint32_t N = Cirrus.OnRead(Buffer.data(), static_cast<uint32_t>(Buffer.size()));
            // Using more than was offered would make the erase below run past the end of the
            // buffer.
            EXPECT_LE(N, Buffer.size());
            // Zero means the observer waits for more, so offering the same bytes again would loop
            // forever.
            if (N == 0)
                break;
            Buffer.erase(Buffer.begin(), Buffer.begin() + N);
            Used += N;
        }
        return Used;
    }
};

// One row of the table below: the bytes to feed, the events they must cause and how many bytes
// must remain unused.
struct FStreamCase {
    const char* Name;
    Bytes Stream;
    std::vector<std::string> Events;
    size_t Left;  // bytes still waiting for the rest of their message
};

// GoogleTest finds this by argument lookup and prints the case's name instead of the raw bytes of
// the struct.
void PrintTo(const FStreamCase& C, std::ostream* Os) { *Os << C.Name; }

// The instantiated suite is called Table/CirrusStream, so the plain TEST cases below can use the
// name CirrusStream as well.
class CirrusStream : public testing::TestWithParam<FStreamCase> {};

// The same messages come out whether the bytes arrive at once or one by one.
TEST_P(CirrusStream, AtOnceAndByteByByte)
{
    const FStreamCase& C = GetParam();
    FFeeder AtOnce;
    // For DisconnectThenPartialOffer the stream is 9 + 10 = 19 bytes with 10 left, so 9 must be
    // used.
    EXPECT_EQ(AtOnce.Feed(C.Stream), C.Stream.size() - C.Left);
    EXPECT_EQ(AtOnce.Observer.Events(), C.Events);
    EXPECT_EQ(AtOnce.Buffer.size(), C.Left);

    FFeeder Trickle;
    // Each step offers everything still buffered plus one byte, so every possible cut between two
    // bytes is tried.
    for (uint8_t B : C.Stream)
        Trickle.Feed({B});
    EXPECT_EQ(Trickle.Observer.Events(), C.Events);
    EXPECT_EQ(Trickle.Buffer.size(), C.Left);
}

// Eight different bytes, so a wrong byte order or a truncated id changes the decimal text,
// 72623859790382856.
const uint64_t kId = 0x0102030405060708ull;

// Left follows from the sizes. The offer "abc" is 13 + 3 = 16 bytes, so its 15-byte prefix lacks
// one text byte and the 12-byte prefix ends one short of the header. In UnknownRunSkipped four
// unknown bytes are passed over, but the last 42 stays: nothing is judged with fewer than five
// bytes. A length exactly at the cap is accepted, so its 14 bytes wait for the rest.
INSTANTIATE_TEST_SUITE_P(
    Table, CirrusStream,
    testing::Values(
        FStreamCase{"Offer", ClientText(0, kId, R"({"sdp":"v=0"})"), {"offer 72623859790382856 {\"sdp\":\"v=0\"}"}, 0},
        FStreamCase{"IceCandidate", ClientText(1, 7, "cand"), {"ice 7 cand"}, 0},
        FStreamCase{"ClientDisconnected", Gone(UINT64_MAX), {"gone 18446744073709551615 "}, 0},
        FStreamCase{"Config", Config(R"({"iceServers":[]})"), {"config {\"iceServers\":[]}"}, 0},
        FStreamCase{"EmptyOffer", ClientText(0, 9, ""), {"offer 9 "}, 0},
        FStreamCase{"EmptyConfig", Config(""), {"config "}, 0},
        FStreamCase{"TextKeepsZeroBytes", ClientText(1, 1, std::string("a\0b", 3)), {std::string("ice 1 a\0b", 9)}, 0},
        FStreamCase{"FourBytesWait", Bytes{3, 0, 0, 0}, {}, 4},
        FStreamCase{"UnknownTypeWaitsForFiveBytes", Bytes{7, 2, 1, 0}, {}, 4},
        FStreamCase{"OfferMissingItsLastByte", Prefix(ClientText(0, 1, "abc"), 15),
                    {}, 15},
        FStreamCase{"OfferHeaderOnly", Prefix(ClientText(0, 1, "abc"), 12),
                    {}, 12},
        FStreamCase{"DisconnectThenPartialOffer",
                    Cat({Gone(5), Prefix(ClientText(0, 6, "sdp"), 10)}),
                    {"gone 5 "}, 10},
        FStreamCase{"UnknownTypeSkipped", Cat({Bytes{7}, Gone(5)}), {"gone 5 "}, 0},
        FStreamCase{"UnknownRunSkipped", Cat({Bytes{9, 200, 4, 255}, Config("c"), Bytes{42}}), {"config c"}, 1},
        FStreamCase{"SeveralInOrder",
                    Cat({Config("c"), ClientText(0, 1, "o"), ClientText(1, 1, "i"), Gone(1)}),
                    {"config c", "offer 1 o", "ice 1 i", "gone 1 "}, 0},
        FStreamCase{"LengthAtTheCapWaits", ClientText(0, 1, "x", FCirrusConnection::MaxTextLength), {}, 14}),
    [](const testing::TestParamInfo<FStreamCase>& I) { return std::string(I.param.Name); });

// Lengths whose header-plus-text sum wraps in 32 bits, or that merely exceed
// the cap: nothing is delivered and nothing is read beyond the buffer (the
// sanitizer build would catch an over-read); the buffered bytes are dropped.
TEST(CirrusStream, HugeLengthIsRefused)
{
    // In 32 bits 13 + 0xFFFFFFF8 gives 5, and 5 + 0xFFFFFFFC gives 1. A check on such a sum would
    // take the message for complete, so the length itself has to be compared with the cap. The
    // last two streams do not wrap and sit one above it.
    for (const Bytes& Stream :
         {ClientText(0, 1, "", 0xFFFFFFF8u), ClientText(1, 1, "abc", 0xFFFFFFFFu), Config("", 0xFFFFFFFCu),
          Config("ab", 0xFFFFFFFFu), ClientText(0, 1, "x", FCirrusConnection::MaxTextLength + 1),
          Config("x", FCirrusConnection::MaxTextLength + 1)}) {
        // A new capture for each stream, so the count below belongs to that stream alone.
        FLogCapture Log;
        FFeeder F;
        // Refusing counts as using the whole buffer, which also ends Feed's loop after a single
        // refusal.
        EXPECT_EQ(F.Feed(Stream), Stream.size());
        EXPECT_TRUE(F.Observer.Events().empty());
        EXPECT_EQ(Log.Count("dropping the link"), 1u);
    }
}

// Garbage is reported, once per run of skipped bytes rather than per byte.
TEST(CirrusStream, SkippedRunsAreLoggedOnce)
{
    FLogCapture Log;
    FFeeder F;
    // Bytes(50, 0xAB) is fifty equal bytes, while Bytes{9, 9} is just two. The 52 skipped bytes
    // form two runs separated by a valid message, hence two log lines.
    F.Feed(Cat({Bytes(50, 0xAB), Gone(1), Bytes{9, 9}, Gone(2)}));
    EXPECT_EQ(F.Observer.Events(), (std::vector<std::string>{"gone 1 ", "gone 2 "}));
    EXPECT_EQ(Log.Count("skipping unknown message type"), 2u);
}

// Over a real link: the peer is a plain TCP server on 127.0.0.1.
class CirrusLink : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Peer.Valid());
        ASSERT_TRUE(Peer.StartListening());
        Loop.Run([&] {
            // The short delay keeps the tests that wait for a second connection quick.
            Cirrus.GetConnection().SetReconnectDelayMs(20);
            Cirrus.Connect("127.0.0.1", Peer.Port());
        });
        ASSERT_TRUE(Peer.WaitForConnection(1, 5s));
        // The peer may accept before the client has noticed that it is connected, so both sides
        // are awaited. The state is read on the loop thread, where the connection works.
        ASSERT_TRUE(WaitUntil([&] { return Loop.Run([&] { return Cirrus.GetConnection().IsConnected(); }); }));
    }
    void TearDown() override
    {
        // Disconnecting on the loop comes first, so that no callback is under way when the members
        // are destroyed.
        Loop.Run([&] { Cirrus.Disconnect(); });
    }
    bool WaitForEvents(size_t N)
    {
        // Waits for at least N events; the tests then compare the whole list, so a surplus event
        // still fails.
        return WaitUntil([&] { return Observer.Events().size() >= N; });
    }

    FFakeUE4 Peer;
    FRtcLoop Loop;
    FRecorder Observer;
    FCirrusConnection Cirrus{Observer};
};

TEST_F(CirrusLink, SendsAnswerCandidateAndDisconnectInOrder)
{
    const std::string Sdp(100, 's');
    Cirrus.SendAnswer(kId, Sdp);
    Cirrus.SendIceCandidate(3, "");
    Cirrus.SendDisconnectClient(kId);
    // The last message is spelled out by hand, which checks the byte order of kId without relying
    // on PutLE. An empty candidate is still sent, as a bare 13-byte header.
    const Bytes Expected = Cat({ClientText(0, kId, Sdp), ClientText(1, 3, ""), Bytes{2, 8, 7, 6, 5, 4, 3, 2, 1}});
    ASSERT_EQ(Expected.size(), 113u + 13u + 9u);
    EXPECT_TRUE(WaitUntil([&] { return Peer.ReceivedBytes().size() >= Expected.size(); }));
    EXPECT_EQ(Peer.ReceivedBytes(), Expected);
}

TEST_F(CirrusLink, MessagesArrivingInPiecesAreDelivered)
{
    const Bytes Stream = Cat({Config("{}"), Bytes{0xEE}, ClientText(0, 42, std::string(3000, 'o')), Gone(42)});
    fakeue4::FFrameOptions Pieces;
    // The stream is 7 + 1 + 3013 + 9 = 3030 bytes. Pieces of 7 cut through headers and text alike,
    // and the stray 0xEE must be skipped without disturbing the offer behind it.
    Pieces.PieceSize = 7;
    Pieces.PiecePause = 0ms;
    ASSERT_TRUE(Peer.SendRaw(Stream.data(), Stream.size(), Pieces));
    ASSERT_TRUE(WaitForEvents(3));
    EXPECT_EQ(Observer.Events(),
              (std::vector<std::string>{"config {}", "offer 42 " + std::string(3000, 'o'), "gone 42 "}));
}

// A length beyond the cap cannot be skipped safely: the link is dropped,
// the observer told, and a fresh connection carries on.
TEST_F(CirrusLink, HugeLengthDropsTheLinkAndReconnects)
{
    const Bytes Bad = ClientText(0, 1, "abc", 0xFFFFFFF8u);
    ASSERT_TRUE(Peer.SendRaw(Bad.data(), Bad.size()));
    ASSERT_TRUE(WaitForEvents(1));
    // The list holds the loss and no offer: the refused message must not reach the observer in
    // part.
    EXPECT_EQ(Observer.Events(), std::vector<std::string>{"lost"});
    ASSERT_TRUE(Peer.WaitForConnection(2, 5s));
    // Sending waits until the client side is connected again, as in SetUp.
    ASSERT_TRUE(WaitUntil([&] { return Loop.Run([&] { return Cirrus.GetConnection().IsConnected(); }); }));
    const Bytes Good = Gone(77);
    ASSERT_TRUE(Peer.SendRaw(Good.data(), Good.size()));
    ASSERT_TRUE(WaitForEvents(2));
    // The good message is understood only if nothing of the refused one was carried over to the
    // new connection.
    EXPECT_EQ(Observer.Events(), (std::vector<std::string>{"lost", "gone 77 "}));
}

TEST_F(CirrusLink, PeerClosingIsReported)
{
    Peer.CloseClient();
    ASSERT_TRUE(WaitForEvents(1));
    EXPECT_EQ(Observer.Events(), std::vector<std::string>{"lost"});
    // The client comes back by itself; the test does not call Connect again.
    EXPECT_TRUE(Peer.WaitForConnection(2, 5s));
}

} // namespace
