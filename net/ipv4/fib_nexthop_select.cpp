// Path selection over a fib_info's nexthops: hash thresholds from the
// weights of the usable paths, and the preferred source of a result.
#include <orvek/arp.h>
#include <orvek/atomic.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/nexthop.h>
#include <orvek/netdevice.h>

#include <orvek/bug.h>
#include <orvek/l3mdev.h>
#include <orvek/ndisc.h>
#include <orvek/neighbour.h>
#include <orvek/rculist.h>
#include <orvek/route.h>

#include "fib_lookup.h"

namespace orvek {

// Keeps the flags and hash thresholds of a route's paths in step with their devices, and picks the
// path and source address for a lookup result. Device events arrive in fib_sync_down_dev and
// fib_sync_up, which change path flags, notify listeners and then call fib_rebalance, since the
// thresholds are derived from those flags. On the lookup side fib_select_path chooses among
// several paths by hash, or among equal default routes by neighbour state, and then fills in a
// missing source address. Selection only reads the thresholds, so a flag change without a
// rebalance would not move traffic.
void fib_rebalance(fib_info* fi)
{
    // A single path needs no thresholds, and a route with a nexthop object has its path chosen by
    // nexthop_path_fib_result, which does not use fib_nhv.
    if (fib_info_num_path(fi) < 2 || fi->nh)
        return;
    // Paths that are dead, or down while link-down routes are ignored,
    // carry no traffic; the others split the 31-bit hash space by weight.
    auto usable = [](const fib_nh_common* nhc) {
        if (nhc->nhc_flags & RTNH_F_DEAD)
            return false;
        if (nhc->nhc_flags & RTNH_F_LINKDOWN) {
            const in_device* in_dev = nhc->nhc_dev ? __in_dev_get_rtnl(nhc->nhc_dev) : nullptr;
            if (in_dev && IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev))
                return false;
        }
        return true;
    };
    // If no path is usable this stays 0, but then the division below is never reached.
    int total = 0;
    for (int i = 0; i < fi->fib_nhs; i++) {
        const fib_nh_common* nhc = &fi->fib_nhv[i].nh_common;
        if (usable(nhc))
            total += nhc->nhc_weight;
    }
    int w = 0;
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh_common* nhc = &fi->fib_nhv[i].nh_common;
        int upper_bound;
        if (!usable(nhc)) {
            // A hash is never negative, so no hash is at or below this bound and the path is never
            // picked.
            upper_bound = -1;
        } else {
            w += nhc->nhc_weight;
            // The bound is the path's cumulative share of 2^31, rounded to nearest, minus one.
            // Weights 1 and 3 give (1 * 2^31 + 2) / 4 - 1 = 536870911 and (4 * 2^31 + 2) / 4 - 1 =
            // 2147483647: a quarter and three quarters of the space. The last usable path always
            // ends at 2^31 - 1, so every hash finds a path.
            upper_bound = int(s64(((u64(w) << 31) + u64(total) / 2) / u64(total)) - 1);
        }
        atomic_set(&nhc->nhc_upper_bound, upper_bound);
    }
}

// Picks a source address for a path and, for an IPv4 path, caches it together with the current
// address generation. fib_result_prefsrc trusts the cache only while that generation is unchanged.
be32 fib_info_update_nhc_saddr(struct net* net, fib_nh_common* nhc, unsigned char scope)
{
    if (!nhc->nhc_dev)
        return be32(0);
    // An IPv6 nexthop (of a nexthop object) has no IPv4 gateway to choose
    // by and no place to keep the answer: any address of its device will do.
    if (nhc->nhc_family != 2)
        return inet_select_addr(nhc->nhc_dev, be32(0), scope);
    // Valid only for the IPv4 family, whose nh_common is embedded in a fib_nh; that is why the
    // other family has returned above.
    fib_nh* nh = container_of(nhc, fib_nh, nh_common);
    be32 saddr = inet_select_addr(nhc->nhc_dev, nhc->nhc_gw.ipv4, scope);
    WRITE_ONCE(nh->nh_saddr, saddr);
    WRITE_ONCE(nh->nh_saddr_genid, atomic_read(&net->ipv4.dev_addr_genid));
    return saddr;
}

be32 fib_result_prefsrc(struct net* net, fib_result* res)
{
    fib_nh_common* nhc = res->nhc;
    // A source configured on the route beats any computed one, and is returned without looking at
    // the path.
    if (u32(res->fi->fib_prefsrc))
        return res->fi->fib_prefsrc;
    if (nhc->nhc_family == 2) {
        fib_nh* nh = container_of(nhc, fib_nh, nh_common);
        // An address change in the namespace moves dev_addr_genid on, which makes every cached
        // address stale at once without visiting the paths.
        if (READ_ONCE(nh->nh_saddr_genid) == atomic_read(&net->ipv4.dev_addr_genid))
            return nh->nh_saddr;
    }
    return fib_info_update_nhc_saddr(net, nhc, res->fi->fib_scope);
}

namespace {

bool nhc_dev_ignores_linkdown(const fib_nh_common* nhc)
{
    const in_device* in_dev = nhc->nhc_dev ? __in_dev_get_rtnl(nhc->nhc_dev) : nullptr;
    return in_dev && IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev);
}

// Tells listeners that a path became usable or unusable, and returns NOTIFY_DONE when there is
// nothing to tell. It judges by the current flags, so callers must update them first: an add is
// dropped while the path still looks down, a delete while it still looks usable.
int call_fib_nh_notifiers(fib_nh* nh, fib_event_type event_type)
{
    fib_nh_notifier_info info = {};
    info.nh = nh;
    bool ignore_link_down = nhc_dev_ignores_linkdown(&nh->nh_common);
    u8 flags = nh->nh_common.nhc_flags;
    switch (event_type) {
    case FIB_EVENT_NH_ADD:
        if (flags & RTNH_F_DEAD)
            break;
        if (ignore_link_down && (flags & RTNH_F_LINKDOWN))
            break;
        return call_fib4_notifiers(dev_net(nh->nh_common.nhc_dev), event_type, &info.info);
    case FIB_EVENT_NH_DEL:
        // Losing the link alone is not a removal unless the device ignores link-down routes;
        // otherwise the path goes on carrying traffic.
        if ((ignore_link_down && (flags & RTNH_F_LINKDOWN)) || (flags & RTNH_F_DEAD))
            return call_fib4_notifiers(dev_net(nh->nh_common.nhc_dev), event_type, &info.info);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

}  // namespace

// Marks the paths over dev as down and returns how many routes have lost all their paths. Needs
// the RTNL, since the device settings are read with __in_dev_get_rtnl.
int fib_sync_down_dev(net_device* dev, unsigned long event, bool force)
{
    int ret = 0;
    // Paths of scope RT_SCOPE_NOWHERE are normally spared; with force the value -1 matches no
    // scope, so none is.
    int scope = force ? -1 : RT_SCOPE_NOWHERE;
    fib_info* prev_fi = nullptr;
    hlist_head* head = fib_info_devhash_bucket(dev);
    fib_nh* nh;
    hlist_for_each_entry (nh, head, nh_hash) {
        fib_info* fi = nh->nh_parent;
        // A bucket may also hold paths of other devices. A route with several paths over dev shows
        // up once for each, but the inner loop handles all of them in one go, so neighbouring
        // repeats are skipped.
        if (nh->nh_common.nhc_dev != dev || fi == prev_fi)
            continue;
        prev_fi = fi;
        BUG_ON(!fi->fib_nhs);
        int dead = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            fib_nh* n = &fi->fib_nhv[i];
            fib_nh_common* c = &n->nh_common;
            if (c->nhc_flags & RTNH_F_DEAD) {
                dead++;
            } else if (c->nhc_dev == dev && c->nhc_scope != scope) {
                if (event == NETDEV_DOWN || event == NETDEV_UNREGISTER)
                    c->nhc_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
                else if (event == NETDEV_CHANGE)
                    c->nhc_flags |= RTNH_F_LINKDOWN;
                call_fib_nh_notifiers(n, FIB_EVENT_NH_DEL);
                dead++;
            }
            // When a device goes away, the whole route goes with it. With paths over eth0 and
            // eth1, NETDEV_DOWN on eth0 gives dead = 1 of 2 and the route lives on;
            // NETDEV_UNREGISTER sets dead to 2 and the route counts as dead.
            if (event == NETDEV_UNREGISTER && c->nhc_dev == dev) {
                dead = fi->fib_nhs;
                break;
            }
        }
        if (dead == fi->fib_nhs) {
            if (event == NETDEV_DOWN || event == NETDEV_UNREGISTER)
                fi->fib_flags |= RTNH_F_DEAD | RTNH_F_LINKDOWN;
            else if (event == NETDEV_CHANGE)
                fi->fib_flags |= RTNH_F_LINKDOWN;
            ret++;
        }
        // Runs even if some paths survive: their shares have to grow to cover the hash space of
        // the lost ones.
        fib_rebalance(fi);
    }
    return ret;
}

// Clears nh_flags from the paths over dev and returns how many routes have at least one live path
// afterwards.
int fib_sync_up(net_device* dev, unsigned char nh_flags)
{
    if (!(dev->flags & IFF_UP))
        return 0;
    // NETDEV_DOWN sets both flags, so a device that comes up with its carrier present must have
    // both cleared; without a carrier the link-down flag stays.
    if (nh_flags & RTNH_F_DEAD) {
        unsigned int flags = dev_get_flags(dev);
        if (flags & (IFF_RUNNING | IFF_LOWER_UP))
            nh_flags |= RTNH_F_LINKDOWN;
    }
    int ret = 0;
    fib_info* prev_fi = nullptr;
    hlist_head* head = fib_info_devhash_bucket(dev);
    fib_nh* nh;
    hlist_for_each_entry (nh, head, nh_hash) {
        fib_info* fi = nh->nh_parent;
        if (nh->nh_common.nhc_dev != dev || fi == prev_fi)
            continue;
        prev_fi = fi;
        int alive = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            fib_nh* n = &fi->fib_nhv[i];
            fib_nh_common* c = &n->nh_common;
            // A path with none of these flags was not down for this reason and counts as alive,
            // whichever device it uses.
            if (!(c->nhc_flags & nh_flags)) {
                alive++;
                continue;
            }
            if (!c->nhc_dev || !(c->nhc_dev->flags & IFF_UP))
                continue;
            // Paths over other devices keep their flags; only an event of their own device may
            // revive them.
            if (c->nhc_dev != dev || !__in_dev_get_rtnl(dev))
                continue;
            alive++;
            c->nhc_flags &= u8(~nh_flags);
            call_fib_nh_notifiers(n, FIB_EVENT_NH_ADD);
        }
        // One live path is enough to bring the route back.
        if (alive > 0) {
            fi->fib_flags &= ~u32(nh_flags);
            ret++;
        }
        fib_rebalance(fi);
    }
    return ret;
}

void fib_sync_mtu(net_device* dev, u32 orig_mtu)
{
    // Learned path MTUs live in the next hops' exceptions.
    hlist_head* head = fib_info_devhash_bucket(dev);
    fib_nh* nh;
    // Repeats of the same route are not skipped here, because each path has exceptions of its own.
    hlist_for_each_entry (nh, head, nh_hash) {
        if (nh->nh_common.nhc_dev == dev)
            fib_nhc_update_mtu(&nh->nh_common, dev->mtu, orig_mtu);
    }
}

namespace {

// A path is good unless its link-scope gateway has a neighbour entry in no
// valid state.
bool fib_good_nh(const fib_nh_common* nhc)
{
    if (nhc->nhc_scope != RT_SCOPE_LINK || !nhc->nhc_dev)
        return true;
    neighbour* n = nullptr;
    if (nhc->nhc_gw_family == 2)
        n = __ipv4_neigh_lookup_noref(nhc->nhc_dev, u32(nhc->nhc_gw.ipv4));
    else if (nhc->nhc_gw_family == 10)
        n = __ipv6_neigh_lookup_noref(nhc->nhc_dev, &nhc->nhc_gw.ipv6);
    // No neighbour entry means the gateway has not been tried yet, which must not count against
    // it. The entry is used without a reference, so callers must be inside an RCU read section.
    return !n || (READ_ONCE(n->state) & NUD_USABLE);
}

}  // namespace

void fib_select_multipath(fib_result* res, int hash)
{
    fib_info* fi = res->fi;
    if (fi->nh) {
        nexthop_path_fib_result(res, hash);
        return;
    }
    // The first path whose threshold covers the hash wins; with
    // "fib_multipath_use_neigh" only paths whose gateway is not known to
    // be unreachable count, the first of them being the fallback.
    bool use_neigh = READ_ONCE(fi->fib_net->ipv4.sysctl_fib_multipath_use_neigh);
    bool have_fallback = false;
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh_common* nhc = &fi->fib_nhv[i].nh_common;
        if (use_neigh) {
            if (!fib_good_nh(nhc))
                continue;
            if (!have_fallback) {
                have_fallback = true;
                res->nh_sel = u8(i);
                res->nhc = nhc;
            }
        }
        // With bounds 536870911 and 2147483647, a hash of 600000000 passes over the first path and
        // takes the second. If use_neigh has ruled the second out, the loop runs to its end and
        // the fallback, the first path, stays in res.
        if (hash > atomic_read(&nhc->nhc_upper_bound))
            continue;
        res->nh_sel = u8(i);
        res->nhc = nhc;
        return;
    }
}

namespace {

// Whether the first gateway of fi looks dead by its ARP entry; a dead but
// possibly usable one may become the last resort.
bool fib_detect_death(fib_info* fi, int order, fib_info** last_resort, int* last_idx, int dflt)
{
    fib_nh_common* nhc = fib_info_nhc(fi, 0);
    neigh_table* tbl = nhc->nhc_gw_family == 2 ? neigh_tables[NEIGH_TBL_ARP] : neigh_tables[NEIGH_TBL_ND];
    if (!tbl)
        return false;
    neighbour* n = neigh_lookup(tbl, &nhc->nhc_gw, nhc->nhc_dev);
    if (!n)
        return false;
    // Read before the reference is dropped, after which the entry may be freed.
    u8 state = READ_ONCE(n->state);
    neigh_release(n);
    if (state == NUD_CONFIRMED)
        return false;
    // A usable but unconfirmed entry will do, except for the route chosen last time (order ==
    // dflt). That one is reported dead so that another gets a turn, but is kept as last resort
    // just below.
    if ((state & NUD_USABLE) && order != dflt)
        return false;
    // An entry that is not usable qualifies only if nothing is remembered yet, it comes after the
    // previous choice and it is not being resolved. With dflt = 0 and nothing remembered, a failed
    // gateway at order 1 is kept and one at order 0 is not.
    if ((state & NUD_USABLE) || (*last_idx < 0 && order > dflt && state != NUD_RESOLVING)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return true;
}

void fib_result_take(fib_result* res, fib_info* fi)
{
    res->fi = fi;
    res->nh_sel = 0;
    res->nhc = fib_info_nhc(fi, 0);
}

}  // namespace

// Chooses among default routes of equal standing by the state of their gateways. The test lags one
// step behind: fi is the previous candidate, judged when the next one turns up, and the last is
// judged after the loop. The choice is remembered as an index in fa_default of the first
// candidate's alias. Runs under RCU.
void fib_select_default(const ipv4_flow* flp, fib_result* res)
{
    fib_info *fi = nullptr, *last_resort = nullptr;
    hlist_head* fa_head = res->fa_head;
    fib_table* tb = res->table;
    // A leaf's list mixes prefix lengths; the suffix length singles out the aliases of the prefix
    // that matched.
    u8 slen = u8(32 - res->prefixlen);
    int order = -1, last_idx = -1;
    fib_alias* fa1 = nullptr;
    u32 last_prio = res->fi->fib_priority;
    u8 last_dscp = 0;
    u8 dscp = flp->flowi4_tos & 0xFC;
    fib_alias* fa;
    hlist_for_each_entry_rcu (fa, fa_head, fa_list) {
        fib_info* next_fi = fa->fa_info;
        if (fa->fa_slen != slen)
            continue;
        if (fa->fa_dscp && fa->fa_dscp != dscp)
            continue;
        if (fa->tb_id != tb->tb_id)
            continue;
        // A worse priority at the same DSCP ends the group of equals. For a non-zero DSCP the scan
        // goes on, since aliases with DSCP 0 may follow; for DSCP 0 it is over.
        if (next_fi->fib_priority > last_prio && fa->fa_dscp == last_dscp) {
            if (last_dscp)
                continue;
            break;
        }
        if (next_fi->fib_flags & RTNH_F_DEAD)
            continue;
        last_dscp = fa->fa_dscp;
        last_prio = next_fi->fib_priority;
        if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
            continue;
        fib_nh_common* nhc = fib_info_nhc(next_fi, 0);
        if (!nhc->nhc_gw_family || nhc->nhc_scope != RT_SCOPE_LINK)
            continue;
        if (!(fa->fa_state & FA_S_ACCESSED))
            fa->fa_state |= FA_S_ACCESSED;
        if (!fi) {
            // The first candidate has to be the route the lookup found; if it is not, res is left
            // alone.
            if (next_fi != res->fi)
                break;
            fa1 = fa;
        } else if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
            fib_result_take(res, fi);
            fa1->fa_default = s16(order);
            return;
        }
        fi = next_fi;
        order++;
    }
    // With fewer than two candidates there is nothing to choose, so res stays and the remembered
    // choice is reset.
    if (order <= 0 || !fi) {
        if (fa1)
            fa1->fa_default = -1;
        return;
    }
    if (!fib_detect_death(fi, order, &last_resort, &last_idx, fa1->fa_default)) {
        fib_result_take(res, fi);
        fa1->fa_default = s16(order);
        return;
    }
    // Every candidate looks dead. The last resort is better than nothing; without one, the
    // lookup's own result stands and -1 is stored.
    if (last_idx >= 0)
        fib_result_take(res, last_resort);
    fa1->fa_default = s16(last_idx);
}

void fib_select_path(struct net* net, fib_result* res, ipv4_flow* fl4, const sk_buff* skb)
{
    // With an output interface given, the lookup has already settled on a path for it, and another
    // choice could leave through a different device.
    if (!fl4->flowi4_oif) {
        if (fib_info_num_path(res->fi) > 1) {
            int h = int(fib_multipath_hash(net, fl4, skb, nullptr));
            fib_select_multipath(res, h);
        } else if (!res->prefixlen && res->table && res->table->tb_num_default > 1 && res->type == RTN_UNICAST) {
            fib_select_default(fl4, res);
        }
    }
    if (fl4->saddr == be32{}) {
        net_device* l3mdev = fl4->flowi4_l3mdev ? dev_get_by_index_rcu(net, fl4->flowi4_l3mdev) : nullptr;
        // If the path leaves the flow's layer 3 domain, an address of the output device would not
        // belong to that domain, so one of the domain's own device is taken.
        if (!l3mdev || l3mdev_master_dev_rcu(res->nhc->nhc_dev) == l3mdev)
            fl4->saddr = fib_result_prefsrc(net, res);
        else
            fl4->saddr = inet_select_addr(l3mdev, be32{}, RT_SCOPE_LINK);
    }
}

}  // namespace orvek
