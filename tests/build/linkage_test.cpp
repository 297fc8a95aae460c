// Every global symbol of the static archive carries one of the library's
// names: C names beginning vd3c_, vd3ck_, vdsmb3c_, vdrch_ or vdffa_, and C++
// symbols whose first name component begins vd3c_ (the library's
// namespaces and functions). A file-local helper has internal linkage (a
// plain anonymous namespace or static; "extern "C" { namespace { } }" is not
// enough), so it can never collide with a host's own symbols or with another
// unit's helper of the same name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool has_prefix(const std::string &s, size_t at, const char *p)
{
    return s.compare(at, std::strlen(p), p) == 0;
}

// A mangled name (Itanium C++ ABI) whose first name component begins vd3c_:
// _Z<len>vd3c_f..., _ZN[cv][ref]<len>vd3c_ns..., and the special names built
// on them (vtables _ZTV, guard variables _ZGV, thread-local wrappers _ZTH and
// _ZTW, local entities _ZZ).
bool library_mangled(const std::string &s)
{
    if (!has_prefix(s, 0, "_Z"))
        return false;
    size_t i = 2;
    for (const char *special : {"TV", "TI", "TS", "TH", "TW", "GV"})
        if (has_prefix(s, i, special)) {
            i += 2;
            break;
        }
    if (i < s.size() && s[i] == 'Z')
        ++i;
    if (i < s.size() && s[i] == 'N') {
        ++i;
        while (i < s.size() && (s[i] == 'r' || s[i] == 'V' || s[i] == 'K'))
            ++i;
        if (i < s.size() && (s[i] == 'R' || s[i] == 'O'))
            ++i;
    }
    size_t len = 0, digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && len < 10000)
        len = len * 10 + size_t(s[i++] - '0');
    return i > digits && len >= 5 && has_prefix(s, i, "vd3c_");
}

bool library_name(const std::string &s)
{
    for (const char *p : {"vd3c_", "vd3ck_", "vdsmb3c_", "vdrch_", "vdffa_"})
        if (has_prefix(s, 0, p))
            return true;
    return library_mangled(s);
}

// The archive also carries yyjson's objects when yyjson is built from a
// source folder; those are that package's names, not ours.
bool foreign_object(const std::string &object)
{
    return has_prefix(object, 0, "yyjson");
}

struct symbol {
    std::string object, name;
    char type;
};

// Clang's -fsanitize=function (part of UBSan, so of the sanitizer builds)
// emits the type_info of each function type it checks as a weak object
// (_ZTIF..., its name _ZTSF...), shared by every unit; the library itself
// has no RTTI.
bool sanitizer_typeinfo(const symbol &s)
{
    return (s.type == 'V' || s.type == 'W') &&
           (has_prefix(s.name, 0, "_ZTIF") || has_prefix(s.name, 0, "_ZTSF"));
}

// "nm -g --defined-only" on an archive prints each member as "\nname.o:"
// followed by one "value type name" line per defined global symbol.
bool list_globals(const std::string &archive, std::vector<symbol> &out)
{
    std::string cmd = "nm -g --defined-only '" + archive + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return false;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    if (pclose(p) != 0)
        return false;
    std::istringstream in(text);
    std::string line, object;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line.back() == ':') {
            object = line.substr(0, line.size() - 1);
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        if (f.size() >= 2 && f[f.size() - 2].size() == 1)
            out.push_back({object, f.back(), f[f.size() - 2][0]});
    }
    return true;
}

} // namespace

TEST(Linkage, StaticArchiveDefinesOnlyTheLibrarysNames)
{
    if (std::system("nm --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nm is not installed";
    const std::string archive = VD3C_BINARY_DIR "/libvd3c_static.a";
    std::vector<symbol> syms;
    ASSERT_TRUE(list_globals(archive, syms)) << "nm could not read " << archive;
    ASSERT_GT(syms.size(), 100u) << "too few global symbols in " << archive;
    std::string stray;
    size_t count = 0;
    for (const symbol &s : syms) {
        if (library_name(s.name) || foreign_object(s.object) || sanitizer_typeinfo(s))
            continue;
        stray += "\n  " + s.name + " (" + s.object + ")";
        ++count;
    }
    EXPECT_EQ(count, 0u) << "global symbols outside the library's names; give them internal "
                            "linkage or the vd3c_ prefix:"
                         << stray;
}

TEST(Linkage, LibraryNamesAreRecognised)
{
    struct row {
        const char *name;
        bool ours;
    };
    const row rows[] = {
        {"vd3c_sess_reset", true},
        {"vd3ck_aes_ct", true},
        {"vdsmb3c_open", true},
        {"vdrch_handler_new", true},
        {"vdffa_open", true},
        {"_Z12vd3c_helperv", true},
        {"_ZN8vd3c_net4dialEv", true},
        {"_ZNK9vd3c_fake6server4findEj", true},
        {"_ZTVN9vd3c_fake4peerE", true},
        {"_ZGVZN8vd3c_net4dialEvE5table", true},
        {"do_negotiate", false},
        {"g_doc_max", false},
        {"vd3cx_open", false},
        {"_ZN5vd3cx9aes_blockEv", false},
        {"_Z4findv", false},
        {"_ZN3std4findEv", false},
        {"_ZNSt6vectorIiSaIiEE9push_backERKi", false},
        {"_Z3vd3c_v", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(library_name(r.name), r.ours) << r.name;
}
