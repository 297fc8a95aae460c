// Base64 and UTF-16 conversion: base64 decoding of any text and the round
// trip of any bytes, UTF-16LE to UTF-8 and UTF-8 to UTF-16LE into buffers of
// every small size, and the case-blind comparison.
#include <string>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string s((const char *)data, size);
    // Decoding any text.
    vd3c_buf b = {};
    (void)vd3c_b64dec(s.c_str(), &b);
    vd3c_buf_free(&b);
    // The round trip.
    char *e = vd3c_b64enc(data, size);
    if (e) {
        if (vd3c_b64dec(e, &b) != 0 || b.n != size || (size && memcmp(b.p, data, size) != 0))
            __builtin_trap();
        vd3c_buf_free(&b);
        free(e);
    }
    // UTF-16LE to UTF-8, the input on the heap at its exact length.
    for (int cap : {0, 1, 2, 3, 7, 64, 1024}) {
        char *out = (char *)malloc(cap ? (size_t)cap : 1);
        int r = vd3c_utf16_to_utf8(data, size, out, cap);
        if (r >= 0 && (r >= cap || out[r] != 0))
            __builtin_trap();
        free(out);
    }
    // UTF-8 to UTF-16LE.
    for (int cap : {0, 1, 2, 6, 64, 2048}) {
        uint8_t *out = (uint8_t *)malloc(cap ? (size_t)cap : 1);
        int u = -1;
        int r = vd3c_utf8_to_utf16le(s.c_str(), out, cap, &u);
        if (r == 0 && (u < 0 || u > cap))
            __builtin_trap();
        free(out);
    }
    const char *nul = (const char *)memchr(data, 0, size);
    std::string second = nul ? std::string(nul + 1, size - (size_t)(nul + 1 - (const char *)data))
                             : s;
    (void)vd3c_casecmp(s.c_str(), second.c_str());
    return 0;
}
