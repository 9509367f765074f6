// The proxy's command line through ParseParameters, from the defaults each
// run. Input: the arguments, separated by NUL bytes.
//
// A platform lookup (-RTC_PLATFORM) is kept but pointed at a refused
// loopback port: the fuzzer must not choose where the process connects.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "CmdLine.h"
#include "CmdLineParams.h"
#include "FuzzCommon.h"
#include "RefusedPort.h"

namespace {

struct FEnv {
    cmdlinetest::FParams Defaults = cmdlinetest::FParams::Capture();
    FRefusedPort Refused = fuzz::HarnessStep("refused loopback port", [] { return FRefusedPort(); });
    FCmdLine CaseInsensitive;

    FEnv()
    {
        char Name[] = "velkproxy";
        char* Argv[] = {Name, nullptr};
        CaseInsensitive.Parse(1, Argv, false);
    }
};

FEnv& Env()
{
    static FEnv* E = new FEnv;
    return *E;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
    fuzz::MuteStdout();
    Env();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    FEnv& E = Env();
    std::vector<std::string> Args;
    const std::string Text(reinterpret_cast<const char*>(Data), Size);
    for (size_t Start = 0; Start <= Text.size() && Args.size() < 64;) {
        size_t End = Text.find('\0', Start);
        if (End == std::string::npos)
            End = Text.size();
        std::string Arg = Text.substr(Start, End - Start);
        const size_t Eq = Arg.find('=');
        if (!Arg.empty() && Arg[0] == '-' &&
            E.CaseInsensitive.Equals(Arg.substr(1, Eq == std::string::npos ? std::string::npos : Eq - 1),
                                     "RTC_PLATFORM"))
            Arg = "-RTC_PLATFORM=http://127.0.0.1:" + std::to_string(E.Refused.Port()) + "/lookup";
        Args.push_back(std::move(Arg));
        Start = End + 1;
    }
    cmdlinetest::FArgv Argv(Args);
    E.Defaults.Restore();
    ParseParameters(Argv.Argc(), Argv.Argv());
    return 0;
}
