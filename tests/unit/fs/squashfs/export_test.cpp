// File handles: inode numbers turned back into dentries through the inode
// lookup table, the handle types and lengths that name an inode or its
// parent, and images made without the table, which offer no export.
#include <orvek/exportfs.h>

#include "sqfs_support.h"
#include "squashfs.h"

namespace {

using namespace orvek;
using namespace sqfs_test;

u64 ino_of(mounted_image& m, const std::string& p)
{
    kstat st{};
    EXPECT_EQ(stat_of(m.at(p), &st), 0) << p;
    return st.ino;
}

TEST(SquashfsExport, HandlesNameInodesAndParents)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    superblock* sb = m.sb();
    ASSERT_EQ(sb->s_export_op, &squashfs_export_ops);
    u64 file = ino_of(m, "/files/f4097"), dir = ino_of(m, "/files");
    struct {
        int type, len;
        bool dentry, parent;
    } cases[] = {
        {1, 2, true, false}, {1, 1, false, false}, {2, 3, true, false}, {2, 4, true, true}, {3, 4, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.len));
        fid f{};
        f.raw[0] = u32(file);
        f.raw[2] = u32(dir);
        dentry* d = squashfs_fh_to_dentry(sb, &f, c.len, c.type);
        if (!c.dentry) {
            EXPECT_EQ(d, nullptr);
        } else {
            ASSERT_FALSE(IS_ERR_OR_NULL(d));
            EXPECT_EQ(d->d_inode->i_ino, file);
            dput(d);
        }
        dentry* p = squashfs_fh_to_parent(sb, &f, c.len, c.type);
        if (!c.parent) {
            EXPECT_EQ(p, nullptr);
        } else {
            ASSERT_FALSE(IS_ERR_OR_NULL(p));
            EXPECT_EQ(p->d_inode->i_ino, dir);
            dput(p);
        }
    }
    // Numbers the table does not hold.
    squashfs_sb_info* msblk = squashfs_sb(sb);
    for (u32 bad : {0u, msblk->inodes + 1}) {
        fid f{};
        f.raw[0] = bad;
        EXPECT_EQ(PTR_ERR(squashfs_fh_to_dentry(sb, &f, 2, 1)), -ENOENT) << bad;
    }
    // A directory's parent, by the number its inode records.
    path p;
    ASSERT_EQ(kern_path(m.at("/files").c_str(), 0, &p), 0);
    dentry* parent = squashfs_get_parent(p.dentry);
    path_put(&p);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    EXPECT_EQ(parent->d_inode->i_ino, ino_of(m, "/"));
    dput(parent);
}

TEST(SquashfsExport, ImagesWithoutTheTableOfferNone)
{
    mounted_image m("noexport");
    ASSERT_EQ(m.mount(), 0);
    EXPECT_EQ(m.sb()->s_export_op, nullptr);
    EXPECT_EQ(squashfs_sb(m.sb())->inode_lookup_table, nullptr);
}

TEST(SquashfsLookup, NameLengths)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    kstat st{};
    EXPECT_EQ(stat_of(m.at("/" + std::string(256, 'n')), &st), 0);
    EXPECT_EQ(stat_of(m.at("/" + std::string(257, 'n')), &st), -ENAMETOOLONG);
    // Names before, between and after the entries of a directory.
    EXPECT_EQ(stat_of(m.at("/big/a"), &st), -ENOENT);
    EXPECT_EQ(stat_of(m.at("/big/entry-01500x"), &st), -ENOENT);
    EXPECT_EQ(stat_of(m.at("/big/entry-01500"), &st), 0);
    EXPECT_EQ(stat_of(m.at("/big/entry-02999"), &st), 0);
    EXPECT_EQ(stat_of(m.at("/big/zzz"), &st), -ENOENT);
}

}  // namespace
