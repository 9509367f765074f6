#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientSessionBase.h"
#include "CmdLine.h"
#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"

class FConductor;

namespace detail {
// Texts of the engine's states, for log lines.
ZARNU_API const char* ToString(bool bValue);
ZARNU_API const char* ToString(webrtc::PeerConnectionInterface::SignalingState State);
ZARNU_API const char* ToString(webrtc::PeerConnectionInterface::IceConnectionState State);
ZARNU_API const char* ToString(webrtc::PeerConnectionInterface::IceGatheringState State);
} // namespace detail

// One peer connection of the conductor: the own publisher (keyed by its Janus
// handle) or one listener handle. It observes its peer connection, the
// offers and answers made on it and the data channel the remote side opens.
// Made only as rtc::RefCountedObject<FClientSession> by FConductor::CreateClient.
// Every engine callback runs on the signalling thread.
class ZARNU_API FClientSession : public webrtc::CreateSessionDescriptionObserver,
                                 public webrtc::PeerConnectionObserver,
                                 public webrtc::DataChannelObserver,
                                 public FClientSessionBase {
public:
    FClientSession(FConductor& Outer, uint64_t ClientId, bool bInitialQualityController, bool bPublisher);
    ~FClientSession() override;
    FClientSession(const FClientSession&) = delete;
    FClientSession& operator=(const FClientSession&) = delete;

    // Marks the session once; it stays in the conductor's map.
    void DisconnectClient();
    // The remote side's data channel (null until it opens one). The conductor
    // sends on it from other threads than the one that replaces it.
    rtc::scoped_refptr<webrtc::DataChannelInterface> GetDataChannel() const;
    // Claims the connection for one offer; false while an earlier offer is
    // still being made or set (a second one would queue behind it on the
    // engine's operation chain). Released once it is set, refused or failed.
    bool BeginOffer() { return !OfferInFlight->exchange(true); }
    bool IsMakingOffer() const { return OfferInFlight->load(); }

    // webrtc::CreateSessionDescriptionObserver
    void OnSuccess(webrtc::SessionDescriptionInterface* Desc) override;
    void OnFailure(webrtc::RTCError Error) override;
    virtual void OnFailure(const std::string& Error);

    // webrtc::PeerConnectionObserver
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState NewState) override;
    void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> Stream) override;
    void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> Stream) override;
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> Channel) override;
    void OnRenegotiationNeeded() override;
    void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState NewState) override;
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState NewState) override;
    void OnIceCandidate(const webrtc::IceCandidateInterface* Candidate) override;
    void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& Candidates) override;
    void OnIceConnectionReceivingChange(bool bReceiving) override;
    void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> Transceiver) override;
    void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> Receiver) override;

    // webrtc::DataChannelObserver
    void OnStateChange() override;
    void OnBufferedAmountChange(uint64_t Previous) override;
    void OnMessage(const webrtc::DataBuffer& Buffer) override;

    FConductor& Outer;
    const uint64_t ClientId;
    const bool bInitialQualityController;
    const bool bPublisher;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> PeerConnection;
    rtc::scoped_refptr<webrtc::DataChannelInterface> DataChannel; // under ChannelMutex
    std::atomic<bool> bDisconnecting{false};

private:
    rtc::scoped_refptr<webrtc::DataChannelInterface> TakeDataChannel();
    mutable std::mutex ChannelMutex;
    // Shared with the set-description observer, which may outlive the session.
    std::shared_ptr<std::atomic<bool>> OfferInFlight = std::make_shared<std::atomic<bool>>(false);
};

// Applies a session description and runs one of two callbacks with the
// outcome. Made only as rtc::RefCountedObject<FSetSessionDescriptionObserver>;
// the peer connection holds it until it has reported.
class ZARNU_API FSetSessionDescriptionObserver : public webrtc::SetSessionDescriptionObserver {
public:
    FSetSessionDescriptionObserver(std::function<void()> SuccessCallback,
                                   std::function<void(const std::string&)> FailureCallback)
        : SuccessCallback(std::move(SuccessCallback)), FailureCallback(std::move(FailureCallback))
    {
    }
    ~FSetSessionDescriptionObserver() override = default;

    void OnSuccess() override;
    void OnFailure(webrtc::RTCError Error) override;
    virtual void OnFailure(const std::string& Error);

    std::function<void()> SuccessCallback;
    std::function<void(const std::string&)> FailureCallback;
};
