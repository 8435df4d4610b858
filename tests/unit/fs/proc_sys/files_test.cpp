// /proc/sys as a process uses it: listing in name order across several
// calls, the buffer a handler gets, the size limit, permission and attribute
// rules, poll, and unregistration while a handler sleeps.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/delay.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/kstat.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/splice.h>
#include <orvek/stat.h>
#include <orvek/sysctl.h>

#include "fs/procfs_read.h"
#include "fs/walkfs.h"
#include "internal.h"
#include "lib/workqueue_boot.h"

namespace {

using namespace orvek;

// ---- A handler the tests watch -------------------------------------------------------

struct handler_log {
    // Filled on writes only, so after a read it still holds the bytes of the last write.
    std::string buffer;  // the bytes handed over, terminator included
    size_t len = 0;
    int calls = 0;
    unsigned sleep_ms = 0;
    // When set, the handler completes it on entry, which lets a test wait until a call is really
    // inside. It may point to a test's stack, so the test clears it before returning.
    completion* entered = nullptr;
    // Atomic because the handler can run in a spawned task while the test's own task reads the
    // flag.
    std::atomic<bool> done{false};
};
handler_log hlog;

// Records the call, then leaves the real work to proc_dointvec, so the entry still behaves as a
// plain integer file.
int watched_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    hlog.calls++;
    // Copies one byte more than the length to catch the terminator: for "5\n" the length is 2 and
    // three bytes are kept.
    if (write)
        hlog.buffer.assign(static_cast<char*>(buffer), *lenp + 1);
    // Saved before proc_dointvec runs, since that call may change the length through the pointer.
    hlog.len = *lenp;
    // Signals before sleeping, so the waiting test goes on while this call is still in progress.
    if (hlog.entered)
        complete(hlog.entered);
    if (hlog.sleep_ms)
        msleep(hlog.sleep_ms);
    // Set only after the sleep. A test that finds it true right after unregistering knows that the
    // unregistration did not return during the sleep.
    hlog.done = true;
    return proc_dointvec(table, write, buffer, lenp, ppos);
}

int value_rw = 5, value_ro = 6, value_poll = 7, value_list = 0;
DEFINE_CTL_TABLE_POLL(test_poll);

ctl_table files_table[] = {
    {.procname = "rw", .data = &value_rw, .maxlen = sizeof(int), .mode = 0644, .proc_handler = watched_handler},
    {.procname = "ro", .data = &value_ro, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
    {.procname = "polled", .data = &value_poll, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec,
     .poll = &test_poll},
};

// The names are registered out of order on purpose, so a listing in name order cannot simply be
// the table's order. "a", "ab" and "abc" share their first bytes, which makes length decide
// between them. One variable serves all four entries because only the names matter.
ctl_table list_table[] = {
    {.procname = "b", .data = &value_list, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "abc", .data = &value_list, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "ab", .data = &value_list, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "a", .data = &value_list, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
};

class ProcSys : public ::testing::Test {
protected:
    vfsmount* m = nullptr;
    ctl_table_header* files = nullptr;
    void SetUp() override
    {
        // hlog is global and outlives each test, so leftovers such as a sleep time or a completion
        // pointer must not reach the next one.
        hlog.calls = 0;
        hlog.sleep_ms = 0;
        hlog.entered = nullptr;
        hlog.done = false;
        m = procfs_read::mount();
        ASSERT_NE(m, nullptr);
        files = register_sysctl("tpf", files_table);
        ASSERT_NE(files, nullptr);
    }
    void TearDown() override
    {
        unregister_sysctl_table(files);
        kern_unmount(m);
        walkfs::settle();
    }
    // Opens a name relative to the root of the proc mount, so names start with "sys/" and have no
    // leading slash. A failure comes back as an error pointer to be tested with IS_ERR; a file
    // that did open has to be released with fput.
    file* open(const char* name, int flags)
    {
        path root = {m, m->mnt_root};
        return file_open_root(&root, name, flags, 0);
    }
    // Uses a fresh position for each call, so a second write through the same file starts at
    // offset 0 again.
    ssize_t write(file* f, const std::string& text)
    {
        loff_t pos = 0;
        return kernel_write(f, text.data(), text.size(), &pos);
    }
    std::string read(const char* name, int* err = nullptr) { return procfs_read::read_file(m, name, 4096, err); }
};

// Accepts `room` entries per call, like a getdents buffer that small.
struct listing {
    // Has to stay the first member, because actor gets a pointer to it and casts that back to the
    // listing.
    dir_context ctx;
    int room = 0;
    std::vector<std::string> names;
    std::vector<unsigned> types;
    static bool actor(dir_context* c, const char* name, int len, loff_t, u64, unsigned type)
    {
        auto* l = reinterpret_cast<listing*>(c);
        // Refusing an entry stops the current call without recording it. The next iterate_dir call
        // has to offer that entry again, or it would be missing from names.
        if (l->room == 0)
            return false;
        l->room--;
        l->names.emplace_back(name, size_t(len));
        l->types.push_back(type);
        return true;
    }
};

TEST_F(ProcSys, ListingIsInNameOrderAndResumesAcrossCalls)
{
    ctl_table_header* h = register_sysctl("tpf/list", list_table);
    ASSERT_NE(h, nullptr);
    // With room 1 the six entries take six calls, with room 2 three calls, and with room 100 one
    // call; each run then needs one further call that adds nothing. Small rooms force a stop
    // between entries and so test that the listing resumes at the right place.
    for (int room : {1, 2, 100}) {
        file* d = open("sys/tpf/list", O_RDONLY | O_DIRECTORY);
        ASSERT_FALSE(IS_ERR(d));
        listing l{{listing::actor, 0}};
        // The bound of 20 keeps a listing that repeats without end from hanging the test; the name
        // comparison then fails instead.
        for (int call = 0; call < 20; call++) {
            l.room = room;
            size_t before = l.names.size();
            ASSERT_EQ(iterate_dir(d, &l.ctx), 0);
            if (l.names.size() == before)
                break;
        }
        EXPECT_EQ(l.names, (std::vector<std::string>{".", "..", "a", "ab", "abc", "b"})) << "room " << room;
        EXPECT_EQ(l.types, (std::vector<unsigned>{4, 4, 8, 8, 8, 8}));
        fput(d);
    }
    // The directories themselves list their subdirectories as directories.
    file* d = open("sys/tpf", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(d));
    listing l{{listing::actor, 0}};
    l.room = 100;
    ASSERT_EQ(iterate_dir(d, &l.ctx), 0);
    EXPECT_EQ(l.names, (std::vector<std::string>{".", "..", "list", "polled", "ro", "rw"}));
    // Index 2 is "list", as "." and ".." take the first two places.
    EXPECT_EQ(l.types[2], 4u);
    fput(d);
    unregister_sysctl_table(h);
}

TEST_F(ProcSys, WritesReachTheHandlerWithATerminatorAndReadsShowTheValue)
{
    file* f = open("sys/tpf/rw", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(write(f, "5\n"), 2);
    // The explicit length 3 is needed because a string built from the literal alone would end at
    // the NUL that is being checked.
    EXPECT_EQ(hlog.buffer, std::string("5\n\0", 3)) << "count bytes and a NUL after them";
    EXPECT_EQ(hlog.len, 2u);
    EXPECT_EQ(write(f, "41"), 2);
    EXPECT_EQ(value_rw, 41);
    EXPECT_EQ(read("sys/tpf/rw"), "41\n");
    fput(f);
}

TEST_F(ProcSys, TransfersOfEightMebibytesAreRefusedBeforeTheHandler)
{
    file* f = open("sys/tpf/rw", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    // 0x800000 is 8388608 bytes, exactly eight mebibytes, so the limit itself is already refused.
    // The same string then serves as the target buffer of the read.
    std::string big(0x800000, '1');
    hlog.calls = 0;
    EXPECT_EQ(write(f, big), -ENOMEM);
    loff_t pos = 0;
    EXPECT_EQ(kernel_read(f, big.data(), big.size(), &pos), -ENOMEM);
    EXPECT_EQ(hlog.calls, 0);
    fput(f);
}

TEST_F(ProcSys, PermissionRules)
{
    // Nobody may execute a sysctl file, not even uid 0.
    path p{};
    // The path keeps its dentry and inode alive, so ino may be used until path_put at the end of
    // the test.
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "sys/tpf/rw", 0, &p), 0);
    inode* ino = d_inode(p.dentry);
    EXPECT_EQ(ino->i_op->permission(&nop_mnt_idmap, ino, MAY_EXEC), -EACCES);
    EXPECT_EQ(ino->i_op->permission(&nop_mnt_idmap, ino, MAY_WRITE | MAY_NOT_BLOCK), 0);
    path sys{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "sys", 0, &sys), 0);
    inode* sys_ino = d_inode(sys.dentry);
    EXPECT_EQ(sys_ino->i_op->permission(&nop_mnt_idmap, sys_ino, MAY_WRITE), -EACCES);
    EXPECT_EQ(sys_ino->i_op->permission(&nop_mnt_idmap, sys_ino, MAY_READ | MAY_EXEC), 0);
    path_put(&sys);

    // A read-only entry cannot be opened for writing (-EACCES from the open).
    file* ro = open("sys/tpf/ro", O_WRONLY);
    ASSERT_TRUE(IS_ERR(ro));
    EXPECT_EQ(PTR_ERR(ro), -EACCES);

    // A file opened by root and written by a caller without the write bit:
    // the handler is not reached and the refusal is -EPERM.
    file* f = open("sys/tpf/rw", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    // A copy of the current credentials with its own reference count, so the real ones stay
    // unchanged. Uid and gid 1000 match neither owner nor group of the entry, which leaves the
    // "other" bits of 0644: reading is allowed, writing is not.
    cred user = *current_cred();
    atomic_set(&user.usage, 1);
    user.euid = user.fsuid = 1000;
    user.egid = user.fsgid = 1000;
    const cred* old = override_creds(&user);
    hlog.calls = 0;
    EXPECT_EQ(write(f, "1"), -EPERM);
    EXPECT_EQ(hlog.calls, 0);
    EXPECT_EQ(ino->i_op->permission(&nop_mnt_idmap, ino, MAY_READ), 0) << "other bits: read";
    EXPECT_EQ(ino->i_op->permission(&nop_mnt_idmap, ino, MAY_WRITE), -EACCES);
    // The override points to a local variable, so it has to be undone before user goes out of
    // scope.
    revert_creds(old);
    fput(f);
    path_put(&p);
}

TEST_F(ProcSys, ModeAndOwnerCannotChangeButTimesCan)
{
    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "sys/tpf/ro", 0, &p), 0);
    inode* ino = d_inode(p.dentry);
    // One attribute bit at a time, so that each has to be refused by itself and not because of
    // another one in the same request.
    for (unsigned bit : {ATTR_MODE, ATTR_UID, ATTR_GID}) {
        iattr a{};
        a.ia_valid = bit;
        a.ia_mode = 0777;
        EXPECT_EQ(ino->i_op->setattr(&nop_mnt_idmap, p.dentry, &a), -EPERM) << bit;
    }
    iattr t{};
    // ATTR_MTIME_SET asks for the time given in ia_mtime instead of the current time.
    t.ia_valid = ATTR_MTIME | ATTR_MTIME_SET;
    t.ia_mtime = {12345, 0};
    EXPECT_EQ(ino->i_op->setattr(&nop_mnt_idmap, p.dentry, &t), 0);
    EXPECT_EQ(ino->i_mtime.tv_sec, 12345);
    kstat st{};
    ASSERT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
    EXPECT_EQ(st.mode, S_IFREG | 0444);
    path_put(&p);
}

TEST_F(ProcSys, PollReportsEachChangeOnce)
{
    file* f = open("sys/tpf/polled", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    file* plain = open("sys/tpf/ro", O_RDONLY);
    ASSERT_FALSE(IS_ERR(plain));
    // 0x145 is the answer when there is no news. After a notify the next poll gives 0x4B once, and
    // the poll after it is back at 0x145, so polling itself marks the change as seen.
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
    proc_sys_poll_notify(&test_poll);
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x4Bu);
    EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
    EXPECT_EQ(plain->f_op->poll(plain, nullptr), 0x145u) << "no poll record";
    // A null poll record has to be accepted, as entries without one are normal.
    proc_sys_poll_notify(nullptr);
    fput(plain);
    fput(f);
}

TEST_F(ProcSys, UnregistrationWaitsForASleepingHandlerThenRefusesOpenFiles)
{
    ctl_table own[] = {
        {.procname = "slow", .data = &value_rw, .maxlen = sizeof(int), .mode = 0644, .proc_handler = watched_handler,
         .poll = &test_poll},
    };
    ctl_table_header* h = register_sysctl("tpf/gone", own);
    ASSERT_NE(h, nullptr);
    // Two open files of one entry: idle has no call in progress when the table goes, while busy
    // has a read sleeping in the handler.
    file* idle = open("sys/tpf/gone/slow", O_RDWR);
    file* busy = open("sys/tpf/gone/slow", O_RDONLY);
    ASSERT_FALSE(IS_ERR(idle));
    ASSERT_FALSE(IS_ERR(busy));
    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "sys/tpf/gone/slow", 0, &p), 0);

    completion entered;
    init_completion(&entered);
    hlog.entered = &entered;
    hlog.sleep_ms = 200;
    ssize_t busy_result = 0;
    // The lambda writes busy_result by reference, so the variable has to outlive the task. It is
    // looked at only after settle() below.
    task_struct* reader = wq_boot::spawn([busy, &busy_result] {
        char buf[16];
        loff_t pos = 0;
        busy_result = kernel_read(busy, buf, sizeof(buf), &pos);
    });
    ASSERT_NE(reader, nullptr);
    // Without this wait the unregistration could come first, and the read would then be refused
    // instead of being waited for.
    wait_for_completion(&entered);
    const unsigned long before = jiffies;
    unregister_sysctl_table(h);
    EXPECT_TRUE(hlog.done) << "unregistration returned while the handler still ran";
    // The handler sleeps 200 ms, but some of that may pass before the start time is taken, so 150
    // ms is the lower limit checked.
    EXPECT_GE(jiffies - before, msecs_to_jiffies(150));
    hlog.entered = nullptr;
    hlog.sleep_ms = 0;
    walkfs::settle();
    EXPECT_GT(busy_result, 0) << "the read already inside finishes normally";

    char buf[16];
    loff_t pos = 0;
    EXPECT_EQ(kernel_read(idle, buf, sizeof(buf), &pos), -ENOENT);
    EXPECT_EQ(write(idle, "1"), -ENOENT);
    EXPECT_EQ(idle->f_op->poll(idle, nullptr), 0x18u);
    // The dentry from before the unregistration now counts as stale (0). In RCU walk mode the
    // answer is -ECHILD, which tells the path walk to retry with references held.
    EXPECT_EQ(p.dentry->d_op->d_revalidate(p.dentry, 0), 0);
    EXPECT_EQ(p.dentry->d_op->d_revalidate(p.dentry, LOOKUP_RCU), -ECHILD);
    path_put(&p);
    fput(idle);
    fput(busy);
    int err = 0;
    read("sys/tpf/gone/slow", &err);
    EXPECT_EQ(err, -ENOENT);
}

TEST_F(ProcSys, CachedDentriesMatchOnlyForTasksThatSeeTheirSet)
{
    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "sys/tpf/rw", 0, &p), 0);
    const dentry_operations* ops = p.dentry->d_op;
    // The two mismatches differ in kind: "ro" has the right length but another byte, while "rwx"
    // begins with "rw" and fails by its length.
    qstr same = QSTR_INIT("rw", 2), other = QSTR_INIT("ro", 2), longer = QSTR_INIT("rwx", 3);
    EXPECT_EQ(ops->d_compare(p.dentry, 2, "rw", &same), 0);
    EXPECT_EQ(ops->d_compare(p.dentry, 2, "rw", &other), 1);
    EXPECT_EQ(ops->d_compare(p.dentry, 2, "rw", &longer), 1);
    EXPECT_EQ(ops->d_revalidate(p.dentry, 0), 1);
    // Zero lets the unused dentry stay in the cache as long as its entry is registered.
    EXPECT_EQ(ops->d_delete(p.dentry), 0);
    path_put(&p);
}

// ---- Per-namespace sets behind one path ------------------------------------------------

ctl_table_set* seen_set = nullptr;
// Stands in for a per-namespace lookup: assigning seen_set switches the set that the current
// caller sees, with no need for a second task.
ctl_table_set* seen_lookup(ctl_table_root*) { return seen_set; }
int seen_is_seen(ctl_table_set* set) { return set == seen_set; }
void seen_ownership(ctl_table_header*, kuid_t* uid, kgid_t* gid)
{
    *uid = 1234;
    *gid = 4321;
}
ctl_table_root seen_root = {.lookup = seen_lookup, .set_ownership = seen_ownership};

TEST_F(ProcSys, OnePathShowsTheCopyOfTheCallersSet)
{
    ctl_table_set a{}, b{};
    setup_sysctl_set(&a, &seen_root, seen_is_seen);
    setup_sysctl_set(&b, &seen_root, seen_is_seen);
    // The values differ, so the text read from the one path tells which set's copy was reached.
    int va = 11, vb = 22;
    ctl_table ta[] = {{.procname = "v", .data = &va, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec}};
    ctl_table tb[] = {{.procname = "v", .data = &vb, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec}};
    ctl_table_header* ha = __register_sysctl_table(&a, "tpf/ns", ta, 1);
    ctl_table_header* hb = __register_sysctl_table(&b, "tpf/ns", tb, 1);
    ASSERT_NE(ha, nullptr);
    ASSERT_NE(hb, nullptr);

    // Every read after the first finds a dentry cached for the other set. The second round also
    // returns to a set whose own dentry may still be cached.
    for (int round = 0; round < 2; round++) {
        seen_set = &a;
        EXPECT_EQ(read("sys/tpf/ns/v"), "11\n") << round;
        seen_set = &b;
        EXPECT_EQ(read("sys/tpf/ns/v"), "22\n") << "a cached dentry of the other set must not match";
    }
    path p{};
    ASSERT_EQ(vfs_path_lookup(m->mnt_root, m, "sys/tpf/ns/v", 0, &p), 0);
    kstat st{};
    ASSERT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
    EXPECT_EQ(st.uid, 1234u) << "the root's set_ownership names the owner";
    EXPECT_EQ(st.gid, 4321u);
    qstr v = QSTR_INIT("v", 1);
    // The path was looked up while seen_set was &b. The same dentry and name match for that set
    // and stop matching once seen_set is &a.
    EXPECT_EQ(p.dentry->d_op->d_compare(p.dentry, 1, "v", &v), 0);
    seen_set = &a;
    EXPECT_EQ(p.dentry->d_op->d_compare(p.dentry, 1, "v", &v), 1);
    path_put(&p);

    // The link is listed as what it leads to in the caller's set.
    file* d = open("sys/tpf", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(d));
    listing l{{listing::actor, 0}};
    l.room = 100;
    ASSERT_EQ(iterate_dir(d, &l.ctx), 0);
    EXPECT_EQ(l.names, (std::vector<std::string>{".", "..", "ns", "polled", "ro", "rw"}));
    EXPECT_EQ(l.types[2], 4u) << "a directory, not a link";
    fput(d);

    seen_set = nullptr;
    unregister_sysctl_table(ha);
    unregister_sysctl_table(hb);
    // The sets are local variables, so their tables are unregistered first and the sets retired
    // before the function ends.
    retire_sysctl_set(&a);
    retire_sysctl_set(&b);
    int err = 0;
    read("sys/tpf/ns/v", &err);
    EXPECT_EQ(err, -ENOENT);
}

TEST_F(ProcSys, ValuesSpliceInAndOutThroughAPipe)
{
    // Static, so a repeated run in the same process does not set up the pipe file system twice.
    static bool pipefs_up = false;
    if (!pipefs_up) {
        ASSERT_EQ(init_pipe_fs(), 0);
        pipefs_up = true;
    }
    file* ends[2];
    ASSERT_EQ(create_pipe_files(ends, 0), 0);
    file* f = open("sys/tpf/rw", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 0;
    ASSERT_EQ(kernel_write(ends[1], "123\n", 4, &pos), 4);
    loff_t off = 0;
    // Takes the four bytes out of the pipe, which leaves it empty for the way back.
    EXPECT_EQ(do_splice(ends[0], nullptr, f, &off, 4, 0), 4);
    EXPECT_EQ(value_rw, 123) << "the pipe's bytes reached the handler";
    EXPECT_EQ(off, 4);
    // The first splice moved the offset to 4, and the value has to be read from its start.
    off = 0;
    // Up to 100 bytes are asked for, but "123\n" has only four.
    EXPECT_EQ(do_splice(f, &off, ends[1], nullptr, 100, 0), 4);
    char buf[16] = {};
    pos = 0;
    EXPECT_EQ(kernel_read(ends[0], buf, sizeof buf, &pos), 4);
    EXPECT_EQ(std::string(buf), "123\n");
    fput(f);
    fput(ends[0]);
    fput(ends[1]);
}

}  // namespace
