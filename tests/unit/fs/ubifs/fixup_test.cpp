// The free-space fixup of images made by mkfs.ubifs with -F: every LEB with
// free space is rewritten with its used part only (master LEBs up to the
// master node, the log head's commit-start node, the LPT LEBs and the main
// LEBs by their recorded free space), unused log and orphan LEBs and empty
// main LEBs are unmapped, and the superblock no longer asks for a fixup.
#include <algorithm>
#include <map>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsFixup : public UbifsTest {};

TEST_F(UbifsFixup, ImagesMadeWithFixupGetTheirFreeSpaceErased)
{
    int images = 0;
    for (const auto& s : image_index()) {
        if (!s.fixup)
            continue;
        SCOPED_TRACE(s.name);
        images++;
        start(s.name + ".img");
        {
            mount_rec m(desc);
            ubifs_info* c = &m.c;
            libtest::log_capture log;
            ASSERT_EQ(ubifs_read_superblock(c), 0) << log.text();
            ASSERT_TRUE(c->space_fixup);
            ASSERT_EQ(ubifs_read_master(c), 0) << log.text();
            c->ltail_lnum = c->lhead_lnum;
            ASSERT_EQ(ubifs_calc_lpt_geom(c), 0);
            ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0) << log.text();
            auto before = m.props();
            std::map<int, std::vector<u8>> kept;
            for (const auto& lp : before)
                if (lp.free > 0 && lp.free < LEB)
                    kept[lp.lnum] = leb(lp.lnum, LEB - lp.free);
            // The image writer might have left the free space programmed:
            // every LEB with free space is rewritten with its used part only.
            vwatch.record = true;
            log.clear();
            ASSERT_EQ(ubifs_fixup_free_space(c), 0) << log.text();
            vwatch.record = false;
            const std::string& t = log.text();
            EXPECT_EQ(t.find("start fixing up free space"), t.rfind("start fixing up free space"));
            EXPECT_NE(t.find("start fixing up free space"), std::string::npos);
            EXPECT_NE(t.find("free space fixup complete"), std::string::npos);
            EXPECT_FALSE(c->space_fixup);
            EXPECT_TRUE(c->superblock_need_write);
            EXPECT_EQ(le32_to_cpu(c->sup_node->flags) & UBIFS_FLG_SPACE_FIXUP, 0u);

            std::map<int, int> changed;
            for (const auto& w : vwatch.writes) {
                EXPECT_EQ(w.offs, -1) << w.lnum;
                changed[w.lnum] = w.len;
            }
            EXPECT_EQ(changed[UBIFS_MST_LNUM], c->mst_offs + c->mst_node_alsz);
            EXPECT_EQ(changed[UBIFS_MST_LNUM + 1], c->mst_offs + c->mst_node_alsz);
            EXPECT_EQ(changed[c->lhead_lnum], IO);
            for (const auto& [lnum, bytes] : kept) {
                EXPECT_EQ(changed[lnum], int(bytes.size())) << lnum;
                auto now = leb(lnum);
                EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), now.begin())) << lnum;
                EXPECT_TRUE(std::all_of(now.begin() + long(bytes.size()), now.end(), [](u8 b) { return b == 0xFF; }))
                    << lnum;
            }
            for (const auto& lp : before) {
                if (lp.free == LEB) {
                    EXPECT_EQ(ubi_is_mapped(desc, lp.lnum), 0) << lp.lnum;
                    EXPECT_EQ(changed.count(lp.lnum), 0u) << lp.lnum;
                }
            }
            for (int l = c->orph_first; l <= c->orph_last; l++) {
                EXPECT_EQ(ubi_is_mapped(desc, l), 0) << l;
            }
            for (int l = UBIFS_LOG_LNUM; l <= c->log_last; l++) {
                if (l != c->lhead_lnum) {
                    EXPECT_EQ(ubi_is_mapped(desc, l), 0) << l;
                }
            }

            // Written back, the superblock asks for no fixup at the next
            // mount.
            ASSERT_EQ(ubifs_write_sb_node(c, c->sup_node), 0);
        }
        mount_rec again(desc);
        ASSERT_EQ(ubifs_read_superblock(&again.c), 0);
        EXPECT_FALSE(again.c.space_fixup);
        ASSERT_EQ(ubifs_read_master(&again.c), 0);
        close();
    }
    EXPECT_EQ(images, 2);
}

}  // namespace
