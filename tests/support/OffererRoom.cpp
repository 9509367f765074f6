/*
 * Couples a Python peer process with a scripted room server, so that a listener can join a room
 * whose feed is that peer. Start runs the peer, reads the offer from its output and only then
 * starts the server and installs two responders: the reply to a join carries the offer, and the
 * SDP of a start request goes to the peer's standard input. LoginListener needs a started room, as
 * it uses the server's URL and the feed id. WriteSource makes an H.264 file that Start can be
 * given.
 */
#include "OffererRoom.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>

#include "X264TestEncoder.h"

namespace {

using roomtest::FScriptedRoomServer;

std::string PeersDir()
{
    // ZARNU_SOURCE_DIR must be set: getenv returns null otherwise, which std::string cannot take.
    return std::string(getenv("ZARNU_SOURCE_DIR")) + "/tests/peers";
}

} // namespace

bool FOffererRoom::Start(const std::string& H264File, uint64_t Feed, const std::string& ResultFile,
                         std::string* Why, int DurationS)
{
    if (!Offerer.Start({"/usr/bin/python3", PeersDir() + "/sdk_offerer.py", "--h264", H264File, "--fps", "30",
                        "--duration", std::to_string(DurationS), "--result", ResultFile})) {
        *Why = "the offerer does not start";
        return false;
    }
    // Set as soon as the process runs, so that Stop ends it even when a later step of Start fails.
    bStarted = true;
    FeedId = Feed;
    if (!Offerer.WaitForOutput("\n", std::chrono::seconds(30))) {
        *Why = "no offer: " + Offerer.Output();
        return false;
    }
    const std::string Out = Offerer.Output();
    const size_t At = Out.find("OFFER ");
    Json::Value OfferSdp;
    Json::Reader Reader;
    // The offer is a JSON string on one line, its line breaks escaped. With the mark at 0 and the
    // newline at 11, the 5 characters from position 6 on are parsed.
    if (At == std::string::npos || !Reader.parse(Out.substr(At + 6, Out.find('\n', At) - At - 6), OfferSdp)) {
        *Why = "no offer: " + Out;
        return false;
    }
    if (!Server.Start()) {
        *Why = "the room server does not start";
        return false;
    }
    // Feed and the offer are captured by value, as the responder runs on a server thread after
    // Start has returned.
    Server.SetResponder("message:join", [Feed, OfferSdp](const Json::Value& Request) {
        FScriptedRoomServer::FReplies Replies{FScriptedRoomServer::Ack(Request)};
        Json::Value Event = FScriptedRoomServer::PluginEvent(Request);
        Json::Value& Data = Event["plugindata"]["data"];
        Data["videoroom"] = "attached";
        Data["room"] = Request["body"]["room"];
        Data["id"] = Json::UInt64(Feed);
        Data["display"] = "aiortc";
        Event["jsep"]["type"] = "offer";
        Event["jsep"]["sdp"] = OfferSdp;
        Replies.push_back(Event);
        return Replies;
    });
    Server.SetResponder("message:start", [this](const Json::Value& Request) {
        Json::StreamWriterBuilder W;
        W["indentation"] = "";
        // Written without indentation and with the SDP's line breaks escaped, the answer stays one
        // line for the peer.
        Offerer.WriteStdin("ANSWER " + Json::writeString(W, Request["jsep"]["sdp"]) + "\n");
        FScriptedRoomServer::FReplies Replies{FScriptedRoomServer::Ack(Request)};
        Json::Value Event = FScriptedRoomServer::PluginEvent(Request);
        Event["plugindata"]["data"]["videoroom"] = "event";
        Event["plugindata"]["data"]["started"] = "ok";
        Replies.push_back(Event);
        return Replies;
    });
    return true;
}

void FOffererRoom::Stop()
{
    if (bStarted) {
        // Cleared first, so that a second Stop, such as the destructor's, leaves the peer alone.
        bStarted = false;
        Offerer.CloseStdin();
        Offerer.Wait(std::chrono::seconds(20));
        Offerer.JoinOutput();
    }
    Server.Stop();
}

std::vector<std::string> FOffererRoom::WriteSource(const std::string& Path, int Count)
{
    FX264TestEncoder::FOptions Options;
    Options.KeyInterval = 30;
    FX264TestEncoder X264(Options);
    if (!X264.IsOpen())
        return {};
    std::vector<std::string> Units;
    std::string File;
    for (int I = 0; I < Count; ++I) {
        const std::vector<uint8_t> Unit = X264.Encode();
        Units.emplace_back(Unit.begin(), Unit.end());
        File += Units.back();
    }
    FILE* F = std::fopen(Path.c_str(), "wb");
    if (!F)
        return {};
    const bool bWritten = std::fwrite(File.data(), 1, File.size(), F) == File.size();
    // fclose stands first in the condition so that the file is closed after a short write too. It
    // also flushes, so a full disk may show only here.
    if (std::fclose(F) != 0 || !bWritten)
        return {};
    return Units;
}

int FOffererRoom::LoginListener(zarnurtc::RtcRoomClient& Client, IAudioFrameObserver* Audio,
                                IVideoFrameObserver* Video, IDataFrameObserver* Data)
{
    IAudioFrameObserver* Audios[] = {Audio};
    IVideoFrameObserver* Videos[] = {Video};
    IDataFrameObserver* Datas[] = {Data};
    Client.registerAudioFrameObserver(Audios, 1);
    Client.registerVideoFrameObserver(Videos, 1);
    Client.registerDataFrameObserver(Datas, 1);
    Client.setMediaServerURL(Server.Url().c_str());
    Client.setFeedId(std::to_string(FeedId).c_str());
    RtcParameterSettings Settings;
    Settings.isPublisher = false;
    Settings.isListener = true;
    Settings.hasData = true;
    Client.setParamSettings(&Settings, RtcParameterSettings::RTC_PARAM_ALL);
    return Client.loginRoom("4321", "5002", "sdk listener", "");
}
