// Garbage collection: one pass checks an unchecked inode, erases a block or
// moves one valid node out of the block being collected; the block is chosen
// by the tick counter to spread wear. Nodes are moved unchanged (pristine
// copies) or, for inodes in memory, rewritten from the inode's state.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

namespace {

constexpr u32 GC_PRISTINE_MAX_REQUEST = sizeof(jffs2_raw_inode) + 128;  // 196

u32 crc(const void* p, size_t n) { return crc32_le(0, static_cast<const u8*>(p), n); }

// Waits for an inode being read to be done with; entered with the inode
// cache lock held, which it drops.
void sleep_on_inocache(jffs2_sb_info* c)
{
    wait_entry wait;
    init_wait_entry(&wait, 0);
    prepare_to_wait(&c->inocache_wq, &wait, TASK_UNINTERRUPTIBLE);
    spin_unlock(&c->inocache_lock);
    schedule();
    finish_wait(&c->inocache_wq, &wait);
}

// The block to collect, or none. Under the list lock.
jffs2_eraseblock* jffs2_find_gc_block(jffs2_sb_info* c)
{
again:
    u32 n = jiffies % 128;
    list_head* nextlist = nullptr;
    if (!list_empty(&c->bad_used_list) && c->nr_free_blocks > c->resv_blocks_gcbad)
        nextlist = &c->bad_used_list;
    else if (n < 50 && !list_empty(&c->erasable_list))
        nextlist = &c->erasable_list;
    else if (n < 110 && !list_empty(&c->very_dirty_list))
        nextlist = &c->very_dirty_list;
    else if (n < 126 && !list_empty(&c->dirty_list))
        nextlist = &c->dirty_list;
    else if (!list_empty(&c->clean_list))
        nextlist = &c->clean_list;
    else if (!list_empty(&c->dirty_list))
        nextlist = &c->dirty_list;
    else if (!list_empty(&c->very_dirty_list))
        nextlist = &c->very_dirty_list;
    else if (!list_empty(&c->erasable_list))
        nextlist = &c->erasable_list;
    else if (!list_empty(&c->erasable_pending_wbuf_list)) {
        // Blocks wait for the buffer: flushing it sends them on.
        spin_unlock(&c->erase_completion_lock);
        jffs2_flush_wbuf_pad(c);
        spin_lock(&c->erase_completion_lock);
        goto again;
    } else {
        return nullptr;
    }

    jffs2_eraseblock* ret = list_first_entry(nextlist, jffs2_eraseblock, list);
    list_del(&ret->list);
    c->gcblock = ret;
    ret->gc_node = ret->first_node;
    if (!ret->gc_node) {
        pr_warn("Eep. ret->gc_node for block at 0x%08x is NULL\n", ret->offset);
        BUG();
    }
    if (ret->wasted_size) {
        ret->dirty_size += ret->wasted_size;
        c->wasted_size -= ret->wasted_size;
        c->dirty_size += ret->wasted_size;
        ret->wasted_size = 0;
    }
    return ret;
}

// Checks a node read back for a pristine copy; false (after the message)
// when it cannot be copied unchanged.
bool pristine_node_ok(const u8* node, u32 rawlen, u32 ofs, bool has_owner)
{
    jffs2_unknown_node hdr;
    memcpy(&hdr, node, sizeof(hdr));
    u32 hcrc = crc(node, sizeof(hdr) - 4);
    if (je32_to_cpu(hdr.hdr_crc) != hcrc) {
        pr_warn("Header CRC failed on REF_PRISTINE node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", ofs,
                je32_to_cpu(hdr.hdr_crc), hcrc);
        return false;
    }
    switch (je16_to_cpu(hdr.nodetype)) {
    case JFFS2_NODETYPE_INODE: {
        if (rawlen < sizeof(jffs2_raw_inode))
            return false;
        jffs2_raw_inode ri;
        memcpy(&ri, node, sizeof(ri));
        u32 ncrc = crc(&ri, sizeof(ri) - 8);
        if (je32_to_cpu(ri.node_crc) != ncrc) {
            pr_warn("Node CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", ofs,
                    je32_to_cpu(ri.node_crc), ncrc);
            return false;
        }
        if (je32_to_cpu(ri.dsize)) {
            u32 csize = je32_to_cpu(ri.csize);
            if (csize > rawlen - sizeof(ri))
                return false;
            u32 dcrc = crc(node + sizeof(ri), csize);
            if (je32_to_cpu(ri.data_crc) != dcrc) {
                pr_warn("Data CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                        ofs, je32_to_cpu(ri.data_crc), dcrc);
                return false;
            }
        }
        return true;
    }
    case JFFS2_NODETYPE_DIRENT: {
        if (rawlen < sizeof(jffs2_raw_dirent))
            return false;
        jffs2_raw_dirent rd;
        memcpy(&rd, node, sizeof(rd));
        u32 ncrc = crc(&rd, sizeof(rd) - 8);
        if (je32_to_cpu(rd.node_crc) != ncrc) {
            pr_warn("Node CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", ofs,
                    je32_to_cpu(rd.node_crc), ncrc);
            return false;
        }
        if (rd.nsize > rawlen - sizeof(rd))
            return false;
        if (memchr(node + sizeof(rd), 0, rd.nsize)) {
            pr_warn("Name in dirent node at 0x%08x contains zeroes\n", ofs);
            return false;
        }
        if (rd.nsize) {
            u32 name_crc = crc(node + sizeof(rd), rd.nsize);
            if (je32_to_cpu(rd.name_crc) != name_crc) {
                pr_warn("Name CRC failed on REF_PRISTINE dirent node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                        ofs, je32_to_cpu(rd.name_crc), name_crc);
                return false;
            }
        }
        return true;
    }
    default:
        // A node of no inode is copied blindly.
        if (has_owner) {
            pr_warn("Unknown node type for REF_PRISTINE node at 0x%08x: 0x%04x\n", ofs, je16_to_cpu(hdr.nodetype));
            return false;
        }
        return true;
    }
}

}  // namespace

namespace {

// The pristine copy; `owned` says whether the owner's node types are the
// only ones accepted.
int pristine_copy(jffs2_sb_info* c, jffs2_inode_cache* ic, jffs2_raw_node_ref* raw, bool owned);

}  // namespace

int jffs2_garbage_collect_pristine(jffs2_sb_info* c, jffs2_inode_cache* ic, jffs2_raw_node_ref* raw)
{
    return pristine_copy(c, ic, raw, ic != nullptr);
}

namespace {

int pristine_copy(jffs2_sb_info* c, jffs2_inode_cache* ic, jffs2_raw_node_ref* raw, bool owned)
{
    u32 rawlen = ref_totlen(c, c->gcblock, raw);
    u32 alloclen = 0;
    int ret = jffs2_reserve_space_gc(c, ic ? (rawlen < GC_PRISTINE_MAX_REQUEST ? rawlen : GC_PRISTINE_MAX_REQUEST)
                                           : rawlen,
                                     &alloclen, rawlen);
    if (ret)
        return ret;
    if (alloclen < rawlen)
        return -EBADFD;  // rewritten instead, in less room

    u8* node = static_cast<u8*>(kmalloc(rawlen, GFP_KERNEL));
    if (!node)
        return -ENOMEM;
    size_t retlen = 0;
    ret = jffs2_flash_read(c, ref_offset(raw), rawlen, &retlen, node);
    if (!ret && retlen != rawlen)
        ret = -EIO;
    if (ret)
        goto out;
    if (!pristine_node_ok(node, rawlen, ref_offset(raw), owned)) {
        ret = -EBADFD;
        goto out;
    }

    {
        // A node of a kind the summary has no record for (a foreign node
        // copied along) leaves the block without a summary, which is then
        // scanned in full, rather than with one that misses the node.
        jffs2_unknown_node hdr;
        memcpy(&hdr, node, sizeof(hdr));
        switch (je16_to_cpu(hdr.nodetype)) {
        case JFFS2_NODETYPE_INODE:
        case JFFS2_NODETYPE_DIRENT:
        case JFFS2_NODETYPE_XATTR:
        case JFFS2_NODETYPE_XREF:
        case JFFS2_NODETYPE_PADDING:
        case JFFS2_NODETYPE_CLEANMARKER:
        case JFFS2_NODETYPE_SUMMARY:
            break;
        default:
            if (c->summary)
                jffs2_sum_disable_collecting(c->summary);
            break;
        }
    }
    for (int retried = 0;; retried++) {
        u32 phys_ofs = c->nextblock->offset + c->sector_size - c->nextblock->free_size;
        retlen = 0;
        ret = jffs2_flash_write(c, phys_ofs, rawlen, &retlen, node);
        if (!ret && retlen == rawlen) {
            jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, rawlen, ic);
            jffs2_mark_node_obsolete(c, raw);
            break;
        }
        pr_notice("Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", int(rawlen), phys_ofs, ret,
                  retlen);
        if (retlen)
            jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(u32(retlen)), nullptr);
        else
            pr_notice("Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
                      phys_ofs);
        if (retried) {
            if (!ret)
                ret = -EIO;
            break;
        }
        // One more try, in fresh space.
        ret = jffs2_reserve_space_gc(c, rawlen, &alloclen, rawlen);
        if (ret)
            break;
    }
out:
    kfree(node);
    return ret;
}

}  // namespace

int jffs2_garbage_collect_pass(jffs2_sb_info* c)
{
    if (mutex_lock_interruptible(&c->alloc_sem))
        return -EINTR;

    bool xattr_checked = false;
    while (true) {
        spin_lock(&c->erase_completion_lock);
        if (!c->unchecked_size)
            break;
        spin_unlock(&c->erase_completion_lock);

        if (!xattr_checked) {
            // TODO(interim): the extended-attribute code verifies its
            // unchecked datums here once it exists.
            xattr_checked = true;
        }

        // The next inode to check, from bucket check_ino on.
        jffs2_inode_cache* ic = nullptr;
        {
            spin_guard guard(&c->inocache_lock);
            u32 want = c->check_ino;
            for (int bucket = int(c->check_ino % u32(c->inocache_hashsize)); bucket < c->inocache_hashsize && !ic;
                 bucket++) {
                for (jffs2_inode_cache* e = c->inocache_list[bucket]; e; e = e->next) {
                    if (e->ino < want)
                        continue;
                    if (e->state != INO_STATE_CHECKEDABSENT && e->state != INO_STATE_PRESENT) {
                        ic = e;
                        break;
                    }
                }
                want = 0;
            }
            if (!ic) {
                u32 hs = u32(c->inocache_hashsize);
                c->check_ino = ((c->highest_ino + hs + 1) & ~(hs - 1)) - 1;
            } else {
                c->check_ino = ic->ino + u32(c->inocache_hashsize);
            }
        }
        if (!ic) {
            pr_crit("Checked all inodes but still 0x%x bytes of unchecked space?\n", c->unchecked_size);
            mutex_unlock(&c->alloc_sem);
            return -ENOSPC;
        }
        if (!ic->pino_nlink) {
            jffs2_xattr_delete_inode(c, ic);
            continue;
        }
        spin_lock(&c->inocache_lock);
        switch (ic->state) {
        case INO_STATE_UNCHECKED: {
            ic->state = INO_STATE_CHECKING;
            spin_unlock(&c->inocache_lock);
            int ret = jffs2_do_crccheck_inode(c, ic);
            if (ret)
                pr_warn("Returned error for crccheck of ino #%u. Expect badness...\n", ic->ino);
            jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
            mutex_unlock(&c->alloc_sem);
            return ret;
        }
        case INO_STATE_READING:
            // Being read: try the same inode again after it is done.
            c->check_ino = ic->ino;
            mutex_unlock(&c->alloc_sem);
            sleep_on_inocache(c);
            return 0;
        default:
            pr_warn("Inode #%u is in state %d during CRC check phase!\n", ic->ino, ic->state);
            spin_unlock(&c->inocache_lock);
            BUG();
        }
    }

    // Blocks waiting for their erase come first.
    if (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) {
        spin_unlock(&c->erase_completion_lock);
        mutex_unlock(&c->alloc_sem);
        if (jffs2_erase_pending_blocks(c, 1))
            return 0;
        mutex_lock(&c->alloc_sem);
        spin_lock(&c->erase_completion_lock);
    }

    jffs2_eraseblock* jeb = c->gcblock;
    if (!jeb)
        jeb = jffs2_find_gc_block(c);
    if (!jeb) {
        int ret = c->nr_erasing_blocks ? -EAGAIN : -EIO;
        spin_unlock(&c->erase_completion_lock);
        mutex_unlock(&c->alloc_sem);
        return ret;
    }

    int ret = 0;
    if (!jeb->used_size) {
        mutex_unlock(&c->alloc_sem);
        goto eraseit;
    }

    {
        jffs2_raw_node_ref* raw = jeb->gc_node;
        while (raw && ref_obsolete(raw))
            raw = ref_next(raw);
        if (!raw) {
            pr_warn("eep. End of raw list while still supposedly nodes to GC\n");
            pr_warn("erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size 0x%08x\n", jeb->offset,
                    jeb->free_size, jeb->dirty_size, jeb->used_size);
            spin_unlock(&c->erase_completion_lock);
            mutex_unlock(&c->alloc_sem);
            BUG();
        }
        jeb->gc_node = raw;
        u32 gcblock_dirty = jeb->dirty_size;

        if (!raw->next_in_ino) {
            // A node of no inode.
            spin_unlock(&c->erase_completion_lock);
            if (ref_flags(raw) == REF_PRISTINE) {
                ret = jffs2_garbage_collect_pristine(c, nullptr, raw);
            } else {
                jffs2_mark_node_obsolete(c, raw);
            }
            mutex_unlock(&c->alloc_sem);
            goto eraseit_lock;
        }

        jffs2_inode_cache* ic = jffs2_raw_ref_to_ic(raw);
        if (ic->class_ == RAWNODE_CLASS_XATTR_DATUM || ic->class_ == RAWNODE_CLASS_XATTR_REF) {
            spin_unlock(&c->erase_completion_lock);
            // TODO(interim): the extended-attribute code collects its own
            // nodes once it exists; until then they are copied unchanged
            // and stay with their owner.
            ret = pristine_copy(c, ic, raw, false);
            goto test_gcnode;
        }

        spin_lock(&c->inocache_lock);
        spin_unlock(&c->erase_completion_lock);
        switch (ic->state) {
        case INO_STATE_CHECKEDABSENT:
            if (ref_flags(raw) == REF_PRISTINE) {
                // Not in memory: copy the node as it is.
                ic->state = INO_STATE_GC;
                spin_unlock(&c->inocache_lock);
                ret = jffs2_garbage_collect_pristine(c, ic, raw);
                spin_lock(&c->inocache_lock);
                ic->state = INO_STATE_CHECKEDABSENT;
                wake_up(&c->inocache_wq);
                if (ret != -EBADFD) {
                    spin_unlock(&c->inocache_lock);
                    goto test_gcnode;
                }
            }
            break;
        case INO_STATE_PRESENT:
        case INO_STATE_CLEARING:
            break;
        case INO_STATE_READING:
            mutex_unlock(&c->alloc_sem);
            sleep_on_inocache(c);
            return 0;
        default:
            pr_crit("Inode #%u already in state %d in jffs2_garbage_collect_pass()!\n", ic->ino, ic->state);
            spin_unlock(&c->inocache_lock);
            mutex_unlock(&c->alloc_sem);
            BUG();
        }
        spin_unlock(&c->inocache_lock);

        {
            jffs2_inode_info* f = jffs2_gc_fetch_inode(c, int(ic->ino), !ic->pino_nlink);
            if (IS_ERR(f)) {
                ret = int(PTR_ERR(f));
                mutex_unlock(&c->alloc_sem);
                goto eraseit_lock;
            }
            if (!f) {
                ret = 0;
                goto test_gcnode;
            }
            ret = jffs2_garbage_collect_live(c, jeb, raw, f);
            jffs2_gc_release_inode(c, f);
        }

    test_gcnode:
        if (jeb->dirty_size == gcblock_dirty && !ref_obsolete(jeb->gc_node)) {
            pr_err("Error garbage collecting node at %08x!\n", ref_offset(jeb->gc_node));
            ret = -ENOSPC;
        }
        mutex_unlock(&c->alloc_sem);
    }

eraseit_lock:
    spin_lock(&c->erase_completion_lock);
    goto eraseit_locked;
eraseit:
    spin_lock(&c->erase_completion_lock);
eraseit_locked:
    if (c->gcblock && !c->gcblock->used_size) {
        // Nothing valid left: the block goes to be erased.
        list_add_tail(&c->gcblock->list, &c->erase_pending_list);
        c->gcblock = nullptr;
        c->nr_erasing_blocks++;
        jffs2_garbage_collect_trigger(c);
    }
    spin_unlock(&c->erase_completion_lock);
    return ret;
}

}  // namespace orvek
