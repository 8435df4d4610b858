// The boot-time memory block allocator. Two sorted arrays of physical ranges
// describe what exists ("memory") and what is taken ("reserved"); free memory
// is their difference. Allocations search it from the top of memory down (or
// from the bottom up when asked) and reserve what they take.
#include <orvek/bug.h>
#include <orvek/debugfs.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// These fixed arrays let ranges be recorded before any allocator exists. They are
// constant-initialised, so they are valid before any run-time initialisation. Growth may later
// replace them, and memblock_double_array compares against their addresses so that it does not
// free them.
constinit memblock_region memory_init_regions[INIT_MEMBLOCK_REGIONS] = {};
constinit memblock_region reserved_init_regions[INIT_MEMBLOCK_REGIONS] = {};
// Tells whether the current region array came from kmalloc. It decides whether the array is
// released by kfree or memblock_free the next time it grows.
bool memory_in_slab;
bool reserved_in_slab;
// The largest exclusive end a range may have. Ends are capped here, so base + size does not wrap
// in 32 bits, and the byte at 0xffffffff itself stays outside every capped range.
constexpr phys_addr_t PHYS_MAX = 0xffffffffu;

}  // namespace

// Both arrays start with count 1 and one zero-sized placeholder region, so regions[0] can be read
// even when nothing is registered. Code that walks the arrays has to treat size 0 as "empty".
constinit memblock_state memblock = {
    .search_upward = false,
    .alloc_limit = MEMBLOCK_ALLOC_ANYWHERE,
    .memory = {.count = 1, .capacity = INIT_MEMBLOCK_REGIONS, .total_size = 0, .regions = memory_init_regions,
               .name = "memory"},
    .reserved = {.count = 1, .capacity = INIT_MEMBLOCK_REGIONS, .total_size = 0, .regions = reserved_init_regions,
                 .name = "reserved"},
};
// Stays false until memblock_allow_resize. Before that, an array that runs out of room makes the
// add or remove fail with -ENOMEM.
bool can_resize;
bool memblock_debug;

// The arguments are evaluated only while memblock_debug is set, so they must have no side effects
// the caller relies on.
#define memblock_dbg(fmt, ...)                   \
    do {                                         \
        if (memblock_debug)                      \
            pr_info(fmt, ##__VA_ARGS__);         \
    } while (0)

namespace {

// Trims *size so that base + *size is at most PHYS_MAX, and returns the new size. Base 0xfffff000
// with size 0x2000 becomes size 0xfff, ending at 0xffffffff.
inline phys_addr_t cap_size(phys_addr_t base, phys_addr_t* size)
{
    return *size = min(*size, PHYS_MAX - base);
}

inline phys_addr_t region_end(const memblock_region* r) { return r->base + r->size; }

bool &in_slab_flag(memblock_array* type) { return type == &memblock.memory ? memory_in_slab : reserved_in_slab; }

// Closes the hole by moving the later regions down, so indexes above r change. Callers that remove
// several regions therefore go from the highest index to the lowest.
void memblock_remove_region(memblock_array* type, unsigned long r)
{
    type->total_size -= type->regions[r].size;
    memmove(&type->regions[r], &type->regions[r + 1], (type->count - (r + 1)) * sizeof(type->regions[r]));
    type->count--;
    // The last region is gone, so the zero-sized placeholder is put back and count returns to 1.
    // Readers of regions[0] and regions[count - 1] depend on this.
    if (type->count == 0) {
        WARN_ON(type->total_size != 0);
        type->count = 1;
        type->regions[0] = {0, 0, 0};
    }
}

// Declared ahead because growing an array looks for free memory with the same search that serves
// allocations.
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                               int nid, unsigned long flags);

// Moves the array to storage twice as large and returns 0, or -1 with the old array still in use.
// new_area is the range the caller is about to add. Pointers into type->regions are stale after a
// success, so callers must fetch them again.
int memblock_double_array(memblock_array* type, phys_addr_t new_area_start, phys_addr_t new_area_size)
{
    if (!can_resize)
        return -1;
    unsigned long old_size = type->capacity * sizeof(memblock_region);
    unsigned long new_size = old_size << 1;
    // Outside slab, whole pages are reserved for the array. The later release rounds its size the
    // same way, so both cover the same range.
    phys_addr_t alloc_size = PAGE_ALIGN(new_size);
    memblock_region* new_array;
    phys_addr_t addr = 0;
    bool use_slab = slab_is_available();
    if (use_slab) {
        new_array = static_cast<memblock_region*>(kmalloc(new_size, GFP_KERNEL));
        addr = new_array ? __pa(new_array) : 0;
    } else {
        // Only a pending reservation has to be avoided: it is not in the reserved array yet, so
        // the search would see it as free. Growing the memory array has no such range, and the
        // window then starts at 0.
        if (type != &memblock.reserved) {
            new_area_start = new_area_size = 0;
        }
        // Look above the pending range first. If that fails, the second search takes the part
        // below it, so the new array cannot land on memory the caller is about to reserve.
        addr = memblock_find_in_range_node(alloc_size, PAGE_SIZE, new_area_start + new_area_size, memblock.alloc_limit,
                                  NUMA_NO_NODE, MEMBLOCK_NONE);
        if (!addr && new_area_size)
            addr = memblock_find_in_range_node(alloc_size, PAGE_SIZE, 0, min(new_area_start, memblock.alloc_limit),
                                      NUMA_NO_NODE, MEMBLOCK_NONE);
        new_array = addr ? static_cast<memblock_region*>(__va(addr)) : nullptr;
    }
    // Zero can stand for failure because the search does not start below PAGE_SIZE.
    if (!addr) {
        pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name, long(type->capacity),
               long(type->capacity * 2));
        return -1;
    }
    phys_addr_t new_end = addr + new_size - 1;
    memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name, long(type->capacity * 2), &addr, &new_end);
    memcpy(new_array, type->regions, old_size);
    // capacity still holds the old value here, so this clears exactly the upper half. Doubling it
    // earlier would make the memset start beyond the new array.
    memset(new_array + type->capacity, 0, old_size);
    memblock_region* old_array = type->regions;
    type->regions = new_array;
    type->capacity <<= 1;
    // A reference to the flag, which still describes the old array at this point. It must be
    // tested before it is overwritten for the new one.
    bool& in_slab = in_slab_flag(type);
    if (in_slab)
        kfree(old_array);
    else if (old_array != memory_init_regions && old_array != reserved_init_regions)
        memblock_free(old_array, PAGE_ALIGN(old_size));  // as much as was reserved for it
    in_slab = use_slab;
    // Done last, because recording the new array may need a free slot in the reserved array, which
    // may be the very one just enlarged. Slab memory needs no entry here.
    if (!use_slab)
        BUG_ON(memblock_reserve(addr, alloc_size));
    return 0;
}

// Joins neighbours that touch and have equal flags, for the regions from start_rgn up to but
// excluding end_rgn and the ones just outside them. total_size stays as it is, since bytes only
// move between entries.
void memblock_merge_regions(memblock_array* type, unsigned long start_rgn, unsigned long end_rgn)
{
    // Step back one region so the first changed one can join its lower neighbour. Each step
    // compares i with i + 1, so end_rgn is limited to the last index that has a successor.
    unsigned long i = start_rgn ? start_rgn - 1 : 0;
    end_rgn = min(end_rgn, type->count - 1);
    while (i < end_rgn) {
        memblock_region* self = &type->regions[i];
        memblock_region* next = &type->regions[i + 1];
        if (region_end(self) != next->base || self->flags != next->flags) {
            // Regions must be sorted and disjoint. An overlap here means the array is already
            // corrupt.
            BUG_ON(region_end(self) > next->base);
            i++;
            continue;
        }
        // i does not advance after a join, so the grown region can absorb the next one too.
        // [0x1000,0x2000), [0x2000,0x3000) and [0x3000,0x4000) with equal flags end as one region.
        self->size += next->size;
        memmove(next, next + 1, (type->count - (i + 2)) * sizeof(*next));
        type->count--;
        end_rgn--;
    }
}

// Opens a slot at idx by moving that region and all later ones up by one. The caller must have
// made room and must choose an idx that keeps the array sorted. No merging happens here.
void memblock_insert_region(memblock_array* type, unsigned long idx, phys_addr_t base, phys_addr_t size,
                            unsigned long flags)
{
    BUG_ON(type->count >= type->capacity);
    memblock_region* rgn = &type->regions[idx];
    memmove(rgn + 1, rgn, (type->count - idx) * sizeof(*rgn));
    *rgn = {base, size, flags};
    type->count++;
    type->total_size += size;
}

// Adds only the parts of the range that no region covers yet, so adding a range twice is harmless
// and covered parts keep their old flags. With [0x2000,0x3000) present, adding [0x1000,0x4000)
// with the same flags inserts [0x1000,0x2000) and [0x3000,0x4000), and the merge then leaves a
// single region.
int memblock_add_range(memblock_array* type, phys_addr_t base, phys_addr_t size, unsigned long flags)
{
    if (!cap_size(base, &size))
        return 0;
    phys_addr_t end = base + size;
    // Only the placeholder is present, so it is overwritten rather than kept beside the new
    // region.
    if (type->regions[0].size == 0) {
        WARN_ON(type->count != 1 || type->total_size);
        type->regions[0] = {base, size, flags};
        type->total_size = size;
        return 0;
    }
    // First pass counts the uncovered pieces when room may be short; the
    // second inserts them.
    bool insert = type->count * 2 + 1 <= type->capacity;
    unsigned long start_rgn = 0, end_rgn = 0;
    for (;;) {
        unsigned long nr_new = 0;
        phys_addr_t b = base;
        unsigned long idx;
        for (idx = 0; idx < type->count; ++idx) {
            memblock_region* rgn = &type->regions[idx];
            // Copied because, after an insertion, rgn points at the new piece and no longer at the
            // region being compared.
            phys_addr_t rbase = rgn->base, rend = region_end(rgn);
            if (rbase >= end)
                break;
            if (rend <= b)
                continue;
            // There is a gap below this region. b is the start of what is still unhandled, so the
            // missing piece is [b, rbase).
            if (rbase > b) {
                WARN_ON(flags != rgn->flags);
                nr_new++;
                if (insert) {
                    if (start_rgn == 0 && nr_new == 1)
                        start_rgn = idx;
                    end_rgn = idx + 1;
                    // The insertion moves the compared region up one slot. idx++ follows it, and
                    // the loop's own increment then steps past it.
                    memblock_insert_region(type, idx++, b, rbase - b, flags);
                }
            }
            b = min(rend, end);
        }
        // What remains lies above the last overlapping region, or is the whole range when nothing
        // overlapped.
        if (b < end) {
            nr_new++;
            if (insert) {
                if (nr_new == 1)
                    start_rgn = idx;
                end_rgn = idx + 1;
                memblock_insert_region(type, idx, b, end - b, flags);
            }
        }
        if (!nr_new)
            return 0;
        if (insert) {
            memblock_merge_regions(type, start_rgn, end_rgn);
            return 0;
        }
        // The test is repeated after each doubling because growing the reserved array can add a
        // region for its own storage. The scan then starts afresh, since indexes and regions may
        // have changed.
        while (type->count + nr_new > type->capacity)
            if (memblock_double_array(type, base, size) < 0)
                return -ENOMEM;
        insert = true;
    }
}

// Splits regions at both edges of the range so that it is covered by whole regions, whose indexes
// are returned as [*start_rgn, *end_rgn). Both are 0 if nothing overlaps. Isolating
// [0x2000,0x3000) in [0x1000,0x5000) gives three regions and returns 1 and 2.
int memblock_isolate_range(memblock_array* type, phys_addr_t base, phys_addr_t size, unsigned long* start_rgn,
                           unsigned long* end_rgn)
{
    *start_rgn = *end_rgn = 0;
    if (!cap_size(base, &size))
        return 0;
    phys_addr_t end = base + size;
    // Each edge can split at most one region, so two spare slots are enough for the loop below.
    while (type->count + 2 > type->capacity)
        if (memblock_double_array(type, base, size) < 0)
            return -ENOMEM;
    for (unsigned long idx = 0; idx < type->count; ++idx) {
        memblock_region* rgn = &type->regions[idx];
        phys_addr_t rbase = rgn->base, rend = region_end(rgn);
        if (rbase >= end)
            break;
        if (rend <= base)
            continue;
        if (rbase < base) {
            // Split off the part below the range.
            rgn->base = base;
            rgn->size -= base - rbase;
            // The insertion adds these bytes back, so a split leaves total_size unchanged.
            type->total_size -= base - rbase;
            memblock_insert_region(type, idx, rbase, base - rbase, rgn->flags);
        } else if (rend > end) {
            // Split off the part above the range; look at the lower half again.
            rgn->base = end;
            rgn->size -= end - rbase;
            type->total_size -= end - rbase;
            // The lower half now sits at idx, so idx is stepped back to visit it again. At index 0
            // the unsigned value wraps and the loop's increment brings it back to 0.
            memblock_insert_region(type, idx--, rbase, end - rbase, rgn->flags);
        } else {
            // end_rgn is at least 1 once a region has been found, so 0 means this is the first.
            if (!*end_rgn)
                *start_rgn = idx;
            *end_rgn = idx + 1;
        }
    }
    return 0;
}

// Cuts the range out of the array, and parts of regions outside it survive. It can need extra
// slots for the splits, so even a removal can grow the array or fail with -ENOMEM.
int memblock_remove_range(memblock_array* type, phys_addr_t base, phys_addr_t size)
{
    unsigned long start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (unsigned long i = end_rgn; i-- > start_rgn;)
        memblock_remove_region(type, i);
    return 0;
}

// Works on the memory array only. Marking the middle of a region leaves three regions; clearing
// the same flag lets the merge join them again if their flags are then equal.
int memblock_setclr_flag(phys_addr_t base, phys_addr_t size, bool set, unsigned long flag)
{
    memblock_array* type = &memblock.memory;
    unsigned long start_rgn, end_rgn;
    int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
    if (ret)
        return ret;
    for (unsigned long i = start_rgn; i < end_rgn; ++i) {
        if (set)
            type->regions[i].flags |= flag;
        else
            type->regions[i].flags &= ~flag;
    }
    memblock_merge_regions(type, start_rgn, end_rgn);
    return 0;
}

// Filters apply to the memory array alone. MIRROR narrows the search to mirrored regions when
// requested, while NOMAP and DRIVER_MANAGED regions are left out unless requested.
bool should_skip_region(const memblock_array* type, const memblock_region* m, unsigned long flags)
{
    if (type != &memblock.memory)
        return false;
    if ((flags & MEMBLOCK_MIRROR) && !(m->flags & MEMBLOCK_MIRROR))
        return true;
    if (!(flags & MEMBLOCK_NOMAP) && (m->flags & MEMBLOCK_NOMAP))
        return true;
    if (!(flags & MEMBLOCK_DRIVER_MANAGED) && (m->flags & MEMBLOCK_DRIVER_MANAGED))
        return true;
    return false;
}

// End marker of an iteration, and also the starting cursor for the reverse walk. Other cursor
// values pack the type_a index in the low 32 bits and the type_b index in the high 32.
constexpr u64 ITER_DONE = ~0ull;

void set_range(phys_addr_t start, phys_addr_t end, phys_addr_t* out_start, phys_addr_t* out_end, int* out_nid)
{
    if (out_start)
        *out_start = start;
    if (out_end)
        *out_end = end;
    if (out_nid)
        *out_nid = 0;
}

}  // namespace

// Returns the next piece of type_a not covered by type_b and moves the cursor, which starts at 0.
// With memory [0x1000,0x9000) and reserved [0x3000,0x4000) it gives [0x1000,0x3000), then
// [0x4000,0x9000), then ITER_DONE. A null type_b yields whole regions.
void __next_mem_range(u64* idx, int, unsigned long flags, memblock_array* type_a, memblock_array* type_b,
                      phys_addr_t* out_start, phys_addr_t* out_end, int* out_nid)
{
    unsigned long idx_a = u32(*idx);
    unsigned long idx_b = u32(*idx >> 32);
    for (; idx_a < type_a->count; idx_a++) {
        memblock_region* m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base, m_end = region_end(m);
        if (!m->size || should_skip_region(type_a, m, flags))
            continue;
        if (!type_b) {
            set_range(m_start, m_end, out_start, out_end, out_nid);
            idx_a++;
            *idx = u32(idx_a) | (u64(idx_b) << 32);
            return;
        }
        // The gaps of type_b: gap i lies between region i-1 and region i.
        for (; idx_b < type_b->count + 1; idx_b++) {
            phys_addr_t r_start = idx_b ? region_end(&type_b->regions[idx_b - 1]) : 0;
            phys_addr_t r_end = idx_b < type_b->count ? type_b->regions[idx_b].base : PHYS_MAX;
            // The placeholder has base 0, which would make gap 0 empty. With nothing reserved, the
            // gap has to reach up to PHYS_MAX.
            if (idx_b < type_b->count && type_b->regions[idx_b].size == 0)
                r_end = PHYS_MAX;
            // This gap starts beyond the memory region. idx_b is kept for the next region, which
            // lies higher, so the walk does not restart.
            if (r_start >= m_end)
                break;
            if (m_start < r_end) {
                set_range(max(m_start, r_start), min(m_end, r_end), out_start, out_end, out_nid);
                // Advance whichever side ends first, because the other may still overlap its next
                // partner.
                if (m_end <= r_end)
                    idx_a++;
                else
                    idx_b++;
                *idx = u32(idx_a) | (u64(idx_b) << 32);
                return;
            }
        }
    }
    *idx = ITER_DONE;
}

// The same walk from the top down, started with ITER_DONE. In the example of the forward walk it
// gives [0x4000,0x9000) and then [0x1000,0x3000). The indexes are signed so that running below 0
// ends the loops.
void __next_mem_range_rev(u64* idx, int, unsigned long flags, memblock_array* type_a, memblock_array* type_b,
                          phys_addr_t* out_start, phys_addr_t* out_end, int* out_nid)
{
    s32 idx_a = s32(u32(*idx));
    s32 idx_b = s32(u32(*idx >> 32));
    if (*idx == ITER_DONE) {
        idx_a = s32(type_a->count) - 1;
        // Starts at the gap above the last region; count regions have count + 1 gaps.
        idx_b = type_b ? s32(type_b->count) : 0;
    }
    for (; idx_a >= 0; idx_a--) {
        memblock_region* m = &type_a->regions[idx_a];
        phys_addr_t m_start = m->base, m_end = region_end(m);
        if (!m->size || should_skip_region(type_a, m, flags))
            continue;
        if (!type_b) {
            set_range(m_start, m_end, out_start, out_end, out_nid);
            idx_a--;
            *idx = u32(idx_a) | (u64(u32(idx_b)) << 32);
            if (idx_a < 0)
                *idx = (u64(u32(idx_b)) << 32) | 0xffffffffu;
            return;
        }
        for (; idx_b >= 0; idx_b--) {
            phys_addr_t r_start = idx_b ? region_end(&type_b->regions[idx_b - 1]) : 0;
            phys_addr_t r_end = idx_b < s32(type_b->count) ? type_b->regions[idx_b].base : PHYS_MAX;
            if (idx_b < s32(type_b->count) && type_b->regions[idx_b].size == 0)
                r_end = PHYS_MAX;
            if (r_end <= m_start)
                break;
            if (m_end > r_start) {
                set_range(max(m_start, r_start), min(m_end, r_end), out_start, out_end, out_nid);
                if (m_start >= r_start)
                    idx_a--;
                else
                    idx_b--;
                *idx = u32(idx_a) | (u64(u32(idx_b)) << 32);
                // The range just found is the last, but ITER_DONE would make the caller's loop
                // drop it. This value decodes to a negative idx_a, so the next call skips the loop
                // and returns ITER_DONE.
                if (idx_a < 0)
                    *idx = ITER_DONE - 1;  // finished with a
                return;
            }
        }
    }
    *idx = ITER_DONE;
}

// Steps through memory regions as page frame ranges. *idx starts at -1, since it is incremented
// first, and is -1 again at the end.
void __next_mem_pfn_range(int* idx, int, unsigned long* out_start_pfn, unsigned long* out_end_pfn, int* out_nid)
{
    memblock_array* type = &memblock.memory;
    while (++*idx < int(type->count)) {
        memblock_region* r = &type->regions[*idx];
        if (!r->size)
            continue;
        // Rounds inwards so that only whole pages are reported. With 4 KiB pages, [0x1800,0x3800)
        // gives start 2 and end 3, which is frame 2 alone; regions without a full page are
        // skipped.
        unsigned long start = PFN_UP(r->base), end = PFN_DOWN(region_end(r));
        if (start >= end)
            continue;
        if (out_start_pfn)
            *out_start_pfn = start;
        if (out_end_pfn)
            *out_end_pfn = end;
        if (out_nid)
            *out_nid = 0;
        return;
    }
    *idx = -1;
}

namespace {

// Finds size free bytes inside [start, end) and returns their address, or 0. Nothing is reserved,
// so the caller has to do that before the next search. align must be a power of two, and the node
// argument is ignored.
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end, int,
                               unsigned long flags)
{
    if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == 1)
        end = memblock.alloc_limit;
    // The first page is not handed out, which keeps 0 free to mean "not found".
    start = max(start, phys_addr_t(PAGE_SIZE));
    end = max(start, end);
    phys_addr_t this_start, this_end;
    if (memblock.search_upward) {
        u64 i = 0;
        for (__next_mem_range(&i, 0, flags, &memblock.memory, &memblock.reserved, &this_start, &this_end, nullptr);
             i != ITER_DONE;
             __next_mem_range(&i, 0, flags, &memblock.memory, &memblock.reserved, &this_start, &this_end, nullptr)) {
            // Clamping both ends turns a range outside the window into an empty one.
            this_start = clamp(this_start, start, end);
            this_end = clamp(this_end, start, end);
            phys_addr_t cand = ALIGN(this_start, align);
            // Rounding up can pass the end of the range or wrap past the top, so the candidate is
            // checked against both ends before the subtraction.
            if (cand >= this_start && cand < this_end && this_end - cand >= size)
                return cand;
        }
        return 0;
    }
    u64 i = ITER_DONE;
    for (__next_mem_range_rev(&i, 0, flags, &memblock.memory, &memblock.reserved, &this_start, &this_end, nullptr);
         i != ITER_DONE;
         __next_mem_range_rev(&i, 0, flags, &memblock.memory, &memblock.reserved, &this_start, &this_end, nullptr)) {
        this_start = clamp(this_start, start, end);
        this_end = clamp(this_end, start, end);
        // Keeps this_end - size from going below zero.
        if (this_end < size)
            continue;
        // Takes the highest aligned address that fits. For an end of 0x9000, size 0x1800 and align
        // 0x1000, 0x7800 is rounded down to 0x7000.
        phys_addr_t cand = (this_end - size) & ~(align - 1);
        if (cand >= this_start)
            return cand;
    }
    return 0;
}

}  // namespace

phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align)
{
    return memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, MEMBLOCK_NONE);
}

int memblock_add(phys_addr_t base, phys_addr_t size)
{
    // Inclusive end, used for the debug message only.
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    return memblock_add_range(&memblock.memory, base, size, MEMBLOCK_NONE);
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    return memblock_add_range(&memblock.reserved, base, size, MEMBLOCK_NONE);
}

int memblock_remove(phys_addr_t base, phys_addr_t size) { return memblock_remove_range(&memblock.memory, base, size); }

// Makes the range available again by dropping it from the reserved array. The memory array is not
// touched.
int memblock_phys_free(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", "memblock_phys_free", &base, &end, __builtin_return_address(0));
    return memblock_remove_range(&memblock.reserved, base, size);
}

// Takes the virtual address, as returned by the memblock_alloc functions, and ignores null.
void memblock_free(void* ptr, size_t size)
{
    if (ptr)
        memblock_phys_free(__pa(ptr), phys_addr_t(size));
}

int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size) { return memblock_setclr_flag(base, size, true, MEMBLOCK_HOTPLUG); }
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size) { return memblock_setclr_flag(base, size, false, MEMBLOCK_HOTPLUG); }
int memblock_mark_nomap(phys_addr_t base, phys_addr_t size) { return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP); }
int memblock_clear_nomap(phys_addr_t base, phys_addr_t size) { return memblock_setclr_flag(base, size, false, MEMBLOCK_NOMAP); }

// The limit applies to searches that ask for accessible memory, to the memblock_alloc functions,
// and to storage for grown arrays.
void memblock_set_current_limit(phys_addr_t limit) { memblock.alloc_limit = limit; }
// Grown arrays are accessed through __va, so free memory below alloc_limit must be mapped and
// registered before this is called.
void memblock_allow_resize() { can_resize = true; }
int memblock_set_node(phys_addr_t, phys_addr_t, memblock_array*, int) { return 0; }
void memblock_set_bottom_up(bool enable) { memblock.search_upward = enable; }

phys_addr_t memblock_phys_mem_size() { return memblock.memory.total_size; }
phys_addr_t memblock_reserved_size() { return memblock.reserved.total_size; }
// The array is sorted, so the first region holds the lowest address. The result is 0 if no memory
// is registered.
phys_addr_t memblock_start_of_DRAM() { return memblock.memory.regions[0].base; }
phys_addr_t memblock_end_of_DRAM()
{
    return region_end(&memblock.memory.regions[memblock.memory.count - 1]);
}

namespace {

// Binary search that relies on sorted, disjoint regions. Returns the index of the region holding
// addr, or -1. The zero-sized placeholder matches no address.
long memblock_search(const memblock_array* type, phys_addr_t addr)
{
    unsigned long left = 0, right = type->count;
    while (left < right) {
        unsigned long mid = (left + right) / 2;
        const memblock_region* r = &type->regions[mid];
        if (addr < r->base)
            right = mid;
        else if (addr >= region_end(r))
            left = mid + 1;
        else
            return long(mid);
    }
    return -1;
}

}  // namespace

bool memblock_is_memory(phys_addr_t addr) { return memblock_search(&memblock.memory, addr) != -1; }

// True only if one region covers the whole range. Touching regions with equal flags are merged,
// but a range that crosses into a region with different flags gives false.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size)
{
    long idx = memblock_search(&memblock.memory, base);
    if (idx == -1)
        return false;
    cap_size(base, &size);
    return region_end(&memblock.memory.regions[idx]) >= base + size;
}

namespace {

// Whether [base, base + size) overlaps a region of the array.
bool memblock_overlaps_region(const memblock_array* type, phys_addr_t base, phys_addr_t size)
{
    cap_size(base, &size);
    for (unsigned long i = 0; i < type->count; ++i) {
        const memblock_region* r = &type->regions[i];
        // Ends are exclusive, so ranges that merely touch do not overlap. The size test leaves out
        // the placeholder.
        if (r->size && base < region_end(r) && r->base < base + size)
            return true;
    }
    return false;
}

}  // namespace

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
    return memblock_overlaps_region(&memblock.reserved, base, size);
}

bool memblock_has_mirror() { return false; }

// Drops memory outside [base, base + size), except NOMAP regions, which keep their entries.
// Reservations outside the range are dropped as well.
void memblock_cap_memory_range(phys_addr_t base, phys_addr_t size)
{
    if (!size)
        return;
    if (!memblock_phys_mem_size()) {
        pr_warn("%s: No memory registered yet\n", __func__);
        return;
    }
    unsigned long start_rgn, end_rgn;
    if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
        return;
    memblock_array* mem = &memblock.memory;
    // The upper part goes first, so start_rgn is still correct for the second loop. Both loops run
    // downwards because a removal shifts later regions.
    for (long i = long(mem->count) - 1; i >= long(end_rgn); --i)
        if (!(mem->regions[i].flags & MEMBLOCK_NOMAP))
            memblock_remove_region(mem, unsigned(i));
    for (long i = long(start_rgn) - 1; i >= 0; --i)
        if (!(mem->regions[i].flags & MEMBLOCK_NOMAP))
            memblock_remove_region(mem, unsigned(i));
    memblock_remove_range(&memblock.reserved, 0, base);
    phys_addr_t end = base + cap_size(base, &size);
    memblock_remove_range(&memblock.reserved, end, PHYS_MAX);
}

namespace {

// The address where the first `limit` bytes of memory end.
phys_addr_t find_max_addr(phys_addr_t limit)
{
    phys_addr_t max_addr = PHYS_MAX;
    for (unsigned long i = 0; i < memblock.memory.count; ++i) {
        const memblock_region* r = &memblock.memory.regions[i];
        if (limit <= r->size) {
            max_addr = r->base + limit;
            break;
        }
        limit -= r->size;
    }
    return max_addr;
}

}  // namespace

// Limits the amount of memory but goes through memblock_cap_memory_range, so NOMAP regions above
// the cut remain listed. A limit of 0 means no limit.
void memblock_mem_limit_remove_map(phys_addr_t limit)
{
    phys_addr_t max_addr = limit ? find_max_addr(limit) : PHYS_MAX;
    if (max_addr != PHYS_MAX)
        memblock_cap_memory_range(0, max_addr);
}

// Unlike memblock_mem_limit_remove_map, this removes everything above the cut, NOMAP regions
// included.
void memblock_enforce_memory_limit(phys_addr_t limit)
{
    phys_addr_t max_addr = limit ? find_max_addr(limit) : PHYS_MAX;
    if (max_addr == PHYS_MAX)
        return;
    memblock_remove_range(&memblock.memory, max_addr, PHYS_MAX);
    memblock_remove_range(&memblock.reserved, max_addr, PHYS_MAX);
}

// Finds a range and reserves it, returning its physical address or 0. If the reservation has to
// grow the reserved array, memblock_double_array keeps the new storage clear of the range found
// here.
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid, bool exact_nid)
{
    // An alignment of 0 would break the mask arithmetic in the search, so the caller is reported
    // by a stack trace and 32 is used instead.
    if (!align) {
        dump_stack();
        align = 32;
    }
    phys_addr_t found = memblock_find_in_range_node(size, align, start, end, nid, MEMBLOCK_NONE);
    if (found && !memblock_reserve(found, size))
        return found;
    if (nid != NUMA_NO_NODE && !exact_nid) {
        found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, MEMBLOCK_NONE);
        if (found && !memblock_reserve(found, size))
            return found;
    }
    return 0;
}

// Returns a physical address and does not clear the memory.
phys_addr_t memblock_phys_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
    memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__, (unsigned long long)size,
                 (unsigned long long)align, &start, &end, __builtin_return_address(0));
    return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

phys_addr_t memblock_phys_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid)
{
    return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

namespace {

void* memblock_alloc_internal(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                              int nid, bool exact_nid)
{
    // Once slab is running, boot-time allocation is too late. The request is still served, with a
    // one-time warning, and the result must then be released with kfree.
    if (WARN_ON_ONCE(slab_is_available()))
        return kmalloc(size, GFP_NOWAIT | __GFP_ZERO);
    if (max_addr > memblock.alloc_limit)
        max_addr = memblock.alloc_limit;
    phys_addr_t alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
    // min_addr is a preference only: if nothing fits above it, the search is repeated from the
    // bottom of memory.
    if (!alloc && min_addr)
        alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
    return alloc ? __va(alloc) : nullptr;
}

}  // namespace

// The contents are not cleared when the memory comes from memblock, so the caller must initialise
// it.
void* memblock_alloc_try_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                                 int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
                 (unsigned long long)size, (unsigned long long)align, nid, &min_addr, &max_addr,
                 __builtin_return_address(0));
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void* memblock_alloc_exact_nid_raw(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                   phys_addr_t max_addr, int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
                 (unsigned long long)size, (unsigned long long)align, nid, &min_addr, &max_addr,
                 __builtin_return_address(0));
    return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void* memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
                             int nid)
{
    memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", __func__,
                 (unsigned long long)size, (unsigned long long)align, nid, &min_addr, &max_addr,
                 __builtin_return_address(0));
    void* ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
    // Slab memory was already zeroed through __GFP_ZERO, so only memblock memory is cleared here.
    if (ptr && !slab_is_available())
        memset(ptr, 0, size);
    return ptr;
}

// ---- Hand-over to the page allocator -------------------------------------------

void memblock_free_pages(page* p, unsigned long, unsigned order) { __free_pages_core(p, order); }

namespace {

// Frees the whole pages in [start, end) in the largest naturally aligned blocks and returns their
// number. Frames 5 to 15 go out as 5 (order 0), 6 (order 1) and 8 (order 3), given that MAX_ORDER
// is at least 3, and the result is 11.
unsigned long free_memmap_range(phys_addr_t start, phys_addr_t end)
{
    // Rounding inwards keeps a page that is only partly free out of the page allocator.
    unsigned long start_pfn = PFN_UP(start);
    unsigned long end_pfn = min(PFN_DOWN(end), lowmem_end_frame ? lowmem_end_frame : max_mapnr);
    end_pfn = min(end_pfn, max_mapnr);
    if (start_pfn >= end_pfn)
        return 0;
    unsigned long count = end_pfn - start_pfn;
    while (start_pfn < end_pfn) {
        // The lowest set bit of the frame number gives its largest alignment. Frame 0 has no set
        // bit, so __ffs cannot be used on it.
        unsigned order = start_pfn ? min(MAX_ORDER, unsigned(__ffs(start_pfn))) : MAX_ORDER;
        // Shrinks the block until it fits. Order 0 does fit, since start_pfn is below end_pfn, so
        // the loop ends.
        while (start_pfn + (1ul << order) > end_pfn)
            order--;
        memblock_free_pages(pfn_to_page(start_pfn), start_pfn, order);
        start_pfn += 1ul << order;
    }
    return count;
}

}  // namespace

// Hands all free memory to the page allocator. The arrays do not record that this happened, so a
// second call would free the same pages again.
void memblock_free_all()
{
    // Managed counts become exact from here.
    for (auto& z : contig_page_data.zones)
        atomic_set(&z.managed, 0);
    // Dropping the flag everywhere also lets memory regions that differed only by it merge.
    memblock_clear_hotplug(0, PHYS_MAX);
    for (unsigned long i = 0; i < memblock.memory.count; ++i) {
        const memblock_region* r = &memblock.memory.regions[i];
        if (r->flags & MEMBLOCK_NOMAP)
            reserve_bootmem_region(r->base, region_end(r));
    }
    for (unsigned long i = 0; i < memblock.reserved.count; ++i) {
        const memblock_region* r = &memblock.reserved.regions[i];
        if (r->size)
            reserve_bootmem_region(r->base, region_end(r));
    }
    unsigned long pages = 0;
    phys_addr_t start, end;
    u64 i = 0;
    // Walks memory minus reserved. Without extra flags, NOMAP and driver-managed regions are
    // skipped, so their pages are not freed.
    for (__next_mem_range(&i, 0, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved, &start, &end, nullptr);
         i != ITER_DONE;
         __next_mem_range(&i, 0, MEMBLOCK_NONE, &memblock.memory, &memblock.reserved, &start, &end, nullptr))
        pages += free_memmap_range(start, end);
    atomic_add(int(pages), &_totalram_pages);
}

// Frees a range page by page straight to the page allocator, for use after memblock_free_all. The
// reserved array is not updated, and partial pages at either end stay unfreed.
void memblock_free_late(phys_addr_t base, phys_addr_t size)
{
    phys_addr_t end = base + size - 1;
    memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &base, &end, __builtin_return_address(0));
    unsigned long cursor = PFN_UP(base);
    unsigned long end_pfn = PFN_DOWN(base + size);
    for (; cursor < end_pfn; ++cursor) {
        memblock_free_pages(pfn_to_page(cursor), cursor, 0);
        atomic_inc(&_totalram_pages);
    }
}

// ---- Reports --------------------------------------------------------------

namespace {

void memblock_dump(const memblock_array* type)
{
    pr_info(" %s.cnt  = 0x%lx\n", type->name, type->count);
    for (unsigned long i = 0; i < type->count; ++i) {
        const memblock_region* r = &type->regions[i];
        // Local copies, because %pa takes the address of a value. The end is printed inclusive.
        phys_addr_t base = r->base, size = r->size, end = base + size - 1;
        pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, unsigned(i), &base, &end, &size, "",
                unsigned(r->flags));
    }
}

}  // namespace

void memblock_dump_all()
{
    if (!memblock_debug)
        return;
    pr_info("MEMBLOCK configuration:\n");
    pr_info(" memory size = %pa reserved size = %pa\n", &memblock.memory.total_size, &memblock.reserved.total_size);
    memblock_dump(&memblock.memory);
    memblock_dump(&memblock.reserved);
}

namespace {

// Appends to a region line while there is room.
struct memblock_show_buf {
    // The buffer belongs to the caller. len counts the characters stored, without the terminating
    // null.
    char* buf;
    size_t size;
    int len;
};

__printf(2, 3) void memblock_show_put(memblock_show_buf* out, const char* fmt, ...)
{
    if (size_t(out->len) >= out->size)
        return;
    va_list args;
    va_start(args, fmt);
    // vscnprintf returns what was actually stored, so len stays below size and later calls on a
    // full buffer add nothing.
    out->len += vscnprintf(out->buf + out->len, out->size - size_t(out->len), fmt, args);
    va_end(args);
}

// Room for the longest line: every flag bit set, each above the named ones
// printed as "UNKNOWN".
constexpr size_t MEMBLOCK_LINE_MAX = 384;

// Formats region i of the debug view, flag names and line end included.
void memblock_region_line(const memblock_region* r, unsigned long i, memblock_show_buf* out)
{
    // Indexed by bit number, so the order must match the bit positions of the MEMBLOCK_ flags.
    static const char* const flag_names[] = {"HOTPLUG", "MIRROR", "NOMAP", "DRV_MNG"};
    phys_addr_t base = r->base, end = r->base + r->size - 1;
    memblock_show_put(out, "%4d: ", int(i));
    memblock_show_put(out, "%pa..%pa ", &base, &end);
    memblock_show_put(out, "%4d ", 0);
    if (!r->flags) {
        memblock_show_put(out, "NONE\n");
        return;
    }
    bool first = true;
    // Set bits are joined by "|": flags 0x5 prints as HOTPLUG|NOMAP.
    for (unsigned bit = 0; bit < BITS_PER_LONG; ++bit) {
        if (!(r->flags & (1ul << bit)))
            continue;
        memblock_show_put(out, "%s%s", first ? "" : "|", bit < ARRAY_SIZE(flag_names) ? flag_names[bit] : "UNKNOWN");
        first = false;
    }
    memblock_show_put(out, "\n");
}

}  // namespace

// Writes the lines of all regions into buf and returns the characters stored. Output that does not
// fit is cut off, and a size of 0 writes nothing.
int memblock_debug_show(const memblock_array* type, char* buf, size_t size)
{
    memblock_show_buf out = {buf, size, 0};
    for (unsigned long i = 0; i < type->count; ++i)
        memblock_region_line(&type->regions[i], i, &out);
    return out.len;
}

namespace {

int memblock_debugfs_show(seq_file* m, void*)
{
    // This pointer is the array given to debugfs_create_file, passed on by the open handler
    // through i_private.
    const auto* type = static_cast<const memblock_array*>(m->private_);
    for (unsigned long i = 0; i < type->count; ++i) {
        // One line is built at a time, so the number of regions does not affect the stack used.
        char line[MEMBLOCK_LINE_MAX];
        memblock_show_buf out = {line, sizeof line, 0};
        memblock_region_line(&type->regions[i], i, &out);
        seq_puts(m, line);
    }
    return 0;
}

int memblock_debugfs_open(inode* ino, file* f) { return single_open(f, memblock_debugfs_show, ino->i_private); }

const file_operations memblock_debug_fops = {
    .open = memblock_debugfs_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

}  // namespace

// /sys/kernel/debug/memblock: the two arrays as they were left after boot.
int memblock_init_debugfs()
{
    dentry* root = debugfs_create_dir("memblock", nullptr);
    debugfs_create_file("memory", 0444, root, &memblock.memory, &memblock_debug_fops);
    debugfs_create_file("reserved", 0444, root, &memblock.reserved, &memblock_debug_fops);
    return 0;
}
device_initcall(memblock_init_debugfs);

int early_memblock(char* p)
{
    // Any value that contains "debug" turns the messages on. p may be null when the parameter has
    // no value.
    if (p && strstr(p, "debug"))
        memblock_debug = true;
    return 0;
}

namespace {

early_param("memblock", early_memblock);

}  // namespace

}  // namespace orvek
