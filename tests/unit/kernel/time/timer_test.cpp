// The timer wheel over a jiffies counter the test moves: placement and
// round-up per level, the clamp of very long time-outs, the 32-bit wrap, and
// the start/move/delete contract.
#include <vector>

#include <gtest/gtest.h>

#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/interrupt.h>
#include <orvek/timer.h>

namespace {

// The timer must stay the first member: record_run gets only the timer's address and casts it to
// the whole structure.
struct fired_timer {
    orvek::timer t;
    std::vector<unsigned long> runs;  // jiffies at each run
};

void record_run(orvek::timer* t)
{
    reinterpret_cast<fired_timer*>(t)->runs.push_back((unsigned long)orvek::jiffies);
}

class TimerWheel : public ::testing::Test {
protected:
    // Each test gets a fresh wheel, but jiffies stays where the previous test left it. Tests that
    // need a certain alignment or distance to the wrap call start_at themselves; the others work
    // relative to the current value.
    void SetUp() override { start_at(orvek::jiffies); }

    // Restarts the wheel with jiffies at j.
    void start_at(unsigned long j)
    {
        // Set before the wheel is initialised, so that init_timers already sees the new time.
        orvek::jiffies = j;
        orvek::init_timers();
    }

    // What the TIMER soft interrupt does after the tick moved jiffies to j.
    static void run_at(unsigned long j)
    {
        // The soft interrupt is raised and run by direct calls with interrupts off, so the timers
        // due at j have run when this returns. A j several jiffies ahead makes the wheel catch up
        // in one call.
        orvek::jiffies = j;
        orvek::local_irq_disable();
        orvek::raise_softirq_irqoff(orvek::TIMER_SOFTIRQ);
        orvek::__do_softirq();
        orvek::local_irq_enable();
    }
    // Steps one jiffy at a time, so each jiffy on the way gets its own pass and the recorded run
    // times are exact.
    static void tick(unsigned n = 1)
    {
        while (n--)
            run_at(orvek::jiffies + 1);
    }

    void arm(fired_timer* ft, unsigned long expires, unsigned flags = 0)
    {
        orvek::timer_setup(&ft->t, record_run, flags);
        orvek::mod_timer(&ft->t, expires);
    }
};

TEST_F(TimerWheel, TimerForTheCurrentJiffyRunsAtTheNextTick)
{
    fired_timer ft;
    unsigned long j = orvek::jiffies;
    arm(&ft, j);
    // Processing the current jiffy again must not run the timer: an expiry of j means that j has
    // fully passed, which is first certain at j + 1.
    run_at(j);
    EXPECT_TRUE(ft.runs.empty());
    tick();
    ASSERT_EQ(ft.runs.size(), 1u);
    EXPECT_EQ(ft.runs[0], j + 1);
    EXPECT_FALSE(orvek::timer_pending(&ft.t));
    EXPECT_EQ(ft.t.next, orvek::TIMER_ENTRY_POISON);
}

TEST_F(TimerWheel, ExpiryInThePastRunsAtTheNextProcessing)
{
    fired_timer ft;
    unsigned long j = orvek::jiffies;
    arm(&ft, j - 50);
    tick();
    ASSERT_EQ(ft.runs.size(), 1u);
    EXPECT_EQ(ft.runs[0], j + 1);
}

// Each level rounds the expiry up to its granularity plus one granule: the
// timer never runs before its expiry and at most one granule after it.
TEST_F(TimerWheel, EachLevelRoundsTheExpiryUpToItsGranularity)
{
    // Pairs of a distance and the granularity of the level it falls into. 62 is the last distance
    // with single-jiffy precision and 63 the first rounded to 8; 503/504 and 4031/4032 sit on the
    // next borders. The last distance is 0x7dfffff, still placed without a clamp.
    struct {
        unsigned long delta;
        unsigned long gran;
    } cases[] = {
        {1, 1},         {62, 1},           {63, 8},             {100, 8},          {503, 8},
        {504, 64},      {4031, 64},        {4032, 512},         {32256, 4096},     {258048, 32768},
        {2064384, 262144}, {16515072, 2097152}, {132120575, 2097152},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.delta);
        start_at(0x1000);  // a multiple of every level's granularity below 8^4
        unsigned long j = orvek::jiffies;
        unsigned long expires = j + c.delta;
        // With j = 4096 and a distance of 100, expires is 4196; 4196 / 8 = 524, so the timer is
        // due at 525 * 8 = 4200. An expiry already on a granule still moves a whole granule on:
        // distance 1 at granularity 1 gives 4097 and is due at 4098.
        unsigned long due = ((expires / c.gran) + 1) * c.gran;
        fired_timer ft;
        arm(&ft, expires);
        // Jumping to the jiffy just before the due time and then to the due time itself pins the
        // run to exactly one jiffy, without ticking through millions.
        run_at(due - 1);
        EXPECT_TRUE(ft.runs.empty());
        run_at(due);
        ASSERT_EQ(ft.runs.size(), 1u);
        EXPECT_GT(due, expires);
        EXPECT_LE(due - expires, c.gran);
    }
}

TEST_F(TimerWheel, TimeOutBeyondTheWheelIsClampedToFifteenDays)
{
    // Starting from zero makes the clamped distance equal to the absolute expiry computed below.
    start_at(0);
    fired_timer ft;
    // HZ is 100 here, so this asks for 172800000 jiffies, while the clamp of 0x7c00000 is
    // 130023424, a little over 15 days.
    arm(&ft, 20ul * 86400 * orvek::HZ);
    // Placed as clock + 0x7c00000, then rounded up to the level-7 granule.
    unsigned long clamped = 0x7c00000;
    // 0x7c00000 >> 21 is 62, so the timer is due at 63 << 21 = 0x7e00000.
    unsigned long due = ((clamped >> 21) + 1) << 21;
    run_at(clamped);
    EXPECT_TRUE(ft.runs.empty());
    run_at(due - 1);
    EXPECT_TRUE(ft.runs.empty());
    run_at(due);
    ASSERT_EQ(ft.runs.size(), 1u);
    orvek::timer_delete(&ft.t);
}

TEST_F(TimerWheel, TimersSpanningTheJiffiesWrapRunOnTime)
{
    // Sixteen jiffies before the wrap of a 32-bit unsigned long: a lies 15 jiffies ahead and b 32,
    // although b's expiry is the smaller number. Both distances stay within single-jiffy
    // precision.
    start_at(0xfffffff0ul);
    fired_timer a, b;
    arm(&a, 0xfffffffful);
    arm(&b, 0x10);
    // Brings jiffies to 0xffffffff, the expiry of a itself, which is one jiffy too early to run
    // it.
    tick(15);
    EXPECT_TRUE(a.runs.empty());
    tick();  // 0xffffffff -> 0
    ASSERT_EQ(a.runs.size(), 1u);
    EXPECT_EQ(a.runs[0], 0u);
    // From 0 to 0x10, the expiry of b; the tick after that runs it.
    tick(16);
    EXPECT_TRUE(b.runs.empty());
    tick();
    ASSERT_EQ(b.runs.size(), 1u);
    EXPECT_EQ(b.runs[0], 0x11u);
}

TEST_F(TimerWheel, BootValueWrapsFiveMinutesAfterBoot)
{
    EXPECT_EQ(orvek::INITIAL_JIFFIES, 0xffff8ad0u);
    // The unsigned subtraction wraps to 0x7530 = 30000 jiffies, 300 seconds at 100 per second.
    EXPECT_EQ(long(0u - orvek::INITIAL_JIFFIES), 300l * orvek::HZ);
}

TEST_F(TimerWheel, ModTimerReportsPendingAndSameBucketMovesOnlyTheExpiry)
{
    // j + 100 and j + 101 share a level-1 bucket when j is granule aligned.
    start_at(0x2000);
    // j is 8192, so the two expiries are 8292 and 8293. Both divide by 8 to 1036 and are due
    // together at 8296.
    unsigned long j = orvek::jiffies;
    fired_timer ft;
    orvek::timer_setup(&ft.t, record_run, 0);
    // The result tells whether the timer was pending before the call: 0 for the first start, 1 for
    // the later ones.
    EXPECT_EQ(orvek::mod_timer(&ft.t, j + 100), 0);
    EXPECT_EQ(orvek::mod_timer(&ft.t, j + 100), 1);
    // pprev points at the link that leads to this timer, so an unchanged value below shows that
    // the timer was not queued again.
    orvek::timer** link = ft.t.pprev;
    EXPECT_EQ(orvek::mod_timer(&ft.t, j + 101), 1);
    EXPECT_EQ(ft.t.pprev, link);
    EXPECT_EQ(ft.t.expires, j + 101);
    EXPECT_EQ(orvek::timer_delete(&ft.t), 1);
    EXPECT_EQ(orvek::timer_delete(&ft.t), 0);
    // Well past the due time of either expiry, so a timer left in its bucket would run here.
    run_at(j + 200);
    EXPECT_TRUE(ft.runs.empty());
}

TEST_F(TimerWheel, ModTimerPendingDoesNotStartAnIdleTimer)
{
    fired_timer ft;
    orvek::timer_setup(&ft.t, record_run, 0);
    EXPECT_EQ(orvek::mod_timer_pending(&ft.t, orvek::jiffies + 5), 0);
    EXPECT_FALSE(orvek::timer_pending(&ft.t));
    orvek::mod_timer(&ft.t, orvek::jiffies + 5);
    EXPECT_EQ(orvek::mod_timer_pending(&ft.t, orvek::jiffies + 9), 1);
    EXPECT_EQ(ft.t.expires, orvek::jiffies + 9);
    // The timer lives on the stack and is still pending; it must leave the wheel before the
    // function returns.
    orvek::timer_delete(&ft.t);
}

TEST_F(TimerWheel, TimerReduceNeverMovesLater)
{
    fired_timer ft;
    unsigned long j = orvek::jiffies;
    orvek::timer_setup(&ft.t, record_run, 0);
    EXPECT_EQ(orvek::timer_reduce(&ft.t, j + 30), 0);  // starts an idle timer
    EXPECT_TRUE(orvek::timer_pending(&ft.t));
    // A later expiry is ignored, yet the result is still 1 because it reports the pending state
    // and not whether anything moved.
    EXPECT_EQ(orvek::timer_reduce(&ft.t, j + 40), 1);
    EXPECT_EQ(ft.t.expires, j + 30);
    EXPECT_EQ(orvek::timer_reduce(&ft.t, j + 10), 1);
    EXPECT_EQ(ft.t.expires, j + 10);
    // Stops at j + 10, the reduced expiry; the run follows one tick later, long before the first
    // expiry of j + 30.
    tick(10);
    EXPECT_TRUE(ft.runs.empty());
    tick();
    EXPECT_EQ(ft.runs.size(), 1u);
}

TEST_F(TimerWheel, ShutdownTimerIgnoresLaterStarts)
{
    fired_timer ft;
    arm(&ft, orvek::jiffies + 3);
    EXPECT_EQ(orvek::timer_shutdown_sync(&ft.t), 1);
    // After the shutdown a start is dropped silently and returns 0, the same value as starting an
    // idle timer, so the result alone does not tell the two apart.
    EXPECT_EQ(orvek::mod_timer(&ft.t, orvek::jiffies + 1), 0);
    EXPECT_FALSE(orvek::timer_pending(&ft.t));
    tick(5);
    EXPECT_TRUE(ft.runs.empty());
}

TEST_F(TimerWheel, InitRejectsUnknownFlagsAndKeepsTheKnownOnes)
{
    orvek::timer t;
    // TIMER_MIGRATING is not a flag that a caller may set up a timer with, so only TIMER_IRQSAFE
    // remains.
    orvek::timer_setup(&t, record_run, orvek::TIMER_IRQSAFE | orvek::TIMER_MIGRATING);
    EXPECT_EQ(t.flags, orvek::TIMER_IRQSAFE);
    EXPECT_FALSE(orvek::timer_pending(&t));
}

// A callback that re-arms its own timer for the jiffy being processed runs
// again at the next tick, not in the same pass.
fired_timer rearming;
void rearm_once(orvek::timer* t)
{
    rearming.runs.push_back((unsigned long)orvek::jiffies);
    // Only the first run arms the timer again; otherwise it would run at each later tick.
    if (rearming.runs.size() == 1)
        orvek::mod_timer(t, orvek::jiffies);
}

TEST_F(TimerWheel, CallbackReArmingForTheCurrentJiffyRunsAtTheNext)
{
    // The timer is global, so runs recorded by an earlier repetition of the test must go.
    rearming.runs.clear();
    unsigned long j = orvek::jiffies;
    orvek::timer_setup(&rearming.t, rearm_once, 0);
    orvek::mod_timer(&rearming.t, j + 1);
    // An expiry of j + 1 runs at j + 2. There the callback arms the timer for j + 2, and that run
    // comes at j + 3, not within this tick.
    tick(2);
    ASSERT_EQ(rearming.runs.size(), 1u);
    tick();
    ASSERT_EQ(rearming.runs.size(), 2u);
    EXPECT_EQ(rearming.runs[1], j + 3);
}

// Global, because the callback gets nothing but the timer and has to hand its result back to the
// test.
orvek::timer self_deleting;
int self_delete_result;
void try_delete_self(orvek::timer* t) { self_delete_result = orvek::try_to_del_timer_sync(t); }

TEST_F(TimerWheel, TryToDeleteFromTheRunningCallbackReportsRunning)
{
    orvek::timer_setup(&self_deleting, try_delete_self, 0);
    orvek::mod_timer(&self_deleting, orvek::jiffies);
    tick();
    // A callback cannot wait for its own end, so the try variant answers -1 instead of blocking.
    EXPECT_EQ(self_delete_result, -1);
}

TEST_F(TimerWheel, ManyTimersRunInTheirTickOnly)
{
    // Sized once and never grown: the wheel links to the elements, and a reallocation would move
    // them.
    std::vector<fired_timer> timers(300);
    unsigned long j = orvek::jiffies;
    for (unsigned i = 0; i < timers.size(); ++i)
        arm(&timers[i], j + i % 60);
    // Distances run from 0 to 59, five timers each, and distance d runs at tick d + 1. Tick 60 is
    // the last with a run; tick 61 shows that nothing runs twice.
    for (unsigned n = 1; n <= 61; ++n) {
        tick();
        for (unsigned i = 0; i < timers.size(); ++i)
            ASSERT_EQ(timers[i].runs.size(), i % 60 < n ? 1u : 0u) << "timer " << i << " tick " << n;
    }
}

TEST(RoundJiffies, RoundsToWholeSecondsInTheFuture)
{
    // This test uses jiffies without the wheel fixture, so it puts the old value back itself.
    unsigned long saved = orvek::jiffies;
    orvek::jiffies = 1000;
    // A remainder below a quarter of a second rounds down: 1224 is 24 past 1200, and 1225, being
    // 25 past, goes up.
    EXPECT_EQ(orvek::round_jiffies(1224), 1200u);
    EXPECT_EQ(orvek::round_jiffies(1225), 1300u);
    EXPECT_EQ(orvek::round_jiffies(1300), 1300u);
    // Rounding up moves even a whole second on by a full one.
    EXPECT_EQ(orvek::round_jiffies_up(1300), 1400u);
    EXPECT_EQ(orvek::round_jiffies_up(1201), 1300u);
    // A rounded value not in the future gives the input back.
    EXPECT_EQ(orvek::round_jiffies(1010), 1010u);
    // 1000 + 224 = 1224 rounds to 1200, which is 200 from now.
    EXPECT_EQ(orvek::round_jiffies_relative(224), 200u);
    EXPECT_EQ(orvek::round_jiffies_relative(10), 10u);
    // The skew is added before rounding and taken off afterwards: 1220 + 3 = 1223 goes to 1200,
    // less 3 is 1197.
    EXPECT_EQ(orvek::__round_jiffies(1220, 1), 1197u);  // skew of 3 per CPU
    orvek::jiffies = saved;
}

}  // namespace
