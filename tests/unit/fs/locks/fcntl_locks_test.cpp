// The fcntl lock commands through their handlers: range conversion, the
// test commands' answers, the record and mode checks, removal at close,
// waiting in virtual time and deadlock through F_SETLKW.
#include "locks_support.h"

namespace {

using namespace lockstest;

// Only the address serves, as an owner different from current->files. The value is never read.
int other_owner;  // an owner that is not the test's descriptor table

TEST_F(LocksTest, RangesComeFromWhenceStartAndLength)
{
    int fd = open_fd();
    file* f = file_at(fd);
    // Gives SEEK_CUR a base other than zero: start -10 with length 5 becomes 90 to 94, and start
    // -101 falls below byte 0.
    f->f_pos = 100;
    // first and last are inclusive. Start 20 with length -10 covers the ten bytes before the
    // start, 10 to 19. Start 10 with length MAX would end at MAX + 9, which overflows, while start
    // MAX with length 1 ends exactly at MAX.
    const struct {
        int whence;
        s64 start, len;
        long want;
        s64 first, last;
    } cases[] = {
        {SEEK_SET, 20, -10, 0, 10, 19},       // a negative length reaches back
        {SEEK_SET, 5, -10, -EINVAL, 0, 0},    // ... but not before byte 0
        {SEEK_SET, 0, 0, 0, 0, MAX},          // length 0: to the end
        {SEEK_CUR, -10, 5, 0, 90, 94},
        {SEEK_CUR, -101, 1, -EINVAL, 0, 0},
        {SEEK_END, -6, 6, 0, 250, 255},       // the file is 256 bytes
        {SEEK_END, 0, 0, 0, 256, MAX},
        {3, 0, 1, -EINVAL, 0, 0},             // no such whence
        {SEEK_SET, MAX, 1, 0, MAX, MAX},
        {SEEK_CUR, MAX, 1, -EOVERFLOW, 0, 0}, // start beyond the maximum
        {SEEK_SET, 10, MAX, -EOVERFLOW, 0, 0},// end beyond the maximum
        {SEEK_SET, -1, 1, -EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        flock64 l = rec(F_WRLCK, c.start, c.len, c.whence);
        EXPECT_EQ(fcntl64(fd, F_SETLK64, l), c.want) << c.whence << " " << c.start << " " << c.len;
        if (c.want == 0) {
            // POSIX locks belong to the descriptor table, so that is the owner expected here, not
            // the file.
            std::vector<held> want = {{current->files, F_WRLCK, c.first, c.last, FL_POSIX}};
            EXPECT_EQ(posix_list(), want) << c.whence << " " << c.start << " " << c.len;
        } else {
            EXPECT_TRUE(posix_list().empty());
        }
        // Start 0 with length 0 unlocks the whole file, so every row begins with an empty list. It
        // also succeeds when the row's lock was refused.
        EXPECT_EQ(setlk(fd, F_UNLCK, 0, 0), 0);
    }
    // The 32-bit record is sign-extended.
    flock l32{};
    l32.l_type = F_RDLCK;
    l32.l_start = 20;
    l32.l_len = -10;
    EXPECT_EQ(fcntl32(fd, F_SETLK, l32), 0);
    EXPECT_EQ(posix_list(), (std::vector<held>{{current->files, F_RDLCK, 10, 19, FL_POSIX}}));
    // Everything else in the record stays as it was in the successful call, so the type alone
    // causes the error.
    l32.l_type = 5;
    EXPECT_EQ(fcntl32(fd, F_SETLK, l32), -EINVAL) << "no such type";
}

TEST_F(LocksTest, TheTestCommandsReportTheFirstConflict)
{
    int fd = open_fd();
    file* f = file_at(fd);
    // The two locks the queries below run into: a write lock on 10 to 19 and a read lock from 30
    // to the end.
    ASSERT_EQ(LocksTest::posix(f, &other_owner, F_WRLCK, 10, 19), 0);
    ASSERT_EQ(LocksTest::posix(f, &other_owner, F_RDLCK, 30, MAX), 0);

    flock64 out{};
    ASSERT_EQ(fcntl64(fd, F_GETLK64, rec(F_RDLCK, 0, 100), &out), 0);
    EXPECT_EQ(out.l_type, F_WRLCK);
    EXPECT_EQ(out.l_start, 10);
    // The answer describes the whole conflicting lock, not its overlap with the query: 10 to 19 is
    // a length of 10.
    EXPECT_EQ(out.l_len, 10);
    EXPECT_EQ(out.l_whence, SEEK_SET);
    EXPECT_EQ(out.l_pid, current->tgid);

    // Bytes 20 to 119 touch only the read lock. Two read locks do not conflict, and F_UNLCK in the
    // answer means the lock could be placed.
    ASSERT_EQ(fcntl64(fd, F_GETLK64, rec(F_RDLCK, 20, 100), &out), 0);
    EXPECT_EQ(out.l_type, F_UNLCK) << "read locks share";
    ASSERT_EQ(fcntl64(fd, F_GETLK64, rec(F_WRLCK, 40, 1), &out), 0);
    EXPECT_EQ(out.l_type, F_RDLCK);
    EXPECT_EQ(out.l_start, 30);
    EXPECT_EQ(out.l_len, 0) << "to the end";

    EXPECT_EQ(fcntl64(fd, F_GETLK64, rec(F_UNLCK, 0, 0)), -EINVAL);
    flock l32{};
    l32.l_type = F_UNLCK;
    EXPECT_EQ(fcntl32(fd, F_GETLK, l32), -EINVAL);

    // The caller's own locks never conflict; F_OFD_GETLK with F_UNLCK
    // reports the file's own overlapping lock.
    ASSERT_EQ(fcntl64(fd, F_OFD_SETLK, rec(F_RDLCK, 0, 5)), 0);
    ASSERT_EQ(fcntl64(fd, F_OFD_GETLK, rec(F_UNLCK, 2, 1), &out), 0);
    EXPECT_EQ(out.l_type, F_RDLCK);
    EXPECT_EQ(out.l_start, 0);
    EXPECT_EQ(out.l_len, 5);
    EXPECT_EQ(out.l_pid, -1);
    EXPECT_EQ(LocksTest::posix(f, &other_owner, F_UNLCK, 0, MAX), 0);
    EXPECT_EQ(fcntl64(fd, F_OFD_GETLK, rec(F_RDLCK, 0, 5, SEEK_SET, 1)), -EINVAL) << "l_pid must be 0";
    EXPECT_EQ(fcntl64(fd, F_OFD_SETLK, rec(F_RDLCK, 0, 5, SEEK_SET, 1)), -EINVAL);
    flock l{};
    l.l_type = F_RDLCK;
    EXPECT_EQ(fcntl32(fd, F_OFD_GETLK, l), -EINVAL) << "OFD commands need the 64-bit record";
    EXPECT_EQ(fcntl32(fd, F_OFD_SETLK, l), -EINVAL);
}

TEST_F(LocksTest, TheNarrowRecordCannotReportLocksBeyondItsRange)
{
    int fd = open_fd();
    file* f = file_at(fd);
    // 2^31 is the first value that a signed 32-bit offset cannot hold.
    const s64 two31 = s64(1) << 31;
    // Start and length stay zero, so the query covers the whole file and meets whichever lock the
    // row has placed.
    flock whole{};
    whole.l_type = F_RDLCK;
    flock out{};
    const struct {
        s64 start, end;
        long want;
    } cases[] = {
        {two31, two31, -EOVERFLOW},           // starts beyond 2^31 - 1
        {10, two31 + 5, -EOVERFLOW},          // ends beyond it
        {100, MAX, 0},                        // to the end of the file fits
        {0, 0x7FFFFFFE, 0},
        {0, 0x7FFFFFFF, -EOVERFLOW},          // fits, but its length 2^31 does not
        {1, 0x7FFFFFFF, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(LocksTest::posix(f, &other_owner, F_WRLCK, c.start, c.end), 0);
        EXPECT_EQ(fcntl32(fd, F_GETLK, whole, &out), c.want) << c.start;
        if (c.want == 0) {
            EXPECT_EQ(out.l_type, F_WRLCK);
            EXPECT_EQ(out.l_start, c.start);
            // Length 0 stands for a lock to the end. Otherwise the inclusive range gives end -
            // start + 1: 1 to 0x7FFFFFFF is 2^31 - 1 and just fits, while starting at 0 makes it
            // 2^31.
            EXPECT_EQ(out.l_len, c.end == MAX ? 0 : c.end - c.start + 1);
        }
        // The same lock seen through the 64-bit record, which shows that -EOVERFLOW comes from the
        // narrow answer and not from the lock.
        flock64 wide{};
        ASSERT_EQ(fcntl64(fd, F_GETLK64, rec(F_RDLCK, 0, 0), &wide), 0);
        EXPECT_EQ(wide.l_start, c.start) << "the wide record reports it";
        ASSERT_EQ(LocksTest::posix(f, &other_owner, F_UNLCK, 0, MAX), 0);
    }
}

TEST_F(LocksTest, ALockNeedsTheMatchingOpenMode)
{
    int rd = open_fd(O_RDONLY);
    int wr = open_fd(O_WRONLY);
    EXPECT_EQ(setlk(rd, F_WRLCK, 0, 1), -EBADF);
    EXPECT_EQ(setlk(wr, F_RDLCK, 0, 1), -EBADF);
    EXPECT_EQ(setlk(rd, F_RDLCK, 0, 1), 0);
    EXPECT_EQ(setlk(wr, F_WRLCK, 10, 1), 0);
    // Both locks have the same owner, the descriptor table. Unlocking through rd therefore also
    // removes the write lock that was taken through wr.
    EXPECT_EQ(setlk(rd, F_UNLCK, 0, 0), 0) << "an unlock needs neither";
    EXPECT_TRUE(posix_list().empty());
}

TEST_F(LocksTest, ClosingAnyDescriptorDropsTheProcessesPosixLocksOnly)
{
    int a = open_fd();
    int b = open_fd();
    int c = open_fd();
    ASSERT_EQ(setlk(a, F_WRLCK, 0, 10), 0);
    ASSERT_EQ(fcntl64(c, F_OFD_SETLK, rec(F_RDLCK, 100, 10)), 0);
    ASSERT_EQ(do_flock(c, LOCK_SH), 0);
    EXPECT_EQ(posix_list().size(), 2u);
    // No lock was taken through b, yet closing it drops the owner's POSIX locks on the inode. The
    // OFD and flock locks belong to the open file behind c and stay until c is closed.
    EXPECT_EQ(close_fd(b), 0) << "another descriptor of the same inode";
    std::vector<held> left = posix_list();
    ASSERT_EQ(left.size(), 1u) << "the POSIX lock taken through a is gone";
    EXPECT_EQ(left[0].flags, FL_POSIX | FL_OFDLCK);
    EXPECT_EQ(flock_list().size(), 1u);
    EXPECT_EQ(close_fd(c), 0);
    EXPECT_TRUE(posix_list().empty());
    EXPECT_TRUE(flock_list().empty());
}

// The test waits in F_SETLKW for a lock a kernel thread holds and drops
// after a while of virtual time.
TEST_F(LocksTest, SetlkwWaitsUntilTheConflictGoes)
{
    int fd = open_fd();
    file* f = file_at(fd);
    ASSERT_EQ(LocksTest::posix(f, &other_owner, F_RDLCK, 0, 99), 0);
    // Without waiting, the conflict is reported at once. The same request is repeated below as
    // F_SETLKW64.
    EXPECT_EQ(setlk(fd, F_WRLCK, 50, 10), -EAGAIN);
    // The thread captures locals by reference. They stay alive because the test sleeps in the lock
    // call until the thread has dropped the conflicting lock.
    spawn([&] {
        sleep_ms(300);
        EXPECT_EQ(LocksTest::posix(f, &other_owner, F_UNLCK, 0, MAX), 0);
    });
    const unsigned long start = jiffies;
    EXPECT_EQ(setlk(fd, F_WRLCK, 50, 10, F_SETLKW64), 0);
    // 300 ms is 30 jiffies at 100 ticks a second, so a lock granted before the holder let go would
    // fail here.
    EXPECT_GE(jiffies - start, 30u);
    EXPECT_EQ(posix_list(), (std::vector<held>{{current->files, F_WRLCK, 50, 59, FL_POSIX | FL_SLEEP}}))
        << "the stored lock keeps the request's flags";
}

TEST_F(LocksTest, ASignalEndsAnFcntlWaitAndLeavesNoWaiter)
{
    int fd = open_fd();
    file* f = file_at(fd);
    ASSERT_EQ(LocksTest::posix(f, &other_owner, F_WRLCK, 0, 0), 0);
    // Taken before the spawn, because inside the thread current is the thread itself.
    task_struct* me = current;
    spawn([&] {
        sleep_ms(100);
        poke(me);
    });
    EXPECT_EQ(setlk(fd, F_RDLCK, 0, 1, F_SETLKW64), -ERESTARTSYS);
    // A signal left pending would also interrupt later waits of this task.
    clear_signals();
    EXPECT_EQ(posix_list().size(), 1u);
    // The interrupted request must no longer be queued behind the holder. The one record left in
    // the list is the holder's own.
    EXPECT_FALSE(locks_owner_has_blockers(locks_inode_context(file_inode(f)), &other_owner));
    EXPECT_EQ(LocksTest::posix(f, &other_owner, F_UNLCK, 0, MAX), 0);
}

// A kernel thread (owner A) holds 0-9 and waits for 100-109, which the test
// holds; the test's F_SETLKW for 0-9 would close the cycle.
TEST_F(LocksTest, SetlkwRefusesToCloseACycle)
{
    int fd = open_fd();
    file* f = file_at(fd);
    ASSERT_EQ(setlk(fd, F_WRLCK, 100, 10), 0);
    ASSERT_EQ(LocksTest::posix(f, &other_owner, F_WRLCK, 0, 9), 0);
    // 1 is neither success nor a negative error, so a result that was never set cannot pass for
    // one.
    int result = 1;
    bool done = false;
    spawn([&] {
        // The request remains the thread's to free after the wait. done is set last, so the test
        // does not read result too early.
        file_lock* fl = LocksTest::request(f, &other_owner, F_WRLCK, 100, 109, FL_SLEEP);
        result = locks_lock_inode_wait(file_inode(f), fl);
        locks_free_lock(fl);
        done = true;
    });
    // Lets the thread run until it blocks. The cycle exists only if it is already waiting when the
    // test makes its own request.
    sleep_ms(50);
    ASSERT_FALSE(done);
    EXPECT_TRUE(locks_owner_has_blockers(locks_inode_context(file_inode(f)), current->files));
    // The test would wait for the thread's owner while that owner waits for the test. The call
    // returns the error instead of sleeping, and the test's lock on 100 to 109 is kept.
    EXPECT_EQ(setlk(fd, F_WRLCK, 0, 10, F_SETLKW64), -EDEADLK);
    // Dropping the lock the thread waits for breaks the standoff. The loop then sleeps until the
    // thread is finished with the captured locals.
    EXPECT_EQ(setlk(fd, F_UNLCK, 100, 10), 0);
    while (!done)
        sleep_ms(10);
    EXPECT_EQ(result, 0);
    // Both records now belong to the thread's owner. They remain separate because their ranges do
    // not touch.
    EXPECT_EQ(posix_list(),
              (std::vector<held>{{&other_owner, F_WRLCK, 0, 9, FL_POSIX},
                                  {&other_owner, F_WRLCK, 100, 109, FL_POSIX | FL_SLEEP}}));
    EXPECT_EQ(LocksTest::posix(f, &other_owner, F_UNLCK, 0, MAX), 0);
}

}  // namespace
