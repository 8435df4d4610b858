// What the multicast snooping sources share and nobody else uses: the small
// context helpers and the calls between the database, the querier, host
// tracking, the receive path and snooping control. The records and the calls
// the rest of the bridge makes are in br_private.h.
//
// Locking: changes run under the bridge's multicast lock (bottom-half form in
// process context, plain in timers and the receive path); the data path reads
// the database and the router lists under RCU. Removed records are destroyed
// by a work item after a grace period, their timers shut down first. The
// calls below expect the multicast lock held unless their line says
// otherwise.
//
// Where each area lives:
//
// | area                                                        | source                 |
// |-------------------------------------------------------------|------------------------|
// | the database: groups, port groups, sources, S,G forwarding  | br_multicast.cpp       |
// | state, their expiry and destruction, group counting         |                        |
// | own queries and their timers, group-and-source queries, the | br_multicast_query.cpp |
// | wake-up call, router ports, querier election, the querier's |                        |
// | and router settings, context timers set up and stopped      |                        |
// | explicit host tracking and the source-filter record steps   | br_multicast_eht.cpp   |
// | received queries, reports and leaves, statistics, lookups   | br_multicast_input.cpp |
// | of the data path                                            |                        |
// | snooping on and off, bridge, port and VLAN contexts opened  | br_multicast_ctl.cpp   |
// | and stopped, the all-snoopers groups, the exported queries  |                        |
#pragma once

#include "br_private.h"

namespace orvek {

// The all-snoopers groups (224.0.0.106, ff02::6a), which the bridge joins
// while snooping and where multicast routers announce themselves.
constexpr be32 BR_ALL_SNOOPERS4 = cpu_to_be32(0xe000006au);
inline in6_addr br_all_snoopers6()
{
    in6_addr a{};
    a.s6_addr[0] = 0xff;
    a.s6_addr[1] = 0x02;
    a.s6_addr[15] = 0x6a;
    return a;
}

// The bridge context a port context belongs to: its VLAN's master entry's
// for a port-VLAN context, else the bridge's own.
inline net_bridge_mcast_ctx* br_multicast_bridge_ctx(net_bridge_mcast_port_ctx* pmctx)
{
    if (br_multicast_port_ctx_is_vlan(pmctx))
        return &pmctx->vlan->brvlan->br_mcast_ctx;
    return &pmctx->port->br->multicast_ctx;
}

// The last member query time.
inline unsigned long br_multicast_lmqt(const net_bridge_mcast_ctx* c)
{
    return c->multicast_last_member_count * c->multicast_last_member_interval;
}

// Whether the contexts take part in snooping now: the bridge runs and the
// port context (or, without one, the bridge context) is not switched off.
inline bool br_multicast_ctx_should_use(const net_bridge_mcast_ctx* brmctx, const net_bridge_mcast_port_ctx* pmctx)
{
    if (!netif_running(brmctx->br->dev))
        return false;
    if (pmctx)
        return !br_multicast_port_ctx_state_disabled(pmctx);
    return !br_multicast_ctx_vlan_disabled(brmctx);
}

// One group record of a version 3 (IGMPv3) or version 2 (MLDv2) membership
// report as the source-filter steps take it: its type, under the IGMPv3
// names (IGMPV3_MODE_IS_INCLUDE ...); its sources as they lie in the frame,
// nsrcs addresses of addr_size bytes each; and the address of the host that
// sent it (addr_size bytes, in the frame's IP header), which explicit host
// tracking follows.
struct br_mcast_grec {
    int type;
    const u8* srcs;
    unsigned nsrcs;
    unsigned addr_size;
    const void* h_addr;
};

// Whether a port group is the membership of port for the host src: with
// multicast-to-unicast each host behind a port has its own.
inline bool br_port_group_matches(const net_bridge_port_group* p, const net_bridge_port* port, const u8* src)
{
    if (p->key.port != port)
        return false;
    if (!(port->flags & BR_MULTICAST_TO_UNICAST))
        return true;
    return ether_addr_equal(src, p->eth_addr);
}

ORVEK_C_BEGIN

// ---- br_multicast.cpp ----
// The port context a port group is learned in: the port's own, or with
// per-VLAN snooping the port entry's of its VID (none while that VLAN's
// snooping is off or the entry is gone).
net_bridge_mcast_port_ctx* br_multicast_pg_to_port_ctx(const net_bridge_port_group* pg);
// The port-VLAN context of a port's VID, if the port has that VLAN.
net_bridge_mcast_port_ctx* br_multicast_port_vlan_ctx(net_bridge_port* port, u16 vid);
// Queues a removed record for destruction after a grace period.
void br_multicast_gc_queue(net_bridge* br, net_bridge_mcast_gc* gc);
// Destroys the records of a list taken off the queue (without the lock).
void br_multicast_gc(hlist_head* head);
void br_multicast_del_mdb_entry(net_bridge_mdb_entry* mp);
// Deletes a port group wherever its entry lists it.
void br_multicast_find_del_pg(net_bridge* br, net_bridge_port_group* pg);
// Brings a source's S,G forwarding entry in line with its timer: installed
// and forwarding while it runs, blocked once it stopped.
void br_multicast_fwd_src_handle(net_bridge_group_src* src);
// A learned membership of group (takes the lock itself).
int br_multicast_add_group(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, br_ip* group,
                           const u8* src, u8 filter_mode, bool igmpv2_mldv1);

// ---- br_multicast_query.cpp ----
// Sends one query: out of the port of pmctx, or to the bridge itself.
// With a port group and with_srcs, a group-and-source query; with the S
// flag its sources above LMQT go first, then a second query lists those at
// or below it.
void __br_multicast_send_query(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                               net_bridge_port_group* pg, const br_ip* ip_dst, const br_ip* group,
                               bool with_srcs = false, bool sflag = false, bool* need_rexmit = nullptr);
// The retransmission timer of a port group's group and group-and-source
// queries.
void br_multicast_port_group_rexmit(timer* t);
// The group-and-source query of the sources marked to be sent, and its
// retransmissions.
void __grp_src_query_marked_and_rexmit(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                          net_bridge_port_group* pg);
// The group query of an EXCLUDE-mode port group, and its retransmissions.
void __br_grp_send_query_and_rexmit(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                    net_bridge_port_group* pg);
// An own query starts over: at once when snooping is on.
void br_multicast_open_query(br_mcast_own_query* q, bool snooping);
// A port's own query starts over, firing now unless its timer is running.
void br_multicast_enable_query(br_mcast_own_query* q);
// Stops a bridge context's timers (without the lock: waits for them).
void br_multicast_stop_ctx(net_bridge_mcast_ctx* c);
// A port context joins or leaves one router list; leaving both tells
// listeners it is no router port any more.
void br_multicast_add_router(net_bridge_mcast_port_ctx* pmctx, hlist_node* rlist, hlist_head* mc_router_list);
bool br_multicast_rport_del(hlist_node* rlist);
void br_multicast_rport_del_notify(net_bridge_mcast_port_ctx* pmctx);
// A query or router advertisement was seen: the port (or the bridge
// itself without one) is a router port for the querier interval.
void br_ip4_multicast_mark_router(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx);
void br_ip6_multicast_mark_router(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx);
// Querier election: whether the sender of a general query becomes the
// selected querier (the lowest address wins).
bool br_ip4_multicast_select_querier(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, be32 saddr);
bool br_ip6_multicast_select_querier(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx,
                                     const in6_addr* saddr);
// Another querier is present for the querier interval.
void br_multicast_update_other(net_bridge_mcast_ctx* brmctx, br_mcast_other_query* other, unsigned long max_delay);

// ---- br_multicast_eht.cpp ----
// The source-filter records of a port group's membership report: IS_IN and
// ALLOW, IS_EX, TO_IN, TO_EX and BLOCK, with the reporting host's tracking;
// true when the port group changed and is to be notified.
bool br_multicast_isinc_allow(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const br_mcast_grec* rec);
bool br_multicast_isexc(net_bridge_mcast_ctx* brmctx, net_bridge_port_group* pg, const br_mcast_grec* rec);
bool br_multicast_toin(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, net_bridge_port_group* pg,
                       const br_mcast_grec* rec);
bool br_multicast_toex(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, net_bridge_port_group* pg,
                       const br_mcast_grec* rec);
bool br_multicast_block(net_bridge_mcast_ctx* brmctx, net_bridge_mcast_port_ctx* pmctx, net_bridge_port_group* pg,
                        const br_mcast_grec* rec);

ORVEK_C_END

}  // namespace orvek
