/*
 * Checks the log files on disk: how they are named, that lines arrive complete and in order, and
 * how the WebRTC engine's log is kept apart from the system's. The tests share a fixture that
 * moves the process into a temp dir and sets the global PARAM_ flags, so they cannot run in
 * parallel within one process. Most follow one pattern: open a sink, write, destroy or stop it,
 * then read the file back. The order matters, because it is the closing that guarantees the text
 * is on disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CmdLine.h"
#include "FileLogOutput.h"
#include "LogCapture.h"
#include "WebRTCLogging.h"
#include "rtc_base/logging.h"

namespace {

// Each test works in a temp dir of its own: generated log names are relative.
class FileLog : public testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body, so no test writes its logs into the
    // original directory. The old directory has to be saved before chdir.
    void SetUp() override
    {
        ASSERT_FALSE(Dir.Path().empty());
        ASSERT_EQ(getcwd(OldCwd, sizeof(OldCwd)), OldCwd);
        ASSERT_EQ(chdir(Dir.Path().c_str()), 0);
        PARAM_DbgWindow_Proxy = false;
        PARAM_LocalTime = false;
    }
    // gtest destroys the fixture after TearDown, so the process has left the temp dir by the time
    // Dir goes.
    void TearDown() override
    {
        PARAM_DbgWindow_Proxy = true;
        PARAM_LocalTime = false;
        ASSERT_EQ(chdir(OldCwd), 0);
    }
    // getline strips the newline and adds no empty entry for a final one: "one\ntwo\n" gives two
    // lines. A missing file shows up as too few lines.
    std::vector<std::string> Lines(const std::string& Name)
    {
        std::vector<std::string> Out;
        std::istringstream In(ReadFileText(Name));
        for (std::string L; std::getline(In, L);)
            Out.push_back(L);
        return Out;
    }
    FTempDir Dir;
    char OldCwd[4096];
};

TEST_F(FileLog, GivenNameIsTruncatedAndWrittenInOrder)
{
    {
        std::ofstream Old("given.txt");
        Old << "old content that must go\n";
    }
    {
        FThreadedFileLogging Log("given", ".txt");
        EXPECT_EQ(Log.GetFileName(), "given.txt");
        // Write adds no newline of its own, so the next two calls together make one line.
        Log.Write("one\n");
        Log.Write("two");
        Log.Write("\n");
    }
    // Read after the block, since the destructor is what completes the file.
    EXPECT_EQ(ReadFileText("given.txt"), "one\ntwo\n");
    {
        FThreadedFileLogging NoPostfix("bare", nullptr);
        EXPECT_EQ(NoPostfix.GetFileName(), "bare");
    }
}

TEST_F(FileLog, GeneratedNameFollowsTheStartTime)
{
    // Far from UTC: names use UTC unless -LocalTime is given.
    setenv("TZ", "Asia/Kathmandu", 1);
    // The C library rereads TZ only on tzset.
    tzset();
    const std::regex Shape(R"(\./-(\d{4}\.\d\d\.\d\d-\d\d\.\d\d\.\d\d)(-\d+)?\.log)");
    for (bool Local : {false, true}) {
        PARAM_LocalTime = Local;
        const std::string Before = (Local ? Now() : UtcNow()).ToString(false);
        FThreadedFileLogging Log(nullptr, ".log");
        // The clock is read on both sides of the constructor, so a minute that rolls over in
        // between still matches one of them. The first 16 characters are the date, the hour and
        // the minute.
        const std::string After = (Local ? Now() : UtcNow()).ToString(false);
        std::smatch M;
        const std::string Name = Log.GetFileName();
        ASSERT_TRUE(std::regex_match(Name, M, Shape)) << Name;
        // Minutes differ by 45 between the two clocks; compare up to the minute.
        const std::string Minute = M[1].str().substr(0, 16);
        EXPECT_TRUE(Minute == Before.substr(0, 16) || Minute == After.substr(0, 16)) << Name << " " << Local;
    }
    unsetenv("TZ");
    tzset();
}

TEST_F(FileLog, SameSecondNamesDoNotTruncateEachOther)
{
    // The logs stay open together, so the later ones meet names already in use. Clearing the
    // vector closes them before the files are read.
    std::vector<std::unique_ptr<FThreadedFileLogging>> Logs;
    for (int I = 0; I < 4; ++I) {
        Logs.push_back(std::make_unique<FThreadedFileLogging>(nullptr, "-WebRTC.log"));
        Logs.back()->Write(("file " + std::to_string(I) + "\n").c_str());
    }
    std::vector<std::string> Names;
    for (auto& L : Logs)
        Names.push_back(L->GetFileName());
    Logs.clear();
    std::vector<std::string> Sorted = Names;
    std::sort(Sorted.begin(), Sorted.end());
    // On a sorted range std::unique returns the end only if no two neighbours are equal.
    EXPECT_EQ(std::unique(Sorted.begin(), Sorted.end()), Sorted.end()) << "names repeat";
    for (int I = 0; I < 4; ++I) {
        EXPECT_EQ(ReadFileText(Names[I]), "file " + std::to_string(I) + "\n") << Names[I];
        EXPECT_TRUE(std::regex_match(Names[I], std::regex(R"(\./-[0-9.\-]{19}(-[1-9]\d*)?-WebRTC\.log)")))
            << Names[I];
    }
    // Within one second the later names carry a count before the postfix.
    if (Names[0].substr(0, 22) == Names[1].substr(0, 22)) {
        // The 22 characters are "./-" plus the 19 of the time stamp. The check is conditional
        // because the clock may tick between the first two logs.
        EXPECT_EQ(Names[1], Names[0].substr(0, 22) + "-1-WebRTC.log");
    }
}

TEST_F(FileLog, ManyThreadsOneOrderInEverySink)
{
    constexpr int Threads = 8, PerThread = 500;
    std::string NameA, NameB;
    {
        // Both sinks are open before the workers start, so each should receive all 8 * 500 = 4000
        // lines.
        FFileLogOutput A("a", ".log");
        FFileLogOutput B("b", ".log");
        NameA = A.GetFileName();
        NameB = B.GetFileName();
        std::vector<std::thread> Workers;
        for (int T = 0; T < Threads; ++T)
            Workers.emplace_back([T] {
                for (int I = 0; I < PerThread; ++I)
                    EG_LOG(LogDefault, Log, "t%d n%d", T, I);
            });
        for (auto& W : Workers)
            W.join();
        // Destroyed right after the burst: every line must still be in the files.
    }
    const auto LinesA = Lines(NameA);
    const auto LinesB = Lines(NameB);
    ASSERT_EQ(LinesA.size(), static_cast<size_t>(Threads * PerThread));
    // Equal vectors mean that both files hold the same interleaving, not just the same set of
    // lines.
    EXPECT_EQ(LinesA, LinesB);
    // Next[T] is the number expected next from thread T. Threads may interleave freely: t3 n0, t5
    // n0, t3 n1 passes, but t3 n1 before t3 n0 fails. The full-line match also catches lines torn
    // by another thread.
    std::vector<int> Next(Threads, 0);
    const std::regex Shape(R"(^\[[0-9.\-:]{23}\]: LOG: LogDefault     : t(\d+) n(\d+)$)");
    for (const std::string& L : LinesA) {
        std::smatch M;
        ASSERT_TRUE(std::regex_match(L, M, Shape)) << L;
        const int T = std::stoi(M[1]);
        EXPECT_EQ(std::stoi(M[2]), Next[T]++) << "thread order";
    }
}

TEST_F(FileLog, UnopenableFileIsReportedOnceAndDropsLines)
{
    // Installed before Bad so that it also sees the error Bad reports: one error plus two ordinary
    // lines makes three. The error has to come first.
    FLogCapture Others;
    {
        FFileLogOutput Bad("/nonexistent-dir/zarnu", ".log");
        EG_LOG(LogDefault, Log, "dropped");
        EG_LOG(LogDefault, Log, "dropped too");
    }
    auto Got = Others.Get();
    ASSERT_EQ(Got.size(), 3u);
    EXPECT_NE(Got[0].find(": ERR: LogDefault     : Failed to open log file '/nonexistent-dir/zarnu.log'\n"),
              std::string::npos)
        << Got[0];
    EXPECT_EQ(Others.Count("Failed to open log file"), 1u);
}

TEST_F(FileLog, EngineLogGoesToItsOwnFileOnly)
{
    FFileLogOutput Proxy(nullptr, ".log");
    PARAM_DbgWindow_Proxy = true;
    // Capturing starts before the engine log is set up and ends after it stops, so an engine line
    // printed at any point between would be found.
    testing::internal::CaptureStdout();
    InitializeWebRTCLogging(rtc::LS_VERBOSE);
    // Taken while logging is on, because the name is empty after StopWebRTCLogging.
    const std::string EngineName = GetWebRTCLogFileName();
    EG_LOG(LogDefault, Log, "system line");
    RTC_LOG(LS_INFO) << "engine line";
    RTC_LOG(LS_WARNING) << "engine warning";
    StopWebRTCLogging();
    const std::string Out = testing::internal::GetCapturedStdout();
    PARAM_DbgWindow_Proxy = false;
    EXPECT_EQ(GetWebRTCLogFileName(), "");

    ASSERT_TRUE(std::regex_match(EngineName, std::regex(R"(\./-[0-9.\-]{19}(-\d+)?-WebRTC\.log)"))) << EngineName;
    const std::string Engine = ReadFileText(EngineName);
    EXPECT_TRUE(std::regex_search(Engine, std::regex(R"(\[[0-9.\-:]{23}\]: WEBRTC: \([^)]*:\d+\): engine line\n)")))
        << Engine;
    EXPECT_NE(Engine.find("engine warning"), std::string::npos);
    // The engine file receives the system's lines as well; the separation holds in one direction
    // only.
    EXPECT_NE(Engine.find(": LOG: LogDefault     : system line\n"), std::string::npos);
    // The stop line is the last line of the system's log in the engine file.
    const std::string StopLine = ": LOG: LogDefault     : Stopping WebRTC logging\n";
    // Without this check a shorter file would make the subtraction wrap and substr throw.
    ASSERT_GE(Engine.size(), StopLine.size());
    EXPECT_EQ(Engine.substr(Engine.size() - StopLine.size()), StopLine);

    EXPECT_EQ(Out.find("engine line"), std::string::npos);
    EXPECT_NE(Out.find("system line"), std::string::npos);
    // Engine lines stay out of the proxy's own log.
    const std::string ProxyName = Proxy.GetFileName();
    const std::string ProxyLog = ReadFileText(ProxyName);
    EXPECT_EQ(ProxyLog.find("engine line"), std::string::npos);
    // The rest of the proxy log is checked once it is closed.
}

TEST_F(FileLog, ReinitialisingCompletesTheFirstEngineFile)
{
    InitializeWebRTCLogging(rtc::LS_INFO);
    const std::string First = GetWebRTCLogFileName();
    for (int I = 0; I < 200; ++I)
        RTC_LOG(LS_INFO) << "first " << I;
    // Called without a stop in between: it has to finish the first file, down to its last line,
    // before later lines go to the second.
    InitializeWebRTCLogging(rtc::LS_INFO);
    const std::string Second = GetWebRTCLogFileName();
    RTC_LOG(LS_INFO) << "second";
    RTC_LOG(LS_VERBOSE) << "below the severity";
    StopWebRTCLogging();
    // Holds even when both calls fall in the same second, where the stamps alone would be equal.
    EXPECT_NE(First, Second);
    const std::string A = ReadFileText(First);
    const std::string B = ReadFileText(Second);
    EXPECT_NE(A.find("first 199\n"), std::string::npos);
    EXPECT_EQ(A.find("second"), std::string::npos);
    EXPECT_NE(B.find("second\n"), std::string::npos);
    EXPECT_EQ(B.find("below the severity"), std::string::npos);
    StopWebRTCLogging(); // nothing installed: only its line
}

TEST_F(FileLog, InstalledSinkIsReleasedAtExit)
{
    const std::string Path = Dir.Path();
    // Runs in a child because the body ends the process. Status 2 tells a failed chdir from a
    // logging failure.
    auto R = RunInChild([Path]() -> int {
        if (chdir(Path.c_str()) != 0)
            return 2;
        InitializeWebRTCLogging(rtc::LS_INFO);
        for (int I = 0; I < 100; ++I)
            RTC_LOG(LS_INFO) << "at exit " << I;
        // exit, unlike _exit, runs exit handlers and static destructors. StopWebRTCLogging is left
        // out on purpose, so the last line reaches the file only if that exit path flushes it.
        exit(0);
    });
    EXPECT_EQ(R.Status, 0) << R.Output;
    // The child picked the file name, so it is searched for by postfix. Found stays empty if there
    // is no such file, and the check below then fails.
    std::string Found;
    for (const std::string& N : Dir.List())
        if (N.find("-WebRTC.log") != std::string::npos)
            Found = ReadFileText(Path + "/" + N);
    EXPECT_NE(Found.find("at exit 99\n"), std::string::npos);
}

} // namespace
