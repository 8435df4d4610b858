// Single-CPU RCU: callbacks after quiescent states and in order, deferred
// frees, polling cookies, rcu_barrier and the tick's hook.
#include <string>

#include <orvek/slab.h>

#include "rcu_support.h"

namespace {

using rcu_test::RcuTest;
using rcu_test::log_cb;
using rcu_test::logged_cb;

TEST_F(RcuTest, CallbackFromAnInterruptRunsInTheSoftirqAfterTheNextSwitch)
{
    std::string log;
    logged_cb a = {{}, 'a', &log};
    // Adding HARDIRQ_OFFSET makes the code between the two calls count as a hard interrupt
    // handler. It has to be taken off again before the soft interrupts are run.
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    orvek::call_rcu(&a.head, log_cb);
    orvek::preempt_count_sub(orvek::HARDIRQ_OFFSET);
    sleep_test::run_softirqs();
    EXPECT_EQ(log, "") << "no quiescent state yet";
    context_switch();
    EXPECT_EQ(log, "") << "the switch only marks it done";
    sleep_test::run_softirqs();
    EXPECT_EQ(log, "a");
}

// Runs as the callback of FunctionIsClearedBeforeItsCall. A null func alone would not prove that
// the call happened, so the record is linked to itself as evidence the test can check afterwards.
void check_cleared(orvek::rcu_callback* h)
{
    EXPECT_EQ(h->func, nullptr) << "cleared before the call";
    h->next = h;  // marks the call
}

TEST_F(RcuTest, QuiescentStateWithInterruptsOffMarksCallbacksDoneAndLeavesThemOff)
{
    std::string log;
    logged_cb a = {{}, 'a', &log};
    orvek::call_rcu(&a.head, log_cb);
    unsigned long cookie = orvek::start_poll_synchronize_rcu();
    orvek::local_irq_disable();
    // This variant expects interrupts to be off already and must not turn them on again, which the
    // next check confirms.
    orvek::rcu_qs_irqs_off();
    EXPECT_TRUE(orvek::irqs_disabled());
    orvek::local_irq_enable();
    // The cookie follows the end of the grace period and not the run of the callbacks, so it
    // completes while the log is still empty.
    EXPECT_TRUE(orvek::poll_state_synchronize_rcu(cookie));
    EXPECT_EQ(log, "") << "done, not yet run";
    sleep_test::run_softirqs();
    EXPECT_EQ(log, "a");
    // With nothing waiting it still ends the grace period.
    cookie = orvek::start_poll_synchronize_rcu();
    orvek::local_irq_disable();
    orvek::rcu_qs_irqs_off();
    EXPECT_TRUE(orvek::irqs_disabled());
    orvek::local_irq_enable();
    EXPECT_TRUE(orvek::poll_state_synchronize_rcu(cookie));
}

TEST_F(RcuTest, FunctionIsClearedBeforeItsCall)
{
    orvek::rcu_callback cb;
    orvek::call_rcu(&cb, check_cleared);
    // The record lives on this stack frame, so the grace period has to run its callback before the
    // test returns.
    grace_period();
    EXPECT_EQ(cb.next, &cb);
}

TEST_F(RcuTest, CallbacksRunInOrderEachAfterItsOwnQuiescentState)
{
    std::string log;
    logged_cb a = {{}, 'a', &log}, b = {{}, 'b', &log}, c = {{}, 'c', &log};
    orvek::call_rcu(&a.head, log_cb);
    orvek::call_rcu(&b.head, log_cb);
    context_switch();
    // c is queued after the switch that finished a and b, so it needs a quiescent state of its
    // own. The first soft interrupt must stop after b, and the second, with no switch in between,
    // must run nothing.
    orvek::call_rcu(&c.head, log_cb);
    sleep_test::run_softirqs();
    EXPECT_EQ(log, "ab");
    sleep_test::run_softirqs();
    EXPECT_EQ(log, "ab");
    context_switch();
    sleep_test::run_softirqs();
    EXPECT_EQ(log, "abc");
}

TEST_F(RcuTest, NoCallbackRunsInsideAReadSection)
{
    std::string log;
    logged_cb a = {{}, 'a', &log};
    // Starts as true so that the test fails if the thread never gets to the assignment.
    bool ran_inside = true;
    spawn([&] {
        orvek::rcu_read_lock();
        orvek::call_rcu(&a.head, log_cb);
        sleep_test::run_softirqs();  // an interrupt exit inside the section
        ran_inside = !log.empty();
        orvek::rcu_read_unlock();
    });
    run_until_idle();
    EXPECT_FALSE(ran_inside);
    sleep_test::run_softirqs();  // the thread's switch away was the quiescent state
    EXPECT_EQ(log, "a");
}

TEST_F(RcuTest, AReclaimersQuiescentStateRunsTheWaitingCallbacksOnlyOutsideEveryReadSection)
{
    // Each row puts the thread into one context around the call. Only the first row may report a
    // quiescent state; in the others the calling code could still be reading protected data or
    // cannot be interrupted.
    struct {
        const char* where;
        void (*enter)();
        void (*leave)();
        bool runs;
    } cases[] = {
        {"a task that may sleep", [] {}, [] {}, true},
        {"a read-side section", [] { orvek::rcu_read_lock(); }, [] { orvek::rcu_read_unlock(); }, false},
        {"a bottom-half section", [] { orvek::rcu_read_lock_bh(); }, [] { orvek::rcu_read_unlock_bh(); }, false},
        {"interrupts off", [] { orvek::local_irq_disable(); }, [] { orvek::local_irq_enable(); }, false},
    };
    for (const auto& c : cases) {
        // The log and the record belong to one pass of the loop, so the callback has to run before
        // the pass ends. For the refused rows the soft interrupt at the bottom sees to that.
        std::string log;
        logged_cb a = {{}, 'a', &log};
        bool ran = false;
        spawn([&] {
            orvek::call_rcu(&a.head, log_cb);
            c.enter();
            ran = orvek::rcu_qs_run_callbacks();
            c.leave();
            EXPECT_EQ(log, ran ? "a" : "") << c.where << ": the callbacks run before the call returns";
        });
        run_until_idle();
        EXPECT_EQ(ran, c.runs) << c.where;
        sleep_test::run_softirqs();
        EXPECT_EQ(log, "a") << c.where << ": otherwise the next switch ends the grace period";
    }
}

// The record sits at offset 8, between other members, so that freeing the address of the record
// instead of the start of the block would be noticed.
struct freed_block {
    char before[8];
    orvek::rcu_callback rcu;
    char after[20];
};

TEST_F(RcuTest, DeferredFreeOfABlockCallsNoFunction)
{
    auto* p = static_cast<freed_block*>(orvek::kmalloc(sizeof(freed_block), orvek::GFP_KERNEL));
    ASSERT_NE(p, nullptr);
    kfree_rcu(p, rcu);
    // kfree_rcu stores the offset of the record in place of a function pointer, here 8. The block
    // may be read only until the grace period below frees it.
    EXPECT_EQ(reinterpret_cast<unsigned long>(p->rcu.func), 8u);
    grace_period();  // frees the block 8 bytes before the record; a call would crash
}

TEST_F(RcuTest, PollingCookiesCompleteAtTheNextGracePeriod)
{
    unsigned long cookie = orvek::get_state_synchronize_rcu();
    // Cookies from a live sequence are even, which keeps them apart from the odd value 1 that
    // marks an already completed state at the end of this test.
    EXPECT_EQ(cookie % 2, 0u);
    EXPECT_FALSE(orvek::poll_state_synchronize_rcu(cookie));
    orvek::synchronize_rcu();
    EXPECT_TRUE(orvek::poll_state_synchronize_rcu(cookie));
    cookie = orvek::start_poll_synchronize_rcu();
    EXPECT_FALSE(orvek::poll_state_synchronize_rcu(cookie));
    // The quiescent state alone completes the cookie; no soft interrupt has to run.
    orvek::rcu_qs();
    EXPECT_TRUE(orvek::poll_state_synchronize_rcu(cookie));
    EXPECT_TRUE(orvek::poll_state_synchronize_rcu(orvek::get_completed_synchronize_rcu()));
    orvek::rcu_gp_oldstate full;
    orvek::get_completed_synchronize_rcu_full(&full);
    EXPECT_EQ(full.rgos_norm, 1u);
}

TEST_F(RcuTest, BarrierReturnsAfterEveryEarlierCallback)
{
    std::string log;
    logged_cb cbs[3] = {{{}, 'a', &log}, {{}, 'b', &log}, {{}, 'c', &log}};
    bool returned = false;
    spawn([&] {
        for (logged_cb& c : cbs)
            orvek::call_rcu(&c.head, log_cb);
        // The thread sleeps here until the earlier callbacks have run, so the bar in the log can
        // only follow a, b and c.
        orvek::rcu_barrier();
        log += '|';
        returned = true;
    });
    // Each turn gives the thread a chance to switch away and then runs the callbacks that became
    // done. The limit of 4 turns a barrier that never returns into a failed check instead of a
    // hang.
    for (int i = 0; i < 4 && !returned; ++i) {
        run_until_idle();
        sleep_test::run_softirqs();
    }
    // The last soft interrupt may have just woken the thread, which still needs the processor to
    // write its mark.
    run_until_idle();
    EXPECT_EQ(log, "abc|");
}

TEST_F(RcuTest, WaitRcuGpSkipsPlainRcuWhenAsked)
{
    orvek::call_rcu_func_t funcs[] = {orvek::call_rcu};
    orvek::rcu_synchronize rs[1];
    // With the first argument true, an entry equal to call_rcu is skipped. The uninitialised rs
    // must therefore not end up on the callback list.
    orvek::__wait_rcu_gp(true, 1, funcs, rs);  // returns at once: nothing queued
    std::string log;
    logged_cb a = {{}, 'a', &log};
    orvek::call_rcu(&a.head, log_cb);
    grace_period();
    EXPECT_EQ(log, "a") << "the list held only the test's callback";
}

TEST_F(RcuTest, TickAsksForASwitchOnlyWhenCallbacksWait)
{
    orvek::task_struct* self = orvek::current;
    // Clears any earlier request, so the checks after each tick see only what that tick asked for.
    orvek::clear_ti_flag_bits(self, orvek::TIF_NEED_RESCHED);
    unsigned long seq = orvek::get_state_synchronize_rcu();
    orvek::rcu_sched_clock_irq(0);
    EXPECT_FALSE(orvek::test_tsk_need_resched(self));
    // A tick from kernel mode with an empty list neither asks for a switch nor ends a grace
    // period.
    EXPECT_EQ(orvek::get_state_synchronize_rcu(), seq);
    std::string log;
    logged_cb a = {{}, 'a', &log};
    orvek::call_rcu(&a.head, log_cb);
    orvek::rcu_sched_clock_irq(0);
    EXPECT_TRUE(orvek::test_tsk_need_resched(self));
    orvek::clear_ti_flag_bits(self, orvek::TIF_NEED_RESCHED);
    orvek::rcu_sched_clock_irq(1);  // from user mode: a quiescent state
    // One quiescent state moves the sequence by one grace period, which is 2.
    EXPECT_EQ(orvek::get_state_synchronize_rcu(), seq + 2);
    sleep_test::run_softirqs();
    EXPECT_EQ(log, "a");
}

}  // namespace
