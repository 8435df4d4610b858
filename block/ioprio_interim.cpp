// TODO(interim): the task's I/O priority before I/O contexts exist: the
// best-effort class (real-time for real-time tasks, idle for idle ones) at
// the level that follows from the task's nice value.
#include <orvek/blkdev.h>
#include <orvek/sched.h>

namespace orvek {

int __get_task_ioprio(task_struct* p)
{
    constexpr int IOPRIO_CLASS_RT = 1, IOPRIO_CLASS_BE = 2, IOPRIO_CLASS_IDLE = 3;
    int cls = IOPRIO_CLASS_BE;
    if (p->policy == SCHED_IDLE)
        cls = IOPRIO_CLASS_IDLE;
    else if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
        cls = IOPRIO_CLASS_RT;
    int level = (p->static_prio - 120 + 20) / 5;
    if (level < 0 || level > 7)
        return 0xe000;
    return cls << 13 | level;
}

}  // namespace orvek
