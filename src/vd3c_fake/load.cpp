// Fake server: tree document loader, counters and fault switches.
#include "vdsmb3c_internal.h"

extern "C" {

int vd3c_fake_load(const char *json)
{
    (void)json;
    return -1;
}

int vd3c_fake_loaded(void) { return 0; }

long long vd3c_fake_count(int cmd)
{
    (void)cmd;
    return -1;
}

long long vd3c_fake_writes(void) { return 0; }

int vd3c_fake_fault(const char *what, int v)
{
    (void)what;
    (void)v;
    return -1;
}

} // extern "C"
