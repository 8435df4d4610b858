// Orphans: inodes whose last link is gone while they still exist (a program
// still has them open). Each commit records their numbers in the orphan
// area, so that the next mount after an unclean shutdown deletes every
// recorded inode that still has no links.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

namespace {

// Inode numbers one orphan node of a whole LEB holds.
int orphans_per_leb(const ubifs_info* c) { return (c->leb_size - UBIFS_ORPH_NODE_SZ) / int(sizeof(u64)); }

// Callers hold orphan_lock, because adding and deleting records relinks the nodes this search
// walks. Null means the number has no record.
orphan_entry* lookup_orphan(ubifs_info* c, unsigned long inum)
{
    rb_node* p = c->orphan_tree.rb_node;
    while (p) {
        orphan_entry* o = rb_entry(p, orphan_entry, rb);
        if (inum < o->inum)
            p = p->left;
        else if (inum > o->inum)
            p = p->right;
        else
            return o;
    }
    return nullptr;
}

// Links a record into the tree; false when the number is there already.
bool insert_orphan(ubifs_info* c, orphan_entry* orphan)
{
    rb_node** p = &c->orphan_tree.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        orphan_entry* o = rb_entry(parent, orphan_entry, rb);
        if (orphan->inum < o->inum)
            p = &(*p)->left;
        else if (orphan->inum > o->inum)
            p = &(*p)->right;
        else
            return false;
    }
    // The walk ended with p at the address of the empty child link under parent, so the record is
    // hung there without a second search. For an empty tree parent is null and p is the root link.
    rb_link_node(&orphan->rb, parent, p);
    rb_insert_color(&orphan->rb, &c->orphan_tree);
    return true;
}

// A new record joins the tree, orphan_list and orphan_new_list under one hold of the lock, so that
// no other holder sees it in only some of them. Failure comes back as an error pointer, never as
// null: -ENOMEM, -ENFILE when the limit is reached, or -EINVAL for a number already recorded.
orphan_entry* orphan_add(ubifs_info* c, unsigned long inum, orphan_entry* parent_orphan)
{
    // Allocated before the spinlock is taken, since a GFP_NOFS allocation may sleep. NOFS also
    // keeps memory reclaim from calling back into the filesystem.
    auto orphan = static_cast<orphan_entry*>(kzalloc(sizeof(orphan_entry), GFP_NOFS));
    if (!orphan)
        return static_cast<orphan_entry*>(ERR_PTR(-ENOMEM));
    orphan->inum = inum;
    orphan->new_ = 1;
    INIT_LIST_HEAD(&orphan->child_list);

    spin_guard guard(&c->orphan_lock);
    // The limit is half of what the area can hold, set at mount. It keeps a full rewrite by
    // consolidate() within the area.
    if (c->tot_orphans >= c->max_orphans) {
        kfree(orphan);
        return static_cast<orphan_entry*>(ERR_PTR(-ENFILE));
    }
    if (!insert_orphan(c, orphan)) {
        ubifs_err(c, "orphaned twice");
        kfree(orphan);
        return static_cast<orphan_entry*>(ERR_PTR(-EINVAL));
    }
    c->tot_orphans += 1;
    c->new_orphans += 1;
    list_add_tail(&orphan->list, &c->orphan_list);
    list_add_tail(&orphan->new_list, &c->orphan_new_list);
    // child_list has two roles: in the inode's own record it is the list head, in an attribute
    // inode's record it is the link into that list.
    if (parent_orphan)
        list_add_tail(&orphan->child_list, &parent_orphan->child_list);
    return orphan;
}

// Under the orphan lock.
void orphan_delete(ubifs_info* c, orphan_entry* orph)
{
    // Already on the dnext chain. Linking it twice would make erase_deleted() free it twice.
    if (orph->del)
        return;
    // cmt is set from the commit's start until write_orph_node() has copied the number out. In
    // that time the record is reached through the cnext chain, which freeing it would break.
    if (orph->cmt) {
        // The running commit writes the number: it goes when that ends.
        orph->del = 1;
        orph->dnext = c->orphan_dnext;
        c->orphan_dnext = orph;
        return;
    }
    rb_erase(&orph->rb, &c->orphan_tree);
    list_del(&orph->list);
    c->tot_orphans -= 1;
    // A record that a commit has taken is no longer on orphan_new_list, whose head was reset then,
    // so only new ones are unlinked and counted off here.
    if (orph->new_) {
        list_del(&orph->new_list);
        c->new_orphans -= 1;
    }
    kfree(orph);
}

// Room left in the orphan area, in inode numbers.
int avail_orphs(const ubifs_info* c)
{
    // Whole LEBs after the head, plus the rest of the head LEB if a node with one number still
    // fits. With 4096-byte LEBs, a 32-byte node header and the head at offset 2048 of the last LEB
    // but one: 1 * 508 + (2048 - 32) / 8 = 760.
    int avail = (c->orph_last - c->ohead_lnum) * orphans_per_leb(c);
    int gap = c->leb_size - c->ohead_offs;
    if (gap >= UBIFS_ORPH_NODE_SZ + int(sizeof(u64)))
        avail += (gap - UBIFS_ORPH_NODE_SZ) / int(sizeof(u64));
    return avail;
}

// Writes one orphan node from orph_buf at the head.
int do_write_orph_node(ubifs_info* c, int len, int atomic)
{
    if (atomic) {
        // ubifs_leb_change() replaces the content of the whole LEB, so a node at any other offset
        // would wipe out those before it. A power cut leaves either the old content or the new.
        ubifs_assert(c, c->ohead_offs == 0);
        ubifs_prepare_node(c, c->orph_buf, len, 1);
        len = ubifs_align(len, c->min_io_size);
        return ubifs_leb_change(c, c->ohead_lnum, c->orph_buf, len);
    }
    if (c->ohead_offs == 0) {
        // The head LEB is reused from its start.
        int err = ubifs_leb_unmap(c, c->ohead_lnum);
        if (err)
            return err;
    }
    return ubifs_write_node(c, c->orph_buf, len, c->ohead_lnum, c->ohead_offs);
}

// Takes as many numbers from the cnext chain as fit behind the head, writes them as one node and
// advances the head. The caller repeats this until cmt_orphans is zero.
int write_orph_node(ubifs_info* c, int atomic)
{
    int gap = c->leb_size - c->ohead_offs;
    // The gap must take the node header and at least one number, else the head goes to the next
    // LEB. This also makes cnt at least 1, so that each call shortens the chain.
    if (gap < UBIFS_ORPH_NODE_SZ + int(sizeof(u64))) {
        c->ohead_lnum += 1;
        c->ohead_offs = 0;
        gap = c->leb_size;
        if (c->ohead_lnum > c->orph_last) {
            ubifs_err(c, "out of space in orphan area");
            return -EINVAL;
        }
    }
    int cnt = (gap - UBIFS_ORPH_NODE_SZ) / int(sizeof(u64));
    if (cnt > c->cmt_orphans)
        cnt = c->cmt_orphans;
    int len = UBIFS_ORPH_NODE_SZ + cnt * int(sizeof(u64));
    ubifs_assert(c, c->orph_buf);
    auto orph = static_cast<ubifs_orph_node*>(c->orph_buf);
    orph->ch.node_type = UBIFS_ORPH_NODE;
    {
        spin_guard guard(&c->orphan_lock);
        orphan_entry* cnext = c->orphan_cnext;
        for (int i = 0; i < cnt; i++) {
            orphan_entry* orphan = cnext;
            ubifs_assert(c, orphan->cmt);
            orph->inos[i] = cpu_to_le64(u64(orphan->inum));
            // From here on orphan_delete() may free the record at once, although its number is
            // about to go to flash. That does no harm: a mount that reads the number finds no such
            // inode and only notes it as dead.
            orphan->cmt = 0;
            cnext = orphan->cnext;
            orphan->cnext = nullptr;
        }
        c->orphan_cnext = cnext;
        c->cmt_orphans -= cnt;
    }
    // The top bit marks a commit's final node, so commit 7 ends with 0x8000000000000007. The mount
    // scan needs the mark to tell a complete set of nodes from one that was cut short.
    u64 cmt_no = c->cmt_no;
    if (!c->cmt_orphans)
        cmt_no |= 1ull << 63;  // the last node of this commit
    orph->cmt_no = cpu_to_le64(cmt_no);
    ubifs_assert(c, c->ohead_offs + len <= c->leb_size);
    ubifs_assert(c, c->ohead_lnum >= c->orph_first && c->ohead_lnum <= c->orph_last);
    int err = do_write_orph_node(c, len, atomic);
    // The next node must start in an unwritten I/O unit: a 72-byte node with 2048-byte units moves
    // the head by 2048. The second rounding keeps nodes 8-byte aligned where the unit is smaller
    // than 8.
    c->ohead_offs += ubifs_align(len, c->min_io_size);
    c->ohead_offs = ubifs_align(c->ohead_offs, 8);
    return err;
}

int write_orph_nodes(ubifs_info* c, int atomic)
{
    while (c->cmt_orphans > 0) {
        int err = write_orph_node(c, atomic);
        if (err)
            return err;
    }
    if (atomic) {
        // Consolidation rewrote the area from its start: what follows the
        // new head is stale.
        for (int lnum = c->ohead_lnum + 1; lnum <= c->orph_last; lnum++) {
            // Left in place, the old nodes would be scanned again at the next unclean mount. An
            // unmapped LEB reads as empty.
            int err = ubifs_leb_unmap(c, lnum);
            if (err)
                return err;
        }
    }
    return 0;
}

// Chains every orphan that is not new for a rewrite of the whole area.
int consolidate(ubifs_info* c)
{
    int err = 0;
    spin_guard guard(&c->orphan_lock);
    // New orphans arrived after this commit started and belong to the next one, so they are
    // neither counted nor written here.
    if (c->tot_orphans - c->new_orphans <= c->max_orphans) {
        orphan_entry* orphan;
        // last is the address of the link to fill next, beginning with the chain head itself. The
        // chain is built afresh, so the records taken at the commit's start are linked again along
        // with the older ones.
        orphan_entry** last = &c->orphan_cnext;
        int cnt = 0;
        list_for_each_entry(orphan, &c->orphan_list, list) {
            if (orphan->new_)
                continue;
            orphan->cmt = 1;
            *last = orphan;
            last = &orphan->cnext;
            cnt += 1;
        }
        *last = nullptr;
        ubifs_assert(c, cnt == c->tot_orphans - c->new_orphans);
        // The count grows from this commit's additions to all the older orphans too, because the
        // rewrite replaces the nodes that held them.
        c->cmt_orphans = cnt;
        c->ohead_lnum = c->orph_first;
        c->ohead_offs = 0;
    } else {
        ubifs_err(c, "out of space in orphan area");
        err = -EINVAL;
    }
    return err;
}

// Frees the orphans deleted while the commit needed them.
void erase_deleted(ubifs_info* c)
{
    spin_guard guard(&c->orphan_lock);
    orphan_entry* dnext = c->orphan_dnext;
    while (dnext) {
        orphan_entry* orphan = dnext;
        dnext = orphan->dnext;
        // A record gets here either by deletion while cmt was set or from insert_dead_orphan().
        // Neither kind is new, so orphan_new_list and new_orphans need no update.
        ubifs_assert(c, !orphan->new_);
        ubifs_assert(c, orphan->del);
        rb_erase(&orphan->rb, &c->orphan_tree);
        list_del(&orphan->list);
        c->tot_orphans -= 1;
        kfree(orphan);
    }
    c->orphan_dnext = nullptr;
}

// Records a number found at mount whose inode is gone or linked again: the
// next commit's end erases it.
int insert_dead_orphan(ubifs_info* c, unsigned long inum)
{
    auto orphan = static_cast<orphan_entry*>(kzalloc(sizeof(orphan_entry), GFP_KERNEL));
    if (!orphan)
        return -ENOMEM;
    orphan->inum = inum;
    INIT_LIST_HEAD(&orphan->child_list);
    // The same number can stand in more than one node of the area. The first record is enough, so
    // a repeat counts as success.
    if (!insert_orphan(c, orphan)) {
        kfree(orphan);
        return 0;
    }
    list_add_tail(&orphan->list, &c->orphan_list);
    // Counting the dead record keeps no_orphs clear when the next commit starts, so the area is
    // still read if that commit is cut short.
    c->tot_orphans += 1;
    orphan->del = 1;
    orphan->dnext = c->orphan_dnext;
    c->orphan_dnext = orphan;
    return 0;
}

// Deletes the orphans of one scanned orphan LEB; *outofdate is set when the
// LEB's first node is older than the last node of a later commit.
int do_kill_orphans(ubifs_info* c, scan_leb* sleb, unsigned long long* last_cmt_no, int* outofdate,
                    int* last_flagged)
{
    scan_node* snod;
    int first = 1, err;
    auto ino = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ino)
        return -ENOMEM;
    list_for_each_entry(snod, &sleb->nodes, list) {
        cond_resched();
        if (snod->type != UBIFS_ORPH_NODE) {
            ubifs_err(c, "invalid node type %d in orphan area at %d:%d", snod->type, sleb->lnum, snod->offs);
            ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
            err = -EINVAL;
            goto out;
        }
        auto orph = static_cast<ubifs_orph_node*>(snod->node);
        u64 raw = le64_to_cpu(orph->cmt_no);
        unsigned long long cmt_no = raw & ~(1ull << 63);
        // A failed commit may have written orphan nodes the master node
        // never acknowledged.
        if (cmt_no > c->cmt_no)
            c->cmt_no = cmt_no;
        // A rewrite starts at the area's first LEB, so older LEBs may follow it. If the last node
        // read was the flagged end of commit 9 and the next LEB begins with commit 7, that LEB is
        // stale and the scan ends. Inside one LEB nodes are only appended, so there a falling
        // number is an error.
        if (cmt_no < *last_cmt_no && *last_flagged) {
            if (first) {
                *outofdate = 1;
                err = 0;
                goto out;
            }
            ubifs_err(c, "out of order commit number %llu in orphan node at %d:%d", cmt_no, sleb->lnum,
                      snod->offs);
            ubifs_dump_node(c, snod->node, c->leb_size - snod->offs);
            err = -EINVAL;
            goto out;
        }
        // The count follows from the node length: with a 32-byte header, a length of 56 gives (56
        // - 32) >> 3 = 3 numbers.
        int n = (le32_to_cpu(orph->ch.len) - UBIFS_ORPH_NODE_SZ) >> 3;
        for (int i = 0; i < n; i++) {
            unsigned long inum = (unsigned long)le64_to_cpu(orph->inos[i]);
            ubifs_key key1, key2;
            ino_key_init(&key1, inum);
            // -ENOENT means the inode was deleted before the crash. An inode that was found but
            // has links again must be kept, hence the test of nlink below.
            err = ubifs_tnc_lookup(c, &key1, ino);
            if (err && err != -ENOENT)
                goto out;
            if (!err && le32_to_cpu(ino->nlink) == 0) {
                // Still unlinked: everything of the inode goes.
                key1.u32_[0] = u32(inum);
                // The first key word is the inode number. Running the second from 0 to all ones
                // covers every key of that inode: the inode itself, its data and its entries.
                key1.u32_[1] = 0;
                key2.u32_[0] = u32(inum);
                key2.u32_[1] = 0xFFFFFFFFu;
                err = ubifs_tnc_remove_range(c, &key1, &key2);
                if (err) {
                    // Writing stops for the whole filesystem rather than going on with an index in
                    // which the removal may be half done.
                    ubifs_ro_mode(c, err);
                    goto out;
                }
            }
            err = insert_dead_orphan(c, inum);
            if (err)
                goto out;
        }
        *last_cmt_no = cmt_no;
        *last_flagged = (raw >> 63) ? 1 : 0;
        first = 0;
    }
    err = 0;
out:
    kfree(ino);
    return err;
}

// Deletes every recorded orphan that still has no links.
int kill_orphans(ubifs_info* c)
{
    unsigned long long last_cmt_no = 0;
    int outofdate = 0, last_flagged = 0, err = 0;
    c->ohead_lnum = c->orph_first;
    c->ohead_offs = 0;
    // The head has already been set to the area's start, so the next commit has a valid place to
    // write even when nothing is scanned.
    if (c->no_orphs)
        return 0;
    for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 1);
        if (IS_ERR(sleb)) {
            // -EUCLEAN is what a write torn by a power cut gives, and recovery cuts the LEB back
            // to its good nodes. Other errors end the mount scan.
            if (PTR_ERR(sleb) == -EUCLEAN)
                sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, -1);
            if (IS_ERR(sleb))
                return int(PTR_ERR(sleb));
        }
        err = do_kill_orphans(c, sleb, &last_cmt_no, &outofdate, &last_flagged);
        if (err || outofdate) {
            ubifs_scan_destroy(sleb);
            break;
        }
        if (sleb->endpt) {
            // Empty LEBs do not move the head, and a stale LEB ends the loop before this point.
            // The head thus ends behind the last current node, and a stale LEB after it is
            // unmapped when the head reaches its start.
            c->ohead_lnum = lnum;
            c->ohead_offs = sleb->endpt;
        }
        ubifs_scan_destroy(sleb);
    }
    return err;
}

}  // namespace

// Records the inode first and then walks its extended-attribute entries in key order, adding each
// attribute inode as a child of that record. ubifs_delete_orphan() can then drop them all with one
// call.
int ubifs_add_orphan(ubifs_info* c, unsigned long inum)
{
    orphan_entry* orphan = orphan_add(c, inum, nullptr);
    if (IS_ERR(orphan))
        return int(PTR_ERR(orphan));

    // Each extended-attribute inode of the inode is an orphan with it.
    ubifs_key key;
    // With no name and a zero hash the search starts before the first entry. Later rounds continue
    // from the key and name of the entry just handled.
    entry_name nm = {nullptr, 0};
    ubifs_dent_node* pxent = nullptr;
    int err = 0;
    xent_key_init_hash(&key, inum, 0);
    for (;;) {
        ubifs_dent_node* xent = ubifs_tnc_next_ent(c, &key, &nm);
        if (IS_ERR(xent)) {
            err = int(PTR_ERR(xent));
            if (err == -ENOENT)
                err = 0;
            break;
        }
        // The previous entry can go only now: nm.name pointed into it during the search for the
        // next one.
        kfree(pxent);
        pxent = xent;
        orphan_entry* xattr_orphan = orphan_add(c, (unsigned long)le64_to_cpu(xent->inum), orphan);
        if (IS_ERR(xattr_orphan)) {
            err = int(PTR_ERR(xattr_orphan));
            break;
        }
        nm.name = reinterpret_cast<const char*>(xent->name);
        nm.len = le16_to_cpu(xent->nlen);
        key_read(c, xent->key, &key);
    }
    kfree(pxent);
    return err;
}

// Drops the record of an inode and those of its attribute inodes under one hold of the lock. A
// number without a record is logged with a stack trace and changes nothing.
void ubifs_delete_orphan(ubifs_info* c, unsigned long inum)
{
    spin_guard guard(&c->orphan_lock);
    orphan_entry* orph = lookup_orphan(c, inum);
    if (!orph) {
        ubifs_err(c, "missing orphan ino %lu", inum);
        dump_stack();
        return;
    }
    orphan_entry *child, *tmp;
    list_for_each_entry_safe(child, tmp, &orph->child_list, child_list) {
        // The child is unlinked first because the two may be freed at different times: if the
        // child is still wanted by a commit and the parent is not, the child would keep a link
        // into freed memory.
        list_del(&child->child_list);
        orphan_delete(c, child);
    }
    orphan_delete(c, orph);
}

// Moves all new orphans onto the cnext chain in one step under the lock. Orphans added later wait
// for the next commit, while ubifs_orphan_end_commit() writes this fixed set.
int ubifs_orphan_start_commit(ubifs_info* c)
{
    spin_guard guard(&c->orphan_lock);
    orphan_entry *orphan, *tmp;
    orphan_entry** last = &c->orphan_cnext;
    list_for_each_entry_safe(orphan, tmp, &c->orphan_new_list, new_list) {
        ubifs_assert(c, orphan->new_);
        ubifs_assert(c, !orphan->cmt);
        orphan->new_ = 0;
        orphan->cmt = 1;
        *last = orphan;
        last = &orphan->cnext;
    }
    *last = nullptr;
    c->cmt_orphans = c->new_orphans;
    c->new_orphans = 0;
    // The records were not unlinked one by one. Resetting the head detaches them together, which
    // is right only because new_ was cleared in each.
    INIT_LIST_HEAD(&c->orphan_new_list);
    c->no_orphs = c->tot_orphans == 0;
    return 0;
}

// Writes the set chosen by ubifs_orphan_start_commit(), appending if the area has room and
// otherwise rewriting it from the start.
int ubifs_orphan_end_commit(ubifs_info* c)
{
    int err;
    if (c->cmt_orphans != 0) {
        int atomic = 0;
        if (avail_orphs(c) < c->cmt_orphans) {
            err = consolidate(c);
            if (err)
                return err;
            atomic = 1;
        }
        err = write_orph_nodes(c, atomic);
        if (err)
            return err;
    }
    // Only after the write, which still reads these records through cnext. It also runs when
    // nothing was written, to drop the dead records left by a mount.
    erase_deleted(c);
    return dbg_check_orphans(c);
}

int ubifs_clear_orphans(ubifs_info* c)
{
    for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        int err = ubifs_leb_unmap(c, lnum);
        if (err)
            return err;
    }
    c->ohead_lnum = c->orph_first;
    c->ohead_offs = 0;
    return 0;
}

int ubifs_mount_orphans(ubifs_info* c, int unclean, int read_only)
{
    // Half the capacity: two 4096-byte LEBs with a 32-byte node header hold 2 * 508 numbers, so at
    // most 508 orphans are allowed.
    c->max_orphans = (c->orph_lebs * orphans_per_leb(c)) / 2;
    if (!read_only) {
        c->orph_buf = vmalloc(size_t(c->leb_size));
        if (!c->orph_buf)
            return -ENOMEM;
    }
    // Only an unclean mount needs the recorded numbers. After a clean unmount a writable mount
    // empties the area, and a read-only one leaves the flash as it is.
    if (unclean)
        return kill_orphans(c);
    if (!read_only)
        return ubifs_clear_orphans(c);
    return 0;
}

namespace {

// The inode numbers the orphan area holds, for the self-check.
struct check_orphan {
    rb_node rb;
    unsigned long inum;
};

// State carried through the index walk by dbg_orphan_check(). node is a single buffer reused for
// each inode, and last_ino tells where the next inode's leaves begin.
struct check_info {
    unsigned long last_ino;
    unsigned long tot_inos;
    unsigned long missing;
    unsigned long long leaf_cnt;
    ubifs_ino_node* node;
    rb_root root;
};

// Takes no lock, as the tree belongs to a single run of the check, unlike the orphan tree of the
// mount.
bool in_check_tree(rb_root* root, unsigned long inum)
{
    rb_node* p = root->rb_node;
    while (p) {
        check_orphan* o = rb_entry(p, check_orphan, rb);
        if (inum < o->inum)
            p = p->left;
        else if (inum > o->inum)
            p = p->right;
        else
            return true;
    }
    return false;
}

// Adds a number to the check tree; one already there is dropped.
int add_check_orphan(rb_root* root, unsigned long inum)
{
    rb_node** p = &root->rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        check_orphan* o = rb_entry(parent, check_orphan, rb);
        if (inum < o->inum)
            p = &(*p)->left;
        else if (inum > o->inum)
            p = &(*p)->right;
        else
            return 0;
    }
    auto orphan = static_cast<check_orphan*>(kzalloc(sizeof(check_orphan), GFP_NOFS));
    if (!orphan)
        return -ENOMEM;
    orphan->inum = inum;
    rb_link_node(&orphan->rb, parent, p);
    rb_insert_color(&orphan->rb, root);
    return 0;
}

void free_check_tree(rb_root* root)
{
    while (rb_node* p = rb_first(root)) {
        rb_erase(p, root);
        kfree(rb_entry(p, check_orphan, rb));
    }
}

// Reads every orphan node of the area into the check tree.
int dbg_read_orphans(ubifs_info* c, check_info* ci)
{
    if (c->no_orphs)
        return 0;
    // A buffer of its own, so that the scan overwrites neither orph_buf nor the mount's scan
    // buffer.
    void* buf = vmalloc(size_t(c->leb_size));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory to check orphans");
        return -ENOMEM;
    }
    int err = 0;
    for (int lnum = c->orph_first; lnum <= c->orph_last && !err; lnum++) {
        scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
        if (IS_ERR(sleb)) {
            err = int(PTR_ERR(sleb));
            break;
        }
        scan_node* snod;
        list_for_each_entry(snod, &sleb->nodes, list) {
            cond_resched();
            if (snod->type != UBIFS_ORPH_NODE)
                continue;
            auto orph = static_cast<const ubifs_orph_node*>(snod->node);
            // The scan checked the node: its length covers the numbers.
            int n = (snod->len - UBIFS_ORPH_NODE_SZ) >> 3;
            for (int i = 0; i < n && !err; i++)
                err = add_check_orphan(&ci->root, (unsigned long)le64_to_cpu(orph->inos[i]));
            if (err)
                break;
        }
        ubifs_scan_destroy(sleb);
    }
    vfree(buf);
    return err;
}

// Index walk callback: every inode without links must be an orphan, in the
// area or in memory.
int dbg_orphan_check(ubifs_info* c, ubifs_zbranch* zbr, void* priv)
{
    auto ci = static_cast<check_info*>(priv);
    unsigned long inum = key_inum(&zbr->key);
    if (inum != ci->last_ino) {
        int type = key_type(&zbr->key);
        // The first leaf of an inode in key order is its inode node.
        if (type != UBIFS_INO_KEY)
            ubifs_err(c, "found orphan node ino %lu, type %d", inum, type);
        ci->last_ino = inum;
        ci->tot_inos += 1;
        // Read once per inode, since only the first leaf can carry the link count. The buffer is
        // sized for the largest inode node.
        int err = ubifs_tnc_read_node(c, zbr, ci->node);
        if (err) {
            ubifs_err(c, "node read failed, error %d", err);
            return err;
        }
        // Only an inode node has a link count to judge.
        if (type == UBIFS_INO_KEY && le32_to_cpu(ci->node->nlink) == 0 && !in_check_tree(&ci->root, inum)) {
            bool in_memory;
            {
                // An inode unlinked after the commit started is an orphan in memory but not yet in
                // the area, so both places count.
                spin_guard guard(&c->orphan_lock);
                in_memory = lookup_orphan(c, inum) != nullptr;
            }
            if (!in_memory) {
                ubifs_err(c, "missing orphan, ino %lu", inum);
                ci->missing += 1;
            }
        }
    }
    ci->leaf_cnt += 1;
    return 0;
}

}  // namespace

// Returns 0 without any work unless the check is switched on. Otherwise it loads the area's
// numbers first, because the index walk looks each unlinked inode up in them.
int dbg_check_orphans(ubifs_info* c)
{
    if (!dbg_is_chk_orph(c))
        return 0;
    check_info ci = {};
    ci.root = rb_root{nullptr};
    ci.node = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ci.node) {
        ubifs_err(c, "out of memory");
        return -ENOMEM;
    }
    int err = dbg_read_orphans(c, &ci);
    if (err)
        goto out;
    err = dbg_walk_index(c, dbg_orphan_check, nullptr, &ci);
    if (err) {
        ubifs_err(c, "cannot scan TNC, error %d", err);
        goto out;
    }
    // The walk logs each missing orphan and goes on, so one run reports them all before the check
    // fails.
    if (ci.missing) {
        ubifs_err(c, "%lu missing orphan(s)", ci.missing);
        err = -EINVAL;
        goto out;
    }
out:
    free_check_tree(&ci.root);
    kfree(ci.node);
    return err;
}

void free_orphans(ubifs_info* c)
{
    // Orphans the next commit would delete are expected here; any other
    // one left is a fault elsewhere, reported once each.
    orphan_entry* o;
    list_for_each_entry(o, &c->orphan_list, list) {
        if (!o->del)
            ubifs_err(c, "orphan list not empty at unmount");
    }
    // Every record is in the tree, whichever lists it is also on, so freeing through the tree
    // reaches each exactly once. The list heads still point at freed records afterwards and are
    // reset below.
    while (rb_node* p = rb_first(&c->orphan_tree)) {
        rb_erase(p, &c->orphan_tree);
        kfree(rb_entry(p, orphan_entry, rb));
    }
    INIT_LIST_HEAD(&c->orphan_list);
    INIT_LIST_HEAD(&c->orphan_new_list);
    c->orphan_cnext = c->orphan_dnext = nullptr;
    c->tot_orphans = c->new_orphans = c->cmt_orphans = 0;
    // Null after a read-only mount, which allocates no buffer; vfree() accepts that.
    vfree(c->orph_buf);
    c->orph_buf = nullptr;
}

}  // namespace orvek
