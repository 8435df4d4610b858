// Nexthop objects: creation and replacement from RTM_NEWNEXTHOP, removal
// cascades through groups and routes, path selection, the checks routes
// apply to the objects they use, and the per-namespace id tree and device
// hash.
//
// Every change runs under the RTNL; readers find bodies and group tables
// under RCU. A group table is allocated with a spare of the same size, so
// that removing a member fills the spare and swaps without allocating.
#include <orvek/nexthop.h>

#include <orvek/arp.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/ip6_route.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_stubs.h>
#include <orvek/errno.h>
#include <orvek/l3mdev.h>
#include <orvek/lwtunnel.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/ndisc.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/route.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/wait.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "nexthop_internal.h"

namespace orvek {

// Receives its value through nexthop_net_ops.id when the operations are registered; net_nexthop()
// depends on it.
unsigned int nexthop_net_id;

netns_nexthop* net_nexthop(const struct net* net)
{
    return static_cast<netns_nexthop*>(net_generic(net, nexthop_net_id));
}

// Folds the higher bytes of the ifindex into the low ones before masking: ifindex 259 (0x103)
// becomes 0x102. The mask requires NH_DEV_HASHSIZE to be a power of two.
hlist_head* nh_dev_bucket(const net_device* dev)
{
    unsigned val = unsigned(dev->ifindex);
    return &net_nexthop(dev_net(dev))->devhash[(val ^ (val >> 8) ^ (val >> 16)) & (NH_DEV_HASHSIZE - 1)];
}

namespace {

// The policy array below is filled by position, so its order has to follow the numbering of the
// NHA_ attributes, with index 0 for the unused type.
constexpr nla_policy P_NONE = {.kind = nla_kind_unspec, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_U32 = {.kind = nla_kind_u32, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_U16 = {.kind = nla_kind_u16, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_FLAG = {.kind = nla_kind_flag, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_BIN = {.kind = nla_kind_binary, .rule = 0, .len = 0, .strict_start_type = 0};
constexpr nla_policy P_NEST = {.kind = nla_kind_nested, .rule = 0, .len = 0};
constexpr nla_policy P_REJECT = {.kind = nla_kind_reject, .rule = 0, .len = 0};

// Create requests: 1 to 8, 11 and 12; the dump-only 9 and 10 are refused.
constinit const nla_policy rtm_nh_policy_new[NHA_RES_GROUP + 1] = {
    P_NONE, P_U32, P_BIN, P_U16, P_FLAG, P_U32, P_BIN, P_U16, P_NEST, P_REJECT, P_REJECT, P_FLAG, P_NEST,
};


// Links a body into its device's bucket. __remove_nexthop() decides by nhc_dev alone whether to
// unlink, so a body that holds a device must have been through here first.
void nexthop_devhash_add(struct net* net, nexthop_single* nhi)
{
    net_device* dev = nhi->nh4.nh_common.nhc_dev;
    if (WARN_ON(!dev))
        return;
    hlist_add_head(&nhi->dev_hash, nh_dev_bucket(dev));
}

// The sequence skips 0: a counter that wraps moves straight on to 1.
void nh_base_seq_inc(struct net* net)
{
    netns_nexthop* nn = net_nexthop(net);
    while (++nn->seq == 0) {
    }
}

// Runs once the last reference is gone. The entries must already be off their members' grp_list,
// which remove_nexthop_group() sees to; the references taken on the members in
// nexthop_create_group() are dropped here. Both tables point to the same resilient table, so it is
// freed once, through nhg.
void nexthop_free_group(nexthop* nh)
{
    nh_grp_table* nhg = nh->nh_grp;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry* nhge = &nhg->nh_entries[i];
        WARN_ON(!list_empty(&nhge->nh_list));
        nexthop_put(nhge->nh);
    }
    WARN_ON(nhg->spare == nhg);
    if (nhg->resilient)
        nh_res_table_free(nhg->res_table);
    kfree(nhg->spare);
    kfree(nhg);
}

// The address family's own layer gives back what it set up inside the body before the body's
// memory goes.
void nexthop_free_single(nexthop* nh)
{
    nexthop_single* nhi = nh->nhi;
    if (nhi->family == 2)
        fib_nh_release(nh->net, &nhi->nh4);
    else if (nhi->family == 10)
        ipv6_stub->fib6_nh_release(&nhi->nh6);
    kfree(nhi);
}

// Called after a grace period, so readers that found the object or its body under RCU are done
// with it. Dropping a group may in turn drop the last reference of a member, which then waits for
// its own grace period.
void nexthop_free_rcu(rcu_head* head)
{
    nexthop* nh = container_of(head, nexthop, rcu);
    if (nh->is_group)
        nexthop_free_group(nh);
    else
        nexthop_free_single(nh);
    kfree(nh);
}

// The object comes back with a zero reference count and no body; the creators set the count to 1
// once the body is in place. The list heads need initialising because removal walks them and tests
// them for emptiness even when nothing was linked.
nexthop* nexthop_alloc()
{
    auto* nh = static_cast<nexthop*>(kzalloc(sizeof(nexthop), GFP_KERNEL));
    if (nh) {
        INIT_LIST_HEAD(&nh->fi_list);
        INIT_LIST_HEAD(&nh->f6i_list);
        INIT_LIST_HEAD(&nh->fdb_list);
        INIT_LIST_HEAD(&nh->grp_list);
        RB_CLEAR_NODE(&nh->rb_link);
    }
    return nh;
}

// The table and its spare point at each other, so after a swap the retired table is at hand as the
// next spare. The entry lists of both are initialised because filling a spare begins with
// list_del() on its entries. num_nh stays 0 until the caller sets it.
nh_grp_table* nexthop_grp_alloc(u16 num_nh)
{
    size_t sz = sizeof(nh_grp_table) + size_t(num_nh) * sizeof(nh_grp_entry);
    auto* nhg = static_cast<nh_grp_table*>(kzalloc(sz, GFP_KERNEL));
    if (!nhg)
        return nullptr;
    nhg->spare = static_cast<nh_grp_table*>(kzalloc(sz, GFP_KERNEL));
    if (!nhg->spare) {
        kfree(nhg);
        return nullptr;
    }
    nhg->spare->spare = nhg;
    for (int i = 0; i < num_nh; i++) {
        INIT_LIST_HEAD(&nhg->nh_entries[i].nh_list);
        INIT_LIST_HEAD(&nhg->nh_entries[i].uw_nh_entry);
        INIT_LIST_HEAD(&nhg->spare->nh_entries[i].nh_list);
        INIT_LIST_HEAD(&nhg->spare->nh_entries[i].uw_nh_entry);
    }
    return nhg;
}

// ---- The notifier chain ----

}  // namespace

void nh_notifier_single_info_fill(nh_notifier_single_info* out, const nexthop_single* nhi)
{
    const fib_nh_common* nhc = &nhi->nh4.nh_common;
    out->dev = nhc->nhc_dev;
    out->gw_family = nhc->nhc_gw_family;
    if (out->gw_family == 2)
        out->ipv4 = nhc->nhc_gw.ipv4;
    else if (out->gw_family == 10)
        out->ipv6 = nhc->nhc_gw.ipv6;
    out->is_reject = nhi->reject_nh;
    out->is_fdb = nhi->fdb_nh;
    out->has_encap = nhc->nhc_lwtstate != nullptr;
    // The id is taken from the parent, so after a replacement has swapped bodies, each body
    // reports the id of the object that now holds it.
    out->id = nhi->nh_parent ? nhi->nh_parent->id : 0;
}

namespace {

// The notifier body of nh; 0 or -ENOMEM, -EINVAL for a group of no kind.
int nh_notifier_info_init(nh_notifier_info* info, const nexthop* nh)
{
    info->id = nh->id;
    if (!nh->is_group) {
        info->type = NH_NOTIFIER_INFO_TYPE_SINGLE;
        info->nh = static_cast<nh_notifier_single_info*>(kzalloc(sizeof(nh_notifier_single_info), GFP_KERNEL));
        if (!info->nh)
            return -ENOMEM;
        nh_notifier_single_info_fill(info->nh, nh->nhi);
        return 0;
    }
    const nh_grp_table* nhg = nh->nh_grp;
    if (nhg->hash_threshold)
        return nh_notifier_mpath_info_init(info, nh);
    if (nhg->resilient)
        return nh_notifier_res_table_info_init(info, nh);
    return -EINVAL;
}

}  // namespace

// Header and entries share one allocation sized by the member count. The member details are copied
// in through nh_notifier_single_info_fill(). Members are read as single nexthops, which holds
// because groups cannot be nested.
int nh_notifier_mpath_info_init(nh_notifier_info* info, const nexthop* nh)
{
    const nh_grp_table* nhg = nh->nh_grp;
    info->type = NH_NOTIFIER_INFO_TYPE_GRP;
    size_t sz = sizeof(nh_notifier_grp_info) + size_t(nhg->num_nh) * sizeof(nh_notifier_grp_entry_info);
    info->nh_grp = static_cast<nh_notifier_grp_info*>(kzalloc(sz, GFP_KERNEL));
    if (!info->nh_grp)
        return -ENOMEM;
    info->nh_grp->num_nh = nhg->num_nh;
    info->nh_grp->is_fdb = nhg->fdb_nh;
    for (int i = 0; i < nhg->num_nh; i++) {
        const nh_grp_entry* nhge = &nhg->nh_entries[i];
        info->nh_grp->nh_entries[i].id = nhge->nh->id;
        info->nh_grp->nh_entries[i].weight = nhge->weight;
        nh_notifier_single_info_fill(&info->nh_grp->nh_entries[i].nh, nhge->nh->nhi);
    }
    return 0;
}

namespace {

// Releases what nh_notifier_info_init() built, chosen by the type it recorded. The resilient form
// goes through kvfree(), which accepts memory from either kmalloc or vmalloc.
void nh_notifier_info_fini(nh_notifier_info* info)
{
    switch (info->type) {
    case NH_NOTIFIER_INFO_TYPE_SINGLE:
        kfree(info->nh);
        break;
    case NH_NOTIFIER_INFO_TYPE_GRP:
        kfree(info->nh_grp);
        break;
    case NH_NOTIFIER_INFO_TYPE_RES_TABLE:
        kvfree(info->nh_res_table);
        break;
    default:
        break;
    }
    info->nh = nullptr;
}

}  // namespace

// Describes nh to the listeners of the namespace, skipping the allocation when there are none. A
// listener's refusal comes back as a negative errno: creation and replacement treat it as a veto,
// while removal goes ahead regardless. The description is built from the body nh holds at the
// moment of the call, so callers choose its place relative to a swap with care.
int call_nexthop_notifiers(struct net* net, unsigned long event_type, nexthop* nh, netlink_ext_ack* extack)
{
    ASSERT_RTNL();
    netns_nexthop* nn = net_nexthop(net);
    if (!READ_ONCE(nn->notifier_chain.head))
        return 0;
    nh_notifier_info info = {};
    info.net = net;
    info.extack = extack;
    int err = nh_notifier_info_init(&info, nh);
    if (err) {
        nl_set_err_msg(extack, "Failed to initialize nexthop notifier info");
        return err;
    }
    err = blocking_notifier_call_chain(&nn->notifier_chain, event_type, &info);
    nh_notifier_info_fini(&info);
    return notifier_to_errno(err);
}

// Delivers the same description to one given block without going through the chain, so the chain
// lock is not taken here and an empty chain makes no difference.
int call_nexthop_notifier_block(notifier_block* nb, struct net* net, unsigned long event_type, nexthop* nh,
                                netlink_ext_ack* extack)
{
    nh_notifier_info info = {};
    info.net = net;
    info.extack = extack;
    int err = nh_notifier_info_init(&info, nh);
    if (err)
        return err;
    err = nb->notifier_call(nb, event_type, &info);
    nh_notifier_info_fini(&info);
    return notifier_to_errno(err);
}

namespace {

// ---- Selection ----

// A member is usable unless the neighbour entry of its gateway exists and
// is in no valid state; IPv4 members are looked up in ARP, IPv6 members in
// the neighbour discovery table.
bool nexthop_is_good_nh(const nexthop* nh)
{
    const nexthop_single* nhi = rcu_dereference(nh->nhi);
    const fib_nh_common* nhc = &nhi->nh4.nh_common;  // both families start with it
    if (!nhc->nhc_dev)
        return nhi->family == 2;
    neighbour* n;
    switch (nhi->family) {
    case 2:
        n = __ipv4_neigh_lookup_noref(nhc->nhc_dev, u32(nhc->nhc_gw.ipv4));
        break;
    case 10:
        n = __ipv6_neigh_lookup_noref(nhc->nhc_dev, &nhc->nhc_gw.ipv6);
        break;
    default:
        return false;
    }
    // A missing entry counts as usable, because address resolution starts with the first packet
    // sent to the gateway.
    return !n || (READ_ONCE(n->state) & NUD_USABLE) != 0;
}

// The bounds rise along the table, so the first one not below the hash marks the member. Neighbour
// state plays no part here. The last bound is 2147483647, the largest int, so a rebalanced table
// always yields a member and the warning marks one whose bounds were not set.
nexthop* nexthop_select_path_fdb(nh_grp_table* nhg, int hash)
{
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry* nhge = &nhg->nh_entries[i];
        if (hash > atomic_read(&nhge->hthr_upper_bound))
            continue;
        return nhge->nh;
    }
    WARN_ON_ONCE(1);
    return nullptr;
}

// Skips members with a failed neighbour, so their share moves to the next usable member further
// on. With three equal weights the bounds are 715827882, 1431655764 and 2147483647: hash 800000000
// belongs to the second member and goes to the third when the second is down. If nothing usable
// follows, the first usable member is taken, and if none is usable, entry 0, so that traffic still
// has a path.
nexthop* nexthop_select_path_hthr(nh_grp_table* nhg, int hash)
{
    if (nhg->fdb_nh)
        return nexthop_select_path_fdb(nhg, hash);
    nh_grp_entry* first = nullptr;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry* nhge = &nhg->nh_entries[i];
        if (!nexthop_is_good_nh(nhge->nh))
            continue;
        if (!first)
            first = nhge;
        if (hash > atomic_read(&nhge->hthr_upper_bound))
            continue;
        return nhge->nh;
    }
    if (!first)
        return nhg->nh_entries[0].nh;
    return first->nh;
}

}  // namespace

// Call inside an RCU read section: the result carries no reference and stays valid only as long as
// the section or some other hold on the object. A group of neither kind gives null, which callers
// have to handle.
nexthop* nexthop_select_path(nexthop* nh, int hash)
{
    if (!nh->is_group)
        return nh;
    nh_grp_table* nhg = rcu_dereference(nh->nh_grp);
    if (nhg->hash_threshold)
        return nexthop_select_path_hthr(nhg, hash);
    if (nhg->resilient)
        return nexthop_select_path_res(nhg, hash);
    return nullptr;
}

// Counts members, not usable members: a path whose neighbour has failed is still included.
int nexthop_num_path(const nexthop* nh)
{
    if (nh->is_group) {
        const nh_grp_table* nhg = rcu_dereference(nh->nh_grp);
        if (nhg->is_multipath)
            return nhg->num_nh;
    }
    return 1;
}

// For a single nexthop nhsel is ignored. For a group an index past the last member gives null, so
// a caller can step nhsel upwards until then.
fib_nh_common* nexthop_fib_nhc(nexthop* nh, int nhsel)
{
    if (nh->is_group) {
        nh_grp_table* nhg = rcu_dereference(nh->nh_grp);
        if (nhsel >= nhg->num_nh)
            return nullptr;
        nh = nhg->nh_entries[nhsel].nh;
    }
    return nh_info_nhc(rcu_dereference(nh->nhi));
}

// A blackhole is accepted into a group only as its sole member, so more than one path settles the
// answer without looking at the bodies.
bool nexthop_is_blackhole(const nexthop* nh)
{
    if (nh->is_group) {
        const nh_grp_table* nhg = rcu_dereference(nh->nh_grp);
        if (nhg->num_nh > 1)
            return false;
        nh = nhg->nh_entries[0].nh;
    }
    return rcu_dereference(nh->nhi)->reject_nh;
}

// Fills in the path chosen for res->fi. If selection yields nothing, res is left as it came. For a
// group the position of the chosen member is recorded as well; ids cannot repeat within a group,
// so at most one entry matches.
void nexthop_path_fib_result(fib_result* res, int hash)
{
    nexthop* nh = nexthop_select_path(res->fi->nh, hash);
    if (!nh)
        return;
    res->nhc = nh_info_nhc(rcu_dereference(nh->nhi));
    if (res->fi->nh->is_group) {
        nh_grp_table* nhg = rcu_dereference(res->fi->nh->nh_grp);
        for (int i = 0; i < nhg->num_nh; i++) {
            if (nhg->nh_entries[i].nh == nh)
                res->nh_sel = u8(i);
        }
    }
}

// The last reference does not free at once: the memory goes after a grace period, since readers
// may still be following pointers to the object.
void nexthop_put(nexthop* nh)
{
    if (refcount_dec_and_test(&nh->refcnt))
        call_rcu(&nh->rcu, nexthop_free_rcu);
}

// Takes no reference, so the caller needs the RTNL or an RCU read section, and nexthop_get() to
// keep the object beyond it. The links are read with READ_ONCE because a reader can walk the tree
// while an update is changing it.
nexthop* nexthop_find_by_id(struct net* net, u32 id)
{
    rb_node* pn = READ_ONCE(net_nexthop(net)->root.rb_node);
    while (pn) {
        nexthop* nh = container_of(pn, nexthop, rb_link);
        if (id < nh->id)
            pn = READ_ONCE(pn->left);
        else if (id > nh->id)
            pn = READ_ONCE(pn->right);
        else
            return nh;
    }
    return nullptr;
}

// ---- Route checks ----

namespace {

// Scope numbers grow as the reach shrinks. A gateway contradicts a route to the host itself, and
// an onlink nexthop needs a route whose scope is wider than link, that is, a smaller number than
// RT_SCOPE_LINK.
int nexthop_check_scope(const nexthop_single* nhi, u8 scope, netlink_ext_ack* extack)
{
    const fib_nh_common* nhc = &nhi->nh4.nh_common;
    if (scope == RT_SCOPE_HOST && nhc->nhc_gw_family) {
        nl_set_err_msg(extack, "Route with host scope can not have a gateway");
        return -EINVAL;
    }
    if ((nhc->nhc_flags & RTNH_F_ONLINK) && scope >= RT_SCOPE_LINK) {
        nl_set_err_msg(extack, "Scope mismatch with nexthop");
        return -EINVAL;
    }
    return 0;
}

}  // namespace

// Decides whether an IPv4 route of the given scope may use nh. A group is judged on its fdb flag
// and the host scope first, and then by its first member, which stands for the rest.
// fib_check_nh_list() runs the same test for existing routes when an object is about to be
// replaced.
int fib_check_nexthop(nexthop* nh, u8 scope, netlink_ext_ack* extack)
{
    if (nh->is_group) {
        nh_grp_table* nhg = nh->nh_grp;
        if (nhg->fdb_nh) {
            nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
            return -EINVAL;
        }
        if (scope == RT_SCOPE_HOST) {
            nl_set_err_msg(extack, "Route with host scope can not have multiple nexthops");
            return -EINVAL;
        }
        nh = nhg->nh_entries[0].nh;
    }
    nexthop_single* nhi = nh->nhi;
    if (nhi->fdb_nh) {
        nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
        return -EINVAL;
    }
    return nexthop_check_scope(nhi, scope, extack);
}

// cfg may be null: fib6_check_nh_list() passes none, having already looked at the source prefixes
// of the routes itself.
int fib6_check_nexthop(nexthop* nh, fib6_config* cfg, netlink_ext_ack* extack)
{
    // A nexthop object has no source prefix of its own: a source-specific route cannot use one.
    if (cfg && cfg->fc_src_len) {
        nl_set_err_msg(extack, "IPv6 routes using source address can not use nexthop objects");
        return -EINVAL;
    }
    bool is_fdb, has_v4;
    if (nh->is_group) {
        nh_grp_table* nhg = nh->nh_grp;
        is_fdb = nhg->fdb_nh;
        has_v4 = nhg->has_v4;
    } else {
        nexthop_single* nhi = nh->nhi;
        is_fdb = nhi->fdb_nh;
        has_v4 = nhi->family == 2;
    }
    if (is_fdb) {
        nl_set_err_msg(extack, "Route cannot point to a fdb nexthop");
        return -EINVAL;
    }
    if (has_v4) {
        nl_set_err_msg(extack, "IPv6 routes can not use an IPv4 nexthop");
        return -EINVAL;
    }
    return 0;
}

// ---- Hash-threshold groups ----

void nh_hthr_group_rebalance(nh_grp_table* nhg)
{
    // The sum must not be 0, as it is a divisor below. Stored weights are at least 1 and a group
    // has at least one member, so it is positive.
    int total = 0;
    for (int i = 0; i < nhg->num_nh; i++)
        total += nhg->nh_entries[i].weight;
    // w is the running sum of weights, and a member owns the hashes above its predecessor's bound
    // up to its own. The sum is scaled to 31 bits and rounded to nearest: weights 1 and 3 give
    // 536870911 and 2147483647, a quarter and three quarters of the range. Taking 1 off keeps the
    // last bound within an int, and the 64-bit arithmetic keeps the shift from overflowing.
    int w = 0;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry* nhge = &nhg->nh_entries[i];
        w += nhge->weight;
        int upper_bound = int(s64((((u64(w) << 31) + u64(total) / 2) / u64(total))) - 1);
        atomic_set(&nhge->hthr_upper_bound, upper_bound);
    }
}

// ---- Removal ----

namespace {

// Only the IPv4 cache is handled here; replace_nexthop() takes care of the IPv6 routes itself.
void nh_rt_cache_flush(struct net* net, nexthop* nh)
{
    if (!list_empty(&nh->fi_list))
        rt_cache_flush(net);
}

// The IPv4 route infos are first marked dead and then flushed together, so the tables are walked
// once however many infos use the object. The IPv6 routes are deleted one at a time.
void __remove_nexthop_fib(struct net* net, nexthop* nh)
{
    bool do_flush = false;
    fib_info* fi;
    list_for_each_entry (fi, &nh->fi_list, nh_list) {
        fi->fib_flags |= RTNH_F_DEAD;
        do_flush = true;
    }
    if (do_flush)
        fib_flush(net);
    // IPv6 routes using the object go with it; they are announced only in compatibility mode.
    fib6_info *f6i, *tmp;
    // Deleting a route takes it off this list, so the walk keeps the next element ready; the extra
    // reference keeps f6i valid for the deletion call.
    list_for_each_entry_safe(f6i, tmp, &nh->f6i_list, siblings) {
        fib6_info_hold(f6i);
        ipv6_stub->ip6_del_rt(net, f6i, !READ_ONCE(net->ipv4.sysctl_nexthop_compat_mode));
    }
}

// Drops one member from its group by building the shorter table in the spare and publishing it.
// The group object, its id and the routes using it stay. Nothing on this path can refuse the
// removal.
void remove_nh_grp_entry(struct net* net, nh_grp_entry* nhge, const nh_nl_info* nlinfo)
{
    nexthop* nhp = nhge->nh_parent;
    nh_grp_table* oldg = nhp->nh_grp;
    // The only member: the whole group goes.
    if (oldg->num_nh == 1) {
        remove_nexthop(net, nhp, nlinfo);
        return;
    }
    // The spare may still hold the contents of a table retired by an earlier removal, so its flags
    // and the entries it will use are all written afresh.
    nh_grp_table* newg = oldg->spare;
    newg->hash_threshold = oldg->hash_threshold;
    newg->resilient = oldg->resilient;
    newg->is_multipath = oldg->is_multipath;
    newg->fdb_nh = oldg->fdb_nh;
    newg->res_table = oldg->res_table;
    // Recomputed from the survivors, because the member leaving may have been the one IPv4 nexthop
    // in the group.
    newg->has_v4 = false;
    int j = 0;
    for (int i = 0; i < oldg->num_nh; i++) {
        nh_grp_entry* e = &oldg->nh_entries[i];
        if (e == nhge)
            continue;
        nh_grp_entry* n = &newg->nh_entries[j];
        if (e->nh->nhi->family == 2)
            newg->has_v4 = true;
        // Valid in either state of a spare entry: linked to itself since allocation, or
        // reinitialised when its table was last retired.
        list_del(&n->nh_list);
        n->nh = e->nh;
        n->weight = e->weight;
        n->nh_parent = e->nh_parent;
        atomic_set(&n->hthr_upper_bound, 0);
        INIT_LIST_HEAD(&n->uw_nh_entry);
        n->count_buckets = 0;
        n->wants_buckets = 0;
        // The new entry takes the old one's position in the member's grp_list before the old one
        // is unlinked. The reference on the member passes from one table to the other without
        // touching the count. list_del_init() leaves the old entry fit for reuse when its table
        // becomes the spare.
        list_add(&n->nh_list, &e->nh_list);
        list_del_init(&e->nh_list);
        j++;
    }
    newg->num_nh = u16(j);
    // The shares are worked out before the table becomes visible. Weights 1, 1 and 2 that lose the
    // first member leave 1 and 2, with bounds 715827882 and 2147483647.
    if (newg->hash_threshold)
        nh_hthr_group_rebalance(newg);
    else if (newg->resilient)
        replace_nexthop_grp_res(oldg, newg);
    // From here new readers see the shorter table; those already inside the old one may still pick
    // the departing member, whose memory outlives them because nexthop_put() defers the freeing.
    rcu_assign_pointer(nhp->nh_grp, newg);
    list_del_init(&nhge->nh_list);
    nexthop_put(nhge->nh);
    // The group event is sent for hash-threshold groups; for a resilient group the change went
    // through replace_nexthop_grp_res() above.
    if (newg->hash_threshold) {
        // The removal stands: a veto is only logged, with its reason.
        netlink_ext_ack extack = {};
        int err = call_nexthop_notifiers(net, NEXTHOP_EVENT_REPLACE, nhp, &extack);
        if (err && extack._msg)
            pr_err("%s\n", extack._msg);
        else if (err)
            pr_err("Failed to replace nexthop group after member removal: %d\n", err);
    }
    if (nlinfo)
        nexthop_notify(RTM_NEWNEXTHOP, nhp, nlinfo);
}

// Each step unlinks the entry it is given, also when the group had a single member and is removed
// whole, so the walk needs the safe form. The wait at the end lets readers leave the retired
// tables before a later removal writes into them as spares.
void remove_nexthop_from_groups(struct net* net, nexthop* nh, const nh_nl_info* nlinfo)
{
    nh_grp_entry *nhge, *tmp;
    list_for_each_entry_safe (nhge, tmp, &nh->grp_list, nh_list)
        remove_nh_grp_entry(net, nhge, nlinfo);
    synchronize_net();
}

// Detaches the group from its members so that removing a member later cannot reach it. The
// references on the members stay until nexthop_free_group(). The upkeep of a resilient table is
// cancelled now, well before that table is freed.
void remove_nexthop_group(nexthop* nh)
{
    nh_grp_table* nhg = nh->nh_grp;
    for (int i = 0; i < nhg->num_nh; i++) {
        nh_grp_entry* nhge = &nhg->nh_entries[i];
        if (WARN_ON(!nhge->nh))
            continue;
        list_del_init(&nhge->nh_list);
    }
    if (nhg->resilient)
        nh_res_table_cancel_upkeep(nhg->res_table);
}

}  // namespace

// Undoes an object's links to routes, device and groups, but leaves the tree, the sequence number
// and the reference alone. That makes it usable for objects that are not in the tree: one that
// failed to be inserted, or the one left holding the old contents after a replacement. Routes go
// first, while the object is still complete.
void __remove_nexthop(struct net* net, nexthop* nh, const nh_nl_info* nlinfo)
{
    __remove_nexthop_fib(net, nh);
    if (nh->is_group) {
        remove_nexthop_group(nh);
    } else {
        nexthop_single* nhi = nh->nhi;
        if (nhi->nh4.nh_common.nhc_dev)
            hlist_del(&nhi->dev_hash);
        remove_nexthop_from_groups(net, nh, nlinfo);
    }
}

// Removes an object that is in the tree and drops the reference it was created with. Listeners are
// told first, while it can still be described, and their answer is ignored. A null nlinfo
// suppresses the netlink messages, here and for the groups that change as a result. The caller
// must not use nh afterwards unless it holds a reference of its own.
void remove_nexthop(struct net* net, nexthop* nh, const nh_nl_info* nlinfo)
{
    call_nexthop_notifiers(net, NEXTHOP_EVENT_DEL, nh, nullptr);
    rb_erase(&nh->rb_link, &net_nexthop(net)->root);
    RB_CLEAR_NODE(&nh->rb_link);
    if (nlinfo)
        nexthop_notify(RTM_DELNEXTHOP, nh, nlinfo);
    __remove_nexthop(net, nh, nlinfo);
    nh_base_seq_inc(net);
    nexthop_put(nh);
}

// ---- Creation ----

namespace {

// A validated request, filled by rtm_to_nh_config(). nh_grp and nh_encap point into the netlink
// message, so the structure must not outlive it. No reference is taken on dev; the RTNL keeps it
// in place.
struct nh_config {
    u32 nh_id;
    u8 nh_family;
    u8 nh_protocol;
    bool nh_blackhole;
    bool nh_fdb;
    u32 nh_flags;
    int nh_ifindex;
    net_device* dev;
    be32 gw4;
    in6_addr gw6;
    bool has_gw;
    nlattr* nh_grp;
    u16 nh_grp_type;
    nh_res_params res;
    nlattr* nh_encap;
    u16 nh_encap_type;
    u32 nlflags;
    nh_nl_info nlinfo;
};

// Checks a group request in two passes: first the layout of the entries alone, then the objects
// they name, followed by the other attributes present. Nothing is held on the members found;
// nexthop_create_group() looks them up again and takes the references.
int nh_check_attr_group(struct net* net, nlattr* tb[], size_t tb_size, u16 nh_grp_type, netlink_ext_ack* extack)
{
    int len = nla_len(tb[NHA_GROUP]);
    if (len == 0 || (len % int(sizeof(nexthop_grp))) != 0) {
        nl_set_err_msg(extack, "Invalid length for nexthop group attribute");
        return -EINVAL;
    }
    len /= int(sizeof(nexthop_grp));
    const auto* nhg = static_cast<const nexthop_grp*>(nla_data(tb[NHA_GROUP]));
    for (int i = 0; i < len; i++) {
        if (nhg[i].resvd1 || nhg[i].resvd2) {
            nl_set_err_msg(extack, "Reserved fields in nexthop_grp must be 0");
            return -EINVAL;
        }
        // The message carries the weight less one. 254 is stored as 255, the most a u8 holds,
        // while 255 would turn into 0.
        if (nhg[i].weight > 254) {
            nl_set_err_msg(extack, "Invalid value for weight");
            return -EINVAL;
        }
        // Distinct ids keep a member to one entry per group, which nexthop_path_fib_result()
        // relies on to find its position.
        for (int j = i + 1; j < len; j++) {
            if (nhg[i].id == nhg[j].id) {
                nl_set_err_msg(extack, "Nexthop id can not be used twice in a group");
                return -EINVAL;
            }
        }
    }
    bool is_fdb_nh = tb[NHA_FDB] != nullptr;
    u8 nhg_fdb_family = 0;
    for (int i = 0; i < len; i++) {
        nexthop* nh = nexthop_find_by_id(net, nhg[i].id);
        if (!nh) {
            nl_set_err_msg(extack, "Invalid nexthop id");
            return -EINVAL;
        }
        if (nh->is_group) {
            nh_grp_table* g = nh->nh_grp;
            if (g->hash_threshold)
                nl_set_err_msg(extack, "Hash-threshold group can not be a nexthop within a group");
            else
                nl_set_err_msg(extack, "Resilient group can not be a nexthop within a group");
            return -EINVAL;
        }
        nexthop_single* nhi = nh->nhi;
        if (nhi->reject_nh && len > 1) {
            nl_set_err_msg(extack, "Blackhole nexthop can not be used in a group with more than 1 path");
            return -EINVAL;
        }
        if (is_fdb_nh) {
            if (!nhi->fdb_nh) {
                nl_set_err_msg(extack, "FDB nexthop group can only have fdb nexthops");
                return -EINVAL;
            }
            // The first member sets the family that the others must match; 0 means none has been
            // seen yet.
            if (!nhg_fdb_family) {
                nhg_fdb_family = nhi->family;
            } else if (nhg_fdb_family != nhi->family) {
                nl_set_err_msg(extack, "FDB nexthop group cannot have mixed family nexthops");
                return -EINVAL;
            }
        } else if (nhi->fdb_nh) {
            nl_set_err_msg(extack, "Non FDB nexthop group cannot have fdb nexthops");
            return -EINVAL;
        }
    }
    // Attributes up to NHA_GROUP_TYPE belong with a group. Beyond them the fdb flag is let
    // through, and the resilient parameters if the group is of that type; the rest describe single
    // nexthops and are refused.
    for (size_t i = NHA_GROUP_TYPE + 1; i < tb_size; i++) {
        if (!tb[i] || i == NHA_FDB)
            continue;
        if (i == NHA_RES_GROUP && nh_grp_type == NEXTHOP_GRP_TYPE_RES)
            continue;
        nl_set_err_msg(extack, "No other attributes can be set in nexthop groups");
        return -EINVAL;
    }
    return 0;
}

// Validates a request and translates it into cfg. Groups and blackholes return early, each after
// refusing the attributes that do not go with them; what remains is a nexthop with a device or an
// fdb one. cfg is cleared only after the header checks, so on an error its contents must not be
// used.
int rtm_to_nh_config(struct net* net, sk_buff* skb, nlmsghdr* nlh, nh_config* cfg, netlink_ext_ack* extack)
{
    nlattr* tb[NHA_RES_GROUP + 1] = {};
    int err = nh_parse_req(nlh, tb, NHA_RES_GROUP, rtm_nh_policy_new, extack);
    if (err < 0)
        return err;
    const auto* nhm = static_cast<const nhmsg*>(nlmsg_data(nlh));
    if (nhm->resvd || nhm->nh_scope) {
        nl_set_err_msg(extack, "Invalid values in ancillary header");
        return -EINVAL;
    }
    if (nhm->nh_flags & ~RTNH_F_ONLINK) {
        nl_set_err_msg(extack, "Invalid nexthop flags in ancillary header");
        return -EINVAL;
    }
    switch (nhm->nh_family) {
    case 2:
    case 10:
        break;
    // No family is acceptable for a group, which may mix both; a single nexthop has to name one.
    case 0:
        if (tb[NHA_GROUP])
            break;
        [[fallthrough]];
    default:
        nl_set_err_msg(extack, "Invalid address family");
        return -EINVAL;
    }
    memset(cfg, 0, sizeof(*cfg));
    cfg->nlflags = nlh->nlmsg_flags;
    cfg->nlinfo.portid = NETLINK_CB(skb).portid;
    cfg->nlinfo.nlh = nlh;
    cfg->nlinfo.nl_net = net;
    cfg->nh_family = nhm->nh_family;
    cfg->nh_protocol = nhm->nh_protocol;
    cfg->nh_flags = nhm->nh_flags;
    if (tb[NHA_ID])
        cfg->nh_id = nla_get_u32(tb[NHA_ID]);

    if (tb[NHA_FDB]) {
        if (tb[NHA_OIF] || tb[NHA_BLACKHOLE] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE]) {
            nl_set_err_msg(extack, "Fdb attribute can not be used with encap, oif or blackhole");
            return -EINVAL;
        }
        if (nhm->nh_flags) {
            nl_set_err_msg(extack, "Unsupported nexthop flags in ancillary header");
            return -EINVAL;
        }
        cfg->nh_fdb = true;
    }

    if (tb[NHA_GROUP]) {
        if (nhm->nh_family != 0) {
            nl_set_err_msg(extack, "Invalid family for group");
            return -EINVAL;
        }
        cfg->nh_grp = tb[NHA_GROUP];
        // Without a type attribute a group is a hash-threshold one.
        cfg->nh_grp_type = NEXTHOP_GRP_TYPE_MPATH;
        if (tb[NHA_GROUP_TYPE])
            cfg->nh_grp_type = nla_get_u16(tb[NHA_GROUP_TYPE]);
        if (cfg->nh_grp_type > NEXTHOP_GRP_TYPE_MAX) {
            nl_set_err_msg(extack, "Invalid group type");
            return -EINVAL;
        }
        err = nh_check_attr_group(net, tb, NHA_RES_GROUP + 1, cfg->nh_grp_type, extack);
        if (err)
            return err;
        if (cfg->nh_grp_type == NEXTHOP_GRP_TYPE_RES)
            return rtm_to_nh_config_grp_res(tb[NHA_RES_GROUP], &cfg->res, extack);
        return 0;
    }

    // A blackhole comes without a device of its own; nexthop_create() gives it the loopback
    // device.
    if (tb[NHA_BLACKHOLE]) {
        if (tb[NHA_GATEWAY] || tb[NHA_OIF] || tb[NHA_ENCAP] || tb[NHA_ENCAP_TYPE] || tb[NHA_FDB]) {
            nl_set_err_msg(extack, "Blackhole attribute can not be used with gateway, oif, encap or fdb");
            return -EINVAL;
        }
        cfg->nh_blackhole = true;
        return 0;
    }

    if (!cfg->nh_fdb && !tb[NHA_OIF]) {
        nl_set_err_msg(extack, "Device attribute required for non-blackhole and non-fdb nexthops");
        return -EINVAL;
    }
    if (!cfg->nh_fdb && tb[NHA_OIF]) {
        // Index 0 is not looked up: it leaves dev null and is refused like an unknown device.
        cfg->nh_ifindex = int(nla_get_u32(tb[NHA_OIF]));
        if (cfg->nh_ifindex)
            cfg->dev = __dev_get_by_index(net, cfg->nh_ifindex);
        if (!cfg->dev) {
            nl_set_err_msg(extack, "Invalid device index");
            return -EINVAL;
        }
        if (!(cfg->dev->flags & IFF_UP)) {
            nl_set_err_msg(extack, "Nexthop device is not up");
            return -ENETDOWN;
        }
        if (!netif_carrier_ok(cfg->dev)) {
            nl_set_err_msg(extack, "Carrier for nexthop device is down");
            return -ENETDOWN;
        }
    }

    // The payload length has to match the family exactly, 4 or 16 bytes, since that many bytes are
    // copied out.
    if (tb[NHA_GATEWAY]) {
        nlattr* gwa = tb[NHA_GATEWAY];
        switch (cfg->nh_family) {
        case 2:
            if (nla_len(gwa) != 4) {
                nl_set_err_msg(extack, "Invalid gateway");
                return -EINVAL;
            }
            memcpy(&cfg->gw4, nla_data(gwa), 4);
            cfg->has_gw = true;
            break;
        case 10:
            if (nla_len(gwa) != 16) {
                nl_set_err_msg(extack, "Invalid gateway");
                return -EINVAL;
            }
            memcpy(&cfg->gw6, nla_data(gwa), 16);
            cfg->has_gw = true;
            break;
        default:
            nl_set_err_msg(extack, "Unknown address family for gateway");
            return -EINVAL;
        }
    } else if (cfg->nh_flags & RTNH_F_ONLINK) {
        nl_set_err_msg(extack, "ONLINK flag can not be set for nexthop without a gateway");
        return -EINVAL;
    }

    // The encapsulation and its type have to come together; either one alone is an error.
    if (tb[NHA_ENCAP]) {
        cfg->nh_encap = tb[NHA_ENCAP];
        if (!tb[NHA_ENCAP_TYPE]) {
            nl_set_err_msg(extack, "LWT encapsulation type is missing");
            return -EINVAL;
        }
        cfg->nh_encap_type = nla_get_u16(tb[NHA_ENCAP_TYPE]);
        err = lwtunnel_valid_encap_type(cfg->nh_encap_type, extack);
        if (err < 0)
            return err;
    } else if (tb[NHA_ENCAP_TYPE]) {
        nl_set_err_msg(extack, "LWT encapsulation attribute is missing");
        return -EINVAL;
    }
    return 0;
}

// Sets up the IPv4 part of a body. On failure it has released that part itself, so the caller just
// frees the memory. On success the object takes over the flags that the route check settled on.
int nh_create_ipv4(struct net* net, nexthop* nh, nexthop_single* nhi, const nh_config* cfg, netlink_ext_ack* extack)
{
    fib_nh* fnh = &nhi->nh4;
    fib_config fib_cfg = {};
    fib_cfg.fc_oif = cfg->nh_ifindex;
    fib_cfg.fc_gw4 = cfg->gw4;
    fib_cfg.fc_gw_family = u32(cfg->gw4) ? 2 : 0;
    fib_cfg.fc_flags = cfg->nh_flags;
    fib_cfg.fc_nlinfo.nl_net = net;
    fib_cfg.fc_encap = cfg->nh_encap;
    fib_cfg.fc_encap_type = cfg->nh_encap_type;
    int err = fib_nh_init(net, fnh, &fib_cfg, 1, extack);
    if (err)
        goto out;
    // An fdb nexthop has no device, so it skips the route check and the choice of a source
    // address.
    if (nhi->fdb_nh)
        goto out;
    {
        u32 tb_id = 0;
        {
            // The read section covers just the table lookup and ends before fib_check_nh() is
            // called.
            rcu_read_guard rcu;
            if (cfg->dev)
                tb_id = l3mdev_fib_table_rcu(cfg->dev);
        }
        // The nexthop's own scope is decided by the check, from route scope 0.
        fnh->nh_common.nhc_scope = RT_SCOPE_UNIVERSE;
        err = fib_check_nh(net, fnh, tb_id, 0, extack);
    }
    if (!err) {
        nh->nh_flags = fnh->nh_common.nhc_flags;
        u8 scope = fnh->nh_common.nhc_scope;
        // The source address is chosen for the next wider scope: link scope, 253, gives 252. Scope
        // 0 stays 0, where subtracting would wrap to 255.
        fib_info_update_nhc_saddr(net, &fnh->nh_common, u8(scope ? scope - 1 : 0));
        return 0;
    }
out:
    if (err)
        fib_nh_release(net, fnh);
    return err;
}

// The IPv6 layer sets the nexthop up, from the table of the device's layer-3 master.
int nh_create_ipv6(struct net* net, nexthop* nh, nexthop_single* nhi, const nh_config* cfg, netlink_ext_ack* extack)
{
    fib6_nh* fib6_nh = &nhi->nh6;
    fib6_config fib6_cfg = {};
    {
        rcu_read_guard rcu;
        if (cfg->dev)
            fib6_cfg.fc_table = l3mdev_fib_table_rcu(cfg->dev);
    }
    fib6_cfg.fc_ifindex = cfg->nh_ifindex;
    fib6_cfg.fc_gateway = cfg->gw6;
    fib6_cfg.fc_flags = cfg->nh_flags;
    fib6_cfg.fc_nlinfo.nl_net = net;
    fib6_cfg.fc_encap = cfg->nh_encap;
    fib6_cfg.fc_encap_type = cfg->nh_encap_type;
    fib6_cfg.fc_is_fdb = cfg->nh_fdb;
    // An all-zero gateway leaves the flag clear, which makes a device-only nexthop.
    if (!ipv6_addr_any(&cfg->gw6))
        fib6_cfg.fc_flags |= RTF_GATEWAY;
    int err = ipv6_stub->fib6_nh_init(net, fib6_nh, &fib6_cfg, GFP_KERNEL, extack);
    if (err) {
        // Without the IPv6 layer nothing was set up.
        if (err != -EAFNOSUPPORT)
            ipv6_stub->fib6_nh_release(fib6_nh);
    } else {
        nh->nh_flags = fib6_nh->nh_common.nhc_flags;
    }
    return err;
}

// Builds a single nexthop with one reference, which the caller owns. It is on the device hash but
// not in the tree, and its id and protocol are still to be set, both of which nexthop_add() does.
// Errors come back as ERR_PTR.
nexthop* nexthop_create(struct net* net, const nh_config* cfg, netlink_ext_ack* extack)
{
    nexthop* nh = nexthop_alloc();
    if (!nh)
        return static_cast<nexthop*>(ERR_PTR(-ENOMEM));
    auto* nhi = static_cast<nexthop_single*>(kzalloc(sizeof(nexthop_single), GFP_KERNEL));
    if (!nhi) {
        kfree(nh);
        return static_cast<nexthop*>(ERR_PTR(-ENOMEM));
    }
    nh->nh_flags = u8(cfg->nh_flags);
    nh->net = net;
    nhi->nh_parent = nh;
    nhi->family = cfg->nh_family;
    nhi->nh4.nh_common.nhc_scope = RT_SCOPE_LINK;
    if (cfg->nh_blackhole) {
        nhi->reject_nh = true;
        nhi->nh4.nh_common.nhc_scope = RT_SCOPE_LINK;
    }
    if (cfg->nh_fdb)
        nhi->fdb_nh = true;
    // cfg is const, so the loopback device for a blackhole goes into a copy.
    nh_config local = *cfg;
    if (cfg->nh_blackhole) {
        local.dev = net->loopback_dev;
        local.nh_ifindex = net->loopback_dev->ifindex;
    }
    int err;
    switch (cfg->nh_family) {
    case 2:
        err = nh_create_ipv4(net, nh, nhi, &local, extack);
        break;
    case 10:
        err = nh_create_ipv6(net, nh, nhi, &local, extack);
        break;
    default:
        err = -EINVAL;
        break;
    }
    // The family helper has cleaned up after itself, and no reader has seen the object, so plain
    // kfree() without a grace period is enough.
    if (err) {
        kfree(nhi);
        kfree(nh);
        return static_cast<nexthop*>(ERR_PTR(err));
    }
    nh->nhi = nhi;
    // Fdb nexthops have no device, so there is no bucket to put them in.
    if (!nhi->fdb_nh)
        nexthop_devhash_add(net, nhi);
    refcount_set(&nh->refcnt, 1);
    return nh;
}

// Builds a group from entries that nh_check_attr_group() has accepted. Each entry takes a
// reference on its member and links itself into that member's grp_list, which is how changes to
// the member find the group. The result has one reference and is not yet in the tree.
nexthop* nexthop_create_group(struct net* net, const nh_config* cfg)
{
    const auto* entry = static_cast<const nexthop_grp*>(nla_data(cfg->nh_grp));
    u16 num_nh = u16(nla_len(cfg->nh_grp) / int(sizeof(*entry)));
    nexthop* nh = nexthop_alloc();
    if (!nh)
        return static_cast<nexthop*>(ERR_PTR(-ENOMEM));
    nh->is_group = true;
    nh_grp_table* nhg = nexthop_grp_alloc(num_nh);
    if (!nhg) {
        kfree(nh);
        return static_cast<nexthop*>(ERR_PTR(-ENOMEM));
    }
    nhg->num_nh = num_nh;
    int err = -ENOENT;
    int i;
    for (i = 0; i < num_nh; i++) {
        nexthop* nhe = nexthop_find_by_id(net, entry[i].id);
        if (!nhe || !nexthop_get(nhe))
            goto out_no_nh;
        nexthop_single* nhi = nhe->nhi;
        if (nhi->family == 2)
            nhg->has_v4 = true;
        nhg->nh_entries[i].nh = nhe;
        // Undoes the less-one encoding of the message: a weight sent as 0 is stored as 1.
        nhg->nh_entries[i].weight = u8(entry[i].weight + 1);
        list_add(&nhg->nh_entries[i].nh_list, &nhe->grp_list);
        nhg->nh_entries[i].nh_parent = nh;
    }
    if (cfg->nh_grp_type == NEXTHOP_GRP_TYPE_MPATH) {
        nhg->hash_threshold = true;
        nhg->is_multipath = true;
        nh_hthr_group_rebalance(nhg);
    } else {
        nh_res_table* res_table = nh_res_table_alloc(net, cfg->nh_id, &cfg->res);
        if (!res_table) {
            err = -ENOMEM;
            goto out_no_nh;
        }
        // Table and spare share the one resilient table, so a member removal can swap them without
        // moving it.
        nhg->spare->res_table = res_table;
        nhg->res_table = res_table;
        nhg->resilient = true;
        nhg->is_multipath = true;
    }
    if (cfg->nh_fdb)
        nhg->fdb_nh = true;
    nh->nh_grp = nhg;
    refcount_set(&nh->refcnt, 1);
    return nh;

out_no_nh:
    // i is the entry that failed, or num_nh if the resilient table could not be allocated, so
    // stepping back from it undoes exactly the entries that were completed.
    for (i--; i >= 0; i--) {
        list_del(&nhg->nh_entries[i].nh_list);
        nexthop_put(nhg->nh_entries[i].nh);
    }
    // The group was not published, so its memory can go at once; just the member references needed
    // proper release.
    kfree(nhg->spare);
    kfree(nhg);
    kfree(nh);
    return static_cast<nexthop*>(ERR_PTR(err));
}

// ---- Replacement ----

// The IPv6 routes of an object can take the new one: none has a source prefix, and the object
// passes the IPv6 route checks.
int fib6_check_nh_list(nexthop* old, nexthop* new_, netlink_ext_ack* extack)
{
    fib6_info* f6i;
    list_for_each_entry (f6i, &old->f6i_list, siblings) {
        if (f6i->src.plen) {
            nl_set_err_msg(extack, "IPv6 routes using source address can not use nexthop objects");
            return -EINVAL;
        }
    }
    if (list_empty(&old->f6i_list))
        return 0;
    return fib6_check_nexthop(new_, nullptr, extack);
}

// Checks that the routes using old would accept new_ before anything is changed, so a refusal
// needs no undoing. Routes of the groups that contain old count too, since they will reach the new
// body through their member entry.
int fib_check_nh_list(nexthop* old, nexthop* new_, netlink_ext_ack* extack)
{
    fib_info* fi;
    list_for_each_entry (fi, &old->fi_list, nh_list) {
        int err = fib_check_nexthop(new_, fi->fib_scope, extack);
        if (err)
            return err;
    }
    int err6 = fib6_check_nh_list(old, new_, extack);
    if (err6)
        return err6;
    nh_grp_entry* nhge;
    list_for_each_entry (nhge, &old->grp_list, nh_list) {
        nexthop* nhp = nhge->nh_parent;
        nh_grp_table* nhg = nhp->nh_grp;
        if (nhg->num_nh > 1 && !new_->is_group && new_->nhi->reject_nh) {
            nl_set_err_msg(extack, "Blackhole nexthop can not be a member of a group with more than one path");
            return -EINVAL;
        }
        list_for_each_entry (fi, &nhp->fi_list, nh_list) {
            int err = fib_check_nexthop(new_, fi->fib_scope, extack);
            if (err)
                return err;
        }
        int err = fib6_check_nh_list(nhp, new_, extack);
        if (err)
            return err;
    }
    return 0;
}

// Exchanges the tables of two groups while old keeps its identity, so routes pointing at it need
// no change. On success new_ holds the former table, ready to be disposed of with it; an error
// return leaves the published table in place.
int replace_nexthop_grp(struct net* net, nexthop* old, nexthop* new_, const nh_res_params* res,
                        netlink_ext_ack* extack)
{
    if (!new_->is_group) {
        nl_set_err_msg(extack, "Can not replace a nexthop group with a nexthop.");
        return -EINVAL;
    }
    nh_grp_table* oldg = old->nh_grp;
    nh_grp_table* newg = new_->nh_grp;
    // Comparing one flag is enough, as a group is built either as hash-threshold or as resilient.
    if (newg->hash_threshold != oldg->hash_threshold) {
        nl_set_err_msg(extack, "Can not replace a nexthop group with one of a different type.");
        return -EINVAL;
    }
    // Set aside because newg gives it up below; it ends in the former table and is freed along
    // with new_.
    nh_res_table* new_res = newg->res_table;
    int err;
    if (newg->hash_threshold) {
        // Sent before the exchange, so that a veto leaves old as it was.
        err = call_nexthop_notifiers(net, NEXTHOP_EVENT_REPLACE, new_, extack);
        if (err)
            return err;
    } else {
        err = replace_nexthop_grp_res_prepare(net, old, new_, res, extack);
        if (err)
            return err;
        // The new group takes the existing table over; its buckets follow
        // member ids into the new entries.
        newg->res_table = oldg->res_table;
        newg->spare->res_table = oldg->res_table;
        replace_nexthop_grp_res(oldg, newg);
    }
    // The entries must name their new owner, since removing a member starts from its entry and
    // follows nh_parent to the group.
    for (int i = 0; i < newg->num_nh; i++)
        newg->nh_entries[i].nh_parent = old;
    rcu_assign_pointer(old->nh_grp, newg);
    // Readers must have left the former table before its resilient table and parents are
    // rewritten.
    synchronize_rcu();
    if (newg->resilient) {
        oldg->res_table = new_res;
        oldg->spare->res_table = new_res;
    }
    for (int i = 0; i < oldg->num_nh; i++)
        oldg->nh_entries[i].nh_parent = new_;
    rcu_assign_pointer(new_->nh_grp, oldg);
    return 0;
}

void nh_group_v4_update(nh_grp_table* nhg)
{
    bool has_v4 = false;
    for (int i = 0; i < nhg->num_nh; i++) {
        if (nhg->nh_entries[i].nh->nhi->family == 2)
            has_v4 = true;
    }
    nhg->has_v4 = has_v4;
}

// Tells listeners that a member of group_nh has a new body: bucket by bucket for a resilient
// group, with one event for the whole group otherwise.
int replace_nexthop_single_notify(struct net* net, nexthop* group_nh, const nexthop* member,
                                  netlink_ext_ack* extack)
{
    nh_grp_table* nhg = group_nh->nh_grp;
    if (nhg->resilient)
        return nh_res_notify_member_buckets(net, nhg, member, extack);
    return call_nexthop_notifiers(net, NEXTHOP_EVENT_REPLACE, group_nh, extack);
}

// Exchanges bodies, protocols and flags, while ids, reference counts and lists stay with their
// objects. Group entries and routes point at the object, so they see the new body without being
// touched. Calling it again with the two bodies in reverse order restores the first state.
void replace_nexthop_single_swap(nexthop* old, nexthop* new_, nexthop_single* oldi, nexthop_single* newi)
{
    rcu_assign_pointer(old->nhi, newi);
    newi->nh_parent = old;
    rcu_assign_pointer(new_->nhi, oldi);
    oldi->nh_parent = new_;
    u8 p = old->protocol;
    old->protocol = new_->protocol;
    new_->protocol = p;
    u8 f = old->nh_flags;
    old->nh_flags = new_->nh_flags;
    new_->nh_flags = f;
}

int replace_nexthop_single(struct net* net, nexthop* old, nexthop* new_, netlink_ext_ack* extack)
{
    if (new_->is_group) {
        nl_set_err_msg(extack, "Can not replace a nexthop with a nexthop group.");
        return -EINVAL;
    }
    nexthop_single* oldi = old->nhi;
    nexthop_single* newi = new_->nhi;
    // The fdb flag of a group is fixed when it is created, so a member may not change sides under
    // it.
    if (!list_empty(&old->grp_list) && oldi->fdb_nh != newi->fdb_nh) {
        nl_set_err_msg(extack, "Cannot change nexthop FDB status while in a group");
        return -EINVAL;
    }
    // The first veto point, before anything has moved; a refusal here needs no undoing.
    int err = call_nexthop_notifiers(net, NEXTHOP_EVENT_REPLACE, new_, extack);
    if (err)
        return err;
    // Carries the offload and trap marks of the existing object over, since the swap would
    // otherwise take them away with the old body.
    new_->nh_flags |= old->nh_flags & (RTNH_F_OFFLOAD | RTNH_F_TRAP);
    replace_nexthop_single_swap(old, new_, oldi, newi);

    nh_grp_entry* nhge;
    list_for_each_entry (nhge, &old->grp_list, nh_list) {
        err = replace_nexthop_single_notify(net, nhge->nh_parent, old, extack);
        if (err)
            goto err_notify;
    }
    if (oldi->family == 2 && newi->family != 2) {
        list_for_each_entry (nhge, &old->grp_list, nh_list)
            nh_group_v4_update(nhge->nh_parent->nh_grp);
    }
    return 0;

err_notify:
    // The bodies go back first, so that the repeated events describe the restored state. nhge is
    // still the entry whose group refused, which is where the walk back starts; the last event
    // covers the object itself.
    replace_nexthop_single_swap(old, new_, newi, oldi);
    // The groups told so far are told again, latest first.
    for (list_head* pos = nhge->nh_list.prev; pos != &old->grp_list; pos = pos->prev)
        replace_nexthop_single_notify(net, container_of(pos, nh_grp_entry, nh_list)->nh_parent, old, extack);
    call_nexthop_notifiers(net, NEXTHOP_EVENT_REPLACE, old, extack);
    return err;
}

void __nexthop_replace_notify(struct net* net, nexthop* nh, const nh_nl_info* info)
{
    // The IPv6 routes are announced again one by one.
    fib6_info* f6i;
    list_for_each_entry (f6i, &nh->f6i_list, siblings) {
        nl_info info6 = {};
        info6.nlh = info->nlh;
        info6.nl_net = info->nl_net;
        info6.portid = info->portid;
        ipv6_stub->fib6_rt_update(net, f6i, &info6);
    }
    if (list_empty(&nh->fi_list))
        return;
    fib_info* fi;
    // The mark picks out the route infos concerned, so a single call can announce the routes of
    // all of them; it is cleared again straight after.
    list_for_each_entry (fi, &nh->fi_list, nh_list)
        fi->nh_updated = true;
    decltype(fib_config::fc_nlinfo) fi_info = {};
    fi_info.nlh = info->nlh;
    fi_info.nl_net = info->nl_net;
    fi_info.portid = info->portid;
    fib_info_notify_update(net, &fi_info);
    list_for_each_entry (fi, &nh->fi_list, nh_list)
        fi->nh_updated = false;
}

// Announces again the routes that use nh or a group that contains it.
void nexthop_replace_notify(struct net* net, nexthop* nh, const nh_nl_info* info)
{
    __nexthop_replace_notify(net, nh, info);
    nh_grp_entry* nhge;
    list_for_each_entry (nhge, &nh->grp_list, nh_list)
        __nexthop_replace_notify(net, nhge->nh_parent, info);
}

// Puts the contents of new_ into old. On success new_, by then holding the former contents, is
// dismantled and its reference dropped, so the caller must go on with old. On failure new_ still
// belongs to the caller.
int replace_nexthop(struct net* net, nexthop* old, nexthop* new_, const nh_res_params* res,
                    netlink_ext_ack* extack)
{
    int err = fib_check_nh_list(old, new_, extack);
    if (err)
        return err;
    if (old->is_group)
        err = replace_nexthop_grp(net, old, new_, res, extack);
    else
        err = replace_nexthop_single(net, old, new_, extack);
    if (!err) {
        nh_rt_cache_flush(net, old);
        // IPv6 routes of the object, and of the groups it is in, must look their entries up again.
        fib6_info* f6i;
        list_for_each_entry (f6i, &old->f6i_list, siblings)
            ipv6_stub->fib6_update_sernum(net, f6i);
        nh_grp_entry* nhge;
        list_for_each_entry (nhge, &old->grp_list, nh_list) {
            list_for_each_entry (f6i, &nhge->nh_parent->f6i_list, siblings)
                ipv6_stub->fib6_update_sernum(net, f6i);
        }
        // A replaced group's former members give up the entries they cached.
        if (new_->is_group) {
            nh_grp_table* nhg = new_->nh_grp;
            for (unsigned i = 0; i < nhg->num_nh; i++) {
                nexthop_single* nhi = nhg->nh_entries[i].nh->nhi;
                if (nhi->family == 10)
                    ipv6_stub->fib6_nh_release_dsts(&nhi->nh6);
            }
        }
        // remove_nexthop() would be wrong here: new_ is not in the tree, and its disappearance is
        // not to be announced.
        __remove_nexthop(net, new_, nullptr);
        nexthop_put(new_);
    }
    return err;
}

// Places new_nh in the tree, or merges it into the object that already has its id. An error leaves
// new_nh with the caller; on success the tree owns its reference, or the replacement has consumed
// it.
int insert_nexthop(struct net* net, nexthop* new_nh, nh_config* cfg, netlink_ext_ack* extack)
{
    rb_root* root = &net_nexthop(net)->root;
    rb_node** pp = &root->rb_node;
    rb_node* parent = nullptr;
    bool replace = cfg->nlflags & NLM_F_REPLACE;
    bool create = cfg->nlflags & NLM_F_CREATE;
    u32 new_id = new_nh->id;
    // Returned as it stands when the id is taken and the request did not ask for replacement.
    int err = -EEXIST;
    while (*pp) {
        parent = *pp;
        nexthop* nh = container_of(parent, nexthop, rb_link);
        if (new_id < nh->id) {
            pp = &parent->left;
        } else if (new_id > nh->id) {
            pp = &parent->right;
        } else {
            if (replace) {
                err = replace_nexthop(net, nh, new_nh, &cfg->res, extack);
                if (!err) {
                    new_nh = nh;  // the survivor is announced
                    goto out;
                }
            }
            goto out;
        }
    }
    if (replace && !create) {
        nl_set_err_msg(extack, "Replace specified without create and no entry exists");
        err = -ENOENT;
        goto out;
    }
    // A resilient group is completed before it is linked, because readers can find it from then
    // on.
    if (new_nh->is_group && new_nh->nh_grp->resilient) {
        err = nh_res_group_insert(new_nh->nh_grp, cfg->res.has_num_buckets, extack);
        if (err)
            goto out;
    }
    rb_link_node_rcu(&new_nh->rb_link, parent, pp);
    rb_insert_color(&new_nh->rb_link, root);
    // Listeners can still refuse at this point, in which case the node is taken out again and
    // nothing is announced.
    err = call_nexthop_notifiers(net, NEXTHOP_EVENT_REPLACE, new_nh, extack);
    if (err) {
        rb_erase(&new_nh->rb_link, root);
        RB_CLEAR_NODE(&new_nh->rb_link);
        goto out;
    }
    err = 0;
out:
    if (!err) {
        nh_base_seq_inc(net);
        nexthop_notify(RTM_NEWNEXTHOP, new_nh, &cfg->nlinfo);
        // In compatibility mode the routes are announced too. An object inserted just now has no
        // routes or groups, so both lists are empty and the call does nothing.
        if (replace && net->ipv4.sysctl_nexthop_compat_mode)
            nexthop_replace_notify(net, new_nh, &cfg->nlinfo);
    }
    return err;
}

// Creates the object and inserts it. The returned pointer carries no extra reference: the one from
// creation now belongs to the tree.
nexthop* nexthop_add(struct net* net, nh_config* cfg, netlink_ext_ack* extack)
{
    if ((cfg->nlflags & NLM_F_REPLACE) && !cfg->nh_id) {
        nl_set_err_msg(extack, "Replace requires nexthop id");
        return static_cast<nexthop*>(ERR_PTR(-EINVAL));
    }
    // Searches upwards from the last id handed out, so a freed id is not reused at once. Id 0
    // means none was given and is not assigned; coming to it, or back to the start, ends the
    // search with an error.
    if (!cfg->nh_id) {
        netns_nexthop* nn = net_nexthop(net);
        u32 start = nn->last_id_allocated;
        for (;;) {
            u32 id = ++nn->last_id_allocated;
            if (id == start || id == 0) {
                nl_set_err_msg(extack, "No unused id");
                return static_cast<nexthop*>(ERR_PTR(-EINVAL));
            }
            if (!nexthop_find_by_id(net, id)) {
                cfg->nh_id = id;
                break;
            }
        }
    }
    nexthop* nh = cfg->nh_grp ? nexthop_create_group(net, cfg) : nexthop_create(net, cfg, extack);
    if (IS_ERR(nh))
        return nh;
    nh->id = cfg->nh_id;
    nh->protocol = cfg->nh_protocol;
    nh->net = net;
    int err = insert_nexthop(net, nh, cfg, extack);
    if (err) {
        // The object did not stay in the tree, but its device hash entry or its links to members
        // exist already and have to be undone before the reference is dropped.
        __remove_nexthop(net, nh, nullptr);
        nexthop_put(nh);
        return static_cast<nexthop*>(ERR_PTR(err));
    }
    return nh;
}

}  // namespace

// The object stays with the tree, so just the error is passed on. cfg lives on the stack and
// points into the message, neither of which is needed after the return.
int rtm_new_nexthop(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
{
    struct net* net = sock_net(skb->sk);
    nh_config cfg;
    int err = rtm_to_nh_config(net, skb, nlh, &cfg, extack);
    if (err)
        return err;
    nexthop* nh = nexthop_add(net, &cfg, extack);
    return IS_ERR(nh) ? int(PTR_ERR(nh)) : 0;
}

// ---- The namespace lifecycle ----

namespace {

void flush_all_nexthops(struct net* net)
{
    rb_root* root = &net_nexthop(net)->root;
    rb_node* node;
    // Starts again from the first node each time: removing one nexthop can also remove groups that
    // are left empty, so a remembered successor might be gone.
    while ((node = rb_first(root))) {
        nexthop* nh = container_of(node, nexthop, rb_link);
        remove_nexthop(net, nh, nullptr);
        cond_resched();
    }
}

// Sets up the empty tree, the device hash and the notifier chain of a namespace. The hash is freed
// in nexthop_net_exit_batch().
int nexthop_net_init(struct net* net)
{
    netns_nexthop* nn = net_nexthop(net);
    nn->root = RB_ROOT;
    nn->devhash = static_cast<hlist_head*>(kzalloc(sizeof(hlist_head) * NH_DEV_HASHSIZE, GFP_KERNEL));
    if (!nn->devhash)
        return -ENOMEM;
    __init_rwsem(&nn->notifier_chain.rwsem, "&(&net->nexthop.notifier_chain)->rwsem", nullptr);
    nn->notifier_chain.head = nullptr;
    return 0;
}

// One hold of the RTNL serves the whole batch of namespaces. The hash goes after the flush,
// because removing a nexthop unlinks it from its bucket.
void nexthop_net_exit_batch(list_head* net_list)
{
    rtnl_lock();
    struct net* net;
    list_for_each_entry (net, net_list, exit_list) {
        flush_all_nexthops(net);
        kfree(net_nexthop(net)->devhash);
        net_nexthop(net)->devhash = nullptr;
    }
    rtnl_unlock();
}

}  // namespace

// Given size and id, the namespace core allocates a netns_nexthop for each namespace and stores
// the index that net_nexthop() looks it up by.
pernet_operations nexthop_net_ops = {
    .list = {},
    .init = nexthop_net_init,
    .exit_batch = nexthop_net_exit_batch,
    .id = &nexthop_net_id,
    .size = sizeof(netns_nexthop),
};

}  // namespace orvek
