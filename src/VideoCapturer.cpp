#include "VideoCapturer.h"

#include <algorithm>

#include "H264FrameBuffer.h"
#include "ProxyCommon.h"
#include "api/video/video_frame.h"
#include "media/base/video_common.h"
#include "rtc_base/time_utils.h"

FNetworkVideoCapturer::FNetworkVideoCapturer() : Clock([] { return rtc::TimeMillis(); }) {}

FNetworkVideoCapturer::~FNetworkVideoCapturer()
{
    if (UnreportedUnits > 0)
        ReportDrops(LastRefillMs, false);
}

void FNetworkVideoCapturer::SetAdmissionBudget(const VideoRoad::FAdmissionBudget& InBudget)
{
    Budget = InBudget;
    Tokens = Budget.BurstBytes;
}

void FNetworkVideoCapturer::SetKeyFrameRequest(std::function<void()> Request)
{
    KeyFrameRequest = std::move(Request);
}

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
    if (!Admit(static_cast<const uint8_t*>(Data), Size))
        return;
    Deliver(static_cast<const uint8_t*>(Data), Size);
}

bool FNetworkVideoCapturer::Admit(const uint8_t* Bytes, uint32_t Size)
{
    const int64_t NowMs = Clock();
    if (!bRefillStarted) {
        bRefillStarted = true;
        LastRefillMs = NowMs;
    }
    if (NowMs > LastRefillMs) {
        const int64_t Refill = (NowMs - LastRefillMs) * Budget.BytesPerSecond / 1000;
        Tokens = std::min(Budget.BurstBytes, Tokens + Refill);
        LastRefillMs = NowMs;
    }
    // A unit that depends on a dropped one is useless to every listener:
    // once dropping, the stream resumes only at a key frame.
    const bool bFits = Tokens > 0;
    if (bFits && (!bAwaitingKeyFrame || VideoRoad::StartsWithIdrSlice(rtc::ArrayView<const uint8_t>(Bytes, Size)))) {
        Tokens -= Size;
        if (bAwaitingKeyFrame) {
            bAwaitingKeyFrame = false;
            ReportDrops(NowMs, true);
        }
        return true;
    }
    ++DroppedUnits;
    ++UnreportedUnits;
    UnreportedBytes += Size;
    // At most one request per interval, also across episodes: a flood that
    // resumes at every key frame would otherwise ask at every one.
    bAwaitingKeyFrame = true;
    if (!bKeyFrameRequested || NowMs - LastKeyFrameRequestMs >= VideoRoad::kKeyFrameRetryMs) {
        bKeyFrameRequested = true;
        LastKeyFrameRequestMs = NowMs;
        if (KeyFrameRequest)
            KeyFrameRequest();
    }
    ReportDrops(NowMs, false);
    return false;
}

void FNetworkVideoCapturer::ReportDrops(int64_t NowMs, bool bResumed)
{
    if (UnreportedUnits == 0 || (bReported && NowMs - LastReportMs < VideoRoad::kAdmissionLogIntervalMs))
        return;
    EG_LOG(LogDefault, Warning,
           "FNetworkVideoCapturer: %llu access units (%llu bytes) dropped: UE4 sends more than %lld kbit/s with "
           "%lld bytes of burst; %s (%llu dropped in all)",
           static_cast<unsigned long long>(UnreportedUnits), static_cast<unsigned long long>(UnreportedBytes),
           static_cast<long long>(Budget.BytesPerSecond * 8 / 1000), static_cast<long long>(Budget.BurstBytes),
           bResumed ? "resumed at a key frame" : "key frame requested, dropping until it comes",
           static_cast<unsigned long long>(DroppedUnits));
    UnreportedUnits = 0;
    UnreportedBytes = 0;
    LastReportMs = NowMs;
    bReported = true;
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
