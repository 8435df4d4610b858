// The running task of the simulated board.
#pragma once

namespace orvek {

struct task_struct;
extern task_struct* host_current_task;

// `current` is the running task: current->pid, task_struct* t = current. It
// reads the task when used and cannot be copied, so `auto t = current` does
// not compile where a task pointer is meant.
struct current_task_ref {
    constexpr current_task_ref() = default;
    current_task_ref(const current_task_ref&) = delete;
    current_task_ref& operator=(const current_task_ref&) = delete;
    operator task_struct*() const { return host_current_task; }
    task_struct* operator->() const { return host_current_task; }
};
inline constexpr current_task_ref current{};

inline void set_current(task_struct* t) { host_current_task = t; }

}  // namespace orvek
