// TODO(interim): the ARP table and its packets come with ARP; until then no
// device has ARP entries to flush and nothing is sent.
#include <orvek/arp.h>

namespace orvek {

void arp_ifdown(net_device*) {}

void arp_send(int, int, be32, net_device*, be32, const unsigned char*, const unsigned char*, const unsigned char*) {}

}  // namespace orvek
