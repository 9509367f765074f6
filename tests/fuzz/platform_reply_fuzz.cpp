// The platform service's HTTP reply, whole (status line, headers, body), as
// get_rtc_server_from_platform receives it from a loopback server. Whatever
// it says, the result is the default or a plain ws:// address.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCommon.h"
#include "LoopbackHttpServer.h"
#include "RTCPlatform.h"

namespace {
const char kDefault[] = "wss://default.invalid:8989/janus";
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
    fuzz::MuteStdout();  // the lookup reports there
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    FLoopbackHttpServer Server(std::string(reinterpret_cast<const char*>(Data), Size));
    std::string Url = Server.Url("/api/rtc?appid=a&room=r");
    const std::string Result = get_rtc_server_from_platform(Url, kDefault, std::chrono::seconds(5));
    if (Result != kDefault && (Result.rfind("ws://", 0) != 0 || Result.size() < 12 ||
                               Result.compare(Result.size() - 6, 6, "/janus") != 0 ||
                               Result.find_first_of(" \r\n\t?#@") != std::string::npos))
        abort();
    return 0;
}
