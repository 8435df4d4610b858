// LEB search on a new file system's LPT (40 LEBs, main area from LEB 8):
// the garbage collector's choice and its reserve for the index, a bud's LEB
// with and without squeezing, index LEBs, the dirty index LEBs saved at
// commit start, and the flash scans over pnodes rewritten on the volume.
#include <cstring>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsFind : public UbifsTest {
protected:
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;
    int first = 0;

    void SetUp() override
    {
        start("empty.img");
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        c->fanout = 8;
        ubifs_init_node_sizes(c);
        m->make_dflt_lpt(5, 1);
        first = c->main_first;
        c->dbg->chk_gen = 1;
    }
    void TearDown() override
    {
        m.reset();
        UbifsTest::TearDown();
    }
    void set(int lnum, int free, int dirty, int flags)
    {
        ASSERT_EQ(ubifs_change_one_lp(c, lnum, free, dirty, flags, ~flags & (LPROPS_TAKEN | LPROPS_INDEX), 0), 0);
    }
    ubifs_lprops get(int lnum)
    {
        ubifs_lprops lp{};
        EXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
        return lp;
    }
    // Fills the main area: the index root's LEB a full index LEB, every
    // other one a full data LEB.
    void fill_all()
    {
        set(first, 0, 0, LPROPS_INDEX);
        for (int l = first + 1; l < c->leb_cnt; l++)
            set(l, 0, 0, 0);
    }
    // Rewrites pnode `num` on flash with the given entries and drops the
    // tree in memory, so that the next search must scan the flash.
    void rewrite_pnode_on_flash(int num, const std::vector<std::pair<int, int>>& fd, int flags = 0)
    {
        mutex_lock(&c->lp_mutex);
        ubifs_pnode* p = ubifs_pnode_lookup(c, num);
        ASSERT_FALSE(IS_ERR(p));
        int lnum = p->parent->nbranch[p->iip].lnum, offs = p->parent->nbranch[p->iip].offs;
        ubifs_pnode np{};
        np.num = num;
        for (size_t i = 0; i < 4; i++) {
            np.lprops[i].free = fd[i].first;
            np.lprops[i].dirty = fd[i].second;
            np.lprops[i].flags = flags;
        }
        mutex_unlock(&c->lp_mutex);
        std::vector<u8> buf = leb(lnum);
        ubifs_pack_pnode(c, buf.data() + offs, &np);
        ASSERT_EQ(ubi_leb_change(desc, lnum, reinterpret_cast<char*>(buf.data()), c->nhead_offs), 0);
        reload();
    }
    void reload()
    {
        ubifs_lpt_free(c, 0);
        ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0);
    }
};

TEST_F(UbifsFind, DirtyLebForTheCollector)
{
    fill_all();
    set(first + 2, 8192, 40000, 0);                  // data
    set(first + 3, 0, 63488, LPROPS_INDEX);          // index, half the LEB back
    set(first + 4, 2048, 60000 - 2048, 0);           // data
    c->bi.min_idx_lebs = 0;
    ubifs_lprops lp{};
    // The index LEB wins ties and beats the data LEB here.
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 0), 0);
    EXPECT_EQ(lp.lnum, first + 3);
    EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
    EXPECT_TRUE(get(first + 3).flags & LPROPS_TAKEN);
    // Next the data LEB with most reclaimable space.
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 0), 0);
    EXPECT_EQ(lp.lnum, first + 4);
    // Equal space: the index LEB is chosen.
    set(first + 5, 0, 63488, LPROPS_INDEX);
    set(first + 6, 0, 63488, 0);
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 0), 0);
    EXPECT_EQ(lp.lnum, first + 5);
    // 8 bytes less than half the LEB: the index LEB is not eligible.
    set(first + 7, 0, 63480, LPROPS_INDEX);
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 0), 0);
    EXPECT_EQ(lp.lnum, first + 6);
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 0), 0);
    EXPECT_EQ(lp.lnum, first + 2);
    // Too little space left anywhere for the minimum asked.
    EXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 64000, 0), -ENOSPC);
    EXPECT_EQ(dbg_check_cats(c), 0);
}

TEST_F(UbifsFind, ReserveForTheIndexKeepsEmptyLebs)
{
    fill_all();
    // Exactly two usable LEBs, both empty, and the index needs both.
    set(first + 2, LEB, 0, 0);
    set(first + 3, LEB, 0, 0);
    set(first + 4, 0, 70000, LPROPS_INDEX);
    set(first + 5, 0, 30000, 0);
    ASSERT_EQ(c->lst.empty_lebs, 2);
    c->bi.min_idx_lebs = c->lst.idx_lebs + 2;
    ubifs_lprops lp{};
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 1), 0);
    EXPECT_EQ(lp.lnum, first + 5);
    EXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 1), -ENOSPC);
    // With room to spare an empty LEB is handed out first.
    c->bi.min_idx_lebs = 0;
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 1), 0);
    EXPECT_EQ(lp.free, LEB);
    EXPECT_EQ(c->lst.taken_empty_lebs, 1);
    // pick_free 2 never gives an index LEB.
    set(first + 2, LEB, 0, 0);
    set(first + 3, LEB, 0, 0);
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 2), 0);
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 2), 0);
    EXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 2), -ENOSPC);
}

TEST_F(UbifsFind, FreeSpaceForABud)
{
    fill_all();
    set(first + 2, LEB - 8192, 0, 0);
    // The empty LEB to be handed out was written before: it is unmapped.
    std::vector<u8> junk(IO, 0x11);
    ASSERT_EQ(ubi_leb_write(desc, first + 3, reinterpret_cast<char*>(junk.data()), 0, IO), 0);
    set(first + 3, LEB, 0, 0);
    int offs = -1;
    // Without squeezing an empty LEB is preferred.
    int lnum = ubifs_find_free_space(c, 4096, &offs, 0);
    EXPECT_EQ(lnum, first + 3);
    EXPECT_EQ(offs, 0);
    EXPECT_EQ(ubi_is_mapped(desc, first + 3), 0);
    EXPECT_EQ(c->lst.taken_empty_lebs, 1);
    set(first + 3, 0, 0, 0);
    set(first + 4, LEB, 0, 0);
    // Squeezing takes the partly used LEB first.
    lnum = ubifs_find_free_space(c, 4096, &offs, 1);
    EXPECT_EQ(lnum, first + 2);
    EXPECT_EQ(offs, 8192);
    EXPECT_TRUE(get(first + 2).flags & LPROPS_TAKEN);
    EXPECT_EQ(ubifs_find_free_space(c, LEB, &offs, 1), first + 4);
    // No free space left in the main area.
    EXPECT_EQ(ubifs_find_free_space(c, LEB - IO + 8, &offs, 0), -ENOSPC);
    EXPECT_EQ(c->lst.taken_empty_lebs, 1);
}

TEST_F(UbifsFind, LebsForTheIndex)
{
    fill_all();
    set(first + 6, 4096, LEB - 4096, 0);
    set(first + 7, LEB, 0, 0);
    int lnum = ubifs_find_free_leb_for_idx(c);
    EXPECT_EQ(lnum, first + 7);
    ubifs_lprops lp = get(lnum);
    EXPECT_EQ(lp.flags, LPROPS_TAKEN | LPROPS_INDEX | LPROPS_CAT_NONE);
    EXPECT_EQ(lp.free, LEB);
    EXPECT_EQ(c->lst.idx_lebs, 2);
    // A freeable LEB next, made entirely free.
    ASSERT_EQ(ubifs_find_free_leb_for_idx(c), first + 6);
    EXPECT_EQ(get(first + 6).free, LEB);
    EXPECT_EQ(get(first + 6).dirty, 0);
    // Everything in memory and nothing empty: no scan, -ENOSPC.
    EXPECT_EQ(c->in_a_category_cnt, c->main_lebs);
    EXPECT_EQ(ubifs_find_free_leb_for_idx(c), -ENOSPC);

    // Dirty index LEBs saved at commit start come back dirtiest first;
    // after the array the in-memory search follows without a rebuild.
    set(first + 2, 0, 20000, LPROPS_INDEX);
    set(first + 3, 0, 50000, LPROPS_INDEX);
    set(first + 4, 0, 30000, LPROPS_INDEX);
    ASSERT_EQ(ubifs_save_dirty_idx_lnums(c), 0);
    EXPECT_EQ(c->dirty_idx_heap.cnt, 3);
    set(first + 5, 0, 40000, LPROPS_INDEX);
    set(first + 2, 0, 20000, LPROPS_INDEX | LPROPS_TAKEN);
    EXPECT_EQ(ubifs_find_dirty_idx_leb(c), first + 3);
    EXPECT_EQ(ubifs_find_dirty_idx_leb(c), first + 4);
    // The array is used up (its last LEB is taken): the heap gives the new
    // one.
    EXPECT_EQ(ubifs_find_dirty_idx_leb(c), first + 5);
    EXPECT_EQ(c->dirty_idx_heap.cnt, 0);
    EXPECT_EQ(ubifs_find_dirty_idx_leb(c), -ENOSPC);
    EXPECT_EQ(dbg_check_cats(c), 0);
}

TEST_F(UbifsFind, FlashScansFindWhatMemoryDoesNotHold)
{
    ASSERT_EQ(c->pnode_cnt, 8);
    // Pnode 5 (main LEBs 20 to 23): a LEB of free and dirty space only,
    // a partly used one, and two full ones.
    rewrite_pnode_on_flash(5, {{LEB - 4096, 4096}, {4096, 0}, {0, 0}, {0, 0}});
    // Every other pnode full; nothing in memory.
    for (int num : {0, 1, 2, 3, 4, 6, 7})
        rewrite_pnode_on_flash(num, {{0, 0}, {0, 0}, {0, 0}, {0, 0}});
    ASSERT_EQ(c->pnodes_loaded, 0);
    c->lscan_lnum = first;

    // The freeable LEB is never used as a bud whatever its free space; the
    // partly used one is found on flash.
    int offs = -1;
    int lnum = ubifs_find_free_space(c, 2048, &offs, 0);
    EXPECT_EQ(lnum, first + 21);
    EXPECT_EQ(offs, LEB - 4096);
    EXPECT_EQ(c->lscan_lnum, first + 21);
    // Only the pnode with something worth keeping joined the tree.
    EXPECT_EQ(c->pnodes_loaded, 1);
    EXPECT_EQ(dbg_check_cats(c), 0);

    // The collector's scan accepts the freeable LEB when free LEBs may be
    // picked.
    reload();
    c->bi.min_idx_lebs = 0;
    c->lst.empty_lebs = 1;
    ubifs_lprops lp{};
    ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 0, 1), 0);
    EXPECT_EQ(lp.lnum, first + 20);
}

}  // namespace
