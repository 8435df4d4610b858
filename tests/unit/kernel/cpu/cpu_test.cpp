// CPU hotplug states of the one CPU, cross-calls and counting semaphores.
#include <gtest/gtest.h>

#include <orvek/cpu.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/semaphore.h>

#include <string>
#include <vector>

#include "../../lib/test_support.h"

namespace {

// The callbacks append here in the order they run; a test clears it just before the step it
// checks.
std::vector<std::string> calls;
// What startup returns next. It is shared by the tests, so one that sets an error puts 0 back.
int startup_result;

int startup(unsigned cpu)
{
    calls.push_back("up" + std::to_string(cpu));
    return startup_result;
}
int teardown(unsigned cpu)
{
    calls.push_back("down" + std::to_string(cpu));
    return 0;
}
// Records the call and fails on a null node, so a successful add also shows that the instance's
// node was handed over.
int multi_up(unsigned, orvek::hlist_node* n)
{
    calls.push_back("up-node");
    return n == nullptr ? -1 : 0;
}

// Both end states and a missing name are refused, and a taken state stays taken until it is
// removed.
TEST(CpuHotplug, InvalidAndTakenStates)
{
    EXPECT_EQ(orvek::__cpuhp_setup_state(orvek::CPUHP_OFFLINE, "x", false, startup, nullptr, false), -EINVAL);
    EXPECT_EQ(orvek::__cpuhp_setup_state(orvek::CPUHP_ONLINE, "x", false, startup, nullptr, false), -EINVAL);
    EXPECT_EQ(orvek::__cpuhp_setup_state(40, nullptr, false, startup, nullptr, false), -EINVAL);
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(40, "test:dead", nullptr, teardown), 0);
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(40, "test:again", nullptr, teardown), -EBUSY);
    calls.clear();
    // This form of removal runs the teardown, while registering with nocalls ran nothing, so
    // exactly one "down0" is expected.
    orvek::cpuhp_remove_state(40);
    EXPECT_EQ(calls, (std::vector<std::string>{"down0"}));
    // A state without callbacks is still taken, so it has to be removed again below.
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(40, "test:free", nullptr, nullptr), 0) << "free again";
    orvek::cpuhp_remove_state_nocalls(40);
}

TEST(CpuHotplug, StartupRunsWhenAskedAndAFailureFreesTheState)
{
    calls.clear();
    startup_result = 0;
    EXPECT_EQ(orvek::cpuhp_setup_state(41, "test:on", startup, nullptr), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"up0"}));
    orvek::cpuhp_remove_state_nocalls(41);

    startup_result = -EIO;
    // The startup's own error comes back to the caller. No removal follows, and the next
    // registration would give -EBUSY if the state were still held.
    EXPECT_EQ(orvek::cpuhp_setup_state(41, "test:fails", startup, nullptr), -EIO);
    startup_result = 0;
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(41, "test:free", nullptr, nullptr), 0) << "left free";
    orvek::cpuhp_remove_state_nocalls(41);

    calls.clear();
    // A missing startup callback is skipped and counts as success; the teardown does not run on
    // registration.
    EXPECT_EQ(orvek::cpuhp_setup_state(42, "test:no-startup", nullptr, teardown), 0);
    EXPECT_TRUE(calls.empty());
    orvek::cpuhp_remove_state_nocalls(42);
}

TEST(CpuHotplug, DynamicStatesGetTheLowestFreeNumberUntilTheRangeIsFull)
{
    libtest::log_capture log;
    std::vector<int> got;
    // A dynamic registration returns the number it was given, not 0. The range must be wholly free
    // here, since the first result has to be its first number.
    for (int i = orvek::CPUHP_AP_ONLINE_DYN; i <= orvek::CPUHP_AP_ONLINE_DYN_END; ++i) {
        int n = orvek::cpuhp_setup_state_nocalls(orvek::CPUHP_AP_ONLINE_DYN, "test:online", startup, nullptr);
        ASSERT_EQ(n, i);
        got.push_back(n);
    }
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(orvek::CPUHP_AP_ONLINE_DYN, "test:online", startup, nullptr),
              -ENOSPC);
    EXPECT_NE(log.text().find("No more dynamic states available for CPU hotplug"), std::string::npos);
    // Opens a gap inside the full range; the next request must get exactly that number.
    orvek::cpuhp_remove_state_nocalls(205);
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(orvek::CPUHP_AP_ONLINE_DYN, "test:online", startup, nullptr), 205);
    // 205 is in the list once and is taken again by now, so this frees the whole range for later
    // tests.
    for (int n : got)
        orvek::cpuhp_remove_state_nocalls(n);
}

TEST(CpuHotplug, Instances)
{
    orvek::hlist_node node{};
    // An instance can be added only after the state was set up as a multi-instance one.
    EXPECT_EQ(orvek::cpuhp_state_add_instance(43, &node), -EINVAL) << "no multi-instance state";
    ASSERT_EQ(orvek::cpuhp_setup_state_multi(43, "test:multi", multi_up, nullptr), 0);
    calls.clear();
    EXPECT_EQ(orvek::cpuhp_state_add_instance(43, &node), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"up-node"}));
    // The state has no teardown callback, and removing the instance still succeeds.
    EXPECT_EQ(orvek::cpuhp_state_remove_instance(43, &node), 0);
    orvek::cpuhp_remove_state_nocalls(43);
}

TEST(Cpu, OnlineCountRisesOnce)
{
    unsigned before = orvek::num_online_cpus();
    orvek::set_cpu_online(0, true);
    orvek::set_cpu_online(0, true);
    EXPECT_TRUE(orvek::cpu_online(0));
    // The CPU may be online already. Either way the second call for the same CPU must not raise
    // the count.
    EXPECT_EQ(orvek::num_online_cpus(), before ? before : 1u);
    EXPECT_EQ(orvek::num_online_cpus(), 1u);
}

bool irqs_were_off;
// info points to the int that counts the runs.
void note_irqs(void* info)
{
    irqs_were_off = orvek::irqs_disabled();
    ++*static_cast<int*>(info);
}

TEST(CrossCall, RunsOnCpuZeroWithInterruptsOffAndFailsForOthers)
{
    // The test switches interrupts on itself and restores the caller's state at the end.
    bool were_disabled = orvek::irqs_disabled();
    int n = 0;
    EXPECT_EQ(orvek::smp_call_function_single(1, note_irqs, &n, 1), -ENXIO);
    EXPECT_EQ(n, 0);
    // With interrupts on beforehand, the callback can see them off only because the call disabled
    // them, and they must be on again afterwards.
    orvek::local_irq_enable();
    EXPECT_EQ(orvek::smp_call_function_single(0, note_irqs, &n, 1), 0);
    EXPECT_TRUE(irqs_were_off);
    EXPECT_FALSE(orvek::irqs_disabled());
    EXPECT_EQ(n, 1);

    orvek::cpumask empty{};
    // Static, so that the lambda can count without a capture and still convert to a plain function
    // pointer.
    static int cond_calls;
    cond_calls = 0;
    orvek::on_each_cpu_cond_mask([](int cpu, void*) { return ++cond_calls, cpu == 0; }, note_irqs, &n, true, &empty);
    // The condition is asked once although the mask is empty; the mask then keeps the function
    // from running.
    EXPECT_EQ(cond_calls, 1);
    EXPECT_EQ(n, 1) << "CPU 0 is not in the mask";
    // The function's result is handed back: n is 1 here, so 1 + 41 = 42.
    EXPECT_EQ(orvek::smp_call_on_cpu(0, [](void* p) { return *static_cast<int*>(p) + 41; }, &n, true), 42);
    EXPECT_EQ(orvek::smp_call_on_cpu(2, [](void*) { return 0; }, nullptr, false), -ENXIO);
    if (were_disabled)
        orvek::local_irq_disable();
}

TEST(Semaphore, PermitsAndTrylockSense)
{
    DEFINE_SEMAPHORE(sem, 2);
    // Returns 0 when a permit was taken and 1 when none was left, the reverse of a trylock that
    // returns true on success. The count goes 2, 1, 0, fails, then 1, 0 and back to 2.
    EXPECT_EQ(orvek::down_trylock(&sem), 0);
    orvek::down(&sem);
    EXPECT_EQ(orvek::down_trylock(&sem), 1) << "none left";
    orvek::up(&sem);
    EXPECT_EQ(orvek::down_interruptible(&sem), 0);
    orvek::up(&sem);
    orvek::up(&sem);
    EXPECT_EQ(sem.count, 2u);
    orvek::semaphore zero;
    orvek::sema_init(&zero, 0);
    // With no permit and no time to wait the call gives up at once, and its waiter must not stay
    // on the list.
    EXPECT_EQ(orvek::down_timeout(&zero, 0), -ETIME);
    EXPECT_TRUE(orvek::list_empty(&zero.waiters));
}

}  // namespace
