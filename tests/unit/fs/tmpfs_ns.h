// A mount namespace whose root is a tmpfs instance, made the running task's
// namespace, root and working directory, with two pages of simulated user
// memory for system-call arguments. Mounts made on it by name go with the
// namespace at the end.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/err.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/host/platform.h>
#include <orvek/init_syscalls.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/nsproxy.h>
#include <orvek/page_layout.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/shmem_fs.h>
#include <orvek/task_work.h>
#include <orvek/uaccess.h>

#include "fs/walkfs.h"

#include "mount.h"
#include "pnode.h"

namespace tmpfsns {

using namespace orvek;

class TmpfsNamespace : public ::testing::Test {
protected:
    static constexpr unsigned long BASE = 0x10000000;
    static constexpr unsigned long NAME = BASE;          // path names
    static constexpr unsigned long BUF = BASE + 0x1000;  // what a call copies out
    static constexpr unsigned long UNMAPPED = BASE + 0x100000;

    vfsmount* root = nullptr;
    mnt_ns* ns = nullptr;
    mnt_namespace* saved_ns = nullptr;
    fs_struct fs{};
    fs_struct* saved_fs = nullptr;
    unsigned long pgdir = 0;

    void SetUp() override
    {
        static bool booted = false;
        if (!booted) {
            if (!shmem_internal_mount())
                shmem_init();
            booted = true;
        }
        fs_type* tmpfs = get_fs_type("tmpfs");
        ASSERT_NE(tmpfs, nullptr);
        root = vfs_kern_mount(tmpfs, 0, "tmpfs", nullptr);
        put_filesystem(tmpfs);
        ASSERT_FALSE(IS_ERR(root));
        ns = alloc_mnt_ns(&init_user_ns, false);
        ASSERT_FALSE(IS_ERR(ns));
        mount* r = real_mount(root);
        r->mnt_ns_ = ns;
        r->mnt.mnt_flags |= MNT_LOCKED;
        ns->root = r;
        ns->mounts = 1;
        list_add(&r->mnt_list, &ns->list);
        saved_ns = current->nsproxy->mnt_ns;
        current->nsproxy->mnt_ns = ns;
        fs.users = 1;
        fs.umask = 022;
        fs.root = fs.pwd = {root, root->mnt_root};
        path_get(&fs.root);
        path_get(&fs.pwd);
        saved_fs = current->fs;
        current->fs = &fs;
        ASSERT_NE(current->files, nullptr);
        pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, BASE, 2 * PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
    }

    void TearDown() override
    {
        walkfs::settle();
        current->thread.page_dir = 0;
        local_flush_tlb_all();
        current->fs = saved_fs;
        path_put(&fs.root);
        path_put(&fs.pwd);
        down_write(&namespace_sem);
        lock_mount_hash();
        umount_tree(real_mount(root), 0);
        unlock_mount_hash();
        namespace_unlock();
        current->nsproxy->mnt_ns = saved_ns;
        free_mnt_ns(ns);
        walkfs::settle();
    }

    // The location of an absolute name, referenced (follow: the last link
    // too), or an empty path.
    static path lookup(const std::string& name, bool follow = true)
    {
        path p{};
        if (kern_path(name.c_str(), follow ? LOOKUP_FOLLOW : 0, &p))
            return path{};
        return p;
    }
    static inode* ino(const std::string& name, bool follow = true)
    {
        path p = lookup(name, follow);
        if (!p.dentry)
            return nullptr;
        inode* i = d_inode(p.dentry);
        path_put(&p);
        return i;
    }
    static bool exists(const std::string& name) { return ino(name, false) != nullptr; }
    // The mount on top of the name (no reference kept).
    static vfsmount* mnt_of(const std::string& name)
    {
        path p = lookup(name);
        if (!p.dentry)
            return nullptr;
        vfsmount* m = p.mnt;
        path_put(&p);
        return m;
    }

    // A new mount by name; options go in a page as the mount call copies
    // them.
    static int mount_at(const char* dev, const std::string& target, const char* type, unsigned long flags,
                        const std::string& options = "")
    {
        static char page[PAGE_SIZE];
        std::memset(page, 0, sizeof(page));
        std::strncpy(page, options.c_str(), sizeof(page) - 1);
        return init_mount(dev, target.c_str(), type, flags, options.empty() ? nullptr : page);
    }

    // ---- User memory and calls ----
    static unsigned long uname(const std::string& s, unsigned long at = NAME)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), s.c_str(), s.size() + 1), 0u);
        return at;
    }
    static long call(long (*fn)(pt_regs*), unsigned long a0, unsigned long a1 = 0, unsigned long a2 = 0)
    {
        pt_regs regs = {};
        regs.gpr[3] = a0;
        regs.gpr[4] = a1;
        regs.gpr[5] = a2;
        return fn(&regs);
    }
    static unsigned long ularg(long v) { return static_cast<unsigned long>(v); }
};

}  // namespace tmpfsns
