// The whole client: every reply comes from the in-process fake server and is
// then rewritten as the input says (bytes flipped, fields set, cut, replaced,
// an interim STATUS_PENDING put in front, another MessageId, a transport
// failure), re-signed and re-sealed with the session's keys unless the input
// says otherwise, while the public functions connect, enumerate the shares,
// list folders, open, read at offsets, close and disconnect.
//
// Input: byte 0 logon and transport options (bit 7: also the pipelined
// vdsmb3c_read_full), byte 1 the operations, bytes 2-7 read offset and
// length (length bit 9: sequential calls that keep READs ahead in flight,
// with a listing between them and a close while READs are outstanding; bit
// 10: read-ahead off), then one rewrite record per reply (the rest of the
// input; replies past its end pass unchanged).
#include <stdio.h>

#include "fuzz_common.h"

namespace {

fz::Stream g_in;

void rewrite(unsigned cmd, const uint8_t *req, size_t rn, fz::Reply *r)
{
    (void)cmd;
    (void)req;
    (void)rn;
    if (g_in.empty())
        return;
    unsigned op = g_in.u8();
    if (op & 0x08) {
        r->reseal = false;
        r->resign = false;
    }
    r->pending = (op & 0x10) != 0;
    vd3c_buf &b = r->plain;
    switch (op & 7) {
    case 0:
        break;
    case 1: { // flip bytes
        unsigned k = 1 + (g_in.u8() & 7);
        for (unsigned i = 0; i < k; i++) {
            unsigned off = g_in.u16();
            unsigned x = g_in.u8();
            if (b.n)
                b.p[off % b.n] ^= (char)x;
        }
        break;
    }
    case 2: { // cut
        unsigned len = g_in.u16();
        if (b.n)
            b.n = len % b.n;
        if (b.p)
            b.p[b.n] = 0;
        break;
    }
    case 3: { // set a field
        unsigned off = g_in.u16();
        unsigned w = 1u << (g_in.u8() & 3);
        uint32_t v = g_in.u32();
        if (b.n >= w) {
            size_t at = off % (b.n - w + 1);
            for (unsigned i = 0; i < w; i++)
                b.p[at + i] = (char)(i < 4 ? (v >> (8 * i)) & 0xFF : 0);
        }
        break;
    }
    case 4: { // new body behind the header
        size_t got = 0;
        const uint8_t *d = g_in.take(g_in.u16(), &got);
        if (b.n >= 64) {
            b.n = 64;
            vd3c_buf_put(&b, d, got);
        }
        break;
    }
    case 5: { // a whole message of the input, sent as it is
        size_t got = 0;
        const uint8_t *d = g_in.take(g_in.u16(), &got);
        r->raw = true;
        vd3c_buf_put(&r->rawb, d, got);
        break;
    }
    case 6: // another MessageId
        if (b.n >= 64)
            vd3c_put64(b.p + 24, vd3c_r64(b.p + 24) + 1 + g_in.u8());
        break;
    case 7:
        r->transport = 1 + (int)(g_in.u8() % 5);
        break;
    }
}

const char *const kDialects[8] = {nullptr, "2", "30", "300", "302", "311", "202", nullptr};

void run(const uint8_t *data, size_t size)
{
    g_in = fz::Stream{data, size, 0};
    unsigned opt = g_in.u8();
    unsigned ops = g_in.u8();
    uint32_t off = g_in.u32();
    unsigned len = g_in.u16();

    const char *dia = kDialects[(opt >> 1) & 7];
    if (dia)
        setenv("VDSMB3C_DIALECTS", dia, 1);
    else
        unsetenv("VDSMB3C_DIALECTS");
    if (opt & 0x20)
        setenv("VDSMB3C_SIGN_CMAC", "1", 1);
    else
        unsetenv("VDSMB3C_SIGN_CMAC");

    if (len & 0x400)
        setenv("VDSMB3C_READAHEAD", "0", 1);
    else
        unsetenv("VDSMB3C_READAHEAD");

    fz::start_run(rewrite);
    if (opt & 0x40)
        vdsmb3c_fake_set_fault("encrypt_replies", 1);
    if (ops & 0x80)
        vdsmb3c_fake_set_fault("page", 1);
    if ((opt & 0x80) && (len & 0x100)) // a server that grants few credits
        vdsmb3c_fake_set_fault("max_credits", 1 + (int)(len & 7));
    bool user = opt & 1;
    const char *share = (opt & 0x10) ? "secure" : "media";
    const char *file = (opt & 0x10) ? "s.bin" : "Movies/film.mkv";
    const char *folder = (opt & 0x10) ? "dir" : ((ops & 0x40) ? "Album" : "Movies");

    int rc = vdsmb3c_connect("fake", 0, "", user ? "alice" : "", user ? "wonderland" : "");
    fz::check_failure(rc);
    if (ops & 0x01)
        fz::check_failure(vdsmb3c_shares());
    if (ops & 0x02) {
        int n = vdsmb3c_list(share, "");
        fz::check_failure(n);
        for (int i = 0; i < n && i < 4; i++)
            (void)vdsmb3c_item_json(i);
    }
    if (ops & 0x04) {
        int n = vdsmb3c_list(share, folder);
        fz::check_failure(n);
        (void)vdsmb3c_list_json();
        (void)vdsmb3c_list_hidden_count();
    }
    if (ops & 0x08) {
        int h = vdsmb3c_open(share, file);
        fz::check_failure(h);
        if (h > 0) {
            static unsigned char buf[65536];
            int want = (int)(len % sizeof buf) + 1;
            int got = vdsmb3c_read_at(h, off, buf, want);
            fz::check_failure(got);
            if (got > want)
                __builtin_trap();
            if (len & 0x200) { // read-ahead: sequential calls, a listing among them
                long long pos = (long long)off + (got > 0 ? got : 0);
                for (int i = 0; i < 4 && got >= 0; i++) {
                    got = vdsmb3c_read_at(h, pos, buf, want);
                    fz::check_failure(got);
                    if (got > want)
                        __builtin_trap();
                    pos += got > 0 ? got : 0;
                    if (i == 1)
                        fz::check_failure(vdsmb3c_list(share, ""));
                }
            }
            if (ops & 0x10)
                fz::check_failure(vdsmb3c_read_at(h, (long long)off * 3 + 65536, buf, want));
            if (ops & 0x20)
                fz::check_failure(vdsmb3c_read_at(h, vdsmb3c_size(h) - 10, buf, want));
            if (opt & 0x80) { // the pipelined reader: several READs in flight
                static unsigned char big[262144];
                long long n = 1 + (long long)(len * 4u) % (long long)sizeof big;
                long long got = vdsmb3c_read_full(h, off % 200000, big, n);
                fz::check_failure(got < 0 ? (int)got : 0);
                if (got > n)
                    __builtin_trap();
            }
            vdsmb3c_close(h);
        }
    }
    (void)vdsmb3c_session_json();
    fz::end_run();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    run(data, size);
    return 0;
}
