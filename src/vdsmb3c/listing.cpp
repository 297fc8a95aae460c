/* Directory listing API (first version). */
#include "api.h"
extern "C" {
VDSMB3C_API int vdsmb3c_split_path(const char *, char *, int, char *, int)
{
    return vd3c_fail(VD3C_EUNSUPP, "not available yet");
}
VDSMB3C_API int vdsmb3c_list(const char *, const char *)
{
    int rc = connected();
    if (rc)
        return rc;
    return fail(vd3c_fail(VD3C_EUNSUPP, "not available yet"));
}
VDSMB3C_API const char *vdsmb3c_list_json(void)
{
    vd3c_lazy_init();
    return g_s.list.json ? g_s.list.json : "[]";
}
VDSMB3C_API const char *vdsmb3c_item_json(int) { return ""; }
VDSMB3C_API int vdsmb3c_list_hidden_count(void)
{
    vd3c_lazy_init();
    return g_s.list.n_hidden;
}
VDSMB3C_API int vdsmb3c_is_hidden_name(const char *name)
{
    return (name && (name[0] == '$' || name[0] == '.' || name[0] == '@')) ? 1 : 0;
}
}
