// Ethernet devices: the 14-byte header, address checks, receive
// classification, the Ethernet header operations and device defaults.
#pragma once

#include <orvek/compiler.h>
#include <orvek/netdevice.h>
#include <orvek/string.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct fwnode_handle;
struct nvmem_cell;
struct neighbour;
struct hh_cache;

constexpr unsigned ETH_ALEN = 6;
constexpr unsigned ETH_HLEN = 14;
constexpr unsigned ETH_DATA_LEN = 1500;
constexpr unsigned ETH_MIN_MTU = 68;
// Type-or-length values from here on are EtherTypes, below are lengths.
constexpr u16 ETH_P_802_3_MIN = 0x0600;
constexpr u16 ETH_P_802_3 = 0x0001;
constexpr u16 ETH_P_802_2 = 0x0004;
constexpr u16 ETH_P_XDSA = 0x00F8;
constexpr u16 ETH_P_TEB = 0x6558;
constexpr u16 ETH_P_IP = 0x0800;
constexpr u16 ETH_P_SNAP = 0x0005;
constexpr u16 ETH_P_RARP = 0x8035;
constexpr u16 ETH_P_IPV6 = 0x86DD;
constexpr u16 ETH_P_MPLS_UC = 0x8847;
constexpr u16 ETH_P_MPLS_MC = 0x8848;
constexpr u16 ARPHRD_ETHER = 1;
constexpr u16 ARPHRD_LOOPBACK = 772;

struct ethhdr {
    unsigned char h_dest[ETH_ALEN];
    unsigned char h_source[ETH_ALEN];
    be16 h_proto;
} __attribute__((packed));
static_assert(sizeof(ethhdr) == ETH_HLEN);

inline bool is_zero_ether_addr(const u8* addr)
{
    return !(addr[0] | addr[1] | addr[2] | addr[3] | addr[4] | addr[5]);
}
inline bool is_multicast_ether_addr(const u8* addr) { return addr[0] & 0x01; }
inline bool is_unicast_ether_addr(const u8* addr) { return !is_multicast_ether_addr(addr); }
inline bool is_broadcast_ether_addr(const u8* addr)
{
    return (addr[0] & addr[1] & addr[2] & addr[3] & addr[4] & addr[5]) == 0xff;
}
inline bool is_valid_ether_addr(const u8* addr) { return !is_multicast_ether_addr(addr) && !is_zero_ether_addr(addr); }
// Byte by byte in line: a frame's addresses have no alignment to rely on,
// and a call to memcmp costs more than the six loads it would save.
inline bool ether_addr_equal(const u8* a, const u8* b)
{
    return !((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3]) | (a[4] ^ b[4]) | (a[5] ^ b[5]));
}
inline void eth_hw_addr_set(net_device* dev, const u8* addr) { dev_addr_mod(dev, 0, addr, ETH_ALEN); }

ORVEK_C_BEGIN
extern const header_ops eth_header_ops;

// The protocol of a received frame in network order; sets the buffer's
// device, MAC header and packet type and pulls the header.
be16 eth_type_trans(sk_buff* skb, net_device* dev);
int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
               unsigned int len);
int eth_header_parse(const sk_buff* skb, unsigned char* haddr);
u16 eth_header_parse_protocol(const sk_buff* skb);
// The header cache of a neighbour entry: -1 for raw 802.3 frames, else 0.
int eth_header_cache(const neighbour* neigh, hh_cache* hh, u16 type);
// Rewrites the cached destination; the cache's write lock is held.
void eth_header_cache_update(hh_cache* hh, const net_device* dev, const unsigned char* haddr);
// 0, or -EADDRNOTAVAIL when the device address is not a valid one.
int eth_validate_addr(net_device* dev);
// -EBUSY on a running device that may not change its address live,
// -EADDRNOTAVAIL for an invalid address, else 0.
int eth_prepare_mac_addr_change(net_device* dev, void* p);
void eth_commit_mac_addr_change(net_device* dev, void* p);
int eth_mac_addr(net_device* dev, void* p);
void ether_setup(net_device* dev);
net_device* alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs);
// An Ethernet device freed when dev's driver detaches; null on failure.
net_device* devm_alloc_etherdev_mqs(device* dev, int sizeof_priv, unsigned int txqs, unsigned int rxqs);
ssize_t sysfs_format_mac(char* buf, const unsigned char* addr, int len);
// The length of the headers at the start of a linear frame of len bytes
// (what a driver copies into the head): up to the payload when the headers
// parse, up to where parsing stopped (at least the Ethernet header) when
// not, len for a frame shorter than an Ethernet header.
u32 eth_get_headlen(const net_device* dev, const void* data, u32 len);
// The first valid of "mac-address", "local-mac-address" and "address";
// -ENOENT when none.
int fwnode_get_mac_address(const fwnode_handle* fwnode, char* addr);
// The device's "mac-address" memory cell: its read or look-up error,
// -EINVAL for a cell that is not one valid address, else 0.
int nvmem_get_mac_address(device* dev, void* addrbuf);
// The same for a cell already looked up (or the look-up's error pointer);
// the cell is released.
int nvmem_cell_mac_address(nvmem_cell* cell, void* addrbuf);
// The firmware node's address, else the memory cell's.
int device_get_mac_address(device* dev, char* addr);
// The same, made the network device's address on success.
int device_get_ethdev_address(device* dev, net_device* netdev);
// The platform's built-in address: none on these boards.
const u8* arch_get_platform_mac_address();
// The address of the device's tree node, else the platform's; -ENODEV when
// neither has one.
int eth_platform_get_mac_address(device* dev, u8* mac_addr);
// The same, made the network device's address on success.
int platform_get_ethdev_address(device* dev, net_device* netdev);
// The receive offload of tunnelled Ethernet: the inner header matched
// against held frames and handed to its type's offload (flushed without
// one, or past 14 levels of nesting), and the completion at the inner
// network header; -ENOSYS for a type without a completion.
sk_buff* eth_gro_receive(list_head* head, sk_buff* skb);
int eth_gro_complete(sk_buff* skb, int nhoff);
ORVEK_C_END

inline net_device* alloc_etherdev(int sizeof_priv) { return alloc_etherdev_mqs(sizeof_priv, 1, 1); }

}  // namespace orvek
