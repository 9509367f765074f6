#include "HealthyServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

void SetText(std::string& Out, const char* Value)
{
    std::lock_guard<std::mutex> Lock(gTextMutex);
    Out = Value ? Value : "";
}

// ---- Request handling ----

constexpr std::string_view kHealthPath = "/health/v1";

const char kRedirectReply[] = "HTTP/1.1 302 Moved Temporarily\r\n"
                              "Server: VELKProxy\r\n"
                              "Location: " HEALTHY_REDIRECT_URL "\r\n"
                              "Cache-Control: max-age=7200\r\n"
                              "Connection: close\r\n"
                              "Content-Length: 0\r\n"
                              "\r\n";

std::string StatusReply()
{
    const std::string Body = healthy_status_json();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json;charset=UTF-8\r\nContent-Length: " +
           std::to_string(Body.size()) + "\r\nConnection: close\r\n\r\n" + Body;
}

// A CR before the line end separates like a blank.
bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r'; }
// Bytes no HTTP client puts in a request line.
bool IsControl(char C)
{
    const unsigned char U = static_cast<unsigned char>(C);
    return (U < 0x20 && C != '\t' && C != '\r' && C != '\n') || U == 0x7f;
}

size_t SkipEmptyLines(std::string_view Text)
{
    size_t At = 0;
    while (At < Text.size() && (Text[At] == '\r' || Text[At] == '\n'))
        ++At;
    return At;
}

// Splits Line at runs of blanks; at most Max words are kept.
std::vector<std::string_view> Words(std::string_view Line, size_t Max)
{
    std::vector<std::string_view> Out;
    size_t At = 0;
    while (At < Line.size() && Out.size() < Max) {
        while (At < Line.size() && IsBlank(Line[At]))
            ++At;
        const size_t Begin = At;
        while (At < Line.size() && !IsBlank(Line[At]))
            ++At;
        if (At > Begin)
            Out.push_back(Line.substr(Begin, At - Begin));
    }
    return Out;
}

// The path of a request target: origin form as it stands, absolute form
// ("scheme://authority/path") from the slash after its authority; empty
// for "*", an authority alone or anything else.
std::string_view TargetPath(std::string_view Target)
{
    if (!Target.empty() && Target[0] == '/')
        return Target;
    if (Target.empty() || !isalpha(static_cast<unsigned char>(Target[0])))
        return {};
    size_t At = 1;
    while (At < Target.size() && (isalnum(static_cast<unsigned char>(Target[At])) || Target[At] == '+' ||
                                  Target[At] == '-' || Target[At] == '.'))
        ++At;
    if (Target.substr(At, 3) != "://")
        return {};
    const size_t PathAt = Target.find_first_of("/?#", At + 3);
    if (PathAt == std::string_view::npos || Target[PathAt] != '/')
        return {};
    return Target.substr(PathAt);
}
} // namespace

size_t HealthRequestHeadLength(std::string_view Received)
{
    const size_t LineAt = SkipEmptyLines(Received);
    size_t LineEnd = LineAt;
    for (; LineEnd < Received.size() && Received[LineEnd] != '\n'; ++LineEnd) {
        if (IsControl(Received[LineEnd]))
            return LineEnd + 1;
    }
    if (LineEnd == Received.size())
        return 0;
    // Method and target without a version: nothing follows the line.
    if (Words(Received.substr(LineAt, LineEnd - LineAt), 3).size() < 3)
        return LineEnd + 1;
    // The empty line: a line end followed by a line end, with or without CR.
    for (size_t At = LineEnd; At < Received.size(); ++At) {
        if (Received[At] != '\n')
            continue;
        size_t Next = At + 1;
        if (Next < Received.size() && Received[Next] == '\r')
            ++Next;
        if (Next < Received.size() && Received[Next] == '\n')
            return Next + 1;
    }
    return 0;
}

std::string HealthReplyFor(std::string_view RequestHead)
{
    std::string_view Line = RequestHead.substr(SkipEmptyLines(RequestHead));
    Line = Line.substr(0, Line.find('\n'));
    const std::vector<std::string_view> Parts = Words(Line, 2);
    if (Parts.size() == 2 && TargetPath(Parts[1]).substr(0, kHealthPath.size()) == kHealthPath)
        return StatusReply();
    return kRedirectReply;
}

// ---- Status values ----

// Never destroyed: links and the server's thread may still touch them while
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

// ---- The server ----
//
// One thread polls the listener and every connection, so an idle or slow
// client costs a socket and a small buffer, never a thread, and a probe is
// answered in the poll round its bytes arrive in.

namespace {
using FClock = std::chrono::steady_clock;

int ListenPort(int Fd)
{
    sockaddr_storage Addr{};
    socklen_t Len = sizeof(Addr);
    if (getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0)
        return -1;
    if (Addr.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&Addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&Addr)->sin_port);
}

struct FConnection {
    enum class EState { Reading, Writing, Draining };
    int Fd = -1;
    EState State = EState::Reading;
    FClock::time_point Deadline;
    std::string In;
    std::string Out;
    size_t Sent = 0;
    size_t Drained = 0;
    bool bPeerClosed = false;
};

class FHealthyServer {
public:
    FHealthyServer(std::vector<int> InListenFds, int InWakeFd, const FHealthyServerLimits& InLimits)
        : ListenFds(std::move(InListenFds)), WakeFd(InWakeFd), Limits(InLimits), Thread([this] { PollLoop(); })
    {
    }
    ~FHealthyServer()
    {
        bStop = true;
        const uint64_t One = 1;
        (void)!write(WakeFd, &One, sizeof(One));
        Thread.join();
        for (FConnection& C : Connections)
            Close(C);
        for (int Fd : ListenFds)
            close(Fd);
        close(WakeFd);
    }
    // Every listener has the same port.
    int Port() const { return ListenPort(ListenFds.front()); }

private:
    // The poll time-out: it bounds how long a stop waits without the wake.
    static constexpr std::chrono::milliseconds kPollTimeout{100};
    static constexpr int kAcceptsPerRound = 64;

    void PollLoop()
    {
        std::vector<pollfd> Fds;
        std::vector<std::list<FConnection>::iterator> Order;
        bool bAcceptPaused = false;
        const size_t First = 1 + ListenFds.size();
        while (!bStop) {
            Fds.clear();
            Order.clear();
            Fds.push_back({WakeFd, POLLIN, 0});
            for (int Fd : ListenFds)
                Fds.push_back({bAcceptPaused ? -1 : Fd, POLLIN, 0});
            auto Wait = kPollTimeout;
            const FClock::time_point Now = FClock::now();
            for (auto It = Connections.begin(); It != Connections.end(); ++It) {
                const bool bWriting = It->State == FConnection::EState::Writing;
                Fds.push_back({It->Fd, static_cast<short>(bWriting ? POLLOUT : POLLIN), 0});
                Order.push_back(It);
                Wait = std::min(Wait, std::chrono::ceil<std::chrono::milliseconds>(It->Deadline - Now));
            }
            const int Ready = poll(Fds.data(), Fds.size(), static_cast<int>(std::max<long>(Wait.count(), 0)));
            if (Ready < 0 && errno != EINTR) {
                fprintf(stderr, "Health server poll failed: %s\n", strerror(errno));
                std::this_thread::sleep_for(kPollTimeout);
                continue;
            }
            bAcceptPaused = false;
            for (size_t I = 0; I < Order.size(); ++I) {
                if (Fds[First + I].revents)
                    Serve(*Order[I]);
            }
            Expire(FClock::now());
            for (size_t I = 0; I < ListenFds.size(); ++I) {
                if (Fds[1 + I].revents & POLLIN)
                    bAcceptPaused = !Accept(ListenFds[I]) || bAcceptPaused;
            }
            Connections.remove_if([](const FConnection& C) { return C.Fd < 0; });
        }
    }

    static void Close(FConnection& C)
    {
        if (C.Fd >= 0)
            close(C.Fd);
        C.Fd = -1;
    }

    // Each state has its own deadline; the buffer left behind is freed.
    static void Enter(FConnection& C, FConnection::EState State, std::chrono::milliseconds Timeout,
                      std::string& Done)
    {
        std::string().swap(Done);
        C.State = State;
        C.Deadline = FClock::now() + Timeout;
    }

    void Answer(FConnection& C, std::string Reply)
    {
        C.Out = std::move(Reply);
        Enter(C, FConnection::EState::Writing, Limits.RequestTimeout, C.In);
        Write(C);
    }

    void Serve(FConnection& C)
    {
        if (C.State == FConnection::EState::Writing)
            Write(C);
        else if (C.State == FConnection::EState::Draining)
            Drain(C);
        else
            Read(C);
    }

    void Read(FConnection& C)
    {
        char Buf[4096];
        const size_t Room = Limits.MaxHeadBytes + 1 - C.In.size();
        const ssize_t N = recv(C.Fd, Buf, std::min(sizeof(Buf), Room), MSG_DONTWAIT);
        if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (N < 0) {
            Close(C);
            return;
        }
        if (N == 0) {
            // The client has sent all it will: what arrived is its request.
            C.bPeerClosed = true;
            if (C.In.empty())
                Close(C);
            else
                Answer(C, HealthReplyFor(C.In));
            return;
        }
        C.In.append(Buf, static_cast<size_t>(N));
        if (const size_t Head = HealthRequestHeadLength(C.In)) {
            // What follows the head (a body) is drained with the rest.
            Answer(C, HealthReplyFor(std::string_view(C.In).substr(0, Head)));
        } else if (C.In.size() > Limits.MaxHeadBytes) {
            fprintf(stderr, "Health request head over %zu bytes: redirected\n", Limits.MaxHeadBytes);
            Answer(C, kRedirectReply);
        }
    }

    void Write(FConnection& C)
    {
        while (C.Sent < C.Out.size()) {
            const ssize_t N = send(C.Fd, C.Out.data() + C.Sent, C.Out.size() - C.Sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (N <= 0) {
                Close(C);
                return;
            }
            C.Sent += static_cast<size_t>(N);
        }
        if (C.bPeerClosed) {
            Close(C);
            return;
        }
        // The reply is whole: the client sees its end now; closing while its
        // bytes are still coming in would reset the connection and could
        // take the reply with it.
        shutdown(C.Fd, SHUT_WR);
        Enter(C, FConnection::EState::Draining, Limits.LingerTimeout, C.Out);
        Drain(C);
    }

    void Drain(FConnection& C)
    {
        char Buf[4096];
        for (;;) {
            const ssize_t N = recv(C.Fd, Buf, sizeof(Buf), MSG_DONTWAIT);
            if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return;
            if (N <= 0) {
                Close(C);
                return;
            }
            C.Drained += static_cast<size_t>(N);
            if (C.Drained > Limits.MaxDrainBytes) {
                fprintf(stderr, "Health request body over %zu bytes: closed\n", Limits.MaxDrainBytes);
                Close(C);
                return;
            }
        }
    }

    void Expire(FClock::time_point Now)
    {
        for (FConnection& C : Connections) {
            if (C.Fd < 0 || Now < C.Deadline)
                continue;
            if (C.State == FConnection::EState::Reading)
                fprintf(stderr, "Health request not whole within %lld ms (%zu bytes): closed\n",
                        static_cast<long long>(Limits.RequestTimeout.count()), C.In.size());
            else if (C.State == FConnection::EState::Writing)
                fprintf(stderr, "Health reply not taken within %lld ms: closed\n",
                        static_cast<long long>(Limits.RequestTimeout.count()));
            Close(C);
        }
    }

    // False when accepting must pause for a round (out of descriptors).
    bool Accept(int ListenFd)
    {
        for (int I = 0; I < kAcceptsPerRound; ++I) {
            const int Fd = accept4(ListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (Fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
                    return true;
                fprintf(stderr, "Health server cannot accept: %s\n", strerror(errno));
                return false;
            }
            size_t Open = 0;
            for (const FConnection& C : Connections)
                Open += C.Fd >= 0;
            if (Open >= Limits.MaxConnections) {
                // The oldest goes: it has had the longest to send its request.
                auto Oldest = std::find_if(Connections.begin(), Connections.end(),
                                           [](const FConnection& C) { return C.Fd >= 0; });
                fprintf(stderr, "Health connections at their limit of %zu: closed the oldest\n",
                        Limits.MaxConnections);
                Close(*Oldest);
            }
            FConnection C;
            C.Fd = Fd;
            C.Deadline = FClock::now() + Limits.RequestTimeout;
            Connections.push_back(std::move(C));
        }
        return true;
    }

    const std::vector<int> ListenFds; // never empty
    const int WakeFd;
    const FHealthyServerLimits Limits;
    std::atomic<bool> bStop{false};
    std::list<FConnection> Connections; // oldest first; the poll thread's alone
    std::thread Thread;
};

// Start and stop come from one thread at a time; the mutex only keeps a
// careless caller from racing them.
std::mutex gServerMutex;
FHealthyServer* gServer = nullptr;
FHealthyServerLimits gLimits;

// Accepts "port", "host:port" or "[v6]:port" with a numeric port.
bool SplitListenAddress(const char* Address, std::string& Host, std::string& Port)
{
    if (!Address || !*Address)
        return false;
    const char* Colon = strrchr(Address, ':');
    Port = Colon ? Colon + 1 : Address;
    Host = Colon ? std::string(Address, Colon) : std::string();
    if (Port.empty() || Port.size() > 5 ||
        !std::all_of(Port.begin(), Port.end(), [](char C) { return isdigit(static_cast<unsigned char>(C)); }) ||
        atoi(Port.c_str()) > 65535)
        return false;
    if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']')
        Host = Host.substr(1, Host.size() - 2);
    if (Colon && Host.empty())
        return false;
    return std::none_of(Host.begin(), Host.end(), [](char C) {
        return C == ',' || C == '[' || C == ']' || isspace(static_cast<unsigned char>(C));
    });
}

void SetPort(sockaddr* Addr, int Port)
{
    if (Addr->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(Addr)->sin6_port = htons(static_cast<uint16_t>(Port));
    else
        reinterpret_cast<sockaddr_in*>(Addr)->sin_port = htons(static_cast<uint16_t>(Port));
}

// A listening socket on one address, or -1 with errno set. V6Only: an
// IPv6 listener leaves IPv4 to listeners of its own; otherwise the IPv6
// wildcard serves both families, as "[::]:PORT" says.
int ListenOn(const addrinfo& A, bool V6Only)
{
    const int Fd = socket(A.ai_family, A.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, A.ai_protocol);
    if (Fd < 0)
        return -1;
    const int On = 1;
    setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof(On));
    if (A.ai_family == AF_INET6) {
        const int Only = V6Only ? 1 : 0;
        setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &Only, sizeof(Only));
    }
    if (bind(Fd, A.ai_addr, A.ai_addrlen) != 0 || listen(Fd, SOMAXCONN) != 0) {
        const int Err = errno;
        close(Fd);
        errno = Err;
        return -1;
    }
    return Fd;
}

// The address text of a socket address, for messages.
std::string AddressText(const addrinfo& A)
{
    char Text[INET6_ADDRSTRLEN] = "?";
    const void* Ip = A.ai_family == AF_INET6
                         ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(A.ai_addr)->sin6_addr)
                         : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(A.ai_addr)->sin_addr);
    inet_ntop(A.ai_family, Ip, Text, sizeof(Text));
    return Text;
}

enum class EListen { Done, PortTaken, Failed };

// One try at listening on every address on one port: Port, or with Port 0
// the free port the first address gets. An address of a family this machine
// lacks is skipped with a line; any other failure closes what was opened
// (with PortTaken, Addresses[Failed] is the address that had the port in use).
EListen ListenOnAll(const std::vector<addrinfo*>& Addresses, int Port, std::vector<int>& Fds, std::string& Reason,
                    size_t& Failed)
{
    // IPv4 listeners of the same start would collide with a dual-stack "::".
    const bool V6Only = std::any_of(Addresses.begin(), Addresses.end(),
                                    [](const addrinfo* A) { return A->ai_family == AF_INET; });
    std::vector<std::string> Bound; // a hosts file may list one address twice
    int ChosenPort = Port;
    for (size_t I = 0; I < Addresses.size(); ++I) {
        addrinfo* A = Addresses[I];
        // Taken without the port: with port 0 the first copy of an address
        // still carries 0 here, a later copy the port chosen since.
        SetPort(A->ai_addr, 0);
        std::string Key(reinterpret_cast<const char*>(A->ai_addr), A->ai_addrlen);
        SetPort(A->ai_addr, ChosenPort);
        if (std::find(Bound.begin(), Bound.end(), Key) != Bound.end())
            continue;
        const int Fd = ListenOn(*A, V6Only);
        if (Fd < 0) {
            const int Why = errno;
            if (Why == EAFNOSUPPORT || Why == EADDRNOTAVAIL) {
                fprintf(stderr, "Health server skips %s: %s\n", AddressText(*A).c_str(), strerror(Why));
                continue;
            }
            Reason = AddressText(*A) + ": " + strerror(Why);
            for (int Open : Fds)
                close(Open);
            const bool Chosen = Port == 0 && !Fds.empty();
            Fds.clear();
            Failed = I;
            // A port picked on the first address may be taken on another.
            return Chosen && Why == EADDRINUSE ? EListen::PortTaken : EListen::Failed;
        }
        Fds.push_back(Fd);
        Bound.push_back(std::move(Key));
        if (ChosenPort == 0)
            ChosenPort = ListenPort(Fd);
    }
    return EListen::Done;
}

// Listening sockets on every address the host resolves to (a name such as
// localhost may give both loopback families), all on one port; port 0 picks
// one that is free on every address. Empty with Reason set when nothing
// listens.
std::vector<int> Listen(const std::string& Host, const std::string& Port, std::string& Reason)
{
    addrinfo Hints{};
    // A bare port listens on every IPv4 address.
    Hints.ai_family = Host.empty() ? AF_INET : AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* List = nullptr;
    const int Err = getaddrinfo(Host.empty() ? nullptr : Host.c_str(), Port.c_str(), &Hints, &List);
    if (Err != 0) {
        Reason = Err == EAI_SYSTEM ? strerror(errno) : gai_strerror(Err);
        return {};
    }
    std::vector<addrinfo*> Addresses;
    for (addrinfo* A = List; A; A = A->ai_next)
        Addresses.push_back(A);
    std::vector<int> Fds;
    constexpr int kPortTries = 32;
    for (int Try = 0; Try < kPortTries; ++Try) {
        size_t Failed = 0;
        if (ListenOnAll(Addresses, atoi(Port.c_str()), Fds, Reason, Failed) != EListen::PortTaken)
            break;
        // The address whose ports are in demand picks the next one.
        std::rotate(Addresses.begin(), Addresses.begin() + static_cast<std::ptrdiff_t>(Failed),
                    Addresses.begin() + static_cast<std::ptrdiff_t>(Failed) + 1);
    }
    freeaddrinfo(List);
    if (Fds.empty() && Reason.empty())
        Reason = "no address to listen on";
    return Fds;
}
} // namespace

void SetHealthyServerLimits(const FHealthyServerLimits& Limits)
{
    std::lock_guard<std::mutex> Lock(gServerMutex);
    gLimits = Limits;
    // A server that holds no connection or no byte could answer nothing.
    gLimits.MaxConnections = std::max<size_t>(gLimits.MaxConnections, 1);
    gLimits.MaxHeadBytes = std::max<size_t>(gLimits.MaxHeadBytes, 1);
}

int start_healthy_server(const char* port)
{
    std::lock_guard<std::mutex> Lock(gServerMutex);
    if (gServer) {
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

    std::string Host, Port, Reason;
    if (!SplitListenAddress(port, Host, Port)) {
        fprintf(stderr, "Cannot start server on port %s\n", port ? port : "");
        return -1;
    }
    std::vector<int> ListenFds = Listen(Host, Port, Reason);
    const int WakeFd = ListenFds.empty() ? -1 : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!ListenFds.empty() && WakeFd < 0)
        Reason = strerror(errno);
    const auto CloseListeners = [&ListenFds] {
        for (int Fd : ListenFds)
            close(Fd);
    };
    if (WakeFd < 0) {
        CloseListeners();
        fprintf(stderr, "Cannot start server on port %s\n(%s)\n", port, Reason.c_str());
        return -1;
    }
    try {
        gServer = new FHealthyServer(ListenFds, WakeFd, gLimits);
    } catch (const std::exception& E) {
        CloseListeners();
        close(WakeFd);
        fprintf(stderr, "Cannot start server on port %s\n(%s)\n", port, E.what());
        return -1;
    }
    printf("Starting healthy server on port %s\n", port);
    return 0;
}

int stop_healthy_server()
{
    std::lock_guard<std::mutex> Lock(gServerMutex);
    if (!gServer)
        return -1;
    printf("Stop healthy server.\n");
    // Ends the poll thread, then closes the listener and every connection.
    delete gServer;
    gServer = nullptr;
    return 0;
}

int healthy_server_port()
{
    std::lock_guard<std::mutex> Lock(gServerMutex);
    return gServer ? gServer->Port() : -1;
}
