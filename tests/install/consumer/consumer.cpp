// A program built against the installed SDK only: its headers must stand
// alone and the library must link and load.
#include <RtcRoomClient.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

class Listener : public IRtcMessageListener {
public:
    // A null message is stored as -1, which differs from the starting 0, so a null call can be
    // told from no call.
    void onRtcMessage(RtcMessage* message) override { last = message ? message->msgType : -1; }
    int last = 0;
};

int failures = 0;

// Counts a mismatch and goes on, so one run prints every failed check; main turns the count into
// the exit status.
void check(bool ok, const char* what)
{
    if (!ok) {
        std::printf("FAILED: %s\n", what);
        ++failures;
    }
}

} // namespace

int main()
{
    RtcParameterSettings s;
    check(s.hasVideo && s.hasAudio && !s.hasData, "media flag defaults");
    check(s.audioInSampleRate == 48000 && s.audioInChannels == 1, "audio in defaults");
    check(s.audioOutSampleRate == 16000 && s.audioOutChannels == 1, "audio out defaults");
    check(s.videoInWidth == 640 && s.videoInHeight == 480 && s.videoBitrate == 1500, "video defaults");
    check(s.reserved1 == 20 && s.reserved2 == 1000 && s.videoInFormat == 0 && s.reserved3 == 2 &&
              s.reserved4 == 5000 && s.reserved5 == 5000,
          "reserved defaults");
    check(s.autoPublish && s.autoSubscribe && s.isPublisher && s.isListener, "role flag defaults");
    // A program and the library each compile this struct on their own, so a field at another
    // offset would be misread without any link error.
    check(offsetof(RtcParameterSettings, audioInSampleRate) == 4 &&
              offsetof(RtcParameterSettings, videoBitrate) == 32 &&
              offsetof(RtcParameterSettings, autoPublish) == 56 && sizeof(RtcParameterSettings) == 60,
          "settings layout");
    check(RtcParameterSettings::RTC_PARAM_VIDEO_IN_SIZE == 8 && RtcParameterSettings::RTC_PARAM_VIDEO_BITRATE == 9 &&
              RtcParameterSettings::RTC_PARAM_ALL == 14,
          "selector values");
    check(offsetof(RtcMessage, msgValue) == 8 && offsetof(RtcMessage, msgText) == 16, "message layout");

    Listener listener;
    RtcMessage message = {301, 7, ""};
    IRtcMessageListener* base = &listener;
    // Goes through the base pointer, so the override is reached by virtual dispatch and 301 must
    // end up in last.
    base->onRtcMessage(&message);
    check(listener.last == 301, "listener call");

    const char* version = getZarnuRtcSdkVersion();
    // The null test has to come before strcmp. Comparing with the header's macro as well as the
    // literal catches a header and library of different versions.
    check(version && std::strcmp(version, ZARNURTC_SDK_VERSION) == 0 && std::strcmp(version, "0.2.1") == 0,
          "SDK version");
    if (failures == 0)
        std::printf("consumer OK %s\n", version);
    return failures == 0 ? 0 : 1;
}
