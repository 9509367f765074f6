#pragma once

// The video send path below our encoder, for the targets that feed video:
// each frame the capturer delivers goes through our pass-through encoder
// and the engine's key-frame rewrite, as a publishing session's sender
// drives them. (The packetiser step follows with the fix that keeps it from
// aborting on a rewritten key frame.)

#include <cstdint>
#include <vector>

#include "Conductor.h"
#include "VideoEncoder.h"
#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "video/frame_encode_metadata_writer.h"

namespace fuzz {

class FPacketiserSink : public rtc::VideoSinkInterface<webrtc::VideoFrame>,
                        public webrtc::EncodedImageCallback,
                        public IVideoEncoderObserver {
public:
    FPacketiserSink() : Encoder(*this, nullptr), MetadataWriter(this) { Encoder.RegisterEncodeCompleteCallback(this); }

    // Gives the conductor a video capturer that delivers to this sink.
    void Attach(FConductor& Conductor);

    void OnFrame(const webrtc::VideoFrame& Frame) override
    {
        // Alternate key-frame and delta requests, as the engine asks for either.
        const std::vector<webrtc::VideoFrameType> Types{(++Frames & 1) ? webrtc::VideoFrameType::kVideoFrameKey
                                                                        : webrtc::VideoFrameType::kVideoFrameDelta};
        Encoder.Encode(Frame, &Types);
    }

    Result OnEncodedImage(const webrtc::EncodedImage& Image, const webrtc::CodecSpecificInfo* Info) override
    {
        webrtc::EncodedImage Rewritten = Image;
        MetadataWriter.UpdateBitstream(Info, &Rewritten);
        return Result(Result::OK);
    }

    void ForceKeyFrame() override {}
    void SetRate(uint32_t, uint32_t) override {}

private:
    FVideoEncoder Encoder;
    webrtc::FrameEncodeMetadataWriter MetadataWriter;
    uint64_t Frames = 0;
};

} // namespace fuzz
