#include "ProxyMain.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "Conductor.h"
#include "FileLogOutput.h"
#include "HealthyServer.h"
#include "ProxyCommon.h"
#include "WebRTCLogging.h"
#include "rtc_base/logging.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/ssl_adapter.h"
#include "rtc_base/thread.h"

namespace {

// The one path by which the signal thread and the console reach the loop
// thread; cleared (under the mutex) before the loop thread is destroyed.
std::mutex gLoopMutex;
rtc::AutoSocketServerThread* gmainLoopThread = nullptr;

std::atomic<bool> bFinished{false};

// Self-pipe from the signal handler to the signal thread.
int gSignalPipe[2] = {-1, -1};
// Without the pipe the handler leaves the number here for a polling thread.
std::atomic<int> gPendingSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
constexpr auto kSignalPollPeriod = std::chrono::milliseconds(50);

void QuitOnSignal(int Sig)
{
    EG_LOG(LogDefault, Log, "Received Signal:%d, Quit.", Sig);
    velkproxy_quitMainLoop();
}

void SignalThreadMain()
{
    for (;;) {
        unsigned char Sig = 0;
        ssize_t N = read(gSignalPipe[0], &Sig, 1);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return;
        QuitOnSignal(Sig);
    }
}

void SignalPollMain()
{
    for (;;) {
        std::this_thread::sleep_for(kSignalPollPeriod);
        if (int Sig = gPendingSignal.exchange(0))
            QuitOnSignal(Sig);
    }
}

int MakeSignalPipe(int Fds[2])
{
    return pipe2(Fds, O_CLOEXEC);
}

// Starts the thread that turns handed-on signals into quit requests; false
// when no thread can be started.
bool StartSignalThread(int (*MakePipe)(int[2]))
{
    if (MakePipe(gSignalPipe) == 0) {
        // A full pipe must never block the handler.
        fcntl(gSignalPipe[1], F_SETFL, fcntl(gSignalPipe[1], F_GETFL) | O_NONBLOCK);
        try {
            std::thread(SignalThreadMain).detach();
            return true;
        } catch (const std::system_error& E) {
            EG_LOG(LogDefault, Error, "Cannot start the signal thread: %s", E.what());
            close(gSignalPipe[0]);
            close(gSignalPipe[1]);
        }
    } else {
        EG_LOG(LogDefault, Error, "Cannot create the signal pipe: %s; signals are polled instead",
               strerror(errno));
    }
    gSignalPipe[0] = gSignalPipe[1] = -1;
    try {
        std::thread(SignalPollMain).detach();
        return true;
    } catch (const std::system_error& E) {
        EG_LOG(LogDefault, Error, "Cannot start the signal thread: %s", E.what());
        return false;
    }
}

// Clears the loop thread's name when the run ends, however it ends.
struct FLoopThreadName {
    explicit FLoopThreadName(rtc::AutoSocketServerThread* Thread) { velkproxy_setMainLoopThread(Thread); }
    ~FLoopThreadName() { velkproxy_setMainLoopThread(nullptr); }
};

// File logging for the whole run: the proxy's log and the engine's log.
struct FRunFileLogging {
    std::unique_ptr<FFileLogOutput> Output;
    void Start()
    {
        Output = std::make_unique<FFileLogOutput>(nullptr, ".log");
        InitializeWebRTCLogging(rtc::LS_VERBOSE);
    }
    ~FRunFileLogging()
    {
        if (Output) {
            // The reverse of Start: the engine's log is stopped before the output object goes.
            StopWebRTCLogging();
            Output.reset();
        }
    }
};

const char kVersion[] = "V1.1.17";

} // namespace

void velkproxy_sighandler(int sig)
{
    // Async-signal-safe only: hand the number on, no logging, no locks.
    const int SavedErrno = errno;
    if (gSignalPipe[1] >= 0) {
        unsigned char Sig = static_cast<unsigned char>(sig);
        ssize_t Ignored = write(gSignalPipe[1], &Sig, 1);
        (void)Ignored;
    } else {
        gPendingSignal.store(sig);
    }
    errno = SavedErrno;
}

void velkproxy_installSignalHandlers(int (*makePipe)(int fds[2]))
{
    static std::once_flag Once;
    static bool bThread = false;
    std::call_once(Once, [makePipe] { bThread = StartSignalThread(makePipe ? makePipe : &MakeSignalPipe); });
    // With nobody to hand a signal to, the default action ends the process.
    if (!bThread)
        return;
    struct sigaction Action;
    memset(&Action, 0, sizeof(Action));
    Action.sa_handler = velkproxy_sighandler;
    sigemptyset(&Action.sa_mask);
    Action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &Action, nullptr);
    sigaction(SIGINT, &Action, nullptr);
}

void velkproxy_setMainLoopThread(rtc::AutoSocketServerThread* thread)
{
    std::lock_guard<std::mutex> Lock(gLoopMutex);
    gmainLoopThread = thread;
}

void velkproxy_quitMainLoop()
{
    std::lock_guard<std::mutex> Lock(gLoopMutex);
    // Quit runs under the mutex, so the loop thread cannot be unnamed and destroyed between the
    // test and the call.
    if (gmainLoopThread)
        gmainLoopThread->Quit();
}

void SetupCrashDetection() {}

void StdinQuitLoop()
{
    for (;;) {
        printf("**********ZarNuRTC client*********\n");
        printf("Please input q to Quit.\n");
        fflush(stdout);
        char Word[512];
        memset(Word, 0, sizeof(Word));
        // At most 511 characters plus the terminator fill Word; the rest of a longer word is read
        // in the next round.
        int Count = scanf("%511s", Word);
        printf("scanf %d.\n", Count);
        fflush(stdout);
        // End of input is no request to quit: a process started without a console keeps running
        // and asks again after 20 seconds.
        if (Count < 0) {
            std::this_thread::sleep_for(std::chrono::seconds(20));
            continue;
        }
        if (Word[0] == 'q') {
            velkproxy_quitMainLoop();
            return;
        }
    }
}

std::string JoinCommandLine(int argc, char** argv)
{
    FCmdLine Names;
    Names.Parse(0, nullptr, false); // only for its name comparison
    std::string Joined;
    for (int i = 0; i < argc && argv; ++i) {
        std::string Arg = argv[i] ? argv[i] : "";
        const size_t Eq = Arg.find('=');
        // For "-TOKEN=abc" Eq is 6, so the name is the five characters from index 1 and the kept
        // part is "-TOKEN=", which gives "-TOKEN=***". An argument with nothing after the equals
        // sign stays as it is.
        if (i > 0 && Arg.size() > 1 && Arg[0] == '-' && Eq != std::string::npos && Eq + 1 < Arg.size() &&
            Names.Equals(Arg.substr(1, Eq - 1), "TOKEN"))
            Arg = Arg.substr(0, Eq + 1) + "***";
        Joined += Arg;
        Joined += ' ';
    }
    return Joined;
}

int mainImpl(int argc, char** argv)
{
    EG_LOG(LogDefault, Log, "VELK Proxy/DHA/AS: Version: %s\n", kVersion);
    PARAM_VELKPROXY_SDKTAG = std::string("VELK.Linux.VELKProxy ") + kVersion;
    velkproxy_installSignalHandlers(nullptr);

    if (!ParseParameters(argc, argv))
        return 1;

    rtc::LogMessage::SetLogToStderr(false);

    FRunFileLogging FileLogging;
    if (PARAM_LogToFile)
        FileLogging.Start();

    EG_LOG(LogDefault, Log, "CmdLine: %s", JoinCommandLine(argc, argv).c_str());

    SetupCrashDetection();

    auto SocketServer = std::make_unique<rtc::PhysicalSocketServer>();
    auto LoopThread = std::make_unique<rtc::AutoSocketServerThread>(SocketServer.get());
    // Named at once, so that a quit asked for during start-up is kept: Run
    // then returns as soon as it starts.
    FLoopThreadName LoopThreadName(LoopThread.get());

    std::thread(StdinQuitLoop).detach();

    rtc::InitializeSSL();

    std::unique_ptr<FConductor> Conductor(new FConductor());
    Conductor->setLoopThread(LoopThread.get());

    LoopThread->Run();

    rtc::CleanupSSL();
    EG_LOG(LogDefault, Log, "Exiting VELKProxy");
    Conductor.reset();
    return 0;
}

int main_velkproxy(int argc, char** argv)
{
    int Result = 1;
    try {
        Result = mainImpl(argc, argv);
    } catch (const std::exception& e) {
        printf("%s\n", e.what());
        Result = 1;
    }
    bFinished.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return Result;
}

extern "C" int main_velk(int argc, char** argv)
{
    // Piped logs should appear line by line, not when a block fills.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    FCmdLine CmdLine;
    if (!CmdLine.Parse(argc, argv, false)) {
        printf("%s", Help);
        return -1;
    }

    // Zero from start_healthy_server counts as started, and only then is the server stopped at the
    // end.
    bool bHealthyStarted = false;
    if (CmdLine.Has("HEALTHY_SERVER_PORT"))
        bHealthyStarted = start_healthy_server(CmdLine.Get("HEALTHY_SERVER_PORT").c_str()) == 0;

    int Result = 0;
    if (CmdLine.Has("d")) {
        if (CmdLine.Has("S"))
            (void)CmdLine.Get("S");
    } else {
        Result = main_velkproxy(argc, argv);
    }

    if (bHealthyStarted)
        stop_healthy_server();
    return Result;
}

// The library's own process entry. Weak: a program's own main always wins,
// and a program without one (the launcher) runs the proxy. A main taken from
// an archive (gtest_main) must come before the library on the link line:
// the linker takes no archive member for a symbol the library already has.
__attribute__((weak)) ZARNU_API int main(int argc, char** argv) { return main_velk(argc, argv); }
