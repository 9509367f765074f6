// The sendImage media path: JPEG and raw I420 pictures become H.264 access
// units that decode back to the picture; refused and corrupt input sends
// nothing.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "H264TestDecoder.h"
#include "JpegH264Encoder.h"
#include "JpegTestImages.h"
#include "LogCapture.h"

using namespace JpegTestImages;

namespace {

struct FSent {
    std::vector<std::string> AccessUnits;
    // The returned callback holds a pointer to this object, so the FSent must stay alive and in
    // place while the callback is in use.
    FJpegH264Encoder::FAccessUnitSink Sink()
    {
        return [this](const uint8_t* Data, size_t Size) {
            // The bytes are copied, so the encoder's buffer need not outlive the call. The size is
            // passed along because access units contain zero bytes.
            AccessUnits.emplace_back(reinterpret_cast<const char*>(Data), Size);
        };
    }
};

bool Send(FJpegH264Encoder& Encoder, const std::string& Bytes, FSent& Sent, int VideoInFormat = 0)
{
    return Encoder.SendImage(reinterpret_cast<const uint8_t*>(Bytes.data()), static_cast<int>(Bytes.size()),
                             VideoInFormat, Sent.Sink());
}

bool Contains(const std::vector<int>& Types, int Type)
{
    return std::find(Types.begin(), Types.end(), Type) != Types.end();
}

// Name becomes the suffix of the test name, where GoogleTest accepts only letters, digits and
// underscores.
struct FSubsampCase {
    const char* Name;
    int Subsamp;
    int Width;
    int Height;
};

// GoogleTest finds this by argument-dependent lookup and prints a readable case instead of a dump
// of the struct's bytes.
void PrintTo(const FSubsampCase& C, std::ostream* Os)
{
    *Os << C.Name << " " << C.Width << "x" << C.Height;
}

class JpegRoundTrip : public ::testing::TestWithParam<FSubsampCase> {};

// Every subsampling decodes to the right colours in the right places; sizes
// that are no multiple of the JPEG block size are included.
TEST_P(JpegRoundTrip, DecodedH264MatchesTheJpeg)
{
    const FSubsampCase& C = GetParam();
    FJpegH264Encoder Encoder;
    FH264TestDecoder Decoder;
    ASSERT_TRUE(Decoder.IsReady());

    for (int Phase = 0; Phase < 3; ++Phase) {
        const std::string Jpeg = CompressJpeg(MakeRgbPattern(C.Width, C.Height, Phase), C.Width, C.Height, C.Subsamp, 95);
        ASSERT_FALSE(Jpeg.empty());
        std::vector<uint8_t> Rgb;
        int JW = 0, JH = 0;
        ASSERT_TRUE(DecompressJpegToRgb(Jpeg, Rgb, JW, JH));
        const std::vector<uint8_t> Reference = RgbToI420(Rgb, JW, JH);

        FSent Sent;
        ASSERT_TRUE(Send(Encoder, Jpeg, Sent));
        ASSERT_EQ(Sent.AccessUnits.size(), 1u);
        std::vector<uint8_t> Decoded;
        int W = 0, H = 0;
        ASSERT_TRUE(Decoder.Decode(Sent.AccessUnits[0], Decoded, W, H));
        ASSERT_EQ(W, C.Width);
        ASSERT_EQ(H, C.Height);
        const FPlanePsnr P = ComparePlanes(Decoded, Reference, W, H);
        EXPECT_GT(P.Y, 30) << C.Name << " picture " << Phase;
        EXPECT_GT(P.U, 30) << C.Name << " picture " << Phase;
        EXPECT_GT(P.V, 30) << C.Name << " picture " << Phase;
        // A sheared luma plane still has a fair PSNR on smooth pictures.
        EXPECT_LT(MeanAbsDiff(Decoded.data(), Reference.data(), static_cast<size_t>(W) * H), 2.0)
            << C.Name << " picture " << Phase;
    }
}

INSTANTIATE_TEST_SUITE_P(Subsamplings, JpegRoundTrip,
                         ::testing::Values(FSubsampCase{"Yuv420", TJSAMP_420, 320, 240},
                                           FSubsampCase{"Yuv422", TJSAMP_422, 320, 240},
                                           FSubsampCase{"Yuv444", TJSAMP_444, 320, 240},
                                           FSubsampCase{"Gray", TJSAMP_GRAY, 320, 240},
                                           FSubsampCase{"Yuv440", TJSAMP_440, 200, 120},
                                           FSubsampCase{"Yuv411", TJSAMP_411, 200, 120},
                                           // Luma rows padded by TurboJPEG to a multiple of 4.
                                           FSubsampCase{"Yuv411WidthNotMultipleOf4", TJSAMP_411, 202, 120},
                                           FSubsampCase{"Yuv411PartialBlocks", TJSAMP_411, 330, 250},
                                           FSubsampCase{"Yuv420PartialBlocks", TJSAMP_420, 330, 250},
                                           FSubsampCase{"Yuv422PartialBlocks", TJSAMP_422, 330, 250},
                                           FSubsampCase{"GrayPartialBlocks", TJSAMP_GRAY, 330, 250}),
                         [](const ::testing::TestParamInfo<FSubsampCase>& Info) { return Info.param.Name; });

// Pictures 0, 20, 40... are IDR frames with SPS and PPS; the encoder is
// opened once per size, and a new size reopens it without resetting the count.
TEST(JpegH264Encoder, KeyFrameRhythmAndReopenOnNewSize)
{
    FLogCapture Log;
    FJpegH264Encoder Encoder;
    const std::string Small = CompressJpeg(MakeRgbPattern(640, 480, 0), 640, 480, TJSAMP_420, 80);
    FSent Sent;
    // 21 pictures are the fewest that reach the second key frame, since their indexes run from 0
    // to 20.
    for (int I = 0; I < 21; ++I)
        ASSERT_TRUE(Send(Encoder, Small, Sent));
    ASSERT_EQ(Sent.AccessUnits.size(), 21u);
    for (int I = 0; I < 21; ++I) {
        const std::vector<int> Types = NalTypes(Sent.AccessUnits[I]);
        const bool bKey = I % 20 == 0;
        // In H.264, NAL type 5 is an IDR slice, 7 an SPS and 8 a PPS. Comparing with bKey also
        // checks that delta frames carry none of them.
        EXPECT_EQ(Contains(Types, 5), bKey) << "picture " << I;
        EXPECT_EQ(Contains(Types, 7), bKey) << "picture " << I;
        EXPECT_EQ(Contains(Types, 8), bKey) << "picture " << I;
    }
    EXPECT_EQ(Log.Count("InitH264Encode: 640x480"), 1);

    const std::string Large = CompressJpeg(MakeRgbPattern(800, 600, 1), 800, 600, TJSAMP_420, 80);
    ASSERT_TRUE(Send(Encoder, Large, Sent));
    EXPECT_EQ(Log.Count("InitH264Encode: 800x600"), 1);
    // 21 small pictures and one large one give 22. The large one has index 21, no multiple of 20,
    // so its key frame comes from the reopening and not from the rhythm.
    EXPECT_EQ(Encoder.GetFrameCount(), 22);
    // A fresh encoder starts with a decodable picture.
    FH264TestDecoder Decoder;
    // This decoder has seen none of the 21 earlier units, so the last unit must bring its own
    // parameter sets and a picture that refers to nothing before it.
    std::vector<uint8_t> Decoded;
    int W = 0, H = 0;
    ASSERT_TRUE(Decoder.Decode(Sent.AccessUnits.back(), Decoded, W, H));
    EXPECT_EQ(W, 800);
    EXPECT_EQ(H, 600);
}

// Odd sizes are refused before an encoder is opened, with a log line.
TEST(JpegH264Encoder, OddSizesAreRefused)
{
    struct FCase {
        int Width, Height;
    };
    // Width and height are each odd on their own, and then both at the smallest possible size.
    for (const FCase C : {FCase{321, 240}, FCase{320, 241}, FCase{1, 1}}) {
        FLogCapture Log;
        FJpegH264Encoder Encoder;
        // 4:4:4 stores one chroma sample per pixel, so the odd size causes no rounding inside the
        // JPEG itself.
        const std::string Jpeg = CompressJpeg(MakeRgbPattern(C.Width, C.Height, 0), C.Width, C.Height, TJSAMP_444, 90);
        ASSERT_FALSE(Jpeg.empty());
        FSent Sent;
        EXPECT_FALSE(Send(Encoder, Jpeg, Sent));
        EXPECT_TRUE(Sent.AccessUnits.empty());
        EXPECT_EQ(Log.Count("H.264 needs an even width and height"), 1) << C.Width << "x" << C.Height;
        EXPECT_EQ(Log.Count("InitH264Encode: "), 0);
        // A refused picture does not advance the count, so it uses up no place in the key frame
        // rhythm.
        EXPECT_EQ(Encoder.GetFrameCount(), 0);
    }
}

// A JPEG that cannot be read or decoded sends nothing, and in particular not
// the previous picture again.
TEST(JpegH264Encoder, CorruptJpegSendsNothing)
{
    const std::string Good = CompressJpeg(MakeRgbPattern(320, 240, 0), 320, 240, TJSAMP_420, 90);
    // The guard keeps the cuts below, at 12 and 20 bytes and at half the size, well apart from
    // each other.
    ASSERT_GT(Good.size(), 600u);
    std::string GarbledScan = Good;
    // The last two bytes hold the end marker and are spared, so the file still looks complete and
    // the damage shows only when the scan is decoded.
    for (size_t I = GarbledScan.size() / 2; I < GarbledScan.size() - 2; ++I)
        GarbledScan[I] = static_cast<char>(0xff);
    // The first 20 bytes keep the JFIF mark, so the data is still taken for a JPEG and has to fail
    // while its header is read, not by falling through to the pass-through path.
    std::string BrokenHeader = Good.substr(0, 20);
    BrokenHeader.append(200, '\x55');

    struct FCase {
        const char* Name;
        std::string Bytes;
    };
    const FCase Cases[] = {
        {"truncated", Good.substr(0, Good.size() / 2)},
        {"garbled scan", GarbledScan},
        {"broken header", BrokenHeader},
        {"jfif only", Good.substr(0, 12)},
    };
    for (const FCase& C : Cases) {
        FJpegH264Encoder Encoder;
        FSent Sent;
        // The good picture comes first so that there is an earlier result which a failing call
        // could wrongly send again; the count must then stay at 1.
        ASSERT_TRUE(Send(Encoder, Good, Sent));
        EXPECT_FALSE(Send(Encoder, C.Bytes, Sent)) << C.Name;
        EXPECT_EQ(Sent.AccessUnits.size(), 1u) << C.Name;
        // The stand-alone steps behave the same way.
        EXPECT_FALSE(Encoder.QueueJPEGImage(reinterpret_cast<const uint8_t*>(C.Bytes.data()), C.Bytes.size()));
        // The preset text shows that a failed dequeue leaves the caller's string alone.
        std::string Out = "untouched";
        EXPECT_FALSE(Encoder.DequeueH264Frame(Out)) << C.Name;
        EXPECT_EQ(Out, "untouched");
        // And the path recovers with the next good image.
        EXPECT_TRUE(Send(Encoder, Good, Sent));
    }
}

// Raw I420 pictures (format 3) of the size set for them are encoded; short
// buffers are dropped; anything else not JFIF passes through unchanged.
TEST(JpegH264Encoder, RawPicturesAndPassThrough)
{
    const std::vector<uint8_t> Reference = RgbToI420(MakeRgbPattern(320, 240, 2), 320, 240);
    const std::string Raw(Reference.begin(), Reference.end());
    // I420 holds a full luma plane and two quarter-size chroma planes: 76800 + 2 * 19200 = 115200
    // bytes.
    ASSERT_EQ(Raw.size(), 115200u);

    FLogCapture Log;
    FJpegH264Encoder Encoder;
    FSent Sent;
    // Raw pictures carry no header, so their size can come only from SetPictureSize, and until it
    // is called they are dropped.
    EXPECT_FALSE(Send(Encoder, Raw, Sent, FJpegH264Encoder::VideoInFormatI420)) << "no size set yet";
    Encoder.SetPictureSize(320, 240);
    ASSERT_TRUE(Send(Encoder, Raw, Sent, FJpegH264Encoder::VideoInFormatI420));
    ASSERT_EQ(Sent.AccessUnits.size(), 1u);
    FH264TestDecoder Decoder;
    std::vector<uint8_t> Decoded;
    int W = 0, H = 0;
    ASSERT_TRUE(Decoder.Decode(Sent.AccessUnits[0], Decoded, W, H));
    const FPlanePsnr P = ComparePlanes(Decoded, Reference, 320, 240);
    EXPECT_GT(P.Y, 30);
    EXPECT_GT(P.U, 30);
    EXPECT_GT(P.V, 30);

    // One byte less than a whole picture is enough for a refusal.
    EXPECT_FALSE(Send(Encoder, Raw.substr(0, Raw.size() - 1), Sent, FJpegH264Encoder::VideoInFormatI420));
    EXPECT_EQ(Log.Count("short of one 320x240 I420 picture"), 1);
    Encoder.SetPictureSize(321, 240);
    EXPECT_FALSE(Send(Encoder, Raw, Sent, FJpegH264Encoder::VideoInFormatI420));
    // Neither the short buffer nor the odd width added a unit to the one already sent.
    EXPECT_EQ(Sent.AccessUnits.size(), 1u);

    // The length is given because the text starts with zero bytes; without it the string would end
    // at the first one and be empty.
    const std::string AccessUnit("\x00\x00\x00\x01\x65\x88\x84\x00", 8);
    ASSERT_TRUE(Send(Encoder, AccessUnit, Sent, 0));
    ASSERT_EQ(Sent.AccessUnits.size(), 2u);
    EXPECT_EQ(Sent.AccessUnits[1], AccessUnit);
    // Empty input is refused and not passed through as an empty access unit.
    EXPECT_FALSE(Send(Encoder, "", Sent, 0));
    EXPECT_EQ(Sent.AccessUnits.size(), 2u);
}

// The JFIF mark wins over the format, so J is a JPEG even under format 3. The format matters only
// when the mark is absent: E becomes a raw picture under 3 and an access unit under 0.
TEST(JpegH264Encoder, ClassifiesByContentThenFormat)
{
    const std::string Jfif("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11);
    // The literal is split because \x takes as many hex digits as follow, and the E of "Exif"
    // would be read as one of them.
    const std::string Exif("\xff\xd8\xff\xe1\x00\x10""Exif\x00", 11);
    const auto* J = reinterpret_cast<const uint8_t*>(Jfif.data());
    const auto* E = reinterpret_cast<const uint8_t*>(Exif.data());
    using K = FJpegH264Encoder::EImageKind;
    EXPECT_EQ(FJpegH264Encoder::ClassifyImage(J, Jfif.size(), 0), K::Jpeg);
    EXPECT_EQ(FJpegH264Encoder::ClassifyImage(J, Jfif.size(), 3), K::Jpeg);
    // Nine bytes end inside "JFIF", after "JFI", so the mark is incomplete.
    EXPECT_EQ(FJpegH264Encoder::ClassifyImage(J, 9, 0), K::AccessUnit);
    EXPECT_EQ(FJpegH264Encoder::ClassifyImage(E, Exif.size(), 0), K::AccessUnit);
    EXPECT_EQ(FJpegH264Encoder::ClassifyImage(E, Exif.size(), 3), K::RawI420);
}

} // namespace

namespace {

// Noise hardly compresses, so the encoded size follows the rate cap and not the content. The same
// seed gives the same picture on each run.
std::string NoiseJpeg(int Width, int Height, unsigned Seed)
{
    std::vector<uint8_t> Rgb(static_cast<size_t>(Width) * Height * 3);
    for (uint8_t& V : Rgb) {
        Seed = Seed * 1103515245u + 12345u;
        // The low bits of such a generator repeat in short cycles, so higher ones are taken.
        V = static_cast<uint8_t>(Seed >> 16);
    }
    return CompressJpeg(Rgb, Width, Height, TJSAMP_444, 95);
}

// Bytes of pictures 1..9 (delta frames) of fresh noise each time.
size_t DeltaBytes(FJpegH264Encoder& Encoder, unsigned Seed)
{
    size_t Total = 0;
    for (int I = 0; I < 10; ++I) {
        FSent Sent;
        EXPECT_TRUE(Send(Encoder, NoiseJpeg(320, 240, Seed + I), Sent));
        // The first picture is left out because on a freshly opened encoder it is a key frame,
        // whose size would blur the comparison of rates.
        if (I > 0 && !Sent.AccessUnits.empty())
            Total += Sent.AccessUnits[0].size();
    }
    return Total;
}

} // namespace

// The rate caps the encoder from the next opening on; the open one keeps its.
TEST(JpegH264Encoder, BitrateTakesEffectWhenTheEncoderReopens)
{
    FJpegH264Encoder Low;
    Low.SetVideoBitrate(100);
    const size_t LowBytes = DeltaBytes(Low, 1);

    FJpegH264Encoder High;
    High.SetVideoBitrate(20000);
    const size_t HighBytes = DeltaBytes(High, 1);
    EXPECT_GT(HighBytes, 3 * LowBytes);

    Low.SetVideoBitrate(20000);
    EXPECT_LT(DeltaBytes(Low, 100), 2 * LowBytes) << "open encoder kept its rate";
    Low.MarkNotReady();
    EXPECT_GT(DeltaBytes(Low, 200), 3 * LowBytes) << "reopened with the new rate";

}

// 0 and below go into the parameters as they stand and leave the rate
// uncapped; only rates whose VBV buffer (twice the rate) overflows are
// refused, and then the encoder keeps its rate.
TEST(JpegH264Encoder, BitrateZeroAndBelowAreUncappedOverflowsAreRefused)
{
    FJpegH264Encoder Low;
    Low.SetVideoBitrate(100);
    const size_t LowBytes = DeltaBytes(Low, 1);
    struct FCase {
        int Kbps;
        bool bTaken;
    };
    const int Max = std::numeric_limits<int>::max(), Min = std::numeric_limits<int>::min();
    const FCase Cases[] = {{0, true},          {-5, true},        {Min / 2, true},
                           {Max / 2 + 1, false}, {Max, false},      {Min / 2 - 1, false}, {Min, false}};
    for (const FCase& C : Cases) {
        SCOPED_TRACE(C.Kbps);
        FJpegH264Encoder Encoder;
        ASSERT_TRUE(Encoder.SetVideoBitrate(100));
        EXPECT_EQ(Encoder.SetVideoBitrate(C.Kbps), C.bTaken);
        EXPECT_EQ(Encoder.GetVideoBitrate(), C.bTaken ? C.Kbps : 100);
        const size_t Bytes = DeltaBytes(Encoder, 1);
        if (C.bTaken)
            EXPECT_GT(Bytes, 3 * LowBytes) << "no rate cap";
        else
            EXPECT_LT(Bytes, 2 * LowBytes) << "the old rate stays";
    }
}

namespace {

size_t ResidentBytes()
{
    FILE* F = fopen("/proc/self/statm", "r");
    if (!F)
        return 0;
    unsigned long Size = 0, Resident = 0;
    const int N = fscanf(F, "%lu %lu", &Size, &Resident);
    fclose(F);
    return N == 2 ? Resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

size_t PeakResidentBytes()
{
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    return static_cast<size_t>(Usage.ru_maxrss) * 1024;
}

// Good's frame header made to claim Width x Height, and its scan cut short.
std::string ClaimSize(const std::string& Good, int Width, int Height)
{
    std::string Bytes = Good;
    for (size_t I = 2; I + 9 < Bytes.size(); ++I) {
        const uint8_t M = static_cast<uint8_t>(Bytes[I + 1]);
        if (static_cast<uint8_t>(Bytes[I]) == 0xFF && (M == 0xC0 || M == 0xC2)) {
            Bytes[I + 5] = static_cast<char>(Height >> 8);
            Bytes[I + 6] = static_cast<char>(Height);
            Bytes[I + 7] = static_cast<char>(Width >> 8);
            Bytes[I + 8] = static_cast<char>(Width);
            break;
        }
    }
    Bytes.resize(Bytes.size() * 3 / 4);
    return Bytes;
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// A header claiming the largest picture with a scan that cannot hold it:
// every call fails, and memory stays near what the decoded part needs
// (a full 4:4:4 8192x8192 picture would be 192 MiB, its coefficients twice
// that).
TEST(JpegH264Encoder, CorruptHugeHeadersDoNotHoldMemory)
{
    const std::vector<uint8_t> Rgb = MakeRgbPattern(64, 64, 0);
    struct FCase {
        const char* Name;
        int Flags;
    };
    const FCase Cases[] = {{"baseline", 0}, {"progressive", TJFLAG_PROGRESSIVE}};
    for (const FCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::string Huge = ClaimSize(CompressJpeg(Rgb, 64, 64, TJSAMP_444, 90, C.Flags), 8192, 8192);
        FJpegH264Encoder Encoder;
        const std::string Good = CompressJpeg(Rgb, 64, 64, TJSAMP_444, 90);
        FSent Sent;
        ASSERT_TRUE(Send(Encoder, Good, Sent));
        FLogCapture Log;
        const size_t Before = ResidentBytes(), PeakBefore = PeakResidentBytes();
        ASSERT_GT(Before, 0u);
        for (int I = 0; I < 20; ++I) {
            EXPECT_FALSE(Send(Encoder, Huge, Sent));
            EXPECT_FALSE(Encoder.QueueJPEGImage(reinterpret_cast<const uint8_t*>(Huge.data()), Huge.size()));
        }
        EXPECT_EQ(Sent.AccessUnits.size(), 1u);
        EXPECT_EQ(Log.Count("8192x8192 JPEG could not be decoded"), 40);
        // AddressSanitizer keeps freed blocks in its quarantine, so resident
        // memory there says nothing about what the encoder holds.
        if (!kAddressSanitizer) {
            constexpr size_t Bound = 32u << 20;
            EXPECT_LT(ResidentBytes(), Before + Bound);
            EXPECT_LT(PeakResidentBytes(), PeakBefore + Bound);
        }
        // The path goes on with the next good picture.
        EXPECT_TRUE(Send(Encoder, Good, Sent));
    }
}
