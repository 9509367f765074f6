// The whole video road in one process: x264 access units go in through the
// capturer, the pass-through encoder sends them, a second peer connection
// receives them and its pass-through decoder hands them out byte for byte;
// key-frame requests of the receiver reach the encoder's observer. Runs in a
// private network namespace (only 127.0.0.1).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientSessionBase.h"
#include "NetworkAudioCapturer.h"
#include "PrivateNetwork.h"
#include "SdpObservers.h"
#include "VideoCapturer.h"
#include "VideoDecoder.h"
#include "VideoEncoder.h"
#include "WaitUntil.h"
#include "X264TestEncoder.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "rtc_base/thread.h"

namespace PixelStreamingProtocol {
enum class EToProxyMsg : uint8_t;
}

namespace {

using Bytes = std::vector<uint8_t>;


// Stands for the source's end of the key-frame path. Requests only grows, so the test can compare
// before and after; bIdrWanted is a latch the feeder clears, so several requests between two
// pictures end in one IDR.
class FEncoderObserver : public IVideoEncoderObserver {
public:
    void ForceKeyFrame() override
    {
        ++Requests;
        bIdrWanted = true;
    }
    void SetRate(uint32_t, uint32_t) override {}
    std::atomic<int> Requests{0};
    std::atomic<bool> bIdrWanted{false};
};

class FDecoderObserver : public IVideoDecoderObserver {
public:
    void ForceKeyFrame() override {}
    void SetRate(uint32_t, uint32_t) override {}
    void OnEncodedVideoData(const webrtc::EncodedImage& Image, bool, int64_t) override
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        Frames.emplace_back(Image.data(), Image.data() + Image.size());
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        return Frames.size();
    }
    // Hands out a copy, so the caller can walk through the frames without holding the lock while
    // more arrive.
    std::vector<Bytes> Snapshot()
    {
        std::lock_guard<std::mutex> Lock(Mutex);
        return Frames;
    }
    std::mutex Mutex;
    std::vector<Bytes> Frames;
};

class FPeerObserver : public webrtc::PeerConnectionObserver {
public:
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState State) override
    {
        if (State == webrtc::PeerConnectionInterface::kIceGatheringComplete)
            bGatheringComplete = true;
    }
    // Single candidates need no handling: CreateAndApply waits until gathering is complete and
    // then reads a description that already holds them.
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
    std::atomic<bool> bGatheringComplete{false};
};

class FNullSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    void OnFrame(const webrtc::VideoFrame&) override {}
};

class FPublisherSession : public FClientSessionBase {
public:
    FPublisherSession() : FClientSessionBase(1, true, true) {}
};

// Blocks until the observer has the result, and passes ownership of Desc to the peer connection.
// It must not run on the signalling thread: the observer is called back there, and waiting on that
// thread would keep the callback from running.
bool SetLocal(webrtc::PeerConnectionInterface& Pc, webrtc::SessionDescriptionInterface* Desc)
{
    auto Observer = rtc::make_ref_counted<FSetObserver>();
    auto Done = Observer->Result.get_future();
    Pc.SetLocalDescription(Observer.get(), Desc);
    return Done.get();
}

bool SetRemote(webrtc::PeerConnectionInterface& Pc, webrtc::SdpType Type, const std::string& Sdp)
{
    webrtc::SdpParseError Error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> Desc = webrtc::CreateSessionDescription(Type, Sdp, &Error);
    if (!Desc) {
        ADD_FAILURE() << Error.description;
        return false;
    }
    auto Observer = rtc::make_ref_counted<FSetObserver>();
    auto Done = Observer->Result.get_future();
    Pc.SetRemoteDescription(Observer.get(), Desc.release());
    return Done.get();
}

// Applies a created description and returns it with all candidates.
std::string CreateAndApply(webrtc::PeerConnectionInterface& Pc, FPeerObserver& Observer, bool bOffer)
{
    auto Create = rtc::make_ref_counted<FCreateObserver>();
    auto Created = Create->Result.get_future();
    if (bOffer)
        Pc.CreateOffer(Create.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    else
        Pc.CreateAnswer(Create.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    // A null description and a failed SetLocal both end in an empty string, which the callers
    // assert against.
    webrtc::SessionDescriptionInterface* Desc = Created.get();
    if (!Desc || !SetLocal(Pc, Desc))
        return {};
    // Applying the local description starts the gathering, so the wait can only come after it. The
    // flag never goes back to false, so one observer serves one negotiation.
    if (!WaitUntil([&] { return Observer.bGatheringComplete.load(); }, std::chrono::seconds(10)))
        return {};
    std::string Sdp;
    // Read back from the connection, because Desc was given away above and was made before there
    // were candidates.
    Pc.local_description()->ToString(&Sdp);
    return Sdp;
}

TEST(MediaLoopback, H264PassesThroughByteForByteAndKeyFrameRequestsReachTheSource)
{
    std::string Why;
    // On Linux a thread passes its network namespace on to the threads it starts, so this comes
    // before the signalling thread and the peer connections exist.
    if (!EnterPrivateNetwork(&Why))
        GTEST_SKIP() << "needs a private network namespace: " << Why;

    FX264TestEncoder X264;
    ASSERT_TRUE(X264.IsOpen());

    FEncoderObserver EncoderObserver;
    FDecoderObserver DecoderObserver;
    FPublisherSession Session;
    FPeerObserver SenderObserver, ReceiverObserver;
    FNullSink Sink;

    std::unique_ptr<rtc::Thread> Signaling = rtc::Thread::CreateWithSocketServer();
    Signaling->Start();

    rtc::scoped_refptr<FNetworkAudioCapturer> Audio = rtc::make_ref_counted<FNetworkAudioCapturer>();
    rtc::scoped_refptr<FNetworkVideoCapturer> Source = rtc::make_ref_counted<FNetworkVideoCapturer>();
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> Factory;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> Sender, Receiver;
    FVideoEncoderFactory* EncoderFactory = nullptr;

    // The factory gets no threads and adopts the current one for signalling, so creating it inside
    // this call makes Signaling that thread. A failure can only return from the lambda; the null
    // pointers carry it to the ASSERT behind the call.
    Signaling->BlockingCall([&] {
        auto Encoders = std::make_unique<FVideoEncoderFactory>(EncoderObserver);
        EncoderFactory = Encoders.get();
        Factory = webrtc::CreatePeerConnectionFactory(
            nullptr, nullptr, nullptr, Audio, webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
            webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), std::move(Encoders),
            std::make_unique<FVideoDecoderFactory>(DecoderObserver), nullptr, nullptr);
        if (!Factory)
            return;
        webrtc::PeerConnectionInterface::RTCConfiguration Config;
        Config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
        auto S = Factory->CreatePeerConnectionOrError(Config, webrtc::PeerConnectionDependencies(&SenderObserver));
        auto R = Factory->CreatePeerConnectionOrError(Config, webrtc::PeerConnectionDependencies(&ReceiverObserver));
        if (!S.ok() || !R.ok())
            return;
        Sender = S.MoveValue();
        Receiver = R.MoveValue();
        auto Track = Factory->CreateVideoTrack("video", Source.get());
        Sender->AddTrack(Track, {"stream"});
    });
    ASSERT_TRUE(Factory && Sender && Receiver);
    EncoderFactory->AddSession(Session);

    // The order is fixed: the receiver can answer only after it has the offer, and the sender
    // needs the answer to finish. Both texts carry their candidates, so nothing else is exchanged.
    const std::string Offer = CreateAndApply(*Sender, SenderObserver, true);
    ASSERT_FALSE(Offer.empty());
    ASSERT_TRUE(SetRemote(*Receiver, webrtc::SdpType::kOffer, Offer));
    const std::string Answer = CreateAndApply(*Receiver, ReceiverObserver, false);
    ASSERT_FALSE(Answer.empty());
    ASSERT_TRUE(SetRemote(*Sender, webrtc::SdpType::kAnswer, Answer));

    rtc::scoped_refptr<webrtc::VideoTrackInterface> Remote;
    // The receiver added no track itself; applying the offer created its transceiver. The media
    // type is checked first because it makes the downcast to a video track valid.
    Signaling->BlockingCall([&] {
        for (const auto& Transceiver : Receiver->GetTransceivers())
            if (Transceiver->media_type() == cricket::MEDIA_TYPE_VIDEO)
                Remote = rtc::scoped_refptr<webrtc::VideoTrackInterface>(
                    static_cast<webrtc::VideoTrackInterface*>(Transceiver->receiver()->track().get()));
    });
    ASSERT_TRUE(Remote);
    Remote->AddOrUpdateSink(&Sink, rtc::VideoSinkWants());

    // UE4's part: a frame every 33 ms, an IDR picture only when asked for.
    std::mutex SentMutex;
    // Maps the full bytes of an access unit to its place in the sending order. The order check at
    // the end relies on no two units being equal, since emplace keeps the first number.
    std::map<Bytes, size_t> Sent;
    std::atomic<bool> bStop{false};
    std::thread Feeder([&] {
        // The natural first picture is an IDR: hold it back, so every key
        // frame that travels was asked for.
        X264.Encode();
        for (size_t N = 0; !bStop.load(); ++N) {
            // Reads and clears the request in one step; with a separate load and store, a request
            // arriving between them would be lost.
            const Bytes Au = X264.Encode(EncoderObserver.bIdrWanted.exchange(false));
            {
                std::lock_guard<std::mutex> Lock(SentMutex);
                Sent.emplace(Au, N);
            }
            Source->ProcessPacket(static_cast<PixelStreamingProtocol::EToProxyMsg>(3), Au.data(),
                                  static_cast<uint32_t>(Au.size()));
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });

    // Twenty frames are about 20 x 33 = 660 ms of pictures; the 30 s are only a limit. From here
    // to the join the checks are EXPECT, because leaving the test with Feeder still joinable would
    // end the process.
    const bool bReceived = WaitUntil([&] { return DecoderObserver.Count() >= 20; }, std::chrono::seconds(30));
    EXPECT_TRUE(bReceived) << DecoderObserver.Count() << " frames received";
    EXPECT_GE(EncoderObserver.Requests.load(), 1);

    // The receiver asks for a key frame: it must reach UE4's side.
    const int RequestsBefore = EncoderObserver.Requests.load();
    auto CountIdrs = [&] {
        int N = 0;
        for (const Bytes& F : DecoderObserver.Snapshot())
            N += FX264TestEncoder::HasIdr(F);
        return N;
    };
    // Both counts are taken before the request, so a rise shows the whole round trip: first the
    // request at the encoder's observer, then a new IDR at the decoder.
    const int IdrsBefore = CountIdrs();
    Remote->GetSource()->GenerateKeyFrame();
    EXPECT_TRUE(WaitUntil([&] { return EncoderObserver.Requests.load() > RequestsBefore; }, std::chrono::seconds(10)));
    EXPECT_TRUE(WaitUntil([&] { return CountIdrs() > IdrsBefore; }, std::chrono::seconds(10)));

    bStop = true;
    Feeder.join();

    const std::vector<Bytes> Received = DecoderObserver.Snapshot();
    ASSERT_FALSE(Received.empty());
    EXPECT_TRUE(FX264TestEncoder::HasIdr(Received.front()));
    size_t Last = 0;
    bool bFirst = true;
    std::lock_guard<std::mutex> Lock(SentMutex);
    // Lost frames are allowed, changed or reordered ones are not: the numbers 4, 5, 7 pass, while
    // 4, 7, 5 fails at the third. bFirst exempts the first frame, whose number may be 0 and so not
    // greater than the initial Last.
    for (size_t I = 0; I < Received.size(); ++I) {
        const auto It = Sent.find(Received[I]);
        ASSERT_NE(It, Sent.end()) << "received frame " << I << " (" << Received[I].size()
                                  << " bytes) is not byte-identical to any access unit sent";
        EXPECT_TRUE(bFirst || It->second > Last) << "frame " << I << " out of order";
        Last = It->second;
        bFirst = false;
    }

    Remote->RemoveSink(&Sink);
    Remote = nullptr;
    // The connections are closed and released before the factory that made them, all on the
    // signalling thread. Signaling can stop only afterwards, since this call needs it running.
    // EncoderFactory must not be used once Factory is gone.
    Signaling->BlockingCall([&] {
        Sender->Close();
        Receiver->Close();
        Sender = nullptr;
        Receiver = nullptr;
        Factory = nullptr;
    });
    Signaling->Stop();
}

} // namespace
