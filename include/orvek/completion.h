// Completions: a counted event that waiters consume, so a completion signalled
// before anyone waits is not lost. `done` all ones means completed for ever.
#pragma once

#include <orvek/compiler.h>
#include <orvek/swait.h>
#include <orvek/types.h>

namespace orvek {

struct completion {
    unsigned int done;
    swait_queue_head wait;
};

constexpr unsigned COMPLETION_DONE_FOREVER = 0xFFFFFFFFu;

#define COMPLETION_INITIALIZER(work) {0, __SWAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) ::orvek::completion work = COMPLETION_INITIALIZER(work)

inline void init_completion(completion* x)
{
    x->done = 0;
    init_swait_queue_head(&x->wait);
}
inline void reinit_completion(completion* x) { x->done = 0; }

ORVEK_C_BEGIN
// Both may run in interrupt handlers.
void complete(completion* x);
void complete_all(completion* x);
// Takes one count if there is one; never sleeps.
bool try_wait_for_completion(completion* x);
// Whether a count is there; consumes nothing.
bool completion_done(completion* x);

// The waits run in task context with interrupts enabled. Time-outs are in
// jiffies; the time-out forms return 0 when the time ran out, else the
// jiffies left (at least 1); the signal forms return -ERESTARTSYS.
void wait_for_completion(completion* x);
unsigned long wait_for_completion_timeout(completion* x, unsigned long timeout);
void wait_for_completion_io(completion* x);
unsigned long wait_for_completion_io_timeout(completion* x, unsigned long timeout);
int wait_for_completion_interruptible(completion* x);
long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout);
int wait_for_completion_killable(completion* x);
long wait_for_completion_killable_timeout(completion* x, unsigned long timeout);
int wait_for_completion_state(completion* x, unsigned int state);
ORVEK_C_END

}  // namespace orvek
