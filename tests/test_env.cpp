// Every test program sees where the build and the sources are, whether ctest
// or a person starts it.
#include <cstdlib>

namespace {
const int SetDefaults = [] {
    setenv("ZARNU_BIN_DIR", ZARNU_DEFAULT_BIN_DIR, 0);
    setenv("ZARNU_SOURCE_DIR", ZARNU_DEFAULT_SOURCE_DIR, 0);
    return 0;
}();
} // namespace
