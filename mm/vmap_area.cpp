// The kernel virtual address allocator. Three address-ordered sets of
// vmap_area records: busy ranges, free space (a tree augmented with the
// largest free size below each node, so the lowest fitting hole is found in
// logarithmic time) and lazily freed ranges whose old translations may still
// be in the TLB. Freed ranges are flushed together once 8,192 pages have
// piled up, or when an allocation finds no space.
#include <orvek/atomic.h>
#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rbtree_augmented.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>
#include <orvek/xarray.h>
#include <orvek/arch/tlbflush.h>
#include "vmalloc_internal.h"

namespace orvek {

namespace {

// Address ranges move from the free set to the busy set in alloc_vmap_area, to the purge set in
// free_vmap_area_noflush, and back to the free set in __purge_vmap_area_lazy. That last step
// flushes the TLB first, so an address is not handed out again while an old translation for it may
// survive. Small pieces come from vmap blocks, which are themselves busy areas carved up by
// vb_alloc and returned whole through the same purge path. Each set is an rbtree and a list over
// the same records, and both must change together. vmalloc_init has to run before anything is
// allocated.
constexpr unsigned long LAZY_MAX_PAGES = 8192;
constexpr unsigned long LAZY_RESCHED_PAGES = 2 * LAZY_MAX_PAGES;

kmem_cache* vmap_area_cachep;
bool vmap_ready;

rb_root busy_root = RB_ROOT;
LIST_HEAD(busy_list);
rb_root free_root = RB_ROOT;
LIST_HEAD(free_list);
rb_root purge_root = RB_ROOT;
LIST_HEAD(purge_list);
// Pages in the purge set plus those a running purge has not yet merged back. Read through a cast
// to unsigned wherever it is compared with a limit.
atomic_t lazy_pages;
// One spare record kept for va_clip, which needs a second record when it cuts a hole out of the
// middle of a free area. alloc_vmap_area refills it where the caller's gfp flags can be used.
vmap_area* split_preload;
mutex purge_mutex;
BLOCKING_NOTIFIER_HEAD(vmap_notify_list);

void drain_vmap_area_work(work_struct*);
void purge_fragmented_blocks_allcpus();
DECLARE_WORK(drain_vmap_work, drain_vmap_area_work);

inline unsigned long va_size(const vmap_area* va) { return va->end_addr - va->first_addr; }
inline vmap_area* va_of(rb_node* n) { return rb_entry(n, vmap_area, rb); }
inline unsigned long get_subtree_max(rb_node* n) { return n ? va_of(n)->max_free_below : 0; }

unsigned long compute_subtree_max(vmap_area* va)
{
    // The largest of the node's own size and both children's maxima; a missing child counts as 0.
    // A 0x3000 byte area with a left maximum of 0x8000 and no right child gives 0x8000.
    return max(va_size(va), max(get_subtree_max(va->rb.left), get_subtree_max(va->rb.right)));
}

using free_augment = rb_augment_for<&vmap_area::rb, &vmap_area::max_free_below, compute_subtree_max>;

vmap_area* alloc_va_record(gfp_t gfp)
{
    return static_cast<vmap_area*>(kmem_cache_zalloc(vmap_area_cachep, gfp));
}

void free_va_record(vmap_area* va) { kmem_cache_free(vmap_area_cachep, va); }

// Where a new area goes in a set: the link and parent, or null on overlap.
rb_node** find_link(vmap_area* va, rb_root* root, rb_node** parent)
{
    rb_node** link = &root->rb_node;
    *parent = nullptr;
    while (*link) {
        vmap_area* tmp = va_of(*link);
        *parent = *link;
        // Ends are exclusive, so ranges that merely touch do not overlap: 0x1000-0x3000 goes to
        // the left of 0x3000-0x5000.
        if (va->end_addr <= tmp->first_addr)
            link = &(*link)->left;
        else if (va->first_addr >= tmp->end_addr)
            link = &(*link)->right;
        else {
            WARN(1, "vmalloc bug: 0x%lx-0x%lx overlaps with 0x%lx-0x%lx\n", va->first_addr, va->end_addr,
                 tmp->first_addr, tmp->end_addr);
            return nullptr;
        }
    }
    return link;
}

void link_va(vmap_area* va, rb_root* root, rb_node* parent, rb_node** link, list_head* head, bool augment)
{
    // The tree position also gives the list position, with no walk: a left child comes directly
    // before its parent, a right child directly after. This must be worked out before the
    // insertion below, since rebalancing can change the parent's links. With no parent the set is
    // empty and head stays the list head.
    if (parent) {
        list_head* l = &va_of(parent)->list;
        if (&parent->right == link)
            head = l;  // a right child follows its parent
        else
            head = l->prev;
    }
    rb_link_node(&va->rb, parent, link);
    if (augment) {
        // Only a placeholder: the caller must run propagate from this node afterwards, as
        // insert_va and merge_or_add_va do, to store the real maximum here and in the ancestors.
        va->max_free_below = 0;
        rb_insert_augmented(&va->rb, root, &free_augment::callbacks);
    } else {
        rb_insert_color(&va->rb, root);
    }
    list_add(&va->list, head);
}

bool insert_va(vmap_area* va, rb_root* root, list_head* head, bool augment)
{
    rb_node* parent;
    rb_node** link = find_link(va, root, &parent);
    if (!link)
        return false;
    link_va(va, root, parent, link, head, augment);
    if (augment)
        free_augment::propagate(&va->rb, nullptr);
    return true;
}

void unlink_va(vmap_area* va, rb_root* root, bool augment)
{
    // Catches a record that is in no tree, such as one unlinked twice. It works because the node
    // is cleared and the list entry reinitialised below; free_vmap_area_noflush relies on the
    // latter as well.
    if (WARN_ON(RB_EMPTY_NODE(&va->rb)))
        return;
    if (augment)
        rb_erase_augmented(&va->rb, root, &free_augment::callbacks);
    else
        rb_erase(&va->rb, root);
    list_del_init(&va->list);
    RB_CLEAR_NODE(&va->rb);
}

// Adds va to a set, merging it with its neighbours in address order;
// returns the area that holds its range now.
vmap_area* merge_or_add_va(vmap_area* va, rb_root* root, list_head* head, bool augment)
{
    rb_node* parent;
    rb_node** link = find_link(va, root, &parent);
    if (!link)
        return nullptr;
    // The neighbours are the list entries around the insertion point.
    list_head* next_l;
    // Finds the list entry that would follow va; its prev is then the lower neighbour. Either may
    // be the list head itself, which is no area and is skipped below.
    if (!parent)
        next_l = head;
    else if (&parent->right == link)
        next_l = va_of(parent)->list.next;
    else
        next_l = &va_of(parent)->list;
    bool merged = false;
    if (next_l != head) {
        vmap_area* sibling = list_entry(next_l, vmap_area, list);
        // The upper neighbour grows downwards and va's record is freed, so callers must not use
        // the pointer they passed in after this call. Growing an area in place keeps its position
        // in the tree and list, as nothing lies between the two.
        if (sibling->first_addr == va->end_addr) {
            sibling->first_addr = va->first_addr;
            free_va_record(va);
            va = sibling;
            merged = true;
        }
    }
    if (next_l->prev != head) {
        vmap_area* sibling = list_entry(next_l->prev, vmap_area, list);
        if (sibling != va && sibling->end_addr == va->first_addr) {
            // After a merge above, va is the upper neighbour and is linked in the set, so it must
            // be taken out before its record is freed. Adding 0x3000-0x5000 between 0x1000-0x3000
            // and 0x5000-0x6000 first makes 0x3000-0x6000, then leaves the single area
            // 0x1000-0x6000.
            if (merged)
                unlink_va(va, root, augment);
            sibling->end_addr = va->end_addr;
            free_va_record(va);
            va = sibling;
            merged = true;
        }
    }
    // Without a merge the tree is unchanged since find_link, so parent and link are still valid
    // here.
    if (!merged)
        link_va(va, root, parent, link, head, augment);
    if (augment)
        free_augment::propagate(&va->rb, nullptr);
    return va;
}

// Whether va holds [aligned start, + size) within the window start.
bool is_within_this_va(vmap_area* va, unsigned long size, unsigned long align, unsigned long vstart)
{
    // The lowest aligned address that is inside both the area and the window. For the area
    // 0x1000-0x9000 with size and align 0x4000 and vstart 1, this is 0x4000; the range ends at
    // 0x8000 and fits.
    unsigned long nva_start = va->first_addr > vstart ? ALIGN(va->first_addr, align) : ALIGN(vstart, align);
    if (nva_start < va->first_addr || nva_start < vstart)
        return false;  // wrapped
    // The second test rejects a range whose end wraps past the top of the address space.
    return nva_start + size <= va->end_addr && nva_start + size > nva_start;
}

// Looks for a fit from low to high addresses, using the subtree maxima to skip branches with no
// area of the wanted length. The upper end of the window is not known here; __alloc_vmap_area
// checks it on the result.
vmap_area* find_vmap_lowest_match(unsigned long size, unsigned long align, unsigned long vstart, bool adjust_search)
{
    // With align - 1 bytes of slack, an area of this length holds an aligned fit wherever it
    // begins. Size and align of 0x400000 give 0x7fffff.
    unsigned long length = adjust_search ? size + align - 1 : size;
    rb_node* node = free_root.rb_node;
    while (node) {
        vmap_area* va = va_of(node);
        // Areas on the left lie below this one, so they are worth a visit only if the window opens
        // below this area's start.
        if (get_subtree_max(node->left) >= length && vstart < va->first_addr) {
            node = node->left;
            continue;
        }
        if (is_within_this_va(va, size, align, vstart))
            return va;
        if (get_subtree_max(node->right) >= length) {
            node = node->right;
            continue;
        }
        // Climb back up: a parent that fits, or the first one with room on
        // its right that has not been searched.
        while ((node = rb_parent(node))) {
            va = va_of(node);
            if (is_within_this_va(va, size, align, vstart))
                return va;
            if (get_subtree_max(node->right) >= length && vstart <= va->first_addr) {
                // Raising vstart past this parent marks it as done: if the right subtree yields
                // nothing and the climb passes here again, the test above fails and the subtree is
                // not entered twice.
                vstart = va->first_addr + 1;
                node = node->right;
                break;
            }
        }
    }
    return nullptr;
}

// Carves [nva_start, + size) out of free area va; false when it cannot.
bool va_clip(vmap_area* va, unsigned long nva_start, unsigned long size)
{
    if (nva_start < va->first_addr || nva_start + size > va->end_addr) {
        WARN_ON_ONCE(1);
        return false;
    }
    // Four cases: the whole area is used and its record goes, the range is cut from the front, it
    // is cut from the back, or it lies in the middle and leaves two areas.
    if (va->first_addr == nva_start && va->end_addr == nva_start + size) {
        unlink_va(va, &free_root, true);
        free_va_record(va);
        return true;
    }
    if (va->first_addr == nva_start) {
        va->first_addr += size;
    } else if (va->end_addr == nva_start + size) {
        va->end_addr = nva_start;
    } else {
        // A cut from the middle needs a second record. Taking 0x4000-0x6000 out of 0x1000-0x9000
        // gives lva 0x1000-0x4000 and leaves va with 0x6000-0x9000. The spare is used first, and a
        // failed fallback leaves the free area untouched.
        vmap_area* lva = split_preload;
        split_preload = nullptr;
        if (!lva)
            lva = alloc_va_record(GFP_NOWAIT);
        if (!lva) {
            WARN_ON_ONCE(1);
            return false;
        }
        lva->first_addr = va->first_addr;
        lva->end_addr = nva_start;
        // va must shrink before lva is inserted, or find_link would see the two overlap and refuse
        // the insertion.
        va->first_addr = nva_start + size;
        free_augment::propagate(&va->rb, nullptr);
        insert_va(lva, &free_root, &free_list, true);
        return true;
    }
    free_augment::propagate(&va->rb, nullptr);
    return true;
}

unsigned long __alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend)
{
    // When the window is exactly as long as the request, alignment slack would ask for more than
    // the window can hold, so the search then goes by size alone. Page alignment or less needs no
    // slack.
    bool adjust_search = align > PAGE_SIZE && (vend - vstart) != size;
    vmap_area* va = find_vmap_lowest_match(size, align, vstart, adjust_search);
    if (!va)
        return ~0ul;
    unsigned long nva_start = va->first_addr > vstart ? ALIGN(va->first_addr, align) : ALIGN(vstart, align);
    // The search honours only the lower bound, so a fit that runs past vend is turned into a
    // failure here, before anything is carved out. ~0ul stands for failure throughout.
    if (nva_start + size > vend)
        return ~0ul;
    if (!va_clip(va, nva_start, size))
        return ~0ul;
    return nva_start;
}

void flush_tlb_for(unsigned long start, unsigned long end) { flush_tlb_kernel_range(start, end); }

}  // namespace

// Merges the purge set into the free set after one flush over its span.
bool __purge_vmap_area_lazy(unsigned long start, unsigned long end)
{
    if (list_empty(&purge_list))
        return false;
    LIST_HEAD(local);
    // The set is emptied in one step, so areas freed while this loop yields the CPU collect in a
    // new purge set and wait for a later flush instead of being merged without one.
    list_splice_init(&purge_list, &local);
    purge_root = RB_ROOT;
    start = min(start, list_first_entry(&local, vmap_area, list)->first_addr);
    end = max(end, list_last_entry(&local, vmap_area, list)->end_addr);
    // The flush has to come before the first merge, because a range can be allocated again as soon
    // as it is in the free set.
    flush_tlb_for(start, end);
    vmap_area *va, *n;
    list_for_each_entry_safe(va, n, &local, list) {
        // The page count is taken first, since the merge may free this record or grow it with its
        // neighbours.
        unsigned long nr = va_size(va) >> PAGE_SHIFT;
        list_del_init(&va->list);
        RB_CLEAR_NODE(&va->rb);
        merge_or_add_va(va, &free_root, &free_list, true);
        atomic_sub(int(nr), &lazy_pages);
        // Once the backlog is down to a manageable size, let others run.
        if (unsigned(atomic_read(&lazy_pages)) < LAZY_RESCHED_PAGES)
            cond_resched();
    }
    return true;
}

namespace {

void drain_vmap_area_work(work_struct*)
{
    do {
        // The guard lives for one pass, so purge_mutex is released between passes and others
        // waiting for it get a turn.
        mutex_guard guard(&purge_mutex);
        __purge_vmap_area_lazy(~0ul, 0);
    } while (unsigned(atomic_read(&lazy_pages)) > LAZY_MAX_PAGES);
}

}  // namespace

unsigned long vmap_lazy_pages() { return unsigned(atomic_read(&lazy_pages)); }

// Returns a busy area of size bytes within vstart to vend, or an error pointer: -EINVAL for an
// empty or unaligned size or an align that is no power of two, -ENOMEM without a record, and
// -EBUSY before vmalloc_init has finished or when no space is found. A miss leads to a purge, then
// to the notifiers, before it fails.
vmap_area* alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart, unsigned long vend, int,
                           gfp_t gfp, unsigned long va_flags)
{
    if (!size || (size & ~PAGE_MASK) || !is_power_of_2(align))
        return ERR_PTR<vmap_area>(-EINVAL);
    if (!vmap_ready)
        return ERR_PTR<vmap_area>(-EBUSY);
    gfp &= GFP_VMAP_RECLAIM_MASK;
    vmap_area* va = alloc_va_record(gfp);
    if (!va)
        return ERR_PTR<vmap_area>(-ENOMEM);
    bool purged = false;
retry:
    if (!split_preload) {
        vmap_area* pva = alloc_va_record(gfp);
        // The allocation may sleep, and another task may have stored a spare meanwhile; the extra
        // record is then given back. A failed allocation leaves the spare null and va_clip tries
        // again by itself.
        if (pva && split_preload)
            free_va_record(pva);
        else
            split_preload = pva;
    }
    unsigned long addr = __alloc_vmap_area(size, align, vstart, vend);
    if (addr == ~0ul) {
        if (!purged) {
            {
                mutex_guard guard(&purge_mutex);
                // Blocks go first: their areas land in the purge set, and the purge that follows
                // makes them free space at once.
                purge_fragmented_blocks_allcpus();
                __purge_vmap_area_lazy(~0ul, 0);
            }
            purged = true;
            goto retry;
        }
        // Listeners add what they released to this count. Ranges they free sit in the purge set,
        // so purged is reset to let the next miss purge again. A round that frees nothing ends the
        // retries.
        unsigned long freed = 0;
        blocking_notifier_call_chain(&vmap_notify_list, 0, &freed);
        if (freed > 0) {
            purged = false;
            goto retry;
        }
        if (!(gfp & __GFP_NOWARN))
            pr_warn_ratelimited("vmap allocation for size %lu failed: use vmalloc=<size> to increase size\n", size);
        free_va_record(va);
        return ERR_PTR<vmap_area>(-EBUSY);
    }
    va->first_addr = addr;
    va->end_addr = addr + size;
    va->owner = nullptr;
    va->va_kind = va_flags;
    INIT_LIST_HEAD(&va->list);
    insert_va(va, &busy_root, &busy_list, false);
    BUG_ON(!IS_ALIGNED(va->first_addr, align));
    BUG_ON(va->first_addr < vstart);
    BUG_ON(va->end_addr > vend);
    return va;
}

vmap_area* find_vmap_area(unsigned long addr)
{
    rb_node* n = busy_root.rb_node;
    while (n) {
        vmap_area* va = va_of(n);
        if (addr < va->first_addr)
            n = n->left;
        else if (addr >= va->end_addr)
            n = n->right;
        else
            return va;
    }
    return nullptr;
}

// Remembers each area that ends above addr and goes on to the left for a lower one. With
// 0x1000-0x3000 and 0x5000-0x6000 busy, 0x2000 finds the first; 0x3000 finds the second, because
// ends are exclusive.
vmap_area* find_vmap_area_exceed_addr(unsigned long addr)
{
    vmap_area* found = nullptr;
    rb_node* n = busy_root.rb_node;
    while (n) {
        vmap_area* va = va_of(n);
        if (va->end_addr > addr) {
            found = va;
            if (va->first_addr <= addr)
                break;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    return found;
}

vmap_area* next_busy_vmap_area(vmap_area* va)
{
    return list_is_last(&va->list, &busy_list) ? nullptr : list_next_entry(va, list);
}

vmap_area* find_unlink_vmap_area(unsigned long addr)
{
    vmap_area* va = find_vmap_area(addr);
    if (va)
        unlink_va(va, &busy_root, false);
    return va;
}

// The caller must have cleared the page table entries and unlinked the area from the busy set. The
// record belongs to the purge set afterwards and may already be merged away, so it must not be
// used again.
void free_vmap_area_noflush(vmap_area* va)
{
    if (WARN_ON_ONCE(!list_empty(&va->list)))
        return;
    // Counted before the merge, which may free va. With 4 KiB pages the drain is scheduled once
    // more than 32 MiB are waiting.
    unsigned long nr = va_size(va) >> PAGE_SHIFT;
    unsigned long total = unsigned(atomic_add_return(int(nr), &lazy_pages));
    merge_or_add_va(va, &purge_root, &purge_list, false);
    if (total > LAZY_MAX_PAGES)
        schedule_work(&drain_vmap_work);
}


// ---- vmap blocks: small vm_map_ram pieces ------------------------------------------

namespace {

struct vmap_block {
    // Not taken: blocks, like the allocator's other sets, change in task
    // context only, which on one CPU without kernel preemption runs one
    // changer at a time; the purge walks also hold purge_mutex, and a freed
    // block goes after an RCU grace period, as vb_alloc walks the free list
    // under RCU.
    spinlock_t lock;
    vmap_area* area;  // the whole block
    // Pages not handed out yet. They form the tail of the block, so the next piece starts at
    // VMAP_BBMAP_BITS - pages_left. Freed pages count in pages_freed and are not handed out again
    // until the whole block has been recycled.
    unsigned long pages_left;
    unsigned long pages_freed;
    unsigned long in_use[BITS_TO_LONGS(VMAP_BBMAP_BITS)];
    // The span of freed pages, in pages from the block's start, that may still need a TLB flush.
    // VMAP_BBMAP_BITS and 0 mean an empty span, so that min and max can widen it directly.
    unsigned long stale_first, stale_end;
    list_head free_list;
    rcu_head rcu;
    list_head purge;
    unsigned cpu;
};

struct vmap_block_queue {
    list_head free;
    xarray vmap_blocks;
};

vmap_block_queue vbq;

// The index of a block in the xarray, the same for each address inside it. With the window at
// 0xe1000000, address 0xe1405000 is 0x405000 bytes in and belongs to block 1. The window start
// must not move while blocks exist, or their indexes would no longer match.
unsigned long addr_to_vb_idx(unsigned long addr)
{
    return (addr - vmalloc_window_start()) / VMAP_BLOCK_SIZE;
}

unsigned long vmap_block_vaddr(unsigned long va_start, unsigned long pages_off)
{
    unsigned long addr = va_start + (pages_off << PAGE_SHIFT);
    BUG_ON(addr_to_vb_idx(addr) != addr_to_vb_idx(va_start));
    return addr;
}

void* new_vmap_block(unsigned order, gfp_t gfp)
{
    auto* vb = static_cast<vmap_block*>(kmalloc(sizeof(vmap_block), gfp & GFP_VMAP_RECLAIM_MASK));
    if (!vb)
        return ERR_PTR<void>(-ENOMEM);
    // Aligning the block to its own size lets vb_free find a page's offset by masking the address.
    vmap_area* va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, vmalloc_window_start(), ioremap_bot, -1, gfp,
                                    VA_MAP_RAM | VA_MAP_RAM_BLOCK);
    if (IS_ERR(va)) {
        kfree(vb);
        return va;
    }
    unsigned long vaddr = vmap_block_vaddr(va->first_addr, 0);
    vb->area = va;
    // The first piece must leave pages over, because the block is put on the free list below. The
    // largest piece is 32 of 1024 pages.
    BUG_ON(VMAP_BBMAP_BITS <= (1u << order));
    vb->pages_left = VMAP_BBMAP_BITS - (1u << order);
    vb->pages_freed = 0;
    bitmap_zero(vb->in_use, VMAP_BBMAP_BITS);
    bitmap_set(vb->in_use, 0, 1u << order);
    vb->stale_first = VMAP_BBMAP_BITS;
    vb->stale_end = 0;
    INIT_LIST_HEAD(&vb->free_list);
    INIT_LIST_HEAD(&vb->purge);
    vb->cpu = 0;
    // The block is entered here before any piece is handed out, since vb_free finds it by this
    // index. On failure the area is already busy and has to leave that set before it can be freed.
    int err = xa_insert(&vbq.vmap_blocks, addr_to_vb_idx(va->first_addr), vb, gfp);
    if (err) {
        kfree(vb);
        find_unlink_vmap_area(va->first_addr);
        free_vmap_area_noflush(va);
        return ERR_PTR<void>(err);
    }
    list_add_tail(&vb->free_list, &vbq.free);
    return reinterpret_cast<void*>(vaddr);
}

void free_vmap_block_rcu(rcu_head* h) { kfree(container_of(h, vmap_block, rcu)); }

// The block must be off the free list by now: vb_alloc removes it when the last page is handed
// out, and purge_fragmented_block when it picks the block. The area is still needed for the index,
// so it is released after the erase.
void free_vmap_block(vmap_block* vb)
{
    vmap_block* tmp = static_cast<vmap_block*>(xa_erase(&vbq.vmap_blocks, addr_to_vb_idx(vb->area->first_addr)));
    BUG_ON(tmp != vb);
    unlink_va(vb->area, &busy_root, false);
    free_vmap_area_noflush(vb->area);
    call_rcu(&vb->rcu, free_vmap_block_rcu);
}

bool purge_fragmented_block(vmap_block* vb, list_head* purge_list, bool force_purge)
{
    // Only a block without pieces in use qualifies, as freed and never used pages then add up to
    // the whole. Blocks freed entirely are left out because vb_free releases them itself.
    if (vb->pages_freed + vb->pages_left != VMAP_BBMAP_BITS || vb->pages_freed == VMAP_BBMAP_BITS)
        return false;
    // Unless forced, a block with plenty of untouched pages is kept for further pieces. One with
    // 824 pages freed and 200 left is purged, one with 724 freed and 300 left stays.
    if (!(force_purge || vb->pages_left < VMAP_PURGE_THRESHOLD))
        return false;
    // With no pages left, vb_alloc passes the block over.
    vb->pages_left = 0;
    vb->pages_freed = VMAP_BBMAP_BITS;
    vb->stale_first = 0;
    vb->stale_end = VMAP_BBMAP_BITS;
    list_del_init(&vb->free_list);
    list_add_tail(&vb->purge, purge_list);
    return true;
}

void free_purged_blocks(list_head* purge_list)
{
    vmap_block *vb, *n;
    list_for_each_entry_safe(vb, n, purge_list, purge) {
        list_del(&vb->purge);
        free_vmap_block(vb);
    }
}

// Runs under purge_mutex. The free list is enough here: a block that is not on it has no pages
// left and goes when its last piece is freed.
void purge_fragmented_blocks_allcpus()
{
    LIST_HEAD(purge);
    vmap_block *vb, *n;
    list_for_each_entry_safe(vb, n, &vbq.free, free_list)
        purge_fragmented_block(vb, &purge, true);
    free_purged_blocks(&purge);
}

}  // namespace

void* vb_alloc(unsigned long size, gfp_t gfp)
{
    BUG_ON(size & ~PAGE_MASK);
    if (WARN_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC))
        return ERR_PTR<void>(-EINVAL);
    // Three pages give order 2 and use up four. vb_free derives the order from size in the same
    // way, so it must be given the size that was allocated.
    unsigned order = unsigned(order_base_2(size >> PAGE_SHIFT));
    {
        // The read section ends before new_vmap_block, whose allocations may sleep.
        rcu_read_guard rcu;
        vmap_block* vb;
        list_for_each_entry(vb, &vbq.free, free_list) {
            if (vb->pages_left < (1ul << order))
                continue;
            // Pieces are cut from the bottom up: with 1008 pages left, the next one starts at page
            // 16.
            unsigned long pages_off = VMAP_BBMAP_BITS - vb->pages_left;
            void* vaddr = reinterpret_cast<void*>(vmap_block_vaddr(vb->area->first_addr, pages_off));
            bitmap_set(vb->in_use, unsigned(pages_off), 1u << order);
            vb->pages_left -= 1ul << order;
            if (!vb->pages_left)
                list_del_init(&vb->free_list);
            return vaddr;
        }
    }
    return new_vmap_block(order, gfp);
}

void vb_free(unsigned long addr, unsigned long size)
{
    unsigned order = unsigned(order_base_2(size >> PAGE_SHIFT));
    unsigned long offset = (addr & (VMAP_BLOCK_SIZE - 1)) >> PAGE_SHIFT;
    auto* vb = static_cast<vmap_block*>(xa_load(&vbq.vmap_blocks, addr_to_vb_idx(addr)));
    if (WARN_ON_ONCE(!vb))
        return;
    bitmap_clear(vb->in_use, unsigned(offset), 1u << order);
    __vunmap_range_noflush(addr, addr + size);
    // No flush happens here; the span is only noted for _vm_unmap_aliases. Freeing pages 5-6 and
    // then page 16 gives the span 5 to 17.
    vb->stale_first = min(vb->stale_first, offset);
    vb->stale_end = max(vb->stale_end, offset + (1ul << order));
    vb->pages_freed += 1ul << order;
    if (vb->pages_freed == VMAP_BBMAP_BITS) {
        BUG_ON(vb->pages_left);
        free_vmap_block(vb);
    }
}

bool vmap_block_counts(unsigned long addr, unsigned long* pages_left, unsigned long* pages_freed)
{
    auto* vb = static_cast<vmap_block*>(xa_load(&vbq.vmap_blocks, addr_to_vb_idx(addr)));
    if (!vb)
        return false;
    *pages_left = vb->pages_left;
    *pages_freed = vb->pages_freed;
    return true;
}

bool vmap_block_used_map(unsigned long addr, unsigned long* map)
{
    auto* vb = static_cast<vmap_block*>(xa_load(&vbq.vmap_blocks, addr_to_vb_idx(addr)));
    if (!vb)
        return false;
    bitmap_copy(map, vb->in_use, VMAP_BBMAP_BITS);
    return true;
}

// Gathers the stale spans of live blocks and the purge set into a single flush. The block walk
// uses the xarray, not the free list, because full blocks can hold stale pages too.
void _vm_unmap_aliases(unsigned long start, unsigned long end, bool flush)
{
    if (!vmap_ready)
        return;
    mutex_lock(&purge_mutex);
    LIST_HEAD(purge);
    unsigned long idx;
    void* entry;
    xa_for_each(&vbq.vmap_blocks, idx, entry) {
        auto* vb = static_cast<vmap_block*>(entry);
        if (purge_fragmented_block(vb, &purge, false))
            continue;
        // The span can be reset already, as the flush below covers it and purge_mutex is held
        // until then.
        if (vb->stale_end > vb->stale_first && vb->pages_freed != VMAP_BBMAP_BITS) {
            unsigned long va_start = vb->area->first_addr;
            start = min(start, va_start + (vb->stale_first << PAGE_SHIFT));
            end = max(end, va_start + (vb->stale_end << PAGE_SHIFT));
            vb->stale_first = VMAP_BBMAP_BITS;
            vb->stale_end = 0;
            flush = true;
        }
    }
    // This must precede the purge, so that the areas of these blocks are in the purge set and are
    // flushed and freed with it.
    free_purged_blocks(&purge);
    if (!__purge_vmap_area_lazy(start, end) && flush)
        flush_tlb_kernel_range(start, end);
    mutex_unlock(&purge_mutex);
}

void vm_unmap_aliases() { _vm_unmap_aliases(~0ul, 0, false); }

int register_vmap_purge_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&vmap_notify_list, nb); }

int unregister_vmap_purge_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&vmap_notify_list, nb);
}

unsigned long vmalloc_window_start()
{
    unsigned long frames = lowmem_end_frame ? lowmem_end_frame : max_mapnr;
    // Leaves a gap above the directly mapped memory and starts on a 16 MiB boundary, which is also
    // a multiple of the 4 MiB block size as the block index needs. If that memory ends 130 MiB
    // above an aligned PAGE_OFFSET, the window starts at 144 MiB.
    return ALIGN_DOWN(PAGE_OFFSET + (frames << PAGE_SHIFT) + (16ul << 20), 16ul << 20);
}

bool vmap_is_ready() { return vmap_ready; }

bool is_vmalloc_addr(const void* x)
{
    unsigned long addr = reinterpret_cast<unsigned long>(x);
    return vmap_ready && addr >= vmalloc_window_start() && addr < ioremap_bot;
}

bool is_vmalloc_or_module_addr(const void* x) { return is_vmalloc_addr(x); }

void vmalloc_init()
{
    vmap_area_cachep = kmem_cache_create("vmap_area", sizeof(vmap_area), 4, CACHE_PANIC, nullptr);
    mutex_init(&purge_mutex);
    INIT_LIST_HEAD(&vbq.free);
    xa_init(&vbq.vmap_blocks);
    // The early areas become busy; every gap from address 1 up is free.
    for (vm_struct* tmp = vmlist; tmp; tmp = tmp->next) {
        vmap_area* va = static_cast<vmap_area*>(kmem_cache_zalloc(vmap_area_cachep, GFP_NOWAIT));
        if (WARN_ON_ONCE(!va))
            continue;
        va->first_addr = reinterpret_cast<unsigned long>(tmp->addr);
        va->end_addr = va->first_addr + tmp->size;
        va->owner = tmp;
        insert_va(va, &busy_root, &busy_list, false);
    }
    // Free space starts at 1, so address 0 is never part of it. The busy list is in address order,
    // so each gap runs from the end of one area to the start of the next, and adjoining areas
    // leave none.
    unsigned long vmap_start = 1;
    vmap_area* busy;
    list_for_each_entry(busy, &busy_list, list) {
        if (busy->first_addr > vmap_start) {
            vmap_area* free = alloc_va_record(GFP_NOWAIT);
            if (WARN_ON_ONCE(!free))
                return;
            free->first_addr = vmap_start;
            free->end_addr = busy->first_addr;
            insert_va(free, &free_root, &free_list, true);
        }
        vmap_start = busy->end_addr;
    }
    if (vmap_start != ~0ul) {
        vmap_area* free = alloc_va_record(GFP_NOWAIT);
        if (WARN_ON_ONCE(!free))
            return;
        free->first_addr = vmap_start;
        free->end_addr = ~0ul;
        insert_va(free, &free_root, &free_list, true);
    }
    // Set last: until then alloc_vmap_area returns -EBUSY, _vm_unmap_aliases does nothing and
    // is_vmalloc_addr says false.
    vmap_ready = true;
}

}  // namespace orvek
