// The log and buds on an empty volume set up as a file system with two log
// LEBs (3 and 4): reference nodes and the journal's size, the log head
// moving on, commit start, end and post-commit, and consolidation of a full
// log.
#include <cstring>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsLog : public UbifsTest {
protected:
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;

    void SetUp() override
    {
        start("empty.img");
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        c->log_lebs = 2;
        c->log_last = 4;
        c->log_bytes = 2LL * LEB;
        c->main_first = 10;
        c->max_bud_bytes = 3LL * LEB;
        c->bg_bud_bytes = 3LL * LEB;
        c->lhead_lnum = c->ltail_lnum = 3;
        m->make_jheads();
        // The log holds the commit-start node of commit 0.
        c->lhead_offs = 0;
        int ltail = 0;
        ASSERT_EQ(ubifs_log_start_commit(c, &ltail), 0);
        EXPECT_EQ(ltail, 3);
        c->min_log_bytes = c->leb_size;
        EXPECT_EQ(c->lhead_offs, IO);
    }
    void TearDown() override
    {
        m.reset();
        UbifsTest::TearDown();
    }
    std::vector<std::pair<int, std::vector<u32>>> log_nodes(int lnum)
    {
        std::vector<std::pair<int, std::vector<u32>>> out;
        scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
        EXPECT_FALSE(IS_ERR(sleb));
        if (IS_ERR(sleb))
            return out;
        scan_node* snod;
        list_for_each_entry(snod, &sleb->nodes, list) {
            auto p = static_cast<const u8*>(snod->node);
            if (snod->type == UBIFS_REF_NODE)
                out.push_back({snod->type, {get_unaligned_le32(p + 24), get_unaligned_le32(p + 28),
                                            get_unaligned_le32(p + 32)}});
            else
                out.push_back({snod->type, {get_unaligned_le32(p + 24)}});
        }
        ubifs_scan_destroy(sleb);
        return out;
    }
};

TEST_F(UbifsLog, BudsAndTheJournalSize)
{
    EXPECT_EQ(ubi_is_mapped(desc, 20), 0);
    ASSERT_EQ(ubifs_add_bud_to_log(c, DATAHD, 20, 0), 0);
    // A bud at offset 0 is mapped before its reference is written.
    EXPECT_EQ(ubi_is_mapped(desc, 20), 1);
    ASSERT_EQ(ubifs_add_bud_to_log(c, BASEHD, 21, 4096), 0);
    EXPECT_EQ(c->bud_bytes, 2LL * LEB - 4096);
    EXPECT_EQ(ubi_is_mapped(desc, 21), 0);
    EXPECT_EQ(ubifs_search_bud(c, 21)->start, 4096);
    EXPECT_EQ(ubifs_get_wbuf(c, 21), &c->jheads[BASEHD].wbuf);
    EXPECT_EQ(ubifs_get_wbuf(c, 22), nullptr);
    auto nodes = log_nodes(3);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].first, UBIFS_CS_NODE);
    EXPECT_EQ(nodes[1].second, (std::vector<u32>{20, 0, DATAHD}));
    EXPECT_EQ(nodes[2].second, (std::vector<u32>{21, 4096, BASEHD}));
    EXPECT_EQ(c->lhead_offs, 3 * IO);

    // The journal may reach its size exactly, not one byte more.
    const struct {
        long long max;
        int err;
    } cases[] = {{3LL * LEB - 8192 - 1, -EAGAIN}, {3LL * LEB - 8192, 0}};
    // Past the background level a commit is asked for in the background.
    c->bg_bud_bytes = LEB;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.max);
        c->max_bud_bytes = t.max;
        c->cmt_state = COMMIT_IDLE;
        EXPECT_EQ(ubifs_add_bud_to_log(c, DATAHD, 22, 4096), t.err);
        EXPECT_EQ(c->cmt_state, t.err ? COMMIT_NEEDED : COMMIT_BG_WANTED);
    }
    EXPECT_EQ(c->bud_bytes, 3LL * LEB - 8192);
    EXPECT_EQ(log_nodes(3).size(), 4u);
    EXPECT_EQ(dbg_check_bud_bytes(c), 0);
    c->dbg->chk_gen = 1;
    EXPECT_EQ(dbg_check_bud_bytes(c), 0);
    c->bud_bytes += 8;
    libtest::log_capture log;
    EXPECT_EQ(dbg_check_bud_bytes(c), -EINVAL);
    EXPECT_NE(log.text().find("bad bud_bytes"), std::string::npos);
    c->bud_bytes -= 8;
}

TEST_F(UbifsLog, HeadMovesOnAndTheLogFills)
{
    c->max_bud_bytes = 100LL * LEB;
    // The last slot of LEB 3 still takes a reference.
    c->lhead_offs = LEB - IO;
    ASSERT_EQ(ubifs_add_bud_to_log(c, DATAHD, 20, 0), 0);
    EXPECT_EQ(c->lhead_lnum, 3);
    EXPECT_EQ(c->lhead_offs, LEB);
    // The next goes to LEB 4 at offset 0 (while a commit runs, the log
    // space kept for the next commit may be used).
    c->min_log_bytes = 0;
    ASSERT_EQ(ubifs_add_bud_to_log(c, DATAHD, 21, 0), 0);
    c->min_log_bytes = LEB;
    EXPECT_EQ(c->lhead_lnum, 4);
    EXPECT_EQ(c->lhead_offs, IO);
    auto nodes = log_nodes(4);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(nodes[0].second[0], 21u);
    // With the head in the LEB before the tail there is less free log than
    // the next commit needs.
    EXPECT_EQ(empty_log_bytes(c), LEB - IO);
    EXPECT_EQ(ubifs_add_bud_to_log(c, DATAHD, 22, 0), -EAGAIN);
    EXPECT_EQ(c->cmt_state, COMMIT_NEEDED);
    EXPECT_EQ(ubifs_search_bud(c, 22), nullptr);
}

TEST_F(UbifsLog, CommitStartEndAndPostCommit)
{
    // Post-commit gives the old buds back to their categories: the volume
    // gets the LEB properties of a new file system (LPT at 5 and 6, the
    // orphan LEB 7).
    m->make_dflt_lpt(5, 1);
    for (int lnum : {20, 21, 22, 23})
        ASSERT_EQ(ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
    c->max_bud_bytes = 100LL * LEB;
    ASSERT_EQ(ubifs_add_bud_to_log(c, DATAHD, 20, 0), 0);
    ASSERT_EQ(ubifs_add_bud_to_log(c, BASEHD, 21, 0), 0);
    ASSERT_EQ(ubifs_add_bud_to_log(c, DATAHD, 22, 0), 0);
    ASSERT_EQ(ubifs_add_bud_to_log(c, GCHD, 23, 0), 0);
    // Heads 1 and 2 still write in 21 and 22; head 0 stands at the end of 23.
    for (auto [head, lnum, offs] : {std::tuple{BASEHD, 21, 8192}, std::tuple{DATAHD, 22, 4096},
                                    std::tuple{GCHD, 23, LEB}}) {
        ubifs_wbuf* w = &c->jheads[head].wbuf;
        ASSERT_EQ(ubifs_wbuf_seek_nolock(w, lnum, offs), 0);
    }
    c->cmt_no = 7;
    int ltail = -1;
    ASSERT_EQ(ubifs_log_start_commit(c, &ltail), 0);
    EXPECT_EQ(ltail, 4);
    EXPECT_EQ(c->lhead_lnum, 4);
    EXPECT_EQ(c->lhead_offs, IO);
    EXPECT_EQ(c->min_log_bytes, 0);
    auto nodes = log_nodes(4);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].first, UBIFS_CS_NODE);
    EXPECT_EQ(nodes[0].second[0], 7u);
    EXPECT_EQ(nodes[1].second, (std::vector<u32>{21, 8192, BASEHD}));
    EXPECT_EQ(nodes[2].second, (std::vector<u32>{22, 4096, DATAHD}));
    // Bud 20 leaves; 21, 22 and 23 shrink to their uncommitted parts (none
    // in 23, whose head stands at the LEB end).
    EXPECT_EQ(c->cmt_bud_bytes, 2LL * LEB + 8192 + 4096);
    EXPECT_EQ(ubifs_search_bud(c, 20), nullptr);
    EXPECT_EQ(ubifs_search_bud(c, 23)->start, LEB);
    EXPECT_EQ(ubifs_search_bud(c, 21)->start, 8192);
    EXPECT_EQ(ubifs_search_bud(c, 22)->start, 4096);

    c->mst_node = static_cast<ubifs_mst_node*>(kzalloc(size_t(c->mst_node_alsz), GFP_KERNEL));
    c->mst_offs = -c->mst_node_alsz;
    ASSERT_EQ(ubifs_log_end_commit(c, ltail), 0);
    EXPECT_EQ(c->ltail_lnum, 4);
    EXPECT_EQ(c->min_log_bytes, LEB);
    EXPECT_EQ(c->bud_bytes, 2LL * LEB - 8192 - 4096);
    EXPECT_EQ(c->mst_offs, 0);
    EXPECT_EQ(ubi_is_mapped(desc, 1), 1);
    EXPECT_EQ(ubi_is_mapped(desc, 2), 1);

    EXPECT_EQ(ubi_is_mapped(desc, 3), 1);
    ASSERT_EQ(ubifs_log_post_commit(c, 3), 0);
    EXPECT_TRUE(list_empty(&c->old_buds));
    // Bud 20 left the journal: no longer taken, it is empty again. The
    // others are still buds.
    ubifs_lprops lp{};
    ASSERT_EQ(ubifs_read_one_lp(c, 20, &lp), 0);
    EXPECT_EQ(lp.flags, LPROPS_CAT_EMPTY);
    ASSERT_EQ(ubifs_read_one_lp(c, 21, &lp), 0);
    EXPECT_EQ(lp.flags, LPROPS_TAKEN | LPROPS_CAT_NONE);
    EXPECT_EQ(c->lst.taken_empty_lebs, 3);
    EXPECT_EQ(ubi_is_mapped(desc, 3), 0);
    EXPECT_EQ(ubi_is_mapped(desc, 4), 1);
}

// Lays out log LEB `lnum` from the nodes given: commit starts (one value,
// the commit number) and references (LEB, offset, head), packed.
void lay_log(ubifs_info* c, ubi_volume_desc* desc, int lnum, const std::vector<std::vector<u32>>& nodes)
{
    std::vector<u8> buf(LEB, 0xFF);
    int offs = 0;
    for (const auto& n : nodes) {
        int len = n.size() == 1 ? UBIFS_CS_NODE_SZ : UBIFS_REF_NODE_SZ;
        u8* p = &buf[size_t(offs)];
        std::memset(p, 0, size_t(len));
        if (n.size() == 1) {
            p[20] = UBIFS_CS_NODE;
            put_unaligned_le32(n[0], p + 24);
        } else {
            p[20] = UBIFS_REF_NODE;
            for (int i = 0; i < 3; i++)
                put_unaligned_le32(n[size_t(i)], p + 24 + 4 * i);
        }
        ubifs_prepare_node(c, p, len, 0);
        offs += len;
    }
    int end = ubifs_align(offs, IO);
    ubifs_pad(c, &buf[size_t(offs)], end - offs);
    ASSERT_EQ(ubi_leb_change(desc, lnum, buf.data(), end), 0);
}

TEST_F(UbifsLog, ConsolidationKeepsTheFirstReferences)
{
    lay_log(c, desc, 3, {{5}, {20, 0, 2}, {21, 0, 1}, {20, 4096, 2}});
    lay_log(c, desc, 4, {{6}, {22, 0, 2}, {21, 2048, 1}});
    c->ltail_lnum = 3;
    c->lhead_lnum = 4;
    c->lhead_offs = IO;
    ASSERT_EQ(ubifs_consolidate_log(c), 0);
    EXPECT_EQ(c->lhead_lnum, 3);
    EXPECT_EQ(c->lhead_offs, IO);
    auto nodes = log_nodes(3);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].first, UBIFS_CS_NODE);
    EXPECT_EQ(nodes[0].second[0], 5u);
    EXPECT_EQ(nodes[1].second, (std::vector<u32>{20, 0, 2}));
    EXPECT_EQ(nodes[2].second, (std::vector<u32>{21, 0, 1}));
    EXPECT_EQ(nodes[3].second, (std::vector<u32>{22, 0, 2}));
    EXPECT_EQ(ubi_is_mapped(desc, 4), 0);
}

TEST_F(UbifsLog, ConsolidationIntoTheHeadFails)
{
    // More distinct references than one LEB holds.
    std::vector<std::vector<u32>> first{{5}};
    for (u32 i = 0; i < (LEB - 64) / 64; i++)
        first.push_back({1000 + i, 0, 2});
    lay_log(c, desc, 3, first);
    lay_log(c, desc, 4, {{22, 0, 2}, {23, 0, 2}});
    c->ltail_lnum = 3;
    c->lhead_lnum = 4;
    c->lhead_offs = IO;
    libtest::log_capture log;
    EXPECT_EQ(ubifs_consolidate_log(c), -EINVAL);
    EXPECT_NE(log.text().find("log is too full"), std::string::npos);
}

}  // namespace
