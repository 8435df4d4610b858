// The IPv4 protocol and offload tables: 256 slots each, indexed by the
// header's protocol byte. Slots change only by compare-and-exchange, so two
// registrations of one number cannot both succeed; readers load a slot once
// under RCU, and removal waits for them before the caller may free what the
// record points to.
#include <orvek/atomic.h>
#include <orvek/export.h>
#include <orvek/ip.h>

namespace orvek {

const net_protocol* inet_protos[256];
const net_offload* inet_offloads[256];

int inet_add_protocol(const net_protocol* prot, unsigned char protocol)
{
    return proto_slot_add(&inet_protos[protocol], prot);
}

int inet_del_protocol(const net_protocol* prot, unsigned char protocol)
{
    return proto_slot_del(&inet_protos[protocol], prot);
}

int inet_add_offload(const net_offload* prot, unsigned char protocol)
{
    return proto_slot_add(&inet_offloads[protocol], prot);
}

int inet_del_offload(const net_offload* prot, unsigned char protocol)
{
    return proto_slot_del(&inet_offloads[protocol], prot);
}

EXPORT_SYMBOL(inet_protos);
EXPORT_SYMBOL(inet_offloads);

}  // namespace orvek
