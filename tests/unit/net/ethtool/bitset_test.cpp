// Bitset attributes: both forms written then parsed or applied give the
// bitmap back, the size function against the bytes written, the modified
// flag against a model, and the compact form's checks.
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "bitset.h"

#include <orvek/netlink.h>
#include <orvek/skbuff.h>
#include <orvek/vmalloc.h>

namespace ethtest {
namespace {

using namespace orvek;

constexpr unsigned NB = ETHTOOL_LINK_MODE_NBITS;

// An attribute stream written into a fresh buffer.
struct out_buf {
    sk_buff* skb = alloc_skb(16384, GFP_KERNEL);
    ~out_buf() { kfree_skb(skb); }
    const nlattr* first() const { return reinterpret_cast<const nlattr*>(skb->data); }
};

// A request attribute built by hand.
struct req {
    std::vector<u8> b;
    void attr(u16 type, const void* p, size_t n)
    {
        u16 h[2] = {u16(4 + n), type};
        const u8* hp = reinterpret_cast<const u8*>(h);
        b.insert(b.end(), hp, hp + 4);
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4)
            b.push_back(0);
    }
    void u32a(u16 type, u32 v) { attr(type, &v, 4); }
    void flag(u16 type) { attr(type, nullptr, 0); }
    void nest(u16 type, const req& r, bool nested_flag = true)
    {
        attr(u16(type | (nested_flag ? NLA_F_NESTED : 0)), r.b.data(), r.b.size());
    }
    const nlattr* as_attr() const { return reinterpret_cast<const nlattr*>(b.data()); }
};

req compact(u32 size, const std::vector<u32>& value, const std::vector<u32>* mask, bool list)
{
    req inner;
    if (list)
        inner.flag(ETHTOOL_A_BITSET_NOMASK);
    inner.u32a(ETHTOOL_A_BITSET_SIZE, size);
    inner.attr(ETHTOOL_A_BITSET_VALUE, value.data(), value.size() * 4);
    if (mask)
        inner.attr(ETHTOOL_A_BITSET_MASK, mask->data(), mask->size() * 4);
    req outer;
    outer.nest(1, inner);
    return outer;
}

struct bit_entry {
    int index = -1;
    const char* name = nullptr;
    bool value = false;
};

req verbose(const std::vector<bit_entry>& bits, bool list)
{
    req entries;
    for (const bit_entry& e : bits) {
        req bit;
        if (e.index >= 0)
            bit.u32a(ETHTOOL_A_BITSET_BIT_INDEX, u32(e.index));
        if (e.name)
            bit.attr(ETHTOOL_A_BITSET_BIT_NAME, e.name, std::strlen(e.name) + 1);
        if (e.value)
            bit.flag(ETHTOOL_A_BITSET_BIT_VALUE);
        entries.nest(ETHTOOL_A_BITSET_BITS_BIT, bit);
    }
    req inner;
    if (list)
        inner.flag(ETHTOOL_A_BITSET_NOMASK);
    inner.nest(ETHTOOL_A_BITSET_BITS, entries);
    req outer;
    outer.nest(1, inner);
    return outer;
}

TEST(EthtoolBitset, both_forms_round_trip_and_size_matches_the_bytes)
{
    std::mt19937 rng(11);
    for (int i = 0; i < 300; i++) {
        u32 val[4], mask[4];
        for (unsigned w = 0; w < 4; w++) {
            val[w] = rng() & rng();
            mask[w] = val[w] | rng();
        }
        val[3] &= 0x3f;
        mask[3] &= 0x3f;
        bool compact_form = i & 1;
        bool with_mask = i & 2;
        bool with_names = !compact_form && (i & 4);
        ethnl_string_array_t names = with_names ? link_mode_names : nullptr;
        const u32* m = with_mask ? mask : nullptr;
        out_buf out;
        int size = ethnl_bitset32_size(val, m, NB, names, compact_form);
        ASSERT_EQ(ethnl_put_bitset32(out.skb, 3, val, m, NB, names, compact_form), 0);
        int written = int(out.skb->len);
        // The list flag is sized as a word; everything else is exact.
        EXPECT_EQ(size, written + (with_mask ? 0 : 4)) << i;
        bool is_compact = !compact_form;
        ASSERT_EQ(ethnl_bitset_is_compact(out.first(), &is_compact), 0);
        EXPECT_EQ(is_compact, compact_form);
        // Parsing gives the value and (the list form: all bits) the mask.
        u32 pv[4] = {}, pm[4] = {};
        ASSERT_EQ(ethnl_parse_bitset(pv, pm, NB, out.first(), link_mode_names, nullptr), 0);
        EXPECT_EQ(std::memcmp(pv, val, 16), 0) << i;
        for (unsigned w = 0; w < 4; w++)
            EXPECT_EQ(pm[w], with_mask ? mask[w] : (w == 3 ? 0x3fu : ~0u)) << i;
        // Applying it to another bitmap: the masked bits take the value, the
        // modified flag says whether one changed.
        u32 target[4];
        for (u32& w : target)
            w = rng();
        target[3] &= 0x3f;
        u32 model[4];
        for (unsigned w = 0; w < 4; w++)
            model[w] = with_mask ? (target[w] & ~mask[w]) | (val[w] & mask[w]) : val[w];
        bool model_mod = std::memcmp(model, target, 16) != 0;
        bool mod = false;
        ASSERT_EQ(ethnl_update_bitset32(target, NB, out.first(), link_mode_names, nullptr, &mod), 0);
        EXPECT_EQ(std::memcmp(target, model, 16), 0) << i;
        EXPECT_EQ(mod, model_mod) << i;
        // Once more: nothing changes.
        mod = false;
        ASSERT_EQ(ethnl_update_bitset32(target, NB, out.first(), link_mode_names, nullptr, &mod), 0);
        EXPECT_FALSE(mod);
    }
}

TEST(EthtoolBitset, feature_reply_in_compact_form_takes_36_bytes)
{
    u32 val[2] = {1, 2}, mask[2] = {3, 3};
    EXPECT_EQ(ethnl_bitset32_size(val, mask, 64, netdev_features_strings, true), 36);
}

TEST(EthtoolBitset, compact_requests_past_the_kernel_size)
{
    std::vector<u32> v(7, 0), m(7, 0);
    v[0] = 1;
    m[0] = 1;
    u32 map[4] = {};
    bool mod = false;
    req ok = compact(200, v, &m, false);
    EXPECT_EQ(ethnl_update_bitset32(map, NB, ok.as_attr(), link_mode_names, nullptr, &mod), 0);
    EXPECT_TRUE(mod);
    EXPECT_EQ(map[0], 1u);
    v[150 / 32] |= 1u << (150 % 32);
    req past = compact(200, v, &m, false);
    netlink_ext_ack ack{};
    EXPECT_EQ(ethnl_update_bitset32(map, NB, past.as_attr(), link_mode_names, &ack, &mod), -EINVAL);
    EXPECT_STREQ(ack._msg, "cannot modify bits past kernel bitset size");
    // A list of 10 bits clears every bit above.
    u32 full[4] = {~0u, ~0u, ~0u, 0x3f};
    std::vector<u32> ten = {0x5};
    req list = compact(10, ten, nullptr, true);
    mod = false;
    ASSERT_EQ(ethnl_update_bitset32(full, NB, list.as_attr(), link_mode_names, nullptr, &mod), 0);
    EXPECT_EQ(full[0], 0x5u);
    EXPECT_EQ(full[1] | full[2] | full[3], 0u);
}

TEST(EthtoolBitset, compact_checks_in_order)
{
    struct row {
        req r;
        const char* msg;
    };
    std::vector<u32> one = {1}, two = {1, 0};
    req no_size;
    {
        req inner;
        inner.attr(ETHTOOL_A_BITSET_VALUE, one.data(), 4);
        inner.attr(ETHTOOL_A_BITSET_MASK, one.data(), 4);
        no_size.nest(1, inner);
    }
    req no_value;
    {
        req inner;
        inner.u32a(ETHTOOL_A_BITSET_SIZE, 32);
        inner.attr(ETHTOOL_A_BITSET_MASK, one.data(), 4);
        no_value.nest(1, inner);
    }
    const row rows[] = {
        {[&] {
             req inner;
             inner.flag(ETHTOOL_A_BITSET_NOMASK);
             inner.u32a(ETHTOOL_A_BITSET_SIZE, 32);
             inner.attr(ETHTOOL_A_BITSET_VALUE, one.data(), 4);
             inner.attr(ETHTOOL_A_BITSET_MASK, one.data(), 4);
             req o;
             o.nest(1, inner);
             return o;
         }(),
         "mask not allowed in list bitset"},
        {no_size, "missing size in compact bitset"},
        {no_value, "missing value in compact bitset"},
        {compact(32, one, nullptr, false), "missing mask in compact nonlist bitset"},
        {compact(32, two, &two, false), "bitset value length does not match size"},
        {compact(32, one, &two, false), "bitset mask length does not match size"},
    };
    for (const row& r : rows) {
        u32 map[4] = {};
        bool mod = false;
        netlink_ext_ack ack{};
        EXPECT_EQ(ethnl_update_bitset32(map, NB, r.r.as_attr(), link_mode_names, &ack, &mod), -EINVAL) << r.msg;
        EXPECT_STREQ(ack._msg, r.msg);
    }
    // A size the policy refuses makes the set invalid, not out of range.
    bool is_compact = false;
    EXPECT_EQ(ethnl_bitset_is_compact(compact(40000, one, &one, false).as_attr(), &is_compact), -EINVAL);
}

TEST(EthtoolBitset, verbose_requests_by_index_and_name)
{
    struct row {
        std::vector<bit_entry> bits;
        bool list;
        int want;
        const char* msg;
        u32 word0;
    };
    const row rows[] = {
        {{{-1, "100baseT/Full", false}}, true, 0, nullptr, 1u << 3},
        {{{3, "100baseT/Full", true}}, false, 0, nullptr, 0x7u | (1u << 3)},
        {{{3, "10baseT/Half", true}}, false, -EINVAL, "bit index and name mismatch", 0},
        {{{-1, "100baseT/Fast", true}}, false, -EOPNOTSUPP, "bit name not found", 0},
        {{{102, nullptr, true}}, false, -EOPNOTSUPP, "bit index too high", 0},
        {{{-1, nullptr, true}}, false, -EINVAL, "neither bit index nor name specified", 0},
        {{{1, nullptr, false}}, false, 0, nullptr, 0x5u},
    };
    for (const row& r : rows) {
        u32 map[4] = {0x7, 0, 0, 0};
        bool mod = false;
        netlink_ext_ack ack{};
        req q = verbose(r.bits, r.list);
        EXPECT_EQ(ethnl_update_bitset32(map, NB, q.as_attr(), link_mode_names, &ack, &mod), r.want);
        if (r.msg) {
            EXPECT_STREQ(ack._msg, r.msg);
        } else {
            EXPECT_EQ(map[0], r.word0);
        }
    }
    // A list naming exactly the bits already set is no modification.
    u32 map[4] = {(1u << 3) | (1u << 5), 0, 0, 0};
    bool mod = false;
    req same = verbose({{3, nullptr, false}, {-1, "1000baseT/Full", false}}, true);
    ASSERT_EQ(ethnl_update_bitset32(map, NB, same.as_attr(), link_mode_names, nullptr, &mod), 0);
    EXPECT_FALSE(mod);
    // Value or mask in a verbose form, and a nest without its flag.
    req mixed;
    {
        req bits;
        req inner;
        inner.nest(ETHTOOL_A_BITSET_BITS, bits);
        std::vector<u32> one = {1};
        inner.attr(ETHTOOL_A_BITSET_VALUE, one.data(), 4);
        mixed.nest(1, inner);
    }
    netlink_ext_ack ack{};
    EXPECT_EQ(ethnl_update_bitset32(map, NB, mixed.as_attr(), link_mode_names, &ack, &mod), -EINVAL);
    EXPECT_STREQ(ack._msg, "value only allowed in compact bitset");
    req flat;
    flat.nest(1, req{}, false);
    EXPECT_EQ(ethnl_update_bitset32(map, NB, flat.as_attr(), link_mode_names, &ack, &mod), -EINVAL);
    EXPECT_STREQ(ack._msg, "NLA_F_NESTED is missing");
    // An entry of another type inside the bits.
    req wrong;
    {
        req bit;
        bit.u32a(ETHTOOL_A_BITSET_BIT_INDEX, 1);
        req entries;
        entries.nest(2, bit);
        req inner;
        inner.nest(ETHTOOL_A_BITSET_BITS, entries);
        wrong.nest(1, inner);
    }
    EXPECT_EQ(ethnl_update_bitset32(map, NB, wrong.as_attr(), link_mode_names, &ack, &mod), -EINVAL);
    EXPECT_STREQ(ack._msg, "only ETHTOOL_A_BITSET_BITS_BIT allowed in ETHTOOL_A_BITSET_BITS");
}

TEST(EthtoolBitset, clear_reports_whether_a_bit_was_set)
{
    u32 map[2] = {0xf0, 0x1};
    bool mod = false;
    ethnl_bitmap32_clear(map, 0, 4, &mod);
    EXPECT_FALSE(mod);
    ethnl_bitmap32_clear(map, 4, 33, &mod);
    EXPECT_TRUE(mod);
    EXPECT_EQ(map[0], 0u);
    EXPECT_EQ(map[1], 0u);
}

}  // namespace
}  // namespace ethtest

namespace ethtest {
namespace {

TEST(EthtoolNames, slots_are_32_bytes_and_truncate)
{
    u8 buf[3 * ETH_GSTRING_LEN];
    std::memset(buf, 0x55, sizeof(buf));
    u8* cursor = buf;
    ethtool_sprintf(&cursor, "rx_queue_%u_packets", 7u);
    ethtool_puts(&cursor, "a-name-that-is-longer-than-thirty-two-bytes");
    EXPECT_EQ(cursor, buf + 2 * ETH_GSTRING_LEN);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), "rx_queue_7_packets");
    EXPECT_EQ(std::strlen(reinterpret_cast<char*>(buf + ETH_GSTRING_LEN)), 31u);
    EXPECT_EQ(buf[2 * ETH_GSTRING_LEN], 0x55) << "the next slot is untouched";
}

TEST(EthtoolNames, statistics_arrays)
{
    u64* data = nullptr;
    EXPECT_EQ(ethtool_vzalloc_stats_array(-EIO, &data), -EIO);
    EXPECT_EQ(ethtool_vzalloc_stats_array(0x10000000, &data), -ENOMEM);
    ASSERT_EQ(ethtool_vzalloc_stats_array(4, &data), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data[0] | data[1] | data[2] | data[3], 0u);
    vfree(data);
}

}  // namespace
}  // namespace ethtest
