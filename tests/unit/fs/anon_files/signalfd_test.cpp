// Signal files: the record of each kind of signal information, the buffer
// sizes a read accepts, which signals a file takes, waiting and readiness,
// and re-arming an existing file.
#include <cstring>

#include <orvek/eventfd.h>
#include <orvek/fcntl.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/signalfd.h>
#include <orvek/signum.h>
#include <orvek/syscalls.h>
#include <orvek/workqueue.h>

#include "anon_support.h"

namespace anontest {
namespace {

constexpr long R = sizeof(signalfd_siginfo);

// Starts from an all-clear set, so a repeated signal changes nothing and an empty list gives an
// empty set.
orvek::sigset_t set_of(std::initializer_list<int> sigs)
{
    orvek::sigset_t s{};
    for (int sig : sigs)
        sigaddset(&s, sig);
    return s;
}

// The running task is both sender and reader: the queue helpers send signals to current, and
// read_recs takes them back through a signal file into user memory at RECS, where rec finds them.
// This works only because SetUp blocks the signals first; an unblocked one could be delivered
// instead of waiting in the pending queue for the read.
class SignalfdTest : public AnonTest {
protected:
    static constexpr unsigned long RECS = USER_PAGE + 0x400;  // room for four records
    orvek::sigset_t saved_blocked{};

    void SetUp() override
    {
        AnonTest::SetUp();
        saved_blocked = current->blocked;
        // The signals used here stay queued: blocked, never delivered.
        orvek::sigset_t all;
        sigfillset(&all);
        // SIGKILL and SIGSTOP cannot be blocked, so they are left out of the mask.
        sigdelset(&all, SIGKILL);
        sigdelset(&all, SIGSTOP);
        __set_current_blocked(&all);
    }
    void TearDown() override
    {
        // Flushing comes before the old mask returns. A signal that a test leaves queued, such as
        // the SIGUSR2 in OnlyTheFilesSignalsAreTakenOrReported, would otherwise become deliverable
        // as soon as it is unblocked.
        flush_signals(current);
        __set_current_blocked(&saved_blocked);
        AnonTest::TearDown();
    }

    // PIDTYPE_PID aims at this one task, so the signal lands in current->pending rather than in
    // the queue shared by the thread group. A failed ASSERT leaves only this helper; the calling
    // test carries on with the failure recorded.
    static void queue(kernel_siginfo info) { ASSERT_EQ(do_send_sig_info(info.si_signo, &info, current, PIDTYPE_PID), 0); }
    static void queue_user(int sig, s32 pid = 77, u32 uid = 1000)
    {
        kernel_siginfo info{};
        info.si_signo = sig;
        // SI_USER marks the kill fields as the valid ones, so the record read back carries this
        // pid and uid.
        info.si_code = orvek::SI_USER;
        info.f.kill.pid = pid;
        info.f.kill.uid = uid;
        queue(info);
    }
    // Returns the byte count or a negative errno. Each call writes from RECS onwards, so it
    // overwrites the records of the read before.
    static long read_recs(int fd, size_t len)
    {
        return ksys_read(unsigned(fd), reinterpret_cast<char __user*>(RECS), len);
    }
    // Index 0 is the first record of the latest read. An index beyond what that read returned
    // shows old memory, so tests check the byte count first.
    static signalfd_siginfo rec(unsigned i) { return get<signalfd_siginfo>(RECS + i * sizeof(signalfd_siginfo)); }
    // The -1 asks for a new file. Non-blocking is the default so that a read with nothing pending
    // fails with -EAGAIN instead of hanging the test; tests of blocking reads pass 0.
    static int make(std::initializer_list<int> sigs, unsigned flags = SFD_NONBLOCK)
    {
        orvek::sigset_t s = set_of(sigs);
        return do_signalfd4(-1, &s, int(flags));
    }
};

// The bytes of each kind's record, compared field by field with a record
// built from the table.
TEST_F(SignalfdTest, EachKindFillsItsOwnFields)
{
    // Each want starts zeroed and a case sets only the fields its kind should fill. The comparison
    // of whole records therefore also proves that the fields of other kinds stay zero.
    struct kind_case {
        const char* name;
        kernel_siginfo info;
        signalfd_siginfo want;
    };
    auto info = [](int sig, int code) {
        kernel_siginfo k{};
        k.si_signo = sig;
        k.si_code = code;
        // A nonzero errno makes a record that leaves out ssi_errno fail the comparison.
        k.si_errno = 5;
        return k;
    };
    std::vector<kind_case> cases;
    {
        kind_case c{"kill", info(SIGUSR1, orvek::SI_USER), {}};
        c.info.f.kill.pid = 42;
        c.info.f.kill.uid = 1001;
        c.want.ssi_pid = 42;
        c.want.ssi_uid = 1001;
        cases.push_back(c);
    }
    {
        kind_case c{"timer with a negative value", info(SIGALRM, orvek::SI_TIMER), {}};
        c.info.f.timer.tid = 3;
        c.info.f.timer.overrun = 2;
        c.info.f.timer.value = u32(-2);
        c.want.ssi_tid = 3;
        c.want.ssi_overrun = 2;
        c.want.ssi_int = -2;
        // The 32-bit value 0xFFFFFFFE is sign-extended into the 64-bit field. Zero extension would
        // give 0x00000000FFFFFFFE and fail here.
        c.want.ssi_ptr = 0xFFFFFFFFFFFFFFFEull;
        cases.push_back(c);
    }
    {
        // A queued signal carries the sender and a value together. The value is positive, so
        // ssi_int and ssi_ptr show the same number.
        kind_case c{"real-time", info(SIGRTMIN + 2, orvek::SI_QUEUE), {}};
        c.info.f.kill.pid = 9;
        c.info.f.kill.uid = 8;
        c.info.f.kill.value = 0x1234;
        c.want.ssi_pid = 9;
        c.want.ssi_uid = 8;
        c.want.ssi_int = 0x1234;
        c.want.ssi_ptr = 0x1234;
        cases.push_back(c);
    }
    {
        kind_case c{"child", info(SIGCHLD, 1), {}};
        c.info.f.chld.pid = 300;
        c.info.f.chld.uid = 7;
        c.info.f.chld.status = 3;
        c.info.f.chld.utime = 11;
        c.info.f.chld.stime = -1;
        c.want.ssi_pid = 300;
        c.want.ssi_uid = 7;
        c.want.ssi_status = 3;
        c.want.ssi_utime = 11;
        // A system time of -1 must arrive with all 64 bits set, so the widening keeps the sign.
        c.want.ssi_stime = ~0ull;
        cases.push_back(c);
    }
    {
        kind_case c{"fault with a high address", info(SIGSEGV, 1), {}};
        c.info.f.fault.addr = 0x80001000u;
        // Bit 31 of the address is set, so sign extension fills the upper half with ones. The
        // 0x1000 of the next case has that bit clear and stays as it is.
        c.want.ssi_addr = 0xFFFFFFFF80001000ull;
        cases.push_back(c);
    }
    {
        // This signal and code add addr_lsb to the plain fault record; the SIGSEGV case above
        // expects that field to remain zero.
        kind_case c{"fault with an address lsb", info(SIGBUS, 4), {}};
        c.info.f.fault.addr = 0x1000u;
        c.info.f.fault.addr_lsb = 12;
        c.want.ssi_addr = 0x1000;
        c.want.ssi_addr_lsb = 12;
        cases.push_back(c);
    }
    {
        kind_case c{"system call", info(SIGSYS, 1), {}};
        c.info.f.sys.call_addr = 0x10000400u;
        c.info.f.sys.syscall = 305;
        c.info.f.sys.arch = 0x14;
        c.want.ssi_call_addr = 0x10000400u;
        c.want.ssi_syscall = 305;
        c.want.ssi_arch = 0x14;
        cases.push_back(c);
    }
    {
        kind_case c{"poll", info(SIGIO, 1), {}};
        c.info.f.poll.band = 0x41;
        c.info.f.poll.fd = 6;
        c.want.ssi_band = 0x41;
        c.want.ssi_fd = 6;
        cases.push_back(c);
    }
    for (kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        c.want.ssi_signo = u32(c.info.si_signo);
        c.want.ssi_errno = 5;
        c.want.ssi_code = c.info.si_code;
        // A new file for each case takes only that case's signal, so no other kind can end up in
        // the record compared.
        const int fd = make({c.info.si_signo});
        ASSERT_GE(fd, 0);
        queue(c.info);
        ASSERT_EQ(read_recs(fd, R), R);
        const signalfd_siginfo got = rec(0);
        EXPECT_EQ(std::memcmp(&got, &c.want, sizeof(got)), 0);
        // The memcmp above tells only that some byte differs. These repeat the widened fields so
        // that a failure prints both values.
        EXPECT_EQ(got.ssi_ptr, c.want.ssi_ptr);
        EXPECT_EQ(got.ssi_addr, c.want.ssi_addr);
        EXPECT_EQ(got.ssi_stime, c.want.ssi_stime);
        close(fd);
    }
}

TEST_F(SignalfdTest, ReadsTakeWholeRecordsOnly)
{
    const int fd = make({SIGUSR1, SIGUSR2, SIGHUP});
    ASSERT_GE(fd, 0);
    queue_user(SIGUSR1);
    queue_user(SIGUSR2);
    queue_user(SIGHUP);
    // One byte short of a 128-byte record. The refusal must take nothing from the queue, since the
    // next read still finds all three signals.
    EXPECT_EQ(read_recs(fd, 127), -EINVAL);
    // 300 bytes hold two records, 256 bytes, and the other 44 stay unused. Pending signals come
    // out lowest number first, not in queueing order: SIGHUP is 1, SIGUSR1 is 10 and SIGUSR2 is
    // 12.
    EXPECT_EQ(read_recs(fd, 300), 2 * R);  // two records of the three
    EXPECT_EQ(rec(0).ssi_signo, u32(SIGHUP));
    EXPECT_EQ(rec(1).ssi_signo, u32(SIGUSR1));
    EXPECT_EQ(read_recs(fd, 300), R);  // the last one, without waiting for more
    EXPECT_EQ(rec(0).ssi_signo, u32(SIGUSR2));
    EXPECT_EQ(read_recs(fd, 300), -EAGAIN);
    close(fd);
}

TEST_F(SignalfdTest, BlockingReadReturnsWhatIsPendingWithoutWaitingForMore)
{
    const int fd = make({SIGUSR1, SIGUSR2}, 0);
    ASSERT_GE(fd, 0);
    queue_user(SIGUSR1);
    // There is room for two records but only one signal is pending. Waiting applies to the first
    // record alone; a read that waited for the second would hang here.
    EXPECT_EQ(read_recs(fd, 2 * R), R);
    queue_user(SIGUSR1);
    queue_user(SIGUSR2);
    EXPECT_EQ(read_recs(fd, 2 * R), 2 * R);
    close(fd);
}

// A blocking read sleeps until another task queues a signal for the reader.
TEST_F(SignalfdTest, BlockingReadWakesWhenASignalArrives)
{
    // Static, because the lambda must convert to a plain function pointer and so cannot capture.
    // It is needed since current inside the work function is the worker, not this task. The
    // separate assignment below sets it afresh on each run of the test.
    static task_struct* reader;
    reader = current;
    const int fd = make({SIGUSR2}, 0);
    ASSERT_GE(fd, 0);
    work_struct w;
    INIT_WORK(&w, [](work_struct*) {
        kernel_siginfo info{};
        info.si_signo = SIGUSR2;
        info.si_code = orvek::SI_USER;
        info.f.kill.pid = 5;
        do_send_sig_info(SIGUSR2, &info, reader, PIDTYPE_PID);
    });
    // The work may also run before the read starts. The signal is blocked and stays pending, so
    // the read then returns it at once with the same result.
    schedule_work(&w);
    EXPECT_EQ(read_recs(fd, R), R);
    EXPECT_EQ(rec(0).ssi_signo, u32(SIGUSR2));
    EXPECT_EQ(rec(0).ssi_pid, 5u);
    // The read can return while the work function is still finishing. w lives on this stack frame,
    // so the work must be done before the test returns.
    flush_work(&w);
    close(fd);
}

TEST_F(SignalfdTest, OnlyTheFilesSignalsAreTakenOrReported)
{
    const int fd = make({SIGUSR1});
    ASSERT_GE(fd, 0);
    EXPECT_EQ(poll_of(fd), 0u);
    queue_user(SIGUSR2);
    EXPECT_EQ(poll_of(fd), 0u);
    // SIGUSR2 is pending but not in the file's set, so for this file the queue counts as empty.
    EXPECT_EQ(read_recs(fd, R), -EAGAIN);
    queue_user(SIGUSR1);
    EXPECT_EQ(poll_of(fd), EPOLLIN);
    EXPECT_EQ(read_recs(fd, R), R);
    EXPECT_EQ(rec(0).ssi_signo, u32(SIGUSR1));
    EXPECT_EQ(poll_of(fd), 0u);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGUSR2));  // left where it was
    close(fd);
}

TEST_F(SignalfdTest, KillAndStopAreNeverInTheSet)
{
    orvek::sigset_t all;
    sigfillset(&all);
    const int fd = do_signalfd4(-1, &all, 0);
    ASSERT_GE(fd, 0);
    // Signals 9 and 19 are bits 8 and 18 of the first word.
    EXPECT_EQ(fdinfo_of(fd), "sigmask:\tfffffffffffbfeff\n");
    orvek::sigset_t only = set_of({SIGKILL, SIGSTOP, SIGUSR1});
    // Re-arming must drop the two signals just as creation does. SIGUSR1 is signal 10, bit 9,
    // which gives 0x200; with signals 9 and 19 kept the mask would read 0x40300.
    EXPECT_EQ(do_signalfd4(fd, &only, 0), fd);
    EXPECT_EQ(fdinfo_of(fd), "sigmask:\t0000000000000200\n");
    close(fd);
}

TEST_F(SignalfdTest, ReArmingReplacesTheSetOfASignalFileOnly)
{
    const int fd = make({SIGUSR1});
    ASSERT_GE(fd, 0);
    queue_user(SIGUSR2);
    EXPECT_EQ(poll_of(fd), 0u);
    orvek::sigset_t usr2 = set_of({SIGUSR2});
    EXPECT_EQ(do_signalfd4(fd, &usr2, 0), fd);
    // SIGUSR2 was queued before the set changed, yet it is readable now: the file looks at the
    // task's pending signals when asked and keeps none of its own.
    EXPECT_EQ(poll_of(fd), EPOLLIN);
    EXPECT_EQ(read_recs(fd, R), R);
    EXPECT_EQ(rec(0).ssi_signo, u32(SIGUSR2));

    const int efd = do_eventfd(0, 0);
    ASSERT_GE(efd, 0);
    // An open descriptor of another kind gives -EINVAL, a number with no open file gives -EBADF,
    // and an unknown flag is refused even for a new file.
    EXPECT_EQ(do_signalfd4(efd, &usr2, 0), -EINVAL);
    EXPECT_EQ(do_signalfd4(500, &usr2, 0), -EBADF);
    EXPECT_EQ(do_signalfd4(-1, &usr2, 0x1), -EINVAL);
    close(efd);
    close(fd);
}

TEST_F(SignalfdTest, SystemCallsCheckTheSetSizeAndAddress)
{
    put(BUF, set_of({SIGUSR1}));
    // The set is 8 bytes, one bit for each of 64 signals, and any other size passed here is
    // refused.
    EXPECT_EQ(call(sys_signalfd4, u32(-1), BUF, 4, 0), -EINVAL);
    EXPECT_EQ(call(sys_signalfd4, u32(-1), 0x1000, 8, 0), -EFAULT);
    const long fd = call(sys_signalfd4, u32(-1), BUF, 8, SFD_NONBLOCK | SFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    // fget takes a reference that the fput below must give back before the descriptor is closed.
    file* f = fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->f_flags & O_NONBLOCK);
    EXPECT_EQ(f->f_mode & FMODE_READ, FMODE_READ);
    fput(f);
    // The older call has no flags argument. Given an existing signal file it re-arms it and
    // returns the same descriptor.
    const long old = call(sys_signalfd, u32(fd), BUF, 8);
    EXPECT_EQ(old, fd);
    close(int(fd));
}

}  // namespace
}  // namespace anontest
