// Deferred console output: a record stored from a context that must not
// print (the scheduler's and the time code's) reaches the consoles from the
// printk irq_work, once interrupts are taken again.
#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>

#include <string>

#include "../../lib/test_support.h"

namespace {

TEST(PrintkDeferred, OutputIsPrintedByTheIrqWork)
{
    orvek::setup_log_buf(0);  // from here on the work is queued
    libtest::log_capture log;
    unsigned long flags = orvek::local_irq_save();
    printk_deferred(KERN_ERR "deferred line\n");
    EXPECT_EQ(log.text().find("deferred line"), std::string::npos) << "printed from the caller's context";
    orvek::local_irq_enable();  // the irq_work's interrupt is taken here
    orvek::local_irq_restore(flags);
    EXPECT_NE(log.text().find("deferred line\n"), std::string::npos) << "the irq_work did not print it";
}

// "printk_delay" holds back every message before it is stored, deferred
// ones too.
TEST(PrintkDeferred, TheDelayAppliesToDeferredMessagesToo)
{
    orvek::printk_delay_msec = 3;
    orvek::u64 start = orvek::get_tb();
    printk_deferred(KERN_ERR "delayed deferred line\n");
    orvek::u64 deferred_ticks = orvek::get_tb() - start;
    start = orvek::get_tb();
    printk(KERN_ERR "delayed plain line\n");
    orvek::u64 plain_ticks = orvek::get_tb() - start;
    orvek::printk_delay_msec = 0;
    EXPECT_GE(plain_ticks, 3 * orvek::HOST_TB_FREQ / 1000);
    EXPECT_GE(deferred_ticks, 3 * orvek::HOST_TB_FREQ / 1000);
}

TEST(PrintkDeferred, PlainMessagesPrintAtOnce)
{
    orvek::setup_log_buf(0);
    libtest::log_capture log;
    unsigned long flags = orvek::local_irq_save();
    printk(KERN_ERR "direct line\n");
    EXPECT_NE(log.text().find("direct line\n"), std::string::npos);
    orvek::local_irq_restore(flags);
}

}  // namespace
