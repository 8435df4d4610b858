// IPv6 routing's start-up: the boot sequence with its undo, the per-namespace route state (entry
// operations, special route entries, tuning values, the inet_peer base), the special entries'
// loopback device, the "net/ipv6/route" sysctl table, /proc/net/ipv6_route and /proc/net/rt6_stats.
#include <orvek/addrconf.h>
#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/capability.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/inetpeer.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/jiffies.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/proc_fs.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/sysctl.h>
#include <orvek/user_namespace.h>
#include <orvek/xfrm.h>

#include "ip6_fib_internal.h"
#include "ip6_route_internal.h"

namespace orvek {

namespace {

// The "ip6_dst_cache" slab of route entries, made at boot; every namespace's copy of the entry
// operations allocates from it.
kmem_cache* ip6_dst_cache;

// ---- Special route entries ----

// One reject entry of a namespace: the error it answers with and its handlers.
struct rt6_special_template {
    s16 error;
    int (*input)(sk_buff* skb);
    int (*output)(struct net* net, sock* sk, sk_buff* skb);
};

// In the order the namespace makes them: null, prohibit, policy failed, blackhole.
const rt6_special_template rt6_special_templates[4] = {
    {-ENETUNREACH, ip6_pkt_discard, ip6_pkt_discard_out},
    {-EACCES, ip6_pkt_prohibit, ip6_pkt_prohibit_out},
    {-EACCES, ip6_pkt_policy_failed, ip6_pkt_policy_failed_out},
    {-EINVAL, dst_discard, dst_discard_out},
};

rt6_info** rt6_special_slot(struct net* net, int i)
{
    switch (i) {
    case 0:
        return &net->ipv6.ip6_null_entry;
    case 1:
        return &net->ipv6.ip6_prohibit_entry;
    case 2:
        return &net->ipv6.ip6_policy_failed_entry;
    default:
        return &net->ipv6.ip6_blackhole_entry;
    }
}

// A reject entry bound to the namespace's entry operations: one reference, always revalidated,
// no device yet, the shared read-only metrics and no uncached-list link. It is not counted: it
// lives as long as the namespace.
rt6_info* rt6_special_alloc(struct net* net, const rt6_special_template& t)
{
    auto* rt = static_cast<rt6_info*>(kzalloc(sizeof(rt6_info), GFP_KERNEL));
    if (!rt)
        return nullptr;
    dst_init(&rt->dst, net->ipv6.ip6_dst_ops, nullptr, 1, DST_OBSOLETE_FORCE_CHK, DST_FLAG_NOCOUNT);
    rt->dst.route_error = t.error;
    rt->dst.input_fn = t.input;
    rt->dst.output_fn = t.output;
    rt->flags = RTF_REJECT | RTF_NONEXTHOP;
    return rt;
}

// The FIB result that means no route matched.
fib6_info* fib6_null_alloc()
{
    fib6_info* f6i = fib6_info_alloc(GFP_KERNEL, true);
    if (!f6i)
        return nullptr;
    f6i->flags = RTF_REJECT | RTF_NONEXTHOP;
    f6i->protocol = RTPROT_KERNEL;
    f6i->metric = 0xffffffff;
    f6i->type = RTN_UNREACHABLE;
    f6i->metrics = &default_metrics;
    return f6i;
}

void rt6_special_put_idev(struct net* net);

void rt6_special_free(struct net* net)
{
    // References the loopback device's unregistration did not release yet.
    rt6_special_put_idev(net);
    for (int i = 4; i--;) {
        rt6_info** slot = rt6_special_slot(net, i);
        kfree(*slot);
        *slot = nullptr;
    }
    kfree(net->ipv6.fib6_null_entry);
    net->ipv6.fib6_null_entry = nullptr;
}

// The four reject entries' device state: the loopback device's (when it has one), or none.
void rt6_special_set_dev(struct net* net, net_device* dev)
{
    rt6_special_put_idev(net);
    net->ipv6.fib6_null_entry->fib6_nh[0].nh_common.nhc_dev = dev;
    for (int i = 0; i < 4; i++) {
        rt6_info* rt = *rt6_special_slot(net, i);
        rt->dst.device = dev;
        // None when the device's IPv6 state is already on its way out.
        inet6_dev* idev = __in6_dev_get(dev);
        rt->idev = idev && refcount_inc_not_zero(&idev->refcnt) ? idev : nullptr;
    }
}

void rt6_special_put_idev(struct net* net)
{
    for (int i = 0; i < 4; i++) {
        rt6_info* rt = *rt6_special_slot(net, i);
        if (!rt)
            continue;
        inet6_dev* idev = rt->idev;
        rt->idev = nullptr;
        if (idev)
            in6_dev_put(idev);
    }
}

// ---- Per-namespace route state ----

int ip6_route_net_init(struct net* net)
{
    netns_ipv6& v6 = net->ipv6;
    v6.ip6_dst_ops = static_cast<dst_ops*>(kmemdup(&ip6_dst_ops_template, sizeof(dst_ops), GFP_KERNEL));
    if (!v6.ip6_dst_ops)
        return -ENOMEM;
    v6.ip6_dst_ops->counter = 0;
    v6.ip6_dst_ops->cache = ip6_dst_cache;
    v6.fib6_null_entry = fib6_null_alloc();
    if (!v6.fib6_null_entry)
        goto out_ops;
    for (int i = 0; i < 4; i++) {
        rt6_info* rt = rt6_special_alloc(net, rt6_special_templates[i]);
        if (!rt) {
            rt6_special_free(net);
            goto out_ops;
        }
        *rt6_special_slot(net, i) = rt;
    }
    v6.fib6_has_custom_rules = false;
    v6.fib6_routes_require_src = 0;
    v6.sysctl_flush_delay = 0;
    v6.ip6_rt_max_size = 2147483647;
    v6.ip6_rt_gc_min_interval = HZ / 2;
    v6.ip6_rt_gc_timeout = 60 * HZ;
    v6.ip6_rt_gc_interval = 30 * HZ;
    v6.ip6_rt_gc_elasticity = 9;
    v6.ip6_rt_mtu_expires = 10 * 60 * HZ;
    v6.ip6_rt_min_advmss = IPV6_MIN_MTU - 20 - 40;
    v6.skip_notify_on_dev_down = 0;
    atomic_set(&v6.ip6_rt_gc_expire, 30 * HZ);
    return 0;

out_ops:
    kfree(v6.ip6_dst_ops);
    v6.ip6_dst_ops = nullptr;
    return -ENOMEM;
}

void ip6_route_net_exit(struct net* net)
{
    rt6_special_free(net);
    kfree(net->ipv6.ip6_dst_ops);
    net->ipv6.ip6_dst_ops = nullptr;
}

int ip6_route_net_init_late(struct net* net)
{
    if (!proc_create_net_data("ipv6_route", 0, net->proc_net, &ipv6_route_seq_ops, ipv6_route_iter_size, nullptr))
        return -ENOMEM;
    if (!proc_create_net_single("rt6_stats", 0444, net->proc_net, rt6_stats_seq_show, nullptr)) {
        remove_proc_entry("ipv6_route", net->proc_net);
        return -ENOMEM;
    }
    return 0;
}

void ip6_route_net_exit_late(struct net* net)
{
    remove_proc_entry("ipv6_route", net->proc_net);
    remove_proc_entry("rt6_stats", net->proc_net);
}

int ipv6_inetpeer_init(struct net* net)
{
    auto* bp = static_cast<inet_peer_base*>(kmalloc(sizeof(inet_peer_base), GFP_KERNEL));
    if (!bp)
        return -ENOMEM;
    inet_peer_base_init(bp);
    net->ipv6.peers = bp;
    return 0;
}

void ipv6_inetpeer_exit(struct net* net)
{
    inet_peer_base* bp = net->ipv6.peers;
    net->ipv6.peers = nullptr;
    inetpeer_invalidate_tree(bp);
    kfree(bp);
}

pernet_operations ipv6_inetpeer_ops = {
    .init = ipv6_inetpeer_init,
    .exit = ipv6_inetpeer_exit,
};

pernet_operations ip6_route_net_ops = {
    .init = ip6_route_net_init,
    .exit = ip6_route_net_exit,
};

pernet_operations ip6_route_net_late_ops = {
    .init = ip6_route_net_init_late,
    .exit = ip6_route_net_exit_late,
};

// ---- The loopback device of the special entries ----

int ip6_route_dev_notify(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_notifier_info_to_dev(ptr);
    if (!(dev->flags & IFF_LOOPBACK))
        return NOTIFY_OK;
    struct net* net = dev_net(dev);
    if (!net->ipv6.fib6_null_entry)
        return NOTIFY_OK;
    if (event == NETDEV_REGISTER) {
        rt6_special_set_dev(net, dev);
    } else if (event == NETDEV_UNREGISTER && dev->reg_state != NETREG_UNREGISTERED) {
        // Sent again while the device's unregistration completes: release once.
        rt6_special_put_idev(net);
    }
    return NOTIFY_OK;
}

// Below address configuration's notifier (priority 0): a namespace's
// loopback device has its inet6_dev made by that one before the special
// entries take a reference to it here.
notifier_block ip6_route_dev_notifier = {
    .notifier_call = ip6_route_dev_notify,
    .priority = -10,
};

// ---- The "ipv6_route" iterator target ----

bpf_iter_seq_info ipv6_route_seq_info = {
    .seq_ops = &ipv6_route_seq_ops,
    .init_seq_private = bpf_iter_init_seq_net,
    .fini_seq_private = bpf_iter_fini_seq_net,
    .seq_priv_size = 0,  // the walk's record, set at start-up
};

const bpf_iter_reg ipv6_route_reg_info = {
    .target = "ipv6_route",
    .ctx_arg_info_size = 1,
    // The route in the slot after the meta data: a BTF object, null at the
    // end of the walk.
    .ctx_arg_info = {{sizeof(bpf_ctx_slot<bpf_iter_meta*>), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &ipv6_route_seq_info,
};

}  // namespace

// Declares the program context of the "ipv6_route" target: (meta, route). Never called.
void bpf_iter_ipv6_route(bpf_iter_meta*, fib6_info*) {}

int ip6_route_init()
{
    int ret = -ENOMEM;
    ip6_dst_cache = kmem_cache_create("ip6_dst_cache", sizeof(rt6_info), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!ip6_dst_cache)
        return -ENOMEM;
    ip6_dst_blackhole_ops.counter = 0;

    ret = register_pernet_subsys(&ipv6_inetpeer_ops);
    if (ret)
        goto out_cache;
    ret = register_pernet_subsys(&ip6_route_net_ops);
    if (ret)
        goto out_inetpeer;
    ip6_dst_blackhole_ops.cache = ip6_dst_cache;

    ret = fib6_init();
    if (ret)
        goto out_pernet;
    ret = xfrm6_init();
    if (ret)
        goto out_fib6_init;
    ret = fib6_rules_init();
    if (ret)
        goto out_xfrm6;
    ret = register_pernet_subsys(&ip6_route_net_late_ops);
    if (ret)
        goto out_fib6_rules;

    ret = rtnl_register_module(nullptr, AF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, 0);
    if (!ret)
        ret = rtnl_register_module(nullptr, AF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, 0);
    if (!ret)
        ret = rtnl_register_module(nullptr, AF_INET6, RTM_GETROUTE, inet6_rtm_getroute, nullptr,
                                   RTNL_HANDLER_UNLOCKED);
    if (ret)
        goto out_register_late_subsys;

    ret = register_netdevice_notifier(&ip6_route_dev_notifier);
    if (ret)
        goto out_register_late_subsys;

    ipv6_route_seq_info.seq_priv_size = ipv6_route_iter_size;
    ret = bpf_iter_reg_target(&ipv6_route_reg_info);
    if (ret)
        goto out_register_notifier;

    rt6_uncached_list_init();
    return 0;

out_register_notifier:
    unregister_netdevice_notifier(&ip6_route_dev_notifier);
out_register_late_subsys:
    rtnl_unregister_all(AF_INET6);
    unregister_pernet_subsys(&ip6_route_net_late_ops);
out_fib6_rules:
    fib6_rules_cleanup();
out_xfrm6:
    xfrm6_fini();
out_fib6_init:
    fib6_gc_cleanup();
out_pernet:
    unregister_pernet_subsys(&ip6_route_net_ops);
out_inetpeer:
    unregister_pernet_subsys(&ipv6_inetpeer_ops);
out_cache:
    ip6_dst_blackhole_ops.cache = nullptr;
    kmem_cache_destroy(ip6_dst_cache);
    ip6_dst_cache = nullptr;
    return ret;
}

void ip6_route_cleanup()
{
    bpf_iter_unreg_target(&ipv6_route_reg_info);
    unregister_netdevice_notifier(&ip6_route_dev_notifier);
    unregister_pernet_subsys(&ip6_route_net_late_ops);
    fib6_rules_cleanup();
    xfrm6_fini();
    fib6_gc_cleanup();
    unregister_pernet_subsys(&ipv6_inetpeer_ops);
    unregister_pernet_subsys(&ip6_route_net_ops);
    ip6_dst_blackhole_ops.cache = nullptr;
    kmem_cache_destroy(ip6_dst_cache);
    ip6_dst_cache = nullptr;
}

void ip6_route_init_special_entries()
{
    // The initial namespace's loopback device registered before IPv6 started; address
    // configuration calls this once that device has its IPv6 state.
    struct net* net = &init_net;
    if (!net->ipv6.fib6_null_entry || !net->loopback_dev)
        return;
    rt6_special_set_dev(net, net->loopback_dev);
}

// ---- "net/ipv6/route" ----

int ipv6_sysctl_rtcache_flush(ctl_table* ctl, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    if (!write)
        return -EINVAL;
    auto* net = static_cast<struct net*>(ctl->extra1);
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    int delay = net->ipv6.sysctl_flush_delay;
    fib6_run_gc(delay <= 0 ? 0ul : static_cast<unsigned long>(delay), net, delay > 0);
    return 0;
}

namespace {

constexpr ctl_table route_entry(const char* name, umode_t mode, proc_handler_fn* handler, int maxlen = sizeof(int),
                                const void* min = nullptr, const void* max = nullptr)
{
    return {.procname = name,
            .maxlen = maxlen,
            .mode = mode,
            .type = 0,
            .proc_handler = handler,
            .extra1 = const_cast<void*>(min),
            .extra2 = const_cast<void*>(max)};
}

const ctl_table ipv6_route_table_template[] = {
    route_entry("max_size", 0644, proc_dointvec),
    route_entry("gc_thresh", 0644, proc_dointvec),
    route_entry("flush", 0200, ipv6_sysctl_rtcache_flush),
    route_entry("gc_min_interval", 0644, proc_dointvec_jiffies),
    route_entry("gc_timeout", 0644, proc_dointvec_jiffies),
    route_entry("gc_interval", 0644, proc_dointvec_jiffies),
    route_entry("gc_elasticity", 0644, proc_dointvec),
    route_entry("mtu_expires", 0644, proc_dointvec_jiffies),
    route_entry("min_adv_mss", 0644, proc_dointvec),
    route_entry("gc_min_interval_ms", 0644, proc_dointvec_ms_jiffies),
    route_entry("skip_notify_on_dev_down", 0644, proc_dou8vec_minmax, sizeof(u8), SYSCTL_ZERO, SYSCTL_ONE),
    {},
};
constexpr size_t ipv6_route_table_entries = sizeof(ipv6_route_table_template) / sizeof(ctl_table);

}  // namespace

ctl_table* ipv6_route_sysctl_init(struct net* net)
{
    auto* table = static_cast<ctl_table*>(kmemdup(ipv6_route_table_template, sizeof(ipv6_route_table_template),
                                                  GFP_KERNEL));
    if (!table)
        return nullptr;
    netns_ipv6& v6 = net->ipv6;
    table[0].data = &v6.ip6_rt_max_size;
    table[1].data = &v6.ip6_dst_ops->gc_thresh;
    table[2].data = &v6.sysctl_flush_delay;
    table[2].extra1 = net;
    table[3].data = &v6.ip6_rt_gc_min_interval;
    table[4].data = &v6.ip6_rt_gc_timeout;
    table[5].data = &v6.ip6_rt_gc_interval;
    table[6].data = &v6.ip6_rt_gc_elasticity;
    table[7].data = &v6.ip6_rt_mtu_expires;
    table[8].data = &v6.ip6_rt_min_advmss;
    table[9].data = &v6.ip6_rt_gc_min_interval;
    table[10].data = &v6.skip_notify_on_dev_down;
    // Only the size limit is offered to a namespace of another user namespace.
    if (net->user_ns != &init_user_ns)
        table[1].procname = nullptr;
    return table;
}

size_t ipv6_route_sysctl_table_size(struct net* net)
{
    // Namespaces of other user namespaces register "max_size" alone.
    if (net->user_ns != &init_user_ns)
        return 1;
    return ipv6_route_table_entries;
}

// ---- /proc/net/rt6_stats ----

int rt6_stats_seq_show(seq_file* seq, void* v)
{
    auto* net = static_cast<struct net*>(seq->private_);
    const rt6_statistics* s = net->ipv6.rt6_stats;
    s64 entries;
    {
        irq_save_guard irq;
        entries = net->ipv6.ip6_dst_ops->counter;
    }
    seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes,
               unsigned(atomic_read(&s->fib_rt_alloc)), s->fib_rt_entries, s->fib_rt_cache, unsigned(entries),
               s->fib_discarded_routes);
    return 0;
}

}  // namespace orvek
