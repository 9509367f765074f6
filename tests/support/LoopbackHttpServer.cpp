#include "LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "RefusedPort.h"

FLoopbackHttpServer::FLoopbackHttpServer(std::string Response, EMode InMode)
    : FLoopbackHttpServer(std::vector<std::string>{std::move(Response)}, std::chrono::milliseconds(0), InMode)
{
}

FLoopbackHttpServer::FLoopbackHttpServer(std::vector<std::string> InPieces, std::chrono::milliseconds InPause,
                                         EMode InMode)
    : Pieces(std::move(InPieces)), Pause(InPause), Mode(InMode)
{
    ListenFd = BindLoopback(ListenPort);
    if (listen(ListenFd, 16) != 0) {
        close(ListenFd);
        throw std::runtime_error("listen failed");
    }
    WakeFd = eventfd(0, EFD_CLOEXEC);
    ReleaseFd = eventfd(0, EFD_CLOEXEC);
    Thread = std::thread([this] { Run(); });
}

FLoopbackHttpServer::~FLoopbackHttpServer()
{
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

std::string FLoopbackHttpServer::Url(const std::string& Target) const
{
    return "http://127.0.0.1:" + std::to_string(ListenPort) + Target;
}

std::vector<std::string> FLoopbackHttpServer::Requests() const
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Heads;
}

void FLoopbackHttpServer::Release()
{
    uint64_t One = 1;
    (void)!write(ReleaseFd, &One, sizeof(One));
}

// False when the server is being shut down instead.
bool FLoopbackHttpServer::PauseBeforePiece()
{
    pollfd Fds[2] = {{WakeFd, POLLIN, 0}, {ReleaseFd, POLLIN, 0}};
    const bool bUntilRelease = Pause == kUntilRelease;
    const auto Deadline = std::chrono::steady_clock::now() + Pause;
    for (;;) {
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

void FLoopbackHttpServer::Run()
{
    while (true) {
        pollfd Fds[2] = {{ListenFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        if (poll(Fds, 2, -1) < 0) {
            continue;
        }
        if (Fds[1].revents) {
            return;
        }
        if (Fds[0].revents & POLLIN) {
            int Conn = accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (Conn >= 0) {
                Serve(Conn);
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
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Heads.push_back(Head.substr(0, Head.find("\r\n\r\n") + 4));
    }
    for (size_t I = 0; Mode != EMode::CloseWithoutReply && I < Pieces.size(); ++I) {
        if (I > 0 && !PauseBeforePiece()) {
            close(Conn);
            return;
        }
        const std::string& Piece = Pieces[I];
        size_t Sent = 0;
        while (Sent < Piece.size()) {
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
        Held.push_back(Conn);
    } else {
        close(Conn);
    }
}
