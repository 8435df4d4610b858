// The open calls by descriptor: the flag translation table, open, openat,
// openat2 (with its record copy), creat and close, the undoing of a failed
// open, write denial, and truncation by name and by descriptor.
#include <string>
#include <vector>

#include <orvek/module.h>
#include <orvek/openat2.h>
#include <orvek/syscalls.h>

#include "lib/test_support.h"
#include "mount.h"
#include "tmpfs_root.h"

namespace {

using namespace orvek;
using opentest::TmpfsRoot;

// Runs the scope with the given ids and no capabilities.
struct as_user {
    // old is the set override_creds() handed back, to be reinstalled at the end of the scope. c is
    // this object's own reference from prepare_creds(), to be dropped there.
    const cred* old;
    cred* c;
    as_user(kuid_t uid, kgid_t gid)
    {
        c = prepare_creds();
        // The fs ids are the ones file permission checks compare. The real and effective ids
        // follow so that the scope is one consistent user.
        c->fsuid = c->euid = c->uid = uid;
        c->fsgid = c->egid = c->gid = gid;
        // With capabilities left in place a permission check could be overridden, and the refusal
        // a test waits for would not come.
        c->cap_effective = 0;
        old = override_creds(c);
    }
    ~as_user()
    {
        // The old credentials go back first, so that c is no longer in force when its reference is
        // dropped.
        revert_creds(old);
        put_cred(c);
    }
};

bool fd_is_cloexec(long fd) { return get_close_on_exec(unsigned(fd)); }

// ---- The translation table ----

struct flag_case {
    const char* what;
    // The three inputs, copied unchanged into an open_how record.
    u64 flags;
    u64 mode;
    u64 resolve;
    // Rows that expect an error stop here. Aggregate initialization zeroes the fields after it and
    // the loop does not look at them.
    int err;
    // When err is 0:
    int open_flag;
    // A row that creates expects S_IFREG added to its permission bits: 0640 goes in and S_IFREG |
    // 0640 comes out. The other rows expect 0.
    umode_t op_mode;
    int acc_mode;
    unsigned intent;
    unsigned lookup;
};

constexpr unsigned OPEN = LOOKUP_OPEN;
constexpr unsigned FOLLOW = LOOKUP_FOLLOW;
constexpr int R = MAY_READ, W = MAY_WRITE, A = MAY_APPEND;

// Each row goes straight to build_open_flags(), as an openat2 record would, without the filtering
// build_open_how() does for open. That is why a stray mode or an unknown bit is an error here.
TEST(OpenFlags, TranslationTable)
{
    // The resolve rows split up bits that cannot be combined. 0x1f without RESOLVE_IN_ROOT checks
    // four bits at once, RESOLVE_IN_ROOT has its own row because it clashes with RESOLVE_BENEATH,
    // and RESOLVE_CACHED has its own because it turns creation and truncation into -EAGAIN.
    const flag_case cases[] = {
        {"read only", O_RDONLY, 0, 0, 0, 0, 0, R, OPEN, FOLLOW},
        {"write only", O_WRONLY, 0, 0, 0, int(O_WRONLY), 0, W, OPEN, FOLLOW},
        {"access mode 3 reads and writes", 3, 0, 0, 0, 3, 0, R | W, OPEN, FOLLOW},
        {"truncation needs write", O_RDONLY | O_TRUNC, 0, 0, 0, int(O_TRUNC), 0, R | W, OPEN, FOLLOW},
        {"append", O_RDWR | O_APPEND, 0, 0, 0, int(O_RDWR | O_APPEND), 0, R | W | A, OPEN, FOLLOW},
        {"create", O_CREAT | O_WRONLY, 0640, 0, 0, int(O_CREAT | O_WRONLY), S_IFREG | 0640, W,
         OPEN | LOOKUP_CREATE, FOLLOW},
        {"exclusive creation follows no last link", O_CREAT | O_EXCL | O_RDWR, 0600, 0, 0,
         int(O_CREAT | O_EXCL | O_RDWR), S_IFREG | 0600, R | W, OPEN | LOOKUP_CREATE | LOOKUP_EXCL, 0},
        {"exclusive without create follows", O_EXCL, 0, 0, 0, int(O_EXCL), 0, R, OPEN, FOLLOW},
        {"no follow", O_NOFOLLOW, 0, 0, 0, int(O_NOFOLLOW), 0, R, OPEN, 0},
        {"directory", O_DIRECTORY, 0, 0, 0, int(O_DIRECTORY), 0, R, OPEN, FOLLOW | LOOKUP_DIRECTORY},
        {"close-on-exec is the descriptor's", O_CLOEXEC | O_RDWR, 0, 0, 0, int(O_RDWR), 0, R | W, OPEN, FOLLOW},
        {"no-notify is stripped", FMODE_NONOTIFY, 0, 0, 0, 0, 0, R, OPEN, FOLLOW},
        {"sync implies data sync", __O_SYNC | O_WRONLY, 0, 0, 0, int(O_SYNC | O_WRONLY), 0, W, OPEN, FOLLOW},
        {"large file kept", O_LARGEFILE, 0, 0, 0, int(O_LARGEFILE), 0, R, OPEN, FOLLOW},
        {"tmpfile", O_TMPFILE | O_RDWR, 0600, 0, 0, int(O_TMPFILE | O_RDWR), S_IFREG | 0600, R | W, OPEN,
         FOLLOW | LOOKUP_DIRECTORY},
        {"path", O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, 0, 0, int(O_PATH | O_NOFOLLOW), 0, 0, 0, 0},
        {"path of a directory", O_PATH | O_DIRECTORY, 0, 0, 0, int(O_PATH | O_DIRECTORY), 0, 0, 0,
         FOLLOW | LOOKUP_DIRECTORY},
        {"resolve bits", 0, 0, 0x1f & ~RESOLVE_IN_ROOT, 0, 0, 0, R, OPEN,
         FOLLOW | LOOKUP_NO_XDEV | LOOKUP_NO_MAGICLINKS | LOOKUP_NO_SYMLINKS | LOOKUP_BENEATH},
        {"in root", 0, 0, RESOLVE_IN_ROOT, 0, 0, 0, R, OPEN, FOLLOW | LOOKUP_IN_ROOT},
        {"cached", O_RDWR, 0, RESOLVE_CACHED, 0, int(O_RDWR), 0, R | W, OPEN, FOLLOW | LOOKUP_CACHED},

        {"upper flag bits", u64(1) << 32, 0, 0, -EINVAL},
        {"execution bit", FMODE_EXEC, 0, 0, -EINVAL},
        {"unknown flag", 0x800000, 0, 0, -EINVAL},
        {"unknown resolve bit", 0, 0, 0x40, -EINVAL},
        {"upper resolve bits", 0, 0, u64(1) << 40, -EINVAL},
        {"beneath and in root", 0, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT, -EINVAL},
        {"mode without creation", O_RDONLY, 0644, 0, -EINVAL},
        {"mode beyond permission bits", O_CREAT, 010644, 0, -EINVAL},
        {"create a directory", O_CREAT | O_DIRECTORY, 0644, 0, -EINVAL},
        {"tmpfile without directory", __O_TMPFILE | O_RDWR, 0600, 0, -EINVAL},
        {"read-only tmpfile", O_TMPFILE, 0600, 0, -EINVAL},
        {"path with access", O_PATH | O_RDWR, 0, 0, -EINVAL},
        {"path with append", O_PATH | O_APPEND, 0, 0, -EINVAL},
        {"cached truncation", O_WRONLY | O_TRUNC, 0, RESOLVE_CACHED, -EAGAIN},
        {"cached creation", O_CREAT, 0600, RESOLVE_CACHED, -EAGAIN},
        {"cached tmpfile", O_TMPFILE | O_RDWR, 0600, RESOLVE_CACHED, -EAGAIN},
    };
    for (const auto& c : cases) {
        const open_how how = {c.flags, c.mode, c.resolve};
        open_flags op = {};
        EXPECT_EQ(build_open_flags(&how, &op), c.err) << c.what;
        // After an error the contents of op are not part of what is tested.
        if (c.err)
            continue;
        EXPECT_EQ(op.open_flag, c.open_flag) << c.what;
        EXPECT_EQ(op.mode, c.op_mode) << c.what;
        EXPECT_EQ(op.acc_mode, c.acc_mode) << c.what;
        EXPECT_EQ(unsigned(op.intent), c.intent) << c.what;
        EXPECT_EQ(unsigned(op.lookup_flags), c.lookup) << c.what;
    }
}

// build_open_how() prepares the flags and mode of the older calls. It masks them down to what the
// strict check accepts, so the same input that openat2 refuses becomes a valid record.
TEST(OpenFlags, OpenDropsWhatOpenat2Refuses)
{
    // Two rows show the masking. Mode 0104644 loses the file type bit 0100000 and leaves 04644.
    // O_PATH with O_RDWR and O_CREAT keeps O_PATH, O_NOFOLLOW and O_CLOEXEC, and since the
    // creation is gone the mode becomes 0 too.
    struct {
        unsigned flags;
        umode_t mode;
        u64 how_flags;
        u64 how_mode;
    } cases[] = {
        {O_RDWR | FMODE_EXEC | FMODE_NONOTIFY | 0x800000, 0644, O_RDWR, 0},
        {O_CREAT | O_WRONLY, 0104644, O_CREAT | O_WRONLY, 04644},
        {O_TMPFILE | O_RDWR, 0600, O_TMPFILE | O_RDWR, 0600},
        {O_PATH | O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0},
        {O_PATH | O_DIRECTORY, 0, O_PATH | O_DIRECTORY, 0},
    };
    for (const auto& c : cases) {
        open_how how = build_open_how(int(c.flags), c.mode);
        EXPECT_EQ(how.flags, c.how_flags) << std::hex << c.flags;
        EXPECT_EQ(how.mode, c.how_mode) << std::hex << c.flags;
        EXPECT_EQ(how.resolve, 0u);
        open_flags op = {};
        // The filtered record has to pass the strict check, or open would fail on flags it is
        // meant to ignore.
        EXPECT_EQ(build_open_flags(&how, &op), 0) << std::hex << c.flags;
    }
}

// ---- The calls ----

class OpenCalls : public TmpfsRoot {
protected:
    static constexpr unsigned long HOW = BUF + 0x800;

    // The trailing underscore keeps this from hiding the system call sys_open, which the body
    // names.
    static long sys_open_(const std::string& name, unsigned flags, umode_t mode = 0)
    {
        return call(sys_open, uname(name), flags, mode);
    }
    static long close(long fd) { return call(sys_close, ularg(fd)); }
    // openat2 with the record at HOW followed by tail (size = 24 + its length).
    static long openat2(const std::string& name, const open_how& how, const std::vector<u8>& tail = {},
                        size_t size = 0)
    {
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns long.
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(HOW), &how, sizeof(how)), 0u);
        if (!tail.empty()) {
            // The tail lies directly behind the record, as the extra fields of a longer structure
            // would.
            EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(HOW + sizeof(how)), tail.data(), tail.size()), 0u);
        }
        // Zero stands for the true length, 24 plus the tail. Any other size is passed on as given
        // and may disagree with what was written, which is how the bad sizes are tested.
        if (!size)
            size = sizeof(how) + tail.size();
        return call(sys_openat2, ularg(AT_FDCWD), uname(name), HOW, size);
    }
    // The file at a descriptor, without a reference of the caller's.
    static file* at(long fd)
    {
        // fget_raw() also finds path-only files, which fget() refuses, and the O_PATH test depends
        // on that. The reference is dropped at once, so the pointer is good only while the
        // descriptor stays open.
        file* f = fget_raw(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }
    static bool is_open(long fd) { return at(fd) != nullptr; }
};

TEST_F(OpenCalls, OpenInstallsTheLowestFreeDescriptorAndCloseGivesItBack)
{
    long a = sys_open_("/a", O_CREAT | O_RDWR, 0644);
    ASSERT_GE(a, 0);
    long b = call(sys_openat, ularg(AT_FDCWD), uname("/a"), O_RDONLY | O_CLOEXEC);
    // a is still open, so the lowest free number lies above it. As a is not negative, this also
    // rules out an error code in b.
    ASSERT_GT(b, a);
    EXPECT_TRUE(fd_is_cloexec(b));
    EXPECT_FALSE(fd_is_cloexec(a));
    file* fa = at(a);
    ASSERT_NE(fa, nullptr);
    // FMODE_ATOMIC_POS is expected because this is a regular file, whose position is shared by all
    // users of the open file.
    EXPECT_EQ(fa->f_mode & (FMODE_READ | FMODE_WRITE | FMODE_OPENED | FMODE_ATOMIC_POS),
              FMODE_READ | FMODE_WRITE | FMODE_OPENED | FMODE_ATOMIC_POS);
    EXPECT_EQ(close(a), 0);
    EXPECT_FALSE(is_open(a));
    // The slot is already empty, so a second close finds nothing to release.
    EXPECT_EQ(close(a), -EBADF);
    EXPECT_EQ(sys_open_("/a", O_RDONLY), a) << "the freed number is reused first";
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(close(-1), -EBADF);
}

TEST_F(OpenCalls, OpenIgnoresWhatOpenat2Refuses)
{
    ASSERT_EQ(creat("/f"), 0);
    // open ignores the mode without creation and the internal bits.
    long fd = sys_open_("/f", O_RDONLY | FMODE_EXEC | FMODE_NONOTIFY, 0644);
    ASSERT_GE(fd, 0);
    // The bits must not merely be tolerated, they must not reach the open file either.
    EXPECT_EQ(at(fd)->f_flags & (FMODE_EXEC | FMODE_NONOTIFY), 0u);
    EXPECT_EQ(close(fd), 0);

    EXPECT_EQ(openat2("/f", {O_RDONLY, 0644, 0}), -EINVAL) << "openat2 is strict about the mode";
    EXPECT_EQ(openat2("/f", {O_RDONLY | FMODE_EXEC, 0, 0}), -EINVAL);
    // The two internal bits differ: the translation strips FMODE_NONOTIFY before it looks for
    // unknown flags, while FMODE_EXEC counts as unknown.
    fd = openat2("/f", {O_RDONLY | FMODE_NONOTIFY, 0, 0});
    ASSERT_GE(fd, 0) << "the no-notify bit is accepted and has no effect";
    EXPECT_EQ(close(fd), 0);
}

TEST_F(OpenCalls, Openat2RecordSize)
{
    ASSERT_EQ(creat("/f"), 0);
    const open_how how = {O_RDONLY, 0, 0};
    // One byte less than the 24 bytes of the three 64-bit fields.
    EXPECT_EQ(openat2("/f", how, {}, 23), -EINVAL);
    // The size is one past 4096, although the helper still writes just the 24-byte record.
    EXPECT_EQ(openat2("/f", how, {}, 4097), -E2BIG);
    long fd = openat2("/f", how, std::vector<u8>(8, 0));
    ASSERT_GE(fd, 0) << "a longer record with a zero tail";
    EXPECT_EQ(close(fd), 0);
    std::vector<u8> tail(8, 0);
    // The last byte of the 32 is the one set, so a check that stopped short of the end of the tail
    // would miss it.
    tail[7] = 1;
    EXPECT_EQ(openat2("/f", how, tail), -E2BIG);
    // A record that runs past mapped user memory.
    EXPECT_EQ(call(sys_openat2, ularg(AT_FDCWD), uname("/f"), END - 8, 24), -EFAULT);
    // Here the 24 known bytes fit exactly below END and the other 40 lie beyond it, so the fault
    // comes from examining the tail. In the call before, the record itself crosses the end after 8
    // bytes.
    EXPECT_EQ(call(sys_openat2, ularg(AT_FDCWD), uname("/f"), END - 24, 64), -EFAULT);
    EXPECT_EQ(openat2("/f", {O_RDONLY, 0, RESOLVE_BENEATH | RESOLVE_IN_ROOT}), -EINVAL);
    EXPECT_EQ(openat2("/f", {O_RDWR | O_TRUNC, 0, RESOLVE_CACHED}), -EAGAIN);
}

TEST_F(OpenCalls, PathOpenHoldsOnlyThePath)
{
    ASSERT_EQ(creat("/x"), 0);
    EXPECT_EQ(openat2("/x", {O_PATH | O_RDWR, 0, 0}), -EINVAL);
    // open keeps only O_PATH's companions, so the access mode is ignored.
    for (unsigned flags : {O_PATH | O_NOFOLLOW | O_CLOEXEC, O_PATH | O_RDWR | O_TRUNC | O_CLOEXEC}) {
        long fd = sys_open_("/x", flags);
        ASSERT_GE(fd, 0) << std::hex << flags;
        // The whole mode is compared, so a read, write or seek bit left on the file would fail the
        // test.
        EXPECT_EQ(at(fd)->f_mode, FMODE_PATH | FMODE_OPENED);
        // The file has an operations table, but not one that could run a file system's open.
        EXPECT_EQ(at(fd)->f_op->open, nullptr);
        EXPECT_TRUE(fd_is_cloexec(fd));
        EXPECT_EQ(close(fd), 0);
    }
}

// A kernel open of a path alone is not counted, and its release counts
// nothing out.
TEST_F(OpenCalls, AnUncountedPathOpenStaysUncounted)
{
    ASSERT_EQ(creat("/u"), 0);
    path p;
    ASSERT_EQ(kern_path("/u", 0, &p), 0);
    // Taken just before the open, so that the one file opened below is all that could change it.
    const s64 before = nr_files;
    file* f = kernel_file_open(&p, O_PATH, p.dentry->d_inode, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->f_mode, FMODE_PATH | FMODE_OPENED | FMODE_NOACCOUNT);
    EXPECT_EQ(nr_files, before);
    // The synchronous put finishes the release before it returns, so the counter can be read
    // without waiting for deferred work.
    __fput_sync(f);
    // This drops the reference kern_path() took. The file held its own.
    path_put(&p);
    EXPECT_EQ(nr_files, before);
}

TEST_F(OpenCalls, CreatTruncatesForWriting)
{
    ASSERT_EQ(creat("/c"), 0);
    path p = lookup("/c");
    // The file needs a size first, or a creat that did not truncate would go unnoticed.
    ASSERT_EQ(vfs_truncate(&p, 5000), 0);
    path_put(&p);
    long fd = call(sys_creat, uname("/c"), 0100644);
    ASSERT_GE(fd, 0);
    file* f = at(fd);
    EXPECT_EQ(file_inode(f)->i_size, 0);
    EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE), FMODE_WRITE);
    EXPECT_EQ(close(fd), 0);
    fd = call(sys_creat, uname("/new"), 0104644);
    ASSERT_GE(fd, 0);
    // 0104644 loses the type bit 0100000 and creation adds S_IFREG, which leaves 04644. This holds
    // as long as the umask clears none of those bits.
    EXPECT_EQ(file_inode(at(fd))->i_mode, S_IFREG | 04644) << "only the permission bits, less the umask";
    EXPECT_EQ(close(fd), 0);
}

TEST_F(OpenCalls, FullTableGivesEmfileAndKeepsNothing)
{
    ASSERT_EQ(creat("/f"), 0);
    inode* i = ino("/f");
    std::vector<long> fds;
    for (;;) {
        long fd = sys_open_("/f", O_RDONLY);
        if (fd < 0) {
            EXPECT_EQ(fd, -EMFILE);
            break;
        }
        fds.push_back(fd);
        // A bound for the loop, in case the descriptor limit is never reached.
        ASSERT_LT(fds.size(), 100000u);
    }
    // Each successful read-only open adds one to i_readcount. The open that got -EMFILE must not
    // appear in it.
    EXPECT_EQ(atomic_read(&i->i_readcount), int(fds.size()));
    EXPECT_EQ(sys_open_("/g", O_CREAT | O_RDWR, 0644), -EMFILE);
    for (long fd : fds)
        EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(atomic_read(&i->i_readcount), 0) << "every close released its file before returning";
}

// A table whose every slot records its call and answers as the test says.
struct probe {
    // The slots are plain function pointers without an object, so answers and counters are static.
    // They outlive a test, which is why reset() has to run before each one.
    static inline int open_result;
    static inline int flush_result;
    static inline int opens, flushes, releases;
    static inline void* flush_id;
    static int open(inode*, file*)
    {
        // Counted before the answer, so an open that fails shows up as well.
        opens++;
        return open_result;
    }
    static int flush(file*, void* id)
    {
        flushes++;
        flush_id = id;
        return flush_result;
    }
    static int release(inode*, file*)
    {
        releases++;
        return 0;
    }
    static void reset()
    {
        open_result = flush_result = 0;
        opens = flushes = releases = 0;
        flush_id = nullptr;
    }
};

// The slots not named here are null, and tests rely on it: without llseek and write operations the
// mode bits for them stay off, and without an owner no module is held.
constexpr file_operations probe_fops = {
    .open = probe::open,
    .flush = probe::flush,
    .release = probe::release,
};

class ProbeCalls : public OpenCalls {
protected:
    inode* probed = nullptr;
    const file_operations* saved = nullptr;
    void SetUp() override
    {
        OpenCalls::SetUp();
        probe::reset();
        ASSERT_EQ(creat("/p"), 0);
        probed = ino("/p");
        saved = probed->i_fop;
        // An open takes its table from the inode, so every later open of /p reaches the probe.
        probed->i_fop = &probe_fops;
    }
    void TearDown() override
    {
        // The table goes back before the base class tears down, while the inode can still be
        // relied on.
        probed->i_fop = saved;
        OpenCalls::TearDown();
    }
};

TEST_F(ProbeCalls, FailedOpenUndoesEveryStep)
{
    // The lookup's own reference is part of both baselines. The loop holds a fresh lookup of /p
    // when it compares, so the counts match only if the failed open kept nothing.
    path p = lookup("/p");
    const unsigned dcount = d_count(p.dentry);
    const int mcount = mnt_get_count(real_mount(m));
    path_put(&p);
    // The access modes take different counts: a read-only open uses i_readcount, while the writing
    // ones use i_writecount and the mount's writer count.
    for (unsigned flags : {O_RDONLY, O_WRONLY, O_RDWR}) {
        probe::open_result = -EIO;
        EXPECT_EQ(sys_open_("/p", flags), -EIO) << flags;
        EXPECT_EQ(atomic_read(&probed->i_readcount), 0) << flags;
        EXPECT_EQ(atomic_read(&probed->i_writecount), 0) << flags;
        EXPECT_EQ(real_mount(m)->mnt_writers, 0) << flags;
        // Putting the file may be deferred, so pending work has to run before the dentry and mount
        // counts are read.
        settle();
        path q = lookup("/p");
        EXPECT_EQ(d_count(q.dentry), dcount) << "the file gave its dentry back";
        EXPECT_EQ(mnt_get_count(real_mount(m)), mcount) << "the file gave its mount back";
        path_put(&q);
        EXPECT_EQ(probe::releases, 0) << "an open that failed is never released";
    }
    // The descriptor was given back each time.
    probe::open_result = 0;
    long fd = sys_open_("/p", O_RDONLY);
    // Descriptor 0 is the lowest of all, so one number leaked by the three failed opens would
    // already show.
    EXPECT_EQ(fd, 0);
    EXPECT_EQ(close(fd), 0);
}

// An open file holds the module of its table; a failed open keeps nothing
// and a module on its way out opens nothing.
TEST_F(ProbeCalls, OpenFileHoldsItsTablesModule)
{
    module owner{};
    owner.state = MODSTATE_LIVE;
    // A reference count of 1 is the idle state. module_refcount() leaves that base out, so it
    // reads 0 now and 1 while a file is open.
    atomic_set(&owner.refcnt, 1);
    file_operations owned = probe_fops;
    owned.owner = &owner;
    probed->i_fop = &owned;

    long fd = sys_open_("/p", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(module_refcount(&owner), 1u);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(module_refcount(&owner), 0u);

    probe::open_result = -EIO;
    EXPECT_EQ(sys_open_("/p", O_RDONLY), -EIO);
    EXPECT_EQ(module_refcount(&owner), 0u);

    probe::open_result = 0;
    owner.state = MODSTATE_GOING;
    EXPECT_EQ(sys_open_("/p", O_RDONLY), -ENODEV);
    // Two opens reached the probe, the successful one and the one that answered -EIO. The third
    // had to fail on the module first.
    EXPECT_EQ(probe::opens, 2) << "the going module's open never ran";
    EXPECT_EQ(module_refcount(&owner), 0u);
    // owned is a local of this test, so the inode must not point to it after the return.
    probed->i_fop = &probe_fops;
}

TEST_F(ProbeCalls, CloseFlushesReleasesAndIsNeverRestarted)
{
    long fd = sys_open_("/p", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(probe::opens, 1);
    probe::flush_result = -ERESTARTSYS;
    // The descriptor is gone by the time flush answers. A restarted close could hit a number that
    // has since been given to another file, so the restart codes become -EINTR.
    EXPECT_EQ(close(fd), -EINTR);
    EXPECT_EQ(probe::flushes, 1);
    EXPECT_EQ(probe::flush_id, current->files) << "the owner is the closing table";
    EXPECT_EQ(probe::releases, 1) << "the release ran before close returned";
    EXPECT_FALSE(is_open(fd)) << "the descriptor is gone";
    EXPECT_EQ(atomic_read(&probed->i_writecount), 0);

    // With another reference the release waits for that one.
    probe::flush_result = -EIO;
    fd = sys_open_("/p", O_RDONLY);
    ASSERT_GE(fd, 0);
    // This second reference keeps the file alive across the close. Flush runs on every close, but
    // release only with the last reference.
    file* extra = fget(unsigned(fd));
    EXPECT_EQ(close(fd), -EIO) << "other flush errors are the result";
    EXPECT_EQ(probe::releases, 1);
    fput(extra);
    // The last fput() may defer the release, so the counter is read after pending work has run.
    settle();
    EXPECT_EQ(probe::releases, 2);

    for (int r : {-ERESTARTNOINTR, -ERESTARTNOHAND, -ERESTART_RESTARTBLOCK}) {
        probe::flush_result = r;
        fd = sys_open_("/p", O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(close(fd), -EINTR) << r;
    }
}

TEST_F(ProbeCalls, WriteDeniedInodeRefusesWriteOpens)
{
    // A positive count is the number of writers and a negative one denies writing. An open for
    // writing must therefore fail instead of raising -1 to 0.
    atomic_set(&probed->i_writecount, -1);  // as while it is being executed
    EXPECT_EQ(sys_open_("/p", O_WRONLY), -ETXTBSY);
    EXPECT_EQ(sys_open_("/p", O_RDWR), -ETXTBSY);
    EXPECT_EQ(probe::opens, 0) << "refused before the file system's open";
    EXPECT_EQ(real_mount(m)->mnt_writers, 0);
    long fd = sys_open_("/p", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(atomic_read(&probed->i_readcount), 1);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(atomic_read(&probed->i_readcount), 0);
    // A read-only open and close must leave the denial as it was.
    EXPECT_EQ(atomic_read(&probed->i_writecount), -1);
    // The denial was set by hand, so it is also lifted by hand.
    atomic_set(&probed->i_writecount, 0);
}

TEST_F(ProbeCalls, DirectIoNeedsTheMappingsSupport)
{
    // The file is opened, then refused: its full teardown runs.
    EXPECT_EQ(sys_open_("/p", O_RDWR | O_DIRECT), -EINVAL);
    settle();
    EXPECT_EQ(probe::opens, 1);
    // Unlike an open that fails in the file system, this one had succeeded before the refusal, so
    // it is owed exactly one release.
    EXPECT_EQ(probe::releases, 1);
    EXPECT_EQ(atomic_read(&probed->i_writecount), 0);
    EXPECT_EQ(real_mount(m)->mnt_writers, 0);
}

TEST_F(ProbeCalls, OpenedFileFlagsAndModes)
{
    long fd = sys_open_("/p", O_WRONLY | O_TRUNC | O_NOCTTY | O_APPEND);
    ASSERT_GE(fd, 0);
    file* f = at(fd);
    // O_TRUNC and O_NOCTTY matter only during the open and are gone. The access mode and O_APPEND
    // govern later writes and stay.
    EXPECT_EQ(f->f_flags, O_WRONLY | O_APPEND) << "the open's own flags are cleared";
    // FMODE_WRITER records that the file took write access, which its release has to give back.
    EXPECT_TRUE(f->f_mode & FMODE_WRITER);
    EXPECT_FALSE(f->f_mode & FMODE_LSEEK) << "a table without llseek";
    EXPECT_TRUE(f->f_mode & FMODE_PREAD);
    // FMODE_WRITE says how the file was opened, FMODE_CAN_WRITE that its table can carry a write
    // out. Here just the first is true.
    EXPECT_FALSE(f->f_mode & FMODE_CAN_WRITE) << "a table without write operations";
    EXPECT_EQ(close(fd), 0);
}

TEST(GenericFileOpen, LargeFilesNeedLargefile)
{
    inode i = {};
    file f = {};
    // 0x7fffffff, or 2 GiB - 1, is the largest size a caller without O_LARGEFILE can handle. One
    // byte more gives -EOVERFLOW.
    for (loff_t size : {loff_t(0), loff_t(0x7fffffff)}) {
        i.i_size = size;
        EXPECT_EQ(generic_file_open(&i, &f), 0) << size;
    }
    i.i_size = 0x80000000ll;
    EXPECT_EQ(generic_file_open(&i, &f), -EOVERFLOW);
    f.f_flags = O_LARGEFILE;
    EXPECT_EQ(generic_file_open(&i, &f), 0);
}

// ---- Truncation ----

class Truncate : public OpenCalls {
protected:
    static long truncate(const std::string& name, long len) { return call(sys_truncate, uname(name), ularg(len)); }
    static long truncate64(const std::string& name, s64 len)
    {
        // The 32-bit calling convention passes a 64-bit value in an aligned register pair, so a
        // padding argument comes before the high and low halves. 0x100000000 travels as 1 and 0,
        // and -5 as 0xffffffff and 0xfffffffb.
        return call(sys_ppc_truncate64, uname(name), 0, u32(u64(len) >> 32), u32(len));
    }
    static long ftruncate(long fd, unsigned long len) { return call(sys_ftruncate, ularg(fd), len); }
    static long ftruncate64(long fd, s64 len)
    {
        return call(sys_ppc_ftruncate64, ularg(fd), 0, u32(u64(len) >> 32), u32(len));
    }
    static loff_t size(const std::string& name) { return ino(name)->i_size; }
};

TEST_F(Truncate, ByName)
{
    ASSERT_EQ(creat("/f"), 0);
    ASSERT_EQ(creat("/ro", 0444), 0);
    ASSERT_EQ(creat("/app"), 0);
    ASSERT_EQ(creat("/busy"), 0);
    ASSERT_EQ(mkdir("/d"), 0);
    ASSERT_EQ(mknod("/fifo", S_IFIFO | 0666), 0);
    ASSERT_EQ(symlink("/l", "f"), 0);
    ino("/app")->i_flags |= S_APPEND;
    // The same denial of writing as for a running executable.
    atomic_set(&ino("/busy")->i_writecount, -1);
    struct {
        const char* name;
        long len;
        long err;
    } cases[] = {
        {"/f", 4096, 0},       {"/l", 100, 0},         {"/f", -1, -EINVAL}, {"/d", 0, -EISDIR},
        {"/fifo", 0, -EINVAL}, {"/app", 0, -EPERM},    {"/busy", 0, -ETXTBSY}, {"/missing", 0, -ENOENT},
    };
    // The order of the rows counts: /f becomes 4096 bytes long, then 100 through the link, and the
    // refused -1 must leave it so.
    for (const auto& c : cases)
        EXPECT_EQ(truncate(c.name, c.len), c.err) << c.name << " " << c.len;
    EXPECT_EQ(size("/f"), 100) << "the link was followed";
    EXPECT_EQ(atomic_read(&ino("/busy")->i_writecount), -1);
    atomic_set(&ino("/busy")->i_writecount, 0);
    {
        // The braces end the borrowed identity before the next calls. Mode 0444 gives this user no
        // write permission, and there is no capability to override that.
        as_user who(1000, 1000);
        EXPECT_EQ(truncate("/ro", 0), -EACCES);
    }
    EXPECT_EQ(truncate64("/f", 0x100000000ll), 0);
    // The length needs both halves. If they were swapped the file would be 1 byte long.
    EXPECT_EQ(size("/f"), 0x100000000ll);
    EXPECT_EQ(truncate64("/f", -5), -EINVAL);
    // Every truncation above, refused or not, must have given back its write access to the mount.
    EXPECT_EQ(real_mount(m)->mnt_writers, 0);
}

TEST_F(Truncate, ByDescriptor)
{
    ASSERT_EQ(creat("/f"), 0);
    // No O_LARGEFILE here, so the small-file limit applies to rw, in contrast to lfs on the same
    // file.
    long rw = sys_open_("/f", O_RDWR);
    long rd = sys_open_("/f", O_RDONLY);
    long lfs = sys_open_("/f", O_WRONLY | O_LARGEFILE);
    ASSERT_EQ(mkdir("/d"), 0);
    long dir = sys_open_("/d", O_RDONLY | O_DIRECTORY);
    long path = sys_open_("/f", O_PATH);
    ASSERT_GE(rw, 0);
    ASSERT_GE(rd, 0);
    ASSERT_GE(lfs, 0);
    ASSERT_GE(dir, 0);
    ASSERT_GE(path, 0);
    EXPECT_EQ(ftruncate(rw, 1234), 0);
    EXPECT_EQ(size("/f"), 1234);
    EXPECT_EQ(ftruncate(rd, 0), -EINVAL) << "not open for writing";
    EXPECT_EQ(ftruncate(dir, 0), -EINVAL);
    EXPECT_EQ(ftruncate(path, 0), -EBADF) << "a path-only descriptor is no file to truncate";
    EXPECT_EQ(ftruncate(rw, 0x80000000ul), -EINVAL) << "a small-file call past 2 GiB - 1";
    EXPECT_EQ(ftruncate(rw, 0x7ffffffful), 0);
    // The same descriptor and the length just refused, but the 64-bit call does not apply the
    // small-file limit.
    EXPECT_EQ(ftruncate64(rw, 0x80000000ll), 0);
    EXPECT_EQ(size("/f"), 0x80000000ll);
    EXPECT_EQ(ftruncate(lfs, 0x90000000ul), 0) << "O_LARGEFILE lifts the limit";
    EXPECT_EQ(ftruncate64(rw, -1), -EINVAL);
    EXPECT_EQ(ftruncate(99, 0), -EBADF);
    // The flag is set after the open, so it has to be checked at the truncation itself.
    ino("/f")->i_flags |= S_APPEND;
    EXPECT_EQ(ftruncate(rw, 0), -EPERM);
    ino("/f")->i_flags &= ~S_APPEND;
    for (long fd : {rw, rd, lfs, dir, path})
        EXPECT_EQ(close(fd), 0);
}

}  // namespace
