#pragma once

// The video send path below our encoder, for the targets that feed video:
// each frame the capturer delivers goes through our pass-through encoder,
// the engine's key-frame rewrite and the engine's H.264 packetiser, as a
// publishing session's sender would drive them.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Conductor.h"
#include "VideoEncoder.h"
#include "api/video/encoded_image.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "modules/rtp_rtcp/source/rtp_format.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "modules/rtp_rtcp/source/rtp_video_header.h"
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
        Packetise(Rewritten, *Info);
        return Result(Result::OK);
    }

    void ForceKeyFrame() override {}
    void SetRate(uint32_t, uint32_t) override {}

private:
    static void Packetise(const webrtc::EncodedImage& Image, const webrtc::CodecSpecificInfo& Info)
    {
        webrtc::RTPVideoHeader Header;
        Header.codec = webrtc::kVideoCodecH264;
        Header.frame_type = Image._frameType;
        Header.width = static_cast<uint16_t>(Image._encodedWidth);
        Header.height = static_cast<uint16_t>(Image._encodedHeight);
        auto& H264 = Header.video_type_header.emplace<webrtc::RTPVideoHeaderH264>();
        H264.packetization_mode = Info.codecSpecific.H264.packetization_mode;
        // As the sender does: every packet starts as a copy of one empty
        // packet, and the payload limit is what such a packet can take.
        const webrtc::RtpPacketToSend Empty(nullptr, kPacketSize);
        webrtc::RtpPacketizer::PayloadSizeLimits Limits;
        Limits.max_payload_len = static_cast<int>(Empty.FreeCapacity());
        std::unique_ptr<webrtc::RtpPacketizer> Packetizer = webrtc::RtpPacketizer::Create(
            webrtc::kVideoCodecH264, rtc::ArrayView<const uint8_t>(Image.data(), Image.size()), Limits, Header);
        if (!Packetizer)
            return;
        const size_t Expected = Packetizer->NumPackets();
        for (size_t Made = 0;; ++Made) {
            webrtc::RtpPacketToSend Packet(Empty);
            if (!Packetizer->NextPacket(&Packet))
                break;
            if (Made >= Expected || Packet.payload_size() > static_cast<size_t>(Limits.max_payload_len))
                abort();  // the packetiser broke its own promise
        }
    }

    static constexpr size_t kPacketSize = 1200;

    FVideoEncoder Encoder;
    webrtc::FrameEncodeMetadataWriter MetadataWriter;
    uint64_t Frames = 0;
};

} // namespace fuzz
