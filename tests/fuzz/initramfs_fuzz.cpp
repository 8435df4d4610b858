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

#include "fuzz_boot.h"
#include "initramfs.h"

namespace orvek {
namespace {

struct unpack_input {
    char* data;
    size_t size;
};

void run(void* arg)
{
    auto* in = static_cast<unpack_input*>(arg);
    vfsmount* m = fuzz::mount_tmpfs("size=4m,nr_inodes=512");
    {
        fuzz::task_root root(m);
        unpack_to_rootfs(in->data, in->size);
    }
    // Files the unpacker closed are released at the task's next return.
    task_work_run();
    kern_unmount(m);
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot([](void*) { fuzz::file_caches_init(); });
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    using namespace orvek;
    // An exact-size copy: the unpacker reads its buffer in place, and
    // AddressSanitizer reports any read past the end.
    std::unique_ptr<char[]> copy(new char[size ? size : 1]);
    if (size)
        std::memcpy(copy.get(), data, size);
    unpack_input in{copy.get(), size};
    fuzz::run_in_kernel(run, &in);
    return 0;
}
