// Temporary addresses and the address lifetime pass.
//
// One deferrable work item per namespace walks every address, deprecates
// those whose preferred lifetime ran out, deletes those whose valid lifetime
// did, asks for the successor of a temporary address shortly before it is
// deprecated, and queues itself for the next such moment. Temporary
// addresses (RFC 8981) take a random identifier on a public address's
// prefix and lifetimes no longer than the public address's own.
#include "addrconf_internal.h"

#include <orvek/addrconf.h>
#include <orvek/bottom_half.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rtnetlink.h>
#include <orvek/string.h>
#include <orvek/timer.h>

namespace orvek {

namespace {

constexpr u32 IFA_FINITE_MAX = 0x7FFFFFFFu / HZ;

// Seconds before its deprecation a temporary address asks for its
// successor: time enough for every DAD attempt.
s32 regen_advance(const inet6_dev* idev)
{
    int retrans = idev->nd_params ? neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME) : HZ;
    if (retrans < 1)
        retrans = 1;
    return s32(s64(idev->conf.regen_max_retry) * idev->conf.dad_transmits * retrans / HZ);
}

// A finite lifetime as the pass counts it: above IFA_FINITE_MAX seconds the
// deadline would wrap as a 32-bit tick count.
unsigned long lft_jiffies(u32 lft) { return (lft < IFA_FINITE_MAX ? lft : IFA_FINITE_MAX) * HZ; }

// Identifiers no temporary address takes (RFC 5453 and the subnet anycast
// range).
bool temp_id_reserved(const u8* id)
{
    static const u8 zero[8] = {};
    static const u8 isatap_lo[8] = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0x00, 0x00, 0x00};
    static const u8 isatap_hi[8] = {0x02, 0x00, 0x5E, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF};
    static const u8 anycast_lo[8] = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
    static const u8 anycast_hi[8] = {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    if (!memcmp(id, zero, 8))
        return true;
    if (memcmp(id, isatap_lo, 8) >= 0 && memcmp(id, isatap_hi, 8) <= 0)
        return true;
    return memcmp(id, anycast_lo, 8) >= 0 && memcmp(id, anycast_hi, 8) <= 0;
}

}  // namespace

// ---- Temporary addresses ----

void ipv6_create_tempaddr(inet6_ifaddr* ifp, bool block)
{
    inet6_dev* idev = ifp->idev;
    in6_dev_hold(idev);
    for (;;) {
        if (idev->conf.use_tempaddr <= 0) {
            pr_info("IPv6: %s: use_tempaddr is disabled\n", __func__);
            in6_dev_put(idev);
            return;
        }
        spin_lock_bh(&ifp->lock);
        if (ifp->regen_tries++ >= idev->conf.regen_max_retry) {
            idev->conf.use_tempaddr = -1;
            spin_unlock_bh(&ifp->lock);
            pr_warn("IPv6: %s: regeneration time exceeded - disabled temporary address support\n", __func__);
            in6_dev_put(idev);
            return;
        }
        in6_ifa_hold(ifp);
        in6_addr addr;
        memcpy(addr.s6_addr, ifp->addr.s6_addr, 8);
        do {
            get_random_bytes(addr.s6_addr + 8, 8);
        } while (temp_id_reserved(addr.s6_addr + 8));

        unsigned long now = jiffies;
        u32 age = u32((now - ifp->updated) / HZ);
        s32 advance = regen_advance(idev);
        s32 max_desync = idev->conf.temp_prefered_lft - advance;
        if (idev->conf.max_desync_factor < max_desync)
            max_desync = idev->conf.max_desync_factor;
        if (u32(idev->desync_factor) > u32(max_desync))
            idev->desync_factor = max_desync > 0 ? get_random_u32() % u32(max_desync) : 0;

        u32 valid = u32(idev->conf.temp_valid_lft) + age;
        if (ifp->valid_lft < valid)
            valid = ifp->valid_lft;
        u32 preferred = u32(idev->conf.temp_prefered_lft) + age - idev->desync_factor;
        if (ifp->prefered_lft < preferred)
            preferred = ifp->prefered_lft;
        ifa6_config cfg = {
            .pfx = &addr,
            .plen = ifp->prefix_len,
            .ifa_proto = IFAPROT_KERNEL_RA,
            .peer_pfx = nullptr,
            .rt_priority = 0,
            .ifa_flags = IFA_F_TEMPORARY | (ifp->flags & IFA_F_OPTIMISTIC),
            .preferred_lft = preferred,
            .valid_lft = valid,
            .scope = 0,
        };
        unsigned long tmp_tstamp = ifp->updated;
        spin_unlock_bh(&ifp->lock);

        // Too short to be renewed in time: make none until the next trigger.
        if (preferred <= u32(advance) + u32((now - tmp_tstamp + ADDRCONF_TIMER_FUZZ_MINUS) / HZ)) {
            in6_ifa_put(ifp);
            in6_dev_put(idev);
            return;
        }
        cfg.scope = u16(ipv6_addr_scope(cfg.pfx));
        inet6_ifaddr* ift = ipv6_add_addr(idev, &cfg, block, nullptr);
        if (IS_ERR(ift)) {
            in6_ifa_put(ifp);
            pr_info("IPv6: %s: retry temporary address regeneration\n", __func__);
            continue;
        }
        {
            spin_bh_guard g(&ift->lock);
            ift->public_addr = ifp;
            ift->created = now;
            ift->updated = tmp_tstamp;
        }
        addrconf_dad_start(ift);
        in6_ifa_put(ift);
        in6_dev_put(idev);
        return;
    }
}

void manage_tempaddrs(inet6_dev* idev, inet6_ifaddr* ifp, u32 valid_lft, u32 prefered_lft, bool create,
                      unsigned long now)
{
    bool first = true;
    // The caller's own preferred lifetime, before the cuts below, decides
    // whether the newest temporary address may ask for a successor again.
    const bool renewed = prefered_lft != 0;
    read_lock_bh(&idev->lock);
    inet6_ifaddr* ift;
    list_for_each_entry(ift, &idev->temp_addrs, temp_node)
    {
        spin_lock(&ift->lock);
        if (ifp != ift->public_addr) {
            spin_unlock(&ift->lock);
            continue;
        }
        s32 age = s32((now - ift->created) / HZ);
        s32 max_valid = idev->conf.temp_valid_lft - age;
        if (max_valid < 0)
            max_valid = 0;
        s32 max_prefered = idev->conf.temp_prefered_lft - s32(idev->desync_factor) - age;
        if (max_prefered < 0)
            max_prefered = 0;
        if (valid_lft > u32(max_valid))
            valid_lft = u32(max_valid);
        if (prefered_lft > u32(max_prefered))
            prefered_lft = u32(max_prefered);
        // A renewed preferred lifetime lets the newest one ask for a successor
        // again, even when that one has outlived its own maximum; one of 0
        // leaves the marks as they are.
        if (renewed && first)
            ift->regen_tries = 0;
        first = false;
        ift->valid_lft = valid_lft;
        ift->prefered_lft = prefered_lft;
        ift->updated = now;
        if (prefered_lft > 0)
            ift->flags &= ~IFA_F_DEPRECATED;
        bool tentative = ift->flags & IFA_F_TENTATIVE;
        spin_unlock(&ift->lock);
        if (!tentative && !idev->dead)
            ifaddr_notify_live(0, ift);
    }
    bool empty = list_empty(&idev->temp_addrs);
    read_unlock_bh(&idev->lock);

    if (empty && (valid_lft || prefered_lft))
        create = true;
    if (create && idev->conf.use_tempaddr > 0)
        ipv6_create_tempaddr(ifp, false);
}

void delete_tempaddrs(inet6_dev* idev, inet6_ifaddr* ifp)
{
    write_lock_bh(&idev->lock);
restart:
    inet6_ifaddr* ift;
    list_for_each_entry(ift, &idev->temp_addrs, temp_node)
    {
        if (ift->public_addr != ifp)
            continue;
        // Deleting takes it off the list, which may change meanwhile: walk
        // again from the head.
        in6_ifa_hold(ift);
        write_unlock_bh(&idev->lock);
        ipv6_del_addr(ift);
        write_lock_bh(&idev->lock);
        goto restart;
    }
    write_unlock_bh(&idev->lock);
}

// ---- The lifetime pass ----

void addrconf_verify_rtnl(struct net* net)
{
    ASSERT_RTNL();
    unsigned long now = jiffies;
    unsigned long next = round_jiffies_up(now + ADDR_CHECK_FREQUENCY);
    if (addrconf_wq)
        cancel_delayed_work(&net->ipv6.addr_chk_work);

    rcu_read_lock_bh();
    for (unsigned i = 0; i < 256; i++) {
    restart:
        inet6_ifaddr* ifp;
        hlist_for_each_entry_rcu(ifp, &net->ipv6.inet6_addr_lst[i], hash_node)
        {
            // A permanent address that stays preferred never changes.
            if ((ifp->flags & IFA_F_PERMANENT) && ifp->prefered_lft == INFINITY_LIFE_TIME)
                continue;
            spin_lock(&ifp->lock);
            unsigned long age = (now - ifp->updated + ADDRCONF_TIMER_FUZZ_MINUS) / HZ;

            if ((ifp->flags & IFA_F_TEMPORARY) && !(ifp->flags & IFA_F_TENTATIVE) &&
                ifp->prefered_lft != INFINITY_LIFE_TIME && !ifp->regen_tries && ifp->public_addr) {
                s32 advance = regen_advance(ifp->idev);
                if (long(age) + advance >= long(ifp->prefered_lft)) {
                    // Its successor is due.
                    if (time_before(ifp->updated + lft_jiffies(ifp->prefered_lft), next))
                        next = ifp->updated + lft_jiffies(ifp->prefered_lft);
                    ifp->regen_tries = 1;
                    inet6_ifaddr* ifpub = ifp->public_addr;
                    in6_ifa_hold(ifp);
                    in6_ifa_hold(ifpub);
                    spin_unlock(&ifp->lock);
                    {
                        spin_guard g(&ifpub->lock);
                        ifpub->regen_tries = 0;
                    }
                    rcu_read_unlock_bh();
                    ipv6_create_tempaddr(ifpub, true);
                    in6_ifa_put(ifpub);
                    in6_ifa_put(ifp);
                    rcu_read_lock_bh();
                    goto restart;
                }
                unsigned long when = ifp->updated + lft_jiffies(ifp->prefered_lft) - (unsigned long)advance * HZ;
                if (time_before(when, next))
                    next = when;
            }

            if (ifp->valid_lft != INFINITY_LIFE_TIME && age >= ifp->valid_lft) {
                spin_unlock(&ifp->lock);
                in6_ifa_hold(ifp);
                rcu_read_unlock_bh();
                ipv6_del_addr(ifp);
                rcu_read_lock_bh();
                goto restart;
            } else if (ifp->prefered_lft == INFINITY_LIFE_TIME) {
                spin_unlock(&ifp->lock);
                continue;
            } else if (age >= ifp->prefered_lft) {
                bool deprecate = false;
                if (!(ifp->flags & IFA_F_DEPRECATED)) {
                    deprecate = true;
                    ifp->flags |= IFA_F_DEPRECATED;
                }
                if (ifp->valid_lft != INFINITY_LIFE_TIME &&
                    time_before(ifp->updated + lft_jiffies(ifp->valid_lft), next))
                    next = ifp->updated + lft_jiffies(ifp->valid_lft);
                spin_unlock(&ifp->lock);
                if (deprecate) {
                    in6_ifa_hold(ifp);
                    ifaddr_notify_live(0, ifp);
                    in6_ifa_put(ifp);
                    goto restart;
                }
            } else {
                if (time_before(ifp->updated + lft_jiffies(ifp->prefered_lft), next))
                    next = ifp->updated + lft_jiffies(ifp->prefered_lft);
                spin_unlock(&ifp->lock);
            }
        }
    }

    unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = next;
    // Whole seconds let passes of several namespaces run together.
    if (time_before(next_sec, next + ADDRCONF_TIMER_FUZZ))
        next_sched = next_sec;
    if (time_before(next_sched, jiffies + ADDRCONF_TIMER_FUZZ_MAX))
        next_sched = jiffies + ADDRCONF_TIMER_FUZZ_MAX;
    // Before address configuration starts there is no queue to run on.
    if (addrconf_wq)
        mod_delayed_work(addrconf_wq, &net->ipv6.addr_chk_work, next_sched - now);
    rcu_read_unlock_bh();
}

void addrconf_verify_work(work_struct* w)
{
    struct net* net = container_of(to_delayed_work(w), struct net, ipv6.addr_chk_work);
    rtnl_lock();
    addrconf_verify_rtnl(net);
    rtnl_unlock();
}

}  // namespace orvek
