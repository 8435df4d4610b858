// Netlink attribute validation and parsing, lookups, copies and builders.
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/nlattr.h>
#include <orvek/nospec.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Nested policies may refer to each other; this bounds the recursion.
constexpr unsigned max_policy_recursion_depth = 10;

// The exact payload length of fixed-size kinds (a mismatch warns, or fails
// with strict lengths), 0 for the others.
constexpr int nla_attr_len(u8 kind)
{
    switch (kind) {
    case nla_kind_u8:
    case nla_kind_s8:
        return 1;
    case nla_kind_u16:
    case nla_kind_s16:
    case nla_kind_be16:
        return 2;
    case nla_kind_u32:
    case nla_kind_s32:
    case nla_kind_be32:
        return 4;
    case nla_kind_u64:
    case nla_kind_s64:
        return 8;
    default:
        return 0;
    }
}

// The minimum payload length of each kind.
constexpr int nla_attr_minlen(u8 kind)
{
    switch (kind) {
    case nla_kind_msecs:
        return 8;
    case nla_kind_nested:
        return 4;
    default:
        return nla_attr_len(kind);
    }
}

constexpr const char failed_policy[] = "Attribute failed policy validation";
constexpr const char invalid_length[] = "invalid attribute length";

template <typename T>
T payload_as(const nlattr* nla)
{
    T v;
    memcpy(&v, nla_data(nla), sizeof v);
    return v;
}

// sint and uint carry 4 or 8 bytes; their length was checked before.
u64 get_uint(const nlattr* nla)
{
    return nla_len(nla) == 4 ? payload_as<u32>(nla) : payload_as<u64>(nla);
}
s64 get_sint(const nlattr* nla)
{
    return nla_len(nla) == 4 ? payload_as<s32>(nla) : payload_as<s64>(nla);
}

int validate_bitfield32(const nlattr* nla, u32 valid_flags_mask)
{
    nla_bitfield32 bf = payload_as<nla_bitfield32>(nla);
    if (!valid_flags_mask)
        return -EINVAL;
    if (bf.selector & ~valid_flags_mask)
        return -EINVAL;
    if (bf.value & ~(valid_flags_mask & bf.selector))
        return -EINVAL;
    return 0;
}

int validate_int_range_unsigned(const nla_policy* pt, const nlattr* nla, netlink_ext_ack* extack,
                                unsigned validate)
{
    u64 value;
    switch (pt->kind) {
    case nla_kind_u8: value = payload_as<u8>(nla); break;
    case nla_kind_u16: value = payload_as<u16>(nla); break;
    case nla_kind_u32: value = payload_as<u32>(nla); break;
    case nla_kind_u64:
    case nla_kind_msecs: value = payload_as<u64>(nla); break;
    case nla_kind_be16: value = be16_to_cpu(payload_as<be16>(nla)); break;
    case nla_kind_be32: value = be32_to_cpu(payload_as<be32>(nla)); break;
    case nla_kind_uint: value = get_uint(nla); break;
    case nla_kind_binary: value = u64(nla_len(nla)); break;
    default: return -EINVAL;
    }

    netlink_range_validation range;
    nla_get_range_unsigned(pt, &range);

    if (pt->rule == nla_rule_range_warn_too_long && pt->kind == nla_kind_binary && value > range.max) {
        pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n", current->comm, pt->kind);
        if (validate & nla_strict_lengths) {
            nl_set_err_msg_attr_pol(extack, nla, pt, invalid_length);
            return -EINVAL;
        }
        return 0;
    }
    if (value < range.min || value > range.max) {
        nl_set_err_msg_attr_pol(extack, nla, pt,
                                pt->kind == nla_kind_binary ? "binary attribute size out of range"
                                                            : "integer out of range");
        return -ERANGE;
    }
    return 0;
}

int validate_int_range_signed(const nla_policy* pt, const nlattr* nla, netlink_ext_ack* extack)
{
    s64 value;
    switch (pt->kind) {
    case nla_kind_s8: value = payload_as<s8>(nla); break;
    case nla_kind_s16: value = payload_as<s16>(nla); break;
    case nla_kind_s32: value = payload_as<s32>(nla); break;
    case nla_kind_s64: value = payload_as<s64>(nla); break;
    case nla_kind_sint: value = get_sint(nla); break;
    default: return -EINVAL;
    }

    netlink_range_validation_signed range;
    nla_get_range_signed(pt, &range);
    if (value < range.min || value > range.max) {
        nl_set_err_msg_attr_pol(extack, nla, pt, "integer out of range");
        return -ERANGE;
    }
    return 0;
}

int validate_int_range(const nla_policy* pt, const nlattr* nla, netlink_ext_ack* extack, unsigned validate)
{
    switch (pt->kind) {
    case nla_kind_u8:
    case nla_kind_u16:
    case nla_kind_u32:
    case nla_kind_u64:
    case nla_kind_msecs:
    case nla_kind_binary:
    case nla_kind_be16:
    case nla_kind_be32:
    case nla_kind_uint:
        return validate_int_range_unsigned(pt, nla, extack, validate);
    case nla_kind_s8:
    case nla_kind_s16:
    case nla_kind_s32:
    case nla_kind_s64:
    case nla_kind_sint:
        return validate_int_range_signed(pt, nla, extack);
    default:
        WARN_ON(1);
        return -EINVAL;
    }
}

int validate_mask(const nla_policy* pt, const nlattr* nla, netlink_ext_ack* extack)
{
    u64 value;
    switch (pt->kind) {
    case nla_kind_u8: value = payload_as<u8>(nla); break;
    case nla_kind_u16: value = payload_as<u16>(nla); break;
    case nla_kind_be16: value = be16_to_cpu(payload_as<be16>(nla)); break;
    case nla_kind_u32: value = payload_as<u32>(nla); break;
    case nla_kind_be32: value = be32_to_cpu(payload_as<be32>(nla)); break;
    case nla_kind_u64: value = payload_as<u64>(nla); break;
    case nla_kind_uint: value = get_uint(nla); break;
    default: return -EINVAL;
    }
    if (value & ~u64(pt->mask)) {
        nl_set_err_msg_attr(extack, nla, "reserved bit set");
        return -EINVAL;
    }
    return 0;
}

int validate_array(const nlattr* head, int len, int maxtype, const nla_policy* policy, netlink_ext_ack* extack,
                   unsigned validate, unsigned depth)
{
    const nlattr* entry;
    int rem;
    nla_for_each_attr(entry, head, len, rem) {
        if (nla_len(entry) == 0)
            continue;
        if (nla_len(entry) < NLA_HDRLEN) {
            nl_set_err_msg_attr_pol(extack, entry, policy, "Array element too short");
            return -ERANGE;
        }
        int ret = __nla_validate_parse(static_cast<nlattr*>(nla_data(entry)), nla_len(entry), maxtype, policy,
                                       validate, extack, nullptr, depth + 1);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int validate_nla(const nlattr* nla, int maxtype, const nla_policy* policy, unsigned validate,
                 netlink_ext_ack* extack, unsigned depth)
{
    u16 strict_start_type = policy[0].strict_start_type;
    int type = nla_type(nla);
    int attrlen = nla_len(nla);
    int err = -ERANGE;

    if (strict_start_type && type >= strict_start_type)
        validate |= nla_validate_strict;

    // type <= maxtype was checked by the caller; the clamp keeps a
    // mispredicted check from reading past the policy.
    const nla_policy* pt = &policy[array_index_nospec(unsigned(type), unsigned(maxtype) + 1)];
    BUG_ON(pt->kind > nla_kind_max);

    if (nla_attr_len(pt->kind) && attrlen != nla_attr_len(pt->kind)) {
        pr_warn_ratelimited("netlink: '%s': attribute type %d has an invalid length.\n", current->comm, type);
        if (validate & nla_strict_lengths) {
            nl_set_err_msg_attr_pol(extack, nla, pt, invalid_length);
            return -EINVAL;
        }
    }

    if (validate & nla_check_nested_flag) {
        bool nested_kind = pt->kind == nla_kind_nested || pt->kind == nla_kind_nested_array;
        if (nested_kind && !(nla->nla_type & NLA_F_NESTED)) {
            nl_set_err_msg_attr_pol(extack, nla, pt, "NLA_F_NESTED is missing");
            return -EINVAL;
        }
        if (!nested_kind && pt->kind != nla_kind_unspec && (nla->nla_type & NLA_F_NESTED)) {
            nl_set_err_msg_attr_pol(extack, nla, pt, "NLA_F_NESTED not expected");
            return -EINVAL;
        }
    }

    switch (pt->kind) {
    case nla_kind_reject:
        if (extack && pt->reject_message) {
            nl_set_bad_attr(extack, nla);
            nl_set_err_msg(extack, pt->reject_message);
            return -EINVAL;
        }
        err = -EINVAL;
        goto out_err;

    case nla_kind_flag:
        if (attrlen > 0)
            goto out_err;
        break;

    case nla_kind_sint:
    case nla_kind_uint:
        if (attrlen != 4 && attrlen != 8) {
            nl_set_err_msg_attr_pol(extack, nla, pt, invalid_length);
            return -EINVAL;
        }
        break;

    case nla_kind_bitfield32:
        if (attrlen != int(sizeof(nla_bitfield32)))
            goto out_err;
        err = validate_bitfield32(nla, pt->bitfield32_valid);
        if (err)
            goto out_err;
        break;

    case nla_kind_nul_string: {
        int minlen = pt->len ? min(attrlen, int(pt->len) + 1) : attrlen;
        if (!minlen || !memchr(nla_data(nla), '\0', size_t(minlen))) {
            err = -EINVAL;
            goto out_err;
        }
    }
        [[fallthrough]];
    case nla_kind_string:
        if (attrlen < 1)
            goto out_err;
        if (pt->len) {
            const char* buf = static_cast<const char*>(nla_data(nla));
            if (buf[attrlen - 1] == '\0')
                attrlen--;
            if (attrlen > pt->len)
                goto out_err;
        }
        break;

    case nla_kind_binary:
        if (pt->len && attrlen > pt->len)
            goto out_err;
        break;

    case nla_kind_nested:
        if (attrlen == 0)
            break;
        if (attrlen < NLA_HDRLEN)
            goto out_err;
        if (pt->nested_policy) {
            err = __nla_validate_parse(static_cast<nlattr*>(nla_data(nla)), nla_len(nla), pt->len,
                                       pt->nested_policy, validate, extack, nullptr, depth + 1);
            if (err < 0)
                return err;
        }
        break;

    case nla_kind_nested_array:
        if (attrlen == 0)
            break;
        if (attrlen < NLA_HDRLEN)
            goto out_err;
        if (pt->nested_policy) {
            err = validate_array(static_cast<nlattr*>(nla_data(nla)), nla_len(nla), pt->len, pt->nested_policy,
                                 extack, validate, depth);
            if (err < 0)
                return err;
        }
        break;

    case nla_kind_unspec:
        if (validate & nla_reject_unspec) {
            nl_set_err_msg_attr(extack, nla, "Unsupported attribute");
            return -EINVAL;
        }
        if (attrlen < pt->len)
            goto out_err;
        break;

    default:
        // Both the policy's own minimum and the kind's: the rules below read
        // the whole value, so a shorter payload is never accepted.
        if ((pt->len && attrlen < pt->len) || attrlen < nla_attr_minlen(pt->kind))
            goto out_err;
    }

    switch (pt->rule) {
    case nla_rule_none:
        break;
    case nla_rule_range_ptr:
    case nla_rule_range:
    case nla_rule_range_warn_too_long:
    case nla_rule_min:
    case nla_rule_max:
        err = validate_int_range(pt, nla, extack, validate);
        if (err)
            return err;
        break;
    case nla_rule_mask:
        err = validate_mask(pt, nla, extack);
        if (err)
            return err;
        break;
    case nla_rule_function:
        if (pt->validate) {
            err = pt->validate(nla, extack);
            if (err < 0)
                return err;
        }
        break;
    }
    return 0;

out_err:
    nl_set_err_msg_attr_pol(extack, nla, pt, failed_policy);
    return err;
}

}  // namespace

int __nla_validate_parse(const nlattr* head, int len, int maxtype, const nla_policy* policy, unsigned validate,
                         netlink_ext_ack* extack, nlattr** tb, unsigned depth)
{
    if (depth >= max_policy_recursion_depth) {
        nl_set_err_msg(extack, "allowed policy recursion depth exceeded");
        return -EINVAL;
    }
    if (tb)
        memset(tb, 0, sizeof(nlattr*) * size_t(maxtype + 1));

    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem) {
        int type = nla_type(nla);
        if (type == 0 || type > maxtype) {
            if (validate & nla_reject_unknown_type) {
                nl_set_err_msg_attr(extack, nla, "Unknown attribute type");
                return -EINVAL;
            }
            continue;
        }
        if (policy) {
            int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
            if (err < 0)
                return err;
        }
        if (tb)
            tb[type] = const_cast<nlattr*>(nla);
    }

    if (unlikely(rem > 0)) {
        pr_warn_ratelimited("netlink: %d bytes leftover after parsing attributes in process `%s'.\n", rem,
                            current->comm);
        nl_set_err_msg(extack, "bytes leftover after parsing attributes");
        if (validate & nla_reject_trailing)
            return -EINVAL;
    }
    return 0;
}

int __nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy, unsigned validate,
                   netlink_ext_ack* extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy, unsigned validate,
                netlink_ext_ack* extack)
{
    return __nla_validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int nla_policy_len(const nla_policy* p, int n)
{
    int len = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (p->len)
            len += nla_total_size(p->len);
        else if (nla_attr_len(p->kind))
            len += nla_total_size(nla_attr_len(p->kind));
        else if (nla_attr_minlen(p->kind))
            len += nla_total_size(nla_attr_minlen(p->kind));
    }
    return len;
}

void nla_get_range_unsigned(const nla_policy* pt, netlink_range_validation* range)
{
    WARN_ON_ONCE(pt->rule != nla_rule_range_ptr && (pt->min < 0 || pt->max < 0));
    range->min = 0;
    switch (pt->kind) {
    case nla_kind_u8: range->max = 0xff; break;
    case nla_kind_u16:
    case nla_kind_be16:
    case nla_kind_binary: range->max = 0xffff; break;
    case nla_kind_u32:
    case nla_kind_be32: range->max = 0xffffffffu; break;
    case nla_kind_u64:
    case nla_kind_uint:
    case nla_kind_msecs: range->max = ~0ull; break;
    default: WARN_ON_ONCE(1); return;
    }
    switch (pt->rule) {
    case nla_rule_range:
    case nla_rule_range_warn_too_long:
        range->min = u64(s64(pt->min));
        range->max = u64(s64(pt->max));
        break;
    case nla_rule_range_ptr: *range = *pt->range; break;
    case nla_rule_min: range->min = u64(s64(pt->min)); break;
    case nla_rule_max: range->max = u64(s64(pt->max)); break;
    default: break;
    }
}

void nla_get_range_signed(const nla_policy* pt, netlink_range_validation_signed* range)
{
    switch (pt->kind) {
    case nla_kind_s8: range->min = -128; range->max = 127; break;
    case nla_kind_s16: range->min = -32768; range->max = 32767; break;
    case nla_kind_s32: range->min = -2147483647ll - 1; range->max = 2147483647; break;
    case nla_kind_s64:
    case nla_kind_sint: range->min = -9223372036854775807ll - 1; range->max = 9223372036854775807ll; break;
    default: WARN_ON_ONCE(1); return;
    }
    switch (pt->rule) {
    case nla_rule_range: range->min = pt->min; range->max = pt->max; break;
    case nla_rule_range_ptr: *range = *pt->range_signed; break;
    case nla_rule_min: range->min = pt->min; break;
    case nla_rule_max: range->max = pt->max; break;
    default: break;
    }
}

nlattr* nla_find(const nlattr* head, int len, int attrtype)
{
    const nlattr* nla;
    int rem;
    nla_for_each_attr(nla, head, len, rem)
        if (nla_type(nla) == attrtype)
            return const_cast<nlattr*>(nla);
    return nullptr;
}

ssize_t nla_strscpy(char* dst, const nlattr* nla, size_t dstsize)
{
    if (dstsize == 0 || WARN_ON_ONCE(dstsize > 0xffff))
        return -E2BIG;
    const char* src = static_cast<const char*>(nla_data(nla));
    size_t srclen = size_t(nla_len(nla));
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    if (srclen < dstsize) {
        memcpy(dst, src, srclen);
        memset(dst + srclen, 0, dstsize - srclen);
        return ssize_t(srclen);
    }
    memcpy(dst, src, dstsize - 1);
    dst[dstsize - 1] = '\0';
    return -E2BIG;
}

char* nla_strdup(const nlattr* nla, gfp_t flags)
{
    const char* src = static_cast<const char*>(nla_data(nla));
    size_t srclen = size_t(nla_len(nla));
    if (srclen > 0 && src[srclen - 1] == '\0')
        srclen--;
    char* dst = static_cast<char*>(__kmalloc(srclen + 1, flags));
    if (dst) {
        memcpy(dst, src, srclen);
        dst[srclen] = '\0';
    }
    return dst;
}

int nla_memcpy(void* dest, const nlattr* src, int count)
{
    int minlen = min(count, nla_len(src));
    if (minlen < 0)
        minlen = 0;
    memcpy(dest, nla_data(src), size_t(minlen));
    if (count > minlen)
        memset(static_cast<char*>(dest) + minlen, 0, size_t(count - minlen));
    return minlen;
}

int nla_memcmp(const nlattr* nla, const void* data, size_t size)
{
    int d = nla_len(nla) - int(size);
    if (d == 0)
        d = memcmp(nla_data(nla), data, size);
    return d;
}

int nla_strcmp(const nlattr* nla, const char* str)
{
    int len = int(strlen(str));
    const char* buf = static_cast<const char*>(nla_data(nla));
    int attrlen = nla_len(nla);
    while (attrlen > 0 && buf[attrlen - 1] == '\0')
        attrlen--;
    int d = attrlen - len;
    if (d == 0)
        d = memcmp(nla_data(nla), str, size_t(len));
    return d;
}

namespace {

// Flag attributes are put with no data at all.
void copy_payload(void* dst, const void* data, int attrlen)
{
    if (attrlen)
        memcpy(dst, data, size_t(attrlen));
}

}  // namespace

nlattr* __nla_reserve(sk_buff* skb, int attrtype, int attrlen)
{
    auto* nla = static_cast<nlattr*>(skb_put(skb, unsigned(nla_total_size(attrlen))));
    nla->nla_type = u16(attrtype);
    nla->nla_len = u16(nla_attr_size(attrlen));
    memset(static_cast<char*>(nla_data(nla)) + attrlen, 0, size_t(nla_padlen(attrlen)));
    return nla;
}

// This machine never needs a pad attribute for 64-bit alignment.
nlattr* __nla_reserve_64bit(sk_buff* skb, int attrtype, int attrlen, int) { return __nla_reserve(skb, attrtype, attrlen); }

void* __nla_reserve_nohdr(sk_buff* skb, int attrlen)
{
    void* p = skb_put(skb, unsigned(NLA_ALIGN(attrlen)));
    memset(p, 0, size_t(NLA_ALIGN(attrlen)));
    return p;
}

nlattr* nla_reserve(sk_buff* skb, int attrtype, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return nullptr;
    return __nla_reserve(skb, attrtype, attrlen);
}

nlattr* nla_reserve_64bit(sk_buff* skb, int attrtype, int attrlen, int padattr)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return nullptr;
    return __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
}

void* nla_reserve_nohdr(sk_buff* skb, int attrlen)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return nullptr;
    return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data)
{
    nlattr* nla = __nla_reserve(skb, attrtype, attrlen);
    copy_payload(nla_data(nla), data, attrlen);
}

void __nla_put_64bit(sk_buff* skb, int attrtype, int attrlen, const void* data, int padattr)
{
    nlattr* nla = __nla_reserve_64bit(skb, attrtype, attrlen, padattr);
    copy_payload(nla_data(nla), data, attrlen);
}

void __nla_put_nohdr(sk_buff* skb, int attrlen, const void* data)
{
    void* start = __nla_reserve_nohdr(skb, attrlen);
    copy_payload(start, data, attrlen);
}

int nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data)
{
    if (unlikely(skb_tailroom(skb) < nla_total_size(attrlen)))
        return -EMSGSIZE;
    __nla_put(skb, attrtype, attrlen, data);
    return 0;
}

int nla_put_64bit(sk_buff* skb, int attrtype, int attrlen, const void* data, int padattr)
{
    if (unlikely(unsigned(skb_tailroom(skb)) < unsigned(nla_total_size(attrlen))))
        return -EMSGSIZE;
    __nla_put_64bit(skb, attrtype, attrlen, data, padattr);
    return 0;
}

int nla_put_nohdr(sk_buff* skb, int attrlen, const void* data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    __nla_put_nohdr(skb, attrlen, data);
    return 0;
}

int nla_append(sk_buff* skb, int attrlen, const void* data)
{
    if (unlikely(skb_tailroom(skb) < NLA_ALIGN(attrlen)))
        return -EMSGSIZE;
    copy_payload(skb_put(skb, unsigned(attrlen)), data, attrlen);
    return 0;
}

// Loadable kinds parse their options and write their attributes.
EXPORT_SYMBOL(__nla_parse);
EXPORT_SYMBOL(nla_put);

}  // namespace orvek
