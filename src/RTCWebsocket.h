#pragma once

// Websocket client functions of the room-service link, on libwebsockets.
// One context per login; each context has its own service thread, which runs
// every libwebsockets callback and so every user callback.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "CmdLine.h"

struct lws;
struct lws_context;
struct rtc_context_state;

// Maximum payload of one text frame we write.
constexpr int RTC_MAX_PAYLOAD = 262144;

// User callback of a connection: connection, reason, user, data, length.
// Its result is ignored.
typedef int (*rtc_user_callback)(struct lws* wsi, int reason, void* user, void* data, size_t len);

// Owned by the caller; must outlive the context it is connected through.
struct rtc_user_binding {
    void* user = nullptr;
    rtc_user_callback callback = nullptr;
};

struct rtc_context_with_flag {
    struct lws_context* context = nullptr;
    std::atomic<int32_t> flag{0}; // 0 run, 1 stop
    rtc_context_state* state = nullptr;
};

// Held around every context destruction.
ZARNU_API extern std::mutex g_mtx_lws_ctx;

extern "C" {
// New context with its service thread, or null.
ZARNU_API rtc_context_with_flag* zarnu_rtc_init_context(const char* ca_file);
// Starts a client connection to url ("ws", "http": plain; anything else: TLS
// with full certificate and host-name checks). The connection is made on the
// service thread; this returns once it has been started. Null on failure.
ZARNU_API struct lws* zarnu_rtc_connect(rtc_context_with_flag* ctx, char* url, rtc_user_binding* binding);
// Queues one text frame; 0 when queued, -1 when refused.
ZARNU_API int zarnu_rtc_send_data(struct lws* wsi, const char* data, int len);
// Stops the context. Off the service thread it returns once the service
// thread has destroyed the context and can no longer touch the handle or a
// binding (the close reports of an open connection arrive before it
// returns), or after the bound of rtc_set_uninit_bound_ms with a log line;
// on the service thread it returns at once. The service thread releases the
// handle when it leaves its loop. -1 for a null handle.
ZARNU_API int zarnu_rtc_uninit_context(rtc_context_with_flag* ctx);
// Body of the service thread.
ZARNU_API void* rtc_service_with_flag(void* ctx);
// The protocol callback that libwebsockets calls.
ZARNU_API int rtc_protocol_callback(struct lws* wsi, int reason, void* user, void* in, size_t len);
}

// Stops the context without waiting, from any thread: the service thread
// destroys it, releases the handle and then runs on_ended, after which it
// touches neither the handle nor any binding. A second call is ignored.
void rtc_end_context(rtc_context_with_flag* ctx, std::function<void()> on_ended);
// Bound of zarnu_rtc_uninit_context's wait (2000 ms unless set).
void rtc_set_uninit_bound_ms(int bound_ms);

// Contexts whose service thread has not finished yet.
int rtc_live_contexts();

// True on the service thread of ctx (inside one of its callbacks).
bool rtc_is_service_thread(const rtc_context_with_flag* ctx);

// Reason name as logged, or null for a reason without one.
const char* rtc_reason_name(int reason);

// Result of splitting a websocket URL; exposed for tests.
struct FRtcUrlParts {
    std::string Scheme;
    std::string Host;
    int Port = 0;
    std::string Path;
    bool Tls = false;
};
// The scheme is matched as written: only "ws" and "http" are plain, every
// other text uses TLS (port 443 unless the URL names one). False when the
// URL names no host, or a port that is not a number from 1 to 65535.
bool rtc_split_url(const std::string& Url, FRtcUrlParts& Out);
