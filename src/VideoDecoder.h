#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ClientSessionBase.h"
#include "CmdLine.h"
#include "api/video/encoded_image.h"
#include "api/video_codecs/sdp_video_format.h"
#include "api/video_codecs/video_decoder.h"
#include "api/video_codecs/video_decoder_factory.h"

// Receives every encoded frame of a remote video stream, undecoded.
class ZARNU_API IVideoDecoderObserver {
public:
    virtual void ForceKeyFrame() = 0;
    virtual void SetRate(uint32_t BitrateKbps, uint32_t Framerate) = 0;
    // Image and its bytes are valid only during the call, which runs on the
    // engine's decoding thread.
    virtual void OnEncodedVideoData(const webrtc::EncodedImage& Image, bool bMissingFrames, int64_t RenderTimeMs) = 0;

protected:
    ~IVideoDecoderObserver() = default;
};

// A decoder that decodes nothing: it hands each received frame to its
// observer (and to the DHA client, when there is one). The engine's own
// renderers of the track therefore get no pictures.
class ZARNU_API FVideoDecoder : public webrtc::VideoDecoder {
public:
    FVideoDecoder(IVideoDecoderObserver& Observer, std::shared_ptr<FSessionEncoderLink> Session);
    ~FVideoDecoder() override;

    // The engine discards a decoder whose configuration fails.
    bool Configure(const Settings& Settings) override { return true; }
    int32_t Decode(const webrtc::EncodedImage& Image, bool bMissingFrames, int64_t RenderTimeMs) override;
    int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* Callback) override;
    int32_t Release() override;
    DecoderInfo GetDecoderInfo() const override;
    const char* ImplementationName() const override { return "VELK H264 Decoder"; }

    void SetQualityControlOwnership(bool bOwnership);
    bool HasQualityControlOwnership() const { return bOwnsQualityControl.load(); }

private:
    IVideoDecoderObserver& Observer;
    std::shared_ptr<FSessionEncoderLink> Session;
    std::atomic<bool> bOwnsQualityControl;
    // Stored for the engine's sake, never called: nothing is decoded.
    webrtc::DecodedImageCallback* Callback = nullptr;
};

class ZARNU_API FVideoDecoderFactory : public webrtc::VideoDecoderFactory {
public:
    explicit FVideoDecoderFactory(IVideoDecoderObserver& Observer);
    ~FVideoDecoderFactory() override;

    std::vector<webrtc::SdpVideoFormat> GetSupportedFormats() const override;
    std::unique_ptr<webrtc::VideoDecoder> CreateVideoDecoder(const webrtc::SdpVideoFormat& Format) override;

    // Queues a session for the next decoder (oldest first); decoders made
    // with nothing queued serve no session.
    void AddSession(FClientSessionBase& Session);

private:
    IVideoDecoderObserver& Observer;
    std::deque<std::shared_ptr<FSessionEncoderLink>> PendingSessions;
    std::mutex PendingSessionsMutex;
};
