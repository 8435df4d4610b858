// The Ethernet link layer of the device core: classification of received
// frames, the Ethernet header operations, MAC address checks and changes,
// and the defaults of Ethernet devices.
#include <orvek/dsa.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/export.h>
#include <orvek/flow_dissector.h>
#include <orvek/gro.h>
#include <orvek/init.h>
#include <orvek/neighbour.h>
#include <orvek/nvmem-consumer.h>
#include <orvek/of_net.h>
#include <orvek/property.h>
#include <orvek/rcupdate.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

const ethhdr* eth_hdr(const sk_buff* skb) { return reinterpret_cast<const ethhdr*>(skb_mac_header(skb)); }

}  // namespace

be16 eth_type_trans(sk_buff* skb, net_device* dev)
{
    skb->dev = dev;
    if (dev->rx_frame_hook)
        dev->rx_frame_hook(dev, skb);
    skb_reset_mac_header(skb);
    const ethhdr* eth = eth_hdr(skb);
    if (skb->len >= ETH_HLEN)
        skb_pull(skb, ETH_HLEN);

    if (!ether_addr_equal(eth->h_dest, dev->dev_addr)) {
        if (is_multicast_ether_addr(eth->h_dest))
            skb->pkt_type = ether_addr_equal(eth->h_dest, dev->broadcast) ? PACKET_BROADCAST : PACKET_MULTICAST;
        else
            skb->pkt_type = PACKET_OTHERHOST;
    }
    if (netdev_uses_dsa(dev))
        return cpu_to_be16(ETH_P_XDSA);
    if (be16_to_cpu(eth->h_proto) >= ETH_P_802_3_MIN)
        return eth->h_proto;
    // A length: raw 802.3 frames start with 0xFFFF where the LLC header
    // would be; anything else, or nothing readable, is 802.2 LLC.
    u8 llc[2];
    if (skb_copy_bits(skb, 0, llc, 2) == 0 && llc[0] == 0xff && llc[1] == 0xff)
        return cpu_to_be16(ETH_P_802_3);
    return cpu_to_be16(ETH_P_802_2);
}

int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
               unsigned int len)
{
    auto* eth = static_cast<ethhdr*>(skb_push(skb, ETH_HLEN));
    if (type != ETH_P_802_3 && type != ETH_P_802_2)
        eth->h_proto = cpu_to_be16(type);
    else
        eth->h_proto = cpu_to_be16(u16(len));
    memcpy(eth->h_source, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    // Without a destination only devices that resolve no addresses have a
    // whole header; the others wait for the neighbour layer.
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        memset(eth->h_dest, 0, ETH_ALEN);
        return ETH_HLEN;
    }
    return -int(ETH_HLEN);
}

int eth_header_parse(const sk_buff* skb, unsigned char* haddr)
{
    memcpy(haddr, eth_hdr(skb)->h_source, ETH_ALEN);
    return ETH_ALEN;
}

u16 eth_header_parse_protocol(const sk_buff* skb) { return u16(eth_hdr(skb)->h_proto); }

// The header sits at the end of the cache's first 16-byte block.
int eth_header_cache(const neighbour* neigh, hh_cache* hh, u16 type)
{
    if (type == ETH_P_802_3)
        return -1;  // raw 802.3 frames carry their length, never cached
    auto* eth = reinterpret_cast<ethhdr*>(hh->hh_data + HH_DATA_MOD - ETH_HLEN);
    const net_device* dev = neigh->device;
    eth->h_proto = cpu_to_be16(type);
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
    // Readers test the length first, so it is written after the bytes.
    smp_store_release(&hh->hh_len, ETH_HLEN);
    return 0;
}

void eth_header_cache_update(hh_cache* hh, const net_device*, const unsigned char* haddr)
{
    memcpy(hh->hh_data + HH_DATA_MOD - ETH_HLEN, haddr, ETH_ALEN);
}

constinit const header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
    .parse_protocol = eth_header_parse_protocol,
};

int eth_validate_addr(net_device* dev)
{
    return is_valid_ether_addr(dev->dev_addr) ? 0 : -EADDRNOTAVAIL;
}

// The socket address: a 16-bit family, then the address bytes.
namespace {
const u8* sockaddr_data(const void* p) { return static_cast<const u8*>(p) + 2; }
}  // namespace

int eth_prepare_mac_addr_change(net_device* dev, void* p)
{
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr(sockaddr_data(p)))
        return -EADDRNOTAVAIL;
    return 0;
}

void eth_commit_mac_addr_change(net_device* dev, void* p) { eth_hw_addr_set(dev, sockaddr_data(p)); }

int eth_mac_addr(net_device* dev, void* p)
{
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0)
        return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}

void ether_setup(net_device* dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->min_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    memset(dev->broadcast, 0xff, ETH_ALEN);
}

net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", NET_NAME_ENUM, ether_setup, txqs, rxqs);
}

ssize_t sysfs_format_mac(char* buf, const unsigned char* addr, int len)
{
    return sysfs_emit(buf, "%*phC\n", len, addr);
}

u32 eth_get_headlen(const net_device* dev, const void* data, u32 len)
{
    if (len < ETH_HLEN)
        return len;
    const auto* eth = static_cast<const unsigned char*>(data);
    be16 proto;
    memcpy(&proto, eth + 12, 2);
    flow_keys_basic keys;
    if (!skb_flow_dissect_flow_keys_basic(dev_net(dev), nullptr, &keys, data, proto, ETH_HLEN, int(len),
                                          FLOW_DISSECTOR_F_PARSE_1ST_FRAG))
        return keys.control.thoff > ETH_HLEN ? keys.control.thoff : u32(ETH_HLEN);
    u32 poff = __skb_get_poff(nullptr, data, &keys, int(len));
    return poff < len ? poff : len;
}

int fwnode_get_mac_address(const fwnode_handle* fwnode, char* addr)
{
    static const char* const names[] = {"mac-address", "local-mac-address", "address"};
    for (const char* name : names) {
        u8 mac[ETH_ALEN];
        if (fwnode_property_read_u8_array(fwnode, name, mac, ETH_ALEN) == 0 && is_valid_ether_addr(mac)) {
            memcpy(addr, mac, ETH_ALEN);
            return 0;
        }
    }
    return -ENOENT;
}

int nvmem_get_mac_address(device* dev, void* addrbuf)
{
    return nvmem_cell_mac_address(nvmem_cell_get(dev, "mac-address"), addrbuf);
}

int nvmem_cell_mac_address(nvmem_cell* cell, void* addrbuf)
{
    if (IS_ERR(cell))
        return int(PTR_ERR(cell));
    size_t len = 0;
    void* mac = nvmem_cell_read(cell, &len);
    nvmem_cell_put(cell);
    if (IS_ERR(mac))
        return int(PTR_ERR(mac));
    int ret = -EINVAL;
    if (len == ETH_ALEN && is_valid_ether_addr(static_cast<const u8*>(mac))) {
        memcpy(addrbuf, mac, ETH_ALEN);
        ret = 0;
    }
    kfree(mac);
    return ret;
}

int device_get_mac_address(device* dev, char* addr)
{
    int ret = fwnode_get_mac_address(__dev_fwnode(dev), addr);
    if (ret)
        ret = nvmem_get_mac_address(dev, addr);
    return ret;
}

int device_get_ethdev_address(device* dev, net_device* netdev)
{
    u8 addr[ETH_ALEN];
    int ret = device_get_mac_address(dev, reinterpret_cast<char*>(addr));
    if (!ret)
        eth_hw_addr_set(netdev, addr);
    return ret;
}

// The platform's own built-in address: boards of this system have none.
const u8* arch_get_platform_mac_address()
{
    return nullptr;
}

int eth_platform_get_mac_address(device* dev, u8* mac_addr)
{
    if (of_get_mac_address(dev->of_node, mac_addr) == 0)
        return 0;
    const u8* addr = arch_get_platform_mac_address();
    if (!addr)
        return -ENODEV;
    memcpy(mac_addr, addr, ETH_ALEN);
    return 0;
}

int platform_get_ethdev_address(device* dev, net_device* netdev)
{
    u8 addr[ETH_ALEN];
    int ret = eth_platform_get_mac_address(dev, addr);
    if (!ret)
        eth_hw_addr_set(netdev, addr);
    return ret;
}

// ---- Receive offload of tunnelled Ethernet (type 0x6558) ----------------------------------

sk_buff* eth_gro_receive(list_head* head, sk_buff* skb)
{
    unsigned int off_eth = skb_gro_offset(skb);
    unsigned int hlen = off_eth + ETH_HLEN;
    const ethhdr* eh;
    if (!skb_gro_header_hard(skb, hlen)) {
        eh = static_cast<const ethhdr*>(skb_gro_header_fast(skb, off_eth));
    } else {
        eh = static_cast<const ethhdr*>(skb_gro_header(skb, hlen, off_eth));
        if (!eh) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
    }
    // Held frames of another inner header are another flow.
    for (sk_buff& p : list_entries<&sk_buff::list>(head)) {
        if (!NAPI_GRO_CB(&p)->same_flow)
            continue;
        if (memcmp(p.data + off_eth, eh, ETH_HLEN) != 0)
            NAPI_GRO_CB(&p)->same_flow = 0;
    }
    be16 type = eh->h_proto;
    packet_offload* ptype;
    {
        rcu_read_guard rcu;
        ptype = gro_find_receive_by_type(type);
    }
    if (!ptype) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    skb_gro_pull(skb, ETH_HLEN);
    if (NAPI_GRO_CB(skb)->csum_valid)
        NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(eh, int(ETH_HLEN), 0));
    // Nested tunnels end at a fixed depth.
    if (++NAPI_GRO_CB(skb)->recursion_counter == 15) {
        NAPI_GRO_CB(skb)->flush = 1;
        return nullptr;
    }
    return ptype->callbacks.gro_receive(head, skb);
}

int eth_gro_complete(sk_buff* skb, int nhoff)
{
    const auto* eh = reinterpret_cast<const ethhdr*>(skb->data + nhoff);
    be16 type = eh->h_proto;
    if (skb->encapsulation)
        skb->inner_mac_header = u16(skb->data + nhoff - skb->head);
    packet_offload* ptype;
    {
        rcu_read_guard rcu;
        ptype = gro_find_complete_by_type(type);
    }
    if (!ptype)
        return -ENOSYS;
    return ptype->callbacks.gro_complete(skb, nhoff + int(ETH_HLEN));
}

namespace {

constinit packet_offload eth_packet_offload = {
    .type = cpu_to_be16(ETH_P_TEB),
    .priority = 10,
    .callbacks = {.gro_receive = eth_gro_receive, .gro_complete = eth_gro_complete},
    .list = {nullptr, nullptr},
};

int eth_offload_init()
{
    dev_add_offload(&eth_packet_offload);
    return 0;
}

}  // namespace

fs_initcall(eth_offload_init);

EXPORT_SYMBOL(ether_setup);
EXPORT_SYMBOL(eth_mac_addr);
EXPORT_SYMBOL(eth_validate_addr);
EXPORT_SYMBOL(eth_type_trans);

}  // namespace orvek
