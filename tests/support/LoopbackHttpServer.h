#pragma once

#include <chrono>
#include <condition_variable>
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
//
// One server takes any number of connections on its one port, one at a
// time (SetResponse changes the script for the connections after it). A
// one-piece reply it closes before the client can: the FIN leaves with the
// reply's last bytes, so the TIME_WAIT of each connection stays on the
// server's port and holds no client port.
class FLoopbackHttpServer {
public:
    enum class EMode { ReplyAndClose, ReplyAndHold, CloseWithoutReply, ReplyAndReset };
    // A pause between pieces that lasts until Release() is called.
    static constexpr std::chrono::milliseconds kUntilRelease{-1};

    // Both throw std::system_error (with the errno text) when the server
    // cannot listen or start its thread.
    explicit FLoopbackHttpServer(std::string Response, EMode Mode = EMode::ReplyAndClose);
    // The reply written in pieces with Pause before each piece after the
    // first: a slow server, or with kUntilRelease one that answers on cue.
    FLoopbackHttpServer(std::vector<std::string> Pieces, std::chrono::milliseconds Pause,
                        EMode Mode = EMode::ReplyAndClose);
    ~FLoopbackHttpServer();
    FLoopbackHttpServer(const FLoopbackHttpServer&) = delete;
    FLoopbackHttpServer& operator=(const FLoopbackHttpServer&) = delete;

    // The script (one piece) for every connection accepted from now on.
    void SetResponse(std::string Response);

    uint16_t Port() const { return ListenPort; }
    // "http://127.0.0.1:<port>" followed by Target.
    std::string Url(const std::string& Target = "/") const;
    // The request heads received so far (the first kKeptHeads of them), each
    // up to and including its blank line.
    std::vector<std::string> Requests() const;
    static constexpr size_t kKeptHeads = 64;
    // Ends every kUntilRelease pause, now and later.
    void Release();
    // Why the server stopped taking connections ("accept: Too many open
    // files"); empty while it takes them.
    std::string Failure() const;

    // Connections accepted so far; true once there are at least N.
    size_t Connections() const;
    bool WaitForConnections(size_t N, std::chrono::milliseconds Timeout) const;

    // True once at least N held connections have been closed by the client.
    bool WaitForClientsGone(size_t N, std::chrono::milliseconds Timeout) const;

    // A full reply with the given status line text ("200 OK") and body.
    static std::string Reply(const std::string& Status, const std::string& Body);

private:
    void Run();
    void Serve(int Conn);
    bool PauseBeforePiece();
    void Fail(const char* Step);

    const std::chrono::milliseconds Pause;
    const EMode Mode;
    int ListenFd = -1;
    int WakeFd = -1;
    int ReleaseFd = -1;
    uint16_t ListenPort = 0;
    mutable std::mutex Mtx;
    mutable std::condition_variable Accepted;
    size_t AcceptedCount = 0;
    std::vector<std::string> Pieces;
    std::vector<std::string> Heads;
    std::vector<int> Held;
    std::string Failed;
    std::thread Thread;
};
