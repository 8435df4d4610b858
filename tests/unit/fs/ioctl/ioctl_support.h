// Two rangefs mounts (two superblocks) beside the tmpfs root, files on them
// installed at descriptors of the running task, a stretch of user memory
// with nothing mapped after it, and ioctl through the system-call table.
#pragma once

#include <string>
#include <vector>

#include <orvek/capability.h>
#include <orvek/cred.h>

#include "fs/open/tmpfs_root.h"
#include "rangefs.h"

namespace ioctltest {

using namespace orvek;

constexpr unsigned long NR_ioctl = 54;

class IoctlFiles : public opentest::TmpfsRoot {
protected:
    static constexpr unsigned long UMEM = 0x20000000;
    static constexpr unsigned long UMEM_SIZE = 16 * PAGE_SIZE;
    static constexpr unsigned long HOLE = UMEM + UMEM_SIZE;

    vfsmount* ra = nullptr;
    vfsmount* rb = nullptr;
    std::vector<int> fds;

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        static bool registered = false;
        if (!registered) {
            ASSERT_EQ(register_filesystem(&rangefs::type), 0);
            registered = true;
        }
        ASSERT_EQ(host_user_map(pgdir, UMEM, UMEM_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        rangefs::st = {};
        ra = mount_rangefs();
        rb = mount_rangefs();
    }
    void TearDown() override
    {
        for (int fd : fds)
            close_fd(unsigned(fd));
        fds.clear();
        settle();
        rangefs::st = {};
        kern_unmount(ra);
        kern_unmount(rb);
        TmpfsRoot::TearDown();
    }

    static vfsmount* mount_rangefs()
    {
        fs_type* t = get_fs_type("rangefs");
        EXPECT_EQ(t, &rangefs::type) << "registered by name";
        vfsmount* mnt = vfs_kern_mount(t, 0, "rangefs", nullptr);
        put_filesystem(t);
        EXPECT_FALSE(IS_ERR(mnt));
        return mnt;
    }

    // Opens name below the root of mnt (the tmpfs root when mnt is null).
    file* open_at(vfsmount* mnt, const std::string& name, unsigned flags)
    {
        if (!mnt)
            mnt = m;
        path root = {mnt, mnt->mnt_root};
        file* f = file_open_root(&root, name.c_str(), int(flags), 0644);
        EXPECT_FALSE(IS_ERR(f)) << name << " " << PTR_ERR(f);
        return IS_ERR(f) ? nullptr : f;
    }
    // Creates (or truncates) name and writes bytes to it.
    void fill(vfsmount* mnt, const std::string& name, const std::string& bytes)
    {
        file* f = open_at(mnt, name, O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_NE(f, nullptr);
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(f, bytes.data(), bytes.size(), &pos), ssize_t(bytes.size()));
        fput(f);
        settle();
    }
    // The file installed at a new descriptor.
    int install(file* f)
    {
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), f);
        fds.push_back(fd);
        return fd;
    }
    // name with the given contents, opened with flags at a descriptor.
    int make_fd(vfsmount* mnt, const std::string& name, unsigned flags, const std::string& bytes = "")
    {
        fill(mnt, name, bytes);
        file* f = open_at(mnt, name, flags);
        return f ? install(f) : -1;
    }
    file* file_at(int fd)
    {
        file* f = fget_raw(unsigned(fd));
        if (f)
            fput(f);
        return f;
    }
    inode* inode_at(int fd) { return file_inode(file_at(fd)); }
    // The whole contents of name.
    std::string contents(vfsmount* mnt, const std::string& name)
    {
        file* f = open_at(mnt, name, O_RDONLY);
        if (!f)
            return "";
        std::string out(size_t(file_inode(f)->i_size), '\0');
        loff_t pos = 0;
        EXPECT_EQ(kernel_read(f, out.data(), out.size(), &pos), ssize_t(out.size()));
        fput(f);
        settle();
        return out;
    }

    static long ioctl(int fd, unsigned cmd, unsigned long arg = 0)
    {
        return host_syscall(NR_ioctl, static_cast<unsigned long>(fd), cmd, arg);
    }
    template <typename T>
    static void put_val(unsigned long at, const T& v)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof v), 0u);
    }
    template <typename T>
    static T get_val(unsigned long at)
    {
        T v{};
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof v), 0u);
        return v;
    }
    static void put_bytes(unsigned long at, const void* p, size_t n)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
    }
    static void get_bytes(unsigned long at, void* p, size_t n)
    {
        ASSERT_EQ(copy_from_user(p, reinterpret_cast<const void __user*>(at), n), 0u);
    }
};

// Runs fn with the capabilities in drop removed from the effective set and,
// when uid is given, as that file-system user and group.
template <typename F>
void with_creds(u64 drop, int uid, F fn)
{
    cred* c = prepare_creds();
    c->cap_effective &= ~drop;
    if (uid >= 0) {
        c->fsuid = kuid_t(uid);
        c->fsgid = kgid_t(uid);
    }
    const cred* old = override_creds(c);
    fn();
    revert_creds(old);
    put_cred(c);
}

}  // namespace ioctltest
