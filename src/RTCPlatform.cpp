#include "RTCPlatform.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "JsonParse.h"

namespace {

// The platform answers with a few dozen bytes; anything far beyond is not a
// reply we can use and must not grow without limit.
constexpr size_t kMaxPlatformBody = 64 * 1024;

constexpr const char* kTimeoutText = "connect to platform timeout return default rtc server.";

bool IsDigits(const std::string& S)
{
    return !S.empty() && std::all_of(S.begin(), S.end(), [](char C) { return C >= '0' && C <= '9'; });
}

// "1".."65535" without sign, spaces or leading junk.
bool IsPort(const std::string& S)
{
    if (!IsDigits(S) || S.size() > 5) {
        return false;
    }
    int Port = std::stoi(S);
    return Port >= 1 && Port <= 65535;
}

// Accepts "http://authority[target]" and "authority[target]" and gives the
// URL to request: "http://authority/target", without a fragment. Anything
// with control characters or spaces is refused: the text goes into the
// request line.
std::optional<std::string> RequestUrl(const std::string& Url)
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
    const std::string Authority = Rest.substr(0, AuthorityEnd);
    std::string Target = AuthorityEnd == std::string::npos ? std::string() : Rest.substr(AuthorityEnd);
    Target = Target.substr(0, Target.find('#'));
    if (Target.empty() || Target[0] != '/') {
        Target.insert(0, "/");
    }

    if (Authority.empty() || Authority.find('@') != std::string::npos) {
        return std::nullopt;
    }
    std::string Host;
    std::string PortText;
    if (Authority[0] == '[') {
        size_t Close = Authority.find(']');
        if (Close == std::string::npos) {
            return std::nullopt;
        }
        Host = Authority.substr(1, Close - 1);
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
        Host = Authority.substr(0, Colon);
    }
    if (Host.empty() || (!PortText.empty() && !IsPort(PortText))) {
        return std::nullopt;
    }
    return "http://" + Authority + Target;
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

// libcurl's global state is counted: each lookup holds a reference for its
// own span, so none of it outlives the last lookup, and a host program that
// uses libcurl keeps its own. Taking and dropping the reference while other
// threads run is safe from libcurl 7.84 on (its "threadsafe" feature); the
// protocol list as text came with 7.85, leaving a stalled name resolution
// behind with 7.87.
static_assert(LIBCURL_VERSION_NUM >= 0x075700, "libcurl 7.87 or later is needed");

class FCurlGlobal {
public:
    FCurlGlobal() : Code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
    ~FCurlGlobal()
    {
        if (Code == CURLE_OK)
            curl_global_cleanup();
    }
    FCurlGlobal(const FCurlGlobal&) = delete;
    FCurlGlobal& operator=(const FCurlGlobal&) = delete;
    const CURLcode Code;
};

struct FCurlDeleter {
    void operator()(CURL* Curl) const { curl_easy_cleanup(Curl); }
    void operator()(curl_slist* List) const { curl_slist_free_all(List); }
};

// What one exchange has received, kept within the size cap.
struct FReceived {
    std::string Body;
    size_t HeadBytes = 0;
    // The blank line that ends the head of the last reply came.
    bool bHeadEnded = false;
    bool bTooLarge = false;
};

// A count other than N makes libcurl end the transfer.
size_t OnHeadLine(char* Data, size_t, size_t N, void* User)
{
    auto* Received = static_cast<FReceived*>(User);
    const std::string_view Line(Data, N);
    if (Line.rfind("HTTP/", 0) == 0)
        Received->bHeadEnded = false; // an interim reply's head came before
    else if (Line == "\r\n" || Line == "\n")
        Received->bHeadEnded = true;
    Received->HeadBytes += N;
    Received->bTooLarge = Received->HeadBytes > kMaxPlatformBody;
    return Received->bTooLarge ? 0 : N;
}

size_t OnBody(char* Data, size_t, size_t N, void* User)
{
    auto* Received = static_cast<FReceived*>(User);
    if (Received->Body.size() + N > kMaxPlatformBody) {
        Received->bTooLarge = true;
        return 0;
    }
    Received->Body.append(Data, N);
    return N;
}

// libcurl's text for a failure, its own message when it gave one.
std::string Reason(CURLcode Code, const char* Message)
{
    return *Message ? Message : curl_easy_strerror(Code);
}

// One GET of Url, all within Bound, on this thread. On ConnectFailed Error
// holds the reason to show.
EOutcome RunExchange(const std::string& Url, std::chrono::milliseconds Bound, std::string& Body, std::string& Error)
{
    FCurlGlobal Global;
    // Everything the handle is given is declared before it, so it outlives
    // the handle's cleanup, as libcurl requires.
    FReceived Received;
    char Message[CURL_ERROR_SIZE] = "";
    // The request as the platform has always had it: no other headers, no
    // keep-alive.
    curl_slist* List = nullptr;
    for (const char* Header : {"Accept:", "Content-Length: 0", "Connection: close"}) {
        curl_slist* Longer = curl_slist_append(List, Header);
        if (!Longer) {
            curl_slist_free_all(List);
            List = nullptr;
            break;
        }
        List = Longer;
    }
    std::unique_ptr<curl_slist, FCurlDeleter> Headers(List);
    std::unique_ptr<CURL, FCurlDeleter> Curl(Global.Code == CURLE_OK ? curl_easy_init() : nullptr);
    if (!Curl || !Headers) {
        Error = curl_easy_strerror(Global.Code != CURLE_OK ? Global.Code : CURLE_OUT_OF_MEMORY);
        return EOutcome::ConnectFailed;
    }
    CURL* C = Curl.get();
    CURLcode Code = CURLE_OK;
    auto Set = [&](CURLoption Option, auto Value) {
        if (Code == CURLE_OK)
            Code = curl_easy_setopt(C, Option, Value);
    };
    Set(CURLOPT_ERRORBUFFER, Message);
    Set(CURLOPT_URL, Url.c_str());
    Set(CURLOPT_PROTOCOLS_STR, "http");
    Set(CURLOPT_PATH_AS_IS, 1L);
    Set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    Set(CURLOPT_HTTPHEADER, Headers.get());
    // Straight to the platform, whatever proxy the environment names.
    Set(CURLOPT_PROXY, "");
    // The caller's thread may be one of many: no signals for time-outs.
    Set(CURLOPT_NOSIGNAL, 1L);
    Set(CURLOPT_TIMEOUT_MS, static_cast<long>(Bound.count()));
    // At the bound a name resolution still running is left to its thread,
    // which frees its own data once the resolver returns; otherwise libcurl
    // would wait for it, past the bound.
    Set(CURLOPT_QUICK_EXIT, 1L);
    Set(CURLOPT_FORBID_REUSE, 1L);
    // The body as it was sent; an announced length beyond the cap is refused at once.
    Set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    Set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxPlatformBody));
    Set(CURLOPT_HEADERFUNCTION, OnHeadLine);
    Set(CURLOPT_HEADERDATA, &Received);
    Set(CURLOPT_WRITEFUNCTION, OnBody);
    Set(CURLOPT_WRITEDATA, &Received);
    if (Code != CURLE_OK) {
        Error = Reason(Code, Message);
        return EOutcome::ConnectFailed;
    }

    Code = curl_easy_perform(C);
    if (Received.bTooLarge || Code == CURLE_FILESIZE_EXCEEDED)
        return EOutcome::TooLarge;
    switch (Code) {
    case CURLE_OK:
        // libcurl takes the end of the connection for the end of a head, too.
        if (!Received.bHeadEnded)
            return EOutcome::ServerClosed;
        Body = std::move(Received.Body);
        return EOutcome::Reply;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_URL_MALFORMAT: // a URL libcurl refuses ends like one we refuse
        return EOutcome::TimedOut;
    case CURLE_COULDNT_CONNECT: {
        long OsErrno = 0;
        curl_easy_getinfo(C, CURLINFO_OS_ERRNO, &OsErrno);
        Error = OsErrno ? strerror(static_cast<int>(OsErrno)) : Reason(Code, Message);
        return EOutcome::ConnectFailed;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
        // libcurl keeps the resolver's own error to itself.
        Error = Reason(Code, Message);
        return EOutcome::ConnectFailed;
    default:
        // The exchange ended without a whole reply: reset, cut short, badly
        // framed, or not HTTP at all.
        return EOutcome::ServerClosed;
    }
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
    std::optional<std::string> Url = RequestUrl(platformUrl);
    if (!Url || bound <= std::chrono::milliseconds(0)) {
        // A URL no request can be made of ends like a platform that never answers,
        // without the pointless wait.
        return TimedOut(defaultServer);
    }
    std::string Body;
    std::string Error;
    const EOutcome Outcome = RunExchange(*Url, bound, Body, Error);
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
