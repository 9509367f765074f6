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

// The room client. Its state lives in a core that the websocket service
// thread and the timer threads share with this object: when one of them is
// still busy after the stop bound (inside an observer call, say), the
// destructor logs that and leaves the core to them instead of freeing what
// they use. No observer call starts after the destructor has begun.
class ZARNU_API FRTCConnection {
    struct FCore;
    std::shared_ptr<FCore> Core;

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

    // Timer lengths, in steps of StepMs: login watch, keepalive period, feed
    // watch. StopBoundMs bounds the end of a login (Disconnect and the next
    // login's wait for it share it) and each wait of the destructor; a bound
    // that passes is logged.
    struct FTimeouts {
        int StepMs = 50;
        int LoginSteps = 200;
        int KeepAliveSteps = 500;
        int FeedSteps = 200;
        int StopBoundMs = 500;
    };
    void SetTimeouts(const FTimeouts& In);
    // Waits (bounded) until the contexts of earlier logins have ended, so
    // that none of their reports comes later. Used by the SDK worker before
    // it hands the conductor on to the next session.
    void WaitForEndedContexts();

    // Inspection (tests, diagnostics).
    size_t PendingTransactions() const;
    size_t HandleCount() const;
    bool HasHandle(uint64_t HandleId) const;
    bool IsWebListener(uint64_t Id) const;
    const std::string& GetUrl() const;

    // Configuration written by the owner before Connect (held by the core).
    std::string& UserId;
    std::string& RoomName;
    std::string& AppId;
    std::string& Token;
    std::string& DisplayName;
    std::string& CaFile;
    // Written by the replies on the websocket thread, read by the timers and callers.
    std::atomic<uint64_t>& SessionId;
    std::atomic<uint64_t>& RoomId;
    std::atomic<uint64_t>& FeedId;
    bool& bPublisher;
    bool& bListener;
    bool& bStandalone;
    std::atomic<bool>& bFeedArrived;
    bool& bAudio;
    bool& bVideo;
    bool& bData;
    bool& bAutoSubscribe;
    std::string& JanusIp;
    std::string& SdkTag;

    // Tests and fuzz targets without a websocket: when set before the login,
    // every request goes here as text instead (on the sending thread, under
    // the send lock: it must not call back into this object).
    std::function<void(const std::string& Text)>& SendHookForTesting;
};
