// Super blocks of simple file systems: a file table filled into a super
// block (numbering, skipped rows, the index-1 row), statfs, cursor
// directory listings of the result, the pseudo file-system context, and
// internal mounts pinned by a count.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/ioport.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/stat.h>
#include <orvek/statfs.h>

#include "fs/walkfs.h"
#include "lib/test_support.h"

namespace {

using namespace orvek;

// Left empty because only its address matters: the tests check that inodes point to it.
const file_operations table_fops = {};

// The table of the next mount of table_type.
const tree_descr* next_table = nullptr;

// Runs inside the mount call, by way of table_get_tree and get_tree_nodev. The table has no path
// through the context, so next_table must be set before the mount starts.
int table_fill(superblock* sb, fs_context*) { return simple_fill_super(sb, 0x7ab1e, next_table); }
int table_get_tree(fs_context* fc) { return get_tree_nodev(fc, table_fill); }
const fs_context_operations table_ctx_ops = {.get_tree = table_get_tree};
int table_init(fs_context* fc)
{
    fc->ops = &table_ctx_ops;
    return 0;
}
// kill_litter_super also drops the dentries that filling the super block leaves pinned. The pseudo
// types below have no such children and use kill_anon_super.
fs_type table_type = {.name = "libfs_table", .init_fs_context = table_init, .kill_sb = kill_litter_super};

vfsmount* mount_table(const tree_descr* files)
{
    next_table = files;
    return vfs_kern_mount(&table_type, 0, "libfs_table", nullptr);
}

// Returns a borrowed pointer without taking a reference, valid while the mount lives. Names are
// compared by their stored length, and null means no such child.
dentry* find_child(dentry* dir, const char* name)
{
    dentry* c;
    list_for_each_entry(c, &dir->d_subdirs, d_child) {
        if (std::string(reinterpret_cast<const char*>(c->d_name.name), c->d_name.len) == name)
            return c;
    }
    return nullptr;
}

void unmount(vfsmount* m)
{
    kern_unmount(m);
    walkfs::settle();
}

TEST(FillSuper, NumbersRowsByIndex)
{
    // A row's index becomes its inode number. Rows 0 and 1 have no name and are skipped, "one" at
    // index 2 gets inode 2, and the empty name ends the table.
    const tree_descr files[] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 0}, {"one", &table_fops, 0644}, {""}};
    vfsmount* m = mount_table(files);
    ASSERT_FALSE(IS_ERR(m));
    superblock* sb = m->mnt_root->d_sb;
    EXPECT_EQ(sb->s_magic, 0x7ab1eul);
    EXPECT_EQ(sb->s_blocksize, 4096ul);
    EXPECT_EQ(sb->s_blocksize_bits, 12u);
    EXPECT_EQ(sb->s_time_gran, 1u);
    inode* root = m->mnt_root->d_inode;
    EXPECT_EQ(root->i_ino, 1ul);
    // 0x41ed is a directory with mode 0755: 0x4000 for the type and 0x1ed for the permissions.
    EXPECT_EQ(root->i_mode, 0x41ed);
    EXPECT_EQ(root->i_nlink, 2u);
    EXPECT_EQ(root->i_fop, &simple_dir_operations);
    EXPECT_EQ(root->i_op, &simple_dir_inode_operations);

    int children = 0;
    dentry* c;
    // The increment after the macro is the loop body, so this counts the entries in the child
    // list.
    list_for_each_entry(c, &m->mnt_root->d_subdirs, d_child)++ children;
    EXPECT_EQ(children, 1);
    dentry* one = find_child(m->mnt_root, "one");
    ASSERT_NE(one, nullptr);
    ASSERT_NE(one->d_inode, nullptr);
    EXPECT_EQ(one->d_inode->i_ino, 2ul);
    // The table gives only the permissions, and the fill adds the regular file type.
    EXPECT_EQ(one->d_inode->i_mode, S_IFREG | 0644);
    EXPECT_EQ(one->d_inode->i_fop, &table_fops);

    kstatfs st{};
    st.f_files = 99;
    EXPECT_EQ(sb->s_op->statfs(m->mnt_root, &st), 0);
    EXPECT_EQ(st.f_type, 0x7ab1eu);
    EXPECT_EQ(st.f_bsize, 4096);
    EXPECT_EQ(st.f_namelen, 255);
    EXPECT_EQ(st.f_files, 99u);  // left as the caller set it
    unmount(m);
}

TEST(FillSuper, RowAtIndexOneStillMadeWithAWarning)
{
    // Index 1 is the number the root inode already has, so "early" shares it. The row is still
    // created and "late" keeps its number 2.
    const tree_descr files[] = {{nullptr, nullptr, 0}, {"early", &table_fops, 0600}, {"late", &table_fops, 0400}, {""}};
    // Has to exist before the mount, because the warning is printed while the super block is
    // filled.
    libtest::log_capture log;
    vfsmount* m = mount_table(files);
    ASSERT_FALSE(IS_ERR(m));
    EXPECT_NE(log.text().find("simple_fill_super: libfs_table passed in a files arraywith an index of 1!"),
              std::string::npos);
    dentry* early = find_child(m->mnt_root, "early");
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->d_inode->i_ino, 1ul);
    EXPECT_EQ(find_child(m->mnt_root, "late")->d_inode->i_ino, 2ul);
    unmount(m);
}

// ---- Cursor listings ----------------------------------------------------------------

struct name_lister {
    // Must stay the first member: the callback gets a pointer to ctx and casts it back to the
    // whole lister.
    dir_context ctx;
    std::vector<std::string> got;
    // The number of names accepted in one pass, where 0 means no limit.
    size_t room = 0;
};

// Returning false stops the listing. The refused entry is not consumed, so the position still
// points at it and the next pass begins there.
bool collect_names(dir_context* ctx, const char* name, int len, loff_t, u64, unsigned)
{
    auto* l = reinterpret_cast<name_lister*>(ctx);
    if (l->room && l->got.size() >= l->room)
        return false;
    l->got.emplace_back(name, size_t(len));
    return true;
}

// Opens the root of a mounted two-file table through its own file operations. The open must be
// matched by a release before the unmount, since the cursor it creates belongs to that directory.
class CursorDir : public ::testing::Test {
protected:
    const tree_descr files[5] = {{nullptr, nullptr, 0}, {nullptr, nullptr, 0}, {"a", &table_fops, 0644},
                                 {"b", &table_fops, 0644}, {""}};
    vfsmount* m = nullptr;
    file f{};
    void SetUp() override
    {
        m = mount_table(files);
        ASSERT_FALSE(IS_ERR(m));
        f.f_path = {m, m->mnt_root};
        f.f_inode = m->mnt_root->d_inode;
        f.f_op = f.f_inode->i_fop;
        ASSERT_EQ(f.f_op->open(f.f_inode, &f), 0);
    }
    void TearDown() override
    {
        EXPECT_EQ(f.f_op->release(f.f_inode, &f), 0);
        unmount(m);
    }
    // Carries the position from the file into the context and back again, as a directory read
    // would. Successive calls therefore continue where the last one stopped.
    std::vector<std::string> read(size_t room = 0)
    {
        name_lister l{};
        l.ctx.actor = collect_names;
        l.ctx.pos = f.f_pos;
        l.room = room;
        EXPECT_EQ(f.f_op->iterate_shared(&f, &l.ctx), 0);
        f.f_pos = l.ctx.pos;
        return l.got;
    }
    using names = std::vector<std::string>;
};

TEST_F(CursorDir, ListsNewestFirstAndResumes)
{
    // The dots take positions 0 and 1 and the children follow from 2. The last one added, b, comes
    // first, and four entries leave the position at 4.
    EXPECT_EQ(read(), (names{".", "..", "b", "a"}));
    EXPECT_EQ(f.f_pos, 4);
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(f.f_op->llseek(&f, 0, 0), 0);
    // A buffer that holds only ".": position 1, then "..".
    EXPECT_EQ(read(1), (names{"."}));
    EXPECT_EQ(f.f_pos, 1);
    EXPECT_EQ(read(1), (names{".."}));
    EXPECT_EQ(read(1), (names{"b"}));
    EXPECT_EQ(f.f_pos, 3);
    EXPECT_EQ(read(1), (names{"a"}));
    EXPECT_TRUE(read(1).empty());
}

TEST_F(CursorDir, SeeksCountPositiveChildren)
{
    // Position 3 is after the first positive child.
    EXPECT_EQ(f.f_op->llseek(&f, 3, 0), 3);
    EXPECT_EQ(read(), (names{"a"}));
    // The listing above ended at 4, so going back by 2 lands on position 2, the first child.
    EXPECT_EQ(f.f_op->llseek(&f, -2, 1), 2);
    EXPECT_EQ(read(), (names{"b", "a"}));
    // Beyond the last child: the cursor leaves the list and nothing follows.
    EXPECT_EQ(f.f_op->llseek(&f, 9, 0), 9);
    EXPECT_TRUE(read().empty());
    EXPECT_EQ(f.f_op->llseek(&f, -1, 0), -EINVAL);
    // Whence 2, relative to the end, is not supported for these directories, even with offset 0.
    EXPECT_EQ(f.f_op->llseek(&f, 0, 2), -EINVAL);
    EXPECT_EQ(f.f_op->read(&f, nullptr, 1, &f.f_pos), -EISDIR);
}

// ---- Pseudo file systems and pinned mounts ----------------------------------------------

int pseudo_init(fs_context* fc)
{
    // init_pseudo supplies the context and its operations, and null means it could not allocate.
    // The dentry operations set below end up in the super block's s_d_op.
    pseudo_fs_context* ctx = init_pseudo(fc, 0x5e1f);
    if (!ctx)
        return -ENOMEM;
    ctx->dops = &simple_dentry_operations;
    return 0;
}
fs_type pseudo_type = {.name = "libfs_pseudo", .init_fs_context = pseudo_init, .kill_sb = kill_anon_super};

// Fails while the context is being set up, before there is a super block or a mount.
int failing_init(fs_context*) { return -ENOMEM; }
fs_type failing_type = {.name = "libfs_failing", .init_fs_context = failing_init, .kill_sb = kill_anon_super};

TEST(PseudoFs, RootAndSuperBlock)
{
    vfsmount* m = vfs_kern_mount(&pseudo_type, int(SB_KERNMOUNT), "libfs_pseudo", nullptr);
    ASSERT_FALSE(IS_ERR(m));
    superblock* sb = m->mnt_root->d_sb;
    EXPECT_EQ(sb->s_magic, 0x5e1ful);
    // This is 0xFFFFFFFF pages of 4096 bytes.
    EXPECT_EQ(sb->s_maxbytes, 0x00000FFFFFFFF000ll);
    EXPECT_EQ(sb->s_op, &simple_super_operations);
    EXPECT_EQ(sb->s_d_op, &simple_dentry_operations);
    EXPECT_NE(sb->s_flags & SB_NOUSER, 0ul);
    inode* root = m->mnt_root->d_inode;
    EXPECT_EQ(root->i_ino, 1ul);
    // 0x4180 is a directory with mode 0600, tighter than the 0755 root made from a file table.
    EXPECT_EQ(root->i_mode, 0x4180);
    unmount(m);
}

TEST(PinFs, OneMountWhileCounted)
{
    vfsmount* mnt = nullptr;
    int count = 0;
    ASSERT_EQ(simple_pin_fs(&pseudo_type, &mnt, &count), 0);
    ASSERT_NE(mnt, nullptr);
    // One reference for one pin: the last release lets the mount go.
    EXPECT_EQ(mnt_get_count(real_mount(mnt)), 1);
    vfsmount* first = mnt;
    // The second pin finds mnt already set, so it reuses that mount and adds a reference and a
    // count.
    ASSERT_EQ(simple_pin_fs(&pseudo_type, &mnt, &count), 0);
    EXPECT_EQ(mnt, first);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(mnt_get_count(real_mount(mnt)), 2);
    // Each release drops one reference and one count. The pointer stays while the count is above
    // zero, and the last release sets it to null.
    simple_release_fs(&mnt, &count);
    EXPECT_EQ(mnt, first);
    EXPECT_EQ(count, 1);
    simple_release_fs(&mnt, &count);
    EXPECT_EQ(mnt, nullptr);
    EXPECT_EQ(count, 0);
    walkfs::settle();
    // A later pin makes a new mount.
    ASSERT_EQ(simple_pin_fs(&pseudo_type, &mnt, &count), 0);
    EXPECT_NE(mnt, nullptr);
    simple_release_fs(&mnt, &count);
    walkfs::settle();
}

// The resource tree's "iomem" file system is pinned at boot only to own the
// inode whose mapping user mappings of physical memory share.
TEST(PinFs, TheIomemFileSystemOwnsTheSharedMapping)
{
    ASSERT_EQ(iomem_init_inode(), 0);
    address_space* mapping = iomem_get_mapping();
    ASSERT_NE(mapping, nullptr);
    inode* ino = mapping->host;
    ASSERT_NE(ino, nullptr);
    EXPECT_EQ(ino->i_sb->s_magic, 0x454D444Dul);
    // The two point at each other: the mapping's host is the inode, and the inode uses that same
    // mapping.
    EXPECT_EQ(ino->i_mapping, mapping);
    EXPECT_NE(ino->i_flags & S_PRIVATE, 0u) << "an anonymous inode";
}

TEST(PinFs, MountFailureLeavesNothing)
{
    vfsmount* mnt = nullptr;
    int count = 0;
    // The error comes back unchanged. Pointer and count keep their starting values, so there is
    // nothing to release afterwards.
    EXPECT_EQ(simple_pin_fs(&failing_type, &mnt, &count), -ENOMEM);
    EXPECT_EQ(mnt, nullptr);
    EXPECT_EQ(count, 0);
}

}  // namespace
