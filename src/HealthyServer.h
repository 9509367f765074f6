#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "CmdLine.h"

enum healthy_link_status { HEALTHY_LINK_DISCONNECTED = 0, HEALTHY_LINK_CONNECTED = 1, HEALTHY_LINK_CONNECTING = 2 };
enum healthy_service_status { HEALTHY_SERVICE_STOPPED = 0, HEALTHY_SERVICE_RUNNING = 1 };

// Where every request outside /health/v1 is sent (a deployment setting).
#define HEALTHY_REDIRECT_URL "https://www.zarnu.com/"

// Listening address as "port", "host:port" or "[v6 address]:port" (port 0
// picks a free one); 0 when running, -1 when it cannot listen or already runs.
ZARNU_API int start_healthy_server(const char* port);
// 0 when a running server was stopped, -1 when none was running.
ZARNU_API int stop_healthy_server();
// The port actually listened on, or -1 when the server is not running.
int healthy_server_port();

ZARNU_API void set_healthy_status_publishing_video(bool value);
ZARNU_API void set_healthy_status_publishing_audio(bool value);
ZARNU_API void set_healthy_status_listening_video(bool value);
ZARNU_API void set_healthy_status_listening_audio(bool value);
ZARNU_API void set_healthy_status_rtc(int value);
ZARNU_API void set_healthy_status_ue4(int value);
ZARNU_API void set_healthy_status_dha(int value);
ZARNU_API void set_healthy_status_as(int value);
// A null text counts as empty.
ZARNU_API void set_healthy_rtc_roomname(const char* value);
ZARNU_API void set_healthy_rtc_userid(const char* value);
ZARNU_API void set_healthy_rtc_feedid(const char* value);

// The status document as the server sends it (exposed for tests and the SDK).
std::string healthy_status_json();

// The request handling, free of sockets.
//
// The length of the request head at the start of Received once it is whole,
// 0 while more bytes may still complete it. A head ends with its empty line;
// a request line without a version (as HTTP/0.9 sends) ends at its line end,
// and a control byte in the request line ends it at once (no HTTP client
// sends one: it is answered as it stands). Empty lines before the request
// line are skipped.
size_t HealthRequestHeadLength(std::string_view Received);
// The whole reply to one request head (or to as much of it as arrived): the
// status reply when the path of the request target begins with /health/v1,
// whatever the method and version, the redirect for everything else. The
// path is matched as sent, never decoded; an absolute target
// ("http://host/health/v1") is matched by its path; "*", an authority and a
// request line without a target get the redirect.
std::string HealthReplyFor(std::string_view RequestHead);

// What one connection may cost. A head longer than MaxHeadBytes gets the
// redirect; a head not whole within RequestTimeout is closed unanswered;
// after its reply a connection is drained of what its client still sends
// (at most MaxDrainBytes, for LingerTimeout) so the reply is not lost to a
// reset; above MaxConnections the oldest connection is closed. Each case
// that drops a client's bytes writes a line to standard error.
struct FHealthyServerLimits {
    size_t MaxHeadBytes = 8192;
    std::chrono::milliseconds RequestTimeout{5000};
    std::chrono::milliseconds LingerTimeout{500};
    size_t MaxDrainBytes = 65536;
    size_t MaxConnections = 256;
};
// Taken by the next start; tests shorten the time-outs.
void SetHealthyServerLimits(const FHealthyServerLimits& Limits);
