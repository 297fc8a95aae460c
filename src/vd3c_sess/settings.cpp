/*
 * A session's settings: one table of every setting the engine reads, each
 * named by its environment variable, with the parser both the environment
 * and the host's setter go through.
 *
 * Two layers per session: what the host set (vd3c_setting_over: the text of
 * each setting it gave, through vdsmb3c_setting_set) and the values in
 * force (vd3c_settings). The values in force are resolved at every connect
 * from the host's text where it gave one and from the environment
 * otherwise, so a connect and the reconnections of its session all see one
 * consistent set; the engine reads only the resolved record. The time-out is
 * the exception: it holds from the moment it is set (vdsmb3c_set_timeout),
 * and is taken from VDSMB3C_TIMEOUT_MS once, when the record is made.
 *
 * A value the environment holds that its parser refuses keeps the default
 * (VDSMB3C_MIN_DIALECT: the strictest dialect, so that an unreadable value
 * weakens nothing); the same value given to the setter is refused with -6.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vdsmb3c_internal.h"

namespace {

constexpr int kTimeoutMin = 100; /* ms, vdsmb3c_set_timeout's range */
constexpr int kTimeoutMax = 600000;
constexpr int kTimeoutDefault = 30000;
constexpr long long kReadaheadDefault = 16ll << 20;
constexpr long long kReadaheadMax = 1ll << 30;
constexpr long long kReconnectMsDefault = 10000;
constexpr long long kReconnectMsMax = 600000;

/* A decimal number of at least lo, the whole text. */
bool parse_num(const char *v, long long lo, long long *out)
{
    if (!v || !*v)
        return false;
    char *end = NULL;
    long long n = strtoll(v, &end, 10);
    if (!end || *end || n < lo)
        return false;
    *out = n;
    return true;
}

/* A switch the environment turns on by being set at all (any value). The
 * setter takes "1" or "0". */
bool on_if_set(const char *v, bool from_env, vd3c_settings *s, int vd3c_settings::*f)
{
    if (from_env) {
        s->*f = v != NULL;
        return true;
    }
    if (strcmp(v, "0") != 0 && strcmp(v, "1") != 0)
        return false;
    s->*f = v[0] == '1';
    return true;
}

/* Each parser reads v (NULL: the variable is unset) into s, true when the
 * value is accepted; on false s keeps what the row's default put there. */
bool p_trace(const char *v, bool env, vd3c_settings *s)
{
    return on_if_set(v, env, s, &vd3c_settings::trace);
}
bool p_sign_cmac(const char *v, bool env, vd3c_settings *s)
{
    return on_if_set(v, env, s, &vd3c_settings::sign_cmac);
}
bool p_nosign(const char *v, bool env, vd3c_settings *s)
{
    return on_if_set(v, env, s, &vd3c_settings::nosign);
}
bool p_preauth_final(const char *v, bool env, vd3c_settings *s)
{
    return on_if_set(v, env, s, &vd3c_settings::preauth_final);
}
bool p_keyexch(const char *v, bool env, vd3c_settings *s)
{
    return on_if_set(v, env, s, &vd3c_settings::keyexch);
}
bool p_ntlm_legacy(const char *v, bool env, vd3c_settings *s)
{
    return on_if_set(v, env, s, &vd3c_settings::ntlm_legacy);
}

bool p_insecure_guest(const char *v, bool env, vd3c_settings *s)
{
    if (!v)
        return true;
    if (!env && strcmp(v, "0") != 0 && strcmp(v, "1") != 0)
        return false;
    s->insecure_guest = v[0] && strcmp(v, "0") != 0;
    return true;
}

bool p_dialects(const char *v, bool, vd3c_settings *s)
{
    if (!v)
        return true;
    static const char *const kNames[] = {"2", "30", "300", "302", "311"};
    for (const char *n : kNames)
        if (strcmp(v, n) == 0) {
            snprintf(s->dialects, sizeof s->dialects, "%s", n);
            return true;
        }
    return false;
}

bool p_min_dialect(const char *v, bool, vd3c_settings *s)
{
    if (!v || !*v)
        return true;
    static const struct {
        const char *name;
        unsigned dialect;
    } kNames[] = {{"2.0.2", 0x0202}, {"202", 0x0202}, {"2.1", 0x0210}, {"210", 0x0210},
                  {"3.0", 0x0300},   {"300", 0x0300}, {"3.0.2", 0x0302}, {"302", 0x0302},
                  {"3.1.1", 0x0311}, {"311", 0x0311}};
    for (const auto &n : kNames)
        if (strcmp(v, n.name) == 0) {
            s->min_dialect = n.dialect;
            return true;
        }
    /* An unreadable setting must not weaken anything: the strictest. */
    s->min_dialect = 0x0311;
    return false;
}

bool p_netname(const char *v, bool, vd3c_settings *s)
{
    if (!v)
        return true;
    if (strlen(v) >= sizeof s->netname)
        return false;
    snprintf(s->netname, sizeof s->netname, "%s", v);
    s->have_netname = 1;
    return true;
}

bool p_reconnect(const char *v, bool env, vd3c_settings *s)
{
    if (!v)
        return true;
    if (!env && strcmp(v, "0") != 0 && strcmp(v, "1") != 0)
        return false;
    s->reconnect = strcmp(v, "0") != 0;
    return true;
}

bool p_reconnect_ms(const char *v, bool, vd3c_settings *s)
{
    long long n = 0;
    if (!v)
        return true;
    if (!parse_num(v, 0, &n))
        return false;
    s->reconnect_ms = n > kReconnectMsMax ? kReconnectMsMax : n;
    return true;
}

bool p_readahead(const char *v, bool, vd3c_settings *s)
{
    long long n = 0;
    if (!v)
        return true;
    if (!parse_num(v, 0, &n))
        return !*v; /* empty: the default */
    s->readahead = n > kReadaheadMax ? kReadaheadMax : n;
    return true;
}

/* Unset or empty: a session request only where one is needed; "0" never;
 * any other value of the environment, or "1" through the setter, always. */
bool p_netbios(const char *v, bool env, vd3c_settings *s)
{
    if (!v || !*v)
        return true;
    if (!env && strcmp(v, "0") != 0 && strcmp(v, "1") != 0)
        return false;
    s->netbios = strcmp(v, "0") == 0 ? 0 : 1;
    return true;
}

/* Set to anything but "" or "0": AES-256 is offered before AES-128. */
bool p_cipher_256(const char *v, bool env, vd3c_settings *s)
{
    if (!v)
        return true;
    if (!env && strcmp(v, "0") != 0 && strcmp(v, "1") != 0)
        return false;
    s->cipher_256 = v[0] && strcmp(v, "0") != 0;
    return true;
}

/* A NetBIOS name of 1 to 15 letters, digits, "-" and "_"; unset or empty:
 * the host name's. */
bool p_workstation(const char *v, bool, vd3c_settings *s)
{
    if (!v || !*v)
        return true;
    if (!vd3c_ntlm_workstation_valid(v))
        return false;
    snprintf(s->workstation, sizeof s->workstation, "%s", v);
    return true;
}

/* Credits requests other than READs ask toward: 1 to 8192 (the most a
 * client books, kCreditsHeldMax), 0 or unset: only what each spends. */
bool p_credit_window(const char *v, bool, vd3c_settings *s)
{
    long long n = 0;
    if (!v || !*v)
        return true;
    if (!parse_num(v, 0, &n) || n > 8192)
        return false;
    s->credit_window = (int)n;
    return true;
}

/* "0" (also in the environment): CREATE asks for no lease and no durable
 * handle; anything else, or unset: it asks where the server offers them. */
bool p_leases(const char *v, bool env, vd3c_settings *s)
{
    if (!v || !*v)
        return true;
    if (!env && strcmp(v, "0") != 0 && strcmp(v, "1") != 0)
        return false;
    s->leases = strcmp(v, "0") != 0;
    return true;
}

struct row {
    const char *name;
    bool (*parse)(const char *v, bool from_env, vd3c_settings *s);
};

/* Indexed by vd3c_setting_id. */
constexpr row kRows[VD3C_SET_N] = {
    {"VDSMB3C_TRACE", p_trace},
    {"VDSMB3C_DIALECTS", p_dialects},
    {"VDSMB3C_MIN_DIALECT", p_min_dialect},
    {"VDSMB3C_NETNAME", p_netname},
    {"VDSMB3C_SIGN_CMAC", p_sign_cmac},
    {"VDSMB3C_NOSIGN", p_nosign},
    {"VDSMB3C_PREAUTH_FINAL", p_preauth_final},
    {"VDSMB3C_KEYEXCH", p_keyexch},
    {"VDSMB3C_NTLM_LEGACY", p_ntlm_legacy},
    {"VDSMB3C_INSECURE_GUEST", p_insecure_guest},
    {"VDSMB3C_RECONNECT", p_reconnect},
    {"VDSMB3C_RECONNECT_MS", p_reconnect_ms},
    {"VDSMB3C_READAHEAD", p_readahead},
    {"VDSMB3C_NETBIOS", p_netbios},
    {"VDSMB3C_CIPHER_256", p_cipher_256},
    {"VDSMB3C_WORKSTATION", p_workstation},
    {"VDSMB3C_CREDIT_WINDOW", p_credit_window},
    {"VDSMB3C_LEASES", p_leases},
};

/* The defaults of every resolved value, the time-out aside. */
void defaults(vd3c_settings *s)
{
    int t = s->timeout_ms;
    memset(s, 0, sizeof *s);
    s->timeout_ms = t;
    s->min_dialect = 0x0202;
    s->reconnect = 1;
    s->reconnect_ms = kReconnectMsDefault;
    s->readahead = kReadaheadDefault;
    s->netbios = -1;
    s->leases = 1;
}

int find(const char *name)
{
    for (int i = 0; i < VD3C_SET_N; i++)
        if (strcmp(name, kRows[i].name) == 0)
            return i;
    return -1;
}

} // namespace

extern "C" {

int vd3c_timeout_from_env(void)
{
    long long v = 0;
    if (!parse_num(getenv("VDSMB3C_TIMEOUT_MS"), kTimeoutMin, &v) || v > kTimeoutMax)
        return kTimeoutDefault;
    return (int)v;
}

int vd3c_timeout_check(int ms)
{
    if (ms < kTimeoutMin || ms > kTimeoutMax)
        return vd3c_fail(VD3C_EINVAL, "time-out %d ms outside %d to %d", ms, kTimeoutMin,
                         kTimeoutMax);
    return 0;
}

void vd3c_settings_init(vd3c_session *ses, const vd3c_session *from)
{
    if (from) {
        ses->over = from->over;
        ses->set = from->set;
        return;
    }
    memset(&ses->over, 0, sizeof ses->over);
    ses->set.timeout_ms = vd3c_timeout_from_env();
    vd3c_settings_resolve(ses);
}

void vd3c_settings_resolve(vd3c_session *ses)
{
    defaults(&ses->set);
    for (int i = 0; i < VD3C_SET_N; i++) {
        const bool mine = ses->over.has[i] != 0;
        const char *v = mine ? ses->over.text[i] : getenv(kRows[i].name);
        vd3c_settings tmp = ses->set;
        if (kRows[i].parse(v, !mine, &tmp) || !mine)
            ses->set = tmp;
    }
}

int vd3c_setting_put(vd3c_session *ses, const char *name, const char *value)
{
    if (!name)
        return vd3c_fail(VD3C_EINVAL, "setting name is NULL");
    if (strcmp(name, "VDSMB3C_TIMEOUT_MS") == 0) {
        long long ms = 0;
        if (!value) {
            ses->set.timeout_ms = vd3c_timeout_from_env();
            return 0;
        }
        if (!parse_num(value, 0, &ms) || ms > kTimeoutMax)
            return vd3c_fail(VD3C_EINVAL, "VDSMB3C_TIMEOUT_MS: \"%.40s\" is not a number of "
                                          "milliseconds from %d to %d",
                             value, kTimeoutMin, kTimeoutMax);
        int rc = vd3c_timeout_check((int)ms);
        if (rc == 0)
            ses->set.timeout_ms = (int)ms;
        return rc;
    }
    int i = find(name);
    if (i < 0)
        return vd3c_fail(VD3C_EINVAL, "no setting called \"%.64s\"", name);
    if (!value) {
        ses->over.has[i] = 0;
        ses->over.text[i][0] = 0;
        return 0;
    }
    vd3c_settings tmp;
    memset(&tmp, 0, sizeof tmp);
    defaults(&tmp);
    if (strlen(value) >= sizeof ses->over.text[i] || !kRows[i].parse(value, false, &tmp))
        return vd3c_fail(VD3C_EINVAL, "%s: the value \"%.64s\" is not one it takes", name, value);
    snprintf(ses->over.text[i], sizeof ses->over.text[i], "%s", value);
    ses->over.has[i] = 1;
    /* The trace follows at once; the rest at the next connect. */
    vd3c_settings tr = ses->set;
    if (i == VD3C_SET_TRACE && kRows[i].parse(value, false, &tr))
        ses->set.trace = tr.trace;
    return 0;
}

int vd3c_setting_text(const vd3c_session *ses, const char *name, char *out, size_t cap)
{
    if (!name)
        return vd3c_fail(VD3C_EINVAL, "setting name is NULL");
    char tmp[300];
    if (strcmp(name, "VDSMB3C_TIMEOUT_MS") == 0) {
        snprintf(tmp, sizeof tmp, "%d", ses->set.timeout_ms);
    } else {
        int i = find(name);
        if (i < 0)
            return vd3c_fail(VD3C_EINVAL, "no setting called \"%.64s\"", name);
        const char *v = ses->over.has[i] ? ses->over.text[i] : getenv(name);
        snprintf(tmp, sizeof tmp, "%s", v ? v : "");
    }
    size_t n = strlen(tmp);
    if (!out || n >= cap)
        return vd3c_fail(VD3C_EBUFFER, "%s: its value needs %zu bytes", name, n + 1);
    memcpy(out, tmp, n + 1);
    return (int)n;
}

const char *vd3c_setting_name(int i) { return i >= 0 && i < VD3C_SET_N ? kRows[i].name : NULL; }

} /* extern "C" */
