// With the board's boot word "initramfs_bench" the unpack task times the
// initrd's unpacking into rootfs and, in the same run, a memcpy of the same
// length into a buffer of its own, from the timebase, and prints both
// figures; it checks nothing about them.
// Under a deterministic instruction count (the timebase then advances 0.4
// ticks per guest instruction) the figures are guest instructions; otherwise
// they are timebase ticks scaled the same way. Both run once, from a cold
// cache, as the unpacking itself only can.
#include <orvek/arch/time.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "initramfs.h"

namespace orvek {

bool initramfs_bench_requested;

namespace {

// Guest instructions of `ticks` timebase ticks, in all and in hundredths per
// byte of `len`.
__init void print_figure(const char* what, u64 ticks, unsigned long len)
{
    unsigned long long insns = ticks * 5 / 2;
    unsigned long centi = len ? (unsigned long)(ticks * 250 / len) : 0;
    pr_info("initramfs_bench: %s of %lu bytes: %llu instructions, %lu.%02lu per byte\n", what, len, insns, centi / 100,
            centi % 100);
}

}  // namespace

__init const char* initramfs_bench(char* buf, unsigned long len)
{
    u64 t0 = get_tb();
    const char* err = unpack_to_rootfs(buf, len);
    u64 unpack_ticks = get_tb() - t0;
    if (err) {
        pr_err("initramfs_bench: the unpacking failed, no figures\n");
        return err;
    }
    print_figure("unpack_to_rootfs", unpack_ticks, len);

    void* copy = vmalloc(len);
    if (!copy) {
        pr_err("initramfs_bench: no memory for the copy\n");
        return nullptr;
    }
    t0 = get_tb();
    memcpy(copy, buf, len);
    __asm__ __volatile__("" ::"r"(copy) : "memory");
    u64 copy_ticks = get_tb() - t0;
    vfree(copy);
    print_figure("memcpy", copy_ticks, len);
    return nullptr;
}

}  // namespace orvek
