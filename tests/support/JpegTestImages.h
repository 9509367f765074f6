#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Test pictures and their JPEG and H.264 round trips. TurboJPEG is reached
// through dlopen: the tests are not linked to it themselves.
namespace JpegTestImages {

// Interleaved RGB with smooth colour gradients and hard colour edges, so that
// misplaced or mixed-up chroma shows up at once.
std::vector<uint8_t> MakeRgbPattern(int Width, int Height, int Phase);

// Subsamp is a TJSAMP_* value, Flags TJFLAG_* values. Empty on failure.
std::string CompressJpeg(const std::vector<uint8_t>& Rgb, int Width, int Height, int Subsamp, int Quality,
                         int Flags = 0);

// TurboJPEG's own decode of a JPEG to interleaved RGB; false on failure.
bool DecompressJpegToRgb(const std::string& Jpeg, std::vector<uint8_t>& Rgb, int& Width, int& Height);

// Full-range BT.601 (the JFIF colour space), chroma averaged over 2x2 blocks.
std::vector<uint8_t> RgbToI420(const std::vector<uint8_t>& Rgb, int Width, int Height);

double Psnr(const uint8_t* A, const uint8_t* B, size_t Size);
double MeanAbsDiff(const uint8_t* A, const uint8_t* B, size_t Size);

struct FPlanePsnr {
    double Y = 0, U = 0, V = 0;
};
FPlanePsnr ComparePlanes(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B, int Width, int Height);

// NAL unit types (5 IDR, 7 SPS, 8 PPS, 1 non-IDR slice) of an Annex B stream.
std::vector<int> NalTypes(const std::string& AccessUnit);

} // namespace JpegTestImages
