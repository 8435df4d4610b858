// Threaded interrupt handlers with the scheduler running: the "irq/%d-%s"
// FIFO threads, one-shot masking until the thread returns, the one-shot and
// sharing refusals, forced threading, waking and freeing.
#include "lib/test_support.h"
#include "sched_pic.h"

#include <orvek/cpumask.h>
#include <orvek/device.h>

namespace {

// What one run of a handler saw, noted from inside it because the state is gone by the time the
// test looks. Handlers are plain functions without access to the fixture, so they share one record
// at file scope.
struct thread_record {
    int runs = 0;
    // Whether the controller had the line masked during the run, which is how a one-shot thread
    // should find it.
    bool masked_while_running = false;
    bool irqs_off = false;
    bool bh_off = false;
    // Tells a run in the action's own thread from one in interrupt context, where current is still
    // the interrupted task.
    orvek::task_struct* ran_in = nullptr;
};
thread_record thread_rec;
// Hardware line the handlers look at, set by the fixture's map(). It holds one line only, so after
// a second map() they would look at the newer line.
unsigned current_hw;

// Serves both as a thread function and, through plain_handler, as a hard handler. It returns
// handled, so a threaded run also adds to the line's threads_handled.
orvek::irqreturn_t record_thread(int, void*)
{
    ++thread_rec.runs;
    thread_rec.masked_while_running = irq_test::test_pic::self->masked[current_hw];
    thread_rec.irqs_off = orvek::irqs_disabled();
    thread_rec.bh_off = orvek::in_softirq();
    thread_rec.ran_in = orvek::current;
    return orvek::IRQ_RET_HANDLED;
}

// A handler that clears its device's cause, as a real one would.
orvek::irqreturn_t plain_handler(int irq, void* dev)
{
    // Without this a level line would stay asserted and interrupt again as soon as it was
    // unmasked.
    irq_test::test_pic::self->lower(current_hw);
    return record_thread(irq, dev);
}
// For cases that test only the request itself; it leaves thread_rec alone.
orvek::irqreturn_t quiet_thread(int, void*) { return orvek::IRQ_RET_HANDLED; }

class IrqThreads : public irq_test::SchedPicTest {
protected:
    void SetUp() override
    {
        SchedPicTest::SetUp();
        // The record outlives a case, so counts from an earlier one must be cleared before this
        // one compares them.
        thread_rec = {};
    }
    // Hides the base version to keep current_hw in step with the line under test. Map through this
    // one before raising a line, or the handlers read the mask of another.
    unsigned map(unsigned h, unsigned type)
    {
        current_hw = h;
        return SchedPicTest::map(h, type);
    }
};

TEST_F(IrqThreads, AOneShotLineStaysMaskedUntilItsThreadReturns)
{
    unsigned virq = map(3, orvek::IRQ_TYPE_LEVEL_HIGH);
    // Only the address matters: it is the identity by which free() finds the action. The value is
    // never read.
    int dev;
    // With no hard handler, the core's default one takes the interrupt and does nothing but wake
    // the thread.
    ASSERT_EQ(request(virq, nullptr, record_thread, orvek::IRQ_REQ_ONESHOT, "dev", &dev), 0);
    orvek::irq_action* action = orvek::irq_to_desc(virq)->action;
    ASSERT_NE(action->thread, nullptr);
    EXPECT_EQ(std::string(action->thread->comm), "irq/" + std::to_string(virq) + "-dev");
    EXPECT_EQ(action->thread->policy, sched_test::POLICY_FIFO);
    EXPECT_EQ(action->thread->rt_priority, 50u);

    pic.raise(3);
    pic.lower(3);  // the thread would clear the cause; the line must wait for it
    EXPECT_TRUE(pic.masked[3]);
    // Raising only wakes the thread. It gets the CPU in run_until_idle(), so the state between
    // wake-up and run can be checked here.
    EXPECT_EQ(thread_rec.runs, 0);
    EXPECT_EQ(action->thread->state, orvek::TASK_RUNNING);
    run_until_idle();
    EXPECT_EQ(thread_rec.runs, 1);
    EXPECT_TRUE(thread_rec.masked_while_running);
    EXPECT_EQ(thread_rec.ran_in, action->thread);
    EXPECT_FALSE(pic.masked[3]);
    // The thread's bit in threads_oneshot is set while its run is owed. The line is unmasked only
    // once no bits are left, so zero goes with the unmasked line above.
    EXPECT_EQ(orvek::irq_to_desc(virq)->threads_oneshot, 0ul);
    EXPECT_EQ(orvek::atomic_read(&orvek::irq_to_desc(virq)->threads_handled), 1);

    // Freeing returns the name given at request time, which shows that the right action was found.
    EXPECT_STREQ(static_cast<const char*>(free(virq, &dev)), "dev");
    EXPECT_EQ(orvek::irq_to_desc(virq)->action, nullptr);
    EXPECT_TRUE(pic.masked[3]);  // shut down with its last handler
}

TEST_F(IrqThreads, TheThirtyThirdOneShotActionOfALineIsRefused)
{
    unsigned virq = map(4, orvek::IRQ_TYPE_LEVEL_HIGH);
    int devs[33];
    // Each one-shot action on a shared line needs a thread_mask bit of its own, so that the line
    // can wait for every thread. The first gets bit 0, hence the mask of 1 below; 32 actions use
    // up the bits and the next gets -EBUSY.
    for (int i = 0; i < 32; ++i)
        ASSERT_EQ(request(virq, nullptr, quiet_thread, orvek::IRQ_REQ_ONESHOT | orvek::IRQ_REQ_SHARED, "s", &devs[i]),
                  0)
            << i;
    EXPECT_EQ(orvek::irq_to_desc(virq)->action->thread_mask, 1ul);
    EXPECT_EQ(request(virq, nullptr, quiet_thread, orvek::IRQ_REQ_ONESHOT | orvek::IRQ_REQ_SHARED, "s", &devs[32]),
              -EBUSY);
    for (int i = 0; i < 32; ++i)
        EXPECT_STREQ(static_cast<const char*>(free(virq, &devs[i])), "s");
}

TEST_F(IrqThreads, ASharedRequestWithAnotherTriggerIsRefusedAndLoggedUnlessProbing)
{
    unsigned virq = map(5, orvek::IRQ_TYPE_LEVEL_HIGH);
    // The type is fixed for the line, as a device-tree mapping fixes it.
    orvek::irq_to_desc(virq)->common.state |= orvek::IRQ_DATA_TRIGGER_SET;
    int a, b;
    ASSERT_EQ(request(virq, plain_handler, nullptr, orvek::IRQ_REQ_SHARED, "a", &a), 0);
    log.clear();
    EXPECT_EQ(request(virq, plain_handler, nullptr, orvek::IRQ_REQ_SHARED | orvek::IRQ_TYPE_EDGE_RISING, "b", &b),
              -EBUSY);
    // The flags are in hex: 0x80 is the sharing flag, 0x01 rising edge and 0x04 level high.
    // Request "a" named no trigger, so its 0x84 shows that it took over the line's own type.
    EXPECT_NE(log.text().find("genirq: Flags mismatch irq " + std::to_string(virq) + ". 00000081 (b) vs. 00000084 (a)"),
              std::string::npos)
        << log.text();
    log.clear();
    // The probing flag silences the message only; the request is refused as before.
    EXPECT_EQ(request(virq, plain_handler, nullptr,
                      orvek::IRQ_REQ_SHARED | orvek::IRQ_REQ_PROBE_SHARED | orvek::IRQ_TYPE_EDGE_RISING, "b", &b),
              -EBUSY);
    EXPECT_EQ(log.text().find("Flags mismatch"), std::string::npos);
    free(virq, &a);
}

TEST_F(IrqThreads, AThreadOnlyRequestWithoutOneShotIsRefused)
{
    unsigned virq = map(6, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    // The default hard handler cannot clear the device's cause. If the line were unmasked before
    // the thread ran, a level interrupt would fire again without end, so the core insists on
    // one-shot.
    EXPECT_EQ(request(virq, nullptr, quiet_thread, 0, "t", &dev), -EINVAL);
    EXPECT_NE(log.text().find("genirq: Threaded irq requested with handler=NULL and !ONESHOT for t (irq " +
                              std::to_string(virq) + ")"),
              std::string::npos);
    EXPECT_EQ(orvek::irq_to_desc(virq)->action, nullptr);
}

TEST_F(IrqThreads, ForcedThreadingRunsAPlainHandlerInItsThreadWithInterruptsAndBottomHalvesOff)
{
    // Must be set before the request, since the handler is moved to a thread when the action is
    // set up. TearDown() clears it again.
    orvek::force_irqthreads = true;
    unsigned virq = map(7, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    ASSERT_EQ(request(virq, plain_handler, nullptr, 0, "plain", &dev), 0);
    orvek::irq_action* action = orvek::irq_to_desc(virq)->action;
    // The caller's handler has become the thread function, and the default one that wakes the
    // thread stands in its place.
    EXPECT_EQ(action->handler, orvek::irq_default_primary_handler);
    EXPECT_TRUE(action->flags & orvek::IRQ_REQ_ONESHOT);
    ASSERT_NE(action->thread, nullptr);
    pic.raise(7);
    pic.lower(7);
    EXPECT_EQ(thread_rec.runs, 0);
    EXPECT_TRUE(pic.masked[7]);
    run_until_idle();
    EXPECT_EQ(thread_rec.runs, 1);
    EXPECT_EQ(thread_rec.ran_in, action->thread);
    // A handler written for interrupt context may rely on not being interrupted, so its forced
    // thread keeps both interrupts and bottom halves off around it.
    EXPECT_TRUE(thread_rec.irqs_off);
    EXPECT_TRUE(thread_rec.bh_off);
    EXPECT_TRUE(thread_rec.masked_while_running);
    EXPECT_FALSE(pic.masked[7]);
    EXPECT_STREQ(static_cast<const char*>(free(virq, &dev)), "plain");
}

TEST_F(IrqThreads, ANoThreadRequestKeepsItsHandlerInInterruptContextUnderForcedThreading)
{
    orvek::force_irqthreads = true;
    unsigned virq = map(8, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    ASSERT_EQ(request(virq, plain_handler, nullptr, orvek::IRQ_REQ_NO_THREAD, "timer", &dev), 0);
    EXPECT_EQ(orvek::irq_to_desc(virq)->action->thread, nullptr);
    pic.raise(8);
    pic.lower(8);
    // No run_until_idle() comes before this check: the handler has already run inside raise(), on
    // top of the current task.
    EXPECT_EQ(thread_rec.runs, 1);
    EXPECT_EQ(thread_rec.ran_in, orvek::current);
    free(virq, &dev);
}

TEST_F(IrqThreads, WakingTheThreadByItsDeviceRunsItOnce)
{
    unsigned virq = map(9, orvek::IRQ_TYPE_LEVEL_HIGH);
    int dev;
    ASSERT_EQ(request(virq, nullptr, record_thread, orvek::IRQ_REQ_ONESHOT, "w", &dev), 0);
    // No interrupt is raised here. Both wake-ups come before the thread gets the CPU, so the
    // second finds the first request still standing.
    orvek::irq_wake_thread(virq, &dev);
    orvek::irq_wake_thread(virq, &dev);  // already asked: no second run
    run_until_idle();
    EXPECT_EQ(thread_rec.runs, 1);
    free(virq, &dev);
}

TEST_F(IrqThreads, PerCpuRequestsNeedAPerCpuLineAnIdentifierAndNoFlags)
{
    unsigned virq = map(10, orvek::IRQ_TYPE_LEVEL_HIGH);
    int cookie;
    EXPECT_EQ(orvek::__request_percpu_irq(virq, plain_handler, 0, "pc", &cookie), -EINVAL);  // not per-CPU
    orvek::irq_set_status_flags(virq, orvek::IRQ_PER_CPU_DEV_ID);
    orvek::cpumask enabled = {};
    // The line borrows a mask on this function's stack, so the pointer has to be reset before the
    // case returns.
    orvek::irq_to_desc(virq)->percpu_enabled = &enabled;
    EXPECT_EQ(orvek::__request_percpu_irq(virq, plain_handler, 0, "pc", nullptr), -EINVAL);
    EXPECT_EQ(orvek::__request_percpu_irq(virq, plain_handler, orvek::IRQ_REQ_SHARED, "pc", &cookie), -EINVAL);
    // The timer flag is the one flag let through here. The per-CPU and no-suspend flags checked
    // below are added by the request itself.
    ASSERT_EQ(orvek::__request_percpu_irq(virq, plain_handler, orvek::IRQ_REQ_TIMER, "pc", &cookie), 0);
    orvek::irq_action* action = orvek::irq_to_desc(virq)->action;
    EXPECT_EQ(action->flags & (orvek::IRQ_REQ_PER_CPU | orvek::IRQ_REQ_NO_SUSPEND),
              orvek::IRQ_REQ_PER_CPU | orvek::IRQ_REQ_NO_SUSPEND);
    // Plain requests and frees refuse the line.
    EXPECT_EQ(orvek::request_irq(virq, plain_handler, 0, "x", &cookie), -EINVAL);

    orvek::enable_percpu_irq(virq, 0);
    EXPECT_TRUE(orvek::irq_percpu_is_enabled(virq));
    log.clear();
    // Freeing is refused while a CPU still has the line enabled, so each CPU must disable it
    // first. The refusal shows only in the log and in the action staying in place.
    orvek::free_percpu_irq(virq, &cookie);  // still enabled: stays installed
    EXPECT_NE(log.text().find("percpu IRQ " + std::to_string(virq) + " still enabled on CPU0!"), std::string::npos);
    EXPECT_EQ(orvek::irq_to_desc(virq)->action, action);
    orvek::disable_percpu_irq(virq);
    EXPECT_FALSE(orvek::irq_percpu_is_enabled(virq));
    orvek::free_percpu_irq(virq, &cookie);
    EXPECT_EQ(orvek::irq_to_desc(virq)->action, nullptr);
    orvek::irq_to_desc(virq)->percpu_enabled = nullptr;
    orvek::irq_clear_status_flags(virq, orvek::IRQ_PER_CPU_DEV_ID);
}

TEST_F(IrqThreads, NmiRequestsNeedAPerCpuFlagAndAChipThatDeliversNmis)
{
    unsigned virq = map(11, orvek::IRQ_TYPE_LEVEL_HIGH);
    int cookie;
    // A line that is not connected has an error of its own, apart from the -EINVAL for bad flags.
    EXPECT_EQ(orvek::request_nmi(orvek::IRQ_NOTCONNECTED, plain_handler, orvek::IRQ_REQ_PER_CPU, "n", &cookie),
              -ENOTCONN);
    EXPECT_EQ(orvek::request_nmi(virq, plain_handler, orvek::IRQ_REQ_NO_AUTOEN, "n", &cookie), -EINVAL);
    EXPECT_EQ(orvek::request_nmi(virq, plain_handler, orvek::IRQ_REQ_PER_CPU | orvek::IRQ_REQ_SHARED, "n", &cookie),
              -EINVAL);
    // Would start at once.
    EXPECT_EQ(orvek::request_nmi(virq, plain_handler, orvek::IRQ_REQ_PER_CPU, "n", &cookie), -EINVAL);
    // The test controller, as the board's, has no NMI delivery.
    EXPECT_EQ(
        orvek::request_nmi(virq, plain_handler, orvek::IRQ_REQ_PER_CPU | orvek::IRQ_REQ_NO_AUTOEN, "n", &cookie),
        -EINVAL);
    // None of the refusals may leave an action behind on the line.
    EXPECT_EQ(orvek::irq_to_desc(virq)->action, nullptr);
}

TEST_F(IrqThreads, AManagedRequestIsFreedWhenTheDeviceLetsGo)
{
    unsigned virq = map(12, orvek::IRQ_TYPE_LEVEL_HIGH);
    orvek::device dev = {};
    libtest::init_device(&dev, "mydev");
    int cookie;
    // Starts at a value that is not success, so a thread that never ran cannot pass for a granted
    // request.
    int ret = 1;
    // No name is passed, so the action takes the device's, and the thread's name follows from it.
    spawn([&] { ret = orvek::devm_request_threaded_irq(&dev, virq, nullptr, record_thread, orvek::IRQ_REQ_ONESHOT,
                                                       nullptr, &cookie); });
    run_until_idle();
    ASSERT_EQ(ret, 0);
    orvek::irq_action* action = orvek::irq_to_desc(virq)->action;
    ASSERT_NE(action, nullptr);
    EXPECT_STREQ(action->name, "mydev");
    EXPECT_EQ(std::string(action->thread->comm), "irq/" + std::to_string(virq) + "-mydev");
    // Releasing the device's resources frees the interrupt, which waits for the handler thread to
    // end. That can sleep, so it runs in a kernel thread as free() does.
    spawn([&] { orvek::devres_release_all(&dev); });
    run_until_idle();
    EXPECT_EQ(orvek::irq_to_desc(virq)->action, nullptr);
}

}  // namespace
