// The content handler's entry documents: stream_url with the entry from the
// input (and, by the first byte's choice, list with the folder from the
// input), over the library's fake-backed I/O record, with an output buffer
// of an input-chosen size.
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
    if (size < 1)
        return 0;
    static const char kSettings[] =
        R"({"HostName":"fake","Port":445,"UserName":"alice","Password":"wonderland"})";
    int cap = 1 + (data[0] >> 1) * 24;
    std::string text((const char *)data + 1, size - 1);
    char *out = (char *)malloc((size_t)cap);
    const vdrch_handler *h = vdrch_get();
    int rc = (data[0] & 1) ? h->list(vdsmb3c_io_fake(), kSettings, text.c_str(), out, cap)
                           : h->stream_url(vdsmb3c_io_fake(), kSettings, text.c_str(), out, cap);
    if (rc > 0 || rc < -9)
        __builtin_trap();
    if (rc == 0 && !memchr(out, 0, (size_t)cap))
        __builtin_trap();
    free(out);
    return 0;
}
