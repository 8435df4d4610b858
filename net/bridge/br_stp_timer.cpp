// The spanning tree timers: per bridge hello, TCN and topology change; per
// port message age, forward delay and hold. Each handler takes the bridge
// lock itself.
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/rtnetlink.h>

#include "br_private.h"

namespace orvek {

namespace {

bool br_is_designated_for_some_port(const net_bridge* br)
{
    net_bridge_port* p;
    list_for_each_entry(p, &br->port_list, list) {
        if (p->state != BR_STATE_DISABLED && !memcmp(&p->designated_bridge, &br->bridge_id_, 8))
            return true;
    }
    return false;
}

void br_hello_timer_expired(timer* t)
{
    net_bridge* br = container_of(t, net_bridge, hello_timer);
    spin_bh_guard guard(&br->lock);
    if (br->dev->flags & IFF_UP) {
        br_config_bpdu_generation(br);
        if (br->stp_enabled == BR_KERNEL_STP)
            mod_timer(&br->hello_timer, round_jiffies(jiffies + br->hello_time));
    }
}

void br_message_age_timer_expired(timer* t)
{
    net_bridge_port* p = container_of(t, net_bridge_port, message_age_timer);
    net_bridge* br = p->br;
    if (p->state == BR_STATE_DISABLED)
        return;
    const bridge_id* id = &p->designated_bridge;
    pr_info("%s: port %u(%s) neighbor %.2x%.2x.%pM lost\n", br->dev->name, unsigned(p->port_no), p->dev->name,
            id->prio[0], id->prio[1], &id->addr);
    spin_bh_guard guard(&br->lock);
    if (p->state == BR_STATE_DISABLED)
        return;
    const bool was_root = br_is_root_bridge(br);
    br_become_designated_port(p);
    br_configuration_update(br);
    br_port_state_selection(br);
    if (br_is_root_bridge(br) && !was_root)
        br_become_root_bridge(br);
}

void br_forward_delay_timer_expired(timer* t)
{
    net_bridge_port* p = container_of(t, net_bridge_port, forward_delay_timer);
    net_bridge* br = p->br;
    spin_bh_guard guard(&br->lock);
    if (p->state == BR_STATE_LISTENING) {
        br_set_state(p, BR_STATE_LEARNING);
        mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
    } else if (p->state == BR_STATE_LEARNING) {
        br_set_state(p, BR_STATE_FORWARDING);
        if (br_is_designated_for_some_port(br))
            br_topology_change_detection(br);
        netif_carrier_on(br->dev);
    }
    br_ifinfo_notify(RTM_NEWLINK, nullptr, p);
}

void br_tcn_timer_expired(timer* t)
{
    net_bridge* br = container_of(t, net_bridge, tcn_timer);
    spin_bh_guard guard(&br->lock);
    if (!br_is_root_bridge(br) && (br->dev->flags & IFF_UP)) {
        br_transmit_tcn(br);
        mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
    }
}

void br_topology_change_timer_expired(timer* t)
{
    net_bridge* br = container_of(t, net_bridge, topology_change_timer);
    spin_bh_guard guard(&br->lock);
    br->topology_change_detected = 0;
    __br_set_topology_change(br, 0);
}

void br_hold_timer_expired(timer* t)
{
    net_bridge_port* p = container_of(t, net_bridge_port, hold_timer);
    spin_bh_guard guard(&p->br->lock);
    if (p->config_pending)
        br_transmit_config(p);
}

}  // namespace

void br_stp_timer_init(net_bridge* br)
{
    timer_setup(&br->hello_timer, br_hello_timer_expired, 0);
    timer_setup(&br->tcn_timer, br_tcn_timer_expired, 0);
    timer_setup(&br->topology_change_timer, br_topology_change_timer_expired, 0);
}

void br_stp_port_timer_init(net_bridge_port* p)
{
    timer_setup(&p->message_age_timer, br_message_age_timer_expired, 0);
    timer_setup(&p->forward_delay_timer, br_forward_delay_timer_expired, 0);
    timer_setup(&p->hold_timer, br_hold_timer_expired, 0);
}

// Remaining time of a running timer, in hundredths of a second.
unsigned long br_timer_value(const timer* t)
{
    return timer_pending(t) && time_after(t->expires, jiffies) ? jiffies_to_clock_t(t->expires - jiffies) : 0;
}

}  // namespace orvek
