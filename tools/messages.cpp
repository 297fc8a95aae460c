// The sentence that explains a failure to the user before the library's own
// message: a refused logon, a missing share or file, a server that does not
// answer.
#include "cli.h"

#include "vdsmb3c.h"

namespace vdtool {
namespace {

// One row of a table that is used in two ways: is_logon_status looks only at the status, while
// failure_sentence also returns the text.
struct StatusSentence {
    unsigned status;
    const char *text;
};

// Statuses of a refused logon (MS-ERREF 2.3.1): the exit code is the
// authentication one whatever class the library gives them.
const StatusSentence kLogon[] = {
    {0xC000006Du, "wrong user name or password"},
    {0xC0000064u, "wrong user name or password"},
    {0xC000006Au, "wrong user name or password"},
    {0xC0000234u, "the account is locked out (too many failed logons)"},
    {0xC0000072u, "the account is disabled"},
    {0xC0000193u, "the account has expired"},
    {0xC0000071u, "the password has expired and must be changed"},
    {0xC0000224u, "the password must be changed before the account can log on"},
    {0xC000006Fu, "the account may not log on at this time of day"},
    {0xC0000070u, "the account may not log on from this computer"},
    {0xC000006Eu, "the account may not log on this way (an account restriction, such as an empty "
                  "password)"},
    {0xC000015Bu, "the account may not log on over the network"},
    {0xC0000418u, "the server does not accept NTLM logons"},
    {0xC0000413u, "the server's firewall refused the logon"},
    {0xC000005Eu, "the server cannot reach a domain controller to check the logon"},
};

// The comparison is case-sensitive. The callers pass pieces of the library's messages, so a change
// to that wording changes which sentence is chosen.
bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

} // namespace

// Tells whether a status counts as a refused logon. ACCESS_DENIED is tested apart from the table
// because it has no fixed sentence: failure_sentence words it by the step that failed, and a row
// in kLogon would return before that choice.
bool is_logon_status(unsigned status)
{
    for (const StatusSentence &r : kLogon)
        if (r.status == status)
            return true;
    return status == 0xC0000022u; // ACCESS_DENIED
}

bool is_guest_refusal(const std::string &msg) { return contains(msg, "only as a guest"); }

std::string failure_sentence(const FailureContext &c, int code, unsigned status,
                             const std::string &msg)
{
    // Refusals the library decides itself, without a server status.
    if (is_guest_refusal(msg))
        return "the server would take " + quoted(c.user) +
               " only as a guest, without checking the password (--insecure-guest accepts it)";
    if (contains(msg, "granted only a guest session"))
        return "the server accepts " + quoted(c.user) +
               " only as a guest, and a guest session cannot be signed while signing is "
               "required (check the user name and password)";
    // Samba's "server smb encrypt = desired" sets ENCRYPT_DATA on guest
    // and anonymous sessions too, which have no key to encrypt with.
    if (contains(msg, "for a guest session") && contains(msg, "encryption"))
        return "the server asks for this session to be encrypted, which a guest session cannot do: "
               "it has no key (log on with a user name: -U USER)";

    if (code == VDSMB3C_E_NETWORK && status == 0) {
        std::string hp = host_port(c.host, c.port);
        if (contains(msg, "cannot connect") || contains(msg, "cannot reconnect"))
            return "cannot reach " + hp;
        // The library names the time it waited: "did not answer within 2 s".
        const std::string within = "did not answer within ";
        size_t w = msg.find(within);
        if (w != std::string::npos) {
            size_t b = w + within.size(), e = msg.find_first_of(");,", b);
            return hp + " did not answer within " + msg.substr(b, e == std::string::npos ? e : e - b);
        }
        if (contains(msg, "closed the connection without answering") || contains(msg, "before the server answered"))
            return hp + " ended the connection without an answer";
        if (contains(msg, "timed out") || contains(msg, "no answer") || contains(msg, "no reply within")) {
            if (c.waited >= 25.0)
                return "no answer from " + hp + " within 30 s";
            return hp + " stopped answering";
        }
        return "the connection to " + hp + " failed";
    }

    for (const StatusSentence &r : kLogon)
        if (r.status == status)
            return r.text;

    // A refused TREE_CONNECT names its share ("TREE_CONNECT IPC$ ...") when
    // it is not the address's own: the share list's IPC$, for one.
    std::string share = c.share;
    const std::string tc = "TREE_CONNECT ";
    size_t t = msg.find(tc);
    if (t != std::string::npos) {
        size_t b = t + tc.size(), e = msg.find_first_of(" :", b);
        if (e != std::string::npos && e > b && (msg[e] == ':' || msg.compare(e, 2, " (") == 0))
            share = msg.substr(b, e - b);
    }
    std::string what = c.subject.empty() ? share : c.subject;
    switch (status) {
    case 0xC0000022u: // ACCESS_DENIED
        if (contains(msg, "SESSION_SETUP"))
            return c.user.empty() ? "the server refuses guest logons (give a user: -U USER)"
                                  : "access denied: the server refused the logon of " + quoted(c.user);
        // Over SMB 2.x a share that requires encryption refuses the tree
        // connect with ACCESS_DENIED (Samba does): it is the dialect.
        if (contains(msg, "TREE_CONNECT") && c.dialect > 0 && c.dialect < 0x0300)
            return "the share " + quoted(share) + " needs encryption, which takes SMB 3; this session is SMB " +
                   (c.dialect == 0x0202 ? "2.0.2" : "2.1") + " (leave out --dialects 2)";
        if (contains(msg, "TREE_CONNECT IPC$"))
            return "access denied: " + (c.user.empty() ? std::string("a guest") : quoted(c.user)) +
                   " may not use the share \"IPC$\", through which the server lists its shares";
        if (contains(msg, "TREE_CONNECT"))
            return "access denied: " + (c.user.empty() ? std::string("a guest") : quoted(c.user)) +
                   " may not use the share " + quoted(share);
        return "access denied to " + quoted(what);
    case 0xC00000CCu: // BAD_NETWORK_NAME
        return "the server has no share " + quoted(share);
    case 0xC0000034u: // OBJECT_NAME_NOT_FOUND
    case 0xC000000Fu: // NO_SUCH_FILE
        if (contains(msg, "TREE_CONNECT"))
            return "the server has no share " + quoted(share);
        return quoted(what) + " does not exist";
    case 0xC000003Au: // OBJECT_PATH_NOT_FOUND
        return "a folder on the way to " + quoted(what) + " does not exist";
    case 0xC00000BAu: // FILE_IS_A_DIRECTORY
        return quoted(what) + " is a folder";
    case 0xC0000103u: // NOT_A_DIRECTORY
        return quoted(what) + " is a file, not a folder";
    case 0xC0000043u: // SHARING_VIOLATION
        return quoted(what) + " is in use and cannot be opened now";
    case 0xC000035Cu: // NETWORK_SESSION_EXPIRED
        return "the server ended the session because it expired";
    case 0xC0000203u: // USER_SESSION_DELETED
        return "the server ended the session";
    case 0xC00000C9u: // NETWORK_NAME_DELETED
        return "the server closed the share " + quoted(share);
    case 0xC00000CAu: // NETWORK_ACCESS_DENIED
        return "the server refuses network access to " + quoted(what);
    default:
        return "";
    }
}

// Rewrites an IPv6 host and port in a library message to the bracketed form. With host "::1" and
// port 445, "cannot connect to ::1:445" becomes "cannot connect to [::1]:445". Names and IPv4
// addresses contain no colon, so their messages come back unchanged.
std::string bracket_hosts(const std::string &msg, const std::string &host, int port)
{
    if (host.find(':') == std::string::npos)
        return msg;
    // A port of 0 or less stands for the default, 445, so that the text searched for matches a
    // message that shows the real port.
    std::string bare = host + ":" + std::to_string(port > 0 ? port : 445);
    std::string out = msg;
    for (size_t p = out.find(bare); p != std::string::npos; p = out.find(bare, p)) {
        // A match right behind an opening bracket is left alone and skipped, so that no second
        // bracket is added.
        if (p > 0 && out[p - 1] == '[') {
            p += bare.size();
            continue;
        }
        std::string b = host_port(host, port);
        out.replace(p, bare.size(), b);
        // Continues behind the inserted text, so the search moves forward with every replacement
        // and the loop ends.
        p += b.size();
    }
    return out;
}

} // namespace vdtool
