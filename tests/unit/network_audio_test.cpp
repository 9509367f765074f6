// The network audio device: 10 ms recording blocks with silence insertion,
// paced playout to the observer and the dump file, and its fixed answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "HealthMember.h"
#include "LogCapture.h"
#include "WaitUntil.h"
#include "NetworkAudioCapturer.h"

namespace PixelStreamingProtocol {
// Declaring the enum with its underlying type is enough to cast to it and pass it by value; the
// type must match the full definition.
enum class EToProxyMsg : uint8_t;
}

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// In these tests 0 is the type the device takes as audio, while 4 and 5 are sent to show that
// other types are ignored.
PixelStreamingProtocol::EToProxyMsg Type(int Value)
{
    return static_cast<PixelStreamingProtocol::EToProxyMsg>(Value);
}


// Stands in for the engine: records what is delivered, plays a counting
// pattern and notes which threads pull and whether two pull at once.
class FFakeTransport : public webrtc::AudioTransport {
public:
    int32_t RecordedDataIsAvailable(const void* Samples, size_t SamplesPerChannel, size_t BytesPerFrame,
                                    size_t Channels, uint32_t SampleRate, uint32_t, int32_t, uint32_t, bool,
                                    uint32_t&) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        const uint8_t* P = static_cast<const uint8_t*>(Samples);
        // A frame covers all channels, so 480 samples per channel at 4 bytes per frame give the
        // 1920 bytes of a stereo block. The bytes are copied, so later checks do not depend on the
        // device's buffer.
        Blocks.emplace_back(P, P + SamplesPerChannel * BytesPerFrame);
        BlockSamples.push_back(SamplesPerChannel);
        LastChannels = Channels;
        LastRate = SampleRate;
        return 0;
    }
    int32_t NeedMorePlayData(size_t SamplesPerChannel, size_t, size_t Channels, uint32_t, void* Out,
                             size_t& SamplesOut, int64_t*, int64_t*) override
    {
        // Inside counts the calls in progress. A result above 1 means that another thread was
        // already pulling, and the flag stays set for the rest of the test.
        if (++Inside > 1)
            bOverlap = true;
        int16_t* Samples = static_cast<int16_t*>(Out);
        // Counter is a plain integer and relies on there being one puller at a time. It runs on
        // from call to call, so consecutive blocks form one rising sequence starting at 1.
        for (size_t I = 0; I < SamplesPerChannel * Channels; ++I)
            Samples[I] = static_cast<int16_t>(Counter++);
        // The count reported back covers all channels together, not one channel.
        SamplesOut = SamplesPerChannel * Channels;
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            PullThreads.push_back(std::this_thread::get_id());
        }
        // Raised after the thread id is stored, so whoever sees a given number of pulls will find
        // at least that many ids.
        ++Pulls;
        // Staying inside for a millisecond makes an overlap with a second puller much more likely
        // to be noticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --Inside;
        return 0;
    }
    void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

    std::mutex Mutex;
    std::vector<Bytes> Blocks;
    std::vector<size_t> BlockSamples;
    size_t LastChannels = 0;
    uint32_t LastRate = 0;
    std::vector<std::thread::id> PullThreads;
    std::atomic<int> Pulls{0};
    std::atomic<int> Inside{0};
    std::atomic<bool> bOverlap{false};
    int16_t Counter = 1;
};

class FBlockObserver : public IAudioDataObserver {
public:
    void OnAudioData(const char* Data, int Size) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Received.insert(Received.end(), Data, Data + Size);
        Sizes.push_back(Size);
        // Raised last, so a test that polls Count without the lock knows that the data of those
        // blocks has been stored.
        ++Count;
    }
    std::mutex Mutex;
    Bytes Received;
    std::vector<int> Sizes;
    std::atomic<int> Count{0};
};

// The values repeat every 251 bytes, a length that does not divide the block sizes used here, so
// misplaced data shows up. Byte 0 is Seed + 1, while byte 1920, the start of the next stereo
// block, is Seed + 164 because 1920 % 251 is 163.
Bytes Pattern(size_t Size, uint8_t Seed)
{
    Bytes B(Size);
    for (size_t I = 0; I < Size; ++I)
        B[I] = static_cast<uint8_t>(Seed + I % 251 + 1); // never a whole zero block
    return B;
}

struct FAudioFixture : testing::Test {
    void SetUp() override
    {
        // Time stands still unless a test moves NowMs, which makes lag and lead exact numbers. The
        // lambda holds a pointer to the fixture, so it must not be called after the fixture is
        // gone.
        Device->SetClockForTesting([this] { return NowMs.load(); });
        Device->RegisterAudioCallback(&Transport);
    }
    void TearDown() override
    {
        // The result is ignored: many tests never start playout, and on a device that was not
        // initialised the call answers -1.
        Device->StopPlayout();
        Device->Terminate();
    }
    // The format is set before InitRecording, which is the call that accepts or refuses it. A
    // failed ASSERT leaves just this helper, and the calling test goes on.
    void StartRecording(int Rate, int Channels)
    {
        Device->RecordingSampleRate = Rate;
        Device->RecordingChannels = Channels;
        ASSERT_EQ(Device->Init(), 0);
        ASSERT_EQ(Device->InitRecording(), 0);
    }
    void Feed(const Bytes& Data, int TypeValue = 0)
    {
        Device->ProcessPacket(Type(TypeValue), Data.data(), static_cast<uint32_t>(Data.size()));
    }

    // Atomic, since the device may read the clock on a different thread from the one that advances
    // it.
    std::atomic<int64_t> NowMs{1000000};
    FFakeTransport Transport;
    // Declared last and therefore released first, while the transport and the clock value it uses
    // still exist.
    rtc::scoped_refptr<FNetworkAudioCapturer> Device = rtc::make_ref_counted<FNetworkAudioCapturer>();
};

TEST_F(FAudioFixture, PacketsAreDeliveredInWholeBlocksAndTheRestWaits)
{
    struct FCase {
        int Rate, Channels;
        std::vector<size_t> Packets;
        size_t ExpectedBlocks, SamplesPerChannel;
    };
    // A block is rate / 100 samples of 2 bytes for each channel. At 44100 Hz mono that is 441 x 2
    // = 882 bytes, so 882 * 3 + 5 gives three blocks and 5 bytes wait. At 16000 Hz mono the final
    // single byte completes the third 320-byte block, and an empty packet adds nothing.
    const std::vector<FCase> Cases = {
        {48000, 2, {4000}, 2, 480},            // 1920-byte blocks, 160 bytes kept
        {48000, 2, {4000, 1760}, 3, 480},      // the kept 160 complete a third block
        {48000, 2, {100, 100, 1719}, 0, 480},  // one byte short of a block
        {16000, 1, {320, 320, 319, 1}, 3, 160},
        {44100, 1, {882 * 3 + 5}, 3, 441},
        {8000, 2, {0, 320}, 1, 80},
    };
    for (const FCase& Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.Rate << " Hz x" << Case.Channels);
        // Drops the bytes kept from the previous case. The first case leaves 160 of them, which
        // would otherwise open the first block of the second.
        Device->Terminate();
        Transport.Blocks.clear();
        Transport.BlockSamples.clear();
        StartRecording(Case.Rate, Case.Channels);
        Bytes All;
        for (size_t Size : Case.Packets) {
            // The seed follows the bytes sent so far, so the packets of a case start at different
            // values and a swap or repeat would be seen.
            const Bytes P = Pattern(Size, static_cast<uint8_t>(All.size()));
            All.insert(All.end(), P.begin(), P.end());
            Feed(P);
        }
        ASSERT_EQ(Transport.Blocks.size(), Case.ExpectedBlocks);
        Bytes Delivered;
        for (size_t I = 0; I < Transport.Blocks.size(); ++I) {
            EXPECT_EQ(Transport.BlockSamples[I], Case.SamplesPerChannel);
            Delivered.insert(Delivered.end(), Transport.Blocks[I].begin(), Transport.Blocks[I].end());
        }
        // Just the start of All is compared, because an unfinished block is still waiting inside
        // the device.
        EXPECT_TRUE(std::equal(Delivered.begin(), Delivered.end(), All.begin()));
        // Without a block the transport still holds the rate and channels of an earlier case, so
        // there is nothing to compare.
        if (Case.ExpectedBlocks) {
            EXPECT_EQ(Transport.LastRate, static_cast<uint32_t>(Case.Rate));
            EXPECT_EQ(Transport.LastChannels, static_cast<size_t>(Case.Channels));
        }
    }
}

TEST_F(FAudioFixture, OnlyAudioPacketsOfAnInitialisedRecordingCount)
{
    // 960 bytes are half a block in the device's default format. Had any of the refused packets
    // been counted, the first accepted one would already complete a block.
    const Bytes Half = Pattern(960, 1);
    Feed(Half); // before Init
    ASSERT_EQ(Device->Init(), 0);
    Feed(Half); // before InitRecording
    ASSERT_EQ(Device->InitRecording(), 0);
    Feed(Half, 4);
    Feed(Half, 5);
    EXPECT_TRUE(Transport.Blocks.empty());
    Feed(Half);
    EXPECT_TRUE(Transport.Blocks.empty()); // none of the others was counted
    Feed(Half);
    EXPECT_EQ(Transport.Blocks.size(), 1u);
    // The size alone would make a full block, but a null pointer must be ignored.
    Device->ProcessPacket(Type(0), nullptr, 1920);
    EXPECT_EQ(Transport.Blocks.size(), 1u);
}

TEST_F(FAudioFixture, UnsupportedFormatsAreRefusedBeforeTheEngineSeesThem)
{
    struct FCase {
        int Rate, Channels;
        bool bAccepted;
    };
    // At 22050 Hz, 10 ms would be 220.5 samples, which is no whole block. 7900 Hz divides evenly
    // but lies below the 8000 Hz that is accepted. The last rate is a multiple of 100 too, yet
    // twice its value no longer fits in a signed 32-bit integer.
    const std::vector<FCase> Cases = {
        {48000, 2, true}, {8000, 1, true},   {44100, 2, true},  {22050, 1, false}, {7900, 1, false},
        {0, 1, false},    {48000, 3, false}, {48000, 0, false}, {-48000, 1, false}, {2147483600, 2, false},
    };
    ASSERT_EQ(Device->Init(), 0);
    for (const FCase& Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.Rate << " Hz x" << Case.Channels);
        // A new capture for each case lets the count start at zero; a refused format is then
        // expected to log twice, once for recording and once for playout.
        FLogCapture Log;
        Device->RecordingSampleRate = Case.Rate;
        Device->RecordingChannels = Case.Channels;
        Device->PlayoutSampleRate = Case.Rate;
        Device->PlayoutChannels = Case.Channels;
        EXPECT_EQ(Device->InitRecording() == 0, Case.bAccepted);
        EXPECT_EQ(Device->InitPlayout() == 0, Case.bAccepted);
        EXPECT_EQ(Log.Count("refused"), Case.bAccepted ? 0u : 2u);
    }
}

TEST_F(FAudioFixture, SilenceIsInsertedWhileTheInputLagsAndOnlyWhenEnabled)
{
    for (bool bInsert : {true, false}) {
        SCOPED_TRACE(bInsert);
        Device->Terminate();
        Transport.Blocks.clear();
        Device->bInsertDummyAudio = bInsert;
        StartRecording(16000, 1);
        FLogCapture Log;
        const size_t Block = 320;
        // A long wait before the first packet never counts as lag.
        NowMs += 5000;
        // 320 bytes are 10 ms at 16000 Hz mono, so feeding one packet per 10 ms keeps level with
        // the clock and calls for no silence.
        for (int I = 0; I < 20; ++I) {
            Feed(Pattern(Block, static_cast<uint8_t>(I)));
            NowMs += 10;
        }
        EXPECT_EQ(Log.Count("insert dummy audio."), 0u);
        // The source stops for a second, then resumes at real-time pace.
        NowMs += 1000;
        // Each packet brings 10 ms and the clock then moves on by 10 ms, so the packets by
        // themselves leave the lag unchanged. It shrinks through inserted silence alone.
        for (int I = 0; I < 40; ++I) {
            Feed(Pattern(Block, static_cast<uint8_t>(I)));
            NowMs += 10;
        }
        int SilentBlocks = 0;
        int Runs = 0;
        bool bInRun = false;
        for (const Bytes& B : Transport.Blocks) {
            // Pattern never yields a block of zeros, so a block of zeros here must be inserted
            // silence.
            const bool bSilent = B == Bytes(Block, 0);
            SilentBlocks += bSilent;
            // Counts a run at its first silent block, that is, when the block before it was not
            // silent.
            Runs += bSilent && !bInRun;
            bInRun = bSilent;
        }
        if (bInsert) {
            // 150 ms before each of the first resumed packets until the lag is
            // 200 ms or less: 1010 -> 860 -> ... -> 110.
            EXPECT_EQ(Log.Count("insert dummy audio."), 6u);
            // 150 ms is 15 blocks of 10 ms. The six runs stay separate because the packet that
            // triggered each insertion follows it.
            EXPECT_EQ(SilentBlocks, 6 * 15);
            EXPECT_EQ(Runs, 6);
            // Ending on real audio shows that the insertion stopped once the lag was small enough.
            EXPECT_NE(Transport.Blocks.back(), Bytes(Block, 0));
        } else {
            EXPECT_EQ(Log.Count("insert dummy audio."), 0u);
            EXPECT_EQ(SilentBlocks, 0);
        }
    }
}

TEST_F(FAudioFixture, AudioFarAheadOfRealTimeIsDroppedWithAThrottledLine)
{
    // The clock is not moved at first, so whatever is fed counts as audio ahead of real time.
    StartRecording(48000, 2);
    FLogCapture Log;
    const Bytes Block = Pattern(1920, 9); // 10 ms
    // A second of audio at once is taken (a burst after a stall)...
    for (int I = 0; I < 100; ++I)
        Feed(Block);
    EXPECT_EQ(Transport.Blocks.size(), 100u);
    EXPECT_EQ(Log.Count("PCM packets"), 0u);
    // ...more than that ahead of real time is not, with one line per second.
    for (int I = 0; I < 50; ++I)
        Feed(Block);
    EXPECT_EQ(Transport.Blocks.size(), 100u);
    // The first drop is reported at once and counts itself alone. The other 49 are held back for
    // the next line.
    EXPECT_EQ(Log.Count("1 PCM packets (1920 bytes) dropped"), 1u);
    EXPECT_EQ(Log.Count("PCM packets"), 1u);
    // Real time catches up: taken again, and the next line counts the rest.
    NowMs += 1000;
    for (int I = 0; I < 100; ++I)
        Feed(Block);
    // One second on the clock makes room for exactly another 100 blocks of 10 ms.
    EXPECT_EQ(Transport.Blocks.size(), 200u);
    Feed(Block);
    EXPECT_EQ(Transport.Blocks.size(), 200u);
    // The 49 unreported packets and the one just dropped make 50, and 50 x 1920 is 96000 bytes.
    EXPECT_EQ(Log.Count("50 PCM packets (96000 bytes) dropped"), 1u);
}

TEST_F(FAudioFixture, TerminateWhileAnotherThreadFeedsIsSafe)
{
    // The engine initialises and terminates the device on its thread while
    // packets keep coming on another: each recording gets the feed in whole
    // blocks, and a terminated device delivers nothing.
    const Bytes P = Pattern(1000, 3);
    std::atomic<uint64_t> Fed{0}; // calls that have returned
    // A jthread requests stop and joins when destroyed. If an ASSERT leaves the test early, the
    // feeder therefore ends before the packet and counter it uses go away, and before TearDown
    // runs.
    std::jthread Feeder([&](std::stop_token Stop) {
        while (!Stop.stop_requested()) {
            Device->ProcessPacket(Type(0), P.data(), static_cast<uint32_t>(P.size()));
            ++Fed;
        }
    });
    // The feeder appends to Blocks through the transport, so even reading the size needs the lock.
    const auto Delivered = [&] {
        std::lock_guard<std::mutex> Lock(Transport.Mutex);
        return Transport.Blocks.size();
    };
    const auto Soon = std::chrono::seconds(10 * kSanitizerSlowdown);
    for (int I = 0; I < 200; ++I) {
        SCOPED_TRACE(I);
        // Counted before the recording begins: once it does, a second of
        // audio may be delivered at once (the clock stands still, so the
        // rest is dropped as too far ahead of it).
        const size_t Before = Delivered();
        ASSERT_EQ(Device->Init(), 0);
        ASSERT_EQ(Device->InitRecording(), 0);
        // Terminate comes while the feed is being delivered.
        ASSERT_TRUE(WaitUntil([&] { return Delivered() > Before; }, Soon, std::chrono::milliseconds(0)));
        ASSERT_EQ(Device->Terminate(), 0);
        const size_t AtTerminate = Delivered();
        // The call under way when Terminate returned, and one begun after it.
        const uint64_t FedAtTerminate = Fed.load();
        ASSERT_TRUE(WaitUntil([&] { return Fed.load() >= FedAtTerminate + 2; }, Soon, std::chrono::milliseconds(0)));
        // From the moment Terminate has returned, not one more block may arrive, whether from a
        // call already under way or from a later one.
        ASSERT_EQ(Delivered(), AtTerminate);
    }
    Feeder.request_stop();
    // With the feeder gone the clock and the block list stand still. Delivered() must not be
    // called once the lock below is held, because it takes the same mutex, which is not recursive.
    Feeder.join();

    // Every block is 10 ms of the feed as sent: each recording starts at a
    // packet's first byte, so a block begins k x 1920 bytes into the
    // repeated packet, a multiple of 40 bytes into one packet.
    std::lock_guard<std::mutex> Lock(Transport.Mutex);
    for (size_t B = 0; B < Transport.Blocks.size(); ++B) {
        SCOPED_TRACE(B);
        const Bytes& Block = Transport.Blocks[B];
        ASSERT_EQ(Transport.BlockSamples[B], 480u);
        ASSERT_EQ(Block.size(), 1920u);
        bool bFound = false;
        // For example, the second block of a recording starts at 1920 % 1000 = 920 and the third
        // at 3840 % 1000 = 840. Steps of 40 give 25 possible starts, and one match is enough.
        for (size_t Offset = 0; Offset < P.size() && !bFound; Offset += 40) {
            // Assumed to match until a byte differs; the first difference ends the inner loop and
            // the next offset is tried.
            bFound = true;
            for (size_t K = 0; K < Block.size() && bFound; ++K)
                bFound = Block[K] == P[(Offset + K) % P.size()];
        }
        EXPECT_TRUE(bFound) << "a block that is not a stretch of the feed";
    }
}

TEST_F(FAudioFixture, FixedAnswers)
{
    // Starts with a value other than the expected one, so that a call which writes nothing would
    // be noticed.
    webrtc::AudioDeviceModule::AudioLayer Layer = webrtc::AudioDeviceModule::kPlatformDefaultAudio;
    EXPECT_EQ(Device->ActiveAudioLayer(&Layer), 0);
    EXPECT_EQ(Layer, webrtc::AudioDeviceModule::kDummyAudio);
    uint16_t Delay = 0;
    EXPECT_EQ(Device->PlayoutDelay(&Delay), 0);
    EXPECT_EQ(Delay, 30);

    bool Flag = false;
    // Before Init everything tied to initialisation fails.
    EXPECT_EQ(Device->StereoRecordingIsAvailable(&Flag), -1);
    EXPECT_EQ(Device->SetRecordingDevice(0), -1);
    EXPECT_EQ(Device->InitRecording(), -1);
    EXPECT_EQ(Device->InitPlayout(), -1);
    EXPECT_EQ(Device->StopPlayout(), -1);
    EXPECT_FALSE(Device->Initialized());

    ASSERT_EQ(Device->Init(), 0);
    EXPECT_EQ(Device->StereoRecordingIsAvailable(&Flag), 0);
    EXPECT_TRUE(Flag);
    for (int32_t Result : {Device->SetPlayoutDevice(0), Device->SetRecordingDevice(0), Device->InitMicrophone(),
                           Device->SetStereoRecording(true),
                           Device->SetPlayoutDevice(webrtc::AudioDeviceModule::kDefaultDevice)})
        EXPECT_EQ(Result, 0);
    EXPECT_TRUE(Device->MicrophoneIsInitialized());
    EXPECT_EQ(Device->PlayoutIsAvailable(&Flag), -1); // playout delivery not enabled
    // Availability of playout follows this switch, not initialisation: the same call failed just
    // before on an initialised device.
    Device->bPlayoutEnabled = true;
    EXPECT_EQ(Device->PlayoutIsAvailable(&Flag), 0);

    // These starting values must survive the failing calls below, which shows that a call
    // answering -1 leaves its output alone.
    uint32_t Volume = 12345;
    bool Enabled = true;
    for (int32_t Result :
         {Device->StereoPlayoutIsAvailable(&Enabled), Device->StereoPlayout(&Enabled), Device->SpeakerVolume(&Volume),
          Device->MaxMicrophoneVolume(&Volume), Device->MicrophoneMute(&Enabled), Device->StartRecording(),
          Device->StopRecording(), Device->InitSpeaker(), Device->RecordingIsAvailable(&Enabled),
          Device->EnableBuiltInAEC(true), static_cast<int32_t>(Device->PlayoutDevices())})
        EXPECT_EQ(Result, -1);
    EXPECT_EQ(Volume, 12345u);
    EXPECT_TRUE(Enabled);
    EXPECT_FALSE(Device->SpeakerIsInitialized());
    EXPECT_FALSE(Device->BuiltInAECIsAvailable());
    // StartRecording was refused above, so the device is not recording yet. It is InitRecording
    // that turns recording on.
    EXPECT_FALSE(Device->Recording());
    ASSERT_EQ(Device->InitRecording(), 0);
    EXPECT_TRUE(Device->Recording());
}

TEST_F(FAudioFixture, PlayoutWithoutEnableStartsNothing)
{
    ASSERT_EQ(Device->Init(), 0);
    ASSERT_EQ(Device->InitPlayout(), 0);
    // Starting reports success although playout is disabled, so a caller has to ask Playing() to
    // learn whether anything runs.
    EXPECT_EQ(Device->StartPlayout(), 0);
    EXPECT_FALSE(Device->Playing());
    // Long enough for about three blocks of 10 ms if a playout thread had been started after all.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(Transport.Pulls.load(), 0);
}

// Real time: the pacing is what is under test.
TEST_F(FAudioFixture, PlayoutPacesBlocksToTheObserverAndTheDumpFile)
{
    Device->SetClockForTesting(nullptr);
    // The fixture's clock stands still, so pacing is measured against the steady clock, which does
    // not jump when the system time is changed.
    Device->SetClockForTesting([] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    });
    FTempDir Dir;
    ASSERT_FALSE(Dir.Path().empty());
    const std::string Dump = Dir.Path() + "/out.pcm";
    FBlockObserver Observer;
    Device->AudioDumpPath = Dump;
    Device->AudioDataObserver = &Observer;
    // This text stands for no address, so no client takes part and just the observer and the dump
    // file receive the audio.
    Device->DHAAddress = "NULL";
    Device->bPlayoutEnabled = true;
    ASSERT_EQ(Device->Init(), 0);
    // No InitPlayout: start takes the block size from the playout format.
    const auto Start = Clock::now();
    ASSERT_EQ(Device->StartPlayout(), 0);
    EXPECT_TRUE(Device->Playing());
    // Polls the atomic count instead of sleeping for a fixed time; a playout that stalls fails
    // after five seconds.
    ASSERT_TRUE(WaitUntil([&] { return Observer.Count.load() >= 40; }, std::chrono::seconds(5)));
    const auto Elapsed = Clock::now() - Start;
    ASSERT_EQ(Device->StopPlayout(), 0);
    EXPECT_FALSE(Device->Playing());

    // 40 blocks of 10 ms cannot come in much less than 400 ms.
    EXPECT_GE(Elapsed, std::chrono::milliseconds(330));
    std::lock_guard<std::mutex> Lock(Observer.Mutex);
    for (int Size : Observer.Sizes)
        EXPECT_EQ(Size, 320); // 16000 Hz mono
    // Read after StopPlayout has returned, so the file and the observer's data can be compared in
    // full.
    std::ifstream In(Dump, std::ios::binary);
    const Bytes Written((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Written, Observer.Received);
    // The engine's samples, in order.
    ASSERT_GE(Written.size(), 4u);
    // The samples are 16-bit with the low byte first: bytes 0 and 2 are the low bytes of the first
    // two samples, whose values are 1 and 2.
    EXPECT_EQ(Written[0], 1);
    EXPECT_EQ(Written[2], 2);
}

TEST_F(FAudioFixture, PlayoutReachesTheDhaClientOnlyForARealAddress)
{
    struct FCase {
        const char* Address;
        bool bClient;
    };
    Device->bPlayoutEnabled = true;
    ASSERT_EQ(Device->Init(), 0);
    for (const FCase& Case : {FCase{"", false}, FCase{"NULL", false}, FCase{"10.0.0.1:9000", true}}) {
        SCOPED_TRACE(Case.Address);
        FLogCapture Log;
        // Set while playout is stopped, so each round's start works with its own address.
        Device->DHAAddress = Case.Address;
        set_healthy_status_dha(HEALTHY_LINK_CONNECTING); // a marker: untouched without a client
        set_healthy_status_listening_audio(false);
        // The transport's counter runs on through the rounds, so progress is measured from its
        // value before this start.
        const int PullsBefore = Transport.Pulls.load();
        ASSERT_EQ(Device->StartPlayout(), 0);
        // Three pulls show that the playout thread is running before the health values are read.
        ASSERT_TRUE(WaitUntil([&] { return Transport.Pulls.load() >= PullsBefore + 3; }, std::chrono::seconds(5)));
        EXPECT_EQ(HealthMember("dha"), Case.bClient ? "connected" : "connecting");
        EXPECT_EQ(HealthMember("listening_audio"), "true");
        ASSERT_EQ(Device->StopPlayout(), 0);
        // Stopping marks the link as disconnected if there was a client; otherwise the marker set
        // above is still there.
        EXPECT_EQ(HealthMember("dha"), Case.bClient ? "disconnected" : "connecting");
        EXPECT_EQ(Log.Count("Connecting to DHA: 10.0.0.1:9000"), Case.bClient ? 1u : 0u);
        EXPECT_EQ(Log.Count("VELKDHAClient exit: "), Case.bClient ? 1u : 0u);
    }
}

TEST_F(FAudioFixture, TheObserverMayStopPlayoutFromThePlayoutThread)
{
    class FStoppingObserver : public IAudioDataObserver {
    public:
        // Runs on the playout thread, so the StopPlayout call here cannot wait for that thread to
        // end without waiting for itself.
        void OnAudioData(const char*, int) override
        {
            // True for the third block alone, since the counter is not reset. After the restart
            // the observer therefore keeps receiving without stopping playout again.
            if (++Blocks == 3)
                Device->StopPlayout();
        }
        FNetworkAudioCapturer* Device = nullptr;
        std::atomic<int> Blocks{0};
    } Observer;
    Observer.Device = Device.get();
    Device->AudioDataObserver = &Observer;
    Device->bPlayoutEnabled = true;
    ASSERT_EQ(Device->Init(), 0);
    ASSERT_EQ(Device->StartPlayout(), 0);
    ASSERT_TRUE(WaitUntil([&] { return !Device->Playing(); }, std::chrono::seconds(5)));
    // Exactly three: once the observer has asked for the stop, no further block may be delivered.
    EXPECT_EQ(Observer.Blocks.load(), 3);
    // It can be started again, from outside.
    ASSERT_EQ(Device->StartPlayout(), 0);
    ASSERT_TRUE(WaitUntil([&] { return Observer.Blocks.load() >= 5; }, std::chrono::seconds(5)));
    // The observer is a local that ends with the test body, before TearDown, so playout has to be
    // stopped while it still exists.
    ASSERT_EQ(Device->StopPlayout(), 0);
}

TEST_F(FAudioFixture, QuickStopAndStartLeaveExactlyOnePuller)
{
    Device->bPlayoutEnabled = true;
    ASSERT_EQ(Device->Init(), 0);
    ASSERT_EQ(Device->InitPlayout(), 0);
    // Each round stops playout right after starting it. A thread that missed its stop would go on
    // pulling next to those of later rounds.
    for (int I = 0; I < 30; ++I) {
        ASSERT_EQ(Device->StartPlayout(), 0);
        ASSERT_EQ(Device->StartPlayout(), 0); // a second start while running is no second thread
        ASSERT_EQ(Device->StopPlayout(), 0);
    }
    ASSERT_EQ(Device->StartPlayout(), 0);
    // Ids stored before this index may belong to threads of the thirty earlier rounds, which
    // differ for good reason, so they are skipped.
    size_t FirstAfterStart = 0;
    {
        std::lock_guard<std::mutex> Lock(Transport.Mutex);
        FirstAfterStart = Transport.PullThreads.size();
    }
    // One id is stored for each pull, so the pull counter can be measured against the length of
    // the id list.
    ASSERT_TRUE(WaitUntil([&] { return Transport.Pulls.load() >= static_cast<int>(FirstAfterStart) + 15; }, std::chrono::seconds(5)));
    ASSERT_EQ(Device->StopPlayout(), 0);
    const int PullsAtStop = Transport.Pulls.load();
    std::set<std::thread::id> Threads;
    {
        std::lock_guard<std::mutex> Lock(Transport.Mutex);
        for (size_t I = FirstAfterStart; I < Transport.PullThreads.size(); ++I)
            Threads.insert(Transport.PullThreads[I]);
    }
    // A leftover thread from an earlier round would add a second id here. The overlap flag below
    // covers the whole test, including the short rounds.
    EXPECT_EQ(Threads.size(), 1u);
    EXPECT_FALSE(Transport.bOverlap.load());
    // Stop waits for the thread: nothing pulls afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(Transport.Pulls.load(), PullsAtStop);
}

} // namespace
