// The shared object exports exactly the functions the public headers declare,
// the first interface at version VDSMB3C_1.0 and vdsmb3c_read_full at
// VDSMB3C_1.1 (a node that inherits 1.0), needs only the C library (and
// yyjson while that is a shared package), and loads without a C++ runtime.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "command_output.h"

namespace {

std::string run(const std::string &cmd) { return vd3ct::command_output(cmd); }

// Collects declared names by scanning the raw header text, without preprocessing it. The set folds
// a function declared more than once into one entry, and a header that cannot be opened adds no
// names, so callers check the size.
std::set<std::string> header_functions()
{
    std::set<std::string> names;
    // The part before the name may not cross a ";" or "(", which keeps a match inside one
    // declaration, though it may span lines. "VDSMB3C_API int vdsmb3c_cancel(" yields
    // vdsmb3c_cancel.
    const std::regex decl(R"(VDSMB3C_API\s+[^;(]*?\b((?:vdsmb3c|vdrch)_\w+)\s*\()");
    for (const char *h : {"/include/vdsmb3c.h", "/include/vdrch.h", "/include/vdffa.h"}) {
        std::ifstream f(std::string(VD3C_SOURCE_DIR) + h);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string text = ss.str();
        for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it)
            names.insert((*it)[1]);
    }
    return names;
}

// Symbol version of each export added after the first interface.
std::string version_of(const std::string &name)
{
    if (name == "vdsmb3c_read_full")
        return "VDSMB3C_1.1";
    if (name == "vdsmb3c_name_match")
        return "VDSMB3C_1.5";
    if (name == "vdsmb3c_size_refresh")
        return "VDSMB3C_1.6";
    static const char *const k12[] = {
        "vdsmb3c_list_all",       "vdsmb3c_list_truncated", "vdsmb3c_vdffa_truncated",
        "vdsmb3c_session_new",    "vdsmb3c_session_select", "vdsmb3c_session_current",
        "vdsmb3c_session_free",   "vdsmb3c_set_timeout",    "vdsmb3c_cancel"};
    for (const char *n : k12)
        if (name == n)
            return "VDSMB3C_1.2";
    static const char *const k13[] = {"vdsmb3c_setting_set", "vdsmb3c_setting_get",
                                      "vdsmb3c_last_failure", "vdsmb3c_entry_get",
                                      "vdsmb3c_share_get"};
    for (const char *n : k13)
        if (name == n)
            return "VDSMB3C_1.3";
    static const char *const k14[] = {"vdsmb3c_discover", "vdsmb3c_discovered", "vdsmb3c_discover_json"};
    for (const char *n : k14)
        if (name == n)
            return "VDSMB3C_1.4";
    // Any name not listed above is expected in the first node, so an export added to a later node
    // fails the version check until it is listed here.
    return "VDSMB3C_1.0";
}

// Searches the dynamic section for the sanitizers' shared runtimes, which the dependency test
// would otherwise report as unexpected.
bool sanitized_build()
{
    return run(std::string("readelf -d ") + VD3C_SO_PATH).find("libasan") != std::string::npos ||
           run(std::string("readelf -d ") + VD3C_SO_PATH).find("libubsan") != std::string::npos;
}

} // namespace

TEST(SharedObject, ExportsExactlyThePublicFunctionsAtTheirVersions)
{
    std::set<std::string> want = header_functions();
    // Guards against unread headers: an empty set would leave the "declared but not exported" loop
    // with nothing to check.
    ASSERT_GT(want.size(), 30u);
    std::string syms = run(std::string("readelf --dyn-syms -W ") + VD3C_SO_PATH);
    ASSERT_FALSE(syms.empty());
    std::set<std::string> got;
    std::istringstream in(syms);
    std::string line;
    // Captures type, binding, visibility, section index and name. In "12: 0000000000001a20 35 FUNC
    // GLOBAL DEFAULT 13 vdsmb3c_open@@VDSMB3C_1.0" these are FUNC, GLOBAL, DEFAULT, 13 and the
    // versioned name; title lines do not match.
    const std::regex row(R"(^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(\w+)\s+(\w+)\s+(\w+)\s+(\S+)(?:\s+\[[^\]]*\])?\s*$)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row))
            continue;
        std::string type = m[1], bind = m[2], ndx = m[4], name = m[5];
        // Undefined entries are imports and local ones cannot be linked against, so neither counts
        // as an export.
        if (ndx == "UND" || bind == "LOCAL")
            continue;
        if (ndx == "ABS" && name.rfind("VDSMB3C_", 0) == 0)
            continue; // the version definition itself
        // "vdsmb3c_read_full@@VDSMB3C_1.1" splits into vdsmb3c_read_full and VDSMB3C_1.1. A name
        // with a single "@" (not the default version) or with none gets an empty version, which
        // fails the comparison below.
        std::string base = name.substr(0, name.find('@'));
        std::string ver = name.find("@@") != std::string::npos ? name.substr(name.find("@@") + 2) : "";
        EXPECT_EQ(ver, version_of(base)) << name;
        EXPECT_EQ(type, "FUNC") << name;
        got.insert(base);
    }
    for (const std::string &n : want)
        EXPECT_TRUE(got.count(n)) << "declared but not exported: " << n;
    for (const std::string &n : got)
        EXPECT_TRUE(want.count(n)) << "exported but not declared: " << n;
}

TEST(SharedObject, Version11InheritsVersion10)
{
    std::string v = run(std::string("readelf -V -W ") + VD3C_SO_PATH);
    size_t def = v.find("Name: VDSMB3C_1.1");
    ASSERT_NE(def, std::string::npos) << v;
    // The search starts at the 1.1 definition, so a parent line of an earlier node cannot satisfy
    // it.
    size_t parent = v.find("Parent 1: VDSMB3C_1.0", def);
    ASSERT_NE(parent, std::string::npos) << v;
    // The parent line belongs to the 1.1 definition: no other one between.
    EXPECT_EQ(v.find("Name: ", def + 1) > parent, true) << v;

    void *h = dlopen(VD3C_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // Inheritance links the nodes but does not duplicate their symbols: each function must be
    // found at its own version and be absent at the other.
    EXPECT_NE(dlvsym(h, "vdsmb3c_read_full", "VDSMB3C_1.1"), nullptr);
    EXPECT_EQ(dlvsym(h, "vdsmb3c_read_full", "VDSMB3C_1.0"), nullptr);
    EXPECT_NE(dlvsym(h, "vdsmb3c_read_at", "VDSMB3C_1.0"), nullptr);
    EXPECT_EQ(dlvsym(h, "vdsmb3c_read_at", "VDSMB3C_1.1"), nullptr);
    dlclose(h);
}

TEST(SharedObject, NeedsOnlyTheCLibrary)
{
    if (sanitized_build())
        GTEST_SKIP() << "sanitizer runtimes are linked into this build";
    std::string dyn = run(std::string("readelf -d ") + VD3C_SO_PATH);
    std::set<std::string> needed;
    const std::regex nrow(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    for (std::sregex_iterator it(dyn.begin(), dyn.end(), nrow), end; it != end; ++it)
        needed.insert((*it)[1]);
    // Also catches empty readelf output, with which the loop below would pass without checking
    // anything.
    EXPECT_TRUE(needed.count("libc.so.6"));
    // The loader is matched by prefix because the rest of its file name depends on the
    // architecture.
    for (const std::string &n : needed)
        EXPECT_TRUE(n == "libc.so.6" || n == "libdl.so.2" || n == "libyyjson.so.0" ||
                    n.rfind("ld-linux", 0) == 0)
            << "unexpected NEEDED entry " << n;
    // Asks for all symbols to be bound at load time, not at first call.
    EXPECT_NE(dyn.find("BIND_NOW"), std::string::npos);
    EXPECT_NE(dyn.find("(FLAGS_1)"), std::string::npos);
}

TEST(SharedObject, LoadsAndAnswersThroughDlopen)
{
    void *h = dlopen(VD3C_SO_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    // dlsym returns an untyped pointer, so these casts must be kept in step with the header by
    // hand. The null checks come before the first call.
    auto version = (const char *(*)(void))dlsym(h, "vdsmb3c_version");
    auto strerr = (const char *(*)(int))dlsym(h, "vdsmb3c_strerror");
    auto selftest = (int (*)(void))dlsym(h, "vdsmb3c_selftest");
    ASSERT_NE(version, nullptr);
    ASSERT_NE(strerr, nullptr);
    ASSERT_NE(selftest, nullptr);
    // This literal has to change together with the library's version string.
    EXPECT_STREQ(version(), "1.0.1");
    EXPECT_STREQ(strerr(-3), "authentication error");
    EXPECT_EQ(selftest(), 0);
    EXPECT_EQ(dlsym(h, "vd3c_fail"), nullptr) << "internal symbol visible";
    EXPECT_EQ(dlsym(h, "g_s"), nullptr) << "internal symbol visible";
    dlclose(h);
}
