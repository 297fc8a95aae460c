// SPNEGO negTokenResp unwrapping (RFC 4178 4.2.2) of a SESSION_SETUP reply's
// security buffer, the fake server's negTokenInit unwrapping and check of a
// request's, and the MIC probe of an NTLM AUTHENTICATE.
#include "fuzz_common.h"
#include "vd3c_fake/fake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *ntlm = nullptr;
    size_t nl = 0;
    int raw = 0;
    if (vd3c_spnego_unwrap_resp(data, size, &ntlm, &nl, &raw) == 0 && ntlm) {
        if (ntlm < data || nl > size || (size_t)(ntlm - data) > size - nl)
            __builtin_trap();
        uint8_t acc = 0;
        for (size_t i = 0; i < nl; i++)
            acc = (uint8_t)(acc ^ ntlm[i]);
        volatile uint8_t sink = acc;
        (void)sink;
    }
    ntlm = nullptr;
    nl = 0;
    if (vd3c_spnego_unwrap_init(data, size, &ntlm, &nl) == 0 && ntlm) {
        if (ntlm < data || nl > size || (size_t)(ntlm - data) > size - nl)
            __builtin_trap();
    }
    (void)vd3c_ntlm_type3_has_mic(data, size);
    (void)vd3c_fake::vd3c_negtokeninit_ntlm(data, size);
    return 0;
}
