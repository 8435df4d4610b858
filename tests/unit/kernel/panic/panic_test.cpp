// Taint letters, WARN accounting, panic with its notifier chain and restart
// timeout, and the notifier chains themselves.
#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/bug.h>
#include <orvek/console.h>
#include <orvek/cpu.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/printk.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/own_process.h"

namespace {

// Callbacks append here in the order they run. The log is shared by the tests, so those that
// compare it clear it just before the chain call.
std::vector<std::string> calls;

// The notifier block must stay the first member: record_call gets a pointer to it and casts that
// to the whole struct.
struct named_block {
    orvek::notifier_block nb;
    const char* name;
    int result;
};

// Each call is logged as name and action, such as "b:3" for block "b" called with action 3. The
// block's own result is returned, so a test chooses per block whether the chain goes on.
int record_call(orvek::notifier_block* nb, unsigned long action, void*)
{
    auto* b = reinterpret_cast<named_block*>(nb);
    calls.push_back(std::string(b->name) + ":" + std::to_string(action));
    return b->result;
}

// The block comes back by value and unlinked. Once registered it must stay where it is, since the
// chain refers to it by address.
named_block block(const char* name, int priority, int result = orvek::NOTIFY_OK)
{
    return named_block{{record_call, nullptr, priority}, name, result};
}

// Taint stays for the boot: the case, which starts untainted, has a process
// of its own.
TEST(Taint, LettersForWarnAndBadPage)
{
    if (test_support::ran_in_own_process())
        return;
    EXPECT_STREQ(orvek::print_tainted(), "Not tainted");
    orvek::add_taint(orvek::TAINT_WARN, orvek::LOCKDEP_STILL_OK);
    orvek::add_taint(orvek::TAINT_BAD_PAGE, orvek::LOCKDEP_STILL_OK);
    std::string t = orvek::print_tainted();
    // After the 9 characters of "Tainted: " comes one column per flag, 19 in all, which gives the
    // 28 below. Column 0 shows 'G' as its flag is clear, column 5 is 'B', column 9 is 'W', and the
    // other clear flags are blanks.
    EXPECT_EQ(t, "Tainted: G    B   W         ");
    EXPECT_EQ(t.size(), 28u);
    EXPECT_EQ(orvek::get_taint(), (1ul << 9) | (1ul << 5));
    EXPECT_TRUE(orvek::test_taint(orvek::TAINT_BAD_PAGE));
    EXPECT_FALSE(orvek::test_taint(orvek::TAINT_DIE));
}

TEST(Taint, EveryFlagHasItsLetter)
{
    // The position in this string is the flag's number: 'B' at index 5 and 'W' at index 9 match
    // the bits tested above. A new or moved flag needs the same change here.
    const char letters[] = "PFSRMBUDAWCIOELKXTN";
    for (unsigned i = 0; i < orvek::TAINT_FLAGS_COUNT; ++i)
        EXPECT_EQ(orvek::taint_flags[i].c_true, letters[i]) << i;
    // Flag 0 prints a letter when clear too: 'G' in place of 'P'.
    EXPECT_EQ(orvek::taint_flags[0].c_false, 'G');
}

TEST(Warn, CountsReportsAndPanicsAtTheLimit)
{
    // The count runs for the whole process, and other tests may have warned already, so only the
    // difference is compared.
    unsigned before = orvek::warn_count_read();
    WARN_ON(true);
    EXPECT_EQ(orvek::warn_count_read(), before + 1);
    // The statement runs in a child process, so the limit set there does not reach later tests.
    // With a count of 1 the limit becomes 2; the next warning brings the count to 2, which reaches
    // the limit and panics.
    EXPECT_DEATH(
        {
            orvek::warn_limit = orvek::warn_count_read() + 1;
            WARN_ON(true);
        },
        "Kernel panic - not syncing: kernel: system warned too often \\(kernel.warn_limit is [0-9]+\\)");
    // The pattern also fixes the order: the warning's own report is printed before the panic it
    // causes.
    EXPECT_DEATH(
        {
            orvek::panic_on_warn = 1;
            WARN_ON(true);
        },
        "WARNING: CPU: 0.*Kernel panic - not syncing: kernel: panic_on_warn set \\.\\.\\.");
}

// The log lives in the memory of the process that dies, so its contents have to be printed for the
// parent to match them.
int print_calls(orvek::notifier_block*, unsigned long, void*)
{
    for (auto& s : calls)
        pr_emerg("called %s\n", s.c_str());
    return orvek::NOTIFY_DONE;
}

[[noreturn]] void panic_with_notifiers()
{
    // The blocks are registered as zero-a, ten, zero-b, five but must run as ten, five, zero-a,
    // zero-b: higher priority first, and equal priorities in the order of registration.
    static named_block a = block("zero-a", 0);
    static named_block b = block("ten", 10);
    static named_block c = block("zero-b", 0);
    static named_block d = block("five", 5);
    // The priority of -100 puts the printer behind the four recording blocks, so the log is
    // complete when it is printed.
    static orvek::notifier_block printer = {print_calls, nullptr, -100};
    orvek::atomic_notifier_chain_register(&orvek::panic_notifier_list, &a.nb);
    orvek::atomic_notifier_chain_register(&orvek::panic_notifier_list, &b.nb);
    orvek::atomic_notifier_chain_register(&orvek::panic_notifier_list, &c.nb);
    orvek::atomic_notifier_chain_register(&orvek::panic_notifier_list, &d.nb);
    orvek::atomic_notifier_chain_register(&orvek::panic_notifier_list, &printer);
    // The message ends in a newline, yet the end marker is expected to read "boom 7 ]---" on one
    // line, so the panic must drop it.
    orvek::panic("boom %d\n", 7);
}

TEST(Panic, CallsTheNotifiersInPriorityOrderAndHalts)
{
    // The ":0" after each name is the action that the panic passes to its chain. With no restart
    // timeout set in this case, the last thing expected is the halt.
    EXPECT_DEATH(panic_with_notifiers(),
                 "Kernel panic - not syncing: boom 7\n(.|\n)*called ten:0\n(.|\n)*called five:0\n(.|\n)*called "
                 "zero-a:0\n(.|\n)*called zero-b:0\n(.|\n)*---\\[ end Kernel panic - not syncing: boom 7 "
                 "\\]---\n(.|\n)*halted");
}

TEST(Panic, RestartsAfterTheTimeout)
{
    // A restart shows as an ordinary exit with status 0, unlike the halting cases, which count as
    // deaths. The timeout is set in the child only.
    EXPECT_EXIT(
        {
            orvek::panic_timeout = 1;
            orvek::panic("timed");
        },
        ::testing::ExitedWithCode(0), "Rebooting in 1 seconds\\.\\.(.|\n)*restarts");
}

void say_unblanked() { std::fputs("console unblanked\n", stderr); }
void write_nothing(orvek::console*, const char*, unsigned) {}

// A panic raised while the console lock is held still unblanks the consoles
// and ends: it only tries the lock, as for an oops, and never sleeps on it.
[[noreturn]] void panic_with_the_console_lock_held()
{
    static orvek::console screen = {};
    std::strcpy(screen.name, "screen");
    screen.write = write_nothing;
    screen.unblank = say_unblanked;
    screen.flags = orvek::CON_ENABLED;
    orvek::register_console(&screen);
    // The lock is taken by the same thread that panics next and is not released. Waiting for it
    // would never end, since the holder would be waiting for itself.
    orvek::console_lock();
    orvek::panic("held");
}

TEST(Panic, TheConsoleLockHeldDoesNotStopThePanic)
{
    // Reaching the end marker is the proof: a panic stuck on the lock would not print it.
    EXPECT_DEATH(panic_with_the_console_lock_held(), "---\\[ end Kernel panic - not syncing: held \\]---");
}

TEST(Panic, PanicPrintAddsTheTaskAndMemoryReportsBeforeTheEnd)
{
    // Bit 0: every task's state; bit 1: the memory report. The task dump
    // leaves out the idle task, so a thread is made first, whose line the
    // dump then holds.
    EXPECT_DEATH(
        {
            orvek::host_test_thread_create([](void*) { return 0; }, nullptr, "bystander");
            orvek::panic_print = 0x3;
            orvek::panic("reports");
        },
        "Kernel panic - not syncing: reports\n(.|\n)*task:bystander(.|\n)*Mem-Info:\n(.|\n)*pages RAM\n(.|\n)*---\\[ end "
        "Kernel panic");
}

TEST(Panic, PanicOnTaintMakesTheFirstWarnPanic)
{
    // The mask is read as hexadecimal: 0x200 is bit 9, the flag that a warning sets. The word
    // after the comma is a separate switch and not part of the mask.
    char mask[] = "200,nousertaint";
    EXPECT_DEATH(
        {
            orvek::panic_on_taint_setup(mask);
            WARN_ON(true);
        },
        "panic_on_taint: bitmask=0x200 nousertaint_mode=enabled(.|\n)*end trace(.|\n)*Kernel panic - not syncing: "
        "panic_on_taint set \\.\\.\\.");
    // A mask that names no flag, text that is no number and a missing argument are refused alike.
    // These calls run in the test's own process, not in a child.
    char zero[] = "0";
    char junk[] = "zz";
    EXPECT_EQ(orvek::panic_on_taint_setup(zero), -EINVAL);
    EXPECT_EQ(orvek::panic_on_taint_setup(junk), -EINVAL);
    EXPECT_EQ(orvek::panic_on_taint_setup(nullptr), -EINVAL);
}

TEST(Oops, PauseOnOopsWaitsBetweenTheBrackets)
{
    // The value is in seconds and sched_clock counts nanoseconds, so 5 here is the 5000000000
    // below.
    orvek::pause_on_oops = 5;
    orvek::u64 start = orvek::sched_clock();
    orvek::oops_enter();
    orvek::u64 entered = orvek::sched_clock();
    orvek::oops_exit();
    orvek::u64 done = orvek::sched_clock();
    orvek::pause_on_oops = 0;
    // The two bounds place the wait: entering must take less than one second, and the full five
    // seconds must pass in oops_exit.
    EXPECT_LT(entered - start, 1000000000ull);
    EXPECT_GE(done - entered, 5000000000ull);
}

TEST(BootOptions, OopsAndMitigations)
{
    char panic_word[] = "panic";
    // The value starts at 0 so that the 1 seen afterwards can only come from the option.
    orvek::panic_on_oops = 0;
    EXPECT_EQ(orvek::oops_setup(panic_word), 0);
    EXPECT_EQ(orvek::panic_on_oops, 1);
    EXPECT_EQ(orvek::oops_setup(nullptr), -EINVAL);
    char off[] = "off", nosmt[] = "auto,nosmt", bad[] = "sometimes";
    orvek::mitigations_parse_cmdline(off);
    EXPECT_TRUE(orvek::cpu_mitigations_off());
    orvek::mitigations_parse_cmdline(nosmt);
    EXPECT_TRUE(orvek::cpu_mitigations_auto_nosmt());
    // The unknown word comes after a valid one on purpose: it must leave the earlier choice
    // standing and not fall back to a default.
    orvek::mitigations_parse_cmdline(bad);
    EXPECT_TRUE(orvek::cpu_mitigations_auto_nosmt()) << "unchanged";
}

TEST(Notifier, PriorityOrderWithEqualPrioritiesInRegistrationOrder)
{
    orvek::raw_notifier_head head = {nullptr};
    named_block a = block("a", 0), b = block("b", 10), c = block("c", 0), d = block("d", 5);
    for (auto* nb : {&a, &b, &c, &d})
        EXPECT_EQ(orvek::raw_notifier_chain_register(&head, &nb->nb), 0);
    // Registered as a, b, c, d with priorities 0, 10, 0, 5, the blocks run as b, d, a, c; a stays
    // ahead of c because it was registered first.
    calls.clear();
    EXPECT_EQ(orvek::raw_notifier_call_chain(&head, 3, nullptr), orvek::NOTIFY_OK);
    EXPECT_EQ(calls, (std::vector<std::string>{"b:3", "d:3", "a:3", "c:3"}));
}

TEST(Notifier, DuplicateUniqueAndMissingRecordsAreRefused)
{
    orvek::atomic_notifier_head head = {nullptr};
    named_block a = block("a", 1), b = block("b", 1), missing = block("m", 0);
    EXPECT_EQ(orvek::atomic_notifier_chain_register(&head, &a.nb), 0);
    EXPECT_EQ(orvek::atomic_notifier_chain_register(&head, &a.nb), -EEXIST);
    // Block b is not on the chain yet, but a already holds priority 1. The plain register function
    // would allow that; this one demands a priority of its own, hence -EBUSY and not -EEXIST.
    EXPECT_EQ(orvek::atomic_notifier_chain_register_unique_prio(&head, &b.nb), -EBUSY);
    EXPECT_EQ(orvek::atomic_notifier_chain_unregister(&head, &missing.nb), -ENOENT);
    calls.clear();
    orvek::atomic_notifier_call_chain(&head, 0, nullptr);
    EXPECT_EQ(calls.size(), 1u) << "the chain is unchanged";
    EXPECT_EQ(orvek::atomic_notifier_chain_unregister(&head, &a.nb), 0);
    EXPECT_TRUE(orvek::atomic_notifier_call_chain_is_empty(&head));
    // An empty chain has no callback to take a result from, so the call gives NOTIFY_DONE.
    EXPECT_EQ(orvek::atomic_notifier_call_chain(&head, 0, nullptr), orvek::NOTIFY_DONE);
}

TEST(Notifier, AStopResultEndsTheCall)
{
    BLOCKING_NOTIFIER_HEAD(head);
    // Block b still runs and is logged; its result keeps c from being called and becomes the
    // result of the whole call.
    named_block a = block("a", 3), b = block("b", 2, orvek::NOTIFY_STOP), c = block("c", 1);
    for (auto* nb : {&a, &b, &c})
        orvek::blocking_notifier_chain_register(&head, &nb->nb);
    calls.clear();
    EXPECT_EQ(orvek::blocking_notifier_call_chain(&head, 1, nullptr), orvek::NOTIFY_STOP);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "b:1"}));
}

TEST(Notifier, RobustCallRollsBackTheRecordsThatSucceeded)
{
    orvek::raw_notifier_head head = {nullptr};
    named_block a = block("a", 4), b = block("b", 3), c = block("c", 2, orvek::NOTIFY_BAD), d = block("d", 1);
    for (auto* nb : {&a, &b, &c, &d})
        orvek::raw_notifier_chain_register(&head, &nb->nb);
    calls.clear();
    // Action 1 goes down the chain until c fails. Then action 2 goes to a and b again, in the same
    // order; neither c, which failed, nor d, which was not reached, gets it.
    EXPECT_EQ(orvek::raw_notifier_call_chain_robust(&head, 1, 2, nullptr), orvek::NOTIFY_BAD);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:1", "b:1", "c:1", "a:2", "b:2"}));
}

// The head is global because the callback below must name its chain, and a callback is given only
// its block, the action and the data. It has to be initialised at run time before the first
// registration.
orvek::srcu_notifier_head srcu_head;

// The block is taken off the chain while the chain is being walked, so the walk must still find
// the following block after this returns.
int unregister_self(orvek::notifier_block* nb, unsigned long, void*)
{
    calls.push_back("self");
    orvek::srcu_notifier_chain_unregister(&srcu_head, nb);
    return orvek::NOTIFY_OK;
}

TEST(Notifier, ACallbackMayUnregisterItselfDuringTheCall)
{
    orvek::srcu_init_notifier_head(&srcu_head);
    orvek::notifier_block self = {unregister_self, nullptr, 5};
    named_block after = block("after", 1);
    orvek::srcu_notifier_chain_register(&srcu_head, &self);
    orvek::srcu_notifier_chain_register(&srcu_head, &after.nb);
    calls.clear();
    orvek::srcu_notifier_call_chain(&srcu_head, 9, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"self", "after:9"}));
    calls.clear();
    // The second call shows that the removal lasted: only the other block is left.
    orvek::srcu_notifier_call_chain(&srcu_head, 9, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"after:9"}));
}

TEST(Notifier, DieChainGetsTheArguments)
{
    EXPECT_EQ(orvek::notify_die(1, "x", nullptr, 0, 0, 0), orvek::NOTIFY_DONE);
    // The variable is static so that the lambda can use it without a capture; only a lambda with
    // no captures converts to the plain function pointer a block needs.
    static std::string seen;
    orvek::notifier_block nb = {[](orvek::notifier_block*, unsigned long val, void* data) {
                                    auto* args = static_cast<orvek::die_args*>(data);
                                    seen = std::string(args->str) + std::to_string(val) + std::to_string(args->trapnr);
                                    return orvek::NOTIFY_STOP;
                                },
                                nullptr, 0};
    orvek::register_die_notifier(&nb);
    // The text is built from the string, the action 4 and the trap number 7, giving "oops47"; the
    // last argument, 11, is not part of it.
    EXPECT_EQ(orvek::notify_die(4, "oops", nullptr, 0, 7, 11), orvek::NOTIFY_STOP);
    EXPECT_EQ(seen, "oops47");
    // The block lives on the stack, so it must leave the global chain before the test returns.
    orvek::unregister_die_notifier(&nb);
}

}  // namespace
