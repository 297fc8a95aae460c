/*
 * QUERY_INFO on an open file (MS-SMB2 2.2.37, 2.2.38): the one request and
 * reply reader behind the file id the reconnect identity keeps
 * (FileInternalInformation) and the size and times a refresh asks for
 * (FileNetworkOpenInformation). The reply's OutputBuffer is bounded by the
 * reply and by what was asked for before any field is read from it.
 */
#include "vdsmb3c_internal.h"

namespace {

constexpr unsigned kInfoFile = 1u;                 /* SMB2_0_INFO_FILE */
constexpr unsigned kFileInternalInformation = 6u;  /* MS-FSCC 2.4.22 */
constexpr unsigned kFileNetworkOpenInformation = 34u; /* MS-FSCC 2.4.29 */
constexpr unsigned kNetworkOpenLen = 56u;
/* A size beyond 2^62 is no file's: refused before it bounds any read. */
constexpr unsigned long long kMaxSize = 1ull << 62;

} // namespace

extern "C" {

int vd3c_query_file(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                    unsigned klass, const char *class_name, unsigned cap, unsigned need,
                    vd3c_reply *r, const unsigned char **data, size_t *n)
{
    *data = NULL;
    *n = 0;
    vd3c_buf b = {};
    vd3c_w16(&b, 41);
    vd3c_buf_byte(&b, (int)kInfoFile);
    vd3c_buf_byte(&b, (int)klass);
    vd3c_w32(&b, cap); /* OutputBufferLength */
    vd3c_w16(&b, 0);   /* InputBufferOffset */
    vd3c_w16(&b, 0);   /* Reserved */
    vd3c_w32(&b, 0);   /* InputBufferLength */
    vd3c_w32(&b, 0);   /* AdditionalInformation */
    vd3c_w32(&b, 0);   /* Flags */
    vd3c_w64(&b, fid[0]);
    vd3c_w64(&b, fid[1]);
    vd3c_buf_byte(&b, 0); /* the buffer holds at least one byte */
    int rc = vd3c_send_buf(ses, &b, SMB2_QUERY_INFO, tid, r);
    if (rc != 0)
        return rc;
    if (r->status != 0) {
        int code = vd3c_st_map(r->status, VD3C_EPROTO);
        return vd3c_fail(code ? code : VD3C_EPROTO, "QUERY_INFO %s: %s (0x%08x)", class_name,
                         vd3c_ntstatus_name(r->status), r->status);
    }
    const unsigned char *p = r->body;
    size_t blen = r->body_len;
    if (!p || blen < 8)
        return vd3c_fail(VD3C_EPROTO, "QUERY_INFO %s reply too short (%u bytes)", class_name,
                         (unsigned)blen);
    size_t off = vd3c_r16(p + 2);
    size_t len = vd3c_r32(p + 4);
    if (len > cap)
        return vd3c_fail(VD3C_EPROTO, "QUERY_INFO %s: the server returned %u bytes where %u were "
                                      "asked for", class_name, (unsigned)len, cap);
    if (len < need || off < VD3C_HDR_LEN)
        return vd3c_fail(VD3C_EPROTO, "QUERY_INFO %s reply without the %u bytes of the class",
                         class_name, need);
    off -= VD3C_HDR_LEN;
    if (!(off <= blen && len <= blen - off))
        return vd3c_fail(VD3C_EPROTO, "QUERY_INFO %s reply buffer outside the reply", class_name);
    *data = p + off;
    *n = len;
    return 0;
}

int vd3c_query_file_id(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                       unsigned long long *id)
{
    vd3c_reply r;
    const unsigned char *d = NULL;
    size_t n = 0;
    int rc = vd3c_query_file(ses, tid, fid, kFileInternalInformation, "FileInternalInformation", 8,
                             8, &r, &d, &n);
    if (rc != 0)
        return rc;
    *id = vd3c_r64(d);
    return 0;
}

int vd3c_query_file_state(vd3c_session *ses, unsigned tid, const unsigned long long fid[2],
                          vd3c_file_state *st)
{
    vd3c_reply r;
    const unsigned char *d = NULL;
    size_t n = 0;
    int rc = vd3c_query_file(ses, tid, fid, kFileNetworkOpenInformation,
                             "FileNetworkOpenInformation", kNetworkOpenLen, kNetworkOpenLen, &r, &d,
                             &n);
    if (rc != 0)
        return rc;
    /* CreationTime 0, LastAccessTime 8, LastWriteTime 16, ChangeTime 24,
     * AllocationSize 32, EndOfFile 40, FileAttributes 48. */
    unsigned long long eof = vd3c_r64(d + 40);
    if (eof > kMaxSize)
        return vd3c_fail(VD3C_EPROTO, "QUERY_INFO FileNetworkOpenInformation: EndOfFile %llu is "
                                      "no file's size", eof);
    st->size = (long long)eof;
    st->ctime_ft = vd3c_r64(d);
    st->mtime_ft = vd3c_r64(d + 16);
    return 0;
}

} /* extern "C" */
