// TCP timers: retransmission, zero-window probe, delayed ACK, keepalive
// and the compressed-ACK timer.
//
// TODO(interim): not built yet: the timers. Each function below fails safe: it
// reports -EOPNOTSUPP (or the error its callers expect), drops the buffer it
// was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/hrtimer.h>
#include <orvek/tcp.h>
#include <orvek/time.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_set_keepalive(struct sock* sk, int val) {}

void tcp_syn_ack_timeout(const request_sock* req) {}

u32 tcp_clamp_probe0_to_user_timeout(const struct sock* sk, u32 when)
{
    return when;
}

// The timers are set up so that stopping them is always safe; none of them
// is armed before the timers exist.
void tcp_init_xmit_timers(struct sock* sk)
{
    inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
    tcp_sock* tp = tcp_sk(sk);
    hrtimer_init(&tp->pacing_timer, CLOCK_MONOTONIC, hrtimer_mode(HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT));
    tp->pacing_timer.callback = tcp_pace_kick;
    hrtimer_init(&tp->compressed_ack_timer, CLOCK_MONOTONIC,
                 hrtimer_mode(HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT));
    tp->compressed_ack_timer.callback = tcp_compressed_ack_kick;
}

void tcp_write_timer(timer* t) {}

void tcp_delack_timer(timer* t) {}

void tcp_write_timer_handler(struct sock* sk) {}

void tcp_delack_timer_handler(struct sock* sk) {}

void tcp_retransmit_timer(struct sock* sk) {}

void tcp_keepalive_timer(timer* t) {}

hrtimer_restart tcp_compressed_ack_kick(hrtimer* t)
{
    return HRTIMER_NORESTART;
}

int tcp_out_of_resources(struct sock* sk, bool do_reset)
{
    return -EOPNOTSUPP;
}

bool retransmits_timed_out(struct sock* sk, unsigned int boundary, unsigned int timeout)
{
    return false;
}

}  // namespace orvek
