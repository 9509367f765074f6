// The zarnurtc SDK: one room session of the RTC service per client.
//
//   zarnurtc::RtcRoomClient* client = zarnurtc::createZarnuRtcRoomClient();
//   client->setMediaServerURL("wss://...");
//   client->registerRtcMessageListener(&listener);
//   client->loginRoom(room, user, display, token);
//   ... sendImage / sendAudio / sendData ...
//   client->logoutRoom();
//   client->Destory();
#pragma once

#include <memory>

#include "ZarnuRtcTypes.h"

namespace zarnurtc {

// Texts are zero-terminated. The virtual slots are in a fixed order; an object
// ends only through Destory.
class RtcRoomClient {
public:
    virtual void setAppID(const char* appId) = 0;
    virtual void setMediaServerURL(const char* url) = 0;
    virtual void setCER(const char* caFile) = 0;
    // The type chooses what is taken from the record. With RTC_PARAM_VIDEO_BITRATE and
    // videoBitrate 1000 only the bitrate changes, whatever the other fields hold; RTC_PARAM_ALL
    // takes every field, so those the caller left alone bring their defaults and replace earlier
    // settings.
    virtual void setParamSettings(RtcParameterSettings* settings,
                                  RtcParameterSettings::RtcParamSettingType type) = 0;
    virtual void setFeedId(const char* feedId) = 0;
    // A return from here does not mean that the room is joined. Images sent before that are
    // dropped, and progress is reported to the registered message listener.
    virtual int loginRoom(const char* roomName, const char* userId, const char* displayName,
                          const char* token) = 0;
    // Returns once the session has ended (bounded); inside a callback it
    // only asks for the end.
    virtual int logoutRoom() = 0;
    // From any thread, also inside a callback. Once it has returned no
    // listener or observer is called again (but the callback it was called
    // from), and the client must not be used any more.
    virtual void Destory() = 0;
    // The size counts bytes, not samples: with the default 48000 Hz mono settings, 10 ms is 480
    // samples or 960 bytes.
    virtual void sendAudio(const char* data, int size) = 0;
    // Takes JPEGs as well as the format set by videoInFormat. A raw I420 picture needs width *
    // height * 3 / 2 bytes, so 640 x 480 gives 460800.
    virtual void sendImage(const char* data, int size) = 0;
    virtual void sendData(const char* data, int size) = 0;
    virtual void startPublish() = 0;
    virtual void stopPublish() = 0;
    // The feed is named by text here, while the observers' callbacks report it as a 64-bit number.
    virtual void subscribeStreaming(const char* feedId, IAudioFrameObserver* audioObserver,
                                    IVideoFrameObserver* videoObserver, IDataFrameObserver* dataObserver) = 0;
    virtual void stopSubscribeStreaming(const char* feedId) = 0;
    // Takes an array of count pointers. With the default output settings (16000 Hz mono) each 10
    // ms block holds 160 samples, or 320 bytes.
    virtual void registerAudioFrameObserver(IAudioFrameObserver** observers, int count) = 0;
    virtual void registerVideoFrameObserver(IVideoFrameObserver** observers, int count) = 0;
    virtual void registerExternalVideoCapturer(std::shared_ptr<IVideoCapturerDevice> capturer) = 0;
    // The listener is called on library threads, so it must guard any state it shares, and it must
    // copy msgText to keep it.
    virtual void registerRtcMessageListener(IRtcMessageListener* listener) = 0;
    virtual void setLocalVideoMirror(bool mirror) = 0;
    virtual void openCamera(char* deviceId) = 0;
    virtual void closeCamera() = 0;
    virtual void startPreview() = 0;
    virtual void stopPreview() = 0;
    virtual void muteCamera(bool mute) = 0;
    virtual void muteMicphone(bool mute) = 0;
    virtual void setVolume(int volume) = 0;
    virtual int setLiveStreamingURL(const char* url) = 0;
    virtual void setLiveStreamingRole(const char* role) = 0;
    virtual int setLiveStreamingMix(bool mix) = 0;
    virtual void setRecording(bool recording) = 0;
    virtual void setUE4(const char* address) = 0;
    virtual void setUE4DRC(const char* table) = 0;
    virtual void setAS(const char* address) = 0;
    virtual void setDHA(const char* address) = 0;
    virtual void setDumpAudioOutput(const char* fileName) = 0;
    virtual void setDumpVideoOutput(const char* fileName) = 0;
    virtual const char* getRtcServerFromPlatform(const char* platformUrl, const char* defaultServer) = 0;
    virtual int startHealthyServer(const char* port) = 0;
    virtual int stopHealthyServer() = 0;
    virtual void getRoomStates(RtcRoomUserInfo** users, int& count) = 0;
    virtual int getConnectionStats(ConnectionType type) = 0;
    // Moving this up beside the other observer registrations would shift the slots in between and
    // break callers that are already compiled.
    virtual void registerDataFrameObserver(IDataFrameObserver** observers, int count) = 0;
    virtual void setCandidateIP(const char* ip) = 0;
    virtual void setMediaServerIP(const char* ip) = 0;
    virtual void sendMessageToUser(const char* message, const char* userId) = 0;
    virtual void setUserAttribute(const char* attribute) = 0;
    virtual void getUserAttribute(const char* userId) = 0;

protected:
    // Protected and not virtual: deleting through this interface does not compile, and the
    // destructor takes no slot in the virtual table.
    ~RtcRoomClient() = default;
};

// A new client, to be used through RtcRoomClient and ended with Destory.
ZARNURTC_EXPORT RtcRoomClient* createZarnuRtcRoomClient();
// Switches the media engine's log file on or off (process-wide).
ZARNURTC_EXPORT void enableZarnuRtcLog(bool on);
ZARNURTC_EXPORT RtcVideoDeviceInfo* getVideoDeviceList(int& count);
ZARNURTC_EXPORT void freeVideoDeviceList(RtcVideoDeviceInfo* devices);
ZARNURTC_EXPORT void setVideoDevice(const char* deviceId);

} // namespace zarnurtc

extern "C" {
// "0.2.1"
ZARNURTC_EXPORT const char* getZarnuRtcSdkVersion();
ZARNURTC_EXPORT const char* author();
}
