// Bytes as frames received on the ports of a bridge with STP on (its ports
// forwarding once the forward delay passed at start-up), a static FDB entry
// on one port and a learned one on another, and port flags the input
// chooses: link-local rules, locked ports and MAB, hairpin, isolation,
// unicast flooding and BPDU filter all meet arbitrary frames and BPDUs.
// Multicast snooping runs as querier with IGMPv3 and MLDv2 (source
// filtering), port 3 has fast leave, so IGMP, MLD, PIM and router
// discovery frames reach the reports, queries and record handlers, with
// host tracking on the fast-leave port. Port 2 suppresses ARP and ND and
// the bridge knows the host learned behind it (10.0.0.2, 2001:db8::2), so
// ARP requests and neighbour solicitations are answered from its tables;
// port 1 has proxy ARP for wireless; port 3 has the wake-up call, so echo
// replies to the bridge draw unicast queries. Nothing may crash, read
// outside a frame or keep one.
//
// Input: records of a control byte (bits 0-1: the ingress port; bits 2-7:
// which of six flags are set on it for this frame), a length byte, then
// that many frame bytes.
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <orvek/addrconf.h>
#include <orvek/arp.h>
#include <orvek/bottom_half.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/neighbour.h>
#include <orvek/etherdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

#include "br_private.h"
#include "fuzz_boot.h"
#include "fuzz_netdev.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

using fuzz_input = fuzz::input_cursor;

constexpr int NPORTS = 3;
net_device* ports[NPORTS];
net_bridge* br;

constexpr u32 flag_choices[6] = {BR_HAIRPIN_MODE, BR_ISOLATED, BR_PORT_LOCKED, BR_PORT_MAB, BR_BPDU_FILTER,
                                 BR_FLOOD};

void setup(void*)
{
    rtnl_lock();
    if (br_add_bridge(&init_net, "fbr0"))
        std::abort();
    net_device* brdev = __dev_get_by_name(&init_net, "fbr0");
    br = static_cast<net_bridge*>(netdev_priv(brdev));
    br_stp_set_enabled(br, 1, nullptr);
    if (dev_change_flags(brdev, brdev->flags | IFF_UP, nullptr))
        std::abort();
    for (int i = 0; i < NPORTS; i++) {
        const u8 mac[6] = {0x02, 0xaa, 0, 0, 0, u8(i + 1)};
        ports[i] = fuzz::up_drop_device("fport%d", mac);
        if (br_add_if(br, ports[i], nullptr))
            std::abort();
    }
    // Ports forward without waiting two forward delays.
    {
        spin_bh_guard guard(&br->lock);
        net_bridge_port* p;
        br_for_each_port(p, br)
            br_set_state(p, BR_STATE_FORWARDING);
    }
    br_multicast_set_igmp_version(&br->multicast_ctx, 3);
    br_multicast_set_mld_version(&br->multicast_ctx, 2);
    br_multicast_set_querier(&br->multicast_ctx, 1);
    br_port_get_rtnl(ports[2])->flags |= BR_MULTICAST_FAST_LEAVE;
    br_multicast_set_wakeupcall(br_port_get_rtnl(ports[2]), 2);
    br_port_get_rtnl(ports[1])->flags |= BR_NEIGH_SUPPRESS;
    br_port_flags_change(br_port_get_rtnl(ports[1]), BR_NEIGH_SUPPRESS);
    br_port_get_rtnl(ports[0])->flags |= BR_PROXYARP_WIFI;
    net_bridge_port* p0 = br_port_get_rtnl(ports[0]);
    const u8 known[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    br_fdb_add_local(br, p0, known, 0);
    // The bridge's neighbours: the host learned behind the suppressing port.
    if (IS_ERR_OR_NULL(ipv6_find_idev(brdev)))
        std::abort();
    const u8 host2[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};
    const be32 ip = cpu_to_be32(0x0a000002u);
    in6_addr ip6{};
    ip6.s6_addr[0] = 0x20;
    ip6.s6_addr[1] = 0x01;
    ip6.s6_addr[2] = 0x0d;
    ip6.s6_addr[3] = 0xb8;
    ip6.s6_addr[15] = 2;
    for (auto [tbl, key] : {std::pair<neigh_table*, const void*>{&arp_tbl, &ip}, {ipv6_stub->nd_tbl, &ip6}}) {
        neighbour* n = __neigh_create(tbl, key, brdev, true);
        if (IS_ERR_OR_NULL(n) || neigh_update(n, host2, NUD_PERMANENT, NEIGH_UPD_ADMIN | NEIGH_UPD_OVERRIDE, 0))
            std::abort();
        neigh_release(n);
    }
    rtnl_unlock();
}

const u8 learned[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};

void receive(const std::vector<u8>& bytes, u8 ctl)
{
    net_device* dev = ports[(ctl & 3) % NPORTS];
    net_bridge_port* p = br_port_get_rtnl(dev);
    const u32 saved = u32(p->flags);
    for (int i = 0; i < 6; i++) {
        if (ctl & (4u << i))
            p->flags ^= flag_choices[i];
    }
    // Shorter frames never leave a NIC's receive path.
    sk_buff* skb = bytes.size() >= ETH_HLEN ? netdev_alloc_skb(dev, unsigned(bytes.size()) + 2) : nullptr;
    if (skb) {
        skb_reserve(skb, 2);
        std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb->protocol = eth_type_trans(skb, dev);
        netif_receive_skb(skb);
    }
    p->flags = saved;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    local_bh_disable();
    br_fdb_update(br, br_port_get_rtnl(ports[1]), learned, 0, 0);
    for (;;) {
        u8 ctl;
        std::vector<u8> bytes;
        if (!in->take_record(&ctl, &bytes))
            break;
        receive(bytes, ctl);
    }
    // What the input taught the bridge goes, so that memory stays flat
    // from input to input; the static entry stays.
    for (net_device* d : ports)
        br_fdb_delete_by_port(br, br_port_get_rtnl(d), 0, 0);
    local_bh_enable();
    // The groups and router ports the input made go too.
    for (net_device* d : ports) {
        br_multicast_disable_port(br_port_get_rtnl(d));
        br_multicast_enable_port(br_port_get_rtnl(d));
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
