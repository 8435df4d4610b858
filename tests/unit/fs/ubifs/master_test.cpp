// The master node on the "default" image: the rules a copy must pass, one
// case each, written into both master LEBs by hand; the ring of copies in a
// LEB and its wrap; growth of the volume; disagreeing master LEBs.
#include <cstring>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsMaster : public UbifsTest {
protected:
    std::vector<u8> mst;  // the image's master node, 512 bytes
    ubifs_info geo{};     // the geometry of the image, for building cases

    void SetUp() override
    {
        start("default.img");
        mst = leb(1, UBIFS_MST_NODE_SZ);
        mount_rec m(desc);
        ASSERT_EQ(ubifs_read_superblock(&m.c), 0);
        geo = m.c;
        geo.sup_node = nullptr;
        geo.sbuf = nullptr;
    }
    // Writes the node into both master LEBs at offset 0 with the sequence
    // number given and a valid CRC.
    void put(const std::vector<u8>& node, u64 sqnum)
    {
        std::vector<u8> buf(IO, 0);
        std::memcpy(buf.data(), node.data(), UBIFS_MST_NODE_SZ);
        auto ch = reinterpret_cast<ubifs_ch*>(buf.data());
        ch->sqnum = cpu_to_le64(sqnum);
        ch->crc = cpu_to_le32(ubifs_node_crc(buf.data(), UBIFS_MST_NODE_SZ));
        ubifs_info c{};
        c.min_io_size = IO;
        ubifs_pad(&c, buf.data() + UBIFS_MST_NODE_SZ, IO - UBIFS_MST_NODE_SZ);
        ASSERT_EQ(ubi_leb_change(desc, 1, buf.data(), IO), 0);
        ASSERT_EQ(ubi_leb_change(desc, 2, buf.data(), IO), 0);
    }
    int read(std::string* text, mount_rec* m)
    {
        libtest::log_capture log;
        int err = ubifs_read_superblock(&m->c);
        if (!err)
            err = ubifs_read_master(&m->c);
        *text = log.text();
        return err;
    }
    static ubifs_mst_node* node(std::vector<u8>& v) { return reinterpret_cast<ubifs_mst_node*>(v.data()); }
};

TEST_F(UbifsMaster, RulesOneByOne)
{
    const ubifs_info g = geo;
    const long long main_bytes = (long long)g.main_lebs * LEB;
    u64 sq = le64_to_cpu(node(mst)->ch.sqnum);
#define S32(field, v) reinterpret_cast<ubifs_mst_node*>(m)->field = cpu_to_le32(u32(v))
#define S64(field, v) reinterpret_cast<ubifs_mst_node*>(m)->field = cpu_to_le64(u64(v))
    const struct {
        int rule;
        std::function<void(u8*, unsigned long long*)> change;
    } cases[] = {
        {1, [](u8*, unsigned long long* s) { *s = 0xFFFFFFFFFF000000ULL; }},
        {2, [sq](u8* m, unsigned long long*) { S64(cmt_no, (long long)sq); }},
        {3, [](u8* m, unsigned long long*) { S64(highest_inum, 0xFFFFFF00LL); }},
        {4, [](u8* m, unsigned long long*) { S32(log_lnum, 2); }},
        {4, [g](u8* m, unsigned long long*) { S32(log_lnum, 3 + g.log_lebs); }},
        {5, [g](u8* m, unsigned long long*) { S32(root_lnum, g.main_first - 1); }},
        {5, [](u8* m, unsigned long long*) { S32(root_offs, 4); }},
        {5, [](u8* m, unsigned long long*) { S32(root_offs, LEB); }},
        {6, [](u8* m, unsigned long long*) { S32(root_len, 47); }},
        {6, [g](u8* m, unsigned long long*) { S32(root_len, 28 + 20 * g.fanout + 1); }},
        {7, [g](u8* m, unsigned long long*) { S32(gc_lnum, g.lpt_first); }},
        {7, [g](u8* m, unsigned long long*) { S32(gc_lnum, g.leb_cnt); }},
        {8, [](u8* m, unsigned long long*) { S32(ihead_offs, 100); }},
        {9, [](u8* m, unsigned long long*) { S64(index_size, 12); }},
        {9, [main_bytes](u8* m, unsigned long long*) { S64(index_size, main_bytes); }},
        {10, [g](u8* m, unsigned long long*) { S32(lpt_lnum, g.main_first); }},
        {11, [](u8* m, unsigned long long*) { S32(nhead_offs, 8); }},
        {12, [g](u8* m, unsigned long long*) { S32(ltab_lnum, g.lpt_last + 1); }},
        {14, [g](u8* m, unsigned long long*) { S32(lscan_lnum, g.leb_cnt); }},
        {15, [g](u8* m, unsigned long long*) { S32(empty_lebs, g.main_lebs - 1); }},
        {16, [g](u8* m, unsigned long long*) { S32(idx_lebs, g.main_lebs); }},
        {17, [main_bytes](u8* m, unsigned long long*) { S64(total_free, main_bytes + 8); }},
        {17, [](u8* m, unsigned long long*) { S64(total_free, 4); }},
        {18, [](u8* m, unsigned long long*) { S64(total_dirty, 12); }},
        {19, [](u8* m, unsigned long long*) { S64(total_used, -8); }},
        {20, [main_bytes](u8* m, unsigned long long*) { S64(total_dirty, main_bytes); }},
        // A sum that wraps in 64 bits does not pass.
        {20, [](u8* m, unsigned long long*) { S64(total_dirty, 0x7FFFFFFFFFFFFFF8LL); }},
        {21, [main_bytes](u8* m, unsigned long long*) { S64(total_dead, main_bytes); }},
        {21, [](u8* m, unsigned long long*) { S64(total_dead, 0x7FFFFFFFFFFFFFF8LL); }},
        {22, [](u8* m, unsigned long long*) { S64(total_dead, 4); }},
        {22, [](u8* m, unsigned long long*) { S64(total_dead, -8); }},
        {23, [](u8* m, unsigned long long*) { S64(total_dark, 4); }},
        {23, [](u8* m, unsigned long long*) { S64(total_dark, -(1LL << 40)); }},
    };
#undef S32
#undef S64
    for (const auto& t : cases) {
        SCOPED_TRACE(t.rule);
        std::vector<u8> v = mst;
        unsigned long long s = sq;
        t.change(v.data(), &s);
        put(v, s);
        mount_rec m(desc);
        std::string text;
        EXPECT_EQ(read(&text, &m), -EINVAL) << text;
        EXPECT_NE(text.find("bad master node at offset 0 error " + std::to_string(t.rule) + "\n"),
                  std::string::npos)
            << text;
    }
    put(mst, sq);
    mount_rec m(desc);
    std::string text;
    EXPECT_EQ(read(&text, &m), 0) << text;
    // The flag "written by recovery" is dropped in memory.
    EXPECT_EQ(le32_to_cpu(m.c.mst_node->flags) & UBIFS_MST_RCVRY, 0u);
}

TEST_F(UbifsMaster, CopiesFillTheLebsAndWrap)
{
    mount_rec m(desc);
    std::string text;
    ASSERT_EQ(read(&text, &m), 0) << text;
    ASSERT_EQ(m.c.mst_node_alsz, 2048);
    // 62 copies fit: offsets 0 to 124928.
    for (int i = 1; i < 62; i++) {
        ASSERT_EQ(ubifs_write_master(&m.c), 0);
        EXPECT_EQ(m.c.mst_offs, i * 2048);
    }
    for (int lnum = 1; lnum <= 2; lnum++) {
        scan_leb* sleb = ubifs_scan(&m.c, lnum, 0, m.c.sbuf, 0);
        ASSERT_FALSE(IS_ERR(sleb));
        EXPECT_EQ(sleb->nodes_cnt, 62);
        ubifs_scan_destroy(sleb);
    }
    {
        mount_rec again(desc);
        ASSERT_EQ(read(&text, &again), 0) << text;
        EXPECT_EQ(again.c.mst_offs, 124928);
        // Each copy of a pair has its own sequence number.
        EXPECT_EQ(again.c.max_sqnum, m.c.max_sqnum - 1);
    }
    // 124928 + 2048 + 512 passes the LEB end: both LEBs start again.
    ASSERT_EQ(ubifs_write_master(&m.c), 0);
    EXPECT_EQ(m.c.mst_offs, 0);
    for (int lnum = 1; lnum <= 2; lnum++) {
        scan_leb* sleb = ubifs_scan(&m.c, lnum, 0, m.c.sbuf, 0);
        ASSERT_FALSE(IS_ERR(sleb));
        EXPECT_EQ(sleb->nodes_cnt, 1);
        ubifs_scan_destroy(sleb);
    }
    mount_rec again(desc);
    ASSERT_EQ(read(&text, &again), 0) << text;
    EXPECT_EQ(again.c.mst_offs, 0);
}

TEST_F(UbifsMaster, DisagreeingLebsGoToRecovery)
{
    // Each damage and what recovery makes of it: the LEB whose node is used
    // (both LEBs are then rewritten with it, the recovery flag on), or
    // failure.
    const struct {
        const char* what;
        std::function<void(ubifs_info*)> damage;
        int from;  // 0: recovery fails
        int back = 0;  // how far the used node's sequence number lies behind the last one written
    } cases[] = {
        // Three copies in LEB 1, two in LEB 2: cut while LEB 2 was written.
        {"extra copy", [](ubifs_info* c) {
             ASSERT_EQ(ubifs_write_master(c), 0);
             ASSERT_EQ(ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, 1, 2 * IO), 0);
         }, 1},
        // Cut while LEB 1 was written: both last nodes at offset IO, LEB 1's
        // next slot torn.
        {"same offset", [](ubifs_info* c) {
             ASSERT_EQ(ubifs_write_master(c), 0);
             std::vector<u8> leb1(size_t(3 * IO), 0xFF);
             ASSERT_EQ(ubifs_leb_read(c, 1, leb1.data(), 0, 2 * IO, 0), 0);
             std::memcpy(leb1.data() + 2 * IO, leb1.data() + IO, 300);  // a node header and part of its body
             ASSERT_EQ(ubifs_leb_change(c, 1, leb1.data(), 3 * IO), 0);
         }, 1, 1},
        // LEB 2 a slot behind, but LEB 1 also torn after its last node.
        {"slot behind with damage", [](ubifs_info* c) {
             ASSERT_EQ(ubifs_write_master(c), 0);
             ASSERT_EQ(ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, 1, 2 * IO), 0);
             std::vector<u8> leb1(size_t(4 * IO), 0xFF);
             ASSERT_EQ(ubifs_leb_read(c, 1, leb1.data(), 0, 3 * IO, 0), 0);
             std::memset(leb1.data() + 3 * IO, 0x5A, 100);
             ASSERT_EQ(ubifs_leb_change(c, 1, leb1.data(), 4 * IO), 0);
         }, 0},
        // LEB 1 unmapped for its rewrite after LEB 2 filled up.
        {"LEB 1 empty, LEB 2 full", [](ubifs_info* c) {
             for (int i = 1; i < 62; i++)
                 ASSERT_EQ(ubifs_write_master(c), 0);
             ASSERT_EQ(c->mst_offs, 124928);
             ASSERT_EQ(ubifs_leb_unmap(c, 1), 0);
         }, 2},
        // LEB 1 empty while LEB 2 still has room: not a cut rewrite.
        {"LEB 1 empty, LEB 2 with room", [](ubifs_info* c) {
             ASSERT_EQ(ubifs_write_master(c), 0);
             ASSERT_EQ(ubifs_leb_unmap(c, 1), 0);
         }, 0},
        {"both empty", [](ubifs_info* c) {
             ASSERT_EQ(ubifs_leb_unmap(c, 1), 0);
             ASSERT_EQ(ubifs_leb_unmap(c, 2), 0);
         }, 0},
        {"copies differ", [](ubifs_info* c) {
             c->mst_node->gc_lnum = cpu_to_le32(le32_to_cpu(c->mst_node->gc_lnum) + 1);
             ASSERT_EQ(ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, 2, IO), 0);
             c->mst_node->gc_lnum = cpu_to_le32(le32_to_cpu(c->mst_node->gc_lnum) - 1);
             ASSERT_EQ(ubifs_write_node(c, c->mst_node, UBIFS_MST_NODE_SZ, 1, IO), 0);
         }, 0},
        // LEB 1 holds its node at offset 0 and LEB 2 a damaged first slot.
        {"corrupt LEB 2", [](ubifs_info* c) {
             std::vector<u8> junk(IO, 0x5A);
             ASSERT_EQ(ubifs_leb_change(c, 2, junk.data(), IO), 0);
         }, 1},
        // Damage in two slots of one LEB.
        {"two damaged slots", [](ubifs_info* c) {
             ASSERT_EQ(ubifs_write_master(c), 0);
             ASSERT_EQ(ubifs_write_master(c), 0);
             std::vector<u8> leb1(size_t(4 * IO), 0xFF);
             ASSERT_EQ(ubifs_leb_read(c, 1, leb1.data(), 0, 4 * IO, 0), 0);
             leb1[size_t(IO) + 100] ^= 1;
             leb1[size_t(2 * IO) + 100] ^= 1;
             ASSERT_EQ(ubifs_leb_change(c, 1, leb1.data(), 4 * IO), 0);
         }, 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        put(mst, le64_to_cpu(node(mst)->ch.sqnum));
        unsigned long long sqnum;
        {
            mount_rec m(desc);
            std::string text;
            ASSERT_EQ(read(&text, &m), 0) << text;
            t.damage(&m.c);
            sqnum = le64_to_cpu(m.c.mst_node->ch.sqnum) - u64(t.back);
        }
        mount_rec m(desc);
        std::string text;
        if (!t.from) {
            EXPECT_EQ(read(&text, &m), -EINVAL);
            EXPECT_NE(text.find("failed to recover master node"), std::string::npos) << text;
            continue;
        }
        ASSERT_EQ(read(&text, &m), 0) << text;
        EXPECT_NE(text.find("recovered master node from LEB " + std::to_string(t.from)), std::string::npos) << text;
        EXPECT_EQ(m.c.mst_offs, 0);
        // Rewritten alone in both LEBs, with its own sequence number.
        for (int lnum = 1; lnum <= 2; lnum++) {
            scan_leb* sleb = ubifs_scan(&m.c, lnum, 0, m.c.sbuf, 0);
            ASSERT_FALSE(IS_ERR(sleb));
            ASSERT_EQ(sleb->nodes_cnt, 1);
            scan_node* snod = list_first_entry(&sleb->nodes, scan_node, list);
            auto mn = static_cast<const ubifs_mst_node*>(snod->node);
            EXPECT_TRUE(le32_to_cpu(mn->flags) & UBIFS_MST_RCVRY);
            EXPECT_EQ(snod->sqnum, sqnum);
            ubifs_scan_destroy(sleb);
        }
        // The next read finds the clean pair.
        mount_rec again(desc);
        ASSERT_EQ(read(&text, &again), 0) << text;
    }
}

TEST_F(UbifsMaster, GrowthAndBadLebCount)
{
    // The node was written for the file system's own LEB count; the volume
    // holds 100 LEBs, so the mount grew it.
    int node_leb_cnt = int(le32_to_cpu(node(mst)->leb_cnt));
    ASSERT_LT(node_leb_cnt, 100);
    {
        mount_rec m(desc);
        std::string text;
        ASSERT_EQ(read(&text, &m), 0) << text;
        int g = 100 - node_leb_cnt;
        EXPECT_EQ(m.c.lst.empty_lebs, int(le32_to_cpu(node(mst)->empty_lebs)) + g);
        EXPECT_EQ(m.c.lst.total_free, (long long)le64_to_cpu(node(mst)->total_free) + (long long)g * LEB);
        EXPECT_EQ(m.c.lst.total_dark, (long long)le64_to_cpu(node(mst)->total_dark) + (long long)g * m.c.dark_wm);
        EXPECT_EQ(le32_to_cpu(m.c.mst_node->leb_cnt), 100u);
        EXPECT_EQ(le32_to_cpu(m.c.mst_node->empty_lebs), u32(m.c.lst.empty_lebs));
    }
    std::vector<u8> v = mst;
    node(v)->leb_cnt = cpu_to_le32(120);
    put(v, le64_to_cpu(node(mst)->ch.sqnum));
    mount_rec m(desc);
    std::string text;
    EXPECT_EQ(read(&text, &m), -EINVAL);
    EXPECT_NE(text.find("bad leb_cnt on master node"), std::string::npos) << text;
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// Read-only: the recovered node is kept and marked in use in memory, flash
// is left alone; the switch to read-write writes the kept node into both
// LEBs.
TEST_F(UbifsMaster, ReadOnlyRecoveryKeepsTheNodeForTheSwitch)
{
    put(mst, le64_to_cpu(node(mst)->ch.sqnum));
    {
        mount_rec m(desc);
        std::string text;
        ASSERT_EQ(read(&text, &m), 0) << text;
        ASSERT_EQ(ubifs_write_master(&m.c), 0);
        ASSERT_EQ(ubifs_write_node(&m.c, m.c.mst_node, UBIFS_MST_NODE_SZ, 1, 2 * IO), 0);
    }
    std::vector<u8> leb1 = leb(1), leb2 = leb(2);
    mount_rec m(desc);
    m.c.ro_mount = 1;
    std::string text;
    ASSERT_EQ(read(&text, &m), 0) << text;
    EXPECT_NE(text.find("recovered master node from LEB 1"), std::string::npos) << text;
    ASSERT_NE(m.c.rcvrd_mst_node, nullptr);
    EXPECT_TRUE(le32_to_cpu(m.c.mst_node->flags) & UBIFS_MST_DIRTY);
    EXPECT_TRUE(leb(1) == leb1);
    EXPECT_TRUE(leb(2) == leb2);

    m.c.ro_mount = 0;
    m.c.remounting_rw = 1;
    ASSERT_EQ(ubifs_write_rcvrd_mst_node(&m.c), 0);
    EXPECT_EQ(m.c.rcvrd_mst_node, nullptr);
    for (int lnum = 1; lnum <= 2; lnum++) {
        scan_leb* sleb = ubifs_scan(&m.c, lnum, 0, m.c.sbuf, 0);
        ASSERT_FALSE(IS_ERR(sleb));
        ASSERT_EQ(sleb->nodes_cnt, 1);
        auto mn = static_cast<const ubifs_mst_node*>(list_first_entry(&sleb->nodes, scan_node, list)->node);
        EXPECT_EQ(le32_to_cpu(mn->flags) & (UBIFS_MST_DIRTY | UBIFS_MST_RCVRY), u32(UBIFS_MST_DIRTY | UBIFS_MST_RCVRY));
        ubifs_scan_destroy(sleb);
    }
    // With nothing kept, nothing is written.
    vwatch.record = true;
    EXPECT_EQ(ubifs_write_rcvrd_mst_node(&m.c), 0);
    EXPECT_TRUE(vwatch.writes.empty());
    vwatch.record = false;
}

}  // namespace
