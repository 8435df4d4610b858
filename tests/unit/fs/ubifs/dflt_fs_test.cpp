// The default file system created on an empty volume, then read as a mount
// reads it: superblock and master node pass their checks, the areas are
// those the sizes call for, the LEB properties of the new tree agree with
// the master node's statistics, and the index node, root inode and
// commit-start node are where the master node says.
#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsDefaultFs : public UbifsTest {};

TEST_F(UbifsDefaultFs, CreatedOnEmptyVolumesAndReadBack)
{
    struct fcase {
        int lebs, log_lebs, orph_lebs, main_first;
        const char* image;
        int version;  // "ubifs.default_version"
    } cases[] = {{100, 3, 2, 10, "empty100.img", 5},
                 {40, 3, 2, 10, "empty.img", 5},
                 {17, 2, 1, 8, "empty.img", 5},
                 {40, 3, 2, 10, "empty.img", 4}};
    const int saved_version = ubifs_default_version;
    for (const auto& fc : cases) {
        SCOPED_TRACE(std::to_string(fc.lebs) + " LEBs, version " + std::to_string(fc.version));
        start(fc.image);
        mount_rec m(desc);
        ubifs_info* c = &m.c;
        c->leb_cnt = fc.lebs;
        c->empty = 1;
        ubifs_default_version = fc.version;
        libtest::log_capture log;
        int err = ubifs_read_superblock(c);
        ubifs_default_version = saved_version;
        ASSERT_EQ(err, 0) << log.text();
        EXPECT_EQ(c->fmt_version, fc.version);
        // Only version 5 file systems carry the double-hash flag.
        EXPECT_EQ(bool(c->double_hash), fc.version > 4);
        EXPECT_NE(log.text().find("default file-system created"), std::string::npos);
        EXPECT_EQ(c->leb_cnt, fc.lebs);
        EXPECT_EQ(c->max_leb_cnt, fc.lebs);
        EXPECT_EQ(c->log_lebs, fc.log_lebs);
        EXPECT_EQ(c->lpt_lebs, 2);
        EXPECT_EQ(c->orph_lebs, fc.orph_lebs);
        EXPECT_EQ(c->main_first, fc.main_first);
        EXPECT_EQ(c->max_bud_bytes, 3LL * LEB);
        EXPECT_EQ(c->fanout, 8);
        EXPECT_EQ(c->jhead_cnt, 3);
        EXPECT_EQ(int(c->default_compr), UBIFS_COMPR_ZSTD);
        EXPECT_EQ(c->rp_size, (long long)c->main_lebs * LEB * 5 / 100);
        ASSERT_EQ(ubifs_read_master(c), 0) << log.text();
        EXPECT_EQ(c->zroot.lnum, c->main_first);
        // An index node of one branch with its 8-byte key.
        EXPECT_EQ(c->zroot.len, 48);
        EXPECT_EQ(c->gc_lnum, c->main_first + 2);
        EXPECT_EQ(c->ihead_offs, IO);
        EXPECT_EQ(c->highest_inum, 64u);

        ASSERT_EQ(ubifs_calc_lpt_geom(c), 0);
        ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0) << log.text();
        ubifs_lp_stats want = c->lst;
        ubifs_lp_stats got = m.recount();
        EXPECT_EQ(got.empty_lebs, want.empty_lebs);
        EXPECT_EQ(got.idx_lebs, want.idx_lebs);
        EXPECT_EQ(got.total_free, want.total_free);
        EXPECT_EQ(got.total_dirty, want.total_dirty);
        EXPECT_EQ(got.total_used, want.total_used);
        EXPECT_EQ(got.total_dead, want.total_dead);
        EXPECT_EQ(got.total_dark, want.total_dark);

        struct where {
            int lnum, type;
        } nodes[] = {{c->main_first, UBIFS_IDX_NODE}, {c->main_first + 1, UBIFS_INO_NODE}, {UBIFS_LOG_LNUM, UBIFS_CS_NODE}};
        for (const auto& w : nodes) {
            scan_leb* sleb = ubifs_scan(c, w.lnum, 0, c->sbuf, 0);
            ASSERT_FALSE(IS_ERR(sleb)) << w.lnum;
            ASSERT_EQ(sleb->nodes_cnt, 1) << w.lnum;
            auto* snod = list_first_entry(&sleb->nodes, scan_node, list);
            EXPECT_EQ(snod->type, w.type);
            EXPECT_EQ(sleb->endpt, IO);
            if (w.type == UBIFS_INO_NODE) {
                auto* ino = static_cast<ubifs_ino_node*>(snod->node);
                EXPECT_EQ(le32_to_cpu(ino->mode), 040755u);
                EXPECT_EQ(le32_to_cpu(ino->nlink), 2u);
                EXPECT_EQ(key_inum(&snod->key), 1u);
            }
            ubifs_scan_destroy(sleb);
        }
        // The tree's dirt and free space match what was written.
        ubifs_lprops lp{};
        ASSERT_EQ(ubifs_read_one_lp(c, c->main_first, &lp), 0);
        EXPECT_EQ(lp.free, LEB - IO);
        EXPECT_TRUE(lp.flags & LPROPS_INDEX);
        close();
    }
}

}  // namespace
