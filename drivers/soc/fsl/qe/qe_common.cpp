// The QUICC Engine's multi-user RAM: the regions the device tree gives form a
// pool, and blocks are handed out as offsets from the MURAM base.
#include "qe_private.h"

#include <orvek/bitmap.h>
#include <orvek/errno.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/irqflags.h>
#include <orvek/of_address.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace orvek {

muram_state muram = {nullptr, 0, nullptr, LIST_HEAD_INIT(muram.blocks)};

namespace {

struct muram_fixed {
    unsigned long addr;  // the pool address wanted
};

// Takes exactly the wanted pool address from the chunk that holds it: the
// pool's own fixed fit counts its offset from every chunk's start, which
// names a different address in each region.
unsigned long muram_fixed_fit(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                              void* data, gen_pool*, unsigned long start_addr)
{
    auto* want = static_cast<muram_fixed*>(data);
    if (want->addr < start_addr || want->addr - start_addr >= size)
        return size;
    unsigned long bit = want->addr - start_addr;
    if (bit < start)
        return size;
    unsigned long found = bitmap_find_next_zero_area(map, size, bit, nr, 0);
    return found == bit ? bit : size;
}

s32 muram_alloc_common(unsigned long size, genpool_algo_t algo, void* data)
{
    // Before (or after a failed) initialisation there is no pool.
    if (!muram.pool)
        return -ENOMEM;
    auto* entry = static_cast<muram_block*>(kmalloc(sizeof(muram_block), GFP_ATOMIC));
    if (!entry)
        return -ENOMEM;
    unsigned long addr = gen_pool_alloc_algo(muram.pool, size, algo, data);
    if (!addr) {
        kfree(entry);
        return -ENOMEM;
    }
    s32 start = s32(addr - GENPOOL_OFFSET);
    u8 __iomem* p = muram.virt + start;
    for (unsigned long i = 0; i < size; ++i)
        out_8(p + i, 0);
    entry->start = start;
    entry->size = s32(size);
    list_add(&entry->head, &muram.blocks);
    return start;
}

}  // namespace

int cpm_muram_init()
{
    if (muram.phys)
        return 0;
    device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm-muram-data");
    if (!np)
        np = of_find_node_by_name(nullptr, "data-only");
    if (!np) {
        pr_err("Cannot find CPM muram data node\n");
        return -ENODEV;
    }
    muram.pool = gen_pool_create(0, -1);
    if (!muram.pool) {
        pr_err("Cannot allocate memory pool for CPM/QE muram\n");
        return -ENOMEM;
    }
    int ret = 0;
    const u32 zero[4] = {};
    u64 phys = of_translate_address(np, zero);
    resource r;
    u64 max = 0;
    if (phys == OF_BAD_ADDR) {
        pr_err("Cannot translate zero through CPM muram node\n");
        ret = -ENODEV;
        goto fail;
    }
    for (int i = 0; of_address_to_resource(np, i, &r) == 0; ++i) {
        if (r.end + 1 > max)
            max = r.end + 1;
        ret = gen_pool_add(muram.pool, (unsigned long)(r.start - phys + GENPOOL_OFFSET), size_t(r.end - r.start + 1),
                           -1);
        if (ret) {
            pr_err("QE: couldn't add muram to pool!\n");
            goto fail;
        }
    }
    muram.virt = static_cast<u8 __iomem*>(ioremap(phys_addr_t(phys), size_t(max - phys)));
    if (!muram.virt) {
        pr_err("Cannot map QE muram\n");
        ret = -ENOMEM;
        goto fail;
    }
    muram.phys = phys_addr_t(phys);
    return 0;
fail:
    gen_pool_destroy(muram.pool);
    muram.pool = nullptr;
    return ret;
}

s32 cpm_muram_alloc(unsigned long size, unsigned long align)
{
    irq_save_guard irqs;
    pool_align_data data{int(align)};
    return muram_alloc_common(size, gen_pool_first_fit_align, &data);
}

s32 cpm_muram_alloc_fixed(unsigned long offset, unsigned long size)
{
    irq_save_guard irqs;
    muram_fixed data{offset + GENPOOL_OFFSET};
    return muram_alloc_common(size, muram_fixed_fit, &data);
}

void cpm_muram_free(s32 offset)
{
    if (offset < 0)
        return;
    irq_save_guard irqs;
    int size = 0;
    muram_block* tmp;
    list_for_each_entry(tmp, &muram.blocks, head) {
        if (tmp->start == offset) {
            size = tmp->size;
            list_del(&tmp->head);
            kfree(tmp);
            break;
        }
    }
    // Without a matching block nothing is returned (a size of 0).
    if (size)
        gen_pool_free(muram.pool, (unsigned long)offset + GENPOOL_OFFSET, size_t(size));
}

void __iomem* cpm_muram_addr(unsigned long offset) { return muram.virt + offset; }

unsigned long cpm_muram_offset(const void __iomem* addr)
{
    return (unsigned long)(static_cast<const u8 __iomem*>(addr) - muram.virt);
}

dma_addr_t cpm_muram_dma(void __iomem* addr)
{
    return dma_addr_t(static_cast<u8 __iomem*>(addr) - muram.virt + muram.phys);
}

void cpm_muram_free_addr(const void __iomem* addr)
{
    if (!addr)
        return;
    cpm_muram_free(s32(cpm_muram_offset(addr)));
}

}  // namespace orvek
