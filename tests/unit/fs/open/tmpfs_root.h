// A tmpfs instance made the running task's root and working directory, a
// page of simulated user memory, and helpers that make names in it through
// the directory operations and open names through do_filp_open.
#pragma once

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/host/platform.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/page_layout.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/shmem_fs.h>
#include <orvek/task_work.h>
#include <orvek/uaccess.h>

#include "internal.h"
#include "mount.h"

namespace opentest {

using namespace orvek;

class TmpfsRoot : public ::testing::Test {
protected:
    static constexpr unsigned long BASE = 0x10000000;
    static constexpr unsigned long NAME = BASE;             // path names
    static constexpr unsigned long BUF = BASE + 0x1000;     // what a call copies out
    static constexpr unsigned long END = BASE + 2 * PAGE_SIZE;

    vfsmount* m = nullptr;
    fs_struct fs{};
    fs_struct* saved_fs = nullptr;
    unsigned long pgdir = 0;
    int mount_refs = 0;

    void SetUp() override
    {
        // The mount start-up has brought tmpfs up when the test booted that
        // far.
        static bool booted = false;
        if (!booted) {
            if (!shmem_internal_mount())
                shmem_init();
            booted = true;
        }
        fs_type* tmpfs = get_fs_type("tmpfs");
        ASSERT_NE(tmpfs, nullptr);
        m = vfs_kern_mount(tmpfs, 0, "tmpfs", nullptr);
        put_filesystem(tmpfs);
        ASSERT_FALSE(IS_ERR(m));
        // World-writable and sticky, as a shared temporary directory is.
        m->mnt_root->d_inode->i_mode = S_IFDIR | 01777;
        fs.users = 1;
        fs.umask = 022;
        fs.root = fs.pwd = {m, m->mnt_root};
        saved_fs = current->fs;
        current->fs = &fs;
        ASSERT_NE(current->files, nullptr);
        pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, BASE, 2 * PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED),
                  0);
        mount_refs = mnt_get_count(real_mount(m));
    }

    void TearDown() override
    {
        settle();
        EXPECT_EQ(mnt_get_count(real_mount(m)), mount_refs) << "every file and walk gave its mount back";
        EXPECT_EQ(real_mount(m)->mnt_writers, 0) << "every write access was given back";
        current->thread.page_dir = 0;
        local_flush_tlb_all();
        host_pgdir_free(pgdir);
        pgdir = 0;
        current->fs = saved_fs;
        kern_unmount(m);
        settle();
    }

    // Releases the files dropped so far, as a return to user mode does.
    static void settle()
    {
        task_work_run();
        synchronize_rcu();
    }

    // ---- Making names ----

    // The dentry of an absolute name, referenced (follow: the last link too).
    static path lookup(const std::string& name, bool follow = true)
    {
        path p{};
        int err = kern_path(name.c_str(), follow ? LOOKUP_FOLLOW : 0, &p);
        EXPECT_EQ(err, 0) << name;
        return p;
    }
    static bool exists(const std::string& name)
    {
        path p{};
        if (kern_path(name.c_str(), 0, &p))
            return false;
        path_put(&p);
        return true;
    }
    static inode* ino(const std::string& name, bool follow = true)
    {
        path p = lookup(name, follow);
        inode* i = p.dentry ? d_inode(p.dentry) : nullptr;
        if (p.dentry)
            path_put(&p);
        return i;
    }

    // Runs make on the parent's inode and the new name's negative dentry,
    // under the parent's lock; returns its result.
    template <typename Make>
    static int make(const std::string& name, Make make_fn)
    {
        size_t slash = name.rfind('/');
        std::string parent = slash == 0 ? "/" : name.substr(0, slash);
        std::string last = name.substr(slash + 1);
        path dir = lookup(parent);
        inode* dir_ino = d_inode(dir.dentry);
        inode_lock(dir_ino);
        dentry* d = lookup_one_len(last.c_str(), dir.dentry, int(last.size()));
        int err = IS_ERR(d) ? int(PTR_ERR(d)) : make_fn(dir_ino, d);
        if (!IS_ERR(d))
            dput(d);
        inode_unlock(dir_ino);
        path_put(&dir);
        return err;
    }
    static int mkdir(const std::string& name, umode_t mode = 0755)
    {
        return make(name, [&](inode* dir, dentry* d) { return dir->i_op->mkdir(&nop_mnt_idmap, dir, d, mode); });
    }
    static int mknod(const std::string& name, umode_t mode, orvek::dev_t dev = 0)
    {
        return make(name, [&](inode* dir, dentry* d) { return dir->i_op->mknod(&nop_mnt_idmap, dir, d, mode, dev); });
    }
    static int creat(const std::string& name, umode_t mode = 0644) { return mknod(name, umode_t(S_IFREG | mode)); }
    static int symlink(const std::string& name, const std::string& target)
    {
        return make(name, [&](inode* dir, dentry* d) {
            return dir->i_op->symlink(&nop_mnt_idmap, dir, d, target.c_str());
        });
    }
    static void chown(const std::string& name, kuid_t uid, kgid_t gid, bool follow = true)
    {
        inode* i = ino(name, follow);
        ASSERT_NE(i, nullptr) << name;
        i->i_uid = uid;
        i->i_gid = gid;
    }
    static void chmod(const std::string& name, umode_t perm)
    {
        inode* i = ino(name);
        ASSERT_NE(i, nullptr) << name;
        i->i_mode = umode_t((i->i_mode & S_IFMT) | perm);
    }

    // ---- Opening ----

    // The request the open calls make of flags and mode.
    static open_flags request(unsigned flags, umode_t mode = 0666)
    {
        open_how how = build_open_how(int(flags), mode);
        open_flags op{};
        EXPECT_EQ(build_open_flags(&how, &op), 0) << std::hex << flags;
        return op;
    }
    // Opens name from dfd: the file, or the error as a negative number
    // through err (the file is then null).
    static file* open(const std::string& name, unsigned flags, int* err, umode_t mode = 0666, int dfd = AT_FDCWD)
    {
        open_flags op = request(flags, mode);
        filename* fn = getname_kernel(name.c_str());
        file* f = do_filp_open(dfd, fn, &op);
        putname(fn);
        if (IS_ERR(f)) {
            *err = int(PTR_ERR(f));
            return nullptr;
        }
        *err = 0;
        return f;
    }
    // Opens and closes; the result of the open.
    static int try_open(const std::string& name, unsigned flags, umode_t mode = 0666)
    {
        int err = 0;
        file* f = open(name, flags, &err, mode);
        if (f)
            fput(f);
        settle();
        return err;
    }
    // A descriptor for the file (the table takes the caller's reference).
    static int install(file* f)
    {
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        return fd;
    }

    // ---- User memory and calls ----
    static unsigned long uname(const std::string& s, unsigned long at = NAME)
    {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), s.c_str(), s.size() + 1), 0u);
        return at;
    }
    static long call(long (*fn)(pt_regs*), unsigned long a0, unsigned long a1 = 0, unsigned long a2 = 0,
                     unsigned long a3 = 0, unsigned long a4 = 0)
    {
        pt_regs regs = {};
        regs.gpr[3] = a0;
        regs.gpr[4] = a1;
        regs.gpr[5] = a2;
        regs.gpr[6] = a3;
        regs.gpr[7] = a4;
        return fn(&regs);
    }
    static unsigned long ularg(long v) { return static_cast<unsigned long>(v); }
};

}  // namespace opentest
