// The space of orphans: files unlinked while open hold their data through a
// commit; after a cut the next mount deletes them, and once the commit that
// erases the dead orphans has run, the free space that statfs reports is
// what it was before the files were written.
#include "cmt_rig.h"

namespace {

using namespace orvek;
using namespace cmttest;

class UbifsOrphanSpace : public CommitTest {};

TEST_F(UbifsOrphanSpace, AnUncleanMountGivesTheSpaceBack)
{
    mount_image("none_f3.img");
    ASSERT_EQ(commit(), 0);
    long long before = ubifs_get_free_space(c);
    // Two files of 40 blocks each, unlinked while open, and committed so.
    const int blocks = 40;
    for (unsigned long inum : {2000ul, 2001ul}) {
        ASSERT_EQ(mm.put_inode(inum, 0), 0);
        for (unsigned b = 0; b < blocks; b++)
            write(inum, b, 4096, u8(b));
        ASSERT_EQ(ubifs_add_orphan(c, inum), 0);
    }
    ASSERT_EQ(commit(), 0);
    long long held = ubifs_get_free_space(c);
    const long long size = 2LL * blocks * (UBIFS_DATA_NODE_SZ + 4096);
    // The estimate counts what the data takes in the nodes of the typical
    // size (statfs's reported space), a little less than the raw bytes.
    EXPECT_LE(held, before - size * 9 / 10) << "the orphans' data is not counted as used";

    // A cut, then the mount that deletes them; the next commit erases the
    // dead orphans.
    remount(true);
    EXPECT_EQ(c->tot_orphans, 2);
    for (unsigned b = 0; b < blocks; b++)
        EXPECT_TRUE(mm.read_data(2000, b).empty()) << b;
    ASSERT_EQ(commit(), 0);
    EXPECT_EQ(c->tot_orphans, 0);
    long long after = ubifs_get_free_space(c);
    EXPECT_GE(after, held + size * 9 / 10);
    // Within what the index and the journal's padding move.
    EXPECT_GE(after, before - 2 * IO) << "before " << before << ", after " << after;
    check_lprops();
}

}  // namespace
