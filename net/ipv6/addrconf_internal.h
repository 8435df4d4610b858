// Address configuration's private interfaces.
#pragma once

#include <orvek/addrconf.h>
#include <orvek/inetdevice.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/workqueue.h>
#include <orvek/ip6_route.h>
#include <orvek/pkt_sched.h>
#include <orvek/seq_file.h>

namespace orvek {

// Address configuration's block on the device notifier chain (addrconf_notify),
// registered by addrconf_init.
extern notifier_block ipv6_dev_notf;

// The iterator of /proc/net/if_inet6; its private block starts with the
// namespace, as every network /proc file's does.
const seq_operations* if6_proc_seq_ops();

// The namespace's dump consistency sequence: address changes and device
// list changes both count; never 0, which means "not set".
inline unsigned int inet6_base_seq(const struct net* net)
{
    unsigned int res = unsigned(atomic_read(&net->ipv6.dev_addr_genid)) + net->dev_base_seq;
    return res ? res : 0x80000000u;
}

// A tick stamp as messages give it: hundredths of a second since the tick
// counter's start.
inline u32 inet6_stamp(unsigned long stamp)
{
    u32 ticks = u32(stamp) - u32(INITIAL_JIFFIES);
    return u32(u64(ticks) * 100 / HZ);
}

// The size of one address message (header, body and every attribute an
// address can have).
constexpr int INET6_IFADDR_MSG_SIZE = 108;

// What becomes of the prefix route of a permanent address going away (or
// giving up its prefix route): it stays while another permanent (or
// route-less) address holds the prefix, expires with the longest-lived
// autoconfigured one, or goes. An address of infinite lifetime keeps it
// unexpiring (*expires 0). Under RTNL.
enum cleanup_prefix_rt_t { CLEANUP_PREFIX_RT_NOP, CLEANUP_PREFIX_RT_DEL, CLEANUP_PREFIX_RT_EXPIRE };
cleanup_prefix_rt_t check_cleanup_prefix_route(inet6_ifaddr* ifp, unsigned long* expires);

// Router solicitation intervals (RFC 3315 section 14): the first is the
// base times 0.9 to 1.1; each next one doubles (1.9 to 2.1) up to the
// maximum, then stays about it.
s32 rfc3315_s14_backoff_init(s32 irt);
s32 rfc3315_s14_backoff_update(s32 rt, s32 mrt);
// Arms the RS timer to fire after `when` ticks; a timer not yet pending
// takes a reference on the device state. Under the device's lock.
void addrconf_mod_rs_timer(inet6_dev* idev, unsigned long when);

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
