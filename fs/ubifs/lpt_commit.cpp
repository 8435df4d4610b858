// The LPT commit: the dirty nodes of the tree in memory laid out in the LPT
// area's free space at commit start and frozen, written at commit end with
// a new ltab (and lsave); the LPT area's own garbage collection, trivial
// (LEBs whose contents are all obsolete) and by moving the live nodes out
// of the dirtiest LEB.
#include <initializer_list>

#include <orvek/crc.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/random.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>

#include "debug.h"
#include "flash.h"
#include "lpt.h"
#include "ubifs_info.h"

namespace orvek {

// Whether the LPT area has no more than twice the tree's size free.
static bool need_write_all(const ubifs_info* c)
{
    // An LPT LEB that holds nothing but dirt counts as room here, as lpt_tgc_start can reclaim it.
    // With a leb_size of 131072, a head at 98304 and one such LEB, free is 163840, so the answer
    // is true for an lpt_sz of 81920 or more.
    long long free = 0;
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (i + c->lpt_first == c->nhead_lnum)
            free += c->leb_size - c->nhead_offs;
        else if (c->ltab[i].free == c->leb_size || c->ltab[i].free + c->ltab[i].dirty == c->leb_size)
            free += c->leb_size;
    }
    return free <= c->lpt_sz * 2;
}

// LEBs whose contents are all obsolete are free after this commit; until
// then they are not used.
static void lpt_tgc_start(ubifs_info* c)
{
    // The head LEB is left out even when it is all dirt, because the coming layout goes on writing
    // there. The others are entered as free at once, so the ltab written by this commit already
    // says so, while the tgc mark keeps alloc_lpt_leb away from them until ubifs_lpt_post_commit
    // has unmapped them.
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (i + c->lpt_first == c->nhead_lnum)
            continue;
        if (c->ltab[i].dirty > 0 && c->ltab[i].free + c->ltab[i].dirty == c->leb_size) {
            c->ltab[i].tgc = 1;
            c->ltab[i].free = c->leb_size;
            c->ltab[i].dirty = 0;
        }
    }
}

// free replaces the old value, but dirty is added to it: the LEB may already hold obsolete nodes
// whose bytes must stay counted.
static void upd_ltab(ubifs_info* c, int lnum, int free, int dirty)
{
    ubifs_assert(c, lnum >= c->lpt_first && lnum <= c->lpt_last);
    c->ltab[lnum - c->lpt_first].free = free;
    c->ltab[lnum - c->lpt_first].dirty += dirty;
}

// The next entirely free LPT LEB after *lnum, wrapping, for this commit.
static int alloc_lpt_leb(ubifs_info* c, int* lnum)
{
    // The search starts behind *lnum and comes to *lnum itself last. With LPT LEBs 7 to 10 and
    // *lnum at 9 the order is 10, 7, 8, 9. On failure *lnum is unchanged, so the caller can still
    // report where it stood.
    int n = *lnum - c->lpt_first + 1;
    for (int k = 0; k < c->lpt_lebs; k++) {
        int i = (n + k) % c->lpt_lebs;
        if (c->ltab[i].tgc || c->ltab[i].cmt)
            continue;
        if (c->ltab[i].free == c->leb_size) {
            c->ltab[i].cmt = 1;
            *lnum = i + c->lpt_first;
            return 0;
        }
    }
    return -ENOSPC;
}

// The next LEB the layout allocated, as the write reaches it.
static int realloc_lpt_leb(ubifs_info* c, int* lnum)
{
    // Starting from the same head and going round in the same order as alloc_lpt_leb, this meets
    // the marked LEBs in the order in which they were allocated. Clearing cmt as each is reached
    // keeps it from being handed out twice.
    int n = *lnum - c->lpt_first + 1;
    for (int k = 0; k < c->lpt_lebs; k++) {
        int i = (n + k) % c->lpt_lebs;
        if (c->ltab[i].cmt) {
            c->ltab[i].cmt = 0;
            *lnum = i + c->lpt_first;
            return 0;
        }
    }
    return -ENOSPC;
}

static int node_len_of(const ubifs_info* c, const ubifs_cnode* cnode)
{
    return cnode->level ? c->nnode_sz : c->pnode_sz;
}

// what stands directly before the word "at" in the message, so it is either empty or ends with a
// space.
static void out_of_space(ubifs_info* c, const char* what, int lnum, int offs, int len, int done_ltab, int done_lsave)
{
    ubifs_err(c, "LPT out of space %sat LEB %d:%d needing %d, done_ltab %d, done_lsave %d", what, lnum, offs, len,
              done_ltab, done_lsave);
    ubifs_dump_lpt_info(c);
    ubifs_dump_lpt_lebs(c);
    dump_stack();
}

// Decides where every node of the commit list, the lsave and the ltab go.
static int layout_cnodes(ubifs_info* c)
{
    // Only assigns places and books the space; nothing is written yet. write_cnodes later repeats
    // the same decisions in the same order, and the two must be changed together, or nodes would
    // land elsewhere than their parents say.
    int lnum = c->nhead_lnum, offs = c->nhead_offs, len = 0, alen, err;
    int done_lsave = !c->big_lpt, done_ltab = 0;

    err = dbg_chk_lpt_sz(c, 0, 0);
    if (err)
        return err;
    // Each table is tried at the head by itself, so the ltab may fit there although the lsave did
    // not.
    if (!done_lsave && offs + c->lsave_sz <= c->leb_size) {
        done_lsave = 1;
        c->lsave_lnum = lnum;
        c->lsave_offs = offs;
        offs += c->lsave_sz;
        dbg_chk_lpt_sz(c, 1, c->lsave_sz);
    }
    if (offs + c->ltab_sz <= c->leb_size) {
        done_ltab = 1;
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        offs += c->ltab_sz;
        dbg_chk_lpt_sz(c, 1, c->ltab_sz);
    }

    // The list must not be empty, since the loop body runs before the first test. It is circular
    // and ends on coming back to its first node.
    ubifs_cnode* cnode = c->lpt_commit_list;
    do {
        if (cnode->level) {
            len = c->nnode_sz;
            // The node has its place in this commit from here on, so it no longer counts as
            // waiting for one. The counts have matched the length of the list up to now, as
            // get_cnodes_to_commit asserts.
            c->dirty_nn_cnt -= 1;
        } else {
            len = c->pnode_sz;
            c->dirty_pn_cnt -= 1;
        }
        // Closes the current LEB and opens the next one. A pending table is put first in the new
        // LEB, and the continue then tests again whether the node still fits behind it. With no
        // table pending, the node goes to the start of the empty LEB.
        while (offs + len > c->leb_size) {
            alen = ubifs_align(offs, c->min_io_size);
            // With a leb_size of 131072, an I/O unit of 2048 and offs at 100100, alen is 100352.
            // The LEB keeps 30720 bytes as free and gains 252 bytes of dirt for the padding.
            upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
            dbg_chk_lpt_sz(c, 2, c->leb_size - offs);
            err = alloc_lpt_leb(c, &lnum);
            if (err)
                goto no_space;
            offs = 0;
            // The lsave and ltab that did not fit at the head go first.
            if (!done_lsave) {
                done_lsave = 1;
                c->lsave_lnum = lnum;
                c->lsave_offs = offs;
                offs += c->lsave_sz;
                dbg_chk_lpt_sz(c, 1, c->lsave_sz);
                continue;
            }
            if (!done_ltab) {
                done_ltab = 1;
                c->ltab_lnum = lnum;
                c->ltab_offs = offs;
                offs += c->ltab_sz;
                dbg_chk_lpt_sz(c, 1, c->ltab_sz);
                continue;
            }
            break;
        }
        // A node's place is recorded in its parent's branch, so the parent has to be written in
        // this commit too. For the root, which has no parent, it is kept in c.
        if (cnode->parent) {
            cnode->parent->nbranch[cnode->iip].lnum = lnum;
            cnode->parent->nbranch[cnode->iip].offs = offs;
        } else {
            c->lpt_lnum = lnum;
            c->lpt_offs = offs;
        }
        offs += len;
        dbg_chk_lpt_sz(c, 1, len);
        cnode = cnode->cnext;
    } while (cnode && cnode != c->lpt_commit_list);

    // Reached with a table still pending when it did not fit at the head and no later change of
    // LEB has placed it.
    if (!done_lsave) {
        if (offs + c->lsave_sz > c->leb_size) {
            alen = ubifs_align(offs, c->min_io_size);
            upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
            dbg_chk_lpt_sz(c, 2, c->leb_size - offs);
            len = c->lsave_sz;
            err = alloc_lpt_leb(c, &lnum);
            if (err)
                goto no_space;
            offs = 0;
        }
        done_lsave = 1;
        c->lsave_lnum = lnum;
        c->lsave_offs = offs;
        offs += c->lsave_sz;
        dbg_chk_lpt_sz(c, 1, c->lsave_sz);
    }
    if (!done_ltab) {
        if (offs + c->ltab_sz > c->leb_size) {
            alen = ubifs_align(offs, c->min_io_size);
            upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
            dbg_chk_lpt_sz(c, 2, c->leb_size - offs);
            len = c->ltab_sz;
            err = alloc_lpt_leb(c, &lnum);
            if (err)
                goto no_space;
            offs = 0;
        }
        done_ltab = 1;
        c->ltab_lnum = lnum;
        c->ltab_offs = offs;
        offs += c->ltab_sz;
        dbg_chk_lpt_sz(c, 1, c->ltab_sz);
    }
    // The next commit continues at an I/O unit boundary, so the rest of the last unit is charged
    // as dirt.
    alen = ubifs_align(offs, c->min_io_size);
    upd_ltab(c, lnum, c->leb_size - alen, alen - offs);
    dbg_chk_lpt_sz(c, 4, alen - offs);
    return dbg_chk_lpt_sz(c, 3, alen);

// len holds the size of the node or table that found no room, which is why the table steps above
// set it before they allocate.
no_space:
    out_of_space(c, "", lnum, offs, len, done_ltab, done_lsave);
    return err;
}

namespace {

// The end step's writer: packs nodes into the LEB buffer and writes what
// was packed since `from` when a LEB is finished.
struct lpt_writer {
    ubifs_info* c;
    u8* buf;
    int lnum;
    int offs;
    // The buffer is indexed by offset in the LEB, so buf + from goes to flash offset from. This
    // offset has to lie on an I/O unit boundary, as the start of a write.
    int from;

    // Pads the last I/O unit with 0xff and writes it all at once. When nothing was packed, as with
    // a head at the very end of its LEB, no write is made. from stays where it is, so a second
    // call would write the same range again.
    int flush()
    {
        int wlen = offs - from;
        if (!wlen)
            return 0;
        int alen = ubifs_align(wlen, c->min_io_size);
        memset(buf + offs, 0xff, size_t(alen - wlen));
        return ubifs_leb_write(c, lnum, buf + from, from, alen);
    }
    // The full LEB must be written before lnum changes, because the buffer is then reused from its
    // start for the next LEB.
    int next_leb(int len, int done_ltab, int done_lsave)
    {
        int err = flush();
        if (err)
            return err;
        dbg_chk_lpt_sz(c, 2, c->leb_size - offs);
        err = realloc_lpt_leb(c, &lnum);
        if (err) {
            out_of_space(c, "mismatch ", lnum, offs, len, done_ltab, done_lsave);
            return err;
        }
        offs = from = 0;
        // Unmapping drops whatever the LEB held before, so the coming write starts on erased
        // flash.
        return ubifs_leb_unmap(c, lnum);
    }
};

}  // namespace

// Packs and writes what layout_cnodes placed, taking the same turns so that each node lands where
// its parent already says it is. It runs without lp_mutex and relies on the COW_CNODE marks and on
// ltab_copy for contents that do not change meanwhile.
static int write_cnodes(ubifs_info* c)
{
    auto* buf = static_cast<u8*>(c->lpt_leb_buf);
    lpt_writer w{c, buf, c->nhead_lnum, c->nhead_offs, c->nhead_offs};
    int done_lsave = !c->big_lpt, done_ltab = 0, err;

    // A head at offset 0 has nothing before it worth keeping, so the LEB is cleared here. The LEBs
    // after it are cleared by next_leb.
    if (!w.offs) {
        err = ubifs_leb_unmap(c, w.lnum);
        if (err)
            return err;
    }
    if (!done_lsave && w.offs + c->lsave_sz <= c->leb_size) {
        done_lsave = 1;
        ubifs_pack_lsave(c, buf + w.offs, c->lsave);
        w.offs += c->lsave_sz;
        dbg_chk_lpt_sz(c, 1, c->lsave_sz);
    }
    if (w.offs + c->ltab_sz <= c->leb_size) {
        done_ltab = 1;
        // The copy made at commit start is packed, since c->ltab may already have changed again by
        // now.
        ubifs_pack_ltab(c, buf + w.offs, c->ltab_copy);
        w.offs += c->ltab_sz;
        dbg_chk_lpt_sz(c, 1, c->ltab_sz);
    }

    ubifs_cnode* cnode = c->lpt_commit_list;
    for (;;) {
        int len = node_len_of(c, cnode);
        while (w.offs + len > c->leb_size) {
            err = w.next_leb(len, done_ltab, done_lsave);
            if (err)
                return err;
            if (!done_lsave) {
                done_lsave = 1;
                ubifs_pack_lsave(c, buf + w.offs, c->lsave);
                w.offs += c->lsave_sz;
                dbg_chk_lpt_sz(c, 1, c->lsave_sz);
                continue;
            }
            if (!done_ltab) {
                done_ltab = 1;
                ubifs_pack_ltab(c, buf + w.offs, c->ltab_copy);
                w.offs += c->ltab_sz;
                dbg_chk_lpt_sz(c, 1, c->ltab_sz);
                continue;
            }
            break;
        }
        if (cnode->level)
            ubifs_pack_nnode(c, buf + w.offs, reinterpret_cast<ubifs_nnode*>(cnode));
        else
            ubifs_pack_pnode(c, buf + w.offs, reinterpret_cast<ubifs_pnode*>(cnode));
        // The dirty mark goes first: a change after this point must make
        // the node dirty again, and is then no longer copied.
        clear_bit(DIRTY_CNODE, &cnode->flags);
        // Without the barrier another CPU could see COW_CNODE cleared while DIRTY_CNODE still
        // looked set. It would then change the node in place, believe it already dirty, and the
        // change would miss the next commit.
        smp_mb();
        clear_bit(COW_CNODE, &cnode->flags);
        w.offs += len;
        dbg_chk_lpt_sz(c, 1, len);
        cnode = cnode->cnext;
        if (!cnode || cnode == c->lpt_commit_list)
            break;
    }

    if (!done_lsave) {
        if (w.offs + c->lsave_sz > c->leb_size) {
            err = w.next_leb(c->lsave_sz, done_ltab, done_lsave);
            if (err)
                return err;
        }
        done_lsave = 1;
        ubifs_pack_lsave(c, buf + w.offs, c->lsave);
        w.offs += c->lsave_sz;
        dbg_chk_lpt_sz(c, 1, c->lsave_sz);
    }
    if (!done_ltab) {
        if (w.offs + c->ltab_sz > c->leb_size) {
            err = w.next_leb(c->ltab_sz, done_ltab, done_lsave);
            if (err)
                return err;
        }
        done_ltab = 1;
        ubifs_pack_ltab(c, buf + w.offs, c->ltab_copy);
        w.offs += c->ltab_sz;
        dbg_chk_lpt_sz(c, 1, c->ltab_sz);
    }
    err = w.flush();
    if (err)
        return err;
    // flush has not moved from, so the length of the last write can still be worked out for the
    // account.
    int wlen = w.offs - w.from;
    dbg_chk_lpt_sz(c, 4, ubifs_align(wlen, c->min_io_size) - wlen);
    // The account has to be settled before the head moves, because action 3 measures the used
    // space from the old nhead_offs.
    err = dbg_chk_lpt_sz(c, 3, ubifs_align(w.offs, c->min_io_size));
    c->nhead_lnum = w.lnum;
    c->nhead_offs = ubifs_align(w.offs, c->min_io_size);
    return err;
}

// ---- the commit list ---------------------------------------------------------------

// The first dirty node in post-order below nnode: down the first dirty
// child at each level.
static ubifs_cnode* first_dirty_cnode(ubifs_nnode* nnode)
{
    // nnode itself is expected to be dirty, because it is returned when none of its children in
    // memory is. A dirty pnode ends the descent at once, as there is nothing below it.
    for (;;) {
        bool down = false;
        for (ubifs_nbranch& br : nnode->nbranch) {
            ubifs_cnode* cnode = br.cnode;
            if (cnode && test_bit(DIRTY_CNODE, &cnode->flags)) {
                if (cnode->level == 0)
                    return cnode;
                nnode = reinterpret_cast<ubifs_nnode*>(cnode);
                down = true;
                break;
            }
        }
        if (!down)
            return lpt_cnode(nnode);
    }
}

// Goes to the next dirty sibling, or down to the first dirty node below it, and up to the parent
// when no sibling is left. With the pnodes at iip 0 and 2 dirty, the order is 0, 2, parent.
// Returning the parent untested relies on a dirty node having only dirty ancestors.
static ubifs_cnode* next_dirty_cnode(ubifs_cnode* cnode)
{
    ubifs_nnode* nnode = cnode->parent;
    if (!nnode)
        return nullptr;
    for (int i = cnode->iip + 1; i < UBIFS_LPT_FANOUT; i++) {
        ubifs_cnode* sib = nnode->nbranch[i].cnode;
        if (sib && test_bit(DIRTY_CNODE, &sib->flags)) {
            if (sib->level == 0)
                return sib;
            return first_dirty_cnode(reinterpret_cast<ubifs_nnode*>(sib));
        }
    }
    return lpt_cnode(nnode);
}

// Links the dirty nodes into a ring through cnext, children before their parents, and returns how
// many there are. COW_CNODE freezes each of them: a change from here on must go to a copy, so that
// the write sees the state at commit start.
static int get_cnodes_to_commit(ubifs_info* c)
{
    ubifs_nnode* root = c->lpt_root;
    if (!root || !test_bit(DIRTY_CNODE, &root->flags))
        return 0;
    ubifs_cnode* first = first_dirty_cnode(root);
    c->lpt_commit_list = first;
    int cnt = 1;
    for (ubifs_cnode* cnode = first;;) {
        ubifs_assert(c, !test_bit(COW_CNODE, &cnode->flags));
        __set_bit(COW_CNODE, &cnode->flags);
        ubifs_cnode* next = next_dirty_cnode(cnode);
        if (!next) {
            cnode->cnext = first;
            break;
        }
        cnode->cnext = next;
        cnode = next;
        cnt += 1;
    }
    // One dirty pnode below three levels of nnodes gives a list of 4 nodes. A mismatch means that
    // a node was marked dirty without being counted, or that a dirty node has a clean ancestor.
    ubifs_assert(c, cnt == c->dirty_nn_cnt + c->dirty_pn_cnt);
    return cnt;
}

// Makes every pnode that has a place on flash dirty, with its ancestors.
static int make_tree_dirty(ubifs_info* c)
{
    // The lookup also brings in pnodes that are not in memory yet. Once their copies on flash are
    // obsolete, the LEBs they leave can turn into nothing but dirt.
    for (int i = 0; i < c->pnode_cnt; i++) {
        ubifs_pnode* pnode = ubifs_pnode_lookup(c, i);
        if (IS_ERR(pnode))
            return int(PTR_ERR(pnode));
        if (pnode->parent->nbranch[pnode->iip].lnum)
            ubifs_make_pnode_dirty(c, pnode);
    }
    return 0;
}

// Calls fn for each LEB of the categories, in the order the lsave takes
// them: the empty, freeable and freeable-index lists, then the dirty-index,
// dirty and free heaps; stops when fn returns false.
template <typename Fn>
static void for_each_lsave_candidate(ubifs_info* c, Fn&& fn)
{
    ubifs_lprops* lprops;
    // The return inside leaves the whole function, so a false from fn also skips the lists and
    // heaps that follow.
    for (list_head* head : {&c->empty_list, &c->freeable_list, &c->frdi_idx_list}) {
        list_for_each_entry(lprops, head, list)
        {
            if (!fn(lprops->lnum))
                return;
        }
    }
    for (int cat : {LPROPS_CAT_DIRTY_IDX, LPROPS_CAT_DIRTY, LPROPS_CAT_FREE}) {
        ubifs_lpt_heap* heap = &c->lpt_heaps[cat - 1];
        for (int i = 0; i < heap->cnt; i++)
            if (!fn(heap->arr[i]->lnum))
                return;
    }
}

// With the general self-checks on, one commit in four scatters the LEBs over
// random entries instead, so that the next mount's preload is exercised
// with an lsave in no useful order. Returns whether it did.
static bool dbg_populate_lsave(ubifs_info* c)
{
    // The random number is 0 to 3 and only 0 goes on, which makes it one commit in four.
    if (!dbg_is_chk_gen(c) || get_random_u32_below(4))
        return false;
    // Later entries may overwrite earlier ones and some slots may never be hit, so each slot first
    // gets a LEB number that exists.
    for (int i = 0; i < c->lsave_cnt; i++)
        c->lsave[i] = c->main_first;
    for_each_lsave_candidate(c, [c](int lnum) {
        c->lsave[get_random_u32_below(u32(c->lsave_cnt))] = lnum;
        return true;
    });
    return true;
}

// The LEBs to preload at the next mount: those of the categories, most
// useful first.
static void populate_lsave(ubifs_info* c)
{
    // The copy of the lsave on flash becomes obsolete with this commit. The flag makes sure that
    // its bytes are charged as dirt only once.
    if (!(c->lpt_dirty_flags & LPT_LSAVE_DIRTY)) {
        c->lpt_dirty_flags |= LPT_LSAVE_DIRTY;
        ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
    }
    if (dbg_populate_lsave(c))
        return;
    int cnt = 0;
    for_each_lsave_candidate(c, [c, &cnt](int lnum) {
        c->lsave[cnt++] = lnum;
        // Stops the walk as soon as the table is full. The test comes after the store, so there
        // must be at least one slot.
        return cnt < c->lsave_cnt;
    });
    for (; cnt < c->lsave_cnt; cnt++)
        c->lsave[cnt] = c->main_first;
}

// ---- LPT garbage collection ------------------------------------------------------------

int lpt_node_len(const ubifs_info* c, int type)
{
    switch (type) {
    case UBIFS_LPT_PNODE:
        return c->pnode_sz;
    case UBIFS_LPT_NNODE:
        return c->nnode_sz;
    case UBIFS_LPT_LTAB:
        return c->ltab_sz;
    case UBIFS_LPT_LSAVE:
        return c->lsave_sz;
    // A length of 0 stands for an unknown type, and lpt_is_a_node turns such a buffer down because
    // of it.
    default:
        return 0;
    }
}

// Tells whether a whole node starts at buf by its type, its length and its CRC. Callers step
// through a LEB with it and take false to mean padding, free space or the end.
bool lpt_is_a_node(const ubifs_info* c, const u8* buf, int len)
{
    // There must be at least one byte behind the CRC to read the type from. This also covers a len
    // of 0 at the end of a LEB.
    if (len < UBIFS_LPT_CRC_BYTES + 1)
        return false;
    const u8* addr = buf + UBIFS_LPT_CRC_BYTES;
    int pos = 0;
    int type = int(ubifs_unpack_bits(c, &addr, &pos, UBIFS_LPT_TYPE_BITS));
    int node_len = lpt_node_len(c, type);
    // The length is checked before the CRC is worked out, which would otherwise read beyond the
    // len bytes given.
    if (!node_len || node_len > len)
        return false;
    addr = buf;
    pos = 0;
    u16 crc = u16(ubifs_unpack_bits(c, &addr, &pos, UBIFS_LPT_CRC_BITS));
    return crc == crc16(u16(-1), buf + UBIFS_LPT_CRC_BYTES, size_t(node_len - UBIFS_LPT_CRC_BYTES));
}

// Finds an nnode by its number and reads in missing nodes on the way, the root included. It can
// return an error pointer, so callers must test for that.
static ubifs_nnode* nnode_lookup(ubifs_info* c, int num)
{
    if (!c->lpt_root) {
        int err = ubifs_read_nnode(c, nullptr, 0);
        if (err)
            return static_cast<ubifs_nnode*>(ERR_PTR(err));
    }
    ubifs_nnode* nnode = c->lpt_root;
    while (num > 1) {
        // The lowest bits name the branch to take from the root, and the next ones the branch
        // below it, until only the leading 1 is left. With a fanout of 4, number 27 takes branch
        // 3, becomes 6, takes branch 2, becomes 1 and stops.
        int iip = num & (UBIFS_LPT_FANOUT - 1);
        num >>= UBIFS_LPT_FANOUT_SHIFT;
        nnode = ubifs_get_nnode(c, nnode, iip);
        if (IS_ERR(nnode))
            return nnode;
    }
    return nnode;
}

// Makes the node at lnum:offs dirty if the tree still refers to it there.
static int make_node_dirty(ubifs_info* c, int type, int num, int lnum, int offs)
{
    switch (type) {
    case UBIFS_LPT_PNODE: {
        // A number outside the tree cannot belong to a node in use, so it is passed over without
        // an error.
        if (num < 0 || num >= c->pnode_cnt)
            return 0;
        ubifs_pnode* pnode = ubifs_pnode_lookup(c, num);
        if (IS_ERR(pnode))
            return int(PTR_ERR(pnode));
        ubifs_nbranch* br = &pnode->parent->nbranch[pnode->iip];
        // The LEB may hold older copies of the same pnode. Only the one its parent points to is
        // still in use and has to move.
        if (br->lnum == lnum && br->offs == offs)
            ubifs_make_pnode_dirty(c, pnode);
        return 0;
    }
    case UBIFS_LPT_NNODE: {
        if (num < 1)
            return 0;
        ubifs_nnode* nnode = nnode_lookup(c, num);
        if (IS_ERR(nnode))
            return int(PTR_ERR(nnode));
        if (nnode->parent) {
            ubifs_nbranch* br = &nnode->parent->nbranch[nnode->iip];
            if (br->lnum != lnum || br->offs != offs)
                return 0;
        } else if (c->lpt_lnum != lnum || c->lpt_offs != offs) {
            return 0;
        }
        // Stops at the first ancestor that was dirty already, as everything above that one is
        // dirty too. Each nnode is thus counted and its old place charged just once.
        for (; nnode && !test_and_set_bit(DIRTY_CNODE, &nnode->flags); nnode = nnode->parent) {
            c->dirty_nn_cnt += 1;
            ubifs_add_nnode_dirt(c, nnode);
        }
        return 0;
    }
    case UBIFS_LPT_LTAB:
        if (lnum == c->ltab_lnum && offs == c->ltab_offs && !(c->lpt_dirty_flags & LPT_LTAB_DIRTY)) {
            c->lpt_dirty_flags |= LPT_LTAB_DIRTY;
            ubifs_add_lpt_dirt(c, c->ltab_lnum, c->ltab_sz);
        }
        return 0;
    case UBIFS_LPT_LSAVE:
        if (lnum == c->lsave_lnum && offs == c->lsave_offs && !(c->lpt_dirty_flags & LPT_LSAVE_DIRTY)) {
            c->lpt_dirty_flags |= LPT_LSAVE_DIRTY;
            ubifs_add_lpt_dirt(c, c->lsave_lnum, c->lsave_sz);
        }
        return 0;
    default:
        return -EINVAL;
    }
}

// Goes through one LPT LEB and makes every node still in use there dirty. The nodes themselves are
// written elsewhere by the next commit, which leaves nothing but dirt behind. lp_mutex must not be
// held on entry, since it is taken below.
static int lpt_gc_lnum(ubifs_info* c, int lnum)
{
    auto* buf = static_cast<u8*>(c->lpt_leb_buf);
    int err = ubifs_leb_read(c, lnum, buf, 0, c->leb_size, 1);
    if (err)
        return err;
    int offs = 0;
    while (offs < c->leb_size) {
        int len = c->leb_size - offs;
        if (!lpt_is_a_node(c, buf + offs, len)) {
            // The padding of a finished write runs to the next I/O unit.
            if (c->min_io_size == 1 || offs % c->min_io_size == 0)
                return 0;
            offs = ubifs_align(offs, c->min_io_size);
            continue;
        }
        const u8* addr = buf + offs + UBIFS_LPT_CRC_BYTES;
        int pos = 0;
        int type = int(ubifs_unpack_bits(c, &addr, &pos, UBIFS_LPT_TYPE_BITS));
        // The ltab and the lsave ignore num, so it does not matter what these bits hold for them.
        int num = int(ubifs_unpack_bits(c, &addr, &pos, c->pcnt_bits));
        {
            // Taken anew for each node, so others can get at the LEB properties between two nodes.
            mutex_guard guard(&c->lp_mutex);
            err = make_node_dirty(c, type, num, lnum, offs);
        }
        if (err)
            return err;
        offs += lpt_node_len(c, type);
    }
    return 0;
}

// Moves the live nodes out of the dirtiest LPT LEB at the next commit.
static int lpt_gc(ubifs_info* c)
{
    int lnum = -1, dirty = 0;
    {
        mutex_guard guard(&c->lp_mutex);
        for (int i = 0; i < c->lpt_lebs; i++) {
            // Holds because garbage collection runs only before lpt_tgc_start sets the marks or
            // after ubifs_lpt_post_commit has cleared them.
            ubifs_assert(c, !c->ltab[i].tgc);
            // The head is still being filled, and a LEB that is all free or dirt has nothing left
            // to move.
            if (i + c->lpt_first == c->nhead_lnum || c->ltab[i].free + c->ltab[i].dirty == c->leb_size)
                continue;
            if (c->ltab[i].dirty > dirty) {
                dirty = c->ltab[i].dirty;
                lnum = i + c->lpt_first;
            }
        }
    }
    // No other LEB has any dirt, so moving nodes would gain nothing.
    if (lnum == -1)
        return -ENOSPC;
    return lpt_gc_lnum(c, lnum);
}

// ---- the steps of a commit ---------------------------------------------------------------

int ubifs_lpt_start_commit(ubifs_info* c)
{
    int err = 0;
    // The steps of a commit are this one, which freezes and places the dirty nodes under lp_mutex,
    // then ubifs_lpt_end_commit, which writes them, then ubifs_lpt_post_commit, which releases the
    // old LEBs.
    mutex_lock(&c->lp_mutex);

    err = dbg_chk_lpt_free_spc(c);
    if (!err)
        err = dbg_check_ltab(c);
    if (err)
        goto out;

    if (c->lpt_free_check) {
        c->lpt_free_check = 0;
        // Each round turns the dirtiest LEB into one that need_write_all counts as room, until
        // there is enough or lpt_gc finds no candidate. The mutex is released around the call
        // because lpt_gc takes it itself, and so the error return inside must not unlock.
        while (need_write_all(c)) {
            mutex_unlock(&c->lp_mutex);
            err = lpt_gc(c);
            if (err)
                return err;
            mutex_lock(&c->lp_mutex);
        }
    }

    // Has to come before the layout, so that alloc_lpt_leb sees the tgc marks and does not
    // overwrite nodes the last commit still depends on.
    lpt_tgc_start(c);

    if (!c->dirty_pn_cnt)
        goto out;

    if (!c->big_lpt && need_write_all(c)) {
        // Too little room: the whole tree moves in this commit.
        err = make_tree_dirty(c);
        if (err)
            goto out;
        // With the tree dirty, more LEBs may consist of nothing but dirt, so the search is
        // repeated.
        lpt_tgc_start(c);
    }

    // Has to run before the layout gives the lsave a new place, as the dirt must be charged to the
    // LEB of the old one.
    if (c->big_lpt)
        populate_lsave(c);

    if (get_cnodes_to_commit(c) == 0) {
        ubifs_assert(c, 0);
        goto out;
    }
    err = layout_cnodes(c);
    if (err)
        goto out;
    err = ubifs_lpt_calc_hash(c, nullptr);
    if (err)
        goto out;

    // Copied after the layout, so that the ltab going to flash includes the space this commit
    // itself takes up.
    memcpy(c->ltab_copy, c->ltab, sizeof(ubifs_lpt_lprops) * size_t(c->lpt_lebs));
    // Both tables have just been given new places, so the next change must charge them as dirt
    // afresh.
    c->lpt_dirty_flags &= ~(LPT_LTAB_DIRTY | LPT_LSAVE_DIRTY);
out:
    mutex_unlock(&c->lp_mutex);
    return err;
}

// Without a commit list nothing was laid out and there is nothing to write. The mutex is taken
// only after the writing is done, to drop the nodes that were replaced by copies in the meantime.
int ubifs_lpt_end_commit(ubifs_info* c)
{
    if (!c->lpt_commit_list)
        return 0;
    int err = write_cnodes(c);
    if (err)
        return err;
    mutex_guard guard(&c->lp_mutex);
    lpt_free_obsolete_cnodes(c);
    return 0;
}

// Only now is the new tree committed. Had the LEBs been unmapped earlier, an unclean unmount could
// have left the old tree without its nodes.
int ubifs_lpt_post_commit(ubifs_info* c)
{
    mutex_lock(&c->lp_mutex);
    for (int i = 0; i < c->lpt_lebs; i++) {
        if (!c->ltab[i].tgc)
            continue;
        // On failure this LEB and those after it keep their tgc mark, so they are not allocated.
        int err = ubifs_leb_unmap(c, i + c->lpt_first);
        if (err) {
            mutex_unlock(&c->lp_mutex);
            return err;
        }
        c->ltab[i].tgc = 0;
    }
    if (c->big_lpt) {
        // Makes room ahead of the next commit, which will move the nodes marked dirty here. It has
        // to follow the loop above, because lpt_gc asserts that no tgc mark is left.
        while (need_write_all(c)) {
            mutex_unlock(&c->lp_mutex);
            int err = lpt_gc(c);
            if (err)
                return err;
            mutex_lock(&c->lp_mutex);
        }
    }
    mutex_unlock(&c->lp_mutex);
    return 0;
}

}  // namespace orvek
