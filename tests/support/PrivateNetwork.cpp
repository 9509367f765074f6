/*
 * Leaves the current network namespace with unshare, then sets up the new one through ip commands
 * run in a shell, stopping at the first that fails.
 */
#include "PrivateNetwork.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
bool Run(const char* Command, std::string* Error)
{
    if (std::system(Command) == 0)
        return true;
    if (Error)
        *Error = std::string("failed: ") + Command;
    return false;
}
} // namespace

bool EnterPrivateNetwork(std::string* Error)
{
    if (geteuid() != 0) {
        if (Error)
            *Error = "not root";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        if (Error)
            *Error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    // The order matters: the pair must exist before it is configured, and addrgenmode none must
    // come before link up, which would otherwise add an IPv6 link-local address.
    return Run("ip link set lo up", Error) &&
           Run("ip link add plv0 type veth peer name plv1", Error) &&
           Run("ip link set plv0 addrgenmode none && ip link set plv1 addrgenmode none", Error) &&
           Run("ip link set plv0 up && ip link set plv1 up", Error) &&
           Run("ip addr add 127.0.0.1/32 dev plv0", Error);
}
