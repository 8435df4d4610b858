// The signal and capability system calls with their user records in
// simulated user memory, and the register-set fetchers.
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability.h>
#include <orvek/completion.h>
#include <orvek/fdtable.h>
#include <orvek/host/platform.h>
#include <orvek/pid.h>
#include <orvek/ptrace.h>
#include <orvek/regset.h>
#include <orvek/security.h>
#include <orvek/signal.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

#include "../task/task_support.h"

namespace {

// The tests lay out their records by hand at fixed offsets from here, so records that are alive
// together must not overlap. The mapping made by run_to_end covers 0x10000000 to 0x10003fff, and
// the EFAULT cases use addresses beyond it.
constexpr unsigned long UBASE = 0x10000000;  // four mapped user pages
constexpr orvek::pte_t USER_RW = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;

// Enters a system call the way it reads its registers: arguments in gpr[3] to gpr[6], the user
// stack pointer in gpr[1], and zeros elsewhere. Only the alternate stack test passes sp. Callers
// cast ints to unsigned first, so that a negative value is not sign-extended into a wider long.
long call(long (*fn)(orvek::pt_regs*), unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
          unsigned long a3 = 0, unsigned long sp = 0)
{
    orvek::pt_regs r{};
    r.gpr[1] = sp;
    r.gpr[3] = a0;
    r.gpr[4] = a1;
    r.gpr[5] = a2;
    r.gpr[6] = a3;
    return fn(&r);
}

// ASSERT_EQ returns from this helper only. A failed copy is recorded, but the calling test goes on
// with whatever the user page held before.
template <typename T>
void put(unsigned long at, const T& v)
{
    ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof(v)), 0u);
}

// Uses EXPECT_EQ because a fatal assertion cannot sit in a function that returns a value. The
// result starts as zeros, so a failed copy does not hand back uninitialised bytes.
template <typename T>
T get(unsigned long at)
{
    T v{};
    EXPECT_EQ(orvek::copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof(v)), 0u);
    return v;
}

class SignalCalls : public task_test::TaskTest {
protected:
    // Runs the body in a kernel thread dressed up as a user process: it has its own page directory
    // and lacks PF_KTHREAD. A fatal assertion inside the body returns from the body alone, so the
    // teardown after it still runs and done is still set. If the mapping fails, the thread
    // function returns early and the final check on done fails as well.
    void run_to_end(std::function<void()> body)
    {
        bool done = false;
        run_in_thread([&] {
            orvek::task_struct* self = orvek::current;
            unsigned long pgdir = orvek::host_pgdir_alloc();
            ASSERT_EQ(orvek::host_user_map(pgdir, UBASE, 4 * 4096, USER_RW), 0);
            // Must be in place before the body, whose user copies go through this mapping.
            self->thread.page_dir = pgdir;
            self->flags &= ~orvek::PF_KTHREAD;  // keeps the information of its signals
            body();
            self->flags |= orvek::PF_KTHREAD;
            // Signals left pending and handlers installed by the body are dropped here, so a test
            // may end with both.
            orvek::flush_signals(self);
            orvek::flush_signal_handlers(self, 1);
            self->thread.page_dir = 0;
            // Flushed after the directory is detached, so that no cached translation of the test's
            // pages outlives it.
            orvek::local_flush_tlb_all();
            done = true;
        });
        // done is written by the thread and read here between ticks. The bound turns a body that
        // never wakes into a failure instead of a hang.
        for (int i = 0; i < 200 && !done; ++i)
            run_ticks(1);
        EXPECT_TRUE(done);
    }
};

orvek::sigset_t set_of(std::initializer_list<int> sigs)
{
    orvek::sigset_t s{};
    for (int sig : sigs)
        orvek::sigaddset(&s, sig);
    return s;
}

TEST_F(SignalCalls, KillAndStopAreNeverBlocked)
{
    run_to_end([] {
        orvek::sigset_t all;
        orvek::sigfillset(&all);
        put(UBASE, all);
        // Blocking the full set succeeds: SIGKILL and SIGSTOP are left out silently, not reported
        // as an error.
        EXPECT_EQ(call(orvek::sys_rt_sigprocmask, SIG_BLOCK, UBASE, 0, 8), 0);
        // With a null new set the call only reports the current mask, whatever the first argument
        // says.
        EXPECT_EQ(call(orvek::sys_rt_sigprocmask, SIG_BLOCK, 0, UBASE + 8, 8), 0);
        orvek::sigset_t now = get<orvek::sigset_t>(UBASE + 8);
        EXPECT_FALSE(orvek::sigismember(&now, SIGKILL));
        EXPECT_FALSE(orvek::sigismember(&now, SIGSTOP));
        EXPECT_TRUE(orvek::sigismember(&now, SIGUSR1));
        EXPECT_TRUE(orvek::sigismember(&now, 64));
        // The old single-word call sees the same.
        EXPECT_EQ(call(orvek::sys_sigprocmask, SIG_BLOCK, 0, UBASE + 16), 0);
        // The old call writes one 32-bit word, so signal 64, seen in the full set above, has no
        // place in it.
        EXPECT_EQ(get<orvek::u32>(UBASE + 16), ~((orvek::sigmask)(SIGKILL) | (orvek::sigmask)(SIGSTOP)));

        // The size must be exactly 8, so 7 and 16 both fail with a valid operation, and 3 is no
        // operation at all. UBASE still holds the full set, so the last case succeeds and unblocks
        // everything.
        struct {
            int how;
            unsigned long size;
            long result;
        } cases[] = {{SIG_SETMASK, 7, -EINVAL}, {SIG_SETMASK, 16, -EINVAL}, {3, 8, -EINVAL}, {SIG_UNBLOCK, 8, 0}};
        for (auto c : cases)
            EXPECT_EQ(call(orvek::sys_rt_sigprocmask, unsigned(c.how), UBASE, 0, c.size), c.result) << c.how;
        // Eight bytes from 0xbffffffc lie outside the mapped pages and run past 0xc0000000, so
        // reading the new set fails.
        EXPECT_EQ(call(orvek::sys_rt_sigprocmask, SIG_SETMASK, 0xbffffffc, 0, 8), -EFAULT);
    });
}

TEST_F(SignalCalls, ActionsOfKillCannotChangeAndIgnoringDiscards)
{
    run_to_end([] {
        orvek::k_sigaction act{};
        // Only a value to store and read back: no signal is delivered to a handler in this test.
        act.handler = 0x10001000;
        put(UBASE, act);
        EXPECT_EQ(call(orvek::sys_rt_sigaction, SIGKILL, UBASE, 0, 8), -EINVAL);
        EXPECT_EQ(call(orvek::sys_rt_sigaction, SIGKILL, 0, UBASE + 32, 8), 0) << "reading is allowed";
        // The last argument is the size of the signal set, not of the action record, and 4 is
        // refused although the record is valid.
        EXPECT_EQ(call(orvek::sys_rt_sigaction, SIGUSR1, UBASE, 0, 4), -EINVAL);
        // Valid signal numbers run from 1 to 64; this line and the next try the values just
        // outside each end.
        EXPECT_EQ(call(orvek::sys_rt_sigaction, 65, UBASE, 0, 8), -EINVAL);
        EXPECT_EQ(call(orvek::sys_rt_sigaction, 0, UBASE, 0, 8), -EINVAL);
        // Flags outside the supported ones are not kept.
        act.flags = 0xffffffff;
        put(UBASE, act);
        EXPECT_EQ(call(orvek::sys_rt_sigaction, SIGUSR1, UBASE, UBASE + 32, 8), 0);
        // The call before this one wrote the previous action to UBASE + 32. This one overwrites it
        // with the action just installed, which is the one whose flags are checked.
        EXPECT_EQ(call(orvek::sys_rt_sigaction, SIGUSR1, 0, UBASE + 32, 8), 0);
        EXPECT_EQ(get<orvek::k_sigaction>(UBASE + 32).flags, orvek::SA_UAPI_FLAGS);

        // Back to the default action of SIGCHLD: a blocked pending one goes.
        orvek::task_struct* self = orvek::current;
        // The default action of SIGCHLD is to ignore it, so it would be dropped when sent if it
        // were not blocked. Blocking it leaves something for the sigaction call to discard.
        orvek::sigset_t chld = set_of({SIGCHLD});
        orvek::set_current_blocked(&chld);
        orvek::send_sig(SIGCHLD, self, 0);
        EXPECT_TRUE(orvek::sigismember(&self->pending.signal, SIGCHLD));
        // An all-zero record means the default handler with no flags.
        orvek::k_sigaction dfl{};
        put(UBASE, dfl);
        EXPECT_EQ(call(orvek::sys_rt_sigaction, SIGCHLD, UBASE, 0, 8), 0);
        EXPECT_FALSE(orvek::sigismember(&self->pending.signal, SIGCHLD));

        // A forced exit signal makes its action immutable.
        self->sighand->actions[SIGUSR2 - 1].flags |= orvek::ACTION_IMMUTABLE;
        // UBASE holds the default action by now, so the refusal comes from the flag and not from
        // the record.
        EXPECT_EQ(call(orvek::sys_rt_sigaction, SIGUSR2, UBASE, 0, 8), -EINVAL);
        self->sighand->actions[SIGUSR2 - 1].flags = 0;

        // signal(): reset-on-delivery, no-defer, and the old handler back.
        EXPECT_EQ(call(orvek::sys_signal, SIGUSR1, 0x10002000), 0x10001000);
        // The flags are replaced, not merged: 0x80000000 | 0x40000000 is all that remains of the
        // larger set stored before.
        EXPECT_EQ(self->sighand->actions[SIGUSR1 - 1].flags, 0xc0000000u);  // SA_RESETHAND | SA_NODEFER
    });
}

TEST_F(SignalCalls, QueuedInformationIsCheckedAndNotForged)
{
    orvek::completion done;
    orvek::init_completion(&done);
    run_to_end([&] {
        // A lambda passed as a plain function pointer cannot capture, so the child reaches the
        // completion through this static.
        static orvek::completion* release;
        release = &done;
        int other = orvek::kernel_thread(
            [](void*) -> int {
                orvek::sigset_t all;
                orvek::sigfillset(&all);
                // The child blocks everything, so the signals sent below stay pending and cannot
                // end it before it is released.
                orvek::set_current_blocked(&all);
                orvek::wait_for_completion(release);
                orvek::do_exit(0);
            },
            nullptr, "other", SIGCHLD);
        // Gives the child a tick to run and set its mask before anything is sent to it.
        orvek::schedule_timeout_uninterruptible(1);
        orvek::task_struct* self = orvek::current;
        orvek::sigset_t all;
        orvek::sigfillset(&all);
        // The caller blocks everything too, because several of the sends below are to itself.
        orvek::set_current_blocked(&all);

        unsigned char rec[128] = {};
        // The code sits at byte 8 of the 128-byte record. This changes only the local copy, so a
        // put must follow. The signal number at byte 0 stays 0 throughout, and the sends still
        // succeed, since these calls take the number from their argument.
        auto set_code = [&](int code) { std::memcpy(rec + 8, &code, 4); };
        // A code of no known layout: the tail must be zero.
        set_code(-8);
        rec[100] = 1;
        put(UBASE, rec);
        EXPECT_EQ(call(orvek::sys_rt_sigqueueinfo, unsigned(self->pid), SIGUSR1, UBASE), -E2BIG);
        rec[100] = 0;
        put(UBASE, rec);
        EXPECT_EQ(call(orvek::sys_rt_sigqueueinfo, unsigned(self->pid), SIGUSR1, UBASE), 0);
        // A known layout may carry data there.
        set_code(orvek::SI_QUEUE);
        rec[100] = 1;
        put(UBASE, rec);
        EXPECT_EQ(call(orvek::sys_rt_sigqueueinfo, unsigned(self->pid), SIGUSR2, UBASE), 0);
        // The record would span 0xbfffffc0 to 0xc000003f, outside the mapped pages.
        EXPECT_EQ(call(orvek::sys_rt_sigqueueinfo, unsigned(self->pid), SIGUSR2, 0xbfffffc0), -EFAULT);

        // Another process: only codes below zero other than SI_TKILL.
        struct {
            int code;
            // SI_USER and SI_KERNEL are not negative, and SI_TKILL is negative but still refused,
            // so a sender cannot pass its record off as one made by the kernel, kill() or tkill().
            long result;
        } cases[] = {{orvek::SI_USER, -EPERM}, {orvek::SI_KERNEL, -EPERM}, {orvek::SI_TKILL, -EPERM},
                     {orvek::SI_QUEUE, 0}, {orvek::SI_MESGQ, 0}};
        for (auto c : cases) {
            set_code(c.code);
            rec[100] = 0;
            put(UBASE, rec);
            EXPECT_EQ(call(orvek::sys_rt_sigqueueinfo, unsigned(other), SIGUSR1, UBASE), c.result) << c.code;
            // The child is the leader of its own group, so its pid serves as both the group and
            // the thread id.
            EXPECT_EQ(call(orvek::sys_rt_tgsigqueueinfo, unsigned(other), unsigned(other), SIGUSR1, UBASE),
                      c.result)
                << c.code;
        }
        // The same code that was refused for the other process is accepted when the caller is its
        // own target.
        set_code(orvek::SI_USER);
        put(UBASE, rec);
        EXPECT_EQ(call(orvek::sys_rt_sigqueueinfo, unsigned(self->pid), SIGUSR1, UBASE), 0) << "to itself";
        EXPECT_EQ(call(orvek::sys_rt_tgsigqueueinfo, 0, unsigned(other), SIGUSR1, UBASE), -EINVAL);
        EXPECT_EQ(call(orvek::sys_tkill, 0, SIGUSR1), -EINVAL);
        // The thread exists, but not in the group named by the first argument, so it counts as not
        // found.
        EXPECT_EQ(call(orvek::sys_tgkill, unsigned(self->tgid), unsigned(other), SIGUSR1), -ESRCH)
            << "a thread of another group";
        EXPECT_EQ(call(orvek::sys_pidfd_send_signal, 0, SIGUSR1, 0, 1), -EINVAL);

        orvek::complete_all(&done);
        // The completion lives in the frame of the test, so the child is released and reaped
        // before the body ends.
        EXPECT_EQ(orvek::kernel_wait4(other, nullptr, 0, nullptr), other);
    });
}

TEST_F(SignalCalls, TimedWaitTakesAPendingSignalOrTimesOut)
{
    run_to_end([] {
        orvek::task_struct* self = orvek::current;
        orvek::sigset_t usr1 = set_of({SIGUSR1});
        // The awaited signal must be blocked, or it could be taken as an ordinary delivery before
        // the wait sees it.
        orvek::set_current_blocked(&usr1);
        put(UBASE, usr1);
        // A zero timeout makes the wait a poll: with nothing pending it returns EAGAIN without
        // sleeping.
        orvek::user_timespec64 zero{0, 0};
        put(UBASE + 16, zero);
        EXPECT_EQ(call(orvek::sys_rt_sigtimedwait, UBASE, UBASE + 64, UBASE + 16, 8), -EAGAIN);
        // Nanoseconds must stay below 1000000000, so this is the smallest value refused.
        orvek::user_timespec64 bad{0, 1000000000};
        put(UBASE + 32, bad);
        EXPECT_EQ(call(orvek::sys_rt_sigtimedwait, UBASE, UBASE + 64, UBASE + 32, 8), -EINVAL);
        EXPECT_EQ(call(orvek::sys_rt_sigtimedwait, UBASE, UBASE + 64, UBASE + 16, 4), -EINVAL);

        orvek::send_sig(SIGUSR1, self, 0);
        // Filled with a nonzero pattern so that the zero found in the last word, at byte 124 of
        // 128, must have been written by the call.
        std::vector<unsigned char> fill(128, 0xee);
        ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(UBASE + 64), fill.data(), 128), 0u);
        EXPECT_EQ(call(orvek::sys_rt_sigtimedwait, UBASE, UBASE + 64, UBASE + 16, 8), SIGUSR1);
        orvek::kernel_siginfo info = get<orvek::kernel_siginfo>(UBASE + 64);
        EXPECT_EQ(info.si_signo, SIGUSR1);
        EXPECT_EQ(info.si_code, orvek::SI_USER);
        EXPECT_EQ(info.f.kill.pid, self->tgid);
        EXPECT_EQ(get<orvek::u32>(UBASE + 64 + 124), 0u) << "the tail is written as zeros";

        // The wait may change the mask while it runs. Afterwards SIGUSR1 has to be blocked again
        // and no saved mask may be left behind.
        EXPECT_TRUE(orvek::sigisemptyset(&self->real_blocked));
        EXPECT_TRUE(orvek::sigequalsets(&self->blocked, &usr1));
    });
}

TEST_F(SignalCalls, AlternateStack)
{
    run_to_end([] {
        // The stack starts at the second page, clear of the records at UBASE, and is one byte
        // below the accepted minimum of 2048. The sp passed as the last argument, UBASE + 0x100,
        // is outside it.
        orvek::stack_t ss{UBASE + 0x1000, 0, 2047};
        put(UBASE, ss);
        EXPECT_EQ(call(orvek::sys_sigaltstack, UBASE, 0, 0, 0, UBASE + 0x100), -ENOMEM);
        // The size is still too small, yet the result is EINVAL and not ENOMEM: the flags are
        // checked before the size.
        ss.ss_flags = 4;
        put(UBASE, ss);
        EXPECT_EQ(call(orvek::sys_sigaltstack, UBASE, 0, 0, 0, UBASE + 0x100), -EINVAL);
        ss = {0, SS_DISABLE, 5};
        put(UBASE, ss);
        EXPECT_EQ(call(orvek::sys_sigaltstack, UBASE, 0, 0, 0, UBASE + 0x100), 0) << "size ignored";
        EXPECT_EQ(orvek::current->altstack_size, 0u);

        ss = {UBASE + 0x1000, 0, 2048};
        put(UBASE, ss);
        EXPECT_EQ(call(orvek::sys_sigaltstack, UBASE, UBASE + 16, 0, 0, UBASE + 0x100), 0);
        orvek::stack_t old = get<orvek::stack_t>(UBASE + 16);
        // The old record describes the state before this call, which is the disabled stack set
        // just above.
        EXPECT_EQ(old.ss_flags, SS_DISABLE);
        // Running on it: the old record says so, and it cannot change.
        unsigned long on = UBASE + 0x1000 + 100;
        // sp is now 100 bytes into the stack, which covers UBASE + 0x1000 to UBASE + 0x17ff. With
        // no new record the call only reports.
        EXPECT_EQ(call(orvek::sys_sigaltstack, 0, UBASE + 16, 0, 0, on), 0);
        old = get<orvek::stack_t>(UBASE + 16);
        EXPECT_EQ(old.ss_flags, SS_ONSTACK);
        EXPECT_EQ(old.ss_sp, UBASE + 0x1000);
        EXPECT_EQ(old.ss_size, 2048u);
        // UBASE holds the same record that was accepted before, so only the position of sp makes
        // the difference.
        EXPECT_EQ(call(orvek::sys_sigaltstack, UBASE, 0, 0, 0, on), -EPERM);
        EXPECT_EQ(call(orvek::sys_sigaltstack, 0xbffffffc, 0, 0, 0, UBASE), -EFAULT);
    });
}

TEST_F(SignalCalls, PendingShowsTheBlockedPendingSignals)
{
    run_to_end([] {
        orvek::task_struct* self = orvek::current;
        orvek::sigset_t blocked = set_of({SIGUSR1, 40});
        orvek::set_current_blocked(&blocked);
        // One signal goes to the thread's private queue and the other, sent with PIDTYPE_TGID, to
        // the group's shared queue. The call must report the union of both.
        orvek::send_sig(SIGUSR1, self, 0);
        orvek::kernel_siginfo info{};
        info.si_signo = 40;
        info.si_code = orvek::SI_QUEUE;
        orvek::do_send_sig_info(40, &info, self, orvek::PIDTYPE_TGID);
        EXPECT_EQ(call(orvek::sys_rt_sigpending, UBASE, 8), 0);
        orvek::sigset_t p = get<orvek::sigset_t>(UBASE);
        EXPECT_TRUE(orvek::sigequalsets(&p, &blocked));
        EXPECT_EQ(call(orvek::sys_rt_sigpending, UBASE, 9), -EINVAL);
        EXPECT_EQ(call(orvek::sys_sigpending, UBASE + 8), 0);
        // The old call returns the first word only, so signal 40 does not appear.
        EXPECT_EQ(get<orvek::u32>(UBASE + 8), (orvek::sigmask)(SIGUSR1));
    });
}

TEST_F(SignalCalls, PidfdSendSignal)
{
    run_to_end([] {
        orvek::task_struct* self = orvek::current;
        orvek::sigset_t all;
        orvek::sigfillset(&all);
        orvek::set_current_blocked(&all);
        long fd = orvek::ksys_pidfd_open(self->pid, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(call(orvek::sys_pidfd_send_signal, unsigned(fd), SIGUSR1, 0, 1), -EINVAL) << "flags";
        EXPECT_EQ(call(orvek::sys_pidfd_send_signal, 999, SIGUSR1, 0, 0), -EBADF);
        unsigned char rec[128] = {};
        int signo = SIGUSR2, code = orvek::SI_QUEUE;
        // Byte 0 holds the signal number and byte 8 the code. Unlike rt_sigqueueinfo, this call
        // compares the number in the record with its argument.
        std::memcpy(rec, &signo, 4);
        std::memcpy(rec + 8, &code, 4);
        put(UBASE, rec);
        EXPECT_EQ(call(orvek::sys_pidfd_send_signal, unsigned(fd), SIGUSR1, UBASE, 0), -EINVAL)
            << "the record names another signal";
        EXPECT_EQ(call(orvek::sys_pidfd_send_signal, unsigned(fd), SIGUSR2, UBASE, 0), 0);
        EXPECT_EQ(call(orvek::sys_pidfd_send_signal, unsigned(fd), SIGUSR1, 0, 0), 0);
        // A pidfd names a process, so the signals land in the shared queue. They stay there
        // because everything is blocked.
        EXPECT_TRUE(orvek::sigismember(&self->signal->shared_pending.signal, SIGUSR1));
        EXPECT_TRUE(orvek::sigismember(&self->signal->shared_pending.signal, SIGUSR2));
        EXPECT_EQ(orvek::close_fd(unsigned(fd)), 0);
    });
}

// ---- capget and capset ---------------------------------------------------------

TEST_F(SignalCalls, CapgetAndCapsetVersions)
{
    run_to_end([] {
        orvek::user_cap_header h{0x12345678, 0};
        put(UBASE, h);
        // With an unknown version and no data pointer the call succeeds and writes the version it
        // prefers into the header. The header therefore has to be stored again before the next
        // case, which passes a data pointer and fails.
        EXPECT_EQ(call(orvek::sys_capget, UBASE, 0), 0) << "a probe";
        EXPECT_EQ(get<orvek::user_cap_header>(UBASE).version, orvek::_ORVEK_CAPABILITY_VERSION_3);
        put(UBASE, h);
        EXPECT_EQ(call(orvek::sys_capget, UBASE, UBASE + 64), -EINVAL);

        // Version 1: one record, capabilities 32-40 invisible.
        std::vector<unsigned char> mark(24, 0xcc);
        // Covers two records of 12 bytes each, so a write beyond the first one would show.
        ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(UBASE + 64), mark.data(), 24), 0u);
        put(UBASE, orvek::user_cap_header{orvek::_ORVEK_CAPABILITY_VERSION_1, 0});
        EXPECT_EQ(call(orvek::sys_capget, UBASE, UBASE + 64), 0);
        auto d = get<orvek::user_cap_data>(UBASE + 64);
        EXPECT_EQ(d.effective, 0xffffffffu);
        EXPECT_EQ(get<orvek::u32>(UBASE + 64 + 12), 0xccccccccu) << "only 12 bytes";
        put(UBASE, orvek::user_cap_header{orvek::_ORVEK_CAPABILITY_VERSION_3, 0});
        EXPECT_EQ(call(orvek::sys_capget, UBASE, UBASE + 64), 0);
        // The second record starts at 64 + 12 = 76 and carries capabilities 32 to 40: nine bits,
        // 0x1ff.
        EXPECT_EQ(get<orvek::user_cap_data>(UBASE + 76).permitted, 0x1ffu);
        put(UBASE, orvek::user_cap_header{orvek::_ORVEK_CAPABILITY_VERSION_3, -1});
        EXPECT_EQ(call(orvek::sys_capget, UBASE, UBASE + 64), -EINVAL);
        put(UBASE, orvek::user_cap_header{orvek::_ORVEK_CAPABILITY_VERSION_3, 99999});
        EXPECT_EQ(call(orvek::sys_capget, UBASE, UBASE + 64), -ESRCH);

        // capset: only the caller's own sets; bits above 40 are dropped.
        put(UBASE, orvek::user_cap_header{orvek::_ORVEK_CAPABILITY_VERSION_3, 1});
        EXPECT_EQ(call(orvek::sys_capset, UBASE, UBASE + 64), -EPERM);
        // Each record is effective, permitted, inheritable, low word first. The effective set asks
        // for bit 5, CAP_KILL, and the whole high word.
        orvek::user_cap_data data[2] = {{0x20, 0xffffffff, 0}, {0xffffffff, 0xffffffff, 0}};
        put(UBASE + 64, data);
        put(UBASE, orvek::user_cap_header{orvek::_ORVEK_CAPABILITY_VERSION_3, 0});
        EXPECT_EQ(call(orvek::sys_capset, UBASE, UBASE + 64), 0);
        const orvek::cred* c = orvek::current_cred();
        EXPECT_EQ(c->cap_permitted, orvek::CAP_VALID_MASK);
        // The high word is cut from 0xffffffff to 0x1ff and joined to the low word 0x20, which
        // leaves CAP_SYS_ADMIN out of the effective set although it is permitted.
        EXPECT_EQ(c->cap_effective, 0x1ff00000020ull);
        EXPECT_TRUE(orvek::capable(orvek::CAP_KILL));
        EXPECT_FALSE(orvek::capable(orvek::CAP_SYS_ADMIN));
        // Raising the permitted set is refused.
        orvek::user_cap_data drop[2] = {{0, 0, 0}, {0, 0, 0}};
        // Gives up every set first, so that the earlier data, accepted a moment ago, now asks for
        // more than is permitted.
        put(UBASE + 64, drop);
        EXPECT_EQ(call(orvek::sys_capset, UBASE, UBASE + 64), 0);
        put(UBASE + 64, data);
        EXPECT_EQ(call(orvek::sys_capset, UBASE, UBASE + 64), -EPERM);
    });
}

TEST_F(SignalCalls, CapabilityChecksRecordTheUseOfPrivilege)
{
    run_to_end([] {
        orvek::task_struct* self = orvek::current;
        // Cleared first so that the flag can only come from the checks below. has_capability
        // merely asks, while capable counts as using the privilege and marks the task.
        self->flags &= ~orvek::PF_SUPERPRIV;
        EXPECT_TRUE(orvek::has_capability(self, orvek::CAP_SYS_ADMIN));
        EXPECT_EQ(self->flags & orvek::PF_SUPERPRIV, 0u);
        EXPECT_TRUE(orvek::capable(orvek::CAP_SYS_ADMIN));
        EXPECT_NE(self->flags & orvek::PF_SUPERPRIV, 0u);
    });
}

// The rule across nested namespaces.
TEST(CapabilityRule, NamespacesAndTheirOwners)
{
    // Builds a chain of three namespaces, from the initial one to child to grandchild. The objects
    // are passed straight to the rule, so no task or fixture is needed.
    orvek::user_namespace child{};
    child.parent = &orvek::init_user_ns;
    child.owner = 1000;
    child.level = 1;
    orvek::user_namespace grandchild{};
    grandchild.parent = &child;
    grandchild.owner = 2000;
    grandchild.level = 2;
    orvek::cred c{};
    c.user_ns = &orvek::init_user_ns;
    c.euid = 1000;
    // With no effective capabilities, any success below comes from ownership alone.
    c.cap_effective = 0;
    EXPECT_EQ(orvek::cap_capable(&c, &child, orvek::CAP_SYS_ADMIN, 0), 0) << "the creator owns it";
    // User 1000 does not own the grandchild. The check climbs to its parent, which that user
    // created from the namespace of the credentials.
    EXPECT_EQ(orvek::cap_capable(&c, &grandchild, orvek::CAP_SYS_ADMIN, 0), 0) << "and what it holds";
    // Ownership gives nothing in the namespace the credentials themselves belong to; there the
    // effective bit decides.
    EXPECT_EQ(orvek::cap_capable(&c, &orvek::init_user_ns, orvek::CAP_SYS_ADMIN, 0), -EPERM);
    c.euid = 1001;
    EXPECT_EQ(orvek::cap_capable(&c, &child, orvek::CAP_SYS_ADMIN, 0), -EPERM);
    // Credentials of the child never reach its parent, even with the bit.
    orvek::cred inner{};
    inner.user_ns = &child;
    inner.cap_effective = orvek::CAP_VALID_MASK;
    EXPECT_EQ(orvek::cap_capable(&inner, &orvek::init_user_ns, orvek::CAP_KILL, 0), -EPERM);
    EXPECT_EQ(orvek::cap_capable(&inner, &child, orvek::CAP_KILL, 0), 0);
}

TEST_F(SignalCalls, CapabilityPrctlOptions)
{
    run_to_end([] {
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_SET_SECUREBITS, 0x100, 0, 0, 0), -EPERM);
        // Once this lock is set, neither clearing it nor changing the keep-capabilities setting is
        // allowed, as the next two calls show.
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_SET_SECUREBITS, orvek::SECURE_KEEP_CAPS_LOCKED, 0, 0, 0), 0);
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_SET_SECUREBITS, 0, 0, 0, 0), -EPERM) << "a lock stays";
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_SET_KEEPCAPS, 1, 0, 0, 0), -EPERM);
        // The last capability is 40, so 41 is the first invalid number.
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_CAPBSET_READ, 41, 0, 0, 0), -EINVAL);
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_CAPBSET_DROP, orvek::CAP_SYS_BOOT, 0, 0, 0), 0);
        // The 0 here is an answer, not a success code: the capability is no longer in the bounding
        // set.
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_CAPBSET_READ, orvek::CAP_SYS_BOOT, 0, 0, 0), 0);
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_CAP_AMBIENT, orvek::PR_CAP_AMBIENT_RAISE, orvek::CAP_KILL, 0, 0),
                  -EPERM)
            << "only permitted, not inheritable";
        // The trailing 1 is an unused argument, and unused arguments must be zero.
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_CAP_AMBIENT, orvek::PR_CAP_AMBIENT_CLEAR_ALL, 1, 0, 0), -EINVAL);
        // ENOSYS marks an option this function does not handle, as distinct from a refused one.
        EXPECT_EQ(orvek::cap_task_prctl(99, 0, 0, 0, 0), -ENOSYS);
        // Without CAP_SETPCAP the drop is refused before its argument is seen.
        orvek::cred* c = orvek::prepare_creds();
        c->cap_effective = 0;
        orvek::commit_creds(c);
        EXPECT_EQ(orvek::cap_task_prctl(orvek::PR_CAPBSET_DROP, 41, 0, 0, 0), -EPERM);
    });
}

// ---- Register sets ------------------------------------------------------------

int fill_words(orvek::task_struct*, const orvek::user_regset*, orvek::membuf to)
{
    // Fills everything but the last 8 bytes.
    size_t n = to.left > 8 ? to.left - 8 : 0;
    // For a request of 32 bytes this fills 24 and returns 8, the count left unfilled, which is how
    // a read operation reports its length. Requests of 8 bytes or less get nothing.
    std::memset(to.p, 0x5a, n);
    return int(to.left - n);
}

int fail_read(orvek::task_struct*, const orvek::user_regset*, orvek::membuf) { return -EIO; }

TEST_F(SignalCalls, RegisterSetsAreFetchedUpToTheirSize)
{
    run_to_end([] {
        orvek::user_regset set{};
        set.regset_get = fill_words;
        set.n = 8;
        set.size = 4;
        unsigned char buf[64];
        std::memset(buf, 0, sizeof buf);
        // The set holds 8 * 4 = 32 bytes, so the request for 64 is cut to 32. The operation leaves
        // 8 of them, giving 24.
        EXPECT_EQ(orvek::regset_get(orvek::current, &set, 64, buf), 24) << "limited to 32, 8 left";
        EXPECT_EQ(buf[23], 0x5a);
        EXPECT_EQ(buf[24], 0);
        EXPECT_EQ(orvek::regset_get(orvek::current, &set, 0, buf), 0);
        orvek::user_regset_view view{"test", &set, 1, 0, 0, 0};
        std::vector<unsigned char> mark(32, 0x11);
        ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(UBASE), mark.data(), 32), 0u);
        EXPECT_EQ(orvek::copy_regset_to_user(orvek::current, &view, 0, 0, 32, reinterpret_cast<void __user*>(UBASE)), 0);
        EXPECT_EQ(get<unsigned char>(UBASE + 23), 0x5a);
        EXPECT_EQ(get<unsigned char>(UBASE + 24), 0x11) << "only the filled bytes are copied";
        EXPECT_EQ(orvek::copy_regset_to_user(orvek::current, &view, 0, 0, 0, reinterpret_cast<void __user*>(UBASE)), 0)
            << "a size of 0 copies nothing";
        // The whole set (24 filled bytes) does not fit below the end of the
        // user pages.
        EXPECT_EQ(orvek::copy_regset_to_user(orvek::current, &view, 0, 0, 32,
                                             reinterpret_cast<void __user*>(UBASE + 4 * 4096 - 8)),
                  -EFAULT);
        orvek::user_regset none{};
        none.n = 4;
        none.size = 4;
        // A set without a read operation is refused before the buffer matters.
        EXPECT_EQ(orvek::regset_get(orvek::current, &none, 16, buf), -EOPNOTSUPP);
        orvek::user_regset_view none_view{"test", &none, 1, 0, 0, 0};
        EXPECT_EQ(orvek::copy_regset_to_user(orvek::current, &none_view, 0, 0, 16,
                                             reinterpret_cast<void __user*>(UBASE)),
                  -EOPNOTSUPP);
        // A failing read operation: its error, and the buffer is not kept.
        orvek::user_regset failing{};
        failing.regset_get = fail_read;
        failing.n = 4;
        failing.size = 4;
        // A value that is not null, so that finding null afterwards proves the call reset the
        // pointer on failure.
        void* data = reinterpret_cast<void*>(1);
        EXPECT_EQ(orvek::regset_get_alloc(orvek::current, &failing, 16, &data), -EIO);
        EXPECT_EQ(data, nullptr);
        // Of the 16 bytes asked for, 8 are filled: byte 7 is the last one with the pattern and
        // byte 8 the first still zero.
        EXPECT_GT(orvek::regset_get_alloc(orvek::current, &set, 16, &data), 0);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(static_cast<unsigned char*>(data)[7], 0x5a);
        EXPECT_EQ(static_cast<unsigned char*>(data)[8], 0) << "the new buffer is zeroed";
        // On success the buffer belongs to the caller, who has to free it.
        orvek::kvfree(data);
    });
}

}  // namespace
