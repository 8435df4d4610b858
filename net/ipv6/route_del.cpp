// Route deletion: by request (RTM_DELROUTE, the route ioctl, the multipath rollback), member by
// member for a multipath request, and of a known route (address configuration, anycast, router
// discovery, prefixes, nexthop objects).
//
// Callers hold the RTNL, except router discovery, which deletes from softirq context. The node
// walk runs under RCU; each deletion takes the table lock with bottom halves disabled, and only a
// route whose reference could still be taken is deleted.
#include <orvek/addrconf_abi.h>
#include <orvek/bottom_half.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nexthop.h>
#include <orvek/nlattr.h>
#include <orvek/preempt.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

namespace {

int fib6_del_bh(fib6_info* rt, nl_info* info)
{
    fib6_table* table = rt->table;
    spin_bh_guard g(&table->lock);
    int err = fib6_del(rt, info);
    return err;
}

// Deletes rt and, with delete_all_nh, its whole multipath group, announced as one message.
int __ip6_del_rt_siblings(fib6_info* rt, fib6_config* cfg)
{
    nl_info* info = &cfg->fc_nlinfo;
    struct net* net = info->nl_net;
    sk_buff* skb = nullptr;
    int err;

    if (rt == net->ipv6.fib6_null_entry) {
        err = -ENOENT;
        goto out_put;
    }
    {
        fib6_table* table = rt->table;
        spin_lock_bh(&table->lock);
        if (rt->sibling_count && cfg->fc_delete_all_nh) {
            // One message lists every nexthop of the group; fib6_del then announces none.
            skb = nlmsg_new(rt6_nlmsg_size(rt), in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
            if (skb) {
                u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
                if (rt6_fill_node(net, skb, rt, nullptr, nullptr, nullptr, 0, RTM_DELROUTE, info->portid, seq,
                                  0) < 0) {
                    kfree_skb(skb);
                    skb = nullptr;
                } else {
                    info->skip_notify = 1;
                }
            }
            // The in-kernel listeners hear of the group once: the route after it takes the node's
            // lead, or the group goes as a whole.
            info->skip_notify_kernel = 1;
            fib6_node* fn = rcu_dereference_protected(rt->node, true);
            if (fn && rcu_dereference_raw(fn->leaf) == rt) {
                fib6_info* last_sibling = list_last_entry(&rt->siblings, fib6_info, siblings);
                fib6_info* replace_rt = rcu_dereference_protected(last_sibling->next, true);
                if (replace_rt)
                    call_fib6_entry_notifiers_replace(net, replace_rt);
                else
                    call_fib6_multipath_entry_notifiers(net, FIB_EVENT_ENTRY_DEL, rt, rt->sibling_count, nullptr);
            }
            fib6_info *sibling, *next_sibling;
            err = 0;
            list_for_each_entry_safe(sibling, next_sibling, &rt->siblings, siblings) {
                err = fib6_del(sibling, info);
                if (err)
                    break;
            }
            if (err) {
                spin_unlock_bh(&table->lock);
                goto out_put;
            }
        }
        err = fib6_del(rt, info);
        spin_unlock_bh(&table->lock);
    }
out_put:
    fib6_info_release(rt);
    if (skb)
        rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, in_softirq() ? GFP_ATOMIC : GFP_KERNEL);
    return err;
}

}  // namespace

int __ip6_del_rt(fib6_info* rt, nl_info* info)
{
    struct net* net = info->nl_net;
    int err;
    if (rt == net->ipv6.fib6_null_entry)
        err = -ENOENT;
    else
        err = fib6_del_bh(rt, info);
    fib6_info_release(rt);
    return err;
}

int ip6_del_rt(struct net* net, fib6_info* rt, bool skip_notify)
{
    nl_info info = {};
    info.nl_net = net;
    info.skip_notify = skip_notify;
    return __ip6_del_rt(rt, &info);
}

int ip6_route_del(fib6_config* cfg, netlink_ext_ack* extack)
{
    fib6_table* table = fib6_get_table(cfg->fc_nlinfo.nl_net, cfg->fc_table);
    if (!table) {
        nl_set_err_msg(extack, "FIB table does not exist");
        return -ESRCH;
    }
    int err = -ESRCH;
    rcu_read_lock();
    fib6_node* fn = fib6_locate(&table->root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src, cfg->fc_src_len,
                                !(cfg->fc_flags & RTF_CACHE));
    if (fn) {
        for (fib6_info* rt = rcu_dereference(fn->leaf); rt; rt = rcu_dereference(rt->next)) {
            if (rt->nh && cfg->fc_nh_id && rt->nh->id != cfg->fc_nh_id)
                continue;
            if (cfg->fc_flags & RTF_CACHE) {
                // A cached exception entry of the route goes, not the route:
                // every member of an object removes its matching one (a
                // real error stops the walk); none anywhere is -ESRCH.
                int rc = -ESRCH;
                if (rt->nh) {
                    nexthop_for_each_fib6_nh(rt->nh, [&](fib6_nh* nh) {
                        if (rc != 0 && rc != -ESRCH)
                            return;
                        int r = ip6_del_cached_rt(cfg, rt, nh);
                        if (r != -ESRCH)
                            rc = r;
                    });
                    rcu_read_unlock();
                    return rc;
                }
                if (cfg->fc_nh_id)
                    continue;
                rc = ip6_del_cached_rt(cfg, rt, rt->fib6_nh);
                if (rc != -ESRCH) {
                    rcu_read_unlock();
                    return rc;
                }
                continue;
            }
            if (cfg->fc_metric && cfg->fc_metric != rt->metric)
                continue;
            if (cfg->fc_protocol && cfg->fc_protocol != rt->protocol)
                continue;
            if (rt->nh) {
                if (!fib6_info_hold_safe(rt))
                    continue;
                rcu_read_unlock();
                return __ip6_del_rt(rt, &cfg->fc_nlinfo);
            }
            if (cfg->fc_nh_id)
                continue;
            const fib_nh_common& nhc = rt->fib6_nh[0].nh_common;
            if (cfg->fc_ifindex && (!nhc.nhc_dev || nhc.nhc_dev->ifindex != cfg->fc_ifindex))
                continue;
            if ((cfg->fc_flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &nhc.nhc_gw.ipv6))
                continue;
            if (!fib6_info_hold_safe(rt))
                continue;
            rcu_read_unlock();
            // A named gateway picks one member of a group; without one the group goes whole.
            if (cfg->fc_flags & RTF_GATEWAY)
                return __ip6_del_rt(rt, &cfg->fc_nlinfo);
            return __ip6_del_rt_siblings(rt, cfg);
        }
    }
    rcu_read_unlock();
    return err;
}

int ip6_route_multipath_del(fib6_config* cfg, netlink_ext_ack* extack)
{
    int remaining = cfg->fc_mp_len;
    int last_err = 0;
    auto* rtnh = reinterpret_cast<const rtnexthop*>(cfg->fc_mp);
    while (rtnh_ok(rtnh, remaining)) {
        fib6_config r_cfg;
        memcpy(&r_cfg, cfg, sizeof(*cfg));
        if (rtnh->rtnh_ifindex)
            r_cfg.fc_ifindex = rtnh->rtnh_ifindex;
        int attrlen = int(rtnh->rtnh_len) - RTNH_LENGTH;
        int err = 0;
        if (attrlen > 0) {
            nlattr* nla = nla_find(rtnh_attrs(rtnh), attrlen, RTA_GATEWAY);
            if (nla) {
                err = fib6_gw_from_attr(&r_cfg.fc_gateway, nla, extack);
                if (err)
                    last_err = err;
                else
                    r_cfg.fc_flags |= RTF_GATEWAY;
            }
        }
        if (!err) {
            err = ip6_route_del(&r_cfg, extack);
            if (err)
                last_err = err;
        }
        rtnh = rtnh_next(rtnh, &remaining);
    }
    return last_err;
}

}  // namespace orvek
