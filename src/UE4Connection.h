#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncConnection.h"
#include "CmdLine.h"
#include "PixelStreamingProtocol.h"
#include "VELKAgents.h"

class ZARNU_API IUE4ConnectionObserver {
public:
    virtual ~IUE4ConnectionObserver() = default;
    // The link is up: socket connected, or agent service started.
    virtual void OnUE4Connected() = 0;
    // The socket closed, or the packet watchdog saw a whole window without bytes.
    virtual void OnUE4Disconnected() = 0;
    // The socket has not connected within the connect time-out of Connect.
    virtual void OnUE4ConnecttingTimeOut() = 0;
    // One packet; Data is valid only during the call.
    virtual void OnUE4Packet(PixelStreamingProtocol::EToProxyMsg Type, const void* Data, uint32_t Size) = 0;
};

// One row of the bitrate-resolution table; present when Framerate is not 0.
struct FDrcLevel {
    int32_t NackThreshold = 0;
    int32_t BitrateKbps = 0;
    int32_t Width = 0;
    int32_t Height = 0;
    int32_t Framerate = 0;
};

// Link to a UE4 Pixel Streaming application: cuts framed packets out of the
// TCP stream, sends it commands, adapts its rate to listener NACK reports and
// watches for silence. Socket events run on the thread that called Connect;
// commands may come from any thread.
class ZARNU_API FUE4Connection : public IAsyncConnectionObserver, public IVELKASObserver {
public:
    static constexpr int DrcLevelCount = 10;
    // Far above any real access unit; a larger length means a corrupt stream.
    static constexpr uint32_t MaxFrameSize = 64u << 20;
    static constexpr uint32_t SilenceBytes = 480;

    struct FTimings {
        std::chrono::milliseconds ConnectTimeout{10000};
        // Both watchdogs wait this long before their first window.
        std::chrono::milliseconds WatchdogDelay{2000};
        // A packet-watchdog window is WindowSteps steps of WindowStep.
        std::chrono::milliseconds WindowStep{100};
        int WindowSteps = 100;
        std::chrono::milliseconds PublishPeriod{5000};
    };

    explicit FUE4Connection(IUE4ConnectionObserver& Observer);
    ~FUE4Connection() override;
    FUE4Connection(const FUE4Connection&) = delete;
    FUE4Connection& operator=(const FUE4Connection&) = delete;

    // Takes effect for timers started afterwards.
    void SetTimings(const FTimings& InTimings);
    FAsyncConnection& GetConnection() { return Connection; }

    void Connect(const std::string& IP, uint16_t Port);
    void StartStreaming();
    void StopStreaming();
    void ForceKeyFrame();
    void SetRate(uint32_t BitrateKbps, uint32_t Framerate);
    void SetVideoResolution(uint32_t Width, uint32_t Height);
    void ReportListenerNACKs(int64_t NACKs);
    // Rebuilds DrcLevels from DrcString.
    void ParseUE4DRC();
    // Ends the socket link (and its reconnect attempts and connect watch).
    // On the socket's thread or after its loop has ended.
    void cleanupConnection();
    void StartVELKAgentService(const std::string& Address);
    void StartVELKDataService(const std::string& Address);
    // One command, or a group of commands that belong together, written
    // whole; dropped before Connect and in agent mode.
    void Send(const void* Data, uint32_t Size);

    bool IsConnected() const { return bConnected; }
    bool IsStreaming() const { return bStreaming; }
    const FDrcLevel& GetDrcLevel(int Index) const { return DrcLevels[Index]; }
    // Timer, watchdog and agent threads still running (diagnostics).
    int RunningTimerCount() const;

    // IAsyncConnectionObserver
    void OnConnect() override;
    uint32_t OnRead(const uint8_t* Data, uint32_t Size) override;
    void OnDisconnect(int Error) override;

    // IVELKASObserver
    void OnVELKASClientConnected() override;
    void OnVELKASClientDisconnected() override;
    void OnVELKASPacket(int Type, const void* Data, unsigned long Size) override;

    // The table text (by default PARAM_UE4_DRC); set it before ParseUE4DRC.
    std::string DrcString;

private:
    class FWorkers;
    static void AppendRate(std::vector<uint8_t>& Cmd, uint32_t BitrateKbps, uint32_t Framerate);
    static void AppendResolution(std::vector<uint8_t>& Cmd, uint32_t Width, uint32_t Height);
    void Send(const std::vector<uint8_t>& Cmd);
    FTimings GetTimings();
    void UE4ConnectTimeoutWatch(uint64_t Generation);
    void UE4PacketWatchdog();
    void UE4PublishWatchdog();
    void ReplaceASServer(const std::string& Address);
    void StartASServer();
    void StopASServer();

    IUE4ConnectionObserver& Observer;
    FAsyncConnection Connection;
    std::atomic<bool> bStreaming{false};
    struct FASServerDelete {
        void operator()(VELKASServer* S) const { VELKASServer::Detete(S); }
    };
    std::unique_ptr<VELKASServer, FASServerDelete> ASServer;
    std::vector<std::unique_ptr<VELKASServer, FASServerDelete>> RetiredASServers;
    std::atomic<bool> bSendDisabled{true};
    std::atomic<bool> bNoPacket{false};
    std::atomic<bool> bNoNACKReport{true};
    std::atomic<bool> bConnected{false};
    FDrcLevel DrcLevels[DrcLevelCount];
    std::mutex SendMutex;
    // Orders the watchdog's commands before a stop (taken before SendMutex).
    std::mutex StreamStateMutex;
    // Bumped by every Connect and cleanupConnection: an older connect watch
    // ends silently.
    std::atomic<uint64_t> ConnectGeneration{0};
    bool bLinkStarted = false;
    // Rest of a frame being skipped while not streaming (socket thread only).
    uint64_t SkipRemaining = 0;
    FTimings Timings;
    std::mutex TimingsMutex;
    // Last member: its threads are joined before the rest is destroyed.
    std::unique_ptr<FWorkers> Workers;
};
