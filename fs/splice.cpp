// The splice engine: filling a pipe from a batch of pages or from a file,
// draining a pipe into a file or an arbitrary consumer (an "actor"), and the
// direct file-to-file transfer through the calling task's private pipe that
// sendfile and copy_file_range use. Data moves as page references wherever
// the source supplies them; only copy_splice_read copies.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/net.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/poll.h>
#include <orvek/reclaim.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/uio.h>
#include <orvek/writeback.h>

#include "internal.h"
#include "read_write.h"
#include "splice_internal.h"

namespace orvek {

// ---- Slot operations of page-cache and user pages ----------------------------------------

namespace {

// The data is valid once the folio is up to date; a folio that left its file
// meanwhile (truncated) has no data to give.
int page_cache_pipe_buf_confirm(pipe_info*, pipe_buf* buf)
{
    folio* fo = page_folio(buf->page);
    if (folio_test_uptodate(fo))
        return 0;
    folio_lock(fo);
    int err = 0;
    if (!folio_mapping_raw(fo))
        err = -ENODATA;
    else if (!folio_test_uptodate(fo))
        err = -EIO;
    folio_unlock(fo);
    return err;
}

void page_cache_pipe_buf_release(pipe_info*, pipe_buf* buf)
{
    put_page(buf->page);
    buf->flags &= ~PIPE_BUF_LRU;
}

// Takes the folio out of its file so that the caller owns it alone; the
// folio stays locked on success.
bool page_cache_pipe_buf_try_steal(pipe_info*, pipe_buf* buf)
{
    folio* fo = page_folio(buf->page);
    folio_lock(fo);
    address_space* mapping = folio_mapping_raw(fo);
    if (mapping) {
        WARN_ON_ONCE(!folio_test_uptodate(fo));
        folio_wait_writeback(fo);
        if (folio_test_private(fo) && !filemap_release_folio(fo, GFP_KERNEL))
            goto out_unlock;
        if (remove_mapping(mapping, fo)) {
            buf->flags |= PIPE_BUF_LRU;
            return true;
        }
    }
out_unlock:
    folio_unlock(fo);
    return false;
}

// Only pages vmsplice was given may be taken.
bool user_page_pipe_buf_try_steal(pipe_info* pipe, pipe_buf* buf)
{
    if (!(buf->flags & PIPE_BUF_GIFT))
        return false;
    buf->flags |= PIPE_BUF_LRU;
    return generic_pipe_buf_try_steal(pipe, buf);
}

}  // namespace

const pipe_buf_ops page_cache_pipe_buf_ops = {
    .confirm = page_cache_pipe_buf_confirm,
    .release = page_cache_pipe_buf_release,
    .try_steal = page_cache_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

const pipe_buf_ops user_page_pipe_buf_ops = {
    .release = page_cache_pipe_buf_release,
    .try_steal = user_page_pipe_buf_try_steal,
    .get = generic_pipe_buf_get,
};

// ---- Wake-ups ------------------------------------------------------------------------------

void splice_wakeup_readers(pipe_info* pipe)
{
    if (waitqueue_active(&pipe->rd_wait))
        __wake_up_sync_key(&pipe->rd_wait, TASK_INTERRUPTIBLE, poll_to_key(EPOLLIN | EPOLLRDNORM));
    kill_fasync(&pipe->async_readers, SIGIO, POLL_IN);
}

void splice_wakeup_writers(pipe_info* pipe)
{
    if (waitqueue_active(&pipe->wr_wait))
        __wake_up_sync_key(&pipe->wr_wait, TASK_INTERRUPTIBLE, poll_to_key(EPOLLOUT | EPOLLWRNORM));
    kill_fasync(&pipe->async_writers, SIGIO, POLL_OUT);
}

// ---- Filling a pipe ------------------------------------------------------------------------

ssize_t splice_to_pipe(pipe_info* pipe, splice_page_batch* spd)
{
    unsigned int spd_pages = spd->nr_pages;
    unsigned int page_nr = 0;
    ssize_t ret = 0;
    if (!spd_pages)
        return 0;
    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
        goto out;
    }
    while (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
        pipe_buf* buf = pipe_head_buf(pipe);
        buf->page = spd->pages[page_nr];
        buf->offset = spd->partials[page_nr].offset;
        buf->len = spd->partials[page_nr].len;
        buf->private_ = spd->partials[page_nr].private_;
        buf->ops = spd->ops;
        buf->flags = 0;
        pipe->head++;
        page_nr++;
        ret += buf->len;
        if (!--spd->nr_pages)
            break;
    }
    if (!ret)
        ret = -EAGAIN;
out:
    while (page_nr < spd_pages)
        spd->release_page(spd, page_nr++);
    return ret;
}

ssize_t add_to_pipe(pipe_info* pipe, pipe_buf* buf)
{
    int ret;
    if (unlikely(!pipe->readers)) {
        send_sig(SIGPIPE, current, 0);
        ret = -EPIPE;
    } else if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
        ret = -EAGAIN;
    } else {
        *pipe_head_buf(pipe) = *buf;
        pipe->head++;
        return buf->len;
    }
    pipe_buf_release(pipe, buf);
    return ret;
}

int splice_grow_spd(const pipe_info* pipe, splice_page_batch* spd)
{
    unsigned int max_usage = READ_ONCE(pipe->usage_limit);
    spd->nr_pages_max = max_usage;
    if (max_usage <= SPLICE_BATCH_PAGES)
        return 0;
    spd->pages = static_cast<page**>(kmalloc_array(max_usage, sizeof(page*), GFP_KERNEL));
    spd->partials = static_cast<splice_partial*>(kmalloc_array(max_usage, sizeof(splice_partial), GFP_KERNEL));
    if (spd->pages && spd->partials)
        return 0;
    kfree(spd->pages);
    kfree(spd->partials);
    return -ENOMEM;
}

void splice_shrink_spd(splice_page_batch* spd)
{
    if (spd->nr_pages_max <= SPLICE_BATCH_PAGES)
        return;
    kfree(spd->pages);
    kfree(spd->partials);
}

namespace {

// Free slots of the pipe, 0 when it is over-full after a shrink.
unsigned int pipe_free_slots(const pipe_info* pipe)
{
    unsigned int used = pipe_occupancy(pipe->head, pipe->tail);
    return pipe->usage_limit > used ? pipe->usage_limit - used : 0;
}

}  // namespace

ssize_t copy_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int)
{
    size_t npages = pipe_free_slots(pipe);
    len = min<size_t>(len, npages * PAGE_SIZE);
    npages = DIV_ROUND_UP(len, PAGE_SIZE);
    if (!npages)
        return 0;

    // Per page one segment and one page pointer, in one zeroed block.
    void* block = kzalloc(npages * (sizeof(bvec) + sizeof(page*)), GFP_USER);
    if (!block)
        return -ENOMEM;
    auto* bv = static_cast<bvec*>(block);
    auto** pages = reinterpret_cast<page**>(bv + npages);

    npages = __alloc_pages_bulk(GFP_USER, -1, nullptr, int(npages), nullptr, pages);
    if (!npages) {
        kfree(block);
        return -ENOMEM;
    }
    size_t remain = len = min<size_t>(len, npages * PAGE_SIZE);
    for (size_t i = 0; i < npages; i++) {
        size_t chunk = min<size_t>(remain, PAGE_SIZE);
        bv[i] = bvec{pages[i], u32(chunk), 0};
        remain -= chunk;
    }

    iov_iter to;
    iov_iter_bvec(&to, ITER_DEST, bv, npages, len);
    kiocb kiocb_;
    init_sync_kiocb(&kiocb_, in);
    kiocb_.ki_pos = *ppos;
    ssize_t ret = in->f_op->read_iter(&kiocb_, &to);

    size_t keep = 0;
    if (ret > 0) {
        keep = DIV_ROUND_UP(size_t(ret), PAGE_SIZE);
        *ppos = kiocb_.ki_pos;
    }
    // Callers expect -EAGAIN when nothing could be put in.
    if (ret == -EFAULT)
        ret = -EAGAIN;

    for (size_t i = keep; i < npages; i++)
        __free_page(pages[i]);
    remain = ret > 0 ? size_t(ret) : 0;
    for (size_t i = 0; i < keep; i++) {
        pipe_buf* buf = pipe_head_buf(pipe);
        size_t chunk = min<size_t>(remain, PAGE_SIZE);
        *buf = pipe_buf{pages[i], 0, u32(chunk), &generic_pipe_buf_ops, 0, 0};
        pipe->head++;
        remain -= chunk;
    }
    kfree(block);
    return ret;
}

ssize_t vfs_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags)
{
    if (unlikely(!(in->f_mode & FMODE_READ)))
        return -EBADF;
    if (!len)
        return 0;
    // Never more than the pipe has room for.
    len = min<size_t>(len, size_t(pipe_free_slots(pipe)) * PAGE_SIZE);
    int ret = rw_verify_area(MAY_READ, in, ppos, len);
    if (unlikely(ret < 0))
        return ret;
    if (unlikely(len > MAX_RW_COUNT))
        len = MAX_RW_COUNT;
    if (unlikely(!in->f_op->splice_read))
        return -EINVAL;
    // O_DIRECT reads bypass the page cache, whose pages the slots would hold.
    if ((in->f_flags & O_DIRECT) && in->f_op->read_iter)
        return copy_splice_read(in, ppos, pipe, len, flags);
    return in->f_op->splice_read(in, ppos, pipe, len, flags);
}

int splice_wait_for_space(pipe_info* pipe, unsigned int flags)
{
    for (;;) {
        if (unlikely(!pipe->readers)) {
            send_sig(SIGPIPE, current, 0);
            return -EPIPE;
        }
        if (!pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
            return 0;
        if (flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        pipe_wait_writable(pipe);
    }
}

ssize_t splice_file_to_pipe(file* in, pipe_info* opipe, loff_t* offset, size_t len, unsigned int flags)
{
    pipe_lock(opipe);
    ssize_t ret = splice_wait_for_space(opipe, flags);
    if (!ret)
        ret = vfs_splice_read(in, offset, opipe, len, flags);
    pipe_unlock(opipe);
    if (ret > 0)
        splice_wakeup_readers(opipe);
    return ret;
}

// ---- Draining a pipe -----------------------------------------------------------------------

namespace {

// The next filled slot at the tail: 1, 0 (no writers, or bytes moved
// already) or a negative error. Empty slots are released on the way.
int splice_from_pipe_next(pipe_info* pipe, splice_transfer* sd)
{
    // A task fed by an ever-full pipe can still be killed.
    if (signal_pending(current))
        return -ERESTARTSYS;
repeat:
    while (pipe_empty(pipe->head, pipe->tail)) {
        if (!pipe->writers)
            return 0;
        if (sd->num_spliced)
            return 0;
        if (sd->flags & SPLICE_F_NONBLOCK)
            return -EAGAIN;
        if (signal_pending(current))
            return -ERESTARTSYS;
        if (sd->need_wakeup) {
            splice_wakeup_writers(pipe);
            sd->need_wakeup = false;
        }
        pipe_wait_readable(pipe);
    }
    pipe_buf* buf = pipe_slot(pipe, pipe->tail);
    if (unlikely(!buf->len)) {
        pipe_buf_release(pipe, buf);
        pipe->tail++;
        goto repeat;
    }
    return 1;
}

// A slot consumed whole: released, the tail advanced and, for a shared
// pipe, its writers marked for a wake-up.
void splice_release_tail(pipe_info* pipe, pipe_buf* buf, splice_transfer* sd)
{
    pipe_buf_release(pipe, buf);
    pipe->tail++;
    if (pipe->open_files)
        sd->need_wakeup = true;
}

}  // namespace

ssize_t __splice_from_pipe(pipe_info* pipe, splice_transfer* sd, splice_actor actor)
{
    int ret = 0;
    sd->num_spliced = 0;
    sd->need_wakeup = false;
    for (;;) {
        cond_resched();
        ret = splice_from_pipe_next(pipe, sd);
        if (ret <= 0)
            break;
        while (!pipe_empty(pipe->head, pipe->tail)) {
            pipe_buf* buf = pipe_slot(pipe, pipe->tail);
            sd->len = u32(min<size_t>(buf->len, sd->total_len));
            ret = pipe_buf_confirm(pipe, buf);
            if (unlikely(ret)) {
                if (ret == -ENODATA)
                    ret = 0;
                goto done;
            }
            ret = actor(pipe, buf, sd);
            if (ret <= 0)
                goto done;
            buf->offset += u32(ret);
            buf->len -= u32(ret);
            sd->num_spliced += size_t(ret);
            sd->len -= u32(ret);
            sd->pos += ret;
            sd->total_len -= size_t(ret);
            if (!buf->len)
                splice_release_tail(pipe, buf, sd);
            if (!sd->total_len) {
                ret = 0;
                goto done;
            }
        }
    }
done:
    if (sd->need_wakeup)
        splice_wakeup_writers(pipe);
    return sd->num_spliced ? ssize_t(sd->num_spliced) : ret;
}

ssize_t splice_from_pipe(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags,
                         splice_actor actor)
{
    splice_transfer sd{};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target.f = out;
    pipe_lock(pipe);
    ssize_t ret = __splice_from_pipe(pipe, &sd, actor);
    pipe_unlock(pipe);
    return ret;
}

namespace {

using splice_iter_writer = ssize_t (*)(file* out, iov_iter* from, loff_t* pos, unsigned int flags, bool more);

ssize_t file_iter_writer(file* out, iov_iter* from, loff_t* pos, unsigned int, bool)
{
    return vfs_iter_write(out, from, pos, 0);
}

// Sends the pipe's pages through the socket's send path; MSG_MORE while the
// splice has more to give.
ssize_t socket_iter_writer(file* out, iov_iter* from, loff_t*, unsigned int flags, bool more)
{
    socket* sock = sock_from_file(out);
    if (!sock)
        return -EINVAL;
    msghdr m = {};
    m.msg_iter = *from;
    m.msg_flags = MSG_SPLICE_PAGES;
    if ((flags & SPLICE_F_MORE) || more)
        m.msg_flags |= MSG_MORE;
    if (out->f_flags & O_NONBLOCK)
        m.msg_flags |= MSG_DONTWAIT;
    return sock_sendmsg(sock, &m);
}

// How many pipe slots one write takes: every filled slot for a file, at
// most SOCKET_SEGMENTS for a socket, from a fixed array.
enum class splice_gather { whole_pipe, socket };
constexpr unsigned int SOCKET_SEGMENTS = 16;

ssize_t splice_write_through(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags,
                             splice_iter_writer writer, splice_gather gather);

}  // namespace

ssize_t iter_file_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags)
{
    return splice_write_through(pipe, out, ppos, len, flags, file_iter_writer, splice_gather::whole_pipe);
}

ssize_t splice_to_socket(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags)
{
    return splice_write_through(pipe, out, ppos, len, flags, socket_iter_writer, splice_gather::socket);
}

namespace {

ssize_t splice_write_through(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags,
                             splice_iter_writer writer, splice_gather gather)
{
    splice_transfer sd{};
    sd.total_len = len;
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target.f = out;
    const bool to_socket = gather == splice_gather::socket;
    bvec segments[SOCKET_SEGMENTS];
    unsigned int nbufs = to_socket ? SOCKET_SEGMENTS : pipe->usage_limit;
    auto* array = to_socket ? segments : static_cast<bvec*>(kcalloc(nbufs, sizeof(bvec), GFP_KERNEL));
    if (unlikely(!array))
        return -ENOMEM;

    ssize_t ret = 0;
    pipe_lock(pipe);
    while (sd.total_len) {
        ret = splice_from_pipe_next(pipe, &sd);
        if (ret <= 0)
            break;
        // A pipe grown meanwhile needs a longer array.
        if (unlikely(!to_socket && nbufs < pipe->usage_limit)) {
            kfree(array);
            nbufs = pipe->usage_limit;
            array = static_cast<bvec*>(kcalloc(nbufs, sizeof(bvec), GFP_KERNEL));
            if (!array) {
                ret = -ENOMEM;
                break;
            }
        }

        u32 head = pipe->head;
        u32 tail = pipe->tail;
        size_t left = sd.total_len;
        unsigned int n = 0;
        for (; !pipe_empty(head, tail) && left && n < nbufs; tail++) {
            pipe_buf* buf = pipe_slot(pipe, tail);
            if (!buf->len)
                continue;
            size_t this_len = min<size_t>(buf->len, left);
            int err = pipe_buf_confirm(pipe, buf);
            if (unlikely(err)) {
                ret = err == -ENODATA ? 0 : err;
                goto done;
            }
            array[n] = bvec{buf->page, u32(this_len), buf->offset};
            left -= this_len;
            n++;
        }

        // A socket is told more follows when bytes are still wanted and
        // filled slots remain behind those gathered.
        bool more = false;
        for (; to_socket && left && !pipe_empty(head, tail); tail++)
            if (pipe_slot(pipe, tail)->len) {
                more = true;
                break;
            }

        iov_iter from;
        iov_iter_bvec(&from, ITER_SOURCE, array, n, sd.total_len - left);
        ret = writer(out, &from, &sd.pos, flags, more);
        if (ret <= 0)
            break;
        sd.num_spliced += size_t(ret);
        sd.total_len -= size_t(ret);
        *ppos = sd.pos;

        // The written bytes leave the pipe from its tail.
        size_t written = size_t(ret);
        tail = pipe->tail;
        while (written) {
            pipe_buf* buf = pipe_slot(pipe, tail);
            if (written >= buf->len) {
                written -= buf->len;
                buf->len = 0;
                pipe_buf_release(pipe, buf);
                tail++;
                pipe->tail = tail;
                if (pipe->open_files)
                    sd.need_wakeup = true;
            } else {
                buf->offset += u32(written);
                buf->len -= u32(written);
                written = 0;
            }
        }
    }
done:
    if (!to_socket)
        kfree(array);
    if (sd.need_wakeup)
        splice_wakeup_writers(pipe);
    pipe_unlock(pipe);
    return sd.num_spliced ? ssize_t(sd.num_spliced) : ret;
}

}  // namespace

// ---- The direct transfer -------------------------------------------------------------------

ssize_t splice_direct_to_actor(file* in, splice_transfer* sd, splice_direct_actor actor)
{
    // Data is never read from a stream this way.
    if (unlikely(!(in->f_mode & FMODE_LSEEK)))
        return -EINVAL;

    pipe_info* pipe = current->splice_pipe;
    if (unlikely(!pipe)) {
        pipe = alloc_pipe_info();
        if (!pipe)
            return -ENOMEM;
        // Only this task uses it: one reader, and no files, so pipe_lock
        // takes no lock on it.
        pipe->readers = 1;
        current->splice_pipe = pipe;
    }

    ssize_t ret = 0;
    size_t bytes = 0;
    size_t len = sd->total_len;
    unsigned int flags = sd->flags;
    // The output side must drain the private pipe: it never waits on it.
    sd->flags &= ~SPLICE_F_NONBLOCK;
    const bool more = sd->flags & SPLICE_F_MORE;
    sd->flags |= SPLICE_F_MORE;
    WARN_ON_ONCE(!pipe_empty(pipe->head, pipe->tail));

    while (len) {
        loff_t pos = sd->pos;
        loff_t prev_pos = pos;
        ret = vfs_splice_read(in, &pos, pipe, len, flags);
        if (unlikely(ret <= 0))
            goto read_failure;
        size_t read_len = size_t(ret);
        sd->total_len = read_len;
        // The last piece carries MORE only when the caller asked for it.
        if (read_len < len || more)
            sd->flags |= SPLICE_F_MORE;
        else
            sd->flags &= ~SPLICE_F_MORE;

        ret = actor(pipe, sd);
        if (unlikely(ret <= 0)) {
            sd->pos = prev_pos;
            goto out_release;
        }
        bytes += size_t(ret);
        len -= size_t(ret);
        sd->pos = pos;
        if (size_t(ret) < read_len) {
            sd->pos = prev_pos + ret;
            goto out_release;
        }
    }
done:
    pipe->tail = pipe->head = 0;
    if (!(in->f_flags & O_NOATIME))
        touch_atime(&in->f_path);
    return bytes ? ssize_t(bytes) : ret;

read_failure:
    // The end of the input after some data: the output may finish up.
    if (ret == 0 && !more && bytes && sd->eof_hook)
        sd->eof_hook(sd);
out_release:
    // Whatever the output did not take is dropped.
    for (u32 i = 0; i < pipe->slot_count; i++) {
        pipe_buf* buf = &pipe->slots[i];
        if (buf->ops)
            pipe_buf_release(pipe, buf);
    }
    goto done;
}

namespace {

long direct_splice_actor(pipe_info* pipe, splice_transfer* sd)
{
    file* out = sd->target.f;
    if (!out->f_op->splice_write)
        return -EINVAL;
    return out->f_op->splice_write(pipe, out, sd->out_pos, sd->total_len, sd->flags);
}

void direct_file_splice_eof(splice_transfer* sd)
{
    file* out = sd->target.f;
    if (out->f_op->splice_eof)
        out->f_op->splice_eof(out);
}

}  // namespace

ssize_t do_splice_direct(file* in, loff_t* ppos, file* out, loff_t* opos, size_t len, unsigned int flags)
{
    if (unlikely(!(out->f_mode & FMODE_WRITE)))
        return -EBADF;
    if (unlikely(out->f_flags & O_APPEND))
        return -EINVAL;
    int err = rw_verify_area(MAY_WRITE, out, opos, len);
    if (unlikely(err < 0))
        return err;

    splice_transfer sd{};
    sd.total_len = len;
    sd.len = u32(min<size_t>(len, ~u32(0)));
    sd.flags = flags;
    sd.pos = *ppos;
    sd.target.f = out;
    sd.eof_hook = direct_file_splice_eof;
    sd.out_pos = opos;
    ssize_t ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
    if (ret > 0)
        *ppos = sd.pos;
    return ret;
}

EXPORT_SYMBOL(add_to_pipe);
EXPORT_SYMBOL(copy_splice_read);
EXPORT_SYMBOL(do_splice_direct);
EXPORT_SYMBOL(iter_file_splice_write);
EXPORT_SYMBOL(splice_direct_to_actor);
EXPORT_SYMBOL(__splice_from_pipe);
EXPORT_SYMBOL(splice_to_pipe);
EXPORT_SYMBOL(vfs_splice_read);

}  // namespace orvek
