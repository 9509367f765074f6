/*
 * Feeds one access unit at a time to WebRTC's H.264 decoder and copies the resulting picture out
 * as packed I420. The picture comes back through a callback object that holds the last one, so
 * Decode clears it, runs the decoder and then reads it. A decoder that could not be created or
 * configured leaves bReady false, and each Decode then fails at once.
 */
#include "H264TestDecoder.h"

#include <cstring>

#include "api/video/encoded_image.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "api/video_codecs/video_decoder.h"
#include "modules/video_coding/codecs/h264/include/h264.h"
#include "modules/video_coding/include/video_error_codes.h"

class FH264TestDecoder::FCallback : public webrtc::DecodedImageCallback {
public:
    int32_t Decoded(webrtc::VideoFrame& Frame) override
    {
        // The reference kept here lets the picture outlive the callback.
        Last = Frame.video_frame_buffer()->ToI420();
        return 0;
    }
    rtc::scoped_refptr<webrtc::I420BufferInterface> Last;
};

FH264TestDecoder::FH264TestDecoder() : Decoder(webrtc::H264Decoder::Create()), Callback(new FCallback)
{
    if (!Decoder)
        return;
    webrtc::VideoDecoder::Settings Settings;
    Settings.set_codec_type(webrtc::kVideoCodecH264);
    Settings.set_max_render_resolution({1920, 1088});
    Settings.set_number_of_cores(1);
    bReady = Decoder->Configure(Settings) &&
             Decoder->RegisterDecodeCompleteCallback(Callback.get()) == WEBRTC_VIDEO_CODEC_OK;
}

FH264TestDecoder::~FH264TestDecoder()
{
    // Released in the destructor body, while Callback, which the decoder still points to, is
    // alive.
    if (Decoder)
        Decoder->Release();
}

bool FH264TestDecoder::Decode(const std::string& AccessUnit, std::vector<uint8_t>& I420, int& Width, int& Height)
{
    if (!bReady)
        return false;
    webrtc::EncodedImage Image;
    Image.SetEncodedData(webrtc::EncodedImageBuffer::Create(
        reinterpret_cast<const uint8_t*>(AccessUnit.data()), AccessUnit.size()));
    // 3000 ticks of the 90 kHz video clock are 1/30 s, so timestamps keep rising.
    Image.SetTimestamp(Timestamp += 3000);
    // Without this, a unit that yields no picture would return the previous one.
    Callback->Last = nullptr;
    if (Decoder->Decode(Image, false, 0) != WEBRTC_VIDEO_CODEC_OK || !Callback->Last)
        return false;
    const webrtc::I420BufferInterface& B = *Callback->Last;
    Width = B.width();
    Height = B.height();
    I420.resize(static_cast<size_t>(Width) * Height * 3 / 2);
    uint8_t* Out = I420.data();
    // Out advances by W per row while the source advances by Stride, which drops row padding and
    // puts Y, U and V back to back.
    auto CopyPlane = [&Out](const uint8_t* Src, int Stride, int W, int H) {
        for (int Row = 0; Row < H; ++Row, Out += W)
            std::memcpy(Out, Src + static_cast<size_t>(Row) * Stride, W);
    };
    CopyPlane(B.DataY(), B.StrideY(), Width, Height);
    CopyPlane(B.DataU(), B.StrideU(), B.ChromaWidth(), B.ChromaHeight());
    CopyPlane(B.DataV(), B.StrideV(), B.ChromaWidth(), B.ChromaHeight());
    return true;
}
