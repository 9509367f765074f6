/*
 * Turns what the WebRTC engine reports about one peer connection into calls on the conductor. A
 * finished description arrives in OnSuccess, which sets it locally and hands a copy to the room,
 * as the offer of a publisher or as the answer of a listener; candidates, ICE states and data
 * messages go on with the client id. The remote side's data channel is taken and replaced under
 * ChannelMutex because other threads send on it. OfferInFlight is shared with the set-description
 * observer and blocks a second offer until the first is settled.
 */
#include "ClientSession.h"

#include "Conductor.h"
#include "ProxyCommon.h"
#include "RTCConnection.h"
#include "VideoEncoder.h"

namespace detail {

const char* ToString(bool bValue)
{
    return bValue ? "True" : "False";
}

// The cases are the numeric values of the engine's enum, so the texts hold as long as kStable is 0
// and kClosed is 5; a value outside that range prints as Unknown. The two overloads below work the
// same way.
const char* ToString(webrtc::PeerConnectionInterface::SignalingState State)
{
    switch (static_cast<int>(State)) {
    case 0: return "kStable";
    case 1: return "kHaveLocalOffer";
    case 2: return "kHaveLocalPrAnswer";
    case 3: return "kHaveRemoteOffer";
    case 4: return "kHaveRemotePrAnswer";
    case 5: return "kClosed";
    default: return "Unknown";
    }
}

const char* ToString(webrtc::PeerConnectionInterface::IceConnectionState State)
{
    switch (static_cast<int>(State)) {
    case 0: return "kIceConnectionNew";
    case 1: return "kIceConnectionChecking";
    case 2: return "kIceConnectionConnected";
    case 3: return "kIceConnectionCompleted";
    case 4: return "kIceConnectionFailed";
    case 5: return "kIceConnectionDisconnected";
    case 6: return "kIceConnectionClosed";
    default: return "Unknown";
    }
}

const char* ToString(webrtc::PeerConnectionInterface::IceGatheringState State)
{
    switch (static_cast<int>(State)) {
    case 0: return "kIceGatheringNew";
    case 1: return "kIceGatheringGathering";
    case 2: return "kIceGatheringComplete";
    default: return "Unknown";
    }
}

} // namespace detail

// The base gets the same three values and builds the encoder link from them. PeerConnection is
// still null here: the engine needs the session as observer first, so CreateClient fills it in
// afterwards.
FClientSession::FClientSession(FConductor& InOuter, uint64_t InClientId, bool bInInitialQualityController,
                               bool bInPublisher)
    : FClientSessionBase(InClientId, bInInitialQualityController, bInPublisher),
      Outer(InOuter),
      ClientId(InClientId),
      bInitialQualityController(bInInitialQualityController),
      bPublisher(bInPublisher)
{
    EG_LOG(LogDefault, Log, "%s: ClientId=%llu", "FClientSession", static_cast<unsigned long long>(ClientId));
}

FClientSession::~FClientSession()
{
    EG_LOG(LogDefault, Log, "%s: ClientId=%llu", "~FClientSession", static_cast<unsigned long long>(ClientId));
    // The channel knows this session by a plain observer pointer, so it is unregistered before the
    // object goes. It is taken out under the lock, but the engine is called without it.
    rtc::scoped_refptr<webrtc::DataChannelInterface> Channel = TakeDataChannel();
    if (Channel)
        Channel->UnregisterObserver();
    Channel = nullptr;
    PeerConnection = nullptr;
}

void FClientSession::DisconnectClient()
{
    bool bExpected = false;
    // The exchange succeeds once; later calls find true and change nothing. The connection itself
    // is not closed here.
    bDisconnecting.compare_exchange_strong(bExpected, true);
}

rtc::scoped_refptr<webrtc::DataChannelInterface> FClientSession::GetDataChannel() const
{
    // The caller gets a counted reference, so the channel it sends on stays alive even when
    // OnDataChannel replaces the member meanwhile.
    std::lock_guard<std::mutex> Lock(ChannelMutex);
    return DataChannel;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> FClientSession::TakeDataChannel()
{
    std::lock_guard<std::mutex> Lock(ChannelMutex);
    rtc::scoped_refptr<webrtc::DataChannelInterface> Channel = std::move(DataChannel);
    DataChannel = nullptr;
    return Channel;
}

void FClientSession::OnSuccess(webrtc::SessionDescriptionInterface* Desc)
{
    // The engine hands the description over to us.
    std::unique_ptr<webrtc::SessionDescriptionInterface> Owned(Desc);
    // Released unless a set below takes the offer over.
    std::shared_ptr<std::atomic<bool>> InFlight = OfferInFlight;
    // Clears the flag on the early returns and when there is no connection. It refers to the
    // variable InFlight itself, so once that pointer is moved into the success callback it is null
    // here and the flag stays set until the engine has answered.
    struct FRelease {
        std::shared_ptr<std::atomic<bool>>& Flag;
        ~FRelease()
        {
            if (Flag)
                Flag->store(false);
        }
    } Release{InFlight};
    if (!Owned) {
        EG_LOG(LogDefault, Error, "Failed to create answer for client %llu : %s",
               static_cast<unsigned long long>(ClientId), "no description");
        Outer.DeleteClient(ClientId);
        return;
    }
    // Closing a connection whose description is made but not yet handed
    // over hands it over from inside Close(), after the session has left
    // the conductor: it is neither set (the engine cannot finish that on a
    // closed connection and keeps it for good) nor sent to the room.
    if (PeerConnection && PeerConnection->signaling_state() == webrtc::PeerConnectionInterface::kClosed) {
        EG_LOG(LogDefault, Log, "Description for client %llu dropped: its connection is closed",
               static_cast<unsigned long long>(ClientId));
        return;
    }
    // Done before the text, the copy and the local description are taken, so that the log, the
    // room and the engine see the same description.
    if (bPublisher)
        AudioRoad::AnnounceChannels(*Owned, Outer.PublishedAudio());
    std::string Sdp;
    Owned->ToString(&Sdp);
    EG_LOG(LogDefault, Log, "Answer for client %llu : %s", static_cast<unsigned long long>(ClientId), Sdp.c_str());

    // Only a publisher's connection sends video, so only it waits for an
    // encoder; a listener entry would be paired with a later publisher's encoder.
    if (bPublisher) {
        if (FVideoEncoderFactory* Factory = Outer.VideoEncoderFactory)
            Factory->AddSession(*this);
    }

    // SetLocalDescription owns (and on a failure may destroy) the description
    // it is given, so the room service is handed a copy.
    std::unique_ptr<webrtc::SessionDescriptionInterface> Copy = Owned->Clone();
    const uint64_t Id = ClientId;
    // The callbacks below capture an id, a flag and this pointer, not the session, which may be
    // gone when they run. For a listener the pointer is null and the step that configures the
    // video senders is skipped.
    FConductor* Conductor = bPublisher ? &Outer : nullptr;
    if (PeerConnection) {
        PeerConnection->SetLocalDescription(
            rtc::make_ref_counted<FSetSessionDescriptionObserver>(
                [Conductor, Id, Flag = std::move(InFlight)] {
                    Flag->store(false);
                    if (Conductor)
                        Conductor->OnPublisherDescriptionSet(Id);
                },
                [Id, Flag = OfferInFlight](const std::string& Error) {
                    Flag->store(false);
                    EG_LOG(LogDefault, Error, "SetLocalDescription failed for client %llu : %s",
                           static_cast<unsigned long long>(Id), Error.c_str());
                })
                .get(),
            Owned.release());
    }
    if (!Copy)
        return;
    // A publisher's description is its own offer and a listener's is the answer to the room's
    // offer, hence the two paths. UE4 is started through the encoder link, which may be waited on
    // without keeping the session.
    if (bPublisher) {
        Outer.StartStreamingWhenVideoFlows(GetEncoderLink());
        Outer.OnLocalDescription(ClientId, Copy.get());
    } else {
        Outer.OnRemoteDescription(ClientId, Copy.get());
    }
}

void FClientSession::OnFailure(webrtc::RTCError Error)
{
    OnFailure(std::string(Error.message()));
}

void FClientSession::OnFailure(const std::string& Error)
{
    EG_LOG(LogDefault, Error, "Failed to create answer for client %llu : %s", static_cast<unsigned long long>(ClientId),
           Error.c_str());
    // Cleared here because no set-description observer will run after a failed creation.
    // DeleteClient then takes the session from the map and leaves closing the connection to a
    // later task, outside this callback.
    OfferInFlight->store(false);
    // The engine holds a reference to this observer until we return.
    Outer.DeleteClient(ClientId);
}

void FClientSession::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState NewState)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu, NewState=%s", "OnSignalingChange",
           static_cast<unsigned long long>(ClientId), detail::ToString(NewState));
}

void FClientSession::OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> Stream)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu, Stream=%s", "OnAddStream", static_cast<unsigned long long>(ClientId),
           Stream ? Stream->id().c_str() : "");
}

void FClientSession::OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> Stream)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu, Stream=%s", "OnRemoveStream",
           static_cast<unsigned long long>(ClientId), Stream ? Stream->id().c_str() : "");
}

void FClientSession::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> Channel)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu", "OnDataChannel", static_cast<unsigned long long>(ClientId));
    // A new channel replaces an earlier one, whose messages must no longer reach this session. A
    // null channel leaves the session with none.
    rtc::scoped_refptr<webrtc::DataChannelInterface> Old = TakeDataChannel();
    if (Old)
        Old->UnregisterObserver();
    if (!Channel)
        return;
    // Registered before the member is set and without ChannelMutex, so the engine is not called
    // with the lock held.
    Channel->RegisterObserver(this);
    std::lock_guard<std::mutex> Lock(ChannelMutex);
    DataChannel = Channel;
}

void FClientSession::OnRenegotiationNeeded()
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu", "OnRenegotiationNeeded", static_cast<unsigned long long>(ClientId));
}

void FClientSession::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState NewState)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu, NewState=%s", "OnIceConnectionChange",
           static_cast<unsigned long long>(ClientId), detail::ToString(NewState));
    // Passed on for publishers and listeners alike; the conductor acts on the publisher's failed
    // and disconnected states while logged in.
    Outer.OnClientIceConnectionChange(ClientId, NewState);
}

void FClientSession::OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState NewState)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu, NewState=%s", "OnIceGatheringChange",
           static_cast<unsigned long long>(ClientId), detail::ToString(NewState));
    // The new and gathering states are logged and go no further.
    if (NewState == webrtc::PeerConnectionInterface::kIceGatheringComplete)
        Outer.RTCConnection.trickleCandicateComplete(ClientId);
}

void FClientSession::OnIceCandidate(const webrtc::IceCandidateInterface* Candidate)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu", "OnIceCandidate", static_cast<unsigned long long>(ClientId));
    // The candidate belongs to the engine and is lent for the length of this call.
    Outer.RTCConnection.trickleCandicate(ClientId, Candidate);
}

void FClientSession::OnIceCandidatesRemoved(const std::vector<cricket::Candidate>&)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu", "OnIceCandidatesRemoved", static_cast<unsigned long long>(ClientId));
}

void FClientSession::OnIceConnectionReceivingChange(bool bReceiving)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu, Receiving=%s", "OnIceConnectionReceivingChange",
           static_cast<unsigned long long>(ClientId), detail::ToString(bReceiving));
}

void FClientSession::OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface>)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu", "OnTrack", static_cast<unsigned long long>(ClientId));
}

void FClientSession::OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface>)
{
    EG_LOG(LogDefault, Log, "%s : ClientId=%llu", "OnRemoveTrack", static_cast<unsigned long long>(ClientId));
}

// The observer interface demands this method. The conductor looks at the channel's state when a
// send is refused instead of following its changes.
void FClientSession::OnStateChange() {}

void FClientSession::OnBufferedAmountChange(uint64_t) {}

void FClientSession::OnMessage(const webrtc::DataBuffer& Buffer)
{
    // The buffer's binary flag is dropped here: text and binary messages reach the conductor as
    // plain bytes, which it must use or copy before returning.
    Outer.OnClientDataMessage(ClientId, Buffer.data.data(), static_cast<uint32_t>(Buffer.data.size()));
}

void FSetSessionDescriptionObserver::OnSuccess()
{
    // An empty callback is allowed and means that nobody waits for this outcome.
    if (SuccessCallback)
        SuccessCallback();
}

void FSetSessionDescriptionObserver::OnFailure(webrtc::RTCError Error)
{
    OnFailure(std::string(Error.message()));
}

void FSetSessionDescriptionObserver::OnFailure(const std::string& Error)
{
    if (FailureCallback)
        FailureCallback(Error);
}
