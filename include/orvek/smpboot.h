// Per-CPU kernel threads that run a function whenever there is work for it.
//
// TODO(interim): one thread on the only CPU, made with the scheduler's
// interim kernel threads and never stopped, until the kernel-services layer
// with CPU hot-plug exists.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct task_struct;

struct smp_hotplug_thread {
    task_struct** store;                         // where the thread's task is kept
    int (*thread_should_run)(unsigned int cpu);  // non-zero: there is work
    void (*thread_fn)(unsigned int cpu);         // does the work
    const char* thread_comm;                     // name format with the CPU number
};

ORVEK_C_BEGIN
// Creates and starts the thread; 0 or a negative error.
int smpboot_register_percpu_thread(smp_hotplug_thread* plug_thread);
ORVEK_C_END

}  // namespace orvek
