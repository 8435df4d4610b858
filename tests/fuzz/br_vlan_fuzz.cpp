// A VLAN-filtering bridge under arbitrary input: VLAN database messages
// (entries, ranges, options, global options) change the memberships of the
// bridge and its ports through the routing-netlink path, and tagged and
// untagged frames go through VLAN ingress and egress. Nothing may crash,
// read outside a frame or keep one, and what the input added goes again so
// that memory stays flat.
//
// Input: records of a control byte and a length byte, then that many
// bytes. Control bit 7 set: the bytes are the attributes of a VLAN
// database message (bit 0: RTM_DELVLAN instead of RTM_NEWVLAN; bits 1-2:
// the device, 0 the bridge and 1-3 its ports); with bit 3 also set, of a
// multicast database request to the bridge (bit 0: RTM_DELMDB instead of
// RTM_NEWMDB), followed by a database dump; with bit 4 set (and not 3), of
// a bridge-family set-link message to the device (bit 0: delete-link).
// Bit 7 clear: the bytes are a frame received on port (control & 3) % 3,
// or sent by the host when bit 6 is set; with bit 5 set, per-VLAN
// multicast snooping is switched over first, so that the frames' IGMP and
// MLD messages and the global multicast options reach the VLANs' own
// snooping contexts.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bottom_half.h>
#include <orvek/etherdevice.h>
#include <orvek/jiffies.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>

#include "br_private.h"
#include "fuzz_boot.h"
#include "fuzz_netdev.h"
#include "fuzz_support.h"
#include "netlink_fuzz.h"

namespace orvek {
namespace {

using fuzz_input = fuzz::input_cursor;

constexpr int NPORTS = 3;
net_device* ports[NPORTS];
unsigned long port_flags[NPORTS];
net_device* brdev;
net_bridge* br;
socket* nl;

void setup(void*)
{
    rtnl_lock();
    if (br_add_bridge(&init_net, "fvbr0"))
        std::abort();
    brdev = __dev_get_by_name(&init_net, "fvbr0");
    br = static_cast<net_bridge*>(netdev_priv(brdev));
    if (dev_change_flags(brdev, brdev->flags | IFF_UP, nullptr))
        std::abort();
    for (int i = 0; i < NPORTS; i++) {
        const u8 mac[6] = {0x02, 0xab, 0, 0, 0, u8(i + 1)};
        ports[i] = fuzz::up_drop_device("fvport%d", mac);
        if (br_add_if(br, ports[i], nullptr))
            std::abort();
    }
    if (br_vlan_filter_toggle(br, 1, nullptr))
        std::abort();
    // Port 3 maps VLANs to tunnel ids.
    br_port_get_rtnl(ports[2])->flags |= BR_VLAN_TUNNEL;
    for (int i = 0; i < NPORTS; i++)
        port_flags[i] = br_port_get_rtnl(ports[i])->flags;
    rtnl_unlock();
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl))
        std::abort();
}

// A request with a header of hdr_len bytes (family 7 first, the
// interface index at ifindex_at) and the attributes; every answer is read
// back and checked.
void send_request(u16 type, u16 flags, size_t hdr_len, size_t ifindex_at, int ifindex, const std::vector<u8>& attrs)
{
    std::vector<u8> b(16 + hdr_len);
    nlmsghdr h{};
    h.nlmsg_len = u32(b.size() + attrs.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = u16(NLM_F_REQUEST | flags);
    std::memcpy(b.data(), &h, 16);
    b[16] = 7;
    std::memcpy(b.data() + 16 + ifindex_at, &ifindex, 4);
    b.insert(b.end(), attrs.begin(), attrs.end());
    kvec v = {b.data(), b.size()};
    msghdr m{};
    netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_sendmsg(nl, &m, &v, 1, b.size());
    fuzz::read_back(nl);
}

void send_request(u16 type, int ifindex, const std::vector<u8>& attrs)
{
    send_request(type, NLM_F_ACK, 8, 4, ifindex, attrs);
}

void frame(const std::vector<u8>& bytes, u8 ctl)
{
    if (bytes.size() < ETH_HLEN)
        return;
    if (ctl & 0x40) {
        // The local stack hands the bridge frames whose network header is
        // word-aligned, as the receive side's NET_IP_ALIGN does.
        sk_buff* skb = alloc_skb(unsigned(bytes.size()) + 64 + NET_IP_ALIGN, GFP_ATOMIC);
        if (!skb)
            return;
        skb_reserve(skb, 64 + NET_IP_ALIGN);
        std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb->dev = brdev;
        skb->protocol = eth_type_trans(skb, brdev);
        skb_push(skb, ETH_HLEN);
        skb_reset_mac_header(skb);
        rcu_read_guard g;
        br_dev_xmit(skb, brdev);
        return;
    }
    net_device* dev = ports[(ctl & 3) % NPORTS];
    sk_buff* skb = netdev_alloc_skb(dev, unsigned(bytes.size()) + 2);
    if (!skb)
        return;
    skb_reserve(skb, 2);
    std::memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
    skb->protocol = eth_type_trans(skb, dev);
    netif_receive_skb(skb);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    for (;;) {
        u8 ctl;
        std::vector<u8> bytes;
        if (!in->take_record(&ctl, &bytes))
            break;
        if (ctl & 0x80) {
            const int which = (ctl >> 1) & 3;
            const int ifindex = which ? ports[which - 1]->ifindex : brdev->ifindex;
            if (ctl & 0x08) {
                send_request((ctl & 1) ? RTM_DELMDB : RTM_NEWMDB, brdev->ifindex, bytes);
                send_request(RTM_GETMDB, NLM_F_DUMP, 8, 4, 0, {});
            } else if (ctl & 0x10) {
                send_request((ctl & 1) ? RTM_DELLINK : RTM_SETLINK, NLM_F_ACK, sizeof(ifinfomsg), 4, ifindex, bytes);
            } else {
                send_request((ctl & 1) ? RTM_DELVLAN : RTM_NEWVLAN, ifindex, bytes);
            }
        } else {
            if (ctl & 0x20) {
                rtnl_lock();
                br_multicast_toggle_vlan_snooping(br, !br_opt_get(br, BROPT_MCAST_VLAN_SNOOPING_ENABLED), nullptr);
                rtnl_unlock();
            }
            local_bh_disable();
            frame(bytes, ctl);
            local_bh_enable();
        }
    }
    // What the input added goes: snooping back to the bridge's own
    // contexts, the multicast database, every port back to its first
    // settings and the default PVID 1 only, the bridge to its VLAN 1, its
    // learned entries and the MSTIs.
    rtnl_lock();
    br_multicast_toggle_vlan_snooping(br, false, nullptr);
    {
        spin_bh_guard g(&br->multicast_lock);
        net_bridge_mdb_entry* mp;
        hlist_for_each_entry(mp, &br->mdb_list, mdb_node) {
            br_multicast_host_leave(mp, false);
            while (mp->ports)
                br_multicast_del_pg(mp, mp->ports, &mp->ports);
            mod_timer(&mp->tmr, jiffies);
        }
    }
    for (int i = 0; i < NPORTS; i++) {
        net_bridge_port* p = br_port_get_rtnl(ports[i]);
        nbp_backup_change(p, nullptr);
        spin_bh_guard g(&br->lock);
        p->flags = port_flags[i];
        p->group_fwd_mask = 0;
    }
    for (net_device* d : ports) {
        net_bridge_port* p = br_port_get_rtnl(d);
        std::vector<u16> vids;
        net_bridge_vlan* v;
        list_for_each_entry(v, &p->vlgrp->vlan_list, vlist) vids.push_back(v->vid);
        for (u16 vid : vids)
            nbp_vlan_delete(p, vid);
        bool changed;
        nbp_vlan_add(p, 1, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED, &changed, nullptr);
        br_fdb_delete_by_port(br, p, 0, 0);
    }
    {
        std::vector<u16> vids;
        net_bridge_vlan* v;
        list_for_each_entry(v, &br->vlgrp->vlan_list, vlist) {
            if (br_vlan_should_use(v) && v->vid != 1)
                vids.push_back(v->vid);
        }
        for (u16 vid : vids)
            br_vlan_delete(br, vid);
        bool changed;
        br_vlan_add(br, 1, BRIDGE_VLAN_INFO_PVID | BRIDGE_VLAN_INFO_UNTAGGED | BRIDGE_VLAN_INFO_BRENTRY, &changed,
                    nullptr);
        if (net_bridge_vlan* m = br_vlan_find(br->vlgrp, 1)) {
            m->msti = 0;
            // VLAN 1's snooping context back to its defaults.
            br_multicast_toggle_global_vlan(m, true);
            br_multicast_ctx_deinit(&m->br_mcast_ctx);
            br_multicast_ctx_init(br, m, &m->br_mcast_ctx);
        }
    }
    br_fdb_delete_by_port(br, nullptr, 0, 0);
    rtnl_unlock();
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
