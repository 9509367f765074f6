/*
 * Hands callers the SDK version that ZARNURTC_SDK_VERSION named at build time.
 */
#include "RtcRoomClient.h"

const char* getZarnuRtcSdkVersion()
{
    return ZARNURTC_SDK_VERSION;
}
