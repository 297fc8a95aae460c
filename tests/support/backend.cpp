// The standard fixture tree and its deterministic file content.
#include "backend.h"

#include <cstdio>
#include <cstring>
#include <map>

namespace vd3ct {

// Builds the two fixture trees once and computes the bytes of a file from its path, so no content
// is stored. build() fills a flat entry list in which only the path strings record the nesting,
// and children() and find() recover the structure by scanning it. fx_bytes() works without the
// list: it hashes the path into a seed and mixes that with the byte position.
const char *const kQuoteName = "say \"hi\".txt";
const char *const kTabName = "tab\there.txt";

std::string fx_leaf(const std::string &path) {
    size_t k = path.rfind('/');
    return k == std::string::npos ? path : path.substr(k + 1);
}

// Expects a leaf, since only the first character counts: "names/.x" passed whole would test the
// 'n'. An empty name is not hidden.
bool fx_hidden(const std::string &name) {
    return !name.empty() && (name[0] == '$' || name[0] == '.' || name[0] == '@');
}

static std::string parent_of(const std::string &path) {
    size_t k = path.rfind('/');
    return k == std::string::npos ? std::string() : path.substr(0, k);
}

// Matches the exact parent, so grandchildren are left out. The pointers lead into entries and
// dangle once that vector grows.
std::vector<const FxEntry *> Fixture::children(const std::string &folder) const {
    std::vector<const FxEntry *> out;
    for (const FxEntry &e : entries)
        if (parent_of(e.path) == folder)
            out.push_back(&e);
    return out;
}

std::vector<const FxEntry *> Fixture::files() const {
    std::vector<const FxEntry *> out;
    for (const FxEntry &e : entries)
        if (!e.folder)
            out.push_back(&e);
    return out;
}

const FxEntry *Fixture::find(const std::string &path) const {
    for (const FxEntry &e : entries)
        if (e.path == path)
            return &e;
    return nullptr;
}

static uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

static uint64_t path_seed(const std::string &path) {
    uint64_t h = 1469598103934665603ull; // FNV-1a
    // Reading as unsigned char keeps UTF-8 bytes from being sign-extended, which would make the
    // seed depend on the platform's char.
    for (unsigned char c : path) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

void fx_bytes(const std::string &path, long long off, size_t n, unsigned char *out) {
    uint64_t seed = path_seed(path);
    for (size_t i = 0; i < n; i++) {
        // The position picks word pos / 8 and a byte within it, lowest first, so a range gives the
        // same bytes wherever it starts. Position 10 is byte 2 of word 1, shifted down by 16.
        uint64_t pos = (uint64_t)off + i;
        uint64_t w = mix(seed ^ (pos >> 3));
        out[i] = (unsigned char)(w >> (8 * (pos & 7)));
    }
}

static Fixture build(bool with_cap) {
    Fixture fx;
    long long t = 1600000000; // 2020-09-13, whole seconds
    auto dir = [&](const std::string &p) { fx.entries.push_back({p, true, 0, t++}); };
    auto file = [&](const std::string &p, long long size) { fx.entries.push_back({p, false, size, t++}); };

    file("top.txt", 42);
    dir("docs");
    file("docs/readme.txt", 1000);
    dir("docs/nested");
    dir("docs/nested/deeper");
    file("docs/nested/deeper/leaf.txt", 77);
    file("docs/nested/mid.bin", 4097);
    dir("empty");

    dir("sizes");
    file("sizes/zero.bin", 0);
    file("sizes/one.bin", 1);
    file("sizes/b65535.bin", 65535);
    file("sizes/b65536.bin", 65536);
    file("sizes/b65537.bin", 65537);
    file("sizes/big.bin", 3LL * 1024 * 1024 + 17);

    dir("names");
    file("names/caf\xc3\xa9 cr\xc3\xa8me.txt", 11);           // café crème
    file("names/\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", 12); // 日本語
    file("names/\xf0\x9f\x8e\xac film.mkv", 13);              // U+1F3AC, a surrogate pair
    file(std::string("names/") + kQuoteName, 14);
    file(std::string("names/") + kTabName, 15);
    file("names/ends-with-dollar$", 17);
    file("names/.x", 1);
    file("names/$x", 2);
    file("names/@x", 3);
    dir("names/.hidden-dir");
    file("names/.hidden-dir/inside.txt", 5);

    dir("many");
    for (int i = 0; i < kManyFiles; i++) {
        char name[64];
        snprintf(name, sizeof name, "many/file-%05d-with-a-longer-name.dat", i);
        file(name, i % 97);
    }
    // Added last, so the entries before it have the same order and times in both fixtures.
    if (with_cap) {
        dir("cap");
        for (int i = 0; i < kCapListable; i++) {
            char name[32];
            snprintf(name, sizeof name, "cap/c%05d", i);
            fx.entries.push_back({name, false, 0, 1500000000});
        }
        for (int i = 0; i < kCapHidden; i++) {
            char name[32];
            snprintf(name, sizeof name, "cap/.h%d", i);
            fx.entries.push_back({name, false, 0, 1500000000});
        }
    }
    return fx;
}

const Fixture &standard_fixture(bool with_cap) {
    // Both trees are built on the first call and live until exit, so references and entry pointers
    // stay valid.
    static const Fixture small = build(false);
    static const Fixture large = build(true);
    return with_cap ? large : small;
}

} // namespace vd3ct
