// File handles into the generic decoder on tmpfs, on SquashFS (an image
// made by mksquashfs on a test disk) and on an overlay of the two with
// handle export on: handles of each one's files and directories (on tmpfs
// one removed, on the overlay one copied up and one removed, leaving a
// whiteout) with bytes of the input laid over them, or bodies and types made
// of the input alone, decoded with and without an acceptance test. The
// decoder answers with a dentry, -ESTALE or -EACCES, nothing else, and a
// dentry it gives is one the test accepts.
//
// Input: a flag byte (bit 0: with the test; bit 1: start from a real
// handle, picked by the next byte; bits 4-5: the file system, 0 tmpfs,
// 1 SquashFS, 2 the overlay), a type byte, a length byte (words), then
// body bytes.
#include <cstdlib>
#include <cstring>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/task_work.h>

#include "fuzz_boot.h"
#include "test_disk.h"

namespace orvek {
namespace {

struct known {
    fid f;
    int len;
    int type;
};

// One file system the handles are decoded on.
struct target_fs {
    vfsmount* mnt;
    known handles[8];
    int nr_handles;
};
target_fs targets[3];

void add_handle(target_fs* t, const char* name, bool remove)
{
    path p;
    if (kern_path(name, 0, &p))
        std::abort();
    known& k = t->handles[t->nr_handles++];
    k.len = 32;
    k.type = exportfs_encode_fh(p.dentry, &k.f, &k.len, 0);
    bool dir = d_is_dir(p.dentry);
    path_put(&p);
    if (k.type <= 0 || k.type == FILEID_INVALID)
        std::abort();
    if (remove && (dir ? init_rmdir(name) : init_unlink(name)))
        std::abort();
}

vfsmount* mount_of(const char* name)
{
    path p;
    if (kern_path(name, 0, &p))
        std::abort();
    vfsmount* m = p.mnt;
    path_put(&p);
    return m;
}

char mount_data[4096];

void mount_with(const char* dev, const char* dir, const char* type, unsigned long flags, const char* options)
{
    memset(mount_data, 0, sizeof(mount_data));
    if (options)
        strncpy(mount_data, options, sizeof(mount_data) - 1);
    if (init_mkdir(dir, 0755) || init_mount(dev, dir, type, flags, options ? mount_data : nullptr))
        std::abort();
}

void setup(void*)
{
    // tmpfs, with a removed directory.
    mount_with("tmpfs", "/t", "tmpfs", 0, "size=1m,nr_inodes=64");
    for (const char* d : {"/t/a", "/t/a/b", "/t/gone", "/t/u", "/t/w"})
        if (init_mkdir(d, 0755))
            std::abort();
    file* f = filp_open("/t/a/b/f", O_CREAT | O_WRONLY, 0644);
    if (IS_ERR(f))
        std::abort();
    fput(f);
    target_fs* tmp = &targets[0];
    tmp->mnt = mount_of("/t");
    for (const char* n : {"/t", "/t/a", "/t/a/b", "/t/a/b/f"})
        add_handle(tmp, n, false);
    add_handle(tmp, "/t/gone", true);

    // SquashFS from the image on a test disk.
    static disk_test::test_disk* disk;
    std::vector<u8> image = disk_test::read_file(ORVEK_FUZZ_HANDLE_IMAGE);
    disk_test::test_disk_options o;
    o.name = "hsq0";
    o.flags = GENHD_FL_NO_PART;
    o.nr_sectors = (image.size() + 4095) / 4096 * 8;
    disk = new disk_test::test_disk(o);
    disk->load(image);
    if (disk->add())
        std::abort();
    init_mkdir("/dev", 0755);
    init_mknod("/dev/hsq0", 0x6000 | 0600, new_encode_dev(disk->devt()));
    mount_with("/dev/hsq0", "/sq", "squashfs", MS_RDONLY, nullptr);
    target_fs* sq = &targets[1];
    sq->mnt = mount_of("/sq");
    for (const char* n : {"/sq", "/sq/a/b/c/d", "/sq/a/b/two", "/sq/e/one-link", "/sq/to-two"})
        add_handle(sq, n, false);

    // The overlay of the two, exporting handles: a copied-up file and a
    // removed one (a whiteout over its lower entry, its index entry made
    // a whiteout too).
    mount_with("overlay", "/ovl", "overlay", 0, "lowerdir=/sq,upperdir=/t/u,workdir=/t/w,index=on,nfs_export=on");
    if (init_chmod("/ovl/a/one", 0600))
        std::abort();
    target_fs* ovl = &targets[2];
    ovl->mnt = mount_of("/ovl");
    for (const char* n : {"/ovl", "/ovl/a/b/c", "/ovl/a/one", "/ovl/e/f/big", "/ovl/top"})
        add_handle(ovl, n, false);
    add_handle(ovl, "/ovl/e/empty", true);
    fuzz::settle();
}

int below_root(void* ctx, dentry* d) { return is_subdir(d, static_cast<vfsmount*>(ctx)->mnt_root); }

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < 3)
        return;
    const uint8_t* d = in->data;
    size_t n = in->size;
    uint8_t flags = d[0];
    target_fs* t = &targets[((flags >> 4) & 3) % 3];
    fid f{};
    int type = d[1];
    int len = d[2] % 33;
    size_t at = 3;
    if ((flags & 2) && n > 3) {
        const known& k = t->handles[d[3] % t->nr_handles];
        f = k.f;
        // Type and length come from the handle unless the input flips them.
        type = (flags & 4) ? type : k.type;
        len = (flags & 8) ? len : k.len;
        at = 4;
    }
    size_t body = n - at < sizeof(f.raw) ? n - at : sizeof(f.raw);
    for (size_t i = 0; i < body; i++)
        reinterpret_cast<uint8_t*>(f.raw)[i] ^= d[at + i];
    bool tested = flags & 1;
    dentry* r = exportfs_decode_fh(t->mnt, &f, len, type, tested ? below_root : nullptr, t->mnt);
    if (IS_ERR(r)) {
        if (PTR_ERR(r) != -ESTALE && PTR_ERR(r) != -EACCES)
            std::abort();
    } else if (r) {
        if (tested && !below_root(t->mnt, r))
            std::abort();
        dput(r);
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
