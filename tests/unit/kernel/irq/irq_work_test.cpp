// irq_work queuing and running without an interrupt source: claims, re-queues
// and the busy state.
#include <orvek/irq_work.h>

#include "irq_support.h"

namespace {

// Checks how an irq_work is claimed, run and released, with interrupts off around the run calls so
// that the tests decide when callbacks happen. Each case embeds a work in a record; its callback
// finds the record with container_of, counts the run, samples the state from inside and may queue
// the work again. The cases queue first, run the lists or the tick next, then compare the count
// and the busy state.
struct work_record {
    orvek::irq_work work;
    int runs = 0;
    int requeue = 0;
    bool busy_inside = false;
};

void record_run(orvek::irq_work* w)
{
    auto* r = container_of(w, work_record, work);
    ++r->runs;
    // Pending is dropped before the callback and busy only after it, so a callback can claim its
    // own work again.
    r->busy_inside = orvek::irq_work_is_busy(w) && !orvek::irq_work_is_pending(w);
    if (r->requeue > 0) {
        --r->requeue;
        orvek::irq_work_queue(w);
    }
}

// Runs the lists as the decrementer interrupt does.
void run_lists()
{
    unsigned long flags = orvek::local_irq_save();
    orvek::irq_work_run();
    orvek::local_irq_restore(flags);
}

TEST(IrqWork, QueueingAPendingWorkReturnsFalseAndItRunsOnce)
{
    work_record r;
    orvek::init_irq_work(&r.work, record_run);
    unsigned long flags = orvek::local_irq_save();  // no interrupt may run it yet
    EXPECT_TRUE(orvek::irq_work_queue(&r.work));
    EXPECT_FALSE(orvek::irq_work_queue(&r.work));
    EXPECT_TRUE(orvek::irq_work_needs_cpu());
    orvek::irq_work_run();
    orvek::local_irq_restore(flags);
    EXPECT_EQ(r.runs, 1);
    EXPECT_TRUE(r.busy_inside);
    EXPECT_FALSE(orvek::irq_work_is_busy(&r.work));
    run_lists();
    EXPECT_EQ(r.runs, 1);
}

TEST(IrqWork, CallbackThatRequeuesItsWorkRunsAgainAtTheNextRunAndStaysBusyBetween)
{
    work_record r;
    r.requeue = 1;
    orvek::init_irq_work(&r.work, record_run);
    unsigned long flags = orvek::local_irq_save();
    ASSERT_TRUE(orvek::irq_work_queue(&r.work));
    // The callback takes requeue from 1 to 0 and queues itself, yet runs stays 1: the new entry
    // waits for the next irq_work_run.
    orvek::irq_work_run();
    EXPECT_EQ(r.runs, 1);
    EXPECT_TRUE(orvek::irq_work_is_pending(&r.work));
    EXPECT_TRUE(orvek::irq_work_is_busy(&r.work));
    orvek::irq_work_run();
    orvek::local_irq_restore(flags);
    EXPECT_EQ(r.runs, 2);
    EXPECT_FALSE(orvek::irq_work_is_busy(&r.work));
    orvek::irq_work_sync(&r.work);  // returns at once: not busy
}

TEST(IrqWork, LazyWorkIsLeftForTheTick)
{
    work_record r;
    r.work = orvek::IRQ_WORK_INIT_LAZY(record_run);
    unsigned long flags = orvek::local_irq_save();
    ASSERT_TRUE(orvek::irq_work_queue(&r.work));
    orvek::local_irq_restore(flags);
    EXPECT_EQ(r.runs, 0);  // no interrupt was asked for
    flags = orvek::local_irq_save();
    orvek::irq_work_tick();
    orvek::local_irq_restore(flags);
    EXPECT_EQ(r.runs, 1);
}

}  // namespace
