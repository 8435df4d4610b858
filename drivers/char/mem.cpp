// The memory devices of major 1: the sink "null", the zero source "zero",
// the always-full "full", the I/O-port window "port", and the slots of the
// random devices and of the kernel log. One open for the whole major picks
// the minor's operations from mem_device_table.
#include <orvek/arch/atomic.h>
#include <orvek/arch/io.h>
#include <orvek/capability.h>
#include <orvek/cdev.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/shmem_fs.h>
#include <orvek/signal.h>
#include <orvek/splice.h>
#include <orvek/syslog.h>
#include <orvek/tty.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>
#include <orvek/wait.h>

#include "mem.h"

namespace orvek {

namespace {

// ---- null ----

ssize_t read_null(file*, char __user*, size_t, loff_t*) { return 0; }
ssize_t write_null(file*, const char __user*, size_t count, loff_t*) { return ssize_t(count); }
ssize_t read_iter_null(kiocb*, iov_iter*) { return 0; }

ssize_t write_iter_null(kiocb*, iov_iter* from)
{
    size_t count = iov_iter_count(from);
    iov_iter_advance(from, count);
    return ssize_t(count);
}

// Every request leaves the position at 0.
loff_t null_lseek(file* f, loff_t, int) { return f->f_pos = 0; }

// A command queued on the sink succeeds at once, doing nothing.
int uring_cmd_null(io_uring_cmd*, unsigned int) { return 0; }

// ---- zero and full ----

bool zero_should_yield() { return test_tsk_need_resched(current); }

ssize_t read_iter_zero(kiocb* iocb, iov_iter* iter)
{
    size_t written = 0;
    while (iov_iter_count(iter)) {
        size_t chunk = min<size_t>(iov_iter_count(iter), PAGE_SIZE);
        size_t n = iov_iter_zero(chunk, iter);
        if (!n && iov_iter_count(iter))
            return written ? ssize_t(written) : -EFAULT;
        written += n;
        if (signal_pending(current))
            return written ? ssize_t(written) : -ERESTARTSYS;
        if (!zero_should_yield())
            continue;
        if (iocb->ki_flags & IOCB_NOWAIT)
            return written ? ssize_t(written) : -EAGAIN;
        cond_resched();
    }
    return ssize_t(written);
}

ssize_t read_zero(file*, char __user* buf, size_t count, loff_t*)
{
    size_t cleared = 0;
    while (count) {
        size_t chunk = min<size_t>(count, PAGE_SIZE);
        size_t left = clear_user(buf + cleared, chunk);
        if (left) {
            cleared += chunk - left;
            if (!cleared)
                return -EFAULT;
            break;
        }
        cleared += chunk;
        count -= chunk;
        // A huge read neither holds off signals nor the processor.
        if (signal_pending(current))
            break;
        cond_resched();
    }
    return ssize_t(cleared);
}

// A shared mapping is shared anonymous tmpfs memory; a private one is plain
// anonymous memory.
int mmap_zero(file*, vm_area_struct* vma)
{
    if (vma->vm_flags & VM_SHARED)
        return shmem_zero_setup(vma);
    vma->vm_ops = nullptr;
    return 0;
}

unsigned long get_unmapped_area_zero(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags)
{
    if (flags & MAP_SHARED)
        return shmem_get_unmapped_area(nullptr, addr, len, 0, flags);
    return current->mm->get_area(f, addr, len, pgoff, flags);
}

ssize_t write_full(file*, const char __user*, size_t, loff_t*) { return -ENOSPC; }

// ---- port ----

constexpr unsigned long IO_PORT_SPACE = 65536;

int open_port(inode*, file*) { return capable(CAP_SYS_RAWIO) ? 0 : -EPERM; }

// The 64 KiB of port space from the position up; a port that does not
// answer reads as 0xff.
ssize_t read_port(file*, char __user* buf, size_t count, loff_t* ppos)
{
    if (!access_ok(buf, count))
        return -EFAULT;
    // The whole 64-bit position: one above the port space reads nothing,
    // even when its low word would name a port.
    u64 port = u64(*ppos);
    char __user* to = buf;
    while (count-- > 0 && port < IO_PORT_SPACE) {
        u8 c;
        if (!arch_port_read8(static_cast<unsigned long>(port), &c))
            c = 0xff;
        if (put_user(c, reinterpret_cast<u8 __user*>(to)))
            return -EFAULT;
        ++port;
        ++to;
    }
    *ppos = loff_t(port);
    return to - buf;
}

// A port that does not answer is skipped; a user fault after the first byte
// ends the write with what was written.
ssize_t write_port(file*, const char __user* buf, size_t count, loff_t* ppos)
{
    if (!access_ok(buf, count))
        return -EFAULT;
    u64 port = u64(*ppos);
    const char __user* from = buf;
    while (count-- > 0 && port < IO_PORT_SPACE) {
        u8 c;
        if (get_user(c, reinterpret_cast<const u8 __user*>(from))) {
            if (from > buf)
                break;
            return -EFAULT;
        }
        arch_port_write8(static_cast<unsigned long>(port), c);
        ++port;
        ++from;
    }
    *ppos = loff_t(port);
    return from - buf;
}

// SEEK_SET and SEEK_CUR only; a position that would read as an error
// number is refused.
loff_t memory_lseek(file* f, loff_t offset, int whence)
{
    inode* ino = file_inode(f);
    inode_lock(ino);
    loff_t ret;
    switch (whence) {
    case SEEK_CUR:
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (u64(offset) >= u64(-MAX_ERRNO)) {
            ret = -EOVERFLOW;
            break;
        }
        f->f_pos = offset;
        ret = f->f_pos;
        // A high port position must not read as an error on the way out.
        fetch_or(&current->ti.flags, TIF_NOERROR);
        break;
    default:
        ret = -EINVAL;
    }
    inode_unlock(ino);
    return ret;
}

// Pipe data written to /dev/null is consumed whole.
int pipe_to_null(pipe_info*, pipe_buf*, splice_transfer* sd) { return int(sd->len); }

ssize_t splice_write_null(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags)
{
    return splice_from_pipe(pipe, out, ppos, len, flags, pipe_to_null);
}

// ---- the major ----

const file_operations null_fops = {
    .llseek = null_lseek,
    .read = read_null,
    .write = write_null,
    .read_iter = read_iter_null,
    .write_iter = write_iter_null,
    .splice_write = splice_write_null,
    .uring_cmd = uring_cmd_null,
};

const file_operations zero_fops = {
    .mmap = mmap_zero,
    .get_unmapped_area = get_unmapped_area_zero,
    .llseek = null_lseek,
    .read = read_zero,
    .write = write_null,
    .read_iter = read_iter_zero,
    .write_iter = write_iter_null,
};

const file_operations full_fops = {
    .llseek = null_lseek,
    .write = write_full,
    .read_iter = read_iter_zero,
};

const file_operations port_fops = {
    .open = open_port,
    .llseek = memory_lseek,
    .read = read_port,
    .write = write_port,
};

struct memdev {
    const char* name;
    const file_operations* fops;
    unsigned fmode;  // added to the file's mode at open
    umode_t mode;    // of the device node; 0: the default
};

constexpr memdev mem_device_table[MEM_MINORS] = {
    {},
    {},
    {},
    {"null", &null_fops, FMODE_NOWAIT, 0666},
    {"port", &port_fops, 0, 0},
    {"zero", &zero_fops, FMODE_NOWAIT, 0666},
    {},
    {"full", &full_fops, 0, 0666},
    {"random", &random_fops, FMODE_NOWAIT, 0666},
    {"urandom", &urandom_fops, FMODE_NOWAIT, 0666},
    {},
    {"kmsg", &kmsg_fops, 0, 0644},
};

const file_operations memory_fops = {
    .open = memory_open,
    .llseek = noop_llseek,
};

char* mem_devnode(const device* dev, umode_t* mode)
{
    unsigned minor = MINOR(dev->devt);
    if (mode && minor < MEM_MINORS && mem_device_table[minor].mode)
        *mode = mem_device_table[minor].mode;
    return nullptr;
}

const device_class mem_class = {
    .name = "mem",
    .devnode = mem_devnode,
};

}  // namespace

int memory_open(inode* ino, file* filp)
{
    unsigned minor = MINOR(ino->i_rdev);
    if (minor >= MEM_MINORS)
        return -ENXIO;
    const memdev& dev = mem_device_table[minor];
    if (!dev.fops)
        return -ENXIO;
    filp->f_op = dev.fops;
    filp->f_mode |= dev.fmode;
    if (dev.fops->open)
        return dev.fops->open(ino, filp);
    return 0;
}

int chr_dev_init()
{
    if (__register_chrdev(MEM_MAJOR, 0, 256, "mem", &memory_fops))
        printk("unable to get major %d for memory devs\n", MEM_MAJOR);
    int retval = class_register(&mem_class);
    if (retval)
        return retval;
    for (unsigned minor = 1; minor < MEM_MINORS; ++minor) {
        if (!mem_device_table[minor].name)
            continue;
        device_create(&mem_class, nullptr, MKDEV(MEM_MAJOR, minor), nullptr, "%s", mem_device_table[minor].name);
    }
    return tty_init();
}
fs_initcall(chr_dev_init);

}  // namespace orvek
