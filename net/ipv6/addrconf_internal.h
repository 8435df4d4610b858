// Address configuration's private interfaces.
#pragma once

#include <orvek/addrconf.h>
#include <orvek/inetdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/workqueue.h>
#include <orvek/ip6_route.h>
#include <orvek/pkt_sched.h>
#include <orvek/seq_file.h>

namespace orvek {

// The iterator of /proc/net/if_inet6; its private block starts with the
// namespace, as every network /proc file's does.
const seq_operations* if6_proc_seq_ops();

// The link may carry DAD and solicitations: running, operationally up or
// unknown, and some transmit queue has a real discipline attached.
inline bool addrconf_link_ready(const net_device* dev)
{
    if (!netif_running(dev) || !netif_oper_up(dev))
        return false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        const Qdisc* q = netdev_get_tx_queue(dev, i)->qdisc;
        if (q && q != &noop_qdisc)
            return true;
    }
    return false;
}

// Invalidates the namespace's cached IPv6 routes once routing runs.
inline void addrconf_flush_route_caches(struct net* net)
{
    if (__fib6_flush_trees)
        __fib6_flush_trees(net);
}

// A lifetime in units (seconds: HZ) capped where it would wrap as a tick
// count; ~0 for an infinite one.
inline unsigned long addrconf_timeout_fixup(u32 timeout, unsigned int unit)
{
    if (timeout == INFINITY_LIFE_TIME)
        return ~0ul;
    if (timeout >= 0x7FFFFFFFu / unit)
        return 0x7FFFFFFFu / unit;
    return timeout;
}

// Whether a lifetime in units is finite.
inline bool addrconf_finite_timeout(unsigned long timeout) { return ~timeout != 0; }

// Runs the namespace's lifetime pass at once (nothing before address
// configuration starts and creates its queue).
inline void addrconf_verify(struct net* net)
{
    if (addrconf_wq)
        mod_delayed_work(addrconf_wq, &net->ipv6.addr_chk_work, 0);
}

}  // namespace orvek
