// The conductor's SDK media input on its own: the settings selector and the
// room-state gate of the sends.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Conductor.h"
#include "JpegTestImages.h"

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

TEST(SdkMediaInput, SendsOutsideTheRoomAreDropped)
{
    FConductor Conductor(true);
    const std::string Jpeg =
        JpegTestImages::CompressJpeg(JpegTestImages::MakeRgbPattern(64, 48, 0), 64, 48, 2, 90);
    ASSERT_FALSE(Jpeg.empty());
    const std::string Pcm(960, '\1');

    struct FState {
        const char* Name;
        FConductor::VELKRoomState State;
    };
    // Logged in but without streams yet is dropped too: nothing to feed.
    const FState States[] = {{"initial", FConductor::VELK_ROOM_INITIAL},
                             {"logging in", FConductor::VELK_ROOM_LOGGING_IN},
                             {"logged out", FConductor::VELK_ROOM_LOGGED_OUT},
                             {"logged in without streams", FConductor::VELK_ROOM_LOGGED_IN}};
    for (const FState& S : States) {
        Conductor.transferRoomState(S.State);
        Conductor.sendImage(Jpeg.data(), static_cast<int>(Jpeg.size()));
        // Negative lengths and null pointers go through the same calls as good input and must
        // return without a crash.
        Conductor.sendImage(Jpeg.data(), -5);
        Conductor.sendImage(nullptr, 100);
        Conductor.sendAudio(Pcm.data(), static_cast<int>(Pcm.size()));
        Conductor.sendAudio(nullptr, 960);
        Conductor.sendAudio(Pcm.data(), -1);
        Conductor.sendData("abc", 3);
        Conductor.sendData(nullptr, 3);
        Conductor.sendData("abc", 0);
        EXPECT_EQ(Conductor.ImageEncoder.GetFrameCount(), 0) << S.Name;
    }
    Conductor.transferRoomState(FConductor::VELK_ROOM_INITIAL);
}

} // namespace
