// The conductor's SDK media input on its own: the settings selector and the
// room-state gate of the sends.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <vector>

#include "Conductor.h"
#include "HealthMember.h"
#include "JpegTestImages.h"
#include "LogCapture.h"
#include "NetworkAudioCapturer.h"

namespace {

// These tests drive an FConductor directly, with no room server, and read its fields back. The
// first two pass an RtcParameterSettings record with a selector and check which parts of the
// stored settings, the flags and the image encoder's size follow. The third walks the conductor
// through room states that have no streams and feeds it pictures, audio and data, valid and
// invalid. The encoder's size and frame count serve as the visible effect: a dropped picture
// leaves the count at zero.
TEST(SdkMediaInput, SettingsSelectorChangesWhatItNames)
{
    FConductor Conductor(true);
    RtcParameterSettings All;
    All.hasVideo = false;
    All.hasAudio = false;
    All.hasData = true;
    All.autoPublish = false;
    All.autoSubscribe = false;
    All.videoInFormat = 3;
    All.videoInWidth = 320;
    All.videoInHeight = 240;
    All.videoBitrate = 700;
    Conductor.setParamSettings(&All, RtcParameterSettings::RTC_PARAM_ALL);
    EXPECT_FALSE(Conductor.bReceiveVideo);
    EXPECT_FALSE(Conductor.bVideo);
    EXPECT_FALSE(Conductor.bAudio);
    // The one hasData flag drives both the sending and the receiving side, just as hasVideo =
    // false cleared both bVideo and bReceiveVideo above.
    EXPECT_TRUE(Conductor.bData);
    EXPECT_TRUE(Conductor.bReceiveData);
    EXPECT_FALSE(Conductor.bAutoPublish);
    EXPECT_FALSE(Conductor.bAutoSubscribe);
    EXPECT_EQ(Conductor.Settings->videoBitrate, 700);
    EXPECT_EQ(Conductor.ImageEncoder.GetWidth(), 320);
    EXPECT_EQ(Conductor.ImageEncoder.GetHeight(), 240);

    // The size step follows the stored raw format even when the given
    // record's format is another; the stored record keeps its size.
    RtcParameterSettings Size;
    Size.videoInFormat = 0;
    Size.videoInWidth = 160;
    Size.videoInHeight = 120;
    Conductor.setParamSettings(&Size, RtcParameterSettings::RTC_PARAM_VIDEO_IN_SIZE);
    EXPECT_EQ(Conductor.ImageEncoder.GetWidth(), 160);
    EXPECT_EQ(Conductor.ImageEncoder.GetHeight(), 120);
    // The encoder now works at 160x120 while the stored width is still 320, so the two may differ
    // after a size step.
    EXPECT_EQ(Conductor.Settings->videoInWidth, 320);

    // Selector 9 takes the bitrate alone; a null record and unknown
    // selectors change nothing.
    RtcParameterSettings Rate;
    Rate.videoBitrate = 2500;
    Rate.hasVideo = true;
    Conductor.setParamSettings(&Rate, RtcParameterSettings::RTC_PARAM_VIDEO_BITRATE);
    EXPECT_EQ(Conductor.Settings->videoBitrate, 2500);
    // Rate carries hasVideo = true, but the stored flag stays false as the full record left it;
    // this shows that the selector copies one field and not the record.
    EXPECT_FALSE(Conductor.Settings->hasVideo);
    for (int Selector : {1, 8, 9, 14, 20})
        Conductor.setParamSettings(nullptr, static_cast<RtcParameterSettings::RtcParamSettingType>(Selector));
    Conductor.setParamSettings(&Rate, static_cast<RtcParameterSettings::RtcParamSettingType>(20));
    EXPECT_EQ(Conductor.Settings->videoBitrate, 2500);
    EXPECT_FALSE(Conductor.Settings->hasVideo);
    EXPECT_EQ(Conductor.ImageEncoder.GetWidth(), 160);
}

TEST(SdkMediaInput, SizeStepNeedsTheRawFormatSomewhere)
{
    FConductor Conductor(true);
    RtcParameterSettings Size;
    Size.videoInWidth = 160;
    Size.videoInHeight = 120;
    // The encoder's starting width is read instead of assumed, so the check holds whatever size a
    // new encoder has.
    const int Width = Conductor.ImageEncoder.GetWidth();
    Conductor.setParamSettings(&Size, RtcParameterSettings::RTC_PARAM_VIDEO_IN_SIZE);
    EXPECT_EQ(Conductor.ImageEncoder.GetWidth(), Width);
    Size.videoInFormat = 3;
    Conductor.setParamSettings(&Size, RtcParameterSettings::RTC_PARAM_VIDEO_IN_SIZE);
    EXPECT_EQ(Conductor.ImageEncoder.GetWidth(), 160);
    // Format 3 in the given record is enough to let the size through, yet the stored format stays
    // 0, so a later size step must bring the format again.
    EXPECT_EQ(Conductor.Settings->videoInFormat, 0);
}

// Stands in for the engine behind the audio device: keeps what is recorded.
class FRecordedAudio : public webrtc::AudioTransport {
public:
    int32_t RecordedDataIsAvailable(const void*, size_t SamplesPerChannel, size_t BytesPerFrame, size_t, uint32_t,
                                    uint32_t, int32_t, uint32_t, bool, uint32_t&) override
    {
        Bytes += SamplesPerChannel * BytesPerFrame;
        return 0;
    }
    int32_t NeedMorePlayData(size_t, size_t, size_t, uint32_t, void*, size_t& SamplesOut, int64_t*,
                             int64_t*) override
    {
        SamplesOut = 0;
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
    std::atomic<size_t> Bytes{0};
};

// Stands in for the room's data channel: keeps what is sent on it.
class FSentMessages : public webrtc::DataChannelInterface {
public:
    void RegisterObserver(webrtc::DataChannelObserver*) override {}
    void UnregisterObserver() override {}
    std::string label() const override { return "JanusDataChannel"; }
    bool reliable() const override { return true; }
    int id() const override { return 1; }
    DataState state() const override { return State; }
    uint32_t messages_sent() const override { return static_cast<uint32_t>(Sent.size()); }
    uint64_t bytes_sent() const override { return 0; }
    uint32_t messages_received() const override { return 0; }
    uint64_t bytes_received() const override { return 0; }
    uint64_t buffered_amount() const override { return 0; }
    void Close() override {}
    // As the engine's: refused unless open, or when the queue is full.
    bool Send(const webrtc::DataBuffer& Buffer) override
    {
        if (State != kOpen || bQueueFull)
            return false;
        Sent.emplace_back(Buffer.data.cdata<char>(), Buffer.data.size());
        Binary.push_back(Buffer.binary);
        return true;
    }
    std::vector<std::string> Sent;
    std::vector<bool> Binary;
    DataState State = kOpen;
    bool bQueueFull = false;
};

// Each send acts only while logged in, and then only on what exists: audio
// reaches the device (and marks audio as published), data the room's
// channel; images need streams, which these conductors never have.
TEST(SdkMediaInput, SendsActOnlyInTheRoom)
{
    FConductor Conductor(true);
    FRecordedAudio Recorded;
    auto Device = rtc::make_ref_counted<FNetworkAudioCapturer>();
    Device->RegisterAudioCallback(&Recorded);
    ASSERT_EQ(Device->Init(), 0);
    ASSERT_EQ(Device->InitRecording(), 0);
    auto Channel = rtc::make_ref_counted<FSentMessages>();
    Conductor.AudioDevice = Device;
    Conductor.RoomDataChannel = Channel;

    const std::string Jpeg =
        JpegTestImages::CompressJpeg(JpegTestImages::MakeRgbPattern(64, 48, 0), 64, 48, 2, 90);
    ASSERT_FALSE(Jpeg.empty());
    const std::string Pcm(1920, '\1'); // 10 ms of 48 kHz stereo

    struct FState {
        const char* Name;
        FConductor::VELKRoomState State;
        bool bLoggedIn;
    };
    const FState States[] = {{"initial", FConductor::VELK_ROOM_INITIAL, false},
                             {"logging in", FConductor::VELK_ROOM_LOGGING_IN, false},
                             {"logged out", FConductor::VELK_ROOM_LOGGED_OUT, false},
                             {"cleaned up", FConductor::VELK_ROOM_CLEANED_UP, false},
                             {"logged in", FConductor::VELK_ROOM_LOGGED_IN, true}};
    for (const FState& S : States) {
        SCOPED_TRACE(S.Name);
        Recorded.Bytes = 0;
        Channel->Sent.clear();
        set_healthy_status_publishing_audio(false);
        set_healthy_status_publishing_video(false);
        Conductor.transferRoomState(S.State);
        Conductor.sendImage(Jpeg.data(), static_cast<int>(Jpeg.size()));
        Conductor.sendImage(Jpeg.data(), -5);
        Conductor.sendImage(nullptr, 100);
        Conductor.sendAudio(Pcm.data(), static_cast<int>(Pcm.size()));
        Conductor.sendAudio(nullptr, 960);
        Conductor.sendAudio(Pcm.data(), -1);
        Conductor.sendAudio(Pcm.data(), 0);
        Conductor.sendData("abc", 3);
        Conductor.sendData(nullptr, 3);
        Conductor.sendData("abc", 0);
        Conductor.sendData("abc", -1);
        EXPECT_EQ(Conductor.ImageEncoder.GetFrameCount(), 0);
        EXPECT_EQ(HealthMember("publishing_video"), "false");
        EXPECT_EQ(Recorded.Bytes.load(), S.bLoggedIn ? Pcm.size() : 0u);
        EXPECT_EQ(HealthMember("publishing_audio"), S.bLoggedIn ? "true" : "false");
        EXPECT_EQ(Channel->Sent, S.bLoggedIn ? std::vector<std::string>{"abc"} : std::vector<std::string>{});
        if (S.bLoggedIn) {
            EXPECT_EQ(Channel->Binary, std::vector<bool>{true});
        }
    }

    // A channel whose transport has told no limit takes the default one; a
    // larger message is dropped with a log line instead of closing it.
    FLogCapture Log;
    Channel->Sent.clear();
    const std::string AtLimit(FConductor::DefaultDataMessageLimit, 'a');
    const std::string OverLimit(FConductor::DefaultDataMessageLimit + 1, 'o');
    Conductor.sendData(OverLimit.data(), static_cast<int>(OverLimit.size()));
    Conductor.sendData(AtLimit.data(), static_cast<int>(AtLimit.size()));
    ASSERT_EQ(Channel->Sent.size(), 1u);
    EXPECT_TRUE(Channel->Sent[0] == AtLimit);
    EXPECT_EQ(Log.Count("data message of " + std::to_string(OverLimit.size()) + " bytes dropped"), 1u);

    // What the channel refuses (not open yet, or a full queue) is not lost
    // without a line either.
    Channel->Sent.clear();
    Channel->State = webrtc::DataChannelInterface::kConnecting;
    Conductor.sendData("early", 5);
    EXPECT_EQ(Log.Count("data message of 5 bytes dropped: channel \"JanusDataChannel\" is connecting"), 1u);
    Channel->State = webrtc::DataChannelInterface::kOpen;
    Channel->bQueueFull = true;
    Conductor.sendData("jammed", 6);
    EXPECT_EQ(Log.Count("data message of 6 bytes dropped: channel \"JanusDataChannel\" has a full send queue"), 1u);
    EXPECT_TRUE(Channel->Sent.empty());
    Channel->bQueueFull = false;

    Conductor.transferRoomState(FConductor::VELK_ROOM_INITIAL);
    Conductor.AudioDevice = nullptr;
    Conductor.RoomDataChannel = nullptr;
    Device->Terminate();
}

// Selector 9 and 14 keep the settings and the encoder in agreement: a rate
// the encoder takes (0 and below included) is in both, a refused one in
// neither.
TEST(SdkMediaInput, RefusedBitratesLeaveSettingsAndEncoderAgreeing)
{
    FConductor Conductor(true);
    const int Max = std::numeric_limits<int>::max(), Min = std::numeric_limits<int>::min();
    struct FCase {
        int Kbps;
        int Kept;
    };
    const FCase Cases[] = {{900, 900}, {0, 0}, {-300, -300}, {Max, -300}, {1200, 1200}, {Min, 1200}};
    for (RtcParameterSettings::RtcParamSettingType Selector :
         {RtcParameterSettings::RTC_PARAM_VIDEO_BITRATE, RtcParameterSettings::RTC_PARAM_ALL}) {
        for (const FCase& C : Cases) {
            SCOPED_TRACE(std::to_string(Selector) + ": " + std::to_string(C.Kbps));
            RtcParameterSettings Record;
            Record.videoBitrate = C.Kbps;
            Conductor.setParamSettings(&Record, Selector);
            EXPECT_EQ(Conductor.Settings->videoBitrate, C.Kept);
            EXPECT_EQ(Conductor.ImageEncoder.GetVideoBitrate(), C.Kept);
        }
    }
}

} // namespace
