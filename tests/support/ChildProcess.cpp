/*
 * Runs a program or a function in a forked child and gathers what it prints. Launch sets up the
 * pipes and forks; Start and Fork differ only in the body they hand to it. A reader thread appends
 * the child's output to Captured under Mtx, which WaitForOutput and Output also take. For the full
 * text, call Wait, then JoinOutput, then Output, as RunInChild does. FTempDir and the two text
 * helpers stand apart from this.
 */
#include "ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

FChildProcess::~FChildProcess()
{
    if (ChildPid > 0 && !bExited) {
        kill(ChildPid, SIGKILL);
        Wait(std::chrono::seconds(10));
    }
    CloseStdin();
    if (Reader.joinable())
        Reader.join();
}

void FChildProcess::StartReader(int Fd)
{
    // Draining on a thread of its own keeps a child with much output from blocking on a full pipe.
    // The loop ends once the last copy of the pipe's write end is closed.
    Reader = std::thread([this, Fd] {
        char Buf[4096];
        for (;;) {
            ssize_t N = read(Fd, Buf, sizeof(Buf));
            if (N < 0 && errno == EINTR)
                continue;
            if (N <= 0)
                break;
            std::lock_guard<std::mutex> Lock(Mtx);
            Captured.append(Buf, static_cast<size_t>(N));
        }
        close(Fd);
    });
}

bool FChildProcess::Launch(const std::function<int()>& Body)
{
    int In[2], Out[2];
    // With O_CLOEXEC a program started by execv keeps just the copies dup2 puts on 0, 1 and 2,
    // which do not carry the flag.
    if (pipe2(In, O_CLOEXEC) != 0 || pipe2(Out, O_CLOEXEC) != 0)
        return false;
    // Text still in the stdio buffers would be copied by fork and flushed by the child too, into
    // its captured output.
    fflush(stdout);
    fflush(stderr);
    pid_t Pid = fork();
    if (Pid < 0)
        return false;
    if (Pid == 0) {
        dup2(In[0], 0);
        dup2(Out[1], 1);
        dup2(Out[1], 2);
        int Res = Body();
        fflush(stdout);
        fflush(stderr);
        // _exit skips the exit handlers and static destructors inherited from the parent; it
        // flushes nothing, hence the two calls before it.
        _exit(Res);
    }
    // While the parent held Out[1] open, the reader would never see the end of the output.
    close(In[0]);
    close(Out[1]);
    ChildPid = Pid;
    StdinFd = In[1];
    StartReader(Out[0]);
    return true;
}

bool FChildProcess::Start(const std::vector<std::string>& Argv, const std::string& Cwd)
{
    return Launch([&]() -> int {
        if (!Cwd.empty() && chdir(Cwd.c_str()) != 0)
            return 127;
        std::vector<char*> Args;
        for (const std::string& A : Argv)
            Args.push_back(const_cast<char*>(A.c_str()));
        Args.push_back(nullptr);
        // Returns only on failure. Argv[0] must be a path, as execv does not search PATH; 127 also
        // stands for a failed chdir.
        execv(Args[0], Args.data());
        return 127;
    });
}

bool FChildProcess::Fork(const std::function<int()>& Body)
{
    if (!Launch(Body))
        return false;
    CloseStdin(); // the child reads an empty input
    return true;
}

void FChildProcess::WriteStdin(const std::string& Text)
{
    size_t Done = 0;
    while (StdinFd >= 0 && Done < Text.size()) {
        ssize_t N = write(StdinFd, Text.data() + Done, Text.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            break;
        Done += static_cast<size_t>(N);
    }
}

void FChildProcess::CloseStdin()
{
    if (StdinFd >= 0) {
        close(StdinFd);
        StdinFd = -1;
    }
}

void FChildProcess::Signal(int Sig)
{
    // A reaped pid may already belong to another process, so nothing is signalled after bExited.
    if (ChildPid > 0 && !bExited)
        kill(ChildPid, Sig);
}

bool FChildProcess::WaitForOutput(const std::string& Text, std::chrono::milliseconds Timeout)
{
    // Searches all output so far, so text that arrived before the call counts, as does text split
    // over two reads.
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (std::chrono::steady_clock::now() < Deadline) {
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            if (Captured.find(Text) != std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int FChildProcess::Wait(std::chrono::milliseconds Timeout)
{
    if (ChildPid <= 0)
        return -1000;
    if (!bExited) {
        const auto Deadline = std::chrono::steady_clock::now() + Timeout;
        int WStatus = 0;
        for (;;) {
            pid_t R = waitpid(ChildPid, &WStatus, WNOHANG);
            if (R == ChildPid)
                break;
            // Checked after waitpid, so even a zero Timeout reports a child that has already
            // ended.
            if (std::chrono::steady_clock::now() >= Deadline) {
                kill(ChildPid, SIGKILL);
                waitpid(ChildPid, &WStatus, 0);
                bExited = true;
                Status = -1000;
                return Status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        bExited = true;
        // Exit code 3 gives 3; death by SIGKILL (9) gives 137. The result is kept because a child
        // can be reaped only once.
        Status = WIFEXITED(WStatus) ? WEXITSTATUS(WStatus) : 128 + WTERMSIG(WStatus);
    }
    return Status;
}

void FChildProcess::JoinOutput()
{
    CloseStdin();
    if (Reader.joinable())
        Reader.join();
}

std::string FChildProcess::Output()
{
    std::lock_guard<std::mutex> Lock(Mtx);
    return Captured;
}

FChildResult RunInChild(const std::function<int()>& Body, std::chrono::milliseconds Timeout)
{
    // gcc's AddressSanitizer runtime takes no allocator locks around fork: a
    // child forked while another thread held one waits for it forever, in its
    // first allocations. Such a child, timed out with nothing written, runs
    // once more there; a real hang hangs twice, and the plain build never
    // retries.
#if defined(__SANITIZE_ADDRESS__)
    constexpr int kRuns = 2;
#else
    constexpr int kRuns = 1;
#endif
    for (int Run = 1;; ++Run) {
        FChildProcess Child;
        if (!Child.Fork(Body))
            return {-1000, ""};
        int Status = Child.Wait(Timeout);
        Child.JoinOutput();
        std::string Output = Child.Output();
        if (Status != -1000 || !Output.empty() || Run == kRuns)
            return {Status, Output};
        std::fprintf(stderr, "RunInChild: the child hung before writing anything; running it again\n");
    }
}

size_t CountOf(const std::string& Haystack, const std::string& Needle)
{
    size_t Count = 0;
    // Continues behind each match: "aa" in "aaaa" is found at 0 and 2, so the count is 2.
    for (size_t Pos = Haystack.find(Needle); Pos != std::string::npos;
         Pos = Haystack.find(Needle, Pos + Needle.size()))
        ++Count;
    return Count;
}

FTempDir::FTempDir()
{
    const char* Base = getenv("TMPDIR");
    std::string Templ = std::string(Base && *Base ? Base : "/tmp") + "/zarnu-test-XXXXXX";
    std::vector<char> Buf(Templ.begin(), Templ.end());
    Buf.push_back('\0');
    // mkdtemp writes the chosen name into the buffer, which must be writable and null-terminated.
    // On failure DirPath stays empty and the destructor removes nothing.
    if (mkdtemp(Buf.data()))
        DirPath = Buf.data();
}

FTempDir::~FTempDir()
{
    if (DirPath.empty())
        return;
    // Everything below it, subdirectories included, deepest first.
    nftw(DirPath.c_str(),
         [](const char* Path, const struct stat*, int, struct FTW*) {
             (void)remove(Path);
             return 0;
         }, 16,
         FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> FTempDir::List() const
{
    std::vector<std::string> Names;
    DIR* D = opendir(DirPath.c_str());
    if (!D)
        return Names;
    while (dirent* E = readdir(D)) {
        std::string N = E->d_name;
        if (N != "." && N != "..")
            Names.push_back(N);
    }
    closedir(D);
    return Names;
}

std::string ReadFileText(const std::string& Path)
{
    std::ifstream In(Path, std::ios::binary);
    std::stringstream Ss;
    Ss << In.rdbuf();
    return Ss.str();
}
