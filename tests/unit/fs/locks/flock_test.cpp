// flock through its system call: a model of three open files, conversions,
// the command checks, and waiting in virtual time.
#include <random>

#include "locks_support.h"

namespace {

using namespace lockstest;

// Drives flock requests through the system call, and the blocking cases through
// locks_lock_inode_wait, then compares the return codes with the inode's flock list. The first
// test keeps its own record of what each open file should hold and checks the list against it
// after every step. The waiting tests hold a conflicting lock, spawn a kernel thread that blocks
// on it, and let virtual time pass before releasing the lock or signalling the thread. The last
// two tests put a changed operations table into an open file and record which of its callbacks are
// reached, so they must put the generic table back before they return.
TEST_F(LocksTest, FlockOfThreeOpenFilesFollowsTheModel)
{
    // The fixed seed makes the sequence the same on each run, so the step number in a failure
    // message is enough to reach the same state again.
    std::mt19937 rng(7);
    int fd[3] = {open_fd(), open_fd(), open_fd()};
    int state[3] = {F_UNLCK, F_UNLCK, F_UNLCK};
    for (int step = 0; step < 1000; step++) {
        const int who = int(rng() % 3);
        const unsigned op = rng() % 8;
        const std::string what = "step " + std::to_string(step);
        if (op == 0) {
            EXPECT_EQ(close_fd(fd[who]), 0) << what;
            fd[who] = open_fd();
            state[who] = F_UNLCK;
        } else if (op <= 2) {
            EXPECT_EQ(do_flock(fd[who], LOCK_UN | LOCK_NB), 0) << what;
            state[who] = F_UNLCK;
        } else {
            const int type = op <= 5 ? F_RDLCK : F_WRLCK;
            bool conflict = false;
            // Shared locks conflict only with an exclusive one, an exclusive lock with anything
            // another file holds. The file's own lock is left out because a second request
            // converts it.
            for (int o = 0; o < 3; o++)
                if (o != who && state[o] != F_UNLCK && (type == F_WRLCK || state[o] == F_WRLCK))
                    conflict = true;
            const long r = do_flock(fd[who], (type == F_WRLCK ? LOCK_EX : LOCK_SH) | LOCK_NB);
            // Asking for the type already held succeeds and keeps the lock. In the other branches,
            // say files 0 and 1 both hold shared locks and file 0 asks for an exclusive one: the
            // call gives -EAGAIN, file 0 ends with nothing and file 1 keeps its lock.
            if (state[who] == type) {
                EXPECT_EQ(r, 0) << what << ": the same lock again";
            }
            else if (conflict)
                EXPECT_EQ(r, -EAGAIN) << what;
            else
                EXPECT_EQ(r, 0) << what;
            // A conversion drops the old lock even when the new one fails.
            if (state[who] != type)
                state[who] = conflict ? F_UNLCK : type;
        }
        std::vector<held> list = flock_list();
        int seen[3] = {F_UNLCK, F_UNLCK, F_UNLCK};
        for (const held& h : list) {
            int o = 0;
            // The owner of a flock lock is its open file, so it is looked up through the current
            // descriptors, which a close and reopen may have changed. With no match o stops at 3,
            // and the assertion below ends the test before seen is indexed.
            while (o < 3 && h.owner != file_at(fd[o]))
                o++;
            ASSERT_LT(o, 3) << what << ": a lock of a closed file";
            EXPECT_EQ(seen[o], F_UNLCK) << what << ": one lock per file";
            seen[o] = h.type;
            EXPECT_EQ(h.start, 0);
            EXPECT_EQ(h.end, MAX);
            EXPECT_EQ(h.flags, FL_FLOCK);
        }
        for (int o = 0; o < 3; o++) {
            ASSERT_EQ(seen[o], state[o]) << what << ": file " << o;
        }
    }
}

TEST_F(LocksTest, FlockChecksItsCommandAndDescriptor)
{
    int fd = open_fd();
    EXPECT_EQ(do_flock(fd, LOCK_SH | LOCK_EX), -EINVAL);
    EXPECT_EQ(do_flock(fd, 0), -EINVAL);
    // LOCK_NB only modifies a request; without a lock or unlock operation beside it the command is
    // refused.
    EXPECT_EQ(do_flock(fd, LOCK_NB), -EINVAL);
    EXPECT_EQ(do_flock(fd, LOCK_MAND | LOCK_EX), 0) << "ignored with a warning";
    EXPECT_TRUE(flock_list().empty());
    EXPECT_EQ(do_flock(77, LOCK_EX), -EBADF);
    int path_fd = open_fd(O_PATH);
    EXPECT_EQ(do_flock(path_fd, LOCK_SH), -EBADF);
    // Unlocking a file that holds nothing succeeds.
    EXPECT_EQ(do_flock(fd, LOCK_UN), 0);
}

TEST_F(LocksTest, FlockLocksGoOnlyWithTheirOpenFile)
{
    int fd = open_fd();
    int dup = int(call(sys_dup, unsigned(fd)));
    ASSERT_GE(dup, 0);
    // Registered so that TearDown closes the duplicate if an assertion ends the test early;
    // close_fd takes it off the list again.
    fds.push_back(dup);
    ASSERT_EQ(do_flock(fd, LOCK_EX), 0);
    EXPECT_EQ(close_fd(fd), 0);
    EXPECT_EQ(flock_list().size(), 1u) << "the duplicate still holds the open file";
    EXPECT_EQ(close_fd(dup), 0);
    EXPECT_TRUE(flock_list().empty());
}

// A kernel thread waits for an exclusive lock the test holds; the test lets
// virtual time pass, then unlocks.
TEST_F(LocksTest, AWaitingFlockIsGrantedWhenTheHolderUnlocks)
{
    int fd = open_fd();
    int other = open_fd();
    file* theirs = file_at(other);
    ASSERT_EQ(do_flock(fd, LOCK_SH), 0);
    int result = 1;
    bool done = false;
    // The body captures locals by reference, which is sound because the test does not return
    // before done is set.
    spawn([&] {
        file_lock fl;
        locks_init_lock(&fl);
        fl.fl_file = theirs;
        fl.fl_owner = theirs;
        // FL_SLEEP makes the request wait for the conflicting lock instead of failing with
        // -EAGAIN.
        fl.fl_flags = FL_FLOCK | FL_SLEEP;
        fl.fl_type = F_WRLCK;
        fl.fl_end = MAX;
        result = locks_lock_inode_wait(file_inode(theirs), &fl);
        // The record lives on the thread's stack, so only what hangs off it is released, not the
        // record itself.
        locks_release_private(&fl);
        done = true;
    });
    const unsigned long start = jiffies;
    sleep_ms(200);
    EXPECT_FALSE(done) << "it waits while the shared lock is held";
    EXPECT_EQ(do_flock(fd, LOCK_UN), 0);
    while (!done)
        sleep_ms(10);
    EXPECT_EQ(result, 0);
    // The 200 ms sleep came before the unlock, and the grant cannot be earlier than that: 20 ticks
    // at 100 ticks a second.
    EXPECT_GE(jiffies - start, 20u);
    ASSERT_EQ(flock_list().size(), 1u);
    EXPECT_EQ(flock_list()[0].owner, theirs);
    EXPECT_EQ(flock_list()[0].type, F_WRLCK);
    EXPECT_EQ(do_flock(fd, LOCK_SH | LOCK_NB), -EAGAIN);
}

TEST_F(LocksTest, ASignalEndsAFlockWait)
{
    int fd = open_fd();
    int other = open_fd();
    file* theirs = file_at(other);
    ASSERT_EQ(do_flock(fd, LOCK_EX), 0);
    int result = 1;
    bool done = false;
    task_struct* t = spawn([&] {
        file_lock fl;
        locks_init_lock(&fl);
        fl.fl_file = theirs;
        fl.fl_owner = theirs;
        fl.fl_flags = FL_FLOCK | FL_SLEEP;
        fl.fl_type = F_RDLCK;
        fl.fl_end = MAX;
        result = locks_lock_inode_wait(file_inode(theirs), &fl);
        locks_release_private(&fl);
        // This runs in the waiting thread, so it clears the signal that poke left pending on that
        // thread, not one of the test's.
        clear_signals();
        done = true;
    });
    sleep_ms(50);
    EXPECT_FALSE(done);
    poke(t);
    while (!done)
        sleep_ms(10);
    EXPECT_EQ(result, -ERESTARTSYS);
    EXPECT_EQ(flock_list().size(), 1u) << "only the holder's lock";
}

}  // namespace

// A file with lock operations of its own: the calls reach them instead of the
// generic lists, with the sleeping or the non-blocking command.
namespace own_ops {

// Each entry is a letter for the callback reached (p, f or l) and the command or argument it was
// given.
std::vector<std::pair<char, int>> calls;

int lock(file*, int cmd, file_lock*)
{
    calls.push_back({'p', cmd});
    return 0;
}

int flock_op(file*, int cmd, file_lock*)
{
    calls.push_back({'f', cmd});
    return 0;
}

int setlease(file*, int arg, file_lock**, void**)
{
    // The error lets the test see that the callback's own answer comes back through fcntl.
    calls.push_back({'l', arg});
    return -EAGAIN;
}

}  // namespace own_ops

TEST_F(LocksTest, AFileWithItsOwnLockOperationsGetsTheCalls)
{
    int fd = open_fd();
    file* f = file_at(fd);
    const file_operations* generic = f->f_op;
    // A copy of the generic table keeps the other operations working while three are replaced.
    file_operations ops = *generic;
    ops.lock = own_ops::lock;
    ops.flock = own_ops::flock_op;
    ops.setlease = own_ops::setlease;
    f->f_op = &ops;
    own_ops::calls.clear();
    EXPECT_EQ(do_flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(do_flock(fd, LOCK_SH), 0);
    EXPECT_EQ(fcntl64(fd, F_SETLK64, rec(F_WRLCK, 0, 10)), 0);
    flock64 out{};
    EXPECT_EQ(fcntl64(fd, F_GETLK64, rec(F_WRLCK, 0, 10), &out), 0);
    EXPECT_EQ(call(sys_fcntl, unsigned(fd), F_SETLEASE, unsigned(F_RDLCK)), -EAGAIN);
    const std::vector<std::pair<char, int>> want = {{'f', F_SETLK},   {'f', F_SETLKW}, {'p', F_SETLK64},
                                                    {'p', F_GETLK}, {'l', F_RDLCK}};
    EXPECT_EQ(own_ops::calls, want);
    EXPECT_TRUE(flock_list().empty()) << "nothing on the generic list";
    // ops is a local, so the file must stop pointing at it before the test returns and TearDown
    // closes the descriptor. The checks above are EXPECTs, so a failed one does not skip this
    // line.
    f->f_op = generic;
}

// Cancelling a lock request is the file's own business: its lock operation
// is asked with the cancel command and answers for it; a file without one
// has nothing to cancel.
namespace cancel_ops {

std::vector<std::pair<int, file_lock*>> calls;

int lock(file*, int cmd, file_lock* fl)
{
    calls.push_back({cmd, fl});
    return -ENOENT;
}

}  // namespace cancel_ops

TEST_F(LocksTest, CancellingALockAsksTheFilesLockOperation)
{
    int fd = open_fd();
    file* f = file_at(fd);
    file_lock fl{};
    cancel_ops::calls.clear();
    ASSERT_EQ(f->f_op->lock, nullptr) << "the generic file has no lock operation";
    EXPECT_EQ(vfs_cancel_lock(f, &fl), 0);
    const file_operations* generic = f->f_op;
    file_operations ops = *generic;
    ops.lock = cancel_ops::lock;
    f->f_op = &ops;
    EXPECT_EQ(vfs_cancel_lock(f, &fl), -ENOENT) << "the operation's answer";
    f->f_op = generic;
    // One entry, because the first cancel found no operation to call; it holds the address of fl,
    // so the request is handed on itself and not as a copy.
    const std::vector<std::pair<int, file_lock*>> want = {{int(F_CANCELLK), &fl}};
    EXPECT_EQ(cancel_ops::calls, want);
}
