#include "HealthyServer.h"

#include <atomic>
#include <mutex>
#include <string>

// Status values; the HTTP side of the server is added beside them.
namespace {
std::atomic<bool> gPublishingVideo{false};
std::atomic<bool> gPublishingAudio{false};
std::atomic<bool> gListeningVideo{false};
std::atomic<bool> gListeningAudio{false};
std::atomic<int> gRtc{0};
std::atomic<int> gUe4{0};
std::atomic<int> gDha{0};
std::atomic<int> gAs{0};
std::mutex gTextMutex;
} // namespace

std::string gRTC_ROOMNAME = "0";
std::string gRTC_UID = "0";
std::string gRTC_FEEDID = "0";

int start_healthy_server(const char*) { return -1; }
int stop_healthy_server() { return -1; }

void set_healthy_status_publishing_video(bool v) { gPublishingVideo = v; }
void set_healthy_status_publishing_audio(bool v) { gPublishingAudio = v; }
void set_healthy_status_listening_video(bool v) { gListeningVideo = v; }
void set_healthy_status_listening_audio(bool v) { gListeningAudio = v; }
void set_healthy_status_rtc(int v) { gRtc = v; }
void set_healthy_status_ue4(int v) { gUe4 = v; }
void set_healthy_status_dha(int v) { gDha = v; }
void set_healthy_status_as(int v) { gAs = v; }

static void SetText(std::string& Out, const char* Value)
{
    std::lock_guard<std::mutex> Lock(gTextMutex);
    Out = Value ? Value : "";
}

void set_healthy_rtc_roomname(const char* v) { SetText(gRTC_ROOMNAME, v); }
void set_healthy_rtc_userid(const char* v) { SetText(gRTC_UID, v); }
void set_healthy_rtc_feedid(const char* v) { SetText(gRTC_FEEDID, v); }
