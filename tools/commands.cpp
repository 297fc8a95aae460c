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
    switch (code) {
    case VDSMB3C_OK: return EXIT_OK;
    case VDSMB3C_E_NETWORK: return EXIT_NETWORK;
    case VDSMB3C_E_AUTH: return EXIT_AUTH;
    case VDSMB3C_E_NOTFOUND: return EXIT_NOTFOUND;
    case VDSMB3C_E_INVALID: return EXIT_USAGE;
    default: return EXIT_PROTOCOL;
    }
}

namespace {

bool g_bar_on_screen = false; // a progress line without its newline is on stderr

void end_bar_line()
{
    if (g_bar_on_screen) {
        fputc('\n', stderr);
        g_bar_on_screen = false;
    }
}

// " [server status NAME 0x........]" when a server status explains the
// failure, "" otherwise.
std::string status_suffix(const std::string &msg, unsigned st)
{
    if (st == 0)
        return "";
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08x", st);
    const char *name = vdsmb3c_ntstatus_name(st);
    bool named = msg.find(hex) != std::string::npos;
    if ((st & 0xC0000000u) != 0xC0000000u && !named)
        return "";
    // Messages caused by a server status already end with "NAME (0x........)".
    if (named && msg.find(name) != std::string::npos)
        return "";
    return std::string(" [server status ") + name + " " + hex + "]";
}

} // namespace

namespace {

FailureContext g_fc; // what the running command is about
double g_t0 = -1;    // when the last request that may wait for the server began

double mono_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void mark_request() { g_t0 = mono_now(); }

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
bool g_have_file_pass = false;

} // namespace

// "vdsmb3c: CMD: SENTENCE; CLASS: MESSAGE": the sentence for the user first
// (when there is one), then the library's message with the server status.
int report_saved(const char *cmd, int code, const std::string &saved_msg, unsigned st)
{
    end_bar_line();
    std::string msg = bracket_hosts(saved_msg, g_fc.host, g_fc.port);
    FailureContext c = g_fc;
    c.waited = g_t0 >= 0 ? mono_now() - g_t0 : 0;
    std::string sentence = failure_sentence(c, code, st, msg);
    std::string line = std::string("vdsmb3c: ") + cmd + ": ";
    if (!sentence.empty())
        line += sentence + "; ";
    line += vdsmb3c_strerror(code);
    if (!msg.empty())
        line += ": " + msg;
    line += status_suffix(msg, st);
    errf("%s\n", line.c_str());
    if ((st != 0 && is_logon_status(st)) || is_guest_refusal(msg))
        return EXIT_AUTH;
    return exit_for_code(code);
}

int report_failure(const char *cmd, int code)
{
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
        if (other) {
            errf("vdsmb3c: -N logs on as a guest without a password, but %s; give one of them", other);
            return EXIT_USAGE;
        }
        set_context(*a);
        return EXIT_OK;
    }
    if (!o.auth_file.empty()) {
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
        if (!a->user.empty() && (a->user != usr || (!dom.empty() && dom != a->domain))) {
            errf("vdsmb3c: the address names the user %s and -U the user %s; give one\n",
                    a->user.c_str(), o.user.c_str());
            return EXIT_USAGE;
        }
        a->user = usr;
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
        why = parse_user(u.substr(0, u.find('%')), &dom, &usr);
        if (!why.empty()) {
            errf("vdsmb3c: %s: %s", env_user == getenv("USER") ? "USER" : "LOGNAME", why.c_str());
            return EXIT_USAGE;
        }
        a->user = usr;
        a->domain = dom;
    }
    std::string domain = !o.domain.empty() ? o.domain : cr.domain;
    if (!a->user.empty() && a->domain.empty() && !domain.empty()) {
        if (domain.size() > 128) {
            errf("vdsmb3c: domain name longer than 128 bytes\n");
            return EXIT_USAGE;
        }
        a->domain = domain;
    }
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

namespace {

// ---- the overall time limit ---------------------------------------------------

char g_alarm_msg[96];
size_t g_alarm_len;

void on_alarm(int)
{
    ssize_t w = write(2, g_alarm_msg, g_alarm_len);
    (void)w;
    _exit(EXIT_NETWORK);
}

void start_timeout(int seconds)
{
    if (seconds <= 0)
        return;
    int n = snprintf(g_alarm_msg, sizeof g_alarm_msg, "\nvdsmb3c: timed out after %d s\n", seconds);
    g_alarm_len = n > 0 ? (size_t)n : 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm((unsigned)seconds);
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
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool bad = ferror(f) != 0;
    fclose(f);
    if (bad)
        *why = "read error";
    return !bad;
}

// Loads the fake server when --fake names a tree.
int prepare_transport(const Options &o)
{
    if (o.fake_tree.empty())
        return EXIT_OK;
    std::string tree, why;
    if (!read_file(o.fake_tree, &tree, &why)) {
        errf("vdsmb3c: cannot read the fake tree %s: %s\n", o.fake_tree.c_str(),
                why.c_str());
        return EXIT_LOCAL;
    }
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
    pass[0] = 0;
    if (a.user.empty())
        return EXIT_OK;
    if (g_have_file_pass) {
        memcpy(pass, g_file_pass, sizeof g_file_pass);
        return EXIT_OK;
    }
    int rc = read_password(o.password_file, a, pass);
    if (rc != EXIT_OK)
        wipe(pass, kMaxPassword + 1);
    return rc;
}

int connect_to(const Options &o, const Address &a, const char *cmd)
{
    int rc = prepare_transport(o);
    if (rc != EXIT_OK)
        return rc;
    char pass[kMaxPassword + 1] = {0};
    rc = get_password(o, a, pass);
    if (rc != EXIT_OK)
        return rc;
    start_timeout(o.timeout);
    mark_request();
    rc = vdsmb3c_connect(a.host.c_str(), a.port, a.domain.c_str(), a.user.c_str(), pass);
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
    if (int rc = need_share(a, cmd))
        return rc;
    if (a.path.empty()) {
        errf("vdsmb3c: %s: the address names a share, not a file (%s)\n", cmd,
                a.text.c_str());
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

// ---- listings -----------------------------------------------------------------

struct Item {
    std::string json; // the library's entry text
    std::string name, path;
    bool folder = false;
    bool hidden = false;
    long long size = -1, mtime_ms = -1;
};

bool parse_item(const std::string &text, Item *it, bool keep_text = true)
{
    JsonObject o;
    if (!parse_object(text, &o))
        return false;
    if (keep_text)
        it->json = text;
    const JsonValue *v;
    if ((v = member(o, "name")) && v->kind == JsonValue::String)
        it->name = v->str;
    if ((v = member(o, "path")) && v->kind == JsonValue::String)
        it->path = v->str;
    if ((v = member(o, "folder")) && v->kind == JsonValue::Bool)
        it->folder = v->b;
    if ((v = member(o, "hidden")) && v->kind == JsonValue::Bool)
        it->hidden = v->b;
    if ((v = member(o, "size")) && v->kind == JsonValue::Number)
        it->size = v->num;
    if ((v = member(o, "mtime_ms")) && v->kind == JsonValue::Number)
        it->mtime_ms = v->num;
    return true;
}

// Lists share/path into items (hidden entries too when all is set; the
// library's text of each entry only with keep_text); returns
// 0 or the library's code.
int list_folder(const std::string &share, const std::string &path, std::vector<Item> *items,
                int *hidden, bool all = false, bool keep_text = true)
{
    items->clear();
    int n = all ? vdsmb3c_list_all(share.c_str(), path.c_str())
                : vdsmb3c_list(share.c_str(), path.c_str());
    if (n < 0)
        return n;
    for (int i = 0; i < n; i++) {
        Item it;
        if (parse_item(vdsmb3c_item_json(i), &it, keep_text))
            items->push_back(std::move(it));
    }
    *hidden = vdsmb3c_list_hidden_count();
    return 0;
}

int casecmp_ascii(std::string_view a, std::string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        int x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x += 32;
        if (y >= 'A' && y <= 'Z')
            y += 32;
        if (x != y)
            return x - y;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

void order_items(std::vector<Item> *items, bool server_order)
{
    if (server_order)
        return;
    std::stable_sort(items->begin(), items->end(), [](const Item &x, const Item &y) {
        if (x.folder != y.folder)
            return x.folder;
        int c = casecmp_ascii(x.name, y.name);
        return c != 0 ? c < 0 : x.name < y.name;
    });
}


std::string plural(long long n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The three forms of ls output, one entry at a time, written as they come:
// nothing of the listing is kept here.
class LsPrinter {
public:
    explicit LsPrinter(const Options &o) : o_(o) {}
    void begin(const std::string &path)
    {
        if (o_.json)
            out_text("{\"path\":" + json_quote(path) + ",\"items\":[");
    }
    // it: the entry parsed; text: the library's JSON of it.
    void entry(const Item &it, const char *text)
    {
        if (o_.json) {
            out_text((count_++ ? "," : "") + json_text(text));
            return;
        }
        if (!o_.long_format) {
            outf("%s%s", it.name.c_str(), it.folder ? "/" : "");
            return;
        }
        if (it.folder)
            folders_++;
        else {
            files_++;
            bytes_ += it.size > 0 ? it.size : 0;
        }
        outf("%c%c%7s  %-16s  %s%s", it.folder ? 'd' : '-', it.hidden ? 'h' : ' ',
             it.folder ? "-" : human_size(it.size).c_str(), format_time(it.mtime_ms, false).c_str(),
             it.name.c_str(), it.folder ? "/" : "");
    }
    void end(int hidden, bool cut, long long not_listed)
    {
        if (o_.json) {
            std::string tail = "],\"hidden\":" + std::to_string(hidden);
            if (cut) {
                tail += ",\"truncated\":true";
                if (not_listed >= 0)
                    tail += ",\"not_listed\":" + std::to_string(not_listed);
            }
            out_line(tail + "}");
        } else if (o_.long_format) {
            outf("total: %s, %s (%s), %s %s", plural(folders_, "folder", "folders").c_str(),
                 plural(files_, "file", "files").c_str(), human_size(bytes_).c_str(),
                 plural(hidden, "hidden entry", "hidden entries").c_str(),
                 o_.all ? "listed" : "not listed");
        }
    }

private:
    const Options &o_;
    size_t count_ = 0;
    long long folders_ = 0, files_ = 0, bytes_ = 0;
};

// The order of a listing without a copy of it: one small record per entry,
// the names side by side in one block (the only copy of them), sorted
// folders first, then by name without regard to ASCII case.
class LsOrder {
public:
    bool add(int index, const Item &it)
    {
        if (it.name.size() > UINT32_MAX || names_.size() > UINT32_MAX - it.name.size())
            return false;
        recs_.push_back(Rec{index, (uint32_t)names_.size(), (uint32_t)it.name.size(), it.folder});
        names_ += it.name;
        return true;
    }
    void reserve(size_t n) { recs_.reserve(n); }
    void sort()
    {
        std::stable_sort(recs_.begin(), recs_.end(), [this](const Rec &x, const Rec &y) {
            if (x.folder != y.folder)
                return x.folder;
            std::string_view a(names_.data() + x.off, x.len), b(names_.data() + y.off, y.len);
            int c = casecmp_ascii(a, b);
            return c != 0 ? c < 0 : a < b;
        });
    }
    size_t size() const { return recs_.size(); }
    int index(size_t k) const { return recs_[k].index; }

private:
    struct Rec {
        int index;
        uint32_t off, len;
        bool folder;
    };
    std::vector<Rec> recs_;
    std::string names_;
};

} // namespace

// ---- shares -------------------------------------------------------------------

int cmd_shares(const Options &o, const Address &a)
{
    if (int rc = connect_to(o, a, "shares"))
        return rc;
    int n = vdsmb3c_shares();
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

// ---- ls -----------------------------------------------------------------------

int cmd_ls(const Options &o, const Address &a)
{
    if (int rc = connect_to(o, a, "ls"))
        return rc;
    if (a.share.empty()) {
        // The server itself: its shares, shown as folders.
        int n = vdsmb3c_shares();
        if (n < 0)
            return report_failure("ls", n);
        std::vector<std::string> names;
        for (int i = 0; i < n; i++)
            names.push_back(vdsmb3c_share_name(i));
        if (!o.server_order)
            std::stable_sort(names.begin(), names.end(), [](const std::string &x, const std::string &y) {
                return casecmp_ascii(x, y) < 0;
            });
        if (o.json) {
            std::string doc = "{\"path\":\"\",\"shares\":[";
            for (size_t i = 0; i < names.size(); i++)
                doc += (i ? "," : "") + json_quote(names[i]);
            outf("%s]}\n", doc.c_str());
        } else {
            for (const std::string &s : names) {
                if (o.long_format)
                    outf("s %7s  %-16s  %s/\n", "-", "-", s.c_str());
                else
                    outf("%s/\n", s.c_str());
            }
            if (o.long_format)
                outf("total: %s\n", plural((long long)names.size(), "share", "shares").c_str());
        }
        vdsmb3c_disconnect();
        return EXIT_OK;
    }

    int n = o.all ? vdsmb3c_list_all(a.share.c_str(), a.path.c_str())
                  : vdsmb3c_list(a.share.c_str(), a.path.c_str());
    if (n < 0)
        return report_failure("ls", n);
    const int hidden = vdsmb3c_list_hidden_count();
    long long not_listed = 0;
    const bool cut = vdsmb3c_list_truncated(&not_listed) == 1;

    // In the server's order each entry is printed as it is read from the
    // library's listing. Sorted, a first pass keeps only each entry's index,
    // kind and name; the second reads the entries again in that order.
    LsPrinter out(o);
    LsOrder order;
    if (!o.server_order) {
        order.reserve((size_t)n);
        for (int i = 0; i < n; i++) {
            Item it;
            if (parse_item(vdsmb3c_item_json(i), &it) && !order.add(i, it)) {
                errf("vdsmb3c: ls: the listing is too large to sort (use --server-order)");
                return EXIT_PROTOCOL;
            }
        }
        order.sort();
    }
    out.begin(share_path(a));
    size_t count = o.server_order ? (size_t)n : order.size();
    for (size_t k = 0; k < count; k++) {
        const char *text = vdsmb3c_item_json(o.server_order ? (int)k : order.index(k));
        Item it;
        if (parse_item(text, &it, false))
            out.entry(it, text);
    }
    out.end(hidden, cut, not_listed);
    if (cut) {
        std::string why = not_listed >= 0 ? plural(not_listed, "more entry", "more entries") + " not listed"
                                          : "more entries not listed (the server did not end the listing)";
        errf("vdsmb3c: ls: listing cut at %s: %s\n",
                plural(n, "entry", "entries").c_str(), why.c_str());
    }
    vdsmb3c_disconnect();
    return EXIT_OK;
}

// ---- stat ---------------------------------------------------------------------

int cmd_stat(const Options &o, const Address &a)
{
    if (int rc = need_share(a, "stat"))
        return rc;
    if (int rc = connect_to(o, a, "stat"))
        return rc;
    std::vector<Item> items;
    int hidden = 0;

    if (a.path.empty()) {
        int rc = list_folder(a.share, "", &items, &hidden);
        if (rc < 0)
            return report_failure("stat", rc);
        if (o.json)
            outf("{\"name\":%s,\"path\":\"\",\"share\":true,\"entries\":%zu,\"hidden\":%d}\n",
                   json_quote(a.share).c_str(), items.size(), hidden);
        else
        {
            outf("path:     %s", a.share.c_str());
            outf("type:     share");
            outf("entries:  %zu (%s)", items.size(), plural(hidden, "hidden", "hidden").c_str());
        }
        vdsmb3c_disconnect();
        return EXIT_OK;
    }

    // The entry as its folder lists it (names are compared as the server
    // does, without regard to ASCII case).
    std::string parent, name = a.path;
    size_t slash = a.path.rfind('/');
    if (slash != std::string::npos) {
        parent = a.path.substr(0, slash);
        name = a.path.substr(slash + 1);
    }
    Item found;
    bool have = false;
    int rc = list_folder(a.share, parent, &items, &hidden);
    if (rc < 0)
        return report_failure("stat", rc);
    for (const Item &it : items)
        if (it.name == name) {
            found = it;
            have = true;
            break;
        }
    if (!have)
        for (const Item &it : items)
            if (casecmp_ascii(it.name, name) == 0) {
                found = it;
                have = true;
                break;
            }

    bool is_hidden = vdsmb3c_is_hidden_name(name.c_str()) != 0;
    if (!have) {
        // Hidden entries are not listed: open the file, or list the folder.
        int h = vdsmb3c_open(a.share.c_str(), a.path.c_str());
        if (h > 0) {
            found.name = name;
            found.path = a.path;
            found.size = vdsmb3c_size(h);
            vdsmb3c_close(h);
            have = true;
        } else {
            int code = h;
            std::string msg = vdsmb3c_last_error();
            std::string line = std::string("vdsmb3c: stat: ") + vdsmb3c_strerror(code) + ": " + msg +
                               status_suffix(msg, vdsmb3c_last_ntstatus());
            std::vector<Item> inner;
            int ih = 0;
            if (list_folder(a.share, a.path, &inner, &ih) == 0) {
                found.name = name;
                found.path = a.path;
                found.folder = true;
                have = true;
            } else {
                // Report why the open failed, the first and likelier answer.
                errf("%s\n", line.c_str());
                return exit_for_code(code);
            }
        }
        char buf[64];
        snprintf(buf, sizeof buf, ",\"folder\":%s,\"size\":%lld,\"mtime_ms\":-1,\"hidden\":%s}",
                 found.folder ? "true" : "false", found.folder ? -1LL : found.size,
                 is_hidden ? "true" : "false");
        found.json = "{\"name\":" + json_quote(found.name) + ",\"path\":" + json_quote(found.path) + buf;
    }

    int entries = -1, inner_hidden = 0;
    if (found.folder) {
        std::vector<Item> inner;
        if (list_folder(a.share, a.path, &inner, &inner_hidden) == 0)
            entries = (int)inner.size();
    }
    if (o.json) {
        out_line(json_text(found.json));
    } else {
        outf("path:     %s/%s\n", a.share.c_str(), found.path.c_str());
        outf("type:     %s%s\n", found.folder ? "folder" : "file", is_hidden ? " (hidden)" : "");
        if (!found.folder)
            outf("size:     %lld bytes%s\n", found.size,
                   found.size >= 1024 ? (" (" + human_size(found.size) + ")").c_str() : "");
        outf("modified: %s\n", found.mtime_ms < 0 ? "unknown"
                                                     : format_time(found.mtime_ms, true).c_str());
        if (found.folder && entries >= 0)
            outf("entries:  %d (%s)\n", entries, plural(inner_hidden, "hidden", "hidden").c_str());
    }
    vdsmb3c_disconnect();
    return EXIT_OK;
}

// ---- cat and get --------------------------------------------------------------

namespace {

bool write_all(int fd, const unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Each step reads this much with vdsmb3c_read_full, which keeps several
// READs in flight within the server's credits.
constexpr long long kChunk = 4 << 20;
unsigned char g_chunk[kChunk];

// Reads the next step of [off, size); the count, 0 when the file ended
// early, or a negative code.
long long read_step(int h, long long off, long long size)
{
    long long want = size - off < kChunk ? size - off : kChunk;
    return vdsmb3c_read_full(h, off, g_chunk, want);
}

} // namespace

namespace {

// The message for a remote entry that is a folder where a file was wanted.
int is_a_folder(const char *cmd, const Address &a)
{
    errf("vdsmb3c: %s: %s is a folder%s\n", cmd, share_path(a).c_str(),
            strcmp(cmd, "get") == 0 ? " (get -R copies a folder with what it holds)" : "");
    return EXIT_USAGE;
}

constexpr unsigned kFileIsADirectory = 0xC00000BAu;

// After a failed open: whether the entry is a folder (Samba answers the
// open with FILE_IS_A_DIRECTORY, other servers with a not-found status).
bool failed_open_was_folder(const Address &a, int code)
{
    if (vdsmb3c_last_ntstatus() == kFileIsADirectory)
        return true;
    if (code != VDSMB3C_E_NOTFOUND)
        return false;
    return vdsmb3c_list(a.share.c_str(), a.path.c_str()) >= 0;
}

// The folder a local path lies in ("." for a bare name).
std::string parent_of(const std::string &path)
{
    size_t slash = path.find_last_not_of('/');
    if (slash == std::string::npos)
        return "/";
    slash = path.rfind('/', slash);
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string without_trailing_slashes(const std::string &p)
{
    size_t e = p.find_last_not_of('/');
    return e == std::string::npos ? p.substr(0, 1) : p.substr(0, e + 1);
}

// Where a local path's last name and its folder are: "dir/name" gives
// "dir" and "name", "name" gives "." and "name".
std::string last_name(const std::string &path)
{
    std::string p = without_trailing_slashes(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

DestMode mode_of(const Options &o)
{
    if (o.offset >= 0)
        return DestMode::Offset;
    if (o.resume)
        return DestMode::Continue;
    return o.force ? DestMode::Replace : DestMode::Create;
}

// Copies [offset, size) of the open remote file h to fd (already at
// offset), shown as shown in messages; *done is where it got to.
int copy_range(int h, long long size, int fd, const std::string &shown, long long offset,
               const std::string &label, bool show, long long *done)
{
    Progress bar(show, label, size, offset);
    g_bar_on_screen = show;
    long long off = offset;
    int rc = EXIT_OK;
    while (off < size) {
        mark_request();
        long long got = read_step(h, off, size);
        if (got < 0) {
            rc = report_failure("get", (int)got);
            break;
        }
        if (got == 0) {
            end_bar_line();
            errf("vdsmb3c: get: the file ended at %lld of the %lld bytes announced", off, size);
            rc = EXIT_PROTOCOL;
            break;
        }
        if (!write_all(fd, g_chunk, (size_t)got)) {
            end_bar_line();
            errf("vdsmb3c: get: cannot write %s: %s", shown.c_str(), strerror(errno));
            rc = EXIT_LOCAL;
            break;
        }
        off += got;
        bar.update(off);
    }
    *done = off;
    if (rc == EXIT_OK) {
        bar.finish(off);
        g_bar_on_screen = false;
    }
    return rc;
}

// Writes [offset, size) of the open remote file h into the file opened as
// f (name in dirfd), cut to the file's length at the end, and closes f
// (for --force: renames it over name, or removes it after a failure).
int fetch_into(int h, long long size, int dirfd, const std::string &name, const std::string &shown,
               LocalFile *f, long long offset, const std::string &label, bool show, long long *copied)
{
    *copied = 0;
    if (offset > 0 && f->regular && lseek(f->fd, (off_t)offset, SEEK_SET) < 0) {
        errf("vdsmb3c: get: cannot seek in %s: %s", shown.c_str(), strerror(errno));
        finish_dest(dirfd, name, shown, f, false);
        return EXIT_LOCAL;
    }
    long long off = offset;
    int rc = copy_range(h, size, f->fd, shown, offset, label, show, &off);
    if (rc == EXIT_OK && f->regular && ftruncate(f->fd, (off_t)size) != 0) {
        errf("vdsmb3c: get: cannot set the length of %s: %s", shown.c_str(), strerror(errno));
        rc = EXIT_LOCAL;
    }
    bool replacing = !f->tmp.empty();
    int frc = finish_dest(dirfd, name, shown, f, rc == EXIT_OK);
    if (rc == EXIT_OK)
        rc = frc;
    *copied = off - offset;
    if (rc != EXIT_OK && replacing)
        errf("vdsmb3c: get: %s is left as it was", shown.c_str());
    else if (rc != EXIT_OK && off > 0 && f->regular)
        errf("vdsmb3c: get: %s keeps the first %lld bytes; continue with --offset %lld (or -c)",
             shown.c_str(), off, off);
    return rc;
}
} // namespace

int cmd_cat(const Options &o, const Address &a)
{
    if (int rc = need_file(a, "cat"))
        return rc;
    if (int rc = connect_to(o, a, "cat"))
        return rc;
    int h = vdsmb3c_open(a.share.c_str(), a.path.c_str());
    if (h < 0) {
        // The failure as it was, unless the entry turns out to be a folder.
        std::string msg = vdsmb3c_last_error();
        unsigned st = vdsmb3c_last_ntstatus();
        if (failed_open_was_folder(a, h))
            return is_a_folder("cat", a);
        return report_saved("cat", h, msg, st);
    }
    long long size = vdsmb3c_size(h), off = 0;
    while (off < size) {
        mark_request();
        long long got = read_step(h, off, size);
        if (got < 0)
            return report_failure("cat", (int)got);
        if (got == 0) {
            errf("vdsmb3c: cat: the file ended at %lld of the %lld bytes announced\n",
                    off, size);
            return EXIT_PROTOCOL;
        }
        if (!write_all(1, g_chunk, (size_t)got)) {
            errf("vdsmb3c: cat: cannot write to standard output: %s\n", strerror(errno));
            return EXIT_LOCAL;
        }
        off += got;
    }
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return EXIT_OK;
}

namespace {

int cmd_get_tree(const Options &o, const Address &a, const std::string &dest_arg);

} // namespace

int cmd_get(const Options &o, const Address &a, const std::string &dest_arg)
{
    if (o.recursive)
        return cmd_get_tree(o, a, dest_arg);
    if (int rc = need_file(a, "get"))
        return rc;
    std::string base = a.path.substr(a.path.rfind('/') == std::string::npos ? 0 : a.path.rfind('/') + 1);
    std::string dest = dest_arg.empty() ? base : dest_arg;
    const bool to_stdout = dest == "-";
    const DestMode mode = mode_of(o);
    // --offset 0 may also start a file that is not there yet.
    const DestMode open_mode = mode == DestMode::Offset && o.offset == 0 ? DestMode::Continue : mode;
    // DEST's folder is opened now and held: the file is made in it by name.
    std::string dir, name, shown;
    int dirfd = -1;
    if (!to_stdout) {
        struct stat st;
        if (stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            dir = dest;
            name = base;
            shown = without_trailing_slashes(dest) + "/" + base;
        } else if (dest.back() == '/') {
            // DEST names a folder ("dir/") that is not there.
            errf("vdsmb3c: get: the folder %s does not exist", without_trailing_slashes(dest).c_str());
            return EXIT_LOCAL;
        } else {
            dir = parent_of(dest);
            name = last_name(dest);
            shown = dest;
        }
        std::string why;
        if (!safe_local_name(name, &why)) {
            errf("vdsmb3c: get: \"%s\" cannot be a local file name (%s); give DEST", name.c_str(),
                 why.c_str());
            return EXIT_LOCAL;
        }
        if (int rc = open_user_dir(dir, &dirfd))
            return rc;
        if (int rc = check_dest(dirfd, name, shown, open_mode))
            return rc;
        if (mode == DestMode::Offset && o.offset > 0) {
            if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                errf("vdsmb3c: get: %s does not exist; an offset continues an existing file",
                     shown.c_str());
                return EXIT_USAGE;
            }
            if (S_ISREG(st.st_mode) && (long long)st.st_size < o.offset) {
                errf("vdsmb3c: get: %s holds %lld bytes, fewer than the offset %lld", shown.c_str(),
                     (long long)st.st_size, o.offset);
                return EXIT_USAGE;
            }
        }
    }

    if (int rc = connect_to(o, a, "get"))
        return rc;
    int h = vdsmb3c_open(a.share.c_str(), a.path.c_str());
    if (h < 0) {
        std::string msg = vdsmb3c_last_error();
        unsigned st = vdsmb3c_last_ntstatus();
        if (failed_open_was_folder(a, h))
            return is_a_folder("get", a);
        return report_saved("get", h, msg, st);
    }
    long long size = vdsmb3c_size(h);
    const bool show = !o.quiet && isatty(2);
    long long offset = o.offset >= 0 ? o.offset : 0, copied = 0;
    int rc;
    if (to_stdout) {
        if (offset > size) {
            errf("vdsmb3c: get: the offset %lld lies beyond the end of the file (%lld bytes)", offset, size);
            return EXIT_USAGE;
        }
        long long done = 0;
        rc = copy_range(h, size, 1, "standard output", offset, base, show, &done);
    } else {
        // The open that writes decides: whatever was planted since the
        // check is refused here, not followed.
        LocalFile f;
        if ((rc = open_dest(dirfd, name, shown, open_mode, &f)) != EXIT_OK)
            return rc;
        if (mode == DestMode::Continue)
            offset = f.have;
        if (mode == DestMode::Offset && f.regular && f.have < offset) {
            finish_dest(dirfd, name, shown, &f, false);
            errf("vdsmb3c: get: %s holds %lld bytes, fewer than the offset %lld", shown.c_str(), f.have,
                 offset);
            return EXIT_USAGE;
        }
        if (offset > size) {
            finish_dest(dirfd, name, shown, &f, false);
            errf("vdsmb3c: get: the offset %lld lies beyond the end of the file (%lld bytes)", offset, size);
            return EXIT_USAGE;
        }
        rc = fetch_into(h, size, dirfd, name, shown, &f, offset, base, show, &copied);
        close(dirfd);
    }
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return rc;
}

namespace {

// ---- get -R: a folder tree ------------------------------------------------------

struct TreeCopy {
    const Options &o;
    std::string share;
    DestMode mode = DestMode::Create;
    bool show_bar = false, lines = false;
    long long files = 0, folders = 0, bytes = 0, hidden = 0, skipped = 0;
};

int copy_file(TreeCopy *t, int dirfd, const std::string &name, const std::string &r,
              const std::string &shown)
{
    if (int rc = check_dest(dirfd, name, shown, t->mode))
        return rc;
    g_fc.subject = t->share + "/" + r;
    mark_request();
    int h = vdsmb3c_open(t->share.c_str(), r.c_str());
    if (h < 0)
        return report_failure("get", h);
    long long size = vdsmb3c_size(h);
    LocalFile f;
    int rc = open_dest(dirfd, name, shown, t->mode, &f);
    long long offset = t->mode == DestMode::Continue ? f.have : 0, copied = 0;
    if (rc == EXIT_OK && offset > size) {
        offset = 0; // longer than the file: fetched anew
        if (ftruncate(f.fd, 0) != 0) {
            errf("vdsmb3c: get: cannot set the length of %s: %s", shown.c_str(), strerror(errno));
            finish_dest(dirfd, name, shown, &f, false);
            rc = EXIT_LOCAL;
        }
    }
    if (rc == EXIT_OK)
        rc = fetch_into(h, size, dirfd, name, shown, &f, offset, r, t->show_bar, &copied);
    vdsmb3c_close(h);
    if (rc != EXIT_OK)
        return rc;
    t->files++;
    t->bytes += copied;
    if (t->lines)
        errf("%s  %s", shown.c_str(), human_size(size).c_str());
    return EXIT_OK;
}

// Copies the remote folder rpath into the local folder held open as dirfd
// (shown as lpath).
int copy_folder(TreeCopy *t, const std::string &rpath, int dirfd, const std::string &lpath, int depth)
{
    if (depth > 64) {
        errf("vdsmb3c: get: %s/%s is nested more than 64 folders deep", t->share.c_str(), rpath.c_str());
        return EXIT_PROTOCOL;
    }
    t->folders++;
    std::vector<Item> items;
    int hidden = 0;
    g_fc.subject = rpath.empty() ? t->share : t->share + "/" + rpath;
    mark_request();
    int rc = list_folder(t->share, rpath, &items, &hidden, t->o.all, false);
    if (rc < 0)
        return report_failure("get", rc);
    t->hidden += hidden;
    order_items(&items, false);
    for (const Item &it : items) {
        std::string why;
        if (!safe_local_name(it.name, &why)) {
            errf("vdsmb3c: get: skipped \"%s\" in %s/%s: not usable as a local name (%s)", it.name.c_str(),
                 t->share.c_str(), rpath.c_str(), why.c_str());
            t->skipped++;
            continue;
        }
        std::string r = rpath.empty() ? it.name : rpath + "/" + it.name;
        std::string l = lpath + "/" + it.name;
        int frc;
        if (it.folder) {
            int sub = -1;
            frc = open_subdir(dirfd, it.name, l, &sub);
            if (frc == EXIT_OK) {
                frc = copy_folder(t, r, sub, l, depth + 1);
                close(sub);
            }
        } else {
            frc = copy_file(t, dirfd, it.name, r, l);
        }
        if (frc != EXIT_OK)
            return frc;
    }
    return EXIT_OK;
}

int cmd_get_tree(const Options &o, const Address &a, const std::string &dest_arg)
{
    if (int rc = need_share(a, "get"))
        return rc;
    std::string name = a.path.empty() ? a.share : a.path.substr(a.path.rfind('/') == std::string::npos ? 0 : a.path.rfind('/') + 1);
    std::string dest = dest_arg.empty() ? name : dest_arg;
    if (dest == "-") {
        errf("vdsmb3c: get: -R copies into a folder, not to standard output");
        return EXIT_USAGE;
    }
    // Into DEST/NAME when DEST is a folder, else to DEST itself (made in a
    // folder that exists). That folder is opened now and held.
    struct stat st;
    std::string parent, leaf;
    if (!dest_arg.empty() && stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        parent = dest;
        leaf = name;
        dest = without_trailing_slashes(dest) + "/" + name;
    } else {
        dest = without_trailing_slashes(dest);
        parent = parent_of(dest);
        leaf = last_name(dest);
    }
    std::string why;
    if (!safe_local_name(leaf, &why)) {
        errf("vdsmb3c: get: \"%s\" cannot be a local folder name (%s); give DEST", leaf.c_str(), why.c_str());
        return EXIT_LOCAL;
    }
    int pfd = -1;
    if (int rc = open_user_dir(parent, &pfd))
        return rc;
    if (int rc = connect_to(o, a, "get")) {
        close(pfd);
        return rc;
    }
    // The address must name a folder (or the share).
    mark_request();
    int lrc = vdsmb3c_list(a.share.c_str(), a.path.c_str());
    if (lrc < 0) {
        close(pfd);
        std::string msg = vdsmb3c_last_error();
        unsigned st = vdsmb3c_last_ntstatus();
        int h = a.path.empty() ? -1 : vdsmb3c_open(a.share.c_str(), a.path.c_str());
        if (h > 0) {
            vdsmb3c_close(h);
            errf("vdsmb3c: get: %s is a file (get without -R fetches it)", share_path(a).c_str());
            return EXIT_USAGE;
        }
        return report_saved("get", lrc, msg, st);
    }
    TreeCopy t{o, a.share};
    t.mode = o.resume ? DestMode::Continue : o.force ? DestMode::Replace : DestMode::Create;
    t.show_bar = !o.quiet && isatty(2);
    t.lines = !o.quiet && !t.show_bar;
    Progress clock(false, "", 0, 0);
    int root = -1;
    int rc = open_subdir(pfd, leaf, dest, &root);
    close(pfd);
    if (rc == EXIT_OK) {
        rc = copy_folder(&t, a.path, root, dest, 0);
        close(root);
    }
    if (!o.quiet || rc != EXIT_OK) {
        std::string line = "vdsmb3c: get: " + std::string(rc == EXIT_OK ? "copied " : "stopped after ") +
                           plural(t.files, "file", "files") + " (" + human_size(t.bytes) + ") in " +
                           plural(t.folders, "folder", "folders") + " to " + dest + " in " +
                           format_duration(clock.elapsed());
        if (t.hidden)
            line += "; " + plural(t.hidden, "hidden entry", "hidden entries") + " left out";
        if (t.skipped)
            line += "; " + plural(t.skipped, "entry", "entries") + " skipped";
        err_line(line);
    }
    vdsmb3c_disconnect();
    return rc;
}

} // namespace

// ---- info ---------------------------------------------------------------------

int cmd_info(const Options &o, const Address &a)
{
    if (int rc = connect_to(o, a, "info"))
        return rc;
    // Enumerating the shares also runs the negotiate validation of 3.0 and
    // 3.0.2 sessions, so the report shows it.
    int n = vdsmb3c_shares();
    std::string share_err;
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
        bool was = e0 && e0->kind == JsonValue::Bool && e0->b;
        g_fc.subject = a.share;
        mark_request();
        int rc = vdsmb3c_list(a.share.c_str(), "");
        if (rc < 0)
            return report_failure("info", rc);
        report = vdsmb3c_session_json();
        JsonObject after;
        parse_object(report, &after);
        const JsonValue *e1 = member(after, "encrypted");
        bool now = e1 && e1->kind == JsonValue::Bool && e1->b;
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
    std::string host = a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host;
    outf("server:             %s, port %d, logged on as %s\n", host.c_str(), a.port ? a.port : 445,
           who.c_str());
    outf("library:            %s\n", vdsmb3c_version());
    outf("dialect:            %s (%s)\n", s("dialect").c_str(), s("dialect_hex").c_str());
    outf("signing:            %s\n", s("signing") == "yes" ? ("on, " + s("sign_algo")).c_str() : "off");
    outf("cipher:             %s\n", s("cipher").c_str());
    outf("encrypted:          %s\n", s("encrypted").c_str());
    if (!share_line.empty())
        outf("share:              %s\n", share_line.c_str());
    outf("preauth integrity:  %s\n", s("preauth_311").c_str());
    outf("negotiate verified: %s\n", s("validate_negotiate").c_str());
    outf("guest session:      %s\n", s("guest").c_str());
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
    std::string quoted = json_quote(pass);
    settings += ",\"Password\":" + quoted;
    wipe(&quoted);
    settings += ",\"Path\":" + json_quote(share_path(a)) + "}";

    start_timeout(o.timeout);
    mark_request();
    static char out[8192];
    const vdrch_handler *hd = vdrch_get();
    int rc = hd->validate(nullptr, settings.c_str(), out, (int)sizeof out);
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
                if (r < 0 && !a.path.empty() && (r == VDSMB3C_E_NOTFOUND || vdsmb3c_last_ntstatus() == 0xC0000103u)) {
                    // Not a folder: perhaps a file. The folder's failure is
                    // the one told when it is neither.
                    std::string msg = vdsmb3c_last_error();
                    unsigned st = vdsmb3c_last_ntstatus();
                    int h = vdsmb3c_open(a.share.c_str(), a.path.c_str());
                    if (h > 0) {
                        vdsmb3c_close(h);
                        r = 0;
                    } else {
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
        if (crc == EXIT_OK)
            out_line(json_text(out));
        return crc;
    }
    wipe(pass, sizeof pass);
    std::string msg;
    JsonObject doc;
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
    if (st != 0 && is_logon_status(st))
        return EXIT_AUTH;
    return code;
}

} // namespace vdtool
