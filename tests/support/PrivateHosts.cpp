#include "PrivateHosts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool UsePrivateHostsFile(const std::string& Content, std::string* Error)
{
    const auto Fail = [Error](const char* Step) {
        if (Error)
            *Error = std::string(Step) + ": " + strerror(errno);
        return false;
    };
    if (geteuid() != 0) {
        errno = EPERM;
        return Fail("a private hosts file needs root");
    }
    if (unshare(CLONE_NEWNS) != 0)
        return Fail("unshare(CLONE_NEWNS)");
    // Mounts made here must not reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail("making / private");
    char Path[] = "/tmp/zarnu-hosts-XXXXXX";
    const int Fd = mkstemp(Path);
    if (Fd < 0)
        return Fail("mkstemp");
    const bool Written = write(Fd, Content.data(), Content.size()) == static_cast<ssize_t>(Content.size());
    close(Fd);
    // The mount keeps the file alive; the name goes now.
    const bool Mounted = Written && mount(Path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    const int Err = errno;
    unlink(Path);
    errno = Err;
    if (!Written)
        return Fail("writing the hosts file");
    if (!Mounted)
        return Fail("bind-mounting /etc/hosts");
    return true;
}
