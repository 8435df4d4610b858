// Per-CPU kernel threads described once by a descriptor of callbacks: one
// thread per online CPU runs a fixed loop that calls them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/sched.h>

namespace orvek {

struct smp_hotplug_thread {
    task_struct** store;  // per-CPU slot of each CPU's thread
    list_head list;
    int (*thread_should_run)(unsigned cpu);
    void (*thread_fn)(unsigned cpu);
    void (*create)(unsigned cpu);
    void (*setup)(unsigned cpu);
    void (*cleanup)(unsigned cpu, bool online);
    void (*park)(unsigned cpu);
    void (*unpark)(unsigned cpu);
    bool selfparking;
    const char* thread_comm;  // name format; its one argument is the CPU number
};

ORVEK_C_BEGIN
// 0, or a negative error with no thread of the descriptor left.
int smpboot_register_percpu_thread(smp_hotplug_thread* plug_thread);
void smpboot_unregister_percpu_thread(smp_hotplug_thread* plug_thread);
ORVEK_C_END

}  // namespace orvek
