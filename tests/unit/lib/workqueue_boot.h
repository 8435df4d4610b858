// Tests of code that defers work to the workqueues: the simulated board is
// booted up to the stage where the first workers exist, and queued work runs
// when the test lets the kernel's tasks run.
#pragma once

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "support/run_in_task.h"

#include <orvek/arch/time.h>
#include <orvek/err.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/kthread.h>
#include <orvek/of_fdt.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/start.h>
#include <orvek/timer.h>

namespace unit_support {
// Takes address configuration's device notifier off the chain (support/addrconf_events.cpp).
void addrconf_events_off();
}  // namespace unit_support

namespace wq_boot {

// Boots once per test executable; later calls return at once.
inline void boot_to_workqueues() { orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_WORKQUEUE); }

// Lets the workers run what is queued.
inline void run_queued_work() { orvek::host_run_tasks(); }

// Runs body as PID 1, which may sleep.
inline void run_in_kernel(std::function<void()> body) { test_support::run_in_task(std::move(body)); }

// A kernel thread running body, woken at once; from a kernel task. The
// thread exits when body returns.
inline orvek::task_struct* spawn(std::function<void()> body, const char* name = "test")
{
    return test_support::spawn_kthread(std::move(body), name, false);
}

// Boots, then runs every test of the executable as PID 1, so that test
// bodies may sleep (waiting for work items, contended locks); for a main()
// of the test's own after InitGoogleTest.
inline int run_all_tests_in_kernel()
{
    boot_to_workqueues();
    int rc = 1;
    run_in_kernel([&rc] { rc = RUN_ALL_TESTS(); });
    return rc;
}

// Whether the program's devices follow address configuration's device
// events (set from main() before the run). Unless they do, the notifier is
// taken off before the first test, and the tests' devices get no IPv6 state
// but what the tests make.
inline bool& follow_addrconf_events()
{
    static bool follow = false;
    return follow;
}

// Boots the board from dtb through its initcalls (the tick runs from the
// start-up's time_init, as on the board) and runs every test of the
// executable as PID 1; with unflatten, the live tree is
// made first (the simulated board's start-up leaves that out). For a main()
// of the test's own after InitGoogleTest.
inline int run_all_tests_after_initcalls(const char* dtb, bool unflatten = false)
{
    orvek::host_boot(dtb, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    run_in_kernel([&rc, unflatten] {
        if (unflatten && orvek::early_init_dt_verify(const_cast<void*>(orvek::host_dtb()), 0))
            orvek::unflatten_device_tree();
        if (!follow_addrconf_events())
            unit_support::addrconf_events_off();
        rc = RUN_ALL_TESTS();
    });
    return rc;
}

}  // namespace wq_boot
