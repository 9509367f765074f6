#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "StringUtils.h"

enum class ELogVerbosity : uint8_t {
    NoLogging = 0,
    Fatal = 1,
    Error = 2,
    Warning = 3,
    Log = 4,
};

ZARNU_API const char* LogVerbosityToString(ELogVerbosity Verbosity);

// Categories live for the whole process (threads may log while exit() runs),
// so the class is trivially destructible and keeps its name inline; LogDefault
// is constant-initialised and usable from any static initialiser.
class ZARNU_API FLogCategoryBase {
public:
    // Names longer than MaxNameLength are cut.
    static constexpr int MaxNameLength = 127;

    constexpr FLogCategoryBase(const char* InName, ELogVerbosity InVerbosity,
                               ELogVerbosity InCompileTimeVerbosity)
        : Verbosity(InVerbosity), CompileTimeVerbosity(InCompileTimeVerbosity)
    {
        int I = 0;
        for (; InName && InName[I] && I < MaxNameLength; ++I)
            Name[I] = InName[I];
        Name[I] = '\0';
    }

    bool IsSuppressed(ELogVerbosity V) const
    {
        return static_cast<uint8_t>(V) > static_cast<uint8_t>(Verbosity);
    }
    void SetVerbosity(ELogVerbosity V);
    ELogVerbosity GetVerbosity() const { return Verbosity; }
    const char* GetName() const { return Name; }

private:
    ELogVerbosity Verbosity;
    ELogVerbosity CompileTimeVerbosity;
    char Name[MaxNameLength + 1] = {};
};

class ZARNU_API FLogCategoryLogDefault : public FLogCategoryBase {
public:
    constexpr FLogCategoryLogDefault() : FLogCategoryBase("LogDefault", ELogVerbosity::Log, ELogVerbosity::Log) {}
};

ZARNU_API extern FLogCategoryLogDefault LogDefault;

// A log sink. Constructing one registers it; destroying one unregisters it.
class ZARNU_API ILogOutput {
public:
    // Registers the sink at once.
    ILogOutput();
    virtual ~ILogOutput();
    ILogOutput(const ILogOutput&) = delete;
    ILogOutput& operator=(const ILogOutput&) = delete;

    // Msg is the complete line, newline included. Runs under the shared
    // mutex: must not log and must return quickly.
    // Not pure: a sink registered by the base constructor is listed before its
    // derived part exists, so a line logged by another thread in that window
    // reaches this no-op instead of a pure virtual call.
    virtual void Log(const char* File, int Line, const FLogCategoryBase* Category,
                     ELogVerbosity Verbosity, const char* Msg);

    struct FSharedData {
        std::mutex Mtx;
        std::vector<ILogOutput*> Outputs;
    };
    // Created on first use and deliberately never destroyed.
    static FSharedData* GetSharedData();

    static void LogToAll(const char* File, int Line, const FLogCategoryBase* Category,
                         ELogVerbosity Verbosity, const char* Format, ...) ZARNU_PRINTF_FMT(5, 6);

    // Writes out what a sink has queued; for a process that ends without
    // running its destructors.
    virtual void Flush() {}
    static void FlushAll();

protected:
    // For sinks that must not be reached before they are complete: the derived
    // constructor calls Register() as its last step.
    struct FDeferRegistration {};
    explicit ILogOutput(FDeferRegistration) {}
    void Register();
    // Leaves the list (idempotent). A derived sink calls it first thing in its
    // destructor, before any of its own parts are torn down.
    void Unregister();
};

namespace detail {
ZARNU_API void BreakImpl();
}

[[noreturn]] ZARNU_API void DoAssert(const char* File, int Line, const char* Format, ...) ZARNU_PRINTF_FMT(3, 4);

// The log call: the suppression test comes before any argument is evaluated.
#define EG_LOG(CategoryName, VerbosityName, Format, ...)                                        \
    do {                                                                                         \
        if (!(CategoryName).IsSuppressed(ELogVerbosity::VerbosityName))                          \
            ILogOutput::LogToAll(__FILE__, __LINE__, &(CategoryName),                            \
                                 ELogVerbosity::VerbosityName, Format __VA_OPT__(, ) __VA_ARGS__);  \
    } while (0)
