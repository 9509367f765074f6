// FAsyncConnection against the fake UE4 peer: consumption and reassembly,
// reconnecting, Disconnect, and sends from other threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "AsyncConnection.h"
#include "LogCapture.h"
#include "FakeUE4.h"
#include "RtcLoop.h"
#include "rtc_base/physical_socket_server.h"

using namespace std::chrono_literals;
using fakeue4::FFakeUE4;
using testloop::FRtcLoop;
using testloop::WaitUntil;

namespace {

// Messages are a 32-bit little-endian length and that many bytes.
std::vector<uint8_t> Message(uint32_t Size, uint8_t Seed)
{
    std::vector<uint8_t> M(4 + Size);
    // Size 1000 is 0x3E8, so the header bytes are E8 03 00 00.
    for (int I = 0; I < 4; ++I)
        M[I] = static_cast<uint8_t>(Size >> (8 * I));
    // The payload climbs by 7 per byte from Seed, so shifted or mixed-up bytes show when a whole
    // message is compared.
    for (uint32_t I = 0; I < Size; ++I)
        M[4 + I] = static_cast<uint8_t>(Seed + I * 7);
    return M;
}

// Observer that records each callback for the test thread to inspect. The callbacks run on the
// loop thread, so tests go through With to read or change the fields while the connection is live.
class FRecorder : public IAsyncConnectionObserver {
public:
    struct FCall {
        uint32_t Size;
        uint32_t Used;
    };
    void OnConnect() override
    {
        std::lock_guard<std::recursive_mutex> Lock(Mtx);
        ++Connects;
    }
    // Takes at most one message per call and returns its full length, or 0 when the header or the
    // payload is still incomplete. A return of 0 leaves the bytes with the connection, which
    // offers them again together with what arrives later.
    uint32_t OnRead(const uint8_t* Data, uint32_t Size) override
    {
        std::lock_guard<std::recursive_mutex> Lock(Mtx);
        uint32_t Used = 0;
        if (Size >= 4) {
            const uint32_t L = Data[0] | (Data[1] << 8) | (Data[2] << 16) | (static_cast<uint32_t>(Data[3]) << 24);
            // Comparing Size - 4 with L, rather than Size with 4 + L, cannot wrap for a huge L;
            // the test above guarantees that Size is at least 4.
            if (Size - 4 >= L) {
                Used = 4 + L;
                // The bytes are copied before DropLink can run below, so the record does not
                // depend on the connection's buffer afterwards.
                Messages.emplace_back(Data, Data + Used);
            }
        }
        Calls.push_back({Size, Used});
        if (Used && DropOnMessage) {
            // Cleared before the call, so one request drops one link and messages on the next
            // connection are taken normally.
            DropOnMessage = false;
            Connection->DropLink(-7);
        }
        return Used;
    }
    void OnDisconnect(int Error) override
    {
        std::lock_guard<std::recursive_mutex> Lock(Mtx);
        Disconnects.push_back(Error);
    }

    // Runs Fn under the lock and passes on its result. An ASSERT inside Fn leaves just that
    // lambda, not the test around it.
    template <typename F>
    auto With(F&& Fn)
    {
        std::lock_guard<std::recursive_mutex> Lock(Mtx);
        return Fn();
    }

    std::recursive_mutex Mtx;  // DropLink calls back in
    int Connects = 0;
    std::vector<int> Disconnects;
    std::vector<FCall> Calls;
    std::vector<std::vector<uint8_t>> Messages;
    bool DropOnMessage = false;
    FAsyncConnection* Connection = nullptr;
};

class AsyncConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Peer.Valid());
        Loop.Run([&] {
            Connection = std::make_unique<FAsyncConnection>("Test", Recorder);
            Connection->SetReconnectDelayMs(10);
        });
        Recorder.Connection = Connection.get();
    }
    void TearDown() override
    {
        Loop.Run([&] { Connection.reset(); });
    }
    void Connect()
    {
        Loop.Run([&] { Connection->Connect("127.0.0.1", Peer.Port()); });
    }
    void ConnectAndWait()
    {
        ASSERT_TRUE(Peer.StartListening());
        Connect();
        ASSERT_TRUE(WaitUntil([&] { return Recorder.With([&] { return Recorder.Connects == 1; }); }));
        ASSERT_TRUE(Peer.WaitForConnection(1, 5s));
    }
    // Sends Bytes while the loop is held, so that they are read in one event.
    void SendWhileLoopHeld(const std::vector<uint8_t>& Bytes)
    {
        std::promise<void> Sent;
        std::shared_future<void> Done = Sent.get_future().share();
        Loop.Get()->PostTask([Done] { Done.wait(); });
        const bool bDelivered = Peer.SendRaw(Bytes.data(), Bytes.size()) && Peer.WaitUntilDelivered(5s);
        Sent.set_value();
        Loop.Flush();
        ASSERT_TRUE(bDelivered);
    }
    size_t MessageCount()
    {
        return Recorder.With([&] { return Recorder.Messages.size(); });
    }

    FFakeUE4 Peer;
    FRtcLoop Loop;
    FRecorder Recorder;
    std::unique_ptr<FAsyncConnection> Connection;
};

TEST_F(AsyncConnectionTest, SplitMessageWaitsUntilComplete)
{
    ConnectAndWait();
    const std::vector<uint8_t> M = Message(1000, 3);
    // Each piece goes once all before it has been offered: four reads at least.
    constexpr size_t Piece = 300;
    for (size_t From = 0; From < M.size(); From += Piece) {
        const size_t To = std::min(From + Piece, M.size());
        ASSERT_TRUE(Peer.SendRaw(M.data() + From, To - From));
        ASSERT_TRUE(WaitUntil([&] {
            return Recorder.With([&] { return !Recorder.Calls.empty() && Recorder.Calls.back().Size == To; });
        }));
    }
    Recorder.With([&] {
        ASSERT_EQ(Recorder.Messages.size(), 1u);
        EXPECT_EQ(Recorder.Messages[0], M);
        ASSERT_GE(Recorder.Calls.size(), 4u);
        for (size_t I = 0; I + 1 < Recorder.Calls.size(); ++I)
            EXPECT_EQ(Recorder.Calls[I].Used, 0u);
        EXPECT_EQ(Recorder.Calls.back().Size, M.size());
        EXPECT_EQ(Recorder.Calls.back().Used, M.size());
    });
}

TEST_F(AsyncConnectionTest, SeveralMessagesAndTailInOneEvent)
{
    ConnectAndWait();
    // With their headers the messages take 14, 4, 5004 and 44 bytes. B has no payload, which
    // checks that a bare header counts as a complete message.
    const auto A = Message(10, 1), B = Message(0, 2), C = Message(5000, 3), D = Message(40, 4);
    std::vector<uint8_t> Bytes;
    for (const auto* M : {&A, &B, &C})
        Bytes.insert(Bytes.end(), M->begin(), M->end());
    Bytes.insert(Bytes.end(), D.begin(), D.begin() + 20);
    SendWhileLoopHeld(Bytes);
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 3; }));
    Recorder.With([&] {
        // 14 + 4 + 5004 + 20 bytes make 5042. The offers are 5042 (14 used), 5028 (4 used), 5024
        // (5004 used) and 20 (none used), which ends the round.
        ASSERT_EQ(Recorder.Calls.size(), 4u);
        const size_t Total = Bytes.size();
        EXPECT_EQ(Recorder.Calls[0].Size, Total);
        EXPECT_EQ(Recorder.Calls[0].Used, A.size());
        EXPECT_EQ(Recorder.Calls[1].Size, Total - A.size());
        EXPECT_EQ(Recorder.Calls[1].Used, B.size());
        EXPECT_EQ(Recorder.Calls[2].Used, C.size());
        EXPECT_EQ(Recorder.Calls[3].Size, 20u);
        EXPECT_EQ(Recorder.Calls[3].Used, 0u);
        EXPECT_EQ(Recorder.Messages[2], C);
    });
    // The tail waits; the rest completes it, and nothing is offered twice.
    ASSERT_TRUE(Peer.SendRaw(D.data() + 20, D.size() - 20));
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 4; }));
    Loop.Flush();
    Recorder.With([&] {
        EXPECT_EQ(Recorder.Messages[3], D);
        // Another offer after D would become the last call, and its Used would not be D's 44
        // bytes.
        EXPECT_EQ(Recorder.Calls.back().Used, D.size());
    });
}

TEST_F(AsyncConnectionTest, MessageLargerThanScratchBuffer)
{
    ConnectAndWait();
    const auto Big = Message(3 * FAsyncConnection::ReadChunkSize + 300000, 9);
    ASSERT_TRUE(Peer.SendRaw(Big.data(), Big.size()));
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 1; }));
    Recorder.With([&] {
        EXPECT_EQ(Recorder.Messages[0], Big);
        EXPECT_EQ(Recorder.Calls.back().Size, Big.size());
    });
}

TEST_F(AsyncConnectionTest, RefusedThenLateListenerConnectsSilently)
{
    FLogCapture Log;
    Connect();
    // Several refused attempts, none reported.
    ASSERT_TRUE(WaitUntil([&] { return Log.Count("Connecting to Test 127.0.0.1:") >= 3; }));
    EXPECT_FALSE(Connection->IsConnected());
    ASSERT_TRUE(Peer.StartListening());
    ASSERT_TRUE(WaitUntil([&] { return Recorder.With([&] { return Recorder.Connects == 1; }); }));
    EXPECT_TRUE(Connection->IsConnected());
    Recorder.With([&] {
        EXPECT_TRUE(Recorder.Disconnects.empty());
    });
}

TEST_F(AsyncConnectionTest, LostLinkReconnectsWithEmptyBuffer)
{
    ConnectAndWait();
    const auto M = Message(100, 5);
    // Half a message, then the peer goes away.
    ASSERT_TRUE(Peer.SendRaw(M.data(), 50));
    // Waiting for the first offer makes sure the half was read before the link closes; otherwise
    // there might be nothing left over to clear.
    ASSERT_TRUE(WaitUntil([&] { return Recorder.With([&] { return !Recorder.Calls.empty(); }); }));
    Peer.CloseClient();
    ASSERT_TRUE(WaitUntil([&] { return Recorder.With([&] { return Recorder.Connects == 2; }); }));
    ASSERT_TRUE(Peer.WaitForConnection(2, 5s));
    Recorder.With([&] {
        EXPECT_EQ(Recorder.Disconnects.size(), 1u);
    });
    // The old half must not be glued to the new connection's bytes.
    ASSERT_TRUE(Peer.SendRaw(M.data(), M.size()));
    ASSERT_TRUE(WaitUntil([&] { return MessageCount() == 1; }));
    Recorder.With([&] {
        // With the old 50 bytes kept, the first message would be those plus the first 54 new ones,
        // which differs from M.
        EXPECT_EQ(Recorder.Messages[0], M);
    });
}

TEST_F(AsyncConnectionTest, DisconnectStopsReconnectingAndTellsNobody)
{
    ConnectAndWait();
    Loop.Run([&] { Connection->Disconnect(); });
    EXPECT_FALSE(Connection->IsConnected());
    ASSERT_TRUE(Peer.WaitForDisconnect(5s));
    std::this_thread::sleep_for(80ms);  // many reconnect delays
    // The count stays at 1 after eight times the 10 ms delay, so no retry was left running by
    // Disconnect.
    EXPECT_EQ(Peer.ConnectionCount(), 1);
    Recorder.With([&] {
        EXPECT_TRUE(Recorder.Disconnects.empty());
    });
    const uint8_t B = 4;
    Connection->Send(&B, 1);  // no socket: nothing happens
}

TEST_F(AsyncConnectionTest, CallsBeforeConnectAndBadAddressAreHarmless)
{
    FLogCapture Log;
    const uint8_t B = fakeue4::CmdKeyFrame;
    Connection->Send(&B, 1);
    Loop.Run([&] { Connection->Disconnect(); });
    Loop.Run([&] { Connection->Connect("localhost", Peer.Port()); });
    EXPECT_EQ(Log.Count("is not a numeric IP address"), 1u);
    EXPECT_EQ(Log.Count("Connecting to Test"), 0u) << "an attempt for an address that is not one";
    Connection->Send(&B, 1);
    EXPECT_FALSE(Connection->IsConnected());
    // None of it was kept for a later link: the first one carries only what
    // is sent on it, and the observer heard of nothing before it.
    ConnectAndWait();
    const uint8_t Start = fakeue4::CmdStart;
    Connection->Send(&Start, 1);
    ASSERT_TRUE(Peer.WaitFor(
        [](const std::vector<fakeue4::FCommand>& Got) {
            return std::any_of(Got.begin(), Got.end(),
                               [](const fakeue4::FCommand& C) { return C.Type == fakeue4::CmdStart; });
        },
        5s));
    EXPECT_EQ(Peer.ReceivedBytes(), std::vector<uint8_t>{fakeue4::CmdStart});
    Recorder.With([&] {
        EXPECT_TRUE(Recorder.Disconnects.empty());
        EXPECT_TRUE(Recorder.Calls.empty());
    });
}

TEST_F(AsyncConnectionTest, ImmediateConnectFailureRetriesAfterPauses)
{
    // The kernel refuses a TCP connect to the broadcast address at once,
    // without sending anything.
    // Three attempts take two pauses of 25 ms at least (less a millisecond
    // each: the loop's timers count whole ones); without them, a few
    // milliseconds.
    FLogCapture Log;
    Connection->SetReconnectDelayMs(25);
    const auto Start = std::chrono::steady_clock::now();
    Loop.Run([&] { Connection->Connect("255.255.255.255", 80); });
    ASSERT_TRUE(WaitUntil([&] { return Log.Count("Connecting to Test 255.255.255.255:80") >= 3; }));
    const auto Took = std::chrono::steady_clock::now() - Start;
    Loop.Run([&] { Connection->Disconnect(); });
    EXPECT_GE(Took, 40ms) << "attempts without a pause";
    Recorder.With([&] {
        EXPECT_EQ(Recorder.Connects, 0);
        EXPECT_TRUE(Recorder.Disconnects.empty());
    });
}

TEST_F(AsyncConnectionTest, ObserverDroppingTheLinkGetsAFreshConnection)
{
    ConnectAndWait();
    // Set under the lock because OnRead reads the flag on the loop thread.
    Recorder.With([&] { return Recorder.DropOnMessage = true; });
    const auto A = Message(10, 1), B = Message(10, 2);
    std::vector<uint8_t> Both(A);
    Both.insert(Both.end(), B.begin(), B.end());
    // Both 14-byte messages must arrive in one event, so that B is already buffered when the
    // observer drops the link while handling A.
    SendWhileLoopHeld(Both);
    ASSERT_TRUE(WaitUntil([&] { return Recorder.With([&] { return Recorder.Connects == 2; }); }));
    Recorder.With([&] {
        // B was behind the drop: it is gone with the link.
        EXPECT_EQ(Recorder.Messages.size(), 1u);
        // The code given to DropLink reaches OnDisconnect unchanged, and exactly once.
        EXPECT_EQ(Recorder.Disconnects, std::vector<int>{-7});
    });
}

TEST_F(AsyncConnectionTest, SendsFromManyThreadsNeverInterleave)
{
    ConnectAndWait();
    constexpr int Threads = 4, PerThread = 200;
    std::vector<std::thread> Senders;
    for (int T = 0; T < Threads; ++T)
        Senders.emplace_back([&, T] {
            for (int I = 0; I < PerThread; ++I) {
                // The value carries thread and sequence number: 2017 is number 17 of thread 2,
                // sent as the bytes 3, E1, 07. PerThread must stay below 1000, and the largest
                // value, 3199, fits 16 bits.
                const uint16_t V = static_cast<uint16_t>(T * 1000 + I);
                const uint8_t Cmd[3] = {3, static_cast<uint8_t>(V), static_cast<uint8_t>(V >> 8)};
                Connection->Send(Cmd, 3);
            }
        });
    for (auto& S : Senders)
        S.join();
    ASSERT_TRUE(Peer.WaitForCommands(Threads * PerThread, 5s));
    std::vector<int> Next(Threads, 0);
    for (const auto& C : Peer.Commands()) {
        ASSERT_EQ(C.Type, fakeue4::CmdBitrate);
        const int T = static_cast<int>(C.Value / 1000);
        ASSERT_LT(T, Threads);
        // Threads may mix freely, but each one's numbers must arrive as 0, 1, 2 and so on. A torn
        // command would give a wrong type, thread or number.
        EXPECT_EQ(static_cast<int>(C.Value % 1000), Next[T]++) << "out of order for thread " << T;
    }
}

// A flush posted from another thread into a loop that then ends unrun is
// never carried out. The SDK's connection outlives each session's loop:
// commands sent from other threads in the next session must still leave.
TEST_F(AsyncConnectionTest, SendsFromOtherThreadsLeaveAfterTheirLoopEnded)
{
    ASSERT_TRUE(Peer.StartListening());
    Loop.Run([&] { Connection.reset(); });  // this test brings its own loops
    Connection = std::make_unique<FAsyncConnection>("Test", Recorder);
    Recorder.Connection = Connection.get();
    // One session: a loop on its own thread that serves until Done holds.
    auto Session = [&](const std::function<bool()>& Done) {
        std::thread([&] {
            rtc::PhysicalSocketServer SocketServer;
            rtc::AutoSocketServerThread SessionLoop(&SocketServer);
            Connection->Connect("127.0.0.1", Peer.Port());
            const auto Deadline = std::chrono::steady_clock::now() + 5s;
            while (!Done() && std::chrono::steady_clock::now() < Deadline)
                SessionLoop.ProcessMessages(5);
            Connection->Disconnect();
        }).join();
    };
    const auto SendFromAnotherThread = [&](uint8_t Value) {
        const uint8_t Cmd[3] = {3, Value, 0};
        std::thread([&] { Connection->Send(Cmd, 3); }).join();
    };
    // The first session ends right after a command was queued from another
    // thread: the loop goes with the flush task unrun.
    bool Queued = false;
    Session([&] {
        if (!Recorder.With([&] { return Recorder.Connects == 1; }))
            return false;
        if (!Queued) {
            SendFromAnotherThread(1);
            Queued = true;
        }
        return true;
    });
    ASSERT_TRUE(Queued);
    // The next session on a new loop: its commands leave.
    Peer.ClearCommands();
    int Sent = 0;
    Session([&] {
        if (!Recorder.With([&] { return Recorder.Connects == 2; }))
            return false;
        if (Sent < 2 && Peer.Commands().size() == static_cast<size_t>(Sent))
            SendFromAnotherThread(static_cast<uint8_t>(7 + Sent++));
        return Peer.Commands().size() == 2;
    });
    auto Commands = Peer.Commands();
    ASSERT_EQ(Commands.size(), 2u) << "commands sent from another thread never left";
    EXPECT_EQ(Commands[0].Value, 7u);
    EXPECT_EQ(Commands[1].Value, 8u);
    Loop.Run([&] { Connection.reset(); });
    Connection = std::make_unique<FAsyncConnection>("Test", Recorder);  // for TearDown
}

TEST_F(AsyncConnectionTest, ShortWritesAreFinishedInOrder)
{
    ConnectAndWait();
    Peer.SetReadPaused(true);
    // Far more than the socket buffers take while the peer does not read.
    std::vector<uint8_t> Expected;
    std::vector<uint8_t> Chunk(4000);
    for (int I = 0; I < 200; ++I) {
        for (size_t J = 0; J < Chunk.size(); ++J)
            Chunk[J] = static_cast<uint8_t>(I * 31 + J);
        // Run returns after the send, so Chunk can be refilled in the next round. 200 rounds make
        // 800000 bytes.
        Loop.Run([&] { Connection->Send(Chunk.data(), static_cast<uint32_t>(Chunk.size())); });
        Expected.insert(Expected.end(), Chunk.begin(), Chunk.end());
    }
    Peer.SetReadPaused(false);
    ASSERT_TRUE(WaitUntil([&] { return Peer.ReceivedBytes().size() >= Expected.size(); }));
    EXPECT_TRUE(Peer.ReceivedBytes() == Expected);
}

TEST_F(AsyncConnectionTest, DestroyedWhileRetryingIsSafe)
{
    Loop.Run([&] { Connection->SetReconnectDelayMs(200); });
    Connect();
    std::this_thread::sleep_for(50ms);  // refused at once on loopback: a retry waits
    Loop.Run([&] { Connection.reset(); });
    // The peer now listens: a retry that outlived its connection would be
    // accepted.
    ASSERT_TRUE(Peer.StartListening());
    std::this_thread::sleep_for(500ms);  // well past the retry
    Loop.Flush();
    EXPECT_EQ(Peer.ConnectionCount(), 0);
}

}  // namespace
