// Server addresses: smb://[domain;]user@host[:port]/share/path.
#include "cli.h"

#include <cstring>

namespace vdtool {
namespace {

// Returns the digit's value, 0 to 15, or -1 for any other character, which lets percent_decode
// fold "not a hex digit" and "past the end" into one test.
int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes %XX escapes; a lone "%" or one not followed by two hex digits, and
// an escaped NUL, are refused.
bool percent_decode(const std::string &in, std::string *out, std::string *why)
{
    // One pass, so decoded text is not decoded again: "%2520" becomes "%20", not a space.
    out->clear();
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        // The index tests come before the reads, so an escape cut off by the end of the text, such
        // as "%4", counts as a bad digit.
        int hi = i + 1 < in.size() ? hexval(in[i + 1]) : -1;
        int lo = i + 2 < in.size() ? hexval(in[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            *why = "bad percent escape in \"" + in + "\" (write a literal % as %25)";
            return false;
        }
        // For "%20", hi is 2 and lo is 0, giving 32, a space.
        char c = (char)(hi * 16 + lo);
        // parse_address looks for raw NUL bytes before decoding, so one written as an escape has
        // to be caught here.
        if (c == 0) {
            *why = "%00 is not allowed in an address";
            return false;
        }
        out->push_back(c);
        // Skips the two digits; the loop's own step passes the "%".
        i += 2;
    }
    return true;
}

// Folds ASCII letters only, whatever the locale. The sizes are compared first, which keeps a[i]
// and b[i] in range.
bool iequals(const std::string &a, const char *b)
{
    size_t n = strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = (char)(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = (char)(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Splits the decoded path into the share and the rest (components joined by
// "/"; "\" separates too, as on the server).
void split_path(const std::string &p, Address *out)
{
    // Empty components are dropped, so leading, doubled and trailing separators do not matter:
    // "/docs//a\b/" gives share "docs" and path "a/b". "/" leaves both empty, which names the
    // server itself.
    std::vector<std::string> parts;
    std::string cur;
    for (char c : p) {
        if (c == '/' || c == '\\') {
            if (!cur.empty())
                parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // The last component has no separator after it to push it.
    if (!cur.empty())
        parts.push_back(cur);
    out->share.clear();
    out->path.clear();
    for (size_t i = 0; i < parts.size(); i++) {
        if (i == 0) {
            out->share = parts[0];
        } else {
            if (!out->path.empty())
                out->path += "/";
            out->path += parts[i];
        }
    }
}

} // namespace

const char kAddressForm[] = "smb://[domain;]user@host[:port]/share/path";

// Cuts the text from the outside in: scheme, authority, user information, host and port, then the
// path. Parts are stored as they pass, so after a non-empty return *out may be partly filled and
// must not be used.
std::string parse_address(const std::string &text, bool fake, Address *out)
{
    *out = Address();
    out->text = text;
    std::string why;
    if (text.empty())
        return "empty address (the form is " + std::string(kAddressForm) + ")";
    if (memchr(text.data(), 0, text.size()))
        return "address holds a NUL byte";

    // smbclient's forms, \\host\share\path and //host/share/path: taken
    // literally (no percent escapes), as smb://host/share/path.
    if (text.size() > 2 && ((text[0] == '\\' && text[1] == '\\') || (text[0] == '/' && text[1] == '/'))) {
        // A "%" becomes "%25" so that the decoding in the nested call gives back the literal
        // character. The new text starts with "smb:", so the nested call cannot take this branch
        // again.
        std::string conv = "smb://";
        for (size_t i = 2; i < text.size(); i++) {
            char c = text[i];
            if (c == '\\')
                conv += '/';
            else if (c == '%')
                conv += "%25";
            else
                conv += c;
        }
        std::string r = parse_address(conv, fake, out);
        // The nested call stored the converted text; this puts back what the user typed.
        out->text = text;
        return r;
    }

    size_t colon = text.find("://");
    if (colon == std::string::npos) {
        if (!fake)
            return "\"" + text + "\" is not an address of the form " + kAddressForm;
        // The short form against the fake server: share/path on host fake.
        out->host = "fake";
        std::string p;
        if (!percent_decode(text, &p, &why))
            return why;
        split_path(p, out);
        return "";
    }
    if (!iequals(text.substr(0, colon), "smb"))
        return "unsupported scheme \"" + text.substr(0, colon) + "\" (the form is " + kAddressForm +
               ")";
    std::string rest = text.substr(colon + 3);
    size_t slash = rest.find_first_of("/\\");
    std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? "" : rest.substr(slash);

    // user information: up to the last "@" of the authority
    size_t at = authority.rfind('@');
    std::string hostport = authority;
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        // Tested before decoding, so a colon that belongs to the user name can be written as %3A.
        // The message does not repeat the address, which would print the password.
        if (userinfo.find(':') != std::string::npos)
            return "the address carries a password; passwords are never taken from the "
                   "command line (use VDSMB3C_PASSWORD, --password-file or the prompt)";
        std::string dom, usr;
        size_t semi = userinfo.find(';');
        if (semi != std::string::npos) {
            dom = userinfo.substr(0, semi);
            usr = userinfo.substr(semi + 1);
        } else {
            usr = userinfo;
        }
        if (!percent_decode(dom, &out->domain, &why) || !percent_decode(usr, &out->user, &why))
            return why;
        if (out->user.empty())
            return "empty user name before \"@\" (leave out \"user@\" for a guest logon)";
        // The limits count decoded bytes, so "%20" is one. Longer names are refused here, whereas
        // the handler's settings cut them to 128 bytes without a word.
        if (out->user.size() > 128)
            return "user name longer than 128 bytes";
        if (out->domain.size() > 128)
            return "domain name longer than 128 bytes";
    }

    // host, with an optional port; an IPv6 address is written in brackets
    std::string host, port;
    // "[::1]:8445" gives host "::1" and port "8445". Without brackets the last colon starts the
    // port, which is why an IPv6 address needs them.
    if (!hostport.empty() && hostport[0] == '[') {
        size_t close = hostport.find(']');
        if (close == std::string::npos)
            return "unclosed \"[\" in the host part";
        host = hostport.substr(1, close - 1);
        std::string after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return "unexpected text after \"]\" in the host part";
            port = after.substr(1);
            if (port.empty())
                return "empty port after \":\"";
        }
    } else {
        size_t pc = hostport.rfind(':');
        if (pc != std::string::npos) {
            host = hostport.substr(0, pc);
            port = hostport.substr(pc + 1);
            if (port.empty())
                return "empty port after \":\"";
        } else {
            host = hostport;
        }
    }
    if (host.empty())
        return "the address names no host (the form is " + std::string(kAddressForm) + ")";
    if (host.size() > 255)
        return "host name longer than 255 bytes";
    // With no port given, out->port stays 0, the mark for the default.
    if (!port.empty()) {
        long v = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return "port \"" + port + "\" is not a number";
            v = v * 10 + (c - '0');
            // Stopping at the first value above the range keeps v from overflowing on a long run
            // of digits: "99999999999" stops at 99999.
            if (v > 65535)
                break;
        }
        if (v < 1 || v > 65535)
            return "port " + port + " is out of range (1 to 65535)";
        out->port = (int)v;
    }
    if (fake && !iequals(host, "fake"))
        return "with --fake the host is \"fake\" (smb://fake/share/path), not \"" + host + "\"";
    out->host = host;

    // Decoding comes before splitting, so an escaped separator (%2F or %5C) still divides
    // components.
    std::string decoded;
    if (!percent_decode(path, &decoded, &why))
        return why;
    split_path(decoded, out);
    return "";
}

// Worded to follow a semicolon: parse_user appends it to its refusal.
const char kPasswordWays[] = "give it in VDSMB3C_PASSWORD (or PASSWD), in a credentials file (-A FILE), "
                             "with --password-file FILE, or at the prompt";

// Both outputs are cleared first and filled before the last checks, so they count only when "" is
// returned.
std::string parse_user(const std::string &text, std::string *domain, std::string *user)
{
    domain->clear();
    user->clear();
    if (text.find('%') != std::string::npos)
        return std::string("passwords are never taken from the command line (\"user%password\" is not "
                           "accepted); ") + kPasswordWays;
    // A backslash wins over "@": "W\me@corp" gives domain "W" and user "me@corp". An "@" in first
    // place does not split, so "@x" is a user name as a whole.
    size_t bs = text.find('\\');
    size_t at = text.rfind('@');
    if (bs != std::string::npos) {
        *domain = text.substr(0, bs);
        *user = text.substr(bs + 1);
    } else if (at != std::string::npos && at > 0) {
        *user = text.substr(0, at);
        *domain = text.substr(at + 1);
    } else {
        *user = text;
    }
    if (user->empty())
        return "empty user name in \"" + text + "\"";
    if (user->size() > 128)
        return "user name longer than 128 bytes";
    if (domain->size() > 128)
        return "domain name longer than 128 bytes";
    if (memchr(text.data(), 0, text.size()))
        return "user name holds a NUL byte";
    return "";
}

// A colon in host marks an IPv6 address, bracketed here so that its own colons are not mistaken
// for the one before the port.
std::string host_port(const std::string &host, int port)
{
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port > 0 ? port : 445);
}

std::string share_path(const Address &a)
{
    if (a.share.empty())
        return "";
    return a.path.empty() ? a.share : a.share + "/" + a.path;
}

bool split_pattern(const std::string &path, std::string *folder, std::string *pattern)
{
    size_t slash = path.rfind('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.find_first_of("*?") == std::string::npos)
        return false;
    *folder = slash == std::string::npos ? "" : path.substr(0, slash);
    *pattern = last;
    return true;
}

} // namespace vdtool
