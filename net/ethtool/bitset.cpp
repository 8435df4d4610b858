// Bitset attributes: sizes, writing in both forms, and applying or parsing
// requests in both forms, with the compact form's checks.
#include "bitset.h"

#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr unsigned bitset_words(unsigned nbits) { return (nbits + 31) / 32; }

// The mask of the bits of a bitmap's last word below nbits.
constexpr u32 last_word_mask(unsigned nbits) { return nbits % 32 ? (1u << (nbits % 32)) - 1 : ~0u; }

bool bit_test(const u32* map, unsigned i) { return map[i / 32] >> (i % 32) & 1; }

void bit_assign(u32* map, unsigned i, bool v)
{
    if (v)
        map[i / 32] |= 1u << (i % 32);
    else
        map[i / 32] &= ~(1u << (i % 32));
}

constinit const nla_policy bitset_policy[ETHTOOL_A_BITSET_MAX + 1] = {
    {},
    {.kind = nla_kind_flag},
    {.kind = nla_kind_u32, .rule = nla_rule_max, .len = 0, .max = s16(ETHNL_MAX_BITSET_SIZE)},
    {.kind = nla_kind_nested},
    {.kind = nla_kind_binary},
    {.kind = nla_kind_binary},
};

constinit const nla_policy bit_policy[ETHTOOL_A_BITSET_BIT_MAX + 1] = {
    {},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_nul_string},
    {.kind = nla_kind_flag},
};

size_t name_len(const char* name) { return strnlen(name, ETH_GSTRING_LEN); }

// A name with its NUL (names of 32 characters have none in the table).
int put_name(sk_buff* skb, int type, const char* name)
{
    size_t len = name_len(name);
    nlattr* attr = nla_reserve(skb, type, int(len + 1));
    if (!attr)
        return -EMSGSIZE;
    char* dst = static_cast<char*>(nla_data(attr));
    memcpy(dst, name, len);
    dst[len] = '\0';
    return 0;
}

}  // namespace

void ethnl_bitmap32_clear(u32* dst, unsigned start, unsigned end, bool* mod)
{
    for (unsigned i = start; i < end; i++) {
        if (bit_test(dst, i)) {
            bit_assign(dst, i, false);
            if (mod)
                *mod = true;
        }
    }
}

int ethnl_bitset32_size(const u32* val, const u32* mask, unsigned nbits, ethnl_string_array_t names, bool compact)
{
    int len = 0;
    if (compact) {
        unsigned nwords = bitset_words(nbits);
        len = (mask ? 2 : 1) * nla_total_size(int(nwords * sizeof(u32)));
    } else {
        const u32* which = mask ? mask : val;
        for (unsigned i = 0; i < nbits; i++) {
            if (!bit_test(which, i))
                continue;
            int bit_len = nla_total_size(sizeof(u32));
            if (names)
                bit_len += nla_total_size(int(name_len(names[i]) + 1));
            if (mask && bit_test(val, i))
                bit_len += nla_total_size(0);
            len += nla_total_size(bit_len);
        }
        len = nla_total_size(len);
    }
    len += nla_total_size(sizeof(u32));
    // The list flag is counted with a word's room.
    if (!mask)
        len += nla_total_size(sizeof(u32));
    return nla_total_size(len);
}

int ethnl_put_bitset32(sk_buff* skb, int attrtype, const u32* val, const u32* mask, unsigned nbits,
                       ethnl_string_array_t names, bool compact)
{
    nlattr* nest = nla_nest_start(skb, attrtype);
    if (!nest)
        return -EMSGSIZE;
    if (!mask && nla_put_flag(skb, ETHTOOL_A_BITSET_NOMASK))
        goto fail;
    if (nla_put_u32(skb, ETHTOOL_A_BITSET_SIZE, nbits))
        goto fail;
    if (compact) {
        unsigned nwords = bitset_words(nbits);
        unsigned nbytes = nwords * sizeof(u32);
        nlattr* attr = nla_reserve(skb, ETHTOOL_A_BITSET_VALUE, int(nbytes));
        if (!attr)
            goto fail;
        u32* dst = static_cast<u32*>(nla_data(attr));
        memcpy(dst, val, nbytes);
        if (nwords)
            dst[nwords - 1] &= last_word_mask(nbits);
        if (mask) {
            attr = nla_reserve(skb, ETHTOOL_A_BITSET_MASK, int(nbytes));
            if (!attr)
                goto fail;
            dst = static_cast<u32*>(nla_data(attr));
            memcpy(dst, mask, nbytes);
            if (nwords)
                dst[nwords - 1] &= last_word_mask(nbits);
        }
    } else {
        nlattr* bits = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS);
        if (!bits)
            goto fail;
        const u32* which = mask ? mask : val;
        for (unsigned i = 0; i < nbits; i++) {
            if (!bit_test(which, i))
                continue;
            nlattr* bit = nla_nest_start(skb, ETHTOOL_A_BITSET_BITS_BIT);
            if (!bit || nla_put_u32(skb, ETHTOOL_A_BITSET_BIT_INDEX, i))
                goto fail;
            if (names && put_name(skb, ETHTOOL_A_BITSET_BIT_NAME, names[i]))
                goto fail;
            if (mask && bit_test(val, i) && nla_put_flag(skb, ETHTOOL_A_BITSET_BIT_VALUE))
                goto fail;
            nla_nest_end(skb, bit);
        }
        nla_nest_end(skb, bits);
    }
    nla_nest_end(skb, nest);
    return 0;
fail:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

int ethnl_bitset_is_compact(const nlattr* bitset, bool* compact)
{
    if (!(bitset->nla_type & NLA_F_NESTED))
        return -EINVAL;
    nlattr* tb[ETHTOOL_A_BITSET_MAX + 1];
    // Any parse failure is an invalid bit set, whatever the parser's reason.
    if (nla_parse_nested(tb, ETHTOOL_A_BITSET_MAX, bitset, bitset_policy, nullptr) < 0)
        return -EINVAL;
    if (tb[ETHTOOL_A_BITSET_BITS]) {
        if (tb[ETHTOOL_A_BITSET_VALUE] || tb[ETHTOOL_A_BITSET_MASK])
            return -EINVAL;
        *compact = false;
        return 0;
    }
    if (!tb[ETHTOOL_A_BITSET_SIZE] || !tb[ETHTOOL_A_BITSET_VALUE])
        return -EINVAL;
    *compact = true;
    return 0;
}

namespace {

// The compact form's checks, in order, against a kernel bitmap of nbits.
int ethnl_compact_sanity_checks(unsigned nbits, const nlattr* nest, nlattr** tb, netlink_ext_ack* extack)
{
    bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK] != nullptr;
    if (no_mask && tb[ETHTOOL_A_BITSET_MASK]) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "mask not allowed in list bitset");
        return -EINVAL;
    }
    if (!tb[ETHTOOL_A_BITSET_SIZE]) {
        nl_set_err_msg_attr(extack, nest, "missing size in compact bitset");
        return -EINVAL;
    }
    if (!tb[ETHTOOL_A_BITSET_VALUE]) {
        nl_set_err_msg_attr(extack, nest, "missing value in compact bitset");
        return -EINVAL;
    }
    if (!no_mask && !tb[ETHTOOL_A_BITSET_MASK]) {
        nl_set_err_msg_attr(extack, nest, "missing mask in compact nonlist bitset");
        return -EINVAL;
    }
    u32 attr_nbits = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
    int attr_nwords = int(bitset_words(attr_nbits));
    if (nla_len(tb[ETHTOOL_A_BITSET_VALUE]) != attr_nwords * int(sizeof(u32))) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], "bitset value length does not match size");
        return -EINVAL;
    }
    if (tb[ETHTOOL_A_BITSET_MASK] && nla_len(tb[ETHTOOL_A_BITSET_MASK]) != attr_nwords * int(sizeof(u32))) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "bitset mask length does not match size");
        return -EINVAL;
    }
    if (attr_nbits <= nbits)
        return 0;
    const u32* val = static_cast<const u32*>(nla_data(tb[ETHTOOL_A_BITSET_VALUE]));
    for (unsigned i = nbits; i < attr_nbits; i++) {
        if (bit_test(val, i)) {
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], "cannot modify bits past kernel bitset size");
            return -EINVAL;
        }
    }
    return 0;
}

int ethnl_name_to_idx(ethnl_string_array_t names, unsigned n_names, const char* name)
{
    size_t name_size = strlen(name);
    if (name_size > ETH_GSTRING_LEN)
        return -ENOENT;
    for (unsigned i = 0; i < n_names; i++) {
        // The table's name matches over all 32 bytes (NUL padding included).
        if (!strncmp(names[i], name, name_size) && (name_size == ETH_GSTRING_LEN || !names[i][name_size]))
            return int(i);
    }
    return -ENOENT;
}

int ethnl_parse_bit(unsigned* index, bool* val, unsigned nbits, const nlattr* bit_attr, bool is_list,
                    ethnl_string_array_t names, netlink_ext_ack* extack)
{
    if (!(bit_attr->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, bit_attr, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    nlattr* tb[ETHTOOL_A_BITSET_BIT_MAX + 1];
    int ret = nla_parse_nested(tb, ETHTOOL_A_BITSET_BIT_MAX, bit_attr, bit_policy, extack);
    if (ret < 0)
        return ret;
    if (tb[ETHTOOL_A_BITSET_BIT_INDEX]) {
        u32 idx = nla_get_u32(tb[ETHTOOL_A_BITSET_BIT_INDEX]);
        if (idx >= nbits) {
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_BIT_INDEX], "bit index too high");
            return -EOPNOTSUPP;
        }
        const char* name = tb[ETHTOOL_A_BITSET_BIT_NAME]
                               ? static_cast<const char*>(nla_data(tb[ETHTOOL_A_BITSET_BIT_NAME]))
                               : nullptr;
        if (name && names && strncmp(name, names[idx], strnlen(name, ETH_GSTRING_LEN))) {
            nl_set_err_msg_attr(extack, bit_attr, "bit index and name mismatch");
            return -EINVAL;
        }
        *index = idx;
    } else if (tb[ETHTOOL_A_BITSET_BIT_NAME]) {
        int idx = names ? ethnl_name_to_idx(names, nbits,
                                            static_cast<const char*>(nla_data(tb[ETHTOOL_A_BITSET_BIT_NAME])))
                        : -ENOENT;
        if (idx < 0) {
            nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_BIT_NAME], "bit name not found");
            return -EOPNOTSUPP;
        }
        *index = unsigned(idx);
    } else {
        nl_set_err_msg_attr(extack, bit_attr, "neither bit index nor name specified");
        return -EINVAL;
    }
    *val = is_list || tb[ETHTOOL_A_BITSET_BIT_VALUE];
    return 0;
}

int ethnl_parse_bitset_tb(const nlattr* attr, nlattr** tb, netlink_ext_ack* extack)
{
    if (!(attr->nla_type & NLA_F_NESTED)) {
        nl_set_err_msg_attr(extack, attr, "NLA_F_NESTED is missing");
        return -EINVAL;
    }
    return nla_parse_nested(tb, ETHTOOL_A_BITSET_MAX, attr, bitset_policy, extack);
}

int ethnl_verbose_only_checks(nlattr** tb, netlink_ext_ack* extack)
{
    if (tb[ETHTOOL_A_BITSET_VALUE]) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_VALUE], "value only allowed in compact bitset");
        return -EINVAL;
    }
    if (tb[ETHTOOL_A_BITSET_MASK]) {
        nl_set_err_msg_attr(extack, tb[ETHTOOL_A_BITSET_MASK], "mask only allowed in compact bitset");
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int ethnl_update_bitset32(u32* bitmap, unsigned nbits, const nlattr* attr, ethnl_string_array_t names,
                          netlink_ext_ack* extack, bool* mod)
{
    if (!attr)
        return 0;
    nlattr* tb[ETHTOOL_A_BITSET_MAX + 1];
    int ret = ethnl_parse_bitset_tb(attr, tb, extack);
    if (ret < 0)
        return ret;
    bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK] != nullptr;
    if (!tb[ETHTOOL_A_BITSET_BITS]) {
        ret = ethnl_compact_sanity_checks(nbits, attr, tb, extack);
        if (ret < 0)
            return ret;
        u32 attr_nbits = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
        unsigned change_bits = attr_nbits < nbits ? attr_nbits : nbits;
        const u32* val = static_cast<const u32*>(nla_data(tb[ETHTOOL_A_BITSET_VALUE]));
        const u32* mask = no_mask ? nullptr : static_cast<const u32*>(nla_data(tb[ETHTOOL_A_BITSET_MASK]));
        bool changed = false;
        for (unsigned i = 0; i < change_bits; i++) {
            if (mask && !bit_test(mask, i))
                continue;
            bool v = bit_test(val, i);
            if (bit_test(bitmap, i) != v) {
                bit_assign(bitmap, i, v);
                changed = true;
            }
        }
        if (no_mask)
            ethnl_bitmap32_clear(bitmap, change_bits, nbits, &changed);
        if (changed)
            *mod = true;
        return 0;
    }
    ret = ethnl_verbose_only_checks(tb, extack);
    if (ret < 0)
        return ret;
    unsigned nwords = bitset_words(nbits);
    u32* saved = nullptr;
    if (no_mask) {
        saved = static_cast<u32*>(kmalloc_array(nwords ? nwords : 1, sizeof(u32), GFP_KERNEL));
        if (!saved)
            return -ENOMEM;
        memcpy(saved, bitmap, nwords * sizeof(u32));
        memset(bitmap, 0, nwords * sizeof(u32));
    }
    bool changed = false;
    const nlattr* bit_attr;
    int rem;
    ret = 0;
    nla_for_each_nested(bit_attr, tb[ETHTOOL_A_BITSET_BITS], rem)
    {
        if (nla_type(bit_attr) != ETHTOOL_A_BITSET_BITS_BIT) {
            nl_set_err_msg_attr(extack, bit_attr, "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS");
            ret = -EINVAL;
            break;
        }
        unsigned idx;
        bool v;
        ret = ethnl_parse_bit(&idx, &v, nbits, bit_attr, no_mask, names, extack);
        if (ret < 0)
            break;
        if (bit_test(bitmap, idx) != v) {
            bit_assign(bitmap, idx, v);
            changed = true;
        }
    }
    if (no_mask && ret == 0)
        changed = memcmp(saved, bitmap, nwords * sizeof(u32)) != 0;
    kfree(saved);
    if (ret < 0)
        return ret;
    if (changed)
        *mod = true;
    return 0;
}

int ethnl_parse_bitset(u32* val, u32* mask, unsigned nbits, const nlattr* attr, ethnl_string_array_t names,
                       netlink_ext_ack* extack)
{
    if (!attr)
        return 0;
    nlattr* tb[ETHTOOL_A_BITSET_MAX + 1];
    int ret = ethnl_parse_bitset_tb(attr, tb, extack);
    if (ret < 0)
        return ret;
    bool no_mask = tb[ETHTOOL_A_BITSET_NOMASK] != nullptr;
    unsigned nwords = bitset_words(nbits);
    if (!tb[ETHTOOL_A_BITSET_BITS]) {
        ret = ethnl_compact_sanity_checks(nbits, attr, tb, extack);
        if (ret < 0)
            return ret;
        u32 attr_nbits = nla_get_u32(tb[ETHTOOL_A_BITSET_SIZE]);
        unsigned change_bits = attr_nbits < nbits ? attr_nbits : nbits;
        const u32* aval = static_cast<const u32*>(nla_data(tb[ETHTOOL_A_BITSET_VALUE]));
        const u32* amask = no_mask ? nullptr : static_cast<const u32*>(nla_data(tb[ETHTOOL_A_BITSET_MASK]));
        memset(val, 0, nwords * sizeof(u32));
        memset(mask, 0, nwords * sizeof(u32));
        for (unsigned i = 0; i < nbits; i++) {
            if (i < change_bits)
                bit_assign(val, i, bit_test(aval, i));
            if (no_mask)
                bit_assign(mask, i, true);
            else if (i < change_bits)
                bit_assign(mask, i, bit_test(amask, i));
        }
        return 0;
    }
    ret = ethnl_verbose_only_checks(tb, extack);
    if (ret < 0)
        return ret;
    memset(val, 0, nwords * sizeof(u32));
    memset(mask, 0, nwords * sizeof(u32));
    if (no_mask)
        for (unsigned i = 0; i < nbits; i++)
            bit_assign(mask, i, true);
    const nlattr* bit_attr;
    int rem;
    nla_for_each_nested(bit_attr, tb[ETHTOOL_A_BITSET_BITS], rem)
    {
        unsigned idx;
        bool v;
        ret = ethnl_parse_bit(&idx, &v, nbits, bit_attr, no_mask, names, extack);
        if (ret < 0)
            return ret;
        if (v)
            bit_assign(val, idx, true);
        if (!no_mask)
            bit_assign(mask, idx, true);
    }
    return 0;
}

}  // namespace orvek
