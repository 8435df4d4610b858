// IPv6 policy routing rules: the AF_INET6 rule operations of the rules core, the two default rules
// of every namespace, and the lookups through the rules. Until a namespace configures its first
// rule, lookups skip the rules core and try the local table, then the main table.
#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fib_rules.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>

#include "fib6_rules_internal.h"

namespace orvek {

namespace {

// Connects IPv6 route lookups to the generic rules core. fib6_rule_lookup and fib6_lookup wrap the
// flow in a fib6_rule_flow and pack the table lookup, its argument and the result into a
// rule_lookup_arg. The core then calls back into fib6_rule_match, fib6_rule_action and
// fib6_rule_suppress, where -EAGAIN from an action means that the rule gave no answer. The first
// entry point yields a dst_entry and follows the reference rules of RT6_LOOKUP_F_DST_NOREF; the
// second fills a fib6_result. Both choose their path by fib6_has_custom_rules, which
// fib6_rule_configure sets.
fib6_rule* to_fib6(fib_rule* rule) { return owner_of<&fib6_rule::common>(rule); }
// owner_of takes a mutable pointer here, so const is cast away for the call and restored by the
// return type.
const fib6_rule* to_fib6(const fib_rule* rule) { return owner_of<&fib6_rule::common>(const_cast<fib_rule*>(rule)); }

// Valid only for a flowi embedded in a fib6_rule_flow whose fl6 is set, as fill_common does; a
// bare flowi would lead to unrelated memory.
flowi6* flow6_of(flowi* fl) { return owner_of<&fib6_rule_flow::common>(fl)->fl6; }

// The rules-core copy of a flow's common selectors.
void fill_common(fib6_rule_flow* fl, flowi6* fl6)
{
    // Protocol, ports and addresses are not copied; fib6_rule_match reads those from the flow
    // itself through fl6.
    fl->common.flowi_oif = fl6->flowi6_oif;
    fl->common.flowi_iif = fl6->flowi6_iif;
    fl->common.flowi_l3mdev = fl6->flowi6_l3mdev;
    fl->common.flowi_mark = fl6->flowi6_mark;
    fl->common.flowi_tun_id = fl6->flowi6_tun_id;
    fl->common.flowi_uid = fl6->flowi6_uid;
    fl->fl6 = fl6;
}

// After the layer-3 master adjusted the copy, the flow follows it.
void update_from_common(fib6_rule_flow* fl)
{
    // Only the interface fields go back. Mark, tunnel id and uid stay as the caller gave them.
    fl->fl6->flowi6_oif = fl->common.flowi_oif;
    fl->fl6->flowi6_iif = fl->common.flowi_iif;
    fl->fl6->flowi6_l3mdev = fl->common.flowi_l3mdev;
}

// A result entry the lookup does not keep: with RT6_LOOKUP_F_DST_NOREF only entries on an
// uncached list carry a reference of their own.
void release_entry(rt6_info* rt, int flags)
{
    // The flags must be the ones the lookup ran with: without NOREF the reference is always
    // dropped, with it only an entry that has an uncached_owner is released.
    if (!(flags & RT6_LOOKUP_F_DST_NOREF) || rt->dst.uncached_owner)
        dst_release(&rt->dst);
}

rt6_info* hold_entry(rt6_info* rt, int flags)
{
    // Counterpart of release_entry for the namespace's shared entries: a reference is taken only
    // if the caller's flags say that it will drop one.
    if (!(flags & RT6_LOOKUP_F_DST_NOREF))
        dst_hold(&rt->dst);
    return rt;
}

// Returns 0 when the rule's source condition holds or does not apply, and -EAGAIN to reject the
// route so that the next rule is tried.
int fib6_rule_saddr(struct net* net, fib_rule* rule, int flags, flowi6* fl6, const net_device* dev)
{
    fib6_rule* r = to_fib6(rule);
    // A source prefix against the source the result would give the flow.
    if ((rule->rule_flags & FIB_RULE_FIND_SADDR) && r->src.plen && !(flags & RT6_LOOKUP_F_HAS_SADDR)) {
        in6_addr saddr;
        // Bits 3 to 5 of flags move down to bits 0 to 2 for the address selection, so 0x10 is
        // passed as 2. The choice goes into a local first, so a rejected rule leaves the flow's
        // source untouched for later rules.
        if (ipv6_dev_get_saddr(net, dev, &fl6->daddr, unsigned(flags & 0x38) >> 3, &saddr))
            return -EAGAIN;
        if (!ipv6_prefix_equal(&saddr, &r->src.addr, unsigned(r->src.plen)))
            return -EAGAIN;
        fl6->saddr = saddr;
    }
    return 0;
}

// The fib6_lookup form of the action: the answer goes into the caller's fib6_result and no
// rt6_info is involved, so refusing actions return a bare error.
int fib6_rule_action_alt(fib_rule* rule, flowi* flp, int flags, rule_lookup_arg* arg)
{
    flowi6* fl6 = flow6_of(flp);
    struct net* net = rule->fr_net;
    switch (rule->action) {
    case RULE_ACT_LOOKUP: break;
    case RULE_ACT_UNREACH: return -ENETUNREACH;
    case RULE_ACT_DENY: return -EACCES;
    default: return -EINVAL;
    }
    fib6_table* table = fib6_get_table(net, rule->l3mdev ? arg->l3_table : rule->table);
    if (!table)
        return -EAGAIN;
    auto* res = static_cast<fib6_result*>(arg->result_ptr);
    int oif = *static_cast<const int*>(arg->lookup_data);
    int err = fib6_table_lookup(net, table, oif, fl6, res, flags);
    // A failed lookup and the null entry both become -EAGAIN, which lets a later rule answer
    // instead of ending the search here.
    if (!err && res->f6i != net->ipv6.fib6_null_entry) {
        const net_device* dev = res->nh ? res->nh->nh_common.nhc_dev : nullptr;
        err = fib6_rule_saddr(net, rule, flags, fl6, dev);
    } else {
        err = -EAGAIN;
    }
    return err;
}

int fib6_rule_action(fib_rule* rule, flowi* flp, int flags, rule_lookup_arg* arg)
{
    // The function pointer tells which entry point started the search. It also fixes the type
    // behind lookup_data: an int for fib6_table_lookup, a packet for the others. The two must
    // therefore be set together.
    if (arg->lookup_ptr == reinterpret_cast<void*>(fib6_table_lookup))
        return fib6_rule_action_alt(rule, flp, flags, arg);

    flowi6* fl6 = flow6_of(flp);
    struct net* net = rule->fr_net;
    auto lookup = reinterpret_cast<pol_lookup_t>(arg->lookup_ptr);
    rt6_info* rt = nullptr;
    int err;
    // Refusing actions still hand back an entry, since fib6_rule_lookup ignores the error code and
    // returns whatever entry the result holds.
    switch (rule->action) {
    case RULE_ACT_LOOKUP: break;
    case RULE_ACT_UNREACH:
        err = -ENETUNREACH;
        rt = net->ipv6.ip6_null_entry;
        goto discard_pkt;
    case RULE_ACT_DENY:
        err = -EACCES;
        rt = net->ipv6.ip6_prohibit_entry;
        goto discard_pkt;
    case FR_ACT_POLICY_FAILED:
        err = -EACCES;
        rt = net->ipv6.ip6_policy_failed_entry;
        goto discard_pkt;
    default:
        err = -EINVAL;
        rt = net->ipv6.ip6_blackhole_entry;
        goto discard_pkt;
    }

    {
        fib6_table* table = fib6_get_table(net, rule->l3mdev ? arg->l3_table : rule->table);
        if (!table) {
            // A rule may name a table that does not exist; rt is still null here, so the result is
            // cleared and the search goes on.
            err = -EAGAIN;
            goto out;
        }
        rt = lookup(net, table, fl6, static_cast<const sk_buff*>(arg->lookup_data), flags);
        // An entry without IPv6 device state is no answer: the next rule is tried.
        if (rt != net->ipv6.ip6_null_entry && rt->idev) {
            err = fib6_rule_saddr(net, rule, flags, fl6, rt->idev->dev);
            if (err == -EAGAIN)
                goto again;
            err = rt->dst.route_error;
            if (err != -EAGAIN) {
                // The lookup's reference passes to the result. An entry with a route error other
                // than -EAGAIN also ends the search, and its error is returned with it.
                static_cast<fib6_result*>(arg->result_ptr)->rt6 = rt;
                return err;
            }
        }
    again:
        // The rejected entry is released before rt is cleared; afterwards nothing would point to
        // it and its reference would be lost.
        release_entry(rt, flags);
        err = -EAGAIN;
        rt = nullptr;
        goto out;
    }

// These entries belong to the namespace and did not come from a lookup, so they need a reference
// of their own to match the caller's later release.
discard_pkt:
    if (rt)
        hold_entry(rt, flags);
out:
    static_cast<fib6_result*>(arg->result_ptr)->rt6 = rt;
    return err;
}

// Judges the entry that fib6_rule_action left in the result. With suppress_prefix_len 0 a default
// route (/0) is dropped and a /64 is kept.
bool fib6_rule_suppress(fib_rule* rule, int flags, rule_lookup_arg* arg)
{
    auto* res = static_cast<fib6_result*>(arg->result_ptr);
    rt6_info* rt = res->rt6;
    if (!rt)
        return false;
    net_device* dev = rt->idev ? rt->idev->dev : nullptr;
    // A prefix no longer than the rule allows, or a device of the suppressed group: the walk goes on.
    if (rt->dst_key.plen <= rule->suppress_prefix_len ||
        (rule->suppress_group != -1 && dev && dev->group == rule->suppress_group)) {
        // The result must be cleared along with the release, or fib6_rule_lookup could return an
        // entry it no longer holds when no later rule answers.
        release_entry(rt, flags);
        res->rt6 = nullptr;
        return true;
    }
    return false;
}

// Returns 1 only if every selector set on the rule fits the flow; a zero prefix length, dscp or
// protocol and an unset port range match anything.
int fib6_rule_match(fib_rule* rule, flowi* fl, int flags)
{
    fib6_rule* r = to_fib6(rule);
    flowi6* fl6 = flow6_of(fl);
    if (r->dst.plen && !ipv6_prefix_equal(&fl6->daddr, &r->dst.addr, unsigned(r->dst.plen)))
        return 0;
    // A source prefix is matched here when the flow has a source; otherwise only rules that find
    // the source address after the lookup apply.
    if (r->src.plen) {
        if (flags & RT6_LOOKUP_F_HAS_SADDR) {
            if (!ipv6_prefix_equal(&fl6->saddr, &r->src.addr, unsigned(r->src.plen)))
                return 0;
        } else if (!(rule->rule_flags & FIB_RULE_FIND_SADDR)) {
            return 0;
        }
    }
    // The shift brings the traffic class down to the low byte and 0xfc drops its two ECN bits:
    // 0x0ba12345 gives 0xba, then 0xb8. A rule's dscp is stored in the same form, so the two
    // compare directly.
    if (r->dscp && r->dscp != ((be32_to_cpu(fl6->flowlabel) >> 20) & 0xfc))
        return 0;
    if (rule->ip_proto && rule->ip_proto != fl6->flowi6_proto)
        return 0;
    if (fib_rule_port_range_set(fib_rule_sport(rule)) && !fib_rule_port_inrange(fib_rule_sport(rule), fl6->fl6_sport))
        return 0;
    if (fib_rule_port_range_set(fib_rule_dport(rule)) && !fib_rule_port_inrange(fib_rule_dport(rule), fl6->fl6_dport))
        return 0;
    return 1;
}

// Fills the IPv6 part of a new rule. The checks that can fail come before the namespace counter
// and flag change, so a refused rule leaves both as they were.
int fib6_rule_configure(fib_rule* rule, sk_buff* skb, fib_rule_msghdr* frh, nlattr** tb, netlink_ext_ack* extack)
{
    struct net* net = netlink_sender_net(skb);
    fib6_rule* r = to_fib6(rule);
    if (frh->tos & 0x03) {
        nl_set_err_msg(extack, "Invalid dsfield (tos): ECN bits must be 0");
        return -EINVAL;
    }
    r->dscp = frh->tos & 0xfc;
    if (rule->action == RULE_ACT_LOOKUP && !rule->l3mdev) {
        if (rule->table == RT_TABLE_UNSPEC) {
            nl_set_err_msg(extack, "Invalid table");
            return -EINVAL;
        }
        // Creates the table if needed, so that the rule can be added before the table has routes.
        if (!fib6_new_table(net, rule->table))
            return -ENOBUFS;
    }
    if (frh->src_len)
        nla_memcpy(&r->src.addr, tb[FRA_SRC], sizeof(in6_addr));
    if (frh->dst_len)
        nla_memcpy(&r->dst.addr, tb[FRA_DST], sizeof(in6_addr));
    r->src.plen = frh->src_len;
    r->dst.plen = frh->dst_len;
    // Counted per rule and undone in fib6_rule_delete by the same test, so the rule's answer to it
    // must not change in between.
    if (fib_rule_requires_fldissect(rule))
        net->ipv6.fib6_rules_require_fldissect++;
    // Switches lookups from the two fixed tables to the rules core. Deleting a rule does not
    // switch them back.
    WRITE_ONCE(net->ipv6.fib6_has_custom_rules, true);
    return 0;
}

int fib6_rule_delete(fib_rule* rule)
{
    struct net* net = rule->fr_net;
    if (net->ipv6.fib6_rules_require_fldissect && fib_rule_requires_fldissect(rule))
        net->ipv6.fib6_rules_require_fldissect--;
    return 0;
}

// Returns 1 when the rule fits the request. Fields left at zero in the request are not compared,
// so a request without a source prefix also fits a rule that has one.
int fib6_rule_compare(fib_rule* rule, fib_rule_msghdr* frh, nlattr** tb)
{
    fib6_rule* r = to_fib6(rule);
    if (frh->src_len && r->src.plen != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst.plen != frh->dst_len)
        return 0;
    if (frh->tos && r->dscp != frh->tos)
        return 0;
    if (frh->src_len && nla_memcmp(tb[FRA_SRC], &r->src.addr, sizeof(in6_addr)))
        return 0;
    if (frh->dst_len && nla_memcmp(tb[FRA_DST], &r->dst.addr, sizeof(in6_addr)))
        return 0;
    return 1;
}

// Writes an address only for a nonzero prefix length, in line with how fib6_rule_match treats zero
// as no selector.
int fib6_rule_fill(fib_rule* rule, sk_buff* skb, fib_rule_msghdr* frh)
{
    fib6_rule* r = to_fib6(rule);
    frh->dst_len = u8(r->dst.plen);
    frh->src_len = u8(r->src.plen);
    frh->tos = r->dscp;
    if ((r->dst.plen && nla_put(skb, FRA_DST, sizeof(in6_addr), &r->dst.addr)) ||
        (r->src.plen && nla_put(skb, FRA_SRC, sizeof(in6_addr), &r->src.addr)))
        return -ENOBUFS;
    return 0;
}

// Room for the two 16-byte addresses fib6_rule_fill may add: 20 bytes each with the attribute
// header, 40 in total.
size_t fib6_rule_nlmsg_payload(fib_rule*) { return size_t(nla_total_size(16) + nla_total_size(16)); }

void fib6_rule_flush_cache(fib_rules_ops* ops)
{
    // A function pointer that may still be null, in which case there is nothing to call.
    if (__fib6_flush_trees)
        __fib6_flush_trees(ops->netns);
}

// The record size is that of fib6_rule, not of the embedded fib_rule, because to_fib6 steps from
// the common part to the whole record.
const fib_rules_ops fib6_rules_ops_template = {
    .family = AF_INET6,
    .ops_link = {},
    .rule_record_size = sizeof(fib6_rule),
    .address_size = sizeof(in6_addr),
    .unresolved_count = 0,
    .goto_count = 0,
    .change_seq = 0,
    .action = fib6_rule_action,
    .suppress = fib6_rule_suppress,
    .match = fib6_rule_match,
    .configure = fib6_rule_configure,
    .del = fib6_rule_delete,
    .compare = fib6_rule_compare,
    .fill = fib6_rule_fill,
    .nlmsg_payload = fib6_rule_nlmsg_payload,
    .flush_cache = fib6_rule_flush_cache,
    .notify_group = RTNLGRP_IPV6_RULE,
    .rules = {},
    .rcu = {},
};

int fib6_rules_net_init(struct net* net)
{
    fib_rules_ops* ops = fib_rules_register(&fib6_rules_ops_template, net);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    // Priority 0 puts the local table first; 0x7FFE (32766) leaves room between it and the main
    // table for configured rules.
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (!err)
        err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (err) {
        fib_rules_unregister(ops);
        return err;
    }
    // Published only once both default rules are in, so a failed init leaves no pointer to the
    // unregistered operations.
    net->ipv6.fib6_rules_ops = ops;
    net->ipv6.fib6_rules_require_fldissect = 0;
    return 0;
}

void fib6_rules_net_exit_batch(list_head* net_list)
{
    // One lock hold covers the whole batch; cond_resched keeps a long list of namespaces from
    // holding the CPU.
    rtnl_lock();
    struct net* net;
    list_for_each_entry(net, net_list, exit_list) {
        if (net->ipv6.fib6_rules_ops)
            fib_rules_unregister(net->ipv6.fib6_rules_ops);
        net->ipv6.fib6_rules_ops = nullptr;
        cond_resched();
    }
    rtnl_unlock();
}

pernet_operations fib6_rules_net_ops = {.init = fib6_rules_net_init, .exit_batch = fib6_rules_net_exit_batch};

}  // namespace

// Never returns null: when nothing answers, the null entry is returned. Without
// RT6_LOOKUP_F_DST_NOREF the caller owns a reference to the result.
dst_entry* fib6_rule_lookup(struct net* net, flowi6* fl6, const sk_buff* skb, int flags, pol_lookup_t lookup)
{
    if (READ_ONCE(net->ipv6.fib6_has_custom_rules)) {
        fib6_result res = {};
        fib6_rule_flow fl = {};
        fill_common(&fl, fl6);
        l3mdev_update_flow(net, &fl.common);
        update_from_common(&fl);
        rule_lookup_arg arg = {};
        arg.lookup_ptr = reinterpret_cast<void*>(lookup);
        arg.lookup_data = skb;
        arg.result_ptr = &res;
        arg.lookup_flags = LOOKUP_F_NOREF;
        fib_rules_lookup(net->ipv6.fib6_rules_ops, &fl.common, flags, &arg);
        // The return code of the rules core is not needed, since a refusal arrives as an entry
        // that carries it.
        if (res.rt6)
            return &res.rt6->dst;
    } else {
        rt6_info* rt = lookup(net, net->ipv6.fib6_local_tbl, fl6, skb, flags);
        // The null entry from the local table only means no local match, so the main table is
        // asked. From the main table it is the final answer and is returned as it is.
        if (rt != net->ipv6.ip6_null_entry && rt->dst.route_error != -EAGAIN)
            return &rt->dst;
        // The first answer must be released before rt is overwritten by the second lookup.
        release_entry(rt, flags);
        rt = lookup(net, net->ipv6.fib6_main_tbl, fl6, skb, flags);
        if (rt->dst.route_error != -EAGAIN)
            return &rt->dst;
        release_entry(rt, flags);
    }
    rt6_info* null = net->ipv6.ip6_null_entry;
    return &hold_entry(null, flags)->dst;
}

// Fills res and returns 0 or a negative error; the caller's flow may change too, through the
// layer-3 master or a rule that picks the source address.
int fib6_lookup(struct net* net, int oif, flowi6* fl6, fib6_result* res, int flags)
{
    if (READ_ONCE(net->ipv6.fib6_has_custom_rules)) {
        fib6_rule_flow fl = {};
        fill_common(&fl, fl6);
        l3mdev_update_flow(net, &fl.common);
        update_from_common(&fl);
        rule_lookup_arg arg = {};
        arg.lookup_ptr = reinterpret_cast<void*>(fib6_table_lookup);
        // Points at this function's own parameter, which is enough because the search ends before
        // the return.
        arg.lookup_data = &oif;
        arg.result_ptr = res;
        arg.lookup_flags = LOOKUP_F_NOREF;
        return fib_rules_lookup(net->ipv6.fib6_rules_ops, &fl.common, flags, &arg);
    }
    int err = fib6_table_lookup(net, net->ipv6.fib6_local_tbl, oif, fl6, res, flags);
    // The second lookup overwrites res. A null entry from the main table is not turned into an
    // error here, so callers have to check res->f6i as well as the return value.
    if (err || res->f6i == net->ipv6.fib6_null_entry)
        err = fib6_table_lookup(net, net->ipv6.fib6_main_tbl, oif, fl6, res, flags);
    return err;
}

// True for a rule without selectors that only looks up the main or local table. Its priority is
// not checked, so a configured rule of that shape counts too.
bool fib6_rule_default(const fib_rule* rule)
{
    const fib6_rule* r = to_fib6(rule);
    if (r->dst.plen || r->src.plen || r->dscp || !fib_rule_matchall(rule) || rule->action != RULE_ACT_LOOKUP ||
        rule->l3mdev)
        return false;
    return rule->table == RT_TABLE_MAIN || rule->table == RT_TABLE_LOCAL;
}

// Replays the rules to one listener; fib6_dump calls it before the table dump, so a listener
// learns the rules ahead of the routes.
int fib6_rules_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    return fib_rules_dump(net, nb, AF_INET6, extack);
}

// fib6_seq_read adds this to the tables' count, so a change on either side shows in the sum.
unsigned int fib6_rules_seq_read(struct net* net) { return fib_rules_seq_read(net, AF_INET6); }

int fib6_rules_init() { return register_pernet_subsys(&fib6_rules_net_ops); }

void fib6_rules_cleanup() { unregister_pernet_subsys(&fib6_rules_net_ops); }

EXPORT_SYMBOL(fib6_rule_default);

}  // namespace orvek
