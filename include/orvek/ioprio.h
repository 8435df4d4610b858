// I/O priorities: the 16-bit value a task's requests carry (class in bits
// 13-15, hint in bits 3-12, level in bits 0-2), its checks, and the
// ioprio_set and ioprio_get system calls.
#pragma once

#include <orvek/compiler.h>
#include <orvek/iocontext.h>
#include <orvek/ioprio_abi.h>
#include <orvek/sched/core.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;
struct task_struct;

constexpr int IOPRIO_NR_LEVELS = 8;
// Class 7 at level 0: a value no check accepts.
constexpr int IOPRIO_CLASS_INVALID = 7;


constexpr int IOPRIO_PRIO_CLASS(int prio) { return (prio >> IOPRIO_CLASS_SHIFT) & 7; }
constexpr int IOPRIO_PRIO_LEVEL(int prio) { return prio & 7; }
constexpr int IOPRIO_PRIO_VALUE(int cls, int level) { return cls << IOPRIO_CLASS_SHIFT | level; }
// A value is set when it names a class.
constexpr bool ioprio_valid(int prio) { return IOPRIO_PRIO_CLASS(prio) != IOPRIO_CLASS_NONE; }
constexpr int IOPRIO_DEFAULT = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_NONE, 0);

// The I/O class of each scheduling policy, by its number: real-time
// policies map to the real-time class, the idle policy to the idle class,
// the rest (and any number past the table) to best effort. One load where a
// chain of policy tests would run on every read and write.
inline constexpr u8 policy_io_class[] = {
    IOPRIO_CLASS_BE, IOPRIO_CLASS_RT, IOPRIO_CLASS_RT, IOPRIO_CLASS_BE, IOPRIO_CLASS_BE, IOPRIO_CLASS_IDLE,
    IOPRIO_CLASS_RT,
};
static_assert(SCHED_NORMAL == 0 && SCHED_FIFO == 1 && SCHED_RR == 2 && SCHED_BATCH == 3 && SCHED_IDLE == 5 &&
              SCHED_DEADLINE == 6);

// The I/O level of each nice value from IOPRIO_LEVEL_NICE_FIRST on:
// (nice + 20) / 5, rounded toward zero as the division rounds. A nice value
// off the table has no level in 0..7. One load where a division by 5 and
// its range check would run on every read and write.
constexpr int IOPRIO_LEVEL_NICE_FIRST = -24;
constexpr int IOPRIO_LEVEL_NICE_COUNT = 44;
struct nice_io_level_table {
    u8 level[IOPRIO_LEVEL_NICE_COUNT];
};
constexpr nice_io_level_table make_nice_io_levels()
{
    nice_io_level_table t{};
    for (int i = 0; i < IOPRIO_LEVEL_NICE_COUNT; i++)
        t.level[i] = u8((i + IOPRIO_LEVEL_NICE_FIRST + 20) / 5);
    return t;
}
inline constexpr nice_io_level_table nice_io_levels = make_nice_io_levels();
// The table covers exactly the nice values whose level is in 0..7.
static_assert((IOPRIO_LEVEL_NICE_FIRST + 20) / 5 == 0 && (IOPRIO_LEVEL_NICE_FIRST - 1 + 20) / 5 < 0 &&
              (IOPRIO_LEVEL_NICE_FIRST + IOPRIO_LEVEL_NICE_COUNT - 1 + 20) / 5 == IOPRIO_NR_LEVELS - 1 &&
              (IOPRIO_LEVEL_NICE_FIRST + IOPRIO_LEVEL_NICE_COUNT + 20) / 5 == IOPRIO_NR_LEVELS);

// The task's I/O priority, stored in each kiocb and request it issues;
// inline, as every read and write asks for it.
inline int __get_task_ioprio(task_struct* p)
{
    if (io_context* ioc = p->io_context; ioc && ioprio_valid(ioc->ioprio))
        return ioc->ioprio;
    // Without a priority of its own a task's I/O follows its CPU
    // scheduling: the policy gives the class, and the nice value's 40
    // steps fold onto the 8 levels.
    unsigned policy = p->policy;
    int cls = policy < sizeof(policy_io_class) ? policy_io_class[policy] : int(IOPRIO_CLASS_BE);
    unsigned i = unsigned(task_nice(p) - IOPRIO_LEVEL_NICE_FIRST);
    if (i >= sizeof(nice_io_levels.level))
        return IOPRIO_PRIO_VALUE(IOPRIO_CLASS_INVALID, 0);
    return IOPRIO_PRIO_VALUE(cls, nice_io_levels.level[i]);
}

ORVEK_C_BEGIN
// Whether the caller may use the priority: 0, -EPERM (real time without
// CAP_SYS_ADMIN or CAP_SYS_NICE) or -EINVAL (no such class, or class NONE
// at a level other than 0).
int ioprio_check_cap(int ioprio);
// Stores a priority in the task's I/O context, making the context when the
// task has none: 0, -EPERM (another user's task), -ENOMEM, or the security
// hook's refusal. An exiting task gets nothing stored and 0.
int set_task_ioprio(task_struct* task, int ioprio);
long sys_ioprio_set(pt_regs* regs);
long sys_ioprio_get(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
