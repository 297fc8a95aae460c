// Every global symbol of the static archive carries one of the library's
// names: C names beginning vd3c_, vd3ck_, vdsmb3c_, vdrch_ or vdffa_, and C++
// symbols whose first name component begins vd3c_ (the library's
// namespaces and functions). A file-local helper has internal linkage (a
// plain anonymous namespace or static; "extern "C" { namespace { } }" is not
// enough), so it can never collide with a host's own symbols or with another
// unit's helper of the same name.
//
// The units are layered (util < crypto < wire < ntlm < disc < net < sess <
// api < adapters, the fake server beside net): from the symbols each object of the
// archive defines and leaves undefined, a second check names every use of a
// higher unit's symbol. It fails only with VDSMB3C_LAYERING_STRICT; without,
// it lists them and skips.
#include <gtest/gtest.h>

#include <cxxabi.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "command_output.h"

#ifndef VD3C_STATIC_OBJECTS
#define VD3C_STATIC_OBJECTS VD3C_BINARY_DIR "/vd3c_static_objects.txt"
#endif
#ifndef VD3C_LAYERING_STRICT
#define VD3C_LAYERING_STRICT 0
#endif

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
    size_t member; // the archive member's place, counted from 0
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

bool run_nm(const std::string &args, std::string &text)
{
    return vd3ct::command_output("nm " + args + " 2>/dev/null", &text);
}

// "nm -g" on an archive prints each member as "\nname.o:" followed by one
// "value type name" line per global symbol ("type name" for an undefined
// one); --defined-only leaves out the undefined ones.
bool list_globals(const std::string &archive, std::vector<symbol> &out, bool defined_only = true,
                  std::vector<std::string> *members = nullptr)
{
    std::string text;
    if (!run_nm(std::string("-g ") + (defined_only ? "--defined-only " : "") + "'" + archive + "'",
                text))
        return false;
    std::istringstream in(text);
    std::string line, object;
    size_t member = 0, count = 0;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        if (line.back() == ':') {
            object = line.substr(0, line.size() - 1);
            member = count++;
            if (members)
                members->push_back(object);
            continue;
        }
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;)
            f.push_back(w);
        if (f.size() >= 2 && f[f.size() - 2].size() == 1)
            out.push_back({object, f.back(), f[f.size() - 2][0], member});
    }
    return true;
}

// ---- Layering ---------------------------------------------------------------
// The units, lowest first; a unit uses its own symbols and those of the units
// below it, never those of a unit above. vd3c_fake (the in-process server)
// sits beside vd3c_net: it uses util, crypto, wire and ntlm only, and only net
// (whose fake.cpp is the in-process transport to it) and the units above net
// use it. An object built from a file directly in src/, in no unit folder
// (there is none today), is placed at the top: whatever sits there is glue
// over the whole library, so it may use every unit and no unit may use it,
// and no upward call can hide in it. yyjson's objects (an archive built with
// VDSMB3C_YYJSON_SOURCE carries them) are a package below everything: any
// unit may use them, and they use none of ours.
struct unit {
    const char *dir;  // the folder under src/
    const char *name; // as the report names it
    int rank;
};

// vd3c_disc (discovery on the local network and the names DNS does not
// know) uses util only; net's name resolution and the API use it.
constexpr int net_rank = 5;
const unit units[] = {
    {"vd3c_util", "util", 0}, {"vd3c_crypto", "crypto", 1},  {"vd3c_wire", "wire", 2},
    {"vd3c_ntlm", "ntlm", 3}, {"vd3c_disc", "disc", 4},      {"vd3c_net", "net", net_rank},
    {"vd3c_fake", "fake", net_rank}, {"vd3c_sess", "sess", 6}, {"vdsmb3c", "api", 7},
    {"vdsmb3c_adapters", "adapters", 8},
};
const unit src_root = {"", "src", 9};
const unit third_party = {"", "yyjson", -1};
const unit *const fake_unit = &units[6];

bool may_use(const unit *user, const unit *def)
{
    if (user == def || def == &third_party)
        return true;
    if (user == &third_party)
        return false;
    if (def == fake_unit)
        return user->rank >= net_rank;
    if (user == fake_unit)
        return def->rank < net_rank;
    return def->rank <= user->rank;
}

// Where an object of the archive comes from. CMake builds the library's
// sources as <build>/CMakeFiles/vd3c_obj.dir/src/<unit>/<file>.cpp.o and
// yyjson's as <build>/CMakeFiles/vd3c_yyjson.dir/.../yyjson.c.o; the
// archive's member names alone are bare file names, not unique.
struct placed {
    const unit *u;      // nullptr: a folder the table does not know
    std::string object; // as the report names it: src/<unit>/<file>.cpp.o
    std::string folder; // for an unknown unit
};

placed place(const std::string &path)
{
    const std::string lib = "/vd3c_obj.dir/";
    size_t at = path.rfind(lib);
    if (at == std::string::npos) {
        size_t base = path.rfind('/');
        std::string name = base == std::string::npos ? path : path.substr(base + 1);
        if (path.find("/vd3c_yyjson.dir/") != std::string::npos)
            return {&third_party, name, ""};
        return {nullptr, path, ""};
    }
    std::string rel = path.substr(at + lib.size());
    if (!has_prefix(rel, 0, "src/"))
        return {nullptr, rel, ""};
    size_t slash = rel.find('/', 4);
    if (slash == std::string::npos)
        return {&src_root, rel, ""};
    std::string folder = rel.substr(4, slash - 4);
    for (const unit &u : units)
        if (folder == u.dir)
            return {&u, rel, folder};
    return {nullptr, rel, folder};
}

struct object_syms {
    std::string path;
    std::vector<std::string> defines, uses;
};

std::string readable(const std::string &name)
{
    int status = 0;
    char *d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (!d)
        return name;
    std::string r(d);
    std::free(d);
    return r;
}

// One line per (object, symbol) that breaks the order, lowest unit first:
// "<object> (<unit>) uses <symbol> defined by <object> (<unit>)", and one
// per object in a folder the table does not know. A symbol several objects
// define (an inline function's weak copies) is fine when one of them may be
// used; a symbol no object defines (libc, the C++ runtime) is not ours.
std::vector<std::string> layering_report(const std::vector<object_syms> &objs)
{
    std::vector<placed> where;
    std::map<std::string, std::vector<size_t>> definers;
    for (size_t i = 0; i < objs.size(); ++i) {
        where.push_back(place(objs[i].path));
        for (const std::string &d : objs[i].defines)
            definers[d].push_back(i);
    }
    struct found {
        int rank;
        std::string line;
    };
    std::vector<found> out;
    for (size_t i = 0; i < objs.size(); ++i) {
        const placed &user = where[i];
        if (!user.u) {
            out.push_back({-2, user.folder.empty()
                                   ? user.object + " is not built from src/; the layer table "
                                                   "cannot place it"
                                   : user.object + " lies in src/" + user.folder +
                                         "/, which is not a unit of the layer table"});
            continue;
        }
        std::set<std::string> seen;
        for (const std::string &sym : objs[i].uses) {
            auto it = definers.find(sym);
            if (it == definers.end() || !seen.insert(sym).second)
                continue;
            bool ok = false;
            size_t first = it->second.front();
            for (size_t j : it->second)
                if (j == i || !where[j].u || may_use(user.u, where[j].u))
                    ok = true;
            if (ok)
                continue;
            const placed &def = where[first];
            out.push_back({user.u->rank, user.object + " (" + user.u->name + ") uses " +
                                             readable(sym) + " defined by " + def.object + " (" +
                                             def.u->name + ")"});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const found &a, const found &b) {
        return a.rank != b.rank ? a.rank < b.rank : a.line < b.line;
    });
    std::vector<std::string> lines;
    for (found &f : out)
        lines.push_back(std::move(f.line));
    return lines;
}

// VDSMB3C_LAYERING_STRICT (a CMake option) makes an upward use a failure; the
// environment variable of the same name, when set, decides instead.
bool layering_strict()
{
    const char *e = std::getenv("VDSMB3C_LAYERING_STRICT");
    if (e && *e)
        return e[0] == '1' || strcasecmp(e, "on") == 0 || strcasecmp(e, "yes") == 0 ||
               strcasecmp(e, "true") == 0;
    return VD3C_LAYERING_STRICT != 0;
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

// The archive's objects in order, as the build lists them
// (cmake/layering.cmake), each with the global symbols nm says it defines and
// uses; the list's file names must be the archive's members, one for one.
TEST(Linkage, UnitsUseOnlyTheUnitsBelowThem)
{
    if (std::system("nm --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nm is not installed";
    const std::string archive = VD3C_BINARY_DIR "/libvd3c_static.a";
    std::vector<std::string> paths;
    {
        std::ifstream list(VD3C_STATIC_OBJECTS);
        ASSERT_TRUE(list) << "no object list " << VD3C_STATIC_OBJECTS;
        for (std::string line; std::getline(list, line);)
            if (!line.empty())
                paths.push_back(line);
    }
    std::vector<symbol> syms;
    std::vector<std::string> members;
    ASSERT_TRUE(list_globals(archive, syms, false, &members)) << "nm could not read " << archive;
    ASSERT_EQ(members.size(), paths.size())
        << archive << " and " << VD3C_STATIC_OBJECTS << " list different objects";
    std::vector<object_syms> objs(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        objs[i].path = paths[i];
        size_t base = paths[i].rfind('/');
        ASSERT_EQ(members[i], base == std::string::npos ? paths[i] : paths[i].substr(base + 1))
            << "member " << i << " of " << archive << " is not " << paths[i];
    }
    const std::string defined = "TDBRWVCGSiu", undefined = "Uwv";
    size_t uses = 0;
    for (const symbol &s : syms) {
        if (defined.find(s.type) != std::string::npos)
            objs[s.member].defines.push_back(s.name);
        else if (undefined.find(s.type) != std::string::npos) {
            objs[s.member].uses.push_back(s.name);
            ++uses;
        }
    }
    ASSERT_GT(uses, 100u) << "too few undefined symbols in " << archive;
    std::vector<std::string> lines = layering_report(objs);
    std::string list;
    for (const std::string &l : lines)
        list += "\n  " + l;
    if (lines.empty())
        return;
    std::string head = std::to_string(lines.size()) +
                       " uses against the order util < crypto < wire < ntlm < net < sess < api < "
                       "adapters (fake beside net, used from net up, using up to ntlm):";
    if (!layering_strict())
        GTEST_SKIP() << head << list
                     << "\n(VDSMB3C_LAYERING_STRICT=ON, or the environment variable, makes these "
                        "a failure)";
    ADD_FAILURE() << head << list;
}

// The order itself, on made-up objects: one object defines vd3c_x, the other
// uses it.
TEST(Linkage, LayeringViolationsAreFound)
{
    const std::string b = "/b/CMakeFiles/vd3c_obj.dir/src/";
    const std::string yy = "/b/CMakeFiles/vd3c_yyjson.dir/y/src/yyjson.c.o";
    struct row {
        std::string user, def;
        bool allowed;
    };
    const row rows[] = {
        {b + "vd3c_sess/a.cpp.o", b + "vdsmb3c/b.cpp.o", false},
        {b + "vdsmb3c/a.cpp.o", b + "vd3c_sess/b.cpp.o", true},
        {b + "vd3c_util/a.cpp.o", b + "vd3c_crypto/b.cpp.o", false},
        {b + "vdsmb3c_adapters/a.cpp.o", b + "vd3c_util/b.cpp.o", true},
        {b + "vd3c_sess/a.cpp.o", b + "vd3c_sess/b.cpp.o", true},
        {b + "vd3c_net/a.cpp.o", b + "vd3c_fake/b.cpp.o", true},
        {b + "vd3c_sess/a.cpp.o", b + "vd3c_fake/b.cpp.o", true},
        {b + "vd3c_ntlm/a.cpp.o", b + "vd3c_fake/b.cpp.o", false},
        {b + "vd3c_wire/a.cpp.o", b + "vd3c_fake/b.cpp.o", false},
        {b + "vd3c_fake/a.cpp.o", b + "vd3c_ntlm/b.cpp.o", true},
        {b + "vd3c_fake/a.cpp.o", b + "vd3c_net/b.cpp.o", false},
        {b + "vd3c_fake/a.cpp.o", b + "vd3c_sess/b.cpp.o", false},
        {b + "vd3c_fake/a.cpp.o", b + "vdsmb3c_adapters/b.cpp.o", false},
        {b + "vd3c_net/a.cpp.o", b + "vd3c_disc/b.cpp.o", true},
        {b + "vd3c_disc/a.cpp.o", b + "vd3c_net/b.cpp.o", false},
        {b + "vd3c_disc/a.cpp.o", b + "vd3c_fake/b.cpp.o", false},
        {b + "vd3c_disc/a.cpp.o", b + "vd3c_util/b.cpp.o", true},
        {b + "vd3c_util/a.cpp.o", yy, true},
        {yy, b + "vd3c_util/b.cpp.o", false},
        {b + "vd3c_util/x86/a.cpp.o", b + "vd3c_crypto/b.cpp.o", false},
        {b + "vdsmb3c_adapters/a.cpp.o", b + "glue.cpp.o", false},
        {b + "glue.cpp.o", b + "vdsmb3c_adapters/b.cpp.o", true},
    };
    for (const row &r : rows) {
        std::vector<object_syms> objs = {{r.user, {}, {"vd3c_x", "memcpy"}},
                                         {r.def, {"vd3c_x"}, {}}};
        EXPECT_EQ(layering_report(objs).size(), r.allowed ? 0u : 1u) << r.user << " -> " << r.def;
    }

    std::vector<object_syms> named = {
        {b + "vd3c_wire/codec.cpp.o", {}, {"_ZN9vd3c_fake4findEj"}},
        {b + "vd3c_fake/load.cpp.o", {"_ZN9vd3c_fake4findEj"}, {}},
    };
    EXPECT_EQ(
        layering_report(named),
        std::vector<std::string>{"src/vd3c_wire/codec.cpp.o (wire) uses vd3c_fake::find(unsigned "
                                 "int) defined by src/vd3c_fake/load.cpp.o (fake)"});

    // An inline function's weak copies: one allowed definer is enough.
    std::vector<object_syms> weak = {
        {b + "vd3c_sess/a.cpp.o", {}, {"vd3c_x"}},
        {b + "vdsmb3c/b.cpp.o", {"vd3c_x"}, {}},
        {b + "vd3c_util/c.cpp.o", {"vd3c_x"}, {}},
    };
    EXPECT_TRUE(layering_report(weak).empty());

    std::vector<object_syms> unknown = {{b + "vd3c_new/a.cpp.o", {}, {}},
                                        {"/b/CMakeFiles/other.dir/a.cpp.o", {}, {}}};
    EXPECT_EQ(
        layering_report(unknown),
        (std::vector<std::string>{
            "/b/CMakeFiles/other.dir/a.cpp.o is not built from src/; the layer table cannot "
            "place it",
            "src/vd3c_new/a.cpp.o lies in src/vd3c_new/, which is not a unit of the layer table"}));
}
