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
    *Error = std::string("failed: ") + Command;
    return false;
}

bool Enter(std::string* Error)
{
    if (geteuid() != 0) {
        *Error = "not root";
        return false;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *Error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    return Run("ip link set lo up", Error) &&
           Run("ip link add plv0 type veth peer name plv1", Error) &&
           Run("ip link set plv0 addrgenmode none && ip link set plv1 addrgenmode none", Error) &&
           Run("ip link set plv0 up && ip link set plv1 up", Error) &&
           Run("ip addr add 127.0.0.1/32 dev plv0", Error);
}
} // namespace

bool EnterPrivateNetwork(std::string* Error)
{
    // unshare moves only the calling thread: a second namespace would part it
    // (and the peers it starts) from the engine threads made in the first.
    static std::string FirstError;
    static const bool bEntered = Enter(&FirstError);
    if (!bEntered && Error)
        *Error = FirstError;
    return bEntered;
}
