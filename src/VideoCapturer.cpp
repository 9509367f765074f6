#include "VideoCapturer.h"

#include "H264FrameBuffer.h"
#include "ProxyCommon.h"
#include "api/video/video_frame.h"
#include "media/base/video_common.h"
#include "rtc_base/time_utils.h"

FNetworkVideoCapturer::FNetworkVideoCapturer() : Clock([] { return rtc::TimeMillis(); }) {}

FNetworkVideoCapturer::~FNetworkVideoCapturer() = default;

void FNetworkVideoCapturer::SetClockForTesting(std::function<int64_t()> InClock)
{
    Clock = std::move(InClock);
}

bool FNetworkVideoCapturer::GetPreferredFourccs(std::vector<uint32_t>* Fourccs) const
{
    if (!Fourccs)
        return false;
    Fourccs->push_back(cricket::FOURCC_H264);
    return true;
}

void FNetworkVideoCapturer::ProcessPacket(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size)
{
    if (!Data && Size > 0) {
        EG_LOG(LogDefault, Error, "%s: null data of %u bytes dropped", "FNetworkVideoCapturer::ProcessPacket", Size);
        return;
    }
    // An empty unit carries nothing to send; in the engine it would only
    // take a frame's place.
    if (Size == 0) {
        EG_LOG(LogDefault, Warning, "%s: empty access unit dropped", "FNetworkVideoCapturer::ProcessPacket");
        return;
    }
    Deliver(static_cast<const uint8_t*>(Data), Size);
}

void FNetworkVideoCapturer::PrimeEncoder()
{
    Deliver(nullptr, 0);
}

void FNetworkVideoCapturer::Deliver(const uint8_t* Bytes, uint32_t Size)
{
    auto Buffer = rtc::make_ref_counted<FH264FrameBuffer>(Width, Height);

    // The engine drops frames whose timestamps do not strictly increase, so
    // a clock that stands still or steps back still moves them on by 1 ms.
    const int64_t NowMs = Clock();
    int64_t ElapsedMs = 0;
    if (FirstTimestampMs == 0)
        FirstTimestampMs = NowMs;
    else
        ElapsedMs = NowMs - FirstTimestampMs;
    const int64_t TimestampMs = ElapsedMs > LastTimestampMs ? ElapsedMs : LastTimestampMs + 1;
    LastTimestampMs = TimestampMs;

    Buffer->Buffer.assign(Bytes, Bytes + Size);

    webrtc::VideoFrame Frame = webrtc::VideoFrame::Builder()
                                   .set_video_frame_buffer(Buffer)
                                   .set_rotation(webrtc::kVideoRotation_0)
                                   .set_timestamp_us(TimestampMs * 1000)
                                   .set_timestamp_rtp(static_cast<uint32_t>(static_cast<uint64_t>(TimestampMs) * 90u))
                                   .set_ntp_time_ms(0)
                                   .build();
    // Never through AdaptFrame: a native frame cannot be scaled or cropped,
    // and every access unit must become exactly one frame.
    OnFrame(Frame);
}
