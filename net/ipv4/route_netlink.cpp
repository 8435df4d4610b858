// Route queries (RTM_GETROUTE: the real input or output lookup run on a
// synthetic packet, described as a route message), the messages of cached
// exceptions in route dumps, the net.ipv4.route sysctls, the route layer's
// per-namespace state and the boot-time set-up of IPv4 routing.
//
// The query runs without the RTNL: the lookup and the fill happen inside
// one RCU read section, which ends before the reply is sent.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/inetdevice.h>
#include <orvek/inetpeer.h>
#include <orvek/init.h>
#include <orvek/ip.h>
#include <orvek/jiffies.h>
#include <orvek/lwtunnel.h>
#include <orvek/mmzone.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/percpu.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/rtm_getroute.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>
#include <orvek/vmalloc.h>
#include <orvek/xfrm.h>
#include <orvek/xfrm_dst.h>

#include "fib_lookup.h"
#include "route_internal.h"

namespace orvek {

namespace {

unsigned int route_net_id;

}  // namespace

ip_rt_acct_record* ip_rt_acct;

netns_route* net_route(const struct net* net) { return static_cast<netns_route*>(net_generic(net, route_net_id)); }

u32 rt_net_root_uid(const struct net* net) { return make_kuid(net->user_ns, 0); }

// ---- Input and output functions of new entries ----

void rt_set_output_fn(rtable* rt) { rt->dst.output_fn = ip_output; }
void rt_set_local_input_fn(rtable* rt) { rt->dst.input_fn = ip_local_deliver; }
void rt_set_forward_input_fn(rtable* rt) { rt->dst.input_fn = ip_forward; }
void rt_set_mc_output_fn(rtable* rt) { rt->dst.output_fn = ip_mc_output; }

// ---- Route messages ----

int rt_fill_info(struct net* net, be32 dst, be32 src, rtable* rt, u32 table_id, const ipv4_flow* fl4, sk_buff* skb,
                 u32 portid, u32 seq, unsigned int flags)
{
    nlmsghdr* nlh = nlmsg_put(skb, portid, seq, RTM_NEWROUTE, sizeof(rtmsg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* r = static_cast<rtmsg*>(nlmsg_data(nlh));
    r->rtm_family = AF_INET;
    r->rtm_dst_len = 32;
    r->rtm_src_len = src != be32{} ? 32 : 0;
    r->rtm_tos = fl4 ? fl4->flowi4_tos : 0;
    r->rtm_table = table_id < 256 ? u8(table_id) : 252;
    r->rtm_protocol = 0;
    r->rtm_scope = 0;
    r->rtm_type = u8(rt->rt_type);
    r->rtm_flags = (rt->rt_flags & ~0xFFFFu) | RTM_F_CLONED;
    if (rt->rt_flags & ROUTE_NOTIFY)
        r->rtm_flags |= RTM_F_NOTIFY;
    if (IPCB(skb)->cb_flags & IP4CB_DOREDIRECT)
        r->rtm_flags |= ROUTE_DOREDIRECT;
    if (nla_put_u32(skb, RTA_TABLE, table_id) || nla_put(skb, RTA_DST, 4, &dst))
        goto nla_put_failure;
    if (src != be32{} && nla_put(skb, RTA_SRC, 4, &src))
        goto nla_put_failure;
    if (rt->dst.device && nla_put_u32(skb, RTA_OIF, u32(rt->dst.device->ifindex)))
        goto nla_put_failure;
    if (rt->dst.lwt_state && lwtunnel_fill_encap(skb, rt->dst.lwt_state, RTA_ENCAP, RTA_ENCAP_TYPE) < 0)
        goto nla_put_failure;
    if (rt->dst.class_id && nla_put_u32(skb, RTA_FLOW, rt->dst.class_id))
        goto nla_put_failure;
    if (fl4 && !rt_is_input_route(rt) && fl4->saddr != src && nla_put(skb, RTA_PREFSRC, 4, &fl4->saddr))
        goto nla_put_failure;
    if (rt->rt_uses_gateway) {
        if (rt->rt_gw_family == 2) {
            if (nla_put(skb, RTA_GATEWAY, 4, &rt->rt_gw4))
                goto nla_put_failure;
        } else if (rt->rt_gw_family == 10) {
            nlattr* nla = nla_reserve(skb, RTA_VIA, 2 + 16);
            if (!nla)
                goto nla_put_failure;
            u16 family = 10;
            memcpy(nla_data(nla), &family, 2);
            memcpy(static_cast<u8*>(nla_data(nla)) + 2, &rt->rt_gw6, 16);
        }
    }
    {
        long expires = 0;
        if (rt->dst.expiry) {
            long delta = long(rt->dst.expiry - jiffies);
            expires = delta > 0 ? delta : 0;
        }
        u32 metrics[RTAX_MAX];
        memcpy(metrics, dst_metrics_ptr(&rt->dst), sizeof(metrics));
        if (rt->rt_pmtu && expires)
            metrics[RTAX_MTU - 1] = rt->rt_pmtu;
        if (rt->rt_mtu_locked && expires)
            metrics[RTAX_LOCK - 1] |= 1u << RTAX_MTU;
        // A copy of the shared default block is not the block itself, so
        // an all-zero copy is dropped here as the writer drops the block.
        u32* mp = metrics;
        bool all_zero = true;
        for (u32 v : metrics)
            all_zero &= v == 0;
        if (all_zero)
            mp = default_metrics.metrics;
        if (rtnetlink_put_metrics(skb, mp) < 0)
            goto nla_put_failure;
        if (fl4) {
            if (fl4->flowi4_mark && nla_put_u32(skb, RTA_MARK, fl4->flowi4_mark))
                goto nla_put_failure;
            if (fl4->flowi4_uid != INVALID_UID &&
                nla_put_u32(skb, RTA_UID, from_kuid_munged(current_user_ns(), fl4->flowi4_uid)))
                goto nla_put_failure;
            if (rt_is_input_route(rt) && nla_put_u32(skb, RTA_IIF, u32(fl4->flowi4_iif)))
                goto nla_put_failure;
        }
        if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, u32(rt->dst.route_error)) < 0)
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int fib_dump_info_fnhe(sk_buff* skb, netlink_callback* cb, u32 table_id, fib_info* fi, int* fa_index, int fa_start,
                       unsigned int flags)
{
    for (int i = 0; i < fib_info_num_path(fi); i++) {
        fib_nh_common* nhc = fib_info_nhc(fi, i);
        if (nhc->nhc_flags & RTNH_F_DEAD)
            continue;
        rcu_read_guard rcu;
        fnhe_hash_bucket* bucket = rcu_dereference(nhc->nhc_exceptions);
        if (!bucket)
            continue;
        // Only next hops with a device learn exceptions.
        struct net* net = dev_net(nhc->nhc_dev);
        int genid = atomic_read(&net_route(net)->fnhe_genid);
        for (unsigned b = 0; b < FNHE_HASH_SIZE; b++) {
            for (fib_nh_exception* fnhe = rcu_dereference(bucket[b].chain); fnhe;
                 fnhe = rcu_dereference(fnhe->fnhe_next)) {
                if (*fa_index < fa_start)
                    goto next;
                if (fnhe->fnhe_genid != genid)
                    goto next;
                if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires))
                    goto next;
                {
                    rtable* rt = rcu_dereference(fnhe->fnhe_rth_input);
                    if (!rt)
                        rt = rcu_dereference(fnhe->fnhe_rth_output);
                    if (!rt)
                        goto next;
                    int err = rt_fill_info(net, fnhe->fnhe_daddr, be32{}, rt, table_id, nullptr, skb,
                                           NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, flags);
                    if (err)
                        return err;
                }
            next:
                (*fa_index)++;
            }
        }
    }
    return 0;
}

namespace {

int inet_rtm_valid_getroute_req(sk_buff* skb, const nlmsghdr* nlh, nlattr** tb, netlink_ext_ack* extack)
{
    static constexpr rtm_getroute_rules rules = {
        .policy = rtm_ipv4_policy,
        .addr_bits = 32,
        .flags_ok = RTM_F_NOTIFY | RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH,
        .strict = nla_validate_strict,
        .bad_header = "ipv4: Invalid header for route get request",
        .bad_values = "ipv4: Invalid values in header for route get request",
        .bad_flags = "ipv4: Unsupported rtm_flags for route get request",
        .bad_len = "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4",
        .bad_attr = "ipv4: Unsupported attribute in route get request",
    };
    return rtm_valid_getroute_req(skb, nlh, tb, extack, rules);
}

// The one's-complement sum of the pseudo-header a TCP sender seeds the
// checksum field with.
u16 tcp_pseudo_sum(be32 src, be32 dst, u16 len)
{
    u32 s = be32_to_cpu(src), d = be32_to_cpu(dst);
    u32 sum = (s >> 16) + (s & 0xFFFF) + (d >> 16) + (d & 0xFFFF) + 6 + len;
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return u16(sum);
}

sk_buff* inet_rtm_getroute_build_skb(be32 src, be32 dst, u8 ip_proto, be16 sport, be16 dport)
{
    sk_buff* skb = alloc_skb(3840, GFP_KERNEL);
    if (!skb)
        return nullptr;
    skb->protocol = be16(cpu_to_be16(ETH_P_IP));
    skb_reserve(skb, 128);  // room for a link-layer header
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    auto* iph = static_cast<iphdr*>(skb_put(skb, sizeof(iphdr)));
    memset(iph, 0, sizeof(*iph));
    iph->version_ihl = 0x45;
    iph->protocol = ip_proto;
    iph->saddr = src;
    iph->daddr = dst;
    skb_set_transport_header(skb, int(skb->len));
    switch (ip_proto) {
    case 17: {
        auto* h = static_cast<u8*>(skb_put(skb, 8));
        memcpy(h, &sport, 2);
        memcpy(h + 2, &dport, 2);
        be16 len = be16(cpu_to_be16(8));
        memcpy(h + 4, &len, 2);
        h[6] = h[7] = 0;
        break;
    }
    case 6: {
        auto* h = static_cast<u8*>(skb_put(skb, 20));
        memset(h, 0, 20);
        memcpy(h, &sport, 2);
        memcpy(h + 2, &dport, 2);
        h[12] = 5 << 4;
        h[13] = 0x04;  // RST
        be16 check = be16(cpu_to_be16(tcp_pseudo_sum(src, dst, 20)));
        memcpy(h + 16, &check, 2);
        break;
    }
    case 1: {
        auto* h = static_cast<u8*>(skb_put(skb, 8));
        memset(h, 0, 8);
        h[0] = 8;
        break;
    }
    default:
        break;
    }
    return skb;
}

be32 nla_get_be32_or_zero(const nlattr* a)
{
    be32 v{};
    if (a)
        memcpy(&v, nla_data(a), 4);
    return v;
}

be16 nla_get_be16_or_zero(const nlattr* a)
{
    be16 v{};
    if (a)
        memcpy(&v, nla_data(a), 2);
    return v;
}

// The leaf alias that produced a FIB-match answer, for its hardware flags.
void fib_match_flags(const fib_result* res, fib_route_info* fri)
{
    if (!res->fa_head)
        return;
    fib_alias* fa;
    hlist_for_each_entry_rcu (fa, res->fa_head, fa_list) {
        u8 slen = u8(32 - fri->dst_len);
        if (fa->fa_slen == slen && fa->tb_id == fri->tb_id && fa->fa_dscp == fri->dscp &&
            fa->fa_info == res->fi && fa->fa_type == fri->type) {
            fri->offload = READ_ONCE(fa->offload);
            fri->trap = READ_ONCE(fa->trap);
            fri->offload_failed = READ_ONCE(fa->offload_failed);
            return;
        }
    }
}

}  // namespace

int inet_rtm_getroute(sk_buff* in_skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(in_skb->sk);
    nlattr* tb[RTA_MAX + 1] = {};
    int err = inet_rtm_valid_getroute_req(in_skb, nlh, tb, extack);
    if (err < 0)
        return err;
    const auto* rtm = static_cast<const rtmsg*>(nlmsg_data(nlh));
    be32 src = nla_get_be32_or_zero(tb[RTA_SRC]);
    be32 dst = nla_get_be32_or_zero(tb[RTA_DST]);
    int iif = tb[RTA_IIF] ? int(nla_get_u32(tb[RTA_IIF])) : 0;
    u32 mark = tb[RTA_MARK] ? nla_get_u32(tb[RTA_MARK]) : 0;
    kuid_t uid;
    if (tb[RTA_UID])
        uid = make_kuid(current_user_ns(), nla_get_u32(tb[RTA_UID]));
    else
        uid = iif ? INVALID_UID : current_uid();
    u8 ip_proto = 17;
    if (tb[RTA_IP_PROTO]) {
        err = rtm_getroute_parse_ip_proto(tb[RTA_IP_PROTO], &ip_proto, AF_INET, extack);
        if (err)
            return err;
    }
    be16 sport = nla_get_be16_or_zero(tb[RTA_SPORT]);
    be16 dport = nla_get_be16_or_zero(tb[RTA_DPORT]);

    sk_buff* skb = inet_rtm_getroute_build_skb(src, dst, ip_proto, sport, dport);
    if (!skb)
        return -ENOBUFS;

    ipv4_flow fl4 = {};
    fl4.daddr = dst;
    fl4.saddr = src;
    fl4.flowi4_tos = rtm->rtm_tos & 0x1C;
    fl4.flowi4_oif = tb[RTA_OIF] ? int(nla_get_u32(tb[RTA_OIF])) : 0;
    fl4.flowi4_mark = mark;
    fl4.flowi4_uid = uid;
    if (sport != be16{})
        fl4.fl4_sport = sport;
    if (dport != be16{})
        fl4.fl4_dport = dport;
    fl4.flowi4_proto = ip_proto;

    fib_result res = {};
    rtable* rt = nullptr;
    u32 table_id = RT_TABLE_MAIN;
    {
        rcu_read_guard rcu;
        if (iif) {
            net_device* dev = dev_get_by_index_rcu(net, iif);
            if (!dev) {
                err = -ENODEV;
                goto out_free;
            }
            fl4.flowi4_iif = iif;
            skb->dev = dev;
            skb->mark = mark;
            err = ip_route_input_rcu(skb, dst, src, rtm->rtm_tos & 0x1C, dev, &res);
            rt = skb_rtable(skb);
            if (err == 0 && rt->dst.route_error)
                err = -rt->dst.route_error;
        } else {
            fl4.flowi4_iif = 1;
            skb->dev = net->loopback_dev;
            rt = ip_route_output_key_hash_rcu(net, &fl4, &res, skb);
            err = 0;
            if (IS_ERR(rt))
                err = int(PTR_ERR(rt));
            else
                skb_dst_set(skb, &rt->dst);
        }
        if (err)
            goto out_free;
        if (rtm->rtm_flags & RTM_F_NOTIFY)
            rt->rt_flags |= ROUTE_NOTIFY;
        if (rtm->rtm_flags & RTM_F_LOOKUP_TABLE)
            table_id = res.table ? res.table->tb_id : 0;
        // The reply reuses the request's buffer; its control block keeps
        // the lookup's redirect mark for the fill.
        skb_trim(skb, 0);
        skb_reset_network_header(skb);
        skb_reset_transport_header(skb);
        skb_reset_mac_header(skb);
        if (rtm->rtm_flags & RTM_F_FIB_MATCH) {
            if (!res.fi) {
                err = fib_props[res.type].error;
                if (!err)
                    err = -EHOSTUNREACH;
                goto out_free;
            }
            fib_route_info fri = {};
            fri.fi = res.fi;
            fri.tb_id = table_id;
            fri.dst = res.prefix;
            fri.dst_len = res.prefixlen;
            fri.dscp = res.dscp;
            fri.type = u8(rt->rt_type);
            fib_match_flags(&res, &fri);
            err = fib_dump_info(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, RTM_NEWROUTE, &fri, 0);
        } else {
            err = rt_fill_info(net, dst, src, rt, table_id, &fl4, skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                               0);
        }
        if (err < 0)
            goto out_free;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);

out_free:
    kfree_skb(skb);
    return err;
}

// ---- Sysctls ----

int ip_rt_gc_thresh = -1;  // the IPv4 family operations' threshold
int ip_rt_max_size = 2147483647;
int ip_rt_gc_min_interval = 100 / 2;
int ip_rt_gc_interval = 60 * 100;
int ip_rt_gc_elasticity = 8;

namespace {

int ip_min_valid_pmtu = 68;

int ipv4_sysctl_rtcache_flush(ctl_table* table, int write, void*, size_t*, loff_t*)
{
    if (!write)
        return -EINVAL;
    auto* net = static_cast<struct net*>(table->extra1);
    rt_cache_flush(net);
    atomic_inc(&net_route(net)->fnhe_genid);
    return 0;
}

ctl_table ipv4_route_netns_table[] = {
    {.procname = "flush", .maxlen = sizeof(int), .mode = 0200, .type = 0, .proc_handler = ipv4_sysctl_rtcache_flush},
    {.procname = "min_pmtu",
     .maxlen = sizeof(int),
     .mode = 0644,
     .type = 0,
     .proc_handler = proc_dointvec_minmax,
     .extra1 = &ip_min_valid_pmtu},
    {.procname = "mtu_expires", .maxlen = sizeof(int), .mode = 0644, .type = 0, .proc_handler = proc_dointvec_jiffies},
    {.procname = "min_adv_mss", .maxlen = sizeof(int), .mode = 0644, .type = 0, .proc_handler = proc_dointvec},
};

ctl_table* ipv4_route_static_netns_table;

constexpr ctl_table route_int(const char* name, int* data, proc_handler_fn* handler)
{
    return {.procname = name, .data = data, .maxlen = sizeof(int), .mode = 0644, .type = 0, .proc_handler = handler};
}

ctl_table ipv4_route_global_table[] = {
    route_int("gc_thresh", &ip_rt_gc_thresh, proc_dointvec),
    route_int("max_size", &ip_rt_max_size, proc_dointvec),
    route_int("gc_min_interval", &ip_rt_gc_min_interval, proc_dointvec_jiffies),
    route_int("gc_min_interval_ms", &ip_rt_gc_min_interval, proc_dointvec_ms_jiffies),
    route_int("gc_timeout", &ip_rt_gc_timeout, proc_dointvec_jiffies),
    route_int("gc_interval", &ip_rt_gc_interval, proc_dointvec_jiffies),
    route_int("redirect_load", &ip_rt_redirect_load, proc_dointvec),
    route_int("redirect_number", &ip_rt_redirect_number, proc_dointvec),
    route_int("redirect_silence", &ip_rt_redirect_silence, proc_dointvec),
    route_int("error_cost", &ip_rt_error_cost, proc_dointvec),
    route_int("error_burst", &ip_rt_error_burst, proc_dointvec),
    route_int("gc_elasticity", &ip_rt_gc_elasticity, proc_dointvec),
};

void point_route_table(ctl_table* tbl, struct net* net)
{
    netns_route* nr = net_route(net);
    tbl[0].extra1 = net;
    tbl[1].data = &nr->ip_rt_min_pmtu;
    tbl[2].data = &nr->ip_rt_mtu_expires;
    tbl[3].data = &nr->ip_rt_min_advmss;
}

int sysctl_route_net_init(struct net* net)
{
    ctl_table* tbl = ipv4_route_netns_table;
    if (net != &init_net) {
        tbl = static_cast<ctl_table*>(kmemdup(ipv4_route_netns_table, sizeof(ipv4_route_netns_table), GFP_KERNEL));
        if (!tbl)
            return -ENOMEM;
    } else {
        ipv4_route_static_netns_table = tbl;
    }
    point_route_table(tbl, net);
    net_route(net)->route_hdr = register_net_sysctl_sz(net, "net/ipv4/route", tbl, 4);
    if (!net_route(net)->route_hdr) {
        if (tbl != ipv4_route_netns_table)
            kfree(tbl);
        return -ENOMEM;
    }
    net_route(net)->route_table = tbl;
    return 0;
}

void sysctl_route_net_exit(struct net* net)
{
    netns_route* nr = net_route(net);
    ctl_table* tbl = nr->route_table;
    unregister_net_sysctl_table(nr->route_hdr);
    BUG_ON(tbl == ipv4_route_netns_table);
    kfree(tbl);
}

// Route defaults of a new namespace.
void netns_ip_rt_init(struct net* net)
{
    netns_route* nr = net_route(net);
    nr->ip_rt_min_pmtu = IP_RT_MIN_PMTU_DEFAULT;
    nr->ip_rt_mtu_expires = 600 * 100;
    nr->ip_rt_min_advmss = 256;
}

// Route and exception generations start at 0; the device-address
// generation at a random value.
void rt_genid_init(struct net* net)
{
    netns_route* nr = net_route(net);
    atomic_set(&nr->rt_genid, 0);
    atomic_set(&nr->fnhe_genid, 0);
    atomic_set(&net->ipv4.dev_addr_genid, int(get_random_u32()));
}

int ipv4_inetpeer_init(struct net* net)
{
    netns_route* nr = net_route(net);
    nr->peers = static_cast<inet_peer_base*>(kmalloc(sizeof(inet_peer_base), GFP_KERNEL));
    if (!nr->peers)
        return -ENOMEM;
    inet_peer_base_init(nr->peers);
    return 0;
}

void ipv4_inetpeer_exit(struct net* net)
{
    netns_route* nr = net_route(net);
    if (nr->peers) {
        inetpeer_invalidate_tree(nr->peers);
        kfree(nr->peers);
        nr->peers = nullptr;
    }
}

int route_net_init(struct net* net)
{
    netns_ip_rt_init(net);
    rt_genid_init(net);
    int err = ipv4_inetpeer_init(net);
    if (err)
        return err;
    err = sysctl_route_net_init(net);
    if (err)
        ipv4_inetpeer_exit(net);
    return err;
}

void route_net_exit(struct net* net)
{
    sysctl_route_net_exit(net);
    ipv4_inetpeer_exit(net);
}

pernet_operations route_net_ops = {
    .list = {},
    .init = route_net_init,
    .exit = route_net_exit,
    .id = &route_net_id,
    .size = sizeof(netns_route),
};

}  // namespace

void ip_static_sysctl_init() { register_net_sysctl(&init_net, "net/ipv4/route", ipv4_route_global_table); }

// ---- Boot ----

namespace {

constexpr u32 IP_IDENTS_MIN = 2048;
constexpr u32 IP_IDENTS_MAX = 262144;

}  // namespace

int ip_rt_init()
{
    // One identification counter per 64 KiB of memory, a power of two.
    u64 mem = u64(totalram_pages()) * PAGE_SIZE;
    u32 entries = IP_IDENTS_MIN;
    while (entries < IP_IDENTS_MAX && u64(entries) * 2 * 65536 <= mem)
        entries *= 2;
    void* idents = kvzalloc(size_t(entries) * 8, GFP_KERNEL);
    if (!idents)
        panic("IP: failed to allocate ip_idents\n");
    get_random_bytes(idents, size_t(entries) * 4);
    ip_idents_init(idents, entries);

    INIT_LIST_HEAD(&uncached_routes.head);
    INIT_LIST_HEAD(&uncached_routes.quarantine);

    ip_rt_acct = static_cast<ip_rt_acct_record*>(kzalloc(256 * sizeof(ip_rt_acct_record), GFP_KERNEL));
    if (!ip_rt_acct)
        panic("IP: failed to allocate ip_rt_acct\n");

    kmem_cache* cache = kmem_cache_create("ip_dst_cache", sizeof(rtable), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    ipv4_route_dst_ops.cache = cache;
    ipv4_route_blackhole_ops.cache = cache;
    ipv4_route_dst_ops.counter = 0;
    ipv4_route_blackhole_ops.counter = 0;
    ipv4_route_dst_ops.gc_thresh = ~0u;
    ipv4_route_dst_ops.local_out = __ip_local_out;

    // The per-namespace state comes first: the address code and the FIB
    // flush cached routes from their own start-up on.
    int err = register_pernet_subsys(&route_net_ops);
    if (err)
        return err;
    // Every output route lookup passes the IPsec policy tables.
    err = xfrm_init();
    if (err)
        return err;
    xfrm4_init();
    devinet_init();
    ip_fib_init();
    rtnl_register(AF_INET, RTM_GETROUTE, inet_rtm_getroute, nullptr, RTNL_HANDLER_UNLOCKED);
    return 0;
}

namespace {

int ip_blackhole_start() { return inet_blackhole_dev_init(); }
late_initcall(ip_blackhole_start);

}  // namespace

}  // namespace orvek
