/*
 * Stores log messages as strings under a mutex for as long as the object lives, so that tests can
 * copy or count them while other threads are still logging.
 */
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ProxyCommon.h"

struct FLogCaptureData {
    std::mutex Mtx;
    std::vector<std::string> Lines;
};

// A log sink that keeps every line it receives; listed once complete.
class FLogCapture : private FLogCaptureData, public ILogOutput {
public:
    // Registration waits for the body because the lock, the vector and this class's Log override
    // are ready by then, should another thread log at once.
    FLogCapture() : ILogOutput(FDeferRegistration{}) { Register(); }
    ~FLogCapture() override { Unregister(); }

    void Log(const char*, int, const FLogCategoryBase*, ELogVerbosity, const char* Msg) override
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Lines.emplace_back(Msg);
    }

    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return Lines;
    }

    // Lines that contain Text.
    size_t Count(const std::string& Text)
    {
        size_t N = 0;
        for (const std::string& L : Get())
            N += L.find(Text) != std::string::npos;
        return N;
    }
};
