// TCP socket options, TCP_INFO and the statistics of transmit-timestamp
// reports.
//
// TODO(interim): not built yet: the TCP socket options, TCP_INFO and the
// timestamp statistics. Each function below fails safe: it reports -EOPNOTSUPP
// (or the error its callers expect), drops the buffer it was given, finds
// nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return -EOPNOTSUPP;
}

int tcp_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    return -EOPNOTSUPP;
}

int do_tcp_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return -EOPNOTSUPP;
}

int do_tcp_getsockopt(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen)
{
    return -EOPNOTSUPP;
}

void tcp_get_info(struct sock* sk, tcp_info* info)
{
    memset(info, 0, sizeof(*info));
}

sk_buff* tcp_get_timestamping_opt_stats(const struct sock* sk, const sk_buff* orig_skb, const sk_buff* ack_skb)
{
    return nullptr;
}

bool tcp_bpf_bypass_getsockopt(int level, int optname)
{
    return false;
}

u32 tcp_time_stamp_raw()
{
    return 0;
}

void tcp_sock_set_nodelay(struct sock* sk) {}

void tcp_sock_set_cork(struct sock* sk, bool on) {}

void tcp_sock_set_quickack(struct sock* sk, int val) {}

int tcp_sock_set_keepidle(struct sock* sk, int val)
{
    return -EOPNOTSUPP;
}

int tcp_sock_set_keepidle_locked(struct sock* sk, int val)
{
    return -EOPNOTSUPP;
}

int tcp_set_window_clamp(struct sock* sk, int val)
{
    return -EOPNOTSUPP;
}

}  // namespace orvek
