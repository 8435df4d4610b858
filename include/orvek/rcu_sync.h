// rcu_sync: lets writers switch readers between a fast path and a slow path.
// Readers may take their fast path only while the record is idle; a writer
// that enters waits for a grace period, after which every reader takes the
// slow path. Readers return to the fast path one grace period after the last
// writer exits; closely spaced enter/exit pairs share grace periods.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rcupdate.h>
#include <orvek/wait.h>

namespace orvek {

enum : int { SYNC_IDLE = 0, SYNC_ENTER = 1, SYNC_PASSED = 2, SYNC_EXIT = 3, SYNC_REPLAY = 4 };

struct rcu_sync {
    int gp_state;
    int gp_count;           // writers between enter and exit
    waitqueue_head gp_wait; // entering writers wait here; its lock is the record's
    rcu_callback cb;
};

ORVEK_C_BEGIN
void rcu_sync_init(rcu_sync* rsp);
void rcu_sync_enter(rcu_sync* rsp);
void rcu_sync_exit(rcu_sync* rsp);
void rcu_sync_dtor(rcu_sync* rsp);
void rcu_sync_func(rcu_callback* rhp);
ORVEK_C_END

inline bool rcu_sync_is_idle(const rcu_sync* rsp) { return READ_ONCE(rsp->gp_state) == SYNC_IDLE; }

}  // namespace orvek
