/*
 * Gives the process a mount namespace of its own and bind-mounts a temporary file over each path.
 * UsePrivateFiles checks for root, leaves the shared namespace, stops mounts from spreading and
 * then calls BindOver path by path; the first failure ends it, with the earlier mounts left in
 * place.
 */
#include "PrivateHosts.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
bool Fail(std::string* Error, const std::string& Step)
{
    if (Error)
        *Error = Step + ": " + strerror(errno);
    return false;
}

// Text bind-mounted over Path; the mount keeps the file alive, its name goes.
bool BindOver(const std::string& Path, const std::string& Text, std::string* Error)
{
    char Source[] = "/tmp/zarnu-private-XXXXXX";
    const int Fd = mkstemp(Source);
    if (Fd < 0)
        return Fail(Error, "mkstemp");
    const bool Written = write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    close(Fd);
    const bool Mounted = Written && mount(Source, Path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    const int Err = errno;
    unlink(Source);
    // unlink may change errno, and Fail reads it for the reason of a failed mount.
    errno = Err;
    if (!Mounted)
        return Fail(Error, (Written ? "bind-mounting " : "writing the text for ") + Path);
    return true;
}
} // namespace

bool UsePrivateFiles(const std::vector<std::pair<std::string, std::string>>& PathsAndTexts, std::string* Error)
{
    if (geteuid() != 0) {
        // No call has failed at this point, so errno is set for the text that Fail appends.
        errno = EPERM;
        return Fail(Error, "private system files need root");
    }
    if (unshare(CLONE_NEWNS) != 0)
        return Fail(Error, "unshare(CLONE_NEWNS)");
    // Mounts made here must not reach the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return Fail(Error, "making / private");
    for (const auto& [Path, Text] : PathsAndTexts) {
        if (!BindOver(Path, Text, Error))
            return false;
    }
    return true;
}
