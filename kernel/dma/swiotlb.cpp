// The bounce pool ("software IO TLB"): one buffer of 2048-byte slots in low
// memory, made at boot when the platform asks for it or bouncing is forced.
// A streaming mapping of a buffer out of the device's reach takes a run of
// free slots and the data is copied at map, sync and unmap time.
//
// Inside every 128-slot segment a free slot's free_run counts the free
// slots from it to the first used slot or the segment's end, so one
// comparison tells whether n free slots start at a candidate; no run crosses
// a segment. Searches and releases run with interrupts off.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/ctype.h>
#include <orvek/debugfs.h>
#include <orvek/device.h>
#include <orvek/dma_mapping.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/swiotlb.h>

#include "direct.h"

namespace orvek {

// Boot code turns the "swiotlb" option and the platform's wishes into a slot count and an area
// count, then swiotlb_init_remap reserves the memory and fills in this one record. A mapping
// searches the areas for a run of slots, notes the original address in them and copies the data
// in. Later calls get just the bounce address: the slot index worked out from it leads to
// orig_addr, alloc_size and pad_slots, which are enough to copy and to free. Unmapping must copy
// back before it releases, since the release wipes those records.
bounce_mem default_bounce_mem;

namespace {

// Counted in slots, not bytes. A value other than IO_TLB_DEFAULT_NSLABS also tells
// swiotlb_adjust_size that the size has already been settled.
unsigned long default_nslabs = IO_TLB_DEFAULT_NSLABS;
// Bounds of the option's numbers: a pool of 2 GiB is more than any board's
// low memory gives (the allocation then halves it), and its byte size and
// every area count below keep 32-bit arithmetic exact.
constexpr unsigned long IO_TLB_MAX_SLABS = 1ul << 20;
// 2^20 slots over 128-slot segments gives 8192 areas. This is a power of two, so a count clamped
// to it needs no further rounding.
constexpr unsigned int IO_TLB_MAX_AREAS = IO_TLB_MAX_SLABS / IO_TLB_SEGSIZE;
// Zero means that no count has been chosen yet; swiotlb_init_remap then settles on one area.
unsigned int default_nareas;
bool bounce_forced;
bool bounce_disabled;

// The low address bits that a bounce address must share with the original buffer. A device without
// dma_params asks for none.
unsigned int dev_min_align_mask(const device* dev) { return dev->dma_params ? dev->dma_params->min_align_mask : 0; }

u32 dev_segment_boundary(const device* dev)
{
    // A missing or zero mask means no boundary narrower than 4 GiB.
    if (!dev->dma_params || !dev->dma_params->segment_boundary_mask)
        return 0xffffffff;
    return u32(dev->dma_params->segment_boundary_mask);
}

// The mask works because a segment is a power of two: slot 130 is slot 2 of its segment.
unsigned int slot_in_segment(long index) { return unsigned(index) & (IO_TLB_SEGSIZE - 1); }

// Rounds default_nslabs up to what the areas need: at least a segment per
// area, and a power of two. Whether it changed.
bool round_up_default_nslabs()
{
    if (!default_nareas)
        return false;
    // With 4 areas and 128 slots the count becomes 512, and true is returned even though the
    // power-of-two rounding below then changes nothing. With 2 areas, 384 slots are enough but are
    // still rounded to 512.
    if (default_nslabs < IO_TLB_SEGSIZE * default_nareas)
        default_nslabs = IO_TLB_SEGSIZE * default_nareas;
    else if (is_power_of_2(default_nslabs))
        return false;
    default_nslabs = roundup_pow_of_two(default_nslabs);
    return true;
}

void swiotlb_adjust_nareas(unsigned int nareas)
{
    // Area counts are kept a power of two, so that a power-of-two slot count divides into them
    // evenly: 3 becomes 4.
    if (!nareas)
        nareas = 1;
    else if (nareas > IO_TLB_MAX_AREAS)
        nareas = IO_TLB_MAX_AREAS;
    else if (!is_power_of_2(nareas))
        nareas = unsigned(roundup_pow_of_two(nareas));
    default_nareas = nareas;
    pr_info("software IO TLB: area num %d.\n", nareas);
    // A larger area count can raise the pool size, so anyone who reads default_nslabs must do it
    // after this call. 512 slots of 2048 bytes make one megabyte, hence the division.
    if (round_up_default_nslabs())
        pr_info("software IO TLB: SWIOTLB bounce buffer size roundup to %luMB\n", default_nslabs / 512);
}

// Fills in a pool whose slots and areas arrays the caller has already allocated. start must be an
// address the linear map covers, as the buffer is cleared and later copied through it.
void swiotlb_init_io_tlb_pool(bounce_pool* pool, phys_addr_t start, unsigned long nslabs, bool late_alloc,
                              unsigned int nareas)
{
    void* vaddr = __va(start);
    pool->start = start;
    pool->end = start + (phys_addr_t(nslabs) << IO_TLB_SHIFT);
    pool->nslabs = nslabs;
    // Tells swiotlb_exit which allocator the memory has to go back to.
    pool->page_allocated = late_alloc;
    pool->nareas = nareas;
    pool->slabs_per_area = unsigned(nslabs / nareas);
    for (unsigned i = 0; i < nareas; i++)
        pool->areas[i] = {};
    for (unsigned long i = 0; i < nslabs; i++) {
        // At first all is free, so a run is cut short just by the segment's end or the pool's:
        // slot 5 gets 123, slot 127 gets 1 and slot 128 starts again at 128.
        unsigned long to_segment_end = IO_TLB_SEGSIZE - slot_in_segment(long(i));
        pool->slots[i].free_run = u16(to_segment_end < nslabs - i ? to_segment_end : nslabs - i);
        // Marks the slot as unmapped; swiotlb_bounce copies nothing for such a slot.
        pool->slots[i].orig_addr = INVALID_PHYS_ADDR;
        pool->slots[i].alloc_size = 0;
        pool->slots[i].pad_slots = 0;
    }
    memset(vaddr, 0, size_t(nslabs) << IO_TLB_SHIFT);
    pool->cpu_base = vaddr;
}

void inc_used_and_hiwater(bounce_mem* mem, unsigned int nslots)
{
    // The total after the addition is what competes for the high-water mark, so the peak includes
    // this mapping.
    u32 used = u32(atomic_add_return(int(nslots), &mem->used_slots));
    // The one processor makes the raise atomic with interrupts off.
    unsigned long flags = local_irq_save();
    if (used > mem->used_hiwater)
        mem->used_hiwater = used;
    local_irq_restore(flags);
}

// Looks for nslots free slots in one area; the first slot's index in the
// pool, or -1.
long swiotlb_search_pool_area(device* dev, bounce_pool* pool, unsigned int area_index, phys_addr_t orig_addr,
                              size_t size, unsigned int alloc_align_mask)
{
    bounce_area* area = pool->areas + area_index;
    u32 boundary_mask = dev_segment_boundary(dev);
    // The pool's bus address, reduced to its position inside one boundary window of the device.
    dma_addr_t tbl_dma_addr = dma_addr_t(phys_to_dma(dev, pool->start) & boundary_mask);
    // Slots in one boundary window: a mask of 0xffff gives 31 + 1 = 32. The 32-bit mask is shifted
    // before the one is added, so a full mask gives 2097152 and does not wrap to zero.
    unsigned long max_slots = (boundary_mask >> IO_TLB_SHIFT) + 1ul;
    unsigned int iotlb_align_mask = dev_min_align_mask(dev);
    unsigned int nslots = unsigned(DIV_ROUND_UP(size, IO_TLB_SIZE));
    unsigned long tbl_slots = DIV_ROUND_UP(tbl_dma_addr, IO_TLB_SIZE);

    // A request of a page or more with no alignment wish of its own starts on a page boundary.
    if (!alloc_align_mask && !iotlb_align_mask && size >= PAGE_SIZE)
        alloc_align_mask = PAGE_SIZE - 1;
    // Slot starts are at least 2048-byte aligned, so the address bits below that are not matched
    // here; the caller adds them as an offset into the slot. Bits the allocation alignment forces
    // to zero are likewise dropped from the comparison with orig_addr.
    alloc_align_mask |= IO_TLB_SIZE - 1;
    iotlb_align_mask &= ~alloc_align_mask;
    // The distance between slots that can satisfy the stricter mask: 4095 >> 11 is 1, so every
    // second slot is a candidate.
    unsigned int stride = ((alloc_align_mask > iotlb_align_mask ? alloc_align_mask : iotlb_align_mask) >> IO_TLB_SHIFT) + 1;

    long slot_index = -1;
    {
        irq_save_guard irq;
        // A cheap refusal when the area has too few free slots in total. Passing it promises
        // nothing, since the free slots may be scattered.
        if (nslots > pool->slabs_per_area - area->used)
            return -1;
        unsigned int base = area_index * pool->slabs_per_area;
        // The search resumes where the last allocation in this area ended and wraps round; checked
        // ends it after about one pass.
        unsigned int index = area->next_index;
        for (unsigned int checked = 0; checked < pool->slabs_per_area;) {
            unsigned int slot = base + index;
            dma_addr_t addr = dma_addr_t(tbl_dma_addr + (dma_addr_t(slot) << IO_TLB_SHIFT));
            // A misaligned slot moves the search by one until it meets an aligned one; from there
            // the stride skips slots that cannot fit. An orig_addr of zero waives the match with
            // the original's bits.
            if ((addr & alloc_align_mask) || (orig_addr && ((addr ^ orig_addr) & iotlb_align_mask))) {
                index = index + 1 == pool->slabs_per_area ? 0 : index + 1;
                checked++;
                continue;
            }
            // The run must stay inside one boundary window and be wholly free. With 32-slot
            // windows, 3 slots from position 30 would reach 33 and are refused.
            if (((tbl_slots + slot) % max_slots) + nslots <= max_slots && pool->slots[slot].free_run >= nslots) {
                slot_index = long(slot);
                break;
            }
            index += stride;
            if (index >= pool->slabs_per_area)
                index = 0;
            checked += stride;
        }
        if (slot_index < 0)
            return -1;
        // size includes the caller's offset; its part below one slot is taken out, so that
        // alloc_size counts the data left from each slot on. For 3000 bytes at offset 512, size is
        // 3512 and the two slots record 3000 and 952.
        unsigned int kept = unsigned(orig_addr & dev_min_align_mask(dev) & (IO_TLB_SIZE - 1));
        for (unsigned int k = 0; k < nslots; k++) {
            // Zero marks the slot as used, which is also what stops the backward walks over free
            // runs.
            pool->slots[slot_index + k].free_run = 0;
            pool->slots[slot_index + k].alloc_size = u32(size - kept - (size_t(k) << IO_TLB_SHIFT));
        }
        // The run that ended at the taken block now ends before it.
        u16 count = 0;
        // Taking slots 10 and 11 of an empty segment gives slot 9 a run of 1, slot 8 a run of 2
        // and slot 0 a run of 10. The walk stops at a used slot or at the previous segment's last
        // one.
        for (long i = slot_index - 1; i >= 0 && slot_in_segment(i) != IO_TLB_SEGSIZE - 1 && pool->slots[i].free_run;
             i--)
            pool->slots[i].free_run = ++count;
        unsigned int next = index + nslots;
        area->next_index = next >= pool->slabs_per_area ? 0 : next;
        area->used += nslots;
    }
    inc_used_and_hiwater(dev->bounce_mem, nslots);
    return slot_index;
}

// Frees a whole mapping from its bounce address, which must be the one the mapping returned and
// not one further into the buffer, because the size is read from that slot's record.
void swiotlb_release_slots(device* dev, phys_addr_t tlb_addr)
{
    bounce_mem* mem = dev->bounce_mem;
    bounce_pool* pool = &mem->pool;
    unsigned int offset = unsigned(tlb_addr & dev_min_align_mask(dev) & (IO_TLB_SIZE - 1));
    long index = long((tlb_addr - offset - pool->start) >> IO_TLB_SHIFT);
    // Steps back over the lead-in slots, which belong to the same allocation. The alloc_size of
    // the first of them covers the whole block, so adding the offset back gives the slot count
    // that was taken.
    index -= pool->slots[index].pad_slots;
    unsigned int nslots = unsigned(DIV_ROUND_UP(pool->slots[index].alloc_size + offset, IO_TLB_SIZE));
    unsigned int aindex = unsigned(index) / pool->slabs_per_area;
    BUG_ON(aindex >= pool->nareas);
    bounce_area* area = pool->areas + aindex;

    unsigned long flags = local_irq_save();
    u16 count = 0;
    // A free run after the block is joined if it lies in the same segment. Freeing slots 10 and 11
    // with slot 12 at 116 gives 117 and 118, and the walk below brings slot 0 back to 128. A block
    // that ends its segment starts from zero.
    if (unsigned(index) + nslots < ALIGN(unsigned(index) + 1, IO_TLB_SEGSIZE))
        count = pool->slots[index + nslots].free_run;
    for (long i = index + long(nslots) - 1; i >= index; i--) {
        pool->slots[i].free_run = ++count;
        pool->slots[i].orig_addr = INVALID_PHYS_ADDR;
        pool->slots[i].alloc_size = 0;
        pool->slots[i].pad_slots = 0;
    }
    // The free run before the block now reaches across it.
    for (long i = index - 1; i >= 0 && slot_in_segment(i) != IO_TLB_SEGSIZE - 1 && pool->slots[i].free_run; i--)
        pool->slots[i].free_run = ++count;
    area->used -= nslots;
    local_irq_restore(flags);
    atomic_sub(int(nslots), &mem->used_slots);
}

// Copies between the original buffer and its slots: into the slots for
// DMADIR_TO_DEVICE, out of them otherwise.
void swiotlb_bounce(device* dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir)
{
    bounce_pool* pool = &dev->bounce_mem->pool;
    // The address may lie in the middle of a mapping, as in a partial sync; each mapped slot has
    // its own orig_addr and remaining size, so no search for the first slot is needed.
    auto index = unsigned((tlb_addr - pool->start) >> IO_TLB_SHIFT);
    phys_addr_t orig_addr = pool->slots[index].orig_addr;
    if (orig_addr == INVALID_PHYS_ADDR)
        return;
    size_t alloc_size = pool->slots[index].alloc_size;
    unsigned int tlb_offset = unsigned(tlb_addr & (IO_TLB_SIZE - 1));
    unsigned int orig_offset = unsigned(orig_addr & dev_min_align_mask(dev) & (IO_TLB_SIZE - 1));
    if (tlb_offset < orig_offset) {
        WARN_ONCE(1, "%s %s: Access before mapping start detected. orig offset %u, requested offset %u.\n",
                  dev_driver_string(dev), dev_name(dev), orig_offset, tlb_offset);
        return;
    }
    tlb_offset -= orig_offset;
    if (tlb_offset > alloc_size) {
        WARN_ONCE(1, "%s %s: Buffer overflow detected. Allocation size: %zu. Mapping size: %zu+%u.\n",
                  dev_driver_string(dev), dev_name(dev), alloc_size, size, tlb_offset);
        return;
    }
    orig_addr += tlb_offset;
    alloc_size -= tlb_offset;
    // The copy is cut to what the mapping still holds: 2500 bytes asked for at offset 1000 of 3000
    // become 2000.
    if (size > alloc_size) {
        WARN_ONCE(1, "%s %s: Buffer overflow detected. Allocation size: %zu. Mapping size: %zu.\n",
                  dev_driver_string(dev), dev_name(dev), alloc_size, size);
        size = alloc_size;
    }
    char* vaddr = static_cast<char*>(pool->cpu_base) + (tlb_addr - pool->start);
    if (dir == DMADIR_TO_DEVICE)
        memcpy(vaddr, __va(orig_addr), size);
    else
        memcpy(__va(orig_addr), vaddr, size);
}

}  // namespace

// Reads "slots,areas,word", where each part may be left out: "force" alone falls through both
// number checks, and "4096,force" skips the area count. An unknown word is ignored.
int setup_io_tlb_npages(char* str)
{
    // A bare "swiotlb" has nothing to set; the option is still accepted.
    if (!str)
        return 0;
    // The numbers are read in 64 bits before they are bounded, so that no
    // large one wraps to a small pool.
    if (isdigit(*str)) {
        // Base 0 accepts hexadecimal and octal too, and str moves on to the first character after
        // the number.
        unsigned long long nslabs = simple_strtoull(str, &str, 0);
        unsigned long bounded = nslabs < IO_TLB_MAX_SLABS ? static_cast<unsigned long>(nslabs) : IO_TLB_MAX_SLABS;
        // Rounded up to whole segments: 1000 slots become 1024. The upper bound is itself a
        // multiple of 128, so the rounding cannot pass it.
        default_nslabs = ALIGN(bounded, IO_TLB_SEGSIZE);
    }
    if (*str == ',')
        ++str;
    if (isdigit(*str)) {
        unsigned long long nareas = simple_strtoull(str, &str, 0);
        swiotlb_adjust_nareas(unsigned(nareas < IO_TLB_MAX_AREAS ? nareas : IO_TLB_MAX_AREAS));
    }
    if (*str == ',')
        ++str;
    if (!strcmp(str, "force"))
        bounce_forced = true;
    else if (!strcmp(str, "noforce"))
        bounce_disabled = true;
    return 0;
}
early_param("swiotlb", setup_io_tlb_npages);

void swiotlb_adjust_size(unsigned long size)
{
    // A size that was already changed, by the boot option or by the rounding for areas, wins over
    // the platform's request.
    if (default_nslabs != IO_TLB_DEFAULT_NSLABS)
        return;
    unsigned long nslabs = DIV_ROUND_UP(size, IO_TLB_SIZE);
    // At most 2^20 slots, so the shift back to bytes gives at most 2^31, which fits 32 bits.
    if (nslabs > IO_TLB_MAX_SLABS)
        nslabs = IO_TLB_MAX_SLABS;
    size = nslabs << IO_TLB_SHIFT;
    default_nslabs = ALIGN(nslabs, IO_TLB_SEGSIZE);
    if (round_up_default_nslabs())
        size = default_nslabs << IO_TLB_SHIFT;
    pr_info("software IO TLB: SWIOTLB bounce buffer size adjusted to %luMB\n", size >> 20);
}

void swiotlb_update_mem_attributes() {}

void swiotlb_print_info()
{
    bounce_mem* mem = &default_bounce_mem;
    if (!mem->nslabs) {
        pr_warn("software IO TLB: No low mem\n");
        return;
    }
    // The end address is exclusive. The largest pool is 2^31 bytes, so the narrowing to 32 bits
    // loses nothing.
    pr_info("software IO TLB: mapped [mem %pa-%pa] (%luMB)\n", &mem->pool.start, &mem->pool.end,
            static_cast<unsigned long>(u32(mem->nslabs << IO_TLB_SHIFT) >> 20));
}

// Makes the default pool from boot memory, so it must run while memblock still hands out memory.
// remap may be null; otherwise it prepares the buffer, and a negative result counts as a failed
// allocation.
void swiotlb_init_remap(bool limit_exists, unsigned int flags, int (*remap)(void* tlb, unsigned long nslabs))
{
    bounce_mem* mem = &default_bounce_mem;
    if (!limit_exists && !bounce_forced)
        return;
    // "noforce" prevents the pool even when the platform has memory beyond the limit.
    if (bounce_disabled)
        return;
    mem->force_bounce = bounce_forced || (flags & BOUNCE_INIT_FORCE);
    // Must come before default_nslabs is read below, as settling the area count may round it up.
    if (!default_nareas)
        swiotlb_adjust_nareas(1);
    unsigned int nareas = default_nareas;
    unsigned long nslabs = default_nslabs;
    // No slabs ("swiotlb=0" after an area count) is no pool, and no area.
    if (!nslabs)
        return;
    // Each area needs at least one full segment: 512 slots can serve 4 areas, so a wish for 8 is
    // cut to 4.
    if (nslabs < IO_TLB_SEGSIZE * nareas)
        nareas = unsigned(nslabs / IO_TLB_SEGSIZE);

    void* tlb;
    size_t bytes;
    for (;;) {
        // The buffer must be reachable through the linear map, so boot
        // memory's accessible limit bounds it in every case.
        bytes = PAGE_ALIGN(nslabs << IO_TLB_SHIFT);
        tlb = memblock_alloc_try_nid(bytes, PAGE_SIZE, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
        if (!tlb) {
            pr_warn("software IO TLB: %s: Failed to allocate %zu bytes tlb structure\n", "swiotlb_memblock_alloc",
                    bytes);
        } else if (remap && remap(tlb, nslabs) < 0) {
            // The buffer goes back before the retry, which then asks for half the size, just as
            // after a failed allocation.
            memblock_free(tlb, bytes);
            pr_warn("software IO TLB: %s: Failed to remap %zu bytes\n", "swiotlb_memblock_alloc", bytes);
            tlb = nullptr;
        }
        if (tlb)
            break;
        if (nslabs <= IO_TLB_MIN_SLABS)
            return;
        // Halved until an attempt succeeds or the minimum has failed, with the area count
        // shrinking along: 1024 slots in 8 areas become 512 in 4.
        nslabs = ALIGN(nslabs >> 1, IO_TLB_SEGSIZE);
        if (nslabs < IO_TLB_SEGSIZE * nareas)
            nareas = unsigned(nslabs / IO_TLB_SEGSIZE);
    }
    if (default_nslabs != nslabs) {
        pr_info("software IO TLB: SWIOTLB bounce buffer size adjusted %lu -> %lu slabs\n", default_nslabs, nslabs);
        default_nslabs = nslabs;
    }
    size_t alloc_size = PAGE_ALIGN(nslabs * sizeof(bounce_slot));
    mem->pool.slots = static_cast<bounce_slot*>(memblock_alloc(alloc_size, PAGE_SIZE));
    // A failure here gives the buffer (and the slot array) back, so that
    // no boot memory stays reserved for a pool that does not exist.
    if (!mem->pool.slots) {
        pr_warn("software IO TLB: %s: Failed to allocate %zu bytes align=0x%lx\n", "swiotlb_init_remap", alloc_size,
                PAGE_SIZE);
        memblock_free(tlb, bytes);
        return;
    }
    mem->pool.areas = static_cast<bounce_area*>(memblock_alloc(nareas * sizeof(bounce_area), 32));
    if (!mem->pool.areas) {
        pr_warn("software IO TLB: %s: Failed to allocate mem->areas.\n", "swiotlb_init_remap");
        memblock_free(mem->pool.slots, alloc_size);
        mem->pool.slots = nullptr;
        memblock_free(tlb, bytes);
        return;
    }
    swiotlb_init_io_tlb_pool(&mem->pool, __pa(tlb), nslabs, false, nareas);
    // Set once the pool is complete: a nonzero count is how the mapping, printing, teardown and
    // debugfs code tell that a pool exists.
    mem->nslabs = nslabs;
    if (flags & BOUNCE_INIT_VERBOSE)
        swiotlb_print_info();
}

void swiotlb_init(bool limit_exists, unsigned int flags) { swiotlb_init_remap(limit_exists, flags, nullptr); }

// Gives the pool back when it turns out not to be needed; a forced pool stays. No mapping may be
// live, since the slot records go with the buffer.
void swiotlb_exit()
{
    bounce_mem* mem = &default_bounce_mem;
    if (bounce_forced || !mem->nslabs)
        return;
    pr_info("software IO TLB: tearing down default memory pool\n");
    bounce_pool* pool = &mem->pool;
    // Both sizes are recomputed with the same rounding as at allocation, and must stay in step
    // with swiotlb_init_remap.
    size_t tbl_size = PAGE_ALIGN(pool->end - pool->start);
    size_t slots_size = PAGE_ALIGN(pool->nslabs * sizeof(bounce_slot));
    if (pool->page_allocated) {
        kfree(pool->areas);
        // The page allocator frees by order, so the page count is rounded up to a power of two: 3
        // pages are order 2.
        free_pages(reinterpret_cast<unsigned long>(pool->cpu_base), unsigned(order_base_2(tbl_size >> PAGE_SHIFT)));
        free_pages(reinterpret_cast<unsigned long>(pool->slots), unsigned(order_base_2(slots_size >> PAGE_SHIFT)));
    } else {
        memblock_free_late(__pa(pool->areas), pool->nareas * sizeof(bounce_area));
        memblock_free_late(pool->start, tbl_size);
        memblock_free_late(__pa(pool->slots), slots_size);
    }
    *pool = {};
    // Devices keep their pointer to this record, so the zero count is what makes later mappings
    // fail cleanly.
    mem->nslabs = 0;
}

// All devices share the one record, and the pointer is set whether or not a pool exists.
void swiotlb_dev_init(device* dev) { dev->bounce_mem = &default_bounce_mem; }

// Returns the bounce address of the data, or INVALID_PHYS_ADDR when there is no pool, the sizes
// disagree or no run is free. alloc_size may exceed mapping_size; just mapping_size bytes are
// copied in.
phys_addr_t swiotlb_tbl_map_single(device* dev, phys_addr_t orig_addr, size_t mapping_size, size_t alloc_size,
                                   unsigned int alloc_align_mask, dma_data_direction, unsigned long attrs)
{
    bounce_mem* mem = dev->bounce_mem;
    if (!mem || !mem->nslabs) {
        static constinit ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};
        if (__ratelimit(&rs))
            dev_warn(dev, "Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA bounce buffer\n");
        return INVALID_PHYS_ADDR;
    }
    if (mapping_size > alloc_size) {
        static bool warned;
        if (!warned) {
            warned = true;
            dev_warn(dev, "Invalid sizes (mapping: %zd bytes, alloc: %zd bytes)\n", ssize_t(mapping_size),
                     ssize_t(alloc_size));
        }
        return INVALID_PHYS_ADDR;
    }
    bounce_pool* pool = &mem->pool;
    // How far into the aligned block the data must start to keep the original's low bits. With
    // both masks 4095 and an address ending in 0xa00, this is 2560; with no allocation alignment
    // it is 512, and the search matches the higher bit by its choice of slot.
    unsigned int offset = unsigned(orig_addr & (alloc_align_mask | (IO_TLB_SIZE - 1)) & dev_min_align_mask(dev));
    size_t size = alloc_size + offset;
    long index = -1;
    for (unsigned int i = 0; i < pool->nareas && index < 0; i++)
        index = swiotlb_search_pool_area(dev, pool, i, orig_addr, size, alloc_align_mask);
    if (index < 0) {
        if (!(attrs & DMAATTR_NO_WARN)) {
            static constinit ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL,
                                             .burst = DEFAULT_RATELIMIT_BURST};
            if (__ratelimit(&rs))
                dev_warn(dev, "swiotlb buffer is full (sz: %zd bytes), total %lu (slots), used %lu (slots)\n",
                         ssize_t(alloc_size), mem->nslabs, static_cast<unsigned long>(atomic_read(&mem->used_slots)));
        }
        return INVALID_PHYS_ADDR;
    }
    // Whole lead-in slots the alignment asks for go in front of the mapping.
    unsigned int lead = offset >> IO_TLB_SHIFT;
    // An offset of 2560 splits into one lead-in slot and 512 bytes. The index moves past the
    // lead-in, and pad_slots lets the release find the true start.
    offset &= IO_TLB_SIZE - 1;
    index += lead;
    pool->slots[index].pad_slots = u16(lead);
    unsigned long n = DIV_ROUND_UP(alloc_size + offset, IO_TLB_SIZE);
    // Has to precede the copy below, which looks up the original address in the slot. Each slot
    // gets its own, 2048 bytes apart, so that a sync can start in any of them.
    for (unsigned long k = 0; k < n; k++)
        pool->slots[index + long(k)].orig_addr = orig_addr + phys_addr_t(k << IO_TLB_SHIFT);
    phys_addr_t tlb_addr = pool->start + (phys_addr_t(index) << IO_TLB_SHIFT) + offset;
    // Copied in for every direction: a device that writes only part of the
    // buffer must not expose the pool's stale contents on the way back.
    swiotlb_bounce(dev, tlb_addr, mapping_size, DMADIR_TO_DEVICE);
    return tlb_addr;
}

void swiotlb_tbl_unmap_single(device* dev, phys_addr_t tlb_addr, size_t mapping_size, dma_data_direction dir,
                              unsigned long attrs)
{
    // Copied back just when the device may have written and the caller has not opted out. The
    // slots are released in either case.
    if (!(attrs & DMAATTR_SKIP_CPU_SYNC) && (dir == DMADIR_BIDIRECTIONAL || dir == DMADIR_FROM_DEVICE))
        swiotlb_bounce(dev, tlb_addr, mapping_size, DMADIR_FROM_DEVICE);
    swiotlb_release_slots(dev, tlb_addr);
}

void swiotlb_sync_single_for_device(device* dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir)
{
    // Data goes to the slots if the device will read it; for DMADIR_FROM_DEVICE there is nothing
    // to hand over, and another direction is a caller's bug.
    if (dir == DMADIR_TO_DEVICE || dir == DMADIR_BIDIRECTIONAL)
        swiotlb_bounce(dev, tlb_addr, size, DMADIR_TO_DEVICE);
    else
        BUG_ON(dir != DMADIR_FROM_DEVICE);
}

void swiotlb_sync_single_for_cpu(device* dev, phys_addr_t tlb_addr, size_t size, dma_data_direction dir)
{
    // The mirror of the sync for the device: what the device may have written is brought to the
    // original buffer.
    if (dir == DMADIR_FROM_DEVICE || dir == DMADIR_BIDIRECTIONAL)
        swiotlb_bounce(dev, tlb_addr, size, DMADIR_FROM_DEVICE);
    else
        BUG_ON(dir != DMADIR_TO_DEVICE);
}

dma_addr_t swiotlb_map(device* dev, phys_addr_t phys, size_t size, dma_data_direction dir, unsigned long attrs)
{
    phys_addr_t swiotlb_addr = swiotlb_tbl_map_single(dev, phys, size, size, 0, dir, attrs);
    if (swiotlb_addr == INVALID_PHYS_ADDR)
        return DMA_ADDR_INVALID;
    dma_addr_t dma_addr = phys_to_dma(dev, swiotlb_addr);
    // The pool itself can lie beyond the device's mask or bus limit. The slots are then given back
    // without copying, as the device has written nothing.
    if (!dma_capable(dev, dma_addr, size, true)) {
        swiotlb_tbl_unmap_single(dev, swiotlb_addr, size, dir, attrs | DMAATTR_SKIP_CPU_SYNC);
        WARN_ONCE(1, "%s %s: swiotlb addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", dev_driver_string(dev),
                  dev_name(dev), &dma_addr, size, static_cast<unsigned long long>(*dev->dma_mask),
                  static_cast<unsigned long long>(dev->bus_limit));
        return DMA_ADDR_INVALID;
    }
    return dma_addr;
}

// A run cannot leave its segment, so 128 slots of 2048 bytes, 262144 in all, are the ceiling.
// Alignment may use up some of that at the front: a mask of 4095 reserves 4096 and leaves 258048.
size_t swiotlb_max_mapping_size(device* dev)
{
    unsigned int min_align_mask = dev_min_align_mask(dev);
    size_t min_align = min_align_mask ? ALIGN(min_align_mask, IO_TLB_SIZE) : 0;
    return size_t(IO_TLB_SIZE) * IO_TLB_SEGSIZE - min_align;
}

namespace {

int io_tlb_used_get(void* data, u64* val)
{
    *val = u64(atomic_read(&static_cast<bounce_mem*>(data)->used_slots));
    return 0;
}

int io_tlb_hiwater_get(void* data, u64* val)
{
    *val = static_cast<bounce_mem*>(data)->used_hiwater;
    return 0;
}

// Only a reset to 0 is accepted.
int io_tlb_hiwater_set(void* data, u64 val)
{
    if (val != 0)
        return -EINVAL;
    static_cast<bounce_mem*>(data)->used_hiwater = 0;
    return 0;
}

// Without a setter the used count can just be read; the high-water mark also takes a write.
DEFINE_DEBUGFS_ATTRIBUTE(fops_io_tlb_used, io_tlb_used_get, nullptr, "%llu\n");
DEFINE_DEBUGFS_ATTRIBUTE(fops_io_tlb_hiwater, io_tlb_hiwater_get, io_tlb_hiwater_set, "%llu\n");

}  // namespace

int swiotlb_create_default_debugfs()
{
    bounce_mem* mem = &default_bounce_mem;
    // Only the high-water mark restarts: the count of used slots stays
    // exact, as mappings made before this step are released after it.
    mem->used_hiwater = 0;
    mem->debugfs_dir = debugfs_create_dir("swiotlb", nullptr);
    // Without a pool the directory stays empty. The files point straight into the static record,
    // so they show current values.
    if (mem->nslabs) {
        debugfs_create_ulong("io_tlb_nslabs", 0400, mem->debugfs_dir, &mem->nslabs);
        debugfs_create_file("io_tlb_used", 0400, mem->debugfs_dir, mem, &fops_io_tlb_used);
        debugfs_create_file("io_tlb_used_hiwater", 0600, mem->debugfs_dir, mem, &fops_io_tlb_hiwater);
    }
    return 0;
}
late_initcall(swiotlb_create_default_debugfs);

}  // namespace orvek
