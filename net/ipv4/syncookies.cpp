// SYN cookies over IPv4.
//
// TODO(interim): not built yet: SYN cookies (no cookie is valid). Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

u32 __cookie_v4_init_sequence(const iphdr* iph, const tcphdr* th, u16* mssp)
{
    return 0;
}

u32 cookie_v4_init_sequence(const sk_buff* skb, u16* mss)
{
    return 0;
}

int __cookie_v4_check(const iphdr* iph, const tcphdr* th, u32 cookie)
{
    return 0;
}

u64 cookie_init_timestamp(request_sock* req, u64 now)
{
    return 0;
}

bool cookie_timestamp_decode(const net* net, tcp_options_received* tcp_opt)
{
    return false;
}

bool cookie_ecn_ok(const tcp_options_received* opt, const net* net, const dst_entry* dst)
{
    return false;
}

request_sock* cookie_tcp_reqsk_alloc(const request_sock_ops* ops, const tcp_request_sock_ops* af_ops, struct sock* sk, sk_buff* skb)
{
    return nullptr;
}

struct sock* tcp_get_cookie_sock(struct sock* sk, sk_buff* skb, request_sock* req, dst_entry* dst, u32 tsoff)
{
    return nullptr;
}

struct sock* cookie_v4_check(struct sock* sk, sk_buff* skb)
{
    return nullptr;
}

u16 tcp_get_syncookie_mss(request_sock_ops* rsk_ops, const tcp_request_sock_ops* af_ops, struct sock* sk, tcphdr* th)
{
    return 0;
}

}  // namespace orvek
