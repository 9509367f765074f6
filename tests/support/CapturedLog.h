#pragma once

// Collects the library's log lines for checks.

#include <mutex>
#include <string>
#include <vector>

#include "ProxyCommon.h"

class FCapturedLog : public ILogOutput {
public:
    void Log(const char*, int, const FLogCategoryBase*, ELogVerbosity, const char* Msg) override
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Lines.emplace_back(Msg);
    }
    std::vector<std::string> Snapshot() const
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return Lines;
    }
    // Number of lines containing Text.
    size_t Count(const std::string& Text) const
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        size_t N = 0;
        for (const std::string& L : Lines)
            N += L.find(Text) != std::string::npos;
        return N;
    }
    // Index of the first line at or after From containing Text, or -1.
    long Find(const std::string& Text, size_t From = 0) const
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        for (size_t I = From; I < Lines.size(); ++I)
            if (Lines[I].find(Text) != std::string::npos)
                return static_cast<long>(I);
        return -1;
    }

private:
    mutable std::mutex Mtx;
    std::vector<std::string> Lines;
};
