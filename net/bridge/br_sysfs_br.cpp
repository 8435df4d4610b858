// The bridge device's sysfs view: the "bridge" group of settings and state,
// the "brforward" binary file with the forwarding table, and the "brif"
// directory that holds one link per port.
//
// Writes need CAP_NET_ADMIN in the user namespace owning the bridge's
// network namespace, parse the whole text as one number and take RTNL only
// by try-lock: a writer never sleeps on RTNL while it holds the file (an
// unregistration holding RTNL waits for the file's users), the system call
// is restarted instead. Reads take no lock; each shows one field.
#include <orvek/capability.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/signal.h>
#include <orvek/string_helpers.h>
#include <orvek/sysfs.h>

#include "br_private.h"

namespace orvek {

// Turns fields of a bridge into text and written text into calls of bridge setters. Macros
// generate most of the show and store handlers together with their device_attribute, and
// bridge_attrs gathers these into one group. Numeric writes all pass through store_bridge_parm,
// while the group address has a store of its own that follows the same order of check, parse,
// lock, change and notify. br_sysfs_addbr publishes the files and br_sysfs_delbr withdraws them.
// They share br->ifobj, which is set only once everything has been created, and which the port
// code needs before it can add its links.
ssize_t br_show_bridge_id(char* buf, const bridge_id* id)
{
    // Two priority bytes, a dot, then the six address bytes, all in hex without separators:
    // priority bytes 0x80 0x00 with address 00:11:22:33:44:55 read as 8000.001122334455.
    return sysfs_emit(buf, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], id->addr[0], id->addr[1],
                      id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}

namespace {

// Valid only for the device embedded in a bridge's net_device: the private area is cast without a
// check, so these attributes must not be registered on any other kind of device.
net_bridge* to_bridge(device* d) { return static_cast<net_bridge*>(netdev_priv(to_net_dev(d))); }

using bridge_setter = int (*)(net_bridge* br, unsigned long val, netlink_ext_ack* extack);

// Both store paths ask this before they look at the text or try RTNL, so a caller without the
// capability gets -EPERM even when the text is malformed.
bool bridge_admin_capable(const net_bridge* br) { return ns_capable(dev_net(br->dev)->user_ns, CAP_NET_ADMIN); }

// The write of every bridge file but "group_addr".
ssize_t store_bridge_parm(device* d, const char* buf, size_t len, bridge_setter set)
{
    net_bridge* br = to_bridge(d);
    if (!bridge_admin_capable(br))
        return -EPERM;
    unsigned long val;
    // Base 0 lets the prefix choose the base: "16", "0x10" and "020" all give 16. One trailing
    // newline is accepted, other trailing text gives -EINVAL and a value too large for unsigned
    // long gives -ERANGE.
    int err = _kstrtoul(buf, 0, &val);
    if (err)
        return err;
    // Nothing has been changed up to this point, so the restarted call can simply run the whole
    // function again. The earlier returns need no unlock for the same reason: RTNL is not held
    // yet.
    if (!rtnl_trylock())
        return restart_syscall();
    // Zeroed so that a null _msg afterwards means the setter had nothing to say.
    netlink_ext_ack extack = {};
    // The setter runs with RTNL held but without br->lock; one that needs the spinlock has to take
    // it itself. The notification below must stay before rtnl_unlock and is sent only when the
    // setter succeeded.
    err = set(br, val, &extack);
    if (!err)
        netdev_state_change(br->dev);
    // A message and an error are independent: a setter may succeed and still leave a message,
    // which is then logged as a warning. A sysfs writer has no netlink reply to carry the text, so
    // the log is where it can be read.
    if (extack._msg) {
        if (err)
            pr_err("%s: %s\n", br->dev->name, extack._msg);
        else
            pr_warn("%s: %s\n", br->dev->name, extack._msg);
    }
    rtnl_unlock();
    // Success reports the full length as consumed; a smaller count would make the writer send the
    // rest as a second write.
    return err ? err : ssize_t(len);
}

// A file with a show and, when set is given, a store through the setter.
#define BR_SHOW(name, fmt, expr)                                                                     \
    ssize_t name##_show(device* d, device_attribute*, char* buf)                                    \
    {                                                                                                \
        [[maybe_unused]] const net_bridge* br = to_bridge(d);                                        \
        return sysfs_emit(buf, fmt "\n", expr);                                                      \
    }
// The setter is a macro argument, so a lambda passed here must keep its commas inside parentheses;
// a capture list or a declaration with a bare comma would be split into extra arguments. It must
// also capture nothing, or it would not convert to the bridge_setter pointer.
#define BR_STORE(name, set)                                                                          \
    ssize_t name##_store(device* d, device_attribute*, const char* buf, size_t len)                 \
    {                                                                                                \
        return store_bridge_parm(d, buf, len, set);                                                  \
    }
// The name serves three times: as the file name, as the prefix of both handlers and as the suffix
// of the dev_attr_ variable that bridge_attrs refers to. Renaming an attribute therefore renames a
// file that user space sees.
#define BR_ATTR_RW(name, fmt, expr, set)                                                             \
    BR_SHOW(name, fmt, expr)                                                                         \
    BR_STORE(name, set)                                                                              \
    device_attribute dev_attr_##name = {{#name, 0644}, name##_show, name##_store};
#define BR_ATTR_RO(name, fmt, expr)                                                                  \
    BR_SHOW(name, fmt, expr)                                                                         \
    device_attribute dev_attr_##name = {{#name, 0444}, name##_show, nullptr};

// ---- Spanning tree ----

BR_ATTR_RW(forward_delay, "%lu", jiffies_to_clock_t(br->forward_delay),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return br_set_forward_delay(b, v); })
BR_ATTR_RW(hello_time, "%lu", jiffies_to_clock_t(br->hello_time),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return br_set_hello_time(b, v); })
BR_ATTR_RW(max_age, "%lu", jiffies_to_clock_t(br->max_age),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return br_set_max_age(b, v); })
BR_ATTR_RW(ageing_time, "%lu", jiffies_to_clock_t(br->ageing_time),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return br_set_ageing_time(b, v); })
BR_ATTR_RW(stp_state, "%d", int(br->stp_enabled), br_stp_set_enabled)
BR_ATTR_RW(group_fwd_mask, "%#x", unsigned(br->group_fwd_mask),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               // One restricted bit refuses the whole write, and the old mask stays untouched.
               if (v & BR_GROUPFWD_RESTRICTED)
                   return -EINVAL;
               // The mask is shown in hex with a 0x prefix, and the base 0 parse takes that form
               // back, so a value that was read can be written again as it is.
               b->group_fwd_mask = u16(v);
               return 0;
           })
BR_ATTR_RW(priority, "%d", (br->bridge_id_.prio[0] << 8) | br->bridge_id_.prio[1],
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               // The show side joins the two priority bytes with the high one first: 0x80 and 0x00
               // read as 32768, the same single number that is handed over here.
               br_stp_set_bridge_priority(b, u16(v));
               return 0;
           })

ssize_t bridge_id_show(device* d, device_attribute*, char* buf) { return br_show_bridge_id(buf, &to_bridge(d)->bridge_id_); }
// Written out by hand because the text comes from br_show_bridge_id and not from one format and
// expression, as BR_SHOW would need.
device_attribute dev_attr_bridge_id = {{"bridge_id", 0444}, bridge_id_show, nullptr};
ssize_t root_id_show(device* d, device_attribute*, char* buf) { return br_show_bridge_id(buf, &to_bridge(d)->designated_root); }
device_attribute dev_attr_root_id = {{"root_id", 0444}, root_id_show, nullptr};

// Each file is read by itself, so a topology change between two reads can yield a root_port and a
// root_path_cost that do not belong together.
BR_ATTR_RO(root_path_cost, "%d", int(br->root_path_cost))
BR_ATTR_RO(root_port, "%d", int(br->root_port))
BR_ATTR_RO(topology_change, "%d", int(br->topology_change))
BR_ATTR_RO(topology_change_detected, "%d", int(br->topology_change_detected))
BR_ATTR_RO(hello_timer, "%ld", timer_value(&br->hello_timer))
BR_ATTR_RO(tcn_timer, "%ld", timer_value(&br->tcn_timer))
BR_ATTR_RO(topology_change_timer, "%ld", timer_value(&br->topology_change_timer))
BR_ATTR_RO(gc_timer, "%ld", timer_value(&br->gc_work.timer))

// ---- Group address ----

ssize_t group_addr_show(device* d, device_attribute*, char* buf) { return sysfs_emit(buf, "%pM\n", to_bridge(d)->group_addr); }

// Only 01:80:C2:00:00:0X, and not the pause (1), slow-protocols (2) or
// port-authentication (3) addresses.
ssize_t group_addr_store(device* d, device_attribute*, const char* buf, size_t len)
{
    net_bridge* br = to_bridge(d);
    if (!bridge_admin_capable(br))
        return -EPERM;
    u8 new_addr[6];
    // The text is an address and not a number, which is why this store cannot go through
    // store_bridge_parm.
    if (!mac_pton(buf, new_addr))
        return -EINVAL;
    static const u8 reserved_prefix[5] = {0x01, 0x80, 0xc2, 0x00, 0x00};
    // The first five bytes must match exactly and the last must fit in four bits:
    // 01:80:c2:00:00:0e passes, while a last byte of 0x10 fails because 0x10 & ~0xf is not zero.
    // With the check below, 0x00 and 0x04 to 0x0f remain.
    if (memcmp(new_addr, reserved_prefix, sizeof reserved_prefix) || (new_addr[5] & ~0xfu))
        return -EINVAL;
    if (new_addr[5] == 1 || new_addr[5] == 2 || new_addr[5] == 3)
        return -EINVAL;
    // All validation is done by now, so from here on the write either restarts or succeeds.
    if (!rtnl_trylock())
        return restart_syscall();
    {
        // The spinlock keeps other holders of br->lock from seeing a half-copied address. The
        // block ends right after the copy, so the steps below run under RTNL alone.
        spin_bh_guard guard(&br->lock);
        br_addr_copy(br->group_addr, new_addr);
    }
    // Only a successful write gets here, and this file offers no way to turn the option off again.
    br_opt_toggle(br, BROPT_GROUP_ADDR_SET, true);
    // Comes after the copy so that the recalculation finds the new address in place.
    br_recalculate_fwd_mask(br);
    netdev_state_change(br->dev);
    rtnl_unlock();
    return ssize_t(len);
}
device_attribute dev_attr_group_addr = {{"group_addr", 0644}, group_addr_show, group_addr_store};

// ---- Forwarding database ----

// Any number flushes every entry that is not static.
BR_STORE(flush, [](net_bridge* b, unsigned long, netlink_ext_ack*) {
    net_bridge_fdb_flush_desc desc = {};
    // BR_FDB_STATIC is a bit number, hence the shift. The mask names the flag to compare and
    // desc.flags stays zero, so entries with the static bit clear match. Without the mask the
    // static entries would not be spared.
    desc.flags_mask = 1ul << BR_FDB_STATIC;
    br_fdb_flush(b, &desc);
    return 0;
})
device_attribute dev_attr_flush = {{"flush", 0200}, nullptr, flush_store};

BR_ATTR_RW(no_linklocal_learn, "%d", br_boolopt_get(br, 0),
           [](net_bridge* b, unsigned long v, netlink_ext_ack* e) { return br_boolopt_toggle(b, 0, v != 0, e); })

// ---- Multicast snooping (the bridge's own context) ----

int toggle_opt(net_bridge* br, unsigned opt, unsigned long v)
{
    // Reduced to on or off: a write of 5 turns the option on and reads back as 1.
    br_opt_toggle(br, opt, v != 0);
    return 0;
}

// Range checks are left to the setter, and its error becomes the result of the write.
BR_ATTR_RW(multicast_router, "%d", int(br->multicast_ctx.multicast_router),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return br_multicast_set_router(&b->multicast_ctx, v); })
BR_ATTR_RW(multicast_snooping, "%d", int(br_opt_get(br, BROPT_MULTICAST_ENABLED)), br_multicast_toggle)
BR_ATTR_RW(multicast_querier, "%d", int(br->multicast_ctx.multicast_querier),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return br_multicast_set_querier(&b->multicast_ctx, v); })
BR_ATTR_RW(multicast_query_use_ifaddr, "%d", int(br_opt_get(br, BROPT_MULTICAST_QUERY_USE_IFADDR)),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               return toggle_opt(b, BROPT_MULTICAST_QUERY_USE_IFADDR, v);
           })
// The MDB hash no longer has chains to limit: shown as 16, writes only warn.
BR_ATTR_RW(hash_elasticity, "%u", 16u, [](net_bridge*, unsigned long, netlink_ext_ack* e) {
    // Returning 0 with a message set takes the warning branch of store_bridge_parm: the writer
    // sees success, the log gets the text, and the value is dropped.
    nl_set_err_msg(e, "bridge: the hash_elasticity option has been deprecated and is always 16");
    return 0;
})
BR_ATTR_RW(hash_max, "%u", br->hash_max, [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
    // Only the field changes; this write does not resize or rebuild any table.
    b->hash_max = u32(v);
    return 0;
})
BR_ATTR_RW(multicast_last_member_count, "%u", br->multicast_ctx.multicast_last_member_count,
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               b->multicast_ctx.multicast_last_member_count = u32(v);
               return 0;
           })
BR_ATTR_RW(multicast_startup_query_count, "%u", br->multicast_ctx.multicast_startup_query_count,
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               b->multicast_ctx.multicast_startup_query_count = u32(v);
               return 0;
           })

// An interval of the bridge context, shown and stored in hundredths.
#define BR_MCAST_INTERVAL(name)                                                                      \
    BR_ATTR_RW(name, "%lu", jiffies_to_clock_t(br->multicast_ctx.name),                              \
               [](net_bridge* b, unsigned long v, netlink_ext_ack*) {                                \
                   b->multicast_ctx.name = clock_t_to_jiffies(v);                                    \
                   return 0;                                                                         \
               })
BR_MCAST_INTERVAL(multicast_last_member_interval)
BR_MCAST_INTERVAL(multicast_membership_interval)
BR_MCAST_INTERVAL(multicast_querier_interval)
BR_ATTR_RW(multicast_query_interval, "%lu", jiffies_to_clock_t(br->multicast_ctx.multicast_query_interval),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               // Passed on in the user's hundredths, without the clock_t_to_jiffies that
               // BR_MCAST_INTERVAL applies, so the conversion belongs to the setter and must not
               // be added here as well. A write of 12500 means 125 seconds.
               return br_multicast_set_query_intvl(&b->multicast_ctx, v);
           })
BR_MCAST_INTERVAL(multicast_query_response_interval)
BR_ATTR_RW(multicast_startup_query_interval, "%lu",
           jiffies_to_clock_t(br->multicast_ctx.multicast_startup_query_interval),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               // Takes the user's unit unconverted, like the query interval above.
               return br_multicast_set_startup_query_intvl(&b->multicast_ctx, v);
           })
BR_ATTR_RW(multicast_stats_enabled, "%d", int(br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED)),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               return toggle_opt(b, BROPT_MULTICAST_STATS_ENABLED, v);
           })
BR_ATTR_RW(multicast_igmp_version, "%u", unsigned(br->multicast_ctx.multicast_igmp_version),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               return br_multicast_set_igmp_version(&b->multicast_ctx, v);
           })
BR_ATTR_RW(multicast_mld_version, "%u", unsigned(br->multicast_ctx.multicast_mld_version),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) {
               return br_multicast_set_mld_version(&b->multicast_ctx, v);
           })

// ---- Netfilter calls ----

BR_ATTR_RW(nf_call_iptables, "%u", unsigned(br_opt_get(br, BROPT_NF_CALL_IPTABLES)),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return toggle_opt(b, BROPT_NF_CALL_IPTABLES, v); })
BR_ATTR_RW(nf_call_ip6tables, "%u", unsigned(br_opt_get(br, BROPT_NF_CALL_IP6TABLES)),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return toggle_opt(b, BROPT_NF_CALL_IP6TABLES, v); })
BR_ATTR_RW(nf_call_arptables, "%u", unsigned(br_opt_get(br, BROPT_NF_CALL_ARPTABLES)),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return toggle_opt(b, BROPT_NF_CALL_ARPTABLES, v); })

// ---- VLAN filtering ----

BR_ATTR_RW(vlan_filtering, "%d", int(br_opt_get(br, BROPT_VLAN_ENABLED)), br_vlan_filter_toggle)
BR_ATTR_RW(vlan_protocol, "%#06x", unsigned(be16_to_cpu(br->vlan_proto)), br_vlan_set_proto)
BR_ATTR_RW(default_pvid, "%d", int(br->default_pvid), br_vlan_set_default_pvid)
BR_ATTR_RW(vlan_stats_enabled, "%u", unsigned(br_opt_get(br, BROPT_VLAN_STATS_ENABLED)),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return br_vlan_set_stats(b, v); })
BR_ATTR_RW(vlan_stats_per_port, "%u", unsigned(br_opt_get(br, BROPT_VLAN_STATS_PER_PORT)),
           [](net_bridge* b, unsigned long v, netlink_ext_ack*) { return br_vlan_set_stats_per_port(b, v); })

attribute* bridge_attrs[] = {
    &dev_attr_forward_delay.attr,
    &dev_attr_hello_time.attr,
    &dev_attr_max_age.attr,
    &dev_attr_ageing_time.attr,
    &dev_attr_stp_state.attr,
    &dev_attr_group_fwd_mask.attr,
    &dev_attr_priority.attr,
    &dev_attr_bridge_id.attr,
    &dev_attr_root_id.attr,
    &dev_attr_root_path_cost.attr,
    &dev_attr_root_port.attr,
    &dev_attr_topology_change.attr,
    &dev_attr_topology_change_detected.attr,
    &dev_attr_hello_timer.attr,
    &dev_attr_tcn_timer.attr,
    &dev_attr_topology_change_timer.attr,
    &dev_attr_gc_timer.attr,
    &dev_attr_group_addr.attr,
    &dev_attr_flush.attr,
    &dev_attr_no_linklocal_learn.attr,
    &dev_attr_multicast_router.attr,
    &dev_attr_multicast_snooping.attr,
    &dev_attr_multicast_querier.attr,
    &dev_attr_multicast_query_use_ifaddr.attr,
    &dev_attr_hash_elasticity.attr,
    &dev_attr_hash_max.attr,
    &dev_attr_multicast_last_member_count.attr,
    &dev_attr_multicast_startup_query_count.attr,
    &dev_attr_multicast_last_member_interval.attr,
    &dev_attr_multicast_membership_interval.attr,
    &dev_attr_multicast_querier_interval.attr,
    &dev_attr_multicast_query_interval.attr,
    &dev_attr_multicast_query_response_interval.attr,
    &dev_attr_multicast_startup_query_interval.attr,
    &dev_attr_multicast_stats_enabled.attr,
    &dev_attr_multicast_igmp_version.attr,
    &dev_attr_multicast_mld_version.attr,
    &dev_attr_nf_call_iptables.attr,
    &dev_attr_nf_call_ip6tables.attr,
    &dev_attr_nf_call_arptables.attr,
    &dev_attr_vlan_filtering.attr,
    &dev_attr_vlan_protocol.attr,
    &dev_attr_default_pvid.attr,
    &dev_attr_vlan_stats_enabled.attr,
    &dev_attr_vlan_stats_per_port.attr,
    nullptr,
};

// The group name makes sysfs put the files into a subdirectory of the device's directory. The
// array must end in its null pointer, which is how sysfs finds the end, and a new attribute stays
// invisible until its address is listed there.
const attribute_group bridge_group = {.name = "bridge", .attrs = bridge_attrs};

// ---- The forwarding table as 16-byte records ----

ssize_t brforward_read(file*, kobject* kobj, bin_attribute*, char* buf, loff_t off, size_t count)
{
    // The file is created directly on the device's kobject, so kobj leads straight back to the
    // device.
    net_bridge* br = to_bridge(kobj_to_dev(kobj));
    // Reads must start at a record.
    if (off % BR_FDB_RECORD_SIZE != 0)
        return -EINVAL;
    // Byte counts become record counts: offset 32 with count 4096 skips 2 records and asks for at
    // most 256. A remainder in count is rounded down, so no record is handed out in part.
    int n = br_fdb_fillbuf(br, buf, count / BR_FDB_RECORD_SIZE, (unsigned long)(off / BR_FDB_RECORD_SIZE));
    // Records are turned back into bytes, so 3 records return 48. Zero, the end of the table, and
    // negative errors pass through unchanged.
    return n > 0 ? ssize_t(n) * BR_FDB_RECORD_SIZE : n;
}

// Size 0 tells sysfs that the length is not known, so it does not cut reads at a fixed end; a
// reader goes on until a read returns 0.
bin_attribute bridge_forward = {
    .attr = {"brforward", 0444},
    .size = 0,
    .read = brforward_read,
};

}  // namespace

// Creates the group, the binary file and the directory in that order, and on failure removes what
// was already made in reverse. The caller gets either all three or a negative error with none of
// them left.
int br_sysfs_addbr(net_device* dev)
{
    kobject* brobj = &dev->dev.kobj;
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    int err = sysfs_create_group(brobj, &bridge_group);
    if (err) {
        pr_info("%s: can't create group %s/%s\n", __func__, dev->name, bridge_group.name);
        return err;
    }
    err = sysfs_create_bin_file(brobj, &bridge_forward);
    if (err) {
        pr_info("%s: can't create attribute file %s/%s\n", __func__, dev->name, bridge_forward.attr.name);
        sysfs_remove_group(brobj, &bridge_group);
        return err;
    }
    // Done last, so a non-null ifobj means that the group and the binary file exist too. The
    // bridge owns this reference until br_sysfs_delbr drops it.
    br->ifobj = kobject_create_and_add("brif", brobj);
    if (!br->ifobj) {
        pr_info("%s: can't add kobject (directory) %s/%s\n", __func__, dev->name, "brif");
        sysfs_remove_bin_file(brobj, &bridge_forward);
        sysfs_remove_group(brobj, &bridge_group);
        // kobject_create_and_add reports failure only as null, without a code, so one is chosen
        // here.
        return -ENOMEM;
    }
    return 0;
}

// Can be called for a bridge whose br_sysfs_addbr failed, and also twice in a row, because ifobj
// decides whether there is anything to remove.
void br_sysfs_delbr(net_device* dev)
{
    kobject* kobj = &dev->dev.kobj;
    net_bridge* br = static_cast<net_bridge*>(netdev_priv(dev));
    // Nothing was made when the directory could not be added.
    if (!br->ifobj)
        return;
    // Drops the reference taken at creation; the directory goes away with the last one.
    kobject_put(br->ifobj);
    // From here on br_sysfs_addif refuses new ports with -ENOENT instead of linking into a
    // released directory.
    br->ifobj = nullptr;
    sysfs_remove_bin_file(kobj, &bridge_forward);
    sysfs_remove_group(kobj, &bridge_group);
}

}  // namespace orvek
