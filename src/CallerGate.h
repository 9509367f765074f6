#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "CmdLine.h"

// The one door through which the library calls its caller's listeners and
// observers. Once closed nothing more goes through; Close waits out the calls
// under way on other threads, but not one on the closing thread itself (a
// callback that closes the door it came through).
class FCallerGate {
public:
    FCallerGate() = default;
    FCallerGate(const FCallerGate&) = delete;
    FCallerGate& operator=(const FCallerGate&) = delete;

    // Runs Fn unless the door is closed; true when it ran.
    template <typename F>
    bool Call(F&& Fn)
    {
        if (!Enter())
            return false;
        FLeave Leave{*this};
        std::forward<F>(Fn)();
        return true;
    }

    // Closes the door; true once no call is left on another thread, false
    // when one still runs after TimeoutMs.
    bool Close(int TimeoutMs);
    // True once no call at all is under way (the door closed), false after TimeoutMs.
    bool WaitIdle(int TimeoutMs);
    // True while this thread runs caller code that a gate let through: the
    // caller is inside one of the library's callbacks.
    static bool InCallerCode();

private:
    struct FLeave {
        FCallerGate& Gate;
        ~FLeave() { Gate.Leave(); }
    };
    bool Enter();
    void Leave();

    mutable std::mutex Mutex;
    std::condition_variable Cv;
    bool bClosed = false;
    std::vector<std::thread::id> Active; // one entry per call under way
};
