// The WS-Discovery readers: an HTTP response carrying a metadata document
// (status line, Content-Length or chunked body), the SOAP document itself,
// and the XAddrs list it names. Byte 0 picks the reader.
#include <string.h>

#include "vd3c_disc/disc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const char *p = (const char *)data + 1;
    size_t n = size - 1;
    static vd3c_wsd_msg m;
    if (data[0] & 1) {
        const char *b = nullptr;
        size_t bn = 0;
        vd3c_buf d = {};
        if (vd3c_http_body(p, n, &b, &bn, &d) == 0) {
            if (bn > VD3C_DISC_XML_MAX + 4096 || (d.p == nullptr && (b < p || b + bn > p + n)))
                __builtin_trap();
            (void)vd3c_wsd_parse(b, bn, &m);
        }
        vd3c_buf_free(&d);
        return 0;
    }
    if (vd3c_wsd_parse(p, n, &m) != 0)
        return 0;
    if (strlen(m.xaddrs) >= sizeof m.xaddrs || strlen(m.computer) >= sizeof m.computer)
        __builtin_trap();
    const uint8_t from[4] = {10, 77, 0, 2};
    int port = 0;
    char path[256];
    if (vd3c_wsd_xaddr(m.xaddrs, from, &port, path) == 0 && (port < 1 || port > 65535 || path[0] != '/'))
        __builtin_trap();
    char name[VD3C_DISC_NAME], wg[VD3C_DISC_NAME];
    vd3c_wsd_computer(m.computer, name, wg);
    return 0;
}
