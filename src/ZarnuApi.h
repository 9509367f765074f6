#pragma once

// Marks the library's own surface. Everything else is compiled hidden, so a
// host program binds none of our internal names (nor the engine's) and tests
// reach internals through the internal archive only.
#define ZARNU_API __attribute__((visibility("default")))
