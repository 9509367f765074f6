#pragma once

#include "CmdLine.h"

enum healthy_link_status { HEALTHY_LINK_DISCONNECTED = 0, HEALTHY_LINK_CONNECTED = 1, HEALTHY_LINK_CONNECTING = 2 };
enum healthy_service_status { HEALTHY_SERVICE_STOPPED = 0, HEALTHY_SERVICE_RUNNING = 1 };

extern "C" {
// Listening address as "port" or "host:port"; 0 when running, -1 otherwise.
ZARNU_API int start_healthy_server(const char* port);
ZARNU_API int stop_healthy_server();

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
