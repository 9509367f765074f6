#pragma once

#include <cstdint>
#include <vector>

#include "api/video/video_frame_buffer.h"
#include "CmdLine.h"

// One H.264 access unit (Annex B, as received) carried through the engine's
// video pipeline to the pass-through encoder. It holds no pixels.
class ZARNU_API FH264FrameBuffer : public webrtc::VideoFrameBuffer {
public:
    FH264FrameBuffer(int InWidth, int InHeight) : Width(InWidth), Height(InHeight) {}

    Type type() const override { return Type::kNative; }
    int width() const override { return Width; }
    int height() const override { return Height; }
    rtc::scoped_refptr<webrtc::I420BufferInterface> ToI420() override { return nullptr; }
    // The base version converts through ToI420(); there is nothing to crop.
    rtc::scoped_refptr<webrtc::VideoFrameBuffer> CropAndScale(int, int, int, int, int, int) override
    {
        return nullptr;
    }

    int32_t Width;
    int32_t Height;
    std::vector<uint8_t> Buffer;
};
