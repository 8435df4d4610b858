// The task record.
//
// TODO(interim): the fields that start-up, locking and the CPU layer read
// today. The task subsystem replaces this record with the whole one.
#pragma once

#include <orvek/arch/current.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned THREAD_SIZE = 8192;
constexpr int TASK_COMM_LEN = 16;

// Thread-flag bits read by the CPU layer.
constexpr unsigned long TIF_SYSCALL_TRACE = 0x1;
constexpr unsigned long TIF_SIGPENDING = 0x2;
constexpr unsigned long TIF_NEED_RESCHED = 0x4;
constexpr unsigned long TIF_NOTIFY_SIGNAL = 0x8;

// Counts of the preemption word: preemption 0xff, soft interrupts 0xff00,
// hard interrupts 0xf0000, NMI 0xf00000.
constexpr int PREEMPT_OFFSET = 0x1;
constexpr int SOFTIRQ_OFFSET = 0x100;
constexpr int HARDIRQ_OFFSET = 0x10000;
constexpr int NMI_OFFSET = 0x100000;
constexpr int SOFTIRQ_MASK = 0xff00;
constexpr int HARDIRQ_MASK = 0xf0000;
constexpr int NMI_MASK = 0xf00000;

struct thread_info {
    unsigned long flags;
    int preempt_count;
};

// The architecture's record inside every task (register save area).
struct arch_thread_state {
    unsigned long ksp;        // saved kernel stack pointer
    unsigned long regs;       // user register frame, if any
    unsigned long pad[14];
};

struct task_struct {
    struct thread_info ti;  // first, so the task pointer is also its thread_info
    long state;
    void* stack;
    int pid;
    unsigned int flags;
    char comm[TASK_COMM_LEN];
    arch_thread_state thread;
    // TODO(interim): references on the kernel stack, which stays while any
    // reader of the task's frame holds one.
    atomic_t stack_refcount;
};

extern task_struct init_task;

inline task_struct* current_task() { return get_current(); }
// Kernel sources say `current` for the running task. Tests, which share the
// standard library's headers (where `current` is an ordinary member name), call
// get_current() instead.
#if defined(ORVEK_KERNEL)
#define current (::orvek::get_current())
#endif

ORVEK_C_BEGIN
// TODO(interim): stack references and the off-CPU wait, until the task and
// scheduler subsystems exist. A stack reference is taken only while the
// count is not 0; the wait returns a non-zero switch count while the task is
// off the processor in match_state, 0 when its state changed.
bool try_get_task_stack(task_struct* task);
void put_task_stack(task_struct* task);
unsigned long wait_task_inactive(task_struct* task, long match_state);
ORVEK_C_END

inline thread_info* current_thread_info() { return &get_current()->ti; }

}  // namespace orvek
