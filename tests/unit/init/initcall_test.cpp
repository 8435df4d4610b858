// One init function through the initcall runner: its result, the blacklist
// and the repair of an unbalanced preemption count or interrupt state.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lib/test_support.h"

#include <orvek/irqflags.h>
#include <orvek/kallsyms.h>
#include <orvek/preempt.h>
#include <orvek/start.h>

namespace orvek {
int initcall_blacklist(char* str);
}

extern "C" {
int startup_test_blacklisted_fn() { return 7; }
int startup_test_plain_fn() { return -5; }
int startup_test_unbalanced_fn()
{
    orvek::preempt_disable();
    orvek::local_irq_disable();
    return 3;
}
}

namespace {

TEST(DoOneInitcall, ReturnsTheFunctionsResult)
{
    orvek::local_irq_enable();
    EXPECT_EQ(orvek::do_one_initcall(startup_test_plain_fn), -5);
}

TEST(DoOneInitcall, BlacklistedNamesAreSkippedOthersRun)
{
    // The names are the symbol texts of the functions; without a symbol
    // table that is the address in its unknown-symbol form.
    char sym[orvek::KSYM_SYMBOL_LEN];
    orvek::sprint_symbol_no_offset(sym, reinterpret_cast<unsigned long>(startup_test_blacklisted_fn));
    std::string names = std::string("no_such_initcall,,") + sym;
    std::vector<char> buf(names.begin(), names.end());
    buf.push_back('\0');
    EXPECT_EQ(orvek::initcall_blacklist(buf.data()), 1);
    EXPECT_TRUE(orvek::initcall_blacklisted(startup_test_blacklisted_fn));
    EXPECT_EQ(orvek::do_one_initcall(startup_test_blacklisted_fn), -1);
    EXPECT_FALSE(orvek::initcall_blacklisted(startup_test_plain_fn));
    EXPECT_EQ(orvek::do_one_initcall(startup_test_plain_fn), -5);
}

TEST(DoOneInitcall, RepairsPreemptionAndInterrupts)
{
    libtest::log_capture log;
    int count = orvek::preempt_count();
    orvek::local_irq_enable();  // as initcalls run
    EXPECT_EQ(orvek::do_one_initcall(startup_test_unbalanced_fn), 3);
    EXPECT_EQ(orvek::preempt_count(), count);
    EXPECT_FALSE(orvek::irqs_disabled());
    EXPECT_NE(log.text().find("returned with preemption imbalance disabled interrupts"), std::string::npos)
        << log.text();
}

}  // namespace
