// Fetching: cat, get of a file or of the entries a pattern matches, get -R.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "vdsmb3c.h"

namespace vdtool {

// ---- cat and get --------------------------------------------------------------

namespace {

bool write_all(int fd, const unsigned char *p, size_t n)
{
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

// Each step reads this much with vdsmb3c_read_full, which keeps several
// READs in flight within the server's credits.
constexpr long long kChunk = 4 << 20;
unsigned char g_chunk[kChunk];

// Reads the next step of [off, size); the count, 0 when the file ended
// early, or a negative code.
long long read_step(int h, long long off, long long size)
{
    long long want = size - off < kChunk ? size - off : kChunk;
    return vdsmb3c_read_full(h, off, g_chunk, want);
}

} // namespace

namespace {

// The message for a remote entry that is a folder where a file was wanted.
int is_a_folder(const char *cmd, const Address &a)
{
    errf("vdsmb3c: %s: %s is a folder%s\n", cmd, share_path(a).c_str(),
            strcmp(cmd, "get") == 0 ? " (get -R copies a folder with what it holds)" : "");
    return EXIT_USAGE;
}

constexpr unsigned kFileIsADirectory = 0xC00000BAu;

// After a failed open: whether the entry is a folder (Samba answers the
// open with FILE_IS_A_DIRECTORY, other servers with a not-found status).
bool failed_open_was_folder(const Address &a, int code)
{
    if (vdsmb3c_last_ntstatus() == kFileIsADirectory)
        return true;
    if (code != VDSMB3C_E_NOTFOUND)
        return false;
    return vdsmb3c_list(a.share.c_str(), a.path.c_str()) >= 0;
}

// Opens the file the address names into *h; EXIT_OK, or the exit code
// after the failure as it was (unless the entry turns out to be a folder).
int open_remote(const Address &a, const char *cmd, int *h)
{
    *h = vdsmb3c_open(a.share.c_str(), a.path.c_str());
    if (*h > 0)
        return EXIT_OK;
    std::string msg = vdsmb3c_last_error();
    unsigned st = vdsmb3c_last_ntstatus();
    if (failed_open_was_folder(a, *h))
        return is_a_folder(cmd, a);
    return report_saved(cmd, *h, msg, st);
}

// The folder a local path lies in ("." for a bare name).
std::string parent_of(const std::string &path)
{
    size_t slash = path.find_last_not_of('/');
    if (slash == std::string::npos)
        return "/";
    slash = path.rfind('/', slash);
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string without_trailing_slashes(const std::string &p)
{
    size_t e = p.find_last_not_of('/');
    return e == std::string::npos ? p.substr(0, 1) : p.substr(0, e + 1);
}

// Where a local path's last name and its folder are: "dir/name" gives
// "dir" and "name", "name" gives "." and "name".
std::string last_name(const std::string &path)
{
    std::string p = without_trailing_slashes(path);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

DestMode mode_of(const Options &o)
{
    if (o.offset >= 0)
        return DestMode::Offset;
    if (o.resume)
        return DestMode::Continue;
    return o.force ? DestMode::Replace : DestMode::Create;
}

// The command that continues the running get (for the failure's line).
std::string g_continue;

// Copies [offset, size) of the open remote file h to fd (already at
// offset), shown as shown in messages; *done is where it got to.
int copy_range(int h, long long size, int fd, const std::string &shown, long long offset,
               const std::string &label, bool show, long long *done)
{
    Progress bar(show, label, size, offset);
    g_bar_on_screen = show;
    long long off = offset;
    int rc = EXIT_OK;
    while (off < size) {
        mark_request();
        long long got = read_step(h, off, size);
        if (got < 0) {
            rc = report_failure("get", (int)got);
            break;
        }
        if (got == 0) {
            end_bar_line();
            errf("vdsmb3c: get: the file ended at %lld of the %lld bytes announced", off, size);
            rc = EXIT_PROTOCOL;
            break;
        }
        if (!write_all(fd, g_chunk, (size_t)got)) {
            end_bar_line();
            errf("vdsmb3c: get: cannot write %s: %s", shown.c_str(), strerror(errno));
            rc = EXIT_LOCAL;
            break;
        }
        off += got;
        note_progress(off);
        bar.update(off);
    }
    *done = off;
    if (rc == EXIT_OK) {
        bar.finish(off);
        g_bar_on_screen = false;
    }
    return rc;
}

// Writes [offset, size) of the open remote file h into the file opened as
// f (name in dirfd), cut to the file's length at the end, and closes f
// (for --force: renames it over name, or removes it after a failure).
int fetch_into(int h, long long size, int dirfd, const std::string &name, const std::string &shown,
               LocalFile *f, long long offset, const std::string &label, bool show, long long *copied,
               long long mtime_ms = -1)
{
    *copied = 0;
    if (f->regular)
        note_file(shown, false, dirfd, f->tmp, offset);
    if (offset > 0 && f->regular && lseek(f->fd, (off_t)offset, SEEK_SET) < 0) {
        errf("vdsmb3c: get: cannot seek in %s: %s", shown.c_str(), strerror(errno));
        finish_dest(dirfd, name, shown, f, false);
        return EXIT_LOCAL;
    }
    long long off = offset;
    int rc = copy_range(h, size, f->fd, shown, offset, label, show, &off);
    if (rc == EXIT_OK && f->regular && ftruncate(f->fd, (off_t)size) != 0) {
        errf("vdsmb3c: get: cannot set the length of %s: %s", shown.c_str(), strerror(errno));
        rc = EXIT_LOCAL;
    }
    bool replacing = !f->tmp.empty(), regular = f->regular;
    int frc = finish_dest(dirfd, name, shown, f, rc == EXIT_OK);
    note_file_done();
    if (rc == EXIT_OK)
        rc = frc;
    *copied = off - offset;
    if (rc == EXIT_OK && regular && mtime_ms >= 0) {
        // The server's last write time, by which get -R -u knows a
        // complete file again.
        struct timespec ts[2];
        ts[0].tv_sec = 0;
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = (time_t)(mtime_ms / 1000);
        ts[1].tv_nsec = (long)(mtime_ms % 1000) * 1000000L;
        utimensat(dirfd, name.c_str(), ts, AT_SYMLINK_NOFOLLOW);
    }
    if (rc != EXIT_OK && replacing)
        errf("vdsmb3c: get: %s is left as it was", shown.c_str());
    else if (rc != EXIT_OK && off > 0 && regular)
        errf("vdsmb3c: get: %s keeps the first %lld bytes; continue with: %s", shown.c_str(), off,
             g_continue.c_str());
    return rc;
}
} // namespace

int cmd_cat(const Options &o, const Address &a)
{
    if (int rc = need_file(a, "cat"))
        return rc;
    if (int rc = connect_to(o, a, "cat"))
        return rc;
    int h = -1;
    if (int rc = open_remote(a, "cat", &h))
        return rc;
    long long size = vdsmb3c_size(h), off = 0;
    while (off < size) {
        mark_request();
        long long got = read_step(h, off, size);
        if (got < 0)
            return report_failure("cat", (int)got);
        if (got == 0) {
            errf("vdsmb3c: cat: the file ended at %lld of the %lld bytes announced\n",
                    off, size);
            return EXIT_PROTOCOL;
        }
        if (!write_all(1, g_chunk, (size_t)got)) {
            errf("vdsmb3c: cat: cannot write to standard output: %s\n", strerror(errno));
            return EXIT_LOCAL;
        }
        off += got;
    }
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return EXIT_OK;
}

namespace {

int cmd_get_tree(const Options &o, const Address &a, const std::string &dest_arg);
int cmd_get_matches(const Options &o, const Address &a, const std::string &folder, const std::string &pattern,
                    const std::string &dest_arg);

} // namespace

int cmd_get(const Options &o, const Address &a, const std::string &dest_arg)
{
    std::string folder, pattern;
    if (!a.share.empty() && split_pattern(a.path, &folder, &pattern))
        return cmd_get_matches(o, a, folder, pattern, dest_arg);
    if (o.recursive)
        return cmd_get_tree(o, a, dest_arg);
    if (int rc = need_file(a, "get"))
        return rc;
    std::string base = a.path.substr(a.path.rfind('/') == std::string::npos ? 0 : a.path.rfind('/') + 1);
    std::string dest = dest_arg.empty() ? base : dest_arg;
    const bool to_stdout = dest == "-";
    const DestMode mode = mode_of(o);
    // --offset 0 may also start a file that is not there yet.
    const DestMode open_mode = mode == DestMode::Offset && o.offset == 0 ? DestMode::Continue : mode;
    // DEST's folder is opened now and held: the file is made in it by name.
    std::string dir, name, shown;
    int dirfd = -1;
    if (!to_stdout) {
        struct stat st;
        if (stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            dir = dest;
            name = base;
            shown = without_trailing_slashes(dest) + "/" + base;
        } else if (dest.back() == '/') {
            // DEST names a folder ("dir/") that is not there.
            errf("vdsmb3c: get: the folder %s does not exist", without_trailing_slashes(dest).c_str());
            return EXIT_LOCAL;
        } else {
            dir = parent_of(dest);
            name = last_name(dest);
            shown = dest;
        }
        std::string why;
        if (!safe_local_name(name, &why)) {
            errf("vdsmb3c: get: \"%s\" cannot be a local file name (%s); give DEST", name.c_str(),
                 why.c_str());
            return EXIT_LOCAL;
        }
        if (int rc = open_user_dir(dir, &dirfd))
            return rc;
        if (int rc = check_dest(dirfd, name, shown, open_mode))
            return rc;
        if (mode == DestMode::Offset && o.offset > 0) {
            if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                errf("vdsmb3c: get: %s does not exist; an offset continues an existing file",
                     shown.c_str());
                return EXIT_USAGE;
            }
            if (S_ISREG(st.st_mode) && (long long)st.st_size < o.offset) {
                errf("vdsmb3c: get: %s holds %lld bytes, fewer than the offset %lld", shown.c_str(),
                     (long long)st.st_size, o.offset);
                return EXIT_USAGE;
            }
        }
    }

    if (int rc = connect_to(o, a, "get"))
        return rc;
    int h = -1;
    if (int rc = open_remote(a, "get", &h))
        return rc;
    long long size = vdsmb3c_size(h);
    const bool show = !o.quiet && isatty(2);
    long long offset = o.offset >= 0 ? o.offset : 0, copied = 0;
    int rc;
    g_continue = continue_command(to_stdout ? std::vector<std::string>{} : std::vector<std::string>{"-c"});
    note_transfer(g_continue);
    if (to_stdout) {
        if (offset > size) {
            errf("vdsmb3c: get: the offset %lld lies beyond the end of the file (%lld bytes)", offset, size);
            return EXIT_USAGE;
        }
        long long done = 0;
        note_file("standard output", true, -1, "", offset);
        rc = copy_range(h, size, 1, "standard output", offset, base, show, &done);
        note_file_done();
    } else {
        // The open that writes decides: whatever was planted since the
        // check is refused here, not followed.
        LocalFile f;
        if ((rc = open_dest(dirfd, name, shown, open_mode, &f)) != EXIT_OK)
            return rc;
        if (mode == DestMode::Continue)
            offset = f.have;
        if (mode == DestMode::Offset && f.regular && f.have < offset) {
            finish_dest(dirfd, name, shown, &f, false);
            errf("vdsmb3c: get: %s holds %lld bytes, fewer than the offset %lld", shown.c_str(), f.have,
                 offset);
            return EXIT_USAGE;
        }
        if (offset > size && mode == DestMode::Continue) {
            finish_dest(dirfd, name, shown, &f, false);
            errf("vdsmb3c: get: %s holds %lld bytes, more than the %lld of %s: it is not the start of "
                 "that file, so -c cannot continue it (--force replaces it)",
                 shown.c_str(), offset, size, share_path(a).c_str());
            return EXIT_LOCAL;
        }
        if (offset > size) {
            finish_dest(dirfd, name, shown, &f, false);
            errf("vdsmb3c: get: the offset %lld lies beyond the end of the file (%lld bytes)", offset, size);
            return EXIT_USAGE;
        }
        rc = fetch_into(h, size, dirfd, name, shown, &f, offset, base, show, &copied);
        close(dirfd);
    }
    end_transfer();
    vdsmb3c_close(h);
    vdsmb3c_disconnect();
    return rc;
}

namespace {

// ---- get -R and patterns: several files ----------------------------------------

struct TreeCopy {
    const Options &o;
    std::string share;
    DestMode mode = DestMode::Create;
    bool update = false; // -u: complete files skipped, shorter ones continued
    bool show_bar = false, lines = false;
    long long files = 0, folders = 0, bytes = 0, hidden = 0, skipped = 0, complete = 0, entries = 0;
};

// How -u treats the local file name in dirfd for the remote entry it:
// skipped (same size and time: true), continued (shorter), replaced (any
// other file), or created (none there).
bool update_mode(int dirfd, const std::string &name, const Item &it, DestMode *mode)
{
    struct stat st;
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        *mode = DestMode::Create; // a link or anything else there is refused by the open
        return false;
    }
    long long have = (long long)st.st_size;
    if (have == it.size && it.mtime_ms >= 0 && (long long)st.st_mtime == it.mtime_ms / 1000)
        return true;
    *mode = have < it.size ? DestMode::Continue : DestMode::Replace;
    return false;
}

int copy_file(TreeCopy *t, int dirfd, const Item &it, const std::string &r, const std::string &shown)
{
    DestMode mode = t->mode;
    if (t->update && update_mode(dirfd, it.name, it, &mode)) {
        t->complete++;
        if (t->lines)
            errf("%s  complete, skipped", shown.c_str());
        return EXIT_OK;
    }
    if (int rc = check_dest(dirfd, it.name, shown, mode)) {
        if (mode == DestMode::Create && !t->update)
            errf("vdsmb3c: get: -u skips the files already complete and continues partial ones: %s",
                 continue_command({"-u"}).c_str());
        return rc;
    }
    set_subject(t->share + "/" + r);
    mark_request();
    int h = vdsmb3c_open(t->share.c_str(), r.c_str());
    if (h < 0)
        return report_failure("get", h);
    long long size = vdsmb3c_size(h);
    LocalFile f;
    int rc = open_dest(dirfd, it.name, shown, mode, &f);
    long long offset = mode == DestMode::Continue ? f.have : 0, copied = 0;
    if (rc == EXIT_OK && offset > size) {
        offset = 0; // longer than the file: fetched anew
        if (ftruncate(f.fd, 0) != 0) {
            errf("vdsmb3c: get: cannot set the length of %s: %s", shown.c_str(), strerror(errno));
            finish_dest(dirfd, it.name, shown, &f, false);
            rc = EXIT_LOCAL;
        }
    }
    if (rc == EXIT_OK)
        rc = fetch_into(h, size, dirfd, it.name, shown, &f, offset, r, t->show_bar, &copied,
                        size == it.size ? it.mtime_ms : -1);
    vdsmb3c_close(h);
    if (rc != EXIT_OK)
        return rc;
    t->files++;
    t->bytes += copied;
    if (t->lines)
        errf("%s  %s%s", shown.c_str(), human_size(size).c_str(), offset > 0 ? " (continued)" : "");
    return EXIT_OK;
}

int copy_folder(TreeCopy *t, const std::string &rpath, int dirfd, const std::string &lpath, int depth);

// Copies the entries items of the remote folder rpath into the local
// folder held open as dirfd (shown as lpath); folders only with -R.
int copy_entries(TreeCopy *t, const std::string &rpath, const std::vector<Item> &items, int dirfd,
                 const std::string &lpath, int depth)
{
    for (const Item &it : items) {
        std::string why;
        if (!safe_local_name(it.name, &why)) {
            errf("vdsmb3c: get: skipped \"%s\" in %s/%s: not usable as a local name (%s)", it.name.c_str(),
                 t->share.c_str(), rpath.c_str(), why.c_str());
            t->skipped++;
            continue;
        }
        std::string r = rpath.empty() ? it.name : rpath + "/" + it.name;
        std::string l = lpath + "/" + it.name;
        int frc;
        if (it.folder) {
            int sub = -1;
            frc = open_subdir(dirfd, it.name, l, &sub);
            if (frc == EXIT_OK) {
                frc = copy_folder(t, r, sub, l, depth + 1);
                close(sub);
            }
        } else {
            frc = copy_file(t, dirfd, it, r, l);
        }
        if (frc != EXIT_OK)
            return frc;
    }
    return EXIT_OK;
}

// Copies the remote folder rpath into the local folder held open as dirfd
// (shown as lpath).
int copy_folder(TreeCopy *t, const std::string &rpath, int dirfd, const std::string &lpath, int depth)
{
    if (depth > kTreeMaxDepth) {
        errf("vdsmb3c: get: %s/%s is nested more than %d folders deep", t->share.c_str(), rpath.c_str(),
             kTreeMaxDepth);
        return EXIT_PROTOCOL;
    }
    t->folders++;
    std::vector<Item> items;
    int hidden = 0;
    set_subject(share_path_of(t->share, rpath));
    mark_request();
    int rc = list_folder(t->share, rpath, &items, &hidden, t->o.all, false);
    if (rc < 0)
        return report_failure("get", rc);
    t->entries += (long long)items.size();
    if (t->entries > kTreeMaxEntries) {
        errf("vdsmb3c: get: the tree holds more than %lld entries", kTreeMaxEntries);
        return EXIT_PROTOCOL;
    }
    t->hidden += hidden;
    order_items(&items, false);
    return copy_entries(t, rpath, items, dirfd, lpath, depth);
}

// Opens the local folder path into *fd (held while the tool logs on), then
// connects; EXIT_OK, or the exit code after the message (fd closed).
int open_dir_and_connect(const Options &o, const Address &a, const std::string &path, int *fd)
{
    if (int rc = open_user_dir(path, fd))
        return rc;
    if (int rc = connect_to(o, a, "get")) {
        close(*fd);
        *fd = -1;
        return rc;
    }
    return EXIT_OK;
}

TreeCopy tree_copy(const Options &o, const std::string &share)
{
    TreeCopy t{o, share};
    t.mode = o.resume ? DestMode::Continue : o.force ? DestMode::Replace : DestMode::Create;
    t.update = o.update;
    t.show_bar = !o.quiet && isatty(2);
    t.lines = !o.quiet && !t.show_bar;
    return t;
}

// "copied 3 files in 2 folders to DEST: 1.7M (1800007 bytes) in 0:01; ..."
void tree_summary(const TreeCopy &t, int rc, const std::string &what, const std::string &dest, double seconds)
{
    if (t.o.quiet && rc == EXIT_OK)
        return;
    std::string line = "vdsmb3c: get: " + std::string(rc == EXIT_OK ? "copied " : "stopped after ") +
                       plural(t.files, "file", "files") + what + " to " + dest + ": " + bytes_text(t.bytes) +
                       " in " + format_duration(seconds);
    if (t.complete)
        line += "; " + plural(t.complete, "complete file", "complete files") + " skipped";
    if (t.hidden)
        line += "; " + plural(t.hidden, "hidden entry", "hidden entries") + " left out";
    if (t.skipped)
        line += "; " + plural(t.skipped, "entry", "entries") + " skipped";
    err_line(line);
}

int cmd_get_tree(const Options &o, const Address &a, const std::string &dest_arg)
{
    if (int rc = need_share(a, "get"))
        return rc;
    std::string name = a.path.empty() ? a.share : a.path.substr(a.path.rfind('/') == std::string::npos ? 0 : a.path.rfind('/') + 1);
    std::string dest = dest_arg.empty() ? name : dest_arg;
    if (dest == "-") {
        errf("vdsmb3c: get: -R copies into a folder, not to standard output");
        return EXIT_USAGE;
    }
    // Into DEST/NAME when DEST is a folder, else to DEST itself (made in a
    // folder that exists). That folder is opened now and held.
    struct stat st;
    std::string parent, leaf;
    if (!dest_arg.empty() && stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        parent = dest;
        leaf = name;
        dest = without_trailing_slashes(dest) + "/" + name;
    } else {
        dest = without_trailing_slashes(dest);
        parent = parent_of(dest);
        leaf = last_name(dest);
    }
    std::string why;
    if (!safe_local_name(leaf, &why)) {
        errf("vdsmb3c: get: \"%s\" cannot be a local folder name (%s); give DEST", leaf.c_str(), why.c_str());
        return EXIT_LOCAL;
    }
    int pfd = -1;
    if (int rc = open_dir_and_connect(o, a, parent, &pfd))
        return rc;
    // The address must name a folder (or the share).
    mark_request();
    int lrc = vdsmb3c_list(a.share.c_str(), a.path.c_str());
    if (lrc < 0) {
        close(pfd);
        std::string msg = vdsmb3c_last_error();
        unsigned st = vdsmb3c_last_ntstatus();
        int h = a.path.empty() ? -1 : vdsmb3c_open(a.share.c_str(), a.path.c_str());
        if (h > 0) {
            vdsmb3c_close(h);
            errf("vdsmb3c: get: %s is a file (get without -R fetches it)", share_path(a).c_str());
            return EXIT_USAGE;
        }
        return report_saved("get", lrc, msg, st);
    }
    TreeCopy t = tree_copy(o, a.share);
    g_continue = continue_command({"-u"});
    note_transfer(g_continue);
    Progress clock(false, "", 0, 0);
    int root = -1;
    int rc = open_subdir(pfd, leaf, dest, &root);
    close(pfd);
    if (rc == EXIT_OK) {
        rc = copy_folder(&t, a.path, root, dest, 0);
        close(root);
    }
    end_transfer();
    tree_summary(t, rc, " in " + plural(t.folders, "folder", "folders"), dest, clock.elapsed());
    if (rc != EXIT_OK && t.files + t.complete > 0)
        errf("vdsmb3c: get: continue with: %s", g_continue.c_str());
    vdsmb3c_disconnect();
    return rc;
}

// get of a pattern: the matching entries of one folder, into DEST (a
// folder, by default the current one); folders among them only with -R.
int cmd_get_matches(const Options &o, const Address &a, const std::string &folder, const std::string &pattern,
                    const std::string &dest_arg)
{
    std::string dest = dest_arg.empty() ? "." : dest_arg;
    struct stat st;
    if (dest == "-" || stat(dest.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errf("vdsmb3c: get: a pattern fetches into a folder; %s is not one", dest.c_str());
        return dest == "-" ? EXIT_USAGE : EXIT_LOCAL;
    }
    if (o.offset >= 0) {
        errf("vdsmb3c: get: a pattern takes no --offset (-c or -u continue each file)");
        return EXIT_USAGE;
    }
    int dfd = -1;
    if (int rc = open_dir_and_connect(o, a, dest, &dfd))
        return rc;
    std::vector<Item> items, matched;
    int hidden = 0;
    set_subject(share_path_of(a.share, folder));
    mark_request();
    int rc = list_folder(a.share, folder, &items, &hidden, o.all, false);
    if (rc < 0) {
        close(dfd);
        return report_failure("get", rc);
    }
    long long folders_left = 0;
    for (Item &it : items) {
        if (vdsmb3c_name_match(pattern.c_str(), it.name.c_str()) != 1)
            continue;
        if (it.folder && !o.recursive)
            folders_left++;
        else
            matched.push_back(std::move(it));
    }
    items.clear();
    if (matched.empty()) {
        close(dfd);
        errf("vdsmb3c: get: no file in %s matches \"%s\"%s", share_path_of(a.share, folder).c_str(), pattern.c_str(),
             folders_left ? (" (" + plural(folders_left, "folder matches", "folders match") + ": -R copies them)").c_str()
                          : "");
        vdsmb3c_disconnect();
        return EXIT_NOTFOUND;
    }
    order_items(&matched, false);
    TreeCopy t = tree_copy(o, a.share);
    g_continue = continue_command({"-u"});
    note_transfer(g_continue);
    Progress clock(false, "", 0, 0);
    std::string shown = without_trailing_slashes(dest);
    rc = copy_entries(&t, folder, matched, dfd, shown, 0);
    close(dfd);
    end_transfer();
    std::string what = " matching \"" + pattern + "\"";
    if (folders_left)
        what += " (" + plural(folders_left, "folder", "folders") + " left out: -R copies them)";
    tree_summary(t, rc, what, shown, clock.elapsed());
    if (rc != EXIT_OK && t.files + t.complete > 0)
        errf("vdsmb3c: get: continue with: %s", g_continue.c_str());
    vdsmb3c_disconnect();
    return rc;
}

} // namespace

} // namespace vdtool
