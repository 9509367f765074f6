// The engine's class layouts depend on RTC_DCHECK_IS_ON: it must agree with
// the engine build, which has DCHECK_ALWAYS_ON.
#include "rtc_base/checks.h"

static_assert(RTC_DCHECK_IS_ON == 1, "build with DCHECK_ALWAYS_ON, as the engine is");
