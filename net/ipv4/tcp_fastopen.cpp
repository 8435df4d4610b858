// TCP Fast Open.
//
// TODO(interim): not built yet: Fast Open (its keys stay in tcp_interim.cpp).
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

void tcp_fastopen_init_key_once(struct net* net) {}

void tcp_fastopen_destroy_cipher(struct sock* sk) {}

void tcp_fastopen_ctx_destroy(struct net* net) {}

struct sock* tcp_try_fastopen(struct sock* sk, sk_buff* skb, request_sock* req, tcp_fastopen_cookie* foc, const dst_entry* dst)
{
    return nullptr;
}

void tcp_fastopen_add_skb(struct sock* sk, sk_buff* skb) {}

bool tcp_fastopen_defer_connect(struct sock* sk, int* err)
{
    return false;
}

bool tcp_fastopen_cookie_check(struct sock* sk, u16* mss, tcp_fastopen_cookie* cookie)
{
    return false;
}

void tcp_fastopen_active_disable(struct sock* sk) {}

bool tcp_fastopen_active_should_disable(struct sock* sk)
{
    return false;
}

void tcp_fastopen_active_disable_ofo_check(struct sock* sk) {}

void tcp_fastopen_active_detect_blackhole(struct sock* sk, bool expired) {}

bool tcp_fastopen_no_cookie(const struct sock* sk, const dst_entry* dst, int flag)
{
    return false;
}

}  // namespace orvek
