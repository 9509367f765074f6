#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A child process with its stdin on a pipe and its stdout and stderr merged
// into one captured text.
class FChildProcess {
public:
    FChildProcess() = default;
    ~FChildProcess();
    FChildProcess(const FChildProcess&) = delete;
    FChildProcess& operator=(const FChildProcess&) = delete;

    // Runs Argv[0] with these arguments; Cwd empty keeps the current one.
    bool Start(const std::vector<std::string>& Argv, const std::string& Cwd = "");
    // Runs Body in a forked child that exits with Body's result.
    bool Fork(const std::function<int()>& Body);

    void WriteStdin(const std::string& Text);
    void CloseStdin();
    void Signal(int Sig);

    // True once the output holds Text (or the deadline passed: false).
    bool WaitForOutput(const std::string& Text, std::chrono::milliseconds Timeout);
    // Exit status (or 128 + signal); -1000 on time-out (the child is then killed).
    int Wait(std::chrono::milliseconds Timeout);

    // After Wait: collects the output up to the end of the child's pipe.
    void JoinOutput();
    std::string Output();
    pid_t Pid() const { return ChildPid; }

private:
    bool Launch(const std::function<int()>& Body);
    void StartReader(int Fd);

    pid_t ChildPid = -1;
    int StdinFd = -1;
    std::thread Reader;
    std::mutex Mtx;
    std::string Captured;
    bool bExited = false;
    int Status = 0;
};

// Runs Body in a forked child and returns its exit status and output.
struct FChildResult {
    int Status;
    std::string Output;
};
FChildResult RunInChild(const std::function<int()>& Body,
                        std::chrono::milliseconds Timeout = std::chrono::seconds(30));

// Counts the non-overlapping occurrences of Needle.
size_t CountOf(const std::string& Haystack, const std::string& Needle);

// A fresh directory under the system temp dir, removed with everything in it.
class FTempDir {
public:
    FTempDir();
    ~FTempDir();
    const std::string& Path() const { return DirPath; }
    std::vector<std::string> List() const;

private:
    std::string DirPath;
};

std::string ReadFileText(const std::string& Path);
