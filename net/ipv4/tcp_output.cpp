// Segment transmission: headers and options, departure times, TCP small
// queues and the deferred work at socket release.
//
// TODO(interim): not built yet: segment transmission and small-queue control.
// Each function below fails safe: it reports -EOPNOTSUPP (or the error its
// callers expect), drops the buffer it was given, finds nothing or does
// nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_release_cb(struct sock* sk) {}

void tcp_wfree(sk_buff* skb) {}

int __tcp_transmit_skb(struct sock* sk, sk_buff* skb, int clone_it, gfp_t gfp_mask, u32 rcv_nxt)
{
    return -EOPNOTSUPP;
}

void tcp_options_write(tcphdr* th, tcp_sock* tp, tcp_out_options* opts) {}

void tcp_event_new_data_sent(struct sock* sk, sk_buff* skb) {}

void tcp_update_skb_after_send(struct sock* sk, sk_buff* skb, u64 prior_wstamp) {}

void tcp_mstamp_refresh(tcp_sock* tp) {}

bool tcp_small_queue_check(struct sock* sk, const sk_buff* skb, unsigned int factor)
{
    return false;
}

void tcp_tasklet_func(tasklet* t) {}

void tcp_tasklet_init() {}

void tcp_tsq_handler(struct sock* sk) {}

void tcp_tsq_write(struct sock* sk) {}

hrtimer_restart tcp_pace_kick(hrtimer* t)
{
    return HRTIMER_NORESTART;
}

constinit static_key tcp_tx_delay_enabled = {};

}  // namespace orvek
