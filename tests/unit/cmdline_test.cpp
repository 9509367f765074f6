/*
 * Checks command line handling at two levels: FCmdLine, which splits argv into names and values
 * and looks them up, and ParseParameters, which turns them into the global PARAM_ values. Those
 * globals are shared by the tests, so RunParse puts the captured defaults back before each parse,
 * and tests that change them restore them again at the end. The defaults must be captured before
 * the first parse, which RunParse ensures by calling Defaults first. Results are read from the
 * return value, the globals, captured stdout and the captured log, because some bad options are
 * only logged while others make the parse fail.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmdLine.h"
#include "CmdLineParams.h"
#include "LogCapture.h"

namespace {

using cmdlinetest::FArgv;
using cmdlinetest::FParams;

// Taken on first use, inside a test: the library's globals are initialised
// by then, whatever order static initialisation ran in.
const FParams& Defaults()
{
    // Captured once and then reused. A first call after a parse had changed the globals would
    // record those changed values as the defaults.
    static const FParams Captured = FParams::Capture();
    return Captured;
}

// Compared byte for byte with Help and with the printed output, so tabs, line breaks and the blank
// lines at the end all matter. A change to the help text has to be made here as well.
const char kHelpText[] =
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

TEST(CmdLine, ParseSplitsNamesAndValues)
{
    struct FCase {
        std::vector<std::string> Args;
        bool Ok;
        // The accepted parameters in command line order; refused arguments are left out.
        std::vector<std::pair<std::string, std::string>> Params;
    };
    // Only the first '=' separates, so "-TOKEN=a=b" gives TOKEN and "a=b". "-X=" and "-LogToFile"
    // both end up with an empty value, and a lone "-" is accepted with an empty name. A bad
    // argument makes Parse return false but doesn't stop it: after "bad", "-A=1" is still stored.
    const FCase Cases[] = {
        {{}, true, {}},
        {{"-UE4=1.2.3.4:9000"}, true, {{"UE4", "1.2.3.4:9000"}}},
        {{"-LogToFile"}, true, {{"LogToFile", ""}}},
        {{"-TOKEN=a=b"}, true, {{"TOKEN", "a=b"}}},
        {{"-"}, true, {{"", ""}}},
        {{"-X="}, true, {{"X", ""}}},
        {{"-RTC=a", "-RTC=b"}, true, {{"RTC", "a"}, {"RTC", "b"}}},
        {{"bad", "-A=1"}, false, {{"A", "1"}}},
        {{"-A", "", "x"}, false, {{"A", ""}}},
    };
    for (const FCase& C : Cases) {
        FLogCapture Log;
        FArgv A(C.Args);
        FCmdLine Cmd;
        EXPECT_EQ(Cmd.Parse(A.Argc(), A.Argv(), true), C.Ok) << A.Args.size();
        // Duplicates are stored separately, so two -RTC arguments count as 2. The check is fatal
        // because the lookups below mean little if the count is wrong.
        ASSERT_EQ(Cmd.GetCount(), static_cast<int>(C.Params.size()));
        for (const auto& [Name, Value] : C.Params) {
            EXPECT_TRUE(Cmd.Has(Name.c_str())) << Name;
        }
        // Only the first pair's value is compared, since a lookup by name returns the first match:
        // with -RTC=a and -RTC=b, Get("RTC") yields "a" and the second value can't be reached this
        // way.
        if (!C.Params.empty()) {
            EXPECT_EQ(Cmd.Get(C.Params[0].first.c_str()), C.Params[0].second);
        }
        // One message is expected for each refused argument. For "-A", "", "x" that is 3 arguments
        // minus 1 parameter, so 2 messages; the empty argument counts as refused too.
        if (!C.Ok) {
            EXPECT_EQ(Log.Count("Parameters need to be prefixed with '-'."), C.Args.size() - C.Params.size());
        }
    }
}

// The %s and %n in the argument must show up unchanged in the log line, which proves that the
// argument is logged as data and not interpreted as a printf format.
TEST(CmdLine, InvalidParameterLineNamesTheArgument)
{
    FLogCapture Log;
    FArgv A({"bad%s%n"});
    FCmdLine Cmd;
    EXPECT_FALSE(Cmd.Parse(A.Argc(), A.Argv(), false));
    auto Lines = Log.Get();
    ASSERT_EQ(Lines.size(), 1u);
    // Searched for rather than compared with the full line, because text may stand in front of ":
    // ERR:". The padding after LogDefault is part of the expected layout.
    EXPECT_NE(Lines[0].find(": ERR: LogDefault     : Invalid parameter ('bad%s%n'). Parameters need to be "
                            "prefixed with '-'.\n"),
              std::string::npos)
        << Lines[0];
}

TEST(CmdLine, LookupsAndCase)
{
    // "-Rate" and "-rate" are the same name when case is ignored and two names when it isn't, so
    // this one list serves both lookups below.
    FArgv A({"-ue4=1.2.3.4:9000", "-Rate=44100Hz", "-Empty", "-Neg=-5", "-rate=7"});
    FCmdLine Insensitive;
    ASSERT_TRUE(Insensitive.Parse(A.Argc(), A.Argv(), false));
    EXPECT_TRUE(Insensitive.Has("UE4"));
    EXPECT_EQ(Insensitive.Get("UE4"), "1.2.3.4:9000");
    // Conversion takes the leading digits and drops the rest, so "44100Hz" becomes 44100.
    EXPECT_EQ(Insensitive.GetAsInt("RATE", 1), std::make_pair(true, 44100)); // first match wins
    // The default is used only when the name is absent. A parameter that is present without a
    // value reads as 0, with true to say it was found.
    EXPECT_EQ(Insensitive.GetAsInt("Empty", 9), std::make_pair(true, 0));
    EXPECT_EQ(Insensitive.GetAsInt("Neg", 9), std::make_pair(true, -5));
    EXPECT_EQ(Insensitive.GetAsInt("Missing", 9), std::make_pair(false, 9));
    // Compares addresses, not contents: a missing name must return the shared Empty object itself,
    // which lets a caller tell it from a parameter whose value is an empty string.
    EXPECT_EQ(&Insensitive.Get("Missing"), &FCmdLine::Empty);
    // Names must match in full. Neither a prefix of UE4 nor a longer name that starts with it may
    // be found.
    EXPECT_FALSE(Insensitive.Has("UE"));
    EXPECT_FALSE(Insensitive.Has("UE44"));

    // The third argument of Parse turns on case-sensitive lookup. "rate" now skips "-Rate=44100Hz"
    // and finds the last argument, hence 7 instead of 44100.
    FCmdLine Sensitive;
    ASSERT_TRUE(Sensitive.Parse(A.Argc(), A.Argv(), true));
    EXPECT_FALSE(Sensitive.Has("UE4"));
    EXPECT_TRUE(Sensitive.Has("ue4"));
    EXPECT_EQ(Sensitive.GetAsInt("rate", 1), std::make_pair(true, 7));
}

// Runs ParseParameters from the defaults and returns its result; Out gets stdout.
bool RunParse(const std::vector<std::string>& Args, std::string* Out = nullptr)
{
    // Without this, options set by an earlier run would still be in the globals and an option that
    // isn't given would look as if it had been.
    Defaults().Restore();
    FArgv A(Args);
    // Keeps the printed help out of the test's own output. Each capture has to be ended by
    // GetCapturedStdout before another can start, so nothing between the two may return early.
    testing::internal::CaptureStdout();
    bool Ok = ParseParameters(A.Argc(), A.Argv());
    fflush(stdout);
    std::string Text = testing::internal::GetCapturedStdout();
    if (Out)
        *Out = Text;
    return Ok;
}

TEST(ParseParameters, HelpTextByteForByte)
{
    // The option is recognised in any case and whether or not it has a value. Showing help counts
    // as a false result, the same as a malformed command line.
    for (const char* Arg : {"-help", "-HELP", "-Help=1"}) {
        std::string Out;
        EXPECT_FALSE(RunParse({Arg}, &Out));
        EXPECT_EQ(Out, kHelpText) << Arg;
    }
    EXPECT_STREQ(Help, kHelpText);
    std::string Out;
    EXPECT_FALSE(RunParse({"-UE4=1.2.3.4:5", "oops"}, &Out));
    // Searches for the help instead of comparing all of stdout, so other output around it is
    // tolerated when an argument is malformed.
    EXPECT_NE(Out.find(kHelpText), std::string::npos);
    EXPECT_EQ(PARAM_Has_UE4, false); // nothing is read from a malformed command line
    Defaults().Restore();
}

TEST(ParseParameters, DefaultsWithoutOptions)
{
    // An empty command line is valid. The values below are therefore the built-in defaults, and
    // changing a default means changing it here too.
    EXPECT_TRUE(RunParse({}));
    EXPECT_EQ(PARAM_Cirrus, std::make_pair(std::string("127.0.0.1"), uint16_t(8888)));
    EXPECT_EQ(PARAM_UE4, std::make_pair(std::string("127.0.0.1"), uint16_t(8124)));
    // A separate global from the port inside PARAM_UE4; the two merely share the same default.
    EXPECT_EQ(PARAM_UE4Port, 8124);
    // rfind with position 0 can match only at the start, so this is a prefix test. Together with
    // the next check it fixes the scheme, port and path but leaves the host open.
    EXPECT_EQ(PARAM_RTC.rfind("wss://", 0), 0u);
    EXPECT_NE(PARAM_RTC.find(":8989/janus"), std::string::npos);
    EXPECT_EQ(PARAM_UID, "10077777");
    EXPECT_EQ(PARAM_ROOMNAME, "8887");
    EXPECT_EQ(PARAM_APPID, "");
    EXPECT_EQ(PARAM_TOKEN, "");
    EXPECT_EQ(PARAM_CER, "./a.cer");
    EXPECT_EQ(PARAM_FEEDID, "0");
    EXPECT_EQ(PARAM_DHA, "localhost:50051");
    EXPECT_EQ(PARAM_AS, "localhost:8898");
    EXPECT_EQ(PARAM_UE4_DRC, "0:1500:1080x1440:15,10:1000:600x800:15,20:500:600x800:15");
    EXPECT_EQ(PARAM_VELKPROXY_SDKTAG, "");
    EXPECT_EQ(PARAM_AUDIO_IN_SAMPLE_RATE, 48000);
    EXPECT_EQ(PARAM_AUDIO_IN_CHANNELS, 2);
    EXPECT_EQ(PARAM_DHA_AUDIO_OUT_SAMPLE_RATE, 16000);
    EXPECT_EQ(PARAM_AS_AUDIO_IN_SAMPLE_RATE, 24000);
    EXPECT_FALSE(PARAM_Has_UE4 || PARAM_Has_DHA || PARAM_Has_AS || PARAM_Has_AUDIO_IN_SAMPLE_RATE ||
                 PARAM_Has_DHA_WITH_VIDEO || PARAM_Has_DATACHANNEL || PARAM_PlanB ||
                 PARAM_KillSelf_When_Others_Leaving || PARAM_LocalTime || PARAM_LogToFile);
    // Both outputs are on by default, which agrees with "All - (Default)" in the help text.
    EXPECT_TRUE(PARAM_DbgWindow_Proxy && PARAM_DbgWindow_WebRTC);
}

TEST(ParseParameters, OptionTable)
{
    struct FCase {
        const char* What;
        std::vector<std::string> Args;
        bool Ok;
        std::vector<std::string> LogLines; // messages expected at ERR, in order
        // Reads the globals, so it must run after this case's parse and before the next RunParse
        // resets them.
        std::function<void()> Check;
    };
    // The same mistake weighs differently by option: a malformed -Cirrus or -dbgwindow makes the
    // parse return false, while a malformed -UE4 is logged and the parse carries on and returns
    // true.
    const std::vector<FCase> Cases = {
        {"cirrus with bar", {"-Cirrus=10.0.0.5|9000"}, true, {}, [] {
             EXPECT_EQ(PARAM_Cirrus, std::make_pair(std::string("10.0.0.5"), uint16_t(9000)));
         }},
        {"cirrus without port", {"-Cirrus=10.0.0.5", "-UID=9"}, false,
         {"Invalid format for parameter 'Cirrus'"}, [] {
             EXPECT_EQ(PARAM_Cirrus.first, "10.0.0.5");
             // A missing port leaves 0 here, not the default 8888. A port that is present but out
             // of range behaves the other way round and keeps 8888, as the "host:0" case shows.
             EXPECT_EQ(PARAM_Cirrus.second, 0);
             EXPECT_EQ(PARAM_UID, "10077777"); // later options are not read
         }},
        {"cirrus without host", {"-Cirrus=:9000"}, false, {"Invalid format for parameter 'Cirrus'"}, [] {
             // With an empty host the value is rejected as a whole: the port 9000 isn't taken
             // over, although it is valid in itself.
             EXPECT_EQ(PARAM_Cirrus.first, "");
             EXPECT_EQ(PARAM_Cirrus.second, 0);
         }},
        {"cirrus port 0", {"-Cirrus=host:0"}, false, {"Invalid port number for parameter 'Cirrus'"}, [] {
             // Port 0 is outside the accepted range. The host has already been stored by then, so
             // the result mixes the new host with the default port.
             EXPECT_EQ(PARAM_Cirrus, std::make_pair(std::string("host"), uint16_t(8888)));
         }},
        {"cirrus port 70000", {"-Cirrus=host:70000"}, false, {"Invalid port number for parameter 'Cirrus'"},
         [] { EXPECT_EQ(PARAM_Cirrus.second, 8888); }},
        {"cirrus huge port", {"-Cirrus=host:99999999999999999999999"}, false,
         {"Invalid port number for parameter 'Cirrus'"}, [] {}},
        {"ue4 without port", {"-UE4=10.0.0.5", "-UID=9"}, true, {"Invalid format for parameter 'UE4'"}, [] {
             // The option still counts as given, and -UID after it is read, unlike in the matching
             // Cirrus case.
             EXPECT_EQ(PARAM_UE4, std::make_pair(std::string("10.0.0.5"), uint16_t(0)));
             EXPECT_TRUE(PARAM_Has_UE4);
             EXPECT_EQ(PARAM_UID, "9");
         }},
        {"ue4 bad port", {"-UE4=h:65536"}, true, {"Invalid port number for parameter 'UE4'"}, [] {
             // 65536 is one more than a uint16_t can hold. It must be refused rather than wrapped
             // to 0, so the default port 8124 stays.
             EXPECT_EQ(PARAM_UE4, std::make_pair(std::string("h"), uint16_t(8124)));
             EXPECT_TRUE(PARAM_Has_UE4);
         }},
        {"ue4 lower case", {"-ue4=1.2.3.4:9000"}, true, {}, [] {
             EXPECT_EQ(PARAM_UE4, std::make_pair(std::string("1.2.3.4"), uint16_t(9000)));
             EXPECT_TRUE(PARAM_Has_UE4);
         }},
        {"rtc twice", {"-RTC=ws://a/janus", "-RTC=ws://b/janus"}, true, {}, [] {
             // The first of two equal options wins, in line with FCmdLine's lookup.
             EXPECT_EQ(PARAM_RTC, "ws://a/janus");
         }},
        {"login values", {"-UID=7", "-ROOMNAME=r", "-APPID=a", "-TOKEN=a=b", "-CER=/c", "-FEEDID=42"}, true,
         {}, [] {
             EXPECT_EQ(PARAM_UID, "7");
             EXPECT_EQ(PARAM_ROOMNAME, "r");
             EXPECT_EQ(PARAM_APPID, "a");
             EXPECT_EQ(PARAM_TOKEN, "a=b");
             EXPECT_EQ(PARAM_CER, "/c");
             EXPECT_EQ(PARAM_FEEDID, "42");
         }},
        {"sample rate without value", {"-AUDIO_IN_SAMPLE_RATE", "-AUDIO_IN_CHANNELS=-1"}, true, {}, [] {
             // Being present is enough to replace the default: with no value the rate becomes 0
             // instead of staying at 48000.
             EXPECT_EQ(PARAM_AUDIO_IN_SAMPLE_RATE, 0);
             EXPECT_TRUE(PARAM_Has_AUDIO_IN_SAMPLE_RATE);
             EXPECT_EQ(PARAM_AUDIO_IN_CHANNELS, -1);
         }},
        {"dha rate without dha", {"-DHA_AUDIO_OUT_SAMPLE_RATE=8000", "-AS_AUDIO_IN_SAMPLE_RATE=8000"}, true, {},
         [] {
             // The two rates depend on -DHA and -AS. Without those, the given 8000 is ignored and
             // no message is logged; the next case adds them and the rates take effect.
             EXPECT_EQ(PARAM_DHA_AUDIO_OUT_SAMPLE_RATE, 16000);
             EXPECT_EQ(PARAM_AS_AUDIO_IN_SAMPLE_RATE, 24000);
             EXPECT_FALSE(PARAM_Has_DHA);
         }},
        {"dha and as", {"-DHA=d:1", "-DHA_AUDIO_OUT_SAMPLE_RATE=8000", "-AS=a:2", "-AS_AUDIO_IN_SAMPLE_RATE=32000"},
         true, {}, [] {
             EXPECT_TRUE(PARAM_Has_DHA);
             EXPECT_EQ(PARAM_DHA, "d:1");
             EXPECT_EQ(PARAM_DHA_AUDIO_OUT_SAMPLE_RATE, 8000);
             EXPECT_TRUE(PARAM_Has_AS);
             EXPECT_EQ(PARAM_AS, "a:2");
             EXPECT_EQ(PARAM_AS_AUDIO_IN_SAMPLE_RATE, 32000);
         }},
        {"flags and files",
         {"-DEBUG_DUMP_AUDIO_OUTPUT=a.pcm", "-DHA_WITH_VIDEO", "-DEBUG_DUMP_VIDEO_OUTPUT=v.h264",
          "-UE4_MODE_WITH_DATA_SERVER=x", "-DATACHANNEL", "-UE4_DRC=0:1:2x2:3", "-PlanB",
          "-KILLSELF_WHEN_OTHERS_LEAVING", "-LocalTime", "-LogToFile", "-UE4Port=77", "-Unknown=1"},
         true, {}, [] {
             // The argument list ends with -Unknown=1, so this case also shows that an
             // unrecognised option is accepted without an error or a log line.
             EXPECT_EQ(PARAM_DEBUG_DUMP_AUDIO_OUTPUT, "a.pcm");
             EXPECT_TRUE(PARAM_Has_DHA_WITH_VIDEO);
             EXPECT_EQ(PARAM_DEBUG_DUMP_VIDEO_OUTPUT, "v.h264");
             EXPECT_EQ(PARAM_UE4_MODE_WITH_DATA_SERVER, "x");
             EXPECT_TRUE(PARAM_Has_DATACHANNEL);
             EXPECT_EQ(PARAM_UE4_DRC, "0:1:2x2:3");
             EXPECT_TRUE(PARAM_PlanB);
             EXPECT_TRUE(PARAM_KillSelf_When_Others_Leaving);
             EXPECT_TRUE(PARAM_LocalTime);
             EXPECT_TRUE(PARAM_LogToFile);
             EXPECT_EQ(PARAM_UE4Port, 77);
         }},
        {"dbgwindow webrtc", {"-dbgwindow=webrtc"}, true, {}, [] {
             // The value is matched without regard to case, just as the option name is. Naming one
             // source turns the other off.
             EXPECT_FALSE(PARAM_DbgWindow_Proxy);
             EXPECT_TRUE(PARAM_DbgWindow_WebRTC);
         }},
        {"dbgwindow proxy", {"-DBGWINDOW=PROXY"}, true, {}, [] {
             EXPECT_TRUE(PARAM_DbgWindow_Proxy);
             EXPECT_FALSE(PARAM_DbgWindow_WebRTC);
         }},
        {"dbgwindow none", {"-dbgwindow=None"}, true, {}, [] {
             EXPECT_FALSE(PARAM_DbgWindow_Proxy || PARAM_DbgWindow_WebRTC);
         }},
        {"dbgwindow all", {"-dbgwindow=all"}, true, {}, [] {
             EXPECT_TRUE(PARAM_DbgWindow_Proxy && PARAM_DbgWindow_WebRTC);
         }},
        {"dbgwindow foo", {"-dbgwindow=Foo", "-LocalTime"}, false,
         {"Invalid parameter format for parameter 'dbgwindow'"}, [] {
             // -LocalTime comes after the bad value and keeps its default, because the failed
             // parse doesn't go on to it.
             EXPECT_FALSE(PARAM_LocalTime);
         }},
    };
    for (const FCase& C : Cases) {
        SCOPED_TRACE(C.What);
        // Opened before RunParse so that it sees the messages logged while parsing.
        FLogCapture Log;
        EXPECT_EQ(RunParse(C.Args), C.Ok);
        std::vector<std::string> Errors;
        for (const std::string& L : Log.Get()) {
            // Any captured line that isn't an error fails the case, so a successful parse has to
            // stay silent.
            EXPECT_NE(L.find(": ERR: LogDefault     : "), std::string::npos) << L;
            // 17 is the length of "LogDefault     : " (10 letters, 5 spaces, a colon and a space),
            // so only the message is kept. The number must change along with that text.
            Errors.push_back(L.substr(L.find("LogDefault     : ") + 17));
        }
        std::vector<std::string> Expected;
        // Captured lines end in a newline, which the table leaves out for readability.
        for (const std::string& L : C.LogLines)
            Expected.push_back(L + "\n");
        // Comparing the complete lists checks order and number as well, so an additional or
        // repeated error fails the case.
        EXPECT_EQ(Errors, Expected);
        C.Check();
    }
    Defaults().Restore();
}

TEST(ParseParameters, PlatformLookupFailureKeepsTheServer)
{
    FLogCapture Log;
    // Nothing listens on port 1: the lookup fails at once and the default stays.
    EXPECT_TRUE(RunParse({"-RTC=ws://given/janus", "-RTC_PLATFORM=http://127.0.0.1:1/lookup"}));
    // What stays is the address given with -RTC, not the built-in one. A failed lookup isn't a
    // parse error either, so RunParse still returns true.
    EXPECT_EQ(PARAM_RTC, "ws://given/janus");
    // Logged at LOG level with the server finally in use, so the line appears once even though the
    // platform supplied nothing.
    EXPECT_EQ(Log.Count(": LOG: LogDefault     : RTC server from platform 'ws://given/janus'\n"), 1u);
    Defaults().Restore();
}

} // namespace
