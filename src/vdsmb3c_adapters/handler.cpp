/*
 * The content-handler table (first version: operations refuse).
 */
#include "vdsmb3c_internal.h"

namespace {
int h_refuse(const korvane_io *, const char *, char *, int) { return VDRCH_E_NOTSUPPORTED; }
int h_refuse5(const korvane_io *, const char *, const char *, char *, int) { return VDRCH_E_NOTSUPPORTED; }
constexpr vdrch_handler k_handler = {"SMB2", 0x23, h_refuse, h_refuse5, h_refuse5, h_refuse5};
} // namespace

extern "C" {
VDSMB3C_API const vdrch_handler *vdrch_get(void) { return &k_handler; }
VDSMB3C_API const void *vdsmb3c_vdrch_handler(void) { return &k_handler; }
}
