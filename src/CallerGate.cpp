/*
 * Records which threads are inside caller code, refuses entries once closed, and lets a closer
 * wait, within a timeout, for them to leave.
 */
#include "CallerGate.h"

#include <algorithm>
#include <chrono>

namespace {
// Shared by all gates on this thread, not kept per gate.
thread_local int CallerDepth = 0;
} // namespace

bool FCallerGate::Enter()
{
    std::lock_guard<std::mutex> Lock(Mutex);
    if (bClosed)
        return false;
    Active.push_back(std::this_thread::get_id());
    ++CallerDepth;
    return true;
}

void FCallerGate::Leave()
{
    --CallerDepth;
    std::lock_guard<std::mutex> Lock(Mutex);
    auto It = std::find(Active.begin(), Active.end(), std::this_thread::get_id());
    // Erases one entry, so a thread that entered twice stays listed until its second Leave.
    if (It != Active.end())
        Active.erase(It);
    Cv.notify_all();
}

bool FCallerGate::Close(int TimeoutMs)
{
    const std::thread::id Self = std::this_thread::get_id();
    std::unique_lock<std::mutex> Lock(Mutex);
    bClosed = true;
    return Cv.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [&] {
        // The closing thread's own entries are ignored; otherwise closing between its Enter and
        // Leave would wait for itself until the timeout.
        return std::all_of(Active.begin(), Active.end(), [&](std::thread::id Id) { return Id == Self; });
    });
}

bool FCallerGate::WaitIdle(int TimeoutMs)
{
    std::unique_lock<std::mutex> Lock(Mutex);
    bClosed = true;
    // Here the calling thread's own entries count too.
    return Cv.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [&] { return Active.empty(); });
}

bool FCallerGate::InCallerCode()
{
    return CallerDepth > 0;
}
