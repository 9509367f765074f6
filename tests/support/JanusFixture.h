#pragma once

// Debian's stock Janus on a private configuration folder, started and
// stopped by tests/peers/janus_up.py, which alone knows the configuration:
// only the videoroom plugin and the websockets transport, a websocket on
// 127.0.0.1, ICE restricted to 127.0.0.1 without IPv6. ICE works only inside
// the private network namespace of PrivateNetwork.h (enter it before Start).

#include <chrono>
#include <cstdint>
#include <string>

#include "ChildProcess.h"

class FJanusFixture {
public:
    static constexpr const char* kJanusBinary = "/usr/bin/janus";
    static constexpr const char* kPython = "/usr/bin/python3";
    // True when Janus and the Python that runs janus_up.py are installed.
    static bool Installed();

    FJanusFixture();
    ~FJanusFixture();
    FJanusFixture(const FJanusFixture&) = delete;
    FJanusFixture& operator=(const FJanusFixture&) = delete;

    // Starts Janus; returns once its websocket answers with the videoroom
    // plugin. Error gets the reason (and Janus' output) on failure.
    bool Start(std::string* Error, std::chrono::seconds Timeout = std::chrono::seconds(20));
    void Stop();

    // "ws://127.0.0.1:<port>/janus" once started.
    const std::string& Url() const { return WsUrl; }
    // What Janus has written to its log so far.
    std::string Output() const;

private:
    // Runs janus_up.py with Action on the folder; its exit status (-1000 on
    // time-out) and output.
    int RunJanusUp(const std::string& Action, std::chrono::seconds Timeout, std::string* Output);

    FTempDir Dir;
    std::string WsUrl;
    bool bStarted = false;
};
