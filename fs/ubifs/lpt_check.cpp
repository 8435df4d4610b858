// Self-checks of the LEB properties against the flash, of the LEB
// categories, their heaps and the LPT nodes in memory, of the LPT area's
// table and of the space the LPT commit uses, and the dumps they print
// when they fail.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/sched/core.h>
#include <orvek/stacktrace.h>
#include <orvek/vmalloc.h>

#include "debug.h"
#include "flash.h"
#include "journal.h"
#include "lpt.h"
#include "tnc.h"
#include "ubifs_info.h"

namespace orvek {

// The gate for dbg_check_cats and dbg_check_heap, which run when either kind of self-check is on.
// The other checks ask dbg_is_chk_lprops alone. A check that is switched off returns as if it had
// passed, so a result of 0 does not prove that anything was looked at.
static bool chk_general_or_lprops(const ubifs_info* c) { return dbg_is_chk_gen(c) || dbg_is_chk_lprops(c); }
// Prints each slot number beside the entry's hpos, so an entry whose back index is off shows as
// two different numbers. Every pointer below cnt is read through, so the heap must hold no null
// entries.
void ubifs_dump_heap(ubifs_info* c, ubifs_lpt_heap* heap, int cat)
{
    (void)c;
    pr_err("(pid %d) start dumping heap cat %d (%d elements)\n", ubifs_pid(), cat, heap->cnt);
    for (int i = 0; i < heap->cnt; i++) {
        const ubifs_lprops* lp = heap->arr[i];
        pr_err("\t%d. LEB %d hpos %d free %d dirty %d flags %d\n", i, lp->lnum, lp->hpos, lp->free, lp->dirty,
               lp->flags);
    }
    pr_err("(pid %d) finish dumping heap\n", ubifs_pid());
}

// The parent and iip printed are the caller's arguments, while the level, num and flags come from
// the pnode itself.
void ubifs_dump_pnode(ubifs_info* c, ubifs_pnode* pnode, ubifs_nnode* parent, int iip)
{
    pr_err("(pid %d) dumping pnode:\n", ubifs_pid());
    pr_err("\taddress %zx parent %zx cnext %zx\n", size_t(pnode), size_t(parent), size_t(pnode->cnext));
    pr_err("\tflags %lu iip %d level %d num %d\n", pnode->flags, iip, pnode->level, pnode->num);
    // Every slot is printed, including those of the last pnode that lie beyond the last LEB and
    // that check_pnode_entries skips.
    for (const ubifs_lprops& lp : pnode->lprops)
        pr_err("\t%d: free %d dirty %d flags %d lnum %d\n", int(&lp - pnode->lprops), lp.free, lp.dirty, lp.flags,
               lp.lnum);
    (void)c;
}

// Walks one category list and stops at the first entry that breaks its rules: the space must add
// up to a whole LEB, no LEB may be taken, and with index set each must be an index LEB. count may
// be null and is written only when the whole walk has passed.
static int check_list(ubifs_info* c, list_head* head, const char* name, bool index, int* count)
{
    ubifs_lprops* lprops;
    int n = 0;
    list_for_each_entry(lprops, head, list)
    {
        n += 1;
        // The list is recognized by the address of its head; name serves only the messages.
        bool empty = head == &c->empty_list;
        // With a leb_size of 131072, a LEB with 100000 bytes free and 31072 dirty passes on the
        // freeable list but fails on the empty list, where the free bytes alone must reach 131072.
        bool whole = empty ? lprops->free == c->leb_size : lprops->free + lprops->dirty == c->leb_size;
        if (!whole) {
            ubifs_err(c, "non-%s LEB %d on %s list (free %d dirty %d flags %d)", empty ? "empty" : "freeable",
                      lprops->lnum, name, lprops->free, lprops->dirty, lprops->flags);
            return -EINVAL;
        }
        // A taken LEB is already in use by whoever took it, so it must not be on offer from a
        // list. check_pnode_entries holds the matching rule, that its category is NONE.
        if (lprops->flags & LPROPS_TAKEN) {
            ubifs_err(c, "taken LEB %d on %s list (free %d dirty %d flags %d)", lprops->lnum, name, lprops->free,
                      lprops->dirty, lprops->flags);
            return -EINVAL;
        }
        if (index && !(lprops->flags & LPROPS_INDEX)) {
            ubifs_err(c, "non-index LEB %d on %s list (free %d dirty %d flags %d)", lprops->lnum, name,
                      lprops->free, lprops->dirty, lprops->flags);
            return -EINVAL;
        }
    }
    if (count)
        *count = n;
    return 0;
}

// Compares the lists and heaps with their own rules and counters, the lists first, and returns the
// first failure. Whether a LEB is in the container its flags name is the business of
// check_pnode_entries. No lock is taken here, so the lists and heaps must not change during the
// walk.
int dbg_check_cats(ubifs_info* c)
{
    if (!chk_general_or_lprops(c))
        return 0;

    int err = check_list(c, &c->empty_list, "empty", false, nullptr);
    if (err)
        return err;
    int n = 0;
    err = check_list(c, &c->freeable_list, "freeable", false, &n);
    if (err)
        return err;
    // The counter is kept apart from the list, so an add or removal that updates only one of the
    // two shows up here.
    if (n != c->freeable_cnt) {
        ubifs_err(c, "freeable list count %d expected %d", n, c->freeable_cnt);
        return -EINVAL;
    }
    n = 0;
    list_head* pos;
    // The entries of idx_gc are only counted, not examined, so the plain list walk is enough.
    list_for_each(pos, &c->idx_gc) n += 1;
    if (n != c->idx_gc_cnt) {
        ubifs_err(c, "idx_gc list count %d expected %d", n, c->idx_gc_cnt);
        return -EINVAL;
    }
    err = check_list(c, &c->frdi_idx_list, "frdi_idx", true, nullptr);
    if (err)
        return err;

    // The heap of a category is at index cat - 1. The loop therefore relies on the heap categories
    // being numbered without a gap from LPROPS_CAT_DIRTY to LPROPS_HEAP_CNT.
    for (int cat = LPROPS_CAT_DIRTY; cat <= LPROPS_HEAP_CNT; cat++) {
        ubifs_lpt_heap* heap = &c->lpt_heaps[cat - 1];
        for (int i = 0; i < heap->cnt; i++) {
            ubifs_lprops* lprops = heap->arr[i];
            // This test has to come first, because the next two read through the pointer.
            if (!lprops) {
                ubifs_err(c, "null ptr in LPT heap cat %d", cat);
                return -EINVAL;
            }
            // found_in_cat goes straight to the slot that hpos names, which works only while each
            // entry's hpos equals its index in the heap.
            if (lprops->hpos != i) {
                ubifs_err(c, "bad ptr in LPT heap cat %d", cat);
                return -EINVAL;
            }
            if (lprops->flags & LPROPS_TAKEN) {
                ubifs_err(c, "taken LEB in LPT heap cat %d", cat);
                return -EINVAL;
            }
        }
    }
    return 0;
}

// Looks harder at one heap than dbg_check_cats does: each entry must be the very object the LPT
// tree holds for its LEB, and neither an object nor a LEB number may occur twice. Nothing is
// returned. A failure is printed with a number from 1 to 6 for the test that failed, then a stack
// trace and the heap.
void dbg_check_heap(ubifs_info* c, ubifs_lpt_heap* heap, int cat, int add_pos)
{
    if (!chk_general_or_lprops(c))
        return;

    int i = 0, err = 0;
    for (i = 0; i < heap->cnt; i++) {
        ubifs_lprops* lprops = heap->arr[i];
        // The entry at add_pos is let off the category test, so the heap can be checked while that
        // entry's flags do not yet match. A position outside the heap, such as -1, exempts no
        // entry.
        if (i != add_pos && (lprops->flags & LPROPS_CAT_BITS) != cat) {
            err = 1;
            break;
        }
        if (lprops->hpos != i) {
            err = 2;
            break;
        }
        ubifs_lprops* lp = ubifs_lpt_lookup(c, lprops->lnum);
        if (IS_ERR(lp)) {
            err = 3;
            break;
        }
        // Comparing addresses catches an entry that still points to an old copy of the lprops
        // after the tree has moved to another one, even if both carry the same LEB number.
        if (lprops != lp) {
            ubifs_err(c, "lprops %zx lp %zx lprops->lnum %d lp->lnum %d", size_t(lprops), size_t(lp), lprops->lnum,
                      lp->lnum);
            err = 4;
            break;
        }
        // Each entry is compared with the earlier ones only, which covers every pair once. Test 5
        // finds one object in two slots, test 6 two objects for one LEB.
        for (int j = 0; j < i; j++) {
            lp = heap->arr[j];
            if (lp == lprops) {
                err = 5;
                break;
            }
            if (lp->lnum == lprops->lnum) {
                err = 6;
                break;
            }
        }
        // The breaks above leave only the inner loop. Stopping here keeps i at the failing entry
        // for the message below.
        if (err)
            break;
    }
    if (err) {
        ubifs_err(c, "failed cat %d hpos %d err %d", cat, i, err);
        dump_stack();
        ubifs_dump_heap(c, heap, cat);
    }
}

// Whether a LEB in a list category is on that list, or a heap entry in its
// slot.
static bool found_in_cat(ubifs_info* c, ubifs_lprops* lprops, int cat)
{
    // Category NONE has a container too, the uncat_list. A value the switch does not name is
    // turned into a heap index, so the caller must make sure that cat is a valid category.
    list_head* list = nullptr;
    switch (cat) {
    case LPROPS_CAT_EMPTY:
        list = &c->empty_list;
        break;
    case LPROPS_CAT_FREEABLE:
        list = &c->freeable_list;
        break;
    case LPROPS_CAT_FRDI_IDX:
        list = &c->frdi_idx_list;
        break;
    case LPROPS_CAT_NONE:
        list = &c->uncat_list;
        break;
    default: {
        ubifs_lpt_heap* heap = &c->lpt_heaps[cat - 1];
        // The range of hpos is tested before it is used as an index, so a stale hpos gives false
        // instead of a read beyond the entries in use.
        return lprops->hpos >= 0 && lprops->hpos < heap->cnt && heap->arr[lprops->hpos] == lprops;
    }
    }
    ubifs_lprops* lp;
    // The match is by address, so a different object for the same LEB does not count as found.
    list_for_each_entry(lp, list, list) if (lp == lprops) return true;
    return false;
}

// Checks the entries of the pnode in column col. The pnodes cover the main area in order, so each
// entry's LEB number follows from its place: with main_first 12 and a fanout of 4, entry 1 of
// column 3 must be LEB 12 + 3 * 4 + 1 = 25.
static int check_pnode_entries(ubifs_info* c, ubifs_pnode* pnode, int col)
{
    for (int j = 0; j < UBIFS_LPT_FANOUT; j++) {
        ubifs_lprops* lp = &pnode->lprops[j];
        int lnum = c->main_first + col * UBIFS_LPT_FANOUT + j;
        // The last pnode may have more slots than there are LEBs left. Those slots stand for no
        // LEB, so nothing in them is checked.
        if (lnum >= c->leb_cnt)
            break;
        if (lp->lnum != lnum) {
            ubifs_err(c, "bad LEB number %d expected %d", lp->lnum, lnum);
            return -EINVAL;
        }
        int cat = lp->flags & LPROPS_CAT_BITS;
        // A taken LEB must have no category, and it is not looked for on the uncat_list either,
        // hence the continue.
        if (lp->flags & LPROPS_TAKEN) {
            if (cat != LPROPS_CAT_NONE) {
                ubifs_err(c, "LEB %d taken but not uncat %d", lp->lnum, cat);
                return -EINVAL;
            }
            continue;
        }
        // Index and data LEBs share only the category NONE; each of the others belongs to one of
        // the two kinds.
        if (lp->flags & LPROPS_INDEX) {
            if (cat != LPROPS_CAT_NONE && cat != LPROPS_CAT_DIRTY_IDX && cat != LPROPS_CAT_FRDI_IDX) {
                ubifs_err(c, "LEB %d index but cat %d", lp->lnum, cat);
                return -EINVAL;
            }
        } else if (cat != LPROPS_CAT_NONE && cat != LPROPS_CAT_DIRTY && cat != LPROPS_CAT_FREE &&
                   cat != LPROPS_CAT_EMPTY && cat != LPROPS_CAT_FREEABLE) {
            ubifs_err(c, "LEB %d not index but cat %d", lp->lnum, cat);
            return -EINVAL;
        }
        // The range test must stand first, as found_in_cat would use an unknown category to index
        // the heaps.
        if (cat > LPROPS_CAT_FRDI_IDX || !found_in_cat(c, lp, cat)) {
            ubifs_err(c, "LEB %d cat %d not found in cat heap/list", lp->lnum, cat);
            return -EINVAL;
        }
        if ((cat == LPROPS_CAT_EMPTY && lp->free != c->leb_size) ||
            (cat == LPROPS_CAT_FREEABLE && lp->free + lp->dirty != c->leb_size)) {
            ubifs_err(c, "LEB %d cat %d free %d dirty %d", lp->lnum, cat, lp->free, lp->dirty);
            return -EINVAL;
        }
    }
    return 0;
}

// Walks down from cnode and checks that each node's number fits its place. row is the depth below
// the root and col the position within that row, so the walk starts with 0, 0. Branch i leads to
// column col * fanout + i: with a fanout of 4, branch 2 of column 3 is column 14.
int dbg_check_lpt_nodes(ubifs_info* c, ubifs_cnode* cnode, int row, int col)
{
    if (!dbg_is_chk_lprops(c))
        return 0;
    ubifs_assert(c, row >= 0);
    // A branch that is not in memory is no error, and nothing below it is checked. dbg_check_ltab
    // looks up every pnode beforehand so that the walk reaches them.
    if (!cnode)
        return 0;
    // The level tells which node type the cnode really heads: 0 is a pnode, and anything higher an
    // nnode with branches to follow.
    if (cnode->level) {
        auto* nnode = reinterpret_cast<ubifs_nnode*>(cnode);
        int num = ubifs_calc_nnode_num(row, col);
        if (cnode->num != num) {
            ubifs_err(c, "nnode num %d expected %d parent num %d iip %d", cnode->num, num,
                      cnode->parent ? cnode->parent->num : 0, cnode->iip);
            return -EINVAL;
        }
        for (int i = 0; i < UBIFS_LPT_FANOUT; i++) {
            int err = dbg_check_lpt_nodes(c, nnode->nbranch[i].cnode, row + 1, col * UBIFS_LPT_FANOUT + i);
            if (err)
                return err;
        }
        return 0;
    }
    auto* pnode = reinterpret_cast<ubifs_pnode*>(cnode);
    // A pnode's column is its number.
    if (cnode->num != col) {
        ubifs_err(c, "pnode num %d expected %d parent num %d iip %d", cnode->num, col,
                  cnode->parent ? cnode->parent->num : 0, cnode->iip);
        return -EINVAL;
    }
    return check_pnode_entries(c, pnode, col);
}

// Prints a line for each node, for padding and for the free tail of one LEB. buf must hold
// leb_size bytes. The dump stops at the first place it cannot parse, since without a node length
// there is no way to find the next node.
static void dump_lpt_leb(const ubifs_info* c, int lnum, u8* buf)
{
    pr_err("(pid %d) start dumping LEB %d\n", ubifs_pid(), lnum);
    if (ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1))
        return;
    int offs = 0;
    while (offs < c->leb_size) {
        int len = c->leb_size - offs;
        const u8* p = buf + offs;
        bool empty = true;
        // Erased flash reads as 0xff. This runs before the padding test, so when nothing follows
        // the last write, its padding is reported as part of the free space.
        for (int i = 0; i < len && empty; i++)
            empty = p[i] == 0xff;
        if (empty) {
            pr_err("LEB %d:%d, free %d bytes\n", lnum, offs, len);
            break;
        }
        // A node begins with its CRC and the type bits follow. addr and pos advance with each
        // unpack, so the fields have to be read in their stored order.
        const u8* addr = p + UBIFS_LPT_CRC_BYTES;
        int pos = 0;
        if (!lpt_is_a_node(c, p, len)) {
            // Padding of a finished write, to the next I/O unit.
            if (c->min_io_size > 1 && offs % c->min_io_size) {
                // With an I/O unit of 2048 and offs at 5000, the next unit starts at 6144 and the
                // padding is 1144 bytes.
                int pad = ubifs_align(offs, c->min_io_size) - offs;
                pr_err("LEB %d:%d, pad %d bytes\n", lnum, offs, pad);
                offs += pad;
                continue;
            }
            // At the very end of the LEB there may be no byte after the CRC to take a type from.
            // The length test avoids reading past the buffer, and -1 is printed instead.
            int type = len > UBIFS_LPT_CRC_BYTES ? int(ubifs_unpack_bits(c, &addr, &pos, UBIFS_LPT_TYPE_BITS)) : -1;
            ubifs_err(c, "LPT node type %d not recognized", type);
            break;
        }
        int type = int(ubifs_unpack_bits(c, &addr, &pos, UBIFS_LPT_TYPE_BITS));
        int node_len = lpt_node_len(c, type);
        // The number is read only with big_lpt. Without it the lines are printed with no number,
        // because num is then just 0.
        int num = c->big_lpt ? int(ubifs_unpack_bits(c, &addr, &pos, c->pcnt_bits)) : 0;
        switch (type) {
        case UBIFS_LPT_PNODE:
            if (c->big_lpt)
                pr_err("LEB %d:%d, pnode num %d\n", lnum, offs, num);
            else
                pr_err("LEB %d:%d, pnode\n", lnum, offs);
            break;
        case UBIFS_LPT_NNODE: {
            ubifs_nnode nnode{};
            int err = ubifs_unpack_nnode(c, p, &nnode);
            // The break leaves only the switch. offs still moves on by node_len, so the dump goes
            // on with the next node.
            if (err) {
                pr_err("failed to unpack_node, error %d\n", err);
                break;
            }
            // The line starts here, at error level; the branches follow.
            if (c->big_lpt)
                pr_err("LEB %d:%d, nnode num %d, ", lnum, offs, num);
            else
                pr_err("LEB %d:%d, nnode, ", lnum, offs);
            for (int i = 0; i < UBIFS_LPT_FANOUT; i++)
                pr_cont("%d:%d%s", nnode.nbranch[i].lnum, nnode.nbranch[i].offs,
                        i < UBIFS_LPT_FANOUT - 1 ? ", " : "\n");
            break;
        }
        case UBIFS_LPT_LTAB:
            pr_err("LEB %d:%d, ltab\n", lnum, offs);
            break;
        // Only the lsave is left here, because lpt_is_a_node accepts no type that lpt_node_len has
        // no length for.
        default:
            pr_err("LEB %d:%d, lsave len\n", lnum, offs);
            break;
        }
        offs += node_len;
    }
    pr_err("(pid %d) finish dumping LEB %d\n", ubifs_pid(), lnum);
}

// One buffer allocated here serves all the LEBs in turn. lpt_leb_buf is left alone, because
// write_cnodes may have nodes packed in it when dbg_chk_lpt_sz fails and asks for this dump.
void ubifs_dump_lpt_lebs(const ubifs_info* c)
{
    pr_err("(pid %d) start dumping all LPT LEBs\n", ubifs_pid());
    auto* buf = static_cast<u8*>(vmalloc(size_t(c->leb_size)));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory to dump LPT");
        return;
    }
    for (int i = 0; i < c->lpt_lebs; i++)
        dump_lpt_leb(c, i + c->lpt_first, buf);
    vfree(buf);
    pr_err("(pid %d) finish dumping all LPT LEBs\n", ubifs_pid());
}


// Whether the flash copy of an LPT node at lnum:offs counts as dirt: it is
// obsolete (nothing in the tree refers to this place), or the node that
// lives there is dirty in memory, or it is an ltab or lsave to be rewritten.
static bool nnode_refers(const ubifs_nnode* nnode, int lnum, int offs, bool* dirty)
{
    // Searches depth first for the branch that points to lnum:offs. *dirty is set only when one is
    // found, so the caller can tell an obsolete copy from a current one. Only nnodes in memory are
    // searched.
    for (const ubifs_nbranch& br : nnode->nbranch) {
        if (br.lnum == lnum && br.offs == offs) {
            // A child not in memory is still as on flash.
            *dirty = br.cnode && test_bit(DIRTY_CNODE, &br.cnode->flags);
            return true;
        }
        // Only nodes with a level above 0 are nnodes; a pnode has no branches to search.
        if (br.cnode && br.cnode->level && nnode_refers(reinterpret_cast<const ubifs_nnode*>(br.cnode), lnum, offs, dirty))
            return true;
    }
    return false;
}

// Follows the way dirt is booked: a node's length is charged to its LEB as soon as the node
// becomes dirty, although the old copy stays current until the next commit. A current copy
// therefore counts as dirt when its node is dirty in memory.
static bool node_is_dirt(const ubifs_info* c, int type, int lnum, int offs)
{
    switch (type) {
    case UBIFS_LPT_LTAB:
        return lnum != c->ltab_lnum || offs != c->ltab_offs || (c->lpt_dirty_flags & LPT_LTAB_DIRTY);
    case UBIFS_LPT_LSAVE:
        return lnum != c->lsave_lnum || offs != c->lsave_offs || (c->lpt_dirty_flags & LPT_LSAVE_DIRTY);
    default:
        if (!c->lpt_root)
            return false;
        // No branch points to the root. Its place is in lpt_lnum and lpt_offs, so it is compared
        // before the search.
        if (lnum == c->lpt_lnum && offs == c->lpt_offs)
            return test_bit(DIRTY_CNODE, &c->lpt_root->flags);
        bool dirty = false;
        if (nnode_refers(c->lpt_root, lnum, offs, &dirty))
            return dirty;
        return true;
    }
}

// Works out the free and dirty bytes of one LEB from its contents and compares them with its ltab
// entry. The loop steps over nodes and padding and ends at the first I/O unit boundary without a
// node, from where all bytes must be 0xff. In a LEB filled to its end len is 0 there, which asks
// for a free count of 0.
static int check_ltab_lnum(ubifs_info* c, int lnum, u8* buf)
{
    int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
    if (err)
        return err;
    const ubifs_lpt_lprops* lt = &c->ltab[lnum - c->lpt_first];
    int offs = 0, dirty = 0;
    for (;;) {
        int len = c->leb_size - offs;
        if (!lpt_is_a_node(c, buf + offs, len)) {
            // Padding counts as dirty, because layout_cnodes books it that way when it closes a
            // LEB.
            if (c->min_io_size > 1 && offs % c->min_io_size) {
                int pad = ubifs_align(offs, c->min_io_size) - offs;
                dirty += pad;
                offs += pad;
                continue;
            }
            for (int i = offs; i < c->leb_size; i++) {
                if (buf[i] != 0xff) {
                    ubifs_err(c, "invalid empty space in LEB %d at %d", lnum, i);
                    return -EINVAL;
                }
            }
            if (len != lt->free) {
                ubifs_err(c, "invalid free space in LEB %d (free %d, expected %d)", lnum, len, lt->free);
                return -EINVAL;
            }
            if (dirty != lt->dirty) {
                ubifs_err(c, "invalid dirty space in LEB %d (dirty %d, expected %d)", lnum, dirty, lt->dirty);
                return -EINVAL;
            }
            return 0;
        }
        const u8* addr = buf + offs + UBIFS_LPT_CRC_BYTES;
        int pos = 0;
        int type = int(ubifs_unpack_bits(c, &addr, &pos, UBIFS_LPT_TYPE_BITS));
        int node_len = lpt_node_len(c, type);
        // A clean node that is still in use adds to neither count, so free plus dirty falls short
        // of leb_size by the bytes in use.
        if (node_is_dirt(c, type, lnum, offs))
            dirty += node_len;
        offs += node_len;
    }
}

// Runs in three steps that depend on each other: bring all pnodes into memory, check the tree's
// numbering, then compare each LPT LEB with the ltab. ubifs_lpt_start_commit calls it with
// lp_mutex held and before the layout, which gives nodes new places that are not written yet.
int dbg_check_ltab(ubifs_info* c)
{
    if (!dbg_is_chk_lprops(c))
        return 0;
    // A last, partly filled pnode counts as well: 10 main LEBs with a fanout of 4 need 3 pnodes.
    int cnt = DIV_ROUND_UP(c->main_lebs, UBIFS_LPT_FANOUT);
    for (int i = 0; i < cnt; i++) {
        // The pnode itself is not used. The lookup is made so that it and its ancestors are in
        // memory, since node_is_dirt would take a node it cannot find in the tree for obsolete.
        ubifs_pnode* pnode = ubifs_pnode_lookup(c, i);
        if (IS_ERR(pnode))
            return int(PTR_ERR(pnode));
        __cond_resched();
    }
    int err = dbg_check_lpt_nodes(c, lpt_cnode(c->lpt_root), 0, 0);
    if (err)
        return err;
    auto* buf = static_cast<u8*>(vmalloc(size_t(c->leb_size)));
    if (!buf) {
        ubifs_err(c, "cannot allocate memory for ltab checking");
        // Being short of memory says nothing about the ltab, so the check is skipped and the
        // commit may go on.
        return 0;
    }
    for (int lnum = c->lpt_first; lnum <= c->lpt_last; lnum++) {
        err = check_ltab_lnum(c, lnum, buf);
        if (err) {
            ubifs_err(c, "failed at LEB %d", lnum);
            break;
        }
    }
    vfree(buf);
    return err;
}

// A commit may have to write the whole tree, so there must be room for lpt_sz bytes without
// reclaiming anything first. With a leb_size of 131072, a head at 98304 and two free LEBs, that
// room is 32768 + 2 * 131072 = 294912 bytes.
int dbg_chk_lpt_free_spc(ubifs_info* c)
{
    if (!dbg_is_chk_lprops(c))
        return 0;
    long long free = 0;
    for (int i = 0; i < c->lpt_lebs; i++) {
        // A tgc LEB is entered as free but still has its old contents, and a cmt LEB is already
        // promised to the layout. Neither offers room now.
        if (c->ltab[i].tgc || c->ltab[i].cmt)
            continue;
        if (i + c->lpt_first == c->nhead_lnum)
            free += c->leb_size - c->nhead_offs;
        else if (c->ltab[i].free == c->leb_size)
            free += c->leb_size;
    }
    if (free < c->lpt_sz) {
        ubifs_err(c, "LPT space error: free %lld lpt_sz %lld", free, c->lpt_sz);
        ubifs_dump_lpt_info(c);
        ubifs_dump_lpt_lebs(c);
        dump_stack();
        return -EINVAL;
    }
    return 0;
}

// Keeps an account of the bytes an LPT commit places. Action 0 opens it, 1 adds a node or table, 2
// closes a LEB with len bytes left over, 4 adds the final padding and 3 settles, with len as the
// new head offset. layout_cnodes goes through it first, then write_cnodes without action 0, and
// the second settling is compared with the first.
int dbg_chk_lpt_sz(ubifs_info* c, int action, int len)
{
    if (!dbg_is_chk_lprops(c))
        return 0;
    debug_info* d = c->dbg;
    int err = 0;
    switch (action) {
    case 0:
        d->chk_lpt_sz = 0;
        // A zero here means that no layout is recorded yet, which turns off the two comparisons
        // with it when the layout itself settles.
        d->chk_lpt_sz2 = 0;
        d->chk_lpt_wastage = 0;
        d->chk_lpt_lebs = 0;
        if (c->dirty_pn_cnt > c->pnode_cnt) {
            ubifs_err(c, "dirty pnodes %d exceed max %d", c->dirty_pn_cnt, c->pnode_cnt);
            err = -EINVAL;
        }
        if (c->dirty_nn_cnt > c->nnode_cnt) {
            ubifs_err(c, "dirty nnodes %d exceed max %d", c->dirty_nn_cnt, c->nnode_cnt);
            err = -EINVAL;
        }
        return err;
    case 1:
        d->chk_lpt_sz += len;
        return 0;
    case 2:
        d->chk_lpt_sz += len;
        d->chk_lpt_wastage += len;
        d->chk_lpt_lebs += 1;
        return 0;
    case 4:
        d->chk_lpt_sz += len;
        d->chk_lpt_wastage += len;
        return 0;
    case 3: {
        // nhead_offs must still be the old head. With a leb_size of 131072, an old head at 98304,
        // one change of LEB and a new head at 40960, the space used is 131072 + 40960 - 98304 =
        // 73728, which is 32768 in the old LEB and 40960 in the new one.
        long long used = (long long)c->leb_size * d->chk_lpt_lebs + len - c->nhead_offs;
        if (d->chk_lpt_sz != used) {
            ubifs_err(c, "LPT wrote %lld but space used was %lld", d->chk_lpt_sz, used);
            err = -EINVAL;
        }
        if (d->chk_lpt_sz > c->lpt_sz) {
            ubifs_err(c, "LPT wrote %lld but lpt_sz is %lld", d->chk_lpt_sz, c->lpt_sz);
            err = -EINVAL;
        }
        // The layout recorded what the write must place.
        if (d->chk_lpt_sz2 && d->chk_lpt_sz != d->chk_lpt_sz2) {
            ubifs_err(c, "LPT layout size %lld but wrote %lld", d->chk_lpt_sz2, d->chk_lpt_sz);
            err = -EINVAL;
        }
        if (d->chk_lpt_sz2 && d->new_nhead_offs != len) {
            ubifs_err(c, "LPT new nhead offs: expected %d was %d", d->new_nhead_offs, len);
            err = -EINVAL;
        }
        // Each node and table is placed at most once in a commit, so without the waste the total
        // cannot exceed one copy of everything.
        long long tree = (long long)c->pnode_cnt * c->pnode_sz + (long long)c->nnode_cnt * c->nnode_sz + c->ltab_sz;
        if (c->big_lpt)
            tree += c->lsave_sz;
        if (d->chk_lpt_sz - d->chk_lpt_wastage > tree) {
            ubifs_err(c, "LPT chk_lpt_sz %lld + waste %lld exceeds %lld", d->chk_lpt_sz, d->chk_lpt_wastage, tree);
            err = -EINVAL;
        }
        if (err) {
            ubifs_dump_lpt_info(c);
            ubifs_dump_lpt_lebs(c);
            dump_stack();
        }
        // Kept for the write, which must arrive at the same size and head offset. The other
        // counters are cleared here because the write does not open with action 0.
        d->chk_lpt_sz2 = d->chk_lpt_sz;
        d->new_nhead_offs = len;
        d->chk_lpt_sz = 0;
        d->chk_lpt_wastage = 0;
        d->chk_lpt_lebs = 0;
        return err;
    }
    default:
        return -EINVAL;
    }
}

namespace {

// The recount of dbg_check_lprops: the statistics summed over the LEBs and
// a buffer of one LEB for the scans.
struct lprops_recount {
    ubifs_lp_stats lst;
    void* buf;
};

// The contribution of a LEB whose free plus dirty space is spc, when it
// holds data.
void add_data_space(const ubifs_info* c, ubifs_lp_stats* lst, int spc)
{
    // Space below the dead_wm limit counts as dead in full. From the limit upwards only the part
    // that ubifs_calc_dark works out is added, as dark space.
    if (spc < c->dead_wm)
        lst->total_dead += spc;
    else
        lst->total_dark += ubifs_calc_dark(c, spc);
}

// Whether a LEB the tree holds is in the container of its category.
int check_lprops_container(ubifs_info* c, const ubifs_lprops* lp, int cat)
{
    // found_in_cat has to succeed before the right-hand side uses hpos as an index, as it is what
    // checks the range of hpos.
    if (found_in_cat(c, const_cast<ubifs_lprops*>(lp), cat) &&
        (cat == LPROPS_CAT_EMPTY || cat == LPROPS_CAT_FREEABLE || cat == LPROPS_CAT_FRDI_IDX ||
         cat == LPROPS_CAT_NONE || c->lpt_heaps[cat - 1].arr[lp->hpos]->lnum == lp->lnum))
        return 0;
    if (cat == LPROPS_CAT_EMPTY || cat == LPROPS_CAT_FREEABLE || cat == LPROPS_CAT_FRDI_IDX || cat == LPROPS_CAT_NONE)
        ubifs_err(c, "bad LPT list (category %d)", cat);
    else
        ubifs_err(c, "bad LPT heap (category %d)", cat);
    return -EINVAL;
}

// Scans one LEB and works out its free and dirty space from the nodes the
// index still refers to. 0 or an error; *is_idx is 1 for index nodes, 0
// for others, -1 for a LEB without nodes.
int recount_leb(ubifs_info* c, int lnum, void* buf, int* free, int* dirty, int* is_idx)
{
    // Once the scan has succeeded, sleb must be released on every way out. That is why the errors
    // below break out of the loop towards ubifs_scan_destroy instead of returning.
    scan_leb* sleb = ubifs_scan(c, lnum, 0, buf, 0);
    if (IS_ERR(sleb)) {
        int err = int(PTR_ERR(sleb));
        if (err == -EUCLEAN) {
            ubifs_dump_lprops(c);
            ubifs_dump_budg(c, &c->bi);
        }
        return err;
    }
    int used = 0, err = 0;
    *is_idx = -1;
    scan_node* snod;
    list_for_each_entry(snod, &sleb->nodes, list)
    {
        __cond_resched();
        // The first node settles which kind of LEB this is for the nodes after it.
        if (*is_idx == -1)
            *is_idx = snod->type == UBIFS_IDX_NODE;
        if (*is_idx && snod->type != UBIFS_IDX_NODE) {
            ubifs_err(c, "indexing node in data LEB %d:%d", lnum, snod->offs);
            err = -EINVAL;
            break;
        }
        int level = 0;
        if (snod->type == UBIFS_IDX_NODE) {
            const auto* idx = static_cast<const ubifs_idx_node*>(snod->node);
            // The key of an index node is taken from its first branch, and the lookup in the index
            // needs its level too. Other nodes keep level 0.
            key_read(c, idx->branches + offsetof(ubifs_branch, key), &snod->key);
            level = le16_to_cpu(idx->level);
        }
        int found = ubifs_tnc_has_node(c, &snod->key, level, lnum, snod->offs, *is_idx);
        if (found < 0) {
            err = found;
            break;
        }
        // Nodes start at multiples of 8 bytes, so a node of 41 bytes uses up 48. One that the
        // index no longer refers to is left out and so ends up as dirty space.
        if (found)
            used += ubifs_align(snod->len, 8);
    }
    // Everything behind the last node is free, and whatever is in front of that but not in use is
    // dirty. With a leb_size of 131072, an end point of 40960 and 30000 bytes in use, 90112 bytes
    // are free and 10960 dirty.
    if (!err) {
        *free = c->leb_size - sleb->endpt;
        *dirty = sleb->endpt - used;
        if (*free > c->leb_size || *free < 0 || *dirty > c->leb_size || *dirty < 0) {
            ubifs_err(c, "bad calculated accounting for LEB %d: free %d, dirty %d", lnum, *free, *dirty);
            err = -EINVAL;
        }
    }
    ubifs_scan_destroy(sleb);
    return err;
}

// Checks one LEB for dbg_check_lprops and adds it to the sums if it passes: first its category,
// then its container, then its space against the flash. in_tree tells whether lp is the tree's own
// object. The container test compares addresses and so makes sense only then.
int recount_cb(ubifs_info* c, const ubifs_lprops* lp, int in_tree, void* arg)
{
    auto* data = static_cast<lprops_recount*>(arg);
    ubifs_lp_stats* lst = &data->lst;
    int cat = lp->flags & LPROPS_CAT_BITS;

    // A LEB of any kind may be without a category, but a category it does have must be the one its
    // space and flags lead to.
    if (cat != LPROPS_CAT_NONE) {
        int want = ubifs_categorize_lprops(c, lp);
        if (cat != want) {
            ubifs_err(c, "bad LEB category %d expected %d", cat, want);
            return -EINVAL;
        }
    }
    if (in_tree) {
        int err = check_lprops_container(c, lp, cat);
        if (err)
            return err;
    }

    // Entirely free and freeable data LEBs are taken as they are.
    if (lp->free == c->leb_size) {
        lst->empty_lebs += 1;
        lst->total_free += c->leb_size;
        lst->total_dark += ubifs_calc_dark(c, c->leb_size);
        return LPT_SCAN_CONTINUE;
    }
    if (lp->free + lp->dirty == c->leb_size && !(lp->flags & LPROPS_INDEX)) {
        lst->total_free += lp->free;
        lst->total_dirty += lp->dirty;
        lst->total_dark += ubifs_calc_dark(c, c->leb_size);
        return LPT_SCAN_CONTINUE;
    }

    int lnum = lp->lnum, free = 0, dirty = 0, is_idx = -1;
    int err = recount_leb(c, lnum, data->buf, &free, &dirty, &is_idx);
    if (err)
        return err;
    // A LEB without nodes holds what its flags say.
    if (is_idx == -1)
        is_idx = (lp->flags & LPROPS_INDEX) ? 1 : 0;

    // An empty or freeable LEB may still hold index nodes of a commit an
    // unclean unmount interrupted, or nothing at all, or old data not yet
    // unmapped.
    if (lp->free + lp->dirty == c->leb_size && free + dirty == c->leb_size &&
        ((is_idx && !(lp->flags & LPROPS_INDEX)) || (!is_idx && free == c->leb_size) || lp->free == c->leb_size)) {
        free = lp->free;
        dirty = lp->dirty;
        is_idx = 0;
    }
    // Outside the index head, an index LEB's split between free and dirty
    // space is not exact on flash: only their sum is compared.
    if (is_idx && lp->free + lp->dirty == free + dirty && lnum != c->ihead_lnum) {
        free = lp->free;
        dirty = lp->dirty;
    }

    bool bad = lp->free != free || lp->dirty != dirty;
    if (!bad && is_idx && !(lp->flags & LPROPS_INDEX)) {
        if (free == c->leb_size) {
            is_idx = 0;
        } else {
            ubifs_err(c, "indexing node without indexing flag");
            bad = true;
        }
    }
    if (!bad && !is_idx && (lp->flags & LPROPS_INDEX)) {
        ubifs_err(c, "data node with indexing flag");
        bad = true;
    }
    if (bad) {
        ubifs_err(c, "bad accounting of LEB %d: free %d, dirty %d flags %#x, should be free %d, dirty %d", lnum,
                  lp->free, lp->dirty, unsigned(lp->flags), free, dirty);
        ubifs_dump_leb(c, lnum);
        return -EINVAL;
    }

    if (free == c->leb_size)
        lst->empty_lebs += 1;
    if (is_idx)
        lst->idx_lebs += 1;
    // The used, dead and dark sums cover data LEBs only, while the free and dirty sums below take
    // in index LEBs too.
    if (!(lp->flags & LPROPS_INDEX)) {
        lst->total_used += c->leb_size - free - dirty;
        add_data_space(c, lst, free + dirty);
    }
    lst->total_free += free;
    lst->total_dirty += dirty;
    return LPT_SCAN_CONTINUE;
}

}  // namespace

// Recounts the main area from the nodes on flash, compares the sums with c->lst and ends with
// dbg_check_cats. This is slow: unless a LEB is wholly free or a freeable data LEB, it is scanned
// and each of its nodes looked up in the index.
int dbg_check_lprops(ubifs_info* c)
{
    if (!dbg_is_chk_lprops(c))
        return 0;

    // What the write-buffers hold must be on the flash for the recount.
    for (int i = 0; c->jheads && i < c->jhead_cnt; i++) {
        int err = ubifs_wbuf_sync(&c->jheads[i].wbuf);
        if (err)
            return err;
    }

    lprops_recount data{};
    data.buf = vmalloc(size_t(c->leb_size));
    if (!data.buf)
        return -ENOMEM;
    int err = ubifs_lpt_scan_nolock(c, c->main_first, c->leb_cnt - 1, recount_cb, &data);
    vfree(data.buf);
    // recount_cb asks to continue after every LEB that passes and never reports one as found, so
    // running out of LEBs with -ENOSPC is the normal end of the scan.
    if (err && err != -ENOSPC)
        return err;

    const ubifs_lp_stats& got = data.lst;
    const ubifs_lp_stats& lst = c->lst;
    if (got.empty_lebs != lst.empty_lebs || got.idx_lebs != lst.idx_lebs || got.total_free != lst.total_free ||
        got.total_dirty != lst.total_dirty || got.total_used != lst.total_used) {
        ubifs_err(c, "bad overall accounting");
        ubifs_err(c, "calculated: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
                  got.empty_lebs, got.idx_lebs, got.total_free, got.total_dirty, got.total_used);
        ubifs_err(c, "read from lprops: empty_lebs %d, idx_lebs %d, total_free %lld, total_dirty %lld, total_used %lld",
                  lst.empty_lebs, lst.idx_lebs, lst.total_free, lst.total_dirty, lst.total_used);
        return -EINVAL;
    }
    if (got.total_dead != lst.total_dead || got.total_dark != lst.total_dark) {
        ubifs_err(c, "bad dead/dark space accounting");
        ubifs_err(c, "calculated: total_dead %lld, total_dark %lld", got.total_dead, got.total_dark);
        ubifs_err(c, "read from lprops: total_dead %lld, total_dark %lld", lst.total_dead, lst.total_dark);
        return -EINVAL;
    }
    return dbg_check_cats(c);
}

}  // namespace orvek
