// The engine linked into our shared library must be usable: a factory with
// Opus, a peer connection and a data channel.
#include <gtest/gtest.h>

#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/create_peerconnection_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"

namespace {

// The four callbacks are pure virtual in webrtc::PeerConnectionObserver, so they need bodies
// before the class can be instantiated. The test judges by return values, not by events.
class NullObserver : public webrtc::PeerConnectionObserver {
public:
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
};

TEST(EngineLink, FactoryWithOpusPeerConnectionAndDataChannel)
{
    rtc::PhysicalSocketServer Ss;
    // Makes the calling thread an rtc::Thread that runs on Ss. Declared after Ss, it is destroyed
    // before the socket server it uses.
    rtc::AutoSocketServerThread Main(&Ss);

    // Null network and worker threads make the factory start its own; a null signaling thread
    // makes it take the current one, so Main has to exist first.
    auto Factory = webrtc::CreatePeerConnectionFactory(
        nullptr, nullptr, nullptr, nullptr,
        webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
        webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(),
        webrtc::CreateBuiltinVideoEncoderFactory(), webrtc::CreateBuiltinVideoDecoderFactory(),
        nullptr, nullptr);
    ASSERT_TRUE(Factory);

    NullObserver Observer;
    webrtc::PeerConnectionInterface::RTCConfiguration Config;
    Config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // The connection keeps a raw pointer to Observer, which is declared earlier and so outlives
    // Pc. value() may be read only after ok(), hence ASSERT and not EXPECT.
    auto Pc = Factory->CreatePeerConnectionOrError(Config, webrtc::PeerConnectionDependencies(&Observer));
    ASSERT_TRUE(Pc.ok()) << Pc.error().message();

    webrtc::DataChannelInit Init;
    auto Dc = Pc.value()->CreateDataChannelOrError("JanusDataChannel", &Init);
    ASSERT_TRUE(Dc.ok()) << Dc.error().message();
    EXPECT_EQ(Dc.value()->label(), "JanusDataChannel");
    Pc.value()->Close();
}

} // namespace
