// MMU context numbers: each user address space gets one of the numbers
// 1..255 at its first switch, and its translations are tagged with it (PID).
// When all are taken, the number at the hint is stolen: its owner's
// translations are flushed and it gets a fresh number at its next switch.
// Context 0 is the kernel's (global entries) and never handed out.
//
// A number freed with its address space is not free at once but stale: it
// stays set in the bitmap with no owner, because the TLB may still hold
// entries tagged with it. The teardown of a dead address space therefore
// need not invalidate anything (tlb_flush skips it). When the search finds
// no clear bit while some numbers have no owner, the whole TLB is
// invalidated once and every stale number becomes free again. Why that is
// exact, on this single-CPU build:
//  - No CPU runs with a dead number. The exiting task drops its mm pointer
//    before the last user reference goes, so no user code runs on the space
//    again and the kernel makes no user access for it; the task only keeps
//    it as its active space until it switches away, and the switch drops
//    that reference. destroy_context runs from the last reference's drop,
//    which checks that the space is not the current task's active one: the
//    PID register has been loaded with another number by then (a kernel
//    thread that borrowed the space holds a reference too, so it is gone as
//    well). A kernel thread running on the dead number in between touches
//    no user address.
//  - No entry of an old owner is used by a new one. A number gets an owner
//    only while its bit is clear in the bitmap; a stale number's bit is
//    cleared only after the whole-TLB invalidate, and a stolen number's
//    entries are invalidated before it is handed on.
#include <orvek/arch/cputable.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/tlb_e500.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/find.h>
#include <orvek/irqflags.h>
#include <orvek/memblock.h>
#include <orvek/mm_types.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sched/arch.h>

namespace orvek {

unsigned long* context_bitmap;
mm_struct** context_owners;
unsigned int free_context_count;
unsigned int next_context_hint;

namespace {

constexpr size_t CONTEXT_MAP_BYTES = (LAST_CONTEXT + 1) / 8;
constexpr size_t CONTEXT_OWNERS_BYTES = (LAST_CONTEXT + 1) * sizeof(mm_struct*);
// The size the maps are reported with, which counts one more context bitmap
// for the stale-translation map of multi-processor builds.
constexpr size_t CONTEXT_MAPS_REPORTED = 2 * CONTEXT_MAP_BYTES + CONTEXT_OWNERS_BYTES;

__init void* context_map_alloc(size_t bytes)
{
    void* p = memblock_alloc(bytes, 32);
    if (!p)
        panic("%s: Failed to allocate %zu bytes\n", "mmu_context_init", bytes);
    return p;
}

// The owner of the number loses its translations and its number.
void steal_context(unsigned int id)
{
    mm_struct* owner = context_owners[id];
    if (owner) {
        local_flush_tlb_mm(owner);
        owner->arch_context.id = MMU_NO_CONTEXT;
    }
}

}  // namespace

__init void mmu_context_init()
{
    init_mm.arch_context.active = 1;
    context_bitmap = static_cast<unsigned long*>(context_map_alloc(CONTEXT_MAP_BYTES));
    context_owners = static_cast<mm_struct**>(context_map_alloc(CONTEXT_OWNERS_BYTES));
    pr_info("MMU: Allocated %zu bytes of context maps for %d contexts\n", CONTEXT_MAPS_REPORTED,
            int(LAST_CONTEXT - FIRST_CONTEXT + 1));
    __set_bit(0, context_bitmap);
    next_context_hint = FIRST_CONTEXT;
    free_context_count = LAST_CONTEXT - FIRST_CONTEXT + 1;
}

int init_new_context(task_struct*, mm_struct* mm)
{
    mm->arch_context.id = MMU_NO_CONTEXT;
    mm->arch_context.active = 0;
    return 0;
}

// The number loses its owner but keeps its bit: it is stale until the next
// whole-TLB invalidate (see above).
void destroy_context(mm_struct* mm)
{
    unsigned int id = mm->arch_context.id;
    if (id == MMU_NO_CONTEXT)
        return;
    WARN_ON(mm->arch_context.active != 0);
    irq_save_guard guard;
    ++free_context_count;
    context_owners[id] = nullptr;
    mm->arch_context.id = MMU_NO_CONTEXT;
}

namespace {

// Every number without an owner is stale: the translations tagged with them
// go in one invalidate of the whole TLB, then their bits are cleared.
// Reached only when no bit is clear and free_context_count says some number
// has no owner, so at least one bit is cleared.
[[gnu::noinline]] void free_stale_contexts()
{
    _tlbil_all();
    for (unsigned int id = FIRST_CONTEXT; id <= LAST_CONTEXT; ++id)
        if (!context_owners[id])
            __clear_bit(id, context_bitmap);
}

// The first clear bit from `from` on, wrapping to FIRST_CONTEXT; none when
// every number is owned or stale.
unsigned int find_clear_context(unsigned int from)
{
    unsigned int id = unsigned(find_next_zero_bit(context_bitmap, LAST_CONTEXT + 1, from));
    if (id <= LAST_CONTEXT)
        return id;
    id = unsigned(find_next_zero_bit(context_bitmap, from, FIRST_CONTEXT));
    return id < from ? id : MMU_NO_CONTEXT;
}

// A number for an address space that has none: the first free one from the
// hint on, or the one at the hint, stolen, when none is free. Out of line:
// an address space takes one at its first switch only, or after a steal.
[[gnu::noinline]] unsigned int assign_context(mm_struct* next)
{
    unsigned int id = next_context_hint;
    if (id > LAST_CONTEXT)
        id = FIRST_CONTEXT;
    if (free_context_count == 0) {
        steal_context(id);
    } else {
        --free_context_count;
        if (__test_and_set_bit(id, context_bitmap)) {
            id = find_clear_context(id);
            if (id == MMU_NO_CONTEXT) {
                free_stale_contexts();
                id = find_clear_context(FIRST_CONTEXT);
            }
            __set_bit(id, context_bitmap);
        }
    }
    next_context_hint = id + 1;
    context_owners[id] = next;
    next->arch_context.id = id;
    return id;
}

}  // namespace

void switch_mmu_context(mm_struct*, mm_struct* next, task_struct* tsk)
{
    unsigned int id = next->arch_context.id;
    if (id == MMU_NO_CONTEXT) [[unlikely]]
        id = assign_context(next);
    else
        next_context_hint = id + 1;  // a new space's search starts after the space that ran last
    tsk->thread.user_pid = id;
    // With user-access protection the kernel runs with PID 0 and the exit
    // path loads the task's number. Written last, with interrupts off as
    // throughout the switch, so that the write can end the function.
    if (!mmu_has_feature(MMU_FTR_KUAP))
        mmu_write_pid(id);
}

// The task's number is stored once: by switch_mmu_context when the address
// space changes, here otherwise.
void switch_mm_irqs_off(mm_struct* prev, mm_struct* next, task_struct* tsk)
{
    next->cpu_mask |= 1;
    tsk->thread.page_dir = reinterpret_cast<unsigned long>(next->pgd);
    if (prev == next) {
        tsk->thread.user_pid = next->arch_context.id;
        return;
    }
    switch_mmu_context(prev, next, tsk);
}

void arch_exit_mmap(mm_struct*) {}

}  // namespace orvek
