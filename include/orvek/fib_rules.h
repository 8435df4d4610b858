// Policy routing rules: per family and namespace an ordered list of rules
// that a lookup walks in priority order, testing the generic selectors and
// the family's own, and performing each matching rule's action until one
// yields a result.
//
// Lookups walk under RCU; adds, deletes, dumps and device events run under
// the RTNL.
#pragma once

#include <orvek/byteorder.h>
#include <orvek/compiler.h>
#include <orvek/flow.h>
#include <orvek/list.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/types.h>

namespace orvek {

struct net;
struct module;
struct sk_buff;
struct nlattr;
struct netlink_ext_ack;
struct notifier_block;

constexpr int FIB_RULE_IFNAMSIZ = 16;

struct fib_rule {
    list_head rule_link;  // in the family's rules (RCU)
    int in_ifindex;  // 0 any; -1 named but absent
    int out_ifindex;
    u32 fwmark;
    u32 fwmark_mask;
    u32 rule_flags;
    u32 table;
    u8 action;
    u8 l3mdev;
    u8 proto;
    u8 ip_proto;
    u32 goto_pref;  // goto target priority
    be64 tun_id;
    fib_rule* goto_rule;  // the resolved goto target (RCU), or null
    struct net* fr_net;
    refcount_t refcnt;
    u32 pref;
    int suppress_group;
    int suppress_prefix_len;
    char in_ifname[FIB_RULE_IFNAMSIZ];
    char out_ifname[FIB_RULE_IFNAMSIZ];
    u32 uid_low, uid_high;
    u16 sport_low, sport_high;  // set when both are non-zero
    u16 dport_low, dport_high;
    rcu_callback rcu;
};

struct fib_rules_ops {
    int family;
    list_head ops_link;  // in the namespace's rule families (RCU)
    int rule_record_size;
    int address_size;
    int unresolved_count;
    int goto_count;
    unsigned int change_seq;
    int (*action)(fib_rule* rule, flowi* fl, int flags, rule_lookup_arg* arg);
    bool (*suppress)(fib_rule* rule, int flags, rule_lookup_arg* arg);
    int (*match)(fib_rule* rule, flowi* fl, int flags);
    int (*configure)(fib_rule* rule, sk_buff* skb, fib_rule_msghdr* hdr, nlattr** tb, netlink_ext_ack* extack);
    int (*del)(fib_rule* rule);
    int (*compare)(fib_rule* rule, fib_rule_msghdr* hdr, nlattr** tb);
    int (*fill)(fib_rule* rule, sk_buff* skb, fib_rule_msghdr* hdr);
    size_t (*nlmsg_payload)(fib_rule* rule);
    void (*flush_cache)(fib_rules_ops* ops);
    int notify_group;
    list_head rules;
    module* owner;
    struct net* netns;
    rcu_callback rcu;
};

// The FIB notifier record of a rule event.
struct fib_rule_notifier_info {
    int family;
    netlink_ext_ack* extack;
    fib_rule* rule;
};

inline bool fib_rule_port_range_set(const fib_rule_port_range& r) { return r.start != 0 && r.end != 0; }
// A rule's port ranges as the message carries them.
inline fib_rule_port_range fib_rule_sport(const fib_rule* r) { return {r->sport_low, r->sport_high}; }
inline fib_rule_port_range fib_rule_dport(const fib_rule* r) { return {r->dport_low, r->dport_high}; }
inline bool fib_rule_uid_range_set(const fib_rule* r) { return r->uid_low != 0 || r->uid_high != 0xFFFFFFFFu; }
// Whether a port (network order) lies in a set range, ends included.
inline bool fib_rule_port_inrange(const fib_rule_port_range& r, be16 port)
{
    u16 p = be16_to_cpu(port);
    return p >= r.start && p <= r.end;
}
// Whether received packets must be dissected for the rule: it looks at the protocol or ports
// (locally generated flows, input interface 1, the loop-back, carry them already).
inline bool fib_rule_requires_fldissect(const fib_rule* rule)
{
    return rule->in_ifindex != 1 && (rule->ip_proto || fib_rule_port_range_set(fib_rule_sport(rule)) ||
                                   fib_rule_port_range_set(fib_rule_dport(rule)));
}

ORVEK_C_BEGIN
fib_rules_ops* fib_rules_register(const fib_rules_ops* tmpl, struct net* net);
void fib_rules_unregister(fib_rules_ops* ops);
int fib_default_rule_add(fib_rules_ops* ops, u32 pref, u32 table, u32 flags);
int fib_rules_lookup(fib_rules_ops* ops, flowi* fl, int flags, rule_lookup_arg* arg);
unsigned int fib_rules_seq_read(struct net* net, int family);
int fib_rules_dump(struct net* net, notifier_block* nb, int family, netlink_ext_ack* extack);
bool fib_rule_matchall(const fib_rule* rule);
// Drops a reference; the last one frees the rule after a grace period.
void fib_rule_put(fib_rule* rule);
ORVEK_C_END

inline void fib_rule_get(fib_rule* rule) { refcount_inc(&rule->refcnt); }

}  // namespace orvek
