// The local side of get: folders and files of this machine written without
// ever following a symbolic link the tool did not make.
//
// Rules. The folder the user names (DEST, or the folder DEST lies in) is
// opened once, before the tool connects, and held open; every folder and
// file below it is made and opened relative to a folder held open, one name
// at a time, with O_NOFOLLOW. A name is never a path (a server's name with
// "/" or "..", or one the local file system cannot hold, is refused before
// it is used), so O_NOFOLLOW on that one name is all openat2's
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS would add, and works on every
// kernel. The decision whether a file may be written is made by the open
// that writes it: a new file is created with O_EXCL, so a link (or file)
// planted while the tool logged on makes it fail instead of being followed;
// --force writes a new temporary file beside the target and renames it over
// the target (refusing a link found there; a rename would replace a link
// planted after that check, never follow it); -c and
// --offset open only an existing regular file.
#include "cli.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vdtool {

namespace {

// The longest name Linux file systems store (NAME_MAX, bytes).
constexpr size_t kMaxLocalName = 255;

int link_refused(const std::string &shown)
{
    errf("vdsmb3c: get: %s is a symbolic link; the tool does not write through one (remove it or "
         "choose another destination)",
         shown.c_str());
    return EXIT_LOCAL;
}

// The kind of what name is in dirfd, without following a link: 0 when
// nothing is there, else the S_IFMT bits; -1 with errno on failure.
int kind_of(int dirfd, const std::string &name)
{
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    return (int)(st.st_mode & S_IFMT);
}

int open_failed(const std::string &shown, int err)
{
    errf("vdsmb3c: get: cannot open %s: %s", shown.c_str(), strerror(err));
    return EXIT_LOCAL;
}

} // namespace

bool safe_local_name(const std::string &name, std::string *why)
{
    if (name.empty() || name == "." || name == "..") {
        *why = "not a name for a file";
        return false;
    }
    if (name.size() > kMaxLocalName) {
        *why = "longer than the " + std::to_string(kMaxLocalName) + " bytes a local name may have";
        return false;
    }
    for (unsigned char c : name) {
        if (c == '/') {
            *why = "it holds \"/\"";
            return false;
        }
        if (c < 0x20 || c == 0x7F) {
            *why = "it holds a control character";
            return false;
        }
    }
    return true;
}

int open_user_dir(const std::string &path, int *fd)
{
    // The user's own path: links in it are the user's choice and followed.
    *fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd >= 0)
        return EXIT_OK;
    if (errno == ENOENT || errno == ENOTDIR)
        errf("vdsmb3c: get: the folder %s does not exist", path.c_str());
    else
        errf("vdsmb3c: get: cannot use the folder %s: %s", path.c_str(), strerror(errno));
    return EXIT_LOCAL;
}

int open_subdir(int dirfd, const std::string &name, const std::string &shown, int *fd)
{
    *fd = -1;
    if (mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
        errf("vdsmb3c: get: cannot create the folder %s: %s", shown.c_str(), strerror(errno));
        return EXIT_LOCAL;
    }
    *fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (*fd >= 0)
        return EXIT_OK;
    int err = errno;
    int k = kind_of(dirfd, name);
    if (k == S_IFLNK)
        return link_refused(shown);
    if (k > 0 && k != S_IFDIR) {
        errf("vdsmb3c: get: %s exists and is not a folder", shown.c_str());
        return EXIT_LOCAL;
    }
    errf("vdsmb3c: get: cannot open the folder %s: %s", shown.c_str(), strerror(err));
    return EXIT_LOCAL;
}

// A pipe or a terminal-like device (a FIFO, /dev/null) named as DEST is
// written as it is: there is nothing to replace or cut.
bool is_stream(int kind) { return kind == S_IFIFO || kind == S_IFCHR; }

int check_dest(int dirfd, const std::string &name, const std::string &shown, DestMode mode)
{
    int k = kind_of(dirfd, name);
    if (k == S_IFLNK)
        return link_refused(shown);
    if (is_stream(k) && mode != DestMode::Replace)
        return EXIT_OK;
    if (k > 0 && k != S_IFREG) {
        errf("vdsmb3c: get: %s exists and is not a regular file", shown.c_str());
        return EXIT_LOCAL;
    }
    if (k == S_IFREG && mode == DestMode::Create) {
        errf("vdsmb3c: get: %s already exists; --force replaces it, -c continues it", shown.c_str());
        return EXIT_LOCAL;
    }
    return EXIT_OK;
}

int open_dest(int dirfd, const std::string &name, const std::string &shown, DestMode mode,
              LocalFile *f)
{
    f->fd = -1;
    f->tmp.clear();
    f->have = 0;
    f->regular = true;
    const int wr = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    if (mode != DestMode::Replace && is_stream(kind_of(dirfd, name))) {
        f->fd = openat(dirfd, name.c_str(), wr);
        struct stat st;
        if (f->fd >= 0 && fstat(f->fd, &st) == 0 && is_stream((int)(st.st_mode & S_IFMT))) {
            f->regular = false;
            return EXIT_OK;
        }
        if (f->fd >= 0)
            close(f->fd);
        f->fd = -1;
        return kind_of(dirfd, name) == S_IFLNK ? link_refused(shown) : open_failed(shown, errno ? errno : EEXIST);
    }
    if (mode == DestMode::Continue || mode == DestMode::Offset) {
        f->fd = openat(dirfd, name.c_str(), wr);
        if (f->fd < 0 && errno == ENOENT && mode == DestMode::Continue)
            mode = DestMode::Create; // nothing to continue: a new file
        else if (f->fd < 0 && errno == ENOENT) {
            errf("vdsmb3c: get: %s does not exist; an offset continues an existing file", shown.c_str());
            return EXIT_USAGE;
        } else if (f->fd < 0) {
            int err = errno;
            return kind_of(dirfd, name) == S_IFLNK ? link_refused(shown) : open_failed(shown, err);
        } else {
            struct stat st;
            if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
                close(f->fd);
                f->fd = -1;
                errf("vdsmb3c: get: %s exists and is not a regular file", shown.c_str());
                return EXIT_LOCAL;
            }
            f->have = (long long)st.st_size;
            return EXIT_OK;
        }
    }
    if (mode == DestMode::Create) {
        f->fd = openat(dirfd, name.c_str(), wr | O_CREAT | O_EXCL, 0644);
        if (f->fd >= 0)
            return EXIT_OK;
        int err = errno;
        if (err == EEXIST) {
            // Something appeared since the check: refused, as it would have been then.
            int rc = check_dest(dirfd, name, shown, DestMode::Create);
            return rc != EXIT_OK ? rc : open_failed(shown, err);
        }
        return open_failed(shown, err);
    }
    // Replace: a temporary file beside the target, renamed over it at the end.
    for (int attempt = 0; attempt < 100; attempt++) {
        unsigned char rnd[6];
        if (getrandom(rnd, sizeof rnd, 0) != (ssize_t)sizeof rnd)
            for (size_t i = 0; i < sizeof rnd; i++)
                rnd[i] = (unsigned char)((getpid() >> (i * 3)) + attempt * 37 + (int)i);
        char tmp[32];
        snprintf(tmp, sizeof tmp, ".vdsmb3c-%02x%02x%02x%02x%02x%02x", rnd[0], rnd[1], rnd[2],
                 rnd[3], rnd[4], rnd[5]);
        f->fd = openat(dirfd, tmp, wr | O_CREAT | O_EXCL, 0644);
        if (f->fd >= 0) {
            f->tmp = tmp;
            // The replaced file keeps its permissions, as a file written
            // over in place would (a private file stays private).
            struct stat old_st;
            if (fstatat(dirfd, name.c_str(), &old_st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(old_st.st_mode))
                (void)fchmod(f->fd, old_st.st_mode & 0777);
            return EXIT_OK;
        }
        if (errno != EEXIST)
            break;
    }
    errf("vdsmb3c: get: cannot create a temporary file beside %s: %s", shown.c_str(), strerror(errno));
    return EXIT_LOCAL;
}

int finish_dest(int dirfd, const std::string &name, const std::string &shown, LocalFile *f, bool ok)
{
    int rc = EXIT_OK;
    if (f->fd >= 0 && close(f->fd) != 0 && ok) {
        errf("vdsmb3c: get: cannot write %s: %s", shown.c_str(), strerror(errno));
        rc = EXIT_LOCAL;
    }
    f->fd = -1;
    if (f->tmp.empty())
        return rc;
    // A link planted since the check is refused as one found then (the
    // rename would replace it, never follow it).
    if (ok && rc == EXIT_OK && kind_of(dirfd, name) == S_IFLNK)
        rc = link_refused(shown);
    if (ok && rc == EXIT_OK && renameat(dirfd, f->tmp.c_str(), dirfd, name.c_str()) != 0) {
        errf("vdsmb3c: get: cannot replace %s: %s", shown.c_str(), strerror(errno));
        rc = EXIT_LOCAL;
    }
    if (!ok || rc != EXIT_OK)
        unlinkat(dirfd, f->tmp.c_str(), 0);
    f->tmp.clear();
    return rc;
}

} // namespace vdtool
