#pragma once

#include <string>

#include "FileLogOutput.h"
#include "rtc_base/logging.h"

// The media engine's log sink: each engine message goes, with a timestamp
// prefix, to a "-WebRTC.log" file of its own (which, being a log output, also
// receives the system's own lines).
class ZARNU_API FWebRTCLogger : public rtc::LogSink {
public:
    FWebRTCLogger();
    ~FWebRTCLogger() override;

    using rtc::LogSink::OnLogMessage;
    void OnLogMessage(const std::string& message) override;

    const std::string& GetFileName() const { return Output.GetFileName(); }

private:
    FFileLogOutput Output;
};

// Installs a new sink with this minimum severity, replacing (and completing)
// one installed before.
ZARNU_API void InitializeWebRTCLogging(rtc::LoggingSeverity severity);
// Removes the installed sink from the engine and closes its file.
ZARNU_API void StopWebRTCLogging();
// The installed sink's file, or empty when none is installed.
std::string GetWebRTCLogFileName();
