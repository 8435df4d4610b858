// The generic file-handle layer over a SquashFS image (which has no encoder
// of its own and decodes through its inode lookup table): the default
// handle format and its length answers, decoding with and without an
// acceptance test, reconnection of directories and files whose dentries
// were dropped from the cache, and the stale answers.
#include <orvek/exportfs.h>

#include "sqfs_support.h"
#include "squashfs.h"

namespace {

using namespace orvek;
using namespace sqfs_test;

struct held_path {
    path p{};
    explicit held_path(const std::string& name) { EXPECT_EQ(kern_path(name.c_str(), 0, &p), 0) << name; }
    ~held_path() { path_put(&p); }
    inode* ino() const { return p.dentry->d_inode; }
};

// Accepts dentries whose chain reaches the mount's root; counts the calls.
struct below_root {
    vfsmount* mnt;
    int calls = 0;
    static int test(void* context, dentry* d)
    {
        auto* self = static_cast<below_root*>(context);
        self->calls++;
        return is_subdir(d, self->mnt->mnt_root);
    }
};

int refuse_all(void*, dentry*) { return 0; }

// The handle of a name, with every dentry of the image then dropped from
// the cache, so that decoding starts from the inode alone.
struct cold_handle {
    fid f{};
    int len = 32;
    int type = 0;
    vfsmount* mnt = nullptr;
    unsigned long ino = 0;
    cold_handle(mounted_image& m, const std::string& name, int flags)
    {
        {
            held_path p(m.at(name));
            type = exportfs_encode_fh(p.p.dentry, &f, &len, flags);
            mnt = p.p.mnt;
            ino = p.ino()->i_ino;
        }
        shrink_dcache_sb(mnt->mnt_sb);
    }
};

TEST(GenericHandles, DefaultFormatAndTheNeededLength)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    held_path file(m.at("/files/f4097")), dir(m.at("/files"));
    struct {
        int room;
        bool parent;
        int type;
        int len;
    } cases[] = {
        {1, false, FILEID_INVALID, 2}, {2, false, FILEID_INO32_GEN, 2}, {32, false, FILEID_INO32_GEN, 2},
        {3, true, FILEID_INVALID, 4},  {4, true, FILEID_INO32_GEN_PARENT, 4},
    };
    for (const auto& c : cases) {
        fid f{};
        int len = c.room;
        EXPECT_EQ(exportfs_encode_inode_fh(file.ino(), &f, &len, c.parent ? dir.ino() : nullptr, 0), c.type);
        EXPECT_EQ(len, c.len);
        if (c.type == FILEID_INVALID)
            continue;
        EXPECT_EQ(f.raw[0], u32(file.ino()->i_ino));
        EXPECT_EQ(f.raw[1], file.ino()->i_generation);
        if (c.parent) {
            EXPECT_EQ(f.raw[2], u32(dir.ino()->i_ino));
            EXPECT_EQ(f.raw[3], dir.ino()->i_generation);
        }
    }
    // The connectable flag adds the parent of a non-directory only.
    fid f{};
    int len = 32;
    EXPECT_EQ(exportfs_encode_fh(file.p.dentry, &f, &len, EXPORT_FH_CONNECTABLE), FILEID_INO32_GEN_PARENT);
    EXPECT_EQ(f.raw[2], u32(dir.ino()->i_ino));
    len = 32;
    EXPECT_EQ(exportfs_encode_fh(dir.p.dentry, &f, &len, EXPORT_FH_CONNECTABLE), FILEID_INO32_GEN);
}

TEST(GenericHandles, AFileSystemThatCannotDecodeGivesOnlyIdentifiers)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    held_path file(m.at("/files/f1"));
    superblock* sb = file.p.dentry->d_sb;
    const void* saved = sb->s_export_op;
    static constexpr export_ops encode_only = {};
    sb->s_export_op = &encode_only;
    fid f{};
    int len = 32;
    EXPECT_EQ(exportfs_encode_inode_fh(file.ino(), &f, &len, nullptr, 0), -EOPNOTSUPP);
    EXPECT_EQ(exportfs_encode_inode_fh(file.ino(), &f, &len, nullptr, EXPORT_FH_FID), FILEID_INO32_GEN);
    EXPECT_EQ(exportfs_decode_fh_raw(file.p.mnt, &f, 2, FILEID_INO32_GEN, nullptr, nullptr), ERR_PTR(-ESTALE));
    sb->s_export_op = saved;
}

TEST(GenericHandles, DecodingWithoutATestMayGiveADisconnectedDentry)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    cold_handle h(m, "/links", 0);
    ASSERT_EQ(h.type, FILEID_INO32_GEN);
    dentry* d = exportfs_decode_fh(h.mnt, &h.f, h.len, FILEID_INO32_GEN, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    EXPECT_TRUE(d->d_flags & DCACHE_DISCONNECTED);
    EXPECT_TRUE(IS_ROOT(d));
    dput(d);
}

TEST(GenericHandles, DirectoriesAreReconnectedLevelByLevel)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    cold_handle h(m, "/files", 0);
    ASSERT_EQ(h.type, FILEID_INO32_GEN);
    fid& f = h.f;
    int len = h.len;
    vfsmount* mnt = h.mnt;
    unsigned long ino = h.ino;
    below_root t{mnt};
    dentry* d = exportfs_decode_fh(mnt, &f, len, FILEID_INO32_GEN, below_root::test, &t);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    EXPECT_EQ(d->d_inode->i_ino, ino);
    EXPECT_FALSE(d->d_flags & DCACHE_DISCONNECTED);
    EXPECT_EQ(d->d_parent, mnt->mnt_root);
    EXPECT_STREQ(reinterpret_cast<const char*>(d->d_name.name), "files");
    EXPECT_EQ(t.calls, 1);
    dput(d);
    // A test that refuses gives -EACCES, never the dentry.
    EXPECT_EQ(exportfs_decode_fh_raw(mnt, &f, len, FILEID_INO32_GEN, refuse_all, nullptr), ERR_PTR(-EACCES));
    // The name scans' directory files are closed at the return to user space.
    task_work_run();
}

TEST(GenericHandles, FilesAreFoundThroughTheirParent)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    cold_handle h(m, "/big/entry-02999", EXPORT_FH_CONNECTABLE);
    ASSERT_EQ(h.type, FILEID_INO32_GEN_PARENT);
    fid& f = h.f;
    int len = h.len;
    vfsmount* mnt = h.mnt;
    unsigned long ino = h.ino;
    below_root t{mnt};
    dentry* d = exportfs_decode_fh(mnt, &f, len, FILEID_INO32_GEN_PARENT, below_root::test, &t);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    EXPECT_EQ(d->d_inode->i_ino, ino);
    EXPECT_STREQ(reinterpret_cast<const char*>(d->d_name.name), "entry-02999");
    EXPECT_STREQ(reinterpret_cast<const char*>(d->d_parent->d_name.name), "big");
    dput(d);
    // Without the parent in the handle a disconnected file cannot be placed.
    shrink_dcache_sb(mnt->mnt_sb);
    EXPECT_EQ(exportfs_decode_fh_raw(mnt, &f, 2, FILEID_INO32_GEN, below_root::test, &t), ERR_PTR(-ESTALE));
    // A connected alias is accepted without the parent.
    held_path again(m.at("/big/entry-02999"));
    d = exportfs_decode_fh(mnt, &f, 2, FILEID_INO32_GEN, below_root::test, &t);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    EXPECT_EQ(d, again.p.dentry);
    dput(d);
    task_work_run();
}

TEST(GenericHandles, StaleHandles)
{
    mounted_image m("xz128k");
    ASSERT_EQ(m.mount(), 0);
    held_path root(m.at("/"));
    fid f{};
    f.raw[0] = squashfs_sb(root.p.dentry->d_sb)->inodes + 1;
    // The raw form gives the file system's own answer, the other -ESTALE.
    EXPECT_EQ(exportfs_decode_fh_raw(root.p.mnt, &f, 2, FILEID_INO32_GEN, nullptr, nullptr), ERR_PTR(-ENOENT));
    EXPECT_EQ(exportfs_decode_fh(root.p.mnt, &f, 2, FILEID_INO32_GEN, nullptr, nullptr), ERR_PTR(-ESTALE));
    // A type the file system does not know: nothing.
    EXPECT_EQ(exportfs_decode_fh_raw(root.p.mnt, &f, 2, 7, nullptr, nullptr), nullptr);
    EXPECT_EQ(exportfs_decode_fh(root.p.mnt, &f, 2, 7, nullptr, nullptr), ERR_PTR(-ESTALE));
}

}  // namespace
