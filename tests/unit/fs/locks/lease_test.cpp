// Leases in virtual time: a holder is signalled when another task opens or
// truncates the file in a conflicting way, the opener waits for the release
// or the 45-second break time, downgrades, non-blocking opens, the two
// sysctls, and the checks of F_SETLEASE.
#include <orvek/namei.h>

#include "fs/open/creds.h"
#include "locks_support.h"

namespace {

using namespace lockstest;

class Leases : public LocksTest {
protected:
    k_sigaction saved_sigio{};
    void SetUp() override
    {
        LocksTest::SetUp();
        // The test runs as init, which drops signals it has no handler for.
        saved_sigio = current->sighand->actions[SIGIO - 1];
        current->sighand->actions[SIGIO - 1].handler = 0x1000;
        leases_enable = 1;
        lease_break_time = 45;
    }
    void TearDown() override
    {
        LocksTest::TearDown();
        current->sighand->actions[SIGIO - 1] = saved_sigio;
        leases_enable = 1;
        lease_break_time = 45;
    }

    static long setlease(int fd, int type) { return call(sys_fcntl, unsigned(fd), F_SETLEASE, unsigned(type)); }
    static long getlease(int fd) { return call(sys_fcntl, unsigned(fd), F_GETLEASE); }
    static bool sigio_pending()
    {
        return sigismember(&current->signal->shared_pending.signal, SIGIO) ||
               sigismember(&current->pending.signal, SIGIO);
    }
    std::vector<held> lease_list() const
    {
        file_lock_ctx* ctx = locks_inode_context(ino("/f"));
        return ctx ? list_of(&ctx->flc_lease) : std::vector<held>{};
    }

    // An opener in a kernel thread: its result once done, and when.
    struct opener {
        bool done = false;
        int err = 1;
        unsigned long at = 0;
    };
    void open_in_thread(opener* o, unsigned flags)
    {
        vfsmount* mnt = m;
        spawn([o, flags, mnt] {
            path root = {mnt, mnt->mnt_root};
            file* f = file_open_root(&root, "f", int(flags), 0);
            o->err = IS_ERR(f) ? int(PTR_ERR(f)) : 0;
            if (!IS_ERR(f))
                fput(f);
            o->at = jiffies;
            o->done = true;
        });
    }
    static void wait_done(const opener& o)
    {
        for (int i = 0; i < 100000 && !o.done; i++)
            sleep_ms(10);
        ASSERT_TRUE(o.done);
        // The thread's file goes through the delayed release.
        sleep_ms(50);
    }
};

TEST_F(Leases, AWriterWaitsUntilTheHolderReleases)
{
    int fd = open_fd(O_RDONLY);
    ASSERT_EQ(setlease(fd, F_RDLCK), 0);
    EXPECT_EQ(getlease(fd), F_RDLCK);
    ASSERT_FALSE(sigio_pending());
    opener w;
    const unsigned long start = jiffies;
    open_in_thread(&w, O_WRONLY);
    sleep_ms(2000);
    EXPECT_FALSE(w.done) << "the opener waits for the holder";
    EXPECT_TRUE(sigio_pending()) << "the holder is told";
    EXPECT_EQ(getlease(fd), F_UNLCK) << "the lease is heading for F_UNLCK";
    EXPECT_EQ(setlease(fd, F_UNLCK), 0);
    wait_done(w);
    EXPECT_EQ(w.err, 0);
    EXPECT_LT(w.at - start, 300u) << "released at about two seconds";
    EXPECT_TRUE(lease_list().empty());
}

TEST_F(Leases, AWriterProceedsAfterTheBreakTime)
{
    int fd = open_fd(O_RDONLY);
    ASSERT_EQ(setlease(fd, F_RDLCK), 0);
    opener w;
    const unsigned long start = jiffies;
    open_in_thread(&w, O_RDWR);
    wait_done(w);
    EXPECT_EQ(w.err, 0);
    // The deadline is 45 s; a wait that long ends within the timer wheel's
    // slack for far timers (an eighth).
    EXPECT_GE(w.at - start, 45u * HZ);
    EXPECT_LT(w.at - start, 51u * HZ);
    EXPECT_EQ(getlease(fd), F_UNLCK);
    EXPECT_TRUE(lease_list().empty()) << "the expired lease is gone";
}

TEST_F(Leases, ANonBlockingWriterFailsAtOnceAndTheBreakStays)
{
    int fd = open_fd(O_RDONLY);
    ASSERT_EQ(setlease(fd, F_RDLCK), 0);
    int err = 0;
    file* f = open("/f", O_WRONLY | O_NONBLOCK, &err);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(err, -EWOULDBLOCK);
    std::vector<held> l = lease_list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].flags, FL_LEASE | FL_UNLOCK_PENDING);
    EXPECT_EQ(getlease(fd), F_UNLCK);
    EXPECT_TRUE(sigio_pending());
    // A reader does not conflict with a read lease.
    file* r = open("/f", O_RDONLY | O_NONBLOCK, &err);
    EXPECT_EQ(err, 0);
    if (r)
        fput(r);
}

TEST_F(Leases, AReaderWaitsForTheDowngradeOfAWriteLease)
{
    int fd = open_fd(O_RDONLY);
    ASSERT_EQ(setlease(fd, F_WRLCK), 0);
    EXPECT_EQ(getlease(fd), F_WRLCK);
    opener r;
    open_in_thread(&r, O_RDONLY);
    sleep_ms(1000);
    EXPECT_FALSE(r.done);
    EXPECT_TRUE(sigio_pending());
    EXPECT_EQ(getlease(fd), F_RDLCK) << "the lease is heading for a read lease";
    EXPECT_EQ(setlease(fd, F_RDLCK), 0);
    wait_done(r);
    EXPECT_EQ(r.err, 0);
    std::vector<held> l = lease_list();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].type, F_RDLCK);
    EXPECT_EQ(l[0].flags, FL_LEASE);
}

TEST_F(Leases, AnUnansweredDowngradeHappensAfterTheBreakTime)
{
    int fd = open_fd(O_RDONLY);
    ASSERT_EQ(setlease(fd, F_WRLCK), 0);
    opener r;
    const unsigned long start = jiffies;
    open_in_thread(&r, O_RDONLY);
    wait_done(r);
    EXPECT_EQ(r.err, 0);
    EXPECT_GE(r.at - start, 45u * HZ);
    EXPECT_LE(r.at - start, 45u * HZ + 2);
    EXPECT_EQ(getlease(fd), F_RDLCK);
}

TEST_F(Leases, WithoutABreakTimeTheOpenerWaitsForTheHolder)
{
    lease_break_time = 0;
    int fd = open_fd(O_RDONLY);
    ASSERT_EQ(setlease(fd, F_RDLCK), 0);
    opener w;
    open_in_thread(&w, O_WRONLY);
    sleep_ms(100000);
    EXPECT_FALSE(w.done) << "no deadline";
    ASSERT_EQ(lease_list().size(), 1u);
    EXPECT_EQ(close_fd(fd), 0) << "the last reference of the holder's file goes";
    wait_done(w);
    EXPECT_EQ(w.err, 0);
    EXPECT_TRUE(lease_list().empty());
}

// Linking, renaming and removing a name look for delegations to break only
// where the file has leases: a file with byte-range locks alone needs no
// lease record, so these succeed with no record to spare.
TEST_F(Leases, NameChangesOfAFileWithLocksButNoLeasesNeedNoRecord)
{
    int fd = open_fd();
    ASSERT_EQ(setlk(fd, F_WRLCK, 0, 10), 0);
    ASSERT_EQ(posix_list().size(), 1u);
    lock_allocs_left = 0;
    EXPECT_EQ(call(sys_link, uname("/f"), uname("/g", NAME + 256)), 0);
    EXPECT_EQ(call(sys_rename, uname("/g"), uname("/h", NAME + 256)), 0);
    EXPECT_EQ(call(sys_unlink, uname("/h")), 0);
    lock_allocs_left = -1;
    EXPECT_TRUE(exists("/f"));
    EXPECT_FALSE(exists("/g"));
    EXPECT_FALSE(exists("/h"));
    EXPECT_EQ(posix_list().size(), 1u);
}

TEST_F(Leases, TruncationBreaksALease)
{
    int fd = open_fd(O_RDONLY);
    ASSERT_EQ(setlease(fd, F_RDLCK), 0);
    bool done = false;
    long result = 1;
    path p = lookup("/f");
    spawn([&] {
        result = vfs_truncate(&p, 10);
        done = true;
    });
    sleep_ms(500);
    EXPECT_FALSE(done);
    EXPECT_TRUE(sigio_pending());
    EXPECT_EQ(setlease(fd, F_UNLCK), 0);
    while (!done)
        sleep_ms(10);
    path_put(&p);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(ino("/f")->i_size, 10);
}

TEST_F(Leases, SetleaseChecksOpensTypesAndOwner)
{
    ASSERT_EQ(mkdir("/d"), 0);
    int rd = open_fd(O_RDONLY);
    EXPECT_EQ(setlease(rd, F_UNLCK), -EAGAIN) << "no lease to remove";
    EXPECT_EQ(setlease(rd, 5), -EINVAL);
    int dir = open_fd(O_RDONLY | O_DIRECTORY, "/d");
    EXPECT_EQ(setlease(dir, F_RDLCK), -EINVAL) << "regular files only";
    EXPECT_EQ(setlease(dir, F_UNLCK), -EINVAL);

    int rd2 = open_fd(O_RDONLY);
    EXPECT_EQ(setlease(rd, F_WRLCK), -EAGAIN) << "the file is open twice";
    EXPECT_EQ(close_fd(rd2), 0);
    EXPECT_EQ(setlease(rd, F_WRLCK), 0) << "the only open";
    EXPECT_EQ(setlease(rd, F_UNLCK), 0);

    int wr = open_fd(O_WRONLY);
    EXPECT_EQ(setlease(rd, F_RDLCK), -EAGAIN) << "someone has it open for writing";
    EXPECT_EQ(close_fd(wr), 0);

    leases_enable = 0;
    EXPECT_EQ(setlease(rd, F_RDLCK), -EINVAL) << "leases switched off";
    leases_enable = 1;
    {
        opentest::with_creds user(opentest::plain_user(1000, 1000));
        EXPECT_EQ(setlease(rd, F_RDLCK), -EACCES) << "not the owner, no capability";
    }
    EXPECT_EQ(setlease(rd, F_RDLCK), 0);
    // A second lease of another file: read leases share, a write lease
    // cannot join.
    int rd3 = open_fd(O_RDONLY);
    EXPECT_EQ(setlease(rd3, F_RDLCK), 0);
    EXPECT_EQ(lease_list().size(), 2u);
    EXPECT_EQ(setlease(rd, F_UNLCK), 0);
    EXPECT_EQ(setlease(rd3, F_UNLCK), 0);
    EXPECT_TRUE(lease_list().empty());
}

}  // namespace
