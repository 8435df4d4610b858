// The read engine of sequential files: it drives the producer's callbacks
// into a buffer of whole records, hands the buffer out in pieces, and
// repositions by regenerating the text from the first record.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Turns the records that a producer's start, show, next and stop callbacks generate into a byte
// stream for read and seek. Under the lock, read_pos is the offset of the first unread byte, from
// and count delimit the unread text in buf, and index names the record to generate after that
// text. A read that continues at read_pos uses these directly; another offset goes through
// traverse first. The open helpers differ in who owns the callback table and the private data, so
// each needs its matching release.
constexpr size_t SEQ_FIRST_SIZE = 4096;
constexpr unsigned long SEQ_CACHE_PANIC = 0x40000;

kmem_cache* seq_file_cache;

// The cap also ends the doubling for a record that never fits. Buffers from here go back through
// kvfree.
void* seq_buf_alloc(size_t size)
{
    if (unlikely(size > MAX_RW_COUNT))
        return nullptr;
    return kvmalloc_node(size, GFP_KERNEL_ACCOUNT, NUMA_NO_NODE);
}

// Drops the buffer after an overflow and allocates one twice as large;
// false (no buffer left) when that is too large or fails.
bool seq_grow_buf(seq_file* m)
{
    // The old text need not be copied, because the caller generates the record again. A 4096-byte
    // buffer becomes 8192, then 16384.
    kvfree(m->buf);
    m->count = 0;
    m->size <<= 1;
    m->buf = static_cast<char*>(seq_buf_alloc(m->size));
    return m->buf != nullptr;
}

// Walks from the first record to byte offset `offset`, leaving in the buffer
// the rest of the record that holds it. -EAGAIN when the buffer had to grow
// (the caller starts over).
int traverse(seq_file* m, loff_t offset)
{
    loff_t pos = 0;
    int error = 0;
    void* p;

    m->index = 0;
    m->count = m->from = 0;
    if (!offset)
        return 0;
    if (!m->buf) {
        m->buf = static_cast<char*>(seq_buf_alloc(m->size = SEQ_FIRST_SIZE));
        if (!m->buf)
            return -ENOMEM;
    }
    p = m->op->start(m, &m->index);
    while (p) {
        error = int(PTR_ERR(p));
        if (IS_ERR(p))
            break;
        error = m->op->show(m, p);
        if (error < 0)
            break;
        if (unlikely(error)) {
            error = 0;
            m->count = 0;
        }
        if (seq_has_overflowed(m)) {
            m->op->stop(m, p);
            kvfree(m->buf);
            m->count = 0;
            m->buf = static_cast<char*>(seq_buf_alloc(m->size <<= 1));
            return m->buf ? -EAGAIN : -ENOMEM;
        }
        // next runs before the offset test, so index already names the record after the one left
        // in the buffer.
        p = m->op->next(m, p, &m->index);
        if (pos + loff_t(m->count) > offset) {
            // With records of 10 bytes and offset 15, the second record has pos 10, so from and
            // count both become 5.
            m->from = size_t(offset - pos);
            m->count -= m->from;
            break;
        }
        pos += loff_t(m->count);
        m->count = 0;
        // The offset falls between two records, so the buffer stays empty and the next read starts
        // at index. An offset past the end also returns 0.
        if (pos == offset)
            break;
    }
    m->op->stop(m, p);
    return error;
}

void seq_buggy_next(seq_file* m)
{
    static constinit ratelimit rs = {.interval = 500, .burst = 10};
    if (__ratelimit(&rs))
        pr_info("seq_file: buggy .next function %ps did not update position index\n",
                reinterpret_cast<void*>(m->op->next));
}

}  // namespace

// The zeroed seq_file starts at index 0 without a buffer, which the first read allocates. Only the
// pointer op is stored, so the table must outlive the open file.
int seq_open(file* f, const seq_operations* op)
{
    WARN_ON(f->private_data);
    auto* p = static_cast<seq_file*>(kmem_cache_zalloc(seq_file_cache, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    f->private_data = p;
    mutex_init(&p->lock);
    p->op = op;
    p->file = f;
    // Sequential files can be seeked, but not written at a position.
    f->f_mode &= ~FMODE_PWRITE;
    return 0;
}

ssize_t seq_read(file* f, char __user* buf, size_t size, loff_t* ppos)
{
    iovec iov = {.iov_base = buf, .iov_len = size};
    kiocb kiocb_;
    iov_iter iter;
    init_sync_kiocb(&kiocb_, f);
    iov_iter_init(&iter, ITER_DEST, &iov, 1, size);
    kiocb_.ki_pos = *ppos;
    ssize_t ret = seq_read_iter(&kiocb_, &iter);
    *ppos = kiocb_.ki_pos;
    return ret;
}

// Sends leftover text, then one record, then further whole records while the reader has room. An
// error is returned only when no byte was copied.
ssize_t seq_read_iter(kiocb* iocb, iov_iter* iter)
{
    auto* m = static_cast<seq_file*>(iocb->ki_filp->private_data);
    size_t copied = 0;
    size_t n;
    void* p;
    int err = 0;

    if (!iov_iter_count(iter))
        return 0;

    mutex_lock(&m->lock);

    // A read at position 0 restarts the walk and drops buffered text.
    if (iocb->ki_pos == 0) {
        m->index = 0;
        m->count = 0;
    }

    if (unlikely(iocb->ki_pos != m->read_pos)) {
        // Each -EAGAIN has doubled the buffer, so growth ends at the size cap with -ENOMEM at the
        // latest.
        while ((err = traverse(m, iocb->ki_pos)) == -EAGAIN)
            ;
        if (err) {
            m->read_pos = 0;
            m->index = 0;
            m->count = 0;
            goto done;
        }
        m->read_pos = iocb->ki_pos;
    }

    if (!m->buf) {
        m->buf = static_cast<char*>(seq_buf_alloc(m->size = SEQ_FIRST_SIZE));
        if (!m->buf) {
            err = -ENOMEM;
            goto done;
        }
    }
    // Text left by an earlier read goes first.
    if (m->count) {
        n = copy_to_iter(m->buf + m->from, m->count, iter);
        m->count -= n;
        m->from += n;
        copied += n;
        if (m->count)
            goto done;
    }
    // One non-empty record, growing the buffer until it fits.
    m->from = 0;
    p = m->op->start(m, &m->index);
    while (true) {
        err = int(PTR_ERR(p));
        if (!p || IS_ERR(p))
            break;
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (unlikely(err))
            m->count = 0;
        if (unlikely(!m->count)) {
            // An empty record must not reach fill: a read returning 0 bytes would look like the
            // end of the file.
            p = m->op->next(m, p, &m->index);
            continue;
        }
        if (!seq_has_overflowed(m))
            goto fill;
        // stop pairs with start before the buffer is replaced. index has not moved, so start
        // returns to the same record.
        m->op->stop(m, p);
        if (!seq_grow_buf(m)) {
            err = -ENOMEM;
            goto done;
        }
        p = m->op->start(m, &m->index);
    }
    // start or next ended the walk, or show failed.
    m->op->stop(m, p);
    m->count = 0;
    goto done;
fill:
    // More whole records while the reader wants more.
    while (true) {
        size_t offs = m->count;
        loff_t pos = m->index;
        p = m->op->next(m, p, &m->index);
        // If index stood still, the next read would start again at a record already sent.
        if (pos == m->index) {
            seq_buggy_next(m);
            m->index++;
        }
        if (!p || IS_ERR(p))
            break;
        // The record at p is not shown yet and index already names it, so the next read begins
        // there.
        if (m->count >= iov_iter_count(iter))
            break;
        err = m->op->show(m, p);
        if (err > 0) {
            m->count = offs;
        } else if (err || seq_has_overflowed(m)) {
            // The record is cut off whole and index still names it, so the next read starts with
            // it and can grow the buffer or report the error.
            m->count = offs;
            break;
        }
    }
    m->op->stop(m, p);
    n = copy_to_iter(m->buf, m->count, iter);
    copied += n;
    m->count -= n;
    m->from = n;
done:
    if (unlikely(!copied)) {
        // Text still waiting with nothing copied means that the copy to the reader failed.
        copied = m->count ? size_t(-EFAULT) : size_t(err);
    } else {
        iocb->ki_pos += loff_t(copied);
        m->read_pos += loff_t(copied);
    }
    mutex_unlock(&m->lock);
    return static_cast<ssize_t>(copied);
}

loff_t seq_lseek(file* f, loff_t offset, int whence)
{
    auto* m = static_cast<seq_file*>(f->private_data);
    loff_t retval = -EINVAL;

    mutex_lock(&m->lock);
    switch (whence) {
    case SEEK_CUR:
        offset += f->f_pos;
        [[fallthrough]];
    case SEEK_SET:
        if (offset < 0)
            break;
        retval = offset;
        // read_pos, not f_pos, tells what the buffer holds; a read at an explicit offset can move
        // it alone.
        if (offset != m->read_pos) {
            while ((retval = traverse(m, offset)) == -EAGAIN)
                ;
            if (retval) {
                // Nothing is buffered any more; start from the top.
                f->f_pos = 0;
                m->read_pos = 0;
                m->index = 0;
                m->count = 0;
            } else {
                m->read_pos = offset;
                retval = f->f_pos = offset;
            }
        } else {
            f->f_pos = offset;
        }
        break;
    default:
        break;
    }
    mutex_unlock(&m->lock);
    return retval;
}

// Frees neither op nor private_; single_release adds the first and seq_release_private the second.
int seq_release(inode*, file* f)
{
    auto* m = static_cast<seq_file*>(f->private_data);
    kvfree(m->buf);
    kmem_cache_free(seq_file_cache, m);
    return 0;
}

// ---- Files of one record -----------------------------------------------------------

namespace {

void* single_start(seq_file*, loff_t* pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void* single_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return nullptr;
}

void single_stop(seq_file*, void*) {}

}  // namespace

// The table is on the heap because show differs per file; single_release must free it. data stays
// the caller's to free.
int single_open(file* f, int (*show)(seq_file*, void*), void* data)
{
    auto* op = static_cast<seq_operations*>(kmalloc(sizeof(seq_operations), GFP_KERNEL_ACCOUNT));
    int res = -ENOMEM;
    if (op) {
        op->start = single_start;
        op->next = single_next;
        op->stop = single_stop;
        op->show = show;
        res = seq_open(f, op);
        if (!res)
            static_cast<seq_file*>(f->private_data)->private_ = data;
        else
            kfree(op);
    }
    return res;
}

// A buffer given up front saves generating a large record again at each doubling. It can still be
// replaced by a larger one.
int single_open_size(file* f, int (*show)(seq_file*, void*), void* data, size_t size)
{
    char* buf = static_cast<char*>(seq_buf_alloc(size));
    if (!buf)
        return -ENOMEM;
    int ret = single_open(f, show, data);
    if (ret) {
        kvfree(buf);
        return ret;
    }
    auto* m = static_cast<seq_file*>(f->private_data);
    m->buf = buf;
    m->size = size;
    return 0;
}

int single_release(inode* ino, file* f)
{
    // op has to be read before seq_release frees the seq_file that holds it.
    const seq_operations* op = static_cast<seq_file*>(f->private_data)->op;
    int res = seq_release(ino, f);
    kfree(op);
    return res;
}

// Attaches psize zeroed bytes as private_. Null means that one of the allocations failed, with
// nothing left behind.
void* __seq_open_private(file* f, const seq_operations* ops, int psize)
{
    void* priv = kzalloc(size_t(psize), GFP_KERNEL_ACCOUNT);
    if (!priv)
        return nullptr;
    if (seq_open(f, ops)) {
        kfree(priv);
        return nullptr;
    }
    static_cast<seq_file*>(f->private_data)->private_ = priv;
    return priv;
}

int seq_open_private(file* f, const seq_operations* ops, int psize)
{
    return __seq_open_private(f, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(inode* ino, file* f)
{
    auto* seq = static_cast<seq_file*>(f->private_data);
    kfree(seq->private_);
    seq->private_ = nullptr;
    return seq_release(ino, f);
}

// Has to run before the first seq_open, which allocates from this cache.
void seq_file_init()
{
    seq_file_cache = kmem_cache_create("seq_file", sizeof(seq_file), 0, SEQ_CACHE_PANIC, nullptr);
}

}  // namespace orvek
