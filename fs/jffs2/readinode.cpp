// Reading an inode from its nodes: every node in the inode's chain is read
// and checked, superseded data nodes are pruned, the remaining ones build the
// fragment tree newest last, directory entries are collected and the newest
// inode node gives the attributes.
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

namespace {

jffs2_tmp_dnode_info* tn_of(rb_node* n) { return n ? rb_entry(n, jffs2_tmp_dnode_info, rb) : nullptr; }
// In tn_root, the in-order neighbours are the candidates next in file offset; both helpers return
// null at the ends.
jffs2_tmp_dnode_info* tn_next(jffs2_tmp_dnode_info* tn) { return tn_of(rb_next(&tn->rb)); }
jffs2_tmp_dnode_info* tn_prev(jffs2_tmp_dnode_info* tn) { return tn_of(rb_prev(&tn->rb)); }

// Discards a candidate for good: its node is made obsolete before the full dnode that points to it
// is freed. The candidate must already be out of its tree, and the node may be obsolete already.
void jffs2_kill_tn(jffs2_sb_info* c, jffs2_tmp_dnode_info* tn)
{
    jffs2_mark_node_obsolete(c, tn->fn->raw);
    jffs2_free_full_dnode(tn->fn);
    jffs2_free_tmp_dnode_info(tn);
}

// Frees candidates after a failed read without obsoleting their nodes, since the failure says
// nothing about the data. Postorder visits children before their parent, so no freed entry is
// touched again.
void jffs2_free_tmp_dnode_info_list(rb_root* list)
{
    jffs2_tmp_dnode_info *tn, *next;
    rbtree_postorder_for_each_entry_safe(tn, next, list, rb)
    {
        jffs2_free_full_dnode(tn->fn);
        jffs2_free_tmp_dnode_info(tn);
    }
    *list = RB_ROOT;
}

// Moves a checked node's length from unchecked to used space.
void account_checked(jffs2_sb_info* c, node_ref* ref, u32 state)
{
    jffs2_eraseblock* jeb = &c->blocks[ref->flash_offset / c->sector_size];
    // The length is taken before the state bits change, and the four totals move together under
    // the lock so that block and file system sums agree.
    u32 len = ref_totlen(c, jeb, ref);
    spin_guard guard(&c->erase_completion_lock);
    jeb->used_size += len;
    jeb->unchecked_size -= len;
    c->used_size += len;
    c->unchecked_size -= len;
    ref->flash_offset = ref_offset(ref) | state;
}

// Checks the part of the payload that read_dnode has not covered. It returns 0 if good, 1 if the
// checksum is wrong and a negative error if the data could not be read; only a good node is moved
// to used space.
int check_node_data(jffs2_sb_info* c, jffs2_tmp_dnode_info* tn)
{
    node_ref* ref = tn->fn->raw;
    u32 ofs = ref_offset(ref) + sizeof(jffs2_raw_inode);
    u32 len = tn->csize;
    u32 crc = tn->partial_crc;

    if (jffs2_is_writebuffered(c)) {
        // On write-buffered flash the header was read up to a page boundary, and partial_crc
        // already covers the payload up to there. With 512-byte pages and a payload starting 100
        // bytes into one, 412 bytes are done, so 588 of 1000 remain.
        u32 adj = ofs % c->wbuf_pagesize;
        if (adj)
            adj = c->wbuf_pagesize - adj;
        // The whole payload came with the header, and read_dnode drops a node whose complete
        // checksum is wrong, so only the accounting is left.
        if (adj >= tn->csize)
            goto adj_acc;
        ofs += adj;
        len -= adj;
    }
    {
        u8* buffer = nullptr;
        bool pointed = false;
        size_t retlen = 0;
        void* virt = nullptr;
        // Direct mapping avoids a copy where the device offers it. Any failure, or a mapping
        // shorter than asked for, falls back to an ordinary read into allocated memory.
        int err = mtd_point(c->mtd, ofs, len, &retlen, &virt, nullptr);
        if (!err && retlen < len) {
            JFFS2_WARNING("MTD point returned len too short: %zu instead of %u.\n", retlen, len);
            // A short mapping is still a mapping, so it is released with the length actually
            // obtained.
            mtd_unpoint(c->mtd, ofs, retlen);
        } else if (err) {
            if (err != -EOPNOTSUPP)
                JFFS2_WARNING("MTD point failed: error code %d.\n", err);
        } else {
            pointed = true;
            buffer = static_cast<u8*>(virt);
        }
        if (!pointed) {
            buffer = static_cast<u8*>(kmalloc(len ? len : 1, GFP_KERNEL));
            if (!buffer)
                return -ENOMEM;
            err = jffs2_flash_read(c, ofs, len, &retlen, buffer);
            if (err) {
                JFFS2_ERROR("can not read %d bytes from 0x%08x, error code: %d.\n", len, ofs, err);
                kfree(buffer);
                return err;
            }
            if (retlen != len) {
                JFFS2_ERROR("short read at %#08x: %zd instead of %d.\n", ofs, retlen, len);
                kfree(buffer);
                return -EIO;
            }
        }
        // Seeding with partial_crc continues the earlier calculation, giving the same value as one
        // pass over the whole payload. It is 0 when nothing was covered before.
        crc = crc32_le(tn->partial_crc, buffer, len);
        if (pointed)
            mtd_unpoint(c->mtd, ofs, len);
        else
            kfree(buffer);
    }
    if (crc != tn->data_crc) {
        JFFS2_NOTICE("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n", ref_offset(ref),
                     tn->data_crc, crc);
        return 1;
    }
adj_acc:
    // Pristine is provisional: the node is entered as fully valid before the fragment tree shows
    // whether others overlap it.
    account_checked(c, ref, REF_PRISTINE);
    return 0;
}

// Runs the postponed data check once a candidate matters. An already checked node costs nothing,
// so callers may ask repeatedly, but not after a failure has made the node obsolete.
int check_tn_node(jffs2_sb_info* c, jffs2_tmp_dnode_info* tn)
{
    BUG_ON(ref_obsolete(tn->fn->raw));
    if (ref_flags(tn->fn->raw) != REF_UNCHECKED)
        return 0;
    // read_dnode accounts for nodes without payload at once, so an unchecked node arriving here
    // must have one.
    BUG_ON(!tn->csize);
    int ret = check_node_data(c, tn);
    // A read error leaves the node unchecked, while a wrong checksum makes it obsolete.
    if (ret < 0)
        JFFS2_ERROR("check_node_data() returned error: %d.\n", ret);
    else if (ret > 0)
        jffs2_mark_node_obsolete(c, tn->fn->raw);
    return ret;
}

// The candidate with the largest offset at or below `offset`; the first
// candidate when all lie above it; none in an empty tree.
jffs2_tmp_dnode_info* jffs2_lookup_tn(rb_root* tn_root, u32 offset)
{
    rb_node* next = tn_root->rb_node;
    jffs2_tmp_dnode_info* best = nullptr;
    while (next) {
        jffs2_tmp_dnode_info* tn = tn_of(next);
        if (tn->fn->ofs <= offset) {
            best = tn;
            next = tn->rb.right;
        } else {
            next = tn->rb.left;
        }
    }
    return best ? best : tn_of(rb_first(tn_root));
}

// Inserts a candidate by offset and, for equal offsets, by size with the smaller first. It then
// updates the overlapped marks, which jffs2_build_inode_fragtree uses to find groups that must be
// replayed together.
void jffs2_add_tn_to_tree_insert(jffs2_readinode_info* rii, jffs2_tmp_dnode_info* tn, u32 fn_end)
{
    rb_node** link = &rii->tn_root.rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        jffs2_tmp_dnode_info* insert_point = tn_of(parent);
        if (tn->fn->ofs > insert_point->fn->ofs)
            link = &insert_point->rb.right;
        else if (tn->fn->ofs < insert_point->fn->ofs || tn->fn->size < insert_point->fn->size)
            link = &insert_point->rb.left;
        else
            link = &insert_point->rb.right;
    }
    rb_link_node(&tn->rb, parent, link);
    rb_insert_color(&tn->rb, &rii->tn_root);

    // Overlap marks: an earlier candidate ending beyond our start marks us.
    jffs2_tmp_dnode_info* this_ = tn;
    for (;;) {
        this_ = tn_prev(this_);
        if (!this_)
            break;
        // The nearest earlier candidate need not be the one that reaches us: with 0-8000 and
        // 1000-2000 in the tree, a newcomer at 4000 is overlapped by the first only. The walk goes
        // on past marked candidates and stops at an unmarked one, which nothing earlier reaches
        // beyond.
        if (this_->fn->ofs + this_->fn->size > tn->fn->ofs) {
            tn->overlapped = 1;
            break;
        }
        if (!this_->overlapped)
            break;
    }
    this_ = tn_next(tn);
    while (this_) {
        // Order by offset means nothing from here on can start inside the new range. A candidate
        // starting exactly at fn_end only touches it and is not marked.
        if (this_->fn->ofs >= fn_end)
            break;
        this_->overlapped = 1;
        this_ = tn_next(this_);
    }
}

// Takes ownership of tn: it is kept in the tree or as mdata_tn, or it is killed. Candidates
// completely covered by a newer, valid one are dropped here, which spares reading their data;
// partial overlaps are kept for the fragment tree to resolve.
int jffs2_add_tn_to_tree(jffs2_sb_info* c, jffs2_readinode_info* rii, jffs2_tmp_dnode_info* tn)
{
    u32 fn_end = tn->fn->ofs + tn->fn->size;

    // A node without data matters only for its attributes, so only the one with the highest
    // version is kept. On equal versions the one already held stays.
    if (!tn->fn->size) {
        if (rii->mdata_tn) {
            if (rii->mdata_tn->version < tn->version) {
                jffs2_kill_tn(c, rii->mdata_tn);
            } else {
                jffs2_kill_tn(c, tn);
                return 0;
            }
        }
        rii->mdata_tn = tn;
        return 0;
    }

    jffs2_tmp_dnode_info* this_ = jffs2_lookup_tn(&rii->tn_root, tn->fn->ofs);
    if (this_) {
        // An earlier candidate may extend into the new range, so the search backs up to the start
        // of the overlapping group.
        while (this_->overlapped) {
            jffs2_tmp_dnode_info* ptn = tn_prev(this_);
            if (!ptn) {
                // Nothing precedes this candidate, so its mark was left by one that has since been
                // killed.
                this_->overlapped = 0;
                break;
            }
            this_ = ptn;
        }
    }
    while (this_ && this_->fn->ofs < fn_end) {
        // Equal versions are treated as copies of the same write, and either will do if its data
        // is good. The one in the tree is checked first; if it fails, the new one takes its place
        // unchecked and is verified when the fragment tree is built.
        if (this_->version == tn->version) {
            if (!check_tn_node(c, this_)) {
                jffs2_kill_tn(c, tn);
            } else {
                // The replacement takes over the tree position and the mark without a new search.
                tn->overlapped = this_->overlapped;
                rb_replace_node(&this_->rb, &tn->rb, &rii->tn_root);
                jffs2_kill_tn(c, this_);
            }
            return 0;
        }
        if (this_->version < tn->version && this_->fn->ofs >= tn->fn->ofs &&
            this_->fn->ofs + this_->fn->size <= fn_end) {
            // The new node covers an older one completely.
            if (check_tn_node(c, tn)) {
                jffs2_kill_tn(c, tn);
                return 0;
            }
            // Continues over every following candidate that ends within the new range. With a new
            // version 9 node over 0-8192, version 3 at 0-4096 is killed, while version 12 at
            // 4096-8192 is passed over and kept.
            while (this_ && this_->fn->ofs + this_->fn->size <= fn_end) {
                // The successor is fetched first because the current entry may be freed.
                jffs2_tmp_dnode_info* next = tn_next(this_);
                if (this_->version < tn->version) {
                    rb_erase(&this_->rb, &rii->tn_root);
                    jffs2_kill_tn(c, this_);
                }
                this_ = next;
            }
            continue;
        }
        if (this_->version > tn->version && this_->fn->ofs <= tn->fn->ofs &&
            this_->fn->ofs + this_->fn->size >= fn_end) {
            // A newer node covers the new one completely.
            if (!check_tn_node(c, this_)) {
                jffs2_kill_tn(c, tn);
                return 0;
            }
            rb_erase(&this_->rb, &rii->tn_root);
            jffs2_kill_tn(c, this_);
            // The covering candidate was corrupt and is gone, so the new one is inserted.
            // Comparisons not made any more are settled when versions are replayed.
            break;
        }
        this_ = tn_next(this_);
    }
    jffs2_add_tn_to_tree_insert(rii, tn, fn_end);
    return 0;
}

// Orders candidates by version, oldest leftmost. It reuses the same rb link as tn_root, so a
// candidate must have left that tree first.
void ver_insert(rb_root* ver_root, jffs2_tmp_dnode_info* tn)
{
    rb_node** link = &ver_root->rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        if (tn->version > tn_of(parent)->version)
            link = &parent->right;
        else
            link = &parent->left;
    }
    rb_link_node(&tn->rb, parent, link);
    rb_insert_color(&tn->rb, ver_root);
}

// Removes the last node of a tree that is being consumed whole, without
// rebalancing.
void eat_last(rb_root* root, rb_node* node)
{
    rb_node* parent = rb_parent(node);
    rb_node** link;
    // The last node in order has no right child, so its left subtree can simply take its place.
    BUG_ON(node->right);
    if (!parent)
        link = &root->rb_node;
    else if (node == parent->left)
        link = &parent->left;
    else
        link = &parent->right;
    *link = node->left;
    if (node->left)
        node->left->parent_colour = reinterpret_cast<uintptr_t>(parent) | (node->left->parent_colour & 1);
}

// Consumes tn_root from the highest offset down, gathering overlapping candidates by version and
// adding each group to the fragment tree. Along the way it finds latest_ref, the newest node that
// passed its check, which later supplies the attributes.
int jffs2_build_inode_fragtree(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_readinode_info* rii)
{
    rb_root ver_root = RB_ROOT;
    u32 high_valid = 0;
    // The node without data takes part in the contest for newest, so a data node must have a
    // higher version to replace it.
    if (rii->mdata_tn) {
        high_valid = rii->mdata_tn->version;
        rii->latest_ref = rii->mdata_tn->fn->raw;
    }
    jffs2_tmp_dnode_info* pen = tn_of(rb_last(&rii->tn_root));
    while (pen) {
        jffs2_tmp_dnode_info* this_ = pen;
        // The predecessor is found before eat_last unlinks the node and ver_insert overwrites its
        // links.
        pen = tn_prev(this_);
        eat_last(&rii->tn_root, &this_->rb);
        ver_insert(&ver_root, this_);
        // A marked candidate is overlapped from below, so gathering continues until an unmarked
        // one closes the group. For version 1 at 0-8192 and version 2 at 4096-12288, the second is
        // gathered first, then the first closes the group and is replayed before it.
        if (this_->overlapped) {
            if (pen)
                continue;
            // The lowest candidate has nothing before it, so its mark is left over and must not
            // keep the group from being replayed.
            this_->overlapped = 0;
        }
        // Replay the collected group oldest first, so newer data covers older.
        while (!RB_EMPTY_ROOT(&ver_root)) {
            jffs2_tmp_dnode_info* tn = tn_of(rb_first(&ver_root));
            rb_erase(&tn->rb, &ver_root);
            // This is the last point at which data not yet checked is verified; a bad node is
            // dropped, and older data beneath it shows through.
            if (check_tn_node(c, tn)) {
                jffs2_kill_tn(c, tn);
                continue;
            }
            if (tn->version > high_valid) {
                high_valid = tn->version;
                rii->latest_ref = tn->fn->raw;
            }
            int ret = jffs2_add_full_dnode_to_inode(c, f, tn->fn);
            if (ret) {
                JFFS2_ERROR("Add node to tree failed %d\n", ret);
                // On success the full dnode passes to the fragment tree and only the temporary
                // record is freed. On failure both are freed here, together with the rest of this
                // group, which is no longer in tn_root and would be missed by the caller.
                jffs2_free_full_dnode(tn->fn);
                jffs2_free_tmp_dnode_info(tn);
                while (!RB_EMPTY_ROOT(&ver_root)) {
                    jffs2_tmp_dnode_info* t = tn_of(rb_first(&ver_root));
                    rb_erase(&t->rb, &ver_root);
                    if (check_tn_node(c, t))
                        jffs2_mark_node_obsolete(c, t->fn->raw);
                    jffs2_free_full_dnode(t->fn);
                    jffs2_free_tmp_dnode_info(t);
                }
                return ret;
            }
            jffs2_free_tmp_dnode_info(tn);
        }
    }
    return 0;
}

// Reads exactly len bytes or fails: a short read becomes -EIO, so callers need test only the
// result.
int read_flash(jffs2_sb_info* c, u32 ofs, u32 len, u8* buf)
{
    size_t retlen = 0;
    int err = jffs2_flash_read(c, ofs, len, &retlen, buf);
    if (err) {
        JFFS2_ERROR("can not read %d bytes from 0x%08x, error code: %d.\n", len, ofs, err);
        return err;
    }
    if (retlen != len) {
        JFFS2_ERROR("short read at %#08x: %zu instead of %d.\n", ofs, retlen, len);
        return -EIO;
    }
    return 0;
}

// A directory-entry node; `read` bytes of it are in `buf`. 0 or an error.
int read_direntry(jffs2_sb_info* c, node_ref* ref, const jffs2_raw_dirent* rd, u32 read,
                  jffs2_readinode_info* rii)
{
    u32 crc = crc32_le(0, reinterpret_cast<const u8*>(rd), sizeof(*rd) - 8);
    // A corrupt entry costs only itself: it is made obsolete and 0 is returned, so the remaining
    // nodes are still read. The same holds for the other checks on content below.
    if (crc != je32_to_cpu(rd->node_crc)) {
        JFFS2_NOTICE("header CRC failed on dirent node at %#08x: read %#08x, calculated %#08x\n", ref_offset(ref),
                     je32_to_cpu(rd->node_crc), crc);
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    // The state is saved because account_checked rewrites the flags, while the name check further
    // down still needs to know it.
    bool unchecked = ref_flags(ref) == REF_UNCHECKED;
    if (unchecked) {
        // The name length has to account for the node's whole padded length.
        if (PAD(sizeof(*rd) + rd->nsize) != PAD(je32_to_cpu(rd->totlen))) {
            JFFS2_ERROR("illegal nsize in node at %#08x: nsize %#02x, totlen %#04x\n", ref_offset(ref), rd->nsize,
                        je32_to_cpu(rd->totlen));
            jffs2_mark_node_obsolete(c, ref);
            return 0;
        }
        // An inode number of zero marks a deletion entry, which is kept as normal rather than
        // pristine. Comparing with zero needs no byte swap.
        account_checked(c, ref, rd->ino.v32 ? REF_PRISTINE : REF_NORMAL);
    }

    // One byte more than the name, for the terminator stored at the end.
    jffs2_full_dirent* fd = jffs2_alloc_full_dirent(rd->nsize + 1);
    if (!fd)
        return -ENOMEM;
    fd->raw = ref;
    fd->version = je32_to_cpu(rd->version);
    fd->ino = je32_to_cpu(rd->ino);
    fd->type = rd->type;
    if (fd->version > rii->highest_version)
        rii->highest_version = fd->version;
    // The newest entry with a nonzero time is remembered, so that a directory changed after its
    // last inode node gets the later time.
    if (fd->version > rii->mctime_ver && je32_to_cpu(rd->mctime)) {
        rii->mctime_ver = fd->version;
        rii->latest_mctime = je32_to_cpu(rd->mctime);
    }

    // Bytes beyond the fixed part belong to the name, but a page-sized read may run into the next
    // node, so the count is cut to nsize. With 30 bytes read past the header and a 12-byte name,
    // 12 are copied.
    u32 have = read > sizeof(*rd) ? read - u32(sizeof(*rd)) : 0;
    if (have > rd->nsize)
        have = rd->nsize;
    memcpy(fd->name, rd->name, have);
    // Every unchecked entry has its name checked, however much of it the
    // first read brought.
    if (have < rd->nsize || unchecked) {
        if (have < rd->nsize) {
            size_t retlen = 0;
            u32 want = rd->nsize - have;
            int err = jffs2_flash_read(c, ref_offset(ref) + sizeof(*rd) + have, want, &retlen,
                                       reinterpret_cast<u8*>(fd->name) + have);
            if (!err && retlen != want) {
                JFFS2_ERROR("short read: wanted %d bytes, got %zd\n", want, retlen);
                err = -EIO;
            } else if (err) {
                JFFS2_ERROR("read remainder of name: error %d\n", err);
                err = -EIO;
            }
            if (err) {
                jffs2_free_full_dirent(fd);
                return err;
            }
        }
        crc = crc32_le(0, reinterpret_cast<const u8*>(fd->name), rd->nsize);
        if (crc != je32_to_cpu(rd->name_crc)) {
            JFFS2_NOTICE("name CRC failed on dirent node at%#08x: read %#08x,calculated %#08x\n", ref_offset(ref),
                         je32_to_cpu(rd->name_crc), crc);
            // The node was already moved to used space above, so its length is now taken from
            // there and not from unchecked.
            jffs2_mark_node_obsolete(c, ref);
            jffs2_free_full_dirent(fd);
            return 0;
        }
    }
    fd->nhash = full_name_hash(nullptr, fd->name, rd->nsize);
    fd->next = nullptr;
    fd->name[rd->nsize] = 0;
    jffs2_add_fd_to_list(c, fd, &rii->fds);
    return 0;
}

// Turns an inode node into a candidate and hands it to jffs2_add_tn_to_tree. Corrupt nodes are
// made obsolete and reported as 0; only failures such as lack of memory stop the whole read.
int read_dnode(jffs2_sb_info* c, node_ref* ref, const jffs2_raw_inode* rd, u32 read,
               jffs2_readinode_info* rii)
{
    u32 crc = crc32_le(0, reinterpret_cast<const u8*>(rd), sizeof(*rd) - 8);
    if (crc != je32_to_cpu(rd->node_crc)) {
        JFFS2_NOTICE("node CRC failed on dnode at %#08x: read %#08x, calculated %#08x\n", ref_offset(ref),
                     je32_to_cpu(rd->node_crc), crc);
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    jffs2_tmp_dnode_info* tn = jffs2_alloc_tmp_dnode_info();
    if (!tn) {
        JFFS2_ERROR("failed to allocate tn (%zu bytes).\n", sizeof(*tn));
        return -ENOMEM;
    }
    // Clearing also sets partial_crc to 0, the starting value check_node_data needs when nothing
    // is checked here.
    memset(tn, 0, sizeof(*tn));
    u32 csize = je32_to_cpu(rd->csize);
    u32 offset = je32_to_cpu(rd->offset);
    u32 dsize = je32_to_cpu(rd->dsize);

    if (ref_flags(ref) == REF_UNCHECKED) {
        // A range past 2^32 cannot be a file's; such a node is corrupt.
        if (offset > je32_to_cpu(rd->isize) || PAD(csize + sizeof(*rd)) != PAD(je32_to_cpu(rd->totlen)) ||
            csize > je32_to_cpu(rd->totlen) || u64(offset) + dsize > 0xffffffffull) {
            JFFS2_WARNING("inode node header CRC is corrupted at %#08x\n", ref_offset(ref));
            jffs2_mark_node_obsolete(c, ref);
            jffs2_free_tmp_dnode_info(tn);
            return 0;
        }
        // The page read with the header may contain the start of the payload. Its checksum is
        // taken now, and the rest is postponed until the node is known to be needed, as many will
        // turn out to be superseded.
        if (jffs2_is_writebuffered(c) && csize) {
            u32 len = read > sizeof(*rd) ? read - u32(sizeof(*rd)) : 0;
            if (len > csize)
                len = csize;
            tn->partial_crc = crc32_le(0, rd->data, len);
            // Only a complete checksum can be compared; with part of the payload missing, a
            // mismatch means nothing yet.
            if (len >= csize && tn->partial_crc != je32_to_cpu(rd->data_crc)) {
                JFFS2_NOTICE("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
                             ref_offset(ref), je32_to_cpu(rd->data_crc), tn->partial_crc);
                jffs2_mark_node_obsolete(c, ref);
                jffs2_free_tmp_dnode_info(tn);
                return 0;
            }
            if (len >= csize) {
                account_checked(c, ref, REF_PRISTINE);
            }
        } else if (!csize) {
            // With no payload the header check is the whole check, so the node leaves unchecked
            // space at once. On flash without a write buffer, nodes with a payload stay unchecked
            // until check_tn_node.
            account_checked(c, ref, REF_NORMAL);
        }
    }

    tn->fn = jffs2_alloc_full_dnode();
    if (!tn->fn) {
        JFFS2_ERROR("alloc fn failed\n");
        jffs2_free_tmp_dnode_info(tn);
        return -ENOMEM;
    }
    tn->version = je32_to_cpu(rd->version);
    tn->fn->ofs = offset;
    tn->data_crc = je32_to_cpu(rd->data_crc);
    tn->csize = csize;
    tn->fn->raw = ref;
    tn->fn->frags = 0;
    tn->overlapped = 0;
    if (tn->version > rii->highest_version)
        rii->highest_version = tn->version;
    // A hole whose length is in csize would otherwise get size 0 and be mistaken for a node
    // carrying attributes only.
    if (rd->compr == JFFS2_COMPR_ZERO && !dsize && csize)
        tn->fn->size = csize;
    else
        tn->fn->size = dsize;
    return jffs2_add_tn_to_tree(c, rii, tn);
}

// The compatibility bits in the type say what to do with a node this code does not know: refuse
// it, tolerate it on a read-only mount, keep it, or delete it.
int read_unknown(jffs2_sb_info* c, node_ref* ref, const jffs2_node_header* un)
{
    u16 nodetype = je16_to_cpu(un->nodetype);
    // Unknown types are not expected in the unchecked state, so such a node is dropped whatever
    // its compatibility bits say.
    if (ref_flags(ref) == REF_UNCHECKED) {
        JFFS2_ERROR("REF_UNCHECKED but unknown node at %#08x\n", ref_offset(ref));
        JFFS2_ERROR("Node is {%04x,%04x,%08x,%08x}. Please report this error.\n", je16_to_cpu(un->magic), nodetype,
                    je32_to_cpu(un->totlen), je32_to_cpu(un->hdr_crc));
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    switch (nodetype & JFFS2_COMPAT_MASK) {
    case JFFS2_FEATURE_INCOMPAT:
        JFFS2_ERROR("unknown INCOMPAT nodetype %#04X at %#08x\n", nodetype, ref_offset(ref));
        BUG();
    case JFFS2_FEATURE_ROCOMPAT:
        JFFS2_ERROR("unknown ROCOMPAT nodetype %#04X at %#08x\n", nodetype, ref_offset(ref));
        // A writable mount should never have got as far as this with such a node present.
        BUG_ON(!jffs2_is_readonly(c));
        break;
    case JFFS2_FEATURE_RWCOMPAT_COPY:
        JFFS2_NOTICE("unknown RWCOMPAT_COPY nodetype %#04X at %#08x\n", nodetype, ref_offset(ref));
        break;
    case JFFS2_FEATURE_RWCOMPAT_DELETE:
        JFFS2_NOTICE("unknown RWCOMPAT_DELETE nodetype %#04X at %#08x\n", nodetype, ref_offset(ref));
        jffs2_mark_node_obsolete(c, ref);
        return 0;
    }
    return 0;
}

// Whether the chain from ref to end holds a reference that is not
// obsolete.
bool jffs2_chain_has_valid(jffs2_sb_info* c, node_ref* ref, node_ref* end)
{
    spin_guard guard(&c->erase_completion_lock);
    while (ref && ref != end && ref_obsolete(ref))
        ref = ref->next_in_ino;
    return ref && ref != end;
}

// Reads every valid node of the inode's chain and dispatches it by type. Nodes with a bad header
// or magic are made obsolete and skipped; a flash or memory error ends the loop, and what rii has
// collected is left for the caller to free.
int jffs2_get_inode_nodes(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_readinode_info* rii)
{
    // Room for the longest case: a structure plus the rounding up to a full page. The second read
    // for an inode node is appended to the first in the same buffer.
    u32 bufsize = sizeof(jffs2_raw_inode) + c->wbuf_pagesize + 256 + sizeof(jffs2_raw_dirent);
    u8* buf = static_cast<u8*>(kmalloc(bufsize, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    node_ref* ref = f->inocache->nodes;
    // The chain ends in a pointer back to the inode cache itself, cast to a reference; it is
    // compared but must never be followed as one.
    node_ref* end = reinterpret_cast<node_ref*>(f->inocache);
    int err = 0;
    // Obsolete references only count as no node at all.
    if (!jffs2_chain_has_valid(c, ref, end) && f->inocache->ino != 1)
        JFFS2_WARNING("Eep. No valid nodes for ino #%u.\n", f->inocache->ino);

    while (ref && ref != end) {
        // Find the next valid node before handling this one.
        node_ref* valid = ref;
        spin_lock(&c->erase_completion_lock);
        while (valid != end && ref_obsolete(valid))
            valid = valid->next_in_ino;
        node_ref* next = valid != end ? valid->next_in_ino : end;
        spin_unlock(&c->erase_completion_lock);
        if (valid == end)
            break;
        ref = valid;
        cond_resched();

        u32 len = sizeof(jffs2_raw_dirent);
        // Reads end on a page boundary, since whole pages are fetched anyway. With 512-byte pages,
        // a header ending 140 bytes into a page gets 372 bytes more, which often include a name or
        // the start of a payload.
        if (jffs2_is_writebuffered(c)) {
            u32 end_ofs = ref_offset(ref) + len;
            u32 rem = end_ofs % c->wbuf_pagesize;
            if (rem)
                len += c->wbuf_pagesize - rem;
        }
        err = read_flash(c, ref_offset(ref), len, buf);
        if (err)
            break;
        auto* node = reinterpret_cast<jffs2_node_header*>(buf);
        // The last four bytes are the header checksum itself.
        u32 hcrc = crc32_le(0, buf, sizeof(*node) - 4);
        if (hcrc != je32_to_cpu(node->hdr_crc)) {
            JFFS2_NOTICE("Node header CRC failed at %#08x. {%04x,%04x,%08x,%08x}\n", ref_offset(ref),
                         je16_to_cpu(node->magic), je16_to_cpu(node->nodetype), je32_to_cpu(node->totlen),
                         je32_to_cpu(node->hdr_crc));
            jffs2_mark_node_obsolete(c, ref);
            ref = next;
            continue;
        }
        if (je16_to_cpu(node->magic) != JFFS2_MAGIC_BITMASK) {
            JFFS2_NOTICE("Wrong magic bitmask 0x%04x in node header at %#08x.\n", je16_to_cpu(node->magic),
                         ref_offset(ref));
            jffs2_mark_node_obsolete(c, ref);
            ref = next;
            continue;
        }
        switch (je16_to_cpu(node->nodetype)) {
        case JFFS2_NODETYPE_DIRENT:
            err = read_direntry(c, ref, reinterpret_cast<jffs2_raw_dirent*>(buf), len, rii);
            break;
        case JFFS2_NODETYPE_INODE:
            // The first read is sized for a directory entry, and an inode node's fixed part may be
            // longer. The first read ended on a page boundary, so rounding the additional length
            // alone keeps the new end on one.
            if (len < sizeof(jffs2_raw_inode)) {
                u32 more = sizeof(jffs2_raw_inode) - len;
                if (jffs2_is_writebuffered(c)) {
                    u32 rem = more % c->wbuf_pagesize;
                    if (rem)
                        more += c->wbuf_pagesize - rem;
                }
                err = read_flash(c, ref_offset(ref) + len, more, buf + len);
                // This break leaves only the switch; the test after it ends the loop.
                if (err)
                    break;
                len += more;
            }
            err = read_dnode(c, ref, reinterpret_cast<jffs2_raw_inode*>(buf), len, rii);
            break;
        default:
            err = read_unknown(c, ref, node);
            break;
        }
        if (err)
            break;
        ref = next;
    }
    kfree(buf);
    return err;
}

// Drops what a failed read had built; the caller may hold `sem`.
void release_read_state(jffs2_sb_info* c, jffs2_inode_info* f)
{
    if (f->metadata) {
        jffs2_free_full_dnode(f->metadata);
        f->metadata = nullptr;
    }
    // A null first argument position is not used here: the tree is released with no file system
    // given, so the nodes on flash stay valid and a later read can try again.
    jffs2_kill_fragtree(&f->fragtree, nullptr);
    kfree(f->target);
    f->target = nullptr;
    jffs2_free_full_dirent_list(f->dents);
    f->dents = nullptr;
    // Only a state set for this read is undone. An inode in the checking state belongs to whoever
    // started the check.
    if (f->inocache->state == INO_STATE_READING)
        jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
}

// Builds the inode in memory: collect nodes, build the fragment tree, then read the newest inode
// node again for its attributes, which are returned in latest_node. What remains depends on the
// file type.
int jffs2_do_read_inode_internal(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_raw_inode* latest_node)
{
    jffs2_readinode_info rii{};
    rii.tn_root = RB_ROOT;

    int ret = jffs2_get_inode_nodes(c, f, &rii);
    if (ret) {
        JFFS2_ERROR("cannot read nodes for ino %u, returned error is %d\n", f->inocache->ino, ret);
    } else {
        ret = jffs2_build_inode_fragtree(c, f, &rii);
        if (ret)
            JFFS2_ERROR("Failed to build final fragtree for inode #%u: error %d\n", f->inocache->ino, ret);
    }
    if (ret) {
        // Candidates not yet moved to the fragment tree, the node without data and the directory
        // entries still belong to rii and are freed without obsoleting anything.
        jffs2_free_tmp_dnode_info_list(&rii.tn_root);
        if (rii.mdata_tn) {
            jffs2_free_full_dnode(rii.mdata_tn->fn);
            jffs2_free_tmp_dnode_info(rii.mdata_tn);
        }
        jffs2_free_full_dirent_list(rii.fds);
        if (f->inocache->state == INO_STATE_READING)
            jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
        return ret;
    }

    if (rii.mdata_tn) {
        // The node without data is worth keeping only if it is the newest of all; otherwise a
        // later data node carries the current attributes and this one is obsolete.
        if (rii.mdata_tn->fn->raw == rii.latest_ref) {
            f->metadata = rii.mdata_tn->fn;
            jffs2_free_tmp_dnode_info(rii.mdata_tn);
        } else {
            jffs2_kill_tn(c, rii.mdata_tn);
        }
        rii.mdata_tn = nullptr;
    }
    // From here the entries belong to f, so later failures free them through release_read_state.
    f->dents = rii.fds;
    f->highest_version = rii.highest_version;

    if (!rii.latest_ref) {
        // The root may legitimately have no inode node. Any other inode needs directory entries to
        // be accepted, and is then presented as a directory with mode 0755.
        if (f->inocache->ino != 1) {
            JFFS2_WARNING("no data nodes found for ino #%u\n", f->inocache->ino);
            if (!rii.fds) {
                if (f->inocache->state == INO_STATE_READING)
                    jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
                return -EIO;
            }
            JFFS2_NOTICE("but it has children so we fake some modes for it\n");
        }
        memset(latest_node, 0, sizeof(*latest_node));
        latest_node->mode = cpu_to_je32(S_IFDIR | 0755);
        if (f->inocache->state == INO_STATE_READING)
            jffs2_set_inocache_state(c, f->inocache, INO_STATE_PRESENT);
        return 0;
    }

    size_t got = 0;
    ret = jffs2_flash_read(c, ref_offset(rii.latest_ref), sizeof(*latest_node), &got,
                           reinterpret_cast<u8*>(latest_node));
    if (ret || got != sizeof(*latest_node)) {
        if (!ret)
            ret = -EIO;
        JFFS2_ERROR("failed to read from flash: error %d, %zd of %zd bytes read\n", ret, got, sizeof(*latest_node));
        release_read_state(c, f);
        return ret;
    }
    u32 crc = crc32_le(0, reinterpret_cast<const u8*>(latest_node), sizeof(*latest_node) - 8);
    if (crc != je32_to_cpu(latest_node->node_crc)) {
        JFFS2_ERROR("CRC failed for read_inode of inode %u at physical location 0x%x\n", f->inocache->ino,
                    ref_offset(rii.latest_ref));
        release_read_state(c, f);
        return -EIO;
    }

    u32 mode = je32_to_cpu(latest_node->mode);
    switch (mode & S_IFMT) {
    case S_IFDIR:
        // Adding or removing an entry does not rewrite the directory's inode node, so a newer
        // entry supplies the times.
        if (rii.mctime_ver > je32_to_cpu(latest_node->version)) {
            latest_node->ctime = latest_node->mtime = cpu_to_je32(rii.latest_mctime);
        }
        break;
    case S_IFREG: {
        u32 isize = je32_to_cpu(latest_node->isize);
        // Data beyond the newest size was cut off by a truncation and must not reappear. If the
        // fragments end sooner than that, the reported size is lowered to what exists.
        u32 got = jffs2_truncate_fragtree(c, &f->fragtree, isize);
        if (got != isize) {
            JFFS2_WARNING("Truncating ino #%u to %d bytes failed because it only had %d bytes to start with!\n",
                          f->inocache->ino, isize, got);
            latest_node->isize = cpu_to_je32(got);
        }
        break;
    }
    case S_IFLNK:
        if (!je32_to_cpu(latest_node->isize))
            latest_node->isize = latest_node->dsize;
        // The target is cached for following the link, which a mere check does not need.
        if (f->inocache->state != INO_STATE_CHECKING) {
            u32 csize = je32_to_cpu(latest_node->csize);
            // The limit is tested before csize is used to size an allocation and a read; it also
            // rules out overflow in csize + 1.
            if (csize > 254) {
                release_read_state(c, f);
                return -ENAMETOOLONG;
            }
            f->target = static_cast<u8*>(kmalloc(csize + 1, GFP_KERNEL));
            if (!f->target) {
                JFFS2_ERROR("can't allocate %u bytes of memory for the symlink target path cache\n", csize);
                release_read_state(c, f);
                return -ENOMEM;
            }
            ret = read_flash(c, ref_offset(rii.latest_ref) + sizeof(*latest_node), csize, f->target);
            if (ret) {
                release_read_state(c, f);
                return ret;
            }
            f->target[csize] = 0;
        }
        [[fallthrough]];
    case S_IFBLK:
    case S_IFCHR: {
        // Links and device nodes consist of exactly one data node. Metadata, no fragment, or a
        // second fragment each contradict that and fail the read.
        if (f->metadata) {
            JFFS2_ERROR("Argh. Special inode #%u with mode 0%o had metadata node\n", f->inocache->ino, mode);
            release_read_state(c, f);
            return -EIO;
        }
        jffs2_node_frag* first = frag_first(&f->fragtree);
        if (!first) {
            JFFS2_ERROR("Argh. Special inode #%u with mode 0%o has no fragments\n", f->inocache->ino, mode);
            release_read_state(c, f);
            return -EIO;
        }
        if (frag_next(first)) {
            JFFS2_ERROR("Argh. Special inode #%u with mode 0x%x had more than one node\n", f->inocache->ino, mode);
            release_read_state(c, f);
            return -EIO;
        }
        // The single node moves from the fragment tree to metadata. Only the fragment is freed,
        // and the node is now owned through f->metadata alone.
        f->metadata = first->node;
        rb_erase(&first->rb, &f->fragtree);
        jffs2_free_node_frag(first);
        f->fragtree = RB_ROOT;
        break;
    }
    default:
        break;
    }
    if (f->inocache->state == INO_STATE_READING)
        jffs2_set_inocache_state(c, f->inocache, INO_STATE_PRESENT);
    return 0;
}

}  // namespace

// Gives every field a state that jffs2_do_clear_inode can release, so it must run before a read
// that may fail.
void jffs2_init_inode_info(jffs2_inode_info* f)
{
    // The VFS inode embedded in the record is the VFS's to set up.
    mutex_init(&f->sem);
    f->highest_version = 0;
    f->fragtree = RB_ROOT;
    f->metadata = nullptr;
    f->dents = nullptr;
    f->target = nullptr;
    f->flags = 0;
    f->usercompr = 0;
    f->inocache = nullptr;
}

// Claims the cache entry by setting it to reading under inocache_lock, so two readers cannot build
// the same inode, and then reads it.
int jffs2_do_read_inode(jffs2_sb_info* c, jffs2_inode_info* f, u32 ino, jffs2_raw_inode* latest_node)
{
    for (;;) {
        // An inode being checked or collected: wait for its state to move
        // on, then look again.
        jffs2_inode_cache* busy = nullptr;
        u16 st = 0;
        {
            spin_guard lock(&c->inocache_lock);
            f->inocache = jffs2_get_ino_cache(c, ino);
            if (f->inocache) {
                switch (f->inocache->state) {
                case INO_STATE_UNCHECKED:
                case INO_STATE_CHECKEDABSENT:
                    f->inocache->state = INO_STATE_READING;
                    break;
                case INO_STATE_CHECKING:
                case INO_STATE_GC:
                    busy = f->inocache;
                    st = busy->state;
                    break;
                case INO_STATE_READING:
                case INO_STATE_PRESENT:
                    // Someone else already has this inode in memory. Clearing the pointer makes
                    // the call fail below without disturbing the entry's state.
                    JFFS2_ERROR("Eep. Trying to read_inode #%u when it's already in state %d!\n", ino,
                                f->inocache->state);
                    f->inocache = nullptr;
                    break;
                default:
                    BUG();
                }
            }
        }
        if (!busy)
            break;
        // The wait happens with the lock released, and the entry is looked up again afterwards
        // rather than trusted.
        wait_event(c->inocache_wq, busy->state != st);
    }

    // A medium without any node for the root still has to mount, so an entry is made up for it.
    if (!f->inocache && ino == 1) {
        f->inocache = jffs2_alloc_inode_cache();
        if (!f->inocache) {
            JFFS2_ERROR("cannot allocate inocache for root inode\n");
            return -ENOMEM;
        }
        memset(f->inocache, 0, sizeof(*f->inocache));
        // A link count of 1 keeps jffs2_do_clear_inode from treating the root as deleted.
        f->inocache->ino = f->inocache->pino_nlink = 1;
        // Pointing the chain at the entry itself makes it empty, as the end test in
        // jffs2_get_inode_nodes expects.
        f->inocache->nodes = reinterpret_cast<node_ref*>(f->inocache);
        f->inocache->state = INO_STATE_READING;
        jffs2_add_ino_cache(c, f->inocache);
    }
    if (!f->inocache) {
        JFFS2_ERROR("requested to read a nonexistent ino %u\n", ino);
        return -ENOENT;
    }
    return jffs2_do_read_inode_internal(c, f, latest_node);
}

// Reads an inode only for the effect of checking its nodes: good ones move to used space and bad
// ones become obsolete. Everything built in memory is then thrown away, whether or not the read
// worked.
int jffs2_do_crccheck_inode(jffs2_sb_info* c, jffs2_inode_cache* ic)
{
    auto* f = static_cast<jffs2_inode_info*>(kzalloc(sizeof(jffs2_inode_info), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    jffs2_init_inode_info(f);
    f->inocache = ic;
    int ret;
    {
        mutex_guard guard(&f->sem);
        alignas(4) u8 n[sizeof(jffs2_raw_inode)];
        ret = jffs2_do_read_inode_internal(c, f, reinterpret_cast<jffs2_raw_inode*>(n));
    }
    jffs2_do_clear_inode(c, f);
    // The cache entry is still needed here; jffs2_do_clear_inode neither changes nor removes one
    // in the checking state.
    jffs2_xattr_do_crccheck_inode(c, ic);
    kfree(f);
    return ret;
}

// Releases all memory held by the inode, and for one with no links left also makes its nodes
// obsolete. It copes with a partly built inode, since empty fields are simply passed over.
void jffs2_do_clear_inode(jffs2_sb_info* c, jffs2_inode_info* f)
{
    // An inode whose read failed early has no cache entry (and so no
    // extended attributes) but is released all the same.
    if (f->inocache)
        jffs2_xattr_delete_inode(c, f->inocache);
    mutex_guard guard(&f->sem);
    bool deleted = f->inocache && !f->inocache->pino_nlink;
    if (f->inocache && f->inocache->state != INO_STATE_CHECKING)
        jffs2_set_inocache_state(c, f->inocache, INO_STATE_CLEARING);
    if (f->metadata) {
        if (deleted)
            jffs2_mark_node_obsolete(c, f->metadata->raw);
        jffs2_free_full_dnode(f->metadata);
        f->metadata = nullptr;
    }
    // The file system is passed only for a deleted inode, matching the metadata case above;
    // otherwise just the fragments' memory goes.
    jffs2_kill_fragtree(&f->fragtree, deleted ? c : nullptr);
    kfree(f->target);
    f->target = nullptr;
    jffs2_free_full_dirent_list(f->dents);
    f->dents = nullptr;
    if (f->inocache && f->inocache->state != INO_STATE_CHECKING) {
        jffs2_set_inocache_state(c, f->inocache, INO_STATE_CHECKEDABSENT);
        // An empty chain means nothing on flash refers to this inode any more, so its cache entry
        // is removed too, after the final state has been set.
        if (f->inocache->nodes == reinterpret_cast<node_ref*>(f->inocache))
            jffs2_del_ino_cache(c, f->inocache);
    }
}

}  // namespace orvek
