// The tmpfs tests' start-up: tmpfs brought up once, and instances mounted
// as a user's mount call would.
#pragma once

#include <string>

#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/shmem_fs.h>

#include "shmem_internal.h"

namespace shmem_test {

// The mount start-up has brought tmpfs up when the test booted that far.
inline void boot_tmpfs()
{
    static bool done = false;
    if (!done) {
        if (!orvek::shmem_internal_mount())
            orvek::shmem_init();
        done = true;
    }
}

// A user-visible instance mounted with the legacy option string.
inline orvek::vfsmount* mount_tmpfs(const char* options)
{
    boot_tmpfs();
    std::string copy = options ? options : "";
    return orvek::vfs_kern_mount(&orvek::shmem_fs_type, 0, "tmpfs", options ? copy.data() : nullptr);
}

}  // namespace shmem_test
