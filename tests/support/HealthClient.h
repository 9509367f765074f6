#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "HealthyServer.h"

// A plain TCP client for one HTTP exchange with a server on loopback.

// A client socket on Ip:Port (an IPv4 or IPv6 address); -1 when the
// connection fails.
inline int ConnectTo(const std::string& Ip, int Port)
{
    sockaddr_storage S{};
    socklen_t Len = 0;
    auto* V4 = reinterpret_cast<sockaddr_in*>(&S);
    auto* V6 = reinterpret_cast<sockaddr_in6*>(&S);
    if (inet_pton(AF_INET, Ip.c_str(), &V4->sin_addr) == 1) {
        V4->sin_family = AF_INET;
        V4->sin_port = htons(static_cast<uint16_t>(Port));
        Len = sizeof(*V4);
    } else if (inet_pton(AF_INET6, Ip.c_str(), &V6->sin6_addr) == 1) {
        V6->sin6_family = AF_INET6;
        V6->sin6_port = htons(static_cast<uint16_t>(Port));
        Len = sizeof(*V6);
    } else {
        return -1;
    }
    const int Fd = socket(S.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd >= 0 && connect(Fd, reinterpret_cast<sockaddr*>(&S), Len) != 0) {
        close(Fd);
        return -1;
    }
    return Fd;
}

// A client socket on 127.0.0.1:Port; -1 when the connection fails.
inline int Connect(int Port) { return ConnectTo("127.0.0.1", Port); }

// Reads until the server closes (Closed true) or Timeout passes.
struct FReply {
    std::string Bytes;
    bool Closed = false;
};
inline FReply ReadUntilClosed(int Fd, std::chrono::milliseconds Timeout = std::chrono::seconds(5))
{
    FReply R;
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < Deadline) {
        pollfd P{Fd, POLLIN, 0};
        if (poll(&P, 1, 20) <= 0)
            continue;
        char Buf[4096];
        ssize_t N = read(Fd, Buf, sizeof(Buf));
        if (N <= 0) {
            R.Closed = true;
            break;
        }
        R.Bytes.append(Buf, static_cast<size_t>(N));
    }
    return R;
}

// Sends Request (then ends the sending side when HalfClose) and reads the
// reply for up to Timeout.
inline FReply Exchange(int Port, const std::string& Request, bool HalfClose = false,
                       std::chrono::milliseconds Timeout = std::chrono::seconds(5))
{
    const int Fd = Connect(Port);
    if (Fd < 0)
        return {};
    (void)!write(Fd, Request.data(), Request.size());
    if (HalfClose)
        shutdown(Fd, SHUT_WR);
    FReply R = ReadUntilClosed(Fd, Timeout);
    close(Fd);
    return R;
}

// The health server's two replies, byte for byte (the status one around
// its JSON text).
inline constexpr char kRedirect[] = "HTTP/1.1 302 Moved Temporarily\r\n"
                                    "Server: VELKProxy\r\n"
                                    "Location: " HEALTHY_REDIRECT_URL "\r\n"
                                    "Cache-Control: max-age=7200\r\n"
                                    "Connection: close\r\n"
                                    "Content-Length: 0\r\n"
                                    "\r\n";

inline std::string StatusReply(const std::string& Json)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: " +
           std::to_string(Json.size()) + "\r\nConnection: close\r\n\r\n" + Json;
}
