/*
 * Known-answer self-test of the cryptographic primitives. Each vector's
 * result is formatted as lowercase hex and compared, terminator included,
 * with the stored text. All vectors run; the result names the first that
 * failed (-k for vector k), 0 when all hold.
 *
 * The known answers 10, 11, 14, 18, 19, 25 and 26 were computed once with
 * OpenSSL 3.0 and Python 3.11 (hashlib/hmac, and the cryptography package,
 * which runs OpenSSL), independently of this code:
 *   10: printf 'P\0a\0s\0s\0w\0o\0r\0d\0' |
 *         openssl dgst -md4 -provider legacy -provider default
 *   11: python3 -c 'import hmac,hashlib; print(hmac.new(bytes(16),
 *         b"\0\0\0\1SMB2AESCMAC\0SmbSign\0\0\0\0\x80",
 *         hashlib.sha256).hexdigest()[:32])'
 *   14: python3 -c 'import hmac,hashlib; print(hmac.new(bytes(16),
 *         b"\0\0\0\1SMB2AESCMAC\0\0SmbSign\0\0\0\0\x80",
 *         hashlib.sha256).hexdigest()[:32])'
 *   18: openssl mac -cipher AES-128-CBC
 *         -macopt hexkey:00000000000000000000000000000000 CMAC < /dev/null
 *   19: head -c 16 /dev/zero | openssl mac -cipher AES-128-CBC
 *         -macopt hexkey:00000000000000000000000000000000 CMAC
 *   25: python3 -c 'from cryptography.hazmat.primitives.ciphers.aead import
 *         AESCCM; print(AESCCM(bytes(range(0x40, 0x60))).encrypt(
 *         bytes(range(0x10, 0x1b)), b"", None).hex())'
 *   26: python3 -c 'import hmac,hashlib; print(hmac.new(bytes(16),
 *         b"\0\0\0\1SMBS2CCipherKey\0\0" + bytes(64) + b"\0\0\1\0",
 *         hashlib.sha256).hexdigest())'
 * (openssl prints upper case; the texts below are lower-cased.)
 */
#include <string.h>

#include "vd3c_crypto/crypto.h"

namespace {

/* 1 when the hex text of the n bytes equals want exactly. */
int hex_is(const uint8_t *d, size_t n, const char *want)
{
    static constexpr char digits[] = "0123456789abcdef";
    char text[2 * 64 + 1];
    if (n > 64)
        return 0;
    for (size_t k = 0; k < n; k++) {
        text[2 * k] = digits[d[k] >> 4];
        text[2 * k + 1] = digits[d[k] & 15];
    }
    text[2 * n] = 0;
    return strcmp(text, want) == 0;
}

const uint8_t kAbc[] = {'a', 'b', 'c'};
const char kHiThere[] = "Hi There";
const char kJefe[] = "Jefe";
const char kWhat[] = "what do ya want for nothing?";
const char kMsgDigest[] = "message digest";
const char kLabel[] = "SMB2AESCMAC";
const uint8_t kSmbSign[8] = {'S', 'm', 'b', 'S', 'i', 'g', 'n', 0};
/* "Password" in UTF-16LE. */
const uint8_t kNtPass[16] = {'P', 0, 'a', 0, 's', 0, 's', 0, 'w', 0, 'o', 0, 'r', 0, 'd', 0};
const uint8_t kCcmKey[16] = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                             0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
const uint8_t kCcmNonce[11] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a};

} // namespace

extern "C" {

int vd3c_selftest_run(void)
{
    int first = 0;
    auto note = [&first](int k, int ok) {
        if (!ok && first == 0)
            first = -k;
    };
    uint8_t out[64];
    uint8_t key[20];

    /* 1, 2: SHA-256 (FIPS 180-4). */
    vd3c_sha256_ctx s;
    vd3c_sha256_init(&s);
    vd3c_sha256_update(&s, kAbc, sizeof kAbc);
    vd3c_sha256_final(&s, out);
    note(1, hex_is(out, 32, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    vd3c_sha256_init(&s);
    vd3c_sha256_final(&s, out);
    note(2, hex_is(out, 32, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));

    /* 3: MD5 (RFC 1321); 4, 5: MD4 (RFC 1320). */
    vd3c_md5(kAbc, sizeof kAbc, out);
    note(3, hex_is(out, 16, "900150983cd24fb0d6963f7d28e17f72"));
    vd3c_md4(kAbc, sizeof kAbc, out);
    note(4, hex_is(out, 16, "a448017aaf21d8525fc10ae87aa6729d"));
    vd3c_md4(nullptr, 0, out);
    note(5, hex_is(out, 16, "31d6cfe0d16ae931b73c59d7e0c089c0"));

    /* 6: HMAC-SHA256, RFC 4231 case 1. */
    memset(key, 0x0b, sizeof key);
    vd3c_hmac256_ctx h;
    vd3c_hmac256_init(&h, key, 20);
    vd3c_hmac256_update(&h, kHiThere, strlen(kHiThere));
    vd3c_hmac256_final(&h, out);
    note(6, hex_is(out, 32, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"));

    /* 7: HMAC-MD5, RFC 2202 case 1. */
    vd3c_hmacmd5_ctx hm;
    vd3c_hmacmd5_init(&hm, key, 16);
    vd3c_hmacmd5_update(&hm, kHiThere, strlen(kHiThere));
    vd3c_hmacmd5_final(&hm, out);
    note(7, hex_is(out, 16, "9294727a3638bb1c13f48ef8158bfc9d"));

    /* 8: RC4, RFC 6229 40-bit key, keystream bytes 0 to 15. */
    static constexpr uint8_t rc4key[5] = {1, 2, 3, 4, 5};
    vd3c_rc4_ctx rc;
    vd3c_rc4_init(&rc, rc4key, sizeof rc4key);
    memset(out, 0, 16);
    vd3c_rc4(&rc, out, 16);
    note(8, hex_is(out, 16, "b2396305f03dc027ccc3524a0a1118a8"));

    /* 9: MD4 (RFC 1320); 10: MD4 as NT password hash (known answer). */
    vd3c_md4(kMsgDigest, strlen(kMsgDigest), out);
    note(9, hex_is(out, 16, "d9130a8164549fe818874806e1c7014b"));
    vd3c_md4(kNtPass, sizeof kNtPass, out);
    note(10, hex_is(out, 16, "a4f49c406510bdcab6824ee7c30fd852"));

    /* 11: KDF without separator (known answer). */
    uint8_t zkey[16] = {0};
    vd3c_kdf_ctr_hmacsha256(zkey, 16, kLabel, kSmbSign, sizeof kSmbSign, out, 16);
    note(11, hex_is(out, 16, "0d7203b6f675f05ec74d9706141e0cac"));

    /* 12, 13: RFC 4231 case 2, RFC 2202 case 2. */
    vd3c_hmac256(kJefe, strlen(kJefe), kWhat, strlen(kWhat), out);
    note(12, hex_is(out, 32, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
    vd3c_hmacmd5(kJefe, strlen(kJefe), kWhat, strlen(kWhat), out);
    note(13, hex_is(out, 16, "750c783e6ab0b503eaa86e310a5db738"));

    /* 14: the SMB 3.0 KDF (known answer). */
    vd3c_kdf3_0_ctr_hmacsha256(zkey, 16, kLabel, kSmbSign, sizeof kSmbSign, out, 16);
    note(14, hex_is(out, 16, "9951088b83220f39d99420419d16d393"));

    /* 15: SHA-512 (FIPS 180-4). */
    vd3c_sha512_ctx s5;
    vd3c_sha512_init(&s5);
    vd3c_sha512_update(&s5, kAbc, sizeof kAbc);
    vd3c_sha512_final(&s5, out);
    note(15, hex_is(out, 64,
                    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));

    /* 16: HMAC-SHA512, RFC 4231 case 1. */
    vd3c_hmac512(key, 20, kHiThere, strlen(kHiThere), out);
    note(16, hex_is(out, 64,
                    "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
                    "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"));

    /* 17: AES-128, FIPS 197 appendix C.1. */
    uint8_t akey[16], pt[16];
    for (int k = 0; k < 16; k++) {
        akey[k] = static_cast<uint8_t>(k);
        pt[k] = static_cast<uint8_t>(0x11 * k);
    }
    vd3ck_aes_ctx aes;
    vd3ck_aes128_setkey(&aes, akey);
    vd3ck_aes128_encrypt(&aes, pt, out);
    note(17, hex_is(out, 16, "69c4e0d86a7b0430d8cdb78070b4c55a"));

    /* 18, 19: AES-CMAC with the zero key (known answers). */
    vd3ck_cmac_ctx cm;
    vd3ck_cmac_init(&cm, zkey);
    vd3ck_cmac_final(&cm, out);
    note(18, hex_is(out, 16, "4387c14b46ef7e176dceefa862d72ff9"));
    uint8_t zblk[16] = {0};
    vd3ck_cmac_init(&cm, zkey);
    vd3ck_cmac_update(&cm, zblk, sizeof zblk);
    vd3ck_cmac_final(&cm, out);
    note(19, hex_is(out, 16, "763cbcde81df9131bf897712c088edad"));

    /* 20: GCM test case 1 (zero key, zero IV, nothing else). */
    vd3ck_gcm_ctx g;
    vd3ck_gcm_init(&g, zkey);
    uint8_t iv[12] = {0};
    vd3ck_gcm_seal(&g, iv, nullptr, 0, nullptr, 0, out);
    note(20, hex_is(out, 16, "58e2fccefa7e3061367f1d57a4e7455a"));

    /* 21: CCM seal then open; 22: an altered buffer must not open. */
    vd3ck_ccm_ctx cc;
    vd3ck_ccm_init(&cc, kCcmKey);
    uint8_t msg[5] = {1, 2, 3, 4, 5};
    uint8_t tag[16];
    vd3ck_ccm_seal(&cc, kCcmNonce, nullptr, 0, msg, sizeof msg, tag);
    int r = vd3ck_ccm_open(&cc, kCcmNonce, nullptr, 0, msg, sizeof msg, tag);
    note(21, r == 0 && hex_is(msg, sizeof msg, "0102030405"));
    msg[0] ^= 1;
    r = vd3ck_ccm_open(&cc, kCcmNonce, nullptr, 0, msg, sizeof msg, tag);
    note(22, r != 0);

    /* 23: AES-256, FIPS 197 appendix C.3. */
    uint8_t akey32[32];
    for (int k = 0; k < 32; k++)
        akey32[k] = static_cast<uint8_t>(k);
    vd3ck_aes256_setkey(&aes, akey32);
    vd3ck_aes128_encrypt(&aes, pt, out);
    note(23, hex_is(out, 16, "8ea2b7ca516745bfeafc49904b496089"));

    /* 24: AES-256-GCM, test case 14 of the GCM specification (zero key,
     * zero IV, one zero block). */
    uint8_t zkey32[32] = {0};
    vd3ck_gcm_init256(&g, zkey32);
    uint8_t zb[16] = {0};
    vd3ck_gcm_seal(&g, iv, nullptr, 0, zb, sizeof zb, tag);
    note(24, hex_is(zb, 16, "cea7403d4d606b6e074ec5d3baf39d18") &&
                 hex_is(tag, 16, "d0d1c8a799996bf0265b98b5d48ab919"));

    /* 25: AES-256-CCM tag of the empty message (known answer). */
    uint8_t ckey32[32], cnonce[11];
    for (int k = 0; k < 32; k++)
        ckey32[k] = static_cast<uint8_t>(0x40 + k);
    for (int k = 0; k < 11; k++)
        cnonce[k] = static_cast<uint8_t>(0x10 + k);
    vd3ck_ccm_init256(&cc, ckey32);
    vd3ck_ccm_seal(&cc, cnonce, nullptr, 0, nullptr, 0, tag);
    note(25, hex_is(tag, 16, "d6339453a6682f5002b85515c76f0d75"));

    /* 26: the KDF with L = 256 as for the AES-256 cipher keys (known answer). */
    static constexpr uint8_t kS2C[17] = {'S', 'M', 'B', 'S', '2', 'C', 'C', 'i', 'p',
                                         'h', 'e', 'r', 'K', 'e', 'y', 0, 0};
    uint8_t zctx[64] = {0};
    vd3c_kdf_ctr_hmacsha256_lbl_l(zkey, 16, kS2C, sizeof kS2C, zctx, sizeof zctx, out, 32);
    note(26, hex_is(out, 32, "4a819180c217bc329679e6f0a4ae821342bbf8fcf5856753fd501adc11300f97"));

    vd3c_wipe(&aes, sizeof aes);
    vd3c_wipe(&g, sizeof g);
    vd3c_wipe(&cc, sizeof cc);
    vd3c_wipe(out, sizeof out);
    return first;
}

} /* extern "C" */
