// Duplicate address detection and router solicitation.
//
// Every address runs its DAD state machine from its own delayed work on the
// ordered "ipv6_addrconf" workqueue, with RTNL held; a queued work holds one
// reference on its address. When the first link-local address has passed
// DAD on a device that accepts Router Advertisements, the device solicits
// routers from its RS timer with a randomised exponential back-off; the
// pending timer holds one reference on the device's state.
#include "addrconf_internal.h"

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/arp.h>
#include <orvek/ip6_route.h>
#include <orvek/etherdevice.h>
#include <orvek/if_addr_abi.h>
#include <orvek/inet.h>
#include <orvek/jiffies.h>
#include <orvek/mld.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/skbuff.h>

namespace orvek {

workqueue* addrconf_wq;

namespace {

// The namespace's "all" record; a zeroed one before the namespace has its
// records.
const ipv6_devconf& all_conf(const struct net* net)
{
    static const ipv6_devconf none{};
    return net->ipv6.devconf_all ? *net->ipv6.devconf_all : none;
}

u64 rand_in(u64 lo, u64 hi) { return lo + get_random_u32_below(u32(hi - lo + 1)); }

}  // namespace

s32 rfc3315_s14_backoff_init(s32 irt)
{
    return s32(u64(irt) * rand_in(900000, 1100000) / 1000000);
}

s32 rfc3315_s14_backoff_update(s32 rt, s32 mrt)
{
    u64 t = u64(rt) * rand_in(1900000, 2100000) / 1000000;
    if (t > u64(mrt))
        t = u64(mrt) * rand_in(900000, 1100000) / 1000000;
    return s32(t);
}

void addrconf_mod_rs_timer(inet6_dev* idev, unsigned long when)
{
    if (!timer_pending(&idev->rs_timer))
        in6_dev_hold(idev);
    mod_timer(&idev->rs_timer, jiffies + when);
}

namespace {

// The address's lock is held.
void addrconf_dad_kick(inet6_ifaddr* ifp)
{
    inet6_dev* idev = ifp->idev;
    const ipv6_devconf& all = all_conf(dev_net(idev->dev));
    unsigned long rand_num = 0;
    if (!(ifp->flags & IFA_F_OPTIMISTIC) && idev->conf.router_solicitation_delay > 0)
        rand_num = get_random_u32_below(u32(idev->conf.router_solicitation_delay));
    u64 nonce = 0;
    if (all.enhanced_dad || idev->conf.enhanced_dad) {
        do {
            get_random_bytes(&nonce, 6);
        } while (nonce == 0);
    }
    ifp->dad_nonce = nonce;
    ifp->dad_probes = u8(idev->conf.dad_transmits);
    addrconf_mod_dad_work(ifp, rand_num);
}

// Send-MLD: the address is the device's first usable link-local one.
bool ipv6_lonely_lladdr(inet6_ifaddr* ifp)
{
    inet6_ifaddr* ifpiter;
    list_for_each_entry_reverse(ifpiter, &ifp->idev->addresses, dev_node)
    {
        if (ifpiter->scope > ADDR_TYPE_LINKLOCAL)
            break;
        if (ifp != ifpiter && ifpiter->scope == ADDR_TYPE_LINKLOCAL &&
            (ifpiter->flags & (IFA_F_PERMANENT | IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED)) ==
                IFA_F_PERMANENT)
            return false;
    }
    return true;
}

void dad_passed(inet6_ifaddr* ifp)
{
    bool was_tentative;
    bool optimistic;
    {
        spin_bh_guard g(&ifp->lock);
        was_tentative = ifp->flags & IFA_F_TENTATIVE;
        optimistic = ifp->flags & IFA_F_OPTIMISTIC;
        ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC | IFA_F_DADFAILED);
    }
    addrconf_dad_completed(ifp, was_tentative, was_tentative && !optimistic);
}

}  // namespace

void addrconf_mod_dad_work(inet6_ifaddr* ifp, unsigned long delay)
{
    if (!addrconf_wq)
        return;
    in6_ifa_hold(ifp);
    if (mod_delayed_work(addrconf_wq, &ifp->dad_work, delay))
        in6_ifa_put(ifp);
}

void addrconf_dad_start(inet6_ifaddr* ifp)
{
    spin_bh_guard g(&ifp->lock);
    if (ifp->state != ADDR_STATE_DEAD) {
        ifp->state = ADDR_STATE_PREDAD;
        addrconf_mod_dad_work(ifp, 0);
    }
}

void addrconf_dad_run(inet6_dev* idev, bool restart)
{
    read_lock_bh(&idev->lock);
    inet6_ifaddr* ifp;
    list_for_each_entry(ifp, &idev->addresses, dev_node)
    {
        spin_bh_guard g(&ifp->lock);
        // A restart begins DAD again for every live address, one still
        // probing included: what the device now is decides whether it runs.
        if (restart && ifp->state != ADDR_STATE_DEAD) {
            ifp->state = ADDR_STATE_PREDAD;
            addrconf_dad_kick(ifp);
        } else if ((ifp->flags & IFA_F_TENTATIVE) && ifp->state == ADDR_STATE_DAD) {
            addrconf_dad_kick(ifp);
        }
    }
    read_unlock_bh(&idev->lock);
}

void addrconf_dad_work(work_struct* w)
{
    inet6_ifaddr* ifp = container_of(to_delayed_work(w), inet6_ifaddr, dad_work);
    inet6_dev* idev = ifp->idev;
    net_device* dev = idev->dev;
    struct net* net = dev_net(dev);
    const ipv6_devconf& all = all_conf(net);
    enum { DAD_PROCESS, DAD_BEGIN, DAD_ABORT } action = DAD_PROCESS;
    bool disable_ipv6 = false;

    rtnl_lock();
    {
        spin_bh_guard g(&ifp->lock);
        if (ifp->state == ADDR_STATE_PREDAD) {
            action = DAD_BEGIN;
            ifp->state = ADDR_STATE_DAD;
        } else if (ifp->state == ADDR_STATE_ERRDAD) {
            action = DAD_ABORT;
            ifp->state = ADDR_STATE_POSTDAD;
            if ((all.accept_dad > 1 || idev->conf.accept_dad > 1) && !idev->conf.disable_ipv6 &&
                !(ifp->flags & IFA_F_STABLE_PRIVACY)) {
                // The MAC-based link-local address is taken: this link is not
                // usable for IPv6 (RFC 4862 section 5.4.5).
                in6_addr addr{};
                addr.s6_addr[0] = 0xfe;
                addr.s6_addr[1] = 0x80;
                if (!ipv6_generate_eui64(addr.s6_addr + 8, dev) && ipv6_addr_equal(&ifp->addr, &addr)) {
                    idev->conf.disable_ipv6 = 1;
                    pr_info("IPv6: %s: IPv6 being disabled!\n", dev->name);
                    disable_ipv6 = true;
                }
            }
        }
    }

    if (action == DAD_BEGIN) {
        addrconf_join_solict(dev, &ifp->addr);
        spin_lock_bh(&ifp->lock);
        if (ifp->state == ADDR_STATE_DEAD) {
            spin_unlock_bh(&ifp->lock);
            goto out;
        }
        if ((dev->flags & (IFF_NOARP | IFF_LOOPBACK)) || (all.accept_dad < 1 && idev->conf.accept_dad < 1) ||
            !(ifp->flags & IFA_F_TENTATIVE) || (ifp->flags & IFA_F_NODAD)) {
            spin_unlock_bh(&ifp->lock);
            dad_passed(ifp);
            goto out;
        }
        if (!(idev->flags & IDEV_READY)) {
            spin_unlock_bh(&ifp->lock);
            // The address waits, tentative, for the link.
            in6_ifa_hold(ifp);
            addrconf_dad_stop(ifp, 0);
            goto out;
        }
        if (ifp->flags & IFA_F_OPTIMISTIC) {
            spin_unlock_bh(&ifp->lock);
            if (ifp->host_route)
                ip6_ins_rt(net, ifp->host_route);
            spin_lock_bh(&ifp->lock);
        }
        addrconf_dad_kick(ifp);
        spin_unlock_bh(&ifp->lock);
        goto out;
    }
    if (action == DAD_ABORT) {
        in6_ifa_hold(ifp);
        addrconf_dad_stop(ifp, 1);
        if (disable_ipv6)
            addrconf_ifdown(dev, false);
        goto out;
    }

    spin_lock_bh(&ifp->lock);
    if (!ifp->dad_probes) {
        if (ifp->state != ADDR_STATE_DAD) {
            spin_unlock_bh(&ifp->lock);
            goto out;
        }
        ifp->state = ADDR_STATE_POSTDAD;
    }
    if (idev->dead || !(idev->flags & IDEV_READY) || ifp->state == ADDR_STATE_DEAD) {
        spin_unlock_bh(&ifp->lock);
        goto out;
    }
    if (ifp->dad_probes == 0) {
        spin_unlock_bh(&ifp->lock);
        dad_passed(ifp);
        goto out;
    }
    ifp->dad_probes--;
    {
        int retrans = idev->nd_params ? neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME) : HZ;
        addrconf_mod_dad_work(ifp, unsigned(max(retrans, 1)));
    }
    spin_unlock_bh(&ifp->lock);
    {
        in6_addr mcaddr;
        addrconf_addr_solict_mult(&ifp->addr, &mcaddr);
        ndisc_send_ns(dev, &ifp->addr, &mcaddr, &in6addr_any, ifp->dad_nonce);
    }
out:
    in6_ifa_put(ifp);
    rtnl_unlock();
}

void addrconf_dad_completed(inet6_ifaddr* ifp, bool bump_id, bool send_na)
{
    inet6_dev* idev = ifp->idev;
    net_device* dev = idev->dev;
    const ipv6_devconf& all = all_conf(dev_net(dev));

    if (cancel_delayed_work(&ifp->dad_work))
        __in6_ifa_put(ifp);
    ifaddr_notify_live(RTM_NEWADDR, ifp);

    read_lock_bh(&idev->lock);
    bool send_mld = ifp->scope == ADDR_TYPE_LINKLOCAL && ipv6_lonely_lladdr(ifp);
    read_unlock_bh(&idev->lock);
    bool send_rs = send_mld && ipv6_accept_ra(idev) && idev->conf.router_solicitations != 0 &&
                   !(dev->flags & IFF_LOOPBACK) && dev->type != ARPHRD_TUNNEL && !netif_is_team_port(dev);

    if (send_mld)
        ipv6_mc_dad_complete(idev);
    if (send_na && (idev->conf.ndisc_notify || all.ndisc_notify))
        ndisc_send_na(dev, &in6addr_linklocal_allnodes, &ifp->addr, idev->conf.forwarding != 0, false, true,
                      true);
    if (send_rs) {
        in6_addr lladdr;
        if (ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
            return;
        ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
        write_lock_bh(&idev->lock);
        {
            spin_guard g(&ifp->lock);
            idev->rs_interval = rfc3315_s14_backoff_init(idev->conf.router_solicitation_interval);
            idev->rs_sent = 1;
            idev->flags |= IDEV_RS_SENT;
            addrconf_mod_rs_timer(idev, unsigned(idev->rs_interval));
        }
        write_unlock_bh(&idev->lock);
    }
    if (bump_id)
        addrconf_flush_route_caches(dev_net(dev));
    if (ifp->flags & IFA_F_TEMPORARY)
        addrconf_verify_rtnl(dev_net(dev));
}

void addrconf_dad_stop(inet6_ifaddr* ifp, int dad_failed)
{
    if (dad_failed)
        ifp->flags |= IFA_F_DADFAILED;

    if (ifp->flags & IFA_F_TEMPORARY) {
        spin_lock_bh(&ifp->lock);
        inet6_ifaddr* ifpub = ifp->public_addr;
        if (ifpub) {
            in6_ifa_hold(ifpub);
            spin_unlock_bh(&ifp->lock);
            ipv6_create_tempaddr(ifpub, true);
            in6_ifa_put(ifpub);
        } else {
            spin_unlock_bh(&ifp->lock);
        }
        ipv6_del_addr(ifp);
    } else if ((ifp->flags & IFA_F_PERMANENT) || !dad_failed) {
        {
            spin_bh_guard g(&ifp->lock);
            if (cancel_delayed_work(&ifp->dad_work))
                __in6_ifa_put(ifp);
            ifp->flags |= IFA_F_TENTATIVE;
            if (dad_failed)
                ifp->flags &= ~IFA_F_OPTIMISTIC;
        }
        if (dad_failed)
            ifaddr_notify_live(0, ifp);
        in6_ifa_put(ifp);
    } else {
        ipv6_del_addr(ifp);
    }
}

void addrconf_dad_failure(sk_buff* skb, inet6_ifaddr* ifp)
{
    inet6_dev* idev = ifp->idev;
    struct net* net = dev_net(idev->dev);

    spin_lock_bh(&ifp->lock);
    if (ifp->state != ADDR_STATE_DAD) {
        spin_unlock_bh(&ifp->lock);
        in6_ifa_put(ifp);
        return;
    }
    ifp->state = ADDR_STATE_POSTDAD;
    spin_unlock_bh(&ifp->lock);

    if (net_ratelimit())
        pr_info("IPv6: %s: IPv6 duplicate address %pI6c used by %pM detected!\n", idev->dev->name, &ifp->addr,
                skb && skb_mac_header_was_set(skb) ? reinterpret_cast<ethhdr*>(skb_mac_header(skb))->h_source
                                                   : nullptr);

    if (ifp->flags & IFA_F_STABLE_PRIVACY) {
        int retries = ifp->stable_retry + 1;
        if (retries > net->ipv6.sysctl_idgen_retries) {
            if (net_ratelimit())
                pr_info("IPv6: %s: privacy stable address generation failed because of DAD conflicts!\n",
                        idev->dev->name);
            goto errdad;
        }
        in6_addr new_addr = ifp->addr;
        if (ipv6_generate_stable_address(&new_addr, u8(retries), idev))
            goto errdad;
        if (idev->conf.max_addresses) {
            int count = 0;
            inet6_ifaddr* ifa;
            read_lock_bh(&idev->lock);
            list_for_each_entry(ifa, &idev->addresses, dev_node) count++;
            read_unlock_bh(&idev->lock);
            if (count >= idev->conf.max_addresses)
                goto errdad;
        }
        if (net_ratelimit())
            pr_info("IPv6: %s: generating new stable privacy address because of DAD conflict\n",
                    idev->dev->name);
        ifa6_config cfg = {
            .pfx = &new_addr,
            .plen = ifp->prefix_len,
            .ifa_proto = ifp->ifa_proto,
            .peer_pfx = nullptr,
            .rt_priority = 0,
            .ifa_flags = ifp->flags,
            .preferred_lft = ifp->prefered_lft,
            .valid_lft = ifp->valid_lft,
            .scope = ifp->scope,
        };
        inet6_ifaddr* ifp2 = ipv6_add_addr(idev, &cfg, false, nullptr);
        if (IS_ERR(ifp2))
            goto errdad;
        {
            spin_bh_guard g(&ifp2->lock);
            ifp2->stable_retry = u8(retries);
            ifp2->state = ADDR_STATE_PREDAD;
        }
        addrconf_mod_dad_work(ifp2, unsigned(net->ipv6.sysctl_idgen_delay));
        in6_ifa_put(ifp2);
    }

errdad:
    spin_lock_bh(&ifp->lock);
    ifp->state = ADDR_STATE_ERRDAD;
    addrconf_mod_dad_work(ifp, 0);
    spin_unlock_bh(&ifp->lock);
    in6_ifa_put(ifp);
}

void addrconf_rs_timer(timer* t)
{
    inet6_dev* idev = container_of(t, inet6_dev, rs_timer);
    net_device* dev = idev->dev;

    write_lock(&idev->lock);
    if (idev->dead || !(idev->flags & IDEV_READY))
        goto out;
    if (!ipv6_accept_ra(idev))
        goto out;
    if (idev->flags & IDEV_RA_RCVD)
        goto out;
    if (idev->rs_sent++ < u32(idev->conf.router_solicitations)) {
        write_unlock(&idev->lock);
        in6_addr lladdr;
        if (!ipv6_get_lladdr(dev, &lladdr, IFA_F_TENTATIVE))
            ndisc_send_rs(dev, &lladdr, &in6addr_linklocal_allrouters);
        else
            goto put;
        write_lock(&idev->lock);
        idev->rs_interval =
            rfc3315_s14_backoff_update(idev->rs_interval, idev->conf.router_solicitation_max_interval);
        addrconf_mod_rs_timer(idev, u32(idev->rs_sent) == u32(idev->conf.router_solicitations)
                                        ? unsigned(idev->conf.router_solicitation_delay)
                                        : unsigned(idev->rs_interval));
    }
out:
    write_unlock(&idev->lock);
put:
    in6_dev_put(idev);
}

}  // namespace orvek
