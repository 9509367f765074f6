#pragma once

// Declarations matching some of the media engine's own names (the same
// mangled symbols), as another build of the engine would define them.
namespace rtc {
class LogSink;
enum LoggingSeverity { LS_VERBOSE, LS_INFO, LS_WARNING, LS_ERROR, LS_NONE };
class LogMessage {
public:
    static void AddLogToStream(LogSink* Stream, LoggingSeverity MinSeverity);
    // The engine calls this one only from inside itself.
    static void UpdateMinLogSeverity();
};
} // namespace rtc

// How often the definitions of the host's library ran.
extern "C" int clash_calls();
