/*
 * Hands received H.264 frames on as they are: Decode reports the listening video as healthy,
 * copies the bytes to the DHA client if one exists and then calls the observer, all on the calling
 * thread. The factory matches sessions to decoders by order alone: AddSession queues a link and
 * the next CreateVideoDecoder takes the oldest, so sessions must be added in the order in which
 * their decoders are made.
 */
#include "VideoDecoder.h"

#include <string>

#include "HealthyServer.h"
#include "ProxyCommon.h"
#include "VELKAgents.h"
#include "VideoEncoder.h"
#include "modules/video_coding/include/video_error_codes.h"

// The ownership flag reads the member Session, not the moved-from InSession; this works because
// the class declares Session before bOwnsQualityControl.
FVideoDecoder::FVideoDecoder(IVideoDecoderObserver& InObserver, std::shared_ptr<FSessionEncoderLink> InSession)
    : Observer(InObserver)
    , Session(std::move(InSession))
    , bOwnsQualityControl(Session ? Session->IsInitialQualityController() : false)
{
}

FVideoDecoder::~FVideoDecoder()
{
    Release();
}

int32_t FVideoDecoder::Decode(const webrtc::EncodedImage& Image, bool bMissingFrames, int64_t RenderTimeMs)
{
    set_healthy_status_listening_video(true);
    if (VELKDHAClient* Dha = VELKDHAClient::getGlobalVELKDHAClient()) {
        const char* Bytes = reinterpret_cast<const char*>(Image.data());
        // A null data pointer is sent as an empty string, since building a std::string from null
        // and a length is undefined.
        Dha->send_image(Bytes ? std::string(Bytes, Image.size()) : std::string());
    }
    Observer.OnEncodedVideoData(Image, bMissingFrames, RenderTimeMs);
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t FVideoDecoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* InCallback)
{
    Callback = InCallback;
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t FVideoDecoder::Release()
{
    return WEBRTC_VIDEO_CODEC_OK;
}

webrtc::VideoDecoder::DecoderInfo FVideoDecoder::GetDecoderInfo() const
{
    DecoderInfo Info;
    Info.implementation_name = ImplementationName();
    Info.is_hardware_accelerated = false;
    return Info;
}

void FVideoDecoder::SetQualityControlOwnership(bool bOwnership)
{
    // An unchanged value returns early, so the log records real changes only.
    if (bOwnership == bOwnsQualityControl.load())
        return;
    LogQualityControlOwnershipChange(Session.get(), bOwnership);
    bOwnsQualityControl.store(bOwnership);
}

FVideoDecoderFactory::FVideoDecoderFactory(IVideoDecoderObserver& InObserver) : Observer(InObserver) {}

FVideoDecoderFactory::~FVideoDecoderFactory() = default;

std::vector<webrtc::SdpVideoFormat> FVideoDecoderFactory::GetSupportedFormats() const
{
    return {MakeH264PassThroughFormat()};
}

std::unique_ptr<webrtc::VideoDecoder> FVideoDecoderFactory::CreateVideoDecoder(const webrtc::SdpVideoFormat& Format)
{
    std::shared_ptr<FSessionEncoderLink> Session;
    {
        // The lock covers just the queue; when that is empty, Session stays null and the decoder
        // starts without quality control.
        std::lock_guard<std::mutex> Lock(PendingSessionsMutex);
        if (!PendingSessions.empty()) {
            Session = std::move(PendingSessions.front());
            PendingSessions.pop_front();
        }
    }
    return std::make_unique<FVideoDecoder>(Observer, std::move(Session));
}

void FVideoDecoderFactory::AddSession(FClientSessionBase& Session)
{
    std::lock_guard<std::mutex> Lock(PendingSessionsMutex);
    PendingSessions.push_back(Session.GetEncoderLink());
}
