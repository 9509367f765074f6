/*
 * Turns JPEG and raw I420 images into H.264 pictures with TurboJPEG and x264, and hands input that
 * is already encoded straight to the caller's sink. An image is first converted into one tightly
 * packed I420 buffer; the dequeue step then opens the encoder if needed, copies that buffer into
 * x264's picture and returns the encoded bytes. The parameter block carries the wanted size
 * between the two steps, and a readiness flag tells the dequeue step when the open encoder no
 * longer fits. One non-recursive mutex guards this state: methods ending in Locked expect it to be
 * held already, and the public ones take it. Raw images carry no size of their own, so a picture
 * size must be known before the first one.
 */
#include "JpegH264Encoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include <turbojpeg.h>

#include "ProxyCommon.h"

namespace {

// One decompressor per image.
class FTjDecompressor {
public:
    // Initialisation can fail and leave a null handle, so Get() has to be checked before use; the
    // destructor copes with null.
    FTjDecompressor() : Handle(tjInitDecompress()) {}
    ~FTjDecompressor()
    {
        if (Handle)
            tjDestroy(Handle);
    }
    // A copy would hold the same handle, and the second destructor would destroy it again.
    FTjDecompressor(const FTjDecompressor&) = delete;
    FTjDecompressor& operator=(const FTjDecompressor&) = delete;
    tjhandle Get() const { return Handle; }
    const char* Error() const { return tjGetErrorStr2(Handle); }

private:
    tjhandle Handle;
};

// I420 stores one chroma sample per 2x2 luma block, so both sides must be even. That also makes
// Width * Height a multiple of 4, which keeps the Width * Height * 3 / 2 byte count used below
// exact.
bool IsEncodableSize(int Width, int Height)
{
    return Width > 0 && Height > 0 && Width % 2 == 0 && Height % 2 == 0 &&
           Width <= FJpegH264Encoder::MaxPictureSide && Height <= FJpegH264Encoder::MaxPictureSide;
}

void LogRefusedSize(const char* Who, const char* What, int Width, int Height)
{
    EG_LOG(LogDefault, Warning, "%s: %dx%d %s refused: H.264 needs an even width and height of 2 to %d", Who,
           Width, Height, What, FJpegH264Encoder::MaxPictureSide);
}

// Planes as tjDecompressToYUV2 writes them with row alignment 1 (Y, then U,
// then V, each in the JPEG's own subsampling and padded to whole MCUs, so a
// plane's stride is TurboJPEG's plane width, not the picture's) into an I420
// picture. Chroma is averaged over the source samples that cover each 2x2
// luma block, so every subsampling keeps its colours in place; grayscale
// gets neutral chroma.
void PlanesToI420(const uint8_t* Src, int Width, int Height, int Subsamp, uint8_t* Dst)
{
    // The stride can exceed the picture width: a 4:1:1 picture 6 pixels wide has luma rows of 8
    // bytes, of which the loop copies 6. Copying the plane in one block would skew the rows.
    const size_t LumaStride = static_cast<size_t>(tjPlaneWidth(0, Width, Subsamp));
    for (int Row = 0; Row < Height; ++Row)
        std::memcpy(Dst + static_cast<size_t>(Row) * Width, Src + Row * LumaStride, Width);
    const size_t LumaSize = static_cast<size_t>(Width) * Height;
    const int OutW = Width / 2;
    const int OutH = Height / 2;
    const size_t OutChromaSize = static_cast<size_t>(OutW) * OutH;
    uint8_t* DstU = Dst + LumaSize;
    uint8_t* DstV = DstU + OutChromaSize;
    if (Subsamp == TJSAMP_GRAY) {
        // U and V lie back to back in the output, so one fill covers both. The value 128 is the
        // zero point of chroma, meaning no colour.
        std::memset(DstU, 128, 2 * OutChromaSize);
        return;
    }

    const int SrcW = tjPlaneWidth(1, Width, Subsamp);
    const int SrcH = tjPlaneHeight(1, Height, Subsamp);
    // A stride of 0 tells TurboJPEG that the rows are packed at the plane width, matching the row
    // alignment of 1 used when decoding.
    const uint8_t* SrcU = Src + tjPlaneSizeYUV(0, Width, 0, Height, Subsamp);
    const uint8_t* SrcV = SrcU + tjPlaneSizeYUV(1, Width, 0, Height, Subsamp);
    // Luma samples per chroma sample in each direction: 4:4:4 gives 1 and 1, 4:2:2 gives 2 and 1,
    // 4:1:1 gives 4 and 1.
    const int StepX = tjMCUWidth[Subsamp] / 8;
    const int StepY = tjMCUHeight[Subsamp] / 8;
    for (int Y = 0; Y < OutH; ++Y) {
        // Output row Y covers luma rows 2Y and 2Y+1, and these are the chroma rows behind them.
        // For Y = 3 a StepY of 1 gives rows 6 and 7, while a StepY of 2 gives row 3 twice. The
        // clamp keeps the index inside the source plane.
        const int Row0 = std::min(2 * Y / StepY, SrcH - 1);
        const int Row1 = std::min((2 * Y + 1) / StepY, SrcH - 1);
        const size_t A = static_cast<size_t>(Row0) * SrcW, B = static_cast<size_t>(Row1) * SrcW;
        uint8_t* OutU = DstU + static_cast<size_t>(Y) * OutW;
        uint8_t* OutV = DstV + static_cast<size_t>(Y) * OutW;
        if (Subsamp == TJSAMP_420) {
            // Even sizes give planes of I420's own shape.
            std::memcpy(OutU, SrcU + A, OutW);
            std::memcpy(OutV, SrcV + A, OutW);
            continue;
        }
        for (int X = 0; X < OutW; ++X) {
            // The same mapping across: for X = 3, 4:4:4 reads columns 6 and 7, 4:2:2 reads column
            // 3 twice and 4:1:1 reads column 1 twice. A sample read twice simply weighs double, so
            // the divisor stays 4.
            const int Col0 = std::min(2 * X / StepX, SrcW - 1);
            const int Col1 = std::min((2 * X + 1) / StepX, SrcW - 1);
            // Adding 2 rounds to nearest: 100, 101, 101 and 101 sum to 403, and 405 / 4 gives 101
            // where plain division would give 100.
            OutU[X] = static_cast<uint8_t>((SrcU[A + Col0] + SrcU[A + Col1] + SrcU[B + Col0] + SrcU[B + Col1] + 2) / 4);
            OutV[X] = static_cast<uint8_t>((SrcV[A + Col0] + SrcV[A + Col1] + SrcV[B + Col0] + SrcV[B + Col1] + 2) / 4);
        }
    }
}

// Holds exactly Size bytes; any other size is a new allocation, so that the
// memory held follows the current picture.
void FitBuffer(std::vector<uint8_t>& Buffer, size_t Size)
{
    // Capacity is compared too, because a vector can keep a larger block than its size shows. On a
    // match the old bytes stay in place, so callers must overwrite the whole buffer.
    if (Buffer.size() == Size && Buffer.capacity() == Size)
        return;
    std::vector<uint8_t> Fitted(Size);
    Buffer.swap(Fitted);
}

// Swapping with an empty temporary frees the memory, whereas clear() would keep the capacity.
void ReleaseBuffer(std::vector<uint8_t>& Buffer)
{
    std::vector<uint8_t>().swap(Buffer);
}

// x264's warnings and errors go to our log instead of standard error; its
// per-session statistics are left out.
void X264Log(void*, int Level, const char* Format, va_list Args)
{
    // Longer messages are cut to 1023 characters; vsnprintf still terminates them.
    char Msg[1024];
    vsnprintf(Msg, sizeof(Msg), Format, Args);
    size_t Len = std::strlen(Msg);
    while (Len > 0 && (Msg[Len - 1] == '\n' || Msg[Len - 1] == '\r'))
        Msg[--Len] = 0;
    if (Level <= X264_LOG_ERROR)
        EG_LOG(LogDefault, Error, "x264: %s", Msg);
    else
        EG_LOG(LogDefault, Warning, "x264: %s", Msg);
}

} // namespace

// The zeroed parameters mean a size of 0x0, which is not encodable, so raw images are refused
// until SetPictureSize or a decoded JPEG supplies a size.
FJpegH264Encoder::FJpegH264Encoder()
{
    std::memset(&EncoderParam, 0, sizeof(EncoderParam));
    std::memset(&PictureIn, 0, sizeof(PictureIn));
    std::memset(&PictureOut, 0, sizeof(PictureOut));
}

FJpegH264Encoder::~FJpegH264Encoder()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    CloseLocked();
}

// In a JFIF file the start marker, the APP0 marker and the segment length take 2 bytes each, which
// puts the "JFIF" tag at offset 6 and makes 10 bytes the least that can be tested. The tag wins
// over VideoInFormat, which decides only for the remaining input.
FJpegH264Encoder::EImageKind FJpegH264Encoder::ClassifyImage(const uint8_t* Data, size_t Size, int VideoInFormat)
{
    if (Data && Size >= 10 && std::memcmp(Data + 6, "JFIF", 4) == 0)
        return EImageKind::Jpeg;
    return VideoInFormat == VideoInFormatI420 ? EImageKind::RawI420 : EImageKind::AccessUnit;
}

bool FJpegH264Encoder::SendImage(const uint8_t* Data, int Size, int VideoInFormat, const FAccessUnitSink& Sink)
{
    if (!Data || Size <= 0)
        return false;
    const size_t Length = static_cast<size_t>(Size);
    const EImageKind Kind = ClassifyImage(Data, Length, VideoInFormat);
    if (Kind == EImageKind::AccessUnit) {
        // Encoded input goes to the sink uncopied and without taking the lock or touching the
        // encoder.
        Sink(Data, Length);
        return true;
    }

    std::string AccessUnit;
    {
        // Queue and encode as one step: a size change in between would
        // leave the picture and the encoder disagreeing.
        std::lock_guard<std::mutex> Lock(Mutex);
        const bool bQueued =
            Kind == EImageKind::Jpeg ? QueueJPEGImageLocked(Data, Length) : QueueI420ImageLocked(Data, Length);
        if (!bQueued) {
            DropPicture();
            return false;
        }
        if (!DequeueH264FrameLocked(AccessUnit))
            return false;
    }
    // The lock is released by now, so the sink may call back into this object without deadlocking.
    // The bytes belong to a local string and are valid only during the call.
    Sink(reinterpret_cast<const uint8_t*>(AccessUnit.data()), AccessUnit.size());
    return true;
}

bool FJpegH264Encoder::QueueJPEGImage(const uint8_t* Jpeg, size_t Size)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (QueueJPEGImageLocked(Jpeg, Size))
        return true;
    DropPicture();
    return false;
}

bool FJpegH264Encoder::QueueJPEGImageLocked(const uint8_t* Jpeg, size_t Size)
{
    if (!Jpeg || Size == 0)
        return false;
    FTjDecompressor Decompressor;
    if (!Decompressor.Get()) {
        // There is no handle to ask, so the library's general error text is read instead.
        EG_LOG(LogDefault, Error, "QueueJPEGImage: tjInitDecompress failed: %s", tjGetErrorStr2(nullptr));
        return false;
    }

    int Width = 0, Height = 0, Subsamp = -1, ColorSpace = -1;
    if (tjDecompressHeader3(Decompressor.Get(), Jpeg, static_cast<unsigned long>(Size), &Width, &Height,
                            &Subsamp, &ColorSpace) != 0) {
        EG_LOG(LogDefault, Warning, "QueueJPEGImage: JPEG header unreadable (%s), image dropped",
               Decompressor.Error());
        return false;
    }
    // Checked on the header alone, before memory is reserved or pixels are decoded.
    if (!IsEncodableSize(Width, Height)) {
        LogRefusedSize("QueueJPEGImage", "JPEG", Width, Height);
        return false;
    }
    // The range check also protects PlanesToI420, which indexes TurboJPEG's MCU tables with
    // Subsamp. The size function reports failure as -1 cast to unsigned long, so both cases share
    // one test.
    const unsigned long DecodedSize = Subsamp >= 0 && Subsamp < TJ_NUMSAMP
                                          ? tjBufSizeYUV2(Width, 1, Height, Subsamp)
                                          : static_cast<unsigned long>(-1);
    if (DecodedSize == static_cast<unsigned long>(-1)) {
        EG_LOG(LogDefault, Warning, "QueueJPEGImage: JPEG with unknown chroma subsampling %d refused", Subsamp);
        return false;
    }

    // Not zeroed: a header can claim far more than the data holds, and only
    // what the decoder writes should cost memory.
    if (DecodeBufferSize != DecodedSize) {
        // Released before the new allocation so that the two buffers never exist together. The
        // size is recorded only on success; after a failure it stays 0 and the next image
        // allocates again.
        ReleaseDecodeBuffer();
        DecodeBuffer.reset(new (std::nothrow) uint8_t[DecodedSize]);
        if (!DecodeBuffer) {
            EG_LOG(LogDefault, Warning, "QueueJPEGImage: no memory for a %dx%d JPEG, image dropped", Width, Height);
            return false;
        }
        DecodeBufferSize = DecodedSize;
    }
    // Stops at the first corrupt-data warning instead of decoding the rest
    // of a broken picture that is dropped anyway.
    if (tjDecompressToYUV2(Decompressor.Get(), Jpeg, static_cast<unsigned long>(Size), DecodeBuffer.get(), Width,
                           1, Height, TJFLAG_STOPONWARNING) < 0) {
        // The planes may be half written, and the previous picture must not
        // go out in this image's place.
        printf("tjDecompressToYUV2 failed: %s\n", Decompressor.Error());
        EG_LOG(LogDefault, Warning, "QueueJPEGImage: %dx%d JPEG could not be decoded, image dropped", Width,
               Height);
        ReleaseDecodeBuffer();
        return false;
    }

    FitBuffer(YuvImage, static_cast<size_t>(Width) * Height * 3 / 2);
    PlanesToI420(DecodeBuffer.get(), Width, Height, Subsamp, YuvImage.data());
    // Must run before the new size is stored, or the change would go unnoticed and the picture
    // would meet an encoder opened for the old size.
    if (Width != EncoderParam.i_width || Height != EncoderParam.i_height)
        bEncoderReady = false;
    EncoderParam.i_width = Width;
    EncoderParam.i_height = Height;
    return true;
}

void FJpegH264Encoder::ReleaseDecodeBuffer()
{
    DecodeBuffer.reset();
    DecodeBufferSize = 0;
}

void FJpegH264Encoder::DropPicture()
{
    // A later DequeueH264Frame must not send the previous picture again, and
    // a refused or broken picture keeps no memory.
    ReleaseBuffer(YuvImage);
    ReleaseDecodeBuffer();
}

bool FJpegH264Encoder::QueueI420ImageLocked(const uint8_t* Data, size_t Size)
{
    if (!Data)
        return false;
    // The expected size comes from SetPictureSize or the last decoded JPEG. 640x480 needs 460800
    // bytes; anything beyond that in the input is ignored.
    const size_t Needed = PictureBytes();
    if (Needed == 0) {
        LogRefusedSize("QueueI420Image", "picture", EncoderParam.i_width, EncoderParam.i_height);
        return false;
    }
    if (Size < Needed) {
        EG_LOG(LogDefault, Warning, "QueueI420Image: %zu bytes are short of one %dx%d I420 picture (%zu), image dropped",
               Size, EncoderParam.i_width, EncoderParam.i_height, Needed);
        return false;
    }
    FitBuffer(YuvImage, Needed);
    std::memcpy(YuvImage.data(), Data, Needed);
    // JPEG planes of an earlier picture are no longer needed.
    ReleaseDecodeBuffer();
    return true;
}

bool FJpegH264Encoder::InitH264Encode()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return InitH264EncodeLocked();
}

bool FJpegH264Encoder::InitH264EncodeLocked()
{
    // Reopening is lazy: a size change or MarkNotReady only clears the flag, and the old encoder
    // is closed here when the next picture is due.
    if (bEncoderReady)
        return true;
    CloseLocked();

    // Kept in locals because loading the preset overwrites the whole parameter block, size
    // included.
    const int Width = EncoderParam.i_width;
    const int Height = EncoderParam.i_height;
    if (!IsEncodableSize(Width, Height)) {
        LogRefusedSize("InitH264Encode", "encoder", Width, Height);
        return false;
    }
    EG_LOG(LogDefault, Log, "InitH264Encode: %dx%d\n", Width, Height);

    // The zerolatency tune keeps x264 from holding pictures back, so a dequeue can return the
    // picture it has just submitted.
    x264_param_default_preset(&EncoderParam, "fast", "zerolatency");
    EncoderParam.i_width = Width;
    EncoderParam.i_height = Height;
    EncoderParam.i_csp = X264_CSP_I420;
    EncoderParam.i_bitdepth = 8;
    // Constant quality sets the rate and the VBV values cap it: a VideoBitrate of 2000 allows
    // peaks of 2000 kbit/s with a 4000 kbit buffer, two seconds' worth.
    EncoderParam.rc.i_rc_method = X264_RC_CRF;
    EncoderParam.rc.i_bitrate = VideoBitrate;
    EncoderParam.rc.i_vbv_max_bitrate = VideoBitrate;
    EncoderParam.rc.i_vbv_buffer_size = 2 * VideoBitrate;
    // Parameter sets are repeated with each key frame, so a decoder can join there, and NAL units
    // carry Annex B start codes.
    EncoderParam.b_repeat_headers = 1;
    EncoderParam.b_annexb = 1;
    EncoderParam.b_vfr_input = 0;
    EncoderParam.pf_log = X264Log;
    EncoderParam.i_log_level = X264_LOG_WARNING;
    x264_param_apply_profile(&EncoderParam, "baseline");
    EncoderParam.i_level_idc = 32;

    if (x264_picture_alloc(&PictureIn, X264_CSP_I420, Width, Height) != 0) {
        EG_LOG(LogDefault, Error, "InitH264Encode: x264_picture_alloc failed for %dx%d", Width, Height);
        return false;
    }
    // Set before the encoder is opened, so that CloseLocked frees the picture if opening fails.
    bPictureAllocated = true;
    Encoder = x264_encoder_open(&EncoderParam);
    if (!Encoder) {
        EG_LOG(LogDefault, Error, "InitH264Encode: x264_encoder_open failed for %dx%d", Width, Height);
        CloseLocked();
        return false;
    }
    EncoderWidth = Width;
    EncoderHeight = Height;
    bEncoderReady = true;
    return true;
}

bool FJpegH264Encoder::DequeueH264Frame(std::string& Out)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return DequeueH264FrameLocked(Out);
}

bool FJpegH264Encoder::DequeueH264FrameLocked(std::string& Out)
{
    if (!InitH264EncodeLocked())
        return false;
    const int Width = EncoderParam.i_width;
    const int Height = EncoderParam.i_height;
    // Catches an empty buffer after a dropped image and a byte count left over from another size:
    // 460800 bytes queued at 640x480 do not match the 1382400 of 1280x720. The buffer is not
    // emptied after encoding, so a further dequeue encodes the same picture again.
    if (YuvImage.size() != PictureBytes()) {
        EG_LOG(LogDefault, Warning, "DequeueH264Frame: no %dx%d picture to encode", Width, Height);
        return false;
    }

    const uint8_t* Src = YuvImage.data();
    // The source is packed while x264's rows may be padded, hence the copy by rows. Src runs on
    // through Y, U and V: at 640x480 that is 480 rows of 640 bytes, then twice 240 rows of 320.
    for (int Plane = 0; Plane < 3; ++Plane) {
        const int PlaneW = Plane == 0 ? Width : Width / 2;
        const int PlaneH = Plane == 0 ? Height : Height / 2;
        for (int Row = 0; Row < PlaneH; ++Row) {
            std::memcpy(PictureIn.img.plane[Plane] + static_cast<size_t>(Row) * PictureIn.img.i_stride[Plane], Src,
                        PlaneW);
            Src += PlaneW;
        }
    }

    PictureIn.i_pts = FrameCount;
    // Key frames fall on multiples of KeyFrameInterval. The count also advances when encoding
    // fails and is not reset on reopening, so timestamps keep rising.
    PictureIn.i_type = FrameCount % KeyFrameInterval == 0 ? X264_TYPE_KEYFRAME : X264_TYPE_P;
    ++FrameCount;

    // The NAL memory belongs to the encoder and lasts only until its next encode or close, which
    // is why the bytes are copied into Out. A result of 0 means no output, and Out is left as it
    // was.
    const int Bytes = x264_encoder_encode(Encoder, &Nals, &NalCount, &PictureIn, &PictureOut);
    if (Bytes < 0)
        EG_LOG(LogDefault, Warning, "DequeueH264Frame: x264_encoder_encode failed (%d)", Bytes);
    if (Bytes <= 0 || NalCount <= 0)
        return false;
    // x264 lays out the NAL units of one picture back to back.
    Out.assign(reinterpret_cast<const char*>(Nals[0].p_payload), static_cast<size_t>(Bytes));
    return true;
}

void FJpegH264Encoder::SetPictureSize(int Width, int Height)
{
    std::lock_guard<std::mutex> Lock(Mutex);
    EncoderParam.i_width = Width;
    EncoderParam.i_height = Height;
    EncoderParam.i_csp = X264_CSP_I420;
    EncoderParam.i_bitdepth = 8;
    EncoderParam.b_vfr_input = 0;
    EncoderParam.b_repeat_headers = 1;
    EncoderParam.b_annexb = 1;
    // Compared with the size of the open encoder, which is 0x0 when closed. The size itself is not
    // checked here; an unusable one is refused when a picture is queued or the encoder is opened.
    if (Width != EncoderWidth || Height != EncoderHeight)
        bEncoderReady = false;
}

// The new rate is read when the encoder is next opened; one that is already running keeps its old
// rate until something such as MarkNotReady forces a reopen. The largest accepted value is
// 1073741823, whose double still fits an int.
bool FJpegH264Encoder::SetVideoBitrate(int Kbps)
{
    // Any rate goes into the parameters as it stands (0 and below leave
    // x264's rate cap off); refused only where the VBV buffer, twice the
    // rate, does not fit its field.
    if (Kbps > std::numeric_limits<int>::max() / 2 || Kbps < std::numeric_limits<int>::min() / 2) {
        std::lock_guard<std::mutex> Lock(Mutex);
        EG_LOG(LogDefault, Warning, "SetVideoBitrate: %d kbit/s refused, keeping %d", Kbps, VideoBitrate);
        return false;
    }
    std::lock_guard<std::mutex> Lock(Mutex);
    VideoBitrate = Kbps;
    return true;
}

int FJpegH264Encoder::GetVideoBitrate() const
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return VideoBitrate;
}

void FJpegH264Encoder::MarkNotReady()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    bEncoderReady = false;
}

// Frees the encoder and the queued picture, but size, bitrate and frame count survive, so a later
// raw image can be encoded without setting the size again.
void FJpegH264Encoder::Close()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    CloseLocked();
    DropPicture();
}

// Can be called repeatedly, since each resource is released only if held. The queued picture is
// left alone on purpose: InitH264EncodeLocked calls this while that picture is waiting to be
// encoded.
void FJpegH264Encoder::CloseLocked()
{
    if (Encoder) {
        x264_encoder_close(Encoder);
        Encoder = nullptr;
    }
    if (bPictureAllocated) {
        x264_picture_clean(&PictureIn);
        bPictureAllocated = false;
    }
    Nals = nullptr;
    NalCount = 0;
    EncoderWidth = 0;
    EncoderHeight = 0;
    bEncoderReady = false;
}

// Returns 0 for a size that cannot be encoded. It takes no lock, because its callers already hold
// the mutex.
size_t FJpegH264Encoder::PictureBytes() const
{
    if (!IsEncodableSize(EncoderParam.i_width, EncoderParam.i_height))
        return 0;
    return static_cast<size_t>(EncoderParam.i_width) * EncoderParam.i_height * 3 / 2;
}

// This is the wanted size, which can differ from that of the open encoder until the next reopen.
int FJpegH264Encoder::GetWidth() const
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return EncoderParam.i_width;
}

int FJpegH264Encoder::GetHeight() const
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return EncoderParam.i_height;
}

int64_t FJpegH264Encoder::GetFrameCount() const
{
    std::lock_guard<std::mutex> Lock(Mutex);
    return FrameCount;
}
