// Neighbour discovery: the ND table, solicitations and advertisements, option parsing and the ND
// device notifier.
//
// TODO(interim): not built yet; until it is, the ND table is not initialised, nothing is sent and
// every received ND message is dropped.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ndisc.h>
#include <orvek/skbuff.h>

namespace orvek {

neigh_table nd_tbl = {};

int ndisc_init()
{
    return -EAFNOSUPPORT;
}

void ndisc_cleanup() {}

int ndisc_late_init()
{
    return -EAFNOSUPPORT;
}

void ndisc_late_cleanup() {}

u32 ndisc_hash(const void* pkey, const net_device* dev, const u32* hash_rnd)
{
    return 0;
}

bool ndisc_key_eq(const neighbour* n, const void* pkey)
{
    return false;
}

int ndisc_constructor(neighbour* neigh)
{
    return -EINVAL;
}

int ndisc_is_multicast(const void* pkey)
{
    return 0;
}

bool ndisc_allow_add(const net_device* dev, netlink_ext_ack* extack)
{
    return false;
}

int pndisc_constructor(pneigh_entry* n)
{
    return -EINVAL;
}

void pndisc_destructor(pneigh_entry* n) {}

void pndisc_redo(sk_buff* skb)
{
    kfree_skb(skb);
}

void ndisc_solicit(neighbour* neigh, sk_buff* skb) {}

void ndisc_error_report(neighbour* neigh, sk_buff* skb) {}

int ndisc_mc_map(const in6_addr* addr, char* buf, net_device* dev, int dir)
{
    return -EINVAL;
}

void __ndisc_fill_addr_option(sk_buff* skb, int type, const void* data, int data_len, int pad) {}

sk_buff* ndisc_ns_create(net_device* dev, const in6_addr* solicit, const in6_addr* saddr, u64 nonce)
{
    return nullptr;
}

void ndisc_send_ns(net_device* dev, const in6_addr* solicit, const in6_addr* daddr, const in6_addr* saddr, u64 nonce) {}

void ndisc_send_na(net_device* dev, const in6_addr* daddr, const in6_addr* solicited_addr, bool router, bool solicited, bool override, bool inc_opt) {}

void ndisc_send_skb(sk_buff* skb, const in6_addr* daddr, const in6_addr* saddr)
{
    kfree_skb(skb);
}

nd_option_table* ndisc_parse_options(const net_device* dev, u8* opt, int opt_len, nd_option_table* ndopts)
{
    return nullptr;
}

void ndisc_update(const net_device* dev, neighbour* neigh, const u8* lladdr, u8 new_state, u32 flags, u8 icmp6_type, nd_option_table* ndopts) {}

skb_drop_reason ndisc_rcv(sk_buff* skb)
{
    return SKB_DROP_REASON_NOT_SPECIFIED;
}

int ndisc_netdev_event(notifier_block* nb, unsigned long event, void* ptr)
{
    return NOTIFY_DONE;
}

int ndisc_ifinfo_sysctl_change(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return -1;
}

}  // namespace orvek
