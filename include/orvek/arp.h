// ARP: the IPv4 neighbour table (arp_tbl) with its hash, constructor and
// operation records, the ARP packet format with its builder, senders and
// receive path, and the table's ioctls and /proc/net/arp.
//
// Locking: the table itself follows the neighbour engine's rules
// (neighbour.h). The receive path runs in softirq context under RCU; the
// ioctls and the device notifier run under RTNL.
#pragma once

#include <orvek/compiler.h>
#include <orvek/neighbour.h>
#include <orvek/netdevice.h>
#include <orvek/types.h>

namespace orvek {

struct dst_entry;
struct net;
struct sock;

constexpr int ARPOP_REQUEST = 1;
constexpr int ARPOP_REPLY = 2;
constexpr int ETH_P_ARP = 0x0806;

// Hardware types the ARP code distinguishes.
constexpr u16 ARPHRD_NETROM = 0;
constexpr u16 ARPHRD_AX25 = 3;
constexpr u16 ARPHRD_IEEE802 = 6;
constexpr u16 ARPHRD_DLCI = 15;
constexpr u16 ARPHRD_IEEE1394 = 24;
constexpr u16 ARPHRD_INFINIBAND = 32;
constexpr u16 ARPHRD_TUNNEL = 768;   // IPv4 in IPv4
constexpr u16 ARPHRD_TUNNEL6 = 769;  // IPv6 in IPv6
constexpr u16 ARPHRD_SIT = 776;      // IPv6 in IPv4
constexpr u16 ARPHRD_IPGRE = 778;
constexpr u16 ARPHRD_NONE = 0xfffe;  // no link-layer header
constexpr u16 ARPHRD_FDDI = 774;

// The fixed head of an ARP packet; the addresses follow it.
struct arphdr {
    be16 ar_hrd;  // hardware type
    be16 ar_pro;  // protocol type
    u8 ar_hln;    // hardware address length
    u8 ar_pln;    // protocol address length (4)
    be16 ar_op;   // ARPOP_REQUEST or ARPOP_REPLY
};
static_assert(sizeof(arphdr) == 8);

// The packet length on a device: 2 * (H + 8), or H + 16 on IEEE 1394
// devices, which carry no target hardware address.
inline int arp_hdr_len(const net_device* dev)
{
    return dev->type == ARPHRD_IEEE1394 ? int(dev->addr_len) + 16 : 2 * (int(dev->addr_len) + 8);
}
inline arphdr* arp_hdr(const sk_buff* skb) { return reinterpret_cast<arphdr*>(skb_network_header(skb)); }

// The user-space ARP request record of SIOCSARP, SIOCDARP and SIOCGARP.
struct arp_sockaddr {
    u16 sa_family;
    char sa_data[14];
};
struct arpreq {
    arp_sockaddr arp_pa;  // AF_INET: port (2), address (4, network order), padding
    arp_sockaddr arp_ha;  // family = hardware type, then the address
    int arp_flags;
    arp_sockaddr arp_netmask;
    char arp_dev[16];
};
static_assert(sizeof(arpreq) == 68);

constexpr int ATF_COM = 0x02;      // the hardware address is valid
constexpr int ATF_PERM = 0x04;     // permanent entry
constexpr int ATF_PUBL = 0x08;     // published: a proxy entry or the proxy-ARP switch
constexpr int ATF_NETMASK = 0x20;  // the netmask is given
constexpr int ATF_DONTPUB = 0x40;  // do not publish

ORVEK_C_BEGIN
// The table of every namespace: family 2, key the IPv4 address.
extern neigh_table arp_tbl;

// The key hash: (key XOR device address) times the first seed.
u32 arp_hash(const void* pkey, const net_device* dev, const u32* hash_rnd);

// Writes the link-layer group address of an IPv4 multicast address into
// haddr (room for 32 bytes); dir non-zero accepts the device broadcast
// address on types without a mapping. 0 or -EINVAL.
int arp_mc_map(be32 addr, u8* haddr, net_device* dev, int dir);

// Removes the device's entry for the address; without force a valid entry
// stays. 0, the final update's result, or -ENXIO when there is none.
int arp_invalidate(net_device* dev, be32 ip, bool force);

// Drops every ARP entry of the device.
void arp_ifdown(net_device* dev);

// Builds an ARP packet (null hardware addresses: the device broadcast as
// destination, the device's own as source, zeros as target); null on
// failure.
sk_buff* arp_create(int type, int ptype, be32 dest_ip, net_device* dev, be32 src_ip, const unsigned char* dest_hw,
                    const unsigned char* src_hw, const unsigned char* target_hw);
// Sends a built packet through the ARP output hook to the device queue.
void arp_xmit(sk_buff* skb);
// Builds and sends one ARP packet; nothing on a no-ARP device.
void arp_send(int type, int ptype, be32 dest_ip, net_device* dev, be32 src_ip, const unsigned char* dest_hw,
              const unsigned char* src_hw, const unsigned char* target_hw);
// As arp_send, with a new reference to dst attached to the packet.
void arp_send_dst(int type, int ptype, be32 dest_ip, net_device* dev, be32 src_ip, const unsigned char* dest_hw,
                  const unsigned char* src_hw, const unsigned char* target_hw, dst_entry* dst);

// The EtherType 0x0806 handler: NET_RX_SUCCESS or NET_RX_DROP.
int arp_rcv(sk_buff* skb, net_device* dev, packet_type* pt, net_device* orig_dev);
// The ARP state machine for one received packet; consumes it.
int arp_process(struct net* net, struct sock* sk, sk_buff* skb);
// The proxy queue's re-delivery of a delayed request.
void parp_redo(sk_buff* skb);

// SIOCSARP, SIOCDARP, SIOCGARP with the user's arpreq: 0 or an error.
int arp_ioctl(struct net* net, unsigned int cmd, void __user* arg);

// Boot-time start-up: the table, the packet handler, /proc/net/arp, the
// default sysctls and the device notifier.
void arp_init();
ORVEK_C_END

// Under RCU: the entry for a next hop on the device without a reference
// (loopback and point-to-point devices keep one entry, under key 0).
inline neighbour* __ipv4_neigh_lookup_noref(net_device* dev, u32 key)
{
    if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
        key = 0;
    neigh_hash_set* nht = rcu_dereference(arp_tbl.hash_set);
    u32 hash = arp_hash(&key, dev, nht->seeds) >> (32 - nht->shift);
    for (neighbour* n = rcu_dereference(nht->buckets[hash]); n; n = rcu_dereference(n->chain_next))
        if (n->device == dev && *reinterpret_cast<const u32*>(n->key) == key)
            return n;
    return nullptr;
}

// The entry with a reference, or null.
inline neighbour* __ipv4_neigh_lookup(net_device* dev, u32 key)
{
    rcu_read_lock();
    neighbour* n = __ipv4_neigh_lookup_noref(dev, key);
    if (n && !refcount_inc_not_zero(&n->refs))
        n = nullptr;
    rcu_read_unlock();
    return n;
}

}  // namespace orvek
