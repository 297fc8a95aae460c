// The tool's own parsers: server addresses, sizes, and the small JSON reader
// of the library's documents.
#include <gtest/gtest.h>

#include "cli.h"

namespace {

using vdtool::Address;

struct Good {
    const char *text;
    bool fake;
    const char *domain, *user, *host;
    int port;
    const char *share, *path;
};

TEST(ToolAddress, Accepted)
{
    const Good cases[] = {
        {"smb://nas.local/", false, "", "", "nas.local", 0, "", ""},
        {"smb://nas.local", false, "", "", "nas.local", 0, "", ""},
        {"SMB://nas/media", false, "", "", "nas", 0, "media", ""},
        {"smb://alice@nas:4445/media/Movies/", false, "", "alice", "nas", 4445, "media", "Movies"},
        {"smb://WORKGROUP;alice@10.0.0.2/media//a/b.mkv", false, "WORKGROUP", "alice", "10.0.0.2", 0,
         "media", "a/b.mkv"},
        {"smb://[::1]:445/share", false, "", "", "::1", 445, "share", ""},
        {"smb://[fe80::1]/share", false, "", "", "fe80::1", 0, "share", ""},
        {"smb://alice%40corp@nas/s", false, "", "alice@corp", "nas", 0, "s", ""},
        {"smb://alice@corp.example@nas/s", false, "", "alice@corp.example", "nas", 0, "s", ""},
        {"smb://nas/media/Sintel%20(2010).mkv", false, "", "", "nas", 0, "media", "Sintel (2010).mkv"},
        {"smb://nas/media/100%25.txt", false, "", "", "nas", 0, "media", "100%.txt"},
        {"smb://nas\\media\\a\\b", false, "", "", "nas", 0, "media", "a/b"},
        {"smb://nas/caf\xc3\xa9/\xe6\x98\xa0\xe7\x94\xbb", false, "", "", "nas", 0, "caf\xc3\xa9",
         "\xe6\x98\xa0\xe7\x94\xbb"},
        {"smb://nas:65535/", false, "", "", "nas", 65535, "", ""},
        {"smb://alice@FAKE/media", true, "", "alice", "FAKE", 0, "media", ""},
        {"media/Movies/a b.mkv", true, "", "", "fake", 0, "media", "Movies/a b.mkv"},
        {"/media/", true, "", "", "fake", 0, "media", ""},
    };
    for (const Good &c : cases) {
        Address a;
        std::string why = vdtool::parse_address(c.text, c.fake, &a);
        ASSERT_EQ(why, "") << c.text;
        EXPECT_EQ(a.domain, c.domain) << c.text;
        EXPECT_EQ(a.user, c.user) << c.text;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
        EXPECT_EQ(a.share, c.share) << c.text;
        EXPECT_EQ(a.path, c.path) << c.text;
        EXPECT_EQ(a.text, c.text);
    }
}

TEST(ToolAddress, Refused)
{
    const struct {
        const char *text;
        bool fake;
        const char *msg;
    } cases[] = {
        {"", false, "empty address"},
        {"nas/media", false, "is not an address of the form"},
        {"http://nas/media", false, "unsupported scheme \"http\""},
        {"smb:///media", false, "names no host"},
        {"smb://alice@/media", false, "names no host"},
        {"smb://alice:secret@nas/media", false, "carries a password"},
        {"smb://;alice:x@nas/media", false, "carries a password"},
        {"smb://@nas/", false, "empty user name"},
        {"smb://dom;@nas/", false, "empty user name"},
        {"smb://nas:/", false, "empty port"},
        {"smb://nas:0/", false, "out of range"},
        {"smb://nas:65536/", false, "out of range"},
        {"smb://nas:99999999999999999999/", false, "out of range"},
        {"smb://nas:44x/", false, "is not a number"},
        {"smb://[::1/", false, "unclosed"},
        {"smb://[::1]x/", false, "unexpected text"},
        {"smb://[::1]:/", false, "empty port"},
        {"smb://nas/a%2", false, "bad percent escape"},
        {"smb://nas/a%zz", false, "bad percent escape"},
        {"smb://nas/a%00b", false, "%00"},
        {"smb://nas/media", true, "with --fake the host is \"fake\""},
        {"a%", true, "bad percent escape"},
    };
    for (const auto &c : cases) {
        Address a;
        std::string why = vdtool::parse_address(c.text, c.fake, &a);
        EXPECT_NE(why.find(c.msg), std::string::npos) << c.text << ": " << why;
    }
    Address a;
    std::string long_user = "smb://" + std::string(129, 'u') + "@nas/";
    EXPECT_NE(vdtool::parse_address(long_user, false, &a).find("longer than 128"), std::string::npos);
    EXPECT_EQ(vdtool::parse_address("smb://" + std::string(128, 'u') + "@nas/", false, &a), "");
    std::string long_host = "smb://" + std::string(256, 'h') + "/";
    EXPECT_NE(vdtool::parse_address(long_host, false, &a).find("longer than 255"), std::string::npos);
    EXPECT_EQ(vdtool::parse_address("smb://" + std::string(255, 'h') + "/", false, &a), "");
    // The message about a password never repeats it.
    std::string why = vdtool::parse_address("smb://alice:hunter2@nas/", false, &a);
    EXPECT_EQ(why.find("hunter2"), std::string::npos);
}

TEST(ToolFormat, HumanSizes)
{
    const struct {
        long long n;
        const char *want;
    } cases[] = {
        {-1, "-"},          {0, "0"},          {1023, "1023"},       {1024, "1.0K"},
        {1536, "1.5K"},     {10188, "9.9K"},   {10189, "10K"},       {300000, "293K"},
        {1048063, "1023K"}, {1048064, "1.0M"}, {1048576, "1.0M"},    {734003200, "700M"},
        {1073741824, "1.0G"}, {276134947, "263M"}, {1LL << 60, "1.0E"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(vdtool::human_size(c.n), c.want) << c.n;
}

TEST(ToolFormat, Durations)
{
    EXPECT_EQ(vdtool::format_duration(0), "0:00");
    EXPECT_EQ(vdtool::format_duration(62.4), "1:02");
    EXPECT_EQ(vdtool::format_duration(3723), "1:02:03");
    EXPECT_EQ(vdtool::format_duration(-1), "--:--");
    EXPECT_EQ(vdtool::format_duration(1e12), "--:--");
}

TEST(ToolJson, QuoteAndRead)
{
    std::string s = "a\"b\\c\n\t\x01\xc3\xa9";
    EXPECT_EQ(vdtool::json_quote(s), "\"a\\\"b\\\\c\\n\\t\\u0001\xc3\xa9\"");
    vdtool::JsonObject o;
    ASSERT_TRUE(vdtool::parse_object("{\"k\":" + vdtool::json_quote(s) + "}", &o));
    ASSERT_EQ(o.size(), 1u);
    EXPECT_EQ(o[0].second.str, s);

    ASSERT_TRUE(vdtool::parse_object(
        R"( {"name":"x","folder":true,"size":-1,"mtime_ms":1700000000000,"n":null,"a":[1,{"b":"]"}],"e":"\u00e9\ud83c\udfac"} )",
        &o));
    EXPECT_EQ(vdtool::member(o, "name")->str, "x");
    EXPECT_TRUE(vdtool::member(o, "folder")->b);
    EXPECT_EQ(vdtool::member(o, "size")->num, -1);
    EXPECT_EQ(vdtool::member(o, "mtime_ms")->num, 1700000000000LL);
    EXPECT_EQ(vdtool::member(o, "n")->kind, vdtool::JsonValue::Null);
    EXPECT_EQ(vdtool::member(o, "a")->str, "[1,{\"b\":\"]\"}]");
    EXPECT_EQ(vdtool::member(o, "e")->str, "\xc3\xa9\xf0\x9f\x8e\xac");
    EXPECT_EQ(vdtool::member(o, "missing"), nullptr);

    for (const char *bad : {"", "[]", "{", "{\"a\"}", "{\"a\":}", "{\"a\":1,}", "{\"a\":1} x",
                            "{\"a\":\"\x01\"}", "{\"a\":\"\\q\"}", "{\"a\":[1,2}", "{\"a\":\"x"})
        EXPECT_FALSE(vdtool::parse_object(bad, &o)) << bad;
}

} // namespace
