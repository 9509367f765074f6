// The room client against Debian's stock Janus: the publisher chain from the
// websocket to the service's answer, with an offer of a real peer connection.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "JanusFixture.h"
#include "NetworkAudioCapturer.h"
#include "PrivateNetwork.h"
#include "RTCConnection.h"
#include "RoomObserverRecorder.h"
#include "VideoCapturer.h"
#include "VideoDecoder.h"
#include "VideoEncoder.h"
#include "WaitUntil.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "rtc_base/thread.h"

namespace {

// Runs one publisher session from room join to tear-down, with a real peer connection on one side
// and a live Janus on the other. The room client reports the join, which makes the peer connection
// create an offer; setting that offer locally sends it to the service and starts gathering, and
// the end of gathering is trickled. The test body waits for the answer, applies it and watches for
// the media path. Small observer types turn WebRTC's callbacks into hooks that the test fills in,
// and atomics carry the handle and the failure flag between threads.
struct FNoRequests : IVideoEncoderObserver, IVideoDecoderObserver {
    void ForceKeyFrame() override {}
    void SetRate(uint32_t, uint32_t) override {}
    void OnEncodedVideoData(const webrtc::EncodedImage&, bool, int64_t) override {}
};

struct FPeerObserver : webrtc::PeerConnectionObserver {
    std::function<void()> OnGatheringComplete;
    std::atomic<int> IceState{-1};
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState State) override
    {
        // The hook is filled in only after the peer connection exists; calling an empty
        // std::function would throw.
        if (State == webrtc::PeerConnectionInterface::kIceGatheringComplete && OnGatheringComplete)
            OnGatheringComplete();
    }
    // Candidates are not passed on one by one; only the end of gathering is reported to the
    // service.
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
    void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState State) override
    {
        IceState = static_cast<int>(State);
    }
};

// Done has to be set before CreateOffer, as it is called without a check. It receives ownership of
// the description and must hand it on.
struct FCreateObserver : webrtc::CreateSessionDescriptionObserver {
    std::function<void(webrtc::SessionDescriptionInterface*)> Done;
    void OnSuccess(webrtc::SessionDescriptionInterface* Desc) override { Done(Desc); }
    // Done is not called here, so no offer goes out and the wait for the answer runs into its 20 s
    // limit.
    void OnFailure(webrtc::RTCError Error) override { ADD_FAILURE() << "CreateOffer: " << Error.message(); }
};

// Serves the local and the remote description alike. Both members may stay empty; Failed points to
// a flag of the test, which has to outlive the observer's last callback.
struct FSetObserver : webrtc::SetSessionDescriptionObserver {
    std::function<void()> Done;
    std::atomic<bool>* Failed = nullptr;
    void OnSuccess() override
    {
        if (Done)
            Done();
    }
    void OnFailure(webrtc::RTCError Error) override
    {
        ADD_FAILURE() << "SetDescription: " << Error.message();
        // ADD_FAILURE records the error but ends no wait; the flag lets a waiting test body stop
        // early.
        if (Failed)
            *Failed = true;
    }
};

} // namespace

TEST(RtcJanus, PublisherChainReachesTheServiceAnswer)
{
    if (!FJanusFixture::Installed())
        GTEST_SKIP() << "Debian's janus is not installed (" << FJanusFixture::kJanusBinary << ")";
    std::string Why;
    // Janus offers candidates only on non-loopback interfaces: run in a private namespace.
    ASSERT_TRUE(EnterPrivateNetwork(&Why)) << "needs a private network namespace (root): " << Why;

    // Comes after the namespace is entered: processes and threads started from here on inherit it,
    // so Janus and the peer connection share one network.
    FJanusFixture Janus;
    ASSERT_TRUE(Janus.Start(&Why)) << Why;

    FNoRequests NoRequests;
    std::unique_ptr<rtc::Thread> Signaling = rtc::Thread::CreateWithSocketServer();
    Signaling->Start();
    rtc::scoped_refptr<FNetworkAudioCapturer> Audio = rtc::make_ref_counted<FNetworkAudioCapturer>();
    rtc::scoped_refptr<FNetworkVideoCapturer> Source = rtc::make_ref_counted<FNetworkVideoCapturer>();
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> Factory;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> Pc;
    FPeerObserver PcObserver;
    // No threads are passed to the factory, so it takes the current one for signalling. Building
    // it inside this call makes that thread Signaling.
    Signaling->BlockingCall([&] {
        Factory = webrtc::CreatePeerConnectionFactory(
            nullptr, nullptr, nullptr, Audio, webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
            webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(),
            std::make_unique<FVideoEncoderFactory>(NoRequests), std::make_unique<FVideoDecoderFactory>(NoRequests),
            nullptr, nullptr);
        // A return leaves only the lambda, so failures show up as null pointers, which the
        // assertion after the call checks.
        if (!Factory)
            return;
        webrtc::PeerConnectionInterface::RTCConfiguration Config;
        Config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
        auto Created = Factory->CreatePeerConnectionOrError(Config, webrtc::PeerConnectionDependencies(&PcObserver));
        if (!Created.ok())
            return;
        Pc = Created.MoveValue();
        Pc->AddTrack(Factory->CreateVideoTrack("video", Source.get()), {"stream"});
        Pc->AddTrack(Factory->CreateAudioTrack("audio", Factory->CreateAudioSource(cricket::AudioOptions()).get()),
                     {"stream"});
    });
    ASSERT_TRUE(Factory && Pc);

    roomtest::FRoomObserverRecorder Obs;
    FRTCConnection Conn(Obs);
    Conn.CaFile = "";
    Conn.UserId = "78";
    Conn.RoomName = "lobby";
    Conn.AppId = "app1";
    Conn.Token = "tok";
    // Keepalives every second, so the service's acks are seen within the test.
    FRTCConnection::FTimeouts Short;
    // 20 steps make one second, so a step is 50 ms.
    Short.KeepAliveSteps = 20;
    Conn.SetTimeouts(Short);
    // Stored before the offer task is posted, so each later step of the chain reads the joined
    // handle.
    std::atomic<uint64_t> Handle{0};
    std::atomic<bool> Failed{false};
    // The conductor's part: on "joined", offer; when gathering ends, trickle the end.
    PcObserver.OnGatheringComplete = [&] { Conn.trickleCandicateComplete(Handle); };
    auto OnCreated = rtc::make_ref_counted<FCreateObserver>();
    auto OnLocalSet = rtc::make_ref_counted<FSetObserver>();
    OnLocalSet->Failed = &Failed;
    OnLocalSet->Done = [&] { Conn.publisherCreateOffer(Handle, const_cast<webrtc::SessionDescriptionInterface*>(
                                                                   Pc->local_description())); };
    OnCreated->Done = [&](webrtc::SessionDescriptionInterface* Offer) {
        // Takes ownership of the offer and starts gathering.
        Pc->SetLocalDescription(OnLocalSet.get(), Offer);
    };
    Obs.OnCall = [&](const std::string& Call) {
        if (Call.rfind("onPublisherJoined(", 0) != 0)
            return;
        // The prefix is 18 characters long, so "onPublisherJoined(42)" leaves "42)"; stoull stops
        // at the bracket and gives 42.
        Handle = std::stoull(Call.substr(18));
        // Posted rather than called blocking, so the thread that reports the join is not held up
        // by the offer.
        Signaling->PostTask([&] {
            Pc->CreateOffer(OnCreated.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
        });
    };

    // Connect comes last, because a join report that arrived before the hooks were set would start
    // no offer.
    Conn.Connect(Janus.Url());
    ASSERT_TRUE(Obs.WaitForPrefix("onPublisherJoined(", 1, 10000)) << ::testing::PrintToString(Obs.Calls())
                                                                     << Janus.Output();
    ASSERT_TRUE(Obs.WaitForPrefix("onPublisherRemoteJsep(", 1, 20000))
        << ::testing::PrintToString(Obs.Calls()) << Janus.Output();
    EXPECT_EQ(Obs.Matching("onPublisherRemoteJsep(").front(), "onPublisherRemoteJsep(" + std::to_string(Handle) +
                                                                  ",answer)");
    EXPECT_FALSE(Failed);
    EXPECT_TRUE(Obs.Matching("onRTCError").empty()) << ::testing::PrintToString(Obs.Calls());
    Json::Value Jsep = Obs.LastPublisherJsep;
    // A missing "sdp" reads as a JSON null, which fails here before the text is used.
    ASSERT_TRUE(Jsep["sdp"].isString());
    const std::string AnswerSdp = Jsep["sdp"].asString();
    // An SDP answer accepts codecs out of the offer, so finding both names shows that the video
    // and the audio codec were agreed on.
    EXPECT_NE(AnswerSdp.find("H264"), std::string::npos) << AnswerSdp;
    EXPECT_NE(AnswerSdp.find("opus"), std::string::npos) << AnswerSdp;
    EXPECT_NE(AnswerSdp.find("127.0.0.1"), std::string::npos) << AnswerSdp;

    // The answer applies to the peer connection.
    std::atomic<bool> RemoteSet{false};
    auto OnRemoteSet = rtc::make_ref_counted<FSetObserver>();
    OnRemoteSet->Failed = &Failed;
    OnRemoteSet->Done = [&] { RemoteSet = true; };
    Signaling->PostTask([&] {
        webrtc::SdpParseError Error;
        auto Answer = webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, AnswerSdp, &Error);
        // A null answer means the text did not parse. Setting Failed ends the wait below at once
        // instead of after 10 s.
        if (!Answer) {
            ADD_FAILURE() << "answer does not parse: " << Error.description;
            Failed = true;
            return;
        }
        Pc->SetRemoteDescription(OnRemoteSet.get(), Answer.release());
    });
    // Either flag ends the wait; the two checks that follow tell which one it was.
    ASSERT_TRUE(WaitUntil([&] { return RemoteSet.load() || Failed.load(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(RemoteSet);
    EXPECT_FALSE(Failed);
    // With the end of gathering trickled, the media path comes up.
    EXPECT_TRUE(Obs.WaitFor("onRTCWebrtcUp(0)", 1, 15000)) << ::testing::PrintToString(Obs.Calls());

    // The service acknowledges our keepalives (a missing ack would report a
    // disconnect after two periods) and takes the tear-down requests.
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    // 2600 ms is past the two one-second periods, so a missing ack would have been reported by
    // now.
    EXPECT_EQ(Obs.Count("OnCirrusDisconnected()"), 0u) << ::testing::PrintToString(Obs.Calls());
    Conn.unpublish(Handle);
    Conn.detach(Handle);
    // Leaves time for error replies to the two requests to arrive before the checks look for them.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Obs.Matching("onRTCError").empty()) << ::testing::PrintToString(Obs.Calls());
    EXPECT_EQ(Obs.Count("OnCirrusDisconnected()"), 0u);

    Conn.Disconnect();
    // The peer connection holds a plain pointer to PcObserver, which is declared after Pc and so
    // destroyed before it. Releasing Pc here, on its signalling thread, ends the callbacks while
    // the observer still exists.
    Signaling->BlockingCall([&] {
        Pc->Close();
        Pc = nullptr;
        Factory = nullptr;
    });
}
