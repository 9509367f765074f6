/*
 * Runs a Janus server for tests by calling a Python script with "start" or "stop" on a temporary
 * folder. Start takes the websocket address from the script's output, and Stop acts only if a pid
 * file showed that a server was running. A failed Start cleans up after itself, and the destructor
 * stops whatever is left.
 */
#include "JanusFixture.h"

#include <cstdlib>
#include <filesystem>

namespace {

std::string JanusUpScript()
{
    const char* Src = getenv("ZARNU_SOURCE_DIR");
    return std::string(Src ? Src : ".") + "/tests/peers/janus_up.py";
}

} // namespace

bool FJanusFixture::Installed()
{
    return std::filesystem::exists(kJanusBinary) && std::filesystem::exists(kPython);
}

FJanusFixture::FJanusFixture() = default;

FJanusFixture::~FJanusFixture()
{
    Stop();
}

int FJanusFixture::RunJanusUp(const std::string& Action, std::chrono::seconds Timeout, std::string* Output)
{
    FChildProcess Child;
    if (!Child.Start({kPython, JanusUpScript(), Action, "--dir", Dir.Path(), "--timeout",
                      std::to_string(Timeout.count())})) {
        if (Output)
            *Output = "cannot start " + std::string(kPython);
        return -1;
    }
    // janus_up.py may try three ports, each up to Timeout; stopping waits up
    // to Timeout before the SIGKILL.
    const int Status = Child.Wait(3 * Timeout + std::chrono::seconds(10));
    Child.JoinOutput();
    if (Output)
        *Output = Child.Output();
    return Status;
}

bool FJanusFixture::Start(std::string* Error, std::chrono::seconds Timeout)
{
    if (!Installed()) {
        if (Error)
            *Error = "Janus is not installed";
        return false;
    }
    // Ends a server from an earlier Start, since both would share the same folder.
    Stop();
    std::string Out;
    const int Status = RunJanusUp("start", Timeout, &Out);
    // A pid file means a Janus runs, even when the script failed afterwards.
    bStarted = std::filesystem::exists(Dir.Path() + "/janus.pid");
    const size_t At = Out.find("ws://");
    if (Status == 0 && At != std::string::npos) {
        // The address runs to the end of its line; with no line end, substr stops at the end of
        // the text.
        WsUrl = Out.substr(At, Out.find_first_of("\r\n", At) - At);
        return true;
    }
    // The log is read before Stop runs the script on the folder again.
    if (Error)
        *Error = "Janus did not come up (janus_up.py status " + std::to_string(Status) + "):\n" + Out +
                 "\nJanus' output:\n" + Output();
    Stop();
    return false;
}

void FJanusFixture::Stop()
{
    WsUrl.clear();
    if (!bStarted)
        return;
    // Cleared first, so a later Stop or the destructor does not run the script a second time.
    bStarted = false;
    RunJanusUp("stop", std::chrono::seconds(10), nullptr);
}

std::string FJanusFixture::Output() const
{
    return ReadFileText(Dir.Path() + "/janus.log");
}
