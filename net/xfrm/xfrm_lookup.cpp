// The output lookup: every output route of a flow passes here. The
// socket's own outbound policy comes first, then the namespace's main
// policy; the result is the plain route, a bundle, a holding bundle that
// parks packets until the associations exist, or an error. With no policy
// at all the route comes back after a few tests.
#include "xfrm_policy_internal.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ip6_route.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/rcupdate.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/xfrm_dst.h>

namespace orvek {

namespace {

// The bundle standing for a policy that needs no (or cannot yet have)
// transforms: a holding bundle when the caller accepts queueing, larval
// drop is off and transforms are due, else a bare entry.
xfrm_dst* xfrm_create_dummy_bundle(struct net* net, dst_entry* dst, const void* fl, int num_xfrms, u16 family,
                                   int flags)
{
    xfrm_dst* xdst = xfrm_alloc_dst(net, family);
    if (IS_ERR(xdst))
        return xdst;
    // In these cases base_route stays null, and the caller uses that to tell a bare entry from a
    // holding one.
    if (!(flags & XFRM_LOOKUP_QUEUE) || READ_ONCE(net->xfrm.sysctl_larval_drop) || num_xfrms <= 0)
        return xdst;
    dst_entry* dst1 = &xdst->u.dst;
    // The route is held twice, once for base_route and once for next; path_route points to the
    // same route without a hold of its own.
    dst_hold(dst);
    xdst->base_route = dst;
    dst_copy_metrics(dst1, dst);
    dst1->validity = DST_OBSOLETE_FORCE_CHK;
    dst1->dst_flags |= DST_FLAG_XFRM_QUEUE;
    dst1->last_use = jiffies;
    dst1->input_fn = dst_discard;
    // Sending through this entry puts the packet on its policy's hold queue instead of
    // transmitting it.
    dst1->output_fn = xdst_queue_output;
    dst_hold(dst);
    xdst->next = dst;
    xdst->path_route = dst;
    if (family == AF_INET6) {
        xdst->path_check_cookie = rt6_get_cookie(dst_rt6_info(dst));
        xdst->u.rt6.nfheader_len = 0;
    }
    // A route without a device cannot be filled in and fails with -ENODEV.
    int err = -ENODEV;
    if (dst->device)
        err = xfrm_fill_dst(xdst, dst->device, fl);
    if (err) {
        dst_release(dst1);
        return ERR_PTR<xfrm_dst>(err);
    }
    return xdst;
}

}  // namespace

// Returns the socket's policy for this direction with a reference the caller must give back, or
// null if there is none or it does not fit the flow.
xfrm_policy* xfrm_sk_policy_lookup(const sock* sk, int dir, const void* fl, u16 family, u32 if_id)
{
    rcu_read_guard rcu;
    for (;;) {
        xfrm_policy* pol = rcu_dereference(reinterpret_cast<xfrm_policy* const&>(sk->sk_policy[dir]));
        if (!pol)
            return nullptr;
        // The socket's mark is masked before the comparison: mask 0xff and value 0x10 accept a
        // mark of 0x210.
        if (pol->family != family || !xfrm_selector_match(&pol->selector, fl, family) ||
            (sk->sk_mark & pol->mark.mask) != pol->mark.value || pol->if_id != if_id)
            return nullptr;
        // A count of zero means the policy is being destroyed, so the pointer is read again until
        // it yields a live policy or null.
        if (refcount_inc_not_zero(&pol->refcnt))
            return pol;
    }
}

// On success the caller's reference to dst_orig is used up: it either comes back as the result or
// is released in exchange for the bundle. On error it is released unless XFRM_LOOKUP_KEEP_DST_REF
// is set. In num_xfrms, -1 stands for a blocking policy, 0 for no transform and a positive number
// for transforms that are due.
dst_entry* xfrm_lookup_with_ifid(struct net* net, dst_entry* dst_orig, const void* fl, u16 family, const sock* sk,
                                 int flags, u32 if_id)
{
    xfrm_policy* pols[2] = {};
    xfrm_policy* own_pol = nullptr;  // a reference no bundle holds
    xfrm_dst* xdst = nullptr;
    int num_pols = 0, num_xfrms = 0, err = 0;
    constexpr int dir = XFRM_POLICY_OUT;

    sk = sk_const_to_full_sk(sk);
    if (sk && sk->sk_policy[dir]) {
        pols[0] = xfrm_sk_policy_lookup(sk, dir, fl, family, if_id);
        if (pols[0]) {
            num_pols = 1;
            if (pols[0]->action == XFRM_POLICY_BLOCK) {
                own_pol = pols[0];
                num_xfrms = -1;
            } else if (!pols[0]->template_count) {
                own_pol = pols[0];
            } else {
                dst_entry* b = xfrm_resolve_and_create_bundle(pols, 1, fl, family, dst_orig);
                if (IS_ERR(b)) {
                    xfrm_pol_put(pols[0]);
                    err = int(PTR_ERR(b));
                    // -EREMOTE is treated as if no policy had matched. Any other error, -EAGAIN
                    // included, ends the lookup here, so a socket policy never gets a holding
                    // bundle.
                    if (err == -EREMOTE)
                        goto nopol;
                    goto dropdst;
                }
                if (!b) {
                    own_pol = pols[0];
                } else {
                    xdst = to_xfrm_dst(b);
                    num_xfrms = xdst->transform_count;
                }
            }
            goto finish;
        }
    }

    // The shortcut applies only without an interface id; a flow that has one always goes through
    // the policy lookup.
    if (!if_id && ((dst_orig->dst_flags & DST_FLAG_NOXFRM) || !READ_ONCE(net->xfrm.policy_counts[dir])))
        goto nopol;
    pols[0] = xfrm_policy_lookup_bytype(net, fl, family, dir, if_id);
    if (!pols[0])
        goto nopol;
    num_pols = 1;
    if (pols[0]->action == XFRM_POLICY_BLOCK) {
        num_xfrms = -1;
    } else if (pols[0]->template_count) {
        dst_entry* b = xfrm_resolve_and_create_bundle(pols, 1, fl, family, dst_orig);
        if (IS_ERR(b)) {
            err = int(PTR_ERR(b));
            if (err == -EREMOTE) {
                xfrm_pol_put(pols[0]);
                goto nopol;
            }
            if (err != -EAGAIN) {
                xfrm_pol_put(pols[0]);
                goto dropdst;
            }
            // -EAGAIN means the associations are not ready. The positive count lets the block
            // below build a holding bundle, or fail if queueing is not possible.
            num_xfrms = pols[0]->template_count;
        } else if (b) {
            xdst = to_xfrm_dst(b);
            num_pols = xdst->policy_count;
            num_xfrms = xdst->transform_count;
            // The bundle's own policies replace the looked-up one, so the checks at finish work on
            // what the bundle was built from.
            pols[0] = xdst->pols[0];
            pols[1] = xdst->pols[1];
        }
    }
    if (!xdst) {
        xdst = xfrm_create_dummy_bundle(net, dst_orig, fl, num_xfrms, family, flags);
        if (IS_ERR(xdst)) {
            err = int(PTR_ERR(xdst));
            xdst = nullptr;
            xfrm_pol_put(pols[0]);
            goto dropdst;
        }
        xdst->policy_count = num_pols;
        xdst->transform_count = num_xfrms;
        // The bundle now carries the policy reference, so releasing the bundle is enough on later
        // exits and own_pol stays null.
        xdst->pols[0] = pols[0];
        // Transforms are due but the entry cannot hold packets. With larval drop on, -EREMOTE
        // makes xfrm_lookup_route answer with a blackhole route; otherwise -EAGAIN tells the
        // caller to try again.
        if (!xdst->base_route && num_xfrms > 0) {
            err = READ_ONCE(net->xfrm.sysctl_larval_drop) ? -EREMOTE : -EAGAIN;
            goto error;
        }
    }

finish:
    if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
        err = -ENOENT;
        goto error;
    }
    {
        // Stamped before the block test, so a policy that refuses the flow also counts as used.
        u64 now = u64(xfrm_real_seconds());
        for (int i = 0; i < num_pols; i++)
            WRITE_ONCE(pols[i]->cur.use_time, now);
    }
    if (num_xfrms < 0) {
        err = -EPERM;
        goto error;
    }
    // Nothing to transform: the entry made above served only to carry the policy, and the original
    // route goes back with the caller's reference.
    if (num_xfrms == 0) {
        if (xdst)
            dst_release(&xdst->u.dst);
        if (own_pol)
            xfrm_pol_put(own_pol);
        return dst_orig;
    }
    // Done even with XFRM_LOOKUP_KEEP_DST_REF, which affects only the error exits.
    dst_release(dst_orig);
    {
        dst_entry* dst = &xdst->u.dst;
        auto* x = static_cast<const xfrm_state*>(dst->bundle_state);
        if (x && x->props.mode == XFRM_MODE_TUNNEL)
            dst->dst_flags |= DST_FLAG_XFRM_TUNNEL;
        return dst;
    }

nopol:
    // The default action applies when no policy decides. Routes over a loopback device are exempt
    // from a blocking default; a route without a device is not.
    if ((!dst_orig->device || !(dst_orig->device->flags & IFF_LOOPBACK)) &&
        READ_ONCE(net->xfrm.default_action[dir]) == XFRM_USERPOLICY_BLOCK) {
        err = -EPERM;
        goto dropdst;
    }
    if (flags & XFRM_LOOKUP_ICMP) {
        err = -ENOENT;
        goto dropdst;
    }
    return dst_orig;

error:
    if (xdst)
        dst_release(&xdst->u.dst);
    if (own_pol)
        xfrm_pol_put(own_pol);
dropdst:
    // Lets a caller go on using dst_orig after a failure; that caller must then release it.
    if (!(flags & XFRM_LOOKUP_KEEP_DST_REF))
        dst_release(dst_orig);
    return ERR_PTR<dst_entry>(err);
}

dst_entry* xfrm_lookup(struct net* net, dst_entry* dst_orig, const void* fl, u16 family, const sock* sk, int flags)
{
    return xfrm_lookup_with_ifid(net, dst_orig, fl, family, sk, flags, 0);
}

// Lookup for callers that want a usable route: it permits queueing and turns -EREMOTE into the
// family's blackhole route. It keeps the reference on dst_orig across a failure because that route
// is built from it.
dst_entry* xfrm_lookup_route(struct net* net, dst_entry* dst_orig, const void* fl, u16 family, const sock* sk,
                             int flags)
{
    dst_entry* dst = xfrm_lookup_with_ifid(net, dst_orig, fl, family, sk,
                                           flags | XFRM_LOOKUP_QUEUE | XFRM_LOOKUP_KEEP_DST_REF, 0);
    if (dst == ERR_PTR<dst_entry>(-EREMOTE)) {
        rcu_read_guard rcu;
        const xfrm_policy_afinfo* afinfo = xfrm_policy_get_afinfo(dst_orig->family_ops->family);
        if (!afinfo) {
            dst_release(dst_orig);
            return ERR_PTR<dst_entry>(-EINVAL);
        }
        return afinfo->blackhole_route(net, dst_orig);
    }
    // The lookup left the reference in place on failure, so it is given back here.
    if (IS_ERR(dst))
        dst_release(dst_orig);
    return dst;
}

}  // namespace orvek
