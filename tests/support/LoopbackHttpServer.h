#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A scripted HTTP server on 127.0.0.1 and an ephemeral port. For every
// connection it reads the request head, then does what it was told: write
// the scripted bytes and close, write them and keep the connection open
// (never answering when the bytes are empty), close without a reply, or
// write them and reset the connection.
class FLoopbackHttpServer {
public:
    enum class EMode { ReplyAndClose, ReplyAndHold, CloseWithoutReply, ReplyAndReset };
    // A pause between pieces that lasts until Release() is called.
    static constexpr std::chrono::milliseconds kUntilRelease{-1};

    explicit FLoopbackHttpServer(std::string Response, EMode Mode = EMode::ReplyAndClose);
    // The reply written in pieces with Pause before each piece after the
    // first: a slow server, or with kUntilRelease one that answers on cue.
    FLoopbackHttpServer(std::vector<std::string> Pieces, std::chrono::milliseconds Pause,
                        EMode Mode = EMode::ReplyAndClose);
    ~FLoopbackHttpServer();
    FLoopbackHttpServer(const FLoopbackHttpServer&) = delete;
    FLoopbackHttpServer& operator=(const FLoopbackHttpServer&) = delete;

    uint16_t Port() const { return ListenPort; }
    // "http://127.0.0.1:<port>" followed by Target.
    std::string Url(const std::string& Target = "/") const;
    // The request heads received so far, each up to and including its blank line.
    std::vector<std::string> Requests() const;
    // Ends every kUntilRelease pause, now and later.
    void Release();

    // True once at least N held connections have been closed by the client.
    bool WaitForClientsGone(size_t N, std::chrono::milliseconds Timeout) const;

    // A full reply with the given status line text ("200 OK") and body.
    static std::string Reply(const std::string& Status, const std::string& Body);

private:
    void Run();
    void Serve(int Conn);
    bool PauseBeforePiece();

    std::vector<std::string> Pieces;
    std::chrono::milliseconds Pause;
    EMode Mode;
    int ListenFd = -1;
    int WakeFd = -1;
    int ReleaseFd = -1;
    uint16_t ListenPort = 0;
    mutable std::mutex Mtx;
    std::vector<std::string> Heads;
    std::vector<int> Held;
    std::thread Thread;
};
