// SMB2 signing keys and signatures: key derivations for every dialect
// against independently computed values, sign/verify round trips for every
// algorithm, the AES-GMAC nonce with its role bit, and the verifier's
// verdicts.
//
// Origin of the expected values. The SMB 3.x keys (and the MS-NLMP 4.2.4
// values used in tests/vd3c_ntlm/ntlm_test.cpp) were computed with this
// python3 script, which uses only hmac/hashlib (MD4 and RC4 written out, as
// OpenSSL 3 no longer offers MD4 to hashlib):
//
//   $ python3 vectors.py
//   import hmac, hashlib, struct
//   def md4(m):
//       # RFC 1320
//       def F(x,y,z): return (x&y)|(~x&z)
//       def G(x,y,z): return (x&y)|(x&z)|(y&z)
//       def H(x,y,z): return x^y^z
//       rl=lambda v,s: ((v<<s)|(v>>(32-s)))&0xffffffff
//       m=bytearray(m); ml=len(m)*8; m.append(0x80)
//       while len(m)%64!=56: m.append(0)
//       m+=struct.pack('<Q',ml)
//       a,b,c,d=0x67452301,0xefcdab89,0x98badcfe,0x10325476
//       for o in range(0,len(m),64):
//           X=struct.unpack('<16I',m[o:o+64]); A,B,C,D=a,b,c,d
//           for i in range(16):
//               k=i; s=[3,7,11,19][i%4]
//               A=rl((A+F(B,C,D)+X[k])&0xffffffff,s); A,B,C,D=D,A,B,C
//           for i in range(16):
//               k=(i%4)*4+i//4; s=[3,5,9,13][i%4]
//               A=rl((A+G(B,C,D)+X[k]+0x5a827999)&0xffffffff,s); A,B,C,D=D,A,B,C
//           for i in range(16):
//               k=[0,8,4,12,2,10,6,14,1,9,5,13,3,11,7,15][i]; s=[3,9,11,15][i%4]
//               A=rl((A+H(B,C,D)+X[k]+0x6ed9eba1)&0xffffffff,s); A,B,C,D=D,A,B,C
//           a,b,c,d=[(x+y)&0xffffffff for x,y in zip((a,b,c,d),(A,B,C,D))]
//       return struct.pack('<4I',a,b,c,d)
//   assert md4(b'abc').hex()=='a448017aaf21d8525fc10ae87aa6729d'
//   def rc4(k,d):
//       S=list(range(256)); j=0
//       for i in range(256): j=(j+S[i]+k[i%len(k)])%256; S[i],S[j]=S[j],S[i]
//       i=j=0; o=bytearray()
//       for c in d:
//           i=(i+1)%256; j=(j+S[i])%256; S[i],S[j]=S[j],S[i]; o.append(c^S[(S[i]+S[j])%256])
//       return bytes(o)
//   hm=lambda k,d: hmac.new(k,d,hashlib.md5).digest()
//   u16=lambda s: s.encode('utf-16-le')
//   # MS-NLMP 4.2.4 (NTLMv2 authentication)
//   nt=md4(u16('Password'))
//   v2=hm(nt,u16('User'.upper()+'Domain'))
//   sc=bytes.fromhex('0123456789abcdef'); cc=b'\xaa'*8; ts=b'\0'*8
//   ti=struct.pack('<HH',2,12)+u16('Domain')+struct.pack('<HH',1,12)+u16('Server')+b'\0'*4
//   blob=b'\x01\x01'+b'\0'*6+ts+cc+b'\0'*4+ti+b'\0'*4
//   proof=hm(v2,sc+blob); base=hm(v2,proof)
//   print('NT hash     ', nt.hex()); print('NTOWFv2     ', v2.hex())
//   print('NTProofStr  ', proof.hex()); print('SessionBase ', base.hex())
//   print('EncRandKey  ', rc4(base,b'\x55'*16).hex())
//   # SMB 3.x key derivations (MS-SMB2 3.1.4.2, SP 800-108 counter mode, HMAC-SHA256, L=128)
//   def kdf(k,label,ctx): return hmac.new(k,struct.pack('>I',1)+label+b'\0'+ctx+struct.pack('>I',128),hashlib.sha256).digest()[:16]
//   sk=bytes(range(16))
//   print('3.0 SigningKey ', kdf(sk,b'SMB2AESCMAC\0',b'SmbSign\0').hex())
//   print('3.0 ServerOut  ', kdf(sk,b'SMB2AESCCM\0',b'ServerOut\0').hex())
//   print('3.0 ServerIn   ', kdf(sk,b'SMB2AESCCM\0',b'ServerIn \0').hex())
//   print('3.0 ServerIn(no space) ', kdf(sk,b'SMB2AESCCM\0',b'ServerIn\0').hex())
//   msg=bytes([0xfe,0x53,0x4d,0x42])+bytes(range(4,100))
//   ph=hashlib.sha512(b'\0'*64+msg).digest()
//   print('preauth H1     ', ph.hex())
//   print('3.1.1 Signing  ', kdf(sk,b'SMBSigningKey\0',ph).hex())
//   print('3.1.1 S2C      ', kdf(sk,b'SMBS2CCipherKey\0',ph).hex())
//   print('3.1.1 C2S      ', kdf(sk,b'SMBC2SCipherKey\0',ph).hex())
//
// Output:
//   NT hash      a4f49c406510bdcab6824ee7c30fd852
//   NTOWFv2      0c868a403bfd7a93a3001ef22ef02e3f
//   NTProofStr   68cd0ab851e51c96aabc927bebef6a1c
//   SessionBase  8de40ccadbc14a82f15cb0ad0de95ca3
//   EncRandKey   c5dad2544fc9799094ce1ce90bc9d03e
//   3.0 SigningKey  6234814cbb8ea9227440ebfeb5eacbe1
//   3.0 ServerOut   95d8b55c852cd25349994b3842fa4105
//   3.0 ServerIn    8e21f3cae16d07d84c03d74467f57878
//   3.0 ServerIn(no space)  c390cab3eff1f94dbc3f2e3e404489a2
//   preauth H1      ac8d87105f50479dee8cc3cd37b488bdb03ca2214a708653359c9cefa48eff52
//                   24a135bf97f50114ae0366b4ba96ab6622750475c46a281690785731ec627b82
//   3.1.1 Signing   d2e42d5b1f415f72bc5e444323f66764
//   3.1.1 S2C       47724c3a1ab19fbb6ba721a38ce0cc74
//   3.1.1 C2S       ec10b4a49974e065d0efd69e32be1b5d
//
// The NTLM lines agree with the values printed in MS-NLMP 4.2.4.1.2,
// 4.2.4.2.2 and 4.2.4.1.3 / 4.2.4.2.3.
//
// Signatures are also checked against OpenSSL's HMAC, CMAC and GCM when the
// test is built with it (VD3C_HAVE_OPENSSL).
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "sec_util.h"
#include "session_ref.h"

#ifdef VD3C_HAVE_OPENSSL
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#endif

using sec::hex;
using sec::unhex;

namespace {

const uint8_t kSessionKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<uint8_t> python_msg()
{
    std::vector<uint8_t> m = {0xfe, 0x53, 0x4d, 0x42};
    for (int i = 4; i < 100; i++)
        m.push_back((uint8_t)i);
    return m;
}

void reset_preauth()
{
    vd3ct_ses()->conn.preauth.known = 0;
    vd3ct_ses()->conn.preauth.active = 0;
    memset(vd3ct_ses()->conn.preauth.hash, 0, sizeof vd3ct_ses()->conn.preauth.hash);
}

void set_algo(int dialect, int algo)
{
    vd3ct_ses()->conn.dialect = dialect;
    vd3ct_ses()->conn.sign_algo = algo;
}

#ifdef VD3C_HAVE_OPENSSL
// Signature of msg (Signature field zeroed) computed with OpenSSL.
std::vector<uint8_t> openssl_sig(int dialect, int algo, const uint8_t key[16],
                                 std::vector<uint8_t> msg, uint32_t role_word)
{
    memset(&msg[48], 0, 16);
    std::vector<uint8_t> out(16);
    if (dialect == 0x0311 && algo == VD3C_SIGN_GMAC) {
        uint8_t iv[12];
        memcpy(iv, &msg[24], 8);
        vd3c_put32(iv + 8, role_word);
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
        EVP_EncryptInit_ex(c, nullptr, nullptr, key, iv);
        EVP_EncryptUpdate(c, nullptr, &len, msg.data(), (int)msg.size());
        EVP_EncryptFinal_ex(c, nullptr, &len);
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data());
        EVP_CIPHER_CTX_free(c);
    } else if (dialect >= 0x0300 && algo == VD3C_SIGN_CMAC) {
        EVP_MAC *mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
        EVP_MAC_CTX *c = EVP_MAC_CTX_new(mac);
        char cipher[] = "AES-128-CBC";
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_CIPHER, cipher, 0),
                               OSSL_PARAM_construct_end()};
        size_t ol = 0;
        EVP_MAC_init(c, key, 16, params);
        EVP_MAC_update(c, msg.data(), msg.size());
        EVP_MAC_final(c, out.data(), &ol, out.size());
        EVP_MAC_CTX_free(c);
        EVP_MAC_free(mac);
    } else {
        unsigned char full[32];
        unsigned int fl = 0;
        HMAC(EVP_sha256(), key, 16, msg.data(), msg.size(), full, &fl);
        memcpy(out.data(), full, 16);
    }
    return out;
}
#endif

} // namespace

TEST(SigningKeys, Smb2xUsesTheSessionKey)
{
    uint8_t out[16];
    for (int d : {0x0202, 0x0210}) {
        vd3c_signing_key(d, kSessionKey, vd3ct_ses()->conn.preauth.hash, out);
        EXPECT_EQ(hex(out, 16), hex(kSessionKey, 16)) << std::hex << d;
    }
}

TEST(SigningKeys, Smb30Vectors)
{
    for (int d : {0x0300, 0x0302}) {
        uint8_t sk[16], so[16], si[16];
        vd3c_signing_key(d, kSessionKey, vd3ct_ses()->conn.preauth.hash, sk);
        EXPECT_EQ(hex(sk, 16), "6234814cbb8ea9227440ebfeb5eacbe1");
        for (int gcm : {0, 1}) {
            vd3c_cipher_keys(d, gcm, kSessionKey, vd3ct_ses()->conn.preauth.hash, so, si);
            EXPECT_EQ(hex(so, 16), "95d8b55c852cd25349994b3842fa4105");
            EXPECT_EQ(hex(si, 16), "8e21f3cae16d07d84c03d74467f57878");
            // The context is "ServerIn " with its space; without it the key differs.
            EXPECT_NE(hex(si, 16), "c390cab3eff1f94dbc3f2e3e404489a2");
        }
    }
}

TEST(SigningKeys, Smb311VectorsFollowThePreauthHash)
{
    reset_preauth();
    std::vector<uint8_t> m = python_msg();
    vd3c_preauth_update(&vd3ct_ses()->conn.preauth, m.data(), m.size());
    ASSERT_EQ(hex(vd3ct_ses()->conn.preauth.hash, 64),
              "ac8d87105f50479dee8cc3cd37b488bdb03ca2214a708653359c9cefa48eff52"
              "24a135bf97f50114ae0366b4ba96ab6622750475c46a281690785731ec627b82");
    uint8_t sk[16], so[16], si[16];
    vd3c_signing_key(0x0311, kSessionKey, vd3ct_ses()->conn.preauth.hash, sk);
    EXPECT_EQ(hex(sk, 16), "d2e42d5b1f415f72bc5e444323f66764");
    for (int gcm : {0, 1}) {
        vd3c_cipher_keys(0x0311, gcm, kSessionKey, vd3ct_ses()->conn.preauth.hash, so, si);
        EXPECT_EQ(hex(so, 16), "47724c3a1ab19fbb6ba721a38ce0cc74");
        EXPECT_EQ(hex(si, 16), "ec10b4a49974e065d0efd69e32be1b5d");
    }

    // One more hashed message gives other keys.
    vd3c_preauth_update(&vd3ct_ses()->conn.preauth, m.data(), m.size());
    uint8_t sk2[16], so2[16], si2[16];
    vd3c_signing_key(0x0311, kSessionKey, vd3ct_ses()->conn.preauth.hash, sk2);
    vd3c_cipher_keys(0x0311, 0, kSessionKey, vd3ct_ses()->conn.preauth.hash, so2, si2);
    EXPECT_NE(hex(sk, 16), hex(sk2, 16));
    EXPECT_NE(hex(so, 16), hex(so2, 16));
    EXPECT_NE(hex(si, 16), hex(si2, 16));
    reset_preauth();
}

struct AlgoCase {
    int dialect;
    int algo;
};

class SignVerify : public ::testing::TestWithParam<AlgoCase> {};

TEST_P(SignVerify, RoundTripAndTampering)
{
    const AlgoCase c = GetParam();
    set_algo(c.dialect, c.algo);
    uint8_t key[16];
    vd3c_signing_key(c.dialect, kSessionKey, vd3ct_ses()->conn.preauth.hash, key);

    for (uint32_t role : {0u, VD3C_FLAG_SERVER_TO_REDIR}) {
        for (size_t n : {64u, 65u, 200u, 1500u}) {
            std::vector<uint8_t> m = sec::smb2_msg(n, SMB2_READ, role, 42);
            memset(&m[48], 0xEE, 16); // stale bytes in the Signature field
            vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                            key, m.data(), m.size());
            EXPECT_TRUE(vd3c_r32(&m[16]) & VD3C_FLAG_SIGNED);
            EXPECT_EQ(vd3c_r32(&m[16]) & VD3C_FLAG_SERVER_TO_REDIR, role);

#ifdef VD3C_HAVE_OPENSSL
            std::vector<uint8_t> want = openssl_sig(c.dialect, c.algo, key, m, role);
            EXPECT_EQ(hex(&m[48], 16), hex(want)) << "n=" << n << " role=" << role;
#endif
            const std::vector<uint8_t> signed_copy = m;
            EXPECT_EQ(vd3c_verify_frame(
                          vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          m.data(), m.size(), key),
                      1);
            EXPECT_EQ(m, signed_copy); // verification leaves the frame alone

            // Any changed byte (header, signature, body) fails.
            for (size_t at : {size_t(0), size_t(16), size_t(24), size_t(40), size_t(48),
                              size_t(63), n - 1}) {
                std::vector<uint8_t> t = m;
                t[at] ^= (at == 16) ? 0x01 : 0x40; // offset 16: flip the role bit
                EXPECT_EQ(vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect,
                                                           vd3ct_ses()->conn.sign_algo),
                                            t.data(), t.size(), key),
                          0)
                    << "byte " << at;
            }
            uint8_t other[16];
            memcpy(other, key, 16);
            other[5] ^= 1;
            EXPECT_EQ(vd3c_verify_frame(
                          vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          m.data(), m.size(), other),
                      0);
        }
    }

    // Too short or not SIGNED: -1.
    std::vector<uint8_t> m = sec::smb2_msg(100, SMB2_READ, 0, 7);
    vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo), key,
                    m.data(), m.size());
    EXPECT_EQ(
        vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          m.data(), 63, key),
        -1);
    std::vector<uint8_t> unsigned_msg = m;
    vd3c_put32(&unsigned_msg[16], vd3c_r32(&unsigned_msg[16]) & ~VD3C_FLAG_SIGNED);
    EXPECT_EQ(
        vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          unsigned_msg.data(), unsigned_msg.size(), key),
        -1);
}

INSTANTIATE_TEST_SUITE_P(AllDialects, SignVerify,
                         ::testing::Values(AlgoCase{0x0202, VD3C_SIGN_HMAC},
                                           AlgoCase{0x0210, VD3C_SIGN_HMAC},
                                           AlgoCase{0x0300, VD3C_SIGN_CMAC},
                                           AlgoCase{0x0302, VD3C_SIGN_CMAC},
                                           AlgoCase{0x0311, VD3C_SIGN_CMAC},
                                           AlgoCase{0x0311, VD3C_SIGN_GMAC}));

TEST(Signing, Smb21IsHmacWithTheSessionKeyAnd302IsCmacWithTheDerivedKey)
{
    // 2.1: a signature made with HMAC keyed by the session key verifies; the
    // same message does not verify under the 3.0.2 rule.
    std::vector<uint8_t> m = sec::smb2_msg(120, SMB2_CREATE, 0, 3);
    set_algo(0x0210, VD3C_SIGN_HMAC);
    vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                    kSessionKey, m.data(), m.size());
    EXPECT_EQ(
        vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          m.data(), m.size(), kSessionKey),
        1);
    uint8_t k302[16];
    vd3c_signing_key(0x0302, kSessionKey, vd3ct_ses()->conn.preauth.hash, k302);
    set_algo(0x0302, VD3C_SIGN_CMAC);
    EXPECT_EQ(
        vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          m.data(), m.size(), kSessionKey),
        0);
    EXPECT_EQ(
        vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          m.data(), m.size(), k302),
        0);
    vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo), k302,
                    m.data(), m.size());
    EXPECT_EQ(
        vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          m.data(), m.size(), k302),
        1);
}

TEST(Signing, GmacNonceCarriesTheRoleBit)
{
    set_algo(0x0311, VD3C_SIGN_GMAC);
    uint8_t key[16];
    memcpy(key, kSessionKey, 16);
    // A request and a reply with the same MessageId: the nonces differ in the
    // role word, so a reply signature never verifies as a request's.
    std::vector<uint8_t> req = sec::smb2_msg(128, SMB2_READ, 0, 99);
    std::vector<uint8_t> rep = sec::smb2_msg(128, SMB2_READ, VD3C_FLAG_SERVER_TO_REDIR, 99);
    vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo), key,
                    req.data(), req.size());
    vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo), key,
                    rep.data(), rep.size());
    EXPECT_NE(hex(&req[48], 16), hex(&rep[48], 16));
#ifdef VD3C_HAVE_OPENSSL
    EXPECT_EQ(hex(&rep[48], 16), hex(openssl_sig(0x0311, VD3C_SIGN_GMAC, key, rep, 1)));
    EXPECT_NE(hex(&rep[48], 16), hex(openssl_sig(0x0311, VD3C_SIGN_GMAC, key, rep, 0)));
    EXPECT_EQ(hex(&req[48], 16), hex(openssl_sig(0x0311, VD3C_SIGN_GMAC, key, req, 0)));
#endif
    // Other flag bits do not enter the nonce (they are covered as data).
    std::vector<uint8_t> m1 = sec::smb2_msg(128, SMB2_READ, 0x10000000u, 99);
    vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo), key,
                    m1.data(), m1.size());
    EXPECT_EQ(
        vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          m1.data(), m1.size(), key),
        1);
#ifdef VD3C_HAVE_OPENSSL
    EXPECT_EQ(hex(&m1[48], 16), hex(openssl_sig(0x0311, VD3C_SIGN_GMAC, key, m1, 0)));
#endif
}

TEST(Signing, ShortMessageLeftAlone)
{
    set_algo(0x0311, VD3C_SIGN_CMAC);
    std::vector<uint8_t> m(63, 0x5A);
    std::vector<uint8_t> before = m;
    vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                    kSessionKey, m.data(), m.size());
    EXPECT_EQ(m, before);
    EXPECT_EQ(
        vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          nullptr, 100, kSessionKey),
        -1);
}

// The AES-GMAC nonce carries the sender's role: a client's message never
// verifies as the server's, whatever its flags say (MS-SMB2 3.1.4.1).
TEST(SignRole, AClientMessageNeverVerifiesAsAReply)
{
    set_algo(0x0311, VD3C_SIGN_GMAC);
    uint8_t key[16];
    vd3c_signing_key(0x0311, kSessionKey, vd3ct_ses()->conn.preauth.hash, key);
    std::vector<uint8_t> req = sec::smb2_msg(200, SMB2_QUERY_DIRECTORY, 0, 7);
    vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo), key,
                    req.data(), req.size());
    EXPECT_EQ(
        vd3c_verify_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          req.data(), req.size(), key),
        1);
    EXPECT_EQ(
        vd3c_verify_reply(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          req.data(), req.size(), key),
        0);
    std::vector<uint8_t> rep = sec::smb2_msg(200, SMB2_QUERY_DIRECTORY, VD3C_FLAG_SERVER_TO_REDIR, 7);
    vd3c_sign_frame(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo), key,
                    rep.data(), rep.size());
    EXPECT_EQ(
        vd3c_verify_reply(vd3c_sign_kind(vd3ct_ses()->conn.dialect, vd3ct_ses()->conn.sign_algo),
                          rep.data(), rep.size(), key),
        1);
}
