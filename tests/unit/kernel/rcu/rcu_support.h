// RCU on the simulated board: the scheduler fixture with the RCU soft
// interrupt registered, and helpers for grace periods.
#pragma once

#include <string>

#include <orvek/rcupdate.h>
#include <orvek/softirq_interim.h>

#include "../sched/sleep_support.h"

namespace rcu_test {

// A callback that appends its name to a log when it runs.
struct logged_cb {
    orvek::rcu_callback head;
    char name;
    std::string* log;
};

inline void log_cb(orvek::rcu_callback* h)
{
    auto* c = reinterpret_cast<logged_cb*>(h);
    *c->log += c->name;
}

class RcuTest : public sleep_test::SleepTest {
protected:
    void SetUp() override
    {
        SleepTest::SetUp();
        orvek::rcu_init();
        orvek::rcu_scheduler_starting();
    }
    void TearDown() override
    {
        grace_period();
        grace_period();
        SleepTest::TearDown();
    }
    // A context switch: the idle task hands the processor to a thread that
    // does nothing.
    void context_switch()
    {
        spawn([] {});
        run_until_idle();
    }
    // A quiescent state and the soft interrupt after it.
    static void grace_period()
    {
        orvek::rcu_qs();
        orvek::do_softirq();
    }
};

}  // namespace rcu_test
