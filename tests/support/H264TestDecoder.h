#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace webrtc {
class VideoDecoder;
}

// Decodes H.264 access units with the media engine's own decoder.
class FH264TestDecoder {
public:
    FH264TestDecoder();
    ~FH264TestDecoder();

    bool IsReady() const { return bReady; }
    // One Annex B access unit to a packed I420 picture; false when the
    // decoder gave no picture.
    bool Decode(const std::string& AccessUnit, std::vector<uint8_t>& I420, int& Width, int& Height);

private:
    class FCallback;
    std::unique_ptr<webrtc::VideoDecoder> Decoder;
    std::unique_ptr<FCallback> Callback;
    bool bReady = false;
    uint32_t Timestamp = 0;
};
