// Netlink attributes: type-length-value records in host byte order, the
// per-family policies that validate them, and helpers to find, copy, compare
// and append them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/netlink.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/types.h>

namespace orvek {

struct sk_buff;

struct nlattr {
    u16 nla_len;   // header plus payload, without trailing padding
    u16 nla_type;  // NLA_F_* flags and the type number
};
static_assert(sizeof(nlattr) == 4);

constexpr u16 NLA_F_NESTED = 1u << 15;
constexpr u16 NLA_F_NET_BYTEORDER = 1u << 14;
constexpr u16 NLA_TYPE_MASK = u16(~(NLA_F_NESTED | NLA_F_NET_BYTEORDER));
constexpr int NLA_ALIGNTO = 4;
constexpr int NLA_ALIGN(int len) { return (len + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1); }
constexpr int NLA_HDRLEN = NLA_ALIGN(int(sizeof(nlattr)));

// Kinds of attribute payload.
enum : u8 {
    nla_kind_unspec = 0,
    nla_kind_u8 = 1,
    nla_kind_u16 = 2,
    nla_kind_u32 = 3,
    nla_kind_u64 = 4,
    nla_kind_string = 5,
    nla_kind_flag = 6,
    nla_kind_msecs = 7,
    nla_kind_nested = 8,
    nla_kind_nested_array = 9,
    nla_kind_nul_string = 10,
    nla_kind_binary = 11,
    nla_kind_s8 = 12,
    nla_kind_s16 = 13,
    nla_kind_s32 = 14,
    nla_kind_s64 = 15,
    nla_kind_bitfield32 = 16,
    nla_kind_reject = 17,
    nla_kind_be16 = 18,
    nla_kind_be32 = 19,
    nla_kind_sint = 20,
    nla_kind_uint = 21,
    nla_kind_max = 21,
};

// Extra validation rules.
enum : u8 {
    nla_rule_none = 0,
    nla_rule_range = 1,
    nla_rule_range_warn_too_long = 2,
    nla_rule_min = 3,
    nla_rule_max = 4,
    nla_rule_mask = 5,
    nla_rule_range_ptr = 6,
    nla_rule_function = 7,
};

// Validation flags.
constexpr unsigned nla_reject_trailing = 0x01;
constexpr unsigned nla_reject_unknown_type = 0x02;
constexpr unsigned nla_reject_unspec = 0x04;
constexpr unsigned nla_strict_lengths = 0x08;
constexpr unsigned nla_check_nested_flag = 0x10;
constexpr unsigned nla_validate_liberal = 0;
constexpr unsigned nla_validate_strict = 0x1f;

struct netlink_range_validation {
    u64 min, max;
};
struct netlink_range_validation_signed {
    s64 min, max;
};

struct nla_bitfield32 {
    u32 value;
    u32 selector;
};

// The rule for one attribute type; a family's array is indexed by type.
struct nla_policy {
    u8 kind;
    u8 rule;
    u16 len;  // by kind: minimum, maximum, or the inner policy's highest type
    union {
        u16 strict_start_type;  // read from entry 0 only
        u32 bitfield32_valid;
        u32 mask;
        const char* reject_message;
        const nla_policy* nested_policy;
        const netlink_range_validation* range;
        const netlink_range_validation_signed* range_signed;
        struct {
            s16 min, max;
        };
        int (*validate)(const nlattr* attr, netlink_ext_ack* extack);
    };
};
static_assert(sizeof(nla_policy) == 8);

// A policy entry of a kind with its length rule (0: none), for tables
// written as arrays of entries.
constexpr nla_policy nla_policy_entry(u8 kind, u16 len = 0)
{
    nla_policy p{};
    p.kind = kind;
    p.len = len;
    return p;
}

// A policy entry of an integer kind whose value must lie in [min, max].
constexpr nla_policy nla_policy_range(u8 kind, s16 min, s16 max)
{
    nla_policy p{};
    p.kind = kind;
    p.rule = nla_rule_range;
    p.min = min;
    p.max = max;
    return p;
}

inline int nla_type(const nlattr* nla) { return nla->nla_type & NLA_TYPE_MASK; }
inline void* nla_data(const nlattr* nla) { return reinterpret_cast<char*>(const_cast<nlattr*>(nla)) + NLA_HDRLEN; }
inline int nla_len(const nlattr* nla) { return nla->nla_len - NLA_HDRLEN; }
inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }
inline bool nla_ok(const nlattr* nla, int remaining)
{
    return remaining >= int(sizeof(*nla)) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
inline nlattr* nla_next(const nlattr* nla, int* remaining)
{
    int totlen = NLA_ALIGN(nla->nla_len);
    *remaining -= totlen;
    return reinterpret_cast<nlattr*>(reinterpret_cast<char*>(const_cast<nlattr*>(nla)) + totlen);
}

// Walks a stream of attributes while each is well formed; rem holds the
// bytes left over afterwards.
#define nla_for_each_attr(pos, head, len, rem) \
    for (pos = (head), rem = (len); ::orvek::nla_ok(pos, rem); pos = ::orvek::nla_next(pos, &(rem)))
#define nla_for_each_nested(pos, nla, rem) \
    nla_for_each_attr(pos, static_cast<::orvek::nlattr*>(::orvek::nla_data(nla)), ::orvek::nla_len(nla), rem)

ORVEK_C_BEGIN
// Validates a stream and, given tb (maxtype + 1 entries), stores each
// accepted attribute at its type. 0 or -EINVAL/-ERANGE (or the error of a
// validation function), with extack naming the failing attribute.
int __nla_validate_parse(const nlattr* head, int len, int maxtype, const nla_policy* policy, unsigned validate,
                         netlink_ext_ack* extack, nlattr** tb, unsigned depth);
int __nla_validate(const nlattr* head, int len, int maxtype, const nla_policy* policy, unsigned validate,
                   netlink_ext_ack* extack);
int __nla_parse(nlattr** tb, int maxtype, const nlattr* head, int len, const nla_policy* policy, unsigned validate,
                netlink_ext_ack* extack);
int nla_policy_len(const nla_policy* p, int n);
void nla_get_range_unsigned(const nla_policy* pt, netlink_range_validation* range);
void nla_get_range_signed(const nla_policy* pt, netlink_range_validation_signed* range);

nlattr* nla_find(const nlattr* head, int len, int attrtype);
ssize_t nla_strscpy(char* dst, const nlattr* nla, size_t dstsize);
char* nla_strdup(const nlattr* nla, gfp_t flags);
int nla_memcpy(void* dest, const nlattr* src, int count);
int nla_memcmp(const nlattr* nla, const void* data, size_t size);
int nla_strcmp(const nlattr* nla, const char* str);

nlattr* __nla_reserve(sk_buff* skb, int attrtype, int attrlen);
nlattr* __nla_reserve_64bit(sk_buff* skb, int attrtype, int attrlen, int padattr);
void* __nla_reserve_nohdr(sk_buff* skb, int attrlen);
nlattr* nla_reserve(sk_buff* skb, int attrtype, int attrlen);
nlattr* nla_reserve_64bit(sk_buff* skb, int attrtype, int attrlen, int padattr);
void* nla_reserve_nohdr(sk_buff* skb, int attrlen);
void __nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data);
void __nla_put_64bit(sk_buff* skb, int attrtype, int attrlen, const void* data, int padattr);
void __nla_put_nohdr(sk_buff* skb, int attrlen, const void* data);
int nla_put(sk_buff* skb, int attrtype, int attrlen, const void* data);
int nla_put_64bit(sk_buff* skb, int attrtype, int attrlen, const void* data, int padattr);
int nla_put_nohdr(sk_buff* skb, int attrlen, const void* data);
int nla_append(sk_buff* skb, int attrlen, const void* data);
ORVEK_C_END

// ---- Typed puts and gets, nests ----
inline int nla_put_u8(sk_buff* skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
inline int nla_put_u16(sk_buff* skb, int type, u16 v) { return nla_put(skb, type, 2, &v); }
inline int nla_put_u32(sk_buff* skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
inline int nla_put_s32(sk_buff* skb, int type, s32 v) { return nla_put(skb, type, 4, &v); }
inline int nla_put_u64_64bit(sk_buff* skb, int type, u64 v, int padattr) { return nla_put_64bit(skb, type, 8, &v, padattr); }
inline int nla_put_s64(sk_buff* skb, int type, s64 v, int padattr) { return nla_put_64bit(skb, type, 8, &v, padattr); }
inline int nla_put_flag(sk_buff* skb, int type) { return nla_put(skb, type, 0, nullptr); }
inline int nla_put_string(sk_buff* skb, int type, const char* str)
{
    int n = 0;
    while (str[n])
        n++;
    return nla_put(skb, type, n + 1, str);
}
inline u8 nla_get_u8(const nlattr* nla) { return *static_cast<const u8*>(nla_data(nla)); }
inline u16 nla_get_u16(const nlattr* nla) { return *static_cast<const u16*>(nla_data(nla)); }
inline u32 nla_get_u32(const nlattr* nla) { return *static_cast<const u32*>(nla_data(nla)); }
inline s32 nla_get_s32(const nlattr* nla) { return *static_cast<const s32*>(nla_data(nla)); }
// A 64-bit payload is only 4-byte aligned: copied out.
inline u64 nla_get_u64(const nlattr* nla)
{
    u64 v;
    memcpy(&v, nla_data(nla), sizeof(v));
    return v;
}
// Opens a nest (flagged nested) at the tail, or null without room.
inline nlattr* nla_nest_start_noflag(sk_buff* skb, int type)
{
    nlattr* start = reinterpret_cast<nlattr*>(skb_tail_pointer(skb));
    if (nla_put(skb, type, 0, nullptr) < 0)
        return nullptr;
    return start;
}
inline nlattr* nla_nest_start(sk_buff* skb, int type) { return nla_nest_start_noflag(skb, type | NLA_F_NESTED); }
// Closes the nest: its length covers everything put since; returns the
// buffer's length.
inline int nla_nest_end(sk_buff* skb, nlattr* start)
{
    start->nla_len = u16(skb_tail_pointer(skb) - reinterpret_cast<u8*>(start));
    return int(skb->len);
}
inline void nla_nest_cancel(sk_buff* skb, nlattr* start)
{
    if (start)
        skb_trim(skb, unsigned(reinterpret_cast<u8*>(start) - skb->data));
}
inline int nla_parse_nested(nlattr** tb, int maxtype, const nlattr* nla, const nla_policy* policy,
                            netlink_ext_ack* extack)
{
    return __nla_parse(tb, maxtype, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla), policy,
                       nla_validate_strict, extack);
}
// The same, liberal: unknown types, trailing bytes and nests without the
// nest flag are let through, as older requests send them.
inline int nla_parse_nested_liberal(nlattr** tb, int maxtype, const nlattr* nla, const nla_policy* policy,
                                    netlink_ext_ack* extack)
{
    return __nla_parse(tb, maxtype, static_cast<const nlattr*>(nla_data(nla)), nla_len(nla), policy,
                       nla_validate_liberal, extack);
}

}  // namespace orvek
