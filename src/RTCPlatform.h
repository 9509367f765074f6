#pragma once

#include <chrono>
#include <string>

#include "CmdLine.h"

// Overall bound of one platform lookup: connecting, waiting for the reply and
// reading its body all together.
inline constexpr std::chrono::milliseconds kPlatformLookupBound{12000};

// Asks the platform service for the room server with one HTTP GET of
// platformUrl ("http://host[:port][/path]" or "host[:port][/path]"), made
// with libcurl, straight to the platform (no proxy); returns
// "ws://lanIp:lanPort/janus" from its JSON reply (a lanPort of 8989 becomes
// 8188), or defaultServer whenever the lookup cannot produce an address.
// Runs on the caller's thread and blocks it for at most about
// kPlatformLookupBound; nothing of the lookup outlives the call (but a name
// resolution still running at the deadline, which finishes on libcurl's
// resolver thread and then frees itself). Safe on several threads at once.
// Reports on standard output and standard error, not through the log.
ZARNU_API std::string get_rtc_server_from_platform(std::string& platformUrl, std::string defaultServer);

// The same lookup with its own overall bound.
std::string get_rtc_server_from_platform(std::string& platformUrl, std::string defaultServer,
                                                   std::chrono::milliseconds bound);
