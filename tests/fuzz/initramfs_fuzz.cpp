// The initramfs unpacker over mutated images: cpio "newc" archives, padded
// and concatenated, with directories, files, links, hard links and device
// nodes, and compressed images (no decompressor is built in, so these are
// recognised by their magic and refused). Each input is
// unpacked into a fresh tmpfs made the running task's root and working
// directory, which goes away afterwards; the instance is limited in size so
// that an image expanding without bound ends in write errors rather than in
// the board's memory running out. The unpacker must give its verdict (none
// or an error message) and leave nothing behind.
#include <cstdlib>
#include <memory>
#include <cstring>

#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/maple_tree.h>
#include <orvek/mm.h>
#include <orvek/mount.h>
#include <orvek/rcupdate.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/shmem_fs.h>
#include <orvek/start.h>
#include <orvek/task_work.h>
#include <orvek/host/platform.h>

#include "fuzz_support.h"
#include "initramfs.h"

namespace orvek {
namespace {

void setup(void*)
{
    maple_tree_init();
    proc_caches_init();
    anon_vma_init();
    init_zero_pfn();
    if (!shmem_internal_mount())
        shmem_init();
}

struct unpack_input {
    char* data;
    size_t size;
};

void run(void* arg)
{
    auto* in = static_cast<unpack_input*>(arg);
    fs_type* tmpfs = get_fs_type("tmpfs");
    if (!tmpfs)
        std::abort();
    char options[] = "size=4m,nr_inodes=512";
    vfsmount* m = vfs_kern_mount(tmpfs, 0, "tmpfs", options);
    put_filesystem(tmpfs);
    if (IS_ERR(m))
        std::abort();
    fs_struct fs{};
    fs.users = 1;
    fs.umask = 022;
    fs.root = fs.pwd = {m, m->mnt_root};
    fs_struct* saved = current->fs;
    current->fs = &fs;

    unpack_to_rootfs(in->data, in->size);

    current->fs = saved;
    // Files the unpacker closed are released at the task's next return.
    task_work_run();
    kern_unmount(m);
    task_work_run();
    rcu_barrier();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    using namespace orvek;
    fuzz::quiet_log();
    host_boot(ORVEK_HOST_DTB, BOOT_STAGE_WORKQUEUE);
    host_run_in_kernel(setup, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace orvek;
    fuzz::quiet_log();
    // An exact-size copy: the unpacker reads its buffer in place, and
    // AddressSanitizer reports any read past the end.
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    unpack_input in{copy.get(), size};
    host_run_in_kernel(run, &in);
    return 0;
}
