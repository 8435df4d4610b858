// ICMPv6: errors and their limits, echo, receive, notification of the transports and net/ipv6/icmp.
//
// TODO(interim): not built yet; until it is, no ICMPv6 message is sent and every received one is
// dropped.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/icmpv6.h>
#include <orvek/skbuff.h>

namespace orvek {

void icmp6_send(sk_buff* skb, u8 type, u8 code, u32 info, const in6_addr* force_saddr, const inet6_skb_parm* parm) {}

void icmpv6_param_prob_reason(sk_buff* skb, u8 code, int pos, skb_drop_reason reason)
{
    kfree_skb_reason(skb, reason);
}

int ip6_err_gen_icmpv6_unreach(sk_buff* skb, int nhs, int type, unsigned int data_len)
{
    return 1;
}

void icmpv6_ndo_send(sk_buff* skb_in, u8 type, u8 code, be32 info) {}

skb_drop_reason icmpv6_notify(sk_buff* skb, u8 type, u8 code, be32 info)
{
    return SKB_DROP_REASON_NOT_SPECIFIED;
}

int icmpv6_err_convert(u8 type, u8 code, int* err)
{
    *err = EPROTO;
    return 0;
}

void icmpv6_flow_init(const struct sock* sk, flowi6* fl6, u8 type, const in6_addr* saddr, const in6_addr* daddr, int oif) {}

int icmpv6_push_pending_frames(struct sock* sk, flowi6* fl6, icmp6hdr* thdr, int len)
{
    return -EAFNOSUPPORT;
}

int icmpv6_rcv(sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

int icmpv6_err(sk_buff* skb, inet6_skb_parm* opt, u8 type, u8 code, int offset, be32 info)
{
    return 0;
}

int icmpv6_init()
{
    return -EAFNOSUPPORT;
}

void icmpv6_cleanup() {}

ctl_table* ipv6_icmp_sysctl_init(struct net* net)
{
    return nullptr;
}

size_t ipv6_icmp_sysctl_table_size()
{
    return 0;
}

}  // namespace orvek
