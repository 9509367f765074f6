/*
 * Runs the logging, formatting, date, path and assertion helpers and compares their exact results.
 * Most logging cases put an FLogCapture in place, emit lines through EG_LOG or
 * ILogOutput::LogToAll and read back what arrived. Cases that end the process run inside
 * RunInChild, which hands the exit status and output to the parent for checking. The console
 * switch PARAM_DbgWindow_Proxy and the TZ variable are shared by the whole process, so the tests
 * that change them in the parent set them back at their end.
 */
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <memory>
#include <type_traits>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "CmdLine.h"
#include "LogCapture.h"
#include "ProxyCommon.h"
#include "StringUtils.h"
#include "WaitUntil.h"

namespace {

int gEvaluated = 0;
// The side effect reveals whether a log macro evaluated its arguments; the returned 1 is the
// number seen in "delivered 1".
int Touch()
{
    ++gEvaluated;
    return 1;
}

// The category is padded to 15 characters: LogDefault has 10, so five spaces come before the
// colon. The milliseconds take three digits.
const std::regex kLineShape(R"(^\[\d{4}\.\d{2}\.\d{2}-\d{2}\.\d{2}\.\d{2}:\d{3}\]: LOG: LogDefault     : hello 42 x\n$)");

TEST(Logging, LineShape)
{
    FLogCapture Log;
    // The second argument names the verbosity, not the local capture that happens to be called Log
    // too.
    EG_LOG(LogDefault, Log, "hello %d %s", 42, "x");
    auto Lines = Log.Get();
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(Lines[0], kLineShape)) << Lines[0];
}

TEST(Logging, VerbosityWordsAndCategoryPadding)
{
    struct FCase {
        uint8_t Verbosity;
        const char* Word;
    };
    // Values 0 to 4 have a three-letter word; 7 has none and must come out as "Unknown" instead of
    // failing.
    const FCase Cases[] = {{0, "NNN"}, {1, "FTL"}, {2, "ERR"}, {3, "WRN"}, {4, "LOG"}, {7, "Unknown"}};
    FLogCategoryBase Long("AVeryLongCategoryName", ELogVerbosity::Log, ELogVerbosity::Log);
    for (const FCase& C : Cases) {
        FLogCapture Log;
        EXPECT_STREQ(LogVerbosityToString(static_cast<ELogVerbosity>(C.Verbosity)), C.Word);
        // LogToAll is called directly because the verbosity comes from the table at run time,
        // while EG_LOG takes it as a written name.
        ILogOutput::LogToAll("f", 1, &LogDefault, static_cast<ELogVerbosity>(C.Verbosity), "m");
        ILogOutput::LogToAll("f", 1, &Long, static_cast<ELogVerbosity>(C.Verbosity), "m");
        auto Lines = Log.Get();
        ASSERT_EQ(Lines.size(), 2u);
        EXPECT_NE(Lines[0].find(std::string("]: ") + C.Word + ": LogDefault     : m\n"), std::string::npos)
            << Lines[0];
        // A longer name is not cut.
        EXPECT_NE(Lines[1].find(std::string(": ") + C.Word + ": AVeryLongCategoryName: m\n"), std::string::npos)
            << Lines[1];
    }
}

TEST(Logging, SuppressedCallsEvaluateNothing)
{
    FLogCategoryBase Cat("Quiet", ELogVerbosity::Warning, ELogVerbosity::Warning);
    FLogCapture Log;
    // The counter is global, so it starts again from zero here whatever ran before.
    gEvaluated = 0;
    // The console is captured as well as the sinks, since a suppressed line must reach neither.
    testing::internal::CaptureStdout();
    EG_LOG(Cat, Log, "suppressed %d", Touch());
    std::string Out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(gEvaluated, 0);
    EXPECT_TRUE(Out.empty());
    EXPECT_TRUE(Log.Get().empty());

    EG_LOG(Cat, Warning, "delivered %d", Touch());
    EXPECT_EQ(gEvaluated, 1);
    ASSERT_EQ(Log.Get().size(), 1u);
    EXPECT_NE(Log.Get()[0].find(": WRN: Quiet          : delivered 1\n"), std::string::npos);
}

TEST(Logging, SetVerbosityIsCappedByCompileTimeVerbosity)
{
    FLogCategoryBase Cat("C", ELogVerbosity::Warning, ELogVerbosity::Warning);
    // Log (4) is more verbose than the Warning (3) given at construction, so the setter stops at
    // Warning. Error (2) is below that limit and is taken as asked.
    Cat.SetVerbosity(ELogVerbosity::Log);
    EXPECT_EQ(Cat.GetVerbosity(), ELogVerbosity::Warning);
    EXPECT_TRUE(Cat.IsSuppressed(ELogVerbosity::Log));
    Cat.SetVerbosity(ELogVerbosity::Error);
    EXPECT_EQ(Cat.GetVerbosity(), ELogVerbosity::Error);
    EXPECT_TRUE(Cat.IsSuppressed(ELogVerbosity::Warning));
    // A level equal to the current limit still passes; suppression begins one above it.
    EXPECT_FALSE(Cat.IsSuppressed(ELogVerbosity::Error));
}

TEST(Logging, ConsoleEchoFollowsDbgWindow)
{
    FLogCapture Log;
    for (bool Echo : {true, false}) {
        PARAM_DbgWindow_Proxy = Echo;
        testing::internal::CaptureStdout();
        EG_LOG(LogDefault, Log, "echo %d", Echo ? 1 : 0);
        std::string Out = testing::internal::GetCapturedStdout();
        // With the echo on, the line must be found; with it off, the search must fail. Comparing
        // "found" with Echo covers both rounds in one check.
        EXPECT_EQ(Out.find(Echo ? "echo 1\n" : "echo 0") != std::string::npos, Echo) << Out;
    }
    PARAM_DbgWindow_Proxy = true;
    EXPECT_EQ(Log.Get().size(), 2u); // the sinks get every line either way
}

TEST(Logging, LongTextIsCut)
{
    FLogCapture Log;
    const std::string Big(9000, 'a');
    EG_LOG(LogDefault, Log, "%s", Big.c_str());
    const std::string Line = Log.Get().at(0);
    // The padded name has 15 characters and ": " adds two, so 17 past its start is the first
    // character of the message.
    const size_t Start = Line.find("LogDefault     : ") + 17;
    // The 9000 characters are cut to 8191, and the newline is added after the cut, so it survives.
    EXPECT_EQ(Line.substr(Start), std::string(8191, 'a') + "\n");
}

TEST(Logging, CategoryNamesAreCopiedAndBounded)
{
    std::string Name = "Temp";
    FLogCategoryBase Copied(Name.c_str(), ELogVerbosity::Log, ELogVerbosity::Log);
    // Changing the source string means that a category holding just the pointer would no longer
    // read "Temp".
    Name = "Changed";
    EXPECT_STREQ(Copied.GetName(), "Temp");
    const std::string Long(300, 'n');
    FLogCategoryBase Cut(Long.c_str(), ELogVerbosity::Log, ELogVerbosity::Log);
    EXPECT_EQ(std::string(Cut.GetName()), Long.substr(0, FLogCategoryBase::MaxNameLength));
    // A trivial destructor leaves nothing to run at exit, so threads still logging then do not
    // meet a destroyed category.
    static_assert(std::is_trivially_destructible_v<FLogCategoryLogDefault>);
}

TEST(Logging, OutsideTextIsNeverAFormat)
{
    FLogCapture Log;
    // The argument becomes the message text. If that text were used as a format again, its %n
    // would write through an argument that does not exist.
    EG_LOG(LogDefault, Log, "%s", "%s%n%x");
    EXPECT_NE(Log.Get().at(0).find(": %s%n%x\n"), std::string::npos);
}

TEST(Logging, SinksKeepOneOrderAndRegistrationOrder)
{
    std::vector<std::string> Order;
    struct FOrdered : public ILogOutput {
        FOrdered(std::vector<std::string>& InOrder, const char* InName) : Order(InOrder), Name(InName) {}
        // Unregistering here takes the sink off the list while its own members and Log override
        // still exist; in the base destructor it would be too late.
        ~FOrdered() override { Unregister(); }
        void Log(const char*, int, const FLogCategoryBase*, ELogVerbosity, const char*) override
        {
            Order.push_back(Name);
        }
        std::vector<std::string>& Order;
        const char* Name;
    };
    // A outlives the inner block while B and C end with it, so "x" adds a, b, c and "y" adds just
    // a.
    FOrdered A(Order, "a");
    {
        FOrdered B(Order, "b");
        FOrdered C(Order, "c");
        EG_LOG(LogDefault, Log, "x");
    }
    EG_LOG(LogDefault, Log, "y");
    EXPECT_EQ(Order, (std::vector<std::string>{"a", "b", "c", "a"}));
}

TEST(Logging, SinksComingAndGoingWhileOthersLog)
{
    // A sink destroyed while other threads log must never receive a call
    // once its own destructor has begun.
    PARAM_DbgWindow_Proxy = false;
    // A sink's destructor begins by leaving the list. A probe leaves the same
    // way but stays intact until the loggers have ended, so that a line
    // reaching it afterwards is counted instead of landing in freed memory.
    class FProbe : public ILogOutput {
    public:
        // Registration is deferred until the members are set up. Other threads are already
        // logging, and a sink listed by the base constructor could be called before its counters
        // exist.
        explicit FProbe(std::atomic<int>& InLate) : ILogOutput(FDeferRegistration{}), Late(InLate) { Register(); }
        ~FProbe() override { Unregister(); }
        void Leave()
        {
            // The flag is set after Unregister returns. Set earlier, it would count lines that
            // arrived while the probe was still rightly listed.
            Unregister();
            bGone = true;
        }
        void Log(const char*, int, const FLogCategoryBase*, ELogVerbosity, const char*) override
        {
            ++Received;
            if (bGone)
                ++Late;
        }
        std::atomic<int> Received{0};

    private:
        std::atomic<int>& Late;
        std::atomic<bool> bGone{false};
    };
    // Each wait is for the next line of busy threads: millisecond polls
    // would make the 2000 rounds slow.
    const auto Await = [](auto Holds) {
        return WaitUntil(Holds, std::chrono::seconds(20), std::chrono::milliseconds(0));
    };
    std::atomic<bool> Stop{false};
    std::vector<std::thread> Loggers;
    for (int T = 0; T < 4; ++T)
        Loggers.emplace_back([&] {
            while (!Stop) {
                EG_LOG(LogDefault, Log, "busy");
                std::this_thread::yield(); // lets the main thread at the list now and then
            }
        });
    // Declared before Left, so it is destroyed after the probes that hold a reference to it.
    std::atomic<int> Late{0};
    std::vector<std::unique_ptr<FProbe>> Left;
    int Reached = 0;
    for (int I = 0; I < 2000; ++I) {
        {
            FProbe Passing(Late);
            // A wait that succeeds adds 1 and a timeout adds 0. Two waits in each of 2000 rounds
            // make the 4000 expected below.
            Reached += Await([&] { return Passing.Received.load() > 0; }); // destroyed while lines arrive
        }
        Left.push_back(std::make_unique<FProbe>(Late));
        Reached += Await([&] { return Left.back()->Received.load() > 0; });
        Left.back()->Leave();
    }
    // The threads are joined before any check and before the probes in Left are freed; destroying
    // a joinable std::thread would end the process.
    Stop = true;
    for (auto& T : Loggers)
        T.join();
    PARAM_DbgWindow_Proxy = true;
    EXPECT_EQ(Reached, 2 * 2000);
    EXPECT_EQ(Late.load(), 0) << "lines delivered to sinks that had left";
}

TEST(FormatString, RingOfTwenty)
{
    std::set<const char*> Seen;
    const char* First = FormatString("%d", 0);
    Seen.insert(First);
    for (int I = 1; I < 20; ++I)
        Seen.insert(FormatString("%d", I));
    EXPECT_EQ(Seen.size(), 20u);
    EXPECT_STREQ(First, "0"); // intact after 19 more
    // The twenty-first call comes round to the first buffer again, so a returned pointer holds its
    // text for 19 further calls on that thread.
    EXPECT_EQ(FormatString("%d", 20), First);

    // Each thread has its own ring.
    const char* Other = nullptr;
    // Just the address is compared afterwards; the text is not read once its thread has ended.
    std::thread([&] { Other = FormatString("t"); }).join();
    EXPECT_EQ(Seen.count(Other), 0u);
}

TEST(FormatString, TemporaryStringIsCutAt8191)
{
    const std::string Big(10000, 'b');
    EXPECT_EQ(std::string(FormatString("%s", Big.c_str())), std::string(8191, 'b'));
    char Small[4];
    // Four bytes hold three characters and the terminator.
    SNPrintf(Small, sizeof(Small), "%s", "abcdef");
    EXPECT_STREQ(Small, "abc");
}

TEST(DateTime, TextForms)
{
    // Single-digit fields and a two-digit millisecond show the zero padding: 1 becomes 01 and 45
    // becomes 045.
    FDateTime T;
    T.Year = 2026;
    T.Month = 1;
    T.Day = 5;
    T.Hour = 7;
    T.Minute = 8;
    T.Second = 9;
    T.Millisecond = 45;
    EXPECT_STREQ(T.ToString(false), "2026.01.05-07.08.09");
    EXPECT_STREQ(T.ToString(true), "2026.01.05-07.08.09:045");
}

TEST(DateTime, NowAndUtcNowFollowTheClock)
{
    // Far from UTC, so that the two cannot agree by accident.
    setenv("TZ", "Asia/Kathmandu", 1);
    tzset();
    // The readings are taken again until the clock's second is the same
    // before and after them: a minute that ends between them would break
    // the comparisons.
    timeval Before{}, After{};
    FDateTime U, L;
    do {
        gettimeofday(&Before, nullptr);
        U = UtcNow();
        L = Now();
        gettimeofday(&After, nullptr);
    } while (Before.tv_sec != After.tv_sec);
    tm Expected{};
    gmtime_r(&Before.tv_sec, &Expected);
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
    EXPECT_EQ(U.Year, Expected.tm_year + 1900);
    EXPECT_EQ(U.Month, Expected.tm_mon + 1);
    EXPECT_EQ(U.Day, Expected.tm_mday);
    EXPECT_EQ(U.Hour, Expected.tm_hour);
    EXPECT_EQ(U.Minute, Expected.tm_min);
    EXPECT_EQ(U.Second, Expected.tm_sec);
    EXPECT_GE(U.Millisecond, 0);
    EXPECT_LE(U.Millisecond, 999);
    // Adding a day before the modulo handles a local date that is already tomorrow: 20:00 UTC is
    // 1200 and 01:45 local is 105, so 105 - 1200 + 1440 = 345, which is 5 h 45 min.
    const int Offset = ((L.Hour * 60 + L.Minute) - (U.Hour * 60 + U.Minute) + 24 * 60) % (24 * 60);
    EXPECT_EQ(Offset, 5 * 60 + 45);
    unsetenv("TZ");
    tzset();
}

TEST(Paths, GetExtension)
{
    struct FCase {
        const char* Path;
        const char* Ext;
        const char* Base;
    };
    // Dots in directory names do not count, with either kind of slash. Of several dots in the file
    // name the last one splits it, and a leading dot leaves the base empty.
    const FCase Cases[] = {
        {"dir/file.txt", "txt", "file"}, {"a.b\\c.tar.gz", "gz", "c.tar"}, {"dir.d/file", "", "file"},
        {".profile", "profile", ""},     {"dir/", "", ""},                  {"", "", ""},
        {"plain", "", "plain"},
    };
    for (const FCase& C : Cases) {
        // The filler shows that the base is overwritten even when the result is empty, as for
        // "dir/".
        std::string Base = "untouched";
        EXPECT_EQ(GetExtension(C.Path, &Base), C.Ext) << C.Path;
        EXPECT_EQ(Base, C.Base) << C.Path;
        EXPECT_EQ(GetExtension(C.Path, nullptr), C.Ext) << C.Path;
    }
    std::string Name = "keep";
    EXPECT_EQ(GetProcessPath(&Name), ".");
    EXPECT_EQ(Name, "keep");
}

TEST(DoAssert, LogsOnceAndExitsWithOne)
{
    // The child returns 0 if DoAssert comes back, so a status of 1 shows that DoAssert itself
    // ended the process.
    auto R = RunInChild([] {
        DoAssert("src/X.cpp", 7, "boom %d", 3);
        return 0;
    });
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(CountOf(R.Output, ": ERR: LogDefault     : ASSERT: src/X.cpp, 7: boom 3\n\n"), 1u) << R.Output;
}

TEST(DoAssert, ConcurrentCallsExitOnce)
{
    auto R = RunInChild([] {
        std::atomic<bool> Go{false};
        std::vector<std::thread> Threads;
        for (int I = 0; I < 8; ++I)
            Threads.emplace_back([&Go, I] {
                // All threads spin here until Go is set, so that their calls land as close
                // together as possible.
                while (!Go) {
                }
                DoAssert("src/Y.cpp", I, "thread %d", I);
            });
        Go = true;
        for (auto& T : Threads)
            T.join();
        return 0;
    });
    EXPECT_EQ(R.Status, 1);
    EXPECT_EQ(CountOf(R.Output, "ASSERT: "), 1u) << R.Output;
}

TEST(DoAssert, ExitHandlersRun)
{
    auto R = RunInChild([]() -> int {
        // exit() runs this handler and flushes stdout; _exit() would do neither, and the text
        // would be absent.
        atexit([] { printf("exit handler ran\n"); });
        DoAssert("f", 1, "x");
    });
    EXPECT_EQ(R.Status, 1);
    EXPECT_NE(R.Output.find("exit handler ran"), std::string::npos);
}

TEST(Logging, LoggingDuringExitIsSafe)
{
    // Detached threads may log while exit() runs static destructors, into a
    // sink that stays registered to the end, as a log file does.
    auto R = RunInChild([]() -> int {
        PARAM_DbgWindow_Proxy = false;
        class FCounter : public ILogOutput {
        public:
            void Log(const char*, int, const FLogCategoryBase*, ELogVerbosity, const char*) override { ++Lines; }
            std::atomic<uint64_t> Lines{0};
        };
        FCounter* Sink = new FCounter; // never freed: still listed when the process ends
        constexpr int kLoggers = 4;
        // Static, because the detached threads go on using it after this lambda's frame could be
        // gone.
        static std::atomic<int> Logging{0};
        for (int T = 0; T < kLoggers; ++T)
            std::thread([] {
                // One line is logged before the thread reports itself, so a full count means each
                // thread has been through the logger once.
                EG_LOG(LogDefault, Log, "late line %d", 1);
                ++Logging;
                for (;;)
                    EG_LOG(LogDefault, Log, "late line %d", 1);
            }).detach();
        // exit() begins only once every thread is logging.
        if (!WaitUntil([&] { return Logging.load() == kLoggers && Sink->Lines.load() >= kLoggers; },
                       std::chrono::seconds(20)))
            return 2;
        exit(0);
    });
    // Status 2 would mean that the threads did not get going in time; a crash during exit would
    // also differ from 0.
    EXPECT_EQ(R.Status, 0) << R.Output;
}

} // namespace
