// Room-service messages into FRTCConnection's receive path (OnRTCMessage, what
// the websocket callback calls). The client's requests come out of its send
// hook, so replies can carry their transaction ids: logins, handles, the
// listener flow and events are all reachable.
//
// Input: byte 0 configures the client (bit 0 publisher, 1 listener, 2 a
// feed to follow, 3 no auto-subscribe); the rest is messages separated by
// NUL bytes. In a message each "$T" becomes the id of the oldest request not
// yet answered so, "$L" that of the newest. A message "!open", "!close",
// "!get", "!set", "!sub", "!cfg", "!unpub" or "!detach" is a client action
// instead.

#include <climits>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "FuzzCommon.h"
#include "RTCConnection.h"
#include "RoomObserverRecorder.h"

namespace {

constexpr uint64_t kHandle = 5678;  // the handle id the seeds hand out
constexpr size_t kMaxMessages = 256;

// Transaction ids of the client's requests, in order.
struct FRequests {
    std::deque<std::string> Unanswered;
    std::string Newest = "none";

    void Add(const std::string& Text)
    {
        Json::Value Request;
        Json::CharReaderBuilder B;
        std::unique_ptr<Json::CharReader> Reader(B.newCharReader());
        if (!Reader->parse(Text.data(), Text.data() + Text.size(), &Request, nullptr) || !Request.isObject() ||
            !Request["transaction"].isString())
            return;
        Newest = Request["transaction"].asString();
        Unanswered.push_back(Newest);
    }

    std::string Splice(const std::string& Message)
    {
        std::string Out;
        Out.reserve(Message.size());
        for (size_t I = 0; I < Message.size(); ++I) {
            if (Message[I] == '$' && I + 1 < Message.size() && (Message[I + 1] == 'T' || Message[I + 1] == 'L')) {
                if (Message[I + 1] == 'L') {
                    Out += Newest;
                } else if (!Unanswered.empty()) {
                    Out += Unanswered.front();
                    Unanswered.pop_front();
                } else {
                    Out += "none";
                }
                ++I;
                continue;
            }
            Out += Message[I];
        }
        return Out;
    }
};

void Act(FRTCConnection& Room, const std::string& Action)
{
    if (Action == "!open")
        Room.OnRTCOpen();
    else if (Action == "!close")
        Room.OnRTCClosed();
    else if (Action == "!get")
        Room.getUserAttribute(42);
    else if (Action == "!set")
        Room.setUserAttribute("{\"a\":1}");
    else if (Action == "!sub")
        Room.subscriberCreateHandle(77, "feed");
    else if (Action == "!cfg")
        Room.subscriberConfig(kHandle, true, true, true);
    else if (Action == "!unpub")
        Room.unpublish(kHandle);
    else if (Action == "!detach")
        Room.detach(kHandle);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    if (Size == 0)
        return 0;
    const uint8_t Mode = Data[0];
    roomtest::FRoomObserverRecorder Observer;
    FRequests Requests;
    std::vector<std::string> Sent;
    {
        FRTCConnection Room(Observer);
        // The timers never fire within a run, and end within a step after it.
        FRTCConnection::FTimeouts Timeouts;
        Timeouts.StepMs = 1;
        Timeouts.LoginSteps = Timeouts.KeepAliveSteps = Timeouts.FeedSteps = INT_MAX;
        Room.SetTimeouts(Timeouts);
        Room.UserId = "10077777";
        Room.RoomName = "8887";
        Room.bPublisher = Mode & 1;
        Room.bListener = Mode & 2;
        Room.FeedId = (Mode & 4) ? 77 : 0;
        Room.bAutoSubscribe = !(Mode & 8);
        Room.SendHookForTesting = [&Sent](const std::string& Text) { Sent.push_back(Text); };
        auto TakeRequests = [&] {
            for (const std::string& Text : Sent)
                Requests.Add(Text);
            Sent.clear();
        };

        Room.OnRTCOpen();
        TakeRequests();
        const std::string Text(reinterpret_cast<const char*>(Data + 1), Size - 1);
        size_t Count = 0;
        for (size_t Start = 0; Start <= Text.size() && Count < kMaxMessages; ++Count) {
            size_t End = Text.find('\0', Start);
            if (End == std::string::npos)
                End = Text.size();
            const std::string Message = Text.substr(Start, End - Start);
            Start = End + 1;
            if (!Message.empty() && Message[0] == '!') {
                Act(Room, Message);
            } else {
                const std::string Spliced = Requests.Splice(Message);
                Room.OnRTCMessage(reinterpret_cast<const unsigned char*>(Spliced.data()),
                                  static_cast<uint32_t>(Spliced.size()));
            }
            TakeRequests();
        }
        Room.SendHookForTesting = nullptr;
    }
    return 0;
}
