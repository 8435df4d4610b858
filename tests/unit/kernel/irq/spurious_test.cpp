// Spurious-interrupt detection: a line stuck with unhandled interrupts is
// disabled and then polled; near misses, sparse strays and threaded handlers
// are not counted against it; bad handler results are reported a bounded
// number of times.
#include <orvek/interrupt.h>
#include <orvek/jiffies.h>
#include <orvek/timer.h>

#include "sched_pic.h"

namespace {


int handled_calls;
orvek::irqreturn_t nobody(int irq, void*)
{
    ++handled_calls;
    return orvek::IRQ_RET_NONE;
}

unsigned nodebug_hw;
orvek::irqreturn_t nobody_clearing(int, void*)
{
    ++handled_calls;
    irq_test::test_pic::self->lower(nodebug_hw);
    return orvek::IRQ_RET_NONE;
}

int count_of(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
        ++n;
    return n;
}

class Spurious : public irq_test::SchedPicTest {
protected:
    void SetUp() override
    {
        SchedPicTest::SetUp();
        static bool timers = [] {
            orvek::init_timers();
            return true;
        }();
        (void)timers;
        handled_calls = 0;
    }
    // Moves jiffies on one tick at a time, running the timers as the tick's
    // interrupt exit would.
    void ticks(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            irq_test::in_interrupt([] {
                orvek::jiffies_64 += 1;
                orvek::raise_softirq_irqoff(orvek::TIMER_SOFTIRQ);
            });
            run_until_idle();
        }
    }
    // One run of the line's handlers with the given combined result.
    void note(unsigned virq, unsigned result)
    {
        orvek::irq_desc* d = desc(virq);
        unsigned long flags = orvek::local_irq_save();
        orvek::note_interrupt(d, result);
        orvek::local_irq_restore(flags);
    }
};

TEST_F(Spurious, AStuckLineIsDisabledAfterAFullWindowAndThenPolled)
{
    unsigned virq = map(2, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    ASSERT_EQ(orvek::request_irq(virq, nobody, orvek::IRQ_REQ_SHARED, "stuck", &dev), 0);
    // The level stays asserted and nobody clears it: the storm goes on until
    // the line is switched off.
    pic.raise(2);
    EXPECT_EQ(handled_calls, 100000);
    EXPECT_TRUE(desc(virq)->istate & orvek::IRQS_SPURIOUS_OFF);
    EXPECT_EQ(desc(virq)->depth, 1u);
    EXPECT_TRUE(pic.masked[2]);
    EXPECT_NE(log.text().find("irq " + std::to_string(virq) +
                              ": nobody cared (try booting with the \"irqpoll\" option)"),
              std::string::npos);
    EXPECT_NE(log.text().find("handlers:"), std::string::npos);
    EXPECT_NE(log.text().find("Disabling IRQ #" + std::to_string(virq)), std::string::npos);

    // Polled from a timer armed 10 jiffies ahead each time; the wheel runs
    // a timer at the first tick after its expiry.
    handled_calls = 0;
    ticks(10);
    EXPECT_EQ(handled_calls, 0);
    ticks(1);
    EXPECT_EQ(handled_calls, 1);
    ticks(33);
    EXPECT_EQ(handled_calls, 4);
    pic.lower(2);
    orvek::free_irq(virq, &dev);
    ticks(11);
    EXPECT_EQ(handled_calls, 4);  // no action left to poll
}

TEST_F(Spurious, ANearlyStuckWindowDoesNotDisableTheLine)
{
    unsigned virq = map(3, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    ASSERT_EQ(orvek::request_irq(virq, nobody, 0, "near", &dev), 0);
    // 99,900 unhandled and 100 handled in one window of 100,000.
    for (int i = 0; i < 100000; ++i)
        note(virq, i % 1000 < 999 ? orvek::IRQ_RET_NONE : orvek::IRQ_RET_HANDLED);
    EXPECT_FALSE(desc(virq)->istate & orvek::IRQS_SPURIOUS_OFF);
    EXPECT_EQ(desc(virq)->depth, 0u);
    EXPECT_EQ(desc(virq)->irq_count, 0u);
    EXPECT_EQ(desc(virq)->irqs_unhandled, 0u);
    EXPECT_EQ(log.text().find("Disabling IRQ"), std::string::npos);
    orvek::free_irq(virq, &dev);
}

TEST_F(Spurious, UnhandledInterruptsFarApartNeverAccumulate)
{
    unsigned virq = map(4, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    ASSERT_EQ(orvek::request_irq(virq, nobody, 0, "sparse", &dev), 0);
    for (int i = 0; i < 50; ++i) {
        note(virq, orvek::IRQ_RET_NONE);
        EXPECT_EQ(desc(virq)->irqs_unhandled, 1u);
        // Ticks that run the timer wheel too: a timer an earlier case armed
        // (the poll of disabled lines) stays on time.
        ticks(11);
    }
    // Ten jiffies apart still counts as one burst.
    note(virq, orvek::IRQ_RET_NONE);
    ticks(10);
    note(virq, orvek::IRQ_RET_NONE);
    EXPECT_EQ(desc(virq)->irqs_unhandled, 2u);
    orvek::free_irq(virq, &dev);
}

TEST_F(Spurious, AThreadedVerdictIsTakenOneInterruptLater)
{
    unsigned virq = map(5, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    ASSERT_EQ(orvek::request_irq(virq, nobody, 0, "threaded", &dev), 0);
    orvek::irq_desc* d = desc(virq);
    // The thread handles each interrupt before the next arrives.
    for (int i = 0; i < 1000; ++i) {
        note(virq, orvek::IRQ_WAKE_THREAD);
        orvek::atomic_inc(&d->threads_handled);
    }
    EXPECT_EQ(d->irqs_unhandled, 0u);
    // A thread that stops handling: counted from the second interrupt on.
    note(virq, orvek::IRQ_WAKE_THREAD);
    EXPECT_EQ(d->irqs_unhandled, 0u);
    note(virq, orvek::IRQ_WAKE_THREAD);
    EXPECT_EQ(d->irqs_unhandled, 1u);
    // A hard handler that handled it too clears the deferral.
    note(virq, orvek::IRQ_WAKE_THREAD | orvek::IRQ_RET_HANDLED);
    EXPECT_FALSE(d->threads_handled_last & int(0x80000000u));
    orvek::free_irq(virq, &dev);
}

TEST_F(Spurious, BogusResultsAreReportedAtMostOneHundredTimes)
{
    unsigned virq = map(6, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    ASSERT_EQ(orvek::request_irq(virq, nobody, 0, "bogus", &dev), 0);
    orvek::bad_report_budget = 100;
    for (int i = 0; i < 150; ++i)
        note(virq, 7);
    EXPECT_EQ(count_of(log.text(), "irq event " + std::to_string(virq) + ": bogus return value 7"), 100);
    EXPECT_EQ(orvek::bad_report_budget, 0);
    EXPECT_EQ(desc(virq)->irqs_unhandled, 0u);
    orvek::free_irq(virq, &dev);
}

TEST_F(Spurious, ALineWithoutDebuggingIsNotJudged)
{
    unsigned virq = map(7, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    nodebug_hw = 7;
    orvek::noirqdebug = true;
    ASSERT_EQ(orvek::request_irq(virq, nobody_clearing, 0, "nodebug", &dev), 0);
    orvek::noirqdebug = false;
    EXPECT_TRUE(desc(virq)->settings & orvek::IRQ_NODEBUG);
    pic.raise(7);
    EXPECT_EQ(handled_calls, 1);
    EXPECT_EQ(desc(virq)->irqs_unhandled, 0u);
    orvek::free_irq(virq, &dev);
}

}  // namespace
