#include "FileLogOutput.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>

namespace {

// Creates a file that did not exist before. Files named after the start time
// can meet another of the same second (same process or another): the later
// one gets "-1", "-2", ... before its postfix instead of truncating the first.
std::string CreateUniqueFile(const std::string& Base, const std::string& Postfix)
{
    for (int N = 0; N < 1000; ++N) {
        std::string Name = N == 0 ? Base + Postfix : Base + "-" + std::to_string(N) + Postfix;
        int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (Fd >= 0) {
            close(Fd);
            return Name;
        }
        if (errno != EEXIST)
            return Name; // the open below fails again and reports it
    }
    return Base + Postfix;
}

} // namespace

FThreadedFileLogging::FThreadedFileLogging(const char* Filename, const char* Postfix)
{
    const std::string PostfixText = Postfix ? Postfix : "";
    if (Filename) {
        FileName = FormatString("%s%s", Filename, PostfixText.c_str());
    } else {
        const FDateTime Time = PARAM_LocalTime ? Now() : UtcNow();
        std::string ProcessName;
        const std::string Dir = GetProcessPath(&ProcessName);
        std::string BaseName;
        GetExtension(ProcessName, &BaseName);
        const std::string Base = FormatString("%s/%s-%s", Dir.c_str(), BaseName.c_str(), Time.ToString(false));
        FileName = CreateUniqueFile(Base, PostfixText);
    }
    File.open(FileName, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!File.is_open())
        EG_LOG(LogDefault, Error, "Failed to open log file '%s'", FileName.c_str());
    Writer = std::thread([this] { Run(); });
}

FThreadedFileLogging::~FThreadedFileLogging()
{
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Jobs.emplace_back([this] { bExit = true; });
    }
    Cv.notify_one();
    Writer.join();
}

void FThreadedFileLogging::Write(const char* Msg)
{
    std::string Text = Msg ? Msg : "";
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Jobs.emplace_back([this, Text = std::move(Text)] {
            File.write(Text.data(), static_cast<std::streamsize>(Text.size()));
            File.flush();
        });
    }
    Cv.notify_one();
}

void FThreadedFileLogging::FlushQueued()
{
    auto Done = std::make_shared<std::promise<void>>();
    std::future<void> Written = Done->get_future();
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Jobs.emplace_back([this, Done] {
            File.flush();
            Done->set_value();
        });
    }
    Cv.notify_one();
    Written.wait_for(std::chrono::seconds(2));
}

void FThreadedFileLogging::Run()
{
    while (!bExit) {
        std::function<void()> Job;
        {
            std::unique_lock<std::mutex> Lock(Mtx);
            Cv.wait(Lock, [this] { return !Jobs.empty(); });
            Job = std::move(Jobs.front());
            Jobs.pop_front();
        }
        Job();
    }
}

// The file is open and its writer running before the sink is listed, and the
// sink is complete when it is listed.
FFileLogOutput::FFileLogOutput(const char* Filename, const char* Postfix)
    : FThreadedFileLogging(Filename, Postfix), ILogOutput(FDeferRegistration{})
{
    Register();
}

FFileLogOutput::~FFileLogOutput() { Unregister(); }

void FFileLogOutput::Log(const char*, int, const FLogCategoryBase*, ELogVerbosity, const char* Msg)
{
    Write(Msg);
}
