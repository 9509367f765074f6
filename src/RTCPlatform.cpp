#include "RTCPlatform.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "JsonParse.h"

namespace {

using Clock = std::chrono::steady_clock;

// The platform answers with a few dozen bytes; anything far beyond is not a
// reply we can use and must not grow without limit.
constexpr size_t kMaxPlatformBody = 64 * 1024;

constexpr const char* kTimeoutText = "connect to platform timeout return default rtc server.";

struct FPlatformUrl {
    std::string Host;       // without brackets
    int Port = 80;
    std::string Target;     // path and query, never empty
    std::string HostHeader; // authority as written
};

bool IsDigits(const std::string& S)
{
    return !S.empty() && std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// "1".."65535" without sign, spaces or leading junk.
std::optional<int> ParsePort(const std::string& S)
{
    if (!IsDigits(S) || S.size() > 5) {
        return std::nullopt;
    }
    int Port = std::stoi(S);
    if (Port < 1 || Port > 65535) {
        return std::nullopt;
    }
    return Port;
}

// Accepts "http://authority[target]" and "authority[target]". Anything with
// control characters or spaces is refused: the text goes into the request line.
std::optional<FPlatformUrl> ParsePlatformUrl(const std::string& Url)
{
    for (unsigned char C : Url) {
        if (C <= 0x20 || C == 0x7f) {
            return std::nullopt;
        }
    }
    std::string Rest = Url;
    size_t SchemeEnd = Rest.find("://");
    if (SchemeEnd != std::string::npos) {
        std::string Scheme = Rest.substr(0, SchemeEnd);
        std::transform(Scheme.begin(), Scheme.end(), Scheme.begin(), [](unsigned char C) { return std::tolower(C); });
        if (Scheme != "http") {
            return std::nullopt;
        }
        Rest = Rest.substr(SchemeEnd + 3);
    }

    size_t AuthorityEnd = Rest.find_first_of("/?#");
    FPlatformUrl Out;
    Out.HostHeader = Rest.substr(0, AuthorityEnd);
    std::string Target = AuthorityEnd == std::string::npos ? std::string() : Rest.substr(AuthorityEnd);
    Target = Target.substr(0, Target.find('#'));
    if (Target.empty() || Target[0] != '/') {
        Target.insert(0, "/");
    }
    Out.Target = Target;

    const std::string& Authority = Out.HostHeader;
    if (Authority.empty() || Authority.find('@') != std::string::npos) {
        return std::nullopt;
    }
    std::string PortText;
    if (Authority[0] == '[') {
        size_t Close = Authority.find(']');
        if (Close == std::string::npos) {
            return std::nullopt;
        }
        Out.Host = Authority.substr(1, Close - 1);
        std::string After = Authority.substr(Close + 1);
        if (!After.empty()) {
            if (After[0] != ':') {
                return std::nullopt;
            }
            PortText = After.substr(1);
            if (PortText.empty()) {
                return std::nullopt;
            }
        }
    } else {
        size_t Colon = Authority.find(':');
        if (Colon != std::string::npos) {
            if (Authority.find(':', Colon + 1) != std::string::npos) {
                return std::nullopt;
            }
            PortText = Authority.substr(Colon + 1);
            if (PortText.empty()) {
                return std::nullopt;
            }
        }
        Out.Host = Authority.substr(0, Colon);
    }
    if (Out.Host.empty()) {
        return std::nullopt;
    }
    if (!PortText.empty()) {
        std::optional<int> Port = ParsePort(PortText);
        if (!Port) {
            return std::nullopt;
        }
        Out.Port = *Port;
    }
    return Out;
}

// inet_pton reads only up to a NUL: the rest would ride along unchecked.
bool IsIpv4(const std::string& S)
{
    in_addr A;
    return S.find('\0') == std::string::npos && inet_pton(AF_INET, S.c_str(), &A) == 1;
}

bool IsIpv6(const std::string& S)
{
    in6_addr A;
    return S.find('\0') == std::string::npos && inet_pton(AF_INET6, S.c_str(), &A) == 1;
}

// Letters, digits and inner hyphens in dot-separated labels of 1-63
// characters; a last label of digits only would read as a short IPv4 form.
bool IsHostName(const std::string& S)
{
    if (S.empty() || S.size() > 253) {
        return false;
    }
    size_t Start = 0;
    std::string Label;
    while (true) {
        size_t Dot = S.find('.', Start);
        Label = S.substr(Start, Dot == std::string::npos ? std::string::npos : Dot - Start);
        if (Label.empty() || Label.size() > 63 || Label.front() == '-' || Label.back() == '-') {
            return false;
        }
        for (unsigned char C : Label) {
            if (!std::isalnum(C) && C != '-') {
                return false;
            }
        }
        if (Dot == std::string::npos) {
            break;
        }
        Start = Dot + 1;
    }
    return !IsDigits(Label);
}

// Builds the websocket URL from a reply body, or nothing when the body gives
// no usable address. Prints nothing: the caller reports.
enum class EReplyVerdict { NoLanIp, NotJson, Unusable, Usable };

EReplyVerdict ServerFromReply(const std::string& Body, std::string& Server)
{
    if (Body.find("lanIp") == std::string::npos) {
        return EReplyVerdict::NoLanIp;
    }
    Json::Value Parsed;
    if (!ParseJson(Body, Parsed)) {
        return EReplyVerdict::NotJson;
    }
    const Json::Value& Root = Parsed;
    if (!Root.isObject()) {
        return EReplyVerdict::Unusable;
    }
    std::string Host;
    int64_t Port = 0;
    try {
        const Json::Value& Ip = Root["lanIp"];
        const Json::Value& PortValue = Root["lanPort"];
        if (Ip.isArray() || Ip.isObject() || PortValue.isString() || PortValue.isArray() || PortValue.isObject()) {
            return EReplyVerdict::Unusable;
        }
        Host = Ip.asString();
        Port = PortValue.asInt64();
    } catch (const Json::Exception&) {
        // A number beyond 64 bits, for one.
        return EReplyVerdict::Unusable;
    }
    if (Port == 8989) {
        Port = 8188;
    }
    // The URL carries the access token later on: only a plain address may go in.
    if (Port < 1 || Port > 65535) {
        return EReplyVerdict::Unusable;
    }
    if (IsIpv6(Host)) {
        Host = "[" + Host + "]";
    } else if (!IsIpv4(Host) && !IsHostName(Host)) {
        return EReplyVerdict::Unusable;
    }
    Server = "ws://" + Host + ":" + std::to_string(Port) + "/janus";
    return EReplyVerdict::Usable;
}

enum class EOutcome { ConnectFailed, ServerClosed, Reply, TooLarge, TimedOut };

int RemainingMs(Clock::time_point Deadline)
{
    auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    return Left > 0 ? static_cast<int>(std::min<int64_t>(Left, INT32_MAX)) : 0;
}

// Waits for Events on Fd until the deadline: 1 ready, 0 timed out, -1 error.
int WaitFd(int Fd, short Events, Clock::time_point Deadline)
{
    for (;;) {
        const int Ms = RemainingMs(Deadline);
        if (Ms == 0)
            return 0;
        pollfd P{Fd, Events, 0};
        const int N = poll(&P, 1, Ms);
        if (N < 0 && errno == EINTR)
            continue;
        return N < 0 ? -1 : (N == 0 ? 0 : 1);
    }
}

struct FFd {
    int Fd = -1;
    ~FFd()
    {
        if (Fd >= 0)
            close(Fd);
    }
};

// A name lookup in flight; owned by the lookup unless abandoned to the resolver.
struct FResolve {
    std::string Host;
    std::string Service;
    addrinfo Hints{};
    gaicb Request{};
};

struct FAddresses {
    addrinfo* List = nullptr;
    ~FAddresses()
    {
        if (List)
            freeaddrinfo(List);
    }
};

// Resolves Host (numeric addresses at once, names through the resolver)
// within the deadline. On failure Error holds the text to show, or stays
// empty when the deadline passed.
bool Resolve(const FPlatformUrl& Url, Clock::time_point Deadline, FAddresses& Out, std::string& Error)
{
    auto Job = std::make_unique<FResolve>();
    Job->Host = Url.Host;
    Job->Service = std::to_string(Url.Port);
    Job->Hints.ai_family = AF_UNSPEC;
    Job->Hints.ai_socktype = SOCK_STREAM;
    Job->Hints.ai_flags = AI_NUMERICSERV;
    if (IsIpv4(Url.Host) || IsIpv6(Url.Host)) {
        Job->Hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
        int Rc = getaddrinfo(Job->Host.c_str(), Job->Service.c_str(), &Job->Hints, &Out.List);
        if (Rc != 0)
            Error = gai_strerror(Rc);
        return Rc == 0;
    }
    Job->Request.ar_name = Job->Host.c_str();
    Job->Request.ar_service = Job->Service.c_str();
    Job->Request.ar_request = &Job->Hints;
    gaicb* List[1] = {&Job->Request};
    int Rc = getaddrinfo_a(GAI_NOWAIT, List, 1, nullptr);
    if (Rc != 0) {
        Error = gai_strerror(Rc);
        return false;
    }
    for (;;) {
        Rc = gai_error(&Job->Request);
        if (Rc != EAI_INPROGRESS)
            break;
        const int Ms = RemainingMs(Deadline);
        if (Ms == 0) {
            Rc = gai_cancel(&Job->Request);
            if (Rc == EAI_NOTCANCELED) {
                // The resolver still writes into the request: it keeps it.
                fprintf(stderr, "platform lookup: name resolution of %s still running; left to the resolver\n",
                        Url.Host.c_str());
                Job.release();
                return false;
            }
            if (Rc == EAI_ALLDONE && gai_error(&Job->Request) == 0)
                freeaddrinfo(Job->Request.ar_result);
            return false;
        }
        const timespec Wait{Ms / 1000, (Ms % 1000) * 1000000L};
        const gaicb* Waiting[1] = {&Job->Request};
        gai_suspend(Waiting, 1, &Wait);
    }
    if (Rc != 0) {
        Error = Rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(Rc);
        return false;
    }
    Out.List = Job->Request.ar_result;
    return true;
}

// Connects to the first address that takes the connection. On failure Error
// holds the system's text for the last error, or stays empty when the
// deadline passed.
bool ConnectAny(const addrinfo* List, Clock::time_point Deadline, FFd& Sock, std::string& Error)
{
    for (const addrinfo* A = List; A; A = A->ai_next) {
        FFd S;
        S.Fd = socket(A->ai_family, A->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, A->ai_protocol);
        if (S.Fd < 0) {
            Error = strerror(errno);
            continue;
        }
        int Err = 0;
        if (connect(S.Fd, A->ai_addr, A->ai_addrlen) != 0) {
            Err = errno;
            if (Err == EINPROGRESS) {
                const int Ready = WaitFd(S.Fd, POLLOUT, Deadline);
                if (Ready == 0) {
                    Error.clear();
                    return false;
                }
                socklen_t Len = sizeof(Err);
                if (Ready < 0)
                    Err = errno;
                else if (getsockopt(S.Fd, SOL_SOCKET, SO_ERROR, &Err, &Len) != 0)
                    Err = errno;
            }
        }
        if (Err == 0) {
            std::swap(Sock.Fd, S.Fd);
            return true;
        }
        Error = strerror(Err);
    }
    return false;
}

bool SendAll(int Fd, const std::string& Text, Clock::time_point Deadline)
{
    size_t Sent = 0;
    while (Sent < Text.size()) {
        ssize_t N = send(Fd, Text.data() + Sent, Text.size() - Sent, MSG_NOSIGNAL);
        if (N > 0) {
            Sent += static_cast<size_t>(N);
            continue;
        }
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(Fd, POLLOUT, Deadline) > 0)
            continue;
        return false;
    }
    return true;
}

bool IEquals(const std::string& A, const char* B)
{
    return strcasecmp(A.c_str(), B) == 0;
}

std::string Trim(const std::string& S)
{
    size_t B = S.find_first_not_of(" \t");
    size_t E = S.find_last_not_of(" \t");
    return B == std::string::npos ? std::string() : S.substr(B, E - B + 1);
}

// The reply head: its framing of the body.
struct FHead {
    bool Chunked = false;
    std::optional<size_t> Length;
};

// Parses "HTTP/1.x NNN ..." and the header lines; false when it is no HTTP reply.
bool ParseHead(const std::string& Head, FHead& Out)
{
    size_t LineEnd = Head.find("\r\n");
    std::string Status = Head.substr(0, LineEnd);
    if (Status.rfind("HTTP/", 0) != 0 || Status.find(' ') == std::string::npos)
        return false;
    size_t Pos = LineEnd == std::string::npos ? Head.size() : LineEnd + 2;
    while (Pos < Head.size()) {
        size_t End = Head.find("\r\n", Pos);
        if (End == std::string::npos)
            End = Head.size();
        std::string Line = Head.substr(Pos, End - Pos);
        Pos = End + 2;
        size_t Colon = Line.find(':');
        if (Colon == std::string::npos)
            continue;
        std::string Name = Trim(Line.substr(0, Colon));
        std::string Value = Trim(Line.substr(Colon + 1));
        if (IEquals(Name, "Transfer-Encoding")) {
            std::string Lower = Value;
            std::transform(Lower.begin(), Lower.end(), Lower.begin(), [](unsigned char C) { return std::tolower(C); });
            Out.Chunked = Lower.find("chunked") != std::string::npos;
        } else if (IEquals(Name, "Content-Length") && IsDigits(Value) && Value.size() < 12) {
            Out.Length = static_cast<size_t>(std::stoull(Value));
        }
    }
    return true;
}

enum class EChunks { Incomplete, Complete, Bad };

// Decodes a chunked body held whole or in part in Raw.
EChunks DecodeChunks(const std::string& Raw, std::string& Body)
{
    Body.clear();
    size_t Pos = 0;
    for (;;) {
        size_t LineEnd = Raw.find("\r\n", Pos);
        if (LineEnd == std::string::npos)
            return EChunks::Incomplete;
        std::string SizeText = Raw.substr(Pos, LineEnd - Pos);
        SizeText = Trim(SizeText.substr(0, SizeText.find(';')));
        if (SizeText.empty() || SizeText.size() > 8 ||
            SizeText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return EChunks::Bad;
        const size_t Size = std::stoul(SizeText, nullptr, 16);
        Pos = LineEnd + 2;
        if (Size == 0)
            return EChunks::Complete; // trailers, if any, are not needed
        if (Raw.size() < Pos + Size + 2)
            return EChunks::Incomplete;
        Body.append(Raw, Pos, Size);
        Pos += Size + 2;
    }
}

// One GET of the platform URL, all within the deadline, on this thread.
EOutcome RunExchange(const FPlatformUrl& Url, Clock::time_point Deadline, std::string& Body, std::string& Error)
{
    FAddresses Addresses;
    if (!Resolve(Url, Deadline, Addresses, Error))
        return Error.empty() ? EOutcome::TimedOut : EOutcome::ConnectFailed;
    FFd Sock;
    if (!ConnectAny(Addresses.List, Deadline, Sock, Error))
        return Error.empty() ? EOutcome::TimedOut : EOutcome::ConnectFailed;
    const std::string Request = "GET " + Url.Target + " HTTP/1.1\r\nHost: " + Url.HostHeader +
                                "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (!SendAll(Sock.Fd, Request, Deadline))
        return Clock::now() >= Deadline ? EOutcome::TimedOut : EOutcome::ServerClosed;

    std::string Raw;
    std::optional<FHead> Head;
    size_t BodyStart = 0;
    char Buf[4096];
    for (;;) {
        // Is what arrived so far a whole reply?
        if (!Head) {
            size_t End = Raw.find("\r\n\r\n");
            if (End != std::string::npos) {
                FHead H;
                if (!ParseHead(Raw.substr(0, End), H))
                    return EOutcome::ServerClosed;
                Head = H;
                BodyStart = End + 4;
            } else if (Raw.size() > kMaxPlatformBody) {
                return EOutcome::TooLarge;
            }
        }
        if (Head) {
            const std::string RawBody = Raw.substr(BodyStart);
            if (Head->Chunked) {
                EChunks C = DecodeChunks(RawBody, Body);
                if (C == EChunks::Bad)
                    return EOutcome::ServerClosed;
                if (C == EChunks::Complete)
                    return EOutcome::Reply;
            } else if (Head->Length && RawBody.size() >= *Head->Length) {
                Body = RawBody.substr(0, *Head->Length);
                return Body.size() > kMaxPlatformBody ? EOutcome::TooLarge : EOutcome::Reply;
            }
            if (RawBody.size() > kMaxPlatformBody || (Head->Length && *Head->Length > kMaxPlatformBody))
                return EOutcome::TooLarge;
        }
        const int Ready = WaitFd(Sock.Fd, POLLIN, Deadline);
        if (Ready == 0)
            return EOutcome::TimedOut;
        ssize_t N = Ready < 0 ? -1 : recv(Sock.Fd, Buf, sizeof(Buf), 0);
        if (N < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (N <= 0) {
            // The end of the connection ends a reply without a length; a reply
            // cut short keeps what came of its body.
            if (!Head)
                return EOutcome::ServerClosed;
            if (Head->Chunked)
                DecodeChunks(Raw.substr(BodyStart), Body);
            else
                Body = Raw.substr(BodyStart);
            return EOutcome::Reply;
        }
        Raw.append(Buf, static_cast<size_t>(N));
    }
}

std::string TimedOut(const std::string& DefaultServer)
{
    printf("%s", kTimeoutText);
    fflush(stdout);
    return DefaultServer;
}

} // namespace

std::string get_rtc_server_from_platform(std::string& platformUrl, std::string defaultServer)
{
    return get_rtc_server_from_platform(platformUrl, std::move(defaultServer), kPlatformLookupBound);
}

std::string get_rtc_server_from_platform(std::string& platformUrl, std::string defaultServer,
                                         std::chrono::milliseconds bound)
{
    const Clock::time_point Deadline = Clock::now() + bound;
    std::optional<FPlatformUrl> Url = ParsePlatformUrl(platformUrl);
    if (!Url) {
        // A URL no request can be made of ends like a platform that never answers,
        // without the pointless wait.
        return TimedOut(defaultServer);
    }
    std::string Body;
    std::string Error;
    const EOutcome Outcome = RunExchange(*Url, Deadline, Body, Error);
    if (Outcome == EOutcome::TimedOut) {
        return TimedOut(defaultServer);
    }
    if (Outcome != EOutcome::Reply) {
        Body.clear();
    }

    switch (Outcome) {
    case EOutcome::ConnectFailed:
        fprintf(stderr, "connect() failed: %s\n", Error.c_str());
        fflush(stderr);
        break;
    case EOutcome::ServerClosed:
        printf("Server closed connection\n");
        break;
    case EOutcome::TooLarge:
        printf("platform http body exceeds %zu bytes, return default rtc server.\n", kMaxPlatformBody);
        fflush(stdout);
        return defaultServer;
    default:
        break;
    }
    printf("platform http body: %s\n", Body.c_str());
    fflush(stdout);

    std::string Server;
    switch (ServerFromReply(Body, Server)) {
    case EReplyVerdict::Usable:
        return Server;
    case EReplyVerdict::Unusable:
        printf("platform reply holds no usable lanIp and lanPort, return default rtc server.\n");
        fflush(stdout);
        return defaultServer;
    default:
        return defaultServer;
    }
}
