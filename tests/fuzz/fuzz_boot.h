// Shared pieces of the fuzz targets that boot the simulated board: the
// caches the file and memory calls need, a tmpfs mount, a file-system
// context made the running task's root and working directory for as long
// as it lives, and the end of one input's run.
#pragma once

#include <cstdlib>
#include <cstring>

#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/host/platform.h>
#include <orvek/maple_tree.h>
#include <orvek/mm.h>
#include <orvek/mount.h>
#include <orvek/path.h>
#include <orvek/rcupdate.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/shmem_fs.h>
#include <orvek/start.h>
#include <orvek/task_work.h>

#include "fuzz_support.h"

namespace fuzz {

// Run in the kernel once booted: address spaces, the zero page (holes of
// sparse files are read from it) and tmpfs.
inline void file_caches_init()
{
    orvek::maple_tree_init();
    orvek::proc_caches_init();
    orvek::anon_vma_init();
    orvek::init_zero_pfn();
    if (!orvek::shmem_internal_mount())
        orvek::shmem_init();
}

// A new tmpfs instance with the given mount options (null for none).
inline orvek::vfsmount* mount_tmpfs(const char* options)
{
    orvek::fs_type* tmpfs = orvek::get_fs_type("tmpfs");
    if (!tmpfs)
        std::abort();
    // The options are parsed in place: a copy of their own.
    char buf[64] = {};
    if (options && std::strlen(options) >= sizeof(buf))
        std::abort();
    if (options)
        std::memcpy(buf, options, std::strlen(options));
    orvek::vfsmount* m = orvek::vfs_kern_mount(tmpfs, 0, "tmpfs", options ? buf : nullptr);
    orvek::put_filesystem(tmpfs);
    if (IS_ERR_OR_NULL(m))
        std::abort();
    return m;
}

// The root of m made the running task's root and working directory, with
// references of its own, until the object goes.
class task_root {
public:
    explicit task_root(orvek::vfsmount* m)
    {
        fs_.users = 1;
        fs_.umask = 022;
        fs_.root = fs_.pwd = {m, m->mnt_root};
        orvek::path_get(&fs_.root);
        orvek::path_get(&fs_.pwd);
        saved_ = orvek::current->fs;
        orvek::current->fs = &fs_;
    }
    ~task_root()
    {
        orvek::current->fs = saved_;
        orvek::path_put(&fs_.root);
        orvek::path_put(&fs_.pwd);
    }
    task_root(const task_root&) = delete;
    task_root& operator=(const task_root&) = delete;

private:
    orvek::fs_struct fs_{};
    orvek::fs_struct* saved_ = nullptr;
};

// The end of one input: files closed meanwhile are released at the task's
// next return, and whatever is freed after a grace period (page tables,
// dentries) is freed now, as the simulated board without a tick never runs
// those callbacks on its own.
inline void settle()
{
    orvek::task_work_run();
    orvek::rcu_barrier();
}

// Boots to the workqueue stage and runs setup in the kernel.
inline void boot(void (*setup)(void*))
{
    quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_WORKQUEUE);
    orvek::host_run_in_kernel(setup, nullptr);
}

// Boots through every initcall, as the board does, and runs setup in the
// kernel.
inline void boot_initcalls(void (*setup)(void*))
{
    quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    orvek::host_run_in_kernel(setup, nullptr);
}

// Runs fn on one input in the kernel.
inline void run_in_kernel(void (*fn)(void*), void* input)
{
    quiet_log();
    orvek::host_run_in_kernel(fn, input);
}

}  // namespace fuzz
