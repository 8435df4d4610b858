// Flash access of JFFS2: the one-page write buffer of media that program
// whole pages (gathering, padding, flushing, the timed flush, reads that
// merge buffered bytes, recovery after a failed page program), the direct
// writes, the NAND out-of-band cleanmarker and bad-block calls, and the
// write-buffer set-up of each kind of medium.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/writeback.h>

#include "nodelist.h"

namespace orvek {

namespace {

// Stands for every inode when no list entry could be allocated.
jffs2_inodirty inodirty_nomem;

// Used as a prefix of at most eight bytes: where oobavail is 6, the check and the write both take
// the first 6.
constexpr u8 oob_cleanmarker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};

// Blocks refiled from the pending-for-the-buffer list, to spread some of
// them to the erasable list.
unsigned long refile_count;

// NOPAD programs the buffer as it stands. The other two first fill the rest of the page with
// zeroes and, if it fits, a padding node.
enum pad_mode {
    NOPAD,
    PAD_NOACCOUNT,   // the block's rest is already accounted
    PAD_ACCOUNTING,  // the padded rest becomes one wasted, obsolete node
};

// Rounds down to the page start; it is not a quotient. With a 2048-byte page, 5000 gives 4096 here
// and 904 from page_mod. The modulo also works for page sizes that are not a power of two.
u32 page_div(const jffs2_sb_info* c, u32 x) { return x - x % c->wbuf_pagesize; }
u32 page_mod(const jffs2_sb_info* c, u32 x) { return x % c->wbuf_pagesize; }
u32 sector_addr(const jffs2_sb_info* c, u32 x) { return x - x % c->sector_size; }

// An ino of 0 asks whether the list holds anything at all. Bytes written under ino 0 are not
// listed, so they do not make this true.
bool wbuf_pending_for_ino(jffs2_sb_info* c, u32 ino)
{
    // Tested before the walk: the marker stands for a list that was lost, so the answer has to be
    // yes for whatever inode is asked about.
    if (c->wbuf_inodes == &inodirty_nomem)
        return true;
    if (!ino)
        return c->wbuf_inodes != nullptr;
    for (jffs2_inodirty* d = c->wbuf_inodes; d; d = d->next)
        if (d->ino == ino)
            return true;
    return false;
}

// Needs to run whenever the buffered page has reached flash or the buffer goes away; otherwise
// later flush requests would still see old inodes as pending.
void clear_wbuf_ino_list(jffs2_sb_info* c)
{
    jffs2_inodirty* d = c->wbuf_inodes;
    c->wbuf_inodes = nullptr;
    // The marker is a static object and must not reach kfree().
    if (d == &inodirty_nomem)
        return;
    while (d) {
        jffs2_inodirty* next = d->next;
        kfree(d);
        d = next;
    }
}

// Called with wbuf_sem held for writing, after a write left bytes in the buffer. The timed flush
// is requested even if the inode is already listed.
void wbuf_dirties_inode(jffs2_sb_info* c, u32 ino)
{
    jffs2_dirty_trigger(c);
    if (wbuf_pending_for_ino(c, ino))
        return;
    auto* d = static_cast<jffs2_inodirty*>(kmalloc(sizeof(jffs2_inodirty), GFP_KERNEL));
    // Out of memory: the list is given up for the marker, which makes every inode count as
    // pending. That costs extra flushes but does not miss a needed one.
    if (!d) {
        clear_wbuf_ino_list(c);
        c->wbuf_inodes = &inodirty_nomem;
        return;
    }
    d->ino = ino;
    d->next = c->wbuf_inodes;
    c->wbuf_inodes = d;
}

// Blocks that became empty while the buffer held data go on to be erased
// now that the buffer is on flash. Under the list lock.
void refile_wbuf_blocks(jffs2_sb_info* c)
{
    while (!list_empty(&c->erasable_pending_wbuf_list)) {
        jffs2_eraseblock* jeb = list_first_entry(&c->erasable_pending_wbuf_list, jffs2_eraseblock, list);
        list_del(&jeb->list);
        // About one block in 128 takes the other branch. With jiffies at 1000 and refile_count at
        // 24 the sum is 1024, its low seven bits are zero, and the block goes to erasable_list
        // without being counted as erasing.
        if ((jiffies + refile_count++) & 127) {
            list_add_tail(&jeb->list, &c->erase_pending_list);
            c->nr_erasing_blocks++;
            jffs2_garbage_collect_trigger(c);
        } else {
            list_add_tail(&jeb->list, &c->erasable_list);
        }
    }
}

// Files a failing block; whether the rest of its free space was linked as
// one obsolete node. Under the list lock, with a reference reserved.
bool block_refile_locked(jffs2_sb_info* c, jffs2_eraseblock* jeb, int allow_empty, bool have_ref)
{
    // The block being filled sits on no list, so clearing the pointer is its removal; list_del()
    // is for the others.
    if (c->nextblock == jeb)
        c->nextblock = nullptr;
    else
        list_del(&jeb->list);
    // A block that holds nodes may still have valid data and is kept on bad_used_list. An empty
    // one can go straight to erasing, which a caller passing REFILE_NOTEMPTY has ruled out.
    if (jeb->first_node) {
        list_add(&jeb->list, &c->bad_used_list);
    } else {
        BUG_ON(allow_empty == REFILE_NOTEMPTY);
        list_add(&jeb->list, &c->erase_pending_list);
        c->nr_erasing_blocks++;
        jffs2_garbage_collect_trigger(c);
    }
    bool linked = false;
    // Without a reserved reference the free space stays as it is, and the caller learns from the
    // return value that no filler was linked.
    if (jeb->free_size && have_ref) {
        // Saved first because linking changes the accounts. For a block at 0x40000 of size 0x20000
        // with 0x800 free, the filler starts at 0x5f800.
        u32 oldfree = jeb->free_size;
        jffs2_link_node_ref(c, jeb, (jeb->offset + c->sector_size - oldfree) | REF_OBSOLETE, oldfree, nullptr);
        // Wasted, not dirty: nothing was ever written there.
        c->dirty_size -= oldfree;
        jeb->dirty_size -= oldfree;
        c->wasted_size += oldfree;
        jeb->wasted_size += oldfree;
        linked = true;
    }
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
    return linked;
}

int __jffs2_flush_wbuf(jffs2_sb_info* c, pad_mode pad);

// Links a copy of `raw`, `rawlen` bytes of `jeb`, at `ofs` in `new_jeb`
// and accounts the old copy dead; the caller holds erase_completion_lock.
// Returns the owner whose in-memory inode still points at `raw` (with the
// new reference in *new_ref), or nullptr when no inode needs fixing.
jffs2_inode_cache* refile_node_ref_locked(jffs2_sb_info* c, jffs2_eraseblock* jeb, jffs2_eraseblock* new_jeb,
                                          node_ref* raw, u32 ofs, u32 rawlen, node_ref** new_ref)
{
    // Dead nodes inside the copied range occupy bytes in the new block too, so they get a
    // reference there, but no owner.
    if (ref_obsolete(raw)) {
        jffs2_link_node_ref(c, new_jeb, ofs | REF_OBSOLETE, rawlen, nullptr);
        return nullptr;
    }
    jffs2_inode_cache* ic = jffs2_raw_ref_to_ic(raw);
    *new_ref = jffs2_link_node_ref(c, new_jeb, ofs | ref_flags(raw), rawlen, ic);
    // The old reference leaves its owner's chain.
    node_ref** p = &ic->nodes;
    // The owner's chain ends in a pointer back to the owner itself, not in null, hence the cast in
    // the end test.
    while (*p != raw && *p != reinterpret_cast<node_ref*>(ic))
        p = &(*p)->next_in_ino;
    if (*p == raw)
        *p = raw->next_in_ino;
    raw->next_in_ino = nullptr;
    bool fetch = false;
    // Other classes of owner have no in-memory inode to repair, so for them only the chain is
    // changed.
    if (ic->class_ == RAWNODE_CLASS_INODE_CACHE) {
        // Only a present inode holds pointers to the old reference. The two accepted absent or
        // collected states need no repair; another state here means the bookkeeping is broken.
        switch (ic->state) {
        case INO_STATE_PRESENT:
            fetch = true;
            break;
        case INO_STATE_CHECKEDABSENT:
        case INO_STATE_GC:
            break;
        default:
            JFFS2_ERROR("Inode #%u is in strange state %d!\n", ic->ino, ic->state);
            BUG();
        }
    }
    // The old copy is dead.
    if (ref_flags(raw) == REF_UNCHECKED) {
        // The bytes leave whichever account held them, unchecked or used, and enter dirty, so the
        // block's sum stays the same.
        jeb->unchecked_size -= rawlen;
        c->unchecked_size -= rawlen;
    } else {
        jeb->used_size -= rawlen;
        c->used_size -= rawlen;
    }
    jeb->dirty_size += rawlen;
    c->dirty_size += rawlen;
    // The flags share the word with the offset, so ref_offset() strips the old ones before the
    // obsolete mark is set. This comes last, since the accounting above still reads the old flags.
    raw->flash_offset = ref_offset(raw) | REF_OBSOLETE;
    // The repair is left to the caller, which does it after dropping the spinlock.
    return fetch ? ic : nullptr;
}

// A page program failed: the nodes of the buffer's block that are not yet
// safely on flash are written again into a fresh block and their
// references moved there.
void jffs2_wbuf_recover(jffs2_sb_info* c)
{
    // The failed flush returned before advancing wbuf_ofs, so it still names the page that could
    // not be programmed.
    jffs2_eraseblock* jeb = &c->blocks[c->wbuf_ofs / c->sector_size];
    // Reserved before the spinlock is taken. Failure is tolerated: it just means that the block's
    // free rest gets no filler node.
    bool have_ref = !jffs2_prealloc_raw_node_refs(c, jeb, 1);

    node_ref* first_raw;
    u32 end;
    u32 start;
    int nr_refile = 0;
    {
        spin_guard lock(&c->erase_completion_lock);
        bool linked = block_refile_locked(
            c, jeb, c->wbuf_ofs % c->mtd->erasesize == 0 ? REFILE_ANYWAY : REFILE_NOTEMPTY, have_ref);

        // The first node that is not safe on flash already.
        first_raw = jeb->first_node;
        // Skips dead nodes and those ending at or before the failed page. With wbuf_ofs 0x1000, a
        // node at 0xf00 of length 0x80 is passed over, while one at 0xf80 of length 0x100 reaches
        // into the page and starts the range.
        while (first_raw &&
               (ref_obsolete(first_raw) || ref_offset(first_raw) + ref_totlen(c, jeb, first_raw) <= c->wbuf_ofs))
            first_raw = ref_next(first_raw);
        // The saved range ends where the refile's filler starts.
        end = jeb->offset + c->sector_size - jeb->free_size;
        // With the filler linked, free_size no longer tells where the data ended; the filler's own
        // offset does.
        if (linked)
            end = ref_offset(jeb->last_node);
        // Nothing live was in the failed page, so the buffer is simply emptied.
        if (!first_raw || ref_offset(first_raw) >= end) {
            c->wbuf_len = 0;
            return;
        }
        start = ref_offset(first_raw);
        // Dead nodes inside the range count as well, because their bytes are moved along with the
        // rest.
        for (node_ref* r = first_raw; r && ref_offset(r) < end; r = ref_next(r))
            nr_refile++;
    }

    u8* buf = nullptr;
    if (start < c->wbuf_ofs) {
        // The node's first part is already programmed: read it back.
        buf = static_cast<u8*>(kmalloc(end - start, GFP_KERNEL));
        bool lost = false;
        if (!buf) {
            pr_crit("Malloc failure in wbuf recovery. Data loss ensues.\n");
            lost = true;
        } else {
            size_t retlen = 0;
            int ret = mtd_read(c->mtd, start, c->wbuf_ofs - start, &retlen, buf);
            // A corrected or uncorrectable ECC result is accepted here as long as every requested
            // byte was delivered.
            if ((ret == -EBADMSG || ret == -EUCLEAN) && retlen == c->wbuf_ofs - start)
                ret = 0;
            if (ret || retlen != c->wbuf_ofs - start) {
                pr_crit("Old data are already lost in wbuf recovery. Data loss ensues.\n");
                kfree(buf);
                buf = nullptr;
                lost = true;
            } else {
                // Joins the part read from flash with the buffered part, giving one contiguous
                // copy from start to end.
                memcpy(buf + (c->wbuf_ofs - start), c->wbuf, end - c->wbuf_ofs);
            }
        }
        if (lost) {
            // Save only the nodes that are whole in the buffer.
            spin_guard lock(&c->erase_completion_lock);
            // The node straddling the page start cannot be completed. It is dropped from the
            // range, along with dead nodes right behind it, and nr_refile follows each step so
            // that the later loop still matches the range.
            first_raw = ref_next(first_raw);
            nr_refile--;
            while (first_raw && ref_obsolete(first_raw) && ref_offset(first_raw) < end) {
                first_raw = ref_next(first_raw);
                nr_refile--;
            }
            if (!first_raw || ref_offset(first_raw) >= end) {
                c->wbuf_len = 0;
                return;
            }
            // The new start lies inside the buffer, so no read-back copy is needed and buf stays
            // null.
            start = ref_offset(first_raw);
        }
    }
    // Without a read-back copy the source is the write buffer itself, which is why the code below
    // moves bytes with memmove().
    const u8* src = buf ? buf : c->wbuf + (start - c->wbuf_ofs);

    u32 len = 0;
    // The refiling above made sure the failed block is no longer nextblock, so this space comes
    // from another one.
    int ret = jffs2_reserve_space_gc(c, end - start, &len, JFFS2_SUMMARY_NOSUM_SIZE);
    if (ret) {
        pr_warn("Failed to allocate space for wbuf recovery. Data loss ensues.\n");
        kfree(buf);
        return;
    }
    // The moved nodes are not in the new block's summary.
    if (c->summary)
        jffs2_sum_disable_collecting(c->summary);
    // One reference per moved node is reserved now, since the linking happens later under a
    // spinlock.
    ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, nr_refile);
    if (ret) {
        pr_warn("Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
        kfree(buf);
        return;
    }

    // The first free byte of the new block: its end minus what is still free.
    u32 ofs = c->nextblock->offset + c->sector_size - c->nextblock->free_size;
    u32 total = end - start;
    // With a 0x800-byte page and 0xb00 bytes to save, 0x800 are programmed now and 0x300 become
    // the new buffer content.
    if (total >= c->wbuf_pagesize) {
        // Whole pages go straight to the new block; the rest stays buffered.
        u32 towrite = total - total % c->wbuf_pagesize;
        size_t retlen = 0;
        ret = mtd_write(c->mtd, ofs, towrite, &retlen, src);
        if (ret || retlen != towrite) {
            pr_crit("Recovery of wbuf failed due to a second write error\n");
            // Whatever did get programmed is covered by an obsolete node, so that the space is not
            // taken for free. The length is rounded up to node alignment.
            if (retlen)
                jffs2_add_physical_node_ref(c, ofs | REF_OBSOLETE, u32(PAD(u32(retlen))), nullptr);
            kfree(buf);
            return;
        }
        pr_notice("Recovery of wbuf succeeded to %08x\n", ofs);
        c->wbuf_len = total - towrite;
        c->wbuf_ofs = ofs + towrite;
        memmove(c->wbuf, src + towrite, c->wbuf_len);
    } else {
        memmove(c->wbuf, src, total);
        c->wbuf_len = total;
        c->wbuf_ofs = ofs;
    }
    // The unused tail returns to the value of erased flash, replacing what the failed page had
    // left there.
    memset(c->wbuf + c->wbuf_len, 0xff, c->wbuf_pagesize - c->wbuf_len);
    kfree(buf);

    // Move the references, in order, to the new block.
    jffs2_eraseblock* new_jeb = &c->blocks[ofs / c->sector_size];
    node_ref* raw = first_raw;
    // The nodes keep their order and spacing, so ofs grows by the old lengths: from 0, nodes of
    // 0x44 and 0x100 land at 0 and 0x44. The lock is taken anew for each node because the inode
    // repair in between runs without it.
    for (int n = 0; n < nr_refile && raw; n++) {
        node_ref* next;
        u32 rawlen;
        node_ref* new_ref = nullptr;
        jffs2_inode_cache* ic;
        {
            spin_guard lock(&c->erase_completion_lock);
            // Successor and length are read before the refiling turns the old reference obsolete.
            next = ref_next(raw);
            rawlen = ref_totlen(c, jeb, raw);
            ic = refile_node_ref_locked(c, jeb, new_jeb, raw, ofs, rawlen, &new_ref);
        }
        if (ic) {
            // The in-memory inode's nodes point at the new reference.
            jffs2_inode_info* f = jffs2_gc_fetch_inode(c, int(ic->ino), !ic->pino_nlink);
            // Going on would leave an in-memory inode pointing at a dead reference, so this is
            // fatal.
            if (IS_ERR(f)) {
                JFFS2_ERROR("Failed to iget() ino #%u, err %ld\n", ic->ino, PTR_ERR(f));
                BUG();
            }
            // The old reference may be held by a data fragment, by the metadata node or by a
            // directory entry; the three places are searched in turn. A null result means there is
            // no inode to repair.
            if (f) {
                for (jffs2_node_frag* frag = frag_first(&f->fragtree); frag; frag = frag_next(frag))
                    if (frag->node && frag->node->raw == raw)
                        frag->node->raw = new_ref;
                if (f->metadata && f->metadata->raw == raw)
                    f->metadata->raw = new_ref;
                for (jffs2_full_dirent* fd = f->dents; fd; fd = fd->next)
                    if (fd->raw == raw)
                        fd->raw = new_ref;
                // Pairs with the successful fetch above.
                jffs2_gc_release_inode(c, f);
            }
        }
        ofs += rawlen;
        raw = next;
    }

    spin_guard lock(&c->erase_completion_lock);
    // True only if the saved range began at the block's first node and no used or unchecked bytes
    // remain. Otherwise the block stays on bad_used_list with its earlier nodes.
    if (start == ref_offset(jeb->first_node) && !jeb->used_size && !jeb->unchecked_size) {
        // Nothing valid is left in the old block.
        list_move(&jeb->list, &c->erase_pending_list);
        c->nr_erasing_blocks++;
        jffs2_garbage_collect_trigger(c);
    }
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
    __jffs2_dbg_acct_sanity_check_nolock(c, new_jeb);
}

// Programs the buffered page. The caller holds alloc_sem and wbuf_sem for
// writing.
int __jffs2_flush_wbuf(jffs2_sb_info* c, pad_mode pad)
{
    // Returns 0 when the page is on flash or there was nothing to write. On an error, recovery has
    // already run and may have put the data into the buffer again for a new block, so callers that
    // must get it out call a second time.
    if (!jffs2_is_writebuffered(c))
        return 0;
    if (!mutex_is_locked(&c->alloc_sem)) {
        pr_crit("jffs2_flush_wbuf() called with alloc_sem not locked!\n");
        BUG();
    }
    rwsem_assert_held_write(&c->wbuf_sem);
    if (!c->wbuf_len)
        return 0;

    jffs2_eraseblock* wbuf_jeb = &c->blocks[c->wbuf_ofs / c->sector_size];
    // One reference is for the padding. The count already reserved for nextblock is added so that,
    // when this is the same block, the padding does not use up a reference reserved for a node
    // still to be linked.
    if (jffs2_prealloc_raw_node_refs(c, wbuf_jeb, (c->nextblock ? int(c->nextblock->allocated_refs) : 0) + 1))
        return -ENOMEM;

    if (pad != NOPAD) {
        // With a 2048-byte page and 1501 bytes buffered, the rest is zeroed, the length is rounded
        // up to 1504, and a padding node of total length 544 fills the page.
        memset(c->wbuf + c->wbuf_len, 0, c->wbuf_pagesize - c->wbuf_len);
        c->wbuf_len = PAD(c->wbuf_len);
        // If no more than a header's size is left, the zeroes alone serve as padding.
        if (c->wbuf_len + sizeof(jffs2_node_header) < c->wbuf_pagesize) {
            jffs2_node_header padnode;
            padnode.magic = cpu_to_je16(JFFS2_MAGIC_BITMASK);
            padnode.nodetype = cpu_to_je16(JFFS2_NODETYPE_PADDING);
            padnode.totlen = cpu_to_je32(c->wbuf_pagesize - c->wbuf_len);
            // Covers the first 8 bytes, that is, the header fields before the checksum itself.
            padnode.hdr_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<const u8*>(&padnode), 8));
            memcpy(c->wbuf + c->wbuf_len, &padnode, sizeof(padnode));
        }
    }

    size_t retlen = 0;
    int ret = mtd_write(c->mtd, c->wbuf_ofs, c->wbuf_pagesize, &retlen, c->wbuf);
    if (ret || retlen != c->wbuf_pagesize) {
        if (ret) {
            pr_warn("jffs2_flush_wbuf(): Write failed with %d\n", ret);
        } else {
            pr_warn("jffs2_flush_wbuf(): Write was short: %zd instead of %d\n", retlen, c->wbuf_pagesize);
            // A short write without an error code must still reach the caller as a failure.
            ret = -EIO;
        }
        // Must run while wbuf_ofs, wbuf_len and the buffer still describe the failed page.
        jffs2_wbuf_recover(c);
        return ret;
    }

    {
        spin_guard guard(&c->erase_completion_lock);
        if (pad == PAD_ACCOUNTING) {
            u32 waste = c->wbuf_pagesize - c->wbuf_len;
            // The padding is about to be charged to this block's free space, so it has to fit in
            // there.
            if (wbuf_jeb->free_size < waste) {
                pr_crit("jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
                        c->wbuf_ofs, c->wbuf_len, waste);
                pr_crit("jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n", wbuf_jeb->offset,
                        wbuf_jeb->free_size);
                BUG();
            }
            jffs2_link_node_ref(c, wbuf_jeb, (c->wbuf_ofs + c->wbuf_len) | REF_OBSOLETE, waste, nullptr);
            // Linking counted the padding as dirty; it is moved to wasted, in the block and in the
            // totals alike.
            wbuf_jeb->dirty_size -= waste;
            c->dirty_size -= waste;
            wbuf_jeb->wasted_size += waste;
            c->wasted_size += waste;
        }
        // Both steps wait for a successful program: until then the old copies in those blocks may
        // be the last ones on flash, and the inodes still have unwritten data.
        refile_wbuf_blocks(c);
        clear_wbuf_ino_list(c);
    }

    memset(c->wbuf, 0xff, c->wbuf_pagesize);
    // After a block's last page this points at the start of the next block. The next write notices
    // if it goes elsewhere and sets the position again.
    c->wbuf_ofs += c->wbuf_pagesize;
    c->wbuf_len = 0;
    return 0;
}

// Copies what fits of `len` bytes into the buffer; nothing when the buffer
// is empty and a whole page could be programmed directly.
u32 jffs2_fill_wbuf(jffs2_sb_info* c, const u8* buf, u32 len)
{
    // Does not flush; the caller has to do that once wbuf_len reaches the page size. With a
    // 512-byte page holding 500 bytes, a request for 100 copies 12 and returns 12.
    if (!c->wbuf_len && len >= c->wbuf_pagesize)
        return 0;
    if (len > c->wbuf_pagesize - c->wbuf_len)
        len = c->wbuf_pagesize - c->wbuf_len;
    memcpy(c->wbuf + c->wbuf_len, buf, len);
    c->wbuf_len += len;
    return len;
}

void delayed_wbuf_sync(work_struct* work)
{
    jffs2_sb_info* c = container_of(to_delayed_work(work), jffs2_sb_info, wbuf_dwork);
    // Checked when the work runs, since the file system may have become read-only after it was
    // queued. The 0 asks for a flush whichever inode is listed.
    if (!c->read_only)
        jffs2_flush_wbuf_gc(c, 0);
}

// What every set-up that creates a buffer does.
int alloc_wbuf(jffs2_sb_info* c, u32 pagesize)
{
    init_rwsem(&c->wbuf_sem);
    INIT_DELAYED_WORK(&c->wbuf_dwork, delayed_wbuf_sync);
    c->wbuf_pagesize = pagesize;
    // Marks that no page is chosen yet. The first write replaces it, and reads skip the merge
    // while it stands.
    c->wbuf_ofs = 0xffffffff;
    c->wbuf_len = 0;
    c->wbuf_inodes = nullptr;
    c->wbuf = static_cast<u8*>(kmalloc(pagesize, GFP_KERNEL));
    if (!c->wbuf) {
        c->wbuf_pagesize = 0;
        return -ENOMEM;
    }
    memset(c->wbuf, 0xff, pagesize);
    return 0;
}

void free_wbuf(jffs2_sb_info* c)
{
    // Without a buffer the delayed work may not have been initialised, so it must not be cancelled
    // either.
    if (!c->wbuf)
        return;
    // Has to come before the freeing, as a running flush uses both the buffer and the list. Bytes
    // still buffered at this point are discarded.
    cancel_delayed_work_sync(&c->wbuf_dwork);
    clear_wbuf_ino_list(c);
    kfree(c->wbuf);
    c->wbuf = nullptr;
}

// Returns 0 or a negative error, which leaves 1 free for the callers' own "does not match" answer.
int read_oob(jffs2_sb_info* c, jffs2_eraseblock* jeb, size_t ooblen, u8* buf)
{
    mtd_oob_ops ops{};
    ops.mode = MTD_OPS_AUTO_OOB;
    ops.ooblen = ooblen;
    ops.oobbuf = buf;
    ops.ooboffs = 0;
    ops.datbuf = nullptr;
    int ret = mtd_read_oob(c->mtd, jeb->offset, &ops);
    // Corrected bit errors count as success, but only if the full length arrived; a short read
    // becomes -EIO.
    if ((ret && ret != -EUCLEAN) || ops.oobretlen != ops.ooblen) {
        pr_err("cannot read OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n", jeb->offset,
               ops.ooblen, ops.oobretlen, ret);
        if (!ret || ret == -EUCLEAN)
            ret = -EIO;
        return ret;
    }
    return 0;
}

}  // namespace

int jffs2_flash_read(jffs2_sb_info* c, loff_t ofs, size_t len, size_t* retlen, u8* buf)
{
    if (!jffs2_is_writebuffered(c))
        return mtd_read(c->mtd, ofs, len, retlen, buf);

    // Held over both the flash read and the merge. If it were dropped in between, a flush could
    // empty the buffer after the flash was read, and the newest bytes would be in neither source.
    rwsem_read_guard guard(&c->wbuf_sem);
    int ret = mtd_read(c->mtd, ofs, len, retlen, buf);
    if ((ret == -EBADMSG || ret == -EUCLEAN) && *retlen == len) {
        if (ret == -EBADMSG)
            pr_warn("mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len, static_cast<long long>(ofs));
        ret = 0;
    }
    if (!c->wbuf_pagesize || c->wbuf_ofs == 0xffffffff || !c->wbuf_len)
        return ret;
    // Only the block in which the read starts is compared with the buffer's.
    if (sector_addr(c, u32(ofs)) != sector_addr(c, c->wbuf_ofs))
        return ret;

    // The buffered bytes of the range are newer than the flash's.
    u32 owbf = 0, orbf = 0, lwbf;
    // The read starts at or behind the buffer's start. With the buffer at 0x1000 holding 0x200
    // bytes, a read of 0x100 at 0x1180 takes its first 0x80 bytes from buffer offset 0x180.
    if (u32(ofs) >= c->wbuf_ofs) {
        owbf = u32(ofs) - c->wbuf_ofs;
        if (owbf > c->wbuf_len)
            return ret;
        lwbf = c->wbuf_len - owbf;
        if (lwbf > len)
            lwbf = u32(len);
    } else {
        // The read starts before the buffer. With the same buffer, a read of 0x180 at 0xf00 keeps
        // 0x100 bytes from flash and takes the last 0x80 from the buffer's start.
        orbf = c->wbuf_ofs - u32(ofs);
        if (orbf > len)
            return ret;
        lwbf = u32(len) - orbf;
        if (lwbf > c->wbuf_len)
            lwbf = c->wbuf_len;
    }
    if (lwbf)
        memcpy(buf + orbf, c->wbuf + owbf, lwbf);
    return ret;
}

int jffs2_flash_direct_writev(jffs2_sb_info* c, const kvec* vecs, unsigned long count, loff_t to, size_t* retlen)
{
    int ret = mtd_writev(c->mtd, vecs, count, to, retlen);
    // On buffered media jffs2_flash_writev() records the summary itself, so it is left out here to
    // avoid a second entry. A summary error is returned even though the data is already on flash.
    if (!ret && !jffs2_is_writebuffered(c) && c->summary) {
        int res = jffs2_sum_add_kvec(c, vecs, count, u32(to));
        if (res)
            return res;
    }
    return ret;
}

int jffs2_flash_direct_write(jffs2_sb_info* c, loff_t ofs, size_t len, size_t* retlen, const u8* buf)
{
    int ret = mtd_write(c->mtd, ofs, len, retlen, buf);
    if (!ret && !jffs2_is_writebuffered(c) && c->summary) {
        kvec vec{const_cast<u8*>(buf), len};
        int res = jffs2_sum_add_kvec(c, &vec, 1, u32(ofs));
        if (res)
            return res;
    }
    return ret;
}

int jffs2_flash_writev(jffs2_sb_info* c, const kvec* invecs, unsigned long count, loff_t to, size_t* retlen, u32 ino)
{
    if (!jffs2_is_writebuffered(c))
        return jffs2_flash_direct_writev(c, invecs, count, to, retlen);

    // Held to the end: the buffer position, the flushes and the direct page writes have to stay in
    // step.
    rwsem_write_guard guard(&c->wbuf_sem);
    int ret = 0;
    u32 outvec_to = u32(to);
    size_t donelen = 0;

    if (c->wbuf_ofs == 0xffffffff) {
        // With a 0x200-byte page, a first write to 0x1234 gives position 0x1200 and length 0x34.
        // The 0xff bytes in front leave what is already programmed there unchanged.
        c->wbuf_ofs = page_div(c, u32(to));
        c->wbuf_len = page_mod(c, u32(to));
        memset(c->wbuf, 0xff, c->wbuf_pagesize);
    }

    // Another erase block: what is buffered goes out first.
    if (sector_addr(c, u32(to)) != sector_addr(c, c->wbuf_ofs)) {
        if (c->wbuf_len) {
            ret = __jffs2_flush_wbuf(c, PAD_NOACCOUNT);
            if (ret)
                goto outerr;
        }
        c->wbuf_ofs = page_div(c, u32(to));
        c->wbuf_len = page_mod(c, u32(to));
    }

    // A write must continue where the buffer ends, rounded up to node alignment: position 0x1000
    // and length 0x1e allow only 0x1020. Otherwise the page would hold bytes at wrong addresses.
    // Positions past 32 bits are refused too.
    if (u64(to) >= 0x100000000ull || u32(to) != PAD(c->wbuf_ofs + c->wbuf_len)) {
        pr_crit("%s(): Non-contiguous write to %08lx\n", "jffs2_flash_writev", static_cast<unsigned long>(to));
        if (c->wbuf_len)
            pr_crit("wbuf was previously %08x-%08x\n", c->wbuf_ofs, c->wbuf_ofs + c->wbuf_len);
        BUG();
    }

    // The write may start after the alignment gap, or on a fresh page.
    if (c->wbuf_len != page_mod(c, u32(to))) {
        c->wbuf_len = page_mod(c, u32(to));
        // The alignment gap reached the page end: with 0x1fe of 0x200 bytes buffered the next
        // write starts at page offset 0. The page counts as full and is programmed before new data
        // goes in.
        if (!c->wbuf_len) {
            c->wbuf_len = c->wbuf_pagesize;
            ret = __jffs2_flush_wbuf(c, NOPAD);
            if (ret)
                goto outerr;
        }
    }

    for (unsigned long i = 0; i < count; i++) {
        const u8* v = static_cast<const u8*>(invecs[i].iov_base);
        u32 vlen = u32(invecs[i].iov_len);

        // Each vector is taken in three steps: top up the page, program whole pages directly,
        // buffer the rest. With 500 of 512 bytes buffered, a vector of 1600 gives 12 to the
        // buffer, 1536 in three direct pages and 52 to the next buffer.
        u32 done = jffs2_fill_wbuf(c, v, vlen);
        if (c->wbuf_len == c->wbuf_pagesize) {
            ret = __jffs2_flush_wbuf(c, NOPAD);
            if (ret)
                goto outerr;
        }
        vlen -= done;
        outvec_to += done;
        donelen += done;
        v += done;

        // Bytes can be left over here only if the buffer is empty, so outvec_to is at a page start
        // and the direct write does not overtake buffered data.
        if (vlen >= c->wbuf_pagesize) {
            size_t wbuf_retlen = 0;
            u32 pages = page_div(c, vlen);
            ret = mtd_write(c->mtd, outvec_to, pages, &wbuf_retlen, v);
            if (ret < 0 || wbuf_retlen != pages) {
                // A short write can thus end with 0 as the result, so callers must look at *retlen
                // as well, which is set to 0 on this path.
                if (ret > 0)
                    ret = 0;
                goto outfile;
            }
            vlen -= pages;
            outvec_to += pages;
            // The empty buffer moves behind the pages that bypassed it.
            c->wbuf_ofs = outvec_to;
            donelen += pages;
            v += pages;
        }

        done = jffs2_fill_wbuf(c, v, vlen);
        if (c->wbuf_len == c->wbuf_pagesize) {
            ret = __jffs2_flush_wbuf(c, NOPAD);
            if (ret)
                goto outerr;
        }
        outvec_to += done;
        donelen += done;
    }

    if (c->summary) {
        // Records the whole write once, from the caller's vectors and start address, however it
        // was split above.
        int res = jffs2_sum_add_kvec(c, invecs, count, u32(to));
        if (res)
            return res;
    }
    *retlen = donelen;
    // An inode is pending only if bytes are still buffered; when the write ended on a page
    // boundary there is nothing to wait for.
    if (c->wbuf_len && ino)
        wbuf_dirties_inode(c, ino);
    return 0;

outfile:
    // A direct page program failed: the block is taken out of use.
    {
        jffs2_eraseblock* jeb = &c->blocks[outvec_to / c->sector_size];
        // Reserved before the spinlock, as in the other refiling paths.
        bool have_ref = !jffs2_prealloc_raw_node_refs(c, jeb, 1);
        spin_guard lock(&c->erase_completion_lock);
        block_refile_locked(c, jeb, REFILE_ANYWAY, have_ref);
    }
outerr:
    *retlen = 0;
    return ret;
}

int jffs2_flash_write(jffs2_sb_info* c, loff_t ofs, size_t len, size_t* retlen, const u8* buf)
{
    kvec vec{const_cast<u8*>(buf), len};
    if (!jffs2_is_writebuffered(c))
        return jffs2_flash_direct_writev(c, &vec, 1, ofs, retlen);
    // The 0 means that no inode is recorded and this write does not start the timed flush.
    return jffs2_flash_writev(c, &vec, 1, ofs, retlen, 0);
}

int jffs2_flush_wbuf_pad(jffs2_sb_info* c)
{
    if (!c->wbuf)
        return 0;
    // The caller must already hold alloc_sem, which the flush checks; jffs2_flush_wbuf_gc() takes
    // it itself.
    rwsem_write_guard guard(&c->wbuf_sem);
    int ret = __jffs2_flush_wbuf(c, PAD_ACCOUNTING);
    // Recovery may have left data in the buffer.
    if (ret)
        ret = __jffs2_flush_wbuf(c, PAD_ACCOUNTING);
    return ret;
}

int jffs2_flush_wbuf_gc(jffs2_sb_info* c, u32 ino)
{
    if (!c->wbuf)
        return 0;
    // Taken before wbuf_sem, the order to keep elsewhere. The caller must not hold it.
    mutex_lock(&c->alloc_sem);
    if (!wbuf_pending_for_ino(c, ino)) {
        mutex_unlock(&c->alloc_sem);
        return 0;
    }
    // Remembered so that the loop below can tell when the page has gone out: a flush advances
    // wbuf_ofs.
    u32 old_wbuf_ofs = c->wbuf_ofs;
    u32 old_wbuf_len = c->wbuf_len;
    int ret = 0;
    if (c->unchecked_size) {
        // The collector cannot make progress before the checking ends.
        rwsem_write_guard guard(&c->wbuf_sem);
        ret = __jffs2_flush_wbuf(c, PAD_ACCOUNTING);
        if (ret)
            ret = __jffs2_flush_wbuf(c, PAD_ACCOUNTING);
    } else {
        // Collection moves nodes until the page goes out by itself.
        while (old_wbuf_len && old_wbuf_ofs == c->wbuf_ofs) {
            // The collector pass runs with alloc_sem released, so other writers may fill and flush
            // the page meanwhile, which ends the loop just as well.
            mutex_unlock(&c->alloc_sem);
            ret = jffs2_garbage_collect_pass(c);
            mutex_lock(&c->alloc_sem);
            // Collection cannot fill the page, so it is padded out instead, and the flush's result
            // replaces the collector's error.
            if (ret) {
                rwsem_write_guard guard(&c->wbuf_sem);
                ret = __jffs2_flush_wbuf(c, PAD_ACCOUNTING);
                if (ret)
                    ret = __jffs2_flush_wbuf(c, PAD_ACCOUNTING);
                break;
            }
        }
    }
    mutex_unlock(&c->alloc_sem);
    return ret;
}

void jffs2_dirty_trigger(jffs2_sb_info* c)
{
    if (c->read_only)
        return;
    // The interval is in hundredths of a second, so 500 becomes 5000 ms. Work already queued keeps
    // its time, so steady writing does not put the flush off.
    queue_delayed_work(system_long_wq, &c->wbuf_dwork, msecs_to_jiffies(dirty_writeback_interval * 10));
}

void jffs2_block_refile(jffs2_sb_info* c, jffs2_eraseblock* jeb, int allow_empty)
{
    // The reservation comes before the lock, under which block_refile_locked() expects it to be
    // done.
    bool have_ref = !jffs2_prealloc_raw_node_refs(c, jeb, 1);
    spin_guard guard(&c->erase_completion_lock);
    block_refile_locked(c, jeb, allow_empty, have_ref);
}

// ---- NAND out-of-band calls -------------------------------------------------

int jffs2_check_oob_empty(jffs2_sb_info* c, jffs2_eraseblock* jeb, int mode)
{
    int oobavail = c->mtd->oobavail;
    // Covers the out-of-band bytes of four pages, the size jffs2_nand_flash_setup() allocates.
    // Without that buffer the check is cut to 256 bytes: an oobavail of 80 would need 320.
    size_t len = size_t(oobavail) * 4;
    u8 local[256];
    u8* buf = c->oobbuf;
    if (!buf) {
        buf = local;
        if (len > sizeof(local))
            len = sizeof(local);
    }
    int ret = read_oob(c, jeb, len, buf);
    if (ret)
        return ret;
    size_t cmlen = oobavail < 8 ? size_t(oobavail) : 8;
    // A non-zero mode passes over the cleanmarker's bytes, so a block with nothing but the marker
    // counts as empty. Returns 0 for empty, 1 for other content, negative on a read error.
    for (size_t i = mode ? cmlen : 0; i < len; i++)
        if (buf[i] != 0xff)
            return 1;
    return 0;
}

int jffs2_check_nand_cleanmarker(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    int oobavail = c->mtd->oobavail;
    size_t cmlen = oobavail < 8 ? size_t(oobavail) : 8;
    u8 buf[8];
    int ret = read_oob(c, jeb, cmlen, buf);
    if (ret)
        return ret;
    // 0 means the marker is there, 1 that it is not; a negative value above means it could not be
    // read.
    return memcmp(buf, oob_cleanmarker, cmlen) ? 1 : 0;
}

int jffs2_write_nand_cleanmarker(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    int oobavail = c->mtd->oobavail;
    mtd_oob_ops ops{};
    ops.mode = MTD_OPS_AUTO_OOB;
    ops.ooblen = oobavail < 8 ? size_t(oobavail) : 8;
    // The cast is needed because the same field also serves reads; here the bytes are just a
    // source. With datbuf null the page's data area is not written.
    ops.oobbuf = const_cast<u8*>(oob_cleanmarker);
    ops.datbuf = nullptr;
    int ret = mtd_write_oob(c->mtd, jeb->offset, &ops);
    if (ret || ops.oobretlen != ops.ooblen) {
        pr_err("cannot write OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n", jeb->offset,
               ops.ooblen, ops.oobretlen, ret);
        if (!ret)
            ret = -EIO;
        return ret;
    }
    return 0;
}

int jffs2_write_nand_badblock(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32 bad_offset)
{
    // A block may fail one erase; the second marks it bad.
    if (++jeb->bad_count < 2)
        return 0;
    pr_warn("marking eraseblock at %08x as bad\n", bad_offset);
    int ret = mtd_block_markbad(c->mtd, bad_offset);
    if (ret)
        return ret;
    return 1;
}

// ---- set-up per medium --------------------------------------------------------

int jffs2_nand_flash_setup(jffs2_sb_info* c)
{
    // No out-of-band area: nothing is set up, and the buffer stays absent.
    if (!c->mtd->oobsize)
        return 0;
    // The marker is kept out of band, so it takes no space in the data area.
    c->cleanmarker_size = 0;
    if (!c->mtd->oobavail) {
        pr_err("inconsistent device description\n");
        return -EINVAL;
    }
    c->oobavail = c->mtd->oobavail;
    int ret = alloc_wbuf(c, c->mtd->writesize);
    if (ret)
        return ret;
    c->oobbuf = static_cast<u8*>(kmalloc_array(4, size_t(c->oobavail), GFP_KERNEL));
    if (!c->oobbuf) {
        // Undoes alloc_wbuf(); no flush has been queued yet, so there is no work to cancel.
        kfree(c->wbuf);
        c->wbuf = nullptr;
        return -ENOMEM;
    }
    return 0;
}

void jffs2_nand_flash_cleanup(jffs2_sb_info* c)
{
    // Also copes with a set-up that made no buffers, since both steps accept null.
    free_wbuf(c);
    kfree(c->oobbuf);
    c->oobbuf = nullptr;
}

int jffs2_dataflash_setup(jffs2_sb_info* c)
{
    c->cleanmarker_size = 0;
    // Blocks of eight device pages, at least 8 KiB.
    c->sector_size = 8 * c->mtd->erasesize;
    // With a device erase size of 528, eight pages make 4224 bytes, which is doubled once to 8448.
    while (c->sector_size < 8192)
        c->sector_size *= 2;
    u32 old_size = c->flash_size;
    // The tail that does not fill a whole block is cut off, so the size has to be computed after
    // sector_size is final.
    c->flash_size = u32(c->mtd->size) - u32(c->mtd->size) % c->sector_size;
    if (c->flash_size != old_size)
        pr_warn("flash size adjusted to %dKiB\n", int(c->flash_size / 1024));
    int ret = alloc_wbuf(c, c->mtd->erasesize);
    if (ret)
        return ret;
    pr_info("write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_pagesize, c->sector_size);
    return 0;
}

void jffs2_dataflash_cleanup(jffs2_sb_info* c) { free_wbuf(c); }

int jffs2_nor_wbuf_flash_setup(jffs2_sb_info* c)
{
    // The marker takes at least one full write page: a writesize of 32 gives 32, one of 8 gives
    // 16.
    c->cleanmarker_size = c->mtd->writesize > 16 ? c->mtd->writesize : 16;
    return alloc_wbuf(c, c->mtd->writesize);
}

void jffs2_nor_wbuf_flash_cleanup(jffs2_sb_info* c) { free_wbuf(c); }

int jffs2_ubivol_setup(jffs2_sb_info* c)
{
    c->cleanmarker_size = 0;
    // Without a buffer the clean-up still works, as free_wbuf() returns at once on a null buffer.
    if (c->mtd->writesize == 1)
        return 0;  // byte-writable: no buffer
    int ret = alloc_wbuf(c, c->mtd->writesize);
    if (ret)
        return ret;
    pr_info("write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_pagesize, c->sector_size);
    return 0;
}

void jffs2_ubivol_cleanup(jffs2_sb_info* c) { free_wbuf(c); }

}  // namespace orvek
