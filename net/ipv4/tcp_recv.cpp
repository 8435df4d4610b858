// The TCP receive path: recvmsg with urgent data, peeking, waiting and
// timestamps, the in-kernel readers, splice and the window update after a
// read.
//
// TODO(interim): not built yet: the receive path. Each function below fails
// safe: it reports -EOPNOTSUPP (or the error its callers expect), drops the
// buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_recvmsg(struct sock* sk, msghdr* msg, size_t len, int flags, int* addr_len)
{
    return -EOPNOTSUPP;
}

int tcp_read_sock(struct sock* sk, read_descriptor_t* desc, int (*recv_actor)(read_descriptor_t*, sk_buff*, unsigned int, size_t))
{
    return -EOPNOTSUPP;
}

int tcp_read_skb(struct sock* sk, int (*recv_actor)(struct sock*, sk_buff*))
{
    return -EOPNOTSUPP;
}

void tcp_read_done(struct sock* sk, size_t len) {}

ssize_t tcp_splice_read(socket* sock, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags)
{
    return -EOPNOTSUPP;
}

int tcp_peek_len(socket* sock)
{
    return -EOPNOTSUPP;
}

int tcp_set_rcvlowat(struct sock* sk, int val)
{
    return -EOPNOTSUPP;
}

void tcp_cleanup_rbuf(struct sock* sk, int copied) {}

int tcp_recvmsg_locked(struct sock* sk, msghdr* msg, size_t len, int flags, scm_timestamping_internal* tss, int* cmsg_flags)
{
    return -EOPNOTSUPP;
}

sk_buff* tcp_recv_skb(struct sock* sk, u32 seq, u32* off)
{
    return nullptr;
}

int __tcp_read_sock(struct sock* sk, read_descriptor_t* desc, int (*recv_actor)(read_descriptor_t*, sk_buff*, unsigned int, size_t), bool noack, u32* copied_seq)
{
    return -EOPNOTSUPP;
}

int tcp_inq_hint(struct sock* sk)
{
    return -EOPNOTSUPP;
}

void tcp_update_recv_tstamps(sk_buff* skb, scm_timestamping_internal* tss) {}

void tcp_recv_timestamp(msghdr* msg, const struct sock* sk, scm_timestamping_internal* tss) {}

void __tcp_cleanup_rbuf(struct sock* sk, int copied) {}

}  // namespace orvek
