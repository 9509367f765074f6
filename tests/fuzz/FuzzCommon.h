#pragma once

// Shared by the targets: quiet output; harness failures told apart from
// findings; for the stream targets one long-lived
// engine thread on the scripted socket server, and the delivery of a fuzz
// input to a connection in chunks.
//
// Stream input layout: byte 0 steers (bits 0-1 the chunking, 2-4 its seed, 5-7 left
// to the target), the rest is the byte stream as the peer sends it.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "ScriptedSocket.h"
#include "rtc_base/thread.h"

namespace fuzz {

struct FStreamThread {
    FScriptedSocketServer Server;
    rtc::AutoSocketServerThread Thread{&Server};

    // Runs what the connection posted to its thread (reconnects, deferred frees).
    void Pump() { Thread.ProcessMessages(0); }
};

// The harness itself failed (a socket, a thread, a file it needs), not the
// code under test: prints "fuzz harness failure: <Step>: <What>" and ends
// the process at once with kHarnessFailureStatus, before libFuzzer could
// save the input as a crash. scripts/fuzz reports it as such; it still
// fails the stage.
constexpr int kHarnessFailureStatus = 75;  // EX_TEMPFAIL: no finding
[[noreturn]] void HarnessFailure(const std::string& Step, const std::string& What);

// Runs a step of the harness: whatever it throws is a harness failure.
template <typename F>
decltype(auto) HarnessStep(const char* Step, F&& Fn)
{
    try {
        return Fn();
    } catch (const std::exception& E) {
        HarnessFailure(Step, E.what());
    }
}

// Mutes our log and the engine's: they would only slow the runs down.
void MuteLogs();
// Sends standard output to /dev/null (libFuzzer reports on standard error).
void MuteStdout();
// Adds a libFuzzer flag to the command line (from LLVMFuzzerInitialize,
// before libFuzzer reads its flags), so that every way of running the
// target gets it.
void AddFlag(int* Argc, char*** Argv, const char* Flag);

// Hands Stream to the connection that owns the server's newest socket: each
// chunk completes a pending connect first, then arrives as one read event.
// After every chunk the thread is pumped and Between(delivered bytes) runs.
void DeliverInChunks(FStreamThread& T, uint8_t Control, const uint8_t* Stream, size_t Size,
                     const std::function<void(size_t Delivered)>& Between);

// Control byte and stream of an input; false for an empty input.
inline bool SplitInput(const uint8_t* Data, size_t Size, uint8_t& Control, const uint8_t*& Stream, size_t& StreamSize)
{
    if (Size == 0)
        return false;
    Control = Data[0];
    Stream = Data + 1;
    StreamSize = Size - 1;
    return true;
}

} // namespace fuzz
