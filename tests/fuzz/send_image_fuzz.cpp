// The SDK's sendImage input on one long-lived conductor and so one
// long-lived image encoder, logged in, with the access units going on
// through the capturer to the send path of PacketiserSink.h. Memory must
// stay bounded over the whole run (the fuzz stage sets -rss_limit_mb).
//
// Input: byte 0 steers (bits 0-1 equal to 3: raw I420 pictures, otherwise
// JPEG or access units; bit 2: a new login first; bit 3: a new bitrate
// first), the rest is the caller's buffer.

#include <cstdint>

#include "Conductor.h"
#include "FuzzCommon.h"
#include "PacketiserSink.h"

namespace {

struct FEnv {
    FConductor Conductor{true};
    fuzz::FPacketiserSink Sink;

    FEnv()
    {
        Sink.Attach(Conductor);
        Conductor.transferRoomState(FConductor::VELK_ROOM_LOGGED_IN);
        Conductor.ImageEncoder.SetPictureSize(64, 48);
    }
};

FEnv& Env()
{
    static FEnv* E = new FEnv;
    return *E;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
    fuzz::MuteStdout();  // the JPEG decoder reports its failures there
    Env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0)
        return 0;
    FEnv& E = Env();
    const uint8_t Control = Data[0];
    E.Conductor.Settings->videoInFormat = (Control & 3) == 3 ? FJpegH264Encoder::VideoInFormatI420 : 0;
    if (Control & 4)
        E.Conductor.ImageEncoder.MarkNotReady();
    if (Control & 8)
        E.Conductor.ImageEncoder.SetVideoBitrate(100 + (Control >> 4) * 500);
    E.Conductor.sendImage(reinterpret_cast<const char*>(Data + 1), static_cast<int>(Size - 1));
    return 0;
}
