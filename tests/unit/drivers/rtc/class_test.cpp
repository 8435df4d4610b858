// The RTC class on a clock model in virtual time (fake_clock.h): timers
// started and cancelled at random are checked against a priority-queue
// model; alarms, update and periodic events, registration, the start-year
// extension and hctosys by cases.
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/rtc.h>
#include <orvek/timekeeping.h>

#include "fake_clock.h"
#include "rtc_core.h"
#include "support/console_capture.h"

namespace {

using namespace orvek;
using rtc_test::fake_clock;
using rtc_test::T0;
using rtc_test::settle;
using rtc_test::advance;

// Each timer's callback records which timer fired and when, on the clock.
struct fire_log {
    fake_clock* clock = nullptr;
    std::vector<std::pair<int, long long>> fired;
};
fire_log* current_log;

struct test_timer {
    rtc_timer t{};
    int index = 0;
};
test_timer test_timers[6];

// A timer's own callback by its index.
template <int I>
void record_fire_of(rtc_device*)
{
    current_log->fired.push_back({I, current_log->clock->now()});
}
void (*const fire_fns[6])(rtc_device*) = {record_fire_of<0>, record_fire_of<1>, record_fire_of<2>,
                                           record_fire_of<3>, record_fire_of<4>, record_fire_of<5>};

// The model: queued timers by (expiry, insertion order), as the queue
// orders equal expiries.
struct queue_model {
    std::map<std::pair<long long, unsigned long long>, int> queue;
    std::map<int, std::pair<long long, unsigned long long>> key_of;
    std::map<int, long long> period_of;
    unsigned long long seq = 0;
    std::vector<std::pair<int, long long>> fired;

    void add(int k, long long expiry)
    {
        auto key = std::make_pair(expiry, seq++);
        queue[key] = k;
        key_of[k] = key;
    }
    void remove(int k)
    {
        auto it = key_of.find(k);
        if (it == key_of.end())
            return;
        queue.erase(it->second);
        key_of.erase(it);
    }
    // Fires everything due by `now`: at its own second, or at `late` for
    // timers that were due before the clock could be told.
    void run(long long now, long long late)
    {
        while (!queue.empty() && queue.begin()->first.first <= now) {
            auto [key, k] = *queue.begin();
            queue.erase(queue.begin());
            key_of.erase(k);
            fired.push_back({k, std::max(key.first, late)});
            if (period_of[k])
                add(k, key.first + period_of[k]);
        }
    }
    bool empty() const { return queue.empty(); }
    long long earliest() const { return queue.begin()->first.first; }
};

class RtcClass : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(rtc_class, nullptr); }
};

TEST_F(RtcClass, RandomTimersFireAtTheirTimesAndTheHardwareAlarmIsTheEarliest)
{
    for (unsigned seed : {1u, 2u, 3u}) {
        fake_clock f;
        ASSERT_EQ(f.add(), 0);
        fire_log log;
        log.clock = &f;
        current_log = &log;
        queue_model model;
        for (int k = 0; k < 6; k++)
            rtc_timer_init(&test_timers[k].t, fire_fns[k], f.rtc);
        std::mt19937 rng(seed);
        for (int step = 0; step < 150; step++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
            int k = int(rng() % 6);
            s64 now = f.now();
            switch (rng() % 4) {
            case 0:
            case 1: {
                s64 expiry = now + s64(rng() % 12) - 2;  // some already past
                s64 period = rng() % 3 == 0 ? s64(1 + rng() % 4) : 0;
                model.remove(k);
                model.period_of[k] = period;
                model.add(k, expiry);
                ASSERT_EQ(rtc_timer_start(f.rtc, &test_timers[k].t, expiry * NSEC_PER_SEC, period * NSEC_PER_SEC), 0);
                settle(f);
                model.run(now, now);
                break;
            }
            case 2:
                model.remove(k);
                rtc_timer_cancel(f.rtc, &test_timers[k].t);
                settle(f);
                break;
            default:
                advance(f, s64(rng() % 3000));
                model.run(f.now(), 0);
                break;
            }
            ASSERT_EQ(log.fired, model.fired);
            if (model.empty()) {
                EXPECT_FALSE(f.irq_enabled) << "an empty queue leaves the alarm off";
            } else {
                EXPECT_TRUE(f.irq_enabled);
                EXPECT_EQ(rtc_tm_to_time64(&f.hw.time), model.earliest()) << "the hardware holds the earliest timer";
            }
            for (int j = 0; j < 6; j++)
                EXPECT_EQ(test_timers[j].t.enabled != 0, model.key_of.count(j) == 1) << "timer " << j;
        }
        EXPECT_GT(model.fired.size(), 20u) << "the sequence fired timers";
        for (auto& t : test_timers)
            rtc_timer_cancel(f.rtc, &t.t);
        current_log = nullptr;
    }
}

TEST_F(RtcClass, AnAlarmForTheCurrentSecondFiresAtOnceThroughTheWork)
{
    fake_clock f;
    ASSERT_EQ(f.add(), 0);
    rtc_wkalrm alarm = {};
    alarm.enabled = 1;
    rtc_time64_to_tm(f.now(), &alarm.time);
    f.rtc->irq_data = 0;
    ASSERT_EQ(rtc_set_alarm(f.rtc, &alarm), 0);
    settle(f);
    EXPECT_EQ(f.rtc->irq_data, (1ul << 8) | RTC_IRQF | RTC_AF);
    EXPECT_FALSE(f.rtc->aie_timer.enabled) << "fired and done";

    // One in 3 s fires from the hardware's interrupt; reading it back never
    // asks the hardware.
    f.rtc->irq_data = 0;
    rtc_time64_to_tm(f.now() + 3, &alarm.time);
    ASSERT_EQ(rtc_set_alarm(f.rtc, &alarm), 0);
    rtc_wkalrm back;
    f.hw.time.tm_hour = 0;
    ASSERT_EQ(rtc_read_alarm(f.rtc, &back), 0);
    EXPECT_EQ(back.enabled, 1);
    EXPECT_EQ(rtc_tm_to_time64(&back.time), rtc_tm_to_time64(&alarm.time));
    f.hw.time = alarm.time;
    advance(f, 2000);
    EXPECT_EQ(f.rtc->irq_data, 0ul);
    advance(f, 1000);
    EXPECT_EQ(f.rtc->irq_data, (1ul << 8) | RTC_IRQF | RTC_AF);

    // A disabled alarm is only stored.
    alarm.enabled = 0;
    rtc_time64_to_tm(f.now() + 10, &alarm.time);
    ASSERT_EQ(rtc_set_alarm(f.rtc, &alarm), 0);
    EXPECT_FALSE(f.rtc->aie_timer.enabled);
    ASSERT_EQ(rtc_alarm_irq_enable(f.rtc, 1), 0);
    EXPECT_TRUE(f.rtc->aie_timer.enabled);
    EXPECT_EQ(rtc_tm_to_time64(&f.hw.time), f.now() + 10);
    ASSERT_EQ(rtc_alarm_irq_enable(f.rtc, 0), 0);
    EXPECT_FALSE(f.irq_enabled);
}

TEST_F(RtcClass, UpdateEventsComeFromTheAlarmOncePerSecond)
{
    fake_clock f;
    ASSERT_EQ(f.add(), 0);
    f.rtc->irq_data = 0;
    ASSERT_EQ(rtc_update_irq_enable(f.rtc, 1), 0);
    EXPECT_EQ(rtc_tm_to_time64(&f.hw.time), f.now() + 1);
    advance(f, 3000);
    EXPECT_EQ(f.rtc->irq_data >> 8, 3ul) << "one a second";
    EXPECT_EQ(f.rtc->irq_data & 0xff, RTC_IRQF | RTC_UF);

    // Setting the time turns them off and on again around the write.
    rtc_time tm;
    rtc_time64_to_tm(T0 + 1000, &tm);
    ASSERT_EQ(rtc_set_time(f.rtc, &tm), 0);
    EXPECT_TRUE(f.rtc->uie_rtctimer.enabled);
    EXPECT_EQ(rtc_tm_to_time64(&f.hw.time), T0 + 1001);
    ASSERT_EQ(rtc_update_irq_enable(f.rtc, 0), 0);
    EXPECT_FALSE(f.irq_enabled);

    // A clock without an alarm has no update events either.
    fake_clock g;
    g.ops.set_alarm = nullptr;
    ASSERT_EQ(g.add(), 0);
    EXPECT_FALSE(test_bit(RTC_FEATURE_ALARM, &g.rtc->features));
    EXPECT_EQ(rtc_update_irq_enable(g.rtc, 1), -EINVAL);
    rtc_wkalrm alarm = {};
    EXPECT_EQ(rtc_read_alarm(g.rtc, &alarm), -EINVAL);
    EXPECT_EQ(rtc_set_alarm(g.rtc, &alarm), -EINVAL);
}

TEST_F(RtcClass, PeriodicEventsCountThePeriodsThatPassed)
{
    fake_clock f;
    ASSERT_EQ(f.add(), 0);
    EXPECT_EQ(f.rtc->irq_freq, 1);
    EXPECT_EQ(f.rtc->max_user_freq, 64);
    struct {
        int hz;
        int result;
    } freqs[] = {{0, -EINVAL}, {-1, -EINVAL}, {8193, -EINVAL}, {1, 0}, {8192, 0}, {64, 0}};
    for (auto& c : freqs)
        EXPECT_EQ(rtc_irq_set_freq(f.rtc, c.hz), c.result) << c.hz;
    EXPECT_EQ(f.rtc->irq_freq, 64);

    f.rtc->irq_data = 0;
    ASSERT_EQ(rtc_irq_set_state(f.rtc, 1), 0);
    usleep_range(1000000, 1000000);
    EXPECT_EQ(f.rtc->irq_data >> 8, 64ul) << "64 Hz for a second";
    EXPECT_EQ(f.rtc->irq_data & 0xff, RTC_IRQF | RTC_PF);
    ASSERT_EQ(rtc_irq_set_state(f.rtc, 0), 0);
    EXPECT_FALSE(hrtimer_active(&f.rtc->pie_timer));

    // A timer that fell 3 periods behind records one event counting 3.
    f.rtc->irq_data = 0;
    ktime_t period = NSEC_PER_SEC / 64;
    f.rtc->pie_timer.node.expires = ktime_get() - 2 * period;
    EXPECT_EQ(f.rtc->pie_timer.callback(&f.rtc->pie_timer), HRTIMER_RESTART);
    EXPECT_EQ(f.rtc->irq_data, (3ul << 8) | RTC_IRQF | RTC_PF);
}

TEST_F(RtcClass, ProgrammingErrorsDropTheTimerAfterFourTries)
{
    fake_clock f;
    ASSERT_EQ(f.add(), 0);
    rtc_timer a, b;
    rtc_timer_init(&a, nullptr, f.rtc);
    rtc_timer_init(&b, nullptr, f.rtc);
    // Starting one the hardware refuses returns the error and leaves it out.
    f.set_alarm_error = -EIO;
    EXPECT_EQ(rtc_timer_start(f.rtc, &a, (f.now() + 5) * NSEC_PER_SEC, 0), -EIO);
    EXPECT_FALSE(a.enabled);
    f.set_alarm_error = 0;

    // b is due now, a later; the hardware refuses a: after four attempts
    // the work drops it and says so.
    ASSERT_EQ(rtc_timer_start(f.rtc, &a, (f.now() + 5) * NSEC_PER_SEC, 0), 0);
    test_support::console_capture console;
    f.set_alarm_error = -EIO;
    f.set_alarm_calls = 0;
    ASSERT_EQ(rtc_timer_start(f.rtc, &b, f.now() * NSEC_PER_SEC, 0), 0) << "due at once: -ETIME goes to the work";
    settle(f);
    EXPECT_FALSE(b.enabled);
    EXPECT_FALSE(a.enabled);
    EXPECT_EQ(f.set_alarm_calls, 4);
    EXPECT_TRUE(console.has("__rtc_set_alarm: err=-5")) << test_support::console_text;
    EXPECT_FALSE(f.irq_enabled) << "nothing left: the alarm is off";
    f.set_alarm_error = 0;
}

TEST_F(RtcClass, ReadsAndWritesCheckTheTimeAndTheDriverGoingAway)
{
    fake_clock f;
    ASSERT_EQ(f.add(), 0);
    rtc_time tm;
    ASSERT_EQ(rtc_read_time(f.rtc, &tm), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), T0);
    f.read_time_error = -EIO;
    EXPECT_EQ(rtc_read_time(f.rtc, &tm), -EIO);
    f.read_time_error = 0;

    rtc_time bad = tm;
    bad.tm_mon = 12;
    EXPECT_EQ(rtc_set_time(f.rtc, &bad), -EINVAL);
    rtc_wkalrm alarm = {.enabled = 1, .pending = 0, .time = bad};
    EXPECT_EQ(rtc_set_alarm(f.rtc, &alarm), -EINVAL);

    // A known range refuses times outside it.
    f.rtc->range_min = 0;
    f.rtc->range_max = T0 + 100;
    rtc_time64_to_tm(T0 + 101, &tm);
    EXPECT_EQ(rtc_set_time(f.rtc, &tm), -ERANGE);
    alarm.time = tm;
    EXPECT_EQ(rtc_set_alarm(f.rtc, &alarm), -ERANGE);
    rtc_time64_to_tm(T0 + 100, &tm);
    EXPECT_EQ(rtc_set_time(f.rtc, &tm), 0);

    // A clock without set_time, read_offset or set_offset.
    f.ops.set_time = nullptr;
    EXPECT_EQ(rtc_set_time(f.rtc, &tm), -EINVAL);
    long offset;
    EXPECT_EQ(rtc_read_offset(f.rtc, &offset), -EINVAL);
    EXPECT_EQ(rtc_set_offset(f.rtc, 5), -EINVAL);
    EXPECT_FALSE(test_bit(RTC_FEATURE_CORRECTION, &f.rtc->features));

    // The parent unbinds while a holder keeps the clock: every call fails
    // with -ENODEV.
    get_device(&f.rtc->dev);
    rtc_device* held = f.rtc;
    devres_release_all(&f.pdev->dev);
    EXPECT_EQ(held->ops, nullptr);
    EXPECT_EQ(rtc_read_time(held, &tm), -ENODEV);
    EXPECT_EQ(rtc_set_time(held, &tm), -ENODEV);
    EXPECT_EQ(rtc_set_alarm(held, &alarm), -ENODEV);
    EXPECT_EQ(rtc_read_alarm(held, &alarm), -ENODEV);
    EXPECT_EQ(rtc_read_offset(held, &offset), -ENODEV);
    EXPECT_EQ(rtc_class_open(dev_name(&held->dev)), nullptr) << "no longer in the class";
    put_device(&held->dev);
}

TEST_F(RtcClass, RegistrationChecksOpsTakesOverTheAlarmAndNamesByAlias)
{
    // No operations: -EINVAL.
    {
        fake_clock f;
        f.allocate();
        f.rtc->ops = nullptr;
        EXPECT_EQ(__devm_rtc_register_device(nullptr, f.rtc), -EINVAL);
    }
    // With set_offset the correction feature is set.
    {
        fake_clock f;
        f.ops.set_offset = [](device*, long) { return 0; };
        ASSERT_EQ(f.add(), 0);
        EXPECT_TRUE(test_bit(RTC_FEATURE_CORRECTION, &f.rtc->features));
        EXPECT_EQ(rtc_set_offset(f.rtc, 7), 0);
        rtc_device* found = rtc_class_open(dev_name(&f.rtc->dev));
        EXPECT_EQ(found, f.rtc);
        if (found)
            rtc_class_close(found);
    }
    // The alarm the hardware holds is queued without being written again;
    // a register holding only a time of day is completed to the next one.
    struct {
        bool without_date;
        s64 alarm_in;  // seconds from now
        bool enabled;
        bool queued;
        s64 expect_in;
    } cases[] = {
        {false, 100, true, true, 100},
        {false, 100, false, false, 100},
        {false, -100, true, false, -100},  // past: not queued
        {true, 100, true, true, 100},
        {true, -100, true, true, 86400 - 100},  // earlier today: tomorrow
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.alarm_in);
        fake_clock f;
        rtc_time64_to_tm(T0 + c.alarm_in, &f.hw.time);
        f.hw.enabled = c.enabled;
        f.alarm_without_date = c.without_date;
        ASSERT_EQ(f.add(), 0);
        EXPECT_EQ(f.set_alarm_calls, 0);
        EXPECT_EQ(f.rtc->aie_timer.enabled != 0, c.queued);
        EXPECT_EQ(f.rtc->aie_timer.node.expires, (T0 + c.expect_in) * NSEC_PER_SEC);
    }

    // Ids: the node's alias, the parent node's alias, else the lowest free.
    fake_clock a, b, c;
    ASSERT_EQ(a.add(of_find_node_by_path("/test-rtcs/aliased")), 0);
    EXPECT_STREQ(dev_name(&a.rtc->dev), "rtc5");
    ASSERT_EQ(b.add(of_find_node_by_path("/test-rtcs/bus")), 0);
    EXPECT_STREQ(dev_name(&b.rtc->dev), "rtc6");
    test_support::console_capture console;
    ASSERT_EQ(c.add(of_find_node_by_path("/test-rtcs/aliased")), 0);
    EXPECT_NE(std::string(dev_name(&c.rtc->dev)), "rtc5");
    EXPECT_TRUE(console.has("/aliases ID 5 not available")) << test_support::console_text;
}

TEST_F(RtcClass, AStartYearExtendsTheHardwareRange)
{
    // A 32-bit counter of seconds from 1970 and a start year of 2000: the
    // hardware's times before 2000 read one span later.
    fake_clock f;
    f.allocate(of_find_node_by_path("/test-rtcs/start-2000"));
    f.rtc->range_min = 0;
    f.rtc->range_max = 4294967295u;
    ASSERT_EQ(__devm_rtc_register_device(nullptr, f.rtc), 0);
    EXPECT_TRUE(f.rtc->set_start_time);
    EXPECT_EQ(f.rtc->start_secs, 946684800);
    EXPECT_EQ(f.rtc->offset_secs, s64(4294967296));

    struct {
        s64 hw;    // what the hardware holds
        s64 read;  // what the class reads
    } reads[] = {
        {946684800, 946684800},  // 2000-01-01: as it is
        {T0, T0},
        {946684799, 946684799 + s64(4294967296)},  // just before 2000: the next span
        {0, s64(4294967296)},
    };
    rtc_time tm;
    for (auto& r : reads) {
        f.set_now(r.hw);
        ASSERT_EQ(rtc_read_time(f.rtc, &tm), 0) << r.hw;
        EXPECT_EQ(rtc_tm_to_time64(&tm), r.read) << r.hw;
    }
    // Writing a time of the extended span stores the hardware's value;
    // one before the start year is refused.
    rtc_time64_to_tm(946684799 + s64(4294967296), &tm);
    ASSERT_EQ(rtc_set_time(f.rtc, &tm), 0);
    EXPECT_EQ(f.now(), 946684799);
    rtc_time64_to_tm(946684799, &tm);
    EXPECT_EQ(rtc_set_time(f.rtc, &tm), -ERANGE);

    // Without a known range the start year is ignored.
    fake_clock g;
    ASSERT_EQ(g.add(of_find_node_by_path("/test-rtcs/start-1990")), 0);
    EXPECT_FALSE(g.rtc->set_start_time);
    EXPECT_EQ(g.rtc->offset_secs, 0);
}

}  // namespace

namespace {

using rtc_test::fake_clock;
using rtc_test::T0;

TEST(RtcHctosys, Rtc0SetsTheSystemClockHalfASecondIntoItsTime)
{
    struct {
        s64 clock;      // the clock's time
        int read_error; // read_time's answer
        int result;     // the hctosys result kept for the attribute
    } cases[] = {
        {T0 + 50, 0, 0},
        {2147483647, 0, 0},
        {2147483648LL, 0, -ERANGE},
        {T0, -EIO, -EIO},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.clock);
        timespec64 before;
        ktime_get_real_ts64(&before);
        fake_clock f;
        f.set_now(c.clock);
        f.read_time_error = c.read_error;
        test_support::console_capture console;
        ASSERT_EQ(f.add(), 0);
        ASSERT_STREQ(dev_name(&f.rtc->dev), "rtc0") << "no other clock in this process";
        EXPECT_EQ(f.rtc->hctosys_ret, c.result);
        timespec64 after;
        ktime_get_real_ts64(&after);
        if (c.result == 0) {
            EXPECT_EQ(after.tv_sec, c.clock);
            EXPECT_GE(after.tv_nsec, NSEC_PER_SEC / 2);
            EXPECT_TRUE(console.has("setting system clock to")) << test_support::console_text;
        } else {
            EXPECT_LE(after.tv_sec - before.tv_sec, 1) << "the system clock stays";
        }
        if (c.read_error) {
            EXPECT_TRUE(console.has("hctosys: unable to read the hardware clock")) << test_support::console_text;
        }
    }
    // Any other name leaves the system clock alone.
    fake_clock first, second;
    ASSERT_EQ(first.add(), 0);
    second.set_now(T0 + 5000);
    ASSERT_EQ(second.add(), 0);
    EXPECT_STRNE(dev_name(&second.rtc->dev), "rtc0");
    EXPECT_NE(second.rtc->hctosys_ret, 0);
    EXPECT_LT(ktime_get_real_seconds(), T0 + 5000);
}

}  // namespace
