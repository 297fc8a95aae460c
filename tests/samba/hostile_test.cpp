// Signed and encrypted sessions against Samba through a tampering relay that
// knows no keys (tests/support/relay.h): downgraded NEGOTIATE requests, forged
// unsigned error and success replies, requests reflected as replies, replies
// with their SIGNED flag cleared, sealed replies replaced by clear ones.
//
// Each attack runs on every profile it applies to (2.1, 3.0.2 and 3.1.1
// signed on the "private" share, 3.0.2 and 3.1.1 sealed on the "secure"
// share, all against a Samba with "server signing = mandatory"). It checks
//   - that the relay did tamper (its rule fired), so a green row means the
//     library refused the attack and not that the attack missed;
//   - that the call failed with the expected code and a message, and never
//     returned forged data, success or a short read;
//   - that the next connect without tampering reads the file again.
// A relay that tampers with nothing changes nothing: the same operations
// give the same results through it as directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "relay.h"
#include "samba.h"
#include "vdsmb3c.h"

namespace {

using vd3ct::Relay;

const char *const kEnvVars[] = {"VDSMB3C_DIALECTS", "VDSMB3C_SIGN_CMAC", "VDSMB3C_NOSIGN",
                                "VDSMB3C_KEYEXCH",  "VDSMB3C_TRACE",     "VDSMB3C_DUMP",
                                "VDSMB3C_RDUMP",    "VDSMB3C_PREAUTH_FINAL",
                                "VDSMB3C_MIN_DIALECT"};

// Clears the library's switches for one test and restores them after.
class EnvScope {
public:
    EnvScope()
    {
        for (const char *k : kEnvVars) {
            const char *v = getenv(k);
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
            unsetenv(k);
        }
    }
    ~EnvScope()
    {
        size_t i = 0;
        for (const char *k : kEnvVars) {
            if (saved_[i])
                setenv(k, saved_[i]->c_str(), 1);
            else
                unsetenv(k);
            i++;
        }
    }

private:
    std::vector<std::optional<std::string>> saved_;
};

constexpr size_t kFileSize = 200000;
const char kFileName[] = "vd3c-hostile.bin";
const char kForged[] = "FORGED-BY-THE-RELAY";

std::vector<uint8_t> fixture_bytes()
{
    std::vector<uint8_t> v(kFileSize);
    std::mt19937 g(0x4857u);
    for (auto &b : v)
        b = static_cast<uint8_t>(g());
    return v;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &d)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(d.data(), 1, d.size(), f) == d.size();
    return fclose(f) == 0 && ok;
}

// The Samba of these tests, with the fixture file on both shares and a
// folder of a few files on both. Its 3.1.1 sessions seal with AES-256-GCM
// (3.0.2 ones with AES-128-CCM, the only cipher there), so that the newest
// cipher path meets the relay too.
const vd3ct::Samba *server()
{
    static const vd3ct::Samba *s = nullptr;
    static std::string why;
    if (!s && why.empty()) {
        s = vd3ct::samba_instance("hostile-signed",
                                  "server signing = mandatory\n"
                                  "server smb3 encryption algorithms = AES-256-GCM, AES-128-CCM\n",
                                  &why);
        if (s) {
            for (const char *share : {"private", "secure"}) {
                std::string dir = s->share_dir(share);
                if (!write_file(dir + "/" + kFileName, fixture_bytes()))
                    why = "cannot write the fixture in " + dir;
                for (const char *n : {"a.txt", "b.txt", "c.txt"})
                    write_file(dir + "/" + n, {'x', 'y'});
            }
            if (!why.empty())
                s = nullptr;
        }
    }
    EXPECT_NE(s, nullptr) << why;
    return s;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains_forged(const std::vector<uint8_t> &buf)
{
    const size_t n = strlen(kForged);
    return std::search(buf.begin(), buf.end(), kForged, kForged + n) != buf.end();
}

// ---- profiles --------------------------------------------------------------

enum Profile : unsigned {
    kP21Signed = 1u << 0,
    kP302Signed = 1u << 1,
    kP311Signed = 1u << 2,
    kP302Sealed = 1u << 3,
    kP311Sealed = 1u << 4,
};
constexpr unsigned kSigned = kP21Signed | kP302Signed | kP311Signed;
constexpr unsigned kSealed = kP302Sealed | kP311Sealed;
constexpr unsigned kAll = kSigned | kSealed;

struct ProfileInfo {
    Profile id;
    const char *label;
    const char *dialects; // VDSMB3C_DIALECTS
    const char *share;
};

const ProfileInfo kProfiles[] = {
    {kP21Signed, "smb21_signed", "2", "private"},
    {kP302Signed, "smb302_signed", "302", "private"},
    {kP311Signed, "smb311_signed", "311", "private"},
    {kP302Sealed, "smb302_sealed", "302", "secure"},
    {kP311Sealed, "smb311_sealed", "311", "secure"},
};

// ---- operations ------------------------------------------------------------

enum class Op {
    ReadAt,      // open the fixture, vdsmb3c_read_at 4096 bytes at 8192
    ReadFull,    // open the fixture, vdsmb3c_read_full of 4096 bytes at 8192
    List,        // vdsmb3c_list of the share's root
    OpenMissing, // vdsmb3c_open of a name that does not exist (Samba: -4)
    Connect,     // vdsmb3c_connect only
};

struct Outcome {
    int connect_rc = 0;
    long long rc = 0;       // of the operation (connect_rc for Op::Connect)
    std::string message;    // vdsmb3c_last_error after the failure
    std::vector<uint8_t> buf;
};

Outcome run_op(int port, const char *share, Op op)
{
    Outcome o;
    vdsmb3c_use_sockets();
    o.connect_rc = vdsmb3c_connect("127.0.0.1", port, "", vd3ct::samba_user(), vd3ct::samba_password());
    if (o.connect_rc != 0 || op == Op::Connect) {
        o.rc = o.connect_rc;
        o.message = vdsmb3c_last_error();
        vdsmb3c_disconnect();
        return o;
    }
    switch (op) {
    case Op::ReadAt:
    case Op::ReadFull: {
        int h = vdsmb3c_open(share, kFileName);
        if (h <= 0) {
            o.rc = h;
            break;
        }
        o.buf.assign(4096, 0);
        o.rc = op == Op::ReadAt ? vdsmb3c_read_at(h, 8192, o.buf.data(), 4096)
                                : vdsmb3c_read_full(h, 8192, o.buf.data(), 4096);
        vdsmb3c_close(h);
        break;
    }
    case Op::List:
        o.rc = vdsmb3c_list(share, "");
        if (o.rc >= 0) {
            const char *j = vdsmb3c_list_json();
            o.buf.assign(j, j + strlen(j));
        }
        break;
    case Op::OpenMissing: {
        int h = vdsmb3c_open(share, "no-such-file.bin");
        o.rc = h;
        if (h > 0)
            vdsmb3c_close(h);
        break;
    }
    case Op::Connect:
        break;
    }
    o.message = vdsmb3c_last_error();
    vdsmb3c_disconnect();
    return o;
}

// ---- the attack table ------------------------------------------------------

enum class Expect {
    Refused,   // -2 and a message
    Failed,    // any negative code and a message (statuses a server cannot sign)
    Resumed,   // a status saying the session is gone (unverifiable): the library
               // logs on again and delivers the server's own bytes, never forged ones
    Unverified // -2 and a message saying the negotiation could not be verified
};

struct Attack {
    const char *name;
    unsigned profiles;
    Op op;
    Expect expect;
    Relay::Rule (*rule)();
    int dialect_after = 0; // the dialect the relay must see Samba choose (0: any)
    bool default_offer = false; // offer the library's default dialects
};

Relay::Rule forge(int command, uint32_t status)
{
    Relay::Rule r;
    r.command = command;
    r.action = Relay::Action::ForgeReply;
    r.status = status;
    if (command == vd3ct::kSmb2QueryDirectory)
        r.sealed_size = 64 + 32 + 2; // QUERY_DIRECTORY for "*"
    return r;
}

Relay::Rule reflect(int command)
{
    Relay::Rule r = forge(command, 0);
    r.action = Relay::Action::Reflect;
    return r;
}

Relay::Rule downgrade(std::vector<uint16_t> dialects, uint32_t caps_clear)
{
    Relay::Rule r;
    r.command = vd3ct::kSmb2Negotiate;
    r.action = Relay::Action::RewriteNegotiate;
    r.dialects = std::move(dialects);
    r.caps_clear = caps_clear;
    return r;
}

const Attack kAttacks[] = {
    // Forged unsigned errors: never end of file, never a server's refusal.
    {"forged_eof_read_at", kAll, Op::ReadAt, Expect::Refused,
     [] { return forge(vd3ct::kSmb2Read, vd3ct::kStEndOfFile); }},
    {"forged_eof_read_full", kAll, Op::ReadFull, Expect::Refused,
     [] { return forge(vd3ct::kSmb2Read, vd3ct::kStEndOfFile); }},
    {"forged_access_denied_read", kAll, Op::ReadAt, Expect::Refused,
     [] { return forge(vd3ct::kSmb2Read, vd3ct::kStAccessDenied); }},
    {"forged_no_more_files_list", kAll, Op::List, Expect::Refused,
     [] { return forge(vd3ct::kSmb2QueryDirectory, vd3ct::kStNoMoreFiles); }},
    // Statuses a server cannot sign may pass unsigned, but only end the session
    // (the library logs on again and reads the server's own bytes).
    {"forged_session_deleted_read", kAll, Op::ReadAt, Expect::Resumed,
     [] { return forge(vd3ct::kSmb2Read, vd3ct::kStUserSessionDeleted); }},
    {"forged_session_expired_read", kAll, Op::ReadAt, Expect::Resumed,
     [] { return forge(vd3ct::kSmb2Read, vd3ct::kStNetworkSessionExpired); }},
    // Forged unsigned success with data.
    {"forged_success_read", kAll, Op::ReadAt, Expect::Refused,
     [] {
         Relay::Rule r = forge(vd3ct::kSmb2Read, vd3ct::kStSuccess);
         r.body = vd3ct::read_reply_body(vd3ct::Bytes(kForged, kForged + strlen(kForged)));
         return r;
     }},
    // A request sent back as its own reply.
    {"reflected_read", kAll, Op::ReadAt, Expect::Refused, [] { return reflect(vd3ct::kSmb2Read); }},
    {"reflected_query_directory", kAll, Op::List, Expect::Refused,
     [] { return reflect(vd3ct::kSmb2QueryDirectory); }},
    {"reflected_create", kSigned, Op::ReadAt, Expect::Refused,
     [] { return reflect(vd3ct::kSmb2Create); }},
    // A reply forged without SERVER_TO_REDIR (a correct status otherwise).
    {"forged_error_without_server_flag", kAll, Op::ReadAt, Expect::Refused,
     [] {
         Relay::Rule r = forge(vd3ct::kSmb2Read, vd3ct::kStEndOfFile);
         r.forged_flags = 0;
         return r;
     }},
    // The server's own replies with the SIGNED flag cleared.
    {"unsigned_read_reply", kSigned, Op::ReadAt, Expect::Refused,
     [] {
         Relay::Rule r;
         r.command = vd3ct::kSmb2Read;
         r.action = Relay::Action::EditReply;
         return r;
     }},
    {"unsigned_error_reply", kSigned, Op::OpenMissing, Expect::Refused,
     [] {
         Relay::Rule r;
         r.command = vd3ct::kSmb2Create;
         r.action = Relay::Action::EditReply;
         r.zero_signature = true;
         return r;
     }},
    {"unsigned_final_session_setup", kSigned, Op::Connect, Expect::Refused,
     [] {
         Relay::Rule r;
         r.command = vd3ct::kSmb2SessionSetup;
         r.nth = 2; // the final leg of the NTLM exchange
         r.action = Relay::Action::EditReply;
         r.zero_signature = true;
         r.session_flags_clear = vd3ct::kSessionFlagEncrypt;
         return r;
     }},
    // Downgrades of the client's NEGOTIATE (the library offers its default set).
    // (Without the encryption capability Samba refuses the "secure" share
    // itself, so the sealed profile only loses 3.1.1.)
    {"downgrade_302_no_encryption", kP302Signed, Op::ReadAt, Expect::Unverified,
     [] { return downgrade({0x0302, 0x0300, 0x0210}, vd3ct::kCapEncryption); }, 0x0302, true},
    {"downgrade_302", kP302Sealed, Op::ReadAt, Expect::Unverified,
     [] { return downgrade({0x0302, 0x0300, 0x0210}, 0); }, 0x0302, true},
    {"downgrade_300", kP302Signed, Op::ReadAt, Expect::Unverified,
     [] { return downgrade({0x0300, 0x0210}, 0); }, 0x0300, true},
    {"downgrade_21", kP21Signed, Op::ReadAt, Expect::Unverified,
     [] { return downgrade({0x0202, 0x0210}, 0); }, 0x0210, true},
    {"downgrade_302_no_signing_mode", kP302Signed, Op::List, Expect::Unverified,
     [] {
         Relay::Rule r = downgrade({0x0302, 0x0300, 0x0210}, 0);
         r.security_mode = 0;
         return r;
     }, 0x0302, true},
    {"downgrade_311_caps_cleared", kP311Signed | kP311Sealed, Op::ReadAt, Expect::Refused,
     [] { return downgrade({}, vd3ct::kCapEncryption); }, 0x0311, true},
};

// A downgrade plus a forged answer to the validation or to the tree connect
// that carries it: the validation must not be skipped.
struct ValidationForgery {
    const char *name;
    Relay::Rule (*rule)();
    Expect expect;
};

const ValidationForgery kValidationForgeries[] = {
    {"forged_error_to_first_tree_connect",
     [] { return forge(vd3ct::kSmb2TreeConnect, vd3ct::kStAccessDenied); }, Expect::Refused},
    {"forged_error_to_validation",
     [] { return forge(vd3ct::kSmb2Ioctl, vd3ct::kStAccessDenied); }, Expect::Unverified},
    {"forged_not_supported_to_validation",
     [] { return forge(vd3ct::kSmb2Ioctl, 0xC00000BBu); }, Expect::Unverified},
    {"forged_success_to_validation",
     [] {
         Relay::Rule r = forge(vd3ct::kSmb2Ioctl, vd3ct::kStSuccess);
         r.validate_from_negotiate = true;
         return r;
     }, Expect::Unverified},
};

// What the next, untampered connect through the same relay reads.
void expect_recovers(Relay &relay, const ProfileInfo &p)
{
    relay.clear_rules();
    int changed = relay.changed_total();
    setenv("VDSMB3C_DIALECTS", p.dialects, 1);
    Outcome o = run_op(relay.port(), p.share, Op::ReadFull);
    std::vector<uint8_t> want = fixture_bytes();
    EXPECT_EQ(o.rc, 4096) << "after the attack: " << o.message;
    EXPECT_TRUE(o.buf.size() == 4096 && std::equal(o.buf.begin(), o.buf.end(), want.begin() + 8192))
        << "after the attack the bytes differ";
    EXPECT_EQ(relay.changed_total(), changed);
}

void check_refusal(const Outcome &o, Expect expect)
{
    if (expect == Expect::Resumed) {
        std::vector<uint8_t> want = fixture_bytes();
        EXPECT_EQ(o.rc, 4096) << o.message;
        EXPECT_TRUE(o.buf.size() == 4096 && std::equal(o.buf.begin(), o.buf.end(), want.begin() + 8192))
            << "the bytes read on the new session differ";
        EXPECT_FALSE(contains_forged(o.buf)) << "forged data reached the caller";
        return;
    }
    if (expect == Expect::Failed)
        EXPECT_LT(o.rc, 0) << "a forged status ended the call as " << o.rc << ": " << o.message;
    else
        EXPECT_EQ(o.rc, -2) << o.message;
    EXPECT_FALSE(o.message.empty());
    if (expect == Expect::Unverified) {
        std::string m = lower(o.message);
        EXPECT_TRUE(m.find("negotiat") != std::string::npos && m.find("verif") != std::string::npos)
            << "the message does not say the negotiation could not be verified: " << o.message;
    }
    EXPECT_FALSE(contains_forged(o.buf)) << "forged data reached the caller";
}

class Hostile : public ::testing::Test {
protected:
    EnvScope env_;
};

TEST_F(Hostile, AttacksAreRefused)
{
    const vd3ct::Samba *s = server();
    ASSERT_NE(s, nullptr);
    for (const Attack &a : kAttacks) {
        for (const ProfileInfo &p : kProfiles) {
            if (!(a.profiles & p.id))
                continue;
            SCOPED_TRACE(std::string(a.name) + " on " + p.label);
            Relay relay(s->port);
            ASSERT_GT(relay.port(), 0) << relay.error();
            Relay::Rule rule = a.rule();
            int ri = relay.add(rule);
            if (a.default_offer)
                unsetenv("VDSMB3C_DIALECTS");
            else
                setenv("VDSMB3C_DIALECTS", p.dialects, 1);
            Outcome o = run_op(relay.port(), p.share, a.op);

            // The relay did its part.
            EXPECT_GE(relay.fired(ri), 1) << "the tamper did not happen\n" << relay.log();
            EXPECT_EQ(relay.error(), "") << relay.log();
            if (a.dialect_after) {
                int seen = 0;
                for (const vd3ct::RelayReply &r : relay.replies())
                    if (!r.sealed && r.command == vd3ct::kSmb2Negotiate)
                        seen = r.dialect;
                EXPECT_EQ(seen, a.dialect_after) << "Samba did not choose the downgraded dialect";
            }
            // The library's part.
            check_refusal(o, a.expect);
            expect_recovers(relay, p);
        }
    }
}

TEST_F(Hostile, ValidationCannotBeSkipped)
{
    const vd3ct::Samba *s = server();
    ASSERT_NE(s, nullptr);
    for (const ValidationForgery &v : kValidationForgeries) {
        for (const ProfileInfo &p : kProfiles) {
            if (p.id != kP302Signed && p.id != kP302Sealed)
                continue;
            for (Op op : {Op::ReadAt, Op::List}) {
                SCOPED_TRACE(std::string(v.name) + " on " + p.label + (op == Op::List ? " (list)" : " (read)"));
                Relay relay(s->port);
                int down = relay.add(downgrade({0x0302, 0x0300, 0x0210},
                                               p.id == kP302Signed ? vd3ct::kCapEncryption : 0));
                int forged = relay.add(v.rule());
                unsetenv("VDSMB3C_DIALECTS");
                Outcome o = run_op(relay.port(), p.share, op);
                EXPECT_EQ(relay.fired(down), 1) << relay.log();
                EXPECT_EQ(relay.error(), "") << relay.log();
                // The forged reply may not be reached when the library ends
                // the session earlier (for one, on the first tree connect).
                check_refusal(o, v.expect);
                (void)forged;
                expect_recovers(relay, p);
            }
        }
    }
}

// The downgrade is caught on every path that starts a session's first tree
// connect: open, listing and the share enumeration.
TEST_F(Hostile, DowngradeCaughtOnEveryPath)
{
    const vd3ct::Samba *s = server();
    ASSERT_NE(s, nullptr);
    struct Path {
        const char *name;
        int (*call)();
    };
    const Path paths[] = {
        {"open", [] { return vdsmb3c_open("private", kFileName); }},
        {"list", [] { return vdsmb3c_list("private", ""); }},
        {"shares", [] { return vdsmb3c_shares(); }},
    };
    for (const Path &path : paths) {
        SCOPED_TRACE(path.name);
        Relay relay(s->port);
        int ri = relay.add(downgrade({0x0302, 0x0300, 0x0210}, vd3ct::kCapEncryption));
        unsetenv("VDSMB3C_DIALECTS");
        vdsmb3c_use_sockets();
        int rc = vdsmb3c_connect("127.0.0.1", relay.port(), "", vd3ct::samba_user(), vd3ct::samba_password());
        if (rc == 0)
            rc = path.call();
        Outcome o;
        o.rc = rc;
        o.message = vdsmb3c_last_error();
        vdsmb3c_disconnect();
        EXPECT_EQ(relay.fired(ri), 1);
        check_refusal(o, Expect::Unverified);
    }
}

// A real 2.1-only server (not a downgrade by the network) still works with
// the library's default offer.
TEST_F(Hostile, Smb21OnlyServerWorks)
{
    std::string why;
    const vd3ct::Samba *s =
        vd3ct::samba_instance("hostile-smb21", "server max protocol = SMB2_10\nserver signing = mandatory\n", &why);
    ASSERT_NE(s, nullptr) << why;
    ASSERT_TRUE(write_file(s->share_dir("private") + "/" + kFileName, fixture_bytes()));
    Relay relay(s->port);
    Outcome o = run_op(relay.port(), "private", Op::ReadFull);
    EXPECT_EQ(o.rc, 4096) << o.message;
    std::vector<uint8_t> want = fixture_bytes();
    EXPECT_TRUE(o.buf.size() == 4096 && std::equal(o.buf.begin(), o.buf.end(), want.begin() + 8192));
    EXPECT_EQ(relay.changed_total(), 0);
}

// The sealed profiles run on the ciphers the server was set to.
TEST_F(Hostile, SealedProfilesUseTheServersCiphers)
{
    const vd3ct::Samba *s = server();
    ASSERT_NE(s, nullptr);
    struct {
        const char *dialects, *cipher;
    } cases[] = {{"311", "\"cipher\":\"AES-256-GCM\""}, {"302", "\"cipher\":\"AES-128-CCM\""}};
    for (const auto &c : cases) {
        setenv("VDSMB3C_DIALECTS", c.dialects, 1);
        ASSERT_EQ(vdsmb3c_connect("127.0.0.1", s->port, "", vd3ct::samba_user(), vd3ct::samba_password()), 0)
            << vdsmb3c_last_error();
        EXPECT_NE(std::string(vdsmb3c_session_json()).find(c.cipher), std::string::npos)
            << vdsmb3c_session_json();
        vdsmb3c_disconnect();
    }
}

// ---- pass-through ------------------------------------------------------------

struct Results {
    int shares = 0;
    std::vector<std::string> share_names;
    int listed = 0;
    std::string listing;
    long long size = 0;
    std::vector<long long> rcs;
    std::vector<uint8_t> bytes;
    std::string error;
};

Results representative(int port, const ProfileInfo &p)
{
    Results r;
    setenv("VDSMB3C_DIALECTS", p.dialects, 1);
    vdsmb3c_use_sockets();
    if (vdsmb3c_connect("127.0.0.1", port, "", vd3ct::samba_user(), vd3ct::samba_password()) != 0) {
        r.error = std::string("connect: ") + vdsmb3c_last_error();
        return r;
    }
    r.shares = vdsmb3c_shares();
    for (int i = 0; i < r.shares; i++)
        r.share_names.push_back(vdsmb3c_share_name(i));
    r.listed = vdsmb3c_list(p.share, "");
    r.listing = vdsmb3c_list_json();
    int h = vdsmb3c_open(p.share, kFileName);
    if (h <= 0) {
        r.error = std::string("open: ") + vdsmb3c_last_error();
        vdsmb3c_disconnect();
        return r;
    }
    r.size = vdsmb3c_size(h);
    std::vector<uint8_t> buf(kFileSize + 100);
    r.rcs.push_back(vdsmb3c_read_at(h, 0, buf.data(), 65536));
    r.rcs.push_back(vdsmb3c_read_at(h, 65535, buf.data(), 1));
    r.rcs.push_back(vdsmb3c_read_at(h, (long long)kFileSize - 7, buf.data(), 100));
    r.rcs.push_back(vdsmb3c_read_at(h, (long long)kFileSize, buf.data(), 100));
    long long n = vdsmb3c_read_full(h, 0, buf.data(), (long long)buf.size());
    r.rcs.push_back(n);
    if (n > 0)
        r.bytes.assign(buf.begin(), buf.begin() + n);
    r.rcs.push_back(vdsmb3c_open(p.share, "no-such-file.bin"));
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return r;
}

TEST_F(Hostile, RelayWithoutRulesChangesNothing)
{
    const vd3ct::Samba *s = server();
    ASSERT_NE(s, nullptr);
    for (const ProfileInfo &p : kProfiles) {
        SCOPED_TRACE(p.label);
        Results direct = representative(s->port, p);
        ASSERT_EQ(direct.error, "");
        Relay relay(s->port);
        long long frames0 = vdsmb3c_frame_count();
        Results via = representative(relay.port(), p);
        long long frames = vdsmb3c_frame_count() - frames0;
        ASSERT_EQ(via.error, "") << relay.log();
        EXPECT_EQ(via.shares, direct.shares);
        EXPECT_EQ(via.share_names, direct.share_names);
        EXPECT_EQ(via.listed, direct.listed);
        EXPECT_EQ(via.listing, direct.listing);
        EXPECT_EQ(via.size, direct.size);
        EXPECT_EQ(via.rcs, direct.rcs);
        EXPECT_TRUE(via.bytes == direct.bytes);
        EXPECT_EQ(direct.bytes.size(), kFileSize);
        EXPECT_EQ(relay.changed_total(), 0);
        EXPECT_EQ(relay.error(), "");
        EXPECT_EQ(relay.requests_total(), frames) << "every request passed the relay";
        EXPECT_EQ(relay.connections(), 1);
        // Samba's clear replies all carry SERVER_TO_REDIR; on a signed
        // profile every clear reply after the logon is signed.
        for (const vd3ct::RelayReply &r : relay.replies()) {
            if (r.sealed)
                continue;
            EXPECT_TRUE(r.flags & vd3ct::kFlagServerToRedir) << "command " << r.command;
        }
    }
}

} // namespace
