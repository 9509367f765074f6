#pragma once

// A stand-in for a UE4 Pixel Streaming application: a TCP server on
// 127.0.0.1 that parses the proxy's command stream and sends framed packets.
// Independent of the library under test (plain POSIX sockets and threads).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakeue4 {

using Clock = std::chrono::steady_clock;

// Type bytes of the commands the proxy sends.
enum ECommandType : uint8_t {
    CmdKeyFrame = 0,
    CmdFrameRate = 2,
    CmdBitrate = 3,
    CmdStart = 4,
    CmdStop = 5,
    CmdJson = 51,
};

struct FCommand {
    uint8_t Type = 0;
    std::vector<uint8_t> Bytes;  // the whole command as it came on the wire
    Clock::time_point Time;      // when its last byte arrived
    int Connection = 0;          // 1 for the first accepted connection
    bool bKnownType = true;
    // CmdBitrate: kbps; CmdFrameRate: frames per second.
    uint32_t Value = 0;
    // CmdJson: the decoded text, and whether every code unit was a 7-bit
    // character and the text a {"Resolution":{"Width","Height"}} object.
    std::string Json;
    bool bJsonValid = false;
    uint32_t Width = 0;
    uint32_t Height = 0;
};

// Byte-level parser of the command stream: commands may arrive split or merged.
class FCommandParser {
public:
    // Completed commands are appended to Out.
    void Feed(const uint8_t* Data, size_t Size, std::vector<FCommand>& Out, int Connection);
    void Reset();
    // True when a command is half received.
    bool InCommand() const { return State != EState::Type; }

private:
    enum class EState { Type, Payload, JsonLength, JsonText };
    void Finish(std::vector<FCommand>& Out, int Connection);
    EState State = EState::Type;
    FCommand Current;
    size_t Needed = 0;
};

struct FFrameOptions {
    // Cut the frame into pieces of at most this many bytes, written one by one
    // with a pause between them (0: one write).
    size_t PieceSize = 0;
    std::chrono::milliseconds PiecePause{5};
    // The 8 header bytes the proxy must skip.
    uint8_t Filler = 0xA5;
};

// Encodes one frame: 8 filler bytes, type, 32-bit little-endian length, payload.
std::vector<uint8_t> EncodeFrame(uint8_t Type, const uint8_t* Payload, size_t Size, uint8_t Filler = 0xA5);
// The styled JSON text the proxy sends for a resolution (for comparisons).
std::string ResolutionJson(uint32_t Width, uint32_t Height);

// Splits an H.264 Annex B stream into access units (each keeps its start codes).
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& Stream);
bool ReadFile(const std::string& Path, std::vector<uint8_t>& Out);

class FFakeUE4 {
public:
    // Reserves an ephemeral port on 127.0.0.1; connections are refused until
    // StartListening.
    FFakeUE4();
    ~FFakeUE4();
    FFakeUE4(const FFakeUE4&) = delete;
    FFakeUE4& operator=(const FFakeUE4&) = delete;

    uint16_t Port() const { return PortNumber; }
    bool Valid() const { return PortNumber != 0; }

    bool StartListening();
    // Refuse new connections (the current one stays).
    void StopListening();
    // Close every accepted connection at once, without reading.
    void SetCloseOnAccept(bool bClose) { bCloseOnAccept = bClose; }
    // Close the current connection; the next one is accepted as usual.
    void CloseClient();
    // Stop reading the current connection (the proxy's writes then back up).
    void SetReadPaused(bool bPaused);

    // Waits (up to Timeout) for the Nth accepted connection (1-based) to be open.
    bool WaitForConnection(int N, std::chrono::milliseconds Timeout);
    // Waits for the connection open at the call (if any) to be closed.
    bool WaitForDisconnect(std::chrono::milliseconds Timeout);
    int ConnectionCount() const { return Connections; }
    bool IsClientConnected() const { return ClientFd >= 0; }

    // Commands of every connection so far, in arrival order.
    std::vector<FCommand> Commands() const;
    bool WaitForCommands(size_t Count, std::chrono::milliseconds Timeout);
    bool WaitFor(const std::function<bool(const std::vector<FCommand>&)>& Pred,
                 std::chrono::milliseconds Timeout);
    void ClearCommands();
    // Every byte received on the current connection, raw.
    std::vector<uint8_t> ReceivedBytes() const;
    // Streaming: a "start" came on the current connection and no "stop" after it.
    bool IsStreaming() const { return bStreaming; }
    bool WaitForStreaming(bool bState, std::chrono::milliseconds Timeout);

    // Sends one frame if streaming (false otherwise or when the write fails).
    bool SendFrame(uint8_t Type, const void* Payload, size_t Size, const FFrameOptions& Options = {});
    // Sends bytes whatever the state (for malformed or early input).
    bool SendRaw(const void* Data, size_t Size, const FFrameOptions& Options = {});
    // Waits (up to Timeout) until the other side has acknowledged every byte
    // sent on the current connection, so all of them wait in its socket.
    bool WaitUntilDelivered(std::chrono::milliseconds Timeout);

    // A paced source: while streaming, each access unit goes out as a video
    // frame (type 1) at Fps, looping; with PCM, 10 ms blocks (type 0) follow
    // each unit as far as the stream time has advanced. A key-frame request
    // makes the next unit the first one (give it the IDR unit). Silent stops
    // sending without closing.
    struct FSource {
        std::vector<std::vector<uint8_t>> AccessUnits;
        double Fps = 30;
        std::vector<uint8_t> Pcm;  // 16-bit interleaved
        int SampleRate = 48000;
        int Channels = 2;
        bool bLoop = true;
    };
    void StartSource(FSource Source);
    void StopSource();
    void SetSilent(bool bSilent) { bSourceSilent = bSilent; }
    uint64_t FramesSent() const { return SourceFrames; }

private:
    void ServeLoop();
    void RunSource();
    void CloseClientLocked();
    bool WaitForClosed(int N, std::chrono::milliseconds Timeout);
    bool WriteAll(int Fd, const uint8_t* Data, size_t Size);

    int PlaceholderFd = -1;
    int ListenFd = -1;
    std::atomic<int> ClientFd{-1};
    uint16_t PortNumber = 0;
    int WakePipe[2] = {-1, -1};
    std::atomic<bool> bStop{false};
    bool bStopListening = false;  // guarded by Mtx
    std::atomic<bool> bCloseOnAccept{false};
    std::atomic<bool> bReadPaused{false};
    std::atomic<bool> bStreaming{false};
    std::atomic<int> Connections{0};
    std::atomic<int> Closed{0};
    std::thread Server;

    mutable std::mutex Mtx;
    std::condition_variable Cv;
    std::vector<FCommand> Received;
    std::vector<uint8_t> RawBytes;
    FCommandParser Parser;
    std::mutex WriteMtx;

    std::thread SourceThread;
    std::atomic<bool> bSourceRun{false};
    std::atomic<bool> bSourceSilent{false};
    std::atomic<bool> bSourceRestart{false};
    std::atomic<uint64_t> SourceFrames{0};
    FSource Src;
};

}  // namespace fakeue4
