// The SDK as publisher on the real road: JPEG pictures of every chroma
// subsampling and raw I420 pictures → sendImage → stock Janus → an
// independent aiortc subscriber, whose decoded pictures must match the
// source; and the SDK as listener of an aiortc peer. Everything runs on
// 127.0.0.1 inside a private network namespace.
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "H264TestDecoder.h"
#include "JanusFixture.h"
#include "JpegTestImages.h"
#include "OffererRoom.h"
#include "PrivateNetwork.h"
#include "ScriptedRoomServer.h"
#include "RtcRoomClient.h"

namespace {

const char kPython[] = "/usr/bin/python3";
const int kWidth = 320;
const int kHeight = 240;

std::string PeersDir()
{
    return std::string(getenv("ZARNU_SOURCE_DIR")) + "/tests/peers";
}

bool WriteFile(const std::string& Path, const std::string& Bytes)
{
    FILE* F = fopen(Path.c_str(), "wb");
    if (!F)
        return false;
    const bool bOk = fwrite(Bytes.data(), 1, Bytes.size(), F) == Bytes.size();
    // fclose stands first in the condition so that the file is closed even after a short write; it
    // also reports errors from flushing buffered bytes.
    return fclose(F) == 0 && bOk;
}

class FRoomEvents : public IRtcMessageListener {
public:
    void onRtcMessage(RtcMessage* Message) override
    {
        // Null messages and messages of type 0 are left out of the count.
        if (Message && Message->msgType != 0)
            ++Count;
    }
    std::atomic<int> Count{0};
};

// One row of the publishing test: TjSamp picks the JPEG subsampling, the raw branch when it is -1,
// the expected chroma and the names of the case's files.
struct FSubsampling {
    const char* Name;
    int TjSamp; // TJSAMP_444 0, TJSAMP_422 1, TJSAMP_420 2, TJSAMP_GRAY 3; -1 raw I420
};

TEST(SdkRoad, JpegImagesOfEverySubsamplingReachAnIndependentSubscriber)
{
    std::string Why;
    // The namespace is entered before Janus and the peers start, so the processes started later
    // run inside it.
    if (!EnterPrivateNetwork(&Why))
        GTEST_SKIP() << "needs a private network namespace: " << Why;

    FTempDir Work;
    FJanusFixture Janus;
    ASSERT_TRUE(Janus.Start(&Why)) << Why;
    const std::string Url = Janus.Url();

    const std::vector<uint8_t> Rgb = JpegTestImages::MakeRgbPattern(kWidth, kHeight, 0);
    // The source picture as the library encodes it: full-range BT.601, the
    // JFIF colour space, unchanged. A Y4M file hands it to the subscriber as
    // it is (a JPEG reference would be range-converted on the way).
    const std::vector<uint8_t> Source = JpegTestImages::RgbToI420(Rgb, kWidth, kHeight);
    const std::string Reference = Work.Path() + "/reference.y4m";
    // The Y4M file is a text header, one FRAME line and the three planes one after the other: 320
    // * 240 * 3 / 2 = 115200 bytes of picture.
    ASSERT_TRUE(WriteFile(Reference, "YUV4MPEG2 W" + std::to_string(kWidth) + " H" + std::to_string(kHeight) +
                                         " F10:1 Ip A1:1 C420jpeg\nFRAME\n" +
                                         std::string(Source.begin(), Source.end())));

    zarnurtc::RtcRoomClient* Client = zarnurtc::createZarnuRtcRoomClient();
    FRoomEvents Events;
    Client->registerRtcMessageListener(&Events);
    Client->setMediaServerURL(Url.c_str());
    RtcParameterSettings Settings;
    Settings.hasData = true; // audio (the default) and data ride along
    Settings.isListener = false;
    Client->setParamSettings(&Settings, RtcParameterSettings::RTC_PARAM_ALL);
    ASSERT_EQ(Client->loginRoom("sdkroad", "5001", "sdk publisher", ""), 1);

    // The raw case stands last because it switches the client's input format for the rest of the
    // session, while the JPEG cases run with the format from the login settings.
    const FSubsampling Cases[] = {{"4:2:0", 2}, {"4:2:2", 1}, {"4:4:4", 0}, {"grayscale", 3}, {"raw I420", -1}};
    for (const FSubsampling& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::string Jpeg; // the bytes given to sendImage
        if (Case.TjSamp >= 0) {
            Jpeg = JpegTestImages::CompressJpeg(Rgb, kWidth, kHeight, Case.TjSamp, 90);
        } else {
            // Raw pictures of the size the settings give.
            Jpeg.assign(Source.begin(), Source.end());
            // RTC_PARAM_ALL applies the whole record, so the raw settings start as a copy; a fresh
            // record would lose hasData and isListener as set before the login.
            RtcParameterSettings Raw = Settings;
            Raw.videoInFormat = 3;
            Raw.videoInWidth = kWidth;
            Raw.videoInHeight = kHeight;
            Client->setParamSettings(&Raw, RtcParameterSettings::RTC_PARAM_ALL);
        }
        ASSERT_FALSE(Jpeg.empty());
        // The TjSamp value in the names keeps the cases apart, for example result-2.json for 4:2:0
        // and result--1.json for raw pictures, so no case can read an older result.
        const std::string ResultFile = Work.Path() + "/result-" + std::to_string(Case.TjSamp) + ".json";
        const std::string AnnexB = Work.Path() + "/received-" + std::to_string(Case.TjSamp) + ".h264";

        // The first subscriber also waits for the audio and data sent with
        // the pictures.
        const bool bFirst = &Case == &Cases[0];
        // The reference picture is the same Y4M file for all cases; the result and Annex B files
        // belong to this case.
        std::vector<std::string> Args = {kPython, PeersDir() + "/aiortc_subscriber.py", "--url", Url,
                                         "--description", "sdkroad VELKProxy", "--result", ResultFile,
                                         "--reference-image", Reference, "--until-decoded", "15", "--annexb",
                                         AnnexB, "--duration", "30", "--timeout", "60"};
        if (bFirst)
            Args.insert(Args.end(), {"--until-audio", "20", "--until-data", "2"});
        FChildProcess Subscriber;
        ASSERT_TRUE(Subscriber.Start(Args));
        // Ten pictures a second, 100 ms of a 48 kHz tone with each and a
        // data message with every fifth, until the subscriber has what it
        // wants.
        std::string Tone(4800 * 2, '\0');
        // 4800 samples at 48 kHz are 100 ms, in which 440 Hz makes exactly 44 cycles. The block
        // can therefore be sent again and again without a jump where two copies meet.
        for (int I = 0; I < 4800; ++I) {
            const int16_t Sample = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * I / 48000.0));
            memcpy(&Tone[static_cast<size_t>(I) * 2], &Sample, 2);
        }
        std::atomic<bool> bStop{false};
        // The thread uses Jpeg, Tone and bStop by reference, so it has to be joined before this
        // pass of the loop ends.
        std::thread Sender([&] {
            auto Next = std::chrono::steady_clock::now();
            for (int Tick = 0; !bStop; ++Tick) {
                Client->sendImage(Jpeg.data(), static_cast<int>(Jpeg.size()));
                Client->sendAudio(Tone.data(), static_cast<int>(Tone.size()));
                // Ticks 0, 5, 10 and so on send a message, two a second, with texts such as "sdk
                // data 5".
                if (Tick % 5 == 0) {
                    const std::string Message = "sdk data " + std::to_string(Tick);
                    Client->sendData(Message.data(), static_cast<int>(Message.size()));
                }
                // The next deadline is counted from the previous deadline, not from the present
                // time, so the time spent in the send calls does not add up to a slower rate.
                Next += std::chrono::milliseconds(100);
                std::this_thread::sleep_until(Next);
            }
        });
        // The wait is 10 s longer than the --timeout of 60 given to the script, which leaves the
        // script room to end by itself and print its reason.
        const int Status = Subscriber.Wait(std::chrono::seconds(70));
        // The sender is stopped and joined ahead of the checks: an ASSERT returns from the test,
        // and destroying a thread that is still joinable would terminate the program.
        bStop = true;
        Sender.join();
        // The output is joined before it is read, so that the failure messages below can show what
        // the script printed up to its end.
        Subscriber.JoinOutput();
        EXPECT_EQ(Status, 0) << Subscriber.Output();

        Json::Value Result;
        Json::Reader Reader;
        ASSERT_TRUE(Reader.parse(ReadFileText(ResultFile), Result)) << Subscriber.Output();
        const Json::Value& Video = Result["video"];
        EXPECT_EQ(Video["width"].asInt(), kWidth);
        EXPECT_EQ(Video["height"].asInt(), kHeight);
        if (bFirst) {
            EXPECT_GE(Result["audio"]["energetic_frames"].asInt(), 20) << Subscriber.Output();
            // The size is asserted before element 0 is used. The text is then compared by its
            // prefix, since the subscriber joins a running sender and its first message may carry
            // a later tick.
            ASSERT_GE(Result["data"].size(), 2u) << Subscriber.Output();
            // Binary messages, as the SDK sends them, unchanged.
            EXPECT_EQ(Result["data"][0]["text"].asString().rfind("sdk data ", 0), 0u) << Result["data"][0];
            EXPECT_TRUE(Result["data"][0]["binary"].asBool());
        }
        const Json::Value& Psnr = Video["psnr"];
        // A minimum count is required first; with an empty list Lowest would keep its start value
        // of 1e9 and pass the quality check.
        ASSERT_GE(Psnr.size(), 10u) << Subscriber.Output();
        double Lowest = 1e9;
        for (const Json::Value& Value : Psnr)
            Lowest = std::min(Lowest, Value.asDouble());
        std::printf("%s: %u pictures compared, lowest Y PSNR %.1f dB\n", Case.Name, Psnr.size(), Lowest);
        // Taking the lowest value means that one bad picture fails the case, which an average over
        // the pictures could hide.
        EXPECT_GT(Lowest, 30.0) << Subscriber.Output();

        // The colour too: the access units as received, decoded here, against
        // the source in every plane (grey chroma for a grayscale JPEG).
        const std::string Received = ReadFileText(AnnexB);
        // Each case gets a new decoder, so no reference picture from the previous case can help to
        // decode this one.
        FH264TestDecoder Decoder;
        ASSERT_TRUE(Decoder.IsReady());
        std::vector<uint8_t> Picture, Last;
        int Width = 0, Height = 0;
        bool bKeyFrameSeen = false;
        for (const Json::Value& Unit : Result["units"]) {
            const size_t Offset = Unit["offset"].asUInt64(), Size = Unit["size"].asUInt64();
            // Checked before substr, which would silently shorten a unit that reaches past the end
            // of the file and throw for an offset beyond it.
            ASSERT_LE(Offset + Size, Received.size());
            const std::string AccessUnit = Received.substr(Offset, Size);
            if (!bKeyFrameSeen) {
                const std::vector<int> Types = JpegTestImages::NalTypes(AccessUnit);
                // NAL type 5 is a slice of an IDR picture, where decoding can start without
                // earlier pictures. Units before the first one are skipped, and from then on each
                // unit goes to the decoder.
                bKeyFrameSeen = std::find(Types.begin(), Types.end(), 5) != Types.end();
                if (!bKeyFrameSeen)
                    continue; // joined between key frames
            }
            // Last changes only when the decoder returns a picture, so a unit without output
            // leaves the previous picture in place.
            if (Decoder.Decode(AccessUnit, Picture, Width, Height))
                Last = Picture;
        }
        // This also catches a run in which nothing was decoded: Last is then empty, while the
        // source has 115200 bytes.
        ASSERT_EQ(Last.size(), Source.size());
        std::vector<uint8_t> Expected = Source;
        // In I420 the chroma follows the 76800 luma bytes. A grayscale JPEG carries no colour, so
        // both chroma planes are expected at the neutral value 128.
        if (Case.TjSamp == 3)
            std::fill(Expected.begin() + kWidth * kHeight, Expected.end(), 128);
        const JpegTestImages::FPlanePsnr Planes = JpegTestImages::ComparePlanes(Last, Expected, kWidth, kHeight);
        std::printf("%s: last picture Y %.1f U %.1f V %.1f dB\n", Case.Name, Planes.Y, Planes.U, Planes.V);
        EXPECT_GT(Planes.Y, 30.0);
        EXPECT_GT(Planes.U, 30.0);
        EXPECT_GT(Planes.V, 30.0);
    }

    // The client is logged out and destroyed while Events, the listener registered with it, is
    // still in scope.
    EXPECT_EQ(Client->logoutRoom(), 1);
    Client->Destory();
}

// The SDK as listener: a scripted room server hands it the offer of an
// aiortc peer and relays its answer back. The caller's observers receive the
// H.264 access units aiortc sent, unchanged, the audio and the data messages.
class FFrames : public IVideoFrameObserver, public IAudioFrameObserver, public IDataFrameObserver {
public:
    void onDataFrame(int64_t FeedId, const void* Data, unsigned int Size) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        // The bytes are copied under the lock, so the record does not depend on the caller's
        // buffer after the callback returns.
        Messages.emplace_back(static_cast<const char*>(Data), Size);
        DataFeed = FeedId;
    }
    void onVideoFrame(int64_t FeedId, const uint8_t* Data, int Size, int Format, int Width, int Height) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Video.emplace_back(reinterpret_cast<const char*>(Data), static_cast<size_t>(Size));
        VideoFeeds.push_back(FeedId);
        // The flag is sticky: a single frame with another format or a nonzero size leaves it false
        // for the rest of the test.
        bFormatOk = bFormatOk && Format == 2 && Width == 0 && Height == 0;
    }
    void onAudioFrame(int64_t FeedId, const char* Data, int Size, int SampleRate, int Channels) override
    {
        // The energy is summed before the lock is taken, as it needs nothing shared; the lock then
        // covers just the counters and the last seen values.
        double Sum = 0;
        const int16_t* Samples = reinterpret_cast<const int16_t*>(Data);
        for (int I = 0; I < Size / 2; ++I)
            Sum += double(Samples[I]) * Samples[I];
        std::lock_guard<std::mutex> Lock(Mutex);
        ++AudioBlocks;
        // A block counts as loud when the root mean square of its samples is above 1000. Size is
        // tested first so that an empty block does not divide by zero.
        if (Size > 0 && std::sqrt(Sum / (Size / 2)) > 1000)
            ++LoudBlocks;
        AudioFeed = FeedId;
        AudioRate = SampleRate;
        AudioChannels = Channels;
    }
    // Guards the fields below, which the observer callbacks write and the test reads while frames
    // are still arriving.
    std::mutex Mutex;
    std::vector<std::string> Video;
    std::vector<int64_t> VideoFeeds;
    std::vector<std::string> Messages;
    int64_t DataFeed = -1;
    bool bFormatOk = true;
    int AudioBlocks = 0, LoudBlocks = 0, AudioRate = 0, AudioChannels = 0;
    int64_t AudioFeed = -1;
};

TEST(SdkRoad, ListenerReceivesTheAccessUnitsAudioAndDataOfAnAiortcPeer)
{
    std::string Why;
    if (!EnterPrivateNetwork(&Why))
        GTEST_SKIP() << "needs a private network namespace: " << Why;

    FTempDir Work;
    const std::string H264 = Work.Path() + "/source.h264";
    const std::vector<std::string> Units = FOffererRoom::WriteSource(H264, 90);
    ASSERT_FALSE(Units.empty());
    std::map<std::string, int> IndexOf;
    for (size_t I = 0; I < Units.size(); ++I)
        IndexOf.emplace(Units[I], static_cast<int>(I));

    const uint64_t Feed = 6001;
    FOffererRoom Room;
    ASSERT_TRUE(Room.Start(H264, Feed, Work.Path() + "/offerer.json", &Why)) << Why;
    roomtest::FScriptedRoomServer& Server = Room.Server;

    zarnurtc::RtcRoomClient* Client = zarnurtc::createZarnuRtcRoomClient();
    FFrames Frames;
    ASSERT_EQ(Room.LoginListener(*Client, &Frames, &Frames, &Frames), 1);

    auto Enough = [&] {
        std::lock_guard<std::mutex> Lock(Frames.Mutex);
        return Frames.Video.size() >= 60 && Frames.LoudBlocks >= 50 && Frames.Messages.size() >= 2;
    };
    const bool bEnough = Server.WaitUntil(Enough, 40000);
    EXPECT_EQ(Client->logoutRoom(), 1);
    Client->Destory();
    Room.Stop();

    std::lock_guard<std::mutex> Lock(Frames.Mutex);
    std::printf("listener: %zu access units, %d audio blocks (%d loud), %zu data messages\n",
                Frames.Video.size(), Frames.AudioBlocks, Frames.LoudBlocks, Frames.Messages.size());
    ASSERT_TRUE(bEnough) << Room.Offerer.Output();
    EXPECT_TRUE(Frames.bFormatOk);
    for (int64_t Id : Frames.VideoFeeds) {
        ASSERT_EQ(Id, static_cast<int64_t>(Feed));
    }
    EXPECT_EQ(Frames.AudioFeed, static_cast<int64_t>(Feed));
    EXPECT_EQ(Frames.DataFeed, static_cast<int64_t>(Feed));
    EXPECT_EQ(Frames.Messages[0].rfind("offerer data ", 0), 0u) << Frames.Messages[0];
    const RtcParameterSettings Defaults; // the listener's own
    EXPECT_EQ(Frames.AudioRate, Defaults.audioOutSampleRate);
    EXPECT_EQ(Frames.AudioChannels, Defaults.audioOutChannels);
    // Every access unit is one that aiortc sent, byte for byte, in order.
    // On a busy machine (instrumented build or not) the listener's engine can
    // lose a packet or fall behind, and it then resumes at the next key
    // frame: there, and only there, that gap is let pass.
    int Previous = -1;
    for (size_t I = 0; I < Frames.Video.size(); ++I) {
        auto Found = IndexOf.find(Frames.Video[I]);
        ASSERT_NE(Found, IndexOf.end()) << "access unit " << I << " of " << Frames.Video[I].size() << " bytes";
        const std::vector<int> Nals = JpegTestImages::NalTypes(Frames.Video[I]);
        const bool bResumes = std::find(Nals.begin(), Nals.end(), 5) != Nals.end();
        if (Previous >= 0 && !bResumes) {
            EXPECT_EQ(Found->second, (Previous + 1) % static_cast<int>(Units.size())) << "after unit " << I;
        }
        Previous = Found->second;
    }
}

} // namespace
