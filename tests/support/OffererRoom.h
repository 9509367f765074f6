#pragma once

// An aiortc peer (tests/peers/sdk_offerer.py) that offers H.264 from a file,
// a tone and a data channel to an SDK listener, through a scripted room
// server that hands its offer to the listener's join and relays the answer
// of the listener's start back. Needs the private network (ICE).

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "RtcRoomClient.h"
#include "ScriptedRoomServer.h"

class FOffererRoom {
public:
    ~FOffererRoom() { Stop(); }

    // Starts the offerer (the access units of H264File at 30 fps for up to
    // DurationS seconds, its result into ResultFile) and the server, whose
    // join answers name Feed. False with the reason.
    bool Start(const std::string& H264File, uint64_t Feed, const std::string& ResultFile, std::string* Why,
               int DurationS = 40);
    // Ends the offerer's run and stops the server.
    void Stop();

    // Writes Count access units of x264's test pattern (a key frame every
    // 30) to Path as the offerer's source; the units, empty on failure.
    static std::vector<std::string> WriteSource(const std::string& Path, int Count);

    // Gives Client the three observers and logs it in to this room as a
    // listener (with data) of the offerer's feed; the result of loginRoom.
    int LoginListener(zarnurtc::RtcRoomClient& Client, IAudioFrameObserver* Audio, IVideoFrameObserver* Video,
                      IDataFrameObserver* Data);

    roomtest::FScriptedRoomServer Server;
    FChildProcess Offerer;

private:
    bool bStarted = false;
    uint64_t FeedId = 0;
};
