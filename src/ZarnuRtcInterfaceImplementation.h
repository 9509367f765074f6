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
// One session at a time: loginRoom is refused while the previous session is
// live; a session that is ending (logged out, or ended by itself) is waited
// for by the next session's worker before it takes the conductor. Destory
// may be called from any thread, also from inside the library's callbacks;
// no listener or observer is called once it has returned (but the one it was
// called from), and the client ends on a thread of its own when it was
// called on one of the library's threads.
class ZARNU_API RtcRoomClientImple final : public RtcRoomClient {
public:
    RtcRoomClientImple();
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

    struct FTimeouts {
        // A logout without a session pauses this long.
        int LogoutPauseMs = 1000;
        // Bound of each wait for a session's end or for a callback under
        // way (logoutRoom, Destory, the next session's worker); exceeding
        // it is logged.
        int EndWaitMs = 10000;
    };
    void SetTimeouts(const FTimeouts& In) { Timeouts = In; }
    bool IsWorkerRunning() const;
    // True once no worker runs, false when TimeoutMs passed first.
    bool WaitForWorkerEnd(int TimeoutMs) const;
    FConductor* GetConductor() const { return Conductor; }
    const RtcParameterSettings& GetSettings() const { return *Settings; }

private:
    // Ends only through Destory.
    ~RtcRoomClientImple();

    struct FLoginTexts {
        std::string RoomName;
        std::string UserId;
        std::string DisplayName;
        std::string Token;
    };
    // One worker's state, under WorkerMutex.
    struct FWorker {
        bool bLoginBegun = false;      // its login call is under way (or over)
        bool bLoginReturned = false;   // its login call has returned
        bool bLogoutRequested = false; // a logout came before that
        bool bEnding = false;          // asked to end, or ended by itself
        std::thread Previous;          // the worker of the session before, still ending
    };
    static void VelkWorkerThread(RtcRoomClientImple* Client, std::shared_ptr<FWorker> State, FLoginTexts Texts);
    // Runs one session on the calling thread.
    void RunSession(const std::shared_ptr<FWorker>& State, const FLoginTexts& Texts);
    // Waits (bounded) until the workers of earlier sessions have ended;
    // bWaited tells whether there was one.
    bool WaitForEarlierWorkers(const std::shared_ptr<FWorker>& State, bool& bWaited);
    bool LogoutRequested(const std::shared_ptr<FWorker>& State) const;
    // Asks the current worker to end: its loop is quit, or, when the loop
    // does not exist yet, the worker quits it as soon as it does. True when
    // a worker was running.
    bool RequestWorkerEnd();
    void JoinEndedWorker();
    // True on a thread of the library: inside one of its callbacks or on
    // the session's worker. Such a thread must not wait for the session.
    bool OnLibraryThread() const;
    // The rest of Destory: waits (bounded) for the session's end and frees
    // the client, or leaves it in memory (logged) when something still runs.
    void FinishDestroy();

    FConductor* Conductor;
    RtcParameterSettings* Settings;
    std::string PlatformResult;

    FTimeouts Timeouts;
    mutable std::mutex WorkerMutex;
    mutable std::condition_variable WorkerCv;
    std::thread Worker;                      // the latest worker
    std::shared_ptr<FWorker> Current;        // its state
    int LiveWorkers = 0;                     // workers not yet at their last touch of the client
    std::atomic<std::thread::id> WorkerId{}; // the worker running a session
};

} // namespace zarnurtc
