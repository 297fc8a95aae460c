/*
 * SMB2 NEGOTIATE (MS-SMB2 2.2.3, 2.2.4, 3.2.4.2.2, 3.2.5.2): the dialect
 * offer with the SMB 3.1.1 negotiate contexts, and what the reply decides:
 * dialect, signing demands, signing and cipher algorithms, limits.
 *
 * The preauthentication hash is restarted here for every connection; the
 * request frame is hashed by the exchange, the reply here.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdsmb3c_internal.h"

extern "C" {


} /* extern "C" */

namespace {

constexpr unsigned kMinMaxRead = 65536; /* the READ size of SMB 2.0.2 */
constexpr unsigned kNegBodyLen = 36;
constexpr unsigned kNegReplyFixed = 64;
/* SMB2_GLOBAL_CAP_DFS (the client follows DFS referrals), and
 * SMB2_GLOBAL_CAP_ENCRYPTION and SMB2_GLOBAL_CAP_LARGE_MTU: the client sends
 * multi-credit READs (MS-SMB2 3.2.4.1.5), and servers that look at the
 * client's capabilities grant large MTU only then. */
constexpr unsigned kClientCaps = 0x00000045u;
/* SMB2_GLOBAL_CAP_LEASING, announced while file opens ask for leases
 * (VDSMB3C_LEASES), as Windows announces it. */
constexpr unsigned kCapLeasing = 0x00000002u;
constexpr size_t kNetNameMax = 62;

/* MS-SMB2 2.2.3.1.2 cipher ids and 2.2.3.1.7 signing algorithm ids. */
constexpr uint16_t kCipherCcm128 = 0x0001;
constexpr uint16_t kCipherGcm128 = 0x0002;
constexpr uint16_t kCipherCcm256 = 0x0003;
constexpr uint16_t kCipherGcm256 = 0x0004;
/* Windows' order: 128-bit first (the keys NTLM gives are 128 bits of
 * entropy either way, and AES-128 is about 15% faster), GCM before CCM
 * (several times faster with the accelerated code); VDSMB3C_CIPHER_256 puts the 256-bit
 * ciphers first for hosts whose policy asks for them. */
constexpr uint16_t kCipherOffer[] = {kCipherGcm128, kCipherCcm128, kCipherGcm256, kCipherCcm256};
constexpr uint16_t kCipherOffer256[] = {kCipherGcm256, kCipherCcm256, kCipherGcm128, kCipherCcm128};
constexpr unsigned kNumCiphers = sizeof kCipherOffer / sizeof kCipherOffer[0];
static_assert(sizeof kCipherOffer == sizeof kCipherOffer256, "the same ciphers in both orders");
constexpr uint16_t kSignHmacId = 0x0000;
constexpr uint16_t kSignCmacId = 0x0001;
constexpr uint16_t kSignGmacId = 0x0002;

/* 2.0.2 is offered too: servers limited to it (a NAS with "server max
 * protocol = SMB2_02") answer anything else with NOT_SUPPORTED, and a
 * server that speaks more never chooses it over 2.1. */
constexpr uint16_t kAllDialects[] = {0x0311, 0x0302, 0x0300, 0x0210, 0x0202};
constexpr uint16_t kSmb2Dialects[] = {0x0202, 0x0210};
constexpr uint16_t kSmb30Dialects[] = {0x0300, 0x0302};
constexpr uint16_t kSmb300Dialects[] = {0x0300};
constexpr uint16_t kSmb302Dialects[] = {0x0302};
constexpr uint16_t kSmb311Dialects[] = {0x0311};

struct dialect_set {
    const char *name; /* VDSMB3C_DIALECTS value; NULL for the default */
    const uint16_t *list;
    int n;
};

constexpr dialect_set kSets[] = {
    {"2", kSmb2Dialects, 2},     {"30", kSmb30Dialects, 2},   {"300", kSmb300Dialects, 1},
    {"302", kSmb302Dialects, 1}, {"311", kSmb311Dialects, 1},
};
constexpr dialect_set kDefaultSet = {nullptr, kAllDialects, 5};

/* The session's VDSMB3C_DIALECTS setting. */
const dialect_set &choose_dialects(const vd3c_session *ses)
{
    for (const dialect_set &s : kSets)
        if (strcmp(ses->set.dialects, s.name) == 0)
            return s;
    return kDefaultSet;
}

/* MS-SMB2 3.2.4.2.2.2: a client that offers 2.1 or later sends a ClientGuid
 * that names it; one random value per process, so that every connection of
 * this client carries the same one. NULL when no random bytes can be had. */
/* The session's ClientGuid, made on its first NEGOTIATE and kept for every
 * later connection of the session. Each session is a client of its own: a
 * server that sees one ClientGuid on several connections takes them for
 * channels of one client (MS-SMB2 3.3.5.4) and may hand them all to one
 * place, so independent sessions must not share it. */
const uint8_t *client_guid(vd3c_session *ses)
{
    vd3c_session *c = ses;
    if (!c->have_guid) {
        if (vd3c_random(c->client_guid, sizeof c->client_guid) != 0)
            return nullptr;
        c->client_guid[7] = (uint8_t)((c->client_guid[7] & 0x0F) | 0x40); /* version 4 */
        c->client_guid[8] = (uint8_t)((c->client_guid[8] & 0x3F) | 0x80);
        c->have_guid = 1;
    }
    return c->client_guid;
}

void pad8(vd3c_buf *b)
{
    while (!b->oom && (b->n % 8) != 0)
        vd3c_buf_byte(b, 0);
}

/* Appends one context to the block: zero padding up to a multiple of 8 of
 * the block length before every context but the first. */
void put_context(vd3c_buf *blk, unsigned type, const uint8_t *data, size_t n)
{
    pad8(blk);
    vd3c_w16(blk, type);
    vd3c_w16(blk, (unsigned)n);
    vd3c_w32(blk, 0);
    if (n)
        vd3c_buf_put(blk, data, n);
}

/* The four 3.1.1 contexts (MS-SMB2 2.2.3.1). 0, -11 or -2 (no salt). */
int build_contexts(vd3c_session *ses, vd3c_buf *blk)
{
    uint8_t pre[38];
    vd3c_put16(pre + 0, 1);  /* HashAlgorithmCount */
    vd3c_put16(pre + 2, 32); /* SaltLength */
    vd3c_put16(pre + 4, 1);  /* SHA-512 */
    /* The salt makes the preauth hash unique per connection: without real
     * randomness there is no negotiate at all. */
    if (vd3c_random(pre + 6, 32) != 0) {
        vd3c_wipe(pre, sizeof pre);
        return vd3c_fail(VD3C_EPROTO,
                         "NEGOTIATE: no random bytes for the preauthentication salt");
    }
    put_context(blk, 1, pre, sizeof pre);
    vd3c_wipe(pre, sizeof pre);

    /* Every cipher and signing algorithm the library has, in order of
     * preference; the server picks one of them (MS-SMB2 3.3.5.2.5.2). */
    uint8_t enc[2 + 2 * kNumCiphers];
    vd3c_put16(enc + 0, kNumCiphers);
    const uint16_t *offer = ses->s.cipher_256_first ? kCipherOffer256 : kCipherOffer;
    for (unsigned i = 0; i < kNumCiphers; i++)
        vd3c_put16(enc + 2 + 2 * i, offer[i]);
    put_context(blk, 2, enc, sizeof enc);

    /* MS-SMB2 2.2.3.1.4: the name of the server the client wants. */
    const char *nn = ses->set.have_netname ? ses->set.netname
                     : ses->s.host[0]      ? ses->s.host
                                           : "127.0.0.1";
    size_t len = strlen(nn);
    if (len > kNetNameMax)
        len = kNetNameMax;
    uint8_t name[kNetNameMax * 2];
    for (size_t i = 0; i < len; i++) {
        name[2 * i] = (uint8_t)nn[i];
        name[2 * i + 1] = 0;
    }
    put_context(blk, 5, name, len * 2);

    /* AES-GMAC (the fastest), AES-CMAC, and HMAC-SHA256 for servers that
     * allow nothing else. Servers choose by their own order (Samba takes
     * GMAC whenever offered), so VDSMB3C_SIGN_CMAC leaves GMAC out. */
    const bool no_gmac = ses->set.sign_cmac != 0;
    uint8_t sig[8];
    unsigned ns = 0;
    if (!no_gmac)
        vd3c_put16(sig + 2 + 2 * ns++, kSignGmacId);
    vd3c_put16(sig + 2 + 2 * ns++, kSignCmacId);
    vd3c_put16(sig + 2 + 2 * ns++, kSignHmacId);
    vd3c_put16(sig + 0, ns);
    put_context(blk, 8, sig, 2 + 2 * ns);

    return blk->oom ? vd3c_fail(VD3C_ENOMEM, "out of memory") : 0;
}

unsigned count_contexts(const vd3c_buf *blk)
{
    unsigned count = 0;
    size_t off = 0;
    while (off + 8 <= blk->n) {
        size_t dl = vd3c_r16(blk->p + off + 2);
        count++;
        off += (8 + dl + 7) & ~(size_t)7;
    }
    return count;
}

/* Request body plus context block. 0 or a negative code. */
int build_request(vd3c_session *ses, vd3c_buf *b)
{
    /* Read for every connection, before the request says it. */
    ses->s.client_sign_required = ses->set.nosign ? 0 : 1;
    ses->s.cipher_256_first = ses->set.cipher_256;
    const dialect_set &set = choose_dialects(ses);
    int with_ctx = 0;
    for (int i = 0; i < set.n; i++)
        if (set.list[i] == 0x0311)
            with_ctx = 1;

    vd3c_buf blk = {};
    if (with_ctx) {
        int rc = build_contexts(ses, &blk);
        if (rc != 0) {
            vd3c_buf_free(&blk);
            return rc;
        }
    }

    vd3c_w16(b, kNegBodyLen);
    vd3c_w16(b, (unsigned)set.n);
    const unsigned secmode = vd3c_client_security_mode(ses);
    vd3c_w16(b, secmode);
    vd3c_w16(b, 0);
    const unsigned caps = kClientCaps | (ses->set.leases ? kCapLeasing : 0u);
    vd3c_w32(b, caps);
    const uint8_t *guid = client_guid(ses);
    if (!guid) {
        vd3c_buf_free(&blk);
        return vd3c_fail(VD3C_EPROTO, "NEGOTIATE: no random bytes for the ClientGuid");
    }
    vd3c_buf_put(b, guid, 16); /* ClientGuid */
    vd3c_w32(b, 0);          /* NegotiateContextOffset, patched below */
    vd3c_w16(b, 0);          /* NegotiateContextCount, patched below */
    vd3c_w16(b, 0);
    for (int i = 0; i < set.n; i++)
        vd3c_w16(b, set.list[i]);
    if (with_ctx && !b->oom) {
        pad8(b);
        if (!b->oom) {
            vd3c_put32(b->p + 28, (unsigned)(b->n + VD3C_HDR_LEN));
            vd3c_put16(b->p + 32, count_contexts(&blk));
            vd3c_buf_put(b, blk.p, blk.n);
        }
    }
    vd3c_buf_free(&blk);
    if (b->oom)
        return vd3c_fail(VD3C_ENOMEM, "out of memory");

    memset(&ses->conn.neg_offer, 0, sizeof ses->conn.neg_offer);
    ses->conn.neg_offer.capabilities = caps;
    ses->conn.neg_offer.security_mode = (uint16_t)secmode;
    memcpy(ses->conn.neg_offer.guid, guid, 16);
    ses->conn.neg_offer.n_dialects = set.n;
    for (int i = 0; i < set.n && i < 8; i++)
        ses->conn.neg_offer.dialects[i] = set.list[i];
    return 0;
}

/* "3.1.1, 3.0.2, ..." for messages. */
const char *offer_text(vd3c_session *ses)
{
    static thread_local char text[64];
    size_t n = 0;
    text[0] = 0;
    for (int i = 0; i < ses->conn.neg_offer.n_dialects && i < 8; i++) {
        unsigned d = ses->conn.neg_offer.dialects[i];
        const char *name = d == 0x0311   ? "3.1.1"
                           : d == 0x0302 ? "3.0.2"
                           : d == 0x0300 ? "3.0"
                           : d == 0x0210 ? "2.1"
                                         : "2.0.2";
        int w = snprintf(text + n, sizeof text - n, "%s%s", i ? ", " : "", name);
        if (w < 0 || (size_t)w >= sizeof text - n)
            break;
        n += (size_t)w;
    }
    return text;
}

int offered(vd3c_session *ses, unsigned dialect)
{
    for (int i = 0; i < ses->conn.neg_offer.n_dialects && i < 8; i++)
        if (ses->conn.neg_offer.dialects[i] == dialect)
            return 1;
    return 0;
}

/* MS-SMB2 2.2.4: the negotiate contexts of a 3.1.1 reply. Every read is
 * checked against the frame end. */
void read_contexts(vd3c_session *ses, const unsigned char *fr, size_t frlen)
{
    size_t off = vd3c_r32(fr + VD3C_HDR_LEN + 60);
    vd3c_trace("[negctx] off=%#zx frlen=%zu\n", off, frlen);
    if (off < VD3C_HDR_LEN || off > frlen || frlen - off < 8)
        return;
    int have_cipher = 0, have_sign = 0;
    for (;;) {
        unsigned type = vd3c_r16(fr + off);
        size_t dl = vd3c_r16(fr + off + 2);
        size_t data = off + 8;
        if (dl > frlen - data)
            break;
        const unsigned char *d = fr + data;
        if (type == 2 && dl >= 2 && !have_cipher) {
            unsigned cnt = vd3c_r16(d);
            for (unsigned i = 0; i < cnt && 2 + 2 * (size_t)i + 2 <= dl; i++) {
                unsigned c = vd3c_r16(d + 2 + 2 * i);
                if (c == kCipherCcm128 || c == kCipherGcm128 || c == kCipherCcm256 ||
                    c == kCipherGcm256) {
                    /* The library's cipher numbers are the CipherIds. */
                    ses->conn.cipher_algo = (int)c;
                    have_cipher = 1;
                    break;
                }
            }
        } else if (type == 8 && dl >= 2 && !have_sign) {
            unsigned cnt = vd3c_r16(d);
            for (unsigned i = 0; i < cnt && 2 + 2 * (size_t)i + 2 <= dl; i++) {
                unsigned a = vd3c_r16(d + 2 + 2 * i);
                if (a == kSignHmacId || a == kSignCmacId || a == kSignGmacId) {
                    ses->conn.sign_algo = a == kSignHmacId   ? VD3C_SIGN_HMAC
                                          : a == kSignCmacId ? VD3C_SIGN_CMAC
                                                             : VD3C_SIGN_GMAC;
                    have_sign = 1;
                    break;
                }
            }
        }
        size_t step = (8 + dl + 7) & ~(size_t)7;
        if (step > frlen - off)
            break;
        off += step;
        if (frlen - off < 8)
            break;
    }
}

} // namespace

extern "C" {

int vd3c_do_negotiate(vd3c_session *ses)
{
    ses->conn.preauth.known = 0;
    ses->conn.preauth.active = 0;
    memset(ses->conn.preauth.hash, 0, sizeof ses->conn.preauth.hash);
    ses->conn.sign_algo = VD3C_SIGN_CMAC;
    ses->conn.cipher_algo = VD3C_CIPHER_NONE;
    ses->s.encrypt_on = 0;

    vd3c_buf b = {};
    int rc = build_request(ses, &b);
    if (rc != 0) {
        vd3c_buf_free(&b);
        return rc;
    }

    ses->conn.preauth.active = 1;
    vd3c_reply r;
    rc = vd3c_frame_keep(ses, (const unsigned char *)b.p, b.n, SMB2_NEGOTIATE, 0, 0, 0, &r);
    vd3c_buf_free(&b);
    if (rc != 0)
        return rc;

    if (r.status != 0) {
        /* A status the mapping calls harmless still leaves nothing
         * negotiated: that is no success. */
        int code = vd3c_st_map(r.status, VD3C_EUNSUPP);
        if (r.status == VD3C_ST_NOT_SUPPORTED)
            vd3c_set_error("NEGOTIATE: the server accepts none of the dialects offered (%s; see "
                           "VDSMB3C_DIALECTS): %s (0x%08x)",
                           offer_text(ses), vd3c_ntstatus_name(r.status), r.status);
        else
            vd3c_set_error("NEGOTIATE: %s (0x%08x)", vd3c_ntstatus_name(r.status), r.status);
        return code ? code : VD3C_EUNSUPP;
    }
    if (r.body_len < kNegReplyFixed)
        return vd3c_fail(VD3C_EPROTO, "NEGOTIATE reply too short (%u bytes)",
                         (unsigned)r.body_len);

    const unsigned char *p = r.body;
    unsigned ssz = vd3c_r16(p);
    unsigned secmode = vd3c_r16(p + 2);
    unsigned dialect = vd3c_r16(p + 4);
    unsigned long long guid = vd3c_r64(p + 8);
    unsigned caps = vd3c_r32(p + 24);
    vd3c_trace("[neg] ssz=%u secmode=0x%04x dialect=0x%04x guid=%016llx cap=0x%08x\n", ssz,
               secmode, dialect, guid, caps);

    vd3c_preauth_update(&ses->conn.preauth, r.frame, r.frame_len);

    if (ssz <= kNegReplyFixed)
        return vd3c_fail(VD3C_EPROTO, "NEGOTIATE StructureSize %u", ssz);

    ses->conn.dialect = (int)dialect;
    /* MS-SMB2 3.2.5.2: a dialect the client did not offer ends the
     * connection; accepting it would let a forged reply downgrade us. */
    if (dialect < 0x0202 || dialect > 0x0311 || !offered(ses, dialect))
        return vd3c_fail(VD3C_EUNSUPP, "the server picked dialect 0x%04x, we offered 2.x/3.x",
                         dialect);

    ses->conn.server_guid = guid;
    ses->conn.server_dfs = (caps & 0x00000001u) ? 1 : 0; /* SMB2_GLOBAL_CAP_DFS */
    ses->conn.server_caps = caps;
    ses->conn.large_mtu = (dialect >= 0x0210 && (caps & 0x00000004u)) ? 1 : 0;

    unsigned long long maxt = vd3c_r32(p + 28);
    unsigned long long maxr = vd3c_r32(p + 32);
    unsigned long long maxw = vd3c_r32(p + 36);
    vd3c_trace("[neg2] caps=0x%08x maxt=%llu maxread=%llu maxwrite=%llu\n", caps, maxt, maxr,
               maxw);
    /* Every READ asks at most MaxReadSize, so a server announcing a few
     * bytes would turn one read of N bytes into N round trips, each within
     * its time-out. SMB 2.0.2 servers take 65536 a READ and later ones at
     * least that (Windows, Samba: 1 MiB to 8 MiB); 0 has always been taken
     * as 65536. */
    if (maxr && maxr < kMinMaxRead)
        return vd3c_fail(VD3C_EPROTO,
                         "NEGOTIATE: the server's MaxReadSize of %llu bytes is below the %u "
                         "bytes every SMB2 server reads at once",
                         maxr, kMinMaxRead);
    ses->conn.max_read = maxr ? maxr : 65536;
    ses->conn.max_write = maxw ? maxw : 65536;
    /* Sizes a QUERY_DIRECTORY's OutputBufferLength (directory.cpp); 0 is
     * taken as the 65536 every SMB2 server allows. */
    ses->conn.max_transact = maxt ? maxt : 65536;

    ses->conn.server_sign_required = (secmode & 0x0002) ? 1 : 0;
    ses->conn.server_signing_on = (secmode & 0x0001) ? 1 : 0;
    /* Decided afresh for every connection, so that a session that signed
     * does not make the next one sign against VDSMB3C_NOSIGN. */
    ses->s.signing_on = (ses->s.client_sign_required || ses->conn.server_sign_required) ? 1 : 0;

    if (dialect < 0x0300) {
        ses->conn.sign_algo = VD3C_SIGN_HMAC;
        ses->conn.cipher_algo = VD3C_CIPHER_NONE;
    } else if (dialect < 0x0311) {
        ses->conn.sign_algo = VD3C_SIGN_CMAC;
        ses->conn.cipher_algo = (caps & 0x00000040u) ? VD3C_CIPHER_CCM : VD3C_CIPHER_NONE;
    } else {
        read_contexts(ses, r.frame, r.frame_len);
    }
    vd3c_trace("[neg3] dialect=0x%04x sign=%d cipher=%d\n", dialect, ses->conn.sign_algo,
               ses->conn.cipher_algo);

    unsigned sboff = vd3c_r16(p + 56);
    unsigned sblen = vd3c_r16(p + 58);
    if (sboff && sblen && sboff <= r.frame_len && sblen <= r.frame_len - sboff && sblen >= 8 &&
        memcmp(r.frame + sboff, "NTLMSSP\0", 8) == 0) {
        if (vd3c_ntlm_parse_type2(r.frame + sboff, sblen, &ses->s.type2) != 0)
            return vd3c_fail(VD3C_EPROTO, "the negotiate reply carried a malformed NTLM type-2");
        ses->s.have_type2 = 1;
    }

    ses->conn.negotiated = 1;
    return 0;
}

void vd3c_client_guid_renew(vd3c_session *ses) { ses->have_guid = 0; }

} /* extern "C" */
