/*
 * Negotiate validation (MS-SMB2 3.2.5.5, 3.2.4.20.2 / 3.2.5.14.12): after a
 * logon, before the first request on a tree, the client sends what its
 * NEGOTIATE offered in FSCTL_VALIDATE_NEGOTIATE_INFO and compares the
 * server's signed answer with what the NEGOTIATE reply decided. A relay that
 * rewrote the NEGOTIATE (dialects removed, the encryption capability
 * cleared, the security mode changed) cannot forge the signed answer, and the
 * server itself ends a connection whose offer it saw differently.
 *
 * Which sessions are checked:
 * - 3.1.1: protected by the preauthentication hash; nothing to send.
 * - 3.0 / 3.0.2 that are not guest: always validated.
 * - 2.x when the client offered 3.x (a possible downgrade), signing and not
 *   guest: validated as well; a server that refuses the control with an
 *   authentic (signed) answer leaves the session unverified.
 * A session that stays unverified although its dialect lies below the
 * highest one offered is refused when that dialect is below
 * VDSMB3C_MIN_DIALECT (default 2.0.2: every offered dialect is accepted).
 *
 * Every failure, and every answer that cannot be trusted, ends the session
 * with -2 and a message that begins "the negotiation could not be verified".
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdsmb3c_internal.h"

namespace {

constexpr unsigned kCtlValidateNegotiate = 0x00140204u;
constexpr unsigned kIoctlIsFsctl = 1u;
constexpr size_t kIoctlReplyFixed = 48;
constexpr unsigned kCapLargeMtu = 0x00000004u;
constexpr unsigned kCapEncryption = 0x00000040u;
constexpr unsigned kSecModeSignRequired = 0x0002u;
constexpr uint32_t kStInvalidDeviceRequest = 0xC0000010u;
constexpr uint32_t kStFileClosed = 0xC0000128u;

constexpr const char *kNotVerified = "the negotiation could not be verified";

bool checked_here(vd3c_session *ses)
{
    return ses->s.authenticated && ses->negcheck.session_id != 0 &&
           ses->negcheck.session_id == ses->s.session_id &&
           ses->negcheck.server_guid == ses->conn.server_guid &&
           ses->negcheck.dialect == ses->conn.dialect;
}

/* Ends the session after a failed check, with the message prefixed. */
int refuse(vd3c_session *ses, const char *why)
{
    char text[512];
    snprintf(text, sizeof text, "%s", why);
    vd3c_sess_drop(ses);
    ses->s.validate_nego_done = 0;
    memset(&ses->negcheck, 0, sizeof ses->negcheck);
    return vd3c_fail(VD3C_EPROTO, "%s: %s", kNotVerified, text);
}

int refuse_current(vd3c_session *ses) { return refuse(ses, vd3c_error()); }

unsigned highest_offered(vd3c_session *ses)
{
    unsigned hi = 0;
    for (int i = 0; i < ses->conn.neg_offer.n_dialects && i < 8; i++)
        if (ses->conn.neg_offer.dialects[i] > hi)
            hi = ses->conn.neg_offer.dialects[i];
    return hi;
}

const char *dialect_text(unsigned d)
{
    switch (d) {
    case 0x0202:
        return "2.0.2";
    case 0x0210:
        return "2.1";
    case 0x0300:
        return "3.0";
    case 0x0302:
        return "3.0.2";
    case 0x0311:
        return "3.1.1";
    default:
        return "?";
    }
}

/* Outcome of one validation: 1 validated, 0 an authentic refusal of the
 * control (the session stays unverified), or a negative code with the
 * session already ended. */
int validate_on(vd3c_session *ses, unsigned tid)
{
    const vd3c_neg_offer *o = &ses->conn.neg_offer;
    int nd = o->n_dialects < 0 ? 0 : (o->n_dialects > 8 ? 8 : o->n_dialects);
    unsigned in_len = 24u + 2u * (unsigned)nd;

    vd3c_buf b = {};
    vd3c_fsctl_body(&b, kCtlValidateNegotiate, in_len, in_len, 24);
    vd3c_w32(&b, o->capabilities);
    vd3c_buf_put(&b, o->guid, 16);
    vd3c_w16(&b, o->security_mode);
    vd3c_w16(&b, (unsigned)nd);
    for (int i = 0; i < nd; i++)
        vd3c_w16(&b, o->dialects[i]);
    if (b.oom) {
        vd3c_buf_free(&b);
        return vd3c_fail(VD3C_ENOMEM, "out of memory");
    }
    vd3c_reply r;
    /* An unsigned, unsealed or reflected answer on a signed session fails
     * here already (the exchange's reply rules). A server that saw another
     * offer than ours drops the connection (MS-SMB2 3.3.5.15.12). */
    int rc = vd3c_send_buf(ses, &b, SMB2_IOCTL, tid, &r);
    if (rc != 0)
        return rc == VD3C_ENOMEM ? rc : refuse_current(ses);

    if (r.status != 0) {
        char why[160];
        snprintf(why, sizeof why, "VALIDATE_NEGOTIATE_INFO: %s (0x%08x)",
                 vd3c_ntstatus_name(r.status), r.status);
        /* A server without the control, in an answer the exchange verified
         * (or on a session that has nothing to verify with). */
        if (r.status == VD3C_ST_NOT_SUPPORTED || r.status == kStInvalidDeviceRequest ||
            r.status == kStFileClosed || r.status == VD3C_ST_INVALID_PARAMETER) {
            vd3c_trace("[validate] refused by the server: %s\n", why);
            return 0;
        }
        return refuse(ses, why);
    }
    if (r.body_len < kIoctlReplyFixed)
        return refuse(ses, "VALIDATE reply too short");
    unsigned ooff = vd3c_r32(r.body + 32);
    unsigned ocnt = vd3c_r32(r.body + 36);
    if (ocnt < 24 || ooff == 0 || ooff > r.frame_len || 24 > r.frame_len - ooff)
        return refuse(ses, "VALIDATE reply data lies outside the frame");
    const unsigned char *d = r.frame + ooff;
    unsigned caps = vd3c_r32(d);
    uint64_t guid = vd3c_r64(d + 4);
    unsigned secmode = vd3c_r16(d + 20);
    unsigned dialect = vd3c_r16(d + 22);
    bool same = dialect == (unsigned)ses->conn.dialect && guid == ses->conn.server_guid &&
                ((secmode & kSecModeSignRequired) != 0) == (ses->conn.server_sign_required != 0);
    /* Capabilities the negotiate reply decided something on. */
    if (same && ses->conn.dialect >= 0x0210)
        same = ((caps & kCapLargeMtu) != 0) == (ses->conn.large_mtu != 0);
    if (same && (ses->conn.dialect == 0x0300 || ses->conn.dialect == 0x0302))
        same = ((caps & kCapEncryption) != 0) == (ses->conn.cipher_algo == VD3C_CIPHER_CCM);
    if (!same) {
        char why[128];
        snprintf(why, sizeof why, "VALIDATE_NEGOTIATE_INFO mismatch: dialect 0x%04x caps 0x%08x",
                 dialect, caps);
        return refuse(ses, why);
    }
    return 1;
}

} // namespace

extern "C" {

void vd3c_fsctl_body(vd3c_buf *b, unsigned ctl, unsigned in_len, unsigned max_in, unsigned max_out)
{
    /* MS-SMB2 2.2.31: FileId all ones, the input right after the body; an
     * OutputOffset past the input (servers want one inside the frame). */
    vd3c_w16(b, 57);
    vd3c_w16(b, 0);
    vd3c_w32(b, ctl);
    for (int i = 0; i < 16; i++)
        vd3c_buf_byte(b, 0xFF);
    vd3c_w32(b, VD3C_HDR_LEN + 56); /* InputOffset */
    vd3c_w32(b, in_len);            /* InputCount */
    vd3c_w32(b, max_in);            /* MaxInputResponse */
    vd3c_w32(b, VD3C_HDR_LEN + 56 + in_len);
    vd3c_w32(b, 0);                 /* OutputCount */
    vd3c_w32(b, max_out);           /* MaxOutputResponse */
    vd3c_w32(b, kIoctlIsFsctl);
    vd3c_w32(b, 0);
}

unsigned vd3c_min_dialect(const vd3c_session *ses) { return ses->set.min_dialect; }

void vd3c_negotiate_forget(vd3c_session *ses)
{
    memset(&ses->negcheck, 0, sizeof ses->negcheck);
    ses->s.validate_nego_done = 0;
}

int vd3c_negotiate_validated(vd3c_session *ses)
{
    return checked_here(ses) && ses->negcheck.validated && ses->s.validate_nego_done ? 1 : 0;
}

int vd3c_negotiate_check(vd3c_session *ses, unsigned tid)
{
    if (!ses->s.authenticated || checked_here(ses))
        return 0;
    unsigned dialect = (unsigned)ses->conn.dialect;
    unsigned hi = highest_offered(ses);
    bool downgraded = dialect < hi;
    int verdict = 0;
    ses->s.validate_nego_done = 0;
    if (dialect == 0x0311) {
        verdict = 1; /* the preauthentication hash covered the negotiate */
    } else if (!ses->s.guest_session &&
               (dialect == 0x0300 || dialect == 0x0302 || (downgraded && ses->s.signing_on))) {
        verdict = validate_on(ses, tid);
        if (verdict < 0)
            return verdict;
        if (verdict == 1)
            ses->s.validate_nego_done = 1;
        /* Without a signing key the answer guards against accidents only. */
        if (verdict == 1 && !ses->s.signing_on)
            verdict = 0;
    }
    if (verdict == 0 && downgraded && dialect < vd3c_min_dialect(ses)) {
        char why[200];
        snprintf(why, sizeof why,
                 "the server chose dialect %s although %s was offered, and VDSMB3C_MIN_DIALECT "
                 "does not allow an unverified %s session",
                 dialect_text(dialect), dialect_text(hi), dialect_text(dialect));
        return refuse(ses, why);
    }
    vd3c_trace("[validate] dialect=0x%04x offered up to 0x%04x: %s\n", dialect, hi,
               verdict == 1 ? "verified" : "unverified, accepted");
    ses->negcheck.session_id = ses->s.session_id;
    ses->negcheck.server_guid = ses->conn.server_guid;
    ses->negcheck.dialect = ses->conn.dialect;
    ses->negcheck.validated = ses->s.validate_nego_done;
    return 0;
}

} /* extern "C" */
