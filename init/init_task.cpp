// The boot task: it runs start-up and then becomes the idle task. Its 8 KB
// kernel stack is the first thing in the section of the initial task.
#include <orvek/sched.h>

namespace orvek {

#if defined(ORVEK_PPC)
#define ORVEK_INIT_TASK_DATA [[gnu::section(".data..init_task")]]
#else
#define ORVEK_INIT_TASK_DATA
#endif

ORVEK_C_BEGIN
ORVEK_INIT_TASK_DATA alignas(THREAD_SIZE) unsigned char init_thread_union[THREAD_SIZE];
ORVEK_C_END

// TODO(interim): the fields of the interim task record.
task_struct init_task = {
    .ti = {.preempt_count = 0, .local_flags = 0, .flags = 0},
    .state = 0,
    .stack = init_thread_union,
    .pid = 0,
    .flags = 0,
    .comm = "swapper",
    .thread = {},
    .stack_refcount = {1},
};

}  // namespace orvek
