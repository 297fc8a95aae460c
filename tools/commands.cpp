// The sub-commands of the tool, each a short client of the public interface.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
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
    fprintf(stderr, "%s\n", line.c_str());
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
            fprintf(stderr, "vdsmb3c: -U: %s\n", why.c_str());
            return EXIT_USAGE;
        }
        if (!a->user.empty() && (a->user != usr || (!dom.empty() && dom != a->domain))) {
            fprintf(stderr, "vdsmb3c: the address names the user %s and -U the user %s; give one\n",
                    a->user.c_str(), o.user.c_str());
            return EXIT_USAGE;
        }
        a->user = usr;
        if (!dom.empty())
            a->domain = dom;
    } else if (a->user.empty() && !cr.user.empty()) {
        why = parse_user(cr.user, &dom, &usr);
        if (!why.empty()) {
            fprintf(stderr, "vdsmb3c: %s: %s\n", o.auth_file.c_str(), why.c_str());
            return EXIT_USAGE;
        }
        a->user = usr;
        a->domain = dom;
    }
    std::string domain = !o.domain.empty() ? o.domain : cr.domain;
    if (!a->user.empty() && a->domain.empty() && !domain.empty()) {
        if (domain.size() > 128) {
            fprintf(stderr, "vdsmb3c: domain name longer than 128 bytes\n");
            return EXIT_USAGE;
        }
        a->domain = domain;
    }
    if (g_have_file_pass && a->user.empty()) {
        fprintf(stderr, "vdsmb3c: %s gives a password but no user name (add \"username = ...\" "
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
        fprintf(stderr, "vdsmb3c: cannot read the fake tree %s: %s\n", o.fake_tree.c_str(),
                why.c_str());
        return EXIT_LOCAL;
    }
    int rc = vdsmb3c_use_fake(tree.c_str());
    if (rc != 0) {
        fprintf(stderr, "vdsmb3c: --fake %s: %s\n", o.fake_tree.c_str(), vdsmb3c_last_error());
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
        fprintf(stderr, "vdsmb3c: %s: the address names no share (%s)\n", cmd, a.text.c_str());
        return EXIT_USAGE;
    }
    return EXIT_OK;
}

int need_file(const Address &a, const char *cmd)
{
    if (int rc = need_share(a, cmd))
        return rc;
    if (a.path.empty()) {
        fprintf(stderr, "vdsmb3c: %s: the address names a share, not a file (%s)\n", cmd,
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

bool parse_item(const std::string &text, Item *it)
{
    JsonObject o;
    if (!parse_object(text, &o))
        return false;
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

// Lists share/path into items (hidden entries too when all is set); returns
// 0 or the library's code.
int list_folder(const std::string &share, const std::string &path, std::vector<Item> *items,
                int *hidden, bool all = false)
{
    items->clear();
    int n = all ? vdsmb3c_list_all(share.c_str(), path.c_str())
                : vdsmb3c_list(share.c_str(), path.c_str());
    if (n < 0)
        return n;
    for (int i = 0; i < n; i++) {
        Item it;
        if (parse_item(vdsmb3c_item_json(i), &it))
            items->push_back(std::move(it));
    }
    *hidden = vdsmb3c_list_hidden_count();
    return 0;
}

int casecmp_ascii(const std::string &a, const std::string &b)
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

// A name as a terminal should show it: control characters (C0, DEL and
// C1, U+0080 to U+009F) escaped the way ls does, so that a name cannot move
// the cursor, retitle or clear the terminal.
std::string term_name(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        const char *named = c == '\a' ? "\\a" : c == '\b' ? "\\b" : c == '\t' ? "\\t"
                            : c == '\n' ? "\\n" : c == '\v' ? "\\v" : c == '\f' ? "\\f"
                            : c == '\r' ? "\\r" : nullptr;
        char hex[8];
        if (named) {
            out += named;
        } else if (c < 0x20 || c == 0x7f) {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else if (c == 0xc2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 &&
                   (unsigned char)s[i + 1] <= 0x9f) {
            snprintf(hex, sizeof hex, "\\u%04x", (unsigned char)s[i + 1]);
            out += hex;
            i++;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// The three forms of ls output, one entry at a time.
class LsPrinter {
public:
    LsPrinter(const Options &o, bool tty) : o_(o), tty_(tty) {}
    void begin(const std::string &path)
    {
        if (o_.json)
            doc_ = "{\"path\":" + json_quote(path) + ",\"items\":[";
    }
    void entry(const Item &it)
    {
        if (o_.json) {
            if (count_++)
                doc_ += ',';
            doc_ += it.json;
            return;
        }
        std::string name = tty_ ? term_name(it.name) : it.name;
        if (!o_.long_format) {
            printf("%s%s\n", name.c_str(), it.folder ? "/" : "");
            return;
        }
        if (it.folder)
            folders_++;
        else {
            files_++;
            bytes_ += it.size > 0 ? it.size : 0;
        }
        printf("%c%c%7s  %-16s  %s%s\n", it.folder ? 'd' : '-', it.hidden ? 'h' : ' ',
               it.folder ? "-" : human_size(it.size).c_str(), format_time(it.mtime_ms, false).c_str(),
               name.c_str(), it.folder ? "/" : "");
    }
    void end(int hidden, bool cut, long long not_listed)
    {
        if (o_.json) {
            doc_ += "],\"hidden\":" + std::to_string(hidden);
            if (cut) {
                doc_ += ",\"truncated\":true";
                if (not_listed >= 0)
                    doc_ += ",\"not_listed\":" + std::to_string(not_listed);
            }
            printf("%s}\n", doc_.c_str());
        } else if (o_.long_format) {
            printf("total: %s, %s (%s), %s %s\n", plural(folders_, "folder", "folders").c_str(),
                   plural(files_, "file", "files").c_str(), human_size(bytes_).c_str(),
                   plural(hidden, "hidden entry", "hidden entries").c_str(),
                   o_.all ? "listed" : "not listed");
        }
    }

private:
    const Options &o_;
    bool tty_;
    std::string doc_;
    size_t count_ = 0;
    long long folders_ = 0, files_ = 0, bytes_ = 0;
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
        printf("%s]\n", doc.c_str());
    } else {
        for (int i = 0; i < n; i++)
            printf("%s\n", vdsmb3c_share_name(i));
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
            printf("%s]}\n", doc.c_str());
        } else {
            for (const std::string &s : names) {
                if (o.long_format)
                    printf("s %7s  %-16s  %s/\n", "-", "-", s.c_str());
                else
                    printf("%s/\n", s.c_str());
            }
            if (o.long_format)
                printf("total: %s\n", plural((long long)names.size(), "share", "shares").c_str());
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
    const bool tty = isatty(STDOUT_FILENO) == 1;

    // Each entry is parsed once; in the server's order it is printed at
    // once, otherwise when all are in and sorted.
    LsPrinter out(o, tty);
    std::vector<Item> items;
    if (!o.server_order)
        items.reserve((size_t)n);
    out.begin(share_path(a));
    for (int i = 0; i < n; i++) {
        Item it;
        if (!parse_item(vdsmb3c_item_json(i), &it))
            continue;
        if (o.server_order)
            out.entry(it);
        else
            items.push_back(std::move(it));
    }
    order_items(&items, o.server_order);
    for (const Item &it : items)
        out.entry(it);
    out.end(hidden, cut, not_listed);
    if (cut) {
        std::string why = not_listed >= 0 ? plural(not_listed, "more entry", "more entries") + " not listed"
                                          : "more entries not listed (the server did not end the listing)";
        fprintf(stderr, "vdsmb3c: ls: listing cut at %s: %s\n",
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
            printf("{\"name\":%s,\"path\":\"\",\"share\":true,\"entries\":%zu,\"hidden\":%d}\n",
                   json_quote(a.share).c_str(), items.size(), hidden);
        else
            printf("path:     %s\ntype:     share\nentries:  %zu (%s)\n", a.share.c_str(),
                   items.size(), plural(hidden, "hidden", "hidden").c_str());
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
                fprintf(stderr, "%s\n", line.c_str());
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
        printf("%s\n", found.json.c_str());
    } else {
        printf("path:     %s/%s\n", a.share.c_str(), found.path.c_str());
        printf("type:     %s%s\n", found.folder ? "folder" : "file", is_hidden ? " (hidden)" : "");
        if (!found.folder)
            printf("size:     %lld bytes%s\n", found.size,
                   found.size >= 1024 ? (" (" + human_size(found.size) + ")").c_str() : "");
        printf("modified: %s\n", found.mtime_ms < 0 ? "unknown"
                                                     : format_time(found.mtime_ms, true).c_str());
        if (found.folder && entries >= 0)
            printf("entries:  %d (%s)\n", entries, plural(inner_hidden, "hidden", "hidden").c_str());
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
    fprintf(stderr, "vdsmb3c: %s: %s is a folder%s\n", cmd, share_path(a).c_str(),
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

// The folder of a destination must exist (nothing is created for a single
// file); EXIT_OK or an exit code after the message.
int check_parent(const std::string &dest)
{
    std::string dir = parent_of(dest);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            fprintf(stderr, "vdsmb3c: get: the folder %s does not exist\n", dir.c_str());
            return EXIT_LOCAL;
        }
        fprintf(stderr, "vdsmb3c: get: cannot use the folder %s: %s\n", dir.c_str(), strerror(errno));
        return EXIT_LOCAL;
    }
    if (!S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vdsmb3c: get: %s is not a folder\n", dir.c_str());
        return EXIT_LOCAL;
    }
    return EXIT_OK;
}

// An existing regular file is replaced only with --force (-c and --offset
// continue it instead).
int check_overwrite(const Options &o, const std::string &dest)
{
    struct stat st;
    if (o.force || o.resume || o.offset >= 0)
        return EXIT_OK;
    if (stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        fprintf(stderr, "vdsmb3c: get: %s already exists; --force replaces it, -c continues it\n",
                dest.c_str());
        return EXIT_LOCAL;
    }
    return EXIT_OK;
}

// Copies [offset, size) of the open remote file h into dest (standard
// output for "-"). The local file is opened only now, so a failed remote
// open leaves no empty file behind; without an offset it starts empty, and
// it is cut to the file's length at the end.
int fetch(int h, long long size, const std::string &dest, long long offset, const std::string &label,
          bool show, long long *copied)
{
    bool to_stdout = dest == "-";
    struct stat st;
    bool regular = false;
    int fd = 1;
    *copied = 0;
    if (!to_stdout) {
        fd = open(dest.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (offset == 0 ? O_TRUNC : 0), 0644);
        if (fd < 0) {
            fprintf(stderr, "vdsmb3c: get: cannot open %s: %s\n", dest.c_str(), strerror(errno));
            return EXIT_LOCAL;
        }
        if (fstat(fd, &st) == 0)
            regular = S_ISREG(st.st_mode);
        if (offset > 0 && regular && lseek(fd, (off_t)offset, SEEK_SET) < 0) {
            fprintf(stderr, "vdsmb3c: get: cannot seek in %s: %s\n", dest.c_str(), strerror(errno));
            close(fd);
            return EXIT_LOCAL;
        }
    }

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
            fprintf(stderr, "vdsmb3c: get: the file ended at %lld of the %lld bytes announced\n",
                    off, size);
            rc = EXIT_PROTOCOL;
            break;
        }
        if (!write_all(fd, g_chunk, (size_t)got)) {
            end_bar_line();
            fprintf(stderr, "vdsmb3c: get: cannot write %s: %s\n", to_stdout ? "standard output" : dest.c_str(),
                    strerror(errno));
            rc = EXIT_LOCAL;
            break;
        }
        off += got;
        bar.update(off);
    }
    if (rc == EXIT_OK && regular && ftruncate(fd, (off_t)size) != 0) {
        fprintf(stderr, "vdsmb3c: get: cannot set the length of %s: %s\n", dest.c_str(), strerror(errno));
        rc = EXIT_LOCAL;
    }
    if (!to_stdout && close(fd) != 0 && rc == EXIT_OK) {
        fprintf(stderr, "vdsmb3c: get: cannot write %s: %s\n", dest.c_str(), strerror(errno));
        rc = EXIT_LOCAL;
    }
    *copied = off - offset;
    if (rc == EXIT_OK) {
        bar.finish(off);
        g_bar_on_screen = false;
    } else if (!to_stdout && regular && off > 0) {
        fprintf(stderr, "vdsmb3c: get: %s keeps the first %lld bytes; continue with --offset %lld (or -c)\n",
                dest.c_str(), off, off);
    }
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
            fprintf(stderr, "vdsmb3c: cat: the file ended at %lld of the %lld bytes announced\n",
                    off, size);
            return EXIT_PROTOCOL;
        }
        if (!write_all(1, g_chunk, (size_t)got)) {
            fprintf(stderr, "vdsmb3c: cat: cannot write to standard output: %s\n", strerror(errno));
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
    bool to_stdout = dest == "-";
    struct stat st;
    if (!to_stdout) {
        if (stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            dest = without_trailing_slashes(dest) + "/" + base;
        } else if (dest.back() == '/') {
            // DEST names a folder ("dir/") that is not there.
            fprintf(stderr, "vdsmb3c: get: the folder %s does not exist\n",
                    without_trailing_slashes(dest).c_str());
            return EXIT_LOCAL;
        }
        if (int rc = check_parent(dest))
            return rc;
        if (int rc = check_overwrite(o, dest))
            return rc;
    }

    // Where to start: --offset, or with -c the length of what DEST holds.
    long long offset = o.offset >= 0 ? o.offset : 0;
    bool have_dest = !to_stdout && stat(dest.c_str(), &st) == 0;
    bool regular = have_dest && S_ISREG(st.st_mode);
    if (o.resume && !to_stdout)
        offset = regular ? (long long)st.st_size : 0;
    if (offset > 0 && !to_stdout && regular && (long long)st.st_size < offset) {
        fprintf(stderr, "vdsmb3c: get: %s holds %lld bytes, fewer than the offset %lld\n",
                dest.c_str(), (long long)st.st_size, offset);
        return EXIT_USAGE;
    }
    if (offset > 0 && !to_stdout && !have_dest) {
        fprintf(stderr, "vdsmb3c: get: %s does not exist; an offset continues an existing file\n",
                dest.c_str());
        return EXIT_USAGE;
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
    if (offset > size) {
        fprintf(stderr, "vdsmb3c: get: the offset %lld lies beyond the end of the file (%lld bytes)\n",
                offset, size);
        return EXIT_USAGE;
    }
    long long copied = 0;
    int rc = fetch(h, size, dest, offset, base, !o.quiet && isatty(2), &copied);
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return rc;
}

namespace {

// ---- get -R: a folder tree ------------------------------------------------------

struct TreeCopy {
    const Options &o;
    std::string share;
    bool show_bar = false, lines = false;
    long long files = 0, folders = 0, bytes = 0, hidden = 0, skipped = 0;
};

// A name the server gave that can be a local name as it is.
bool usable_name(const std::string &n)
{
    return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos &&
           n.find('\0') == std::string::npos;
}

int copy_folder(TreeCopy *t, const std::string &rpath, const std::string &lpath, int depth)
{
    if (depth > 64) {
        fprintf(stderr, "vdsmb3c: get: %s/%s is nested more than 64 folders deep\n", t->share.c_str(),
                rpath.c_str());
        return EXIT_PROTOCOL;
    }
    if (mkdir(lpath.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "vdsmb3c: get: cannot create the folder %s: %s\n", lpath.c_str(), strerror(errno));
        return EXIT_LOCAL;
    }
    struct stat st;
    if (stat(lpath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "vdsmb3c: get: %s exists and is not a folder\n", lpath.c_str());
        return EXIT_LOCAL;
    }
    t->folders++;
    std::vector<Item> items;
    int hidden = 0;
    g_fc.subject = rpath.empty() ? t->share : t->share + "/" + rpath;
    mark_request();
    int rc = list_folder(t->share, rpath, &items, &hidden, t->o.all);
    if (rc < 0)
        return report_failure("get", rc);
    t->hidden += hidden;
    order_items(&items, false);
    for (const Item &it : items) {
        if (!usable_name(it.name)) {
            fprintf(stderr, "vdsmb3c: get: skipped \"%s\" in %s/%s: not usable as a local name\n",
                    it.name.c_str(), t->share.c_str(), rpath.c_str());
            t->skipped++;
            continue;
        }
        std::string r = rpath.empty() ? it.name : rpath + "/" + it.name;
        std::string l = lpath + "/" + it.name;
        if (it.folder) {
            if (int frc = copy_folder(t, r, l, depth + 1))
                return frc;
            continue;
        }
        if (int frc = check_overwrite(t->o, l))
            return frc;
        long long offset = 0;
        if (t->o.resume && stat(l.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            offset = (long long)st.st_size;
        g_fc.subject = t->share + "/" + r;
        mark_request();
        int h = vdsmb3c_open(t->share.c_str(), r.c_str());
        if (h < 0)
            return report_failure("get", h);
        long long size = vdsmb3c_size(h);
        if (offset > size)
            offset = 0; // longer than the file: fetched anew
        long long copied = 0;
        int frc = fetch(h, size, l, offset, r, t->show_bar, &copied);
        vdsmb3c_close(h);
        if (frc != EXIT_OK)
            return frc;
        t->files++;
        t->bytes += copied;
        if (t->lines)
            fprintf(stderr, "%s  %s\n", l.c_str(), human_size(size).c_str());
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
        fprintf(stderr, "vdsmb3c: get: -R copies into a folder, not to standard output\n");
        return EXIT_USAGE;
    }
    struct stat st;
    // Into DEST/NAME when DEST is a folder, else to DEST itself (created in
    // a folder that exists).
    if (!dest_arg.empty() && stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        dest = without_trailing_slashes(dest) + "/" + name;
    } else {
        dest = without_trailing_slashes(dest);
        if (int rc = check_parent(dest))
            return rc;
    }
    if (int rc = connect_to(o, a, "get"))
        return rc;
    // The address must name a folder (or the share).
    mark_request();
    int lrc = vdsmb3c_list(a.share.c_str(), a.path.c_str());
    if (lrc < 0) {
        std::string msg = vdsmb3c_last_error();
        unsigned st = vdsmb3c_last_ntstatus();
        int h = a.path.empty() ? -1 : vdsmb3c_open(a.share.c_str(), a.path.c_str());
        if (h > 0) {
            vdsmb3c_close(h);
            fprintf(stderr, "vdsmb3c: get: %s is a file (get without -R fetches it)\n",
                    share_path(a).c_str());
            return EXIT_USAGE;
        }
        return report_saved("get", lrc, msg, st);
    }
    TreeCopy t{o, a.share};
    t.show_bar = !o.quiet && isatty(2);
    t.lines = !o.quiet && !t.show_bar;
    Progress clock(false, "", 0, 0);
    int rc = copy_folder(&t, a.path, dest, 0);
    if (!o.quiet || rc != EXIT_OK) {
        std::string line = "vdsmb3c: get: " + std::string(rc == EXIT_OK ? "copied " : "stopped after ") +
                           plural(t.files, "file", "files") + " (" + human_size(t.bytes) + ") in " +
                           plural(t.folders, "folder", "folders") + " to " + dest + " in " +
                           format_duration(clock.elapsed());
        if (t.hidden)
            line += "; " + plural(t.hidden, "hidden entry", "hidden entries") + " left out";
        if (t.skipped)
            line += "; " + plural(t.skipped, "entry", "entries") + " skipped";
        fprintf(stderr, "%s\n", line.c_str());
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
        printf("%s\n", report.c_str());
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
    printf("server:             %s, port %d, logged on as %s\n", host.c_str(), a.port ? a.port : 445,
           who.c_str());
    printf("library:            %s\n", vdsmb3c_version());
    printf("dialect:            %s (%s)\n", s("dialect").c_str(), s("dialect_hex").c_str());
    printf("signing:            %s\n", s("signing") == "yes" ? ("on, " + s("sign_algo")).c_str() : "off");
    printf("cipher:             %s\n", s("cipher").c_str());
    printf("encrypted:          %s\n", s("encrypted").c_str());
    if (!share_line.empty())
        printf("share:              %s\n", share_line.c_str());
    printf("preauth integrity:  %s\n", s("preauth_311").c_str());
    printf("negotiate verified: %s\n", s("validate_negotiate").c_str());
    printf("guest session:      %s\n", s("guest").c_str());
    printf("server guid:        %s (first 8 bytes)\n", s("server_guid").c_str());
    printf("max read:           %lld bytes (%s)\n", max_read, human_size(max_read).c_str());
    if (share_err.empty())
        printf("shares:             %d\n", n);
    else
        printf("shares:             not enumerated (%s)\n", share_err.c_str());
    printf("request frames:     %lld\n", vdsmb3c_frame_count());
    vdsmb3c_disconnect();
    return EXIT_OK;
}

// ---- selftest -----------------------------------------------------------------

int cmd_selftest(const Options &)
{
    int rc = vdsmb3c_selftest();
    if (rc != 0)
        return report_failure("selftest", rc);
    printf("self-test: all vectors hold (library %s)\n", vdsmb3c_version());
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
            printf("%s\n", out);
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
    fprintf(stderr, "%s\n", line.c_str());
    if (st != 0 && is_logon_status(st))
        return EXIT_AUTH;
    return code;
}

} // namespace vdtool
