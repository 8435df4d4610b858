// The IEEE 802.1D spanning tree state machine: root and designated port
// election, port states, configuration and topology-change propagation.
// Every function here runs with the bridge lock held.
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>
#include <orvek/string.h>
#include <orvek/switchdev.h>

#include "br_private.h"

namespace orvek {

namespace {

const char* const br_port_state_names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};

int id_cmp(const bridge_id* a, const bridge_id* b) { return memcmp(a, b, sizeof(bridge_id)); }

bool br_is_designated_port(const net_bridge_port* p)
{
    return !memcmp(&p->designated_bridge, &p->br->bridge_id_, 8) && p->designated_port == p->port_id_;
}

// Whether p beats the current root port candidate.
bool br_should_become_root_port(const net_bridge_port* p, u16 root_port)
{
    const net_bridge* br = p->br;
    if (p->state == BR_STATE_DISABLED || br_is_designated_port(p))
        return false;
    if (memcmp(&br->bridge_id_, &p->designated_root, 8) <= 0)
        return false;
    if (!root_port)
        return true;
    net_bridge_port* rp = br_get_port(const_cast<net_bridge*>(br), root_port);
    int t = memcmp(&p->designated_root, &rp->designated_root, 8);
    if (t < 0)
        return true;
    if (t > 0)
        return false;
    if (p->designated_cost + p->path_cost < rp->designated_cost + rp->path_cost)
        return true;
    if (p->designated_cost + p->path_cost > rp->designated_cost + rp->path_cost)
        return false;
    t = memcmp(&p->designated_bridge, &rp->designated_bridge, 8);
    if (t < 0)
        return true;
    if (t > 0)
        return false;
    if (p->designated_port < rp->designated_port)
        return true;
    if (p->designated_port > rp->designated_port)
        return false;
    return p->port_id_ < rp->port_id_;
}

void br_root_port_block(const net_bridge* br, net_bridge_port* p)
{
    pr_notice("%s: port %u(%s) tried to become root port (blocked)\n", br->dev->name, unsigned(p->port_no),
              p->dev->name);
    br_set_state(p, BR_STATE_LISTENING);
    br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
    if (br->forward_delay > 0)
        mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

void br_root_selection(net_bridge* br)
{
    u16 root_port = 0;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (!br_should_become_root_port(p, root_port))
            continue;
        if (p->flags & BR_ROOT_BLOCK)
            br_root_port_block(br, p);
        else
            root_port = p->port_no;
    }
    br->root_port = root_port;
    if (!root_port) {
        br->designated_root = br->bridge_id_;
        br->root_path_cost = 0;
    } else {
        p = br_get_port(br, root_port);
        br->designated_root = p->designated_root;
        br->root_path_cost = p->designated_cost + p->path_cost;
    }
}

bool br_should_become_designated_port(const net_bridge_port* p)
{
    const net_bridge* br = p->br;
    if (br_is_designated_port(p))
        return true;
    if (id_cmp(&p->designated_root, &br->designated_root))
        return true;
    if (br->root_path_cost < p->designated_cost)
        return true;
    if (br->root_path_cost > p->designated_cost)
        return false;
    int t = id_cmp(&br->bridge_id_, &p->designated_bridge);
    if (t < 0)
        return true;
    if (t > 0)
        return false;
    return p->port_id_ < p->designated_port;
}

void br_designated_port_selection(net_bridge* br)
{
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (p->state != BR_STATE_DISABLED && br_should_become_designated_port(p))
            br_become_designated_port(p);
    }
}

// Whether the BPDU carries better information than the port holds.
bool br_supersedes_port_info(const net_bridge_port* p, const br_config_bpdu* bpdu)
{
    int t = id_cmp(&bpdu->root, &p->designated_root);
    if (t < 0)
        return true;
    if (t > 0)
        return false;
    if (u32(bpdu->root_path_cost) < p->designated_cost)
        return true;
    if (u32(bpdu->root_path_cost) > p->designated_cost)
        return false;
    t = id_cmp(&bpdu->bridge_id_, &p->designated_bridge);
    if (t < 0)
        return true;
    if (t > 0)
        return false;
    if (id_cmp(&bpdu->bridge_id_, &p->br->bridge_id_))
        return true;
    return bpdu->port_id_ <= p->designated_port;
}

void br_record_config_information(net_bridge_port* p, const br_config_bpdu* bpdu)
{
    p->designated_root = bpdu->root;
    p->designated_cost = u32(bpdu->root_path_cost);
    p->designated_bridge = bpdu->bridge_id_;
    p->designated_port = bpdu->port_id_;
    p->designated_age = jiffies - unsigned(bpdu->message_age);
    mod_timer(&p->message_age_timer, jiffies + (unsigned(p->br->max_age) - unsigned(bpdu->message_age)));
}

void br_record_config_timeout_values(net_bridge* br, const br_config_bpdu* bpdu)
{
    br->max_age = unsigned(bpdu->max_age);
    br->hello_time = unsigned(bpdu->hello_time);
    br->forward_delay = unsigned(bpdu->forward_delay);
    __br_set_topology_change(br, bpdu->topology_change);
}

void br_reply(net_bridge_port* p) { br_transmit_config(p); }

void br_make_blocking(net_bridge_port* p)
{
    if (p->state == BR_STATE_DISABLED || p->state == BR_STATE_BLOCKING)
        return;
    if (p->state == BR_STATE_FORWARDING || p->state == BR_STATE_LEARNING)
        br_topology_change_detection(p->br);
    br_set_state(p, BR_STATE_BLOCKING);
    br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
    timer_delete(&p->forward_delay_timer);
}

void br_make_forwarding(net_bridge_port* p)
{
    net_bridge* br = p->br;
    if (p->state != BR_STATE_BLOCKING)
        return;
    if (br->stp_enabled == BR_NO_STP || br->forward_delay == 0) {
        br_set_state(p, BR_STATE_FORWARDING);
        br_topology_change_detection(br);
        timer_delete(&p->forward_delay_timer);
    } else if (br->stp_enabled == BR_KERNEL_STP) {
        br_set_state(p, BR_STATE_LISTENING);
    } else {
        br_set_state(p, BR_STATE_LEARNING);
    }
    br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
    if (br->forward_delay != 0)
        mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

void br_topology_change_acknowledged(net_bridge* br)
{
    br->topology_change_detected = 0;
    timer_delete(&br->tcn_timer);
}

void br_topology_change_acknowledge(net_bridge_port* p)
{
    p->topology_change_ack = 1;
    br_transmit_config(p);
}

}  // namespace

void br_set_state(net_bridge_port* p, unsigned int state)
{
    p->state = u8(state);
    if (br_opt_get(p->br, BROPT_MST_ENABLED) && br_mst_set_state(p, 0, u8(state), nullptr))
        pr_warn("%s: error setting MST state on port %u(%s)\n", p->br->dev->name, unsigned(p->port_no), p->dev->name);
    // The switch under the port follows the state; a driver that takes no
    // states answers -EOPNOTSUPP, which is no error.
    switchdev_attr attr = {};
    attr.orig_dev = p->dev;
    attr.id = SWITCHDEV_ATTR_ID_PORT_STP_STATE;
    attr.flags = SWITCHDEV_F_DEFER;
    attr.u.stp_state = u8(state);
    int err = switchdev_port_attr_set(p->dev, &attr, nullptr);
    if (err && err != -EOPNOTSUPP)
        pr_warn("%s: error setting offload STP state on port %u(%s)\n", p->br->dev->name, unsigned(p->port_no),
                p->dev->name);
    else
        pr_info("%s: port %u(%s) entered %s state\n", p->br->dev->name, unsigned(p->port_no), p->dev->name,
                br_port_state_names[p->state]);
    if (p->br->stp_enabled == BR_KERNEL_STP) {
        if (state == BR_STATE_BLOCKING)
            p->stp_xstats.transition_blk++;
        else if (state == BR_STATE_FORWARDING)
            p->stp_xstats.transition_fwd++;
    }
}

net_bridge_port* br_get_port(net_bridge* br, u16 port_no)
{
    net_bridge_port* p;
    list_for_each_entry_rcu(p, &br->port_list, list) {
        if (p->port_no == port_no)
            return p;
    }
    return nullptr;
}

void br_transmit_config(net_bridge_port* p)
{
    if (timer_pending(&p->hold_timer)) {
        p->config_pending = 1;
        return;
    }
    net_bridge* br = p->br;
    br_config_bpdu bpdu{};
    bpdu.topology_change = br->topology_change;
    bpdu.topology_change_ack = p->topology_change_ack;
    bpdu.root = br->designated_root;
    bpdu.root_path_cost = int(br->root_path_cost);
    bpdu.bridge_id_ = br->bridge_id_;
    bpdu.port_id_ = p->port_id_;
    if (br_is_root_bridge(br)) {
        bpdu.message_age = 0;
    } else {
        net_bridge_port* root = br_get_port(br, br->root_port);
        bpdu.message_age = int(jiffies - root->designated_age) + 1;
    }
    bpdu.max_age = int(br->max_age);
    bpdu.hello_time = int(br->hello_time);
    bpdu.forward_delay = int(br->forward_delay);
    if (bpdu.message_age < int(br->max_age)) {
        br_send_config_bpdu(p, &bpdu);
        p->topology_change_ack = 0;
        p->config_pending = 0;
        if (br->stp_enabled == BR_KERNEL_STP)
            mod_timer(&p->hold_timer, round_jiffies(jiffies + BR_HOLD_TIME));
    }
}

void br_transmit_tcn(net_bridge* br)
{
    net_bridge_port* p = br_get_port(br, br->root_port);
    if (p)
        br_send_tcn_bpdu(p);
    else
        pr_notice("%s: root port %u not found for topology notice\n", br->dev->name, unsigned(br->root_port));
}

void br_become_root_bridge(net_bridge* br)
{
    br->max_age = br->bridge_max_age;
    br->hello_time = br->bridge_hello_time;
    br->forward_delay = br->bridge_forward_delay;
    br_topology_change_detection(br);
    timer_delete(&br->tcn_timer);
    if (br->dev->flags & IFF_UP) {
        br_config_bpdu_generation(br);
        mod_timer(&br->hello_timer, jiffies + br->hello_time);
    }
}

void br_config_bpdu_generation(net_bridge* br)
{
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (p->state != BR_STATE_DISABLED && br_is_designated_port(p))
            br_transmit_config(p);
    }
}

void br_configuration_update(net_bridge* br)
{
    br_root_selection(br);
    br_designated_port_selection(br);
}

void br_become_designated_port(net_bridge_port* p)
{
    net_bridge* br = p->br;
    p->designated_root = br->designated_root;
    p->designated_cost = br->root_path_cost;
    p->designated_bridge = br->bridge_id_;
    p->designated_port = p->port_id_;
}

void br_port_state_selection(net_bridge* br)
{
    unsigned int liveports = 0;
    net_bridge_port* p;
    br_for_each_port(p, br) {
        if (p->state == BR_STATE_DISABLED)
            continue;
        if (br->stp_enabled != BR_USER_STP) {
            if (p->port_no == br->root_port) {
                p->config_pending = 0;
                p->topology_change_ack = 0;
                br_make_forwarding(p);
            } else if (br_is_designated_port(p)) {
                timer_delete(&p->message_age_timer);
                br_make_forwarding(p);
            } else {
                p->config_pending = 0;
                p->topology_change_ack = 0;
                br_make_blocking(p);
            }
        }
        // A port out of blocking takes part in multicast snooping again
        // (its own queries start over).
        if (p->state != BR_STATE_BLOCKING)
            br_multicast_enable_port(p);
        if (p->state == BR_STATE_FORWARDING)
            ++liveports;
    }
    if (liveports == 0)
        netif_carrier_off(br->dev);
    else
        netif_carrier_on(br->dev);
}

void __br_set_topology_change(net_bridge* br, unsigned char val)
{
    if (br->stp_enabled == BR_KERNEL_STP && br->topology_change != val) {
        // During a topology change entries age after the forward delay; a
        // switch that keeps the bridge's addresses is told so too.
        const unsigned long t = val ? 2 * br->forward_delay : br->bridge_ageing_time;
        switchdev_attr attr{};
        attr.orig_dev = br->dev;
        attr.id = SWITCHDEV_ATTR_ID_BRIDGE_AGEING_TIME;
        attr.flags = SWITCHDEV_F_DEFER;
        attr.u.ageing_time = u32(jiffies_to_clock_t(t));
        int err = switchdev_port_attr_set(br->dev, &attr, nullptr);
        if (err && err != -EOPNOTSUPP)
            pr_warn("%s: error offloading ageing time\n", br->dev->name);
        else
            br->ageing_time = t;
    }
    br->topology_change = val;
}

void br_topology_change_detection(net_bridge* br)
{
    if (br->stp_enabled != BR_KERNEL_STP || !(br->dev->flags & IFF_UP))
        return;
    const bool isroot = br_is_root_bridge(br);
    pr_info("%s: topology change detected, %s\n", br->dev->name, isroot ? "propagating" : "sending tcn bpdu");
    if (isroot) {
        __br_set_topology_change(br, 1);
        mod_timer(&br->topology_change_timer, jiffies + br->bridge_forward_delay + br->bridge_max_age);
    } else if (!br->topology_change_detected) {
        br_transmit_tcn(br);
        mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
    }
    br->topology_change_detected = 1;
}

void br_received_config_bpdu(net_bridge_port* p, const br_config_bpdu* bpdu)
{
    net_bridge* br = p->br;
    p->stp_xstats.rx_bpdu++;
    const bool was_root = br_is_root_bridge(br);
    if (br_supersedes_port_info(p, bpdu)) {
        br_record_config_information(p, bpdu);
        br_configuration_update(br);
        br_port_state_selection(br);
        if (!br_is_root_bridge(br) && was_root) {
            timer_delete(&br->hello_timer);
            if (br->topology_change_detected) {
                timer_delete(&br->topology_change_timer);
                br_transmit_tcn(br);
                mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
            }
        }
        if (p->port_no == br->root_port) {
            br_record_config_timeout_values(br, bpdu);
            br_config_bpdu_generation(br);
            if (bpdu->topology_change_ack)
                br_topology_change_acknowledged(br);
        }
    } else if (br_is_designated_port(p)) {
        br_reply(p);
    }
}

void br_received_tcn_bpdu(net_bridge_port* p)
{
    p->stp_xstats.rx_tcn++;
    if (br_is_designated_port(p)) {
        pr_info("%s: port %u(%s) received tcn bpdu\n", p->br->dev->name, unsigned(p->port_no), p->dev->name);
        br_topology_change_detection(p->br);
        br_topology_change_acknowledge(p);
    }
}

bool br_port_is_designated_for_stp(const net_bridge_port* p) { return br_is_designated_port(p); }

}  // namespace orvek
