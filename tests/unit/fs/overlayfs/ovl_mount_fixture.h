// The overlay mount fixture: a tmpfs name space with lower, upper and work
// directories, overlays mounted on it through the VFS, and helpers that read
// and write files, list directories and plant attributes on the real layers.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kstat.h>
#include <orvek/namei.h>
#include <orvek/ramfs.h>
#include <orvek/xattr.h>

#include "ovl_fixture.h"

namespace ovltest {

using namespace orvek;

class OverlayMount : public ovltest::OverlayNamespace {
protected:
    void SetUp() override
    {
        OverlayNamespace::SetUp();
        ovltest::register_overlay();
        for (const char* d : {"/m", "/l2", "/l2/a", "/l2/e"})
            ASSERT_EQ(init_mkdir(d, 0755), 0) << d;
        write_file("/l/f", "lower data");
        write_file("/l/a/x", "x in l");
        write_file("/l2/a/y", "y in l2");
    }

    void TearDown() override
    {
        // Mounts stacked on the namespace go with it.
        OverlayNamespace::TearDown();
    }

    static void write_file(const std::string& name, const std::string& data)
    {
        file* f = filp_open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_FALSE(IS_ERR(f)) << name;
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), ssize_t(data.size()));
        fput(f);
    }

    // The file's data, or "E<errno>".
    static std::string read_file(const std::string& name)
    {
        file* f = filp_open(name.c_str(), O_RDONLY, 0);
        if (IS_ERR(f))
            return "E" + std::to_string(-PTR_ERR(f));
        char buf[256];
        loff_t pos = 0;
        ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
        fput(f);
        if (n < 0)
            return "E" + std::to_string(-n);
        return std::string(buf, size_t(n));
    }

    static int append(const std::string& name, const std::string& data)
    {
        file* f = filp_open(name.c_str(), O_WRONLY | O_APPEND, 0);
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        loff_t pos = file_inode(f)->i_size;
        ssize_t n = kernel_write(f, data.data(), data.size(), &pos);
        fput(f);
        return n < 0 ? int(n) : 0;
    }

    struct names_ctx {
        dir_context ctx;
        std::vector<std::string>* out;
    };
    static bool fill_names(dir_context* ctx, const char* name, int len, loff_t, u64, unsigned)
    {
        auto* c = reinterpret_cast<names_ctx*>(ctx);
        std::string n(name, size_t(len));
        if (n != "." && n != "..")
            c->out->push_back(n);
        return true;
    }
    // The names a directory lists, in order, without "." and "..".
    static std::vector<std::string> list(const std::string& dir)
    {
        std::vector<std::string> out;
        file* f = filp_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
        EXPECT_FALSE(IS_ERR(f)) << dir;
        if (IS_ERR(f))
            return out;
        names_ctx c = {};
        c.ctx.actor = fill_names;
        c.out = &out;
        for (;;) {
            loff_t pos = c.ctx.pos;
            EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
            if (c.ctx.pos == pos)
                break;
        }
        fput(f);
        return out;
    }

    static int set_xattr(const std::string& name, const char* key, const void* value, size_t size)
    {
        path p = lookup(name, false);
        if (!p.dentry)
            return -ENOENT;
        int err = vfs_setxattr(&nop_mnt_idmap, p.dentry, key, value, size, 0);
        path_put(&p);
        return err;
    }
    static int set_xattr(const std::string& name, const char* key, const std::string& value)
    {
        return set_xattr(name, key, value.data(), value.size());
    }
    static ssize_t get_xattr(const std::string& name, const char* key, std::string* value)
    {
        path p = lookup(name, false);
        if (!p.dentry)
            return -ENOENT;
        char buf[256];
        ssize_t n = vfs_getxattr(&nop_mnt_idmap, p.dentry, key, buf, sizeof(buf));
        path_put(&p);
        if (n >= 0 && value)
            value->assign(buf, size_t(n));
        return n;
    }

    static int mount_ovl(const std::string& options, const std::string& at = "/m", unsigned long flags = 0)
    {
        return mount_at("overlay", at, "overlay", flags, options);
    }
    static int umount(const std::string& at = "/m")
    {
        // Closed files are released on the way back to user space.
        walkfs::settle();
        int err = init_umount(at.c_str(), 0);
        // The superblock goes when the last mount reference does.
        walkfs::settle();
        return err;
    }

    static int rename(const std::string& from, const std::string& to, unsigned flags = 0)
    {
        return do_renameat2(AT_FDCWD, getname_kernel(from.c_str()), AT_FDCWD, getname_kernel(to.c_str()), flags);
    }

    static kstat stat_of(const std::string& name, int* err = nullptr)
    {
        kstat st = {};
        int e = init_stat(name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (err)
            *err = e;
        return st;
    }

    // A metadata-only file as the overlay writes one on a real layer: an
    // empty file of the given size (a hole) with an empty metacopy record.
    static void make_metacopy(const std::string& name, loff_t size)
    {
        write_file(name, "");
        path p = lookup(name);
        ASSERT_NE(p.dentry, nullptr) << name;
        iattr attr = {};
        attr.ia_valid = ATTR_SIZE;
        attr.ia_size = size;
        inode_lock(d_inode(p.dentry));
        EXPECT_EQ(notify_change(&nop_mnt_idmap, p.dentry, &attr, nullptr), 0);
        inode_unlock(d_inode(p.dentry));
        path_put(&p);
        ASSERT_EQ(set_xattr(name, "trusted.overlay.metacopy", "", 0), 0);
    }

    // ramfs, a layer without extended attributes or file handles; once per
    // program.
    static void register_ramfs()
    {
        static bool registered = false;
        if (registered)
            return;
        fs_type* t = get_fs_type("ramfs");
        if (t)
            put_filesystem(t);
        else
            ASSERT_EQ(init_ramfs_fs(), 0);
        registered = true;
    }

    static constexpr const char* std_opts = "lowerdir=/l,upperdir=/u,workdir=/w";
};

}  // namespace ovltest
