/*
 * Translation of the library's own codes (VD3C_*) into the codes of the
 * host's content-handler table (VDRCH_*) and file-access backend (VDFFA_*).
 */
#include "vdsmb3c_internal.h"

extern "C" {

int vd3c_map_vdrch(int code)
{
    switch (code) {
    case VD3C_OK: return VDRCH_OK;
    case VD3C_ENET: return VDRCH_E_NETWORK;
    case VD3C_EPROTO: return VDRCH_E_PROTOCOL;
    case VD3C_EAUTH: return VDRCH_E_AUTH;
    case VD3C_ENOTFOUND: return VDRCH_E_NOTFOUND;
    case VD3C_ENOSESSION: return VDRCH_E_CONFIG;
    case VD3C_EINVAL: return VDRCH_E_CONFIG;
    case VD3C_ELIMIT: return VDRCH_E_PROTOCOL;
    case VD3C_EUNSUPP: return VDRCH_E_NOTSUPPORTED;
    /* A library "buffer too small" is not the host's output buffer: only the
     * handler's own copy of its result reports VDRCH_E_BUFFER. */
    case VD3C_EBUFFER: return VDRCH_E_CONFIG;
    case VD3C_EEOF: return VDRCH_E_CONFIG;
    case VD3C_ENOMEM: return VDRCH_E_PROTOCOL;
    default: return VDRCH_E_CONFIG;
    }
}

int vd3c_map_vdffa(int code)
{
    switch (code) {
    case VD3C_OK: return VDFFA_OK;
    case VD3C_ENET: return VDFFA_E_IO;
    case VD3C_EPROTO: return VDFFA_E_IO;
    case VD3C_EAUTH: return VDFFA_E_AUTH;
    case VD3C_ENOTFOUND: return VDFFA_E_NOTFOUND;
    case VD3C_ENOSESSION: return VDFFA_E_NOTOPEN;
    case VD3C_EINVAL: return VDFFA_E_ARG;
    case VD3C_ELIMIT: return VDFFA_E_ARG;
    case VD3C_EUNSUPP: return VDFFA_E_NOTSUPPORTED;
    case VD3C_EBUFFER: return VDFFA_E_IO;
    case VD3C_EEOF: return VDFFA_E_IO;
    case VD3C_ENOMEM: return VDFFA_E_NOMEM;
    default: return VDFFA_E_IO;
    }
}

} // extern "C"
