/*
 * Carries a captured frame through encoding, rewriting, transforming and packetising, and aborts
 * when the packetiser makes more packets than it announced or a payload over the limit. The sink
 * is its own encoder's completion callback, so OnFrame leads to OnEncodedImage by way of the
 * encoder, and the transformer returns its result to FPacketise. The callback is registered under
 * kSsrc, the same number the frames report.
 */
#include "PacketiserSink.h"

#include <cstdlib>
#include <memory>

#include "VideoCapturer.h"
#include "VideoRoad.h"
#include "modules/rtp_rtcp/source/rtp_format.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "modules/rtp_rtcp/source/rtp_video_header.h"

namespace fuzz {

namespace {

constexpr uint32_t kSsrc = 1234;
constexpr size_t kPacketSize = 1200;

// The RTP video header the sender gives an H.264 image.
webrtc::RTPVideoHeader MakeHeader(const webrtc::EncodedImage& Image)
{
    webrtc::RTPVideoHeader Header;
    Header.codec = webrtc::kVideoCodecH264;
    Header.frame_type = Image._frameType;
    Header.width = static_cast<uint16_t>(Image._encodedWidth);
    Header.height = static_cast<uint16_t>(Image._encodedHeight);
    auto& H264 = Header.video_type_header.emplace<webrtc::RTPVideoHeaderH264>();
    H264.packetization_mode = webrtc::H264PacketizationMode::NonInterleaved;
    return Header;
}

// An encoded frame as the sender hands it to its frame transformer: it
// shows the image's own buffer until the transformer sets other bytes.
class FSenderFrame : public webrtc::TransformableVideoFrameInterface {
public:
    // Takes a reference to the image's buffer, not a copy of its bytes, so the frame stays
    // readable after the image is gone.
    explicit FSenderFrame(const webrtc::EncodedImage& Image)
        : Buffer(Image.GetEncodedData()), Timestamp(Image.Timestamp()), Header(MakeHeader(Image)), Metadata(Header)
    {
    }

    rtc::ArrayView<const uint8_t> GetData() const override
    {
        if (bOwn)
            return Own;
        return Buffer ? rtc::ArrayView<const uint8_t>(Buffer->data(), Buffer->size())
                      : rtc::ArrayView<const uint8_t>();
    }
    void SetData(rtc::ArrayView<const uint8_t> Data) override
    {
        Own.assign(Data.begin(), Data.end());
        bOwn = true;
    }
    uint8_t GetPayloadType() const override { return 96; }
    uint32_t GetSsrc() const override { return kSsrc; }
    uint32_t GetTimestamp() const override { return Timestamp; }
    Direction GetDirection() const override { return Direction::kSender; }
    bool IsKeyFrame() const override { return Header.frame_type == webrtc::VideoFrameType::kVideoFrameKey; }
    std::vector<uint8_t> GetAdditionalData() const override { return {}; }
    const webrtc::VideoFrameMetadata& GetMetadata() const override { return Metadata; }

    const webrtc::RTPVideoHeader& GetHeader() const { return Header; }

private:
    rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> Buffer;
    std::vector<uint8_t> Own;
    // Kept apart from Own.empty(), so that setting zero bytes yields an empty view and not the
    // image's buffer again.
    bool bOwn = false;
    uint32_t Timestamp;
    // Must stay declared before Metadata, which is built from it: members are initialised in
    // declaration order.
    webrtc::RTPVideoHeader Header;
    webrtc::VideoFrameMetadata Metadata;
};

// What the sender does with a transformed frame: packetise it, with every
// packet a copy of one empty packet and the payload limit what that holds.
class FPacketise : public webrtc::TransformedFrameCallback {
public:
    void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> Frame) override
    {
        // The cast holds only while the transformer passes on the same FSenderFrame objects that
        // OnEncodedImage gave it.
        const webrtc::RTPVideoHeader& Header = static_cast<const FSenderFrame&>(*Frame).GetHeader();
        const webrtc::RtpPacketToSend Empty(nullptr, kPacketSize);
        webrtc::RtpPacketizer::PayloadSizeLimits Limits;
        // Without an extension map the empty packet holds just the 12-byte fixed RTP header, which
        // leaves 1200 - 12 = 1188 bytes for payload.
        Limits.max_payload_len = static_cast<int>(Empty.FreeCapacity());
        std::unique_ptr<webrtc::RtpPacketizer> Packetizer =
            webrtc::RtpPacketizer::Create(webrtc::kVideoCodecH264, Frame->GetData(), Limits, Header);
        if (!Packetizer)
            return;
        const size_t Expected = Packetizer->NumPackets();
        // Runs until NextPacket refuses instead of stopping at Expected, so a surplus packet is
        // caught: with 3 announced, a fourth arrives with Made at 3 and aborts.
        for (size_t Made = 0;; ++Made) {
            webrtc::RtpPacketToSend Packet(Empty);
            if (!Packetizer->NextPacket(&Packet))
                break;
            if (Made >= Expected || Packet.payload_size() > static_cast<size_t>(Limits.max_payload_len))
                abort();  // the packetiser broke its own promise
        }
    }
};

} // namespace

FPacketiserSink::FPacketiserSink()
    : Encoder(*this, nullptr), MetadataWriter(this), Transformer(VideoRoad::MakeKeepBytesTransformer())
{
    Encoder.RegisterEncodeCompleteCallback(this);
    Transformer->RegisterTransformedFrameSinkCallback(rtc::make_ref_counted<FPacketise>(), kSsrc);
}

FPacketiserSink::~FPacketiserSink()
{
    Transformer->UnregisterTransformedFrameSinkCallback(kSsrc);
}

// The capturer gets a plain pointer to this sink and nothing here takes it back, so the sink must
// outlive the frames it delivers.
void FPacketiserSink::Attach(FConductor& Conductor)
{
    Conductor.VideoCapturer = rtc::make_ref_counted<FNetworkVideoCapturer>();
    rtc::VideoSourceInterface<webrtc::VideoFrame>& Source = *Conductor.VideoCapturer;
    Source.AddOrUpdateSink(this, rtc::VideoSinkWants());
}

// Frames is raised before the test, so the first frame makes it 1 and asks for a key frame, the
// second makes it 2 and asks for a delta.
void FPacketiserSink::OnFrame(const webrtc::VideoFrame& Frame)
{
    // Alternate key-frame and delta requests, as the engine asks for either.
    const std::vector<webrtc::VideoFrameType> Types{(++Frames & 1) ? webrtc::VideoFrameType::kVideoFrameKey
                                                                    : webrtc::VideoFrameType::kVideoFrameDelta};
    Encoder.Encode(Frame, &Types);
}

webrtc::EncodedImageCallback::Result FPacketiserSink::OnEncodedImage(const webrtc::EncodedImage& Image,
                                                                     const webrtc::CodecSpecificInfo* Info)
{
    // Image is const, so the rewrite works on a copy. It must come before FSenderFrame is built,
    // which picks up the buffer and header fields at construction.
    webrtc::EncodedImage Rewritten = Image;
    MetadataWriter.UpdateBitstream(Info, &Rewritten);
    Transformer->Transform(std::make_unique<FSenderFrame>(Rewritten));
    return Result(Result::OK);
}

} // namespace fuzz
