// A factor for the time-outs of tests that race the clock, for runs much
// slower than a native build (a cross build's tests under qemu-user):
// VD3C_TEST_TIME_SCALE, a whole number from 1 (the default) to 20.
// scripts/test --arm sets it to 4. Tests apply it where a time-out only
// bounds work that takes longer when emulated, never where a figure in an
// expected message or a measured ratio depends on it.
#pragma once

#include <stdlib.h>

namespace vd3ct {

inline int time_scale()
{
    const char *v = getenv("VD3C_TEST_TIME_SCALE");
    int f = v ? atoi(v) : 1;
    return f < 1 ? 1 : f > 20 ? 20 : f;
}

} // namespace vd3ct
