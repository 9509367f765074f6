// FUE4Connection: framing, commands on the wire, connect time-out, reconnects,
// the bitrate-resolution table, NACK reports, both watchdogs and agent mode.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <json/json.h>

#include "FakeUE4.h"
#include "HealthyServer.h"
#include "LogCapture.h"
#include "RtcLoop.h"
#include "UE4Connection.h"

using namespace std::chrono_literals;
using fakeue4::FCommand;
using fakeue4::FFakeUE4;
using PixelStreamingProtocol::EToProxyMsg;
using testloop::FRtcLoop;
using testloop::WaitUntil;
using Bytes = std::vector<uint8_t>;

namespace {

// Records what the connection reports. Callbacks and test code run on different threads, so each
// access takes the lock and the getters return copies that stay valid while more events arrive.
class FRecorder : public IUE4ConnectionObserver {
public:
    struct FPacket {
        uint8_t Type;
        Bytes Payload;
    };
    void OnUE4Connected() override { Add("connected"); }
    void OnUE4Disconnected() override { Add("disconnected"); }
    void OnUE4ConnecttingTimeOut() override { Add("timeout"); }
    void OnUE4Packet(EToProxyMsg Type, const void* Data, uint32_t Size) override
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        const uint8_t* P = static_cast<const uint8_t*>(Data);
        // The payload is copied during the callback, so tests can compare it long after the
        // connection has reused its buffer. A size of 0 gives an empty range and so an empty
        // payload.
        Packets.push_back({static_cast<uint8_t>(Type), Bytes(P, P + Size)});
    }
    void Add(const std::string& E)
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Events.push_back(E);
    }
    size_t Count(const std::string& E)
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return static_cast<size_t>(std::count(Events.begin(), Events.end(), E));
    }
    std::vector<std::string> GetEvents()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return Events;
    }
    std::vector<FPacket> GetPackets()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return Packets;
    }

    std::mutex Mtx;
    std::vector<std::string> Events;
    std::vector<FPacket> Packets;
};

// Reads one field of the process-wide health status as text: a string as it is, anything else as
// "true" or "false". A missing key also reads as "false", so tests that expect "false" first set
// the field to true.
std::string HealthValue(const char* Key)
{
    Json::Value Doc;
    Json::Reader().parse(healthy_status_json(), Doc);
    return Doc[Key].isString() ? Doc[Key].asString() : (Doc[Key].asBool() ? "true" : "false");
}

// Builds a frame as the peer sends it: a 13-byte header, whose last four bytes hold the payload
// length with the low byte first, then the payload. Twenty payload bytes give a frame of 33.
Bytes Frame(uint8_t Type, const Bytes& Payload)
{
    return fakeue4::EncodeFrame(Type, Payload.data(), Payload.size());
}

Bytes Pattern(size_t Size, uint8_t Seed)
{
    Bytes B(Size);
    // The shifted term keeps the pattern from repeating every 256 bytes, as 13 * 256 is 0 modulo
    // 256. With seed 1 the bytes begin 1, 14, 27, and byte 256 is 2 instead of 1, so a block lost
    // or moved in a large payload shows up.
    for (size_t I = 0; I < Size; ++I)
        B[I] = static_cast<uint8_t>(Seed + I * 13 + (I >> 8));
    return B;
}

// Reduces the parsed commands to their raw bytes, so that one comparison covers number, order and
// content.
std::vector<Bytes> WireBytes(const std::vector<FCommand>& Commands, size_t From = 0)
{
    std::vector<Bytes> Out;
    for (size_t I = From; I < Commands.size(); ++I)
        Out.push_back(Commands[I].Bytes);
    return Out;
}

// The watchdogs stay in their first sleep unless a test asks for them.
FUE4Connection::FTimings ShortTimings(bool bWatchdogs = false)
{
    FUE4Connection::FTimings T;
    T.ConnectTimeout = 150ms;
    T.WatchdogDelay = bWatchdogs ? 10ms : 60s;
    // Ten steps of 5 ms make a watchdog window of 50 ms, short enough for a test to wait through
    // several.
    T.WindowStep = 5ms;
    T.WindowSteps = 10;
    T.PublishPeriod = 40ms;
    return T;
}

// Gives each test a fake peer, a loop thread and a connection that is created, connected and
// destroyed on that loop. Conn is declared last because it refers to Recorder and must not outlive
// it or the loop.
class UE4ConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Peer.Valid());
        Loop.Run([&] {
            Conn = std::make_unique<FUE4Connection>(Recorder);
            Conn->SetTimings(ShortTimings());
            // A 10 ms retry delay lets the reconnect tests finish quickly, and lets an unwanted
            // reconnect show within a short sleep.
            Conn->GetConnection().SetReconnectDelayMs(10);
        });
    }
    void TearDown() override { Destroy(); }
    void Destroy()
    {
        // The reset runs on the loop, where the object was made. It is harmless to repeat, and
        // harmless when SetUp stopped before creating Conn, since resetting an empty pointer does
        // nothing.
        Loop.Run([&] { Conn.reset(); });
    }
    void Connect()
    {
        // Does not make the peer listen. Tests that want the attempt to fail call this directly;
        // the others go through ConnectAndWait.
        Loop.Run([&] { Conn->Connect("127.0.0.1", Peer.Port()); });
    }
    void ConnectAndWait()
    {
        ASSERT_TRUE(Peer.StartListening());
        Connect();
        // Waits for a count of exactly 1, so this helper fits the first connection of a test and
        // not a later one.
        ASSERT_TRUE(WaitUntil([&] { return Recorder.Count("connected") == 1; }));
        // Our side can report the link before the peer's thread has accepted it, so both ends are
        // awaited.
        ASSERT_TRUE(Peer.WaitForConnection(1, 5s));
    }
    // Connected and streaming, the start commands consumed.
    void StartStreamingAndWait()
    {
        ConnectAndWait();
        Loop.Run([&] { Conn->StartStreaming(); });
        // The start sends three commands. All must have arrived before the clear below, or a late
        // one would be taken for a command of the test itself.
        ASSERT_TRUE(Peer.WaitForCommands(3, 5s));
        ASSERT_TRUE(Peer.WaitForStreaming(true, 5s));
        Peer.ClearCommands();
    }
    // Sends one marker command (a resolution no test uses) and waits for it,
    // so that everything sent before has arrived.
    std::vector<FCommand> CommandsUpToMarker()
    {
        constexpr uint32_t Marker = 65432;
        Conn->SetVideoResolution(Marker, Marker);
        // Looks at the last command alone, so no other thread may be sending once the marker is
        // out. The caller must also have cleared the marker of an earlier call, or this wait could
        // end at once on the old one and the list would still contain it.
        EXPECT_TRUE(Peer.WaitFor(
            [](const std::vector<FCommand>& C) { return !C.empty() && C.back().Type == 51 && C.back().Width == Marker; },
            5s));
        std::vector<FCommand> C = Peer.Commands();
        // Takes the marker off again, leaving what was sent since the last clear.
        if (!C.empty())
            C.pop_back();
        return C;
    }

    FFakeUE4 Peer;
    FRtcLoop Loop;
    FRecorder Recorder;
    std::unique_ptr<FUE4Connection> Conn;
};

// ---- framing, fed straight to OnRead as FAsyncConnection would -------------

TEST_F(UE4ConnectionTest, FramingTable)
{
    // Used is what OnRead returns, the number of bytes it consumed. Zero means either that more
    // bytes are needed or that the frame is refused; bErrorLogged tells the two apart.
    struct FCase {
        const char* Name;
        Bytes Input;
        uint32_t Used;
        int Packets;
        bool bErrorLogged;
    };
    Bytes Header = Frame(7, Pattern(20, 1));
    // Makes a frame whose header claims L payload bytes while Extra bytes follow. The loop
    // overwrites the length field at offsets 9 to 12, low byte first.
    auto WithLength = [](uint32_t L, size_t Extra) {
        Bytes B = fakeue4::EncodeFrame(1, nullptr, 0);
        for (int I = 0; I < 4; ++I)
            B[9 + I] = static_cast<uint8_t>(L >> (8 * I));
        B.resize(B.size() + Extra, 0x5A);
        return B;
    };
    // The first two inputs stop one byte short: 12 of the 13 header bytes, then 32 of 33 frame
    // bytes. In the wrapping row 13 + 0xFFFFFFF5 is 0x100000002, which is 2 in 32 bits. A check on
    // that sum would take the 33 bytes present for a complete frame, so the length itself has to
    // be checked.
    const FCase Cases[] = {
        {"header incomplete", Bytes(Header.begin(), Header.begin() + 12), 0, 0, false},
        {"payload incomplete", Bytes(Header.begin(), Header.end() - 1), 0, 0, false},
        {"whole frame", Header, 33, 1, false},
        {"empty frame", Frame(3, {}), 13, 1, false},
        {"length that wraps 13 + L", WithLength(0xFFFFFFF5u, 20), 0, 0, true},
        {"length at the cap waits", WithLength(FUE4Connection::MaxFrameSize, 100), 0, 0, false},
        {"length above the cap", WithLength(FUE4Connection::MaxFrameSize + 1, 100), 0, 0, true},
    };
    Loop.Run([&] { Conn->StartStreaming(); });  // before Connect: only marks streaming
    for (const FCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        FLogCapture Log;
        // The recorder keeps the packets of earlier rows, so each row is judged by the increase.
        const size_t Before = Recorder.GetPackets().size();
        const uint32_t Used = Loop.Run([&] { return Conn->OnRead(C.Input.data(), static_cast<uint32_t>(C.Input.size())); });
        EXPECT_EQ(Used, C.Used);
        EXPECT_EQ(Recorder.GetPackets().size() - Before, static_cast<size_t>(C.Packets));
        EXPECT_EQ(Log.Count("exceeds"), C.bErrorLogged ? 1u : 0u);
    }
    const auto Packets = Recorder.GetPackets();
    // Two rows deliver a packet: the whole frame of type 7 and the empty one of type 3. An empty
    // frame is still reported, with no payload.
    ASSERT_EQ(Packets.size(), 2u);
    EXPECT_EQ(Packets[0].Type, 7);
    EXPECT_EQ(Packets[0].Payload, Pattern(20, 1));
    EXPECT_EQ(Packets[1].Type, 3);
    EXPECT_TRUE(Packets[1].Payload.empty());
}

TEST_F(UE4ConnectionTest, FramesBeforeStartAreDroppedWholeAndStartResumesAtABoundary)
{
    const Bytes First = Frame(1, Pattern(100, 2));
    const Bytes Second = Frame(1, Pattern(30, 3));
    // Everything runs in one task on the loop, so the start falls exactly between the two reads.
    Loop.Run([&] {
        // Not streaming: the first 60 bytes of a 113-byte frame are taken...
        EXPECT_EQ(Conn->OnRead(First.data(), 60), 60u);
        Conn->StartStreaming();
        // ...and its rest is still skipped after the start.
        Bytes Rest(First.begin() + 60, First.end());
        Rest.insert(Rest.end(), Second.begin(), Second.end());
        // Offers 96 bytes, the 53 left of the first frame and the 43 of the second, and 53 are
        // consumed. OnRead stops at the frame boundary, and its caller must offer the remainder
        // again, as the next line does.
        EXPECT_EQ(Conn->OnRead(Rest.data(), static_cast<uint32_t>(Rest.size())), First.size() - 60);
        EXPECT_EQ(Conn->OnRead(Second.data(), static_cast<uint32_t>(Second.size())), Second.size());
    });
    const auto Packets = Recorder.GetPackets();
    // The first frame is not delivered even though streaming was on when its end arrived: a frame
    // whose beginning was dropped is dropped whole.
    ASSERT_EQ(Packets.size(), 1u);
    EXPECT_EQ(Packets[0].Payload, Pattern(30, 3));
}

// ---- through the fake peer --------------------------------------------------

TEST_F(UE4ConnectionTest, ConnectStartAndReceiveFrames)
{
    ASSERT_TRUE(Peer.StartListening());
    Loop.Run([&] {
        Conn->Connect("127.0.0.1", Peer.Port());
        // Checked in the same task as Connect, because the loop cannot handle the completed
        // connection, and change the status, until this task returns.
        EXPECT_EQ(HealthValue("ue4"), "connecting");
    });
    ASSERT_TRUE(WaitUntil([&] { return Recorder.Count("connected") == 1; }));
    EXPECT_EQ(HealthValue("ue4"), "connected");
    EXPECT_TRUE(Conn->IsConnected());

    // Bytes before the start are discarded.
    const Bytes Early = Frame(1, Pattern(50, 9));
    ASSERT_TRUE(Peer.WaitForConnection(1, 5s));
    ASSERT_TRUE(Peer.SendRaw(Early.data(), Early.size()));
    // Waiting in the socket before the start is posted: the idle loop reads
    // them first.
    ASSERT_TRUE(Peer.WaitUntilDelivered(5s));

    Loop.Run([&] { Conn->StartStreaming(); });
    ASSERT_TRUE(Peer.WaitForCommands(3, 5s));
    // The start command is followed by the default rate: {3, 220, 5} is 220 + 5 * 256 = 1500 kbps,
    // low byte first, and {2, 15} is 15 frames a second.
    EXPECT_EQ(WireBytes(Peer.Commands()), (std::vector<Bytes>{{4}, {3, 220, 5}, {2, 15}}));
    ASSERT_TRUE(Peer.WaitForStreaming(true, 5s));

    fakeue4::FFrameOptions Split;
    // The 53-byte frame leaves in eight pieces of at most 7 bytes. Even its 13-byte header is
    // split, so the reader has to keep incomplete input between reads.
    Split.PieceSize = 7;
    Split.PiecePause = 3ms;
    const Bytes Big = Pattern(200000, 4);
    ASSERT_TRUE(Peer.SendFrame(1, Pattern(40, 1).data(), 40, Split));
    ASSERT_TRUE(Peer.SendFrame(0, nullptr, 0));
    ASSERT_TRUE(Peer.SendFrame(1, Big.data(), Big.size()));
    ASSERT_TRUE(Peer.SendFrame(4, "data", 4));
    ASSERT_TRUE(Peer.SendFrame(5, "all", 3));
    // Five packets for five frames sent. The early frame is not among them, which the check of the
    // first payload confirms.
    ASSERT_TRUE(WaitUntil([&] { return Recorder.GetPackets().size() == 5; }));
    const auto P = Recorder.GetPackets();
    EXPECT_EQ(P[0].Type, 1);
    EXPECT_EQ(P[0].Payload, Pattern(40, 1));
    EXPECT_EQ(P[1].Type, 0);
    EXPECT_TRUE(P[1].Payload.empty());
    EXPECT_EQ(P[2].Payload, Big);
    EXPECT_EQ(P[3].Type, 4);
    EXPECT_EQ(P[3].Payload, (Bytes{'d', 'a', 't', 'a'}));
    EXPECT_EQ(P[4].Type, 5);

    Loop.Run([&] { Conn->StopStreaming(); });
    ASSERT_TRUE(Peer.WaitForStreaming(false, 5s));
    EXPECT_FALSE(Conn->IsStreaming());
}

TEST_F(UE4ConnectionTest, PacedSourceSendsUnitsAndAudioAfterStart)
{
    FFakeUE4::FSource Source;
    // The three units differ in size and content, so each received payload can be placed in the
    // cycle.
    Source.AccessUnits = {Pattern(100, 1), Pattern(200, 2), Pattern(300, 3)};
    Source.Fps = 100;
    Source.Pcm = Pattern(480 * 4 * 10, 5);  // 100 ms of 24 kHz stereo
    Source.SampleRate = 24000;
    Source.Channels = 2;
    Peer.StartSource(Source);
    StartStreamingAndWait();
    ASSERT_TRUE(WaitUntil([&] { return Recorder.GetPackets().size() >= 20; }));
    Conn->ForceKeyFrame();
    ASSERT_TRUE(WaitUntil([&] { return Recorder.GetPackets().size() >= 40; }));
    Peer.StopSource();
    // Expected is the index of the unit due next. It runs 0, 1, 2, 0 and so on, and goes back to
    // the first unit when a key-frame request interrupts the cycle.
    size_t Video = 0, Audio = 0, Restarts = 0, Expected = 0;
    for (const auto& P : Recorder.GetPackets()) {
        if (P.Type == 0) {
            // 240 samples for each of two channels at two bytes each, which is 10 ms at 24 kHz.
            EXPECT_EQ(P.Payload.size(), 960u);
            ++Audio;
            continue;
        }
        ASSERT_EQ(P.Type, 1);
        if (P.Payload != Source.AccessUnits[Expected]) {
            // Only a key-frame request breaks the cycle, back to the first unit.
            EXPECT_EQ(P.Payload, Source.AccessUnits[0]);
            Expected = 0;
            ++Restarts;
        }
        Expected = (Expected + 1) % 3;
        ++Video;
    }
    EXPECT_GT(Video, 10u);
    EXPECT_GT(Audio, 10u);
    // One request was made, so at most one break is allowed. There may be none, when the request
    // came just as the first unit was due anyway.
    EXPECT_LE(Restarts, 1u);
}

TEST_F(UE4ConnectionTest, CommandBytesOnTheWire)
{
    ConnectAndWait();
    struct FCase {
        const char* Name;
        std::function<void(FUE4Connection&)> Call;
        std::vector<Bytes> Expected;
    };
    // Rates travel as 16 bits, low byte first: 1500 is 220 + 5 * 256, 1000 is 232 + 3 * 256, and
    // 70000 is limited to 65535, sent as 255, 255. The frame rate has a single byte, so 300
    // arrives as 300 - 256 = 44. A stop without a start sends nothing.
    const FCase Cases[] = {
        {"key frame", [](FUE4Connection& C) { C.ForceKeyFrame(); }, {{0}}},
        {"rate", [](FUE4Connection& C) { C.SetRate(1500, 15); }, {{3, 220, 5}, {2, 15}}},
        {"rate clamped", [](FUE4Connection& C) { C.SetRate(70000, 30); }, {{3, 255, 255}, {2, 30}}},
        {"frame rate modulo 256", [](FUE4Connection& C) { C.SetRate(1000, 300); }, {{3, 232, 3}, {2, 44}}},
        {"stop without start", [](FUE4Connection& C) { C.StopStreaming(); }, {}},
    };
    for (const FCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        Peer.ClearCommands();
        C.Call(*Conn);
        // An empty expected list means that nothing but the marker arrived.
        EXPECT_EQ(WireBytes(CommandsUpToMarker()), C.Expected);
    }

    FLogCapture Log;
    Peer.ClearCommands();
    Conn->SetRate(70000, 30);
    CommandsUpToMarker();
    EXPECT_EQ(Log.Count("SetRate : BitrateKbps is 70000 . Clamping to 65535."), 1u);

    // Length is the size of the whole command: three leading bytes, then the JSON text at two
    // bytes a character. 1280x720 takes 72 characters and so 147 bytes; 1080x1440 has one digit
    // more and takes 149.
    struct FResolution {
        uint32_t Width, Height;
        size_t Length;
    };
    for (const FResolution& R : {FResolution{1280, 720, 147}, FResolution{1080, 1440, 149}, FResolution{0, 0, 137}}) {
        Peer.ClearCommands();
        Conn->SetVideoResolution(R.Width, R.Height);
        const auto Cmds = CommandsUpToMarker();
        ASSERT_EQ(Cmds.size(), 1u);
        const FCommand& J = Cmds[0];
        EXPECT_EQ(J.Type, 51);
        EXPECT_EQ(J.Bytes.size(), R.Length);
        // Bytes 1 and 2 hold the text length in characters, not bytes, with the low byte first:
        // (147 - 3) / 2 = 72.
        EXPECT_EQ(J.Bytes[1] | (J.Bytes[2] << 8), static_cast<int>((R.Length - 3) / 2));
        EXPECT_TRUE(J.bJsonValid);
        EXPECT_EQ(J.Json, fakeue4::ResolutionJson(R.Width, R.Height));
        EXPECT_EQ(J.Width, R.Width);
        EXPECT_EQ(J.Height, R.Height);
    }
}

TEST_F(UE4ConnectionTest, CommandsFromManyThreadsStayWhole)
{
    ConnectAndWait();
    std::vector<std::thread> Threads;
    for (int T = 0; T < 4; ++T)
        Threads.emplace_back([&, T] {
            for (int I = 0; I < 50; ++I) {
                // Odd threads send resolutions and even ones rates, mixing long commands with
                // short ones. Bytes of one command landing inside another would give an unknown
                // type or broken JSON below.
                if (T % 2)
                    Conn->SetVideoResolution(640 + T, 480 + I);
                else
                    Conn->SetRate(1000 + I, 30);
            }
        });
    for (auto& T : Threads)
        T.join();
    const auto Cmds = CommandsUpToMarker();
    // SetRate sends two commands and SetVideoResolution one: two threads * 50 * 2 plus two threads
    // * 50 is 300.
    ASSERT_EQ(Cmds.size(), 2u * 50 * 2 + 2u * 50);
    for (const FCommand& C : Cmds) {
        ASSERT_TRUE(C.bKnownType);
        if (C.Type == 51) {
            EXPECT_TRUE(C.bJsonValid) << C.Json;
        }
    }
}

namespace {

// Splits one connection's commands into the groups the link sends whole:
// start with the default rate, the watchdog's default rate then resolution,
// a NACK report's resolution then rate, and the single stop. Empty when
// they all are whole, otherwise what broke.
std::string BrokenGroup(const std::vector<FCommand>& Cmds)
{
    // The first types 4, 3, 51 and 5 all differ, so the first command alone decides which group
    // must follow. A new group needs a distinct first type to keep it so.
    static const std::vector<std::vector<uint8_t>> Groups = {{4, 3, 2}, {3, 2, 51}, {51, 3, 2}, {5}};
    size_t I = 0;
    while (I < Cmds.size()) {
        bool bMatched = false;
        for (const auto& G : Groups) {
            if (Cmds[I].Type != G[0])
                continue;
            bMatched = true;
            for (size_t K = 1; K < G.size(); ++K) {
                // Running out of commands counts as a cut as well. For the types 4, 3, 2, 3, 2 the
                // second group starts at index 3 and lacks its 51, so the result names command 5
                // of 5.
                if (I + K >= Cmds.size() || Cmds[I + K].Type != G[K])
                    return "command " + std::to_string(I + K) + " of " + std::to_string(Cmds.size()) +
                           ": a group that begins with type " + std::to_string(G[0]) + " is cut";
            }
            // Steps over the whole group, so a 3 or 51 inside it is not taken for the start of
            // another one.
            I += G.size();
            break;
        }
        if (!bMatched)
            return "command " + std::to_string(I) + ": type " + std::to_string(Cmds[I].Type) + " begins no group";
    }
    return {};
}

} // namespace

// The link ends as the conductor ends it (its loop has quit, then streaming
// stops and the socket goes) while the watchdog falls back to the default
// rate and NACK reports come from another thread: each group of commands
// arrives whole or not at all.
TEST_F(UE4ConnectionTest, CommandGroupsLeaveWholeAtShutdown)
{
    // The values set below override the short ones, so that the watchdog is already sending when
    // the link goes down.
    auto T = ShortTimings(true);
    T.WatchdogDelay = 0ms;
    T.WindowStep = 1ms;
    T.WindowSteps = 1;  // a default-rate fallback about every millisecond
    ASSERT_TRUE(Peer.StartListening());
    for (int Round = 1; Round <= 30; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        FRtcLoop RoundLoop;
        FRecorder RoundRecorder;
        std::unique_ptr<FUE4Connection> Link;
        RoundLoop.Run([&] {
            Link = std::make_unique<FUE4Connection>(RoundRecorder);
            Link->SetTimings(T);
            Link->Connect("127.0.0.1", Peer.Port());
        });
        // Each round makes one connection, so the peer's connection number equals the round
        // number. The filter on the commands below relies on that.
        ASSERT_TRUE(Peer.WaitForConnection(Round, 5s));
        ASSERT_TRUE(WaitUntil([&] { return Link->IsConnected(); }));
        RoundLoop.Run([&] { Link->StartStreaming(); });
        // Odd rounds: the watchdog alone; even ones: NACK reports as fast as
        // two threads can make them (they keep the fallback quiet).
        std::atomic<bool> bReport{Round % 2 == 0};
        std::vector<std::thread> Reporters;
        for (int R = 0; R < 2; ++R)
            Reporters.emplace_back([&] {
                while (bReport)
                    Link->ReportListenerNACKs(Round);
            });
        // Runs for 2 to 6 ms depending on the round, so the shutdown meets the senders at
        // different points. Round 7 runs 4 ms here and pauses 1 ms after the quit below.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + Round % 5));
        RoundLoop.Run([&] {
            // From here on other threads' commands are written at once.
            rtc::Thread::Current()->Quit();
            // The loop thread is held here while the other threads go on sending, which leaves
            // them 0 to 2 ms to write directly before the stop and the cleanup.
            std::this_thread::sleep_for(std::chrono::milliseconds(Round % 3));
            Link->StopStreaming();
            Link->cleanupConnection();
        });
        // The reporters keep calling through the stop and the cleanup on purpose. They must be
        // joined before the reset below, because they use Link.
        bReport = false;
        for (std::thread& R : Reporters)
            R.join();
        Link.reset();
        ASSERT_TRUE(Peer.WaitForDisconnect(5s));
        std::vector<FCommand> Mine;
        size_t Bytes = 0;
        for (const FCommand& C : Peer.Commands()) {
            // The peer's command list still holds the earlier rounds, so this round's commands are
            // picked out by connection number.
            if (C.Connection == Round) {
                Mine.push_back(C);
                Bytes += C.Bytes.size();
            }
        }
        EXPECT_EQ(BrokenGroup(Mine), "");
        // Bytes left over from an incomplete command form no parsed command, so the received total
        // would exceed the sum of the commands.
        EXPECT_EQ(Bytes, Peer.ReceivedBytes().size()) << "a command was cut";
    }
}

TEST_F(UE4ConnectionTest, CommandsAreDroppedBeforeConnectAndInAgentMode)
{
    // Commands given before there is a link are dropped and not kept for later: the peer has
    // received nothing once connected.
    Conn->ForceKeyFrame();
    Conn->SetRate(1, 1);
    ConnectAndWait();
    EXPECT_TRUE(Peer.ReceivedBytes().empty());
    Loop.Run([&] { Conn->StartVELKAgentService("as-address"); });
    // Starting the agent service reports "connected" again, after the report for the real link.
    EXPECT_EQ(Recorder.Count("connected"), 2u);
    Loop.Run([&] {
        Conn->ForceKeyFrame();
        Conn->SetRate(1500, 15);
        Conn->StartStreaming();
    });
    // In agent mode the start sets the streaming state but puts no command on the wire, even
    // though the link to the peer is up.
    EXPECT_TRUE(Conn->IsStreaming());
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(Peer.ReceivedBytes().empty());
}

TEST_F(UE4ConnectionTest, ConnectTimeout)
{
    FLogCapture Log;
    Connect();  // nobody listens
    ASSERT_TRUE(WaitUntil([&] { return Recorder.Count("timeout") == 1; }));
    EXPECT_EQ(Log.Count("FUE4Connection::Connecting Timeout."), 1u);
    EXPECT_EQ(HealthValue("ue4"), "disconnected");
    // The link was never up, so the failure is reported as a time-out and not as a loss.
    EXPECT_EQ(Recorder.Count("disconnected"), 0u);
}

TEST_F(UE4ConnectionTest, EarlierConnectTimerDoesNotActOnALaterConnect)
{
    // Nobody listens for either attempt, so the first watch would report after 150 ms if the
    // second Connect did not make it void.
    Connect();
    auto Long = ShortTimings();
    Long.ConnectTimeout = 10s;
    Conn->SetTimings(Long);
    Connect();  // its own watch runs 10 s
    std::this_thread::sleep_for(300ms);  // twice the first watch's time-out
    EXPECT_EQ(Recorder.Count("timeout"), 0u);
}

TEST_F(UE4ConnectionTest, CleanupEndsLinkWatchAndReconnects)
{
    ConnectAndWait();
    Loop.Run([&] { Conn->cleanupConnection(); });
    EXPECT_FALSE(Conn->IsConnected());
    EXPECT_EQ(HealthValue("ue4"), "disconnected");
    ASSERT_TRUE(Peer.WaitForDisconnect(5s));
    std::this_thread::sleep_for(250ms);  // past the connect time-out and many retries
    // The peer is still listening, so a single retry would have succeeded and raised the count to
    // 2.
    EXPECT_EQ(Peer.ConnectionCount(), 1);
    EXPECT_EQ(Recorder.Count("timeout"), 0u);
    EXPECT_EQ(Recorder.Count("disconnected"), 0u);
}

TEST_F(UE4ConnectionTest, LostLinkReportsAndReconnectsWithoutOldBytes)
{
    StartStreamingAndWait();
    const Bytes F = Frame(1, Pattern(64, 6));
    // Sends 30 of the frame's 77 bytes. If they survived the reconnect, the next frame's header
    // would be read as the rest of this payload and the packet at the end would not match.
    ASSERT_TRUE(Peer.SendRaw(F.data(), 30));  // half a frame, then the link goes
    // Gives our side time to read the fragment before the close.
    std::this_thread::sleep_for(10ms);
    Peer.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return Recorder.Count("connected") == 2; }));
    EXPECT_EQ(Recorder.Count("disconnected"), 1u);
    ASSERT_TRUE(Peer.WaitForConnection(2, 5s));
    ASSERT_TRUE(Peer.SendRaw(F.data(), F.size()));  // still streaming on our side
    ASSERT_TRUE(WaitUntil([&] { return Recorder.GetPackets().size() == 1; }));
    EXPECT_EQ(Recorder.GetPackets()[0].Payload, Pattern(64, 6));
}

TEST_F(UE4ConnectionTest, OversizedFrameDropsTheLinkWhichReconnects)
{
    StartStreamingAndWait();
    FLogCapture Log;
    Bytes Bad = fakeue4::EncodeFrame(1, nullptr, 0);
    // One byte above the cap. The header alone is sent, so the link has to be dropped on the
    // claimed length without waiting for a payload.
    const uint32_t L = FUE4Connection::MaxFrameSize + 1;
    for (int I = 0; I < 4; ++I)
        Bad[9 + I] = static_cast<uint8_t>(L >> (8 * I));
    ASSERT_TRUE(Peer.SendRaw(Bad.data(), Bad.size()));
    ASSERT_TRUE(WaitUntil([&] { return Recorder.Count("connected") == 2; }));
    EXPECT_EQ(Recorder.Count("disconnected"), 1u);
    EXPECT_EQ(Log.Count("exceeds"), 1u);
    ASSERT_TRUE(Peer.WaitForConnection(2, 5s));
    // A normal frame on the new link shows that the refused header left nothing behind and that
    // streaming goes on.
    const Bytes Good = Frame(1, Pattern(10, 1));
    ASSERT_TRUE(Peer.SendRaw(Good.data(), Good.size()));
    ASSERT_TRUE(WaitUntil([&] { return Recorder.GetPackets().size() == 1; }));
}

// ---- bitrate-resolution table -----------------------------------------------

TEST(UE4DrcTable, ParseTable)
{
    struct FCase {
        const char* Text;
        std::vector<FDrcLevel> Rows;  // rows beyond these must be all zero
    };
    // The fields are NACK threshold, bitrate, width, height and frame rate. An empty text yields
    // this single row, whose size is 0x0.
    const FDrcLevel Default{0, 1500, 0, 0, 15};
    const FDrcLevel R0{0, 1500, 1080, 1440, 15}, R1{10, 1000, 600, 800, 15}, R2{20, 500, 600, 800, 15};
    std::string Twelve;
    std::vector<FDrcLevel> TwelveRows;
    // Writes twelve rows but expects the first ten, so surplus rows must be ignored without
    // disturbing those kept. Row 11, "11:111:21x31:12,", is one of the two dropped.
    for (int I = 0; I < 12; ++I) {
        Twelve += std::to_string(I) + ":" + std::to_string(100 + I) + ":" + std::to_string(10 + I) + "x" +
                  std::to_string(20 + I) + ":" + std::to_string(1 + I) + ",";
        if (I < 10)
            TwelveRows.push_back({I, 100 + I, 10 + I, 20 + I, 1 + I});
    }
    // A trailing comma adds no row, and numbers may have leading spaces and a sign. Text without
    // any number gives a row of zeros, not the default row. The last entry points into Twelve,
    // which therefore must stay unchanged while the table is in use.
    const FCase Cases[] = {
        {"", {Default}},
        {"0:1500:1080x1440:15,10:1000:600x800:15,20:500:600x800:15", {R0, R1, R2}},
        {"0:1500:1080x1440:15,10:1000:600x800:15,20:500:600x800:15,", {R0, R1, R2}},
        {" 5: -7:+3x 4:9", {{5, -7, 3, 4, 9}}},
        {"1:2:3x4", {{1, 2, 3, 4, 1}}},  // no third colon: the search restarts at the text's start
        {"abc", {{0, 0, 0, 0, 0}}},
        {Twelve.c_str(), TwelveRows},
    };
    for (const FCase& C : Cases) {
        SCOPED_TRACE(std::string("text \"") + C.Text + "\"");
        FRecorder Recorder;
        FUE4Connection Conn(Recorder);
        Conn.DrcString = C.Text;
        Conn.ParseUE4DRC();
        for (int I = 0; I < FUE4Connection::DrcLevelCount; ++I) {
            // Slots past the expected rows are compared with a zero row, so the whole table is
            // covered.
            const FDrcLevel Want = I < static_cast<int>(C.Rows.size()) ? C.Rows[I] : FDrcLevel();
            const FDrcLevel& Got = Conn.GetDrcLevel(I);
            EXPECT_EQ(Got.NackThreshold, Want.NackThreshold) << "row " << I;
            EXPECT_EQ(Got.BitrateKbps, Want.BitrateKbps) << "row " << I;
            EXPECT_EQ(Got.Width, Want.Width) << "row " << I;
            EXPECT_EQ(Got.Height, Want.Height) << "row " << I;
            EXPECT_EQ(Got.Framerate, Want.Framerate) << "row " << I;
        }
    }
}

TEST_F(UE4ConnectionTest, NackReportsChooseRowsAndSendResolutionThenRate)
{
    ConnectAndWait();
    struct FCase {
        const char* Text;
        int64_t NACKs;
        uint32_t Width, Height, Bitrate, Fps;
    };
    const char* Default = "0:1500:1080x1440:15,10:1000:600x800:15,20:500:600x800:15";
    // The chosen row is the last one reached whose threshold the count meets, equality included:
    // with thresholds 0, 10 and 20, a count of 9 takes row 0, 10 takes row 1 and 25 takes row 2.
    // The search stops at the first row that does not qualify. With thresholds 0, 20 and 10, a
    // count of 15 fails at 20 and stays on row 0, although the row behind it would fit. A count
    // below every threshold also gets row 0.
    const FCase Cases[] = {
        {Default, 9, 1080, 1440, 1500, 15},
        {Default, 10, 600, 800, 1000, 15},
        {Default, 25, 600, 800, 500, 15},
        {Default, -3, 1080, 1440, 1500, 15},
        {"0:1500:1x1:15,10:1000:2x2:0,20:500:3x3:15", 25, 1, 1, 1500, 15},  // absent row ends the table
        {"0:1500:1x1:15,20:1000:2x2:15,10:500:3x3:15", 15, 1, 1, 1500, 15},  // out of order
        {"5:900:7x8:12", 0, 7, 8, 900, 12},  // nothing qualifies: row 0
        {"", 100, 0, 0, 1500, 15},
    };
    for (const FCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Text) + " / " + std::to_string(C.NACKs));
        Loop.Run([&] {
            Conn->DrcString = C.Text;
            Conn->ParseUE4DRC();
        });
        Peer.ClearCommands();
        Conn->ReportListenerNACKs(C.NACKs);
        const auto Cmds = CommandsUpToMarker();
        ASSERT_EQ(Cmds.size(), 3u);
        // The resolution comes before the rate here; the watchdog's fallback sends them the other
        // way round.
        EXPECT_EQ(Cmds[0].Type, 51);
        EXPECT_EQ(Cmds[0].Width, C.Width);
        EXPECT_EQ(Cmds[0].Height, C.Height);
        // The bitrate is split with the low byte first: 900 becomes 132, 3.
        EXPECT_EQ(Cmds[1].Bytes, (Bytes{3, static_cast<uint8_t>(C.Bitrate), static_cast<uint8_t>(C.Bitrate >> 8)}));
        EXPECT_EQ(Cmds[2].Bytes, (Bytes{2, static_cast<uint8_t>(C.Fps)}));
    }
}

TEST_F(UE4ConnectionTest, NackReportLogLine)
{
    FLogCapture Log;
    // The value does not fit in 32 bits, so the line shows that the count is kept at full width
    // and with its sign. It is logged even without a link.
    Conn->ReportListenerNACKs(-12345678901LL);
    EXPECT_EQ(Log.Count("FUE4Connection::ReportListenerNACKs: -12345678901."), 1u);
}

// ---- watchdogs ----------------------------------------------------------------

TEST_F(UE4ConnectionTest, SilentPeerIsReportedThenDefaultRateIsSent)
{
    auto T = ShortTimings(true);
    T.WatchdogDelay = 100ms;  // the start commands are cleared before the first window
    Conn->SetTimings(T);
    FLogCapture Log;
    StartStreamingAndWait();
    // Both flags are set to true first, so the "false" read below must come from the watchdog.
    set_healthy_status_publishing_audio(true);
    set_healthy_status_publishing_video(true);
    // One window (10 steps of 5 ms) without bytes and without reports.
    ASSERT_TRUE(Peer.WaitForCommands(3, 5s));
    // Further windows may have ended by now, each with its own report, hence at least one.
    EXPECT_GE(Recorder.Count("disconnected"), 1u);
    EXPECT_EQ(HealthValue("publishing_audio"), "false");
    EXPECT_EQ(HealthValue("publishing_video"), "false");
    const auto Cmds = Peer.Commands();
    EXPECT_EQ(Cmds[0].Bytes, (Bytes{3, 220, 5}));
    EXPECT_EQ(Cmds[1].Bytes, (Bytes{2, 15}));
    EXPECT_EQ(Cmds[2].Width, 1080u);
    EXPECT_EQ(Cmds[2].Height, 1440u);
    const auto Lines = Log.Get();
    long Silent = -1, Default = -1;
    for (size_t I = 0; I < Lines.size(); ++I) {
        // The "10s" is fixed text in the message; the window in this test lasts 50 ms.
        if (Silent < 0 && Lines[I].find("FUE4Connection:: No packets from UE4(last 10s), treat as UE4 Disconnected.") != std::string::npos)
            Silent = static_cast<long>(I);
        if (Default < 0 && Lines[I].find("FUE4Connection::SetRate to Default.") != std::string::npos)
            Default = static_cast<long>(I);
    }
    ASSERT_GE(Silent, 0);
    // Compares the first occurrence of each line: within a window the silence is reported before
    // the default rate is set.
    EXPECT_GT(Default, Silent);
    // The link itself stays up.
    EXPECT_TRUE(Conn->IsConnected());
}

// Packets keep the silence report away, NACK reports the default rate. Each
// is fed alone, so that the other's line marks every window that ends. A
// fault shows in every window; a window in which a loaded machine paused the
// feeder throughout may show it once.
TEST_F(UE4ConnectionTest, TrafficAndReportsKeepTheWatchdogQuiet)
{
    struct FCase {
        const char* Name;
        bool bPackets;
        const char* Kept;    // the line the feed keeps away
        const char* Window;  // the line each window ends with
    };
    const FCase Cases[] = {
        {"packets", true, "No packets from UE4", "SetRate to Default"},
        {"reports", false, "SetRate to Default", "No packets from UE4"},
    };
    auto T = ShortTimings(true);
    T.WindowStep = 20ms;  // 200 ms windows
    Conn->SetTimings(T);
    constexpr size_t Windows = 5;
    ConnectAndWait();
    for (const FCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        FLogCapture Log;
        // Both cases share the recorder, so the second would otherwise count the packets of the
        // first.
        const size_t PacketsBefore = Recorder.GetPackets().size();
        Loop.Run([&] { Conn->StartStreaming(); });
        ASSERT_TRUE(Peer.WaitForStreaming(true, 5s));
        std::atomic<bool> Run{true};
        std::thread Feeder([&] {
            while (Run) {
                if (C.bPackets)
                    Peer.SendFrame(1, "x", 1);
                else
                    Conn->ReportListenerNACKs(0);
                std::this_thread::sleep_for(3ms);
            }
        });
        // Counts ended windows instead of sleeping, so a slow machine makes the test longer but
        // does not change what it checks. Five windows take about a second.
        const bool bEnded = WaitUntil([&] { return Log.Count(C.Window) >= Windows; }, 20s);
        Run = false;
        // Joined before the assertion below: leaving the test with a joinable thread would end the
        // whole process.
        Feeder.join();
        Loop.Run([&] { Conn->StopStreaming(); });
        ASSERT_TRUE(bEnded) << Log.Count(C.Window) << " windows ended";
        // The old watchdog must be gone before the next case, or its lines could land in that
        // case's log.
        ASSERT_TRUE(WaitUntil([&] { return Conn->RunningTimerCount() == 0; }));
        // Without this wait the next case could take the peer's old streaming state for its own
        // start.
        ASSERT_TRUE(Peer.WaitForStreaming(false, 5s));
        EXPECT_LE(Log.Count(C.Kept), 1u);
        if (C.bPackets) {
            // Shows that the feed really reached the connection, so that the quiet was earned.
            EXPECT_GT(Recorder.GetPackets().size() - PacketsBefore, 10u);
        }
    }
}

TEST_F(UE4ConnectionTest, StopEndsThePacketWatchdog)
{
    auto Timers = [&] { return Conn->RunningTimerCount(); };
    // In its first (60 s) sleep: the stop ends it at once.
    StartStreamingAndWait();
    ASSERT_TRUE(WaitUntil([&] { return Timers() == 1; }));  // the connect watch is over
    Loop.Run([&] { Conn->StopStreaming(); });
    // Two seconds is far below the 60 s sleep, so the timer can end in time only if the stop wakes
    // it.
    EXPECT_TRUE(WaitUntil([&] { return Timers() == 0; }, 2s));

    // Within its windows: the same, and nothing is sent afterwards.
    Conn->SetTimings(ShortTimings(true));
    FLogCapture Log;
    Loop.Run([&] { Conn->StartStreaming(); });
    // The peer must have seen this start, or its "stopped" below is the old one.
    ASSERT_TRUE(Peer.WaitForStreaming(true, 5s));
    ASSERT_TRUE(WaitUntil([&] { return Log.Count("SetRate to Default") > 0; }));
    Loop.Run([&] { Conn->StopStreaming(); });
    EXPECT_TRUE(WaitUntil([&] { return Timers() == 0; }, 2s));
    ASSERT_TRUE(Peer.WaitForStreaming(false, 5s));
    // Taken after the peer has seen the stop, the last command expected, so any later growth comes
    // from a watchdog still running.
    const size_t Sent = Peer.ReceivedBytes().size();
    std::this_thread::sleep_for(100ms);  // several windows
    EXPECT_EQ(Peer.ReceivedBytes().size(), Sent);
}

TEST(UE4ConnectionLongTimers, DestructionDoesNotWaitForTimers)
{
    // A 60 s connect watch and a 60 s first watchdog sleep are both running
    // when the connection goes: a destruction that waited for either would
    // take a minute.
    FFakeUE4 Peer;
    ASSERT_TRUE(Peer.StartListening());
    FRtcLoop Loop;
    FRecorder Recorder;
    std::unique_ptr<FUE4Connection> Conn;
    Loop.Run([&] {
        Conn = std::make_unique<FUE4Connection>(Recorder);
        FUE4Connection::FTimings T;
        T.ConnectTimeout = 60s;
        T.WatchdogDelay = 60s;
        Conn->SetTimings(T);
        Conn->Connect("127.0.0.1", Peer.Port());
    });
    ASSERT_TRUE(WaitUntil([&] { return Recorder.Count("connected") == 1; }));
    Loop.Run([&] { Conn->StartStreaming(); });
    // One is the connect watch, which keeps running after the link is up, and the other is the
    // watchdog's first sleep.
    ASSERT_EQ(Conn->RunningTimerCount(), 2);
    // The destruction runs on another thread so that this one can limit its wait to 10 s and
    // report a failure instead of hanging in the call.
    auto Done = std::async(std::launch::async, [&] { Loop.Run([&] { Conn.reset(); }); });
    EXPECT_EQ(Done.wait_for(10s), std::future_status::ready);
    // Conn, Loop and Recorder are used by that task, so it must have finished before they go out
    // of scope.
    Done.wait();
    EXPECT_EQ(Recorder.Count("timeout"), 0u);
}

TEST_F(UE4ConnectionTest, AgentServiceFeedsSilenceWhenNoPacketsCome)
{
    Conn->SetTimings(ShortTimings(true));
    // Set by hand so that the check below can tell that the agent service leaves this status
    // alone.
    set_healthy_status_ue4(HEALTHY_LINK_CONNECTED);
    Loop.Run([&] {
        // Streaming first: the watchdog ends at its first check without it.
        Conn->StartStreaming();
        Conn->StartVELKAgentService("as");
    });
    EXPECT_EQ(Recorder.Count("connected"), 1u);
    EXPECT_EQ(HealthValue("ue4"), "connected");  // untouched
    // The service reports "connected" to the observer without there being a link to the peer.
    EXPECT_FALSE(Conn->IsConnected());
    set_healthy_status_publishing_video(true);
    ASSERT_TRUE(WaitUntil([&] { return !Recorder.GetPackets().empty(); }));
    const auto P = Recorder.GetPackets()[0];
    EXPECT_EQ(P.Type, 0);
    // Silence is an ordinary type 0 packet with 480 zero bytes. Feeding it also clears the video
    // flag set above.
    EXPECT_EQ(P.Payload, Bytes(480, 0));
    EXPECT_EQ(HealthValue("publishing_video"), "false");
}

// While the agent's packets come, the watchdog adds no silence; once they
// stop, its silence shows that it was watching. A fault adds silence in every
// period; a period in which a loaded machine paused the agent throughout may
// show it once.
TEST_F(UE4ConnectionTest, AgentPacketsPassOnlyWhileStreamingAndKeepItQuiet)
{
    auto T = ShortTimings(true);
    T.PublishPeriod = 200ms;
    Conn->SetTimings(T);
    const uint8_t D[3] = {1, 2, 3};
    Conn->OnVELKASPacket(1, D, 3);  // not streaming yet: dropped
    EXPECT_TRUE(Recorder.GetPackets().empty());
    // Streaming before the service starts its watchdog, which otherwise ends
    // at its first check.
    Conn->StartStreaming();
    Loop.Run([&] { Conn->StartVELKAgentService("as"); });
    std::atomic<bool> Run{true};
    std::thread Agent([&] {
        while (Run) {
            Conn->OnVELKASPacket(0x104, D, 3);
            std::this_thread::sleep_for(5ms);
        }
    });
    // Five periods of 200 ms with a packet about every 5 ms, so each period should see plenty of
    // traffic.
    std::this_thread::sleep_for(5 * T.PublishPeriod);
    Run = false;
    Agent.join();
    // Marks where the agent's time ends: entries before it are judged as fed traffic, and later
    // ones show whether silence sets in.
    const size_t Fed = Recorder.GetPackets().size();
    auto IsSilence = [](const FRecorder::FPacket& P) { return P.Type == 0 && P.Payload == Bytes(480, 0); };
    ASSERT_TRUE(WaitUntil([&] {
        const auto Packets = Recorder.GetPackets();
        // Searches behind the mark alone, so silence from the agent's time does not count as
        // proof. The recorder only grows, which keeps the offset valid.
        return std::any_of(Packets.begin() + static_cast<long>(Fed), Packets.end(), IsSilence);
    }));
    const auto Packets = Recorder.GetPackets();
    size_t Silences = 0;
    for (size_t I = 0; I < Fed; ++I) {
        if (IsSilence(Packets[I])) {
            ++Silences;
            continue;
        }
        // The agent's type 0x104 is passed on as 4.
        EXPECT_EQ(Packets[I].Type, 4);  // low 8 bits of the agent's type
        EXPECT_EQ(Packets[I].Payload, (Bytes{1, 2, 3}));
    }
    EXPECT_LE(Silences, 1u);
    EXPECT_GT(Fed - Silences, 10u);
}

TEST_F(UE4ConnectionTest, PublishWatchdogEndsWhenStreamingNeverStarts)
{
    Conn->SetTimings(ShortTimings(true));
    Loop.Run([&] { Conn->StartVELKAgentService("as"); });
    // Its first check finds streaming off: it ends, the stub's Start too.
    ASSERT_TRUE(WaitUntil([&] { return Conn->RunningTimerCount() == 0; }));
    // Streaming that begins after the watchdog has ended does not bring it back: three periods of
    // 40 ms go by without silence being fed.
    Conn->StartStreaming();
    std::this_thread::sleep_for(120ms);  // would be several periods
    EXPECT_TRUE(Recorder.GetPackets().empty());
}

}  // namespace
