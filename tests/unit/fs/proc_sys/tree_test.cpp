// The sysctl tree as registrants use it: directories found or made by path,
// duplicate and file-component refusals with their exact log lines, the
// table check, permanently empty directories, the counters of every
// directory, and a random run against a model of the paths that leaves the
// tree empty and nothing allocated behind.
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/sysctl.h>

#include "lib/test_support.h"
#include "proc_sysctl.h"

// ---- Allocation tracking (wrapped at link time, see test.cmake) ---------------------

namespace track {
// Turns recording on. Blocks allocated while it is false are not entered in the set, so memory
// from before the run does not count as left behind.
bool on = false;
// Points to a set owned by the random test and is null outside it, which makes the wrappers plain
// pass-throughs for the other tests.
std::set<const void*>* live = nullptr;
}  // namespace track

extern "C" void* __real__ZN5orvek9__kmallocEjNS_5gfp_tE(unsigned size, orvek::gfp_t f);
// With the linker's wrap option, calls to the allocator land here and the __real_ name reaches the
// original. The mangled name encodes the signature, so a changed parameter type needs new names
// here as well.
extern "C" void* __wrap__ZN5orvek9__kmallocEjNS_5gfp_tE(unsigned size, orvek::gfp_t f)
{
    void* p = __real__ZN5orvek9__kmallocEjNS_5gfp_tE(size, f);
    if (track::on && p)
        track::live->insert(p);
    return p;
}
extern "C" void __real__ZN5orvek5kfreeEPKv(const void* p);
extern "C" void __wrap__ZN5orvek5kfreeEPKv(const void* p)
{
    // Depends on live and not on the switch, so frees are still noted after recording has stopped.
    // Erasing a pointer that was never recorded does nothing.
    if (track::live)
        track::live->erase(p);
    __real__ZN5orvek5kfreeEPKv(p);
}

namespace {

using namespace orvek;

ctl_dir* root_dir() { return &sysctl_table_root.default_set.dir; }

// The directory at a slash-separated path below the default root, or null.
ctl_dir* dir_at(const std::string& path)
{
    // Held for the whole walk, but released on return. The result is therefore good only while
    // some registration of the test keeps that directory in place.
    spin_guard g(&sysctl_lock);
    ctl_dir* dir = root_dir();
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        // An empty component is skipped, so "/tp1//inotify/" leads to the same directory as
        // "tp1/inotify", and "" gives the root itself.
        if (end > at) {
            ctl_table_header* head;
            ctl_table* e = sysctl_find_entry(&head, dir, path.data() + at, end - at);
            // A file or a link on the way also ends the search with null, since only entries with
            // a directory mode can be entered.
            if (!e || !S_ISDIR(e->mode))
                return nullptr;
            dir = sysctl_dir_of(head);
        }
        // For the last component this goes one past the size, which ends the loop.
        at = end + 1;
    }
    return dir;
}

// Walks the directory's tree in order, so the result shows the sort order as well as the names. It
// takes no lock and needs a directory that is not null, so it is meant for moments when nothing
// else changes the tree.
std::vector<std::string> names_in(ctl_dir* dir)
{
    std::vector<std::string> names;
    for (rb_node* n = rb_first(&dir->root); n; n = rb_next(n))
        names.emplace_back(sysctl_node_entry(container_of(n, ctl_node, node))->procname);
    return names;
}

// A table of int entries (0644, proc_dointvec) with its own storage.
struct table {
    // Has to be declared before the two vectors below, because their sizes are taken from it
    // during construction.
    std::vector<std::string> names;
    std::vector<int> values;
    std::vector<ctl_table> entries;
    // Each entry points into names and values, so a copied table would still refer to the
    // original's storage, and a table must outlive its registration. The one extra element stays
    // zeroed and is not counted in reg.
    explicit table(std::vector<std::string> n) : names(std::move(n)), values(names.size()), entries(names.size() + 1)
    {
        for (size_t i = 0; i < names.size(); i++)
            entries[i] = {.procname = names[i].c_str(), .data = &values[i], .maxlen = sizeof(int), .mode = 0644,
                          .proc_handler = proc_dointvec};
    }
    // Gives null when the registration is refused; the table can then be tried again under another
    // path.
    ctl_table_header* reg(const char* path) { return register_sysctl_sz(path, entries.data(), names.size()); }
};

TEST(SysctlTree, PathsReuseDirectoriesAndSkipEmptyComponents)
{
    table t1({"max_user_watches"}), t2({"max_queued_events"}), t3({"dir-notify-enable"});
    ctl_table_header* h1 = t1.reg("tp1/inotify");
    ASSERT_NE(h1, nullptr);
    ctl_dir* tp1 = dir_at("tp1");
    ASSERT_NE(tp1, nullptr);
    ctl_table_header* h2 = t2.reg("/tp1//inotify/");
    ASSERT_NE(h2, nullptr);
    ctl_table_header* h3 = t3.reg("tp1");
    ASSERT_NE(h3, nullptr);
    EXPECT_EQ(dir_at("tp1"), tp1) << "the existing directory is reused";
    EXPECT_EQ(names_in(dir_at("tp1/inotify")), (std::vector<std::string>{"max_queued_events", "max_user_watches"}));
    EXPECT_EQ(names_in(tp1), (std::vector<std::string>{"dir-notify-enable", "inotify"}));
    EXPECT_EQ(h1->parent, dir_at("tp1/inotify"));
    EXPECT_EQ(h2->parent, h1->parent);
    // The table with dir-notify-enable is one and the inotify directory the other. The entries of
    // tables further down do not count here.
    EXPECT_EQ(tp1->header.nreg, 2) << "one table and one subdirectory lean on it";
    EXPECT_EQ(h1->parent->header.nreg, 2);

    // The directory must survive this, because the second table still lies in it.
    unregister_sysctl_table(h1);
    EXPECT_NE(dir_at("tp1/inotify"), nullptr);
    unregister_sysctl_table(h2);
    EXPECT_EQ(dir_at("tp1/inotify"), nullptr) << "the emptied directory goes with its last table";
    EXPECT_EQ(names_in(tp1), (std::vector<std::string>{"dir-notify-enable"}));
    unregister_sysctl_table(h3);
    EXPECT_EQ(dir_at("tp1"), nullptr);
    // Unregistering null has to be harmless, so that callers may pass on the result of a failed
    // registration.
    unregister_sysctl_table(nullptr);

    // A null or empty path is the root directory itself.
    table t4({"tp1_rootfile"});
    ctl_table_header* h4 = t4.reg("");
    ASSERT_NE(h4, nullptr);
    EXPECT_EQ(h4->parent, root_dir());
    unregister_sysctl_table(h4);
    ctl_table_header* h5 = t4.reg(nullptr);
    ASSERT_NE(h5, nullptr);
    EXPECT_EQ(h5->parent, root_dir());
    unregister_sysctl_table(h5);
}

TEST(SysctlTree, NamesSortByCommonBytesThenLength)
{
    // "\xff" has to come last, which shows that bytes compare as unsigned; as a signed char it
    // would sort before "a".
    table t({"b", "abc", "ab", "\xff", "a"});
    ctl_table_header* h = t.reg("tp2");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(names_in(dir_at("tp2")), (std::vector<std::string>{"a", "ab", "abc", "b", "\xff"}));
    unregister_sysctl_table(h);
    // "ab" and "abc" agree in their two common bytes, so the shorter one is first. For "b" and
    // "abc" the first byte decides already, whatever the lengths.
    EXPECT_LT(sysctl_namecmp("ab", 2, "abc", 3), 0);
    EXPECT_GT(sysctl_namecmp("b", 1, "abc", 3), 0);
    EXPECT_EQ(sysctl_namecmp("abc", 3, "abc", 3), 0);
}

TEST(SysctlTree, RefusalsLogOneExactLineAndLeaveTheTreeAsItWas)
{
    libtest::log_capture log;
    table first({"x", "y"}), file({"f"});
    ctl_table_header* h1 = first.reg("tp3/fs/inotify");
    ctl_table_header* hf = file.reg("tp3");
    ASSERT_NE(h1, nullptr);
    ASSERT_NE(hf, nullptr);

    // In the first case "a" and "z" are new and only "y" clashes, so the whole table has to be
    // refused and no part of it may stay. The -20 lines name the path up to the component that is
    // a file, without doubled slashes. The last case fails in a directory three new levels deep,
    // so those levels have to be removed again.
    struct {
        const char* path;
        std::vector<std::string> names;
        const char* line;
    } cases[] = {
        {"tp3/fs/inotify", {"a", "y", "z"}, "sysctl duplicate entry: tp3/fs/inotify/y\n"},
        {"tp3/fs/inotify", {"q", "q"}, "sysctl duplicate entry: tp3/fs/inotify/q\n"},
        {"tp3/fs", {"inotify"}, "sysctl duplicate entry: tp3/fs/inotify\n"},
        {"tp3/f/sub", {"a"}, "sysctl could not get directory: tp3/f -20\n"},
        {"tp3//f", {"a"}, "sysctl could not get directory: tp3/f -20\n"},
        {"tp3/new/deeper/fs", {"n", "n"}, "sysctl duplicate entry: tp3/new/deeper/fs/n\n"},
    };
    for (auto& c : cases) {
        log.clear();
        // Destroyed at the end of each round, so a refused registration must not leave a pointer
        // to it in the tree.
        table t(c.names);
        EXPECT_EQ(t.reg(c.path), nullptr) << c.path;
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
        // The first newline is also the last character, so there is exactly one line.
        EXPECT_EQ(log.text().find('\n'), log.text().size() - 1) << "one line: " << log.text();
    }
    EXPECT_EQ(names_in(dir_at("tp3/fs/inotify")), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(names_in(dir_at("tp3")), (std::vector<std::string>{"f", "fs"}));
    EXPECT_EQ(dir_at("tp3/new"), nullptr) << "directories made for a refused table are gone again";
    // The two are the table with "f" and the directory "fs"; a refused attempt that kept its
    // reference would raise the number.
    EXPECT_EQ(dir_at("tp3")->header.nreg, 2);

    log.clear();
    table late({"z"});
    // This variant adds a line of its own with the table's name, so the text is searched for that
    // line and not compared as a whole.
    EXPECT_EQ(__register_sysctl_init("tp3/f/x", late.entries.data(), "late_table", 1), nullptr);
    EXPECT_NE(log.text().find("failed when register_sysctl_sz late_table to tp3/f/x\n"), std::string::npos)
        << log.text();

    unregister_sysctl_table(h1);
    unregister_sysctl_table(hf);
    EXPECT_EQ(dir_at("tp3"), nullptr);
}

int dummy_value;
unsigned long dummy_long[2];

TEST(SysctlTree, TableCheckReportsEveryFaultBeforeRefusing)
{
    libtest::log_capture log;
    // Six entries with one fault each, then a correct one that must give no line. The empty entry
    // ends the check: "after_end" has neither data nor a proper mode, and still it must not show
    // up in the log.
    ctl_table bad[] = {
        {.procname = "mode", .data = &dummy_value, .maxlen = 4, .mode = 0755, .proc_handler = proc_dointvec},
        {.procname = "wide", .data = &dummy_long, .maxlen = 8, .mode = 0644, .proc_handler = proc_douintvec},
        {.procname = "byte", .data = &dummy_value, .maxlen = 4, .mode = 0644, .proc_handler = proc_dou8vec_minmax},
        {.procname = "nodata", .data = nullptr, .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec},
        {.procname = "nomax", .data = &dummy_value, .maxlen = 0, .mode = 0644, .proc_handler = proc_dostring},
        {.procname = "nohandler", .data = &dummy_value, .maxlen = 4, .mode = 0644, .proc_handler = nullptr},
        {.procname = "ok", .data = &dummy_value, .maxlen = 4, .mode = 0644, .proc_handler = proc_dointvec},
        {},
        {.procname = "after_end", .data = nullptr, .maxlen = 4, .mode = 0777, .proc_handler = proc_dointvec},
    };
    // The comparison covers the whole log, so it also fixes the order of the lines and shows that
    // the check goes on after the first fault.
    EXPECT_EQ(register_sysctl("tp4", bad), nullptr);
    EXPECT_EQ(log.text(),
              "sysctl table check failed: tp4/mode bogus .mode 0755\n"
              "sysctl table check failed: tp4/wide array not allowed\n"
              "sysctl table check failed: tp4/byte array not allowed\n"
              "sysctl table check failed: tp4/nodata No data\n"
              "sysctl table check failed: tp4/nomax No maxlen\n"
              "sysctl table check failed: tp4/nohandler No proc_handler\n");
    EXPECT_EQ(dir_at("tp4"), nullptr);

    // Own handlers need neither data nor maxlen.
    ctl_table own[] = {{.procname = "own", .mode = 0600, .proc_handler = proc_do_static_key}};
    ctl_table_header* h = register_sysctl("tp4", own);
    ASSERT_NE(h, nullptr);
    unregister_sysctl_table(h);
}

TEST(SysctlTree, MountPointStaysEmpty)
{
    libtest::log_capture log;
    ctl_table_header* mp = register_sysctl_mount_point("tp5/mp");
    ASSERT_NE(mp, nullptr);
    ctl_dir* dir = dir_at("tp5/mp");
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(sysctl_is_perm_empty_ctl_header(&dir->header));
    table t({"a"});
    EXPECT_EQ(t.reg("tp5/mp"), nullptr);
    EXPECT_EQ(log.text(), "") << "-EROFS into the mount point itself is not logged";
    // A path below the mount point fails while looking for its directory, and that is logged,
    // unlike the attempt on the mount point itself.
    EXPECT_EQ(t.reg("tp5/mp/sub"), nullptr);
    EXPECT_EQ(log.text(), "sysctl could not get directory: tp5/mp/sub -30\n");
    EXPECT_TRUE(RB_EMPTY_ROOT(&dir->root));

    // A mount point over a directory that holds entries is refused silently.
    log.clear();
    // The same table can be used here because both earlier attempts were refused and left it
    // unregistered.
    ctl_table_header* h = t.reg("tp5/full");
    ASSERT_NE(h, nullptr);
    // The attempt must fail without harming the directory: it stays an ordinary one, and the table
    // in it is still registered.
    EXPECT_EQ(register_sysctl_mount_point("tp5/full"), nullptr);
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(sysctl_is_perm_empty_ctl_header(&dir_at("tp5/full")->header)) << "the mark is cleared again";
    unregister_sysctl_table(h);
    unregister_sysctl_table(mp);
    EXPECT_EQ(dir_at("tp5"), nullptr);
}

// ---- Another set, linked from the default tree ---------------------------------------

ctl_table_set* test_set_for_task = nullptr;
// Lookup and is_seen share test_set_for_task, so assigning that one pointer makes the test act as
// a task of set a, of set b or of neither.
ctl_table_set* test_lookup(ctl_table_root*) { return test_set_for_task; }
int test_is_seen(ctl_table_set* set) { return set == test_set_for_task; }
ctl_table_root test_root = {.lookup = test_lookup};

TEST(SysctlTree, OtherSetsAreReachedThroughOneSharedLink)
{
    libtest::log_capture log;
    ctl_table_set a{}, b{};
    setup_sysctl_set(&a, &test_root, test_is_seen);
    setup_sysctl_set(&b, &test_root, test_is_seen);
    // Creates a real tp6 directory in the default tree, which is where the link "ns" is looked up
    // and where the tree without any link is checked at the end.
    table host({"tp6_host"});
    ctl_table_header* hh = host.reg("tp6");
    ASSERT_NE(hh, nullptr);
    table ta({"v"}), tb({"v"});
    ctl_table_header* ha = __register_sysctl_table(&a, "tp6/ns", ta.entries.data(), 1);
    ctl_table_header* hb = __register_sysctl_table(&b, "tp6/ns", tb.entries.data(), 1);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);

    ctl_dir* tp6 = dir_at("tp6");
    ASSERT_NE(tp6, nullptr);
    ctl_table_header* link_head = nullptr;
    ctl_table* link;
    {
        spin_guard g(&sysctl_lock);
        link = sysctl_find_entry(&link_head, tp6, "ns", 2);
    }
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->mode, S_IFLNK | 0777);
    // The link holds the root and not one of the sets, which is why a single link can serve both:
    // the set is chosen only when the link is followed.
    EXPECT_EQ(link->data, &test_root);
    EXPECT_EQ(link_head->nreg, 2) << "both sets lean on one link";

    // Following the link gives the entry of the caller's set.
    for (auto [set, want] : {std::pair{&a, &ta}, std::pair{&b, &tb}}) {
        test_set_for_task = set;
        ctl_table_header* h = nullptr;
        ctl_table* e = sysctl_lookup_entry(&h, tp6, "ns", 2);
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(sysctl_follow_link(&h, &e), 0);
        ctl_dir* ns = sysctl_dir_of(h);
        // Ends the use of the header begun by the lookup. The directory stays valid after that
        // because ha and hb are still registered.
        sysctl_head_finish(h);
        ctl_table_header* vh;
        spin_guard g(&sysctl_lock);
        EXPECT_EQ(sysctl_find_entry(&vh, ns, "v", 1), &want->entries[0]);
    }
    test_set_for_task = nullptr;

    unregister_sysctl_table(ha);
    {
        spin_guard g(&sysctl_lock);
        // The very same link entry has to remain for set b, with one reference fewer.
        EXPECT_EQ(sysctl_find_entry(&link_head, tp6, "ns", 2), link);
        EXPECT_EQ(link_head->nreg, 1);
    }
    unregister_sysctl_table(hb);
    EXPECT_EQ(names_in(dir_at("tp6")), (std::vector<std::string>{"tp6_host"})) << "the link goes with the last set";
    retire_sysctl_set(&a);
    retire_sysctl_set(&b);
    EXPECT_EQ(log.text(), "");
    unregister_sysctl_table(hh);
    EXPECT_EQ(dir_at("tp6"), nullptr);
}

// ---- Random registrations against a model of the paths ----------------------------

struct live_table {
    std::vector<std::string> dir;  // components below the top directory
    // Owned here because the registered entries point into it; the table has to live until head is
    // unregistered.
    std::unique_ptr<table> t;
    ctl_table_header* head;
};

// Puts a slash after each of the first n parts: {"a", "b"} with n = 2 gives "a/b/", and n = 0
// gives an empty string. The trailing slash is what keeps directories apart from files in the sets
// below.
std::string join(const std::vector<std::string>& parts, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s += parts[i] + "/";
    return s;
}

// The model: files are dir/name of each live table; directories are the
// prefixes of every live table's directory.
struct path_model {
    std::vector<live_table> live;
    std::set<std::string> files() const
    {
        std::set<std::string> f;
        for (auto& l : live)
            for (auto& n : l.t->names)
                f.insert(join(l.dir, l.dir.size()) + n);
        return f;
    }
    // A table in {"a", "b"} adds "a/" and "a/b/". One directly in the top directory adds nothing,
    // as that directory is not part of the model.
    std::set<std::string> dirs() const
    {
        std::set<std::string> d;
        for (auto& l : live)
            for (size_t i = 1; i <= l.dir.size(); i++)
                d.insert(join(l.dir, i));
        return d;
    }
    // The log line a registration must give, or "" when it succeeds.
    std::string refusal(const std::vector<std::string>& dir, const std::vector<std::string>& names) const
    {
        // Works on the state before the registration and checks the directory path before the
        // names, since only the first refusal is logged. With a live file "a/b", the directory
        // {"a", "b", "ab"} fails at i = 2 and the line names "tpr/a/b".
        std::set<std::string> f = files(), d = dirs();
        for (size_t i = 1; i <= dir.size(); i++) {
            std::string p = join(dir, i);
            // Drops the trailing slash, because the file set stores its paths without one.
            p.pop_back();
            if (f.count(p))
                return "sysctl could not get directory: tpr/" + join(dir, i - 1) + dir[i - 1] + " -20\n";
        }
        std::set<std::string> seen;
        for (auto& n : names) {
            std::string p = join(dir, dir.size()) + n;
            // A name clashes with a live file, with a directory of that path, or with an earlier
            // name of the same table. The insert into seen stands last and fails on a repeat, so
            // {"a", "a"} is refused at the second "a".
            if (f.count(p) || d.count(p + "/") || !seen.insert(n).second)
                return "sysctl duplicate entry: tpr/" + p + "\n";
        }
        return "";
    }
};

// Files and directories (with a trailing "/") of the real tree below dir,
// with each directory's counters checked on the way.
void collect(ctl_dir* dir, const std::string& prefix, std::set<std::string>& files, std::set<std::string>& dirs,
             const path_model& model)
{
    int inserted = 0;
    std::set<ctl_table_header*> headers;
    for (rb_node* n = rb_first(&dir->root); n; n = rb_next(n)) {
        ctl_node* cn = container_of(n, ctl_node, node);
        ctl_table* e = sysctl_node_entry(cn);
        // Entries of one table share a header, so a table with three names counts once in the set,
        // while each subdirectory brings a header of its own.
        headers.insert(cn->header);
        if (S_ISDIR(e->mode)) {
            dirs.insert(prefix + e->procname + "/");
            collect(sysctl_dir_of(cn->header), prefix + e->procname + "/", files, dirs, model);
        } else {
            files.insert(prefix + e->procname);
        }
    }
    inserted = int(headers.size());
    EXPECT_EQ(dir->header.nreg, inserted) << prefix << ": one reference per header inserted in it";
    // Between steps nothing is using the directory, so a use left open by an earlier call shows up
    // here.
    EXPECT_EQ(dir->header.used, 0);
    EXPECT_EQ(dir->header.count, 1);
}

TEST(SysctlTree, RandomRegistrationsFollowThePathModelAndLeaveNothingBehind)
{
    libtest::log_capture log;
    std::set<const void*> allocated;
    track::live = &allocated;
    track::on = true;
    // Keeps "tpr" in place for the whole run, so dir_at("tpr") finds it even when no random table
    // is live. Its name is not among the random words and cannot clash with them.
    table anchor({"anchor"});
    ctl_table_header* top = anchor.reg("tpr");
    ASSERT_NE(top, nullptr);

    // A fixed seed gives the same sequence in every run, so a failing step number can be
    // reproduced.
    std::mt19937 rng(20261228);
    // Only four short words, so that clashes between files, directories and repeated names come up
    // often. Some are prefixes of others, which exercises the length rule of the name order.
    const char* words[] = {"a", "b", "ab", "ba"};
    auto pick = [&](int n) { return int(rng() % unsigned(n)); };
    path_model model;
    for (int step = 0; step < 1500; step++) {
        // About one step in three removes a table. The test for an empty list comes first, because
        // the pick below would otherwise divide by zero.
        if (!model.live.empty() && pick(3) == 0) {
            size_t i = size_t(pick(int(model.live.size())));
            // Has to come before the erase, which frees the table whose entries are still in the
            // tree.
            unregister_sysctl_table(model.live[i].head);
            model.live.erase(model.live.begin() + long(i));
        } else {
            std::vector<std::string> dir;
            // Gives a depth of 0 to 3, so some tables go directly into the top directory.
            for (int d = pick(4); d > 0; d--)
                dir.push_back(words[pick(4)]);
            std::vector<std::string> names;
            for (int k = 1 + pick(3); k > 0; k--)
                names.push_back(words[pick(4)]);
            // The same directory spelt with extra slashes.
            std::string path = pick(2) ? "/tpr" : "tpr";
            for (auto& c : dir)
                path += (pick(3) ? "/" : "//") + c;
            if (pick(2))
                path += "/";
            // Asked before the registration and with the clean component list, so extra slashes in
            // the real path must not change the outcome or the log line.
            std::string want = model.refusal(dir, names);
            auto t = std::make_unique<table>(names);
            log.clear();
            ctl_table_header* h = t->reg(path.c_str());
            if (want.empty()) {
                ASSERT_NE(h, nullptr) << path;
                EXPECT_EQ(log.text(), "");
                // The model takes over the table, which keeps its storage alive while it is
                // registered. After a refusal the table is destroyed at the end of the step.
                model.live.push_back({dir, std::move(t), h});
            } else {
                ASSERT_EQ(h, nullptr) << path;
                EXPECT_EQ(log.text(), want) << path;
            }
        }
        std::set<std::string> files, dirs;
        collect(dir_at("tpr"), "", files, dirs, model);
        // The anchor is in the real tree but not in the model, so it is taken out before the two
        // are compared.
        files.erase("anchor");
        ASSERT_EQ(files, model.files()) << "step " << step;
        ASSERT_EQ(dirs, model.dirs()) << "step " << step;
    }
    for (auto& l : model.live)
        unregister_sysctl_table(l.head);
    model.live.clear();
    // The anchor goes last; with it the top directory has no registration left and must vanish.
    unregister_sysctl_table(top);
    EXPECT_EQ(dir_at("tpr"), nullptr);
    // Waits for pending RCU callbacks, so that blocks whose freeing was put off are gone before
    // the set is checked.
    rcu_barrier();
    track::on = false;
    EXPECT_TRUE(allocated.empty()) << allocated.size() << " blocks of the run are still allocated";
    // The set is a local variable, and the free wrapper would otherwise go on using it after the
    // test has ended.
    track::live = nullptr;
}

}  // namespace
