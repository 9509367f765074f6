// What libzarnurtc.so shows a host program: its own surface and nothing
// else. A host has libraries of its own (another build of the engine, the
// audio-processing library GStreamer and PipeWire use, its own C++ standard
// library instantiations); any name we export beside our surface binds
// one of them to our code, or ours to theirs.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace {

std::string BinDir()
{
    const char* Dir = getenv("ZARNU_BIN_DIR");
    return Dir ? Dir : ZARNU_DEFAULT_BIN_DIR;
}

// The symbol names an nm command lists (its last column).
std::set<std::string> NmNames(const std::string& Args)
{
    std::set<std::string> Names;
    const std::string Cmd = "nm " + Args + " 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> P(popen(Cmd.c_str(), "r"), pclose);
    if (!P)
        return Names;
    char Line[8192];
    while (fgets(Line, sizeof(Line), P.get())) {
        std::string L(Line);
        while (!L.empty() && (L.back() == '\n' || L.back() == '\r'))
            L.pop_back();
        const size_t Space = L.find_last_of(' ');
        // Lines of an archive's member names ("x.o:") carry no symbol.
        if (Space != std::string::npos && Space + 1 < L.size())
            Names.insert(L.substr(Space + 1));
    }
    return Names;
}

std::set<std::string> Exported(const std::string& Library) { return NmNames("-D --defined-only '" + Library + "'"); }

std::string Demangle(const std::string& Name)
{
    int Status = 0;
    std::unique_ptr<char, void (*)(void*)> D(abi::__cxa_demangle(Name.c_str(), nullptr, nullptr, &Status), free);
    return Status == 0 && D ? std::string(D.get()) : Name;
}

// The entity a demangled name is about: "vtable for X" is about X.
std::string Entity(std::string Name)
{
    for (const char* Prefix : {"typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ",
                               "construction vtable for ", "non-virtual thunk to ", "virtual thunk to ",
                               "guard variable for ", "reference temporary #0 for "}) {
        if (Name.rfind(Prefix, 0) == 0)
            return Name.substr(strlen(Prefix));
    }
    return Name;
}

// A function template's name comes after its return type ("void
// std::deque<...>::_M_push_back_aux<...>(...)"): the text after the last
// blank outside template arguments and before the parameter list.
std::string NameAfterReturnType(const std::string& What)
{
    int Depth = 0;
    size_t Start = 0;
    for (size_t I = 0; I < What.size(); ++I) {
        const char C = What[I];
        if (C == '<')
            ++Depth;
        else if (C == '>')
            --Depth;
        else if (Depth == 0 && C == '(')
            break;
        else if (Depth == 0 && C == ' ')
            Start = I + 1;
    }
    return What.substr(Start);
}

bool StartsWithAny(const std::string& S, std::initializer_list<const char*> Prefixes)
{
    for (const char* P : Prefixes) {
        if (S.rfind(P, 0) == 0)
            return true;
    }
    return false;
}

const std::string kLibrary = BinDir() + "/libzarnurtc.so.1";

TEST(LibrarySurface, ExportsOnlyNamesOfItsOwnSurface)
{
    const std::set<std::string> Names = Exported(kLibrary);
    ASSERT_FALSE(Names.empty()) << "nm lists nothing for " << kLibrary;
    // What our own objects define: anything else came from an archive linked in.
    const std::set<std::string> Ours = NmNames("-g --defined-only '" + BinDir() + "/libzarnurtc_internal.a'");
    ASSERT_FALSE(Ours.empty());

    std::vector<std::string> Problems;
    for (const std::string& Name : Names) {
        const std::string Demangled = Demangle(Name);
        const std::string What = Entity(Demangled);
        if (!Ours.count(Name))
            Problems.push_back("not defined by our sources: " + Demangled);
        else if (StartsWithAny(What, {"webrtc::", "cricket::", "rtc::", "dcsctp::", "absl::", "libyuv::", "Wels",
                                      "sigslot::", "Json::", "std::", "__gnu_cxx::"}) ||
                 StartsWithAny(NameAfterReturnType(What), {"std::", "__gnu_cxx::"}))
            Problems.push_back("a name of a library we use: " + Demangled);
        // Test hooks and helpers of our own, not part of what a host may call.
        else if (StartsWithAny(What, {"rtc_end_context", "rtc_set_uninit_bound_ms", "rtc_live_contexts",
                                      "rtc_is_service_thread", "rtc_reason_name", "rtc_split_url",
                                      "velkproxy_installSignalHandlers", "velkproxy_quitMainLoop",
                                      "HealthRequestHeadLength", "HealthReplyFor", "SetHealthyServerLimits",
                                      "healthy_server_port", "healthy_status_json", "VideoRoad::",
                                      "AudioRoad::", "FCallerGate", "JoinCommandLine"}) ||
                 (What.rfind("get_rtc_server_from_platform(", 0) == 0 &&
                  What.find("std::chrono") != std::string::npos))
            Problems.push_back("a test hook or internal helper: " + Demangled);
    }
    std::string Report;
    for (size_t I = 0; I < Problems.size() && I < 40; ++I)
        Report += Problems[I] + "\n";
    EXPECT_TRUE(Problems.empty()) << Problems.size() << " exported names that are not ours to show, first:\n"
                                  << Report;
}

TEST(LibrarySurface, KeepsWhatHostsCall)
{
    const std::set<std::string> Names = Exported(kLibrary);
    std::vector<std::string> Entities;
    for (const std::string& Name : Names)
        Entities.push_back(Entity(Demangle(Name)));
    const auto Has = [&Entities](const std::string& Prefix) {
        for (const std::string& E : Entities) {
            if (E.rfind(Prefix, 0) == 0)
                return true;
        }
        return false;
    };
    // Unmangled C names.
    for (const char* Name : {"main", "main_velk", "getZarnuRtcSdkVersion", "author", "zarnu_rtc_init_context",
                             "zarnu_rtc_connect", "zarnu_rtc_send_data", "zarnu_rtc_uninit_context",
                             "rtc_service_with_flag", "g_mtx_lws_ctx"})
        EXPECT_TRUE(Names.count(Name)) << Name;
    // Free functions and globals, and the classes a host may build on (by
    // their constructors).
    for (const char* Prefix :
         {"zarnurtc::createZarnuRtcRoomClient(", "zarnurtc::enableZarnuRtcLog(", "start_healthy_server(",
          "stop_healthy_server(", "set_healthy_status_rtc(", "set_healthy_rtc_feedid(",
          "get_rtc_server_from_platform(", "ParseParameters(", "PARAM_RTC", "LogDefault",
          "zarnurtc::RtcRoomClientImple::RtcRoomClientImple(", "FConductor::FConductor(",
          "FClientSession::FClientSession(", "FUE4Connection::FUE4Connection(", "FRTCConnection::FRTCConnection(",
          "FCirrusConnection::FCirrusConnection(", "FAsyncConnection::FAsyncConnection(",
          "FVideoEncoder::FVideoEncoder(", "FNetworkAudioCapturer::FNetworkAudioCapturer(",
          "ILogOutput::LogToAll("})
        EXPECT_TRUE(Has(Prefix)) << Prefix;
}

TEST(LibrarySurface, SharesNoNameWithTheSystemsAudioProcessingLibrary)
{
    // An older generation of the engine's audio code, loaded by GStreamer's
    // webrtcdsp and PipeWire's modules.
    std::string Apm;
    for (const char* Path : {"/usr/lib/x86_64-linux-gnu/libwebrtc_audio_processing.so.1",
                             "/usr/lib/aarch64-linux-gnu/libwebrtc_audio_processing.so.1",
                             "/usr/lib/libwebrtc_audio_processing.so.1"}) {
        if (std::filesystem::exists(Path)) {
            Apm = Path;
            break;
        }
    }
    if (Apm.empty())
        GTEST_SKIP() << "libwebrtc_audio_processing.so.1 is not installed";
    const std::set<std::string> Theirs = Exported(Apm);
    ASSERT_FALSE(Theirs.empty());
    std::vector<std::string> Common;
    for (const std::string& Name : Exported(kLibrary)) {
        // Every program has a main of its own, and the program's comes first.
        if (Name != "main" && Theirs.count(Name))
            Common.push_back(Demangle(Name));
    }
    std::string Report;
    for (size_t I = 0; I < Common.size() && I < 40; ++I)
        Report += Common[I] + "\n";
    EXPECT_TRUE(Common.empty()) << Common.size() << " names both export, first:\n" << Report;
}

TEST(LibrarySurface, AHostWithEngineNamesOfItsOwnUsesBothLibraries)
{
    // The host's library must define real engine names, or the case shows nothing.
    const std::set<std::string> Clash = Exported(BinDir() + "/tests/libzarnu_clash.so");
    const std::set<std::string> Engine = NmNames("--defined-only '" ZARNU_ENGINE_ARCHIVE "'");
    size_t EngineNames = 0;
    for (const std::string& Name : Clash)
        EngineNames += Engine.count(Name);
    ASSERT_EQ(EngineNames, 2u) << "the host library's names are no longer the engine's";

    // The library writes its log beside the program: run a copy in a scratch folder.
    FTempDir Dir;
    const std::string Host = Dir.Path() + "/clash_host";
    std::filesystem::copy_file(BinDir() + "/tests/clash_host", Host);
    FChildProcess Child;
    ASSERT_TRUE(Child.Start({Host}, Dir.Path()));
    EXPECT_EQ(Child.Wait(std::chrono::seconds(60)), 0) << Child.Output();
    EXPECT_NE(Child.Output().find("clash host OK"), std::string::npos) << Child.Output();
}

} // namespace
