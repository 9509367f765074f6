/*
 * Asks a platform over plain HTTP which room server to use and turns its JSON reply into a
 * websocket URL, falling back to the caller's default when no usable answer comes. The URL is
 * checked first; then a detached thread does the blocking exchange while the caller sleeps on a
 * condition variable. One deadline, fixed on entry, bounds the caller's wait and is also tested by
 * the thread between its steps. Both sides share a single state object through a shared pointer,
 * so either may finish first. The reply is parsed on the caller's side, after the lock is
 * released.
 */
#include "RTCPlatform.h"

#include "CivetwebInit.h"

#include <arpa/inet.h>
#include <civetweb.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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
    // Five digits at most keep std::stoi from overflowing: "99999" still converts and is then
    // refused by the range test. Leading zeros pass, so "00080" is 80.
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
    // The bytes are read as unsigned, since a signed char of 0x80 or more would be negative and
    // fail the test for control characters.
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
    // A fragment is not part of an HTTP request. Without a '#', find gives npos and substr keeps
    // the whole target.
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
        // Outside brackets only one colon is accepted: in a bare IPv6 address the port could not
        // be told from the last group.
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
    // With no port in the URL, the default of 80 stays. A colon with nothing behind it was already
    // refused above.
    if (!PortText.empty()) {
        std::optional<int> Port = ParsePort(PortText);
        if (!Port) {
            return std::nullopt;
        }
        Out.Port = *Port;
    }
    return Out;
}

bool IsIpv4(const std::string& S)
{
    in_addr A;
    return inet_pton(AF_INET, S.c_str(), &A) == 1;
}

bool IsIpv6(const std::string& S)
{
    in6_addr A;
    return inet_pton(AF_INET6, S.c_str(), &A) == 1;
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
    // Walks the labels from left to right. A trailing dot leaves an empty last label and so fails.
    // Label outlives the loop because the last one is tested after it: "10.1" is refused for its
    // final "1".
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

// Server is written only when the verdict is Usable. NoLanIp comes from a plain text search,
// before any parsing.
EReplyVerdict ServerFromReply(const std::string& Body, std::string& Server)
{
    if (Body.find("lanIp") == std::string::npos) {
        return EReplyVerdict::NoLanIp;
    }
    Json::Value Parsed;
    Json::Reader Reader;
    if (!Reader.parse(Body, Parsed, true)) {
        return EReplyVerdict::NotJson;
    }
    const Json::Value& Root = Parsed;
    // Looking up a member by name needs an object, so a reply that is an array or a bare string
    // has to stop here, ahead of the try block.
    if (!Root.isObject()) {
        return EReplyVerdict::Unusable;
    }
    std::string Host;
    int64_t Port = 0;
    try {
        const Json::Value& Ip = Root["lanIp"];
        const Json::Value& PortValue = Root["lanPort"];
        // A port in quotes is refused, not converted. Absent members pass this test as null, but
        // then become an empty host and port 0, which the checks below refuse.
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

// Pending is the value the caller waits to see replaced. TimedOut is set by the exchange thread;
// the caller's own expired wait leaves Pending in place and is handled the same way.
enum class EOutcome { Pending, ConnectFailed, ServerClosed, Reply, TooLarge, TimedOut };

// Shared by the caller and the exchange thread; whichever ends last frees it.
struct FLookupState {
    std::mutex Mtx;
    std::condition_variable Cv;
    EOutcome Outcome = EOutcome::Pending;
    std::string Body;
    std::string Error;
    // Atomic because the read loop polls it without taking Mtx.
    std::atomic<bool> Abandoned{false};

    // Runs once per exchange, on whichever path it ends. Outcome and texts change under one lock,
    // so the waiter cannot see a result without its body. Passing Pending would leave the caller
    // asleep until its deadline.
    void Finish(EOutcome O, std::string B, std::string E)
    {
        std::lock_guard<std::mutex> Lock(Mtx);
        Outcome = O;
        Body = std::move(B);
        Error = std::move(E);
        Cv.notify_all();
    }
};

int RemainingMs(Clock::time_point Deadline)
{
    // Rounding up makes 0.4 ms count as 1, so 0 means that the deadline has really passed.
    auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
    return Left > 0 ? static_cast<int>(std::min<int64_t>(Left, INT32_MAX)) : 0;
}

// civetweb's client blocks (a body read can wait 30 s on a silent server), so
// the exchange runs here and the caller waits only until its own deadline.
void RunExchange(const std::shared_ptr<FLookupState>& State, const FPlatformUrl& Url, Clock::time_point Deadline)
{
    char Err[256] = "";
    mg_connection* Conn = mg_connect_client(Url.Host.c_str(), Url.Port, 0, Err, sizeof(Err));
    if (!Conn) {
        State->Finish(EOutcome::ConnectFailed, "", Err[0] ? Err : "unknown error");
        return;
    }
    std::string Body;
    EOutcome Outcome = EOutcome::Reply;
    if (mg_printf(Conn, "GET %s HTTP/1.1\r\nHost: %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                  Url.Target.c_str(), Url.HostHeader.c_str()) <= 0) {
        Outcome = EOutcome::ServerClosed;
    } else if (RemainingMs(Deadline) == 0) {
        Outcome = EOutcome::TimedOut;
    } else if (mg_get_response(Conn, Err, sizeof(Err), RemainingMs(Deadline)) < 0) {
        // A negative result does not tell a slow server from a closed connection, so the clock
        // decides.
        Outcome = Clock::now() >= Deadline ? EOutcome::TimedOut : EOutcome::ServerClosed;
    } else {
        // The status code does not matter: an error page may still carry the address.
        char Buf[4096];
        bool Ended = false;
        while (!State->Abandoned && Clock::now() < Deadline) {
            int N = mg_read(Conn, Buf, sizeof(Buf));
            if (N <= 0) {
                Ended = true;
                break;
            }
            // Tested before appending, so Body never grows past 65536 bytes: 65000 held plus 4096
            // read is 69096 and ends the exchange, while exactly 65536 is still accepted.
            if (Body.size() + static_cast<size_t>(N) > kMaxPlatformBody) {
                Outcome = EOutcome::TooLarge;
                break;
            }
            Body.append(Buf, static_cast<size_t>(N));
        }
        // The loop ended through its own condition, by deadline or abandonment, so the body may be
        // incomplete and must not count as a reply.
        if (!Ended && Outcome == EOutcome::Reply) {
            Outcome = EOutcome::TimedOut;
        }
    }
    mg_close_connection(Conn);
    State->Finish(Outcome, Outcome == EOutcome::Reply ? std::move(Body) : std::string(), "");
}

std::string TimedOut(const std::string& DefaultServer)
{
    printf("%s", kTimeoutText);
    // The text has no newline, so a line-buffered stdout would hold it back without this flush.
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
    // Taken before parsing and thread start, so their time counts against the bound too.
    const Clock::time_point Deadline = Clock::now() + bound;
    std::optional<FPlatformUrl> Url = ParsePlatformUrl(platformUrl);
    if (!Url) {
        // A URL no request can be made of ends like a platform that never answers,
        // without the pointless wait.
        return TimedOut(defaultServer);
    }
    EnsureCivetwebInitialised();

    auto State = std::make_shared<FLookupState>();
    try {
        // Everything is captured by value because the detached thread can outlive this call and
        // its locals. If no thread can be started, the constructor throws and the default is
        // returned at once.
        std::thread([State, U = *Url, Deadline] { RunExchange(State, U, Deadline); }).detach();
    } catch (const std::system_error&) {
        return TimedOut(defaultServer);
    }

    std::unique_lock<std::mutex> Lock(State->Mtx);
    // The predicate covers a result that arrived before the wait began, and spurious wake-ups. It
    // is checked once more at the deadline, so a reply landing just then is still used.
    if (!State->Cv.wait_until(Lock, Deadline, [&] { return State->Outcome != EOutcome::Pending; })
        || State->Outcome == EOutcome::TimedOut) {
        // Tells a thread still reading to stop after its current read; the shared pointer keeps
        // the state alive until then.
        State->Abandoned = true;
        return TimedOut(defaultServer);
    }
    const EOutcome Outcome = State->Outcome;
    const std::string Body = State->Body;
    const std::string Error = State->Error;
    Lock.unlock();

    // The first two failures carry an empty body. They fall through to the parsing below, where
    // the missing "lanIp" leads to the default server.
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
    // A body without "lanIp" or one that is not JSON ends here, with no message beyond the body
    // printed above.
    default:
        return defaultServer;
    }
}
