// The control block of RCU on one CPU, and the quiescent state the task
// switch notes, inline in the switch's own frame. Only RCU and the scheduler
// include this header.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rcupdate.h>

namespace orvek {

// The callback list's three regions: done (from callbacks to done_tail),
// waiting (from done_tail to tail), and empty.
struct rcu_control {
    rcu_callback* callbacks;
    rcu_callback** done_tail;
    rcu_callback** tail;
    unsigned long gp_seq;
};

extern rcu_control rcu_ctrlblk;

// The quiescent state that finds waiting callbacks: they become done and the
// soft interrupt runs them.
void rcu_qs_callbacks_done();

// rcu_qs_irqs_off, inline: the usual quiescent state, with no callback
// waiting, only ends a grace period.
[[gnu::always_inline]] inline void rcu_qs_irqs_off_inline()
{
    if (rcu_ctrlblk.done_tail != rcu_ctrlblk.tail) {
        rcu_qs_callbacks_done();
        return;
    }
    WRITE_ONCE(rcu_ctrlblk.gp_seq, rcu_ctrlblk.gp_seq + 2);
}

}  // namespace orvek
