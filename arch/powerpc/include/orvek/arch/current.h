// The running task's record is always in GPR2 (the build reserves r2).
#pragma once

namespace orvek {

struct task_struct;

// The register itself, so that a read is the register and no copy of it.
// Function calls may change it (a context switch), so the compiler reads it
// again after each call.
register task_struct* current_task_register asm("r2");

// `current` is the running task: current->pid, task_struct* t = current. It
// reads r2 when used and cannot be copied, so `auto t = current` does not
// compile where a task pointer is meant.
struct current_task_ref {
    constexpr current_task_ref() = default;
    current_task_ref(const current_task_ref&) = delete;
    current_task_ref& operator=(const current_task_ref&) = delete;
    [[gnu::always_inline]] operator task_struct*() const { return current_task_register; }
    [[gnu::always_inline]] task_struct* operator->() const { return *this; }
};
inline constexpr current_task_ref current{};

__attribute__((always_inline)) inline void set_current(task_struct* t)
{
    current_task_register = t;
    __asm__ __volatile__("" ::: "memory");
}

}  // namespace orvek
