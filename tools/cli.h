// vdsmb3c - command-line client of the SMB2/SMB3 file library: shared pieces
// of the tool (addresses, passwords, formatting, commands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// The address's share and path joined ("share/dir/file"), "" for the server.
std::string share_path(const Address &a);

// ---- passwords --------------------------------------------------------------

// Largest password the library takes (bytes).
constexpr size_t kMaxPassword = 256;

// Fills pass (kMaxPassword + 1 bytes) for a logon as a.user: from the file
// named by password_file ("-" is standard input), else from the variable
// VDSMB3C_PASSWORD (which is then removed from the environment), else from
// a prompt without echo on the controlling terminal. Returns EXIT_OK, or an
// exit code after printing the reason.
int read_password(const std::string &password_file, const Address &a, char *pass);

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void wipe(void *p, size_t n);
void wipe(std::string *s);

// ---- formatting -------------------------------------------------------------

// 1536 -> "1.5K", 734003200 -> "700M", 35 -> "35".
std::string human_size(long long n);
// Milliseconds since 1970 as local time, "2023-11-14 22:13" or with full
// set "2023-11-14 22:13:20 UTC"; "-" for a negative value.
std::string format_time(long long ms, bool full);
// "1:02:03" or "2:03".
std::string format_duration(double seconds);
// A JSON string literal (with quotes) of UTF-8 text.
std::string json_quote(const std::string &s);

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

// ---- commands ---------------------------------------------------------------

struct Options {
    std::string fake_tree;     // --fake
    std::string password_file; // --password-file
    bool long_format = false;  // ls -l
    bool json = false;         // --json
    bool server_order = false; // ls --server-order
    bool all = false;          // ls -a
    bool quiet = false;        // get -q
    bool resume = false;       // get -c
    long long offset = -1;     // get --offset
    int timeout = 0;           // --timeout, seconds; 0: none
};

// The library's failure as one line on standard error; returns the exit code
// of the failure class of code.
int report_failure(const char *cmd, int code);
int exit_for_code(int code);

int cmd_shares(const Options &o, const Address &a);
int cmd_ls(const Options &o, const Address &a);
int cmd_stat(const Options &o, const Address &a);
int cmd_cat(const Options &o, const Address &a);
int cmd_get(const Options &o, const Address &a, const std::string &dest);
int cmd_info(const Options &o, const Address &a);
int cmd_selftest(const Options &o);
int cmd_validate(const Options &o, const Address &a);

} // namespace vdtool
