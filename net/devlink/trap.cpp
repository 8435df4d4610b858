// Devlink traps, trap groups and policers: the reasons for which a switch
// drops a packet or hands it to the CPU, the groups that share an action
// and a policer, and the policers that limit what reaches the CPU. The
// driver registers all three; the kernel keeps the lists, counts what the
// driver reports per trap and per group, and lets user space read and
// change actions and policer rates.
//
// Locking: registration and commands run under the instance lock. The
// report path takes no lock: it adds to the current CPU's counters of an
// item that stays until a grace period after its trap was set to drop.
#include <orvek/bug.h>
#include <orvek/devlink.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/seqlock.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "devl_internal.h"

namespace orvek {

namespace {

// Inner attributes of the statistics nest (129) and the metadata nest (134).
constexpr int DEVLINK_ATTR_STATS_RX_PACKETS = 0;
// Inner types have their own numbering, apart from the top-level attributes, so 0 is a usable type
// here and a reader must parse the nest to tell it from others.
constexpr int DEVLINK_ATTR_STATS_RX_BYTES = 1;
constexpr int DEVLINK_ATTR_STATS_RX_DROPPED = 2;
// These repeat the numbers of the statistics nest; the enclosing attribute alone tells the two
// sets apart.
constexpr int DEVLINK_ATTR_TRAP_METADATA_TYPE_IN_PORT = 0;
constexpr int DEVLINK_ATTR_TRAP_METADATA_TYPE_FA_COOKIE = 1;

// One CPU's counters of a trap or a group; the sequence count is odd while
// the CPU adds to them, so that a reader on this 32-bit processor never
// sees half of a 64-bit value.
struct devlink_stats {
    // Both totals only grow while the item lives: nothing here resets them, and they go with the
    // item at unregistration.
    u64 rx_bytes;
    u64 rx_packets;
    // No init call is made for it: the per-CPU allocation is zero-filled, so the count starts at
    // 0, which is even and means that no write is in progress.
    seqcount syncp;
};

// The kernel's record of one registered policer. The driver's description is kept by pointer, not
// copied, so it has to outlive the registration. Rate and burst start at the driver's initial
// values and later change only after the driver has accepted the new pair.
struct devlink_trap_policer_item {
    const devlink_trap_policer* policer;
    u64 rate;
    u64 burst;
    list_head list;
};

// The kernel's record of one registered group. Traps and the report path point straight at it
// without a reference count, so the traps of a group have to be unregistered before the group.
struct devlink_trap_group_item {
    const devlink_trap_group* group;
    // Null while no policer is bound. Otherwise it points at an entry of the instance's policer
    // list, again without a reference, so the policer has to stay registered for as long as a
    // group uses it.
    devlink_trap_policer_item* policer_item;
    list_head list;
    devlink_stats* stats;
};

// The trap context the driver gets from trap_init and hands back with
// every reported packet.
struct devlink_trap_item {
    // The driver's own description, kept by pointer; it has to stay valid until the trap is
    // unregistered.
    const devlink_trap* trap;
    // Set once at registration from the trap's initial group id and not changed afterwards. It is
    // not null once the driver has the context, and the report path follows it without a check.
    devlink_trap_group_item* group_item;
    list_head list;
    // The last action the driver accepted, or drop once the trap was disabled for unregistration.
    // Records sent to user space take the action from here instead of asking the driver.
    devlink_trap_action action;
    devlink_stats* stats;
    // The driver's pointer from the register call, the same for every trap of that call; it is
    // stored and handed back but not used here.
    void* priv;
};

// What a driver has to match when it declares one of its traps generic. The id is not stored,
// because the position in the table is the id.
struct generic_trap {
    const char* name;
    devlink_trap_type type;
};

// Indexed by generic group id, so the order must follow the id constants: id 0 is "l2_drops" and
// id 6 is "stp". An entry out of place makes verification refuse a driver's correct group.
constexpr const char* generic_group_names[DEVLINK_TRAP_GROUP_GENERIC_ID_MAX + 1] = {
    "l2_drops",
    "l3_drops",
    "l3_exceptions",
    "buffer_drops",
    "tunnel_drops",
    "acl_drops",
    "stp",
    "lacp",
    "lldp",
    "mc_snooping",
    "dhcp",
    "neigh_discovery",
    "bfd",
    "ospf",
    "bgp",
    "vrrp",
    "pim",
    "uc_loopback",
    "local_delivery",
    "external_delivery",
    "ipv6",
    "ptp_event",
    "ptp_general",
    "acl_sample",
    "acl_trap",
    "parser_error_drops",
    "eapol",
};

// One-letter forms of the trap types, to keep each row of the table below on a short line.
constexpr devlink_trap_type D = DEVLINK_TRAP_TYPE_DROP;
constexpr devlink_trap_type E = DEVLINK_TRAP_TYPE_EXCEPTION;
constexpr devlink_trap_type C = DEVLINK_TRAP_TYPE_CONTROL;

// Indexed by generic trap id, so rows must keep the order of the id constants. Id 7, for example,
// is "ttl_value_is_too_small" with type exception; a driver that registers id 7 with another name
// or with type drop gets -EINVAL.
constexpr generic_trap generic_traps[DEVLINK_TRAP_GENERIC_ID_MAX + 1] = {
    {"source_mac_is_multicast", D},
    {"vlan_tag_mismatch", D},
    {"ingress_vlan_filter", D},
    {"ingress_spanning_tree_filter", D},
    {"port_list_is_empty", D},
    {"port_loopback_filter", D},
    {"blackhole_route", D},
    {"ttl_value_is_too_small", E},
    {"tail_drop", D},
    {"non_ip", D},
    {"uc_dip_over_mc_dmac", D},
    {"dip_is_loopback_address", D},
    {"sip_is_mc", D},
    {"sip_is_loopback_address", D},
    {"ip_header_corrupted", D},
    {"ipv4_sip_is_limited_bc", D},
    {"ipv6_mc_dip_reserved_scope", D},
    {"ipv6_mc_dip_interface_local_scope", D},
    {"mtu_value_is_too_small", E},
    {"unresolved_neigh", E},
    {"mc_reverse_path_forwarding", E},
    {"reject_route", E},
    {"ipv4_lpm_miss", E},
    {"ipv6_lpm_miss", E},
    {"non_routable_packet", D},
    {"decap_error", E},
    {"overlay_smac_is_mc", D},
    {"ingress_flow_action_drop", D},
    {"egress_flow_action_drop", D},
    {"stp", C},
    {"lacp", C},
    {"lldp", C},
    {"igmp_query", C},
    {"igmp_v1_report", C},
    {"igmp_v2_report", C},
    {"igmp_v3_report", C},
    {"igmp_v2_leave", C},
    {"mld_query", C},
    {"mld_v1_report", C},
    {"mld_v2_report", C},
    {"mld_v1_done", C},
    {"ipv4_dhcp", C},
    {"ipv6_dhcp", C},
    {"arp_request", C},
    {"arp_response", C},
    {"arp_overlay", C},
    {"ipv6_neigh_solicit", C},
    {"ipv6_neigh_advert", C},
    {"ipv4_bfd", C},
    {"ipv6_bfd", C},
    {"ipv4_ospf", C},
    {"ipv6_ospf", C},
    {"ipv4_bgp", C},
    {"ipv6_bgp", C},
    {"ipv4_vrrp", C},
    {"ipv6_vrrp", C},
    {"ipv4_pim", C},
    {"ipv6_pim", C},
    {"uc_loopback", C},
    {"local_route", C},
    {"external_route", C},
    {"ipv6_uc_dip_link_local_scope", C},
    {"ipv6_dip_all_nodes", C},
    {"ipv6_dip_all_routers", C},
    {"ipv6_router_solicit", C},
    {"ipv6_router_advert", C},
    {"ipv6_redirect", C},
    {"ipv4_router_alert", C},
    {"ipv6_router_alert", C},
    {"ptp_event", C},
    {"ptp_general", C},
    {"flow_action_sample", C},
    {"flow_action_trap", C},
    {"early_drop", D},
    {"vxlan_parsing", D},
    {"llc_snap_parsing", D},
    {"vlan_parsing", D},
    {"pppoe_ppp_parsing", D},
    {"mpls_parsing", D},
    {"arp_parsing", D},
    {"ip_1_parsing", D},
    {"ip_n_parsing", D},
    {"gre_parsing", D},
    {"udp_parsing", D},
    {"tcp_parsing", D},
    {"ipsec_parsing", D},
    {"sctp_parsing", D},
    {"dccp_parsing", D},
    {"gtp_parsing", D},
    {"esp_parsing", D},
    {"blackhole_nexthop", D},
    {"dmac_filter", D},
    {"eapol", C},
    {"locked_port", D},
};

// ---- Lookups ---------------------------------------------------------------------

inline devlink_trap_item* trap_item_of(list_head* p) { return list_entry(p, devlink_trap_item, list); }
inline devlink_trap_group_item* group_item_of(list_head* p) { return list_entry(p, devlink_trap_group_item, list); }
inline devlink_trap_policer_item* policer_item_of(list_head* p)
{
    return list_entry(p, devlink_trap_policer_item, list);
}

// The list is circular and its head is no item, so the walk ends when it is back at the head; an
// empty list yields null at once. Registration refuses a second trap of the same name, so the
// first match is the only one.
devlink_trap_item* devlink_trap_item_lookup(devlink* dl, const char* name)
{
    for (list_head* p = dl->trap_list.next; p != &dl->trap_list; p = p->next)
        if (!strcmp(trap_item_of(p)->trap->name, name))
            return trap_item_of(p);
    return nullptr;
}

devlink_trap_group_item* devlink_trap_group_item_lookup(devlink* dl, const char* name)
{
    for (list_head* p = dl->trap_group_list.next; p != &dl->trap_group_list; p = p->next)
        if (!strcmp(group_item_of(p)->group->name, name))
            return group_item_of(p);
    return nullptr;
}

// Turns the group id in a trap's description into the group's item while the trap is registered.
// Commands from user space find groups by name instead.
devlink_trap_group_item* devlink_trap_group_item_lookup_by_id(devlink* dl, u16 id)
{
    for (list_head* p = dl->trap_group_list.next; p != &dl->trap_group_list; p = p->next)
        if (group_item_of(p)->group->id == id)
            return group_item_of(p);
    return nullptr;
}

// Ids are unique, since registration refuses a second policer with the same id. Id 0 is refused
// there too, so looking up 0 finds nothing.
devlink_trap_policer_item* devlink_trap_policer_item_lookup(devlink* dl, u32 id)
{
    for (list_head* p = dl->trap_policer_list.next; p != &dl->trap_policer_list; p = p->next)
        if (policer_item_of(p)->policer->id == id)
            return policer_item_of(p);
    return nullptr;
}

// Keeps a driver's own traps off the generic names, so that such a name means the same trap on
// every device.
bool generic_trap_name_taken(const char* name)
{
    for (const generic_trap& g : generic_traps)
        if (!strcmp(g.name, name))
            return true;
    return false;
}

bool generic_group_name_taken(const char* name)
{
    for (const char* g : generic_group_names)
        if (!strcmp(g, name))
            return true;
    return false;
}

// The item named by the request's attribute, or null with the refusal set.
template <typename Item, Item* (*lookup)(devlink*, const char*)>
Item* named_item_from_info(devlink* dl, genl_info* info, int attr, const char* refusal)
{
    // A missing attribute and an unknown name get the same message, and the commands answer
    // -ENOENT to both. The lookup uses strcmp, so the attribute must hold a terminated string by
    // the time it gets here.
    nlattr* a = info->attrs[attr];
    Item* item = a ? lookup(dl, static_cast<const char*>(nla_data(a))) : nullptr;
    if (!item)
        nl_set_err_msg(info->extack, refusal);
    return item;
}

devlink_trap_item* trap_item_from_info(devlink* dl, genl_info* info)
{
    return named_item_from_info<devlink_trap_item, devlink_trap_item_lookup>(dl, info, DEVLINK_ATTR_TRAP_NAME,
                                                                             "Device did not register this trap");
}

devlink_trap_group_item* group_item_from_info(devlink* dl, genl_info* info)
{
    return named_item_from_info<devlink_trap_group_item, devlink_trap_group_item_lookup>(
        dl, info, DEVLINK_ATTR_TRAP_GROUP_NAME, "Device did not register this trap group");
}

// Policers are found by number, not by name, which is why this does not go through the template
// above.
devlink_trap_policer_item* policer_item_from_info(devlink* dl, genl_info* info)
{
    nlattr* a = info->attrs[DEVLINK_ATTR_TRAP_POLICER_ID];
    devlink_trap_policer_item* item = a ? devlink_trap_policer_item_lookup(dl, nla_get_u32(a)) : nullptr;
    if (!item)
        nl_set_err_msg(info->extack, "Device did not register this trap policer");
    return item;
}

// ---- Statistics ------------------------------------------------------------------

devlink_stats* devlink_stats_alloc()
{
    return static_cast<devlink_stats*>(__alloc_percpu(sizeof(devlink_stats), alignof(devlink_stats)));
}

// Writer side of the counters, called once for the trap and once for its group with every reported
// packet. It touches the current CPU's copy only, so no lock shared between CPUs is needed.
void devlink_stats_add(devlink_stats* percpu, unsigned int len)
{
    devlink_stats* st = this_cpu_ptr(percpu);
    // Both additions sit inside one write section, so a reader gets bytes and packets that belong
    // to the same set of packets.
    write_seqcount_begin(&st->syncp);
    st->rx_bytes += len;
    st->rx_packets++;
    write_seqcount_end(&st->syncp);
}

// The sum over every CPU's counters (this build has one), each read whole.
void devlink_stats_read(devlink_stats* percpu, u64* packets, u64* bytes)
{
    const devlink_stats* st = per_cpu_ptr(percpu, 0);
    u64 rx_packets, rx_bytes;
    unsigned int start;
    // Copies the pair and repeats if a writer was active meanwhile. If the count was 4 at the
    // start and is 6 at the check, a packet was added in between: both values are thrown away and
    // read again. The outputs are written only after a clean pass.
    do {
        start = read_seqcount_begin(&st->syncp);
        rx_packets = READ_ONCE(st->rx_packets);
        rx_bytes = READ_ONCE(st->rx_bytes);
    } while (read_seqcount_retry(&st->syncp, start));
    *packets = rx_packets;
    *bytes = rx_bytes;
}

// Adds the statistics nest to a record. A null dropped pointer means that no drop count is
// available, and the attribute is then left out instead of being sent as 0, so user space can tell
// "unknown" from "none".
int devlink_nl_stats_put(sk_buff* msg, devlink_stats* stats, const u64* dropped)
{
    u64 packets, bytes;
    devlink_stats_read(stats, &packets, &bytes);
    nlattr* nest = nla_nest_start(msg, DEVLINK_ATTR_STATS);
    if (!nest)
        return -EMSGSIZE;
    if ((dropped && nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_DROPPED, *dropped, DEVLINK_ATTR_PAD)) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_PACKETS, packets, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_BYTES, bytes, DEVLINK_ATTR_PAD)) {
        // Takes the half-written nest out again, so that the message holds either the whole nest
        // or nothing of it.
        nla_nest_cancel(msg, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(msg, nest);
    return 0;
}

// ---- Records ---------------------------------------------------------------------

int devlink_nl_trap_metadata_put(sk_buff* msg, const devlink_trap* trap)
{
    // The nest is sent even for a trap with no metadata capability; it is then empty. Each
    // capability is a flag attribute whose presence is the whole information.
    nlattr* nest = nla_nest_start(msg, DEVLINK_ATTR_TRAP_METADATA);
    if (!nest)
        return -EMSGSIZE;
    if (((trap->metadata_cap & DEVLINK_TRAP_METADATA_TYPE_F_IN_PORT) &&
         nla_put_flag(msg, DEVLINK_ATTR_TRAP_METADATA_TYPE_IN_PORT)) ||
        ((trap->metadata_cap & DEVLINK_TRAP_METADATA_TYPE_F_FA_COOKIE) &&
         nla_put_flag(msg, DEVLINK_ATTR_TRAP_METADATA_TYPE_FA_COOKIE))) {
        nla_nest_cancel(msg, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(msg, nest);
    return 0;
}

// Writes one trap record, for replies, dumps and notifications alike. On failure the message is
// cut back to where it stood before the header, so a dump can still send the records that were
// complete before this one.
int devlink_nl_trap_fill(sk_buff* msg, devlink* dl, devlink_trap_item* item, u8 cmd, u32 portid, u32 seq, int flags)
{
    const devlink_trap* trap = item->trap;
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    // Preset for the chain of puts below, which tells only that something failed; there, the one
    // cause reported is lack of room. The later steps overwrite it with their own result.
    int err = -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl) ||
        nla_put_string(msg, DEVLINK_ATTR_TRAP_GROUP_NAME, item->group_item->group->name) ||
        nla_put_string(msg, DEVLINK_ATTR_TRAP_NAME, trap->name) ||
        nla_put_u8(msg, DEVLINK_ATTR_TRAP_TYPE, u8(trap->type)) ||
        (trap->generic && nla_put_flag(msg, DEVLINK_ATTR_TRAP_GENERIC)) ||
        nla_put_u8(msg, DEVLINK_ATTR_TRAP_ACTION, u8(item->action)) || devlink_nl_trap_metadata_put(msg, trap))
        goto nla_put_failure;
    // The drop counter is optional for a driver. If the driver has one but fails to read it, the
    // whole record is given up and the driver's error is returned, instead of a record without the
    // count.
    if (dl->ops->trap_drop_counter_get) {
        u64 drops;
        err = dl->ops->trap_drop_counter_get(dl, trap, &drops);
        if (err)
            goto nla_put_failure;
        err = devlink_nl_stats_put(msg, item->stats, &drops);
    } else {
        err = devlink_nl_stats_put(msg, item->stats, nullptr);
    }
    if (err)
        goto nla_put_failure;
    genlmsg_end(msg, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return err;
}

// Same contract as the trap record: the message gains a complete record or is left as it was. The
// statistics are the group's own totals, counted at report time and not summed up from its traps
// here.
int devlink_nl_trap_group_fill(sk_buff* msg, devlink* dl, devlink_trap_group_item* item, u8 cmd, u32 portid, u32 seq,
                               int flags)
{
    const devlink_trap_group* group = item->group;
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    // The policer id is left out when no policer is bound. In a set command the same state is
    // asked for with id 0.
    if (devlink_nl_put_handle(msg, dl) || nla_put_string(msg, DEVLINK_ATTR_TRAP_GROUP_NAME, group->name) ||
        (group->generic && nla_put_flag(msg, DEVLINK_ATTR_TRAP_GENERIC)) ||
        (item->policer_item && nla_put_u32(msg, DEVLINK_ATTR_TRAP_POLICER_ID, item->policer_item->policer->id)) ||
        devlink_nl_stats_put(msg, item->stats, nullptr)) {
        genlmsg_cancel(msg, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(msg, hdr);
    return 0;
}

// Reports the rate and burst now in force, not the driver's initial values or its limits. Unlike
// traps and groups, policers have no counters of their own in the kernel; the drop count comes
// from the driver or is absent.
int devlink_nl_trap_policer_fill(sk_buff* msg, devlink* dl, devlink_trap_policer_item* item, u8 cmd, u32 portid,
                                 u32 seq, int flags)
{
    void* hdr = genlmsg_put(msg, portid, seq, &devlink_nl_family, flags, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (devlink_nl_put_handle(msg, dl) || nla_put_u32(msg, DEVLINK_ATTR_TRAP_POLICER_ID, item->policer->id) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_TRAP_POLICER_RATE, item->rate, DEVLINK_ATTR_PAD) ||
        nla_put_u64_64bit(msg, DEVLINK_ATTR_TRAP_POLICER_BURST, item->burst, DEVLINK_ATTR_PAD))
        goto nla_put_failure;
    if (dl->ops->trap_policer_counter_get) {
        u64 drops;
        if (dl->ops->trap_policer_counter_get(dl, item->policer, &drops))
            goto nla_put_failure;
        nlattr* nest = nla_nest_start(msg, DEVLINK_ATTR_STATS);
        if (!nest)
            goto nla_put_failure;
        // The open nest needs no cancel of its own: the failure path cancels the whole record from
        // its header on, and the nest goes with it.
        if (nla_put_u64_64bit(msg, DEVLINK_ATTR_STATS_RX_DROPPED, drops, DEVLINK_ATTR_PAD))
            goto nla_put_failure;
        nla_nest_end(msg, nest);
    }
    genlmsg_end(msg, hdr);
    return 0;
nla_put_failure:
    genlmsg_cancel(msg, hdr);
    return -EMSGSIZE;
}

// ---- Notifications ---------------------------------------------------------------

template <typename Item, int (*fill)(sk_buff*, devlink*, Item*, u8, u32, u32, int)>
void devlink_item_notify(devlink* dl, Item* item, u8 cmd)
{
    // Port, sequence number and flags are 0 because a notification answers no request. The lambda
    // captures by reference, so it has to run before devlink_nl_notify returns.
    devlink_nl_notify(dl, [&](sk_buff* msg) { return fill(msg, dl, item, cmd, 0, 0, 0); });
}

void devlink_trap_notify(devlink* dl, devlink_trap_item* item, u8 cmd)
{
    // Catches a caller that mixes up the commands of the three object kinds. It only warns; the
    // message goes out all the same.
    WARN_ON_ONCE(cmd != DEVLINK_CMD_TRAP_NEW && cmd != DEVLINK_CMD_TRAP_DEL);
    devlink_item_notify<devlink_trap_item, devlink_nl_trap_fill>(dl, item, cmd);
}

void devlink_trap_group_notify(devlink* dl, devlink_trap_group_item* item, u8 cmd)
{
    WARN_ON_ONCE(cmd != DEVLINK_CMD_TRAP_GROUP_NEW && cmd != DEVLINK_CMD_TRAP_GROUP_DEL);
    devlink_item_notify<devlink_trap_group_item, devlink_nl_trap_group_fill>(dl, item, cmd);
}

void devlink_trap_policer_notify(devlink* dl, devlink_trap_policer_item* item, u8 cmd)
{
    WARN_ON_ONCE(cmd != DEVLINK_CMD_TRAP_POLICER_NEW && cmd != DEVLINK_CMD_TRAP_POLICER_DEL);
    devlink_item_notify<devlink_trap_policer_item, devlink_nl_trap_policer_fill>(dl, item, cmd);
}

// ---- Get and dump ----------------------------------------------------------------

// The object dump over one of the instance's lists.
template <typename Item, Item* (*item_of)(list_head*), int (*fill)(sk_buff*, devlink*, Item*, u8, u32, u32, int)>
int devlink_item_dump_one(sk_buff* msg, devlink* dl, list_head* head, u8 cmd, netlink_callback* cb, int flags)
{
    // The dump state carries the position from one call to the next. With five items and room for
    // two, the fill of index 2 fails and 2 is stored; the next call skips indexes 0 and 1 and
    // starts with the item that did not fit. The index counts places in the list, not ids.
    devlink_nl_dump_state* state = devlink_dump_state(cb);
    u32 idx = 0;
    for (list_head* p = head->next; p != head; p = p->next, idx++) {
        if (idx < state->idx)
            continue;
        int err = fill(msg, dl, item_of(p), cmd, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags);
        if (err) {
            // Stores the item that failed, not the one after it, so that it is tried again and not
            // lost.
            state->idx = idx;
            return err;
        }
    }
    return 0;
}

// Answers a get request with a single record, addressed by the requester's port and sequence
// number.
template <typename Item, int (*fill)(sk_buff*, devlink*, Item*, u8, u32, u32, int)>
int devlink_item_reply(devlink* dl, Item* item, u8 cmd, genl_info* info)
{
    sk_buff* msg = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    int err = fill(msg, dl, item, cmd, info->snd_portid, info->snd_seq, 0);
    if (err) {
        // Until it is handed to genlmsg_reply the message belongs to this function, so a failed
        // fill has to free it here.
        nlmsg_free(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

// Dumped records carry the same "new" command as replies and registration notices, so user space
// can parse all three in one way.
int devlink_nl_trap_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    return devlink_item_dump_one<devlink_trap_item, trap_item_of, devlink_nl_trap_fill>(
        msg, dl, &dl->trap_list, DEVLINK_CMD_TRAP_NEW, cb, flags);
}

int devlink_nl_trap_group_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    return devlink_item_dump_one<devlink_trap_group_item, group_item_of, devlink_nl_trap_group_fill>(
        msg, dl, &dl->trap_group_list, DEVLINK_CMD_TRAP_GROUP_NEW, cb, flags);
}

int devlink_nl_trap_policer_get_dump_one(sk_buff* msg, devlink* dl, netlink_callback* cb, int flags)
{
    return devlink_item_dump_one<devlink_trap_policer_item, policer_item_of, devlink_nl_trap_policer_fill>(
        msg, dl, &dl->trap_policer_list, DEVLINK_CMD_TRAP_POLICER_NEW, cb, flags);
}

// ---- Actions ---------------------------------------------------------------------

// Only traps of type drop change action; a request for any other trap
// succeeds without a change and says so. The driver is asked even when the
// action stays the same.
int __devlink_trap_action_set(devlink* dl, devlink_trap_item* item, devlink_trap_action action, netlink_ext_ack* extack)
{
    if (item->action != action && item->trap->type != DEVLINK_TRAP_TYPE_DROP) {
        nl_set_err_msg(extack, "Cannot change action of non-drop traps. Skipping");
        return 0;
    }
    // The driver goes first and the item follows only on success, so that the recorded action does
    // not run ahead of the device after a refusal.
    int err = dl->ops->trap_action_set(dl, item->trap, action, extack);
    if (err)
        return err;
    item->action = action;
    return 0;
}

// The attribute must be present: both callers test for it before they call.
int devlink_trap_action_get_from_info(genl_info* info, devlink_trap_action* action)
{
    // The range is checked on the raw byte before the cast, so that no value outside the
    // enumeration reaches the driver or the item.
    u8 v = nla_get_u8(info->attrs[DEVLINK_ATTR_TRAP_ACTION]);
    if (v > DEVLINK_TRAP_ACTION_MAX) {
        nl_set_err_msg(info->extack, "Invalid trap action");
        return -EINVAL;
    }
    *action = devlink_trap_action(v);
    return 0;
}

// Sets the action of every trap in a group in one of two ways: with a single driver call, after
// which only the records are brought up to date, or trap by trap when the driver has no group
// operation.
int __devlink_trap_group_action_set(devlink* dl, devlink_trap_group_item* group_item, devlink_trap_action action,
                                    netlink_ext_ack* extack)
{
    const char* group_name = group_item->group->name;
    if (dl->ops->trap_group_action_set) {
        int err = dl->ops->trap_group_action_set(dl, group_item->group, action, extack);
        if (err)
            return err;
        for (list_head* p = dl->trap_list.next; p != &dl->trap_list; p = p->next) {
            devlink_trap_item* item = trap_item_of(p);
            // Group names are unique within an instance, so an equal name means the same group.
            if (strcmp(item->group_item->group->name, group_name))
                continue;
            // Applies the rule for single traps here too: the driver was asked once for the whole
            // group, and traps that are not of type drop keep their recorded action.
            if (item->action != action && item->trap->type != DEVLINK_TRAP_TYPE_DROP)
                continue;
            item->action = action;
        }
        return 0;
    }
    for (list_head* p = dl->trap_list.next; p != &dl->trap_list; p = p->next) {
        devlink_trap_item* item = trap_item_of(p);
        if (strcmp(item->group_item->group->name, group_name))
            continue;
        // Stops at the first refusal and does not undo what came before. If the second of three
        // traps is refused, the first has the new action while the second and third keep the old
        // one. Traps that are not of type drop return 0 and do not stop the loop.
        int err = __devlink_trap_action_set(dl, item, action, extack);
        if (err)
            return err;
    }
    return 0;
}

// ---- Registration ----------------------------------------------------------------

void devlink_trap_policer_free(devlink* dl, devlink_trap_policer_item* item)
{
    // For a listed policer only. Registration failures free the bare item themselves, since it is
    // not on the list yet and the driver's init did not succeed.
    list_del(&item->list);
    if (dl->ops->trap_policer_fini)
        dl->ops->trap_policer_fini(dl, item->policer);
    kfree(item);
}

int devlink_trap_policer_register(devlink* dl, const devlink_trap_policer* policer)
{
    // Id 0 is reserved: in a group's description and in the group set command it stands for no
    // policer. Equal limits are allowed, so a minimum and maximum rate of 10 describe a policer
    // with a fixed rate.
    if (WARN_ON(!policer->id || policer->max_rate < policer->min_rate || policer->max_burst < policer->min_burst))
        return -EINVAL;
    if (devlink_trap_policer_item_lookup(dl, policer->id))
        return -EEXIST;
    auto* item = static_cast<devlink_trap_policer_item*>(kzalloc(sizeof(devlink_trap_policer_item), GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->policer = policer;
    item->rate = policer->init_rate;
    item->burst = policer->init_burst;
    // Runs before the item is listed, so a refusal needs no more than kfree: no lookup has seen
    // the item and no notification has gone out.
    if (dl->ops->trap_policer_init) {
        int err = dl->ops->trap_policer_init(dl, policer);
        if (err) {
            kfree(item);
            return err;
        }
    }
    list_add_tail(&item->list, &dl->trap_policer_list);
    devlink_trap_policer_notify(dl, item, DEVLINK_CMD_TRAP_POLICER_NEW);
    return 0;
}

void devlink_trap_policer_unregister(devlink* dl, const devlink_trap_policer* policer)
{
    devlink_trap_policer_item* item = devlink_trap_policer_item_lookup(dl, policer->id);
    // The driver asked to remove a policer that is not registered; it warns once and changes
    // nothing.
    if (WARN_ON_ONCE(!item))
        return;
    // Sent while the item still exists, because the notification is filled from its id, rate and
    // burst.
    devlink_trap_policer_notify(dl, item, DEVLINK_CMD_TRAP_POLICER_DEL);
    devlink_trap_policer_free(dl, item);
}

// Keeps generic and driver-specific groups apart. A generic group must carry the name the table
// has for its id: id 6 named "stp" passes, id 6 named "lacp" gets -EINVAL. A driver's own group
// needs an id above the generic range and a name that is not in the table.
int devlink_trap_group_verify(const devlink_trap_group* group)
{
    if (group->generic) {
        if (group->id > DEVLINK_TRAP_GROUP_GENERIC_ID_MAX || strcmp(group->name, generic_group_names[group->id]))
            return -EINVAL;
        return 0;
    }
    if (group->id <= DEVLINK_TRAP_GROUP_GENERIC_ID_MAX)
        return -EINVAL;
    if (generic_group_name_taken(group->name))
        return -EEXIST;
    return 0;
}

// Frees memory only; it neither unlinks the item nor tells the driver, so it also serves the
// failure paths before the item is listed.
void devlink_trap_group_item_free(devlink_trap_group_item* item)
{
    free_percpu(item->stats);
    kfree(item);
}

// Policers come first: a group that names an initial policer is refused if that policer is not
// registered yet.
int devlink_trap_group_register(devlink* dl, const devlink_trap_group* group)
{
    if (!group->name)
        return -EINVAL;
    int err = devlink_trap_group_verify(group);
    if (err)
        return err;
    if (devlink_trap_group_item_lookup(dl, group->name))
        return -EEXIST;
    auto* item = static_cast<devlink_trap_group_item*>(kzalloc(sizeof(devlink_trap_group_item), GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->stats = devlink_stats_alloc();
    if (!item->stats) {
        kfree(item);
        return -ENOMEM;
    }
    item->group = group;
    // Id 0 means no initial policer; the pointer then stays null from the zeroed allocation.
    if (group->init_policer_id) {
        item->policer_item = devlink_trap_policer_item_lookup(dl, group->init_policer_id);
        if (WARN_ON_ONCE(!item->policer_item)) {
            devlink_trap_group_item_free(item);
            return -EINVAL;
        }
    }
    // Last step that can fail. The item is listed and announced only after the driver agreed, so
    // earlier exits have nothing to take back but memory.
    if (dl->ops->trap_group_init) {
        err = dl->ops->trap_group_init(dl, group);
        if (err) {
            devlink_trap_group_item_free(item);
            return err;
        }
    }
    list_add_tail(&item->list, &dl->trap_group_list);
    devlink_trap_group_notify(dl, item, DEVLINK_CMD_TRAP_GROUP_NEW);
    return 0;
}

void devlink_trap_group_unregister(devlink* dl, const devlink_trap_group* group)
{
    devlink_trap_group_item* item = devlink_trap_group_item_lookup(dl, group->name);
    if (WARN_ON_ONCE(!item))
        return;
    // Goes out before the item is unlinked and freed, since the message contains the group's name,
    // policer and final counters.
    devlink_trap_group_notify(dl, item, DEVLINK_CMD_TRAP_GROUP_DEL);
    list_del(&item->list);
    devlink_trap_group_item_free(item);
}

// The same split as for groups, with one more condition: a generic trap must match the table's
// type as well as its name, because the type decides whether user space may change the action.
int devlink_trap_verify(const devlink_trap* trap)
{
    if (!trap || !trap->name)
        return -EINVAL;
    if (trap->generic) {
        if (trap->id > DEVLINK_TRAP_GENERIC_ID_MAX || strcmp(trap->name, generic_traps[trap->id].name) ||
            trap->type != generic_traps[trap->id].type)
            return -EINVAL;
        return 0;
    }
    // Ids up to the generic maximum are reserved, even for a driver that uses none of them; its
    // own traps start above that.
    if (trap->id <= DEVLINK_TRAP_GENERIC_ID_MAX)
        return -EINVAL;
    if (generic_trap_name_taken(trap->name))
        return -EEXIST;
    return 0;
}

// Also used before the trap is listed, so unlinking is left to the caller.
void devlink_trap_item_free(devlink_trap_item* item)
{
    free_percpu(item->stats);
    kfree(item);
}

// Groups come first: a trap whose initial group is not registered is refused with a warning. Only
// the name is checked for duplicates within the instance.
int devlink_trap_register(devlink* dl, const devlink_trap* trap, void* priv)
{
    int err = devlink_trap_verify(trap);
    if (err)
        return err;
    if (devlink_trap_item_lookup(dl, trap->name))
        return -EEXIST;
    auto* item = static_cast<devlink_trap_item*>(kzalloc(sizeof(devlink_trap_item), GFP_KERNEL));
    if (!item)
        return -ENOMEM;
    item->stats = devlink_stats_alloc();
    if (!item->stats) {
        kfree(item);
        return -ENOMEM;
    }
    // Everything the report path follows has to be filled in before trap_init, because the driver
    // gets the item there and may report on it from then on, even before the trap is on the list.
    item->trap = trap;
    item->action = trap->init_action;
    item->priv = priv;
    item->group_item = devlink_trap_group_item_lookup_by_id(dl, trap->init_group_id);
    if (WARN_ON_ONCE(!item->group_item)) {
        devlink_trap_item_free(item);
        return -EINVAL;
    }
    // Called without a null check; devl_traps_register has refused drivers that lack this
    // operation. The item itself is the context the driver gives back with each packet.
    err = dl->ops->trap_init(dl, trap, item);
    if (err) {
        devlink_trap_item_free(item);
        return err;
    }
    list_add_tail(&item->list, &dl->trap_list);
    devlink_trap_notify(dl, item, DEVLINK_CMD_TRAP_NEW);
    return 0;
}

// Removes a trap that was set to drop a grace period ago (or whose driver
// reported nothing yet).
void devlink_trap_unregister(devlink* dl, const devlink_trap* trap)
{
    devlink_trap_item* item = devlink_trap_item_lookup(dl, trap->name);
    if (WARN_ON_ONCE(!item))
        return;
    // Needs a complete item, with its group and counters, so it comes before anything is taken
    // down.
    devlink_trap_notify(dl, item, DEVLINK_CMD_TRAP_DEL);
    list_del(&item->list);
    // The driver gets the context a last time, to let go of what it set up for it; the item is
    // freed right after, so the driver must not keep the pointer.
    if (dl->ops->trap_fini)
        dl->ops->trap_fini(dl, trap, item);
    devlink_trap_item_free(item);
}

// First half of unregistration: the trap stays listed and its context stays valid, so reports that
// are still running can finish.
void devlink_trap_disable(devlink* dl, const devlink_trap* trap)
{
    devlink_trap_item* item = devlink_trap_item_lookup(dl, trap->name);
    if (WARN_ON_ONCE(!item))
        return;
    // There is no request to answer here, so the driver is given a null extack and has to cope
    // with it. The driver's result does not stop the unregistration.
    dl->ops->trap_action_set(dl, trap, DEVLINK_TRAP_ACTION_DROP, nullptr);
    item->action = DEVLINK_TRAP_ACTION_DROP;
}

}  // namespace

// ---- Driver API ------------------------------------------------------------------

int devl_trap_policers_register(devlink* dl, const devlink_trap_policer* policers, size_t policers_count)
{
    // The caller holds the instance lock already; the lists and the items' settings are protected
    // by nothing else.
    devl_assert_locked(dl);
    for (size_t i = 0; i < policers_count; i++) {
        int err = devlink_trap_policer_register(dl, &policers[i]);
        if (err) {
            // All or nothing: if the entry at index 2 fails, entries 1 and 0 are removed again,
            // newest first. The failed entry has cleaned up after itself, so it is not touched.
            while (i--)
                devlink_trap_policer_unregister(dl, &policers[i]);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(devl_trap_policers_register);

void devl_trap_policers_unregister(devlink* dl, const devlink_trap_policer* policers, size_t policers_count)
{
    devl_assert_locked(dl);
    // The index is unsigned, so the test and the decrement are one expression: a count of 3 visits
    // 2, 1 and 0, and a count of 0 visits nothing.
    for (size_t i = policers_count; i--;)
        devlink_trap_policer_unregister(dl, &policers[i]);
}
EXPORT_SYMBOL(devl_trap_policers_unregister);

// To be called after the policers these groups name are registered and before the traps that
// belong to them. A failure takes back the groups this call had added.
int devl_trap_groups_register(devlink* dl, const devlink_trap_group* groups, size_t groups_count)
{
    devl_assert_locked(dl);
    for (size_t i = 0; i < groups_count; i++) {
        int err = devlink_trap_group_register(dl, &groups[i]);
        if (err) {
            while (i--)
                devlink_trap_group_unregister(dl, &groups[i]);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(devl_trap_groups_register);

// For drivers that do not hold the instance lock; a caller that holds it uses the devl_ form,
// since this one takes the lock itself.
int devlink_trap_groups_register(devlink* dl, const devlink_trap_group* groups, size_t groups_count)
{
    devl_lock(dl);
    int err = devl_trap_groups_register(dl, groups, groups_count);
    devl_unlock(dl);
    return err;
}
EXPORT_SYMBOL(devlink_trap_groups_register);

// The traps of these groups must be gone by now, as their items point at the group items that are
// freed here.
void devl_trap_groups_unregister(devlink* dl, const devlink_trap_group* groups, size_t groups_count)
{
    devl_assert_locked(dl);
    for (size_t i = groups_count; i--;)
        devlink_trap_group_unregister(dl, &groups[i]);
}
EXPORT_SYMBOL(devl_trap_groups_unregister);

void devlink_trap_groups_unregister(devlink* dl, const devlink_trap_group* groups, size_t groups_count)
{
    devl_lock(dl);
    devl_trap_groups_unregister(dl, groups, groups_count);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_trap_groups_unregister);

int devl_traps_register(devlink* dl, const devlink_trap* traps, size_t traps_count, void* priv)
{
    devl_assert_locked(dl);
    // These two operations are required because they are called later without a null check; the
    // other trap operations are optional and tested at each use. The test comes before the loop,
    // so a driver without them is refused even when it passes no traps.
    if (!dl->ops->trap_init || !dl->ops->trap_action_set)
        return -EINVAL;
    for (size_t i = 0; i < traps_count; i++) {
        int err = devlink_trap_register(dl, &traps[i], priv);
        if (err) {
            // The driver may already have reported packets on the traps
            // this call set up: their contexts go a grace period later.
            if (i)
                synchronize_rcu();
            while (i--)
                devlink_trap_unregister(dl, &traps[i]);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(devl_traps_register);

int devlink_traps_register(devlink* dl, const devlink_trap* traps, size_t traps_count, void* priv)
{
    devl_lock(dl);
    int err = devl_traps_register(dl, traps, traps_count, priv);
    devl_unlock(dl);
    return err;
}
EXPORT_SYMBOL(devlink_traps_register);

void devl_traps_unregister(devlink* dl, const devlink_trap* traps, size_t traps_count)
{
    devl_assert_locked(dl);
    // Drop first, so that the driver stops reporting, and let every report
    // in progress finish before a trap context goes.
    for (size_t i = traps_count; i--;)
        devlink_trap_disable(dl, &traps[i]);
    // One wait covers all traps of the call, which is why disabling and removing are two loops: a
    // single loop would need a grace period for each trap.
    synchronize_rcu();
    for (size_t i = traps_count; i--;)
        devlink_trap_unregister(dl, &traps[i]);
}
EXPORT_SYMBOL(devl_traps_unregister);

void devlink_traps_unregister(devlink* dl, const devlink_trap* traps, size_t traps_count)
{
    devl_lock(dl);
    devl_traps_unregister(dl, traps, traps_count);
    devl_unlock(dl);
}
EXPORT_SYMBOL(devlink_traps_unregister);

// Called by the driver for each packet a trap caught. It only counts: a packet of 100 bytes adds
// 100 bytes and one packet to the trap and the same to its group. The packet is neither kept nor
// freed, so it still belongs to the driver. The context must be the one given to trap_init for
// this trap.
void devlink_trap_report(devlink*, sk_buff* skb, void* trap_ctx, devlink_port*, const void*)
{
    auto* item = static_cast<devlink_trap_item*>(trap_ctx);
    devlink_stats_add(item->stats, skb->len);
    devlink_stats_add(item->group_item->stats, skb->len);
}
EXPORT_SYMBOL(devlink_trap_report);

// Lets a driver get from the context back to its own data without knowing the layout of the item.
void* devlink_trap_ctx_priv(void* trap_ctx) { return static_cast<devlink_trap_item*>(trap_ctx)->priv; }
EXPORT_SYMBOL(devlink_trap_ctx_priv);

// ---- Announcements of the instance's registration --------------------------------

void devlink_traps_notify_register(devlink* dl)
{
    // Sends a "new" notice for each trap already on the list, in the order of registration.
    for (list_head* p = dl->trap_list.next; p != &dl->trap_list; p = p->next)
        devlink_trap_notify(dl, trap_item_of(p), DEVLINK_CMD_TRAP_NEW);
}

void devlink_traps_notify_unregister(devlink* dl)
{
    // Walks from the tail, so that traps are withdrawn in the reverse of the order in which they
    // were announced. Nothing is unlinked here; the items stay registered.
    for (list_head* p = dl->trap_list.prev; p != &dl->trap_list; p = p->prev)
        devlink_trap_notify(dl, trap_item_of(p), DEVLINK_CMD_TRAP_DEL);
}

void devlink_trap_groups_notify_register(devlink* dl)
{
    // Each record names the bound policer, if there is one, so the notice shows the state at this
    // moment and not the one at registration.
    for (list_head* p = dl->trap_group_list.next; p != &dl->trap_group_list; p = p->next)
        devlink_trap_group_notify(dl, group_item_of(p), DEVLINK_CMD_TRAP_GROUP_NEW);
}

void devlink_trap_groups_notify_unregister(devlink* dl)
{
    for (list_head* p = dl->trap_group_list.prev; p != &dl->trap_group_list; p = p->prev)
        devlink_trap_group_notify(dl, group_item_of(p), DEVLINK_CMD_TRAP_GROUP_DEL);
}

void devlink_trap_policers_notify_register(devlink* dl)
{
    for (list_head* p = dl->trap_policer_list.next; p != &dl->trap_policer_list; p = p->next)
        devlink_trap_policer_notify(dl, policer_item_of(p), DEVLINK_CMD_TRAP_POLICER_NEW);
}

void devlink_trap_policers_notify_unregister(devlink* dl)
{
    // Newest policer first, the mirror of the forward walk above.
    for (list_head* p = dl->trap_policer_list.prev; p != &dl->trap_policer_list; p = p->prev)
        devlink_trap_policer_notify(dl, policer_item_of(p), DEVLINK_CMD_TRAP_POLICER_DEL);
}

// ---- Commands --------------------------------------------------------------------

int devlink_nl_trap_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    // An instance without any trap answers that the feature is not supported; -ENOENT is kept for
    // a device that has traps, but not the one asked for.
    if (list_empty(&dl->trap_list))
        return -EOPNOTSUPP;
    devlink_trap_item* item = trap_item_from_info(dl, info);
    if (!item)
        return -ENOENT;
    return devlink_item_reply<devlink_trap_item, devlink_nl_trap_fill>(dl, item, DEVLINK_CMD_TRAP_NEW, info);
}

int devlink_nl_trap_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_trap_get_dump_one);
}

int devlink_nl_cmd_trap_set_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (list_empty(&dl->trap_list))
        return -EOPNOTSUPP;
    devlink_trap_item* item = trap_item_from_info(dl, info);
    if (!item)
        return -ENOENT;
    // A request that names a trap but asks for no change succeeds without a call to the driver.
    if (!info->attrs[DEVLINK_ATTR_TRAP_ACTION])
        return 0;
    devlink_trap_action action;
    int err = devlink_trap_action_get_from_info(info, &action);
    if (err)
        return err;
    return __devlink_trap_action_set(dl, item, action, info->extack);
}

// Looks the group up by name and answers with one record, after the same two refusals as for a
// trap.
int devlink_nl_trap_group_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (list_empty(&dl->trap_group_list))
        return -EOPNOTSUPP;
    devlink_trap_group_item* item = group_item_from_info(dl, info);
    if (!item)
        return -ENOENT;
    return devlink_item_reply<devlink_trap_group_item, devlink_nl_trap_group_fill>(dl, item, DEVLINK_CMD_TRAP_GROUP_NEW,
                                                                                   info);
}

int devlink_nl_trap_group_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_trap_group_get_dump_one);
}

int devlink_nl_cmd_trap_group_set_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (list_empty(&dl->trap_group_list))
        return -EOPNOTSUPP;
    devlink_trap_group_item* group_item = group_item_from_info(dl, info);
    if (!group_item)
        return -ENOENT;
    // The command can carry two changes, applied one after the other without rollback; this
    // remembers whether the first one was made, for the message when the second fails.
    bool modified = false;
    if (info->attrs[DEVLINK_ATTR_TRAP_ACTION]) {
        devlink_trap_action action;
        int err = devlink_trap_action_get_from_info(info, &action);
        if (err)
            return err;
        // Runs before the policer part, so a bad policer id in the same request is found only
        // after the action has been changed.
        err = __devlink_trap_group_action_set(dl, group_item, action, info->extack);
        if (err)
            return err;
        modified = true;
    }
    if (nlattr* a = info->attrs[DEVLINK_ATTR_TRAP_POLICER_ID]) {
        int err;
        u32 policer_id = nla_get_u32(a);
        // Stays null for id 0, which asks to unbind the policer; the driver then gets a null
        // policer. An unknown id other than 0 is refused before the driver is asked.
        devlink_trap_policer_item* policer_item = nullptr;
        if (!dl->ops->trap_group_set) {
            err = -EOPNOTSUPP;
        } else if (policer_id && !(policer_item = devlink_trap_policer_item_lookup(dl, policer_id))) {
            nl_set_err_msg(info->extack, "Device did not register this trap policer");
            err = -ENOENT;
        } else {
            err = dl->ops->trap_group_set(dl, group_item->group, policer_item ? policer_item->policer : nullptr,
                                          info->extack);
            // The binding is recorded only once the driver has accepted it, so the group's record
            // keeps showing the old policer after a refusal.
            if (!err)
                group_item->policer_item = policer_item;
        }
        if (err) {
            // Takes the place of the more exact message set above, because user space has to know
            // that the action part did take effect.
            if (modified)
                nl_set_err_msg(info->extack, "Trap group set failed, but some changes were committed already");
            return err;
        }
    }
    return 0;
}

int devlink_nl_trap_policer_get_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    if (list_empty(&dl->trap_policer_list))
        return -EOPNOTSUPP;
    devlink_trap_policer_item* item = policer_item_from_info(dl, info);
    if (!item)
        return -ENOENT;
    return devlink_item_reply<devlink_trap_policer_item, devlink_nl_trap_policer_fill>(
        dl, item, DEVLINK_CMD_TRAP_POLICER_NEW, info);
}

int devlink_nl_trap_policer_get_dumpit(sk_buff* msg, netlink_callback* cb)
{
    return devlink_nl_dumpit(msg, cb, devlink_nl_trap_policer_get_dump_one);
}

int devlink_nl_cmd_trap_policer_set_doit(sk_buff*, genl_info* info)
{
    devlink* dl = devlink_of(info);
    // Besides an empty list, a driver that cannot change policers is refused here, before the
    // request is looked at.
    if (list_empty(&dl->trap_policer_list) || !dl->ops->trap_policer_set)
        return -EOPNOTSUPP;
    devlink_trap_policer_item* item = policer_item_from_info(dl, info);
    if (!item)
        return -ENOENT;
    const devlink_trap_policer* policer = item->policer;
    // Start from the values in force, so that a request may carry only one of the two. If only the
    // burst is given, the driver still gets a full pair with the present rate.
    u64 rate = item->rate, burst = item->burst;
    if (nlattr* a = info->attrs[DEVLINK_ATTR_TRAP_POLICER_RATE])
        rate = devlink_nla_get_u64(a);
    if (nlattr* a = info->attrs[DEVLINK_ATTR_TRAP_POLICER_BURST])
        burst = devlink_nla_get_u64(a);
    // The limits are inclusive, and the first one broken supplies the message. With rates from 10
    // to 1000, a request for 1000 passes and 1001 is refused; the burst is looked at only when the
    // rate is in range.
    const char* refusal = nullptr;
    if (rate < policer->min_rate)
        refusal = "Policer rate lower than limit";
    else if (rate > policer->max_rate)
        refusal = "Policer rate higher than limit";
    else if (burst < policer->min_burst)
        refusal = "Policer burst size lower than limit";
    else if (burst > policer->max_burst)
        refusal = "Policer burst size higher than limit";
    if (refusal) {
        nl_set_err_msg(info->extack, refusal);
        return -EINVAL;
    }
    // Called even when the request changes nothing, with both values checked against the limits
    // the driver registered.
    int err = dl->ops->trap_policer_set(dl, policer, rate, burst, info->extack);
    if (err)
        return err;
    // Stored only after the driver accepted them, so later records show what the device was last
    // told to use.
    item->rate = rate;
    item->burst = burst;
    return 0;
}

}  // namespace orvek
