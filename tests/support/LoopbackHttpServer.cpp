/*
 * Runs a one-thread HTTP server whose replies are scripted by a test. The constructor binds the
 * port, makes two eventfds and starts Run, which polls for a client, accepts it and hands it to
 * Serve; Serve reads the head, sends the script and ends or keeps the connection before Run takes
 * the next. WakeFd ends the thread's waits in poll for shutdown, ReleaseFd ends a pause. The test
 * and the server thread share the script and the records under Mtx, while Pause, Mode and the
 * descriptors are fixed before the thread starts.
 */
#include "LoopbackHttpServer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "RefusedPort.h"

FLoopbackHttpServer::FLoopbackHttpServer(std::string Response, EMode InMode)
    : FLoopbackHttpServer(std::vector<std::string>{std::move(Response)}, std::chrono::milliseconds(0), InMode)
{
}

FLoopbackHttpServer::FLoopbackHttpServer(std::vector<std::string> InPieces, std::chrono::milliseconds InPause,
                                         EMode InMode)
    : Pause(InPause), Mode(InMode), Pieces(std::move(InPieces))
{
    // Outside the try: if this throws, there is no descriptor to give back yet.
    ListenFd = BindLoopback(ListenPort);
    try {
        // Not blocking: a connection gone between poll and accept must not
        // keep the thread from its wake-up.
        if (listen(ListenFd, 16) != 0 || fcntl(ListenFd, F_SETFL, O_NONBLOCK) != 0)
            throw std::system_error(errno, std::generic_category(), "listen");
        WakeFd = eventfd(0, EFD_CLOEXEC);
        ReleaseFd = eventfd(0, EFD_CLOEXEC);
        if (WakeFd < 0 || ReleaseFd < 0)
            throw std::system_error(errno, std::generic_category(), "eventfd");
        // Started last, as the thread reads the descriptors without a lock.
        Thread = std::thread([this] { Run(); });
    } catch (...) {
        // The destructor does not run for an object whose constructor threw, so whatever was
        // opened is closed here; -1 marks what was not.
        if (WakeFd >= 0)
            close(WakeFd);
        if (ReleaseFd >= 0)
            close(ReleaseFd);
        close(ListenFd);
        throw;
    }
}

FLoopbackHttpServer::~FLoopbackHttpServer()
{
    // Nothing reads the counter back, so WakeFd stays readable: Serve may leave on it first, and
    // Run then returns on the same signal.
    uint64_t One = 1;
    (void)!write(WakeFd, &One, sizeof(One));
    Thread.join();
    for (int Fd : Held) {
        close(Fd);
    }
    close(ReleaseFd);
    close(WakeFd);
    close(ListenFd);
}

void FLoopbackHttpServer::SetResponse(std::string InResponse)
{
    // Serve copies the script once it has a request head, so a reply already being sent keeps its
    // old bytes.
    std::lock_guard<std::mutex> Lock(Mtx);
    Pieces = {std::move(InResponse)};
}

std::string FLoopbackHttpServer::Url(const std::string& Target) const
{
    return "http://127.0.0.1:" + std::to_string(ListenPort) + Target;
}

std::vector<std::string> FLoopbackHttpServer::Requests() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Heads;
}

std::string FLoopbackHttpServer::Failure() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Failed;
}

size_t FLoopbackHttpServer::Connections() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return AcceptedCount;
}

bool FLoopbackHttpServer::WaitForConnections(size_t N, std::chrono::milliseconds Timeout) const
{
    std::unique_lock<std::mutex> Lock(Mtx);
    return Accepted.wait_for(Lock, Timeout, [&] { return AcceptedCount >= N; });
}

void FLoopbackHttpServer::Release()
{
    // The eventfd is never read, so one call also ends the pauses that begin later.
    uint64_t One = 1;
    (void)!write(ReleaseFd, &One, sizeof(One));
}

// False when the server is being shut down instead.
bool FLoopbackHttpServer::PauseBeforePiece()
{
    // WakeFd comes first so that a timed pause can poll it alone by passing a count of 1.
    pollfd Fds[2] = {{WakeFd, POLLIN, 0}, {ReleaseFd, POLLIN, 0}};
    const bool bUntilRelease = Pause == kUntilRelease;
    const auto Deadline = std::chrono::steady_clock::now() + Pause;
    for (;;) {
        // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would give 0 and end
        // the pause early.
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now());
        if (!bUntilRelease && Left.count() <= 0)
            return true;
        const int N = poll(Fds, bUntilRelease ? 2 : 1, bUntilRelease ? -1 : static_cast<int>(Left.count()));
        if (N > 0 && Fds[0].revents)
            return false;
        if (N > 0 && bUntilRelease)
            return true;
    }
}

bool FLoopbackHttpServer::WaitForClientsGone(size_t N, std::chrono::milliseconds Timeout) const
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
        size_t Gone = 0;
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            for (int Fd : Held) {
                char C;
                // Peeking returns 0 once the client has ended its stream and -1 while it is open
                // with nothing to read. Unread bytes give 1 and stay in the socket.
                Gone += recv(Fd, &C, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
            }
        }
        if (Gone >= N)
            return true;
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string FLoopbackHttpServer::Reply(const std::string& Status, const std::string& Body)
{
    return "HTTP/1.1 " + Status + "\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(Body.size()) + "\r\nConnection: close\r\n\r\n" + Body;
}

void FLoopbackHttpServer::Fail(const char* Step)
{
    // Built before the lock is taken, as later calls may change errno.
    const std::string Text = std::string(Step) + ": " + strerror(errno);
    std::lock_guard<std::mutex> Lock(Mtx);
    Failed = Text;
}

void FLoopbackHttpServer::Run()
{
    while (true) {
        pollfd Fds[2] = {{ListenFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        if (poll(Fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Fail("poll");
            return;
        }
        if (Fds[1].revents) {
            return;
        }
        if (Fds[0].revents & POLLIN) {
            int Conn = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (Conn >= 0) {
                {
                    std::lock_guard<std::mutex> Lock(Mtx);
                    // Counted before Serve, so WaitForConnections can return while the client has
                    // not sent its request yet.
                    ++AcceptedCount;
                }
                Accepted.notify_all();
                Serve(Conn);
            } else if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
                // Out of descriptors, for one: retrying at once would only spin.
                Fail("accept");
                return;
            }
        }
    }
}

void FLoopbackHttpServer::Serve(int Conn)
{
    std::string Head;
    char Buf[4096];
    while (Head.find("\r\n\r\n") == std::string::npos) {
        pollfd Fds[2] = {{Conn, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        // A client that never completes its head would hold the only thread here, so the shutdown
        // signal is watched as well.
        if (poll(Fds, 2, -1) < 0 || Fds[1].revents) {
            close(Conn);
            return;
        }
        ssize_t N = recv(Conn, Buf, sizeof(Buf), 0);
        if (N <= 0) {
            close(Conn);
            return;
        }
        Head.append(Buf, static_cast<size_t>(N));
    }
    std::vector<std::string> Script;
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        if (Heads.size() < kKeptHeads)
            Heads.push_back(Head.substr(0, Head.find("\r\n\r\n") + 4));
        // A copy, so that Mtx is not held over slow sends and pauses.
        Script = Pieces;
    }
    if (Mode == EMode::ReplyAndClose && Script.size() == 1) {
        // Held back until the shutdown, which sends the last bytes with the
        // FIN: no client has the whole reply before the server has closed.
        const int One = 1;
        setsockopt(Conn, IPPROTO_TCP, TCP_CORK, &One, sizeof(One));
    }
    for (size_t I = 0; Mode != EMode::CloseWithoutReply && I < Script.size(); ++I) {
        // No pause precedes the first piece: three pieces with a pause of 100 ms take about 200
        // ms.
        if (I > 0 && !PauseBeforePiece()) {
            close(Conn);
            return;
        }
        const std::string& Piece = Script[I];
        size_t Sent = 0;
        while (Sent < Piece.size()) {
            // MSG_NOSIGNAL turns a vanished client into an error return; a SIGPIPE would by
            // default end the test process.
            ssize_t N = send(Conn, Piece.data() + Sent, Piece.size() - Sent, MSG_NOSIGNAL);
            if (N <= 0) {
                break;
            }
            Sent += static_cast<size_t>(N);
        }
    }
    if (Mode == EMode::ReplyAndReset) {
        // Closing with a zero linger time sends a reset instead of the end of the stream.
        linger Abort{1, 0};
        setsockopt(Conn, SOL_SOCKET, SO_LINGER, &Abort, sizeof(Abort));
        close(Conn);
    } else if (Mode == EMode::ReplyAndHold) {
        std::lock_guard<std::mutex> Lock(Mtx);
        // The descriptor belongs to Held from here on, and the destructor closes it.
        Held.push_back(Conn);
    } else {
        shutdown(Conn, SHUT_WR);
        close(Conn);
    }
}
