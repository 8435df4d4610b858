// ARP's private helpers: the headroom of its packets and the route
// classification the receive path asks for.
#pragma once

#include <orvek/netdevice.h>
#include <orvek/types.h>

namespace orvek {

// The link-layer headroom reserved in a packet built for dev: the header
// and the needed headroom rounded down to 16 bytes, plus 16.
inline int arp_ll_reserved_space(const net_device* dev)
{
    return ((int(dev->hard_header_len) + int(dev->needed_headroom)) & ~15) + 16;
}

// The namespace's /proc/net/arp and the device notifier (arp_proc.cpp).
int arp_netdev_event(notifier_block* nb, unsigned long event, void* ptr);

}  // namespace orvek
