// The descriptor store, the entry points and the running of a line's handler
// list.
#include "irq_support.h"

namespace {

using irq_test::PicTest;

class Descriptors : public PicTest {};

TEST_F(Descriptors, AllocationErrors)
{
    EXPECT_EQ(orvek::irq_alloc_descs(-1, 16, 0, 0), -EINVAL);
    EXPECT_EQ(orvek::irq_alloc_descs(100, 101, 1, 0), -EINVAL);  // from above the fixed number
    ASSERT_EQ(orvek::irq_alloc_descs(100, 100, 2, 0), 100);
    EXPECT_EQ(orvek::irq_alloc_descs(101, 101, 1, 0), -EEXIST);
    EXPECT_EQ(orvek::irq_alloc_descs(99, 99, 2, 0), -EEXIST);  // overlaps 100
    // Any free range: the lowest one at or above from, around taken numbers.
    int any = orvek::irq_alloc_descs(-1, 100, 3, 0);
    EXPECT_EQ(any, 102);
    orvek::irq_free_descs(100, 2);
    orvek::irq_free_descs(unsigned(any), 3);
    EXPECT_EQ(orvek::irq_to_desc(100), nullptr);
}

TEST_F(Descriptors, AllocatingBeyondNrIrqsRaisesItAndFreeingNeverLowersIt)
{
    int before = orvek::nr_irqs;
    ASSERT_EQ(orvek::irq_alloc_descs(before + 5, 0, 2, 0), before + 5);
    EXPECT_EQ(orvek::nr_irqs, before + 7);
    EXPECT_EQ(orvek::irq_get_next_irq(unsigned(before)), unsigned(before + 5));
    orvek::irq_free_descs(unsigned(before + 5), 2);
    EXPECT_EQ(orvek::nr_irqs, before + 7);
    EXPECT_EQ(orvek::irq_to_desc(unsigned(before + 5)), nullptr);
    EXPECT_EQ(orvek::irq_get_next_irq(unsigned(before)), unsigned(orvek::nr_irqs));
}

TEST_F(Descriptors, BootPreallocatesTheLegacyNumbers)
{
    for (unsigned irq = 0; irq < 16; ++irq)
        EXPECT_NE(orvek::irq_to_desc(irq), nullptr) << irq;
}

TEST_F(Descriptors, NewDescriptorIsDisabledUnrequestableAndHasNoFlowHandler)
{
    int irq = orvek::irq_alloc_descs(-1, 200, 1, 0);
    ASSERT_GT(irq, 0);
    orvek::irq_desc* d = desc(unsigned(irq));
    EXPECT_EQ(d->irq_data.chip, &orvek::placeholder_chip);
    EXPECT_EQ(d->handle_irq, orvek::handle_bad_irq);
    EXPECT_EQ(d->depth, 1u);
    EXPECT_TRUE(d->settings & orvek::IRQ_NOREQUEST);
    EXPECT_TRUE(orvek::irqd_irq_disabled(&d->irq_data));
    EXPECT_TRUE(orvek::irqd_irq_masked(&d->irq_data));
    EXPECT_EQ(orvek::request_irq(unsigned(irq), orvek::no_action, 0, "x", nullptr), -EINVAL);

    // Firing it is counted and reported, and changes nothing else.
    irq_test::in_interrupt([&] { EXPECT_EQ(orvek::generic_handle_irq(unsigned(irq)), 0); });
    EXPECT_EQ(d->tot_count, 1u);
    EXPECT_NE(log.text().find("unexpected IRQ trap at vector"), std::string::npos) << log.text();
    orvek::irq_free_desc(unsigned(irq));
}

TEST_F(Descriptors, GenericHandleIrqWithoutDescriptorFails)
{
    irq_test::in_interrupt([] { EXPECT_EQ(orvek::generic_handle_irq(12345), -EINVAL); });
    EXPECT_EQ(orvek::irq_to_desc(12345), nullptr);
}

TEST_F(Descriptors, LineThatMustBeHandledInHardIrqIsRefusedElsewhere)
{
    unsigned virq = map(3, orvek::IRQ_TYPE_LEVEL_HIGH);
    desc(virq)->common.state |= orvek::IRQ_DATA_ENFORCE_IRQ_CONTEXT;
    unsigned long flags = orvek::local_irq_save();
    EXPECT_EQ(orvek::generic_handle_irq(virq), -EPERM);
    orvek::local_irq_restore(flags);
    desc(virq)->common.state &= ~orvek::IRQ_DATA_ENFORCE_IRQ_CONTEXT;
}

int wake_calls;
orvek::irqreturn_t wants_thread(int, void*)
{
    ++wake_calls;
    return orvek::IRQ_WAKE_THREAD;
}

TEST_F(Descriptors, WakeThreadWithoutThreadFunctionIsReportedOnceAndTheLineKeepsWorking)
{
    unsigned virq = map(4, orvek::IRQ_TYPE_EDGE_RISING);
    wake_calls = 0;
    ASSERT_EQ(orvek::request_irq(virq, wants_thread, 0, "dev4", nullptr), 0);
    pic.raise(4);
    pic.raise(4);
    EXPECT_EQ(wake_calls, 2);
    EXPECT_EQ(desc(virq)->tot_count, 2u);
    const std::string msg = "IRQ " + std::to_string(virq) +
                            " device dev4 returned IRQ_WAKE_THREAD but no thread function available.";
    size_t first = log.text().find(msg);
    EXPECT_NE(first, std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(msg, first + 1), std::string::npos);
    EXPECT_STREQ(static_cast<const char*>(orvek::free_irq(virq, nullptr)), "dev4");
}

}  // namespace
