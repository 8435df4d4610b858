// DMA pools: small blocks carved from coherent allocations of at least a
// page. A pool grows by one allocation whenever its free list is empty and
// never shrinks until destroyed; free blocks are reused last-in first-out.
// The free list and counters change with interrupts masked, so blocks can
// be taken without sleeping flags and freed from interrupt context.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/dmapool.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

// Hands out fixed-size blocks that the CPU and a device both use, with the link and bus address of
// a free block stored in the block's own first bytes. dma_pool_alloc pops a block; when none is
// left, pool_alloc_chunk gets memory and pool_initialise_chunk cuts it up before a second pop.
// dma_pool_free pushes the block back. Creation and destruction also maintain a list of pools per
// device and a sysfs file that is present while that list has entries. The dmam_ pair ties a
// pool's life to its device through devres.
struct dma_free_block {
    dma_free_block* next;
    dma_addr_t bus_addr;
};

namespace {

// Record of one coherent allocation, kept in kmalloc memory of its own so that the allocation can
// be used for blocks from offset 0. dma_pool_destroy needs both addresses to give the memory back.
struct dma_chunk {
    list_head chunk_link;
    void* cpu_addr;
    dma_addr_t bus_addr;
};

// Held for changes to and walks of a device's dma_pools list; it nests inside dma_pools_reg_lock.
DEFINE_MUTEX(dma_pools_lock);
// Held across a list change and the file creation or removal that follows from it, so that two
// callers cannot both act as the first or the last pool of a device.
DEFINE_MUTEX(dma_pools_reg_lock);

ssize_t pools_show(device* dev, device_attribute*, char* buf)
{
    int size = sysfs_emit(buf, "poolinfo - 0.1\n");
    // dma_pool_destroy unlinks a pool under this lock before freeing it, so no pool can vanish
    // during the walk.
    mutex_guard guard(&dma_pools_lock);
    list_head* pos;
    list_for_each(pos, &dev->dma_pools) {
        const dma_pool* pool = container_of(pos, dma_pool, device_link);
        size += sysfs_emit_at(buf, size, "%-16s %4zu %4zu %4u %2zu\n", pool->name, pool->busy_count,
                              pool->block_count, pool->block_size, pool->chunk_count);
    }
    return size;
}

const device_attribute dev_attr_pools = {{"pools", 0444}, pools_show, nullptr};

// Pops the first free block; the caller has interrupts masked.
dma_free_block* pool_block_pop(dma_pool* pool)
{
    dma_free_block* block = pool->free_head;
    if (block) {
        pool->free_head = block->next;
        pool->busy_count++;
    }
    return block;
}

// Cuts a new allocation into blocks that cross no boundary and puts them
// in front of the free list; the caller has interrupts masked.
void pool_initialise_chunk(dma_pool* pool, dma_chunk* chunk)
{
    dma_free_block *first = nullptr, *last = nullptr;
    unsigned int next_boundary = pool->boundary;
    unsigned int offset = 0;
    while (offset + pool->block_size <= pool->chunk_size) {
        // A block that would straddle a boundary starts at the boundary instead, and the gap stays
        // unused. With a chunk of 4096, a boundary of 1024 and blocks of 384, the offsets are 0,
        // 384, 1024, 1408, 2048, 2432, 3072 and 3456: eight blocks.
        if (offset + pool->block_size > next_boundary) {
            offset = next_boundary;
            next_boundary += pool->boundary;
            continue;
        }
        auto* block = reinterpret_cast<dma_free_block*>(static_cast<char*>(chunk->cpu_addr) + offset);
        block->bus_addr = chunk->bus_addr + offset;
        block->next = nullptr;
        if (last)
            last->next = block;
        else
            first = block;
        last = block;
        offset += pool->block_size;
        pool->block_count++;
    }
    if (last) {
        // The new blocks go in front in address order, and whatever was freed meanwhile stays
        // linked behind them.
        last->next = pool->free_head;
        pool->free_head = first;
    }
    list_add(&chunk->chunk_link, &pool->chunk_list);
    pool->chunk_count++;
}

dma_chunk* pool_alloc_chunk(dma_pool* pool, gfp_t mem_flags)
{
    // Zeroing is done per block in dma_pool_alloc, so clearing a whole chunk here would be wasted;
    // free-list headers are written into it anyway.
    mem_flags &= ~__GFP_ZERO;
    auto* chunk = static_cast<dma_chunk*>(kmalloc(sizeof(dma_chunk), mem_flags));
    if (!chunk)
        return nullptr;
    chunk->cpu_addr = dma_alloc_attrs(pool->owner_dev, pool->chunk_size, &chunk->bus_addr, mem_flags,
                                   (mem_flags & __GFP_NOWARN) ? DMAATTR_NO_WARN : 0);
    if (!chunk->cpu_addr) {
        kfree(chunk);
        return nullptr;
    }
    return chunk;
}

void dmam_pool_release(device*, void* res) { dma_pool_destroy(*static_cast<dma_pool**>(res)); }

int dmam_pool_match(device*, void* res, void* match_data) { return *static_cast<dma_pool**>(res) == match_data; }

}  // namespace

dma_pool* dma_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary)
{
    if (!dev)
        return nullptr;
    if (align == 0)
        align = 1;
    else if (!is_power_of_2(align))
        return nullptr;
    if (size == 0 || size > 2147483647u)
        return nullptr;
    // The minimum of 8 leaves room for the free-list header. Size 20 with alignment 16 becomes 32.
    size = ALIGN(size < 8 ? 8 : size, align);
    size_t allocation = size > PAGE_SIZE ? size : PAGE_SIZE;
    // Zero means no limit within a chunk. A given boundary must hold at least one aligned block,
    // which is what guarantees that every chunk yields a block.
    if (!boundary)
        boundary = allocation;
    else if (boundary < size || !is_power_of_2(boundary))
        return nullptr;
    if (boundary > allocation)
        boundary = allocation;

    auto* pool = static_cast<dma_pool*>(kzalloc(sizeof(dma_pool), GFP_KERNEL));
    if (!pool)
        return nullptr;
    strscpy(pool->name, name, sizeof pool->name);
    pool->owner_dev = dev;
    pool->block_size = unsigned(size);
    pool->chunk_size = unsigned(allocation);
    pool->boundary = unsigned(boundary);
    INIT_LIST_HEAD(&pool->chunk_list);

    mutex_guard reg(&dma_pools_reg_lock);
    bool empty;
    {
        mutex_guard list(&dma_pools_lock);
        empty = list_empty(&dev->dma_pools);
        list_add(&pool->device_link, &dev->dma_pools);
    }
    // Only the first pool of a device creates the file. The list lock is already dropped, as
    // pools_show takes it, while the outer lock still keeps other creators and destroyers out. On
    // failure the pool has no chunks yet, so unlinking and freeing it is enough.
    if (empty && device_create_file(dev, &dev_attr_pools)) {
        {
            mutex_guard list(&dma_pools_lock);
            list_del(&pool->device_link);
        }
        kfree(pool);
        return nullptr;
    }
    return pool;
}

void* dma_pool_alloc(dma_pool* pool, gfp_t mem_flags, dma_addr_t* handle)
{
    unsigned long flags = local_irq_save();
    dma_free_block* block = pool_block_pop(pool);
    if (!block) {
        local_irq_restore(flags);
        // Interrupts are back on here because the allocation may sleep if mem_flags allow it.
        // Blocks may be freed to the pool in the meantime; the new chunk is added regardless.
        dma_chunk* chunk = pool_alloc_chunk(pool, mem_flags);
        if (!chunk)
            return nullptr;
        flags = local_irq_save();
        pool_initialise_chunk(pool, chunk);
        // Cannot come back empty: the chunk just added has at least one block and interrupts have
        // stayed masked since.
        block = pool_block_pop(pool);
    }
    local_irq_restore(flags);
    *handle = block->bus_addr;
    // Must follow the read of bus_addr above, since clearing the block wipes its header. The block
    // is off the list by now, so this needs no masking.
    if (init_on_alloc || (mem_flags & __GFP_ZERO))
        memset(block, 0, pool->block_size);
    return block;
}

// The dma argument is stored as the block's bus address and handed out again by the next
// allocation of it, so it must be the handle that came with vaddr.
void dma_pool_free(dma_pool* pool, void* vaddr, dma_addr_t dma)
{
    unsigned long flags = local_irq_save();
    auto* block = static_cast<dma_free_block*>(vaddr);
    // Clearing comes before the header is written; the other way round it would erase the link and
    // bus address.
    if (init_on_free)
        memset(block, 0, pool->block_size);
    block->bus_addr = dma;
    block->next = pool->free_head;
    pool->free_head = block;
    pool->busy_count--;
    local_irq_restore(flags);
}

void dma_pool_destroy(dma_pool* pool)
{
    if (!pool)
        return;
    mutex_lock(&dma_pools_reg_lock);
    mutex_lock(&dma_pools_lock);
    list_del(&pool->device_link);
    bool empty = list_empty(&pool->owner_dev->dma_pools);
    mutex_unlock(&dma_pools_lock);
    // Done without the list lock, which pools_show takes, so a removal that waits for a running
    // reader cannot deadlock on it.
    if (empty)
        device_remove_file(pool->owner_dev, &dev_attr_pools);
    mutex_unlock(&dma_pools_reg_lock);

    // With blocks still out, the coherent memory is deliberately not returned, because a device
    // may still be using it; only the chunk records and the pool itself are freed.
    bool busy = pool->busy_count != 0;
    if (busy)
        dev_err(pool->owner_dev, "%s %s busy\n", "dma_pool_destroy", pool->name);
    while (!list_empty(&pool->chunk_list)) {
        dma_chunk* chunk = container_of(pool->chunk_list.next, dma_chunk, chunk_link);
        if (!busy)
            dma_free_attrs(pool->owner_dev, pool->chunk_size, chunk->cpu_addr, chunk->bus_addr, 0);
        list_del(&chunk->chunk_link);
        kfree(chunk);
    }
    kfree(pool);
}

dma_pool* dmam_pool_create(const char* name, device* dev, size_t size, size_t align, size_t boundary)
{
    // The devres record is allocated first, so a failure on either side leaves nothing to undo but
    // that record.
    auto** ptr = static_cast<dma_pool**>(devres_alloc(dmam_pool_release, sizeof(dma_pool*), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    dma_pool* pool = *ptr = dma_pool_create(name, dev, size, align, boundary);
    if (pool)
        devres_add(dev, ptr);
    else
        devres_free(ptr);
    return pool;
}

// devres_release finds the record whose stored pointer equals pool and runs dmam_pool_release,
// which does the destroying. The warning fires if the pool has no such record, as with one made by
// plain dma_pool_create.
void dmam_pool_destroy(dma_pool* pool)
{
    device* dev = pool->owner_dev;
    WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}

EXPORT_SYMBOL(dma_pool_alloc);
EXPORT_SYMBOL(dma_pool_create);
EXPORT_SYMBOL(dma_pool_destroy);
EXPORT_SYMBOL(dma_pool_free);
EXPORT_SYMBOL(dmam_pool_create);
EXPORT_SYMBOL(dmam_pool_destroy);

}  // namespace orvek
