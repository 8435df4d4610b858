// The TLB gather: one flush for many cleared entries, then the release of
// the pages queued behind it (in chunks, with reschedule points) and of the
// unhooked page tables after an RCU grace period.
#include <orvek/arch/mmu_context.h>
#include <orvek/atomic.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/swap.h>
#include <orvek/tlb.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// A caller opens a gather, queues pages and page tables while it clears entries, and closes it
// with tlb_finish_mmu, which must follow every open because mm->flush_pending counts the gathers
// in progress. Pages fill a chain of batches that starts with one embedded in the gather; tables
// collect in a single separate batch that goes to RCU. The freed and cleared marks decide whether
// a flush is due and are reset after it. A page chain that cannot grow is reported to the caller,
// while a full table batch is handed off at once.
constexpr unsigned long EMPTY_START = 0xc0000000;
constexpr unsigned MAX_NR_FREE_CHUNK = 512;

void __tlb_reset_range(mmu_gather* tlb)
{
    if (tlb->fullmm) {
        tlb->start = tlb->end = ~0ul;
    } else {
        // A start above the end marks a range to which nothing has been added yet.
        tlb->start = EMPTY_START;
        tlb->end = 0;
    }
    tlb->freed_tables = 0;
    tlb->cleared_ptes = 0;
    tlb->cleared_pmds = 0;
    tlb->cleared_puds = 0;
    tlb->cleared_p4ds = 0;
}

void tlb_table_free_now(void* table) { pte_fragment_free(static_cast<unsigned long*>(table), 0); }

void tlb_remove_table_rcu(rcu_head* head)
{
    // The cast from the head to the batch holds only while rcu is the first member of
    // mmu_table_batch.
    auto* batch = reinterpret_cast<mmu_table_batch*>(head);
    for (unsigned i = 0; i < batch->nr; ++i)
        tlb_table_free_now(batch->tables()[i]);
    free_page(reinterpret_cast<unsigned long>(batch));
}

void tlb_table_flush(mmu_gather* tlb)
{
    if (mmu_table_batch* batch = tlb->batch) {
        call_rcu(&batch->rcu, tlb_remove_table_rcu);
        // The callback now owns the batch and frees it, so the next table must start a new one.
        tlb->batch = nullptr;
    }
}

bool tlb_next_batch(mmu_gather* tlb)
{
    // Batches emptied by an earlier flush stay linked and are reused before a new page is
    // allocated.
    mmu_gather_batch* batch = tlb->active->next;
    if (batch) {
        tlb->active = batch;
        return true;
    }
    if (tlb->batch_count == MAX_GATHER_BATCH_COUNT)
        return false;
    batch = reinterpret_cast<mmu_gather_batch*>(__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0));
    if (!batch)
        return false;
    tlb->batch_count++;
    batch->next = nullptr;
    batch->nr = 0;
    batch->max = MAX_GATHER_BATCH;
    tlb->active->next = batch;
    tlb->active = batch;
    return true;
}

void tlb_batch_pages_flush(mmu_gather* tlb)
{
    // Batches fill in chain order, so the first empty one ends the walk.
    for (mmu_gather_batch* batch = &tlb->local; batch && batch->nr; batch = batch->next) {
        page** pages = batch->pages();
        unsigned nr = batch->nr;
        while (nr) {
            // A batch of 600 pages goes as 512 and then 88.
            unsigned chunk = nr < MAX_NR_FREE_CHUNK ? nr : MAX_NR_FREE_CHUNK;
            release_pages(pages, int(chunk));
            pages += chunk;
            nr -= chunk;
            cond_resched();
        }
        batch->nr = 0;
    }
    tlb->active = &tlb->local;
}

void __tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm, bool fullmm)
{
    tlb->mm = mm;
    tlb->fullmm = fullmm;
    tlb->need_flush_all = 0;
    tlb->delayed_rmap = 0;
    tlb->vma_exec = tlb->vma_huge = tlb->vma_pfn = 0;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    tlb->local.max = MMU_GATHER_BUNDLE;
    tlb->active = &tlb->local;
    tlb->batch_count = 0;
    tlb->batch = nullptr;
    tlb->page_size = 0;
    __tlb_reset_range(tlb);
    // With two gathers open the count is 2, so the first to finish flushes everything; the second
    // then reads 1 and flushes only its own range.
    atomic_inc(&mm->flush_pending);
}

}  // namespace

static_assert(offsetof(mmu_gather, __pages) == offsetof(mmu_gather, local) + sizeof(mmu_gather_batch),
              "the embedded batch's slots follow its header");

void tlb_gather_mmu(mmu_gather* tlb, mm_struct* mm) { __tlb_gather_mmu(tlb, mm, false); }
void tlb_gather_mmu_fullmm(mmu_gather* tlb, mm_struct* mm) { __tlb_gather_mmu(tlb, mm, true); }

void tlb_flush_mmu_tlbonly(mmu_gather* tlb)
{
    if (!(tlb->freed_tables || tlb->cleared_ptes || tlb->cleared_pmds || tlb->cleared_puds || tlb->cleared_p4ds))
        return;
    tlb_flush(tlb);
    __tlb_reset_range(tlb);
}

void tlb_flush_mmu(mmu_gather* tlb)
{
    // Translations go before the queued pages are released; otherwise a stale entry could still
    // reach a page already reused.
    tlb_flush_mmu_tlbonly(tlb);
    tlb_table_flush(tlb);
    tlb_batch_pages_flush(tlb);
}

bool __tlb_remove_page_size(mmu_gather* tlb, page* pg, int)
{
    mmu_gather_batch* batch = tlb->active;
    // The page is queued even when the result is true. The caller must then flush before queueing
    // another, as the next store would land past the last slot.
    batch->pages()[batch->nr++] = pg;
    if (batch->nr == batch->max) {
        if (!tlb_next_batch(tlb))
            return true;
    }
    return false;
}

void tlb_remove_table(mmu_gather* tlb, void* table)
{
    mmu_table_batch*& batch = tlb->batch;
    if (!batch) {
        batch = reinterpret_cast<mmu_table_batch*>(__get_free_pages(GFP_NOWAIT | __GFP_NOWARN, 0));
        if (!batch) {
            // No page for a batch: the table goes now; lock-free walkers
            // do not exist on this single CPU while the caller runs.
            tlb_table_free_now(table);
            return;
        }
        batch->nr = 0;
    }
    batch->tables()[batch->nr++] = table;
    if (batch->nr == MAX_TABLE_BATCH)
        tlb_table_flush(tlb);
}

void tlb_finish_mmu(mmu_gather* tlb)
{
    // Another gather on the same address space may have cleared entries
    // this one never saw: flush everything.
    if (atomic_read(&tlb->mm->flush_pending) > 1) {
        tlb->fullmm = 1;
        __tlb_reset_range(tlb);
        // Set after the reset, which clears it; without this mark a gather that cleared nothing
        // itself would skip the flush.
        tlb->freed_tables = 1;
    }
    tlb_flush_mmu(tlb);
    // The walk starts behind the embedded batch, which is part of the gather and must not be
    // freed.
    for (mmu_gather_batch *batch = tlb->local.next, *next; batch; batch = next) {
        next = batch->next;
        free_page(reinterpret_cast<unsigned long>(batch));
    }
    tlb->local.next = nullptr;
    // Dropped only after the flush, so a gather finishing meanwhile still sees this one as
    // pending.
    atomic_dec(&tlb->mm->flush_pending);
}

void tlb_start_vma(mmu_gather* tlb, vm_area_struct* vma)
{
    if (tlb->fullmm)
        return;
    tlb->vma_exec = !!(vma->vm_flags & VM_EXEC);
    tlb->vma_huge = 0;
    tlb->vma_pfn = !!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP));
}

void tlb_end_vma(mmu_gather* tlb, vm_area_struct*)
{
    if (tlb->fullmm)
        return;
    // Only the translations are flushed here; queued pages and tables wait for the next full
    // flush.
    if (tlb->vma_pfn)
        tlb_flush_mmu_tlbonly(tlb);
}

}  // namespace orvek
