// debugfs: creation and removal with their messages and error-pointer
// chaining, the access switches, removal waiting for a running read, and
// the typed files read and written through their open files.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/dcache.h>
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/fsnotify_backend.h>
#include <orvek/module.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"
#include "kernel/rcu/rcu_support.h"
#include "notify/fsnotify.h"
#include "lib/debugfs_files.h"
#include "lib/test_support.h"
#include "support/own_process.h"

namespace {

using namespace orvek;

// Before the file system is registered (in a process of its own, where no
// case has registered it): with the mount switched off nothing is
// registered and creations find no file system.
TEST(DebugfsSwitches, NoMountRegistersNothing)
{
    if (test_support::ran_in_own_process())
        return;
    // With the API bit alone, initialisation fails and a creation then reports -ENOENT, as there
    // is no file system to create in. That differs from the -EPERM given when the switch is 0,
    // which OffRefusesEveryCreation covers.
    debugfs_allow = DEBUGFS_ALLOW_API;
    EXPECT_EQ(debugfs_init(), -EPERM);
    EXPECT_FALSE(debugfs_initialized());
    EXPECT_EQ(PTR_ERR(debugfs_create_dir("early", nullptr)), -ENOENT);
    EXPECT_EQ(debugfs_lookup("early", nullptr), nullptr);
    debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
}

// The file system outlives the single case, and there is no clean-up here. Each case therefore
// removes the top-level entries it made, or picks a new name for each run, since a name left
// behind would make the next creation fail with -EEXIST.
class Debugfs : public rcu_test::RcuTest {
protected:
    void SetUp() override
    {
        RcuTest::SetUp();
        debugfs_files::ready();
        ASSERT_TRUE(debugfs_initialized());
        // An entry that lives for the whole program keeps the internal
        // mount pinned, so that no test drops its last reference from the
        // idle task.
        static dentry* anchor = debugfs_create_dir("anchor", nullptr);
        // The anchor is made by the first SetUp only. If that failed, the stored error pointer
        // would stop every later case here as well.
        ASSERT_FALSE(IS_ERR(anchor));
    }
};

// Turns a failure into text, so that a table can hold contents and errors in one column: a read
// refused with -EACCES gives "error -13". At most 256 bytes come back.
std::string read_all(const char* path)
{
    char buf[256];
    ssize_t n = debugfs_files::read_file(path, buf, sizeof buf);
    if (n < 0)
        return "error " + std::to_string(n);
    return std::string(buf, size_t(n));
}

// Writes the characters without a terminating zero, so "300" is a write of 3 bytes and the
// expected results count just those.
ssize_t write_text(const char* path, const std::string& text)
{
    return debugfs_files::write_file(path, text.data(), text.size());
}

// Every operation is null. The cases need only its address and the proxy table that a creation
// picks for it.
const file_operations plain_fops = {};

// The kernel log of the cases, one capture for the program: unregistering a
// console waits for readers, which the idle task running the tests cannot.
libtest::log_capture& debugfs_log()
{
    static auto* capture = new libtest::log_capture;
    return *capture;
}

TEST_F(Debugfs, CreationTable)
{
    libtest::log_capture& log = debugfs_log();
    log.clear();
    dentry* dir = debugfs_create_dir("ctab", nullptr);
    ASSERT_FALSE(IS_ERR(dir));
    EXPECT_TRUE(d_is_dir(dir));
    EXPECT_EQ(d_inode(dir)->i_mode, S_IFDIR | 0755);
    EXPECT_EQ(d_inode(dir)->i_nlink, 2u);

    dentry* f = debugfs_create_file("f", 0, dir, nullptr, &plain_fops);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(d_inode(f)->i_mode, S_IFREG) << "a mode without a type is a regular file";
    EXPECT_EQ(d_inode(f)->i_fop, &debugfs_full_proxy_file_operations);
    // The table's alignment leaves the lowest bit of its address free for the tag: a table at
    // 0x1000 would be stored as 0x1001. Code that reads d_fsdata has to check that bit before it
    // uses the value as a pointer.
    EXPECT_EQ(orvek::uintptr_t(f->d_fsdata), orvek::uintptr_t(&plain_fops) | 1) << "tagged until first used";
    // The way of creation decides the proxy: the plain call gets the full one, the unsafe call the
    // one for open only, and a null table the no-op operations.
    dentry* u = debugfs_create_file_unsafe("u", 0444, dir, nullptr, &plain_fops);
    EXPECT_EQ(d_inode(u)->i_fop, &debugfs_open_proxy_file_operations);
    dentry* n = debugfs_create_file("n", 0444, dir, nullptr, nullptr);
    EXPECT_EQ(d_inode(n)->i_fop, &debugfs_noop_file_operations);
    dentry* made = debugfs_create_file_size("sized", 0444, dir, nullptr, &plain_fops, 12345);
    dentry* sized = debugfs_lookup("sized", dir);
    ASSERT_NE(sized, nullptr);
    EXPECT_EQ(made, sized) << "the new file's dentry is returned";
    EXPECT_EQ(d_inode(sized)->i_size, 12345);
    // Only the lookup took a reference for the caller. The pointer returned by the creation is the
    // same dentry and is not put.
    dput(sized);

    dentry* l = debugfs_create_symlink("link", dir, "../elsewhere");
    ASSERT_FALSE(IS_ERR(l));
    EXPECT_EQ(d_inode(l)->i_mode, 0xa1ff);
    EXPECT_STREQ(d_inode(l)->i_link, "../elsewhere");
    EXPECT_EQ(log.text(), "");

    struct dup_case {
        dentry* (*make)(dentry* parent);
        const char* message;
    };
    // The message describes the entry that is already there, not the one asked for: making a
    // directory "f" over the file still says "File 'f'". The third row ignores its argument,
    // because "ctab" itself lies in the root, which the message shows as '/'.
    const dup_case dups[] = {
        {[](dentry* p) { return debugfs_create_file("f", 0444, p, nullptr, nullptr); },
         "debugfs: File 'f' in directory 'ctab' already present!\n"},
        {[](dentry* p) { return debugfs_create_dir("f", p); }, "debugfs: File 'f' in directory 'ctab' already present!\n"},
        {[](dentry* p) { return debugfs_create_dir("ctab", nullptr); },
         "debugfs: Directory 'ctab' with parent '/' already present!\n"},
        {[](dentry* p) { return debugfs_create_symlink("link", p, "x"); },
         "debugfs: File 'link' in directory 'ctab' already present!\n"},
    };
    for (const dup_case& c : dups) {
        log.clear();
        EXPECT_EQ(PTR_ERR(c.make(dir)), -EEXIST) << c.message;
        EXPECT_EQ(log.text(), c.message);
    }

    // An error pointer as parent comes back unchanged, without a message.
    log.clear();
    dentry* bad = ERR_PTR<dentry>(-ENOMEM);
    EXPECT_EQ(debugfs_create_dir("x", bad), bad);
    EXPECT_EQ(debugfs_create_file("x", 0444, bad, nullptr, &plain_fops), bad);
    EXPECT_EQ(debugfs_create_symlink("x", bad, "t"), bad);
    // The inner call hands the error on as the parent of the outer one, so a caller can build a
    // whole tree and check only the last result.
    EXPECT_EQ(debugfs_create_dir("y", debugfs_create_dir("x", bad)), bad) << "chained";
    EXPECT_EQ(log.text(), "");
    // A lookup differs from the creations: for an error parent it answers null, not the error
    // pointer.
    EXPECT_EQ(debugfs_lookup("x", bad), nullptr);

    // The directory is removed together with everything in it, so the files and the link need no
    // removal of their own. Null and error pointers are accepted too, which lets callers pass on
    // the result of a failed creation.
    debugfs_remove(dir);
    EXPECT_EQ(debugfs_lookup("ctab", nullptr), nullptr);
    debugfs_remove(nullptr);
    debugfs_remove(bad);
}

// A watcher of one directory that writes down the names made in it.
std::vector<std::pair<u32, std::string>>* created_names = nullptr;
// The watch outlives the case but the vector it fills does not, so a null created_names makes
// later events go unrecorded. The name is copied by its length and need not end in a zero byte.
int record_creation(fsnotify_mark*, u32 mask, inode*, inode*, const qstr* name, u32)
{
    if (created_names && name)
        created_names->emplace_back(mask, std::string(reinterpret_cast<const char*>(name->name), name->len));
    return 0;
}
constexpr fsnotify_ops creation_watch_ops = {
    .handle_event = nullptr,
    .handle_inode_event = record_creation,
    .free_group_priv = nullptr,
    .freeing_mark = nullptr,
    .free_event = nullptr,
    .free_mark = nullptr,
};
// Only has to exist as a callback: the case creates the automount point but never walks into it.
vfsmount* automount_nothing(dentry*, void*) { return nullptr; }

TEST_F(Debugfs, CreationsAreReportedToTheParentsWatchers)
{
    if (!fsnotify_mark_connector_cachep)
        fsnotify_init();
    // A directory of its own for each run: the watched ones stay (below).
    static int run = 0;
    // The first run uses "watched0", the next "watched1". A fixed name would already be present
    // when the case is repeated in one process.
    const std::string dir_name = "watched" + std::to_string(run++);
    dentry* dir = debugfs_create_dir(dir_name.c_str(), nullptr);
    ASSERT_FALSE(IS_ERR(dir));
    std::vector<std::pair<u32, std::string>> names;
    created_names = &names;
    fsnotify_group* g = fsnotify_alloc_group(&creation_watch_ops, 0);
    ASSERT_FALSE(IS_ERR(g));
    // The watch and its directory stay for the program's life: releasing a
    // mark queues work, and this program starts no workqueues.
    static auto* kept_watches = new std::vector<fsnotify_mark*>;
    auto* watch = kept_watches->emplace_back(new fsnotify_mark{});
    fsnotify_init_mark(watch, g);
    // The mask is filled in before the mark is attached, because attaching works out from it which
    // events the inode has to report.
    watch->mask = FS_CREATE;
    ASSERT_EQ(fsnotify_add_inode_mark(watch, d_inode(dir), 0), 0);

    debugfs_create_file("file", 0444, dir, nullptr, &plain_fops);
    debugfs_create_dir("sub", dir);
    dentry* am = debugfs_create_automount("auto", dir, automount_nothing, nullptr);
    ASSERT_FALSE(IS_ERR(am));
    EXPECT_EQ(d_inode(am)->i_nlink, 2u) << "a directory's two links";
    debugfs_create_symlink("sym", dir, "file");
    // The order is that of the calls above. The watch asks for FS_CREATE alone, yet events for
    // directories also carry FS_ISDIR, and an automount point counts as a directory.
    const std::vector<std::pair<u32, std::string>> want = {
        {FS_CREATE, "file"}, {FS_CREATE | FS_ISDIR, "sub"}, {FS_CREATE | FS_ISDIR, "auto"}, {FS_CREATE, "sym"}};
    EXPECT_EQ(names, want);

    // Has to happen before names goes out of scope, as the watch stays attached.
    created_names = nullptr;
}

TEST_F(Debugfs, OffRefusesEveryCreation)
{
    // The switch is global, so it must be put back before the case ends. The checks in between are
    // EXPECTs for that reason: a failing ASSERT would return early and leave debugfs off for the
    // cases that follow.
    debugfs_allow = 0;
    EXPECT_EQ(PTR_ERR(debugfs_create_dir("off", nullptr)), -EPERM);
    EXPECT_EQ(PTR_ERR(debugfs_create_file("off", 0444, nullptr, nullptr, &plain_fops)), -EPERM);
    EXPECT_EQ(PTR_ERR(debugfs_create_symlink("off", nullptr, "t")), -EPERM);
    debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
    EXPECT_EQ(debugfs_lookup("off", nullptr), nullptr);
}

TEST_F(Debugfs, RenameAndLookupAndRemove)
{
    dentry* a = debugfs_create_dir("ra", nullptr);
    dentry* b = debugfs_create_dir("rb", nullptr);
    dentry* f = debugfs_create_file("one", 0444, a, nullptr, &plain_fops);
    debugfs_create_file("taken", 0444, b, nullptr, &plain_fops);
    // A name already in use in the target directory is refused and the file stays as it was, so
    // the same dentry can be renamed again on the next line.
    EXPECT_EQ(PTR_ERR(debugfs_rename(a, f, b, "taken")), -EINVAL);
    // Success returns the dentry that was passed in, now with its new name and parent, so pointers
    // to it stay good.
    EXPECT_EQ(debugfs_rename(a, f, b, "two"), f);
    EXPECT_STREQ(reinterpret_cast<const char*>(f->d_name.name), "two");
    EXPECT_EQ(f->d_parent, b);
    EXPECT_EQ(debugfs_lookup("one", a), nullptr);
    dentry* bad = ERR_PTR<dentry>(-EIO);
    EXPECT_EQ(debugfs_rename(bad, f, b, "z"), bad);
    EXPECT_EQ(debugfs_rename(a, nullptr, b, "z"), nullptr);
    debugfs_lookup_and_remove("two", b);
    EXPECT_EQ(debugfs_lookup("two", b), nullptr);
    debugfs_remove(a);
    debugfs_remove(b);
}

// The owner's read of the removal test: it blocks until released.
completion reader_release;
bool reader_inside;

// Sets the flag before it blocks, which tells the test that a reader is inside the owner's code.
// The state is file-wide because the callback gets nothing from the test.
ssize_t blocking_read(file*, char __user*, size_t, loff_t*)
{
    reader_inside = true;
    wait_for_completion(&reader_release);
    return 0;
}

__poll_t ready_poll(file*, poll_table*) { return 1; }

const file_operations blocking_fops = {.poll = ready_poll, .read = blocking_read};

TEST_F(Debugfs, RemovalWaitsForARunningRead)
{
    // Both are reset before the file exists, so that a repeated run does not start with the
    // completion or the flag of the one before.
    init_completion(&reader_release);
    reader_inside = false;
    dentry* d = debugfs_create_file("slow", 0444, nullptr, nullptr, &blocking_fops);
    ASSERT_FALSE(IS_ERR(d));
    file* f = debugfs_files::open("slow", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->f_op->poll(f, nullptr), 1u);

    ssize_t read_result = -1;
    bool removed = false;
    spawn([&] {
        char c;
        loff_t pos = 0;
        read_result = debugfs_files::read_open(f, &c, 1, &pos);
    });
    run_until_idle();
    // If the reader were not inside yet, the removal would have nothing to wait for and the checks
    // below would prove nothing.
    ASSERT_TRUE(reader_inside);
    spawn([&] {
        debugfs_remove(d);
        removed = true;
    });
    run_until_idle();
    EXPECT_FALSE(removed) << "the removal waits for the read inside the owner";
    // Lets the reader return, which in turn lets the removal finish, so one run to idle completes
    // both threads.
    complete(&reader_release);
    run_until_idle();
    EXPECT_TRUE(removed);
    EXPECT_EQ(read_result, 0);

    char c;
    loff_t pos = 0;
    // The open file outlives the removed entry, but its calls no longer reach the owner.
    // blocking_read() would block or return 0 and ready_poll() would return 1; the results here
    // are neither.
    EXPECT_EQ(debugfs_files::read_open(f, &c, 1, &pos), -EIO);
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x10u);
    // Removing the entry did not close the file, so the test still has to.
    __fput_sync(f);
}

// A file whose owner module is on its way out cannot be opened; only an
// owner that left without removing its files is reported.
TEST_F(Debugfs, OpenRefusesAFileWhoseModuleIsGone)
{
    libtest::log_capture& log = debugfs_log();
    static module owner;
    // Both objects are static, so their contents survive a repeated run and are set afresh each
    // time.
    owner = {};
    static file_operations owned_fops = {};
    owned_fops.owner = &owner;
    dentry* d = debugfs_create_file("owned", 0444, nullptr, nullptr, &owned_fops);
    ASSERT_FALSE(IS_ERR(d));

    owner.state = MODSTATE_GOING;
    // The count is above zero, so the refusal comes from the state alone. The second half turns
    // this round: a live state with a count of zero. Both opens fail with -ENXIO, and only the
    // second leaves a message.
    atomic_set(&owner.refcnt, 1);
    log.clear();
    EXPECT_EQ(PTR_ERR(debugfs_files::open("owned", O_RDONLY)), -ENXIO);
    EXPECT_EQ(log.text().find("did not clean up"), std::string::npos) << log.text();

    owner.state = MODSTATE_LIVE;
    atomic_set(&owner.refcnt, 0);  // unloaded, its files still there
    log.clear();
    EXPECT_EQ(PTR_ERR(debugfs_files::open("owned", O_RDONLY)), -ENXIO);
    EXPECT_NE(log.text().find("debugfs file owner did not clean up at exit: owned"), std::string::npos)
        << log.text();
    debugfs_remove(d);
}

TEST_F(Debugfs, NumericFiles)
{
    dentry* dir = debugfs_create_dir("num", nullptr);
    // The files work directly on these variables through their addresses, so the directory has to
    // be removed before the function returns.
    u8 v8 = 0;
    u16 x16 = 0xbeef;
    u64 v64 = 0;
    atomic_t at = {-5};
    u32 ro = 7;
    debugfs_create_u8("u8", 0644, dir, &v8);
    debugfs_create_x16("x16", 0644, dir, &x16);
    debugfs_create_u64("u64", 0644, dir, &v64);
    debugfs_create_atomic_t("at", 0644, dir, &at);
    debugfs_create_u32("ro", 0444, dir, &ro);
    // Shares its variable with "ro". A value written here cannot be read back through this file,
    // so it is checked in the variable after the loop.
    debugfs_create_u32("wo", 0200, dir, &ro);

    struct num_case {
        const char* path;
        const char* write;  // null: read only
        ssize_t write_result;
        const char* read;
    };
    // The rows depend on their order, as each starts from the value the last one left. 300 does
    // not fit in 8 bits and is cut to 300 - 256 = 44. The base follows the prefix: "0x1f" is 31
    // and "010" is octal for 8. "nine" is refused and leaves that 8. The last row stores 9 in the
    // shared variable, so it has to come after the row that reads 7 from "ro".
    const num_case cases[] = {
        {"num/u8", "300", 3, "44\n"},
        {"num/u8", "0x1f", 4, "31\n"},
        {"num/u8", "010", 3, "8\n"},
        {"num/u8", "nine", -EINVAL, "8\n"},
        {"num/x16", nullptr, 0, "0xbeef\n"},
        {"num/at", nullptr, 0, "-5\n"},
        {"num/at", "-17", 3, "-17\n"},
        {"num/u64", "18446744073709551615", 20, "18446744073709551615\n"},
        {"num/ro", "1", -EACCES, "7\n"},
        {"num/wo", "9", 1, "error -13"},
    };
    for (const num_case& c : cases) {
        if (c.write) {
            EXPECT_EQ(write_text(c.path, c.write), c.write_result) << c.path << " " << c.write;
        }
        // Read after refused writes too, which shows that they left the value alone.
        EXPECT_EQ(read_all(c.path), c.read) << c.path;
    }
    EXPECT_EQ(ro, 9u);
    debugfs_remove(dir);
}

TEST_F(Debugfs, BoolFiles)
{
    dentry* dir = debugfs_create_dir("bools", nullptr);
    bool b = false;
    debugfs_create_bool("b", 0644, dir, &b);
    EXPECT_EQ(read_all("bools/b"), "N\n");
    for (const char* yes : {"1", "y", "on"}) {
        // Cleared before each spelling, so that every "Y" comes from its own write and not from
        // the one before.
        b = false;
        EXPECT_EQ(write_text("bools/b", yes), ssize_t(std::string(yes).size()));
        EXPECT_EQ(read_all("bools/b"), "Y\n") << yes;
    }
    // The write reports all 5 bytes as taken although nothing was stored. The numeric files
    // differ: they answer -EINVAL to a text they cannot parse.
    EXPECT_EQ(write_text("bools/b", "maybe"), 5);
    EXPECT_TRUE(b) << "a text that does not parse changes nothing";
    EXPECT_EQ(write_text("bools/b", "0"), 1);
    EXPECT_FALSE(b);
    debugfs_remove(dir);
}

TEST_F(Debugfs, StringFilesOnlyAppend)
{
    dentry* dir = debugfs_create_dir("strs", nullptr);
    // The file gets the address of the pointer, not of the text, because a write can leave a
    // longer string in it.
    char* s = kstrdup("abc", GFP_KERNEL);
    debugfs_create_str("s", 0644, dir, &s);
    EXPECT_EQ(read_all("strs/s"), "abc\n");
    file* f = debugfs_files::open("strs/s", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    struct str_case {
        loff_t pos;
        std::string text;
        ssize_t result;
        const char* after;
    };
    // A write must start at 0 or exactly at the end of the text. Position 3 is the end of "abc",
    // so "de" is appended; position 2 is inside the text and fails. 4096 characters are too many
    // and leave the text alone. "f \n" counts as 3 bytes, but its trailing white space is dropped.
    // A write at 0 replaces everything. Each row builds on the text left by the last.
    const str_case cases[] = {
        {3, "de", 2, "abcde"},
        {2, "x", -EINVAL, "abcde"},
        {0, std::string(4096, 'z'), -E2BIG, "abcde"},
        {5, "f \n", 3, "abcdef"},
        {0, "new", 3, "new"},
    };
    for (const str_case& c : cases) {
        // Each write gets a position of its own, so the rows do not depend on where the file
        // stands.
        loff_t pos = c.pos;
        EXPECT_EQ(debugfs_files::write_open(f, c.text.data(), c.text.size(), &pos), c.result) << c.pos;
        EXPECT_EQ(pos, c.pos) << "the position does not move";
        EXPECT_STREQ(s, c.after);
    }
    __fput_sync(f);
    debugfs_remove(dir);
    // Frees whichever string the writes left in s, and only after the file that could still reach
    // it is gone.
    kfree(s);
}

TEST_F(Debugfs, U32ArraysAndBlobs)
{
    dentry* dir = debugfs_create_dir("arrays", nullptr);
    u32 values[] = {1, 22, 333};
    debugfs_u32_array arr = {values, 3};
    // Has the same values but a count of 0, which shows that the count alone decides how much is
    // printed.
    debugfs_u32_array none = {values, 0};
    debugfs_create_u32_array("a", 0444, dir, &arr);
    debugfs_create_u32_array("empty", 0444, dir, &none);
    EXPECT_EQ(read_all("arrays/a"), "1 22 333\n");
    EXPECT_EQ(read_all("arrays/empty"), "");
    file* f = debugfs_files::open("arrays/a", O_RDONLY);
    // Changed between open and read: the open file still gives the old 9 characters, and only a
    // new open shows the 4.
    values[0] = 4;
    char buf[32];
    loff_t pos = 0;
    ASSERT_EQ(debugfs_files::read_open(f, buf, sizeof buf, &pos), 9);
    EXPECT_EQ(std::string(buf, 9), "1 22 333\n") << "the text is taken at open";
    __fput_sync(f);
    EXPECT_EQ(read_all("arrays/a"), "4 22 333\n");

    char bytes[] = "blob!";
    // The size leaves out the terminating zero of the array, and the read returns just these 5
    // bytes.
    debugfs_blob_wrapper blob = {bytes, 5};
    dentry* bd = debugfs_create_blob("blob", 0666, dir, &blob);
    // The write bits asked for are masked off: 0666 & 0444 is 0444.
    EXPECT_EQ(d_inode(bd)->i_mode, S_IFREG | 0444) << "only the read bits";
    EXPECT_EQ(read_all("arrays/blob"), "blob!");
    debugfs_remove(dir);
}

}  // namespace
