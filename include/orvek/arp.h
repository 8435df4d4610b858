// The ARP calls the IPv4 device code makes: flushing a device's entries and
// sending an ARP packet.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;

constexpr int ARPOP_REQUEST = 1;
constexpr int ARPOP_REPLY = 2;
constexpr int ETH_P_ARP = 0x0806;

ORVEK_C_BEGIN
// Drops every ARP entry of the device.
void arp_ifdown(net_device* dev);
// Sends one ARP packet of that operation (null hardware addresses: the
// broadcast target, the device's own source).
void arp_send(int type, int ptype, be32 dest_ip, net_device* dev, be32 src_ip, const unsigned char* dest_hw,
              const unsigned char* src_hw, const unsigned char* target_hw);
ORVEK_C_END

}  // namespace orvek
