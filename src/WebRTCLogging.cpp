/*
 * Keeps at most one engine log sink installed, held by gInstalled; installing, stopping and
 * process exit all go through Reset, which detaches the old sink first.
 */
#include "WebRTCLogging.h"

#include <memory>

namespace {

// Removes the sink from the engine before destroying it, also at process exit.
struct FInstalledSink {
    std::unique_ptr<FWebRTCLogger> Sink;

    void Reset(std::unique_ptr<FWebRTCLogger> New)
    {
        // Assigning Sink destroys the old logger, so the engine must drop its raw pointer before
        // that.
        if (Sink)
            rtc::LogMessage::RemoveLogToStream(Sink.get());
        Sink = std::move(New);
    }
    ~FInstalledSink() { Reset(nullptr); }
};

FInstalledSink gInstalled;

} // namespace

FWebRTCLogger::FWebRTCLogger() : Output(nullptr, "-WebRTC.log") {}

FWebRTCLogger::~FWebRTCLogger() = default;

void FWebRTCLogger::OnLogMessage(const std::string& message)
{
    const FDateTime Time = PARAM_LocalTime ? Now() : UtcNow();
    Output.Write(FormatString("[%s]: WEBRTC: %s", Time.ToString(true), message.c_str()));
}

void InitializeWebRTCLogging(rtc::LoggingSeverity severity)
{
    auto Sink = std::make_unique<FWebRTCLogger>();
    // Turns the engine's own debug output off; the sink has its separate severity.
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
    // Taken before the move, which leaves Sink null.
    FWebRTCLogger* Raw = Sink.get();
    gInstalled.Reset(std::move(Sink));
    rtc::LogMessage::AddLogToStream(Raw, severity);
    rtc::LogMessage::SetLogToStderr(false);
}

void StopWebRTCLogging()
{
    EG_LOG(LogDefault, Log, "Stopping WebRTC logging");
    gInstalled.Reset(nullptr);
}

std::string GetWebRTCLogFileName()
{
    return gInstalled.Sink ? gInstalled.Sink->GetFileName() : std::string();
}
