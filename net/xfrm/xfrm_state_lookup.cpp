// Finding security associations: the exact lookups of the input path and
// key managers, the resolving lookup of policy templates with its larval
// states and acquire requests, and the generation bumps of superseded
// states.
//
// Locking: xfrm_state_lookup and xfrm_state_find walk the chains under RCU
// and read the tables as one set around `state_hash_generation`;
// xfrm_state_find takes `state_lock` only to link a larval state. The
// other lookups hold `state_lock` with bottom halves disabled.
#include "xfrm_policy_internal.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/in_abi.h>
#include <orvek/rculist.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Shared by all namespaces, so acquire numbers are drawn from one sequence.
constinit atomic_t acquire_seq{};
constexpr xfrm_address_t wildcard_saddr{};

// Every family but AF_INET6 compares the first word only, so the remaining bytes of an IPv4
// address may hold anything.
bool xfrm_addr_equal(const xfrm_address_t* a, const xfrm_address_t* b, u16 family)
{
    if (family == AF_INET6)
        return !memcmp(a, b, sizeof(*a));
    return a->a4 == b->a4;
}

bool xfrm_addr_any(const xfrm_address_t* a, u16 family)
{
    return xfrm_addr_equal(a, &wildcard_saddr, family);
}

// With mask 0xff and value 0x10, mark 0x1210 is accepted and 0x11 is not. A zero mask with a zero
// value accepts every mark.
bool xfrm_state_accepts_mark(const xfrm_state* x, u32 mark) { return (mark & x->mark.mask) == x->mark.value; }

// Destination equal, and the sources equal or one of them a wildcard.
bool xfrm_state_addr_check(const xfrm_state* x, const xfrm_address_t* daddr, const xfrm_address_t* saddr,
                           u16 family)
{
    if (!xfrm_addr_equal(daddr, &x->id.daddr, family))
        return false;
    return xfrm_addr_equal(saddr, &x->props.saddr, family) || xfrm_addr_any(saddr, family) ||
           xfrm_addr_any(&x->props.saddr, family);
}

// The four tables and their mask, read as one set.
struct xfrm_state_tables {
    hlist_head* by_dst;
    hlist_head* by_src;
    hlist_head* by_spi;
    hlist_head* by_seq;
    unsigned int hmask;
};

// The caller must be in an RCU read section for as long as it uses the result. Pointers and mask
// have to come from one generation, because a new mask with an old, smaller table would index past
// its end. `seq_out` hands back the generation, so that the caller can test it once more after its
// walk.
xfrm_state_tables xfrm_read_tables(struct net* net, unsigned int* seq_out = nullptr)
{
    netns_xfrm* n = &net->xfrm;
    for (;;) {
        unsigned int seq = read_seqcount_begin(&n->state_hash_generation);
        xfrm_state_tables t = {rcu_dereference(n->state_by_dst), rcu_dereference(n->state_by_src),
                               rcu_dereference(n->state_by_spi), rcu_dereference(n->state_by_seq), n->state_hmask};
        if (!read_seqcount_retry(&n->state_hash_generation, seq)) {
            if (seq_out)
                *seq_out = seq;
            return t;
        }
    }
}

xfrm_state* __xfrm_state_lookup(const xfrm_state_tables* t, u32 mark, const xfrm_address_t* daddr, be32 spi,
                                u8 proto, u16 family)
{
    // The bucket comes from the mask in `t`, not from the namespace, whose mask may have changed
    // since the set was read.
    hlist_head* chain = t->by_spi + __xfrm_spi_hash(daddr, spi, proto, family, t->hmask);
    for (xfrm_state& x : hlist_entries<&xfrm_state::spi_node>(chain)) {
        if (x.props.family != family || x.id.spi != spi || x.id.proto != proto ||
            !xfrm_addr_equal(&x.id.daddr, daddr, family) || !xfrm_state_accepts_mark(&x, mark))
            continue;
        // A state whose count has reached zero may still be visible to an RCU reader but can no
        // longer be held, so the search goes on. A returned state carries a reference that the
        // caller must drop.
        if (!refcount_inc_not_zero(&x.refcount))
            continue;
        return &x;
    }
    return nullptr;
}

// Links a larval (or new acquire) state under `state_lock` into the
// destination and source chains of (daddr, saddr), its SPI and sequence
// chains, and starts its expiry.
void xfrm_link_larval(xfrm_state* x, const xfrm_address_t* daddr, const xfrm_address_t* saddr, u32 reqid,
                      u16 family)
{
    struct net* net = x->net;
    netns_xfrm* n = &net->xfrm;
    // The tables are read afresh from the namespace here, which `state_lock` permits. A set read
    // earlier under RCU might be out of date.
    list_add_rcu(&x->walk.all, &n->state_all);
    xfrm_state_chain_insert(n->state_by_dst + xfrm_dst_hash(net, daddr, saddr, reqid, family), &x->dst_node, x,
                            &xfrm_state::dst_node);
    xfrm_state_chain_insert(n->state_by_src + xfrm_src_hash(net, daddr, saddr, family), &x->src_node, x,
                            &xfrm_state::src_node);
    // A state without an SPI stays off this chain, and one without a sequence number stays off the
    // next, since zero means "none" for both.
    if (x->id.spi != be32{})
        xfrm_state_chain_insert(
            n->state_by_spi + __xfrm_spi_hash(&x->id.daddr, x->id.spi, x->id.proto, family, n->state_hmask),
            &x->spi_node, x, &xfrm_state::spi_node);
    if (x->walk.seq)
        xfrm_state_chain_insert(n->state_by_seq + xfrm_seq_hash(net, x->walk.seq), &x->seq_node, x,
                                &xfrm_state::seq_node);
    // The limit and the timer get the same number of seconds, so an acquire that nobody answers
    // does not stay for good.
    x->limits.hard_add_expires = n->sysctl_acq_expires;
    hrtimer_start(&x->expiry_timer, ktime_set(s64(n->sysctl_acq_expires), 0), HRTIMER_MODE_REL_SOFT);
    n->state_num++;
    // Growth is requested only if the new state shares its destination chain, the table is below
    // its maximum and there are more states than `hmask`. With 8 buckets the mask is 7, so the
    // eighth state can trigger it. The work item does the resizing outside this lock.
    if (x->dst_node.next && n->state_hmask + 1 < xfrm_state_hashmax && n->state_num > n->state_hmask)
        schedule_work(&n->state_hash_work);
}

// Scores a candidate of xfrm_state_find: valid states that match the flow
// compete (non-dying first, then the newest); a larval one means an
// acquire is under way; an expired or failed one that matches is an error.
void xfrm_state_look_at(const xfrm_policy*, xfrm_state* x, const void* fl, u16 family, xfrm_state** best,
                        int* acq_in_progress, int* error)
{
    switch (x->walk.state) {
    case XFRM_STATE_VALID:
        // A selector without a family places no limit on the flow; otherwise both family and
        // selector must match.
        if (x->selector.family != AF_UNSPEC &&
            (x->selector.family != family || !xfrm_selector_match(&x->selector, fl, family)))
            return;
        // A state with `dying` 0 added at time 100 beats one with `dying` 1 added at 200. If both
        // have 0, the one added at 200 wins. On a full tie the first one found stays.
        if (!*best || (*best)->walk.dying > x->walk.dying ||
            ((*best)->walk.dying == x->walk.dying && (*best)->usage.add_time < x->usage.add_time))
            *best = x;
        return;
    // The selector is not consulted, so a larval state made for one flow also holds back other
    // flows that use the same template and addresses.
    case XFRM_STATE_ACQ:
        *acq_in_progress = 1;
        return;
    case XFRM_STATE_ERROR:
    case XFRM_STATE_EXPIRED:
        // This does not end the search: xfrm_state_find looks at the error only when no valid
        // state was found.
        if (x->selector.family == AF_UNSPEC ||
            (x->selector.family == family && xfrm_selector_match(&x->selector, fl, family)))
            *error = -ESRCH;
        return;
    default:
        return;
    }
}

// Fills a larval state's selector, identity and properties from the flow,
// the template and the addresses.
void xfrm_init_tempstate(xfrm_state* x, const void* fl, u16 family, const xfrm_template* tmpl,
                         const xfrm_address_t* daddr, const xfrm_address_t* saddr)
{
    xfrm_flow_view v;
    // If no view of the flow can be had, the addresses, ports, protocol and interface keep the
    // values the state was allocated with. The family and port masks are still set below.
    if (xfrm_flow_view_of(fl, family, &v)) {
        // Cleared in full first, because the IPv4 branch writes only the first word of each
        // address.
        x->selector.dst_addr = {};
        x->selector.src_addr = {};
        if (family == AF_INET) {
            x->selector.dst_addr.a4 = v.daddr->a4;
            x->selector.src_addr.a4 = v.saddr->a4;
            x->selector.dst_prefix_len = x->selector.src_prefix_len = 32;
        } else {
            x->selector.dst_addr = *v.daddr;
            x->selector.src_addr = *v.saddr;
            x->selector.dst_prefix_len = x->selector.src_prefix_len = 128;
        }
        xfrm_flow_port_values(v.proto, v.uli, &x->selector.dst_port, &x->selector.src_port);
        x->selector.proto = v.proto;
        x->selector.ifindex = v.oif;
    }
    x->selector.family = family;
    // Full masks tie the selector to the exact ports of this flow.
    x->selector.dst_port_mask = x->selector.src_port_mask = cpu_to_be16(0xffff);
    x->id.daddr = tmpl->id.dst_addr;
    x->id.spi = tmpl->id.spi;
    x->id.proto = tmpl->id.ipsec_proto;
    // The selector uses the flow's family and the state the template's outer one. An IPv6 flow
    // through an IPv4 tunnel gets an AF_INET6 selector and `props.family` AF_INET.
    u16 encap = tmpl->outer_family;
    x->props.saddr = tmpl->src_addr;
    if (encap == AF_INET) {
        // A zero template address is a wildcard and takes the resolved one. Each side is decided
        // by itself, so a template with a fixed source and no destination keeps its source and
        // takes only `daddr`.
        if (x->id.daddr.a4 == be32{})
            x->id.daddr.a4 = daddr->a4;
        if (x->props.saddr.a4 == be32{})
            x->props.saddr.a4 = saddr->a4;
    } else if (encap == AF_INET6) {
        if (xfrm_addr_any(&x->id.daddr, AF_INET6))
            x->id.daddr = *daddr;
        if (xfrm_addr_any(&x->props.saddr, AF_INET6))
            x->props.saddr = *saddr;
    }
    x->props.mode = tmpl->mode;
    x->props.reqid = tmpl->request_id;
    x->props.family = encap;
}

}  // namespace

// The reference is taken inside the RCU section, so the state stays usable after the guard ends.
// The caller must drop it.
xfrm_state* xfrm_state_lookup(struct net* net, u32 mark, const xfrm_address_t* daddr, be32 spi, u8 proto,
                              u16 family)
{
    rcu_read_guard rcu;
    xfrm_state_tables t = xfrm_read_tables(net);
    return __xfrm_state_lookup(&t, mark, daddr, spi, proto, family);
}

// The caller must hold `state_lock`, as the chain is read straight from the namespace. Here the
// source must be equal; a wildcard source does not match.
xfrm_state* __xfrm_state_lookup_byaddr(struct net* net, u32 mark, const xfrm_address_t* daddr,
                                       const xfrm_address_t* saddr, u8 proto, u16 family)
{
    hlist_head* chain = net->xfrm.state_by_src + xfrm_src_hash(net, daddr, saddr, family);
    for (xfrm_state& x : hlist_entries<&xfrm_state::src_node>(chain)) {
        if (x.props.family == family && x.id.proto == proto && xfrm_addr_equal(&x.id.daddr, daddr, family) &&
            xfrm_addr_equal(&x.props.saddr, saddr, family) && xfrm_state_accepts_mark(&x, mark) &&
            refcount_inc_not_zero(&x.refcount))
            return &x;
    }
    return nullptr;
}

xfrm_state* xfrm_state_lookup_byaddr(struct net* net, u32 mark, const xfrm_address_t* daddr,
                                     const xfrm_address_t* saddr, u8 proto, u16 family)
{
    spin_bh_guard guard(&net->xfrm.state_lock);
    return __xfrm_state_lookup_byaddr(net, mark, daddr, saddr, proto, family);
}

// For callers that already hold `state_lock`. The lock takes the place of RCU and of the
// generation loop, so plain reads make a consistent set.
xfrm_state* __xfrm_state_lookup_locked(struct net* net, u32 mark, const xfrm_address_t* daddr, be32 spi, u8 proto,
                                       u16 family)
{
    xfrm_state_tables t = {net->xfrm.state_by_dst, net->xfrm.state_by_src, net->xfrm.state_by_spi,
                           net->xfrm.state_by_seq, net->xfrm.state_hmask};
    return __xfrm_state_lookup(&t, mark, daddr, spi, proto, family);
}

// Without destination and protocol the SPI bucket cannot be computed, so the full list is searched
// and the first match wins. The cost grows with the number of states.
xfrm_state* xfrm_state_lookup_byspi(struct net* net, be32 spi, u16 family)
{
    spin_bh_guard guard(&net->xfrm.state_lock);
    list_head* pos;
    list_for_each(pos, &net->xfrm.state_all) {
        xfrm_state* x = owner_of<&xfrm_state::walk>(owner_of<&xfrm_walk_entry::all>(pos));
        // For a cursor only the walk entry exists, so `state` must be tested before any other
        // field of x is read.
        if (x->walk.state == XFRM_STATE_DEAD)
            continue;  // a walk cursor
        if (x->props.family == family && x->id.spi == spi) {
            xfrm_state_hold(x);
            return x;
        }
    }
    return nullptr;
}

// Returns a state with a reference for the caller, or null with `err` set. -EAGAIN asks for
// another try: an acquire is pending, the chosen state was just released, or the tables changed.
// Without a usable state it may create a larval one, which is returned in the ACQ state and not
// yet valid.
xfrm_state* xfrm_state_find(const xfrm_address_t* daddr, const xfrm_address_t* saddr, const void* fl,
                            const xfrm_template* tmpl, xfrm_policy* pol, int* err, u16 family, u32 if_id)
{
    struct net* net = pol->net;
    u32 mark = pol->mark.value & pol->mark.mask;
    u16 encap = tmpl->outer_family;
    xfrm_state* best = nullptr;
    xfrm_state* to_put = nullptr;
    int acquire_in_progress = 0, error = 0;
    rcu_read_guard rcu;
    unsigned int seq;
    xfrm_state_tables t = xfrm_read_tables(net, &seq);

    // The state's family is compared with the template's outer family, not with that of the flow.
    // A zero template SPI accepts any SPI.
    auto candidate = [&](const xfrm_state& x) {
        return x.props.family == encap && x.props.reqid == tmpl->request_id && xfrm_state_accepts_mark(&x, mark) &&
               x.if_id == if_id && !(x.props.flags & XFRM_STATE_WILDRECV) && x.props.mode == tmpl->mode &&
               x.id.proto == tmpl->id.ipsec_proto && (tmpl->id.spi == be32{} || tmpl->id.spi == x.id.spi);
    };
    hlist_head* chain = t.by_dst + __xfrm_dst_hash(daddr, saddr, tmpl->request_id, encap, t.hmask);
    for (xfrm_state& x : hlist_entries<&xfrm_state::dst_node>(chain)) {
        if (candidate(x) && xfrm_state_addr_check(&x, daddr, saddr, encap))
            xfrm_state_look_at(pol, &x, fl, family, &best, &acquire_in_progress, &error);
    }
    // States with a wildcard source are hashed under the zero address, so the first bucket need
    // not contain them. An error from the first pass does not prevent this one, and a valid state
    // found here still wins over it.
    if (!best && !acquire_in_progress) {
        chain = t.by_dst + __xfrm_dst_hash(daddr, &wildcard_saddr, tmpl->request_id, encap, t.hmask);
        for (xfrm_state& x : hlist_entries<&xfrm_state::dst_node>(chain)) {
            if (candidate(x) && xfrm_addr_equal(&x.id.daddr, daddr, encap))
                xfrm_state_look_at(pol, &x, fl, family, &best, &acquire_in_progress, &error);
        }
    }

    xfrm_state* x = best;
    if (x) {
        // The walk held no lock, so the last reference may have gone since the state was chosen.
        // The caller is told to retry.
        if (!refcount_inc_not_zero(&x->refcount)) {
            x = nullptr;
            error = -EAGAIN;
        }
    } else if (!error && !acquire_in_progress) {
        // Runs once; the loop form lets each failure break out to the shared exit below.
        do {
            // The template names an SPI but no candidate fitted. If a state with that SPI exists
            // all the same, it differs in something else, such as mode or request id, and a larval
            // twin would clash with it.
            if (tmpl->id.spi != be32{}) {
                to_put = __xfrm_state_lookup(&t, mark, daddr, tmpl->id.spi, tmpl->id.ipsec_proto, encap);
                if (to_put) {
                    error = -EEXIST;
                    break;
                }
            }
            xfrm_km_event c = {.net = net};
            // With no key manager listening nobody could answer the acquire, so no state is
            // allocated.
            if (!km_is_alive(&c)) {
                error = -ESRCH;
                break;
            }
            x = xfrm_state_alloc(net);
            if (!x) {
                error = -ENOMEM;
                break;
            }
            xfrm_init_tempstate(x, fl, family, tmpl, daddr, saddr);
            x->mark = pol->mark;
            x->if_id = if_id;
            // The key managers are asked before the state is linked. On refusal no other reader
            // has seen it in the tables, and dropping the allocation's reference is enough.
            if (km_query(x, tmpl, pol)) {
                x->walk.state = XFRM_STATE_DEAD;
                xfrm_state_put(x);
                x = nullptr;
                error = -ESRCH;
                break;
            }
            {
                // The state becomes ACQ before it enters the chains, so a finder that meets it
                // there counts it as an acquire under way.
                spin_bh_guard guard(&net->xfrm.state_lock);
                x->walk.state = XFRM_STATE_ACQ;
                xfrm_link_larval(x, daddr, saddr, tmpl->request_id, encap);
            }
            // The database keeps the allocation's reference; the caller
            // gets its own.
            xfrm_state_hold(x);
        } while (false);
    }
    // A pending acquire outranks an error: if one state was larval and another expired, the caller
    // gets -EAGAIN and not -ESRCH.
    if (!x)
        *err = acquire_in_progress ? -EAGAIN : error;
    if (to_put)
        xfrm_state_put(to_put);
    // If the tables changed during the search, a chain walk may have missed a state, so the result
    // is given up. Only the caller's reference goes: a larval state linked above stays in the
    // database, where a retry can find it.
    if (read_seqcount_retry(&net->xfrm.state_hash_generation, seq)) {
        *err = -EAGAIN;
        if (x) {
            xfrm_state_put(x);
            x = nullptr;
        }
    }
    return x;
}

// Takes the first valid state in the chain, without comparing ages or selectors, and never starts
// an acquire. A null result says only that none fitted.
xfrm_state* xfrm_stateonly_find(struct net* net, u32 mark, u32 if_id, const xfrm_address_t* daddr,
                                const xfrm_address_t* saddr, u16 family, u8 mode, u8 proto, u32 reqid)
{
    spin_bh_guard guard(&net->xfrm.state_lock);
    hlist_head* chain = net->xfrm.state_by_dst + xfrm_dst_hash(net, daddr, saddr, reqid, family);
    for (xfrm_state& x : hlist_entries<&xfrm_state::dst_node>(chain)) {
        if (x.props.family == family && x.props.reqid == reqid && xfrm_state_accepts_mark(&x, mark) &&
            x.if_id == if_id && !(x.props.flags & XFRM_STATE_WILDRECV) &&
            xfrm_state_addr_check(&x, daddr, saddr, family) && x.props.mode == mode && x.id.proto == proto &&
            x.walk.state == XFRM_STATE_VALID) {
            xfrm_state_hold(&x);
            return &x;
        }
    }
    return nullptr;
}

// The caller must hold `state_lock` over both search and insertion, or two callers could each
// create a state for the same acquire. Null means either nothing found with `create` zero or a
// failed allocation.
xfrm_state* __find_acq_core(struct net* net, const xfrm_mark* mark, u8 mode, u32 reqid, u32 if_id, u8 proto,
                            const xfrm_address_t* daddr, const xfrm_address_t* saddr, int create, u16 family)
{
    u32 mv = mark->value & mark->mask;
    hlist_head* chain = net->xfrm.state_by_dst + xfrm_dst_hash(net, daddr, saddr, reqid, family);
    for (xfrm_state& x : hlist_entries<&xfrm_state::dst_node>(chain)) {
        // Only a larval state still without an SPI is reused; once an SPI is assigned, that
        // acquire no longer matches.
        if (x.props.reqid == reqid && x.props.mode == mode && x.props.family == family &&
            x.walk.state == XFRM_STATE_ACQ && x.id.spi == be32{} && x.id.proto == proto &&
            xfrm_state_accepts_mark(&x, mv) && xfrm_addr_equal(&x.id.daddr, daddr, family) &&
            xfrm_addr_equal(&x.props.saddr, saddr, family)) {
            xfrm_state_hold(&x);
            return &x;
        }
    }
    if (!create)
        return nullptr;
    xfrm_state* x = xfrm_state_alloc(net);
    if (!x)
        return nullptr;
    if (family == AF_INET) {
        x->selector.dst_addr.a4 = daddr->a4;
        x->selector.src_addr.a4 = saddr->a4;
        x->selector.dst_prefix_len = x->selector.src_prefix_len = 32;
        x->props.saddr.a4 = saddr->a4;
        x->id.daddr.a4 = daddr->a4;
    } else if (family == AF_INET6) {
        x->selector.dst_addr = *daddr;
        x->selector.src_addr = *saddr;
        x->selector.dst_prefix_len = x->selector.src_prefix_len = 128;
        x->props.saddr = *saddr;
        x->id.daddr = *daddr;
    }
    x->walk.state = XFRM_STATE_ACQ;
    x->id.proto = proto;
    x->props.family = family;
    x->props.mode = mode;
    x->props.reqid = reqid;
    x->if_id = if_id;
    x->mark = *mark;
    // The allocation's reference passes to the database and this one to the caller, so a new state
    // and a found one are released in the same way.
    xfrm_state_hold(x);
    xfrm_link_larval(x, daddr, saddr, reqid, family);
    return x;
}

xfrm_state* xfrm_find_acq(struct net* net, const xfrm_mark* mark, u8 mode, u32 reqid, u32 if_id, u8 proto,
                          const xfrm_address_t* daddr, const xfrm_address_t* saddr, int create, u16 family)
{
    spin_bh_guard guard(&net->xfrm.state_lock);
    return __find_acq_core(net, mark, mode, reqid, if_id, proto, daddr, saddr, create, family);
}

// The caller must hold `state_lock`. A state that has left ACQ is passed over even if its number
// matches.
xfrm_state* __xfrm_find_acq_byseq(struct net* net, u32 mark, u32 seq)
{
    for (xfrm_state& x : hlist_entries<&xfrm_state::seq_node>(net->xfrm.state_by_seq + xfrm_seq_hash(net, seq))) {
        if (x.walk.seq == seq && xfrm_state_accepts_mark(&x, mark) && x.walk.state == XFRM_STATE_ACQ) {
            xfrm_state_hold(&x);
            return &x;
        }
    }
    return nullptr;
}

xfrm_state* xfrm_find_acq_byseq(struct net* net, u32 mark, u32 seq)
{
    spin_bh_guard guard(&net->xfrm.state_lock);
    return __xfrm_find_acq_byseq(net, mark, seq);
}

// Zero means "no sequence number" and would keep a state off the sequence chain. After 0xffffffff
// the counter wraps to 0, and the loop then returns 1.
u32 xfrm_get_acqseq()
{
    u32 res;
    do {
        res = u32(atomic_inc_return(&acquire_seq));
    } while (!res);
    return res;
}

// Raises `genid` on the states that xnew supersedes, so that a holder of the earlier number can
// tell that its choice is stale. Call it under `state_lock` and before xnew is linked, or xnew can
// match itself and be raised too.
void __xfrm_state_bump_genids(xfrm_state* xnew)
{
    struct net* net = xnew->net;
    u16 family = xnew->props.family;
    u32 reqid = xnew->props.reqid;
    u32 mv = xnew->mark.value & xnew->mark.mask;
    hlist_head* chain = net->xfrm.state_by_dst + xfrm_dst_hash(net, &xnew->id.daddr, &xnew->props.saddr, reqid, family);
    for (xfrm_state& x : hlist_entries<&xfrm_state::dst_node>(chain)) {
        if (x.props.family == family && x.props.reqid == reqid && x.if_id == xnew->if_id &&
            xfrm_state_accepts_mark(&x, mv) && xfrm_addr_equal(&x.id.daddr, &xnew->id.daddr, family) &&
            xfrm_addr_equal(&x.props.saddr, &xnew->props.saddr, family))
            x.genid++;
    }
}

EXPORT_SYMBOL(xfrm_find_acq);
EXPORT_SYMBOL(xfrm_find_acq_byseq);
EXPORT_SYMBOL(xfrm_get_acqseq);
EXPORT_SYMBOL(xfrm_state_lookup);
EXPORT_SYMBOL(xfrm_state_lookup_byaddr);
EXPORT_SYMBOL(xfrm_state_lookup_byspi);
EXPORT_SYMBOL(xfrm_stateonly_find);

}  // namespace orvek
