/*
 * Formats log lines and passes each one to the sinks registered at that moment, and ends the
 * process on a failed assertion. Sinks enter and leave one shared list, whose mutex stays held
 * while a line or a flush goes through them. LogToAll itself does not test the verbosity: the
 * EG_LOG macro and DoAssert ask the category before they call it.
 */
#include "ProxyCommon.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "CmdLine.h"

constinit FLogCategoryLogDefault LogDefault;

const char* LogVerbosityToString(ELogVerbosity Verbosity)
{
    switch (Verbosity) {
    case ELogVerbosity::NoLogging: return "NNN";
    case ELogVerbosity::Fatal: return "FTL";
    case ELogVerbosity::Error: return "ERR";
    case ELogVerbosity::Warning: return "WRN";
    case ELogVerbosity::Log: return "LOG";
    }
    return "Unknown";
}

void FLogCategoryBase::SetVerbosity(ELogVerbosity V)
{
    // The compile-time level is a ceiling: with a ceiling of Warning (3), a request for Log (4)
    // gives min(4, 3) = 3, while a request for Error (2) stays 2.
    Verbosity = static_cast<ELogVerbosity>(
        std::min(static_cast<uint8_t>(V), static_cast<uint8_t>(CompileTimeVerbosity)));
}

ILogOutput::FSharedData* ILogOutput::GetSharedData()
{
    static FSharedData* Data = new FSharedData;
    return Data;
}

ILogOutput::ILogOutput() { Register(); }

void ILogOutput::Register()
{
    FSharedData* Data = GetSharedData();
    std::lock_guard<std::mutex> Lock(Data->Mtx);
    // Register may run more than once for a sink; a second entry would hand it each line twice,
    // and Unregister removes just one.
    if (std::find(Data->Outputs.begin(), Data->Outputs.end(), this) == Data->Outputs.end())
        Data->Outputs.push_back(this);
}

ILogOutput::~ILogOutput() { Unregister(); }

void ILogOutput::Log(const char*, int, const FLogCategoryBase*, ELogVerbosity, const char*) {}

void ILogOutput::Unregister()
{
    FSharedData* Data = GetSharedData();
    std::lock_guard<std::mutex> Lock(Data->Mtx);
    auto It = std::find(Data->Outputs.begin(), Data->Outputs.end(), this);
    if (It != Data->Outputs.end())
        Data->Outputs.erase(It);
}

void ILogOutput::LogToAll(const char* File, int Line, const FLogCategoryBase* Category,
                          ELogVerbosity Verbosity, const char* Format, ...)
{
    const char* Time = Now().ToString(true);
    const char* Header = FormatString("[%s]: %s: %-15s: ", Time, LogVerbosityToString(Verbosity),
                                      Category ? Category->GetName() : "");
    va_list Args;
    va_start(Args, Format);
    const char* Msg = FormatStringVA(Format, Args);
    va_end(Args);

    char Buf[10240];
    SNPrintf(Buf, sizeof(Buf), "%s%s\n", Header, Msg);

    if (PARAM_DbgWindow_Proxy)
        printf("%s", Buf);

    FSharedData* Data = GetSharedData();
    std::lock_guard<std::mutex> Lock(Data->Mtx);
    for (ILogOutput* Out : Data->Outputs)
        Out->Log(File, Line, Category, Verbosity, Buf);
}

void ILogOutput::FlushAll()
{
    FSharedData* Data = GetSharedData();
    std::lock_guard<std::mutex> Lock(Data->Mtx);
    // The mutex is not recursive, so a sink must neither log nor call FlushAll from its Flush.
    for (ILogOutput* Out : Data->Outputs)
        Out->Flush();
}

void detail::BreakImpl() {}

void DoAssert(const char* File, int Line, const char* Format, ...)
{
    // test_and_set returns the old value: false for the first caller, which goes on to log and
    // exit, true for later ones.
    static std::atomic_flag Once = ATOMIC_FLAG_INIT;
    if (Once.test_and_set()) {
        // Another caller is already exiting: exit() must not run twice at
        // once. Give it time to finish, then end without a second cleanup.
        detail::BreakImpl();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        fflush(stdout);
        _exit(1);
    }
    char Msg[1024];
    va_list Args;
    va_start(Args, Format);
    VSNPrintf(Msg, sizeof(Msg), Format, Args);
    va_end(Args);
    if (!LogDefault.IsSuppressed(ELogVerbosity::Error))
        ILogOutput::LogToAll("src/ProxyCommon", 46, &LogDefault, ELogVerbosity::Error,
                             "ASSERT: %s, %d: %s\n", File, Line, Msg);
    detail::BreakImpl();
    exit(1);
}
