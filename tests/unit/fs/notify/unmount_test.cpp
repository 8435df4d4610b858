// Removal of marks when their objects go: an unmount reports FS_UNMOUNT to
// each watched inode, then removes the marks of the inodes, the super block
// and the mount.
#include <algorithm>
#include <cstring>

#include <orvek/namei.h>

#include "notify_support.h"

namespace {

using namespace orvek;
using namespace notifytest;

class Unmount : public NotifyTest {
protected:
    // A name made in a directory of a mount outside the task's tree.
    static dentry* make_in(dentry* parent, const char* name, umode_t mode)
    {
        inode* dir = d_inode(parent);
        inode_lock(dir);
        dentry* d = lookup_one_len(name, parent, int(std::strlen(name)));
        EXPECT_FALSE(IS_ERR(d));
        int err = S_ISDIR(mode) ? dir->i_op->mkdir(&nop_mnt_idmap, dir, d, mode)
                                : dir->i_op->mknod(&nop_mnt_idmap, dir, d, mode, 0);
        EXPECT_EQ(err, 0);
        inode_unlock(dir);
        dput(d);  // tmpfs keeps it
        return d;
    }
};

TEST_F(Unmount, WatchesSeeUnmountThenTheirMarksGo)
{
    fs_type* tmpfs = get_fs_type("tmpfs");
    ASSERT_NE(tmpfs, nullptr);
    vfsmount* mnt = vfs_kern_mount(tmpfs, 0, "tmpfs", nullptr);
    put_filesystem(tmpfs);
    ASSERT_FALSE(IS_ERR(mnt));
    dentry* dir = make_in(mnt->mnt_root, "dir", S_IFDIR | 0755);
    dentry* file = make_in(dir, "file", S_IFREG | 0644);
    superblock* sb = mnt->mnt_sb;

    tgroup* t = group();
    tgroup* whole = group(&group_ops);
    tmark* on_dir = add(t, fsnotify_inode_connp(d_inode(dir)), FSNOTIFY_OBJ_TYPE_INODE, FS_UNMOUNT);
    tmark* on_file = add(t, fsnotify_inode_connp(d_inode(file)), FSNOTIFY_OBJ_TYPE_INODE, FS_UNMOUNT);
    tmark* on_sb = add(whole, fsnotify_sb_connp(sb), FSNOTIFY_OBJ_TYPE_SB, FS_MODIFY);
    tmark* on_mnt = add(whole, fsnotify_vfsmount_connp(mnt), FSNOTIFY_OBJ_TYPE_VFSMOUNT, FS_MODIFY);
    std::vector<int> ids = {on_dir->id, on_file->id};
    std::vector<int> whole_ids = {on_mnt->id, on_sb->id};
    inode* dir_ino = d_inode(dir);
    inode* file_ino = d_inode(file);
    // Inode connectors and their references, the super block's and the mount's.
    EXPECT_EQ(atomic_read(&sb->s_fsnotify_connectors), 6);

    kern_unmount(mnt);
    settle();

    std::vector<std::pair<int, u32>> got;
    for (const record& e : t->lg.events)
        got.emplace_back(e.mark, e.mask);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<int, u32>>{{ids[0], FS_UNMOUNT | FS_ISDIR}, {ids[1], FS_UNMOUNT}}));
    for (const record& e : t->lg.events) {
        EXPECT_EQ(e.dir, nullptr);
        EXPECT_TRUE(e.ino == dir_ino || e.ino == file_ino);
    }
    std::vector<int> freeing = t->lg.freeing;
    std::sort(freeing.begin(), freeing.end());
    EXPECT_EQ(freeing, ids);
    EXPECT_EQ(whole->lg.freeing, whole_ids) << "the mount's marks go when it is cleaned up, before the super block's";
    fsnotify_wait_marks_destroyed();
    EXPECT_EQ(t->lg.freed.size(), 2u);
    EXPECT_EQ(whole->lg.freed.size(), 2u);
}

}  // namespace
