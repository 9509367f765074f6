#include "VideoRoad.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <mutex>

#include "ProxyCommon.h"
#include "UE4Connection.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "common_video/h264/h264_common.h"
#include "rtc_base/thread.h"
#include "system_wrappers/include/field_trial.h"

namespace VideoRoad {

// ---- 1. Before the peer-connection factory exists --------------------------

// Figures: one 20 s run of a 1080p60 ~10 Mbit/s stream, fake UE4 -> proxy ->
// Janus -> aiortc subscriber, on this machine (CPU in s per media s).
constexpr char kFieldTrials[] =
    // The pacer and the packets it sends run on the worker thread instead of
    // a task queue of their own: CPU 0.36-0.41 -> 0.29-0.31, voluntary
    // context switches 62 k -> 38 k.
    "WebRTC-SendPacketsOnWorkerThread/Enabled/"
    // No congestion window: with the default (350 ms) the pacer stops and
    // every n-th frame is dropped whenever feedback lags behind the window;
    // UE4 cannot slow down for it, so each drop breaks the picture.
    "WebRTC-CongestionWindow/Disabled/"
    // The pacer sends at 5 times the estimate instead of 1.1 (1.1 is the
    // engine's default for video): an average unit leaves within a fifth
    // of its frame interval and a key frame does not queue those behind
    // it. Latency p99 295 -> 32 ms; 2.5 gave 210 ms, 10 gave 27 ms.
    "WebRTC-Video-Pacing/factor:5/"
    // (patched engine) A frame is encoded even when a newer one is queued
    // behind it: three units written together lost one or two, and an empty
    // frame after a unit cost that unit every time.
    "ZarnuRtc-EncodeQueuedFrames/Enabled/"
    // (patched engine) RTP packets of up to 1300 bytes instead of 1200 (1222
    // bytes of payload instead of 1122): 8 % fewer packets to protect and
    // send, and still inside a 1420-byte tunnel MTU with IPv6, SRTP and a
    // TURN relay on the way to a subscriber.
    "ZarnuRtc-VideoMtu/1300/";

void InitFieldTrials()
{
    webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials);
}

rtc::Thread* EngineThread()
{
    // One thread as network and worker thread: no hop between the two for
    // every packet. CPU 0.29-0.31 -> 0.25, voluntary context switches
    // 38 k -> 15 k. It lives as long as the process: peer connections may
    // end on any thread at any time, and each needs it to the last.
    static rtc::Thread* const Thread = [] {
        rtc::Thread* Made = rtc::Thread::CreateWithSocketServer().release();
        Made->SetName("zarnu_engine", nullptr);
        Made->Start();
        return Made;
    }();
    return Thread;
}

// ---- 2. The encoder: what it reports and what it hands over ----------------

webrtc::VideoEncoder::EncoderInfo PassThroughEncoderInfo()
{
    webrtc::VideoEncoder::EncoderInfo Info;
    // The engine must never ask for another resolution (UE4 chooses it), and
    // with its quality scaler off it drops no initial frames for their size.
    Info.scaling_settings = webrtc::VideoEncoder::ScalingSettings::kOff;
    Info.supports_native_handle = true;
    Info.implementation_name = "NV HD encoder";
    // A trusted rate controller: the engine's frame dropper stays off.
    Info.has_trusted_rate_controller = true;
    Info.is_hardware_accelerated = true;
    return Info;
}

FPacketizerFault FindPacketizerFault(rtc::ArrayView<const uint8_t> AccessUnit)
{
    const std::vector<webrtc::H264::NaluIndex> Nalus =
        webrtc::H264::FindNaluIndices(AccessUnit.data(), AccessUnit.size());
    if (Nalus.empty())
        return {"no NAL unit (no start code)", 0};
    for (const webrtc::H264::NaluIndex& Nalu : Nalus) {
        const uint8_t* First = AccessUnit.data() + Nalu.payload_start_offset;
        // The packetiser aborts on an empty fragment; a unit of zero bytes
        // becomes one as soon as the engine drops the NAL unit after it.
        if (std::all_of(First, First + Nalu.payload_size, [](uint8_t Byte) { return Byte == 0; }))
            return {Nalu.payload_size == 0 ? "an empty NAL unit" : "a NAL unit of zero bytes only", Nalu.start_offset};
    }
    return {};
}

void FProfileNote::Note(rtc::ArrayView<const uint8_t> Sps)
{
    // NAL header, profile_idc, constraint flags, level_idc.
    if (Sps.size() < 4)
        return;
    const uint32_t Id = (uint32_t(Sps[1]) << 16) | (uint32_t(Sps[2]) << 8) | Sps[3];
    if (Id == LastLogged)
        return;
    char Text[8];
    std::snprintf(Text, sizeof(Text), "%06" PRIx32, Id);
    const absl::optional<webrtc::H264ProfileLevelId> Parsed = webrtc::ParseH264ProfileLevelId(Text);
    if (Parsed && Parsed->profile == webrtc::H264Profile::kProfileConstrainedBaseline)
        return;
    LastLogged = Id;
    EG_LOG(LogDefault, Warning,
           "VideoRoad: the stream's H.264 profile-level-id is %s%s, not the offered 42e033 (constrained "
           "baseline); passed on unchanged",
           Text, Parsed ? "" : " (not a known profile)");
}

namespace {
// The image the encoder is handing to the engine on this thread right now.
thread_local const webrtc::EncodedImageBufferInterface* tUnitInFlight = nullptr;
} // namespace

FUnitInFlight::FUnitInFlight(const rtc::scoped_refptr<webrtc::EncodedImageBufferInterface>& Unit)
    : Previous(tUnitInFlight)
{
    tUnitInFlight = Unit.get();
}

FUnitInFlight::~FUnitInFlight()
{
    tUnitInFlight = Previous;
}

// ---- 3. The sender -----------------------------------------------------------

namespace {

class FKeepBytesTransformer : public webrtc::FrameTransformerInterface {
public:
    void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> Frame) override
    {
        rtc::scoped_refptr<webrtc::TransformedFrameCallback> Sink = FindSink(Frame->GetSsrc());
        if (!Sink) {
            EG_LOG(LogDefault, Error, "VideoRoad: encoded frame without a sender to take it dropped");
            return;
        }
        // The encoder hands the engine one image at a time and the engine
        // brings it here within that call, after its key-frame rewrite
        // (FrameEncodeMetadataWriter::UpdateBitstream): a buffer other than
        // the encoder's is a rewritten one.
        if (const webrtc::EncodedImageBufferInterface* Unit = tUnitInFlight) {
            if (Frame->GetData().data() != Unit->data())
                Frame->SetData(rtc::ArrayView<const uint8_t>(Unit->data(), Unit->size()));
        } else if (FPacketizerFault Fault = FindPacketizerFault(Frame->GetData())) {
            // Not from our encoder's call: look at what the packetiser gets.
            EG_LOG(LogDefault, Error, "VideoRoad: encoded frame of %zu bytes dropped: %s at offset %zu",
                   Frame->GetData().size(), Fault.What, Fault.Offset);
            return;
        }
        Sink->OnTransformedFrame(std::move(Frame));
    }

    void RegisterTransformedFrameCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> Callback) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        DefaultSink = std::move(Callback);
    }
    void RegisterTransformedFrameSinkCallback(rtc::scoped_refptr<webrtc::TransformedFrameCallback> Callback,
                                              uint32_t Ssrc) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Sinks[Ssrc] = std::move(Callback);
    }
    void UnregisterTransformedFrameCallback() override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        DefaultSink = nullptr;
    }
    void UnregisterTransformedFrameSinkCallback(uint32_t Ssrc) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Sinks.erase(Ssrc);
    }

private:
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> FindSink(uint32_t Ssrc)
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        auto It = Sinks.find(Ssrc);
        return It != Sinks.end() ? It->second : DefaultSink;
    }

    std::mutex Mutex;
    std::map<uint32_t, rtc::scoped_refptr<webrtc::TransformedFrameCallback>> Sinks;
    rtc::scoped_refptr<webrtc::TransformedFrameCallback> DefaultSink;
};

// Far above any table row, and small enough for bits per second in an int.
constexpr int64_t kMaxTableKbps = 1000000;

int64_t ClampKbps(int32_t Kbps)
{
    return std::clamp<int64_t>(Kbps, 0, kMaxTableKbps);
}

} // namespace

rtc::scoped_refptr<webrtc::FrameTransformerInterface> MakeKeepBytesTransformer()
{
    return rtc::make_ref_counted<FKeepBytesTransformer>();
}

FBitrateLimits BitrateLimitsFor(const FDrcLevel* Rows, int Count)
{
    FBitrateLimits Limits;
    if (!Rows || Count <= 0 || Rows[0].Framerate == 0 || ClampKbps(Rows[0].BitrateKbps) == 0)
        return Limits;
    int64_t Lowest = ClampKbps(Rows[0].BitrateKbps);
    int64_t Highest = Lowest;
    // The rows UE4 may be switched to: those up to the first absent one.
    for (int i = 1; i < Count && Rows[i].Framerate != 0; ++i) {
        const int64_t Kbps = ClampKbps(Rows[i].BitrateKbps);
        if (Kbps == 0)
            continue;
        Lowest = std::min(Lowest, Kbps);
        Highest = std::max(Highest, Kbps);
    }
    // Row 0 is where UE4 starts: the engine's default start of 300 kbit/s
    // under a 10 Mbit/s stream made a standing queue of 1.4 s in the pacer.
    Limits.StartBps = static_cast<int>(ClampKbps(Rows[0].BitrateKbps) * 1000);
    // UE4 never follows the engine's estimate down, so the estimate never
    // goes below the lowest rate UE4 may be sending at.
    Limits.MinBps = static_cast<int>(Lowest * 1000);
    // Twice the highest row: encoders overshoot their target and key frames
    // come in bursts; the pacer sends at 2.5 times the estimate. Measured
    // (10 Mbit/s stream, start 10 / max 20 Mbit/s): latency p50 1390 ->
    // 11 ms, frames 1087-1107 -> 1190-1194 of 1200.
    Limits.MaxBps = static_cast<int>(2 * Highest * 1000);
    return Limits;
}

void ConfigurePeerConnection(webrtc::PeerConnectionInterface& PeerConnection, const FBitrateLimits& Limits)
{
    if (Limits.MaxBps <= 0)
        return;
    webrtc::BitrateSettings Settings;
    Settings.min_bitrate_bps = Limits.MinBps;
    Settings.start_bitrate_bps = Limits.StartBps;
    Settings.max_bitrate_bps = Limits.MaxBps;
    webrtc::RTCError Error = PeerConnection.SetBitrate(Settings);
    if (!Error.ok())
        EG_LOG(LogDefault, Error, "VideoRoad: SetBitrate(%d, %d, %d) refused: %s", Limits.MinBps, Limits.StartBps,
               Limits.MaxBps, Error.message());
}

void ConfigureVideoSender(webrtc::RtpSenderInterface& Sender)
{
    // The engine rewrites every H.264 key frame (SPS VUI, AUDs dropped);
    // this puts the encoder's bytes back before packetisation.
    Sender.SetEncoderToPacketizerFrameTransformer(MakeKeepBytesTransformer());
}

void ConfigureVideoEncoding(webrtc::RtpSenderInterface& Sender, const FBitrateLimits& Limits)
{
    if (Limits.MaxBps <= 0)
        return;
    webrtc::RtpParameters Parameters = Sender.GetParameters();
    if (Parameters.encodings.empty()) {
        EG_LOG(LogDefault, Warning, "VideoRoad: the video sender has no encoding to set a bitrate on");
        return;
    }
    // Without it the engine caps a stream above 960x540 at 2500 kbit/s
    // (its resolution-based default), whatever SetBitrate allows.
    for (webrtc::RtpEncodingParameters& Encoding : Parameters.encodings)
        Encoding.max_bitrate_bps = Limits.MaxBps;
    webrtc::RTCError Error = Sender.SetParameters(Parameters);
    if (!Error.ok())
        EG_LOG(LogDefault, Error, "VideoRoad: max_bitrate_bps %d refused: %s", Limits.MaxBps, Error.message());
}

// ---- 5. How much UE4 may hand the engine -----------------------------------

namespace {
// Without a table: as for a 10 Mbit/s row (4 times it).
constexpr int64_t kFallbackAdmissionBps = 40000000;
} // namespace

FAdmissionBudget AdmissionBudgetFor(const FBitrateLimits& Limits)
{
    // Twice the engine's maximum (itself twice the highest row UE4 may be
    // commanded to), with a second of it as burst: a stream at the commanded
    // rate with its key frames and stalls never comes near it. Measured with
    // UE4 writing as fast as the socket takes it (10 Mbit/s row): without a
    // budget the engine queued 310-500 MB and spent 2.3 CPU s per s.
    const int64_t Bps = Limits.MaxBps > 0 ? 2 * int64_t(Limits.MaxBps) : kFallbackAdmissionBps;
    FAdmissionBudget Budget;
    Budget.BytesPerSecond = Bps / 8;
    Budget.BurstBytes = Bps / 8;
    return Budget;
}

bool StartsWithIdrSlice(rtc::ArrayView<const uint8_t> AccessUnit)
{
    const uint8_t* Data = AccessUnit.data();
    const size_t Size = AccessUnit.size();
    size_t I = 0;
    while (I + 3 < Size) {
        if (Data[I + 2] > 1) {
            I += 3;  // no start code ends at I + 2, I + 1 or I
            continue;
        }
        if (Data[I] != 0 || Data[I + 1] != 0 || Data[I + 2] != 1) {
            ++I;
            continue;
        }
        const uint8_t Type = Data[I + 3] & 0x1f;
        if (Type == static_cast<uint8_t>(webrtc::H264::NaluType::kIdr))
            return true;
        if (Type >= 1 && Type <= 4)  // a non-IDR slice or slice partition
            return false;
        I += 4;
    }
    return false;
}

} // namespace VideoRoad
