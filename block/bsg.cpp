// Block SCSI-generic nodes: the class "bsg", its character-device region,
// and the node operations. Each node serves one request queue and passes
// request headers to the hook its owner registered; the ioctls besides
// SG_IO report or store the node's settings as the SCSI-generic interface
// defines them.
#include <orvek/blkdev.h>
#include <orvek/bsg.h>
#include <orvek/cdev.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kdev_t.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/sysfs.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// Gives a request queue a character device through which user space can send sg_io_v4 headers.
// bsg_init registers the class and reserves the device numbers, and must have run before
// bsg_register_queue builds a node from bsg_major and a free minor. An ioctl finds its bsg_device
// through the inode's cdev; SG_IO copies the header in, settles a timeout, calls the owner's
// sg_io_fn and copies the header back. The embedded device's reference count governs the node's
// lifetime, and its release returns the minor.
constexpr unsigned BSG_MAX_DEVS = 1u << 20;
constexpr int BSG_DEFAULT_CMDS = 64;
constexpr int SG_VERSION_NUM = 30527;  // 3.5.27
constexpr unsigned BSG_DEFAULT_TIMEOUT = 60 * HZ;
constexpr unsigned BSG_MIN_TIMEOUT = 7 * HZ;

DEFINE_IDA(bsg_minor_ida);
unsigned bsg_major;

// The node appears in a subdirectory: a device named "sda" becomes bsg/sda. The string is freshly
// allocated for the caller to free.
char* bsg_devnode(const device* dev, umode_t*) { return kasprintf(GFP_KERNEL, "bsg/%s", dev_name(dev)); }

const device_class bsg_class = {
    .name = "bsg",
    .devnode = bsg_devnode,
};

bsg_device* to_bsg_device(inode* ino) { return container_of(ino->i_cdev, bsg_device, cdev); }

// Each open file holds a queue reference, given back in bsg_release; a queue that can no longer be
// referenced refuses the open.
int bsg_open(inode* ino, file*)
{
    if (!blk_get_queue(to_bsg_device(ino)->queue))
        return -ENXIO;
    return 0;
}

int bsg_release(inode* ino, file*)
{
    blk_put_queue(to_bsg_device(ino)->queue);
    return 0;
}

// The largest transfer the queue takes, in bytes.
unsigned bsg_queue_max_bytes(const request_queue* q)
{
    // The cap keeps the byte count within a signed int, which SG_GET_RESERVED_SIZE returns:
    // 0x3fffff sectors are 2147483136 bytes, while one sector more would give 2^31.
    unsigned sectors = q->limits.max_sectors < 0x3fffffu ? q->limits.max_sectors : 0x3fffffu;
    return sectors << 9;
}

int bsg_get_command_q(bsg_device* bd, int __user* uarg) { return put_user(READ_ONCE(bd->max_queue), uarg); }

// The value is stored and reported back, but SG_IO does not consult it. No lock is taken, hence
// the WRITE_ONCE paired with the READ_ONCE in the getter.
int bsg_set_command_q(bsg_device* bd, int __user* uarg)
{
    int max_queue;
    if (get_user(max_queue, uarg))
        return -EFAULT;
    if (max_queue < 1)
        return -EINVAL;
    WRITE_ONCE(bd->max_queue, max_queue);
    return 0;
}

int bsg_sg_io(bsg_device* bd, bool open_for_write, void __user* uarg)
{
    sg_io_v4 hdr;
    if (copy_from_user(&hdr, uarg, sizeof(hdr)))
        return -EFAULT;
    if (hdr.guard != 'Q')
        return -EINVAL;
    // The header's milliseconds win, then the node's own timeout, then 60 seconds; whatever was
    // chosen is raised to at least 7 seconds. A header asking for 1000 ms therefore waits 7
    // seconds, and one asking for 0 on a fresh node waits 60.
    unsigned timeout = unsigned(msecs_to_jiffies(hdr.timeout));
    if (!timeout)
        timeout = bd->timeout;
    if (!timeout)
        timeout = BSG_DEFAULT_TIMEOUT;
    if (timeout < BSG_MIN_TIMEOUT)
        timeout = BSG_MIN_TIMEOUT;
    int ret = bd->sg_io_fn(bd->queue, &hdr, open_for_write, timeout);
    // The header goes back to the user only on success; after an error the caller's copy keeps its
    // old contents.
    if (!ret && copy_to_user(uarg, &hdr, sizeof(hdr)))
        return -EFAULT;
    return ret;
}

long bsg_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    bsg_device* bd = to_bsg_device(file_inode(f));
    request_queue* q = bd->queue;
    void __user* uarg = reinterpret_cast<void __user*>(arg);
    int __user* intp = static_cast<int __user*>(uarg);
    int val;
    switch (cmd) {
    case SG_GET_COMMAND_Q:
        return bsg_get_command_q(bd, intp);
    case SG_SET_COMMAND_Q:
        return bsg_set_command_q(bd, intp);
    case SG_GET_VERSION_NUM:
        return put_user(SG_VERSION_NUM, intp);
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return put_user(0, intp);
    case SG_SET_TIMEOUT:
        if (get_user(val, intp))
            return -EFAULT;
        // User space counts in clock ticks, the node in jiffies. Storing 0 makes SG_IO fall back
        // to the default again.
        bd->timeout = unsigned(clock_t_to_jiffies(static_cast<unsigned long>(val)));
        return 0;
    case SG_GET_TIMEOUT:
        // The timeout is the ioctl's return value, not written through the argument; it is 0 until
        // one has been set.
        return long(jiffies_to_clock_t(bd->timeout));
    case SG_GET_RESERVED_SIZE: {
        // Limited again on reading, because the stored size starts at S32_MAX and the queue's
        // limit may have changed since it was set.
        unsigned size = bd->reserved_size < bsg_queue_max_bytes(q) ? bd->reserved_size : bsg_queue_max_bytes(q);
        return put_user(int(size), intp);
    }
    case SG_SET_RESERVED_SIZE:
        if (get_user(val, intp))
            return -EFAULT;
        if (val < 0)
            return -EINVAL;
        bd->reserved_size = unsigned(val) < bsg_queue_max_bytes(q) ? unsigned(val) : bsg_queue_max_bytes(q);
        return 0;
    case SG_EMULATED_HOST:
        return put_user(1, intp);
    case SG_IO:
        return bsg_sg_io(bd, (f->f_mode & FMODE_WRITE) != 0, uarg);
    case SCSI_IOCTL_SEND_COMMAND:
        pr_warn_ratelimited("%s: calling unsupported SCSI_IOCTL_SEND_COMMAND\n", current->comm);
        return -EINVAL;
    default:
        return -ENOTTY;
    }
}

const file_operations bsg_fops = {
    .unlocked_ioctl = bsg_ioctl,
    .open = bsg_open,
    .release = bsg_release,
    .llseek = default_llseek,
};

// Runs when the last device reference goes. The minor is freed only here, so its number cannot be
// given to another node while this one still exists.
void bsg_device_release(device* dev)
{
    bsg_device* bd = container_of(dev, bsg_device, dev);
    ida_free(&bsg_minor_ida, MINOR(bd->dev.devt));
    kfree(bd);
}

}  // namespace

// Returns the node or an error pointer. Until device_initialize a failure frees the record
// directly; afterwards it must go through put_device, whose release frees both the minor and the
// record.
bsg_device* bsg_register_queue(request_queue* q, device* parent, const char* name, bsg_sg_io_fn sg_io_fn)
{
    auto* bd = static_cast<bsg_device*>(kzalloc(sizeof(bsg_device), GFP_KERNEL));
    if (!bd)
        return ERR_PTR<bsg_device>(-ENOMEM);
    bd->max_queue = BSG_DEFAULT_CMDS;
    bd->reserved_size = unsigned(S32_MAX);
    bd->queue = q;
    bd->sg_io_fn = sg_io_fn;
    // The upper bound is inclusive, so minors run from 0 to 1048575.
    int ret = ida_alloc_max(&bsg_minor_ida, BSG_MAX_DEVS - 1, GFP_KERNEL);
    if (ret < 0) {
        if (ret == -ENOSPC)
            dev_err(parent, "bsg: too many bsg devices\n");
        kfree(bd);
        return ERR_PTR<bsg_device>(ret);
    }
    bd->dev.devt = MKDEV(bsg_major, unsigned(ret));
    bd->dev.cls = &bsg_class;
    bd->dev.parent = parent;
    bd->dev.release = bsg_device_release;
    // The result is checked only after device_initialize, so that a naming failure can be cleaned
    // up with put_device like the later ones.
    ret = dev_set_name(&bd->dev, "%s", name);
    device_initialize(&bd->dev);
    if (ret) {
        put_device(&bd->dev);
        return ERR_PTR<bsg_device>(ret);
    }
    cdev_init(&bd->cdev, &bsg_fops);
    ret = cdev_device_add(&bd->cdev, &bd->dev);
    if (ret) {
        put_device(&bd->dev);
        return ERR_PTR<bsg_device>(ret);
    }
    // The link is made only for a queue with a disk whose queue directory is already in sysfs;
    // bsg_unregister_queue tests the same condition before removing it.
    if (q->disk && kobject_in_sysfs(&q->disk->queue_kobj)) {
        ret = sysfs_create_link(&q->disk->queue_kobj, &bd->dev.kobj, "bsg");
        if (ret) {
            cdev_device_del(&bd->cdev, &bd->dev);
            put_device(&bd->dev);
            return ERR_PTR<bsg_device>(ret);
        }
    }
    return bd;
}

// Undoes registration in reverse. The final put may free bd, so the caller must not use it
// afterwards.
void bsg_unregister_queue(bsg_device* bd)
{
    request_queue* q = bd->queue;
    if (q->disk && kobject_in_sysfs(&q->disk->queue_kobj))
        sysfs_remove_link(&q->disk->queue_kobj, "bsg");
    cdev_device_del(&bd->cdev, &bd->dev);
    put_device(&bd->dev);
}

namespace {

int bsg_init()
{
    int ret = class_register(&bsg_class);
    if (ret)
        return ret;
    dev_t devid;
    ret = alloc_chrdev_region(&devid, 0, BSG_MAX_DEVS, "bsg");
    if (ret) {
        class_unregister(&bsg_class);
        return ret;
    }
    // Only the major is kept; each node combines it with its own minor.
    bsg_major = MAJOR(devid);
    pr_info("Block layer SCSI generic (bsg) driver version 0.4 loaded (major %d)\n", int(bsg_major));
    return 0;
}

}  // namespace

device_initcall(bsg_init);

}  // namespace orvek
