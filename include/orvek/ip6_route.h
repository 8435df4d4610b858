// IPv6 routing as other code calls it: the FIB6 tree and its tables,
// walkers and garbage collection, dumps and notifications, route entries
// and their operations, lookups, exceptions (learned path MTUs and
// redirects), policy rules, route creation and deletion, the route
// messages, router-learned routes and the route ioctl, routes on device
// events, the per-namespace set-up and the FIB6 notifier glue.
//
// Locking: see ip6_fib.h. Route changes run under RTNL (router discovery
// adds routes from softirq context under the table lock).
#pragma once

#include <orvek/compiler.h>
#include <orvek/fib_notifier.h>
#include <orvek/flow.h>
#include <orvek/in6.h>
#include <orvek/ip6_fib.h>
#include <orvek/notifier.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

struct ctl_table;
struct fib_rule;
struct inet6_dev;
struct inet6_ifaddr;
struct neighbour;
struct netlink_callback;
struct netlink_ext_ack;
struct notifier_block;
struct seq_file;
struct sk_buff;
struct sock;

// The GC pass arguments: the timeout and the items that need another run.
struct fib6_gc_args {
    int timeout;
    int more;
};

// A per-table lookup handed to the rule layer.
using pol_lookup_t = rt6_info* (*)(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags);

// The dump context of RTM_GETROUTE (the walker's visitor argument).
struct rt6_rtnl_dump_arg {
    sk_buff* skb;
    netlink_callback* cb;
    struct net* net;
    fib_dump_filter filter;
};

// What the netevent chain is told of a redirect (NETEV_REDIRECT): the entry the destination was
// reached through, the clone that now reaches it, the destination and the new first hop.
struct netevent_redirect {
    dst_entry* old;
    dst_entry* new_dst;
    const void* daddr;
    neighbour* neigh;
};

// The route ioctl argument (72 bytes, published layout).
struct in6_rtmsg {
    in6_addr rtmsg_dst;
    in6_addr rtmsg_src;
    in6_addr rtmsg_gateway;
    u32 rtmsg_type;
    u16 rtmsg_dst_len;
    u16 rtmsg_src_len;
    u32 rtmsg_metric;
    u32 rtmsg_info;
    u32 rtmsg_flags;
    int rtmsg_ifindex;
};
static_assert(sizeof(in6_rtmsg) == 72);

ORVEK_C_BEGIN
// ---- The tree (table lock held, bottom halves disabled) ----
int fib6_add(fib6_node* root, fib6_info* rt, nl_info* info, netlink_ext_ack* extack);
int fib6_del(fib6_info* rt, nl_info* info);
fib6_node* fib6_locate(fib6_node* root, const in6_addr* daddr, int dst_len, const in6_addr* saddr, int src_len,
                       bool exact_match);
fib6_node* fib6_node_lookup(fib6_node* root, const in6_addr* daddr, const in6_addr* saddr);
fib6_node* fib6_backtrack(fib6_node* fn, in6_addr* saddr);
void fib6_update_sernum(struct net* net, fib6_info* rt);
void fib6_update_sernum_upto_root(struct net* net, fib6_info* rt);
void fib6_update_sernum_stub(struct net* net, fib6_info* f6i);
void fib6_metric_set(fib6_info* f6i, int metric, u32 val);
int fib6_nh_drop_pcpu_from(fib6_nh* nh, void* arg);
fib6_info* fib6_info_alloc(gfp_t gfp_flags, bool with_fib6_nh);
void fib6_info_destroy_rcu(rcu_head* head);

// ---- Tables, walkers, cleaning and garbage collection ----
fib6_table* fib6_get_table(struct net* net, u32 id);
fib6_table* fib6_new_table(struct net* net, u32 id);
void fib6_walker_link(struct net* net, fib6_walker* w);
void fib6_walker_unlink(struct net* net, fib6_walker* w);
int fib6_walk_continue(fib6_walker* w);
void fib6_clean_all(struct net* net, int (*func)(fib6_info*, void*), void* arg);
void fib6_clean_all_skip_notify(struct net* net, int (*func)(fib6_info*, void*), void* arg);
void fib6_flush_trees(struct net* net);
// Invalidates every cached IPv6 route of the namespace (null before the
// routing code starts).
extern void (*__fib6_flush_trees)(struct net* net);
void fib6_run_gc(unsigned long expires, struct net* net, bool force);
void fib6_gc_timer_cb(timer* t);
void fib6_force_start_gc(struct net* net);
void fib6_age_exceptions(fib6_info* rt, fib6_gc_args* gc_args, unsigned long now);
unsigned int fib6_tables_seq_read(struct net* net);
int fib6_init();
void fib6_gc_cleanup();

// ---- Dumps and notifications ----
int inet6_dump_fib(sk_buff* skb, netlink_callback* cb);
int fib6_tables_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack);
int call_fib6_entry_notifiers_replace(struct net* net, fib6_info* rt);
int call_fib6_multipath_entry_notifiers(struct net* net, fib_event_type event_type, fib6_info* rt,
                                        unsigned int nsiblings, netlink_ext_ack* extack);
// The seq operations of /proc/net/ipv6_route.
void* ipv6_route_seq_start(seq_file* seq, loff_t* pos);
void* ipv6_route_seq_next(seq_file* seq, void* v, loff_t* pos);
void ipv6_route_seq_stop(seq_file* seq, void* v);
int ipv6_route_seq_show(seq_file* seq, void* v);

// ---- Route entries ----
rt6_info* ip6_dst_alloc(struct net* net, net_device* dev, int flags);
void rt6_info_init(rt6_info* rt);
bool ip6_hold_safe(struct net* net, rt6_info** prt);
void rt6_uncached_list_add(rt6_info* rt);
void rt6_uncached_list_del(rt6_info* rt);
dst_entry* ip6_blackhole_route(struct net* net, dst_entry* dst_orig);
dst_entry* icmp6_dst_alloc(net_device* dev, flowi6* fl6);
void ip6_sk_dst_store_flow(struct sock* sk, dst_entry* dst, const flowi6* fl6);
// The cookie a holder of the entry revalidates it with (ip6_dst_check).
u32 rt6_get_cookie(const rt6_info* rt);
// The template of the namespaces' dst_ops copies, and the blackhole ops.
extern const dst_ops ip6_dst_ops_template;
extern dst_ops ip6_dst_blackhole_ops;
dst_entry* ip6_dst_check(dst_entry* dst, u32 cookie);
unsigned int ip6_default_advmss(const dst_entry* dst);
unsigned int ip6_mtu(const dst_entry* dst);
void ip6_link_failure(sk_buff* skb);
neighbour* ip6_neigh_lookup(const in6_addr* gw, net_device* dev, sk_buff* skb, const void* daddr);
// The reject handlers: the packet is answered and dropped, 0 returned.
int ip6_pkt_discard(sk_buff* skb);
int ip6_pkt_discard_out(struct net* net, struct sock* sk, sk_buff* skb);
int ip6_pkt_prohibit(sk_buff* skb);
int ip6_pkt_prohibit_out(struct net* net, struct sock* sk, sk_buff* skb);
int ip6_pkt_policy_failed(sk_buff* skb);
int ip6_pkt_policy_failed_out(struct net* net, struct sock* sk, sk_buff* skb);

// ---- Lookups ----
int fib6_table_lookup(struct net* net, fib6_table* table, int oif, flowi6* fl6, fib6_result* res, int strict);
void fib6_select_path(const struct net* net, fib6_result* res, flowi6* fl6, int oif, bool have_oif_match,
                      const sk_buff* skb, int strict);
u32 rt6_multipath_hash(const struct net* net, const flowi6* fl6, const sk_buff* skb, void* flkeys);
rt6_info* ip6_pol_route(struct net* net, fib6_table* table, int oif, flowi6* fl6, const sk_buff* skb, int flags);
rt6_info* ip6_pol_route_input(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags);
rt6_info* ip6_pol_route_output(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags);
rt6_info* ip6_pol_route_lookup(struct net* net, fib6_table* table, flowi6* fl6, const sk_buff* skb, int flags);
dst_entry* ip6_route_lookup(struct net* net, flowi6* fl6, const sk_buff* skb, int flags);
rt6_info* rt6_lookup(struct net* net, const in6_addr* daddr, const in6_addr* saddr, int oif, const sk_buff* skb,
                     int flags);
dst_entry* ip6_route_input_lookup(struct net* net, net_device* dev, flowi6* fl6, const sk_buff* skb, int flags);
void ip6_route_input(sk_buff* skb);
dst_entry* ip6_route_output_flags(struct net* net, const struct sock* sk, flowi6* fl6, int flags);
u32 ip6_mtu_from_fib6(const fib6_result* res, const in6_addr* daddr, const in6_addr* saddr);

// ---- Exceptions ----
int rt6_insert_exception(rt6_info* nrt, const fib6_result* res);
rt6_info* rt6_find_cached_rt(const fib6_result* res, const in6_addr* daddr, const in6_addr* saddr);
int rt6_remove_exception_rt(rt6_info* rt);
int fib6_nh_remove_exception(const fib6_nh* nh, int plen, const rt6_info* rt);
void rt6_flush_exceptions(fib6_info* f6i);
void fib6_nh_flush_exceptions(fib6_nh* nh, fib6_info* from);
void rt6_age_exceptions(fib6_info* f6i, fib6_gc_args* gc_args, unsigned long now);
void fib6_nh_age_exceptions(const fib6_nh* nh, fib6_gc_args* gc_args, unsigned long now);
// Removes the cached entry of nh for the request's destination and source:
// the result of the removal, or -ESRCH when there is none or the request
// names another device or gateway than the entry's.
int ip6_del_cached_rt(fib6_config* cfg, fib6_info* rt, fib6_nh* nh);
void ip6_update_pmtu(sk_buff* skb, struct net* net, be32 mtu, int oif, u32 mark, kuid_t uid);
void ip6_sk_update_pmtu(sk_buff* skb, struct sock* sk, be32 mtu);

// ---- Redirects ----
void ip6_redirect(sk_buff* skb, struct net* net, int oif, u32 mark, kuid_t uid);
void ip6_sk_redirect(sk_buff* skb, struct sock* sk);
void ip6_redirect_no_header(sk_buff* skb, struct net* net, int oif);

// ---- Policy rules ----
dst_entry* fib6_rule_lookup(struct net* net, flowi6* fl6, const sk_buff* skb, int flags, pol_lookup_t lookup);
int fib6_lookup(struct net* net, int oif, flowi6* fl6, fib6_result* res, int flags);
bool fib6_rule_default(const fib_rule* rule);
int fib6_rules_dump(struct net* net, notifier_block* nb, netlink_ext_ack* extack);
unsigned int fib6_rules_seq_read(struct net* net);
int fib6_rules_init();
void fib6_rules_cleanup();

// ---- Nexthops and route creation ----
int fib6_nh_init(struct net* net, fib6_nh* fib6_nh, fib6_config* cfg, gfp_t gfp_flags, netlink_ext_ack* extack);
void fib6_nh_release(fib6_nh* fib6_nh);
void fib6_nh_release_dsts(fib6_nh* fib6_nh);
int ip6_route_add(fib6_config* cfg, gfp_t gfp_flags, netlink_ext_ack* extack);
int ip6_ins_rt(struct net* net, fib6_info* rt);
fib6_info* addrconf_f6i_alloc(struct net* net, inet6_dev* idev, const in6_addr* addr, bool anycast,
                              gfp_t gfp_flags, netlink_ext_ack* extack);
int fib6_gw_from_attr(in6_addr* gw, nlattr* nla, netlink_ext_ack* extack);
void rt6_multipath_rebalance(fib6_info* rt);

// ---- Deletion ----
int ip6_del_rt(struct net* net, fib6_info* rt, bool skip_notify);

// ---- Route messages ----
int inet6_rtm_newroute(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int inet6_rtm_delroute(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
int inet6_rtm_getroute(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack);
void inet6_rt_notify(int event, fib6_info* rt, nl_info* info, unsigned int nlm_flags);
void fib6_rt_update(struct net* net, fib6_info* rt, nl_info* info);
void fib6_info_hw_flags_set(struct net* net, fib6_info* f6i, bool offload, bool trap, bool offload_failed);
int rt6_dump_route(fib6_info* f6i, void* p_arg, unsigned int skip);

// ---- Router-learned routes and the route ioctl ----
fib6_info* rt6_add_dflt_router(struct net* net, const in6_addr* gwaddr, net_device* dev, unsigned int pref,
                               u32 defrtr_usr_metric);
fib6_info* rt6_get_dflt_router(struct net* net, const in6_addr* addr, net_device* dev);
void rt6_purge_dflt_routers(struct net* net);
int ipv6_route_ioctl(struct net* net, unsigned int cmd, in6_rtmsg* rtmsg);

// ---- Device events ----
void rt6_sync_up(net_device* dev, unsigned char nh_flags);
void rt6_sync_down_dev(net_device* dev, unsigned long event);
void rt6_disable_ip(net_device* dev, unsigned long event);
void rt6_mtu_change(net_device* dev, unsigned int mtu);
void rt6_remove_prefsrc(inet6_ifaddr* ifp);
void rt6_clean_tohost(struct net* net, in6_addr* gateway);
void ip6_dst_ifdown(dst_entry* dst, net_device* dev);

// ---- Set-up ----
int ip6_route_init();
void ip6_route_cleanup();
void ip6_route_init_special_entries();
ctl_table* ipv6_route_sysctl_init(struct net* net);
size_t ipv6_route_sysctl_table_size(struct net* net);
// "flush": a write runs the garbage collector (forced for values of 1 and up); reads fail.
int ipv6_sysctl_rtcache_flush(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos);
int rt6_stats_seq_show(seq_file* seq, void* v);

// ---- Notifier glue ----
int fib6_notifier_init(struct net* net);
void fib6_notifier_exit(struct net* net);
int call_fib6_notifier(notifier_block* nb, fib_event_type event_type, fib_notifier_info* info);
int call_fib6_notifiers(struct net* net, fib_event_type event_type, fib_notifier_info* info);
ORVEK_C_END

inline bool fib6_info_hold_safe(fib6_info* f6i) { return refcount_inc_not_zero(&f6i->refcnt); }
inline void fib6_info_hold(fib6_info* f6i) { refcount_inc(&f6i->refcnt); }
inline void fib6_info_release(fib6_info* f6i)
{
    if (f6i && refcount_dec_and_test(&f6i->refcnt))
        call_rcu(&f6i->rcu, fib6_info_destroy_rcu);
}
inline dst_entry* ip6_route_output(struct net* net, const struct sock* sk, flowi6* fl6)
{
    return ip6_route_output_flags(net, sk, fl6, 0);
}
inline fib6_nh* fib6_info_nh(fib6_info* f6i) { return f6i->nh ? nullptr : f6i->fib6_nh; }

}  // namespace orvek
