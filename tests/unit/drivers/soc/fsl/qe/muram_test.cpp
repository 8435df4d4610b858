// The MURAM allocator: initialisation from the tree, the edge cases, and
// random sequences checked against a model of the pool's rules.
#include <map>
#include <random>

#include "qe_support.h"

using namespace orvek;
using namespace qe_test;

namespace {

class MuramTest : public QeTest {
protected:
    void SetUp() override
    {
        QeTest::SetUp();
        ASSERT_EQ(cpm_muram_init(), 0);
    }
};

// The pool's rules: regions searched newest first, first fit at the lowest
// aligned offset within one region; a fixed block only where all of it is
// free inside one region; freeing returns what the block took.
struct muram_model {
    struct region {
        long start, end;
    };
    // In the order the pool searches them (the last added first).
    std::vector<region> regions{{0x0, 0x4000}, {0x5000, 0x6000}};
    std::map<long, long> used;  // start -> size

    bool is_free(long start, long size) const
    {
        for (auto& [s, n] : used)
            if (start < s + n && s < start + size)
                return false;
        return true;
    }
    bool inside(long start, long size) const
    {
        for (auto& r : regions)
            if (start >= r.start && start + size <= r.end)
                return true;
        return false;
    }
    long alloc(long size, long align)
    {
        for (auto& r : regions)
            for (long o = r.start; o + size <= r.end; o += align)
                if (is_free(o, size)) {
                    used[o] = size;
                    return o;
                }
        return -ENOMEM;
    }
    long alloc_fixed(long offset, long size)
    {
        if (!inside(offset, size) || !is_free(offset, size))
            return -ENOMEM;
        used[offset] = size;
        return offset;
    }
    void free(long offset) { used.erase(offset); }
    long avail() const
    {
        long n = 0x4000 + 0x1000;
        for (auto& [s, sz] : used)
            n -= sz;
        return n;
    }
};

bool reads_zero(s32 offset, unsigned long size)
{
    auto* p = static_cast<u8 __iomem*>(cpm_muram_addr(offset));
    for (unsigned long i = 0; i < size; ++i)
        if (in_8(p + i))
            return false;
    return true;
}

TEST_F(MuramTest, MapsTheTreesRegionsAtTheirOffsets)
{
    EXPECT_EQ(muram.phys, QE_PHYS + MURAM_OFFSET);
    EXPECT_EQ(gen_pool_size(muram.pool), 0x5000u);
    s32 a = cpm_muram_alloc(64, 64);
    EXPECT_EQ(a, 0) << "offset 0 is a valid block";
    EXPECT_TRUE(reads_zero(a, 64));
    EXPECT_EQ(qe.muram[64], 0xa5) << "only the block is cleared";
    void __iomem* p = cpm_muram_addr(0x100);
    EXPECT_EQ(cpm_muram_offset(p), 0x100u);
    EXPECT_EQ(cpm_muram_dma(p), dma_addr_t(QE_PHYS + MURAM_OFFSET + 0x100));
    // Initialising again changes nothing.
    EXPECT_EQ(cpm_muram_init(), 0);
    EXPECT_EQ(gen_pool_avail(muram.pool), 0x5000u - 64);
}

TEST_F(MuramTest, FreeingTakesTheRecordedSize)
{
    size_t all = gen_pool_avail(muram.pool);
    s32 a = cpm_muram_alloc(100, 8);
    ASSERT_GE(a, 0);
    cpm_muram_free(-12);  // an allocation's error code
    EXPECT_EQ(gen_pool_avail(muram.pool), all - 100);
    cpm_muram_free(a);
    EXPECT_EQ(gen_pool_avail(muram.pool), all);
    // The second free finds no block and returns nothing.
    s32 b = cpm_muram_alloc(100, 8);
    ASSERT_EQ(b, a);
    cpm_muram_free(a + 4);
    EXPECT_EQ(gen_pool_avail(muram.pool), all - 100);
    cpm_muram_free_addr(cpm_muram_addr(b));
    cpm_muram_free_addr(nullptr);
    EXPECT_EQ(gen_pool_avail(muram.pool), all);
    cpm_muram_free(b);
    EXPECT_EQ(gen_pool_avail(muram.pool), all);
}

TEST_F(MuramTest, FixedBlocksAreExactlyWhereAsked)
{
    struct {
        unsigned long offset, size;
        s32 want;
    } cases[] = {
        {0x200, 0x40, 0x200},
        {0x220, 0x10, -ENOMEM},   // inside the first
        {0x1f0, 0x20, -ENOMEM},   // overlapping its start
        {0x5100, 0x80, 0x5100},   // in the second region, not at 0x5000 + 0x5100
        {0x3ff0, 0x20, -ENOMEM},  // running off the first region into the hole
        {0x4800, 0x10, -ENOMEM},  // in the hole
        {0x5fc0, 0x40, 0x5fc0},   // the second region's last bytes
        {0x6000, 0x10, -ENOMEM},  // past the MURAM
    };
    for (auto& c : cases) {
        s32 got = cpm_muram_alloc_fixed(c.offset, c.size);
        EXPECT_EQ(got, c.want) << std::hex << c.offset;
        if (got >= 0) {
            EXPECT_TRUE(reads_zero(got, c.size));
        }
    }
}

TEST_F(MuramTest, ExhaustionFailsAndFreeingRecovers)
{
    std::vector<s32> blocks;
    for (s32 o; (o = cpm_muram_alloc(0x800, 0x800)) >= 0;)
        blocks.push_back(o);
    EXPECT_EQ(blocks.size(), 8u + 2u);
    EXPECT_EQ(cpm_muram_alloc(1, 1), -ENOMEM);
    EXPECT_EQ(cpm_muram_alloc_fixed(0x10, 1), -ENOMEM);
    cpm_muram_free(blocks[3]);
    EXPECT_EQ(cpm_muram_alloc(0x800, 1), blocks[3]);
}

TEST_F(MuramTest, RandomSequencesFollowThePoolsRules)
{
    std::mt19937 rng(20270101);
    muram_model model;
    std::vector<long> live;
    for (int step = 0; step < 3000; ++step) {
        unsigned op = rng() % 10;
        if (op < 5) {
            long size = 1 + long(rng() % 0x300);
            long align = 1L << (rng() % 13);
            long want = model.alloc(size, align);
            ASSERT_EQ(cpm_muram_alloc(size, align), want) << "step " << step << " size " << size << " align " << align;
            if (want >= 0)
                live.push_back(want);
        } else if (op < 7) {
            long offset = long(rng() % 0x6100);
            long size = 1 + long(rng() % 0x100);
            long want = model.alloc_fixed(offset, size);
            ASSERT_EQ(cpm_muram_alloc_fixed(offset, size), want) << "step " << step;
            if (want >= 0)
                live.push_back(want);
        } else if (!live.empty()) {
            size_t i = rng() % live.size();
            cpm_muram_free(s32(live[i]));
            model.free(live[i]);
            live.erase(live.begin() + long(i));
        }
        ASSERT_EQ(long(gen_pool_avail(muram.pool)), model.avail()) << "step " << step;
    }
    EXPECT_TRUE(irqs_disabled() == false);
}

TEST_F(QeTest, MuramWithoutItsNodeIsRefused)
{
    device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm-muram-data");
    ASSERT_NE(np, nullptr);
    // Hide the node: neither its compatible nor its name match.
    property* compat = qe_property::keep("compatible", {'n', 'o', 'n', 'e', 0});
    const char* name = np->name;
    const char* node_name = np->node_name;
    int len;
    const void* old = of_get_property(np, "compatible", &len);
    property* back = qe_property::keep("compatible", {static_cast<const u8*>(old), static_cast<const u8*>(old) + len});
    ASSERT_EQ(of_update_property(np, compat), 0);
    np->name = "hidden";
    np->node_name = "hidden@0";
    {
        console_capture cap;
        EXPECT_EQ(cpm_muram_init(), -ENODEV);
        EXPECT_TRUE(cap.has("Cannot find CPM muram data node"));
    }
    EXPECT_EQ(muram.phys, 0u);
    EXPECT_EQ(cpm_muram_alloc(16, 16), -ENOMEM) << "no pool";
    EXPECT_EQ(cpm_muram_alloc_fixed(0, 16), -ENOMEM);
    cpm_muram_free(0);
    np->name = name;
    np->node_name = node_name;
    of_update_property(np, back);
    EXPECT_EQ(cpm_muram_init(), 0);
}

}  // namespace
