// Connection-socket routing and transmit over IPv6.
//
// TODO(interim): not built yet; until it is, no route is found and nothing is sent (-EAFNOSUPPORT).
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/skbuff.h>
#include <orvek/sock.h>
#include <orvek/tcp6.h>

namespace orvek {

dst_entry* inet6_csk_route_req(const struct sock* sk, flowi6* fl6, const request_sock* req, u8 proto)
{
    return nullptr;
}

int inet6_csk_xmit(struct sock* sk, sk_buff* skb, flowi* fl)
{
    kfree_skb(skb);
    return -EAFNOSUPPORT;
}

dst_entry* inet6_csk_update_pmtu(struct sock* sk, u32 mtu)
{
    return nullptr;
}

void inet6_csk_addr2sockaddr(struct sock* sk, sockaddr* uaddr) {}

}  // namespace orvek
