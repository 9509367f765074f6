/*
 * Wraps one x264 encoder and one reusable input picture. The constructor fills in the parameters,
 * opens the encoder, then allocates the picture, and returns early when a step fails; IsOpen tells
 * whether both exist, and Encode returns an empty buffer when they do not. Encode paints a picture
 * from a running counter, passes it to x264 and joins the NAL units it gets back into one Annex B
 * buffer. NalTypes and HasIdr need no encoder: they scan such a buffer for start codes.
 */
#include "X264TestEncoder.h"

#include <cstring>

extern "C" {
#include <x264.h>
}

struct FX264TestEncoder::FImpl {
    FOptions Options;
    x264_t* Encoder = nullptr;
    x264_picture_t Picture{};
    bool bPictureAllocated = false;
    int64_t Pts = 0;
};

FX264TestEncoder::FX264TestEncoder() : FX264TestEncoder(FOptions{}) {}

FX264TestEncoder::FX264TestEncoder(const FOptions& Options) : Impl(std::make_unique<FImpl>())
{
    Impl->Options = Options;
    x264_param_t Param;
    if (x264_param_default_preset(&Param, "fast", "zerolatency") < 0)
        return;
    Param.i_width = Options.Width;
    Param.i_height = Options.Height;
    Param.i_csp = X264_CSP_I420;
    Param.i_fps_num = static_cast<uint32_t>(Options.Fps);
    Param.i_fps_den = 1;
    Param.i_threads = 1;
    Param.b_sliced_threads = 0;
    Param.i_keyint_max = Options.KeyInterval > 0 ? Options.KeyInterval : X264_KEYINT_MAX_INFINITE;
    Param.i_keyint_min = 1;
    Param.b_repeat_headers = 1;
    Param.b_annexb = 1;
    Param.i_log_level = X264_LOG_NONE;
    Param.rc.i_rc_method = X264_RC_CRF;
    Param.rc.f_rf_constant = 30;
    if (x264_param_apply_profile(&Param, "baseline") < 0)
        return;
    Impl->Encoder = x264_encoder_open(&Param);
    if (!Impl->Encoder)
        return;
    if (x264_picture_alloc(&Impl->Picture, X264_CSP_I420, Options.Width, Options.Height) == 0)
        Impl->bPictureAllocated = true;
}

FX264TestEncoder::~FX264TestEncoder()
{
    // An early return in the constructor can leave either resource missing, so each is released on
    // its own condition.
    if (Impl->bPictureAllocated)
        x264_picture_clean(&Impl->Picture);
    if (Impl->Encoder)
        x264_encoder_close(Impl->Encoder);
}

bool FX264TestEncoder::IsOpen() const
{
    return Impl->Encoder && Impl->bPictureAllocated;
}

std::vector<uint8_t> FX264TestEncoder::Encode(bool bIdr)
{
    std::vector<uint8_t> AccessUnit;
    if (!IsOpen())
        return AccessUnit;
    const int W = Impl->Options.Width;
    const int H = Impl->Options.Height;
    const int64_t N = Impl->Pts;
    x264_image_t& Img = Impl->Picture.img;
    // Luma is a diagonal ramp cut to 8 bits that moves by 3 per picture: at X=100, Y=200 the sum
    // is 300, stored as 44 in picture 0 and as 47 in picture 1.
    for (int Y = 0; Y < H; ++Y)
        for (int X = 0; X < W; ++X)
            Img.plane[0][Y * Img.i_stride[0] + X] = static_cast<uint8_t>(X + Y + N * 3);
    // Each chroma plane gets one flat value from 128 to 159: picture 40 gives 136 in plane 1 (40 &
    // 31 = 8) and 144 in plane 2 (80 & 31 = 16).
    for (int P = 1; P < 3; ++P)
        for (int Y = 0; Y < H / 2; ++Y)
            std::memset(Img.plane[P] + Y * Img.i_stride[P], static_cast<int>(128 + ((N * P) & 31)), static_cast<size_t>(W / 2));
    Impl->Picture.i_pts = Impl->Pts++;
    Impl->Picture.i_type = bIdr ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_nal_t* Nals = nullptr;
    int NalCount = 0;
    x264_picture_t Out;
    const int Bytes = x264_encoder_encode(Impl->Encoder, &Nals, &NalCount, &Impl->Picture, &Out);
    if (Bytes <= 0)
        return AccessUnit;
    for (int I = 0; I < NalCount; ++I) {
        const uint8_t* Payload = Nals[I].p_payload;
        const size_t Size = static_cast<size_t>(Nals[I].i_payload);
        if (Impl->Options.RawStartCodes) {
            AccessUnit.insert(AccessUnit.end(), Payload, Payload + Size);
            continue;
        }
        // i_payload counts the start code as well, so the 3 or 4 bytes x264 wrote are cut off
        // before the payload is copied behind the long form.
        const size_t StartCode = Nals[I].b_long_startcode ? 4 : 3;
        static const uint8_t kLongStartCode[] = {0, 0, 0, 1};
        AccessUnit.insert(AccessUnit.end(), kLongStartCode, kLongStartCode + 4);
        AccessUnit.insert(AccessUnit.end(), Payload + StartCode, Payload + Size);
    }
    return AccessUnit;
}

std::vector<int> FX264TestEncoder::NalTypes(const std::vector<uint8_t>& Au)
{
    std::vector<int> Types;
    // Testing I + 3 against the size keeps the header byte in range and avoids subtracting from a
    // size that may be 0. In 00 00 00 01 the match begins at the second zero, so both start code
    // lengths are found.
    for (size_t I = 0; I + 3 < Au.size(); ++I) {
        if (Au[I] == 0 && Au[I + 1] == 0 && Au[I + 2] == 1) {
            Types.push_back(Au[I + 3] & 0x1f);
            // With the loop's own step this lands on the header byte just read.
            I += 2;
        }
    }
    return Types;
}

bool FX264TestEncoder::HasIdr(const std::vector<uint8_t>& Au)
{
    for (int Type : NalTypes(Au))
        if (Type == 5)
            return true;
    return false;
}
