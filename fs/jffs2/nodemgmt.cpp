// Space reservation in the block being filled, linking of written nodes,
// obsoleting of nodes with the block-list moves it calls for, and the
// collection thread's wake-up test.
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/signal.h>

#include "nodelist.h"

namespace orvek {

namespace {

// Tells whether a caller may write without dipping into the last rp_size bytes. The blocks kept
// for resv_blocks_write and the nospc_dirty_size allowance are taken off first: 1048576 bytes in
// all, with 5 blocks of 65536 held back and no allowance, leave 720896 to compare with rp_size. At
// or below the limit only a task with CAP_SYS_RESOURCE passes.
bool jffs2_rp_can_write(jffs2_sb_info* c)
{
    u32 avail = c->free_size + c->dirty_size + c->unchecked_size + c->erasing_size - c->nospc_dirty_size -
                u32(c->resv_blocks_write) * c->sector_size;
    if (avail > c->rp_size)
        return true;
    return capable(CAP_SYS_RESOURCE);
}

// Makes the head of free_list the new nextblock. It is entered and left with erase_completion_lock
// held, but may drop it in between, so list state read earlier is stale afterwards. -EAGAIN asks
// the caller to start over, and -ENOSPC means no block is free or on its way to being erased.
int jffs2_find_nextblock(jffs2_sb_info* c)
{
    if (list_empty(&c->free_list)) {
        // An erasable block is queued only when no erase is under way. Raising nr_erasing_blocks
        // here also makes the two tests below fail, so control goes on to the erase.
        if (!c->nr_erasing_blocks && !list_empty(&c->erasable_list)) {
            jffs2_eraseblock* ejeb = list_first_entry(&c->erasable_list, jffs2_eraseblock, list);
            list_move_tail(&ejeb->list, &c->erase_pending_list);
            c->nr_erasing_blocks++;
            jffs2_garbage_collect_trigger(c);
        }
        // Blocks on this list wait for the write buffer to reach flash before they may be erased,
        // hence the flush. The lock is dropped around it, so the lists have to be examined afresh.
        if (!c->nr_erasing_blocks && !list_empty(&c->erasable_pending_wbuf_list)) {
            spin_unlock(&c->erase_completion_lock);
            jffs2_flush_wbuf_pad(c);
            spin_lock(&c->erase_completion_lock);
            return -EAGAIN;
        }
        if (!c->nr_erasing_blocks) {
            pr_crit("Argh. No free space left for GC. nr_erasing_blocks is %d. nr_free_blocks is %d. "
                    "(erasableempty: %s, erasingempty: %s, erasependingempty: %s)\n",
                    c->nr_erasing_blocks, c->nr_free_blocks, list_empty(&c->erasable_list) ? "yes" : "no",
                    list_empty(&c->erasing_list) ? "yes" : "no", list_empty(&c->erase_pending_list) ? "yes" : "no");
            return -ENOSPC;
        }
        // Erase one pending block now and look again.
        spin_unlock(&c->erase_completion_lock);
        jffs2_erase_pending_blocks(c, 1);
        spin_lock(&c->erase_completion_lock);
        return -EAGAIN;
    }

    jffs2_eraseblock* next = list_first_entry(&c->free_list, jffs2_eraseblock, list);
    list_del(&next->list);
    c->nextblock = next;
    c->nr_free_blocks--;
    jffs2_sum_reset_collected(c->summary);
    // An empty buffer resting on a sector boundary is detached by the all-ones offset, because the
    // block just taken need not be the one it pointed at.
    if (!c->wbuf_len && c->wbuf_pagesize && c->wbuf_ofs % c->sector_size == 0)
        c->wbuf_ofs = 0xffffffff;
    // A block from free_list must hold nothing but its cleanmarker: with 65536-byte sectors and a
    // 12-byte marker, free_size has to be 65524.
    if (next->free_size != c->sector_size - c->cleanmarker_size) {
        pr_warn("Eep. Block 0x%08x taken from free_list had free_size of 0x%08x!!\n", next->offset,
                next->free_size);
        c->nextblock = nullptr;
        return -EAGAIN;
    }
    return 0;
}

// Makes sure nextblock can take minsize bytes, closing a block that is too full and taking
// another, and stores in *len how much may be written. The lock is held on entry and on return but
// released around flushes, allocations and summary writes.
int jffs2_do_reserve_space(jffs2_sb_info* c, u32 minsize, u32* len, u32 sumsize)
{
    jffs2_eraseblock* jeb = c->nextblock;
    u32 reserved_size = 0;

restart:
    if (jeb && sumsize != JFFS2_SUMMARY_NOSUM_SIZE) {
        // The reservation covers the entries collected so far, the one for the coming node and the
        // summary's frame. If that makes 200 bytes and the node needs 100, a block with 299 free
        // bytes is closed and one with 300 is used.
        reserved_size = PAD(sumsize + c->summary->sum_size + JFFS2_SUMMARY_FRAME_SIZE);
        if (jffs2_sum_is_disabled(c->summary) || jeb->free_size < PAD(minsize) + reserved_size) {
            // Without a summary nothing is reserved for one: the length
            // handed out is the whole free space.
            if (jffs2_sum_is_disabled(c->summary)) {
                sumsize = JFFS2_SUMMARY_NOSUM_SIZE;
                reserved_size = 0;
                goto restart;
            }
            spin_unlock(&c->erase_completion_lock);
            jffs2_sum_write_sumnode(c);
            spin_lock(&c->erase_completion_lock);
            if (jffs2_sum_is_disabled(c->summary)) {
                sumsize = JFFS2_SUMMARY_NOSUM_SIZE;
                reserved_size = 0;
                goto restart;
            }
            jffs2_close_nextblock(c, jeb);
            jeb = nullptr;
            // The collected entries drop out of the sum because jffs2_find_nextblock resets them
            // for the new block.
            reserved_size = PAD(sumsize + JFFS2_SUMMARY_FRAME_SIZE);
        }
    } else if (jeb && minsize > jeb->free_size) {
        u32 waste;
        // Flushing with padding can use up space or change nextblock, so the block is read again
        // and the whole test repeated.
        if (c->wbuf_len) {
            spin_unlock(&c->erase_completion_lock);
            jffs2_flush_wbuf_pad(c);
            spin_lock(&c->erase_completion_lock);
            jeb = c->nextblock;
            goto restart;
        }
        spin_unlock(&c->erase_completion_lock);
        // The reference for the filler is allocated with the spinlock released, and before any
        // size is changed, so a failure leaves the accounts as they were.
        int ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
        spin_lock(&c->erase_completion_lock);
        if (ret)
            return ret;
        waste = jeb->free_size;
        // The unusable tail is covered by one obsolete reference, which brings free_size to zero.
        // Linking counts the tail as dirty; the four lines below move it to wasted in both the
        // block's and the file system's totals, which must stay in step.
        jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - waste) | REF_OBSOLETE, waste, nullptr);
        jeb->dirty_size -= waste;
        c->dirty_size -= waste;
        jeb->wasted_size += waste;
        c->wasted_size += waste;
        jffs2_close_nextblock(c, jeb);
        jeb = nullptr;
    }

    if (!jeb) {
        int ret = jffs2_find_nextblock(c);
        if (ret)
            return ret;
        jeb = c->nextblock;
    }

    *len = jeb->free_size - reserved_size;

    // Only the cleanmarker is in use in this block. Since the block is already nextblock,
    // obsoleting the marker will not move it to another list.
    if (c->cleanmarker_size && jeb->used_size == c->cleanmarker_size && jeb->first_node &&
        !jeb->first_node->next_in_ino) {
        // The cleanmarker is no longer needed once another node follows it.
        spin_unlock(&c->erase_completion_lock);
        // jffs2_mark_node_obsolete takes erase_completion_lock itself, so calling it with the lock
        // held would deadlock.
        jffs2_mark_node_obsolete(c, jeb->first_node);
        spin_lock(&c->erase_completion_lock);
    }
    return 0;
}

}  // namespace

// On success alloc_sem stays held, and the caller must end the write with
// jffs2_complete_reservation; on failure it has been released. Collection passes are run until
// enough blocks are free or being erased.
int jffs2_reserve_space(jffs2_sb_info* c, u32 minsize, u32* len, int prio, u32 sumsize)
{
    int ret = -EAGAIN;
    minsize = PAD(minsize);
    mutex_lock(&c->alloc_sem);
    spin_lock(&c->erase_completion_lock);

    if (prio != ALLOC_DELETION && !jffs2_rp_can_write(c)) {
        ret = -ENOSPC;
        goto out;
    }

    while (c->nr_free_blocks + c->nr_erasing_blocks < c->resv_blocks_write) {
        // A block queued for erase keeps its bytes in dirty_size but is also counted in
        // nr_erasing_blocks. Subtracting one sector for each such block leaves only dirt that
        // collection can still reclaim.
        u32 dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size + c->unchecked_size;
        u32 avail = c->free_size + c->dirty_size + c->erasing_size + c->unchecked_size;
        if (dirty < c->nospc_dirty_size || avail / c->sector_size <= c->resv_blocks_write) {
            // Deletions may go below the normal reserve, down to resv_blocks_deletion, because
            // they are what frees space on a full file system.
            if (prio == ALLOC_DELETION && c->nr_free_blocks + c->nr_erasing_blocks >= c->resv_blocks_deletion)
                break;
            spin_unlock(&c->erase_completion_lock);
            mutex_unlock(&c->alloc_sem);
            return -ENOSPC;
        }
        spin_unlock(&c->erase_completion_lock);
        mutex_unlock(&c->alloc_sem);
        // Both locks are released for the pass, so the loop condition is evaluated again from
        // current counters once they are retaken.
        ret = jffs2_garbage_collect_pass(c);
        if (ret == -EAGAIN) {
            spin_lock(&c->erase_completion_lock);
            // With erases running but none queued or finished, another pass could not help yet, so
            // sleep until one completes.
            if (c->nr_erasing_blocks && list_empty(&c->erase_pending_list) &&
                list_empty(&c->erase_complete_list)) {
                spin_unlock(&c->erase_completion_lock);
                wait_event(c->erase_wait, !c->nr_erasing_blocks || !list_empty(&c->erase_complete_list));
            } else {
                spin_unlock(&c->erase_completion_lock);
            }
        } else if (ret) {
            return ret;
        }
        cond_resched();
        if (signal_pending(current))
            return -EINTR;
        mutex_lock(&c->alloc_sem);
        spin_lock(&c->erase_completion_lock);
    }

    do {
        ret = jffs2_do_reserve_space(c, minsize, len, sumsize);
    } while (ret == -EAGAIN);

out:
    spin_unlock(&c->erase_completion_lock);
    if (!ret)
        ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
    if (ret)
        mutex_unlock(&c->alloc_sem);
    return ret;
}

// Variant for the collector: it neither takes nor releases alloc_sem, applies no reserve limits
// and starts no collection, which would recurse. The spinlock is released before each
// cond_resched.
int jffs2_reserve_space_gc(jffs2_sb_info* c, u32 minsize, u32* len, u32 sumsize)
{
    int ret;
    minsize = PAD(minsize);
    do {
        {
            spin_guard guard(&c->erase_completion_lock);
            ret = jffs2_do_reserve_space(c, minsize, len, sumsize);
        }
        if (ret == -EAGAIN)
            cond_resched();
    } while (ret == -EAGAIN);
    if (!ret)
        ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
    return ret;
}

void jffs2_complete_reservation(jffs2_sb_info* c)
{
    {
        // The wake-up test walks the block lists, and the thread clears
        // gc_task under this lock as it exits.
        spin_guard guard(&c->erase_completion_lock);
        jffs2_garbage_collect_trigger(c);
    }
    mutex_unlock(&c->alloc_sem);
}

// Records a node just written at the end of nextblock. The low two bits of ofs carry the
// reference's state, so they are masked off wherever the address is compared.
node_ref* jffs2_add_physical_node_ref(jffs2_sb_info* c, u32 ofs, u32 len, jffs2_inode_cache* ic)
{
    jffs2_eraseblock* jeb = &c->blocks[ofs / c->sector_size];
    // Nodes fill a block without gaps: in a 65536-byte block at 0x20000 with 65000 bytes free, the
    // next must start at 0x20218.
    u32 expected = jeb->offset + (c->sector_size - jeb->free_size);
    if ((c->nextblock || (ofs & 3) != REF_OBSOLETE) &&
        (jeb != c->nextblock || (ofs & ~3u) != expected)) {
        pr_warn("argh. node added in wrong place at 0x%08x(%d)\n", ofs & ~3u, ofs & 3);
        if (c->nextblock)
            pr_warn("nextblock 0x%08x", c->nextblock->offset);
        else
            pr_warn("No nextblock");
        pr_cont(", expected at %08x\n", expected);
        return ERR_PTR<node_ref>(-EINVAL);
    }
    spin_lock(&c->erase_completion_lock);
    node_ref* new_ = jffs2_link_node_ref(c, jeb, ofs, len, ic);
    if (!jeb->free_size && !jeb->dirty_size && !ISDIRTY(jeb->wasted_size)) {
        // Full and clean: file it.
        if (c->wbuf_len) {
            spin_unlock(&c->erase_completion_lock);
            jffs2_flush_wbuf_pad(c);
            spin_lock(&c->erase_completion_lock);
        }
        list_add_tail(&jeb->list, &c->clean_list);
        c->nextblock = nullptr;
    }
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
    spin_unlock(&c->erase_completion_lock);
    return new_;
}

void jffs2_mark_node_obsolete(jffs2_sb_info* c, node_ref* ref)
{
    if (!ref) {
        pr_notice("EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
        return;
    }
    if (ref_obsolete(ref))
        return;
    u32 blocknr = ref->flash_offset / c->sector_size;
    if (blocknr >= c->nr_blocks) {
        pr_notice("raw node at 0x%08x is off the end of device!\n", ref->flash_offset);
        BUG();
    }
    jffs2_eraseblock* jeb = &c->blocks[blocknr];

    spin_guard guard(&c->erase_completion_lock);
    u32 freed_len = ref_totlen(c, jeb, ref);
    u32 addedsize;
    if (ref_flags(ref) == REF_UNCHECKED) {
        BUG_ON(jeb->unchecked_size < freed_len);
        jeb->unchecked_size -= freed_len;
        c->unchecked_size -= freed_len;
    } else {
        BUG_ON(jeb->used_size < freed_len);
        jeb->used_size -= freed_len;
        c->used_size -= freed_len;
    }

    // Small losses stay wasted until they add up to a dirty amount. The block being filled always
    // takes the wasted path; jffs2_close_nextblock sorts it out later.
    if ((jeb->dirty_size || ISDIRTY(jeb->wasted_size + freed_len)) && jeb != c->nextblock) {
        jeb->dirty_size += freed_len;
        c->dirty_size += freed_len;
        addedsize = freed_len;
        if (jeb->wasted_size) {
            bool on_bad_used = false;
            jffs2_eraseblock* b;
            list_for_each_entry(b, &c->bad_used_list, list) if (b == jeb) on_bad_used = true;
            if (!on_bad_used) {
                addedsize += jeb->wasted_size;
                jeb->dirty_size += jeb->wasted_size;
                c->dirty_size += jeb->wasted_size;
                c->wasted_size -= jeb->wasted_size;
                jeb->wasted_size = 0;
            }
        }
    } else {
        jeb->wasted_size += freed_len;
        c->wasted_size += freed_len;
        addedsize = 0;
    }
    ref->flash_offset = ref_offset(ref) | REF_OBSOLETE;
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);

    // During the scan, only the sizes and the reference are updated; the block lists are left
    // alone.
    if (c->flags & JFFS2_SB_FLAG_SCANNING)
        return;
    if (jeb == c->nextblock)
        return;
    if (!jeb->used_size && !jeb->unchecked_size) {
        if (jeb == c->gcblock)
            c->gcblock = nullptr;
        else
            list_del(&jeb->list);
        // Buffered data may be what replaces the node just obsoleted, so the block must not be
        // erased until the buffer is flushed.
        if (c->wbuf_len) {
            list_add_tail(&jeb->list, &c->erasable_pending_wbuf_list);
        } else if (jiffies & 127) {
            list_add_tail(&jeb->list, &c->erase_pending_list);
            c->nr_erasing_blocks++;
            jffs2_garbage_collect_trigger(c);
        } else {
            list_add_tail(&jeb->list, &c->erasable_list);
        }
    } else if (jeb == c->gcblock) {
        // The collector files it when it is done.
    } else if (ISDIRTY(jeb->dirty_size) && !ISDIRTY(jeb->dirty_size - addedsize)) {
        list_del(&jeb->list);
        list_add_tail(&jeb->list, &c->dirty_list);
    } else if (VERYDIRTY(c, jeb->dirty_size) && !VERYDIRTY(c, jeb->dirty_size - addedsize)) {
        list_del(&jeb->list);
        list_add_tail(&jeb->list, &c->very_dirty_list);
    }
}

// Files the finished block by how dirty it is and leaves nextblock null. Wasted bytes become dirty
// only if the two together reach the dirty threshold.
void jffs2_close_nextblock(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    if (!c->nextblock)
        return;
    if (ISDIRTY(jeb->wasted_size + jeb->dirty_size)) {
        c->dirty_size += jeb->wasted_size;
        c->wasted_size -= jeb->wasted_size;
        jeb->dirty_size += jeb->wasted_size;
        jeb->wasted_size = 0;
        if (VERYDIRTY(c, jeb->dirty_size))
            list_add_tail(&jeb->list, &c->very_dirty_list);
        else
            list_add_tail(&jeb->list, &c->dirty_list);
    } else {
        list_add_tail(&jeb->list, &c->clean_list);
    }
    c->nextblock = nullptr;
}

// Wakes the thread for finished or queued erases, for unchecked nodes, for a shortage of free
// blocks with enough dirt to reclaim, or for enough very dirty blocks.
bool jffs2_thread_should_wake(jffs2_sb_info* c)
{
    if (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list))
        return true;
    if (c->unchecked_size)
        return true;
    u32 dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size;
    if (c->nr_free_blocks + c->nr_erasing_blocks < c->resv_blocks_gctrigger && dirty > c->nospc_dirty_size)
        return true;
    u32 nr_very_dirty = 0;
    list_head* p;
    list_for_each(p, &c->very_dirty_list)
    {
        nr_very_dirty++;
        // Counting stops at the trigger value. The counter is at least 1 here, so a trigger of 0
        // never matches.
        if (nr_very_dirty == c->vdirty_blocks_gctrigger)
            return true;
    }
    return false;
}

}  // namespace orvek
