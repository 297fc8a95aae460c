// Two Samba servers for DFS tests in the process's own network namespace
// (dfs_lab.h).
#include "dfs_lab.h"

#include "netns.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

namespace vd3ct {
namespace {

// The mode is set explicitly because fopen's is cut down by the umask, and 0644 lets any account
// read the file. Returns false if any step fails.
bool put_file(const std::string &path, const std::string &text)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose stands before ok in the expression so that it runs even after a short write. Its
    // result counts because buffered bytes may reach the disk only then.
    ok = fclose(f) == 0 && ok;
    return chmod(path.c_str(), 0644) == 0 && ok;
}

// The result of mkdir is ignored, so a folder that already exists passes. If it could not be made,
// chmod fails on the missing path and reports it.
bool folder(const std::string &path)
{
    mkdir(path.c_str(), 0755);
    return chmod(path.c_str(), 0755) == 0;
}

// Fills lab step by step and returns "" or the reason for the first failure, in which case lab
// stays partly filled. dfs_lab_up calls it once.
std::string build(DfsLab *lab)
{
    // Must come first: the addresses added to lo below, and the servers' port 445, then belong to
    // this namespace and not to the host's.
    std::string why = own_network_namespace();
    if (!why.empty())
        return why;
    // smbd binds only addresses an interface holds: 127.0.0.2 goes on lo.
    if (system("ip addr add 127.0.0.2/8 dev lo") != 0)
        return "cannot add 127.0.0.2 to lo (ip addr add)";
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/vd3c-dfs-XXXXXX";
    if (!mkdtemp(tmpl))
        return std::string("mkdtemp: ") + strerror(errno);
    lab->dir = tmpl;
    // Static, so the captureless exit handler can reach it. It is constructed before atexit
    // registers the handler, so it is destroyed only after the handler has run.
    static std::string g_dir;
    g_dir = lab->dir;
    atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    const std::string root = lab->dir + "/root", same = lab->dir + "/same",
                      data = lab->dir + "/data";
    // mkdtemp makes the folder with mode 0700, so it is opened to other accounts first. The &&
    // chain stops at the first failure and makes data before data/sub.
    bool ok = chmod(tmpl, 0755) == 0 && folder(root) && folder(same) && folder(data) &&
              folder(data + "/sub") && put_file(root + "/plain.txt", "on the root itself\n") &&
              put_file(same + "/same.txt", "same server, other share\n") &&
              put_file(data + "/far.txt", "another server\n") &&
              put_file(data + "/sub/deep.txt", "deeper on another server\n");
    if (!ok)
        return "cannot write the shares' files under " + lab->dir;
    // Samba reads a link's targets from the symbolic link's text.
    const std::vector<std::pair<std::string, std::string>> links = {
        {"samelink", "msdfs:127.0.0.1\\same"},
        {"farlink", "msdfs:127.0.0.2\\data"},
        {"sublink", "msdfs:127.0.0.2\\data\\sub"},
        {"failover", "msdfs:127.0.0.3\\data,127.0.0.2\\data"},
        {"loopa", "msdfs:127.0.0.1\\dfsroot\\loopb"},
        {"loopb", "msdfs:127.0.0.1\\dfsroot\\loopa"},
    };
    // chain1 -> chain2 -> ... -> chain9 -> same: nine referrals from chain1.
    std::vector<std::pair<std::string, std::string>> chain;
    for (int i = 1; i <= 9; i++)
        chain.push_back({"chain" + std::to_string(i),
                         i < 9 ? "msdfs:127.0.0.1\\dfsroot\\chain" + std::to_string(i + 1)
                               : std::string("msdfs:127.0.0.1\\same")});
    // symlink stores the text without checking that it names anything, so chain1 can point to
    // chain2 before that link exists.
    for (const auto &l : chain)
        if (symlink(l.second.c_str(), (root + "/" + l.first).c_str()) != 0)
            return "symlink " + l.first + ": " + strerror(errno);
    for (const auto &l : links)
        if (symlink(l.second.c_str(), (root + "/" + l.first).c_str()) != 0)
            return "symlink " + l.first + ": " + strerror(errno);
    const std::string user = samba_user();
    const std::string one = "  host msdfs = yes\n"
                            "\n[dfsroot]\n  path = " + root +
                            "\n  msdfs root = yes\n  read only = yes\n  valid users = " + user +
                            "\n\n[same]\n  path = " + same +
                            "\n  read only = yes\n  valid users = " + user +
                            "\n\n[proxy]\n  path = " + root +
                            "\n  msdfs root = yes\n  msdfs proxy = \\127.0.0.2\\data\n";
    const std::string two = "\n[data]\n  path = " + data + "\n  read only = yes\n  valid users = " +
                            user + "\n";
    // A link's target names a host and a share but no port, so each server listens on 445 and they
    // differ by address alone.
    lab->two = samba_instance("dfs-two", two, &why, 445, "127.0.0.2");
    if (!lab->two)
        return "the second server: " + why;
    lab->one = samba_instance("dfs-one", one, &why, 445, "127.0.0.1");
    if (!lab->one)
        return "the first server: " + why;
    // "enc": every session encrypted, a root whose link leads to "two".
    const std::string encroot = lab->dir + "/encroot";
    // The order matters: the folder has to exist before the link goes into it, and the address has
    // to be on lo before the server starts.
    if (!folder(encroot) || system("ip addr add 127.0.0.4/8 dev lo") != 0 ||
        symlink("msdfs:127.0.0.2\\data", (encroot + "/farlink").c_str()) != 0)
        return "cannot make the encrypting server's root";
    const std::string enc = "  host msdfs = yes\n  smb encrypt = required\n"
                            "\n[encroot]\n  path = " + encroot +
                            "\n  msdfs root = yes\n  read only = yes\n  valid users = " + user +
                            "\n";
    lab->enc = samba_instance("dfs-enc", enc, &why, 445, "127.0.0.4");
    if (!lab->enc)
        return "the encrypting server: " + why;
    return "";
}

} // namespace

std::string DfsLab::logs() const
{
    return (one ? "\n--- one:\n" + one->log_tail(3000) : std::string()) +
           (two ? "\n--- two:\n" + two->log_tail(2000) : std::string());
}

// The lock is held during the build, so concurrent callers wait for its result. A failure is kept
// and returned to later callers without a new attempt. On success why is left untouched, and the
// pointer stays valid because lab is static.
const DfsLab *dfs_lab_up(std::string *why)
{
    static std::mutex mu;
    static DfsLab lab;
    static std::string error;
    static bool tried = false;
    std::lock_guard<std::mutex> lock(mu);
    if (!tried) {
        tried = true;
        error = build(&lab);
    }
    if (!error.empty()) {
        if (why)
            *why = error;
        return nullptr;
    }
    return &lab;
}

} // namespace vd3ct
