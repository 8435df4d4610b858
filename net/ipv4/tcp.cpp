// The TCP connection record: its constructor, the one state setter, the
// setters kernel users call, and the write queue's buffers: allocation,
// appending, trimming, the size goal and the push at the end of a write.
//
// TODO(interim): not built yet: the connection record's constructor, state
// setter and setters, and the write queue's buffers, size goal and push. Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_init_sock(struct sock* sk) {}

void tcp_set_state(struct sock* sk, int state) {}

int tcp_sock_set_syncnt(struct sock* sk, int val)
{
    return -EOPNOTSUPP;
}

int tcp_sock_set_user_timeout(struct sock* sk, int val)
{
    return -EOPNOTSUPP;
}

int tcp_sock_set_keepintvl(struct sock* sk, int val)
{
    return -EOPNOTSUPP;
}

int tcp_sock_set_keepcnt(struct sock* sk, int val)
{
    return -EOPNOTSUPP;
}

void tcp_free_fastopen_req(tcp_sock* tp) {}

sk_buff* tcp_stream_alloc_skb(struct sock* sk, gfp_t gfp, bool force_schedule)
{
    return nullptr;
}

int tcp_send_mss(struct sock* sk, int* size_goal, int flags)
{
    return -EOPNOTSUPP;
}

void tcp_push(struct sock* sk, int flags, int mss_now, int nonagle, int size_goal) {}

void tcp_remove_empty_skb(struct sock* sk) {}

int tcp_wmem_schedule(struct sock* sk, int copy)
{
    return -EOPNOTSUPP;
}

void tcp_skb_entail(struct sock* sk, sk_buff* skb) {}

int tcp_downgrade_zcopy_pure(struct sock* sk, sk_buff* skb)
{
    return -EOPNOTSUPP;
}

}  // namespace orvek
