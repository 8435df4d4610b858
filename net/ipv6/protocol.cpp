// The IPv6 protocol and offload tables: 256 slots each, indexed by
// next-header value, changed only by compare-and-exchange and read under
// RCU. A second registration of a taken slot fails without touching it;
// removal clears the slot only when it holds the caller's record and then
// waits for a grace period, so that no receive path still uses the record
// when the caller frees it. The receive records of the extension headers
// are registered here too (their handlers live with the headers' parsers).
#include <orvek/atomic.h>
#include <orvek/dst.h>
#include <orvek/export.h>
#include <orvek/ip.h>
#include <orvek/ipv6.h>
#include <orvek/netdevice.h>

namespace orvek {

const inet6_protocol* inet6_protos[256];
const net_offload* inet6_offloads[256];

int inet6_add_protocol(const inet6_protocol* prot, unsigned char protocol)
{
    return proto_slot_add(&inet6_protos[protocol], prot);
}

int inet6_del_protocol(const inet6_protocol* prot, unsigned char protocol)
{
    return proto_slot_del(&inet6_protos[protocol], prot);
}

int inet6_add_offload(const net_offload* prot, unsigned char protocol)
{
    return proto_slot_add(&inet6_offloads[protocol], prot);
}

int inet6_del_offload(const net_offload* prot, unsigned char protocol)
{
    return proto_slot_del(&inet6_offloads[protocol], prot);
}

// ---- The extension headers' receive records ----

namespace {

const inet6_protocol rthdr_protocol = {ipv6_rthdr_rcv, nullptr, INET6_PROTO_NOPOLICY};
const inet6_protocol destopt_protocol = {ipv6_destopt_rcv, nullptr, INET6_PROTO_NOPOLICY};
// No next header: the packet ends here, without an error to the sender.
const inet6_protocol nodata_protocol = {dst_discard, nullptr, INET6_PROTO_NOPOLICY};

}  // namespace

int ipv6_exthdrs_init()
{
    int ret = inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST);
    if (ret)
        goto out_rthdr;
    ret = inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE);
    if (ret)
        goto out_destopt;
    return 0;
out_destopt:
    inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
    inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
    return ret;
}

void ipv6_exthdrs_exit()
{
    inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
    inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
    inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

EXPORT_SYMBOL(inet6_offloads);
EXPORT_SYMBOL(inet6_protos);

}  // namespace orvek
