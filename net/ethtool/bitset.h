// Bitset attributes of the ethtool messages: a compact form (raw 32-bit
// words, value and mask) and a verbose form (one nested entry per bit with
// index and name), and the functions that size, write, parse and apply them.
// Bitmaps are arrays of u32, bit n in word n / 32.
#pragma once

#include "common.h"

#include <orvek/netlink.h>
#include <orvek/nlattr.h>

namespace orvek {

using ethnl_string_array_t = const char (*)[ETH_GSTRING_LEN];

constexpr unsigned ETHNL_MAX_BITSET_SIZE = 32767;

// Bytes the attribute takes, with its header; mask may be null (a list).
int ethnl_bitset32_size(const u32* val, const u32* mask, unsigned nbits, ethnl_string_array_t names, bool compact);
// 0, or -EMSGSIZE with the partial attribute removed.
int ethnl_put_bitset32(sk_buff* skb, int attrtype, const u32* val, const u32* mask, unsigned nbits,
                       ethnl_string_array_t names, bool compact);
// Applies a request to bitmap (nbits bits); *mod is set when a bit changed.
// On error the bitmap may be partly updated.
int ethnl_update_bitset32(u32* bitmap, unsigned nbits, const nlattr* attr, ethnl_string_array_t names,
                          netlink_ext_ack* extack, bool* mod);
// Turns a request into a value/mask pair of nbits bits.
int ethnl_parse_bitset(u32* val, u32* mask, unsigned nbits, const nlattr* attr, ethnl_string_array_t names,
                       netlink_ext_ack* extack);
// Whether the attribute is in the compact form; -EINVAL when neither form.
int ethnl_bitset_is_compact(const nlattr* bitset, bool* compact);
// Clears bits [start, end), setting *mod when one was set.
void ethnl_bitmap32_clear(u32* dst, unsigned start, unsigned end, bool* mod);

// On this 32-bit platform the native-word forms are the same functions.
inline int ethnl_bitset_size(const u32* val, const u32* mask, unsigned nbits, ethnl_string_array_t names,
                             bool compact)
{
    return ethnl_bitset32_size(val, mask, nbits, names, compact);
}
inline int ethnl_put_bitset(sk_buff* skb, int attrtype, const u32* val, const u32* mask, unsigned nbits,
                            ethnl_string_array_t names, bool compact)
{
    return ethnl_put_bitset32(skb, attrtype, val, mask, nbits, names, compact);
}
inline int ethnl_update_bitset(u32* bitmap, unsigned nbits, const nlattr* attr, ethnl_string_array_t names,
                               netlink_ext_ack* extack, bool* mod)
{
    return ethnl_update_bitset32(bitmap, nbits, attr, names, extack, mod);
}

}  // namespace orvek
