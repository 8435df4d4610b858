// The dentry and inode caches on the simulated board: the scheduler and RCU
// fixture, the caches made once, and pseudo superblocks with inodes that
// tests make and count.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/sysctl.h>
#include <orvek/user_namespace.h>

#include "../../kernel/rcu/rcu_support.h"
#include "../../lib/test_support.h"

#include "fs/internal.h"

namespace vfs_test {

// An inode operations table with a lookup, so directories are of type 2.
inline orvek::dentry* dir_lookup(orvek::inode*, orvek::dentry*, unsigned) { return nullptr; }
inline const orvek::inode_operations dir_iops = {.lookup = dir_lookup};

inline orvek::fs_type test_fs_type = {.name = "testfs"};

// A superblock as a mount would leave it: active, with its lists and locks.
struct pseudo_sb {
    orvek::superblock sb{};
    explicit pseudo_sb(const orvek::superblock_operations* ops = nullptr,
                       const orvek::dentry_operations* dops = nullptr)
    {
        static const orvek::superblock_operations empty_ops = {};
        sb.s_op = ops ? ops : &empty_ops;
        sb.s_d_op = dops;
        sb.s_type = &test_fs_type;
        std::strcpy(sb.s_id, "testfs");
        sb.s_flags = orvek::SB_ACTIVE;
        sb.s_blocksize_bits = 12;
        sb.s_user_ns = &orvek::init_user_ns;
        orvek::init_rwsem(&sb.s_umount);
        orvek::mutex_init(&sb.s_vfs_rename_mutex);
        INIT_LIST_HEAD(&sb.s_inodes);
        INIT_LIST_HEAD(&sb.s_inodes_wb);
        INIT_LIST_HEAD(&sb.s_list);
        EXPECT_EQ(orvek::list_lru_init(&sb.s_dentry_lru), 0);
        EXPECT_EQ(orvek::list_lru_init(&sb.s_inode_lru), 0);
    }
    ~pseudo_sb()
    {
        orvek::list_lru_destroy(&sb.s_dentry_lru);
        orvek::list_lru_destroy(&sb.s_inode_lru);
    }
    orvek::superblock* operator->() { return &sb; }
    orvek::superblock* get() { return &sb; }
};

// A new inode of the superblock: a directory (with a lookup) or a file.
inline orvek::inode* make_inode(orvek::superblock* sb, bool dir, unsigned long ino = 0)
{
    orvek::inode* i = orvek::new_inode(sb);
    EXPECT_NE(i, nullptr);
    i->i_mode = dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if (dir)
        i->i_op = &dir_iops;
    i->i_ino = ino ? ino : orvek::get_next_ino();
    return i;
}

// A component name with its hash under the parent.
struct name {
    std::string text;
    orvek::qstr q;
    name(const orvek::dentry* parent, std::string s) : text(std::move(s))
    {
        q.len = orvek::u32(text.size());
        q.name = reinterpret_cast<const unsigned char*>(text.c_str());
        q.hash = orvek::full_name_hash(parent, text.c_str(), q.len);
    }
    const orvek::qstr* operator&() const { return &q; }
};

// The three numbers of "dentry-state" that move.
struct dentry_state {
    long nr_dentry, nr_unused, age_limit, want_pages, nr_negative, spare;
};

inline dentry_state read_dentry_state()
{
    orvek::ctl_table* t = orvek::find_sysctl_entry("fs", "dentry-state");
    EXPECT_NE(t, nullptr);
    char buf[128];
    size_t len = sizeof(buf) - 1;
    orvek::loff_t pos = 0;
    EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
    buf[len] = 0;
    dentry_state s{};
    EXPECT_EQ(std::sscanf(buf, "%ld %ld %ld %ld %ld %ld", &s.nr_dentry, &s.nr_unused, &s.age_limit, &s.want_pages,
                          &s.nr_negative, &s.spare),
              6)
        << buf;
    return s;
}

// The kernel log since the last clear. The capture stays registered for the
// whole run: removing a console waits for a grace period, which the idle
// task that runs the tests cannot.
inline libtest::log_capture& kernel_log()
{
    static auto* capture = new libtest::log_capture;
    return *capture;
}

class VfsTest : public rcu_test::RcuTest {
protected:
    void SetUp() override
    {
        RcuTest::SetUp();
        static bool caches_made;
        if (!caches_made) {
            caches_made = true;
            // The initial mount namespace is charged against the limit the
            // process start-up sets, which these tests do not run.
            if (!orvek::init_user_ns.ucount_max[orvek::UCOUNT_MNT_NAMESPACES])
                orvek::init_user_ns.ucount_max[orvek::UCOUNT_MNT_NAMESPACES] = 64;
            orvek::vfs_caches_init();
            orvek::init_fs_dcache_sysctls();
            orvek::init_fs_inode_sysctls();
        }
    }
    void TearDown() override
    {
        grace_period();
        RcuTest::TearDown();
    }
};

}  // namespace vfs_test
