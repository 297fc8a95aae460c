/*
 * The wake record of a session's calls: what every wait of the transport
 * checks (vd3c_wake in vd3c_net/transport.h). The session table owns the
 * records; this unit only reads and marks them.
 */
#include "net.h"

extern "C" {

int vd3c_wake_fd(const vd3c_wake *w) { return w ? w->efd.load() : -1; }

int vd3c_wake_cancelled(vd3c_wake *w)
{
    if (!w || w->hold)
        return 0;
    unsigned s = w->seq.load();
    if ((s & 1u) && w->cancel.load() == s) {
        w->hit = 1;
        return 1;
    }
    return 0;
}

void vd3c_wake_timeout(vd3c_wake *w)
{
    if (w && (w->seq.load() & 1u))
        w->timed_out = 1;
}

} /* extern "C" */
