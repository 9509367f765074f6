#pragma once

// The video send path below our encoder, for the targets that feed video:
// each frame the capturer delivers goes through our pass-through encoder,
// the engine's key-frame rewrite, the sender's frame transformer
// (VideoRoad::MakeKeepBytesTransformer) and the engine's H.264 packetiser,
// as a publishing session's sender drives them.

#include <cstdint>
#include <vector>

#include "Conductor.h"
#include "VideoEncoder.h"
#include "api/frame_transformer_interface.h"
#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "video/frame_encode_metadata_writer.h"

namespace fuzz {

class FPacketiserSink : public rtc::VideoSinkInterface<webrtc::VideoFrame>,
                        public webrtc::EncodedImageCallback,
                        public IVideoEncoderObserver {
public:
    FPacketiserSink();
    ~FPacketiserSink() override;

    // Gives the conductor a video capturer that delivers to this sink.
    void Attach(FConductor& Conductor);

    void OnFrame(const webrtc::VideoFrame& Frame) override;
    Result OnEncodedImage(const webrtc::EncodedImage& Image, const webrtc::CodecSpecificInfo* Info) override;
    void ForceKeyFrame() override {}
    void SetRate(uint32_t, uint32_t) override {}

private:
    FVideoEncoder Encoder;
    webrtc::FrameEncodeMetadataWriter MetadataWriter;
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> Transformer;
    uint64_t Frames = 0;
};

} // namespace fuzz
