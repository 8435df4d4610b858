// Declarations shared by the sources of the simulated board only.
#pragma once

#include <orvek/arch/irqflags.h>
#include <orvek/sched.h>
#include <orvek/types.h>

namespace orvek {

// What the simulated board keeps per task, inside the task record's
// architecture-private area.
struct host_thread {
    void* fake_stack;          // AddressSanitizer's saved fake stack while switched out
    const void* stack_bottom;  // the stack this task runs on (null: not known yet)
    size_t stack_size;
    int (*fn)(void*);          // kernel thread function and argument
    void* arg;
};
static_assert(sizeof(host_thread) <= sizeof(arch_thread_state::arch_private));

host_thread* host_thread_of(task_struct* t);

// Resolves a refused access to addr in the running task's address space mm
// through the memory-mapping layer: true when it may now succeed.
bool host_user_fault(mm_struct* mm, unsigned long addr, bool write);

// Switches from the running task to next without the scheduler's checks
// (bring-up moves between the test's task and the boot task with it).
task_struct* host_switch(task_struct* prev, task_struct* next);

void host_reserve_memory(phys_addr_t base, phys_addr_t size);
// Hands the memory map to the boot-time allocator and lays the zones out
// over all of RAM, as the board's early scan and paging set-up do.
void host_memory_layout();
// Registers the simulated board's devices (bring-up).
void host_board_init();

}  // namespace orvek
