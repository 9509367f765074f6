#include "UE4Connection.h"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include <json/json.h>

#include "HealthyServer.h"
#include "ProxyCommon.h"

using PixelStreamingProtocol::EProxyToUE4Msg;
using PixelStreamingProtocol::EToProxyMsg;

// The link's timer threads. Their sleeps end early on shutdown (or when the
// caller's wake condition holds), and the destructor joins them, so none
// outlives the connection.
class FUE4Connection::FWorkers {
public:
    ~FWorkers() { StopAll(); }

    // Runs Fn on a new thread, or drops it silently once StopAll has run. Finished threads are
    // reaped here, so their entries stay in the list until the next Start or StopAll.
    void Start(std::function<void()> Fn)
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        if (bStop)
            return;
        for (auto It = Threads.begin(); It != Threads.end();) {
            // Done is the thread's last write and needs no lock, so joining while holding Mtx
            // waits only for the thread to exit.
            if (*It->Done) {
                It->Thread.join();
                It = Threads.erase(It);
            } else {
                ++It;
            }
        }
        // Shared between the entry and the thread: a detached thread can still set it after its
        // entry is gone.
        auto Done = std::make_shared<std::atomic<bool>>(false);
        Threads.push_back({std::thread([Fn = std::move(Fn), Done] {
                               Fn();
                               *Done = true;
                           }),
                           Done});
    }

    // Sleeps for Duration; returns false at once when stopping, true when the
    // time has passed or Wake() holds.
    bool SleepFor(std::chrono::milliseconds Duration, const std::function<bool()>& Wake)
    {
        std::unique_lock<std::mutex> Lock(Mtx);
        // A true result does not tell a timeout from Wake() holding, so callers with a wake
        // condition test it again afterwards.
        Cv.wait_for(Lock, Duration, [&] { return bStop || (Wake && Wake()); });
        return !bStop;
    }

    // Wakes the sleepers to test their conditions.
    void Notify()
    {
        {
            // The empty locked section prevents a lost wake-up. A sleeper holds Mtx from testing
            // its condition until it blocks, so the notification cannot fall between the two.
            std::lock_guard<std::mutex> Lock(Mtx);
        }
        Cv.notify_all();
    }

    int Running()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        int N = 0;
        for (const FEntry& E : Threads)
            N += !*E.Done;
        return N;
    }

    bool Stopping()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return bStop;
    }

    // Ends all sleeps and joins the threads. A repeated call finds an empty list, so the explicit
    // call in ~FUE4Connection and the one in ~FWorkers do not conflict.
    void StopAll()
    {
        std::list<FEntry> ToJoin;
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            bStop = true;
            // The entries are moved out so that joining happens without Mtx; a sleeper needs that
            // mutex to wake up and would otherwise deadlock with the join.
            ToJoin.swap(Threads);
        }
        Cv.notify_all();
        for (FEntry& E : ToJoin) {
            // Destroyed from one of its own threads (through an observer):
            // that thread finishes without touching the connection again.
            if (E.Thread.get_id() == std::this_thread::get_id())
                E.Thread.detach();
            else
                E.Thread.join();
        }
    }

private:
    struct FEntry {
        std::thread Thread;
        std::shared_ptr<std::atomic<bool>> Done;
    };
    std::mutex Mtx;
    std::condition_variable Cv;
    // Guarded by Mtx and never cleared: after StopAll no new thread starts.
    bool bStop = false;
    std::list<FEntry> Threads;
};

FUE4Connection::FUE4Connection(IUE4ConnectionObserver& InObserver)
    : DrcString(PARAM_UE4_DRC), Observer(InObserver), Connection("UE4", *this), Workers(std::make_unique<FWorkers>())
{
    ParseUE4DRC();
}

FUE4Connection::~FUE4Connection()
{
    // Threads are joined before the servers are freed, because one of them may still be inside a
    // server's Start.
    Workers->StopAll();
    StopASServer();
}

void FUE4Connection::SetTimings(const FTimings& InTimings)
{
    std::lock_guard<std::mutex> Lock(TimingsMutex);
    Timings = InTimings;
}

int FUE4Connection::RunningTimerCount() const
{
    return Workers->Running();
}

// Returns a copy, so a timer keeps one consistent set of values while SetTimings changes the
// original.
FUE4Connection::FTimings FUE4Connection::GetTimings()
{
    std::lock_guard<std::mutex> Lock(TimingsMutex);
    return Timings;
}

void FUE4Connection::StopASServer()
{
    if (ASServer)
        ASServer->Stop();
    ASServer.reset();
    RetiredASServers.clear();
}

void FUE4Connection::ReplaceASServer(const std::string& Address)
{
    // A replaced server's Start thread may still run: it is freed only after
    // the threads have been joined.
    if (ASServer) {
        ASServer->Stop();
        RetiredASServers.push_back(std::move(ASServer));
    }
    ASServer.reset(VELKASServer::NewVELKASServer(Address, *this));
}

void FUE4Connection::StartASServer()
{
    // The raw pointer stays valid for the thread, since replaced servers are parked in
    // RetiredASServers until the workers are joined.
    VELKASServer* Server = ASServer.get();
    Workers->Start([Server] { Server->Start(); });
}

void FUE4Connection::Connect(const std::string& IP, uint16_t Port)
{
    bSendDisabled = false;
    bLinkStarted = true;
    // Raised before Notify, so a woken older watch already sees a different number. If the first
    // Connect made it 1 and the second makes it 2, the first watch finds 2 != 1 and returns.
    const uint64_t Generation = ++ConnectGeneration;
    Workers->Notify();  // an earlier watch ends now
    Connection.Connect(IP, Port);
    set_healthy_status_ue4(HEALTHY_LINK_CONNECTING);
    Workers->Start([this, Generation] { UE4ConnectTimeoutWatch(Generation); });
}

void FUE4Connection::UE4ConnectTimeoutWatch(uint64_t Generation)
{
    const std::chrono::milliseconds Timeout = GetTimings().ConnectTimeout;
    auto Superseded = [&] { return ConnectGeneration != Generation; };
    // Superseded is tested again because SleepFor also returns true when it was the wake condition
    // that ended the sleep.
    if (!Workers->SleepFor(Timeout, Superseded) || Superseded())
        return;
    if (bConnected)
        return;
    set_healthy_status_ue4(HEALTHY_LINK_DISCONNECTED);
    EG_LOG(LogDefault, Log, "FUE4Connection::Connecting Timeout.");
    // Kept as the last step: the observer may destroy the connection from this thread, so no
    // member may be used after it.
    Observer.OnUE4ConnecttingTimeOut();
}

void FUE4Connection::OnConnect()
{
    EG_LOG(LogDefault, Log, "FUE4Connection::OnConnect.");
    // A new connection begins at a frame boundary; a leftover count from the old stream would
    // swallow its first bytes.
    SkipRemaining = 0;
    bConnected = true;
    set_healthy_status_ue4(HEALTHY_LINK_CONNECTED);
    Observer.OnUE4Connected();
}

void FUE4Connection::OnDisconnect(int Error)
{
    EG_LOG(LogDefault, Log, "FUE4Connection::OnDisconnect %d.", Error);
    SkipRemaining = 0;
    bConnected = false;
    set_healthy_status_ue4(HEALTHY_LINK_DISCONNECTED);
    Observer.OnUE4Disconnected();
}

// Handles at most one frame per call and returns how many bytes it used up; 0 means the header or
// the payload is still incomplete, or the link was dropped.
uint32_t FUE4Connection::OnRead(const uint8_t* Data, uint32_t Size)
{
    using namespace PixelStreamingProtocol;
    bNoPacket = false;  // any byte is a sign of life
    if (SkipRemaining > 0) {
        // The rest of a frame that arrived while not streaming.
        const uint32_t N = static_cast<uint32_t>(std::min<uint64_t>(SkipRemaining, Size));
        SkipRemaining -= N;
        return N;
    }
    if (Size < FrameHeaderSize)
        return 0;
    // The payload length is little-endian and excludes the header: bytes 10 27 00 00 (hex) give 16
    // + 39 * 256 = 10000.
    const uint32_t L = static_cast<uint32_t>(Data[FrameLengthOffset]) |
                       (static_cast<uint32_t>(Data[FrameLengthOffset + 1]) << 8) |
                       (static_cast<uint32_t>(Data[FrameLengthOffset + 2]) << 16) |
                       (static_cast<uint32_t>(Data[FrameLengthOffset + 3]) << 24);
    if (L > MaxFrameSize) {
        EG_LOG(LogDefault, Error, "FUE4Connection: frame length %u exceeds %u bytes, dropping the link", L,
               MaxFrameSize);
        // With a wrong length the next frame boundary cannot be found, so the stream cannot be
        // continued.
        Connection.DropLink(-1);
        return 0;
    }
    if (!bStreaming) {
        // Discarded whole, so that a later start resumes at a frame boundary.
        const uint64_t Frame = uint64_t(FrameHeaderSize) + L;
        const uint32_t N = static_cast<uint32_t>(std::min<uint64_t>(Frame, Size));
        // If the header and 400 bytes of a 1000-byte payload are here, all of it is used up and
        // 600 remain to be skipped by later calls.
        SkipRemaining = Frame - N;
        return N;
    }
    // Subtracting cannot wrap, as Size was checked against FrameHeaderSize above; a complete frame
    // is required because the observer gets the payload in one piece.
    if (L > Size - FrameHeaderSize)
        return 0;
    Observer.OnUE4Packet(static_cast<EToProxyMsg>(Data[FrameTypeOffset]), Data + FrameHeaderSize, L);
    return FrameHeaderSize + L;
}

void FUE4Connection::OnVELKASClientConnected() {}
void FUE4Connection::OnVELKASClientDisconnected() {}

void FUE4Connection::OnVELKASPacket(int Type, const void* Data, unsigned long Size)
{
    if (!bStreaming)
        return;
    // Even a packet rejected below counts as a sign of life for the publish watchdog.
    bNoPacket = false;
    if ((!Data && Size > 0) || Size > UINT32_MAX) {
        EG_LOG(LogDefault, Warning, "FUE4Connection: agent packet of %lu bytes dropped", Size);
        return;
    }
    // Only the low byte of Type is kept, and the size fits 32 bits after the check above.
    Observer.OnUE4Packet(static_cast<EToProxyMsg>(Type & 0xFF), Data, static_cast<uint32_t>(Size));
}

void FUE4Connection::Send(const void* Data, uint32_t Size)
{
    if (bSendDisabled)
        return;
    // Commands come from several threads; the lock keeps one command's bytes from mixing with
    // another's.
    std::lock_guard<std::mutex> Lock(SendMutex);
    Connection.Send(Data, Size);
}

void FUE4Connection::ForceKeyFrame()
{
    const uint8_t Cmd = static_cast<uint8_t>(EProxyToUE4Msg::ForceKeyFrame);
    Send(&Cmd, 1);
}

// Commands that belong together are built into one buffer and leave in one
// Send: another thread's command cannot fall between them, and a link that
// ends meanwhile takes all of them or none.
void FUE4Connection::AppendRate(std::vector<uint8_t>& Cmd, uint32_t BitrateKbps, uint32_t Framerate)
{
    if (BitrateKbps > 65535) {
        EG_LOG(LogDefault, Log, "%s : BitrateKbps is %u . Clamping to 65535.", "SetRate", BitrateKbps);
        BitrateKbps = 65535;
    }
    Cmd.insert(Cmd.end(), {static_cast<uint8_t>(EProxyToUE4Msg::SetBitrate), static_cast<uint8_t>(BitrateKbps),
                           static_cast<uint8_t>(BitrateKbps >> 8)});
    Cmd.insert(Cmd.end(), {static_cast<uint8_t>(EProxyToUE4Msg::SetFramerate), static_cast<uint8_t>(Framerate)});
}

void FUE4Connection::AppendResolution(std::vector<uint8_t>& Cmd, uint32_t Width, uint32_t Height)
{
    Json::Value Root;
    Root["Resolution"]["Width"] = Json::UInt(Width);
    Root["Resolution"]["Height"] = Json::UInt(Height);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // UE4 expects exactly the styled form: three-space indents, sorted keys.
    Json::StyledWriter Writer;
    const std::string Text = Writer.write(Root);
#pragma GCC diagnostic pop
    const size_t N = Text.size();  // at most 85 characters
    Cmd.reserve(Cmd.size() + 3 + 2 * N);
    Cmd.push_back(static_cast<uint8_t>(EProxyToUE4Msg::JsonCommand));
    Cmd.push_back(static_cast<uint8_t>(N));
    Cmd.push_back(static_cast<uint8_t>(N >> 8));
    for (char C : Text) {
        Cmd.push_back(static_cast<uint8_t>(C));
        Cmd.push_back(0);
    }
}

void FUE4Connection::Send(const std::vector<uint8_t>& Cmd)
{
    Send(Cmd.data(), static_cast<uint32_t>(Cmd.size()));
}

void FUE4Connection::SetRate(uint32_t BitrateKbps, uint32_t Framerate)
{
    std::vector<uint8_t> Cmd;
    AppendRate(Cmd, BitrateKbps, Framerate);
    Send(Cmd);
}

void FUE4Connection::SetVideoResolution(uint32_t Width, uint32_t Height)
{
    std::vector<uint8_t> Cmd;
    AppendResolution(Cmd, Width, Height);
    Send(Cmd);
}

void FUE4Connection::StartStreaming()
{
    bStreaming = true;
    if (bSendDisabled)
        return;
    std::vector<uint8_t> Cmd{static_cast<uint8_t>(EProxyToUE4Msg::StartStreaming)};
    AppendRate(Cmd, static_cast<uint32_t>(DrcLevels[0].BitrateKbps), static_cast<uint32_t>(DrcLevels[0].Framerate));
    Send(Cmd);
    Workers->Start([this] { UE4PacketWatchdog(); });
}

void FUE4Connection::StopStreaming()
{
    {
        std::lock_guard<std::mutex> Lock(StreamStateMutex);
        if (!bStreaming)
            return;
        const uint8_t Cmd = static_cast<uint8_t>(EProxyToUE4Msg::StopStreaming);
        Send(&Cmd, 1);
        bStreaming = false;
    }
    Workers->Notify();  // the watchdogs end now
}

void FUE4Connection::cleanupConnection()
{
    // Also while still connecting: the reconnect attempts and the connect
    // watch end with the link.
    if (!bLinkStarted)
        return;
    bLinkStarted = false;
    // Makes a pending connect watch obsolete before Notify wakes it, so it ends without reporting
    // a timeout.
    ++ConnectGeneration;
    Workers->Notify();
    Connection.Disconnect();
    bConnected = false;
    SkipRemaining = 0;
    set_healthy_status_ue4(HEALTHY_LINK_DISCONNECTED);
}

void FUE4Connection::StartVELKAgentService(const std::string& Address)
{
    ReplaceASServer(Address);
    // Must precede OnUE4Connected: an observer that calls StartStreaming from the callback then
    // sends nothing to the socket.
    bSendDisabled = true;
    Observer.OnUE4Connected();
    StartASServer();
    Workers->Start([this] { UE4PublishWatchdog(); });
}

// Unlike the agent service, this leaves Send as it is and reports no connection.
void FUE4Connection::StartVELKDataService(const std::string& Address)
{
    ReplaceASServer(Address);
    StartASServer();
}

// Reads comma-separated rows of threshold:bitrate:WIDTHxHEIGHT:framerate. "0:1500:1280x720:15"
// gives threshold 0, 1500 kbps, 1280 by 720 and 15 fps. Rows beyond DrcLevelCount are ignored.
void FUE4Connection::ParseUE4DRC()
{
    std::string S = DrcString;
    for (FDrcLevel& L : DrcLevels)
        L = FDrcLevel();
    // Defaults for an empty text; they leave width and height at 0. Otherwise the first parsed row
    // overwrites them.
    DrcLevels[0].BitrateKbps = 1500;
    DrcLevels[0].Framerate = 15;
    if (S.empty())
        return;
    // The loop takes a row only when a comma ends it, so the last row needs one as well.
    if (S.back() != ',')
        S.push_back(',');
    auto Number = [&](size_t Pos) { return static_cast<int32_t>(strtol(S.c_str() + Pos, nullptr, 10)); };
    // Just behind the next C at or after From; the start of the text when
    // there is none (malformed rows give odd numbers, never an error).
    auto Behind = [&](char C, size_t From) {
        const size_t P = S.find(C, From);
        return P == std::string::npos ? size_t(0) : P + 1;
    };
    size_t Off = 0;
    int Row = 0;
    for (;;) {
        const size_t Comma = S.find(',', Off);
        if (Comma == std::string::npos || Row >= DrcLevelCount)
            break;
        FDrcLevel& L = DrcLevels[Row];
        L.NackThreshold = Number(Off);
        size_t P = Behind(':', Off);
        L.BitrateKbps = Number(P);
        P = Behind(':', P);
        L.Width = Number(P);
        P = Behind('x', P);
        L.Height = Number(P);
        P = Behind(':', P);
        L.Framerate = Number(P);
        Off = Comma + 1;
        ++Row;
    }
}

void FUE4Connection::ReportListenerNACKs(int64_t NACKs)
{
    bNoNACKReport = false;
    EG_LOG(LogDefault, Log, "FUE4Connection::ReportListenerNACKs: %lld.", static_cast<long long>(NACKs));
    int Count = 0;
    while (Count < DrcLevelCount && DrcLevels[Count].Framerate != 0 && DrcLevels[Count].NackThreshold <= NACKs)
        ++Count;
    const FDrcLevel& L = DrcLevels[Count > 0 ? Count - 1 : 0];
    std::vector<uint8_t> Cmd;
    AppendResolution(Cmd, static_cast<uint32_t>(L.Width), static_cast<uint32_t>(L.Height));
    AppendRate(Cmd, static_cast<uint32_t>(L.BitrateKbps), static_cast<uint32_t>(L.Framerate));
    Send(Cmd);
}

void FUE4Connection::UE4PacketWatchdog()
{
    const FTimings T = GetTimings();
    auto Stopped = [this] { return !bStreaming; };
    if (!Workers->SleepFor(T.WatchdogDelay, Stopped))
        return;
    for (;;) {
        if (!bStreaming)
            return;
        bNoNACKReport = true;
        bNoPacket = true;
        for (int I = 0; I < T.WindowSteps; ++I) {
            if (!Workers->SleepFor(T.WindowStep, Stopped) || !bStreaming)
                return;
        }
        if (bNoPacket && bConnected) {
            EG_LOG(LogDefault, Log, "FUE4Connection:: No packets from UE4(last 10s), treat as UE4 Disconnected.");
            Observer.OnUE4Disconnected();
            set_healthy_status_publishing_audio(false);
            set_healthy_status_publishing_video(false);
        }
        if (Workers->Stopping())
            return;
        if (bNoNACKReport && bConnected) {
            // Checked and sent under the stop's lock: a stop that came meanwhile
            // stays the last command UE4 hears.
            std::lock_guard<std::mutex> Lock(StreamStateMutex);
            if (!bStreaming)
                return;
            EG_LOG(LogDefault, Log, "FUE4Connection::SetRate to Default.");
            const FDrcLevel& L = DrcLevels[0];
            std::vector<uint8_t> Cmd;
            AppendRate(Cmd, static_cast<uint32_t>(L.BitrateKbps), static_cast<uint32_t>(L.Framerate));
            AppendResolution(Cmd, static_cast<uint32_t>(L.Width), static_cast<uint32_t>(L.Height));
            Send(Cmd);
        }
    }
}

void FUE4Connection::UE4PublishWatchdog()
{
    // 10 ms of mono 16-bit audio at 24000 Hz.
    static const uint8_t Silence[SilenceBytes] = {};
    const FTimings T = GetTimings();
    auto Stopped = [this] { return !bStreaming; };
    // No wake condition here: streaming may not have started yet, and Stopped would end the sleep
    // at once. If it is still off after the delay, the thread ends.
    if (!Workers->SleepFor(T.WatchdogDelay, nullptr))
        return;
    for (;;) {
        if (!bStreaming)
            return;
        bNoPacket = true;
        if (!Workers->SleepFor(T.PublishPeriod, Stopped) || !bStreaming)
            return;
        if (bNoPacket) {
            // Each silent period yields a single 480-byte block: 240 samples of two bytes.
            Observer.OnUE4Packet(EToProxyMsg::AudioPCM, Silence, SilenceBytes);
            set_healthy_status_publishing_audio(false);
            set_healthy_status_publishing_video(false);
        }
    }
}
