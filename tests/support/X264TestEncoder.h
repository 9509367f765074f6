#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// Makes real H.264 access units for tests: x264 baseline profile, Annex B,
// SPS and PPS in front of every IDR picture, one slice per picture.
// Every NAL unit gets a 4-byte start code (as the engine's depacketiser
// writes them), unless RawStartCodes asks for x264's own mix of 3- and
// 4-byte codes.
class FX264TestEncoder {
public:
    struct FOptions {
        int Width = 320;
        int Height = 240;
        int Fps = 30;
        // 0: IDR only on the first picture and on request.
        int KeyInterval = 0;
        bool RawStartCodes = false;
    };

    FX264TestEncoder();
    explicit FX264TestEncoder(const FOptions& Options);
    ~FX264TestEncoder();
    FX264TestEncoder(const FX264TestEncoder&) = delete;
    FX264TestEncoder& operator=(const FX264TestEncoder&) = delete;

    // False when x264 could not be opened.
    bool IsOpen() const;

    // Encodes the next picture (a moving pattern, so no two are alike) into
    // one access unit; bIdr forces an IDR picture.
    std::vector<uint8_t> Encode(bool bIdr = false);

    // NAL unit types of an Annex B access unit, in order.
    static std::vector<int> NalTypes(const std::vector<uint8_t>& AccessUnit);
    static bool HasIdr(const std::vector<uint8_t>& AccessUnit);

private:
    struct FImpl;
    std::unique_ptr<FImpl> Impl;
};
