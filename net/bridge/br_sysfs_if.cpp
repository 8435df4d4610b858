// A bridge port's sysfs view: its "brport" directory (the port record's own
// kobject, under the port device's directory) with the port's settings and
// state, the "bridge" link back to the bridge device, and the port's link in
// the bridge's "brif" directory.
//
// Writes need CAP_NET_ADMIN in the user namespace owning the port device's
// network namespace, take RTNL only by try-lock (the system call is
// restarted instead of sleeping while the file is held) and run under the
// bridge lock. Numbers are taken leniently: the leading number counts,
// whatever follows it is ignored.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/percpu_alloc.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include "br_private.h"

namespace orvek {

namespace {

// A port file: a show, and either a numeric store (given the parsed value)
// or a raw one (given a private copy of the written text).
struct brport_attribute {
    attribute attr;
    ssize_t (*show)(net_bridge_port* p, char* buf);
    int (*store)(net_bridge_port* p, unsigned long val);
    int (*store_raw)(net_bridge_port* p, char* s);
};

brport_attribute* to_brport_attr(attribute* a) { return container_of(a, brport_attribute, attr); }
net_bridge_port* kobj_to_brport(kobject* kobj) { return container_of(kobj, net_bridge_port, kobj); }

// The store of every flag file. A value that changes nothing reaches no
// switch; a switch that refuses leaves the flags as they were.
int store_flag(net_bridge_port* p, unsigned long v, unsigned long mask)
{
    const unsigned long flags = p->flags;
    const unsigned long new_flags = v ? flags | mask : flags & ~mask;
    if (new_flags == flags)
        return 0;
    netlink_ext_ack extack = {};
    int err = br_switchdev_set_port_flag(p, new_flags, mask, &extack);
    if (err) {
        netdev_err(p->dev, "%s\n", extack._msg ? extack._msg : "");
        return err;
    }
    p->flags = new_flags;
    br_port_flags_change(p, mask);
    return 0;
}

#define BRPORT_SHOW(name, fmt, expr)                                                                 \
    ssize_t show_##name(net_bridge_port* p, char* buf) { return sysfs_emit(buf, fmt "\n", expr); }
#define BRPORT_ATTR_RO(name, fmt, expr)                                                              \
    BRPORT_SHOW(name, fmt, expr)                                                                     \
    brport_attribute brport_attr_##name = {{#name, 0444}, show_##name, nullptr, nullptr};
#define BRPORT_ATTR_RW(name, fmt, expr, set)                                                         \
    BRPORT_SHOW(name, fmt, expr)                                                                     \
    brport_attribute brport_attr_##name = {{#name, 0644}, show_##name, set, nullptr};
#define BRPORT_ATTR_FLAG(name, mask)                                                                 \
    BRPORT_SHOW(name, "%d", int(!!(p->flags & (mask))))                                              \
    int store_##name(net_bridge_port* p, unsigned long v) { return store_flag(p, v, mask); }        \
    brport_attribute brport_attr_##name = {{#name, 0644}, show_##name, store_##name, nullptr};

BRPORT_ATTR_RW(path_cost, "%d", int(p->path_cost), br_stp_set_path_cost)
BRPORT_ATTR_RW(priority, "%d", int(p->priority), br_stp_set_port_priority)
BRPORT_ATTR_RO(port_id, "0x%x", unsigned(p->port_id_))
BRPORT_ATTR_RO(port_no, "0x%x", unsigned(p->port_no))

ssize_t show_designated_root(net_bridge_port* p, char* buf) { return br_show_bridge_id(buf, &p->designated_root); }
brport_attribute brport_attr_designated_root = {{"designated_root", 0444}, show_designated_root, nullptr, nullptr};
ssize_t show_designated_bridge(net_bridge_port* p, char* buf) { return br_show_bridge_id(buf, &p->designated_bridge); }
brport_attribute brport_attr_designated_bridge = {{"designated_bridge", 0444}, show_designated_bridge, nullptr,
                                                  nullptr};

BRPORT_ATTR_RO(designated_port, "%d", int(p->designated_port))
BRPORT_ATTR_RO(designated_cost, "%d", int(p->designated_cost))
BRPORT_ATTR_RO(state, "%d", int(p->state))
BRPORT_ATTR_RO(change_ack, "%d", int(p->topology_change_ack))
BRPORT_ATTR_RO(config_pending, "%d", int(p->config_pending))
BRPORT_ATTR_RO(message_age_timer, "%ld", timer_value(&p->message_age_timer))
BRPORT_ATTR_RO(forward_delay_timer, "%ld", timer_value(&p->forward_delay_timer))
BRPORT_ATTR_RO(hold_timer, "%ld", timer_value(&p->hold_timer))

// Any number forgets the port's learned entries (static ones stay).
int store_flush(net_bridge_port* p, unsigned long)
{
    br_fdb_delete_by_port(p->br, p, 0, 0);
    return 0;
}
brport_attribute brport_attr_flush = {{"flush", 0200}, nullptr, store_flush, nullptr};

BRPORT_ATTR_FLAG(hairpin_mode, BR_HAIRPIN_MODE)
BRPORT_ATTR_FLAG(bpdu_guard, BR_BPDU_GUARD)
BRPORT_ATTR_FLAG(root_block, BR_ROOT_BLOCK)
BRPORT_ATTR_FLAG(learning, BR_LEARNING)
BRPORT_ATTR_FLAG(unicast_flood, BR_FLOOD)

int store_multicast_router(net_bridge_port* p, unsigned long v)
{
    return br_multicast_set_port_router(&p->multicast_ctx, v);
}
BRPORT_ATTR_RW(multicast_router, "%d", int(p->multicast_ctx.multicast_router), store_multicast_router)

BRPORT_ATTR_FLAG(multicast_fast_leave, BR_MULTICAST_FAST_LEAVE)
BRPORT_ATTR_FLAG(multicast_to_unicast, BR_MULTICAST_TO_UNICAST)
BRPORT_ATTR_RW(multicast_wakeupcall, "%d", int(READ_ONCE(p->multicast_wakeupcall)), br_multicast_set_wakeupcall)
BRPORT_ATTR_FLAG(proxyarp, BR_PROXYARP)
BRPORT_ATTR_FLAG(proxyarp_wifi, BR_PROXYARP_WIFI)
BRPORT_ATTR_FLAG(multicast_flood, BR_MCAST_FLOOD)
BRPORT_ATTR_FLAG(broadcast_flood, BR_BCAST_FLOOD)

// Pause frames (bit 1) are never forwarded.
constexpr unsigned long BR_GROUPFWD_MACPAUSE = 1ul << 1;
int store_group_fwd_mask(net_bridge_port* p, unsigned long v)
{
    if (v & BR_GROUPFWD_MACPAUSE)
        return -EINVAL;
    p->group_fwd_mask = u16(v);
    return 0;
}
BRPORT_ATTR_RW(group_fwd_mask, "%#x", unsigned(p->group_fwd_mask), store_group_fwd_mask)

BRPORT_ATTR_FLAG(neigh_suppress, BR_NEIGH_SUPPRESS)
BRPORT_ATTR_FLAG(isolated, BR_ISOLATED)
BRPORT_ATTR_FLAG(bpdu_filter, BR_BPDU_FILTER)

// The backup port by its device's name; nothing when there is none.
ssize_t show_backup_port(net_bridge_port* p, char* buf)
{
    rcu_read_guard guard;
    net_bridge_port* backup = rcu_dereference(p->backup_port);
    return backup ? sysfs_emit(buf, "%s\n", backup->dev->name) : 0;
}

// A name (cut at the first newline) makes that device of the port's
// namespace the backup port; an empty one removes the backup port.
int store_backup_port(net_bridge_port* p, char* s)
{
    if (char* nl = strchr(s, '\n'))
        *nl = 0;
    net_device* backup_dev = nullptr;
    if (*s) {
        backup_dev = __dev_get_by_name(dev_net(p->dev), s);
        if (!backup_dev)
            return -ENOENT;
    }
    return nbp_backup_change(p, backup_dev);
}
brport_attribute brport_attr_backup_port = {{"backup_port", 0644}, show_backup_port, nullptr, store_backup_port};

const brport_attribute* const brport_attrs[] = {
    &brport_attr_path_cost,
    &brport_attr_priority,
    &brport_attr_port_id,
    &brport_attr_port_no,
    &brport_attr_designated_root,
    &brport_attr_designated_bridge,
    &brport_attr_designated_port,
    &brport_attr_designated_cost,
    &brport_attr_state,
    &brport_attr_change_ack,
    &brport_attr_config_pending,
    &brport_attr_message_age_timer,
    &brport_attr_forward_delay_timer,
    &brport_attr_hold_timer,
    &brport_attr_flush,
    &brport_attr_hairpin_mode,
    &brport_attr_bpdu_guard,
    &brport_attr_root_block,
    &brport_attr_learning,
    &brport_attr_unicast_flood,
    &brport_attr_multicast_router,
    &brport_attr_multicast_fast_leave,
    &brport_attr_multicast_to_unicast,
    &brport_attr_multicast_wakeupcall,
    &brport_attr_proxyarp,
    &brport_attr_proxyarp_wifi,
    &brport_attr_multicast_flood,
    &brport_attr_broadcast_flood,
    &brport_attr_group_fwd_mask,
    &brport_attr_neigh_suppress,
    &brport_attr_isolated,
    &brport_attr_bpdu_filter,
    &brport_attr_backup_port,
};

}  // namespace

ssize_t brport_show(kobject* kobj, attribute* attr, char* buf)
{
    brport_attribute* brpattr = to_brport_attr(attr);
    if (!brpattr->show)
        return -EINVAL;
    return brpattr->show(kobj_to_brport(kobj), buf);
}

ssize_t brport_store(kobject* kobj, attribute* attr, const char* buf, size_t count)
{
    brport_attribute* brpattr = to_brport_attr(attr);
    net_bridge_port* p = kobj_to_brport(kobj);
    if (!ns_capable(dev_net(p->dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!rtnl_trylock())
        return restart_syscall();
    ssize_t ret = -EINVAL;
    if (brpattr->store_raw) {
        char* copy = kstrndup(buf, count, GFP_KERNEL);
        if (!copy) {
            ret = -ENOMEM;
        } else {
            {
                spin_bh_guard guard(&p->br->lock);
                ret = brpattr->store_raw(p, copy);
            }
            kfree(copy);
        }
    } else if (brpattr->store) {
        char* endp;
        const unsigned long val = simple_strtoul(buf, &endp, 0);
        if (endp != buf) {
            spin_bh_guard guard(&p->br->lock);
            ret = brpattr->store(p, val);
        }
    }
    if (!ret) {
        br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
        ret = ssize_t(count);
    }
    rtnl_unlock();
    return ret;
}

namespace {

const sysfs_ops brport_sysfs_ops = {.show = brport_show, .store = brport_store};

void release_nbp(kobject* kobj)
{
    net_bridge_port* p = kobj_to_brport(kobj);
    free_percpu(p->mcast_stats);
    kfree(p);
}

// The files belong to the owner of the port device's namespace.
void brport_get_ownership(const kobject* kobj, kuid_t* uid, kgid_t* gid)
{
    const net_bridge_port* p = container_of(const_cast<kobject*>(kobj), net_bridge_port, kobj);
    net_ns_get_ownership(dev_net(p->dev), uid, gid);
}

}  // namespace

const kobj_type brport_ktype = {
    .release = release_nbp,
    .sysfs_ops = &brport_sysfs_ops,
    .get_ownership = brport_get_ownership,
};

int br_sysfs_addif(net_bridge_port* p)
{
    net_bridge* br = p->br;
    if (!br->ifobj)
        return -ENOENT;
    int err = sysfs_create_link(&p->kobj, &br->dev->dev.kobj, "bridge");
    if (err)
        return err;
    for (const brport_attribute* a : brport_attrs) {
        err = sysfs_create_file(&p->kobj, &a->attr);
        if (err)
            return err;
    }
    strscpy(p->sysfs_name, p->dev->name, sizeof p->sysfs_name);
    return sysfs_create_link(br->ifobj, &p->kobj, p->sysfs_name);
}

int br_sysfs_renameif(net_bridge_port* p)
{
    net_bridge* br = p->br;
    // The device core tells a rename even when the name came back.
    if (!strncmp(p->sysfs_name, p->dev->name, sizeof p->sysfs_name))
        return 0;
    int err = sysfs_rename_link(br->ifobj, &p->kobj, p->sysfs_name, p->dev->name);
    if (err) {
        netdev_notice(br->dev, "unable to rename link %s to %s\n", p->sysfs_name, p->dev->name);
        return err;
    }
    strscpy(p->sysfs_name, p->dev->name, sizeof p->sysfs_name);
    return 0;
}

}  // namespace orvek
