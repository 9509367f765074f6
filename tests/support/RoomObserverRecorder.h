/*
 * Turns observer callbacks into strings and lets a test wait for them. Each override builds its
 * text and passes it to Add, which appends it to Log under the mutex, wakes the waiters and then
 * calls OnCall. The query methods take the same mutex and return copies or counts, so they can run
 * while callbacks arrive on another thread.
 */
#pragma once

// Records every IRTCConnectionObserver call as one line of text, e.g.
// "onRTCFeedComing(11,alpha)" or "onPublisherRemoteJsep(7001,answer)" (the
// jsep's "type"), for tests of the room client.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "RTCConnection.h"

namespace roomtest {

class FRoomObserverRecorder : public IRTCConnectionObserver {
public:
    // Runs (outside the lock) after each call is recorded; may be empty.
    std::function<void(const std::string& Call)> OnCall;
    // Kept from the last jsep calls.
    Json::Value LastPublisherJsep;
    Json::Value LastSubscriberJsep;

    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        return Log;
    }
    void Clear()
    {
        // Only the lines go; the last jsep values stay, and later waits count from zero.
        std::lock_guard<std::mutex> Lock(Mtx);
        Log.clear();
    }
    // Compares the whole line, arguments included: "onRTCHangUp(7)" does not count
    // "onRTCHangUp(70)".
    size_t Count(const std::string& Call) const
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        size_t N = 0;
        for (auto& C : Log)
            N += C == Call;
        return N;
    }
    // Calls that begin with Prefix.
    std::vector<std::string> Matching(const std::string& Prefix) const
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        std::vector<std::string> Out;
        // With position 0, rfind can match only at the start, so the rest of the line is not
        // searched.
        for (auto& C : Log)
            if (C.rfind(Prefix, 0) == 0)
                Out.push_back(C);
        return Out;
    }
    // Lines recorded before the wait began count too, back to the last Clear, so a call that came
    // early is not missed. Returns false when fewer than Times lines match within TimeoutMs.
    bool WaitFor(const std::string& Call, size_t Times = 1, int TimeoutMs = 5000) const
    {
        std::unique_lock<std::mutex> Lock(Mtx);
        return Cv.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [&] {
            size_t N = 0;
            for (auto& C : Log)
                N += C == Call;
            return N >= Times;
        });
    }
    // Like WaitFor, for calls whose arguments are not known in advance: "onRTCError(" matches an
    // error with whatever code and text.
    bool WaitForPrefix(const std::string& Prefix, size_t Times = 1, int TimeoutMs = 5000) const
    {
        std::unique_lock<std::mutex> Lock(Mtx);
        return Cv.wait_for(Lock, std::chrono::milliseconds(TimeoutMs), [&] {
            size_t N = 0;
            for (auto& C : Log)
                N += C.rfind(Prefix, 0) == 0;
            return N >= Times;
        });
    }

    void OnCirrusConfig(const std::string& Config) override { Add("OnCirrusConfig(" + Config + ")"); }
    void OnOffer(uint64_t Id, const std::string& Offer) override { Add("OnOffer(" + S(Id) + "," + Offer + ")"); }
    void OnIceCandidate(uint64_t Id, const std::string& C) override { Add("OnIceCandidate(" + S(Id) + "," + C + ")"); }
    void OnQualityOwnership(uint64_t Id) override { Add("OnQualityOwnership(" + S(Id) + ")"); }
    void OnClientDisconnected(uint64_t Id) override { Add("OnClientDisconnected(" + S(Id) + ")"); }
    void OnCirrusDisconnected() override { Add("OnCirrusDisconnected()"); }
    void onPublisherJoined(uint64_t Id) override { Add("onPublisherJoined(" + S(Id) + ")"); }
    void onPublisherRemoteJsep(uint64_t Id, Json::Value& Jsep) override
    {
        {
            // Stored before the line is added, so a test woken by this call finds its jsep already
            // in place.
            std::lock_guard<std::mutex> Lock(Mtx);
            LastPublisherJsep = Jsep;
        }
        Add("onPublisherRemoteJsep(" + S(Id) + "," + TypeOf(Jsep) + ")");
    }
    void subscriberHandleRemoteJsep(uint64_t Id, Json::Value& Jsep) override
    {
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            LastSubscriberJsep = Jsep;
        }
        Add("subscriberHandleRemoteJsep(" + S(Id) + "," + TypeOf(Jsep) + ")");
    }
    void onLeaving(uint64_t Id) override { Add("onLeaving(" + S(Id) + ")"); }
    void onListenerNACKs(int64_t N) override { Add("onListenerNACKs(" + std::to_string(N) + ")"); }
    void onUnpublished() override { Add("onUnpublished()"); }
    void onRTCLoginOK() override { Add("onRTCLoginOK()"); }
    void onRTCLoginTimeout() override { Add("onRTCLoginTimeout()"); }
    void onRTCLoginError() override { Add("onRTCLoginError()"); }
    void onRTCConnectError() override { Add("onRTCConnectError()"); }
    void onRTCWebrtcUp(uint64_t Id) override { Add("onRTCWebrtcUp(" + S(Id) + ")"); }
    void onRTCMediaStreamingEvent(uint64_t Id, int Kind, bool Receiving) override
    {
        // Id 7, Kind 1 and true give "onRTCMediaStreamingEvent(7,1,1)".
        Add("onRTCMediaStreamingEvent(" + S(Id) + "," + std::to_string(Kind) + "," + (Receiving ? "1" : "0") + ")");
    }
    void onRTCHangUp(uint64_t Id) override { Add("onRTCHangUp(" + S(Id) + ")"); }
    void onRTCFeedComing(uint64_t Id, std::string& D) override { Add("onRTCFeedComing(" + S(Id) + "," + D + ")"); }
    void onRTCUserMessage(uint64_t Id, std::string& M) override { Add("onRTCUserMessage(" + S(Id) + "," + M + ")"); }
    void onRTCUserAttribute(uint64_t Id, std::string& A) override
    {
        Add("onRTCUserAttribute(" + S(Id) + "," + A + ")");
    }
    void onRTCUserJoinedRoom(uint64_t Id, std::string& D) override
    {
        Add("onRTCUserJoinedRoom(" + S(Id) + "," + D + ")");
    }
    void onRTCUserLeavingRoom(uint64_t Id) override { Add("onRTCUserLeavingRoom(" + S(Id) + ")"); }
    void onRTCError(int Code, std::string& Text) override
    {
        Add("onRTCError(" + std::to_string(Code) + "," + Text + ")");
    }

private:
    static std::string S(uint64_t V) { return std::to_string(V); }
    static std::string TypeOf(const Json::Value& Jsep)
    {
        // The isObject test must come first, because jsoncpp accepts a key lookup only on an
        // object or null. A missing "type" reads as null and gives "?".
        return Jsep.isObject() && Jsep["type"].isString() ? Jsep["type"].asString() : "?";
    }
    void Add(const std::string& Call)
    {
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            Log.push_back(Call);
            Cv.notify_all();
        }
        // Called without the lock so that the hook can use Calls, Count or Clear, which take the
        // same non-recursive mutex. OnCall itself is read unlocked, so set it before callbacks can
        // arrive.
        if (OnCall)
            OnCall(Call);
    }
    mutable std::mutex Mtx;
    mutable std::condition_variable Cv;
    std::vector<std::string> Log;
};

} // namespace roomtest
