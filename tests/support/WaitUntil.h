#pragma once

#include <chrono>
#include <thread>

// How many times slower an instrumented build runs: bounds on waits for long
// work, and windows a busy machine can miss, are multiplied by it.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kSanitizerSlowdown = 4;
#else
constexpr int kSanitizerSlowdown = 1;
#endif

// Polls Predicate until it holds or Timeout passes; true when it held. A
// zero Step only yields between polls: for what busy threads bring about
// within microseconds, many times in a row.
template <typename Predicate>
bool WaitUntil(Predicate P, std::chrono::milliseconds Timeout,
               std::chrono::milliseconds Step = std::chrono::milliseconds(2))
{
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (!P()) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        if (Step.count() == 0)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(Step);
    }
    return true;
}
