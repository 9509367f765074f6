#pragma once

#include <string>

#include "CmdLine.h"

// Asks the platform service for the room server; returns "ws://host:port/janus"
// or defaultServer whenever the lookup cannot produce an address.
ZARNU_API std::string get_rtc_server_from_platform(std::string& platformUrl, std::string defaultServer);
