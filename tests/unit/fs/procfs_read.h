// Reading /proc files as a process does: through a private mount of the
// "proc" file system, an open of the named file and reads until the end.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mount.h>

namespace procfs_read {

// A new mount of "proc" with the given options; null (and a test failure)
// when it cannot be made.
inline orvek::vfsmount* mount(const char* options = nullptr)
{
    orvek::fs_type* t = orvek::get_fs_type("proc");
    EXPECT_NE(t, nullptr) << "procfs is registered at boot";
    if (!t)
        return nullptr;
    std::string opts = options ? options : "";
    orvek::vfsmount* m = orvek::vfs_kern_mount(t, 0, "proc", options ? opts.data() : nullptr);
    orvek::put_filesystem(t);
    EXPECT_FALSE(orvek::IS_ERR(m)) << (options ? options : "");
    return orvek::IS_ERR(m) ? nullptr : m;
}

// The whole text of the file at name (relative to the mount's root), read
// in pieces of chunk bytes; the open's error as a negative number in *err.
inline std::string read_file(orvek::vfsmount* m, const char* name, size_t chunk = 4096, int* err = nullptr)
{
    orvek::path root = {m, m->mnt_root};
    orvek::file* f = orvek::file_open_root(&root, name, orvek::O_RDONLY, 0);
    if (orvek::IS_ERR(f)) {
        if (err)
            *err = int(orvek::PTR_ERR(f));
        else
            ADD_FAILURE() << "open " << name << ": " << orvek::PTR_ERR(f);
        return "";
    }
    std::string text;
    std::string buf(chunk, '\0');
    orvek::loff_t pos = 0;
    for (;;) {
        orvek::ssize_t n = orvek::kernel_read(f, buf.data(), chunk, &pos);
        if (n < 0 && err)
            *err = int(n);
        EXPECT_GE(n, 0) << name;
        if (n <= 0)
            break;
        text.append(buf.data(), size_t(n));
    }
    orvek::fput(f);
    return text;
}

}  // namespace procfs_read
