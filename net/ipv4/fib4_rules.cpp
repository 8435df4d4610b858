// IPv4 policy-routing rules: the IPv4 member of the rule engine. It adds
// the source and destination prefix, TOS and realm selectors to a rule,
// makes the "to table" action look up an IPv4 table, suppresses results by
// prefix length or interface group, and gives every namespace its local,
// main and default rules.
//
// Rules change under the RTNL; lookups walk them under RCU. The namespace's
// has-custom-rules flag, realm-user count and flow-dissector count change
// under the RTNL only.
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fib_rules.h>
#include <orvek/flow_dissector.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/nexthop.h>
#include <orvek/l3mdev.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>

#include "fib_rules_v4.h"

namespace orvek {

namespace {

constexpr int FIB4_FAMILY = 2;
// The highest table id an empty table is chosen from.
constexpr u32 FIB4_EMPTY_TABLE_MAX = 4096;

ipv4_fib_rule* to_fib4(fib_rule* rule) { return owner_of<&ipv4_fib_rule::common>(rule); }
const ipv4_fib_rule* to_fib4(const fib_rule* rule)
{
    return owner_of<&ipv4_fib_rule::common>(const_cast<fib_rule*>(rule));
}

int fib4_rule_match(fib_rule* rule, flowi* fl, int)
{
    const ipv4_fib_rule* r = to_fib4(rule);
    const ipv4_flow* fl4 = owner_of<&fib4_rule_flow::common>(fl)->fl4;
    if ((u32(fl4->saddr) ^ u32(r->src_addr)) & u32(r->src_mask))
        return 0;
    if ((u32(fl4->daddr) ^ u32(r->dst_addr)) & u32(r->dst_mask))
        return 0;
    if (r->tos_match && r->tos_match != u8(fl4->flowi4_tos & 0xFC))
        return 0;
    if (rule->ip_proto && rule->ip_proto != fl4->flowi4_proto)
        return 0;
    if (fib_rule_port_range_set(fib_rule_sport(rule)) && !fib_rule_port_inrange(fib_rule_sport(rule), fl4->fl4_sport))
        return 0;
    if (fib_rule_port_range_set(fib_rule_dport(rule)) && !fib_rule_port_inrange(fib_rule_dport(rule), fl4->fl4_dport))
        return 0;
    return 1;
}

int fib4_rule_action(fib_rule* rule, flowi* fl, int, rule_lookup_arg* arg)
{
    switch (rule->action) {
    case RULE_ACT_LOOKUP:
        break;
    case RULE_ACT_UNREACH:
        return -ENETUNREACH;
    case RULE_ACT_DENY:
        return -EACCES;
    default:
        return -EINVAL;
    }
    u32 tb_id = rule->l3mdev ? arg->l3_table : rule->table;
    fib_table* tbl = fib_get_table(rule->fr_net, tb_id);
    if (!tbl)
        return -EAGAIN;  // the walk goes on with the next rule
    const ipv4_flow* fl4 = owner_of<&fib4_rule_flow::common>(fl)->fl4;
    return fib_table_lookup(tbl, fl4, static_cast<fib_result*>(arg->result_ptr), arg->lookup_flags);
}

// The device the result's route leaves through first (its first path,
// also for a nexthop object), or null.
net_device* fib4_result_first_dev(fib_result* res)
{
    fib_nh_common* nhc = res->fi ? fib_info_nhc(res->fi, 0) : nullptr;
    if (!nhc)
        nhc = res->nhc;
    return nhc ? nhc->nhc_dev : nullptr;
}

bool fib4_rule_suppress(fib_rule* rule, int, rule_lookup_arg* arg)
{
    auto* res = static_cast<fib_result*>(arg->result_ptr);
    bool hide = int(res->prefixlen) <= rule->suppress_prefix_len;
    if (!hide && rule->suppress_group != -1) {
        net_device* dev = fib4_result_first_dev(res);
        hide = dev && dev->group == rule->suppress_group;
    }
    if (!hide)
        return false;
    // The walk goes on: the hidden result's reference is given back.
    if (!(arg->lookup_flags & LOOKUP_F_NOREF) && res->fi)
        fib_info_put(res->fi);
    return true;
}

// The lowest unused table id from 1 up, created empty; null when none is free
// or the table cannot be made.
fib_table* fib_empty_table(struct net* net)
{
    for (u32 id = 1; id <= FIB4_EMPTY_TABLE_MAX; id++) {
        if (!fib_get_table(net, id))
            return fib_new_table(net, id);
    }
    return nullptr;
}

int fib4_rule_configure(fib_rule* rule, sk_buff* skb, fib_rule_msghdr* frh, nlattr** tb, netlink_ext_ack* extack)
{
    struct net* net = netlink_sender_net(skb);
    ipv4_fib_rule* r = to_fib4(rule);
    if (frh->tos & 0x03) {
        nl_set_err_msg(extack, "Invalid dsfield (tos): ECN bits must be 0");
        return -EINVAL;
    }
    if (frh->tos & ~0x1C) {
        nl_set_err_msg(extack, "Invalid tos");
        return -EINVAL;
    }
    r->tos_match = frh->tos;
    int err = fib_unmerge(net);
    if (err)
        return err;
    if (rule->table == RT_TABLE_UNSPEC && !rule->l3mdev && rule->action == RULE_ACT_LOOKUP) {
        fib_table* table = fib_empty_table(net);
        if (!table)
            return -ENOBUFS;
        rule->table = table->tb_id;
    }
    if (frh->src_len)
        r->src_addr = be32(nla_get_u32(tb[FRA_SRC]));
    if (frh->dst_len)
        r->dst_addr = be32(nla_get_u32(tb[FRA_DST]));
    netns_fib* nf = net_fib(net);
    if (tb[FRA_FLOW]) {
        r->class_id = nla_get_u32(tb[FRA_FLOW]);
        if (r->class_id)
            nf->fib_num_tclassid_users++;
    }
    if (fib_rule_requires_fldissect(rule))
        nf->fib_rules_require_fldissect++;
    r->src_prefix_len = frh->src_len;
    r->src_mask = inet_make_mask(r->src_prefix_len);
    r->dst_prefix_len = frh->dst_len;
    r->dst_mask = inet_make_mask(r->dst_prefix_len);
    WRITE_ONCE(nf->fib_has_custom_rules, true);
    return 0;
}

int fib4_rule_delete(fib_rule* rule)
{
    struct net* net = rule->fr_net;
    int err = fib_unmerge(net);
    if (err)
        return err;
    netns_fib* nf = net_fib(net);
    if (to_fib4(rule)->class_id)
        nf->fib_num_tclassid_users--;
    WRITE_ONCE(nf->fib_has_custom_rules, true);
    if (nf->fib_rules_require_fldissect && fib_rule_requires_fldissect(rule))
        nf->fib_rules_require_fldissect--;
    return 0;
}

int fib4_rule_compare(fib_rule* rule, fib_rule_msghdr* frh, nlattr** tb)
{
    const ipv4_fib_rule* r = to_fib4(rule);
    if (frh->src_len && r->src_prefix_len != frh->src_len)
        return 0;
    if (frh->dst_len && r->dst_prefix_len != frh->dst_len)
        return 0;
    if (frh->tos && r->tos_match != frh->tos)
        return 0;
    if (tb[FRA_FLOW] && r->class_id != nla_get_u32(tb[FRA_FLOW]))
        return 0;
    if (frh->src_len && r->src_addr != be32(nla_get_u32(tb[FRA_SRC])))
        return 0;
    if (frh->dst_len && r->dst_addr != be32(nla_get_u32(tb[FRA_DST])))
        return 0;
    return 1;
}

int fib4_rule_fill(fib_rule* rule, sk_buff* skb, fib_rule_msghdr* frh)
{
    const ipv4_fib_rule* r = to_fib4(rule);
    frh->dst_len = r->dst_prefix_len;
    frh->src_len = r->src_prefix_len;
    frh->tos = r->tos_match;
    if ((r->dst_prefix_len && nla_put_u32(skb, FRA_DST, u32(r->dst_addr))) ||
        (r->src_prefix_len && nla_put_u32(skb, FRA_SRC, u32(r->src_addr))) ||
        (r->class_id && nla_put_u32(skb, FRA_FLOW, r->class_id)))
        return -ENOBUFS;
    return 0;
}

size_t fib4_rule_nlmsg_payload(fib_rule*)
{
    return nla_total_size(4) + nla_total_size(4) + nla_total_size(4);
}

void fib4_rule_flush_cache(fib_rules_ops* ops) { rt_cache_flush(ops->netns); }

const fib_rules_ops ipv4_rules_template = {
    .family = FIB4_FAMILY,
    .ops_link = {},
    .rule_record_size = sizeof(ipv4_fib_rule),
    .address_size = 4,
    .unresolved_count = 0,
    .goto_count = 0,
    .change_seq = 0,
    .action = fib4_rule_action,
    .suppress = fib4_rule_suppress,
    .match = fib4_rule_match,
    .configure = fib4_rule_configure,
    .del = fib4_rule_delete,
    .compare = fib4_rule_compare,
    .fill = fib4_rule_fill,
    .nlmsg_payload = fib4_rule_nlmsg_payload,
    .flush_cache = fib4_rule_flush_cache,
    .notify_group = RTNLGRP_IPV4_RULE,
    .rules = {},
    .rcu = {},
};

int fib4_add_default_rules(fib_rules_ops* ops)
{
    int err = fib_default_rule_add(ops, 0, RT_TABLE_LOCAL, 0);
    if (err < 0)
        return err;
    err = fib_default_rule_add(ops, 0x7FFE, RT_TABLE_MAIN, 0);
    if (err < 0)
        return err;
    return fib_default_rule_add(ops, 0x7FFF, RT_TABLE_DEFAULT, 0);
}

}  // namespace

int __fib_lookup(struct net* net, const ipv4_flow* flp, fib_result* res, unsigned int flags)
{
    // The layer-3 master adjusts the walk's copy of the flow; the caller's
    // flow stays as it was given.
    ipv4_flow fl4 = *flp;
    fib4_rule_flow fl = {};
    fl.common.flowi_oif = fl4.flowi4_oif;
    fl.common.flowi_iif = fl4.flowi4_iif;
    fl.common.flowi_l3mdev = fl4.flowi4_l3mdev;
    fl.common.flowi_mark = fl4.flowi4_mark;
    fl.common.flowi_tun_id = fl4.flowi4_tun_id;
    fl.common.flowi_uid = fl4.flowi4_uid;
    l3mdev_update_flow(net, &fl.common);
    fl4.flowi4_oif = fl.common.flowi_oif;
    fl4.flowi4_iif = fl.common.flowi_iif;
    fl4.flowi4_l3mdev = fl.common.flowi_l3mdev;
    fl.fl4 = &fl4;

    rule_lookup_arg arg = {};
    arg.result_ptr = res;
    arg.lookup_flags = int(flags);
    int err;
    {
        rcu_read_guard rcu;
        err = fib_rules_lookup(net_fib(net)->rules_ops, &fl.common, 0, &arg);
        res->tclassid = arg.matched_rule ? to_fib4(arg.matched_rule)->class_id : 0;
    }
    // Nobody keeps the rule: the walk's reference on it is given back.
    if (arg.matched_rule && !(flags & LOOKUP_F_NOREF))
        fib_rule_put(arg.matched_rule);
    return err == -ESRCH ? -ENETUNREACH : err;
}

bool fib4_rule_default(const fib_rule* rule)
{
    const ipv4_fib_rule* r = to_fib4(rule);
    if (r->dst_prefix_len || r->src_prefix_len || r->tos_match || !fib_rule_matchall(rule) ||
        rule->action != RULE_ACT_LOOKUP || rule->l3mdev)
        return false;
    return rule->table == RT_TABLE_LOCAL || rule->table == RT_TABLE_MAIN || rule->table == RT_TABLE_DEFAULT;
}

int fib4_rules_init(struct net* net)
{
    fib_rules_ops* ops = fib_rules_register(&ipv4_rules_template, net);
    if (IS_ERR(ops))
        return PTR_ERR(ops);
    int err = fib4_add_default_rules(ops);
    if (err < 0) {
        fib_rules_unregister(ops);
        return err;
    }
    netns_fib* nf = net_fib(net);
    nf->rules_ops = ops;
    nf->fib_has_custom_rules = false;
    nf->fib_rules_require_fldissect = 0;
    return 0;
}

void fib4_rules_exit(struct net* net)
{
    netns_fib* nf = net_fib(net);
    if (!nf->rules_ops)
        return;
    fib_rules_unregister(nf->rules_ops);
    nf->rules_ops = nullptr;
}

bool fib4_rules_early_flow_dissect(struct net* net, const sk_buff* skb, ipv4_flow* fl4, flow_keys* flkeys)
{
    if (!READ_ONCE(net_fib(net)->fib_rules_require_fldissect))
        return false;
    __builtin_memset(flkeys, 0, sizeof(*flkeys));
    __skb_flow_dissect(net, skb, &flow_keys_dissector, flkeys, nullptr, be16(0), 0, 0,
                       FLOW_DISSECTOR_F_STOP_AT_ENCAP);
    fl4->fl4_sport = flkeys->ports.src;
    fl4->fl4_dport = flkeys->ports.dst;
    fl4->flowi4_proto = flkeys->basic.ip_proto;
    return true;
}

unsigned int fib4_rules_seq_read(struct net* net) { return fib_rules_seq_read(net, FIB4_FAMILY); }

int fib4_rules_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack)
{
    return fib_rules_dump(net, nb, FIB4_FAMILY, extack);
}

}  // namespace orvek
