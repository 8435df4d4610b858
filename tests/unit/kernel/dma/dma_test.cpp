// The DMA mapping interface on the booted board (128 MiB of RAM from 0):
// bus addresses and their reachability over the device's masks, bus limit
// and offset, list mappings, coherent allocations from the page allocator
// and from per-device coherent pools, the masks, managed allocations.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/dma_coherent.h>
#include <orvek/dma_mapping.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/libfdt.h>
#include <orvek/mm.h>
#include <orvek/of_fdt.h>
#include <orvek/of_reserved_mem.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>

#include <cstring>
#include <memory>
#include <string>

#include "direct.h"
#include "lib/test_support.h"

namespace {

using orvek::u32;
using orvek::u64;

using orvek::dma_addr_t;
using orvek::DMA_ADDR_INVALID;
using orvek::DMADIR_BIDIRECTIONAL;
using orvek::DMADIR_TO_DEVICE;

// The start address of that frame; adding 0xfff gives 0x7ffffff, the last byte of the 128 MiB.
constexpr u64 RAM_TOP = 0x7fff000;  // the last page frame of the board's RAM

// A device with its own mask word, initialised and named.
struct test_device {
    orvek::device dev{};
    // The device keeps a pointer to this member, so a test_device must not be copied or moved.
    // Changing it changes the device's mask directly, without the checks of dma_set_mask.
    u64 mask = 0xffffffff;
    explicit test_device(const char* name = "dma-test")
    {
        orvek::device_initialize(&dev);
        orvek::dev_set_name(&dev, "%s", name);
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = 0xffffffff;
    }
    // Frees the managed allocations while dev still exists.
    ~test_device() { orvek::devres_release_all(&dev); }
};

// Owns a block of 2^order pages for one scope; a copy would free the block twice.
struct pages {
    orvek::page* first;
    unsigned order;
    explicit pages(unsigned o) : first(orvek::alloc_pages(orvek::GFP_KERNEL, o)), order(o) {}
    ~pages() { orvek::__free_pages(first, order); }
    u32 phys() const { return orvek::page_to_phys(first); }
};

// A mapping is allowed when its last bus address, phys + offset + size - 1, is within the limit.
// For 4096 bytes without an offset that is phys + 4095: a mask of exactly that passes, and one of
// phys + 4094 fails. A bus limit of 0 sets no limit, and of two limits that are set the smaller
// counts.
TEST(DmaMap, BusAddressAndReachability)
{
    pages buf(0);
    const u32 phys = buf.phys();
    struct {
        const char* what;
        u64 mask;
        u64 bus_limit;
        u32 offset;
        size_t size;
        bool ok;
    } const rows[] = {
        {"32-bit mask", 0xffffffff, 0, 0, 4096, true},
        {"the limit is the bus limit when the mask is 0", 0, RAM_TOP + 0xfff, 0, 4096, true},
        {"the bus limit below the buffer", 0xffffffff, phys + 4094, 0, 4096, false},
        {"the mask ends one byte short", phys + 4094, 0, 0, 4096, false},
        {"the mask ends at the last byte", phys + 4095, 0, 0, 4096, true},
        {"the smaller of mask and bus limit", phys + 4095, 0xfff, 0, 4096, false},
        {"an offset moves the bus address", 0xffffffff, 0, 0x40000000, 4096, true},
        {"an offset past the mask", 0x3fffffff, 0, 0x40000000, 4096, false},
    };
    for (const auto& r : rows) {
        // A new device for each row, so no mask, limit or offset carries over.
        test_device d;
        d.mask = r.mask;
        d.dev.bus_limit = r.bus_limit;
        d.dev.dma_offset = r.offset;
        dma_addr_t a = orvek::dma_map_page_attrs(&d.dev, buf.first, 0, r.size, DMADIR_TO_DEVICE, 0);
        if (r.ok)
            EXPECT_EQ(a, phys + r.offset) << r.what;
        else
            EXPECT_EQ(a, DMA_ADDR_INVALID) << r.what;
        // Refused rows unmap DMA_ADDR_INVALID, so the unmap has to accept it.
        orvek::dma_unmap_page_attrs(&d.dev, a, r.size, DMADIR_TO_DEVICE, 0);
    }
}

TEST(DmaMap, OverflowIsReportedOnceAndNoMaskRefuses)
{
    pages buf(0);
    test_device d;
    // Reaches only the first 4 KiB of the bus, and the buffer's page lies above that.
    d.mask = 0xfff;
    unsigned before = orvek::warn_count_read();
    EXPECT_EQ(orvek::dma_map_page_attrs(&d.dev, buf.first, 0, 16, DMADIR_TO_DEVICE, 0), DMA_ADDR_INVALID);
    EXPECT_EQ(orvek::dma_map_page_attrs(&d.dev, buf.first, 0, 16, DMADIR_TO_DEVICE, 0), DMA_ADDR_INVALID);
    // At most one, not exactly one: the warning is given once in a process, and an earlier test
    // may have used it up.
    EXPECT_LE(orvek::warn_count_read() - before, 1u);

    test_device nodma;
    // A missing mask word is not the same as a mask of 0: with no word every mapping is refused,
    // while a 0 leaves the bus limit to decide.
    nodma.dev.dma_mask = nullptr;
    EXPECT_EQ(orvek::dma_map_page_attrs(&nodma.dev, buf.first, 0, 16, DMADIR_TO_DEVICE, 0), DMA_ADDR_INVALID);
    orvek::scatterlist sg[1];
    orvek::sg_init_table(sg, 1);
    orvek::sg_set_page(sg, buf.first, 16, 0);
    // The list call reports failure as 0 mapped entries, not as a negative error.
    EXPECT_EQ(orvek::dma_map_sg_attrs(&nodma.dev, sg, 1, DMADIR_TO_DEVICE, 0), 0u);
}

TEST(DmaMapDeathTest, DirectionAboveTwoStops)
{
    // A fresh copy of the executable dies, not a fork of this one: the
    // kernel's tasks of this process do not survive a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pages buf(0);
    test_device d;
    // The empty pattern matches any output, so only the death itself is checked.
    EXPECT_DEATH(orvek::dma_map_page_attrs(&d.dev, buf.first, 0, 16, orvek::dma_data_direction(3), 0), "");
}

TEST(DmaMapSg, EveryEntryOrAnError)
{
    // Four pages, of which the list uses three. Its entries have 100, 101 and 102 bytes at offsets
    // 0, 8 and 16, so mixing up two entries shows in both address and length.
    pages buf(2);
    const u32 phys = buf.phys();
    orvek::scatterlist sg[3];
    orvek::sg_init_table(sg, 3);
    for (unsigned i = 0; i < 3; ++i)
        orvek::sg_set_page(sg + i, orvek::pfn_to_page(phys / 4096 + i), 100 + i, 8 * i);
    test_device d;
    d.dev.dma_offset = 0x1000;
    ASSERT_EQ(orvek::__dma_map_sg_attrs(&d.dev, sg, 3, DMADIR_BIDIRECTIONAL, 0), 3);
    for (unsigned i = 0; i < 3; ++i) {
        // Page, offset in the page and device offset add up: entry 1 is at phys + 4096 + 8 +
        // 0x1000.
        EXPECT_EQ(sg[i].dma_address, phys + i * 4096 + 8 * i + 0x1000) << i;
        EXPECT_EQ(sg[i].dma_length, 100 + i) << i;
    }
    orvek::dma_unmap_sg_attrs(&d.dev, sg, 3, DMADIR_BIDIRECTIONAL, 0);

    // The third entry ends beyond the mask: the first two are undone.
    d.mask = phys + 2 * 4096 + 8 * 2 + 0x1000 + 50;
    // The third entry has 102 bytes and the mask ends 50 bytes after its first, while the second
    // ends a page earlier and fits. The inner function returns the error; the outer one turns it
    // into 0 entries.
    EXPECT_EQ(orvek::__dma_map_sg_attrs(&d.dev, sg, 3, DMADIR_BIDIRECTIONAL, 0), -EIO);
    EXPECT_EQ(orvek::dma_map_sg_attrs(&d.dev, sg, 3, DMADIR_BIDIRECTIONAL, 0), 0u);

    orvek::sg_table t{};
    ASSERT_EQ(orvek::sg_alloc_table(&t, 2, orvek::GFP_KERNEL), 0);
    orvek::sg_set_page(t.sgl, buf.first, 64, 0);
    orvek::sg_set_page(orvek::sg_next(t.sgl), buf.first, 64, 64);
    // Cleared so that the 2 found afterwards must come from the mapping, which therefore cannot
    // take its number of entries from this field.
    t.nents = 0;
    // The short mask of the failing case would refuse this mapping too.
    d.mask = 0xffffffff;
    EXPECT_EQ(orvek::dma_map_sgtable(&d.dev, &t, DMADIR_TO_DEVICE, 0), 0);
    EXPECT_EQ(t.nents, 2u);
    orvek::sg_free_table(&t);
}

TEST(DmaMap, ResourcesUseThePhysicalAddress)
{
    test_device d;
    d.dev.dma_offset = 0x10000000;
    // The device offset is not added to a resource: with it the result would be 0xf0000000.
    EXPECT_EQ(orvek::dma_map_resource(&d.dev, 0xe0000000, 0x100, DMADIR_BIDIRECTIONAL, 0), 0xe0000000u);
    d.mask = 0xdfffffff;
    // The mask still applies, and it ends one byte below the resource.
    EXPECT_EQ(orvek::dma_map_resource(&d.dev, 0xe0000000, 0x100, DMADIR_BIDIRECTIONAL, 0), DMA_ADDR_INVALID);
    EXPECT_FALSE(orvek::dma_need_sync(&d.dev, 0xe0000000));
}

TEST(DmaAlloc, WholePagesClearedBelowTheLimit)
{
    test_device d;
    d.dev.dma_offset = 0x20000000;
    dma_addr_t handle = 0;
    // 5000 bytes need two pages, and the allocator hands out blocks of a power of two, so the
    // block has 8192 bytes.
    auto* p = static_cast<unsigned char*>(orvek::dma_alloc_attrs(&d.dev, 5000, &handle, orvek::GFP_KERNEL, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(handle, orvek::__pa(p) + 0x20000000);
    // The device offset is itself a multiple of 8192, so the handle shows the alignment of the
    // block.
    EXPECT_EQ(handle % 8192, 0u) << "a block of two pages";
    // The whole block is cleared, not just the 5000 bytes asked for, so no old memory contents
    // reach the device.
    for (unsigned i = 0; i < 8192; ++i)
        ASSERT_EQ(p[i], 0) << i;
    orvek::dma_free_attrs(&d.dev, 5000, p, handle, 0);

    // With this attribute the call returns the page descriptor instead of an address. The free
    // must be given the same attribute, or it would take the descriptor for the memory.
    auto* pg = static_cast<orvek::page*>(
        orvek::dma_alloc_attrs(&d.dev, 4096, &handle, orvek::GFP_KERNEL, orvek::DMAATTR_NO_KERNEL_MAPPING));
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(handle, orvek::page_to_phys(pg) + 0x20000000);
    orvek::dma_free_attrs(&d.dev, 4096, pg, handle, orvek::DMAATTR_NO_KERNEL_MAPPING);
}

TEST(DmaAlloc, CompoundRefusedZeroMaskWarns)
{
    test_device d;
    dma_addr_t handle;
    // Compound pages are refused outright, although the same request without the flag is an
    // ordinary one.
    EXPECT_EQ(orvek::dma_alloc_attrs(&d.dev, 4096, &handle, orvek::GFP_KERNEL | orvek::__GFP_COMP, 0), nullptr);
    // A zero coherent mask does not stop the allocation while the bus limit covers the RAM.
    d.dev.coherent_dma_mask = 0;
    d.dev.bus_limit = 0xffffffff;
    void* p = orvek::dma_alloc_attrs(&d.dev, 4096, &handle, orvek::GFP_KERNEL, 0);
    EXPECT_NE(p, nullptr);
    orvek::dma_free_attrs(&d.dev, 4096, p, handle, 0);
    // A limit below every page of RAM cannot be met.
    test_device low;
    low.dev.coherent_dma_mask = 0xfff;
    // The mask covers only the first page frame, so no block can satisfy it and the call returns
    // null instead of memory the device cannot reach.
    EXPECT_EQ(orvek::dma_alloc_attrs(&low.dev, 4096, &handle, orvek::GFP_KERNEL, 0), nullptr);
}

TEST(DmaAlloc, PagesNoncontiguousAndTables)
{
    test_device d;
    dma_addr_t handle;
    // Returns a page descriptor and gives the bus address through handle; no offset is set, so
    // that is the physical address.
    orvek::page* pg = orvek::dma_alloc_pages(&d.dev, 6000, &handle, DMADIR_BIDIRECTIONAL, orvek::GFP_KERNEL);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(handle, orvek::page_to_phys(pg));
    orvek::dma_free_pages(&d.dev, 6000, pg, handle, DMADIR_BIDIRECTIONAL);
    // The caller may not choose a zone here: the same kind of request fails as soon as GFP_DMA is
    // added.
    EXPECT_EQ(orvek::dma_alloc_pages(&d.dev, 4096, &handle, DMADIR_BIDIRECTIONAL, orvek::GFP_KERNEL | orvek::GFP_DMA),
              nullptr);

    // Despite the name the memory is one contiguous block, described by a single entry rounded up
    // to 8192 bytes. That is why the mapping below can simply be the address of its first page.
    orvek::sg_table* t = orvek::dma_alloc_noncontiguous(&d.dev, 5000, DMADIR_BIDIRECTIONAL, orvek::GFP_KERNEL, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->nents, 1u);
    EXPECT_EQ(t->sgl->length, 8192u);
    EXPECT_EQ(t->sgl->dma_length, 8192u);
    EXPECT_EQ(t->sgl->dma_address, orvek::page_to_phys(orvek::sg_page(t->sgl)));
    EXPECT_EQ(orvek::dma_vmap_noncontiguous(&d.dev, 5000, t), orvek::page_address(orvek::sg_page(t->sgl)));
    orvek::dma_free_noncontiguous(&d.dev, 5000, t, DMADIR_BIDIRECTIONAL);
    // This attribute is not accepted here, and the call fails before it can hand out a table.
    EXPECT_EQ(orvek::dma_alloc_noncontiguous(&d.dev, 4096, DMADIR_BIDIRECTIONAL, orvek::GFP_KERNEL,
                                             orvek::DMAATTR_NO_WARN),
              nullptr);

    void* p = orvek::dma_alloc_attrs(&d.dev, 4096, &handle, orvek::GFP_KERNEL, 0);
    orvek::sg_table st{};
    // Describes an existing allocation as a list; 100 bytes are rounded up to the one page that
    // holds them.
    ASSERT_EQ(orvek::dma_get_sgtable_attrs(&d.dev, &st, p, handle, 100, 0), 0);
    EXPECT_EQ(orvek::sg_page(st.sgl), orvek::virt_to_page(p));
    EXPECT_EQ(st.sgl->length, 4096u);
    // Frees just the list. The memory it describes belongs to p and is freed by the next call.
    orvek::sg_free_table(&st);
    orvek::dma_free_attrs(&d.dev, 4096, p, handle, 0);
}

TEST(DmaMask, SupportedMasksAndTheRequiredOne)
{
    test_device d;
    // All bits up to the highest one set in the last frame's address: 0x7fff000 gives 0x7ffffff.
    EXPECT_EQ(orvek::dma_get_required_mask(&d.dev), 0x7ffffffu);
    EXPECT_EQ(orvek::dma_set_mask(&d.dev, ~0ull), 0);
    EXPECT_EQ(d.mask, 0xffffffffu) << "only the low 32 bits are kept";
    // The smallest mask accepted: the check compares with the start of the last frame, not with
    // its last byte 0x7ffffff, so one less already fails.
    EXPECT_EQ(orvek::dma_set_mask(&d.dev, RAM_TOP), 0);
    EXPECT_EQ(d.mask, RAM_TOP);
    EXPECT_EQ(orvek::dma_set_mask(&d.dev, RAM_TOP - 1), -EIO);
    EXPECT_EQ(d.mask, RAM_TOP) << "a refused mask leaves the old one";
    EXPECT_EQ(orvek::dma_set_coherent_mask(&d.dev, 0x3ffffff), -EIO);
    // A 33-bit mask is accepted and cut to 32 bits, as for the streaming mask above.
    EXPECT_EQ(orvek::dma_set_coherent_mask(&d.dev, 0x1ffffffffull), 0);
    EXPECT_EQ(d.dev.coherent_dma_mask, 0xffffffffu);
    d.dev.dma_offset = 0x10000000;
    // The offset raises the last frame to 0x17fff000, whose highest bit gives 0x1fffffff.
    EXPECT_EQ(orvek::dma_get_required_mask(&d.dev), 0x1fffffffu);
    EXPECT_EQ(orvek::dma_set_mask(&d.dev, RAM_TOP), -EIO) << "the offset raises the top of RAM";
    d.dev.dma_mask = nullptr;
    // Without a mask word there is nowhere to store the mask, so even the widest one is refused.
    EXPECT_EQ(orvek::dma_set_mask(&d.dev, ~0ull), -EIO);
    EXPECT_EQ(orvek::dma_max_mapping_size(&d.dev), 0xffffffffu);
    EXPECT_EQ(orvek::dma_get_merge_boundary(&d.dev), 0u);
}

// Covers three ways out for a coherent block: freed early through its managed record, released
// with the device, and freed by the managed call without ever having had a record.
TEST(DmaManaged, FreedEarlyOrWithTheDevice)
{
    dma_addr_t handle;
    {
        test_device d;
        void* p = orvek::dmam_alloc_attrs(&d.dev, 4096, &handle, orvek::GFP_KERNEL, 0);
        ASSERT_NE(p, nullptr);
        // The counter runs for the whole process, so only its difference says anything about this
        // call.
        unsigned before = orvek::warn_count_read();
        orvek::dmam_free_coherent(&d.dev, 4096, p, handle);
        EXPECT_EQ(orvek::warn_count_read(), before);
        // Released by the device's resource release at the end of scope.
        ASSERT_NE(orvek::dmam_alloc_attrs(&d.dev, 8192, &handle, orvek::GFP_KERNEL, 0), nullptr);
    }
    test_device d;
    void* p = orvek::dma_alloc_attrs(&d.dev, 4096, &handle, orvek::GFP_KERNEL, 0);
    unsigned before = orvek::warn_count_read();
    orvek::dmam_free_coherent(&d.dev, 4096, p, handle);  // never managed: warns, still freed
    EXPECT_EQ(orvek::warn_count_read(), before + 1);
}

// A pool of eight pages over memory the test owns, in the linear map (the
// simulated board's write-combining mappings are device mappings that plain
// stores cannot reach).
struct pool_fixture {
    // Order 3 gives the eight pages. It must stay the first member: members are initialised in the
    // order of declaration, and pool_record reads it.
    pages backing{3};
    // One bit for each page, set while the page is taken.
    unsigned long bits[1] = {0};
    orvek::dev_coherent_pool pool_record{orvek::page_address(backing.first), backing.phys(), backing.phys() / 4096,
                                         8, bits, true};
    orvek::dev_coherent_pool* pool = &pool_record;
};

TEST(DmaCoherentPool, AlignedBlocksAndFinalAnswers)
{
    // Declared before the device, so the pool outlives the device that points to it.
    pool_fixture f;
    test_device d;
    d.dev.dma_offset = 0x100000;
    // From here on the device's coherent allocations are answered by the pool.
    d.dev.coherent_pool = f.pool;
    // The page number inside the pool, from the distance in bytes to its base.
    auto page_of = [&](void* p) { return (static_cast<char*>(p) - static_cast<char*>(f.pool->cpu_base)) / 4096; };

    dma_addr_t h1, h2, h3;
    void* one = orvek::dma_alloc_attrs(&d.dev, 100, &h1, orvek::GFP_KERNEL, 0);
    // Four pages must start at a multiple of four. Page 0 is taken, so the block goes to 4 to 7
    // and leaves 1 to 3 free.
    void* four = orvek::dma_alloc_attrs(&d.dev, 16384, &h2, orvek::GFP_KERNEL, 0);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(four, nullptr);
    EXPECT_EQ(page_of(one), 0);
    EXPECT_EQ(page_of(four), 4);
    EXPECT_EQ(h2, f.backing.phys() + 4 * 4096 + 0x100000) << "pool frames plus the device offset";
    // Two pages cannot start at the free page 1, so they take 2 and 3.
    void* two = orvek::dma_alloc_attrs(&d.dev, 5000, &h3, orvek::GFP_KERNEL, 0);
    ASSERT_NE(two, nullptr);
    EXPECT_EQ(page_of(two), 2) << "a two-page block starts on an even page";
    EXPECT_EQ(std::memcmp(two, std::string(5000, '\0').data(), 5000), 0);
    // Page 1 is free but no aligned block of four is: the pool's answer is
    // final although the page allocator has memory.
    dma_addr_t h;
    EXPECT_EQ(orvek::dma_alloc_attrs(&d.dev, 16384, &h, orvek::GFP_KERNEL, 0), nullptr);
    // Nine pages are more than the whole pool has, which is refused and not passed on either.
    EXPECT_EQ(orvek::dma_alloc_attrs(&d.dev, 9 * 4096, &h, orvek::GFP_KERNEL, 0), nullptr);
    orvek::dma_free_attrs(&d.dev, 5000, two, h3, 0);
    // Both pages of the 5000-byte block must be free again, so the free has to round the size as
    // the allocation did.
    EXPECT_EQ(orvek::test_bit(2, f.pool->bitmap) || orvek::test_bit(3, f.pool->bitmap), false);
    orvek::dma_free_attrs(&d.dev, 16384, four, h2, 0);
    orvek::dma_free_attrs(&d.dev, 100, one, h1, 0);
    EXPECT_EQ(f.pool->bitmap[0], 0ul);
    // Returning 0 tells the caller that the pool does not own the address and that the block has
    // to be freed some other way.
    EXPECT_EQ(orvek::dma_release_from_dev_coherent(&d.dev, 0, &h), 0) << "not a pool address";
}

TEST(DmaCoherentPool, RegionsFromTheTree)
{
    const void* fdt = orvek::host_dtb();
    // The flat-tree reads of the region hooks go through the verified tree.
    ASSERT_TRUE(orvek::early_init_dt_verify(const_cast<void*>(fdt), 0));
    int plain = fdt_path_offset(fdt, "/reserved-memory/pool@7000000");
    int reusable = fdt_path_offset(fdt, "/reserved-memory/cma@7100000");
    ASSERT_GE(plain, 0);
    ASSERT_GE(reusable, 0);

    orvek::reserved_mem cma{};
    cma.fdt_node = static_cast<unsigned long>(reusable);
    // A reusable region is refused as a coherent pool, and its ops stay null, so no device can be
    // attached through it.
    EXPECT_EQ(orvek::rmem_dma_setup(&cma), -EINVAL);
    EXPECT_EQ(cma.ops, nullptr);

    // The region is a page range the test owns, as boot would have reserved.
    pages backing(4);
    orvek::reserved_mem rmem{};
    rmem.fdt_node = static_cast<unsigned long>(plain);
    // Base and size are filled in by hand; the 16 pages match the order-4 block above, which lives
    // until the end of the test.
    rmem.base = backing.phys();
    rmem.size = 16 * 4096;
    libtest::log_capture log;
    ASSERT_EQ(orvek::rmem_dma_setup(&rmem), 0);
    ASSERT_NE(rmem.ops, nullptr);
    EXPECT_NE(log.text().find("Reserved memory: created DMA memory pool at"), std::string::npos) << log.text();

    test_device a("dma-a"), b("dma-b");
    b.dev.coherent_dma_mask = 0xfff;  // the pool lies beyond it: warned, attached
    // The first device creates the pool and stores it in the region's priv; the second is attached
    // to that same pool.
    ASSERT_EQ(rmem.ops->device_init(&rmem, &a.dev), 0);
    ASSERT_EQ(rmem.ops->device_init(&rmem, &b.dev), 0);
    EXPECT_NE(log.text().find("reserved memory is beyond device's set DMA address range"), std::string::npos);
    ASSERT_NE(a.dev.coherent_pool, nullptr);
    EXPECT_EQ(a.dev.coherent_pool, b.dev.coherent_pool) << "one pool per region";
    EXPECT_EQ(a.dev.coherent_pool, rmem.priv);
    EXPECT_EQ(a.dev.coherent_pool->pages, 16u);
    EXPECT_EQ(a.dev.coherent_pool->first_pfn, backing.phys() / 4096);
    EXPECT_TRUE(a.dev.coherent_pool->use_device_offset);
    // A device that already has a pool is refused, so the pool it has is not replaced.
    EXPECT_EQ(rmem.ops->device_init(&rmem, &a.dev), -EBUSY);
    // Release only takes the pool away from the device. The region keeps it, so another device can
    // still attach.
    rmem.ops->device_release(&rmem, &a.dev);
    rmem.ops->device_release(&rmem, &b.dev);
    EXPECT_EQ(a.dev.coherent_pool, nullptr);
    EXPECT_NE(rmem.priv, nullptr) << "the pool stays with the region";
    // A size of 0 gives an error pointer and not null, so callers have to test with IS_ERR.
    EXPECT_EQ(orvek::IS_ERR(orvek::dma_init_coherent_memory(backing.phys(), backing.phys(), 0, true)), true);
}

}  // namespace
