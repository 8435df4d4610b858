// IPv6 fragmentation: the fast path over a fragment list, the slow copying path, identification and
// the unfragmentable part.
//
// TODO(interim): not built yet; until it is, nothing is fragmented: ip6_fragment frees the packet with
// -EMSGSIZE and the helpers refuse.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ipv6.h>
#include <orvek/skbuff.h>

namespace orvek {

int ip6_fragment(struct net* net, struct sock* sk, sk_buff* skb, ip6_output_fn output)
{
    kfree_skb(skb);
    return -EMSGSIZE;
}

int ip6_find_1stfragopt(sk_buff* skb, u8** nexthdr)
{
    return -EINVAL;
}

be32 ipv6_select_ident(struct net* net, const in6_addr* daddr, const in6_addr* saddr)
{
    return cpu_to_be32(1);
}

be32 ipv6_proxy_select_ident(struct net* net, sk_buff* skb)
{
    return be32{};
}

int ip6_fraglist_init(sk_buff* skb, unsigned int hlen, u8* prevhdr, u8 nexthdr, be32 frag_id, ip6_fraglist_iter* iter)
{
    return -ENOMEM;
}

void ip6_fraglist_prepare(sk_buff* skb, ip6_fraglist_iter* iter) {}

void ip6_frag_init(sk_buff* skb, unsigned int hlen, unsigned int mtu, unsigned short needed_tailroom, int hdr_room, u8* prevhdr, u8 nexthdr, be32 frag_id, ip6_frag_state* state) {}

sk_buff* ip6_frag_next(sk_buff* skb, ip6_frag_state* state)
{
    return ERR_PTR<sk_buff>(-ENOMEM);
}

void ip6_copy_metadata(sk_buff* to, sk_buff* from) {}

}  // namespace orvek
