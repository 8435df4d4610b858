// The VLAN network device: an Ethernet device stacked on one real device
// that sends every frame through it with its tag and receives the frames
// of its (protocol, VID) from vlan_do_receive. Set-up, device and header
// operations, transmit, priority maps, flags, features and counters.
//
// Locking: the device operations run under the RTNL as the core calls
// them, except transmit, header creation and the counters. The egress
// chains are read without a lock on transmit: an entry is fully written
// before it is linked in, and entries live as long as the device.
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/ethtool.h>
#include <orvek/if.h>
#include <orvek/irqflags.h>
#include <orvek/macsec.h>
#include <orvek/netdev_features.h>
#include <orvek/netdevice.h>
#include <orvek/netpoll.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/phy.h>
#include <orvek/pkt_sched.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "vlan.h"

namespace orvek {

namespace {

// Feature bits named by the ethtool table that the device core has no
// constant for.
constexpr netdev_features_t NETIF_F_FCOE_MTU = 1ull << 37;
constexpr netdev_features_t NETIF_F_HW_VLAN_STAG_RX = 1ull << 46;
// Not passed on to VLANs stacked on a VLAN device: vlan_dev_init takes these out of vlan_features.
constexpr netdev_features_t NETIF_F_ALL_FCOE = NETIF_F_FCOE_CRC | NETIF_F_FCOE_MTU | NETIF_F_FSO;
// Tag handling that a VLAN device must not claim for itself; vlan_dev_init warns if one of these
// turns up in its features.
constexpr netdev_features_t NETIF_F_VLAN_FEATURES = NETIF_F_HW_VLAN_CTAG_TX | NETIF_F_HW_VLAN_CTAG_RX |
                                                    NETIF_F_HW_VLAN_CTAG_FILTER | NETIF_F_HW_VLAN_STAG_TX |
                                                    NETIF_F_HW_VLAN_STAG_RX | NETIF_F_HW_VLAN_STAG_FILTER;
constexpr netdev_features_t NETIF_F_GSO_ENCAP = NETIF_F_GSO_GRE | NETIF_F_GSO_GRE_CSUM | NETIF_F_GSO_IPXIP4 |
                                                NETIF_F_GSO_IPXIP6 | NETIF_F_GSO_UDP_TUNNEL |
                                                NETIF_F_GSO_UDP_TUNNEL_CSUM;
// The stack can do these in software, so vlan_dev_fix_features keeps them as requested even where
// the real device lacks them.
constexpr netdev_features_t VLAN_SOFT_FEATURES = NETIF_F_GSO | NETIF_F_GRO | NETIF_F_GSO_SOFTWARE | NETIF_F_GRO_FRAGLIST;

// What a VLAN device offers to switch on and off.
constexpr netdev_features_t VLAN_HW_FEATURES = NETIF_F_SG | NETIF_F_HW_CSUM | NETIF_F_HIGHDMA | NETIF_F_FRAGLIST |
                                               NETIF_F_ALL_TSO | NETIF_F_FSO | NETIF_F_GSO_ENCAP |
                                               NETIF_F_GSO_SCTP | NETIF_F_GSO_UDP_L4 | NETIF_F_GSO_FRAGLIST |
                                               NETIF_F_FCOE_CRC | NETIF_F_SCTP_CRC | NETIF_F_FCOE_MTU;

// The device type name the device model shows for VLAN devices.
constinit const device_type vlan_type = {.name = "vlan"};

vlan_pcpu_stats* vlan_stats(const net_device* dev) { return vlan_dev_priv_of(dev)->vlan_pcpu_stats; }

}  // namespace

ORVEK_C_BEGIN

netdev_features_t vlan_tnl_features(const net_device* real_dev)
{
    // Tunnel offload needs both a tunnel segmentation bit and a checksum bit; if either kind is
    // missing the result is 0, software segmentation bits included. Otherwise the checksum bits
    // are folded into the general one: GRE segmentation with IP_CSUM becomes GRE segmentation with
    // HW_CSUM.
    netdev_features_t ret = real_dev->hw_enc_features &
                            (NETIF_F_CSUM_MASK | NETIF_F_GSO_SOFTWARE | NETIF_F_GSO_ENCAP);
    if ((ret & NETIF_F_GSO_ENCAP) && (ret & NETIF_F_CSUM_MASK))
        return (ret & ~NETIF_F_CSUM_MASK) | NETIF_F_HW_CSUM;
    return 0;
}

// ---- Priority maps and flags ----

void vlan_dev_set_ingress_priority(const net_device* dev, u32 skb_prio, u16 vlan_prio)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    // The counter holds the number of nonzero slots, so it moves only when a slot changes between
    // zero and nonzero. Setting one slot to 5, then 6, then 0 adds one, nothing, and takes one
    // off. Mapping to 0 is thus the same as having no mapping.
    u32* entry = &vlan->ingress_priority_map[vlan_prio & 7];
    if (*entry && !skb_prio)
        vlan->nr_ingress_mappings--;
    else if (!*entry && skb_prio)
        vlan->nr_ingress_mappings++;
    *entry = skb_prio;
}

int vlan_dev_set_egress_priority(const net_device* dev, u32 skb_prio, u16 vlan_prio)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    // Stored already shifted into the TCI's top three bits, so that transmit can simply OR it in:
    // priority 5 becomes 0xa000. The mask drops what does not fit.
    u16 vlan_qos = u16((vlan_prio << VLAN_PRIO_SHIFT) & VLAN_PRIO_MASK);
    // The low four bits pick one of 16 chains. Priorities 1 and 17 share a chain, hence the
    // comparison of the full value below.
    vlan_egress_map_entry** bucket = &vlan->egress_priority_map[skb_prio & 0xf];
    for (vlan_egress_map_entry* mp = *bucket; mp; mp = mp->next) {
        if (mp->priority != skb_prio)
            continue;
        // An entry is changed in place, and one mapped to 0 stays linked with only the count
        // reduced. Unlinking it could pull it away from a transmit that is walking the chain.
        if (mp->vlan_qos && !vlan_qos)
            vlan->nr_egress_mappings--;
        else if (!mp->vlan_qos && vlan_qos)
            vlan->nr_egress_mappings++;
        WRITE_ONCE(mp->vlan_qos, vlan_qos);
        return 0;
    }
    auto* np = static_cast<vlan_egress_map_entry*>(kmalloc(sizeof(vlan_egress_map_entry), GFP_KERNEL));
    if (!np)
        return -ENOBUFS;
    np->next = *bucket;
    np->priority = skb_prio;
    np->vlan_qos = vlan_qos;
    // Transmit walks the chain without a lock: publish only a whole entry.
    smp_wmb();
    WRITE_ONCE(*bucket, np);
    if (vlan_qos)
        vlan->nr_egress_mappings++;
    return 0;
}

void vlan_dev_free_egress_priority(const net_device* dev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    // head refers to the bucket itself, so each chain ends up null and a second call finds nothing
    // to free. No transmit may still be walking the chains, as the entries are freed at once.
    for (vlan_egress_map_entry*& head : vlan->egress_priority_map) {
        while (vlan_egress_map_entry* pm = head) {
            head = pm->next;
            kfree(pm);
        }
    }
    // The device may be described after this (a failed new link is read
    // before it goes): it has no egress mapping left.
    vlan->nr_egress_mappings = 0;
}

int vlan_dev_change_flags(const net_device* dev, u32 flags, u32 mask)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    // One unknown bit in mask refuses the whole request before anything changes. Bits of flags
    // outside mask are ignored: current 0100 with flags 0011 and mask 0010 gives 0110.
    if (mask & ~VLAN_FLAGS_ALL)
        return -EINVAL;
    vlan->flags = u16((vlan->flags & ~mask) | (flags & mask));
    return 0;
}

void vlan_dev_get_realdev_name(const net_device* dev, char* result, size_t size)
{
    // The whole buffer is cleared so that no old memory remains behind the name; strscpy then
    // truncates a long name and terminates it.
    memset(result, 0, size);
    strscpy(result, vlan_dev_priv_of(dev)->real_dev->name, size);
}

bool vlan_dev_inherit_address(net_device* dev, net_device* real_dev)
{
    // Only an address borrowed from the real device follows it. For one of the device's own, false
    // tells vlan_dev_open to register it on the real device instead. The notifiers run after the
    // change, so they see the new address.
    if (dev->addr_assign_type != NET_ADDR_STOLEN)
        return false;
    eth_hw_addr_set(dev, real_dev->dev_addr);
    call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
    return true;
}

// ---- Headers ----

int vlan_dev_hard_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
                         unsigned int len)
{
    // Without VLAN_FLAG_REORDER_HDR the tag is built here, from the inside out: TCI and inner type
    // first, then the real device's header in front of them. With the flag set only the real
    // header is built, and vlan_dev_hard_start_xmit supplies the tag.
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    unsigned int vhdrlen = 0;
    if (!(vlan->flags & VLAN_FLAG_REORDER_HDR)) {
        unsigned need = unsigned(dev->hard_header_len) + dev->needed_headroom;
        unsigned head = skb_headroom(skb);
        // Growth is rounded up to a multiple of 64: with 18 bytes needed and 2 present, 16 are
        // missing and (16 + 63) & ~63 gives 64. A cloned header is copied even with a delta of 0,
        // because it is about to be written.
        unsigned delta = need > head ? (need - head + 63) & ~63u : 0;
        if ((delta || skb_header_cloned(skb)) && pskb_expand_head(skb, int(delta), 0, GFP_ATOMIC))
            return -ENOMEM;
        auto* vhdr = static_cast<vlan_hdr*>(skb_push(skb, VLAN_HLEN));
        u16 vlan_tci = u16(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority));
        vhdr->h_vlan_TCI = cpu_to_be16(vlan_tci);
        // 802.3 and 802.2 frames carry their length instead of a type.
        vhdr->h_vlan_encapsulated_proto = cpu_to_be16(type != 0x0001 && type != 0x0004 ? type : u16(len));
        // To the real device the tag is part of the payload, so its header names the VLAN protocol
        // as type and the length grows by 4.
        skb->protocol = vlan->vlan_proto;
        type = be16_to_cpu(vlan->vlan_proto);
        vhdrlen = VLAN_HLEN;
        len += VLAN_HLEN;
    }
    // Has to be settled before the real device's create runs, which would otherwise fill in its
    // own address, and the two can differ.
    if (!saddr)
        saddr = dev->dev_addr;
    net_device* real_dev = vlan->real_dev;
    if (!real_dev->header_ops || !real_dev->header_ops->create)
        return 0;
    int rc = real_dev->header_ops->create(skb, real_dev, type, daddr, saddr, len);
    // A positive result is a header length and must include the tag, so 14 becomes 18. Zero and
    // negative results pass through unchanged.
    if (rc > 0)
        rc += int(vhdrlen);
    return rc;
}

u16 vlan_parse_protocol(const sk_buff* skb)
{
    const unsigned char* mac = skb_mac_header(skb);
    // The type field follows the two 6-byte addresses. If it names no VLAN protocol it is already
    // the answer.
    be16 proto = cpu_to_be16(get_unaligned_be16(mac + 12));
    if (!eth_type_vlan(proto))
        return u16(proto);
    // A set mac_len covers the tag as well, so taking off 4 gives the offset of the TCI: 18 leads
    // to 14. If mac_len is 0, the plain Ethernet header length of 14 is used.
    int depth = skb->mac_len ? int(skb->mac_len) - int(VLAN_HLEN) : int(ETH_HLEN);
    // A nonzero length below 4 would have made the depth negative, so it is refused before any
    // read.
    if (skb->mac_len && skb->mac_len < VLAN_HLEN) {
        WARN_ONCE(1, "vlan_parse_protocol: MAC header length %u", unsigned(skb->mac_len));
        return 0;
    }
    // Looks through up to seven stacked tags. If the seventh still announces another tag, or the
    // frame ends early, the result is 0. skb_copy_bits also reaches data outside the linear area.
    for (int i = 0; i < 7; i++) {
        vlan_hdr vh;
        int off = int(mac - skb->data) + depth;
        if (skb_copy_bits(skb, off, &vh, VLAN_HLEN) < 0)
            return 0;
        proto = vh.h_vlan_encapsulated_proto;
        if (!eth_type_vlan(proto))
            return u16(proto);
        depth += int(VLAN_HLEN);
    }
    return 0;
}

// ---- Transmit ----

int vlan_dev_hard_start_xmit(sk_buff* skb, net_device* dev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    // A frame whose header vlan_dev_hard_header built already carries the
    // tag inline; every other frame gets it out of band.
    if ((vlan->flags & VLAN_FLAG_REORDER_HDR) || get_unaligned_be16(skb->data + 12) != be16_to_cpu(vlan->vlan_proto)) {
        // VID 100 with an egress mapping to priority 5 gives 0xa064.
        u16 vlan_tci = u16(vlan->vlan_id | vlan_dev_get_egress_qos_mask(dev, skb->priority));
        __vlan_hwaccel_put_tag(skb, vlan->vlan_proto, vlan_tci);
    }
    skb->dev = vlan->real_dev;
    // Saved now because the frame is given away below and may be freed before the counters are
    // updated.
    unsigned int len = skb->len;
    // With interrupts off, an attached netpoll instance sends the frame instead of the normal
    // queue, and the function returns before the counters.
    if (unlikely(irqs_disabled()) && vlan->netpoll)
        return netpoll_send_skb(vlan->netpoll, skb);

    int ret = __dev_queue_xmit(skb, nullptr);
    vlan_pcpu_stats* st = this_cpu_ptr(vlan->vlan_pcpu_stats);
    // NET_XMIT_CN reports congestion but still counts as sent; every other result counts as a
    // drop. tx_dropped is outside the sequence count and is instead raised with interrupts off.
    if (likely(ret == NET_XMIT_SUCCESS || ret == NET_XMIT_CN)) {
        write_seqcount_begin(&st->syncp);
        st->tx_packets++;
        st->tx_bytes += len;
        write_seqcount_end(&st->syncp);
    } else {
        irq_save_guard irq;
        st->tx_dropped++;
    }
    return ret;
}

// ---- Device operations ----

int vlan_dev_init(net_device* dev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    net_device* real_dev = vlan->real_dev;

    netif_carrier_off(dev);
    // Inherits the real device's flags except those describing its own condition or role: up,
    // promiscuous, all-multicast, master and slave.
    dev->flags = real_dev->flags & ~(IFF_UP | IFF_PROMISC | IFF_ALLMULTI | IFF_MASTER | IFF_SLAVE);
    // The assignment replaces the whole state word, so carrier and dormancy now mirror the real
    // device and the present bit has to be set by hand.
    dev->state = (real_dev->state & ((1ul << LINK_STATE_NOCARRIER) | (1ul << LINK_STATE_DORMANT))) |
                 (1ul << LINK_STATE_PRESENT);
    // With bridge binding the carrier does not follow the real device: it starts off, and
    // vlan_dev_open and vlan_dev_stop leave it alone.
    if (vlan->flags & VLAN_FLAG_BRIDGE_BINDING)
        dev->state |= 1ul << LINK_STATE_NOCARRIER;

    dev->hw_features = VLAN_HW_FEATURES;
    if (real_dev->vlan_features & NETIF_F_HW_MACSEC)
        dev->hw_features |= NETIF_F_HW_MACSEC;
    // Starts with everything offered switched on; vlan_dev_fix_features cuts this down to what the
    // real device supports. LLTX makes the core call transmit without its queue lock, which fits
    // per-CPU counters and lock-free priority chains.
    dev->features |= dev->hw_features | NETIF_F_LLTX;
    netif_inherit_tso_max(dev, real_dev);
    if (dev->features & NETIF_F_VLAN_FEATURES)
        netdev_warn(real_dev, "VLAN features are set incorrectly.  Q-in-Q configurations may not work correctly.\n");
    dev->vlan_features = real_dev->vlan_features & ~NETIF_F_ALL_FCOE;
    dev->hw_enc_features = vlan_tnl_features(real_dev);
    dev->mpls_features = real_dev->mpls_features;
    dev->dev_id = real_dev->dev_id;

    // An address chosen beforehand is kept. Otherwise the real one is borrowed and marked
    // NET_ADDR_STOLEN, the mark vlan_dev_inherit_address checks for.
    if (is_zero_ether_addr(dev->dev_addr)) {
        eth_hw_addr_set(dev, real_dev->dev_addr);
        dev->addr_assign_type = NET_ADDR_STOLEN;
    }
    if (is_zero_ether_addr(dev->broadcast))
        memcpy(dev->broadcast, real_dev->broadcast, dev->addr_len);

    dev->hard_header_len = real_dev->hard_header_len;
    // Reserves room for the tag, so inserting it seldom forces a reallocation. The room adds up
    // when VLANs are stacked: two levels ask for 8 bytes more than the lowest device.
    dev->needed_headroom = u16(real_dev->needed_headroom + VLAN_HLEN);
    dev->needed_tailroom = real_dev->needed_tailroom;
    dev->dev.type = &vlan_type;

    vlan->vlan_pcpu_stats =
        static_cast<vlan_pcpu_stats*>(__alloc_percpu_gfp(sizeof(vlan_pcpu_stats), alignof(vlan_pcpu_stats), GFP_KERNEL));
    if (!vlan->vlan_pcpu_stats)
        return -ENOMEM;
    // Taken after the only step that can fail, so a failed init holds no reference. vlan_dev_free
    // drops it.
    dev_hold(real_dev);
    return 0;
}

// Only the egress chains go at unregistration; the counters and the reference to the real device
// last until vlan_dev_free.
void vlan_dev_uninit(net_device* dev) { vlan_dev_free_egress_priority(dev); }

void vlan_dev_free(net_device* dev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    // Runs as the priv_destructor, so the counters and the real device stay valid for as long as
    // the device itself can still be used.
    free_percpu(vlan->vlan_pcpu_stats);
    vlan->vlan_pcpu_stats = nullptr;
    dev_put(vlan->real_dev);
}

int vlan_dev_open(net_device* dev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    net_device* real_dev = vlan->real_dev;
    // Loose binding lets the VLAN device come up while the real device is down.
    if (!(real_dev->flags & IFF_UP) && !(vlan->flags & VLAN_FLAG_LOOSE_BINDING))
        return -ENETDOWN;
    // An equal address needs nothing, and a borrowed one is refreshed from the real device. Any
    // other goes on the real device's unicast list, since its filter would not accept frames for
    // that address otherwise.
    if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr) && !vlan_dev_inherit_address(dev, real_dev)) {
        int err = dev_uc_add(real_dev, dev->dev_addr);
        if (err < 0) {
            netif_carrier_off(dev);
            return err;
        }
    }
    memcpy(vlan->real_dev_addr, real_dev->dev_addr, ETH_ALEN);
    if (netif_carrier_ok(real_dev) && !(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_carrier_on(dev);
    return 0;
}

int vlan_dev_stop(net_device* dev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    net_device* real_dev = vlan->real_dev;
    // Takes back the addresses that vlan_dev_set_rx_mode and vlan_dev_open put on the real device.
    // The address test matches the one in open, so the real device's own address is never removed.
    dev_mc_unsync(real_dev, dev);
    dev_uc_unsync(real_dev, dev);
    if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr))
        dev_uc_del(real_dev, dev->dev_addr);
    if (!(vlan->flags & VLAN_FLAG_BRIDGE_BINDING))
        netif_carrier_off(dev);
    return 0;
}

int vlan_dev_set_mac_address(net_device* dev, void* p)
{
    net_device* real_dev = vlan_dev_priv_of(dev)->real_dev;
    const auto* addr = static_cast<const sockaddr*>(p);
    const auto* sa = reinterpret_cast<const u8*>(addr->sa_data);
    if (!is_valid_ether_addr(sa))
        return -EADDRNOTAVAIL;
    // While down, the device has no address on the real device's list, and vlan_dev_open will add
    // the new one. While up, the new address is added before the old one is deleted, so a failure
    // leaves the old one working. Addresses equal to the real device's are skipped both times.
    if (dev->flags & IFF_UP) {
        if (!ether_addr_equal(sa, real_dev->dev_addr)) {
            int err = dev_uc_add(real_dev, sa);
            if (err < 0)
                return err;
        }
        if (!ether_addr_equal(dev->dev_addr, real_dev->dev_addr))
            dev_uc_del(real_dev, dev->dev_addr);
    }
    eth_hw_addr_set(dev, sa);
    return 0;
}

void vlan_dev_change_rx_flags(net_device* dev, int change)
{
    net_device* real_dev = vlan_dev_priv_of(dev)->real_dev;
    // The real device keeps a count for each mode, so every flip here must add or remove exactly
    // one. change names the flags that flipped, and dev->flags already has their new values.
    if (change & IFF_ALLMULTI)
        dev_set_allmulti(real_dev, dev->flags & IFF_ALLMULTI ? 1 : -1);
    if (change & IFF_PROMISC)
        dev_set_promiscuity(real_dev, dev->flags & IFF_PROMISC ? 1 : -1);
}

void vlan_dev_set_rx_mode(net_device* dev)
{
    net_device* real_dev = vlan_dev_priv_of(dev)->real_dev;
    // Copies both address lists down to the real device, which does the actual filtering;
    // vlan_dev_stop withdraws them.
    dev_mc_sync(real_dev, dev);
    dev_uc_sync(real_dev, dev);
}

int vlan_dev_change_mtu(net_device* dev, int new_mtu)
{
    // The comparison is unsigned, so a negative MTU turns into a very large value instead of
    // slipping under the limit.
    if (unsigned(new_mtu) > vlan_real_dev_max_mtu(vlan_dev_priv_of(dev)->real_dev))
        return -ERANGE;
    WRITE_ONCE(dev->mtu, unsigned(new_mtu));
    return 0;
}

int vlan_dev_ioctl(net_device* dev, ifreq* ifr, int cmd)
{
    net_device* real_dev = vlan_dev_priv_of(dev)->real_dev;
    unsigned ucmd = unsigned(cmd);
    // Only the PHY register commands are passed down; the rest are refused without asking the real
    // device.
    if (ucmd != SIOCGMIIPHY && ucmd != SIOCGMIIREG && ucmd != SIOCSMIIREG)
        return -EOPNOTSUPP;
    const net_device_ops* ops = real_dev->netdev_ops;
    if (!netif_device_present(real_dev) || !ops->ndo_eth_ioctl)
        return -EOPNOTSUPP;
    // The driver works on a copy that carries the real device's name. Everything behind the name
    // is copied in, and copied back only on success, so the caller's request keeps its own name
    // and is unchanged after an error.
    ifreq ifrr;
    memset(ifrr.ifr_name, 0, sizeof ifrr.ifr_name);
    strscpy(ifrr.ifr_name, real_dev->name, IFNAMSIZ);
    constexpr size_t name_size = sizeof ifrr.ifr_name;
    memcpy(reinterpret_cast<char*>(&ifrr) + name_size, reinterpret_cast<const char*>(ifr) + name_size,
           sizeof ifrr - name_size);
    int err = ops->ndo_eth_ioctl(real_dev, &ifrr, cmd);
    if (!err)
        memcpy(reinterpret_cast<char*>(ifr) + name_size, reinterpret_cast<const char*>(&ifrr) + name_size,
               sizeof ifrr - name_size);
    return err;
}

int vlan_dev_neigh_setup(net_device* dev, void* pa)
{
    net_device* real_dev = vlan_dev_priv_of(dev)->real_dev;
    const net_device_ops* ops = real_dev->netdev_ops;
    // A real device without a handler, or one that is absent, needs no set-up, so this counts as
    // success.
    if (netif_device_present(real_dev) && ops->ndo_neigh_setup)
        return ops->ndo_neigh_setup(real_dev, pa);
    return 0;
}

void vlan_dev_get_stats64(net_device* dev, rtnl_link_stats64* stats)
{
    // One processor: the only record is the running one's.
    const vlan_pcpu_stats* p = per_cpu_ptr(vlan_stats(dev), 0);
    u64 rxp, rxb, rxm, txp, txb;
    unsigned start;
    // Repeats until no writer interfered, so that packet and byte counts belong together. The
    // locals keep values of an interrupted round out of stats.
    do {
        start = read_seqcount_begin(&p->syncp);
        rxp = p->rx_packets;
        rxb = p->rx_bytes;
        rxm = p->rx_multicast;
        txp = p->tx_packets;
        txb = p->tx_bytes;
    } while (read_seqcount_retry(&p->syncp, start));
    stats->rx_packets = rxp;
    stats->rx_bytes = rxb;
    stats->multicast = rxm;
    stats->tx_packets = txp;
    stats->tx_bytes = txb;
    // Read outside the loop because these two are single values that need not agree with the
    // others.
    stats->rx_errors = READ_ONCE(p->rx_errors);
    stats->tx_dropped = READ_ONCE(p->tx_dropped);
}

// Left empty: the device has no hardware of its own to poll, and its frames arrive through the
// real device.
void vlan_dev_poll_controller(net_device*) {}

int vlan_dev_netpoll_setup(net_device* dev, void*)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    auto* np = static_cast<netpoll*>(kzalloc(sizeof(netpoll), GFP_KERNEL));
    if (!np)
        return -ENOMEM;
    // Attached to the real device, which does the sending. The pointer is stored only after
    // success, so transmit cannot pick up an instance that is not ready.
    int err = __netpoll_setup(np, vlan->real_dev);
    if (err) {
        kfree(np);
        return err;
    }
    vlan->netpoll = np;
    return 0;
}

void vlan_dev_netpoll_cleanup(net_device* dev)
{
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    netpoll* np = vlan->netpoll;
    if (!np)
        return;
    // Cleared before the free so that transmit stops using the instance. With none attached the
    // function has already returned, so a repeated cleanup does nothing.
    vlan->netpoll = nullptr;
    __netpoll_free(np);
}

netdev_features_t vlan_dev_fix_features(net_device* dev, netdev_features_t features)
{
    net_device* real_dev = vlan_dev_priv_of(dev)->real_dev;
    netdev_features_t old_features = features;
    // What the real device can do for tagged frames and has switched on now. RXCSUM is let through
    // even if vlan_features does not name it, but still only while the real device has it on.
    netdev_features_t lower = netdev_intersect_features(real_dev->vlan_features | NETIF_F_RXCSUM, real_dev->features);
    // The VLAN device offers checksumming only as HW_CSUM, so a real device limited to IPv4 or
    // IPv6 is presented in that form too. Otherwise the user could lose control over the offload
    // here.
    if (lower & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM))
        lower |= NETIF_F_HW_CSUM;
    features = netdev_intersect_features(features, lower);
    // Software features come back from the original request, since the intersection may have
    // removed them. LLTX is forced on because it describes this driver and not the hardware.
    features |= old_features & VLAN_SOFT_FEATURES;
    features |= NETIF_F_LLTX;
    return features;
}

int vlan_dev_get_iflink(const net_device* dev) { return vlan_dev_priv_of(dev)->real_dev->ifindex; }

int vlan_dev_fill_forward_path(net_device_path_ctx* ctx, net_device_path* path)
{
    const net_device* dev = ctx->dev;
    vlan_dev_priv* vlan = vlan_dev_priv_of(dev);
    // A VLAN step records its VID and protocol.
    path->type = DEV_PATH_VLAN;
    // The VID takes the first two bytes of data and the protocol follows at byte 2, in network
    // order.
    memcpy(path->data, &vlan->vlan_id, sizeof vlan->vlan_id);
    memcpy(path->data + 2, &vlan->vlan_proto, sizeof vlan->vlan_proto);
    path->dev = dev;
    // The path walk goes on from the real device. A stack of VLANs therefore fills ctx->vlan from
    // the topmost device down, and a full array ends the walk with -ENOSPC.
    ctx->dev = vlan->real_dev;
    if (ctx->num_vlans >= int(sizeof ctx->vlan / sizeof ctx->vlan[0]))
        return -ENOSPC;
    ctx->vlan[ctx->num_vlans].id = vlan->vlan_id;
    ctx->vlan[ctx->num_vlans].proto = vlan->vlan_proto;
    ctx->num_vlans++;
    return 0;
}

int vlan_hwtstamp_get(net_device* dev, kernel_hwtstamp_config* cfg)
{
    return generic_hwtstamp_get_lower(vlan_dev_priv_of(dev)->real_dev, cfg);
}

int vlan_hwtstamp_set(net_device* dev, kernel_hwtstamp_config* cfg, netlink_ext_ack* extack)
{
    net_device* real_dev = vlan_dev_priv_of(dev)->real_dev;
    // Changing the settings affects every user of the real device, so it is refused from another
    // network namespace. Reading them is not restricted.
    if (dev_net(dev) != dev_net(real_dev))
        return -EOPNOTSUPP;
    return generic_hwtstamp_set_lower(real_dev, cfg, extack);
}

// ---- Ethtool ----

void vlan_ethtool_get_drvinfo(net_device*, ethtool_drvinfo* info)
{
    strscpy(info->driver, "802.1Q VLAN Support", sizeof info->driver);
    strscpy(info->version, "1.8", sizeof info->version);
    strscpy(info->fw_version, "N/A", sizeof info->fw_version);
}

int vlan_ethtool_get_link_ksettings(net_device* dev, ethtool_link_ksettings* cmd)
{
    // A VLAN device has no link of its own, so speed and duplex are those of the real device.
    return __ethtool_get_link_ksettings(vlan_dev_priv_of(dev)->real_dev, cmd);
}

int vlan_ethtool_get_ts_info(net_device* dev, ethtool_ts_info* info)
{
    net_device* real_dev = vlan_dev_priv_of(dev)->real_dev;
    // A time-stamping PHY answers for the real device, then its driver.
    auto* phydev = static_cast<phy_device*>(real_dev->phydev);
    if (phydev && phydev->mii_ts && phydev->mii_ts->ts_info)
        return phydev->mii_ts->ts_info(phydev->mii_ts, info);
    const ethtool_ops* ops = real_dev->ethtool_ops;
    if (ops && ops->get_ts_info)
        return ops->get_ts_info(real_dev, info);
    // Neither the PHY nor the driver answered, so only software receive stamps are reported; a
    // phc_index of -1 means there is no hardware clock.
    info->so_timestamping = SOF_TIMESTAMPING_RX_SOFTWARE | SOF_TIMESTAMPING_SOFTWARE;
    info->phc_index = -1;
    return 0;
}

ORVEK_C_END

namespace {

constinit const header_ops vlan_header_ops = {
    .create = vlan_dev_hard_header,
    .parse = eth_header_parse,
    .parse_protocol = vlan_parse_protocol,
};

constinit const net_device_ops vlan_netdev_ops = {
    .ndo_init = vlan_dev_init,
    .ndo_uninit = vlan_dev_uninit,
    .ndo_open = vlan_dev_open,
    .ndo_stop = vlan_dev_stop,
    .ndo_start_xmit = vlan_dev_hard_start_xmit,
    .ndo_change_rx_flags = vlan_dev_change_rx_flags,
    .ndo_set_rx_mode = vlan_dev_set_rx_mode,
    .ndo_set_mac_address = vlan_dev_set_mac_address,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_eth_ioctl = vlan_dev_ioctl,
    .ndo_change_mtu = vlan_dev_change_mtu,
    .ndo_neigh_setup = vlan_dev_neigh_setup,
    .ndo_get_stats64 = vlan_dev_get_stats64,
    .ndo_poll_controller = vlan_dev_poll_controller,
    .ndo_netpoll_setup = vlan_dev_netpoll_setup,
    .ndo_netpoll_cleanup = vlan_dev_netpoll_cleanup,
    .ndo_fix_features = vlan_dev_fix_features,
    .ndo_get_iflink = vlan_dev_get_iflink,
    .ndo_fill_forward_path = vlan_dev_fill_forward_path,
    .ndo_hwtstamp_get = vlan_hwtstamp_get,
    .ndo_hwtstamp_set = vlan_hwtstamp_set,
};

constinit const ethtool_ops vlan_ethtool_ops = {
    .get_drvinfo = vlan_ethtool_get_drvinfo,
    .get_link = ethtool_op_get_link,
    .get_ts_info = vlan_ethtool_get_ts_info,
    .get_link_ksettings = vlan_ethtool_get_link_ksettings,
};

}  // namespace

ORVEK_C_BEGIN

void vlan_setup(net_device* dev)
{
    // Must come first, as the lines below override several of the Ethernet defaults it sets.
    ether_setup(dev);
    // IFF_UNICAST_FLT says extra unicast addresses are handled, through vlan_dev_set_rx_mode, so
    // the core need not fall back to promiscuous mode. IFF_NO_QUEUE avoids a second queue in front
    // of the real device's.
    dev->priv_flags |= IFF_802_1Q_VLAN | IFF_UNICAST_FLT | IFF_NO_QUEUE;
    // Transmit rewrites the sk_buff's device and tag, so a sender must not share it. The route
    // entry has to stay attached because the real device may still need it.
    dev->priv_flags &= ~(IFF_TX_SKB_SHARING | IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    dev->netdev_ops = &vlan_netdev_ops;
    dev->header_ops = &vlan_header_ops;
    // The core frees the net_device itself after vlan_dev_free has released what hangs off it.
    dev->needs_free_netdev = true;
    dev->priv_destructor = vlan_dev_free;
    dev->ethtool_ops = &vlan_ethtool_ops;
    dev->macsec_ops = &vlan_macsec_ops;
    // Opens the range fully; the effective upper limit depends on the real device and is checked
    // in vlan_dev_change_mtu.
    dev->min_mtu = 0;
    dev->max_mtu = 65535;
    // Zero means not set: ether_setup filled in the Ethernet broadcast address, and vlan_dev_init
    // copies the real device's only over a zero one.
    memset(dev->broadcast, 0, ETH_ALEN);
}

ORVEK_C_END

}  // namespace orvek
