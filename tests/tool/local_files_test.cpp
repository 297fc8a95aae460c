// get writes nothing outside its destination: a destination that already
// holds symbolic links (a folder link out of it, a dangling file link) gets
// nothing written through them, whatever the options; names from the server
// that cannot be local names are skipped; --force replaces a file through a
// temporary file beside it, and refuses a link too.
#include "tool_run.h"

#include <gtest/gtest.h>

#include <dirent.h>

namespace vd3ct {
namespace {

const char kTree[] = R"({"guest":true,"dialect_3":311,"shares":[
 {"name":"media","root":[
   {"name":"Films","children":[{"name":"a.mkv","size":5000}]},
   {"name":"x.mkv","size":3000},
   {"name":"ok.txt","text":"fine\n"}]}]})";

// The names in a folder ("." and ".." left out), sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    std::vector<std::string> v;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                v.push_back(e->d_name);
        closedir(d);
    }
    std::sort(v.begin(), v.end());
    return v;
}

bool is_link(const std::string &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// d/dest/media holds Films -> ../../outside and x.mkv -> ../../outside/planted.mkv.
struct Hostile {
    TempDir d;
    std::string tree, dest, media, outside;
    Hostile()
    {
        tree = d / "tree.json";
        write_file(tree, kTree);
        dest = d / "dest";
        media = dest + "/media";
        outside = d / "outside";
        mkdir(dest.c_str(), 0755);
        mkdir(media.c_str(), 0755);
        mkdir(outside.c_str(), 0755);
        EXPECT_EQ(symlink("../../outside", (media + "/Films").c_str()), 0);
        EXPECT_EQ(symlink("../../outside/planted.mkv", (media + "/x.mkv").c_str()), 0);
    }
    ToolResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--fake", tree});
        return run_tool(args);
    }
};

TEST(ToolLocalFiles, NothingIsWrittenThroughALinkInTheDestination)
{
    const struct {
        std::vector<std::string> args; // DEST is appended
        const char *dest;              // below d/dest
        const char *err;
    } cases[] = {
        {{"get", "-R", "smb://fake/media"}, "", "/media/Films is a symbolic link; the tool does not write through one"},
        {{"get", "-R", "--force", "smb://fake/media"}, "", "/media/Films is a symbolic link"},
        {{"get", "-R", "-c", "smb://fake/media"}, "", "/media/Films is a symbolic link"},
        {{"get", "-R", "smb://fake/media/Films"}, "/media", "/media/Films is a symbolic link"},
        {{"get", "smb://fake/media/x.mkv"}, "/media", "/media/x.mkv is a symbolic link"},
        {{"get", "-c", "smb://fake/media/x.mkv"}, "/media", "/media/x.mkv is a symbolic link"},
        {{"get", "--force", "smb://fake/media/x.mkv"}, "/media", "/media/x.mkv is a symbolic link"},
        {{"get", "--offset", "0", "smb://fake/media/x.mkv"}, "/media", "/media/x.mkv is a symbolic link"},
        {{"get", "smb://fake/media/x.mkv"}, "/media/x.mkv", "/media/x.mkv is a symbolic link"},
        {{"get", "-c", "smb://fake/media/x.mkv"}, "/media/x.mkv", "/media/x.mkv is a symbolic link"},
    };
    for (const auto &c : cases) {
        Hostile h;
        std::vector<std::string> args = c.args;
        args.push_back(h.dest + c.dest);
        ToolResult r = h.run(args);
        std::string what;
        for (const std::string &x : c.args)
            what += x + " ";
        what += c.dest;
        EXPECT_EQ(r.status, 6) << what << "\n" << describe(r);
        EXPECT_NE(r.err.find(c.err), std::string::npos) << what << "\n" << r.err;
        EXPECT_EQ(names_in(h.outside), std::vector<std::string>{}) << what;
        EXPECT_TRUE(is_link(h.media + "/Films")) << what;
        EXPECT_TRUE(is_link(h.media + "/x.mkv")) << what;
    }
}

TEST(ToolLocalFiles, ForceReplacesThroughATemporaryFile)
{
    TempDir d;
    write_file(d / "tree.json", kTree);
    write_file(d / "ok.txt", "old contents\n");
    chmod((d / "ok.txt").c_str(), 0600);
    // the new contents in place with the old file's permissions, no
    // temporary file left beside it
    ToolResult r = run_tool({"--fake", d / "tree.json", "get", "--force", "smb://fake/media/ok.txt", d / "ok.txt"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_file(d / "ok.txt"), "fine\n");
    struct stat st;
    ASSERT_EQ(0, stat((d / "ok.txt").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"ok.txt", "tree.json"}));
}

TEST(ToolLocalFiles, NamesThatCannotBeLocalNamesAreSkipped)
{
    TempDir d;
    // 100 UTF-16 units (the library lists names of up to 255), 300 bytes of
    // UTF-8: past the 255 bytes a local name may have.
    std::string longname;
    for (int i = 0; i < 100; i++)
        longname += "\u6587";
    std::string tree = std::string(R"({"guest":true,"dialect_3":311,"shares":[{"name":"media","root":[)") +
                       R"({"name":"good.txt","text":"g"},)" + R"({"name":")" + longname +
                       R"(","text":"l"},{"name":"bell\u0007.txt","text":"b"}]}]})";
    write_file(d / "tree.json", tree);
    mkdir((d / "out").c_str(), 0755);
    ToolResult r = run_tool({"--fake", d / "tree.json", "get", "-R", "smb://fake/media", d / "out"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(names_in(d / "out/media"), std::vector<std::string>{"good.txt"});
    EXPECT_NE(r.err.find("skipped \"bell\\a.txt\" in media/: not usable as a local name (it holds a "
                         "control character)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("not usable as a local name (longer than the 255 bytes a local name may have)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; 2 entries skipped"), std::string::npos) << r.err;
}

} // namespace
} // namespace vd3ct
