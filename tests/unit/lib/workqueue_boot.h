// Tests of code that defers work to the workqueues: the simulated board is
// booted up to the stage where the first workers exist, and queued work runs
// when the test lets the kernel's tasks run.
#pragma once

#include <functional>

#include <orvek/host/platform.h>
#include <orvek/start.h>

namespace wq_boot {

// Boots once per test executable; later calls return at once.
inline void boot_to_workqueues() { orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_WORKQUEUE); }

// Lets the workers run what is queued.
inline void run_queued_work() { orvek::host_run_tasks(); }

// Runs body as PID 1, which may sleep.
inline void run_in_kernel(std::function<void()> body)
{
    orvek::host_run_in_kernel([](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &body);
}

}  // namespace wq_boot
