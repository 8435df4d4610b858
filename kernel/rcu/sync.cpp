// rcu_sync: the state machine behind fast and slow reader paths. Every
// change of state happens under the record's lock (interrupts disabled).
#include <orvek/bug.h>
#include <orvek/kernel.h>
#include <orvek/rcu_sync.h>

namespace orvek {

// Writers call rcu_sync_enter to force readers onto the slow path and rcu_sync_exit to let them
// back. The first writer waits for a grace period itself, while others sleep on gp_wait until
// rcu_sync_func moves the state on. The last exit queues rcu_sync_func with call_rcu, and the
// state returns to SYNC_IDLE only after that grace period, unless a writer came in meanwhile.
// gp_wait.lock guards both gp_state and gp_count.
void rcu_sync_init(rcu_sync* rsp)
{
    rsp->gp_state = SYNC_IDLE;
    rsp->gp_count = 0;
    init_waitqueue_head(&rsp->gp_wait);
    rsp->cb = {};
}

void rcu_sync_func(rcu_callback* rhp)
{
    rcu_sync* rsp = container_of(rhp, rcu_sync, cb);
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == SYNC_IDLE);
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == SYNC_PASSED);
    spin_irqsave_guard guard(&rsp->gp_wait.lock);
    if (rsp->gp_count) {
        // A writer is inside: readers stay on the slow path.
        WRITE_ONCE(rsp->gp_state, SYNC_PASSED);
        wake_up_locked(&rsp->gp_wait);
    } else if (rsp->gp_state == SYNC_REPLAY) {
        // A later exit needs one more grace period.
        WRITE_ONCE(rsp->gp_state, SYNC_EXIT);
        call_rcu(&rsp->cb, rcu_sync_func);
    } else {
        WRITE_ONCE(rsp->gp_state, SYNC_IDLE);
    }
}

void rcu_sync_enter(rcu_sync* rsp)
{
    spin_lock_irq(&rsp->gp_wait.lock);
    int old = rsp->gp_state;
    if (old == SYNC_IDLE) {
        WRITE_ONCE(rsp->gp_state, SYNC_ENTER);
        WARN_ON_ONCE(rsp->gp_count);
    }
    rsp->gp_count++;
    spin_unlock_irq(&rsp->gp_wait.lock);

    if (old == SYNC_IDLE) {
        synchronize_rcu();
        // Called directly rather than as a callback. This writer's own count makes it choose
        // SYNC_PASSED and wake the others.
        rcu_sync_func(&rsp->cb);
        return;
    }
    wait_event(rsp->gp_wait, READ_ONCE(rsp->gp_state) >= SYNC_PASSED);
}

void rcu_sync_exit(rcu_sync* rsp)
{
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == SYNC_IDLE);
    WARN_ON_ONCE(READ_ONCE(rsp->gp_count) == 0);
    spin_irq_guard guard(&rsp->gp_wait.lock);
    if (!--rsp->gp_count) {
        if (rsp->gp_state == SYNC_PASSED) {
            WRITE_ONCE(rsp->gp_state, SYNC_EXIT);
            call_rcu(&rsp->cb, rcu_sync_func);
        } else if (rsp->gp_state == SYNC_EXIT) {
            // cb is still queued and cannot be queued twice, so the pending call is told to queue
            // it once more.
            WRITE_ONCE(rsp->gp_state, SYNC_REPLAY);
        }
    }
}

void rcu_sync_dtor(rcu_sync* rsp)
{
    WARN_ON_ONCE(READ_ONCE(rsp->gp_count));
    WARN_ON_ONCE(READ_ONCE(rsp->gp_state) == SYNC_PASSED);
    spin_lock_irq(&rsp->gp_wait.lock);
    // Drops the extra round: the pending callback then goes straight to SYNC_IDLE, and rcu_barrier
    // waits for it.
    if (rsp->gp_state == SYNC_REPLAY)
        WRITE_ONCE(rsp->gp_state, SYNC_EXIT);
    int state = rsp->gp_state;
    spin_unlock_irq(&rsp->gp_wait.lock);
    if (state != SYNC_IDLE) {
        rcu_barrier();
        WARN_ON_ONCE(READ_ONCE(rsp->gp_state) != SYNC_IDLE);
    }
}

}  // namespace orvek
