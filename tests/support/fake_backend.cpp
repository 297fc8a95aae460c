// Fake-server backends: the standard fixture turned into a fake tree
// document. Every file carries its contents as "text": the fixture's bytes
// mapped onto 64 printable characters, so that they travel in a JSON string
// and are the same on every share (the fake's synthesized contents depend on
// node identifiers, which differ between the shares holding the same tree).
#include "fake_backend.h"

#include <cstdio>
#include <memory>

#include "vdsmb3c.h"

namespace vd3ct {
namespace {

// Serves the fixture from an in-process fake server, one backend per dialect variant. DocBuilder
// writes the tree as JSON once, document_for() adds a variant's dialect to a copy, and each
// FakeBackend keeps its copy. Connecting goes through install(), which hands that document to the
// library before the logon. The share names, accounts and contents written into the document are
// the ones the backend later reports as expected, so the two sides have to change together.
constexpr int kExtraShares = 8;

// A dialect_3 of 0 leaves the key out of the document, and such a variant expects the session to
// end at 2.1 (0x0210). With host_io set, install() also switches the library to the I/O from
// vdsmb3c_io_fake().
struct Variant {
    const char *label;
    int dialect_3; // document value, 0 for none
    int dialect;   // what the session ends up with
    bool host_io;
};

// The first entry is the one fake_main_backend() returns, so the order matters.
const Variant kVariants[] = {
    {"fake_smb311", 311, 0x0311, false},
    {"fake_smb302", 302, 0x0302, false},
    {"fake_smb300", 300, 0x0300, false},
    {"fake_smb21", 0, 0x0210, false},
    {"fake_hostio_smb311", 311, 0x0311, true},
};

const char *kUser = "fakeuser";
const char *kPass = "fake pass \xc3\xa9";

void json_str(std::string &o, const std::string &s) {
    o += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += (char)c;
        } else if (c < 0x20) {
            char b[8];
            snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += (char)c;
        }
    }
    o += '"';
}

// The array holds 64 characters plus the terminator. None of them needs escaping in JSON, which
// lets folder() write file contents straight into the document.
const char kAlphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";

// Maps each byte by its low six bits: 65 & 63 is 1, giving 'B'. An output byte depends only on the
// input byte at the same position, so partial ranges agree with the whole file.
void fake_bytes(const std::string &path, long long off, size_t n, unsigned char *out) {
    fx_bytes(path, off, n, out);
    for (size_t i = 0; i < n; i++)
        out[i] = (unsigned char)kAlphabet[out[i] & 63];
}

struct DocBuilder {
    std::string doc;

    // Appends the children of dir as a JSON array and recurses into subfolders. Only leaf names
    // are written, because the nesting carries the rest of the path.
    void folder(const Fixture &fx, const std::string &dir) {
        doc += '[';
        bool first = true;
        for (const FxEntry *e : fx.children(dir)) {
            if (!first)
                doc += ',';
            first = false;
            doc += "{\"name\":";
            json_str(doc, fx_leaf(e->path));
            doc += ",\"mtime\":" + std::to_string(e->mtime);
            if (e->folder) {
                doc += ",\"children\":";
                folder(fx, e->path);
            } else {
                doc += ",\"text\":\"";
                size_t at = doc.size();
                // Makes room first and fills it in place, avoiding a second buffer for the
                // multi-megabyte file. The address is taken after the resize, which may move the
                // string. For an empty file, at equals the size and nothing is written.
                doc.resize(at + (size_t)e->size);
                fake_bytes(e->path, 0, (size_t)e->size, (unsigned char *)&doc[at]);
                doc += '"';
            }
            doc += '}';
        }
        doc += ']';
    }

    void share(const std::string &name, const Fixture &fx, bool encrypt, bool first) {
        if (!first)
            doc += ',';
        doc += "{\"name\":";
        json_str(doc, name);
        if (encrypt)
            doc += ",\"encrypt\":true";
        doc += ",\"root\":";
        folder(fx, "");
        doc += '}';
    }

    // Starts with a comma, so at least one share must already be in the array.
    void text_share(const std::string &name, const std::string &file, const std::string &text) {
        doc += ",{\"name\":";
        json_str(doc, name);
        doc += ",\"root\":[{\"name\":";
        json_str(doc, file);
        doc += ",\"text\":";
        json_str(doc, text);
        doc += "}]}";
    }
};

const DocBuilder &tree() {
    // Built once and shared by all variants, since walking the fixture for three shares is costly.
    // The text is large: sizes/big.bin alone puts 3145745 characters into each of those shares.
    static const DocBuilder b = [] {
        DocBuilder d;
        d.doc = "{\"users\":[{\"name\":";
        json_str(d.doc, kUser);
        d.doc += ",\"pass\":";
        json_str(d.doc, kPass);
        d.doc += "}],\"guest\":true,\"shares\":[";
        // Only this share has the "cap" folder, matching fixture(); the other two match
        // small_fixture(). The last argument suppresses the comma before the first array element.
        d.share("private", standard_fixture(true), false, true);
        d.share("public", standard_fixture(false), false, false);
        d.share("secure", standard_fixture(false), true, false);
        for (int i = 1; i <= kExtraShares; i++) {
            std::string n = "extra" + std::to_string(i);
            // Each extra share holds a single small file: extra1 has in-extra1.txt with the text
            // "extra1".
            d.text_share(n, "in-" + n + ".txt", n);
        }
        d.doc += "]}";
        return d;
    }();
    return b;
}

// The same document with the variant's dialect ceiling.
std::string document_for(const Variant &v) {
    std::string doc = tree().doc;
    // Position 1 is just after the opening brace, and the added comma is valid because "users"
    // follows: {"dialect_3":302,"users":...
    if (v.dialect_3)
        doc.insert(1, "\"dialect_3\":" + std::to_string(v.dialect_3) + ",");
    return doc;
}

class FakeBackend : public Backend {
public:
    explicit FakeBackend(const Variant &v) : v_(v), doc_(document_for(v)) {}

    std::string label() const override { return v_.label; }

    bool ready(std::string *why) override {
        (void)why;
        return true; // nothing to start: the tree is loaded at each connect
    }

    int connect_user() override { return connect(kUser, kPass); }
    int connect_guest() override { return connect("", ""); }

    std::string settings_user() const override {
        // The settings logon does not pass through connect(), so the document has to be loaded
        // here. The cast is needed because install() is not const, though it changes library state
        // and no member.
        const_cast<FakeBackend *>(this)->install();
        std::string s = "{\"HostName\":\" fake \",\"UserName\":";
        json_str(s, kUser);
        s += ",\"Password\":";
        json_str(s, kPass);
        s += ",\"Path\":\"/private/docs\"}";
        return s;
    }

    const Fixture &fixture() const override { return standard_fixture(true); }
    const Fixture &small_fixture() const override { return standard_fixture(false); }
    std::string files_share() const override { return "private"; }
    std::string guest_share() const override { return "public"; }
    std::string encrypted_share() const override { return "secure"; }
    // The fake has no per-share permissions.
    std::string user_only_share() const override { return ""; }

    std::vector<std::string> expected_shares() const override {
        // Must name the same shares that tree() writes, including the extras counted by
        // kExtraShares.
        std::vector<std::string> s = {"private", "public", "secure"};
        for (int i = 1; i <= kExtraShares; i++)
            s.push_back("extra" + std::to_string(i));
        return s;
    }

    int expected_dialect() const override { return v_.dialect; }
    bool has_cap() const override { return true; }

    // The base version returns the raw fixture bytes, but the document holds them mapped to
    // printable characters, so comparisons need the same mapping.
    void expected_bytes(const FxEntry &f, long long off, size_t n, unsigned char *out) const override {
        fake_bytes(f.path, off, n, out);
    }

    // The fake refuses a folder opened as a file and a file opened as a
    // folder as a server does (FILE_IS_A_DIRECTORY, NOT_A_DIRECTORY), and
    // every other refused CREATE with OBJECT_NAME_NOT_FOUND ...
    unsigned status_missing_parent() const override { return 0xC0000034u; }
    // ... and a TREE_CONNECT to a missing share the same way.
    unsigned status_missing_share() const override { return 0xC0000034u; }
    // FSCTL_VALIDATE_NEGOTIATE_INFO is answered with STATUS_NOT_SUPPORTED.
    bool validates_negotiate() const override { return false; }

    std::vector<std::string> spare_shares() const override {
        std::vector<std::string> s;
        for (int i = 1; i <= kExtraShares; i++)
            s.push_back("extra" + std::to_string(i));
        return s;
    }

private:
    // Returns the first non-zero code; the I/O switch is attempted only after the document was
    // accepted. doc_ is a member, so the pointer passed stays valid as long as the backend.
    int install() {
        int rc = vdsmb3c_use_fake(doc_.c_str());
        if (rc == 0 && v_.host_io)
            rc = vdsmb3c_use_io(vdsmb3c_io_fake());
        return rc;
    }
    int connect(const char *user, const char *pass) {
        // Reinstalls on every connect, because another variant's document may have been loaded in
        // between.
        int rc = install();
        if (rc != 0)
            return rc;
        return vdsmb3c_connect("fake", 0, "", user, pass);
    }

    Variant v_;
    std::string doc_;
};

std::vector<std::unique_ptr<FakeBackend>> &all() {
    // Created on first use and kept until exit. These pointers own the backends; the raw ones in
    // BackendParam do not, and must not be deleted.
    static std::vector<std::unique_ptr<FakeBackend>> v = [] {
        std::vector<std::unique_ptr<FakeBackend>> out;
        for (const Variant &x : kVariants)
            out.push_back(std::make_unique<FakeBackend>(x));
        return out;
    }();
    return v;
}

} // namespace

std::vector<BackendParam> fake_backends() {
    std::vector<BackendParam> out;
    for (auto &b : all())
        out.push_back({b.get()});
    return out;
}

Backend *fake_main_backend() { return all()[0].get(); }

// The shared document without a "dialect_3" key, unlike the copies most variants install.
const std::string &fake_tree_document() { return tree().doc; }

} // namespace vd3ct
