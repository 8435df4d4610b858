// TODO(interim): IPsec policies come with the IPsec layer; until then every
// flow is allowed untransformed and its route is returned as it is, and a
// lookup in ICMP mode finds no policy (-ENOENT, the route released).
#include <orvek/dst.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/flow.h>
#include <orvek/in_abi.h>
#include <orvek/ip.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/xfrm.h>

namespace orvek {

dst_entry* xfrm_lookup_with_ifid(struct net*, dst_entry* dst_orig, const void*, u16, const sock*, int flags, u32)
{
    if (flags & XFRM_LOOKUP_ICMP) {
        dst_release(dst_orig);
        return static_cast<dst_entry*>(ERR_PTR(-ENOENT));
    }
    return dst_orig;
}

bool xfrm6_policy_check_in(struct net*, sk_buff*) { return true; }
bool xfrm6_policy_check_fwd(struct net*, sk_buff*) { return true; }
bool xfrm6_route_forward(sk_buff*) { return true; }

int __xfrm_decode_session(struct net*, sk_buff* skb, ipv4_flow* fl, u16 family, int reverse)
{
    if (family != AF_INET)
        return -EAFNOSUPPORT;
    const u8* nh = skb_network_header(skb);
    int off = int(nh - skb->data);
    iphdr iph;
    if (nh < skb->head || nh + sizeof(iph) > skb_tail_pointer(skb))
        return -EINVAL;
    memcpy(&iph, nh, sizeof(iph));
    if (iph_ihl(&iph) < 5)
        return -EINVAL;
    *fl = {};
    fl->flowi4_proto = iph.protocol;
    fl->flowi4_tos = iph.tos & 0x1e;
    fl->flowi4_mark = skb->mark;
    fl->saddr = reverse ? iph.daddr : iph.saddr;
    fl->daddr = reverse ? iph.saddr : iph.daddr;
    if (be16_to_cpu(iph.frag_off) & IP_OFFSET)
        return 0;
    int th = off + int(iph_ihl(&iph) * 4);
    u8 ports[4];
    // The transport header from the linear area (it may lie before data).
    auto copy_th = [&](u8* to, int len) {
        const u8* p = skb->data + th;
        if (p < skb->head || p + len > skb_tail_pointer(skb))
            return -1;
        memcpy(to, p, size_t(len));
        return 0;
    };
    switch (iph.protocol) {
    case IPPROTO_UDP:
    case IPPROTO_TCP:
    case 33:
    case 132:
    case 136:
        if (!copy_th(ports, 4)) {
            memcpy(reverse ? &fl->fl4_dport : &fl->fl4_sport, ports, 2);
            memcpy(reverse ? &fl->fl4_sport : &fl->fl4_dport, ports + 2, 2);
        }
        break;
    case IPPROTO_ICMP:
        if (!copy_th(ports, 2))
            memcpy(&fl->fl4_sport, ports, 2);
        break;
    default:
        break;
    }
    return 0;
}

// No socket holds a policy of its own before the IPsec layer exists.
void xfrm_sk_free_policy(sock* sk)
{
    sk->sk_policy[0] = sk->sk_policy[1] = nullptr;
}

int xfrm_sk_clone_policy(sock* sk, const sock*)
{
    sk->sk_policy[0] = sk->sk_policy[1] = nullptr;
    return 0;
}

}  // namespace orvek
