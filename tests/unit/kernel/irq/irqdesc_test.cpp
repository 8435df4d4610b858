// The descriptor store, the entry points and the running of a line's handler
// list.
#include "irq_support.h"
#include "support/own_process.h"

#include <orvek/kobject.h>
#include <orvek/sysfs.h>

namespace {

using irq_test::PicTest;

// Exercises descriptor allocation and release, the state of a new descriptor, delivery through
// generic_handle_irq and the per-line sysfs files. Cases that need a working line map one on the
// simulated controller and raise it, which runs the handler before the raise returns; the others
// allocate bare descriptors with no domain behind them. Descriptor numbers and nr_irqs are shared
// by the whole process, so cases free what they allocate and compare against values read at their
// start.
class Descriptors : public PicTest {};

TEST_F(Descriptors, AllocationErrors)
{
    // A first argument of -1 asks for any number; a count of 0 is refused even then.
    EXPECT_EQ(orvek::irq_alloc_descs(-1, 16, 0, 0), -EINVAL);
    EXPECT_EQ(orvek::irq_alloc_descs(100, 101, 1, 0), -EINVAL);  // from above the fixed number
    ASSERT_EQ(orvek::irq_alloc_descs(100, 100, 2, 0), 100);
    EXPECT_EQ(orvek::irq_alloc_descs(101, 101, 1, 0), -EEXIST);
    EXPECT_EQ(orvek::irq_alloc_descs(99, 99, 2, 0), -EEXIST);  // overlaps 100
    // Any free range: the lowest one at or above from, around taken numbers.
    int any = orvek::irq_alloc_descs(-1, 100, 3, 0);
    // 100 and 101 are taken, so the first run of three free numbers is 102 to 104.
    EXPECT_EQ(any, 102);
    orvek::irq_free_descs(100, 2);
    orvek::irq_free_descs(unsigned(any), 3);
    EXPECT_EQ(orvek::irq_to_desc(100), nullptr);
}

TEST_F(Descriptors, AllocatingBeyondNrIrqsRaisesItAndFreeingNeverLowersIt)
{
    int before = orvek::nr_irqs;
    ASSERT_EQ(orvek::irq_alloc_descs(before + 5, 0, 2, 0), before + 5);
    // The block holds before + 5 and before + 6, so the limit moves to one past the last of them.
    EXPECT_EQ(orvek::nr_irqs, before + 7);
    // The search skips the gap of five numbers that have no descriptor.
    EXPECT_EQ(orvek::irq_get_next_irq(unsigned(before)), unsigned(before + 5));
    orvek::irq_free_descs(unsigned(before + 5), 2);
    EXPECT_EQ(orvek::nr_irqs, before + 7);
    EXPECT_EQ(orvek::irq_to_desc(unsigned(before + 5)), nullptr);
    // With nothing left at or above the start, the search returns nr_irqs as its end mark, which
    // callers must not take for a line.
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
    // IRQ_NOREQUEST, checked above, makes the request fail; mapping through a domain is what
    // clears it.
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
    // Interrupts are off but irq_enter has not been called, so this is not hard-interrupt context
    // and the call gives -EPERM.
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
    // The counter is shared by the process, so it starts from 0 here even if the case is repeated.
    wake_calls = 0;
    ASSERT_EQ(orvek::request_irq(virq, wants_thread, 0, "dev4", nullptr), 0);
    pic.raise(4);
    // The flow handler's ack cleared the edge latch after the first raise, so each raise gives
    // exactly one call.
    pic.raise(4);
    EXPECT_EQ(wake_calls, 2);
    EXPECT_EQ(desc(virq)->tot_count, 2u);
    const std::string msg = "IRQ " + std::to_string(virq) +
                            " device dev4 returned IRQ_WAKE_THREAD but no thread function available.";
    size_t first = log.text().find(msg);
    EXPECT_NE(first, std::string::npos) << log.text();
    // The handler returned IRQ_WAKE_THREAD twice; a search from just past the first message must
    // find no second one.
    EXPECT_EQ(log.text().find(msg, first + 1), std::string::npos);
    EXPECT_STREQ(static_cast<const char*>(orvek::free_irq(virq, nullptr)), "dev4");
}

}  // namespace

namespace {

orvek::irqreturn_t handled(int, void*) { return orvek::IRQ_RET_HANDLED; }

// A failed read becomes text such as "error -2" for a missing file, so one string comparison
// covers both contents and errors.
std::string sysfs_text(const std::string& path)
{
    char buf[256];
    orvek::ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Each descriptor has its /sys/kernel/irq/N directory with seven read-only
// files, made for the lines that exist when the directory is created and for
// each line allocated after; a freed line's directory goes.
//
// The directory is made once in a boot: the case has a process of its own.
TEST_F(Descriptors, SysfsDirectoriesShowEachLine)
{
    if (test_support::ran_in_own_process())
        return;
    // The irq directory hangs below /sys/kernel, so that object has to exist before
    // irq_sysfs_init.
    if (!orvek::kernel_kobj) {
        ASSERT_EQ(orvek::ksysfs_init(), 0);
    }
    ASSERT_EQ(orvek::irq_sysfs_init(), 0);
    unsigned virq = map(5, orvek::IRQ_TYPE_LEVEL_HIGH);
    // Only the addresses are used, never the values: on a shared line free_irq picks the action by
    // its cookie.
    int cookie1, cookie2;
    ASSERT_EQ(orvek::request_irq(virq, handled, orvek::IRQ_REQ_SHARED, "eth0", &cookie1), 0);
    ASSERT_EQ(orvek::request_irq(virq, handled, orvek::IRQ_REQ_SHARED, "eth1", &cookie2), 0);
    const std::string dir = "/sys/kernel/irq/" + std::to_string(virq) + "/";
    EXPECT_EQ(sysfs_text(dir + "per_cpu_count"), "0\n");
    EXPECT_EQ(sysfs_text(dir + "hwirq"), "5\n");
    EXPECT_EQ(sysfs_text(dir + "type"), "level\n");
    EXPECT_EQ(sysfs_text(dir + "wakeup"), "disabled\n");
    EXPECT_EQ(sysfs_text(dir + "name"), "");
    EXPECT_EQ(sysfs_text(dir + "actions"), "eth0,eth1\n");
    EXPECT_NE(sysfs_text(dir + "chip_name"), "");
    EXPECT_EQ(orvek::sysfs_path_mode((dir + "actions").c_str()) & 0777, 0444);
    orvek::free_irq(virq, &cookie2);
    orvek::free_irq(virq, &cookie1);
    // The directory outlives the actions: it belongs to the descriptor, so the file is still there
    // and reads as empty.
    EXPECT_EQ(sysfs_text(dir + "actions"), "");

    int later = orvek::irq_alloc_descs(-1, 200, 1, 0);
    ASSERT_GE(later, 200);
    const std::string later_dir = "/sys/kernel/irq/" + std::to_string(later) + "/";
    // A bare descriptor has no level trigger, which the file shows as "edge", and no domain, which
    // leaves hwirq empty.
    EXPECT_EQ(sysfs_text(later_dir + "type"), "edge\n");
    EXPECT_EQ(sysfs_text(later_dir + "actions"), "");
    EXPECT_EQ(sysfs_text(later_dir + "hwirq"), "");
    orvek::irq_free_descs(unsigned(later), 1);
    EXPECT_EQ(sysfs_text(later_dir + "type"), "error " + std::to_string(-ENOENT));
}

}  // namespace
