// Policy dumps: attribute policies turned into netlink attributes, so that
// user space can learn what a family accepts, and the description of one
// offending attribute's policy entry in an extended acknowledgement.
#include <orvek/errno.h>
#include <orvek/netlink.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Flattens a tree of attribute policies into a numbered list and writes it out one attribute at a
// time. netlink_policy_dump_add_policy gathers the policies before any writing, following nested
// ones; a policy's place in the list is the index by which nested attributes refer to it. The
// writer moves a cursor kept in the same state, so a dump can stop at a full buffer and go on in
// the next. The caller owns the state and frees it at the end.
constexpr unsigned INITIAL_POLICIES_ALLOC = 10;

// Filled entries are packed at the front, and a null policy ends them unless the array is full.
// Indexes already handed out stay valid because entries are not moved or removed.
struct netlink_policy_dump_state {
    unsigned int policy_idx;
    unsigned int attr_idx;
    unsigned int n_alloc;
    struct {
        const nla_policy* policy;
        unsigned int maxtype;
    } policies[];
};

namespace {

size_t state_size(unsigned n)
{
    return sizeof(netlink_policy_dump_state) + n * sizeof(netlink_policy_dump_state::policies[0]);
}

// Appends the pair unless it is already listed; the same table with another maxtype counts as a
// different policy. *statep may move, so callers must go on with the updated pointer.
int add_policy(netlink_policy_dump_state** statep, const nla_policy* policy, unsigned int maxtype)
{
    netlink_policy_dump_state* state = *statep;
    if (!policy || !maxtype)
        return 0;
    unsigned i;
    for (i = 0; i < state->n_alloc; i++) {
        if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
            return 0;
        if (!state->policies[i].policy) {
            state->policies[i].policy = policy;
            state->policies[i].maxtype = maxtype;
            return 0;
        }
    }
    unsigned n_alloc = state->n_alloc + INITIAL_POLICIES_ALLOC;
    // On failure krealloc leaves the old block alone, and *statep still points to it.
    auto* grown = static_cast<netlink_policy_dump_state*>(krealloc(state, state_size(n_alloc), GFP_KERNEL));
    if (!grown)
        return -ENOMEM;
    // The added room must be cleared because a null policy marks the end of the list. Growing from
    // 10 to 20 clears entries 10 to 19, then fills 10.
    memset(&grown->policies[grown->n_alloc], 0,
                INITIAL_POLICIES_ALLOC * sizeof(netlink_policy_dump_state::policies[0]));
    grown->policies[grown->n_alloc].policy = policy;
    grown->policies[grown->n_alloc].maxtype = maxtype;
    // Raised last, since the lines above still use the old count as the index of the first new
    // entry.
    grown->n_alloc = n_alloc;
    *statep = grown;
    return 0;
}

// The reported type of a policy kind, or 0 for kinds not reported.
u32 reported_type(u8 kind)
{
    switch (kind) {
    case nla_kind_u8: return NL_ATTR_TYPE_U8;
    case nla_kind_u16: return NL_ATTR_TYPE_U16;
    case nla_kind_u32: return NL_ATTR_TYPE_U32;
    case nla_kind_u64: return NL_ATTR_TYPE_U64;
    case nla_kind_msecs:
    case nla_kind_uint: return NL_ATTR_TYPE_UINT;
    case nla_kind_s8: return NL_ATTR_TYPE_S8;
    case nla_kind_s16: return NL_ATTR_TYPE_S16;
    case nla_kind_s32: return NL_ATTR_TYPE_S32;
    case nla_kind_s64: return NL_ATTR_TYPE_S64;
    case nla_kind_sint: return NL_ATTR_TYPE_SINT;
    case nla_kind_string: return NL_ATTR_TYPE_STRING;
    case nla_kind_nul_string: return NL_ATTR_TYPE_NUL_STRING;
    case nla_kind_binary: return NL_ATTR_TYPE_BINARY;
    case nla_kind_flag: return NL_ATTR_TYPE_FLAG;
    case nla_kind_nested: return NL_ATTR_TYPE_NESTED;
    case nla_kind_nested_array: return NL_ATTR_TYPE_NESTED_ARRAY;
    case nla_kind_bitfield32: return NL_ATTR_TYPE_BITFIELD32;
    default: return 0;
    }
}

// Writes one attribute's type and limits as a nest, removed again on error. -ENODATA means the
// kind is not reported and the dump skips it; -ENOBUFS means room ran out.
int __netlink_policy_dump_write_attr(netlink_policy_dump_state* state, sk_buff* skb, const nla_policy* pt, int nestattr)
{
    int estimate = netlink_policy_dump_attr_size_estimate(pt);
    nlattr* attr = nla_nest_start(skb, nestattr);
    if (!attr)
        return -ENOBUFS;
    u32 type = reported_type(pt->kind);
    switch (pt->kind) {
    case nla_kind_nested:
    case nla_kind_nested_array:
        // Without a state there is no list to index, so a nested attribute then reports only its
        // type.
        if (state && pt->nested_policy && pt->len &&
            (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_IDX,
                         u32(netlink_policy_dump_get_policy_idx(state, pt->nested_policy, pt->len))) ||
             nla_put_u32(skb, NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE, pt->len)))
            goto nla_put_failure;
        break;
    case nla_kind_u8:
    case nla_kind_u16:
    case nla_kind_u32:
    case nla_kind_u64:
    case nla_kind_msecs:
    case nla_kind_uint:
        if (pt->rule == nla_rule_mask) {
            if (nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MASK, pt->mask, NL_POLICY_TYPE_ATTR_PAD))
                goto nla_put_failure;
        } else {
            netlink_range_validation range;
            nla_get_range_unsigned(pt, &range);
            if (nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_U, range.min, NL_POLICY_TYPE_ATTR_PAD) ||
                nla_put_u64_64bit(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_U, range.max, NL_POLICY_TYPE_ATTR_PAD))
                goto nla_put_failure;
        }
        break;
    case nla_kind_s8:
    case nla_kind_s16:
    case nla_kind_s32:
    case nla_kind_s64:
    case nla_kind_sint: {
        netlink_range_validation_signed range;
        nla_get_range_signed(pt, &range);
        if (nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MIN_VALUE_S, range.min, NL_POLICY_TYPE_ATTR_PAD) ||
            nla_put_s64(skb, NL_POLICY_TYPE_ATTR_MAX_VALUE_S, range.max, NL_POLICY_TYPE_ATTR_PAD))
            goto nla_put_failure;
        break;
    }
    case nla_kind_bitfield32:
        if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_BITFIELD32_MASK, pt->bitfield32_valid))
            goto nla_put_failure;
        break;
    case nla_kind_string:
    case nla_kind_nul_string:
    case nla_kind_binary:
        if (pt->rule == nla_rule_range || pt->rule == nla_rule_range_warn_too_long) {
            netlink_range_validation range;
            nla_get_range_unsigned(pt, &range);
            if (range.min && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MIN_LENGTH, u32(range.min)))
                goto nla_put_failure;
            // 65535 is the most a 16-bit length can hold, so it is no limit worth sending: a range
            // of 4 to 65535 yields only the minimum.
            if (range.max < 65535 && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, u32(range.max)))
                goto nla_put_failure;
        } else if (pt->len && nla_put_u32(skb, NL_POLICY_TYPE_ATTR_MAX_LENGTH, pt->len)) {
            goto nla_put_failure;
        }
        break;
    case nla_kind_flag: break;
    default:
        nla_nest_cancel(skb, attr);
        return -ENODATA;
    }
    if (nla_put_u32(skb, NL_POLICY_TYPE_ATTR_TYPE, type))
        goto nla_put_failure;
    nla_nest_end(skb, attr);
    WARN_ON(attr->nla_len > estimate);
    return 0;
nla_put_failure:
    nla_nest_cancel(skb, attr);
    return -ENOBUFS;
}

}  // namespace

// Adds the policy and those reachable through nesting. Policies that refer back to each other end
// too, because a pair already listed is not added again.
int netlink_policy_dump_add_policy(netlink_policy_dump_state** pstate, const nla_policy* policy,
                                   unsigned int maxtype)
{
    netlink_policy_dump_state* state = *pstate;
    bool fresh = false;
    if (!state) {
        state = static_cast<netlink_policy_dump_state*>(kzalloc(state_size(INITIAL_POLICIES_ALLOC), GFP_KERNEL));
        if (!state)
            return -ENOMEM;
        state->n_alloc = INITIAL_POLICIES_ALLOC;
        fresh = true;
    }
    int err = add_policy(&state, policy, maxtype);
    if (err)
        goto err_try_undo;
    // The walk sees entries added on the way, so nesting closes over all.
    for (unsigned idx = 0; idx < state->n_alloc && state->policies[idx].policy; idx++) {
        // Read out before adding, because add_policy may move the state; p points at the policy
        // table itself, which does not move with it.
        const nla_policy* p = state->policies[idx].policy;
        unsigned mt = state->policies[idx].maxtype;
        for (unsigned type = 0; type <= mt; type++) {
            if (p[type].kind != nla_kind_nested && p[type].kind != nla_kind_nested_array)
                continue;
            err = add_policy(&state, p[type].nested_policy, p[type].len);
            if (err)
                goto err_try_undo;
        }
    }
    *pstate = state;
    return 0;
err_try_undo:
    // A state made here is freed and *pstate stays null. An existing one may have been moved by an
    // earlier add, so the caller needs the new pointer even on failure, to free it later.
    if (fresh)
        kfree(state);
    else
        *pstate = state;
    return err;
}

// Finds the list position by the same pair that was added. netlink_policy_dump_write uses that
// position as the nest type, which is how a reader matches the two.
int netlink_policy_dump_get_policy_idx(netlink_policy_dump_state* state, const nla_policy* policy,
                                       unsigned int maxtype)
{
    if (WARN_ON(!policy || !maxtype))
        return 0;
    for (unsigned i = 0; i < state->n_alloc; i++)
        if (state->policies[i].policy == policy && state->policies[i].maxtype == maxtype)
            return int(i);
    WARN_ON(1);
    return -1;
}

// The bound is tested first since a full array has no null entry to stop at.
bool netlink_policy_dump_loop(netlink_policy_dump_state* state)
{
    return state->policy_idx < state->n_alloc && state->policies[state->policy_idx].policy;
}

// An upper bound that the attribute writer checks its result against. With 4-byte attribute
// headers, common is 2 * 4 + 8 = 16, and an integer kind gives 16 + 2 * (4 + 12) = 48.
int netlink_policy_dump_attr_size_estimate(const nla_policy* pt)
{
    // The nest and the type attribute come first.
    int common = 2 * nla_attr_size(0) + nla_attr_size(4);
    switch (pt->kind) {
    case nla_kind_u8:
    case nla_kind_u16:
    case nla_kind_u32:
    case nla_kind_u64:
    case nla_kind_msecs:
    case nla_kind_uint:
    case nla_kind_s8:
    case nla_kind_s16:
    case nla_kind_s32:
    case nla_kind_s64:
    case nla_kind_sint:
        // Two 64-bit values, each with its padding attribute.
        return common + 2 * (nla_attr_size(0) + nla_attr_size(8));
    case nla_kind_string:
    case nla_kind_nul_string:
    case nla_kind_binary:
    case nla_kind_nested:
    case nla_kind_nested_array:
        return common + 2 * nla_attr_size(4);
    case nla_kind_bitfield32: return common + nla_attr_size(4);
    case nla_kind_flag: return common;
    default: return 0;
    }
}

int netlink_policy_dump_write_attr(sk_buff* skb, const nla_policy* pt, int nestattr)
{
    return __netlink_policy_dump_write_attr(nullptr, skb, pt, nestattr);
}

// Writes one reportable attribute per successful call, passing over kinds that are not reported.
// If room runs out it returns before the cursor moves, so the next call retries the same
// attribute.
int netlink_policy_dump_write(sk_buff* skb, netlink_policy_dump_state* state)
{
send_attribute:
    if (!netlink_policy_dump_loop(state))
        return -ENODATA;
    const nla_policy* pt = &state->policies[state->policy_idx].policy[state->attr_idx];
    nlattr* policy = nla_nest_start(skb, int(state->policy_idx));
    if (!policy)
        return -ENOBUFS;
    int err = __netlink_policy_dump_write_attr(state, skb, pt, int(state->attr_idx));
    if (err == -ENODATA) {
        nla_nest_cancel(skb, policy);
        goto next;
    } else if (err) {
        nla_nest_cancel(skb, policy);
        return -ENOBUFS;
    }
    nla_nest_end(skb, policy);
next:
    state->attr_idx += 1;
    // With maxtype 2 the attributes 0, 1 and 2 are visited, and 3 moves on to the next policy.
    if (state->attr_idx > state->policies[state->policy_idx].maxtype) {
        state->attr_idx = 0;
        state->policy_idx++;
    }
    if (err == -ENODATA) {
        // The skipped attribute may have been the last one; then nothing was written and the
        // caller has to drop its open message.
        if (!netlink_policy_dump_loop(state))
            return -ENODATA;
        goto send_attribute;
    }
    return 0;
}

void netlink_policy_dump_free(netlink_policy_dump_state* state) { kfree(state); }

}  // namespace orvek
