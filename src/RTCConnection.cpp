#include "RTCConnection.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <thread>
#include <vector>

#include "HealthyServer.h"
#include "ProxyCommon.h"
#include "api/jsep.h"

namespace {

// Request templates; members a request does not touch keep these values.
const char* const kCreateSessionTemplate = R"({"janus":"create","transaction":""})";
const char* const kKeepAliveTemplate = R"({"janus":"keepalive","session_id":0,"transaction":""})";
const char* const kSdkLogTemplate = R"({"janus":"sdklog","log":"","session_id":0,"transaction":""})";
const char* const kAttachTemplate =
    R"({"janus":"attach","plugin":"janus.plugin.videoroom","session_id":0,"transaction":""})";
const char* const kCreateRoomTemplate =
    R"({"janus":"message","body":{"request":"create","id":0,"room_name":"","description":"","app_id":"",)"
    R"("publishers":10000,"is_private":false,"videocodec":"h264"},"session_id":0,"handle_id":0,"transaction":""})";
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
const char* const kSendDataTemplate =
    R"({"janus":"message","body":{"request":"senddata","room":0,"id":0,"to":0,"data":"","internal":false},)"
    R"("session_id":0,"transaction":""})";
const char* const kSetAttributeTemplate =
    R"({"janus":"message","body":{"request":"setuserattribute","room":0,"id":0,"userattribute":""},)"
    R"("session_id":0,"transaction":""})";
const char* const kGetAttributeTemplate =
    R"({"janus":"message","body":{"request":"getuserattribute","room":0,"id":0},"session_id":0,"transaction":""})";

const char kIdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
const char kMask[] = "***";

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

std::string PercentEncode(const std::string& In)
{
    static const char Hex[] = "0123456789ABCDEF";
    std::string Out;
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
    std::string Out = U;
    size_t Pos = 0;
    while ((Pos = Out.find("token=", Pos)) != std::string::npos) {
        size_t Start = Pos + 6;
        size_t End = Out.find('&', Start);
        if (End == std::string::npos)
            End = Out.size();
        Out.replace(Start, End - Start, kMask);
        Pos = Start + sizeof(kMask) - 1;
    }
    return Out;
}

// JSON text with the string value of every "token" member masked.
std::string MaskJsonTokens(const std::string& Text)
{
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
        if (I >= Text.size() || Text[I] != ':') {
            Out.append(Text, Pos, I - Pos);
            Pos = I;
            continue;
        }
        ++I;
        while (I < Text.size() && (Text[I] == ' ' || Text[I] == '\t' || Text[I] == '\n' || Text[I] == '\r'))
            ++I;
        if (I >= Text.size() || Text[I] != '"') {
            Out.append(Text, Pos, I - Pos);
            Pos = I;
            continue;
        }
        size_t J = I + 1;
        while (J < Text.size() && Text[J] != '"')
            J += Text[J] == '\\' ? 2 : 1;
        Out.append(Text, Pos, I + 1 - Pos);
        Out += kMask;
        Pos = J < Text.size() ? J : Text.size();
    }
    Out.append(Text, Pos, std::string::npos);
    return Out;
}

// Readers for outside JSON: a member of the wrong type counts as absent and is logged.
const Json::Value* Find(const Json::Value& V, const char* Key)
{
    if (!V.isObject())
        return nullptr;
    return V.find(Key, Key + strlen(Key));
}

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

void LogBadType(const char* Name)
{
    EG_LOG(LogDefault, Log, "ignoring member %s of unexpected type", Name);
}

int64_t ReadInt64(const Json::Value* M, const char* Name)
{
    if (!M || M->isNull())
        return 0;
    if (M->isInt64())
        return M->asInt64();
    if (M->isUInt64())
        return static_cast<int64_t>(M->asUInt64());
    LogBadType(Name);
    return 0;
}

uint64_t ReadId(const Json::Value* M, const char* Name)
{
    return static_cast<uint64_t>(ReadInt64(M, Name));
}

std::string ReadText(const Json::Value* M, const char* Name)
{
    if (!M || M->isNull())
        return "";
    if (M->isString())
        return M->asString();
    LogBadType(Name);
    return "";
}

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

FRTCConnection::FRTCConnection(IRTCConnectionObserver& InObserver) : Observer(InObserver)
{
    srand(static_cast<unsigned>(reinterpret_cast<uintptr_t>(this) + static_cast<uintptr_t>(time(nullptr))));
}

FRTCConnection::~FRTCConnection()
{
    // The owner is going: the close reports of the last login must not reach it.
    bDestroying = true;
    Disconnect();
    // Timers, and the threads that wait for a context to end, hold this object.
    std::unique_lock<std::mutex> Lock(ThreadsMutex);
    ThreadsCv.wait(Lock, [&] { return LiveThreads == 0; });
}

void FRTCConnection::StartThread(void (FRTCConnection::*Body)(uint64_t), uint64_t Login)
{
    {
        std::lock_guard<std::mutex> Lock(ThreadsMutex);
        ++LiveThreads;
    }
    std::thread([this, Body, Login] {
        (this->*Body)(Login);
        std::lock_guard<std::mutex> Lock(ThreadsMutex);
        --LiveThreads;
        ThreadsCv.notify_all();
    }).detach();
}

bool FRTCConnection::SleepSteps(int Steps, uint64_t Login)
{
    for (int I = 0; I < Steps; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Timeouts.StepMs));
        if (!LoginLive(Login))
            return false;
    }
    return true;
}

int64_t FRTCConnection::UserIdNumber() const
{
    return strtoll(UserId.c_str(), nullptr, 10);
}

std::string FRTCConnection::NewTransactionId()
{
    std::lock_guard<std::mutex> Lock(RandMutex);
    std::string Id(12, 'A');
    for (char& C : Id)
        C = kIdAlphabet[rand() % 62];
    return Id;
}

size_t FRTCConnection::PendingTransactions() const
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    return Transactions.size();
}

size_t FRTCConnection::HandleCount() const
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    return Handles.size();
}

bool FRTCConnection::HasHandle(uint64_t HandleId) const
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    return Handles.count(HandleId) != 0;
}

bool FRTCConnection::IsWebListener(uint64_t Id) const
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    return WebListeners.count(Id) != 0;
}

// ---- Login ----

void FRTCConnection::Connect(const std::string& ServerUrl)
{
    // A login still running is ended first; nothing of it acts on this one.
    ActiveLws = nullptr;
    bool Running = false;
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        Running = Context != nullptr;
    }
    if (Running)
        Disconnect();
    WaitForEndedContexts();

    Url = ServerUrl + "?appid=" + PercentEncode(AppId) + "&roomname=" + PercentEncode(RoomName) +
          "&uid=" + PercentEncode(UserId) + "&token=" + PercentEncode(Token);
    EG_LOG(LogDefault, Log, "FRTCConnection::Connecting to: %s", MaskUrlToken(Url).c_str());

    Binding.user = this;
    Binding.callback = &FRTCConnection::OnRTCSocketEvent;
    uint64_t Login = ++CurrentLogin;
    bStopped = false;
    // A new login waits for its own feed.
    bFeedArrived = false;

    // A URL that names no host or a bad port cannot be connected to: that is
    // a connection error at once, not a wait for the login time-out.
    FRtcUrlParts Parts;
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
        ActiveLws = NewContext ? NewContext->context : nullptr;
    }
    // Reported before the connect: the websocket may open before it returns.
    set_healthy_status_rtc(2);
    if (!Usable) {
        StartThread(&FRTCConnection::ReportUnusableUrl, Login);
        return;
    }
    std::string UrlText = Url;
    lws* NewWsi = zarnu_rtc_connect(NewContext, UrlText.data(), &Binding);
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        if (CurrentLogin == Login)
            Wsi = NewWsi;
    }
    StartThread(&FRTCConnection::ConnectTimeoutWatch, Login);
}

void FRTCConnection::ReportUnusableUrl(uint64_t Login)
{
    // As for a connection refused: the failure, then the end of the link.
    if (!LoginLive(Login))
        return;
    OnRTCFailure();
    OnRTCClosed();
}

void FRTCConnection::ConnectTimeoutWatch(uint64_t Login)
{
    for (int I = 0; I < Timeouts.LoginSteps; ++I) {
        std::this_thread::sleep_for(std::chrono::milliseconds(Timeouts.StepMs));
        if (bConnected || !LoginLive(Login))
            return;
    }
    if (bConnected || !LoginLive(Login))
        return;
    set_healthy_status_rtc(0);
    EG_LOG(LogDefault, Log, "FRTCConnection::Connecting RTC Timeout: %ds.",
           Timeouts.LoginSteps * Timeouts.StepMs / 1000);
    Observer.onRTCLoginTimeout();
}

int FRTCConnection::OnRTCSocketEvent(lws* EventWsi, int Reason, void* User, void* Data, size_t Len)
{
    auto* Self = static_cast<FRTCConnection*>(User);
    if (!Self || Self->bDestroying)
        return 0;
    // Reports of an earlier login's websocket do not reach this one.
    if (!EventWsi || lws_get_context(EventWsi) != Self->ActiveLws.load())
        return 0;
    Self->ServiceThread = std::this_thread::get_id();
    if (Reason == 3) {
        // The connection may open before the connecting thread has stored it.
        std::lock_guard<std::mutex> Lock(Self->SendMutex);
        Self->Wsi = EventWsi;
    }
    switch (Reason) {
    case 8:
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

void FRTCConnection::OnRTCOpen()
{
    set_healthy_status_rtc(1);
    bConnected = true;
    Observer.onRTCLoginOK();
    createSession();
}

void FRTCConnection::OnRTCFailure()
{
    bStopped = true;
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        bConnected = false;
    }
    set_healthy_status_rtc(0);
    Observer.onRTCLoginError();
}

void FRTCConnection::OnRTCClosed()
{
    bStopped = true;
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        bConnected = false;
    }
    set_healthy_status_rtc(0);
    Observer.onRTCConnectError();
    Observer.OnCirrusDisconnected();
}

void FRTCConnection::Disconnect()
{
    bStopped = true;
    rtc_context_with_flag* Old = nullptr;
    bool WasConnected = false;
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        Old = Context;
        Context = nullptr;
        Wsi = nullptr;
        WasConnected = bConnected.exchange(false);
    }
    if (Old) {
        // The context ends on its own thread, and its close reports follow
        // as for a remote close. A reaper thread keeps this object alive
        // until the websocket can call back no more.
        const bool OnServiceThread = rtc_is_service_thread(Old);
        lws_context* Ended = Old->context;
        {
            std::lock_guard<std::mutex> Lock(ThreadsMutex);
            ++LiveThreads;
            ++EndingContexts;
        }
        std::thread([this, Old] {
            zarnu_rtc_uninit_context(Old);
            std::lock_guard<std::mutex> Lock(ThreadsMutex);
            --EndingContexts;
            --LiveThreads;
            ThreadsCv.notify_all();
        }).detach();
        if (!OnServiceThread) {
            // Off the service thread the reports arrive before this returns,
            // so none of them can reach the owner's next login. The wait is
            // bounded in case the owner's handlers wait for this caller;
            // whatever of this login comes later is dropped.
            std::unique_lock<std::mutex> Lock(ThreadsMutex);
            ThreadsCv.wait_for(Lock, std::chrono::seconds(1), [&] { return EndingContexts == 0; });
            Lock.unlock();
            ActiveLws.compare_exchange_strong(Ended, nullptr);
        }
    }
    if (WasConnected)
        set_healthy_status_rtc(0);
}

void FRTCConnection::WaitForEndedContexts()
{
    // libwebsockets 4.1 leaks the TLS state of a context destroyed while
    // another one lives, so a new login lets the last one end first. The
    // wait is bounded, and skipped on the service thread of the context
    // that ends (it cannot end while we wait on it there).
    if (std::this_thread::get_id() == ServiceThread.load())
        return;
    std::unique_lock<std::mutex> Lock(ThreadsMutex);
    ThreadsCv.wait_for(Lock, std::chrono::seconds(1), [&] { return EndingContexts == 0; });
}

// ---- Send path ----

void FRTCConnection::sendMessage(Json::Value& Request)
{
    std::string Text = Serialize(Request);
    {
        std::lock_guard<std::mutex> Lock(SendMutex);
        if (!bConnected)
            return;
        zarnu_rtc_send_data(Wsi, Text.data(), static_cast<int>(Text.size()));
    }
    EG_LOG(LogDefault, Log, "velk: tx %d '%s'", static_cast<int>(Text.size()), MaskJsonTokens(Text).c_str());
}

void FRTCConnection::SendPending(Json::Value& Request, RtcJanusTransaction::FCallback Success,
                                 RtcJanusTransaction::FCallback Error)
{
    auto Record = std::make_unique<RtcJanusTransaction>();
    Record->Id = NewTransactionId();
    Record->Success = std::move(Success);
    Record->Error = std::move(Error);
    std::string Id = Record->Id;
    {
        std::lock_guard<std::mutex> Lock(TableMutex);
        Transactions.emplace(Id, std::move(Record));
    }
    Request["transaction"] = Id;
    sendMessage(Request);
}

void FRTCConnection::EnterHandle(std::unique_ptr<RtcJanusHandle> Handle)
{
    std::lock_guard<std::mutex> Lock(TableMutex);
    Handles.emplace(Handle->HandleId, std::move(Handle));
}

void FRTCConnection::keepAlive()
{
    Json::Value Request = FromTemplate(kKeepAliveTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    Request["transaction"] = NewTransactionId();
    sendMessage(Request);
}

void FRTCConnection::KeepAliveLoop(uint64_t Login)
{
    if (!SleepSteps(Timeouts.KeepAliveSteps, Login))
        return;
    while (bConnected && LoginLive(Login)) {
        bKeepAliveAcked = false;
        keepAlive();
        if (!SleepSteps(Timeouts.KeepAliveSteps, Login))
            return;
        if (!bKeepAliveAcked) {
            Observer.OnCirrusDisconnected();
            return;
        }
    }
}

void FRTCConnection::sendLog(std::string Text)
{
    Json::Value Request = FromTemplate(kSdkLogTemplate);
    Request["log"] = Text;
    Request["session_id"] = Json::UInt64(SessionId);
    Request["id"] = Json::Int64(UserIdNumber());
    Request["transaction"] = NewTransactionId();
    sendMessage(Request);
}

// ---- Session, room and publisher requests ----

RtcJanusTransaction::FCallback FRTCConnection::ChainError(const char* Step)
{
    return [this, Step](Json::Value& Reply) {
        const Json::Value* Err = Find(Reply, "error");
        int Code = static_cast<int>(ReadInt64(Err ? Find(*Err, "code") : nullptr, "error.code"));
        std::string Reason = ReadText(Err ? Find(*Err, "reason") : nullptr, "error.reason");
        EG_LOG(LogDefault, Error, "FRTCConnection::%s failed: %d %s", Step, Code, Reason.c_str());
        Observer.onRTCError(Code, Reason);
    };
}

bool FRTCConnection::ReportPluginError(const char* Step, const Json::Value& Reply)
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

void FRTCConnection::createSession()
{
    Json::Value Request = FromTemplate(kCreateSessionTemplate);
    if (!JanusIp.empty())
        Request["janusIp"] = JanusIp;
    if (!SdkTag.empty())
        Request["sdktag"] = SdkTag;
    Request["userevent"] = true;
    Request["sessionevent"] = true;
    SendPending(Request, [this](Json::Value& Reply) { OnSessionReply(Reply); }, ChainError("createSession"));
    StartThread(&FRTCConnection::KeepAliveLoop, CurrentLogin);
}

void FRTCConnection::OnSessionReply(Json::Value& Reply)
{
    SessionId = ReadId(FindPath(Reply, {"data", "id"}), "data.id");
    if (ReadBool(Find(Reply, "standalone"), "standalone"))
        bStandalone = true;
    publisherCreateHandle();
}

void FRTCConnection::publisherCreateHandle()
{
    Json::Value Request = FromTemplate(kAttachTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    SendPending(
        Request, [this](Json::Value& Reply) { createRoom(ReadId(FindPath(Reply, {"data", "id"}), "data.id")); },
        ChainError("publisherCreateHandle"));
}

void FRTCConnection::createRoom(uint64_t HandleId)
{
    Json::Value Request = FromTemplate(kCreateRoomTemplate);
    Json::Value& Body = Request["body"];
    Body["id"] = Json::Int64(UserIdNumber());
    Body["room_name"] = RoomName;
    Body["description"] = RoomName + " VELKProxy";
    Body["app_id"] = AppId;
    if (bStandalone) {
        RoomId = static_cast<uint64_t>(strtoll(RoomName.c_str(), nullptr, 10));
        Body["room"] = Json::UInt64(RoomId);
        Body.removeMember("room_name");
    }
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    SendPending(Request, [this](Json::Value& Reply) { OnRoomCreated(Reply); }, ChainError("createRoom"));
}

void FRTCConnection::OnRoomCreated(Json::Value& Reply)
{
    if (ReportPluginError("createRoom", Reply))
        return;
    uint64_t HandleId = ReadId(Find(Reply, "sender"), "sender");
    RoomId = ReadId(FindPath(Reply, {"plugindata", "data", "room"}), "plugindata.data.room");
    auto Handle = std::make_unique<RtcJanusHandle>();
    Handle->HandleId = HandleId;
    Handle->FeedId = FeedId;
    if (bPublisher) {
        Handle->OnJoined = [this](RtcJanusHandle& H) { Observer.onPublisherJoined(H.HandleId); };
        Handle->OnJsep = [this](RtcJanusHandle& H, Json::Value& Event) {
            Json::Value Jsep = Event["jsep"];
            Observer.onPublisherRemoteJsep(H.HandleId, Jsep);
        };
    } else if (bListener) {
        InstallListenerJsep(*Handle);
    }
    EnterHandle(std::move(Handle));
    if (bPublisher) {
        publisherJoinRoom(HandleId);
    } else if (bListener) {
        subscriberJoinRoom(HandleId, FeedId);
        StartThread(&FRTCConnection::FeedIdTimeoutWatch, CurrentLogin);
    }
}

void FRTCConnection::publisherJoinRoom(uint64_t HandleId)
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

void FRTCConnection::publisherCreateOffer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Offer)
{
    std::string Sdp;
    if (!Offer || !Offer->ToString(&Sdp)) {
        EG_LOG(LogDefault, Error, "publisherCreateOffer: no offer to send");
        return;
    }
    Json::Value Request = FromTemplate(kPublisherConfigureTemplate);
    Request["body"]["audio"] = bAudio;
    Request["body"]["video"] = bVideo;
    Request["body"]["data"] = bData;
    Request["jsep"]["sdp"] = Sdp;
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

void FRTCConnection::trickleCandicate(uint64_t, const webrtc::IceCandidateInterface*)
{
    // Single candidates are not sent: the descriptions carry them.
}

void FRTCConnection::trickleCandicateComplete(uint64_t HandleId)
{
    Json::Value Request = FromTemplate(kTrickleCompleteTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

// ---- Received messages ----

void FRTCConnection::OnRTCMessage(const unsigned char* Data, uint32_t Len)
{
    if (!bConnected || !Data)
        return;
    const char* Text = reinterpret_cast<const char*>(Data);
    size_t Size = strnlen(Text, Len);
    Json::Value Message;
    Json::CharReaderBuilder B;
    std::unique_ptr<Json::CharReader> Reader(B.newCharReader());
    std::string Errors;
    if (!Reader->parse(Text, Text + Size, &Message, &Errors))
        return;
    const Json::Value* Kind = Find(Message, "janus");
    if (!Kind || !Kind->isString())
        return;
    const std::string Janus = Kind->asString();

    if (Janus == "success" || Janus == "error") {
        const Json::Value* T = Find(Message, "transaction");
        if (!T || !T->isString())
            return;
        std::unique_ptr<RtcJanusTransaction> Record;
        {
            std::lock_guard<std::mutex> Lock(TableMutex);
            auto It = Transactions.find(T->asString());
            if (It == Transactions.end())
                return;
            Record = std::move(It->second);
            Transactions.erase(It);
        }
        auto& Callback = Janus == "success" ? Record->Success : Record->Error;
        if (Callback)
            Callback(Message);
    } else if (Janus == "event") {
        OnEvent(Message);
    } else if (Janus == "ack") {
        bKeepAliveAcked = true;
    } else if (Janus == "sessionevent") {
        OnSessionEvent(Message);
    } else if (Janus == "webrtcup") {
        Observer.onRTCWebrtcUp(0);
    } else if (Janus == "media") {
        bool Receiving = ReadBool(Find(Message, "receiving"), "receiving");
        std::string Type = ReadText(Find(Message, "type"), "type");
        Observer.onRTCMediaStreamingEvent(0, Type.rfind("video", 0) == 0 ? 0 : 1, Receiving);
    } else if (Janus == "hangup") {
        Observer.onRTCHangUp(0);
    }
}

void FRTCConnection::OnEvent(Json::Value& Message)
{
    if (!Find(Message, "sender")) {
        EG_LOG(LogDefault, Log, "Missing sender...");
        return;
    }
    static const Json::Value Empty(Json::objectValue);
    const Json::Value* DataPtr = FindPath(Message, {"plugindata", "data"});
    const Json::Value& Data = DataPtr && DataPtr->isObject() ? *DataPtr : Empty;

    // Leaving publisher.
    uint64_t Leaving = ReadId(Find(Data, "leaving"), "leaving");
    if (Leaving != 0) {
        bool WebListener = false;
        {
            std::lock_guard<std::mutex> Lock(TableMutex);
            WebListener = WebListeners.erase(Leaving) != 0;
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
        if (Unpublished->isString() || Unpublished->isInt64() || Unpublished->isUInt64())
            Text = Unpublished->asString();
        else
            LogBadType("unpublished");
        if (Text == "ok") {
            Observer.onUnpublished();
            return;
        }
        uint64_t Id = static_cast<uint64_t>(strtoll(Text.c_str(), nullptr, 10));
        if (Id != 0 && Id == FeedId) {
            Observer.onLeaving(Id);
            return;
        }
    }

    // The handle's callbacks.
    uint64_t Sender = ReadId(Find(Message, "sender"), "sender");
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
        if (VideoRoom == "joined" && Handle->OnJoined)
            Handle->OnJoined(*Handle);
        if (Handle->OnJsep && Find(Message, "jsep")) {
            uint64_t Id = ReadId(Find(Data, "id"), "id");
            if (Id != 0 && Id == FeedId)
                bFeedArrived = true;
            Json::Value Copy = Message;
            Handle->OnJsep(*Handle, Copy);
            return;
        }
    }

    // Listener NACK report.
    if (Contains(VideoRoom, "listener_slow_link")) {
        if (const Json::Value* Nacks = Find(Data, "nacks")) {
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
        int Code = static_cast<int>(ReadInt64(Find(Data, "error_code"), "error_code"));
        std::string Text = ReadText(Find(Data, "error"), "error");
        EG_LOG(LogDefault, Error, "room service error %d: %s", Code, Text.c_str());
        Observer.onRTCError(Code, Text);
        return;
    }

    // Publishers.
    struct FPublisher {
        uint64_t Id;
        bool HasDisplay;
        std::string Display;
    };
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
        std::string Display = P.Display;
        Observer.onRTCFeedComing(P.Id, Display);
        if (Contains(P.Display, "web_listener")) {
            EG_LOG(LogDefault, Log, "publisher web_listen: %s.\n", P.Display.c_str());
            std::lock_guard<std::mutex> Lock(TableMutex);
            WebListeners.emplace(P.Id, 1);
        }
    }

    // Subscriptions.
    if (!bListener)
        return;
    uint64_t Followed = FeedId;
    if (Followed == 0) {
        for (FPublisher& P : List) {
            if (P.HasDisplay)
                EG_LOG(LogDefault, Log, "publisher: %s", P.Display.c_str());
            if (bAutoSubscribe)
                subscriberCreateHandle(P.Id, P.HasDisplay ? P.Display : "noname");
        }
    } else if (bPublisher) {
        for (FPublisher& P : List) {
            if (P.HasDisplay)
                EG_LOG(LogDefault, Log, "publisher: %s", P.Display.c_str());
            if (P.Id == Followed)
                subscriberCreateHandle(P.Id, P.HasDisplay ? P.Display : "noname");
        }
    }
}

// ---- Listener flow ----

void FRTCConnection::InstallListenerJsep(RtcJanusHandle& Handle)
{
    Handle.OnJsep = [this](RtcJanusHandle& H, Json::Value& Event) {
        Json::Value Jsep = Event["jsep"];
        Observer.subscriberHandleRemoteJsep(H.HandleId, Jsep);
    };
}

void FRTCConnection::subscriberCreateHandle(uint64_t Feed, const std::string&)
{
    FeedId = Feed;
    Json::Value Request = FromTemplate(kAttachTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    SendPending(Request, [this, Feed](Json::Value& Reply) { OnListenerAttached(Feed, Reply); }, nullptr);
}

void FRTCConnection::OnListenerAttached(uint64_t Feed, Json::Value& Reply)
{
    uint64_t HandleId = ReadId(FindPath(Reply, {"data", "id"}), "data.id");
    auto Handle = std::make_unique<RtcJanusHandle>();
    Handle->HandleId = HandleId;
    Handle->FeedId = Feed;
    InstallListenerJsep(*Handle);
    EnterHandle(std::move(Handle));
    subscriberJoinRoom(HandleId, Feed);
}

void FRTCConnection::FeedIdTimeoutWatch(uint64_t Login)
{
    if (!SleepSteps(Timeouts.FeedSteps, Login))
        return;
    if (bFeedArrived)
        return;
    uint64_t Feed = FeedId;
    EG_LOG(LogDefault, Error, "FeedID Coming Timeout: %lld, so treat as leaving", static_cast<long long>(Feed));
    Observer.onLeaving(Feed);
}

void FRTCConnection::subscriberJoinRoom(uint64_t HandleId, uint64_t Feed)
{
    Json::Value Request = FromTemplate(kListenerJoinTemplate);
    Json::Value& Body = Request["body"];
    Body["room"] = Json::UInt64(RoomId);
    Body["id"] = Json::Int64(UserIdNumber());
    Body["app_id"] = AppId;
    Body["room_name"] = RoomName;
    Body["token"] = Token;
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

void FRTCConnection::subscriberConfig(uint64_t HandleId, bool Audio, bool Video, bool Data)
{
    Json::Value Request = FromTemplate(kListenerConfigureTemplate);
    Request["body"]["audio"] = Audio;
    Request["body"]["video"] = Video;
    Request["body"]["data"] = Data;
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

void FRTCConnection::subscriberCreateAnswer(uint64_t HandleId, webrtc::SessionDescriptionInterface* Answer)
{
    std::string Sdp;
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

void FRTCConnection::unpublish(uint64_t HandleId)
{
    Json::Value Request = FromTemplate(kUnpublishTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

void FRTCConnection::detach(uint64_t HandleId)
{
    Json::Value Request = FromTemplate(kDetachTemplate);
    Request["session_id"] = Json::UInt64(SessionId);
    Request["handle_id"] = Json::UInt64(HandleId);
    sendMessage(Request);
}

// ---- User messages and attributes ----

void FRTCConnection::sendMessageToUser(std::string Text, uint64_t To, bool Internal)
{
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

void FRTCConnection::sendMessageToUser(std::string Text, uint64_t To)
{
    sendMessageToUser(std::move(Text), To, false);
}

void FRTCConnection::setUserAttribute(std::string Attribute)
{
    Json::Value Request = FromTemplate(kSetAttributeTemplate);
    Json::Value& Body = Request["body"];
    Body["room"] = Json::UInt64(RoomId);
    Body["id"] = Json::Int64(UserIdNumber());
    Body["userattribute"] = Attribute;
    Request["session_id"] = Json::UInt64(SessionId);
    SendPending(Request, [this, Attribute](Json::Value&) { sendMessageToUser(Attribute, 0, true); }, nullptr);
}

void FRTCConnection::getUserAttribute(uint64_t User)
{
    Json::Value Request = FromTemplate(kGetAttributeTemplate);
    Request["body"]["room"] = Json::UInt64(RoomId);
    Request["body"]["id"] = Json::UInt64(User);
    Request["session_id"] = Json::UInt64(SessionId);
    SendPending(
        Request,
        [this, User](Json::Value& Reply) {
            const Json::Value* Data = Find(Reply, "data");
            if (!Data)
                return;
            std::string Attribute = ReadText(Find(*Data, "userattribute"), "userattribute");
            if (!Attribute.empty())
                Observer.onRTCUserAttribute(User, Attribute);
        },
        nullptr);
}

void FRTCConnection::OnSessionEvent(Json::Value& Message)
{
    if (const Json::Value* Recv = Find(Message, "recvdata")) {
        if (!Recv->isObject()) {
            LogBadType("recvdata");
            return;
        }
        std::string Data = ReadText(Find(*Recv, "data"), "data");
        bool Internal = ReadBool(Find(*Recv, "internal"), "internal");
        uint64_t From = ReadId(Find(*Recv, "from"), "from");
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
        for (const Json::Value& Entry : *Users) {
            if (!Entry.isObject()) {
                LogBadType("users entry");
                continue;
            }
            uint64_t Id = ReadId(Find(Entry, "id"), "id");
            const Json::Value* DisplayMember = Find(Entry, "display");
            std::string Display = DisplayMember ? ReadText(DisplayMember, "display") : "noname";
            Observer.onRTCUserJoinedRoom(Id, Display);
            std::string Attribute = ReadText(Find(Entry, "attribute"), "attribute");
            if (!Attribute.empty())
                Observer.onRTCUserAttribute(Id, Attribute);
        }
    }
}
