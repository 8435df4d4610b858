// DMA pools on a registered platform device: block carving over size,
// alignment and boundary against a model, reuse, the "pools" file, busy
// destruction and the managed forms.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/dmapool.h>
#include <orvek/platform_device.h>
#include <orvek/panic.h>
#include <orvek/sysfs.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/test_support.h"

namespace {

using orvek::u32;
using orvek::u64;

struct pool_device {
    orvek::platform_device* pdev = orvek::platform_device_register_simple("dmapool-test", -1, nullptr, 0);
    u64 mask = 0xffffffff;
    pool_device()
    {
        pdev->dev.dma_mask = &mask;
        pdev->dev.coherent_dma_mask = 0xffffffff;
    }
    ~pool_device() { orvek::platform_device_unregister(pdev); }
    orvek::device* dev() { return &pdev->dev; }
};

std::string read_pools()
{
    char buf[4096];
    ssize_t n = orvek::sysfs_read_file("/sys/devices/platform/dmapool-test/pools", buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Offsets of the blocks of one allocation, as the carving rule gives them.
std::vector<unsigned> model_offsets(unsigned block, unsigned chunk, unsigned boundary)
{
    std::vector<unsigned> out;
    unsigned next = boundary;
    for (unsigned off = 0; off + block <= chunk;) {
        if (off + block > next) {
            off = next;
            next += boundary;
            continue;
        }
        out.push_back(off);
        off += block;
    }
    return out;
}

TEST(DmaPool, CreationRefusesBadArguments)
{
    pool_device d;
    struct {
        size_t size, align, boundary;
    } const bad[] = {{8, 3, 0}, {0, 0, 0}, {100, 0, 64}, {100, 0, 384}, {0x80000000u, 0, 0}};
    for (const auto& b : bad)
        EXPECT_EQ(orvek::dma_pool_create("x", d.dev(), b.size, b.align, b.boundary), nullptr)
            << b.size << " " << b.align << " " << b.boundary;
    EXPECT_EQ(orvek::dma_pool_create("x", nullptr, 8, 0, 0), nullptr);
}

TEST(DmaPool, BlocksFollowTheCarvingRule)
{
    struct {
        size_t size, align, boundary;
        unsigned block, chunk, per_chunk;
    } const rows[] = {
        {4, 0, 0, 8, 4096, 512},
        {100, 16, 256, 112, 4096, 32},
        {5000, 0, 0, 5000, 5000, 1},
        {24, 8, 64, 24, 4096, 128},
    };
    for (const auto& r : rows) {
        pool_device d;
        orvek::dma_pool* pool = orvek::dma_pool_create("carve", d.dev(), r.size, r.align, r.boundary);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(pool->block_size, r.block);
        EXPECT_EQ(pool->chunk_size, r.chunk);
        std::vector<unsigned> offsets = model_offsets(r.block, r.chunk, r.boundary ? unsigned(r.boundary) : r.chunk);
        ASSERT_EQ(offsets.size(), r.per_chunk);
        // One allocation's blocks come out in address order, each with the
        // bus address of its offset.
        std::vector<void*> blocks;
        orvek::dma_addr_t base = 0;
        for (unsigned i = 0; i < r.per_chunk; ++i) {
            orvek::dma_addr_t h;
            void* b = orvek::dma_pool_alloc(pool, orvek::GFP_KERNEL, &h);
            ASSERT_NE(b, nullptr);
            if (i == 0)
                base = h;
            EXPECT_EQ(h - base, offsets[i]) << r.size << " block " << i;
            EXPECT_EQ(static_cast<char*>(b) - static_cast<char*>(blocks.empty() ? b : blocks[0]), long(offsets[i]));
            blocks.push_back(b);
        }
        EXPECT_EQ(pool->chunk_count, 1u);
        EXPECT_EQ(pool->block_count, r.per_chunk);
        orvek::dma_addr_t h;
        void* extra = orvek::dma_pool_alloc(pool, orvek::GFP_KERNEL, &h);
        EXPECT_EQ(pool->chunk_count, 2u) << "an empty free list takes a new allocation";
        orvek::dma_pool_free(pool, extra, h);
        for (unsigned i = 0; i < blocks.size(); ++i)
            orvek::dma_pool_free(pool, blocks[i], base + offsets[i]);
        EXPECT_EQ(pool->busy_count, 0u);
        orvek::dma_pool_destroy(pool);
    }
}

TEST(DmaPool, ReuseZeroingAndThePoolsFile)
{
    pool_device d;
    EXPECT_EQ(read_pools().rfind("error", 0), 0u) << "no file without a pool";
    orvek::dma_pool* a = orvek::dma_pool_create("descriptors", d.dev(), 64, 0, 0);
    orvek::dma_pool* b = orvek::dma_pool_create("a-name-longer-than-thirty-one-chars", d.dev(), 16, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->name, "a-name-longer-than-thirty-one-c");
    orvek::dma_addr_t h1, h2;
    auto* p = static_cast<unsigned char*>(orvek::dma_pool_alloc(a, orvek::GFP_KERNEL, &h1));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(read_pools(), "poolinfo - 0.1\n"
                            "a-name-longer-than-thirty-one-c    0    0   16  0\n"
                            "descriptors         1   64   64  1\n");
    std::memset(p, 0xa5, 64);
    orvek::dma_pool_free(a, p, h1);
    auto* q = static_cast<unsigned char*>(orvek::dma_pool_alloc(a, orvek::GFP_KERNEL | orvek::__GFP_ZERO, &h2));
    EXPECT_EQ(q, p) << "last in, first out";
    EXPECT_EQ(h2, h1);
    for (unsigned i = 0; i < 64; ++i)
        ASSERT_EQ(q[i], 0) << i;
    orvek::dma_pool_free(a, q, h2);
    orvek::dma_pool_destroy(b);
    orvek::dma_pool_destroy(a);
    EXPECT_EQ(read_pools().rfind("error", 0), 0u) << "the file goes with the last pool";
    orvek::dma_pool_destroy(nullptr);
}

TEST(DmaPool, BusyDestructionKeepsTheMemory)
{
    pool_device d;
    orvek::dma_pool* pool = orvek::dma_pool_create("rings", d.dev(), 32, 0, 0);
    orvek::dma_addr_t h;
    auto* block = static_cast<char*>(orvek::dma_pool_alloc(pool, orvek::GFP_KERNEL, &h));
    libtest::log_capture log;
    orvek::dma_pool_destroy(pool);
    EXPECT_NE(log.text().find("dma_pool_destroy rings busy"), std::string::npos) << log.text();
    block[0] = 1;  // still the device's memory
}

TEST(DmaPool, ManagedPoolsGoWithTheResource)
{
    pool_device d;
    orvek::dma_pool* pool = orvek::dmam_pool_create("managed", d.dev(), 32, 0, 0);
    ASSERT_NE(pool, nullptr);
    orvek::dmam_pool_destroy(pool);
    EXPECT_EQ(read_pools().rfind("error", 0), 0u);
    orvek::dma_pool* plain = orvek::dma_pool_create("plain", d.dev(), 32, 0, 0);
    unsigned before = orvek::warn_count_read();
    orvek::dmam_pool_destroy(plain);
    EXPECT_EQ(orvek::warn_count_read(), before + 1) << "not managed: warned, not destroyed";
    EXPECT_NE(read_pools().find("plain"), std::string::npos);
    orvek::dma_pool_destroy(plain);
}

}  // namespace
