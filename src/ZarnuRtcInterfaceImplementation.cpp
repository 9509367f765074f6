#include "ZarnuRtcInterfaceImplementation.h"

#include <chrono>
#include <cstdio>

#include "Conductor.h"
#include "HealthyServer.h"
#include "ProxyCommon.h"
#include "RTCPlatform.h"
#include "WebRTCLogging.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

namespace {

const char kSdkTag[] = "VELK.Linux.SDK V0.2.1";

// Caller texts may be null: that is an empty text.
std::string TextOf(const char* Text)
{
    return Text ? std::string(Text) : std::string();
}

// Only the first observer is used and the callers' count is not consulted, so a non-null array
// must hold at least one element. A null array gives null, which clears the observer registered
// before.
template <typename T>
T* FirstOf(T** Observers)
{
    return Observers ? Observers[0] : nullptr;
}

// The process-wide switch of enableZarnuRtcLog.
bool bEngineLogOn = false;

} // namespace

namespace zarnurtc {

RtcRoomClientImple::RtcRoomClientImple()
    : Conductor(new FConductor(true)), Settings(new RtcParameterSettings())
{
    Conductor->SdkTag = kSdkTag;
}

RtcRoomClientImple::~RtcRoomClientImple()
{
    // Destory has seen the session end and every call out of the conductor.
    FConductor* Old = Conductor;
    Conductor = nullptr;
    delete Old;
    EG_LOG(LogDefault, Log, "RtcRoomClientImple::~RtcRoomClientImple exit.");
    delete Settings;
}

void RtcRoomClientImple::setAppID(const char* appId)
{
    // TextOf copies the text, so the caller's buffer is not needed after the call; null clears the
    // value. The other text setters work the same way.
    Conductor->AppId = TextOf(appId);
}

void RtcRoomClientImple::setMediaServerURL(const char* url)
{
    Conductor->ServerUrl = TextOf(url);
}

void RtcRoomClientImple::setCER(const char* caFile)
{
    Conductor->CaFile = TextOf(caFile);
}

void RtcRoomClientImple::setParamSettings(RtcParameterSettings* settings,
                                          RtcParameterSettings::RtcParamSettingType type)
{
    if (settings) {
        if (type == RtcParameterSettings::RTC_PARAM_VIDEO_BITRATE)
            Settings->videoBitrate = settings->videoBitrate;
        else if (type == RtcParameterSettings::RTC_PARAM_ALL)
            *Settings = *settings;
    }
    Conductor->setParamSettings(settings, type);
    // The conductor may have refused the rate and kept its own.
    Settings->videoBitrate = Conductor->Settings->videoBitrate;
}

void RtcRoomClientImple::setFeedId(const char* feedId)
{
    Conductor->FeedIdText = TextOf(feedId);
}

int RtcRoomClientImple::loginRoom(const char* roomName, const char* userId, const char* displayName,
                                  const char* token)
{
    EG_LOG(LogDefault, Log, "RtcRoomClientImple::loginRoom");
    FLoginTexts Texts{TextOf(roomName), TextOf(userId), TextOf(displayName), TextOf(token)};
    std::lock_guard<std::mutex> Lock(WorkerMutex);
    // A session whose loop was told to quit (a logout of its own, a failed
    // login) is ending too, also before its worker knows.
    const bool bQuitting =
        Current && Current->bLoginBegun && Conductor->GetRoomState() == FConductor::VELK_ROOM_LOGGED_OUT;
    const bool bEnding = Current && (Current->bEnding || bQuitting);
    if (LiveWorkers > 0 && Current && !bEnding) {
        // A second session would share the conductor with the first.
        EG_LOG(LogDefault, Warning,
               "RtcRoomClientImple::loginRoom refused: the previous session has not ended yet");
        return 0;
    }
    // A session still ending hands the conductor on once it has ended: the
    // new worker waits for it (and joins it).
    if (Current)
        Current->bEnding = true;
    auto State = std::make_shared<FWorker>();
    State->Previous = std::move(Worker);
    try {
        Worker = std::thread(&RtcRoomClientImple::VelkWorkerThread, this, State, std::move(Texts));
    } catch (const std::exception& Error) {
        Worker = std::move(State->Previous);
        EG_LOG(LogDefault, Error, "RtcRoomClientImple::loginRoom: no worker thread: %s", Error.what());
        return 0;
    }
    ++LiveWorkers;
    Current = State;
    return 1;
}

void RtcRoomClientImple::VelkWorkerThread(RtcRoomClientImple* Client, std::shared_ptr<FWorker> State,
                                          FLoginTexts Texts)
{
    EG_LOG(LogDefault, Log, "VelkWorkerThread enter.");
    bool bWaited = false;
    if (!Client->WaitForEarlierWorkers(State, bWaited)) {
        EG_LOG(LogDefault, Error,
               "VelkWorkerThread: the previous session has not ended after %d ms, this login is dropped",
               Client->Timeouts.EndWaitMs);
        Client->Conductor->transferRoomState(FConductor::VELK_ROOM_LOGGED_OUT);
        EG_LOG(LogDefault, Log, "VelkWorkerThread exit.");
    } else if (bWaited && Client->LogoutRequested(State)) {
        // Logged out (or destroyed) while the session before was ending.
        EG_LOG(LogDefault, Log, "VelkWorkerThread: logged out before the session began");
        EG_LOG(LogDefault, Log, "VelkWorkerThread exit.");
    } else {
        Client->RunSession(State, Texts);
    }
    // The last touch of the client: after this it may be destroyed.
    std::lock_guard<std::mutex> Lock(Client->WorkerMutex);
    State->bEnding = true;
    --Client->LiveWorkers;
    Client->WorkerCv.notify_all();
}

bool RtcRoomClientImple::LogoutRequested(const std::shared_ptr<FWorker>& State) const
{
    std::lock_guard<std::mutex> Lock(WorkerMutex);
    return State->bLogoutRequested;
}

bool RtcRoomClientImple::WaitForEarlierWorkers(const std::shared_ptr<FWorker>& State, bool& bWaited)
{
    std::thread Previous;
    {
        std::unique_lock<std::mutex> Lock(WorkerMutex);
        bWaited = LiveWorkers > 1;
        if (!WorkerCv.wait_for(Lock, std::chrono::milliseconds(Timeouts.EndWaitMs),
                               [this] { return LiveWorkers == 1; })) {
            // Left running; the count of live workers keeps the client for it.
            if (State->Previous.joinable())
                State->Previous.detach();
            return false;
        }
        Previous = std::move(State->Previous);
    }
    if (Previous.joinable())
        Previous.join(); // past its last touch: only its return is left
    return true;
}

void RtcRoomClientImple::RunSession(const std::shared_ptr<FWorker>& State, const FLoginTexts& Texts)
{
    WorkerId.store(std::this_thread::get_id());
    {
        rtc::PhysicalSocketServer SocketServer;
        rtc::AutoSocketServerThread Loop(&SocketServer);
        Conductor->setLoopThread(&Loop);
        rtc::InitializeSSL();
        // From here on a logged-out state is this session's own.
        Conductor->transferRoomState(FConductor::VELK_ROOM_LOGGING_IN);
        {
            std::lock_guard<std::mutex> Lock(WorkerMutex);
            State->bLoginBegun = true;
        }
        Conductor->loginRoom(Texts.RoomName.c_str(), Texts.UserId.c_str(), Texts.DisplayName.c_str(),
                             Texts.Token.c_str());
        bool bQuitAtOnce = false;
        {
            std::lock_guard<std::mutex> Lock(WorkerMutex);
            State->bLoginReturned = true;
            bQuitAtOnce = State->bLogoutRequested;
        }
        if (bQuitAtOnce)
            Conductor->logoutRoom(); // asked for during the login: the loop ends as soon as it runs
        EG_LOG(LogDefault, Log, "VelkWorkerThread before Run.");
        Loop.Run();
        EG_LOG(LogDefault, Log, "VelkWorkerThread after Run.");
        {
            std::lock_guard<std::mutex> Lock(WorkerMutex);
            State->bEnding = true; // a new login may now wait for this one
        }
        Conductor->cleanupRoom();
        EG_LOG(LogDefault, Log, "cleanupRoom OK.");
        // The websocket ends on threads of its own and reports that with a
        // quit request: let that come now, while this loop is still the
        // conductor's, and never into the loop of the next session.
        Conductor->RTCConnection.WaitForEndedContexts();
        Conductor->setLoopThread(nullptr);
        rtc::CleanupSSL();
        EG_LOG(LogDefault, Log, "VelkWorkerThread exit.");
    }
    WorkerId.store(std::thread::id());
}

bool RtcRoomClientImple::RequestWorkerEnd()
{
    std::lock_guard<std::mutex> Lock(WorkerMutex);
    const bool bRunning = LiveWorkers > 0 && Current;
    if (bRunning) {
        Current->bEnding = true;
        if (!Current->bLoginReturned) {
            // The worker is still logging in (or waits for the session
            // before): it logs out itself once its login call has returned,
            // so the loop never quits under it.
            Current->bLogoutRequested = true;
            return true;
        }
    }
    // Under the lock: no later session can have taken the loop meanwhile.
    Conductor->logoutRoom();
    return bRunning;
}

void RtcRoomClientImple::JoinEndedWorker()
{
    std::thread Ended;
    {
        std::lock_guard<std::mutex> Lock(WorkerMutex);
        if (LiveWorkers > 0 || !Worker.joinable())
            return;
        Ended = std::move(Worker);
    }
    Ended.join();
}

bool RtcRoomClientImple::IsWorkerRunning() const
{
    std::lock_guard<std::mutex> Lock(WorkerMutex);
    return LiveWorkers > 0;
}

bool RtcRoomClientImple::WaitForWorkerEnd(int TimeoutMs) const
{
    std::unique_lock<std::mutex> Lock(WorkerMutex);
    return WorkerCv.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [this] { return LiveWorkers == 0; });
}

bool RtcRoomClientImple::OnLibraryThread() const
{
    return FCallerGate::InCallerCode() || WorkerId.load() == std::this_thread::get_id();
}

int RtcRoomClientImple::logoutRoom()
{
    EG_LOG(LogDefault, Log, "RtcRoomClientImple::logoutRoom() enter.");
    const bool bRunning = RequestWorkerEnd();
    if (OnLibraryThread()) {
        // Inside a callback the session cannot end while we wait for it
        // here; it ends once the callback has returned, and the next login
        // waits for it.
    } else if (bRunning) {
        // A new login is accepted at once in any case; waiting for the end
        // lets the caller count on the room being left.
        if (!WaitForWorkerEnd(Timeouts.EndWaitMs))
            EG_LOG(LogDefault, Warning, "RtcRoomClientImple::logoutRoom: the session has not ended after %d ms",
                   Timeouts.EndWaitMs);
        JoinEndedWorker();
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(Timeouts.LogoutPauseMs));
        JoinEndedWorker();
    }
    EG_LOG(LogDefault, Log, "RtcRoomClientImple::logoutRoom() exit.");
    return 1;
}

void RtcRoomClientImple::Destory()
{
    const bool bLibraryThread = OnLibraryThread();
    // First of all nothing of the caller's is called any more, once the
    // callbacks under way on other threads have returned.
    if (!Conductor->CallerGate.Close(Timeouts.EndWaitMs))
        EG_LOG(LogDefault, Warning, "RtcRoomClientImple::Destory: a callback still runs after %d ms",
               Timeouts.EndWaitMs);
    RequestWorkerEnd();
    if (!bLibraryThread) {
        FinishDestroy();
        return;
    }
    // Waiting here would hold up the very thread the session needs to end.
    EG_LOG(LogDefault, Log,
           "RtcRoomClientImple::Destory on a thread of the library: the client ends on a thread of its own");
    try {
        std::thread([this] { FinishDestroy(); }).detach();
    } catch (const std::exception& Error) {
        EG_LOG(LogDefault, Error, "RtcRoomClientImple::Destory: no thread to end on (%s), the client is left in memory",
               Error.what());
    }
}

void RtcRoomClientImple::FinishDestroy()
{
    // Nothing is freed while anything still runs in it: past the bounds the
    // client is left in memory, and the log says so.
    const bool bEnded = WaitForWorkerEnd(Timeouts.EndWaitMs);
    const bool bIdle = bEnded && Conductor->CallerGate.WaitIdle(Timeouts.EndWaitMs) &&
                       Conductor->StopCalls(Timeouts.EndWaitMs);
    if (!bIdle) {
        EG_LOG(LogDefault, Error,
               "RtcRoomClientImple::Destory: %s after %d ms, the client is left in memory",
               bEnded ? "a callback still runs" : "the session has not ended", Timeouts.EndWaitMs);
        return;
    }
    JoinEndedWorker();
    delete this;
}

void RtcRoomClientImple::sendAudio(const char* data, int size)
{
    Conductor->sendAudio(data, size);
}

void RtcRoomClientImple::sendImage(const char* data, int size)
{
    Conductor->sendImage(data, size);
}

void RtcRoomClientImple::sendData(const char* data, int size)
{
    Conductor->sendData(data, size);
}

void RtcRoomClientImple::startPublish()
{
    Conductor->startPublish();
}

void RtcRoomClientImple::stopPublish()
{
    Conductor->stopPublish();
}

void RtcRoomClientImple::subscribeStreaming(const char* feedId, IAudioFrameObserver* audioObserver,
                                            IVideoFrameObserver* videoObserver, IDataFrameObserver* dataObserver)
{
    Conductor->subscribeStreaming(feedId, audioObserver, videoObserver, dataObserver);
}

void RtcRoomClientImple::stopSubscribeStreaming(const char* feedId)
{
    Conductor->stopSubscribeStreaming(feedId);
}

void RtcRoomClientImple::registerAudioFrameObserver(IAudioFrameObserver** observers, int count)
{
    Conductor->AudioFrameObserver = FirstOf(observers);
}

void RtcRoomClientImple::registerVideoFrameObserver(IVideoFrameObserver** observers, int count)
{
    Conductor->VideoFrameObserver = FirstOf(observers);
}

void RtcRoomClientImple::registerExternalVideoCapturer(std::shared_ptr<IVideoCapturerDevice> capturer) {}

void RtcRoomClientImple::registerRtcMessageListener(IRtcMessageListener* listener)
{
    Conductor->MessageListener = listener;
}

void RtcRoomClientImple::setLocalVideoMirror(bool mirror)
{
    Conductor->setLocalVideoMirror(mirror);
}

void RtcRoomClientImple::openCamera(char* deviceId)
{
    Conductor->openCamera(deviceId);
}

void RtcRoomClientImple::closeCamera()
{
    Conductor->closeCamera();
}

void RtcRoomClientImple::startPreview()
{
    Conductor->startPreview();
}

void RtcRoomClientImple::stopPreview()
{
    Conductor->stopPreview();
}

void RtcRoomClientImple::muteCamera(bool mute)
{
    Conductor->muteCamera(mute);
}

void RtcRoomClientImple::muteMicphone(bool mute)
{
    Conductor->muteMicphone(mute);
}

void RtcRoomClientImple::setVolume(int volume)
{
    Conductor->setVolume(volume);
}

int RtcRoomClientImple::setLiveStreamingURL(const char* url)
{
    Conductor->setLiveStreamingURL(url);
    return 0;
}

void RtcRoomClientImple::setLiveStreamingRole(const char* role)
{
    Conductor->setLiveStreamingRole(role);
}

int RtcRoomClientImple::setLiveStreamingMix(bool mix)
{
    Conductor->setLiveStreamingMix(mix);
    return 0;
}

void RtcRoomClientImple::setRecording(bool recording)
{
    Conductor->setRecording(recording);
}

void RtcRoomClientImple::setUE4(const char* address)
{
    Conductor->UE4Address = TextOf(address);
}

void RtcRoomClientImple::setUE4DRC(const char* table)
{
    Conductor->DrcTable = TextOf(table);
}

void RtcRoomClientImple::setAS(const char* address)
{
    Conductor->ASAddress = TextOf(address);
}

void RtcRoomClientImple::setDHA(const char* address)
{
    Conductor->DHAAddress = TextOf(address);
}

void RtcRoomClientImple::setDumpAudioOutput(const char* fileName)
{
    Conductor->DumpAudioOutput = TextOf(fileName);
}

void RtcRoomClientImple::setDumpVideoOutput(const char* fileName)
{
    Conductor->DumpVideoOutput = TextOf(fileName);
}

const char* RtcRoomClientImple::getRtcServerFromPlatform(const char* platformUrl, const char* defaultServer)
{
    std::string Url = TextOf(platformUrl);
    // The result is kept in a member because the caller gets a bare pointer into it: that stays
    // valid until the next call on this client or the client's destruction.
    PlatformResult = get_rtc_server_from_platform(Url, TextOf(defaultServer));
    return PlatformResult.c_str();
}

int RtcRoomClientImple::startHealthyServer(const char* port)
{
    return start_healthy_server(port);
}

int RtcRoomClientImple::stopHealthyServer()
{
    return stop_healthy_server();
}

void RtcRoomClientImple::getRoomStates(RtcRoomUserInfo** users, int& count) {}

int RtcRoomClientImple::getConnectionStats(ConnectionType type)
{
    return 400;
}

void RtcRoomClientImple::registerDataFrameObserver(IDataFrameObserver** observers, int count)
{
    Conductor->DataFrameObserver = FirstOf(observers);
}

void RtcRoomClientImple::setCandidateIP(const char* ip)
{
    Conductor->CandidateIp = TextOf(ip);
}

void RtcRoomClientImple::setMediaServerIP(const char* ip)
{
    Conductor->MediaServerIp = TextOf(ip);
}

void RtcRoomClientImple::sendMessageToUser(const char* message, const char* userId)
{
    Conductor->sendMessageToUser(message, userId);
}

void RtcRoomClientImple::setUserAttribute(const char* attribute)
{
    Conductor->setUserAttribute(attribute);
}

void RtcRoomClientImple::getUserAttribute(const char* userId)
{
    Conductor->getUserAttribute(userId);
}

RtcRoomClient* createZarnuRtcRoomClient()
{
    EG_LOG(LogDefault, Log, "Zarnu-RTC SDK Version: %s", getZarnuRtcSdkVersion());
    // Applies to the whole process and keeps engine messages off stderr even if the engine log is
    // never switched on.
    rtc::LogMessage::SetLogToStderr(false);
    // The caller owns the client and ends it with Destory.
    return new RtcRoomClientImple();
}

void enableZarnuRtcLog(bool on)
{
    // Repeating the current state does nothing; otherwise a second enable would replace the
    // running sink with a new one.
    if (on == bEngineLogOn)
        return;
    bEngineLogOn = on;
    if (on) {
        InitializeWebRTCLogging(rtc::LS_VERBOSE);
        EG_LOG(LogDefault, Log, "Enable log function");
    } else {
        // Logged before the stop, while the engine's log file is still open to receive the line;
        // enabling logs after the start for the same reason.
        EG_LOG(LogDefault, Log, "Disable log funciton");
        StopWebRTCLogging();
    }
}

RtcVideoDeviceInfo* getVideoDeviceList(int& count)
{
    return nullptr;
}

void freeVideoDeviceList(RtcVideoDeviceInfo* devices) {}

void setVideoDevice(const char* deviceId) {}

} // namespace zarnurtc

// C linkage leaves the name unmangled, so the symbol can be looked up by its plain name in the
// built library.
extern "C" const char* author()
{
    std::printf("Zarnu-RTC SDK %s for Linux\n", getZarnuRtcSdkVersion());
    // Makes the line appear at once even when stdout is a pipe or a file and therefore fully
    // buffered.
    std::fflush(stdout);
    return "Zarnu-RTC SDK team";
}
