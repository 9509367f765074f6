#pragma once

#include "CmdLine.h"

namespace rtc {
class Thread;
}

// The proxy's central object. For now it only holds the loop thread.
class ZARNU_API FConductor {
public:
    // Proxy mode: configured from the PARAM_* values.
    FConductor();
    virtual ~FConductor();
    FConductor(const FConductor&) = delete;
    FConductor& operator=(const FConductor&) = delete;

    // The loop thread the conductor may quit.
    void setLoopThread(rtc::Thread* thread) { LoopThread = thread; }

private:
    rtc::Thread* LoopThread = nullptr;
};
