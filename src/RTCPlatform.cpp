#include "RTCPlatform.h"

// Placeholder until the HTTP lookup lands: always the default.
std::string get_rtc_server_from_platform(std::string& /*platformUrl*/, std::string defaultServer)
{
    return defaultServer;
}
