// The sub-commands of the tool, each a short client of the public interface.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "vdrch.h"
#include "vdsmb3c.h"

namespace vdtool {

// ---- failures -----------------------------------------------------------------

int exit_for_code(int code)
{
    // Callers pass the library's code straight through. A code without a case of its own ends as
    // EXIT_PROTOCOL, so a new library error needs a line here only if scripts must tell it apart.
    switch (code) {
    case VDSMB3C_OK: return EXIT_OK;
    case VDSMB3C_E_NETWORK: return EXIT_NETWORK;
    case VDSMB3C_E_AUTH: return EXIT_AUTH;
    case VDSMB3C_E_NOTFOUND: return EXIT_NOTFOUND;
    case VDSMB3C_E_INVALID: return EXIT_USAGE;
    default: return EXIT_PROTOCOL;
    }
}


// Shared with the copy loop of get, which sets it while a progress bar occupies the current stderr
// line and clears it once the bar has finished normally.
bool g_bar_on_screen = false;

void end_bar_line()
{
    // Clearing the flag makes a second call harmless: a failure reported after the copy loop
    // already ended the line adds no blank one.
    if (g_bar_on_screen) {
        fputc('\n', stderr);
        g_bar_on_screen = false;
    }
}

// " [server status NAME 0x........]" when a server status explains the
// failure, "" otherwise.
std::string status_suffix(const std::string &msg, unsigned st)
{
    // Zero means that no server status was recorded, so there is nothing to add.
    if (st == 0)
        return "";
    // "0x" and eight digits take 11 bytes with the terminator, so the text is never cut and can be
    // searched for in the message.
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", st);
    const char *name = vdsmb3c_ntstatus_name(st);
    bool named = msg.find(hex) != std::string::npos;
    // Only statuses with both top bits set count as errors by themselves. 0xC0000022 passes;
    // 0x80000005 masks to 0x80000000 and is dropped, unless the message already quotes its number.
    if ((st & 0xC0000000u) != 0xC0000000u && !named)
        return "";
    // Messages caused by a server status already end with "NAME (0x........)".
    if (named && msg.find(name) != std::string::npos)
        return "";
    return std::string(" [server status ") + name + " " + hex + "]";
}


namespace {

FailureContext g_fc; // what the running command is about
// Negative until the first mark_request; the reports then give a waiting time of 0 instead of a
// difference from a meaningless start.
double g_t0 = -1;    // when the last request that may wait for the server began

// Seconds on the monotonic clock, so that setting the system time during a request cannot distort
// the waiting time. Only differences between two calls mean anything.
double mono_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}


// Called by resolve_identity once the user is settled, so failure messages name the user who
// really logs on, not just the one written in the address.
void set_context(const Address &a)
{
    g_fc.host = a.host;
    g_fc.port = a.port;
    g_fc.user = a.user;
    g_fc.share = a.share;
    g_fc.subject = share_path(a);
}

// The password of the credentials file (-A), kept until the connect.
char g_file_pass[kMaxPassword + 1];
// When set, get_password takes g_file_pass ahead of the other sources, and resolve_identity
// insists on a user name to go with it.
bool g_have_file_pass = false;

} // namespace

// Replaces the subject alone; host, port, user and share stay as set_context left them. A tree
// copy calls this for each file and folder, so a failure names the right one.
void set_subject(const std::string &subject) { g_fc.subject = subject; }
// Belongs directly before each request that may block. If it is left out, the waiting time
// reported also covers the requests and local work that came before.
void mark_request() { g_t0 = mono_now(); }


namespace {

// The dialect of the connected session (0x0210), 0 when there is none.
int session_dialect()
{
    JsonObject r;
    if (!parse_object(vdsmb3c_session_json(), &r))
        return 0;
    const JsonValue *v = member(r, "dialect_hex");
    if (!v || v->kind != JsonValue::String)
        return 0;
    // Base 16 accepts the "0x" prefix: "0x0210" gives 528, which is 0x0210. Text that is no number
    // gives 0, the same as no session.
    return (int)strtol(v->str.c_str(), nullptr, 16);
}

} // namespace

// "vdsmb3c: CMD: SENTENCE; CLASS: MESSAGE": the sentence for the user first
// (when there is one), then the library's message with the server status.
int report_saved(const char *cmd, int code, const std::string &saved_msg, unsigned st)
{
    // The error must start on a line of its own, not at the end of a half-drawn bar.
    end_bar_line();
    std::string msg = bracket_hosts(saved_msg, g_fc.host, g_fc.port);
    // Works on a copy, so the waiting time and dialect of this failure do not linger in the shared
    // context.
    FailureContext c = g_fc;
    c.waited = g_t0 >= 0 ? mono_now() - g_t0 : 0;
    c.dialect = session_dialect();
    std::string sentence = failure_sentence(c, code, st, msg);
    std::string line = std::string("vdsmb3c: ") + cmd + ": ";
    if (!sentence.empty())
        line += sentence + "; ";
    line += vdsmb3c_strerror(code);
    if (!msg.empty())
        line += ": " + msg;
    line += status_suffix(msg, st);
    errf("%s\n", line.c_str());
    // A refused logon can surface under another library code, for example as a protocol error. The
    // status or the message decides first, so scripts still see EXIT_AUTH.
    if ((st != 0 && is_logon_status(st)) || is_guest_refusal(msg))
        return EXIT_AUTH;
    return exit_for_code(code);
}

int report_failure(const char *cmd, int code)
{
    // Both values describe the library's latest failure, so this must run before any further
    // library call. Code that has to make another call first saves them and uses report_saved.
    return report_saved(cmd, code, vdsmb3c_last_error(), vdsmb3c_last_ntstatus());
}

int resolve_identity(const Options &o, Address *a)
{
    std::string why, dom, usr;
    Credentials cr;
    if (o.no_pass) {
        // -N: a guest logon; nothing that names a user or a password goes with it.
        const char *other = !a->user.empty() ? "the address names a user" : !o.user.empty() ? "-U names a user"
                            : !o.auth_file.empty()     ? "-A gives a credentials file"
                            : !o.password_file.empty() ? "--password-file gives a password"
                                                       : nullptr;
        // The chain above stops at the first conflict in the order address, -U, -A,
        // --password-file, so one message names one culprit even when several apply.
        if (other) {
            errf("vdsmb3c: -N logs on as a guest without a password, but %s; give one of them", other);
            return EXIT_USAGE;
        }
        // Returning from here skips the environment lookup below, so USER and PASSWD cannot turn
        // an explicit guest logon into a user's.
        set_context(*a);
        return EXIT_OK;
    }
    if (!o.auth_file.empty()) {
        // Read before the user is chosen because its user and domain serve as fallbacks below,
        // even when the password is all that ends up being used.
        int rc = read_credentials(o.auth_file, &cr, g_file_pass);
        if (rc != EXIT_OK)
            return rc;
        g_have_file_pass = cr.have_password;
    }
    // The address's user, then -U, then the credentials file's.
    if (!o.user.empty()) {
        why = parse_user(o.user, &dom, &usr);
        if (!why.empty()) {
            errf("vdsmb3c: -U: %s\n", why.c_str());
            return EXIT_USAGE;
        }
        // The same user named twice is accepted, but a domain in -U must equal the address's. With
        // "ann" and no domain in the address, -U giving ann in domain LAB is refused, since "LAB"
        // differs from "".
        if (!a->user.empty() && (a->user != usr || (!dom.empty() && dom != a->domain))) {
            errf("vdsmb3c: the address names the user %s and -U the user %s; give one\n",
                    a->user.c_str(), o.user.c_str());
            return EXIT_USAGE;
        }
        a->user = usr;
        // An -U without a domain must not erase the one the address gave.
        if (!dom.empty())
            a->domain = dom;
    } else if (a->user.empty() && !cr.user.empty()) {
        why = parse_user(cr.user, &dom, &usr);
        if (!why.empty()) {
            errf("vdsmb3c: %s: %s\n", o.auth_file.c_str(), why.c_str());
            return EXIT_USAGE;
        }
        a->user = usr;
        a->domain = dom;
    }
    // smbclient's USER (else LOGNAME; also "user%password"), when it goes
    // with a password from the environment: PASSWD, or its own "%password".
    // Without one the logon stays a guest's, as documented.
    const char *env_user = getenv("USER") && *getenv("USER") ? getenv("USER") : getenv("LOGNAME");
    if (a->user.empty() && env_user && *env_user && (getenv("PASSWD") || strchr(env_user, '%'))) {
        std::string u = env_user;
        // Cuts off the password part: "ann%pw" has its '%' at 3 and gives "ann". Without a '%',
        // find returns npos and substr keeps the whole name.
        why = parse_user(u.substr(0, u.find('%')), &dom, &usr);
        if (!why.empty()) {
            errf("vdsmb3c: %s: %s", env_user == getenv("USER") ? "USER" : "LOGNAME", why.c_str());
            return EXIT_USAGE;
        }
        a->user = usr;
        a->domain = dom;
    }
    std::string domain = !o.domain.empty() ? o.domain : cr.domain;
    // --domain, else the credentials file's domain, only fills a gap: it never overrides a domain
    // that came with the user, and a guest gets none. The length is checked only when the domain
    // is about to be used; 128 bytes still pass.
    if (!a->user.empty() && a->domain.empty() && !domain.empty()) {
        if (domain.size() > 128) {
            errf("vdsmb3c: domain name longer than 128 bytes\n");
            return EXIT_USAGE;
        }
        a->domain = domain;
    }
    // Tested after address, -U, credentials file and environment have all had their turn. With no
    // user, get_password would return an empty password and the file's would be silently ignored.
    if (g_have_file_pass && a->user.empty()) {
        errf("vdsmb3c: %s gives a password but no user name (add \"username = ...\" "
                        "or use -U USER)\n",
                o.auth_file.c_str());
        wipe(g_file_pass, sizeof g_file_pass);
        return EXIT_LOCAL;
    }
    set_context(*a);
    return EXIT_OK;
}

// ---- connecting ---------------------------------------------------------------

bool read_file(const std::string &name, std::string *out, std::string *why)
{
    FILE *f = fopen(name.c_str(), "rb");
    if (!f) {
        *why = strerror(errno);
        return false;
    }
    char buf[65536];
    size_t n;
    // Cleared only after the open succeeded; a failed open leaves the caller's text alone.
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    // fread returns 0 both at the end of the file and on an error, so the stream has to be asked,
    // and before fclose ends its life. After a read error *out holds the part read so far.
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad)
        *why = "read error";
    return !bad;
}

// Loads the fake server when --fake names a tree.
int prepare_transport(const Options &o)
{
    // Without --fake nothing is loaded and this succeeds, so every connecting command can call it
    // unconditionally.
    if (o.fake_tree.empty())
        return EXIT_OK;
    std::string tree, why;
    if (!read_file(o.fake_tree, &tree, &why)) {
        errf("vdsmb3c: cannot read the fake tree %s: %s\n", o.fake_tree.c_str(),
                why.c_str());
        return EXIT_LOCAL;
    }
    // The tree goes over as a C string without a length, so a zero byte in the file ends it there.
    // An unreadable file is a local error, refused contents a usage error.
    int rc = vdsmb3c_use_fake(tree.c_str());
    if (rc != 0) {
        errf("vdsmb3c: --fake %s: %s\n", o.fake_tree.c_str(), vdsmb3c_last_error());
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

// The password for a logon as a.user: the credentials file's, or from
// --password-file, VDSMB3C_PASSWORD or the prompt; "" for a guest.
int get_password(const Options &o, const Address &a, char *pass)
{
    // The buffer must hold kMaxPassword + 1 bytes, since the copy below moves the whole of
    // g_file_pass. It is made a valid empty string first, which is what a guest sends.
    pass[0] = 0;
    if (a.user.empty())
        return EXIT_OK;
    if (g_have_file_pass) {
        memcpy(pass, g_file_pass, sizeof g_file_pass);
        return EXIT_OK;
    }
    int rc = read_password(o.password_file, a, pass);
    // A failed read may have left part of a password behind. Callers can therefore return at once
    // on failure and need to wipe only after success.
    if (rc != EXIT_OK)
        wipe(pass, kMaxPassword + 1);
    return rc;
}

int connect_to(const Options &o, const Address &a, const char *cmd)
{
    // The transport comes before the password, so a bad --fake file fails without first prompting
    // anyone.
    int rc = prepare_transport(o);
    if (rc != EXIT_OK)
        return rc;
    char pass[kMaxPassword + 1] = {0};
    rc = get_password(o, a, pass);
    if (rc != EXIT_OK)
        return rc;
    // Started after the password is in hand, because the prompt may wait for a person rather than
    // for the server.
    start_timeout(o.timeout);
    mark_request();
    rc = vdsmb3c_connect(a.host.c_str(), a.port, a.domain.c_str(), a.user.c_str(), pass);
    // Wiped before the result is looked at, so the failing and the successful path both leave no
    // password in this buffer. On failure the message is already printed, and callers just return
    // the code.
    wipe(pass, sizeof pass);
    if (rc != 0)
        return report_failure(cmd, rc);
    return EXIT_OK;
}

int need_share(const Address &a, const char *cmd)
{
    if (a.share.empty()) {
        errf("vdsmb3c: %s: the address names no share (%s)\n", cmd, a.text.c_str());
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

int need_file(const Address &a, const char *cmd)
{
    // This form, used throughout, relies on EXIT_OK being 0. The share is checked first so that an
    // address without one gets the message about the share, not about the file.
    if (int rc = need_share(a, cmd))
        return rc;
    if (a.path.empty()) {
        errf("vdsmb3c: %s: the address names a share, not a file (%s)\n", cmd,
                a.text.c_str());
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

// ---- shares -------------------------------------------------------------------

int cmd_shares(const Options &o, const Address &a)
{
    if (int rc = connect_to(o, a, "shares"))
        return rc;
    int n = vdsmb3c_shares();
    // A negative count is a library error code; zero is a valid answer and prints "[]" with
    // --json, or nothing.
    if (n < 0)
        return report_failure("shares", n);
    if (o.json) {
        std::string doc = "[";
        for (int i = 0; i < n; i++)
            doc += (i ? "," : "") + json_quote(vdsmb3c_share_name(i));
        out_line(doc + "]");
    } else {
        for (int i = 0; i < n; i++)
            out_line(vdsmb3c_share_name(i));
    }
    vdsmb3c_disconnect();
    return EXIT_OK;
}

// ---- info ---------------------------------------------------------------------

int cmd_info(const Options &o, const Address &a)
{
    if (int rc = connect_to(o, a, "info"))
        return rc;
    // Enumerating the shares also runs the negotiate validation of 3.0 and
    // 3.0.2 sessions, so the report shows it.
    int n = vdsmb3c_shares();
    std::string share_err;
    // A failed enumeration does not end the command, because the session itself is still worth
    // reporting. The text is saved now, before the listing below can replace the last error.
    if (n < 0)
        share_err = std::string(vdsmb3c_strerror(n)) + ": " + vdsmb3c_last_error();
    std::string report = vdsmb3c_session_json();
    // A share in the address is connected too: a share that demands
    // encryption switches it on for its tree (MS-SMB2 3.2.5.5), which the
    // report then shows.
    std::string share_line;
    if (!a.share.empty()) {
        JsonObject before;
        parse_object(report, &before);
        const JsonValue *e0 = member(before, "encrypted");
        // The state before the share is touched; only the comparison with the state afterwards
        // shows whether this share switched encryption on.
        bool was = e0 && e0->kind == JsonValue::Bool && e0->b;
        g_fc.subject = a.share;
        mark_request();
        // Lists the root of the share, not the address's path: touching the tree is all that is
        // needed. Unlike the enumeration, a failure here ends the command.
        int rc = vdsmb3c_list(a.share.c_str(), "");
        if (rc < 0)
            return report_failure("info", rc);
        report = vdsmb3c_session_json();
        JsonObject after;
        parse_object(report, &after);
        const JsonValue *e1 = member(after, "encrypted");
        bool now = e1 && e1->kind == JsonValue::Bool && e1->b;
        // Off then on means the share demanded it; on both times means the session already had it;
        // off afterwards means plain text.
        share_line = a.share + (now && !was ? " (the share requires encryption)"
                                            : now ? " (the session is encrypted)" : " (not encrypted)");
    }
    if (o.json) {
        out_line(json_text(report));
        vdsmb3c_disconnect();
        return EXIT_OK;
    }
    JsonObject r;
    parse_object(report, &r);
    // Turns a field of the report into text: "?" when it is absent, yes or no for a Bool, and for
    // a number its own text if kept, else num. Tests such as s("guest") == "yes" depend on these
    // words.
    auto s = [&](const char *k) -> std::string {
        const JsonValue *v = member(r, k);
        if (!v)
            return "?";
        if (v->kind == JsonValue::Bool)
            return v->b ? "yes" : "no";
        return v->str.empty() && v->kind == JsonValue::Number ? std::to_string(v->num) : v->str;
    };
    const JsonValue *mr = member(r, "max_read");
    long long max_read = mr ? mr->num : 0;
    std::string who = a.user.empty() ? "guest" : a.domain.empty() ? a.user : a.domain + "\\" + a.user;
    // A colon marks an IPv6 address, which needs brackets: "fe80::1" is shown as "[fe80::1]".
    std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    outf("server:             %s, port %d, logged on as %s\n", host.c_str(), a.port ? a.port : 445,
           who.c_str());
    outf("library:            %s\n", vdsmb3c_version());
    outf("dialect:            %s (%s)\n", s("dialect").c_str(), s("dialect_hex").c_str());
    // A guest session has no session key: nothing can be signed, and the
    // negotiate validation (a signed request) cannot run. That is what a
    // guest logon is, not a fault.
    const bool guest = s("guest") == "yes";
    // The joined string is a temporary that lives until the whole call ends, so its c_str() is
    // valid inside outf but must not be kept in a variable.
    outf("signing:            %s\n", s("signing") == "yes" ? ("on, " + s("sign_algo")).c_str()
                                      : guest ? "off (a guest session has no key to sign with)"
                                              : "off");
    outf("cipher:             %s\n", s("cipher").c_str());
    outf("encrypted:          %s\n", s("encrypted").c_str());
    if (!share_line.empty())
        outf("share:              %s\n", share_line.c_str());
    outf("preauth integrity:  %s\n", s("preauth_311").c_str());
    outf("negotiate verified: %s\n",
         guest && s("validate_negotiate") == "no" ? "no (it is a signed exchange, which a guest session cannot make)"
                                                  : s("validate_negotiate").c_str());
    outf("guest session:      %s\n", guest ? "yes (no password was checked; log on with a user for signing)" : "no");
    outf("server guid:        %s (first 8 bytes)\n", s("server_guid").c_str());
    outf("max read:           %lld bytes (%s)\n", max_read, human_size(max_read).c_str());
    if (share_err.empty())
        outf("shares:             %d\n", n);
    else
        outf("shares:             not enumerated (%s)\n", share_err.c_str());
    outf("request frames:     %lld\n", vdsmb3c_frame_count());
    vdsmb3c_disconnect();
    return EXIT_OK;
}

// ---- selftest -----------------------------------------------------------------

int cmd_selftest(const Options &)
{
    int rc = vdsmb3c_selftest();
    if (rc != 0)
        return report_failure("selftest", rc);
    outf("self-test: all vectors hold (library %s)\n", vdsmb3c_version());
    return EXIT_OK;
}

// ---- validate -----------------------------------------------------------------

int cmd_validate(const Options &o, const Address &a)
{
    if (int rc = prepare_transport(o))
        return rc;
    char pass[kMaxPassword + 1] = {0};
    if (int rc = get_password(o, a, pass))
        return rc;
    // The settings document a host would store for this server.
    std::string settings = "{\"HostName\":" + json_quote(a.host);
    if (a.port)
        settings += ",\"Port\":" + std::to_string(a.port);
    settings += ",\"DomainName\":" + json_quote(a.domain) + ",\"UserName\":" + json_quote(a.user);
    // Held in a named string, not a temporary, so that this copy of the password can be wiped as
    // soon as it has been appended.
    std::string quoted = json_quote(pass);
    settings += ",\"Password\":" + quoted;
    wipe(&quoted);
    settings += ",\"Path\":" + json_quote(share_path(a)) + "}";

    start_timeout(o.timeout);
    mark_request();
    static char out[8192];
    const vdrch_handler *hd = vdrch_get();
    int rc = hd->validate(nullptr, settings.c_str(), out, (int)sizeof out);
    // The document contains the password and is of no use after the call, whatever the result. The
    // separate pass buffer stays, because the share check below logs on again.
    wipe(&settings);
    if (rc == VDRCH_OK) {
        // The handler checks the server and the logon; the share and the
        // path of the address are checked here (a folder, or a file).
        int crc = EXIT_OK;
        if (!a.share.empty()) {
            mark_request();
            int r = vdsmb3c_connect(a.host.c_str(), a.port, a.domain.c_str(), a.user.c_str(), pass);
            if (r == 0) {
                mark_request();
                r = vdsmb3c_list(a.share.c_str(), a.path.c_str());
                // Only these failures can mean that the path is a file. Others, such as a refused
                // logon, are reported directly without a second request.
                if (r < 0 && !a.path.empty() && (r == VDSMB3C_E_NOTFOUND || vdsmb3c_last_ntstatus() == 0xC0000103u)) {
                    // Not a folder: perhaps a file. The folder's failure is
                    // the one told when it is neither.
                    std::string msg = vdsmb3c_last_error();
                    // Message and status are saved before the open, whose own failure would
                    // replace them.
                    unsigned st = vdsmb3c_last_ntstatus();
                    int h = vdsmb3c_open(a.share.c_str(), a.path.c_str());
                    if (h > 0) {
                        vdsmb3c_close(h);
                        r = 0;
                    } else {
                        // This return bypasses the common clean-up below, so it has to disconnect
                        // and wipe the password itself.
                        vdsmb3c_disconnect();
                        wipe(pass, sizeof pass);
                        return report_saved("validate", r, msg, st);
                    }
                }
            }
            if (r < 0)
                crc = report_failure("validate", r);
            vdsmb3c_disconnect();
        }
        wipe(pass, sizeof pass);
        // If the share check failed, its message is already out and neither form of the result is
        // printed, although the handler itself was satisfied.
        if (crc == EXIT_OK && o.json) {
            out_line(json_text(out));
        } else if (crc == EXIT_OK) {
            JsonObject doc;
            // The pointer leads into doc, which must outlive its use below. A result that does not
            // parse merely loses the id line.
            const JsonValue *id = parse_object(out, &doc) ? member(doc, "ID") : nullptr;
            std::string who = a.user.empty() ? "the guest logon"
                                             : "the logon of \"" + (a.domain.empty() ? a.user : a.domain + "\\" + a.user) + "\"";
            std::string what = a.share.empty() ? "" : a.path.empty() ? ", share " + a.share + " found"
                                                                    : ", " + share_path(a) + " found";
            outf("valid: %s answers, %s holds%s\n", host_port(a.host, a.port).c_str(), who.c_str(),
                 what.c_str());
            if (id && id->kind == JsonValue::String)
                outf("id:    %s\n", id->str.c_str());
        }
        return crc;
    }
    wipe(pass, sizeof pass);
    std::string msg;
    JsonObject doc;
    // On failure the handler's buffer may carry a JSON object with an "error" text. If it does
    // not, msg stays empty and the line ends with the general wording chosen below.
    if (parse_object(out, &doc)) {
        const JsonValue *e = member(doc, "error");
        if (e && e->kind == JsonValue::String)
            msg = e->str;
    }
    const char *what;
    int code;
    switch (rc) {
    case VDRCH_E_AUTH: what = "authentication error"; code = EXIT_AUTH; break;
    case VDRCH_E_NOTFOUND: what = "not found"; code = EXIT_NOTFOUND; break;
    case VDRCH_E_NETWORK: what = "network error"; code = EXIT_NETWORK; break;
    case VDRCH_E_CONFIG: what = "settings refused"; code = EXIT_USAGE; break;
    case VDRCH_E_BUFFER: what = "result too large"; code = EXIT_PROTOCOL; break;
    default: what = "protocol error"; code = EXIT_PROTOCOL; break;
    }
    // failure_sentence expects the library's codes, so the handler's are translated. A refused
    // configuration also maps to the protocol error, but it gets no sentence, as the server is not
    // at fault.
    int lib_code = rc == VDRCH_E_AUTH       ? VDSMB3C_E_AUTH
                   : rc == VDRCH_E_NOTFOUND ? VDSMB3C_E_NOTFOUND
                   : rc == VDRCH_E_NETWORK  ? VDSMB3C_E_NETWORK
                                            : VDSMB3C_E_PROTOCOL;
    msg = bracket_hosts(msg, g_fc.host, g_fc.port);
    FailureContext c = g_fc;
    c.waited = g_t0 >= 0 ? mono_now() - g_t0 : 0;
    unsigned st = vdsmb3c_last_ntstatus();
    std::string sentence = rc == VDRCH_E_CONFIG ? "" : failure_sentence(c, lib_code, st, msg);
    std::string line = std::string("vdsmb3c: validate: ");
    if (!sentence.empty())
        line += sentence + "; ";
    line += what;
    if (!msg.empty())
        line += ": " + msg;
    line += status_suffix(msg, st);
    errf("%s\n", line.c_str());
    // As in report_saved, a logon status from the server outranks the exit code picked from the
    // handler's result.
    if (st != 0 && is_logon_status(st))
        return EXIT_AUTH;
    return code;
}

} // namespace vdtool
