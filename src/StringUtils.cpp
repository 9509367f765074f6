#include "StringUtils.h"

#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

int VSNPrintf(char* Buffer, int Size, const char* Format, va_list Args)
{
    int Res = vsnprintf(Buffer, static_cast<size_t>(Size), Format, Args);
    if (Res < 0) {
        // A formatting error of the C library is fatal; checked explicitly so
        // it holds in builds without assert.
        fprintf(stderr, "src/StringUtils:23: VSNPrintf: formatting failed\n");
        abort();
    }
    return Res;
}

void SNPrintf(char* Buffer, int Size, const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    VSNPrintf(Buffer, Size, Format, Args);
    va_end(Args);
}

namespace {
// The ring is allocated on a thread's first use, not kept in static TLS: 160 KB
// of static TLS per thread would make every thread of the process larger and
// breaks host libraries that start threads with small stacks.
thread_local char* tRing = nullptr;
thread_local int tRingIndex = 0;

// Frees the ring when its thread ends. A thread that logs after that (the main
// thread during exit) gets a fresh ring, which is then never freed.
struct FRingOwner {
    ~FRingOwner()
    {
        delete[] tRing;
        tRing = nullptr;
    }
};
thread_local FRingOwner tRingOwner;
} // namespace

char* GetTemporaryString()
{
    if (!tRing) {
        (void)&tRingOwner; // registers the owner's destructor for this thread
        tRing = new char[TemporaryStringCount * TemporaryStringSize];
    }
    char* Res = tRing + tRingIndex * TemporaryStringSize;
    tRingIndex = (tRingIndex + 1) % TemporaryStringCount;
    return Res;
}

const char* FormatStringVA(const char* Format, va_list Args)
{
    char* Buf = GetTemporaryString();
    VSNPrintf(Buf, TemporaryStringSize, Format, Args);
    return Buf;
}

const char* FormatString(const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    const char* Res = FormatStringVA(Format, Args);
    va_end(Args);
    return Res;
}

const char* FDateTime::ToString(bool WithMilliseconds) const
{
    if (WithMilliseconds)
        return FormatString("%04d.%02d.%02d-%02d.%02d.%02d:%03d", Year, Month, Day, Hour, Minute,
                            Second, Millisecond);
    return FormatString("%04d.%02d.%02d-%02d.%02d.%02d", Year, Month, Day, Hour, Minute, Second);
}

static FDateTime MakeDateTime(bool Local)
{
    timeval Tv{};
    gettimeofday(&Tv, nullptr);
    time_t Secs = Tv.tv_sec;
    tm T{};
    if (Local)
        localtime_r(&Secs, &T);
    else
        gmtime_r(&Secs, &T);
    FDateTime D;
    D.Year = T.tm_year + 1900;
    D.Month = T.tm_mon + 1;
    D.Day = T.tm_mday;
    D.Hour = T.tm_hour;
    D.Minute = T.tm_min;
    D.Second = T.tm_sec;
    D.Millisecond = static_cast<int>(Tv.tv_usec / 1000);
    return D;
}

FDateTime Now() { return MakeDateTime(true); }
FDateTime UtcNow() { return MakeDateTime(false); }

std::string GetProcessPath(std::string* /*ProcessName*/) { return "."; }

std::string GetExtension(const std::string& Path, std::string* BaseName)
{
    const size_t S = Path.find_last_of("/\\");
    const size_t D = Path.find_last_of('.');
    const size_t Start = (S == std::string::npos) ? 0 : S + 1;
    std::string Ext;
    size_t End = Path.size();
    if (D != std::string::npos && (S == std::string::npos || D > S)) {
        Ext = Path.substr(D + 1);
        End = D;
    }
    if (BaseName)
        *BaseName = Path.substr(Start, End - Start);
    return Ext;
}
