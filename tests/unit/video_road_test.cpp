// What the proxy tells the engine about its video: which access units reach
// the engine's H.264 packetiser, the transformer that undoes the engine's
// key-frame rewrite, the bitrate limits from the bitrate-resolution table,
// the profile warning, and the encoder's "video path ready" signal.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "AnnexB.h"
#include "H264FrameBuffer.h"
#include "LogCapture.h"
#include "UE4Connection.h"
#include "VideoEncoder.h"
#include "VideoRoad.h"
#include "common_video/h264/sps_vui_rewriter.h"
#include "modules/rtp_rtcp/source/rtp_format.h"
#include "modules/rtp_rtcp/source/rtp_packet_to_send.h"
#include "modules/rtp_rtcp/source/rtp_video_header.h"

namespace {

using annexb::Bytes;
using annexb::Join;
using annexb::kSc3;
using annexb::kSc4;
// A real constrained-baseline SPS with a VUI (x264, 640x360) and its PPS.
const Bytes kSps = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x2f, 0xf9, 0x70, 0x11, 0x00, 0x00, 0x03, 0x00,
                    0x01, 0x00, 0x00, 0x03, 0x00, 0x3c, 0x0f, 0x16, 0x2e, 0x48};
const Bytes kPps = {0x68, 0xcb, 0x83, 0xcb, 0x20};
const Bytes kAud = {0x09, 0xf0};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
const Bytes kSlice = {0x41, 0x9a, 0x02, 0x04};

// The UE4 video payload that aborted the proxy: an IDR, a NAL unit that is
// the single byte 00, an AUD, and a slice behind a 3-byte start code.
const Bytes kAbortingUnit = {0x00, 0x00, 0x01, 0x65, 0x88, 0x00, 0x00, 0x01, 0x00, 0x00,
                             0x00, 0x00, 0x01, 0x09, 0x10, 0x00, 0x00, 0x01, 0x41, 0x9a};

// Packetises Unit as the engine's RTP sender does (non-interleaved mode);
// the number of packets, 0 when it makes none. Aborts where the engine would.
size_t Packetise(const Bytes& Unit, int MaxPayload = 1222)
{
    webrtc::RTPVideoHeader Header;
    Header.codec = webrtc::kVideoCodecH264;
    Header.video_type_header.emplace<webrtc::RTPVideoHeaderH264>().packetization_mode =
        webrtc::H264PacketizationMode::NonInterleaved;
    webrtc::RtpPacketizer::PayloadSizeLimits Limits;
    Limits.max_payload_len = MaxPayload;
    std::unique_ptr<webrtc::RtpPacketizer> Packetizer =
        webrtc::RtpPacketizer::Create(webrtc::kVideoCodecH264, Unit, Limits, Header);
    const size_t Count = Packetizer->NumPackets();
    webrtc::RtpPacketToSend Packet(nullptr);
    for (size_t I = 0; I < Count; ++I)
        EXPECT_TRUE(Packetizer->NextPacket(&Packet));
    return Count;
}

// What the engine does to every H.264 key frame before packetising it.
Bytes EngineKeyFrameRewrite(const Bytes& Unit)
{
    rtc::Buffer Out = webrtc::SpsVuiRewriter::ParseOutgoingBitstreamAndRewrite(Unit, nullptr);
    return Bytes(Out.data(), Out.data() + Out.size());
}

struct FFaultCase {
    const char* Name;
    Bytes Unit;
    const char* Fault; // a part of the fault's text, or null when the packetiser takes it
};

TEST(VideoRoad, WhatThePacketiserIsGiven)
{
    Bytes Big(5000, 0x5a);
    Big[0] = 0x65;
    const std::vector<FFaultCase> Cases = {
        {"KeyFrameWithAudAndVui", Join({kSc4, kAud, kSc4, kSps, kSc4, kPps, kSc4, kIdr}), nullptr},
        {"DeltaFrame3ByteStartCodes", Join({kSc3, kAud, kSc3, kSlice, kSc3, kSlice}), nullptr},
        {"OneNalUnitOfOneByte", Join({kSc4, Bytes{0x0c}}), nullptr},
        {"FragmentedSlice", Join({kSc4, Big}), nullptr},
        // Zeros before the next start code belong to the NAL unit; it still
        // has bytes of its own.
        {"TrailingZerosInANalUnit", Join({kSc4, kSlice, Bytes{0, 0}, kSc4, kSlice}), nullptr},
        {"Issue14AbortingUnit", kAbortingUnit, "zero bytes only"},
        {"StartCodesBackToBack", Join({kSc3, kSc3, kIdr}), "an empty NAL unit"},
        {"EmptyNalUnitBeforeA4ByteStartCode", Join({kSc3, kIdr, kSc3, kSc4, kSlice}), "an empty NAL unit"},
        {"NoStartCode", kIdr, "no NAL unit"},
        {"OnlyAStartCode", kSc4, "no NAL unit"},
        {"Nothing", Bytes{}, "no NAL unit"},
    };
    for (const FFaultCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const VideoRoad::FPacketizerFault Fault = VideoRoad::FindPacketizerFault(Case.Unit);
        if (!Case.Fault) {
            EXPECT_FALSE(Fault) << Fault.What;
            // Taken as it is, and also after the engine's rewrite.
            EXPECT_GT(Packetise(Case.Unit), 0u);
            const Bytes Rewritten = EngineKeyFrameRewrite(Case.Unit);
            EXPECT_FALSE(VideoRoad::FindPacketizerFault(Rewritten));
            EXPECT_GT(Packetise(Rewritten), 0u);
        } else {
            ASSERT_TRUE(Fault);
            EXPECT_NE(std::string(Fault.What).find(Case.Fault), std::string::npos) << Fault.What;
        }
    }
}

TEST(VideoRoad, TheEngineRewriteTurnsTheAbortingUnitIntoAnEmptyNalUnit)
{
    // Why the check looks at zero-only NAL units: dropping the AUD leaves
    // the 00 against the next start code, an empty fragment the packetiser
    // aborts on (RTC_CHECK, also in release builds).
    const Bytes Rewritten = EngineKeyFrameRewrite(kAbortingUnit);
    const VideoRoad::FPacketizerFault Fault = VideoRoad::FindPacketizerFault(Rewritten);
    ASSERT_TRUE(Fault);
    EXPECT_STREQ(Fault.What, "an empty NAL unit");
    // And the rewrite alters what we pass on: the AUD goes.
    const Bytes KeyFrame = Join({kSc4, kAud, kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    EXPECT_NE(EngineKeyFrameRewrite(KeyFrame), KeyFrame);
}

// ---- The pass-through encoder on the same units ----------------------------

class FRecorder : public webrtc::EncodedImageCallback {
public:
    Result OnEncodedImage(const webrtc::EncodedImage& Image, const webrtc::CodecSpecificInfo*) override
    {
        Units.emplace_back(Image.data(), Image.data() + Image.size());
        return Result(Result::OK);
    }
    std::vector<Bytes> Units;
};

class FNoObserver : public IVideoEncoderObserver {
public:
    void ForceKeyFrame() override {}
    void SetRate(uint32_t, uint32_t) override {}
};

class FTestSession : public FClientSessionBase {
public:
    using FClientSessionBase::FClientSessionBase;
};

webrtc::VideoFrame MakeFrame(const Bytes& Unit, int64_t Ms)
{
    auto Buffer = rtc::make_ref_counted<FH264FrameBuffer>(1920, 1080);
    Buffer->Buffer = Unit;
    return webrtc::VideoFrame::Builder().set_video_frame_buffer(Buffer).set_timestamp_us(Ms * 1000).build();
}

TEST(VideoRoad, EncoderDropsTheAbortingUnitWithOneLineAndPassesItsNeighbours)
{
    FNoObserver Observer;
    FRecorder Callback;
    FVideoEncoder Encoder(Observer, nullptr);
    Encoder.RegisterEncodeCompleteCallback(&Callback);
    const Bytes Before = Join({kSc4, kAud, kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    const Bytes After = Join({kSc4, kAud, kSc4, kSlice});
    FLogCapture Log;
    for (const Bytes* Unit : {&Before, &kAbortingUnit, &After})
        Encoder.Encode(MakeFrame(*Unit, 1), nullptr);
    EXPECT_EQ(Log.Count("access unit of 20 bytes dropped: a NAL unit of zero bytes only at offset 5"), 1u);
    EXPECT_EQ(Log.Get().size(), 1u);
    ASSERT_EQ(Callback.Units.size(), 2u);
    EXPECT_EQ(Callback.Units[0], Before);
    EXPECT_EQ(Callback.Units[1], After);
    for (const Bytes& Unit : Callback.Units)
        EXPECT_GT(Packetise(Unit), 0u);
}

TEST(VideoRoad, EncoderSignalsTheVideoPathOnceItIsGivenABitrate)
{
    FNoObserver Observer;
    FTestSession Session(5, true, true);
    FVideoEncoder Encoder(Observer, Session.GetEncoderLink());
    webrtc::VideoEncoder::RateControlParameters Rates;
    Rates.framerate_fps = 60;
    Encoder.SetRates(Rates); // no bitrate: the engine still drops frames
    EXPECT_FALSE(Session.GetEncoderLink()->IsVideoPathReady());
    Rates.bitrate.SetBitrate(0, 0, 10000000);
    Encoder.SetRates(Rates);
    EXPECT_TRUE(Session.GetEncoderLink()->IsVideoPathReady());

    // The priming frame (an empty unit) is dropped without a word.
    FRecorder Callback;
    Encoder.RegisterEncodeCompleteCallback(&Callback);
    FLogCapture Log;
    EXPECT_EQ(Encoder.Encode(MakeFrame({}, 1), nullptr), 0);
    EXPECT_TRUE(Callback.Units.empty());
    EXPECT_TRUE(Log.Get().empty());
}

TEST(VideoRoad, ProfileOtherThanTheOfferedOneIsLoggedOncePerProfileAndPassedOn)
{
    FNoObserver Observer;
    FRecorder Callback;
    FVideoEncoder Encoder(Observer, nullptr);
    Encoder.RegisterEncodeCompleteCallback(&Callback);
    const Bytes MainSps = {0x67, 0x4d, 0x40, 0x28, 0xec, 0x05};
    const Bytes HighSps = {0x67, 0x64, 0x00, 0x2a, 0xac, 0x2b};
    FLogCapture Log;
    int64_t Ms = 1;
    for (const Bytes* Sps : {&kSps, &MainSps, &MainSps, &kSps, &MainSps, &HighSps, &HighSps}) {
        const Bytes Unit = Join({kSc4, *Sps, kSc4, kPps, kSc4, kIdr});
        Encoder.Encode(MakeFrame(Unit, Ms++), nullptr);
        EXPECT_EQ(Callback.Units.back(), Unit);
    }
    EXPECT_EQ(Log.Count("profile-level-id is 4d4028"), 1u);
    EXPECT_EQ(Log.Count("profile-level-id is 64002a"), 1u);
    EXPECT_EQ(Log.Count("not the offered 42e033"), 2u);
    EXPECT_EQ(Callback.Units.size(), 7u);
}

// ---- The sender's transformer ---------------------------------------------

class FFakeFrame : public webrtc::TransformableVideoFrameInterface {
public:
    FFakeFrame(Bytes InData, uint32_t InSsrc) : Data(std::move(InData)), Ssrc(InSsrc), Metadata(webrtc::RTPVideoHeader()) {}
    rtc::ArrayView<const uint8_t> GetData() const override { return External ? *External : rtc::ArrayView<const uint8_t>(Data); }
    void SetData(rtc::ArrayView<const uint8_t> In) override
    {
        External.reset();
        Data.assign(In.begin(), In.end());
    }
    uint8_t GetPayloadType() const override { return 102; }
    uint32_t GetSsrc() const override { return Ssrc; }
    uint32_t GetTimestamp() const override { return 0; }
    Direction GetDirection() const override { return Direction::kSender; }
    bool IsKeyFrame() const override { return true; }
    std::vector<uint8_t> GetAdditionalData() const override { return {}; }
    const webrtc::VideoFrameMetadata& GetMetadata() const override { return Metadata; }

    Bytes Data;
    absl::optional<rtc::ArrayView<const uint8_t>> External; // the encoder's own buffer, unchanged
    uint32_t Ssrc;
    webrtc::VideoFrameMetadata Metadata;
};

class FSink : public webrtc::TransformedFrameCallback {
public:
    void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> Frame) override
    {
        Got.emplace_back(Frame->GetData().begin(), Frame->GetData().end());
    }
    std::vector<Bytes> Got;
};

TEST(VideoRoad, TransformerGivesThePacketiserTheEncodersBytes)
{
    rtc::scoped_refptr<webrtc::FrameTransformerInterface> Transformer = VideoRoad::MakeKeepBytesTransformer();
    auto Sink = rtc::make_ref_counted<FSink>();
    auto Other = rtc::make_ref_counted<FSink>();
    Transformer->RegisterTransformedFrameSinkCallback(Sink, 11);
    Transformer->RegisterTransformedFrameSinkCallback(Other, 12);

    const Bytes Original = Join({kSc4, kAud, kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> Unit =
        webrtc::EncodedImageBuffer::Create(Original.data(), Original.size());
    {
        VideoRoad::FUnitInFlight InFlight(Unit);
        // The engine's rewritten copy of the key frame: our bytes go back.
        Transformer->Transform(std::make_unique<FFakeFrame>(EngineKeyFrameRewrite(Original), 11));
        // The encoder's own buffer, untouched: passed as it is.
        auto Same = std::make_unique<FFakeFrame>(Bytes{}, 11);
        Same->External = rtc::ArrayView<const uint8_t>(Unit->data(), Unit->size());
        Transformer->Transform(std::move(Same));
    }
    ASSERT_EQ(Sink->Got.size(), 2u);
    EXPECT_EQ(Sink->Got[0], Original);
    EXPECT_EQ(Sink->Got[1], Original);
    EXPECT_TRUE(Other->Got.empty());

    // Not within an encoder's call: what the packetiser cannot take is
    // dropped with a line, the rest passed.
    FLogCapture Log;
    Transformer->Transform(std::make_unique<FFakeFrame>(EngineKeyFrameRewrite(kAbortingUnit), 12));
    Transformer->Transform(std::make_unique<FFakeFrame>(Join({kSc4, kSlice}), 12));
    EXPECT_EQ(Log.Count("encoded frame of 14 bytes dropped: an empty NAL unit"), 1u);
    ASSERT_EQ(Other->Got.size(), 1u);
    EXPECT_EQ(Other->Got[0], Join({kSc4, kSlice}));

    // No sink for the frame's stream: dropped with a line, nothing called.
    Transformer->UnregisterTransformedFrameSinkCallback(12);
    Transformer->Transform(std::make_unique<FFakeFrame>(Join({kSc4, kSlice}), 12));
    EXPECT_EQ(Log.Count("without a sender to take it"), 1u);
    EXPECT_EQ(Other->Got.size(), 1u);
}

// ---- Bitrate limits from the table -------------------------------------------

struct FLimitsCase {
    const char* Name;
    std::vector<FDrcLevel> Rows; // threshold, kbit/s, width, height, frame rate
    int MinKbps, StartKbps, MaxKbps;
};

TEST(VideoRoad, BitrateLimitsFollowTheTable)
{
    const std::vector<FLimitsCase> Cases = {
        {"DefaultTable", {{0, 1500, 1080, 1440, 15}, {10, 1000, 600, 800, 15}, {20, 500, 600, 800, 15}}, 500, 1500, 3000},
        {"OneRow1080p60", {{0, 10000, 1920, 1080, 60}}, 10000, 10000, 20000},
        {"HigherRowLater", {{0, 4000, 1280, 720, 30}, {5, 8000, 1920, 1080, 60}}, 4000, 4000, 16000},
        // Rows behind an absent one (frame rate 0) are never sent to UE4.
        {"AbsentRowEndsTheTable", {{0, 2000, 1280, 720, 30}, {5, 1000, 640, 360, 0}, {9, 50000, 1920, 1080, 60}},
         2000, 2000, 4000},
        {"RowWithoutBitrateIsSkipped", {{0, 2000, 1280, 720, 30}, {5, 0, 640, 360, 30}}, 2000, 2000, 4000},
        {"HugeBitrateIsClamped", {{0, 2147483647, 1920, 1080, 60}}, 1000000, 1000000, 2000000},
        {"NoUsableRowZero", {{0, -5, 1920, 1080, 60}, {5, 3000, 1920, 1080, 60}}, 0, 0, 0},
        {"RowZeroAbsent", {{0, 1500, 0, 0, 0}}, 0, 0, 0},
    };
    for (const FLimitsCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        FDrcLevel Rows[FUE4Connection::DrcLevelCount] = {};
        std::copy(Case.Rows.begin(), Case.Rows.end(), Rows);
        const VideoRoad::FBitrateLimits Limits = VideoRoad::BitrateLimitsFor(Rows, FUE4Connection::DrcLevelCount);
        EXPECT_EQ(Limits.MinBps, Case.MinKbps * 1000);
        EXPECT_EQ(Limits.StartBps, Case.StartKbps * 1000);
        EXPECT_EQ(Limits.MaxBps, Case.MaxKbps * 1000);
    }
}

} // namespace

namespace {

TEST(VideoRoad, IdrSliceIsFoundBeforeTheFirstSliceOnly)
{
    struct FCase {
        const char* Name;
        Bytes Unit;
        bool bIdr;
    };
    const Bytes kSei = {0x06, 0x05, 0x01, 0x00, 0x80};
    const std::vector<FCase> Cases = {
        {"AUD, SPS, PPS, IDR", Join({kSc4, kAud, kSc4, kSps, kSc4, kPps, kSc4, kIdr}), true},
        {"IDR behind a 3-byte start code after an SEI", Join({kSc3, kSei, kSc3, kIdr}), true},
        {"IDR alone", Join({kSc4, kIdr}), true},
        {"AUD and a slice", Join({kSc4, kAud, kSc4, kSlice}), false},
        // Only the first slice counts: an IDR type byte behind it is slice data.
        {"slice, then an IDR header", Join({kSc4, kSlice, kSc3, kIdr}), false},
        {"parameter sets only", Join({kSc4, kSps, kSc4, kPps}), false},
        {"no start code", kIdr, false},
        {"start code at the very end", Join({kSlice, {0, 0, 1}}), false},
        {"empty", {}, false},
    };
    for (const FCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        EXPECT_EQ(VideoRoad::StartsWithIdrSlice(C.Unit), C.bIdr);
    }
}

TEST(VideoRoad, AdmissionBudgetIsTwiceTheEnginesMaximumWithASecondOfBurst)
{
    VideoRoad::FBitrateLimits Limits;
    Limits.MaxBps = 20000000;
    const VideoRoad::FAdmissionBudget Budget = VideoRoad::AdmissionBudgetFor(Limits);
    EXPECT_EQ(Budget.BytesPerSecond, 5000000);
    EXPECT_EQ(Budget.BurstBytes, 5000000);
    // Without a table: still a finite budget.
    const VideoRoad::FAdmissionBudget Fallback = VideoRoad::AdmissionBudgetFor({});
    EXPECT_GT(Fallback.BytesPerSecond, 0);
    EXPECT_GT(Fallback.BurstBytes, 0);
}

} // namespace
