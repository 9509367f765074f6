/*
 * Runs a login to a Janus-style video room over one websocket: open a session, attach a handle,
 * create and join the room, then exchange descriptions, user messages and attributes. The public
 * FRTCConnection only forwards to a shared FCore, which timer threads and the context end hook
 * also hold, so the core can outlive its owner. Requests are filled in from JSON templates.
 * Replies travel from OnRTCSocketEvent to OnRTCMessage, which looks up the pending record by
 * transaction id and runs the callback that sends the next step. TableMutex guards the tables and
 * SendMutex the link; observer calls are made with neither held. Each login takes a new number, by
 * which timers notice that theirs is over.
 */
#include "RTCConnection.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <set>
#include <thread>
#include <vector>

#include "HealthyServer.h"
#include "JsonParse.h"
#include "ProxyCommon.h"
#include "api/jsep.h"

namespace {

// Request templates; members a request does not touch keep these values.
const char* const kCreateSessionTemplate = R"({"janus":"create","transaction":""})";
// keepAlive replaces the zero session id and the empty transaction; a zero or empty member in
// these templates generally marks a slot to be filled before sending.
const char* const kKeepAliveTemplate = R"({"janus":"keepalive","session_id":0,"transaction":""})";
const char* const kSdkLogTemplate = R"({"janus":"sdklog","log":"","session_id":0,"transaction":""})";
// Used for the first handle of a login and for every later listener handle. The attach does not
// say which role the handle gets; the join that follows does.
const char* const kAttachTemplate =
    R"({"janus":"attach","plugin":"janus.plugin.videoroom","session_id":0,"transaction":""})";
// createRoom adds a "room" member and removes "room_name" when the service is standalone, so the
// member set here is the one for the normal case.
const char* const kCreateRoomTemplate =
    R"({"janus":"message","body":{"request":"create","id":0,"room_name":"","description":"","app_id":"",)"
    R"("publishers":10000,"is_private":false,"videocodec":"h264"},"session_id":0,"handle_id":0,"transaction":""})";
// The transaction text is fixed because no pending record is kept for this request: its outcome is
// handled as an "event" by the callbacks of the handle that sent it.
const char* const kPublisherJoinTemplate =
    R"({"janus":"message","body":{"request":"join","ptype":"publisher","role":"publisher","room":0,)"
    R"("display":"","id":0,"room_name":"","app_id":"","token":""},"session_id":0,"handle_id":0,)"
    R"("transaction":"JoinPub00001"})";
const char* const kPublisherConfigureTemplate =
    R"({"janus":"message","body":{"request":"configure","audio":true,"video":true,"data":false},)"
    R"("jsep":{"type":"OFFER","sdp":""},"session_id":0,"handle_id":0,"transaction":"CfgPub000001"})";
const char* const kTrickleCompleteTemplate =
    R"({"janus":"trickle","candidate":{"completed":true},"session_id":0,"handle_id":0,)"
    R"("transaction":"Trickle00001"})";
// subscriberJoinRoom changes "role" to publisher when this client also publishes, and removes
// "feed" when there is none to name.
const char* const kListenerJoinTemplate =
    R"({"janus":"message","body":{"request":"join","ptype":"listener","role":"listener","room":0,"id":0,)"
    R"("app_id":"","room_name":"","token":"","feed":0},"session_id":0,"handle_id":0,)"
    R"("transaction":"JoinSub00001"})";
const char* const kListenerConfigureTemplate =
    R"({"janus":"message","body":{"request":"configure"},"session_id":0,"handle_id":0,)"
    R"("transaction":"CfgSub000001"})";
const char* const kListenerStartTemplate =
    R"({"janus":"message","body":{"request":"start","room":0},"jsep":{"type":"ANSWER","sdp":""},)"
    R"("session_id":0,"handle_id":0,"transaction":"StartSub0001"})";
const char* const kUnpublishTemplate =
    R"({"janus":"message","body":{"request":"unpublish"},"session_id":0,"handle_id":0,)"
    R"("transaction":"Unpublish001"})";
const char* const kDetachTemplate =
    R"({"janus":"detach","session_id":0,"handle_id":0,"transaction":"Detach000001"})";
// No handle_id here: the request names only the session, and what other users send comes back as a
// "sessionevent", not as a handle's event.
const char* const kSendDataTemplate =
    R"({"janus":"message","body":{"request":"senddata","room":0,"id":0,"to":0,"data":"","internal":false},)"
    R"("session_id":0,"transaction":""})";
const char* const kSetAttributeTemplate =
    R"({"janus":"message","body":{"request":"setuserattribute","room":0,"id":0,"userattribute":""},)"
    R"("session_id":0,"transaction":""})";
const char* const kGetAttributeTemplate =
    R"({"janus":"message","body":{"request":"getuserattribute","room":0,"id":0},"session_id":0,"transaction":""})";

// What a server can make one login hold: pending requests, handles, and
// feeds subscribed to automatically.
constexpr size_t kMaxPendingTransactions = 1024;
// Also holds for the handle map alone: an id that is already known is still accepted when the map
// is full.
constexpr size_t kMaxHandles = 1024;
// Bounds two tables, SubscribedFeeds and WebListeners, since a publisher list from the server can
// feed both.
constexpr size_t kMaxSubscribedFeeds = 1000;

// Exactly 62 characters; NewTransactionId draws its index modulo 62, so the two must change
// together.
const char kIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// An array, not a pointer: MaskUrlToken uses sizeof(kMask) - 1, which is 3, to step over the mask.
const char kMask[] = "***";

// Parses the text afresh on each call, so every request owns a tree it may change. A template that
// does not parse ends in DoAssert, which does not return, so callers need no error path.
Json::Value FromTemplate(const char* Text)
{
    Json::Value V;
    Json::CharReaderBuilder B;
    std::unique_ptr<Json::CharReader> Reader(B.newCharReader());
    std::string Errors;
    bool Ok = Reader->parse(Text, Text + strlen(Text), &V, &Errors);
    if (!Ok)
        DoAssert(__FILE__, __LINE__, "bad request template");
    return V;
}

// Compact JSON with sorted keys, UTF-8 unchanged and no trailing newline
// (the service refuses a frame that ends in one).
std::string Serialize(const Json::Value& V)
{
    Json::StreamWriterBuilder W;
    W["indentation"] = "";
    W["emitUTF8"] = true;
    return Json::writeString(W, V);
}

// Leaves letters, digits and - . _ ~ as they are and turns every other byte into %XX, so a value
// cannot open a new query parameter: "a b&c" becomes "a%20b%26c". Text in UTF-8 is encoded byte by
// byte.
std::string PercentEncode(const std::string& In)
{
    static const char Hex[] = "0123456789ABCDEF";
    std::string Out;
    // The unsigned type matters: byte 0xC3 must give the indexes 12 and 3, hence "%C3", where a
    // signed char would shift a negative number.
    for (unsigned char C : In) {
        if ((C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || (C >= '0' && C <= '9') || C == '-' || C == '.' ||
            C == '_' || C == '~') {
            Out += static_cast<char>(C);
        } else {
            Out += '%';
            Out += Hex[C >> 4];
            Out += Hex[C & 15];
        }
    }
    return Out;
}

// The URL with the value behind token= masked.
std::string MaskUrlToken(const std::string& U)
{
    // Works on a copy and handles each occurrence: "?uid=7&token=abc&x=1" becomes
    // "?uid=7&token=***&x=1". A value without a following & reaches to the end of the text.
    std::string Out = U;
    size_t Pos = 0;
    while ((Pos = Out.find("token=", Pos)) != std::string::npos) {
        // 6 is the length of "token=".
        size_t Start = Pos + 6;
        size_t End = Out.find('&', Start);
        if (End == std::string::npos)
            End = Out.size();
        Out.replace(Start, End - Start, kMask);
        // Goes on behind the mask, so the same occurrence is not found again and the loop ends.
        Pos = Start + sizeof(kMask) - 1;
    }
    return Out;
}

// JSON text with the string value of every "token" member masked.
std::string MaskJsonTokens(const std::string& Text)
{
    // Scans the text without parsing it, so input that is not valid JSON can be logged through it
    // as well. Pos marks the end of what has been copied to Out. For example {"token":"ab","id":1}
    // becomes {"token":"***","id":1}.
    std::string Out;
    size_t Pos = 0;
    const std::string Key = "\"token\"";
    for (;;) {
        size_t K = Text.find(Key, Pos);
        if (K == std::string::npos)
            break;
        size_t I = K + Key.size();
        while (I < Text.size() && (Text[I] == ' ' || Text[I] == '\t' || Text[I] == '\n' || Text[I] == '\r'))
            ++I;
        // "token" without a colon behind it is a value or a list entry, not a member name; it is
        // copied as it stands and the scan goes on after it.
        if (I >= Text.size() || Text[I] != ':') {
            Out.append(Text, Pos, I - Pos);
            Pos = I;
            continue;
        }
        ++I;
        while (I < Text.size() && (Text[I] == ' ' || Text[I] == '\t' || Text[I] == '\n' || Text[I] == '\r'))
            ++I;
        // The value is a number, null, object or list. It is kept, and the scan resumes at its
        // first character, so a "token" member nested inside it is still found.
        if (I >= Text.size() || Text[I] != '"') {
            Out.append(Text, Pos, I - Pos);
            Pos = I;
            continue;
        }
        // J looks for the closing quote. A backslash takes the next character with it, so in
        // "a\"b" the escaped quote does not end the value and leave its tail in the log.
        size_t J = I + 1;
        while (J < Text.size() && Text[J] != '"')
            J += Text[J] == '\\' ? 2 : 1;
        // Copies up to and including the opening quote; the closing quote is copied later with the
        // text that follows it.
        Out.append(Text, Pos, I + 1 - Pos);
        Out += kMask;
        // A backslash as the last character carries J one past the end, so Pos is clamped;
        // otherwise the final append would be given a position out of range.
        Pos = J < Text.size() ? J : Text.size();
    }
    Out.append(Text, Pos, std::string::npos);
    return Out;
}

// Readers for outside JSON: a member of the wrong type counts as absent and is logged.
const Json::Value* Find(const Json::Value& V, const char* Key)
{
    // jsoncpp's find accepts only objects and null and raises an error on other types, so the type
    // is tested first. The pointer returned points into V and holds only while V is alive and
    // unchanged.
    if (!V.isObject())
        return nullptr;
    return V.find(Key, Key + strlen(Key));
}

// Walks one member per key: {"data","id"} reads V.data.id. A missing member or a non-object on the
// way gives null, so callers need no test of their own at each level.
const Json::Value* FindPath(const Json::Value& V, std::initializer_list<const char*> Keys)
{
    const Json::Value* Cur = &V;
    for (const char* K : Keys) {
        Cur = Find(*Cur, K);
        if (!Cur)
            return nullptr;
    }
    return Cur;
}

// Logs the member's name only, not its value.
void LogBadType(const char* Name)
{
    EG_LOG(LogDefault, Log, "ignoring member %s of unexpected type", Name);
}

// Returns 0 for an absent, null or mistyped member, so callers that must tell a real 0 from a
// missing value look at the member first.
int64_t ReadInt64(const Json::Value* M, const char* Name)
{
    if (!M || M->isNull())
        return 0;
    if (M->isInt64())
        return M->asInt64();
    // Reached only by values above the signed maximum. They wrap to a negative number here, and
    // ReadId's cast back restores them: 2^63 becomes -2^63 and then 2^63 again.
    if (M->isUInt64())
        return static_cast<int64_t>(M->asUInt64());
    LogBadType(Name);
    return 0;
}

// Ids are unsigned 64-bit; 0 means that none was given, which the callers rely on.
uint64_t ReadId(const Json::Value* M, const char* Name)
{
    return static_cast<uint64_t>(ReadInt64(M, Name));
}

// Absent, null and mistyped all read as the empty text; only the mistyped case is logged.
std::string ReadText(const Json::Value* M, const char* Name)
{
    if (!M || M->isNull())
        return "";
    if (M->isString())
        return M->asString();
    LogBadType(Name);
    return "";
}

// Accepts numbers too, any non-zero one being true, so 1 and true mean the same in a message.
bool ReadBool(const Json::Value* M, const char* Name)
{
    if (!M || M->isNull())
        return false;
    if (M->isBool())
        return M->asBool();
    if (M->isInt64() || M->isUInt64())
        return M->asBool();
    LogBadType(Name);
    return false;
}

bool Contains(const std::string& S, const char* Part)
{
    return S.find(Part) != std::string::npos;
}

} // namespace

// The core whose timer runs on this thread, if any.
thread_local const void* tCurrentCore = nullptr;

// Forwards to the owner's observer until closed. Close waits (bounded) for
// the calls in flight on other threads, so that none is running, and none
// starts, once the owner has been told the room client is done with it.
class FRTCObserverGate : public IRTCConnectionObserver {
public:
    // The target is held by reference, so the owner's observer has to live until the gate is
    // closed and the calls in flight have returned.
    explicit FRTCObserverGate(IRTCConnectionObserver& InTarget) : Target(InTarget) {}
    virtual ~FRTCObserverGate() = default;

    // No call starts after this.
    void Close()
    {
        // Call tests bOpen and enters itself in InFlight under this same mutex. So each call
        // either finds the gate closed or is already listed for WaitIdle; there is no gap between
        // the two.
        std::lock_guard<std::mutex> Lock(Mtx);
        bOpen = false;
    }
    // Waits for the calls in flight on other threads; false when some still
    // run at the deadline.
    bool WaitIdle(std::chrono::steady_clock::time_point Deadline)
    {
        // Entries of the calling thread are not waited for: when the wait is made from inside an
        // observer call, that call cannot return before the wait does.
        std::unique_lock<std::mutex> Lock(Mtx);
        const std::thread::id Self = std::this_thread::get_id();
        return Cv.wait_until(Lock, Deadline, [&] {
            // Idle means that every entry left is our own. With A waiting and InFlight holding A,
            // A, B the count is 2 of 3 and the wait goes on; once B leaves it is 2 of 2.
            return std::count(InFlight.begin(), InFlight.end(), Self) == static_cast<ptrdiff_t>(InFlight.size());
        });
    }

    // The lambdas may capture their arguments by reference because Call runs them before it
    // returns. A method added to the observer interface needs its forwarder here, or it would go
    // round the gate.
    void OnCirrusConfig(const std::string& A) override { Call([&] { Target.OnCirrusConfig(A); }); }
    void OnOffer(uint64_t A, const std::string& B) override { Call([&] { Target.OnOffer(A, B); }); }
    void OnIceCandidate(uint64_t A, const std::string& B) override { Call([&] { Target.OnIceCandidate(A, B); }); }
    void OnQualityOwnership(uint64_t A) override { Call([&] { Target.OnQualityOwnership(A); }); }
    void OnClientDisconnected(uint64_t A) override { Call([&] { Target.OnClientDisconnected(A); }); }
    void OnCirrusDisconnected() override { Call([&] { Target.OnCirrusDisconnected(); }); }
    void onPublisherJoined(uint64_t A) override { Call([&] { Target.onPublisherJoined(A); }); }
    void onPublisherRemoteJsep(uint64_t A, Json::Value& B) override { Call([&] { Target.onPublisherRemoteJsep(A, B); }); }
    void subscriberHandleRemoteJsep(uint64_t A, Json::Value& B) override
    {
        Call([&] { Target.subscriberHandleRemoteJsep(A, B); });
    }
    void onLeaving(uint64_t A) override { Call([&] { Target.onLeaving(A); }); }
    void onListenerNACKs(int64_t A) override { Call([&] { Target.onListenerNACKs(A); }); }
    void onUnpublished() override { Call([&] { Target.onUnpublished(); }); }
    void onRTCLoginOK() override { Call([&] { Target.onRTCLoginOK(); }); }
    void onRTCLoginTimeout() override { Call([&] { Target.onRTCLoginTimeout(); }); }
    void onRTCLoginError() override { Call([&] { Target.onRTCLoginError(); }); }
    void onRTCConnectError() override { Call([&] { Target.onRTCConnectError(); }); }
    void onRTCWebrtcUp(uint64_t A) override { Call([&] { Target.onRTCWebrtcUp(A); }); }
    void onRTCMediaStreamingEvent(uint64_t A, int B, bool C) override
    {
        Call([&] { Target.onRTCMediaStreamingEvent(A, B, C); });
    }
    void onRTCHangUp(uint64_t A) override { Call([&] { Target.onRTCHangUp(A); }); }
    void onRTCFeedComing(uint64_t A, std::string& B) override { Call([&] { Target.onRTCFeedComing(A, B); }); }
    void onRTCUserMessage(uint64_t A, std::string& B) override { Call([&] { Target.onRTCUserMessage(A, B); }); }
    void onRTCUserAttribute(uint64_t A, std::string& B) override { Call([&] { Target.onRTCUserAttribute(A, B); }); }
    void onRTCUserJoinedRoom(uint64_t A, std::string& B) override { Call([&] { Target.onRTCUserJoinedRoom(A, B); }); }
    void onRTCUserLeavingRoom(uint64_t A) override { Call([&] { Target.onRTCUserLeavingRoom(A); }); }
    void onRTCError(int A, std::string& B) override { Call([&] { Target.onRTCError(A, B); }); }

private:
    // Runs one observer call if the gate is open and drops it silently otherwise. The entry is
    // made before the call and taken out after it, so WaitIdle sees the call for its whole
    // duration.
    template <typename F>
    void Call(F&& Fn)
    {
        const std::thread::id Self = std::this_thread::get_id();
        {
            std::lock_guard<std::mutex> Lock(Mtx);
            if (!bOpen)
                return;
            InFlight.push_back(Self);
        }
        // Mtx is not held here, so the observer may call back into the connection and cause
        // further observer calls, on this thread or on others.
        Fn();
        std::lock_guard<std::mutex> Lock(Mtx);
        // Removes a single entry: a nested call on the same thread must leave the outer call's
        // entry in place.
        InFlight.erase(std::find(InFlight.begin(), InFlight.end(), Self));
        Cv.notify_all();
    }

    IRTCConnectionObserver& Target;
    std::mutex Mtx;
    std::condition_variable Cv;
    bool bOpen = true;
    // One entry per running call, so a thread with nested calls is listed several times.
    std::vector<std::thread::id> InFlight;
};

// Holds all state and does all the work. StartThread and Disconnect call shared_from_this, so a
// core must be owned by a shared_ptr, as the FRTCConnection constructor arranges.
struct FRTCConnection::FCore : std::enable_shared_from_this<FRTCConnection::FCore> {
    explicit FCore(IRTCConnectionObserver& InObserver);
    ~FCore();
    // Stops everything for the owner's destruction (see the class comment).
    void Shutdown();

    // Login and logout.
    void Connect(const std::string& ServerUrl);
    // Can be called from any thread, and again when no login runs; off the websocket's own thread
    // it waits for the old context, up to the bound.
    void Disconnect();
    // Waits (bounded by StopBoundMs) for the contexts that are ending; logs
    // for Who when the bound passes.
    bool WaitForContexts(const char* Who);
    // Drops the requests, handles and subscriptions of the login that ends.
    void ResetLoginTables();
    void OnRTCOpen();
    void OnRTCFailure();
    void OnRTCClosed();
    void OnRTCClosing() {}

    // Send path; false when nothing was written.
    bool sendMessage(Json::Value& Request);
    void keepAlive();
    void sendLog(std::string Text);

    // Session, room and publisher requests.
    void createSession();
    void publisherCreateHandle();
    void createRoom(uint64_t HandleId);
    void publisherJoinRoom(uint64_t HandleId);
    void publisherCreateOffer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Offer);
    void trickleCandicate(uint64_t HandleId, const webrtc::IceCandidateInterface* Candidate);
    void trickleCandicateComplete(uint64_t HandleId);

    // Received messages.
    void OnRTCMessage(const unsigned char* Data, uint32_t Len);
    void OnEvent(Json::Value& Message);

    // Listener flow and tear-down.
    void subscriberCreateHandle(uint64_t Feed, const std::string& Display);
    void subscriberJoinRoom(uint64_t HandleId, uint64_t Feed);
    void subscriberConfig(uint64_t HandleId, bool Audio, bool Video, bool Data);
    void subscriberCreateAnswer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Answer);
    void unpublish(uint64_t HandleId);
    void detach(uint64_t HandleId);

    // User messages and attributes.
    void sendMessageToUser(std::string Text, uint64_t To, bool Internal);
    void sendMessageToUser(std::string Text, uint64_t To);
    void setUserAttribute(std::string Attribute);
    void getUserAttribute(uint64_t User);
    void OnSessionEvent(Json::Value& Message);

    using FTimeouts = FRTCConnection::FTimeouts;
    // Stored without a lock while timer threads read the same values, so it belongs before
    // Connect.
    void SetTimeouts(const FTimeouts& In) { Timeouts = In; }
    // Waits (bounded) until the contexts of earlier logins have ended, so
    // that none of their reports comes later. Used by the SDK worker before
    // it hands the conductor on to the next session.
    void WaitForEndedContexts();

    // Inspection (tests, diagnostics).
    size_t PendingTransactions() const;
    size_t HandleCount() const;
    bool HasHandle(uint64_t HandleId) const;
    bool IsWebListener(uint64_t Id) const;
    const std::string& GetUrl() const { return Url; }

    // Configuration written by the owner before Connect.
    std::string UserId;
    std::string RoomName;
    std::string AppId;
    std::string Token;
    // Sent as "display" in the publisher join, where other members see it.
    std::string DisplayName = "VELK Proxy";
    // Given to zarnu_rtc_init_context at each Connect, so a change takes effect with the next
    // login.
    std::string CaFile = "./a.cer";
    // Written by the replies on the websocket thread, read by the timers and callers.
    std::atomic<uint64_t> SessionId{88888888};
    // Replaced by the id in the create-room reply, or derived from RoomName when the service is
    // standalone.
    std::atomic<uint64_t> RoomId{999};
    // 0 means that no single feed is followed and listed publishers may all be subscribed.
    // subscriberCreateHandle overwrites it, and Connect does not clear it.
    std::atomic<uint64_t> FeedId{0};
    // Decides before bListener in OnRoomCreated: with both set, the first handle publishes and
    // feeds get handles of their own.
    bool bPublisher = true;
    bool bListener = false;
    // Set by a session reply that says so; this code never sets it back to false.
    bool bStandalone = false;
    // Set when a description for the followed feed arrives; it keeps FeedIdTimeoutWatch from
    // reporting the feed as gone.
    std::atomic<bool> bFeedArrived{false};
    bool bAudio = true;
    bool bVideo = true;
    bool bData = false;
    // Consulted only while FeedId is 0; a feed that was named explicitly is followed regardless.
    bool bAutoSubscribe = true;
    std::string JanusIp;
    std::string SdkTag;
    // Takes the place of the socket write when set. It runs under SendMutex, which is not
    // recursive, so it must not send anything itself, and it is reached only while bConnected is
    // true.
    std::function<void(const std::string& Text)> SendHookForTesting;

    FRTCObserverGate Observer;
    // sendMessage tests it under SendMutex, and the paths that end a link clear it under that
    // mutex; the timers read it without.
    std::atomic<bool> bConnected{false};
    // Cleared before each keepalive and set by any "ack", whichever request it belongs to.
    std::atomic<bool> bKeepAliveAcked{false};
    // Publishers whose display contains "web_listener". The map serves as a set; its value carries
    // nothing.
    std::map<uint64_t, int> WebListeners;
    // True once the login has failed, closed or been ended. Connect clears it, which is why
    // LoginLive compares the number as well.
    std::atomic<bool> bStopped{false};
    std::unordered_map<std::string, std::unique_ptr<RtcJanusTransaction>> Transactions;
    // Keyed by the handle id that the server names as "sender" in its events.
    std::unordered_map<uint64_t, std::unique_ptr<RtcJanusHandle>> Handles;
    // Feeds subscribed to in this login, so that a list naming them again
    // does not attach again.
    std::set<uint64_t> SubscribedFeeds;
    bool bSubscribeLimitLogged = false;
    // Guards Transactions, Handles, WebListeners, SubscribedFeeds and bSubscribeLimitLogged. It
    // must be free when a callback runs, because callbacks enter new requests and handles.
    mutable std::mutex TableMutex;
    // The websocket is given this member's address, so it has to stay put and alive as long as the
    // websocket does; the end hook's hold on the core sees to that.
    rtc_user_binding Binding;
    // Stays set after a remote close, until Disconnect takes it. Read and written under SendMutex,
    // as Wsi is.
    rtc_context_with_flag* Context = nullptr;
    struct lws* Wsi = nullptr;
    std::string Url;

    static int OnRTCSocketEvent(struct lws* Wsi, int Reason, void* User, void* Data, size_t Len);
    void ConnectTimeoutWatch(uint64_t Login);
    void ReportUnusableUrl(uint64_t Login);
    void KeepAliveLoop(uint64_t Login);
    void FeedIdTimeoutWatch(uint64_t Login);
    void StartThread(void (FCore::*Body)(uint64_t), uint64_t Login);
    // Sleeps Steps steps; false as soon as this login has stopped.
    bool SleepSteps(int Steps, uint64_t Login);
    // Both tests are needed. When a timer of login 1 wakes after login 2 has begun, bStopped is
    // false again and only 2 != 1 tells it to stop.
    bool LoginLive(uint64_t Login) const { return !bStopped && CurrentLogin == Login; }

    std::string NewTransactionId();
    // Enters the request as pending and sends it; false (and nothing kept)
    // when the table is full or nothing was written.
    bool SendPending(Json::Value& Request, RtcJanusTransaction::FCallback Success,
                     RtcJanusTransaction::FCallback Error);
    // False when the handle table is full.
    bool EnterHandle(std::unique_ptr<RtcJanusHandle> Handle);
    // The automatic subscription of a listed publisher: once per feed and login.
    void AutoSubscribe(uint64_t Feed, const std::string& Display);
    // Error callback of the login chain: logs and reports the failure.
    RtcJanusTransaction::FCallback ChainError(const char* Step);
    // A "success" whose plugin data carries an error; true when reported.
    bool ReportPluginError(const char* Step, const Json::Value& Reply);
    void OnSessionReply(Json::Value& Reply);
    void OnRoomCreated(Json::Value& Reply);
    void OnListenerAttached(uint64_t Feed, Json::Value& Reply);
    void InstallListenerJsep(RtcJanusHandle& Handle);
    int64_t UserIdNumber() const;

    FTimeouts Timeouts;
    // Serialises the connected test and the enqueue of a write with the close.
    std::mutex SendMutex;
    // Each login gets its own number: events and timers of an earlier one are ignored.
    std::atomic<uint64_t> CurrentLogin{0};
    // The one context whose events are accepted; null shuts all of them out.
    std::atomic<struct lws_context*> ActiveLws{nullptr};
    // Set once in Shutdown and never cleared; from then on websocket events are ignored.
    std::atomic<bool> bDestroying{false};
    // Timer threads, and websocket contexts still ending, that use this core.
    std::mutex ThreadsMutex;
    // Notified when either count below falls; both are guarded by ThreadsMutex.
    std::condition_variable ThreadsCv;
    int LiveThreads = 0;
    int EndingContexts = 0;
    // Until when the end of the last login is waited for.
    std::chrono::steady_clock::time_point EndDeadline{};
    // The websocket service thread that last called back.
    std::atomic<std::thread::id> ServiceThread{};
    std::mutex RandMutex;
};

FRTCConnection::FCore::FCore(IRTCConnectionObserver& InObserver) : Observer(InObserver)
{
    // Mixing the address with the clock gives cores created within the same second different
    // seeds.
    srand(static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) + static_cast<uintptr_t>(time(nullptr))));
}

FRTCConnection::FCore::~FCore()
{
    // The last thread that held the core has let go: nothing runs in it any more.
    ResetLoginTables();
}

void FRTCConnection::FCore::Shutdown()
{
    // The owner is going: no report of the last login may reach it.
    bDestroying = true;
    // Closed before Disconnect, because ending the link brings close reports that must not reach
    // an owner in destruction.
    Observer.Close();
    // One deadline serves both waits below, so together they do not take twice the bound.
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeouts.StopBoundMs);
    Disconnect();
    const bool ObserverIdle = Observer.WaitIdle(Deadline);
    // Called from one of our own threads (inside an observer call), that
    // thread and its websocket cannot end before this returns.
    const int Own = tCurrentCore == this ? 1 : 0;
    // On the websocket's own thread its context cannot finish ending before this returns, so
    // waiting for it would only use up the bound.
    const bool OnService = std::this_thread::get_id() == ServiceThread.load();
    std::unique_lock<std::mutex> Lock(ThreadsMutex);
    // wait_until returns the last result of the test, so work that finishes right at the deadline
    // still counts as done.
    const bool ThreadsDone = ThreadsCv.wait_until(
        Lock, Deadline, [&] { return LiveThreads <= Own && (OnService || EndingContexts == 0); });
    if (!ObserverIdle || !ThreadsDone)
        EG_LOG(LogDefault, Error,
               "FRTCConnection: still in use after %d ms (%d threads, %d websocket contexts ending%s); its "
               "state stays allocated until they end",
               Timeouts.StopBoundMs, LiveThreads, EndingContexts, ObserverIdle ? "" : ", an observer call running");
}

// Runs Body on a detached thread and keeps count of it. Detached threads cannot be joined, so
// LiveThreads and ThreadsCv are what Shutdown waits on.
void FRTCConnection::FCore::StartThread(void (FCore::*Body)(uint64_t), uint64_t Login)
{
    {
        // Counted before the thread exists; counted inside it, a Shutdown in between would see
        // zero and not wait.
        std::lock_guard<std::mutex> Lock(ThreadsMutex);
        ++LiveThreads;
    }
    // The thread holds the core: it may outlive the owner's object.
    std::thread([Self = shared_from_this(), Body, Login] {
        // Lets Shutdown see that it was called from this thread, for instance by an observer that
        // destroys the connection, and leave this thread out of its wait.
        tCurrentCore = Self.get();
        (Self.get()->*Body)(Login);
        // The lock is a local of the body while Self is a capture, so the mutex is released before
        // the last reference can destroy the core that contains it.
        std::lock_guard<std::mutex> Lock(Self->ThreadsMutex);
        --Self->LiveThreads;
        Self->ThreadsCv.notify_all();
    }).detach();
}

bool FRTCConnection::FCore::SleepSteps(int Steps, uint64_t Login)
{
    // Sleeps in slices so that a thread notices the end of its login within about one StepMs, not
    // after the whole interval. With Steps at 0 it returns true without testing the login.
    for (int I = 0; I < Steps; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Timeouts.StepMs));
        if (!LoginLive(Login))
            return false;
    }
    return true;
}

int64_t FRTCConnection::FCore::UserIdNumber() const
{
    // Leading digits count: "12ab" gives 12 and text without a number gives 0. Values out of range
    // are clamped by strtoll.
    return strtoll(UserId.c_str(), nullptr, 10);
}

std::string FRTCConnection::FCore::NewTransactionId()
{
    // Ids are drawn on timer threads, on the websocket thread and by callers; the mutex lets one
    // of them at a time use the generator.
    std::lock_guard<std::mutex> Lock(RandMutex);
    std::string Id(12, 'A');
    for (char& C : Id)
        C = kIdAlphabet[rand() % 62];
    return Id;
}

size_t FRTCConnection::FCore::PendingTransactions() const
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    return Transactions.size();
}

size_t FRTCConnection::FCore::HandleCount() const
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    return Handles.size();
}

bool FRTCConnection::FCore::HasHandle(uint64_t HandleId) const
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    return Handles.count(HandleId) != 0;
}

bool FRTCConnection::FCore::IsWebListener(uint64_t Id) const
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    return WebListeners.count(Id) != 0;
}

// ---- Login ----

void FRTCConnection::FCore::Connect(const std::string& ServerUrl)
{
    // A login still running is ended first; nothing of it acts on this one.
    ActiveLws = nullptr;
    // ActiveLws is already null, so the close reports caused by the Disconnect below are dropped
    // in OnRTCSocketEvent and the owner does not take a reconnect for a lost link.
    bool Running = false;
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        Running = Context != nullptr;
    }
    // Called after SendMutex is released, since Disconnect takes that mutex itself.
    if (Running)
        Disconnect();
    WaitForEndedContexts();
    // Nothing of an earlier login's requests and handles carries over.
    ResetLoginTables();

    // Each value is encoded on its own, after the fixed parameter names: room "a b" gives
    // "&roomname=a%20b".
    Url = ServerUrl + "?appid=" + PercentEncode(AppId) + "&roomname=" + PercentEncode(RoomName) +
          "&uid=" + PercentEncode(UserId) + "&token=" + PercentEncode(Token);
    EG_LOG(LogDefault, Log, "FRTCConnection::Connecting to: %s", MaskUrlToken(Url).c_str());

    Binding.user = this;
    Binding.callback = &FCore::OnRTCSocketEvent;
    // Raised before bStopped is cleared. In the other order a timer of the last login could wake
    // in between, find its own number still current and go on.
    uint64_t Login = ++CurrentLogin;
    bStopped = false;
    // A new login waits for its own feed.
    bFeedArrived = false;

    // A URL that names no host or a bad port cannot be connected to: that is
    // a connection error at once, not a wait for the login time-out.
    FRtcUrlParts Parts;
    // Checks the complete URL, the same text that is handed to the connect below.
    const bool Usable = rtc_split_url(Url, Parts);
    if (!Usable)
        EG_LOG(LogDefault, Error, "FRTCConnection::Connecting failed: no host or a bad port in %s",
               MaskUrlToken(Url).c_str());
    rtc_context_with_flag* NewContext = Usable ? zarnu_rtc_init_context(CaFile.c_str()) : nullptr;
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        bConnected = false;
        Context = NewContext;
        Wsi = nullptr;
        // Has to be set before zarnu_rtc_connect, or an early open event would be taken for one of
        // an earlier login and dropped.
        ActiveLws = NewContext ? NewContext->context : nullptr;
    }
    // Reported before the connect: the websocket may open before it returns.
    set_healthy_status_rtc(2);
    if (!Usable) {
        // Reported from a thread of its own, so the owner is not called back from inside its own
        // call to Connect.
        StartThread(&FCore::ReportUnusableUrl, Login);
        return;
    }
    // A private copy, as the connect takes a pointer to writable text; Url stays intact for
    // GetUrl.
    std::string UrlText = Url;
    lws* NewWsi = zarnu_rtc_connect(NewContext, UrlText.data(), &Binding);
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        // An event handler may have begun another login by now; its websocket must not be replaced
        // by this older one.
        if (CurrentLogin == Login)
            Wsi = NewWsi;
    }
    // Started last; it ends by itself as soon as the link is open or the login has stopped.
    StartThread(&FCore::ConnectTimeoutWatch, Login);
}

void FRTCConnection::FCore::ReportUnusableUrl(uint64_t Login)
{
    // As for a connection refused: the failure, then the end of the link.
    if (!LoginLive(Login))
        return;
    // This sets bStopped, yet the close report is still made: both belong to one failed login, so
    // the login is not tested again between them.
    OnRTCFailure();
    OnRTCClosed();
}

void FRTCConnection::FCore::ConnectTimeoutWatch(uint64_t Login)
{
    // Does not use SleepSteps because it must also end when the link opens. The limit is
    // LoginSteps times StepMs: 100 steps of 100 ms would be logged as 10s.
    for (int I = 0; I < Timeouts.LoginSteps; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Timeouts.StepMs));
        if (bConnected || !LoginLive(Login))
            return;
    }
    // Covers LoginSteps at 0, where the loop has tested nothing.
    if (bConnected || !LoginLive(Login))
        return;
    // The time-out is only reported; the websocket is left alone and bStopped stays false, so a
    // link that opens later is still handled.
    set_healthy_status_rtc(0);
    EG_LOG(LogDefault, Log, "FRTCConnection::Connecting RTC Timeout: %ds.",
           Timeouts.LoginSteps * Timeouts.StepMs / 1000);
    Observer.onRTCLoginTimeout();
}

// Entry point for events of the websocket, called on its service thread. An event passes only if
// the core is not being destroyed and its context is the active one. It always returns 0, whatever
// the handlers did.
int FRTCConnection::FCore::OnRTCSocketEvent(lws* EventWsi, int Reason, void* User, void* Data, size_t Len)
{
    auto* Self = static_cast<FCore*>(User);
    if (!Self || Self->bDestroying)
        return 0;
    // Reports of an earlier login's websocket do not reach this one.
    if (!EventWsi || lws_get_context(EventWsi) != Self->ActiveLws.load())
        return 0;
    // Remembered so that Shutdown and WaitForEndedContexts can tell when they are called from
    // inside an event and must not wait for this thread.
    Self->ServiceThread = std::this_thread::get_id();
    if (Reason == 3) {
        // The connection may open before the connecting thread has stored it.
        std::lock_guard<std::mutex> Lock(Self->SendMutex);
        // createSession, called from OnRTCOpen below, already writes to Wsi, so it has to be
        // stored before the dispatch.
        Self->Wsi = EventWsi;
    }
    // 8 delivers received text, 3 an open link, 1 a failed connect, and 4 and 30 its end. Other
    // reasons are ignored.
    switch (Reason) {
    case 8:
        // Data is copied with its length because it need not end in a zero byte, and tokens are
        // masked before the text is logged.
        EG_LOG(LogDefault, Log, "velk: rx %d '%s'", static_cast<int>(Len),
               MaskJsonTokens(std::string(static_cast<const char*>(Data), Len)).c_str());
        Self->OnRTCMessage(static_cast<const unsigned char*>(Data), static_cast<uint32_t>(Len));
        break;
    case 3:
        Self->OnRTCOpen();
        break;
    case 1:
        Self->OnRTCFailure();
        break;
    case 4:
    case 30:
        Self->OnRTCClosed();
        break;
    default:
        break;
    }
    return 0;
}

void FRTCConnection::FCore::OnRTCOpen()
{
    // The health status is 2 while connecting, 1 once the link is open and 0 after a failure, a
    // close or a time-out.
    set_healthy_status_rtc(1);
    // Must come before createSession, whose request sendMessage would otherwise refuse.
    bConnected = true;
    // Tells the owner that the link is open; the session and the room do not exist yet.
    Observer.onRTCLoginOK();
    createSession();
}

void FRTCConnection::FCore::OnRTCFailure()
{
    // Set first, so that timers stop at their next test and do not act on a login that is being
    // cleared.
    bStopped = true;
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        bConnected = false;
    }
    // Pending requests are dropped without running their callbacks; the owner learns of the loss
    // from the report below instead.
    ResetLoginTables();
    set_healthy_status_rtc(0);
    // Called after the state is settled, so an observer that calls Connect from here starts from
    // cleared tables.
    Observer.onRTCLoginError();
}

void FRTCConnection::FCore::OnRTCClosed()
{
    bStopped = true;
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        bConnected = false;
    }
    // The context itself is not ended here; Context stays set for the next Disconnect or Connect
    // to end it.
    ResetLoginTables();
    set_healthy_status_rtc(0);
    Observer.onRTCConnectError();
    Observer.OnCirrusDisconnected();
}

void FRTCConnection::FCore::Disconnect()
{
    // Ends the current login. It takes the link out under the lock, hands the context over to be
    // ended, waits where it may, then clears the tables.
    bStopped = true;
    rtc_context_with_flag* Old = nullptr;
    bool WasConnected = false;
    {
        // Taking Context and leaving null makes the hand-over happen once: a second caller finds
        // nothing to end. From here on sendMessage refuses to write.
        std::lock_guard<std::mutex> Lock(SendMutex);
        Old = Context;
        Context = nullptr;
        Wsi = nullptr;
        WasConnected = bConnected.exchange(false);
    }
    if (Old) {
        // The context ends on its own thread, and its close reports follow
        // as for a remote close. The end hook holds the core until the
        // websocket can call back no more.
        const bool OnServiceThread = rtc_is_service_thread(Old);
        // Read now, because Old is given away below and must not be used after that.
        lws_context* Ended = Old->context;
        {
            // One bound for the whole end of this login: this wait and the
            // next login's wait for it share it.
            std::lock_guard<std::mutex> Lock(ThreadsMutex);
            // Counted before rtc_end_context, since the hook that lowers the count runs on another
            // thread and may come at once.
            ++EndingContexts;
            EndDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeouts.StopBoundMs);
        }
        // Capturing the shared pointer keeps the core, and with it Binding, alive until the
        // context has ended, even if the owner's object is gone by then.
        rtc_end_context(Old, [Self = shared_from_this()] {
            std::lock_guard<std::mutex> Lock(Self->ThreadsMutex);
            --Self->EndingContexts;
            Self->ThreadsCv.notify_all();
        });
        // On the service thread a wait could not succeed, since the context ends on that very
        // thread; the close reports then arrive after this returns.
        if (!OnServiceThread) {
            // Off the service thread the reports arrive before this returns,
            // so none of them can reach the owner's next login. The wait is
            // bounded in case the owner's handlers wait for this caller;
            // whatever of this login comes later is dropped.
            WaitForContexts("Disconnect");
            // Clears only if this context is still the active one. A handler may have begun a new
            // login during the wait, and that login's context must stay.
            ActiveLws.compare_exchange_strong(Ended, nullptr);
        }
    }
    // This login's requests and handles end with it.
    ResetLoginTables();
    // Only a link that was up changes the status here; a failed or closed one has set it to 0
    // already.
    if (WasConnected)
        set_healthy_status_rtc(0);
}

bool FRTCConnection::FCore::WaitForContexts(const char* Who)
{
    // EndDeadline is a fixed point in time, so a second wait for the same login gets only what the
    // first left over. Before the first login it lies in the past, but the count is 0 then and the
    // wait returns true at once.
    std::unique_lock<std::mutex> Lock(ThreadsMutex);
    if (ThreadsCv.wait_until(Lock, EndDeadline, [&] { return EndingContexts == 0; }))
        return true;
    EG_LOG(LogDefault, Error,
           "FRTCConnection::%s: %d websocket contexts still ending after %d ms; their reports are dropped", Who,
           EndingContexts, Timeouts.StopBoundMs);
    return false;
}

void FRTCConnection::FCore::WaitForEndedContexts()
{
    // libwebsockets 4.1 leaks the TLS state of a context destroyed while
    // another one lives, so a new login lets the last one end first. The
    // wait is bounded, and skipped on the service thread of the context
    // that ends (it cannot end while we wait on it there).
    if (std::this_thread::get_id() == ServiceThread.load())
        return;
    // The result is not needed: when the bound passes, the new login goes ahead and ActiveLws
    // keeps the old context's reports out.
    WaitForContexts("WaitForEndedContexts");
}

void FRTCConnection::FCore::ResetLoginTables()
{
    // Swapping empties the tables in one step under the lock, and the old records are destroyed
    // when these locals go out of scope. A callback running at that moment is not disturbed, as
    // OnRTCMessage and OnEvent work on records of their own.
    decltype(Transactions) OldTransactions;
    decltype(Handles) OldHandles;
    {
        std::lock_guard<std::mutex> Lock(TableMutex);
        OldTransactions.swap(Transactions);
        OldHandles.swap(Handles);
        WebListeners.clear();
        SubscribedFeeds.clear();
        bSubscribeLimitLogged = false;
    }
    // Released outside the lock: a record's callbacks may hold anything.
}

// ---- Send path ----

bool FRTCConnection::FCore::sendMessage(Json::Value& Request)
{
    // Serialised before the lock is taken, so a large description does not hold up other senders
    // or Disconnect.
    std::string Text = Serialize(Request);
    {
        // The test and the write share one lock with Disconnect, which clears bConnected and Wsi
        // under it; so no write can begin on a websocket that is already being ended.
        std::lock_guard<std::mutex> Lock(SendMutex);
        if (!bConnected)
            return false;
        if (SendHookForTesting)
            SendHookForTesting(Text);
        else
            zarnu_rtc_send_data(Wsi, Text.data(), static_cast<int>(Text.size()));
    }
    // Logged after the write and with tokens masked, as the join requests carry one.
    EG_LOG(LogDefault, Log, "velk: tx %d '%s'", static_cast<int>(Text.size()), MaskJsonTokens(Text).c_str());
    // True means that the text was handed to the websocket, not that the server has received it.
    return true;
}

bool FRTCConnection::FCore::SendPending(Json::Value& Request, RtcJanusTransaction::FCallback Success,
                                        RtcJanusTransaction::FCallback Error)
{
    auto Record = std::make_unique<RtcJanusTransaction>();
    Record->Id = NewTransactionId();
    Record->Success = std::move(Success);
    Record->Error = std::move(Error);
    // Kept apart because the record moves into the table before the id is used for the last time.
    std::string Id = Record->Id;
    {
        std::lock_guard<std::mutex> Lock(TableMutex);
        // With 1024 requests waiting, the next one is refused, so a server that never answers
        // cannot make the table grow without end.
        if (Transactions.size() >= kMaxPendingTransactions) {
            EG_LOG(LogDefault, Error, "FRTCConnection: %zu requests already wait for a reply; %s not sent",
                   Transactions.size(), FindPath(Request, {"janus"}) ? Request["janus"].asCString() : "request");
            return false;
        }
        // Entered before sending: the reply may arrive on the websocket thread before sendMessage
        // returns and must find its record.
        Transactions.emplace(Id, std::move(Record));
    }
    Request["transaction"] = Id;
    if (sendMessage(Request))
        return true;
    // Never sent, so never answered: it must not stay pending.
    {
        std::lock_guard<std::mutex> Lock(TableMutex);
        Transactions.erase(Id);
    }
    // For the log only: the plugin request such as "create" says more than "message", and requests
    // without a body fall back to their "janus" kind, such as "attach".
    const Json::Value* Kind = FindPath(Request, {"body", "request"});
    if (!Kind)
        Kind = FindPath(Request, {"janus"});
    EG_LOG(LogDefault, Warning, "FRTCConnection: no link to the room server; %s not sent",
           Kind && Kind->isString() ? Kind->asCString() : "request");
    return false;
}

bool FRTCConnection::FCore::EnterHandle(std::unique_ptr<RtcJanusHandle> Handle)
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    // An id already in the map needs no new slot, so it passes even when the map is full.
    if (Handles.size() >= kMaxHandles && !Handles.count(Handle->HandleId)) {
        EG_LOG(LogDefault, Error, "FRTCConnection: %zu handles already; handle %llu not kept", Handles.size(),
               static_cast<unsigned long long>(Handle->HandleId));
        return false;
    }
    // An id already known in this login keeps its record.
    Handles.emplace(Handle->HandleId, std::move(Handle));
    // Also true when the id was known, so the caller goes on with its join.
    return true;
}

// Leaves no pending record, because the answer is an "ack", which OnRTCMessage notes in a flag
// without matching the transaction.
void FRTCConnection::FCore::keepAlive()
{
    Json::Value Request = FromTemplate(kKeepAliveTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    Request["transaction"] = NewTransactionId();
    sendMessage(Request);
}

void FRTCConnection::FCore::KeepAliveLoop(uint64_t Login)
{
    // The first keepalive goes out one full interval after the session request.
    if (!SleepSteps(Timeouts.KeepAliveSteps, Login))
        return;
    while (bConnected && LoginLive(Login)) {
        // Cleared before sending; cleared afterwards, it could wipe out an ack that came back
        // quickly.
        bKeepAliveAcked = false;
        keepAlive();
        if (!SleepSteps(Timeouts.KeepAliveSteps, Login))
            return;
        // The ack has one interval to arrive. A single miss reports the loss and ends the loop,
        // but the websocket is not closed here.
        if (!bKeepAliveAcked) {
            Observer.OnCirrusDisconnected();
            return;
        }
    }
}

// Expects no reply: the transaction id is fresh but no record is entered, so an answer to it is
// ignored.
void FRTCConnection::FCore::sendLog(std::string Text)
{
    Json::Value Request = FromTemplate(kSdkLogTemplate);
    Request["log"] = Text;
    Request["session_id"] = Json::UInt64(SessionId);
    Request["id"] = Json::Int64(UserIdNumber());
    Request["transaction"] = NewTransactionId();
    sendMessage(Request);
}

// ---- Session, room and publisher requests ----

RtcJanusTransaction::FCallback FRTCConnection::FCore::ChainError(const char* Step)
{
    // Step is kept as a bare pointer, so it must be a string literal. this is captured bare as
    // well: the callback lives in the core's own table, where a shared pointer would keep the core
    // alive by itself.
    return [this, Step](Json::Value& Reply) {
        const Json::Value* Err = Find(Reply, "error");
        // A reply without an "error" object is still reported, with code 0 and an empty reason.
        int Code = static_cast<int>(ReadInt64(Err ? Find(*Err, "code") : nullptr, "error.code"));
        std::string Reason = ReadText(Err ? Find(*Err, "reason") : nullptr, "error.reason");
        EG_LOG(LogDefault, Error, "FRTCConnection::%s failed: %d %s", Step, Code, Reason.c_str());
        Observer.onRTCError(Code, Reason);
    };
}

// The service can accept a message while the plugin refuses it. Such a reply comes as "success",
// so the callback has to look into plugindata.data; the presence of "error" decides, not the code.
bool FRTCConnection::FCore::ReportPluginError(const char* Step, const Json::Value& Reply)
{
    const Json::Value* Data = FindPath(Reply, {"plugindata", "data"});
    if (!Data || !Find(*Data, "error"))
        return false;
    int Code = static_cast<int>(ReadInt64(Find(*Data, "error_code"), "error_code"));
    std::string Text = ReadText(Find(*Data, "error"), "error");
    EG_LOG(LogDefault, Error, "FRTCConnection::%s failed: %d %s", Step, Code, Text.c_str());
    Observer.onRTCError(Code, Text);
    return true;
}

// First link of a chain in which each success callback sends the next request: session, handle,
// room, join. A failed step is reported by ChainError and nothing further is sent.
void FRTCConnection::FCore::createSession()
{
    Json::Value Request = FromTemplate(kCreateSessionTemplate);
    // Optional members are added only when set, so the service does not see them empty.
    if (!JanusIp.empty())
        Request["janusIp"] = JanusIp;
    if (!SdkTag.empty())
        Request["sdktag"] = SdkTag;
    Request["userevent"] = true;
    Request["sessionevent"] = true;
    SendPending(Request, [this](Json::Value& Reply) { OnSessionReply(Reply); }, ChainError("createSession"));
    // Needs no check that the request went out: without a link the loop ends after its first
    // interval.
    StartThread(&FCore::KeepAliveLoop, CurrentLogin);
}

void FRTCConnection::FCore::OnSessionReply(Json::Value& Reply)
{
    // From here on every request names this session; a reply without an id stores 0.
    SessionId = ReadId(FindPath(Reply, {"data", "id"}), "data.id");
    if (ReadBool(Find(Reply, "standalone"), "standalone"))
        bStandalone = true;
    publisherCreateHandle();
}

// Attaches the first handle of the login. Despite the name it serves listeners as well;
// OnRoomCreated decides what the handle is for.
void FRTCConnection::FCore::publisherCreateHandle()
{
    Json::Value Request = FromTemplate(kAttachTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    SendPending(
        Request, [this](Json::Value& Reply) { createRoom(ReadId(FindPath(Reply, {"data", "id"}), "data.id")); },
        ChainError("publisherCreateHandle"));
}

void FRTCConnection::FCore::createRoom(uint64_t HandleId)
{
    Json::Value Request = FromTemplate(kCreateRoomTemplate);
    Json::Value& Body = Request["body"];
    Body["id"] = Json::Int64(UserIdNumber());
    Body["room_name"] = RoomName;
    Body["description"] = RoomName + " VELKProxy";
    Body["app_id"] = AppId;
    // In this mode the room is chosen by number: RoomName "1234" gives room 1234 and "room_name"
    // is left out. A name without leading digits gives room 0.
    if (bStandalone) {
        RoomId = static_cast<uint64_t>(strtoll(RoomName.c_str(), nullptr, 10));
        Body["room"] = Json::UInt64(RoomId);
        Body.removeMember("room_name");
    }
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    SendPending(Request, [this](Json::Value& Reply) { OnRoomCreated(Reply); }, ChainError("createRoom"));
}

void FRTCConnection::FCore::OnRoomCreated(Json::Value& Reply)
{
    // Stops the chain here, since without a room there is nothing to join.
    if (ReportPluginError("createRoom", Reply))
        return;
    uint64_t HandleId = ReadId(Find(Reply, "sender"), "sender");
    // Stored before the join below, which sends it.
    RoomId = ReadId(FindPath(Reply, {"plugindata", "data", "room"}), "plugindata.data.room");
    auto Handle = std::make_unique<RtcJanusHandle>();
    Handle->HandleId = HandleId;
    Handle->FeedId = FeedId;
    if (bPublisher) {
        Handle->OnJoined = [this](RtcJanusHandle& H) { Observer.onPublisherJoined(H.HandleId); };
        Handle->OnJsep = [this](RtcJanusHandle& H, Json::Value& Event) {
            // A copy, since the observer takes a non-const reference. The member exists: OnEvent
            // calls OnJsep only for events that have it.
            Json::Value Jsep = Event["jsep"];
            Observer.onPublisherRemoteJsep(H.HandleId, Jsep);
        };
    } else if (bListener) {
        InstallListenerJsep(*Handle);
    }
    // Entered before the join goes out, so the event that answers it finds the handle's callbacks.
    EnterHandle(std::move(Handle));
    if (bPublisher) {
        publisherJoinRoom(HandleId);
    } else if (bListener) {
        subscriberJoinRoom(HandleId, FeedId);
        // Only a pure listener waits for a feed with a time limit; a publisher that also listens
        // does not start this watch.
        StartThread(&FCore::FeedIdTimeoutWatch, CurrentLogin);
    }
}

// The answer is an event whose "videoroom" is "joined", which reaches the owner as
// onPublisherJoined; the owner then supplies the offer.
void FRTCConnection::FCore::publisherJoinRoom(uint64_t HandleId)
{
    Json::Value Request = FromTemplate(kPublisherJoinTemplate);
    Json::Value& Body = Request["body"];
    Body["room"] = Json::UInt64(RoomId);
    Body["display"] = DisplayName;
    Body["id"] = Json::Int64(UserIdNumber());
    Body["room_name"] = RoomName;
    Body["app_id"] = AppId;
    Body["token"] = Token;
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

void FRTCConnection::FCore::publisherCreateOffer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Offer)
{
    std::string Sdp;
    // Nothing is sent without a usable offer; the failure is only logged. Offer is just read here,
    // so its owner keeps it.
    if (!Offer || !Offer->ToString(&Sdp)) {
        EG_LOG(LogDefault, Error, "publisherCreateOffer: no offer to send");
        return;
    }
    Json::Value Request = FromTemplate(kPublisherConfigureTemplate);
    // Replace the template's fixed values with what the owner chose to send.
    Request["body"]["audio"] = bAudio;
    Request["body"]["video"] = bVideo;
    Request["body"]["data"] = bData;
    Request["jsep"]["sdp"] = Sdp;
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

void FRTCConnection::FCore::trickleCandicate(uint64_t, const webrtc::IceCandidateInterface*)
{
    // Single candidates are not sent: the descriptions carry them.
}

// Tells the service that no candidates will follow, so that it does not wait for single ones.
void FRTCConnection::FCore::trickleCandicateComplete(uint64_t HandleId)
{
    Json::Value Request = FromTemplate(kTrickleCompleteTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

// ---- Received messages ----

void FRTCConnection::FCore::OnRTCMessage(const unsigned char* Data, uint32_t Len)
{
    // Drops what still arrives once the link is marked as down, when the tables are already
    // cleared.
    if (!bConnected || !Data)
        return;
    const char* Text = reinterpret_cast<const char*>(Data);
    // The text ends at the first zero byte or at Len, whichever comes first, so a buffer without a
    // terminator is not read past its end.
    size_t Size = strnlen(Text, Len);
    Json::Value Message;
    if (!ParseJson(Text, Text + Size, Message)) {
        EG_LOG(LogDefault, Warning, "FRTCConnection: a room message of %zu bytes is no JSON; dropped", Size);
        return;
    }
    const Json::Value* Kind = Find(Message, "janus");
    if (!Kind || !Kind->isString()) {
        EG_LOG(LogDefault, Warning, "FRTCConnection: a room message without a \"janus\" kind; dropped");
        return;
    }
    const std::string Janus = Kind->asString();

    if (Janus == "success" || Janus == "error") {
        const Json::Value* T = Find(Message, "transaction");
        // Without a transaction text the reply cannot be matched to a request.
        if (!T || !T->isString())
            return;
        // The record leaves the table before its callback runs. So a repeated reply does nothing,
        // and the callback can enter the next request, for which it needs TableMutex itself.
        std::unique_ptr<RtcJanusTransaction> Record;
        {
            std::lock_guard<std::mutex> Lock(TableMutex);
            auto It = Transactions.find(T->asString());
            // No such record: the answer to a request sent with a fixed id, or one that belongs to
            // a login already cleared.
            if (It == Transactions.end())
                return;
            Record = std::move(It->second);
            Transactions.erase(It);
        }
        auto& Callback = Janus == "success" ? Record->Success : Record->Error;
        // May be empty: the attribute requests give no error callback, so their failures end here.
        if (Callback)
            Callback(Message);
    } else if (Janus == "event") {
        OnEvent(Message);
    } else if (Janus == "ack") {
        // Not matched to a transaction: any ack shows that the server still answers.
        bKeepAliveAcked = true;
    } else if (Janus == "sessionevent") {
        OnSessionEvent(Message);
    } else if (Janus == "webrtcup") {
        // The handle is not named to the observer: these reports pass 0 for it.
        Observer.onRTCWebrtcUp(0);
    } else if (Janus == "media") {
        bool Receiving = ReadBool(Find(Message, "receiving"), "receiving");
        std::string Type = ReadText(Find(Message, "type"), "type");
        // 0 stands for video and 1 for everything else. Only the beginning is compared, so
        // "video-2" counts as video too.
        Observer.onRTCMediaStreamingEvent(0, Type.rfind("video", 0) == 0 ? 0 : 1, Receiving);
    } else if (Janus == "hangup") {
        Observer.onRTCHangUp(0);
    }
}

// Sorts a plugin event by testing for its members in a fixed order: leaving, unpublished, the
// handle's callbacks, slow link, error, and last the publisher list. Most cases return, so the
// order decides when an event carries several of these.
void FRTCConnection::FCore::OnEvent(Json::Value& Message)
{
    if (!Find(Message, "sender")) {
        EG_LOG(LogDefault, Log, "Missing sender...");
        return;
    }
    // Stands in when the event has no data object, so the lookups below find nothing and need no
    // null test.
    static const Json::Value Empty(Json::objectValue);
    const Json::Value* DataPtr = FindPath(Message, {"plugindata", "data"});
    const Json::Value& Data = DataPtr && DataPtr->isObject() ? *DataPtr : Empty;

    // Leaving publisher.
    uint64_t Leaving = ReadId(Find(Data, "leaving"), "leaving");
    if (Leaving != 0) {
        bool WebListener = false;
        {
            std::lock_guard<std::mutex> Lock(TableMutex);
            // erase tells whether the id was a known web listener; the departure of one is not
            // reported to the owner.
            WebListener = WebListeners.erase(Leaving) != 0;
            // Should it come back, it is subscribed again.
            SubscribedFeeds.erase(Leaving);
        }
        if (WebListener) {
            EG_LOG(LogDefault, Log, "web_listener found: %lld.", static_cast<long long>(Leaving));
            return;
        }
        Observer.onLeaving(Leaving);
        return;
    }

    // Unpublished.
    if (const Json::Value* Unpublished = Find(Data, "unpublished")) {
        std::string Text;
        // The member is either "ok" or a feed id as text or number; asString brings all of them to
        // text, so 42 becomes "42" and is read back as 42 below.
        if (Unpublished->isString() || Unpublished->isInt64() || Unpublished->isUInt64())
            Text = Unpublished->asString();
        else
            LogBadType("unpublished");
        if (Text == "ok") {
            Observer.onUnpublished();
            return;
        }
        uint64_t Id = static_cast<uint64_t>(strtoll(Text.c_str(), nullptr, 10));
        {
            std::lock_guard<std::mutex> Lock(TableMutex);
            // Forgotten so that the feed is subscribed again when a later list names it. Text that
            // is no number gives 0, which is never in the set.
            SubscribedFeeds.erase(Id);
        }
        // Only the followed feed counts as leaving. For another one the method goes on, as the
        // event may hold more.
        if (Id != 0 && Id == FeedId) {
            Observer.onLeaving(Id);
            return;
        }
    }

    // The handle's callbacks.
    uint64_t Sender = ReadId(Find(Message, "sender"), "sender");
    // A copy of the record, so the callbacks run without TableMutex and survive a table reset on
    // another thread.
    std::unique_ptr<RtcJanusHandle> Handle;
    {
        std::lock_guard<std::mutex> Lock(TableMutex);
        auto It = Handles.find(Sender);
        if (It != Handles.end())
            Handle = std::make_unique<RtcJanusHandle>(*It->second);
    }
    std::string VideoRoom = ReadText(Find(Data, "videoroom"), "videoroom");
    if (!Handle) {
        EG_LOG(LogDefault, Log, "janus handle is null");
    } else {
        // Does not return: a "joined" event also lists the publishers already in the room, which
        // are handled further down.
        if (VideoRoom == "joined" && Handle->OnJoined)
            Handle->OnJoined(*Handle);
        if (Handle->OnJsep && Find(Message, "jsep")) {
            uint64_t Id = ReadId(Find(Data, "id"), "id");
            // The description belongs to the followed feed, so the time-out for its arrival no
            // longer applies.
            if (Id != 0 && Id == FeedId)
                bFeedArrived = true;
            Json::Value Copy = Message;
            Handle->OnJsep(*Handle, Copy);
            // An event with a description is finished here; its other members are not looked at.
            return;
        }
    }

    // Listener NACK report.
    if (Contains(VideoRoom, "listener_slow_link")) {
        if (const Json::Value* Nacks = Find(Data, "nacks")) {
            // Tested here because ReadInt64 turns a wrong type into 0, which would be reported as
            // a count of zero.
            if (Nacks->isInt64() || Nacks->isUInt64()) {
                int64_t N = ReadInt64(Nacks, "nacks");
                EG_LOG(LogDefault, Log, "listener_slow_link %lld.", static_cast<long long>(N));
                Observer.onListenerNACKs(N);
            } else {
                LogBadType("nacks");
            }
        }
        return;
    }

    // Error reply.
    if (Find(Message, "transaction") && Find(Data, "error")) {
        // This is where join and configure errors are reported: those requests have no pending
        // record whose error callback could do it.
        int Code = static_cast<int>(ReadInt64(Find(Data, "error_code"), "error_code"));
        std::string Text = ReadText(Find(Data, "error"), "error");
        EG_LOG(LogDefault, Error, "room service error %d: %s", Code, Text.c_str());
        Observer.onRTCError(Code, Text);
        return;
    }

    // Publishers.
    struct FPublisher {
        uint64_t Id;
        // Keeps a missing display apart from an empty one; entries without one are not announced
        // to the owner but can still be subscribed.
        bool HasDisplay;
        std::string Display;
    };
    // The list is read and checked once, then used by both the announcements and the subscriptions
    // below.
    std::vector<FPublisher> List;
    if (const Json::Value* Publishers = Find(Data, "publishers")) {
        if (Publishers->isArray()) {
            for (const Json::Value& Entry : *Publishers) {
                if (!Entry.isObject()) {
                    LogBadType("publishers entry");
                    continue;
                }
                const Json::Value* Display = Find(Entry, "display");
                if (Display && !Display->isString()) {
                    LogBadType("display");
                    // Treated as missing, so the entry itself is kept.
                    Display = nullptr;
                }
                List.push_back({ReadId(Find(Entry, "id"), "id"), Display != nullptr,
                                Display ? Display->asString() : std::string()});
            }
        } else {
            LogBadType("publishers");
        }
    }
    for (FPublisher& P : List) {
        if (!P.HasDisplay)
            continue;
        EG_LOG(LogDefault, Log, "publisher: %s.", P.Display.c_str());
        // A copy, because the observer may change the text it is given and P.Display is still
        // needed below.
        std::string Display = P.Display;
        Observer.onRTCFeedComing(P.Id, Display);
        if (Contains(P.Display, "web_listener")) {
            EG_LOG(LogDefault, Log, "publisher web_listen: %s.\n", P.Display.c_str());
            // Locked only now, after the observer call, so the owner may use the connection from
            // its handler.
            std::lock_guard<std::mutex> Lock(TableMutex);
            if (WebListeners.size() < kMaxSubscribedFeeds)
                WebListeners.emplace(P.Id, 1);
        }
    }

    // Subscriptions.
    if (!bListener)
        return;
    // Read once for the whole list. AutoSubscribe writes FeedId, but with 0 read here every
    // publisher of this list is still considered, not just the first.
    uint64_t Followed = FeedId;
    if (Followed == 0) {
        for (FPublisher& P : List) {
            if (P.HasDisplay)
                EG_LOG(LogDefault, Log, "publisher: %s", P.Display.c_str());
            if (bAutoSubscribe)
                AutoSubscribe(P.Id, P.HasDisplay ? P.Display : "noname");
        }
    } else if (bPublisher) {
        // Publishes and follows one feed: that feed gets a handle of its own here. A pure listener
        // needs nothing, as its first handle joined for the feed in OnRoomCreated.
        for (FPublisher& P : List) {
            if (P.HasDisplay)
                EG_LOG(LogDefault, Log, "publisher: %s", P.Display.c_str());
            if (P.Id == Followed)
                AutoSubscribe(P.Id, P.HasDisplay ? P.Display : "noname");
        }
    }
}

// ---- Listener flow ----

void FRTCConnection::FCore::InstallListenerJsep(RtcJanusHandle& Handle)
{
    // Shared by the first handle of a pure listener and by each handle attached later, so both
    // pass descriptions on in the same way.
    Handle.OnJsep = [this](RtcJanusHandle& H, Json::Value& Event) {
        Json::Value Jsep = Event["jsep"];
        Observer.subscriberHandleRemoteJsep(H.HandleId, Jsep);
    };
}

void FRTCConnection::FCore::subscriberCreateHandle(uint64_t Feed, const std::string&)
{
    // The feed asked for last becomes the followed one, which OnEvent and FeedIdTimeoutWatch
    // compare with.
    FeedId = Feed;
    if (Feed != 0) {
        std::lock_guard<std::mutex> Lock(TableMutex);
        // Marked before the request goes out, so a list that arrives before the reply does not
        // attach a second handle. 0 names no feed and is not marked.
        SubscribedFeeds.insert(Feed);
    }
    Json::Value Request = FromTemplate(kAttachTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    // Made beforehand so that the error callback can first undo the mark and then report as the
    // other steps do.
    RtcJanusTransaction::FCallback Report = ChainError("subscriberCreateHandle");
    SendPending(
        Request, [this, Feed](Json::Value& Reply) { OnListenerAttached(Feed, Reply); },
        [this, Feed, Report](Json::Value& Reply) {
            {
                // A later list may ask for it again.
                std::lock_guard<std::mutex> Lock(TableMutex);
                SubscribedFeeds.erase(Feed);
            }
            Report(Reply);
        });
}

void FRTCConnection::FCore::AutoSubscribe(uint64_t Feed, const std::string& Display)
{
    if (Feed == 0) {
        // No feed to follow; subscribing would also reset the followed feed.
        EG_LOG(LogDefault, Log, "publisher %s without an id not subscribed", Display.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> Lock(TableMutex);
        // Lists repeat the publishers already known, so a feed in the set is passed over.
        if (SubscribedFeeds.count(Feed))
            return;
        if (SubscribedFeeds.size() >= kMaxSubscribedFeeds) {
            if (!bSubscribeLimitLogged)
                EG_LOG(LogDefault, Error, "FRTCConnection: %zu feeds subscribed; no more in this login",
                       SubscribedFeeds.size());
            // Limits the message to one per login; ResetLoginTables clears the flag.
            bSubscribeLimitLogged = true;
            return;
        }
    }
    // Called after the lock is released, because it takes TableMutex itself.
    subscriberCreateHandle(Feed, Display);
}

void FRTCConnection::FCore::OnListenerAttached(uint64_t Feed, Json::Value& Reply)
{
    uint64_t HandleId = ReadId(FindPath(Reply, {"data", "id"}), "data.id");
    auto Handle = std::make_unique<RtcJanusHandle>();
    Handle->HandleId = HandleId;
    Handle->FeedId = Feed;
    InstallListenerJsep(*Handle);
    // Joins only with a kept record: without it the service's offer would find no callback to take
    // it.
    if (EnterHandle(std::move(Handle)))
        subscriberJoinRoom(HandleId, Feed);
}

void FRTCConnection::FCore::FeedIdTimeoutWatch(uint64_t Login)
{
    if (!SleepSteps(Timeouts.FeedSteps, Login))
        return;
    // The wait is over and the login is still live; nothing to report if the feed's description
    // came.
    if (bFeedArrived)
        return;
    // Read after the wait, so the report names the feed followed now, not the one at the start.
    uint64_t Feed = FeedId;
    EG_LOG(LogDefault, Error, "FeedID Coming Timeout: %lld, so treat as leaving", static_cast<long long>(Feed));
    Observer.onLeaving(Feed);
}

void FRTCConnection::FCore::subscriberJoinRoom(uint64_t HandleId, uint64_t Feed)
{
    // Joins a listener handle to one feed. The service answers with an event carrying its
    // description, which goes to the owner through OnJsep.
    Json::Value Request = FromTemplate(kListenerJoinTemplate);
    Json::Value& Body = Request["body"];
    Body["room"] = Json::UInt64(RoomId);
    Body["id"] = Json::Int64(UserIdNumber());
    Body["app_id"] = AppId;
    Body["room_name"] = RoomName;
    Body["token"] = Token;
    // Only "role" changes; "ptype" stays listener, as this handle still receives.
    if (bPublisher)
        Body["role"] = "publisher";
    if (Feed != 0)
        Body["feed"] = Json::UInt64(Feed);
    else
        Body.removeMember("feed");
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

// The template has none of the three media members, so all are always sent and the caller's values
// decide.
void FRTCConnection::FCore::subscriberConfig(uint64_t HandleId, bool Audio, bool Video, bool Data)
{
    Json::Value Request = FromTemplate(kListenerConfigureTemplate);
    Request["body"]["audio"] = Audio;
    Request["body"]["video"] = Video;
    Request["body"]["data"] = Data;
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

void FRTCConnection::FCore::subscriberCreateAnswer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Answer)
{
    std::string Sdp;
    // As with the offer, nothing is sent without a usable answer, and Answer stays with its
    // caller.
    if (!Answer || !Answer->ToString(&Sdp)) {
        EG_LOG(LogDefault, Error, "subscriberCreateAnswer: no answer to send");
        return;
    }
    Json::Value Request = FromTemplate(kListenerStartTemplate);
    Request["body"]["room"] = Json::UInt64(RoomId);
    Request["jsep"]["sdp"] = Sdp;
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

// Ends sending on this handle; the service's "unpublished": "ok" then reaches the owner as
// onUnpublished through OnEvent.
void FRTCConnection::FCore::unpublish(uint64_t HandleId)
{
    Json::Value Request = FromTemplate(kUnpublishTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

void FRTCConnection::FCore::detach(uint64_t HandleId)
{
    Json::Value Request = FromTemplate(kDetachTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

// ---- User messages and attributes ----

void FRTCConnection::FCore::sendMessageToUser(std::string Text, uint64_t To, bool Internal)
{
    // Needs no pending record. Internal decides what the receiver makes of the text:
    // OnSessionEvent reports internal data as the sender's attribute and other data as a message.
    Json::Value Request = FromTemplate(kSendDataTemplate);
    Json::Value& Body = Request["body"];
    Body["room"] = Json::UInt64(RoomId);
    Body["id"] = Json::Int64(UserIdNumber());
    Body["to"] = Json::UInt64(To);
    Body["data"] = Text;
    Body["internal"] = Internal;
    Request["session_id"] = Json::UInt64(SessionId);
    Request["transaction"] = NewTransactionId();
    sendMessage(Request);
}

void FRTCConnection::FCore::sendMessageToUser(std::string Text, uint64_t To)
{
    sendMessageToUser(std::move(Text), To, false);
}

// Works in two steps: the service stores the attribute, and only on its success is the same text
// sent on as internal data, so that others hear of a change that has really been stored.
void FRTCConnection::FCore::setUserAttribute(std::string Attribute)
{
    Json::Value Request = FromTemplate(kSetAttributeTemplate);
    Json::Value& Body = Request["body"];
    Body["room"] = Json::UInt64(RoomId);
    Body["id"] = Json::Int64(UserIdNumber());
    Body["userattribute"] = Attribute;
    Request["session_id"] = Json::UInt64(SessionId);
    SendPending(Request, [this, Attribute](Json::Value&) { sendMessageToUser(Attribute, 0, true); }, nullptr);
}

void FRTCConnection::FCore::getUserAttribute(uint64_t User)
{
    Json::Value Request = FromTemplate(kGetAttributeTemplate);
    Request["body"]["room"] = Json::UInt64(RoomId);
    // The id of the user asked about, unlike the other requests, where "id" is our own.
    Request["body"]["id"] = Json::UInt64(User);
    Request["session_id"] = Json::UInt64(SessionId);
    SendPending(
        Request,
        [this, User](Json::Value& Reply) {
            // The reply has "data" at its top level, not under "plugindata". An absent or empty
            // attribute is not reported, so the owner must not count on an answer.
            const Json::Value* Data = Find(Reply, "data");
            if (!Data)
                return;
            std::string Attribute = ReadText(Find(*Data, "userattribute"), "userattribute");
            if (!Attribute.empty())
                Observer.onRTCUserAttribute(User, Attribute);
        },
        nullptr);
}

// Handles what other users cause: data they send, their joining and leaving, and the list of those
// present. The first kind found is handled and ends the method.
void FRTCConnection::FCore::OnSessionEvent(Json::Value& Message)
{
    if (const Json::Value* Recv = Find(Message, "recvdata")) {
        if (!Recv->isObject()) {
            LogBadType("recvdata");
            return;
        }
        std::string Data = ReadText(Find(*Recv, "data"), "data");
        bool Internal = ReadBool(Find(*Recv, "internal"), "internal");
        uint64_t From = ReadId(Find(*Recv, "from"), "from");
        // Internal data is what setUserAttribute sends on after a success, so it counts as a new
        // attribute of the sender.
        if (Internal)
            Observer.onRTCUserAttribute(From, Data);
        else
            Observer.onRTCUserMessage(From, Data);
        return;
    }
    const Json::Value* UserEvent = Find(Message, "userevent");
    if (!UserEvent)
        return;
    if (!UserEvent->isObject()) {
        LogBadType("userevent");
        return;
    }
    if (const Json::Value* Joined = Find(*UserEvent, "joined")) {
        std::string Display = ReadText(Find(*UserEvent, "display"), "display");
        Observer.onRTCUserJoinedRoom(ReadId(Joined, "joined"), Display);
        return;
    }
    if (const Json::Value* Leaving = Find(*UserEvent, "leaving")) {
        Observer.onRTCUserLeavingRoom(ReadId(Leaving, "leaving"));
        return;
    }
    if (const Json::Value* Users = Find(*UserEvent, "users")) {
        if (!Users->isArray()) {
            LogBadType("users");
            return;
        }
        // Users already present are reported like new arrivals, each with its attribute after its
        // join, so the owner knows the user before the attribute comes.
        for (const Json::Value& Entry : *Users) {
            if (!Entry.isObject()) {
                LogBadType("users entry");
                continue;
            }
            uint64_t Id = ReadId(Find(Entry, "id"), "id");
            const Json::Value* DisplayMember = Find(Entry, "display");
            // "noname" replaces a missing display only; one of a wrong type reads as empty text.
            std::string Display = DisplayMember ? ReadText(DisplayMember, "display") : "noname";
            Observer.onRTCUserJoinedRoom(Id, Display);
            std::string Attribute = ReadText(Find(Entry, "attribute"), "attribute");
            if (!Attribute.empty())
                Observer.onRTCUserAttribute(Id, Attribute);
        }
    }
}

// ---- The owner's object: everything runs in the core ----

FRTCConnection::FRTCConnection(IRTCConnectionObserver& InObserver)
    : Core(std::make_shared<FCore>(InObserver)), UserId(Core->UserId), RoomName(Core->RoomName),
      AppId(Core->AppId), Token(Core->Token), DisplayName(Core->DisplayName), CaFile(Core->CaFile),
      SessionId(Core->SessionId), RoomId(Core->RoomId), FeedId(Core->FeedId), bPublisher(Core->bPublisher),
      bListener(Core->bListener), bStandalone(Core->bStandalone), bFeedArrived(Core->bFeedArrived),
      bAudio(Core->bAudio), bVideo(Core->bVideo), bData(Core->bData), bAutoSubscribe(Core->bAutoSubscribe),
      JanusIp(Core->JanusIp), SdkTag(Core->SdkTag), SendHookForTesting(Core->SendHookForTesting)
{
}

// Shutdown closes the gate and waits within its bound. The core is then released, and freed when
// the last thread or hook holding it has finished.
FRTCConnection::~FRTCConnection()
{
    Core->Shutdown();
}

// The public members are references bound to the core's fields, so what the owner writes there
// before Connect is what the core uses here.
void FRTCConnection::Connect(const std::string& ServerUrl) { Core->Connect(ServerUrl); }
void FRTCConnection::Disconnect() { Core->Disconnect(); }
void FRTCConnection::OnRTCOpen() { Core->OnRTCOpen(); }
void FRTCConnection::OnRTCFailure() { Core->OnRTCFailure(); }
void FRTCConnection::OnRTCClosed() { Core->OnRTCClosed(); }
// The core's result is dropped: through this call the owner does not learn whether the text was
// written.
void FRTCConnection::sendMessage(Json::Value& Request) { Core->sendMessage(Request); }
void FRTCConnection::keepAlive() { Core->keepAlive(); }
void FRTCConnection::sendLog(std::string Text) { Core->sendLog(std::move(Text)); }
void FRTCConnection::createSession() { Core->createSession(); }
void FRTCConnection::publisherCreateHandle() { Core->publisherCreateHandle(); }
void FRTCConnection::createRoom(uint64_t HandleId) { Core->createRoom(HandleId); }
void FRTCConnection::publisherJoinRoom(uint64_t HandleId) { Core->publisherJoinRoom(HandleId); }
void FRTCConnection::publisherCreateOffer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Offer)
{
    Core->publisherCreateOffer(HandleId, Offer);
}
void FRTCConnection::trickleCandicate(uint64_t HandleId, const webrtc::IceCandidateInterface* Candidate)
{
    Core->trickleCandicate(HandleId, Candidate);
}
void FRTCConnection::trickleCandicateComplete(uint64_t HandleId) { Core->trickleCandicateComplete(HandleId); }
void FRTCConnection::OnRTCMessage(const unsigned char* Data, uint32_t Len) { Core->OnRTCMessage(Data, Len); }
void FRTCConnection::OnEvent(Json::Value& Message) { Core->OnEvent(Message); }
void FRTCConnection::subscriberCreateHandle(uint64_t Feed, const std::string& Display)
{
    Core->subscriberCreateHandle(Feed, Display);
}
void FRTCConnection::subscriberJoinRoom(uint64_t HandleId, uint64_t Feed) { Core->subscriberJoinRoom(HandleId, Feed); }
void FRTCConnection::subscriberConfig(uint64_t HandleId, bool Audio, bool Video, bool Data)
{
    Core->subscriberConfig(HandleId, Audio, Video, Data);
}
void FRTCConnection::subscriberCreateAnswer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Answer)
{
    Core->subscriberCreateAnswer(HandleId, Answer);
}
void FRTCConnection::unpublish(uint64_t HandleId) { Core->unpublish(HandleId); }
void FRTCConnection::detach(uint64_t HandleId) { Core->detach(HandleId); }
void FRTCConnection::sendMessageToUser(std::string Text, uint64_t To, bool Internal)
{
    Core->sendMessageToUser(std::move(Text), To, Internal);
}
void FRTCConnection::sendMessageToUser(std::string Text, uint64_t To) { Core->sendMessageToUser(std::move(Text), To); }
void FRTCConnection::setUserAttribute(std::string Attribute) { Core->setUserAttribute(std::move(Attribute)); }
void FRTCConnection::getUserAttribute(uint64_t User) { Core->getUserAttribute(User); }
void FRTCConnection::OnSessionEvent(Json::Value& Message) { Core->OnSessionEvent(Message); }
void FRTCConnection::SetTimeouts(const FTimeouts& In) { Core->SetTimeouts(In); }
void FRTCConnection::WaitForEndedContexts() { Core->WaitForEndedContexts(); }
size_t FRTCConnection::PendingTransactions() const { return Core->PendingTransactions(); }
size_t FRTCConnection::HandleCount() const { return Core->HandleCount(); }
bool FRTCConnection::HasHandle(uint64_t HandleId) const { return Core->HasHandle(HandleId); }
bool FRTCConnection::IsWebListener(uint64_t Id) const { return Core->IsWebListener(Id); }
// Returns a reference to the core's own text, which the next Connect replaces. It contains the
// token unmasked, so it must not be logged as it stands.
const std::string& FRTCConnection::GetUrl() const { return Core->GetUrl(); }
