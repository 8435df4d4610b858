// JFFS2 media: the input fills a NOR chip of 16 erase blocks of 8 KiB (the
// rest stays erased). The medium is mounted through the mount-time build,
// every inode is read and its directory entries walked, and everything is
// released again. Then the chip is mounted read-write through the VFS:
// files are created, written, renamed and unlinked, a collection pass is
// asked for, and the medium is mounted once more. A sanitizer report, a
// space accounting that does not add up, or a fatal stop is a finding.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/libfs.h>
#include <orvek/namei.h>
#include <orvek/slab.h>
#include <orvek/task_work.h>

#include "fuzz_boot.h"
#include "jffs2/jffs2_vfs.h"
#include "mtd/flash_model/flash_model.h"

namespace orvek {
namespace {

// 8192 * 16 gives a flash of 131072 bytes, which is also the longest input test_one_input accepts,
// so an image always fits the chip it is copied to.
constexpr u32 ES = 8192;
constexpr u32 BLOCKS = 16;

struct fuzz_input {
    const u8* data;
    size_t size;
};

// Checks two levels: the five counters of each block must add up to one sector, and the blocks'
// sums must match the superblock's totals. Free space is compared only within the flash total,
// which also counts erasing and bad space.
void check_accounting(jffs2_sb_info* c)
{
    u32 used = 0, dirty = 0, wasted = 0, unchecked = 0;
    for (u32 i = 0; i < c->nr_blocks; i++) {
        jffs2_eraseblock* jeb = &c->blocks[i];
        if (jeb->used_size + jeb->dirty_size + jeb->wasted_size + jeb->free_size + jeb->unchecked_size !=
            c->sector_size)
            std::abort();
        used += jeb->used_size;
        dirty += jeb->dirty_size;
        wasted += jeb->wasted_size;
        unchecked += jeb->unchecked_size;
    }
    if (used != c->used_size || dirty != c->dirty_size || wasted != c->wasted_size ||
        unchecked != c->unchecked_size ||
        c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
                c->unchecked_size !=
            c->flash_size)
        std::abort();
}

int mount_rw()
{
    static char data[4096];
    return init_mount("mtd:jffs2fuzz", "/mnt/jffs2fuzz", "jffs2", 0, data);
}

void umount_rw()
{
    // Run before the unmount so that file releases still queued do not keep the mount busy, and
    // again after it because the teardown may itself be queued and has to finish before the chip
    // goes away.
    task_work_run();
    init_umount("/mnt/jffs2fuzz", 0);
    task_work_run();
}

// pos is a by-value copy, so kernel_write advancing it does not reach the caller. A failed open is
// accepted, since a mutated image may refuse the file.
void write_file(const char* path, loff_t pos, size_t len)
{
    static const char bytes[6000] = {'j'};
    file* f = filp_open(path, O_WRONLY | O_CREAT | O_NONBLOCK, 0644);
    if (IS_ERR(f))
        return;
    kernel_write(f, bytes, len < sizeof(bytes) ? len : sizeof(bytes), &pos);
    filp_close(f, nullptr);
    task_work_run();
}

// The medium mounted read-write through the VFS and changed.
void change_through_the_vfs(const std::vector<u8>& image)
{
    flash_model::chip chip(flash_model::nor(u64(ES) * BLOCKS, ES));
    if (!image.empty())
        std::memcpy(chip.data.data(), image.data(), image.size());
    // The mount source "mtd:jffs2fuzz" finds the device by this name, so it is set before
    // registration.
    chip.set_name("jffs2fuzz");
    chip.mtd.flags |= MTD_BIT_WRITEABLE;
    if (mtd_device_parse_register(&chip.mtd, nullptr, nullptr, nullptr, 0))
        std::abort();
    init_mkdir("/mnt", 0755);
    init_mkdir("/mnt/jffs2fuzz", 0755);
    // A refused mount is a valid outcome for a mutated image; the chip is then only unregistered.
    if (!mount_rw()) {
        write_file("/mnt/jffs2fuzz/new", 0, 5000);
        // The first write ends at 5000, so this one at 9000 leaves a hole of 4000 bytes in the
        // file.
        write_file("/mnt/jffs2fuzz/new", 9000, 100);
        init_mkdir("/mnt/jffs2fuzz/newdir", 0755);
        do_renameat2(AT_FDCWD, getname_kernel("/mnt/jffs2fuzz/new"), AT_FDCWD,
                     getname_kernel("/mnt/jffs2fuzz/newdir/moved"), 0);
        // The file was moved into newdir, which must be empty again before rmdir can succeed.
        init_unlink("/mnt/jffs2fuzz/newdir/moved");
        init_rmdir("/mnt/jffs2fuzz/newdir");
        {
            orvek::path p;
            if (!kern_path("/mnt/jffs2fuzz", 0, &p)) {
                jffs2_garbage_collect_pass(JFFS2_SB_INFO(p.dentry->d_sb));
                // The path holds a reference to the mount, which would make the unmount below fail
                // as busy.
                path_put(&p);
            }
        }
        umount_rw();
        // The second mount has to scan and build from what the first one left on the chip.
        if (!mount_rw())
            umount_rw();
    }
    // Reached on every path, because chip is a local and must not be destroyed while still
    // registered.
    mtd_device_unregister(&chip.mtd);
}

// Drives the JFFS2 internals on a hand-built superblock first, then hands the untouched input to
// the VFS pass, which fills a chip of its own.
void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    flash_model::chip chip(flash_model::nor(u64(ES) * BLOCKS, ES));
    if (input->size)
        std::memcpy(chip.data.data(), input->data, input->size);

    jffs2_sb_info c{};
    c.mtd = &chip.mtd;
    c.sector_size = ES;
    c.flash_size = ES * BLOCKS;
    c.cleanmarker_size = sizeof(jffs2_node_header);
    c.read_only = true;
    c.flags = JFFS2_SB_FLAG_RO;
    c.inocache_hashsize = 16;
    // Zeroed so that each hash chain starts empty; the 16 entries must match inocache_hashsize.
    c.inocache_list = static_cast<jffs2_inode_cache**>(kzalloc(sizeof(jffs2_inode_cache*) * 16, GFP_KERNEL));
    if (!c.inocache_list)
        std::abort();
    jffs2_init_sb_info(&c);
    if (!jffs2_do_mount_fs(&c)) {
        check_accounting(&c);
        // Numbers are collected before any inode is read, since reading may change the chains
        // being walked; each is looked up again before use.
        std::vector<u32> inos;
        for (int i = 0; i < c.inocache_hashsize; i++)
            for (jffs2_inode_cache* ic = c.inocache_list[i]; ic; ic = ic->next)
                inos.push_back(ic->ino);
        // Inode 1 is the root and is read even when the medium holds no trace of it, hence its
        // exemption from the lookup below.
        if (!jffs2_get_ino_cache(&c, 1))
            inos.push_back(1);
        for (u32 ino : inos) {
            if (!jffs2_get_ino_cache(&c, ino) && ino != 1)
                continue;
            jffs2_inode_info f;
            jffs2_init_inode_info(&f);
            alignas(4) u8 raw[sizeof(jffs2_raw_inode)];
            if (!jffs2_do_read_inode(&c, &f, ino, reinterpret_cast<jffs2_raw_inode*>(raw))) {
                size_t names = 0;
                // strlen reads each name up to its NUL, so an unterminated one shows up as an
                // out-of-bounds read.
                for (jffs2_full_dirent* fd = f.dents; fd; fd = fd->next)
                    names += std::strlen(fd->name);
                // The first fragment must start at 0; after one at 0 of size 4096, the next must
                // start at 4096.
                u32 end = 0;
                for (jffs2_node_frag* frag = frag_first(&f.fragtree); frag; frag = frag_next(frag)) {
                    if (frag->ofs != end)
                        std::abort();  // fragments overlap or leave a gap
                    end = frag->ofs + frag->size;
                }
                (void)names;
                jffs2_do_clear_inode(&c, &f);
            }
            // Reading an inode can move space between counters, so the sums are checked after each
            // one, failed reads included.
            check_accounting(&c);
        }
        jffs2_release_mount(&c);
    }
    kfree(c.inocache_list);
    change_through_the_vfs(std::vector<u8>(input->data, input->data + input->size));
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    // A longer input would overrun the chip's data in the memcpy.
    if (size > orvek::ES * orvek::BLOCKS)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{size ? copy.data() : nullptr, copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
