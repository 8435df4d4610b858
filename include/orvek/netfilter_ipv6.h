// The IPv6 side of netfilter: the operations the IPv6 layer publishes for the
// hook core, its route lookup for the route helper, and the IPv6 checksum and
// jumbo-option checks of hook code.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct dst_entry;
struct flowi6;
struct net;
struct nf_bridge_frag_data;
struct nf_queue_entry;
struct sk_buff;
struct sock;

// What the IPv6 layer offers netfilter, in slot order; published through
// nf_ipv6_ops while the IPv6 layer is up.
struct nf_ipv6_ops_table {
    void (*route_input)(sk_buff* skb);
    int (*fragment)(struct net* net, struct sock* sk, sk_buff* skb,
                    int (*output)(struct net* net, struct sock* sk, sk_buff* skb));
    int (*reroute)(sk_buff* skb, const nf_queue_entry* entry);
};

ORVEK_C_BEGIN
// The IPv6 layer's table, or null (read under RCU).
extern const nf_ipv6_ops_table* nf_ipv6_ops;
// An IPv6 output route for the flow in *dst: 0 or an error; strict asks
// for the flow's output interface only.
int nf_ip6_route(struct net* net, dst_entry** dst, flowi6* fl, bool strict);
// 0 when the transport checksum of the packet (transport header at dataoff
// from its IPv6 header, protocol the upper-layer protocol) is good or need
// not be checked at this hook, else the folded sum.
u16 nf_ip6_checksum(sk_buff* skb, unsigned int hook, unsigned int dataoff, u8 protocol);
// Checks the hop-by-hop header behind the IPv6 header (the packet's data
// starts at its IPv6 header): its options must fill it exactly, and a jumbo
// option must be well placed and stand for a payload above 65535 bytes that
// the packet holds, its length then in *plen. 0, -ENOMEM when the header
// cannot be read, or -EBADMSG.
int nf_ip6_check_hbh_len(sk_buff* skb, u32* plen);

// ---- The IPv6 layer's reroute glue ----
// Looks the packet's route up again after a hook changed its addresses or
// mark (sk may be a request or time-wait socket, or null): 0 or an error.
int ip6_route_me_harder(struct net* net, struct sock* sk, sk_buff* skb);
// For packets queued at LOCAL_OUT whose addresses or mark changed.
int nf_ip6_reroute(sk_buff* skb, const nf_queue_entry* entry);
// Refragments a packet the bridge reassembled, no fragment larger than the
// largest it received; every failure drops silently and gives 0.
int br_ip6_fragment(struct net* net, struct sock* sk, sk_buff* skb, struct nf_bridge_frag_data* data,
                    int (*output)(struct net* net, struct sock* sk, const struct nf_bridge_frag_data* data,
                                  sk_buff* skb));
// Publishes and withdraws nf_ipv6_ops.
int ipv6_netfilter_init();
void ipv6_netfilter_fini();
ORVEK_C_END

}  // namespace orvek
