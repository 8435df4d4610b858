// The special-memory pool allocator.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/genalloc.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "bitmap_words.h"

namespace orvek {

namespace {

// Hands out pieces of address ranges that the caller adds to a pool, keeping a bitmap for each. A
// pool starts empty, gains chunks through gen_pool_add_owner, and serves requests by walking its
// chunk list: a search algorithm proposes a run of clear bits, update_bits claims them word by
// word with compare-and-exchange, and a lost race is rolled back and searched again. Freeing
// clears the same bits. The DMA calls wrap this path and add the physical address or zeroing,
// while the devm and device-tree calls tie a pool to a device and find it again.
size_t chunk_size(const pool_chunk* chunk) { return chunk->virt_end - chunk->virt_start + 1; }

// Rounds up to whole units: with unit_order 5, 100 bytes give (100 + 31) >> 5 = 4 units, or 128
// bytes.
unsigned long units_for(const gen_pool* pool, size_t size)
{
    return (size + (1ul << pool->unit_order) - 1) >> pool->unit_order;
}

// Sets the mask in one word unless one of its bits is already set.
bool claim_bits(unsigned long* addr, unsigned long mask)
{
    // A failed try_cmpxchg reloads val with the word's current contents, so the overlap test runs
    // again on fresh bits before each new attempt.
    unsigned long val = READ_ONCE(*addr);
    do {
        if (val & mask)
            return false;
    } while (!try_cmpxchg(addr, &val, val | mask));
    return true;
}

// Clears the mask in one word if all of its bits are set.
bool release_bits(unsigned long* addr, unsigned long mask)
{
    unsigned long val = READ_ONCE(*addr);
    do {
        // Refusing unless the whole mask is set is what lets gen_pool_free_owner catch a free of
        // units that are not allocated.
        if ((val & mask) != mask)
            return false;
    } while (!try_cmpxchg(addr, &val, val & ~mask));
    return true;
}

// Applies op word by word to bits start .. start + nr - 1; returns the
// number of bits not yet done when a word refused (0 when all were done).
unsigned long update_bits(unsigned long* map, unsigned long start, unsigned long nr,
                          bool (*op)(unsigned long*, unsigned long))
{
    // With 32-bit words, start 30 and nr 40 touch three words: 2 bits under mask 0xc0000000, then
    // 32, then 6 under 0x3f. Each word changes atomically but the run as a whole does not, so a
    // refusal part way leaves earlier words changed and the caller must undo them.
    unsigned long* p = map + BIT_WORD(start);
    const unsigned long size = start + nr;
    unsigned long bits_in_word = BITS - (start % BITS);
    unsigned long mask = BITMAP_FIRST_WORD_MASK(start);
    while (nr >= bits_in_word) {
        if (!op(p, mask))
            return nr;
        nr -= bits_in_word;
        bits_in_word = BITS;
        mask = ~0ul;
        p++;
    }
    if (nr) {
        // mask still holds the first-word mask when the run starts and ends in one word: start 4
        // and nr 3 give 0x70.
        mask &= BITMAP_LAST_WORD_MASK(size);
        if (!op(p, mask))
            return nr;
    }
    return 0;
}

// Takes no reference on the result, so callers hold the RCU read lock; null means that no chunk
// covers addr.
pool_chunk* chunk_of(gen_pool* pool, unsigned long addr)
{
    for (pool_chunk& chunk : list_entries<&pool_chunk::link>(&pool->chunk_list))
        if (addr >= chunk.virt_start && addr <= chunk.virt_end)
            return &chunk;
    return nullptr;
}

}  // namespace

gen_pool* gen_pool_create(int min_alloc_order, int)
{
    auto* pool = static_cast<gen_pool*>(kmalloc(sizeof(gen_pool), GFP_KERNEL));
    if (!pool)
        return nullptr;
    INIT_LIST_HEAD(&pool->chunk_list);
    pool->unit_order = min_alloc_order;
    pool->algo = gen_pool_first_fit;
    pool->algo_data = nullptr;
    pool->name = nullptr;
    return pool;
}

int gen_pool_add_owner(gen_pool* pool, unsigned long virt, phys_addr_t phys, size_t size, int nid, void* owner)
{
    unsigned long nbits = size >> pool->unit_order;
    // The unit bitmap sits directly behind the chunk header, so one allocation holds both, and its
    // zeroing marks every unit free.
    size_t nbytes = sizeof(pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);
    auto* chunk = static_cast<pool_chunk*>(vzalloc_node(nbytes, nid));
    if (!chunk)
        return -ENOMEM;
    chunk->phys_start = phys;
    chunk->virt_start = virt;
    // virt_end is the last byte inside the chunk, not one past it; chunk_size adds the 1 back.
    chunk->virt_end = virt + size - 1;
    chunk->owner = owner;
    atomic_set(&chunk->free_bytes, static_cast<int>(size));
    // The chunk is complete before lock-free readers can reach it.
    smp_wmb();
    list_add(&chunk->link, &pool->chunk_list);
    return 0;
}

void gen_pool_destroy(gen_pool* pool)
{
    list_head *pos, *n;
    list_for_each_safe(pos, n, &pool->chunk_list) {
        pool_chunk* chunk = list_entry(pos, pool_chunk, link);
        list_del(&chunk->link);
        unsigned long end_bit = chunk_size(chunk) >> pool->unit_order;
        // Every unit must have been freed by now: a single bit still set means that someone holds
        // memory from this pool.
        BUG_ON(find_first_bit(chunk->unit_map, end_bit) < end_bit);
        vfree(chunk);
    }
    // Only device-owned pools carry a name, a copy made for the pool.
    kfree_const(pool->name);
    kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(gen_pool* pool, size_t size, genpool_algo_t algo, void* data, void** owner)
{
    if (owner)
        *owner = nullptr;
    if (size == 0)
        return 0;
    unsigned long nbits = units_for(pool, size);
    rcu_read_guard g;
    for (pool_chunk& chunk : list_entries<&pool_chunk::link>(&pool->chunk_list)) {
        // A cheap filter only: free_bytes says nothing about how the free units are spread, and it
        // changes after the bits do, so the search and the claim decide.
        if (size > static_cast<size_t>(atomic_read(&chunk.free_bytes)))
            continue;
        unsigned long end_bit = chunk_size(&chunk) >> pool->unit_order;
        unsigned long start_bit = 0;
        for (;;) {
            start_bit = algo(chunk.unit_map, end_bit, start_bit, nbits, data, pool, chunk.virt_start);
            // An algorithm reports failure with any value at or past end_bit; the next chunk is
            // then tried.
            if (start_bit >= end_bit)
                break;
            unsigned long remain = update_bits(chunk.unit_map, start_bit, nbits, claim_bits);
            if (!remain) {
                atomic_sub(static_cast<int>(nbits << pool->unit_order), &chunk.free_bytes);
                if (owner)
                    *owner = chunk.owner;
                // Zero is the failure value, so a chunk must not start at address 0. With
                // unit_order 5, start_bit 3 gives virt_start + 96.
                return chunk.virt_start + (start_bit << pool->unit_order);
            }
            // Someone claimed some of these units first: give back ours and
            // search again from the same place, now seeing theirs.
            BUG_ON(update_bits(chunk.unit_map, start_bit, nbits - remain, release_bits));
        }
    }
    return 0;
}

// size must round to the same number of units as the allocation did, since the bitmap does not
// record where one allocation ends. An address outside the pool, a range past the chunk's end or
// units already clear trip a BUG_ON.
void gen_pool_free_owner(gen_pool* pool, unsigned long addr, size_t size, void** owner)
{
    if (owner)
        *owner = nullptr;
    unsigned long nbits = units_for(pool, size);
    rcu_read_guard g;
    pool_chunk* chunk = chunk_of(pool, addr);
    BUG_ON(!chunk);
    BUG_ON(addr + size - 1 > chunk->virt_end);
    unsigned long start_bit = (addr - chunk->virt_start) >> pool->unit_order;
    BUG_ON(update_bits(chunk->unit_map, start_bit, nbits, release_bits));
    atomic_add(static_cast<int>(nbits << pool->unit_order), &chunk->free_bytes);
    if (owner)
        *owner = chunk->owner;
}

void gen_pool_set_algo(gen_pool* pool, genpool_algo_t algo, void* data)
{
    rcu_read_guard g;
    pool->algo = algo ? algo : gen_pool_first_fit;
    pool->algo_data = data;
}

phys_addr_t gen_pool_virt_to_phys(gen_pool* pool, unsigned long addr)
{
    rcu_read_guard g;
    pool_chunk* chunk = chunk_of(pool, addr);
    return chunk ? chunk->phys_start + (addr - chunk->virt_start) : static_cast<phys_addr_t>(-1);
}

bool gen_pool_has_addr(gen_pool* pool, unsigned long start, size_t size)
{
    rcu_read_guard g;
    pool_chunk* chunk = chunk_of(pool, start);
    // The whole range must lie in one chunk; running on into an adjacent chunk gives false.
    return chunk && start + size - 1 <= chunk->virt_end;
}

size_t gen_pool_avail(gen_pool* pool)
{
    size_t avail = 0;
    rcu_read_guard g;
    for (pool_chunk& chunk : list_entries<&pool_chunk::link>(&pool->chunk_list))
        avail += static_cast<size_t>(atomic_read(&chunk.free_bytes));
    return avail;
}

size_t gen_pool_size(gen_pool* pool)
{
    size_t size = 0;
    rcu_read_guard g;
    for (pool_chunk& chunk : list_entries<&pool_chunk::link>(&pool->chunk_list))
        size += chunk_size(&chunk);
    return size;
}

void gen_pool_for_each_chunk(gen_pool* pool, void (*func)(gen_pool* pool, pool_chunk* chunk, void* data), void* data)
{
    rcu_read_guard g;
    for (pool_chunk& chunk : list_entries<&pool_chunk::link>(&pool->chunk_list))
        func(pool, &chunk, data);
}

void* gen_pool_dma_alloc_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data)
{
    if (!pool)
        return nullptr;
    unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
    if (!vaddr)
        return nullptr;
    if (dma)
        *dma = gen_pool_virt_to_phys(pool, vaddr);
    return reinterpret_cast<void*>(vaddr);
}

void* gen_pool_dma_alloc(gen_pool* pool, size_t size, dma_addr_t* dma)
{
    // Needed although gen_pool_dma_alloc_algo tests pool too, since pool->algo is read to make the
    // call.
    if (!pool)
        return nullptr;
    return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->algo_data);
}

void* gen_pool_dma_alloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align)
{
    pool_align_data data = {align};
    return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void* gen_pool_dma_zalloc_algo(gen_pool* pool, size_t size, dma_addr_t* dma, genpool_algo_t algo, void* data)
{
    void* vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
    if (vaddr)
        memset(vaddr, 0, size);
    return vaddr;
}

void* gen_pool_dma_zalloc(gen_pool* pool, size_t size, dma_addr_t* dma)
{
    if (!pool)
        return nullptr;
    return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->algo_data);
}

void* gen_pool_dma_zalloc_align(gen_pool* pool, size_t size, dma_addr_t* dma, int align)
{
    pool_align_data data = {align};
    return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

unsigned long gen_pool_first_fit(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                 void*, gen_pool*, unsigned long)
{
    return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long* map, unsigned long size, unsigned long start,
                                       unsigned int nr, void* data, gen_pool* pool, unsigned long start_addr)
{
    auto* alignment = static_cast<pool_align_data*>(data);
    unsigned long align = static_cast<unsigned long>(alignment->align);
    int order = pool->unit_order;
    // With unit_order 5 and align 256, align_mask is (287 >> 5) - 1 = 7. A chunk starting at
    // 0x1040 has align_off 2, so bit 6 qualifies: (6 + 2) & 7 is 0, and 0x1040 + 6 * 32 = 0x1100.
    // The offset is what aligns the address rather than the bit number. Both masks need align to
    // be a power of two.
    unsigned long align_mask = ((align + (1ul << order) - 1) >> order) - 1;
    unsigned long align_off = (start_addr & (align - 1)) >> order;
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

// Grants exactly the requested offset within a chunk or nothing: the search from offset_bit must
// return offset_bit itself, and a later run counts as failure.
unsigned long gen_pool_fixed_alloc(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                   void* data, gen_pool* pool, unsigned long)
{
    auto* fixed = static_cast<pool_fixed_data*>(data);
    int order = pool->unit_order;
    unsigned long offset_bit = fixed->offset >> order;
    if (WARN_ON(fixed->offset & ((1ul << order) - 1)))
        return size;
    unsigned long start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
    return start_bit == offset_bit ? start_bit : size;
}

unsigned long gen_pool_first_fit_order_align(unsigned long* map, unsigned long size, unsigned long start,
                                             unsigned int nr, void*, gen_pool*, unsigned long)
{
    // For nr 5 the mask is 7, so runs start at bits 0, 8, 16 and so on; this aligns within the
    // chunk, not the address.
    unsigned long align_mask = roundup_pow_of_two(nr) - 1;
    return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_best_fit(unsigned long* map, unsigned long size, unsigned long start, unsigned int nr,
                                void*, gen_pool*, unsigned long)
{
    // size doubles as the "nothing found" answer, and size + 1 lets even a gap spanning the whole
    // map win the first comparison.
    unsigned long start_bit = size;
    unsigned long len = size + 1;
    unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);
    while (index < size) {
        // The gap runs from index to the next set bit. For nr 2 with gaps of 5 and 3 units the
        // second wins; equal gaps keep the earlier one, since the comparison is strict.
        unsigned long next_bit = find_next_bit(map, size, index + nr);
        if ((next_bit - index) < len) {
            len = next_bit - index;
            start_bit = index;
            if (len == nr)
                return start_bit;
        }
        index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
    }
    return start_bit;
}

namespace {

void devm_gen_pool_release(device*, void* res) { gen_pool_destroy(*static_cast<gen_pool**>(res)); }

int devm_gen_pool_match(device*, void* res, void* data)
{
    gen_pool* pool = *static_cast<gen_pool**>(res);
    const char* name = static_cast<const char*>(data);
    // A null name asks for the unnamed pool and does not match a named one.
    if (!name)
        return !pool->name;
    return pool->name && !strcmp(pool->name, name);
}

}  // namespace

gen_pool* gen_pool_get(device* dev, const char* name)
{
    auto* p = static_cast<gen_pool**>(devres_find(dev, devm_gen_pool_release, devm_gen_pool_match,
                                                  const_cast<char*>(name)));
    return p ? *p : nullptr;
}

gen_pool* devm_gen_pool_create(device* dev, int min_alloc_order, int nid, const char* name)
{
    // A device can hold one pool per name and one unnamed pool. A duplicate gives an error
    // pointer, not null, so callers test with IS_ERR.
    if (gen_pool_get(dev, name))
        return ERR_PTR<gen_pool>(-EINVAL);
    const char* pool_name = nullptr;
    if (name) {
        pool_name = kstrdup_const(name, GFP_KERNEL);
        if (!pool_name)
            return ERR_PTR<gen_pool>(-ENOMEM);
    }
    auto* ptr = static_cast<gen_pool**>(
        __devres_alloc_node(devm_gen_pool_release, sizeof(gen_pool*), GFP_KERNEL, nid, "devm_gen_pool_release"));
    gen_pool* pool = ptr ? gen_pool_create(min_alloc_order, nid) : nullptr;
    if (!pool) {
        devres_free(ptr);
        kfree_const(pool_name);
        return ERR_PTR<gen_pool>(-ENOMEM);
    }
    *ptr = pool;
    pool->name = pool_name;
    // Registered last, once the pool has its name, so that lookups and the device's release see a
    // finished one.
    devres_add(dev, ptr);
    return pool;
}

gen_pool* of_gen_pool_get(device_node* np, const char* propname, int index)
{
    device_node* np_pool = of_parse_phandle(np, propname, index);
    if (!np_pool)
        return nullptr;
    gen_pool* pool = nullptr;
    // The node's own device is asked for its unnamed pool. Only when the node has no device is the
    // parent's asked, for a pool named after the node.
    if (platform_device* pdev = of_find_device_by_node(np_pool)) {
        pool = gen_pool_get(&pdev->dev, nullptr);
        put_device(&pdev->dev);
    } else {
        device_node* parent = of_get_parent(np_pool);
        pdev = of_find_device_by_node(parent);
        of_node_put(parent);
        if (pdev) {
            // Without a label the pool is named by the node's path.
            char path[256];
            const char* name;
            if (of_property_read_string(np_pool, "label", &name)) {
                snprintf(path, sizeof path, "%pOF", np_pool);
                name = path;
            }
            pool = gen_pool_get(&pdev->dev, name);
            put_device(&pdev->dev);
        }
    }
    of_node_put(np_pool);
    return pool;
}

}  // namespace orvek
