// RACK loss detection and NewReno loss marking.
//
// TODO(interim): not built yet: RACK and NewReno loss marking. Each function
// below fails safe: it reports -EOPNOTSUPP (or the error its callers expect),
// drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_rack_advance(tcp_sock* tp, u8 sacked, u32 end_seq, u64 xmit_time) {}

void tcp_rack_update_reo_wnd(struct sock* sk, rate_sample* rs) {}

bool tcp_rack_mark_lost(struct sock* sk)
{
    return false;
}

void tcp_rack_detect_loss(struct sock* sk, u32* reo_timeout) {}

s32 tcp_rack_skb_timeout(tcp_sock* tp, sk_buff* skb, u32 reo_wnd)
{
    return 0;
}

void tcp_rack_reo_timeout(struct sock* sk) {}

void tcp_newreno_mark_lost(struct sock* sk, bool snd_una_advanced) {}

}  // namespace orvek
