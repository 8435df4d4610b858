// The descriptor-based mount calls made as a process makes them: through
// the system-call entry, on a namespace whose root is a tmpfs instance,
// with user memory for names, values and records.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/host/platform.h>
#include <orvek/mount_api.h>
#include <orvek/ns_common.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/fcntl.h>

#include "fs/tmpfs_ns.h"

namespace mountapi {

using namespace orvek;

constexpr unsigned long NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6, NR_ioctl = 54;
constexpr unsigned long NR_open_tree = 428, NR_move_mount = 429, NR_fsopen = 430, NR_fsconfig = 431,
                        NR_fsmount = 432, NR_fspick = 433, NR_mount_setattr = 442;

constexpr unsigned long EMPTY_PATH = 0x1000;  // AT_EMPTY_PATH
constexpr long FDCWD = -100;

class MountApi : public tmpfsns::TmpfsNamespace {
protected:
    // Two more user addresses: a second name and a big value area.
    static constexpr unsigned long NAME2 = BASE + 0x800;
    static constexpr unsigned long EMPTY = BASE + 0xfff;  // a lone NUL byte

    void SetUp() override
    {
        TmpfsNamespace::SetUp();
        uname("", EMPTY);
    }

    static unsigned long ul(long v) { return static_cast<unsigned long>(v); }

    // Runs fn with the caller's CAP_SYS_ADMIN dropped.
    template <typename F>
    static void without_admin(F fn)
    {
        cred* c = prepare_creds();
        c->cap_effective &= ~cap_to_mask(CAP_SYS_ADMIN);
        const cred* old = override_creds(c);
        fn();
        revert_creds(old);
        put_cred(c);
    }

    static long sys(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
                    unsigned long a3 = 0, unsigned long a4 = 0)
    {
        return host_syscall(nr, a0, a1, a2, a3, a4);
    }
    // Closes a descriptor and lets its release run, as a process's return
    // to user mode and the grace periods after it would.
    static void close_fd(long fd)
    {
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sys(NR_close, ul(fd)), 0);
        walkfs::settle();
    }

    // fsopen of a type by name.
    static long fsopen(const char* type, unsigned long flags = 0) { return sys(NR_fsopen, uname(type), flags); }
    // fsconfig with the key at NAME and a string value at NAME2 (either may
    // be left out).
    static long fsconfig(long fd, unsigned long cmd, const char* key = nullptr, const char* value = nullptr,
                         long aux = 0)
    {
        unsigned long k = key ? uname(key) : 0;
        unsigned long v = value ? uname(value, NAME2) : 0;
        return sys(NR_fsconfig, ul(fd), cmd, k, v, ul(aux));
    }
    // The next message of a context file, or the read's error as text.
    static std::string read_log(long fd, size_t len = 512)
    {
        long n = sys(NR_read, ul(fd), BUF, len);
        if (n < 0)
            return "error " + std::to_string(n);
        std::string s(size_t(n), '\0');
        EXPECT_EQ(copy_from_user(s.data(), reinterpret_cast<const void __user*>(BUF), size_t(n)), 0u);
        return s;
    }
    // A created tmpfs context file, ready for fsmount.
    static long created_tmpfs(const std::vector<std::pair<std::string, std::string>>& params = {})
    {
        long fd = fsopen("tmpfs");
        EXPECT_GE(fd, 0);
        for (const auto& [k, v] : params)
            EXPECT_EQ(fsconfig(fd, FSCONFIG_SET_STRING, k.c_str(), v.c_str()), 0) << k;
        EXPECT_EQ(fsconfig(fd, FSCONFIG_CMD_CREATE), 0);
        return fd;
    }
    static bool cloexec(long fd)
    {
        fdtable* t = files_fdtable(current->files);
        constexpr unsigned long bits = 8 * sizeof(unsigned long);
        return t->close_on_exec[ul(fd) / bits] & (1ul << (ul(fd) % bits));
    }
    static file* file_of(long fd)
    {
        file* f = fget(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }
    // The mount behind an O_PATH descriptor (no reference kept).
    static mount* mount_of_fd(long fd)
    {
        struct fd f = fdget_raw(unsigned(fd));
        if (fd_empty(f))
            return nullptr;
        mount* m = real_mount(fd_file(f)->f_path.mnt);
        fdput(f);
        return m;
    }
    // Mounts of the superblock (the detached ones included).
    static size_t sb_mounts(superblock* sb)
    {
        size_t n = 0;
        list_head* p;
        list_for_each(p, &sb->s_mounts) n++;
        return n;
    }
    // A record for mount_setattr at BUF: 32 bytes of fields and extra bytes.
    static void put_attr(u64 set, u64 clr, u64 prop, u64 userns_fd, const std::vector<unsigned char>& extra = {})
    {
        u64 rec[4] = {set, clr, prop, userns_fd};
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF), rec, sizeof(rec)), 0u);
        if (!extra.empty()) {
            ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(BUF + 32), extra.data(), extra.size()), 0u);
        }
    }
    static long setattr(const char* name, unsigned long flags, size_t size = 32)
    {
        return sys(NR_mount_setattr, ul(FDCWD), uname(name), flags, BUF, size);
    }
    static long setattr_fd(long fd, unsigned long flags, size_t size = 32)
    {
        return sys(NR_mount_setattr, ul(fd), EMPTY, flags | EMPTY_PATH, BUF, size);
    }
    // A new descriptor of a read-only namespace file of ns, which takes a
    // reference of its own.
    static long ns_fd(ns_common* ns)
    {
        refcount_inc(&ns->count);
        path p{};
        EXPECT_EQ(__ns_get_path(&p, ns), 0);
        file* f = dentry_open(&p, O_RDONLY, current_cred());
        path_put(&p);
        EXPECT_FALSE(IS_ERR(f));
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        return fd;
    }
    // Attaches the tree of a detached descriptor at the name.
    static long attach(long fd, const char* target)
    {
        return sys(NR_move_mount, ul(fd), EMPTY, ul(FDCWD), uname(target), MOVE_MOUNT_F_EMPTY_PATH);
    }
};

}  // namespace mountapi
