/*
 * The NetBIOS session service's session establishment (RFC 1002 4.3.2,
 * 4.4.2): a SESSION REQUEST (type 0x81) naming the called and the calling
 * NetBIOS names, answered with a POSITIVE SESSION RESPONSE (0x82), a
 * NEGATIVE one (0x83, one error byte, RFC 1002 4.3.4) or a RETARGET (0x84,
 * an IPv4 address and port). A server listening on port 139 (or one set up
 * to require it) takes SMB frames only after this.
 *
 * A retarget is refused: following it would send the logon to an address
 * the caller never named, which a hostile server could choose. Every answer
 * is bounded: its header and at most 6 bytes of body are read, by the
 * deadline of the connect.
 */
#include <string.h>

#include "net.h"

namespace {

constexpr unsigned char kRequest = 0x81;
constexpr unsigned char kPositive = 0x82;
constexpr unsigned char kNegative = 0x83;
constexpr unsigned char kRetarget = 0x84;
constexpr unsigned char kKeepAlive = 0x85;

/* RFC 1002 4.3.4 error codes of a NEGATIVE SESSION RESPONSE. */
const char *negative_text(unsigned code)
{
    switch (code) {
    case 0x80:
        return "not listening on the called name";
    case 0x81:
        return "not listening for the calling name";
    case 0x82:
        return "the called name is not present";
    case 0x83:
        return "the called name is present, but the server has insufficient resources";
    case 0x8F:
        return "unspecified error";
    default:
        return "an unknown error code";
    }
}

/* Reads exactly n bytes by deadline: 0, or the read's failure (0 closed,
 * -1 error, -2 time-out, -3 cancelled, VD3C_IO_FAIL(code)). */
int read_n(vd3c_io *io, unsigned char *p, int n, long long deadline)
{
    int got = 0;
    while (got < n) {
        long long left = deadline - vd3c_now_ms();
        if (left <= 0)
            return -2;
        int r = io->read(io->ctx, p + got, n - got, left > 0x7FFFFFFF ? 0x7FFFFFFF : (int)left);
        if (r <= 0)
            return r == 0 ? -1 : r;
        got += r;
    }
    return 0;
}

int io_failed(int r, const char *what)
{
    if (r <= VD3C_IO_FAIL(0))
        return VD3C_IO_CODE(r);
    if (r == -3)
        return vd3c_fail(VD3C_ENET, "cancelled");
    if (r == -2)
        return vd3c_fail(VD3C_ENET, "NetBIOS session request: no %s in time", what);
    return vd3c_fail(VD3C_ENET, "NetBIOS session request: the connection closed before the %s",
                     what);
}

} // namespace

extern "C" {

int vd3c_nbss_encode_name(const char *name, unsigned suffix, unsigned char out[34])
{
    if (!name)
        return -1;
    size_t len = strlen(name);
    if (len == 0 || len > 15)
        return -1;
    unsigned char raw[16];
    for (size_t i = 0; i < 15; i++) {
        unsigned char c = i < len ? (unsigned char)name[i] : ' ';
        if (c < 0x20 || c >= 0x7F || c == '.')
            return -1;
        raw[i] = (c >= 'a' && c <= 'z') ? (unsigned char)(c - 32) : c;
    }
    raw[15] = (unsigned char)suffix;
    /* RFC 1001 14.1: each half-byte as 'A' + its value, the 32 characters
     * as one label, then the root label. */
    out[0] = 32;
    for (int i = 0; i < 16; i++) {
        out[1 + 2 * i] = (unsigned char)('A' + (raw[i] >> 4));
        out[2 + 2 * i] = (unsigned char)('A' + (raw[i] & 0x0F));
    }
    out[33] = 0;
    return 0;
}

int vd3c_nbss_called_name(const char *host, char out[16])
{
    out[0] = 0;
    if (!host || !host[0])
        return -1;
    /* An address names no NetBIOS name. */
    bool digits_dots = true;
    for (const char *p = host; *p; p++)
        if (!((*p >= '0' && *p <= '9') || *p == '.'))
            digits_dots = false;
    if (digits_dots || strchr(host, ':') || host[0] == '[')
        return -1;
    size_t n = strcspn(host, ".");
    if (n == 0 || n > 15)
        return -1;
    for (size_t i = 0; i < n; i++) {
        char c = host[i];
        out[i] = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
    }
    out[n] = 0;
    return 0;
}

int vd3c_nbss_request(vd3c_io *io, const char *called, const char *calling, long long deadline,
                      int *negative)
{
    *negative = 0;
    unsigned char pkt[4 + 68];
    pkt[0] = kRequest;
    pkt[1] = 0;
    pkt[2] = 0;
    pkt[3] = 68;
    /* 0x20: the file server service; 0x00: the workstation. */
    if (vd3c_nbss_encode_name(called, 0x20, pkt + 4) != 0 ||
        vd3c_nbss_encode_name(calling, 0x00, pkt + 38) != 0)
        return vd3c_fail(VD3C_EINVAL, "NetBIOS session request: \"%.32s\" or \"%.32s\" is not a "
                                      "NetBIOS name",
                         called ? called : "", calling ? calling : "");
    int r = io->write(io->ctx, pkt, (int)sizeof pkt);
    if (r != 0) {
        if (r <= VD3C_IO_FAIL(0))
            return VD3C_IO_CODE(r);
        return vd3c_fail(VD3C_ENET, "NetBIOS session request: write failed");
    }
    for (int keepalives = 0;; keepalives++) {
        unsigned char h[4];
        r = read_n(io, h, 4, deadline);
        if (r != 0)
            return io_failed(r, "session response");
        size_t len = ((size_t)(h[1] & 1) << 16) | ((size_t)h[2] << 8) | h[3];
        /* RFC 1002 4.3.1: a keep-alive may come at any time; a few are
         * skipped, an endless run is not an answer. */
        if (h[0] == kKeepAlive && len == 0 && keepalives < 4)
            continue;
        unsigned char body[6];
        if (h[0] == kPositive && len == 0)
            return 0;
        if (h[0] == kNegative && len == 1) {
            r = read_n(io, body, 1, deadline);
            if (r != 0)
                return io_failed(r, "negative session response");
            *negative = 1;
            return vd3c_fail(VD3C_ENET,
                             "NetBIOS session request for \"%.15s\" refused: %s (0x%02x)", called,
                             negative_text(body[0]), body[0]);
        }
        if (h[0] == kRetarget && len == 6) {
            r = read_n(io, body, 6, deadline);
            if (r != 0)
                return io_failed(r, "retarget response");
            return vd3c_fail(VD3C_ENET,
                             "NetBIOS session request: the server sends the session to "
                             "%u.%u.%u.%u port %u (a retarget), which is not followed",
                             body[0], body[1], body[2], body[3], (unsigned)(body[4] << 8 | body[5]));
        }
        return vd3c_fail(VD3C_EPROTO,
                         "NetBIOS session request: the answer is no session response (type "
                         "0x%02x, %zu bytes)",
                         h[0], len);
    }
}

} /* extern "C" */
