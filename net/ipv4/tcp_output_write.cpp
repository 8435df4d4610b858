// Write scheduling: the congestion and send windows, Nagle and cork,
// segmentation deferral, splitting and MTU probing.
//
// TODO(interim): not built yet: write scheduling, segmentation and MTU
// probing. Each function below fails safe: it reports -EOPNOTSUPP (or the
// error its callers expect), drops the buffer it was given, finds nothing or
// does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void __tcp_push_pending_frames(struct sock* sk, unsigned int cur_mss, int nonagle) {}

void tcp_push_one(struct sock* sk, unsigned int mss_now) {}

void tcp_chrono_start(struct sock* sk, tcp_chrono type) {}

void tcp_chrono_stop(struct sock* sk, tcp_chrono type) {}

bool tcp_write_xmit(struct sock* sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
    return false;
}

u32 tcp_tso_segs(struct sock* sk, unsigned int mss_now)
{
    return 0;
}

int tcp_fragment(struct sock* sk, tcp_queue tcp_queue, sk_buff* skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
    return -EOPNOTSUPP;
}

int tcp_trim_head(struct sock* sk, sk_buff* skb, u32 len)
{
    return -EOPNOTSUPP;
}

void tcp_adjust_pcount(struct sock* sk, const sk_buff* skb, int decr) {}

void tcp_fragment_tstamp(sk_buff* skb, sk_buff* buff) {}

void tcp_skb_collapse_tstamp(sk_buff* skb, const sk_buff* next_skb) {}

void tcp_cwnd_restart(struct sock* sk, s32 delta) {}

}  // namespace orvek
