// The service tables through which code outside the IPv6 layer (the IPv4
// layer and its nexthop objects, UDP, the bridge, IPsec, BPF) calls into it
// without a link-time dependency, and the layer's start-up state.
//
// ipv6_stub designates a table of fallbacks (-EAFNOSUPPORT, or empty slots)
// from load time and the layer's own table once start-up has ended; it
// changes exactly once, after a full memory barrier. ipv6_bpf_stub is null
// until then. Readers load the pointer once per call.
#pragma once

#include <orvek/compiler.h>
#include <orvek/in6.h>
#include <orvek/sockptr.h>
#include <orvek/types.h>

namespace orvek {

struct dst_entry;
struct fib6_config;
struct fib6_info;
struct fib6_nh;
struct fib6_result;
struct fib6_table;
struct flowi6;
struct neigh_table;
struct net;
struct net_device;
struct netlink_ext_ack;
struct nl_info;
struct sk_buff;
struct sock;
struct sockaddr;
struct udp_table;

// The 23 slots, in order.
struct ipv6_stub_table {
    int (*ipv6_sock_mc_join)(struct sock* sk, int ifindex, const in6_addr* addr);
    int (*ipv6_sock_mc_drop)(struct sock* sk, int ifindex, const in6_addr* addr);
    dst_entry* (*ipv6_dst_lookup_flow)(struct net* net, const struct sock* sk, flowi6* fl6,
                                       const in6_addr* final_dst);
    int (*ipv6_route_input)(sk_buff* skb);
    fib6_table* (*fib6_get_table)(struct net* net, u32 id);
    int (*fib6_lookup)(struct net* net, int oif, flowi6* fl6, fib6_result* res, int flags);
    int (*fib6_table_lookup)(struct net* net, fib6_table* table, int oif, flowi6* fl6, fib6_result* res,
                             int flags);
    void (*fib6_select_path)(const struct net* net, fib6_result* res, flowi6* fl6, int oif, bool oif_match,
                             const sk_buff* skb, int strict);
    u32 (*ip6_mtu_from_fib6)(const fib6_result* res, const in6_addr* daddr, const in6_addr* saddr);
    int (*fib6_nh_init)(struct net* net, fib6_nh* fib6_nh, fib6_config* cfg, gfp_t gfp_flags,
                        netlink_ext_ack* extack);
    void (*fib6_nh_release)(fib6_nh* fib6_nh);
    void (*fib6_nh_release_dsts)(fib6_nh* fib6_nh);
    void (*fib6_update_sernum)(struct net* net, fib6_info* rt);
    int (*ip6_del_rt)(struct net* net, fib6_info* rt, bool skip_notify);
    void (*fib6_rt_update)(struct net* net, fib6_info* rt, nl_info* info);
    void (*udpv6_encap_enable)();
    void (*ndisc_send_na)(net_device* dev, const in6_addr* daddr, const in6_addr* solicited_addr, bool router,
                          bool solicited, bool override, bool inc_opt);
    void (*xfrm6_local_rxpmtu)(sk_buff* skb, u32 mtu);
    int (*xfrm6_udp_encap_rcv)(struct sock* sk, sk_buff* skb);
    int (*xfrm6_rcv_encap)(sk_buff* skb, int nexthdr, be32 spi, int encap_type);
    neigh_table* nd_tbl;
    int (*ipv6_fragment)(struct net* net, struct sock* sk, sk_buff* skb,
                         int (*output)(struct net* net, struct sock* sk, sk_buff* skb));
    net_device* (*ipv6_dev_find)(struct net* net, const in6_addr* addr, net_device* dev);
};

// The five slots of the BPF helpers, in order.
struct ipv6_bpf_stub_table {
    int (*inet6_bind)(struct sock* sk, sockaddr* uaddr, int addr_len, u32 flags);
    struct sock* (*udp6_lib_lookup)(struct net* net, const in6_addr* saddr, be16 sport, const in6_addr* daddr,
                                    be16 dport, int dif, int sdif, struct udp_table* tbl, sk_buff* skb);
    int (*ipv6_setsockopt)(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen);
    int (*ipv6_getsockopt)(struct sock* sk, int level, int optname, sockptr_t optval, sockptr_t optlen);
    int (*ipv6_dev_get_saddr)(struct net* net, const net_device* dst_dev, const in6_addr* daddr,
                              unsigned int prefs, in6_addr* saddr);
};

ORVEK_C_BEGIN
extern const ipv6_stub_table* ipv6_stub;
extern const ipv6_bpf_stub_table* ipv6_bpf_stub;

// Boot: the IPv6 layer's start-up in its fixed order, undone in reverse
// when a step fails (the step's error is returned). With "ipv6.disable" set
// it logs and registers nothing.
int inet6_init();
// False exactly when "ipv6.disable" was set.
bool ipv6_mod_enabled();
// The seeds of the per-device "disable_ipv6" and "autoconf" values
// ("ipv6.disable_ipv6", "ipv6.autoconf").
int ipv6_param_disable_ipv6();
int ipv6_param_autoconf();
// Runs the input route lookup on the packet and returns the error stored
// in the route it attached (0 for a usable route).
int ipv6_route_input(sk_buff* skb);
// The per-namespace state of the layer: defaults, counter blocks and the
// "udp6", "tcp6" and "anycast6" files. 0, -ENOMEM or the /proc error.
int inet6_net_init(struct net* net);
void inet6_net_exit(struct net* net);
ORVEK_C_END

}  // namespace orvek
