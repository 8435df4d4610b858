// Erasing: blocks that hold nothing valid are erased, checked to read back
// as all 0xff, given a fresh cleanmarker and returned to the free list;
// blocks that fail go to the bad list (on NAND after their second failure,
// marked bad in the device), and transient failures are queued again.
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

namespace {

// Drives blocks from the pending list through erasing, completion and checking, with
// jffs2_erase_pending_blocks handling one block per turn. A pending block is first stripped of its
// node references and its share of the size totals, then erased; a later turn verifies it and
// makes it free. The list a block sits on records its stage. Lists, totals and counts change under
// erase_free_sem and then erase_completion_lock, taken in that order. Both are dropped for the
// device work, so the driver looks at the lists afresh after each turn.
constexpr u32 VERIFY_CHUNK = 4096;

// Back to the head of the pending list for another try, accounted as
// wholly dirty.
void requeue_pending(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    {
        // The mutex comes before the spin lock because taking it may sleep; the guards release
        // them in the reverse order.
        mutex_guard sem(&c->erase_free_sem);
        spin_guard guard(&c->erase_completion_lock);
        list_move(&jeb->list, &c->erase_pending_list);
        // Moves the sector from the erasing total to the dirty one. The block's other sizes were
        // zeroed when it left the pending list, so jeb->dirty_size alone describes it, and the
        // next attempt subtracts exactly that amount. nr_erasing_blocks stays, since the block
        // still waits for an erase.
        c->erasing_size -= c->sector_size;
        c->dirty_size += c->sector_size;
        jeb->dirty_size = c->sector_size;
    }
    wake_up(&c->erase_wait);
}

// Takes a block out of the erase cycle for good, or back to pending when jffs2_write_nand_badblock
// returns 0. Without an out-of-band cleanmarker, or with an unknown failure address, the block
// goes straight to the bad list. Must be called without the two locks, as both exits take them.
void jffs2_erase_failed(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32 bad_offset)
{
    // NAND forgives one failure at a known place; the second marks the block.
    if (jffs2_cleanmarker_oob(c) && bad_offset != u32(MTD_FAIL_ADDR_UNKNOWN)) {
        if (!jffs2_write_nand_badblock(c, jeb, bad_offset)) {
            requeue_pending(c, jeb);
            return;
        }
    }
    {
        mutex_guard sem(&c->erase_free_sem);
        spin_guard guard(&c->erase_completion_lock);
        c->erasing_size -= c->sector_size;
        c->bad_size += c->sector_size;
        list_move(&jeb->list, &c->bad_list);
        c->nr_erasing_blocks--;
    }
    wake_up(&c->erase_wait);
}

// The erase is done but unverified, so the sector stays counted in erasing_size and
// nr_erasing_blocks. jffs2_mark_erased_block settles both once the block has been checked.
void jffs2_erase_succeeded(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    {
        mutex_guard sem(&c->erase_free_sem);
        spin_guard guard(&c->erase_completion_lock);
        list_move_tail(&jeb->list, &c->erase_complete_list);
        jffs2_garbage_collect_trigger(c);
    }
    wake_up(&c->erase_wait);
}

// Runs without the locks, since the allocation may sleep. Each path puts the block on another
// list: complete on success, pending on a transient error, and whatever jffs2_erase_failed decides
// otherwise.
void jffs2_erase_block(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    auto* instr = static_cast<erase_info*>(kzalloc(sizeof(erase_info), GFP_KERNEL));
    if (!instr) {
        pr_warn("kzalloc for struct erase_info in jffs2_erase_block failed. Refiling block for later\n");
        requeue_pending(c, jeb);
        return;
    }
    instr->addr = jeb->offset;
    instr->len = c->sector_size;
    int ret = mtd_erase(c->mtd, instr);
    // Copied out first, because instr is freed before the result is examined.
    u64 fail_addr = instr->fail_addr;
    kfree(instr);
    if (!ret) {
        jffs2_erase_succeeded(c, jeb);
        return;
    }
    if (ret == -ENOMEM || ret == -EAGAIN) {
        requeue_pending(c, jeb);
        return;
    }
    if (ret == -EROFS)
        pr_warn("Erase at 0x%08x failed immediately: -EROFS. Is the sector locked?\n", jeb->offset);
    else
        pr_warn("Erase at 0x%08x failed immediately: errno %d\n", jeb->offset, ret);
    // The address is cut to 32 bits here, which is why jffs2_erase_failed casts
    // MTD_FAIL_ADDR_UNKNOWN the same way before comparing.
    jffs2_erase_failed(c, jeb, u32(fail_addr));
}

// 0 when the block reads as all 0xff; -EIO with the failing offset, or
// -EAGAIN when no buffer could be had.
int jffs2_block_check_erase(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32* bad_offset)
{
    void* mapped = nullptr;
    size_t retlen = 0;
    // A direct mapping of the whole sector needs no buffer. If the device offers none, or maps
    // just a part, the check falls back to reading in chunks.
    int ret = mtd_point(c->mtd, jeb->offset, c->sector_size, &retlen, &mapped, nullptr);
    if (!ret) {
        if (retlen == c->sector_size) {
            const u8* p = static_cast<const u8*>(mapped);
            int result = 0;
            for (u32 i = 0; i < c->sector_size; i += 4) {
                u32 word;
                // Copying the word out avoids any assumption about the alignment of the mapping.
                memcpy(&word, p + i, 4);
                if (word != 0xffffffff) {
                    *bad_offset = jeb->offset + i;
                    pr_warn("Newly-erased block contained word 0x%lx at offset 0x%08x\n",
                            static_cast<unsigned long>(word), *bad_offset);
                    result = -EIO;
                    break;
                }
            }
            mtd_unpoint(c->mtd, jeb->offset, c->sector_size);
            return result;
        }
        // Just the retlen bytes that were really mapped are released here.
        mtd_unpoint(c->mtd, jeb->offset, retlen);
    }

    u8* ebuf = static_cast<u8*>(kmalloc(VERIFY_CHUNK, GFP_KERNEL));
    if (!ebuf) {
        pr_warn("Failed to allocate page buffer for verifying erase at 0x%08x. Refiling\n", jeb->offset);
        return -EAGAIN;
    }
    // Clears the result left by mtd_point, which would otherwise be returned for a block that
    // reads back correctly.
    ret = 0;
    for (u32 ofs = jeb->offset; ofs < jeb->offset + c->sector_size;) {
        // The last chunk may be short: a sector of 10240 bytes is read as 4096, 4096 and 2048.
        u32 readlen = jeb->offset + c->sector_size - ofs;
        if (readlen > VERIFY_CHUNK)
            readlen = VERIFY_CHUNK;
        *bad_offset = ofs;
        int err = mtd_read(c->mtd, ofs, readlen, &retlen, ebuf);
        if (err) {
            pr_warn("Read of newly-erased block at 0x%08x failed: %d. Putting on bad_list\n", ofs, err);
            ret = -EIO;
            break;
        }
        if (retlen != readlen) {
            pr_warn("Short read from newly-erased block at 0x%08x. Wanted %d, got %zd\n", ofs, int(readlen), retlen);
            ret = -EIO;
            break;
        }
        for (u32 i = 0; i < readlen; i += 4) {
            u32 word;
            memcpy(&word, ebuf + i, 4);
            // bad_offset already holds the start of the chunk, so adding i gives the place on the
            // device. With a chunk at 0x21000 and a wrong word at i = 0x10, it becomes 0x21010.
            if (word != 0xffffffff) {
                *bad_offset += i;
                pr_warn("Newly-erased block contained word 0x%lx at offset 0x%08x\n", static_cast<unsigned long>(word),
                        *bad_offset);
                ret = -EIO;
                break;
            }
        }
        // The break above leaves just the word loop; this one ends the chunk loop, so the first
        // bad word is the one reported.
        if (ret)
            break;
        ofs += readlen;
        cond_resched();
    }
    kfree(ebuf);
    return ret;
}

// Expects a block on the checking list and neither lock held. It verifies the block, writes the
// cleanmarker if the file system uses one, and only then accounts it as free; a failure on the way
// passes it to jffs2_erase_failed.
void jffs2_mark_erased_block(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    u32 bad_offset = jeb->offset;
    int ret = jffs2_block_check_erase(c, jeb, &bad_offset);
    // No buffer says nothing about the flash, so the block returns to the complete list for
    // another check, with its erasing totals untouched.
    if (ret == -EAGAIN) {
        mutex_guard sem(&c->erase_free_sem);
        spin_guard guard(&c->erase_completion_lock);
        // Under the list lock, as the wake-up test walks the lists.
        jffs2_garbage_collect_trigger(c);
        list_move(&jeb->list, &c->erase_complete_list);
        return;
    }
    if (ret) {
        jffs2_erase_failed(c, jeb, bad_offset);
        return;
    }

    // The chunked check advances bad_offset even when it succeeds, so it is set back to the
    // block's start, where a failed marker write is reported.
    bad_offset = jeb->offset;
    if (jffs2_cleanmarker_oob(c)) {
        if (jffs2_write_nand_cleanmarker(c, jeb)) {
            jffs2_erase_failed(c, jeb, bad_offset);
            return;
        }
    } else if (c->cleanmarker_size) {
        // The reference is allocated now because jffs2_link_node_ref runs later under a spin lock,
        // where sleeping for memory is not allowed.
        if (jffs2_prealloc_raw_node_refs(c, jeb, 1)) {
            jffs2_erase_failed(c, jeb, bad_offset);
            return;
        }
        jffs2_node_header marker;
        marker.magic = cpu_to_je16(JFFS2_MAGIC_BITMASK);
        marker.nodetype = cpu_to_je16(JFFS2_NODETYPE_CLEANMARKER);
        // totlen claims the full cleanmarker_size although just the header is written. The
        // checksum leaves out its own four bytes at the end of the header.
        marker.totlen = cpu_to_je32(c->cleanmarker_size);
        marker.hdr_crc = cpu_to_je32(crc32_le(0, reinterpret_cast<const u8*>(&marker), sizeof(marker) - 4));
        kvec vec{&marker, sizeof(marker)};
        size_t retlen = 0;
        ret = jffs2_flash_direct_writev(c, &vec, 1, jeb->offset, &retlen);
        if (ret || retlen != sizeof(marker)) {
            if (ret)
                pr_warn("Write clean marker to block at 0x%08x failed: %d\n", jeb->offset, ret);
            else
                pr_warn("Short write to newly-erased block at 0x%08x: Wanted %zd, got %zd\n", jeb->offset,
                        sizeof(marker), retlen);
            jffs2_erase_failed(c, jeb, bad_offset);
            return;
        }
    }

    {
        mutex_guard sem(&c->erase_free_sem);
        spin_guard guard(&c->erase_completion_lock);
        jeb->free_size = c->sector_size;
        c->erasing_size -= c->sector_size;
        c->free_size += c->sector_size;
        // Same condition as for the marker written into the block itself. An out-of-band marker
        // takes no room in the block and gets no reference.
        if (c->cleanmarker_size && !jffs2_cleanmarker_oob(c))
            jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, c->cleanmarker_size, nullptr);
        list_move_tail(&jeb->list, &c->free_list);
        c->nr_erasing_blocks--;
        c->nr_free_blocks++;
        __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
    }
    wake_up(&c->erase_wait);
}

// Unlinks from the owner's chain, in one walk from `ref` round through the
// owner back to the chain's head, every reference that lies in `jeb`; then
// an inode cache entry left without nodes or links is dropped.
void jffs2_remove_node_refs_from_ino_list(jffs2_sb_info* c, node_ref* ref, jffs2_eraseblock* jeb)
{
    jffs2_inode_cache* ic = nullptr;
    // Starting behind ref makes ref the last one visited, so meeting it again means the whole ring
    // has been walked.
    node_ref** prev = &ref->next_in_ino;
    for (;;) {
        node_ref* cur = *prev;
        if (!cur)
            break;
        if (!cur->next_in_ino) {
            // The owner ends the chain (its first word is null).
            if (ic)
                break;
            ic = reinterpret_cast<jffs2_inode_cache*>(cur);
            prev = &ic->nodes;
            continue;
        }
        // Unsigned subtraction tests both bounds at once. For a block at 0x20000 of size 0x10000,
        // a node at 0x2c000 gives 0xc000 and matches, while one at 0x1f000 wraps to 0xfffff000 and
        // does not.
        if (ref_offset(cur) - jeb->offset < c->sector_size) {
            *prev = cur->next_in_ino;
            cur->next_in_ino = nullptr;
            if (cur == ref)
                break;
            // prev stays where it is, as it now points at the successor, which has still to be
            // tested.
            continue;
        }
        prev = &cur->next_in_ino;
    }
    if (!ic) {
        JFFS2_WARNING("inode_cache/xattr_datum/xattr_ref not found in remove_node_refs()!!\n");
        return;
    }
    switch (ic->class_) {
    case RAWNODE_CLASS_XATTR_DATUM:
        jffs2_release_xattr_datum(c, reinterpret_cast<jffs2_xattr_datum*>(ic));
        break;
    case RAWNODE_CLASS_XATTR_REF:
        jffs2_release_xattr_ref(c, reinterpret_cast<jffs2_xattr_ref*>(ic));
        break;
    case RAWNODE_CLASS_INODE_CACHE:
        // An empty chain is one whose nodes pointer leads back to the entry itself. A nonzero
        // pino_nlink keeps the entry even without nodes.
        if (ic->nodes == reinterpret_cast<node_ref*>(ic) && !ic->pino_nlink)
            jffs2_del_ino_cache(c, ic);
        break;
    default:
        break;
    }
}

}  // namespace

// References lie in arrays, and a REF_LINK_NODE element leads from one array to the next. block
// remembers the start of the current array, which is the address to free.
void jffs2_free_jeb_node_refs(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    node_ref* block = jeb->first_node;
    node_ref* ref = block;
    while (ref) {
        if (ref->flash_offset == REF_LINK_NODE) {
            // The link must be read before the array holding it is freed; a null link ends the
            // loop.
            ref = ref->next_in_ino;
            jffs2_free_refblock(block);
            block = ref;
            continue;
        }
        // A null next_in_ino marks a reference that belongs to no chain, including those an
        // earlier walk from this block has already unlinked.
        if (ref->flash_offset != REF_EMPTY_NODE && ref->next_in_ino)
            jffs2_remove_node_refs_from_ino_list(c, ref, jeb);
        ref++;
    }
    jeb->first_node = jeb->last_node = nullptr;
}

// Returns the number of blocks passed to jffs2_mark_erased_block, whatever came of them. count
// limits just these, not the erases started; a count of 0 sets no limit in practice, since the
// first decrement gives -1. Takes both locks itself and returns with neither held.
int jffs2_erase_pending_blocks(jffs2_sb_info* c, int count)
{
    int work_done = 0;
    mutex_lock(&c->erase_free_sem);
    spin_lock(&c->erase_completion_lock);
    while (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) {
        // Completed blocks go first, as they are one step from being free space.
        if (!list_empty(&c->erase_complete_list)) {
            jffs2_eraseblock* jeb = list_first_entry(&c->erase_complete_list, jffs2_eraseblock, list);
            list_move(&jeb->list, &c->erase_checking_list);
            spin_unlock(&c->erase_completion_lock);
            mutex_unlock(&c->erase_free_sem);
            jffs2_mark_erased_block(c, jeb);
            work_done++;
            if (!--count)
                return work_done;
        } else {
            jffs2_eraseblock* jeb = list_first_entry(&c->erase_pending_list, jffs2_eraseblock, list);
            list_del(&jeb->list);
            // The sector now counts as erasing, so the block's old shares leave the other totals
            // before its own sizes are zeroed.
            c->erasing_size += c->sector_size;
            c->wasted_size -= jeb->wasted_size;
            c->free_size -= jeb->free_size;
            c->used_size -= jeb->used_size;
            c->dirty_size -= jeb->dirty_size;
            jeb->wasted_size = jeb->used_size = jeb->dirty_size = jeb->free_size = 0;
            // Done before the locks are dropped and the erase begins, so no inode chain still
            // leads into a block being wiped.
            jffs2_free_jeb_node_refs(c, jeb);
            list_add(&jeb->list, &c->erasing_list);
            spin_unlock(&c->erase_completion_lock);
            mutex_unlock(&c->erase_free_sem);
            jffs2_erase_block(c, jeb);
        }
        cond_resched();
        mutex_lock(&c->erase_free_sem);
        spin_lock(&c->erase_completion_lock);
    }
    spin_unlock(&c->erase_completion_lock);
    mutex_unlock(&c->erase_free_sem);
    return work_done;
}

void jffs2_erase_pending_trigger(jffs2_sb_info* c) { jffs2_garbage_collect_trigger(c); }

}  // namespace orvek
