// Types shared between the zarnurtc SDK and the programs that use it.
// Callers compile against these layouts: field order, widths and the order of
// virtual operations must not change.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#define ZARNURTC_EXPORT
#else
#define ZARNURTC_EXPORT __attribute__((visibility("default")))
#endif

#define ZARNURTC_SDK_VERSION "0.2.1"

// Settings of one SDK client, copied as a whole.
struct RtcParameterSettings {
    // Selector passed with a record to setParamSettings; every other value is
    // accepted and changes nothing.
    enum RtcParamSettingType : int32_t {
        RTC_PARAM_VIDEO_IN_SIZE = 8,  // apply videoInWidth/videoInHeight to the image encoder
        RTC_PARAM_VIDEO_BITRATE = 9,  // copy videoBitrate alone
        RTC_PARAM_ALL = 14,           // copy and apply the whole record
    };

    bool hasVideo = true;
    bool hasAudio = true;
    bool hasData = false;
    int32_t audioInSampleRate = 48000;   // Hz of the 16-bit PCM given to sendAudio
    int32_t audioInChannels = 1;
    int32_t audioOutSampleRate = 16000;  // Hz of the audio reported to onAudioFrame
    int32_t audioOutChannels = 1;
    int32_t videoInWidth = 640;          // size of raw I420 pictures (videoInFormat 3)
    int32_t videoInHeight = 480;
    int32_t reserved1 = 20;
    int32_t videoBitrate = 1500;         // kbit/s of the sendImage encoder
    int32_t reserved2 = 1000;
    int32_t videoInFormat = 0;           // 3: raw I420 pictures; otherwise H.264 access units
    int32_t reserved3 = 2;
    int32_t reserved4 = 5000;
    int32_t reserved5 = 5000;
    bool autoPublish = true;
    bool autoSubscribe = true;
    bool isPublisher = true;
    bool isListener = true;
};

// One room event. msgText is valid only during the listener call.
struct RtcMessage {
    int32_t msgType;
    int64_t msgValue;
    const char* msgText;
};

// Interfaces implemented by the caller. The SDK never deletes them and never
// takes ownership: the caller keeps each alive while it is registered.
class IRtcMessageListener {
public:
    virtual void onRtcMessage(RtcMessage* message) = 0;

protected:
    ~IRtcMessageListener() = default;
};

// 10 ms blocks of received 16-bit PCM; size in bytes.
class IAudioFrameObserver {
public:
    virtual void onAudioFrame(int64_t feedId, const char* data, int size, int sampleRate, int channels) = 0;

protected:
    ~IAudioFrameObserver() = default;
};

// Received H.264 frames, undecoded: format is 2, width and height are 0.
class IVideoFrameObserver {
public:
    virtual void onVideoFrame(int64_t feedId, const uint8_t* data, int size, int format, int width,
                              int height) = 0;

protected:
    ~IVideoFrameObserver() = default;
};

// Messages received on a data channel.
class IDataFrameObserver {
public:
    virtual void onDataFrame(int64_t feedId, const void* data, unsigned int size) = 0;

protected:
    ~IDataFrameObserver() = default;
};

// Types that appear in signatures only; the SDK neither reads nor fills them.
class IVideoCapturerDevice {
public:
    virtual ~IVideoCapturerDevice() = default;
};

struct RtcRoomUserInfo {
    int64_t userId;
    const char* displayName;
};

struct RtcVideoDeviceInfo {
    const char* deviceId;
    const char* deviceName;
};

enum ConnectionType : int32_t {
    RTC_CONNECTION_PUBLISHER = 0,
    RTC_CONNECTION_LISTENER = 1,
};
