// Sleepable RCU for one CPU. Each srcu_struct is its own domain: readers count
// themselves in one of two counters chosen by the domain's phase, and a grace
// period flips the phase and waits until the old phase's counter drains. Grace
// periods run in the domain's work item, one at a time, and invoke the
// callbacks queued before them. A zeroed domain is a valid idle one.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rcupdate.h>
#include <orvek/swait.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct srcu_struct {
    s16 nesting[2];     // readers per phase
    u8 gp_running;      // a grace-period work item is processing
    u8 gp_waiting;      // the grace period waits for readers: the last one wakes it
    u32 idx;            // bit 1 picks new readers' phase; odd during a grace period
    u32 idx_max;        // the furthest idx a cookie has asked for
    swait_queue_head srcu_wq;
    rcu_callback* cb_head;
    rcu_callback** cb_tail;
    work_struct work;   // runs srcu_drive_gp
};

ORVEK_C_BEGIN
int init_srcu_struct(srcu_struct* ssp);
void __srcu_read_unlock(srcu_struct* ssp, int idx);
// Queues func(rhp) to run after a grace period of the domain; any context.
void call_srcu(srcu_struct* ssp, rcu_callback* rhp, rcu_callback_t func);
void synchronize_srcu(srcu_struct* ssp);
unsigned long get_state_synchronize_srcu(srcu_struct* ssp);
unsigned long start_poll_synchronize_srcu(srcu_struct* ssp);
bool poll_state_synchronize_srcu(srcu_struct* ssp, unsigned long cookie);
// Waits for a running grace period; the domain must be quiet.
void cleanup_srcu_struct(srcu_struct* ssp);
void srcu_drive_gp(work_struct* wp);
void srcu_init();
ORVEK_C_END

// Enters a read section (which may sleep); returns the index to leave with.
inline int srcu_read_lock(srcu_struct* ssp)
{
    int idx = int(((READ_ONCE(ssp->idx) + 1) & 0x2) / 2);
    WRITE_ONCE(ssp->nesting[idx], s16(READ_ONCE(ssp->nesting[idx]) + 1));
    barrier();
    return idx;
}

inline void srcu_read_unlock(srcu_struct* ssp, int idx) { __srcu_read_unlock(ssp, idx); }

}  // namespace orvek
