// The conductor's own logic: candidate rewriting, room state and events,
// peer-connection configuration, the SDK observers, and the publisher's
// peer connection on a real engine (no network: the room is unreachable).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "ClientSession.h"
#include "Conductor.h"
#include "HealthMember.h"
#include "HealthyServer.h"
#include "ConductorLoop.h"
#include "LogCapture.h"
#include "NetworkAudioCapturer.h"
#include "PrivateNetwork.h"
#include "VideoEncoder.h"
#include "api/jsep.h"
#include "api/video/encoded_image.h"

using conductortest::FConductorLoop;
using conductortest::WaitFor;

namespace {

// An owned copy of one RtcMessage. The text is copied into a std::string, so a record can be
// compared after the callback that delivered it has returned.
struct FRecordedMessage {
    int32_t Type;
    int64_t Value;
    std::string Text;
};

// Keeps what the conductor reports, in order of arrival. The mutex guards the vector against
// callbacks from another thread, and Snapshot returns a copy, so a test can walk the records
// without holding the lock.
class FRecordingListener : public IRtcMessageListener {
public:
    void onRtcMessage(RtcMessage* Message) override
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        // A null text is stored as "(null)", which sets it apart from an empty one. A case that
        // expects "", such as {105, 43, ""} for onLeaving(43), therefore also proves that the text
        // pointer was not null.
        Messages.push_back({Message->msgType, Message->msgValue, Message->msgText ? Message->msgText : "(null)"});
    }
    std::vector<FRecordedMessage> Snapshot()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return Messages;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Messages.clear();
    }

private:
    std::mutex Mtx;
    std::vector<FRecordedMessage> Messages;
};

} // namespace

// ---------------------------------------------------------------------------
// Candidate rewriting

struct FCandidateCase {
    const char* Name;
    std::string In;
    std::string Expected;
};

// The part of a candidate line from "a=candidate:" up to its "typ" is replaced by one fixed prefix
// carrying the given address, and the rest of the line stays. Even the component number is
// replaced: the second line of the "longer replacement" case has component 2 and comes out with 1.
TEST(ConductorCandidates, RewritesEveryCandidateLineUpToItsType)
{
    // The address in this prefix has to match Ip below. The trailing space belongs to the prefix,
    // because the kept part starts directly at "typ".
    const std::string R = "a=candidate:1 1 udp 2013266431 10.0.0.1 10010 ";
    // Lengths matter here, because an in-place replacement moves the position from which the
    // search goes on. The prefix has 46 characters. In the "shorter" case it replaces 58, so the
    // text shrinks by 12, while "typ srflx" with its line end is 11 long. In the "longer" case it
    // replaces 32 and the text grows by 14.
    const std::vector<FCandidateCase> Cases = {
        {"no candidate", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"},
        {"one host candidate", "a=candidate:4 1 udp 2122260223 192.168.1.20 50000 typ host generation 0\r\n",
         R + "typ host generation 0\r\n"},
        // The first line shrinks by more than the distance from its "typ" to
        // the next line: the second must still be found.
        {"shorter replacement, consecutive lines",
         "a=candidate:842163049 1 udp 1677729535 203.0.113.77 61234 typ srflx\r\n"
         "a=candidate:842163050 1 udp 1677729534 203.0.113.78 61235 typ srflx\r\n",
         R + "typ srflx\r\n" + R + "typ srflx\r\n"},
        {"longer replacement", "a=candidate:0 1 UDP 1 1.2.3.4 5 typ host\r\na=candidate:0 2 UDP 1 1.2.3.4 6 typ host\r\n",
         R + "typ host\r\n" + R + "typ host\r\n"},
        {"related address kept",
         "a=candidate:1467250027 1 tcp 1518280447 192.168.1.20 9 typ srflx raddr 10.1.1.1 rport 9 tcptype active\r\n",
         R + "typ srflx raddr 10.1.1.1 rport 9 tcptype active\r\n"},
        {"no typ after the last candidate ends the rewriting",
         "a=candidate:9 1 udp 5 9.9.9.9 9 typ host\r\na=candidate:broken line\r\n",
         R + "typ host\r\na=candidate:broken line\r\n"},
    };
    FConductor Conductor(true);
    std::string Ip = "10.0.0.1";
    for (const FCandidateCase& Case : Cases) {
        // The rewriting changes its argument in place, so it works on a copy and the table keeps
        // its input.
        std::string Sdp = Case.In;
        Conductor.replaceSdpCandidateIP(Sdp, Ip);
        EXPECT_EQ(Sdp, Case.Expected) << Case.Name;
    }
}

// ---------------------------------------------------------------------------
// Room state and the events of the room service

TEST(ConductorEvents, EachRoomEventReportsItsMessageAndState)
{
    FConductor Conductor(true);
    FRecordingListener Listener;
    Conductor.MessageListener = &Listener;
    std::string Display = "alice";
    std::string Message = "hello";
    std::string Attribute = "{\"k\":1}";
    std::string ErrorText = "No such room";

    // One step of a sequence, not an independent case: the steps share one conductor, and the
    // state left by one is the state in which the next begins.
    struct FCase {
        const char* Name;
        std::function<void()> Event;
        std::vector<FRecordedMessage> Expected;
        FConductor::VELKRoomState StateAfter;
    };
    // The first step needs this state. A connect error while logging in reports nothing, whereas
    // the same event after the login reports message 103.
    Conductor.transferRoomState(FConductor::VELK_ROOM_LOGGING_IN);
    // The order is part of the test. "login ok" moves the room to LOGGED_IN, where it stays
    // through the user and media events until "login error" moves it to LOGGED_OUT. A step moved
    // across one of these two would start from another state.
    const std::vector<FCase> Cases = {
        {"connect error while logging in", [&] { Conductor.onRTCConnectError(); }, {}, FConductor::VELK_ROOM_LOGGING_IN},
        {"login ok", [&] { Conductor.onRTCLoginOK(); }, {{100, 0, ""}}, FConductor::VELK_ROOM_LOGGED_IN},
        {"connect error while logged in", [&] { Conductor.onRTCConnectError(); }, {{103, 0, ""}},
         FConductor::VELK_ROOM_LOGGED_IN},
        {"feed coming", [&] { Conductor.onRTCFeedComing(42, Display); }, {{104, 42, "alice"}},
         FConductor::VELK_ROOM_LOGGED_IN},
        {"leaving", [&] { Conductor.onLeaving(43); }, {{105, 43, ""}}, FConductor::VELK_ROOM_LOGGED_IN},
        {"error in the SDK only reports", [&] { Conductor.onRTCError(-426, ErrorText); },
         {{108, -426, "No such room"}}, FConductor::VELK_ROOM_LOGGED_IN},
        {"user joined", [&] { Conductor.onRTCUserJoinedRoom(7, Display); }, {{300, 7, "alice"}},
         FConductor::VELK_ROOM_LOGGED_IN},
        {"user leaving has an empty text", [&] { Conductor.onRTCUserLeavingRoom(7); }, {{301, 7, ""}},
         FConductor::VELK_ROOM_LOGGED_IN},
        {"user message", [&] { Conductor.onRTCUserMessage(8, Message); }, {{302, 8, "hello"}},
         FConductor::VELK_ROOM_LOGGED_IN},
        {"user attribute", [&] { Conductor.onRTCUserAttribute(9, Attribute); }, {{303, 9, "{\"k\":1}"}},
         FConductor::VELK_ROOM_LOGGED_IN},
        {"webrtcup", [&] { Conductor.onRTCWebrtcUp(5); }, {{2000, 0, ""}}, FConductor::VELK_ROOM_LOGGED_IN},
        {"media receiving", [&] { Conductor.onRTCMediaStreamingEvent(5, 1, true); }, {{2001, 0, ""}},
         FConductor::VELK_ROOM_LOGGED_IN},
        {"media not receiving", [&] { Conductor.onRTCMediaStreamingEvent(5, 0, false); }, {{2002, 0, ""}},
         FConductor::VELK_ROOM_LOGGED_IN},
        {"hangup", [&] { Conductor.onRTCHangUp(5); }, {{2003, 0, ""}}, FConductor::VELK_ROOM_LOGGED_IN},
        {"unpublished reports nothing", [&] { Conductor.onUnpublished(); }, {}, FConductor::VELK_ROOM_LOGGED_IN},
        {"login error", [&] { Conductor.onRTCLoginError(); }, {{102, 0, ""}}, FConductor::VELK_ROOM_LOGGED_OUT},
        {"login time-out", [&] { Conductor.onRTCLoginTimeout(); }, {{101, 0, ""}}, FConductor::VELK_ROOM_LOGGED_OUT},
        {"cirrus disconnected logs out", [&] { Conductor.OnCirrusDisconnected(); }, {},
         FConductor::VELK_ROOM_LOGGED_OUT},
    };
    for (const FCase& Case : Cases) {
        // Drops what the previous step reported, so that the snapshot below belongs to this step
        // alone. Without it an event that should report nothing would appear to repeat the old
        // message.
        Listener.Clear();
        Case.Event();
        const auto Got = Listener.Snapshot();
        // This has to stop the test on a mismatch, because the loop below indexes Expected with
        // positions taken from Got.
        ASSERT_EQ(Got.size(), Case.Expected.size()) << Case.Name;
        for (size_t I = 0; I < Got.size(); ++I) {
            EXPECT_EQ(Got[I].Type, Case.Expected[I].Type) << Case.Name;
            EXPECT_EQ(Got[I].Value, Case.Expected[I].Value) << Case.Name;
            EXPECT_EQ(Got[I].Text, Case.Expected[I].Text) << Case.Name;
        }
        EXPECT_EQ(Conductor.GetRoomState(), Case.StateAfter) << Case.Name;
    }
}

// The state change must not hang on the delivery of a message: with no listener set, the login
// still moves the room to LOGGED_IN.
TEST(ConductorEvents, EventsWithoutListenerStillChangeTheState)
{
    FConductor Conductor(true);
    Conductor.onRTCLoginOK();
    EXPECT_EQ(Conductor.GetRoomState(), FConductor::VELK_ROOM_LOGGED_IN);
    // No loop yet: the SDK's logout only changes the state.
    Conductor.logoutRoom();
    EXPECT_EQ(Conductor.GetRoomState(), FConductor::VELK_ROOM_LOGGED_OUT);
}

// Three conditions must hold together for message 103: the room is logged in, the handle is the
// publisher's, and the ICE state is "failed". The steps below break one condition at a time before
// all three are met.
TEST(ConductorEvents, PublisherIceStateInTheSdkReportsOnlyAFailure)
{
    FConductor Conductor(true);
    FRecordingListener Listener;
    Conductor.MessageListener = &Listener;
    Conductor.PublisherHandleId = 77;
    using S = webrtc::PeerConnectionInterface;

    // Handle and state are the right ones here, so the missing login is the one reason for the
    // silence.
    Conductor.OnClientIceConnectionChange(77, S::kIceConnectionFailed);
    EXPECT_TRUE(Listener.Snapshot().empty()) << "not logged in: no reaction";

    Conductor.transferRoomState(FConductor::VELK_ROOM_LOGGED_IN);
    // Handle 78 is not the publisher's 77, so even a failure is ignored. The next two calls use
    // the right handle with states other than "failed".
    Conductor.OnClientIceConnectionChange(78, S::kIceConnectionFailed);
    Conductor.OnClientIceConnectionChange(77, S::kIceConnectionDisconnected);
    Conductor.OnClientIceConnectionChange(77, S::kIceConnectionConnected);
    EXPECT_TRUE(Listener.Snapshot().empty()) << "listener sessions and other states give nothing";

    Conductor.OnClientIceConnectionChange(77, S::kIceConnectionFailed);
    const auto Got = Listener.Snapshot();
    ASSERT_EQ(Got.size(), 1u);
    // The same message as for a connect error while logged in, so a listener sees one kind of
    // report for both.
    EXPECT_EQ(Got[0].Type, 103);
    EXPECT_EQ(Got[0].Value, 0);
    EXPECT_EQ(Got[0].Text, "");
}

// ---------------------------------------------------------------------------
// Peer-connection configuration

TEST(ConductorConfig, ResetChoosesTheSdpSemanticsAndEmptiesTheServers)
{
    FConductor Conductor(true);
    Conductor.ResetPeerConnectionConfig();
    EXPECT_EQ(Conductor.GetPeerConnectionConfig().sdp_semantics, webrtc::SdpSemantics::kUnifiedPlan);
    EXPECT_TRUE(Conductor.GetPeerConnectionConfig().servers.empty());

    // The flag takes effect at the next reset, not when it is set. Code that changes bPlanB has to
    // call ResetPeerConnectionConfig afterwards to get the matching semantics.
    Conductor.bPlanB = true;
    Conductor.ResetPeerConnectionConfig();
    Conductor.OnCirrusConfig(R"({"peerConnectionConfig":{"iceServers":[{"urls":["stun:a"]}]}})");
    ASSERT_EQ(Conductor.GetPeerConnectionConfig().servers.size(), 1u);
    // Losing Cirrus also resets the configuration. The one server added above is gone, while Plan
    // B stays chosen because the flag is still set.
    Conductor.OnCirrusDisconnected();
    EXPECT_EQ(Conductor.GetPeerConnectionConfig().sdp_semantics, webrtc::SdpSemantics::kPlanB_DEPRECATED);
    EXPECT_TRUE(Conductor.GetPeerConnectionConfig().servers.empty());
}

TEST(ConductorConfig, CirrusConfigAppendsIceServers)
{
    FConductor Conductor(true);
    Conductor.ResetPeerConnectionConfig();
    FLogCapture Log;

    const char* Full =
        R"({"peerConnectionConfig":{"iceServers":[{"urls":["stun:s1:3478","turn:t1:3478"],"username":"u","credential":"p"}]}})";
    // One entry of iceServers becomes one server that keeps both of its URLs, and "credential"
    // ends up in the password field.
    Conductor.OnCirrusConfig(Full);
    // This is a copy of the list, so it has to be fetched again after the next call to see the
    // added server.
    auto Servers = Conductor.GetPeerConnectionConfig().servers;
    ASSERT_EQ(Servers.size(), 1u);
    EXPECT_EQ(Servers[0].urls, (std::vector<std::string>{"stun:s1:3478", "turn:t1:3478"}));
    EXPECT_EQ(Servers[0].username, "u");
    EXPECT_EQ(Servers[0].password, "p");

    Conductor.OnCirrusConfig(R"({"peerConnectionConfig":{"iceServers":[{"urls":"stun:single"}]}})");
    Servers = Conductor.GetPeerConnectionConfig().servers;
    ASSERT_EQ(Servers.size(), 2u) << "a second call adds to the list";
    // The entry itself is still added, with an empty URL list, which is why the size above is 2
    // and not 1.
    EXPECT_TRUE(Servers[1].urls.empty()) << "urls given as one text adds no URL";

    // Nothing changes after the log line for these.
    for (const std::string& Bad :
         {std::string("not json"), std::string("[]"), std::string(R"({"peerConnectionConfig":5})"),
          std::string(R"({"peerConnectionConfig":{}})"), std::string(R"({"peerConnectionConfig":{"iceServers":"x"}})"),
          // Deeper than the JSON reader goes: it would throw.
          R"({"peerConnectionConfig":{"iceServers":)" + std::string(2000, '[')}) {
        // None of these may throw or alter the list. They fail at different depths: no JSON at
        // all, a root that is no object, a peerConnectionConfig of the wrong type, iceServers
        // missing or of the wrong type, and nesting too deep for the reader.
        Conductor.OnCirrusConfig(Bad);
        // The text is cut to 60 characters so that a failure with the 2000 brackets stays
        // readable.
        EXPECT_EQ(Conductor.GetPeerConnectionConfig().servers.size(), 2u) << Bad.substr(0, 60);
    }
    // The line is written before the text is judged, so the two accepted texts and the six bad
    // ones give at least 8.
    EXPECT_GE(Log.Count("Cirrus config : "), 8u);
}

// ---------------------------------------------------------------------------
// SDK observers

namespace {

// Copies the bytes inside the callback, so the records do not depend on the image's lifetime.
// There is no lock: the test that uses this sink makes the calls and reads the records on one
// thread.
class FVideoSink : public IVideoFrameObserver {
public:
    void onVideoFrame(int64_t FeedId, const uint8_t* Data, int Size, int Format, int Width, int Height) override
    {
        Frames.push_back({FeedId, std::string(reinterpret_cast<const char*>(Data), Size), Format, Width, Height});
    }
    struct FFrame {
        int64_t FeedId;
        std::string Bytes;
        int Format, Width, Height;
    };
    std::vector<FFrame> Frames;
};

// Records the format that comes with the audio and leaves the samples themselves out, since the
// test checks the size, the rate and the channel count.
class FAudioSink : public IAudioFrameObserver {
public:
    void onAudioFrame(int64_t FeedId, const char*, int Size, int SampleRate, int Channels) override
    {
        Calls.push_back({FeedId, Size, SampleRate, Channels});
    }
    struct FCall {
        int64_t FeedId;
        int Size, SampleRate, Channels;
    };
    std::vector<FCall> Calls;
};

class FDataSink : public IDataFrameObserver {
public:
    void onDataFrame(int64_t FeedId, const void* Data, unsigned int Size) override
    {
        // Null data is stored as an empty string without being read, so the empty-message case can
        // be checked like the others.
        Calls.push_back({FeedId, Data ? std::string(static_cast<const char*>(Data), Size) : std::string()});
    }
    struct FCall {
        int64_t FeedId;
        std::string Bytes;
    };
    std::vector<FCall> Calls;
};

// Create copies the bytes into a reference-counted buffer, so callers may pass a temporary string.
// The size comes from the string, not from a terminator, which lets the data hold zero bytes.
webrtc::EncodedImage MakeImage(const std::string& Bytes)
{
    webrtc::EncodedImage Image;
    Image.SetEncodedData(
        webrtc::EncodedImageBuffer::Create(reinterpret_cast<const uint8_t*>(Bytes.data()), Bytes.size()));
    return Image;
}

} // namespace

TEST(ConductorObservers, FeedIdIsTheConfiguredTextReadAsANumber)
{
    // Text that is no number gives 0, and so does empty text, so neither can be told apart from a
    // configured "0".
    const std::vector<std::pair<std::string, int64_t>> Cases = {{"0", 0}, {"1234", 1234}, {"abc", 0}, {"", 0}};
    FConductor Conductor(true);
    FVideoSink Video;
    FAudioSink Audio;
    FDataSink Data;
    Conductor.VideoFrameObserver = &Video;
    Conductor.AudioFrameObserver = &Audio;
    Conductor.DataFrameObserver = &Data;
    // The PCM data carries no format of its own. The rate and channel count handed to the audio
    // observer are these two settings, as the checks after the loop show.
    Conductor.Settings->audioOutSampleRate = 24000;
    Conductor.Settings->audioOutChannels = 2;
    const char Pcm[40] = {};
    const uint8_t Message[3] = {'a', 'b', 'c'};
    for (const auto& [Text, Expected] : Cases) {
        // The text is changed between calls on one conductor, so the number has to follow it from
        // call to call. A value parsed once and kept would fail at the second case.
        Conductor.FeedIdText = Text;
        // The length 5 is needed because the literal starts with a zero byte. Without it the
        // string would end there and the image would be empty.
        Conductor.OnEncodedVideoData(MakeImage(std::string("\x00\x00\x00\x01\x65", 5)), false, 0);
        Conductor.OnAudioData(Pcm, sizeof(Pcm));
        // The 9 is the client the message came from. The observer does not get it as the feed: for
        // the text "1234" it receives 1234, just as the video and audio observers do.
        Conductor.OnClientDataMessage(9, Message, sizeof(Message));
        // Calling back() on an empty vector is undefined, so a missing frame has to end the test
        // here.
        ASSERT_FALSE(Video.Frames.empty());
        EXPECT_EQ(Video.Frames.back().FeedId, Expected) << Text;
        EXPECT_EQ(Audio.Calls.back().FeedId, Expected) << Text;
        EXPECT_EQ(Data.Calls.back().FeedId, Expected) << Text;
    }
    EXPECT_EQ(Video.Frames.back().Format, 2);
    EXPECT_EQ(Video.Frames.back().Width, 0);
    EXPECT_EQ(Video.Frames.back().Height, 0);
    EXPECT_EQ(Video.Frames.back().Bytes.size(), 5u);
    EXPECT_EQ(Audio.Calls.back().Size, 40);
    EXPECT_EQ(Audio.Calls.back().SampleRate, 24000);
    EXPECT_EQ(Audio.Calls.back().Channels, 2);
    EXPECT_EQ(Data.Calls.back().Bytes, "abc");

    // An empty data-channel message still reaches the observer.
    Conductor.OnClientDataMessage(9, nullptr, 0);
    EXPECT_EQ(Data.Calls.back().Bytes, "");
}

TEST(ConductorObservers, VideoDumpHoldsTheFramesBackToBack)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char Dir[] = "/tmp/conductor-dump-XXXXXX";
    ASSERT_NE(mkdtemp(Dir), nullptr);
    const std::string Path = std::string(Dir) + "/video.h264";
    {
        // The inner block destroys the conductor before the file is read, so the check sees the
        // file as a finished run leaves it.
        FConductor Conductor(true);
        FLogCapture Log;
        Conductor.DumpVideoOutput = Path;
        Conductor.OnEncodedVideoData(MakeImage(std::string("\x00\x00\x00\x01\x67\x42", 6)), false, 0);
        // The second image begins with a shorter prefix than the first. The dump has to take both
        // as they are, without adding or evening out separators: 6 and 5 bytes give 11.
        Conductor.OnEncodedVideoData(MakeImage(std::string("\x00\x00\x01\x65\x88", 5)), false, 0);
        EXPECT_EQ(Log.Count("Dump video to file: " + Path), 1u) << "opened once";
    }
    FILE* F = fopen(Path.c_str(), "rb");
    ASSERT_NE(F, nullptr);
    // The buffer is larger than the 11 bytes expected, so extra output would show up in the
    // comparison. The resize then cuts it to what fread delivered.
    std::string Got(64, '\0');
    Got.resize(fread(Got.data(), 1, Got.size(), F));
    fclose(F);
    EXPECT_EQ(Got, std::string("\x00\x00\x00\x01\x67\x42\x00\x00\x01\x65\x88", 11));
    // The file has to go first, because rmdir removes empty directories only.
    unlink(Path.c_str());
    rmdir(Dir);
}

// A failed open does not switch the dump off. The next image tries again, and since the line is
// logged with each attempt, two images give two lines.
TEST(ConductorObservers, VideoDumpThatCannotOpenIsRetriedWithEachImage)
{
    FConductor Conductor(true);
    FLogCapture Log;
    Conductor.DumpVideoOutput = "/nonexistent-dir/for/sure/video.h264";
    Conductor.OnEncodedVideoData(MakeImage("ab"), false, 0);
    Conductor.OnEncodedVideoData(MakeImage("cd"), false, 0);
    EXPECT_EQ(Log.Count("Dump video to file: /nonexistent-dir/for/sure/video.h264"), 2u);
}

// ---------------------------------------------------------------------------
// UE4 packets without the media that would carry them

TEST(ConductorPackets, PacketsWithoutTheirTargetAreDropped)
{
    FConductor Conductor(true);
    FLogCapture Log;
    const uint8_t Payload[3] = {1, 2, 3};
    // Takes the type as a plain number, so the calls below can be matched with the "type N" texts
    // in the log.
    auto Packet = [&](int Type, const uint8_t* Data, uint32_t Size) {
        Conductor.OnUE4Packet(static_cast<PixelStreamingProtocol::EToProxyMsg>(Type), Data, Size);
    };
    // No audio device (as after the room clean-up), and no data channel,
    // session or capturer yet: each packet is dropped with a line (the
    // first of each kind, then one in 300), and nothing claims that media
    // is being published.
    rtc::scoped_refptr<FNetworkAudioCapturer> Device = std::move(Conductor.AudioDevice);
    // Device keeps its reference to the audio device, so the same one can be put back at the end
    // of the test.
    Conductor.AudioDevice = nullptr;
    // These flags are set through free functions and do not belong to this conductor, so a value
    // left by an earlier test has to be cleared before the check means anything.
    set_healthy_status_publishing_audio(false);
    set_healthy_status_publishing_video(false);
    // Six packets follow, but they fall into four kinds of drop: no audio device, no data channel,
    // no session and no video source. Types 1 and 2 share the last, so the type 1 packet is its
    // second drop and gives no line. The type 4 packet with null data and size 0 counts as an
    // ordinary empty packet.
    Packet(0, Payload, sizeof(Payload));
    Packet(4, Payload, sizeof(Payload));
    Packet(5, Payload, sizeof(Payload));
    Packet(4, nullptr, 0);
    Packet(2, Payload, sizeof(Payload));
    Packet(1, Payload, sizeof(Payload));
    EXPECT_EQ(HealthMember("publishing_audio"), "false");
    EXPECT_EQ(HealthMember("publishing_video"), "false");
    EXPECT_EQ(Conductor.GetVideoCapturer(), nullptr);
    for (const char* Line : {"type 0 dropped: no audio device (1 so far)", "type 4 dropped: no room data channel (1 so far)",
                             "type 5 dropped: no peer session (1 so far)", "type 2 dropped: no video source (1 so far)"})
        EXPECT_EQ(Log.Count(Line), 1u) << Line;
    EXPECT_EQ(Log.Get().size(), 4u) << "the second of a kind is counted, not logged";
    // The video drops stand at 2 after the packets above. These 299 bring them to 301, which is
    // 300 after the first and so the next to be logged. The line names type 1 because that packet
    // caused it, though the count includes the type 2 packet.
    for (int I = 0; I < 299; ++I)
        Packet(1, Payload, sizeof(Payload));
    EXPECT_EQ(Log.Count("type 1 dropped: no video source (301 so far)"), 1u);
    EXPECT_EQ(Log.Get().size(), 5u);
    // A length without bytes is outside input gone wrong: logged.
    Packet(3, nullptr, 10);
    EXPECT_EQ(Log.Count("type 3 without payload dropped"), 1u);

    // With their targets the same packets do mark what is published, so the
    // flags above say something.
    Conductor.AudioDevice = Device;
    Packet(0, Payload, sizeof(Payload));
    EXPECT_EQ(HealthMember("publishing_audio"), "true");
}

// ---------------------------------------------------------------------------
// The publisher's peer connection on a real engine

namespace {

// An SDK conductor with its engine objects, logged in as far as the conductor
// knows (the room client has no websocket, so nothing is sent).
FConductor* MakeEngineConductor()
{
    // The loop that receives this pointer also deletes the conductor, on its own thread, so a test
    // must not delete it.
    FConductor* C = new FConductor(true);
    // Publishing needs these objects. Without them a publish logs the room out and ends the loop,
    // as NoFactoryLogsOutInsteadOfPublishing shows.
    C->CreateMediaEngineObjects();
    C->ResetPeerConnectionConfig();
    C->transferRoomState(FConductor::VELK_ROOM_LOGGED_IN);
    return C;
}

} // namespace

TEST(ConductorPublish, UnifiedPlanAudioOnlyWithDataChannel)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    C.bData = true;
    C.bVideo = false;
    C.PublisherHandleId = 77;

    // Run executes the closure on the loop thread and returns once it is done. That is why
    // closures here can capture locals by reference and the test can read the results on the next
    // line.
    Loop.Run([&] { C.publishOwnFeed(); });
    ASSERT_EQ(C.GetClientCount(), 1u);
    FClientSession* Session = nullptr;
    Loop.Run([&] { Session = C.GetClientSession(77); });
    ASSERT_NE(Session, nullptr);
    EXPECT_TRUE(Session->bPublisher);
    EXPECT_TRUE(Session->bInitialQualityController);

    // An ASSERT inside a closure leaves the closure and not the test. Here it protects the lines
    // after it in the same closure, such as the access to Senders[0].
    Loop.Run([&] {
        auto Senders = Session->PeerConnection->GetSenders();
        // The data channel is not a sender, so with video off the audio track is the single one.
        ASSERT_EQ(Senders.size(), 1u);
        ASSERT_TRUE(Senders[0]->track());
        EXPECT_EQ(Senders[0]->track()->id(), "audio_label");
        EXPECT_EQ(Senders[0]->stream_ids(), std::vector<std::string>{"stream_id"});
    });
    EXPECT_FALSE(C.GetVideoCapturer()) << "no video track, no capturer";

    auto Channel = C.GetRoomDataChannel();
    ASSERT_TRUE(Channel);
    Loop.Run([&] {
        EXPECT_EQ(Channel->label(), "JanusDataChannel");
        EXPECT_TRUE(Channel->ordered());
        // A channel counts as reliable when neither a retransmit limit nor a packet lifetime is
        // set, and the two checks below confirm that both are absent.
        EXPECT_TRUE(Channel->reliable()) << "no retransmit limit";
        EXPECT_FALSE(Channel->maxRetransmitsOpt().has_value());
        EXPECT_FALSE(Channel->maxPacketLifeTime().has_value());
        // Not negotiated means that the channel is announced to the other side in-band, so the
        // peer needs no agreed channel number beforehand.
        EXPECT_FALSE(Channel->negotiated());
    });

    // A second publish on the same handle keeps the session and its tracks.
    Loop.Run([&] { C.publishOwnFeed(); });
    Loop.Run([&] {
        EXPECT_EQ(C.GetClientSession(77), Session);
        EXPECT_EQ(Session->PeerConnection->GetSenders().size(), 1u);
        EXPECT_EQ(C.GetRoomDataChannel(), Channel) << "made once";
    });

    // The last session leaving releases the shared tracks.
    Loop.Run([&] { C.DeleteClient(77); });
    EXPECT_EQ(C.GetClientCount(), 0u);
    // The conductor's own reference has to be dropped along with the last session, or the next
    // publish would find the old track.
    EXPECT_FALSE(C.AudioTrack);
    EXPECT_TRUE(C.GetRoomDataChannel()) << "the room channel stays until cleanup";
}

TEST(ConductorPublish, VideoCapturerFollowsTheTracks)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    C.PublisherHandleId = 5;
    set_healthy_status_publishing_video(false);
    const uint8_t Unit[] = {0, 0, 0, 1, 0x65, 0x88, 0x84};

    Loop.Run([&] { C.publishOwnFeed(); });
    // This reference is held past the end of the session on purpose: it is used below for a direct
    // call and for the comparison with the next capturer.
    auto First = C.GetVideoCapturer();
    ASSERT_TRUE(First);
    Loop.Run([&] {
        // One sender for audio and one for video. This test leaves the video setting at its
        // default, unlike the audio-only test above.
        EXPECT_EQ(C.GetClientSession(5)->PeerConnection->GetSenders().size(), 2u);
        C.OnUE4Packet(static_cast<PixelStreamingProtocol::EToProxyMsg>(3), Unit, sizeof(Unit));
    });

    Loop.Run([&] { C.DeleteClient(5); });
    EXPECT_FALSE(C.GetVideoCapturer());
    // A frame after the last session left is dropped, and held references stay valid.
    Loop.Run([&] { C.OnUE4Packet(static_cast<PixelStreamingProtocol::EToProxyMsg>(1), Unit, sizeof(Unit)); });
    First->ProcessPacket(static_cast<PixelStreamingProtocol::EToProxyMsg>(1), Unit, sizeof(Unit));

    Loop.Run([&] { C.publishOwnFeed(); });
    auto Second = C.GetVideoCapturer();
    ASSERT_TRUE(Second);
    // First still holds its capturer, so the new one cannot have been given the same address.
    // Different pointers therefore do mean different objects.
    EXPECT_NE(First.get(), Second.get()) << "the next publish makes new tracks";
}

TEST(ConductorPublish, PlanBSharesOneStreamAndReplacesTheSession)
{
    FConductorLoop Loop;
    Loop.Start(
        [] {
            FConductor* C = new FConductor(true);
            // Has to be set before ResetPeerConnectionConfig, which turns the flag into the SDP
            // semantics. Set later, the connection would be made with Unified Plan.
            C->bPlanB = true;
            C->CreateMediaEngineObjects();
            C->ResetPeerConnectionConfig();
            C->transferRoomState(FConductor::VELK_ROOM_LOGGED_IN);
            return C;
        },
        false);
    FConductor& C = Loop.Get();
    C.PublisherHandleId = 9;
    EXPECT_EQ(C.GetPeerConnectionConfig().sdp_semantics, webrtc::SdpSemantics::kPlanB_DEPRECATED);

    FClientSession* First = nullptr;
    Loop.Run([&] {
        C.publishOwnFeed();
        First = C.GetClientSession(9);
        ASSERT_NE(First, nullptr);
        // Checked with count first, because operator[] on the next line would add a missing entry
        // and hide that the stream was never made.
        ASSERT_EQ(C.Streams.count("stream_id"), 1u);
        auto Stream = C.Streams["stream_id"];
        EXPECT_EQ(Stream->GetAudioTracks().size(), 1u);
        EXPECT_EQ(Stream->GetVideoTracks().size(), 1u);
        EXPECT_FALSE(C.AudioTrack) << "Plan B keeps the tracks in the stream only";
    });
    auto Capturer = C.GetVideoCapturer();
    ASSERT_TRUE(Capturer);

    Loop.Run([&] {
        auto Stream = C.Streams["stream_id"];
        C.publishOwnFeed();
        EXPECT_NE(C.GetClientSession(9), First) << "a new session replaces the old one";
        EXPECT_EQ(C.Streams["stream_id"], Stream) << "and reuses the stream";
    });
    // Replacing a session is not the same as losing the last one: the stream with its tracks is
    // reused, so the capturer stays the same. It goes away with DeleteClient below.
    EXPECT_EQ(C.GetVideoCapturer(), Capturer);
    EXPECT_EQ(C.GetClientCount(), 1u);

    Loop.Run([&] {
        C.DeleteClient(9);
        EXPECT_TRUE(C.Streams.empty());
    });
    EXPECT_FALSE(C.GetVideoCapturer());
}

TEST(ConductorPublish, CleanupEndsASessionWhoseOfferIsStillBeingMade)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    FLogCapture Log;
    C.PublisherHandleId = 21;
    Loop.Run([&] {
        C.publishOwnFeed(); // the offer is now being made
        C.DeleteAllClients();
        // Counted within the same closure, so the session has to be destroyed by the time
        // DeleteAllClients returns. A reference left in a later task would fail here even if it
        // were released soon after.
        EXPECT_EQ(Log.Count("~FClientSession: ClientId=21"), 1u) << "the session ended with the clean-up";
    });
    EXPECT_EQ(C.GetClientCount(), 0u);
}

// Closing a connection whose offer is made but not yet handed over makes the
// engine hand it over from inside Close(), to a session already removed.
TEST(ConductorPublish, OfferHandedOverByAClosedConnectionIsDropped)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    FLogCapture Log;
    C.PublisherHandleId = 21;
    Loop.Run([&] {
        C.publishOwnFeed();
        // The test's own reference keeps the session alive after DeleteAllClients has removed it
        // from the conductor, so that an offer can still be handed to it.
        rtc::scoped_refptr<FClientSession> Session(C.GetClientSession(21));
        ASSERT_TRUE(Session);
        ASSERT_NE(C.VideoEncoderFactory, nullptr);
        C.DeleteAllClients();
        // The clean-up closes the connection even though the session object lives on. The handover
        // below tests just this combination.
        ASSERT_EQ(Session->PeerConnection->signaling_state(), webrtc::PeerConnectionInterface::kClosed);
        // The baseline for the same check after the handover: a dropped offer must not put the
        // session back among those waiting for an encoder.
        EXPECT_EQ(C.VideoEncoderFactory->GetPendingSessionCount(), 0u);
        webrtc::SdpParseError Error;
        std::unique_ptr<webrtc::SessionDescriptionInterface> Offer = webrtc::CreateSessionDescription(
            webrtc::SdpType::kOffer, "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", &Error);
        ASSERT_TRUE(Offer) << Error.description;
        // OnSuccess takes ownership of the description, as the engine's observer interface
        // demands, hence release().
        Session->OnSuccess(Offer.release());
        // Not waiting for an encoder, and not set on the closed connection.
        EXPECT_EQ(C.VideoEncoderFactory->GetPendingSessionCount(), 0u);
        EXPECT_EQ(Log.Count("Description for client 21 dropped: its connection is closed"), 1u);
        EXPECT_FALSE(Session->IsMakingOffer()) << "a dropped offer frees the session for the next";
    });
    // A refused set would report in a task of its own.
    Loop.Run([] {});
    EXPECT_EQ(Log.Count("SetLocalDescription failed"), 0u);
    EXPECT_EQ(C.GetClientCount(), 0u);
}

namespace {
// FVideoEncoder needs an observer to send its requests to. This one ignores them, since the test
// is about who owns the quality control.
class FNoEncoderRequests : public IVideoEncoderObserver {
public:
    void ForceKeyFrame() override {}
    void SetRate(uint32_t, uint32_t) override {}
};
} // namespace

TEST(ConductorPublish, QualityOwnershipGoesToTheNamedSessionOnly)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    FNoEncoderRequests Requests;
    std::vector<std::unique_ptr<FVideoEncoder>> Encoders;
    C.bData = true;
    Loop.Run([&] {
        // Each publish uses the handle that is current at that moment, so changing it gives three
        // separate sessions on one conductor.
        for (uint64_t Id : {1, 2, 3}) {
            C.PublisherHandleId = Id;
            C.publishOwnFeed();
        }
        // Sessions 1 and 2 have an encoder and a data channel; 3 has no channel.
        auto Channel = C.GetRoomDataChannel();
        ASSERT_TRUE(Channel);
        for (uint64_t Id : {1, 2, 3}) {
            FClientSession* S = C.GetClientSession(Id);
            ASSERT_NE(S, nullptr);
            Encoders.push_back(std::make_unique<FVideoEncoder>(Requests, S->GetEncoderLink()));
            // The link is given a plain pointer, while Encoders owns the object. The encoder
            // therefore has to stay in the vector for as long as its session exists.
            S->GetEncoderLink()->BindEncoder(Encoders.back().get());
            if (Id != 3)
                S->OnDataChannel(Channel);
        }
    });
    // Ownership is read on the loop thread, where the sessions are looked up and changed.
    auto Owns = [&](uint64_t Id) {
        bool bOwns = false;
        Loop.Run([&] { bOwns = C.GetClientSession(Id)->GetEncoderLink()->OwnsQualityControl(); });
        return bOwns;
    };
    EXPECT_TRUE(Owns(1)) << "the first session starts as controller";
    EXPECT_FALSE(Owns(2));

    C.OnQualityOwnership(2);
    // An empty Run acts as a barrier: it returns after the work posted before it, here the
    // ownership change, has been carried out on the loop thread.
    Loop.Run([] {});
    EXPECT_FALSE(Owns(1));
    EXPECT_TRUE(Owns(2));

    C.OnQualityOwnership(3); // no data channel: nobody owns it now
    Loop.Run([] {});
    // Naming a session that cannot take the control still takes it from the previous owner. It
    // does not fall back to session 2.
    EXPECT_FALSE(Owns(1));
    EXPECT_FALSE(Owns(2));
    EXPECT_FALSE(Owns(3));

    Loop.Run([&] {
        // The sessions go before the encoders, because their links were given plain pointers to
        // them. Clearing the vector first would leave those pointers dangling during the clean-up.
        C.DeleteAllClients();
        Encoders.clear();
    });
}

TEST(ConductorPublish, AutoPublishOnJoinedFromTheRoomThread)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();

    C.bAutoPublish = false;
    C.onPublisherJoined(11); // from this thread, as the websocket thread does
    Loop.Run([] {});
    // The handle is atomic because the room thread stores it while others read it, so it can be
    // read here without going through the loop.
    EXPECT_EQ(C.PublisherHandleId.load(), 11u);
    EXPECT_EQ(C.GetClientCount(), 0u) << "without auto-publish only the handle is kept";

    C.startPublish();
    // startPublish was called from this thread and does its work on the loop, so the result is
    // polled for instead of being checked at once.
    EXPECT_TRUE(WaitFor([&] { return C.GetClientCount() == 1; }));

    C.bAutoPublish = true;
    C.onPublisherJoined(12);
    // The session for handle 11 is still there. A new handle adds a session and does not replace
    // the one published before.
    EXPECT_TRUE(WaitFor([&] { return C.GetClientCount() == 2; }));
    FClientSession* Second = nullptr;
    Loop.Run([&] { Second = C.GetClientSession(12); });
    ASSERT_NE(Second, nullptr);
    EXPECT_FALSE(Second->bInitialQualityController) << "only the first session starts as controller";
}

// A second offer made while the first is still being made or set queues
// behind it on the engine's operation chain; it is dropped instead, and a
// publish after the first is set (as after an unpublish) offers again.
TEST(ConductorPublish, PublishWhileAnOfferIsBeingMadeIsDropped)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    FLogCapture Log;
    C.PublisherHandleId = 31;
    // This line is counted as the sign that an offer has been handed out, although its text says
    // "Answer".
    const std::string Offered = "Answer for client 31 :";
    const std::string Dropped = "Publish for client 31 dropped: an offer is already being made";

    // Both run before the engine reports the first offer, which it always posts.
    Loop.Run([&] {
        C.startPublish();
        C.startPublish();
    });
    FClientSession* Session = nullptr;
    // All three conditions are needed. The session has to exist, its offer has to be logged, and
    // IsMakingOffer has to be false again, which means that a further publish will no longer be
    // dropped.
    ASSERT_TRUE(WaitFor([&] {
        Loop.Run([&] { Session = C.GetClientSession(31); });
        return Session && Log.Count(Offered) == 1 && !Session->IsMakingOffer();
    }));
    EXPECT_EQ(Log.Count(Dropped), 1u);
    Loop.Run([&] { EXPECT_EQ(Session->PeerConnection->signaling_state(), webrtc::PeerConnectionInterface::kHaveLocalOffer); });

    // The connection still waits for an answer to the first offer. A new local offer is allowed in
    // that state, so this publish must go through on the same session.
    C.startPublish();
    // The count has to be part of the condition. IsMakingOffer is also false before the posted
    // publish has started, so on its own it could end the wait too early.
    EXPECT_TRUE(WaitFor([&] { return Log.Count(Offered) == 2 && !Session->IsMakingOffer(); }));
    EXPECT_EQ(Log.Count(Dropped), 1u);
    EXPECT_EQ(Log.Count("SetLocalDescription failed"), 0u);
    Loop.Run([&] {
        EXPECT_EQ(C.GetClientSession(31), Session) << "the offers share one session";
        C.DeleteAllClients();
    });
}

// The engine caps a video stream above 960x540 at 2500 kbit/s unless the
// sender's encoding says otherwise; the cap from the bitrate-resolution table
// can go on only once the offer is set and the sender has its encoding.
TEST(ConductorPublish, VideoEncodingIsCappedFromTheTableOnceTheOfferIsSet)
{
    struct FCase {
        const char* Name;
        bool bPlanB;
        const char* Table;
        int MaxBps; // -1: none, the engine's own default stays
    };
    // The expected cap is 2000 times the second field of the row used: 10000 gives 20000000. In
    // the Plan B case the later row with 8000 counts, giving 16000000, and not the first with
    // 4000. The last table's row ends in 0 and yields no cap at all.
    const FCase Cases[] = {
        {"UnifiedPlanOneRow1080p60", false, "0:10000:1920x1080:60", 20000000},
        {"PlanBHigherRowLater", true, "0:4000:1280x720:30,5:8000:1920x1080:60", 16000000},
        {"RowZeroAbsent", false, "0:1500:1920x1080:0", -1},
    };
    for (const FCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // Each case gets its own loop and conductor, since the plan and the table are put in place
        // while the conductor is being made.
        FConductorLoop Loop;
        Loop.Start(
            [&Case] {
                FConductor* C = new FConductor(true);
                C->bPlanB = Case.bPlanB;
                C->CreateMediaEngineObjects();
                C->ResetPeerConnectionConfig();
                C->transferRoomState(FConductor::VELK_ROOM_LOGGED_IN);
                // The table is parsed before the loop receives the conductor, so it is there when
                // the first offer is set and the cap is worked out.
                C->UE4Connection.DrcString = Case.Table;
                C->UE4Connection.ParseUE4DRC();
                return C;
            },
            false);
        FConductor& C = Loop.Get();
        FLogCapture Log;
        C.PublisherHandleId = 41;
        Loop.Run([&] { C.publishOwnFeed(); });
        std::vector<webrtc::RtpEncodingParameters> Encodings;
        ASSERT_TRUE(WaitFor([&] {
            Loop.Run([&] {
                // No longer making the offer: the description is set and its
                // callback has run.
                FClientSession* Session = C.GetClientSession(41);
                if (!Session || Session->IsMakingOffer() ||
                    Session->PeerConnection->signaling_state() != webrtc::PeerConnectionInterface::kHaveLocalOffer)
                    return;
                for (const auto& Sender : Session->PeerConnection->GetSenders())
                    if (Sender->media_type() == cricket::MEDIA_TYPE_VIDEO)
                        Encodings = Sender->GetParameters().encodings;
            });
            // The early return above leaves the inner closure only. Encodings then stays empty,
            // which keeps the wait going until the offer is set and the video sender has its
            // encoding.
            return !Encodings.empty();
        }));
        ASSERT_EQ(Encodings.size(), 1u);
        // An unset maximum is read as -1, so "no cap" can stand in the table like any other value.
        EXPECT_EQ(Encodings[0].max_bitrate_bps.value_or(-1), Case.MaxBps);
        // Shows that the cap was not tried before the sender had an encoding, and the next check
        // that the engine accepted what it was given.
        EXPECT_EQ(Log.Count("no encoding to set a bitrate on"), 0u);
        EXPECT_EQ(Log.Count("refused"), 0u);
        Loop.Run([&] { C.DeleteAllClients(); });
    }
}

TEST(ConductorPublish, NoFactoryLogsOutInsteadOfPublishing)
{
    // The state is read on the loop thread before the conductor is deleted
    // there; the failing publish runs on that thread too, so nothing touches
    // the conductor after its end.
    std::atomic<int> StateAfter{-1};
    // Both start values differ from the expected ones, so the test also fails if the callback that
    // fills them never runs.
    std::atomic<size_t> ClientsAfter{99};
    FConductorLoop Loop;
    // The conductor is made without CreateMediaEngineObjects, so it has no factory to publish
    // with. The last argument is the callback that reads the final state.
    Loop.Start([] { return new FConductor(true); }, true, [&](FConductor& Done) {
        StateAfter = Done.GetRoomState();
        ClientsAfter = Done.GetClientCount();
    });
    FConductor& C = Loop.Get();
    C.transferRoomState(FConductor::VELK_ROOM_LOGGED_IN);
    Loop.Run([&] { C.startPublish(); });
    // The failed publish makes the loop end by itself. The limit turns a loop that goes on running
    // into a failed check instead of a hanging test.
    EXPECT_TRUE(Loop.WaitForLoopEnd(std::chrono::seconds(10)));
    Loop.Stop();
    // Only the copied values may be used from here on, since the conductor behind C has been
    // deleted.
    EXPECT_EQ(StateAfter.load(), FConductor::VELK_ROOM_LOGGED_OUT);
    EXPECT_EQ(ClientsAfter.load(), 0u);
}

TEST(ConductorOffers, InvalidOffersMarkTheListenerSession)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    FLogCapture Log;
    // Some texts are not JSON at all, others are valid JSON that is no usable offer: a wrong type,
    // an sdp that is missing, empty or no text, or a root that is an array. Each has its own
    // client number, so each gets a fresh session whose flag starts clear.
    const std::vector<std::pair<uint64_t, std::string>> Cases = {
        {101, "not json"},
        {102, R"({"type":"answer","sdp":"v=0"})"},
        {103, R"({"type":"offer"})"},
        {104, R"({"type":"offer","sdp":""})"},
        {105, R"({"type":"offer","sdp":[1,2]})"},
        {106, R"(["offer"])"},
        // Deeper than the JSON reader goes: it would throw.
        {108, R"({"type":"offer","sdp":)" + std::string(2000, '[')},
    };
    for (const auto& [Id, Text] : Cases) {
        C.OnOffer(Id, Text);
        Loop.Run([] {});
        FClientSession* Session = nullptr;
        // Id is captured by its own initializer because a name from a structured binding cannot be
        // captured by reference in C++17.
        Loop.Run([&, Id = Id] { Session = C.GetClientSession(Id); });
        ASSERT_NE(Session, nullptr) << Text;
        EXPECT_TRUE(Session->bDisconnecting.load()) << Text;
        EXPECT_FALSE(Session->bPublisher);
    }
    // The same line covers broken JSON and JSON of the wrong shape, once per case.
    EXPECT_EQ(Log.Count("invalid JSON for the offer"), Cases.size());

    // Here the JSON is in order and the sdp is a non-empty text, so the failure comes later, from
    // the SDP parser, and is logged with a different line.
    C.OnOffer(107, R"({"type":"offer","sdp":"this is no sdp"})");
    Loop.Run([] {});
    Loop.Run([&] { ASSERT_NE(C.GetClientSession(107), nullptr); EXPECT_TRUE(C.GetClientSession(107)->bDisconnecting); });
    EXPECT_EQ(Log.Count("Cannot parse the offer from client 107"), 1u);
    // The seven cases and client 107 make eight. Marking a session as disconnecting does not take
    // it out of the map.
    EXPECT_EQ(C.GetClientCount(), Cases.size() + 1) << "marked sessions stay";
}

TEST(ConductorOffers, CandidatesThatAreNoJsonAreLogged)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    FLogCapture Log;
    C.OnOffer(101, R"({"type":"offer","sdp":"this is no sdp"})");  // a session for them
    Loop.Run([] {});
    // The second is deeper than the JSON reader goes: it would throw.
    for (const std::string& Text : {std::string("not json"), R"({"candidate":)" + std::string(2000, '[')})
        C.OnIceCandidate(101, Text);
    Loop.Run([] {});
    // Both candidates were reported and neither threw. The session they need exists because a
    // refused offer leaves its session in place.
    EXPECT_EQ(Log.Count("invalid JSON for ICE Candidate from Client 101"), 2u);
}

// The engine answers a section of an unknown media type with the offer's
// protocol and then crashes writing that answer out when the protocol is an
// SCTP one: such an offer is refused before the engine sees it.
TEST(ConductorOffers, OfferTheEngineCannotAnswerMarksTheListenerSession)
{
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    FLogCapture Log;
    // Head and Tail are the same for all cases, so the media line between them is what makes the
    // offer unanswerable.
    const std::string Head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string Tail = "c=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:cU8J\r\na=ice-pwd:kNczyxQ4pF734z1feQq9fP\r\n"
                             "a=setup:actpass\r\n";
    const std::vector<std::pair<uint64_t, std::string>> Cases = {
        {111, "m=application7 9 DTLS/SCTP 5000\r\n"},
        {112, "m=text 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
        {113, "m=message 9 TCP/DTLS/SCTP webrtc-datachannel\r\n"},
    };
    for (const auto& [Id, Section] : Cases) {
        Json::Value Doc;
        Doc["type"] = "offer";
        Doc["sdp"] = Head + Section + Tail;
        // The JSON writer escapes the line breaks of the SDP, which must not stand unescaped in a
        // JSON string.
        C.OnOffer(Id, Json::writeString(Json::StreamWriterBuilder(), Doc));
        Loop.Run([] {});
        Loop.Run([&, Id = Id] {
            FClientSession* Session = C.GetClientSession(Id);
            ASSERT_NE(Session, nullptr) << Section;
            EXPECT_TRUE(Session->bDisconnecting.load()) << Section;
        });
        EXPECT_EQ(Log.Count("Cannot answer the offer from client " + std::to_string(Id)), 1u) << Section;
    }
    // The offers did parse, so they were refused by the check for answerable sections and not for
    // their syntax.
    EXPECT_EQ(Log.Count("Cannot parse the offer"), 0u);
}

TEST(ConductorOffers, ClientGoneWhileItsAnswerIsMadeEndsCleanly)
{
    // The session leaves the map while the engine still makes its answer;
    // the engine's reference is then the last, and dropping it must not end
    // the connection inside that callback of its own (it crashed there).
    std::string Why;
    if (!EnterPrivateNetwork(&Why))
        GTEST_SKIP() << "needs a private network namespace: " << Why;
    // Unlike the short texts above, this offer has to be complete, with codec, credentials and
    // fingerprint, so that the engine really starts on an answer.
    const std::string Sdp =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\na=msid-semantic:WMS *\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 101\r\nc=IN IP4 0.0.0.0\r\na=recvonly\r\na=mid:0\r\n"
        "a=rtcp:9 IN IP4 0.0.0.0\r\na=rtcp-mux\r\na=rtpmap:101 H264/90000\r\n"
        "a=fmtp:101 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=ice-ufrag:2Z6R\r\na=ice-pwd:vcDCjBINVEZ0kKgINOVUV9\r\n"
        "a=fingerprint:sha-256 9A:2A:41:19:D3:01:5B:74:34:2E:3C:D2:B5:23:39:B2:32:12:49:49:98:10:A1:FC:00:EC:"
        "1B:3D:67:7B:D1:E5\r\na=setup:actpass\r\n";
    Json::Value Doc;
    Doc["type"] = "offer";
    Doc["sdp"] = Sdp;
    const std::string Offer = Json::writeString(Json::StreamWriterBuilder(), Doc);
    FConductorLoop Loop;
    Loop.Start(MakeEngineConductor, false);
    FConductor& C = Loop.Get();
    FLogCapture Log;
    // Five rounds give the engine several chances to finish at an awkward moment. The numbers 301
    // to 305 share the prefix 30, so one search text below counts the ends of all five.
    for (uint64_t Id = 301; Id <= 305; ++Id) {
        // Offer and disconnect run in one closure, so the loop thread can do nothing else between
        // them and the client is gone before its answer is handled.
        Loop.Run([&] {
            C.OnOffer(Id, Offer);
            C.OnClientDisconnected(Id);
        });
    }
    EXPECT_EQ(C.GetClientCount(), 0u);
    // Every answer completes (or fails) and every session ends.
    EXPECT_TRUE(WaitFor([&] { return Log.Count("~FClientSession: ClientId=30") == 5; })) << Log.Count("~FClientSession");
    Loop.Run([] {});
}

TEST(ClientSession, StateTextsAndDisconnectFlag)
{
    using S = webrtc::PeerConnectionInterface;
    EXPECT_STREQ(detail::ToString(true), "True");
    EXPECT_STREQ(detail::ToString(false), "False");
    EXPECT_STREQ(detail::ToString(S::kHaveRemoteOffer), "kHaveRemoteOffer");
    // The numbers 6, 7 and 3 in these checks lie one past kClosed, kIceConnectionClosed and
    // kIceGatheringComplete. They must give a text and not an invalid pointer, since the result
    // goes into log lines.
    EXPECT_STREQ(detail::ToString(static_cast<S::SignalingState>(6)), "Unknown");
    EXPECT_STREQ(detail::ToString(S::kIceConnectionDisconnected), "kIceConnectionDisconnected");
    EXPECT_STREQ(detail::ToString(static_cast<S::IceConnectionState>(7)), "Unknown");
    EXPECT_STREQ(detail::ToString(S::kIceGatheringComplete), "kIceGatheringComplete");
    EXPECT_STREQ(detail::ToString(static_cast<S::IceGatheringState>(3)), "Unknown");

    FConductor Conductor(true);
    FLogCapture Log;
    {
        // The largest 64-bit number shows that the client number stays unsigned all the way into
        // the log; read as signed it would be printed as -1.
        auto Session = rtc::make_ref_counted<FClientSession>(Conductor, 18446744073709551615ull, true, false);
        Session->DisconnectClient();
        // A second call must be harmless: the flag simply stays set.
        Session->DisconnectClient();
        EXPECT_TRUE(Session->bDisconnecting.load());
        // Gathering: only "complete" would reach the room client; the
        // conductor's room client has no websocket and drops it.
        Session->OnIceGatheringChange(S::kIceGatheringGathering);
        Session->OnIceGatheringChange(S::kIceGatheringComplete);
    }
    // The leading ": " separates this line from the destructor's, in which a "~" stands before the
    // class name.
    EXPECT_EQ(Log.Count(": FClientSession: ClientId=18446744073709551615"), 1u);
    // The reference made in the block above was the last one, so its end destroys the session
    // before this check.
    EXPECT_EQ(Log.Count("~FClientSession: ClientId=18446744073709551615"), 1u);
    EXPECT_EQ(Log.Count("OnIceGatheringChange : ClientId=18446744073709551615, NewState=kIceGatheringComplete"), 1u);
}

// ---------------------------------------------------------------------------
// Teardown

namespace {

// Blocks inside its callback until released.
class FBlockingDataSink : public IDataFrameObserver {
public:
    void onDataFrame(int64_t, const void*, unsigned int) override
    {
        std::unique_lock<std::mutex> Lock(Mtx);
        bEntered = true;
        // Wakes WaitEntered. The wait below gives the mutex up while it sleeps, which lets
        // WaitEntered and Release take it. Both flags share one condition variable, and each
        // waiter tests its own flag, so a wake-up meant for the other does no damage.
        Cv.notify_all();
        Cv.wait(Lock, [this] { return bReleased; });
    }
    void WaitEntered()
    {
        std::unique_lock<std::mutex> Lock(Mtx);
        Cv.wait(Lock, [this] { return bEntered; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        bReleased = true;
        Cv.notify_all();
    }

private:
    std::mutex Mtx;
    std::condition_variable Cv;
    bool bEntered = false;
    bool bReleased = false;
};

} // namespace

TEST(ConductorTeardown, DestructionWaitsForCallsUnderWayAndRefusesNewOnes)
{
    FBlockingDataSink Sink;
    FRecordingListener Listener;
    // A plain pointer, because the conductor has to be deleted from another thread while this one
    // goes on calling it.
    FConductor* C = new FConductor(true);
    C->DataFrameObserver = &Sink;
    C->MessageListener = &Listener;
    const uint8_t Bytes[3] = {1, 2, 3};

    std::thread Caller([&] { C->OnClientDataMessage(1, Bytes, sizeof(Bytes)); });
    // The deletion must not start before the call is inside the sink. Otherwise the call itself
    // could be refused and nothing would hold the destructor back.
    Sink.WaitEntered();
    std::atomic<bool> bDestroyed{false};
    std::thread Destroyer([&] {
        delete C;
        bDestroyed = true;
    });
    // The destructor has begun once new calls are refused.
    ASSERT_TRUE(WaitFor([&] {
        // As long as calls are accepted, onLeaving reports message 105. An empty record right
        // after clearing therefore means that the call was refused. The conductor still exists at
        // this point because the blocked call keeps its destructor from finishing.
        Listener.Clear();
        C->onLeaving(5);
        return Listener.Snapshot().empty();
    }));
    // Gives a destructor that does not wait enough time to finish, so that the next check would
    // catch it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(bDestroyed.load()) << "a call under way keeps the conductor alive";
    C->onLeaving(6);
    EXPECT_TRUE(Listener.Snapshot().empty()) << "calls after the start of destruction do nothing";
    // Has to come before the joins: Caller waits for this release, and Destroyer waits for
    // Caller's call to end. The conductor must not be used after this line.
    Sink.Release();
    Caller.join();
    Destroyer.join();
    EXPECT_TRUE(bDestroyed.load());
}

TEST(ConductorConfig, UE4AddressSplitsIntoHostAndPort)
{
    struct FCase {
        const char* Address;
        const char* Host;
        uint16_t Port;
    };
    // Either "|" or ":" separates the two parts, and "a:1|2" gives host "a" with port 1. Port 8124
    // stands in when the port is missing, is no number, is 0 or exceeds 16 bits, as 70000 does.
    // With an empty host the given port is not used either: ":9000" gives 8124.
    const FCase Cases[] = {
        {"10.0.0.5|9000", "10.0.0.5", 9000}, {"10.0.0.5:9001", "10.0.0.5", 9001}, {"10.0.0.5", "10.0.0.5", 8124},
        {"10.0.0.5:70000", "10.0.0.5", 8124}, {"10.0.0.5:0", "10.0.0.5", 8124},  {"10.0.0.5:", "10.0.0.5", 8124},
        {"10.0.0.5:x", "10.0.0.5", 8124},     {":9000", "", 8124},               {"a:1|2", "a", 1},
    };
    for (const FCase& Case : Cases) {
        // No case expects this text, so a host that is not written at all is noticed, even where
        // the right result is an empty string.
        std::string Host = "unchanged";
        uint16_t Port = 1;
        FConductor::SplitUE4Address(Case.Address, Host, Port);
        EXPECT_EQ(Host, Case.Host) << Case.Address;
        EXPECT_EQ(Port, Case.Port) << Case.Address;
    }
}
