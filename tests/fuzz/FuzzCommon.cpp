#include "FuzzCommon.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "ProxyCommon.h"
#include "rtc_base/logging.h"

// Allocation stacks come from the debug information, not from the frame
// pointers: the system's libraries (libstdc++, jsoncpp, glibc) keep none, so
// a frame-pointer walk through them takes whatever their registers hold
// for frames, a new stack in nearly every run, and every stack so made up
// stays in the sanitizer's stack store for good. That store grew with every
// run (by 5 MB a second in the platform target, past the stage's memory
// limit within ten minutes), and reports showed such stacks as where memory
// was allocated. The price is speed: most targets make a third to a tenth
// of the runs they would make otherwise.
extern "C" const char* __asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}

namespace fuzz {

void MuteLogs()
{
    LogDefault.SetVerbosity(ELogVerbosity::NoLogging);
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
}

void HarnessFailure(const std::string& Step, const std::string& What)
{
    fprintf(stderr, "fuzz harness failure: %s: %s\n", Step.c_str(), What.c_str());
    fflush(stderr);
    // Not exit(): libFuzzer's exit handler would save the input as a finding.
    _exit(kHarnessFailureStatus);
}

void MuteStdout()
{
    fflush(stdout);
    const int Null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (Null < 0 || dup2(Null, STDOUT_FILENO) < 0)
        HarnessFailure("open /dev/null for standard output", strerror(errno));
    close(Null);
}

void AddFlag(int* Argc, char*** Argv, const char* Flag)
{
    // Lives as long as libFuzzer reads it: for the whole process.
    static std::vector<char*>* Args = new std::vector<char*>;
    Args->assign(*Argv, *Argv + *Argc);
    Args->push_back(const_cast<char*>(Flag));
    Args->push_back(nullptr);
    *Argc = static_cast<int>(Args->size()) - 1;
    *Argv = Args->data();
}

void DeliverInChunks(FStreamThread& T, uint8_t Control, const uint8_t* Stream, size_t Size,
                     const std::function<void(size_t Delivered)>& Between)
{
    uint32_t Seed = 0x9e3779b9u * (((Control >> 2) & 7u) + 1);
    auto NextRandom = [&Seed] {
        Seed = Seed * 1664525u + 1013904223u;
        return Seed >> 8;
    };
    size_t Offset = 0;
    T.Pump();
    while (Offset < Size) {
        size_t Chunk = Size - Offset;
        switch (Control & 3) {
        case 0:
            break;  // all at once
        case 1:
            Chunk = 1;
            break;
        case 2:
            Chunk = 1 + NextRandom() % 32;
            break;
        default:
            Chunk = 1 + NextRandom() % 2048;
            break;
        }
        Chunk = std::min(Chunk, Size - Offset);
        FScriptedSocket* S = T.Server.Current();
        if (!S)
            break;  // released for good
        S->CompleteConnect();
        S->Deliver(Stream + Offset, Chunk);
        Offset += Chunk;
        T.Pump();
        if (Between)
            Between(Offset);
    }
}

} // namespace fuzz
