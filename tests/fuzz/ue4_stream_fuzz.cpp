// The UE4 byte stream: scripted socket -> FAsyncConnection's reassembly ->
// FUE4Connection's framing -> the conductor's packet routing; video goes on
// through the capturer to the send path of PacketiserSink.h.
//
// Control bits (byte 0, see FuzzCommon.h): 5 stops streaming at the middle
// of the stream and starts it again at three quarters; 6 starts streaming
// only after the first chunk; 7 has the peer close at the end.

#include <cstdint>

#include "Conductor.h"
#include "FuzzCommon.h"
#include "PacketiserSink.h"
#include "UE4Connection.h"
#include "VideoCapturer.h"

namespace {

// The UE4 link's events: packets go to the conductor's routing; the link
// events would start the room login, which needs a real room service.
class FPacketsToConductor : public IUE4ConnectionObserver {
public:
    explicit FPacketsToConductor(FConductor& InConductor) : Conductor(InConductor) {}
    void OnUE4Connected() override {}
    void OnUE4Disconnected() override {}
    void OnUE4ConnecttingTimeOut() override {}
    void OnUE4Packet(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size) override
    {
        Conductor.OnUE4Packet(Type, Data, Size);
    }

private:
    FConductor& Conductor;
};

struct FEnv {
    fuzz::FStreamThread Thread;
    // SDK mode: reads no global and starts no link of its own.
    FConductor Conductor{true};
    fuzz::FPacketiserSink Sink;

    FEnv()
    {
        Sink.Attach(Conductor);
        // Audio as a publishing session has it: the device initialised for
        // recording (no transport registered: the blocks end there).
        Conductor.AudioDevice->bInsertDummyAudio = true;
        Conductor.AudioDevice->Init();
        Conductor.AudioDevice->InitRecording();
    }
};

FEnv& Env()
{
    // Never destroyed: the process ends with the fuzzer.
    static FEnv* E = new FEnv;
    return *E;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
    Env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    uint8_t Control;
    const uint8_t* Stream;
    size_t StreamSize;
    if (!fuzz::SplitInput(Data, Size, Control, Stream, StreamSize))
        return 0;
    FEnv& E = Env();

    FPacketsToConductor Observer(E.Conductor);
    FUE4Connection UE4(Observer);
    // No timer may fire within a run: the watchdogs only wait and end with it.
    FUE4Connection::FTimings Timings;
    Timings.ConnectTimeout = std::chrono::hours(1);
    Timings.WatchdogDelay = std::chrono::hours(1);
    UE4.SetTimings(Timings);
    UE4.GetConnection().SetReconnectDelayMs(0);
    UE4.Connect("127.0.0.1", 8124);

    const bool bLateStart = Control & 0x40;
    const bool bPause = Control & 0x20;
    if (!bLateStart)
        UE4.StartStreaming();
    fuzz::DeliverInChunks(E.Thread, Control, Stream, StreamSize, [&](size_t Delivered) {
        if (bLateStart && !UE4.IsStreaming() && !bPause)
            UE4.StartStreaming();
        if (bPause && Delivered >= StreamSize / 2 && Delivered < StreamSize * 3 / 4)
            UE4.StopStreaming();
        else if (!UE4.IsStreaming() && (!bPause || Delivered >= StreamSize * 3 / 4))
            UE4.StartStreaming();
    });
    if (Control & 0x80) {
        if (fuzz::FScriptedSocket* S = E.Thread.Server.Current())
            S->PeerClose(0);
        E.Thread.Pump();
    }
    UE4.StopStreaming();
    UE4.cleanupConnection();
    E.Thread.Pump();
    return 0;
}
