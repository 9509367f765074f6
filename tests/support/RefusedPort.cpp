/*
 * Binds TCP sockets to loopback ports that the kernel picks. FRefusedPort keeps such a socket
 * without listening on it, so connections to its port are refused.
 */
#include "RefusedPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

int BindLoopback(uint16_t& Port)
{
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Zero asks for a free port; getsockname then tells which one was given.
    Addr.sin_port = 0;
    socklen_t Len = sizeof(Addr);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) {
        // Saved because close may overwrite it.
        const int Err = errno;
        close(Fd);
        throw std::system_error(Err, std::generic_category(), "bind 127.0.0.1:0");
    }
    Port = ntohs(Addr.sin_port);
    return Fd;
}

FRefusedPort::FRefusedPort() { Fd = BindLoopback(BoundPort); }

FRefusedPort::~FRefusedPort() { close(Fd); }
