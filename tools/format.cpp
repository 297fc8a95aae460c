// Formatting: sizes, times, JSON texts, the progress bar.
#include "cli.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vdtool {

// Returns "-" for a negative size and plain digits below 1024. Otherwise it divides by 1024 until
// the value drops under 1024 or the last unit is reached. 1536 gives 1.5 with u at 0, so "1.5K".
std::string human_size(long long n)
{
    if (n < 0)
        return "-";
    if (n < 1024)
        return std::to_string(n);
    static const char units[] = "KMGTPE";
    double v = (double)n;
    int u = -1;
    while (v >= 1024.0 && u < 5) {
        v /= 1024.0;
        u++;
    }
    // The 9.95 limit is where one decimal would round to "10.0": 10188 bytes print as "9.9K",
    // 10189 as "10K". The 1023.5 limit does the same for the next unit: 1048064 bytes print as
    // "1.0M", not "1024K". Testing u == 5 first keeps units[u + 1] inside the letters.
    char buf[32];
    // One decimal below 10, whole numbers above (as ls -lh); rounding up to
    // 1024 moves to the next unit.
    if (v < 9.95)
        snprintf(buf, sizeof buf, "%.1f%c", v, units[u]);
    else if (v < 1023.5 || u == 5)
        snprintf(buf, sizeof buf, "%.0f%c", v, units[u]);
    else
        snprintf(buf, sizeof buf, "1.0%c", units[u + 1]);
    return buf;
}

std::string bytes_text(long long n)
{
    // A negative count reads "0 bytes" here, while human_size would give "-". From 1024 on both
    // forms appear, such as "1.5K (1536 bytes)".
    if (n < 1024)
        return std::to_string(n < 0 ? 0 : n) + (n == 1 ? " byte" : " bytes");
    return human_size(n) + " (" + std::to_string(n) + " bytes)";
}

std::string format_time(long long ms, bool full)
{
    if (ms < 0)
        return "-";
    // Milliseconds are dropped, not rounded, and the result is in the local time zone.
    time_t t = (time_t)(ms / 1000);
    struct tm tm;
    if (!localtime_r(&t, &tm))
        return "-";
    char buf[64];
    size_t n = full ? strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm)
                    : strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    // strftime returns 0 when the text doesn't fit, and buf is then unspecified, so it must not be
    // read.
    return n ? std::string(buf, n) : std::string("-");
}

std::string format_duration(double seconds)
{
    // Written as a negated >= so that NaN also ends up here. 359999 seconds is 99:59:59, the
    // longest duration shown.
    if (!(seconds >= 0) || seconds > 359999)
        return "--:--";
    // Rounding comes before the split into fields, so 59.5 becomes 60 and prints "1:00", never
    // "0:60".
    long s = (long)(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string json_quote(const std::string &s)
{
    std::string o = "\"";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
    // the c < 0x20 test below.
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                o += buf;
            } else {
                o += (char)c;
            }
        }
    }
    // The last pass escapes DEL and the C1 controls, which the switch lets through. It leaves the
    // backslash escapes built above alone.
    return json_text(o + "\"");
}

// ---- output -------------------------------------------------------------------

namespace {

// Length of the UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes there
// are not one.
size_t utf8_len(const std::string &s, size_t i)
{
    unsigned char c = (unsigned char)s[i];
    // C0, C1 and F5 to FF can't start a valid sequence. The size check that follows is what lets
    // the later reads of s[i + k] go without one.
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; k++)
        if (((unsigned char)s[i + k] & 0xC0) != 0x80)
            return 0;
    unsigned char c1 = (unsigned char)s[i + 1];
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 >= 0x90))
        return 0; // overlong, a surrogate, beyond U+10FFFF
    return n;
}

// True when s[i] starts the two-byte form of U+0080 to U+009F. These encode as C2 followed by a
// byte equal to the code point (C2 9B is U+009B), so callers print s[i + 1] directly as the hex
// value.
bool is_c1(const std::string &s, size_t i)
{
    return (unsigned char)s[i] == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] >= 0x80 &&
           (unsigned char)s[i + 1] <= 0x9F;
}

// The code point of the n-byte UTF-8 sequence at s[i] when it is one that
// changes how the text around it is shown without showing itself: the
// bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069). A name holding U+202E shows
// "film\u202egpj.exe" as "filmexe.jpg"; 0 for any other sequence.
unsigned bidi_control(const std::string &s, size_t i, size_t n)
{
    // Expects n from utf8_len, so the bytes are there and well formed. E2 80 AE gives 0x2000 | 0 |
    // 0x2E = 0x202E. Four-byte sequences yield 0, since the listed controls all lie below U+10000.
    const unsigned char *b = (const unsigned char *)s.data() + i;
    unsigned cp = n == 2 ? ((b[0] & 0x1Fu) << 6) | (b[1] & 0x3Fu)
                  : n == 3 ? ((b[0] & 0x0Fu) << 12) | ((b[1] & 0x3Fu) << 6) | (b[2] & 0x3Fu)
                           : 0;
    bool bidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                (cp >= 0x2066 && cp <= 0x2069);
    return bidi ? cp : 0;
}

} // namespace

// Makes text fit to show on a terminal: control bytes, C1 and bidi controls and invalid UTF-8
// become visible escapes, the rest is copied. A backslash is not doubled, so the result can't be
// turned back into the input, but a second pass changes nothing.
std::string term_text(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    char hex[8];
    for (size_t i = 0; i < s.size();) {
        unsigned char c = (unsigned char)s[i];
        const char *named = c == '\a' ? "\\a" : c == '\b' ? "\\b" : c == '\t' ? "\\t"
                            : c == '\n' ? "\\n" : c == '\v' ? "\\v" : c == '\f' ? "\\f"
                            : c == '\r' ? "\\r" : nullptr;
        if (named) {
            out += named;
            i++;
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            i++;
        } else if (c < 0x80) {
            out += (char)c;
            i++;
        } else if (is_c1(s, i)) {
            snprintf(hex, sizeof hex, "\\u%04x", (unsigned char)s[i + 1]);
            out += hex;
            i += 2;
        } else if (size_t n = utf8_len(s, i)) {
            if (unsigned cp = bidi_control(s, i, n)) {
                snprintf(hex, sizeof hex, "\\u%04x", cp);
                out += hex;
            } else {
                out.append(s, i, n);
            }
            i += n;
        } else {
            // Only one byte is consumed, so a valid character right after a bad byte is still
            // recognised.
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            i++;
        }
    }
    return out;
}

std::string json_text(const std::string &s)
{
    std::string out;
    out.reserve(s.size());
    char hex[8];
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = (unsigned char)s[i];
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (is_c1(s, i)) {
            snprintf(hex, sizeof hex, "\\u%04x", (unsigned char)s[i + 1]);
            out += hex;
            // Skips the second byte of the pair; the loop's own i++ skips the first.
            i++;
        } else {
            out += (char)c;
        }
    }
    return out;
}

namespace {

// Shared by out_line and out_text; whichever runs first asks, and the answer is kept for the rest
// of the run.
int g_out_tty = -1; // standard output is a terminal (-1: not asked yet)

void put(FILE *f, const std::string &line, bool escape)
{
    // The newline is added after escaping, since term_text would turn it into a visible \n. fwrite
    // takes the length, so NUL bytes in unescaped output are written too.
    std::string t = escape ? term_text(line) : line;
    t += '\n';
    fwrite(t.data(), 1, t.size(), f);
}

// Formats to a string of any length and drops one trailing newline, because put adds its own. The
// caller keeps ownership of ap and must call va_end on it.
__attribute__((format(printf, 1, 0))) std::string vformat(const char *fmt, va_list ap)
{
    va_list ap2;
    // The first vsnprintf uses up ap, so the second try for long output needs its own copy, taken
    // beforehand.
    va_copy(ap2, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    std::string s;
    if (n < 0) {
        // On a formatting error the bare format string is shown instead of nothing.
        s = fmt;
    } else if ((size_t)n < sizeof small) {
        s.assign(small, (size_t)n);
    } else {
        // n doesn't count the NUL that vsnprintf writes, hence one extra byte that is cut off
        // again afterwards. An output of 511 characters still fits small; 512 comes here.
        s.resize((size_t)n + 1);
        vsnprintf(&s[0], s.size(), fmt, ap2);
        s.resize((size_t)n);
    }
    va_end(ap2);
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

} // namespace

void out_line(const std::string &line)
{
    if (g_out_tty < 0)
        g_out_tty = isatty(STDOUT_FILENO) == 1;
    // Escaping applies only on a terminal; a pipe or file receives the exact bytes.
    put(stdout, line, g_out_tty == 1);
}

void out_text(const std::string &text)
{
    if (g_out_tty < 0)
        g_out_tty = isatty(STDOUT_FILENO) == 1;
    // Same rule as out_line, but no newline is added.
    std::string t = g_out_tty == 1 ? term_text(text) : text;
    fwrite(t.data(), 1, t.size(), stdout);
}

void err_line(const std::string &line)
{
    // Escapes even when standard error is redirected, unlike the standard output functions.
    put(stderr, line, true);
}

void outf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Escaping happens later, on the formatted result, so it covers the arguments as well as the
    // format. A newline inside the text shows as \n on a terminal.
    std::string s = vformat(fmt, ap);
    va_end(ap);
    out_line(s);
}

void errf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::string s = vformat(fmt, ap);
    va_end(ap);
    err_line(s);
}

// ---- a small JSON reader for the library's flat documents -----------------

namespace {

// A cursor over t, which is held by reference and must outlive the reader. Methods return false on
// bad input and may leave i anywhere up to the point of failure, so a caller normally gives up
// then. i never passes t.size().
struct Reader {
    const std::string &t;
    size_t i = 0;

    void ws()
    {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
            i++;
    }
    // Consumes w only on a full match. What follows isn't checked here: in "truex" the x is
    // rejected by parse_object, which wants a comma or brace.
    bool lit(const char *w)
    {
        size_t n = strlen(w);
        if (t.compare(i, n, w) != 0)
            return false;
        i += n;
        return true;
    }
    // Appends cp as one to four bytes: U+00E9 becomes C3 A9.
    static void put_utf8(std::string *o, unsigned cp)
    {
        if (cp < 0x80) {
            o->push_back((char)cp);
        } else if (cp < 0x800) {
            o->push_back((char)(0xC0 | (cp >> 6)));
            o->push_back((char)(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            o->push_back((char)(0xE0 | (cp >> 12)));
            o->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            o->push_back((char)(0x80 | (cp & 0x3F)));
        } else {
            o->push_back((char)(0xF0 | (cp >> 18)));
            o->push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
            o->push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
            o->push_back((char)(0x80 | (cp & 0x3F)));
        }
    }
    // Reads exactly four hex digits in either case. *v is meaningful only when this returns true.
    bool hex4(unsigned *v)
    {
        if (i + 4 > t.size())
            return false;
        *v = 0;
        for (int k = 0; k < 4; k++) {
            char c = t[i++];
            unsigned d;
            if (c >= '0' && c <= '9')
                d = (unsigned)(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = (unsigned)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = (unsigned)(c - 'A' + 10);
            else
                return false;
            *v = *v * 16 + d;
        }
        return true;
    }
    // Expects i at the opening quote and leaves it after the closing one, with the decoded text in
    // *o. Raw control characters, unknown escapes and a missing closing quote all fail.
    bool string(std::string *o)
    {
        if (i >= t.size() || t[i] != '"')
            return false;
        i++;
        o->clear();
        while (i < t.size()) {
            unsigned char c = (unsigned char)t[i++];
            if (c == '"')
                return true;
            if (c < 0x20)
                return false;
            if (c != '\\') {
                o->push_back((char)c);
                continue;
            }
            if (i >= t.size())
                return false;
            char e = t[i++];
            switch (e) {
            case '"': o->push_back('"'); break;
            case '\\': o->push_back('\\'); break;
            case '/': o->push_back('/'); break;
            case 'b': o->push_back('\b'); break;
            case 'f': o->push_back('\f'); break;
            case 'n': o->push_back('\n'); break;
            case 'r': o->push_back('\r'); break;
            case 't': o->push_back('\t'); break;
            case 'u': {
                unsigned cp;
                if (!hex4(&cp))
                    return false;
                if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < t.size() && t[i] == '\\' &&
                    t[i + 1] == 'u') {
                    size_t save = i;
                    i += 2;
                    unsigned lo;
                    if (hex4(&lo) && lo >= 0xDC00 && lo < 0xE000)
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    else
                        i = save;
                }
                put_utf8(o, cp);
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    // Keeps the number's own text in str and a whole-number value in num.
    bool number(JsonValue *v)
    {
        size_t s = i;
        if (i < t.size() && t[i] == '-')
            i++;
        size_t digits = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            i++;
        if (i == digits)
            return false;
        bool integral = true;
        if (i < t.size() && t[i] == '.') {
            integral = false;
            i++;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9')
                i++;
        }
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            integral = false;
            i++;
            if (i < t.size() && (t[i] == '+' || t[i] == '-'))
                i++;
            while (i < t.size() && t[i] >= '0' && t[i] <= '9')
                i++;
        }
        v->kind = JsonValue::Number;
        v->str = t.substr(s, i - s);
        // Integers avoid double, which is inexact above 2^53; out of range, strtoll gives the
        // nearest limit. Fractions are cut toward zero: 2.9 gives 2, 1.5e3 gives 1500.
        v->num = integral ? strtoll(v->str.c_str(), nullptr, 10) : (long long)strtod(v->str.c_str(), nullptr);
        return true;
    }
    // Skips a nested array or object, keeping its text.
    bool nested(JsonValue *v)
    {
        size_t s = i;
        int depth = 0;
        std::string tmp;
        while (i < t.size()) {
            char c = t[i];
            // Strings are read whole so that brackets inside them don't count, as in {"a":"}"}.
            // The decoded text in tmp is thrown away.
            if (c == '"') {
                if (!string(&tmp))
                    return false;
                continue;
            }
            i++;
            if (c == '[' || c == '{')
                depth++;
            else if (c == ']' || c == '}') {
                if (--depth == 0) {
                    v->kind = JsonValue::Raw;
                    v->str = t.substr(s, i - s);
                    return true;
                }
            }
        }
        return false;
    }
    bool value(JsonValue *v)
    {
        ws();
        if (i >= t.size())
            return false;
        char c = t[i];
        if (c == '"') {
            v->kind = JsonValue::String;
            return string(&v->str);
        }
        if (c == '{' || c == '[')
            return nested(v);
        if (lit("true")) {
            v->kind = JsonValue::Bool;
            v->b = true;
            return true;
        }
        if (lit("false")) {
            v->kind = JsonValue::Bool;
            return true;
        }
        if (lit("null")) {
            v->kind = JsonValue::Null;
            return true;
        }
        // Whatever matched nothing above is tried as a number and fails there for lack of digits.
        return number(v);
    }
};

} // namespace

// Accepts one object with nothing but whitespace around it. Members keep their order and
// duplicates are all stored. On false, *out may still hold the members read before the error.
bool parse_object(const std::string &text, JsonObject *out)
{
    out->clear();
    Reader r{text};
    r.ws();
    if (r.i >= text.size() || text[r.i] != '{')
        return false;
    r.i++;
    r.ws();
    if (r.i < text.size() && text[r.i] == '}') {
        r.i++;
    } else {
        for (;;) {
            r.ws();
            std::string key;
            if (!r.string(&key))
                return false;
            r.ws();
            if (r.i >= text.size() || text[r.i] != ':')
                return false;
            r.i++;
            JsonValue v;
            if (!r.value(&v))
                return false;
            out->emplace_back(std::move(key), std::move(v));
            r.ws();
            if (r.i < text.size() && text[r.i] == ',') {
                r.i++;
                // The next round demands a key, so a comma before the closing brace is an error.
                continue;
            }
            if (r.i < text.size() && text[r.i] == '}') {
                r.i++;
                break;
            }
            return false;
        }
    }
    r.ws();
    return r.i == text.size();
}

// Linear search; with duplicate keys the first one wins. The pointer refers into o, and null means
// the key is absent.
const JsonValue *member(const JsonObject &o, const char *key)
{
    for (const auto &kv : o)
        if (kv.first == key)
            return &kv.second;
    return nullptr;
}

// ---- progress ----------------------------------------------------------------

namespace {

// Monotonic seconds, unaffected by changes to the system date; only differences between two calls
// mean anything.
double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int term_width()
{
    // Asks descriptor 2 because the bar is drawn on standard error. If that is no terminal, or is
    // narrower than 20 columns, 80 is assumed.
    struct winsize ws;
    if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20)
        return ws.ws_col;
    return 80;
}

} // namespace

// The label is cut to 24 bytes before escaping, so no escape is split, though label_ can end up
// longer. start is the amount already done at the outset and is left out of the rate. last_ at -1
// means nothing has been drawn.
Progress::Progress(bool on, std::string label, long long total, long long start)
    : on_(on), label_(term_text(label.size() <= 24 ? label : label.substr(0, 21) + "...")),
      total_(total), start_(start), t0_(now()), last_(-1)
{
}

double Progress::elapsed() const { return now() - t0_; }

void Progress::update(long long done)
{
    if (!on_)
        return;
    double t = now();
    // Redraws at most ten times a second; the first call always draws.
    if (last_ >= 0 && t - last_ < 0.1)
        return;
    last_ = t;
    draw(done, false);
}

void Progress::finish(long long done)
{
    if (!on_)
        return;
    // Bypasses the time limit in update, so the closing figures are shown even right after a
    // redraw.
    draw(done, true);
    fputc('\n', stderr);
    fflush(stderr);
}

void Progress::draw(long long done, bool final)
{
    double dt = now() - t0_;
    // With start_ 1000, done 3000, total_ 5000 and 2 seconds gone, the rate is 1000/s, the share
    // 60% and the ETA 2000 / 1000 = 2 seconds, "0:02".
    double rate = dt > 0 ? (double)(done - start_) / dt : 0;
    int pct = total_ > 0 ? (int)(done * 100 / total_) : 100;
    std::string right = "  " + std::to_string(pct) + "%  " + human_size(done) + "/" +
                        human_size(total_) + "  " + human_size((long long)rate) + "/s";
    if (final)
        right += "  in " + format_duration(dt);
    else
        right += "  ETA " + (rate > 0 ? format_duration((double)(total_ - done) / rate)
                                      : std::string("--:--"));
    // One column stays free so that the line doesn't wrap; \r returns only to the start of the
    // current row.
    int width = term_width() - 1;
    std::string line = label_; // escaped: a name from the server
    // The 3 covers " [" and "]". Sizes are in bytes, so a label with multi-byte characters gets a
    // shorter bar. Under 10 columns the bar is left out and the figures remain.
    int bar_w = width - (int)line.size() - (int)right.size() - 3;
    if (bar_w >= 10) {
        int fill = total_ > 0 ? (int)((double)done / (double)total_ * bar_w) : bar_w;
        // done may exceed total_; without the cap, bar_w - fill would go negative and become a
        // huge size_t.
        if (fill > bar_w)
            fill = bar_w;
        line += " [" + std::string((size_t)fill, '#') + std::string((size_t)(bar_w - fill), '.') + "]";
    }
    line += right;
    // \033[K clears what a longer previous line left behind.
    fprintf(stderr, "\r%s\033[K", line.c_str());
    fflush(stderr);
}

} // namespace vdtool
