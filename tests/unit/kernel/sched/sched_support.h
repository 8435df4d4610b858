// The scheduler on the simulated board: the test's own task is the idle task,
// kernel threads run real context switches, and a 100 Hz decrementer tick
// drives the scheduler tick and the load average over virtual time.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/board_tick.h"

#include <orvek/arch/time.h>
#include <orvek/hrtimer.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/pid.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>

namespace sched_test {

// Policy numbers (the host C library has macros of the kernel's names).
constexpr unsigned POLICY_NORMAL = 0, POLICY_FIFO = 1, POLICY_RR = 2, POLICY_BATCH = 3, POLICY_IDLE = 5,
                   POLICY_DEADLINE = 6;

constexpr unsigned long TB_PER_TICK = orvek::HOST_TB_FREQ / orvek::HZ;


// Runs a std::function as a kernel thread body.
struct thread_body {
    std::function<void()> fn;
};

inline int run_body(void* arg)
{
    std::unique_ptr<thread_body> body(static_cast<thread_body*>(arg));
    body->fn();
    return 0;
}

class SchedTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvek::current, &orvek::init_task);
        orvek::set_task_stack_end_magic(&orvek::init_task);
        orvek::sched_clock_init();
        // The scheduler's timers (the real-time period, deadline
        // replenishment) are armed on the high-resolution timer bases.
        orvek::hrtimers_init();
        orvek::sched_init();
        test_support::board_time_start();
        // Start-up runs once in a system; each test starts from the state
        // before it.
        orvek::atomic_set(&orvek::calc_load_tasks, 0);
        std::fill(std::begin(orvek::avenrun), std::end(orvek::avenrun), 0ul);
    }
    void TearDown() override
    {
        stop_tick();
        // Every thread a test made has finished.
        EXPECT_EQ(orvek::nr_running(), 0u);
    }

    // The board's tick (support/board_tick.h), off unless a test starts it.
    void start_tick() { test_support::board_tick_start(); }
    void stop_tick() { test_support::board_tick_stop(); }

    // A new kernel thread, not yet woken.
    orvek::task_struct* create(std::function<void()> fn, const char* name = "test")
    {
        auto* body = new thread_body{std::move(fn)};
        orvek::task_struct* t = orvek::host_test_thread_create(run_body, body, name);
        EXPECT_NE(t, nullptr);
        return t;
    }
    orvek::task_struct* spawn(std::function<void()> fn, const char* name = "test")
    {
        orvek::task_struct* t = create(std::move(fn), name);
        orvek::wake_up_new_task(t);
        return t;
    }
    // The idle task gives the processor to the runnable threads until none is
    // left.
    void run_until_idle()
    {
        if (orvek::test_tsk_need_resched(orvek::current))
            orvek::schedule_idle();
    }
};

// Sleeps the calling thread in the given state until woken.
inline void sleep_in(long state)
{
    orvek::set_current_state(state);
    orvek::schedule();
}

}  // namespace sched_test
