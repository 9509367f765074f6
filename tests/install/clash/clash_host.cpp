// A host program that loads a library of its own defining some of the media
// engine's names ahead of libzarnurtc.so, and uses both: the SDK's engine
// must run its own code, and the host's calls must reach its own library.
#include <cstdio>

#include "RtcRoomClient.h"
#include "clash_names.h"

int main()
{
    // Installs the engine's log sink: AddLogToStream, which calls
    // UpdateMinLogSeverity inside the engine.
    zarnurtc::enableZarnuRtcLog(true);
    zarnurtc::enableZarnuRtcLog(false);
    if (clash_calls() != 0) {
        printf("the SDK's engine ran the host library's code (%d calls)\n", clash_calls());
        return 1;
    }
    rtc::LogMessage::AddLogToStream(nullptr, rtc::LS_NONE);
    if (clash_calls() != 1) {
        printf("the host's own call did not reach its library (%d calls)\n", clash_calls());
        return 1;
    }
    zarnurtc::RtcRoomClient* Client = zarnurtc::createZarnuRtcRoomClient();
    if (!Client) {
        printf("no client\n");
        return 1;
    }
    Client->Destory();
    printf("clash host OK %s\n", getZarnuRtcSdkVersion());
    return 0;
}
