// SquashFS images, mutated: each input is an image on a disk of its own,
// mounted read-only, walked (every directory listed, every entry looked
// up and its attributes taken, every file read whole and every link
// target read) and unmounted. Nothing may crash or read beyond the input,
// and the memory of the mount must come back (the flat-memory check of
// fuzz_support.h).
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/blkdev.h>
#include <orvek/delayed_call.h>
#include <orvek/dirent.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/path.h>
#include <orvek/rcupdate.h>
#include <orvek/start.h>
#include <orvek/task_work.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "test_disk.h"

namespace {

using namespace orvek;

constexpr size_t MAX_IMAGE = 1u << 20;
// Bounds on one walk, so that a crafted image cannot make one input run long.
constexpr int MAX_DEPTH = 8;
// One budget for the whole walk, shared by all directories, not a limit for each.
constexpr int MAX_ENTRIES = 2000;
// Tested before each read, so a short read can let the total pass this by less than one buffer.
constexpr size_t MAX_FILE_BYTES = 1u << 20;

struct image_input {
    const uint8_t* data;
    size_t size;
};

// ctx must stay the first member: collect casts the dir_context pointer it is given back to this
// type.
struct names_ctx {
    dir_context ctx;
    std::vector<std::string>* names;
};

bool collect(dir_context* ctx, const char* name, int len, loff_t, u64, unsigned)
{
    auto* c = reinterpret_cast<names_ctx*>(ctx);
    if (c->names->size() >= 256)
        return false;
    // The length comes from the caller, so the name need not be terminated. Keeping "." or ".."
    // would send the walk back into directories it is already in.
    std::string n(name, size_t(len));
    if (n != "." && n != "..")
        c->names->push_back(n);
    return true;
}

void close_now(file* f)
{
    // The last reference may be dropped later, through task work or the delayed list. Running both
    // here keeps a closed file from holding the mount busy at unmount.
    filp_close(f, nullptr);
    task_work_run();
    flush_delayed_fput();
}

void read_file(const std::string& p)
{
    file* f = filp_open(p.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return;
    static char buf[65536];
    orvek::loff_t pos = 0;
    while (size_t(pos) < MAX_FILE_BYTES) {
        ssize_t n = kernel_read(f, buf, sizeof buf, &pos);
        if (n <= 0)
            break;
    }
    close_now(f);
}

void read_link(const std::string& p)
{
    path pt;
    // Without a follow flag the path resolves to the link itself, not to its target.
    if (kern_path(p.c_str(), 0, &pt))
        return;
    delayed_call done{};
    inode* ino = pt.dentry->d_inode;
    if (ino->i_op && ino->i_op->get_link) {
        const char* s = ino->i_op->get_link(pt.dentry, ino, &done);
        if (!IS_ERR(s) && std::strlen(s) > 4096)
            std::abort();
        // Has to come after the strlen, since it may release the memory that s points to.
        do_delayed_call(&done);
    }
    path_put(&pt);
}

void walk(const std::string& dir, int depth, int* budget)
{
    file* f = filp_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return;
    std::vector<std::string> names;
    // Each round resumes at f_pos, and one that adds no name ends the listing.
    for (int calls = 0; calls < 64; calls++) {
        size_t before = names.size();
        names_ctx c{{collect, f->f_pos}, &names};
        if (iterate_dir(f, &c.ctx) || names.size() == before || names.size() >= 256)
            break;
    }
    close_now(f);
    for (const std::string& n : names) {
        // Once spent, the budget stays negative, so each outer level also returns at its next
        // entry.
        if (--*budget < 0)
            return;
        std::string p = dir + "/" + n;
        kstat st{};
        // Links are not followed, so a link to a parent directory is read as a link and cannot
        // make the walk loop.
        if (init_stat(p.c_str(), &st, int(AT_SYMLINK_NOFOLLOW)))
            continue;
        switch (st.mode & 0170000) {
        case 0040000:
            if (depth < MAX_DEPTH)
                walk(p, depth + 1, budget);
            break;
        case 0100000: read_file(p); break;
        case 0120000: read_link(p); break;
        default: break;
        }
    }
}

void mount_and_walk(void* arg)
{
    auto* in = static_cast<image_input*>(arg);
    static bool dirs_made;
    if (!dirs_made) {
        init_mkdir("/dev", 0755);
        init_mkdir("/mnt", 0755);
        init_mkdir("/mnt/sq", 0755);
        dirs_made = true;
    }
    disk_test::test_disk_options o;
    o.name = "sqf0";
    o.flags = GENHD_FL_NO_PART;
    // Rounds up to whole 4096-byte units, which suit both block sizes: 5000 bytes give 2 units, 16
    // sectors.
    o.nr_sectors = (in->size + 4095) / 4096 * 8;
    o.logical_block_size = (in->size & 1) ? 4096 : 512;
    {
        disk_test::test_disk d(o);
        d.load(std::vector<u8>(in->data, in->data + in->size));
        if (d.add())
            std::abort();
        init_unlink("/dev/sqf0");
        init_mknod("/dev/sqf0", 0x6000 | 0600, new_encode_dev(d.devt()));
        if (!init_mount("/dev/sqf0", "/mnt/sq", "squashfs", MS_RDONLY, nullptr)) {
            int budget = MAX_ENTRIES;
            walk("/mnt/sq", 0, &budget);
            // A failure here means that the walk left a reference to the mount behind.
            if (init_umount("/mnt/sq", 0))
                std::abort();
        }
        task_work_run();
        init_unlink("/dev/sqf0");
        d.remove();
    }
    task_work_run();
    // Waits for pending RCU callbacks, so what they free is back before the input ends.
    rcu_barrier();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 96 || size > MAX_IMAGE)
        return -1;
    image_input in{data, size};
    fuzz::run_in_kernel(mount_and_walk, &in);
    return 0;
}
