#pragma once

#include <cstdarg>
#include <string>

#include "ZarnuApi.h"

#define ZARNU_PRINTF_FMT(fmt, args) __attribute__((format(printf, fmt, args)))

// Bounded printf into Buffer; returns the length the whole text would have had.
ZARNU_API int VSNPrintf(char* Buffer, int Size, const char* Format, va_list Args) ZARNU_PRINTF_FMT(3, 0);
ZARNU_API void SNPrintf(char* Buffer, int Size, const char* Format, ...) ZARNU_PRINTF_FMT(3, 4);

constexpr int TemporaryStringSize = 8192;
constexpr int TemporaryStringCount = 20;

// Next buffer of the calling thread's ring; valid until 19 more are taken.
ZARNU_API char* GetTemporaryString();
ZARNU_API const char* FormatStringVA(const char* Format, va_list Args) ZARNU_PRINTF_FMT(1, 0);
ZARNU_API const char* FormatString(const char* Format, ...) ZARNU_PRINTF_FMT(1, 2);

struct ZARNU_API FDateTime {
    int Year = 0;
    int Month = 0;
    int Day = 0;
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int Millisecond = 0;

    // A temporary string (see FormatString).
    const char* ToString(bool WithMilliseconds) const;
};

ZARNU_API FDateTime Now();
ZARNU_API FDateTime UtcNow();

// Directory of the process; the file name is left unchanged on this platform.
ZARNU_API std::string GetProcessPath(std::string* ProcessName);
// Extension of Path; BaseName (when not null) receives the name without it.
ZARNU_API std::string GetExtension(const std::string& Path, std::string* BaseName);
