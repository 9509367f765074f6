#pragma once

// Runs a conductor the way its owners do: built on a thread that runs an
// engine loop on a physical socket server, that loop run until something
// quits it, and the conductor deleted on the same thread afterwards (the
// engine's objects must end on their signalling thread).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Conductor.h"
#include "WaitUntil.h"
#include "rtc_base/physical_socket_server.h"
#include "rtc_base/thread.h"

namespace conductortest {

class FConductorLoop {
public:
    using FMake = std::function<FConductor*()>;
    using FStep = std::function<void(FConductor&)>;

    // Make runs on the loop thread; with bSetLoop the conductor is given the
    // loop (as the proxy does); AfterLoop runs on the loop thread once the
    // loop has ended, and then the conductor is deleted unless bKeep.
    void Start(FMake Make, bool bSetLoop = true, FStep AfterLoop = nullptr, bool bKeep = false)
    {
        Thread = std::thread([this, Make = std::move(Make), bSetLoop, AfterLoop = std::move(AfterLoop), bKeep] {
            rtc::PhysicalSocketServer SocketServer;
            rtc::AutoSocketServerThread Loop(&SocketServer);
            FConductor* Made = Make();
            if (bSetLoop)
                Made->setLoopThread(&Loop);
            {
                std::lock_guard<std::mutex> Lock(Mtx);
                LoopThread = &Loop;
                Conductor = Made;
            }
            Cv.notify_all();
            Loop.Run();
            {
                std::lock_guard<std::mutex> Lock(Mtx);
                bEnded = true;
            }
            Cv.notify_all();
            if (AfterLoop)
                AfterLoop(*Made);
            if (bKeep)
                Made->setLoopThread(nullptr);
            else
                delete Made;
            {
                std::lock_guard<std::mutex> Lock(Mtx);
                Conductor = nullptr;
                LoopThread = nullptr;
                bDeleted = true;
            }
            Cv.notify_all();
        });
        std::unique_lock<std::mutex> Lock(Mtx);
        Cv.wait(Lock, [this] { return Conductor != nullptr; });
    }

    ~FConductorLoop() { Stop(); }

    FConductor& Get() { return *Conductor; }
    rtc::Thread* Loop() { return LoopThread; }

    // Runs Fn on the loop and waits; only while the loop runs.
    void Run(std::function<void()> Fn) { LoopThread->BlockingCall([&Fn] { Fn(); }); }

    bool WaitForLoopEnd(std::chrono::milliseconds Timeout)
    {
        std::unique_lock<std::mutex> Lock(Mtx);
        return Cv.wait_for(Lock, Timeout, [this] { return bEnded; });
    }
    bool LoopEnded()
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return bEnded;
    }

    // Quits the loop (if still running) and waits for the conductor's end.
    void Stop()
    {
        if (!Thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            if (!bEnded && LoopThread)
                LoopThread->Quit();
        }
        Thread.join();
    }

private:
    std::thread Thread;
    std::mutex Mtx;
    std::condition_variable Cv;
    rtc::Thread* LoopThread = nullptr;
    FConductor* Conductor = nullptr;
    bool bEnded = false;
    bool bDeleted = false;
};

// Polls Pred every 5 ms until it holds or Timeout passes.
inline bool WaitFor(const std::function<bool()>& Pred, std::chrono::milliseconds Timeout = std::chrono::seconds(10))
{
    return ::WaitUntil(Pred, Timeout, std::chrono::milliseconds(5));
}

} // namespace conductortest
