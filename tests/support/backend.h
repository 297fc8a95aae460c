// A server to run the share/folder/file suites against, and the fixture tree
// those suites expect to find on it.
//
// The fixture is described once (fixture()) as folders and files with sizes
// and modification times; file bytes follow from the path (fx_bytes), so any
// range can be checked without keeping the content. A backend makes the tree
// exist on its server (Samba: real files in the share folders; a fake-server
// backend: a tree document) and says how to log on.
//
// The suites (files_suite.h) take a BackendParam; a test program instantiates
// them with the backends it has:
//
//   #include "files_suite.h"
//   INSTANTIATE_TEST_SUITE_P(Samba, FilesSuite, testing::ValuesIn(samba_backends()),
//                            vd3ct::backend_name);
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vd3ct {

struct FxEntry {
    std::string path;      // share-relative, components joined by "/"
    bool folder = false;
    long long size = 0;    // files only
    long long mtime = 0;   // Unix seconds
};

struct Fixture {
    std::vector<FxEntry> entries; // folders before their contents
    // Direct children of folder ("" for the share root), hidden names
    // included.
    std::vector<const FxEntry *> children(const std::string &folder) const;
    std::vector<const FxEntry *> files() const;
    const FxEntry *find(const std::string &path) const;
};

// Last component of a path.
std::string fx_leaf(const std::string &path);
// The listing's hidden-name rule ("$", "." or "@" first).
bool fx_hidden(const std::string &name);

// The standard tree: nested folders, a folder "many" of kManyFiles files (a
// listing needs several QUERY_DIRECTORY replies), hidden names, names beyond
// ASCII (accented Latin, CJK, an emoji outside the BMP), names with a double
// quote and a tab, and files of 0, 1, 65535, 65536, 65537 bytes and a few
// MiB. with_cap adds the folder "cap" of more than 50000 entries.
constexpr int kManyFiles = 3000;
constexpr int kCapListable = 50003;
constexpr int kCapHidden = 3;
const Fixture &standard_fixture(bool with_cap);

// Names the server may not be able to store verbatim (a double quote and a
// tab are illegal in Windows names); a backend reports what it shows
// instead through FxEntry paths of its own fixture.
extern const char *const kQuoteName;
extern const char *const kTabName;

// Deterministic content: n bytes of the file at path from offset off.
void fx_bytes(const std::string &path, long long off, size_t n, unsigned char *out);

class Backend {
public:
    virtual ~Backend() = default;
    // Short label for test names ("samba_smb302").
    virtual std::string label() const = 0;
    // Starts the server and creates the fixture (once); false with *why.
    virtual bool ready(std::string *why) = 0;
    // vdsmb3c_connect as the account that may read every share, and as a
    // guest; these set whatever the variant needs (VDSMB3C_DIALECTS) first.
    virtual int connect_user() = 0;
    virtual int connect_guest() = 0;
    // A settings document that logs on like connect_user.
    virtual std::string settings_user() const = 0;
    // The tree found on files_share(), and the one (without "cap") found on
    // guest_share() and encrypted_share().
    virtual const Fixture &fixture() const = 0;
    virtual const Fixture &small_fixture() const = 0;
    virtual std::string files_share() const = 0;
    // A share the guest may read (same tree without "cap"), "" when none.
    virtual std::string guest_share() const = 0;
    // A share that demands encryption (same tree without "cap"), "" when none.
    virtual std::string encrypted_share() const = 0;
    // A share the guest may not open, "" when none.
    virtual std::string user_only_share() const = 0;
    // Every disk share the enumeration must report (any order).
    virtual std::vector<std::string> expected_shares() const = 0;
    // Dialect the session must end up with (0x0210, 0x0300, ...).
    virtual int expected_dialect() const = 0;
    // Whether the server offers encryption at this dialect.
    virtual bool encryption_possible() const { return expected_dialect() >= 0x0300; }
    // The fixture has the "cap" folder on files_share().
    virtual bool has_cap() const = 0;
    // Bytes the server holds for a fixture file.
    virtual void expected_bytes(const FxEntry &f, long long off, size_t n, unsigned char *out) const {
        fx_bytes(f.path, off, n, out);
    }
    // NT statuses the server answers a CREATE with: a file whose folder is
    // missing, a folder opened as a file, a file opened as a folder.
    virtual unsigned status_missing_parent() const { return 0xC000003Au; } // OBJECT_PATH_NOT_FOUND
    virtual unsigned status_folder_as_file() const { return 0xC00000BAu; } // FILE_IS_A_DIRECTORY
    virtual unsigned status_file_as_folder() const { return 0xC0000103u; } // NOT_A_DIRECTORY
    // NT status of a TREE_CONNECT to a share that does not exist.
    virtual unsigned status_missing_share() const { return 0xC00000CCu; } // BAD_NETWORK_NAME
    // Whether the server answers FSCTL_VALIDATE_NEGOTIATE_INFO (3.0, 3.0.2).
    virtual bool validates_negotiate() const { return true; }
    // The server refuses to open this fixture path although it lists it, and
    // answers with this status (0 when every name can be opened).
    virtual unsigned name_refused(const std::string &path) const {
        (void)path;
        return 0;
    }
    // Shares beyond the fixture shares, for the tree-cache limit (may be
    // empty when the server has too few).
    virtual std::vector<std::string> spare_shares() const { return {}; }
    // Extra text for a failed assertion (server log tail).
    virtual std::string diagnostics() const { return ""; }
};

struct BackendParam {
    Backend *backend;
};

} // namespace vd3ct
