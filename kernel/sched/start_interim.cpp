// TODO(interim): the scheduler entry points of start-up before the scheduler
// exists. scheduler_running() says no, so start-up keeps to the boot task.
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void sched_init() {}
[[gnu::weak]] void sched_init_smp() {}
[[gnu::weak]] void sched_clock_init() {}
[[gnu::weak]] void schedule_preempt_disabled() {}
[[gnu::weak]] bool scheduler_running() { return false; }
[[gnu::weak]] void cpu_startup_entry(int)
{
    for (;;)
        ;
}

}  // namespace orvek
