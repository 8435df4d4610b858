// The running task's record is always in GPR2 (the build reserves r2).
#pragma once

namespace orvek {

struct task_struct;

__attribute__((always_inline)) inline task_struct* get_current()
{
    task_struct* t;
    __asm__("mr %0,2" : "=r"(t));
    return t;
}
__attribute__((always_inline)) inline void set_current(task_struct* t)
{
    __asm__ __volatile__("mr 2,%0" ::"r"(t) : "memory");
}

}  // namespace orvek
