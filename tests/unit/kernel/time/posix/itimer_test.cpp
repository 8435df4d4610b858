// The interval timers and alarm through their system calls: rounding of
// the seconds alarm returns, reads of timers about to fire, the profiling
// timer's first tick, the null setting's one warning, and the real timer's
// reload when its signal is taken.
#include "lib/test_support.h"
#include "posix_support.h"
#include "timer_args.h"
#include "support/own_process.h"

namespace {

using namespace posix_test;
using orvek::s64;
using posix_timer_args::MS;

// The two user buffers sit 64 bytes apart, so the 16-byte records cannot overlap when one call
// takes both. They lie in the pages run_process maps at UBASE and can be used only inside its
// body.
constexpr unsigned long NEWVAL = UBASE;
constexpr unsigned long OLDVAL = UBASE + 64;

// Copied byte for byte to and from user memory, so the order counts: interval first, then value,
// each as 32-bit seconds and microseconds.
struct itimerval32 {
    orvek::s32 interval_sec, interval_usec, value_sec, value_usec;
};

// Takes the value before the interval, the reverse of the record's order. OLDVAL is passed each
// time, so a test can read the replaced setting there until the next getitimer overwrites it.
long setitimer(int which, orvek::s32 sec, orvek::s32 usec, orvek::s32 isec = 0, orvek::s32 iusec = 0)
{
    put(NEWVAL, itimerval32{isec, iusec, sec, usec});
    return call(orvek::sys_setitimer, unsigned(which), NEWVAL, OLDVAL);
}

itimerval32 getitimer(int which)
{
    EXPECT_EQ(call(orvek::sys_getitimer, unsigned(which), OLDVAL), 0);
    return get<itimerval32>(OLDVAL);
}

using Itimers = PosixTest;

TEST_F(Itimers, AlarmReturnsTheSecondsLeftRounded)
{
    run_process([] {
        // While blocked, the signal stays queued, and pending() can see that the alarm expired.
        set_disposition(SIGALRM, BLOCKED);
        struct {
            unsigned set;
            s64 wait_ms;
            long expect;
        } cases[] = {
            {5, 1300, 4},        // 3.7 s left: to nearest
            {5, 1700, 3},        // 3.3 s left
            {1, 800, 1},         // 0.2 s left: never 0 while pending
            {0x80000000u, 0, 0x7fffffff},  // taken as the largest
        };
        // The second alarm(0) both reads and cancels, so the next case starts with nothing armed
        // and its first call returns 0. In the first case 5 s less 1.3 s leaves 3.7 s, returned as
        // 4.
        for (const auto& c : cases) {
            EXPECT_EQ(call(orvek::sys_alarm, c.set), 0);
            advance_ns(c.wait_ms * MS);
            EXPECT_EQ(call(orvek::sys_alarm, 0), c.expect) << c.set << " after " << c.wait_ms;
        }
        EXPECT_EQ(call(orvek::sys_alarm, 0), 0) << "cancelled";
        EXPECT_FALSE(pending(SIGALRM));
        EXPECT_EQ(call(orvek::sys_alarm, 1), 0);
        advance_ns(1001 * MS);
        EXPECT_TRUE(pending(SIGALRM));
    });
}

TEST_F(Itimers, BadSettingsAndNumbers)
{
    run_process([] {
        // Microseconds must stay below one second, so 1000000 is the first value refused; the
        // third check applies the same limit to the interval.
        EXPECT_EQ(setitimer(0, 1, 1000000), -EINVAL);
        EXPECT_EQ(setitimer(0, -1, 0), -EINVAL);
        EXPECT_EQ(setitimer(0, 1, 0, 0, 1000000), -EINVAL);
        EXPECT_EQ(setitimer(3, 1, 0), -EINVAL);
        EXPECT_EQ(call(orvek::sys_getitimer, 3, OLDVAL), -EINVAL);
        // Only the four pages at UBASE are mapped, so this address faults.
        EXPECT_EQ(call(orvek::sys_getitimer, 0, 0xbffffff0), -EFAULT);
        EXPECT_EQ(call(orvek::sys_setitimer, 0, 0xbffffff0, 0), -EFAULT);
    });
}

TEST_F(Itimers, ARealTimerThatExpiredUnseenReadsOneMicrosecond)
{
    run_process([] {
        set_disposition(SIGALRM, BLOCKED);
        ASSERT_EQ(setitimer(0, 0, 2000), 0);
        // With interrupts off, time passes the 2 ms expiry but the timer cannot run. The read must
        // not give 0 then, because 0 means disarmed; enabling interrupts lets the expiry send its
        // signal.
        orvek::local_irq_disable();
        advance_ns(3 * MS);
        auto v = getitimer(0);
        orvek::local_irq_enable();
        EXPECT_EQ(v.value_sec, 0);
        EXPECT_EQ(v.value_usec, 1);
        EXPECT_TRUE(pending(SIGALRM));
        v = getitimer(0);
        EXPECT_EQ(v.value_usec, 0) << "expired";
    });
}

TEST_F(Itimers, ThePeriodicRealTimerReloadsWhenItsSignalIsTaken)
{
    run_process([] {
        set_disposition(SIGALRM, HANDLED);
        ASSERT_EQ(setitimer(0, 0, 5000, 0, 5000), 0);
        auto v = getitimer(0);
        EXPECT_EQ(v.value_usec, 5000);
        EXPECT_EQ(v.interval_usec, 5000);
        for (int i = 0; i < 3; ++i) {
            // Six milliseconds is longer than the 5 ms period, so each round meets an expiry,
            // provided that taking the previous signal started the timer again.
            advance_ns(6 * MS);
            orvek::kernel_siginfo info;
            EXPECT_EQ(take_signal(&info), SIGALRM) << i;
        }
        ASSERT_EQ(setitimer(0, 0, 0), 0);
        auto old = get<itimerval32>(OLDVAL);
        EXPECT_EQ(old.interval_usec, 5000);
        // Four full periods pass here, so a timer that was still armed would have left a signal.
        advance_ns(20 * MS);
        EXPECT_FALSE(pending(SIGALRM));
    });
}

TEST_F(Itimers, AOneMicrosecondProfilingTimerFiresAfterTheNextTick)
{
    run_process([] {
        set_disposition(SIGPROF, BLOCKED);
        ASSERT_EQ(setitimer(2, 0, 1), 0);
        auto v = getitimer(2);
        EXPECT_EQ(v.value_sec, 0);
        // The tick is 10000 microseconds, and the requested 1 is added to it. One tick of CPU time
        // falls short of 10001, two ticks exceed it.
        EXPECT_EQ(v.value_usec, 10001) << "a tick is added";
        advance_ns(orvek::TICK_PERIOD_NS);
        EXPECT_FALSE(pending(SIGPROF)) << "one tick of CPU time is not enough";
        advance_ns(orvek::TICK_PERIOD_NS);
        EXPECT_TRUE(pending(SIGPROF));
        v = getitimer(2);
        EXPECT_EQ(v.value_usec, 0) << "one-shot: off";
        // The virtual timer counts user time only: a kernel spin leaves it.
        ASSERT_EQ(setitimer(1, 0, 1), 0);
        advance_ns(5 * orvek::TICK_PERIOD_NS);
        EXPECT_FALSE(pending(SIGVTALRM));
        EXPECT_EQ(getitimer(1).value_usec, 10001);
        ASSERT_EQ(setitimer(1, 0, 0), 0);
    });
}

// The warning is given once in a boot: the case has a process of its own.
TEST_F(Itimers, ANullSettingDisarmsAndWarnsOnce)
{
    if (test_support::ran_in_own_process())
        return;
    run_process([] {
        set_disposition(SIGALRM, BLOCKED);
        libtest::log_capture log;
        ASSERT_EQ(setitimer(0, 10, 0), 0);
        // The null setting counts as all zeros: it stores the old 10 s setting and disarms the
        // timer.
        EXPECT_EQ(call(orvek::sys_setitimer, 0, 0, OLDVAL), 0);
        EXPECT_EQ(get<itimerval32>(OLDVAL).value_sec, 10);
        EXPECT_EQ(getitimer(0).value_sec, 0);
        EXPECT_EQ(call(orvek::sys_setitimer, 0, 0, 0), 0);
        const std::string warning = "calls setitimer() with new_value NULL pointer. Misfeature support will be removed";
        // The second search starts one past the first match and so finds only a repeat, which the
        // second null call would have caused.
        size_t first = log.text().find(warning);
        EXPECT_NE(first, std::string::npos);
        EXPECT_EQ(log.text().find(warning, first + 1), std::string::npos) << log.text();
    });
}

}  // namespace
