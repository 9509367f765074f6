#include "VideoEncoder.h"

#include "H264FrameBuffer.h"
#include "ProxyCommon.h"
#include "VideoRoad.h"
#include "api/video/encoded_image.h"
#include "api/video_codecs/h264_profile_level_id.h"
#include "common_video/h264/h264_common.h"
#include "modules/video_coding/include/video_error_codes.h"

namespace {
// Non-native frames come at the frame rate while a track is disabled: log
// the first and then one in this many.
constexpr uint64_t kDroppedFrameLogInterval = 300;
} // namespace

webrtc::SdpVideoFormat MakeH264PassThroughFormat()
{
    const absl::optional<std::string> ProfileLevelId = webrtc::H264ProfileLevelIdToString(
        webrtc::H264ProfileLevelId(webrtc::H264Profile::kProfileConstrainedBaseline, webrtc::H264Level::kLevel5_1));
    return webrtc::SdpVideoFormat("H264", {{"profile-level-id", ProfileLevelId.value_or("42e033")},
                                           {"level-asymmetry-allowed", "1"},
                                           {"packetization-mode", "1"}});
}

FVideoEncoder::FVideoEncoder(IVideoEncoderObserver& InObserver, std::shared_ptr<FSessionEncoderLink> InSession)
    : Observer(InObserver)
    , Session(std::move(InSession))
    , bOwnsQualityControl(Session ? Session->OwnsQualityControl() : false)
{
    CodecSpecificInfo.codecType = webrtc::kVideoCodecH264;
    CodecSpecificInfo.codecSpecific.H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    CodecSpecificInfo.codecSpecific.H264.temporal_idx = webrtc::kNoTemporalIdx;
    CodecSpecificInfo.codecSpecific.H264.base_layer_sync = false;
    CodecSpecificInfo.codecSpecific.H264.idr_frame = false;
}

FVideoEncoder::~FVideoEncoder()
{
    // The session must never reach an encoder the engine has destroyed.
    if (Session)
        Session->UnbindEncoder(this);
}

int FVideoEncoder::InitEncode(const webrtc::VideoCodec*, const webrtc::VideoEncoder::Settings&)
{
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t FVideoEncoder::RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* InCallback)
{
    Callback = InCallback;
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t FVideoEncoder::Release()
{
    Callback = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t FVideoEncoder::Encode(const webrtc::VideoFrame& Frame, const std::vector<webrtc::VideoFrameType>* FrameTypes)
{
    if (!Callback)
        return WEBRTC_VIDEO_CODEC_UNINITIALIZED;

    // Only our own native buffers carry an access unit; the engine makes I420
    // frames of its own (black frames of a disabled track, for one).
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> FrameBuffer = Frame.video_frame_buffer();
    if (!FrameBuffer || FrameBuffer->type() != webrtc::VideoFrameBuffer::Type::kNative) {
        if (DroppedFrames++ % kDroppedFrameLogInterval == 0)
            EG_LOG(LogDefault, Warning, "%s: frame without an H.264 access unit dropped (%llu so far)",
                   "FVideoEncoder::Encode", static_cast<unsigned long long>(DroppedFrames));
        return WEBRTC_VIDEO_CODEC_OK;
    }
    const FH264FrameBuffer& H264Buffer = static_cast<const FH264FrameBuffer&>(*FrameBuffer);
    const std::vector<uint8_t>& Bytes = H264Buffer.Buffer;
    // The capturer's priming frame (it drops the empty units it is given):
    // it only makes the engine create and configure this encoder.
    if (Bytes.empty())
        return WEBRTC_VIDEO_CODEC_OK;

    // The packetiser gets exactly these bytes (the sender's transformer undoes
    // the engine's key-frame rewrite); what it cannot take never reaches it.
    if (const VideoRoad::FPacketizerFault Fault = VideoRoad::FindPacketizerFault(Bytes)) {
        EG_LOG(LogDefault, Error, "%s: access unit of %zu bytes dropped: %s at offset %zu", "FVideoEncoder::Encode",
               Bytes.size(), Fault.What, Fault.Offset);
        return WEBRTC_VIDEO_CODEC_OK;
    }
    bool bKeyFrame = false;
    for (const webrtc::H264::NaluIndex& Nalu : webrtc::H264::FindNaluIndices(Bytes.data(), Bytes.size())) {
        const webrtc::H264::NaluType Type = webrtc::H264::ParseNaluType(Bytes[Nalu.payload_start_offset]);
        if (Type == webrtc::H264::NaluType::kIdr)
            bKeyFrame = true;
        else if (Type == webrtc::H264::NaluType::kSps)
            ProfileNote.Note(rtc::ArrayView<const uint8_t>(Bytes.data() + Nalu.payload_start_offset, Nalu.payload_size));
    }

    // The key frame itself comes later, from UE4; only the session that
    // controls UE4's quality may ask for it.
    if (!bKeyFrame && FrameTypes && !FrameTypes->empty() &&
        (*FrameTypes)[0] == webrtc::VideoFrameType::kVideoFrameKey && bOwnsQualityControl.load())
        Observer.ForceKeyFrame();

    EncodedImage._encodedWidth = static_cast<uint32_t>(H264Buffer.width());
    EncodedImage._encodedHeight = static_cast<uint32_t>(H264Buffer.height());
    EncodedImage.SetTimestamp(Frame.timestamp());
    EncodedImage.ntp_time_ms_ = Frame.ntp_time_ms();
    EncodedImage.capture_time_ms_ = Frame.render_time_ms();
    EncodedImage.timing_.flags = webrtc::VideoSendTiming::kInvalid;
    EncodedImage.content_type_ = webrtc::VideoContentType::UNSPECIFIED;
    EncodedImage.rotation_ = Frame.rotation();
    EncodedImage._frameType = bKeyFrame ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    // The engine may keep the buffer after the callback: a new one per frame.
    rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> Unit =
        webrtc::EncodedImageBuffer::Create(Bytes.data(), Bytes.size());
    EncodedImage.SetEncodedData(Unit);
    CodecSpecificInfo.codecSpecific.H264.idr_frame = bKeyFrame;

    VideoRoad::FUnitInFlight InFlight(Unit);
    Callback->OnEncodedImage(EncodedImage, &CodecSpecificInfo);
    return WEBRTC_VIDEO_CODEC_OK;
}

void FVideoEncoder::SetRates(const RateControlParameters& Parameters)
{
    // UE4's bitrate and frame rate follow the listeners' NACK reports. A
    // bitrate at all means the engine now encodes what it is given (it
    // drops every frame before that): UE4 may start.
    if (Parameters.bitrate.get_sum_bps() > 0 && Session)
        Session->MarkVideoPathReady();
}

webrtc::VideoEncoder::EncoderInfo FVideoEncoder::GetEncoderInfo() const
{
    return VideoRoad::PassThroughEncoderInfo();
}

void FVideoEncoder::SetQualityControlOwnership(bool bOwnership)
{
    if (bOwnership == bOwnsQualityControl.load())
        return;
    LogQualityControlOwnershipChange(Session.get(), bOwnership);
    bOwnsQualityControl.store(bOwnership);
    if (Session)
        Session->StoreQualityControl(bOwnership);
}

FVideoEncoderFactory::FVideoEncoderFactory(IVideoEncoderObserver& InObserver) : Observer(InObserver) {}

FVideoEncoderFactory::~FVideoEncoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> FVideoEncoderFactory::GetSupportedFormats() const
{
    return {MakeH264PassThroughFormat()};
}

std::unique_ptr<webrtc::VideoEncoder> FVideoEncoderFactory::CreateVideoEncoder(const webrtc::SdpVideoFormat& Format)
{
    std::shared_ptr<FSessionEncoderLink> Session;
    {
        std::lock_guard<std::mutex> Lock(PendingSessionsMutex);
        if (!PendingSessions.empty()) {
            Session = std::move(PendingSessions.front());
            PendingSessions.pop_front();
            if (Session->IsPublisher())
                PublisherSession = Session;
        } else {
            // The engine makes a new encoder for a sender that already had one
            // (a reconfiguration): its session is no longer queued.
            Session = PublisherSession.lock();
        }
    }
    if (Session)
        EG_LOG(LogDefault, Log, "%s: %s for ClientId=%llu", "CreateVideoEncoder", Format.name.c_str(),
               static_cast<unsigned long long>(Session->GetClientId()));
    else
        EG_LOG(LogDefault, Warning, "%s: %s with no session queued: key-frame requests are not passed on",
               "CreateVideoEncoder", Format.name.c_str());

    auto Encoder = std::make_unique<FVideoEncoder>(Observer, Session);
    if (Session)
        Session->BindEncoder(Encoder.get());
    return Encoder;
}

void FVideoEncoderFactory::AddSession(FClientSessionBase& Session)
{
    std::lock_guard<std::mutex> Lock(PendingSessionsMutex);
    PendingSessions.push_back(Session.GetEncoderLink());
    if (Session.GetEncoderLink()->IsPublisher())
        PublisherSession = Session.GetEncoderLink();
}

void FVideoEncoderFactory::RemoveSession(FClientSessionBase& Session)
{
    std::lock_guard<std::mutex> Lock(PendingSessionsMutex);
    const std::shared_ptr<FSessionEncoderLink>& Link = Session.GetEncoderLink();
    for (auto It = PendingSessions.begin(); It != PendingSessions.end();) {
        if (*It == Link)
            It = PendingSessions.erase(It);
        else
            ++It;
    }
    if (PublisherSession.lock() == Link)
        PublisherSession.reset();
}

size_t FVideoEncoderFactory::GetPendingSessionCount() const
{
    std::lock_guard<std::mutex> Lock(PendingSessionsMutex);
    return PendingSessions.size();
}
