// Timer files in virtual time: counting expirations, lazy periodic re-arm,
// the settings reported back, cancel-on-set and the refused arguments.
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/eventfd.h>
#include <orvek/fcntl.h>
#include <orvek/syscalls.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/timerfd.h>

#include "anon_support.h"

namespace anontest {
namespace {

using TimerfdTest = AnonTest;

// Times in these tests are s64 nanoseconds. The 64 bits are needed: 7200 * SEC is 7.2 * 10^12.
constexpr s64 MS = 1000000;
constexpr s64 SEC = 1000000000;

// An interval of 0 makes a one-shot timer, and a value of 0 disarms the timer whatever the
// interval.
itimerspec64 timer_setting(s64 value_ns, s64 interval_ns)
{
    itimerspec64 t{};
    t.it_value = ns_to_timespec64(value_ns);
    t.it_interval = ns_to_timespec64(interval_ns);
    return t;
}

// Folds both parts into one number, so a comparison with 0 checks the seconds and the nanoseconds
// together.
s64 ns_of(const timespec64& ts) { return ts.tv_sec * SEC + ts.tv_nsec; }

// Moves the virtual clock instead of sleeping. The cast to u64 means ns must not be negative.
void advance(s64 ns) { host_time_advance_ns(u64(ns)); }

TEST_F(TimerfdTest, AOneShotTimerCountsOnce)
{
    const int fd = do_timerfd_create(CLOCK_MONOTONIC, 0);
    ASSERT_GE(fd, 0);
    itimerspec64 t = timer_setting(SEC, 0), old{};
    ASSERT_EQ(do_timerfd_settime(fd, 0, &t, &old), 0);
    // The file is blocking, so readiness is checked with poll; a read before the expiry would
    // wait.
    EXPECT_EQ(poll_of(fd), 0u);
    advance(3 * SEC);
    EXPECT_EQ(poll_of(fd), EPOLLIN);
    u64 v = 0;
    EXPECT_EQ(read_u64(fd, &v), 8);
    // Three seconds pass on a one-second timer, but without an interval there is a single
    // expiration to count.
    EXPECT_EQ(v, 1ull);
    // The read took the count back to zero, so the file is no longer ready.
    EXPECT_EQ(poll_of(fd), 0u);
    itimerspec64 cur{};
    ASSERT_EQ(do_timerfd_gettime(fd, &cur), 0);
    EXPECT_EQ(ns_of(cur.it_value), 0) << "disarmed after its one expiry";
    close(fd);
}

TEST_F(TimerfdTest, TenPeriodsReadAsTenAndThePhaseIsKept)
{
    const int fd = do_timerfd_create(CLOCK_MONOTONIC, int(TFD_NONBLOCK));
    ASSERT_GE(fd, 0);
    u64 v = 0;
    EXPECT_EQ(read_u64(fd, &v), -EAGAIN) << "not armed";
    itimerspec64 t = timer_setting(100 * MS, 100 * MS), old{};
    ASSERT_EQ(do_timerfd_settime(fd, 0, &t, &old), 0);
    EXPECT_EQ(read_u64(fd, &v), -EAGAIN) << "armed, not expired";
    advance(SEC + 50 * MS);
    EXPECT_EQ(read_u64(fd, &v), 8);
    // 1050 ms have passed and the expirations fell at 100, 200 and so on up to 1000 ms, which
    // makes ten in one read.
    EXPECT_EQ(v, 10ull);
    itimerspec64 cur{};
    ASSERT_EQ(do_timerfd_gettime(fd, &cur), 0);
    EXPECT_EQ(ns_of(cur.it_interval), 100 * MS);
    EXPECT_GT(ns_of(cur.it_value), 0);
    // The next expiry is due at 1100 ms, 50 ms from now. A re-arm counted from the time of the
    // read would leave 100 ms instead.
    EXPECT_LE(ns_of(cur.it_value), 50 * MS) << "the next expiry keeps the period's phase";

    // Querying the setting re-arms too, and keeps the count for the reader.
    advance(320 * MS);
    ASSERT_EQ(do_timerfd_gettime(fd, &cur), 0);
    EXPECT_GT(ns_of(cur.it_value), 0);
    EXPECT_EQ(read_u64(fd, &v), 8);
    // The clock now stands at 1370 ms, so the expirations at 1100, 1200 and 1300 ms are new since
    // the last read. The gettime in between moved the timer on to 1400 ms without losing them.
    EXPECT_EQ(v, 3ull);
    close(fd);
}

TEST_F(TimerfdTest, SettingReportsTheOldSettingAndZeroDisarms)
{
    const int fd = do_timerfd_create(CLOCK_BOOTTIME, int(TFD_NONBLOCK));
    ASSERT_GE(fd, 0);
    itimerspec64 t = timer_setting(2 * SEC, 500 * MS), old{};
    ASSERT_EQ(do_timerfd_settime(fd, 0, &t, &old), 0);
    // A timer that was never set reports zeros as its old setting.
    EXPECT_EQ(ns_of(old.it_value), 0);
    EXPECT_EQ(ns_of(old.it_interval), 0);
    advance(SEC);
    itimerspec64 off = timer_setting(0, 0);
    ASSERT_EQ(do_timerfd_settime(fd, 0, &off, &old), 0);
    EXPECT_GT(ns_of(old.it_value), 0);
    // The old value is the time that was left, not the one first set: 2 s less the 1 s that has
    // passed. The interval is reported unchanged.
    EXPECT_LE(ns_of(old.it_value), SEC);
    EXPECT_EQ(ns_of(old.it_interval), 500 * MS);
    // Long enough for the first expiry at 2 s and several 500 ms periods after it, had the timer
    // stayed armed.
    advance(5 * SEC);
    u64 v = 0;
    EXPECT_EQ(read_u64(fd, &v), -EAGAIN) << "a disarmed timer never fires";
    itimerspec64 cur{};
    ASSERT_EQ(do_timerfd_gettime(fd, &cur), 0);
    EXPECT_EQ(ns_of(cur.it_value), 0);
    EXPECT_EQ(ns_of(cur.it_interval), 0);
    close(fd);
}

TEST_F(TimerfdTest, AnAbsoluteTimerExpiresAtItsTime)
{
    const int fd = do_timerfd_create(CLOCK_MONOTONIC, int(TFD_NONBLOCK));
    ASSERT_GE(fd, 0);
    // The value is a point on the monotonic clock, 300 ms from now. The steps below stop at 200
    // ms, before it, and at 350 ms, after it.
    itimerspec64 t = timer_setting(ktime_get() + 300 * MS, 0), old{};
    ASSERT_EQ(do_timerfd_settime(fd, int(TFD_TIMER_ABSTIME), &t, &old), 0);
    advance(200 * MS);
    EXPECT_EQ(poll_of(fd), 0u);
    advance(150 * MS);
    EXPECT_EQ(poll_of(fd), EPOLLIN);
    close(fd);
}

TEST_F(TimerfdTest, SettingTheClockCancelsACancelOnSetTimerOnce)
{
    const int fd = do_timerfd_create(CLOCK_REALTIME, int(TFD_NONBLOCK));
    // A second timer without the cancel flag, to show that setting the clock disturbs only the
    // timers that asked for it.
    const int plain = do_timerfd_create(CLOCK_REALTIME, int(TFD_NONBLOCK));
    ASSERT_GE(fd, 0);
    ASSERT_GE(plain, 0);
    // An hour ahead, so the 60 s jump below expires neither timer. Only a cancellation can make a
    // file ready.
    itimerspec64 t = timer_setting(ktime_get_real() + 3600 * SEC, 0), old{};
    ASSERT_EQ(do_timerfd_settime(fd, int(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET), &t, &old), 0);
    ASSERT_EQ(do_timerfd_settime(plain, int(TFD_TIMER_ABSTIME), &t, &old), 0);

    timespec64 now;
    ktime_get_real_ts64(&now);
    now.tv_sec += 60;
    ASSERT_EQ(do_settimeofday64(&now), 0);
    EXPECT_EQ(poll_of(fd), EPOLLIN) << "the set clock wakes the reader";
    EXPECT_EQ(poll_of(plain), 0u);
    u64 v = 0;
    // The cancellation takes the place of the count, and reporting it clears it, so the next read
    // finds nothing.
    EXPECT_EQ(read_u64(fd, &v), -ECANCELED);
    EXPECT_EQ(read_u64(fd, &v), -EAGAIN) << "reported once";

    // Set again while no reader looks: the next settime reports it and the
    // timer stays armed.
    now.tv_sec += 60;
    ASSERT_EQ(do_settimeofday64(&now), 0);
    // Computed after the clock was set, so it lies 7200 s ahead of the new time.
    itimerspec64 t2 = timer_setting(ktime_get_real() + 7200 * SEC, 0);
    // The error reports the cancellation, but the new setting is applied all the same: more than
    // 7000 s remain below, which the first setting of 3600 s could not give.
    EXPECT_EQ(do_timerfd_settime(fd, int(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET), &t2, &old), -ECANCELED);
    itimerspec64 cur{};
    ASSERT_EQ(do_timerfd_gettime(fd, &cur), 0);
    EXPECT_GT(cur.it_value.tv_sec, 7000);
    // The same call succeeds now, because the settime before it already reported the cancellation.
    EXPECT_EQ(do_timerfd_settime(fd, int(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET), &t2, &old), 0);
    close(fd);
    close(plain);
}

TEST_F(TimerfdTest, RefusedArguments)
{
    EXPECT_EQ(do_timerfd_create(2, 0), -EINVAL) << "process CPU time";
    EXPECT_EQ(do_timerfd_create(CLOCK_MONOTONIC, 0x1), -EINVAL);
    const int fd = do_timerfd_create(CLOCK_MONOTONIC, 0);
    ASSERT_GE(fd, 0);
    const int efd = int(call(sys_eventfd, 0));
    ASSERT_GE(efd, 0);
    struct row {
        const char* what;
        int fd;
        int flags;
        itimerspec64 t;
        int result;
    };
    itimerspec64 bad_ns = timer_setting(0, 0);
    // One more than the largest valid nanosecond value, 999999999.
    bad_ns.it_value.tv_nsec = 1000000000;
    // The value is zero, which would otherwise disarm the timer; the bad interval is refused even
    // so.
    itimerspec64 neg = timer_setting(0, 0);
    neg.it_interval.tv_sec = -1;
    const row rows[] = {
        {"a nanosecond value of 10^9", fd, 0, bad_ns, -EINVAL},
        {"a negative interval", fd, 0, neg, -EINVAL},
        {"unknown flags", fd, 0x4, timer_setting(SEC, 0), -EINVAL},
        {"no such descriptor", 300, 0, timer_setting(SEC, 0), -EBADF},
        {"not a timer file", efd, 0, timer_setting(SEC, 0), -EINVAL},
    };
    // The old setting is a new variable for each row, and no row arms the timer, so fd is still
    // unarmed after the loop.
    for (const row& r : rows) {
        itimerspec64 old{};
        EXPECT_EQ(do_timerfd_settime(r.fd, r.flags, &r.t, &old), r.result) << r.what;
    }
    itimerspec64 cur{};
    EXPECT_EQ(do_timerfd_gettime(efd, &cur), -EINVAL);
    EXPECT_EQ(do_timerfd_gettime(-1, &cur), -EBADF);
    u64 v = 0;
    // Seven bytes cannot hold the 8-byte count. The file is blocking and its timer unarmed, so the
    // size must be checked before any waiting or the test would hang.
    EXPECT_EQ(read_u64(fd, &v, 7), -EINVAL);
    close(fd);
    close(efd);
}

TEST_F(TimerfdTest, AlarmClocksNeedTheWakeAlarmCapability)
{
    const int alarm = do_timerfd_create(CLOCK_BOOTTIME_ALARM, int(TFD_NONBLOCK));
    ASSERT_GE(alarm, 0) << "the test runs with every capability";
    itimerspec64 t = timer_setting(SEC, 0), old{};
    ASSERT_EQ(do_timerfd_settime(alarm, 0, &t, &old), 0);
    advance(SEC + 20 * MS);
    u64 v = 0;
    EXPECT_EQ(read_u64(alarm, &v), 8);
    EXPECT_EQ(v, 1ull);

    // The capability is removed from a copy of the credentials, which takes effect only once
    // override_creds installs it.
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->cap_effective &= ~(1ull << CAP_WAKE_ALARM);
    const cred* saved = override_creds(c);
    EXPECT_EQ(do_timerfd_create(CLOCK_REALTIME_ALARM, 0), -EPERM);
    // This file was created while the capability was held, so the refusal shows that settime
    // checks it again for alarm clocks.
    EXPECT_EQ(do_timerfd_settime(alarm, 0, &t, &old), -EPERM);
    EXPECT_GE(do_timerfd_create(CLOCK_REALTIME, 0), 0);
    // The saved credentials go back first, so the task no longer runs on the copy when its
    // reference is dropped.
    revert_creds(saved);
    put_cred(c);
    close(alarm);
}

TEST_F(TimerfdTest, TheSystemCallsCopyBothTimeLayouts)
{
    const int fd = int(call(sys_timerfd_create, CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    ASSERT_GE(fd, 0);
    user_itimerspec64 u{};
    u.it_value.tv_sec = 5;
    u.it_interval.tv_nsec = 250000000;
    put(REC, u);
    EXPECT_EQ(call(sys_timerfd_settime, unsigned(fd), 0, REC, 0), 0) << "no old setting wanted";
    old_itimerspec32 o{};
    o.it_value.tv_sec = 1;
    put(REC, o);
    // Sets through the 32-bit layout what the 64-bit call set before, and receives the old setting
    // at REC + 0x40, clear of the 16-byte input at REC.
    EXPECT_EQ(call(sys_timerfd_settime32, unsigned(fd), 0, REC, REC + 0x40), 0);
    const auto prev32 = get<old_itimerspec32>(REC + 0x40);
    EXPECT_EQ(prev32.it_interval.tv_nsec, 250000000);
    EXPECT_EQ(prev32.it_value.tv_sec, 5) << "virtual time stands still between the calls";
    EXPECT_EQ(call(sys_timerfd_gettime32, unsigned(fd), REC + 0x80), 0);
    const auto cur32 = get<old_itimerspec32>(REC + 0x80);
    EXPECT_EQ(cur32.it_value.tv_sec, 1);
    EXPECT_EQ(cur32.it_value.tv_nsec, 0);
    // The second setting had no interval, so the 250 ms of the first one must be gone.
    EXPECT_EQ(cur32.it_interval.tv_nsec, 0);
    EXPECT_EQ(call(sys_timerfd_gettime, unsigned(fd), REC + 0x80), 0);
    // The 64-bit call reads back what the 32-bit call set, so both layouts act on the same timer.
    EXPECT_EQ(get<user_itimerspec64>(REC + 0x80).it_value.tv_sec, 1);
    // A user copy to or from this address fails, so both directions must give -EFAULT.
    EXPECT_EQ(call(sys_timerfd_gettime, unsigned(fd), 0xc0000000ul), -EFAULT);
    EXPECT_EQ(call(sys_timerfd_settime, unsigned(fd), 0, 0xc0000000ul, 0), -EFAULT);
    close(fd);
}

TEST_F(TimerfdTest, FdinfoShowsTheSetting)
{
    const int fd = do_timerfd_create(CLOCK_MONOTONIC, 0);
    ASSERT_GE(fd, 0);
    itimerspec64 t = timer_setting(ktime_get() + 2 * SEC, 3 * SEC + 5), old{};
    ASSERT_EQ(do_timerfd_settime(fd, int(TFD_TIMER_ABSTIME), &t, &old), 0);
    // The value was set as an absolute time but is shown as the time left. Virtual time does not
    // move between the calls, so exactly 2 s remain, and the 5 ns of the interval must survive as
    // well.
    EXPECT_EQ(fdinfo_of(fd),
              "clockid: 1\nticks: 0\nsettime flags: 01\nit_value: (2, 0)\nit_interval: (3, 5)\n");
    close(fd);
}

}  // namespace
}  // namespace anontest
