// UE4's packets on real channels: the proxy publishes to a peer connection
// of the test (standing in for the room service's media side, with the
// scripted room server carrying the descriptions); packets of type 4 and 5
// arriving on the UE4 socket reach the data channels, and the video from the
// first access unit after "start" on reaches the remote side. Runs in a
// private network namespace (only 127.0.0.1).

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ClientSession.h"
#include "CmdLine.h"
#include "Conductor.h"
#include "ConductorLoop.h"
#include "FakeUE4.h"
#include "LogCapture.h"
#include "NetworkAudioCapturer.h"
#include "PrivateNetwork.h"
#include "ScriptedRoomServer.h"
#include "SdpObservers.h"
#include "VideoDecoder.h"
#include "X264TestEncoder.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"

using conductortest::FConductorLoop;
using conductortest::WaitFor;
using namespace std::chrono_literals;

namespace {

// Records the messages of one data channel. It registers itself on construction and unregisters on
// destruction, so it must be destroyed while the channel can still take that call; holding a
// reference to the channel ensures that the object exists. WebRTC delivers messages on a thread of
// its own while the test polls, hence the lock and the copies from Snapshot().
class FChannelRecorder : public webrtc::DataChannelObserver {
public:
    explicit FChannelRecorder(rtc::scoped_refptr<webrtc::DataChannelInterface> InChannel) : Channel(InChannel)
    {
        Channel->RegisterObserver(this);
    }
    ~FChannelRecorder() override { Channel->UnregisterObserver(); }
    void OnStateChange() override {}
    void OnMessage(const webrtc::DataBuffer& Buffer) override
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        // The bytes are copied because the buffer is only lent for the callback. Passing the size
        // keeps zero bytes inside a message.
        Messages.push_back({std::string(Buffer.data.cdata<char>(), Buffer.data.size()), Buffer.binary});
    }
    struct FMessage {
        std::string Bytes;
        bool bBinary;
    };
    std::vector<FMessage> Snapshot()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return Messages;
    }
    rtc::scoped_refptr<webrtc::DataChannelInterface> Channel;

private:
    std::mutex Mtx;
    std::vector<FMessage> Messages;
};

// Collects what the remote connection reports: channels opened by the other side, in order of
// arrival, and the end of candidate gathering. Individual candidates are ignored, because Answer()
// reads them all from the finished description.
class FRemoteObserver : public webrtc::PeerConnectionObserver {
public:
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> Channel) override
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        // The recorder is created inside the callback, so it is registered before control returns
        // to WebRTC.
        Opened.push_back(std::make_unique<FChannelRecorder>(Channel));
    }
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState State) override
    {
        if (State == webrtc::PeerConnectionInterface::kIceGatheringComplete)
            bGatheringComplete = true;
    }
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
    FChannelRecorder* Channel(size_t I)
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return I < Opened.size() ? Opened[I].get() : nullptr;
    }
    std::atomic<bool> bGatheringComplete{false};
    std::mutex Mtx;
    std::vector<std::unique_ptr<FChannelRecorder>> Opened;
};

// The remote side's pass-through decoder hands out what arrives, unchanged.
class FReceivedUnits : public IVideoDecoderObserver {
public:
    void ForceKeyFrame() override {}
    void SetRate(uint32_t, uint32_t) override {}
    void OnEncodedVideoData(const webrtc::EncodedImage& Image, bool, int64_t) override
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Units.emplace_back(Image.data(), Image.data() + Image.size());
    }
    std::vector<std::vector<uint8_t>> Snapshot()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return Units;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Units.clear();
    }

private:
    std::mutex Mtx;
    std::vector<std::vector<uint8_t>> Units;
};

// The remote media side's engine, made once for the process and shared by
// the tests: a factory per test would only add its start-up.
struct FRemoteEngine {
    FRemoteEngine()
    {
        Signaling.Start();
        Signaling.BlockingCall([&] {
            Factory = webrtc::CreatePeerConnectionFactory(
                nullptr, nullptr, nullptr, rtc::make_ref_counted<FNetworkAudioCapturer>(),
                webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
                webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(),
                webrtc::CreateBuiltinVideoEncoderFactory(), std::make_unique<FVideoDecoderFactory>(Received), nullptr,
                nullptr);
        });
    }
    rtc::Thread Signaling{std::make_unique<rtc::PhysicalSocketServer>()};
    FReceivedUnits Received;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> Factory;
};

FRemoteEngine& RemoteEngine()
{
    static FRemoteEngine* const Engine = new FRemoteEngine;
    return *Engine;
}

// The answer of the remote side to Offer, with all its candidates.
std::string Answer(webrtc::PeerConnectionInterface& Pc, FRemoteObserver& Observer, const std::string& Offer)
{
    // Runs the steps in the order WebRTC demands: set the offer, create the answer, set it
    // locally. Each step blocks on a future filled by an observer, so this must not run on the
    // signalling thread, which has to stay free to deliver the results. Any failure gives an empty
    // string.
    webrtc::SdpParseError Error;
    auto Remote = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, Offer, &Error);
    if (!Remote)
        return {};
    auto SetRemote = rtc::make_ref_counted<FSetObserver>();
    auto RemoteSet = SetRemote->Result.get_future();
    // The raw pointer passes ownership of the description to the connection, as it does for Desc
    // further down.
    Pc.SetRemoteDescription(SetRemote.get(), Remote.release());
    if (!RemoteSet.get())
        return {};
    auto Create = rtc::make_ref_counted<FCreateObserver>();
    auto Created = Create->Result.get_future();
    Pc.CreateAnswer(Create.get(), webrtc::PeerConnectionInterface::RTCOfferAnswerOptions());
    webrtc::SessionDescriptionInterface* Desc = Created.get();
    if (!Desc)
        return {};
    auto SetLocal = rtc::make_ref_counted<FSetObserver>();
    auto LocalSet = SetLocal->Result.get_future();
    Pc.SetLocalDescription(SetLocal.get(), Desc);
    if (!LocalSet.get() || !WaitFor([&] { return Observer.bGatheringComplete.load(); }))
        return {};
    std::string Sdp;
    // Read back only after gathering has finished, so the text contains the candidates. The
    // description made by CreateAnswer would lack them, and nothing here sends them separately.
    Pc.local_description()->ToString(&Sdp);
    return Sdp;
}

bool ConfigureProxy(std::vector<std::string> Args)
{
    // Inserted before the pointers are collected, since it moves the strings. Args lives until the
    // parse has returned.
    Args.insert(Args.begin(), "velkproxy");
    std::vector<char*> Argv;
    for (std::string& A : Args)
        Argv.push_back(A.data());
    Argv.push_back(nullptr);
    return ParseParameters(static_cast<int>(Args.size()), Argv.data());
}

} // namespace

// The proxy, with a fake UE4 and the scripted room server, publishes to a
// peer connection of the test, which answers as the room's media side would.
class ConductorData : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string Why;
        if (!EnterPrivateNetwork(&Why))
            GTEST_SKIP() << "needs a private network namespace: " << Why;

        ASSERT_TRUE(Server.Start());
        ASSERT_TRUE(UE4.StartListening());
        ASSERT_TRUE(ConfigureProxy({"-UE4=127.0.0.1:" + std::to_string(UE4.Port()), "-RTC=" + Server.Url(),
                                    "-ROOMNAME=lobby", "-UID=4242", "-DATACHANNEL", "-dbgwindow=None"}));
        Proxy.Start([] { return new FConductor(); });

        ASSERT_TRUE(Server.WaitForKind("message:configure", 1, 10000));
        const Json::Value Configure = Server.RequestsOfKind("message:configure")[0];
        Handle = Configure["handle_id"].asUInt64();
        const std::string Offer = Configure["jsep"]["sdp"].asString();
        ASSERT_NE(Offer.find("m=application"), std::string::npos) << "the offer carries the data channel";

        // The remote media side.
        Signaling = &RemoteEngine().Signaling;
        Received = &RemoteEngine().Received;
        Received->Clear();
        Signaling->BlockingCall([&] {
            webrtc::PeerConnectionInterface::RTCConfiguration Config;
            Config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
            auto Made = RemoteEngine().Factory->CreatePeerConnectionOrError(Config,
                                                                            webrtc::PeerConnectionDependencies(&Remote));
            if (Made.ok())
                Pc = Made.MoveValue();
        });
        ASSERT_TRUE(Pc);
        const std::string AnswerSdp = Answer(*Pc, Remote, Offer);
        ASSERT_FALSE(AnswerSdp.empty());

        Json::Value Event(Json::objectValue);
        Event["janus"] = "event";
        Event["sender"] = Json::UInt64(Handle);
        Event["plugindata"]["plugin"] = "janus.plugin.videoroom";
        Event["plugindata"]["data"]["videoroom"] = "event";
        Event["plugindata"]["data"]["configured"] = "ok";
        Event["jsep"]["type"] = "answer";
        Event["jsep"]["sdp"] = AnswerSdp;
        ASSERT_TRUE(Server.SendJson(Event));
    }

    void TearDown() override
    {
        Proxy.Stop();
        if (!Signaling)
            return;
        // Channel proxies end on their signalling thread.
        Signaling->BlockingCall([&] {
            Remote.Opened.clear();
            if (Pc)
                Pc->Close();
            Pc = nullptr;
        });
    }

    roomtest::FScriptedRoomServer Server;
    fakeue4::FFakeUE4 UE4;
    FConductorLoop Proxy;
    uint64_t Handle = 0;
    FReceivedUnits* Received = nullptr;
    FRemoteObserver Remote;
    rtc::Thread* Signaling = nullptr;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> Pc;
};

TEST_F(ConductorData, UE4DataPacketsReachTheRoomChannelAndThePeerChannels)
{
    // The publisher's own channel opens on the remote side.
    ASSERT_TRUE(WaitFor([&] {
        FChannelRecorder* C = Remote.Channel(0);
        return C && C->Channel->state() == webrtc::DataChannelInterface::kOpen;
    }, 20s));
    EXPECT_EQ(Remote.Channel(0)->Channel->label(), "JanusDataChannel");
    ASSERT_TRUE(UE4.WaitForStreaming(true, 10000ms));

    // Type 4, from the UE4 socket: to the room channel, unchanged.
    const std::string Room = "room data";
    ASSERT_TRUE(UE4.SendFrame(4, Room.data(), Room.size()));
    ASSERT_TRUE(WaitFor([&] { return !Remote.Channel(0)->Snapshot().empty(); }, 10s));
    EXPECT_EQ(Remote.Channel(0)->Snapshot()[0].Bytes, Room);
    EXPECT_TRUE(Remote.Channel(0)->Snapshot()[0].bBinary);

    // A channel the remote side opens belongs to the session; type 5 reaches
    // it behind the prefix 1.
    rtc::scoped_refptr<webrtc::DataChannelInterface> PeerChannel;
    Signaling->BlockingCall([&] {
        webrtc::DataChannelInit Init;
        auto Made = Pc->CreateDataChannelOrError("peer", &Init);
        if (Made.ok())
            PeerChannel = Made.MoveValue();
    });
    ASSERT_TRUE(PeerChannel);
    auto PeerMessages = std::make_unique<FChannelRecorder>(PeerChannel);
    ASSERT_TRUE(WaitFor([&] {
        bool bReady = false;
        Proxy.Run([&] {
            FClientSession* S = Proxy.Get().GetClientSession(Handle);
            auto C = S ? S->GetDataChannel() : nullptr;
            bReady = C && C->state() == webrtc::DataChannelInterface::kOpen;
        });
        return bReady;
    }, 20s));
    const std::string Peer = "xyz";
    ASSERT_TRUE(UE4.SendFrame(5, Peer.data(), Peer.size()));
    ASSERT_TRUE(WaitFor([&] { return !PeerMessages->Snapshot().empty(); }, 10s));
    EXPECT_EQ(PeerMessages->Snapshot()[0].Bytes, std::string("\x01xyz", 4));
    EXPECT_EQ(Remote.Channel(0)->Snapshot().size(), 1u) << "type 5 does not go to the room channel";

    // Messages above the limit the transport negotiated are dropped with a
    // log line; the channels stay open and take what follows. Two engines
    // agree on more than the 64 KiB default, so the limit is the real one.
    size_t Limit = 0;
    Signaling->BlockingCall([&] {
        auto Sctp = Pc->GetSctpTransport();
        auto Max = Sctp ? Sctp->Information().MaxMessageSize() : absl::nullopt;
        Limit = Max ? static_cast<size_t>(*Max) : 0;
    });
    ASSERT_GT(Limit, FConductor::DefaultDataMessageLimit);
    FLogCapture Log;
    auto Dropped = [&](size_t Size) {
        return "data message of " + std::to_string(Size) + " bytes dropped";
    };
    const std::string AtLimit(Limit, 'a'), OverLimit(Limit + 1, 'o');
    ASSERT_TRUE(UE4.SendFrame(4, OverLimit.data(), OverLimit.size()));
    ASSERT_TRUE(UE4.SendFrame(4, AtLimit.data(), AtLimit.size()));
    ASSERT_TRUE(WaitFor([&] { return Remote.Channel(0)->Snapshot().size() >= 2; }, 10s));
    Proxy.Get().sendData(OverLimit.data(), static_cast<int>(OverLimit.size()));
    Proxy.Get().sendData("after", 5);
    ASSERT_TRUE(WaitFor([&] { return Remote.Channel(0)->Snapshot().size() >= 3; }, 10s));
    // Type 5 adds a byte: a payload one short of the limit fills it.
    const std::string PeerAtLimit(Limit - 1, 'p'), PeerOverLimit(Limit, 'q');
    ASSERT_TRUE(UE4.SendFrame(5, PeerOverLimit.data(), PeerOverLimit.size()));
    ASSERT_TRUE(UE4.SendFrame(5, PeerAtLimit.data(), PeerAtLimit.size()));
    ASSERT_TRUE(UE4.SendFrame(5, "later", 5));
    ASSERT_TRUE(WaitFor([&] { return PeerMessages->Snapshot().size() >= 3; }, 10s));
    // Compared by length and content: printing them would flood the log.
    auto Sizes = [](const std::vector<FChannelRecorder::FMessage>& Got) {
        std::vector<size_t> N;
        for (const auto& M : Got)
            N.push_back(M.Bytes.size());
        return N;
    };
    const auto RoomGot = Remote.Channel(0)->Snapshot();
    ASSERT_EQ(Sizes(RoomGot), (std::vector<size_t>{Room.size(), Limit, 5}));
    EXPECT_TRUE(RoomGot[1].Bytes == AtLimit);
    EXPECT_EQ(RoomGot[2].Bytes, "after");
    const auto PeerGot = PeerMessages->Snapshot();
    ASSERT_EQ(Sizes(PeerGot), (std::vector<size_t>{4, Limit, 6}));
    EXPECT_TRUE(PeerGot[1].Bytes == "\x01" + PeerAtLimit);
    EXPECT_EQ(PeerGot[2].Bytes, "\x01later");
    EXPECT_EQ(Log.Count(Dropped(Limit + 1)), 3u);
    EXPECT_EQ(Remote.Channel(0)->Channel->state(), webrtc::DataChannelInterface::kOpen);
    EXPECT_EQ(PeerChannel->state(), webrtc::DataChannelInterface::kOpen);

    Signaling->BlockingCall([&] {
        PeerMessages.reset();
        PeerChannel = nullptr;
    });
}

// A subscriber that is there when UE4 is started gets the stream from its
// first access unit, the opening IDR, on: "start" waits until the engine
// encodes (it drops every frame before it has a bitrate).
TEST_F(ConductorData, TheFirstAccessUnitAfterStartReachesASubscriberThatIsThere)
{
    // A key frame every 10 units and one to end with: on a busy machine the
    // remote engine can lose a unit or find it late, and it then skips to
    // the next key frame.
    FX264TestEncoder::FOptions Options;
    Options.KeyInterval = 10;
    FX264TestEncoder X264(Options);
    ASSERT_TRUE(X264.IsOpen());
    std::vector<std::vector<uint8_t>> Units;
    for (int I = 0; I < 30; ++I)
        Units.push_back(X264.Encode(I == 29));
    ASSERT_TRUE(FX264TestEncoder::HasIdr(Units[0]));

    ASSERT_TRUE(UE4.WaitForStreaming(true, 20000ms));
    for (const std::vector<uint8_t>& Unit : Units) {
        ASSERT_TRUE(UE4.SendFrame(1, Unit.data(), Unit.size()));
        std::this_thread::sleep_for(16ms);
    }
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<std::vector<uint8_t>> Got = Received->Snapshot();
        return !Got.empty() && Got.back() == Units.back();
    }, 10s)) << Received->Snapshot().size() << " of " << Units.size() << " units arrived, the last not";
    // The first unit arrives, and every unit after it is the next one sent,
    // byte for byte, but where a key frame resumes the stream.
    const std::vector<std::vector<uint8_t>> Got = Received->Snapshot();
    ASSERT_TRUE(Got[0] == Units[0]) << "the first unit of " << Got[0].size() << " bytes";
    size_t Previous = 0;
    for (size_t I = 1; I < Got.size(); ++I) {
        const auto Found = std::find(Units.begin() + static_cast<long>(Previous) + 1, Units.end(), Got[I]);
        ASSERT_NE(Found, Units.end()) << "unit " << I << " of " << Got[I].size() << " bytes, after unit " << Previous;
        const size_t Index = static_cast<size_t>(Found - Units.begin());
        if (Index != Previous + 1) {
            EXPECT_TRUE(FX264TestEncoder::HasIdr(Got[I])) << "units " << Previous + 1 << " to " << Index - 1
                                                          << " lost, and no key frame resumes at " << Index;
        }
        Previous = Index;
    }
}
