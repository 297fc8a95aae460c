// The fake server's tree document (vd3c_fake_load through vdsmb3c_use_fake);
// a tree that loads is then used: guest logon, shares, the first share's
// root listed and its first file read.
#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fz::reseed();
    // The input has no terminating NUL, so it is copied; c_str() then shows the parser the bytes
    // up to the first NUL.
    std::string doc((const char *)data, size);
    if (vdsmb3c_use_fake(doc.c_str()) != 0) {
        // The real return code is not checked: -6 lies in the accepted range, so this tests only
        // that a message was left.
        fz::check_failure(-6);
        return 0;
    }
    if (vdsmb3c_connect("fake", 0, "", "", "") == 0) {
        int n = vdsmb3c_shares();
        fz::check_failure(n);
        if (n > 0) {
            char share[96];
            snprintf(share, sizeof share, "%s", vdsmb3c_share_name(0));
            int k = vdsmb3c_list(share, "");
            fz::check_failure(k);
            for (int i = 0; i < k && i < 50; i++) {
                const char *item = vdsmb3c_item_json(i);
                if (strstr(item, "\"folder\":false")) {
                    const char *p = strstr(item, "\"name\":\"");
                    if (!p)
                        break;
                    // Steps over the 8 characters of "name":" to the first one of the value.
                    p += 8;
                    const char *e = strchr(p, '"');
                    // A backslash means the JSON text is escaped and differs from the real name,
                    // so the walk stops instead of opening a wrong one.
                    if (!e || e - p > 200 || memchr(p, '\\', (size_t)(e - p)))
                        break;
                    std::string name(p, (size_t)(e - p));
                    int h = vdsmb3c_open(share, name.c_str());
                    fz::check_failure(h);
                    if (h > 0) {
                        char buf[512];
                        fz::check_failure(vdsmb3c_read_at(h, 0, buf, sizeof buf));
                        vdsmb3c_close(h);
                    }
                    break;
                }
            }
        }
    }
    // Also reached when the logon failed or no file was opened.
    vdsmb3c_disconnect();
    return 0;
}
