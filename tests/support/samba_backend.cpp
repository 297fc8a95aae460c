// Samba backends: the standard fixture written into the share folders of
// Samba instances (see samba.h), one variant per dialect path.
//
// Extra shares. The harness defines three shares per instance; the tree-cache
// limit needs more. The [global] lines an instance is started with are the
// last lines of its [global] section, so section headers placed at their end
// add shares without any change to the harness. Their folders live in a
// temporary folder of this process, removed at exit.
#include "samba_backend.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "samba.h"
#include "vdsmb3c.h"

namespace vd3ct {
namespace {

// Each variant pairs one Samba instance with one client dialect setting, and a SambaBackend object
// per variant presents the pair to the suites through the Backend interface. A successful ready
// must come before the connect calls: it starts or finds the instance, fills its share folders and
// keeps the record that supplies the port. Variants naming the same instance share its server and
// files, so the folders are filled once per instance name. The client dialect travels through a
// process-wide environment variable, which is set again before every connect.
constexpr int kExtraShares = 8;

// One row of the table below. Rows with the same instance must agree on server_lines and main,
// because the first of them to become ready starts the server and writes the files for the others.
struct Variant {
    const char *label;
    const char *instance;
    const char *server_lines;    // [global] lines for the instance
    const char *client_dialects; // VDSMB3C_DIALECTS, nullptr for unset
    int dialect;
    bool main;                   // cap folder and extra shares
};

// The first row must stay the unrestricted main variant, since samba_main_backend picks index 0.
// The four "files-main" rows run against one server and differ in what the client offers; the
// other three leave the client unset and cap the server, each in its own instance.
const Variant kVariants[] = {
    {"smb311", "files-main", "", nullptr, 0x0311, true},
    {"client_2", "files-main", "", "2", 0x0210, true},
    {"client_300", "files-main", "", "300", 0x0300, true},
    {"client_302", "files-main", "", "302", 0x0302, true},
    {"server_max_21", "files-max21", "server max protocol = SMB2_10\n", nullptr, 0x0210, false},
    {"server_max_30", "files-max30", "server max protocol = SMB3_00\n", nullptr, 0x0300, false},
    {"server_max_302", "files-max302", "server max protocol = SMB3_02\n", nullptr, 0x0302, false},
};

// Stays empty until mkdtemp has succeeded, which is how the exit handler knows whether there is
// anything to remove.
std::string g_extra_dir;

// Returning 0 keeps the walk going even when one entry cannot be removed.
int rm_one(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

void remove_extra_dir() {
    // FTW_DEPTH visits the contents before their folder, so remove finds each folder already
    // emptied. FTW_PHYS keeps the walk from following symbolic links out of the tree, and
    // FTW_MOUNT keeps it on one file system.
    if (!g_extra_dir.empty())
        nftw(g_extra_dir.c_str(), rm_one, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// The [global] tail that adds the extra shares (created once per process).
bool extra_share_lines(std::string *lines, std::string *why) {
    // Kept for the whole process, so that later calls return the same section text and the same
    // folders.
    static std::string text;
    if (text.empty()) {
        char tmpl[] = "/tmp/vd3c-files-XXXXXX";
        if (!mkdtemp(tmpl)) {
            *why = std::string("mkdtemp: ") + strerror(errno);
            return false;
        }
        // mkdtemp creates the folder with mode 0700. Guest access runs under another account,
        // which needs to pass through this folder to reach the shares.
        chmod(tmpl, 0755);
        g_extra_dir = tmpl;
        // Registered before the share folders are made, so a failure further down still leaves
        // nothing behind at exit.
        atexit(remove_extra_dir);
        for (int i = 1; i <= kExtraShares; i++) {
            std::string name = "extra" + std::to_string(i);
            std::string dir = g_extra_dir + "/" + name;
            if (mkdir(dir.c_str(), 0755) != 0) {
                *why = "mkdir " + dir + ": " + strerror(errno);
                return false;
            }
            // Share extra1 gets the file in-extra1.txt holding the text "extra1", so a listing or
            // a read shows which share it came from. The file is optional here: failing to create
            // or write it does not fail the call.
            std::string f = dir + "/in-" + name + ".txt";
            int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ssize_t w = write(fd, name.data(), name.size());
                (void)w;
                close(fd);
            }
            // The leading newline ends whatever line came before, so the section header starts on
            // its own line.
            text += "\n[" + name + "]\n  path = " + dir + "\n  guest ok = yes\n  read only = yes\n";
        }
    }
    *lines = text;
    return true;
}

// Loops because write may take fewer bytes than asked. An interrupted call is repeated, and a
// result of zero counts as failure so the loop cannot spin.
bool write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Sets access and modification time alike, in whole seconds. AT_SYMLINK_NOFOLLOW makes a symbolic
// link get the time itself instead of its target.
bool set_mtime(const std::string &path, long long t) {
    struct timespec ts[2];
    ts[0].tv_sec = (time_t)t;
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    return utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes the fixture below root in two passes, first contents and then times. A folder must come
// before its children in fx.entries, because mkdir creates a single level. On failure what was
// already written stays, and a repeated call copes with it: existing folders are accepted and
// files are truncated.
bool materialise(const std::string &root, const Fixture &fx, std::string *why) {
    std::vector<unsigned char> buf(1 << 16);
    for (const FxEntry &e : fx.entries) {
        std::string p = root + "/" + e.path;
        if (e.folder) {
            if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
                *why = "mkdir " + p + ": " + strerror(errno);
                return false;
            }
            continue;
        }
        int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            *why = "create " + p + ": " + strerror(errno);
            return false;
        }
        // Generates the content in pieces of at most 65536 bytes, so large files need no large
        // buffer. A size of 150000 gives pieces of 65536, 65536 and 18928 bytes; a size of 0
        // leaves an empty file.
        for (long long off = 0; off < e.size;) {
            size_t n = (size_t)std::min<long long>((long long)buf.size(), e.size - off);
            fx_bytes(e.path, off, n, buf.data());
            if (!write_all(fd, buf.data(), n)) {
                close(fd);
                *why = "write " + p + ": " + strerror(errno);
                return false;
            }
            off += (long long)n;
        }
        close(fd);
    }
    // Times last, deepest first, so that creating children does not move a
    // folder's time afterwards.
    for (size_t i = fx.entries.size(); i-- > 0;) {
        const FxEntry &e = fx.entries[i];
        if (!set_mtime(root + "/" + e.path, e.mtime)) {
            *why = "utimensat " + e.path + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// Holds a copy of its variant and a pointer to the instance record, which it does not own. Until
// ready has succeeded that pointer is null, and the connect calls and settings_user then use port
// 1.
class SambaBackend : public Backend {
public:
    explicit SambaBackend(const Variant &v) : v_(v) {}

    std::string label() const override { return std::string("samba_") + v_.label; }

    bool ready(std::string *why) override {
        if (s_)
            return true;
        // Names Windows cannot hold (a double quote, a tab) are shown as they
        // are instead of as 8.3 stand-ins.
        std::string lines = std::string("mangled names = no\n") + v_.server_lines;
        // The extra sections have to come last: a setting placed after a section header would
        // belong to that share and no longer to [global].
        if (v_.main) {
            std::string extra;
            if (!extra_share_lines(&extra, why))
                return false;
            lines += extra;
        }
        const Samba *s = samba_instance(v_.instance, lines, why);
        if (!s)
            return false;
        // Shared by all SambaBackend objects, because several variants use one instance. The lock
        // is held while the files are written, so a second variant waits until they are complete.
        static std::mutex mu;
        static std::set<std::string> done;
        std::lock_guard<std::mutex> lock(mu);
        if (!done.count(v_.instance)) {
            if (!materialise(s->share_dir("private"), fixture(), why) ||
                !materialise(s->share_dir("public"), small_fixture(), why) ||
                !materialise(s->share_dir("secure"), small_fixture(), why))
                return false;
            // Recorded after all three folders are filled, so a failed attempt is written again by
            // the next call.
            done.insert(v_.instance);
        }
        // Set last, so the shortcut at the top of this method applies only to an instance whose
        // files are in place.
        s_ = s;
        return true;
    }

    int connect_user() override {
        dialects();
        return vdsmb3c_connect("127.0.0.1", s_ ? s_->port : 1, "", samba_user(), samba_password());
    }

    int connect_guest() override {
        dialects();
        return vdsmb3c_connect("127.0.0.1", s_ ? s_->port : 1, "", "", "");
    }

    std::string settings_user() const override {
        // The cast is harmless to the object: dialects changes the environment and no member.
        const_cast<SambaBackend *>(this)->dialects();
        return std::string("{\"HostName\":\" 127.0.0.1 \",\"Port\":\"") + std::to_string(s_ ? s_->port : 1) +
               "\",\"UserName\":\"" + samba_user() + "\",\"Password\":\"" + samba_password() +
               "\",\"Path\":\"/private/docs\"}";
    }

    const Fixture &fixture() const override { return standard_fixture(v_.main); }
    const Fixture &small_fixture() const override { return standard_fixture(false); }
    std::string files_share() const override { return "private"; }
    std::string guest_share() const override { return "public"; }
    std::string encrypted_share() const override { return "secure"; }
    std::string user_only_share() const override { return "private"; }

    // Gives 11 names for a main variant, the harness's three and eight extra ones, and 3 names for
    // the others.
    std::vector<std::string> expected_shares() const override {
        std::vector<std::string> s = {"public", "private", "secure"};
        if (v_.main)
            for (int i = 1; i <= kExtraShares; i++)
                s.push_back("extra" + std::to_string(i));
        return s;
    }

    // Characters Windows does not allow in names: Samba lists them (mangled
    // names = no) but refuses them in a CREATE with OBJECT_NAME_INVALID.
    unsigned name_refused(const std::string &path) const override {
        // The whole path is searched, so a bad character in a parent folder counts too: "docs/a?b"
        // gives the status code, "docs/ab" gives 0.
        return path.find_first_of("\"*:<>?|") != std::string::npos ? 0xC0000033u : 0u;
    }

    std::vector<std::string> spare_shares() const override {
        return v_.main ? samba_extra_shares() : std::vector<std::string>();
    }

    int expected_dialect() const override { return v_.dialect; }
    bool has_cap() const override { return v_.main; }

    std::string diagnostics() const override {
        return s_ ? "\nsmbd log tail:\n" + s_->log_tail(3000) : std::string();
    }

    // The unset branch matters as much as the other: without it, a value left by a variant such as
    // client_2 would still apply to the next one.
    void dialects() {
        if (v_.client_dialects)
            setenv("VDSMB3C_DIALECTS", v_.client_dialects, 1);
        else
            unsetenv("VDSMB3C_DIALECTS");
    }

private:
    Variant v_;
    const Samba *s_ = nullptr;
};

// Builds the backends on first use, in table order, and keeps them until exit. Each lives behind
// its own pointer, so the raw pointers handed out by samba_backends and samba_main_backend stay
// valid.
std::vector<std::unique_ptr<SambaBackend>> &all() {
    static std::vector<std::unique_ptr<SambaBackend>> v = [] {
        std::vector<std::unique_ptr<SambaBackend>> out;
        for (const Variant &x : kVariants)
            out.push_back(std::make_unique<SambaBackend>(x));
        return out;
    }();
    return v;
}

} // namespace

std::vector<BackendParam> samba_backends() {
    std::vector<BackendParam> out;
    for (auto &b : all())
        out.push_back({b.get()});
    return out;
}

Backend *samba_main_backend() { return all()[0].get(); }

// Yields names alone and creates nothing. They must match the section names built in
// extra_share_lines.
std::vector<std::string> samba_extra_shares() {
    std::vector<std::string> s;
    for (int i = 1; i <= kExtraShares; i++)
        s.push_back("extra" + std::to_string(i));
    return s;
}

} // namespace vd3ct
