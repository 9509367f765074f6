// The engine's class layouts depend on RTC_DCHECK_IS_ON: it must agree with
// the engine, a release build without debug checks.
#include "rtc_base/checks.h"

static_assert(RTC_DCHECK_IS_ON == 0, "build without DCHECK_ALWAYS_ON, as the engine is");
