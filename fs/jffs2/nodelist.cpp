// Node references and their blocks, the space accounting with its checks,
// the inode-cache hash, directory-entry lists and the fragment trees that map
// an open inode's file ranges to its data nodes.
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "nodelist.h"

namespace orvek {

// The functions here tie three views of the flash together: references in each eraseblock, chains
// of nodes per inode, and file ranges in a fragment tree. Linking a node appends it to its block
// and moves its bytes from free space into another counter, so the totals must keep adding up.
// Inode caches live in sorted hash chains guarded by inocache_lock. When newer entries or data
// replace older ones, the older nodes are marked obsolete or normal, and a data node lives until
// its last fragment is gone.
int jffs2_current_pid() { return current ? current->pid : 0; }

// ---- references ---------------------------------------------------------------

node_ref* jffs2_link_node_ref(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32 ofs, u32 len,
                                        jffs2_inode_cache* ic)
{
    // Each link uses up one slot reserved by jffs2_prealloc_raw_node_refs, so that call must come
    // first.
    BUG_ON(!jeb->allocated_refs);
    jeb->allocated_refs--;

    // Slots are filled in order. A block with no nodes starts at first_node, where the
    // preallocation put its first reference block.
    node_ref* ref = jeb->last_node ? jeb->last_node + 1 : jeb->first_node;
    BUG_ON(!ref);
    if (ref->flash_offset == REF_LINK_NODE)
        ref = ref->next_in_ino;
    BUG_ON(!ref || ref->flash_offset != REF_EMPTY_NODE);

    // Nodes fill a block from its start without gaps, so the next one must begin where free space
    // does. With offset 0x20000, sector size 0x10000 and 0xf000 bytes free, that is 0x21000. Node
    // lengths are later derived from neighbouring offsets, so a gap would falsify them.
    u32 expected = jeb->offset + c->sector_size - jeb->free_size;
    if ((ofs & ~3u) != expected) {
        node_ref* last = jeb->last_node;
        u32 last_ofs = last ? ref_offset(last) : jeb->offset;
        JFFS2_ERROR("Adding new ref %p at (0x%08x-0x%08x) not immediately after previous (0x%08x-0x%08x)\n",
                    static_cast<void*>(ref), ofs & ~3u, (ofs & ~3u) + len, last_ofs, expected);
        BUG();
    }
    // The low two bits of ofs carry the reference flags, which is why the check above masks them.
    // They are stored together with the offset and choose the counter below.
    ref->flash_offset = ofs;
    if (!jeb->last_node)
        jeb->first_node = ref;
    jeb->last_node = ref;

    // The reference goes to the head of the inode's chain, so that chain runs from the latest
    // linked node backwards.
    if (ic) {
        ref->next_in_ino = ic->nodes;
        ic->nodes = ref;
    } else {
        ref->next_in_ino = nullptr;
    }

    // The length leaves the free counters and enters exactly one other pair, for the block and for
    // the file system, so both sums stay equal to their totals. len must not exceed the block's
    // free space.
    switch (ref_flags(ref)) {
    case REF_UNCHECKED:
        c->unchecked_size += len;
        jeb->unchecked_size += len;
        break;
    case REF_NORMAL:
    case REF_PRISTINE:
        c->used_size += len;
        jeb->used_size += len;
        break;
    case REF_OBSOLETE:
        c->dirty_size += len;
        jeb->dirty_size += len;
        break;
    }
    c->free_size -= len;
    jeb->free_size -= len;
    return ref;
}

int jffs2_scan_dirty_space(jffs2_sb_info* c, jffs2_eraseblock* jeb, u32 size)
{
    if (!size)
        return 0;
    if (size > jeb->free_size) {
        pr_crit("Dirty space 0x%x larger then free_size 0x%x (wasted 0x%x)\n", size, jeb->free_size,
                jeb->wasted_size);
        BUG();
    }
    // An obsolete last node can simply grow: its end is computed from free_size, so lowering that
    // lengthens it and no slot is used. Otherwise a new obsolete reference is linked, which needs
    // a reserved slot.
    if (jeb->last_node && ref_obsolete(jeb->last_node)) {
        c->dirty_size += size;
        c->free_size -= size;
        jeb->dirty_size += size;
        jeb->free_size -= size;
    } else {
        u32 ofs = jeb->offset + c->sector_size - jeb->free_size;
        jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, size, nullptr);
    }
    return 0;
}

u32 __jffs2_ref_totlen(jffs2_sb_info* c, jffs2_eraseblock* jeb, node_ref* ref)
{
    // No length is stored in a reference. A node at 0x20000 followed by one at 0x20044 is 0x44
    // bytes long, including any padding between them.
    node_ref* next = ref_next(ref);
    u32 ref_end;
    if (next) {
        ref_end = ref_offset(next);
    } else {
        // A null jeb is allowed and is looked up from the offset. The flag bits do not disturb the
        // division, since blocks start at multiples of the sector size.
        if (!jeb)
            jeb = &c->blocks[ref->flash_offset / c->sector_size];
        // Without a successor the node must be the block's last, because only then does it end
        // where free space begins.
        if (ref != jeb->last_node) {
            pr_crit("ref %p @0x%08x is not jeb->last_node (%p @0x%08x)\n", static_cast<void*>(ref),
                    ref_offset(ref), static_cast<void*>(jeb->last_node),
                    jeb->last_node ? ref_offset(jeb->last_node) : 0);
            BUG();
        }
        ref_end = jeb->offset + c->sector_size - jeb->free_size;
    }
    return ref_end - ref_offset(ref);
}

namespace {

void free_block_refs(jffs2_eraseblock* jeb)
{
    node_ref* this_ = jeb->first_node;
    while (this_) {
        // first_node is the start of a whole reference block, so the link slot is at a fixed
        // index. It must be read before the block is freed.
        node_ref* next = this_[REFS_PER_BLOCK].next_in_ino;
        jffs2_free_refblock(this_);
        this_ = next;
    }
    jeb->first_node = jeb->last_node = nullptr;
}

}  // namespace

void jffs2_free_raw_node_refs(jffs2_sb_info* c)
{
    // Inode chains still hold pointers into the freed blocks, so they must not be walked after
    // this.
    for (u32 i = 0; i < c->nr_blocks; i++)
        free_block_refs(&c->blocks[i]);
}

void __jffs2_dbg_acct_sanity_check_nolock(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    // The five counters of a block must sum to the sector size. A null jeb skips this and checks
    // only the totals of the file system.
    if (jeb && jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size !=
                   c->sector_size) {
        JFFS2_ERROR("eeep, space accounting for block at 0x%08x is screwed.\n", jeb->offset);
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != total %#08x.\n",
                    jeb->free_size, jeb->dirty_size, jeb->used_size, jeb->wasted_size, jeb->unchecked_size,
                    c->sector_size);
        BUG();
    }
    // The file-system sum has two more parts, for blocks being erased and bad blocks, which are
    // counted whole and not split by content.
    if (c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
            c->unchecked_size !=
        c->flash_size) {
        JFFS2_ERROR("eeep, space accounting superblock info is screwed.\n");
        JFFS2_ERROR("free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted %#08x + "
                    "unchecked %#08x != total %#08x.\n",
                    c->free_size, c->dirty_size, c->used_size, c->erasing_size, c->bad_size, c->wasted_size,
                    c->unchecked_size, c->flash_size);
        BUG();
    }
}

void __jffs2_dbg_acct_sanity_check(jffs2_sb_info* c, jffs2_eraseblock* jeb)
{
    // Takes erase_completion_lock itself, so a caller that already holds it must use the nolock
    // form.
    spin_guard guard(&c->erase_completion_lock);
    __jffs2_dbg_acct_sanity_check_nolock(c, jeb);
}

// ---- inode cache --------------------------------------------------------------

void jffs2_add_ino_cache(jffs2_sb_info* c, jffs2_inode_cache* new_)
{
    // The lock covers both the numbering and the insertion, so two new inodes cannot receive the
    // same number. An inode number of zero asks for the next one above highest_ino.
    spin_guard guard(&c->inocache_lock);
    if (!new_->ino)
        new_->ino = ++c->highest_ino;
    // Chains are kept in ascending inode order, which lets lookups stop early. prev points at the
    // link to change, so inserting at the head needs no special case. With 128 buckets, inodes 2
    // and 130 share bucket 2, in that order.
    jffs2_inode_cache** prev = &c->inocache_list[new_->ino % u32(c->inocache_hashsize)];
    while (*prev && (*prev)->ino < new_->ino)
        prev = &(*prev)->next;
    new_->next = *prev;
    *prev = new_;
}

jffs2_inode_cache* jffs2_get_ino_cache(jffs2_sb_info* c, u32 ino)
{
    // No lock is taken here, so the caller must keep the chain from changing, and the result is
    // protected no longer than that lasts.
    jffs2_inode_cache* ret = c->inocache_list[ino % u32(c->inocache_hashsize)];
    while (ret && ret->ino < ino)
        ret = ret->next;
    // The walk stops at the first number not below the wanted one; if that is a larger number, the
    // inode has no record.
    if (ret && ret->ino != ino)
        ret = nullptr;
    return ret;
}

void jffs2_del_ino_cache(jffs2_sb_info* c, jffs2_inode_cache* old)
{
    // Extended-attribute references must be detached first, since they would outlive the record
    // they hang from.
    BUG_ON(old->xref);
    spin_guard guard(&c->inocache_lock);
    jffs2_inode_cache** prev = &c->inocache_list[old->ino % u32(c->inocache_hashsize)];
    while (*prev && (*prev)->ino < old->ino)
        prev = &(*prev)->next;
    if (*prev == old)
        *prev = old->next;
    // In the reading and clearing states the record only leaves the hash, and its memory stays
    // valid for the code still working with it. In other states the pointer is dead after this
    // call.
    if (old->state != INO_STATE_READING && old->state != INO_STATE_CLEARING)
        jffs2_free_inode_cache(old);
}

void jffs2_free_ino_caches(jffs2_sb_info* c)
{
    for (int i = 0; i < c->inocache_hashsize; i++) {
        jffs2_inode_cache* this_ = c->inocache_list[i];
        while (this_) {
            jffs2_inode_cache* next = this_->next;
            // The attribute references hang from the record, so they go before it is freed.
            jffs2_xattr_free_inode(c, this_);
            jffs2_free_inode_cache(this_);
            this_ = next;
        }
        c->inocache_list[i] = nullptr;
    }
    // Each record is unhooked before it is freed. This function takes no lock, so nothing else may
    // be using the lists.
    while (jffs2_dir_alias* a = c->dir_aliases) {
        c->dir_aliases = a->next;
        kfree(a);
    }
}

int jffs2_add_dir_alias(jffs2_sb_info* c, u32 ino, u32 pino)
{
    // The allocation may sleep and so happens before the spinlock is taken.
    auto* a = static_cast<jffs2_dir_alias*>(kmalloc(sizeof(jffs2_dir_alias), GFP_KERNEL));
    if (!a)
        return -ENOMEM;
    a->ino = ino;
    a->pino = pino;
    spin_guard guard(&c->inocache_lock);
    a->next = c->dir_aliases;
    c->dir_aliases = a;
    return 0;
}

bool jffs2_drop_dir_name(jffs2_sb_info* c, jffs2_inode_cache* ic, u32 pino)
{
    // Returns true if a further name was on record and has been used up, false if the directory
    // had none. Say the recorded parent is 5 and one alias has parent 7. Dropping 7 removes the
    // alias and keeps 5; dropping 5 removes the alias and makes 7 the parent. Both return true,
    // and the next drop returns false.
    jffs2_dir_alias* gone = nullptr;
    {
        spin_guard guard(&c->inocache_lock);
        // The record of this very name when the recorded parent is another
        // directory; otherwise any further name, which becomes the parent.
        jffs2_dir_alias** pick = nullptr;
        // The first record of this inode is the fallback, and a later one replaces it only if it
        // names the exact parent being dropped. p is the address of a link, so the chosen record
        // can be unhooked without a second walk.
        for (jffs2_dir_alias** p = &c->dir_aliases; *p; p = &(*p)->next) {
            if ((*p)->ino != ic->ino)
                continue;
            if (!pick || (ic->pino_nlink != pino && (*p)->pino == pino))
                pick = p;
        }
        if (pick) {
            gone = *pick;
            *pick = gone->next;
            if (ic->pino_nlink == pino)
                ic->pino_nlink = gone->pino;
        }
    }
    // Freed after the lock is released; kfree accepts null when nothing was picked.
    kfree(gone);
    return gone != nullptr;
}

void jffs2_set_inocache_state(jffs2_sb_info* c, jffs2_inode_cache* ic, u16 state)
{
    spin_guard guard(&c->inocache_lock);
    // The state changes before the wake-up and under the lock, so a woken task that takes the lock
    // sees the new value.
    ic->state = state;
    wake_up(&c->inocache_wq);
}

// ---- directory entries ----------------------------------------------------------

void jffs2_add_fd_to_list(jffs2_sb_info* c, jffs2_full_dirent* new_, jffs2_full_dirent** list)
{
    // The list is sorted by name hash, so the search ends at the first larger hash. Equal hashes
    // are all visited, because different names can share one.
    while (*list && (*list)->nhash <= new_->nhash) {
        jffs2_full_dirent* old = *list;
        if (old->nhash == new_->nhash && !strcmp(old->name, new_->name)) {
            // The higher version wins, and on a tie the new entry does. With version 3 listed, an
            // arriving 2 is marked obsolete and freed, while an arriving 5 takes the place of 3.
            // The list owns new_ from here on, so the caller must not touch it after the call.
            if (new_->version < old->version) {
                if (new_->raw)
                    jffs2_mark_node_obsolete(c, new_->raw);
                jffs2_free_full_dirent(new_);
            } else {
                // The successor is copied before the old entry is freed.
                new_->next = old->next;
                if (old->raw)
                    jffs2_mark_node_obsolete(c, old->raw);
                jffs2_free_full_dirent(old);
                *list = new_;
            }
            return;
        }
        list = &old->next;
    }
    new_->next = *list;
    *list = new_;
}

void jffs2_free_full_dirent_list(jffs2_full_dirent* fd)
{
    // Only memory is released; the entries' nodes on flash stay as they are.
    while (fd) {
        jffs2_full_dirent* next = fd->next;
        jffs2_free_full_dirent(fd);
        fd = next;
    }
}

// ---- fragment trees ---------------------------------------------------------------

jffs2_node_frag* jffs2_lookup_node_frag(rb_root* fragtree, u32 offset)
{
    // Returns the fragment covering the offset, else the nearest one below it, else null. With
    // fragments 0-4096 and 8192-12288, offset 9000 gives the second and 5000 gives the first, so
    // callers must check whether the result really covers the offset.
    rb_node* next = fragtree->rb_node;
    jffs2_node_frag* prev = nullptr;
    while (next) {
        auto* frag = rb_entry(next, jffs2_node_frag, rb);
        if (frag->ofs + frag->size <= offset) {
            // Remember the closest fragment below the offset.
            if (!prev || frag->ofs > prev->ofs)
                prev = frag;
            next = frag->rb.right;
        } else if (frag->ofs > offset) {
            next = frag->rb.left;
        } else {
            return frag;
        }
    }
    return prev;
}

void jffs2_fragtree_insert(jffs2_node_frag* newfrag, jffs2_node_frag* base)
{
    // The descent begins at base itself, because link first points to a local holding its address.
    // This is right only if the new fragment belongs under base, as it does when it starts inside
    // or just after it.
    rb_node* parent = &base->rb;
    rb_node** link = &parent;
    while (*link) {
        parent = *link;
        base = rb_entry(parent, jffs2_node_frag, rb);
        if (newfrag->ofs > base->ofs) {
            link = &base->rb.right;
        } else if (newfrag->ofs < base->ofs) {
            link = &base->rb.left;
        } else {
            JFFS2_ERROR("duplicate frag at %08x (%p,%p)\n", newfrag->ofs, static_cast<void*>(newfrag),
                        static_cast<void*>(base));
            BUG();
        }
    }
    // After the loop base is the parent of the free link. This only attaches the node; the caller
    // must follow with rb_insert_color.
    rb_link_node(&newfrag->rb, &base->rb, link);
}

namespace {

jffs2_node_frag* new_fragment(jffs2_full_dnode* fn, u32 ofs, u32 size)
{
    jffs2_node_frag* newfrag = jffs2_alloc_node_frag();
    if (newfrag) {
        // A null fn makes a hole, a range with no data node behind it. The node's frags count is
        // not changed here, so the caller has to account for the new fragment.
        newfrag->ofs = ofs;
        newfrag->size = size;
        newfrag->node = fn;
        RB_CLEAR_NODE(&newfrag->rb);
    } else {
        JFFS2_ERROR("cannot allocate a jffs2_node_frag object\n");
    }
    return newfrag;
}

// Inserts a hole (if needed) and the new fragment after `this_`, the last
// fragment of the tree, or as the root.
int no_overlapping_node(jffs2_sb_info*, rb_root* root, jffs2_node_frag* newfrag, jffs2_node_frag* this_,
                        u32 lastend)
{
    // Holes keep the tree without gaps from offset zero. If the tree ends at 4096 and the node
    // starts at 10000, a hole of 5904 bytes goes between them.
    if (lastend < newfrag->node->ofs) {
        jffs2_node_frag* holefrag = new_fragment(nullptr, lastend, newfrag->node->ofs - lastend);
        if (!holefrag) {
            // On failure the new fragment is freed here, but its data node still belongs to the
            // caller.
            jffs2_free_node_frag(newfrag);
            return -ENOMEM;
        }
        if (this_) {
            rb_link_node(&holefrag->rb, &this_->rb, &this_->rb.right);
        } else {
            rb_link_node(&holefrag->rb, nullptr, &root->rb_node);
        }
        // The hole is balanced in before the next link is made. It is still the rightmost entry
        // afterwards, so its right link is free for the new fragment.
        rb_insert_color(&holefrag->rb, root);
        this_ = holefrag;
    }
    if (this_) {
        rb_link_node(&newfrag->rb, &this_->rb, &this_->rb.right);
    } else {
        rb_link_node(&newfrag->rb, nullptr, &root->rb_node);
    }
    rb_insert_color(&newfrag->rb, root);
    return 0;
}

// Compares page numbers for 4096-byte pages: 4096 and 8191 match, 4095 and 4096 do not.
bool same_page(u32 a, u32 b) { return (a & ~4095u) == (b & ~4095u); }

int jffs2_add_frag_to_fragtree(jffs2_sb_info* c, rb_root* root, jffs2_node_frag* newfrag)
{
    jffs2_node_frag* this_ = jffs2_lookup_node_frag(root, newfrag->node->ofs);
    // An empty tree gives an end of zero, so the new fragment then takes the append path below.
    u32 lastend = this_ ? this_->ofs + this_->size : 0;

    // Since holes close the gaps, a nearest fragment that ends at or before the new start must be
    // the last one in the tree.
    if (lastend <= newfrag->ofs) {
        // If the tree ends at 6000 and the new data starts there, bytes 5999 and 6000 share a
        // page, so neither node can stay pristine. A nonzero lastend also proves that this_ is not
        // null.
        if (lastend && same_page(lastend - 1, newfrag->ofs)) {
            if (this_->node)
                mark_ref_normal(this_->node->raw);
            mark_ref_normal(newfrag->node->raw);
        }
        return no_overlapping_node(c, root, newfrag, this_, lastend);
    }

    if (newfrag->ofs > this_->ofs) {
        // The start of `this_` survives.
        mark_ref_normal(newfrag->node->raw);
        if (this_->node)
            mark_ref_normal(this_->node->raw);
        // If this_ is 0-12288 and the new data is 4096-8192, this_ shrinks to 0-4096 and newfrag2
        // takes 8192-12288.
        if (this_->ofs + this_->size > newfrag->ofs + newfrag->size) {
            // The new node lies inside `this_`: split it in three.
            jffs2_node_frag* newfrag2;
            if (this_->node)
                newfrag2 = new_fragment(this_->node, newfrag->ofs + newfrag->size,
                                        this_->ofs + this_->size - newfrag->ofs - newfrag->size);
            else
                newfrag2 = new_fragment(nullptr, newfrag->ofs + newfrag->size,
                                        this_->ofs + this_->size - newfrag->ofs - newfrag->size);
            // The second piece is allocated before any size, count or link changes.
            if (!newfrag2)
                return -ENOMEM;
            // The old node now backs two fragments, so its count must rise or it would be freed
            // while one is still in use.
            if (this_->node)
                this_->node->frags++;
            // Shrinking this_ leaves its start alone, so the tree order holds. Each insertion is
            // balanced before the next begins.
            this_->size = newfrag->ofs - this_->ofs;
            jffs2_fragtree_insert(newfrag, this_);
            rb_insert_color(&newfrag->rb, root);
            jffs2_fragtree_insert(newfrag2, newfrag);
            rb_insert_color(&newfrag2->rb, root);
            return 0;
        }
        // The new data reaches at least the end of this_, so only the part in front of it is kept.
        this_->size = newfrag->ofs - this_->ofs;
        jffs2_fragtree_insert(newfrag, this_);
        rb_insert_color(&newfrag->rb, root);
    } else {
        // The new fragment starts where `this_` does and takes its place.
        rb_replace_node(&this_->rb, &newfrag->rb, root);
        // this_ has already left the tree by replacement, so it can be released when fully
        // covered.
        if (newfrag->ofs + newfrag->size >= this_->ofs + this_->size) {
            jffs2_obsolete_node_frag(c, this_);
        } else {
            // Only the front is overwritten: with this_ at 0-8192 and new data at 0-4096, this_
            // becomes 4096-8192 and is inserted again behind the new fragment. Nothing further on
            // is touched, so the work ends here.
            this_->ofs += newfrag->size;
            this_->size -= newfrag->size;
            jffs2_fragtree_insert(this_, newfrag);
            rb_insert_color(&this_->rb, root);
            return 0;
        }
    }

    // Drop the following fragments the new node covers completely.
    while ((this_ = frag_next(newfrag)) && newfrag->ofs + newfrag->size >= this_->ofs + this_->size) {
        // The fragment must leave the tree before it is freed. Holes are removed in the same way.
        rb_erase(&this_->rb, root);
        jffs2_obsolete_node_frag(c, this_);
    }
    if (!this_ || newfrag->ofs + newfrag->size == this_->ofs)
        return 0;
    // Cut the next fragment to start after the new one.
    this_->size = (this_->ofs + this_->size) - (newfrag->ofs + newfrag->size);
    // The size had to be computed from the old start. If the next fragment is 4096-12288 and the
    // new data ends at 6000, it keeps 6288 bytes from 6000. Its start moves only within its own
    // range, so it can stay where it is in the tree.
    this_->ofs = newfrag->ofs + newfrag->size;
    if (this_->node)
        mark_ref_normal(this_->node->raw);
    mark_ref_normal(newfrag->node->raw);
    return 0;
}

}  // namespace

int jffs2_add_full_dnode_to_inode(jffs2_sb_info* c, jffs2_inode_info* f, jffs2_full_dnode* fn)
{
    // An empty node gets no fragment, so the tree does not take it over and success is returned.
    if (!fn->size)
        return 0;
    jffs2_node_frag* newfrag = new_fragment(fn, fn->ofs, fn->size);
    if (!newfrag)
        return -ENOMEM;
    // The count begins with this one fragment. Splits raise it, and jffs2_obsolete_node_frag
    // lowers it.
    newfrag->node->frags = 1;

    int ret = jffs2_add_frag_to_fragtree(c, &f->fragtree, newfrag);
    if (ret)
        return ret;

    // A fragment that shares a page with a neighbour makes both nodes normal.
    if (newfrag->ofs & 4095) {
        // The fragment begins in the middle of a page, so the data before it lies in the same
        // page. A hole there has no node to mark.
        jffs2_node_frag* prev = frag_prev(newfrag);
        mark_ref_normal(fn->raw);
        if (prev && prev->node)
            mark_ref_normal(prev->node->raw);
    }
    // Data at 0-5000 with a fragment after it shares its last page, and both nodes become normal.
    // At the end of the tree there is no neighbour, so a partial last page alone changes nothing.
    if ((newfrag->ofs + newfrag->size) & 4095) {
        jffs2_node_frag* next = frag_next(newfrag);
        if (next) {
            mark_ref_normal(fn->raw);
            if (next->node)
                mark_ref_normal(next->node->raw);
        }
    }
    return 0;
}

void jffs2_obsolete_node_frag(jffs2_sb_info* c, jffs2_node_frag* frag)
{
    if (frag->node) {
        // The caller must already have taken the fragment out of the tree. Losing the last
        // fragment makes the node obsolete on flash and frees its record; otherwise part of its
        // data is superseded, so it is no longer pristine.
        frag->node->frags--;
        if (!frag->node->frags) {
            jffs2_mark_node_obsolete(c, frag->node->raw);
            jffs2_free_full_dnode(frag->node);
        } else {
            mark_ref_normal(frag->node->raw);
        }
    }
    jffs2_free_node_frag(frag);
}

u32 jffs2_truncate_fragtree(jffs2_sb_info* c, rb_root* list, u32 size)
{
    jffs2_node_frag* frag = jffs2_lookup_node_frag(list, size);
    // With fragments 0-4096 and 4096-8192 and a size of 6000, the second is cut to 1904 bytes and
    // the walk goes on after it. A fragment starting exactly at size is not skipped but removed
    // below.
    if (frag && frag->ofs != size) {
        if (frag->ofs + frag->size > size)
            frag->size = size - frag->ofs;
        frag = frag_next(frag);
    }
    while (frag && frag->ofs >= size) {
        // The successor is fetched while the fragment is still in the tree.
        jffs2_node_frag* next = frag_next(frag);
        rb_erase(&frag->rb, list);
        jffs2_obsolete_node_frag(c, frag);
        frag = next;
    }
    if (size == 0)
        return 0;
    frag = frag_last(list);
    if (!frag)
        return 0;
    // The tree may end before the requested size. The result is then the end of what is mapped, so
    // the caller can see how much is not covered.
    if (frag->ofs + frag->size < size)
        return frag->ofs + frag->size;
    // The last fragment starts on a page boundary and so shares no page with the one before it.
    // ref_offset strips the old flag bits, so the pristine flag replaces them instead of mixing
    // with them.
    if (frag->node && (frag->ofs & 4095) == 0)
        frag->node->raw->flash_offset = ref_offset(frag->node->raw) | REF_PRISTINE;
    return size;
}

void jffs2_kill_fragtree(rb_root* root, jffs2_sb_info* c)
{
    jffs2_node_frag *frag, *next;
    // Children are visited before their parents, so each fragment can be freed without rebalancing
    // or being reached again.
    rbtree_postorder_for_each_entry_safe(frag, next, root, rb)
    {
        // Fragments of one node are met separately, and only the last one releases it. With a null
        // c just the memory is freed and the nodes on flash stay live; with c given they are
        // marked obsolete too.
        if (frag->node && !--frag->node->frags) {
            if (c)
                jffs2_mark_node_obsolete(c, frag->node->raw);
            jffs2_free_full_dnode(frag->node);
        }
        jffs2_free_node_frag(frag);
        // Large trees take long to free, so other tasks get a chance to run. Callers must
        // therefore not hold a spinlock.
        cond_resched();
    }
    *root = RB_ROOT;
}

}  // namespace orvek
