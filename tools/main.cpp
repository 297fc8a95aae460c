// vdsmb3c - check an SMB2/SMB3 server or fetch a file from it.
#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vdsmb3c.h"

#ifndef VDSMB3C_TOOL_VERSION
// Used when the build does not define the macro, so that --version still compiles and prints
// "vdsmb3c unknown (library ...)".
#define VDSMB3C_TOOL_VERSION "unknown"
#endif

namespace vdtool {
namespace {

// Adjacent literals join into one string, so each line needs its own \n. The text holds percent
// signs ("%20", "%2A") and must be written with fputs; as a printf format those would be read as
// conversions. It is also where the exit codes 0 to 6 and the order of the password sources are
// promised to users, and nothing ties it to the parser in run: a changed option has to be changed
// here by hand.
const char kOverview[] =
    "NAME\n"
    "    vdsmb3c - check an SMB2/SMB3 server or fetch a file from it\n"
    "\n"
    "SYNOPSIS\n"
    "    vdsmb3c [OPTIONS] COMMAND [COMMAND OPTIONS] ADDRESS ...\n"
    "    vdsmb3c COMMAND --help        (or: vdsmb3c help COMMAND)\n"
    "\n"
    "COMMANDS\n"
    "    shares [--json] ADDRESS      list the server's shares\n"
    "    ls [-l] [-a] [-R] [--json] [--server-order] ADDRESS\n"
    "                                 list a folder (folders first; sizes, times: -l),\n"
    "                                 what a pattern matches, or a tree with -R\n"
    "    stat [--json] ADDRESS        type, size and time of a file, folder or share\n"
    "    cat ADDRESS                  write a file to standard output\n"
    "    get [--offset N | -c] [--force] [-q] ADDRESS [DEST]\n"
    "                                 fetch a file (resumable, progress bar on a terminal)\n"
    "    get -R [-c | -u] [--force] [-q] ADDRESS [DEST]\n"
    "                                 copy a folder with its files and sub-folders\n"
    "    get [-R] [-u] 'smb://host/share/folder/*.srt' [DEST]\n"
    "                                 fetch the files of one folder a pattern matches\n"
    "    info [--json] ADDRESS        what the session negotiated (dialect, signing, ...)\n"
    "    validate [--json] ADDRESS    check the settings the way a media host does\n"
    "    selftest                     run the library's cryptographic self-test\n"
    "    discover [--json]            list the servers on the local network\n"
    "\n"
    "ADDRESS\n"
    "    smb://[domain;]user@host[:port]/share/path\n"
    "    smbclient's forms \\\\host\\share\\path and //host/share/path are accepted too\n"
    "    (taken literally, without percent escapes; quote the backslashes in a shell).\n"
    "    Without \"user@\" (and without -U or -A) the tool logs on as guest. The port\n"
    "    defaults to 445; an IPv6 address goes in brackets (smb://[::1]:4445/share).\n"
    "    Characters may be written as percent escapes (%20 for a space; a literal % is\n"
    "    %25). An address never carries a password.\n"
    "    With --fake TREE.json the host is \"fake\" (smb://alice@fake/media/Movies), and\n"
    "    the short form share/path (a guest logon) is accepted too.\n"
    "\n"
    "PATTERNS\n"
    "    For ls and get the last name of ADDRESS may be a pattern: \"*\" stands for any\n"
    "    run of characters (also none), \"?\" for one byte, any other character for\n"
    "    itself, ASCII letters without regard to case; the whole name must match. It\n"
    "    is the library's rule (vdsmb3c_name_match), the one its folder patterns use.\n"
    "    Only the last name may hold one, and it matches the entries of that one\n"
    "    folder (smbclient's mget; -R also copies the folders it matches). Quote the\n"
    "    address so that the shell does not expand the pattern against local files:\n"
    "    vdsmb3c get 'smb://nas/media/Films/*.srt' /tmp/. A Windows name cannot hold\n"
    "    \"*\" or \"?\", so they are always pattern characters (also as %2A and %3F).\n"
    "\n"
    "PASSWORD\n"
    "    For a logon with a user, the password is taken, in this order, from the\n"
    "    credentials file of -A, from the first line of the file given with\n"
    "    --password-file (\"-\" reads standard input), from the environment variable\n"
    "    VDSMB3C_PASSWORD (removed from the environment once read), from PASSWD, from\n"
    "    USER=user%password (smbclient's forms), or from a prompt without echo on the\n"
    "    terminal. It is never taken from an argument, never printed and never\n"
    "    traced. USER (else LOGNAME) names the user only when PASSWD or its own\n"
    "    \"%password\" gives a password with it; otherwise the logon stays a guest's.\n"
    "\n"
    "OPTIONS\n"
    "    --fake TREE.json     run against the library's built-in fake server, loaded\n"
    "                         from the tree document TREE.json (host \"fake\")\n"
    "    -U, --user USER      log on as USER (also DOMAIN\\USER or USER@DOMAIN) when the\n"
    "                         address names no user; \"USER%PASSWORD\" is refused\n"
    "    -W, --workgroup DOM  the domain of the user, when nothing else gives one\n"
    "    -N, --no-pass        log on as guest, no password (no user may be named)\n"
    "    -p, --port PORT      the server's port (as smb://host:PORT/ gives it)\n"
    "    -A, --authentication-file FILE\n"
    "                         an smbclient credentials file: lines \"username = USER\",\n"
    "                         \"password = PASSWORD\", \"domain = DOMAIN\" (\"#\" starts a\n"
    "                         comment); refused unless only its owner may read it\n"
    "                         (chmod 600); the address's user and -U come first\n"
    "    --password-file FILE read the password from the first line of FILE\n"
    "    --dialects SET       dialects to offer: 2 (2.0.2, 2.1), 30 (3.0, 3.0.2), 300,\n"
    "                         302, 311 or default (3.1.1, 3.0.2, 3.0, 2.1); sets\n"
    "                         VDSMB3C_DIALECTS for the library\n"
    "    --insecure-guest     go on when the server takes the user's logon only as a\n"
    "                         guest (it did not check the password; Windows calls this\n"
    "                         an insecure guest logon); sets VDSMB3C_INSECURE_GUEST for\n"
    "                         the library. The session is then a guest session: not\n"
    "                         signed, and info says \"guest session: yes\"\n"
    "    --trace              the library's trace lines on standard error (sets\n"
    "                         VDSMB3C_TRACE); they never show a password or key\n"
    "    --timeout SECONDS    end the whole command after SECONDS (counted from after\n"
    "                         the password prompt) with exit code 2; without it, the\n"
    "                         library's own limit of 30 s for connecting and for each\n"
    "                         reply still applies (\"HOST:PORT did not answer within\n"
    "                         30 s\"; VDSMB3C_TIMEOUT_MS changes it)\n"
    "    -h, --help           this text; COMMAND --help for a command's page\n"
    "    --version            the tool's and the library's version\n"
    "\n"
    "ENVIRONMENT\n"
    "    VDSMB3C_PASSWORD     the password (see PASSWORD)\n"
    "    PASSWD, USER, LOGNAME  smbclient's password and user (see PASSWORD)\n"
    "    VDSMB3C_TRACE, VDSMB3C_DIALECTS, VDSMB3C_INSECURE_GUEST and the library's other variables (see\n"
    "    docs/settings.md) are read by the library as usual.\n"
    "\n"
    "EXIT STATUS\n"
    "    0  success\n"
    "    1  usage: bad arguments or address, a path or tree document the library refuses\n"
    "    2  network: the server cannot be reached, the connection broke, or --timeout\n"
    "    3  authentication: the logon was refused or access denied\n"
    "    4  not found: no such share, folder or file\n"
    "    5  protocol or other library failure (also a failed self-test)\n"
    "    6  local: a file of this machine could not be read, written or used (also a\n"
    "       refused credentials file or a symbolic link in the destination)\n"
    "    Failures are reported on standard error as one line: a sentence for the common\n"
    "    cases (\"wrong user name or password\", \"the server has no share ...\", \"... is a\n"
    "    folder\", \"HOST:PORT did not answer within 30 s\", ...), then the library's\n"
    "    message with the server's status name when a server status caused it. An IPv6\n"
    "    host is written [::1]:445.\n"
    "\n"
    "EXAMPLES\n"
    "    vdsmb3c shares smb://alice@nas.local/\n"
    "    vdsmb3c ls -l smb://alice@nas.local/media/Movies\n"
    "    vdsmb3c get smb://alice@nas.local/media/Movies/film.mkv /tmp/\n"
    "    vdsmb3c -A ~/.smbcred get -R //nas.local/media/Movies /tmp/\n"
    "    vdsmb3c ls -R smb://alice@nas.local/media/Series\n"
    "    vdsmb3c get 'smb://alice@nas.local/media/Films/*.srt' /tmp/\n"
    "    vdsmb3c -U 'WORKGROUP\\alice' ls '\\\\nas.local\\media'\n"
    "    vdsmb3c --fake examples/demo-tree.json ls -l media\n";

// One help page. Both pointers refer to text that lives as long as the program, so a Page owns
// nothing and can be handed out by address.
struct Page {
    const char *name;
    const char *text;
};

// The table does two jobs: it holds the text for COMMAND --help, and through find_page it decides
// which command words run accepts at all. A command missing here is reported as unknown even if
// run has a branch for it. The page of discover is not in the table; find_page adds it from
// kDiscoverPage.
const Page kPages[] = {
    {"shares",
     "NAME\n"
     "    vdsmb3c shares - list the shares of a server\n"
     "\n"
     "SYNOPSIS\n"
     "    vdsmb3c [OPTIONS] shares [--json] ADDRESS\n"
     "\n"
     "DESCRIPTION\n"
     "    Logs on to the server of ADDRESS (its share and path are ignored) and lists\n"
     "    its disk shares through srvsvc over IPC$, one name a line, in the server's\n"
     "    order. IPC$, ADMIN$, C$ and print$ are left out.\n"
     "\n"
     "OPTIONS\n"
     "    --json    the names as one JSON array\n"
     "\n"
     "EXAMPLES\n"
     "    vdsmb3c shares smb://nas.local/\n"
     "    VDSMB3C_PASSWORD=... vdsmb3c shares smb://WORKGROUP;alice@192.168.1.20/\n"},
    {"ls",
     "NAME\n"
     "    vdsmb3c ls - list a folder\n"
     "\n"
     "SYNOPSIS\n"
     "    vdsmb3c [OPTIONS] ls [-l] [-a] [-R] [--json] [--server-order] ADDRESS\n"
     "\n"
     "DESCRIPTION\n"
     "    Lists the folder that ADDRESS names (the share's top folder when the address\n"
     "    ends at the share; the shares themselves when it names only the server).\n"
     "    Folders come first, marked with a trailing \"/\", then files; each group is\n"
     "    sorted by name. Entries whose names begin with \"$\", \".\" or \"@\" are hidden:\n"
     "    the library counts them and does not list them unless -a is given. On a\n"
     "    terminal, control characters in names are shown escaped (\\n, \\t, \\x1b,\n"
     "    \\u009b, ...), as in every other line the tool prints there.\n"
     "    A folder holds at most 50000 listed entries: when it has more, the first\n"
     "    50000 are shown and a line on standard error says how many were left out\n"
     "    (\"listing of SHARE/PATH cut at 50000 entries: N more entries not listed\").\n"
     "    When the last name of ADDRESS is a pattern (see vdsmb3c --help, PATTERNS),\n"
     "    only the entries of that folder it matches are listed (hidden ones with -a);\n"
     "    none matching ends with exit code 4.\n"
     "    With -R, the folder and every folder below it are listed: \"SHARE/PATH:\",\n"
     "    then its entries as -l prints them (folders first, each group by name), a\n"
     "    blank line, and so on for each sub-folder in that order; a last line totals\n"
     "    the folders, files, bytes and hidden entries. The walk goes at most 64\n"
     "    folders below ADDRESS and lists at most 500000 entries in all; a folder\n"
     "    below that depth, a cut folder, or the end of the 500000 is said on standard\n"
     "    error, and the total line then ends \"the listing was cut (see above)\".\n"
     "\n"
     "OPTIONS\n"
     "    -l                  long form: type (d folder, - file), size (human-readable,\n"
     "                        1024-based), last write time (local time), name; then a\n"
     "                        total line with the numbers of folders, files and hidden\n"
     "                        entries\n"
     "    -a, --all           list hidden entries too (marked h after the type with -l,\n"
     "                        \"hidden\":true with --json)\n"
     "    -R, --recursive     list the tree below the folder (see above); with --json\n"
     "                        each folder entry holds its own \"items\" and \"hidden\" (and\n"
     "                        \"truncated\" when cut), and the document ends with\n"
     "                        \"folders\", \"files\", \"bytes\", \"hidden_total\" (and\n"
     "                        \"tree_truncated\":true when anything was cut)\n"
     "    --json              {\"path\":..,\"items\":[..],\"hidden\":N}, the items as the\n"
     "                        library reports them (exact sizes, times in milliseconds);\n"
     "                        a cut listing adds \"truncated\":true and \"not_listed\":N\n"
     "    --server-order      keep the order in which the server sent the entries\n"
     "\n"
     "EXAMPLES\n"
     "    vdsmb3c ls -l smb://alice@nas.local/media/Movies\n"
     "    vdsmb3c ls --json smb://nas.local/public\n"
    "    vdsmb3c ls -R smb://alice@nas.local/media/Series\n"
    "    vdsmb3c ls -l 'smb://alice@nas.local/media/Movies/*.mkv'\n"},
    {"stat",
     "NAME\n"
     "    vdsmb3c stat - describe a file, folder or share\n"
     "\n"
     "SYNOPSIS\n"
     "    vdsmb3c [OPTIONS] stat [--json] ADDRESS\n"
     "\n"
     "DESCRIPTION\n"
     "    Prints the path, the type, the size in bytes, the last write time and, for\n"
     "    folders and shares, the number of entries (and of hidden ones) of what\n"
     "    ADDRESS names. The entry is looked up in its folder's listing; a hidden\n"
     "    entry, which listings leave out, is opened instead (its time is then\n"
     "    unknown). A folder whose listing was cut at 50000 entries says so (\"more\n"
     "    than 50000: the listing was cut at 50000, N more entries not listed\"). A\n"
     "    missing entry gives the sentence the other commands give (\"... does not\n"
     "    exist\").\n"
     "\n"
     "OPTIONS\n"
     "    --json    the entry as the library's listing reports it\n"
     "\n"
     "EXAMPLES\n"
     "    vdsmb3c stat smb://alice@nas.local/media/Movies/film.mkv\n"},
    {"cat",
     "NAME\n"
     "    vdsmb3c cat - write a file to standard output\n"
     "\n"
     "SYNOPSIS\n"
     "    vdsmb3c [OPTIONS] cat ADDRESS\n"
     "\n"
     "DESCRIPTION\n"
     "    Reads the whole file ADDRESS names, 4 MiB a step with several READs in\n"
     "    flight (vdsmb3c_read_full), and writes it to standard output unchanged.\n"
     "\n"
     "EXAMPLES\n"
     "    vdsmb3c cat smb://nas.local/public/README.txt\n"
     "    vdsmb3c cat smb://alice@nas.local/media/film.mkv | sha256sum\n"},
    {"get",
     "NAME\n"
     "    vdsmb3c get - fetch a file\n"
     "\n"
     "SYNOPSIS\n"
     "    vdsmb3c [OPTIONS] get [--offset N | -c] [--force] [-q] ADDRESS [DEST]\n"
     "    vdsmb3c [OPTIONS] get -R [-c | -u] [--force] [-q] ADDRESS [DEST]\n"
    "    vdsmb3c [OPTIONS] get [-R] [-c | -u] [--force] [-q] [-a] 'ADDRESS/PATTERN' [DEST]\n"
     "\n"
     "DESCRIPTION\n"
     "    Copies the file ADDRESS names to DEST: by default the file's name in the\n"
     "    current folder; into DEST when DEST is a folder; to standard output when\n"
     "    DEST is \"-\". The folder DEST goes into must exist (\"the folder ... does not\n"
     "    exist\"); it is opened before the tool connects and the file is made in it\n"
     "    by name once the server has opened the remote file. A new file is created\n"
     "    only where nothing is (an existing file is not replaced without --force: the\n"
     "    command ends with exit code 6 and changes nothing); --force writes a\n"
     "    temporary file .vdsmb3c-XXXXXXXXXXXX beside DEST and renames it over DEST\n"
     "    when the whole file is in (a failure removes it and leaves DEST as it was);\n"
     "    -c and --offset continue an existing regular file. A symbolic link where a\n"
     "    file or folder is to be written is never followed: the command ends with\n"
     "    exit code 6 (\"... is a symbolic link\"), also when the link appears while\n"
     "    the tool logs on. A FIFO or a device named as DEST (/dev/null) is written as\n"
     "    it is. A folder as ADDRESS is refused (\"... is a folder\"): use -R. When the\n"
     "    transfer fails part way, DEST keeps what arrived and the message tells the\n"
     "    offset to continue from.\n"
     "    With -R, ADDRESS names a folder (or a share) and the whole tree under it is\n"
     "    copied: to DEST/NAME when DEST is a folder, else to DEST (default: NAME in the\n"
     "    current folder); local folders are created as needed, each opened without\n"
     "    following a link. Names from the server that cannot be local names (\".\",\n"
     "    \"..\", holding \"/\" or a control character, longer than 255 bytes) are\n"
     "    skipped with a line each and counted. Hidden entries (names\n"
     "    starting with \"$\", \".\" or \"@\") are left out, as listings leave them out,\n"
     "    and counted. One line per file (a progress bar on a terminal), then a\n"
     "    summary line (\"copied 3 files in 2 folders to DEST: 1.5M (1572864 bytes) in\n"
     "    0:02\"); the first failure ends the copy. The walk goes at most 64 folders\n"
     "    deep and 500000 entries in all. Each file copied this way gets the server's\n"
     "    last write time, by which -u knows it again.\n"
     "    A pattern as the last name of ADDRESS (see vdsmb3c --help, PATTERNS) fetches\n"
     "    the files of that folder it matches into DEST, a folder (default: the\n"
     "    current one), as -R copies files; folders it matches only with -R.\n"
     "    Every early end says what DEST keeps and the command that continues:\n"
     "    a failure, --timeout (\"vdsmb3c: timed out after N s\") and Ctrl-C\n"
     "    (\"vdsmb3c: get: interrupted\", exit code 130) print\n"
     "    \"vdsmb3c: get: DEST keeps the first N bytes; continue with: COMMAND\" (the\n"
     "    tool's own command line with -c, or -u for a tree or a pattern); with\n"
     "    --force the temporary file is removed and DEST \"is left as it was\".\n"
     "    On a terminal a progress bar with rate and time left is drawn on standard\n"
     "    error, and a last line tells the time taken; when standard error is not a\n"
     "    terminal the command prints nothing on success.\n"
     "\n"
     "OPTIONS\n"
     "    --offset N       continue a transfer: DEST already holds the first N bytes\n"
     "                     (it must exist and be at least that long); the bytes from\n"
     "                     N on are read and written at N (for DEST \"-\": only the\n"
     "                     bytes from N on are written)\n"
     "    -c, --continue   the same with N = the current length of DEST (0 when DEST\n"
     "                     does not exist yet); a DEST longer than the file is\n"
     "                     refused with exit code 6\n"
     "    -u, --update     with -R or a pattern: skip each file that is complete\n"
     "                     (same size and last write time as on the server),\n"
     "                     continue one that is shorter, replace any other (through\n"
     "                     a temporary file), fetch a missing one\n"
     "    --force          replace existing files (through a temporary file)\n"
     "    -R, --recursive  copy a folder tree\n"
     "    -q, --quiet      no progress bar (and with -R no lines per file or summary)\n"
    "    -a, --all        with -R or a pattern: hidden entries too\n"
     "\n"
     "EXAMPLES\n"
     "    vdsmb3c get smb://alice@nas.local/media/film.mkv /tmp/\n"
     "    vdsmb3c get -c smb://alice@nas.local/media/film.mkv /tmp/film.mkv\n"
     "    vdsmb3c get -R smb://alice@nas.local/media/Series/Season1 /tmp/\n"
    "    vdsmb3c get -R -u smb://alice@nas.local/media/Series/Season1 /tmp/\n"
    "    vdsmb3c get 'smb://alice@nas.local/media/Films/*.srt' /tmp/\n"},
    {"info",
     "NAME\n"
     "    vdsmb3c info - show what a session negotiates\n"
     "\n"
     "SYNOPSIS\n"
     "    vdsmb3c [OPTIONS] info [--json] ADDRESS\n"
     "\n"
     "DESCRIPTION\n"
     "    Logs on, enumerates the shares (which also runs the negotiate validation of\n"
     "    SMB 3.0 and 3.0.2) and prints the library's session report: dialect,\n"
     "    signing and its algorithm, the cipher and whether traffic is encrypted, the\n"
     "    3.1.1 preauthentication integrity, the negotiate validation, whether the\n"
     "    server made it a guest session, the start of the server GUID, the largest\n"
     "    read, the number of shares, and the request frames sent. When ADDRESS names\n"
     "    a share, the share is connected as well, and a \"share:\" line tells whether\n"
     "    it requires encryption (the \"encrypted\" line then says yes).\n"
     "\n"
     "OPTIONS\n"
     "    --json    the library's session report document as it is\n"
     "\n"
     "EXAMPLES\n"
     "    vdsmb3c --dialects 302 info smb://alice@nas.local/\n"},
    {"validate",
     "NAME\n"
     "    vdsmb3c validate - check settings the way a media host does\n"
     "\n"
     "SYNOPSIS\n"
     "    vdsmb3c [OPTIONS] validate [--json] ADDRESS\n"
     "\n"
     "DESCRIPTION\n"
     "    Builds the settings document a host stores for this server (HostName,\n"
     "    Port, DomainName, UserName, Password, and the share and path of ADDRESS as\n"
     "    Path) and runs the content handler's validate operation (vdrch_get()->\n"
     "    validate): it connects, enumerates the shares and answers with\n"
     "    {\"RuntimeType\":\"SMB2\",\"ID\":\"...\"}. The share and the path of ADDRESS are\n"
     "    then checked on a session of their own (a folder or a file must be there);\n"
     "    only when both hold is the result printed: \"valid: HOST:PORT answers, the\n"
     "    logon of \"USER\" holds, SHARE/PATH found\" and \"id: ...\", or with --json the\n"
     "    handler's answer as it is. A failure prints the\n"
     "    handler's error document's message; the exit code follows the handler's\n"
     "    code (settings refused: 1, network: 2, authentication: 3, no shares or not\n"
     "    found: 4, other: 5).\n"
     "\n"
     "OPTIONS\n"
     "    --json    the handler's answer document as it is\n"
     "\n"
     "EXAMPLES\n"
     "    vdsmb3c validate smb://alice@nas.local/media\n"},
    {"selftest",
     "NAME\n"
     "    vdsmb3c selftest - run the cryptographic self-test\n"
     "\n"
     "SYNOPSIS\n"
     "    vdsmb3c selftest\n"
     "\n"
     "DESCRIPTION\n"
     "    Runs the library's known-answer tests of its hashes, MACs, key derivations\n"
     "    and ciphers. Needs no server. Exit code 0 when every vector holds, 5 with\n"
     "    the number of the first failing vector otherwise.\n"},
};

// Looks a command word up by exact, case-sensitive comparison and returns nullptr for a word
// without a page. run calls it both to print help and to test whether a command exists. "help" has
// no page of its own, so "vdsmb3c help help" ends as an unknown command.
const Page *find_page(const std::string &name)
{
    for (const Page &p : kPages)
        if (name == p.name)
            return &p;
    // Static, because its address is returned: the pointer must stay valid after the function
    // ends, as those into kPages do.
    static const Page discover = {"discover", kDiscoverPage};
    return name == discover.name ? &discover : nullptr;
}

// Reads a plain decimal count into *out, with max itself still accepted: for max 65535, "65535"
// passes and "65536" does not. An empty string, a sign, a blank, a suffix such as "4M" or a hex
// prefix makes it return false. On failure *out is left untouched, so a caller must not read it
// then.
bool parse_count(const std::string &s, long long max, long long *out)
{
    if (s.empty() || s.size() > 19)
        return false;
    long long v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        // Builds the number from the left: for "4096" v goes 4, 40, 409, 4096. Leading zeros
        // change nothing, so "0445" is 445 and not octal.
        v = v * 10 + (c - '0');
    }
    if (v > max)
        return false;
    *out = v;
    return true;
}

// Port 0 is refused as well as anything above 65535. run relies on this: a port of 0 in Options or
// Address stands for "none given" there, so no user input may produce it.
bool parse_port(const std::string &s, int *out)
{
    long long v;
    // v has no value when parse_count fails; the order of the two tests keeps it from being read
    // in that case. After both, v lies in 1 to 65535 and the cast below loses nothing.
    if (!parse_count(s, 65535, &v) || v < 1)
        return false;
    *out = (int)v;
    return true;
}

// Reports a mistake in the command line and returns the exit status for it, so that callers can
// write "return usage(...)" in one step. The message goes to standard error, which keeps it out of
// output that is piped or saved.
int usage(const std::string &msg)
{
    // The message often quotes what the user typed, so it is passed as an argument and not as the
    // format: a "%" in it is printed as it is.
    fprintf(stderr, "vdsmb3c: %s\nTry \"vdsmb3c --help\".\n", msg.c_str());
    return EXIT_USAGE;
}

} // namespace

// Turns the command line into an exit status in a fixed order: read all arguments, answer
// --version and help, check the command and its options, set the library's environment variables,
// parse the address, settle the user and password, then call one cmd_ function. Each stage relies
// on the ones before it. Since the arguments are read to the end first, an unknown option is an
// error even beside --help, while "ls --help" needs no address.
int run(int argc, char **argv)
{
    Options o;
    std::string cmd;
    std::vector<std::string> pos;
    bool help = false, version = false, trace = false, insecure_guest = false;
    std::string dialects;
    bool have_dialects = false;
    // Holds one fixed spelling per option, whichever form was typed: --quiet and -q are both
    // stored as "-q". The check against kAllowed compares these strings, so a new command option
    // must be pushed here under the spelling used in that table. Options that go with every
    // command are not recorded.
    std::vector<std::string> used; // command options seen, checked below

    // The index also moves inside the body: "--", the take helper and the letters -U, -W, -A and
    // -p consume further arguments by advancing i. Options may stand before or after the command
    // word, because what is not an option is sorted out separately.
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // After "--" everything is positional, which is how a DEST beginning with "-" can be
        // given. These words go to pos even when no command was seen yet, so "vdsmb3c -- ls" has
        // no command and gets the overview.
        if (arg == "--") {
            for (i++; i < argc; i++)
                pos.push_back(argv[i]);
            break;
        }
        // A lone "-" is shorter than two characters and counts as a word, not an option; get needs
        // that for DEST "-", standard output. The length test also guarantees that arg[1], read
        // further down, exists. The first such word is the command, the later ones are its
        // arguments.
        if (arg.size() < 2 || arg[0] != '-') {
            if (cmd.empty())
                cmd = arg;
            else
                pos.push_back(arg);
            continue;
        }
        std::string name = arg, value;
        bool inline_value = false;
        if (arg.compare(0, 2, "--") == 0) {
            // Splits at the first "=", so "--user=a=b" gives the name "--user" and the value
            // "a=b". With "--user=" the value is empty but still counts as given, and the next
            // argument is not taken in its place.
            size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                value = arg.substr(eq + 1);
                inline_value = true;
            }
        }
        // Tested after the split at "=", so "--password=x" is caught like "--password x". The
        // message names the option's rule and the accepted ways but never repeats the value, which
        // would put the password on the screen or in a log.
        if (name == "--password" || name == "--pass") {
            fprintf(stderr, "vdsmb3c: passwords are never taken from the command line; %s\n",
                    kPasswordWays);
            return EXIT_USAGE;
        }
        // Fetches the value of a long option: the part after "=" if there was one, else the next
        // argument, which it consumes by advancing the loop's i. The next argument is taken
        // whatever it looks like, so "--user -l" names a user "-l". It returns false when the
        // command line ends first.
        auto take = [&](std::string *dst) -> bool {
            if (inline_value) {
                *dst = value;
                return true;
            }
            if (i + 1 >= argc)
                return false;
            *dst = argv[++i];
            return true;
        };
        // This list and the chain of branches below must agree. The last branch has no test and
        // treats what is left as --offset, so a name added here without a branch of its own would
        // have its value read as a byte count.
        bool needs_value = name == "--fake" || name == "--password-file" || name == "--dialects" ||
                           name == "--timeout" || name == "--offset" || name == "--user" ||
                           name == "--workgroup" || name == "--authentication-file" || name == "--port";
        // Comes before the option is looked up, so "--json=1" is refused instead of losing its
        // value, and an unknown "--foo=1" gets this message too.
        if (!needs_value && inline_value)
            return usage("option " + std::string(name) + " takes no value");
        if (needs_value) {
            std::string v;
            if (!take(&v))
                return usage("option " + std::string(name) + " needs a value");
            if (name == "--fake") {
                o.fake_tree = v;
            } else if (name == "--user") {
                o.user = v;
            } else if (name == "--workgroup") {
                o.domain = v;
            } else if (name == "--authentication-file") {
                o.auth_file = v;
            } else if (name == "--port") {
                // Writes the same field as -p, so of several ports given as options the last one
                // counts. A port inside the address is compared with it later.
                if (!parse_port(v, &o.port))
                    return usage("--port takes a port number from 1 to 65535, not \"" + v + "\"");
            } else if (name == "--password-file") {
                o.password_file = v;
            } else if (name == "--dialects") {
                // The value is checked here but reaches the environment only after the whole
                // command line has been accepted.
                if (v != "2" && v != "30" && v != "300" && v != "302" && v != "311" && v != "default")
                    return usage("--dialects takes 2, 30, 300, 302, 311 or default, not \"" + std::string(v) + "\"");
                dialects = v;
                have_dialects = true;
            } else if (name == "--timeout") {
                long long t;
                // The bound of 86400 also makes the cast to int exact. A limit of 0 is refused
                // instead of being taken as "no limit".
                if (!parse_count(v, 86400, &t) || t < 1)
                    return usage("--timeout takes a number of seconds from 1 to 86400, not \"" + std::string(v) + "\"");
                o.timeout = (int)t;
            } else {
                long long off;
                // The largest offset accepted is 2^62, that is 4611686018427387904, half of what a
                // long long can count up to.
                if (!parse_count(v, (1LL << 62), &off))
                    return usage("--offset takes a byte count, not \"" + std::string(v) + "\"");
                o.offset = off;
                // Of the options that take a value this one alone belongs to a single command, so
                // it is the only one recorded for the check further down.
                used.push_back("--offset");
            }
            continue;
        }
        // Only noted here and answered after the loop, so that the command can come later: "--help
        // ls" shows the page of ls just as "ls --help" does. A lone -h is caught here; within a
        // cluster such as -lh the switch below handles it.
        if (name == "--help" || name == "-h") {
            help = true;
        } else if (name == "--version") {
            version = true;
        } else if (name == "--trace") {
            // The variable is set only once the command line has passed its checks, not here.
            trace = true;
        } else if (name == "--no-pass") {
            o.no_pass = true;
        } else if (name == "--insecure-guest") {
            insecure_guest = true;
        } else if (name == "--json") {
            o.json = true;
            used.push_back(name);
        } else if (name == "--server-order") {
            o.server_order = true;
            used.push_back("--server-order");
        } else if (name == "--force") {
            o.force = true;
            used.push_back("--force");
        } else if (name == "--recursive") {
            o.recursive = true;
            used.push_back("-R");
        } else if (name == "--all") {
            o.all = true;
            used.push_back("-a");
        } else if (name == "--quiet") {
            o.quiet = true;
            used.push_back("-q");
        } else if (name == "--continue") {
            o.resume = true;
            used.push_back("-c");
        } else if (name == "--update") {
            o.update = true;
            // A cluster must start with a single dash. Unknown names with two dashes fall through
            // to the last branch and are refused as a whole, not read letter by letter.
            used.push_back("-u");
        } else if (arg[1] != '-') {
            // clusters of one-letter flags: -lq; -U, -W, -A and -p take a
            // value, the rest of the cluster or the next argument (-Ualice,
            // -U alice)
            for (size_t k = 1; k < arg.size(); k++) {
                char f = arg[k];
                if (f == 'U' || f == 'W' || f == 'A' || f == 'p') {
                    // The value letters end a cluster. In "-lUalice" the l is a flag and the user
                    // is "alice"; in "-lU alice" nothing follows the U, so the next argument is
                    // used. In "-Ul" the l is therefore the user's name and not the flag.
                    std::string v = arg.substr(k + 1);
                    if (v.empty()) {
                        if (i + 1 >= argc)
                            return usage("option -" + std::string(1, f) + " needs a value");
                        v = argv[++i];
                    }
                    if (f == 'p') {
                        if (!parse_port(v, &o.port))
                            return usage("-p takes a port number from 1 to 65535, not \"" + v + "\"");
                    } else {
                        (f == 'U' ? o.user : f == 'W' ? o.domain : o.auth_file) = v;
                    }
                    // Leaves the loop over the letters, since the rest of the cluster was the
                    // value. The break statements in the switch below leave only the switch, and
                    // the loop goes on with the next letter.
                    break;
                }
                switch (f) {
                case 'l': o.long_format = true; used.push_back("-l"); break;
                case 'q': o.quiet = true; used.push_back("-q"); break;
                case 'c': o.resume = true; used.push_back("-c"); break;
                case 'u': o.update = true; used.push_back("-u"); break;
                case 'R': o.recursive = true; used.push_back("-R"); break;
                case 'a': o.all = true; used.push_back("-a"); break;
                case 'h': help = true; break;
                case 'N': o.no_pass = true; break;
                // The flags before the unknown letter are already set, which does not matter
                // because run ends here without using them.
                default: return usage("unknown option -" + std::string(1, f));
                }
            }
        } else {
            return usage("unknown option " + std::string(name));
        }
    }

    // Answered before help and before the command is looked at, so --version works without a
    // command and wins over --help.
    if (version) {
        printf("vdsmb3c %s (library %s)\n", VDSMB3C_TOOL_VERSION, vdsmb3c_version());
        return EXIT_OK;
    }
    // "help COMMAND" is turned into "COMMAND --help" and shares the code below. Words after the
    // first are dropped, so "help ls extra" still shows the page of ls.
    if (cmd == "help") {
        if (pos.empty()) {
            fputs(kOverview, stdout);
            return EXIT_OK;
        }
        cmd = pos[0];
        pos.clear();
        help = true;
    }
    if (help) {
        if (cmd.empty()) {
            fputs(kOverview, stdout);
            return EXIT_OK;
        }
        const Page *p = find_page(cmd);
        if (!p)
            return usage("unknown command \"" + std::string(cmd) + "\"");
        // fputs and not printf, since the text is not a format string. The same holds for the
        // overview above.
        fputs(p->text, stdout);
        return EXIT_OK;
    }
    // Nothing was asked for explicitly, so the overview goes to standard error with the usage
    // status. When help is requested it goes to standard output with EXIT_OK. A script that
    // forgets the command thus sees a failure and no stray output.
    if (cmd.empty()) {
        fputs(kOverview, stderr);
        return EXIT_USAGE;
    }
    // From here on cmd is one of the words find_page knows. The chain at the end of run depends on
    // this, as its last line has no test.
    if (!find_page(cmd))
        return usage("unknown command \"" + std::string(cmd) + "\"");

    // Options that belong to other commands are refused.
    static const struct {
        // Each list of commands begins and ends with a blank, because the search below looks for
        // the command with a blank on both sides. This keeps one name from being found inside a
        // longer one; a list written without the outer blanks would miss its first or last
        // command.
        const char *opt, *cmds;
    } kAllowed[] = {{"-l", " ls "}, {"--server-order", " ls "}, {"--json", " ls stat info shares validate discover "},
                    {"-q", " get "}, {"-c", " get "}, {"--offset", " get "}, {"--force", " get "},
                    {"-R", " ls get "}, {"-a", " ls get "}, {"-u", " get "}};
    // Runs after help, so "cat -l --help" still shows the page. For "cat -l" the text " cat " is
    // not found in " ls " and the command is refused. An option that was recorded but has no row
    // in kAllowed would pass for every command, so a new one needs its row.
    for (const std::string &u : used)
        for (const auto &al : kAllowed)
            if (u == al.opt && !strstr(al.cmds, (" " + cmd + " ").c_str()))
                return usage("option " + u + " does not apply to " + cmd);
    // An offset of 0 or more counts as given, so "--offset 0" conflicts with -c too. Both say
    // where to go on writing: -c takes the current length of DEST, --offset a number from the
    // user.
    if (o.resume && o.offset >= 0)
        return usage("get takes --offset or -c, not both");
    // A single offset cannot fit the many files of a tree, each of which may have arrived to a
    // different length.
    if (o.recursive && o.offset >= 0)
        return usage("get -R takes no --offset (-c continues each file)");
    // -u chooses between skipping, continuing and replacing from the size and time of each file,
    // and the other three options would force one of these choices on all of them.
    if (o.update && (o.resume || o.force || o.offset >= 0))
        return usage("get -u decides for each file (skip, continue or replace); it takes no -c, --force or --offset");
    if (!o.auth_file.empty() && !o.password_file.empty())
        return usage("-A and --password-file both give the password; use one");

    // The library takes these settings from the environment, so they are set before any cmd_
    // function runs. "default" removes a value inherited from the shell; without --dialects at all
    // the inherited value stays in force.
    if (have_dialects) {
        if (dialects == "default")
            unsetenv("VDSMB3C_DIALECTS");
        else
            setenv("VDSMB3C_DIALECTS", dialects.c_str(), 1);
    }
    // --trace and --insecure-guest can only switch a setting on. Leaving them out does not clear a
    // variable the shell already exported.
    if (trace)
        setenv("VDSMB3C_TRACE", "1", 1);
    if (insecure_guest)
        setenv("VDSMB3C_INSECURE_GUEST", "1", 1);

    // selftest and discover return before the code that needs an address and a logon, so they
    // never ask for a password. Because they skip it, they have to refuse stray arguments
    // themselves.
    if (cmd == "selftest") {
        if (!pos.empty())
            return usage("selftest takes no address");
        return cmd_selftest(o);
    }
    if (cmd == "discover") {
        if (!pos.empty())
            return usage("discover takes no address");
        return cmd_discover(o);
    }

    // get may have a second word, DEST; the other commands that reach this line take just the
    // address.
    size_t want_max = cmd == "get" ? 2 : 1;
    if (pos.empty())
        return usage("" + std::string(cmd) + " needs an address (smb://[domain;]user@host[:port]/share/path)");
    if (pos.size() > want_max)
        return usage("too many arguments for " + std::string(cmd));
    Address a;
    // An empty answer means the address was accepted and a is filled in; otherwise the answer is
    // the reason to print. The second argument tells the parser whether --fake was given, since
    // the short form share/path is accepted only with it.
    std::string why = parse_address(pos[0], !o.fake_tree.empty(), &a);
    if (!why.empty()) {
        fprintf(stderr, "vdsmb3c: %s\n", why.c_str());
        return EXIT_USAGE;
    }
    std::string pat_folder, pattern;
    // True only for get. For ls the first test already fails, so split_pattern is not called here
    // and pattern stays empty until the check of the pattern below calls it again.
    const bool pat = cmd == "get" && split_pattern(a.path, &pat_folder, &pattern);
    // The test for get is needed because ls takes -a as well, without any such condition. For get
    // the flag decides about hidden entries met in a folder, so it has no meaning for one file
    // named directly.
    if (o.all && cmd == "get" && !o.recursive && !pat)
        return usage("get -a goes with -R or a pattern");
    if (o.update && cmd == "get" && !o.recursive && !pat)
        return usage("get -u goes with -R or a pattern");
    // The pattern is tried on an empty name just to learn whether the library accepts it. A
    // negative result is a refusal; a pattern that merely does not match the empty name is fine.
    // Doing it here reports a bad pattern before any password is asked for or any server
    // contacted.
    if ((cmd == "get" || cmd == "ls") && split_pattern(a.path, &pat_folder, &pattern) &&
        vdsmb3c_name_match(pattern.c_str(), "") < 0) {
        fprintf(stderr, "vdsmb3c: the pattern \"%s\" is refused: %s\n", pattern.c_str(), vdsmb3c_last_error());
        return EXIT_USAGE;
    }
    // 0 means that no port was given, on either side. With ":4445" in the address, -p 4445 is
    // accepted and -p 445 is refused, so neither silently overrides the other. Afterwards a.port
    // holds the port for all commands.
    if (o.port) {
        if (a.port && a.port != o.port)
            return usage("the address names the port " + std::to_string(a.port) + " and -p the port " +
                         std::to_string(o.port) + "; give one");
        a.port = o.port;
    }
    // The last step before the command, because it may ask for the password on the terminal: every
    // mistake in the command line that run checks for has been reported by then. It completes the
    // address in place, and a status other than 0 ends the program with that status.
    if (int rc = resolve_identity(o, &a))
        return rc;

    // From here each command gets the checked options and the completed address, and its return
    // value becomes the exit status.
    if (cmd == "shares")
        return cmd_shares(o, a);
    if (cmd == "ls")
        return cmd_ls(o, a);
    if (cmd == "stat")
        return cmd_stat(o, a);
    if (cmd == "cat")
        return cmd_cat(o, a);
    // A missing DEST is passed as an empty string, so cmd_get is the one that chooses the default
    // destination.
    if (cmd == "get")
        return cmd_get(o, a, pos.size() > 1 ? pos[1] : "");
    if (cmd == "info")
        return cmd_info(o, a);
    // Reached without a test, as validate is the one known command left over. A new command with a
    // page but no branch above would end up here and run as validate.
    return cmd_validate(o, a);
}

} // namespace vdtool

// Runs the tool and then makes sure that what it printed was really written.
int main(int argc, char **argv)
{
    // Must come before run: get ends early with a line telling the user how to continue, which is
    // made from the tool's own command line, and that can be needed at any moment once a transfer
    // runs.
    vdtool::keep_command_line(argc, argv);
    int rc = vdtool::run(argc, argv);
    // Standard output is buffered, so a full disk or a closed descriptor may show up only at this
    // flush; without it "vdsmb3c ls ... > list.txt" could report success for an incomplete file.
    // The status changes only when run succeeded, so the code of an earlier failure, such as a
    // refused logon, is kept.
    if (fflush(stdout) != 0 && rc == vdtool::EXIT_OK) {
        fprintf(stderr, "vdsmb3c: cannot write to standard output: %s\n", strerror(errno));
        rc = vdtool::EXIT_LOCAL;
    }
    return rc;
}
