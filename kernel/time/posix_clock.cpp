// Dynamic POSIX clocks: the character-device operations of a published
// hardware clock, and the clock operations reached through the descriptor
// of an open clock device. Every operation holds the clock's rwsem for
// reading; unregistration takes it for writing to mark the clock a zombie,
// so once it returns no operation is inside the driver.
#include <orvek/cdev.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/posix-clock.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/timex.h>

#include "posix_timers.h"

namespace orvek {

namespace {

constexpr __poll_t EPOLLERR_MASK = 0x8;

// A non-null result comes back with the clock's rwsem held for reading, and the caller must end
// with put_posix_clock. A null result holds nothing, whether the file has no context or the clock
// is a zombie.
posix_clock_context* get_posix_clock(file* fp)
{
    auto* pccontext = static_cast<posix_clock_context*>(fp->private_data);
    if (!pccontext)
        return nullptr;
    down_read(&pccontext->clk->rwsem);
    // The flag is tested only once the lock is held. Unregistration sets it under the write lock,
    // so a clock found alive here stays alive until the reader lets go.
    if (!pccontext->clk->zombie)
        return pccontext;
    up_read(&pccontext->clk->rwsem);
    return nullptr;
}

void put_posix_clock(posix_clock* clk) { up_read(&clk->rwsem); }

const file_operations posix_clock_file_operations = {
    .poll = posix_clock_poll,
    .unlocked_ioctl = posix_clock_ioctl,
    .open = posix_clock_open,
    .release = posix_clock_release,
    .read = posix_clock_read,
};

// The clock behind a descriptor id, with its file and the rwsem held for
// reading.
struct posix_clock_desc {
    file* fp;
    posix_clock* clk;
};

// Success leaves a file reference and the read lock held, both given back by put_clock_desc. Each
// failure path drops what it took, so callers just return the error: -EINVAL when the id names no
// clock file, -ENODEV when the clock is gone.
int get_clock_desc(int id, posix_clock_desc* cd)
{
    file* fp = fget(unsigned(clockid_to_fd(id)));
    if (!fp)
        return -EINVAL;
    // Any descriptor can be passed in, and private_data has a different type in other drivers'
    // files. The open handler identifies a file of this kind before the cast in get_posix_clock.
    if (fp->f_op->open != posix_clock_open || !fp->private_data) {
        fput(fp);
        return -EINVAL;
    }
    posix_clock_context* pccontext = get_posix_clock(fp);
    if (!pccontext) {
        fput(fp);
        return -ENODEV;
    }
    cd->fp = fp;
    cd->clk = pccontext->clk;
    return 0;
}

// The lock goes first: dropping the last file reference leads to posix_clock_release, which gives
// up the device reference taken at open, and the rwsem lies inside the clock.
void put_clock_desc(posix_clock_desc* cd)
{
    put_posix_clock(cd->clk);
    fput(cd->fp);
}

// The access check precedes the handler check, so a change through a read-only descriptor gives
// -EACCES even if the driver has no clock_adjtime.
int pc_clock_adjtime(int id, timex* tx)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    // A read-only query is allowed on a read-only descriptor.
    if (tx->modes && !(cd.fp->f_mode & FMODE_WRITE))
        err = -EACCES;
    else if (cd.clk->ops.clock_adjtime)
        err = cd.clk->ops.clock_adjtime(cd.clk, tx);
    else
        err = -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_gettime(int id, timespec64* ts)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_gettime ? cd.clk->ops.clock_gettime(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

int pc_clock_getres(int id, timespec64* ts)
{
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    err = cd.clk->ops.clock_getres ? cd.clk->ops.clock_getres(cd.clk, ts) : -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

// Setting always needs a writable descriptor. The time is checked before the lookup, while there
// is nothing to release yet.
int pc_clock_settime(int id, const timespec64* ts)
{
    if (!timespec64_valid_strict(ts))
        return -EINVAL;
    posix_clock_desc cd;
    int err = get_clock_desc(id, &cd);
    if (err)
        return err;
    if (!(cd.fp->f_mode & FMODE_WRITE))
        err = -EACCES;
    else if (cd.clk->ops.clock_settime)
        err = cd.clk->ops.clock_settime(cd.clk, ts);
    else
        err = -EOPNOTSUPP;
    put_clock_desc(&cd);
    return err;
}

}  // namespace

const k_clock clock_posix_dynamic = {
    .clock_getres = pc_clock_getres,
    .clock_set = pc_clock_settime,
    .clock_get_timespec = pc_clock_gettime,
    .clock_adj = pc_clock_adjtime,
};

// The driver's read runs under the read lock, so a read that sleeps there holds up
// posix_clock_unregister until it returns.
ssize_t posix_clock_read(file* fp, char __user* buf, size_t count, loff_t*)
{
    posix_clock_context* pccontext = get_posix_clock(fp);
    if (!pccontext)
        return -ENODEV;
    posix_clock* clk = pccontext->clk;
    ssize_t err = clk->ops.read ? clk->ops.read(pccontext, fp->f_flags, buf, count) : -EINVAL;
    put_posix_clock(clk);
    return err;
}

// The result is an event mask, so a vanished clock shows up as an error event instead of a
// negative code. Without a driver handler no event is reported.
__poll_t posix_clock_poll(file* fp, poll_table_struct* wait)
{
    posix_clock_context* pccontext = get_posix_clock(fp);
    if (!pccontext)
        return EPOLLERR_MASK;
    posix_clock* clk = pccontext->clk;
    __poll_t result = clk->ops.poll ? clk->ops.poll(pccontext, fp, wait) : 0;
    put_posix_clock(clk);
    return result;
}

long posix_clock_ioctl(file* fp, unsigned int cmd, unsigned long arg)
{
    posix_clock_context* pccontext = get_posix_clock(fp);
    if (!pccontext)
        return -ENODEV;
    posix_clock* clk = pccontext->clk;
    long err = clk->ops.ioctl ? clk->ops.ioctl(pccontext, cmd, arg) : -ENOTTY;
    put_posix_clock(clk);
    return err;
}

int posix_clock_open(inode* inode, file* fp)
{
    posix_clock* clk = container_of(inode->i_cdev, posix_clock, cdev);
    rwsem_read_guard guard(&clk->rwsem);
    int err;
    // An open can already be under way when the device is removed; testing under the lock turns it
    // away.
    if (clk->zombie) {
        err = -ENODEV;
    } else {
        auto* pccontext = static_cast<posix_clock_context*>(kzalloc(sizeof(posix_clock_context), GFP_KERNEL));
        if (!pccontext) {
            err = -ENOMEM;
        } else {
            pccontext->clk = clk;
            pccontext->fp = fp;
            // The driver can refuse before the context is attached to the file or the device
            // reference is taken, so kfree is the only undo needed.
            err = clk->ops.open ? clk->ops.open(pccontext, fp->f_mode) : 0;
            if (err) {
                kfree(pccontext);
            } else {
                fp->private_data = pccontext;
                get_device(clk->dev);
            }
        }
    }
    return err;
}

int posix_clock_release(inode*, file* fp)
{
    auto* pccontext = static_cast<posix_clock_context*>(fp->private_data);
    if (!pccontext)
        return -ENODEV;
    posix_clock* clk = pccontext->clk;
    // Also for a zombie: the file goes away whatever the clock's state.
    int err = clk->ops.release ? clk->ops.release(pccontext) : 0;
    // Balances get_device in posix_clock_open. This may be the last reference, so clk is not
    // touched afterwards.
    put_device(clk->dev);
    kfree(pccontext);
    fp->private_data = nullptr;
    return err;
}

int posix_clock_register(posix_clock* clk, device* dev)
{
    __init_rwsem(&clk->rwsem, "&clk->rwsem", nullptr);
    cdev_init(&clk->cdev, &posix_clock_file_operations);
    int err = cdev_device_add(&clk->cdev, dev);
    if (err) {
        pr_err("%s unable to add device %d:%d\n", dev_name(dev), int(MAJOR(dev->devt)), int(MINOR(dev->devt)));
        return err;
    }
    clk->cdev.owner = clk->ops.owner;
    clk->dev = dev;
    return 0;
}

// Removing the device comes first to stop new lookups; the write lock then waits for running
// operations to finish. Files still open afterwards get -ENODEV from their operations. Calling
// this from inside a driver operation would deadlock, as that operation holds the lock for
// reading.
void posix_clock_unregister(posix_clock* clk)
{
    cdev_device_del(&clk->cdev, clk->dev);
    {
        rwsem_write_guard guard(&clk->rwsem);
        clk->zombie = true;
    }
    // Open files hold their own references, so the device remains until the last of them is
    // released.
    put_device(clk->dev);
}

EXPORT_SYMBOL(posix_clock_register);
EXPORT_SYMBOL(posix_clock_unregister);

}  // namespace orvek
