/*
 * Builds a writable, null-terminated argv for a parser and takes snapshots of the option globals.
 * A test calls Capture before it parses anything and Restore afterwards, so that its options do
 * not reach the next case. The two structs are independent of each other.
 */
#pragma once

// Command-line test helpers: argv from strings, and the PARAM_* globals
// saved and put back (they are process-wide).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "CmdLine.h"

namespace cmdlinetest {

// argv from a list; the program name comes first.
struct FArgv {
    explicit FArgv(std::vector<std::string> In) : Args(std::move(In))
    {
        Args.insert(Args.begin(), "velkproxy");
        // Pointers are taken only after the insert, which moves the strings and with them the
        // characters of short ones. For the same reason Args must not change once Ptrs is filled.
        for (std::string& A : Args)
            Ptrs.push_back(A.data());
        Ptrs.push_back(nullptr);
    }
    // Leaves out the closing null: two arguments give 3 here, while Ptrs holds 4 entries.
    int Argc() const { return static_cast<int>(Args.size()); }
    char** Argv() { return Ptrs.data(); }
    std::vector<std::string> Args;
    std::vector<char*> Ptrs;
};

// The PARAM_* globals are process-wide: every case starts from the defaults
// the process started with.
struct FParams {
    // The order of these fields is the order of the initialisers in Capture. Swapping two of the
    // same type in one place still compiles but stores values under the wrong names.
    std::pair<std::string, uint16_t> Cirrus, UE4;
    uint16_t UE4Port;
    std::string RTC, UID, ROOMNAME, APPID, TOKEN, CER, FEEDID, DHA, AS, DumpAudio, DumpVideo, DataServer,
        DRC, SdkTag;
    int32_t AudioInRate, AudioInChannels, DhaOutRate, AsInRate;
    bool HasUE4, HasDHA, HasAS, HasAudioInRate, HasDhaVideo, HasDataChannel, PlanB, KillSelf, LocalTime,
        LogToFile, DbgProxy, DbgWebRTC;

    // A further global needs a field, an initialiser at the matching position here and an
    // assignment in Restore; a trailing field without an initialiser would silently be zero or
    // empty.
    static FParams Capture()
    {
        return FParams{PARAM_Cirrus, PARAM_UE4, PARAM_UE4Port, PARAM_RTC, PARAM_UID, PARAM_ROOMNAME,
                       PARAM_APPID, PARAM_TOKEN, PARAM_CER, PARAM_FEEDID, PARAM_DHA, PARAM_AS,
                       PARAM_DEBUG_DUMP_AUDIO_OUTPUT, PARAM_DEBUG_DUMP_VIDEO_OUTPUT,
                       PARAM_UE4_MODE_WITH_DATA_SERVER, PARAM_UE4_DRC, PARAM_VELKPROXY_SDKTAG,
                       PARAM_AUDIO_IN_SAMPLE_RATE, PARAM_AUDIO_IN_CHANNELS, PARAM_DHA_AUDIO_OUT_SAMPLE_RATE,
                       PARAM_AS_AUDIO_IN_SAMPLE_RATE, PARAM_Has_UE4, PARAM_Has_DHA, PARAM_Has_AS,
                       PARAM_Has_AUDIO_IN_SAMPLE_RATE, PARAM_Has_DHA_WITH_VIDEO, PARAM_Has_DATACHANNEL,
                       PARAM_PlanB, PARAM_KillSelf_When_Others_Leaving, PARAM_LocalTime, PARAM_LogToFile,
                       PARAM_DbgWindow_Proxy, PARAM_DbgWindow_WebRTC};
    }
    // Changes only the globals, so one snapshot can be put back after any number of cases.
    void Restore() const
    {
        PARAM_Cirrus = Cirrus;
        PARAM_UE4 = UE4;
        PARAM_UE4Port = UE4Port;
        PARAM_RTC = RTC;
        PARAM_UID = UID;
        PARAM_ROOMNAME = ROOMNAME;
        PARAM_APPID = APPID;
        PARAM_TOKEN = TOKEN;
        PARAM_CER = CER;
        PARAM_FEEDID = FEEDID;
        PARAM_DHA = DHA;
        PARAM_AS = AS;
        PARAM_DEBUG_DUMP_AUDIO_OUTPUT = DumpAudio;
        PARAM_DEBUG_DUMP_VIDEO_OUTPUT = DumpVideo;
        PARAM_UE4_MODE_WITH_DATA_SERVER = DataServer;
        PARAM_UE4_DRC = DRC;
        PARAM_VELKPROXY_SDKTAG = SdkTag;
        PARAM_AUDIO_IN_SAMPLE_RATE = AudioInRate;
        PARAM_AUDIO_IN_CHANNELS = AudioInChannels;
        PARAM_DHA_AUDIO_OUT_SAMPLE_RATE = DhaOutRate;
        PARAM_AS_AUDIO_IN_SAMPLE_RATE = AsInRate;
        PARAM_Has_UE4 = HasUE4;
        PARAM_Has_DHA = HasDHA;
        PARAM_Has_AS = HasAS;
        PARAM_Has_AUDIO_IN_SAMPLE_RATE = HasAudioInRate;
        PARAM_Has_DHA_WITH_VIDEO = HasDhaVideo;
        PARAM_Has_DATACHANNEL = HasDataChannel;
        PARAM_PlanB = PlanB;
        PARAM_KillSelf_When_Others_Leaving = KillSelf;
        PARAM_LocalTime = LocalTime;
        PARAM_LogToFile = LogToFile;
        PARAM_DbgWindow_Proxy = DbgProxy;
        PARAM_DbgWindow_WebRTC = DbgWebRTC;
    }
};

} // namespace cmdlinetest
