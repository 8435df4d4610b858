// User mappings of DMA memory: whole pages of an allocation from the
// mapping's page offset, the ENXIO limits, and memory of a coherent pool
// mapped by the pool.
#include <orvek/device.h>
#include <orvek/dma_coherent.h>
#include <orvek/dma_mapping.h>
#include <orvek/page_alloc.h>

#include "mapcalls_support.h"

namespace dma_mmap_tests {
namespace {

using namespace fault_test;

constexpr unsigned long A = 0x20000000;
constexpr unsigned long P = orvek::PAGE_SIZE;
constexpr unsigned long SHARED_RW = RW | orvek::VM_SHARED | orvek::VM_MAYSHARE;

struct dma_device {
    orvek::device dev{};
    orvek::u64 mask = 0xffffffff;
    dma_device()
    {
        orvek::device_initialize(&dev);
        orvek::dev_set_name(&dev, "dma-mmap");
        // The device points into this object, so a copy of a dma_device would still use the mask
        // of the one it was copied from.
        dev.dma_mask = &mask;
        dev.coherent_dma_mask = 0xffffffff;
    }
};

class DmaMmap : public MapCallsTest {};

unsigned long mapped_pfn(orvek::vm_area_struct* vma, unsigned long addr)
{
    unsigned long pfn = 0;
    // A failed look-up gives ~0ul, which matches no real frame, so the caller's comparison fails
    // instead of passing by chance.
    return orvek::follow_pfn(vma, addr, &pfn) == 0 ? pfn : ~0ul;
}

TEST_F(DmaMmap, PagesFromTheOffsetWithinTheAllocation)
{
    dma_device d;
    orvek::dma_addr_t handle;
    orvek::page* pages = orvek::dma_alloc_pages(&d.dev, 3 * P, &handle, orvek::DMADIR_BIDIRECTIONAL, orvek::GFP_KERNEL);
    ASSERT_NE(pages, nullptr);
    const unsigned long first = orvek::page_to_pfn(pages);
    // A mapping is accepted when its offset is below the allocation's page count and its length is
    // at most the count minus the offset. With 3 pages, offset 1 leaves 2: a length of 2 fits and
    // 3 does not.
    struct {
        unsigned long pgoff, npages;
        int result;
    } const rows[] = {
        {0, 3, 0}, {1, 2, 0}, {2, 1, 0},
        {3, 1, -ENXIO},  // the offset is the allocation's page count
        {1, 3, -ENXIO},  // one page longer than what remains
    };
    unsigned long at = A;
    for (const auto& r : rows) {
        orvek::vm_area_struct* vma = add_vma(at, at + r.npages * P, SHARED_RW);
        vma->vm_pgoff = r.pgoff;
        orvek::mmap_write_lock(mm);
        int ret = orvek::dma_mmap_pages(&d.dev, vma, 3 * P, pages);
        orvek::mmap_write_unlock(mm);
        EXPECT_EQ(ret, r.result) << r.pgoff << "+" << r.npages;
        // Frames are checked only for accepted rows. For offset 1 and two pages they must be first
        // + 1 and first + 2.
        for (unsigned long i = 0; ret == 0 && i < r.npages; ++i)
            EXPECT_EQ(mapped_pfn(vma, at + i * P), first + r.pgoff + i) << r.pgoff << " page " << i;
        // Each row gets its own range 1 MiB further on, so the VMAs never overlap.
        at += 0x100000;
    }
    // Coherent memory through dma_mmap_attrs: the frames of the handle.
    void* cpu = orvek::dma_alloc_attrs(&d.dev, 2 * P, &handle, orvek::GFP_KERNEL, 0);
    ASSERT_NE(cpu, nullptr);
    orvek::vm_area_struct* vma = add_vma(at, at + 2 * P, SHARED_RW);
    vma->vm_pgoff = 0;
    orvek::mmap_write_lock(mm);
    EXPECT_EQ(orvek::dma_mmap_attrs(&d.dev, vma, cpu, handle, 2 * P, 0), 0);
    orvek::mmap_write_unlock(mm);
    // The handle divided by the page size is taken as the first frame number, so the second page
    // must map the frame after it.
    EXPECT_EQ(mapped_pfn(vma, at + P), handle / P + 1);
}

TEST_F(DmaMmap, PoolMemoryIsMappedByThePool)
{
    dma_device d;
    // Order 2 gives four pages, the size the pool is told below.
    orvek::page* backing = orvek::alloc_pages(orvek::GFP_KERNEL, 2);
    // The clear bitmap marks every page of the pool as free.
    unsigned long bits[1] = {0};
    orvek::dev_coherent_pool pool{orvek::page_address(backing), orvek::dma_addr_t(orvek::page_to_pfn(backing) * P),
                                  orvek::page_to_pfn(backing), 4, bits, true};
    d.dev.coherent_pool = &pool;
    orvek::dma_addr_t handle;
    // This block takes the pool's first page. The two-page block after it starts at an even page,
    // so page 1 is skipped and it begins at page 2.
    void* one = orvek::dma_alloc_attrs(&d.dev, P, &handle, orvek::GFP_KERNEL, 0);
    void* two = orvek::dma_alloc_attrs(&d.dev, 2 * P, &handle, orvek::GFP_KERNEL, 0);
    ASSERT_NE(two, nullptr);
    orvek::vm_area_struct* vma = add_vma(A, A + 2 * P, SHARED_RW);
    vma->vm_pgoff = 0;
    // Starts as neither 0 nor an error, so the check for 0 below proves that the call stored its
    // result.
    int ret = 1;
    orvek::mmap_write_lock(mm);
    // The return value says whether the memory belongs to the pool. The outcome of the mapping
    // itself comes back in ret, so a refused offset still returns 1.
    EXPECT_EQ(orvek::dma_mmap_from_dev_coherent(&d.dev, vma, two, 2 * P, &ret), 1);
    orvek::mmap_write_unlock(mm);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(mapped_pfn(vma, A), orvek::page_to_pfn(backing) + 2) << "the block's first frame";
    vma->vm_pgoff = 2;
    EXPECT_EQ(orvek::dma_mmap_from_dev_coherent(&d.dev, vma, two, 2 * P, &ret), 1);
    EXPECT_EQ(ret, -ENXIO) << "the offset at the allocation's page count";
    int unused = 0;
    EXPECT_EQ(orvek::dma_mmap_from_dev_coherent(&d.dev, vma, &unused, P, &ret), 0) << "not pool memory";
    orvek::dma_free_attrs(&d.dev, 2 * P, two, handle, 0);
    orvek::dma_free_attrs(&d.dev, P, one, handle, 0);
    // The backing pages go back only after both blocks have been returned to the pool.
    orvek::__free_pages(backing, 2);
}

}  // namespace
}  // namespace dma_mmap_tests
