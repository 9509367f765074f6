#include "HealthyServer.h"

#include "CivetwebInit.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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

// Server state; start and stop come from one thread at a time, the mutex
// only keeps a careless caller from racing them.
std::mutex gServerMutex;
mg_context* gContext = nullptr;
std::atomic<int> gStop{1};
std::string gListenHost; // host part of the listening address, empty for all

// The server library's accept loop sleeps up to 2 s in each poll and sees a
// stop only when that poll ends: connecting to it wakes it, so that a stop
// takes about one poke interval instead.
void PokeUntil(const std::atomic<bool>& Done, const std::string& Host, int Port)
{
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = htons(static_cast<uint16_t>(Port));
    if (inet_pton(AF_INET, Host.empty() ? "127.0.0.1" : Host.c_str(), &Addr.sin_addr) != 1)
        return;
    if (Addr.sin_addr.s_addr == htonl(INADDR_ANY))
        Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (!Done) {
        int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (Fd >= 0) {
            (void)connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof(Addr));
            close(Fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int ListeningPort(mg_context* Ctx)
{
    mg_server_port Ports[4];
    memset(Ports, 0, sizeof(Ports));
    int N = mg_get_server_ports(Ctx, 4, Ports);
    return N > 0 ? Ports[0].port : -1;
}

const char* const kStatusNames[] = {"stopped", "running", "disconnected", "connected", "connecting"};
constexpr int kStatusNameCount = sizeof(kStatusNames) / sizeof(kStatusNames[0]);

// Values without an entry show as an empty name.
const char* StatusName(int Index)
{
    return (Index >= 0 && Index < kStatusNameCount) ? kStatusNames[Index] : "";
}
const char* LinkName(int V) { return (V < -2 || V > 2) ? "" : StatusName(V + 2); }
const char* ServiceName(int V) { return StatusName(V); }

// Read as strtoll does, kept as unsigned (-1 shows as 2^64-1).
Json::UInt64 TextToId(const std::string& Text)
{
    return static_cast<Json::UInt64>(strtoll(Text.c_str(), nullptr, 10));
}

const char kHealthPath[] = "/health/v1";

// Accepts "port" or "host:port" with a numeric port and nothing the server
// library would read as further ports or flags.
bool IsValidListenAddress(const char* Address)
{
    if (!Address || !*Address)
        return false;
    const char* Port = strrchr(Address, ':');
    Port = Port ? Port + 1 : Address;
    if (!*Port || strlen(Port) > 5)
        return false;
    for (const char* P = Port; *P; ++P) {
        if (!isdigit(static_cast<unsigned char>(*P)))
            return false;
    }
    if (atoi(Port) > 65535)
        return false;
    for (const char* P = Address; P < Port; ++P) {
        if (*P == ',' || isspace(static_cast<unsigned char>(*P)))
            return false;
    }
    return true;
}

void SendAll(mg_connection* Conn, const std::string& Bytes)
{
    mg_write(Conn, Bytes.data(), Bytes.size());
}

void SendRedirect(mg_connection* Conn)
{
    SendAll(Conn, "HTTP/1.1 302 Moved Temporarily\r\n"
                  "Server: VELKProxy\r\n"
                  "Location: " HEALTHY_REDIRECT_URL "\r\n"
                  "Cache-Control: max-age=7200\r\n"
                  "Connection: close\r\n"
                  "Content-Length: 0\r\n"
                  "\r\n");
}

void SendStatus(mg_connection* Conn)
{
    const std::string Body = healthy_status_json();
    char Header[256];
    snprintf(Header, sizeof(Header),
             "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\n"
             "Content-Length: %d\r\nConnection: close\r\n\r\n",
             static_cast<int>(Body.size()));
    SendAll(Conn, Header + Body);
}

// Every request of any method lands here; the path decides the reply.
int HandleRequest(mg_connection* Conn)
{
    const mg_request_info* Info = mg_get_request_info(Conn);
    const char* Path = Info ? Info->local_uri_raw : nullptr;
    if (Path && strncmp(Path, kHealthPath, sizeof(kHealthPath) - 1) == 0) {
        SendStatus(Conn);
        return 200;
    }
    SendRedirect(Conn);
    return 302;
}

// The server library's own messages stay off the console.
int SilenceLog(const mg_connection*, const char*) { return 1; }

void SetText(std::string& Out, const char* Value)
{
    std::lock_guard<std::mutex> Lock(gTextMutex);
    Out = Value ? Value : "";
}
} // namespace

// Never destroyed: links and the server's threads may still touch them while
// the process exits.
std::string& gRTC_ROOMNAME = *new std::string("0");
std::string& gRTC_UID = *new std::string("0");
std::string& gRTC_FEEDID = *new std::string("0");

std::string healthy_status_json()
{
    std::string RoomName, Uid, FeedId;
    {
        std::lock_guard<std::mutex> Lock(gTextMutex);
        RoomName = gRTC_ROOMNAME;
        Uid = gRTC_UID;
        FeedId = gRTC_FEEDID;
    }
    Json::Value Doc(Json::objectValue);
    Doc["status"] = "ok";
    Doc["roomname"] = RoomName;
    Doc["uid"] = TextToId(Uid);
    Doc["feedid"] = TextToId(FeedId);
    Doc["rtc"] = LinkName(gRtc.load());
    Doc["ue4"] = LinkName(gUe4.load());
    Doc["dha"] = LinkName(gDha.load());
    Doc["as"] = ServiceName(gAs.load());
    Doc["publishing_video"] = gPublishingVideo.load();
    Doc["publishing_audio"] = gPublishingAudio.load();
    Doc["listening_video"] = gListeningVideo.load();
    Doc["listening_audio"] = gListeningAudio.load();
    // StyledWriter is the one writer that gives three-blank indentation and
    // "key" : value; the replies keep that form.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::StyledWriter Writer;
    return Writer.write(Doc);
#pragma GCC diagnostic pop
}

int start_healthy_server(const char* port)
{
    std::lock_guard<std::mutex> Lock(gServerMutex);
    if (gContext) {
        fprintf(stderr, "Cannot start server on port %s: already running\n", port ? port : "");
        return -1;
    }
    gPublishingVideo = false;
    gPublishingAudio = false;
    gListeningVideo = false;
    gListeningAudio = false;
    gRtc = 0;
    gUe4 = 0;
    gDha = 0;
    gAs = 0;

    if (!IsValidListenAddress(port)) {
        fprintf(stderr, "Cannot start server on port %s\n", port ? port : "");
        return -1;
    }
    EnsureCivetwebInitialised();

    mg_callbacks Callbacks;
    memset(&Callbacks, 0, sizeof(Callbacks));
    Callbacks.begin_request = HandleRequest;
    Callbacks.log_message = SilenceLog;
    // Keep-alive off: every reply ends its connection. A short request
    // time-out keeps a silent client from holding a worker for long.
    const char* Options[] = {"listening_ports", port,
                             "num_threads", "2",
                             "enable_keep_alive", "no",
                             "request_timeout_ms", "5000",
                             "linger_timeout_ms", "500",
                             nullptr};
    char Reason[256] = {0};
    unsigned Code = 0;
    mg_error_data Error{&Code, Reason, sizeof(Reason)};
    mg_init_data Init{&Callbacks, nullptr, Options};
    mg_context* Ctx = mg_start2(&Init, &Error);
    if (!Ctx) {
        fprintf(stderr, "Cannot start server on port %s\n", port);
        if (Reason[0])
            fprintf(stderr, "(%s)\n", Reason);
        return -1;
    }
    gContext = Ctx;
    const char* Colon = strrchr(port, ':');
    gListenHost = Colon ? std::string(port, Colon) : std::string();
    printf("Starting healthy server on port %s\n", port);
    gStop = 0;
    return 0;
}

int stop_healthy_server()
{
    std::lock_guard<std::mutex> Lock(gServerMutex);
    if (gStop.load() || !gContext)
        return -1;
    printf("Stop healthy server.\n");
    gStop = 1;
    std::atomic<bool> Stopped{false};
    std::thread Poker(PokeUntil, std::cref(Stopped), gListenHost, ListeningPort(gContext));
    // Joins the server's threads and closes the listening and open connections.
    mg_stop(gContext);
    Stopped = true;
    Poker.join();
    gContext = nullptr;
    return 0;
}

int healthy_server_port()
{
    std::lock_guard<std::mutex> Lock(gServerMutex);
    return gContext ? ListeningPort(gContext) : -1;
}

void set_healthy_status_publishing_video(bool v) { gPublishingVideo = v; }
void set_healthy_status_publishing_audio(bool v) { gPublishingAudio = v; }
void set_healthy_status_listening_video(bool v) { gListeningVideo = v; }
void set_healthy_status_listening_audio(bool v) { gListeningAudio = v; }
void set_healthy_status_rtc(int v) { gRtc = v; }
void set_healthy_status_ue4(int v) { gUe4 = v; }
void set_healthy_status_dha(int v) { gDha = v; }
void set_healthy_status_as(int v) { gAs = v; }

void set_healthy_rtc_roomname(const char* v) { SetText(gRTC_ROOMNAME, v); }
void set_healthy_rtc_userid(const char* v) { SetText(gRTC_UID, v); }
void set_healthy_rtc_feedid(const char* v) { SetText(gRTC_FEEDID, v); }
