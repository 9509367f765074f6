#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "AudioRoad.h"
#include "CallerGate.h"
#include "CirrusConnectionObserver.h"
#include "CmdLine.h"
#include "JpegH264Encoder.h"
#include "NetworkAudioCapturer.h"
#include "RTCConnection.h"
#include "UE4Connection.h"
#include "VideoCapturer.h"
#include "VideoDecoder.h"
#include "VideoEncoder.h"
#include "ZarnuRtcTypes.h"
#include "api/data_channel_interface.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"

namespace rtc {
class Thread;
}

class FClientSession;

// The media bridge of one room session: it owns the UE4 link and the room
// client, holds the engine's objects, and turns the events of its links into
// room state, peer connections, commands to UE4 and SDK events.
//
// Threads: the loop thread (the proxy's main thread or the SDK worker) is the
// engine's signalling thread. Everything that touches peer connections runs
// there: work that arrives on another thread (room-service events, SDK calls)
// is posted to it, so no other thread ever waits for it and a loop that has
// quit simply drops the work.
class ZARNU_API FConductor : public IUE4ConnectionObserver,
                             public ICirrusConnectionObserver,
                             public IRTCConnectionObserver,
                             public IVideoEncoderObserver,
                             public IVideoDecoderObserver,
                             public IAudioDataObserver {
public:
    enum VELKRoomState : int32_t {
        VELK_ROOM_INITIAL = 0,
        VELK_ROOM_CLEANED_UP = 1,
        VELK_ROOM_LOGGING_IN = 2,
        VELK_ROOM_LOGGED_IN = 3,
        VELK_ROOM_LOGGED_OUT = 4,
    };

    // Proxy mode: configured from the PARAM_* values; starts the links. Runs
    // on the loop thread.
    FConductor();
    // SDK mode (bSdk true): reads no global and starts nothing until loginRoom.
    explicit FConductor(bool bSdk);
    virtual ~FConductor();
    FConductor(const FConductor&) = delete;
    FConductor& operator=(const FConductor&) = delete;

    // IUE4ConnectionObserver
    void OnUE4Connected() override;
    void OnUE4Disconnected() override;
    void OnUE4ConnecttingTimeOut() override;
    void OnUE4Packet(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size) override;

    // ICirrusConnectionObserver and the first six of IRTCConnectionObserver
    void OnCirrusConfig(const std::string& Config) override;
    void OnOffer(uint64_t ClientId, const std::string& Offer) override;
    void OnIceCandidate(uint64_t ClientId, const std::string& Candidate) override;
    void OnClientDisconnected(uint64_t ClientId) override;
    void OnCirrusDisconnected() override;

    // IRTCConnectionObserver
    void onPublisherJoined(uint64_t HandleId) override;
    void onPublisherRemoteJsep(uint64_t HandleId, Json::Value& Jsep) override;
    void subscriberHandleRemoteJsep(uint64_t HandleId, Json::Value& Jsep) override;
    void onLeaving(uint64_t FeedId) override;
    void onListenerNACKs(int64_t NACKs) override;
    void onUnpublished() override;
    void onRTCLoginOK() override;
    void onRTCLoginTimeout() override;
    void onRTCLoginError() override;
    void onRTCConnectError() override;
    void onRTCWebrtcUp(uint64_t Id) override;
    void onRTCMediaStreamingEvent(uint64_t Id, int MediaKind, bool bReceiving) override;
    void onRTCHangUp(uint64_t Id) override;
    void onRTCFeedComing(uint64_t FeedId, std::string& DisplayName) override;
    void onRTCUserMessage(uint64_t UserId, std::string& Message) override;
    void onRTCUserAttribute(uint64_t UserId, std::string& Attribute) override;
    void onRTCUserJoinedRoom(uint64_t UserId, std::string& DisplayName) override;
    void onRTCUserLeavingRoom(uint64_t UserId) override;
    void onRTCError(int Code, std::string& Text) override;

    // IVideoEncoderObserver and IVideoDecoderObserver
    void ForceKeyFrame() override;
    void SetRate(uint32_t BitrateKbps, uint32_t Framerate) override;
    void OnEncodedVideoData(const webrtc::EncodedImage& Image, bool bMissingFrames, int64_t RenderTimeMs) override;

    void OnQualityOwnership(uint64_t ClientId) override;

    // IAudioDataObserver
    void OnAudioData(const char* Data, int Size) override;

    // The loop thread that the conductor quits (null allowed). In the proxy a
    // quit asked for before the loop is known is kept and delivered here.
    void setLoopThread(rtc::Thread* Thread);

    // SDK face: one room session, on the worker thread (the loop thread).
    void loginRoom(const char* RoomName, const char* UserId, const char* DisplayName, const char* Token);
    // After the worker's loop has ended.
    void cleanupRoom();
    // Refuses every further call from the links and waits (up to TimeoutMs)
    // for those under way; false when one still runs. Before the conductor
    // is deleted from a thread that must not wait without a bound.
    bool StopCalls(int TimeoutMs);
    void logoutRoom();
    void fireLogoutRoomInternal();
    void transferRoomState(VELKRoomState State);
    VELKRoomState GetRoomState() const { return RoomState.load(); }

    // The codec factories and the peer-connection factory, made on the
    // calling thread, which becomes the signalling thread.
    void CreateMediaEngineObjects();
    void ResetPeerConnectionConfig();
    // A UE4 address "host:port" or "host|port"; a missing or unusable port
    // (or an empty host) gives 8124.
    static void SplitUE4Address(const std::string& Address, std::string& Host, uint16_t& Port);
    webrtc::PeerConnectionInterface::RTCConfiguration GetPeerConnectionConfig() const;

    // Peer connections.
    void startPublish();
    void publishOwnFeed();
    void CreateClient(uint64_t ClientId, bool bPublisher);
    void AddStreams(uint64_t ClientId);
    void createOffer(uint64_t ClientId);
    void OnLocalDescription(uint64_t ClientId, webrtc::SessionDescriptionInterface* Desc);
    // The proxy publishes UE4's game audio, the SDK whatever its caller hands over.
    AudioRoad::ESource PublishedAudio() const
    {
        return bSdkMode ? AudioRoad::ESource::Caller : AudioRoad::ESource::Game;
    }
    void OnRemoteDescription(uint64_t ClientId, webrtc::SessionDescriptionInterface* Desc);
    // A plain pointer (no reference taken), null when absent. Signalling thread.
    FClientSession* GetClientSession(uint64_t ClientId);
    void DeleteClient(uint64_t ClientId);
    void DeleteAllClients();
    void OnClientIceConnectionChange(uint64_t ClientId, webrtc::PeerConnectionInterface::IceConnectionState State);
    // Rewrites, in place, every candidate up to its "typ" as foundation 1,
    // component 1, udp, priority 2013266431, address Ip, port 10010.
    void replaceSdpCandidateIP(std::string& Sdp, std::string& Ip);

    // From the client sessions.
    void OnClientDataMessage(uint64_t ClientId, const uint8_t* Data, uint32_t Size);
    void StartStreaming();
    // StartStreaming once the publisher's video path carries frames (or after
    // StartWaitLimitMs); at once without video.
    void StartStreamingWhenVideoFlows(const std::shared_ptr<FSessionEncoderLink>& Link);
    // The publisher's local description is set: its video sender now has the
    // encoding the bitrate limits go on.
    void OnPublisherDescriptionSet(uint64_t ClientId);

    // The feed id handed to the SDK frame observers.
    int64_t GetObserverFeedId() const;
    // A counted reference to the current video capturer (null before the
    // streams exist), and the one door through which frames are fed to it.
    rtc::scoped_refptr<FNetworkVideoCapturer> GetVideoCapturer() const;
    // A capturer bounded by the rate UE4 is commanded to.
    rtc::scoped_refptr<FNetworkVideoCapturer> MakeVideoCapturer();
    bool FeedVideoCapturer(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size);
    // The publisher's own data channel, counted.
    rtc::scoped_refptr<webrtc::DataChannelInterface> GetRoomDataChannel() const;
    size_t GetClientCount() const;
    // Runs Task on the signalling thread: at once when already there (or when
    // there is none yet), otherwise queued. Dropped once the loop has quit or
    // the conductor is being destroyed.
    void RunOnSignalingThread(std::function<void()> Task);
    // Always queues Task, also on the signalling thread itself: socket events
    // run inside the loop's wait, where the engine must not block for
    // another thread (a data channel's send does).
    void PostToSignalingThread(std::function<void()> Task);

    // The largest data message sent while a channel's negotiated limit is
    // not known: the size every SCTP peer takes when it names none.
    static constexpr size_t DefaultDataMessageLimit = 64 * 1024;

    // Pauses before the proxy ends with status 102 (injectable for tests).
    int ErrorExitPauseMs = 1000;
    int IceExitPauseMs = 100;
    // Bound of the waits for calls under way when a session ends and when
    // the conductor goes; exceeding it is logged.
    int CallWaitMs = 5000;
    // How long "start" waits for the video path at most (injectable for tests).
    int StartWaitLimitMs = VideoRoad::kStartWaitLimitMs;

    // Every call into the caller's listener and observers goes through it.
    FCallerGate CallerGate;

    // Ends the process at once with Status after flushing the logs: no static
    // destructors run under the engine's threads.
    [[noreturn]] static void ExitProcessNow(int Status);
    // ExitProcessNow on a thread of its own after DelayMs.
    void ScheduleProcessExit(int Status, int DelayMs);

    // ---- SDK media input (ConductorSdk.cpp) --------------------------------
    // The sends act only while logged in (RoomState 3) and drop empty input.
    void sendAudio(const char* Data, int Size);
    void sendData(const char* Data, int Size);
    // A JPEG, a raw I420 picture (videoInFormat 3) or one H.264 access unit.
    void sendImage(const char* Data, int Size);
    void sendMessageToUser(const char* Message, const char* UserId);
    void setUserAttribute(const char* Attribute);
    void getUserAttribute(const char* UserId);
    void setParamSettings(RtcParameterSettings* Record, RtcParameterSettings::RtcParamSettingType Type);
    void subscribeStreaming(const char* FeedId, IAudioFrameObserver* AudioObserver,
                            IVideoFrameObserver* VideoObserver, IDataFrameObserver* DataObserver);
    void stopSubscribeStreaming(const char* FeedId);
    void stopPublish();
    // Nothing behind these on this platform.
    void setLocalVideoMirror(bool Mirror);
    void openCamera(char* DeviceId);
    void closeCamera();
    void startPreview();
    void stopPreview();
    void muteCamera(bool Mute);
    void muteMicphone(bool Mute);
    void setVolume(int Volume);
    int setLiveStreamingURL(const char* Url);
    void setLiveStreamingRole(const char* Role);
    int setLiveStreamingMix(bool Mix);
    void setRecording(bool Recording);
    // ---- end of SDK media input ---------------------------------------------

private:
    // Entry guard of the callbacks that other threads make: refused once the
    // destructor has begun, and the destructor waits for those in progress.
    // Room events are refused too between cleanupRoom and the next login:
    // the ended websocket still reports its close after the clean-up.
    class FCallGuard {
    public:
        explicit FCallGuard(FConductor& Conductor, bool bRoomEvent = false);
        ~FCallGuard();
        explicit operator bool() const { return bEntered; }

    private:
        FConductor& Owner;
        bool bEntered;
    };
    std::mutex GuardMutex;
    std::condition_variable GuardCv;
    int ActiveCalls = 0;
    bool bStopping = false;
    bool bRoomSessionLive = true;
    std::shared_ptr<std::atomic<bool>> AliveToken;

    void Report(int32_t Type, int64_t Value, const char* Text);
    void QuitLoop();
    void StopLinksAndWait();
    void ReleaseMediaObjects();
    void CloseVideoDump();
    void ApplyRemoteAnswer(uint64_t HandleId, std::string Sdp);
    void HandleOffer(uint64_t ClientId, const std::string& Text);
    void HandleIceCandidate(uint64_t ClientId, const std::string& Text);
    void HandleQualityOwnership(uint64_t ClientId);
    rtc::scoped_refptr<FClientSession> FindClient(uint64_t ClientId) const;
    void ReleaseSessionLater(rtc::scoped_refptr<FClientSession> Session);
    void RemoveClient(uint64_t ClientId, bool bReleaseLater);
    void SendToDataChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& Channel, const uint8_t* Data,
                           size_t Size);
    size_t DataMessageLimit(const rtc::scoped_refptr<webrtc::DataChannelInterface>& Channel) const;
    bool HasVideoSource() const;
    void WaitForVideoPath(const std::weak_ptr<FSessionEncoderLink>& Link, uint64_t Wait, int64_t SinceMs);
    VideoRoad::FBitrateLimits VideoBitrateLimits() const;
    // UE4 packets that arrive while what they go to is absent (before the
    // session's media exists, after it ended, or without -DATACHANNEL).
    enum EUntargeted { kNoAudioDevice, kNoRoomDataChannel, kNoPeerSession, kNoVideoSource, kUntargetedKinds };
    std::atomic<uint64_t> UntargetedPackets[kUntargetedKinds] = {};
    void DropUntargeted(EUntargeted Target, uint8_t Type);
    // bEncoding: the bitrate cap on the senders' encodings; otherwise what a
    // new video sender is given.
    void ConfigureVideoSenders(webrtc::PeerConnectionInterface& PeerConnection, bool bEncoding);

public:
    FUE4Connection UE4Connection;
    FRTCConnection RTCConnection;
    rtc::scoped_refptr<FNetworkAudioCapturer> AudioDevice;
    // Counted: the video source and the conductor share it, and frames are
    // fed under CaptureMutex so it cannot end while one is delivered.
    rtc::scoped_refptr<FNetworkVideoCapturer> VideoCapturer;
    FVideoEncoderFactory* VideoEncoderFactory = nullptr;
    FVideoDecoderFactory* VideoDecoderFactory = nullptr;
    std::unordered_map<uint64_t, rtc::scoped_refptr<FClientSession>> Clients;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> PeerConnectionFactory;
    webrtc::PeerConnectionInterface::RTCConfiguration PeerConnectionConfig;
    std::unordered_map<std::string, rtc::scoped_refptr<webrtc::MediaStreamInterface>> Streams;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> AudioTrack;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> VideoTrack;
    rtc::Thread* LoopThread = nullptr;
    rtc::scoped_refptr<webrtc::DataChannelInterface> RoomDataChannel;
    bool bSdkMode = false;
    std::string ServerUrl = ZARNU_DEFAULT_RTC_URL;
    std::string AppId;
    std::string CaFile = "./a.cer";
    std::string FeedIdText = "0";
    std::string DumpAudioOutput;
    std::string DumpVideoOutput;
    std::string DrcTable = "0:1500:1080x1440:15,10:1000:600x800:15,20:500:600x800:15";
    std::string UE4Address;
    std::string ASAddress;
    std::string DHAAddress;
    bool bReceiveVideo = false;
    bool bData = false;
    bool bPlanB = false;
    bool bAudio = true;
    bool bVideo = true;
    bool bReceiveData = false;
    bool bAutoPublish = true;
    std::atomic<uint64_t> PublisherHandleId{0};
    bool bAutoSubscribe = true;
    std::atomic<uint64_t> ListenerHandleId{0};
    FILE* VideoDumpFile = nullptr;
    std::string CandidateIp;
    std::string MediaServerIp;
    std::string SdkTag;
    std::unique_ptr<RtcParameterSettings> Settings;
    // Registered on the caller's thread, read on the library's.
    std::atomic<IRtcMessageListener*> MessageListener{nullptr};
    std::atomic<IVideoFrameObserver*> VideoFrameObserver{nullptr};
    std::atomic<IAudioFrameObserver*> AudioFrameObserver{nullptr};
    std::atomic<IDataFrameObserver*> DataFrameObserver{nullptr};
    // The image path of sendImage (JPEG or I420 to H.264).
    FJpegH264Encoder ImageEncoder;
    std::atomic<VELKRoomState> RoomState{VELK_ROOM_INITIAL};

private:
    // Guards Clients, Streams, the tracks, VideoCapturer, RoomDataChannel,
    // AudioDevice and PeerConnectionFactory against readers on other threads.
    // Never held while the engine is called.
    mutable std::mutex MediaMutex;
    // Serialises the frames fed to the capturer.
    std::mutex CaptureMutex;
    mutable std::mutex ConfigMutex; // PeerConnectionConfig
    std::mutex LoopMutex;           // LoopThread and bQuitPending
    bool bQuitPending = false;
    // Sessions out of Clients whose last reference waits for a task of its
    // own (under MediaMutex).
    std::vector<rtc::scoped_refptr<FClientSession>> RetiredSessions;
    // The session on whose peer connection RoomDataChannel was made (under
    // MediaMutex).
    uint64_t RoomDataClientId = 0;
    std::mutex DumpMutex;           // VideoDumpFile
    // The signalling thread is read and posted to under SignalingMutex, and
    // cleared under it before its loop goes: no post reaches a loop that is
    // gone. Without the thread, once a session has ended (bSignalingEnded),
    // work for it is dropped instead of being run on the caller's thread.
    std::mutex SignalingMutex;
    rtc::Thread* SignalingThread = nullptr;
    bool bSignalingEnded = false;
    // Posts Task under SignalingMutex; false (and Task dropped) when the
    // signalling thread is gone or unknown.
    bool PostTaskLocked(std::function<void()> Task, int DelayMs = 0);
    void EndSignalingThread();
    // Counts the waits for the video path; only the newest one starts UE4.
    std::atomic<uint64_t> StartWaits{0};
};
