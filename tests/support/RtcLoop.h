#pragma once

// An engine message loop on its own thread with a physical socket server,
// for tests of objects whose socket events run on the thread that connects.

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "WaitUntil.h"
#include "rtc_base/thread.h"

namespace testloop {

class FRtcLoop {
public:
    FRtcLoop() : Thread(rtc::Thread::CreateWithSocketServer()) { Thread->Start(); }
    ~FRtcLoop() { Thread->Stop(); }

    rtc::Thread* Get() { return Thread.get(); }
    // Runs Fn on the loop and waits for it.
    template <typename F>
    auto Run(F&& Fn)
    {
        return Thread->BlockingCall(std::forward<F>(Fn));
    }
    // Waits for all tasks posted before this call.
    void Flush()
    {
        Thread->BlockingCall([] {});
    }

private:
    std::unique_ptr<rtc::Thread> Thread;
};

// Polls Pred (every 2 ms) until it holds or Timeout passes.
inline bool WaitUntil(const std::function<bool()>& Pred,
                      std::chrono::milliseconds Timeout = std::chrono::seconds(5))
{
    return ::WaitUntil(Pred, Timeout);
}

}  // namespace testloop
