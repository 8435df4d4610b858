// Name operations of simple file systems over tmpfs: link, unlink and rmdir
// with their link counts, removal of a whole subtree bottom-up, and the
// small helpers: anonymous inodes, file-handle decoding and the
// addressability check.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/shmem_fs.h>
#include <orvek/stat.h>

#include "fs/walkfs.h"
#include "lib/test_support.h"
#include "shmem_internal.h"

namespace {

using namespace orvek;

// Gives each test a fresh tmpfs mount, with m as the mount and root as its top dentry. The tests
// call the name operations directly on dentries, without a path walk, so they also do the dentry
// work around each call themselves.
class Names : public ::testing::Test {
protected:
    vfsmount* m = nullptr;
    dentry* root = nullptr;
    void SetUp() override
    {
        // The flag lives as long as the process, not the fixture, so shmem_init runs at most once,
        // and not at all when an internal mount already exists.
        static bool booted = false;
        if (!booted) {
            if (!shmem_internal_mount())
                shmem_init();
            booted = true;
        }
        m = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", nullptr);
        ASSERT_FALSE(IS_ERR(m));
        root = m->mnt_root;
    }
    void TearDown() override
    {
        kern_unmount(m);
        walkfs::settle();
    }
    // Makes a child by hand: a named dentry, a lookup that must return null for a name not found,
    // then the create that attaches the inode. The caller owns the returned reference and gives it
    // back with dput.
    dentry* make(dentry* dir, const char* name, bool is_dir)
    {
        dentry* d = d_alloc_name(dir, name);
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(simple_lookup(dir->d_inode, d, 0), nullptr);
        if (is_dir)
            EXPECT_EQ(shmem_mkdir(&nop_mnt_idmap, dir->d_inode, d, 0755), 0);
        else
            EXPECT_EQ(shmem_create(&nop_mnt_idmap, dir->d_inode, d, 0644, false), 0);
        return d;
    }
};

// The removal callback takes no context argument, so the names are gathered here. A test has to
// clear the vector before it starts a removal.
std::vector<std::string> removed_names;
void record_removal(dentry* d)
{
    // The name is copied with its explicit length, so the record stays readable after the dentry
    // is gone.
    removed_names.emplace_back(reinterpret_cast<const char*>(d->d_name.name), d->d_name.len);
}

TEST_F(Names, RecursiveRemovalGoesBottomUp)
{
    dentry* a = make(root, "a", true);
    dentry* b = make(a, "b", true);
    dentry* c = make(b, "c", false);
    dentry* d = make(a, "d", false);
    inode* ai = d_inode(a);
    inode* ci = d_inode(c);
    // Removal takes away the last links of these inodes. The extra references keep both readable
    // for the checks below, until the iput calls at the end.
    ihold(ai);
    ihold(ci);
    unsigned root_links = root->d_inode->i_nlink;
    removed_names.clear();
    simple_recursive_removal(a, record_removal);

    ASSERT_EQ(removed_names.size(), 4u);
    std::map<std::string, size_t> at;
    // Maps each name to its place in the removal order. Only child before parent is required: c
    // before b before a, and d before a. Whether d goes before or after b is left open.
    for (size_t i = 0; i < removed_names.size(); ++i)
        at[removed_names[i]] = i;
    EXPECT_LT(at.at("c"), at.at("b"));
    EXPECT_LT(at.at("b"), at.at("a"));
    EXPECT_LT(at.at("d"), at.at("a"));
    // Only a was a directory directly below root, so root loses exactly one link. The link for b
    // was counted on a.
    EXPECT_EQ(root->d_inode->i_nlink, root_links - 1);
    EXPECT_TRUE(ai->i_flags & S_DEAD);
    EXPECT_EQ(ai->i_nlink, 0u);
    EXPECT_EQ(ci->i_nlink, 0u);
    EXPECT_TRUE(d_unhashed(a));
    EXPECT_TRUE(simple_empty(root));
    for (dentry* x : {a, b, c, d})
        dput(x);
    iput(ai);
    iput(ci);
}

TEST_F(Names, LinkUnlinkAndRmdir)
{
    dentry* f = make(root, "f", false);
    inode* fi = d_inode(f);
    dentry* g = d_alloc_name(root, "g");
    ASSERT_NE(g, nullptr);
    // The new name shares the inode of f, so the count goes from 1 to 2. Unlinking g takes it back
    // to 1 while f stays usable.
    EXPECT_EQ(simple_link(f, root->d_inode, g), 0);
    EXPECT_EQ(d_inode(g), fi);
    EXPECT_EQ(fi->i_nlink, 2u);
    EXPECT_EQ(root->d_inode->i_mtime.tv_sec, fi->i_ctime.tv_sec);
    EXPECT_EQ(root->d_inode->i_mtime.tv_nsec, fi->i_ctime.tv_nsec);
    EXPECT_EQ(simple_unlink(root->d_inode, g), 0);
    EXPECT_EQ(fi->i_nlink, 1u);
    // The unlink changes counts and times, and detaching the dentry from its inode is a separate
    // step. The dput then returns the reference from d_alloc_name.
    d_delete(g);
    dput(g);

    dentry* dir = make(root, "dir", true);
    dentry* inner = make(dir, "inner", false);
    // Sampled after dir was made, so it includes the link dir adds to root. The later check for
    // one less also shows that the refused rmdir took no link away.
    unsigned root_links = root->d_inode->i_nlink;
    EXPECT_EQ(simple_rmdir(root->d_inode, dir), -ENOTEMPTY);
    EXPECT_EQ(shmem_unlink(dir->d_inode, inner), 0);
    d_delete(inner);
    dput(inner);
    inode* di = d_inode(dir);
    // Keeps the inode alive past d_delete and dput. An empty directory has two links, and a
    // successful rmdir must drop both.
    ihold(di);
    EXPECT_EQ(simple_rmdir(root->d_inode, dir), 0);
    EXPECT_EQ(di->i_nlink, 0u);
    EXPECT_EQ(root->d_inode->i_nlink, root_links - 1);
    d_delete(dir);
    dput(dir);
    iput(di);
    EXPECT_EQ(shmem_unlink(root->d_inode, f), 0);
    d_delete(f);
    dput(f);
}

TEST_F(Names, AnonymousInode)
{
    inode* ino = alloc_anon_inode(root->d_sb);
    ASSERT_FALSE(IS_ERR(ino));
    // The mode holds permission bits alone. A file type bit would make this comparison fail.
    EXPECT_EQ(ino->i_mode, 0600);
    EXPECT_TRUE(ino->i_flags & S_PRIVATE);
    // Comparing with the whole mask demands all the bits of I_DIRTY, where a plain truth test
    // would pass with one.
    EXPECT_EQ(ino->i_state & I_DIRTY, I_DIRTY);
    EXPECT_EQ(ino->i_uid, current_fsuid());
    EXPECT_NE(ino->i_ino, 0ul);
    iput(ino);
}

// ---- Handles and limits ---------------------------------------------------------

struct asked {
    int calls = 0;
    u64 ino = 0;
    u32 gen = 0;
};
asked last_ask;

// Stands in for a file system's inode lookup: it notes what it was asked for and finds nothing. A
// decode that gets this far therefore ends in -ESTALE, and the null superblock is not touched
// here.
inode* no_inode(superblock*, u64 ino, u32 gen)
{
    ++last_ask.calls;
    last_ask.ino = ino;
    last_ask.gen = gen;
    return nullptr;
}

TEST(FileHandles, DecodeWordsByType)
{
    // Words 0 and 1 are the object's inode number and generation, words 2 and 3 those of its
    // parent. Four different values show which pair was used.
    fid f{};
    f.raw[0] = 11;
    f.raw[1] = 12;
    f.raw[2] = 21;
    f.raw[3] = 22;
    // A handle too short for the request gives null. One with an unsuitable type gives -ESTALE
    // without a lookup, such as type 7, or type 1 when the parent is wanted. A parent handle of
    // three words has no generation, so the lookup is asked for 21 with generation 0.
    struct {
        bool parent;
        int len;
        int type;
        bool null_result;
        int calls;
        u64 ino;
        u32 gen;
    } cases[] = {
        {false, 1, 1, true, 0, 0, 0},  {false, 2, 1, false, 1, 11, 12}, {false, 4, 2, false, 1, 11, 12},
        {false, 2, 7, false, 0, 0, 0}, {true, 2, 2, true, 0, 0, 0},     {true, 3, 2, false, 1, 21, 0},
        {true, 4, 2, false, 1, 21, 22}, {true, 4, 1, false, 0, 0, 0},
    };
    for (auto& c : cases) {
        last_ask = {};
        dentry* d = c.parent ? generic_fh_to_parent(nullptr, &f, c.len, c.type, no_inode)
                             : generic_fh_to_dentry(nullptr, &f, c.len, c.type, no_inode);
        std::string what = std::to_string(c.parent) + " " + std::to_string(c.len) + " " + std::to_string(c.type);
        if (c.null_result) {
            EXPECT_EQ(d, nullptr) << what;
        } else {
            EXPECT_EQ(PTR_ERR(d), -ESTALE) << what;
        }
        EXPECT_EQ(last_ask.calls, c.calls) << what;
        EXPECT_EQ(last_ask.ino, c.ino) << what;
        EXPECT_EQ(last_ask.gen, c.gen) << what;
    }
}

TEST(Addressable, BlockSizesAndCounts)
{
    // Block sizes from 512 bytes to one page are accepted, so 8 and 13 bits fail. With 9 bits,
    // eight blocks fill a page: 2^35 blocks end on page 2^32 - 1, which fits, and one more block
    // would start page 2^32.
    struct {
        unsigned bits;
        u64 blocks;
        int ret;
    } cases[] = {
        {10, 0, 0}, {8, 1, -EINVAL}, {13, 1, -EINVAL}, {12, 1, 0}, {9, 1ull << 35, 0},
        // The last page index must fit 32 bits.
        {12, 1ull << 32, 0}, {12, (1ull << 32) + 1, -EFBIG}, {9, (1ull << 35) + 1, -EFBIG},
    };
    for (auto& c : cases)
        EXPECT_EQ(generic_check_addressable(c.bits, c.blocks), c.ret) << c.bits << " " << c.blocks;
}

}  // namespace
