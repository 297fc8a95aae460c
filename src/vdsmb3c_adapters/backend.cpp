/*
 * The file-access backend (first version: operations refuse).
 */
#include "vdsmb3c_internal.h"

namespace {
int f_open(void *, const char *) { return VDFFA_E_NOTSUPPORTED; }
int f_list(void *, const char *, vdffa_page *) { return VDFFA_E_NOTSUPPORTED; }
int f_stat(void *, const char *, vdffa_item *) { return VDFFA_E_NOTSUPPORTED; }
int f_locator(void *, const char *, char *, size_t) { return VDFFA_E_NOTSUPPORTED; }
void f_close(void *) {}
int g_f;
vdffa_backend g_backend;
} // namespace

extern "C" {
VDSMB3C_API const void *vdsmb3c_vdffa_backend(void)
{
    g_backend.struct_size = sizeof(vdffa_backend);
    g_backend.id = "smb2";
    g_backend.capabilities = 2;
    g_backend.ctx = &g_f;
    g_backend.open = f_open;
    g_backend.list = f_list;
    g_backend.stat = f_stat;
    g_backend.locator = f_locator;
    g_backend.close = f_close;
    return &g_backend;
}
}
