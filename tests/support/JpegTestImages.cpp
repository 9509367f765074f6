/*
 * Makes synthetic RGB pictures, converts them to and from JPEG and to I420, and measures how far
 * two pictures differ. The JPEG calls go through a table of function pointers filled from the
 * TurboJPEG library at first use; when that fails, compressing gives an empty string and
 * decompressing gives false. The pattern, I420, comparison and NAL code is plain arithmetic on
 * byte buffers and works without the library. Callers keep buffer sizes and dimensions consistent,
 * as most functions index by Width and Height unchecked.
 */
#include "JpegTestImages.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <turbojpeg.h>

namespace JpegTestImages {

namespace {

// decltype takes only the signatures from turbojpeg.h, so the program needs no link-time reference
// to the library.
struct FTurboJpeg {
    decltype(&tjInitCompress) InitCompress = nullptr;
    decltype(&tjInitDecompress) InitDecompress = nullptr;
    decltype(&tjCompress2) Compress2 = nullptr;
    decltype(&tjDecompressHeader3) DecompressHeader3 = nullptr;
    decltype(&tjDecompress2) Decompress2 = nullptr;
    decltype(&tjDestroy) Destroy = nullptr;
    decltype(&tjFree) Free = nullptr;

    FTurboJpeg()
    {
        // The handle is never closed, so the pointers stay valid for the life of the process.
        void* Lib = dlopen("libturbojpeg.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!Lib)
            return;
        InitCompress = reinterpret_cast<decltype(InitCompress)>(dlsym(Lib, "tjInitCompress"));
        InitDecompress = reinterpret_cast<decltype(InitDecompress)>(dlsym(Lib, "tjInitDecompress"));
        Compress2 = reinterpret_cast<decltype(Compress2)>(dlsym(Lib, "tjCompress2"));
        DecompressHeader3 = reinterpret_cast<decltype(DecompressHeader3)>(dlsym(Lib, "tjDecompressHeader3"));
        Decompress2 = reinterpret_cast<decltype(Decompress2)>(dlsym(Lib, "tjDecompress2"));
        Destroy = reinterpret_cast<decltype(Destroy)>(dlsym(Lib, "tjDestroy"));
        Free = reinterpret_cast<decltype(Free)>(dlsym(Lib, "tjFree"));
    }
    bool Ok() const
    {
        // dlsym gives null for a missing symbol, so a library lacking even one function counts as
        // absent.
        return InitCompress && InitDecompress && Compress2 && DecompressHeader3 && Decompress2 && Destroy && Free;
    }
};

const FTurboJpeg& Tj()
{
    // Loaded once, on the first call; a failed load is remembered too and not retried.
    static const FTurboJpeg Instance;
    return Instance;
}

uint8_t Clamp(double V)
{
    // Limits before narrowing, as a plain cast would wrap 256 to 0.
    return static_cast<uint8_t>(std::clamp(std::lround(V), 0L, 255L));
}

} // namespace

// Phase moves only the blue wave, by 0.3 radians a step; the ramps and blocks stay put.
std::vector<uint8_t> MakeRgbPattern(int Width, int Height, int Phase)
{
    std::vector<uint8_t> Rgb(static_cast<size_t>(Width) * Height * 3);
    for (int Y = 0; Y < Height; ++Y) {
        for (int X = 0; X < Width; ++X) {
            uint8_t* P = &Rgb[(static_cast<size_t>(Y) * Width + X) * 3];
            const double Fx = static_cast<double>(X) / Width, Fy = static_cast<double>(Y) / Height;
            P[0] = Clamp(255 * Fx);
            P[1] = Clamp(255 * Fy);
            P[2] = Clamp(128 + 100 * std::sin(6.28 * (Fx + Fy) + Phase * 0.3));
            // Saturated blocks: red left of blue in the upper half, green
            // over magenta in the lower, so left/right and top/bottom chroma
            // mix-ups both fail.
            const int Bx = X * 8 / Width, By = Y * 4 / Height;
            // On the 8 by 4 grid a 640x480 picture has 80x120 blocks: red covers X 80-159 and blue
            // X 160-239, both at Y 120-239.
            if (By == 1 && (Bx == 1 || Bx == 2)) {
                P[0] = Bx == 1 ? 230 : 20;
                P[1] = 20;
                P[2] = Bx == 1 ? 20 : 230;
            } else if ((By == 2 || By == 3) && Bx == 5) {
                P[0] = By == 2 ? 20 : 230;
                P[1] = By == 2 ? 230 : 20;
                P[2] = By == 2 ? 20 : 230;
            }
        }
    }
    return Rgb;
}

std::string CompressJpeg(const std::vector<uint8_t>& Rgb, int Width, int Height, int Subsamp, int Quality, int Flags)
{
    const FTurboJpeg& T = Tj();
    if (!T.Ok())
        return {};
    tjhandle H = T.InitCompress();
    if (!H)
        return {};
    unsigned char* Out = nullptr;
    unsigned long Size = 0;
    std::string Jpeg;
    // Out starts null so that the library allocates the buffer; pitch 0 means rows of Width * 3
    // bytes without padding.
    if (T.Compress2(H, Rgb.data(), Width, 0, Height, TJPF_RGB, &Out, &Size, Subsamp, Quality, Flags) == 0)
        Jpeg.assign(reinterpret_cast<const char*>(Out), Size);
    // The buffer belongs to the library's allocator, so it goes back through tjFree, also after a
    // failed compression.
    if (Out)
        T.Free(Out);
    T.Destroy(H);
    return Jpeg;
}

// Width and Height come from the JPEG header and may already be set when the decoding itself
// fails.
bool DecompressJpegToRgb(const std::string& Jpeg, std::vector<uint8_t>& Rgb, int& Width, int& Height)
{
    const FTurboJpeg& T = Tj();
    if (!T.Ok())
        return false;
    tjhandle H = T.InitDecompress();
    if (!H)
        return false;
    const auto* Buf = reinterpret_cast<const unsigned char*>(Jpeg.data());
    int Subsamp = 0, ColorSpace = 0;
    bool bOk = T.DecompressHeader3(H, Buf, Jpeg.size(), &Width, &Height, &Subsamp, &ColorSpace) == 0;
    if (bOk) {
        Rgb.assign(static_cast<size_t>(Width) * Height * 3, 0);
        bOk = T.Decompress2(H, Buf, Jpeg.size(), Rgb.data(), Width, 0, Height, TJPF_RGB, 0) == 0;
    }
    T.Destroy(H);
    return bOk;
}

// Expects even Width and Height. A 4x2 picture gives 8 luma bytes, then 2 of U and 2 of V.
std::vector<uint8_t> RgbToI420(const std::vector<uint8_t>& Rgb, int Width, int Height)
{
    const size_t LumaSize = static_cast<size_t>(Width) * Height;
    std::vector<uint8_t> Out(LumaSize * 3 / 2);
    // Chroma stays unrounded at full resolution, so rounding happens once, after averaging.
    std::vector<double> Cb(LumaSize), Cr(LumaSize);
    for (size_t I = 0; I < LumaSize; ++I) {
        const double R = Rgb[I * 3], G = Rgb[I * 3 + 1], B = Rgb[I * 3 + 2];
        Out[I] = Clamp(0.299 * R + 0.587 * G + 0.114 * B);
        Cb[I] = 128 - 0.168736 * R - 0.331264 * G + 0.5 * B;
        Cr[I] = 128 + 0.5 * R - 0.418688 * G - 0.081312 * B;
    }
    uint8_t* U = Out.data() + LumaSize;
    uint8_t* V = U + LumaSize / 4;
    for (int Y = 0; Y < Height / 2; ++Y) {
        for (int X = 0; X < Width / 2; ++X) {
            // A is the top left pixel of a 2x2 block and B the one below it: with Width 4, X 1 and
            // Y 0 they are 2 and 6.
            const size_t A = static_cast<size_t>(2 * Y) * Width + 2 * X, B = A + Width;
            U[Y * (Width / 2) + X] = Clamp((Cb[A] + Cb[A + 1] + Cb[B] + Cb[B + 1]) / 4);
            V[Y * (Width / 2) + X] = Clamp((Cr[A] + Cr[A + 1] + Cr[B] + Cr[B + 1]) / 4);
        }
    }
    return Out;
}

// In decibels: a difference of 1 in every byte gives about 48.1.
double Psnr(const uint8_t* A, const uint8_t* B, size_t Size)
{
    double Sum = 0;
    for (size_t I = 0; I < Size; ++I) {
        const double D = static_cast<double>(A[I]) - B[I];
        Sum += D * D;
    }
    // Must precede the zero-sum test, or empty input would score as identical.
    if (Size == 0)
        return 0;
    // Identical data would divide by zero below; 99 stands for a perfect match.
    if (Sum == 0)
        return 99;
    return 10 * std::log10(255.0 * 255.0 / (Sum / static_cast<double>(Size)));
}

double MeanAbsDiff(const uint8_t* A, const uint8_t* B, size_t Size)
{
    double Sum = 0;
    for (size_t I = 0; I < Size; ++I)
        Sum += std::abs(static_cast<int>(A[I]) - static_cast<int>(B[I]));
    return Size ? Sum / static_cast<double>(Size) : 0;
}

FPlanePsnr ComparePlanes(const std::vector<uint8_t>& A, const std::vector<uint8_t>& B, int Width, int Height)
{
    const size_t LumaSize = static_cast<size_t>(Width) * Height, ChromaSize = LumaSize / 4;
    FPlanePsnr R;
    // Longer buffers pass and their extra bytes are ignored; a short one returns the result
    // untouched.
    if (A.size() < LumaSize + 2 * ChromaSize || B.size() < LumaSize + 2 * ChromaSize)
        return R;
    R.Y = Psnr(A.data(), B.data(), LumaSize);
    R.U = Psnr(A.data() + LumaSize, B.data() + LumaSize, ChromaSize);
    R.V = Psnr(A.data() + LumaSize + ChromaSize, B.data() + LumaSize + ChromaSize, ChromaSize);
    return R;
}

std::vector<int> NalTypes(const std::string& AccessUnit)
{
    std::vector<int> Types;
    const auto* D = reinterpret_cast<const uint8_t*>(AccessUnit.data());
    for (size_t I = 0; I + 3 < AccessUnit.size(); ++I) {
        if (D[I] == 0 && D[I + 1] == 0 && D[I + 2] == 1) {
            // The low five bits hold the type: 00 00 00 01 65 matches at its second byte and gives
            // 5.
            Types.push_back(D[I + 3] & 0x1f);
            I += 2;
        }
    }
    return Types;
}

} // namespace JpegTestImages
