// SPI checks and allocation, the binding of a new state to its modes and
// types, and resumable walks over a namespace's states.
#include "xfrm_policy_internal.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/in_abi.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/netlink.h>
#include <orvek/random.h>
#include <orvek/rculist.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The mode records, by family and mode code.
constexpr xfrm_mode_info xfrm4_modes[5] = {
    {XFRM_MODE_TRANSPORT, AF_INET, 0}, {XFRM_MODE_TUNNEL, AF_INET, 1}, {}, {}, {XFRM_MODE_BEET, AF_INET, 1}};
// The mode code is the index, so an unused code keeps a zeroed slot, whose family of 0 matches
// neither IPv4 nor IPv6.
constexpr xfrm_mode_info xfrm6_modes[5] = {{XFRM_MODE_TRANSPORT, AF_INET6, 0},
                                           {XFRM_MODE_TUNNEL, AF_INET6, 1},
                                           {2, AF_INET6, 0},
                                           {},
                                           {XFRM_MODE_BEET, AF_INET6, 1}};
constexpr u8 XFRM_MODE_FLAG_TUNNEL = 0x1;

const xfrm_mode_info* xfrm_get_mode(unsigned int mode, u16 family)
{
    // Both tables hold five entries, so codes above 4 must be refused before the index is used.
    if (mode > 4)
        return nullptr;
    const xfrm_mode_info* m = family == AF_INET ? &xfrm4_modes[mode] : family == AF_INET6 ? &xfrm6_modes[mode] : nullptr;
    // The family comparison turns an empty slot into null: mode 2 yields a record for AF_INET6,
    // but null for AF_INET.
    return m && m->family == family ? m : nullptr;
}

int xfrm_init_fail(netlink_ext_ack* extack, const char* msg, int err)
{
    nl_set_err_msg(extack, msg);
    return err;
}

// Compares the leading `prefix` bits: whole words raw, then the rest under a mask in host order. A
// prefix of 40 gives one word and 8 bits, so the second word is compared under 0xff000000. Prefix
// 0 matches everything, and one above 128 nothing.
bool xfrm_prefix_match(const xfrm_address_t* a, const xfrm_address_t* b, u8 prefix)
{
    if (prefix > 128)
        return false;
    unsigned int words = prefix / 32, bits = prefix % 32;
    if (words && memcmp(a->a6, b->a6, words * 4))
        return false;
    // Here `bits` is 1 to 31, which keeps the shift below 32, and a prefix of 128 never gets to
    // read a fifth word.
    if (bits) {
        u32 mask = ~0u << (32 - bits);
        if ((be32_to_cpu(a->a6[words]) ^ be32_to_cpu(b->a6[words])) & mask)
            return false;
    }
    return true;
}

bool xfrm_state_filter_match(const xfrm_state* x, const xfrm_addr_filter* filter)
{
    if (!filter)
        return true;
    // Any other filter family leaves the state's family unchecked, while the two prefixes still
    // apply.
    if ((filter->family == AF_INET || filter->family == AF_INET6) && x->props.family != filter->family)
        return false;
    return xfrm_prefix_match(&x->props.saddr, &filter->saddr, filter->src_prefix) &&
           xfrm_prefix_match(&x->id.daddr, &filter->daddr, filter->dst_prefix);
}

// Whether a state of protocol `proto` already holds `spi`.
bool xfrm_spi_taken(struct net* net, be32 spi, u8 proto)
{
    netns_xfrm* n = &net->xfrm;
    // The chains are hashed over the destination as well, so the same SPI may sit in any bucket
    // and the whole table is scanned. The caller holds `state_lock`.
    for (unsigned int i = 0; i <= n->state_hmask; i++) {
        for (xfrm_state& y : hlist_entries<&xfrm_state::spi_node>(n->state_by_spi + i)) {
            if (y.id.spi == spi && y.id.proto == proto && refcount_inc_not_zero(&y.refcount)) {
                xfrm_state_put(&y);
                return true;
            }
        }
    }
    return false;
}

}  // namespace

// Establishes the ordered range that the unsigned arithmetic in xfrm_alloc_spi presumes without
// testing it.
int verify_spi_info(u8 proto, u32 min, u32 max, netlink_ext_ack* extack)
{
    switch (proto) {
    case IPPROTO_AH:
    case IPPROTO_ESP:
        break;
    case IPPROTO_COMP:
        // IPComp identifies its parameters with a 16-bit value, so nothing larger could be carried
        // in the header.
        if (max > 0xffff)
            return xfrm_init_fail(extack, "IPCOMP SPI must be <= 65535", -EINVAL);
        break;
    default:
        return xfrm_init_fail(extack, "Invalid protocol, must be one of AH, ESP, IPCOMP", -EINVAL);
    }
    if (min > max)
        return xfrm_init_fail(extack, "Invalid SPI range: min > max", -EINVAL);
    return 0;
}

// The range is counted in 64 bits, so that the whole 32-bit space gets its
// attempts instead of none.
int xfrm_alloc_spi(xfrm_state* x, u32 low, u32 high, netlink_ext_ack* extack)
{
    // Held for the whole search, so two callers cannot both give x an SPI. `state_lock` nests
    // inside it, and that order must be kept.
    spin_bh_guard guard(&x->lock);
    if (x->walk.state == XFRM_STATE_DEAD)
        return xfrm_init_fail(extack, "Target ACQUIRE is in DEAD state", -ENOENT);
    // An SPI already assigned counts as success, even if it lies outside the requested range.
    if (x->id.spi != be32{})
        return 0;
    u64 count = u64(high) - low + 1;
    netns_xfrm* n = &x->net->xfrm;
    // Draws are random and may repeat, so `count` limits the attempts and does not promise that
    // each value is tried.
    for (u64 i = 0; i < count; i++) {
        // For 0 to 0xffffffff the 32-bit span wraps to 0, which selects the unrestricted draw. For
        // 256 to 511 it is 256, and the candidate is 256 plus 0 to 255.
        u32 span = high - low + 1;
        u32 candidate = low == high ? high : low + (span ? get_random_u32_below(span) : get_random_u32());
        // Zero stands for "no SPI yet", so it is never assigned, though drawing it uses up an
        // attempt.
        if (candidate) {
            be32 spi = cpu_to_be32(candidate);
            // The test and the insertion share one hold of the lock, so no other state can claim
            // the SPI in between.
            spin_bh_guard db(&n->state_lock);
            if (!xfrm_spi_taken(x->net, spi, x->id.proto)) {
                x->id.spi = spi;
                xfrm_state_chain_insert(
                    n->state_by_spi + __xfrm_spi_hash(&x->id.daddr, spi, x->id.proto, x->props.family, n->state_hmask),
                    &x->spi_node, x, &xfrm_state::spi_node);
                return 0;
            }
        }
        if (signal_pending(current))
            return -ERESTARTSYS;
        if (low == high)
            break;
    }
    return xfrm_init_fail(extack, "No SPI available in the requested range", -ENOENT);
}

// Binds inner mode, type, offload, outer mode and replay in that order. A failure returns at once
// and leaves the fields already set in x; `walk.state` is not touched here.
int __xfrm_init_state(xfrm_state* x, bool init_replay, bool offload, netlink_ext_ack* extack)
{
    u16 family = x->props.family;
    if (family == AF_INET && x->net->ipv4.sysctl_ip_no_pmtu_disc)
        x->props.flags |= XFRM_STATE_NOPMTUDISC;
    if (x->selector.family != AF_UNSPEC) {
        const xfrm_mode_info* inner = xfrm_get_mode(x->props.mode, x->selector.family);
        if (!inner)
            return xfrm_init_fail(extack, "Requested mode not found", -EPROTONOSUPPORT);
        // An IPv6 selector on an IPv4 state passes in tunnel mode, but is refused in transport
        // mode, whose flags are 0.
        if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && x->selector.family != family)
            return xfrm_init_fail(extack, "Only tunnel modes can accommodate a change of family", -EPROTONOSUPPORT);
        x->inner_mode = *inner;
    } else {
        const xfrm_mode_info* inner = xfrm_get_mode(x->props.mode, family);
        if (!inner)
            return xfrm_init_fail(extack, "Requested mode not found", -EPROTONOSUPPORT);
        x->inner_mode = *inner;
        // With no selector family a tunnel may carry either family, so the other family's record
        // is kept too. Its absence is not an error.
        const xfrm_mode_info* other = xfrm_get_mode(x->props.mode, family == AF_INET ? AF_INET6 : AF_INET);
        if (other && (other->flags & XFRM_MODE_FLAG_TUNNEL))
            x->inner_mode_other_family = *other;
    }
    x->type = xfrm_get_type(x->id.proto, family);
    // The second lookup decides, not the result of the module request. Loading a module can sleep,
    // so callers must not hold a spinlock.
    if (!x->type) {
        request_module("xfrm-type-%d-%d", family, x->id.proto);
        x->type = xfrm_get_type(x->id.proto, family);
    }
    if (!x->type)
        return xfrm_init_fail(extack, "Requested type not found", -EPROTONOSUPPORT);
    if (x->id.proto == IPPROTO_ESP) {
        x->type_offload = xfrm_get_type_offload(x->id.proto, family);
        // A missing offload type is not an error, and the module is requested only if the caller
        // asked for offload.
        if (!x->type_offload && offload) {
            request_module("xfrm-offload-%d-%d", family, x->id.proto);
            x->type_offload = xfrm_get_type_offload(x->id.proto, family);
        }
    }
    if (int err = x->type->init_state ? x->type->init_state(x, extack) : 0)
        return err;
    const xfrm_mode_info* outer = xfrm_get_mode(x->props.mode, family);
    if (!outer)
        return xfrm_init_fail(extack, "Requested mode not found", -EPROTONOSUPPORT);
    x->outer_mode = *outer;
    return init_replay ? xfrm_init_replay(x, extack) : 0;
}

// Unlike __xfrm_init_state, this also makes the state valid, and only after every step has
// succeeded.
int xfrm_init_state(xfrm_state* x)
{
    int err = __xfrm_init_state(x, true, false, nullptr);
    if (!err)
        x->walk.state = XFRM_STATE_VALID;
    return err;
}
EXPORT_SYMBOL(xfrm_init_state);

// The DEAD state marks the entry as a cursor, which walks skip. The walk takes over `filter`,
// which xfrm_state_walk_done frees.
void xfrm_state_walk_init(xfrm_walk_entry* walk, u8 proto, xfrm_addr_filter* filter)
{
    INIT_LIST_HEAD(&walk->all);
    walk->state = XFRM_STATE_DEAD;
    walk->proto = proto;
    walk->seq = 0;
    walk->filter = filter;
}

int xfrm_state_walk(struct net* net, xfrm_walk_entry* walk, int (*func)(xfrm_state*, int, void*), void* data)
{
    // A nonzero count with an unlinked cursor means that an earlier call reached the end.
    if (walk->seq != 0 && list_empty(&walk->all))
        return 0;
    netns_xfrm* n = &net->xfrm;
    spin_bh_guard guard(&n->state_lock);
    list_head* start = list_empty(&walk->all) ? &n->state_all : &walk->all;
    for (list_head* pos = start->next; pos != &n->state_all; pos = pos->next) {
        xfrm_walk_entry* e = owner_of<&xfrm_walk_entry::all>(pos);
        // This must precede the conversion below, since a cursor is not embedded in an xfrm_state.
        if (e->state == XFRM_STATE_DEAD)
            continue;
        xfrm_state* x = owner_of<&xfrm_state::walk>(e);
        if (!xfrm_id_proto_match(x->id.proto, walk->proto) || !xfrm_state_filter_match(x, walk->filter))
            continue;
        // The callback runs under `state_lock` with bottom halves disabled, so it must neither
        // sleep nor take that lock.
        int err = func(x, int(walk->seq), data);
        if (err) {
            // The cursor goes just before the refused state, so the next call offers it again. If
            // the third match is refused, `seq` stays 2 and the retry passes 2 again.
            list_del(&walk->all);
            list_add_tail(&walk->all, pos);
            return err;
        }
        walk->seq++;
    }
    if (walk->seq == 0)
        return -ENOENT;
    list_del_init(&walk->all);
    return 0;
}

// Needed for abandoned walks too, as a cursor left linked would stay in `state_all` after its
// memory is gone. Initialise the walk again before reusing it.
void xfrm_state_walk_done(xfrm_walk_entry* walk, struct net* net)
{
    kfree(walk->filter);
    walk->filter = nullptr;
    if (list_empty(&walk->all))
        return;
    spin_bh_guard guard(&net->xfrm.state_lock);
    list_del(&walk->all);
}

EXPORT_SYMBOL(xfrm_alloc_spi);
EXPORT_SYMBOL(__xfrm_init_state);
EXPORT_SYMBOL(xfrm_state_walk);
EXPORT_SYMBOL(xfrm_state_walk_done);
EXPORT_SYMBOL(xfrm_state_walk_init);

}  // namespace orvek
