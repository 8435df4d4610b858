// Bundles: the route entries of transformed flows. A policy's templates
// are resolved to valid security associations, and one entry per
// association is stacked over the plain route; a cached bundle is checked
// on every use and thrown away (never repaired) once a level changed.
#include "xfrm_policy_internal.h"

#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/ip6_route.h>
#include <orvek/jiffies.h>
#include <orvek/l3mdev.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/string.h>
#include <orvek/udp.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

// Builds, checks and tears down the stacked route entries that carry a flow through its security
// associations. xfrm_resolve_and_create_bundle turns policy templates into an array of
// associations, and xfrm_bundle_create links one level for each, with level 0 returned to the
// caller and a plain route at the end of the chain. The levels cache generations and MTUs, which
// xfrm_dst_check compares with the live objects when the entry is used again. The other callbacks
// mostly forward to the plain route at the end of the chain or to the base route of the entry.
// Per-net setup gives a net its own ops copy, from which xfrm_alloc_dst allocates levels.
constinit kmem_cache* xfrm_dst_cache;

namespace {

constexpr u8 XFRM_TYPE_NON_FRAGMENT = 1;
constexpr u8 XFRM_TYPE_LOCAL_COADDR = 4;
constexpr u8 XFRM_TYPE_REMOTE_COADDR = 8;
constexpr u16 TCP_ENCAP_ESPINTCP = 7;

// An unknown family gives 0, so addr_from copies nothing and returns an all-zero address.
size_t addr_size(u16 family) { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }

// Copies an address of the flow (4 bytes for IPv4) into a full record.
xfrm_address_t addr_from(const xfrm_address_t* a, u16 family)
{
    xfrm_address_t r{};
    memcpy(&r, a, addr_size(family));
    return r;
}

// The guard stays alive until return, so the afinfo found under RCU is still valid while its
// get_saddr runs.
int xfrm_get_saddr(struct net* net, int oif, xfrm_address_t* local, const xfrm_address_t* remote, u16 family)
{
    rcu_read_guard rcu;
    const xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(family);
    if (!afinfo)
        return -EINVAL;
    xfrm_route_query q{};
    q.net = net;
    q.oif = oif;
    q.daddr = remote;
    return afinfo->get_saddr(local, &q);
}

// Resolves one policy's templates: the number of valid associations
// stored at `xfrm`, or a negative error with none kept.
int xfrm_tmpl_resolve_one(xfrm_policy* pol, const void* fl, xfrm_state** xfrm, u16 family)
{
    // Templates are walked in order, and remote and local hold the endpoints for the next lookup.
    // They start as the flow's own addresses, a tunnel or BEET template replaces them with its
    // own, and a resolved association leaves its endpoints for a following transport template.
    xfrm_flow_view v;
    if (!xfrm_flow_view_of(fl, family, &v))
        return -EAFNOSUPPORT;
    xfrm_address_t daddr = addr_from(v.daddr, family), saddr = addr_from(v.saddr, family);
    xfrm_address_t tmp{};
    const xfrm_address_t* remote = &daddr;
    const xfrm_address_t* local = &saddr;
    int nx = 0, error = 0;
    for (int i = 0; i < pol->template_count; i++) {
        const xfrm_template* tmpl = &pol->xfrm_vec[i];
        if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
            remote = &tmpl->id.dst_addr;
            local = &tmpl->src_addr;
            // A template with a wildcard source leaves the choice to routing: the source picked
            // for reaching remote goes into tmp, which must outlive the lookup below because local
            // points at it.
            if (xfrm_family_addr_any(local, tmpl->outer_family)) {
                error = xfrm_get_saddr(pol->net, v.oif, &tmp, remote, tmpl->outer_family);
                if (error)
                    goto fail;
                local = &tmp;
            }
        }
        // Clears what an earlier optional template left behind, so the tests after the lookup see
        // only this template's result.
        error = 0;
        xfrm_state* x = xfrm_state_find(remote, local, fl, tmpl, pol, &error, family, pol->if_id);
        if (x && x->walk.state == XFRM_STATE_VALID) {
            xfrm[nx++] = x;
            // The endpoints are copied out of the association, so remote and local point at locals
            // of this function and not into the state.
            daddr = x->id.daddr;
            saddr = x->props.saddr;
            remote = &daddr;
            local = &saddr;
            continue;
        }
        // An association that exists but is not valid still came with a reference, which is
        // dropped here. The error state is final for the caller (-EINVAL), while other states
        // report -EAGAIN, so a later attempt may succeed.
        if (x) {
            error = x->walk.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
            xfrm_state_put(x);
        } else if (error == -ESRCH || !error) {
            // Finding nothing without an error must not leave error at 0: the caller would read
            // that as success with no associations and send the flow on untransformed.
            error = -EAGAIN;
        }
        // A failed optional template is skipped and adds no entry, so the returned count can be
        // smaller than template_count.
        if (!tmpl->optional)
            goto fail;
    }
    return nx;
fail:
    // nx is one past the last stored association, so it is decremented first; with nx 0 the loop
    // does not run.
    for (nx--; nx >= 0; nx--)
        xfrm_state_put(xfrm[nx]);
    return error;
}

int free_output(struct net*, sock*, sk_buff* skb)
{
    kfree_skb(skb);
    return 0;
}

// The output of a level: the family output of its inner mode.
int (*level_output(u8 family))(struct net*, sock*, sk_buff*)
{
    rcu_read_guard rcu;
    xfrm_state_afinfo* afinfo = xfrm_state_get_afinfo(family);
    // A family without an output handler gets free_output, which drops the packet and reports 0,
    // so the output pointer of a level is never null.
    return afinfo && afinfo->output ? afinfo->output : free_output;
}

// The level's MTU is what the association leaves of next_mtu, capped by the route below it. If
// next_mtu 1500 leaves 1438 and route_mtu is 1400, the metric becomes 1400. Both cached values
// must be set before the call.
void set_level_mtu(xfrm_dst* xdst)
{
    auto* x = static_cast<xfrm_state*>(xdst->u.dst.bundle_state);
    u32 mtu = xfrm_state_mtu(x, int(xdst->next_mtu));
    if (mtu > xdst->route_mtu)
        mtu = xdst->route_mtu;
    u32* metrics = dst_metrics_write_ptr(&xdst->u.dst);
    if (metrics)
        metrics[RTAX_MTU - 1] = mtu;
}

// Stacks one entry per association over `dst`; the associations pass to
// the entries (those not attached are released on failure).
dst_entry* xfrm_bundle_create(xfrm_policy* policy, xfrm_state** xfrm, int nx, const void* fl, dst_entry* dst)
{
    struct net* net = policy->net;
    // A selector of either family (0) takes the policy's own.
    u16 family = policy->selector.family ? policy->selector.family : policy->family;
    xfrm_flow_view v;
    // The associations already belong to this function, so even this early exit has to release
    // them.
    if (!xfrm_flow_view_of(fl, family, &v)) {
        for (int j = 0; j < nx; j++)
            xfrm_state_put(xfrm[j]);
        return ERR_PTR<dst_entry>(-EINVAL);
    }
    // The mask keeps bits 2 to 4 of the TOS byte: 0xb8 becomes 0x18. IPv6 flows look up with 0.
    u32 tos = family == AF_INET ? u32(static_cast<const ipv4_flow*>(fl)->flowi4_tos & 0x1c) : 0;
    int l3mdev = family == AF_INET ? static_cast<const ipv4_flow*>(fl)->flowi4_l3mdev
                                   : static_cast<const flowi6*>(fl)->flowi6_l3mdev;
    xfrm_address_t saddr = addr_from(v.saddr, family), daddr = addr_from(v.daddr, family);
    xfrm_dst* levels[XFRM_MAX_DEPTH] = {};
    int header_len = 0, nfheader_len = 0, trailer_len = 0, err = 0, i = 0;
    // The caller's own reference to dst is left alone; this extra one is handed to the first
    // level. From here on, dst carries one reference at the top of each pass that is not yet owned
    // by a level.
    dst_hold(dst);
    for (; i < nx; i++) {
        xfrm_state* x = xfrm[i];
        xfrm_dst* xdst = xfrm_alloc_dst(net, family);
        if (IS_ERR(xdst)) {
            err = int(PTR_ERR(xdst));
            // No level has taken over the pending route reference yet, so it is dropped by hand.
            // Levels already built are released through the chain.
            dst_release(dst);
            goto put_states;
        }
        levels[i] = xdst;
        if (i)
            levels[i - 1]->next = &xdst->u.dst;
        // The level takes over the pending reference. The route stored is the one in force before
        // this association's own lookup, so level 0 keeps the caller's plain route.
        xdst->base_route = dst;
        dst_copy_metrics(&xdst->u.dst, dst);
        if (x->props.mode != XFRM_MODE_TRANSPORT) {
            u32 mark = v.mark;
            // Bits under the mask come from the association and the rest from the flow: value 0x10
            // with mask 0xff turns mark 0x1234 into 0x1210.
            if (x->props.set_mark.value || x->props.set_mark.mask)
                mark = (x->props.set_mark.value & x->props.set_mark.mask) | (mark & ~x->props.set_mark.mask);
            u16 fam = xfrm_state_offload_type(&x->offload) == XFRM_DEV_OFFLOAD_PACKET ? family : x->props.family;
            xfrm_route_query q{};
            q.net = x->net;
            q.tos = tos;
            q.oif = v.oif ? v.oif : l3mdev;
            q.saddr = &x->props.saddr;
            q.daddr = &x->id.daddr;
            // With a care-of address, one end of the outer route is the care-of address and the
            // other is the address carried over from the previous level.
            if (x->type && (x->type->flags & XFRM_TYPE_LOCAL_COADDR)) {
                q.saddr = x->care_of_addr;
                q.daddr = &daddr;
            } else if (x->type && (x->type->flags & XFRM_TYPE_REMOTE_COADDR)) {
                q.saddr = &saddr;
                q.daddr = x->care_of_addr;
            }
            q.mark = mark;
            q.ipproto = x->id.proto;
            // With UDP or TCP encapsulation the packet leaves under that protocol and its ports,
            // so the route lookup has to use them instead of the association's own protocol.
            if (x->encap && x->encap->encap_type == UDP_ENCAP_ESPINUDP) {
                q.ipproto = IPPROTO_UDP;
                q.dport = x->encap->encap_dport;
                q.sport = x->encap->encap_sport;
            } else if (x->encap && x->encap->encap_type == TCP_ENCAP_ESPINTCP) {
                q.ipproto = IPPROTO_TCP;
                q.dport = x->encap->encap_dport;
                q.sport = x->encap->encap_sport;
            }
            dst = __xfrm_dst_lookup(fam, &q);
            // dst is now an error pointer and the old route is owned by level i, so there is no
            // pending reference to drop. The association at i is not attached yet and is released
            // with the rest.
            if (IS_ERR(dst)) {
                err = int(PTR_ERR(dst));
                goto put_states;
            }
            // The endpoints used here become the inner addresses for the next level. A missing
            // source keeps the previous one.
            if (q.saddr)
                saddr = *q.saddr;
            daddr = *q.daddr;
        } else {
            // Transport mode keeps the same route, but the next owner still needs a reference of
            // its own.
            dst_hold(dst);
        }
        const xfrm_mode_info* inner = &x->inner_mode;
        // An association whose selector names no family can carry both; when the flow's family
        // differs from its own, the inner mode prepared for the other family applies.
        if (x->selector.family == 0 && family != x->props.family)
            inner = &x->inner_mode_other_family;
        // Ownership of the association moves to the level here, which is why the failure path
        // starts releasing at index i.
        xdst->u.dst.bundle_state = x;
        xdst->sa_generation = x->genid;
        // Forces a call to the check callback on reuse, which is how xfrm_bundle_ok gets to see
        // changed associations.
        xdst->u.dst.validity = DST_OBSOLETE_FORCE_CHK;
        xdst->u.dst.last_use = jiffies;
        xdst->u.dst.input_fn = dst_discard;
        xdst->u.dst.output_fn = level_output(inner->family);
        header_len += x->props.header_len;
        if (x->type && (x->type->flags & XFRM_TYPE_NON_FRAGMENT))
            nfheader_len += x->props.header_len;
        trailer_len += x->props.trailer_len;
    }
    // The last pending reference goes to the chain. path_route is set without a hold and relies on
    // this link to keep the route alive.
    levels[nx - 1]->next = dst;
    levels[0]->path_route = dst;
    if (!dst->device) {
        err = -ENODEV;
        goto free_chain;
    }
    if (dst->family_ops->family == AF_INET6) {
        levels[0]->path_check_cookie = rt6_get_cookie(dst_rt6_info(dst));
        levels[0]->u.rt6.nfheader_len = u16(nfheader_len);
    }
    // Runs from the last level to the first, because dst_mtu of the next entry depends on the
    // metric that set_level_mtu has just written there.
    for (i = nx - 1; i >= 0; i--) {
        levels[i]->next_mtu = dst_mtu(levels[i]->next);
        levels[i]->route_mtu = dst_mtu(levels[i]->base_route);
        set_level_mtu(levels[i]);
    }
    for (i = 0; i < nx; i++) {
        err = xfrm_fill_dst(levels[i], dst->device, fl);
        if (err)
            goto free_chain;
        auto* x = static_cast<xfrm_state*>(levels[i]->u.dst.bundle_state);
        // Each level reserves room for its own headers and those of the levels after it. With
        // header lengths 8 and 40, level 0 gets 48 and level 1 gets 40.
        levels[i]->u.dst.head_room = u16(header_len);
        levels[i]->u.dst.tail_room = u16(trailer_len);
        header_len -= x->props.header_len;
        trailer_len -= x->props.trailer_len;
    }
    return &levels[0]->u.dst;

// Releases the associations no level owns and falls through to the chain, whose levels release
// theirs. When i is nx this loop does nothing.
put_states:
    for (int j = i; j < nx; j++)
        xfrm_state_put(xfrm[j]);
free_chain:
    if (levels[0])
        dst_release_immediate(&levels[0]->u.dst);
    return ERR_PTR<dst_entry>(err);
}

// The address the next hop of a level is reached by.
const void* xfrm_get_dst_nexthop(const dst_entry* dst, const void* daddr)
{
    // Later tunnel levels override earlier ones, so the result is the destination of the last one.
    // Transport levels and types with a local care-of address leave the address as it was.
    for (; dst && dst->bundle_state; dst = xfrm_dst_child(dst)) {
        auto* x = static_cast<const xfrm_state*>(dst->bundle_state);
        if (x->props.mode == XFRM_MODE_TRANSPORT)
            continue;
        if (x->type && (x->type->flags & XFRM_TYPE_REMOTE_COADDR))
            daddr = x->care_of_addr;
        else if (!(x->type && (x->type->flags & XFRM_TYPE_LOCAL_COADDR)))
            daddr = &x->id.daddr;
    }
    return daddr;
}

bool route_passes_check(dst_entry* dst, u32 cookie)
{
    // Zero means the route was never invalidated and needs no check. Otherwise the family must
    // confirm it against the cookie, and a family without a check callback counts as a failure.
    if (!READ_ONCE(dst->validity))
        return true;
    return dst->family_ops->check && dst->family_ops->check(dst, cookie);
}

bool xfrm_bundle_ok(xfrm_dst* first)
{
    dst_entry* path = xfrm_dst_path(&first->u.dst);
    if (!route_passes_check(path, first->path_check_cookie))
        return false;
    if (first->u.dst.device && !netif_running(first->u.dst.device))
        return false;
    // A holding bundle has no associations, so there are no levels to compare.
    if (first->u.dst.dst_flags & DST_FLAG_XFRM_QUEUE)
        return true;
    xfrm_dst* levels[XFRM_MAX_DEPTH];
    int depth = 0, changed = -1;
    for (dst_entry* dst = &first->u.dst; dst && dst->bundle_state && depth < XFRM_MAX_DEPTH;
         dst = xfrm_dst_child(dst)) {
        xfrm_dst* xdst = to_xfrm_dst(dst);
        auto* x = static_cast<xfrm_state*>(dst->bundle_state);
        if (READ_ONCE(x->walk.state) != XFRM_STATE_VALID)
            return false;
        // The generation was copied when the level was built; a different one means the
        // association has changed since, and the bundle is given up.
        if (xdst->sa_generation != READ_ONCE(x->genid))
            return false;
        if (first->policy_count > 0 && first->policy_generation != u32(atomic_read(&first->pols[0]->generation)))
            return false;
        if (!route_passes_check(xdst->base_route, xdst->route_check_cookie))
            return false;
        u32 mtu = dst_mtu(xdst->next);
        // MTU changes do not invalidate the bundle: the cached values are updated in place. As
        // depth only grows, changed ends as the deepest level affected, or -1 for none.
        if (xdst->next_mtu != mtu) {
            xdst->next_mtu = mtu;
            changed = depth;
        }
        mtu = dst_mtu(xdst->base_route);
        if (xdst->route_mtu != mtu) {
            xdst->route_mtu = mtu;
            changed = depth;
        }
        levels[depth++] = xdst;
    }
    // Recomputes from the deepest change up to level 0. If level 1 changed, its metric is
    // rewritten first, then level 0 rereads dst_mtu of level 1 before its own is computed. Deeper
    // levels are unaffected.
    for (int i = changed; i >= 0; i--) {
        if (i < changed)
            levels[i]->next_mtu = dst_mtu(levels[i]->next);
        set_level_mtu(levels[i]);
    }
    return true;
}

}  // namespace

xfrm_dst* xfrm_alloc_dst(struct net* net, int family)
{
    dst_ops* ops;
    {
        rcu_read_guard rcu;
        if (!xfrm_policy_get_afinfo(u16(family)))
            return ERR_PTR<xfrm_dst>(-EINVAL);
        switch (family) {
        case AF_INET:
            ops = net->xfrm.xdst_ops4;
            break;
        case AF_INET6:
            ops = net->xfrm.xdst_ops6;
            break;
        default:
            BUG();
        }
    }
    if (!ops)
        return ERR_PTR<xfrm_dst>(-EINVAL);
    auto* xdst = static_cast<xfrm_dst*>(dst_alloc(ops, nullptr, 1, DST_VALID, 0));
    if (!xdst)
        return ERR_PTR<xfrm_dst>(-ENOBUFS);
    // Clears the part behind the embedded dst_entry, which dst_alloc has already set up. The
    // release path depends on it: a level dropped half-built must show zero policies and null
    // pointers.
    memset(reinterpret_cast<char*>(xdst) + sizeof(dst_entry), 0, sizeof(xfrm_dst) - sizeof(dst_entry));
    return xdst;
}

int xfrm_fill_dst(xfrm_dst* xdst, net_device* dev, const void* fl)
{
    rcu_read_guard rcu;
    const xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(xdst->u.dst.family_ops->family);
    if (!afinfo)
        return -EINVAL;
    return afinfo->fill_dst(xdst, dev, fl);
}

void dst_copy_metrics(dst_entry* to, const dst_entry* from)
{
    // Without a writable metrics array the entry keeps the metrics it has.
    u32* metrics = dst_metrics_write_ptr(to);
    if (metrics)
        memcpy(metrics, dst_metrics_ptr(from), RTAX_MAX * sizeof(u32));
}

dst_entry* xfrm_resolve_and_create_bundle(xfrm_policy** pols, int num, const void* fl, u16 family,
                                          dst_entry* dst_orig)
{
    xfrm_state* xfrm[XFRM_MAX_DEPTH];
    int cnx = 0;
    for (int i = 0; i < num; i++) {
        int err = -ENOBUFS;
        // The templates are counted before resolving, as each can store one association in the
        // array; optional ones count even if they are skipped later.
        if (cnx + pols[i]->template_count < XFRM_MAX_DEPTH)
            err = xfrm_tmpl_resolve_one(pols[i], fl, &xfrm[cnx], family);
        if (err < 0) {
            // The failing policy has released its own associations, so only those of earlier
            // policies remain to be put.
            for (cnx--; cnx >= 0; cnx--)
                xfrm_state_put(xfrm[cnx]);
            return ERR_PTR<dst_entry>(err);
        }
        cnx += err;
    }
    // No templates, or only optional ones that found nothing: null tells the caller that there is
    // nothing to transform, as distinct from an error pointer.
    if (!cnx)
        return nullptr;
    dst_entry* dst = xfrm_bundle_create(pols[0], xfrm, cnx, fl, dst_orig);
    if (IS_ERR(dst))
        return dst;
    xfrm_dst* xdst = to_xfrm_dst(dst);
    xdst->transform_count = cnx;
    xdst->policy_count = num;
    // On success the bundle takes over the caller's policy references, which
    // xfrm_dst_release_bundle puts. On the error returns above they remain with the caller.
    for (int i = 0; i < num; i++)
        xdst->pols[i] = pols[i];
    // Only the first policy's generation is recorded, and xfrm_bundle_ok compares that same one.
    xdst->policy_generation = u32(atomic_read(&pols[0]->generation));
    return dst;
}

void xfrm_dst_release_bundle(xfrm_dst* xdst)
{
    for (int i = xdst->policy_count - 1; i >= 0; i--)
        xfrm_pol_put(xdst->pols[i]);
    xdst->policy_count = 0;
    dst_release(xdst->base_route);
    xdst->base_route = nullptr;
    if (xdst->u.dst.bundle_state) {
        xfrm_state_put(static_cast<xfrm_state*>(xdst->u.dst.bundle_state));
    } else if (xdst->next) {
        // A holding bundle: the route core releases the child only of
        // levels that carry a state.
        dst_release(xdst->next);
        xdst->next = nullptr;
    }
}

dst_entry* xfrm_dst_check(dst_entry* dst, u32)
{
    // Only a negative validity leads to the full check; zero or a positive value is refused
    // outright. Null tells the caller to look up a new route.
    if (READ_ONCE(dst->validity) < 0 && xfrm_bundle_ok(to_xfrm_dst(dst)))
        return dst;
    return nullptr;
}

unsigned int xfrm_mtu(const dst_entry* dst)
{
    // An unset metric reads as 0 and falls back to the MTU of the plain route.
    u32 mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst_mtu(xfrm_dst_path(dst));
}

unsigned int xfrm_default_advmss(const dst_entry* dst)
{
    const dst_entry* path = xfrm_dst_path(dst);
    u32 advmss = dst_metric_raw(path, RTAX_ADVMSS);
    return advmss ? advmss : path->family_ops->default_advmss(path);
}

neighbour* xfrm_neigh_lookup(const dst_entry* dst, sk_buff* skb, const void* daddr)
{
    const dst_entry* path = xfrm_dst_path(dst);
    // Without a packet the next hop is worked out from the levels; with one, the caller's address
    // is passed on as it is.
    if (!skb)
        daddr = xfrm_get_dst_nexthop(dst, daddr);
    return path->family_ops->neigh_lookup ? path->family_ops->neigh_lookup(path, skb, daddr) : nullptr;
}

void xfrm_confirm_neigh(const dst_entry* dst, const void* daddr)
{
    const dst_entry* path = xfrm_dst_path(dst);
    daddr = xfrm_get_dst_nexthop(dst, daddr);
    if (path->family_ops->confirm_neigh)
        path->family_ops->confirm_neigh(path, daddr);
}

void xfrm_negative_advice(sock* sk, dst_entry* dst)
{
    // Bundles are built with a nonzero validity, so a socket that complains about one drops its
    // cached route and looks it up again.
    if (READ_ONCE(dst->validity)) {
        sk_tx_queue_clear(sk);
        WRITE_ONCE(sk->sk_dst_pending_confirm, 0u);
        sk_dst_reset(sk);
    }
}

void xfrm_link_failure(sk_buff*) {}

// The entry itself is moved by the route core that calls this (it took
// its device before the call); the levels below it are moved here.
void xfrm_dst_ifdown(dst_entry* dst, net_device* dev)
{
    if (!dst->bundle_state)
        return;
    for (dst = xfrm_dst_child(dst); dst && dst->bundle_state; dst = xfrm_dst_child(dst)) {
        if (dst->device == dev) {
            // The replacement is held before it is stored and the old device is put only
            // afterwards, so the pointer never names a device without a reference.
            dev_hold(blackhole_netdev);
            WRITE_ONCE(dst->device, blackhole_netdev);
            dev_put(dev);
        }
    }
}

void xfrm_dst_update_pmtu(dst_entry* dst, sock* sk, sk_buff* skb, u32 mtu, bool confirm_neigh)
{
    // The new MTU is recorded on the base route, not on the bundle. xfrm_bundle_ok notices the
    // difference from route_mtu at the next check and recomputes the levels.
    dst_entry* base = to_xfrm_dst(dst)->base_route;
    base->family_ops->update_pmtu(base, sk, skb, mtu, confirm_neigh);
}

void xfrm_dst_redirect(dst_entry* dst, sock* sk, sk_buff* skb)
{
    dst_entry* base = to_xfrm_dst(dst)->base_route;
    base->family_ops->redirect(base, sk, skb);
}

int xfrm_family_net_init(struct net* net, const dst_ops* tmpl, ctl_table* table, size_t table_size,
                         const char* path, dst_ops** ops, ctl_table_header** hdr)
{
    auto* copy = static_cast<dst_ops*>(kmemdup(tmpl, sizeof(dst_ops), GFP_KERNEL));
    if (!copy)
        return -ENOMEM;
    // The entry count starts afresh for this net, whatever the template holds.
    copy->counter = 0;
    ctl_table* mine = table;
    // init_net uses the given table itself, while other nets need a copy because the data pointer
    // set below differs for each of them.
    if (net != &init_net) {
        mine = static_cast<ctl_table*>(kmemdup(table, table_size, GFP_KERNEL));
        if (!mine) {
            kfree(copy);
            return -ENOMEM;
        }
    }
    // Entry 0 of the table must be the threshold setting, as its data pointer is aimed at this
    // net's own ops.
    mine[0].data = &copy->gc_thresh;
    *hdr = register_net_sysctl_sz(net, path, mine, 1);
    if (!*hdr) {
        if (mine != table)
            kfree(mine);
        kfree(copy);
        return -ENOMEM;
    }
    *ops = copy;
    return 0;
}

void xfrm_family_net_exit(const ctl_table* table, dst_ops** ops, ctl_table_header** hdr)
{
    if (*hdr) {
        // The table pointer is read before unregistering, since the header must not be touched
        // afterwards.
        const ctl_table* mine = (*hdr)->ctl_table_arg;
        unregister_net_sysctl_table(*hdr);
        *hdr = nullptr;
        // The shared table used by init_net was not allocated here and must not be freed.
        if (mine != table)
            kfree(mine);
    }
    // Comes after unregistering because the sysctl entry points into this memory. A null pointer
    // is harmless to kfree, so a net whose setup failed can pass through here too.
    kfree(*ops);
    *ops = nullptr;
}

EXPORT_SYMBOL(xfrm_confirm_neigh);
EXPORT_SYMBOL(xfrm_default_advmss);
EXPORT_SYMBOL(xfrm_dst_ifdown);
EXPORT_SYMBOL(xfrm_link_failure);
EXPORT_SYMBOL(xfrm_mtu);
EXPORT_SYMBOL(xfrm_negative_advice);
EXPORT_SYMBOL(xfrm_neigh_lookup);

}  // namespace orvek
