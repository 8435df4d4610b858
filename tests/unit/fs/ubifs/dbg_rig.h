// A read-write mount of an image through the VFS for the debugging tests,
// with its files in /sys/fs/ubifs and debugfs reached by path.
#pragma once

#include <string>

#include <orvek/fcntl.h>
#include <orvek/init_syscalls.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/sysfs.h>
#include <orvek/task_work.h>

#include "lib/debugfs_files.h"
#include "ubifs_rig.h"

namespace ubifstest {

inline const std::string DBG_MNT = "/mnt/ubifs-dbg";

// A test calls start() first, then mount_rw(). The pointer c belongs to the mount and is valid
// only from a successful mount_rw() until umount(); TearDown unmounts whatever a test left
// mounted.
class UbifsMounted : public UbifsTest {
protected:
    orvek::ubifs_info* c = nullptr;
    bool mounted = false;

    // Mounts the image's volume read-write (or read-only) at DBG_MNT.
    int mount_rw(unsigned long flags = 0, const char* opts = "")
    {
        close();
        orvek::init_mkdir("/mnt", 0755);
        orvek::init_mkdir(DBG_MNT.c_str(), 0755);
        std::unique_ptr<char[]> data(new char[4096]());
        std::snprintf(data.get(), 4096, "%s", opts);
        int err = orvek::init_mount("ubi0:rootfs", DBG_MNT.c_str(), "ubifs", flags, data.get());
        // A failed mount leaves mounted false, so a later umount() does nothing.
        if (err)
            return err;
        mounted = true;
        orvek::path p;
        EXPECT_EQ(orvek::kern_path(DBG_MNT.c_str(), 0, &p), 0);
        c = static_cast<orvek::ubifs_info*>(p.dentry->d_sb->s_fs_info);
        // The path reference would keep the mount busy. The pointer stays good without it, as the
        // mount itself holds the superblock.
        orvek::path_put(&p);
        return 0;
    }
    int umount()
    {
        if (!mounted)
            return 0;
        // The first run finishes file closes that were put off, which would otherwise keep the
        // mount busy. The second completes the teardown that the unmount itself defers, so callers
        // can check at once that its files are gone.
        orvek::task_work_run();
        int err = orvek::init_umount(DBG_MNT.c_str(), 0);
        orvek::task_work_run();
        // Cleared even on failure, so TearDown does not try a second time.
        mounted = false;
        c = nullptr;
        return err;
    }
    void TearDown() override
    {
        umount();
        UbifsTest::TearDown();
    }
    static std::string sys(const std::string& path)
    {
        char buf[64];
        orvek::ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    // A failure becomes text such as "error -2"; res, if given, receives the raw count or error.
    static std::string dfs_read(const std::string& path, orvek::ssize_t* res = nullptr)
    {
        char buf[64];
        orvek::ssize_t n = debugfs_files::read_file(path.c_str(), buf, sizeof buf);
        if (res)
            *res = n;
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static orvek::ssize_t dfs_write(const std::string& path, const std::string& text)
    {
        return debugfs_files::write_file(path.c_str(), text.data(), text.size());
    }
};

}  // namespace ubifstest
