// The /proc entry tree as registrants use it: the naming rules and their
// warnings, nested directories, duplicates, default modes, the order of
// children, inode numbers and both removers.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/stat.h>

#include "fs/procfs_read.h"
#include "fs/walkfs.h"
#include "internal.h"
#include "lib/test_support.h"

namespace {

using namespace orvek;

// Finds a direct child by its exact name. A null dir stands for proc_root, as it does for the
// creators, so a failed lookup passed back in as dir searches the root.
proc_dir_entry* child(proc_dir_entry* dir, const std::string& name)
{
    return pde_subdir_find(dir ? dir : &proc_root, name.data(), unsigned(name.size()));
}

// Names in the order the tree itself keeps them: the walk goes from the leftmost node through its
// successors and sorts nothing. Unlike in child, dir must not be null.
std::vector<std::string> children(proc_dir_entry* dir)
{
    std::vector<std::string> names;
    for (rb_node* n = rb_first(&dir->children); n; n = rb_next(n))
        names.emplace_back(container_of(n, proc_dir_entry, sibling_node)->name);
    return names;
}

// No flags are set, so entries made with it are not permanent and both removers accept them.
constexpr proc_ops empty_ops = {};

// Gives each test an empty "regtest" directory below the root of the one global tree. Teardown
// clears only what is below it, so a test that adds entries elsewhere has to remove them itself.
class Registry : public ::testing::Test {
protected:
    proc_dir_entry* dir = nullptr;  // "regtest", removed after each test
    void SetUp() override
    {
        dir = proc_mkdir("regtest", nullptr);
        ASSERT_NE(dir, nullptr);
    }
    void TearDown() override
    {
        // Succeeds only if nothing permanent is left in the subtree; a test that makes such an
        // entry has to clear its flag first.
        EXPECT_EQ(remove_proc_subtree("regtest", nullptr), 0);
        EXPECT_EQ(child(nullptr, "regtest"), nullptr);
    }
};

TEST_F(Registry, CreationRulesAndTheirWarnings)
{
    // A directory "net" in place of the /proc/net link, as code that makes
    // its own directory there would see it.
    remove_proc_entry("net", nullptr);
    // The link has to be gone by now, because a name already taken is refused and this would
    // return null. The end of the test puts the link back.
    proc_dir_entry* net = proc_mkdir("net", nullptr);
    ASSERT_NE(net, nullptr);
    // Both sides of two limits: 23 bytes is the longest name kept inside the entry itself, and 255
    // the longest name accepted at all.
    const std::string n23(23, 'a'), n24(24, 'b'), n255(255, 'c'), n256(256, 'd');
    // One row for each proc_create call. Mode 0 is stored as a regular file with 0444, and a given
    // mode keeps its bits, as 04755 does. "123" is refused only directly below the root, where
    // decimal names belong to processes; in regtest it is an ordinary name, and "0123" passes even
    // in the root because of its leading zero. The last three fields matter only for rows that are
    // made.
    struct {
        std::string name;
        bool in_regtest;  // else below the root
        umode_t mode;
        bool made;
        const char* warning;  // expected in the log, or null for none
        proc_dir_entry* where;  // directory the entry lands in (null: the root)
        std::string final_name;
        umode_t stored_mode;
    } cases[] = {
        {"net/foo", false, 0, true, nullptr, net, "foo", S_IFREG | 0444},
        {"nosuchdir/foo", false, 0, false, "name 'nosuchdir/foo'\n", nullptr, "", 0},
        {"123", false, 0, false, "create '/proc/123' by hand\n", nullptr, "", 0},
        {"0123", false, 0, true, nullptr, nullptr, "0123", S_IFREG | 0444},
        {"123", true, 0600, true, nullptr, dir, "123", S_IFREG | 0600},
        {n23, true, 0, true, nullptr, dir, n23, S_IFREG | 0444},
        {n24, true, 0, true, nullptr, dir, n24, S_IFREG | 0444},
        {n255, true, 0, true, nullptr, dir, n255, S_IFREG | 0444},
        {n256, true, 0, false, "name len 256\n", nullptr, "", 0},
        {"", true, 0, false, "name len 0\n", nullptr, "", 0},
        {".", true, 0, false, "name '.'\n", nullptr, "", 0},
        {"..", true, 0, false, "name '..'\n", nullptr, "", 0},
        {"fs/nfsd/x", false, 0, false, "attempt to add to permanently empty directory", nullptr, "", 0},
        {"dirmode", true, S_IFDIR | 0555, false, "cut here", nullptr, "", 0},
        {"exec", true, S_IFREG | 04755, true, nullptr, dir, "exec", S_IFREG | 04755},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row, so that a warning from an earlier row can neither satisfy
        // nor spoil this one.
        libtest::log_capture log;
        proc_dir_entry* e = proc_create(c.name.c_str(), c.mode, c.in_regtest ? dir : nullptr, &empty_ops);
        // Shortened so that the names of 255 and 256 bytes do not flood a failure message.
        const std::string what = c.name.substr(0, 30);
        ASSERT_EQ(e != nullptr, c.made) << what;
        if (c.warning) {
            EXPECT_NE(log.text().find("------------[ cut here ]------------"), std::string::npos) << what;
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << what << ": " << log.text();
        } else {
            EXPECT_EQ(log.text().find("cut here"), std::string::npos) << what << ": " << log.text();
        }
        // A refused row has no entry to inspect.
        if (!e)
            continue;
        EXPECT_EQ(child(c.where, c.final_name), e) << what;
        EXPECT_EQ(e->parent, c.where ? c.where : &proc_root) << what;
        EXPECT_EQ(e->mode, c.stored_mode) << what;
        EXPECT_EQ(e->nlink, 1u) << what;
        EXPECT_EQ(e->namelen, c.final_name.size()) << what;
        EXPECT_EQ(std::string(e->name), c.final_name) << what;
        // A name of up to 23 bytes lives in short_name and name points there; a longer one is
        // stored elsewhere. The comparison is thus true for n23 and false for n24.
        EXPECT_EQ(e->name == e->short_name, c.final_name.size() <= 23) << what;
        EXPECT_GE(e->ino, 0xF0000000u) << what;
    }
    // This row landed in the root, out of the teardown's reach.
    remove_proc_entry("0123", nullptr);
    EXPECT_EQ(child(nullptr, "0123"), nullptr);
    // Takes net/foo along with the directory, which frees the name for the link.
    EXPECT_EQ(remove_proc_subtree("net", nullptr), 0);
    EXPECT_NE(proc_symlink("net", nullptr, "self/net"), nullptr);
}

TEST_F(Registry, DuplicateNameLeavesTheFirstEntryAlone)
{
    // Only the addresses matter: they tell which of the two creations the surviving entry came
    // from.
    int first_data = 1, second_data = 2;
    proc_dir_entry* a = proc_create_data("dup", 0, dir, &empty_ops, &first_data);
    ASSERT_NE(a, nullptr);
    const unsigned ino = a->ino;
    libtest::log_capture log;
    EXPECT_EQ(proc_create_data("dup", 0, dir, &empty_ops, &second_data), nullptr);
    EXPECT_NE(log.text().find("proc_dir_entry 'regtest/dup' already registered\n"), std::string::npos)
        << log.text();
    EXPECT_EQ(proc_mkdir("dup", dir), nullptr) << "a directory of the same name too";
    EXPECT_EQ(child(dir, "dup"), a);
    EXPECT_EQ(a->data, &first_data);
    EXPECT_EQ(a->ino, ino);
    EXPECT_EQ(children(dir), std::vector<std::string>{"dup"});
    // 2 is the count of a directory without subdirectories, so the refused proc_mkdir left no
    // trace in the parent.
    EXPECT_EQ(dir->nlink, 2u) << "the failed directory did not count";
}

// A directory's nlink is 2 plus the number of its direct subdirectories. Here dir goes from 2 to 3
// when "a" is made, and "a" from 2 to 3 with "b", then back to 2 once "b" is removed.
TEST_F(Registry, NestedDirectoriesCountTheirSubdirectories)
{
    proc_dir_entry* a = proc_mkdir("a", dir);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mode, S_IFDIR | 0555);
    EXPECT_EQ(a->nlink, 2u);
    EXPECT_EQ(dir->nlink, 3u);
    // With a null parent the path is resolved from the root, so "b" ends up inside the "a" made
    // above.
    proc_dir_entry* b = proc_mkdir_mode("regtest/a/b", 0700, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->mode, S_IFDIR | 0700);
    EXPECT_EQ(b->parent, a);
    EXPECT_EQ(a->nlink, 3u);
    EXPECT_EQ(proc_mkdir_mode("m0", 0, dir)->mode, S_IFDIR | 0555) << "mode 0 means 0555";
    int data = 0;
    proc_dir_entry* d = proc_mkdir_data("d", 0750, dir, &data);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->data, &data);
    EXPECT_NE(proc_create("f", 0, b, &empty_ops), nullptr);
    EXPECT_EQ(a->nlink, 3u) << "files do not count";
    proc_dir_entry* l = proc_symlink("l", a, "b/f");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->mode, S_IFLNK | 0777);
    // The size of a link is the length of its target: "b/f" has 3 bytes.
    EXPECT_EQ(l->size, 3);
    EXPECT_STREQ(static_cast<const char*>(l->data), "b/f");

    proc_set_size(d, 4242);
    EXPECT_EQ(d->size, 4242);
    proc_set_user(d, 12, 34);
    EXPECT_EQ(d->uid, 12u);
    EXPECT_EQ(d->gid, 34u);
    // Has to come after proc_set_user, since the new directory takes the owner its parent has at
    // that moment.
    EXPECT_EQ(proc_mkdir("sub", d)->uid, 12u) << "the owner is inherited";

    // The file goes first so that "b" is empty when its turn comes; remove_proc_entry warns about
    // a directory that still has children.
    remove_proc_entry("regtest/a/b/f", nullptr);
    remove_proc_entry("b", a);
    EXPECT_EQ(a->nlink, 2u);
    EXPECT_EQ(children(a), std::vector<std::string>{"l"});
}

TEST_F(Registry, ChildrenSortByLengthThenBytes)
{
    for (const char* name : {"nets", "net", "bus", "fs", "a", "zz", "ab"})
        ASSERT_NE(proc_mkdir(name, dir), nullptr) << name;
    // Length decides first, so "zz" comes before "bus"; among equal lengths the bytes decide, so
    // "ab", "fs", "zz".
    EXPECT_EQ(children(dir), (std::vector<std::string>{"a", "ab", "fs", "zz", "bus", "net", "nets"}));
}

TEST_F(Registry, InodeNumbersAreUniqueAndReusedAfterTheFree)
{
    std::set<unsigned> seen;
    std::vector<proc_dir_entry*> made;
    for (int i = 0; i < 40; i++) {
        proc_dir_entry* e = proc_create(("e" + std::to_string(i)).c_str(), 0, dir, &empty_ops);
        ASSERT_NE(e, nullptr);
        EXPECT_GE(e->ino, 0xF0000000u);
        // insert reports false in second when the number was already handed out in this loop.
        EXPECT_TRUE(seen.insert(e->ino).second) << e->ino;
        made.push_back(e);
    }
    // Read before the removal, after which the entry must not be touched.
    const unsigned freed = made[7]->ino;
    remove_proc_entry("e7", dir);
    proc_dir_entry* again = proc_create("again", 0, dir, &empty_ops);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ino, freed) << "the lowest free number comes back";

    unsigned inum = 0;
    ASSERT_EQ(proc_alloc_inum(&inum), 0);
    // The freed number is still in seen, but "again" holds it now, so a number for a bare
    // proc_alloc_inum must differ from the whole set. Entries and bare numbers draw on the same
    // pool.
    EXPECT_EQ(seen.count(inum), 0u);
    EXPECT_GE(inum, 0xF0000000u);
    proc_free_inum(inum);
    unsigned inum2 = 0;
    ASSERT_EQ(proc_alloc_inum(&inum2), 0);
    EXPECT_EQ(inum2, inum);
    proc_free_inum(inum2);
}

TEST_F(Registry, RemovalOfMissingPermanentAndNonEmptyEntries)
{
    constexpr proc_ops permanent_ops = {.proc_flags = PROC_ENTRY_PERMANENT};
    proc_dir_entry* p = proc_create("perm", 0, dir, &permanent_ops);
    ASSERT_NE(p, nullptr);
    // The flag is copied from the ops into the entry at creation, and the removers look at it
    // there.
    EXPECT_TRUE(p->flags & PDE_PERMANENT);
    {
        libtest::log_capture log;
        EXPECT_EQ(remove_proc_subtree("missing", dir), -ENOENT);
        EXPECT_EQ(log.text(), "") << "a missing last name is not warned about";
        // Here a directory on the way is missing, not just the last name, and that does warn. The
        // empty log has to be checked before this call.
        EXPECT_EQ(remove_proc_subtree("missing/x", dir), -ENOENT);
        EXPECT_NE(log.text().find("name 'missing/x'\n"), std::string::npos) << log.text();
    }
    {
        libtest::log_capture log;
        EXPECT_EQ(remove_proc_subtree("perm", dir), -EINVAL);
        EXPECT_NE(log.text().find("removing permanent /proc entry 'regtest/perm'"), std::string::npos)
            << log.text();
        EXPECT_EQ(child(dir, "perm"), p);
    }
    {
        libtest::log_capture log;
        // This remover returns nothing, so the outcome is read from the log and the tree. The
        // refusal gives two warnings, one for the permanent entry and one as if the name had not
        // been found.
        remove_proc_entry("perm", dir);
        EXPECT_NE(log.text().find("removing permanent /proc entry 'perm'"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("name 'perm'\n"), std::string::npos) << log.text();
        EXPECT_EQ(child(dir, "perm"), p);
    }
    {
        libtest::log_capture log;
        // Unlike remove_proc_subtree, this remover warns about a missing last name too.
        remove_proc_entry("nothing", dir);
        EXPECT_NE(log.text().find("name 'nothing'\n"), std::string::npos) << log.text();
    }
    // Removing a directory with a child leaks the child, with a warning.
    proc_dir_entry* full = proc_mkdir("full", nullptr);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(proc_create("inner", 0, full, &empty_ops), nullptr);
    {
        libtest::log_capture log;
        remove_proc_entry("full", nullptr);
        EXPECT_NE(log.text().find("remove_proc_entry: removing non-empty directory '/proc/full', leaking at least "
                                  "'inner'\n"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(child(nullptr, "full"), nullptr);
    }
    // The permanent entry is below the test directory: move it out of the
    // way of the teardown's subtree removal by dropping its flag.
    p->flags &= u8(~PDE_PERMANENT);
}

TEST_F(Registry, SubtreeRemovalTakesEverythingBelow)
{
    proc_dir_entry* a = proc_mkdir("a", dir);
    proc_dir_entry* b = proc_mkdir("b", a);
    ASSERT_NE(b, nullptr);
    for (const char* name : {"f1", "f2"})
        ASSERT_NE(proc_create(name, 0, b, &empty_ops), nullptr);
    ASSERT_NE(proc_symlink("l", a, "b"), nullptr);
    ASSERT_NE(proc_mkdir("c", a), nullptr);
    // Only "a" counts here; "b" and "c" are counted in "a". The removal of the whole subtree
    // therefore lowers dir's count by one, not by three.
    const unsigned before = dir->nlink;
    EXPECT_EQ(remove_proc_subtree("a", dir), 0);
    EXPECT_EQ(child(dir, "a"), nullptr);
    EXPECT_EQ(dir->nlink, before - 1);
    EXPECT_TRUE(children(dir).empty());

    // proc_remove is the same on the entry itself; null is ignored.
    proc_dir_entry* x = proc_mkdir("x", dir);
    // Gives "x" a child, so that proc_remove has to take a subtree and not just a single entry.
    ASSERT_NE(proc_mkdir("y", x), nullptr);
    proc_remove(x);
    EXPECT_EQ(child(dir, "x"), nullptr);
    proc_remove(nullptr);
}

// Runs without the fixture, on entries the test does not create itself.
TEST(RegistryBoot, RootHoldsTheFixedEntries)
{
    EXPECT_EQ(std::string(proc_root.name), "/proc");
    EXPECT_EQ(proc_root.ino, 1u);
    EXPECT_EQ(proc_root.mode, S_IFDIR | 0555);
    // The root is its own parent, so a walk upwards has to stop at proc_root and not at null.
    EXPECT_EQ(proc_root.parent, &proc_root);
    for (const char* name : {"fs", "driver", "bus"}) {
        proc_dir_entry* e = child(nullptr, name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_TRUE(S_ISDIR(e->mode)) << name;
    }
    proc_dir_entry* mounts = child(nullptr, "mounts");
    ASSERT_NE(mounts, nullptr);
    EXPECT_TRUE(S_ISLNK(mounts->mode));
    EXPECT_STREQ(static_cast<const char*>(mounts->data), "self/mounts");
    proc_dir_entry* nfsd = child(child(nullptr, "fs"), "nfsd");
    ASSERT_NE(nfsd, nullptr);
    // The same directory in which CreationRulesAndTheirWarnings is refused an entry, as
    // permanently empty.
    EXPECT_EQ(nfsd->inode_ops, nullptr) << "a mount point";
}

// ~0u is the answer for a name that is not a number. Refusal starts a little below the top of
// unsigned: 4294967279 is accepted, while 4294967289 is refused though it would still fit.
// 4294967295 equals ~0u itself, so as a value it could not be told from a refusal.
TEST(NameToInt, DecimalNamesWithoutLeadingZeros)
{
    struct {
        const char* name;
        unsigned value;
    } cases[] = {
        {"0", 0},         {"1", 1},         {"123", 123},           {"0123", ~0u},
        {"00", ~0u},      {"", ~0u},        {"12a", ~0u},           {"-1", ~0u},
        {"429496729", 429496729u},          {"4294967279", 4294967279u},
        {"4294967289", ~0u},                {"4294967295", ~0u},    {"99999999999", ~0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(name_to_int(c.name, unsigned(std::strlen(c.name))), c.value) << c.name;
}

}  // namespace
