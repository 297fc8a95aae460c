// Passwords: from a file, from VDSMB3C_PASSWORD, or from a prompt without
// echo on the controlling terminal. Never from an argument; never printed.
#include "cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. wipe_environment walks the array itself, since
// getenv gives back one match only and a name can occur twice.
extern char **environ;

namespace vdtool {

void wipe(void *p, size_t n)
{
    // The volatile pointer keeps the compiler from dropping these writes as dead stores when the
    // buffer is not read again.
    volatile unsigned char *q = static_cast<volatile unsigned char *>(p);
    while (n--)
        *q++ = 0;
}

void wipe(std::string *s)
{
    // The bytes go before clear(), which need only reset the length and may leave the old text in
    // the string's storage.
    if (!s->empty())
        wipe(&(*s)[0], s->size());
    s->clear();
}

namespace {

// Terminal state while the prompt has echo switched off, so that a signal
// puts the terminal back before the tool ends.
int g_tty = -1;
// Valid only while g_echo_off is set; from_prompt fills it before it installs the handlers.
struct termios g_saved;
volatile sig_atomic_t g_echo_off = 0;

// Runs from the signal handler and from the normal end of the prompt. The flag makes a second call
// do nothing, and TCSAFLUSH also discards input typed but not yet read.
void restore_tty()
{
    if (g_echo_off) {
        tcsetattr(g_tty, TCSAFLUSH, &g_saved);
        g_echo_off = 0;
    }
}

void on_signal(int sig)
{
    restore_tty();
    if (g_tty >= 0) {
        ssize_t w = write(g_tty, "\n", 1);
        (void)w;
    }
    // With the default action back, the raised signal has its usual effect and the parent sees the
    // true cause of the end. The signal is blocked while its handler runs, so it takes effect once
    // the handler returns.
    signal(sig, SIG_DFL);
    raise(sig);
}

// Keeps the first line of buf[0..n) (without "\n" or "\r\n") in pass.
int take_line(char *buf, size_t n, char *pass, const char *source)
{
    // For "abc\r\n" len stops at 4 on the "\n", then drops to 3 for the "\r". Bytes after the
    // first line are not looked at, and without a "\n" the whole buffer counts as the line.
    size_t len = 0;
    while (len < n && buf[len] != '\n')
        len++;
    if (len > 0 && buf[len - 1] == '\r')
        len--;
    // pass is handed on as a C string, so a NUL inside it would silently cut the password short.
    if (memchr(buf, 0, len)) {
        fprintf(stderr, "vdsmb3c: the password from %s holds a NUL byte\n", source);
        return EXIT_USAGE;
    }
    if (len > kMaxPassword) {
        fprintf(stderr, "vdsmb3c: the password from %s is longer than %zu bytes\n", source,
                kMaxPassword);
        return EXIT_USAGE;
    }
    // pass must have room for kMaxPassword + 1 bytes; the length check above leaves space for the
    // terminator. On an error pass is not touched.
    memcpy(pass, buf, len);
    pass[len] = 0;
    return EXIT_OK;
}

int from_file(const std::string &name, char *pass)
{
    int fd = name == "-" ? 0 : open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "vdsmb3c: cannot open the password file %s: %s\n", name.c_str(),
                strerror(errno));
        return EXIT_LOCAL;
    }
    // The first line is all that is used; a little more is read so that a
    // password longer than the limit is recognised as such.
    char buf[kMaxPassword + 8];
    // Reading stops at the first newline, so a pipe or terminal on standard input need not reach
    // its end. The 8 spare bytes leave room for "\r\n" after a password of full length, while a
    // longer one still shows as too long.
    size_t n = 0;
    bool failed = false;
    while (n < sizeof buf) {
        ssize_t r = read(fd, buf + n, sizeof buf - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 0)
            break;
        if (memchr(buf + n, '\n', (size_t)r)) {
            n += (size_t)r;
            break;
        }
        n += (size_t)r;
    }
    // Saved at once, because close() may change errno before the message is printed.
    int err = errno;
    if (fd != 0)
        close(fd);
    int rc;
    if (failed) {
        fprintf(stderr, "vdsmb3c: cannot read the password file %s: %s\n", name.c_str(),
                strerror(err));
        rc = EXIT_LOCAL;
    } else {
        rc = take_line(buf, n, pass, name == "-" ? "standard input" : name.c_str());
    }
    wipe(buf, sizeof buf);
    return rc;
}

// Overwrites the value of every environment entry NAME=... from offset
// skip of the value on, in place, so that it does not stay readable in
// /proc/<pid>/environ.
void wipe_environment(const char *name, size_t skip)
{
    size_t n = strlen(name);
    for (char **e = environ; e && *e; e++) {
        // For USER=bob%pw and skip 4 the wipe starts at "pw" and leaves "USER=bob%". The length
        // test keeps the offset from passing the end of a shorter duplicate entry.
        if (strncmp(*e, name, n) == 0 && (*e)[n] == '=' && strlen(*e + n + 1) >= skip)
            wipe(*e + n + 1 + skip, strlen(*e + n + 1 + skip));
    }
}

// Takes the password from the variable name, from offset skip of its
// value on (USER's "user%password": after the "%"), then removes it from
// the environment (the whole variable for a password variable) and
// overwrites its text in place, so that it is not passed on.
bool from_variable(const char *name, size_t skip, bool remove, char *pass, int *rc)
{
    // True means that this variable settles the matter, even when *rc reports an error, so the
    // caller tries no other source. False means unset or shorter than skip, with *rc untouched. A
    // variable set to nothing counts as an empty password.
    const char *v = getenv(name);
    if (!v || strlen(v) < skip)
        return false;
    v += skip;
    size_t len = strlen(v);
    char *copy = static_cast<char *>(malloc(len + 1));
    if (!copy) {
        fprintf(stderr, "vdsmb3c: out of memory\n");
        *rc = EXIT_LOCAL;
        return true;
    }
    // v points into the environment itself, so the copy has to be made before the wipe. The wipe
    // in turn comes before unsetenv, after which the entry could no longer be found through
    // environ.
    memcpy(copy, v, len + 1);
    wipe_environment(name, skip);
    if (remove)
        unsetenv(name);
    *rc = take_line(copy, len, pass, name);
    wipe(copy, len);
    free(copy);
    return true;
}

int from_prompt(const Address &a, char *pass)
{
    // The terminal is opened by name, so the prompt works even when standard input or output is
    // redirected.
    int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || !isatty(fd)) {
        if (fd >= 0)
            close(fd);
        fprintf(stderr,
                "vdsmb3c: no password for %s, and no terminal to ask on: set VDSMB3C_PASSWORD "
                "(or PASSWD), use a credentials file (-A FILE) or --password-file FILE\n",
                a.user.c_str());
        return EXIT_USAGE;
    }
    std::string prompt = "Password for ";
    if (!a.domain.empty())
        prompt += a.domain + "\\";
    prompt += a.user + "@" + a.host + ": ";
    ssize_t w = write(fd, prompt.data(), prompt.size());
    (void)w;

    struct termios t;
    bool have_termios = tcgetattr(fd, &t) == 0;
    struct sigaction sa, old_int, old_term, old_quit, old_hup, old_tstp;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    // If the settings cannot be read there is nothing to put back, so echo and handlers are left
    // alone; the old_ structures are then unset and must not be used.
    if (have_termios) {
        g_tty = fd;
        g_saved = t;
        sigaction(SIGINT, &sa, &old_int);
        sigaction(SIGTERM, &sa, &old_term);
        sigaction(SIGQUIT, &sa, &old_quit);
        sigaction(SIGHUP, &sa, &old_hup);
        sigaction(SIGTSTP, &sa, &old_tstp);
        struct termios quiet = t;
        quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK);
        // Canonical mode lets the terminal handle backspace, so the reads below get the finished
        // line.
        quiet.c_lflag |= ICANON;
        // Set before the change, so that a signal arriving between the two lines still restores
        // the terminal.
        g_echo_off = 1;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }

    char buf[kMaxPassword + 8];
    size_t n = 0;
    bool eof = false, toolong = false;
    for (;;) {
        char c;
        ssize_t r = read(fd, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            eof = true;
            break;
        }
        if (c == '\n' || c == '\r')
            break;
        // An overlong line is still read to its end, so its tail is not left as input for the next
        // reader of the terminal. Up to 8 bytes over the limit fit in buf and are refused by
        // take_line instead.
        if (n < sizeof buf)
            buf[n++] = c;
        else
            toolong = true;
    }
    if (have_termios) {
        // The terminal is restored while the handlers are still in place; the other order would
        // let a signal end the tool with echo off.
        restore_tty();
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGTERM, &old_term, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        sigaction(SIGHUP, &old_hup, nullptr);
        sigaction(SIGTSTP, &old_tstp, nullptr);
        g_tty = -1;
    }
    // The user's own Enter was not echoed, so the cursor is still on the prompt's line.
    w = write(fd, "\n", 1);
    (void)w;
    close(fd);

    int rc;
    // Enter alone is an empty password and goes through; only end of input with nothing typed is
    // refused.
    if (eof && n == 0) {
        fprintf(stderr, "vdsmb3c: no password given\n");
        rc = EXIT_USAGE;
    } else if (toolong) {
        fprintf(stderr, "vdsmb3c: the password is longer than %zu bytes\n", kMaxPassword);
        rc = EXIT_USAGE;
    } else {
        rc = take_line(buf, n, pass, "the prompt");
    }
    wipe(buf, sizeof buf);
    return rc;
}

} // namespace

namespace {

// Narrows [*b, *e) in place without writing to the text. A "\r" is dropped only at the end, which
// takes care of CRLF files; an all-blank range ends with *b == *e.
void trim(const char **b, const char **e)
{
    while (*b < *e && (**b == ' ' || **b == '\t'))
        (*b)++;
    while (*e > *b && ((*e)[-1] == ' ' || (*e)[-1] == '\t' || (*e)[-1] == '\r'))
        (*e)--;
}

// Only the file's side is folded to lower case, ASCII letters alone, so key must be given in lower
// case.
bool key_is(const char *b, const char *e, const char *key)
{
    size_t n = strlen(key);
    if ((size_t)(e - b) != n)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = b[i];
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
        if (c != key[i])
            return false;
    }
    return true;
}

} // namespace

// pass needs kMaxPassword + 1 bytes. On failure after reading, pass is wiped, but out keeps what
// earlier lines set, so go by the return code first.
int read_credentials(const std::string &name, Credentials *out, char *pass)
{
    pass[0] = 0;
    out->user.clear();
    out->domain.clear();
    out->have_password = false;
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        fprintf(stderr, "vdsmb3c: cannot open the credentials file %s: %s\n", name.c_str(),
                strerror(errno));
        return EXIT_LOCAL;
    }
    // fstat asks about the open descriptor, so type and mode belong to the very file that is read,
    // even if the name is replaced meanwhile.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "vdsmb3c: the credentials file %s is not a regular file\n", name.c_str());
        close(fd);
        return EXIT_LOCAL;
    }
    // The file holds a password: refused while other users may read it,
    // as ssh does with a private key.
    if (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) {
        fprintf(stderr,
                "vdsmb3c: the credentials file %s can be read or changed by other users "
                "(mode %04o); make it private with: chmod 600 %s\n",
                name.c_str(), (unsigned)(st.st_mode & 07777), name.c_str());
        close(fd);
        return EXIT_LOCAL;
    }
    static char buf[16384];
    size_t n = 0;
    bool failed = false, toolarge = false;
    for (;;) {
        // A full buffer is not yet an error: one more byte decides. A file of 16384 bytes passes,
        // one of 16385 is refused.
        if (n == sizeof buf) {
            char c;
            toolarge = read(fd, &c, 1) > 0;
            break;
        }
        ssize_t r = read(fd, buf + n, sizeof buf - n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            failed = true;
            break;
        }
        if (r == 0)
            break;
        n += (size_t)r;
    }
    int err = errno;
    close(fd);
    int rc = EXIT_OK;
    if (failed) {
        fprintf(stderr, "vdsmb3c: cannot read the credentials file %s: %s\n", name.c_str(),
                strerror(err));
        rc = EXIT_LOCAL;
    } else if (toolarge) {
        fprintf(stderr, "vdsmb3c: the credentials file %s is larger than %zu bytes\n", name.c_str(),
                sizeof buf);
        rc = EXIT_LOCAL;
    }
    // Lines "username = ...", "password = ...", "domain = ..."; blank
    // lines and lines starting with "#" or ";" are comments.
    int line = 0;
    for (size_t i = 0; rc == EXIT_OK && i < n;) {
        size_t j = i;
        while (j < n && buf[j] != '\n')
            j++;
        line++;
        const char *b = buf + i, *e = buf + j;
        // Steps over the newline; for a last line without one, i becomes n + 1 and the loop ends.
        i = j + 1;
        trim(&b, &e);
        if (b == e || *b == '#' || *b == ';')
            continue;
        // The first "=" splits the line, so "password = a=b" gives "a=b". Blanks around the value
        // are trimmed, so a password that begins or ends with one cannot be given here. A repeated
        // name overwrites the earlier value.
        const char *eq = static_cast<const char *>(memchr(b, '=', (size_t)(e - b)));
        if (!eq) {
            // The message gives the line number and not the text, which might be a password.
            fprintf(stderr, "vdsmb3c: %s, line %d: expected \"name = value\"\n", name.c_str(), line);
            rc = EXIT_LOCAL;
            break;
        }
        const char *kb = b, *ke = eq, *vb = eq + 1, *ve = e;
        trim(&kb, &ke);
        trim(&vb, &ve);
        if (memchr(vb, 0, (size_t)(ve - vb))) {
            fprintf(stderr, "vdsmb3c: %s, line %d: the value holds a NUL byte\n", name.c_str(), line);
            rc = EXIT_LOCAL;
        } else if (key_is(kb, ke, "password")) {
            if ((size_t)(ve - vb) > kMaxPassword) {
                fprintf(stderr, "vdsmb3c: %s, line %d: the password is longer than %zu bytes\n",
                        name.c_str(), line, kMaxPassword);
                rc = EXIT_LOCAL;
            } else {
                memcpy(pass, vb, (size_t)(ve - vb));
                pass[ve - vb] = 0;
                // Also set for an empty value, which tells "password =" apart from a file with no
                // password line.
                out->have_password = true;
            }
        } else if (key_is(kb, ke, "username") || key_is(kb, ke, "user")) {
            out->user.assign(vb, ve);
        } else if (key_is(kb, ke, "domain") || key_is(kb, ke, "workgroup")) {
            out->domain.assign(vb, ve);
        } else {
            fprintf(stderr, "vdsmb3c: %s, line %d: unknown name \"%.*s\" (the names are username, "
                            "password and domain)\n",
                    name.c_str(), line, (int)(ke - kb), kb);
            rc = EXIT_LOCAL;
        }
    }
    // Reached after read errors too, since a partial read may already have brought in the
    // password.
    wipe(buf, sizeof buf);
    if (rc != EXIT_OK)
        wipe(pass, kMaxPassword + 1);
    return rc;
}

int read_password(const std::string &password_file, const Address &a, char *pass)
{
    // The first source present wins: file, the two password variables, USER, then the prompt. An
    // error in one is returned and does not lead on to the next.
    pass[0] = 0;
    if (!password_file.empty())
        return from_file(password_file, pass);
    int rc = EXIT_OK;
    if (from_variable("VDSMB3C_PASSWORD", 0, true, pass, &rc) || from_variable("PASSWD", 0, true, pass, &rc))
        return rc;
    // smbclient's USER=user%password, when its user is the one logging on.
    const char *u = getenv("USER");
    // For USER=bob%pw the "%" is at 3, so the password starts at offset 4. The variable stays set,
    // cut to "bob%", because other programs use USER.
    const char *pct = u ? strchr(u, '%') : nullptr;
    std::string dom, usr;
    if (pct && parse_user(std::string(u, (size_t)(pct - u)), &dom, &usr).empty() && usr == a.user &&
        from_variable("USER", (size_t)(pct - u) + 1, false, pass, &rc))
        return rc;
    return from_prompt(a, pass);
}

} // namespace vdtool
