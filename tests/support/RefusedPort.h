#pragma once

#include <cstdint>

// A TCP socket bound to 127.0.0.1 on an ephemeral port, not yet listening;
// Port gets the port. Throws std::system_error (with the errno text) when
// that fails.
int BindLoopback(uint16_t& Port);

// A 127.0.0.1 port that refuses connections: bound, never listening, so no
// other test can take it while it is held.
class FRefusedPort {
public:
    FRefusedPort();
    ~FRefusedPort();
    FRefusedPort(const FRefusedPort&) = delete;
    FRefusedPort& operator=(const FRefusedPort&) = delete;
    uint16_t Port() const { return BoundPort; }

private:
    int Fd = -1;
    uint16_t BoundPort = 0;
};
