#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ClientSessionBase.h"
#include "CmdLine.h"
#include "VideoRoad.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_encoder.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "modules/video_coding/include/video_codec_interface.h"

// Requests of the pass-through encoder to the video source (UE4).
class ZARNU_API IVideoEncoderObserver {
public:
    virtual void ForceKeyFrame() = 0;
    // Never called by the encoder: UE4's rates follow the listeners' NACK
    // reports, not the engine's estimates.
    virtual void SetRate(uint32_t BitrateKbps, uint32_t Framerate) = 0;

protected:
    ~IVideoEncoderObserver() = default;
};

// The one format both codec factories offer: H.264 Constrained Baseline 5.1,
// non-interleaved packetisation.
webrtc::SdpVideoFormat MakeH264PassThroughFormat();

// Takes the access unit out of each FH264FrameBuffer and hands it back to
// the engine unchanged as one encoded image; passes the engine's key-frame
// requests on when its session controls UE4's quality.
class ZARNU_API FVideoEncoder : public webrtc::VideoEncoder {
public:
    FVideoEncoder(IVideoEncoderObserver& Observer, std::shared_ptr<FSessionEncoderLink> Session);
    ~FVideoEncoder() override;

    int InitEncode(const webrtc::VideoCodec* CodecSettings, const webrtc::VideoEncoder::Settings& Settings) override;
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* Callback) override;
    int32_t Release() override;
    int32_t Encode(const webrtc::VideoFrame& Frame, const std::vector<webrtc::VideoFrameType>* FrameTypes) override;
    void SetRates(const RateControlParameters& Parameters) override;
    EncoderInfo GetEncoderInfo() const override;

    void SetQualityControlOwnership(bool bOwnership);
    bool HasQualityControlOwnership() const { return bOwnsQualityControl.load(); }
    // The session this encoder serves; null when it serves none.
    const FSessionEncoderLink* GetSession() const { return Session.get(); }

private:
    IVideoEncoderObserver& Observer;
    std::shared_ptr<FSessionEncoderLink> Session;
    webrtc::EncodedImageCallback* Callback = nullptr;
    webrtc::EncodedImage EncodedImage;
    webrtc::CodecSpecificInfo CodecSpecificInfo;
    std::atomic<bool> bOwnsQualityControl;
    uint64_t DroppedFrames = 0;
    VideoRoad::FProfileNote ProfileNote;
};

// Offers the H.264 format and makes one FVideoEncoder per video sender,
// bound to the session queued for it (oldest first).
class ZARNU_API FVideoEncoderFactory : public webrtc::VideoEncoderFactory {
public:
    explicit FVideoEncoderFactory(IVideoEncoderObserver& Observer);
    ~FVideoEncoderFactory() override;

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::unique_ptr<webrtc::VideoEncoder> CreateVideoEncoder(const webrtc::SdpVideoFormat& Format) override;

    // Queues a session for the next encoder; a publisher session is also
    // remembered for encoders the engine makes again for the same sender
    // after the queue has run empty.
    void AddSession(FClientSessionBase& Session);
    // Forgets a session that goes before its encoder was made.
    void RemoveSession(FClientSessionBase& Session);
    size_t GetPendingSessionCount() const;

private:
    IVideoEncoderObserver& Observer;
    std::deque<std::shared_ptr<FSessionEncoderLink>> PendingSessions;
    std::weak_ptr<FSessionEncoderLink> PublisherSession;
    mutable std::mutex PendingSessionsMutex;
};
