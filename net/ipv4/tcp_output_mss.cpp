// The offered receive window and the send MSS.
//
// TODO(interim): not built yet: receive-window selection and MSS computation
// (the MSS stays the cached one). Each function below fails safe: it reports
// -EOPNOTSUPP (or the error its callers expect), drops the buffer it was
// given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_select_initial_window(const struct sock* sk, int space, u32 mss, u32* rcv_wnd, u32* window_clamp, int wscale_ok, u8* rcv_wscale, u32 init_rcv_wnd) {}

int tcp_mtu_to_mss(struct sock* sk, int pmtu)
{
    return int(TCP_MSS_DEFAULT);
}

int tcp_mss_to_mtu(struct sock* sk, int mss)
{
    return int(TCP_MSS_DEFAULT);
}

void tcp_mtup_init(struct sock* sk) {}

unsigned int tcp_sync_mss(struct sock* sk, u32 pmtu)
{
    return tcp_sk(sk)->mss_cache;
}

unsigned int tcp_current_mss(struct sock* sk)
{
    return tcp_sk(sk)->mss_cache;
}

u32 __tcp_select_window(struct sock* sk)
{
    return 0;
}

int __tcp_mtu_to_mss(struct sock* sk, int pmtu)
{
    return int(TCP_MSS_DEFAULT);
}

}  // namespace orvek
