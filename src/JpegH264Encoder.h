#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <x264.h>

#include "CmdLine.h"

// The image path of sendImage: JPEG pictures (any subsampling, decoded with
// TurboJPEG) and raw I420 pictures become H.264 access units (x264); bytes
// that are already an access unit pass through. Owned by the conductor, which
// gates the calls on its room state and hands the result to its capturer.
//
// The owner forwards its settings: SetVideoBitrate whenever videoBitrate
// changes, SetPictureSize for the size step of raw pictures, MarkNotReady at
// login and Close at the room clean-up.
//
// Every operation takes the object's lock, so the caller's sending thread,
// its settings calls and the room clean-up may meet here safely.
class FJpegH264Encoder {
public:
    enum class EImageKind { Jpeg, RawI420, AccessUnit };
    using FAccessUnitSink = std::function<void(const uint8_t* Data, size_t Size)>;

    // Pictures encoded as number n with n a multiple of this are key frames.
    static constexpr int64_t KeyFrameInterval = 20;
    // Larger sides are refused before any buffer is sized from a JPEG header.
    static constexpr int MaxPictureSide = 8192;
    // The raw picture format of the settings record.
    static constexpr int VideoInFormatI420 = 3;

    FJpegH264Encoder();
    ~FJpegH264Encoder();
    FJpegH264Encoder(const FJpegH264Encoder&) = delete;
    FJpegH264Encoder& operator=(const FJpegH264Encoder&) = delete;

    // JFIF (bytes 6..9) is a JPEG; otherwise format 3 means raw I420, anything
    // else one H.264 access unit.
    static EImageKind ClassifyImage(const uint8_t* Data, size_t Size, int VideoInFormat);

    // One caller buffer of sendImage: hands Sink one access unit, either the
    // encoded picture or the bytes themselves. False when nothing was handed
    // on (empty input, refused or undecodable picture, encoder gave nothing).
    bool SendImage(const uint8_t* Data, int Size, int VideoInFormat, const FAccessUnitSink& Sink);

    // Decodes a JPEG into the current picture (I420 whatever its subsampling)
    // and takes over its size. False, with the picture left as it was, when
    // the JPEG is refused or cannot be decoded.
    bool QueueJPEGImage(const uint8_t* Jpeg, size_t Size);
    // Opens the encoder for the current size unless it is open already.
    bool InitH264Encode();
    // Encodes the current picture; Out becomes one Annex B access unit.
    bool DequeueH264Frame(std::string& Out);

    // The size of raw pictures (the settings' size step); a changed size
    // reopens the encoder with the next picture.
    void SetPictureSize(int Width, int Height);
    // kbit/s, read when the encoder is next opened; 0 and below mean no rate
    // cap. False, with the rate unchanged, for a rate the encoder cannot take.
    bool SetVideoBitrate(int Kbps);
    int GetVideoBitrate() const;
    // The next picture reopens the encoder (a new login).
    void MarkNotReady();
    // Closes the encoder and lets the picture go (the room clean-up); the
    // frame count runs on.
    void Close();

    int GetWidth() const;
    int GetHeight() const;
    int64_t GetFrameCount() const;

private:
    bool QueueJPEGImageLocked(const uint8_t* Jpeg, size_t Size);
    bool QueueI420ImageLocked(const uint8_t* Data, size_t Size);
    bool InitH264EncodeLocked();
    bool DequeueH264FrameLocked(std::string& Out);
    void CloseLocked();
    void ReleaseDecodeBuffer();
    void DropPicture();
    size_t PictureBytes() const;

    mutable std::mutex Mutex;
    std::vector<uint8_t> YuvImage;     // the current I420 picture
    // The JPEG's planes in their own subsampling, kept for the next picture
    // of the same size; released when a picture fails.
    std::unique_ptr<uint8_t[]> DecodeBuffer;
    size_t DecodeBufferSize = 0;
    x264_param_t EncoderParam;         // i_width/i_height: the current picture size
    x264_picture_t PictureIn;
    x264_picture_t PictureOut;
    bool bPictureAllocated = false;
    x264_t* Encoder = nullptr;
    int EncoderWidth = 0;              // size the open encoder was opened for
    int EncoderHeight = 0;
    int64_t FrameCount = 0;
    x264_nal_t* Nals = nullptr;
    int NalCount = 0;
    bool bEncoderReady = false;
    int VideoBitrate = 1500;
};
