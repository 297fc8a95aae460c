/*
 * Finding servers on the local network (vdsmb3c_discover): the exported
 * face of vd3c_disc. The list belongs to the calling thread's session; the
 * session's cancel reaches the discovery through its wake descriptor.
 */
#include <stdlib.h>
#include <string.h>

#include "api.h"
#include "vd3c_disc/disc.h"
#include "vd3c_util/alloc.h"

namespace {

// Goes into the stop record with the session as its ctx, so the discovery run can ask whether that
// session was cancelled.
int stop_test(void *ctx) { return vd3c_cancelled((vd3c_session *)ctx); }

} // namespace

extern "C" {

// Clearing the pointer matters: vdsmb3c_discovered then refuses every index, and the next
// discovery or JSON call allocates a new list.
void vd3c_disc_release(vd3c_session *ses)
{
    vd3c_disc_list_free(ses->disc);
    ses->disc = NULL;
}

VDSMB3C_API int vdsmb3c_discover(int timeout_ms, unsigned methods)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    vd3c_lazy_init(ses);
    if (timeout_ms < 100 || timeout_ms > 60000)
        return fail(ses, vd3c_fail(VD3C_EINVAL, "discovery time limit %d ms is outside 100 to 60000",
                                   timeout_ms));
    if (methods & ~(unsigned)VD3C_DISC_ALL)
        return fail(ses, vd3c_fail(VD3C_EINVAL, "unknown discovery method bits 0x%x", methods));
    // No bits set means every method; unknown bits were refused above.
    if (methods == 0)
        methods = VD3C_DISC_ALL;
    // The list is allocated once, zeroed, and reused by later runs on this session.
    if (!ses->disc) {
        ses->disc = (vd3c_disc_list *)vd3c_calloc(1, sizeof *ses->disc);
        if (!ses->disc)
            return fail(ses, vd3c_fail(VD3C_ENOMEM, "out of memory"));
    }
    vd3c_disc_stop st = {vd3c_cancel_fd(ses), stop_test, ses};
    int rc = vd3c_disc_run(ses->disc, methods, timeout_ms, &st, NULL, NULL);
    if (vd3c_trace_on())
        vd3c_trace("discover: %d server(s) in %d ms (methods 0x%x)%s\n", ses->disc->n, timeout_ms,
                   methods, rc ? ", stopped" : "");
    // A failed or stopped run leaves the list with the session, so vdsmb3c_discovered can still
    // read what it holds.
    if (rc != 0)
        return fail(ses, rc);
    return ses->disc->n;
}

VDSMB3C_API int vdsmb3c_discovered(int i, vdsmb3c_server *out)
{
    vd3c_call call;
    if (call.rc)
        return call.rc;
    vd3c_session *const ses = call.ses;
    // The caller sets out->size beforehand; a record ending right after methods is the shortest
    // accepted.
    if (!out || out->size < offsetof(vdsmb3c_server, methods) + sizeof out->methods)
        return fail(ses, vd3c_fail(VD3C_EINVAL, "no server record, or one too small"));
    if (!ses->disc || i < 0 || i >= ses->disc->n)
        return fail(ses, vd3c_fail(VD3C_EINVAL, "no discovered server %d", i));
    vd3c_disc_server &s = ses->disc->s[i];
    // The table handed out as addrs lives in the session's list, so it is gone once
    // vd3c_disc_release has run.
    for (int k = 0; k < s.n_addr; k++)
        s.addr_ptr[k] = s.addr_text[k];
    vdsmb3c_server full;
    // The smaller size wins: were the record 64 bytes here, a caller giving 48 gets 48 bytes, and
    // one giving 80 keeps its last 16 untouched.
    full.size = out->size < sizeof full ? out->size : sizeof full;
    full.name = s.name;
    full.host = s.host;
    full.workgroup = s.workgroup;
    full.model = s.model;
    full.port = s.port;
    full.methods = s.methods;
    full.n_addrs = s.n_addr;
    full.addrs = s.addr_ptr;
    memcpy(out, &full, full.size);
    return 0;
}

VDSMB3C_API const char *vdsmb3c_discover_json(void)
{
    vd3c_call call;
    if (call.rc)
        return "";
    vd3c_session *const ses = call.ses;
    // Before any discovery an empty list is rendered; running out of memory gives "" and records
    // no failure.
    if (!ses->disc) {
        ses->disc = (vd3c_disc_list *)vd3c_calloc(1, sizeof *ses->disc);
        if (!ses->disc)
            return "";
    }
    const char *j = vd3c_disc_json(ses->disc);
    return j ? j : "";
}

} /* extern "C" */
