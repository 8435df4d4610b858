// The time-of-day system calls and the nanosecond sleeps, with a user page
// to copy through.
#include <orvek/arch/page.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/delay.h>
#include <orvek/ptrace.h>
#include <orvek/restart_block.h>
#include <orvek/uaccess.h>

#include "time_support.h"
#include "support/own_process.h"

namespace {

// Calls the time and sleep system calls directly, passing arguments in a hand-built register frame
// and copying data through one mapped user page. Tests that sleep run the call in a kernel thread
// while the test body plays the idle task, which lets virtual time pass until the thread sets its
// done flag. The wrapped capability check answers every query with this one flag; it is false at
// the start of each test, so a test that needs the right must set it.
bool privileged;

}  // namespace

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int cap) { return privileged; }

namespace {

constexpr unsigned long UBASE = 0x10000000;
// First address past the mapped page. A 4-byte access at UEND - 2 has two bytes inside and two
// outside, so the copy fails partway and gives -EFAULT.
constexpr unsigned long UEND = UBASE + orvek::PAGE_SIZE;

class TimeCalls : public time_test::TimeCore {
protected:
    void SetUp() override
    {
        TimeCore::SetUp();
        constexpr orvek::pte_t rw = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        pgdir = orvek::host_pgdir_alloc();
        ASSERT_EQ(orvek::host_user_map(pgdir, UBASE, orvek::PAGE_SIZE, rw), 0);
        // User copies resolve through the running task's directory, so a thread started by a test
        // has to set this for itself as well.
        orvek::current->thread.page_dir = pgdir;
        privileged = false;
    }
    void TearDown() override
    {
        orvek::current->thread.page_dir = 0;
        // Every test maps the same UBASE in a directory of its own; a translation left over from
        // this one would lead the next test to the old page.
        orvek::local_flush_tlb_all();
        privileged = false;
    }

    template <typename T>
    static void put(unsigned long addr, const T& v)
    {
        // A failed ASSERT only leaves this helper, not the calling test. It also needs a void
        // function, which is why get() uses EXPECT instead.
        ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(addr), &v, sizeof(v)), 0u);
    }
    template <typename T>
    static T get(unsigned long addr)
    {
        T v{};
        EXPECT_EQ(orvek::copy_from_user(&v, reinterpret_cast<const void __user*>(addr), sizeof(v)), 0u);
        return v;
    }
    static long call(long (*fn)(orvek::pt_regs*), unsigned long a0, unsigned long a1 = 0)
    {
        orvek::pt_regs regs = {};
        // The first two system call arguments travel in r3 and r4; the other registers stay zero.
        regs.gpr[3] = a0;
        regs.gpr[4] = a1;
        return fn(&regs);
    }

    unsigned long pgdir = 0;
};

TEST_F(TimeCalls, TimeReturnsTheSecondsAndMarksTheResultAsNoError)
{
    // Cleared before each call, so that finding it set afterwards proves that this call set it.
    orvek::current_thread_info()->flags &= ~orvek::TIF_NOERROR;
    long t = call(orvek::sys_time32, 0);
    EXPECT_EQ(t, long(orvek::s32(orvek::ktime_get_real_seconds())));
    EXPECT_TRUE(orvek::current_thread_info()->flags & orvek::TIF_NOERROR);
    orvek::current_thread_info()->flags &= ~orvek::TIF_NOERROR;
    EXPECT_EQ(call(orvek::sys_time32, UBASE), t);
    EXPECT_EQ(get<orvek::s32>(UBASE), t);
    EXPECT_EQ(call(orvek::sys_time32, UEND - 2), -EFAULT);
    // Four bytes from 0xbffffffe run across 0xc0000000, so this range is refused too.
    EXPECT_EQ(call(orvek::sys_time32, 0xbffffffe), -EFAULT);
}

TEST_F(TimeCalls, TimeAfter2038IsNegativeAndStillNoError)
{
    privileged = true;
    // 16 seconds past the signed 32-bit limit: 0x80000010 becomes -2147483632 as an s32. The flag
    // is what tells such a result from an error code.
    orvek::timespec64 later = {0x80000010ll, 0};
    ASSERT_EQ(orvek::do_settimeofday64(&later), 0);
    orvek::current_thread_info()->flags &= ~orvek::TIF_NOERROR;
    long t = call(orvek::sys_time32, 0);
    EXPECT_LT(t, 0);
    EXPECT_TRUE(orvek::current_thread_info()->flags & orvek::TIF_NOERROR);
}

TEST_F(TimeCalls, SettingTheTimeNeedsTheRightAndValidMicroseconds)
{
    put(UBASE, orvek::kernel_old_timeval{1800000000, 250000});
    EXPECT_EQ(call(orvek::sys_settimeofday, UBASE, 0), -EPERM);
    privileged = true;
    // One more than the largest valid microsecond count, 999999.
    put(UBASE, orvek::kernel_old_timeval{1800000000, 1000000});
    EXPECT_EQ(call(orvek::sys_settimeofday, UBASE, 0), -EINVAL);
    put(UBASE, orvek::kernel_old_timeval{1800000000, 250000});
    EXPECT_EQ(call(orvek::sys_settimeofday, UBASE, 0), 0);
    EXPECT_EQ(call(orvek::sys_gettimeofday, UBASE + 64, UBASE + 128), 0);
    auto tv = get<orvek::kernel_old_timeval>(UBASE + 64);
    EXPECT_EQ(tv.tv_sec, 1800000000);
    EXPECT_GE(tv.tv_usec, 250000);
    // The clock runs on between the two calls, so up to 10 ms of progress is accepted.
    EXPECT_LT(tv.tv_usec, 260000);
    EXPECT_EQ(call(orvek::sys_settimeofday, UEND - 4, 0), -EFAULT);
    EXPECT_EQ(call(orvek::sys_gettimeofday, UEND - 4, 0), -EFAULT);
}

// The first zone set of a boot, in a process of its own.
TEST_F(TimeCalls, OnlyTheFirstZoneSetWithoutATimeWarpsTheClock)
{
    if (test_support::ran_in_own_process())
        return;
    privileged = true;
    put(UBASE, orvek::timezone{60, 0});
    orvek::s64 before = orvek::ktime_get_real_seconds();
    EXPECT_EQ(call(orvek::sys_settimeofday, 0, UBASE), 0);
    // 60 minutes west is 60 * 60 = 3600 seconds, added to real time by the first call; the
    // identical second call moves nothing.
    EXPECT_EQ(orvek::ktime_get_real_seconds() - before, 3600);
    EXPECT_EQ(orvek::sys_tz.tz_minuteswest, 60);
    EXPECT_EQ(time_test::vdso_records[0].tz_minuteswest, 60);
    before = orvek::ktime_get_real_seconds();
    EXPECT_EQ(call(orvek::sys_settimeofday, 0, UBASE), 0);
    EXPECT_EQ(orvek::ktime_get_real_seconds() - before, 0);
    // One minute more than 15 hours.
    put(UBASE, orvek::timezone{901, 0});
    EXPECT_EQ(call(orvek::sys_settimeofday, 0, UBASE), -EINVAL);
    put(UBASE, orvek::timezone{0, 0});
    EXPECT_EQ(call(orvek::sys_settimeofday, 0, UBASE), 0);
}

TEST_F(TimeCalls, StimeSucceedsEvenWhenTheTimeIsRefused)
{
    // The same value serves both calls, so only the privilege decides between -EPERM and 0.
    put(UBASE, orvek::s32(-5));
    EXPECT_EQ(call(orvek::sys_stime32, UBASE), -EPERM);
    privileged = true;
    EXPECT_EQ(call(orvek::sys_stime32, UBASE), 0);  // a negative time is refused
    EXPECT_EQ(call(orvek::sys_stime32, UEND - 2), -EFAULT);
}

TEST_F(TimeCalls, AdjtimexReadsTheStateOfAnUnsynchronisedClock)
{
    EXPECT_EQ(call(orvek::sys_adjtimex_time32, UEND - 64), -EFAULT);
    put(UBASE, orvek::old_timex32{});
    EXPECT_EQ(call(orvek::sys_adjtimex_time32, UBASE), 5);
    auto tx = get<orvek::old_timex32>(UBASE);
    EXPECT_EQ(tx.status & 0x40, 0x40);
    EXPECT_EQ(tx.tolerance, 32768000);
    EXPECT_EQ(tx.tick, 10000);
}

TEST_F(TimeCalls, NanosleepRejectsBadRequests)
{
    // Nanoseconds must stay below one full second, so this is the smallest value that is too
    // large.
    put(UBASE, orvek::old_timespec32{0, 1000000000});
    EXPECT_EQ(call(orvek::sys_nanosleep_time32, UBASE, 0), -EINVAL);
    put(UBASE, orvek::old_timespec32{-1, 0});
    EXPECT_EQ(call(orvek::sys_nanosleep_time32, UBASE, 0), -EINVAL);
    EXPECT_EQ(call(orvek::sys_nanosleep_time32, UEND - 4, 0), -EFAULT);
}

TEST_F(TimeCalls, HrtimeoutOfZeroReturnsAtOnceWithTheTaskRunning)
{
    orvek::ktime_t zero = 0;
    // Callers set the sleeping state before the call; a zero timeout must undo it, or the task
    // would go on marked as asleep.
    orvek::__set_current_state(orvek::TASK_INTERRUPTIBLE);
    EXPECT_EQ(orvek::schedule_hrtimeout(&zero, orvek::HRTIMER_MODE_REL), 0);
    EXPECT_EQ(orvek::current->state, orvek::TASK_RUNNING);
}

TEST_F(TimeCalls, NanosleepSleepsItsTime)
{
    bool done;
    long ret = -1, zero = -1;
    orvek::ktime_t start = 0, end = 0;
    unsigned long dir = pgdir;
    spawn([&] {
        orvek::current->thread.page_dir = dir;
        // The timer may fire up to this much late, hence the 50000 in the upper bound below.
        orvek::current->timer_slack_ns = 50000;
        put(UBASE + 256, orvek::old_timespec32{0, 0});
        zero = call(orvek::sys_nanosleep_time32, UBASE + 256, 0);
        put(UBASE + 256, orvek::old_timespec32{0, 30000000});
        start = orvek::ktime_get();
        ret = call(orvek::sys_nanosleep_time32, UBASE + 256, 0);
        end = orvek::ktime_get();
    }, &done);
    // The thread writes to locals captured by reference, so the test must not return before done
    // is set.
    idle_until(&done);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(ret, 0);
    EXPECT_GE(end - start, 30000000);
    EXPECT_LE(end - start, 30000000 + 50000 + 8);
}

// A signal that arrives 10 ms into a 40 ms sleep.
struct signaller {
    // Must stay the first member: signal_task casts the timer's address straight to the enclosing
    // signaller.
    orvek::timer t;
    orvek::task_struct* task;
};

void signal_task(orvek::timer* t)
{
    orvek::task_struct* task = reinterpret_cast<signaller*>(t)->task;
    // Set before the wake-up, so the sleeper finds the signal pending when it runs.
    task->ti.flags |= orvek::TIF_SIGPENDING;
    orvek::wake_up_process(task);
}

TEST_F(TimeCalls, NanosleepCutShortWritesTheTimeLeftAndRestartsForTheRest)
{
    bool done;
    long first = -1, restarted = -1;
    orvek::old_timespec32 left = {};
    orvek::ktime_t start = 0, end = 0;
    unsigned long dir = pgdir;
    signaller sig;
    spawn([&] {
        orvek::task_struct* self = orvek::current;
        self->thread.page_dir = dir;
        // Without slack the total can be held to within 8 ns of the 40 ms.
        self->timer_slack_ns = 0;
        sig.task = self;
        orvek::timer_setup(&sig.t, signal_task, 0);
        orvek::mod_timer(&sig.t, orvek::jiffies + 1);
        put(UBASE + 512, orvek::old_timespec32{0, 40000000});
        start = orvek::ktime_get();
        // The time left goes to UBASE + 520, directly behind the 8-byte request at UBASE + 512.
        first = call(orvek::sys_nanosleep_time32, UBASE + 512, UBASE + 520);
        left = get<orvek::old_timespec32>(UBASE + 520);
        // The signal is handled; the restart call sleeps the rest.
        self->ti.flags &= ~orvek::TIF_SIGPENDING;
        restarted = self->restart_block.fn(&self->restart_block);
        end = orvek::ktime_get();
    }, &done);
    idle_until(&done);
    EXPECT_EQ(first, -orvek::ERESTART_RESTARTBLOCK);
    EXPECT_EQ(left.tv_sec, 0);
    EXPECT_GT(left.tv_nsec, 0);
    EXPECT_LT(left.tv_nsec, 40000000);
    EXPECT_EQ(restarted, 0);
    // Measured across both sleeps: cut at 10 ms, the restart must last about 30 ms, not another
    // 40.
    EXPECT_GE(end - start, 40000000);
    EXPECT_LE(end - start, 40000000 + 8);
}

TEST_F(TimeCalls, UsleepRangeWithMaxBelowMinStillSleepsTheMinimum)
{
    bool done;
    orvek::ktime_t start = 0, end = 0;
    spawn([&] {
        start = orvek::ktime_get();
        // The range is in microseconds, so the minimum of 2000 is the 2000000 ns checked below;
        // the smaller maximum must not shorten it.
        orvek::usleep_range_state(2000, 1000, orvek::TASK_UNINTERRUPTIBLE);
        end = orvek::ktime_get();
    }, &done);
    idle_until(&done);
    EXPECT_GE(end - start, 2000000);
}

}  // namespace
