// Shared route attributes: fib_info records with their inline nexthops,
// built and validated from a route request, shared through a content hash,
// found by preferred source and by device, and released when the last route
// using them goes.
//
// Locking: creation and release run under the RTNL; the hash links are also
// changed under fib_info_lock with bottom halves off, because nexthop event
// code walks the device hash from softirq context. Lookups read fib_infos
// under RCU; the dead mark is written once.
#include <orvek/byteorder.h>
#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_fib.h>
#include <orvek/ip_fib.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/nexthop.h>
#include <orvek/route.h>
#include <orvek/route_abi.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/percpu_alloc.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rtnetlink.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>
#include <orvek/tcp.h>
#include <orvek/vmalloc.h>

#include "fib_lookup.h"

namespace orvek {

constinit const fib_prop fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},           // unspecified
    {0, RT_SCOPE_UNIVERSE},          // unicast
    {0, RT_SCOPE_HOST},              // local
    {0, RT_SCOPE_LINK},              // broadcast
    {0, RT_SCOPE_LINK},              // anycast
    {0, RT_SCOPE_UNIVERSE},          // multicast
    {-EINVAL, RT_SCOPE_UNIVERSE},    // blackhole
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},  // unreachable
    {-EACCES, RT_SCOPE_UNIVERSE},    // prohibit
    {-EAGAIN, RT_SCOPE_UNIVERSE},    // throw
    {-EINVAL, RT_SCOPE_NOWHERE},     // nat
    {-EINVAL, RT_SCOPE_NOWHERE},     // external resolve
    {-EACCES, RT_SCOPE_UNIVERSE},    // policy reject
};

namespace {

constinit spinlock_t fib_info_lock = {};
hlist_head* fib_info_hash;
hlist_head* fib_info_laddrhash;
unsigned int fib_info_hash_size;
unsigned int fib_info_hash_bits;
unsigned int fib_info_cnt;
constinit hlist_head fib_info_devhash[DEVINDEX_HASHSIZE] = {};

// The FIB info lock with bottom halves off for the scope.
class fib_info_lock_guard {
public:
    fib_info_lock_guard() { spin_lock_bh(&fib_info_lock); }
    ~fib_info_lock_guard() { spin_unlock_bh(&fib_info_lock); }
    fib_info_lock_guard(const fib_info_lock_guard&) = delete;
    fib_info_lock_guard& operator=(const fib_info_lock_guard&) = delete;
};

unsigned int fib_info_hashfn_1(int init_val, u8 protocol, u8 scope, u32 prefsrc, u32 priority)
{
    unsigned int val = unsigned(init_val);
    val ^= (unsigned(protocol) << 8) | scope;
    val ^= prefsrc;
    val ^= priority;
    return val;
}

unsigned int fib_info_hashfn_result(unsigned int val)
{
    unsigned int mask = fib_info_hash_size - 1;
    return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

unsigned int fib_info_hashfn(const fib_info* fi)
{
    unsigned int val = fib_info_hashfn_1(fi->fib_nhs, fi->fib_protocol, fi->fib_scope,
                                         u32(fi->fib_prefsrc), fi->fib_priority);
    if (fi->nh) {
        val ^= fib_hash_32(fi->nh->id, 8);
    } else {
        for (int i = 0; i < fi->fib_nhs; i++)
            val ^= fib_hash_32(u32(fi->fib_nhv[i].nh_common.nhc_oif), 8);
    }
    return fib_info_hashfn_result(val);
}

hlist_head* fib_info_laddrhash_bucket(const struct net* net, be32 val)
{
    u32 slot = fib_hash_32(u32(val) ^ net->hash_mix, fib_info_hash_bits);
    return &fib_info_laddrhash[slot];
}

bool nh_comp(const fib_info* fi, const fib_info* ofi)
{
    if (fi->nh || ofi->nh)
        return fi->nh == ofi->nh;
    for (int i = 0; i < fi->fib_nhs; i++) {
        const fib_nh* nh = &fi->fib_nhv[i];
        const fib_nh* onh = &ofi->fib_nhv[i];
        const fib_nh_common& a = nh->nh_common;
        const fib_nh_common& b = onh->nh_common;
        if (a.nhc_oif != b.nhc_oif || a.nhc_gw_family != b.nhc_gw_family || a.nhc_scope != b.nhc_scope ||
            a.nhc_weight != b.nhc_weight || nh->nh_tclassid != onh->nh_tclassid ||
            lwtunnel_cmp_encap(a.nhc_lwtstate, b.nhc_lwtstate) ||
            ((a.nhc_flags ^ b.nhc_flags) & ~RTNH_COMPARE_MASK))
            return false;
        if (a.nhc_gw_family == 2 && a.nhc_gw.ipv4 != b.nhc_gw.ipv4)
            return false;
        if (a.nhc_gw_family == 10 && memcmp(&a.nhc_gw.ipv6, &b.nhc_gw.ipv6, sizeof(in6_addr)))
            return false;
    }
    return true;
}

fib_info* fib_find_info(const fib_info* nfi)
{
    unsigned int hash = fib_info_hashfn(nfi);
    fib_info* fi;
    hlist_for_each_entry (fi, &fib_info_hash[hash], fib_hash) {
        if (fi->fib_net != nfi->fib_net || fi->fib_nhs != nfi->fib_nhs)
            continue;
        if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
            nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
            nfi->fib_type == fi->fib_type && nfi->fib_tb_id == fi->fib_tb_id &&
            memcmp(nfi->fib_metrics->metrics, fi->fib_metrics->metrics, sizeof(u32) * RTAX_MAX) == 0 &&
            !((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_COMPARE_MASK) && nh_comp(fi, nfi))
            return fi;
    }
    return nullptr;
}

// A linked fib_info of a route through nexthop object nh_id with the
// request's attributes, or null. Only one without metrics of its own
// qualifies: the request has none either.
fib_info* fib_find_nh_info(const fib_config* cfg)
{
    if (!fib_info_hash_size)
        return nullptr;
    unsigned int hash = fib_info_hashfn_1(0, cfg->fc_protocol, cfg->fc_scope, u32(cfg->fc_prefsrc),
                                          cfg->fc_priority);
    hash = fib_info_hashfn_result(hash ^ fib_hash_32(cfg->fc_nh_id, 8));
    fib_info* fi;
    hlist_for_each_entry (fi, &fib_info_hash[hash], fib_hash) {
        if (fi->fib_net == cfg->fc_nlinfo.nl_net && fi->nh && fi->nh->id == cfg->fc_nh_id &&
            fi->fib_protocol == cfg->fc_protocol && fi->fib_scope == cfg->fc_scope &&
            fi->fib_prefsrc == cfg->fc_prefsrc && fi->fib_priority == cfg->fc_priority &&
            fi->fib_type == cfg->fc_type && fi->fib_tb_id == cfg->fc_table &&
            !((fi->fib_flags ^ cfg->fc_flags) & ~RTNH_COMPARE_MASK) && fi->fib_metrics == &default_metrics)
            return fi;
    }
    return nullptr;
}

hlist_head* fib_info_hash_alloc(unsigned int bytes) { return static_cast<hlist_head*>(kvzalloc(bytes, GFP_KERNEL)); }

void fib_info_hash_move(hlist_head* new_info_hash, hlist_head* new_laddrhash, unsigned int new_size)
{
    hlist_head* old_info_hash;
    hlist_head* old_laddrhash;
    unsigned int old_size = fib_info_hash_size;
    {
        fib_info_lock_guard guard;
        old_info_hash = fib_info_hash;
        old_laddrhash = fib_info_laddrhash;
        fib_info_hash_size = new_size;
        fib_info_hash_bits = unsigned(__builtin_ctz(new_size));
        fib_info_hash = new_info_hash;
        fib_info_laddrhash = new_laddrhash;
        for (unsigned int i = 0; i < old_size; i++) {
            hlist_head* head = &old_info_hash[i];
            hlist_node* n;
            fib_info* fi;
            hlist_for_each_entry_safe (fi, n, head, fib_hash) {
                hlist_del(&fi->fib_hash);
                hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
            }
        }
        for (unsigned int i = 0; i < old_size; i++) {
            hlist_head* lhead = &old_laddrhash[i];
            hlist_node* n;
            fib_info* fi;
            hlist_for_each_entry_safe (fi, n, lhead, fib_lhash) {
                hlist_del(&fi->fib_lhash);
                hlist_add_head(&fi->fib_lhash, fib_info_laddrhash_bucket(fi->fib_net, fi->fib_prefsrc));
            }
        }
    }
    kvfree(old_info_hash);
    kvfree(old_laddrhash);
}

void fib_info_grow_hashes()
{
    if (fib_info_cnt < fib_info_hash_size)
        return;
    unsigned int new_size = fib_info_hash_size ? fib_info_hash_size << 1 : 16;
    unsigned int bytes = new_size * unsigned(sizeof(hlist_head));
    hlist_head* new_info_hash = fib_info_hash_alloc(bytes);
    hlist_head* new_laddrhash = fib_info_hash_alloc(bytes);
    if (!new_info_hash || !new_laddrhash) {
        kvfree(new_info_hash);
        kvfree(new_laddrhash);
        return;
    }
    fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
}

void free_fib_info_rcu(rcu_head* head)
{
    fib_info* fi = container_of(head, fib_info, rcu);
    if (fi->nh)
        nexthop_put(fi->nh);
    for (int i = 0; i < fi->fib_nhs; i++)
        fib_nh_release(fi->fib_net, &fi->fib_nhv[i]);
    ip_fib_metrics_put(fi->fib_metrics);
    kfree(fi);
}

// Counts the entries of a multipath attribute, or 0 when bytes are left.
int fib_count_nexthops(const rtnexthop* rtnh, int remaining, netlink_ext_ack* extack)
{
    int nhs = 0;
    while (rtnh_ok(rtnh, remaining)) {
        nhs++;
        rtnh = rtnh_next(rtnh, &remaining);
    }
    if (remaining > 0) {
        nl_set_err_msg(extack, "Invalid nexthop configuration - extra data after nexthops");
        nhs = 0;
    }
    return nhs;
}

const nlattr* nla_find_in(const rtnexthop* rtnh, int type)
{
    int attrlen = rtnh->rtnh_len - int(sizeof(*rtnh));
    return attrlen > 0 ? nla_find(const_cast<nlattr*>(rtnh_attrs(rtnh)), attrlen, type) : nullptr;
}

int fib_gw_from_attr(be32* gw, const nlattr* nla, netlink_ext_ack* extack)
{
    if (nla_len(nla) < 4) {
        nl_set_err_msg_attr(extack, nla, "Invalid IPv4 address in RTA_GATEWAY");
        return -EINVAL;
    }
    memcpy(gw, nla_data(nla), 4);
    return 0;
}

// Decodes an RTA_VIA payload into cfg's gateway.
int fib_gw_from_via_impl(fib_config* cfg, const nlattr* nla, netlink_ext_ack* extack)
{
    int alen = nla_len(nla);
    if (alen < int(offsetof(rtvia, rtvia_addr))) {
        nl_set_err_msg(extack, "Invalid attribute length for RTA_VIA");
        return -EINVAL;
    }
    const auto* via = static_cast<const rtvia*>(nla_data(nla));
    alen -= int(offsetof(rtvia, rtvia_addr));
    switch (via->rtvia_family) {
    case 2:
        if (alen != 4) {
            nl_set_err_msg(extack, "Invalid IPv4 address in RTA_VIA");
            return -EINVAL;
        }
        cfg->fc_gw_family = 2;
        memcpy(&cfg->fc_gw4, via->rtvia_addr, 4);
        return 0;
    case 10:
        if (alen != 16) {
            nl_set_err_msg(extack, "Invalid IPv6 address in RTA_VIA");
            return -EINVAL;
        }
        cfg->fc_gw_family = 10;
        memcpy(&cfg->fc_gw6, via->rtvia_addr, 16);
        return 0;
    }
    nl_set_err_msg(extack, "Unsupported address family in RTA_VIA");
    return -EINVAL;
}

int fib_get_nhs(fib_info* fi, const rtnexthop* rtnh, int remaining, fib_config* cfg, netlink_ext_ack* extack)
{
    net* net = fi->fib_net;
    fib_nh* nh = nullptr;
    for (int i = 0; i < fi->fib_nhs; i++) {
        nh = &fi->fib_nhv[i];
        if (!rtnh_ok(rtnh, remaining)) {
            nl_set_err_msg(extack, "Invalid nexthop configuration - extra data after nexthop");
            return -EINVAL;
        }
        if (rtnh->rtnh_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
            nl_set_err_msg(extack, "Invalid flags for nexthop - can not contain DEAD or LINKDOWN");
            return -EINVAL;
        }
        fib_config fib_cfg = {};
        fib_cfg.fc_flags = (cfg->fc_flags & ~0xFFu) | rtnh->rtnh_flags;
        fib_cfg.fc_oif = rtnh->rtnh_ifindex;
        const nlattr* nla = nla_find_in(rtnh, RTA_GATEWAY);
        const nlattr* nlav = nla_find_in(rtnh, RTA_VIA);
        if (nla && nlav) {
            nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
            return -EINVAL;
        }
        int err;
        if (nla) {
            err = fib_gw_from_attr(&fib_cfg.fc_gw4, nla, extack);
            if (err)
                return err;
            if (u32(fib_cfg.fc_gw4))
                fib_cfg.fc_gw_family = 2;
        } else if (nlav) {
            err = fib_gw_from_via_impl(&fib_cfg, nlav, extack);
            if (err)
                return err;
        }
        nla = nla_find_in(rtnh, RTA_FLOW);
        if (nla) {
            if (nla_len(nla) < 4) {
                nl_set_err_msg(extack, "Invalid RTA_FLOW");
                return -EINVAL;
            }
            fib_cfg.fc_flow = nla_get_u32(nla);
        }
        fib_cfg.fc_encap = nla_find_in(rtnh, RTA_ENCAP);
        nla = nla_find_in(rtnh, RTA_ENCAP_TYPE);
        if (nla)
            fib_cfg.fc_encap_type = nla_get_u16(nla);
        err = fib_nh_init(net, nh, &fib_cfg, rtnh->rtnh_hops + 1, extack);
        if (err)
            return err;
        rtnh = rtnh_next(rtnh, &remaining);
    }
    nh = &fi->fib_nhv[0];
    if (cfg->fc_oif && nh->nh_common.nhc_oif != cfg->fc_oif) {
        nl_set_err_msg(extack, "Nexthop device index does not match RTA_OIF");
        return -EINVAL;
    }
    if (cfg->fc_gw_family) {
        const fib_nh_common& c = nh->nh_common;
        if (cfg->fc_gw_family != c.nhc_gw_family ||
            (cfg->fc_gw_family == 2 && c.nhc_gw.ipv4 != cfg->fc_gw4) ||
            (cfg->fc_gw_family == 10 && memcmp(&c.nhc_gw.ipv6, &cfg->fc_gw6, sizeof(in6_addr)))) {
            nl_set_err_msg(extack, "Nexthop gateway does not match RTA_GATEWAY or RTA_VIA");
            return -EINVAL;
        }
    }
    if (cfg->fc_flow && nh->nh_tclassid != cfg->fc_flow) {
        nl_set_err_msg(extack, "Nexthop class id does not match RTA_FLOW");
        return -EINVAL;
    }
    return 0;
}

int fib_check_nh_v4_gw(struct net* net, fib_nh* nh, u32 table, u8 scope, netlink_ext_ack* extack)
{
    fib_nh_common* nhc = &nh->nh_common;
    net_device* dev;
    if (nhc->nhc_flags & RTNH_F_ONLINK) {
        if (scope >= RT_SCOPE_LINK) {
            nl_set_err_msg(extack, "Nexthop has invalid scope");
            return -EINVAL;
        }
        dev = __dev_get_by_index(net, nhc->nhc_oif);
        if (!dev) {
            nl_set_err_msg(extack, "Nexthop device required for onlink");
            return -ENODEV;
        }
        if (!(dev->flags & IFF_UP)) {
            nl_set_err_msg(extack, "Nexthop device is not up");
            return -ENETDOWN;
        }
        if (inet_addr_type_dev_table(net, dev, nhc->nhc_gw.ipv4) != RTN_UNICAST) {
            nl_set_err_msg(extack, "Nexthop has invalid gateway");
            return -EINVAL;
        }
        if (!netif_carrier_ok(dev))
            nhc->nhc_flags |= RTNH_F_LINKDOWN;
        nhc->nhc_dev = dev;
        dev_hold(dev);
        nhc->nhc_scope = RT_SCOPE_LINK;
        return 0;
    }

    ipv4_flow fl4 = {};
    fl4.daddr = nhc->nhc_gw.ipv4;
    fl4.flowi4_scope = u8(scope + 1 > RT_SCOPE_LINK ? scope + 1 : RT_SCOPE_LINK);
    fl4.flowi4_oif = nhc->nhc_oif;
    fl4.flowi4_iif = 1;
    fib_result res = {};
    int err = -EAGAIN;
    rcu_read_guard rcu;
    if (table && table != RT_TABLE_MAIN) {
        fib_table* tbl = fib_get_table(net, table);
        if (tbl)
            err = fib_table_lookup(tbl, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE | LOOKUP_F_NOREF);
    }
    if (err)
        err = fib_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE | LOOKUP_F_NOREF);
    if (err) {
        nl_set_err_msg(extack, "Nexthop has invalid gateway");
        return err;
    }
    if (res.type != RTN_UNICAST && res.type != RTN_LOCAL) {
        nl_set_err_msg(extack, "Nexthop has invalid gateway");
        return -EINVAL;
    }
    nhc->nhc_scope = res.scope;
    nhc->nhc_oif = res.nhc->nhc_oif;
    dev = res.nhc->nhc_dev;
    nhc->nhc_dev = dev;
    if (!dev) {
        nl_set_err_msg(extack, "No egress device for nexthop gateway");
        return -EINVAL;
    }
    dev_hold(dev);
    if (!netif_carrier_ok(dev))
        nhc->nhc_flags |= RTNH_F_LINKDOWN;
    return (dev->flags & IFF_UP) ? 0 : -ENETDOWN;
}

int fib_check_nh_nongw(struct net* net, fib_nh* nh, netlink_ext_ack* extack)
{
    fib_nh_common* nhc = &nh->nh_common;
    if (nhc->nhc_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK)) {
        nl_set_err_msg(extack, "Invalid flags for nexthop - PERVASIVE and ONLINK can not be set");
        return -EINVAL;
    }
    in_device* in_dev = inetdev_by_index(net, nhc->nhc_oif);
    if (!in_dev)
        return -ENODEV;
    net_device* dev = in_dev->dev;
    if (!(dev->flags & IFF_UP)) {
        nl_set_err_msg(extack, "Device for nexthop is not up");
        return -ENETDOWN;
    }
    nhc->nhc_dev = dev;
    dev_hold(dev);
    nhc->nhc_scope = RT_SCOPE_HOST;
    if (!netif_carrier_ok(dev))
        nhc->nhc_flags |= RTNH_F_LINKDOWN;
    return 0;
}

bool fib_valid_prefsrc(fib_config* cfg, be32 fib_prefsrc)
{
    u32 tb_id = cfg->fc_table;
    if (cfg->fc_type != RTN_LOCAL || !u32(cfg->fc_dst) || fib_prefsrc != cfg->fc_dst) {
        if (tb_id == RT_TABLE_MAIN)
            tb_id = RT_TABLE_LOCAL;
        unsigned int rc = inet_addr_type_table(cfg->fc_nlinfo.nl_net, fib_prefsrc, tb_id);
        if (rc != RTN_LOCAL && tb_id != RT_TABLE_LOCAL)
            rc = inet_addr_type_table(cfg->fc_nlinfo.nl_net, fib_prefsrc, RT_TABLE_LOCAL);
        if (rc != RTN_LOCAL)
            return false;
    }
    return true;
}

// Marks a half-built fib_info dead and frees it after a grace period.
void fib_info_discard(fib_info* fi)
{
    fi->fib_dead = 1;
    free_fib_info(fi);
}

}  // namespace

int fib_info_sync_prefsrc(struct net* net, u32 tb_id, be32 local)
{
    if (!fib_info_laddrhash || !u32(local))
        return 0;
    int ret = 0;
    hlist_head* head = fib_info_laddrhash_bucket(net, local);
    fib_info* fi;
    hlist_for_each_entry (fi, head, fib_lhash) {
        if (fi->fib_net != net || fi->fib_tb_id != tb_id || fi->fib_prefsrc != local)
            continue;
        fi->fib_flags |= RTNH_F_DEAD;
        fi->pfsrc_removed = true;
        ret++;
    }
    return ret;
}

int fib_gw_from_via(fib_config* cfg, const nlattr* nla, netlink_ext_ack* extack)
{
    return fib_gw_from_via_impl(cfg, nla, extack);
}

hlist_head* fib_info_devhash_bucket(const net_device* dev)
{
    u32 val = u32(dev->ifindex) ^ dev_net(dev)->hash_mix;
    return &fib_info_devhash[fib_hash_32(val, DEVINDEX_HASHBITS)];
}

int fib_info_num_path(const fib_info* fi)
{
    if (fi->nh)
        return nexthop_num_path(fi->nh);
    return fi->fib_nhs;
}

fib_nh_common* fib_info_nhc(fib_info* fi, int nhsel)
{
    if (fi->nh)
        return nexthop_fib_nhc(fi->nh, nhsel);
    return &fi->fib_nhv[nhsel].nh_common;
}

void free_fib_info(fib_info* fi)
{
    if (!fi->fib_dead) {
        pr_warn("Freeing alive fib_info %p\n", static_cast<void*>(fi));
        return;
    }
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

void fib_release_info(fib_info* fi)
{
    {
        fib_info_lock_guard guard;
        if (fi && refcount_dec_and_test(&fi->fib_treeref)) {
            hlist_del(&fi->fib_hash);
            fib_info_cnt--;
            if (u32(fi->fib_prefsrc))
                hlist_del(&fi->fib_lhash);
            if (fi->nh) {
                list_del(&fi->nh_list);
            } else {
                for (int i = 0; i < fi->fib_nhs; i++) {
                    if (fi->fib_nhv[i].nh_common.nhc_dev)
                        hlist_del_rcu(&fi->fib_nhv[i].nh_hash);
                }
            }
            WRITE_ONCE(fi->fib_dead, u8(1));
        } else {
            return;
        }
    }
    fib_info_put(fi);
}

int fib_nh_common_init(struct net* net, fib_nh_common* nhc, const nlattr* encap, u16 encap_type, void* cfg,
                       gfp_t gfp_flags, netlink_ext_ack* extack)
{
    (void)gfp_flags;
    nhc->nhc_pcpu_rth_output = static_cast<rtable**>(__alloc_percpu(sizeof(rtable*), alignof(rtable*)));
    if (!nhc->nhc_pcpu_rth_output)
        return -ENOMEM;
    if (encap) {
        if (encap_type == 0) {
            nl_set_err_msg(extack, "LWT encap type not specified");
            free_percpu(nhc->nhc_pcpu_rth_output);
            nhc->nhc_pcpu_rth_output = nullptr;
            return -EINVAL;
        }
        lwtunnel_state* lwtstate = nullptr;
        int err = lwtunnel_build_state(net, encap_type, const_cast<nlattr*>(encap), nhc->nhc_family, cfg,
                                       &lwtstate, extack);
        if (err) {
            free_percpu(nhc->nhc_pcpu_rth_output);
            nhc->nhc_pcpu_rth_output = nullptr;
            return err;
        }
        nhc->nhc_lwtstate = lwtstate_get(lwtstate);
    }
    return 0;
}

void fib_nh_common_release(fib_nh_common* nhc)
{
    if (nhc->nhc_dev)
        dev_put(nhc->nhc_dev);
    nhc->nhc_dev = nullptr;
    lwtstate_put(nhc->nhc_lwtstate);
    nhc->nhc_lwtstate = nullptr;
    fib_nhc_release_routes(nhc);
    if (nhc->nhc_pcpu_rth_output)
        free_percpu(nhc->nhc_pcpu_rth_output);
    nhc->nhc_pcpu_rth_output = nullptr;
}

int fib_nh_init(struct net* net, fib_nh* nh, const fib_config* cfg, int nh_weight, netlink_ext_ack* extack)
{
    nh->nh_common.nhc_family = 2;
    int err = fib_nh_common_init(net, &nh->nh_common, cfg->fc_encap, cfg->fc_encap_type,
                                 const_cast<fib_config*>(cfg), GFP_KERNEL, extack);
    if (err)
        return err;
    nh->nh_common.nhc_oif = cfg->fc_oif;
    nh->nh_common.nhc_gw_family = cfg->fc_gw_family;
    if (cfg->fc_gw_family == 2)
        nh->nh_common.nhc_gw.ipv4 = cfg->fc_gw4;
    else if (cfg->fc_gw_family == 10)
        nh->nh_common.nhc_gw.ipv6 = cfg->fc_gw6;
    nh->nh_common.nhc_flags = u8(cfg->fc_flags);
    nh->nh_tclassid = cfg->fc_flow;
    if (nh->nh_tclassid)
        net_fib(net)->fib_num_tclassid_users++;
    nh->nh_common.nhc_weight = nh_weight;
    return 0;
}

void fib_nh_release(struct net* net, fib_nh* nh)
{
    if (nh->nh_tclassid)
        net_fib(net)->fib_num_tclassid_users--;
    fib_nh_common_release(&nh->nh_common);
}

namespace {

// An IPv6 gateway is checked by the IPv6 layer, on a nexthop of its own that only lends the
// device: the route keeps the device, a link-scope nexthop.
int fib_check_nh_v6_gw(struct net* net, fib_nh* nh, u32 table, netlink_ext_ack* extack)
{
    fib6_config cfg = {};
    cfg.fc_table = table;
    cfg.fc_flags = nh->nh_common.nhc_flags | RTF_GATEWAY;
    cfg.fc_ifindex = nh->nh_common.nhc_oif;
    cfg.fc_gateway = nh->nh_common.nhc_gw.ipv6;
    cfg.fc_nlinfo.nl_net = net;
    fib6_nh fib6_nh = {};
    int err = ipv6_stub->fib6_nh_init(net, &fib6_nh, &cfg, GFP_KERNEL, extack);
    if (!err) {
        net_device* dev = fib6_nh.nh_common.nhc_dev;
        dev_hold(dev);
        nh->nh_common.nhc_dev = dev;
        nh->nh_common.nhc_oif = dev->ifindex;
        nh->nh_common.nhc_scope = RT_SCOPE_LINK;
        ipv6_stub->fib6_nh_release(&fib6_nh);
    }
    return err;
}

}  // namespace

int fib_check_nh(struct net* net, fib_nh* nh, u32 table, u8 scope, netlink_ext_ack* extack)
{
    switch (nh->nh_common.nhc_gw_family) {
    case 2:
        return fib_check_nh_v4_gw(net, nh, table, scope, extack);
    case 10:
        return fib_check_nh_v6_gw(net, nh, table, extack);
    default:
        return fib_check_nh_nongw(net, nh, extack);
    }
}

fib_info* fib_create_info(fib_config* cfg, netlink_ext_ack* extack)
{
    net* net = cfg->fc_nlinfo.nl_net;
    int nhs = 1;
    int err = -EINVAL;
    fib_info* fi;
    fib_info* ofi;

    if (cfg->fc_type > RTN_MAX)
        return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope) {
        nl_set_err_msg(extack, "Invalid scope");
        return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    }
    if (cfg->fc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) {
        nl_set_err_msg(extack, "Invalid rtm_flags - can not contain DEAD or LINKDOWN");
        return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    }
    nexthop* nh = nullptr;
    if (cfg->fc_nh_id) {
        // A route through an object shares a linked fib_info with the same
        // attributes at once, without validating the object again.
        if (!cfg->fc_mx) {
            fi = fib_find_nh_info(cfg);
            if (fi) {
                refcount_inc(&fi->fib_treeref);
                return fi;
            }
        }
        nh = nexthop_find_by_id(net, cfg->fc_nh_id);
        if (!nh) {
            nl_set_err_msg(extack, "Nexthop id does not exist");
            return static_cast<fib_info*>(ERR_PTR(-EINVAL));
        }
        nhs = 0;
    } else if (cfg->fc_mp) {
        nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len, extack);
        if (nhs == 0)
            return static_cast<fib_info*>(ERR_PTR(-EINVAL));
    }

    fib_info_grow_hashes();
    if (!fib_info_hash_size)
        return static_cast<fib_info*>(ERR_PTR(-ENOBUFS));

    fi = static_cast<fib_info*>(kzalloc(sizeof(fib_info) + size_t(nhs) * sizeof(fib_nh), GFP_KERNEL));
    if (!fi)
        return static_cast<fib_info*>(ERR_PTR(-ENOBUFS));
    fi->fib_metrics = ip_fib_metrics_init(cfg->fc_mx, cfg->fc_mx_len, extack);
    if (IS_ERR(fi->fib_metrics)) {
        err = int(PTR_ERR(fi->fib_metrics));
        kfree(fi);
        return static_cast<fib_info*>(ERR_PTR(err));
    }
    fi->fib_net = net;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_tb_id = cfg->fc_table;
    fi->fib_nhs = nhs;
    INIT_LIST_HEAD(&fi->nh_list);
    if (nh) {
        if (!nexthop_get(nh)) {
            nl_set_err_msg(extack, "Nexthop has been deleted");
            err = -EINVAL;
            goto failure;
        }
        fi->nh = nh;
    } else {
        for (int i = 0; i < nhs; i++)
            fi->fib_nhv[i].nh_parent = fi;
        if (cfg->fc_mp)
            err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg, extack);
        else
            err = fib_nh_init(net, fi->fib_nhv, cfg, 1, extack);
        if (err)
            goto failure;
    }

    if (fib_props[cfg->fc_type].error) {
        if (cfg->fc_gw_family || cfg->fc_oif || cfg->fc_mp) {
            nl_set_err_msg(extack, "Gateway, device and multipath can not be specified for this route type");
            err = -EINVAL;
            goto failure;
        }
        goto link_it;
    }
    if (cfg->fc_type < RTN_UNICAST || cfg->fc_type > RTN_MULTICAST) {
        nl_set_err_msg(extack, "Invalid route type");
        err = -EINVAL;
        goto failure;
    }
    if (cfg->fc_scope > RT_SCOPE_HOST) {
        nl_set_err_msg(extack, "Invalid scope");
        err = -EINVAL;
        goto failure;
    }

    if (fi->nh) {
        err = fib_check_nexthop(fi->nh, cfg->fc_scope, extack);
        if (err)
            goto failure;
    } else if (cfg->fc_scope == RT_SCOPE_HOST) {
        fib_nh* nh = fi->fib_nhv;
        if (nhs != 1) {
            nl_set_err_msg(extack, "Route with host scope can not have multiple nexthops");
            err = -EINVAL;
            goto failure;
        }
        if (nh->nh_common.nhc_gw_family) {
            nl_set_err_msg(extack, "Route with host scope can not have a gateway");
            err = -EINVAL;
            goto failure;
        }
        nh->nh_common.nhc_scope = RT_SCOPE_NOWHERE;
        nh->nh_common.nhc_dev = __dev_get_by_index(net, nh->nh_common.nhc_oif);
        err = -ENODEV;
        if (!nh->nh_common.nhc_dev)
            goto failure;
        dev_hold(nh->nh_common.nhc_dev);
    } else {
        int linkdown = 0;
        for (int i = 0; i < nhs; i++) {
            fib_nh* nh = &fi->fib_nhv[i];
            err = fib_check_nh(cfg->fc_nlinfo.nl_net, nh, cfg->fc_table, cfg->fc_scope, extack);
            if (err)
                goto failure;
            if (nh->nh_common.nhc_flags & RTNH_F_LINKDOWN)
                linkdown++;
        }
        if (linkdown == nhs)
            fi->fib_flags |= RTNH_F_LINKDOWN;
    }

    if (u32(fi->fib_prefsrc) && !fib_valid_prefsrc(cfg, fi->fib_prefsrc)) {
        nl_set_err_msg(extack, "Invalid prefsrc address");
        err = -EINVAL;
        goto failure;
    }
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh_common* nhc = &fi->fib_nhv[i].nh_common;
        fib_info_update_nhc_saddr(net, nhc, fi->fib_scope);
        if (nhc->nhc_gw_family == 10)
            fi->fib_nh_is_v6 = true;
    }
    fib_rebalance(fi);

link_it:
    ofi = fib_find_info(fi);
    if (ofi) {
        fib_info_discard(fi);
        refcount_inc(&ofi->fib_treeref);
        return ofi;
    }
    refcount_set(&fi->fib_treeref, 1);
    refcount_set(&fi->fib_clntref, 1);
    {
        fib_info_lock_guard guard;
        fib_info_cnt++;
        hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
        if (u32(fi->fib_prefsrc))
            hlist_add_head(&fi->fib_lhash, fib_info_laddrhash_bucket(net, fi->fib_prefsrc));
        if (fi->nh)
            list_add(&fi->nh_list, &fi->nh->fi_list);
        for (int i = 0; i < fi->fib_nhs; i++) {
            fib_nh* nh = &fi->fib_nhv[i];
            if (nh->nh_common.nhc_dev)
                hlist_add_head_rcu(&nh->nh_hash, fib_info_devhash_bucket(nh->nh_common.nhc_dev));
        }
    }
    return fi;

failure:
    fib_info_discard(fi);
    return static_cast<fib_info*>(ERR_PTR(err));
}

int fib_nh_match(struct net* net, fib_config* cfg, fib_info* fi, netlink_ext_ack* extack)
{
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
        return 1;
    if (cfg->fc_nh_id)
        return fi->nh && fi->nh->id == cfg->fc_nh_id ? 0 : 1;
    if (fi->nh) {
        if (cfg->fc_oif || cfg->fc_gw_family || cfg->fc_mp)
            return 1;
        return 0;
    }
    if (cfg->fc_oif || cfg->fc_gw_family) {
        fib_nh* nh = fi->fib_nhv;
        if (cfg->fc_encap && cfg->fc_encap_type) {
            lwtunnel_state* lws = nullptr;
            if (!lwtunnel_build_state(net, cfg->fc_encap_type, const_cast<nlattr*>(cfg->fc_encap), 2, cfg, &lws,
                                      extack)) {
                lwtstate_get(lws);
                int diff = lwtunnel_cmp_encap(lws, nh->nh_common.nhc_lwtstate);
                lwtstate_put(lws);
                if (diff)
                    return 1;
            }
        }
        if (cfg->fc_flow && cfg->fc_flow != nh->nh_tclassid)
            return 1;
        if ((cfg->fc_oif && cfg->fc_oif != nh->nh_common.nhc_oif) ||
            (cfg->fc_gw_family && cfg->fc_gw_family != nh->nh_common.nhc_gw_family))
            return 1;
        if (cfg->fc_gw_family == 2 && cfg->fc_gw4 != nh->nh_common.nhc_gw.ipv4)
            return 1;
        if (cfg->fc_gw_family == 10 && memcmp(&cfg->fc_gw6, &nh->nh_common.nhc_gw.ipv6, sizeof(in6_addr)))
            return 1;
        return 0;
    }
    if (!cfg->fc_mp)
        return 0;
    const rtnexthop* rtnh = cfg->fc_mp;
    int remaining = cfg->fc_mp_len;
    for (int i = 0; i < fi->fib_nhs; i++) {
        fib_nh* nh = &fi->fib_nhv[i];
        if (!rtnh_ok(rtnh, remaining))
            return -EINVAL;
        if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->nh_common.nhc_oif)
            return 1;
        const nlattr* nla = nla_find_in(rtnh, RTA_GATEWAY);
        const nlattr* nlav = nla_find_in(rtnh, RTA_VIA);
        if (nla && nlav) {
            nl_set_err_msg(extack, "Nexthop configuration can not contain both GATEWAY and VIA");
            return -EINVAL;
        }
        if (nla) {
            be32 gw;
            if (fib_gw_from_attr(&gw, nla, extack))
                return -EINVAL;
            if (nh->nh_common.nhc_gw_family != 2 || gw != nh->nh_common.nhc_gw.ipv4)
                return 1;
        } else if (nlav) {
            fib_config cfg2 = {};
            if (fib_gw_from_via_impl(&cfg2, nlav, extack))
                return -EINVAL;
            if (cfg2.fc_gw_family != nh->nh_common.nhc_gw_family)
                return 1;
            if (cfg2.fc_gw_family == 2 && cfg2.fc_gw4 != nh->nh_common.nhc_gw.ipv4)
                return 1;
            if (cfg2.fc_gw_family == 10 && memcmp(&cfg2.fc_gw6, &nh->nh_common.nhc_gw.ipv6, sizeof(in6_addr)))
                return 1;
        }
        nla = nla_find_in(rtnh, RTA_FLOW);
        if (nla) {
            if (nla_len(nla) < 4) {
                nl_set_err_msg(extack, "Invalid RTA_FLOW");
                return -EINVAL;
            }
            if (nla_get_u32(nla) != nh->nh_tclassid)
                return 1;
        }
        rtnh = rtnh_next(rtnh, &remaining);
    }
    return 0;
}

bool fib_metrics_match(fib_config* cfg, fib_info* fi)
{
    if (!cfg->fc_mx)
        return true;
    const nlattr* nla;
    int remaining;
    nla_for_each_attr(nla, const_cast<nlattr*>(cfg->fc_mx), cfg->fc_mx_len, remaining)
    {
        int type = nla_type(nla);
        if (!type)
            continue;
        if (type > int(RTAX_MAX))
            return false;
        u32 val;
        if (type == RTAX_CC_ALGO) {
            char tmp[TCP_CA_NAME_MAX];
            bool ecn_ca = false;
            nla_strscpy(tmp, nla, sizeof(tmp));
            val = tcp_ca_get_key_by_name(net_fib(fi->fib_net) ? fi->fib_net : nullptr, tmp, &ecn_ca);
        } else {
            if (nla_len(nla) != 4)
                return false;
            val = nla_get_u32(nla);
        }
        u32 fi_val = fi->fib_metrics->metrics[type - 1];
        if (type == RTAX_FEATURES)
            fi_val &= ~DST_FEATURE_ECN_CA;
        if (fi_val != val)
            return false;
    }
    return true;
}

int ip_fib_check_default(be32 gw, net_device* dev)
{
    fib_info_lock_guard guard;
    hlist_head* head = fib_info_devhash_bucket(dev);
    fib_nh* nh;
    hlist_for_each_entry (nh, head, nh_hash) {
        const fib_nh_common* nhc = &nh->nh_common;
        if (nhc->nhc_dev == dev && nhc->nhc_gw_family == 2 && nhc->nhc_gw.ipv4 == gw &&
            !(nhc->nhc_flags & RTNH_F_DEAD))
            return 0;
    }
    return -1;
}

}  // namespace orvek
