// The platform service's HTTP reply, whole (status line, headers, body), as
// get_rtc_server_from_platform receives it from a loopback server. Whatever
// it says, the result is the default or a plain ws:// address.
//
// One server for the whole process, given each input as its script: a
// server per input would take a new port per run, each held in TIME_WAIT
// for a minute after its close, until no port is left to bind.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzCommon.h"
#include "LoopbackHttpServer.h"
#include "RTCPlatform.h"

namespace {

const char kDefault[] = "wss://default.invalid:8989/janus";
const char kServerStep[] = "loopback platform server";

FLoopbackHttpServer& Server()
{
    static FLoopbackHttpServer* S = fuzz::HarnessStep(kServerStep, [] { return new FLoopbackHttpServer(""); });
    return *S;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
    fuzz::MuteStdout();  // the lookup reports there
    Server();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    FLoopbackHttpServer& S = Server();
    S.SetResponse(std::string(reinterpret_cast<const char*>(Data), Size));
    const size_t Before = S.Connections();
    std::string Url = S.Url("/api/rtc?appid=a&room=r");
    const std::string Result = get_rtc_server_from_platform(Url, kDefault, std::chrono::seconds(5));
    // A lookup that never reached the server tested nothing: the loopback
    // network is what failed (the connection of a lookup that timed out is
    // still accepted, later).
    if (!S.WaitForConnections(Before + 1, std::chrono::seconds(10))) {
        const std::string Failure = S.Failure();
        fuzz::HarnessFailure(kServerStep, Failure.empty() ? "no connection from the lookup arrived" : Failure);
    }
    if (Result != kDefault && (Result.rfind("ws://", 0) != 0 || Result.size() < 12 ||
                               Result.compare(Result.size() - 6, 6, "/janus") != 0 ||
                               Result.find_first_of(" \r\n\t?#@") != std::string::npos))
        abort();
    return 0;
}
