// Next-hop exceptions: what IPv4 learns about single destinations behind a
// next hop (a smaller path MTU from a fragmentation-needed report, a better
// first hop from a redirect), the reports that create them, the redirects
// this host sends, link failure, negative advice and identification values.
//
// Locking: readers walk exception chains under RCU; creation, removal,
// updates and binding hold fnhe_lock with bottom halves disabled, and
// records are freed after a grace period.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/inetdevice.h>
#include <orvek/inetpeer.h>
#include <orvek/inet.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/l3mdev.h>
#include <orvek/jiffies.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/siphash.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/xfrm_dst.h>

#include "route_internal.h"

namespace orvek {

constinit spinlock_t fnhe_lock = {};

int ip_rt_redirect_number = 9;
int ip_rt_redirect_load = 100 / 50;
int ip_rt_redirect_silence = (100 / 50) << (9 + 1);
int ip_rt_error_cost = 100;
int ip_rt_error_burst = 5 * 100;
int ip_rt_gc_timeout = 300 * 100;

namespace {

sip_key128 fnhe_hash_key;
bool fnhe_hash_key_set;

bool route_locked_mtu(const rtable* rt)
{
    return rt->rt_mtu_locked || (dst_metric_raw(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU));
}

void fnhe_free_rcu(rcu_head* head) { kfree(container_of(head, fib_nh_exception, rcu)); }

void release_fnhe_slot(rtable** slot)
{
    rtable* rt = *slot;
    if (!rt)
        return;
    rcu_assign_pointer(*slot, static_cast<rtable*>(nullptr));
    dst_dev_put(&rt->dst);
    dst_release(&rt->dst);
}

}  // namespace

void fill_route_from_fnhe(rtable* rt, const fib_nh_exception* fnhe)
{
    rt->rt_pmtu = fnhe->fnhe_pmtu & 0x7FFFFFFF;
    rt->rt_mtu_locked = fnhe->fnhe_mtu_locked;
    rt->dst.expiry = fnhe->fnhe_expires;
    if (fnhe->fnhe_gw != be32{}) {
        rt->rt_flags |= ROUTE_REDIRECTED;
        rt->rt_uses_gateway = 1;
        rt->rt_gw_family = 2;
        rt->rt_gw4 = fnhe->fnhe_gw;
    }
}

u32 fnhe_hashfun(be32 daddr)
{
    if (!fnhe_hash_key_set) {
        get_random_bytes(&fnhe_hash_key, sizeof(fnhe_hash_key));
        fnhe_hash_key_set = true;
    }
    u64 h = __siphash_unaligned(&daddr, sizeof(daddr), &fnhe_hash_key);
    u32 lo = u32(h), hi = u32(h >> 32);
    return ((lo ^ (hi * 0x61C88647u)) * 0x61C88647u) >> (32 - FNHE_HASH_SHIFT);
}

void fnhe_flush_routes(fib_nh_exception* fnhe)
{
    release_fnhe_slot(&fnhe->fnhe_rth_input);
    release_fnhe_slot(&fnhe->fnhe_rth_output);
}

void fnhe_remove_locked(fnhe_hash_bucket* hash, fib_nh_exception* fnhe)
{
    fnhe_hash_bucket* b = &hash[fnhe_hashfun(fnhe->fnhe_daddr)];
    fib_nh_exception** pp = &b->chain;
    while (*pp && *pp != fnhe)
        pp = &(*pp)->fnhe_next;
    if (!*pp)
        return;
    rcu_assign_pointer(*pp, fnhe->fnhe_next);
    fnhe->fnhe_daddr = be32{};
    fnhe_flush_routes(fnhe);
    call_rcu(&fnhe->rcu, fnhe_free_rcu);
}

fib_nh_exception* find_exception(fib_nh_common* nhc, be32 daddr)
{
    fnhe_hash_bucket* hash = rcu_dereference(nhc->nhc_exceptions);
    if (!hash)
        return nullptr;
    u32 hval = fnhe_hashfun(daddr);
    for (fib_nh_exception* fnhe = rcu_dereference(hash[hval].chain); fnhe;
         fnhe = rcu_dereference(fnhe->fnhe_next)) {
        if (fnhe->fnhe_daddr != daddr)
            continue;
        if (fnhe->fnhe_expires && time_after(jiffies, fnhe->fnhe_expires)) {
            route_bh_guard guard(&fnhe_lock);
            if (fnhe->fnhe_daddr == daddr)
                fnhe_remove_locked(hash, fnhe);
            return nullptr;
        }
        return fnhe;
    }
    return nullptr;
}

void update_or_create_fnhe(fib_nh_common* nhc, be32 daddr, be32 gw, u32 pmtu, bool lock, unsigned long expires)
{
    net* net = dev_net(nhc->nhc_dev);
    int genid = atomic_read(&net_route(net)->fnhe_genid);
    u32 hval = fnhe_hashfun(daddr);
    route_bh_guard guard(&fnhe_lock);
    fnhe_hash_bucket* hash = nhc->nhc_exceptions;
    if (!hash) {
        hash = static_cast<fnhe_hash_bucket*>(kzalloc(FNHE_HASH_SIZE * sizeof(*hash), GFP_ATOMIC));
        if (!hash)
            return;
        rcu_assign_pointer(nhc->nhc_exceptions, hash);
    }
    fnhe_hash_bucket* b = &hash[hval];
    int depth = 0;
    fib_nh_exception* fnhe = b->chain;
    for (; fnhe; fnhe = fnhe->fnhe_next) {
        if (fnhe->fnhe_daddr == daddr)
            break;
        depth++;
    }
    if (!expires)
        expires = 1;
    if (fnhe) {
        fnhe->fnhe_genid = genid;
        if (gw != be32{})
            fnhe->fnhe_gw = gw;
        if (pmtu) {
            fnhe->fnhe_pmtu = pmtu;
            fnhe->fnhe_mtu_locked = lock;
        }
        fnhe->fnhe_expires = expires;
        if (fnhe->fnhe_rth_input)
            fill_route_from_fnhe(fnhe->fnhe_rth_input, fnhe);
        if (fnhe->fnhe_rth_output)
            fill_route_from_fnhe(fnhe->fnhe_rth_output, fnhe);
    } else {
        // A random depth limit of 5 to 9 keeps a bucket short: the least
        // recently stamped records go first.
        u8 r;
        do {
            r = get_random_u8();
        } while (!r);
        int limit = FNHE_RECLAIM_DEPTH + ((5 * int(r)) >> 8);
        while (depth > limit) {
            fib_nh_exception* oldest = b->chain;
            for (fib_nh_exception* f = b->chain; f; f = f->fnhe_next)
                if (time_before(f->fnhe_stamp, oldest->fnhe_stamp))
                    oldest = f;
            fnhe_remove_locked(hash, oldest);
            depth--;
        }
        fnhe = static_cast<fib_nh_exception*>(kzalloc(sizeof(*fnhe), GFP_ATOMIC));
        if (!fnhe)
            return;
        fnhe->fnhe_next = b->chain;
        fnhe->fnhe_genid = genid;
        fnhe->fnhe_daddr = daddr;
        fnhe->fnhe_gw = gw;
        fnhe->fnhe_pmtu = pmtu;
        fnhe->fnhe_mtu_locked = lock;
        fnhe->fnhe_expires = expires;
        rcu_assign_pointer(b->chain, fnhe);
        // Holders of the next hop's entries revalidate and find the record.
        if (rtable* rt = READ_ONCE(nhc->nhc_rth_input))
            WRITE_ONCE(rt->dst.validity, s16(-2));
        if (nhc->nhc_pcpu_rth_output)
            if (rtable* rt = READ_ONCE(*nhc->nhc_pcpu_rth_output))
                WRITE_ONCE(rt->dst.validity, s16(-2));
    }
    fnhe->fnhe_stamp = jiffies;
}

void fnhe_update_pmtu(fib_nh_exception* fnhe, u32 new_mtu, u32 orig_mtu)
{
    if (fnhe->fnhe_mtu_locked) {
        if (new_mtu <= fnhe->fnhe_pmtu) {
            fnhe->fnhe_pmtu = new_mtu;
            fnhe->fnhe_mtu_locked = false;
        }
    } else if (new_mtu < fnhe->fnhe_pmtu || orig_mtu == fnhe->fnhe_pmtu) {
        fnhe->fnhe_pmtu = new_mtu;
    }
}

void fib_nhc_update_mtu(fib_nh_common* nhc, u32 new_mtu, u32 orig_mtu)
{
    route_bh_guard guard(&fnhe_lock);
    fnhe_hash_bucket* hash = nhc->nhc_exceptions;
    if (!hash)
        return;
    for (unsigned i = 0; i < FNHE_HASH_SIZE; i++)
        for (fib_nh_exception* f = hash[i].chain; f; f = f->fnhe_next)
            fnhe_update_pmtu(f, new_mtu, orig_mtu);
}

// ---- Path MTU ----

namespace {

void __build_flow_key(ipv4_flow* fl4, const struct net* net, const iphdr* iph, const sock* sk, int oif,
                            u8 tos, u8 proto, u32 mark)
{
    *fl4 = {};
    fl4->flowi4_iif = 1;
    fl4->daddr = iph->daddr;
    fl4->saddr = iph->saddr;
    if (sk) {
        const inet_sock* inet = inet_sk(sk);
        fl4->flowi4_oif = sk->sk_bound_dev_if;
        fl4->flowi4_mark = sk->sk_mark;
        fl4->flowi4_tos = u8(inet->tos & 0x1C);
        fl4->flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
        fl4->flowi4_proto = inet_test_bit(INET_FLAGS_HDRINCL, sk) ? 255 : u8(sk->sk_protocol);
        fl4->flowi4_uid = sk->sk_uid;
    } else {
        fl4->flowi4_oif = oif;
        fl4->flowi4_mark = mark;
        fl4->flowi4_tos = tos & 0x1C;
        fl4->flowi4_proto = proto;
        fl4->flowi4_uid = rt_net_root_uid(net);
    }
}

void build_sk_flow(ipv4_flow* fl4, const sock* sk)
{
    const inet_sock* inet = inet_sk(sk);
    *fl4 = {};
    fl4->flowi4_iif = 1;
    fl4->flowi4_oif = sk->sk_bound_dev_if;
    fl4->flowi4_mark = sk->sk_mark;
    fl4->flowi4_tos = u8(inet->tos & 0x1C);
    fl4->flowi4_scope = sock_flag(sk, SOCK_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    bool hdrincl = inet_test_bit(INET_FLAGS_HDRINCL, sk);
    fl4->flowi4_proto = hdrincl ? 255 : u8(sk->sk_protocol);
    if (inet_test_bit(INET_FLAGS_TRANSPARENT, sk) || hdrincl)
        fl4->flowi4_flags = FLOWI_FLAG_ANYSRC;
    fl4->flowi4_uid = sk->sk_uid;
    // A source-routed socket's packets go to the route's first hop.
    fl4->daddr = sk->sk_daddr;
    rcu_read_guard rcu;
    if (const ip_opts_rcu* opt = rcu_dereference(inet->inet_opt); opt && opt->opt.srr_off)
        fl4->daddr = opt->opt.first_hop;
    fl4->saddr = inet->inet_saddr;
}

// The IPv4 route a report about dst is learned on: an IPsec bundle or
// holding entry stands over the plain route at the end of its path, whose
// MTU is the one the report is about.
rtable* pmtu_route_of(dst_entry* dst)
{
    if (dst->bundle_state || (dst->dst_flags & DST_FLAG_XFRM_QUEUE))
        return dst_rtable(xfrm_dst_path(dst));
    return dst_rtable(dst);
}

}  // namespace

void __ip_rt_update_pmtu(rtable* rt, ipv4_flow* fl4, u32 mtu)
{
    if (route_locked_mtu(rt))
        return;
    u32 old_mtu = rt->dst.family_ops->mtu ? rt->dst.family_ops->mtu(&rt->dst) : 0;
    if (old_mtu < mtu)
        return;
    net* net = dev_net(rt->dst.device);
    netns_route* nr = net_route(net);
    bool lock = false;
    u32 min_pmtu = u32(READ_ONCE(nr->ip_rt_min_pmtu));
    if (mtu < min_pmtu) {
        lock = true;
        mtu = old_mtu < min_pmtu ? old_mtu : min_pmtu;
    }
    unsigned long expires = READ_ONCE(nr->ip_rt_mtu_expires);
    if (rt->rt_pmtu == mtu && !lock && time_before(jiffies, rt->dst.expiry - expires / 2))
        return;
    rcu_read_guard rcu;
    fib_result res = {};
    if (fib_lookup(net, fl4, &res, LOOKUP_F_NOREF))
        return;
    fib_select_path(net, &res, fl4, nullptr);
    unsigned long when = jiffies + expires;
    int npaths = fib_info_num_path(res.fi);
    if (npaths > 1) {
        for (int k = 0; k < npaths; k++)
            update_or_create_fnhe(fib_info_nhc(res.fi, k), fl4->daddr, be32{}, mtu, lock, when);
    } else {
        update_or_create_fnhe(res.nhc, fl4->daddr, be32{}, mtu, lock, when);
    }
}

void ip_rt_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu, bool confirm_neigh)
{
    (void)confirm_neigh;
    rtable* rt = dst_rtable(dst);
    ipv4_flow fl4;
    if (skb) {
        const iphdr* iph = ip_hdr(skb);
        int oif = skb->dev ? skb->dev->ifindex : 0;
        // A bridge or switch port is not where the route leaves.
        if (skb->dev && (skb->dev->priv_flags & (0x200 | 0x400)))
            oif = 0;
        __build_flow_key(&fl4, dev_net(dst->device), iph, sk, oif, iph->tos, iph->protocol, skb->mark);
    } else if (sk) {
        build_sk_flow(&fl4, sk);
    } else {
        return;
    }
    __ip_rt_update_pmtu(rt, &fl4, mtu);
}

void ipv4_update_pmtu(sk_buff* skb, struct net* net, u32 mtu, int oif, u8 protocol)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    u32 mark = READ_ONCE(net->ipv4.sysctl_fwmark_reflect) ? skb->mark : 0;
    ipv4_flow fl4;
    __build_flow_key(&fl4, net, iph, nullptr, oif, iph->tos, protocol, mark);
    rtable* rt = ip_route_output_key_hash(net, &fl4, nullptr);
    if (IS_ERR(rt))
        return;
    __ip_rt_update_pmtu(rt, &fl4, mtu);
    ip_rt_put(rt);
}

void ipv4_sk_update_pmtu(sk_buff* skb, sock* sk, u32 mtu)
{
    const inet_sock* inet = inet_sk(sk);
    if (inet->pmtudisc == 4 || inet->pmtudisc == 5)
        return;
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    net* net = sock_net(sk);
    auto* odst = static_cast<dst_entry*>(READ_ONCE(sk->sk_dst_cache));
    if (sock_owned_by_user(sk) || !odst) {
        ipv4_flow fl4;
        u32 mark = sk->sk_mark ? sk->sk_mark : (READ_ONCE(net->ipv4.sysctl_fwmark_reflect) ? skb->mark : 0);
        __build_flow_key(&fl4, net, iph, sk, 0, 0, 0, mark);
        fl4.flowi4_mark = mark;
        rtable* rt = ip_route_output_flow(net, &fl4, sk);
        if (!IS_ERR(rt)) {
            __ip_rt_update_pmtu(pmtu_route_of(&rt->dst), &fl4, mtu);
            ip_rt_put(rt);
        }
        return;
    }
    dst_hold(odst);
    ipv4_flow fl4;
    __build_flow_key(&fl4, net, iph, sk, 0, 0, 0, 0);
    rtable* rt = dst_rtable(odst);
    bool is_new = false;
    if (odst->validity && (!odst->family_ops->check || !odst->family_ops->check(odst, 0))) {
        rt = ip_route_output_flow(net, &fl4, sk);
        if (IS_ERR(rt))
            goto out;
        is_new = true;
    }
    __ip_rt_update_pmtu(pmtu_route_of(&rt->dst), &fl4, mtu);
    if (!dst_check(&rt->dst, 0)) {
        if (is_new)
            dst_release(&rt->dst);
        rt = ip_route_output_flow(net, &fl4, sk);
        if (IS_ERR(rt))
            goto out;
        is_new = true;
    }
    if (is_new) {
        sk_tx_queue_clear(sk);
        sk->sk_dst_pending_confirm = 0;
        auto* old = static_cast<dst_entry*>(sk->sk_dst_cache);
        WRITE_ONCE(sk->sk_dst_cache, static_cast<void*>(&rt->dst));
        dst_release(old);
    }
out:
    dst_release(odst);
}

// ---- Redirects ----

namespace {

bool ipv4_is_multicast_addr(be32 a) { return (be32_to_cpu(a) & 0xF0000000u) == 0xE0000000u; }

// The gateway field of the ICMP header at the packet's transport header.
be32 icmp_redirect_gateway(const sk_buff* skb)
{
    be32 gw;
    memcpy(&gw, skb_transport_header(skb) + 4, sizeof(gw));
    return gw;
}

u8 icmp_code_of(const sk_buff* skb) { return skb_transport_header(skb)[1]; }

void __ip_do_redirect(rtable* rt, sk_buff* skb, ipv4_flow* fl4, bool kill_route)
{
    be32 new_gw = icmp_redirect_gateway(skb);
    be32 old_gw = ip_hdr(skb)->saddr;
    net_device* dev = skb->dev;
    switch (icmp_code_of(skb) & 7) {
    case 0:
    case 1:
    case 2:
    case 3:
        break;
    default:
        return;
    }
    if (rt->rt_gw_family != 2 || rt->rt_gw4 != old_gw)
        return;
    in_device* in_dev = __in_dev_get_rcu(dev);
    if (!in_dev)
        return;
    net* net = dev_net(dev);
    bool reject = new_gw == old_gw || !IN_DEV_RX_REDIRECTS(in_dev) || ipv4_is_multicast_addr(new_gw) ||
                  ipv4_is_lbcast(new_gw) || new_gw == be32{};
    if (!reject) {
        if (!IN_DEV_SHARED_MEDIA(in_dev)) {
            if (!inet_addr_onlink(in_dev, new_gw, old_gw))
                reject = true;
            else if (IN_DEV_SEC_REDIRECTS(in_dev) && ip_fib_check_default(new_gw, dev))
                reject = true;
        } else if (inet_addr_type(net, new_gw) != RTN_UNICAST) {
            reject = true;
        }
    }
    if (reject) {
        if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
            const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
            pr_info("IPv4: Redirect from %pI4 on %s about %pI4 ignored\n  Advised path = %pI4 -> %pI4\n",
                    &old_gw, dev->name, &new_gw, &iph->saddr, &iph->daddr);
        }
        return;
    }
    neigh_table* tbl = neigh_tables[NEIGH_TBL_ARP];
    if (!tbl)
        return;
    neighbour* n = neigh_lookup(tbl, &new_gw, rt->dst.device);
    if (!n)
        n = neigh_create(tbl, &new_gw, rt->dst.device);
    if (IS_ERR_OR_NULL(n))
        return;
    if (!(READ_ONCE(n->state) & NUD_USABLE)) {
        neigh_use_entry(n, nullptr, true);
    } else {
        fib_result res = {};
        if (fib_lookup(net, fl4, &res, LOOKUP_F_NOREF) == 0) {
            fib_select_path(net, &res, fl4, skb);
            update_or_create_fnhe(res.nhc, fl4->daddr, new_gw, 0, false,
                                  jiffies + unsigned(READ_ONCE(ip_rt_gc_timeout)));
        }
        if (kill_route)
            WRITE_ONCE(rt->dst.validity, s16(-2));
        call_netevent_notifiers(1, n);
    }
    neigh_release(n);
}

}  // namespace

void ip_do_redirect(dst_entry* dst, sock* sk, sk_buff* skb)
{
    rtable* rt = dst_rtable(dst);
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    ipv4_flow fl4;
    __build_flow_key(&fl4, dev_net(skb->dev), iph, sk, skb->dev->ifindex, iph->tos, iph->protocol,
                           skb->mark);
    __ip_do_redirect(rt, skb, &fl4, true);
}

void ipv4_redirect(sk_buff* skb, struct net* net, int oif, u8 protocol)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    ipv4_flow fl4;
    __build_flow_key(&fl4, net, iph, nullptr, oif, iph->tos, protocol, 0);
    rtable* rt = ip_route_output_key_hash(net, &fl4, nullptr);
    if (IS_ERR(rt))
        return;
    __ip_do_redirect(rt, skb, &fl4, false);
    ip_rt_put(rt);
}

void ipv4_sk_redirect(sk_buff* skb, sock* sk)
{
    const iphdr* iph = reinterpret_cast<const iphdr*>(skb->data);
    net* net = sock_net(sk);
    ipv4_flow fl4;
    __build_flow_key(&fl4, net, iph, sk, 0, 0, 0, 0);
    rtable* rt = ip_route_output_flow(net, &fl4, sk);
    if (IS_ERR(rt))
        return;
    __ip_do_redirect(rt, skb, &fl4, false);
    ip_rt_put(rt);
}

void ip_rt_send_redirect(sk_buff* skb)
{
    rtable* rt = skb_rtable(skb);
    rcu_read_guard rcu;
    in_device* in_dev = __in_dev_get_rcu(rt->dst.device);
    if (!in_dev || !IN_DEV_TX_REDIRECTS(in_dev))
        return;
    bool log_martians = IN_DEV_LOG_MARTIANS(in_dev);
    net* net = dev_net(rt->dst.device);
    int vif = l3mdev_master_ifindex_rcu(rt->dst.device);
    inet_peer* peer = inet_getpeer_v4(net_route(net)->peers, ip_hdr(skb)->saddr, vif);
    if (!peer)
        return;
    be32 gw = rt->rt_gw_family == 2 ? rt->rt_gw4 : ip_hdr(skb)->daddr;
    unsigned long now = jiffies;
    if (time_after(now, peer->tokens_stamp + unsigned(ip_rt_redirect_silence))) {
        peer->tokens = 0;
        peer->redirects_sent = 0;
    }
    if (peer->redirects_sent >= u32(ip_rt_redirect_number)) {
        peer->tokens_stamp = now;
    } else if (peer->redirects_sent == 0 ||
               time_after(now, peer->tokens_stamp + (unsigned long)(ip_rt_redirect_load << peer->redirects_sent))) {
        __icmp_send(skb, 5, 1, gw, &IPCB(skb)->opt);
        peer->tokens_stamp = now;
        ++peer->redirects_sent;
        if (log_martians && peer->redirects_sent == u32(ip_rt_redirect_number) && net_ratelimit()) {
            const iphdr* iph = ip_hdr(skb);
            int iif = rt->rt_iif ? rt->rt_iif : skb->iif;
            pr_warn("IPv4: host %pI4/if%d ignores redirects for %pI4 to %pI4\n", &iph->saddr, iif, &iph->daddr,
                    &gw);
        }
    }
}

// ---- Link failure and negative advice ----

void ipv4_link_failure(sk_buff* skb)
{
    if (pskb_may_pull(skb, unsigned(skb_network_offset(skb)) + sizeof(iphdr))) {
        const iphdr* iph = ip_hdr(skb);
        if (iph_version(iph) == 4 && iph_ihl(iph) >= 5) {
            ip_opts opt = {};
            bool ok = true;
            if (iph_ihl(iph) > 5) {
                unsigned hlen = iph_ihl(iph) * 4;
                ok = pskb_may_pull(skb, unsigned(skb_network_offset(skb)) + hlen);
                if (ok) {
                    opt.opt_len = u8(hlen - sizeof(iphdr));
                    net_device* dev = skb->dev ? skb->dev : (skb_dst(skb) ? skb_dst(skb)->device : nullptr);
                    rcu_read_guard rcu;
                    ok = dev && __ip_options_compile(dev_net(dev), &opt, skb, nullptr) == 0;
                }
            }
            if (ok)
                __icmp_send(skb, 3, 1, be32{}, &opt);
        }
    }
    if (dst_entry* dst = skb_dst(skb)) {
        unsigned long now = jiffies ? jiffies : 1;
        if (!dst->expiry || time_after(dst->expiry, now))
            dst->expiry = now;
    }
}

void ipv4_negative_advice(sock* sk, dst_entry* dst)
{
    const rtable* rt = dst_rtable(dst);
    if (dst->validity > 0 || (rt->rt_flags & ROUTE_REDIRECTED) || dst->expiry) {
        sk_tx_queue_clear(sk);
        sk->sk_dst_pending_confirm = 0;
        auto* cached = static_cast<dst_entry*>(READ_ONCE(sk->sk_dst_cache));
        WRITE_ONCE(sk->sk_dst_cache, static_cast<void*>(nullptr));
        dst_release(cached);
    }
}

// ---- Neighbours ----

neighbour* ipv4_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr)
{
    const rtable* rt = dst_rtable(dst);
    net_device* dev = dst->device;
    be32 key;
    if (rt->rt_gw_family == 2)
        key = rt->rt_gw4;
    else if (rt->rt_gw_family == 10) {
        // An IPv6 gateway's entry is in the ND table, once IPv6 set it up.
        neigh_table* nd = neigh_tables[NEIGH_TBL_ND];
        if (!nd)
            return nullptr;
        neighbour* n = neigh_lookup(nd, &rt->rt_gw6, dev);
        if (n)
            return n;
        // Creation errors are the caller's to see, as for IPv4 gateways.
        return __neigh_create(nd, &rt->rt_gw6, dev, true);
    }
    else if (skb)
        key = ip_hdr(skb)->daddr;
    else
        memcpy(&key, daddr, sizeof(key));
    neigh_table* tbl = neigh_tables[NEIGH_TBL_ARP];
    if (!tbl)
        return nullptr;
    be32 lookup_key = (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) ? be32{} : key;
    neighbour* n = neigh_lookup(tbl, &lookup_key, dev);
    if (n)
        return n;
    n = __neigh_create(tbl, &key, dev, false);
    if (IS_ERR_OR_NULL(n))
        return n;
    if (!refcount_inc_not_zero(&n->refs))
        return nullptr;
    return n;
}

void ipv4_confirm_neigh(const dst_entry* dst, const void* daddr)
{
    const rtable* rt = dst_rtable(dst);
    neighbour* n = nullptr;
    if (rt->rt_gw_family == 10) {
        // An IPv6 gateway's entry is confirmed in the ND table.
        if (neigh_table* nd = neigh_tables[NEIGH_TBL_ND])
            n = neigh_lookup(nd, &rt->rt_gw6, dst->device);
    } else {
        be32 key;
        if (rt->rt_gw_family == 2) {
            key = rt->rt_gw4;
        } else {
            if (!daddr || (rt->rt_flags & (ROUTE_LOCAL | ROUTE_BROADCAST | ROUTE_MULTICAST)))
                return;
            memcpy(&key, daddr, sizeof(key));
        }
        if (neigh_table* tbl = neigh_tables[NEIGH_TBL_ARP])
            n = neigh_lookup(tbl, &key, dst->device);
    }
    if (!n)
        return;
    unsigned long now = jiffies;
    if (READ_ONCE(n->confirmed_at) != now)
        WRITE_ONCE(n->confirmed_at, now);
    neigh_release(n);
}

// ---- Identification values ----

namespace {

atomic_t* ip_idents;
u32* ip_tstamps;
u32 ip_idents_mask;

}  // namespace

void ip_idents_init(void* table, u32 entries)
{
    ip_idents = static_cast<atomic_t*>(table);
    ip_tstamps = reinterpret_cast<u32*>(ip_idents + entries);
    ip_idents_mask = entries - 1;
}

void __ip_select_ident(struct net* net, iphdr* iph, int segs)
{
    netns_route* nr = net_route(net);
    if (!nr->ip_id_key.key[0] && !nr->ip_id_key.key[1])
        get_random_bytes(&nr->ip_id_key, sizeof(nr->ip_id_key));
    u32 hash = u32(siphash_3u32(u32(iph->daddr), u32(iph->saddr), iph->protocol, &nr->ip_id_key));
    u32 bucket = hash & ip_idents_mask;
    u32* p_tstamp = ip_tstamps + bucket;
    atomic_t* p_id = ip_idents + bucket;
    u32 old = READ_ONCE(*p_tstamp);
    u32 now = u32(jiffies);
    u32 delta = 0;
    if (old != now && try_cmpxchg(p_tstamp, &old, now))
        delta = get_random_u32_below(now - old);
    u32 id = u32(atomic_add_return(segs + int(delta), p_id)) - u32(segs);
    iph->id = be16(cpu_to_be16(u16(id)));
}

}  // namespace orvek
