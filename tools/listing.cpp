// Listings: ls (one folder, a pattern, or a tree with -R) and stat.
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

// ---- listings -----------------------------------------------------------------

bool parse_item(const std::string &text, Item *it, bool keep_text)
{
    // Only the fields found with the expected kind are taken, so a missing or wrongly typed one
    // leaves what the Item already held. Text that does not parse as an object returns false
    // before the Item is touched.
    JsonObject o;
    if (!parse_object(text, &o))
        return false;
    // Keeps a copy of the whole JSON text, which tree_json and cmd_stat print later. Callers that
    // need only the fields pass false and save that memory for each entry.
    if (keep_text)
        it->json = text;
    const JsonValue *v;
    if ((v = member(o, "name")) && v->kind == JsonValue::String)
        it->name = v->str;
    if ((v = member(o, "path")) && v->kind == JsonValue::String)
        it->path = v->str;
    if ((v = member(o, "folder")) && v->kind == JsonValue::Bool)
        it->folder = v->b;
    if ((v = member(o, "hidden")) && v->kind == JsonValue::Bool)
        it->hidden = v->b;
    if ((v = member(o, "size")) && v->kind == JsonValue::Number)
        it->size = v->num;
    if ((v = member(o, "mtime_ms")) && v->kind == JsonValue::Number)
        it->mtime_ms = v->num;
    return true;
}

// Lists share/path into items (hidden entries too when all is set; the
// library's text of each entry only with keep_text); returns
// 0 or the library's code.
int list_folder(const std::string &share, const std::string &path, std::vector<Item> *items,
                int *hidden, bool all, bool keep_text)
{
    // Cleared first, so a failed listing leaves an empty vector and not the entries of an earlier
    // call. *hidden is written only on success.
    items->clear();
    int n = all ? vdsmb3c_list_all(share.c_str(), path.c_str())
                : vdsmb3c_list(share.c_str(), path.c_str());
    if (n < 0)
        return n;
    for (int i = 0; i < n; i++) {
        // An entry that does not parse is passed over, so items may end up shorter than the n the
        // library reported.
        Item it;
        if (parse_item(vdsmb3c_item_json(i), &it, keep_text))
            items->push_back(std::move(it));
    }
    *hidden = vdsmb3c_list_hidden_count();
    return 0;
}

// Three-way compare: negative, zero or positive as a sorts before, with or after b. Only A-Z are
// folded, to lower case, so "ABC" and "abc" give 0, while "_x" comes before "A" (95 - 97 = -2).
// When one is a prefix of the other the shorter comes first: "ab" before "abc" gives -1.
int casecmp_ascii(std::string_view a, std::string_view b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++) {
        // Going through unsigned char keeps bytes of 0x80 and above positive, so non-ASCII UTF-8
        // names sort after ASCII ones whether or not plain char is signed.
        int x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z')
            x += 32;
        if (y >= 'A' && y <= 'Z')
            y += 32;
        if (x != y)
            return x - y;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

void order_items(std::vector<Item> *items, bool server_order)
{
    if (server_order)
        return;
    // Folders come first, then names without regard to case. Names equal but for case are settled
    // by their bytes, so "README" precedes "readme" ('R' is 82, 'r' is 114) whatever order the
    // server sent. LsOrder::sort follows the same rule, and the two must stay alike for ls and ls
    // -R to agree.
    std::stable_sort(items->begin(), items->end(), [](const Item &x, const Item &y) {
        if (x.folder != y.folder)
            return x.folder;
        int c = casecmp_ascii(x.name, y.name);
        return c != 0 ? c < 0 : x.name < y.name;
    });
}


std::string plural(long long n, const char *one, const char *many)
{
    // Only exactly 1 takes the singular: 0 gives "0 entries", 1 gives "1 entry".
    return std::to_string(n) + " " + (n == 1 ? one : many);
}
std::string share_path_of(const std::string &share, const std::string &path)
{
    // An empty path means the root of the share, which is shown without a trailing slash.
    return path.empty() ? share : share + "/" + path;
}

void report_cut(const char *cmd, const std::string &where, long long listed, long long not_listed)
{
    // A negative not_listed means the number left out is unknown. With listed 50000 and not_listed
    // 10000 the message ends "cut at 50000 entries: 10000 more entries not listed".
    std::string why = not_listed >= 0 ? plural(not_listed, "more entry", "more entries") + " not listed"
                                      : "more entries not listed (the server did not end the listing)";
    errf("vdsmb3c: %s: listing of %s cut at %s: %s", cmd, where.c_str(), plural(listed, "entry", "entries").c_str(),
         why.c_str());
}

namespace {

// The three forms of ls output, one entry at a time, written as they come:
// nothing of the listing is kept here.
class LsPrinter {
public:
    explicit LsPrinter(const Options &o) : o_(o) {}
    void begin(const std::string &path)
    {
        if (o_.json)
            out_text("{\"path\":" + json_quote(path) + ",\"items\":[");
    }
    // it: the entry parsed; text: the library's JSON of it.
    void entry(const Item &it, const char *text)
    {
        if (o_.json) {
            // The comma goes before every entry but the first, since count_ is tested before it is
            // raised. That way no entry has to know whether another follows.
            out_text((count_++ ? "," : "") + json_text(text));
            return;
        }
        if (!o_.long_format) {
            outf("%s%s", it.name.c_str(), it.folder ? "/" : "");
            return;
        }
        if (it.folder)
            folders_++;
        else {
            files_++;
            // A negative size adds nothing, so it cannot lower the total that end() prints.
            bytes_ += it.size > 0 ? it.size : 0;
        }
        outf("%c%c%7s  %-16s  %s%s", it.folder ? 'd' : '-', it.hidden ? 'h' : ' ',
             it.folder ? "-" : human_size(it.size).c_str(), format_time(it.mtime_ms, false).c_str(),
             it.name.c_str(), it.folder ? "/" : "");
    }
    void end(int hidden, bool cut, long long not_listed)
    {
        // A negative hidden leaves the hidden count out, as cmd_ls asks for with a pattern. For
        // hidden 3, a cut and not_listed 10 the JSON closes with
        // ],"hidden":3,"truncated":true,"not_listed":10}. The short plain form prints no closing
        // line at all.
        if (o_.json) {
            std::string tail = hidden >= 0 ? "],\"hidden\":" + std::to_string(hidden) : std::string("]");
            if (cut) {
                tail += ",\"truncated\":true";
                if (not_listed >= 0)
                    tail += ",\"not_listed\":" + std::to_string(not_listed);
            }
            out_line(tail + "}");
        } else if (o_.long_format) {
            std::string line = "total: " + plural(folders_, "folder", "folders") + ", " +
                               plural(files_, "file", "files") + " (" + human_size(bytes_) + ")";
            if (hidden >= 0)
                line += ", " + plural(hidden, "hidden entry", "hidden entries") + (o_.all ? " listed" : " not listed");
            out_line(line);
        }
    }

private:
    // Held by reference: the Options passed to the constructor must outlive the printer.
    const Options &o_;
    size_t count_ = 0;
    long long folders_ = 0, files_ = 0, bytes_ = 0;
};

// The order of a listing without a copy of it: one small record per entry,
// the names side by side in one block (the only copy of them), sorted
// folders first, then by name without regard to ASCII case.
class LsOrder {
public:
    bool add(int index, const Item &it)
    {
        // Offsets and lengths are stored in 32 bits, so a name that would take the block past
        // UINT32_MAX bytes is refused. The test subtracts instead of adding, so it cannot wrap
        // around itself. On false nothing has been added.
        if (it.name.size() > UINT32_MAX || names_.size() > UINT32_MAX - it.name.size())
            return false;
        // The offset is the block's size before the name is appended, so the record has to be made
        // first.
        recs_.push_back(Rec{index, (uint32_t)names_.size(), (uint32_t)it.name.size(), it.folder});
        names_ += it.name;
        return true;
    }
    void reserve(size_t n) { recs_.reserve(n); }
    void sort()
    {
        // The views point into names_, which does not change during the sort. Only the small
        // records move, and entries with identical names keep the order in which they were added.
        std::stable_sort(recs_.begin(), recs_.end(), [this](const Rec &x, const Rec &y) {
            if (x.folder != y.folder)
                return x.folder;
            std::string_view a(names_.data() + x.off, x.len), b(names_.data() + y.off, y.len);
            int c = casecmp_ascii(a, b);
            return c != 0 ? c < 0 : a < b;
        });
    }
    size_t size() const { return recs_.size(); }
    int index(size_t k) const { return recs_[k].index; }

private:
    struct Rec {
        // index is the entry's place in the library's listing, with which cmd_ls fetches the full
        // entry again after sorting.
        int index;
        // Offsets and not pointers, because names_ may move to a new allocation each time it
        // grows.
        uint32_t off, len;
        bool folder;
    };
    std::vector<Rec> recs_;
    std::string names_;
};

} // namespace

// ---- ls -----------------------------------------------------------------------

namespace {

// ---- ls -R: a folder tree ------------------------------------------------------

struct LsTree {
    // Shared by every level of the recursion. entries rises as soon as a folder is listed and is
    // what the bound is checked against; folders, files and bytes rise later, as each entry is
    // printed.
    const Options &o;
    std::string share;
    long long folders = 0, files = 0, bytes = 0, hidden = 0, entries = 0;
    bool cut = false;     // a folder's listing cut, a folder too deep, or the entry bound met
    bool stopped = false; // the entry bound met: nothing more is listed
};

// One folder of the tree as listed.
struct TreeFolder {
    std::vector<Item> items; // sorted, within the tree's bounds
    int hidden = 0;
    bool cut = false; // the library cut the listing (reported)
    long long not_listed = 0;
};

// Lists share/rpath into f; EXIT_OK, or the exit code after the failure.
int tree_list(LsTree *t, const std::string &rpath, TreeFolder *f)
{
    set_subject(share_path_of(t->share, rpath));
    mark_request();
    int rc = list_folder(t->share, rpath, &f->items, &f->hidden, t->o.all, t->o.json);
    if (rc < 0)
        return report_failure("ls", rc);
    // Asked right after this folder's listing, before a sub-folder is listed, because the answer
    // belongs to the library's latest listing.
    f->cut = vdsmb3c_list_truncated(&f->not_listed) == 1;
    if (f->cut) {
        t->cut = true;
        report_cut("ls", share_path_of(t->share, rpath), (long long)f->items.size(), f->not_listed);
    }
    // The bound covers the whole tree, not one folder. If the bound were 100 with 90 entries
    // already counted, a folder of 25 would keep its first 10. Reaching the bound exactly does not
    // stop the walk; the next folder with entries does, and keeps none of them.
    if (t->entries + (long long)f->items.size() > kTreeMaxEntries) {
        f->items.resize((size_t)(kTreeMaxEntries - t->entries));
        errf("vdsmb3c: ls: listing stopped at %lld entries in %s; the rest of the tree is not listed",
             kTreeMaxEntries, share_path_of(t->share, rpath).c_str());
        t->cut = t->stopped = true;
    }
    t->entries += (long long)f->items.size();
    t->hidden += f->hidden;
    // Sorting comes after the cut, so what a cut folder keeps is the first entries in the order
    // the library gave them, not the first by name.
    order_items(&f->items, t->o.server_order);
    return EXIT_OK;
}

void count_entry(LsTree *t, const Item &it)
{
    if (it.folder) {
        t->folders++;
    } else {
        t->files++;
        t->bytes += it.size > 0 ? it.size : 0;
    }
}

bool too_deep(LsTree *t, const std::string &rpath, int depth)
{
    // The starting folder has depth 0 and a folder at exactly kTreeMaxDepth is still listed. Being
    // too deep marks the tree as cut but does not set stopped, so the walk goes on with the
    // folder's siblings.
    if (depth <= kTreeMaxDepth)
        return false;
    errf("vdsmb3c: ls: %s is not listed: nested more than %d folders deep", share_path_of(t->share, rpath).c_str(),
         kTreeMaxDepth);
    t->cut = true;
    return true;
}

// Plain form: "share/path:", the folder's entries as ls -l prints them,
// a blank line, then each sub-folder the same way (only their names are
// kept while a sub-folder is listed).
int tree_text(LsTree *t, const std::string &rpath, int depth)
{
    TreeFolder f;
    // The folder is listed before its heading is printed, so one that cannot be listed leaves no
    // empty heading behind.
    if (int rc = tree_list(t, rpath, &f))
        return rc;
    if (t->folders + t->files > 0 || depth > 0)
        out_line("");
    out_line(share_path_of(t->share, rpath) + ":");
    // A copy with long_format set, so that the tree shows long lines even without -l. It is
    // declared before the printer that refers to it and so outlives it.
    Options lo = t->o;
    lo.long_format = true;
    LsPrinter out(lo);
    std::vector<std::string> subs;
    for (const Item &it : f.items) {
        // The text is used only for JSON output, which goes through tree_json, so an empty one is
        // enough here.
        out.entry(it, "");
        count_entry(t, it);
        if (it.folder)
            subs.push_back(it.name);
    }
    // Frees the entries before going down, so that only sub-folder names are held at each level
    // above. clear() alone would keep the vector's capacity.
    f.items.clear();
    f.items.shrink_to_fit();
    for (const std::string &name : subs) {
        // Tested after this folder's own entries were printed: the folder that met the bound still
        // shows what it kept, but none of its sub-folders is entered.
        if (t->stopped)
            break;
        std::string r = rpath.empty() ? name : rpath + "/" + name;
        if (too_deep(t, r, depth + 1))
            continue;
        // A sub-folder that fails ends the whole walk, and its exit code passes up through every
        // level.
        if (int frc = tree_text(t, r, depth + 1))
            return frc;
    }
    return EXIT_OK;
}

// JSON form: the folder's entries as the library reports them, each folder
// entry with its own "items" and "hidden" (and "truncated" when cut).
int tree_json(LsTree *t, const std::string &rpath, int depth)
{
    TreeFolder f;
    if (int rc = tree_list(t, rpath, &f))
        return rc;
    out_text("[");
    for (size_t k = 0; k < f.items.size(); k++) {
        const Item &it = f.items[k];
        count_entry(t, it);
        std::string text = json_text(it.json);
        // Files are printed as they are. So are folders once the bound is met: they appear without
        // "items", which tells them apart from a folder that was listed and found empty. The check
        // for the last brace guards the splice below.
        if (!it.folder || text.empty() || text.back() != '}' || t->stopped) {
            out_text((k ? "," : "") + text);
            continue;
        }
        std::string r = rpath.empty() ? it.name : rpath + "/" + it.name;
        // The entry's closing brace is removed so that more members can follow: {"name":"a"}
        // becomes {"name":"a","items":[...],"hidden":0}. The recursive call writes the array and
        // the counts, and the brace is put back after it.
        text.pop_back();
        out_text((k ? "," : "") + text + ",\"items\":");
        if (too_deep(t, r, depth + 1)) {
            out_text("[],\"hidden\":0,\"truncated\":true}");
            continue;
        }
        if (int frc = tree_json(t, r, depth + 1))
            return frc;
        out_text("}");
    }
    // Ends the array and adds this folder's counts but leaves the surrounding object open. The
    // caller closes it: the loop above for a sub-folder, ls_tree for the starting folder.
    std::string tail = "],\"hidden\":" + std::to_string(f.hidden);
    if (f.cut) {
        tail += ",\"truncated\":true";
        if (f.not_listed >= 0)
            tail += ",\"not_listed\":" + std::to_string(f.not_listed);
    }
    out_text(tail);
    return EXIT_OK;
}

int ls_tree(const Options &o, const Address &a)
{
    std::string folder, pattern;
    // cmd_ls has connected by the time this is checked, so the refusal has to disconnect as well.
    if (split_pattern(a.path, &folder, &pattern)) {
        errf("vdsmb3c: ls: -R lists a folder, not a pattern (\"%s\")", pattern.c_str());
        vdsmb3c_disconnect();
        return EXIT_USAGE;
    }
    LsTree t{o, a.share};
    int rc;
    if (o.json) {
        out_text("{\"path\":" + json_quote(share_path(a)) + ",\"items\":");
        rc = tree_json(&t, a.path, 0);
        // The totals are known only when the walk is over, so they follow the items.
        // "tree_truncated" stands for a cut anywhere in the tree, while "truncated" belongs to a
        // single folder.
        if (rc == EXIT_OK)
            out_line(",\"folders\":" + std::to_string(t.folders) + ",\"files\":" + std::to_string(t.files) +
                     ",\"bytes\":" + std::to_string(t.bytes) + ",\"hidden_total\":" + std::to_string(t.hidden) +
                     (t.cut ? ",\"tree_truncated\":true}" : "}"));
    } else {
        rc = tree_text(&t, a.path, 0);
        if (rc == EXIT_OK) {
            out_line("");
            std::string line = "total: " + plural(t.folders, "folder", "folders") + ", " +
                               plural(t.files, "file", "files") + ", " + bytes_text(t.bytes) + ", " +
                               plural(t.hidden, "hidden entry", "hidden entries") +
                               (o.all ? " listed" : " not listed");
            if (t.cut)
                line += "; the listing was cut (see above)";
            out_line(line);
        }
    }
    vdsmb3c_disconnect();
    return rc;
}

} // namespace

int cmd_ls(const Options &o, const Address &a)
{
    if (int rc = connect_to(o, a, "ls"))
        return rc;
    if (a.share.empty()) {
        // The server itself: its shares, shown as folders.
        int n = vdsmb3c_shares();
        if (n < 0)
            return report_failure("ls", n);
        std::vector<std::string> names;
        for (int i = 0; i < n; i++)
            names.push_back(vdsmb3c_share_name(i));
        // Names that differ only in case compare as equal here, and the stable sort leaves them in
        // the library's order.
        if (!o.server_order)
            std::stable_sort(names.begin(), names.end(), [](const std::string &x, const std::string &y) {
                return casecmp_ascii(x, y) < 0;
            });
        if (o.json) {
            std::string doc = "{\"path\":\"\",\"shares\":[";
            for (size_t i = 0; i < names.size(); i++)
                doc += (i ? "," : "") + json_quote(names[i]);
            outf("%s]}\n", doc.c_str());
        } else {
            for (const std::string &s : names) {
                if (o.long_format)
                    outf("s %7s  %-16s  %s/\n", "-", "-", s.c_str());
                else
                    outf("%s/\n", s.c_str());
            }
            if (o.long_format)
                outf("total: %s\n", plural((long long)names.size(), "share", "shares").c_str());
        }
        vdsmb3c_disconnect();
        return EXIT_OK;
    }

    if (o.recursive)
        return ls_tree(o, a);
    // A pattern in the last name lists the matching entries of its folder.
    std::string folder = a.path, pattern;
    // With a pattern, the folder that holds the matches is listed and the pattern is applied on
    // this side, entry by entry.
    const bool pat = split_pattern(a.path, &folder, &pattern);
    int n = o.all ? vdsmb3c_list_all(a.share.c_str(), folder.c_str())
                  : vdsmb3c_list(a.share.c_str(), folder.c_str());
    if (n < 0)
        return report_failure("ls", n);
    // The counts, and below them the entries by index, are read from the library's current
    // listing. No other folder may be listed between here and the last vdsmb3c_item_json call, or
    // the indexes would point into a different listing.
    const int hidden = vdsmb3c_list_hidden_count();
    long long not_listed = 0;
    const bool cut = vdsmb3c_list_truncated(&not_listed) == 1;

    // In the server's order each entry is printed as it is read from the
    // library's listing. Sorted, a first pass keeps only each entry's index,
    // kind and name; the second reads the entries again in that order.
    LsPrinter out(o);
    LsOrder order;
    // Also used for a pattern in the server's order: the records are then left unsorted and serve
    // only as the list of matching indexes.
    if (!o.server_order || pat) {
        // Nothing is reserved for a pattern, as the number of matches is not known yet and may be
        // far below n.
        order.reserve(pat ? 0 : (size_t)n);
        for (int i = 0; i < n; i++) {
            Item it;
            if (!parse_item(vdsmb3c_item_json(i), &it) || (pat && vdsmb3c_name_match(pattern.c_str(), it.name.c_str()) != 1))
                continue;
            if (!order.add(i, it)) {
                errf("vdsmb3c: ls: the listing is too large to sort (use --server-order)");
                return EXIT_PROTOCOL;
            }
        }
        if (!o.server_order)
            order.sort();
    }
    // Only a pattern without matches is an error; an empty folder is listed as empty with EXIT_OK.
    // The hint about -a appears only when hidden entries were in fact left out.
    if (pat && order.size() == 0) {
        errf("vdsmb3c: ls: nothing in %s matches \"%s\"%s", share_path_of(a.share, folder).c_str(),
             pattern.c_str(), o.all || hidden == 0 ? "" : " (hidden entries are left out: -a lists them)");
        vdsmb3c_disconnect();
        return EXIT_NOTFOUND;
    }
    out.begin(share_path(a));
    // Without sorting or a pattern, k is the library's index itself and order stays empty.
    // Otherwise k goes through order: if entries 2 and 5 matched, count is 2 and k = 0 reads entry
    // 2.
    size_t count = o.server_order && !pat ? (size_t)n : order.size();
    for (size_t k = 0; k < count; k++) {
        const char *text = vdsmb3c_item_json(o.server_order && !pat ? (int)k : order.index(k));
        Item it;
        if (parse_item(text, &it, false))
            out.entry(it, text);
    }
    // The hidden count is for the whole folder and says nothing about the matches, so -1 leaves it
    // out for a pattern.
    out.end(pat ? -1 : hidden, cut, not_listed);
    // Reported once the output is complete. n counts the entries the library listed, before any
    // pattern was applied.
    if (cut)
        report_cut("ls", share_path_of(a.share, folder), n, not_listed);
    vdsmb3c_disconnect();
    return EXIT_OK;
}

// ---- stat ---------------------------------------------------------------------

namespace {

// "12 (3 hidden)", or for a cut listing "more than 50000: the listing was
// cut at 50000, 10000 more not listed (0 hidden)".
std::string entries_text(long long listed, int hidden, bool cut, long long not_listed)
{
    // The singular and plural are the same word here, so the result is "(1 hidden)" as well as "(3
    // hidden)".
    std::string h = " (" + plural(hidden, "hidden", "hidden") + ")";
    if (!cut)
        return std::to_string(listed) + h;
    return "more than " + std::to_string(listed) + ": the listing was cut at " + std::to_string(listed) + ", " +
           (not_listed >= 0 ? plural(not_listed, "more entry", "more entries") + " not listed"
                            : std::string("the server did not end it")) +
           h;
}

} // namespace

int cmd_stat(const Options &o, const Address &a)
{
    // Checked before connecting, so an address without a share costs no connection.
    if (int rc = need_share(a, "stat"))
        return rc;
    if (int rc = connect_to(o, a, "stat"))
        return rc;
    std::vector<Item> items;
    int hidden = 0;

    // The root of a share has no parent folder that could list it, so it is described by its own
    // listing: the number of entries and of hidden ones.
    if (a.path.empty()) {
        int rc = list_folder(a.share, "", &items, &hidden, false, false);
        if (rc < 0)
            return report_failure("stat", rc);
        long long not_listed = 0;
        bool cut = vdsmb3c_list_truncated(&not_listed) == 1;
        if (o.json) {
            outf("{\"name\":%s,\"path\":\"\",\"share\":true,\"entries\":%zu,\"hidden\":%d%s}\n",
                 json_quote(a.share).c_str(), items.size(), hidden,
                 !cut ? "" : not_listed >= 0 ? (",\"truncated\":true,\"not_listed\":" + std::to_string(not_listed)).c_str()
                                             : ",\"truncated\":true");
        } else {
            outf("path:     %s", a.share.c_str());
            outf("type:     share");
            outf("entries:  %s", entries_text((long long)items.size(), hidden, cut, not_listed).c_str());
        }
        vdsmb3c_disconnect();
        return EXIT_OK;
    }

    // The entry as its folder lists it (names are compared as the server
    // does, without regard to ASCII case).
    std::string parent, name = a.path;
    // "a/b/c.txt" splits into parent "a/b" and name "c.txt". Without a slash the parent stays
    // empty, which lists the root of the share.
    size_t slash = a.path.rfind('/');
    if (slash != std::string::npos) {
        parent = a.path.substr(0, slash);
        name = a.path.substr(slash + 1);
    }
    Item found;
    bool have = false;
    int rc = list_folder(a.share, parent, &items, &hidden);
    if (rc < 0)
        return report_failure("stat", rc);
    // An exact match is looked for through the whole list first. If a folder holds both "README"
    // and "readme", the one that was typed wins, and only without it does the first match that
    // ignores case count.
    for (const Item &it : items)
        if (it.name == name) {
            found = it;
            have = true;
            break;
        }
    if (!have)
        for (const Item &it : items)
            if (casecmp_ascii(it.name, name) == 0) {
                found = it;
                have = true;
                break;
            }

    bool is_hidden = vdsmb3c_is_hidden_name(name.c_str()) != 0;
    if (!have) {
        // Hidden entries are not listed: open the file, or list the folder.
        int h = vdsmb3c_open(a.share.c_str(), a.path.c_str());
        // Only a positive value is a handle. It is opened just to learn the size and closed at
        // once; the modification time is not learned this way.
        if (h > 0) {
            found.name = name;
            found.path = a.path;
            found.size = vdsmb3c_size(h);
            vdsmb3c_close(h);
            have = true;
        } else {
            // The error is saved before the folder is tried, because that second request can
            // replace what the library reports as its last error.
            int code = h;
            std::string msg = vdsmb3c_last_error();
            unsigned st = vdsmb3c_last_ntstatus();
            std::vector<Item> inner;
            int ih = 0;
            // Only success matters here: an entry that cannot be opened as a file but can be
            // listed is a folder. The entries themselves are dropped.
            if (list_folder(a.share, a.path, &inner, &ih) == 0) {
                found.name = name;
                found.path = a.path;
                found.folder = true;
                have = true;
            } else {
                // Report why the open failed, the first and likelier
                // answer, with the sentence the other commands give.
                return report_saved("stat", code, msg, st);
            }
        }
        char buf[64];
        snprintf(buf, sizeof buf, ",\"folder\":%s,\"size\":%lld,\"mtime_ms\":-1,\"hidden\":%s}",
                 found.folder ? "true" : "false", found.folder ? -1LL : found.size,
                 is_hidden ? "true" : "false");
        found.json = "{\"name\":" + json_quote(found.name) + ",\"path\":" + json_quote(found.path) + buf;
    }

    // -1 means the folder's contents could not be listed. stat then still succeeds and just leaves
    // out the "entries" line.
    int entries = -1, inner_hidden = 0;
    long long not_listed = 0;
    bool cut = false;
    if (found.folder) {
        std::vector<Item> inner;
        if (list_folder(a.share, a.path, &inner, &inner_hidden, false, false) == 0) {
            entries = (int)inner.size();
            cut = vdsmb3c_list_truncated(&not_listed) == 1;
        }
    }
    if (o.json) {
        out_line(json_text(found.json));
    } else {
        outf("path:     %s/%s\n", a.share.c_str(), found.path.c_str());
        outf("type:     %s%s\n", found.folder ? "folder" : "file", is_hidden ? " (hidden)" : "");
        // From 1024 bytes on the rounded form follows the exact number; below that it would add
        // nothing.
        if (!found.folder)
            outf("size:     %lld bytes%s\n", found.size,
                   found.size >= 1024 ? (" (" + human_size(found.size) + ")").c_str() : "");
        // A negative time stands for one that is not known, as for an entry found by opening or
        // listing it directly.
        outf("modified: %s\n", found.mtime_ms < 0 ? "unknown"
                                                     : format_time(found.mtime_ms, true).c_str());
        if (found.folder && entries >= 0)
            outf("entries:  %s\n", entries_text(entries, inner_hidden, cut, not_listed).c_str());
    }
    vdsmb3c_disconnect();
    return EXIT_OK;
}

} // namespace vdtool
