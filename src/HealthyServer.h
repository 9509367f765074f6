#pragma once

#include "CmdLine.h"

enum healthy_link_status { HEALTHY_LINK_DISCONNECTED = 0, HEALTHY_LINK_CONNECTED = 1, HEALTHY_LINK_CONNECTING = 2 };
enum healthy_service_status { HEALTHY_SERVICE_STOPPED = 0, HEALTHY_SERVICE_RUNNING = 1 };

// Where every request outside /health/v1 is sent (a deployment setting).
#define HEALTHY_REDIRECT_URL "https://www.zarnu.com/"

extern "C" {
// Listening address as "port" or "host:port" (port 0 picks a free one);
// 0 when running, -1 when it cannot listen or already runs.
ZARNU_API int start_healthy_server(const char* port);
// 0 when a running server was stopped, -1 when none was running.
ZARNU_API int stop_healthy_server();
// The port actually listened on, or -1 when the server is not running.
ZARNU_API int healthy_server_port();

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
}

#include <string>

// The status document as the server sends it (exposed for tests and the SDK).
ZARNU_API std::string healthy_status_json();
