/*
 * Joins the room client, the UE4 link and the WebRTC engine into one session. The default
 * constructor (command line) or loginRoom (SDK) copies the settings, creates the engine's factory
 * and opens the first link; UE4's connect event then opens the room. Room events create client
 * sessions whose offers and answers go back to the room, while UE4 packets flow to the audio
 * device, the data channels or the video capturer. Peer-connection work is moved to the signalling
 * thread, shared objects are fetched under MediaMutex, and FCallGuard lets tear-down refuse new
 * events and wait for those under way.
 */
#include "Conductor.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <json/json.h>

#include "AudioRoad.h"
#include "ClientSession.h"
#include "HealthyServer.h"
#include "JsonParse.h"
#include "ProxyCommon.h"
#include "VELKAgents.h"
#include "VideoRoad.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/create_peerconnection_factory.h"
#include "api/jsep.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "pc/media_protocol_names.h"
#include "pc/session_description.h"
#include "rtc_base/thread.h"

namespace {

// Key of the shared stream in Streams under Plan B, and the stream that both tracks name under
// Unified Plan, so that a receiver treats audio and video as belonging together.
const char kStreamId[] = "stream_id";
const char kAudioLabel[] = "audio_label";
const char kVideoLabel[] = "video_label";
const char kDataChannelLabel[] = "JanusDataChannel";

// The message size the SCTP transport of PeerConnection negotiated, or
// Default while none is known (no transport yet, or not started).
size_t NegotiatedDataMessageLimit(webrtc::PeerConnectionInterface* PeerConnection, size_t Default)
{
    if (!PeerConnection)
        return Default;
    rtc::scoped_refptr<webrtc::SctpTransportInterface> Sctp = PeerConnection->GetSctpTransport();
    if (!Sctp)
        return Default;
    const absl::optional<double> Max = Sctp->Information().MaxMessageSize();
    // Written as a negated comparison so that NaN falls back to the default too, as do zero and
    // fractions below one.
    if (!Max || !(*Max >= 1))
        return Default;
    // An infinite or very large double cannot be converted to size_t with a defined result, so the
    // value is capped first.
    return *Max < 1e12 ? static_cast<size_t>(*Max) : static_cast<size_t>(1e12);
}

// Message types on the peer sessions' data channels.
const uint8_t kDataQualityOwnership = 0;
const uint8_t kDataFromUE4 = 1;

// Packet types that OnUE4Packet routes itself; every other value goes to the video capturer.
enum : uint8_t {
    kUE4Audio = 0,
    kUE4RoomData = 4,
    kUE4PeerData = 5,
};

// A UE4 packet without its target is logged the first time and then once in
// this many (a stream keeps coming at 60 units a second).
constexpr uint64_t kUntargetedLogInterval = 300;

// bReceive is false for the publisher's offer, which asks for no media back, and true for a
// listener's answer. Bundling keeps the media on one transport.
webrtc::PeerConnectionInterface::RTCOfferAnswerOptions MakeOfferAnswerOptions(bool bReceive)
{
    webrtc::PeerConnectionInterface::RTCOfferAnswerOptions Options;
    Options.offer_to_receive_video = bReceive ? 1 : 0;
    Options.offer_to_receive_audio = bReceive ? 1 : 0;
    Options.voice_activity_detection = false;
    Options.ice_restart = false;
    Options.use_rtp_mux = true;
    Options.num_simulcast_layers = 1;
    return Options;
}

// Text of a JSON member for a description: strings as they are, numbers and
// booleans written out; anything else (absent, null, array, object) is empty.
std::string JsonText(const Json::Value& Doc, const char* Name)
{
    // jsoncpp does not accept a member lookup on a value that is neither an object nor null, so
    // the kind is tested first.
    if (!Doc.isObject() || !Doc.isMember(Name))
        return std::string();
    const Json::Value& V = Doc[Name];
    if (V.isString() || V.isNumeric() || V.isBool())
        return V.asString();
    return std::string();
}

uint64_t ParseUnsigned(const std::string& Text)
{
    // Reading stops at the first character that is no digit: "12ab" gives 12, and text without
    // leading digits gives 0. A number too large for 64 bits gives the largest value.
    return std::strtoull(Text.c_str(), nullptr, 10);
}

} // namespace

// Splits at the first ":" or "|". "host:9000" gives host and 9000; "host" and "host:70000" both
// keep port 8124, the second because 70000 is out of range. An empty host returns early with the
// default port, so ":9000" does not yield 9000.
void FConductor::SplitUE4Address(const std::string& Address, std::string& Host, uint16_t& Port)
{
    Port = 8124;
    const size_t Sep = Address.find_first_of(":|");
    if (Sep == std::string::npos) {
        Host = Address;
        return;
    }
    Host = Address.substr(0, Sep);
    if (Host.empty())
        return;
    const std::string PortText = Address.substr(Sep + 1);
    char* End = nullptr;
    errno = 0;
    const long Value = std::strtol(PortText.c_str(), &End, 10);
    if (errno == 0 && End != PortText.c_str() && Value >= 1 && Value <= 65535)
        Port = static_cast<uint16_t>(Value);
}

// ---------------------------------------------------------------------------
// Call guard

FConductor::FCallGuard::FCallGuard(FConductor& Conductor, bool bRoomEvent) : Owner(Conductor), bEntered(false)
{
    std::lock_guard<std::mutex> Lock(Owner.GuardMutex);
    // The test and the count happen under one lock: a tear-down that sets its flag under the same
    // mutex finds a call either refused or counted. Room events also need a live room session, so
    // cleanupRoom can shut them out while UE4 and engine calls still enter.
    if (!Owner.bStopping && (!bRoomEvent || Owner.bRoomSessionLive)) {
        ++Owner.ActiveCalls;
        bEntered = true;
    }
}

FConductor::FCallGuard::~FCallGuard()
{
    if (!bEntered)
        return;
    // Notified with the mutex held, so a waiting destructor cannot get on and destroy the
    // condition variable while it is still being signalled.
    std::lock_guard<std::mutex> Lock(Owner.GuardMutex);
    if (--Owner.ActiveCalls == 0)
        Owner.GuardCv.notify_all();
}

// ---------------------------------------------------------------------------
// Construction and destruction

FConductor::FConductor(bool bSdk)
    : AliveToken(std::make_shared<std::atomic<bool>>(true)),
      UE4Connection(*this),
      RTCConnection(*this),
      AudioDevice(rtc::make_ref_counted<FNetworkAudioCapturer>()),
      bSdkMode(bSdk),
      Settings(std::make_unique<RtcParameterSettings>())
{
}

// Set-up for the command-line mode. The settings are copied first, the engine's objects are built
// from them next, and a link is opened last, because its thread may call in at once.
FConductor::FConductor() : FConductor(false)
{
    ServerUrl = PARAM_RTC;
    bAudio = true;
    bVideo = true;
    bData = bReceiveData = PARAM_Has_DATACHANNEL;

    set_healthy_rtc_roomname(PARAM_ROOMNAME.c_str());
    set_healthy_rtc_userid(PARAM_UID.c_str());
    set_healthy_rtc_feedid(PARAM_FEEDID.c_str());

    DumpVideoOutput = PARAM_DEBUG_DUMP_VIDEO_OUTPUT;
    LoopThread = nullptr;
    bReceiveVideo = PARAM_Has_DHA_WITH_VIDEO;
    bPlanB = PARAM_PlanB;

    RTCConnection.UserId = PARAM_UID;
    RTCConnection.AppId = PARAM_APPID;
    RTCConnection.Token = PARAM_TOKEN;
    RTCConnection.RoomName = PARAM_ROOMNAME;
    RTCConnection.CaFile = PARAM_CER;
    RTCConnection.FeedId = ParseUnsigned(PARAM_FEEDID);
    RTCConnection.bData = PARAM_Has_DHA_WITH_VIDEO;
    RTCConnection.SdkTag = PARAM_VELKPROXY_SDKTAG;

    AudioDevice->PlayoutChannels = 1;
    AudioDevice->PlayoutSampleRate = PARAM_DHA_AUDIO_OUT_SAMPLE_RATE;
    AudioDevice->AudioDumpPath = PARAM_DEBUG_DUMP_AUDIO_OUTPUT;
    AudioDevice->bInsertDummyAudio = PARAM_Has_UE4;
    if (PARAM_Has_AS) {
        AudioDevice->RecordingChannels = 1;
        AudioDevice->RecordingSampleRate = PARAM_AS_AUDIO_IN_SAMPLE_RATE;
    }
    // Comes after the agent's settings so that an explicit input format wins over them when both
    // are given.
    if (PARAM_Has_AUDIO_IN_SAMPLE_RATE) {
        AudioDevice->RecordingSampleRate = PARAM_AUDIO_IN_SAMPLE_RATE;
        AudioDevice->RecordingChannels = PARAM_AUDIO_IN_CHANNELS;
    }

    if (PARAM_Has_DHA) {
        RTCConnection.bListener = true;
        AudioDevice->bPlayoutEnabled.store(true);
        AudioDevice->DHAAddress = PARAM_DHA;
        AudioDevice->DHARoomName = PARAM_ROOMNAME;
    } else {
        RTCConnection.bListener = false;
    }
    // Independent of the listener role: with both a DHA and a UE4 address this side publishes and
    // listens at once.
    RTCConnection.bPublisher = PARAM_Has_UE4 || PARAM_Has_AS;

    // Needs bReceiveVideo and the audio device as set above, and makes the constructing thread the
    // signalling thread. The configuration after it depends on bPlanB.
    CreateMediaEngineObjects();
    ResetPeerConnectionConfig();

    // Any quit that these links ask for before setLoopThread is kept (QuitLoop).
    if (PARAM_Has_AS) {
        UE4Connection.StartVELKAgentService(PARAM_AS);
    } else if (!PARAM_Has_DHA || PARAM_Has_UE4) {
        // Taken with a UE4 address, and also when neither an agent nor a DHA address is given. The
        // room is not contacted here: OnUE4Connected does that once UE4 is there. A DHA address
        // alone has no source to wait for and connects to the room directly.
        UE4Connection.Connect(PARAM_UE4.first, PARAM_UE4.second);
        if (!PARAM_UE4_MODE_WITH_DATA_SERVER.empty())
            UE4Connection.StartVELKDataService(PARAM_UE4_MODE_WITH_DATA_SERVER);
    } else {
        RTCConnection.Connect(PARAM_RTC);
    }
}

FConductor::~FConductor()
{
    // The links' threads may still call in: refuse new calls, wait for those
    // under way, and stop the links before any media object goes.
    StopLinksAndWait();

    if (AudioDevice && AudioDevice->Initialized()) {
        AudioDevice->StopPlayout();
        EG_LOG(LogDefault, Log, "FConductor::~FConductor AudioCapturer StopPlayout");
    }
    CloseVideoDump();
    // The sessions must end while the factory that made their connections still exists, so this
    // comes before ReleaseMediaObjects.
    DeleteAllClients();

    ReleaseMediaObjects();
}

void FConductor::ReleaseMediaObjects()
{
    // An order that lets each go while what it uses is still there: the
    // capturer (never while a frame is fed), channel, streams and tracks
    // before the factory, the factory (which ends the engine's threads)
    // before the audio device. The codec factories belong to the factory.
    rtc::scoped_refptr<FNetworkVideoCapturer> Capturer;
    {
        // Waiting for CaptureMutex waits out a frame being fed. It is taken before MediaMutex
        // here, in FeedVideoCapturer and in RemoveClient; the opposite order in one place could
        // deadlock.
        std::lock_guard<std::mutex> Lock(CaptureMutex);
        std::lock_guard<std::mutex> Lock2(MediaMutex);
        Capturer = std::move(VideoCapturer);
        VideoCapturer = nullptr;
    }
    rtc::scoped_refptr<webrtc::DataChannelInterface> Channel;
    std::unordered_map<std::string, rtc::scoped_refptr<webrtc::MediaStreamInterface>> OldStreams;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> OldAudio;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> OldVideo;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> Factory;
    rtc::scoped_refptr<FNetworkAudioCapturer> Device;
    {
        // The members are moved into locals under the lock and released further down without it:
        // giving up a last reference runs engine code, which must not happen while MediaMutex is
        // held.
        std::lock_guard<std::mutex> Lock(MediaMutex);
        Channel = std::move(RoomDataChannel);
        OldStreams.swap(Streams);
        OldAudio = std::move(AudioTrack);
        OldVideo = std::move(VideoTrack);
        Factory = std::move(PeerConnectionFactory);
        Device = std::move(AudioDevice);
        RoomDataChannel = nullptr;
        AudioTrack = nullptr;
        VideoTrack = nullptr;
        PeerConnectionFactory = nullptr;
        AudioDevice = nullptr;
    }
    // Plain pointers to objects that the engine's factory owns, so they are cleared before that
    // factory is released.
    VideoEncoderFactory = nullptr;
    VideoDecoderFactory = nullptr;
    Capturer = nullptr;
    Channel = nullptr;
    OldStreams.clear();
    OldAudio = nullptr;
    OldVideo = nullptr;
    Factory = nullptr;
    Device = nullptr;
}

void FConductor::CloseVideoDump()
{
    // Frames are written from an engine thread under the same mutex. Clearing the pointer makes a
    // second call, such as the destructor's after cleanupRoom, do nothing.
    std::lock_guard<std::mutex> Lock(DumpMutex);
    if (VideoDumpFile) {
        fclose(VideoDumpFile);
        VideoDumpFile = nullptr;
    }
}

void FConductor::StopLinksAndWait()
{
    // Tasks already queued on the signalling thread test this token before they run, so from here
    // on they end without touching the conductor.
    if (AliveToken)
        AliveToken->store(false);
    EndSignalingThread();
    // Shuts the door to the caller without waiting. The conductor goes through this gate with an
    // FCallGuard held, so the wait below also covers callbacks still running.
    CallerGate.Close(0);
    {
        // Nothing may go while a call still runs in it: past the bound the
        // wait goes on, but says so (the SDK client checks with StopCalls
        // first and keeps a conductor that does not come free).
        std::unique_lock<std::mutex> Lock(GuardMutex);
        bStopping = true;
        while (!GuardCv.wait_for(Lock, std::chrono::milliseconds(CallWaitMs), [this] { return ActiveCalls == 0; }))
            EG_LOG(LogDefault, Error, "FConductor::~FConductor: %d calls still under way after %d ms, waiting for them",
                   ActiveCalls, CallWaitMs);
    }
    // The links are stopped after the wait because a call under way may still use them. What they
    // report while stopping is turned away by the guard.
    UE4Connection.cleanupConnection();
    RTCConnection.Disconnect();
}

bool FConductor::StopCalls(int TimeoutMs)
{
    std::unique_lock<std::mutex> Lock(GuardMutex);
    // Stays set whatever the result, so no new call enters after a timeout and a later destructor
    // has just the remaining ones to wait for.
    bStopping = true;
    return GuardCv.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [this] { return ActiveCalls == 0; });
}

void FConductor::EndSignalingThread()
{
    std::lock_guard<std::mutex> Lock(SignalingMutex);
    SignalingThread = nullptr;
    // Tells an ended session from one that has no engine yet. Without it RunOnSignalingThread
    // would run late work inline on whatever thread brought it.
    bSignalingEnded = true;
}

void FConductor::setLoopThread(rtc::Thread* Thread)
{
    if (Thread && bSdkMode) {
        // The SDK's loop is its signalling thread: work for it waits in
        // its queue from now on, also while the login is still under way.
        std::lock_guard<std::mutex> Lock(SignalingMutex);
        SignalingThread = Thread;
        bSignalingEnded = false;
    }
    std::lock_guard<std::mutex> Lock(LoopMutex);
    LoopThread = Thread;
    // A link can ask to quit before the loop exists, for instance when its connection attempt
    // fails early. QuitLoop keeps that wish and it is delivered here; otherwise the loop would
    // start and run on with nothing left to end it.
    if (Thread && bQuitPending) {
        bQuitPending = false;
        Thread->Quit();
    }
}

void FConductor::QuitLoop()
{
    // Held across the test and the call, so setLoopThread cannot clear the pointer in between.
    // Without a loop the request is kept in command-line mode and dropped in SDK mode.
    std::lock_guard<std::mutex> Lock(LoopMutex);
    if (LoopThread)
        LoopThread->Quit();
    else if (!bSdkMode)
        bQuitPending = true;
}

void FConductor::transferRoomState(VELKRoomState State)
{
    RoomState.store(State);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void FConductor::fireLogoutRoomInternal()
{
    // The state changes before the loop is told to end, so code that runs after the loop finds the
    // room logged out.
    transferRoomState(VELK_ROOM_LOGGED_OUT);
    QuitLoop();
}

void FConductor::logoutRoom()
{
    fireLogoutRoomInternal();
}

void FConductor::CreateMediaEngineObjects()
{
    auto EncoderFactory = std::make_unique<FVideoEncoderFactory>(static_cast<IVideoEncoderObserver&>(*this));
    // The plain pointer is kept because ownership moves into the engine's factory below; it is
    // good for as long as that factory lives.
    VideoEncoderFactory = EncoderFactory.get();
    std::unique_ptr<webrtc::VideoDecoderFactory> DecoderFactory;
    // With video reception on, decoding goes through our own factory, which reports to this
    // conductor; otherwise the engine's built-in decoders are enough.
    if (bReceiveVideo) {
        auto Own = std::make_unique<FVideoDecoderFactory>(static_cast<IVideoDecoderObserver&>(*this));
        VideoDecoderFactory = Own.get();
        DecoderFactory = std::move(Own);
    } else {
        DecoderFactory = webrtc::CreateBuiltinVideoDecoderFactory();
    }
    rtc::scoped_refptr<FNetworkAudioCapturer> Device;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        Device = AudioDevice;
    }
    // Set before the factory is created, since engine objects read the field trials while they are
    // being built.
    VideoRoad::InitFieldTrials();
    // The first two arguments make one thread serve as both network and worker thread. The null
    // third argument lets the engine use the calling thread for signalling, which is why the
    // current thread is recorded as SignalingThread below.
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> Factory = webrtc::CreatePeerConnectionFactory(
        VideoRoad::EngineThread(), VideoRoad::EngineThread(), nullptr, Device,
        webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus>(),
        webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus>(), std::move(EncoderFactory),
        std::move(DecoderFactory), nullptr, nullptr);
    // The codec factories were moved into the failed call, so the plain pointers to them must not
    // be kept. CreateClient later finds no factory and logs the room out.
    if (!Factory) {
        EG_LOG(LogDefault, Error, "FConductor: the peer-connection factory cannot be created");
        VideoEncoderFactory = nullptr;
        VideoDecoderFactory = nullptr;
    }
    {
        std::lock_guard<std::mutex> Lock(SignalingMutex);
        SignalingThread = rtc::Thread::Current();
        bSignalingEnded = false;
    }
    // Declared outside the locked block so that a factory being replaced is released after
    // MediaMutex is free again.
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> Old;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        Old = std::move(PeerConnectionFactory);
        PeerConnectionFactory = Factory;
    }
}

void FConductor::ResetPeerConnectionConfig()
{
    // Starts from a fresh configuration, which also discards the ICE servers collected by
    // OnCirrusConfig, so that they do not pile up from one session to the next.
    webrtc::PeerConnectionInterface::RTCConfiguration Config;
    Config.sdp_semantics = bPlanB ? webrtc::SdpSemantics::kPlanB_DEPRECATED : webrtc::SdpSemantics::kUnifiedPlan;
    std::lock_guard<std::mutex> Lock(ConfigMutex);
    PeerConnectionConfig = Config;
}

webrtc::PeerConnectionInterface::RTCConfiguration FConductor::GetPeerConnectionConfig() const
{
    // Returns a copy: servers that arrive later affect connections made after them, not those
    // already created.
    std::lock_guard<std::mutex> Lock(ConfigMutex);
    return PeerConnectionConfig;
}

void FConductor::OnCirrusConfig(const std::string& Config)
{
    Json::Value Doc;
    ParseJson(Config, Doc);
    EG_LOG(LogDefault, Log, "Cirrus config : %s", Doc.toStyledString().c_str());
    // Also catches text that did not parse into an object, which is why the parser's result is not
    // tested separately.
    if (!Doc.isObject() || !Doc["peerConnectionConfig"].isObject())
        return;
    const Json::Value& Servers = Doc["peerConnectionConfig"]["iceServers"];
    if (Servers.isNull())
        return;
    if (!Servers.isArray()) {
        EG_LOG(LogDefault, Warning, "Cirrus config: iceServers is not an array");
        return;
    }
    // Servers are appended to those already present and stay until ResetPeerConnectionConfig. The
    // lock covers the whole loop, so a connection being created sees either none or all of this
    // message's servers.
    std::lock_guard<std::mutex> Lock(ConfigMutex);
    for (const Json::Value& Element : Servers) {
        webrtc::PeerConnectionInterface::IceServer Server;
        if (Element.isObject()) {
            const Json::Value& Urls = Element["urls"];
            if (Urls.isArray()) {
                for (const Json::Value& Url : Urls) {
                    // jsoncpp counts null as convertible to a string, so it has to be ruled out
                    // separately or it would become an empty URL.
                    if (Url.isConvertibleTo(Json::stringValue) && !Url.isNull())
                        Server.urls.push_back(Url.asString());
                }
            }
            const Json::Value& User = Element["username"];
            if (!User.isNull() && User.isConvertibleTo(Json::stringValue))
                Server.username = User.asString();
            const Json::Value& Credential = Element["credential"];
            if (!Credential.isNull() && Credential.isConvertibleTo(Json::stringValue))
                Server.password = Credential.asString();
        }
        PeerConnectionConfig.servers.push_back(Server);
    }
}

void FConductor::OnCirrusDisconnected()
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    EG_LOG(LogDefault, Log, "Cirrus disconnected. fire logoutRoom");
    ResetPeerConnectionConfig();
    fireLogoutRoomInternal();
}

// ---------------------------------------------------------------------------
// SDK session

void FConductor::loginRoom(const char* RoomName, const char* UserId, const char* DisplayName, const char* Token)
{
    // Null arguments become empty strings, and the copies keep the texts independent of the
    // caller's buffers.
    const std::string Room = RoomName ? RoomName : "";
    const std::string User = UserId ? UserId : "";
    const std::string Display = DisplayName ? DisplayName : "";
    const std::string Tok = Token ? Token : "";

    transferRoomState(VELK_ROOM_LOGGING_IN);
    if (AliveToken)
        AliveToken->store(true);
    {
        std::lock_guard<std::mutex> Lock(GuardMutex);
        // Lets room events in again after a cleanupRoom has shut them out. It must come before the
        // link is opened, or the first events would be refused.
        bRoomSessionLive = true;
    }
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        // The clean-up of an earlier session released the audio device, so a repeated login needs
        // a new one before the settings below are written to it.
        if (!AudioDevice)
            AudioDevice = rtc::make_ref_counted<FNetworkAudioCapturer>();
    }

    RTCConnection.UserId = User;
    RTCConnection.DisplayName = Display;
    RTCConnection.AppId = AppId;
    RTCConnection.Token = Tok;
    RTCConnection.RoomName = Room;
    RTCConnection.CaFile = CaFile;
    RTCConnection.FeedId = ParseUnsigned(FeedIdText);
    RTCConnection.bVideo = Settings->hasVideo;
    RTCConnection.bAudio = Settings->hasAudio;
    RTCConnection.bData = bData;
    RTCConnection.JanusIp = MediaServerIp;
    RTCConnection.SdkTag = SdkTag;
    RTCConnection.bAutoSubscribe = bAutoSubscribe;

    set_healthy_rtc_roomname(Room.c_str());
    set_healthy_rtc_userid(User.c_str());
    set_healthy_rtc_feedid(FeedIdText.c_str());

    AudioDevice->RecordingSampleRate = Settings->audioInSampleRate;
    AudioDevice->RecordingChannels = Settings->audioInChannels;
    AudioDevice->PlayoutSampleRate = Settings->audioOutSampleRate;
    AudioDevice->PlayoutChannels = Settings->audioOutChannels;
    AudioDevice->AudioDumpPath = DumpAudioOutput;
    AudioDevice->AudioDataObserver = this;
    AudioDevice->bInsertDummyAudio = !UE4Address.empty();

    UE4Connection.DrcString = DrcTable;
    // The levels must be parsed before a session is made, because VideoBitrateLimits reads them
    // for the senders and for the capturer's budget.
    UE4Connection.ParseUE4DRC();

    if (!DHAAddress.empty() || Settings->isListener) {
        RTCConnection.bListener = true;
        AudioDevice->bPlayoutEnabled.store(true);
        AudioDevice->DHAAddress = DHAAddress;
    } else {
        RTCConnection.bListener = false;
    }
    // An address of a video source makes this side a publisher whatever the settings say; without
    // one the setting decides.
    RTCConnection.bPublisher = (!UE4Address.empty() || !ASAddress.empty()) ? true : Settings->isPublisher;

    CreateMediaEngineObjects();
    ResetPeerConnectionConfig();

    // An agent address goes before a UE4 address, and with neither the room is contacted directly.
    // The links come after the settings and the engine's objects because their events may arrive
    // at once on other threads.
    if (!ASAddress.empty()) {
        UE4Connection.StartVELKAgentService(ASAddress);
    } else if (!UE4Address.empty()) {
        std::string Host;
        uint16_t Port = 8124;
        SplitUE4Address(UE4Address, Host, Port);
        UE4Connection.Connect(Host, Port);
    } else {
        RTCConnection.Connect(ServerUrl);
    }
    ImageEncoder.MarkNotReady();
}

void FConductor::cleanupRoom()
{
    // The session is over: its loop has ended (and goes with its worker), and
    // what its websocket still reports is no longer of interest.
    // Its loop is about to go: nothing is posted to it from here on.
    EndSignalingThread();
    {
        // A call still under way past the bound is reported; what follows
        // releases only counted objects, which such a call holds itself.
        std::unique_lock<std::mutex> Lock(GuardMutex);
        // Unlike bStopping this can be taken back, so the conductor can log in again. UE4 and
        // engine calls are not refused by it and end when their sources are stopped below.
        bRoomSessionLive = false;
        if (!GuardCv.wait_for(Lock, std::chrono::milliseconds(CallWaitMs), [this] { return ActiveCalls == 0; }))
            EG_LOG(LogDefault, Error, "FConductor::cleanupRoom: %d calls still under way after %d ms", ActiveCalls,
                   CallWaitMs);
    }
    // The loop's thread is about to disappear; after this a late QuitLoop finds no thread to call.
    setLoopThread(nullptr);

    // Streaming is stopped while the link to UE4 is still there.
    UE4Connection.StopStreaming();
    UE4Connection.cleanupConnection();
    // HasVideoSource and loginRoom both read this address, so it has to be set again before a
    // further login that uses UE4.
    UE4Address.clear();

    rtc::scoped_refptr<FNetworkAudioCapturer> Device;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        Device = AudioDevice;
    }
    if (Device && Device->Initialized()) {
        Device->StopPlayout();
        EG_LOG(LogDefault, Log, "FConductor::cleanupRoom AudioCapturer StopPlayout");
    }
    Device = nullptr;
    // Closes the sessions before the room link goes and before the factory is released.
    DeleteAllClients();
    RTCConnection.Disconnect();

    ReleaseMediaObjects();

    ImageEncoder.Close();
    CloseVideoDump();
    // Set last, so whoever waits for this state finds the session's objects already released.
    transferRoomState(VELK_ROOM_CLEANED_UP);
}

// ---------------------------------------------------------------------------
// Events

void FConductor::Report(int32_t Type, int64_t Value, const char* Text)
{
    // The listener pointer is read inside the gate, so after the gate has closed it is not used
    // again. The message lives on this stack frame and the listener may use it for the length of
    // the call; null text is passed as empty text.
    CallerGate.Call([&] {
        IRtcMessageListener* Listener = MessageListener;
        if (!Listener)
            return;
        RtcMessage Message;
        Message.msgType = Type;
        Message.msgValue = Value;
        Message.msgText = Text ? Text : "";
        Listener->onRtcMessage(&Message);
    });
}

void FConductor::OnUE4Connected()
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    // The room is joined once UE4 is there, so a publisher does not show up without a source
    // behind it.
    RTCConnection.Connect(ServerUrl);
}

void FConductor::OnUE4Disconnected()
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    std::string Text = "FConductor::OnUE4Disconnected/NoData UE4: " + PARAM_UE4.first + ":" +
                       std::to_string(static_cast<unsigned>(PARAM_UE4.second));
    RTCConnection.sendLog(Text);
    QuitLoop();
}

void FConductor::OnUE4ConnecttingTimeOut()
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    QuitLoop();
}

void FConductor::DropUntargeted(EUntargeted Target, uint8_t Type)
{
    // Indexed by EUntargeted, so the texts must stay in the order of that enum.
    static const char* const kMissing[] = {"no audio device", "no room data channel", "no peer session",
                                           "no video source"};
    const uint64_t Count = ++UntargetedPackets[Target];
    // Each target has its own count, which starts at 1. With an interval of 300 the packets
    // numbered 1, 301, 601 and so on are logged and the rest are dropped silently.
    if (Count % kUntargetedLogInterval == 1)
        EG_LOG(LogDefault, Warning, "FConductor::OnUE4Packet: type %u dropped: %s (%llu so far)",
               static_cast<unsigned>(Type), kMissing[Target], static_cast<unsigned long long>(Count));
}

void FConductor::OnUE4Packet(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size)
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    // A size without a pointer would make the copies below read from null. An empty packet may
    // come with a null pointer and passes.
    if (Size > 0 && !Data) {
        EG_LOG(LogDefault, Warning, "FConductor::OnUE4Packet: type %u without payload dropped",
               static_cast<unsigned>(Type));
        return;
    }
    const uint8_t TypeByte = static_cast<uint8_t>(Type);
    switch (TypeByte) {
    // The device is fetched under the lock and used outside it; the local reference keeps it alive
    // even if a clean-up releases the member meanwhile.
    case kUE4Audio: {
        rtc::scoped_refptr<FNetworkAudioCapturer> Device;
        {
            std::lock_guard<std::mutex> Lock(MediaMutex);
            Device = AudioDevice;
        }
        if (!Device) {
            DropUntargeted(kNoAudioDevice, TypeByte);
            return;
        }
        Device->ProcessPacket(Type, Data, Size);
        set_healthy_status_publishing_audio(true);
        return;
    }
    // The channels are taken on the signalling thread, as in sendData: a
    // reference taken on this thread can become an engine channel's last.
    case kUE4RoomData: {
        {
            std::lock_guard<std::mutex> Lock(MediaMutex);
            // Tested here so that a missing channel is counted before the payload is copied. The
            // task fetches the channel again because it may have gone by the time it runs.
            if (!RoomDataChannel) {
                DropUntargeted(kNoRoomDataChannel, TypeByte);
                return;
            }
        }
        const uint8_t* Bytes = static_cast<const uint8_t*>(Data);
        // The payload is copied because the task outlives this call and UE4's buffer is lent.
        // Capturing this is sound because PostTaskLocked runs a task solely while the conductor's
        // token is alive.
        PostToSignalingThread([this, Message = std::vector<uint8_t>(Bytes, Bytes + Size)] {
            if (rtc::scoped_refptr<webrtc::DataChannelInterface> Channel = GetRoomDataChannel())
                SendToDataChannel(Channel, Message.data(), Message.size());
        });
        return;
    }
    case kUE4PeerData: {
        {
            std::lock_guard<std::mutex> Lock(MediaMutex);
            if (Clients.empty()) {
                DropUntargeted(kNoPeerSession, TypeByte);
                return;
            }
        }
        // One byte longer than the payload, for the type in front: three bytes 7 8 9 go out as 1 7
        // 8 9, so a peer can tell UE4's data from an ownership message. The copy is skipped for an
        // empty payload, whose pointer may be null.
        std::vector<uint8_t> Message(static_cast<size_t>(Size) + 1);
        Message[0] = kDataFromUE4;
        if (Size)
            memcpy(Message.data() + 1, Data, Size);
        PostToSignalingThread([this, Message = std::move(Message)] {
            // The channels are collected under MediaMutex and used after it is released, because
            // SendToDataChannel takes that mutex itself through DataMessageLimit and would lock
            // up.
            std::vector<rtc::scoped_refptr<webrtc::DataChannelInterface>> Channels;
            {
                std::lock_guard<std::mutex> Lock(MediaMutex);
                for (const auto& Entry : Clients) {
                    if (auto Channel = Entry.second->GetDataChannel())
                        Channels.push_back(Channel);
                }
            }
            for (const auto& Channel : Channels)
                SendToDataChannel(Channel, Message.data(), Message.size());
        });
        return;
    }
    default:
        // Types without a case of their own are taken as video. The health status is raised when a
        // capturer took the packet; otherwise the packet counts as untargeted.
        if (FeedVideoCapturer(Type, Data, Size))
            set_healthy_status_publishing_video(true);
        else
            DropUntargeted(kNoVideoSource, TypeByte);
        return;
    }
}

void FConductor::SendToDataChannel(const rtc::scoped_refptr<webrtc::DataChannelInterface>& Channel,
                                   const uint8_t* Data, size_t Size)
{
    if (Size == 0) {
        // SCTP carries no empty user messages.
        EG_LOG(LogDefault, Warning, "FConductor: empty data message not sent");
        return;
    }
    // The engine closes a channel for good when asked to send more than its
    // transport negotiated: such a message is dropped here instead, and the
    // channel stays open.
    const size_t Limit = DataMessageLimit(Channel);
    if (Size > Limit) {
        EG_LOG(LogDefault, Warning,
               "FConductor: data message of %zu bytes dropped: channel \"%s\" takes at most %zu bytes", Size,
               Channel->label().c_str(), Limit);
        return;
    }
    // The true marks the message as binary. The buffer copies the bytes, so the caller's memory
    // need not outlast the call.
    webrtc::DataBuffer Buffer(rtc::CopyOnWriteBuffer(Data, Size), true);
    // The engine refuses, without a word of ours, while the channel is not
    // open (UE4 may send before it is) and when its send queue is full.
    if (!Channel->Send(Buffer)) {
        // Read after the refusal, to word the log line: an open channel refused because its queue
        // is full, another one because of its state.
        const webrtc::DataChannelInterface::DataState State = Channel->state();
        EG_LOG(LogDefault, Warning, "FConductor: data message of %zu bytes dropped: channel \"%s\" %s%s", Size,
               Channel->label().c_str(), State == webrtc::DataChannelInterface::kOpen ? "has a full send queue" : "is ",
               State == webrtc::DataChannelInterface::kOpen ? "" : webrtc::DataChannelInterface::DataStateString(State));
    }
}

size_t FConductor::DataMessageLimit(const rtc::scoped_refptr<webrtc::DataChannelInterface>& Channel) const
{
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> PeerConnection;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        // The room's channel belongs to the connection noted when it was created; other channels
        // are looked up among the sessions. A channel that matches none leaves the connection null
        // and yields the default limit.
        if (Channel == RoomDataChannel) {
            auto It = Clients.find(RoomDataClientId);
            if (It != Clients.end())
                PeerConnection = It->second->PeerConnection;
        } else {
            for (const auto& Entry : Clients) {
                // Takes the session's ChannelMutex inside MediaMutex. The session does not ask for
                // MediaMutex while it holds its own lock, and that order must be kept.
                if (Entry.second->GetDataChannel() == Channel) {
                    PeerConnection = Entry.second->PeerConnection;
                    break;
                }
            }
        }
    }
    // The engine is asked after MediaMutex is released; the local reference keeps the connection
    // alive until then.
    return NegotiatedDataMessageLimit(PeerConnection.get(), DefaultDataMessageLimit);
}

bool FConductor::FeedVideoCapturer(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size)
{
    // Held for the whole frame so that neither ReleaseMediaObjects nor RemoveClient drops the
    // capturer in the middle of it. MediaMutex is held just long enough to copy the reference, so
    // other threads need not wait for a frame.
    std::lock_guard<std::mutex> CaptureLock(CaptureMutex);
    rtc::scoped_refptr<FNetworkVideoCapturer> Capturer;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        Capturer = VideoCapturer;
    }
    if (!Capturer)
        return false;
    Capturer->ProcessPacket(Type, Data, Size);
    return true;
}

rtc::scoped_refptr<FNetworkVideoCapturer> FConductor::GetVideoCapturer() const
{
    std::lock_guard<std::mutex> Lock(MediaMutex);
    return VideoCapturer;
}

rtc::scoped_refptr<webrtc::DataChannelInterface> FConductor::GetRoomDataChannel() const
{
    std::lock_guard<std::mutex> Lock(MediaMutex);
    return RoomDataChannel;
}

size_t FConductor::GetClientCount() const
{
    std::lock_guard<std::mutex> Lock(MediaMutex);
    return Clients.size();
}

int64_t FConductor::GetObserverFeedId() const
{
    // Text that does not begin with a number gives 0 as the feed id.
    return static_cast<int64_t>(std::strtoll(FeedIdText.c_str(), nullptr, 10));
}

void FConductor::onLeaving(uint64_t FeedId)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(105, static_cast<int64_t>(FeedId), "");
    if (PARAM_KillSelf_When_Others_Leaving)
        QuitLoop();
}

void FConductor::onListenerNACKs(int64_t NACKs)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    UE4Connection.ReportListenerNACKs(NACKs);
}

void FConductor::onUnpublished() {}

void FConductor::onRTCLoginOK()
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    // Set before the report, so a listener that publishes or queries from its callback already
    // finds the room logged in. onPublisherJoined also depends on this state.
    transferRoomState(VELK_ROOM_LOGGED_IN);
    Report(100, 0, "");
}

void FConductor::onRTCLoginTimeout()
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    // Logged out before the caller hears of it: a login retried from the
    // callback finds this session ending.
    fireLogoutRoomInternal();
    Report(101, 0, "");
}

void FConductor::onRTCLoginError()
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    // The state changes first, so the callback sees the room logged out, and the loop is ended
    // after the report, so the caller hears the reason before the session winds down.
    transferRoomState(VELK_ROOM_LOGGED_OUT);
    Report(102, 0, "");
    fireLogoutRoomInternal();
}

void FConductor::onRTCConnectError()
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    // A connection error during login is not reported here; that phase has its own error and
    // timeout events.
    if (RoomState.load() == VELK_ROOM_LOGGED_IN)
        Report(103, 0, "");
}

void FConductor::onRTCWebrtcUp(uint64_t)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(2000, 0, "");
}

void FConductor::onRTCMediaStreamingEvent(uint64_t, int, bool bReceiving)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(bReceiving ? 2001 : 2002, 0, "");
}

void FConductor::onRTCHangUp(uint64_t)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(2003, 0, "");
}

void FConductor::onRTCFeedComing(uint64_t FeedId, std::string& DisplayName)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(104, static_cast<int64_t>(FeedId), DisplayName.c_str());
}

void FConductor::onRTCUserMessage(uint64_t UserId, std::string& Message)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(302, static_cast<int64_t>(UserId), Message.c_str());
}

void FConductor::onRTCUserAttribute(uint64_t UserId, std::string& Attribute)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(303, static_cast<int64_t>(UserId), Attribute.c_str());
}

void FConductor::onRTCUserJoinedRoom(uint64_t UserId, std::string& DisplayName)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(300, static_cast<int64_t>(UserId), DisplayName.c_str());
}

void FConductor::onRTCUserLeavingRoom(uint64_t UserId)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(301, static_cast<int64_t>(UserId), "");
}

void FConductor::onRTCError(int Code, std::string& Text)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    Report(108, static_cast<int64_t>(Code), Text.c_str());
    // An SDK caller decides for itself what an error means. The command-line program logs it to
    // the room and ends with status 102 after a pause.
    if (bSdkMode)
        return;
    RTCConnection.sendLog("VELKProxy onRTCError: " + Text);
    // This runs on the websocket's service thread, which writes the log line
    // only once it is back in its loop: pause and exit elsewhere.
    ScheduleProcessExit(102, ErrorExitPauseMs);
}

void FConductor::ScheduleProcessExit(int Status, int DelayMs)
{
    {
        // Counted as a call in progress that never returns: a destructor
        // that starts meanwhile waits for the exit instead of ending the
        // process with another status.
        std::lock_guard<std::mutex> Lock(GuardMutex);
        ++ActiveCalls;
    }
    // The detached thread captures two plain numbers and not the conductor, so it does not depend
    // on the object's lifetime.
    std::thread([Status, DelayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
        ExitProcessNow(Status);
    }).detach();
}

void FConductor::ExitProcessNow(int Status)
{
    EG_LOG(LogDefault, Log, "VELKProxy exits with status %d", Status);
    ILogOutput::FlushAll();
    fflush(stdout);
    fflush(stderr);
    // Ends the process without static destructors or exit handlers, which could pull objects from
    // under threads that are still running. Since it does not flush stdio either, the logs and
    // both streams are flushed first.
    _exit(Status);
}

void FConductor::ForceKeyFrame()
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    UE4Connection.ForceKeyFrame();
}

void FConductor::SetRate(uint32_t BitrateKbps, uint32_t Framerate)
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    UE4Connection.SetRate(BitrateKbps, Framerate);
}

void FConductor::OnEncodedVideoData(const webrtc::EncodedImage& Image, bool, int64_t)
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    {
        std::lock_guard<std::mutex> Lock(DumpMutex);
        // The file is opened with the first image rather than at start-up. If opening fails the
        // pointer stays null, and the next image tries again.
        if (!DumpVideoOutput.empty() && !VideoDumpFile) {
            VideoDumpFile = fopen(DumpVideoOutput.c_str(), "wb");
            EG_LOG(LogDefault, Log, "Dump video to file: %s\n", DumpVideoOutput.c_str());
        }
        if (VideoDumpFile && Image.size() > 0)
            fwrite(Image.data(), 1, Image.size(), VideoDumpFile);
    }
    CallerGate.Call([&] {
        // The image data is lent to the observer for the length of the call. The id passed is this
        // side's feed id from the settings.
        if (IVideoFrameObserver* Observer = VideoFrameObserver)
            Observer->onVideoFrame(GetObserverFeedId(), Image.data(), static_cast<int>(Image.size()), 2, 0, 0);
    });
}

void FConductor::OnAudioData(const char* Data, int Size)
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    CallerGate.Call([&] {
        if (IAudioFrameObserver* Observer = AudioFrameObserver)
            Observer->onAudioFrame(GetObserverFeedId(), Data, Size, Settings->audioOutSampleRate,
                                   Settings->audioOutChannels);
    });
}

void FConductor::OnClientDataMessage(uint64_t, const uint8_t* Data, uint32_t Size)
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    // A message goes both to the DHA client, if there is one, and to the data observer. A string
    // cannot be built from a null pointer, so missing data is replaced by an empty text of length
    // 0.
    if (VELKDHAClient* Dha = VELKDHAClient::getGlobalVELKDHAClient())
        Dha->send_data(std::string(reinterpret_cast<const char*>(Data ? Data : reinterpret_cast<const uint8_t*>("")),
                                   Data ? Size : 0));
    CallerGate.Call([&] {
        if (IDataFrameObserver* Observer = DataFrameObserver)
            Observer->onDataFrame(GetObserverFeedId(), Data, Size);
    });
}

bool FConductor::HasVideoSource() const
{
    // Covers both modes: the PARAM values come from the command line, the two addresses from an
    // SDK login.
    return PARAM_Has_UE4 || PARAM_Has_AS || !UE4Address.empty() || !ASAddress.empty();
}

void FConductor::StartStreaming()
{
    if (HasVideoSource())
        UE4Connection.StartStreaming();
}

void FConductor::StartStreamingWhenVideoFlows(const std::shared_ptr<FSessionEncoderLink>& Link)
{
    if (!HasVideoSource())
        return;
    // There is nothing to wait for without video, without an encoder link, or when the encoder
    // already has its bitrate from an earlier start.
    if (!bVideo || !Link || Link->IsVideoPathReady()) {
        StartStreaming();
        return;
    }
    // Until the engine has given the encoder a bitrate it drops every frame,
    // UE4's opening key frame among them.
    const uint64_t Wait = ++StartWaits;
    WaitForVideoPath(Link, Wait, rtc::TimeMillis());
}

void FConductor::WaitForVideoPath(const std::weak_ptr<FSessionEncoderLink>& Link, uint64_t Wait, int64_t SinceMs)
{
    // The link is held weakly between rounds, so that waiting does not prolong a session's life.
    std::shared_ptr<FSessionEncoderLink> Session = Link.lock();
    // A newer publish waits on its own; a session that went never starts.
    if (Wait != StartWaits.load() || !Session)
        return;
    // SinceMs is handed on unchanged from round to round, so this is the time since the first
    // check and not since the last one.
    const int64_t WaitedMs = rtc::TimeMillis() - SinceMs;
    if (Session->IsVideoPathReady()) {
        EG_LOG(LogDefault, Log, "FConductor: video path of ClientId=%llu ready after %lld ms: UE4 starts",
               static_cast<unsigned long long>(Session->GetClientId()), static_cast<long long>(WaitedMs));
        StartStreaming();
        return;
    }
    // Gives up waiting rather than leaving the room without video for good; UE4 then starts even
    // though the engine may still drop its first frames.
    if (WaitedMs >= StartWaitLimitMs) {
        EG_LOG(LogDefault, Warning, "FConductor: video path of ClientId=%llu not ready after %lld ms: UE4 starts anyway",
               static_cast<unsigned long long>(Session->GetClientId()), static_cast<long long>(WaitedMs));
        StartStreaming();
        return;
    }
    {
        // Priming works on the capturer just as feeding a packet does, so it takes the same mutex
        // to keep the two apart and the capturer in place.
        std::lock_guard<std::mutex> CaptureLock(CaptureMutex);
        if (rtc::scoped_refptr<FNetworkVideoCapturer> Capturer = GetVideoCapturer())
            Capturer->PrimeEncoder();
    }
    // Posts the next check as a delayed task instead of sleeping, which keeps the signalling
    // thread free. If the task cannot be posted no later check would come, so UE4 is started right
    // away.
    if (!PostTaskLocked([this, Link, Wait, SinceMs] { WaitForVideoPath(Link, Wait, SinceMs); },
                        VideoRoad::kPrimingIntervalMs))
        StartStreaming();
}

VideoRoad::FBitrateLimits FConductor::VideoBitrateLimits() const
{
    // Passes the address of level 0 with the level count, so the levels must lie one after another
    // in an array.
    return VideoRoad::BitrateLimitsFor(&UE4Connection.GetDrcLevel(0), FUE4Connection::DrcLevelCount);
}

rtc::scoped_refptr<FNetworkVideoCapturer> FConductor::MakeVideoCapturer()
{
    auto Capturer = rtc::make_ref_counted<FNetworkVideoCapturer>();
    // The budget comes from the same limits the senders are configured with, so both follow the
    // parsed DRC levels.
    Capturer->SetAdmissionBudget(VideoRoad::AdmissionBudgetFor(VideoBitrateLimits()));
    // Packets reach the capturer only through this conductor, which outlives
    // every call of it.
    Capturer->SetKeyFrameRequest([this] { UE4Connection.ForceKeyFrame(); });
    return Capturer;
}

void FConductor::ConfigureVideoSenders(webrtc::PeerConnectionInterface& PeerConnection, bool bEncoding)
{
    // Audio senders are skipped. AddStreams passes false while tracks are being added;
    // OnPublisherDescriptionSet passes true once the local description is in force.
    for (const rtc::scoped_refptr<webrtc::RtpSenderInterface>& Sender : PeerConnection.GetSenders()) {
        if (Sender->media_type() != cricket::MEDIA_TYPE_VIDEO)
            continue;
        if (bEncoding)
            VideoRoad::ConfigureVideoEncoding(*Sender, VideoBitrateLimits());
        else
            VideoRoad::ConfigureVideoSender(*Sender);
    }
}

void FConductor::OnPublisherDescriptionSet(uint64_t ClientId)
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    // The session is looked up again by its id because it may have been removed since the offer
    // was made; then there is nothing to configure.
    rtc::scoped_refptr<FClientSession> Session = FindClient(ClientId);
    if (Session && Session->PeerConnection)
        ConfigureVideoSenders(*Session->PeerConnection, true);
}

// ---------------------------------------------------------------------------
// Peer connections

void FConductor::RunOnSignalingThread(std::function<void()> Task)
{
    // On the signalling thread the task runs at once, from another thread it is posted, and after
    // the session has ended it goes to PostTaskLocked, which drops it. The choice is made under
    // the lock but the task runs outside it, since it may post work itself and the mutex is not
    // recursive.
    bool bInline;
    {
        std::lock_guard<std::mutex> Lock(SignalingMutex);
        if (SignalingThread && SignalingThread->IsCurrent())
            bInline = true;
        else if (SignalingThread || bSignalingEnded)
            bInline = false;
        else
            bInline = true; // no engine yet: nothing to wait for
    }
    if (bInline)
        Task();
    else
        PostTaskLocked(std::move(Task));
}

void FConductor::PostToSignalingThread(std::function<void()> Task)
{
    bool bUnknown;
    {
        std::lock_guard<std::mutex> Lock(SignalingMutex);
        // Unlike RunOnSignalingThread this posts even when called on the signalling thread itself,
        // so messages keep their order in the queue. The task runs inline just when no engine has
        // been created yet.
        bUnknown = !SignalingThread && !bSignalingEnded;
    }
    if (bUnknown)
        Task();
    else
        PostTaskLocked(std::move(Task));
}

bool FConductor::PostTaskLocked(std::function<void()> Task, int DelayMs)
{
    // The task keeps a weak reference to the token. If the conductor is gone or stopping when the
    // task's turn comes, it returns before using the captured this.
    std::weak_ptr<std::atomic<bool>> Alive = AliveToken;
    // Taken here, so callers must not hold it. It stays locked while posting, so
    // EndSignalingThread cannot clear the pointer between the test and its use.
    std::lock_guard<std::mutex> Lock(SignalingMutex);
    if (!SignalingThread) {
        EG_LOG(LogDefault, Log, "FConductor: no session, work for its signalling thread dropped");
        return false;
    }
    auto Run = [Alive, Task = std::move(Task)] {
        auto Token = Alive.lock();
        if (Token && Token->load())
            Task();
    };
    if (DelayMs > 0)
        SignalingThread->PostDelayedTask(std::move(Run), webrtc::TimeDelta::Millis(DelayMs));
    else
        SignalingThread->PostTask(std::move(Run));
    return true;
}

rtc::scoped_refptr<FClientSession> FConductor::FindClient(uint64_t ClientId) const
{
    std::lock_guard<std::mutex> Lock(MediaMutex);
    auto It = Clients.find(ClientId);
    return It == Clients.end() ? nullptr : It->second;
}

FClientSession* FConductor::GetClientSession(uint64_t ClientId)
{
    // Gives the caller no reference: the pointer is good for as long as something else, such as
    // the map, holds the session. Code that needs it longer should use FindClient.
    return FindClient(ClientId).get();
}

void FConductor::onPublisherJoined(uint64_t HandleId)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    // Stored before the work is scheduled, because publishOwnFeed and the ICE state filter both
    // read it.
    PublisherHandleId = HandleId;
    RunOnSignalingThread([this] {
        bool bFactory;
        {
            std::lock_guard<std::mutex> Lock(MediaMutex);
            bFactory = PeerConnectionFactory != nullptr;
        }
        // Tested when the task runs, not when the event came in, as the room may have been logged
        // out in between. Without automatic publishing the caller has to use startPublish.
        if (bAutoPublish && RoomState.load() == VELK_ROOM_LOGGED_IN && bFactory)
            publishOwnFeed();
    });
}

void FConductor::startPublish()
{
    RunOnSignalingThread([this] { publishOwnFeed(); });
}

void FConductor::publishOwnFeed()
{
    const uint64_t Id = PublisherHandleId;
    // The order matters: the session must exist before the offer can be claimed, and the tracks
    // must be on the connection before the offer that describes them. If no session could be made,
    // the later steps look it up themselves and do nothing.
    CreateClient(Id, true);
    rtc::scoped_refptr<FClientSession> Session = FindClient(Id);
    // A repeated publish while an offer is in progress stops here, before tracks are added. The
    // session clears the claim when the offer is set or fails.
    if (Session && !Session->BeginOffer()) {
        EG_LOG(LogDefault, Warning, "Publish for client %llu dropped: an offer is already being made",
               static_cast<unsigned long long>(Id));
        return;
    }
    AddStreams(Id);
    createOffer(Id);
}

void FConductor::CreateClient(uint64_t ClientId, bool bPublisher)
{
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> Factory;
    bool bFirst;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        Factory = PeerConnectionFactory;
        // Under Unified Plan an existing session is kept and reused for the next description.
        // Under Plan B the call goes on and puts a new session in its place.
        if (Factory && !bPlanB && Clients.count(ClientId))
            return;
        // The session made while the map is empty becomes the initial quality controller.
        bFirst = Clients.empty();
    }
    if (!Factory) {
        RTCConnection.sendLog("FConductor::CreateClient: PeerConnectionFactory.get() == NULL");
        fireLogoutRoomInternal();
        return;
    }
    // The session comes first because the connection needs it as its observer; the finished
    // connection is stored in it afterwards. On failure the session has not entered the map and
    // goes with this reference.
    auto Session = rtc::make_ref_counted<FClientSession>(*this, ClientId, bFirst, bPublisher);
    webrtc::PeerConnectionDependencies Dependencies(Session.get());
    auto Result = Factory->CreatePeerConnectionOrError(GetPeerConnectionConfig(), std::move(Dependencies));
    if (!Result.ok()) {
        EG_LOG(LogDefault, Error, "FConductor::CreateClient: %s", Result.error().message());
        RTCConnection.sendLog("FConductor::CreateClient: Session->PeerConnection.get() == NULL");
        fireLogoutRoomInternal();
        return;
    }
    Session->PeerConnection = Result.MoveValue();
    rtc::scoped_refptr<FClientSession> Replaced;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        auto& Slot = Clients[ClientId];
        // The old session is moved out under the lock and dealt with after it. It leaves the
        // encoder factory first, so that an encoder made later is not paired with a session on its
        // way out.
        Replaced = std::move(Slot);
        Slot = Session;
    }
    if (Replaced && VideoEncoderFactory)
        VideoEncoderFactory->RemoveSession(*Replaced);
    ReleaseSessionLater(std::move(Replaced));
}

void FConductor::AddStreams(uint64_t ClientId)
{
    rtc::scoped_refptr<FClientSession> Session = FindClient(ClientId);
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> Factory;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        Factory = PeerConnectionFactory;
    }
    if (!Session || !Session->PeerConnection || !Factory)
        return;
    auto PeerConnection = Session->PeerConnection;
    VideoRoad::ConfigurePeerConnection(*PeerConnection, VideoBitrateLimits());

    // Plan B puts both tracks in one stream that its sessions share. It is created on first use,
    // and its capturer is published in VideoCapturer, where UE4's packets look for it.
    if (bPlanB) {
        rtc::scoped_refptr<webrtc::MediaStreamInterface> Stream;
        {
            std::lock_guard<std::mutex> Lock(MediaMutex);
            auto It = Streams.find(kStreamId);
            if (It != Streams.end())
                Stream = It->second;
        }
        if (!Stream) {
            Stream = Factory->CreateLocalMediaStream(kStreamId);
            auto AudioSource = Factory->CreateAudioSource(AudioRoad::SourceOptions(PublishedAudio()));
            Stream->AddTrack(Factory->CreateAudioTrack(kAudioLabel, AudioSource.get()));
            auto Capturer = MakeVideoCapturer();
            Stream->AddTrack(Factory->CreateVideoTrack(kVideoLabel, Capturer.get()));
            std::lock_guard<std::mutex> Lock(MediaMutex);
            VideoCapturer = Capturer;
            Streams[kStreamId] = Stream;
        }
        PeerConnection->AddStream(Stream.get());
        ConfigureVideoSenders(*PeerConnection, false);
        return;
    }

    // A reused connection already has its tracks, and adding them again for a repeated publish
    // would be refused or double them.
    if (!PeerConnection->GetSenders().empty())
        return;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> Audio;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> Video;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        Audio = AudioTrack;
        Video = VideoTrack;
    }
    // Tracks are created once and shared by later sessions until RemoveClient finds the map empty
    // and drops them. The engine calls are made without the lock, which is taken just to store the
    // result.
    if (bAudio && !Audio) {
        auto AudioSource = Factory->CreateAudioSource(AudioRoad::SourceOptions(PublishedAudio()));
        Audio = Factory->CreateAudioTrack(kAudioLabel, AudioSource.get());
        std::lock_guard<std::mutex> Lock(MediaMutex);
        AudioTrack = Audio;
    }
    if (bVideo && !Video) {
        auto Capturer = MakeVideoCapturer();
        Video = Factory->CreateVideoTrack(kVideoLabel, Capturer.get());
        std::lock_guard<std::mutex> Lock(MediaMutex);
        VideoCapturer = Capturer;
        VideoTrack = Video;
    }
    if (bAudio && Audio) {
        auto Added = PeerConnection->AddTrack(Audio, {kStreamId});
        // A track that cannot be added is logged and the offer goes ahead with what the connection
        // has.
        if (!Added.ok())
            EG_LOG(LogDefault, Error, "Failed to add the audio track to the peer connection of client %llu : %s",
                   static_cast<unsigned long long>(ClientId), Added.error().message());
    }
    if (bVideo && Video) {
        auto Added = PeerConnection->AddTrack(Video, {kStreamId});
        if (!Added.ok())
            EG_LOG(LogDefault, Error, "Failed to add the video track to the peer connection of client %llu : %s",
                   static_cast<unsigned long long>(ClientId), Added.error().message());
        else
            VideoRoad::ConfigureVideoSender(*Added.value());
    }
}

void FConductor::createOffer(uint64_t ClientId)
{
    rtc::scoped_refptr<FClientSession> Session = FindClient(ClientId);
    if (!Session || !Session->PeerConnection)
        return;
    // Created before the offer, so that the offer contains a data section. There is one such
    // channel for the room, and the client id is kept with it so DataMessageLimit can find its
    // connection.
    if (bData && !GetRoomDataChannel()) {
        // Engine defaults: ordered and reliable (no retransmit limit set),
        // opened in band, id chosen by the engine.
        webrtc::DataChannelInit Init;
        auto Channel = Session->PeerConnection->CreateDataChannelOrError(kDataChannelLabel, &Init);
        if (Channel.ok()) {
            std::lock_guard<std::mutex> Lock(MediaMutex);
            RoomDataChannel = Channel.MoveValue();
            RoomDataClientId = ClientId;
        } else {
            EG_LOG(LogDefault, Error, "Failed to create the data channel of client %llu : %s",
                   static_cast<unsigned long long>(ClientId), Channel.error().message());
        }
    }
    // The result comes back through the session's OnSuccess or OnFailure. The false asks for an
    // offer that sends and does not receive.
    Session->PeerConnection->CreateOffer(Session.get(), MakeOfferAnswerOptions(false));
}

void FConductor::OnLocalDescription(uint64_t ClientId, webrtc::SessionDescriptionInterface* Desc)
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    RTCConnection.publisherCreateOffer(ClientId, Desc);
}

void FConductor::OnRemoteDescription(uint64_t ClientId, webrtc::SessionDescriptionInterface* Desc)
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    // The room is told which media are wanted before it gets the answer.
    RTCConnection.subscriberConfig(ClientId, bAudio, bReceiveVideo, bReceiveData);
    RTCConnection.subscriberCreateAnswer(ClientId, Desc);
}

void FConductor::onPublisherRemoteJsep(uint64_t HandleId, Json::Value& Jsep)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    // Just the SDP text is taken along, because the task may run after the caller's JSON is gone.
    std::string Sdp = JsonText(Jsep, "sdp");
    RunOnSignalingThread([this, HandleId, Sdp = std::move(Sdp)] { ApplyRemoteAnswer(HandleId, Sdp); });
}

void FConductor::ApplyRemoteAnswer(uint64_t HandleId, std::string Sdp)
{
    rtc::scoped_refptr<FClientSession> Session = FindClient(HandleId);
    if (!Session || !Session->PeerConnection)
        return;
    // Rewrites the candidates before parsing, so the engine sees just the configured address.
    if (!CandidateIp.empty())
        replaceSdpCandidateIP(Sdp, CandidateIp);
    webrtc::SdpParseError Error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> Desc =
        webrtc::CreateSessionDescription(webrtc::SdpType::kAnswer, Sdp, &Error);
    if (!Desc) {
        // The session is marked as disconnecting and stays in the map; the engine is not given a
        // description.
        EG_LOG(LogDefault, Warning, "Cannot parse the answer from client %llu, disconnecting it : %s",
               static_cast<unsigned long long>(HandleId), Error.description.c_str());
        Session->DisconnectClient();
        return;
    }
    AudioRoad::NoteAnswer(*Desc, PublishedAudio());
    Session->PeerConnection->SetRemoteDescription(
        rtc::make_ref_counted<FSetSessionDescriptionObserver>(
            [] {}, [](const std::string& Text) { EG_LOG(LogDefault, Error, "%s", Text.c_str()); })
            .get(),
        Desc.release());
}

void FConductor::subscriberHandleRemoteJsep(uint64_t HandleId, Json::Value& Jsep)
{
    FCallGuard Guard(*this, true);
    if (!Guard)
        return;
    ListenerHandleId = HandleId;
    // The JSON is written back to text so that offers from the room and from Cirrus take the same
    // path; HandleOffer parses it again.
    OnOffer(HandleId, Jsep.toStyledString());
}

void FConductor::OnOffer(uint64_t ClientId, const std::string& Offer)
{
    RunOnSignalingThread([this, ClientId, Offer] { HandleOffer(ClientId, Offer); });
}

namespace {

// The m= section of an offer that the engine cannot answer: it answers a
// section of an unknown media type as such but with the offer's protocol,
// and then reads a section on an SCTP protocol as a data section when it
// writes the answer out (which crashes on an unknown one).
const char* UnanswerableSection(const webrtc::SessionDescriptionInterface& Offer)
{
    const cricket::SessionDescription* Desc = Offer.description();
    if (!Desc)
        return "no description";
    // Returns the reason for the first section that cannot be answered, or null when there is
    // none. An unknown media type alone is acceptable; it is its combination with an SCTP protocol
    // that is refused.
    for (const cricket::ContentInfo& Content : Desc->contents()) {
        const cricket::MediaContentDescription* Media = Content.media_description();
        if (!Media)
            return "a section without a description";
        if (Media->as_unsupported() && cricket::IsDtlsSctp(Media->protocol()))
            return "a section of an unknown media type on an SCTP protocol";
    }
    return nullptr;
}

} // namespace

void FConductor::HandleOffer(uint64_t ClientId, const std::string& Text)
{
    // Reuses the client's session under Unified Plan, so a second offer renegotiates the same
    // connection. A failure to create one has already logged the room out, and the look-up below
    // finds nothing.
    CreateClient(ClientId, false);
    rtc::scoped_refptr<FClientSession> Session = FindClient(ClientId);
    if (!Session)
        return;

    Json::Value Doc;
    const bool bParsed = ParseJson(Text, Doc);
    const std::string Type = bParsed ? JsonText(Doc, "type") : std::string();
    std::string Sdp = bParsed ? JsonText(Doc, "sdp") : std::string();
    // The type must be exactly "offer" and the SDP must not be empty. JsonText gives empty text
    // for a missing member, so this also catches absent fields.
    if (!bParsed || Type != "offer" || Sdp.empty()) {
        EG_LOG(LogDefault, Warning, "Received invalid JSON for the offer of client %llu : %s",
               static_cast<unsigned long long>(ClientId), Text.c_str());
        Session->DisconnectClient();
        return;
    }
    EG_LOG(LogDefault, Log, "Received offer from client %llu : %s", static_cast<unsigned long long>(ClientId),
           Sdp.c_str());
    if (!CandidateIp.empty())
        replaceSdpCandidateIP(Sdp, CandidateIp);

    webrtc::SdpParseError Error;
    std::unique_ptr<webrtc::SessionDescriptionInterface> Desc =
        webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, Sdp, &Error);
    if (!Desc) {
        EG_LOG(LogDefault, Warning, "Cannot parse the offer from client %llu, disconnecting it : %s",
               static_cast<unsigned long long>(ClientId), Error.description.c_str());
        Session->DisconnectClient();
        return;
    }
    // Has to come before SetRemoteDescription, as the answer is requested as soon as that
    // succeeds.
    if (const char* Why = UnanswerableSection(*Desc)) {
        EG_LOG(LogDefault, Warning, "Cannot answer the offer from client %llu, disconnecting it : %s",
               static_cast<unsigned long long>(ClientId), Why);
        Session->DisconnectClient();
        return;
    }
    if (!Session->PeerConnection)
        return;
    // Both callbacks hold a counted reference, so the session lasts until the engine has reported
    // even if it leaves the map meanwhile. The answer is requested after the offer is in force,
    // and its result arrives in the session's OnSuccess.
    Session->PeerConnection->SetRemoteDescription(
        rtc::make_ref_counted<FSetSessionDescriptionObserver>(
            [Session] {
                if (Session->PeerConnection)
                    Session->PeerConnection->CreateAnswer(Session.get(), MakeOfferAnswerOptions(true));
            },
            [Session](const std::string& Text) {
                EG_LOG(LogDefault, Error, "%s", Text.c_str());
                Session->DisconnectClient();
            })
            .get(),
        Desc.release());
}

void FConductor::OnIceCandidate(uint64_t ClientId, const std::string& Candidate)
{
    EG_LOG(LogDefault, Log, "Received ICE candidate from Client %llu : %s", static_cast<unsigned long long>(ClientId),
           Candidate.c_str());
    RunOnSignalingThread([this, ClientId, Candidate] { HandleIceCandidate(ClientId, Candidate); });
}

namespace {

bool ReadJsonText(const Json::Value& Doc, const char* Name, std::string& Out)
{
    // Unlike JsonText this tells a missing member from an empty one: an empty "sdpMid" is
    // accepted, an absent one is not.
    if (!Doc.isMember(Name))
        return false;
    const Json::Value& V = Doc[Name];
    if (!(V.isString() || V.isNumeric() || V.isBool()))
        return false;
    Out = V.asString();
    return true;
}

bool ReadJsonInt32(const Json::Value& Doc, const char* Name, int& Out)
{
    if (!Doc.isMember(Name))
        return false;
    const Json::Value& V = Doc[Name];
    if (V.isNumeric()) {
        // Refuses numbers outside the int range and those with a fraction: 2 passes and 2.5 does
        // not.
        if (!V.isInt())
            return false;
        Out = V.asInt();
        return true;
    }
    if (!V.isString())
        return false;
    const std::string Text = V.asString();
    // Needed because strtoll would turn empty text into 0 with End at the terminator, which the
    // test below would accept.
    if (Text.empty())
        return false;
    char* End = nullptr;
    errno = 0;
    const long long Value = std::strtoll(Text.c_str(), &End, 10);
    // The whole text must be a number: "1" gives 1, while "1a" leaves End at the "a" and is
    // refused. The bounds are tested on the wider type before the cast, so nothing is cut off.
    if (errno != 0 || *End != '\0' || Value < INT32_MIN || Value > INT32_MAX)
        return false;
    Out = static_cast<int>(Value);
    return true;
}

} // namespace

void FConductor::HandleIceCandidate(uint64_t ClientId, const std::string& Text)
{
    rtc::scoped_refptr<FClientSession> Session = FindClient(ClientId);
    // A candidate for an unknown client is ignored; unlike an offer it does not create a session.
    if (!Session)
        return;
    Json::Value Doc;
    if (!ParseJson(Text, Doc)) {
        EG_LOG(LogDefault, Warning, "Received invalid JSON for ICE Candidate from Client %llu : %s",
               static_cast<unsigned long long>(ClientId), Text.c_str());
        Session->DisconnectClient();
        return;
    }
    std::string SdpMid;
    int SdpMLineIndex = 0;
    std::string CandidateText;
    // The three fields are required. The checks stop at the first one that is missing or of the
    // wrong kind.
    if (!Doc.isObject() || !ReadJsonText(Doc, "sdpMid", SdpMid) || !ReadJsonInt32(Doc, "sdpMLineIndex", SdpMLineIndex) ||
        !ReadJsonText(Doc, "candidate", CandidateText)) {
        EG_LOG(LogDefault, Warning, "Cannot parse ICE Candidate fields from Client %llu : %s",
               static_cast<unsigned long long>(ClientId), Text.c_str());
        Session->DisconnectClient();
        return;
    }
    webrtc::SdpParseError Error;
    std::unique_ptr<webrtc::IceCandidateInterface> Candidate(
        webrtc::CreateIceCandidate(SdpMid, SdpMLineIndex, CandidateText, &Error));
    if (!Candidate) {
        EG_LOG(LogDefault, Warning, "Cannot parse the ICE candidate of client %llu : %s",
               static_cast<unsigned long long>(ClientId), Text.c_str());
        Session->DisconnectClient();
        return;
    }
    // The engine copies the candidate, so ours is still freed by its owner. It refuses one while
    // no remote description is set, and the session is then marked as disconnecting like after a
    // malformed candidate.
    if (!Session->PeerConnection || !Session->PeerConnection->AddIceCandidate(Candidate.get())) {
        EG_LOG(LogDefault, Warning, "Failed to apply the ICE candidate of client %llu : %s",
               static_cast<unsigned long long>(ClientId), Text.c_str());
        Session->DisconnectClient();
    }
}

void FConductor::OnClientDisconnected(uint64_t ClientId)
{
    EG_LOG(LogDefault, Log, "Client %llu disconnected", static_cast<unsigned long long>(ClientId));
    RunOnSignalingThread([this, ClientId] { DeleteClient(ClientId); });
}

void FConductor::OnQualityOwnership(uint64_t ClientId)
{
    RunOnSignalingThread([this, ClientId] { HandleQualityOwnership(ClientId); });
}

void FConductor::HandleQualityOwnership(uint64_t ClientId)
{
    // The sessions are copied out first because SendToDataChannel takes MediaMutex itself.
    std::vector<rtc::scoped_refptr<FClientSession>> Sessions;
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        for (const auto& Entry : Clients)
            Sessions.push_back(Entry.second);
    }
    const uint8_t NotOwner[2] = {kDataQualityOwnership, 0};
    const uint8_t Owner[2] = {kDataQualityOwnership, 1};
    // Ownership is taken from the sessions first and given to one afterwards, so two never hold it
    // together. The new owner therefore gets the bytes 0 0 and then 0 1, and the others just 0 0.
    for (const auto& Session : Sessions) {
        auto Channel = Session->GetDataChannel();
        if (!Channel || !Session->GetEncoderLink()->HasEncoder())
            continue;
        Session->GetEncoderLink()->SetQualityControlOwnership(false);
        SendToDataChannel(Channel, NotOwner, sizeof(NotOwner));
    }
    rtc::scoped_refptr<FClientSession> Session = FindClient(ClientId);
    if (!Session)
        return;
    auto Channel = Session->GetDataChannel();
    // The same condition as in the loop above. If the chosen client has no channel or no encoder,
    // the request ends with no owner among the sessions that were just told.
    if (!Channel || !Session->GetEncoderLink()->HasEncoder())
        return;
    Session->GetEncoderLink()->SetQualityControlOwnership(true);
    SendToDataChannel(Channel, Owner, sizeof(Owner));
}

void FConductor::DeleteClient(uint64_t ClientId)
{
    // The release is put off because this can be called from a callback of the very connection
    // being removed.
    RemoveClient(ClientId, true);
}

void FConductor::RemoveClient(uint64_t ClientId, bool bReleaseLater)
{
    // Declared before the locked block, so what is moved into these locals is released after both
    // mutexes are free.
    rtc::scoped_refptr<FClientSession> Removed;
    rtc::scoped_refptr<webrtc::AudioTrackInterface> OldAudio;
    rtc::scoped_refptr<webrtc::VideoTrackInterface> OldVideo;
    rtc::scoped_refptr<FNetworkVideoCapturer> OldCapturer;
    std::unordered_map<std::string, rtc::scoped_refptr<webrtc::MediaStreamInterface>> OldStreams;
    {
        std::lock_guard<std::mutex> CaptureLock(CaptureMutex);
        std::lock_guard<std::mutex> Lock(MediaMutex);
        auto It = Clients.find(ClientId);
        if (It != Clients.end()) {
            Removed = std::move(It->second);
            Clients.erase(It);
        }
        // With the last session the shared tracks, streams and capturer go too, and the next
        // session builds new ones. From then on UE4's video packets are counted as having no
        // source. The test also runs when the id was unknown.
        if (Clients.empty()) {
            // The capturer belongs to the source of the released track.
            if (!bPlanB) {
                OldAudio = std::move(AudioTrack);
                OldVideo = std::move(VideoTrack);
                AudioTrack = nullptr;
                VideoTrack = nullptr;
            }
            OldStreams.swap(Streams);
            OldCapturer = std::move(VideoCapturer);
            VideoCapturer = nullptr;
        }
    }
    // Makes the encoder factory forget the session, so that a later encoder is not paired with it.
    if (Removed && VideoEncoderFactory)
        VideoEncoderFactory->RemoveSession(*Removed);
    if (bReleaseLater) {
        ReleaseSessionLater(std::move(Removed));
        return;
    }
    // Discarded for good (outside the locks: this calls the engine). An offer
    // or answer still being made holds the session, which holds the
    // connection: closing fails that request and so breaks the cycle.
    if (Removed && Removed->PeerConnection)
        Removed->PeerConnection->Close();
}

void FConductor::ReleaseSessionLater(rtc::scoped_refptr<FClientSession> Session)
{
    if (!Session)
        return;
    // A session can leave the map from inside a callback of its own peer
    // connection (a failed or superseded offer); ending the connection there
    // makes the engine complete that callback twice. The last reference goes
    // in a task of its own instead; what a quitting loop never runs is
    // released by DeleteAllClients. Either closes the connection first: an
    // answer or offer still being made holds the session, and the engine's
    // reference, when it is the last, would end the connection inside that
    // request's own callback.
    FClientSession* Raw = Session.get();
    {
        std::lock_guard<std::mutex> Lock(MediaMutex);
        RetiredSessions.push_back(std::move(Session));
    }
    // The raw pointer is a key to find the entry and is not dereferenced; the list holds the
    // reference. If DeleteAllClients has taken the entry first, Held stays null and the task does
    // nothing.
    PostTaskLocked([this, Raw] {
        rtc::scoped_refptr<FClientSession> Held;
        {
            std::lock_guard<std::mutex> Lock(MediaMutex);
            for (auto It = RetiredSessions.begin(); It != RetiredSessions.end(); ++It) {
                if (It->get() == Raw) {
                    Held = std::move(*It);
                    RetiredSessions.erase(It);
                    break;
                }
            }
        }
        // Closed after MediaMutex is released, since closing calls into the engine and from there
        // back into the session.
        if (Held && Held->PeerConnection)
            Held->PeerConnection->Close();
    });
}

void FConductor::DeleteAllClients()
{
    // Takes one client per pass because RemoveClient locks MediaMutex itself and changes the map.
    // With two clients there are three passes: two removals and one that finds the map empty and
    // ends.
    for (;;) {
        uint64_t Id;
        {
            std::unique_lock<std::mutex> Lock(MediaMutex);
            if (Clients.empty()) {
                std::vector<rtc::scoped_refptr<FClientSession>> Retired;
                // Handles the sessions whose release task has not run, for instance because the
                // loop has quit. The list is emptied under the lock and the connections are closed
                // outside it.
                Retired.swap(RetiredSessions);
                Lock.unlock();
                for (const auto& Session : Retired) {
                    if (Session->PeerConnection)
                        Session->PeerConnection->Close();
                }
                return;
            }
            Id = Clients.begin()->first;
        }
        // The clean-up and the destructor run outside any engine callback:
        // the sessions end now, while the factory is still there.
        RemoveClient(Id, false);
    }
}

void FConductor::OnClientIceConnectionChange(uint64_t ClientId,
                                             webrtc::PeerConnectionInterface::IceConnectionState State)
{
    FCallGuard Guard(*this);
    if (!Guard)
        return;
    // Just the publisher's connection counts, and just while logged in: a listener's lost
    // connection does not end the session.
    if (RoomState.load() != VELK_ROOM_LOGGED_IN || ClientId != PublisherHandleId.load())
        return;
    const bool bFailed = State == webrtc::PeerConnectionInterface::kIceConnectionFailed;
    const bool bDisconnected = State == webrtc::PeerConnectionInterface::kIceConnectionDisconnected;
    if (!bFailed && !bDisconnected)
        return;
    if (bDisconnected) {
        EG_LOG(LogDefault, Log, "OnClientIceConnectionChange: kIceConnectionDisconnected.\n");
        RTCConnection.sendLog("OnIceConnectionChange kIceConnectionDisconnected");
    } else {
        EG_LOG(LogDefault, Log, "OnClientIceConnectionChange: kIceConnectionFailed.\n");
        RTCConnection.sendLog("OnIceConnectionChange kIceConnectionFailed");
    }
    // The command-line program ends on either state: it unpublishes, pauses so that the request
    // and the log line can leave, and exits with status 102. An SDK caller is told of a failure
    // alone, because a disconnected connection can still recover by itself.
    if (!bSdkMode) {
        RTCConnection.unpublish(PublisherHandleId.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(IceExitPauseMs));
        ExitProcessNow(102);
    }
    if (bFailed)
        Report(103, 0, "");
}

void FConductor::replaceSdpCandidateIP(std::string& Sdp, std::string& Ip)
{
    EG_LOG(LogDefault, Log, "replaceSdpCandidateIP: %s.", Ip.c_str());
    // Replaces the text from "a=candidate" up to "typ"; the type and what follows stay. With Ip
    // "HOST", "a=candidate:7 2 tcp 5 OTHER 9 typ host" becomes "a=candidate:1 1 udp 2013266431
    // HOST 10010 typ host". The blank at the end keeps the port apart from "typ".
    const std::string Replacement = "a=candidate:1 1 udp 2013266431 " + Ip + " 10010 ";
    size_t Start = 0;
    for (;;) {
        const size_t Candidate = Sdp.find("a=candidate", Start);
        if (Candidate == std::string::npos)
            return;
        // Searched from the candidate onwards, so an earlier "typ" in the text does not count. If
        // none follows, this candidate and the rest of the SDP stay as they are.
        const size_t Typ = Sdp.find("typ", Candidate);
        if (Typ == std::string::npos)
            return;
        Sdp.replace(Candidate, Typ - Candidate, Replacement);
        // Continue after the new text: an offset from before the replacement
        // would skip or re-read text when the lengths differ.
        Start = Candidate + Replacement.size();
    }
}
