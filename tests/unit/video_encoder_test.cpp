// The pass-through encoder and its factory: key/delta detection, key-frame
// requests to UE4, byte identity, what the engine's encoder stage makes of
// it, session pairing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AnnexB.h"
#include "H264FrameBuffer.h"
#include "LogCapture.h"
#include "VideoCapturer.h"
#include "VideoEncoder.h"
#include "WaitUntil.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/video/builtin_video_bitrate_allocator_factory.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "rtc_base/thread.h"
#include "system_wrappers/include/clock.h"
#include "video/adaptation/overuse_frame_detector.h"
#include "video/frame_cadence_adapter.h"
#include "video/video_stream_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Counts what the encoder asks of UE4 instead of sending it. The counters are atomic because in
// the stage test the encoder runs on the engine's own task queue, while the other tests drive it
// straight from the test thread.
class FFakeObserver : public IVideoEncoderObserver {
public:
    void ForceKeyFrame() override { ++KeyFrameRequests; }
    void SetRate(uint32_t, uint32_t) override { ++RateRequests; }
    std::atomic<int> KeyFrameRequests{0};
    std::atomic<int> RateRequests{0};
};

// Takes no lock, so it fits just the tests that call Encode themselves; the stage test has
// FStageSink for output that arrives from another thread.
class FFakeCallback : public webrtc::EncodedImageCallback {
public:
    // One delivered image, kept twice over: Data is a copy of the bytes as they were during the
    // callback, while Buffer holds a reference to the encoder's own buffer, so a later look at it
    // shows whether another Encode has written over it.
    struct FImage {
        Bytes Data;
        rtc::scoped_refptr<webrtc::EncodedImageBufferInterface> Buffer;
        webrtc::VideoFrameType Type;
        uint32_t Width, Height, Timestamp;
        int64_t CaptureTimeMs;
        webrtc::VideoCodecType Codec;
        webrtc::H264PacketizationMode Mode;
        bool bIdr;
    };
    Result OnEncodedImage(const webrtc::EncodedImage& Image, const webrtc::CodecSpecificInfo* Info) override
    {
        // Info has to be set: the codec type, packetization mode and IDR flag are read straight
        // through it.
        Images.push_back({Bytes(Image.data(), Image.data() + Image.size()), Image.GetEncodedData(), Image._frameType,
                          Image._encodedWidth, Image._encodedHeight, Image.Timestamp(), Image.capture_time_ms_,
                          Info->codecType, Info->codecSpecific.H264.packetization_mode,
                          Info->codecSpecific.H264.idr_frame});
        return Result(Result::OK);
    }
    std::vector<FImage> Images;
};

// Inherits the base constructors, so a session can live on the stack of a test. The first argument
// comes back from GetClientId and the second is the ownership that a bound encoder starts with.
class FTestSession : public FClientSessionBase {
public:
    using FClientSessionBase::FClientSessionBase;
};

// Wraps an access unit in the native buffer that the encoder accepts. The size is fixed at
// 1920x1080 and has nothing to do with what the bytes say.
webrtc::VideoFrame MakeFrame(const Bytes& AccessUnit, int64_t TimestampMs = 1)
{
    auto Buffer = rtc::make_ref_counted<FH264FrameBuffer>(1920, 1080);
    Buffer->Buffer = AccessUnit;
    // Both clocks come from the same milliseconds, the RTP one at 90 ticks per millisecond: 5 ms
    // gives 5000 us and an RTP timestamp of 450.
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(Buffer)
        .set_timestamp_us(TimestampMs * 1000)
        .set_timestamp_rtp(static_cast<uint32_t>(TimestampMs * 90))
        .build();
}

// Bytes two to four equal the profile-level-id 42e033 that the factory offers. An SPS with another
// profile would make the encoder log a warning line.
const Bytes kSps = {0x67, 0x42, 0xe0, 0x33, 0x8c, 0x8d};
const Bytes kPps = {0x68, 0xce, 0x3c, 0x80};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
const Bytes kSlice = {0x41, 0x9a, 0x02, 0x04};

using annexb::Join;
using annexb::kSc3;
using annexb::kSc4;

// bKey says what the bytes are, not what the engine asked for; the table test varies the request
// separately.
struct FAccessUnitCase {
    const char* Name;
    Bytes AccessUnit;
    bool bKey;
};

const std::vector<FAccessUnitCase>& AccessUnitCases()
{
    // Built on the first call, when a test is already running, so the byte constants joined here
    // are initialised by then. Being static, the table also outlives every reference handed out.
    static const std::vector<FAccessUnitCase> Cases = {
        {"SpsPpsIdr4ByteStartCodes", Join({kSc4, kSps, kSc4, kPps, kSc4, kIdr}), true},
        {"NonIdrSlices", Join({kSc4, kSlice, kSc3, kSlice}), false},
        {"Mixed3And4ByteStartCodes", Join({kSc3, kSps, kSc4, kPps, kSc3, kIdr}), true},
        // nal_ref_idc bits do not hide an IDR slice
        {"IdrWithOtherRefIdc", Join({kSc4, Bytes{0x25, 0x11, 0x22}}), true},
        {"IdrAfterAudAndSei", Join({kSc4, Bytes{0x09, 0xf0}, kSc4, Bytes{0x06, 0x05, 0x01}, kSc3, kIdr}), true},
    };
    return Cases;
}

TEST(VideoEncoder, AccessUnitTableKeyFramesRequestsAndBytes)
{
    // Five units, each with and without a key request and with and without quality ownership, make
    // 20 runs.
    for (const FAccessUnitCase& Case : AccessUnitCases()) {
        for (bool bKeyRequested : {false, true}) {
            for (bool bOwnsQuality : {false, true}) {
                SCOPED_TRACE(testing::Message() << Case.Name << " key requested " << bKeyRequested
                                                << " owns quality " << bOwnsQuality);
                // New observer, callback, session and encoder for each run, so that counts start
                // at zero and no state carries over from the run before.
                FFakeObserver Observer;
                FFakeCallback Callback;
                FTestSession Session(7, bOwnsQuality, true);
                FVideoEncoder Encoder(Observer, Session.GetEncoderLink());
                // No codec settings are passed and the call must still succeed. The 1920x1080
                // expected further down is the size MakeFrame put on the buffer.
                ASSERT_EQ(Encoder.InitEncode(nullptr, webrtc::VideoEncoder::Settings(webrtc::VideoEncoder::Capabilities(false), 1, 1200)), 0);
                ASSERT_EQ(Encoder.RegisterEncodeCompleteCallback(&Callback), 0);
                const std::vector<webrtc::VideoFrameType> Types = {
                    bKeyRequested ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta};

                EXPECT_EQ(Encoder.Encode(MakeFrame(Case.AccessUnit, 5), &Types), WEBRTC_VIDEO_CODEC_OK);

                ASSERT_EQ(Callback.Images.size(), 1u);
                const FFakeCallback::FImage& Image = Callback.Images[0];
                EXPECT_EQ(Image.Data, Case.AccessUnit);
                // The label follows the bytes. A delta unit stays a delta frame even when the
                // engine asked for a key frame, since the encoder cannot turn one into the other.
                EXPECT_EQ(Image.Type, Case.bKey ? webrtc::VideoFrameType::kVideoFrameKey
                                                : webrtc::VideoFrameType::kVideoFrameDelta);
                EXPECT_EQ(Image.bIdr, Case.bKey);
                // A request goes on to UE4 when three things hold: the engine wants a key frame,
                // this unit is not one, and the session owns quality control. Of the 20 runs that
                // is one: NonIdrSlices, requested, with ownership. An IDR unit already answers the
                // request.
                EXPECT_EQ(Observer.KeyFrameRequests.load(), (!Case.bKey && bKeyRequested && bOwnsQuality) ? 1 : 0);
                EXPECT_EQ(Image.Width, 1920u);
                EXPECT_EQ(Image.Height, 1080u);
                EXPECT_EQ(Image.Timestamp, 450u);
                EXPECT_EQ(Image.CaptureTimeMs, 5);
                EXPECT_EQ(Image.Codec, webrtc::kVideoCodecH264);
                // Has to agree with packetization-mode 1 in the offered format, which stands for
                // non-interleaved mode in H.264 over RTP.
                EXPECT_EQ(Image.Mode, webrtc::H264PacketizationMode::NonInterleaved);
                // Encoding alone must not report a rate; SetRates was not called in this run.
                EXPECT_EQ(Observer.RateRequests.load(), 0);
            }
        }
    }
}

TEST(VideoEncoder, EachImageKeepsItsOwnBuffer)
{
    FFakeObserver Observer;
    FFakeCallback Callback;
    // A null session link is allowed: the encoder still passes frames through.
    FVideoEncoder Encoder(Observer, nullptr);
    Encoder.RegisterEncodeCompleteCallback(&Callback);
    const Bytes First = Join({kSc4, kSps, kSc4, kPps, kSc4, kIdr});
    const Bytes Second = Join({kSc4, kSlice});
    // Null frame types are accepted as well and mean that nothing was requested.
    Encoder.Encode(MakeFrame(First, 1), nullptr);
    Encoder.Encode(MakeFrame(Second, 2), nullptr);
    ASSERT_EQ(Callback.Images.size(), 2u);
    // The engine may still hold the first image's buffer: it must be intact.
    const auto& Kept = Callback.Images[0].Buffer;
    ASSERT_TRUE(Kept);
    // Compared after the second Encode on purpose. If the encoder reused one buffer, this would
    // now hold the bytes of Second, while the Data copy in the same image would still look right.
    EXPECT_EQ(Bytes(Kept->data(), Kept->data() + Kept->size()), First);
    EXPECT_NE(Kept.get(), Callback.Images[1].Buffer.get());
}

TEST(VideoEncoder, UnsafeInputIsDroppedNotSent)
{
    FFakeObserver Observer;
    FFakeCallback Callback;
    FTestSession Session(1, true, true);
    FVideoEncoder Encoder(Observer, Session.GetEncoderLink());
    // Every Encode in this test asks for a key frame, so a pending request must not push a bad
    // unit through.
    const std::vector<webrtc::VideoFrameType> Key = {webrtc::VideoFrameType::kVideoFrameKey};

    // No callback yet: nothing to call.
    EXPECT_NE(Encoder.Encode(MakeFrame(Join({kSc4, kIdr})), &Key), WEBRTC_VIDEO_CODEC_OK);
    Encoder.RegisterEncodeCompleteCallback(&Callback);

    // A frame of the engine's own (not our native buffer) is never read as one.
    FLogCapture Log;
    const webrtc::VideoFrame I420Frame = webrtc::VideoFrame::Builder()
                                             .set_video_frame_buffer(webrtc::I420Buffer::Create(64, 48))
                                             .set_timestamp_us(1000)
                                             .build();
    EXPECT_EQ(Encoder.Encode(I420Frame, &Key), WEBRTC_VIDEO_CODEC_OK);
    // Sent twice to show that the line is logged once and not per frame. Both calls return OK: a
    // dropped frame is not reported to the engine as an encoder error, unlike a missing callback.
    EXPECT_EQ(Encoder.Encode(I420Frame, &Key), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(Log.Count("frame without an H.264 access unit dropped"), 1);

    // Two start codes back to back make an empty NAL unit, which the engine's
    // packetiser aborts on; without a start code it makes no packet at all.
    EXPECT_EQ(Encoder.Encode(MakeFrame(Join({kSc3, kSc3, kIdr})), &Key), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(Log.Count("empty NAL unit"), 1);
    // The bare slice is 6 bytes long, which is the size named in the log line.
    EXPECT_EQ(Encoder.Encode(MakeFrame(kIdr), &Key), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_EQ(Log.Count("access unit of 6 bytes dropped: no NAL unit"), 1);
    // Covers the four drops since the callback was registered: two I420 frames, the empty NAL unit
    // and the unit without a start code.
    EXPECT_TRUE(Callback.Images.empty());

    // After Release nothing is sent either.
    Encoder.Release();
    // The same valid unit as in the first call of this test, so the refusal comes from the
    // encoder's state and not from the bytes.
    EXPECT_NE(Encoder.Encode(MakeFrame(Join({kSc4, kIdr})), &Key), WEBRTC_VIDEO_CODEC_OK);
    EXPECT_TRUE(Callback.Images.empty());
}

// The engine's encoder stage, as a video sender runs it in front of ours:
// what our encoder tells it decides whether it drops, scales or renames.
class FStageStats : public webrtc::VideoStreamEncoderObserver {
public:
    void OnEncodedFrameTimeMeasured(int, int) override {}
    void OnIncomingFrame(int, int) override {}
    void OnSendEncodedImage(const webrtc::EncodedImage&, const webrtc::CodecSpecificInfo*) override {}
    // The stage reports from its own queue while the test thread reads, hence the lock around the
    // string.
    void OnEncoderImplementationChanged(const std::string& Name) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Implementation = Name;
    }
    // Counts a drop whatever its reason, since the test allows none and its wait loop needs to see
    // each of them.
    void OnFrameDropped(DropReason) override { ++Dropped; }
    void OnEncoderReconfigured(const webrtc::VideoEncoderConfig&, const std::vector<webrtc::VideoStream>&) override {}
    void OnAdaptationChanged(webrtc::VideoAdaptationReason, const webrtc::VideoAdaptationCounters&,
                             const webrtc::VideoAdaptationCounters&) override
    {
        ++Adaptations;
    }
    void ClearAdaptationStats() override {}
    void UpdateAdaptationSettings(AdaptationSettings, AdaptationSettings) override {}
    void OnMinPixelLimitReached() override {}
    // A start at lower resolution because of a low bitrate counts as an adaptation too; 1080p on a
    // thin link is what would provoke it.
    void OnInitialQualityResolutionAdaptDown() override { ++Adaptations; }
    void OnSuspendChange(bool) override {}
    int GetInputFrameRate() const override { return 30; }

    // Returns a copy, so the caller holds no reference into a string that the stage may still
    // change.
    std::string GetImplementation()
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        return Implementation;
    }
    std::atomic<int> Dropped{0};
    std::atomic<int> Adaptations{0};

private:
    std::mutex Mutex;
    std::string Implementation;
};

class FStageSink : public webrtc::VideoStreamEncoderInterface::EncoderSink {
public:
    Result OnEncodedImage(const webrtc::EncodedImage& Image, const webrtc::CodecSpecificInfo*) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        // The bytes are copied during the callback, so the later comparison does not depend on how
        // long the engine keeps the image.
        Images.emplace_back(Image.data(), Image.data() + Image.size());
        return Result(Result::OK);
    }
    void OnEncoderConfigurationChanged(std::vector<webrtc::VideoStream>, bool, webrtc::VideoEncoderConfig::ContentType,
                                       int) override
    {
    }
    void OnBitrateAllocationUpdated(const webrtc::VideoBitrateAllocation&) override {}
    void OnVideoLayersAllocationUpdated(webrtc::VideoLayersAllocation) override {}

    // A snapshot under the lock. Two calls can differ in length while units are still coming out.
    std::vector<Bytes> Get()
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        return Images;
    }

private:
    std::mutex Mutex;
    std::vector<Bytes> Images;
};

// On a link far too thin for the units UE4 sends (and for 1080p), the
// engine's stage still hands every unit to our encoder as it came: its frame
// dropper and its quality scaler stay off, it never asks the source for
// less, it leaves our native frames unscaled also when it settles on a
// smaller stream (as CPU adaptation does), and its statistics name our
// encoder.
TEST(VideoEncoder, TheEnginesStageDropsScalesAndRenamesNothing)
{
    // 1.0 leaves the stream at the source size, 2.0 halves both sides. With 2.0 the stage would
    // have reason to scale each frame, which it cannot do to an H.264 access unit.
    for (const double ScaleDown : {1.0, 2.0}) {
        SCOPED_TRACE(ScaleDown);
        FFakeObserver Observer;
        FVideoEncoderFactory Factory(Observer);
        FTestSession Session(1, true, true);
        // Has to come before the stage creates its encoder, because the factory pairs a new
        // encoder with a session that is already queued.
        Factory.AddSession(Session);
        FStageStats Stats;
        FStageSink Sink;
        // Time as the capturer sees it, moved by hand in the loop below. The stage itself runs on
        // the real clock.
        int64_t NowMs = 1000;
        auto Capturer = rtc::make_ref_counted<FNetworkVideoCapturer>();
        Capturer->SetClockForTesting([&NowMs] { return NowMs; });
        Capturer->SetAdmissionBudget({int64_t(1) << 40, int64_t(1) << 40}); // the capturer's own limit is not under test

        webrtc::FieldTrialBasedConfig Trials;
        std::unique_ptr<webrtc::TaskQueueFactory> Queues = webrtc::CreateDefaultTaskQueueFactory();
        std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> Allocators =
            webrtc::CreateBuiltinVideoBitrateAllocatorFactory();
        webrtc::VideoStreamEncoderSettings Settings{webrtc::VideoEncoder::Capabilities(false)};
        Settings.encoder_factory = &Factory;
        Settings.bitrate_allocator_factory = Allocators.get();
        webrtc::Clock* Clock = webrtc::Clock::GetRealTimeClock();
        // The stage takes the thread it is built on as its worker queue, so it must be created,
        // stopped and destroyed on this one and not on the test's main thread.
        std::unique_ptr<rtc::Thread> Worker = rtc::Thread::Create();
        Worker->Start();
        std::unique_ptr<webrtc::VideoStreamEncoder> Stage;
        Worker->BlockingCall([&] {
            std::unique_ptr<webrtc::TaskQueueBase, webrtc::TaskQueueDeleter> Queue =
                Queues->CreateTaskQueue("encoder", webrtc::TaskQueueFactory::Priority::NORMAL);
            // Needs the raw queue pointer, so it is made before Queue is moved into the stage.
            auto Cadence = webrtc::FrameCadenceAdapterInterface::Create(Clock, Queue.get(), Trials);
            Stage = std::make_unique<webrtc::VideoStreamEncoder>(
                Clock, 1, &Stats, Settings, std::make_unique<webrtc::OveruseFrameDetector>(&Stats, Trials),
                std::move(Cadence), std::move(Queue),
                webrtc::VideoStreamEncoder::BitrateAllocationCallbackType::kVideoBitrateAllocation, Trials);
            Stage->SetSink(&Sink, false);
            // BALANCED leaves the stage free to lower both resolution and frame rate, so no
            // adaptation is ruled out by configuration.
            Stage->SetSource(Capturer.get(), webrtc::DegradationPreference::BALANCED);
            webrtc::VideoEncoderConfig Config;
            Config.codec_type = webrtc::kVideoCodecH264;
            Config.video_format = MakeH264PassThroughFormat();
            Config.number_of_streams = 1;
            Config.simulcast_layers.resize(1);
            Config.simulcast_layers[0].scale_resolution_down_by = ScaleDown;
            Config.max_bitrate_bps = 2000000;
            Stage->ConfigureEncoder(std::move(Config), 1200);
        });
        // Each unit is 20000 bytes or 160 kbit; 30 per second make 4.8 Mbit/s against these 150
        // kbit/s.
        const webrtc::DataRate Thin = webrtc::DataRate::KilobitsPerSec(150);
        // Must precede the first unit: until it has a bitrate the stage drops frames, and the test
        // would count them.
        Stage->OnBitrateUpdated(Thin, Thin, Thin, 0, 0, 0);

        // 30 units of 20 kB at 30 per second: 32 times the link.
        std::vector<Bytes> Sent;
        for (int I = 0; I < 30; ++I) {
            Bytes Au = I == 0 ? Join({kSc4, kSps, kSc4, kPps, kSc4, kIdr}) : Join({kSc4, kSlice});
            // The padding has no zero byte, so it cannot form a start code: each unit keeps the
            // NAL units it was joined from, with the last one grown to fill 20000 bytes.
            Au.resize(20000, 0x5a);
            Capturer->ProcessPacket(static_cast<PixelStreamingProtocol::EToProxyMsg>(3), Au.data(),
                                    static_cast<uint32_t>(Au.size()));
            // Moved only after ProcessPacket has read from Au. Pushing before the wait makes
            // Sent.size() the number of units that must be accounted for, 1 in the first round.
            Sent.push_back(std::move(Au));
            // Steps of 33 ms give the capturer about 30 units per second.
            NowMs += 33;
            // One at a time: a frame that comes while the last is still
            // queued is dropped by the stage whatever our encoder says. One
            // it fails to scale is lost without a word: the wait runs out.
            if (!WaitUntil([&] { return Sink.Get().size() + Stats.Dropped.load() >= Sent.size(); },
                           std::chrono::seconds(10 * kSanitizerSlowdown))) {
                // Records the failure and leaves the loop instead of using an ASSERT, which would
                // return from the test and skip the shutdown on Worker below.
                ADD_FAILURE() << "unit " << I << " neither sent nor dropped";
                break;
            }
        }
        EXPECT_EQ(Stats.Dropped.load(), 0);
        // Compares content and order of all units. EXPECT_TRUE with a message prints the two
        // counts on failure rather than the bytes.
        EXPECT_TRUE(Sink.Get() == Sent) << Sink.Get().size() << " of " << Sent.size() << " units came out as sent";
        EXPECT_EQ(Stats.Adaptations.load(), 0);
        EXPECT_EQ(Stats.GetImplementation(), "NV HD encoder");

        // Stop has to come before destruction, and both before the scope ends: the stage holds
        // plain pointers to Stats, Sink, Factory and Capturer.
        Worker->BlockingCall([&] {
            Stage->Stop();
            Stage.reset();
        });
    }
    // What this stage does not show: the encoder counts as hardware.
    FFakeObserver Observer;
    EXPECT_TRUE(FVideoEncoder(Observer, nullptr).GetEncoderInfo().is_hardware_accelerated);
}

TEST(VideoEncoder, FactoryOffersTheOnePassThroughFormat)
{
    FFakeObserver Observer;
    FVideoEncoderFactory Factory(Observer);
    const std::vector<webrtc::SdpVideoFormat> Formats = Factory.GetSupportedFormats();
    ASSERT_EQ(Formats.size(), 1u);
    EXPECT_EQ(Formats[0].name, "H264");
    // The whole parameter map is compared, so an extra parameter fails the test just as a missing
    // or different one does.
    const webrtc::SdpVideoFormat::Parameters Expected = {
        {"profile-level-id", "42e033"}, {"level-asymmetry-allowed", "1"}, {"packetization-mode", "1"}};
    EXPECT_EQ(Formats[0].parameters, Expected);
}

TEST(VideoEncoder, OwnershipChangeLogsOnceAndFollowsTheSession)
{
    FFakeObserver Observer;
    FFakeCallback Callback;
    // Starts without ownership, so the key-frame request counted at the end can only be due to the
    // change made here.
    FTestSession Session(42, false, true);
    FVideoEncoder Encoder(Observer, Session.GetEncoderLink());
    Encoder.RegisterEncodeCompleteCallback(&Callback);
    FLogCapture Log;
    Encoder.SetQualityControlOwnership(true);
    // The repeat changes nothing and must not log again, which is why the count below is 1.
    Encoder.SetQualityControlOwnership(true);
    EXPECT_EQ(Log.Count("SetQualityControlOwnership: ClientId=42, bOwnership=true"), 1);
    EXPECT_TRUE(Encoder.HasQualityControlOwnership());
    // The change was made on the encoder but is visible through the session's link.
    EXPECT_TRUE(Session.GetEncoderLink()->OwnsQualityControl());

    const std::vector<webrtc::VideoFrameType> Key = {webrtc::VideoFrameType::kVideoFrameKey};
    Encoder.Encode(MakeFrame(Join({kSc4, kSlice})), &Key);
    EXPECT_EQ(Observer.KeyFrameRequests.load(), 1);
}

TEST(VideoEncoderFactory, SessionsPairInQueueOrder)
{
    FFakeObserver Observer;
    FVideoEncoderFactory Factory(Observer);
    FTestSession A(1, true, false), B(2, false, false);
    Factory.AddSession(A);
    Factory.AddSession(B);
    const webrtc::SdpVideoFormat Format = MakeH264PassThroughFormat();
    auto First = Factory.CreateVideoEncoder(Format);
    auto Second = Factory.CreateVideoEncoder(Format);
    // The engine's interface has no GetSession. The cast holds because this factory creates
    // FVideoEncoder objects.
    auto* FirstEncoder = static_cast<FVideoEncoder*>(First.get());
    auto* SecondEncoder = static_cast<FVideoEncoder*>(Second.get());
    ASSERT_TRUE(FirstEncoder->GetSession() && SecondEncoder->GetSession());
    EXPECT_EQ(FirstEncoder->GetSession()->GetClientId(), 1u);
    EXPECT_EQ(SecondEncoder->GetSession()->GetClientId(), 2u);
    EXPECT_TRUE(FirstEncoder->HasQualityControlOwnership());
    EXPECT_FALSE(SecondEncoder->HasQualityControlOwnership());
    EXPECT_TRUE(A.GetEncoderLink()->HasEncoder());

    // Through the session, the ownership reaches the bound encoder.
    EXPECT_TRUE(B.GetEncoderLink()->SetQualityControlOwnership(true));
    // B started without ownership, so a true here has come through the link. The link also
    // returned true, meaning it found an encoder to tell.
    EXPECT_TRUE(SecondEncoder->HasQualityControlOwnership());

    // Once the engine destroys an encoder, its session no longer reaches it.
    First.reset();
    EXPECT_FALSE(A.GetEncoderLink()->HasEncoder());
    // False means there was no encoder to tell, in contrast to the call on B above.
    EXPECT_FALSE(A.GetEncoderLink()->SetQualityControlOwnership(false));
}

TEST(VideoEncoderFactory, SecondEncoderForThePublisherKeepsPassingKeyFrameRequests)
{
    FFakeObserver Observer;
    FFakeCallback Callback;
    FVideoEncoderFactory Factory(Observer);
    FTestSession Publisher(9, true, true);
    // Added once only: the first encoder takes the session off the queue, so the second must find
    // it some other way.
    Factory.AddSession(Publisher);
    const webrtc::SdpVideoFormat Format = MakeH264PassThroughFormat();
    auto First = Factory.CreateVideoEncoder(Format);
    First.reset();

    // The engine reconfigures the sender: the queue is empty now.
    auto Second = Factory.CreateVideoEncoder(Format);
    auto* Encoder = static_cast<FVideoEncoder*>(Second.get());
    // Without the fallback to the publisher this would be null, and key-frame requests would be
    // lost after a reconfiguration.
    ASSERT_TRUE(Encoder->GetSession());
    EXPECT_EQ(Encoder->GetSession()->GetClientId(), 9u);
    EXPECT_TRUE(Publisher.GetEncoderLink()->HasEncoder());
    Encoder->RegisterEncodeCompleteCallback(&Callback);
    const std::vector<webrtc::VideoFrameType> Key = {webrtc::VideoFrameType::kVideoFrameKey};
    Encoder->Encode(MakeFrame(Join({kSc4, kSlice})), &Key);
    EXPECT_EQ(Observer.KeyFrameRequests.load(), 1);
}

TEST(VideoEncoderFactory, NoSessionMeansNoRequestsAndRemovedSessionsAreSkipped)
{
    FFakeObserver Observer;
    FFakeCallback Callback;
    FVideoEncoderFactory Factory(Observer);
    const webrtc::SdpVideoFormat Format = MakeH264PassThroughFormat();
    // Nothing was ever queued; the factory still returns a working encoder, just without a
    // session.
    auto Unbound = Factory.CreateVideoEncoder(Format);
    auto* Encoder = static_cast<FVideoEncoder*>(Unbound.get());
    EXPECT_EQ(Encoder->GetSession(), nullptr);
    EXPECT_FALSE(Encoder->HasQualityControlOwnership());
    Encoder->RegisterEncodeCompleteCallback(&Callback);
    const std::vector<webrtc::VideoFrameType> Key = {webrtc::VideoFrameType::kVideoFrameKey};
    Encoder->Encode(MakeFrame(Join({kSc4, kSlice})), &Key);
    // A key frame was requested and the unit is a delta, but without a session there is no
    // ownership, so nothing goes to UE4.
    EXPECT_EQ(Observer.KeyFrameRequests.load(), 0);

    FTestSession Gone(3, true, true), Next(4, false, false);
    Factory.AddSession(Gone);
    Factory.AddSession(Next);
    Factory.RemoveSession(Gone);
    // Two were added and one removed before pairing. The next encoder must therefore get client 4,
    // though client 3 was ahead of it.
    EXPECT_EQ(Factory.GetPendingSessionCount(), 1u);
    auto Paired = Factory.CreateVideoEncoder(Format);
    EXPECT_EQ(static_cast<FVideoEncoder*>(Paired.get())->GetSession()->GetClientId(), 4u);
    // The removed publisher is no fallback either.
    auto Fallback = Factory.CreateVideoEncoder(Format);
    // Pairing has emptied the queue. Next was created with false as its third argument, unlike the
    // publisher in the test above, so it is not used as a fallback and the session stays null.
    EXPECT_EQ(static_cast<FVideoEncoder*>(Fallback.get())->GetSession(), nullptr);
}

} // namespace
