// The settings document of vdsmb3c_connect_json (HostName, Port, DomainName,
// UserName, Password, ...), against the fake server: a document naming host
// "fake" connects for real, any other host fails at once with no traffic.
#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::reseed();
    static bool loaded = false;
    if (!loaded) {
        vdsmb3c_use_fake(fz::tree_json());
        loaded = true;
    }
    std::string doc((const char *)data, size); // NUL-terminated, may hold NULs
    int rc = vdsmb3c_connect_json(doc.c_str());
    fz::check_failure(rc);
    (void)vdsmb3c_session_json();
    vdsmb3c_disconnect();
    return 0;
}
