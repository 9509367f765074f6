#pragma once

// Debian's stock Janus started from a private configuration folder: only the
// videoroom plugin and the websockets transport, a websocket on 127.0.0.1,
// ICE restricted to 127.0.0.1 without IPv6. ICE works only inside the private
// network namespace of PrivateNetwork.h (enter it before Start).

#include <chrono>
#include <memory>
#include <string>

#include "ChildProcess.h"

class FJanusFixture {
public:
    static constexpr const char* kJanusBinary = "/usr/bin/janus";
    static constexpr const char* kJanusLibDir = "/usr/lib/x86_64-linux-gnu/janus";
    // True when the binary and the two modules are installed.
    static bool Installed();

    FJanusFixture();
    ~FJanusFixture();
    FJanusFixture(const FJanusFixture&) = delete;
    FJanusFixture& operator=(const FJanusFixture&) = delete;

    // Writes the configuration and starts Janus; returns once its websocket
    // accepts connections. Error gets the reason (and Janus' output) on failure.
    bool Start(std::string* Error, std::chrono::milliseconds Timeout = std::chrono::seconds(20));
    void Stop();

    std::string Url() const { return "ws://127.0.0.1:" + std::to_string(Port) + "/janus"; }
    uint16_t GetPort() const { return Port; }
    const std::string& ConfigDir() const { return Dir.Path(); }
    std::string Output();

private:
    bool WriteConfig(std::string* Error);

    FTempDir Dir;
    uint16_t Port = 0;
    std::unique_ptr<FChildProcess> Process;
};
