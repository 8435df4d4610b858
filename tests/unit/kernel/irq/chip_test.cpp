// Flow handlers and the chip state machine over the test controller: level
// and edge protocols, lazy disabling and resend, trigger types, and the
// registration of plain handlers.
#include "irq_support.h"

#include <orvek/kernel_stat.h>

namespace {

using irq_test::PicTest;

// Each test maps a hardware line on the test controller, registers a handler, and then either
// raises the line or calls its flow entry directly. It compares three records of what happened:
// the handler's own call count, the controller's log and mask state, and the fields of the
// interrupt descriptor. The counter travels as the request's device pointer, and its hook runs
// inside the handler, so a test can lower the line or inject an edge in mid-delivery. Because
// those counters live on the test's stack, handlers are freed or unlinked before the test returns.
// Fixtures differ mainly in the flow handler: one overrides it for its lines, others keep the
// default or replace it after mapping.
struct counter {
    int calls = 0;
    std::function<void()> on_call;
};

orvek::irqreturn_t count_handler(int, void* dev)
{
    auto* c = static_cast<counter*>(dev);
    // The count goes up before the hook runs, so the hook sees the number of the current run: 1 on
    // the first call.
    ++c->calls;
    // Calling an empty std::function throws, so counters without a hook must skip the call.
    if (c->on_call)
        c->on_call();
    return orvek::IRQ_RET_HANDLED;
}

class LevelFlow : public PicTest {};

TEST_F(LevelFlow, CauseThatStaysAssertedIsDeliveredAgainAfterUnmask)
{
    unsigned virq = map(6, orvek::IRQ_TYPE_LEVEL_HIGH);
    counter c;
    // The device keeps its line up until it has been serviced three times.
    c.on_call = [&] {
        // Runs 1 and 2 leave the line up, so each unmask lets it in again. Run 3 lowers it, and
        // the third unmask brings nothing more.
        if (c.calls == 3)
            pic.lower(6);
    };
    ASSERT_EQ(orvek::request_irq(virq, count_handler, 0, "lvl", &c), 0);
    // Drops what mapping and requesting logged, so the exact comparison below covers the
    // deliveries alone.
    pic.log.clear();
    // The sum covers other interrupts too, so only its growth can be checked.
    unsigned sum = orvek::kstat_cpu_irqs_sum(0);
    pic.raise(6);
    EXPECT_EQ(c.calls, 3);
    EXPECT_EQ(desc(virq)->tot_count, 3u);
    EXPECT_EQ(orvek::kstat_cpu_irqs_sum(0), sum + 3) << "each delivery counts in the system-wide sum";
    // One mask, ack, unmask group per delivery. Masking comes first because a line that is still
    // up would otherwise interrupt again while its handler runs.
    EXPECT_EQ(pic.log, "mask 6\nack 6\nunmask 6\nmask 6\nack 6\nunmask 6\nmask 6\nack 6\nunmask 6\n");
    orvek::free_irq(virq, &c);
}

TEST_F(LevelFlow, DisabledLineIsMaskedWhenItFiresAndNotResentOnEnable)
{
    unsigned virq = map(7, orvek::IRQ_TYPE_LEVEL_HIGH);
    counter c;
    // Lowering the line in the first run keeps it from being delivered a second time.
    c.on_call = [&] { pic.lower(7); };
    ASSERT_EQ(orvek::request_irq(virq, count_handler, 0, "lvl", &c), 0);
    orvek::disable_irq(virq);
    EXPECT_FALSE(pic.masked[7]);  // lazily: the chip is left alone
    // The flow finds the line disabled, so it masks the chip now and records the interrupt as
    // pending instead of running the handler.
    pic.raise(7);
    EXPECT_EQ(c.calls, 0);
    EXPECT_TRUE(pic.masked[7]);
    EXPECT_TRUE(desc(virq)->istate & orvek::IRQS_PENDING);
    // A level line needs no resend: unmasking lets the still-present cause in.
    pic.log.clear();
    orvek::enable_irq(virq);
    EXPECT_EQ(pic.log.find("retrigger"), std::string::npos) << pic.log;
    // Has the controller present the line that is still up, now that it is unmasked.
    pic.deliver();
    EXPECT_EQ(c.calls, 1);
    orvek::free_irq(virq, &c);
}

class EdgeFlow : public PicTest {
protected:
    // A device does not hold an edge the way it holds a level, so this flow must remember one that
    // arrives at a bad moment. The tests below depend on that.
    orvek::irq_flow_handler_t flow() override { return orvek::handle_edge_irq; }
};

TEST_F(EdgeFlow, LazilyDisabledEdgeIsResentThroughTheChipOnEnable)
{
    unsigned virq = map(8, orvek::IRQ_TYPE_EDGE_RISING);
    counter c;
    ASSERT_EQ(orvek::request_irq(virq, count_handler, 0, "edge", &c), 0);
    orvek::disable_irq(virq);
    EXPECT_FALSE(pic.masked[8]);
    pic.raise(8);  // the edge arrives while disabled: latched, masked, pending
    EXPECT_EQ(c.calls, 0);
    EXPECT_TRUE(pic.masked[8]);
    EXPECT_TRUE(desc(virq)->istate & orvek::IRQS_PENDING);
    pic.log.clear();
    orvek::enable_irq(virq);
    // The line is opened first and the chip is then asked to raise the edge again. Unlike the
    // level case, unmasking alone would not bring the lost edge back.
    EXPECT_EQ(pic.log, "unmask 8\nretrigger 8\n");
    // Enabling only starts the resend. The replay mark stays until the edge is really delivered,
    // which is why the handler count is checked after deliver().
    EXPECT_TRUE(desc(virq)->istate & orvek::IRQS_REPLAY);
    pic.deliver();
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(desc(virq)->istate & (orvek::IRQS_REPLAY | orvek::IRQS_PENDING));
    orvek::free_irq(virq, &c);
}

TEST_F(EdgeFlow, UnlazyLineIsMaskedAtOnceWhenDisabled)
{
    unsigned virq = map(9, orvek::IRQ_TYPE_EDGE_RISING);
    counter c;
    ASSERT_EQ(orvek::request_irq(virq, count_handler, 0, "edge", &c), 0);
    // With this flag, disabling masks the chip straight away rather than waiting for the next
    // interrupt to do it.
    orvek::irq_set_status_flags(virq, orvek::IRQ_UNLAZY);
    orvek::disable_irq(virq);
    EXPECT_TRUE(pic.masked[9]);
    orvek::enable_irq(virq);
    EXPECT_FALSE(pic.masked[9]);
    orvek::free_irq(virq, &c);
    EXPECT_FALSE(desc(virq)->settings & orvek::IRQ_UNLAZY);  // the last free clears it
}

TEST_F(EdgeFlow, EdgeArrivingWhileTheHandlersRunIsHandledBeforeTheFlowReturns)
{
    unsigned virq = map(10, orvek::IRQ_TYPE_EDGE_RISING);
    counter c;
    c.on_call = [&] {
        // The nested entry finds the handlers already running, so it leaves the edge pending and
        // returns. The outer flow then runs them again, taking calls from 1 to 2. Limiting this to
        // the first run keeps each run from injecting another edge.
        if (c.calls == 1)  // a second edge, taken at once (as a nested entry would)
            orvek::generic_handle_irq(orvek::irq_find_mapping(pic.domain, 10));
    };
    ASSERT_EQ(orvek::request_irq(virq, count_handler, 0, "edge", &c), 0);
    irq_test::in_interrupt([&] {
        // The line is set by hand because raise() would deliver the interrupt itself, and the test
        // wants to make the flow call directly.
        pic.asserted[10] = true;
        orvek::generic_handle_irq(virq);
        EXPECT_EQ(c.calls, 2);
    });
    // Whatever the nested entry did to the mask, the outer flow must leave the line open, or later
    // edges would be lost.
    EXPECT_FALSE(pic.masked[10]);
    EXPECT_EQ(desc(virq)->tot_count, 1u);  // one flow entry, two runs of the handlers
    orvek::free_irq(virq, &c);
}

TEST_F(EdgeFlow, NestedDisableNeedsAsManyEnables)
{
    unsigned virq = map(11, orvek::IRQ_TYPE_EDGE_RISING);
    counter c;
    ASSERT_EQ(orvek::request_irq(virq, count_handler, 0, "edge", &c), 0);
    // The depth goes 0, 1, 2 with the two disables, then back to 1 and 0. The line stays disabled
    // until it reaches 0.
    orvek::disable_irq(virq);
    orvek::disable_irq(virq);
    orvek::enable_irq(virq);
    EXPECT_EQ(desc(virq)->depth, 1u);
    EXPECT_TRUE(orvek::irqd_irq_disabled(&desc(virq)->irq_data));
    orvek::enable_irq(virq);
    EXPECT_EQ(desc(virq)->depth, 0u);
    orvek::enable_irq(virq);  // unbalanced: warns, changes nothing
    EXPECT_NE(log.text().find("Unbalanced enable for IRQ " + std::to_string(virq)), std::string::npos);
    // The depth is unsigned, so decrementing it at 0 would wrap to a huge value. The surplus
    // enable must leave it alone.
    EXPECT_EQ(desc(virq)->depth, 0u);
    orvek::free_irq(virq, &c);
}

class TriggerType : public PicTest {};

TEST_F(TriggerType, LevelTypeSetsTheLevelFlagsAndFailureKeepsThePreviousType)
{
    unsigned virq = map(12, orvek::IRQ_TYPE_LEVEL_HIGH);
    // The level property is kept in two places, the descriptor's settings and its irq_data, and
    // both must change together.
    orvek::irq_desc* d = desc(virq);
    EXPECT_TRUE(d->settings & orvek::IRQ_LEVEL);
    EXPECT_TRUE(orvek::irqd_is_level_type(&d->irq_data));
    EXPECT_EQ(orvek::irqd_get_trigger_type(&d->irq_data), orvek::IRQ_TYPE_LEVEL_HIGH);

    // Makes the controller refuse the next type change. The error must reach the caller and the
    // stored type must stay as it was.
    pic.set_type_result = -EINVAL;
    EXPECT_EQ(orvek::irq_set_irq_type(virq, orvek::IRQ_TYPE_EDGE_FALLING), -EINVAL);
    EXPECT_NE(log.text().find("genirq: Setting trigger mode 2 for irq " + std::to_string(virq) + " failed"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(orvek::irqd_get_trigger_type(&d->irq_data), orvek::IRQ_TYPE_LEVEL_HIGH);
    // Without this reset the change below would be refused as well.
    pic.set_type_result = 0;

    EXPECT_EQ(orvek::irq_set_irq_type(virq, orvek::IRQ_TYPE_EDGE_FALLING), 0);
    EXPECT_FALSE(d->settings & orvek::IRQ_LEVEL);
    EXPECT_FALSE(orvek::irqd_is_level_type(&d->irq_data));
    EXPECT_EQ(orvek::irq_set_irq_type(9999, orvek::IRQ_TYPE_EDGE_FALLING), -EINVAL);
}

TEST_F(TriggerType, ModifyStatusWithZeroTriggerKeepsTheChipsType)
{
    unsigned virq = map(13, orvek::IRQ_TYPE_EDGE_BOTH);
    // The second argument holds the bits to clear, the third the bits to set. Neither names a
    // trigger type, and that must not be taken as a request to erase the one already stored.
    orvek::irq_modify_status(virq, 0, orvek::IRQ_NOPROBE | orvek::IRQ_NOBALANCE);
    orvek::irq_desc* d = desc(virq);
    EXPECT_EQ(orvek::irqd_get_trigger_type(&d->irq_data), orvek::IRQ_TYPE_EDGE_BOTH);
    EXPECT_TRUE(d->common.state & orvek::IRQ_DATA_NOBALANCE);
    // IRQ_NODEBUG lies outside the changeable set.
    orvek::irq_modify_status(virq, orvek::IRQ_NOBALANCE, orvek::IRQ_NODEBUG);
    // The bit that may not be changed is dropped silently, while the clear asked for in the same
    // call still takes effect.
    EXPECT_FALSE(d->settings & orvek::IRQ_NODEBUG);
    EXPECT_FALSE(d->common.state & orvek::IRQ_DATA_NOBALANCE);
}

TEST_F(TriggerType, SettersRefuseANumberWithoutDescriptor)
{
    constexpr unsigned none = 9999;
    int data = 0;
    // The calls run while the table is being initialised. The loop then only compares results, and
    // the stored name tells which setter failed.
    struct {
        const char* setter;
        int result;
    } cases[] = {
        {"irq_set_chip", orvek::irq_set_chip(none, &irq_test::test_pic::chip)},
        {"irq_set_handler_data", orvek::irq_set_handler_data(none, &data)},
        {"irq_set_chip_data", orvek::irq_set_chip_data(none, &data)},
        {"irq_set_irq_type", orvek::irq_set_irq_type(none, orvek::IRQ_TYPE_EDGE_RISING)},
        {"__irq_set_handler", orvek::__irq_set_handler(none, orvek::handle_edge_irq, 0, "x")},
        {"irq_set_chained_handler_and_data",
         orvek::irq_set_chained_handler_and_data(none, orvek::handle_edge_irq, &data)},
        {"irq_set_chip_and_handler_name",
         orvek::irq_set_chip_and_handler_name(none, &irq_test::test_pic::chip, orvek::handle_edge_irq, "x")},
        {"irq_modify_status", orvek::irq_modify_status(none, 0, orvek::IRQ_NOPROBE)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, -EINVAL) << c.setter;
    // The counterpart on a mapped line: the calls succeed here, so the errors above come from the
    // missing descriptor and not from the other arguments.
    unsigned virq = map(14, orvek::IRQ_TYPE_EDGE_RISING);
    EXPECT_EQ(orvek::irq_modify_status(virq, 0, orvek::IRQ_NOPROBE), 0);
    EXPECT_EQ(orvek::irq_set_chip_and_handler_name(virq, &irq_test::test_pic::chip, orvek::handle_edge_irq, "x"), 0);
    EXPECT_EQ(orvek::__irq_set_handler(virq, orvek::handle_edge_irq, 0, nullptr), 0);
}

class Requests : public PicTest {};

TEST_F(Requests, SharedRequestsMustAgreeOnTypeAndSharing)
{
    unsigned virq = map(14, orvek::IRQ_TYPE_LEVEL_HIGH);
    counter a, b, x;
    // No trigger type is given, so the request accepts the level type chosen at mapping.
    ASSERT_EQ(orvek::request_irq(virq, count_handler, orvek::IRQ_REQ_SHARED, "a", &a), 0);
    ASSERT_EQ(orvek::request_irq(virq, count_handler, orvek::IRQ_REQ_SHARED, "b", &b), 0);
    EXPECT_EQ(orvek::request_irq(virq, count_handler, orvek::IRQ_REQ_SHARED | orvek::IRQ_TYPE_EDGE_RISING, "x", &x),
              -EBUSY);
    EXPECT_NE(log.text().find("genirq: Flags mismatch irq " + std::to_string(virq)), std::string::npos);
    // The next check expects no mismatch message, so the one just logged must go first.
    log.clear();
    // The probe flag silences the message but not the refusal: the result is still -EBUSY.
    EXPECT_EQ(orvek::request_irq(virq, count_handler,
                                 orvek::IRQ_REQ_SHARED | orvek::IRQ_REQ_PROBE_SHARED | orvek::IRQ_TYPE_EDGE_RISING,
                                 "x", &x),
              -EBUSY);
    EXPECT_EQ(log.text().find("Flags mismatch"), std::string::npos);
    EXPECT_EQ(orvek::request_irq(virq, count_handler, 0, "x", &x), -EBUSY);  // not shared

    // Both shared handlers run for one interrupt, in request order.
    a.on_call = [&] { EXPECT_EQ(b.calls, 0); };
    // The second handler lowers the line, so both have run by then and the interrupt is not
    // delivered again.
    b.on_call = [&] { pic.lower(14); };
    pic.raise(14);
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(b.calls, 1);

    // The device pointer selects which shared handler to remove, and the name given at request
    // time comes back.
    EXPECT_STREQ(static_cast<const char*>(orvek::free_irq(virq, &a)), "a");
    EXPECT_TRUE(desc(virq)->common.state & orvek::IRQ_DATA_STARTED);  // b is still there
    EXPECT_STREQ(static_cast<const char*>(orvek::free_irq(virq, &b)), "b");
    // Only the last free shuts the line down: it is no longer started or activated, it is masked,
    // and its disable depth is back at 1.
    EXPECT_FALSE(desc(virq)->common.state & (orvek::IRQ_DATA_STARTED | orvek::IRQ_DATA_ACTIVATED));
    EXPECT_TRUE(pic.masked[14]);
    EXPECT_EQ(desc(virq)->depth, 1u);
    EXPECT_EQ(orvek::free_irq(virq, &b), nullptr);
    EXPECT_NE(log.text().find("Trying to free already-free IRQ " + std::to_string(virq)), std::string::npos);
}

TEST_F(Requests, InvalidRequestsAreRefused)
{
    unsigned virq = map(15, orvek::IRQ_TYPE_LEVEL_HIGH);
    counter c;
    EXPECT_EQ(orvek::request_irq(orvek::IRQ_NOTCONNECTED, count_handler, 0, "c", &c), -ENOTCONN);
    // Sharing needs a device pointer, since free_irq could not otherwise tell the handlers on one
    // line apart.
    EXPECT_EQ(orvek::request_irq(virq, count_handler, orvek::IRQ_REQ_SHARED, "c", nullptr), -EINVAL);
    EXPECT_EQ(orvek::request_irq(virq, nullptr, 0, "c", &c), -EINVAL);
    EXPECT_EQ(orvek::request_irq(9999, count_handler, 0, "c", &c), -EINVAL);
    // A line without a real chip cannot be requested.
    int bare = orvek::irq_alloc_descs(-1, 300, 1, 0);
    ASSERT_GT(bare, 0);
    // A fresh descriptor refuses requests by this flag. It is cleared so that the request gets as
    // far as the check for a chip.
    orvek::irq_clear_status_flags(unsigned(bare), orvek::IRQ_NOREQUEST);
    EXPECT_EQ(orvek::request_irq(unsigned(bare), count_handler, 0, "c", &c), -ENOSYS);
    orvek::irq_free_desc(unsigned(bare));
}

TEST_F(Requests, NoAutoEnableLeavesTheLineDisabledUntilEnabled)
{
    unsigned virq = map(16, orvek::IRQ_TYPE_EDGE_RISING);
    counter c;
    ASSERT_EQ(orvek::request_irq(virq, count_handler, orvek::IRQ_REQ_NO_AUTOEN, "c", &c), 0);
    EXPECT_EQ(desc(virq)->depth, 1u);
    // Either form of disabling will do: masked at the chip or merely marked in the descriptor.
    EXPECT_TRUE(pic.masked[16] || orvek::irqd_irq_disabled(&desc(virq)->irq_data));
    orvek::enable_irq(virq);
    pic.raise(16);
    EXPECT_EQ(c.calls, 1);
    orvek::free_irq(virq, &c);
}

}  // namespace

namespace {

using irq_test::PicTest;

// A cascaded controller: its parent line runs a chained demultiplexer that
// hands the child's hardware number to the child domain.
class Cascade : public PicTest {
protected:
    // Static because a flow handler is a plain function pointer. Its counter and input must
    // therefore be static too, and they outlive a single test.
    static void demux(orvek::irq_desc* desc)
    {
        // The child domain was stored as handler data when the chained handler was installed.
        auto* child = static_cast<orvek::irq_domain*>(orvek::irq_desc_get_handler_data(desc));
        ++demux_calls;
        orvek::generic_handle_domain_irq(child, child_hwirq);
    }
    static inline int demux_calls;
    static inline unsigned long child_hwirq;
};

orvek::irqreturn_t child_handler(int, void* dev)
{
    ++*static_cast<int*>(dev);
    return orvek::IRQ_RET_HANDLED;
}

TEST_F(Cascade, ChainedHandlerStartsTheParentAndDispatchesToTheChildDomain)
{
    unsigned parent = map(17, orvek::IRQ_TYPE_LEVEL_HIGH);
    static constexpr orvek::irq_domain_ops child_ops = {
        .map = [](orvek::irq_domain*, unsigned virq, unsigned long) {
            // The dummy chip and the simple flow keep the child away from the test controller, so
            // its log shows the parent alone.
            orvek::irq_set_chip_and_handler(virq, &orvek::dummy_irq_chip, orvek::handle_simple_irq);
            return 0;
        },
    };
    // Four entries give hardware numbers 0 to 3, so the 2 used below is in range.
    orvek::irq_domain* child = orvek::irq_domain_create_linear(nullptr, 4, &child_ops, nullptr);
    ASSERT_NE(child, nullptr);
    unsigned child_virq = orvek::irq_create_mapping(child, 2);
    ASSERT_NE(child_virq, 0u);
    int child_calls = 0;
    ASSERT_EQ(orvek::request_irq(child_virq, child_handler, 0, "child", &child_calls), 0);

    pic.log.clear();
    // Installing a chained handler starts the line at once; no request follows. The line is then
    // closed to ordinary requests, as the -EINVAL below shows.
    orvek::irq_set_chained_handler_and_data(parent, demux, child);
    orvek::irq_desc* d = desc(parent);
    EXPECT_EQ(d->action, &orvek::chained_placeholder_action);
    EXPECT_TRUE(d->settings & orvek::IRQ_NOREQUEST);
    EXPECT_TRUE(d->common.state & orvek::IRQ_DATA_STARTED);
    EXPECT_EQ(pic.log, "set_type 17\nunmask 17\n");  // the stored type applied, then started
    EXPECT_EQ(orvek::request_irq(parent, child_handler, 0, "x", &child_calls), -EINVAL);

    demux_calls = 0;
    child_hwirq = 2;
    // The parent's flow is demux itself. It looks up hardware number 2 in the child domain, finds
    // child_virq and runs child_handler, which counts through its device pointer.
    irq_test::in_interrupt([&] { orvek::generic_handle_irq(parent); });
    EXPECT_EQ(demux_calls, 1);
    EXPECT_EQ(child_calls, 1);
    EXPECT_EQ(orvek::kstat_irqs_usr(child_virq), 1u);

    // Uninstalling masks the parent and leaves it disabled.
    orvek::irq_set_chained_handler_and_data(parent, nullptr, nullptr);
    EXPECT_EQ(d->action, nullptr);
    EXPECT_TRUE(pic.masked[17]);
    EXPECT_EQ(d->depth, 1u);

    // Taken down from the inside out: the handler, then the mapping, then the domain that held it.
    orvek::free_irq(child_virq, &child_calls);
    orvek::irq_dispose_mapping(child_virq);
    orvek::irq_domain_remove(child);
}

}  // namespace

namespace {

class OtherFlows : public irq_test::PicTest {};

TEST_F(OtherFlows, SimpleFlowMakesNoChipCallsAndMarksADisabledLinePending)
{
    unsigned virq = map(18, orvek::IRQ_TYPE_EDGE_RISING);
    // Replaces the flow that mapping installed, before any handler is registered.
    orvek::irq_set_handler(virq, orvek::handle_simple_irq);
    counter c;
    ASSERT_EQ(orvek::request_irq(virq, count_handler, 0, "simple", &c), 0);
    pic.log.clear();
    irq_test::in_interrupt([&] { orvek::generic_handle_irq(virq); });
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(pic.log, "");
    orvek::disable_irq(virq);
    irq_test::in_interrupt([&] { orvek::generic_handle_irq(virq); });
    EXPECT_EQ(c.calls, 1);
    EXPECT_TRUE(desc(virq)->istate & orvek::IRQS_PENDING);
    // Still 1: the entry on the disabled line was noted as pending but not counted.
    EXPECT_EQ(desc(virq)->tot_count, 1u);
    orvek::free_irq(virq, &c);
}

TEST_F(OtherFlows, UntrackedFlowRunsTheHandlersWithoutCounting)
{
    unsigned virq = map(19, orvek::IRQ_TYPE_EDGE_RISING);
    orvek::irq_set_handler(virq, orvek::handle_untracked_irq);
    counter c;
    ASSERT_EQ(orvek::request_irq(virq, count_handler, 0, "untracked", &c), 0);
    irq_test::in_interrupt([&] { orvek::generic_handle_irq(virq); });
    EXPECT_EQ(c.calls, 1);
    // The handler ran once, yet the descriptor's count did not move.
    EXPECT_EQ(desc(virq)->tot_count, 0u);
    EXPECT_FALSE(orvek::irqd_irq_inprogress(&desc(virq)->irq_data));
    orvek::free_irq(virq, &c);
}

TEST_F(OtherFlows, PerCpuFlowCountsAcknowledgesAndRuns)
{
    unsigned virq = map(20, orvek::IRQ_TYPE_EDGE_RISING);
    orvek::irq_set_handler(virq, orvek::handle_percpu_irq);
    counter c;
    ASSERT_EQ(orvek::request_irq(virq, count_handler, orvek::IRQ_REQ_PER_CPU, "percpu", &c), 0);
    EXPECT_TRUE(desc(virq)->settings & orvek::IRQ_PER_CPU);
    pic.log.clear();
    irq_test::in_interrupt([&] { orvek::generic_handle_irq(virq); });
    EXPECT_EQ(c.calls, 1);
    // An acknowledge and nothing else: this flow neither masks nor unmasks the line.
    EXPECT_EQ(pic.log, "ack 20\n");
    EXPECT_EQ(orvek::kstat_irqs_usr(virq), 1u);
    orvek::free_irq(virq, &c);
}

TEST_F(OtherFlows, NestedLineRunsThreadFunctionsFromTheParentsThread)
{
    unsigned virq = map(22, orvek::IRQ_TYPE_EDGE_RISING);
    counter c;
    // Requests with thread functions come later; the action is linked here
    // as registration will link it.
    orvek::irq_action action = {};
    action.handler = orvek::no_action;
    action.thread_fn = count_handler;
    action.dev_id = &c;
    // Bypassing request_irq means activation and startup must be done by hand too; a line left
    // disabled would only be marked pending.
    desc(virq)->action = &action;
    orvek::irq_activate(desc(virq));
    orvek::irq_startup(desc(virq), false, false);
    orvek::handle_nested_irq(virq);  // task context, interrupts on
    EXPECT_EQ(c.calls, 1);
    EXPECT_FALSE(orvek::irqs_disabled());
    // The count of running thread functions must return to zero, or anyone waiting for them to
    // finish would wait forever.
    EXPECT_EQ(orvek::atomic_read(&desc(virq)->threads_active), 0);
    EXPECT_EQ(desc(virq)->tot_count, 1u);
    orvek::disable_irq_nosync(virq);
    orvek::handle_nested_irq(virq);
    EXPECT_EQ(c.calls, 1);
    EXPECT_TRUE(desc(virq)->istate & orvek::IRQS_PENDING);
    // The action lives on this stack frame, so the line is shut down and the pointer cleared
    // before it goes away.
    orvek::irq_shutdown(desc(virq));
    desc(virq)->action = nullptr;
}

TEST_F(OtherFlows, NestedLineFeedsTheThreadFunctionsVerdictToSpuriousDetection)
{
    unsigned virq = map(23, orvek::IRQ_TYPE_EDGE_RISING);
    orvek::irq_action action = {};
    action.handler = orvek::no_action;
    action.thread_fn = orvek::no_action;  // never claims the interrupt
    desc(virq)->action = &action;
    orvek::irq_activate(desc(virq));
    orvek::irq_startup(desc(virq), false, false);
    orvek::handle_nested_irq(virq);
    // One interrupt seen and one unclaimed: the thread function's result is what counts here, not
    // that of the primary handler.
    EXPECT_EQ(desc(virq)->irqs_unhandled, 1u);
    EXPECT_EQ(desc(virq)->irq_count, 1u);
    orvek::irq_shutdown(desc(virq));
    desc(virq)->action = nullptr;
}

TEST_F(OtherFlows, WakeSettingsNestAndNeedTheChip)
{
    unsigned virq = map(21, orvek::IRQ_TYPE_EDGE_RISING);
    EXPECT_EQ(orvek::enable_irq_wake(virq), -ENXIO);  // the test chip has no set_wake
    // The failed call must not leave its count behind, or a later enable would look nested.
    EXPECT_EQ(desc(virq)->wake_depth, 0u);
    // The placeholder chip needs no chip call.
    int bare = orvek::irq_alloc_descs(-1, 300, 1, 0);
    ASSERT_GT(bare, 0);
    // The wake depth runs 0, 1, 2, 1, 0. The wakeup state appears with the first enable and goes
    // only with the second disable.
    EXPECT_EQ(orvek::enable_irq_wake(unsigned(bare)), 0);
    EXPECT_EQ(orvek::enable_irq_wake(unsigned(bare)), 0);
    EXPECT_TRUE(desc(unsigned(bare))->common.state & orvek::IRQ_DATA_WAKEUP);
    EXPECT_EQ(orvek::disable_irq_wake(unsigned(bare)), 0);
    EXPECT_TRUE(desc(unsigned(bare))->common.state & orvek::IRQ_DATA_WAKEUP);
    EXPECT_EQ(orvek::disable_irq_wake(unsigned(bare)), 0);
    EXPECT_FALSE(desc(unsigned(bare))->common.state & orvek::IRQ_DATA_WAKEUP);
    // A surplus disable still returns 0; the warning in the log is the only sign of it.
    EXPECT_EQ(orvek::disable_irq_wake(unsigned(bare)), 0);
    EXPECT_NE(log.text().find("Unbalanced IRQ " + std::to_string(bare) + " wake disable"), std::string::npos);
    EXPECT_EQ(orvek::enable_irq_wake(99999), -EINVAL);
    orvek::irq_free_desc(unsigned(bare));
}

TEST_F(OtherFlows, AffinityAtAllocationMarksTheLinesAndMustIncludeTheCpu)
{
    // One entry per descriptor, matched by position. Both masks name CPU 0, and only the first
    // entry is managed.
    const orvek::irq_affinity_desc managed[2] = {{1, true}, {1, false}};
    int first = orvek::__irq_alloc_descs(-1, 300, 2, 0, nullptr, managed);
    ASSERT_GT(first, 0);
    // The managed line must carry all the tested bits. The other has an affinity but is not
    // managed, so it shows 0x1000 alone.
    EXPECT_EQ(desc(unsigned(first))->common.state & 0xa01000u, 0xa01000u);
    EXPECT_EQ(desc(unsigned(first) + 1)->common.state & 0xa01000u, 0x1000u);
    orvek::irq_free_descs(unsigned(first), 2);
    // Mask 2 names CPU 1 only, so the allocation is refused and there is nothing to free.
    const orvek::irq_affinity_desc elsewhere[1] = {{2, false}};
    EXPECT_EQ(orvek::__irq_alloc_descs(-1, 300, 1, 0, nullptr, elsewhere), -EINVAL);
}

}  // namespace
