// Stateless autoconfiguration: link-local and prefix addresses, interface identifiers and prefix
// routes.
//
// Router Advertisements reach addrconf_prefix_rcv once per prefix option, in
// softirq context: the route and address changes it makes never sleep. The
// identifiers come from the hardware address (EUI-64 by device type), a
// configured token, or a stable SHA-1 hash of a secret and the prefix.
#include "addrconf_internal.h"
#include "ip6_fib_internal.h"

#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/bug.h>
#include <orvek/crypto/sha1.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/if_addr_abi.h>
#include <orvek/inetdevice.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ip_fib.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/ratelimit.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Turns device types, hardware addresses and advertised prefixes into IPv6 addresses and prefix
// routes. addrconf_init_auto_addrs picks a path by device type: a fixed address, addresses made
// from IPv4 ones, or a generated link-local one. addrconf_prefix_rcv first brings the on-link
// route up to date, then joins prefix and identifier and has addrconf_prefix_rcv_add_addr create
// or renew the address. The identifier comes from the token if there is one, else from the stable
// hash if the mode asks for it, else from the hardware address, else from an existing link-local
// address. A route found by addrconf_get_prefix_route carries a reference that must be released or
// handed to ip6_del_rt.
constexpr u16 ARPHRD_ARCNET_TYPE = 7;
constexpr u16 ARPHRD_RAWIP_TYPE = 519;
constexpr u16 ARPHRD_IP6GRE_TYPE = 823;
constexpr u16 ARPHRD_6LOWPAN_TYPE = 825;

// What a metric of 0 turns into, both when a route is added and when modify_prefix_route compares
// metrics, so that 0 and 256 do not look like a change.
constexpr u32 IP6_RT_PRIO_ADDRCONF = 256;
// The header, PREFIX_ADDRESS and PREFIX_CACHEINFO.
constexpr int PREFIX_MSG_SIZE = int(NLMSG_ALIGN(sizeof(prefixmsg))) + 4 + 16 + 4 + 8;

// The route table of a device: its L3 master's, else the main one.
u32 prefix_table(const net_device* dev)
{
    u32 id = l3mdev_fib_table_rcu(dev);
    return id ? id : u32(RT_TABLE_MAIN);
}

// A finite expiry on the route, and its place on its table's GC list.
void prefix_route_expire(fib6_info* rt, unsigned long expires)
{
    // expires is an absolute time in jiffies. Time, flag and list place change under one hold of
    // the table lock, so no other holder of it sees the flag without its time.
    spin_bh_guard g(&rt->table->lock);
    rt->expires = expires;
    rt->flags |= RTF_EXPIRES;
    fib6_add_gc_list(rt);
}

// No expiry: a route on the GC list has its exceptions aged at once.
void prefix_route_forever(struct net* net, fib6_info* rt)
{
    spin_bh_guard g(&rt->table->lock);
    rt->flags &= ~RTF_EXPIRES;
    rt->expires = 0;
    // A route that is not on the list needs no ageing here.
    if (!hlist_unhashed(&rt->gc_link)) {
        fib6_gc_args gc_args = {.timeout = net->ipv6.ip6_rt_gc_interval, .more = 0};
        fib6_age_exceptions(rt, &gc_args, jiffies);
    }
}

// RTM_NEWPREFIX for an accepted option.
void inet6_prefix_notify(int event, inet6_dev* idev, const prefix_info* pinfo)
{
    struct net* net = dev_net(idev->dev);
    int err = -ENOBUFS;
    sk_buff* skb = nlmsg_new(PREFIX_MSG_SIZE, GFP_ATOMIC);
    if (!skb) {
        rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, err);
        return;
    }
    nlmsghdr* nlh = nlmsg_put(skb, 0, 0, event, sizeof(prefixmsg), 0);
    if (!nlh) {
        WARN_ON(true);
        kfree_skb(skb);
        rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, -EMSGSIZE);
        return;
    }
    auto* pmsg = static_cast<prefixmsg*>(nlmsg_data(nlh));
    pmsg->prefix_family = AF_INET6;
    pmsg->prefix_pad1 = 0;
    pmsg->prefix_pad2 = 0;
    pmsg->prefix_ifindex = idev->dev->ifindex;
    pmsg->prefix_len = pinfo->prefix_len;
    pmsg->prefix_type = pinfo->type;
    pmsg->prefix_pad3 = 0;
    pmsg->prefix_flags = pinfo->flags;
    // The option carries its lifetimes in network byte order; listeners get them in host order.
    prefix_cacheinfo ci = {.preferred_time = be32_to_cpu(pinfo->prefered), .valid_time = be32_to_cpu(pinfo->valid)};
    if (nla_put(skb, PREFIX_ADDRESS, sizeof(pinfo->prefix), &pinfo->prefix) < 0 ||
        nla_put(skb, PREFIX_CACHEINFO, sizeof(ci), &ci) < 0) {
        // PREFIX_MSG_SIZE has room for exactly these two attributes, so a failure here means that
        // size and contents no longer agree.
        WARN_ON(true);
        kfree_skb(skb);
        rtnl_set_sk_err(net, RTNLGRP_IPV6_PREFIX, -EMSGSIZE);
        return;
    }
    nlmsg_end(skb, nlh);
    rtnl_notify(skb, net, 0, RTNLGRP_IPV6_PREFIX, nullptr, GFP_ATOMIC);
}

// The identifier of the device's newest link-local address past DAD.
int ipv6_inherit_eui64(u8* eui, net_device* dev)
{
    in6_addr ll;
    if (ipv6_get_lladdr(dev, &ll, IFA_F_TENTATIVE))
        return -1;
    // The identifier is the lower half of the address: fe80::211:22ff:fe33:4455 gives 02 11 22 ff
    // fe 33 44 55.
    memcpy(eui, ll.s6_addr + 8, 8);
    return 0;
}

// Modified EUI-64 from a 48-bit address; a non-zero device id replaces FF FE
// and leaves the U/L bit alone.
int addrconf_ifid_eui48(u8* eui, const net_device* dev, const u8* mac)
{
    // 00:11:22:33:44:55 becomes 02 11 22 ff fe 33 44 55. With device id 0x0102 it becomes 00 11 22
    // 01 02 33 44 55, so devices that share one MAC but differ in id get different identifiers.
    memcpy(eui, mac, 3);
    memcpy(eui + 5, mac + 3, 3);
    if (dev && dev->dev_id) {
        eui[3] = u8(dev->dev_id >> 8);
        eui[4] = u8(dev->dev_id & 0xff);
    } else {
        eui[3] = 0xff;
        eui[4] = 0xfe;
        eui[0] ^= 2;
    }
    return 0;
}

// The ISATAP identifier of an IPv4 address (first 4 bytes of addr): the
// U/L bit says whether the address is globally unique.
int isatap_ifid(u8* eui, const u8* addr)
{
    u32 a = u32(addr[0]) << 24 | u32(addr[1]) << 16 | u32(addr[2]) << 8 | addr[3];
    if (a == 0)
        return -1;
    auto in = [a](u32 net, int len) { return (a >> (32 - len)) == (net >> (32 - len)); };
    bool priv = in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
                in(0xC0000200, 24) || in(0xC0586300, 24) || in(0xC0A80000, 16) || in(0xC6120000, 15) ||
                in(0xE0000000, 4) || a == 0xFFFFFFFF;
    eui[0] = priv ? 0 : 0x02;
    eui[1] = 0;
    eui[2] = 0x5E;
    eui[3] = 0xFE;
    memcpy(eui + 4, addr, 4);
    return 0;
}

// Reserved identifiers a stable address must not take (RFC 5453).
bool ipv6_reserved_interfaceid(const in6_addr* addr)
{
    // Looks at the lower 64 bits only. Zero is the subnet-router anycast address; the last test
    // covers fdff:ffff:ffff:ff80 to fdff:ffff:ffff:ffff, the reserved subnet anycast identifiers.
    u32 hi = be32_to_cpu(addr->s6_addr32[2]);
    u32 lo = be32_to_cpu(addr->s6_addr32[3]);
    if (hi == 0 && lo == 0)
        return true;
    if (hi == 0x02005EFF && (lo & 0xFE000000) == 0xFE000000)
        return true;
    if (hi == 0xFDFFFFFF && (lo & 0xFFFFFF80) == 0xFFFFFF80)
        return true;
    return false;
}

// The secret the stable identifiers are made from, or null.
const in6_addr* stable_secret(const inet6_dev* idev)
{
    // The device's own secret wins over the namespace default. With neither set,
    // ipv6_generate_stable_address fails.
    if (idev->conf.stable_secret.initialized)
        return &idev->conf.stable_secret.secret;
    const ipv6_devconf* dflt = dev_net(idev->dev)->ipv6.devconf_dflt;
    if (dflt && dflt->stable_secret.initialized)
        return &dflt->stable_secret.secret;
    return nullptr;
}

// Adds the fe80::/64 route alone, for a device that got no link-local address to bring the route
// along.
void addrconf_add_lroute(net_device* dev)
{
    in6_addr addr{};
    addr.s6_addr32[0] = cpu_to_be32(0xFE800000u);
    addrconf_prefix_route(&addr, 64, 0, dev, 0, 0, GFP_KERNEL);
}

// Makes the device's secret for IN6_ADDR_GEN_MODE_RANDOM once.
void ipv6_gen_mode_random_init(inet6_dev* idev)
{
    ipv6_stable_secret* s = &idev->conf.stable_secret;
    // An existing secret is kept: a new one would change the addresses derived from it the next
    // time the device is set up.
    if (s->initialized)
        return;
    get_random_bytes(&s->secret, sizeof(s->secret));
    s->initialized = true;
}

// Adds the address and the route to its prefix together. add_addr returns nothing, so the route is
// requested even when the address was refused, for example as a duplicate.
void sit_add_v4_addrs_one(inet6_dev* idev, in6_addr* addr, int plen, int scope, net_device* dev)
{
    add_addr(idev, addr, plen, scope, IFAPROT_UNSPEC);
    addrconf_prefix_route(addr, plen, 0, dev, 0, (dev->type == ARPHRD_SIT && !(dev->flags & IFF_POINTOPOINT)) ?
                                                     RTF_NONEXTHOP : 0, GFP_KERNEL);
}

}  // namespace

// ---- Prefix routes ----

void addrconf_prefix_route(const in6_addr* pfx, int plen, u32 metric, net_device* dev, unsigned long expires,
                           u32 flags, gfp_t gfp_flags)
{
    // Here expires is relative and in clock ticks, not jiffies, with 0 for none. The result of
    // ip6_route_add is dropped, so callers do not learn of a failure.
    fib6_config cfg = {};
    cfg.fc_table = prefix_table(dev);
    cfg.fc_metric = metric ? metric : IP6_RT_PRIO_ADDRCONF;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_expires = expires;
    cfg.fc_dst_len = plen;
    cfg.fc_flags = RTF_UP | flags;
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_type = RTN_UNICAST;
    cfg.fc_dst = *pfx;
    // A point-to-point sit device reaches its prefix without neighbour discovery.
    if (dev->type == ARPHRD_SIT && (dev->flags & IFF_POINTOPOINT))
        cfg.fc_flags |= RTF_NONEXTHOP;
    ip6_route_add(&cfg, gfp_flags, nullptr);
}

fib6_info* addrconf_get_prefix_route(const in6_addr* pfx, int plen, const net_device* dev, u32 flags,
                                     u32 noflags, bool no_gw)
{
    // Looks for a route to exactly pfx/plen on dev that has all bits of flags and none of noflags.
    // The route comes back with a reference for the caller.
    fib6_info* found = nullptr;
    fib6_table* table = fib6_get_table(dev_net(dev), prefix_table(dev));
    if (!table)
        return nullptr;
    // The tree changes under the table lock: it is held for the walk.
    spin_bh_guard g(&table->lock);
    fib6_node* fn = fib6_locate(&table->root, pfx, plen, nullptr, 0, true);
    if (fn) {
        for (fib6_info* rt = fn->leaf; rt; rt = rt->next) {
            // Routes through a nexthop object are not address configuration's.
            if (rt->nh)
                continue;
            const fib6_nh* nh = &rt->fib6_nh[0];
            if (nh->nh_common.nhc_dev != dev)
                continue;
            // With no_gw set, a route through a router does not count, only one whose prefix is
            // directly on the link.
            if (no_gw && nh->nh_common.nhc_gw_family)
                continue;
            if ((rt->flags & flags) != flags)
                continue;
            if (rt->flags & noflags)
                continue;
            // A route whose count has already reached zero is on its way out and must not be
            // revived, so the search goes on.
            if (!fib6_info_hold_safe(rt))
                continue;
            found = rt;
            break;
        }
    }
    return found;
}

// Here expires is relative and in jiffies, with 0 for no expiry. -ENOENT tells the caller that the
// device has no such route.
int modify_prefix_route(struct net* net, inet6_ifaddr* ifp, unsigned long expires, u32 flags, bool modify_peer)
{
    const in6_addr* addr = modify_peer ? &ifp->peer_addr : &ifp->addr;
    u32 prio = ifp->rt_priority ? ifp->rt_priority : IP6_RT_PRIO_ADDRCONF;
    in6_addr pfx;
    ipv6_addr_prefix(&pfx, addr, int(ifp->prefix_len));
    fib6_info* f6i = addrconf_get_prefix_route(&pfx, int(ifp->prefix_len), ifp->idev->dev, 0, RTF_DEFAULT, true);
    if (!f6i)
        return -ENOENT;
    if (f6i->metric != prio) {
        // The metric is part of the route's key: a new metric is a new route.
        addrconf_prefix_route(&pfx, int(ifp->prefix_len), ifp->rt_priority, ifp->idev->dev,
                              jiffies_to_clock_t(expires), flags, GFP_KERNEL);
        // The old route is removed last, so the prefix is not left without a route in between.
        // ip6_del_rt uses up the reference, hence the return without a release.
        ip6_del_rt(net, f6i, false);
        return 0;
    }
    // The null entry is shared by the whole namespace and must not be given an expiry.
    if (f6i != net->ipv6.fib6_null_entry) {
        if (expires)
            prefix_route_expire(f6i, jiffies + expires);
        else
            prefix_route_forever(net, f6i);
    }
    fib6_info_release(f6i);
    return 0;
}

// Carries out the verdict of check_cleanup_prefix_route. expires is an absolute time here, unlike
// in modify_prefix_route, and a route that already has an expiry keeps it. Excluding RTF_DEFAULT
// keeps a default route from being taken for a prefix route.
void cleanup_prefix_route(inet6_ifaddr* ifp, unsigned long expires, bool del_rt, bool del_peer)
{
    const in6_addr* addr = del_peer ? &ifp->peer_addr : &ifp->addr;
    in6_addr pfx;
    ipv6_addr_prefix(&pfx, addr, int(ifp->prefix_len));
    fib6_info* f6i = addrconf_get_prefix_route(&pfx, int(ifp->prefix_len), ifp->idev->dev, 0, RTF_DEFAULT, true);
    if (!f6i)
        return;
    struct net* net = dev_net(ifp->idev->dev);
    if (del_rt) {
        ip6_del_rt(net, f6i, false);
        return;
    }
    // expires 0: another address of the prefix never expires, and the route
    // stays as long as it does.
    if (f6i != net->ipv6.fib6_null_entry && !(f6i->flags & RTF_EXPIRES) && expires)
        prefix_route_expire(f6i, expires);
    fib6_info_release(f6i);
}

// ---- Interface identifiers ----

int ipv6_generate_eui64(u8* eui, net_device* dev)
{
    // Fills the 8 bytes at eui and returns 0, or returns -1 for a type, length or address it
    // cannot use. Each failure comes before the first write, so eui is then unchanged.
    switch (dev->type) {
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
        if (dev->addr_len != ETH_ALEN)
            return -1;
        return addrconf_ifid_eui48(eui, dev, dev->dev_addr);
    case ARPHRD_ARCNET_TYPE:
        if (dev->addr_len != 1)
            return -1;
        // The one address byte fills the last place: 0x2a gives 00 00 00 00 00 00 00 2a.
        memset(eui, 0, 7);
        eui[7] = dev->dev_addr[0];
        return 0;
    case ARPHRD_IEEE1394:
        if (dev->addr_len != 16)
            return -1;
        // The first 8 of the 16 bytes already form an EUI-64, so only the U/L bit is flipped.
        memcpy(eui, dev->dev_addr, 8);
        eui[0] ^= 2;
        return 0;
    case ARPHRD_INFINIBAND:
        if (dev->addr_len != 20)
            return -1;
        // The last 8 of the 20 bytes are the port's GUID. The bit is set, not flipped, so a GUID
        // that already has it keeps it.
        memcpy(eui, dev->dev_addr + 12, 8);
        eui[0] |= 2;
        return 0;
    case ARPHRD_RAWIP_TYPE:
    case ARPHRD_TUNNEL6:
    case ARPHRD_IP6GRE_TYPE: {
        // These have no link-layer address of their own: the permanent
        // address stands in, as a MAC would.
        memcpy(eui, dev->perm_addr, 3);
        memcpy(eui + 5, dev->perm_addr + 3, 3);
        eui[3] = 0xff;
        eui[4] = 0xfe;
        eui[0] ^= 2;
        return 0;
    }
    case ARPHRD_SIT:
        // Other sit devices do not use an identifier like this: addrconf_init_auto_addrs sends
        // them to add_v4_addrs.
        if (!(dev->priv_flags & IFF_ISATAP))
            return -1;
        return isatap_ifid(eui, dev->dev_addr);
    case ARPHRD_TUNNEL:
    case ARPHRD_IPGRE:
        return isatap_ifid(eui, dev->dev_addr);
    case ARPHRD_6LOWPAN_TYPE:
        // Unlike on Ethernet, a 48-bit address is widened here without touching the U/L bit; only
        // the 8-byte form has it flipped.
        if (dev->addr_len == ETH_ALEN) {
            memcpy(eui, dev->dev_addr, 3);
            eui[3] = 0xff;
            eui[4] = 0xfe;
            memcpy(eui + 5, dev->dev_addr + 3, 3);
            return 0;
        }
        if (dev->addr_len == 8) {
            memcpy(eui, dev->dev_addr, 8);
            eui[0] ^= 2;
            return 0;
        }
        return -1;
    default:
        return -1;
    }
}

int ipv6_generate_stable_address(in6_addr* addr, u8 dad_count, const inet6_dev* idev)
{
    // The block and state are shared by every caller: bottom halves stay
    // off while they are in use.
    static u32 workspace[SHA1_WORKSPACE_WORDS];
    static u32 digest[SHA1_DIGEST_WORDS];
    static union {
        u8 bytes[SHA1_BLOCK_SIZE];
        struct {
            in6_addr secret;
            be32 prefix[2];
            u8 hwaddr[32];
            u8 dad_count;
        } __attribute__((packed)) f;
    } data;
    // 16 + 8 + 32 + 1 = 57 bytes fit in the 64-byte block, so a single transform covers all the
    // input.
    static_assert(sizeof(data.f) <= SHA1_BLOCK_SIZE);

    // Keeps the upper 64 bits of addr and fills the lower 64 from a hash of secret, prefix,
    // permanent hardware address and dad_count. The same inputs give the same address again, while
    // another prefix gives an unrelated identifier. Without a secret, or with the retries used up,
    // it returns -1 and leaves addr unchanged, so the caller can try another source.
    const in6_addr* secret = stable_secret(idev);
    if (!secret)
        return -1;
    const net_device* dev = idev->dev;
    size_t hwlen = dev->addr_len;
    if (hwlen > sizeof(data.f.hwaddr)) {
        BUG_ON(hwlen > sizeof(data.f.hwaddr) + 8);
        WARN(true, "memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n", hwlen,
             "data.hwaddr", sizeof(data.f.hwaddr));
        hwlen = sizeof(data.f.hwaddr);
    }
    in6_addr temp;
    int err = -1;
    local_bh_disable();
    for (;;) {
        // Cleared on each round, so unused bytes, such as those after a 6-byte hardware address,
        // hash as zeros and the result depends on the inputs alone.
        memset(&data, 0, sizeof(data));
        memset(workspace, 0, sizeof(workspace));
        // Uses the permanent address, not dev_addr, so changing the MAC at run time does not
        // change the identifier.
        memcpy(data.f.hwaddr, dev->perm_addr, hwlen);
        data.f.prefix[0] = addr->s6_addr32[0];
        data.f.prefix[1] = addr->s6_addr32[1];
        data.f.secret = *secret;
        data.f.dad_count = dad_count;
        sha1_init(digest);
        sha1_transform(digest, data.bytes, workspace);
        temp = *addr;
        temp.s6_addr32[2] = cpu_to_be32(digest[0]);
        temp.s6_addr32[3] = cpu_to_be32(digest[1]);
        if (!ipv6_reserved_interfaceid(&temp)) {
            err = 0;
            break;
        }
        // Another count gives another hash. Starting at 0 with sysctl_idgen_retries at 3, the
        // counts 0, 1, 2 and 3 are tried before giving up.
        dad_count++;
        if (dad_count > dev_net(dev)->ipv6.sysctl_idgen_retries)
            break;
    }
    memset(workspace, 0, sizeof(workspace));
    // The static block holds a copy of the secret, which must not stay there after the call.
    memset(&data, 0, sizeof(data));
    local_bh_enable();
    if (!err)
        *addr = temp;
    return err;
}

// ---- Addresses from prefixes ----

int addrconf_prefix_rcv_add_addr(struct net* net, net_device* dev, const prefix_info* pinfo, inet6_dev* in6_dev,
                                 const in6_addr* addr, int addr_type, u32 addr_flags, bool sllao, bool tokenized,
                                 u32 valid_lft, u32 prefered_lft)
{
    // Finite lifetimes beyond what a tick deadline holds are kept at that
    // bound, as for configured addresses.
    valid_lft = u32(addrconf_timeout_fixup(valid_lft, HZ));
    // The cast turns the ~0ul of an infinite lifetime back into the 32-bit INFINITY_LIFE_TIME.
    prefered_lft = u32(addrconf_timeout_fixup(prefered_lft, HZ));
    // With strict 1 the address must be on this very device. Tentative ones are found as well, so
    // an advertisement that is repeated during DAD does not try to add the address again.
    inet6_ifaddr* ifp = ipv6_get_ifaddr(net, addr, dev, 1);
    bool create = false;
    if (!ifp) {
        // A valid lifetime of 0 withdraws a prefix. With no address there is nothing to withdraw,
        // and that is no error.
        if (!valid_lft)
            return 0;
        // 0 means no limit. All addresses of the device count, not just the autoconfigured ones:
        // with a limit of 16 and 16 present, a new prefix gets no address. This bounds what a
        // stream of advertisements can create.
        int max_addresses = in6_dev->conf.max_addresses;
        if (max_addresses) {
            int count = 0;
            const list_head* p;
            read_lock_bh(&in6_dev->lock);
            list_for_each(p, &in6_dev->addresses) count++;
            read_unlock_bh(&in6_dev->lock);
            if (count >= max_addresses)
                return -1;
        }
        ifa6_config cfg = {
            .pfx = addr,
            .plen = pinfo->prefix_len,
            .ifa_proto = IFAPROT_KERNEL_RA,
            .peer_pfx = nullptr,
            .rt_priority = 0,
            .ifa_flags = addr_flags,
            .preferred_lft = prefered_lft,
            .valid_lft = valid_lft,
            .scope = u16(addr_type & int(ADDR_TYPE_SCOPE_MASK)),
        };
        // Called with can_block false, since this path runs in softirq context.
        ifp = ipv6_add_addr(in6_dev, &cfg, false, nullptr);
        if (IS_ERR_OR_NULL(ifp))
            return -1;
        create = true;
        {
            spin_bh_guard g(&ifp->lock);
            ifp->flags |= IFA_F_MANAGETEMPADDR;
            ifp->created = jiffies;
            ifp->from_token = tokenized;
        }
        // Started only after the flags, time and token mark are set, because DAD works on the
        // record on its own from here on.
        addrconf_dad_start(ifp);
    }

    unsigned long now = jiffies;
    bool update_lft = false;
    u32 stored_lft = 0;
    spin_lock_bh(&ifp->lock);
    // RFC 4862 section 5.5.3 e: an advertisement may shorten a valid
    // lifetime to no less than two hours, so a forged one cannot end the
    // address at once.
    if (!create) {
        long elapsed = long(now - ifp->updated) / HZ;
        long remaining = ifp->valid_lft == INFINITY_LIFE_TIME ? long(INFINITY_LIFE_TIME)
                                                              : long(ifp->valid_lft) - elapsed;
        // The record can outlive its lifetime until it is next checked; the remainder is then 0,
        // not negative.
        if (ifp->valid_lft != INFINITY_LIFE_TIME && remaining < 0)
            remaining = 0;
        stored_lft = ifp->valid_lft == INFINITY_LIFE_TIME ? INFINITY_LIFE_TIME : u32(remaining);
        // An address that has already run out is not revived: nothing is updated.
        if (stored_lft) {
            // With 10000 s remaining, an advertised 60 s becomes 7200 s. With 3000 s remaining it
            // becomes 3000 s, so the rule never lengthens a lifetime by itself. An advertised
            // 20000 s is taken as it is.
            constexpr u32 MIN_VALID_LIFETIME = 2 * 3600;
            u32 floor = stored_lft < MIN_VALID_LIFETIME ? stored_lft : MIN_VALID_LIFETIME;
            valid_lft = valid_lft > floor ? valid_lft : floor;
            update_lft = true;
        }
    }
    if (update_lft) {
        ifp->valid_lft = valid_lft;
        ifp->prefered_lft = prefered_lft;
        ifp->updated = now;
        ifp->flags &= ~IFA_F_DEPRECATED;
        // Read under the lock but used after it, since the notification runs unlocked. An address
        // still in DAD has not been announced, so its changes are not reported either.
        bool tentative = ifp->flags & IFA_F_TENTATIVE;
        spin_unlock_bh(&ifp->lock);
        if (!tentative)
            ifaddr_notify_live(0, ifp);
    } else {
        spin_unlock_bh(&ifp->lock);
    }

    // Runs for new and existing addresses alike, with the valid lifetime as the two-hour rule left
    // it.
    manage_tempaddrs(in6_dev, ifp, valid_lft, prefered_lft, create, now);
    // Drops the reference that came from ipv6_get_ifaddr or ipv6_add_addr.
    in6_ifa_put(ifp);
    // The new lifetimes may end sooner than those last planned for, so the check is run again now.
    addrconf_verify(net);
    return 0;
}

void addrconf_prefix_rcv(net_device* dev, u8* opt, int len, bool sllao)
{
    if (len < int(sizeof(prefix_info)))
        return;
    prefix_info pinfo;
    // The copy gives an aligned structure whatever offset the option has in the packet.
    memcpy(&pinfo, opt, sizeof(pinfo));

    int addr_type = int(ipv6_addr_type(&pinfo.prefix));
    if (addr_type & int(ADDR_TYPE_MULTICAST | ADDR_TYPE_LINKLOCAL))
        return;
    u32 valid_lft = be32_to_cpu(pinfo.valid);
    u32 prefered_lft = be32_to_cpu(pinfo.prefered);
    if (prefered_lft > valid_lft) {
        pr_warn_ratelimited("IPv6: addrconf: prefix option has invalid lifetime\n");
        return;
    }

    inet6_dev* in6_dev;
    {
        // The last reference may be dropped while the device state is being looked up; it then
        // counts as gone. From here on each exit must give the new reference back, which is what
        // put does.
        rcu_read_guard rcu;
        in6_dev = __in6_dev_get(dev);
        if (in6_dev && !refcount_inc_not_zero(&in6_dev->refcnt))
            in6_dev = nullptr;
    }
    if (!in6_dev)
        return;
    struct net* net = dev_net(dev);

    // 0 passes whatever the minimum, because it withdraws the prefix. With a minimum of 180, a
    // lifetime of 120 is ignored and 0 is honoured.
    if (valid_lft != 0 && valid_lft < u32(in6_dev->conf.accept_ra_min_lft))
        goto put;

    // The two flags are independent: a prefix may get a route only, addresses only, or both.
    if (pinfo.flags & PREFIX_INFO_ONLINK) {
        // The seconds are bounded first, so the product with HZ cannot overflow. An infinite
        // lifetime is not multiplied and stays recognisable.
        unsigned long rt_expires = addrconf_timeout_fixup(valid_lft, HZ);
        if (addrconf_finite_timeout(rt_expires))
            rt_expires *= HZ;
        // Asks for both marks that this function puts on its own routes below, so a route without
        // them is never changed here.
        fib6_info* rt = addrconf_get_prefix_route(&pinfo.prefix, pinfo.prefix_len, dev,
                                                  RTF_ADDRCONF | RTF_PREFIX_RT, RTF_DEFAULT, true);
        if (rt) {
            if (valid_lft == 0) {
                ip6_del_rt(net, rt, false);
                // The deletion used up the reference; the null keeps the release below from
                // dropping it twice.
                rt = nullptr;
            } else if (addrconf_finite_timeout(rt_expires)) {
                prefix_route_expire(rt, jiffies + rt_expires);
            } else {
                prefix_route_forever(net, rt);
            }
        } else if (valid_lft) {
            u32 flags = RTF_ADDRCONF | RTF_PREFIX_RT;
            unsigned long expires = 0;
            if (addrconf_finite_timeout(rt_expires)) {
                flags |= RTF_EXPIRES;
                // addrconf_prefix_route wants clock ticks from now, while prefix_route_expire
                // above takes absolute jiffies. With HZ at 1000 and 100 clock ticks a second, 1800
                // s is 1800000 jiffies but 180000 ticks.
                expires = jiffies_to_clock_t(rt_expires);
            }
            addrconf_prefix_route(&pinfo.prefix, pinfo.prefix_len, 0, dev, expires, flags, GFP_ATOMIC);
        }
        if (rt)
            fib6_info_release(rt);
    }

    if ((pinfo.flags & PREFIX_INFO_AUTOCONF) && in6_dev->conf.autoconf) {
        // The identifiers made here are 64 bits long, so only a /64 can be completed to an
        // address. Other lengths also skip the RTM_NEWPREFIX message, though the route above
        // stands.
        if (pinfo.prefix_len != 64) {
            goto put;
        }
        in6_addr addr;
        // Sets the upper half only; each branch below fills the lower half or leaves through put.
        memcpy(&addr, &pinfo.prefix, 8);
        bool tokenized = false, dev_addr_generated = false;
        u32 addr_flags = 0;
        if (!ipv6_addr_any(&in6_dev->token)) {
            read_lock_bh(&in6_dev->lock);
            memcpy(addr.s6_addr + 8, in6_dev->token.s6_addr + 8, 8);
            read_unlock_bh(&in6_dev->lock);
            tokenized = true;
        } else if ((in6_dev->conf.addr_gen_mode == IN6_ADDR_GEN_MODE_STABLE_PRIVACY ||
                    in6_dev->conf.addr_gen_mode == IN6_ADDR_GEN_MODE_RANDOM) &&
                   !ipv6_generate_stable_address(&addr, 0, in6_dev)) {
            // Set only when the hash succeeded. If it fails, for instance for lack of a secret,
            // the chain goes on to the hardware address.
            addr_flags |= IFA_F_STABLE_PRIVACY;
        } else if (ipv6_generate_eui64(addr.s6_addr + 8, dev) && ipv6_inherit_eui64(addr.s6_addr + 8, dev)) {
            goto put;
        } else {
            // Also true when the identifier was taken over from a link-local address.
            dev_addr_generated = true;
        }
        if (addrconf_prefix_rcv_add_addr(net, dev, &pinfo, in6_dev, &addr, addr_type, addr_flags, sllao,
                                         tokenized, valid_lft, prefered_lft))
            goto put;
        // A device with neighbour-discovery extensions hears of the address.
        if (dev->nd_hooks && dev->nd_hooks->prefix_add_address)
            dev->nd_hooks->prefix_add_address(net, dev, &pinfo, in6_dev, &addr, addr_type, addr_flags, sllao,
                                              tokenized, valid_lft, prefered_lft, dev_addr_generated);
    }
    inet6_prefix_notify(RTM_NEWPREFIX, in6_dev, &pinfo);
put:
    in6_dev_put(in6_dev);
}

// ---- Link-local and fixed addresses ----

void addrconf_add_linklocal(inet6_dev* idev, const in6_addr* addr, u32 flags)
{
    ifa6_config cfg = {
        .pfx = addr,
        .plen = 64,
        .ifa_proto = IFAPROT_KERNEL_LL,
        .peer_pfx = nullptr,
        .rt_priority = 0,
        .ifa_flags = flags | IFA_F_PERMANENT,
        .preferred_lft = INFINITY_LIFE_TIME,
        .valid_lft = INFINITY_LIFE_TIME,
        .scope = u16(ADDR_TYPE_LINKLOCAL),
    };
    inet6_ifaddr* ifp = ipv6_add_addr(idev, &cfg, true, nullptr);
    if (IS_ERR_OR_NULL(ifp))
        return;
    // The prefix route comes with the address, which is why addrconf_addr_gen adds a bare route
    // only when it could make no address.
    addrconf_prefix_route(&ifp->addr, int(ifp->prefix_len), 0, idev->dev, 0, 0, GFP_ATOMIC);
    // Even a link-local address stays tentative until DAD is done. The reference dropped next is
    // the caller's one from ipv6_add_addr.
    addrconf_dad_start(ifp);
    in6_ifa_put(ifp);
}

void addrconf_addr_gen(inet6_dev* idev, bool prefix_route)
{
    net_device* dev = idev->dev;
    if (netif_is_l3_master(dev) || (dev->priv_flags & IFF_NO_ADDRCONF))
        return;
    in6_addr addr{};
    addr.s6_addr32[0] = cpu_to_be32(0xFE800000u);
    switch (idev->conf.addr_gen_mode) {
    case IN6_ADDR_GEN_MODE_RANDOM:
        // Makes the secret first, so the hash below does not fail for lack of one.
        ipv6_gen_mode_random_init(idev);
        [[fallthrough]];
    case IN6_ADDR_GEN_MODE_STABLE_PRIVACY:
        if (!ipv6_generate_stable_address(&addr, 0, idev))
            addrconf_add_linklocal(idev, &addr, IFA_F_STABLE_PRIVACY);
        else if (prefix_route)
            addrconf_add_lroute(dev);
        break;
    case IN6_ADDR_GEN_MODE_EUI64:
        if (ipv6_generate_eui64(addr.s6_addr + 8, dev) == 0)
            addrconf_add_linklocal(idev, &addr, 0);
        else if (prefix_route)
            addrconf_add_lroute(dev);
        break;
    default:
        // IN6_ADDR_GEN_MODE_NONE: the device gets no link-local address.
        break;
    }
}

void add_v4_addrs(inet6_dev* idev)
{
    ASSERT_RTNL();
    net_device* dev = idev->dev;
    struct net* net = dev_net(dev);
    in6_addr addr{};
    memcpy(&addr.s6_addr32[3], dev->dev_addr, 4);
    int plen;
    int scope;
    if (dev->type == ARPHRD_SIT && !(dev->flags & IFF_POINTOPOINT)) {
        scope = int(ADDR_TYPE_COMPATv4);
        plen = 96;
    } else {
        if (idev->conf.addr_gen_mode == IN6_ADDR_GEN_MODE_NONE)
            return;
        addr.s6_addr32[0] = cpu_to_be32(0xFE800000u);
        scope = int(ADDR_TYPE_LINKLOCAL);
        plen = 64;
    }
    if (addr.s6_addr32[3] != be32(0)) {
        sit_add_v4_addrs_one(idev, &addr, plen, scope, dev);
        return;
    }
    // RTNL keeps the devices and their IPv4 addresses from changing during the walk.
    for_each_netdev(net, other)
    {
        in_device* in_dev = __in_dev_get_rtnl(other);
        if (!in_dev || !(other->flags & IFF_UP))
            continue;
        int flag = 0;
        in_ifaddr* ifa;
        in_dev_for_each_ifa_rtnl(ifa, in_dev)
        {
            addr.s6_addr32[3] = ifa->ifa_local;
            // A link-scope IPv4 address is of no use beyond its link, so the tunnel gets no
            // address from it.
            if (ifa->ifa_scope == RT_SCOPE_LINK)
                continue;
            // Scope values grow as the reach shrinks, so this catches addresses valid on this host
            // alone, such as 127.0.0.1. A point-to-point tunnel passes them over.
            if (ifa->ifa_scope >= RT_SCOPE_HOST) {
                if (dev->flags & IFF_POINTOPOINT)
                    continue;
                flag |= int(ADDR_TYPE_LOOPBACK);
            }
            sit_add_v4_addrs_one(idev, &addr, plen, scope | flag, dev);
        }
    }
}

// The device type alone picks the branch. If the IPv6 state cannot be had, the device quietly gets
// no address.
void addrconf_init_auto_addrs(net_device* dev)
{
    ASSERT_RTNL();
    inet6_dev* idev;
    switch (dev->type) {
    case ARPHRD_LOOPBACK:
        idev = ipv6_find_idev(dev);
        if (IS_ERR_OR_NULL(idev)) {
            pr_debug("%s: add_dev failed\n", __func__);
            return;
        }
        // add_addr skips DAD, so ::1 is usable at once.
        add_addr(idev, &in6addr_loopback, 128, int(ADDR_TYPE_LOOPBACK), IFAPROT_KERNEL_LO);
        return;
    case ARPHRD_SIT:
        idev = ipv6_find_idev(dev);
        if (IS_ERR_OR_NULL(idev))
            return;
        // ISATAP tunnels get an identifier from their own IPv4 address through
        // ipv6_generate_eui64, so they take the ordinary generated path.
        if (dev->priv_flags & IFF_ISATAP) {
            addrconf_addr_gen(idev, false);
            return;
        }
        add_v4_addrs(idev);
        if (dev->flags & IFF_POINTOPOINT)
            addrconf_add_mroute(dev);
        return;
    case ARPHRD_IPGRE:
    case ARPHRD_IP6GRE_TYPE:
        idev = addrconf_add_dev(dev);
        if (IS_ERR_OR_NULL(idev))
            return;
        if (dev->type == ARPHRD_IPGRE && idev->conf.addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64 &&
            !(dev->dev_addr[0] | dev->dev_addr[1] | dev->dev_addr[2] | dev->dev_addr[3]))
            add_v4_addrs(idev);
        else
            addrconf_addr_gen(idev, true);
        return;
    case ARPHRD_ETHER:
    case ARPHRD_FDDI:
    case ARPHRD_ARCNET_TYPE:
    case ARPHRD_INFINIBAND:
    case ARPHRD_IEEE1394:
    case ARPHRD_TUNNEL6:
    case ARPHRD_6LOWPAN_TYPE:
    case ARPHRD_TUNNEL:
    case ARPHRD_NONE:
    case ARPHRD_RAWIP_TYPE:
        idev = addrconf_add_dev(dev);
        if (IS_ERR_OR_NULL(idev))
            return;
        // No hardware address to take an identifier from.
        if (dev->type == ARPHRD_NONE && idev->conf.addr_gen_mode == IN6_ADDR_GEN_MODE_EUI64)
            WRITE_ONCE(idev->conf.addr_gen_mode, int(IN6_ADDR_GEN_MODE_RANDOM));
        // With false, a device for which no address could be made gets no bare fe80::/64 route
        // either.
        addrconf_addr_gen(idev, false);
        return;
    // Other types get no automatic address, and no IPv6 state is created for them: only state that
    // already exists is looked at.
    default:
        idev = __in6_dev_get(dev);
        if (idev && (dev->flags & IFF_UP) && (dev->flags & IFF_MULTICAST))
            ipv6_mc_remap(idev);
        return;
    }
}

EXPORT_SYMBOL(addrconf_add_linklocal);
EXPORT_SYMBOL(addrconf_prefix_rcv_add_addr);

}  // namespace orvek
