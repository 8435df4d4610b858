// File helpers of simple file systems: bounded copies between a buffer and
// the caller, one-shot transaction files, numeric attribute files, the
// default attribute change, the inode change counter and the end of a
// direct write that fell back to buffered writing.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/kstrtox.h>
#include <orvek/libfs.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>

#include "internal.h"

namespace orvek {

// ---- Bounded buffer copies ----------------------------------------------------

ssize_t simple_read_from_buffer(void __user* to, size_t count, loff_t* ppos, const void* from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available || !count)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    size_t left = copy_to_user(to, static_cast<const char*>(from) + pos, count);
    if (left == count)
        return -EFAULT;
    count -= left;
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

ssize_t simple_write_to_buffer(void* to, size_t available, loff_t* ppos, const void __user* from, size_t count)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available || !count)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    size_t left = copy_from_user(static_cast<char*>(to) + pos, from, count);
    if (left == count)
        return -EFAULT;
    count -= left;
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from, size_t available)
{
    loff_t pos = *ppos;
    if (pos < 0)
        return -EINVAL;
    if (u64(pos) >= available)
        return 0;
    if (count > available - size_t(pos))
        count = available - size_t(pos);
    memcpy(to, static_cast<const char*>(from) + pos, count);
    *ppos = pos + loff_t(count);
    return ssize_t(count);
}

// ---- Transaction files --------------------------------------------------------

namespace {

constinit spinlock_t simple_transaction_lock = {};

}  // namespace

char* simple_transaction_get(file* f, const char __user* buf, size_t size)
{
    if (size > SIMPLE_TRANSACTION_LIMIT - 1)
        return ERR_PTR<char>(-EFBIG);
    auto* ar = reinterpret_cast<simple_transaction_argresp*>(get_zeroed_page(GFP_KERNEL));
    if (!ar)
        return ERR_PTR<char>(-ENOMEM);
    {
        spin_guard lock(&simple_transaction_lock);
        // Only one request per open file: the first writer's page stays.
        if (f->private_data) {
            free_page(reinterpret_cast<unsigned long>(ar));
            return ERR_PTR<char>(-EBUSY);
        }
        f->private_data = ar;
    }
    if (copy_from_user(ar->data, buf, size))
        return ERR_PTR<char>(-EFAULT);
    return ar->data;
}

void simple_transaction_set(file* f, size_t n)
{
    auto* ar = static_cast<simple_transaction_argresp*>(f->private_data);
    BUG_ON(n > SIMPLE_TRANSACTION_LIMIT);
    // The response is published only once its length is in place.
    barrier();
    ar->size = u32(n);
}

ssize_t simple_transaction_read(file* f, char __user* buf, size_t size, loff_t* pos)
{
    auto* ar = static_cast<simple_transaction_argresp*>(f->private_data);
    if (!ar)
        return 0;
    return simple_read_from_buffer(buf, size, pos, ar->data, ar->size);
}

int simple_transaction_release(inode*, file* f)
{
    free_page(reinterpret_cast<unsigned long>(f->private_data));
    return 0;
}

// ---- Numeric attribute files --------------------------------------------------

struct simple_attr {
    int (*get)(void*, u64*);
    int (*set)(void*, u64);
    char get_buf[24];  // the formatted value of the last read; under mutex
    char set_buf[24];  // the text of the last write; under mutex
    void* data;        // set at open
    const char* fmt;   // set at open
    struct mutex mutex;  // guards get_buf and set_buf, and serialises get and set
};

int simple_attr_open(inode* ino, file* f, int (*get)(void*, u64*), int (*set)(void*, u64), const char* fmt)
{
    auto* attr = static_cast<simple_attr*>(kzalloc(sizeof(simple_attr), GFP_KERNEL));
    if (!attr)
        return -ENOMEM;
    attr->get = get;
    attr->set = set;
    attr->data = ino->i_private;
    attr->fmt = fmt;
    __mutex_init(&attr->mutex, "&attr->mutex", nullptr);
    f->private_data = attr;
    return nonseekable_open(ino, f);
}

int simple_attr_release(inode*, file* f)
{
    kfree(f->private_data);
    return 0;
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The value in the file's own format; the format comes from the file's
// creator, never from the reader.
int format_attr(char* buf, size_t size, const char* fmt, unsigned long long val)
{
    return scnprintf(buf, size, fmt, val);
}
#pragma GCC diagnostic pop

}  // namespace

ssize_t simple_attr_read(file* f, char __user* buf, size_t len, loff_t* ppos)
{
    auto* attr = static_cast<simple_attr*>(f->private_data);
    if (!attr->get)
        return -EACCES;
    int ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    ssize_t n = 0;
    size_t size = 0;
    if (*ppos && attr->get_buf[0]) {
        // A continued read serves the text formatted by the first one.
        size = strlen(attr->get_buf);
    } else {
        u64 val = 0;
        ret = attr->get(attr->data, &val);
        if (!ret)
            size = size_t(format_attr(attr->get_buf, sizeof(attr->get_buf), attr->fmt, val));
    }
    if (!ret)
        n = simple_read_from_buffer(buf, len, ppos, attr->get_buf, size);
    mutex_unlock(&attr->mutex);
    return ret ? ret : n;
}

namespace {

ssize_t simple_attr_write_xsigned(file* f, const char __user* buf, size_t len, bool is_signed)
{
    auto* attr = static_cast<simple_attr*>(f->private_data);
    if (!attr->set)
        return -EACCES;
    int ret = mutex_lock_interruptible(&attr->mutex);
    if (ret)
        return ret;
    ssize_t result;
    size_t size = len < sizeof(attr->set_buf) - 1 ? len : sizeof(attr->set_buf) - 1;
    if (copy_from_user(attr->set_buf, buf, size)) {
        result = -EFAULT;
    } else {
        attr->set_buf[size] = '\0';
        u64 val = 0;
        if (is_signed) {
            long long sval = 0;
            ret = kstrtoll(attr->set_buf, 0, &sval);
            val = u64(sval);
        } else {
            unsigned long long uval = 0;
            ret = kstrtoull(attr->set_buf, 0, &uval);
            val = uval;
        }
        if (ret)
            result = ret;
        else if ((ret = attr->set(attr->data, val)) != 0)
            result = ret;
        else
            result = ssize_t(len);  // the whole input counts as written
    }
    mutex_unlock(&attr->mutex);
    return result;
}

}  // namespace

ssize_t simple_attr_write(file* f, const char __user* buf, size_t len, loff_t*)
{
    return simple_attr_write_xsigned(f, buf, len, false);
}

ssize_t simple_attr_write_signed(file* f, const char __user* buf, size_t len, loff_t*)
{
    return simple_attr_write_xsigned(f, buf, len, true);
}

// ---- Defaults -----------------------------------------------------------------

int simple_open(inode* ino, file* f)
{
    if (ino->i_private)
        f->private_data = ino->i_private;
    return 0;
}

int simple_setattr(mnt_idmap* idmap, dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    int error = setattr_prepare(idmap, d, attr);
    if (error)
        return error;
    if (attr->ia_valid & ATTR_SIZE)
        truncate_setsize(ino, attr->ia_size);
    setattr_copy(idmap, ino, attr);
    __mark_inode_dirty(ino, int(I_DIRTY));
    return 0;
}

timespec64 simple_inode_init_ts(inode* ino)
{
    timespec64 ts = inode_set_ctime_current(ino);
    ino->i_atime = ts;
    ino->i_mtime = ts;
    return ts;
}

// ---- The change counter -------------------------------------------------------

namespace {

// Compare-and-exchange of the counter word; interrupts are the only other
// writers on this single-processor build.
bool iversion_cmpxchg(inode* ino, u64* old, u64 newv)
{
    unsigned long flags = local_irq_save();
    u64 cur = ino->i_version;
    bool ok = cur == *old;
    if (ok)
        ino->i_version = newv;
    else
        *old = cur;
    local_irq_restore(flags);
    return ok;
}

}  // namespace

bool inode_maybe_inc_iversion(inode* ino, bool force)
{
    u64 cur = READ_ONCE(ino->i_version);
    do {
        if (!force && !(cur & I_VERSION_QUERIED))
            return false;
    } while (!iversion_cmpxchg(ino, &cur, (cur & ~I_VERSION_QUERIED) + 2));
    return true;
}

u64 inode_query_iversion(inode* ino)
{
    u64 cur = READ_ONCE(ino->i_version);
    while (!(cur & I_VERSION_QUERIED)) {
        if (iversion_cmpxchg(ino, &cur, cur | I_VERSION_QUERIED))
            break;
    }
    return cur >> 1;
}

// ---- Direct writes that fell back to the cache --------------------------------

ssize_t direct_write_fallback(kiocb* iocb, iov_iter*, ssize_t direct_written, ssize_t buffered_written)
{
    address_space* mapping = iocb->ki_filp->f_mapping;
    if (buffered_written < 0)
        return direct_written ? direct_written : buffered_written;
    loff_t pos = iocb->ki_pos - buffered_written;
    loff_t end = iocb->ki_pos - 1;
    int err = filemap_write_and_wait_range(mapping, pos, end);
    if (err < 0) {
        // The buffered bytes are not on the device: they do not count.
        iocb->ki_pos -= buffered_written;
        return direct_written ? direct_written : err;
    }
    // Later reads must see the device, as the direct part does.
    invalidate_mapping_pages(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT),
                             static_cast<unsigned long>(end >> PAGE_SHIFT));
    return direct_written + buffered_written;
}

EXPORT_SYMBOL(simple_read_from_buffer);
EXPORT_SYMBOL(direct_write_fallback);
EXPORT_SYMBOL(inode_maybe_inc_iversion);
EXPORT_SYMBOL(inode_query_iversion);
EXPORT_SYMBOL(memory_read_from_buffer);
EXPORT_SYMBOL(simple_attr_read);
EXPORT_SYMBOL(simple_attr_release);
EXPORT_SYMBOL(simple_attr_write);
EXPORT_SYMBOL(simple_attr_write_signed);
EXPORT_SYMBOL(simple_inode_init_ts);
EXPORT_SYMBOL(simple_open);
EXPORT_SYMBOL(simple_setattr);
EXPORT_SYMBOL(simple_transaction_get);
EXPORT_SYMBOL(simple_transaction_read);
EXPORT_SYMBOL(simple_transaction_release);
EXPORT_SYMBOL(simple_transaction_set);
EXPORT_SYMBOL(simple_write_to_buffer);

}  // namespace orvek
