// The per-CPU allocator. Memory comes in chunks of one 32 KB unit (one CPU);
// an allocation is a run of 4-byte granules in a chunk's allocation bitmap,
// and a boundary bitmap marks where each allocation starts and ends so a
// free needs only the address. Chunks sit on slot lists by their largest
// free run, so small requests go to fuller chunks first; the first chunk is
// taken from the boot-time allocator, later ones are 8 contiguous pages from
// the page allocator and are fully backed from the start.
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/panic.h>
#include <orvek/percpu_alloc.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

constexpr unsigned PCPU_MIN_ALLOC_SHIFT = 2;
constexpr unsigned PCPU_MIN_ALLOC_SIZE = 4;
constexpr unsigned PCPU_UNIT_SIZE = 32768;
constexpr unsigned PCPU_UNIT_PAGES = PCPU_UNIT_SIZE / 4096;
constexpr unsigned PCPU_MAP_BITS = PCPU_UNIT_SIZE / PCPU_MIN_ALLOC_SIZE;
constexpr unsigned PCPU_CHUNK_ORDER = 3;
constexpr unsigned PCPU_NR_SLOTS = 17;
constexpr unsigned PCPU_FREE_SLOT = 15;
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;
constexpr unsigned long PCPU_BITMAP_LONGS = PCPU_MAP_BITS / BITS_PER_LONG;

struct pcpu_chunk {
    list_head slot_link;
    int free_size;
    int best_run;        // largest free run, in granules
    int first_free_bit;
    unsigned long boundary_bits[PCPU_BITMAP_LONGS + 1];
    unsigned long unit_base;
    unsigned long alloc_bits[PCPU_BITMAP_LONGS];
    page* first_page;
    u8 fixed;
    int head_skip;
    int tail_skip;
    int page_count;
    int backed_pages;
    int empty_backed_pages;
};

pcpu_chunk* pcpu_boot_chunk;
list_head pcpu_slot[PCPU_NR_SLOTS];
int pcpu_empty_backed;
unsigned long pcpu_backed_total;
bool pcpu_atomic_miss;
bool pcpu_balance_on;
mutex pcpu_sleep_mutex;
int pcpu_warnings_left = 10;
void pcpu_balance_workfn(work_struct*);
work_struct pcpu_balance_work = {nullptr, pcpu_balance_workfn, false};

int size_to_slot(int size)
{
    if (size == int(PCPU_UNIT_SIZE))
        return PCPU_FREE_SLOT;
    return max(fls(unsigned(size)) - 3, 1);
}

int chunk_slot(const pcpu_chunk* c)
{
    int run = c->best_run * int(PCPU_MIN_ALLOC_SIZE);
    if (c->free_size < int(PCPU_MIN_ALLOC_SIZE) || !c->best_run)
        return 0;
    return size_to_slot(run);
}

// The largest free run of the map and the first free bit.
void chunk_refresh_hint(pcpu_chunk* c)
{
    int best = 0, first = -1;
    unsigned bit = 0;
    while (bit < PCPU_MAP_BITS) {
        unsigned start = unsigned(find_next_zero_bit(c->alloc_bits, PCPU_MAP_BITS, bit));
        if (start >= PCPU_MAP_BITS)
            break;
        if (first < 0)
            first = int(start);
        unsigned end = unsigned(find_next_bit(c->alloc_bits, PCPU_MAP_BITS, start));
        best = max(best, int(end - start));
        bit = end;
    }
    c->best_run = best;
    c->first_free_bit = first < 0 ? int(PCPU_MAP_BITS) : first;
}

void chunk_relocate(pcpu_chunk* c, int oslot)
{
    if (c == nullptr)
        return;
    int nslot = chunk_slot(c);
    if (oslot == nslot)
        return;
    if (oslot < nslot)
        list_move(&c->slot_link, &pcpu_slot[nslot]);
    else
        list_move_tail(&c->slot_link, &pcpu_slot[nslot]);
}

// Pages of the chunk with no allocated granule.
int chunk_empty_pages(const pcpu_chunk* c)
{
    int n = 0;
    for (unsigned pg = 0; pg < PCPU_UNIT_PAGES; ++pg) {
        unsigned first = pg * (4096 / PCPU_MIN_ALLOC_SIZE);
        if (find_next_bit(c->alloc_bits, first + 1024, first) >= first + 1024)
            ++n;
    }
    return n;
}

void chunk_update_empty(pcpu_chunk* c)
{
    int now = chunk_empty_pages(c);
    pcpu_empty_backed += now - c->empty_backed_pages;
    c->empty_backed_pages = now;
}

// Marks bits [bit, bit + bits) allocated.
void chunk_mark(pcpu_chunk* c, int bit, int bits)
{
    bitmap_set(c->alloc_bits, unsigned(bit), unsigned(bits));
    __set_bit(unsigned(bit), c->boundary_bits);
    if (bits > 1)
        bitmap_clear(c->boundary_bits, unsigned(bit + 1), unsigned(bits - 1));
    __set_bit(unsigned(bit + bits), c->boundary_bits);
    c->free_size -= bits * int(PCPU_MIN_ALLOC_SIZE);
}

// First fit of bits granules aligned to align granules; -1 when none.
int chunk_find_fit(pcpu_chunk* c, int bits, int align)
{
    if (c->best_run < bits)
        return -1;
    unsigned bit = unsigned(c->first_free_bit);
    while (bit < PCPU_MAP_BITS) {
        bit = unsigned(ALIGN(find_next_zero_bit(c->alloc_bits, PCPU_MAP_BITS, bit), static_cast<unsigned long>(align)));
        if (bit + unsigned(bits) > PCPU_MAP_BITS)
            return -1;
        unsigned next = unsigned(find_next_bit(c->alloc_bits, bit + unsigned(bits), bit));
        if (next >= bit + unsigned(bits))
            return int(bit);
        bit = next;
    }
    return -1;
}

int chunk_alloc_area(pcpu_chunk* c, int bits, int align)
{
    int oslot = chunk_slot(c);
    int bit = chunk_find_fit(c, bits, align);
    if (bit < 0)
        return -1;
    chunk_mark(c, bit, bits);
    chunk_refresh_hint(c);
    chunk_update_empty(c);
    chunk_relocate(c, oslot);
    return bit * int(PCPU_MIN_ALLOC_SIZE);
}

void chunk_free_area(pcpu_chunk* c, int off)
{
    int oslot = chunk_slot(c);
    unsigned bit = unsigned(off) / PCPU_MIN_ALLOC_SIZE;
    unsigned end = unsigned(find_next_bit(c->boundary_bits, PCPU_MAP_BITS + 1, bit + 1));
    bitmap_clear(c->alloc_bits, bit, end - bit);
    c->free_size += int(end - bit) * int(PCPU_MIN_ALLOC_SIZE);
    chunk_refresh_hint(c);
    chunk_update_empty(c);
    chunk_relocate(c, oslot);
}

pcpu_chunk* pcpu_create_chunk(gfp_t gfp)
{
    if (!slab_is_available()) {
        WARN_ONCE(1, "percpu: chunk created before the slab layer\n");
        return nullptr;
    }
    auto* c = static_cast<pcpu_chunk*>(kzalloc(sizeof(pcpu_chunk), gfp));
    if (!c)
        return nullptr;
    page* p = __alloc_pages(gfp, PCPU_CHUNK_ORDER, 0, nullptr);
    if (!p) {
        kfree(c);
        return nullptr;
    }
    INIT_LIST_HEAD(&c->slot_link);
    c->page_count = PCPU_UNIT_PAGES;
    c->free_size = PCPU_UNIT_SIZE;
    c->first_page = p;
    c->unit_base = reinterpret_cast<unsigned long>(page_address(p));
    for (unsigned i = 0; i < PCPU_UNIT_PAGES; ++i)
        p[i].index = reinterpret_cast<unsigned long>(c);
    __set_bit(PCPU_MAP_BITS, c->boundary_bits);
    chunk_refresh_hint(c);
    unsigned long flags = local_irq_save();
    c->backed_pages = PCPU_UNIT_PAGES;
    c->empty_backed_pages = PCPU_UNIT_PAGES;
    pcpu_empty_backed += PCPU_UNIT_PAGES;
    pcpu_backed_total += PCPU_UNIT_PAGES;
    local_irq_restore(flags);
    return c;
}

void pcpu_destroy_chunk(pcpu_chunk* c)
{
    for (unsigned i = 0; i < PCPU_UNIT_PAGES; ++i)
        c->first_page[i].index = 0;
    __free_pages(c->first_page, PCPU_CHUNK_ORDER);
    kfree(c);
}

pcpu_chunk* chunk_of(unsigned long addr)
{
    pcpu_chunk* f = pcpu_boot_chunk;
    if (f && addr >= f->unit_base + unsigned(f->head_skip) &&
        addr < f->unit_base + unsigned(f->page_count) * 4096 - unsigned(f->tail_skip))
        return f;
    return reinterpret_cast<pcpu_chunk*>(virt_to_page(reinterpret_cast<void*>(addr))->index);
}

void queue_balance()
{
    if (pcpu_balance_on)
        schedule_work(&pcpu_balance_work);
}

void pcpu_balance_free()
{
    LIST_HEAD(to_free);
    list_head* free_head = &pcpu_slot[PCPU_FREE_SLOT];
    unsigned long flags = local_irq_save();
    pcpu_chunk *c, *next;
    list_for_each_entry_safe(c, next, free_head, slot_link) {
        if (c == list_first_entry(free_head, pcpu_chunk, slot_link))
            continue;
        WARN_ON(c->fixed);
        list_move(&c->slot_link, &to_free);
    }
    list_for_each_entry_safe(c, next, &to_free, slot_link) {
        list_del(&c->slot_link);
        pcpu_empty_backed -= c->empty_backed_pages;
        pcpu_backed_total -= unsigned(c->backed_pages);
        local_irq_restore(flags);
        pcpu_destroy_chunk(c);
        flags = local_irq_save();
    }
    local_irq_restore(flags);
}

void pcpu_balance_workfn(work_struct*)
{
    mutex_lock(&pcpu_sleep_mutex);
    pcpu_balance_free();
    int wanted;
    if (pcpu_atomic_miss) {
        wanted = PCPU_EMPTY_POP_PAGES_HIGH;
        pcpu_atomic_miss = false;
    } else {
        wanted = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_empty_backed, 0, PCPU_EMPTY_POP_PAGES_HIGH);
    }
    while (wanted > 0) {
        pcpu_chunk* c = pcpu_create_chunk(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
        if (!c)
            break;
        unsigned long flags = local_irq_save();
        list_add(&c->slot_link, &pcpu_slot[chunk_slot(c)]);
        local_irq_restore(flags);
        wanted -= PCPU_UNIT_PAGES;
    }
    mutex_unlock(&pcpu_sleep_mutex);
}

void* pcpu_alloc(size_t size, size_t align, bool, gfp_t gfp)
{
    if (unlikely(!pcpu_boot_chunk)) {
        arch_memory_unavailable();
        if (!pcpu_boot_chunk)
            return nullptr;
    }
    bool is_atomic = !(gfp & __GFP_DIRECT_RECLAIM);
    bool do_warn = !(gfp & __GFP_NOWARN);
    gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    const char* err;
    if (align < PCPU_MIN_ALLOC_SIZE)
        align = PCPU_MIN_ALLOC_SIZE;
    size = ALIGN(size, size_t(PCPU_MIN_ALLOC_SIZE));
    if (!size || size > PCPU_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align)) {
        WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }
    int bits = int(size / PCPU_MIN_ALLOC_SIZE);
    int align_bits = int(align / PCPU_MIN_ALLOC_SIZE);
    if (!is_atomic) {
        if (gfp & __GFP_NOFAIL)
            mutex_lock(&pcpu_sleep_mutex);
        else if (mutex_lock_killable(&pcpu_sleep_mutex))
            return nullptr;
    }
    unsigned long flags = local_irq_save();
    pcpu_chunk* chunk = nullptr;
    int off = -1;
    for (;;) {
        for (int slot = size_to_slot(int(size)); slot <= int(PCPU_FREE_SLOT) && off < 0; ++slot) {
            pcpu_chunk *c, *next;
            list_for_each_entry_safe(c, next, &pcpu_slot[slot], slot_link) {
                off = chunk_alloc_area(c, bits, align_bits);
                if (off >= 0) {
                    chunk = c;
                    break;
                }
                if (slot < 3)
                    list_move(&c->slot_link, &pcpu_slot[0]);
            }
        }
        if (off >= 0)
            break;
        local_irq_restore(flags);
        if (is_atomic) {
            err = "atomic alloc failed, no space left";
            goto fail;
        }
        if (list_empty(&pcpu_slot[PCPU_FREE_SLOT])) {
            pcpu_chunk* c = pcpu_create_chunk(pcpu_gfp);
            if (!c) {
                err = "failed to allocate new chunk";
                goto fail;
            }
            flags = local_irq_save();
            list_add(&c->slot_link, &pcpu_slot[chunk_slot(c)]);
        } else {
            flags = local_irq_save();
        }
    }
    if (pcpu_empty_backed < PCPU_EMPTY_POP_PAGES_LOW)
        queue_balance();
    local_irq_restore(flags);
    if (!is_atomic)
        mutex_unlock(&pcpu_sleep_mutex);
    {
        void* ptr = reinterpret_cast<void*>(chunk->unit_base + unsigned(off));
        memset(ptr, 0, size);
        return ptr;
    }
fail:
    if (do_warn && pcpu_warnings_left) {
        pr_warn("percpu: allocation failed, size=%zu align=%zu atomic=%d, %s\n", size, align, int(is_atomic), err);
        if (!is_atomic)
            dump_stack();
        if (!--pcpu_warnings_left)
            pr_info("percpu: limit reached, disable warning\n");
    }
    if (is_atomic) {
        pcpu_atomic_miss = true;
        queue_balance();
    } else {
        mutex_unlock(&pcpu_sleep_mutex);
    }
    return nullptr;
}

}  // namespace

void* __alloc_percpu_gfp(size_t size, size_t align, gfp_t gfp) { return pcpu_alloc(size, align, false, gfp); }

void* __alloc_percpu(size_t size, size_t align) { return pcpu_alloc(size, align, false, GFP_KERNEL); }

void free_percpu(void* ptr)
{
    if (!ptr)
        return;
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    unsigned long flags = local_irq_save();
    pcpu_chunk* c = chunk_of(addr);
    chunk_free_area(c, int(addr - c->unit_base));
    bool need_balance = false;
    if (c->free_size == int(PCPU_UNIT_SIZE)) {
        pcpu_chunk* pos;
        list_for_each_entry(pos, &pcpu_slot[PCPU_FREE_SLOT], slot_link)
            if (pos != c) {
                need_balance = true;
                break;
            }
    }
    if (need_balance)
        queue_balance();
    local_irq_restore(flags);
}

unsigned long pcpu_nr_pages() { return pcpu_backed_total; }

__init void setup_per_cpu_areas()
{
    void* unit = memblock_alloc_try_nid(PCPU_UNIT_SIZE, PAGE_SIZE, 0x3fffffff, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
    if (!unit)
        panic("Failed to allocate memory for percpu areas.");
    for (auto& l : pcpu_slot)
        INIT_LIST_HEAD(&l);
    auto* c = static_cast<pcpu_chunk*>(memblock_alloc(sizeof(pcpu_chunk), 8));
    if (!c)
        panic("%s: Failed to allocate %zu bytes\n", "pcpu_alloc_first_chunk", sizeof(pcpu_chunk));
    pr_debug("pcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", size_t(0), size_t(0), size_t(PCPU_UNIT_SIZE),
             size_t(PCPU_UNIT_SIZE), size_t(1), size_t(PCPU_UNIT_SIZE));
    INIT_LIST_HEAD(&c->slot_link);
    c->unit_base = reinterpret_cast<unsigned long>(unit);
    c->fixed = 1;
    c->page_count = PCPU_UNIT_PAGES;
    c->backed_pages = PCPU_UNIT_PAGES;
    c->free_size = PCPU_UNIT_SIZE;
    __set_bit(PCPU_MAP_BITS, c->boundary_bits);
    chunk_refresh_hint(c);
    c->empty_backed_pages = PCPU_UNIT_PAGES;
    pcpu_empty_backed = PCPU_UNIT_PAGES;
    pcpu_boot_chunk = c;
    list_add(&c->slot_link, &pcpu_slot[chunk_slot(c)]);
    pcpu_backed_total += PCPU_UNIT_SIZE / PAGE_SIZE;
}

__init int percpu_enable_async()
{
    pcpu_balance_on = true;
    return 0;
}
subsys_initcall(percpu_enable_async);

}  // namespace orvek
