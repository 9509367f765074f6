#pragma once

#include <string>

// Gives the calling process a hosts file of its own: a private mount
// namespace in which Content is bind-mounted over /etc/hosts, so a test can
// name hosts with the addresses it needs (a name with both loopback
// families, say) without touching the machine's file. Call it in a forked
// child (RunInChild): the namespace needs a single-threaded process, and the
// change is for that process alone. Needs root; false with the reason
// otherwise.
bool UsePrivateHostsFile(const std::string& Content, std::string* Error);
