#pragma once

#include <string>
#include <utility>
#include <vector>

// Gives the calling process system files of its own: a private mount
// namespace in which each text is bind-mounted over its path (/etc/hosts,
// say, so a test can name hosts with the addresses it needs without touching
// the machine's file). Call it in a forked child (RunInChild): the namespace
// needs a single-threaded process, and the change is for that process alone.
// Needs root; false with the reason otherwise.
bool UsePrivateFiles(const std::vector<std::pair<std::string, std::string>>& PathsAndTexts, std::string* Error);

inline bool UsePrivateHostsFile(const std::string& Content, std::string* Error)
{
    return UsePrivateFiles({{"/etc/hosts", Content}}, Error);
}
