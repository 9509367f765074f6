// A library of a host program's own that defines some of the media engine's
// names, as another build of the engine would (with its own layouts and
// behaviour). Each definition counts its calls, so the host can tell whose
// code ran.
#include <atomic>

#include "clash_names.h"

namespace {
std::atomic<int> gCalls{0};
}

void rtc::LogMessage::AddLogToStream(LogSink*, LoggingSeverity) { ++gCalls; }
void rtc::LogMessage::UpdateMinLogSeverity() { ++gCalls; }

extern "C" int clash_calls() { return gCalls; }
