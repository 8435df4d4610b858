// The LEB properties tree: node packing against fixed bytes, the geometry
// table, every LPT node of mkfs.ubifs images (small and big model) unpacked
// and packed again, damaged and misplaced nodes, the tree of a new file
// system, the statistics of an image's tree against its master node, the
// copy-on-write dirtying and its LPT dirt, and the range scan.
#include <cstring>
#include <map>
#include <set>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

// A record with the geometry of the given dimensions only.
ubifs_info geometry(int leb_size, int min_io, int leb_cnt, int max_leb_cnt, int lpt_lebs, int main_lebs, bool big)
{
    ubifs_info c{};
    c.leb_size = leb_size;
    c.min_io_size = min_io;
    c.leb_cnt = leb_cnt;
    c.max_leb_cnt = max_leb_cnt;
    c.lpt_lebs = lpt_lebs;
    c.main_lebs = main_lebs;
    c.lsave_cnt = 256;
    c.big_lpt = big;
    c.lpt_first = 5;
    c.lpt_last = 5 + lpt_lebs - 1;
    do_calc_lpt_geom(&c);
    return c;
}

TEST(UbifsLptFormat, GeometryOfAThousandLebs)
{
    ubifs_info s = geometry(126976, 2048, 1000, 1000, 2, 980, false);
    EXPECT_EQ(s.lpt_hght, 4);
    EXPECT_EQ(s.pnode_cnt, 245);
    EXPECT_EQ(s.nnode_cnt, 83);
    EXPECT_EQ(s.space_bits, 14);
    EXPECT_EQ(s.lpt_lnum_bits, 2);
    EXPECT_EQ(s.lpt_offs_bits, 17);
    EXPECT_EQ(s.lpt_spc_bits, 17);
    EXPECT_EQ(s.pcnt_bits, 8);
    EXPECT_EQ(s.lnum_bits, 10);
    EXPECT_EQ(s.pnode_sz, 17);
    EXPECT_EQ(s.nnode_sz, 12);
    EXPECT_EQ(s.ltab_sz, 11);
    EXPECT_EQ(s.lpt_sz, 6144);
    ubifs_info b = geometry(126976, 2048, 1000, 1000, 2, 980, true);
    EXPECT_EQ(b.pnode_sz, 18);
    EXPECT_EQ(b.nnode_sz, 13);
    EXPECT_EQ(ubifs_calc_lpt_geom(&s), 0);
    EXPECT_EQ(s.lpt_free_check, 0u);

    // Up to 16 main LEBs need one level: the root alone.
    for (int main = 1; main <= 16; main++) {
        ubifs_info g = geometry(126976, 2048, main + 10, main + 10, 2, main, false);
        EXPECT_EQ(g.lpt_hght, 1) << main;
        EXPECT_EQ(g.nnode_cnt, 1) << main;
        EXPECT_EQ(g.pnode_cnt, (main + 3) / 4) << main;
    }
    ubifs_info g = geometry(126976, 2048, 27, 27, 2, 17, false);
    EXPECT_EQ(g.lpt_hght, 2);
    EXPECT_EQ(g.nnode_cnt, 3);
    // The height follows the largest LEB count the file system may grow to.
    g = geometry(126976, 2048, 26, 100, 2, 16, false);
    EXPECT_EQ(g.lpt_hght, 3);
    EXPECT_EQ(g.nnode_cnt, 3);

    // Too few LPT LEBs for two copies of the tree, and an ltab larger than
    // a LEB.
    ubifs_info few = geometry(16384, 512, 40000, 40000, 2, 39980, true);
    libtest::log_capture log;
    EXPECT_EQ(ubifs_calc_lpt_geom(&few), -EINVAL);
    EXPECT_NE(log.text().find("too few LPT LEBs"), std::string::npos);
    ubifs_info wide = geometry(2048, 512, 4000, 4000, 900, 3000, true);
    log.clear();
    EXPECT_EQ(ubifs_calc_lpt_geom(&wide), -EINVAL);
    EXPECT_NE(log.text().find("LPT ltab too big"), std::string::npos);
}

TEST(UbifsLptFormat, PnodeBytesAndTheirCrc)
{
    ubifs_info c = geometry(131072, 2048, 1000, 1000, 2, 980, false);
    ASSERT_EQ(c.space_bits, 15);
    ASSERT_EQ(c.pnode_sz, 18);
    ubifs_pnode p{};
    for (auto& lp : p.lprops)
        lp.free = 131072;
    u8 buf[18];
    std::memset(buf, 0x5A, sizeof(buf));
    ubifs_pack_pnode(&c, buf, &p);
    const u8 want[18] = {0x1a, 0xc7, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x02,
                         0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0x00};
    EXPECT_EQ(std::vector<u8>(buf, buf + 18), std::vector<u8>(want, want + 18));
    ubifs_pnode back{};
    ASSERT_EQ(unpack_pnode(&c, buf, &back), 0);
    for (auto& lp : back.lprops) {
        EXPECT_EQ(lp.free, 131072);
        EXPECT_EQ(lp.dirty, 0);
        EXPECT_EQ(lp.flags, LPROPS_CAT_EMPTY);
    }

    // A field across bytes at an odd bit position, and a full 32-bit one.
    u8 bits[12] = {};
    u8* a = bits;
    int pos = 0;
    pack_bits(&c, &a, &pos, 5, 3);
    pack_bits(&c, &a, &pos, 0x1ABCD, 17);
    pack_bits(&c, &a, &pos, 0xFEDCBA98, 32);
    pack_bits(&c, &a, &pos, 1, 1);
    EXPECT_EQ(a - bits, 6);
    EXPECT_EQ(pos, 5);
    const u8* r = bits;
    pos = 0;
    EXPECT_EQ(ubifs_unpack_bits(&c, &r, &pos, 3), 5u);
    EXPECT_EQ(ubifs_unpack_bits(&c, &r, &pos, 17), 0x1ABCDu);
    EXPECT_EQ(ubifs_unpack_bits(&c, &r, &pos, 32), 0xFEDCBA98u);
    EXPECT_EQ(ubifs_unpack_bits(&c, &r, &pos, 1), 1u);
    EXPECT_EQ(bits[0], u8(5 | (0xCD << 3)));
    EXPECT_EQ(bits[6], 0x1F);
    EXPECT_EQ(bits[7], 0);
}

TEST(UbifsLptFormat, EveryFlippedBitFromByteTwoFailsAndTypesAreChecked)
{
    ubifs_info c = geometry(126976, 2048, 1000, 1000, 2, 980, true);
    ubifs_pnode p{};
    p.num = 77;
    p.lprops[0] = {8192, 2048, LPROPS_INDEX, 0, {}};
    p.lprops[1] = {126976, 0, 0, 0, {}};
    p.lprops[2] = {4096, 120000, 0, 0, {}};
    p.lprops[3] = {0, 0, 0, 0, {}};
    std::vector<u8> buf(size_t(c.pnode_sz));
    ubifs_pack_pnode(&c, buf.data(), &p);
    ubifs_pnode back{};
    ASSERT_EQ(unpack_pnode(&c, buf.data(), &back), 0);
    EXPECT_EQ(back.num, 77);
    EXPECT_EQ(back.lprops[0].flags, LPROPS_INDEX | LPROPS_CAT_DIRTY_IDX);
    EXPECT_EQ(back.lprops[2].dirty, 120000);
    libtest::log_capture log;
    for (size_t byte = 2; byte < buf.size(); byte++) {
        for (int bit = 0; bit < 8; bit++) {
            auto bad = buf;
            bad[byte] ^= u8(1 << bit);
            ubifs_pnode x{};
            EXPECT_EQ(unpack_pnode(&c, bad.data(), &x), -EINVAL) << byte << ":" << bit;
        }
    }
    EXPECT_NE(log.text().find("invalid crc in LPT node: crc"), std::string::npos);
    EXPECT_NE(log.text().find("invalid type (2) in LPT node type 0"), std::string::npos);

    // An nnode with branches to nowhere; read as a pnode it is refused.
    ubifs_nnode n{};
    n.num = 1;
    n.nbranch[0] = {5, 1024, {}};
    n.nbranch[2] = {6, 96, {}};
    std::vector<u8> nb(size_t(c.nnode_sz));
    ubifs_pack_nnode(&c, nb.data(), &n);
    ubifs_nnode nback{};
    ASSERT_EQ(ubifs_unpack_nnode(&c, nb.data(), &nback), 0);
    EXPECT_EQ(nback.nbranch[0].lnum, 5);
    EXPECT_EQ(nback.nbranch[0].offs, 1024);
    EXPECT_EQ(nback.nbranch[1].lnum, 0);
    EXPECT_EQ(nback.nbranch[1].offs, 0);
    EXPECT_EQ(nback.nbranch[2].lnum, 6);
    EXPECT_EQ(nback.nbranch[2].offs, 96);
    log.clear();
    ubifs_pnode wrong{};
    EXPECT_EQ(unpack_pnode(&c, nb.data(), &wrong), -EINVAL);
    EXPECT_NE(log.text().find("invalid type (1) in LPT node type 0"), std::string::npos);
}

TEST(UbifsLptFormat, ValidationRules)
{
    ubifs_info c = geometry(126976, 2048, 1000, 1000, 2, 980, false);
    c.lpt_first = 5;
    c.lpt_last = 6;
    struct pcase {
        int free, dirty, want;
    } pcases[] = {
        {126976, 0, 0},  {0, 126976, 0},   {4096, 8, 0},         {4096 + 8, 0, -EINVAL},
        {4096, 4, -EINVAL}, {126976 + 2048, 0, -EINVAL}, {0, 126976 + 8, -EINVAL}, {2048, 126976 - 2040, -EINVAL},
    };
    ubifs_nnode parent{};
    parent.level = 1;
    parent.num = 1;
    for (const auto& pc : pcases) {
        ubifs_pnode p{};
        p.lprops[1].free = pc.free;
        p.lprops[1].dirty = pc.dirty;
        EXPECT_EQ(validate_pnode(&c, &p, &parent, 0), pc.want) << pc.free << " " << pc.dirty;
    }
    struct ncase {
        int level, lnum, offs, want;
    } ncases[] = {
        {2, 0, 0, 0},          {2, 0, 8, -EINVAL},  {2, 5, 126976 - 12, 0}, {2, 5, 126976 - 11, -EINVAL},
        {1, 6, 126976 - 17, 0}, {1, 6, 126976 - 16, -EINVAL}, {2, 4, 0, -EINVAL}, {2, 7, 0, -EINVAL},
        {0, 0, 0, -EINVAL},  // the child of a level-1 nnode is no nnode
    };
    for (const auto& nc : ncases) {
        ubifs_nnode n{};
        ubifs_nnode par{};
        par.level = nc.level + 1;
        par.num = 1;
        n.nbranch[3].lnum = nc.lnum;
        n.nbranch[3].offs = nc.offs;
        EXPECT_EQ(validate_nnode(&c, &n, &par, 1), nc.want) << nc.level << " " << nc.lnum << ":" << nc.offs;
    }
}

TEST(UbifsLptFormat, Numbering)
{
    ubifs_info c{};
    c.lpt_hght = 3;
    ubifs_nnode root{};
    root.level = 3;
    root.num = 1;
    EXPECT_EQ(ubifs_calc_nnode_num_from_parent(&c, nullptr, 0), 1);
    // Row and column give the same numbers as the path from the root.
    for (int i = 0; i < 4; i++) {
        ubifs_nnode n1{};
        n1.level = 2;
        n1.num = ubifs_calc_nnode_num_from_parent(&c, &root, i);
        EXPECT_EQ(n1.num, ubifs_calc_nnode_num(1, i));
        for (int j = 0; j < 4; j++) {
            ubifs_nnode n2{};
            n2.level = 1;
            n2.num = ubifs_calc_nnode_num_from_parent(&c, &n1, j);
            EXPECT_EQ(n2.num, ubifs_calc_nnode_num(2, i * 4 + j));
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(ubifs_calc_pnode_num_from_parent(&c, &n2, k), i * 16 + j * 4 + k);
        }
    }
    // Column 6 of row 2 is child 2 of child 1: the first step lowest.
    EXPECT_EQ(ubifs_calc_nnode_num(2, 6), 0b1'10'01);
}

class UbifsLpt : public UbifsTest {
protected:
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;

    // Superblock, master node and LPT geometry of an image, as the mount
    // reads them.
    void mount_image(const std::string& name, u32 blocks = 128)
    {
        start(name + ".img", blocks);
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        libtest::log_capture log;
        ASSERT_EQ(ubifs_read_superblock(c), 0) << log.text();
        ASSERT_EQ(ubifs_read_master(c), 0) << log.text();
        ASSERT_EQ(ubifs_calc_lpt_geom(c), 0) << log.text();
    }
    void TearDown() override
    {
        m.reset();
        UbifsTest::TearDown();
    }
    std::vector<u8> node_at(int lnum, int offs, int len)
    {
        std::vector<u8> buf(static_cast<size_t>(len));
        EXPECT_EQ(ubi_leb_read(desc, lnum, reinterpret_cast<char*>(buf.data()), offs, len, 0), 0);
        return buf;
    }
    // Walks the tree on flash from the root, unpacking every node and
    // packing it again; returns the pnodes met by number.
    void walk(int lnum, int offs, int level, std::map<int, std::pair<int, int>>* pnodes, int* nnodes)
    {
        if (lnum == 0)
            return;
        if (level == 0) {
            auto raw = node_at(lnum, offs, c->pnode_sz);
            ubifs_pnode p{};
            ASSERT_EQ(unpack_pnode(c, raw.data(), &p), 0) << lnum << ":" << offs;
            std::vector<u8> again(raw.size(), 0xA5);
            ubifs_pack_pnode(c, again.data(), &p);
            EXPECT_EQ(again, raw) << "pnode at " << lnum << ":" << offs;
            (*pnodes)[int(pnodes->size())] = {lnum, offs};
            return;
        }
        auto raw = node_at(lnum, offs, c->nnode_sz);
        ubifs_nnode n{};
        ASSERT_EQ(ubifs_unpack_nnode(c, raw.data(), &n), 0) << lnum << ":" << offs;
        std::vector<u8> again(raw.size(), 0xA5);
        ubifs_pack_nnode(c, again.data(), &n);
        EXPECT_EQ(again, raw) << "nnode at " << lnum << ":" << offs;
        *nnodes += 1;
        for (const auto& br : n.nbranch)
            walk(br.lnum, br.offs, level - 1, pnodes, nnodes);
    }
};

TEST_F(UbifsLpt, EveryNodeOfMkfsImagesPacksToTheSameBytes)
{
    bool saw_big = false, saw_small = false;
    for (const auto& s : image_index()) {
        SCOPED_TRACE(s.name);
        mount_image(s.name);
        (c->big_lpt ? saw_big : saw_small) = true;
        std::map<int, std::pair<int, int>> pnodes;
        int nnodes = 0;
        walk(c->lpt_lnum, c->lpt_offs, c->lpt_hght, &pnodes, &nnodes);
        // The tool wrote the tree for the LEB count it was given; the mount
        // may have grown the main area since.
        EXPECT_GE(int(pnodes.size()), 1);
        EXPECT_LE(int(pnodes.size()), c->pnode_cnt);
        EXPECT_LE(nnodes, c->nnode_cnt);

        auto ltab_raw = node_at(c->ltab_lnum, c->ltab_offs, c->ltab_sz);
        std::vector<ubifs_lpt_lprops> ltab(size_t(c->lpt_lebs));
        ASSERT_EQ(ubifs_unpack_ltab(c, ltab_raw.data(), ltab.data()), 0);
        std::vector<u8> again(ltab_raw.size(), 0xA5);
        ubifs_pack_ltab(c, again.data(), ltab.data());
        EXPECT_EQ(again, ltab_raw);
        // The ltab describes the head LEB as written up to the write head.
        EXPECT_EQ(ltab[size_t(c->nhead_lnum - c->lpt_first)].free, c->leb_size - c->nhead_offs);

        if (c->big_lpt) {
            auto raw = node_at(c->lsave_lnum, c->lsave_offs, c->lsave_sz);
            std::vector<int> lsave(size_t(c->lsave_cnt));
            ASSERT_EQ(ubifs_unpack_lsave(c, raw.data(), lsave.data()), 0);
            std::vector<u8> back(raw.size(), 0xA5);
            ubifs_pack_lsave(c, back.data(), lsave.data());
            EXPECT_EQ(back, raw);
        }
        m.reset();
        TearDown();
    }
    EXPECT_TRUE(saw_big);
    EXPECT_TRUE(saw_small);
}

TEST_F(UbifsLpt, ImageTreeAgreesWithTheMasterStatistics)
{
    for (const auto& s : image_index()) {
        SCOPED_TRACE(s.name);
        mount_image(s.name);
        ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0);
        c->dbg->chk_lprops = 1;
        ubifs_lp_stats want = c->lst;
        ubifs_lp_stats got = m->recount();
        EXPECT_EQ(got.empty_lebs, want.empty_lebs);
        EXPECT_EQ(got.idx_lebs, want.idx_lebs);
        EXPECT_EQ(got.total_free, want.total_free);
        EXPECT_EQ(got.total_dirty, want.total_dirty);
        EXPECT_EQ(got.total_used, want.total_used);
        EXPECT_EQ(got.total_dead, want.total_dead);
        EXPECT_EQ(got.total_dark, want.total_dark);
        // Every pnode is in memory now, each entry in its category.
        EXPECT_EQ(c->pnodes_loaded, c->pnode_cnt);
        EXPECT_EQ(c->in_a_category_cnt, c->main_lebs);
        EXPECT_EQ(dbg_check_lpt_nodes(c, lpt_cnode(c->lpt_root), 0, 0), 0);
        EXPECT_EQ(dbg_check_cats(c), 0);
        ubifs_lprops lp{};
        ASSERT_EQ(ubifs_read_one_lp(c, c->zroot.lnum, &lp), 0);
        EXPECT_TRUE(lp.flags & LPROPS_INDEX);
        m.reset();
        TearDown();
    }
}

TEST_F(UbifsLpt, MisplacedBigModelNodesAreRefused)
{
    mount_image("big_lpt");
    ASSERT_TRUE(c->big_lpt);
    ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0);
    mutex_lock(&c->lp_mutex);
    ASSERT_EQ(ubifs_read_nnode(c, nullptr, 0), 0);
    // Down the left edge to the level-1 nnode; its second branch is made
    // to lead to pnode 0, which carries the wrong number for that place.
    ubifs_nnode* n = c->lpt_root;
    while (n->level > 1) {
        n = ubifs_get_nnode(c, n, 0);
        ASSERT_FALSE(IS_ERR(n));
    }
    ASSERT_NE(n->nbranch[0].lnum, 0);
    n->nbranch[1].lnum = n->nbranch[0].lnum;
    n->nbranch[1].offs = n->nbranch[0].offs;
    libtest::log_capture log;
    ubifs_pnode* p = ubifs_get_pnode(c, n, 1);
    EXPECT_EQ(PTR_ERR(p), -EINVAL);
    EXPECT_NE(log.text().find("error -22 reading pnode at"), std::string::npos);
    EXPECT_NE(log.text().find("calc num: 1"), std::string::npos);
    EXPECT_EQ(n->nbranch[1].pnode, nullptr);
    p = ubifs_get_pnode(c, n, 0);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(p->num, 0);

    // An nnode read at the root's place with a child's number.
    if (c->lpt_hght > 1) {
        int lnum = c->lpt_root->nbranch[0].lnum, offs = c->lpt_root->nbranch[0].offs;
        ubifs_lpt_free(c, 0);
        ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0);
        c->lpt_lnum = lnum;
        c->lpt_offs = offs;
        log.clear();
        EXPECT_EQ(ubifs_read_nnode(c, nullptr, 0), -EINVAL);
        EXPECT_NE(log.text().find("error -22 reading nnode at"), std::string::npos);
        EXPECT_EQ(c->lpt_root, nullptr);
    }
    mutex_unlock(&c->lp_mutex);
}

TEST_F(UbifsLpt, DefaultTreeOfNewFileSystems)
{
    for (int lebs : {17, 40, 100}) {
        SCOPED_TRACE(lebs);
        start("empty.img");
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        c->leb_cnt = lebs;
        vwatch.record = true;
        m->make_dflt_lpt(5, 1);
        EXPECT_EQ(c->lpt_first, 5);
        EXPECT_EQ(c->lpt_lebs, 2);
        EXPECT_FALSE(c->big_lpt);
        EXPECT_EQ(c->main_first, 8);
        EXPECT_EQ(c->main_lebs, lebs - 8);
        // One atomic change of the one LPT LEB written, up to the head.
        ASSERT_EQ(vwatch.writes.size(), 1u);
        EXPECT_EQ(vwatch.writes[0].lnum, 5);
        EXPECT_EQ(vwatch.writes[0].offs, -1);
        EXPECT_EQ(vwatch.writes[0].len, c->nhead_offs);
        EXPECT_EQ(c->nhead_lnum, 5);
        EXPECT_EQ(c->nhead_offs % IO, 0);
        EXPECT_EQ(c->ltab[0].free, LEB - c->nhead_offs);
        EXPECT_EQ(c->ltab[0].dirty, c->nhead_offs - (c->ltab_offs + c->ltab_sz));
        EXPECT_EQ(c->ltab[1].free, LEB);
        EXPECT_EQ(c->ltab[1].dirty, 0);

        auto all = m->props();
        ASSERT_EQ(int(all.size()), lebs - 8);
        EXPECT_EQ(all[0].free, LEB - IO);
        EXPECT_EQ(all[0].dirty, IO - 48);
        EXPECT_EQ(all[0].flags, LPROPS_INDEX | LPROPS_CAT_DIRTY_IDX);
        EXPECT_EQ(all[1].free, LEB - IO);
        EXPECT_EQ(all[1].dirty, IO - UBIFS_INO_NODE_SZ);
        EXPECT_EQ(all[1].flags, LPROPS_CAT_FREE);
        for (size_t i = 2; i < all.size(); i++) {
            EXPECT_EQ(all[i].free, LEB);
            EXPECT_EQ(all[i].flags, LPROPS_CAT_EMPTY);
        }
        EXPECT_EQ(c->lst.empty_lebs, lebs - 10);
        EXPECT_EQ(c->lst.idx_lebs, 1);
        m.reset();
        TearDown();
    }

    // Too few LEBs for the LPT and a main area: nothing is written.
    start("empty.img");
    m = std::make_unique<mount_rec>(desc);
    c = &m->c;
    vwatch.record = true;
    c->max_leb_cnt = c->leb_cnt;
    c->lsave_cnt = 256;
    for (int count : {0, 1, 2}) {
        int main_lebs = count, lpt_lebs = 0, big = 0;
        EXPECT_EQ(ubifs_create_dflt_lpt(c, &main_lebs, 5, &lpt_lebs, &big), -EINVAL);
    }
    EXPECT_TRUE(vwatch.writes.empty());
    EXPECT_EQ(c->ltab, nullptr);
}

TEST_F(UbifsLpt, DirtyingCountsObsoleteSpaceOnceAndCopiesWhatTheCommitWrites)
{
    start("empty.img");
    m = std::make_unique<mount_rec>(desc);
    c = &m->c;
    m->make_dflt_lpt(5, 1);
    ASSERT_EQ(c->lpt_hght, 2);
    int root_leb = c->lpt_lnum - c->lpt_first, ltab_leb = c->ltab_lnum - c->lpt_first;
    int dirty0 = c->ltab[0].dirty;

    mutex_lock(&c->lp_mutex);
    // The first dirtying lookup dirties the root (and so the ltab), one
    // level-1 nnode and one pnode, each counted in the LEB holding it.
    ubifs_lprops* lp = ubifs_lpt_lookup_dirty(c, c->main_first + 9);
    ASSERT_FALSE(IS_ERR(lp));
    EXPECT_EQ(lp->lnum, c->main_first + 9);
    EXPECT_EQ(root_leb, 0);
    EXPECT_EQ(ltab_leb, 0);
    EXPECT_EQ(c->ltab[0].dirty, dirty0 + 2 * c->nnode_sz + c->ltab_sz + c->pnode_sz);
    EXPECT_EQ(c->dirty_nn_cnt, 2);
    EXPECT_EQ(c->dirty_pn_cnt, 1);
    EXPECT_TRUE(c->lpt_dirty_flags & LPT_LTAB_DIRTY);
    // Again: nothing more.
    ASSERT_EQ(ubifs_lpt_lookup_dirty(c, c->main_first + 9), lp);
    EXPECT_EQ(c->ltab[0].dirty, dirty0 + 2 * c->nnode_sz + c->ltab_sz + c->pnode_sz);

    // The commit writes the path: a change must copy every node of it.
    ubifs_nnode* old_root = c->lpt_root;
    ubifs_nnode* old_n1 = old_root->nbranch[0].nnode;
    ubifs_pnode* old_p = old_n1->nbranch[2].pnode;
    ASSERT_NE(old_p, nullptr);
    for (ubifs_cnode* cn : {lpt_cnode(old_root), lpt_cnode(old_n1), lpt_cnode(old_p)}) {
        __clear_bit(DIRTY_CNODE, &cn->flags);
        __set_bit(COW_CNODE, &cn->flags);
    }
    c->dirty_nn_cnt = c->dirty_pn_cnt = 0;
    c->lpt_dirty_flags = 0;
    int dirty1 = c->ltab[0].dirty;
    ubifs_lprops before = old_p->lprops[1];
    ubifs_lprops* nlp = ubifs_lpt_lookup_dirty(c, c->main_first + 9);
    ASSERT_FALSE(IS_ERR(nlp));
    EXPECT_NE(nlp, lp);
    EXPECT_NE(c->lpt_root, old_root);
    EXPECT_TRUE(test_bit(OBSOLETE_CNODE, &old_root->flags));
    EXPECT_TRUE(test_bit(OBSOLETE_CNODE, &old_n1->flags));
    EXPECT_TRUE(test_bit(OBSOLETE_CNODE, &old_p->flags));
    EXPECT_EQ(c->ltab[0].dirty, dirty1 + 2 * c->nnode_sz + c->ltab_sz + c->pnode_sz);
    // The copy took the entry's place in its category; the old one is as
    // the commit saw it.
    EXPECT_EQ(c->lpt_root->nbranch[0].nnode->nbranch[2].pnode->lprops + 1, nlp);
    EXPECT_EQ(old_p->lprops[1].free, before.free);
    const ubifs_lprops* e = ubifs_fast_find_empty(c);
    bool found = false;
    ubifs_lprops* it;
    list_for_each_entry(it, &c->empty_list, list) found |= it == nlp;
    EXPECT_TRUE(found);
    EXPECT_NE(e, nullptr);
    // Only dirty nodes can be copied again: a second lookup changes nothing.
    ASSERT_EQ(ubifs_lpt_lookup_dirty(c, c->main_first + 9), nlp);
    EXPECT_EQ(c->ltab[0].dirty, dirty1 + 2 * c->nnode_sz + c->ltab_sz + c->pnode_sz);
    c->dbg->chk_lprops = 1;
    EXPECT_EQ(dbg_check_lpt_nodes(c, lpt_cnode(c->lpt_root), 0, 0), 0);
    EXPECT_EQ(dbg_check_cats(c), 0);
    mutex_unlock(&c->lp_mutex);
    // The superseded nodes belong to the commit, which frees them.
    kfree(old_p);
    kfree(old_n1);
    kfree(old_root);
}

TEST_F(UbifsLpt, ScanVisitsEveryLebOnceAroundAndAddsOnRequest)
{
    start("empty.img");
    m = std::make_unique<mount_rec>(desc);
    c = &m->c;
    c->leb_cnt = 38;  // the last pnode is partly past the end
    m->make_dflt_lpt(5, 1);
    ubifs_lpt_free(c, 0);
    ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0);

    struct seen_t {
        std::vector<int> lnums;
        int stop_at = -1;
        int add_at = -1;
    } seen;
    auto cb = [](ubifs_info* c, const ubifs_lprops* lp, int in_tree, void* data) -> int {
        auto* s = static_cast<seen_t*>(data);
        s->lnums.push_back(lp->lnum);
        EXPECT_GE(lp->lnum, c->main_first);
        EXPECT_LT(lp->lnum, c->leb_cnt);
        (void)in_tree;
        if (lp->lnum == s->add_at)
            return LPT_SCAN_ADD;
        return lp->lnum == s->stop_at ? LPT_SCAN_STOP : LPT_SCAN_CONTINUE;
    };
    mutex_lock(&c->lp_mutex);
    // From -1 with the last LEB as end: all LEBs from the first main LEB.
    EXPECT_EQ(ubifs_lpt_scan_nolock(c, -1, c->leb_cnt - 1, cb, &seen), -ENOSPC);
    std::vector<int> all;
    for (int l = c->main_first; l < c->leb_cnt; l++)
        all.push_back(l);
    EXPECT_EQ(seen.lnums, all);
    EXPECT_EQ(c->pnodes_loaded, 0);
    EXPECT_EQ(c->in_a_category_cnt, 0);

    // Once around from the middle, wrapping at the end.
    seen = {};
    int end = c->main_first + 13;
    EXPECT_EQ(ubifs_lpt_scan_nolock(c, -1, end, cb, &seen), -ENOSPC);
    ASSERT_EQ(int(seen.lnums.size()), c->main_lebs);
    EXPECT_EQ(seen.lnums.front(), end + 1);
    EXPECT_EQ(seen.lnums.back(), end);
    EXPECT_EQ(std::set<int>(seen.lnums.begin(), seen.lnums.end()).size(), size_t(c->main_lebs));

    // A stop ends with 0; an add puts the pnode into the tree with its
    // entries in their categories.
    seen = {};
    seen.add_at = c->main_first + 21;
    seen.stop_at = c->main_first + 22;
    c->dbg->chk_lprops = 1;
    EXPECT_EQ(ubifs_lpt_scan_nolock(c, c->main_first + 20, c->main_first + 19, cb, &seen), 0);
    EXPECT_EQ(seen.lnums, (std::vector<int>{c->main_first + 20, c->main_first + 21, c->main_first + 22}));
    EXPECT_EQ(c->pnodes_loaded, 1);
    EXPECT_EQ(c->in_a_category_cnt, 4);
    ubifs_pnode* p = c->lpt_root->nbranch[1].nnode->nbranch[1].pnode;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->num, 5);
    EXPECT_EQ(p->lprops[1].lnum, c->main_first + 21);
    EXPECT_EQ(p->lprops[1].flags, LPROPS_CAT_EMPTY);
    EXPECT_EQ(dbg_check_cats(c), 0);
    mutex_unlock(&c->lp_mutex);
}

TEST_F(UbifsLpt, LookupsBeyondTheWrittenTreeGiveEmptyLebs)
{
    // A file system grown past what its LPT was written for: the new LEBs'
    // branches lead nowhere, and they read as empty without flash.
    start("empty.img");
    m = std::make_unique<mount_rec>(desc);
    c = &m->c;
    m->make_dflt_lpt(5, 1);
    ubifs_lpt_free(c, 0);
    c->leb_cnt = 60;
    c->max_leb_cnt = 60;
    c->main_lebs = 52;
    do_calc_lpt_geom(c);
    ASSERT_EQ(c->lpt_hght, 2);
    ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0);
    auto all = m->props();
    ASSERT_EQ(all.size(), 52u);
    for (size_t i = 2; i < all.size(); i++) {
        EXPECT_EQ(all[i].free, LEB) << i;
        EXPECT_EQ(all[i].dirty, 0) << i;
        EXPECT_EQ(all[i].flags, LPROPS_CAT_EMPTY) << i;
    }
    EXPECT_EQ(c->lpt_root->nbranch[2].lnum, 0);
    EXPECT_NE(c->lpt_root->nbranch[2].nnode, nullptr);
}

}  // namespace
