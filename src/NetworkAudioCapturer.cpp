/*
 * Stands in for a sound card towards WebRTC, with both directions passing through one
 * AudioDeviceBuffer that Init makes and Terminate destroys. Incoming PCM is measured against the
 * clock, dropped or padded with silence, cut into 10 ms blocks and delivered on the sender's
 * thread. In the other direction a dedicated thread pulls blocks and passes them to the optional
 * sinks. Init comes first, then InitRecording before packets count, while StartPlayout initialises
 * playout itself if needed. RecordingMutex protects the buffer pointer and recording counters,
 * PlayoutMutex the thread's life; where both are held, PlayoutMutex is taken first.
 */
#include "NetworkAudioCapturer.h"

#include <chrono>
#include <cstdio>

#include "HealthyServer.h"
#include "ProxyCommon.h"
#include "VELKAgents.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "rtc_base/time_utils.h"

namespace {
// How far the received audio may trail the clock before silence is inserted, which happens only
// with bInsertDummyAudio set.
constexpr int64_t kMaxLagMs = 200;
// Silence inserted per packet while the input lags: 150 ms.
constexpr int kDummyBlocks = 15;
// Also the factor that turns bytes into milliseconds: bytes * kBlockMs / bytes per block.
constexpr int64_t kBlockMs = 10;
// PCM further ahead of real time than this is dropped: the engine processes
// and encodes every block it is given, on this thread, so a sender writing
// as fast as the socket takes it held the UE4 link to 90-100 MB/s (audio
// processing 70 times real time) and grew the encoder's queue.
constexpr int64_t kMaxLeadMs = 1000;
// Drops are summed up and logged at most once in this interval, so a flood of packets does not
// become a flood of log lines.
constexpr int64_t kDropLogIntervalMs = 1000;

// Checked before a format reaches the audio buffer, so a bad setting becomes a logged error and a
// -1 for the engine instead of an abort.
bool AcceptFormat(const char* Operation, int32_t SampleRate, int32_t Channels)
{
    if (FNetworkAudioCapturer::IsSupportedFormat(SampleRate, Channels))
        return true;
    EG_LOG(LogDefault, Error,
           "%s: format of %d Hz with %d channels refused (needs a multiple of 100 Hz from 8000 to 384000 Hz, 1 or 2 channels)",
           Operation, SampleRate, Channels);
    return false;
}
} // namespace

FNetworkAudioCapturer::FNetworkAudioCapturer()
    : TaskQueueFactory(webrtc::CreateDefaultTaskQueueFactory())
    , Clock([] { return rtc::TimeMillis(); })
{
}

// The playout thread uses the audio buffer without taking RecordingMutex, so it is stopped before
// the buffer is looked at.
FNetworkAudioCapturer::~FNetworkAudioCapturer()
{
    JoinPlayoutThread();
    std::lock_guard<std::mutex> Lock(RecordingMutex);
    if (AudioDeviceBuffer && !rtc::IsThreadRefEqual(BufferThread, rtc::CurrentThreadRef())) {
        // The engine aborts when its buffer is destroyed on another thread than
        // the one that made it; the owner should have called Terminate there.
        EG_LOG(LogDefault, Error, "%s: audio buffer not terminated on its own thread; left in place",
               "~FNetworkAudioCapturer");
        (void)AudioDeviceBuffer.release();
    }
}

// Clock is read without a lock of its own, so it must be replaced before packets arrive or playout
// starts.
void FNetworkAudioCapturer::SetClockForTesting(std::function<int64_t()> InClock)
{
    Clock = std::move(InClock);
}

// The multiple of 100 makes a 10 ms block a whole number of samples: 44100 Hz gives 441, while
// 11025 Hz is refused because 25 is left over.
bool FNetworkAudioCapturer::IsSupportedFormat(int32_t SampleRate, int32_t Channels)
{
    return SampleRate >= 8000 && SampleRate <= 384000 && SampleRate % 100 == 0 && Channels >= 1 && Channels <= 2;
}

int32_t FNetworkAudioCapturer::ActiveAudioLayer(AudioLayer* Layer) const
{
    if (Layer)
        *Layer = kDummyAudio;
    return 0;
}

int32_t FNetworkAudioCapturer::RegisterAudioCallback(webrtc::AudioTransport* Callback)
{
    std::lock_guard<std::mutex> Lock(RecordingMutex);
    // Kept for a buffer made later: the engine may register before Init.
    AudioTransport = Callback;
    if (AudioDeviceBuffer)
        AudioDeviceBuffer->RegisterAudioCallback(Callback);
    return 0;
}

// A second call while initialised changes nothing. After Terminate it builds a new buffer, and a
// callback registered earlier is attached to it again.
int32_t FNetworkAudioCapturer::Init()
{
    if (bInitialized.load())
        return 0;
    std::lock_guard<std::mutex> Lock(RecordingMutex);
    AudioDeviceBuffer.reset();
    AudioDeviceBuffer = std::make_unique<webrtc::AudioDeviceBuffer>(TaskQueueFactory.get());
    // The destructor compares against this thread before it lets the buffer be destroyed.
    BufferThread = rtc::CurrentThreadRef();
    if (AudioTransport)
        AudioDeviceBuffer->RegisterAudioCallback(AudioTransport);
    TotalRecordedBytes = 0;
    // Zero stands for "no packet yet"; ProcessPacket sets the start time with the first packet it
    // accepts past its checks, so idle time before that is not counted as lag.
    FirstPacketTimeMs = 0;
    RecordingBuffer.clear();
    // A new buffer knows neither format yet (the engine divides by its
    // channel count): recording and playout must be initialised again.
    bRecordingInitialized.store(false);
    bPlayoutInitialized.store(false);
    bInitialized.store(true);
    return 0;
}

// Call it on the thread that called Init, since the buffer is destroyed here. Without a preceding
// Init it succeeds and does nothing.
int32_t FNetworkAudioCapturer::Terminate()
{
    if (!bInitialized.load())
        return 0;
    // Going on would make the thread wait for its own end.
    if (IsPlayoutThread()) {
        EG_LOG(LogDefault, Error, "%s: refused on the playout thread, which is using the audio buffer", "Terminate");
        return -1;
    }
    // The playout thread pulls from the buffer: it ends before the buffer.
    {
        std::lock_guard<std::mutex> Lock(PlayoutMutex);
        bPlaying.store(false);
        JoinPlayoutThread();
    }
    // Waits for a ProcessPacket call in progress; one that gets the lock afterwards finds the
    // pointer null and returns.
    std::lock_guard<std::mutex> Lock(RecordingMutex);
    AudioDeviceBuffer.reset();
    bInitialized.store(false);
    return 0;
}

bool FNetworkAudioCapturer::Initialized() const
{
    return bInitialized.load();
}

int16_t FNetworkAudioCapturer::PlayoutDevices() { return -1; }
int16_t FNetworkAudioCapturer::RecordingDevices() { return -1; }

int32_t FNetworkAudioCapturer::PlayoutDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize], char[webrtc::kAdmMaxGuidSize])
{
    return -1;
}

int32_t FNetworkAudioCapturer::RecordingDeviceName(uint16_t, char[webrtc::kAdmMaxDeviceNameSize], char[webrtc::kAdmMaxGuidSize])
{
    return -1;
}

// There is no device to choose, so the selection is ignored and the result only tells whether Init
// has run.
int32_t FNetworkAudioCapturer::SetPlayoutDevice(uint16_t) { return bInitialized.load() ? 0 : -1; }
int32_t FNetworkAudioCapturer::SetPlayoutDevice(WindowsDeviceType) { return bInitialized.load() ? 0 : -1; }
int32_t FNetworkAudioCapturer::SetRecordingDevice(uint16_t) { return bInitialized.load() ? 0 : -1; }
int32_t FNetworkAudioCapturer::SetRecordingDevice(WindowsDeviceType) { return bInitialized.load() ? 0 : -1; }

// Playout counts as available only when the owner enabled it. On failure the output is left
// unwritten.
int32_t FNetworkAudioCapturer::PlayoutIsAvailable(bool* Available)
{
    if (!bInitialized.load() || !bPlayoutEnabled.load() || !Available)
        return -1;
    *Available = true;
    return 0;
}

int32_t FNetworkAudioCapturer::InitPlayout()
{
    std::lock_guard<std::mutex> Lock(PlayoutMutex);
    return InitPlayoutLocked();
}

// The caller holds PlayoutMutex. StartPlayout needs this variant because it already has the lock,
// and std::mutex cannot be taken twice by one thread.
int32_t FNetworkAudioCapturer::InitPlayoutLocked()
{
    if (!bInitialized.load())
        return -1;
    if (!AcceptFormat("InitPlayout", PlayoutSampleRate, PlayoutChannels))
        return -1;
    if (bPlaying.load()) {
        // The running thread keeps the block size it started with.
        bPlayoutInitialized.store(true);
        return 0;
    }
    // With the defaults, 16000 Hz gives 160 samples, and 160 * 1 channel * 2 bytes gives 320 bytes
    // per block.
    PlayoutSamplesPer10ms = static_cast<size_t>(PlayoutSampleRate / 100);
    PlayoutBytesPer10ms = PlayoutSamplesPer10ms * static_cast<size_t>(PlayoutChannels) * 2;
    {
        // Nested inside PlayoutMutex. Code that needs both locks must keep this order, or two
        // threads could block each other.
        std::lock_guard<std::mutex> Lock(RecordingMutex);
        if (AudioDeviceBuffer) {
            AudioDeviceBuffer->SetPlayoutSampleRate(static_cast<uint32_t>(PlayoutSampleRate));
            AudioDeviceBuffer->SetPlayoutChannels(static_cast<size_t>(PlayoutChannels));
        }
    }
    bPlayoutInitialized.store(true);
    return 0;
}

bool FNetworkAudioCapturer::PlayoutIsInitialized() const
{
    return bInitialized.load() && bPlayoutInitialized.load();
}

int32_t FNetworkAudioCapturer::RecordingIsAvailable(bool*) { return -1; }

// Fixes the format that ProcessPacket works with; packets before this call are ignored. For 48000
// Hz stereo a block is 48000 * 2 * 2 / 100 = 1920 bytes.
int32_t FNetworkAudioCapturer::InitRecording()
{
    EG_LOG(LogDefault, Log, "%s", "InitRecording");
    if (!bInitialized.load())
        return -1;
    if (!AcceptFormat("InitRecording", RecordingSampleRate, RecordingChannels))
        return -1;
    std::lock_guard<std::mutex> Lock(RecordingMutex);
    if (!AudioDeviceBuffer)
        return -1;
    AudioDeviceBuffer->SetRecordingSampleRate(static_cast<uint32_t>(RecordingSampleRate));
    AudioDeviceBuffer->SetRecordingChannels(static_cast<size_t>(RecordingChannels));
    // Later changes of the public members must not reach the block loop.
    RecordingBlockBytes = static_cast<int64_t>(RecordingSampleRate) * RecordingChannels * 2 / 100;
    RecordingBlockChannels = RecordingChannels;
    bRecordingInitialized.store(true);
    return 0;
}

bool FNetworkAudioCapturer::RecordingIsInitialized() const
{
    return bInitialized.load() && bRecordingInitialized.load();
}

// Keeps a running total of accepted bytes and compares the playing time it represents with the
// time since the first packet. Too far ahead drops the packet, too far behind may insert silence,
// and whatever is left goes out in whole blocks.
void FNetworkAudioCapturer::ProcessPacket(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size)
{
    if (static_cast<uint8_t>(Type) != 0 || !bInitialized.load() || !bRecordingInitialized.load())
        return;
    if (!Data && Size > 0) {
        EG_LOG(LogDefault, Error, "%s: null data of %u bytes dropped", "FNetworkAudioCapturer::ProcessPacket", Size);
        return;
    }
    std::lock_guard<std::mutex> Lock(RecordingMutex);
    // Terminate may have run since the flags were read.
    if (!AudioDeviceBuffer)
        return;

    const int64_t BlockBytes = RecordingBlockBytes;
    const int64_t NowMs = Clock();
    if (FirstPacketTimeMs == 0)
        FirstPacketTimeMs = NowMs;
    // Tested before the packet is counted, so dropped bytes do not add to the lead and input is
    // accepted again once the clock catches up. With 1920-byte blocks, a total of 192384 bytes in
    // the first millisecond is 1002 - 1 = 1001 ms ahead and is dropped; 192192 bytes give exactly
    // 1000 and pass.
    if ((TotalRecordedBytes + Size) * kBlockMs / BlockBytes - (NowMs - FirstPacketTimeMs + 1) > kMaxLeadMs) {
        ++DroppedPackets;
        DroppedBytes += Size;
        // bDropReported lets the first drop be logged at once, whatever the clock reads.
        if (!bDropReported || NowMs - LastDropReportMs >= kDropLogIntervalMs) {
            EG_LOG(LogDefault, Warning,
                   "%s: %llu PCM packets (%llu bytes) dropped: UE4 sends audio faster than real time, more than "
                   "%lld ms ahead",
                   "FNetworkAudioCapturer::ProcessPacket", static_cast<unsigned long long>(DroppedPackets),
                   static_cast<unsigned long long>(DroppedBytes), static_cast<long long>(kMaxLeadMs));
            DroppedPackets = 0;
            DroppedBytes = 0;
            LastDropReportMs = NowMs;
            bDropReported = true;
        }
        return;
    }
    TotalRecordedBytes += Size;

    // Example with 1920-byte blocks: 500 ms after the first packet, 57600 bytes are worth 300 ms,
    // so the lag is 501 - 300 = 201 ms and silence is due.
    const int64_t LagMs = (NowMs - FirstPacketTimeMs + 1) - TotalRecordedBytes * kBlockMs / BlockBytes;
    if (LagMs > kMaxLagMs && bInsertDummyAudio) {
        EG_LOG(LogDefault, Log, "%s", "insert dummy audio.");
        // Zero samples are silence in signed PCM. They go in ahead of the packet, since the gap
        // came before it. Fifteen blocks of 1920 bytes are 28800 bytes, which cuts a lag of 201 ms
        // to 51 ms; a longer gap is closed over several packets.
        RecordingBuffer.insert(RecordingBuffer.end(), static_cast<size_t>(kDummyBlocks * BlockBytes), 0);
        // The silence counts as received audio; otherwise the same lag would be filled again with
        // the next packet.
        TotalRecordedBytes += kDummyBlocks * BlockBytes;
    }

    const uint8_t* Bytes = static_cast<const uint8_t*>(Data);
    RecordingBuffer.insert(RecordingBuffer.end(), Bytes, Bytes + Size);

    const size_t Block = static_cast<size_t>(BlockBytes);
    // Samples are counted per channel: 1920 bytes / (2 channels * 2 bytes) = 480.
    const size_t SamplesPerChannel = Block / (static_cast<size_t>(RecordingBlockChannels) * 2);
    size_t Offset = 0;
    // Packets need not match block borders. From 5000 buffered bytes two blocks of 1920 go out and
    // 1160 bytes wait for the next packet.
    while (RecordingBuffer.size() - Offset >= Block) {
        AudioDeviceBuffer->SetRecordedBuffer(RecordingBuffer.data() + Offset, SamplesPerChannel);
        // Runs the engine's callback on this thread with RecordingMutex held, so the callback must
        // not enter a method here that takes that lock.
        AudioDeviceBuffer->DeliverRecordedData();
        Offset += Block;
    }
    // Removed in one go after the loop, so the remainder is moved only once.
    RecordingBuffer.erase(RecordingBuffer.begin(), RecordingBuffer.begin() + static_cast<std::ptrdiff_t>(Offset));
}

// With playout disabled this reports success without starting a thread. Otherwise, at most one
// thread runs, and starting twice is harmless.
int32_t FNetworkAudioCapturer::StartPlayout()
{
    if (!bPlayoutEnabled.load())
        return 0;
    // Called from the observer, for instance: setting the flag again undoes a StopPlayout made in
    // the same cycle, so the loop simply goes on. Taking PlayoutMutex here could block against a
    // thread that holds it while joining this one.
    if (IsPlayoutThread()) {
        bPlaying.store(true);
        return 0;
    }
    std::lock_guard<std::mutex> Lock(PlayoutMutex);
    if (!bInitialized.load())
        return -1;
    if (bPlaying.load() && PlayoutThread.joinable())
        return 0;
    // A thread that was told to stop may still be finishing its last cycle:
    // two threads must never pull from the buffer at once.
    JoinPlayoutThread();
    // The block size is only known once playout is initialised.
    if (!bPlayoutInitialized.load() && InitPlayoutLocked() != 0)
        return -1;
    // Must be set before the thread exists, because its loop ends as soon as it reads false.
    bPlaying.store(true);
    // The sizes are passed by value, so the running thread keeps them even if the members change
    // later.
    PlayoutThread = std::thread(&FNetworkAudioCapturer::PlayoutThreadMain, this, PlayoutSamplesPer10ms, PlayoutBytesPer10ms);
    return 0;
}

int32_t FNetworkAudioCapturer::StopPlayout()
{
    if (!bInitialized.load())
        return -1;
    // From the observer, on the playout thread itself: the thread ends after
    // this cycle, and waiting here for it would never return.
    if (IsPlayoutThread()) {
        bPlaying.store(false);
        return 0;
    }
    // Held during the join, so no other caller can start a thread meanwhile. From any other
    // thread, the return means that playout has ended.
    std::lock_guard<std::mutex> Lock(PlayoutMutex);
    bPlaying.store(false);
    JoinPlayoutThread();
    return 0;
}

// Needs no lock, since the id is atomic. While no playout thread runs it holds the empty id, which
// matches no running thread.
bool FNetworkAudioCapturer::IsPlayoutThread() const
{
    return PlayoutThreadId.load() == std::this_thread::get_id();
}

// Callers other than the destructor hold PlayoutMutex. The flag is cleared first, as the loop
// would otherwise never end and the join never return.
void FNetworkAudioCapturer::JoinPlayoutThread()
{
    bPlaying.store(false);
    if (!PlayoutThread.joinable())
        return;
    if (PlayoutThread.get_id() == std::this_thread::get_id()) {
        // The last reference went on the playout thread itself.
        PlayoutThread.detach();
        return;
    }
    PlayoutThread.join();
}

bool FNetworkAudioCapturer::Playing() const
{
    return bInitialized.load() && bPlaying.load();
}

// Opens the optional sinks, pulls one block per cycle until bPlaying goes false, then closes them,
// all on this thread. It takes neither mutex; the buffer stays valid because Terminate joins this
// thread before destroying it.
void FNetworkAudioCapturer::PlayoutThreadMain(size_t SamplesPer10ms, size_t BytesPer10ms)
{
    // Published before any callback can run, so start and stop calls from the observer are
    // recognised as coming from this thread.
    PlayoutThreadId.store(std::this_thread::get_id());
    FILE* DumpFile = nullptr;
    // A dump file that cannot be opened costs only the dump; playout goes on.
    if (!AudioDumpPath.empty()) {
        DumpFile = std::fopen(AudioDumpPath.c_str(), "wb");
        EG_LOG(LogDefault, Log, "Dump audio to file: %s\n", AudioDumpPath.c_str());
        if (!DumpFile)
            EG_LOG(LogDefault, Warning, "%s: cannot open %s", "PlayoutThread", AudioDumpPath.c_str());
    }
    VELKDHAClient* Dha = nullptr;
    // The text "NULL" counts as no address, just like an empty one.
    if (!DHAAddress.empty() && DHAAddress != "NULL") {
        EG_LOG(LogDefault, Log, "Connecting to DHA: %s\n", DHAAddress.c_str());
        set_healthy_status_dha(HEALTHY_LINK_CONNECTING);
        Dha = VELKDHAClient::getNewVELKDHAClient(DHAAddress, DHARoomName);
        EG_LOG(LogDefault, Log, "%s", "VELKDHAClient sending data: ");
        set_healthy_status_dha(HEALTHY_LINK_CONNECTED);
    }

    // Reused for every cycle, so a sink that needs the data later must copy it. Its size must
    // match the rate and channels given to the audio buffer, because GetPlayoutData fills it
    // without being told the size.
    std::vector<char> Block(BytesPer10ms);
    // Read once per cycle, so a stop takes effect after the current block has reached its sinks.
    while (bPlaying.load()) {
        const int64_t StartMs = Clock();
        if (AudioDeviceBuffer->RequestPlayoutData(SamplesPer10ms) >= 0) {
            set_healthy_status_listening_audio(true);
            AudioDeviceBuffer->GetPlayoutData(Block.data());
            if (DumpFile)
                std::fwrite(Block.data(), 1, Block.size(), DumpFile);
            if (Dha)
                Dha->send_audio(std::string(Block.data(), Block.size()));
            if (AudioDataObserver)
                AudioDataObserver->OnAudioData(Block.data(), static_cast<int>(Block.size()));
        }
        // A failed pull waits out its cycle too, so the thread never spins.
        const int64_t ElapsedMs = Clock() - StartMs;
        // A cycle that took 3 ms sleeps 7 ms; one of 10 ms or more continues at once. A clock that
        // stepped back counts as 0 elapsed, which limits the sleep to 10 ms.
        if (ElapsedMs < kBlockMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kBlockMs - (ElapsedMs < 0 ? 0 : ElapsedMs)));
    }

    if (DumpFile)
        std::fclose(DumpFile);
    if (Dha) {
        EG_LOG(LogDefault, Log, "%s", "VELKDHAClient Detete begin: ");
        VELKDHAClient::Detete(Dha);
        set_healthy_status_dha(HEALTHY_LINK_DISCONNECTED);
        EG_LOG(LogDefault, Log, "%s", "VELKDHAClient exit: ");
    }
    // Cleared last, as the system may give the same id to a later thread, which would then be
    // mistaken for this one.
    PlayoutThreadId.store(std::thread::id());
}

// Recording has no start or stop of its own: packets flow as soon as InitRecording has succeeded.
int32_t FNetworkAudioCapturer::StartRecording() { return -1; }
int32_t FNetworkAudioCapturer::StopRecording() { return -1; }

// Follows InitRecording rather than StartRecording, and so agrees with the condition under which
// ProcessPacket accepts data.
bool FNetworkAudioCapturer::Recording() const
{
    return bInitialized.load() && bRecordingInitialized.load();
}

int32_t FNetworkAudioCapturer::InitSpeaker() { return -1; }
bool FNetworkAudioCapturer::SpeakerIsInitialized() const { return false; }
// The microphone side reports ready once Init has run, while the speaker side is refused
// throughout.
int32_t FNetworkAudioCapturer::InitMicrophone() { return bInitialized.load() ? 0 : -1; }
bool FNetworkAudioCapturer::MicrophoneIsInitialized() const { return bInitialized.load(); }
// No volume or mute control exists: these calls fail and leave their output arguments untouched.
int32_t FNetworkAudioCapturer::SpeakerVolumeIsAvailable(bool*) { return -1; }
int32_t FNetworkAudioCapturer::SetSpeakerVolume(uint32_t) { return -1; }
int32_t FNetworkAudioCapturer::SpeakerVolume(uint32_t*) const { return -1; }
int32_t FNetworkAudioCapturer::MaxSpeakerVolume(uint32_t*) const { return -1; }
int32_t FNetworkAudioCapturer::MinSpeakerVolume(uint32_t*) const { return -1; }
int32_t FNetworkAudioCapturer::MicrophoneVolumeIsAvailable(bool*) { return -1; }
int32_t FNetworkAudioCapturer::SetMicrophoneVolume(uint32_t) { return -1; }
int32_t FNetworkAudioCapturer::MicrophoneVolume(uint32_t*) const { return -1; }
int32_t FNetworkAudioCapturer::MaxMicrophoneVolume(uint32_t*) const { return -1; }
int32_t FNetworkAudioCapturer::MinMicrophoneVolume(uint32_t*) const { return -1; }
int32_t FNetworkAudioCapturer::SpeakerMuteIsAvailable(bool*) { return -1; }
int32_t FNetworkAudioCapturer::SetSpeakerMute(bool) { return -1; }
int32_t FNetworkAudioCapturer::SpeakerMute(bool*) const { return -1; }
int32_t FNetworkAudioCapturer::MicrophoneMuteIsAvailable(bool*) { return -1; }
int32_t FNetworkAudioCapturer::SetMicrophoneMute(bool) { return -1; }
int32_t FNetworkAudioCapturer::MicrophoneMute(bool*) const { return -1; }
int32_t FNetworkAudioCapturer::StereoPlayoutIsAvailable(bool*) const { return -1; }
int32_t FNetworkAudioCapturer::SetStereoPlayout(bool) { return -1; }
int32_t FNetworkAudioCapturer::StereoPlayout(bool*) const { return -1; }

int32_t FNetworkAudioCapturer::StereoRecordingIsAvailable(bool* Available) const
{
    if (!bInitialized.load() || !Available)
        return -1;
    *Available = true;
    return 0;
}

// The argument is ignored; the channel count comes from RecordingChannels when InitRecording runs.
int32_t FNetworkAudioCapturer::SetStereoRecording(bool) { return bInitialized.load() ? 0 : -1; }

int32_t FNetworkAudioCapturer::StereoRecording(bool* Enabled) const
{
    if (!bInitialized.load() || !Enabled)
        return -1;
    *Enabled = true;
    return 0;
}

// A fixed figure, not a measurement, and reported even before Init.
int32_t FNetworkAudioCapturer::PlayoutDelay(uint16_t* DelayMs) const
{
    if (DelayMs)
        *DelayMs = 30;
    return 0;
}

// With no built-in effects on offer, echo cancellation, gain control and noise suppression are
// left to the engine's software.
bool FNetworkAudioCapturer::BuiltInAECIsAvailable() const { return false; }
bool FNetworkAudioCapturer::BuiltInAGCIsAvailable() const { return false; }
bool FNetworkAudioCapturer::BuiltInNSIsAvailable() const { return false; }
int32_t FNetworkAudioCapturer::EnableBuiltInAEC(bool) { return -1; }
int32_t FNetworkAudioCapturer::EnableBuiltInAGC(bool) { return -1; }
int32_t FNetworkAudioCapturer::EnableBuiltInNS(bool) { return -1; }
