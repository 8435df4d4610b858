// The per-CPU allocator. Memory comes in chunks of one 32 KB unit (one CPU);
// an allocation is a run of 4-byte granules in a chunk's allocation map
// (percpu_map.cpp, with the hint blocks that let a search skip what cannot
// fit). Chunks sit on slot lists by their largest free run, so small
// requests go to fuller chunks first; the first chunk is taken from the
// boot-time allocator, later ones are 8 contiguous pages from the page
// allocator and are fully backed from the start.
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/export.h>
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
#include <orvek/sched/mm.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "percpu_internal.h"

namespace orvek {

namespace {

// Serves a request from the first chunk on the slot lists that fits, and makes a new chunk when
// none does and the caller may sleep. pcpu_sleep_mutex keeps sleeping allocators and the balance
// worker from creating or destroying chunks at the same time; after set-up, the slot lists and
// page counts are changed with interrupts off. The worker keeps one wholly free chunk, gives back
// the others and tops up the empty pages. setup_per_cpu_areas must come first, as it prepares the
// lists and the first chunk.
constexpr unsigned PCPU_CHUNK_ORDER = 3;
constexpr unsigned PCPU_NR_SLOTS = 17;
// The slot of a chunk whose whole unit is free; size_to_slot gives at most 12 for anything
// smaller.
constexpr unsigned PCPU_FREE_SLOT = 15;
constexpr int PCPU_EMPTY_POP_PAGES_LOW = 2;
constexpr int PCPU_EMPTY_POP_PAGES_HIGH = 4;

unsigned long pcpu_backed_total;
// Set by a failed atomic allocation and cleared by the worker, which then asks for the full
// reserve whatever the count says.
bool pcpu_atomic_miss;
bool pcpu_balance_on;
mutex pcpu_sleep_mutex;
int pcpu_warnings_left = 10;
void pcpu_balance_workfn(work_struct*);
DECLARE_WORK(pcpu_balance_work, pcpu_balance_workfn);

// Runs of 4 to 15 bytes give slot 1, 16 to 31 slot 2, 32 to 63 slot 3, and so on by doubling.
int size_to_slot(int size)
{
    if (size == int(PCPU_UNIT_SIZE))
        return PCPU_FREE_SLOT;
    return max(fls(unsigned(size)) - 3, 1);
}

}  // namespace

int pcpu_empty_backed;
pcpu_chunk* pcpu_boot_chunk;
list_head pcpu_slot[PCPU_NR_SLOTS];

// Slot 0 is for chunks with nothing left to give; searches start at slot 1 or above and so pass
// them by.
int pcpu_chunk_slot(const pcpu_chunk* c)
{
    if (c->free_size < int(PCPU_MIN_ALLOC_SIZE) || !c->chunk_hints.best_run)
        return 0;
    return size_to_slot(c->chunk_hints.best_run * int(PCPU_MIN_ALLOC_SIZE));
}

// A chunk whose largest run grew goes to the head of its new list, one whose
// run shrank to the tail.
void pcpu_chunk_relocate(pcpu_chunk* c, int oslot)
{
    if (c->set_aside)
        return;
    int nslot = pcpu_chunk_slot(c);
    if (oslot == nslot)
        return;
    if (oslot < nslot)
        list_move(&c->slot_link, &pcpu_slot[nslot]);
    else
        list_move_tail(&c->slot_link, &pcpu_slot[nslot]);
}

namespace {

// The new chunk is on no list yet: the caller adds it with interrupts off. The allocations may
// sleep if gfp lets them, so the callers have interrupts on.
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
    pcpu_init_chunk_map(c, 0, 0);
    c->first_page = p;
    c->unit_base = reinterpret_cast<unsigned long>(page_address(p));
    // This is how chunk_of gets from an address back to its chunk.
    for (unsigned i = 0; i < PCPU_UNIT_PAGES; ++i)
        p[i].index = reinterpret_cast<unsigned long>(c);
    unsigned long flags = local_irq_save();
    pcpu_empty_backed += c->empty_backed_pages;
    pcpu_backed_total += PCPU_UNIT_PAGES;
    local_irq_restore(flags);
    return c;
}

// The caller must already have unlinked the chunk and taken its pages off the counts.
void pcpu_destroy_chunk(pcpu_chunk* c)
{
    for (unsigned i = 0; i < PCPU_UNIT_PAGES; ++i)
        c->first_page[i].index = 0;
    __free_pages(c->first_page, PCPU_CHUNK_ORDER);
    kfree(c);
}

// The first chunk's pages carry no chunk pointer, so its address range, less the skipped ends, has
// to be tested before the page record is used.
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
        // The first chunk on the list is kept, so that the next large request need not create one.
        if (c == list_first_entry(free_head, pcpu_chunk, slot_link))
            continue;
        // The first chunk lives for ever: its memory is the boot
        // allocator's and it has no pages of its own to give back.
        if (WARN_ON(c->fixed))
            continue;
        list_move(&c->slot_link, &to_free);
    }
    // Once on to_free the chunks are out of reach of allocators, so interrupts can be on while
    // each one is destroyed.
    list_for_each_entry_safe(c, next, &to_free, slot_link) {
        list_del(&c->slot_link);
        pcpu_empty_backed -= c->empty_backed_pages;
        pcpu_backed_total -= unsigned(c->backed_pages);
        local_irq_restore(flags);
        pcpu_destroy_chunk(c);
        cond_resched();
        flags = local_irq_save();
    }
    local_irq_restore(flags);
}

// Runs in a no-I/O scope: callers restricted to no-I/O or no-FS allocations
// may be waiting for pcpu_sleep_mutex.
void pcpu_balance_workfn(work_struct*)
{
    unsigned int noio = memalloc_noio_save();
    {
        mutex_guard guard(&pcpu_sleep_mutex);
        pcpu_balance_free();
        int wanted;
        if (pcpu_atomic_miss) {
            wanted = PCPU_EMPTY_POP_PAGES_HIGH;
            pcpu_atomic_miss = false;
        } else {
            // With one empty page left, wanted is 3; a new chunk brings 8 pages, so the loop below
            // ends at -5 after one round.
            wanted = clamp(PCPU_EMPTY_POP_PAGES_HIGH - pcpu_empty_backed, 0, PCPU_EMPTY_POP_PAGES_HIGH);
        }
        while (wanted > 0) {
            pcpu_chunk* c = pcpu_create_chunk(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
            if (!c)
                break;
            unsigned long flags = local_irq_save();
            list_add(&c->slot_link, &pcpu_slot[pcpu_chunk_slot(c)]);
            local_irq_restore(flags);
            wanted -= PCPU_UNIT_PAGES;
        }
    }
    memalloc_noio_restore(noio);
}

void* pcpu_alloc(size_t size, size_t align, bool, gfp_t gfp)
{
    if (unlikely(!pcpu_boot_chunk)) {
        arch_memory_unavailable();
        if (!pcpu_boot_chunk)
            return nullptr;
    }
    gfp = current_gfp_context(gfp);
    // A caller that rules out direct reclaim must not sleep, so it skips the mutex and never
    // creates a chunk.
    bool is_atomic = !(gfp & __GFP_DIRECT_RECLAIM);
    bool do_warn = !(gfp & __GFP_NOWARN);
    gfp_t pcpu_gfp = gfp & (GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN);
    const char* err;
    if (align < PCPU_MIN_ALLOC_SIZE)
        align = PCPU_MIN_ALLOC_SIZE;
    // A size of 10 becomes 12, which is three granules. A size close to the top of size_t wraps to
    // 0 and is caught by the zero test.
    size = ALIGN(size, size_t(PCPU_MIN_ALLOC_SIZE));
    if (!size || size > PCPU_UNIT_SIZE || align > PAGE_SIZE || !is_power_of_2(align)) {
        WARN(do_warn, "illegal size (%zu) or align (%zu) for percpu allocation\n", size, align);
        return nullptr;
    }
    int bits = int(size / PCPU_MIN_ALLOC_SIZE);
    int align_bits = int(align / PCPU_MIN_ALLOC_SIZE);
    if (!is_atomic) {
        // A task killed while waiting gets null with no warning.
        if (gfp & __GFP_NOFAIL)
            mutex_lock(&pcpu_sleep_mutex);
        else if (mutex_lock_killable(&pcpu_sleep_mutex))
            return nullptr;
    }
    unsigned long flags = local_irq_save();
    pcpu_chunk* chunk = nullptr;
    int off = -1;
    for (;;) {
        // Lower slots are for runs shorter than the size. Even the starting slot can hold runs
        // that are too short, since it spans a range of sizes.
        for (int slot = size_to_slot(int(size)); slot <= int(PCPU_FREE_SLOT) && off < 0; ++slot) {
            pcpu_chunk *c, *next;
            list_for_each_entry_safe(c, next, &pcpu_slot[slot], slot_link) {
                int bit = pcpu_find_block_fit(c, bits, align_bits);
                if (bit < 0) {
                    // Slots 1 and 2 are for runs of at most 28 bytes. Moving a chunk that did not
                    // fit to slot 0 spares later searches the same failure, and is why the loop
                    // must tolerate removal.
                    if (slot < 3)
                        list_move(&c->slot_link, &pcpu_slot[0]);
                    continue;
                }
                off = pcpu_alloc_area(c, bits, align_bits, bit);
                if (off >= 0) {
                    chunk = c;
                    break;
                }
            }
        }
        if (off >= 0)
            break;
        local_irq_restore(flags);
        if (is_atomic) {
            err = "atomic alloc failed, no space left";
            goto fail;
        }
        // Interrupts were on for a moment, so a wholly free chunk may have turned up; then the
        // search is just repeated. A new chunk can hold any size and alignment accepted above.
        if (list_empty(&pcpu_slot[PCPU_FREE_SLOT])) {
            pcpu_chunk* c = pcpu_create_chunk(pcpu_gfp);
            if (!c) {
                err = "failed to allocate new chunk";
                goto fail;
            }
            flags = local_irq_save();
            list_add(&c->slot_link, &pcpu_slot[pcpu_chunk_slot(c)]);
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
        // The area is already marked as taken, so it can be cleared with interrupts on and the
        // mutex released.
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
        // An atomic caller cannot make a chunk itself, so the worker is asked to make room for
        // later requests.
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
    pcpu_free_area(c, int(addr - c->unit_base));
    bool need_balance = false;
    // Only a second wholly free chunk gives the worker something to return, as it keeps one.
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
    // The layout: no static or reserved part, one unit of one group, which
    // CPU 0 uses.
    pr_debug("pcpu-alloc: s%zu r%zu d%zu u%zu alloc=%zu*%zu\n", size_t(0), size_t(0), size_t(PCPU_UNIT_SIZE),
             size_t(PCPU_UNIT_SIZE), size_t(1), size_t(PCPU_UNIT_SIZE));
    pr_debug("pcpu-alloc: [%0*d] %0*d \n", 1, 0, 1, 0);
    INIT_LIST_HEAD(&c->slot_link);
    c->unit_base = reinterpret_cast<unsigned long>(unit);
    c->fixed = 1;
    // This has to come before pcpu_chunk_slot, which reads the chunk's free size and hints.
    pcpu_init_chunk_map(c, 0, 0);
    pcpu_empty_backed = c->empty_backed_pages;
    // pcpu_alloc takes a non-null pointer here as the sign that set-up is done.
    pcpu_boot_chunk = c;
    list_add(&c->slot_link, &pcpu_slot[pcpu_chunk_slot(c)]);
    pcpu_backed_total += PCPU_UNIT_SIZE / PAGE_SIZE;
}

// Until this runs queue_balance does nothing, but an earlier atomic miss stays recorded for the
// first run of the worker.
__init int percpu_enable_async()
{
    pcpu_balance_on = true;
    return 0;
}
subsys_initcall(percpu_enable_async);

EXPORT_SYMBOL(__alloc_percpu_gfp);
EXPORT_SYMBOL(free_percpu);

}  // namespace orvek
