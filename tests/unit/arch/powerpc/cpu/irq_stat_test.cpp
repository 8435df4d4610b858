// The CPU layer's rows of the interrupt statistics file and the interrupt
// look-ups the controller drivers use.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/irq_entry.h>
#include <orvek/irqdomain.h>
#include <orvek/radix-tree.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>

#include "lib/test_support.h"

namespace orvek {
// Prints the interrupt counters into a buffer, compares the text and the per-CPU total, then tries
// the look-ups on a small linear domain. The counter tests overwrite the global irq_stat, so each
// saves it first and puts it back at the end. The mapping test brings up the tree and descriptor
// code itself before it creates a domain.
void maple_tree_init();
}

namespace {

std::string show_interrupts(int prec)
{
    char buf[2048];
    // The result is cut at m.count, so the text needs no terminating zero.
    orvek::seq_file m = {.buf = buf, .size = sizeof buf, .count = 0, .index = 0, .op = nullptr, .private_ = nullptr};
    EXPECT_EQ(orvek::arch_show_interrupts(&m, prec), 0);
    return std::string(buf, m.count);
}

TEST(ArchShowInterrupts, SevenRowsInOrderWithTheirCounters)
{
    orvek::irq_cpustat_t saved = orvek::irq_stat;
    // Each field gets its own value, so a row that reads the wrong counter shows up. The values 1
    // to 8 add up to 36; with the 99 the total would be 135.
    orvek::irq_stat = {.softirq_word = 99,
                       .timer_event_count = 1,
                       .broadcast_event_count = 2,
                       .timer_other_count = 3,
                       .pmu_count = 4,
                       .mce_count = 5,
                       .spurious_count = 6,
                       .sreset_count = 7,
                       .doorbell_count = 8};
    // A width of 4 puts one space before the three-letter names. The rows do not follow the field
    // order (SPU comes before PMI), and the doorbell count has no row.
    EXPECT_EQ(show_interrupts(4),
              " LOC:          1   Local timer interrupts for timer event device\n"
              " BCT:          2   Broadcast timer interrupts for timer event device\n"
              " LOC:          3   Local timer interrupts for others\n"
              " SPU:          6   Spurious interrupts\n"
              " PMI:          4   Performance monitoring interrupts\n"
              " MCE:          5   Machine check exceptions\n"
              " NMI:          7   System Reset interrupts\n");
    // The sum leaves the soft-interrupt word out and counts the doorbells.
    EXPECT_EQ(orvek::arch_irq_stat_cpu(0), 36u);
    orvek::irq_stat = saved;
}

TEST(ArchShowInterrupts, NamesPadToTheFieldWidthAndCountersToTenColumns)
{
    orvek::irq_cpustat_t saved = orvek::irq_stat;
    orvek::irq_stat = {};
    // The largest 32-bit count has ten digits and fills its column exactly.
    orvek::irq_stat.mce_count = 4294967295u;
    std::string text = show_interrupts(3);
    EXPECT_EQ(text.substr(0, text.find('\n')), "LOC:          0   Local timer interrupts for timer event device");
    EXPECT_NE(text.find("\nMCE: 4294967295   Machine check exceptions\n"), std::string::npos) << text;
    EXPECT_EQ(orvek::arch_irq_stat_cpu(0), 4294967295u);  // no 32-bit wrap
    orvek::irq_stat.pmu_count = 1;
    EXPECT_EQ(orvek::arch_irq_stat_cpu(0), 4294967296u);
    orvek::irq_stat = saved;
}

TEST(IrqChooseCpu, TheBootCpu)
{
    EXPECT_EQ(orvek::irq_choose_cpu(nullptr), orvek::boot_cpuid_phys);
}

TEST(VirqToHw, ControllerNumberOfAMappedInterrupt)
{
    orvek::maple_tree_init();
    orvek::radix_tree_init();
    orvek::early_irq_init();
    orvek::irq_domain* d = orvek::irq_domain_create_linear(nullptr, 64, &orvek::irq_domain_simple_ops, nullptr);
    ASSERT_NE(d, nullptr);
    unsigned int virq = orvek::irq_create_mapping(d, 42);
    // 0 is the failure value, so the look-up below would mean nothing with it.
    ASSERT_NE(virq, 0u);
    EXPECT_EQ(orvek::virq_to_hw(virq), 42u);

    // The capture starts only now, so the warning found in it comes from the look-up of an
    // unmapped number.
    libtest::log_capture log;
    EXPECT_EQ(orvek::virq_to_hw(100000), 0u);
    EXPECT_NE(log.text().find("------------[ cut here ]------------"), std::string::npos) << log.text();

    // The mapping goes before the domain that holds it, and rcu_barrier then waits for RCU
    // callbacks still queued.
    orvek::irq_dispose_mapping(virq);
    orvek::irq_domain_remove(d);
    orvek::rcu_barrier();
}

}  // namespace
