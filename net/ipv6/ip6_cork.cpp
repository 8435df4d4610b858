// Datagram building and corking: the cork, appending data to a queue cut at fragment boundaries, and
// joining it into one packet.
//
// TODO(interim): not built yet; until it is, no datagram is built: appending and making fail with
// -ENETUNREACH, pushing an empty queue gives 0.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inet_sock.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>
#include <orvek/transp_v6.h>

namespace orvek {

int ip6_append_data(struct sock* sk, ip6_getfrag_fn getfrag, void* from, size_t length, int transhdrlen, ipv6_send_cookie* ipc6, flowi6* fl6, struct rt6_info* rt, unsigned int flags)
{
    return -ENETUNREACH;
}

int ip6_push_pending_frames(struct sock* sk)
{
    return 0;
}

void ip6_flush_pending_frames(struct sock* sk) {}

sk_buff* ip6_make_skb(struct sock* sk, ip6_getfrag_fn getfrag, void* from, size_t length, int transhdrlen, ipv6_send_cookie* ipc6, struct rt6_info* rt, unsigned int flags, inet_cork_full* cork)
{
    return ERR_PTR<sk_buff>(-ENETUNREACH);
}

sk_buff* __ip6_make_skb(struct sock* sk, sk_buff_head* queue, inet_cork_full* cork, inet6_cork* v6_cork)
{
    return nullptr;
}

int ip6_send_skb(sk_buff* skb)
{
    kfree_skb(skb);
    return -ENETUNREACH;
}

int ip6_setup_cork(struct sock* sk, inet_cork_full* cork, inet6_cork* v6_cork, ipv6_send_cookie* ipc6, struct rt6_info* rt)
{
    return -EINVAL;
}

void ip6_cork_release(inet_cork_full* cork, inet6_cork* v6_cork) {}

}  // namespace orvek
