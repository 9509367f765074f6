#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CmdLine.h"
#include "api/make_ref_counted.h"
#include "api/task_queue/task_queue_factory.h"
#include "modules/audio_device/audio_device_buffer.h"
#include "modules/audio_device/include/audio_device.h"
#include "rtc_base/platform_thread_types.h"

namespace PixelStreamingProtocol {
enum class EToProxyMsg : uint8_t;
}

// Receives each 10 ms block of audio played out from the room.
class ZARNU_API IAudioDataObserver {
public:
    // Data is valid only during the call, which runs on the playout thread.
    virtual void OnAudioData(const char* Data, int Size) = 0;

protected:
    ~IAudioDataObserver() = default;
};

// The engine's audio device. It touches no hardware: recording is fed with
// 16-bit PCM through ProcessPacket and delivered in 10 ms blocks; playout,
// when enabled, pulls the engine's mix every 10 ms on a thread of its own and
// hands each block to the dump file, the DHA client and the observer.
// Made with rtc::make_ref_counted; the members marked "set before use" are
// set by the owner before the engine starts the device.
class ZARNU_API FNetworkAudioCapturer : public webrtc::AudioDeviceModule {
public:
    FNetworkAudioCapturer();
    ~FNetworkAudioCapturer() override;

    // Feeds Size bytes of interleaved PCM in the recording format; only
    // Type 0 (audio) counts. Runs on the caller's thread.
    void ProcessPacket(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size);

    // Tests replace the engine clock (milliseconds) used for the lag rule and
    // the playout pacing.
    void SetClockForTesting(std::function<int64_t()> Clock);

    // webrtc::AudioDeviceModule
    int32_t ActiveAudioLayer(AudioLayer* AudioLayer) const override;
    int32_t RegisterAudioCallback(webrtc::AudioTransport* AudioCallback) override;
    int32_t Init() override;
    int32_t Terminate() override;
    bool Initialized() const override;
    int16_t PlayoutDevices() override;
    int16_t RecordingDevices() override;
    int32_t PlayoutDeviceName(uint16_t Index, char Name[webrtc::kAdmMaxDeviceNameSize],
                              char Guid[webrtc::kAdmMaxGuidSize]) override;
    int32_t RecordingDeviceName(uint16_t Index, char Name[webrtc::kAdmMaxDeviceNameSize],
                                char Guid[webrtc::kAdmMaxGuidSize]) override;
    int32_t SetPlayoutDevice(uint16_t Index) override;
    int32_t SetPlayoutDevice(WindowsDeviceType Device) override;
    int32_t SetRecordingDevice(uint16_t Index) override;
    int32_t SetRecordingDevice(WindowsDeviceType Device) override;
    int32_t PlayoutIsAvailable(bool* Available) override;
    int32_t InitPlayout() override;
    bool PlayoutIsInitialized() const override;
    int32_t RecordingIsAvailable(bool* Available) override;
    int32_t InitRecording() override;
    bool RecordingIsInitialized() const override;
    int32_t StartPlayout() override;
    int32_t StopPlayout() override;
    bool Playing() const override;
    int32_t StartRecording() override;
    int32_t StopRecording() override;
    bool Recording() const override;
    int32_t InitSpeaker() override;
    bool SpeakerIsInitialized() const override;
    int32_t InitMicrophone() override;
    bool MicrophoneIsInitialized() const override;
    int32_t SpeakerVolumeIsAvailable(bool* Available) override;
    int32_t SetSpeakerVolume(uint32_t Volume) override;
    int32_t SpeakerVolume(uint32_t* Volume) const override;
    int32_t MaxSpeakerVolume(uint32_t* MaxVolume) const override;
    int32_t MinSpeakerVolume(uint32_t* MinVolume) const override;
    int32_t MicrophoneVolumeIsAvailable(bool* Available) override;
    int32_t SetMicrophoneVolume(uint32_t Volume) override;
    int32_t MicrophoneVolume(uint32_t* Volume) const override;
    int32_t MaxMicrophoneVolume(uint32_t* MaxVolume) const override;
    int32_t MinMicrophoneVolume(uint32_t* MinVolume) const override;
    int32_t SpeakerMuteIsAvailable(bool* Available) override;
    int32_t SetSpeakerMute(bool Enable) override;
    int32_t SpeakerMute(bool* Enabled) const override;
    int32_t MicrophoneMuteIsAvailable(bool* Available) override;
    int32_t SetMicrophoneMute(bool Enable) override;
    int32_t MicrophoneMute(bool* Enabled) const override;
    int32_t StereoPlayoutIsAvailable(bool* Available) const override;
    int32_t SetStereoPlayout(bool Enable) override;
    int32_t StereoPlayout(bool* Enabled) const override;
    int32_t StereoRecordingIsAvailable(bool* Available) const override;
    int32_t SetStereoRecording(bool Enable) override;
    int32_t StereoRecording(bool* Enabled) const override;
    int32_t PlayoutDelay(uint16_t* DelayMs) const override;
    bool BuiltInAECIsAvailable() const override;
    bool BuiltInAGCIsAvailable() const override;
    bool BuiltInNSIsAvailable() const override;
    int32_t EnableBuiltInAEC(bool Enable) override;
    int32_t EnableBuiltInAGC(bool Enable) override;
    int32_t EnableBuiltInNS(bool Enable) override;

    // Set before use.
    int32_t RecordingSampleRate = 48000;
    int32_t RecordingChannels = 2;
    int32_t PlayoutSampleRate = 16000;
    int32_t PlayoutChannels = 1;
    std::atomic<bool> bPlayoutEnabled{false};
    std::string DHAAddress;
    std::string DHARoomName;
    bool bInsertDummyAudio = false;
    std::string AudioDumpPath;
    IAudioDataObserver* AudioDataObserver = nullptr;

    // The engine aborts on rates that are not a multiple of 100 Hz, below
    // 8 kHz or above 384 kHz, and on more than 2 channels.
    static bool IsSupportedFormat(int32_t SampleRate, int32_t Channels);

private:
    void PlayoutThreadMain(size_t SamplesPer10ms, size_t BytesPer10ms);
    void JoinPlayoutThread();
    bool IsPlayoutThread() const;
    int32_t InitPlayoutLocked();

    std::atomic<bool> bInitialized{false};
    std::unique_ptr<webrtc::TaskQueueFactory> TaskQueueFactory;
    std::unique_ptr<webrtc::AudioDeviceBuffer> AudioDeviceBuffer;
    rtc::PlatformThreadRef BufferThread{};
    webrtc::AudioTransport* AudioTransport = nullptr;

    // Guards the recording side against Init and Terminate on the engine's
    // thread: the buffer pointer, RecordingBuffer and the lag counters.
    std::mutex RecordingMutex;
    std::vector<uint8_t> RecordingBuffer;
    std::atomic<bool> bRecordingInitialized{false};
    int64_t TotalRecordedBytes = 0;
    int64_t FirstPacketTimeMs = 0;
    // Dropped for running ahead of real time, since the last log line.
    uint64_t DroppedPackets = 0;
    uint64_t DroppedBytes = 0;
    int64_t LastDropReportMs = 0;
    bool bDropReported = false;
    // The recording format as InitRecording accepted it.
    int64_t RecordingBlockBytes = 1920;
    int32_t RecordingBlockChannels = 2;

    // Guards starting, stopping and joining the playout thread.
    std::mutex PlayoutMutex;
    size_t PlayoutSamplesPer10ms = 0;
    size_t PlayoutBytesPer10ms = 320;
    std::atomic<bool> bPlaying{false};
    std::atomic<bool> bPlayoutInitialized{false};
    std::thread PlayoutThread;
    std::atomic<std::thread::id> PlayoutThreadId{};

    std::function<int64_t()> Clock;
};
