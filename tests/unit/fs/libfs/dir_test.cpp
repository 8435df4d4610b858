// Directory reading of simple file systems over tmpfs: the offset scheme's
// listing order and positions, one-entry buffers, seeks, the end position,
// listings interleaved with creates and removes, and permanently empty
// directories.
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kstat.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/shmem_fs.h>
#include <orvek/stat.h>

#include "fs/walkfs.h"
#include "lib/test_support.h"
#include "shmem_internal.h"

namespace {

using namespace orvek;

// The offset a child holds in its directory's map.
loff_t dentry2pos(const dentry* d) { return static_cast<loff_t>(reinterpret_cast<orvek::uintptr_t>(d->d_fsdata)); }

struct entry {
    std::string name;
    loff_t pos;
    u64 ino;
    unsigned type;
};

// Collects entries; stops after `room` of them (0: no limit).
struct lister {
    dir_context ctx;
    std::vector<entry> got;
    size_t room = 0;
};

bool collect(dir_context* ctx, const char* name, int len, loff_t pos, u64 ino, unsigned type)
{
    auto* l = reinterpret_cast<lister*>(ctx);
    if (l->room && l->got.size() >= l->room)
        return false;
    l->got.push_back({std::string(name, size_t(len)), pos, ino, type});
    return true;
}

class OffsetDir : public ::testing::Test {
protected:
    vfsmount* m = nullptr;
    dentry* root = nullptr;
    std::map<std::string, dentry*> files;
    file dirf{};

    void SetUp() override
    {
        static bool booted = false;
        if (!booted) {
            if (!shmem_internal_mount())
                shmem_init();
            booted = true;
        }
        m = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", nullptr);
        ASSERT_FALSE(IS_ERR(m));
        root = m->mnt_root;
        dirf.f_path.dentry = root;
        dirf.f_path.mnt = m;
        dirf.f_inode = root->d_inode;
        dirf.f_op = root->d_inode->i_fop;
    }
    void TearDown() override
    {
        for (auto& [name, d] : files)
            remove_file(d);
        files.clear();
        kern_unmount(m);
        walkfs::settle();
    }
    dentry* create(const std::string& name)
    {
        dentry* d = d_alloc_name(root, name.c_str());
        EXPECT_NE(d, nullptr);
        EXPECT_EQ(simple_lookup(root->d_inode, d, 0), nullptr);
        EXPECT_EQ(shmem_create(&nop_mnt_idmap, root->d_inode, d, 0644, false), 0);
        files[name] = d;
        return d;
    }
    void remove_file(dentry* d)
    {
        EXPECT_EQ(shmem_unlink(root->d_inode, d), 0);
        d_delete(d);
        dput(d);
    }
    void remove(const std::string& name)
    {
        remove_file(files.at(name));
        files.erase(name);
    }
    // One call of the directory reader from the file position.
    std::vector<entry> read(size_t room = 0)
    {
        lister l{};
        l.ctx.actor = collect;
        l.ctx.pos = dirf.f_pos;
        l.room = room;
        EXPECT_EQ(dirf.f_op->iterate_shared(&dirf, &l.ctx), 0);
        dirf.f_pos = l.ctx.pos;
        return l.got;
    }
    std::vector<std::string> names(const std::vector<entry>& v)
    {
        std::vector<std::string> out;
        for (const entry& e : v)
            out.push_back(e.name);
        return out;
    }
};

TEST_F(OffsetDir, NewestFirstAtTheirOffsets)
{
    dentry* a = create("a");
    create("b");
    create("c");
    std::vector<entry> all = read();
    EXPECT_EQ(names(all), (std::vector<std::string>{".", "..", "c", "b", "a"}));
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].pos, 0);
    EXPECT_EQ(all[1].pos, 1);
    EXPECT_EQ(all[2].pos, 5);
    EXPECT_EQ(all[3].pos, 4);
    EXPECT_EQ(all[4].pos, 3);
    EXPECT_EQ(all[0].type, 4u);
    EXPECT_EQ(all[4].type, 8u);
    EXPECT_EQ(all[4].ino, d_inode(a)->i_ino);
    EXPECT_EQ(dirf.f_pos, loff_t(DIR_OFFSET_EOD));

    // At the end nothing more is listed, even after a new child.
    create("d");
    EXPECT_TRUE(read().empty());
    // Seeking back to the start lists everything again.
    EXPECT_EQ(dirf.f_op->llseek(&dirf, 0, 0), 0);
    EXPECT_EQ(names(read()), (std::vector<std::string>{".", "..", "d", "c", "b", "a"}));
}

TEST_F(OffsetDir, OneEntryBuffersResumeWhereTheyStopped)
{
    for (const char* n : {"a", "b", "c", "d"})
        create(n);
    std::vector<std::string> seen;
    for (int calls = 0; calls < 20; ++calls) {
        std::vector<entry> got = read(1);
        if (got.empty())
            break;
        seen.push_back(got[0].name);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{".", "..", "d", "c", "b", "a"}));
    // A buffer too small for even "." leaves the position where it was.
    dirf.f_pos = 0;
    lister l{};
    l.ctx.actor = [](dir_context*, const char*, int, loff_t, u64, unsigned) { return false; };
    EXPECT_EQ(dirf.f_op->iterate_shared(&dirf, &l.ctx), 0);
    EXPECT_EQ(l.ctx.pos, 0);
}

TEST_F(OffsetDir, SeeksAndReads)
{
    for (const char* n : {"a", "b", "c"})
        create(n);
    // Position 4 is b's offset: the listing goes on from b.
    EXPECT_EQ(dirf.f_op->llseek(&dirf, 4, 0), 4);
    EXPECT_EQ(names(read()), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(dirf.f_op->llseek(&dirf, 2, 0), 2);
    EXPECT_EQ(dirf.f_op->llseek(&dirf, 1, 1), 3);
    EXPECT_EQ(names(read()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(dirf.f_op->llseek(&dirf, -1, 0), -EINVAL);
    EXPECT_EQ(dirf.f_op->llseek(&dirf, 0, 2), -EINVAL);
    EXPECT_EQ(dirf.f_op->llseek(&dirf, 0x100000000ll, 0), -EINVAL);
    EXPECT_EQ(dirf.f_op->read(&dirf, nullptr, 1, &dirf.f_pos), -EISDIR);
    EXPECT_EQ(dirf.f_op->fsync(&dirf, 0, 0, 0), 0);
}

// One-entry reads interleaved with random creates and removes: every child
// present for the whole listing appears exactly once, a child removed before
// its turn does not appear, and no name appears twice.
TEST_F(OffsetDir, ListingAcrossCreatesAndRemoves)
{
    std::mt19937 rng(220);
    for (int round = 0; round < 30; ++round) {
        for (int i = 0; i < 12; ++i)
            create("s" + std::to_string(round) + "_" + std::to_string(i));
        std::set<std::string> stable;
        for (auto& [n, d] : files)
            stable.insert(n);
        std::vector<std::string> seen;
        dirf.f_pos = 0;
        int made = 0;
        for (int calls = 0; calls < 200; ++calls) {
            std::vector<entry> got = read(1);
            if (got.empty())
                break;
            seen.push_back(got[0].name);
            // Change the directory between calls, but leave the child the
            // reader resumes with (it holds the current position) in place.
            int op = int(rng() % 3);
            if (op == 0) {
                create("n" + std::to_string(round) + "_" + std::to_string(made++));
            } else if (op == 1 && !files.empty()) {
                auto it = files.begin();
                std::advance(it, long(rng() % files.size()));
                if (dentry2pos(it->second) != dirf.f_pos) {
                    stable.erase(it->first);
                    remove(it->first);
                }
            }
        }
        std::multiset<std::string> counted(seen.begin(), seen.end());
        for (const std::string& n : counted)
            EXPECT_EQ(counted.count(n), 1u) << "round " << round << " " << n;
        for (const std::string& n : stable)
            EXPECT_EQ(counted.count(n), 1u) << "round " << round << " missing " << n;
        EXPECT_EQ(dirf.f_pos, loff_t(DIR_OFFSET_EOD));
        while (!files.empty())
            remove(files.begin()->first);
    }
}

// ---- Permanently empty directories ------------------------------------------------

TEST_F(OffsetDir, EmptyDirectoryListsDotsAndRefusesChanges)
{
    dentry* d = d_alloc_name(root, "empty");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(shmem_mkdir(&nop_mnt_idmap, root->d_inode, d, 0755), 0);
    inode* ino = d_inode(d);
    EXPECT_FALSE(is_empty_dir_inode(ino));
    ino->i_size = 123;
    ino->i_opflags |= IOP_XATTR;
    make_empty_dir_inode(ino);
    EXPECT_TRUE(is_empty_dir_inode(ino));
    EXPECT_EQ(ino->i_mode, S_IFDIR | 0555);
    EXPECT_EQ(ino->i_nlink, 2u);
    EXPECT_EQ(ino->i_size, 0);
    EXPECT_EQ(ino->i_blkbits, 12u);
    EXPECT_EQ(ino->i_opflags & IOP_XATTR, 0);

    // Nothing is found and nothing can be made inside.
    dentry* inner = d_alloc_name(d, "x");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(PTR_ERR(ino->i_op->lookup(ino, inner, 0)), -ENOENT);
    EXPECT_LT(vfs_create(&nop_mnt_idmap, ino, inner, 0644, false), 0);
    EXPECT_LT(vfs_mkdir(&nop_mnt_idmap, ino, inner, 0755), 0);
    EXPECT_EQ(inner->d_inode, nullptr);
    dput(inner);
    iattr attr{};
    attr.ia_valid = ATTR_MODE;
    attr.ia_mode = S_IFDIR | 0777;
    EXPECT_EQ(ino->i_op->setattr(&nop_mnt_idmap, d, &attr), -EPERM);
    EXPECT_EQ(ino->i_op->listxattr(d, nullptr, 0), -EOPNOTSUPP);
    kstat st{};
    path p{m, d};
    EXPECT_EQ(ino->i_op->getattr(&nop_mnt_idmap, &p, &st, STATX_BASIC_STATS, 0), 0);
    EXPECT_EQ(st.mode, S_IFDIR | 0555);

    file f{};
    f.f_path = p;
    f.f_inode = ino;
    f.f_op = ino->i_fop;
    lister l{};
    l.ctx.actor = collect;
    EXPECT_EQ(f.f_op->iterate_shared(&f, &l.ctx), 0);
    EXPECT_EQ(names(l.got), (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(l.got[1].ino, root->d_inode->i_ino);
    EXPECT_EQ(l.ctx.pos, 2);
    EXPECT_EQ(f.f_op->llseek(&f, 0, 2), 2);
    EXPECT_EQ(f.f_op->llseek(&f, 3, 0), -EINVAL);
    EXPECT_EQ(f.f_op->llseek(&f, -1, 1), 1);

    // Back to a plain directory so that tmpfs can remove it.
    ino->i_op = root->d_inode->i_op;
    ino->i_fop = root->d_inode->i_fop;
    ino->i_mode = S_IFDIR | 0755;
    EXPECT_EQ(shmem_rmdir(root->d_inode, d), 0);
    d_delete(d);
    dput(d);
}

}  // namespace
