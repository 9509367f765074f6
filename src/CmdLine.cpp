/*
 * Turns the command line into the PARAM_* globals. FCmdLine splits the arguments into a list of
 * names and values and answers lookups by searching it from the front, so the first of two equal
 * names wins. ParseParameters runs that parser without regard to case and copies what it finds
 * over the defaults set here, so a setting that is not given keeps its default. Nothing is locked:
 * the parse has to finish before other threads read the globals.
 */
#include "CmdLine.h"

#include <cstdio>
#include <cstdlib>
#include <locale>

#include "ProxyCommon.h"
#include "RTCPlatform.h"

const std::string FCmdLine::Empty;

std::pair<std::string, uint16_t> PARAM_Cirrus("127.0.0.1", 8888);
std::pair<std::string, uint16_t> PARAM_UE4("127.0.0.1", 8124);
uint16_t PARAM_UE4Port = 8124;
std::string PARAM_RTC = ZARNU_DEFAULT_RTC_URL;
std::string PARAM_UID = "10077777";
std::string PARAM_ROOMNAME = "8887";
std::string PARAM_APPID;
std::string PARAM_TOKEN;
std::string PARAM_CER = "./a.cer";
std::string PARAM_FEEDID = "0";
std::string PARAM_DHA = "localhost:50051";
std::string PARAM_AS = "localhost:8898";
std::string PARAM_DEBUG_DUMP_AUDIO_OUTPUT;
std::string PARAM_DEBUG_DUMP_VIDEO_OUTPUT;
std::string PARAM_UE4_MODE_WITH_DATA_SERVER;
std::string PARAM_UE4_DRC = "0:1500:1080x1440:15,10:1000:600x800:15,20:500:600x800:15";
std::string PARAM_VELKPROXY_SDKTAG;
int32_t PARAM_AUDIO_IN_SAMPLE_RATE = 48000;
int32_t PARAM_AUDIO_IN_CHANNELS = 2;
int32_t PARAM_DHA_AUDIO_OUT_SAMPLE_RATE = 16000;
int32_t PARAM_AS_AUDIO_IN_SAMPLE_RATE = 24000;
bool PARAM_Has_UE4 = false;
bool PARAM_Has_DHA = false;
bool PARAM_Has_AS = false;
bool PARAM_Has_AUDIO_IN_SAMPLE_RATE = false;
bool PARAM_Has_DHA_WITH_VIDEO = false;
bool PARAM_Has_DATACHANNEL = false;
bool PARAM_PlanB = false;
bool PARAM_KillSelf_When_Others_Leaving = false;
bool PARAM_LocalTime = false;
bool PARAM_LogToFile = false;
bool PARAM_DbgWindow_Proxy = true;
bool PARAM_DbgWindow_WebRTC = true;

const char* Help =
    "VELKProxy\n"
    "\n"
    "Parameters:\n"
    "\n"
    "-help\n"
    "Shows this help\n"
    "\n"
    "-UE4=<IP:Port>\n"
    "The UE4 server to connect to. If not specified. it defaults to 127.0.0.1:8124\n"
    "\n"
    "-RTC=wss://hostname:port/janus\n"
    "RTC server to use.\n"
    "\n"
    "-AutoSetBitrate\n"
    "If specified, it forcibly sends a bitrate request to UE4 once a client gets\n"
    "quality control ownership\n"
    "\n"
    "-PlanB\n"
    "If specified, it will use PlanB sdp semantics. Default is UnifiedPlan.\n"
    "\n"
    "-dbgwindow=[Proxy|WebRTC|All|None]\n"
    "If running under the debugger (e.g: Visual Studio), it specifies what logs to\n"
    "send to the Output Window.\n"
    "\tProxy - Only logs from VELKProxy itself will be displayed.\n"
    "\tWebRTC - Only logs from WebRTC internals will be displayed.\n"
    "\tAll - (Default) Both VELKProxy and WebRTC internal logs are displayed.\n"
    "\tNone - No logs sent to the Output Window\n"
    "\n"
    "-LocalTime\n"
    "If specified, it will use local time in logging, instead of UTC.\n"
    "\n"
    "\n";

bool FCmdLine::Parse(int argc, char** argv, bool bInCaseSensitive)
{
    bCaseSensitive = bInCaseSensitive;
    if (argc <= 1 || !argv)
        return true;
    bool bOk = true;
    for (int i = 1; i < argc; ++i) {
        // A null entry is treated as empty text and so fails the test for '-' below.
        const char* Arg = argv[i] ? argv[i] : "";
        if (Arg[0] != '-') {
            EG_LOG(LogDefault, Error, "Invalid parameter ('%s'). Parameters need to be prefixed with '-'.",
                   Arg);
            // Parsing goes on after a bad argument, so one run logs each of them; the result stays
            // false.
            bOk = false;
            continue;
        }
        std::string Rest(Arg + 1);
        FParam P;
        // Only the first '=' splits, so a value may contain more of them: -TOKEN=a=b gives the
        // name TOKEN and the value a=b. Without '=' the value stays empty, which is how plain
        // switches are stored.
        size_t Eq = Rest.find('=');
        if (Eq == std::string::npos) {
            P.Name = Rest;
        } else {
            P.Name = Rest.substr(0, Eq);
            P.Value = Rest.substr(Eq + 1);
        }
        Params.push_back(std::move(P));
    }
    return bOk;
}

bool FCmdLine::Equals(const std::string& Name, const char* Other) const
{
    if (!Other)
        return false;
    if (bCaseSensitive)
        return Name == Other;
    const std::string O(Other);
    // Equal lengths are also what makes the index into O valid in the loop below.
    if (Name.size() != O.size())
        return false;
    const auto& Facet = std::use_facet<std::ctype<char>>(std::locale());
    for (size_t i = 0; i < Name.size(); ++i) {
        if (Facet.toupper(Name[i]) != Facet.toupper(O[i]))
            return false;
    }
    return true;
}

bool FCmdLine::Has(const char* Name) const
{
    for (const FParam& P : Params) {
        if (Equals(P.Name, Name))
            return true;
    }
    return false;
}

// An absent name and a name without a value both give empty text, so a caller that must tell them
// apart asks Has first.
const std::string& FCmdLine::Get(const char* Name) const
{
    for (const FParam& P : Params) {
        if (Equals(P.Name, Name))
            return P.Value;
    }
    return Empty;
}

std::pair<bool, int> FCmdLine::GetAsInt(const char* Name, int Default) const
{
    for (const FParam& P : Params) {
        // strtol reads the leading number and ignores the rest: 48000Hz gives 48000. A value that
        // does not start with a number gives 0, not Default, because the name was found.
        if (Equals(P.Name, Name))
            return {true, static_cast<int>(strtol(P.Value.c_str(), nullptr, 10))};
    }
    return {false, Default};
}

namespace {

// BadFormat stands for a missing separator or an empty host, BadPort for a port outside 1 to
// 65535.
enum class EAddrResult { Ok, BadFormat, BadPort };

// Splits "host:port" or "host|port"; the host is stored even when the port is bad.
EAddrResult ParseAddress(const std::string& Value, std::pair<std::string, uint16_t>& Out)
{
    // For host:9000 the separator is at index 4, so the first four characters are the host and the
    // port text starts at index 5.
    size_t Sep = Value.find_first_of(":|");
    if (Sep == std::string::npos) {
        Out.first = Value;
        return EAddrResult::BadFormat;
    }
    Out.first = Value.substr(0, Sep);
    if (Out.first.empty())
        return EAddrResult::BadFormat;
    // Port text that is not a number reads as 0 and is refused by the range check; trailing text
    // is ignored, so 90x counts as 90.
    long Port = strtol(Value.c_str() + Sep + 1, nullptr, 10);
    if (Port < 1 || Port > 65535)
        return EAddrResult::BadPort;
    Out.second = static_cast<uint16_t>(Port);
    return EAddrResult::Ok;
}

// Returns false when the address is malformed; Fatal decides whether that ends the parse.
bool ReadAddress(const FCmdLine& CmdLine, const char* Name, std::pair<std::string, uint16_t>& Out)
{
    // An absent parameter is no error: Out keeps its default host and port.
    if (!CmdLine.Has(Name))
        return true;
    switch (ParseAddress(CmdLine.Get(Name), Out)) {
    case EAddrResult::BadFormat:
        EG_LOG(LogDefault, Error, "Invalid format for parameter '%s'", Name);
        // Without a separator or a host the port becomes 0. After BadPort the earlier port stays,
        // so -UE4=host:0 ends as that host with the default 8124.
        Out.second = 0;
        return false;
    case EAddrResult::BadPort:
        EG_LOG(LogDefault, Error, "Invalid port number for parameter '%s'", Name);
        return false;
    case EAddrResult::Ok:
        break;
    }
    return true;
}

void ReadString(const FCmdLine& CmdLine, const char* Name, std::string& Out)
{
    // A given but empty value still overwrites: -RTC= clears the default, while leaving the
    // parameter out keeps it.
    if (CmdLine.Has(Name))
        Out = CmdLine.Get(Name);
}

} // namespace

// The globals are filled one after another, so some may already have changed when this returns
// false.
bool ParseParameters(int argc, char** argv)
{
    FCmdLine CmdLine;
    // Names are compared without case, so -help is found here. An argument that cannot be parsed
    // prints the help as well.
    if (!CmdLine.Parse(argc, argv, false) || CmdLine.Has("Help")) {
        printf("%s", Help);
        return false;
    }

    if (!ReadAddress(CmdLine, "Cirrus", PARAM_Cirrus))
        return false;
    ReadAddress(CmdLine, "UE4", PARAM_UE4); // a bad UE4 address does not stop the proxy

    // An absent name gives 8124, but a given value that is not a number gives 0.
    PARAM_UE4Port = static_cast<uint16_t>(CmdLine.GetAsInt("UE4Port", 8124).second);

    ReadString(CmdLine, "RTC", PARAM_RTC);
    ReadString(CmdLine, "UID", PARAM_UID);
    ReadString(CmdLine, "ROOMNAME", PARAM_ROOMNAME);
    ReadString(CmdLine, "APPID", PARAM_APPID);
    ReadString(CmdLine, "TOKEN", PARAM_TOKEN);
    ReadString(CmdLine, "CER", PARAM_CER);
    ReadString(CmdLine, "FEEDID", PARAM_FEEDID);

    // Tells only that the parameter was given; it is set even when ReadAddress refused the address
    // above.
    if (CmdLine.Has("UE4"))
        PARAM_Has_UE4 = true;

    if (CmdLine.Has("DHA")) {
        PARAM_Has_DHA = true;
        PARAM_DHA = CmdLine.Get("DHA");
        // Has is asked first, so the fallback of 0 never applies to an absent name, and leaving
        // the rate out keeps the default rate.
        if (CmdLine.Has("DHA_AUDIO_OUT_SAMPLE_RATE"))
            PARAM_DHA_AUDIO_OUT_SAMPLE_RATE = CmdLine.GetAsInt("DHA_AUDIO_OUT_SAMPLE_RATE", 0).second;
    }
    if (CmdLine.Has("AS")) {
        PARAM_Has_AS = true;
        PARAM_AS = CmdLine.Get("AS");
        if (CmdLine.Has("AS_AUDIO_IN_SAMPLE_RATE"))
            PARAM_AS_AUDIO_IN_SAMPLE_RATE = CmdLine.GetAsInt("AS_AUDIO_IN_SAMPLE_RATE", 0).second;
    }

    if (CmdLine.Has("RTC_PLATFORM")) {
        std::string PlatformUrl = CmdLine.Get("RTC_PLATFORM");
        // PARAM_RTC is both an argument and the target, so -RTC has to be read before this step.
        PARAM_RTC = get_rtc_server_from_platform(PlatformUrl, PARAM_RTC);
        EG_LOG(LogDefault, Log, "RTC server from platform '%s'", PARAM_RTC.c_str());
    }

    if (CmdLine.Has("AUDIO_IN_SAMPLE_RATE")) {
        PARAM_AUDIO_IN_SAMPLE_RATE = CmdLine.GetAsInt("AUDIO_IN_SAMPLE_RATE", 0).second;
        PARAM_Has_AUDIO_IN_SAMPLE_RATE = true;
    }
    if (CmdLine.Has("AUDIO_IN_CHANNELS"))
        PARAM_AUDIO_IN_CHANNELS = CmdLine.GetAsInt("AUDIO_IN_CHANNELS", 0).second;

    ReadString(CmdLine, "DEBUG_DUMP_AUDIO_OUTPUT", PARAM_DEBUG_DUMP_AUDIO_OUTPUT);
    if (CmdLine.Has("DHA_WITH_VIDEO"))
        PARAM_Has_DHA_WITH_VIDEO = true;
    ReadString(CmdLine, "DEBUG_DUMP_VIDEO_OUTPUT", PARAM_DEBUG_DUMP_VIDEO_OUTPUT);
    ReadString(CmdLine, "UE4_MODE_WITH_DATA_SERVER", PARAM_UE4_MODE_WITH_DATA_SERVER);
    if (CmdLine.Has("DATACHANNEL"))
        PARAM_Has_DATACHANNEL = true;
    ReadString(CmdLine, "UE4_DRC", PARAM_UE4_DRC);

    PARAM_PlanB = CmdLine.Has("PlanB");
    PARAM_KillSelf_When_Others_Leaving = CmdLine.Has("KILLSELF_WHEN_OTHERS_LEAVING");

    if (CmdLine.Has("dbgwindow")) {
        // V refers into the list held by CmdLine, which is not changed again before the function
        // returns. Equals ignores case here, so PROXY is accepted as well as Proxy.
        const std::string& V = CmdLine.Get("dbgwindow");
        if (CmdLine.Equals(V, "Proxy")) {
            PARAM_DbgWindow_Proxy = true;
            PARAM_DbgWindow_WebRTC = false;
        } else if (CmdLine.Equals(V, "WebRTC")) {
            PARAM_DbgWindow_Proxy = false;
            PARAM_DbgWindow_WebRTC = true;
        } else if (CmdLine.Equals(V, "All")) {
            PARAM_DbgWindow_Proxy = true;
            PARAM_DbgWindow_WebRTC = true;
        } else if (CmdLine.Equals(V, "None")) {
            PARAM_DbgWindow_Proxy = false;
            PARAM_DbgWindow_WebRTC = false;
        } else {
            // A bare -dbgwindow has an empty value and ends here too.
            EG_LOG(LogDefault, Error, "Invalid parameter format for parameter 'dbgwindow'");
            return false;
        }
    }

    PARAM_LocalTime = CmdLine.Has("LocalTime");
    PARAM_LogToFile = CmdLine.Has("LogToFile");
    return true;
}
