// What the ND files share: the message allocator, the link-layer address
// options, the per-device hooks and the receive entries of router
// messages and redirects.
#pragma once

#include <orvek/ndisc.h>
#include <orvek/netdevice.h>

namespace orvek {

// Bytes of padding before the address in a link-layer option.
inline int ndisc_addr_option_pad(unsigned short type) { return type == 32 /* InfiniBand */ ? 2 : 0; }

// The space of a link-layer address option of data_len bytes.
inline int __ndisc_opt_addr_space(unsigned char addr_len, int pad) { return (addr_len + pad + 2 + 7) & ~7; }
inline int ndisc_opt_addr_space(const net_device* dev)
{
    return __ndisc_opt_addr_space(dev->addr_len, ndisc_addr_option_pad(dev->type));
}

// The address in a received link-layer option, or null when the option's
// length does not match the device's address.
inline u8* ndisc_opt_addr_data(nd_opt_hdr* p, const net_device* dev)
{
    u8* lladdr = reinterpret_cast<u8*>(p + 1);
    int lladdrlen = p->nd_opt_len << 3;
    int pad = ndisc_addr_option_pad(dev->type);
    if (lladdrlen != __ndisc_opt_addr_space(dev->addr_len, pad))
        return nullptr;
    return lladdr + pad;
}

inline const nd_device_hooks* ndisc_hooks(const net_device* dev) { return dev->nd_hooks; }

// The extra option bytes a device's hook adds to a message of that type.
int ndisc_ops_opt_addr_space(const net_device* dev, u8 icmp6_type);
int ndisc_ops_redirect_opt_addr_space(const net_device* dev, neighbour* neigh, u8* ha_buf, u8** ha);
void ndisc_ops_fill_addr_option(const net_device* dev, sk_buff* skb, u8 icmp6_type);
void ndisc_ops_fill_redirect_addr_option(const net_device* dev, sk_buff* skb, const u8* ha);

// Whether an option goes to user space: prefixes, RDNSS, DNSSL, captive
// portal, PREF64 and what the device's hook names.
bool ndisc_is_useropt(const net_device* dev, const nd_opt_hdr* opt);

// A message buffer of len bytes after room for the link-layer and IPv6
// headers, charged to the namespace's control socket; null when out of
// memory.
sk_buff* ndisc_alloc_skb(net_device* dev, int len);
// Appends a link-layer address option for the device (with the device's
// padding) and the hook's extra bytes.
void ndisc_fill_addr_option(sk_buff* skb, int type, const void* data, u8 icmp6_type);

// Receive of router solicitations, advertisements and redirects; each
// returns the drop reason ndisc_rcv returns.
skb_drop_reason ndisc_recv_rs(sk_buff* skb);
skb_drop_reason ndisc_router_discovery(sk_buff* skb);
skb_drop_reason ndisc_redirect_rcv(sk_buff* skb);

}  // namespace orvek
