// Starting and stopping the spanning tree on bridges and ports, switching
// between no STP, STP in the kernel and STP in user space, the bridge
// identifier and the STP parameters.
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/string.h>
#include <orvek/switchdev.h>
#include <orvek/umh.h>

#include "br_private.h"

namespace orvek {

namespace {

constexpr char BR_STP_PROG[] = "/sbin/bridge-stp";

port_id br_make_port_id(u8 priority, u16 port_no)
{
    return port_id((u16(priority) << BR_PORT_BITS) | (port_no & ((1u << BR_PORT_BITS) - 1)));
}

int br_stp_call_user(net_bridge* br, const char* arg)
{
    char* argv[] = {const_cast<char*>(BR_STP_PROG), br->dev->name, const_cast<char*>(arg), nullptr};
    char* envp[] = {nullptr};
    return call_usermodehelper(BR_STP_PROG, argv, envp, UMH_WAIT_PROC);
}

void br_stp_start(net_bridge* br)
{
    int err = -ENOENT;
    if (net_eq(dev_net(br->dev), &init_net))
        err = br_stp_call_user(br, "start");
    if (err && err != -ENOENT)
        pr_err("%s: failed to start userspace STP (%d)\n", br->dev->name, err);
    spin_bh_guard guard(&br->lock);
    if (br->bridge_forward_delay < BR_MIN_FORWARD_DELAY)
        br->bridge_forward_delay = BR_MIN_FORWARD_DELAY;
    else if (br->bridge_forward_delay > BR_MAX_FORWARD_DELAY)
        br->bridge_forward_delay = BR_MAX_FORWARD_DELAY;
    if (br_is_root_bridge(br))
        br->forward_delay = br->bridge_forward_delay;
    if (!err) {
        br->stp_enabled = BR_USER_STP;
    } else {
        br->stp_enabled = BR_KERNEL_STP;
        if (br->dev->flags & IFF_UP)
            mod_timer(&br->hello_timer, jiffies + br->hello_time);
        br_port_state_selection(br);
    }
}

void br_stp_stop(net_bridge* br)
{
    if (br->stp_enabled == BR_USER_STP) {
        int err = br_stp_call_user(br, "stop");
        if (err)
            pr_err("%s: failed to stop userspace STP (%d)\n", br->dev->name, err);
        spin_bh_guard guard(&br->lock);
        br_port_state_selection(br);
    }
    br->stp_enabled = BR_NO_STP;
}

}  // namespace

void br_init_port(net_bridge_port* p)
{
    p->port_id_ = br_make_port_id(p->priority, p->port_no);
    br_become_designated_port(p);
    br_set_state(p, BR_STATE_BLOCKING);
    p->topology_change_ack = 0;
    p->config_pending = 0;
    // The port's switch learns the ageing time in force.
    switchdev_attr attr{};
    attr.orig_dev = p->dev;
    attr.id = SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME;
    attr.flags = SWITCHDEV_F_SKIP_EOPNOTSUPP | SWITCHDEV_F_DEFER;
    attr.u.ageing_time = u32(jiffies_to_clock_t(p->br->ageing_time));
    int err = switchdev_port_attr_set(p->dev, &attr, nullptr);
    if (err && err != -EOPNOTSUPP)
        netdev_err(p->dev, "failed to offload ageing time\n");
}

void br_stp_enable_bridge(net_bridge* br)
{
    spin_bh_guard guard(&br->lock);
    if (br->stp_enabled == BR_KERNEL_STP)
        mod_timer(&br->hello_timer, jiffies + br->hello_time);
    mod_delayed_work(system_long_wq, &br->gc_work, HZ / 10);
    br_config_bpdu_generation(br);
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (netif_running(p->dev) && netif_oper_up(p->dev))
            br_stp_enable_port(p);
    }
}

void br_stp_disable_bridge(net_bridge* br)
{
    {
        spin_bh_guard guard(&br->lock);
        net_bridge_port* p;
        br_for_each_port(p, br) {
            if (p->state != BR_STATE_DISABLED)
                br_stp_disable_port(p);
        }
        __br_set_topology_change(br, 0);
        br->topology_change_detected = 0;
    }
    timer_delete_sync(&br->hello_timer);
    timer_delete_sync(&br->topology_change_timer);
    timer_delete_sync(&br->tcn_timer);
    cancel_delayed_work_sync(&br->gc_work);
}

void br_stp_enable_port(net_bridge_port* p)
{
    br_init_port(p);
    br_port_state_selection(p->br);
    br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
}

void br_stp_disable_port(net_bridge_port* p)
{
    net_bridge* br = p->br;
    const bool wasroot = br_is_root_bridge(br);
    br_become_designated_port(p);
    br_set_state(p, BR_STATE_DISABLED);
    p->topology_change_ack = 0;
    p->config_pending = 0;
    br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
    timer_delete(&p->message_age_timer);
    timer_delete(&p->forward_delay_timer);
    timer_delete(&p->hold_timer);
    if (!READ_ONCE(p->backup_port))
        br_fdb_delete_by_port(br, p, 0, 0);
    br_multicast_disable_port(p);
    br_configuration_update(br);
    br_port_state_selection(br);
    if (br_is_root_bridge(br) && !wasroot)
        br_become_root_bridge(br);
}

int br_stp_set_enabled(net_bridge* br, unsigned long val, netlink_ext_ack*)
{
    ASSERT_RTNL();
    if (val) {
        if (br->stp_enabled == BR_NO_STP)
            br_stp_start(br);
    } else {
        if (br->stp_enabled != BR_NO_STP)
            br_stp_stop(br);
    }
    return 0;
}

void br_stp_change_bridge_id(net_bridge* br, const unsigned char* addr)
{
    const bool wasroot = br_is_root_bridge(br);
    unsigned char oldaddr[6];
    memcpy(oldaddr, br->bridge_id_.addr, ETH_ALEN);
    br_fdb_change_mac_address(br, addr);
    memcpy(br->bridge_id_.addr, addr, ETH_ALEN);
    dev_addr_mod(br->dev, 0, addr, ETH_ALEN);
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (ether_addr_equal(p->designated_bridge.addr, oldaddr))
            memcpy(p->designated_bridge.addr, addr, ETH_ALEN);
        if (ether_addr_equal(p->designated_root.addr, oldaddr))
            memcpy(p->designated_root.addr, addr, ETH_ALEN);
    }
    br_configuration_update(br);
    br_port_state_selection(br);
    if (br_is_root_bridge(br) && !wasroot)
        br_become_root_bridge(br);
}

bool br_stp_recalculate_bridge_id(net_bridge* br)
{
    static constexpr unsigned char br_mac_zero[6] = {};
    if (br->dev->addr_assign_type == NET_ADDR_SET)
        return false;
    const unsigned char* addr = br_mac_zero;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (addr == br_mac_zero || memcmp(p->dev->dev_addr, addr, ETH_ALEN) < 0)
            addr = p->dev->dev_addr;
    }
    if (ether_addr_equal(br->bridge_id_.addr, addr))
        return false;
    br_stp_change_bridge_id(br, addr);
    return true;
}

void br_stp_set_bridge_priority(net_bridge* br, u16 newprio)
{
    spin_bh_guard guard(&br->lock);
    const bool wasroot = br_is_root_bridge(br);
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (p->state != BR_STATE_DISABLED && !memcmp(&p->designated_bridge, &br->bridge_id_, 8) &&
            p->designated_port == p->port_id_) {
            p->designated_bridge.prio[0] = u8(newprio >> 8);
            p->designated_bridge.prio[1] = u8(newprio & 0xff);
        }
    }
    br->bridge_id_.prio[0] = u8(newprio >> 8);
    br->bridge_id_.prio[1] = u8(newprio & 0xff);
    br_configuration_update(br);
    br_port_state_selection(br);
    if (br_is_root_bridge(br) && !wasroot)
        br_become_root_bridge(br);
}

int br_stp_set_port_priority(net_bridge_port* p, unsigned long newprio)
{
    if (newprio > (0xffffu >> BR_PORT_BITS))
        return -ERANGE;
    const port_id new_port_id = br_make_port_id(u8(newprio), p->port_no);
    const bool designated =
        !memcmp(&p->designated_bridge, &p->br->bridge_id_, 8) && p->designated_port == p->port_id_;
    if (designated)
        p->designated_port = new_port_id;
    p->port_id_ = new_port_id;
    p->priority = u8(newprio);
    if (!memcmp(&p->br->bridge_id_, &p->designated_bridge, 8) && p->port_id_ < p->designated_port) {
        br_become_designated_port(p);
        br_port_state_selection(p->br);
    }
    return 0;
}

int br_stp_set_path_cost(net_bridge_port* p, unsigned long path_cost)
{
    if (path_cost < 1 || path_cost > BR_MAX_PATH_COST)
        return -ERANGE;
    p->flags |= BR_ADMIN_COST;
    p->path_cost = u32(path_cost);
    br_configuration_update(p->br);
    br_port_state_selection(p->br);
    return 0;
}

int br_set_hello_time(net_bridge* br, unsigned long val)
{
    const unsigned long t = clock_t_to_jiffies(val);
    if (t < BR_MIN_HELLO_TIME || t > BR_MAX_HELLO_TIME)
        return -ERANGE;
    spin_bh_guard guard(&br->lock);
    br->bridge_hello_time = t;
    if (br_is_root_bridge(br))
        br->hello_time = t;
    return 0;
}

int br_set_max_age(net_bridge* br, unsigned long val)
{
    const unsigned long t = clock_t_to_jiffies(val);
    if (t < BR_MIN_MAX_AGE || t > BR_MAX_MAX_AGE)
        return -ERANGE;
    spin_bh_guard guard(&br->lock);
    br->bridge_max_age = t;
    if (br_is_root_bridge(br))
        br->max_age = t;
    return 0;
}

int br_set_forward_delay(net_bridge* br, unsigned long val)
{
    const unsigned long t = clock_t_to_jiffies(val);
    spin_bh_guard guard(&br->lock);
    if (br->stp_enabled != BR_NO_STP && (t < BR_MIN_FORWARD_DELAY || t > BR_MAX_FORWARD_DELAY))
        return -ERANGE;
    br->bridge_forward_delay = t;
    if (br_is_root_bridge(br))
        br->forward_delay = t;
    return 0;
}

int br_set_ageing_time(net_bridge* br, unsigned long ageing_time)
{
    const unsigned long t = clock_t_to_jiffies(ageing_time);
    // A switch that offloads the bridge ages its own address table: it is
    // offered the new time first (from the deferred work, so a refusal
    // there is only logged); a bridge without one takes it as it is.
    switchdev_attr attr{};
    attr.orig_dev = br->dev;
    attr.id = SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME;
    attr.flags = SWITCHDEV_F_DEFER;
    attr.u.ageing_time = u32(ageing_time);
    int err = switchdev_port_attr_set(br->dev, &attr, nullptr);
    if (err && err != -EOPNOTSUPP)
        return err;
    {
        spin_bh_guard guard(&br->lock);
        br->bridge_ageing_time = t;
        br->ageing_time = t;
    }
    mod_delayed_work(system_long_wq, &br->gc_work, 0);
    return 0;
}

int br_port_get_stp_state(const net_device* dev)
{
    ASSERT_RTNL();
    net_bridge_port* p = br_port_get_rtnl(dev);
    return p ? int(p->state) : int(BR_STATE_DISABLED);
}

unsigned long br_get_ageing_time(const net_device* br_dev)
{
    if (!netif_is_bridge_master(br_dev))
        return 0;
    const net_bridge* br = static_cast<const net_bridge*>(netdev_priv(br_dev));
    return jiffies_to_clock_t(br->ageing_time);
}

EXPORT_SYMBOL(br_get_ageing_time);
EXPORT_SYMBOL(br_port_get_stp_state);

}  // namespace orvek
