// Neighbour discovery: the ND table and its hooks (hash, construction and
// output path, solicitation, proxy entries, multicast mapping), the
// builders and the common transmit path of ND messages, the option
// parser, the receive of solicitations and advertisements with their part
// in duplicate address detection, the per-namespace control socket, the
// device events and the per-device ND timer settings.
//
// Every message is sent from the namespace's kernel ICMPv6 socket (hop
// limit 255, no multicast loop-back). Receive runs in the packet-receive
// softirq under RCU.
#include <orvek/export.h>
#include <orvek/ipv6_sockopt_abi.h>
#include <orvek/ndisc.h>

#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/checksum.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/net.h>
#include <orvek/errno.h>
#include <orvek/inet_sock.h>
#include <orvek/inetdevice.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6_sock.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/mld.h>
#include <orvek/net_namespace.h>
#include <orvek/netfilter.h>
#include <orvek/netlink.h>
#include <orvek/arp.h>
#include <orvek/inet.h>
#include <orvek/ip.h>
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/transp_v6.h>

#include "ndisc_internal.h"

namespace orvek {

namespace {

// ndisc_mc_map switches on these two beside the ARPHRD_* constants from the headers. Ethernet is 1
// and ARCnet 7 among the ARP hardware types.
constexpr u16 ARPHRD_ETHER_NR = 1, ARPHRD_ARCNET_NR = 7;

void ndisc_solicit_hook(neighbour* neigh, sk_buff* skb) { ndisc_solicit(neigh, skb); }
void ndisc_error_report_hook(neighbour* neigh, sk_buff* skb) { ndisc_error_report(neigh, skb); }

// Chosen by ndisc_constructor for devices without header_ops. solicit and error_report stay null,
// which fits entries that start as NUD_NO_RESOLVE: there is no link address to ask for.
constexpr neigh_ops nd_ops_direct = {
    .family = AF_INET6,
    .output = neigh_direct_output,
    .connected_output = neigh_direct_output,
};

// Chosen when the device's header_ops has a cache callback. Both outputs are the same function, so
// here the entry's state makes no difference to how a packet leaves.
constexpr neigh_ops nd_ops_header_cache = {
    .family = AF_INET6,
    .solicit = ndisc_solicit_hook,
    .error_report = ndisc_error_report_hook,
    .output = neigh_resolve_output,
    .connected_output = neigh_resolve_output,
};

// Chosen when the device builds link headers but has no cache callback. The two outputs differ, so
// the state decides between the resolving and the connected path.
constexpr neigh_ops nd_ops_generic = {
    .family = AF_INET6,
    .solicit = ndisc_solicit_hook,
    .error_report = ndisc_error_report_hook,
    .output = neigh_resolve_output,
    .connected_output = neigh_connected_output,
};

u32 ndisc_hash_hook(const void* pkey, const net_device* dev, const u32* hash_rnd)
{
    return ndisc_hash(pkey, dev, hash_rnd);
}
bool ndisc_key_eq_hook(const neighbour* n, const void* pkey) { return ndisc_key_eq(n, pkey); }
int ndisc_constructor_hook(neighbour* n) { return ndisc_constructor(n); }
int pndisc_constructor_hook(pneigh_entry* n) { return pndisc_constructor(n); }
void pndisc_destructor_hook(pneigh_entry* n) { pndisc_destructor(n); }
void pndisc_redo_hook(sk_buff* skb) { pndisc_redo(skb); }
int ndisc_is_multicast_hook(const void* pkey) { return ndisc_is_multicast(pkey); }
bool ndisc_allow_add_hook(const net_device* dev, netlink_ext_ack* extack) { return ndisc_allow_add(dev, extack); }

// Compares the first 13 bytes with ff02::1:ff00:0/104 and leaves the last three free:
// ff02::1:ff12:3456 matches, ff02::1 does not.
bool addr_is_solict_mult(const in6_addr* a)
{
    static constexpr u8 prefix[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
    return memcmp(a->s6_addr, prefix, sizeof(prefix)) == 0;
}

// Null until ndisc_net_init has stored the socket and again after ndisc_net_exit, so callers that
// read settings from it or charge memory to it test it first.
struct sock* ndisc_sock(struct net* net) { return net->ipv6.nd_control_socket; }

}  // namespace

// The values list is positional: a parameter inserted in neigh_var_index without the same change
// here would shift every later default. This check catches a changed count, not a changed order.
static_assert(NEIGH_VAR_DATA_MAX == 14, "the defaults below list every parameter in order");

// These defaults apply until ndisc_constructor switches an entry to its device's nd_params. Times
// are in jiffies, including the one whose name ends in _MS: at HZ 250, (8 * HZ) / 10 is 200
// jiffies, or 800 ms.
neigh_table nd_tbl = {
    .family = AF_INET6,
    .entry_bytes = 0,
    .key_length = sizeof(in6_addr),
    .link_protocol = cpu_to_be16(ETH_P_IPV6),
    .hash_fn = ndisc_hash_hook,
    .key_equal = ndisc_key_eq_hook,
    .ctor = ndisc_constructor_hook,
    .proxy_ctor = pndisc_constructor_hook,
    .proxy_dtor = pndisc_destructor_hook,
    .proxy_resend = pndisc_redo_hook,
    .key_is_multicast = ndisc_is_multicast_hook,
    .may_add = ndisc_allow_add_hook,
    .name = "ndisc_cache",
    .defaults = {
        .table_link = {},
        .table = &nd_tbl,
        .is_dead = 0,
        .refs = {},
        .rcu_link = {},
        .reachable_jiffies = 30 * HZ,
        .proxy_queued = 0,
        // In the order of neigh_var_index.
        .values = {
            3,              // NEIGH_VAR_MCAST_SOLICIT
            3,              // NEIGH_VAR_UCAST_SOLICIT
            0,              // NEIGH_VAR_APP_SOLICIT
            0,              // NEIGH_VAR_MCAST_RESOLICIT
            1 * HZ,         // NEIGH_VAR_RETRANS_TIME
            30 * HZ,        // NEIGH_VAR_BASE_REACHABLE_TIME
            5 * HZ,         // NEIGH_VAR_DELAY_PROBE_TIME
            5 * HZ,         // NEIGH_VAR_INTERVAL_PROBE_TIME_MS
            60 * HZ,        // NEIGH_VAR_GC_STALETIME
            180224,         // NEIGH_VAR_QUEUE_LEN_BYTES
            64,             // NEIGH_VAR_PROXY_QLEN
            1 * HZ,         // NEIGH_VAR_ANYCAST_DELAY
            (8 * HZ) / 10,  // NEIGH_VAR_PROXY_DELAY
            0,              // NEIGH_VAR_LOCKTIME
        },
        .values_set = 0,
    },
    .parms_all = {},
    .gc_interval = 30 * HZ,
    .gc_thresh1 = 128,
    .gc_thresh2 = 512,
    .gc_thresh3 = 1024,
};

// ---- Table hooks ----

u32 ndisc_hash(const void* pkey, const net_device* dev, const u32* hash_rnd)
{
    // Multiplies each 32-bit word of the address by its own random factor and adds the products.
    // The device pointer is mixed into the first word, so one link-local address seen on two
    // devices normally hashes differently. The words are copied out, so pkey need not be aligned.
    u32 k[4];
    __builtin_memcpy(k, pkey, sizeof(k));
    u32 d = u32(reinterpret_cast<uintptr_t>(dev));
    return (k[0] ^ d) * hash_rnd[0] + k[1] * hash_rnd[1] + k[2] * hash_rnd[2] + k[3] * hash_rnd[3];
}

// Compares the address alone. Entries of two devices may have equal keys, so a lookup must match
// the device separately.
bool ndisc_key_eq(const neighbour* n, const void* pkey) { return memcmp(n->key, pkey, sizeof(in6_addr)) == 0; }

int ndisc_is_multicast(const void* pkey) { return static_cast<const u8*>(pkey)[0] == 0xff; }

int ndisc_mc_map(const in6_addr* addr, char* buf, net_device* dev, int dir)
{
    // Writes the link-layer form of a multicast address to buf, which must have room for what the
    // device type writes: 6 bytes for Ethernet, 20 for InfiniBand. A type or address without a
    // mapping gives -EINVAL.
    u8* out = reinterpret_cast<u8*>(buf);
    switch (dev->type) {
    case ARPHRD_ETHER_NR:
    case ARPHRD_IEEE802:
    case ARPHRD_FDDI:
        // 33:33 followed by the last four bytes of the group: ff02::1:ff12:3456 becomes
        // 33:33:ff:12:34:56. Groups that share those bytes share the link address, so a receiver
        // still has to check the IPv6 destination.
        out[0] = 0x33;
        out[1] = 0x33;
        memcpy(out + 2, &addr->s6_addr[12], 4);
        return 0;
    case ARPHRD_ARCNET_NR:
        out[0] = 0;
        return 0;
    case ARPHRD_INFINIBAND: {
        // Ten leading bytes, then the last ten bytes of the group. The low nibble of byte 5 and
        // bytes 8 and 9 come from the device's broadcast address, so the result is specific to the
        // device.
        const u8* bc = dev->broadcast;
        const u8 ib[10] = {0x00, 0xff, 0xff, 0xff, 0xff, u8(0x10 | (bc[5] & 0x0f)), 0x60, 0x1b, bc[8], bc[9]};
        memcpy(out, ib, sizeof(ib));
        memcpy(out + 10, &addr->s6_addr[6], 10);
        return 0;
    }
    case ARPHRD_IPGRE: {
        static constexpr u8 zero[4] = {};
        // A nonzero broadcast address on the tunnel wins over the group. Without one, a v4-mapped
        // address supplies its last four bytes as the IPv4 endpoint, and any other address cannot
        // be mapped.
        if (memcmp(dev->broadcast, zero, 4)) {
            memcpy(out, dev->broadcast, 4);
            return 0;
        }
        if (ipv6_addr_v4mapped(addr)) {
            memcpy(out, &addr->s6_addr[12], 4);
            return 0;
        }
        return -EINVAL;
    }
    default:
        // Device types without a case above fall back to the broadcast address, but just for a
        // nonzero dir, which is what ndisc_constructor passes.
        if (dir) {
            memcpy(out, dev->broadcast, dev->addr_len);
            return 0;
        }
    }
    return -EINVAL;
}

int ndisc_constructor(neighbour* neigh)
{
    // Expects the key and device of the new entry to be set, and derives its parameters, first
    // state and output function from them. A device without IPv6 state fails before anything in
    // the entry is changed. The reference on in6_dev is held while nd_params is read.
    const in6_addr* addr = reinterpret_cast<const in6_addr*>(neigh->key);
    net_device* dev = neigh->device;
    inet6_dev* in6_dev = in6_dev_get(dev);
    if (!in6_dev)
        return -EINVAL;

    neigh_parms* parms = in6_dev->nd_params;
    if (parms) {
        // The new parameters are counted before the old ones are let go. The old count is merely
        // lowered, with no release step at zero, so the previous parameters must have another
        // holder.
        refcount_inc(&parms->refs);
        refcount_dec(&neigh->params->refs);
        neigh->params = parms;
    }

    bool is_multicast = ipv6_addr_is_multicast(addr);
    neigh->addr_type = is_multicast ? RTN_MULTICAST : RTN_UNICAST;
    // With no link header to fill in, the entry needs no address and can send at once.
    if (!dev->header_ops) {
        neigh->state = NUD_NO_RESOLVE;
        neigh->family_ops = &nd_ops_direct;
        neigh->output_fn = neigh_direct_output;
    } else {
        // The order of the tests matters: a multicast group is mapped even on a NOARP or loopback
        // device, and NOARP or loopback wins over point-to-point. An entry that matches none of
        // them keeps the state it came with and is resolved by solicitation. The copies from the
        // device address are bounded by the size of ha.
        if (is_multicast) {
            neigh->state = NUD_NO_RESOLVE;
            ndisc_mc_map(addr, reinterpret_cast<char*>(neigh->ha), dev, 1);
        } else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
            neigh->state = NUD_NO_RESOLVE;
            memcpy(neigh->ha, dev->dev_addr, dev->addr_len < sizeof(neigh->ha) ? dev->addr_len : sizeof(neigh->ha));
            if (dev->flags & IFF_LOOPBACK)
                neigh->addr_type = RTN_LOCAL;
        } else if (dev->flags & IFF_POINTOPOINT) {
            neigh->state = NUD_NO_RESOLVE;
            memcpy(neigh->ha, dev->broadcast, dev->addr_len < sizeof(neigh->ha) ? dev->addr_len : sizeof(neigh->ha));
        }
        neigh->family_ops = dev->header_ops->cache ? &nd_ops_header_cache : &nd_ops_generic;
        // Reads the state set by the branches above, so it has to stay below them.
        neigh->output_fn = (neigh->state & NUD_USABLE) ? neigh->family_ops->connected_output : neigh->family_ops->output;
    }
    in6_dev_put(in6_dev);
    return 0;
}

bool ndisc_allow_add(const net_device* dev, netlink_ext_ack* extack)
{
    // Missing IPv6 state and disable_ipv6 are refused alike, with the reason left in extack for
    // the netlink requester.
    inet6_dev* idev = __in6_dev_get(dev);
    if (!idev || READ_ONCE(idev->conf.disable_ipv6)) {
        nl_set_err_msg(extack, "IPv6 is disabled on this device");
        return false;
    }
    return true;
}

int pndisc_constructor(pneigh_entry* n)
{
    // A proxied address is not assigned to the device, so its solicited-node group is joined here;
    // otherwise multicast solicitations for it might be filtered out before ndisc_recv_ns sees
    // them. For 2001:db8::12:3456 the group is ff02::1:ff12:3456. Each join is paired with the
    // leave in pndisc_destructor.
    const in6_addr* addr = reinterpret_cast<const in6_addr*>(n->key);
    net_device* dev = n->device;
    if (!dev || !__in6_dev_get(dev))
        return -EINVAL;
    in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_inc(dev, &maddr);
    return 0;
}

void pndisc_destructor(pneigh_entry* n)
{
    const in6_addr* addr = reinterpret_cast<const in6_addr*>(n->key);
    net_device* dev = n->device;
    // Same test as in the constructor: once the device has no IPv6 state, there is no membership
    // to give back.
    if (!dev || !__in6_dev_get(dev))
        return;
    in6_addr maddr;
    addrconf_addr_solict_mult(addr, &maddr);
    ipv6_dev_mc_dec(dev, &maddr);
}

void ndisc_solicit(neighbour* neigh, sk_buff* skb)
{
    const in6_addr* target = reinterpret_cast<const in6_addr*>(neigh->key);
    net_device* dev = neigh->device;
    const in6_addr* saddr = nullptr;
    in6_addr mcaddr;
    // The waiting packet's source is reused when it is a settled address of this device, so the
    // neighbour learns the address that traffic will come from. Tentative and optimistic addresses
    // are excluded. Otherwise saddr stays null and ndisc_send_ns picks a link-local one.
    if (skb && ipv6_chk_addr_and_flags(dev_net(dev), &ipv6_hdr(skb)->saddr, dev, false, 1,
                                       IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
        saddr = &ipv6_hdr(skb)->saddr;
    // The probe count selects the stage by subtraction. With the defaults of 3 unicast and 0
    // application probes, a count of 2 gives -1 and asks the target directly; a count of 3 gives
    // 0, then 0 again, and goes to the solicited-node group. With 2 application probes, counts 3
    // and 4 would go to neigh_app_ns and 5 to multicast.
    int probes = atomic_read(&neigh->probe_count);
    probes -= neigh_var(neigh->params, NEIGH_VAR_UCAST_SOLICIT);
    if (probes < 0) {
        ndisc_send_ns(dev, target, target, saddr, 0);
    } else if ((probes -= neigh_var(neigh->params, NEIGH_VAR_APP_SOLICIT)) < 0) {
        neigh_app_ns(neigh);
    } else {
        addrconf_addr_solict_mult(target, &mcaddr);
        ndisc_send_ns(dev, target, &mcaddr, saddr, 0);
    }
}

void ndisc_error_report(neighbour* neigh, sk_buff* skb)
{
    // The route's link failure sends the address-unreachable error.
    dst_entry* dst = skb_dst(skb);
    // link_failure needs the packet, so it runs before the free. The skb is freed with or without
    // a route, and the caller must not use it afterwards.
    if (dst && dst->family_ops && dst->family_ops->link_failure)
        dst->family_ops->link_failure(skb);
    kfree_skb_reason(skb, SKB_DROP_REASON_NOT_SPECIFIED);
}

// ---- Device hooks ----

int ndisc_ops_opt_addr_space(const net_device* dev, u8 icmp6_type)
{
    // A device without the hook adds no space. The null arguments belong to redirects, which
    // ndisc_ops_redirect_opt_addr_space passes to the same hook.
    const nd_device_hooks* ops = ndisc_hooks(dev);
    if (ops && ops->option_space)
        return ops->option_space(dev, icmp6_type, nullptr, nullptr, nullptr);
    return 0;
}

int ndisc_ops_redirect_opt_addr_space(const net_device* dev, neighbour* neigh, u8* ha_buf, u8** ha)
{
    const nd_device_hooks* ops = ndisc_hooks(dev);
    if (ops && ops->option_space)
        return ops->option_space(dev, NDISC_REDIRECT, neigh, ha_buf, ha);
    return 0;
}

void ndisc_ops_fill_addr_option(const net_device* dev, sk_buff* skb, u8 icmp6_type)
{
    // What the hook appends has to fit the size its option_space counterpart reported for this
    // message type: the buffer was allocated from that figure, and skb_put does not grow it.
    const nd_device_hooks* ops = ndisc_hooks(dev);
    if (ops && ops->fill_option)
        ops->fill_option(dev, skb, icmp6_type, nullptr);
}

void ndisc_ops_fill_redirect_addr_option(const net_device* dev, sk_buff* skb, const u8* ha)
{
    const nd_device_hooks* ops = ndisc_hooks(dev);
    if (ops && ops->fill_option)
        ops->fill_option(dev, skb, NDISC_REDIRECT, ha);
}

namespace {

int ndisc_opt_space(const net_device* dev, u8 icmp6_type)
{
    // Space for the standard address option plus the device's own addition. ndisc_fill_addr_option
    // writes the same two parts, so sizing and filling must change together.
    return ndisc_opt_addr_space(dev) + ndisc_ops_opt_addr_space(dev, icmp6_type);
}

bool ndisc_ops_is_useropt(const net_device* dev, u8 type)
{
    const nd_device_hooks* ops = ndisc_hooks(dev);
    return ops && ops->is_user_option && ops->is_user_option(type);
}

int ndisc_ops_parse_options(const net_device* dev, nd_opt_hdr* nd_opt, nd_option_table* ndopts)
{
    // A nonzero result tells ndisc_parse_options that the hook has dealt with the option; 0 leaves
    // it to the generic code.
    const nd_device_hooks* ops = ndisc_hooks(dev);
    if (ops && ops->parse_option)
        return ops->parse_option(dev, nd_opt, ndopts);
    return 0;
}

}  // namespace

bool ndisc_is_useropt(const net_device* dev, const nd_opt_hdr* opt)
{
    // Decides which options ndisc_parse_options records in the nd_useropts range. A type missing
    // from this list can still be claimed by the device's hook.
    switch (opt->nd_opt_type) {
    case ND_OPT_PREFIX_INFO:
    case ND_OPT_RDNSS:
    case ND_OPT_DNSSL:
    case ND_OPT_CAPTIVE_PORTAL:
    case ND_OPT_PREF64:
        return true;
    default:
        return ndisc_ops_is_useropt(dev, opt->nd_opt_type);
    }
}

// ---- Building and sending ----

void __ndisc_fill_addr_option(sk_buff* skb, int type, const void* data, int data_len, int pad)
{
    // Layout: type, length in units of 8 bytes, pad zero bytes, the address, then zeros to the
    // end. A 6-byte address without pad fills 8 bytes exactly and has length 1. An 8-byte one
    // needs 10 bytes, so it takes 16, has length 2 and leaves 6 to clear.
    int space = __ndisc_opt_addr_space(u8(data_len), pad);
    u8* opt = static_cast<u8*>(skb_put(skb, unsigned(space)));
    opt[0] = u8(type);
    opt[1] = u8(space >> 3);
    memset(opt + 2, 0, size_t(pad));
    opt += pad;
    space -= pad;
    memcpy(opt + 2, data, size_t(data_len));
    data_len += 2;
    opt += data_len;
    space -= data_len;
    // skb_put does not initialise the bytes it adds, so an uncleared tail would put old memory
    // contents on the wire.
    if (space > 0)
        memset(opt, 0, size_t(space));
}

void ndisc_fill_addr_option(sk_buff* skb, int type, const void* data, u8 icmp6_type)
{
    // skb->dev must be set already, as ndisc_alloc_skb does, because the address length and
    // padding come from it.
    net_device* dev = skb->dev;
    __ndisc_fill_addr_option(skb, type, data, dev->addr_len, ndisc_addr_option_pad(dev->type));
    ndisc_ops_fill_addr_option(dev, skb, icmp6_type);
}

sk_buff* ndisc_alloc_skb(net_device* dev, int len)
{
    // Link header space rounded up to a multiple of HH_DATA_MOD: with a 14-byte header, no extra
    // headroom and a modulus of 16, (14 & ~15) + 16 gives 16.
    int hlen = int(((unsigned(dev->hard_header_len) + unsigned(dev->needed_headroom)) & ~(HH_DATA_MOD - 1)) +
                   HH_DATA_MOD);
    int tlen = dev->needed_tailroom;
    struct sock* sk = ndisc_sock(dev_net(dev));
    // The allocation may not sleep: ndisc_recv_ns replies from softirq and ndisc_send_unsol_na
    // sends with idev->lock held. On failure the senders drop the message without an error.
    sk_buff* skb = alloc_skb(unsigned(hlen + int(sizeof(ipv6hdr)) + len + tlen), GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->protocol = cpu_to_be16(ETH_P_IPV6);
    skb->dev = dev;
    // Leaves room in front for the link and IPv6 headers. Callers append the ICMPv6 message from
    // this point and ip6_nd_hdr later pushes the IPv6 header before it. The transport header is
    // marked right after the reserve, while data still points to where the message will start.
    skb_reserve(skb, unsigned(hlen + int(sizeof(ipv6hdr))));
    skb_reset_transport_header(skb);
    // Charged to the control socket, whose send-buffer limit does not apply.
    if (sk)
        skb_set_owner_w(skb, sk);
    return skb;
}

namespace {

void ip6_nd_hdr(sk_buff* skb, const in6_addr* saddr, const in6_addr* daddr, int hop_limit, int len)
{
    int tclass;
    {
        rcu_read_guard rcu;
        inet6_dev* idev = __in6_dev_get(skb->dev);
        tclass = idev ? READ_ONCE(idev->conf.ndisc_tclass) : 0;
    }
    // Runs once the message and its checksum are complete. The push moves data to the IPv6 header
    // and adds 40 to skb->len, so len, the payload length, has to be taken before it.
    skb_push(skb, sizeof(ipv6hdr));
    skb_reset_network_header(skb);
    ipv6hdr* hdr = ipv6_hdr(skb);
    ip6_flow_hdr(hdr, unsigned(tclass), be32{});
    hdr->payload_len = cpu_to_be16(u16(len));
    hdr->nexthdr = IPPROTO_ICMPV6;
    hdr->hop_limit = u8(hop_limit);
    hdr->saddr = *saddr;
    hdr->daddr = *daddr;
}

}  // namespace

void ndisc_send_skb(sk_buff* skb, const in6_addr* daddr, const in6_addr* saddr)
{
    // Takes over the skb on every path. On entry data must point to a finished ICMPv6 message, its
    // checksum aside, with skb->dev set and no IPv6 header pushed.
    struct net* net = dev_net(skb->dev);
    struct sock* sk = ndisc_sock(net);
    dst_entry* dst = skb_dst(skb);
    icmp6hdr* icmp6h = icmp6_hdr(skb);
    u8 type = icmp6h->icmp6_type;

    // A route attached by the caller is kept. Otherwise one is made for this device, and
    // skb_dst_set hands its reference to the skb, so it is not released here.
    if (!dst) {
        flowi6 fl6;
        int oif = skb->dev->ifindex;
        icmpv6_flow_init(sk, &fl6, type, saddr, daddr, oif);
        dst = icmp6_dst_alloc(skb->dev, &fl6);
        if (IS_ERR(dst)) {
            kfree_skb(skb);
            return;
        }
        skb_dst_set(skb, dst);
    }

    // The checksum over the whole message with the pseudo-header.
    icmp6h->icmp6_cksum = be16{};
    // The sum covers the checksum field too, hence the zero stored just before. skb->len is still
    // the plain ICMPv6 length at this point, which the pseudo-header needs.
    __wsum sum = csum_partial(icmp6h, int(skb->len), 0);
    be16 folded = cpu_to_be16(csum_fold(csum_ipv6_nofold(saddr, daddr, skb->len, IPPROTO_ICMPV6, sum)));
    memcpy(&icmp6h->icmp6_cksum, &folded, 2);

    // Receivers discard ND messages with a hop limit other than 255, as ndisc_rcv does.
    // ndisc_net_init sets uc_hops to that value, and the fallback without a socket matches it.
    int hlimit = sk ? inet6_sk(sk)->uc_hops : 255;
    ip6_nd_hdr(skb, saddr, daddr, hlimit, int(skb->len));

    // A result of 1 lets the packet continue. With any other result the hooks have dropped it or
    // taken it over, so the skb must not be touched again.
    rcu_read_guard rcu;
    if (nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dst->device, dst_output) == 1)
        dst_output(net, sk, skb);
}

sk_buff* ndisc_ns_create(net_device* dev, const in6_addr* solicit, const in6_addr* saddr, u64 nonce)
{
    // A null saddr is refused, but the unspecified address is valid: it marks a DAD probe and
    // leaves out the source link-layer option. On Ethernet an ordinary solicitation takes 24 + 8
    // bytes, and a nonce adds 8 more. The caller owns the result and passes the same saddr to
    // ndisc_send_skb.
    if (!saddr)
        return nullptr;
    bool inc_opt = !ipv6_addr_any(saddr) && dev->addr_len;
    int optlen = 0;
    if (inc_opt)
        optlen += ndisc_opt_space(dev, NDISC_NEIGHBOUR_SOLICITATION);
    if (nonce)
        optlen += 8;
    sk_buff* skb = ndisc_alloc_skb(dev, int(sizeof(nd_msg)) + optlen);
    if (!skb)
        return nullptr;
    auto* msg = static_cast<nd_msg*>(skb_put(skb, sizeof(nd_msg)));
    *msg = nd_msg{};
    msg->icmph.icmp6_type = NDISC_NEIGHBOUR_SOLICITATION;
    msg->target = *solicit;
    if (inc_opt)
        ndisc_fill_addr_option(skb, ND_OPT_SOURCE_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_SOLICITATION);
    // Type, length 1 (8 bytes), then the top six bytes of the nonce, highest first: i = 0 shifts
    // by 56 and i = 5 by 16. Bits 15 to 0 are not sent, so a stored nonce can equal what nonce_of
    // reads back just when those bits are zero. A nonce of 0 means no option.
    if (nonce) {
        u8* opt = static_cast<u8*>(skb_put(skb, 8));
        opt[0] = ND_OPT_NONCE;
        opt[1] = 1;
        for (int i = 0; i < 6; i++)
            opt[2 + i] = u8(nonce >> (56 - 8 * i));
    }
    return skb;
}

void ndisc_send_ns(net_device* dev, const in6_addr* solicit, const in6_addr* daddr, const in6_addr* saddr,
                   u64 nonce)
{
    in6_addr addr_buf;
    if (!saddr) {
        // Without a settled link-local address nothing is sent. A DAD probe must therefore pass
        // the unspecified address explicitly, since null means that a source is to be picked here.
        if (ipv6_get_lladdr(dev, &addr_buf, IFA_F_TENTATIVE | IFA_F_OPTIMISTIC))
            return;
        saddr = &addr_buf;
    }
    sk_buff* skb = ndisc_ns_create(dev, solicit, saddr, nonce);
    if (skb)
        ndisc_send_skb(skb, daddr, saddr);
}

void ndisc_send_na(net_device* dev, const in6_addr* daddr, const in6_addr* solicited_addr, bool router,
                   bool solicited, bool override, bool inc_opt)
{
    struct net* net = dev_net(dev);
    in6_addr tmpaddr;
    const in6_addr* src_addr;
    inet6_ifaddr* ifp = ipv6_get_ifaddr(net, solicited_addr, dev, 1);
    if (ifp) {
        src_addr = solicited_addr;
        // An optimistic address may still prove to be a duplicate, so its advertisement must not
        // replace what neighbours already have cached.
        if (ifp->flags & IFA_F_OPTIMISTIC)
            override = false;
        {
            rcu_read_guard rcu;
            inet6_dev* idev = __in6_dev_get(dev);
            inc_opt |= idev && READ_ONCE(idev->conf.force_tllao);
        }
        in6_ifa_put(ifp);
    } else {
        // An anycast or proxied target: the source is chosen.
        struct sock* sk = ndisc_sock(net);
        if (ipv6_dev_get_saddr(net, dev, daddr, sk ? ipv6_src_prefs(inet6_sk(sk)) : 0, &tmpaddr))
            return;
        src_addr = &tmpaddr;
    }
    // Comes after force_tllao has been applied: a link without addresses has nothing to put in the
    // option, whatever was asked for.
    if (!dev->addr_len)
        inc_opt = false;
    int optlen = inc_opt ? ndisc_opt_space(dev, NDISC_NEIGHBOUR_ADVERTISEMENT) : 0;
    sk_buff* skb = ndisc_alloc_skb(dev, int(sizeof(nd_msg)) + optlen);
    if (!skb)
        return;
    auto* msg = static_cast<nd_msg*>(skb_put(skb, sizeof(nd_msg)));
    *msg = nd_msg{};
    msg->icmph.icmp6_type = NDISC_NEIGHBOUR_ADVERTISEMENT;
    // The three flags are the top bits of the 32-bit word, which is sent in network order; with
    // all of them set the first byte is e0.
    msg->icmph.icmp6_un_data32 = cpu_to_be32((router ? ND_NA_ROUTER : 0) | (solicited ? ND_NA_SOLICITED : 0) |
                                             (override ? ND_NA_OVERRIDE : 0));
    msg->target = *solicited_addr;
    if (inc_opt)
        ndisc_fill_addr_option(skb, ND_OPT_TARGET_LL_ADDR, dev->dev_addr, NDISC_NEIGHBOUR_ADVERTISEMENT);
    ndisc_send_skb(skb, daddr, src_addr);
}

namespace {

void ndisc_send_unsol_na(net_device* dev)
{
    inet6_dev* idev = in6_dev_get(dev);
    if (!idev)
        return;
    // The lock keeps the address list stable while each advertisement is built and sent inside the
    // loop. Nothing called from here may sleep or take idev->lock for writing.
    read_lock_bh(&idev->lock);
    inet6_ifaddr* ifa;
    list_for_each_entry(ifa, &idev->addresses, dev_node) {
        // Not while DAD runs, unless the address is optimistic.
        if ((ifa->flags & IFA_F_TENTATIVE) && !(ifa->flags & IFA_F_OPTIMISTIC))
            continue;
        ndisc_send_na(dev, &in6addr_linklocal_allnodes, &ifa->addr, READ_ONCE(idev->conf.forwarding) != 0, false,
                      true, true);
    }
    read_unlock_bh(&idev->lock);
    in6_dev_put(idev);
}

}  // namespace

// ---- Options ----

nd_option_table* ndisc_parse_options(const net_device* dev, u8* opt, int opt_len, nd_option_table* ndopts)
{
    // Returns ndopts, or null for a malformed list, in which case the receive functions drop the
    // whole message. A length of 0 is valid and gives an empty table. The table stores pointers
    // into the packet, so it can be used just as long as the packet data stays in place.
    if (!opt || opt_len < 0 || !ndopts)
        return nullptr;
    *ndopts = nd_option_table{};
    auto* nd_opt = reinterpret_cast<nd_opt_hdr*>(opt);
    while (opt_len) {
        if (opt_len < int(sizeof(nd_opt_hdr)))
            return nullptr;
        // Lengths count units of 8 bytes, so nd_opt_len 3 is 24 bytes. An option reaching past the
        // end is malformed, and so is a zero length, which would keep the loop on the same option
        // for ever.
        int l = nd_opt->nd_opt_len << 3;
        if (opt_len < l || l == 0)
            return nullptr;
        // An option taken by the device hook skips both the switch and the user option range.
        if (ndisc_ops_parse_options(dev, nd_opt, ndopts))
            goto next_opt;
        switch (nd_opt->nd_opt_type) {
        case ND_OPT_SOURCE_LL_ADDR:
        case ND_OPT_TARGET_LL_ADDR:
        case ND_OPT_MTU:
        case ND_OPT_NONCE:
        case ND_OPT_REDIRECT_HDR:
            // The first option of a type wins, and later duplicates are ignored.
            if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
                ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
            break;
        case ND_OPT_PREFIX_INFO:
            // Slot 0 holds the last prefix option and the type's own slot the first, so a reader
            // can walk all prefixes between the two.
            ndopts->nd_opt_array[0] = nd_opt;  // the last one
            if (!ndopts->nd_opt_array[nd_opt->nd_opt_type])
                ndopts->nd_opt_array[nd_opt->nd_opt_type] = nd_opt;
            break;
        default:
            break;
        }
        // Marks the first and last user option. Other options may lie between them, so a walk over
        // the range has to test each one again.
        if (ndisc_is_useropt(dev, nd_opt)) {
            ndopts->nd_useropts_end = nd_opt;
            if (!ndopts->nd_useropts)
                ndopts->nd_useropts = nd_opt;
        }
    next_opt:
        // l was checked against opt_len above, so the remainder cannot go negative and a
        // well-formed list ends at exactly 0.
        opt_len -= l;
        nd_opt = reinterpret_cast<nd_opt_hdr*>(reinterpret_cast<u8*>(nd_opt) + l);
    }
    return ndopts;
}

void ndisc_update(const net_device* dev, neighbour* neigh, const u8* lladdr, u8 new_state, u32 flags,
                  u8 icmp6_type, nd_option_table* ndopts)
{
    // The table entry is updated before the device hook runs, so the hook sees the new state.
    // lladdr is null when the message carried no address option.
    neigh_update(neigh, lladdr, new_state, flags, 0);
    const nd_device_hooks* ops = ndisc_hooks(dev);
    if (ops && ops->update)
        ops->update(dev, neigh, flags, icmp6_type, ndopts);
}

// ---- Receive ----

namespace {

// The proxy entry for the target on the device, looked up under the table
// lock.
bool has_proxy_entry(struct net* net, const in6_addr* target, net_device* dev, bool* router)
{
    // The router flag is copied out while the lock is held, and the entry itself is not handed to
    // the caller. *router is written just when an entry exists, so callers set it beforehand.
    bool found = false;
    read_lock_bh(&nd_tbl.table_lock);
    pneigh_entry* n = __pneigh_lookup(&nd_tbl, net, target, dev);
    if (n) {
        found = true;
        if (router)
            *router = n->ntf_flags & NTF_IS_ROUTER;
    }
    read_unlock_bh(&nd_tbl.table_lock);
    return found;
}

bool proxy_ndp_on(struct net* net, inet6_dev* idev)
{
    // Either the namespace-wide setting or the device's own is enough.
    const ipv6_devconf* all = net->ipv6.devconf_all;
    return (all && READ_ONCE(all->proxy_ndp)) || READ_ONCE(idev->conf.proxy_ndp);
}

// Whether the packet came back from the proxy queue.
bool proxy_requeued(const sk_buff* skb) { return reinterpret_cast<const neigh_proxy_cb*>(skb->cb)->flags & 1; }

u64 nonce_of(const nd_opt_hdr* opt)
{
    // Accepts just the 8-byte form; any other length reads as 0, the same as no nonce. The bytes
    // 01 02 03 04 05 06 become 0x0102030405060000, the inverse of what ndisc_ns_create writes.
    u64 nonce = 0;
    if (opt && opt->nd_opt_len == 1) {
        const u8* b = reinterpret_cast<const u8*>(opt + 1);
        for (int i = 0; i < 6; i++)
            nonce |= u64(b[i]) << (56 - 8 * i);
    }
    return nonce;
}

skb_drop_reason ndisc_recv_ns(sk_buff* skb)
{
    // Checks the solicitation, decides whether the target is answered on this device, records the
    // sender and replies. The skb stays with the caller, and the return value tells how to account
    // for it; SKB_CONSUMED is returned just when the final solicited reply was attempted.
    auto* msg = reinterpret_cast<nd_msg*>(skb_transport_header(skb));
    const in6_addr* saddr = &ipv6_hdr(skb)->saddr;
    const in6_addr* daddr = &ipv6_hdr(skb)->daddr;
    // Computed before the length test but used after it: a message shorter than nd_msg returns
    // before the options are parsed.
    u32 ndoptlen = u32(skb_tail_pointer(skb) - (skb_transport_header(skb) + offsetof(nd_msg, opt)));
    net_device* dev = skb->dev;
    struct net* net = dev_net(dev);
    bool dad = ipv6_addr_any(saddr);
    bool inc = ipv6_addr_is_multicast(daddr);
    bool is_router = false;
    u8* lladdr = nullptr;
    nd_option_table ndopts;
    inet6_ifaddr* ifp;
    inet6_dev* idev = nullptr;
    neighbour* neigh;
    u64 nonce = 0;
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;

    if (skb->len < sizeof(nd_msg))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    if (ipv6_addr_is_multicast(&msg->target))
        return reason;
    // RFC 4862 5.4.3: a DAD probe goes to the solicited-node group.
    if (dad && !addr_is_solict_mult(daddr))
        return reason;

    if (!ndisc_parse_options(dev, msg->opt, int(ndoptlen), &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    if (ndopts.nd_opt_array[ND_OPT_SOURCE_LL_ADDR]) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opt_array[ND_OPT_SOURCE_LL_ADDR], dev);
        if (!lladdr)
            return reason;
        // RFC 2461 7.1.1: no source link-layer option in a DAD probe.
        if (dad)
            return reason;
    }
    nonce = nonce_of(ndopts.nd_opt_array[ND_OPT_NONCE]);

    ifp = ipv6_get_ifaddr(net, &msg->target, dev, 1);
    if (!ifp) {
        net_device* mdev;
        {
            rcu_read_guard rcu;
            mdev = netif_is_l3_slave(dev) ? l3mdev_master_dev_rcu(dev) : nullptr;
        }
        // For a device enslaved to an L3 master, the target may be assigned to the master, so the
        // lookup is repeated there.
        if (mdev)
            ifp = ipv6_get_ifaddr(net, &msg->target, mdev, 1);
    }
    if (ifp) {
        if (ifp->flags & (IFA_F_TENTATIVE | IFA_F_OPTIMISTIC)) {
            if (dad) {
                if (nonce != 0 && ifp->dad_nonce == nonce) {
                    // Our own probe, looped back: ignored.
                    goto out;
                }
                // Another node probes the address we probe: a collision.
                addrconf_dad_failure(skb, ifp);
                // Returns past the put at out: no put follows addrconf_dad_failure here or in
                // ndisc_recv_na, so the reference on ifp is left to that call.
                return reason;
            }
            // Not yet ours to answer for, unless optimistic.
            if (!(ifp->flags & IFA_F_OPTIMISTIC))
                goto out;
        }
        // Borrowed through ifp and not counted separately, whereas the other branch takes its own
        // reference. The cleanup at out relies on this difference.
        idev = ifp->idev;
        is_router = READ_ONCE(idev->conf.forwarding) != 0;
    } else {
        idev = in6_dev_get(dev);
        if (!idev)
            return reason;
        bool proxy_router = false;
        // An anycast target takes the Router flag from this device's forwarding setting, a proxied
        // one from its proxy entry. Proxying needs forwarding, proxy_ndp and a matching entry
        // together.
        if (ipv6_chk_acast_addr(net, dev, &msg->target)) {
            is_router = READ_ONCE(idev->conf.forwarding) != 0;
        } else if (READ_ONCE(idev->conf.forwarding) && proxy_ndp_on(net, idev) &&
                   has_proxy_entry(net, &msg->target, dev, &proxy_router)) {
            is_router = proxy_router;
        } else {
            reason = SKB_DROP_REASON_IPV6_NDISC_NS_OTHERHOST;
            goto out;
        }
        // A packet back from the queue is marked, so it is not queued a second time but goes on to
        // the reply. Unicast solicitations are answered at once. If the clone fails, this
        // solicitation gets no answer.
        if (!proxy_requeued(skb) && skb->pkt_type != PACKET_HOST && inc &&
            neigh_var(idev->nd_params, NEIGH_VAR_PROXY_DELAY) != 0) {
            // Answered later, after a random delay (RFC 4861 7.2.8).
            sk_buff* n = skb_clone(skb, GFP_ATOMIC);
            if (n)
                pneigh_enqueue(&nd_tbl, idev->nd_params, n);
            goto out;
        }
    }
    if (dad) {
        // The prober has no address to reply to, so the answer goes to all nodes and is not marked
        // solicited. Override is set for an assigned address, not for an anycast or proxied one.
        ndisc_send_na(dev, &in6addr_linklocal_allnodes, &msg->target, is_router, false, ifp != nullptr, true);
        goto out;
    }

    {
        neigh_stats* stats = neigh_this_cpu_stats(&nd_tbl);
        if (stats) {
            // Interrupts are off so that the increment of this CPU's counter cannot be interleaved
            // with another.
            irq_save_guard g;
            if (inc)
                stats->rcv_probes_mcast++;
            else
                stats->rcv_probes_ucast++;
        }
    }

    // The solicitation tells the sender's address: its entry, created when
    // the solicitation was unicast, carried an address or the link has no
    // addresses.
    neigh = neigh_lookup(&nd_tbl, saddr, dev);
    if (!neigh && (!inc || lladdr || !dev->addr_len)) {
        neigh = __neigh_create(&nd_tbl, saddr, dev, true);
        // An error pointer becomes null, so that a single null test covers both a skipped and a
        // failed creation.
        if (IS_ERR(neigh))
            neigh = nullptr;
    }
    if (neigh)
        ndisc_update(dev, neigh, lladdr, NUD_AGED, NEIGH_UPD_WEAK_OVERRIDE | NEIGH_UPD_OVERRIDE,
                     NDISC_NEIGHBOUR_SOLICITATION, &ndopts);
    // Without an entry a reply is still possible where the device has no link header to address. A
    // multicast solicitation suggests that the sender lacks our link address, so the option is
    // included for it, and Override is added if the address is assigned here.
    if (neigh || !dev->header_ops) {
        ndisc_send_na(dev, saddr, &msg->target, is_router, true, ifp != nullptr && inc, inc);
        if (neigh)
            neigh_release(neigh);
        reason = SKB_CONSUMED;
    }

out:
    // Exactly one reference is dropped: the one on ifp, or else the one taken on idev when no
    // address was found.
    if (ifp)
        in6_ifa_put(ifp);
    else if (idev)
        in6_dev_put(idev);
    return reason;
}

skb_drop_reason ndisc_recv_na(sk_buff* skb)
{
    auto* msg = reinterpret_cast<nd_msg*>(skb_transport_header(skb));
    const in6_addr* saddr = &ipv6_hdr(skb)->saddr;
    const in6_addr* daddr = &ipv6_hdr(skb)->daddr;
    u32 ndoptlen = u32(skb_tail_pointer(skb) - (skb_transport_header(skb) + offsetof(nd_msg, opt)));
    net_device* dev = skb->dev;
    struct net* net = dev_net(dev);
    // Not counted: the pointer is valid under the RCU protection of the receive path. It may be
    // null, so each use below tests it.
    inet6_dev* idev = __in6_dev_get(dev);
    u32 flags = be32_to_cpu(msg->icmph.icmp6_un_data32);
    bool solicited = flags & ND_NA_SOLICITED;
    bool override = flags & ND_NA_OVERRIDE;
    bool router = flags & ND_NA_ROUTER;
    u8* lladdr = nullptr;
    nd_option_table ndopts;
    skb_drop_reason reason = SKB_DROP_REASON_NOT_SPECIFIED;

    if (skb->len < sizeof(nd_msg))
        return SKB_DROP_REASON_PKT_TOO_SMALL;
    if (ipv6_addr_is_multicast(&msg->target))
        return reason;
    // A solicited answer goes to the node that asked, so the Solicited flag together with a
    // multicast destination is contradictory.
    if (ipv6_addr_is_multicast(daddr) && solicited)
        return reason;
    // RFC 9131: unsolicited advertisements may be ignored.
    if (!solicited && idev && READ_ONCE(idev->conf.drop_unsolicited_na))
        return reason;

    if (!ndisc_parse_options(dev, msg->opt, int(ndoptlen), &ndopts))
        return SKB_DROP_REASON_IPV6_NDISC_BAD_OPTIONS;
    if (ndopts.nd_opt_array[ND_OPT_TARGET_LL_ADDR]) {
        lladdr = ndisc_opt_addr_data(ndopts.nd_opt_array[ND_OPT_TARGET_LL_ADDR], dev);
        if (!lladdr)
            return reason;
    }

    inet6_ifaddr* ifp = ipv6_get_ifaddr(net, &msg->target, dev, 1);
    if (ifp) {
        // DAD is still running for this address, and another node's claim to it ends the attempt.
        // Looped-back packets are our own and prove nothing.
        if (skb->pkt_type != PACKET_LOOPBACK && (ifp->flags & IFA_F_TENTATIVE)) {
            addrconf_dad_failure(skb, ifp);
            return reason;
        }
        // Another node claims an address of ours: DAD missed it, or a
        // proxy (which should not set Override) answers for it.
        if (skb->pkt_type != PACKET_LOOPBACK && net_ratelimit())
            pr_warn("ICMPv6: NA: %pM advertised our address %pI6c on %s!\n", reinterpret_cast<const ethhdr*>(skb_mac_header(skb))->h_source, &ifp->addr,
                    ifp->idev->dev->name);
        in6_ifa_put(ifp);
        return reason;
    }

    // An answer to a solicitation shows that the neighbour can be reached in both directions. An
    // unsolicited one shows just that it exists, so its address still has to be verified on use.
    u8 new_state = solicited ? NUD_CONFIRMED : NUD_AGED;
    neighbour* neigh = neigh_lookup(&nd_tbl, &msg->target, dev);

    // RFC 9131: a router may create the entry of an untracked neighbour.
    if (!neigh && lladdr && idev && READ_ONCE(idev->conf.forwarding)) {
        bool create = false;
        // 1 accepts any sender, 2 a sender whose source lies in a prefix of this device, and other
        // values none. The new entry starts as NUD_AGED even if the Solicited flag is set, because
        // no solicitation of ours is on record for it.
        switch (READ_ONCE(idev->conf.accept_untracked_na)) {
        case 1:
            create = true;
            break;
        case 2:
            create = ipv6_chk_prefix(saddr, dev);
            break;
        default:
            break;
        }
        if (create) {
            neigh = __neigh_create(&nd_tbl, &msg->target, dev, true);
            if (IS_ERR(neigh))
                neigh = nullptr;
            new_state = NUD_AGED;
        }
    }

    if (!neigh)
        return reason;
    // An advertisement does not revive an entry in this state. The jump still drops the lookup's
    // reference.
    if (neigh->state & NUD_UNREACHABLE)
        goto out;

    // Our own proxied advertisement, seen again.
    if (lladdr && !memcmp(lladdr, dev->dev_addr, dev->addr_len)) {
        const ipv6_devconf* all = net->ipv6.devconf_all;
        if (all && READ_ONCE(all->forwarding) && READ_ONCE(all->proxy_ndp) &&
            has_proxy_entry(net, &msg->target, dev, nullptr))
            goto out;
    }

    {
        // Sampled before the update, which may clear the flag: NEIGH_UPD_OVERRIDE_ROUTER lets the
        // message's Router bit replace the stored one.
        bool was_router = neigh->ntf_flags & NTF_IS_ROUTER;
        ndisc_update(dev, neigh, lladdr, new_state,
                     NEIGH_UPD_WEAK_OVERRIDE | (override ? NEIGH_UPD_OVERRIDE : 0) | NEIGH_UPD_OVERRIDE_ROUTER |
                         (router ? NEIGH_UPD_ROUTER : 0),
                     NDISC_NEIGHBOUR_ADVERTISEMENT, &ndopts);
        // A router that stopped being one: no route uses it as one.
        if (was_router && !(neigh->ntf_flags & NTF_IS_ROUTER))
            rt6_clean_tohost(net, const_cast<in6_addr*>(saddr));
    }
    reason = SKB_CONSUMED;
out:
    neigh_release(neigh);
    return reason;
}

}  // namespace

void pndisc_redo(sk_buff* skb)
{
    // Enters below ndisc_rcv on purpose of the queue mark in skb->cb: ndisc_rcv would clear it,
    // and the packet would be delayed again. The queued clone is freed here, whatever the outcome.
    skb_drop_reason reason = ndisc_recv_ns(skb);
    kfree_skb_reason(skb, reason);
}

skb_drop_reason ndisc_rcv(sk_buff* skb)
{
    inet6_dev* idev = __in6_dev_get(skb->dev);
    if (!idev)
        return SKB_DROP_REASON_IPV6_NDISC_FRAG;
    // IP6CB lies in skb->cb, the same area that the solicitation case clears below, so the
    // fragment flag has to be read first.
    if ((IP6CB(skb)->flags & IP6SKB_FRAGMENTED) && READ_ONCE(idev->conf.suppress_frag_ndisc)) {
        if (net_ratelimit())
            pr_warn("ICMPv6: Received fragmented ndisc packet. Carefully consider disabling suppress_frag_ndisc.\n");
        return SKB_DROP_REASON_IPV6_NDISC_FRAG;
    }
    // May move the packet data, so header pointers are taken after it. The handlers then read the
    // message and its options through plain pointers.
    if (skb_linearize(skb))
        return SKB_DROP_REASON_NOMEM;

    auto* msg = reinterpret_cast<nd_msg*>(skb_transport_header(skb));
    // Moves data back to the ICMPv6 header, so that skb->len covers the whole message, as the
    // handlers' comparisons with sizeof(nd_msg) expect.
    skb_push(skb, unsigned(skb->data - skb_transport_header(skb)));

    if (ipv6_hdr(skb)->hop_limit != 255)
        return SKB_DROP_REASON_IPV6_NDISC_HOP_LIMIT;
    if (msg->icmph.icmp6_code != 0)
        return SKB_DROP_REASON_IPV6_NDISC_BAD_CODE;

    switch (msg->icmph.icmp6_type) {
    case NDISC_NEIGHBOUR_SOLICITATION:
        // Clears what the IPv6 layer left in cb. A stray bit there could make proxy_requeued take
        // a fresh packet for a queued one and skip the proxy delay.
        memset(skb->cb, 0, sizeof(neigh_proxy_cb));
        return ndisc_recv_ns(skb);
    case NDISC_NEIGHBOUR_ADVERTISEMENT:
        return ndisc_recv_na(skb);
    case NDISC_ROUTER_SOLICITATION:
        return ndisc_recv_rs(skb);
    case NDISC_ROUTER_ADVERTISEMENT:
        return ndisc_router_discovery(skb);
    case NDISC_REDIRECT:
        return ndisc_redirect_rcv(skb);
    default:
        return SKB_DROP_REASON_NOT_SPECIFIED;
    }
}

// ---- Device events ----

int ndisc_netdev_event(notifier_block* nb, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    struct net* net = dev_net(dev);
    const ipv6_devconf* all = net->ipv6.devconf_all;
    inet6_dev* idev;
    switch (event) {
    case NETDEV_CHANGEADDR:
        // Entries tied to the old device address go first. The fall-through then announces the new
        // address, if ndisc_notify is set for the device or the namespace.
        neigh_changeaddr(&nd_tbl, dev);
        fib6_run_gc(0, net, false);
        [[fallthrough]];
    case NETDEV_UP:
        idev = in6_dev_get(dev);
        if (!idev)
            break;
        if (READ_ONCE(idev->conf.ndisc_notify) || (all && READ_ONCE(all->ndisc_notify)))
            ndisc_send_unsol_na(dev);
        in6_dev_put(idev);
        break;
    case NETDEV_CHANGE: {
        idev = in6_dev_get(dev);
        bool evict_nocarrier = true;
        if (idev) {
            // Both the device and the namespace setting must be on to evict entries on carrier
            // loss. A device without IPv6 state keeps the default of true.
            evict_nocarrier = READ_ONCE(idev->conf.ndisc_evict_nocarrier) && all && READ_ONCE(all->ndisc_evict_nocarrier);
            in6_dev_put(idev);
        }
        auto* change_info = static_cast<netdev_notifier_change_info*>(ptr);
        // ndisc_constructor chose each entry's state and address from IFF_NOARP, so a change of
        // that flag makes the existing entries unusable.
        if (change_info->flags_changed & IFF_NOARP)
            neigh_changeaddr(&nd_tbl, dev);
        if (evict_nocarrier && !netif_carrier_ok(dev))
            neigh_carrier_down(&nd_tbl, dev);
        break;
    }
    case NETDEV_DOWN:
        neigh_ifdown(&nd_tbl, dev);
        fib6_run_gc(0, net, false);
        break;
    case NETDEV_NOTIFY_PEERS:
        // Asked for explicitly, so the ndisc_notify settings are not consulted.
        ndisc_send_unsol_na(dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

namespace {

notifier_block nd_netdev_notifier = {
    .notifier_call = ndisc_netdev_event,
};

// ---- Per-device ND timer settings ----

void ndisc_warn_deprecated_sysctl(ctl_table* ctl, const char* func, const char* dev_name)
{
    // Kept with the once-only message state, which "clear_warn_once"
    // re-arms.
    ORVEK_DATA_ONCE static char warncomm[TASK_COMM_LEN];
    ORVEK_DATA_ONCE static int warned;
    // Warns when the process name differs from the last one warned about, at most five times in
    // all. Reads by A, A, B, A give three warnings.
    if (strcmp(warncomm, current->comm) && warned < 5) {
        strscpy(warncomm, current->comm, sizeof(warncomm));
        pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
                "net.ipv6.neigh.%s.%s_ms instead\n",
                warncomm, func, dev_name, ctl->procname, dev_name, ctl->procname);
        warned++;
    }
}

}  // namespace

int ndisc_ifinfo_sysctl_change(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    net_device* dev = static_cast<net_device*>(ctl->extra1);
    int ret;
    // A null dev stands for the default settings, which ndisc_init registers without a device.
    if (!strcmp(ctl->procname, "retrans_time") || !strcmp(ctl->procname, "base_reachable_time"))
        ndisc_warn_deprecated_sysctl(ctl, "syscall", dev ? dev->name : "default");

    if (!strcmp(ctl->procname, "retrans_time"))
        ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(ctl->procname, "base_reachable_time"))
        ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(ctl->procname, "retrans_time_ms") || !strcmp(ctl->procname, "base_reachable_time_ms"))
        ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    else
        ret = -1;

    inet6_dev* idev;
    // Follow-up work is for a successful write to a device's own settings; reads, failed writes
    // and the defaults skip it.
    if (write && ret == 0 && dev && (idev = in6_dev_get(dev)) != nullptr) {
        // Compares the address of the value, not its name, so base_reachable_time and its _ms form
        // both match. reachable_jiffies is a random time derived from the base value and is drawn
        // anew at once.
        if (ctl->data == &idev->nd_params->values[NEIGH_VAR_BASE_REACHABLE_TIME])
            idev->nd_params->reachable_jiffies =
                int(neigh_rand_reach_time(unsigned(neigh_var(idev->nd_params, NEIGH_VAR_BASE_REACHABLE_TIME))));
        WRITE_ONCE(idev->updated, jiffies);
        inet6_ifinfo_notify(RTM_NEWLINK, idev);
        in6_dev_put(idev);
    }
    return ret;
}

// ---- Start-up ----

namespace {

int ndisc_net_init(struct net* net)
{
    struct sock* sk;
    // On failure nothing has been stored in the namespace, so there is nothing to undo.
    int err = inet_ctl_sock_create(&sk, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
    if (err < 0) {
        if (net_ratelimit())
            pr_err("ICMPv6: NDISC: Failed to initialize the control socket (err %d)\n", err);
        return err;
    }
    net->ipv6.nd_control_socket = sk;
    ipv6_sock_info* np = inet6_sk(sk);
    np->uc_hops = 255;
    // ND multicasts are never looped back.
    inet_clear_bit(INET_FLAGS_MC6_LOOP, sk);
    return 0;
}

void ndisc_net_exit(struct net* net)
{
    if (net->ipv6.nd_control_socket)
        sock_release(net->ipv6.nd_control_socket->sk_socket);
    net->ipv6.nd_control_socket = nullptr;
}

pernet_operations nd_net_ops = {
    .init = ndisc_net_init,
    .exit = ndisc_net_exit,
};

}  // namespace

int ndisc_init()
{
    // Registration runs ndisc_net_init for the namespaces that already exist, so the control
    // sockets are there before the table is set up and can send.
    int err = register_pernet_subsys(&nd_net_ops);
    if (err)
        return err;
    neigh_table_init(NEIGH_TBL_ND, &nd_tbl);
    err = neigh_sysctl_register(nullptr, &nd_tbl.defaults, ndisc_ifinfo_sysctl_change);
    if (err) {
        unregister_pernet_subsys(&nd_net_ops);
        return err;
    }
    return 0;
}

void ndisc_cleanup()
{
    // Undoes ndisc_init in reverse, with the control sockets going last, after the table that
    // sends through them.
    neigh_sysctl_unregister(&nd_tbl.defaults);
    neigh_table_clear(NEIGH_TBL_ND, &nd_tbl);
    unregister_pernet_subsys(&nd_net_ops);
}

// Registration replays NETDEV_UP for devices that are already up, so ndisc_init must have
// succeeded before this call.
int ndisc_late_init() { return register_netdevice_notifier(&nd_netdev_notifier); }

void ndisc_late_cleanup() { unregister_netdevice_notifier(&nd_netdev_notifier); }

EXPORT_SYMBOL(nd_tbl);
EXPORT_SYMBOL(__ndisc_fill_addr_option);
EXPORT_SYMBOL(ndisc_mc_map);
EXPORT_SYMBOL(ndisc_ns_create);
EXPORT_SYMBOL(ndisc_send_skb);

}  // namespace orvek
