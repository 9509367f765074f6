/*
 * Gives the program its settings: a parser that keeps arguments as name and value pairs, and the
 * global values other code reads. The globals must be filled before the conductor's default
 * constructor runs, because it copies many of them into its links and audio device.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ZarnuApi.h"

class ZARNU_API FCmdLine {
public:
    struct FParam {
        std::string Name;
        std::string Value;
    };

    bool Parse(int argc, char** argv, bool bCaseSensitive);
    bool Equals(const std::string& Name, const char* Other) const;
    bool Has(const char* Name) const;
    const std::string& Get(const char* Name) const;
    std::pair<bool, int> GetAsInt(const char* Name, int Default) const;
    int GetCount() const { return static_cast<int>(Params.size()); }

    // Static, so a reference to it stays valid while the program runs.
    static const std::string Empty;

private:
    std::vector<FParam> Params;
    bool bCaseSensitive = true;
};

// Fills the PARAM_* globals; false means the proxy must not run.
ZARNU_API bool ParseParameters(int argc, char** argv);

ZARNU_API extern std::pair<std::string, uint16_t> PARAM_Cirrus;
// The conductor passes first as the host and second as the port when it connects to UE4.
ZARNU_API extern std::pair<std::string, uint16_t> PARAM_UE4;
ZARNU_API extern uint16_t PARAM_UE4Port;
ZARNU_API extern std::string PARAM_RTC;
ZARNU_API extern std::string PARAM_UID;
ZARNU_API extern std::string PARAM_ROOMNAME;
ZARNU_API extern std::string PARAM_APPID;
ZARNU_API extern std::string PARAM_TOKEN;
ZARNU_API extern std::string PARAM_CER;
// Kept as text; the conductor reads it as a decimal number.
ZARNU_API extern std::string PARAM_FEEDID;
ZARNU_API extern std::string PARAM_DHA;
ZARNU_API extern std::string PARAM_AS;
ZARNU_API extern std::string PARAM_DEBUG_DUMP_AUDIO_OUTPUT;
ZARNU_API extern std::string PARAM_DEBUG_DUMP_VIDEO_OUTPUT;
// When empty, the conductor starts no data service.
ZARNU_API extern std::string PARAM_UE4_MODE_WITH_DATA_SERVER;
ZARNU_API extern std::string PARAM_UE4_DRC;
ZARNU_API extern std::string PARAM_VELKPROXY_SDKTAG;
ZARNU_API extern int32_t PARAM_AUDIO_IN_SAMPLE_RATE;
ZARNU_API extern int32_t PARAM_AUDIO_IN_CHANNELS;
ZARNU_API extern int32_t PARAM_DHA_AUDIO_OUT_SAMPLE_RATE;
ZARNU_API extern int32_t PARAM_AS_AUDIO_IN_SAMPLE_RATE;
ZARNU_API extern bool PARAM_Has_UE4;
ZARNU_API extern bool PARAM_Has_DHA;
// Takes precedence over a UE4 address when the conductor chooses its first link.
ZARNU_API extern bool PARAM_Has_AS;
ZARNU_API extern bool PARAM_Has_AUDIO_IN_SAMPLE_RATE;
ZARNU_API extern bool PARAM_Has_DHA_WITH_VIDEO;
ZARNU_API extern bool PARAM_Has_DATACHANNEL;
ZARNU_API extern bool PARAM_PlanB;
// Read when a room member leaves; the conductor then quits its loop.
ZARNU_API extern bool PARAM_KillSelf_When_Others_Leaving;
ZARNU_API extern bool PARAM_LocalTime;
ZARNU_API extern bool PARAM_LogToFile;
ZARNU_API extern bool PARAM_DbgWindow_Proxy;
ZARNU_API extern bool PARAM_DbgWindow_WebRTC;

ZARNU_API extern const char* Help;

// Default room server URL; the host is a deployment setting.
#define ZARNU_DEFAULT_RTC_URL "wss://localhost:8989/janus"
