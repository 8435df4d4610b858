// The root device and the root mount: the root options of the command line,
// finding the device, the mount loop over candidate file-system types with
// its read-only retry, and entering the mounted root. Also chooses what the
// initial root file system is made of.
#include "do_mounts.h"

#include <orvek/async.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/init.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kstrtox.h>
#include <orvek/ktime.h>
#include <orvek/mount.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/ramfs.h>
#include <orvek/sched.h>
#include <orvek/shmem_fs.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/timekeeping.h>

namespace orvek {

// Options on the boot command line fill the settings below, and prepare_namespace later acts on
// them: it waits for probing, turns the root name into root_dev_number, waits for the device if
// asked, and mounts it. mount_root picks the way to mount from that number, and do_mount_root
// makes each attempt on "/root", entering the new mount and recording its device number on
// success. prepare_namespace then moves that mount over "/" and makes it the root directory.
// Separately, init_rootfs settles whether the initial root file system is tmpfs or ramfs, and must
// run before rootfs_init_fs_context reads the flag.
dev_t root_dev_number;
bool rootfs_is_tmpfs;

// An empty string means no "root=" was given; init_rootfs and prepare_namespace test the first
// byte for this.
char root_name_setting[64];
// Zero means no wait, a negative value a wait without limit, a positive value the limit in
// milliseconds.
int root_wait_ms;
unsigned long root_delay_sec;
// Points at the option text itself, not at a copy, so that text must stay in place until the root
// is mounted. When null, mount_root_generic takes its list from list_bdev_fs_names.
const char* root_fs_types;
const char* root_mount_options;
// "ro" and "rw" change MS_RDONLY alone, so MS_SILENT stays set and the later of the two options
// wins.
int root_mount_flags = int(MS_RDONLY | MS_SILENT);
int mount_initrd_enabled = 1;

namespace {

// Read by nothing; kept for the "real-root-dev" control.
int real_root_dev;

constinit ctl_table kern_do_mounts_initrd_table[] = {
    {.procname = "real-root-dev", .data = &real_root_dev, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

__init int kernel_do_mounts_initrd_sysctls_init()
{
    register_sysctl_init("kernel", kern_do_mounts_initrd_table, "kern_do_mounts_initrd_table");
    return 0;
}

// ---- Options ----

__init int root_dev_setup(char* line)
{
    strscpy(root_name_setting, line, sizeof(root_name_setting));
    return 1;
}

__init int rootwait_setup(char* str)
{
    // Text left over after the bare word means another option. Were options matched by prefix,
    // "root=/dev/x" would reach the "ro" handler below with "ot=/dev/x" left, which is why these
    // handlers refuse with 0.
    if (*str)
        return 0;
    root_wait_ms = -1;
    return 1;
}

__init int rootwait_timeout_setup(char* str)
{
    int sec;
    // sec is read only once kstrtoint has succeeded and set it. A bad value still asks for
    // waiting, so it becomes a wait without limit.
    if (kstrtoint(str, 0, &sec) || sec < 0) {
        pr_warn("ignoring invalid rootwait value\n");
        root_wait_ms = -1;
        return 1;
    }
    // "rootwait=5" gives 5000. The largest number of seconds that fits is 2147483; for 2147484 the
    // builtin still stores the wrapped product, so -1 has to be written after it.
    if (__builtin_mul_overflow(sec, 1000, &root_wait_ms)) {
        pr_warn("ignoring excessive rootwait value\n");
        root_wait_ms = -1;
        return 1;
    }
    return 1;
}

__init int root_delay_setup(char* str)
{
    root_delay_sec = simple_strtoul(str, nullptr, 0);
    return 1;
}

__init int fs_names_setup(char* str)
{
    root_fs_types = str;
    return 1;
}

__init int root_data_setup(char* str)
{
    root_mount_options = str;
    return 1;
}

__init int readonly(char* str)
{
    if (*str)
        return 0;
    root_mount_flags |= int(MS_RDONLY);
    return 1;
}

__init int readwrite(char* str)
{
    if (*str)
        return 0;
    root_mount_flags &= ~int(MS_RDONLY);
    return 1;
}

__init int load_ramdisk(char*)
{
    pr_warn("ignoring the deprecated load_ramdisk= option\n");
    return 1;
}

__init int no_initrd(char*)
{
    mount_initrd_enabled = 0;
    return 1;
}

// ---- Steps ----

// The user form of a device number (see new_encode_dev).
__init int create_dev(const char* name, dev_t dev)
{
    // A node left under this name would make the mknod fail. The result is dropped because the
    // name may not exist yet.
    init_unlink(name);
    return init_mknod(name, S_IFBLK | 0600, new_encode_dev(dev));
}

}  // namespace

__init dev_t parse_root_device(const char* root_device_name)
{
    // Three letters decide: "mtd0" or "ubi0:rootfs" is not looked up as a block device, and
    // mount_root hands the name on unchanged.
    if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3) ||
        !strncmp(root_device_name, "fit", 3))
        return ROOT_DEV_GENERIC;
    if (!strcmp(root_device_name, "/dev/nfs"))
        return ROOT_DEV_NFS;
    if (!strcmp(root_device_name, "/dev/cifs"))
        return ROOT_DEV_CIFS;
    if (!strcmp(root_device_name, "/dev/ram"))
        return ROOT_DEV_RAM0;
    dev_t dev;
    int error = early_lookup_bdev(root_device_name, &dev);
    if (error) {
        // -EINVAL speaks of a malformed name, not of a device still to appear, so waiting could
        // not help. Other errors leave the wait on, and the 0 returned makes prepare_namespace
        // start it.
        if (error == -EINVAL && root_wait_ms) {
            pr_err("Disabling rootwait; root= is invalid.\n");
            root_wait_ms = 0;
        }
        return 0;
    }
    return dev;
}

__init void wait_for_root(const char* root_device_name)
{
    pr_info("Waiting for root device %s...\n", root_device_name);
    // Milliseconds become nanoseconds, widened first because 5000 ms is already 5000000000. With
    // -1 the end lies in the past, but the loop tests it only for a positive limit.
    ktime_t end = ktime_get_raw() + ktime_t(root_wait_ms) * 1000000;
    // While probing is unfinished the lookup is skipped, so a name is resolved only after
    // driver_probe_done reports true.
    while (!driver_probe_done() || early_lookup_bdev(root_device_name, &root_dev_number) < 0) {
        msleep(5);
        if (root_wait_ms > 0 && ktime_after(ktime_get_raw(), end))
            break;
    }
    async_synchronize_full();
}

namespace {

// The types that need no device, tried on the root name: 0 or the last
// error.
__init int mount_nodev_root(const char* root_device_name)
{
    auto* fs_names = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
    if (!fs_names)
        return -EINVAL;
    int err = -EINVAL;
    int num_fs = split_fs_names(fs_names, PAGE_SIZE);
    const char* fstype = fs_names;
    for (int i = 0; i < num_fs; i++, fstype += strlen(fstype) + 1) {
        if (!*fstype)
            continue;
        fs_type* fs = get_fs_type(fstype);
        if (!fs)
            continue;
        // err starts as -EINVAL, so a list of unknown or device-backed types alone returns failure
        // and mount_root goes on to the block device.
        if (!(fs->fs_flags & FS_REQUIRES_DEV))
            err = do_mount_root(root_device_name, fstype, root_mount_flags, root_mount_options);
        put_filesystem(fs);
        if (!err)
            break;
    }
    free_page(reinterpret_cast<unsigned long>(fs_names));
    return err;
}

__init void mount_block_root(const char* root_device_name)
{
    int err = create_dev("/dev/root", root_dev_number);
    if (err < 0)
        pr_emerg("Failed to create /dev/root: %d\n", err);
    mount_root_generic("/dev/root", root_device_name, root_mount_flags);
}

}  // namespace

__init int split_fs_names(char* page, size_t size)
{
    int count = 1;
    char* p = page;
    strscpy(p, root_fs_types, size);
    // p is already one past the character tested. "ext4,,xfs" becomes "ext4", "" and "xfs" with a
    // count of 3; an empty setting gives 1, a single empty name. Callers step by strlen + 1, so an
    // empty name advances them by one byte.
    while (*p++) {
        if (p[-1] == ',') {
            p[-1] = '\0';
            count++;
        }
    }
    return count;
}

__init int do_mount_root(const char* name, const char* fs, int flags, const void* data)
{
    char* data_page = nullptr;
    if (data) {
        data_page = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
        if (!data_page)
            return -ENOMEM;
        // Cut to the page, terminated.
        strscpy(data_page, static_cast<const char*>(data), PAGE_SIZE);
    }
    // Going through unsigned keeps a set top bit of flags from spreading into the upper half of
    // the long.
    int ret = init_mount(name, "/root", fs, static_cast<unsigned long>(unsigned(flags)), data_page);
    if (!ret) {
        init_chdir("/root");
        // The new superblock is found through the current directory, so the chdir must come first.
        // root_dev_number is written on success only; mount_root relies on this when it switches
        // on the number after a failed attempt.
        superblock* s = current->fs->pwd.dentry->d_sb;
        root_dev_number = s->s_dev;
        pr_info("VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
                sb_rdonly(s) ? " readonly" : "", MAJOR(root_dev_number), MINOR(root_dev_number));
    }
    if (data_page)
        free_page(reinterpret_cast<unsigned long>(data_page));
    return ret;
}

__init void mount_root_generic(const char* name, const char* pretty_name, int flags)
{
    char b[32];
    snprintf(b, sizeof(b), "unknown-block(%u,%u)", MAJOR(root_dev_number), MINOR(root_dev_number));
    auto* fs_names = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
    // Without a page for the type list there is nothing to try.
    if (!fs_names)
        panic("VFS: Unable to mount root fs on %s", b);
    int num_fs = root_fs_types ? split_fs_names(fs_names, PAGE_SIZE) : list_bdev_fs_names(fs_names, PAGE_SIZE);
    // At most two passes: with "rw" the types are tried writable, then once more with SB_RDONLY
    // added. Flags that are read-only from the start end after one pass.
    for (;;) {
        const char* p = fs_names;
        for (int i = 0; i < num_fs; i++, p += strlen(p) + 1) {
            if (!*p)
                continue;
            int err = do_mount_root(name, p, flags, root_mount_options);
            if (err == 0) {
                free_page(reinterpret_cast<unsigned long>(fs_names));
                return;
            }
            // These two errors let the next type have its turn, and they also lead to the
            // read-only pass.
            if (err == -EACCES || err == -EINVAL)
                continue;
            // A type that fails for another reason means the device itself
            // is wrong: say what exists and stop.
            printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", pretty_name, b, err);
            printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
            printk_all_partitions();
            // The page still holds the names from "rootfstype=" here; it is refilled so that the
            // message shows what the kernel offers instead. The panic below ends the loop, so
            // overwriting the list and p is harmless.
            if (root_fs_types)
                num_fs = list_bdev_fs_names(fs_names, PAGE_SIZE);
            if (!num_fs) {
                pr_err("Can't find any bdev filesystem to be used for mount!\n");
            } else {
                pr_err("List of all bdev filesystems:\n");
                p = fs_names;
                for (int j = 0; j < num_fs; j++, p += strlen(p) + 1)
                    pr_err(" %s", p);
                pr_err("\n");
            }
            panic("VFS: Unable to mount root fs on %s", b);
        }
        if (flags & int(SB_RDONLY))
            break;
        flags |= int(SB_RDONLY);
    }
    printk("List of all partitions:\n");
    printk_all_partitions();
    printk("No filesystem could mount root, tried: ");
    // Only the types tried are named: empty names of the list were skipped.
    const char* p = fs_names;
    for (int i = 0; i < num_fs; i++, p += strlen(p) + 1)
        if (*p)
            printk(KERN_CONT " %s", p);
    printk(KERN_CONT "\n");
    panic("VFS: Unable to mount root fs on %s", b);
}

__init void mount_root(const char* root_name)
{
    // This volume is tried first whatever "root=" says, and root_mount_flags plays no part:
    // writable first, read-only after -EACCES.
    int err = do_mount_root("ubi0:rootfs", "ubifs", int(MS_SILENT), root_mount_options);
    if (err == -EACCES)
        err = do_mount_root("ubi0:rootfs", "ubifs", int(MS_SILENT | MS_RDONLY), root_mount_options);
    if (!err)
        return;
    switch (root_dev_number) {
    case ROOT_DEV_NFS:
    case ROOT_DEV_CIFS:
        return;
    case ROOT_DEV_GENERIC:
        mount_root_generic(root_name, root_name, root_mount_flags);
        return;
    case 0:
        // No device was found, yet a listed type may need none. If none of those mounts, the block
        // path runs with number 0 and ends in the panic of mount_root_generic unless a type
        // mounts.
        if (root_fs_types && mount_nodev_root(root_name) == 0)
            return;
        [[fallthrough]];
    default:
        mount_block_root(root_name);
        return;
    }
}

__init bool initrd_load(const char*)
{
    if (mount_initrd_enabled)
        create_dev("/dev/ram", ROOT_DEV_RAM0);
    init_unlink("/initrd.image");
    return false;
}

__init void prepare_namespace()
{
    if (root_delay_sec) {
        pr_info("Waiting %d sec before mounting root device...\n", int(root_delay_sec));
        ssleep(unsigned(root_delay_sec));
    }
    // Devices found by probing must be there before the name is looked up, or the lookup below
    // could miss them.
    wait_for_device_probe();
    if (root_name_setting[0])
        root_dev_number = parse_root_device(root_name_setting);
    initrd_load(root_name_setting);
    if (root_wait_ms && !root_dev_number)
        wait_for_root(root_name_setting);
    mount_root(root_name_setting);
    // do_mount_root has left the current directory in the new mount, so "." names it here. The
    // move comes before the chroot, which then makes the same directory the root.
    init_mount(".", "/", nullptr, MS_MOVE, nullptr);
    init_chroot(".");
}

// ---- The initial root file system ----

__init void init_rootfs()
{
    // "root=/dev/vda1" alone gives ramfs, as does "rootfstype=ext4"; neither option, or
    // "rootfstype=ext4,tmpfs", gives tmpfs. The test is for a substring anywhere in the list.
    if ((!root_name_setting[0] && !root_fs_types) || (root_fs_types && strstr(root_fs_types, "tmpfs")))
        rootfs_is_tmpfs = true;
}

namespace {

int rootfs_init_fs_context(fs_context* fc)
{
    if (rootfs_is_tmpfs)
        return shmem_init_fs_context(fc);
    return ramfs_init_fs_context(fc);
}

// A ramfs root keeps its options beside the pinned entries.
void rootfs_kill_sb(superblock* sb)
{
    // The magic number tells what this superblock really is, so the teardown matches the context
    // that built it.
    if (sb->s_magic == RAMFS_MAGIC)
        ramfs_kill_sb(sb);
    else
        kill_litter_super(sb);
}

}  // namespace

fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_init_fs_context,
    .kill_sb = rootfs_kill_sb,
};

__setup("root=", root_dev_setup);
__setup("rootwait", rootwait_setup);
__setup("rootwait=", rootwait_timeout_setup);
__setup("rootdelay=", root_delay_setup);
__setup("rootfstype=", fs_names_setup);
__setup("rootflags=", root_data_setup);
__setup("ro", readonly);
__setup("rw", readwrite);
__setup("load_ramdisk=", load_ramdisk);
__setup("noinitrd", no_initrd);
late_initcall(kernel_do_mounts_initrd_sysctls_init);

}  // namespace orvek
