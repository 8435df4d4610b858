// The policy-rule engine: rule families per namespace, the walk, the
// messages that add, delete and dump rules, their notifications to user
// space and to the FIB notifier chain, and the resolution of rule device
// names as devices come and go.
//
// Rule lists change under the RTNL and are walked under RCU; goto targets
// are published with RCU stores. Backward gotos are refused at creation, so
// the walk cannot loop.
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fib_notifier.h>
#include <orvek/fib_rules.h>
#include <orvek/init.h>
#include <orvek/ip_tunnels.h>
#include <orvek/l3mdev.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>

#include "rtnetlink_internal.h"

namespace orvek {

namespace {

// The top of the u32 range. Together with uid_low 0 it contains every u32 uid, so a rule without
// FRA_UID_RANGE passes the uid test with no special case, and fib_rule_matchall can recognize it.
constexpr u32 UID_UNSET_END = 0xFFFFFFFFu;

// The namespace's rule families (a generic per-namespace slot).
struct fib_rules_net {
    list_head rules_ops;
};
// Filled in through fib_rules_net_ops when it is registered; rules_ops_of depends on it.
unsigned int fib_rules_net_id;
list_head* rules_ops_of(struct net* net)
{
    return &static_cast<fib_rules_net*>(net_generic(net, fib_rules_net_id))->rules_ops;
}

// Deferred because a walk in fib_rules_lookup may still be reading the rule or its next pointer.
void fib_rule_free_rcu(rcu_callback* head) { kfree(owner_of<&fib_rule::rcu>(head)); }

// Under RCU: the family's record with its owner pinned, or null.
fib_rules_ops* lookup_rules_ops(struct net* net, int family)
{
    fib_rules_ops* found = nullptr;
    rcu_read_lock();
    fib_rules_ops* ops;
    list_for_each_entry_rcu (ops, rules_ops_of(net), ops_link) {
        if (ops->family == family) {
            // A family whose module is going away counts as absent. The pin outlasts the RCU
            // section, so the caller may go on using the record and must pair this with
            // rules_ops_put.
            if (try_module_get(ops->owner))
                found = ops;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

void rules_ops_put(fib_rules_ops* ops)
{
    if (ops)
        module_put(ops->owner);
}

void flush_route_cache(fib_rules_ops* ops)
{
    if (ops->flush_cache)
        ops->flush_cache(ops);
}

// Both ends are included: 1000 to 1999 contains 1999 but not 2000.
bool uid_range_contains(const fib_rule* r, u32 uid) { return uid >= r->uid_low && uid <= r->uid_high; }

// A selector that fails jumps to out with ret still 0, and inversion is applied there to the
// combined result. A RULE_F_INVERT rule therefore matches as soon as one of its selectors fails.
int fib_rule_match(fib_rule* rule, fib_rules_ops* ops, flowi* fl, int flags, rule_lookup_arg* arg)
{
    int ret = 0;
    // Index 0 means the rule names no device. A named but absent device is stored as -1, which is
    // nonzero and equals no real index, so the selector fails until attach_rules supplies the
    // index.
    if (rule->in_ifindex && rule->in_ifindex != fl->flowi_iif)
        goto out;
    if (rule->out_ifindex && rule->out_ifindex != fl->flowi_oif)
        goto out;
    // Differences count only under the mask. With fwmark 0x10 and mask 0xF0, mark 0x1F differs by
    // 0x0F and passes; mark 0x2F differs by 0x3F, leaves 0x30 and fails.
    if ((rule->fwmark ^ fl->flowi_mark) & rule->fwmark_mask)
        goto out;
    if (u64(rule->tun_id) && rule->tun_id != fl->flowi_tun_id)
        goto out;
    if (rule->l3mdev && !l3mdev_fib_rule_match(rule->fr_net, fl, arg))
        goto out;
    if (!uid_range_contains(rule, fl->flowi_uid))
        goto out;
    ret = ops->match(rule, fl, flags);
out:
    return (rule->rule_flags & RULE_F_INVERT) ? !ret : ret;
}

// Picks a preference just ahead of the second rule, so the new rule is tried right after the
// first. With rules at 0, 32766 and 32767 the answer is 32765. Fewer than two rules give 0.
u32 fib_default_rule_pref(fib_rules_ops* ops)
{
    list_head* pos = ops->rules.next;
    if (pos != &ops->rules) {
        pos = pos->next;
        if (pos != &ops->rules) {
            fib_rule* rule = list_entry(pos, fib_rule, rule_link);
            // A second rule at 0 leaves nothing smaller; subtracting would wrap to the largest u32
            // and put the new rule last.
            if (rule->pref)
                return rule->pref - 1;
        }
    }
    return 0;
}

int call_fib_rule_notifiers(struct net* net, fib_event_type event, fib_rule* rule, fib_rules_ops* ops,
                            netlink_ext_ack* extack)
{
    fib_rule_notifier_info info = {.family = ops->family, .extack = extack, .rule = rule};
    // Counted before the listeners are called, so a replay in register_fib_notifier that overlaps
    // this change sees two different sums and starts over. The counter moves even if a listener
    // then refuses the rule.
    ops->change_seq++;
    return call_fib_notifiers(net, event, reinterpret_cast<fib_notifier_info*>(&info));
}

// An upper bound for what fib_nl_fill_rule writes, with optional attributes counted as present. An
// attribute added there needs room here too, or notify_rule_change runs into -EMSGSIZE.
size_t fib_rule_nlmsg_size(fib_rules_ops* ops, fib_rule* rule)
{
    // An attribute has a 4-byte header and is padded to 4 bytes, so a u32 and a u8 take 8 bytes
    // each: the eight u32 slots need 64 bytes and the three single bytes 24. The empty attribute
    // beside the 8-byte one is room for FRA_PAD.
    size_t payload = NLMSG_ALIGN(sizeof(fib_rule_msghdr)) + nla_total_size(FIB_RULE_IFNAMSIZ) * 2 +
                     nla_total_size(4) * 8 + (nla_total_size(8) + nla_total_size(0)) + nla_total_size(1) * 3 +
                     nla_total_size(sizeof(fib_rule_uid_range)) + nla_total_size(sizeof(fib_rule_port_range)) * 2;
    if (ops->nlmsg_payload)
        payload += ops->nlmsg_payload(rule);
    return payload;
}

// Writes one whole message or none: a failure after the header goes through nlmsg_cancel, which
// removes the partial message. A dump relies on this when a rule does not fit and must be sent
// again in the next buffer.
int fib_nl_fill_rule(sk_buff* skb, fib_rule* rule, u32 pid, u32 seq, int type, int flags, fib_rules_ops* ops)
{
    nlmsghdr* nlh = nlmsg_put(skb, pid, seq, type, sizeof(fib_rule_msghdr), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto* frh = static_cast<fib_rule_msghdr*>(nlmsg_data(nlh));
    const fib_rule_port_range sport = fib_rule_sport(rule), dport = fib_rule_dport(rule);
    frh->family = u8(ops->family);
    // The header has one byte for the table. Table 254 is written as it is; table 1000 becomes
    // RT_TABLE_COMPAT, and the reader takes the real number from FRA_TABLE.
    frh->table = rule->table < 256 ? u8(rule->table) : u8(RT_TABLE_COMPAT);
    frh->res1 = 0;
    frh->res2 = 0;
    frh->action = rule->action;
    frh->flags = rule->rule_flags;
    // Unresolved and detached are states of the moment. They are added to the message only, so
    // rule_flags keeps what the rule was created with.
    if (rule->action == RULE_ACT_JUMP && !READ_ONCE(rule->goto_rule))
        frh->flags |= RULE_F_UNRESOLVED;
    if (rule->in_ifname[0] && rule->in_ifindex == -1)
        frh->flags |= RULE_F_IIF_DETACHED;
    if (rule->out_ifname[0] && rule->out_ifindex == -1)
        frh->flags |= RULE_F_OIF_DETACHED;
    // An unset prefix limit of -1 is sent as 0xFFFFFFFF, which fib_nl2rule reads back as -1. A
    // zero mask is sent beside a nonzero mark, because fib_nl2rule would otherwise assume a full
    // mask.
    if (nla_put_u32(skb, FRA_TABLE, rule->table) ||
        nla_put_u32(skb, FRA_SUPPRESS_PREFIXLEN, u32(rule->suppress_prefix_len)) ||
        nla_put_u8(skb, FRA_PROTOCOL, rule->proto) ||
        (rule->in_ifname[0] && nla_put_string(skb, FRA_IIFNAME, rule->in_ifname)) ||
        (rule->out_ifname[0] && nla_put_string(skb, FRA_OIFNAME, rule->out_ifname)) ||
        (rule->pref && nla_put_u32(skb, FRA_PRIORITY, rule->pref)) ||
        (rule->fwmark && nla_put_u32(skb, FRA_FWMARK, rule->fwmark)) ||
        ((rule->fwmark_mask || rule->fwmark) && nla_put_u32(skb, FRA_FWMASK, rule->fwmark_mask)) ||
        (rule->goto_pref && nla_put_u32(skb, FRA_GOTO, rule->goto_pref)) ||
        (u64(rule->tun_id) && nla_put_64bit(skb, FRA_TUN_ID, 8, &rule->tun_id, FRA_PAD)) ||
        (rule->l3mdev && nla_put_u8(skb, FRA_L3MDEV, rule->l3mdev)))
        goto nla_put_failure;
    // The stored ids are translated for the current user namespace. The munged form yields a
    // substitute id where no mapping exists, so a rule can still be shown.
    if (fib_rule_uid_range_set(rule)) {
        fib_rule_uid_range out = {from_kuid_munged(current_user_ns(), rule->uid_low),
                                  from_kuid_munged(current_user_ns(), rule->uid_high)};
        if (nla_put(skb, FRA_UID_RANGE, sizeof(out), &out))
            goto nla_put_failure;
    }
    if ((fib_rule_port_range_set(sport) && nla_put(skb, FRA_SPORT_RANGE, sizeof(sport), &sport)) ||
        (fib_rule_port_range_set(dport) && nla_put(skb, FRA_DPORT_RANGE, sizeof(dport), &dport)) ||
        (rule->ip_proto && nla_put_u8(skb, FRA_IP_PROTO, rule->ip_proto)) ||
        (rule->suppress_group != -1 && nla_put_u32(skb, FRA_SUPPRESS_IFGROUP, u32(rule->suppress_group))))
        goto nla_put_failure;
    // The family adds its attributes while the message is still open, so cancelling removes them
    // as well.
    if (ops->fill(rule, skb, frh) < 0)
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// The rule change has already happened and cannot be undone here, so a message that cannot be
// built is reported as an error on the group's sockets instead. A null nlh gives sequence number
// 0.
void notify_rule_change(int event, fib_rule* rule, fib_rules_ops* ops, nlmsghdr* nlh, u32 pid)
{
    struct net* net = ops->netns;
    int err = -ENOMEM;
    sk_buff* skb = nlmsg_new(fib_rule_nlmsg_size(ops, rule), GFP_KERNEL);
    if (!skb)
        goto errout;
    err = fib_nl_fill_rule(skb, rule, pid, nlh ? nlh->nlmsg_seq : 0, event, 0, ops);
    if (err < 0) {
        // The buffer was sized by fib_rule_nlmsg_size, so running out of room means that function
        // and fib_nl_fill_rule disagree.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, pid, u32(ops->notify_group), nlh, GFP_KERNEL);
    return;
errout:
    rtnl_set_sk_err(net, u32(ops->notify_group), err);
}

// Zero stands for no port, so both ends must be nonzero: 80-80 and 1024-65535 pass, 0-80 and 90-80
// do not.
bool port_range_valid(const fib_rule_port_range* r) { return r->start && r->end && r->start <= r->end; }

// ---- Building a rule from a request ----

struct nla_policy_table {
    nla_policy p[FRA_MAX + 1];
};
// FRA_SRC and FRA_DST get no entry because their length depends on the family; fib_nl2rule
// compares it with address_size when the header gives a prefix length.
constexpr nla_policy_table make_fib_rule_policy()
{
    nla_policy_table t{};
    // One byte of the name buffer is kept for the terminating zero.
    t.p[FRA_IIFNAME] = nla_policy_entry(nla_kind_string, FIB_RULE_IFNAMSIZ - 1);
    t.p[FRA_OIFNAME] = nla_policy_entry(nla_kind_string, FIB_RULE_IFNAMSIZ - 1);
    const int u32s[] = {FRA_GOTO, FRA_PRIORITY, FRA_FWMARK, FRA_FLOW, FRA_SUPPRESS_IFGROUP, FRA_SUPPRESS_PREFIXLEN,
                        FRA_TABLE, FRA_FWMASK};
    for (int a : u32s)
        t.p[a] = nla_policy_entry(nla_kind_u32);
    t.p[FRA_TUN_ID] = nla_policy_entry(nla_kind_u64);
    t.p[FRA_L3MDEV] = nla_policy_entry(nla_kind_u8);
    // fib_nl2rule copies the whole structure out of the attribute, hence the size; the port ranges
    // below are treated the same way.
    t.p[FRA_UID_RANGE] = nla_policy_entry(nla_kind_unspec, sizeof(fib_rule_uid_range));
    t.p[FRA_PROTOCOL] = nla_policy_entry(nla_kind_u8);
    t.p[FRA_IP_PROTO] = nla_policy_entry(nla_kind_u8);
    t.p[FRA_SPORT_RANGE] = nla_policy_entry(nla_kind_unspec, sizeof(fib_rule_port_range));
    t.p[FRA_DPORT_RANGE] = nla_policy_entry(nla_kind_unspec, sizeof(fib_rule_port_range));
    return t;
}
constexpr nla_policy_table fib_rule_policy = make_fib_rule_policy();

// The name is kept even if no such device exists. Index -1 then marks the selector as detached,
// and attach_rules resolves it when a device of that name appears.
void fib_rule_set_ifname(char* name, int* ifindex, const nlattr* attr, struct net* net)
{
    *ifindex = -1;
    // Names are later compared over the full FIB_RULE_IFNAMSIZ bytes, so the bytes after the
    // terminator have to be zero, as they are in a freshly zeroed record.
    nla_strscpy(name, attr, FIB_RULE_IFNAMSIZ);
    net_device* dev = __dev_get_by_name(net, name);
    if (dev)
        *ifindex = dev->ifindex;
}

// Builds an unlinked rule with one reference. Deletion uses it too, with the result serving as the
// pattern to search for. On success the caller owns *rule; on failure the record is freed here and
// *rule is not written.
int fib_nl2rule(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack, fib_rules_ops* ops, nlattr* tb[],
                fib_rule** rule, bool* user_priority)
{
    struct net* net = netlink_sender_net(skb);
    auto* frh = static_cast<fib_rule_msghdr*>(nlmsg_data(nlh));
    int err = -EINVAL;
    // The prefix length counts bits and address_size bytes: with 4-byte addresses, 32 is accepted
    // and 33 refused.
    if (frh->src_len && (!tb[FRA_SRC] || frh->src_len > (ops->address_size * 8) ||
                         nla_len(tb[FRA_SRC]) != ops->address_size)) {
        nl_set_err_msg(extack, "Invalid source address");
        return err;
    }
    if (frh->dst_len && (!tb[FRA_DST] || frh->dst_len > (ops->address_size * 8) ||
                         nla_len(tb[FRA_DST]) != ops->address_size)) {
        nl_set_err_msg(extack, "Invalid dst address");
        return err;
    }
    // The family's own fields share this block with fib_rule, hence the family's record size.
    // Zeroing leaves absent selectors at 0, which fib_rule_match takes as not given.
    auto* nlrule = static_cast<fib_rule*>(kzalloc(size_t(ops->rule_record_size), GFP_KERNEL_ACCOUNT));
    if (!nlrule)
        return -ENOMEM;
    refcount_set(&nlrule->refcnt, 1);
    nlrule->fr_net = net;
    if (tb[FRA_PRIORITY]) {
        nlrule->pref = nla_get_u32(tb[FRA_PRIORITY]);
        *user_priority = true;
    } else {
        // user_priority stays false here, so a delete request without a priority does not search
        // for this computed value.
        nlrule->pref = fib_default_rule_pref(ops);
    }
    nlrule->proto = tb[FRA_PROTOCOL] ? nla_get_u8(tb[FRA_PROTOCOL]) : 0;
    if (tb[FRA_IIFNAME])
        fib_rule_set_ifname(nlrule->in_ifname, &nlrule->in_ifindex, tb[FRA_IIFNAME], net);
    if (tb[FRA_OIFNAME])
        fib_rule_set_ifname(nlrule->out_ifname, &nlrule->out_ifindex, tb[FRA_OIFNAME], net);
    if (tb[FRA_FWMARK]) {
        nlrule->fwmark = nla_get_u32(tb[FRA_FWMARK]);
        if (nlrule->fwmark)
            nlrule->fwmark_mask = 0xFFFFFFFF;  // compare every bit unless a mask says otherwise
    }
    // Has to follow the mark, so that an explicit mask replaces the full one. Mark 0 with mask
    // 0xFF is meaningful: it selects packets whose low eight mark bits are zero.
    if (tb[FRA_FWMASK])
        nlrule->fwmark_mask = nla_get_u32(tb[FRA_FWMASK]);
    if (tb[FRA_TUN_ID])
        memcpy(&nlrule->tun_id, nla_data(tb[FRA_TUN_ID]), 8);
    if (tb[FRA_L3MDEV]) {
        nlrule->l3mdev = nla_get_u8(tb[FRA_L3MDEV]);
        if (nlrule->l3mdev != 1) {
            nl_set_err_msg(extack, "Invalid l3mdev attribute");
            goto errout_free;
        }
    }
    nlrule->action = frh->action;
    nlrule->rule_flags = frh->flags;
    // The attribute holds 32 bits and takes precedence over the one-byte header field, which
    // cannot express tables above 255.
    nlrule->table = tb[FRA_TABLE] ? nla_get_u32(tb[FRA_TABLE]) : frh->table;
    // Unset is -1 here and for the group, because 0 is a real prefix length and a real group.
    nlrule->suppress_prefix_len = tb[FRA_SUPPRESS_PREFIXLEN] ? int(nla_get_u32(tb[FRA_SUPPRESS_PREFIXLEN])) : -1;
    nlrule->suppress_group = tb[FRA_SUPPRESS_IFGROUP] ? int(nla_get_u32(tb[FRA_SUPPRESS_IFGROUP])) : -1;
    if (tb[FRA_GOTO]) {
        if (nlrule->action != RULE_ACT_JUMP) {
            nl_set_err_msg(extack, "Unexpected goto");
            goto errout_free;
        }
        nlrule->goto_pref = nla_get_u32(tb[FRA_GOTO]);
        // Needs pref to be settled already. A rule at 100 may jump to 101 or beyond. Its own value
        // is refused too, since the target is the first rule at that preference, which could be
        // this rule or one before it.
        if (nlrule->goto_pref <= nlrule->pref) {
            nl_set_err_msg(extack, "Backward goto not supported");
            goto errout_free;
        }
    } else if (nlrule->action == RULE_ACT_JUMP) {
        nl_set_err_msg(extack, "Missing goto target for action goto");
        goto errout_free;
    }
    // An l3mdev rule gets its table from the device at lookup time, so a fixed table would
    // contradict it.
    if (nlrule->l3mdev && nlrule->table) {
        nl_set_err_msg(extack, "l3mdev and table are mutually exclusive");
        goto errout_free;
    }
    if (tb[FRA_UID_RANGE]) {
        // A numeric uid has meaning only within a user namespace, so the sender must be in the one
        // that owns this network namespace. err is changed because the preset value is -EINVAL.
        if (current_user_ns() != net->user_ns) {
            err = -EPERM;
            nl_set_err_msg(extack, "No permission to set uid");
            goto errout_free;
        }
        fib_rule_uid_range r;
        memcpy(&r, nla_data(tb[FRA_UID_RANGE]), sizeof(r));
        nlrule->uid_low = make_kuid(current_user_ns(), r.start);
        nlrule->uid_high = make_kuid(current_user_ns(), r.end);
        // Order is tested on the translated ids, as those are what fib_rule_match compares; an
        // ordered pair in the request need not stay ordered after mapping.
        if (!uid_valid(nlrule->uid_low) || !uid_valid(nlrule->uid_high) || nlrule->uid_high < nlrule->uid_low) {
            nl_set_err_msg(extack, "Invalid uid range");
            goto errout_free;
        }
    } else {
        nlrule->uid_low = 0;
        nlrule->uid_high = UID_UNSET_END;
    }
    if (tb[FRA_IP_PROTO])
        nlrule->ip_proto = nla_get_u8(tb[FRA_IP_PROTO]);
    if (tb[FRA_SPORT_RANGE]) {
        fib_rule_port_range range;
        memcpy(&range, nla_data(tb[FRA_SPORT_RANGE]), sizeof(range));
        nlrule->sport_low = range.start;
        nlrule->sport_high = range.end;
        if (!port_range_valid(&range)) {
            nl_set_err_msg(extack, "Invalid sport range");
            goto errout_free;
        }
    }
    if (tb[FRA_DPORT_RANGE]) {
        fib_rule_port_range range;
        memcpy(&range, nla_data(tb[FRA_DPORT_RANGE]), sizeof(range));
        nlrule->dport_low = range.start;
        nlrule->dport_high = range.end;
        if (!port_range_valid(&range)) {
            nl_set_err_msg(extack, "Invalid dport range");
            goto errout_free;
        }
    }
    *rule = nlrule;
    return 0;
errout_free:
    // Nothing else has seen the record yet, so it can be freed without a grace period.
    kfree(nlrule);
    return err;
}

bool same_ports(const fib_rule_port_range& a, const fib_rule_port_range& b)
{
    return a.start == b.start && a.end == b.end;
}

// Serves NLM_F_EXCL. The family compares through frh and tb because its part of the new rule has
// not been configured at this point.
bool rule_exists(fib_rules_ops* ops, fib_rule_msghdr* frh, nlattr** tb, fib_rule* rule)
{
    fib_rule* r;
    list_for_each_entry (r, &ops->rules, rule_link) {
        if (r->action != rule->action || r->table != rule->table || r->pref != rule->pref ||
            memcmp(r->in_ifname, rule->in_ifname, FIB_RULE_IFNAMSIZ) ||
            memcmp(r->out_ifname, rule->out_ifname, FIB_RULE_IFNAMSIZ) || r->fwmark != rule->fwmark ||
            r->suppress_group != rule->suppress_group || r->suppress_prefix_len != rule->suppress_prefix_len ||
            r->fwmark_mask != rule->fwmark_mask || r->tun_id != rule->tun_id || r->fr_net != rule->fr_net ||
            r->l3mdev != rule->l3mdev || r->uid_low != rule->uid_low || r->uid_high != rule->uid_high ||
            r->ip_proto != rule->ip_proto || r->proto != rule->proto ||
            !same_ports(fib_rule_sport(r), fib_rule_sport(rule)) ||
            !same_ports(fib_rule_dport(r), fib_rule_dport(rule)))
            continue;
        if (!ops->compare(r, frh, tb))
            continue;
        return true;
    }
    return false;
}

// A rule the delete pattern names: every field the request set must match.
bool rule_matches_pattern(fib_rules_ops* ops, fib_rule_msghdr* frh, nlattr** tb, fib_rule* rule, bool user_priority,
                          fib_rule* r)
{
    // Zero, an empty name or -1 in the pattern means the request left the field out, and the
    // rule's value is then not looked at. A request naming only table 100 thus fits the first rule
    // for table 100, whatever its preference.
    if (rule->action && r->action != rule->action)
        return false;
    if (rule->table && r->table != rule->table)
        return false;
    // 0 is a legal preference, so the value alone cannot show whether one was asked for; the flag
    // can.
    if (user_priority && r->pref != rule->pref)
        return false;
    if (rule->in_ifname[0] && memcmp(r->in_ifname, rule->in_ifname, FIB_RULE_IFNAMSIZ))
        return false;
    if (rule->out_ifname[0] && memcmp(r->out_ifname, rule->out_ifname, FIB_RULE_IFNAMSIZ))
        return false;
    if (rule->fwmark && r->fwmark != rule->fwmark)
        return false;
    if (rule->suppress_group != -1 && r->suppress_group != rule->suppress_group)
        return false;
    if (rule->suppress_prefix_len != -1 && r->suppress_prefix_len != rule->suppress_prefix_len)
        return false;
    if (rule->fwmark_mask && r->fwmark_mask != rule->fwmark_mask)
        return false;
    if (u64(rule->tun_id) && r->tun_id != rule->tun_id)
        return false;
    if (r->fr_net != rule->fr_net)
        return false;
    if (rule->l3mdev && r->l3mdev != rule->l3mdev)
        return false;
    if (fib_rule_uid_range_set(rule) && (r->uid_low != rule->uid_low || r->uid_high != rule->uid_high))
        return false;
    if (rule->ip_proto && r->ip_proto != rule->ip_proto)
        return false;
    if (rule->proto && r->proto != rule->proto)
        return false;
    if (fib_rule_port_range_set(fib_rule_sport(rule)) && !same_ports(fib_rule_sport(r), fib_rule_sport(rule)))
        return false;
    if (fib_rule_port_range_set(fib_rule_dport(rule)) && !same_ports(fib_rule_dport(r), fib_rule_dport(rule)))
        return false;
    return ops->compare(r, frh, tb) != 0;
}

// The common first half of add and delete. On success the caller holds a pin on *opsp and owns
// *rule, and must give back both; on failure nothing is left to release.
int fib_rule_parse(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack, fib_rules_ops** opsp, nlattr** tb,
                   fib_rule** rule, bool* user_priority)
{
    // Must come first: the header is read right after it, and the attribute length is worked out
    // from the same message length.
    if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(fib_rule_msghdr)))) {
        nl_set_err_msg(extack, "Invalid msg length");
        return -EINVAL;
    }
    auto* frh = static_cast<fib_rule_msghdr*>(nlmsg_data(nlh));
    fib_rules_ops* ops = lookup_rules_ops(netlink_sender_net(skb), frh->family);
    if (!ops) {
        nl_set_err_msg(extack, "Rule family not supported");
        return -EAFNOSUPPORT;
    }
    int err = __nla_parse(tb, FRA_MAX, nlmsg_attrdata(nlh, sizeof(*frh)), nlmsg_attrlen(nlh, sizeof(*frh)),
                          fib_rule_policy.p, nla_validate_liberal, extack);
    if (err < 0) {
        nl_set_err_msg(extack, "Error parsing msg");
        rules_ops_put(ops);
        return err;
    }
    err = fib_nl2rule(skb, nlh, extack, ops, tb, rule, user_priority);
    if (err) {
        rules_ops_put(ops);
        return err;
    }
    *opsp = ops;
    return 0;
}

// The steps that can fail, namely the duplicate test, the family's configure and the listeners,
// come before the list and goto counters change. An error path therefore has nothing to unlink.
int fib_nl_newrule(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = netlink_sender_net(skb);
    fib_rules_ops* ops = nullptr;
    fib_rule* rule = nullptr;
    nlattr* tb[FRA_MAX + 1];
    bool user_priority = false;
    int err = fib_rule_parse(skb, nlh, extack, &ops, tb, &rule, &user_priority);
    if (err)
        return err;
    auto* frh = static_cast<fib_rule_msghdr*>(nlmsg_data(nlh));
    fib_rule* last = nullptr;
    fib_rule* r;
    // Without NLM_F_EXCL an identical rule is accepted as a second copy.
    if ((nlh->nlmsg_flags & NLM_F_EXCL) && rule_exists(ops, frh, tb, rule)) {
        err = -EEXIST;
        goto errout_free;
    }
    err = ops->configure(rule, skb, frh, tb, extack);
    if (err < 0)
        goto errout_free;
    // FIB listeners hear of the rule before it is linked and may still refuse it, while the
    // RTM_NEWRULE message below reports a finished change.
    err = call_fib_rule_notifiers(net, FIB_EVENT_RULE_ADD, rule, ops, extack);
    if (err < 0) {
        // A listener refused the rule: the family gives back what its
        // configuration counted for it before the rule is dropped.
        if (ops->del)
            ops->del(rule);
        goto errout_free;
    }
    // The list is sorted by preference, so this finds the first rule at the target value. The
    // store needs no ordering because walkers cannot reach the new rule yet.
    list_for_each_entry (r, &ops->rules, rule_link) {
        if (r->pref == rule->goto_pref) {
            RCU_INIT_POINTER(rule->goto_rule, r);
            break;
        }
    }
    // A goto may be created before its target. Until that rule exists the walk passes over the
    // goto, and this count tells later additions that someone is waiting.
    if (!READ_ONCE(rule->goto_rule) && rule->action == RULE_ACT_JUMP)
        ops->unresolved_count++;
    // Finds the last rule whose preference is not larger, so equal ones keep their order of
    // arrival: among 0, 100, 100 and 200 a new 100 goes right before 200. last stays null for an
    // empty list or a new smallest value, and the rule then goes to the head.
    list_for_each_entry (r, &ops->rules, rule_link) {
        if (r->pref > rule->pref)
            break;
        last = r;
    }
    if (last)
        list_add_rcu(&rule->rule_link, &last->rule_link);
    else
        list_add_rcu(&rule->rule_link, &ops->rules);
    if (ops->unresolved_count) {
        // Goto rules waiting for this priority now reach it.
        list_for_each_entry (r, &ops->rules, rule_link) {
            // The new rule is already linked, so a walker that jumps to it can continue down the
            // list. It cannot pick itself, since its own goto_pref is larger than its pref.
            if (r->action == RULE_ACT_JUMP && r->goto_pref == rule->pref && !READ_ONCE(r->goto_rule)) {
                rcu_assign_pointer(r->goto_rule, rule);
                if (--ops->unresolved_count == 0)
                    break;
            }
        }
    }
    // Lets fib_nl_delrule skip the retargeting scan when no goto rules remain.
    if (rule->action == RULE_ACT_JUMP)
        ops->goto_count++;
    // Matching on a tunnel id needs the tunnels to collect metadata.
    if (u64(rule->tun_id))
        ip_tunnel_need_metadata();
    notify_rule_change(RTM_NEWRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
    // Flushing comes after the list change; done earlier, a lookup could refill the cache from the
    // old rules.
    flush_route_cache(ops);
    rules_ops_put(ops);
    return 0;
errout_free:
    kfree(rule);
    rules_ops_put(ops);
    return err;
}

// Removes the first rule that fits, so a request that fits several has to be repeated. The goto
// counters, the list and the tunnel metadata demand are all kept in step with what fib_nl_newrule
// did.
int fib_nl_delrule(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = netlink_sender_net(skb);
    fib_rules_ops* ops = nullptr;
    fib_rule* nlrule = nullptr;
    nlattr* tb[FRA_MAX + 1];
    bool user_priority = false;
    int err = fib_rule_parse(skb, nlh, extack, &ops, tb, &nlrule, &user_priority);
    if (err)
        return err;
    auto* frh = static_cast<fib_rule_msghdr*>(nlmsg_data(nlh));
    fib_rule* rule = nullptr;
    fib_rule* r;
    list_for_each_entry (r, &ops->rules, rule_link) {
        if (rule_matches_pattern(ops, frh, tb, nlrule, user_priority, r)) {
            rule = r;
            break;
        }
    }
    if (!rule) {
        err = -ENOENT;
        goto errout;
    }
    if (rule->rule_flags & RULE_F_PERMANENT) {
        err = -EPERM;
        goto errout;
    }
    // The family can still object here, which is why its hook runs before the unlink.
    if (ops->del) {
        err = ops->del(rule);
        if (err)
            goto errout;
    }
    if (u64(rule->tun_id))
        ip_tunnel_unneed_metadata();
    // The removed rule keeps its next pointer. Walkers standing on it can go on, and the search
    // for a successor below reads it.
    list_del_rcu(&rule->rule_link);
    // Adjusted before the test below, so deleting the only goto rule skips the scan.
    if (rule->action == RULE_ACT_JUMP) {
        ops->goto_count--;
        if (!READ_ONCE(rule->goto_rule))
            ops->unresolved_count--;
    }
    if (ops->goto_count > 0) {
        // Gotos to the deleted rule move to the next rule of its priority.
        fib_rule* n = nullptr;
        // With two rules at 200 and one at 300, deleting the first 200 moves its gotos to the
        // second. Deleting that one finds 300 next, so the gotos get null and count as unresolved
        // again.
        if (rule->rule_link.next != &ops->rules) {
            n = list_entry(rule->rule_link.next, fib_rule, rule_link);
            if (n->pref != rule->pref)
                n = nullptr;
        }
        list_for_each_entry (r, &ops->rules, rule_link) {
            if (r->action != RULE_ACT_JUMP || READ_ONCE(r->goto_rule) != rule)
                continue;
            rcu_assign_pointer(r->goto_rule, n);
            if (!n)
                ops->unresolved_count++;
        }
    }
    // The result is ignored because the rule is already out of the list. The list's reference is
    // still held, so this call and the message below can read the rule.
    call_fib_rule_notifiers(net, FIB_EVENT_RULE_DEL, rule, ops, nullptr);
    notify_rule_change(RTM_DELRULE, rule, ops, nlh, NETLINK_CB(skb).portid);
    // Gives up the list's reference. A lookup that took its own keeps the rule alive until it is
    // put.
    fib_rule_put(rule);
    flush_route_cache(ops);
    err = 0;
errout:
    // This is the pattern built from the request, not a linked rule, so it is freed directly on
    // success and failure alike.
    kfree(nlrule);
    rules_ops_put(ops);
    return err;
}

// Continues from position args[1] and stores the position reached. It consumes the caller's pin on
// ops, so the caller must not put it again.
int dump_rules(sk_buff* skb, netlink_callback* cb, fib_rules_ops* ops)
{
    int idx = 0;
    int err = 0;
    fib_rule* rule;
    rcu_read_lock();
    list_for_each_entry_rcu (rule, &ops->rules, rule_link) {
        if (idx < cb->args[1])
            goto skip;
        err = fib_nl_fill_rule(skb, rule, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWRULE, NLM_F_MULTI,
                               ops);
        // The rule that did not fit is not counted, so the next call begins with it: if rules 0 to
        // 2 fit and rule 3 does not, args[1] becomes 3.
        if (err)
            break;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[1] = idx;
    rules_ops_put(ops);
    return err;
}

// The position spans calls: args[0] is the index of the family and args[1] the index of the rule
// within it. The return value is the bytes in the buffer, so a call that adds nothing to an empty
// buffer returns 0.
int fib_nl_dumprule(sk_buff* skb, netlink_callback* cb)
{
    const nlmsghdr* nlh = cb->nlh;
    struct net* net = sock_net(skb->sk);
    if (cb->strict_check) {
        netlink_ext_ack* extack = cb->extack;
        if (nlh->nlmsg_len < u32(nlmsg_msg_size(sizeof(fib_rule_msghdr)))) {
            nl_set_err_msg(extack, "Invalid header for fib rule dump request");
            return -EINVAL;
        }
        auto* frh = static_cast<const fib_rule_msghdr*>(nlmsg_data(nlh));
        // A strict request can choose a family and nothing else, so other header values are
        // refused rather than silently ignored.
        if (frh->dst_len || frh->src_len || frh->tos || frh->table || frh->res1 || frh->res2 || frh->action ||
            frh->flags) {
            nl_set_err_msg(extack, "Invalid values in header for fib rule dump request");
            return -EINVAL;
        }
        if (nlmsg_attrlen(nlh, sizeof(*frh))) {
            nl_set_err_msg(extack, "Invalid data after header in fib rule dump request");
            return -EINVAL;
        }
    }
    // Reads just the first payload byte, since a request that is not strict may carry less than
    // the full header. No payload counts as family 0, which dumps all families.
    int family = nlmsg_len(nlh) >= 1 ? *static_cast<const u8*>(nlmsg_data(nlh)) : 0;
    if (family) {
        fib_rules_ops* ops = lookup_rules_ops(net, family);
        if (!ops)
            return -EAFNOSUPPORT;
        dump_rules(skb, cb, ops);
        return int(skb->len);
    }
    int idx = 0;
    fib_rules_ops* ops;
    rcu_read_lock();
    list_for_each_entry_rcu (ops, rules_ops_of(net), ops_link) {
        // The order of the two tests matters: a family already dumped is skipped without taking a
        // pin that nothing would drop.
        if (idx < cb->args[0] || !try_module_get(ops->owner))
            goto skip;
        // When the buffer is full, idx stays on this family and args[1] keeps the place inside it.
        // Otherwise the reset below makes the next family start at its first rule.
        if (dump_rules(skb, cb, ops) < 0)
            break;
        cb->args[1] = 0;
    skip:
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    return int(skb->len);
}

// ---- Device events ----

void attach_rules(list_head* rules, net_device* dev)
{
    fib_rule* rule;
    list_for_each_entry (rule, rules, rule_link) {
        // Only a detached selector is filled in; one without a name holds 0 and is passed over.
        // The store is marked because lookups read the index without the RTNL.
        if (rule->in_ifindex == -1 && !strcmp(dev->name, rule->in_ifname))
            WRITE_ONCE(rule->in_ifindex, dev->ifindex);
        if (rule->out_ifindex == -1 && !strcmp(dev->name, rule->out_ifname))
            WRITE_ONCE(rule->out_ifindex, dev->ifindex);
    }
}

// The name stays in the rule, so a device registered later under that name is picked up again by
// attach_rules.
void detach_rules(list_head* rules, net_device* dev)
{
    fib_rule* rule;
    list_for_each_entry (rule, rules, rule_link) {
        if (rule->in_ifindex == dev->ifindex)
            WRITE_ONCE(rule->in_ifindex, -1);
        if (rule->out_ifindex == dev->ifindex)
            WRITE_ONCE(rule->out_ifindex, -1);
    }
}

int fib_rules_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    struct net* net = dev_net(dev);
    ASSERT_RTNL();
    fib_rules_ops* ops;
    switch (event) {
    case NETDEV_REGISTER:
        list_for_each_entry (ops, rules_ops_of(net), ops_link)
            attach_rules(&ops->rules, dev);
        break;
    case NETDEV_CHANGENAME:
        list_for_each_entry (ops, rules_ops_of(net), ops_link) {
            // Detaching must come first. Rules holding the index under the old name lose it, then
            // rules written for the new name gain it; the other way round, the fresh index would
            // be wiped at once.
            detach_rules(&ops->rules, dev);
            attach_rules(&ops->rules, dev);
        }
        break;
    case NETDEV_UNREGISTER:
        list_for_each_entry (ops, rules_ops_of(net), ops_link)
            detach_rules(&ops->rules, dev);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

notifier_block fib_rules_notifier = {.notifier_call = fib_rules_event, .priority = 0};

int fib_rules_net_init(struct net* net)
{
    INIT_LIST_HEAD(rules_ops_of(net));
    return 0;
}

// Records still listed here belong to a family that did not call fib_rules_unregister, and they
// point into a namespace that is going away.
void fib_rules_net_exit(struct net* net) { WARN_ON_ONCE(!list_empty(rules_ops_of(net))); }

constinit pernet_operations fib_rules_net_ops = {
    .init = fib_rules_net_init,
    .exit = fib_rules_net_exit,
    .id = &fib_rules_net_id,
    .size = sizeof(fib_rules_net),
};

int fib_rules_init()
{
    // Registered under family 0 rather than once per family; the family byte inside the message
    // selects the record in fib_rule_parse.
    rtnl_register(0, RTM_NEWRULE, fib_nl_newrule, nullptr, 0);
    rtnl_register(0, RTM_DELRULE, fib_nl_delrule, nullptr, 0);
    rtnl_register(0, RTM_GETRULE, nullptr, fib_nl_dumprule, 0);
    int err = register_pernet_subsys(&fib_rules_net_ops);
    if (err < 0)
        goto fail;
    err = register_netdevice_notifier(&fib_rules_notifier);
    if (err < 0)
        goto fail_unregister;
    return 0;
fail_unregister:
    unregister_pernet_subsys(&fib_rules_net_ops);
fail:
    rtnl_unregister(0, RTM_GETRULE);
    rtnl_unregister(0, RTM_DELRULE);
    rtnl_unregister(0, RTM_NEWRULE);
    return err;
}

}  // namespace

// The last put waits for a grace period, so a walker can meet a rule whose count is already zero.
// That is why the walks here use refcount_inc_not_zero instead of a plain increment.
void fib_rule_put(fib_rule* rule)
{
    if (refcount_dec_and_test(&rule->refcnt))
        call_rcu(&rule->rcu, fib_rule_free_rcu);
}

// A detached device selector counts as set, because its index of -1 is nonzero.
bool fib_rule_matchall(const fib_rule* rule)
{
    return !(rule->in_ifindex || rule->out_ifindex || rule->fwmark || u64(rule->tun_id) || rule->rule_flags) &&
           rule->suppress_group == -1 && rule->suppress_prefix_len == -1 && rule->uid_low == 0 &&
           rule->uid_high == UID_UNSET_END && !fib_rule_port_range_set(fib_rule_sport(rule)) &&
           !fib_rule_port_range_set(fib_rule_dport(rule));
}

// Appends without sorting, without calling listeners and without a message, so callers must add
// rules in ascending preference. The lookup and the insertion in fib_nl_newrule depend on that
// order.
int fib_default_rule_add(fib_rules_ops* ops, u32 pref, u32 table, u32 flags)
{
    auto* r = static_cast<fib_rule*>(kzalloc(size_t(ops->rule_record_size), GFP_KERNEL_ACCOUNT));
    if (!r)
        return -ENOMEM;
    refcount_set(&r->refcnt, 1);
    r->action = RULE_ACT_LOOKUP;
    r->pref = pref;
    r->table = table;
    r->rule_flags = flags;
    r->proto = RTPROT_KERNEL;
    r->fr_net = ops->netns;
    r->uid_low = 0;
    r->uid_high = UID_UNSET_END;
    // The zeroed record would otherwise suppress by prefix length 0 and group 0, which are real
    // values.
    r->suppress_prefix_len = -1;
    r->suppress_group = -1;
    // The list is not reachable yet: no locking.
    list_add_tail(&r->rule_link, &ops->rules);
    return 0;
}

fib_rules_ops* fib_rules_register(const fib_rules_ops* tmpl, struct net* net)
{
    // A smaller record would not hold the fib_rule fields written into it. The hooks required here
    // are called without a null test; del, suppress, flush_cache and nlmsg_payload are tested
    // where they are used.
    if (tmpl->rule_record_size < int(sizeof(fib_rule)) || !tmpl->match || !tmpl->configure || !tmpl->compare ||
        !tmpl->fill || !tmpl->action)
        return ERR_PTR<fib_rules_ops>(-EINVAL);
    auto* ops = static_cast<fib_rules_ops*>(kmemdup(tmpl, sizeof(fib_rules_ops), GFP_KERNEL));
    if (!ops)
        return ERR_PTR<fib_rules_ops>(-ENOMEM);
    // The copied list head still holds the template's pointers, which do not form a list with this
    // copy.
    INIT_LIST_HEAD(&ops->rules);
    ops->netns = net;
    fib_rules_ops* o;
    list_for_each_entry (o, rules_ops_of(net), ops_link) {
        if (ops->family == o->family) {
            kfree(ops);
            return ERR_PTR<fib_rules_ops>(-EEXIST);
        }
    }
    list_add_tail_rcu(&ops->ops_link, rules_ops_of(net));
    return ops;
}

void fib_rules_unregister(fib_rules_ops* ops)
{
    // Leaving the namespace list first stops new calls to lookup_rules_ops from finding the family
    // while its rules are being removed.
    list_del_rcu(&ops->ops_link);
    fib_rule* rule;
    fib_rule* tmp;
    list_for_each_entry_safe (rule, tmp, &ops->rules, rule_link) {
        list_del_rcu(&rule->rule_link);
        // The result is ignored, as the rule goes away with its family in any case.
        if (ops->del)
            ops->del(rule);
        fib_rule_put(rule);
    }
    call_rcu(&ops->rcu, [](rcu_callback* head) { kfree(owner_of<&fib_rules_ops::rcu>(head)); });
}

// Runs the rules in order until one gives an answer. -EAGAIN from the action means try the next
// rule; another result, errors included, normally ends the walk and sets matched_rule.
int fib_rules_lookup(fib_rules_ops* ops, flowi* fl, int flags, rule_lookup_arg* arg)
{
    int err = -ESRCH;
    rcu_read_lock();
    fib_rule* rule;
    list_for_each_entry_rcu (rule, &ops->rules, rule_link) {
    // A jump lands here so that the target's own selectors are tested too. If they fail, the walk
    // goes on with the rule after the target, not the one after the goto.
    jumped:
        if (!fib_rule_match(rule, ops, fl, flags, arg))
            continue;
        if (rule->action == RULE_ACT_JUMP) {
            fib_rule* target = rcu_dereference(rule->goto_rule);
            // An unresolved goto has no effect, and the next rule is tried.
            if (!target)
                continue;
            rule = target;
            goto jumped;
        } else if (rule->action == RULE_ACT_NONE) {
            continue;
        } else {
            err = ops->action(rule, fl, flags, arg);
        }
        // Only a success can be suppressed. The walk then goes on with err still 0, which is why
        // err is set again after the loop.
        if (!err && ops->suppress && ops->suppress(rule, flags, arg))
            continue;
        if (err != -EAGAIN) {
            // With LOOKUP_F_NOREF the rule is handed out uncounted, so the caller must stay inside
            // an RCU section of its own while using it. Otherwise the caller owes a fib_rule_put.
            if ((arg->lookup_flags & LOOKUP_F_NOREF) || likely(refcount_inc_not_zero(&rule->refcnt))) {
                arg->matched_rule = rule;
                goto out;
            }
            break;
        }
    }
    // The end of the list, or a rule being freed: no rule answers. A result
    // a rule suppressed last is not an answer either.
    err = -ESRCH;
out:
    rcu_read_unlock();
    return err;
}

// The RTNL keeps the counter still while it is read. A family that is absent or going away reads
// as 0.
unsigned int fib_rules_seq_read(struct net* net, int family)
{
    ASSERT_RTNL();
    fib_rules_ops* ops = lookup_rules_ops(net, family);
    if (!ops)
        return 0;
    unsigned int seq = ops->change_seq;
    rules_ops_put(ops);
    return seq;
}

// Replays the rules to a single listener as additions. The loop takes no RCU lock itself, so the
// caller must be in a read section, as fib_net_dump is. It stops at the first error from the
// listener.
int fib_rules_dump(struct net* net, notifier_block* nb, int family, netlink_ext_ack* extack)
{
    fib_rules_ops* ops = lookup_rules_ops(net, family);
    if (!ops)
        return -EAFNOSUPPORT;
    int err = 0;
    fib_rule* rule;
    list_for_each_entry_rcu (rule, &ops->rules, rule_link) {
        if (!refcount_inc_not_zero(&rule->refcnt))
            continue;  // being freed
        fib_rule_notifier_info info = {.family = ops->family, .extack = extack, .rule = rule};
        err = call_fib_notifier(nb, FIB_EVENT_RULE_ADD, reinterpret_cast<fib_notifier_info*>(&info));
        // The reference was needed only for the callback, so a listener that keeps the rule must
        // take its own.
        fib_rule_put(rule);
        if (err)
            break;
    }
    rules_ops_put(ops);
    return err;
}

subsys_initcall(fib_rules_init);

}  // namespace orvek
