// How a command ends early: --timeout (SIGALRM) and Ctrl-C (SIGINT) during
// a transfer. The handlers only write text prepared beforehand and a number,
// remove a temporary file of --force, and end the process: every way a
// transfer ends says what is kept and the command that continues it.
#include "cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace vdtool {

namespace {

std::vector<std::string> g_args; // the tool's arguments, without the program name
std::string g_program = "vdsmb3c";

// Text for the handlers, prepared while no signal can be taken (each is
// replaced only with both signals blocked).
char g_alarm_line[96];
std::string g_cmd;            // the command that continues (escaped for a terminal)
std::string g_again;          // the command as given (--force starts again)
std::string g_cmd_pre, g_cmd_post; // to standard output: around the offset
std::string g_file_line;      // "vdsmb3c: get: DEST keeps the first "
std::string g_file_tail;      // " bytes; continue with: "
std::string g_tmp;            // --force: the temporary file, removed
int g_tmp_dir = -1;
volatile sig_atomic_t g_file_active = 0, g_transfer = 0, g_to_stdout = 0;
volatile long long g_kept = 0;

bool plain_word(const std::string &s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              strchr("_@%+=:,./-", c)))
            return false;
    return true;
}

// A word as a POSIX shell reads it back: as it is, or in single quotes.
std::string shell_word(const std::string &s)
{
    if (plain_word(s))
        return s;
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

void put(const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(2, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

void put(const std::string &s) { put(s.data(), s.size()); }

void put_number(long long v)
{
    char buf[24];
    int i = (int)sizeof buf;
    unsigned long long u = v < 0 ? 0 : (unsigned long long)v;
    do {
        buf[--i] = (char)('0' + u % 10);
        u /= 10;
    } while (u && i > 0);
    put(buf + i, sizeof buf - (size_t)i);
}

// What is kept and how to go on, written by both handlers.
void tell_what_next()
{
    if (!g_transfer)
        return;
    if (g_file_active && !g_tmp.empty()) {
        unlinkat(g_tmp_dir, g_tmp.c_str(), 0);
        put(g_file_line);
        put(g_file_tail);
        put(g_again);
        put("\n", 1);
        return;
    } else if (g_file_active && g_to_stdout) {
        put(g_file_line);
        put_number(g_kept);
        put(g_file_tail);
        put(g_cmd_pre);
        put_number(g_kept);
        put(g_cmd_post);
        put("\n", 1);
        return;
    } else if (g_file_active) {
        put(g_file_line);
        put_number(g_kept);
        put(g_file_tail);
    } else {
        put("vdsmb3c: get: continue with: ");
    }
    put(g_cmd);
    put("\n", 1);
}

void on_alarm(int)
{
    if (g_bar_on_screen)
        put("\n", 1);
    put(g_alarm_line, strlen(g_alarm_line));
    tell_what_next();
    _exit(EXIT_NETWORK);
}

void on_interrupt(int)
{
    if (g_bar_on_screen)
        put("\n", 1);
    put("vdsmb3c: get: interrupted\n");
    tell_what_next();
    _exit(128 + SIGINT);
}

// Both signals are held while the handlers' text changes.
struct Hold {
    sigset_t old;
    Hold()
    {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGALRM);
        sigaddset(&s, SIGINT);
        sigprocmask(SIG_BLOCK, &s, &old);
    }
    ~Hold() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

void install(int sig, void (*fn)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGALRM);
    sigaddset(&sa.sa_mask, SIGINT);
    sigaction(sig, &sa, nullptr);
}

bool is_flag_cluster(const std::string &a)
{
    if (a.size() < 2 || a[0] != '-' || a[1] == '-')
        return false;
    for (size_t k = 1; k < a.size(); k++)
        if (!strchr("lqcRahNu", a[k]))
            return false;
    return true;
}

} // namespace

void keep_command_line(int argc, char **argv)
{
    g_args.assign(argv + 1, argv + argc);
    if (argc > 0 && argv[0] && strchr(argv[0], '/'))
        g_program = argv[0];
}

std::string continue_command(const std::vector<std::string> &add)
{
    // The arguments as given, less what decided how DEST was opened, with
    // add after the command word.
    std::vector<std::string> out;
    bool added = false, after_dashdash = false;
    for (size_t i = 0; i < g_args.size(); i++) {
        const std::string &a = g_args[i];
        if (!after_dashdash) {
            if (a == "--") {
                after_dashdash = true;
            } else if (a == "--offset") {
                i++;
                continue;
            } else if (a.rfind("--offset=", 0) == 0 || a == "--force" || a == "--continue" || a == "--update") {
                continue;
            } else if (is_flag_cluster(a)) {
                std::string b = "-";
                for (size_t k = 1; k < a.size(); k++)
                    if (a[k] != 'c' && a[k] != 'u')
                        b += a[k];
                if (b.size() > 1)
                    out.push_back(b);
                continue;
            } else if (a.size() > 1 && a[0] == '-' && i + 1 < g_args.size() &&
                       (a == "--fake" || a == "--password-file" || a == "--dialects" || a == "--timeout" ||
                        a == "--user" || a == "--workgroup" || a == "--authentication-file" || a == "--port" ||
                        a == "-U" || a == "-W" || a == "-A" || a == "-p")) {
                out.push_back(a);
                out.push_back(g_args[++i]);
                continue;
            }
        }
        out.push_back(a);
        if (!added && !after_dashdash && a == "get") {
            for (const std::string &x : add)
                out.push_back(x);
            added = true;
        }
    }
    std::string cmd = shell_word(g_program);
    for (const std::string &w : out)
        cmd += " " + shell_word(w);
    return term_text(cmd);
}

void start_timeout(int seconds)
{
    if (seconds <= 0)
        return;
    snprintf(g_alarm_line, sizeof g_alarm_line, "vdsmb3c: timed out after %d s\n", seconds);
    install(SIGALRM, on_alarm);
    alarm((unsigned)seconds);
}

std::string original_command()
{
    std::string cmd = shell_word(g_program);
    for (const std::string &w : g_args)
        cmd += " " + shell_word(w);
    return term_text(cmd);
}

void note_transfer(const std::string &continue_cmd)
{
    Hold h;
    g_cmd = continue_cmd;
    g_again = original_command();
    g_transfer = 1;
    install(SIGINT, on_interrupt);
}

void note_file(const std::string &shown, bool to_stdout, int tmp_dir, const std::string &tmp, long long kept)
{
    Hold h;
    g_to_stdout = to_stdout;
    g_tmp = tmp;
    g_tmp_dir = tmp_dir;
    g_kept = kept;
    std::string s = term_text(shown);
    if (!tmp.empty()) {
        g_file_line = "vdsmb3c: get: " + s + " is left as it was; ";
        g_file_tail = "start again with: ";
    } else if (to_stdout) {
        g_file_line = "vdsmb3c: get: ";
        g_file_tail = " bytes were written to standard output; continue with: ";
        // The same command with --offset at the bytes written.
        size_t at = g_cmd.find(" get ");
        g_cmd_pre = at == std::string::npos ? g_cmd + " --offset " : g_cmd.substr(0, at + 5) + "--offset ";
        g_cmd_post = at == std::string::npos ? "" : " " + g_cmd.substr(at + 5);
    } else {
        g_file_line = "vdsmb3c: get: " + s + " keeps the first ";
        g_file_tail = " bytes; continue with: ";
    }
    g_file_active = 1;
}

void note_progress(long long kept) { g_kept = kept; }

void end_transfer()
{
    Hold h;
    g_transfer = 0;
    g_file_active = 0;
    signal(SIGINT, SIG_DFL);
}

void note_file_done()
{
    Hold h;
    g_file_active = 0;
    g_tmp.clear();
}

} // namespace vdtool
