// The bitrate-resolution table (ParseUE4DRC) and its use by the listener
// NACK reports. Input: the table text.

#include <climits>
#include <cstdint>
#include <string>

#include "FuzzCommon.h"
#include "UE4Connection.h"

namespace {

class FNoEvents : public IUE4ConnectionObserver {
public:
    void OnUE4Connected() override {}
    void OnUE4Disconnected() override {}
    void OnUE4ConnecttingTimeOut() override {}
    void OnUE4Packet(PixelStreamingProtocol::EToProxyMsg, const void*, uint32_t) override {}
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::MuteLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size)
{
    FNoEvents Events;
    FUE4Connection UE4(Events);
    UE4.DrcString.assign(reinterpret_cast<const char*>(Data), Size);
    UE4.ParseUE4DRC();
    // Every report must pick a row within the table.
    for (int64_t Nacks : {INT64_MIN, int64_t(-1), int64_t(0), int64_t(1), int64_t(10), int64_t(25),
                          int64_t(INT32_MAX), int64_t(INT32_MAX) + 1, INT64_MAX})
        UE4.ReportListenerNACKs(Nacks);
    for (int I = 0; I < FUE4Connection::DrcLevelCount; ++I)
        UE4.ReportListenerNACKs(UE4.GetDrcLevel(I).NackThreshold);
    return 0;
}
