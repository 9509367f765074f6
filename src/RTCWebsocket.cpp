#include "RTCWebsocket.h"

#include <libwebsockets.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

std::mutex g_mtx_lws_ctx;

namespace {

constexpr size_t kRxBufferSize = 262144;
// A reassembled message beyond this is dropped rather than grown without bound.
constexpr size_t kMaxMessageSize = 16 * 1024 * 1024;
constexpr size_t kMaxQueuedBytes = 16 * 1024 * 1024;
// How long a connect asked for by another thread may wait for the service thread.
constexpr int kConnectStartBoundMs = 5000;

// Indexed by reason number, so the order matters and the length must match the bound in
// rtc_reason_name.
const char* const kReasonNames[38] = {
    "LWS_CALLBACK_ESTABLISHED",
    "LWS_CALLBACK_CLIENT_CONNECTION_ERROR",
    "LWS_CALLBACK_CLIENT_FILTER_PRE_ESTABLISH",
    "LWS_CALLBACK_CLIENT_ESTABLISHED",
    "LWS_CALLBACK_CLOSED",
    "LWS_CALLBACK_CLOSED_HTTP",
    "LWS_CALLBACK_RECEIVE",
    "LWS_CALLBACK_RECEIVE_PONG",
    "LWS_CALLBACK_CLIENT_RECEIVE",
    "LWS_CALLBACK_CLIENT_RECEIVE_PONG",
    "LWS_CALLBACK_CLIENT_WRITEABLE",
    "LWS_CALLBACK_SERVER_WRITEABLE",
    "LWS_CALLBACK_HTTP",
    "LWS_CALLBACK_HTTP_BODY",
    "LWS_CALLBACK_HTTP_BODY_COMPLETION",
    "LWS_CALLBACK_HTTP_FILE_COMPLETION",
    "LWS_CALLBACK_HTTP_WRITEABLE",
    "LWS_CALLBACK_FILTER_NETWORK_CONNECTION",
    "LWS_CALLBACK_FILTER_HTTP_CONNECTION",
    "LWS_CALLBACK_SERVER_NEW_CLIENT_INSTANTIATED",
    "LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION",
    "LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS",
    "LWS_CALLBACK_OPENSSL_LOAD_EXTRA_SERVER_VERIFY_CERTS",
    "LWS_CALLBACK_OPENSSL_PERFORM_CLIENT_CERT_VERIFICATION",
    "LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER",
    "LWS_CALLBACK_CONFIRM_EXTENSION_OKAY",
    "LWS_CALLBACK_CLIENT_CONFIRM_EXTENSION_SUPPORTED",
    "LWS_CALLBACK_PROTOCOL_INIT",
    "LWS_CALLBACK_PROTOCOL_DESTROY",
    "LWS_CALLBACK_WSI_CREATE",
    "LWS_CALLBACK_WSI_DESTROY",
    "LWS_CALLBACK_GET_THREAD_ID",
    "LWS_CALLBACK_ADD_POLL_FD",
    "LWS_CALLBACK_DEL_POLL_FD",
    "LWS_CALLBACK_CHANGE_MODE_POLL_FD",
    "LWS_CALLBACK_LOCK_POLL",
    "LWS_CALLBACK_UNLOCK_POLL",
    "LWS_CALLBACK_OPENSSL_CONTEXT_REQUIRES_PRIVATE_KEY",
};

// Reasons forwarded to the user callback, by the numbers the callback sees.
constexpr int kReasonConnectionError = 1;
constexpr int kReasonEstablished = 3;
constexpr int kReasonClosed = 4;
constexpr int kReasonReceive = 8;
constexpr int kReasonWritable = 10;
constexpr int kReasonWsiDestroy = 30;

int ProtocolCallback(lws* Wsi, enum lws_callback_reasons Reason, void* User, void* In, size_t Len)
{
    return rtc_protocol_callback(Wsi, static_cast<int>(Reason), User, In, Len);
}

// The per-session size is 0 because the user pointer of a connection is the binding given in
// StartConnect, not memory from libwebsockets. The name must equal Info.protocol there, and the
// null entry ends the list.
const lws_protocols kProtocols[] = {
    {"janus-protocol", &ProtocolCallback, 0, kRxBufferSize, 0,
     nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

const lws_extension kExtensions[] = {
    {"permessage-deflate", lws_extension_callback_pm_deflate, "permessage-deflate; client_no_context_takeover"},
    {"deflate-frame", lws_extension_callback_pm_deflate, "deflate_frame"},
    {nullptr, nullptr, nullptr},
};

// One partly received message. Overflow stays set until the final fragment, so the tail of a
// dropped message is not taken for the start of a new one.
struct FIncoming {
    std::string Buf;
    bool Overflow = false;
};

// A connect asked for by another thread, carried out on the service thread.
struct FPendingConnect {
    // Lives on the stack of the waiting thread in zarnu_rtc_connect, so it may be touched only
    // until Done is set under State->Mtx.
    FRtcUrlParts Parts;
    rtc_user_binding* Binding = nullptr;
    // Stays null when the connect fails or the context stops first.
    lws* Result = nullptr;
    bool Done = false;
};

// libwebsockets formats log lines in one shared buffer: our lines, written
// from several threads, take turns.
std::mutex gLogMutex;

// The format attribute lets the compiler check the arguments against the format string.
void RtcLog(const char* Format, ...) __attribute__((format(printf, 1, 2)));
void RtcLog(const char* Format, ...)
{
    va_list Args;
    va_start(Args, Format);
    std::lock_guard<std::mutex> Lock(gLogMutex);
    _lws_logv(LLL_NOTICE, Format, Args);
    va_end(Args);
}

// Live connections of every context, so that a write to a connection that
// has gone is refused instead of touching freed memory.
std::mutex gWsiMutex;

// Contexts whose service thread has not yet finished.
std::atomic<int> gLiveContexts{0};
// StartConnect adds entries, ForgetConnection removes them, and the service thread sweeps out what
// is left after destroying its context.
std::unordered_map<lws*, rtc_context_state*> gLiveWsis;

} // namespace

struct rtc_context_state {
    rtc_context_with_flag* Handle = nullptr;
    std::mutex Mtx;
    std::condition_variable Cv;
    std::thread::id ServiceThread;
    std::deque<std::shared_ptr<FPendingConnect>> Connects;
    std::unordered_map<lws*, std::deque<std::vector<unsigned char>>> Outgoing;
    std::unordered_map<lws*, FIncoming> Incoming; // service thread only
    std::list<FRtcUrlParts> ConnectStrings;           // kept for the context's life
    bool Ending = false;   // an end was asked for
    bool Finished = false; // the context is destroyed
    int Waiters = 0;       // connects waiting on Cv
    std::function<void()> OnEnded;
};

const char* rtc_reason_name(int reason)
{
    if (reason >= 0 && reason < 38)
        return kReasonNames[reason];
    if (reason == 1000)
        return "LWS_CALLBACK_USER";
    return nullptr;
}

bool rtc_split_url(const std::string& Url, FRtcUrlParts& Out)
{
    Out = FRtcUrlParts{};
    std::string Rest = Url;
    size_t Sep = Url.find("://");
    if (Sep != std::string::npos) {
        Out.Scheme = Url.substr(0, Sep);
        Rest = Url.substr(Sep + 3);
    }
    size_t HostEnd = 0;
    if (!Rest.empty() && Rest[0] == '[') {
        HostEnd = Rest.find(']');
        if (HostEnd == std::string::npos)
            return false;
        Out.Host = Rest.substr(1, HostEnd - 1);
        ++HostEnd;
    } else {
        HostEnd = Rest.find_first_of(":/?");
        if (HostEnd == std::string::npos)
            HostEnd = Rest.size();
        Out.Host = Rest.substr(0, HostEnd);
    }
    if (Out.Host.empty())
        return false;
    // Only these two exact texts are plain: "WS" or anything else keeps TLS.
    const bool Plain = Out.Scheme == "ws" || Out.Scheme == "http";
    Out.Tls = !Plain;
    Out.Port = Plain ? 80 : 443;
    size_t PathStart = HostEnd;
    if (HostEnd < Rest.size() && Rest[HostEnd] == ':') {
        size_t PortEnd = Rest.find_first_of("/?", HostEnd + 1);
        if (PortEnd == std::string::npos)
            PortEnd = Rest.size();
        std::string PortText = Rest.substr(HostEnd + 1, PortEnd - HostEnd - 1);
        if (PortText.empty() || PortText.size() > 5 || PortText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        int Port = std::stoi(PortText);
        if (Port < 1 || Port > 65535)
            return false;
        Out.Port = Port;
        PathStart = PortEnd;
    }
    // A query without a path keeps its query behind a single slash.
    std::string Path = Rest.substr(PathStart);
    Out.Path = (!Path.empty() && Path[0] == '/') ? Path : "/" + Path;
    return true;
}

// Must run on the service thread. Callers are zarnu_rtc_connect when already there, and
// RunQueuedWork for everyone else.
static lws* StartConnect(rtc_context_with_flag* Ctx, const FRtcUrlParts& Parts, rtc_user_binding* Binding)
{
    rtc_context_state* State = Ctx->state;
    // libwebsockets may read these after the call returns: they live as long as the context.
    State->ConnectStrings.push_back(Parts);
    const FRtcUrlParts& Kept = State->ConnectStrings.back();

    lws_client_connect_info Info;
    memset(&Info, 0, sizeof(Info));
    lws* Wsi = nullptr;
    Info.context = Ctx->context;
    Info.address = Kept.Host.c_str();
    Info.port = Kept.Port;
    // No flag that relaxes certificate checks is added, so self-signed certificates and wrong host
    // names are rejected.
    Info.ssl_connection = Kept.Tls ? LCCSCF_USE_SSL : 0;
    Info.path = Kept.Path.c_str();
    Info.host = Kept.Host.c_str();
    Info.origin = Kept.Host.c_str();
    Info.protocol = "janus-protocol";
    Info.ietf_version_or_minus_one = -1;
    // Comes back as the user argument of every callback for this connection, where Forward casts
    // it to the binding.
    Info.userdata = Binding;
    Info.pwsi = &Wsi;
    lws* Result = lws_client_connect_via_info(&Info);
    // Registration is what makes zarnu_rtc_send_data accept the connection.
    if (Result && Wsi) {
        std::lock_guard<std::mutex> Lock(gWsiMutex);
        gLiveWsis[Wsi] = State;
    }
    return Result ? Wsi : nullptr;
}

// Service-thread work asked for by other threads.
static void RunQueuedWork(rtc_context_state* State)
{
    std::deque<std::shared_ptr<FPendingConnect>> Connects;
    std::vector<lws*> Writable;
    {
        std::lock_guard<std::mutex> Lock(State->Mtx);
        Connects.swap(State->Connects);
        for (auto& [Wsi, Queue] : State->Outgoing)
            if (!Queue.empty())
                Writable.push_back(Wsi);
    }
    for (const std::shared_ptr<FPendingConnect>& P : Connects) {
        lws* Wsi = StartConnect(State->Handle, P->Parts, P->Binding);
        std::lock_guard<std::mutex> Lock(State->Mtx);
        P->Result = Wsi;
        P->Done = true;
        State->Cv.notify_all();
    }
    for (lws* Wsi : Writable)
        lws_callback_on_writable(Wsi);
}

// Sends one message per writeable callback, as libwebsockets expects, and asks for another
// callback while messages remain.
static void WriteOne(rtc_context_state* State, lws* Wsi)
{
    std::vector<unsigned char> Msg;
    bool More = false;
    {
        std::lock_guard<std::mutex> Lock(State->Mtx);
        auto It = State->Outgoing.find(Wsi);
        if (It == State->Outgoing.end() || It->second.empty())
            return;
        // The message leaves the queue before it is written, so a failed write is logged and not
        // retried.
        Msg = std::move(It->second.front());
        It->second.pop_front();
        More = !It->second.empty();
    }
    size_t Len = Msg.size() - LWS_PRE;
    int Written = lws_write(Wsi, Msg.data() + LWS_PRE, Len, LWS_WRITE_TEXT);
    if (Written < 0 || static_cast<size_t>(Written) != Len)
        RtcLog("%s: raw write failed\n", "zarnu_rtc_send_data");
    if (More)
        lws_callback_on_writable(Wsi);
}

// A connection without a binding or callback is skipped silently. The callback's result is
// dropped, so it can't ask for the connection to be closed.
static void Forward(lws* Wsi, int Reason, void* User, void* In, size_t Len)
{
    auto* Binding = static_cast<rtc_user_binding*>(User);
    if (Binding && Binding->callback)
        Binding->callback(Wsi, Reason, Binding->user, In, Len);
}

// Drops all records of a connection being destroyed. gWsiMutex is released before Mtx is taken, so
// the two are not nested here.
static void ForgetConnection(lws* Wsi)
{
    {
        std::lock_guard<std::mutex> Lock(gWsiMutex);
        gLiveWsis.erase(Wsi);
    }
    lws_context* Context = lws_get_context(Wsi);
    auto* State = Context ? static_cast<rtc_context_state*>(lws_context_user(Context)) : nullptr;
    if (!State)
        return;
    // Needs no lock, since only the service thread uses Incoming.
    State->Incoming.erase(Wsi);
    std::lock_guard<std::mutex> Lock(State->Mtx);
    State->Outgoing.erase(Wsi);
}

// Collects the fragments of one message; true when Out holds a whole one.
static bool Reassemble(lws* Wsi, const void* In, size_t Len, std::string& Out)
{
    auto* State = static_cast<rtc_context_state*>(lws_context_user(lws_get_context(Wsi)));
    FIncoming& Rx = State->Incoming[Wsi];
    // Checked before appending, so the buffer never grows past 16777216 bytes. On overflow the
    // memory is given back at once.
    if (!Rx.Overflow && Rx.Buf.size() + Len > kMaxMessageSize) {
        Rx.Overflow = true;
        Rx.Buf.clear();
        Rx.Buf.shrink_to_fit();
    }
    if (!Rx.Overflow)
        Rx.Buf.append(static_cast<const char*>(In), Len);
    // A message is complete only when this is its last frame and no payload of that frame is still
    // to come.
    if (!lws_is_final_fragment(Wsi) || lws_remaining_packet_payload(Wsi) != 0)
        return false;
    // Read before the erase below, which invalidates Rx.
    bool Whole = !Rx.Overflow;
    Out.swap(Rx.Buf);
    State->Incoming.erase(Wsi);
    if (!Whole)
        RtcLog("velk: message above %zu bytes dropped\n", kMaxMessageSize);
    return Whole;
}

// Returns 0 on every path, so libwebsockets is never told to close a connection from here. Reasons
// without a case are only logged.
int rtc_protocol_callback(lws* wsi, int reason, void* user, void* in, size_t len)
{
    const char* Name = rtc_reason_name(reason);
    if (Name)
        RtcLog("velk: LWS_CALLBACK reson: %s.\n", Name);
    else
        RtcLog("velk: LWS_CALLBACK reson: #%d.\n", reason);

    // Our own handling needs the connection (and through it the context).
    if (!wsi) {
        if (reason == kReasonConnectionError || reason == kReasonEstablished || reason == kReasonClosed ||
            reason == kReasonWsiDestroy)
            Forward(wsi, reason, user, in, len);
        else if (reason == LWS_CALLBACK_CLIENT_CLOSED)
            Forward(wsi, kReasonClosed, user, in, len);
        return 0;
    }
    switch (reason) {
    // Raised on the service thread after lws_cancel_service; this is how queued connects and sends
    // get carried out.
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
        lws_context* Context = lws_get_context(wsi);
        if (auto* State = Context ? static_cast<rtc_context_state*>(lws_context_user(Context)) : nullptr)
            RunQueuedWork(State);
        return 0;
    }
    case LWS_CALLBACK_CLIENT_CLOSED:
        // libwebsockets reports a client close under its own number.
        Forward(wsi, kReasonClosed, user, in, len);
        return 0;
    case kReasonWritable:
        if (auto* State = static_cast<rtc_context_state*>(lws_context_user(lws_get_context(wsi))))
            WriteOne(State, wsi);
        return 0;
    case kReasonReceive: {
        std::string Msg;
        // Missing data with a non-zero length is ignored, as there is nothing to copy.
        if (!in && len > 0)
            return 0;
        if (!Reassemble(wsi, in, len, Msg))
            return 0;
        size_t Size = Msg.size();
        // Lets the user callback treat the data as a C string. Size was taken before, so the
        // terminator isn't counted.
        Msg.push_back('\0');
        Forward(wsi, kReasonReceive, user, Msg.data(), Size);
        return 0;
    }
    case kReasonWsiDestroy:
        // Forgetting comes first, so a send from the user's destroy callback is refused.
        ForgetConnection(wsi);
        Forward(wsi, reason, user, in, len);
        return 0;
    case kReasonConnectionError:
    case kReasonEstablished:
    case kReasonClosed:
        Forward(wsi, reason, user, in, len);
        return 0;
    default:
        return 0;
    }
}

rtc_context_with_flag* zarnu_rtc_init_context(const char* ca_file)
{
    RtcLog("ZarNuRTC client v0.4.\n");
    auto* State = new rtc_context_state;

    lws_context_creation_info Info;
    memset(&Info, 0, sizeof(Info));
    Info.port = CONTEXT_PORT_NO_LISTEN;
    Info.gid = -1;
    Info.uid = -1;
    Info.options = LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    Info.protocols = kProtocols;
    Info.extensions = kExtensions;
    Info.client_ssl_ca_filepath = ca_file;
    Info.user = State;

    lws_context* Context = lws_create_context(&Info);
    if (!Context) {
        fprintf(stderr, "Creating libwebsocket context failed\n");
        delete State;
        return nullptr;
    }
    auto* Handle = new rtc_context_with_flag;
    Handle->context = Context;
    Handle->flag = 0;
    Handle->state = State;
    State->Handle = Handle;
    ++gLiveContexts;
    std::thread Service(rtc_service_with_flag, Handle);
    {
        std::lock_guard<std::mutex> Lock(State->Mtx);
        State->ServiceThread = Service.get_id();
    }
    Service.detach();
    return Handle;
}

// True while any connection still has unsent messages; it keeps the final flush going.
static bool HasPendingWrites(rtc_context_state* State)
{
    std::lock_guard<std::mutex> Lock(State->Mtx);
    for (auto& [Wsi, Queue] : State->Outgoing)
        if (!Queue.empty())
            return true;
    return false;
}

void* rtc_service_with_flag(void* arg)
{
    auto* Handle = static_cast<rtc_context_with_flag*>(arg);
    rtc_context_state* State = Handle->state;
    RtcLog("rtc_service_with_flag - enter\n");
    {
        std::lock_guard<std::mutex> Lock(State->Mtx);
        State->ServiceThread = std::this_thread::get_id();
    }
    while (Handle->flag.load() == 0)
        lws_service(Handle->context, 50);
    // Writes reported as done before the stop still leave, within a bound.
    const auto FlushDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (HasPendingWrites(State) && std::chrono::steady_clock::now() < FlushDeadline) {
        // The wake makes the service return at once even if nothing is writable.
        lws_cancel_service(Handle->context);
        lws_service(Handle->context, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> Lock(g_mtx_lws_ctx);
        lws_context_destroy(Handle->context);
    }
    {
        std::lock_guard<std::mutex> Lock(gWsiMutex);
        for (auto It = gLiveWsis.begin(); It != gLiveWsis.end();)
            It = It->second == State ? gLiveWsis.erase(It) : std::next(It);
    }
    RtcLog("rtc_service_with_flag - exit\n");
    std::function<void()> OnEnded;
    {
        std::unique_lock<std::mutex> Lock(State->Mtx);
        // Connects asked for while stopping are not made.
        for (const std::shared_ptr<FPendingConnect>& P : State->Connects)
            P->Done = true;
        State->Connects.clear();
        State->Finished = true;
        State->Cv.notify_all();
        // The state goes with this thread: let waiting connects leave it first.
        State->Cv.wait(Lock, [&] { return State->Waiters == 0; });
        OnEnded = std::move(State->OnEnded);
    }
    delete State;
    delete Handle;
    if (OnEnded)
        OnEnded();
    // Last: past this the thread touches nothing of ours.
    --gLiveContexts;
    return nullptr;
}

int rtc_live_contexts()
{
    return gLiveContexts;
}

static bool OnServiceThread(rtc_context_state* State)
{
    std::lock_guard<std::mutex> Lock(State->Mtx);
    return State->ServiceThread == std::this_thread::get_id();
}

bool rtc_is_service_thread(const rtc_context_with_flag* ctx)
{
    return ctx && ctx->state && OnServiceThread(ctx->state);
}

lws* zarnu_rtc_connect(rtc_context_with_flag* ctx, char* url, rtc_user_binding* binding)
{
    if (!ctx || !url)
        return nullptr;
    FRtcUrlParts Parts;
    if (!rtc_split_url(url, Parts))
        return nullptr;
    RtcLog(Parts.Tls ? " Using SSL\n" : " SSL disabled\n");
    RtcLog(" Cert must validate correctly (use -s to allow selfsigned)\n");
    RtcLog(" Requiring peer cert hostname matches\n");
    RtcLog("using %s mode (ws)\n", Parts.Scheme.c_str());
    RtcLog("velk: connecting.\n");

    rtc_context_state* State = ctx->state;
    if (OnServiceThread(State))
        return StartConnect(ctx, Parts, binding);

    // libwebsockets only acts on connects made on its service thread. The
    // request is shared: a service thread that is late still finds it.
    auto Pending = std::make_shared<FPendingConnect>();
    Pending->Parts = Parts;
    Pending->Binding = binding;
    std::unique_lock<std::mutex> Lock(State->Mtx);
    if (State->Ending)
        return nullptr;
    State->Connects.push_back(Pending);
    ++State->Waiters;
    lws_cancel_service(ctx->context);
    const bool Started = State->Cv.wait_for(Lock, std::chrono::milliseconds(kConnectStartBoundMs),
                                            [&] { return Pending->Done; });
    --State->Waiters;
    State->Cv.notify_all();
    if (!Started) {
        // Should it start later, its events still reach the binding.
        RtcLog("velk: connect not started within %d ms\n", kConnectStartBoundMs);
        return nullptr;
    }
    return Pending->Result;
}

// 0 means queued, not sent. A length of 0 is allowed, even with null data, and sends an empty
// frame.
int zarnu_rtc_send_data(lws* wsi, const char* data, int len)
{
    if (!wsi)
        return -1;
    if (len < 0 || len > RTC_MAX_PAYLOAD || (len > 0 && !data))
        return -1;
    // Held to the end, so ForgetConnection can't unregister the connection while its state is in
    // use.
    std::lock_guard<std::mutex> WsiLock(gWsiMutex);
    auto Live = gLiveWsis.find(wsi);
    if (Live == gLiveWsis.end() || lws_get_socket_fd(wsi) < 0)
        return -1;
    rtc_context_state* State = Live->second;
    std::vector<unsigned char> Msg(LWS_PRE + static_cast<size_t>(len));
    if (len > 0)
        memcpy(Msg.data() + LWS_PRE, data, static_cast<size_t>(len));
    {
        std::lock_guard<std::mutex> Lock(State->Mtx);
        auto& Queue = State->Outgoing[wsi];
        size_t Queued = 0;
        for (const auto& M : Queue)
            Queued += M.size();
        // A peer that stops reading must not make us buffer without bound.
        if (Queued + Msg.size() > kMaxQueuedBytes) {
            RtcLog("%s: send queue full\n", "zarnu_rtc_send_data");
            return -1;
        }
        Queue.push_back(std::move(Msg));
    }
    // Writes happen in the writeable callback on the service thread.
    lws_cancel_service(State->Handle->context);
    return 0;
}

void rtc_end_context(rtc_context_with_flag* ctx, std::function<void()> on_ended)
{
    if (!ctx)
        return;
    rtc_context_state* State = ctx->state;
    std::lock_guard<std::mutex> Lock(State->Mtx);
    if (State->Ending) {
        RtcLog("velk: context %p is already ending\n", static_cast<void*>(ctx));
        return;
    }
    RtcLog("Exiting context: %p\n", static_cast<void*>(ctx));
    State->Ending = true;
    State->OnEnded = std::move(on_ended);
    ctx->flag = 1;
    lws_cancel_service(ctx->context);
}

namespace {
std::atomic<int> gUninitBoundMs{2000};
}

void rtc_set_uninit_bound_ms(int bound_ms)
{
    gUninitBoundMs = bound_ms;
}

int zarnu_rtc_uninit_context(rtc_context_with_flag* ctx)
{
    if (!ctx)
        return -1;
    if (rtc_is_service_thread(ctx)) {
        // Inside a callback: the service thread ends it when the callback returns.
        rtc_end_context(ctx, nullptr);
        return 0;
    }
    struct FEnded {
        std::mutex Mtx;
        std::condition_variable Cv;
        bool Done = false;
    };
    auto Ended = std::make_shared<FEnded>();
    rtc_end_context(ctx, [Ended] {
        std::lock_guard<std::mutex> Lock(Ended->Mtx);
        Ended->Done = true;
        Ended->Cv.notify_all();
    });
    const int BoundMs = gUninitBoundMs;
    std::unique_lock<std::mutex> Lock(Ended->Mtx);
    if (!Ended->Cv.wait_for(Lock, std::chrono::milliseconds(BoundMs), [&] { return Ended->Done; }))
        RtcLog("velk: context %p still ending after %d ms; its service thread releases it when it ends\n",
               static_cast<void*>(ctx), BoundMs);
    return 0;
}
