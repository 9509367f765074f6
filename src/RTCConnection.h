#pragma once

// Client of the room service: Janus videoroom JSON over one websocket.

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "CirrusConnectionObserver.h"
#include "CmdLine.h"
#include "RTCWebsocket.h"

namespace webrtc {
class SessionDescriptionInterface;
class IceCandidateInterface;
} // namespace webrtc

// Events of the room service. The first six slots are those of
// ICirrusConnectionObserver, so one implementation serves both interfaces.
class ZARNU_API IRTCConnectionObserver {
public:
    virtual void OnCirrusConfig(const std::string& Config) = 0;
    virtual void OnOffer(uint64_t ClientId, const std::string& Offer) = 0;
    virtual void OnIceCandidate(uint64_t ClientId, const std::string& Candidate) = 0;
    virtual void OnQualityOwnership(uint64_t ClientId) = 0;
    virtual void OnClientDisconnected(uint64_t ClientId) = 0;
    virtual void OnCirrusDisconnected() = 0;

    virtual void onPublisherJoined(uint64_t HandleId) = 0;
    virtual void onPublisherRemoteJsep(uint64_t HandleId, Json::Value& Jsep) = 0;
    virtual void subscriberHandleRemoteJsep(uint64_t HandleId, Json::Value& Jsep) = 0;
    virtual void onLeaving(uint64_t FeedId) = 0;
    virtual void onListenerNACKs(int64_t Nacks) = 0;
    virtual void onUnpublished() = 0;
    virtual void onRTCLoginOK() = 0;
    virtual void onRTCLoginTimeout() = 0;
    virtual void onRTCLoginError() = 0;
    virtual void onRTCConnectError() = 0;
    virtual void onRTCWebrtcUp(uint64_t Id) = 0;
    virtual void onRTCMediaStreamingEvent(uint64_t Id, int MediaKind, bool Receiving) = 0;
    virtual void onRTCHangUp(uint64_t Id) = 0;
    virtual void onRTCFeedComing(uint64_t FeedId, std::string& Display) = 0;
    virtual void onRTCUserMessage(uint64_t FromId, std::string& Message) = 0;
    virtual void onRTCUserAttribute(uint64_t UserId, std::string& Attribute) = 0;
    virtual void onRTCUserJoinedRoom(uint64_t UserId, std::string& Display) = 0;
    virtual void onRTCUserLeavingRoom(uint64_t UserId) = 0;
    virtual void onRTCError(int ErrorCode, std::string& ErrorText) = 0;

protected:
    ~IRTCConnectionObserver() = default;
};

// A pending request: its reply runs one of the callbacks.
struct ZARNU_API RtcJanusTransaction {
    using FCallback = std::function<void(Json::Value& Reply)>;
    std::string Id;
    FCallback Success;
    FCallback Error;
};

// A plugin handle of the session.
struct ZARNU_API RtcJanusHandle {
    uint64_t HandleId = 0;
    uint64_t FeedId = 0;
    std::function<void(RtcJanusHandle& Handle)> OnJoined;
    std::function<void(RtcJanusHandle& Handle, Json::Value& Event)> OnJsep;
};

class ZARNU_API FRTCConnection {
public:
    explicit FRTCConnection(IRTCConnectionObserver& InObserver);
    ~FRTCConnection();
    FRTCConnection(const FRTCConnection&) = delete;
    FRTCConnection& operator=(const FRTCConnection&) = delete;

    // Login and logout.
    void Connect(const std::string& ServerUrl);
    void Disconnect();
    void OnRTCOpen();
    void OnRTCFailure();
    void OnRTCClosed();
    void OnRTCClosing() {}

    // Send path.
    void sendMessage(Json::Value& Request);
    void keepAlive();
    void sendLog(std::string Text);

    // Session, room and publisher requests.
    void createSession();
    void publisherCreateHandle();
    void createRoom(uint64_t HandleId);
    void publisherJoinRoom(uint64_t HandleId);
    void publisherCreateOffer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Offer);
    void trickleCandicate(uint64_t HandleId, const webrtc::IceCandidateInterface* Candidate);
    void trickleCandicateComplete(uint64_t HandleId);

    // Received messages.
    void OnRTCMessage(const unsigned char* Data, uint32_t Len);
    void OnEvent(Json::Value& Message);

    // Listener flow and tear-down.
    void subscriberCreateHandle(uint64_t Feed, const std::string& Display);
    void subscriberJoinRoom(uint64_t HandleId, uint64_t Feed);
    void subscriberConfig(uint64_t HandleId, bool Audio, bool Video, bool Data);
    void subscriberCreateAnswer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Answer);
    void unpublish(uint64_t HandleId);
    void detach(uint64_t HandleId);

    // User messages and attributes.
    void sendMessageToUser(std::string Text, uint64_t To, bool Internal);
    void sendMessageToUser(std::string Text, uint64_t To);
    void setUserAttribute(std::string Attribute);
    void getUserAttribute(uint64_t User);
    void OnSessionEvent(Json::Value& Message);

    // Timer lengths, in steps of StepMs: login watch, keepalive period, feed watch.
    struct FTimeouts {
        int StepMs = 50;
        int LoginSteps = 200;
        int KeepAliveSteps = 500;
        int FeedSteps = 200;
    };
    void SetTimeouts(const FTimeouts& In) { Timeouts = In; }
    // Waits (bounded) until the contexts of earlier logins have ended, so
    // that none of their reports comes later. Used by the SDK worker before
    // it hands the conductor on to the next session.
    void WaitForEndedContexts();

    // Inspection (tests, diagnostics).
    size_t PendingTransactions() const;
    size_t HandleCount() const;
    bool HasHandle(uint64_t HandleId) const;
    bool IsWebListener(uint64_t Id) const;
    const std::string& GetUrl() const { return Url; }

    // Configuration written by the owner before Connect.
    std::string UserId;
    std::string RoomName;
    std::string AppId;
    std::string Token;
    std::string DisplayName = "VELK Proxy";
    std::string CaFile = "./a.cer";
    // Written by the replies on the websocket thread, read by the timers and callers.
    std::atomic<uint64_t> SessionId{88888888};
    std::atomic<uint64_t> RoomId{999};
    std::atomic<uint64_t> FeedId{0};
    bool bPublisher = true;
    bool bListener = false;
    bool bStandalone = false;
    std::atomic<bool> bFeedArrived{false};
    bool bAudio = true;
    bool bVideo = true;
    bool bData = false;
    bool bAutoSubscribe = true;
    std::string JanusIp;
    std::string SdkTag;

private:
    IRTCConnectionObserver& Observer;
    std::atomic<bool> bConnected{false};
    std::atomic<bool> bKeepAliveAcked{false};
    std::map<uint64_t, int> WebListeners;
    std::atomic<bool> bStopped{false};
    std::unordered_map<std::string, std::unique_ptr<RtcJanusTransaction>> Transactions;
    std::unordered_map<uint64_t, std::unique_ptr<RtcJanusHandle>> Handles;
    mutable std::mutex TableMutex;
    rtc_user_binding Binding;
    rtc_context_with_flag* Context = nullptr;
    struct lws* Wsi = nullptr;
    std::string Url;

    static int OnRTCSocketEvent(struct lws* Wsi, int Reason, void* User, void* Data, size_t Len);
    void ConnectTimeoutWatch(uint64_t Login);
    void ReportUnusableUrl(uint64_t Login);
    void KeepAliveLoop(uint64_t Login);
    void FeedIdTimeoutWatch(uint64_t Login);
    void StartThread(void (FRTCConnection::*Body)(uint64_t), uint64_t Login);
    // Sleeps Steps steps; false as soon as this login has stopped.
    bool SleepSteps(int Steps, uint64_t Login);
    bool LoginLive(uint64_t Login) const { return !bStopped && CurrentLogin == Login; }

    std::string NewTransactionId();
    void SendPending(Json::Value& Request, RtcJanusTransaction::FCallback Success,
                     RtcJanusTransaction::FCallback Error);
    void EnterHandle(std::unique_ptr<RtcJanusHandle> Handle);
    // Error callback of the login chain: logs and reports the failure.
    RtcJanusTransaction::FCallback ChainError(const char* Step);
    // A "success" whose plugin data carries an error; true when reported.
    bool ReportPluginError(const char* Step, const Json::Value& Reply);
    void OnSessionReply(Json::Value& Reply);
    void OnRoomCreated(Json::Value& Reply);
    void OnListenerAttached(uint64_t Feed, Json::Value& Reply);
    void InstallListenerJsep(RtcJanusHandle& Handle);
    int64_t UserIdNumber() const;

    FTimeouts Timeouts;
    // Serialises the connected test and the enqueue of a write with the close.
    std::mutex SendMutex;
    // Each login gets its own number: events and timers of an earlier one are ignored.
    std::atomic<uint64_t> CurrentLogin{0};
    std::atomic<struct lws_context*> ActiveLws{nullptr};
    std::atomic<bool> bDestroying{false};
    // Threads (timers, context reapers) that still use this object.
    std::mutex ThreadsMutex;
    std::condition_variable ThreadsCv;
    int LiveThreads = 0;
    int EndingContexts = 0;
    // The websocket service thread that last called back.
    std::atomic<std::thread::id> ServiceThread{};
    std::mutex RandMutex;
};
