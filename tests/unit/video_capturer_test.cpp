// The capturer turns each access unit into exactly one native frame with a
// strictly increasing timestamp.
#include <gtest/gtest.h>

#include <vector>

#include "H264FrameBuffer.h"
#include "LogCapture.h"
#include "VideoCapturer.h"
#include "VideoRoad.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media/base/video_common.h"

namespace PixelStreamingProtocol {
// Declaring the enum with its underlying type is enough to cast to it and pass it on; no
// enumerator names are needed here.
enum class EToProxyMsg : uint8_t;
}

namespace {

using Bytes = std::vector<uint8_t>;

class FFrameSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    // Copying a VideoFrame shares its reference-counted buffer, so the tests can still inspect the
    // pixel buffer after the callback has returned.
    void OnFrame(const webrtc::VideoFrame& Frame) override { Frames.push_back(Frame); }
    std::vector<webrtc::VideoFrame> Frames;
};

PixelStreamingProtocol::EToProxyMsg Type(int Value)
{
    // The fixed uint8_t type makes any value from 0 to 255 valid, so 0x7f is allowed whether or
    // not an enumerator has it.
    return static_cast<PixelStreamingProtocol::EToProxyMsg>(Value);
}

struct FCapturerFixture : testing::Test {
    void SetUp() override
    {
        Capturer->SetClockForTesting([this] { return NowMs; });
        Capturer->SetKeyFrameRequest([this] { ++KeyFrameRequests; });
        static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(Capturer.get())->AddOrUpdateSink(&Sink, {});
    }
    void TearDown() override
    {
        static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(Capturer.get())->RemoveSink(&Sink);
    }
    void Feed(const Bytes& Au, int TypeValue = 3) { Capturer->ProcessPacket(Type(TypeValue), Au.data(), static_cast<uint32_t>(Au.size())); }

    int64_t NowMs = 5000000;
    int KeyFrameRequests = 0;
    rtc::scoped_refptr<FNetworkVideoCapturer> Capturer = rtc::make_ref_counted<FNetworkVideoCapturer>();
    FFrameSink Sink;
};

TEST_F(FCapturerFixture, TimestampsCountFromTheFirstFrameAndStrictlyIncrease)
{
    // Clock steps between frames, and the timestamp each frame must get.
    struct FStep {
        int64_t ClockStepMs;
        int64_t ExpectedMs;
    };
    // Each expected value is the larger of the time elapsed since the first frame and the previous
    // timestamp plus 1. The steps add up to 0, 0, 5, 2, 2002 and 2003 ms elapsed. At the fourth, 2
    // is behind the previous 5, so the result is 6; at the fifth, 2002 is ahead again and is used
    // as it is.
    const std::vector<FStep> Steps = {
        {0, 1},       // first frame: 1, not 0
        {0, 2},       // same millisecond: 1 ms later
        {5, 5},       // clock ahead: elapsed time
        {-3, 6},      // clock stepped back: still increasing
        {2000, 2002}, // a pause is counted in (elapsed since the first frame)
        {1, 2003},
    };
    for (const FStep& Step : Steps) {
        NowMs += Step.ClockStepMs;
        Feed({0, 0, 0, 1, 0x41, 0x01});
    }
    ASSERT_EQ(Sink.Frames.size(), Steps.size());
    for (size_t I = 0; I < Steps.size(); ++I) {
        SCOPED_TRACE(I);
        EXPECT_EQ(Sink.Frames[I].timestamp_us(), Steps[I].ExpectedMs * 1000);
        // RTP video time runs at 90 kHz, which is 90 ticks per millisecond: 2002 ms becomes
        // 180180.
        EXPECT_EQ(Sink.Frames[I].timestamp(), static_cast<uint32_t>(Steps[I].ExpectedMs * 90));
        EXPECT_EQ(Sink.Frames[I].ntp_time_ms(), 0);
        EXPECT_EQ(Sink.Frames[I].rotation(), webrtc::kVideoRotation_0);
    }
}

TEST_F(FCapturerFixture, EachPacketIsOneNativeFrameWithItsOwnCopy)
{
    Bytes Au = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65, 0x88};
    Feed(Au, 3);
    const Bytes Sent = Au;
    Au.assign(Au.size(), 0xee); // the caller's bytes need only live during the call
    Feed(Bytes{0, 0, 1, 0x41}, 0x7f); // any type is one frame
    {
        // An empty unit never reaches the engine, where it would only take
        // the place of the unit after it.
        FLogCapture Log;
        Feed({}, 3);
        EXPECT_EQ(Log.Count("empty access unit dropped"), 1u);
    }
    // The priming frame is the one empty frame: it only makes the engine
    // create its encoder.
    Capturer->PrimeEncoder();
    ASSERT_EQ(Sink.Frames.size(), 3u);

    const auto Buffer = Sink.Frames[0].video_frame_buffer();
    ASSERT_EQ(Buffer->type(), webrtc::VideoFrameBuffer::Type::kNative);
    EXPECT_EQ(static_cast<const FH264FrameBuffer&>(*Buffer).Buffer, Sent);
    EXPECT_EQ(Buffer->width(), 1920);
    EXPECT_EQ(Buffer->height(), 1080);
    EXPECT_EQ(Sink.Frames[0].width(), 1920);
    EXPECT_EQ(Buffer->ToI420(), nullptr);
    EXPECT_EQ(Buffer->CropAndScale(0, 0, 1920, 1080, 960, 540), nullptr);
    EXPECT_EQ(static_cast<const FH264FrameBuffer&>(*Sink.Frames[1].video_frame_buffer()).Buffer,
              (Bytes{0, 0, 1, 0x41}));
    EXPECT_TRUE(static_cast<const FH264FrameBuffer&>(*Sink.Frames[2].video_frame_buffer()).Buffer.empty());
    EXPECT_GT(Sink.Frames[2].timestamp_us(), Sink.Frames[1].timestamp_us());

    // What the engine is told of the source that gives it these frames: H.264
    // (added to the formats it already has in mind), a live local camera, not
    // a screen whose content would change how the engine treats the stream.
    std::vector<uint32_t> Fourccs = {cricket::FOURCC_I420};
    EXPECT_TRUE(Capturer->GetPreferredFourccs(&Fourccs));
    EXPECT_EQ(Fourccs, (std::vector<uint32_t>{cricket::FOURCC_I420, cricket::FOURCC_H264}));
    EXPECT_FALSE(Capturer->GetPreferredFourccs(nullptr));
    EXPECT_EQ(Capturer->state(), webrtc::MediaSourceInterface::kLive);
    EXPECT_FALSE(Capturer->remote());
    EXPECT_FALSE(Capturer->is_screencast());
}

// An access unit of Size bytes: AUD and a P slice, or AUD, SPS, PPS and an
// IDR slice.
Bytes Unit(size_t Size, bool bIdr, uint8_t Fill)
{
    Bytes Au = bIdr ? Bytes{0, 0, 0, 1, 0x09, 0x10, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65}
                    : Bytes{0, 0, 0, 1, 0x09, 0x30, 0, 0, 0, 1, 0x41};
    Au.resize(std::max(Size, Au.size()), Fill);
    return Au;
}

Bytes Payload(const webrtc::VideoFrame& Frame)
{
    return static_cast<const FH264FrameBuffer&>(*Frame.video_frame_buffer()).Buffer;
}

TEST_F(FCapturerFixture, NullDataIsRefusedWithALineAndTouchesNothing)
{
    // Neither the timeline nor the admission budget: the unit after it is
    // the first frame, and the budget is whole for it.
    Capturer->SetAdmissionBudget({1000, 1000});
    FLogCapture Log;
    NowMs += 7;
    Capturer->ProcessPacket(Type(3), nullptr, 5000);
    EXPECT_TRUE(Sink.Frames.empty());
    EXPECT_EQ(Log.Count("null data of 5000 bytes dropped"), 1u);
    NowMs += 30;
    const Bytes Whole = Unit(1000, false, 1);
    Feed(Whole);
    ASSERT_EQ(Sink.Frames.size(), 1u);
    EXPECT_EQ(Payload(Sink.Frames[0]), Whole);
    EXPECT_EQ(Sink.Frames[0].timestamp_us(), 1000);
    EXPECT_EQ(KeyFrameRequests, 0);
    EXPECT_EQ(Capturer->GetDroppedUnitCount(), 0u);
}

TEST_F(FCapturerFixture, OverTheBudgetUnitsAreDroppedUntilTheNextIdrAndAKeyFrameIsAsked)
{
    Capturer->SetAdmissionBudget({1000, 1000});
    FLogCapture Log;
    const Bytes First = Unit(900, false, 1), Second = Unit(200, false, 2);
    Feed(First);  // 100 bytes left
    Feed(Second); // the last byte it may take: now 100 in debt
    EXPECT_EQ(KeyFrameRequests, 0);

    Feed(Unit(20, false, 3)); // over the budget: dropped, key frame asked
    EXPECT_EQ(KeyFrameRequests, 1);
    EXPECT_EQ(Log.Count("1 access units (20 bytes) dropped"), 1u);
    NowMs += 200; // 100 bytes of budget again
    Feed(Unit(20, false, 4)); // within the budget, but it needs the dropped unit
    Feed(Unit(20, false, 5));
    EXPECT_EQ(KeyFrameRequests, 1); // asked once per retry interval
    NowMs += VideoRoad::kAdmissionLogIntervalMs;
    static_assert(VideoRoad::kAdmissionLogIntervalMs >= VideoRoad::kKeyFrameRetryMs);
    Feed(Unit(20, false, 6));
    EXPECT_EQ(KeyFrameRequests, 2); // UE4 may have missed the first request

    const Bytes Key = Unit(300, true, 7), After = Unit(20, false, 8);
    Feed(Key);   // the stream resumes here
    Feed(After);
    EXPECT_EQ(KeyFrameRequests, 2);
    EXPECT_EQ(Capturer->GetDroppedUnitCount(), 4u);
    ASSERT_EQ(Sink.Frames.size(), 4u);
    EXPECT_EQ(Payload(Sink.Frames[0]), First);
    EXPECT_EQ(Payload(Sink.Frames[1]), Second);
    EXPECT_EQ(Payload(Sink.Frames[2]), Key);
    EXPECT_EQ(Payload(Sink.Frames[3]), After);
    // One line per interval, with the count of the units it was silent about.
    EXPECT_EQ(Log.Count("access units"), 2u);
    EXPECT_EQ(Log.Count("3 access units (60 bytes) dropped"), 1u);

    // A key frame that comes while the budget is still spent is dropped too.
    Feed(Unit(5000, false, 9)); // let through with budget left, deep in debt now
    Feed(Unit(20, false, 10));
    EXPECT_EQ(KeyFrameRequests, 2); // asked for just now, by the episode before
    NowMs += 1000;
    Feed(Unit(300, true, 11));
    EXPECT_EQ(KeyFrameRequests, 3);
    EXPECT_EQ(Sink.Frames.size(), 5u); // the 5000 bytes, and nothing after them
    NowMs += 5000;
    Feed(Unit(300, true, 12));
    ASSERT_EQ(Sink.Frames.size(), 6u);
    EXPECT_EQ(Payload(Sink.Frames[5]), Unit(300, true, 12));
}

TEST_F(FCapturerFixture, StreamsWithinTheBudgetLoseNothing)
{
    // The budget for a table whose highest row is 10 Mbit/s.
    const int kRowBps = 10000000;
    struct FShape {
        const char* Name;
        double Bps;            // the stream's mean rate
        int KeyInterval;       // units from one IDR to the next
        int KeyScale;          // an IDR is this many times a P unit
        int StallEvery;        // 0, or a stall after this many units...
        int StallMs;           // ...of this long...
        int BurstUnits;        // ...then this many units at once
    };
    const std::vector<FShape> Shapes = {
        {"steady at the commanded rate", kRowBps, 120, 8, 0, 0, 0},
        {"stalls then three units in one write", kRowBps, 120, 8, 20, 100, 3},
        {"an encoder overshooting twice the commanded rate", 2.0 * kRowBps, 60, 10, 0, 0, 0},
        {"a second of nothing, then that second at once", kRowBps, 120, 8, 300, 1000, 60},
        {"every unit a key frame", kRowBps, 1, 1, 0, 0, 0},
    };
    VideoRoad::FBitrateLimits Limits;
    Limits.MaxBps = 2 * kRowBps;
    for (const FShape& Shape : Shapes) {
        SCOPED_TRACE(Shape.Name);
        auto Fresh = rtc::make_ref_counted<FNetworkVideoCapturer>();
        FFrameSink Frames;
        int Requests = 0;
        Fresh->SetClockForTesting([this] { return NowMs; });
        Fresh->SetKeyFrameRequest([&Requests] { ++Requests; });
        Fresh->SetAdmissionBudget(VideoRoad::AdmissionBudgetFor(Limits));
        static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(Fresh.get())->AddOrUpdateSink(&Frames, {});

        // Unit sizes that average Bps at 60 units per second.
        const double Mean = Shape.Bps / 8 / 60;
        const double P = Mean * Shape.KeyInterval / (Shape.KeyInterval - 1 + Shape.KeyScale);
        const int kUnits = 20 * 60;
        double DueMs = 0;
        for (int I = 0; I < kUnits; ++I) {
            const bool bKey = I % Shape.KeyInterval == 0;
            if (Shape.StallEvery && I % Shape.StallEvery == 0 && I > 0) {
                NowMs += Shape.StallMs;
                for (int B = 0; B < Shape.BurstUnits && I < kUnits - 1; ++B, ++I) {
                    const Bytes Au = Unit(static_cast<size_t>(P), I % Shape.KeyInterval == 0, 1);
                    Fresh->ProcessPacket(Type(3), Au.data(), static_cast<uint32_t>(Au.size()));
                }
            }
            const Bytes Au = Unit(static_cast<size_t>(bKey ? P * Shape.KeyScale : P), bKey, 1);
            Fresh->ProcessPacket(Type(3), Au.data(), static_cast<uint32_t>(Au.size()));
            DueMs += 1000.0 / 60;
            NowMs += static_cast<int64_t>(DueMs);
            DueMs -= static_cast<int64_t>(DueMs);
        }
        EXPECT_EQ(Frames.Frames.size(), static_cast<size_t>(kUnits));
        EXPECT_EQ(Fresh->GetDroppedUnitCount(), 0u);
        EXPECT_EQ(Requests, 0);
        static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(Fresh.get())->RemoveSink(&Frames);
    }
}

} // namespace
