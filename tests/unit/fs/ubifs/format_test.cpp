// The on-flash format: the two name hashes (the test hash in the board's
// byte order also on this little-endian host), padding of short and long
// gaps, the order of keys, node lengths and the node check value.
#include <cstring>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

TEST(UbifsFormat, NameHashes)
{
    // The test hash packs the first four bytes big-endian, fills short names with zeros and keeps
    // 29 bits: "abc" gives 0x61626300, then 0x01626300. R5 adds each byte shifted left and right
    // by four, then multiplies by 11: "a" gives (0x610 + 6) * 11 = 0x42F2. Bytes count as signed,
    // so 0xFF gives (-16 - 1) * 11 = -187, masked to 0x1FFFFF45.
    const struct {
        const char* name;
        int len;
        u32 r5, test;
    } cases[] = {
        {"", 0, 3, 3},
        {"a", 1, 0x42F2, 0x01000000},
        {"abc", 3, 0x22D0AA, 0x01626300},
        {"\xff", 1, 0x1FFFFF45, 0x1F000000},
        {"ab", 2, 0, 0x1620000},
        {"abcdef", 6, 0, 0x1626364},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.len);
        // A zero in the r5 column means no value to compare; the hash cannot return 0 itself, as
        // small results are raised.
        if (t.r5) {
            EXPECT_EQ(ubifs_r5_hash(t.name, t.len), t.r5);
        }
        EXPECT_EQ(ubifs_test_hash(t.name, t.len), t.test);
    }
    // Results below 3 are raised by 3: a name of one zero byte.
    EXPECT_EQ(ubifs_test_hash("\0", 1), 3u);
    EXPECT_EQ(ubifs_r5_hash("\0", 1), 3u);
}

TEST(UbifsFormat, PaddingOfGaps)
{
    ubifs_info c{};
    c.min_io_size = IO;
    const struct {
        int gap;
        bool node;
    } cases[] = {{0, false}, {1, false}, {8, false}, {27, false}, {28, true}, {29, true}, {412, true}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.gap);
        // The 0x11 fill shows which bytes were written, and the extra eight keep buf[gap] readable
        // even when the gap is 0.
        std::vector<u8> buf(size_t(t.gap) + 8, 0x11);
        ubifs_pad(&c, buf.data(), t.gap);
        EXPECT_EQ(buf[size_t(t.gap)], 0x11) << "nothing past the gap";
        // A pad node takes 28 bytes, so a gap of 27 gets filler bytes while 28 gets a node with
        // pad_len 0.
        if (!t.node) {
            for (int i = 0; i < t.gap; i++)
                EXPECT_EQ(buf[size_t(i)], 0xCE);
            continue;
        }
        auto pad = reinterpret_cast<const ubifs_pad_node*>(buf.data());
        EXPECT_EQ(get_unaligned_le32(buf.data()), UBIFS_NODE_MAGIC);
        EXPECT_EQ(pad->ch.node_type, UBIFS_PAD_NODE);
        EXPECT_EQ(pad->ch.group_type, 0);
        EXPECT_EQ(le64_to_cpu(pad->ch.sqnum), 0u);
        EXPECT_EQ(le32_to_cpu(pad->ch.len), 28u);
        EXPECT_EQ(le32_to_cpu(pad->pad_len), u32(t.gap - 28));
        // The CRC covers bytes 8 to 27 of the node, not the zeros that pad_len counts (384 of them
        // for a gap of 412).
        EXPECT_EQ(le32_to_cpu(pad->ch.crc), ubitest::crc_rule(buf.data() + 8, 20));
        for (int i = 28; i < t.gap; i++)
            EXPECT_EQ(buf[size_t(i)], 0);
    }
}

TEST(UbifsFormat, KeyOrderAndForm)
{
    ubifs_key ino, d0, d9, dent, xent, other, inval;
    ino_key_init(&ino, 7);
    data_key_init(&d0, 7, 0);
    data_key_init(&d9, 7, 9);
    // The largest 29-bit hash makes word 1 0x5FFFFFFF, still below the attribute entry's
    // 0x60000003.
    dent_key_init_hash(&dent, 7, 0x1FFFFFFF);
    xent_key_init_hash(&xent, 7, 3);
    ino_key_init(&other, 8);
    // The inode number decides first, then word 1 with the type in its top three bits, so inode 8
    // follows the keys of inode 7.
    const ubifs_key* order[] = {&ino, &d0, &d9, &dent, &xent, &other};
    for (size_t i = 0; i + 1 < std::size(order); i++) {
        EXPECT_LT(keys_cmp(order[i], order[i + 1]), 0) << i;
        EXPECT_GT(keys_cmp(order[i + 1], order[i]), 0) << i;
    }
    EXPECT_EQ(keys_cmp(&d9, &d9), 0);
    // Word 1 compares unsigned: type 4 (truncation) is above the others.
    ubifs_key trun;
    trun_key_init(&trun, 7);
    EXPECT_EQ(trun.u32_[1], 0x80000000u);
    EXPECT_GT(keys_cmp(&trun, &xent), 0);
    invalid_key_init(&inval);
    EXPECT_EQ(inval.u32_[0], 0xDEADBEAFu);
    // This 4 is stored unshifted, unlike the truncation key's type in the top bits.
    EXPECT_EQ(inval.u32_[1], 4u);
    // On flash: two little-endian words, then eight zero bytes.
    u8 raw[16];
    // A nonzero fill proves that key_write clears the last eight bytes itself.
    std::memset(raw, 0xAA, sizeof raw);
    key_write(nullptr, &d9, raw);
    const u8 want[16] = {7, 0, 0, 0, 9, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(raw, want, 16), 0);
    ubifs_key back;
    key_read(nullptr, raw, &back);
    EXPECT_EQ(keys_cmp(&back, &d9), 0);
    EXPECT_EQ(key_type(&back), UBIFS_DATA_KEY);
    EXPECT_EQ(key_block(&back), 9u);
}

TEST(UbifsFormat, NodeLengthRanges)
{
    ubifs_info c{};
    c.min_io_size = IO;
    c.leb_size = LEB;
    ubifs_init_node_sizes(&c);
    const struct {
        int type, lo, hi;
    } cases[] = {
        {UBIFS_INO_NODE, 160, 4256}, {UBIFS_DATA_NODE, 48, 4144}, {UBIFS_DENT_NODE, 56, 312},
        {UBIFS_XENT_NODE, 56, 312},  {UBIFS_TRUN_NODE, 56, 56},   {UBIFS_PAD_NODE, 28, 28},
        {UBIFS_SB_NODE, 4096, 4096}, {UBIFS_MST_NODE, 512, 512},  {UBIFS_REF_NODE, 64, 64},
        {UBIFS_IDX_NODE, 40, 40},    {UBIFS_CS_NODE, 32, 32},     {UBIFS_ORPH_NODE, 40, LEB},
        {UBIFS_AUTH_NODE, 24, 88},   {UBIFS_SIG_NODE, 64, LEB - 4096},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(c.ranges_min[t.type], t.lo) << t.type;
        EXPECT_EQ(c.ranges_max[t.type], t.hi) << t.type;
    }
    // The index node's bounds depend on the fanout, so the sizes must be computed again: one
    // branch gives 28 + 20 = 48 bytes, eight give 188.
    c.fanout = 8;
    ubifs_init_node_sizes(&c);
    EXPECT_EQ(c.ranges_min[UBIFS_IDX_NODE], 48);
    EXPECT_EQ(c.ranges_max[UBIFS_IDX_NODE], 28 + 8 * 20);
    // The 512-byte master node and the 64-byte reference node are both rounded up to a whole I/O
    // unit.
    EXPECT_EQ(c.mst_node_alsz, 2048);
    EXPECT_EQ(c.ref_node_alsz, 2048);
    // A 255-byte name makes the longest entry node.
    EXPECT_EQ(UBIFS_DENT_NODE_SZ + 255 + 1, 312);
}

TEST(UbifsFormat, NodeCheckValue)
{
    // A commit-start node laid out by hand; the CRC covers bytes 8 to 31.
    u8 node[32] = {};
    // The CRC field at bytes 4 to 7 lies before the covered range, so leaving it zero does not
    // affect the result.
    put_unaligned_le32(UBIFS_NODE_MAGIC, node);
    node[8] = 5;  // sqnum
    put_unaligned_le32(32, node + 16);
    node[20] = UBIFS_CS_NODE;
    node[24] = 9;  // cmt_no
    EXPECT_EQ(ubifs_node_crc(node, 32), ubitest::crc_rule(node + 8, 24));
}

}  // namespace
