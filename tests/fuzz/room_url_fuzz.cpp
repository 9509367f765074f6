// The address splits: the room service URL (rtc_split_url) and the UE4
// address (FConductor::SplitUE4Address). Their results must describe the
// input they came from.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "Conductor.h"
#include "FuzzCommon.h"
#include "RTCWebsocket.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    const std::string Url(reinterpret_cast<const char*>(Data), Size);
    FRtcUrlParts Parts;
    if (rtc_split_url(Url, Parts)) {
        if (Parts.Host.empty() || Parts.Port < 1 || Parts.Port > 65535 || Parts.Path.empty() ||
            Parts.Path[0] != '/' || Url.find(Parts.Host) == std::string::npos)
            abort();
    }
    std::string Host;
    uint16_t Port = 0;
    FConductor::SplitUE4Address(Url, Host, Port);
    if (Port == 0 || Url.find(Host) == std::string::npos)
        abort();
    return 0;
}
