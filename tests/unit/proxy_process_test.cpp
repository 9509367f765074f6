/*
 * Runs the built proxy as a child process and checks it from outside: exit status, console text,
 * log files, signals and the health port. Runs that stop by themselves use FChildProcess directly;
 * runs that stay up use FRunningProxy, whose constructor waits for the prompt and whose Finish
 * must be called before Out is read. Two more tests look at the shared library next to the proxy:
 * its exported names, and small programs compiled and linked against it. The last test calls the
 * signal functions themselves in a child, with a pipe function that fails.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "CmdLine.h"
#include "HealthClient.h"
#include "ProxyMain.h"
#include "RefusedPort.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"

#include <cerrno>
#include <thread>

namespace {

using namespace std::chrono_literals;

// With ZARNU_BIN_DIR set, the path is resolved when the file exists and returned unresolved when
// it does not, so a missing binary shows up as a failed start. Without it, two components are cut
// from the path of this test: /b/tests/unit_test gives /b/velkproxy.
std::string ProxyPath()
{
    // The build dir, or the parent of this test's own dir when run by hand.
    const char* Dir = getenv("ZARNU_BIN_DIR");
    const std::string Path = Dir ? std::string(Dir) + "/velkproxy" : std::string("/proc/self/exe/../../velkproxy");
    char Real[4096];
    if (Dir)
        return realpath(Path.c_str(), Real) ? std::string(Real) : Path;
    char Self[4096];
    // readlink writes no terminator, hence the byte kept free here and the end set from N on the
    // next line; a failed call (-1) leaves an empty string.
    ssize_t N = readlink("/proc/self/exe", Self, sizeof(Self) - 1);
    Self[N > 0 ? N : 0] = '\0';
    std::string Base(Self);
    Base = Base.substr(0, Base.rfind('/'));
    return Base.substr(0, Base.rfind('/')) + "/velkproxy";
}

// Printed before each console read, so its first appearance tells that start-up is over, and its
// count tells how often the proxy went to read.
const char kPrompt[] = "**********ZarNuRTC client*********\nPlease input q to Quit.\n";
// Starts at the colon because the checks search for it inside a line; whatever the line has in
// front of it is not compared.
const char kVersion[] = ": LOG: LogDefault     : VELK Proxy/DHA/AS: Version: V1.1.17\n\n";

// Each argument is followed by one blank, the last one too. The option name is matched without
// regard to case but as a whole, so -TOKENS and -XTOKEN keep their values, and so does TOKEN
// without its dash.
TEST(JoinCommandLine, MasksTheTokenValueOnly)
{
    struct FCase {
        std::vector<std::string> Args;
        std::string Joined;
    };
    // The value begins after the first equals sign, so the a=b of -Token=a=b becomes a single ***.
    // An option with nothing to hide, with or without the equals sign, is left as it is, and the
    // first argument is exempt as the program name.
    const std::vector<FCase> Cases = {
        {{}, ""},
        {{"proxy"}, "proxy "},
        {{"proxy", "-UE4=127.0.0.1:8124"}, "proxy -UE4=127.0.0.1:8124 "},
        {{"proxy", "-TOKEN=abc", "-Token=a=b", "-token"}, "proxy -TOKEN=*** -Token=*** -token "},
        {{"proxy", "-TOKEN="}, "proxy -TOKEN= "},
        {{"proxy", "-TOKENS=abc", "-XTOKEN=abc", "TOKEN=abc"}, "proxy -TOKENS=abc -XTOKEN=abc TOKEN=abc "},
        {{"-TOKEN=program-name-is-not-an-option"}, "-TOKEN=program-name-is-not-an-option "},
    };
    for (const FCase& C : Cases) {
        std::vector<char*> Argv;
        // argv needs writable char pointers and the case is const, so the strings are copied. Argv
        // points into Copy, which must not be resized until the call is over.
        std::vector<std::string> Copy = C.Args;
        for (std::string& A : Copy)
            Argv.push_back(A.data());
        // As in main, a null pointer follows the last argument and is not part of the count.
        Argv.push_back(nullptr);
        EXPECT_EQ(JoinCommandLine(static_cast<int>(C.Args.size()), Argv.data()), C.Joined);
    }
}

// Each case runs the proxy to its end and checks the status and which texts the console shows or
// lacks. No input or signal is given, so a proxy that went on to its loop would fail at the 20 s
// wait.
TEST(ProxyProcess, RunsThatEndByThemselves)
{
    struct FCase {
        std::vector<std::string> Args;
        int Status;
        std::vector<std::string> Shown;
        std::vector<std::string> NotShown;
    };
    const std::string HelpText = Help;
    // A bare -d leaves with 0 before the version line. Help leaves with 1 after the version line
    // but before the command line is logged. A health server that was started is also stopped on
    // these early exits, while one that could not start prints no stop line and leaves the status
    // at 0. A status is 8 bits wide, so an exit value of -1 would be seen as 255.
    const std::vector<FCase> Cases = {
        {{"-d"}, 0, {}, {"VELK Proxy", "Starting healthy server"}},
        {{"-d", "-S=abc"}, 0, {}, {"VELK Proxy"}},
        {{"-d", "-HEALTHY_SERVER_PORT=127.0.0.1:0"},
         0,
         {"Starting healthy server on port 127.0.0.1:0\n", "Stop healthy server.\n"},
         {"VELK Proxy"}},
        {{"-help"}, 1, {kVersion, HelpText}, {"CmdLine:", kPrompt}},
        {{"-Help=1", "-HEALTHY_SERVER_PORT=127.0.0.1:0"}, 1, {HelpText, "Stop healthy server.\n"}, {kPrompt}},
        {{"bad"}, 255, {"Invalid parameter ('bad')", HelpText}, {"VELK Proxy"}},
        {{"-d", "bad"}, 255, {HelpText}, {}},
        {{"-dbgwindow=Foo"}, 1, {"Invalid parameter format for parameter 'dbgwindow'\n"}, {kPrompt}},
        {{"-Cirrus=1.2.3.4"}, 1, {"Invalid format for parameter 'Cirrus'\n"}, {kPrompt}},
        {{"-HEALTHY_SERVER_PORT=abc", "-d"}, 0, {"Cannot start server on port abc\n"}, {"Stop healthy server"}},
    };
    for (const FCase& C : Cases) {
        std::vector<std::string> Argv{ProxyPath()};
        Argv.insert(Argv.end(), C.Args.begin(), C.Args.end());
        FChildProcess Proxy;
        ASSERT_TRUE(Proxy.Start(Argv));
        EXPECT_EQ(Proxy.Wait(20s), C.Status) << C.Args[0];
        // The output is read after JoinOutput, since a check for absent text means something only
        // on the complete output.
        Proxy.JoinOutput();
        const std::string Out = Proxy.Output();
        for (const std::string& S : C.Shown)
            EXPECT_NE(Out.find(S), std::string::npos) << C.Args[0] << " lacks " << S << "\n" << Out;
        for (const std::string& S : C.NotShown)
            EXPECT_EQ(Out.find(S), std::string::npos) << C.Args[0] << " shows " << S << "\n" << Out;
    }
}

// A proxy that runs until it is told to quit.
struct FRunningProxy {
    // A constructor cannot use the ASSERT macros, so the outcome goes into Ok and each test
    // asserts it first. Seeing the prompt means that option parsing is done and the console is
    // being read.
    explicit FRunningProxy(std::vector<std::string> Args, const std::string& Cwd = "")
    {
        Args.insert(Args.begin(), ProxyPath());
        Ok = Proxy.Start(Args, Cwd) && Proxy.WaitForOutput(kPrompt, 20s);
    }
    // Waits for the exit first, then for the rest of the output, and only then copies it. The
    // caller must already have caused the end by a signal or a console word.
    int Finish()
    {
        int Status = Proxy.Wait(20s);
        Proxy.JoinOutput();
        Out = Proxy.Output();
        return Status;
    }
    FChildProcess Proxy;
    bool Ok = false;
    // Empty until Finish has run; before that, read Proxy.Output() instead.
    std::string Out;
};

TEST(ProxyProcess, SignalsQuitTheLoop)
{
    for (int Sig : {SIGTERM, SIGINT}) {
        // Two spellings of the option and a value with an equals sign inside, so that both
        // matching and masking are tried on a real command line.
        FRunningProxy P({"-UE4=127.0.0.1:8124", "-TOKEN=secret=value", "-token=other"});
        ASSERT_TRUE(P.Ok) << P.Proxy.Output();
        P.Proxy.Signal(Sig);
        EXPECT_EQ(P.Finish(), 0) << Sig;
        // The message carries the signal's number, 15 for SIGTERM and 2 for SIGINT on Linux.
        EXPECT_NE(P.Out.find(": LOG: LogDefault     : Received Signal:" + std::to_string(Sig) + ", Quit.\n"),
                  std::string::npos)
            << P.Out;
        EXPECT_NE(P.Out.find(": LOG: LogDefault     : Exiting VELKProxy\n"), std::string::npos) << P.Out;
        // The joined command line ends with a blank and never shows the token.
        EXPECT_NE(P.Out.find("CmdLine: " + ProxyPath() + " -UE4=127.0.0.1:8124 -TOKEN=*** -token=*** \n"),
                  std::string::npos)
            << P.Out;
        // These searches cover the whole output, so a value logged by some other line would be
        // found as well.
        EXPECT_EQ(P.Out.find("secret"), std::string::npos);
        EXPECT_EQ(P.Out.find("other"), std::string::npos);
    }
}

TEST(ProxyProcess, ConsoleWords)
{
    struct FCase {
        const char* What;
        std::string Input;
        size_t Words; // "scanf 1." lines expected
    };
    // A lower-case q at the start of a word is what ends the run: Quit, exit and Q are read and
    // passed over, then qwerty ends it, which makes four reads. The 2000 letters take four reads
    // and the q a fifth, so one read takes at least 500 and at most 666 letters; three reads of
    // 667 would already be enough.
    const FCase Cases[] = {
        {"q", "q\n", 1},
        {"quit", "quit\n", 1},
        {"upper case and others first", "Quit exit Q qwerty\n", 4},
        {"a long word in pieces", std::string(2000, 'x') + " q\n", 5},
    };
    for (const FCase& C : Cases) {
        FRunningProxy P({});
        ASSERT_TRUE(P.Ok) << C.What;
        P.Proxy.WriteStdin(C.Input);
        EXPECT_EQ(P.Finish(), 0) << C.What;
        EXPECT_EQ(CountOf(P.Out, "scanf 1.\n"), C.Words) << C.What << "\n" << P.Out;
        // One prompt for each read: none is printed after the word that ends the run.
        EXPECT_EQ(CountOf(P.Out, kPrompt), C.Words) << C.What;
        EXPECT_NE(P.Out.find("Exiting VELKProxy"), std::string::npos) << C.What;
    }
}

TEST(ProxyProcess, ClosedInputDoesNotEndTheProxy)
{
    FRunningProxy P({});
    ASSERT_TRUE(P.Ok);
    P.Proxy.CloseStdin();
    // Waiting for the failed read before sending the signal proves that the proxy outlived the end
    // of its input. Without this step the signal could end it before the read returned.
    ASSERT_TRUE(P.Proxy.WaitForOutput("scanf -1.\n", 10s));
    P.Proxy.Signal(SIGTERM);
    EXPECT_EQ(P.Finish(), 0);
}

TEST(ProxyProcess, LogToFileKeepsTheWholeRun)
{
    FTempDir Dir;
    // The proxy works in the temporary directory, so the log files it creates there can be found
    // by listing it.
    FRunningProxy P({"-LogToFile", "-dbgwindow=None"}, Dir.Path());
    ASSERT_TRUE(P.Ok) << P.Proxy.Output();
    P.Proxy.WriteStdin("q\n");
    EXPECT_EQ(P.Finish(), 0);
    // Once the options are read the console echo is off: only the version
    // line (logged before them) reaches the console.
    EXPECT_EQ(CountOf(P.Out, "LogDefault"), 1u) << P.Out;
    EXPECT_NE(P.Out.find(kVersion), std::string::npos) << P.Out;
    std::string ProxyLog, EngineLog;
    for (const std::string& N : Dir.List()) {
        // The longer suffix (11 characters) has to be tested first, because a name ending in
        // -WebRTC.log also ends in .log and would otherwise be taken for the proxy's own log.
        if (N.size() > 11 && N.compare(N.size() - 11, 11, "-WebRTC.log") == 0)
            EngineLog = ReadFileText(Dir.Path() + "/" + N);
        else if (N.size() > 4 && N.compare(N.size() - 4, 4, ".log") == 0 && N[0] == '-')
            ProxyLog = ReadFileText(Dir.Path() + "/" + N);
    }
    EXPECT_NE(ProxyLog.find("CmdLine: "), std::string::npos) << ProxyLog;
    EXPECT_NE(ProxyLog.find("Exiting VELKProxy\n"), std::string::npos) << ProxyLog;
    EXPECT_NE(ProxyLog.find("Stopping WebRTC logging\n"), std::string::npos) << ProxyLog;
    EXPECT_NE(EngineLog.find("Exiting VELKProxy\n"), std::string::npos) << EngineLog;
    const std::string Last = "Stopping WebRTC logging\n";
    // Guards the subtraction below, which would wrap around for a log shorter than the line. The
    // engine log must end with exactly this line, with nothing written after it.
    ASSERT_GE(EngineLog.size(), Last.size());
    EXPECT_EQ(EngineLog.substr(EngineLog.size() - Last.size()), Last);
}

// The ports on which process Pid listens on 127.0.0.1: its socket inodes
// matched against the kernel's table of TCP sockets.
std::vector<int> LoopbackListeningPorts(pid_t Pid)
{
    // Kept as decimal text, the form in which both the link names and the table give them.
    std::set<std::string> Inodes;
    const std::string FdDir = "/proc/" + std::to_string(Pid) + "/fd";
    // If the process is gone or its directory cannot be read, the set stays empty and no port is
    // returned.
    if (DIR* D = opendir(FdDir.c_str())) {
        while (dirent* E = readdir(D)) {
            char Link[256];
            const ssize_t N = readlink((FdDir + "/" + E->d_name).c_str(), Link, sizeof(Link) - 1);
            // The length comes from N, as readlink does not terminate its result. The entries .
            // and .. are no links and give an empty target. For socket:[4711], 13 characters long,
            // the text taken is 4 characters from position 8, 4711.
            const std::string Target(Link, N > 0 ? static_cast<size_t>(N) : 0);
            if (Target.rfind("socket:[", 0) == 0)
                Inodes.insert(Target.substr(8, Target.size() - 9));
        }
        closedir(D);
    }
    std::vector<int> Ports;
    // The table lists the IPv4 sockets of the process's whole network namespace, other programs'
    // included, which is why the inodes are needed to pick out its own.
    std::ifstream Table("/proc/" + std::to_string(Pid) + "/net/tcp");
    std::string Line;
    std::getline(Table, Line); // the column names
    while (std::getline(Table, Line)) {
        std::istringstream Fields(Line);
        std::string Slot, Local, Remote, State, Queues, Timer, Retransmits, Uid, Timeout, Inode;
        // The two queue sizes are joined by a colon and so are the timer values, so each pair is
        // read as one word and the inode is the tenth. A local address of 0100007F:1F90 gives port
        // 8080.
        Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retransmits >> Uid >> Timeout >> Inode;
        // 0100007F is 127.0.0.1 in the table's byte order; 0A is LISTEN.
        if (State == "0A" && Local.rfind("0100007F:", 0) == 0 && Inodes.count(Inode))
            Ports.push_back(std::stoi(Local.substr(9), nullptr, 16));
    }
    return Ports;
}

TEST(ProxyProcess, HealthEndpointServesWhileRunning)
{
    FRefusedPort UE4;
    // Port 0 lets the kernel choose a free port, which keeps parallel runs apart; the test then
    // has to look the number up. The UE4 address is a port that refuses connections, so no other
    // program can answer there.
    FRunningProxy P({"-HEALTHY_SERVER_PORT=127.0.0.1:0", "-UE4=127.0.0.1:" + std::to_string(UE4.Port())});
    ASSERT_TRUE(P.Ok) << P.Proxy.Output();
    const std::vector<int> Ports = LoopbackListeningPorts(P.Proxy.Pid());
    // Exactly one listening port makes Ports[0] valid and shows that it belongs to the health
    // server.
    ASSERT_EQ(Ports.size(), 1u) << P.Proxy.Output();
    const FReply Status = Exchange(Ports[0], "GET /health/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(Status.Closed);
    const std::string Head = "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\n";
    EXPECT_EQ(Status.Bytes.substr(0, Head.size()), Head) << Status.Bytes;
    const size_t BodyAt = Status.Bytes.find("\r\n\r\n");
    // Has to be an ASSERT: npos + 4 would wrap to 3, and the body would be cut out of the status
    // line.
    ASSERT_NE(BodyAt, std::string::npos) << Status.Bytes;
    // The expected reply is built from the received body, so the headers are compared exactly
    // without knowing the body's values.
    EXPECT_EQ(Status.Bytes, StatusReply(Status.Bytes.substr(BodyAt + 4)));
    EXPECT_NE(Status.Bytes.find("\n   \"status\" : \"ok\",\n"), std::string::npos) << Status.Bytes;
    const FReply Other = Exchange(Ports[0], "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(Other.Bytes, kRedirect);
    EXPECT_TRUE(Other.Closed);

    P.Proxy.Signal(SIGTERM);
    EXPECT_EQ(P.Finish(), 0);
    // The health server stops after the proxy main has ended.
    const size_t Exiting = P.Out.find("Exiting VELKProxy");
    const size_t Stop = P.Out.find("Stop healthy server.\n");
    ASSERT_NE(Exiting, std::string::npos);
    ASSERT_NE(Stop, std::string::npos);
    EXPECT_LT(Exiting, Stop);
}

// Output and exit status of a shell command.
struct FCommand {
    // Stays -1 when the command could not be started or was itself ended by a signal.
    int Status = -1;
    std::string Output;
};
FCommand RunCommand(const std::string& Cmd)
{
    FCommand R;
    FILE* Pipe = popen((Cmd + " 2>&1").c_str(), "r");
    if (!Pipe)
        return R;
    char Buf[4096];
    size_t N;
    // Reads to the end of the output before pclose, so a command with much to say is not stopped
    // by a full or closed pipe.
    while ((N = fread(Buf, 1, sizeof(Buf), Pipe)) > 0)
        R.Output.append(Buf, N);
    const int Status = pclose(Pipe);
    R.Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
    return R;
}

std::string LibraryPath()
{
    const std::string Proxy = ProxyPath();
    return Proxy.substr(0, Proxy.rfind('/')) + "/libzarnurtc.so";
}

TEST(ProxyEntry, ExportsTheEntriesUnmangledAndTheHealthFunctionsMangled)
{
    // Undefined symbols have no address column, so --defined-only is also what keeps three words
    // to a line for the loop below.
    const FCommand Nm = RunCommand("nm -D --defined-only '" + LibraryPath() + "'");
    ASSERT_EQ(Nm.Status, 0) << Nm.Output;
    std::set<std::string> Names;
    std::istringstream Lines(Nm.Output);
    std::string Address, Type, Name;
    while (Lines >> Address >> Type >> Name)
        Names.insert(Name);
    for (const char* C : {"main", "main_velk", "getZarnuRtcSdkVersion", "rtc_service_with_flag",
                          "zarnu_rtc_init_context", "zarnu_rtc_connect", "zarnu_rtc_send_data",
                          "zarnu_rtc_uninit_context"})
        EXPECT_TRUE(Names.count(C)) << C;
    // In the mangled form the number is the length of the name and the tail its parameters: PKc
    // for const char*, v for none, b for bool, i for int. Programs that declare these functions in
    // plain C++ link against just these names, so a change of a parameter type breaks them.
    const std::pair<const char*, const char*> Health[] = {
        {"start_healthy_server", "_Z20start_healthy_serverPKc"},
        {"stop_healthy_server", "_Z19stop_healthy_serverv"},
        {"set_healthy_status_publishing_video", "_Z35set_healthy_status_publishing_videob"},
        {"set_healthy_status_publishing_audio", "_Z35set_healthy_status_publishing_audiob"},
        {"set_healthy_status_listening_video", "_Z34set_healthy_status_listening_videob"},
        {"set_healthy_status_listening_audio", "_Z34set_healthy_status_listening_audiob"},
        {"set_healthy_status_rtc", "_Z22set_healthy_status_rtci"},
        {"set_healthy_status_ue4", "_Z22set_healthy_status_ue4i"},
        {"set_healthy_status_dha", "_Z22set_healthy_status_dhai"},
        {"set_healthy_status_as", "_Z21set_healthy_status_asi"},
        {"set_healthy_rtc_roomname", "_Z24set_healthy_rtc_roomnamePKc"},
        {"set_healthy_rtc_userid", "_Z22set_healthy_rtc_useridPKc"},
        {"set_healthy_rtc_feedid", "_Z22set_healthy_rtc_feedidPKc"},
    };
    for (const auto& [Plain, Mangled] : Health) {
        EXPECT_FALSE(Names.count(Plain)) << Plain;
        EXPECT_TRUE(Names.count(Mangled)) << Mangled;
    }
}

#if defined(__SANITIZE_ADDRESS__)
// A library built with AddressSanitizer needs its runtime loaded first, so the programs linked to
// it are built with the same flag.
const char kSanitizerFlags[] = " -fsanitize=address";
#else
const char kSanitizerFlags[] = "";
#endif

// Programs linked to the library: one with a main of its own keeps it (and
// reaches the health functions declared in plain C++), one without runs
// the proxy through the library's main.
TEST(ProxyEntry, LinkedProgramsKeepTheirOwnMainOrRunTheProxy)
{
    FTempDir Dir;
    const std::string Lib = LibraryPath();
    const std::string LibDir = Lib.substr(0, Lib.rfind('/'));
    struct FCase {
        const char* What;
        std::string Source;
        std::string Args;
        int Status;
        std::string Shown;
    };
    // The program with its own main ignores -help and returns 42; with no server running,
    // stop_healthy_server gives -1. The other sources define nothing, so the linker takes main
    // from the library and the options act as they do for the proxy.
    const FCase Cases[] = {
        {"own main",
         "#include <cstdio>\n"
         "int start_healthy_server(const char* port);\n"
         "int stop_healthy_server();\n"
         "void set_healthy_status_rtc(int value);\n"
         "int main() { set_healthy_status_rtc(1); std::printf(\"own main %d\\n\", stop_healthy_server());"
         " return 42; }\n",
         "-help", 42, "own main -1\n"},
        {"no main", "// nothing but the library\n", "-help", 1, Help},
        {"no main, -d", "// nothing but the library\n", "-d", 0, ""},
    };
    for (const FCase& C : Cases) {
        const std::string Src = Dir.Path() + "/prog.cpp";
        const std::string Prog = Dir.Path() + "/prog";
        // The temporary stream is closed at the end of this statement, so the compiler finds the
        // complete file. Each case overwrites the source and program of the one before.
        std::ofstream(Src) << C.Source;
        // The rpath lets the program find the library at run time without any environment setting.
        const FCommand Build = RunCommand(std::string("c++") + kSanitizerFlags + " '" + Src + "' -o '" + Prog +
                                          "' '" + Lib + "' -Wl,-rpath,'" + LibDir + "'");
        ASSERT_EQ(Build.Status, 0) << C.What << "\n" << Build.Output;
        const FCommand Run = RunCommand("'" + Prog + "' " + C.Args + " </dev/null");
        EXPECT_EQ(Run.Status, C.Status) << C.What << "\n" << Run.Output;
        EXPECT_NE(Run.Output.find(C.Shown), std::string::npos) << C.What << "\n" << Run.Output;
    }
}

TEST(ProxyProcess, SignalDuringStartUpOnlyLogs)
{
    // A platform service that accepts and stays silent holds the proxy in its
    // option parsing, before any loop thread exists.
    uint16_t ListenPort = 0;
    // ListenPort goes in as 0 and holds the bound port afterwards, which the URL below needs.
    const int Listener = BindLoopback(ListenPort);
    ASSERT_EQ(listen(Listener, 4), 0);
    const std::string Url = "http://127.0.0.1:" + std::to_string(ListenPort) + "/lookup";

    FChildProcess Proxy;
    ASSERT_TRUE(Proxy.Start({ProxyPath(), "-RTC=ws://kept/janus", "-RTC_PLATFORM=" + Url}));
    pollfd P{Listener, POLLIN, 0};
    // Bounds the wait for the proxy's connection to 20 s; accept alone would block for good if the
    // proxy never came.
    ASSERT_EQ(poll(&P, 1, 20000), 1);
    int Conn = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(Conn, 0);
    Proxy.Signal(SIGINT);
    // Seen while the lookup is still unanswered, so the handler logs without help from the thread
    // that is parsing options.
    EXPECT_TRUE(Proxy.WaitForOutput(": LOG: LogDefault     : Received Signal:2, Quit.\n", 10s)) << Proxy.Output();
    close(Conn); // the lookup fails, the default stays and start-up goes on
    EXPECT_TRUE(Proxy.WaitForOutput(kPrompt, 20s)) << Proxy.Output();
    // The early signal did not end the run, so a console word has to.
    Proxy.WriteStdin("q\n");
    EXPECT_EQ(Proxy.Wait(20s), 0);
    Proxy.JoinOutput();
    const std::string Out = Proxy.Output();
    EXPECT_NE(Out.find("RTC server from platform 'ws://kept/janus'"), std::string::npos) << Out;
    EXPECT_NE(Out.find("Exiting VELKProxy"), std::string::npos);
    close(Listener);
}

} // namespace

namespace {

int FailingPipe(int[2])
{
    // Gives the error text the test looks for, Too many open files.
    errno = EMFILE;
    return -1;
}

} // namespace

// Without the self-pipe the handler still reaches the loop, through the polling thread.
TEST(ProxySignals, QuitTheLoopWhenTheSignalPipeCannotBeMade)
{
    for (int Sig : {SIGTERM, SIGINT}) {
        // The handlers are installed and the signal is raised in a child process, so the test
        // program's own signal handling stays untouched.
        FChildResult R = RunInChild(
            [Sig] {
                velkproxy_installSignalHandlers(&FailingPipe);
                rtc::PhysicalSocketServer SocketServer;
                rtc::AutoSocketServerThread Loop(&SocketServer);
                velkproxy_setMainLoopThread(&Loop);
                // The delay gives Loop.Run time to start, so the signal meets a running loop. The
                // thread is detached because nothing waits for it.
                std::thread([Sig] {
                    std::this_thread::sleep_for(100ms);
                    kill(getpid(), Sig);
                }).detach();
                Loop.Run();
                // The loop thread is a local object, so it is unregistered before it goes out of
                // scope; otherwise the signal code would be left with a pointer to a destroyed
                // thread.
                velkproxy_setMainLoopThread(nullptr);
                return 0;
            },
            20s);
        EXPECT_EQ(R.Status, 0) << Sig << "\n" << R.Output;
        EXPECT_NE(R.Output.find("Cannot create the signal pipe: Too many open files"), std::string::npos) << R.Output;
        EXPECT_NE(R.Output.find("Received Signal:" + std::to_string(Sig) + ", Quit."), std::string::npos) << R.Output;
    }
}
