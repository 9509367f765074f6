// The capturer turns each access unit into exactly one native frame with a
// strictly increasing timestamp.
#include <gtest/gtest.h>

#include <vector>

#include "H264FrameBuffer.h"
#include "LogCapture.h"
#include "VideoCapturer.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media/base/video_common.h"

namespace PixelStreamingProtocol {
enum class EToProxyMsg : uint8_t;
}

namespace {

using Bytes = std::vector<uint8_t>;

class FFrameSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame& Frame) override { Frames.push_back(Frame); }
    std::vector<webrtc::VideoFrame> Frames;
};

PixelStreamingProtocol::EToProxyMsg Type(int Value)
{
    return static_cast<PixelStreamingProtocol::EToProxyMsg>(Value);
}

struct FCapturerFixture : testing::Test {
    void SetUp() override
    {
        Capturer->SetClockForTesting([this] { return NowMs; });
        static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(Capturer.get())->AddOrUpdateSink(&Sink, {});
    }
    void TearDown() override
    {
        static_cast<rtc::VideoSourceInterface<webrtc::VideoFrame>*>(Capturer.get())->RemoveSink(&Sink);
    }
    void Feed(const Bytes& Au, int TypeValue = 3) { Capturer->ProcessPacket(Type(TypeValue), Au.data(), static_cast<uint32_t>(Au.size())); }

    int64_t NowMs = 5000000;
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
}

TEST_F(FCapturerFixture, NullDataIsRefusedAndFormatIsH264)
{
    Capturer->ProcessPacket(Type(3), nullptr, 100);
    EXPECT_TRUE(Sink.Frames.empty());

    std::vector<uint32_t> Fourccs = {cricket::FOURCC_I420};
    EXPECT_TRUE(Capturer->GetPreferredFourccs(&Fourccs));
    EXPECT_EQ(Fourccs, (std::vector<uint32_t>{cricket::FOURCC_I420, cricket::FOURCC_H264}));
    EXPECT_EQ(Capturer->state(), webrtc::MediaSourceInterface::kLive);
    EXPECT_FALSE(Capturer->remote());
    EXPECT_FALSE(Capturer->is_screencast());
}

} // namespace
