#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CmdLine.h"
#include "RtcRoomClient.h"

class FConductor;

namespace zarnurtc {

// The SDK's room client: one conductor in SDK mode and the worker thread that
// runs each stay in the room (VelkWorkerThread, with its own socket server
// and loop thread). Everything else is forwarded to the conductor.
//
// One worker at a time: loginRoom is refused while the previous session's
// worker is still running, and the destructor ends and waits for it, so the
// conductor always outlives the worker that uses it.
class ZARNU_API RtcRoomClientImple final : public RtcRoomClient {
public:
    RtcRoomClientImple();
    ~RtcRoomClientImple();
    RtcRoomClientImple(const RtcRoomClientImple&) = delete;
    RtcRoomClientImple& operator=(const RtcRoomClientImple&) = delete;

    void setAppID(const char* appId) override;
    void setMediaServerURL(const char* url) override;
    void setCER(const char* caFile) override;
    void setParamSettings(RtcParameterSettings* settings, RtcParameterSettings::RtcParamSettingType type) override;
    void setFeedId(const char* feedId) override;
    int loginRoom(const char* roomName, const char* userId, const char* displayName, const char* token) override;
    int logoutRoom() override;
    void Destory() override;
    void sendAudio(const char* data, int size) override;
    void sendImage(const char* data, int size) override;
    void sendData(const char* data, int size) override;
    void startPublish() override;
    void stopPublish() override;
    void subscribeStreaming(const char* feedId, IAudioFrameObserver* audioObserver,
                            IVideoFrameObserver* videoObserver, IDataFrameObserver* dataObserver) override;
    void stopSubscribeStreaming(const char* feedId) override;
    void registerAudioFrameObserver(IAudioFrameObserver** observers, int count) override;
    void registerVideoFrameObserver(IVideoFrameObserver** observers, int count) override;
    void registerExternalVideoCapturer(std::shared_ptr<IVideoCapturerDevice> capturer) override;
    void registerRtcMessageListener(IRtcMessageListener* listener) override;
    void setLocalVideoMirror(bool mirror) override;
    void openCamera(char* deviceId) override;
    void closeCamera() override;
    void startPreview() override;
    void stopPreview() override;
    void muteCamera(bool mute) override;
    void muteMicphone(bool mute) override;
    void setVolume(int volume) override;
    int setLiveStreamingURL(const char* url) override;
    void setLiveStreamingRole(const char* role) override;
    int setLiveStreamingMix(bool mix) override;
    void setRecording(bool recording) override;
    void setUE4(const char* address) override;
    void setUE4DRC(const char* table) override;
    void setAS(const char* address) override;
    void setDHA(const char* address) override;
    void setDumpAudioOutput(const char* fileName) override;
    void setDumpVideoOutput(const char* fileName) override;
    const char* getRtcServerFromPlatform(const char* platformUrl, const char* defaultServer) override;
    int startHealthyServer(const char* port) override;
    int stopHealthyServer() override;
    void getRoomStates(RtcRoomUserInfo** users, int& count) override;
    int getConnectionStats(ConnectionType type) override;
    void registerDataFrameObserver(IDataFrameObserver** observers, int count) override;
    void setCandidateIP(const char* ip) override;
    void setMediaServerIP(const char* ip) override;
    void sendMessageToUser(const char* message, const char* userId) override;
    void setUserAttribute(const char* attribute) override;
    void getUserAttribute(const char* userId) override;

    // How long logoutRoom waits for the worker to end (1 s).
    void SetLogoutWaitMs(int Ms) { LogoutWaitMs = Ms; }
    bool IsWorkerRunning() const;
    // True once no worker runs, false when TimeoutMs passed first.
    bool WaitForWorkerEnd(int TimeoutMs) const;
    FConductor* GetConductor() const { return Conductor; }
    const RtcParameterSettings& GetSettings() const { return *Settings; }

private:
    static void VelkWorkerThread(RtcRoomClientImple* Client);
    // Asks a running worker to end: its loop is quit, or, when the loop does
    // not exist yet, the worker quits it as soon as it does.
    void RequestWorkerEnd();
    void JoinEndedWorker();

    FConductor* Conductor;
    RtcParameterSettings* Settings;
    std::string PlatformResult;
    std::string RoomName;
    std::string UserId;
    std::string DisplayName;
    std::string Token;

    int LogoutWaitMs = 1000;
    mutable std::mutex WorkerMutex;
    mutable std::condition_variable WorkerCv;
    std::thread Worker;
    std::atomic<std::thread::id> WorkerId{}; // the running worker's thread
    bool bWorkerRunning = false;
    bool bLoginReturned = false;       // the worker's login call has returned
    bool bLogoutRequested = false; // a logout came before that
};

} // namespace zarnurtc
