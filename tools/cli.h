// vdsmb3c - command-line client of the SMB2/SMB3 file library: shared pieces
// of the tool (addresses, passwords, formatting, commands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vdtool {

// Exit codes; the --help text lists them.
enum {
    EXIT_OK = 0,
    EXIT_USAGE = 1,    // bad arguments, a bad address, a path the library refuses
    EXIT_NETWORK = 2,  // connection failed, reset or timed out (also --timeout)
    EXIT_AUTH = 3,     // logon refused, access denied
    EXIT_NOTFOUND = 4, // no such share, folder or file
    EXIT_PROTOCOL = 5, // protocol or any other library failure, failed self-test
    EXIT_LOCAL = 6     // a file of this machine could not be read or written
};

// ---- addresses ------------------------------------------------------------

struct Address {
    std::string text;   // as given (it never carries a password)
    std::string domain; // NTLM domain, may be empty
    std::string user;   // empty: guest
    std::string host;   // name or address (IPv6 without brackets)
    int port = 0;       // 0: the default, 445
    std::string share;  // empty: the address names the server itself
    std::string path;   // inside the share: components joined by "/", no leading "/"
};

// Parses smb://[domain;]user@host[:port]/share/path (user optional). With
// fake set the host must be "fake", and the short form share/path is taken
// too. Percent escapes (%20) are decoded in the user, domain and path parts.
// Returns "" on success, otherwise the message for the user.
std::string parse_address(const std::string &text, bool fake, Address *out);

// A user given as "user", "DOMAIN\\user" or "user@domain" (-U, and the
// credentials file): "" on success, otherwise the message for the user.
std::string parse_user(const std::string &text, std::string *domain, std::string *user);

// "nas:445", "[::1]:445" (port 0 is 445).
std::string host_port(const std::string &host, int port);

// The address's share and path joined ("share/dir/file"), "" for the server.
std::string share_path(const Address &a);

// Whether the last name of path is a pattern (holds "*" or "?", which no
// file name on Windows holds); then folder is the path of its folder and
// pattern that last name.
bool split_pattern(const std::string &path, std::string *folder, std::string *pattern);

// ---- passwords --------------------------------------------------------------

// The ways to give a password, for messages that refuse one or miss one.
extern const char kPasswordWays[];

// Largest password the library takes (bytes).
constexpr size_t kMaxPassword = 256;

// Fills pass (kMaxPassword + 1 bytes) for a logon as a.user: from the file
// named by password_file ("-" is standard input), else from the variable
// VDSMB3C_PASSWORD (which is then removed from the environment), else from
// a prompt without echo on the controlling terminal. Returns EXIT_OK, or an
// exit code after printing the reason.
int read_password(const std::string &password_file, const Address &a, char *pass);

// An smbclient-style credentials file (-A): "username = ", "password = ",
// "domain = " lines. Refused while group or others may read or write it.
struct Credentials {
    std::string user, domain; // as written; user may be "DOMAIN\\user"
    bool have_password = false;
};
// Fills out and pass (kMaxPassword + 1 bytes). Returns EXIT_OK, or an exit
// code after printing the reason.
int read_credentials(const std::string &name, Credentials *out, char *pass);

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void wipe(void *p, size_t n);
void wipe(std::string *s);

// ---- formatting -------------------------------------------------------------

// 1536 -> "1.5K", 734003200 -> "700M", 35 -> "35".
std::string human_size(long long n);
// Milliseconds since 1970 as local time, "2023-11-14 22:13" or with full
// set "2023-11-14 22:13:20 UTC"; "-" for a negative value.
std::string format_time(long long ms, bool full);
// "0 bytes", "512 bytes", "1.5K (1536 bytes)".
std::string bytes_text(long long n);
// "1:02:03" or "2:03".
std::string format_duration(double seconds);
// A JSON string literal (with quotes) of UTF-8 text; control characters
// (also DEL and C1) are written as \u escapes.
std::string json_quote(const std::string &s);

// ---- output -------------------------------------------------------------------
//
// Every line the tool prints after it connected goes through out_line or
// err_line (or outf and errf), so text a server chose (share names, file
// names, the library's messages naming them) can never reach a terminal as a
// control sequence.

// s as a terminal should show it: C0 controls, DEL, C1 controls (U+0080 to
// U+009F) and bytes that are not UTF-8 are written as escapes (\n, \x1b,
// \u009b), the way ls shows such names; all other text is kept.
std::string term_text(const std::string &s);
// Text inside the library's JSON (or ours) with DEL and C1 characters
// written as \u escapes, so a JSON document on a terminal is as harmless
// as a name, and still the same document.
std::string json_text(const std::string &s);
// One line (without its newline) on standard output: escaped with
// term_text when standard output is a terminal, as it is otherwise (a
// script reading the names gets them as the server sent them).
void out_line(const std::string &line);
// Text on standard output as out_line writes it, without a newline (a
// document written in pieces).
void out_text(const std::string &text);
// One line on standard error, always escaped.
void err_line(const std::string &line);
// printf-style forms of the two; the text must not hold a newline except one
// at the end, which is optional.
void outf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void errf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// A parsed JSON value of a flat object: strings, numbers, booleans, null; a
// nested array or object is kept only as its raw text.
struct JsonValue {
    enum Kind { Null, Bool, Number, String, Raw } kind = Null;
    bool b = false;
    long long num = 0;
    std::string str; // String: decoded text; Raw and Number: the source text
};
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;
// Parses one JSON object; false when text is not one.
bool parse_object(const std::string &text, JsonObject *out);
// The first member called key, or nullptr.
const JsonValue *member(const JsonObject &o, const char *key);

// Progress display of a transfer on standard error.
class Progress {
public:
    Progress(bool on, std::string label, long long total, long long start);
    void update(long long done);
    void finish(long long done);
    double elapsed() const;

private:
    void draw(long long done, bool final);
    bool on_;
    std::string label_;
    long long total_, start_;
    double t0_, last_;
};

// ---- local files (local.cpp) ------------------------------------------------
//
// get writes only relative to folders it holds open, never through a
// symbolic link it did not make; each function prints its failure and
// returns an exit code (EXIT_OK on success).

// Whether a name a server gave can be a local file or folder name as it is:
// not "", "." or "..", no "/", no control character, at most 255 bytes.
// false with the reason for the message.
bool safe_local_name(const std::string &name, std::string *why);
// Opens the folder the user named (DEST or the folder of DEST) into *fd.
int open_user_dir(const std::string &path, int *fd);
// Makes (when missing) and opens the folder name in dirfd into *fd; a link
// there is refused. shown: the path for messages.
int open_subdir(int dirfd, const std::string &name, const std::string &shown, int *fd);

enum class DestMode {
    Create,   // a new file; an existing one is refused
    Replace,  // --force: a temporary file renamed over the target at the end
    Continue, // -c: an existing regular file is continued, else a new one
    Offset    // --offset: an existing regular file only
};
struct LocalFile {
    int fd = -1;
    std::string tmp; // the temporary name of Replace
    long long have = 0; // Continue and Offset: the length of the file
    bool regular = true; // false: a FIFO or device named as DEST, written as it is
};
// The check before connecting (a friendlier message; the open decides): a
// link is refused, an existing file unless mode allows it.
int check_dest(int dirfd, const std::string &name, const std::string &shown, DestMode mode);
int open_dest(int dirfd, const std::string &name, const std::string &shown, DestMode mode,
              LocalFile *f);
// Closes f; for Replace renames the temporary file over name when ok, and
// removes it otherwise.
int finish_dest(int dirfd, const std::string &name, const std::string &shown, LocalFile *f, bool ok);

// ---- how a command ends early (interrupt.cpp) --------------------------------
//
// --timeout ends the command with exit code 2 (SIGALRM), Ctrl-C during a
// transfer with 130 (SIGINT); both then tell what the destination keeps and
// the command that continues.

// The tool's arguments, for the commands that continue (from main).
void keep_command_line(int argc, char **argv);
// The tool's command line with the options that chose how DEST was opened
// (--offset, -c, --force, -u) left out and add put after the command
// word, quoted for a shell and escaped for a terminal.
std::string continue_command(const std::vector<std::string> &add);
// The alarm of --timeout (nothing for 0).
void start_timeout(int seconds);
// A transfer starts; Ctrl-C now ends it with the note. continue_cmd: the
// command that continues (to standard output: --offset is put in it).
void note_transfer(const std::string &continue_cmd);
// A file is being written: shown as shown, to standard output, or through
// the temporary file tmp in tmp_dir (--force, removed when the command
// ends early); kept: the bytes it holds.
void note_file(const std::string &shown, bool to_stdout, int tmp_dir, const std::string &tmp, long long kept);
void note_progress(long long kept);
void note_file_done();
// The transfer is over (done or failed): Ctrl-C is the default again.
void end_transfer();

// ---- failures ----------------------------------------------------------------

// What a failure is about, for its sentence.
struct FailureContext {
    std::string host;    // as the address gives it (IPv6 without brackets)
    int port = 0;
    std::string user;    // empty: guest
    std::string share;
    std::string subject; // "share/path" of the entry concerned, "" for the share
    double waited = 0;   // seconds since the command's request was sent
    int dialect = 0;     // the session's dialect (0x0210, 0x0311), 0 when none
};

// A sentence for the user ("wrong user name or password", "the server has no
// share \"x\"", "no answer from host:445 within 30 s"), or "" when the
// library's message says it best.
std::string failure_sentence(const FailureContext &c, int code, unsigned status,
                             const std::string &msg);
// A status with which a server refuses a logon (or access).
bool is_logon_status(unsigned status);
// The library's refusal of a user logon that the server took only as a guest.
bool is_guest_refusal(const std::string &msg);
// msg with every "host:port" of an IPv6 host written "[host]:port".
std::string bracket_hosts(const std::string &msg, const std::string &host, int port);

// ---- commands ---------------------------------------------------------------

struct Options {
    std::string fake_tree;     // --fake
    std::string password_file; // --password-file
    bool long_format = false;  // ls -l
    bool json = false;         // --json
    bool server_order = false; // ls --server-order
    std::string user;          // -U, --user: "user", "DOMAIN\\user" or "user@domain"
    std::string domain;        // -W, --workgroup
    std::string auth_file;     // -A, --authentication-file
    bool force = false;        // get --force: overwrite an existing file
    bool recursive = false;    // get -R: copy a folder tree
    bool all = false;          // -a: hidden entries too
    bool quiet = false;        // get -q
    bool resume = false;       // get -c
    bool update = false;       // get -u: complete files skipped, partial ones continued
    long long offset = -1;     // get --offset
    int timeout = 0;           // --timeout, seconds; 0: none
    int port = 0;              // -p, --port; 0: the address's (or 445)
    bool no_pass = false;      // -N, --no-pass: a guest logon, no password asked
};

// ---- shared by the command files (commands.cpp, listing.cpp, fetch.cpp) ------

// A progress line without its newline is on standard error.
extern bool g_bar_on_screen;
// Ends that line (a newline) when there is one.
void end_bar_line();
// " [server status NAME 0x........]" when a server status explains the
// failure and msg does not already name it, "" otherwise.
std::string status_suffix(const std::string &msg, unsigned status);
// The entry ("share/path") the next failure is about.
void set_subject(const std::string &subject);
// A request that may wait for the server starts now (for "within 30 s").
void mark_request();
// Loads the fake server when --fake names a tree, takes the password,
// starts --timeout, connects; EXIT_OK or the exit code after the message.
int connect_to(const Options &o, const Address &a, const char *cmd);
// EXIT_OK when the address names a share (need_file: and a path in it),
// else EXIT_USAGE after the message.
int need_share(const Address &a, const char *cmd);
int need_file(const Address &a, const char *cmd);

// One entry of a listing, parsed from the library's entry text.
struct Item {
    std::string json; // the library's entry text (when kept)
    std::string name, path;
    bool folder = false;
    bool hidden = false;
    long long size = -1, mtime_ms = -1;
};
bool parse_item(const std::string &text, Item *it, bool keep_text = true);
// Lists share/path into items (hidden entries too when all is set; the
// library's text of each entry only with keep_text); 0 or the library's code.
int list_folder(const std::string &share, const std::string &path, std::vector<Item> *items,
                int *hidden, bool all = false, bool keep_text = true);
// Compares without regard to ASCII case, as servers compare names.
int casecmp_ascii(std::string_view a, std::string_view b);
// Folders first, then by name (unless server_order).
void order_items(std::vector<Item> *items, bool server_order);
// "1 file", "2 files".
std::string plural(long long n, const char *one, const char *many);
// "share/path", or "share" for the top folder.
std::string share_path_of(const std::string &share, const std::string &path);
// The line on standard error for a folder whose listing was cut.
void report_cut(const char *cmd, const std::string &where, long long listed, long long not_listed);

// Bounds of a tree walked by ls -R and get -R: folders below the one named,
// and entries over the whole tree (each folder holds at most the library's
// 50000 listed entries).
constexpr int kTreeMaxDepth = 64;
constexpr long long kTreeMaxEntries = 500000;

// The library's failure as one line on standard error; returns the exit code
// of the failure class of code.
int report_failure(const char *cmd, int code);
// The same for a failure whose message and status were saved before other
// calls replaced them.
int report_saved(const char *cmd, int code, const std::string &msg, unsigned status);

// Applies -U, -W and the credentials file of -A to the address's user and
// domain (the address's own user comes first). EXIT_OK or an exit code
// after printing the reason.
int resolve_identity(const Options &o, Address *a);
int exit_for_code(int code);

int cmd_shares(const Options &o, const Address &a);
int cmd_ls(const Options &o, const Address &a);
int cmd_stat(const Options &o, const Address &a);
int cmd_cat(const Options &o, const Address &a);
int cmd_get(const Options &o, const Address &a, const std::string &dest);
int cmd_info(const Options &o, const Address &a);
int cmd_selftest(const Options &o);
int cmd_validate(const Options &o, const Address &a);
int cmd_discover(const Options &o); // discover.cpp
extern const char kDiscoverPage[];

} // namespace vdtool
