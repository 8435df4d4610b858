// The 1, 5 and 15-minute load averages: the run queue folds its count of
// active tasks every LOAD_FREQ ticks, and the jiffies update decays the
// averages towards it.
#include <orvek/atomic.h>
#include <orvek/jiffies.h>
#include <orvek/sched/core.h>

#include "sched.h"

namespace orvek {

constinit unsigned long avenrun[3] = {};
constinit atomic_t calc_load_tasks = {0};
constinit unsigned long calc_load_update = 0;

namespace {

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    // Round up while rising, so a constant load is reached.
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}

}  // namespace

void calc_global_load_tick(rq* rq)
{
    if (time_before(jiffies, rq->calc_load_update))
        return;
    long active = long(rq->nr_running) + long(int(rq->nr_uninterruptible));
    if (active != rq->calc_load_active) {
        atomic_add(int(active - rq->calc_load_active), &calc_load_tasks);
        rq->calc_load_active = active;
    }
    rq->calc_load_update += LOAD_FREQ;
}

void calc_global_load()
{
    // The margin lets the run queue fold the same window first.
    if (time_before(jiffies, calc_load_update + 10))
        return;
    long active = atomic_read(&calc_load_tasks);
    unsigned long a = active > 0 ? static_cast<unsigned long>(active) * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, a);
    avenrun[1] = calc_load(avenrun[1], EXP_5, a);
    avenrun[2] = calc_load(avenrun[2], EXP_15, a);
    calc_load_update += LOAD_FREQ;
}

void get_avenrun(unsigned long* loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; ++i)
        loads[i] = (avenrun[i] + offset) << shift;
}

}  // namespace orvek
