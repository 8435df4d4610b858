// TODO(interim): the task layer's wake-up of an rcuwait slot, until that
// layer exists. See <orvek/rcuwait.h>.
#include <orvek/rcuwait.h>
#include <orvek/rcupdate.h>

namespace orvek {

int rcuwait_wake_up(rcuwait* w)
{
    rcu_read_lock();
    task_struct* task = __atomic_load_n(&w->task, __ATOMIC_ACQUIRE);
    int ret = task ? wake_up_process(task) : 0;
    rcu_read_unlock();
    return ret;
}

}  // namespace orvek
