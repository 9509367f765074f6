/*
 * Creates loopback TCP sockets that are bound but not listening; FRefusedPort closes its own,
 * while other callers of BindLoopback must close the descriptor they get.
 */
#include "RefusedPort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

int BindLoopback(uint16_t& Port)
{
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free one; getsockname then overwrites Addr with the real
    // number.
    Addr.sin_port = 0;
    socklen_t Len = sizeof(Addr);
    if (bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr)) != 0 ||
        getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) {
        close(Fd);
        throw std::runtime_error("bind failed");
    }
    Port = ntohs(Addr.sin_port);
    return Fd;
}

FRefusedPort::FRefusedPort() { Fd = BindLoopback(BoundPort); }

FRefusedPort::~FRefusedPort() { close(Fd); }
