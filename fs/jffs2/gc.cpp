// Garbage collection: one pass checks an unchecked inode, erases a block or
// moves one valid node out of the block being collected; the block is chosen
// by the tick counter to spread wear. Nodes are moved unchanged (pristine
// copies) or, for inodes in memory, rewritten from the inode's state.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/pagemap.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "compr.h"
#include "jffs2_vfs.h"

namespace orvek {

namespace {

// Caps what is asked for when moving an inode's node, not the size of the node: a larger one is
// still copied whole if the reservation grants its full length.
constexpr u32 GC_PRISTINE_MAX_REQUEST = sizeof(jffs2_raw_inode) + 128;  // 196

// Sums written and sums checked both go through here, so they share the same seed of 0. With that
// seed an empty range sums to 0, which fits the zero data_crc of hole nodes.
u32 crc(const void* p, size_t n) { return crc32_le(0, static_cast<const u8*>(p), n); }

// Waits for an inode being read to be done with; entered with the inode
// cache lock held, which it drops.
void sleep_on_inocache(jffs2_sb_info* c)
{
    // The task is queued and marked sleeping before the lock is dropped. A wake-up that arrives
    // between the unlock and schedule() is therefore not lost. Returning only means that a wake-up
    // came, so the callers end their pass and let a later one look at the inode's state again.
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
// A retry starts from here with a new tick value and looks at all the lists again, since they may
// have changed while the lock was dropped for the flush.
again:
    // With all lists filled, 0 to 49 picks an erasable block, 50 to 109 a very dirty one, 110 to
    // 125 a dirty one and 126 or 127 a clean one. So about 2 picks in 128 move clean data, which
    // lets blocks of unchanging files take part in the wear. An empty list passes its share down
    // the chain, and the later branches, which ignore n, take whatever is left.
    u32 n = jiffies % 128;
    list_head* nextlist = nullptr;
    // Blocks that have gone bad but still hold data go before the lottery, but only while there
    // are more free blocks than the reserve for this case. Below that they are not picked at all,
    // even if every other list is empty.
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
        // The list lock is still held on this return, as it is on the normal one.
        return nullptr;
    }

    // From here the block is on no list and only c->gcblock refers to it, until the pass finds it
    // without used space and queues it for erasing.
    jffs2_eraseblock* ret = list_first_entry(nextlist, jffs2_eraseblock, list);
    list_del(&ret->list);
    c->gcblock = ret;
    ret->gc_node = ret->first_node;
    if (!ret->gc_node) {
        pr_warn("Eep. ret->gc_node for block at 0x%08x is NULL\n", ret->offset);
        BUG();
    }
    // Wasted space is counted as dirty once the block is being collected. The block and the
    // filesystem totals are changed by the same amount so that they keep agreeing: a block with
    // 0x300 dirty and 0x20 wasted ends with 0x320 and 0.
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
    // The checks run from the outside in: header, then the fixed part of the node, then the data
    // or name. A length field is used only after the sum that covers it has matched and after it
    // has been compared with rawlen.
    jffs2_node_header hdr;
    memcpy(&hdr, node, sizeof(hdr));
    // The last 4 bytes of the header are the sum itself and are left out.
    u32 hcrc = crc(node, sizeof(hdr) - 4);
    if (je32_to_cpu(hdr.hdr_crc) != hcrc) {
        pr_warn("Header CRC failed on REF_PRISTINE node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", ofs,
                je32_to_cpu(hdr.hdr_crc), hcrc);
        return false;
    }
    switch (je16_to_cpu(hdr.nodetype)) {
    case JFFS2_NODETYPE_INODE: {
        // This must come before the subtraction further down: rawlen is unsigned, and a value
        // below the struct size would wrap to a huge limit. With rawlen 100 and a struct of 68
        // bytes, csize may be at most 32.
        if (rawlen < sizeof(jffs2_raw_inode))
            return false;
        jffs2_raw_inode ri;
        memcpy(&ri, node, sizeof(ri));
        // The last 8 bytes, data_crc and node_crc, are outside the node sum.
        u32 ncrc = crc(&ri, sizeof(ri) - 8);
        if (je32_to_cpu(ri.node_crc) != ncrc) {
            pr_warn("Node CRC failed on REF_PRISTINE data node at 0x%08x: Read 0x%08x, calculated 0x%08x\n", ofs,
                    je32_to_cpu(ri.node_crc), ncrc);
            return false;
        }
        // The test is on dsize, the length the node stands for. A hole node has a dsize but a
        // csize of 0, so its data sum is taken over no bytes and matches the stored 0.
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
        // Names are handled as C strings once in memory (strlen gives their length when an entry
        // is rewritten), so a zero byte inside one would cut it short.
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
    // The header sum has already matched at this point, so the type is what was written. With an
    // owner the node is refused, and the caller can fall back to rewriting it from the inode.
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

// Moves one node byte for byte: reserve, read, check, write, then swap the references. ic is null
// for a node of no inode. Returns 0 when the copy is in place, -EBADFD when the node can't be
// copied as it is and should be rewritten from its inode, and another error when the move failed.
// The pass calls it with alloc_sem held.
int jffs2_garbage_collect_pristine(jffs2_sb_info* c, jffs2_inode_cache* ic, node_ref* raw)
{
    u32 rawlen = ref_totlen(c, c->gcblock, raw);
    u32 alloclen = 0;
    // An owned node can be rewritten in smaller pieces, so a modest amount of room is enough to go
    // on: for a node of 1000 bytes 196 are requested, and if 600 are granted the check below
    // returns -EBADFD. A node of 120 bytes requests just 120. Without an owner there is nothing to
    // rewrite from, so the full length is requested.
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
    // A short read that reports no error would leave the end of the buffer unset, so it counts as
    // an I/O error.
    if (!ret && retlen != rawlen)
        ret = -EIO;
    if (ret)
        goto out;
    if (!pristine_node_ok(node, rawlen, ref_offset(raw), ic != nullptr)) {
        ret = -EBADFD;
        goto out;
    }

    {
        // A node of a kind the summary has no record for (a foreign node
        // copied along) leaves the block without a summary, which is then
        // scanned in full, rather than with one that misses the node.
        jffs2_node_header hdr;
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
    // At most two writes: retried is 0 for the first and 1 for the second.
    for (int retried = 0;; retried++) {
        // Free space is at the end of the block, so the write position is the block's end less
        // what is free. A block at 0x40000 of size 0x10000 with 0xC000 free gives 0x44000. It is
        // worked out on each try because the failed write and the new reservation can change both
        // nextblock and its free size.
        u32 phys_ofs = c->nextblock->offset + c->sector_size - c->nextblock->free_size;
        retlen = 0;
        ret = jffs2_flash_write(c, phys_ofs, rawlen, &retlen, node);
        if (!ret && retlen == rawlen) {
            // The new reference is added before the old one is made obsolete, so the inode has a
            // valid node at every moment. It goes to the head of the inode's chain, where
            // jffs2_garbage_collect_live picks it up.
            jffs2_add_physical_node_ref(c, phys_ofs | REF_PRISTINE, rawlen, ic);
            jffs2_mark_node_obsolete(c, raw);
            break;
        }
        pr_notice("Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", int(rawlen), phys_ofs, ret,
                  retlen);
        // Flash that was partly written can't be used again, so it is entered as an obsolete node
        // of no inode. The length is rounded up to the node alignment: 101 bytes written take up
        // 104.
        if (retlen)
            jffs2_add_physical_node_ref(c, phys_ofs | REF_OBSOLETE, PAD(u32(retlen)), nullptr);
        else
            pr_notice("Not marking the space at 0x%08x as dirty because the flash driver returned retlen zero\n",
                      phys_ofs);
        // A short write can come with ret still 0. Without this the second failure would be
        // returned as success.
        if (retried) {
            if (!ret)
                ret = -EIO;
            break;
        }
        // One more try, in fresh space.
        ret = jffs2_reserve_space_gc(c, rawlen, &alloclen, rawlen);
        // The retry asks for the whole rawlen, so no length check is needed after it; a refusal
        // ends the loop with the reservation's own error.
        if (ret)
            break;
    }
out:
    kfree(node);
    return ret;
}

// ---- rewriting the nodes of an inode in memory ------------------------------

namespace {

// The end of the inode's last fragment, or its size when it has none.
u32 last_frag_end(jffs2_inode_info* f)
{
    // The tree tells how far the inode's nodes reach, which can differ from i_size at a given
    // moment. A last fragment at 0x3000 of 0x200 bytes gives 0x3200.
    jffs2_node_frag* last = frag_last(&f->fragtree);
    if (last)
        return last->ofs + last->size;
    return u32(jffs2_vfs_inode(f)->i_size);
}

// The inode's number, mode, owner, group and times in a node being written.
void fill_inode_attributes(jffs2_raw_inode* ri, jffs2_inode_info* f)
{
    // Shared by the metadata, hole and data rewrites. It must run before node_crc is computed,
    // because that sum covers these fields. Version, size, offset and the data fields are left to
    // the caller.
    inode* i = jffs2_vfs_inode(f);
    ri->ino = cpu_to_je32(f->inocache->ino);
    ri->mode = cpu_to_je32(i->i_mode);
    ri->uid = cpu_to_je16(u16(from_kuid(&init_user_ns, i->i_uid)));
    ri->gid = cpu_to_je16(u16(from_kgid(&init_user_ns, i->i_gid)));
    ri->atime = cpu_to_je32(jffs2_clamp_time(i->i_atime.tv_sec));
    ri->mtime = cpu_to_je32(jffs2_clamp_time(i->i_mtime.tv_sec));
    ri->ctime = cpu_to_je32(jffs2_clamp_time(i->i_ctime.tv_sec));
}

// Covers all but the closing data_crc and node_crc, which is why callers may set data_crc after
// node_crc.
u32 inode_node_crc(const jffs2_raw_inode* ri) { return crc(ri, RI_SIZE - 8); }

// Rewrites the node in f->metadata, the one that carries an inode's attributes outside the
// fragment tree. Its payload is the device number for device files, the target for symlinks and
// nothing for other types. Runs under f->sem; on failure f->metadata still holds the old node.
int jffs2_garbage_collect_metadata(jffs2_sb_info* c, jffs2_eraseblock*, jffs2_inode_info* f, jffs2_full_dnode* fn)
{
    inode* i = jffs2_vfs_inode(f);
    jffs2_device_node dev{};
    u8* mdata = nullptr;
    u32 mdatalen = 0;
    int ret = 0;
    if (S_ISBLK(i->i_mode) || S_ISCHR(i->i_mode)) {
        mdatalen = u32(jffs2_encode_dev(&dev, i->i_rdev));
        mdata = reinterpret_cast<u8*>(&dev);
    } else if (S_ISLNK(i->i_mode)) {
        mdatalen = fn->size;
        // An empty target still gets a buffer of one byte, so a size of zero is never requested.
        mdata = static_cast<u8*>(kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL));
        if (!mdata) {
            pr_warn("kmalloc of mdata failed in jffs2_garbage_collect_metadata()\n");
            return -ENOMEM;
        }
        ret = jffs2_read_dnode(c, f, fn, mdata, 0, int(mdatalen));
        if (ret) {
            pr_warn("read of old metadata failed in jffs2_garbage_collect_metadata(): %d\n", ret);
            kfree(mdata);
            return ret;
        }
    }

    u32 alloclen = 0;
    ret = jffs2_reserve_space_gc(c, RI_SIZE + mdatalen, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
        pr_warn("jffs2_reserve_space_gc of %zd bytes for garbage_collect_metadata failed: %d\n",
                size_t(RI_SIZE + mdatalen), ret);
    } else {
        jffs2_raw_inode ri{};
        jffs2_fill_node_header(&ri, JFFS2_NODETYPE_INODE, RI_SIZE + mdatalen);
        fill_inode_attributes(&ri, f);
        // The highest version makes this copy win over the old node, which may stay readable on
        // flash until its block is erased.
        ri.version = cpu_to_je32(++f->highest_version);
        ri.isize = cpu_to_je32(last_frag_end(f));
        ri.offset = cpu_to_je32(0);
        // The payload is stored uncompressed, so both lengths are the same.
        ri.csize = cpu_to_je32(mdatalen);
        ri.dsize = cpu_to_je32(mdatalen);
        ri.compr = JFFS2_COMPR_NONE;
        ri.node_crc = cpu_to_je32(inode_node_crc(&ri));
        ri.data_crc = cpu_to_je32(crc(mdata, mdatalen));
        jffs2_full_dnode* new_fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, ALLOC_GC);
        if (IS_ERR(new_fn)) {
            pr_warn("Error writing new dnode: %ld\n", PTR_ERR(new_fn));
            ret = int(PTR_ERR(new_fn));
        } else {
            // The old node is given up only now that its replacement is written.
            jffs2_mark_node_obsolete(c, fn->raw);
            jffs2_free_full_dnode(fn);
            f->metadata = new_fn;
        }
    }
    // Only the symlink target was allocated; for a device mdata points at the local dev.
    if (S_ISLNK(i->i_mode))
        kfree(mdata);
    return ret;
}

// Writes the entry again under a new version, with the same name, type and target inode. It also
// serves deletion entries that must be kept, whose ino is 0. The old entry is not released here:
// the new one is handed to jffs2_add_fd_to_list, which puts it in f->dents.
int jffs2_garbage_collect_dirent(jffs2_sb_info* c, jffs2_eraseblock*, jffs2_inode_info* f, jffs2_full_dirent* fd)
{
    inode* i = jffs2_vfs_inode(f);
    u32 nsize = u32(strlen(fd->name));
    jffs2_raw_dirent rd{};
    jffs2_fill_node_header(&rd, JFFS2_NODETYPE_DIRENT, RD_SIZE + nsize);
    rd.pino = cpu_to_je32(f->inocache->ino);
    // The version is taken before space is reserved, so a failure below leaves a gap in the
    // numbers. Order is all that versions express, so a gap does no harm.
    rd.version = cpu_to_je32(++f->highest_version);
    rd.ino = cpu_to_je32(fd->ino);
    // The entry carries the directory's times only while they agree.
    if (i->i_mtime.tv_sec == i->i_ctime.tv_sec)
        rd.mctime = cpu_to_je32(jffs2_clamp_time(i->i_mtime.tv_sec));
    else
        rd.mctime = cpu_to_je32(0);
    rd.nsize = u8(nsize);
    rd.type = fd->type;
    rd.node_crc = cpu_to_je32(crc(&rd, RD_SIZE - 8));
    rd.name_crc = cpu_to_je32(crc(fd->name, nsize));

    u32 alloclen = 0;
    int ret = jffs2_reserve_space_gc(c, RD_SIZE + nsize, &alloclen, JFFS2_SUMMARY_DIRENT_SIZE(nsize));
    if (ret) {
        pr_warn("jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n", size_t(RD_SIZE + nsize),
                ret);
        return ret;
    }
    jffs2_full_dirent* new_fd =
        jffs2_write_dirent(c, f, &rd, reinterpret_cast<const u8*>(fd->name), nsize, ALLOC_GC);
    if (IS_ERR(new_fd)) {
        pr_warn("jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", PTR_ERR(new_fd));
        return int(PTR_ERR(new_fd));
    }
    jffs2_add_fd_to_list(c, new_fd, &f->dents);
    return 0;
}

// Moves or drops an entry that records the removal of a name (its ino is 0). It searches the
// directory's obsolete nodes for one that the deletion still has to hide. If it finds one the
// entry is written again, otherwise it is unlinked from f->dents and its node made obsolete.
int jffs2_garbage_collect_deletion_dirent(jffs2_sb_info* c, jffs2_eraseblock* jeb, jffs2_inode_info* f,
                                          jffs2_full_dirent* fd)
{
    // Obsoleted nodes stay readable on flash until their block is erased:
    // while an older entry of this name that names an inode is still there,
    // the deletion entry must stay too, or a later mount would bring the
    // name back.
    if (!jffs2_can_mark_obsolete(c)) {
        u32 name_len = u32(strlen(fd->name));
        u32 name_crc = crc(fd->name, name_len);
        // Length on flash with padding. Entries of the same name have the same length, so one
        // buffer of this size serves for each candidate.
        u32 rawlen = ref_totlen(c, jeb, fd->raw);
        u8* buf = static_cast<u8*>(kmalloc(rawlen, GFP_KERNEL));
        if (!buf)
            return -ENOMEM;
        bool needed = false;
        {
            // Held for the whole walk so that the erase code can't free the obsolete references
            // being followed.
            mutex_guard guard(&c->erase_free_sem);
            // The chain runs in a circle back to the inode cache itself, so the walk ends when it
            // meets the cache's own address rather than a null.
            auto* head = reinterpret_cast<node_ref*>(f->inocache);
            for (node_ref* raw = f->inocache->nodes; raw != head; raw = raw->next_in_ino) {
                cond_resched();
                if (!ref_obsolete(raw))
                    continue;
                // A cheap filter: a node of another length can't carry the same name, so it need
                // not be read from flash.
                if (ref_totlen(c, nullptr, raw) != rawlen)
                    continue;
                // A node in the same block as the deletion entry will be erased together with it
                // and can't outlive it. With blocks of 0x10000, offsets 0x2A010 and 0x2F000 are
                // both in block 2.
                if (ref_offset(raw) / c->sector_size == ref_offset(fd->raw) / c->sector_size)
                    continue;
                size_t retlen = 0;
                int ret = jffs2_flash_read(c, ref_offset(raw), rawlen, &retlen, buf);
                // A node that can't be read is passed over and does not by itself keep the
                // deletion entry.
                if (ret) {
                    pr_warn("%s(): Read error (%d) reading obsolete node at %08x\n", __func__, ret, ref_offset(raw));
                    continue;
                }
                if (retlen != rawlen) {
                    pr_warn("%s(): Short read (%zd not %u) reading header from obsolete node at %08x\n", __func__,
                            retlen, rawlen, ref_offset(raw));
                    continue;
                }
                jffs2_raw_dirent rd;
                // Keeps the header copy and the name comparison below inside the buffer.
                if (rawlen < RD_SIZE + name_len)
                    continue;
                memcpy(&rd, buf, RD_SIZE);
                if (je16_to_cpu(rd.nodetype) != JFFS2_NODETYPE_DIRENT)
                    continue;
                if (je32_to_cpu(rd.name_crc) != name_crc)
                    continue;
                // An ino of 0 marks another deletion entry, which could not bring the name back.
                if (rd.nsize != name_len || !je32_to_cpu(rd.ino))
                    continue;
                // The name sums already agree, but different names can share a sum, so the bytes
                // decide.
                if (memcmp(buf + RD_SIZE, fd->name, name_len))
                    continue;
                needed = true;
                break;
            }
        }
        kfree(buf);
        if (needed)
            return jffs2_garbage_collect_dirent(c, jeb, f, fd);
    }

    // No longer needed: drop it.
    bool found = false;
    // fdp points at the link that leads to the entry, so the head of the list needs no case of its
    // own.
    for (jffs2_full_dirent** fdp = &f->dents; *fdp; fdp = &(*fdp)->next) {
        if (*fdp == fd) {
            *fdp = fd->next;
            found = true;
            break;
        }
    }
    if (!found)
        pr_warn("Deletion dirent \"%s\" not found in list for ino #%u\n", fd->name, f->inocache->ino);
    jffs2_mark_node_obsolete(c, fd->raw);
    jffs2_free_full_dirent(fd);
    return 0;
}

// Rewrites a node that stands for zeroes and has no data. If a single fragment uses the old node,
// a new version over start to end replaces it. If it shows in several fragments, its own header is
// read back and kept, and the new node takes over those fragments by hand.
int jffs2_garbage_collect_hole(jffs2_sb_info* c, jffs2_eraseblock*, jffs2_inode_info* f, jffs2_full_dnode* fn,
                               u32 start, u32 end)
{
    jffs2_raw_inode ri{};
    bool fresh = true;
    // Take a hole from 0 to 0x8000 with newer data at 0x3000 to 0x4000: two fragments are left,
    // yet start and end still span the whole range. A node with a new version over that range
    // would hide the newer data.
    if (fn->frags > 1) {
        // Partly overwritten: the node keeps its own version and range, so
        // that the newer data over it stays newer.
        size_t readlen = 0;
        // Only the fixed part is read, as a hole node has nothing after it. If any check below
        // fails, fresh stays true and a new hole is written over the range, with the loss the
        // messages report.
        int ret = jffs2_flash_read(c, ref_offset(fn->raw), RI_SIZE, &readlen, reinterpret_cast<u8*>(&ri));
        if (ret || readlen != RI_SIZE) {
            pr_warn("Node read failed in jffs2_garbage_collect_hole. Ret %d, retlen %zd. Data will be lost by writing "
                    "new hole node\n",
                    ret, readlen);
        } else if (je16_to_cpu(ri.nodetype) != JFFS2_NODETYPE_INODE) {
            // A head that is not the node it should be is replaced as a
            // CRC mismatch is: failing here would stop every later pass.
            pr_warn("%s(): Node at 0x%08x had node type 0x%04x instead of JFFS2_NODETYPE_INODE(0x%04x)\n", __func__,
                    ref_offset(fn->raw), je16_to_cpu(ri.nodetype), JFFS2_NODETYPE_INODE);
            pr_warn("Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end, f->inocache->ino);
        } else if (je32_to_cpu(ri.totlen) != RI_SIZE) {
            pr_warn("%s(): Node at 0x%08x had totlen 0x%x instead of expected 0x%zx\n", __func__, ref_offset(fn->raw),
                    je32_to_cpu(ri.totlen), size_t(RI_SIZE));
            pr_warn("Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end, f->inocache->ino);
        } else if (je32_to_cpu(ri.node_crc) != inode_node_crc(&ri)) {
            pr_warn("%s: Node at 0x%08x had CRC 0x%08x which doesn't match calculated CRC 0x%08x\n", __func__,
                    ref_offset(fn->raw), je32_to_cpu(ri.node_crc), inode_node_crc(&ri));
            pr_warn("Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end, f->inocache->ino);
        } else if (ri.compr != JFFS2_COMPR_ZERO) {
            pr_warn("%s(): Node 0x%08x wasn't a hole node!\n", __func__, ref_offset(fn->raw));
            pr_warn("Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end, f->inocache->ino);
        } else {
            fresh = false;
        }
    }
    if (fresh) {
        // Clears whatever a failed read or a rejected header left in ri.
        memset(&ri, 0, sizeof(ri));
        jffs2_fill_node_header(&ri, JFFS2_NODETYPE_INODE, RI_SIZE);
        ri.version = cpu_to_je32(++f->highest_version);
        ri.offset = cpu_to_je32(start);
        ri.dsize = cpu_to_je32(end - start);
        ri.csize = cpu_to_je32(0);
        ri.compr = JFFS2_COMPR_ZERO;
    }
    // Done for a kept header too, so its size and attributes become current and its sum has to be
    // computed again.
    fill_inode_attributes(&ri, f);
    ri.isize = cpu_to_je32(last_frag_end(f));
    ri.data_crc = cpu_to_je32(0);
    ri.node_crc = cpu_to_je32(inode_node_crc(&ri));

    u32 alloclen = 0;
    int ret = jffs2_reserve_space_gc(c, RI_SIZE, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
    if (ret) {
        pr_warn("jffs2_reserve_space_gc of %zd bytes for garbage_collect_hole failed: %d\n", size_t(RI_SIZE), ret);
        return ret;
    }
    jffs2_full_dnode* new_fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_GC);
    if (IS_ERR(new_fn)) {
        pr_warn("Error writing new hole node: %ld\n", PTR_ERR(new_fn));
        return int(PTR_ERR(new_fn));
    }
    // Holds for a fresh node, whose version was just made the highest. No newer node can overlap
    // it, so it is added to the tree like any other data node.
    if (je32_to_cpu(ri.version) == f->highest_version) {
        ret = jffs2_add_data_node(c, f, new_fn);
        return ret;
    }

    // The same version as the old node: it takes over the old node's
    // fragments, nothing else changes.
    mark_ref_normal(new_fn->raw);
    // The walk starts at the old node's offset and stops past its end. Fragments of newer nodes in
    // between are left as they are. Both counters move together, so frags stays the number of
    // fragments that point at each node.
    for (jffs2_node_frag* frag = jffs2_lookup_node_frag(&f->fragtree, fn->ofs); frag; frag = frag_next(frag)) {
        if (frag->ofs > fn->size + fn->ofs)
            break;
        if (frag->node == fn) {
            frag->node = new_fn;
            new_fn->frags++;
            fn->frags--;
        }
    }
    // fn is freed below, so a fragment still pointing at it would dangle.
    if (fn->frags) {
        pr_warn("%s(): Old node still has frags!\n", __func__);
        BUG();
    }
    if (!new_fn->frags) {
        pr_warn("%s(): New node has no frags!\n", __func__);
        BUG();
    }
    jffs2_mark_node_obsolete(c, fn->raw);
    jffs2_free_full_dnode(fn);
    return 0;
}

// Whether a neighbour's node may be rewritten along with the node being
// moved: it lies in the block being collected or in a dirty one.
bool worth_merging(jffs2_sb_info* c, jffs2_eraseblock* jeb, jffs2_node_frag* frag)
{
    // Such a fragment has no node on flash, so rewriting it would free nothing.
    if (!frag->node || !frag->node->raw)
        return false;  // a hole
    // The low bits of flash_offset carry the reference's flags; dividing by the block size drops
    // them.
    jffs2_eraseblock* jeb2 = &c->blocks[frag->node->raw->flash_offset / c->sector_size];
    return jeb2 == jeb || ISDIRTY(jeb2->dirty_size + jeb2->wasted_size);
}

// Writes the range again from the page cache, compressed anew and under new versions. Space may
// run out in the middle of the range, so the loop can write several nodes. Entered with f->sem
// held, which is dropped and taken again around the page read.
int jffs2_garbage_collect_dnode(jffs2_sb_info* c, jffs2_eraseblock* jeb, jffs2_inode_info* f, jffs2_full_dnode*,
                                u32 start, u32 end)
{
    u32 orig_end = end;
    u32 orig_start = start;

    if (c->nr_free_blocks + c->nr_erasing_blocks > c->resv_blocks_gcmerge) {
        // Room enough: take in the neighbours within the page, so that a
        // page written in pieces becomes one node.
        u32 min = start & ~(JFFS2_PAGE_SIZE - 1);
        u32 max = min + JFFS2_PAGE_SIZE;
        jffs2_node_frag* frag = jffs2_lookup_node_frag(&f->fragtree, start);
        BUG_ON(!frag || frag->ofs != start);
        // Fragments that begin inside the page are taken in without a test, since they show the
        // page is already in pieces. The one that begins right at the page's start is taken only
        // if moving it also helps to empty a dirty block or this one.
        while ((frag = frag_prev(frag)) && frag->ofs >= min) {
            if (frag->ofs > min) {
                start = frag->ofs;
                continue;
            }
            if (worth_merging(c, jeb, frag))
                start = frag->ofs;
            break;
        }
        frag = jffs2_lookup_node_frag(&f->fragtree, end - 1);
        // The same going forward: fragments that end before the page does are taken in, and the
        // one that ends exactly with it has to be worth merging. One that reaches beyond the page
        // stops the walk.
        while (frag && (frag = frag_next(frag)) && frag->ofs + frag->size <= max) {
            if (frag->ofs + frag->size < max) {
                end = frag->ofs + frag->size;
                continue;
            }
            if (worth_merging(c, jeb, frag))
                end = frag->ofs + frag->size;
            break;
        }
        BUG_ON(start > orig_start);
        BUG_ON(end < orig_end);
    }

    // The page lock comes before the inode's lock.
    inode* i = jffs2_vfs_inode(f);
    // Reading the page takes the page lock, so keeping f->sem here would reverse the order and
    // could deadlock. alloc_sem stays held by the pass meanwhile, which keeps out writers that
    // need it to write nodes.
    mutex_unlock(&f->sem);
    page* pg = read_cache_page(i->i_mapping, start >> PAGE_SHIFT, __jffs2_read_folio, nullptr);
    mutex_lock(&f->sem);
    if (IS_ERR(pg)) {
        pr_warn("read_cache_page() returned error: %ld\n", PTR_ERR(pg));
        return int(PTR_ERR(pg));
    }
    // The page is used without its lock: a writer past write_begin holds
    // it and may be copying new bytes in (it takes the allocation lock only
    // afterwards, to write them). The node is summed and written from one
    // copy of the range, so that its data always matches its CRC; bytes of
    // a copy still in progress are superseded by the writer's own node.
    u8* pg_ptr = static_cast<u8*>(kmalloc(JFFS2_PAGE_SIZE, GFP_KERNEL));
    if (!pg_ptr) {
        put_page(pg);
        return -ENOMEM;
    }
    // The bytes keep their place within the page, so the loop can use the file offset to index the
    // copy. The rest of the buffer is not filled and must not be read.
    memcpy(pg_ptr + (start & (JFFS2_PAGE_SIZE - 1)),
           static_cast<const u8*>(page_address(pg)) + (start & (JFFS2_PAGE_SIZE - 1)), end - start);
    put_page(pg);

    int ret = 0;
    u32 offset = start;
    // The bound is the original end, not the widened one. Neighbours after it are taken along if
    // they fit in the same node, but no further node is written just for them.
    while (offset < orig_end) {
        u32 alloclen = 0;
        ret = jffs2_reserve_space_gc(c, RI_SIZE + JFFS2_MIN_DATA_LEN, &alloclen, JFFS2_SUMMARY_INODE_SIZE);
        if (ret) {
            pr_warn("jffs2_reserve_space_gc of %zd bytes for garbage_collect_dnode failed: %d\n",
                    size_t(RI_SIZE + JFFS2_MIN_DATA_LEN), ret);
            break;
        }
        // Both lengths go in as limits and come back as results: datalen is how much of the file
        // was taken, cdatalen how much it occupies. If 1068 bytes are granted and the header takes
        // 68, at most 1000 bytes of compressed data may follow.
        u32 cdatalen = min<u32>(alloclen - RI_SIZE, end - offset);
        u32 datalen = end - offset;
        u8* writebuf = pg_ptr + (offset & (JFFS2_PAGE_SIZE - 1));
        u8* comprbuf = nullptr;
        u16 comprtype = jffs2_compress(c, f, writebuf, &comprbuf, &datalen, &cdatalen);

        jffs2_raw_inode ri{};
        jffs2_fill_node_header(&ri, JFFS2_NODETYPE_INODE, RI_SIZE + cdatalen);
        fill_inode_attributes(&ri, f);
        ri.version = cpu_to_je32(++f->highest_version);
        ri.isize = cpu_to_je32(u32(i->i_size));
        ri.offset = cpu_to_je32(offset);
        ri.csize = cpu_to_je32(cdatalen);
        ri.dsize = cpu_to_je32(datalen);
        // One 16-bit value carries two codes: 0x0306 gives compr 0x06 and usercompr 0x03.
        ri.compr = u8(comprtype & 0xff);
        ri.usercompr = u8((comprtype >> 8) & 0xff);
        ri.node_crc = cpu_to_je32(inode_node_crc(&ri));
        ri.data_crc = cpu_to_je32(crc(comprbuf, cdatalen));

        jffs2_full_dnode* new_fn = jffs2_write_dnode(c, f, &ri, comprbuf, cdatalen, ALLOC_GC);
        // comprbuf may be writebuf itself when the data was not compressed, so both are passed to
        // tell whether there is anything to free.
        jffs2_free_comprbuf(comprbuf, writebuf);
        if (IS_ERR(new_fn)) {
            pr_warn("Error writing new dnode: %ld\n", PTR_ERR(new_fn));
            ret = int(PTR_ERR(new_fn));
            break;
        }
        ret = jffs2_add_data_node(c, f, new_fn);
        if (ret)
            break;
        // Moves on by the length in the file, not by the compressed length.
        offset += datalen;
    }
    kfree(pg_ptr);
    return ret;
}

}  // namespace

// Finds out what the node is to an inode in memory and picks the matching rewrite: metadata, file
// data, hole, directory entry or deletion entry. f->sem is held until return, so the lists
// searched here stay put, except while jffs2_garbage_collect_dnode drops it.
int jffs2_garbage_collect_live(jffs2_sb_info* c, jffs2_eraseblock* jeb, node_ref* raw, jffs2_inode_info* f)
{
    mutex_guard guard(&f->sem);
    {
        // The block may have been finished, or the node superseded, while
        // the inode was being fetched: the next pass looks again.
        spin_guard g(&c->erase_completion_lock);
        if (c->gcblock != jeb || ref_obsolete(raw))
            return 0;
    }

    if (f->metadata && f->metadata->raw == raw)
        return jffs2_garbage_collect_metadata(c, jeb, f, f->metadata);

    // The fragments that use the node, in file order.
    jffs2_full_dnode* fn = nullptr;
    u32 start = 0, end = 0, nrfrags = 0;
    // start comes from the first matching fragment and end from the latest, so the range may
    // include fragments of newer nodes. The node's own frags count ends the search early, without
    // walking the rest of a large file.
    for (jffs2_node_frag* frag = frag_first(&f->fragtree); frag; frag = frag_next(frag)) {
        if (frag->node && frag->node->raw == raw) {
            fn = frag->node;
            end = frag->ofs + frag->size;
            if (!nrfrags++)
                start = frag->ofs;
            if (nrfrags == frag->node->frags)
                break;
        }
    }
    if (fn) {
        // An exact copy is cheaper and changes nothing in the tree but the reference. Only -EBADFD
        // leads on to rewriting; success and other errors return.
        if (ref_flags(raw) == REF_PRISTINE) {
            int ret = jffs2_garbage_collect_pristine(c, f->inocache, raw);
            if (!ret)
                fn->raw = f->inocache->nodes;  // the copy, newest in the chain
            if (ret != -EBADFD)
                return ret;
        }
        // Only a hole node spans pages.
        if ((start >> PAGE_SHIFT) < ((end - 1) >> PAGE_SHIFT))
            return jffs2_garbage_collect_hole(c, jeb, f, fn, start, end);
        // The range lies within one page here. With 4096-byte pages, 0x1000 to 0x2000 does,
        // because the last byte is 0x1FFF, while 0x1000 to 0x2800 is handled as a hole.
        return jffs2_garbage_collect_dnode(c, jeb, f, fn, start, end);
    }

    jffs2_full_dirent* fd = f->dents;
    while (fd && fd->raw != raw)
        fd = fd->next;
    // A nonzero ino names an inode; 0 marks a deletion entry.
    if (fd && fd->ino)
        return jffs2_garbage_collect_dirent(c, jeb, f, fd);
    if (fd)
        return jffs2_garbage_collect_deletion_dirent(c, jeb, f, fd);

    pr_warn("Raw node at 0x%08x wasn't in node lists for ino #%u\n", ref_offset(raw), f->inocache->ino);
    // A node that is still valid must belong to one of the lists searched above, so missing it
    // means the state in memory is inconsistent.
    if (!ref_obsolete(raw))
        BUG();
    pr_warn("But it's obsolete so we don't mind too much\n");
    return 0;
}

// Does one unit of work per call, and callers repeat it until they have enough space. alloc_sem is
// held while nodes are checked or moved. A 0 can also mean that the pass only waited or found
// nothing to do yet. A block stays in c->gcblock over many passes, with gc_node marking the place
// reached.
int jffs2_garbage_collect_pass(jffs2_sb_info* c)
{
    if (mutex_lock_interruptible(&c->alloc_sem))
        return -EINTR;

    // Remembers within this pass that the attribute check has reported completion, so it isn't
    // called again while the loop skips unlinked inodes.
    bool xattr_checked = false;
    while (true) {
        spin_lock(&c->erase_completion_lock);
        // Leaves the loop with erase_completion_lock held; the code after it relies on that.
        // Nothing is collected while unchecked space remains, as it is not yet known which of
        // those nodes are valid.
        if (!c->unchecked_size)
            break;
        spin_unlock(&c->erase_completion_lock);

        if (!xattr_checked)
            xattr_checked = jffs2_verify_xattr(c);

        // The next inode to check, from bucket check_ino on.
        jffs2_inode_cache* ic = nullptr;
        {
            spin_guard guard(&c->inocache_lock);
            u32 want = c->check_ino;
            // check_ino holds both the bucket and the lowest number wanted there. After inode 5
            // with 128 buckets it is 133: bucket 5 again, from number 133 on. Later buckets are
            // searched from 0. The first match is taken, so this relies on each bucket's chain
            // being in ascending order of inode number.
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
                // Parks the search beyond the last inode: with highest_ino 200 and 128 buckets
                // this gives 255, which is in the last bucket and above any number in use. The
                // mask needs a hash size that is a power of two.
                c->check_ino = ((c->highest_ino + hs + 1) & ~(hs - 1)) - 1;
            } else {
                c->check_ino = ic->ino + u32(c->inocache_hashsize);
            }
        }
        // Space is still counted as unchecked but no inode is left to account for it, so another
        // pass could not get further.
        if (!ic) {
            pr_crit("Checked all inodes but still 0x%x bytes of unchecked space?\n", c->unchecked_size);
            mutex_unlock(&c->alloc_sem);
            return -ENOSPC;
        }
        // No links are left, so there are no nodes worth checking. check_ino has already moved on,
        // and the loop goes straight to the next inode.
        if (!ic->pino_nlink) {
            jffs2_xattr_delete_inode(c, ic);
            continue;
        }
        // The lock was dropped after the search, so the state is read again under it. CHECKING is
        // then set before the lock is released for the slow flash reads.
        spin_lock(&c->inocache_lock);
        switch (ic->state) {
        case INO_STATE_UNCHECKED: {
            ic->state = INO_STATE_CHECKING;
            spin_unlock(&c->inocache_lock);
            int ret = jffs2_do_crccheck_inode(c, ic);
            if (ret)
                pr_warn("Returned error for crccheck of ino #%u. Expect badness...\n", ic->ino);
            // Set even when the check failed, so that the search does not pick this inode again.
            jffs2_set_inocache_state(c, ic, INO_STATE_CHECKEDABSENT);
            mutex_unlock(&c->alloc_sem);
            return ret;
        }
        case INO_STATE_READING:
            // Being read: try the same inode again after it is done.
            c->check_ino = ic->ino;
            // alloc_sem is given up before sleeping so that others can allocate meanwhile. The
            // inode cache lock stays held, as sleep_on_inocache expects.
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
        // If a block was erased, that was this pass's work. Otherwise both locks are taken again,
        // alloc_sem before the spin lock, and collection goes on.
        if (jffs2_erase_pending_blocks(c, 1))
            return 0;
        mutex_lock(&c->alloc_sem);
        spin_lock(&c->erase_completion_lock);
    }

    jffs2_eraseblock* jeb = c->gcblock;
    if (!jeb)
        jeb = jffs2_find_gc_block(c);
    if (!jeb) {
        // Blocks still being erased will become free, so a later try can succeed; without them
        // nothing is left to collect.
        int ret = c->nr_erasing_blocks ? -EAGAIN : -EIO;
        spin_unlock(&c->erase_completion_lock);
        mutex_unlock(&c->alloc_sem);
        return ret;
    }

    int ret = 0;
    if (!jeb->used_size) {
        spin_unlock(&c->erase_completion_lock);
        mutex_unlock(&c->alloc_sem);
        goto eraseit;
    }

    {
        node_ref* raw = jeb->gc_node;
        // gc_node only moves forward, past nodes that became obsolete since the last pass.
        // used_size is not 0 here, so a valid node must turn up before the list ends.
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
        // Kept to tell at test_gcnode whether the pass has changed anything.
        u32 gcblock_dirty = jeb->dirty_size;

        if (!raw->next_in_ino) {
            // A node of no inode.
            spin_unlock(&c->erase_completion_lock);
            if (ref_flags(raw) == REF_PRISTINE) {
                ret = jffs2_garbage_collect_pristine(c, nullptr, raw);
            } else {
                // No inode claims the node and it is not marked for copying, so it is simply given
                // up.
                jffs2_mark_node_obsolete(c, raw);
            }
            mutex_unlock(&c->alloc_sem);
            goto eraseit_lock;
        }

        // The chain may end in an extended attribute object instead of an inode cache. class_
        // tells which, so it must be looked at before state or ino is used.
        jffs2_inode_cache* ic = jffs2_raw_ref_to_ic(raw);
        if (ic->class_ == RAWNODE_CLASS_XATTR_DATUM) {
            spin_unlock(&c->erase_completion_lock);
            ret = jffs2_garbage_collect_xattr_datum(c, reinterpret_cast<jffs2_xattr_datum*>(ic), raw);
            goto test_gcnode;
        }
        if (ic->class_ == RAWNODE_CLASS_XATTR_REF) {
            spin_unlock(&c->erase_completion_lock);
            ret = jffs2_garbage_collect_xattr_ref(c, reinterpret_cast<jffs2_xattr_ref*>(ic), raw);
            goto test_gcnode;
        }

        // Taken before the other lock is released, so there is no gap in which the inode's state
        // could change between finding the node and the switch below.
        spin_lock(&c->inocache_lock);
        spin_unlock(&c->erase_completion_lock);
        switch (ic->state) {
        case INO_STATE_CHECKEDABSENT:
            // INO_STATE_GC keeps the inode marked as busy while the lock is dropped for the copy.
            // The old state is restored and waiters are woken whatever the result. After -EBADFD
            // the code goes on below, fetches the inode into memory and rewrites the node from it.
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
            // Nothing has moved and gc_node still points at this node, so the next pass takes it
            // up again.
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
            // Done without a spin lock, because fetching may read the inode from flash. The last
            // argument tells whether the inode has no links left.
            jffs2_inode_info* f = jffs2_gc_fetch_inode(c, int(ic->ino), !ic->pino_nlink);
            if (IS_ERR(f)) {
                ret = int(PTR_ERR(f));
                mutex_unlock(&c->alloc_sem);
                goto eraseit_lock;
            }
            if (!f) {
                // An unlinked inode on its way out of memory: its nodes
                // become obsolete as it goes, so there is nothing to move
                // yet, which is no failure.
                ret = 0;
                mutex_unlock(&c->alloc_sem);
                goto eraseit_lock;
            }
            ret = jffs2_garbage_collect_live(c, jeb, raw, f);
            jffs2_gc_release_inode(c, f);
        }

    test_gcnode:
        // Entered with alloc_sem held. Either a changed dirty_size or an obsolete gc_node counts
        // as progress. With neither, ret becomes -ENOSPC even if the move reported success, so
        // that callers don't repeat the same pass forever.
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
    // c->gcblock is read again instead of using jeb, as the lock was not held in between. The
    // check runs after each move, so a block is queued in the same pass that empties it.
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
