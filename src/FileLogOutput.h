#pragma once

#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "CmdLine.h"
#include "ProxyCommon.h"

// One log file and the writer thread that performs every write, so that a log
// call never waits for the disk.
class ZARNU_API FThreadedFileLogging {
public:
    // A null Filename builds one from the start time ("./-<time>"); a null
    // Postfix appends nothing.
    FThreadedFileLogging(const char* Filename, const char* Postfix);
    // Writes out everything queued, stops the writer and closes the file.
    ~FThreadedFileLogging();
    FThreadedFileLogging(const FThreadedFileLogging&) = delete;
    FThreadedFileLogging& operator=(const FThreadedFileLogging&) = delete;

    // Queues a copy of Msg; returns at once.
    void Write(const char* Msg);
    // Waits (at most two seconds) until everything queued so far is written.
    void FlushQueued();

    const std::string& GetFileName() const { return FileName; }

private:
    void Run();

    std::ofstream File;
    std::deque<std::function<void()>> Jobs;
    std::mutex Mtx;
    std::condition_variable Cv;
    std::thread Writer;
    bool bExit = false;
    std::string FileName;
};

// A log sink that writes every line of the system's log to its own file. The
// file opens before the sink registers and closes after it has left the list.
class ZARNU_API FFileLogOutput : public FThreadedFileLogging, public ILogOutput {
public:
    FFileLogOutput(const char* Filename, const char* Postfix);
    ~FFileLogOutput() override;

    void Log(const char* File, int Line, const FLogCategoryBase* Category, ELogVerbosity Verbosity,
             const char* Msg) override;
    void Flush() override { FlushQueued(); }
};
