// The page-cache read path: a read of a file becomes lookups of batches of
// folios, readahead on a miss or at the marker, a synchronous read of a
// folio that is not up to date, and copies into the destination (or, for a
// splice, references to the folios' pages in pipe slots).
//
// Folios are created and read only with the mapping's invalidate_lock held
// shared, so a range being removed for good (the lock held exclusively)
// cannot be repopulated meanwhile. The file size is read again once the
// folios are known to be up to date, so bytes past a concurrently shrunk
// end are not copied. Only a folio that is not up to date is ever locked.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kernel.h>
#include <orvek/pagemap.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/rwsem.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/uio.h>
#include <orvek/wait.h>
#include <orvek/xarray.h>

namespace orvek {

namespace {

// After an I/O error later windows are smaller.
void shrink_readahead_size_eio(file_ra_state* ra) { ra->max_pages /= 4; }

// Consecutive folios from index up to max: stops at a gap or value entry,
// when the batch is full, and right after a folio that is not up to date
// or carries the readahead marker (the caller deals with it first).
void filemap_get_read_batch(address_space* mapping, unsigned long index, unsigned long max, folio_batch* fbatch)
{
    XA_STATE(xas, &mapping->folios, index);
    rcu_read_lock();
    for (void* entry = xas_load(&xas); entry; entry = xas_next(&xas)) {
        if (xas_retry(&xas, entry))
            continue;
        if (xas.index > max || xa_is_value(entry))
            break;
        auto* f = static_cast<folio*>(entry);
        if (!folio_try_get(f))
            goto retry;
        if (unlikely(f != xas_reload(&xas))) {
            folio_put(f);
            goto retry;
        }
        if (!folio_batch_add(fbatch, f))
            break;
        if (!folio_test_uptodate(f) || folio_test_readahead(f))
            break;
        if (xas.index == ~0ul)
            break;
        continue;
    retry:
        xas_reset(&xas);
    }
    rcu_read_unlock();
}

bool filemap_range_uptodate(address_space* mapping, loff_t pos, size_t count, folio* f, bool need_uptodate)
{
    if (folio_test_uptodate(f))
        return true;
    if (need_uptodate)
        return false;
    if (!mapping->ops->is_partially_uptodate)
        return false;
    if ((1ul << mapping->host->i_blkbits) >= folio_size(f))
        return false;
    if (folio_pos(f) > pos) {
        count -= size_t(folio_pos(f) - pos);
        pos = 0;
    } else {
        pos -= folio_pos(f);
    }
    return mapping->ops->is_partially_uptodate(f, size_t(pos), count);
}

// Queues the caller's wait entry for the unlock of f, then tries the lock
// once more: 0 with the lock taken (the entry unqueued), or -EIOCBQUEUED.
int folio_lock_async(folio* f, folio_wait_entry* wait)
{
    waitqueue_head* q = folio_waitqueue(f);
    wait->folio = f;
    wait->bit_nr = PG_locked;
    unsigned long flags = local_irq_save();
    spin_lock(&q->lock);
    list_add_tail(&wait->wait.link, &q->entries);
    folio_set_flag(f, PG_waiters);
    int ret = 0;
    if (folio_trylock(f))
        list_del_init(&wait->wait.link);
    else
        ret = -EIOCBQUEUED;
    spin_unlock(&q->lock);
    local_irq_restore(flags);
    return ret;
}

// Brings the last folio of a batch up to date. For AOP_TRUNCATED_PAGE the
// caller's reference is already gone.
int filemap_update_page(kiocb* iocb, address_space* mapping, size_t count, folio* f, bool need_uptodate)
{
    int error;
    if (iocb->ki_flags & IOCB_NOWAIT) {
        if (!down_read_trylock(&mapping->invalidate_lock))
            return -EAGAIN;
    } else {
        down_read(&mapping->invalidate_lock);
    }

    if (!folio_trylock(f)) {
        error = -EAGAIN;
        if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO))
            goto unlock_mapping;
        if (!(iocb->ki_flags & IOCB_WAITQ)) {
            // Someone else is reading it: wait for the unlock, then look
            // the folio up again.
            up_read(&mapping->invalidate_lock);
            folio_put_wait_locked(f, TASK_KILLABLE);
            return AOP_TRUNCATED_PAGE;
        }
        error = folio_lock_async(f, iocb->ki_waitq);
        if (error)
            goto unlock_mapping;
    }

    error = AOP_TRUNCATED_PAGE;
    if (!folio_mapping_raw(f))
        goto unlock;
    error = 0;
    if (filemap_range_uptodate(mapping, iocb->ki_pos, count, f, need_uptodate))
        goto unlock;
    error = -EAGAIN;
    if (iocb->ki_flags & (IOCB_NOIO | IOCB_NOWAIT | IOCB_WAITQ))
        goto unlock;
    error = filemap_read_folio(iocb->ki_filp, mapping->ops->read_folio, f);
    goto unlock_mapping;
unlock:
    folio_unlock(f);
unlock_mapping:
    up_read(&mapping->invalidate_lock);
    if (error == AOP_TRUNCATED_PAGE)
        folio_put(f);
    return error;
}

// A new folio at index, read: the batch's only folio, or an error.
int filemap_create_folio(file* filp, address_space* mapping, unsigned long index, folio_batch* fbatch)
{
    folio* f = filemap_alloc_folio(mapping_gfp_mask(mapping), 0);
    if (!f)
        return -ENOMEM;
    down_read(&mapping->invalidate_lock);
    int error = filemap_add_folio(mapping, f, index, mapping_gfp_mask(mapping) & GFP_KERNEL);
    if (error == -EEXIST)
        error = AOP_TRUNCATED_PAGE;
    if (!error)
        error = filemap_read_folio(filp, mapping->ops->read_folio, f);
    up_read(&mapping->invalidate_lock);
    if (error) {
        folio_put(f);
        return error;
    }
    folio_batch_add(fbatch, f);
    return 0;
}

bool pos_same_folio(loff_t pos1, loff_t pos2) { return (pos1 >> PAGE_SHIFT) == (pos2 >> PAGE_SHIFT); }

folio* do_read_cache_folio(address_space* mapping, unsigned long index, filler_t filler, file* f, gfp_t gfp)
{
    if (!filler)
        filler = mapping->ops->read_folio;
    folio* fo;
    int err;
repeat:
    fo = __filemap_get_folio(mapping, index, 0, gfp_t{});
    if (IS_ERR(fo)) {
        fo = filemap_alloc_folio(gfp, 0);
        if (!fo)
            return ERR_PTR<folio>(-ENOMEM);
        err = filemap_add_folio(mapping, fo, index, gfp);
        if (unlikely(err)) {
            folio_put(fo);
            if (err == -EEXIST)
                goto repeat;
            return ERR_PTR<folio>(err);
        }
        goto filler;
    }
    if (folio_test_uptodate(fo))
        goto out;
    if (!folio_trylock(fo)) {
        folio_put_wait_locked(fo, TASK_UNINTERRUPTIBLE);
        goto repeat;
    }
    // Truncated meanwhile.
    if (!folio_mapping_raw(fo)) {
        folio_unlock(fo);
        folio_put(fo);
        goto repeat;
    }
    if (folio_test_uptodate(fo)) {
        folio_unlock(fo);
        goto out;
    }
filler:
    err = filemap_read_folio(f, filler, fo);
    if (err) {
        folio_put(fo);
        if (err == AOP_TRUNCATED_PAGE)
            goto repeat;
        return ERR_PTR<folio>(err);
    }
out:
    folio_mark_accessed(fo);
    return fo;
}

}  // namespace

int filemap_read_folio(file* f, filler_t filler, folio* fo)
{
    // An earlier failure may have been temporary.
    folio_clear_flag(fo, PG_error);
    int error = filler(f, fo);
    if (error)
        return error;
    error = folio_wait_bit_killable(fo, PG_locked);
    if (error)
        return error;
    if (folio_test_uptodate(fo))
        return 0;
    if (f)
        shrink_readahead_size_eio(&f->f_ra);
    return -EIO;
}

int filemap_get_pages(kiocb* iocb, size_t count, folio_batch* fbatch, bool need_uptodate)
{
    file* filp = iocb->ki_filp;
    address_space* mapping = filp->f_mapping;
    file_ra_state* ra = &filp->f_ra;
    unsigned long index = static_cast<unsigned long>(iocb->ki_pos >> PAGE_SHIFT);
    unsigned long last_index = static_cast<unsigned long>((iocb->ki_pos + loff_t(count) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    folio* f;
    int err = 0;

retry:
    if (fatal_signal_pending(current))
        return -EINTR;
    filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
    if (!folio_batch_count(fbatch)) {
        if (iocb->ki_flags & IOCB_NOIO)
            return -EAGAIN;
        readahead_control rac = readahead_request(filp, mapping, ra, index);
        page_cache_sync_ra(&rac, last_index - index);
        filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
    }
    if (!folio_batch_count(fbatch)) {
        if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_WAITQ))
            return -EAGAIN;
        err = filemap_create_folio(filp, mapping, index, fbatch);
        if (err == AOP_TRUNCATED_PAGE)
            goto retry;
        return err;
    }

    f = fbatch->folios[folio_batch_count(fbatch) - 1];
    if (folio_test_readahead(f)) {
        if (iocb->ki_flags & IOCB_NOIO) {
            err = -EAGAIN;
            goto err;
        }
        readahead_control rac = readahead_request(filp, mapping, ra, folio_index(f));
        page_cache_async_ra(&rac, f, last_index - folio_index(f));
    }
    if (!folio_test_uptodate(f)) {
        // The folios before it can be returned without waiting.
        if ((iocb->ki_flags & IOCB_WAITQ) && folio_batch_count(fbatch) > 1)
            iocb->ki_flags |= IOCB_NOWAIT;
        err = filemap_update_page(iocb, mapping, count, f, need_uptodate);
        if (err)
            goto err;
    }
    return 0;
err:
    if (err < 0)
        folio_put(f);
    if (likely(--fbatch->nr))
        return 0;
    if (err == AOP_TRUNCATED_PAGE)
        goto retry;
    return err;
}

ssize_t filemap_read(kiocb* iocb, iov_iter* iter, ssize_t already_read)
{
    file* filp = iocb->ki_filp;
    file_ra_state* ra = &filp->f_ra;
    address_space* mapping = filp->f_mapping;
    inode* ino = mapping->host;
    loff_t maxbytes = ino->i_sb->s_maxbytes;
    loff_t last_pos = ra->prev_pos;
    loff_t isize = 0;
    int error = 0;

    if (unlikely(iocb->ki_pos >= maxbytes))
        return 0;
    if (unlikely(!iov_iter_count(iter)))
        return 0;
    if (loff_t(iov_iter_count(iter)) > maxbytes - iocb->ki_pos)
        iter->count = size_t(maxbytes - iocb->ki_pos);

    folio_batch fbatch;
    folio_batch_init(&fbatch);
    do {
        cond_resched();
        // An asynchronous read must not queue once data was copied.
        if ((iocb->ki_flags & IOCB_WAITQ) && already_read)
            iocb->ki_flags |= IOCB_NOWAIT;
        if (unlikely(iocb->ki_pos >= i_size_read(ino)))
            break;
        error = filemap_get_pages(iocb, iov_iter_count(iter), &fbatch, false);
        if (error < 0)
            break;

        isize = i_size_read(ino);
        if (unlikely(iocb->ki_pos >= isize))
            goto put_folios;
        {
            loff_t end_offset = min(isize, iocb->ki_pos + loff_t(iov_iter_count(iter)));
            bool writably_mapped = mapping_writably_mapped(mapping);
            // A read continuing inside one folio marks it only once.
            if (!pos_same_folio(iocb->ki_pos, last_pos - 1))
                folio_mark_accessed(fbatch.folios[0]);
            for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
                folio* f = fbatch.folios[i];
                size_t fsize = folio_size(f);
                size_t offset = size_t(iocb->ki_pos & loff_t(fsize - 1));
                if (end_offset < folio_pos(f))
                    break;
                size_t bytes = size_t(min(end_offset - iocb->ki_pos, loff_t(fsize - offset)));
                if (i > 0)
                    folio_mark_accessed(f);
                if (writably_mapped)
                    flush_dcache_folio(f);
                size_t copied = copy_page_to_iter(folio_page(f, 0), offset, bytes, iter);
                already_read += ssize_t(copied);
                iocb->ki_pos += loff_t(copied);
                last_pos = iocb->ki_pos;
                if (copied < bytes) {
                    error = -EFAULT;
                    break;
                }
            }
        }
    put_folios:
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++)
            folio_put(fbatch.folios[i]);
        folio_batch_init(&fbatch);
    } while (iov_iter_count(iter) && iocb->ki_pos < isize && !error);

    file_accessed(filp);
    ra->prev_pos = last_pos;
    return already_read ? already_read : error;
}

ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter)
{
    size_t count = iov_iter_count(iter);
    ssize_t retval = 0;
    if (!count)
        return 0;
    if (iocb->ki_flags & IOCB_DIRECT) {
        file* filp = iocb->ki_filp;
        address_space* mapping = filp->f_mapping;
        inode* ino = mapping->host;
        retval = kiocb_write_and_wait(iocb, count);
        if (retval < 0)
            return retval;
        file_accessed(filp);
        retval = mapping->ops->direct_IO(iocb, iter);
        if (retval >= 0) {
            iocb->ki_pos += retval;
            count -= size_t(retval);
        }
        // The destination's count agrees with what was transferred.
        if (retval != -EIOCBQUEUED)
            iov_iter_revert(iter, count - iov_iter_count(iter));
        if (retval < 0 || !count)
            return retval;
        if (iocb->ki_pos >= i_size_read(ino))
            return retval;
    }
    return filemap_read(iocb, iter, retval);
}

size_t splice_folio_into_pipe(pipe_info* pipe, folio* fo, loff_t fpos, size_t size)
{
    size_t offset = size_t(fpos - folio_pos(fo));
    page* p = folio_page(fo, offset / PAGE_SIZE);
    size_t spliced = 0;
    size = min(size, folio_size(fo) - offset);
    offset %= PAGE_SIZE;
    while (spliced < size && !pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
        pipe_buf* buf = pipe_head_buf(pipe);
        size_t part = min<size_t>(PAGE_SIZE - offset, size - spliced);
        *buf = pipe_buf{p, unsigned(offset), unsigned(part), &page_cache_pipe_buf_ops, 0, 0};
        folio_get(fo);
        pipe->head++;
        p++;
        spliced += part;
        offset = 0;
    }
    return spliced;
}

ssize_t filemap_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned)
{
    address_space* mapping = in->f_mapping;
    inode* ino = mapping->host;
    size_t total_spliced = 0;
    int error = 0;

    if (unlikely(*ppos >= ino->i_sb->s_maxbytes))
        return 0;
    kiocb iocb;
    init_sync_kiocb(&iocb, in);
    iocb.ki_pos = *ppos;
    // No more than the free slots can take.
    unsigned used = pipe_occupancy(pipe->head, pipe->tail);
    size_t npages = pipe->usage_limit > used ? pipe->usage_limit - used : 0;
    len = min<size_t>(len, npages * PAGE_SIZE);
    // Nothing fits (or nothing was asked): a lookup of no pages would find
    // no folio and keep trying to create one that exists.
    if (!len)
        return 0;

    folio_batch fbatch;
    folio_batch_init(&fbatch);
    do {
        cond_resched();
        if (*ppos >= i_size_read(ino))
            break;
        iocb.ki_pos = *ppos;
        // A pipe slot needs a whole folio up to date.
        error = filemap_get_pages(&iocb, len, &fbatch, true);
        if (error < 0)
            break;
        loff_t isize = i_size_read(ino);
        if (unlikely(*ppos >= isize))
            break;
        loff_t end_offset = min(isize, *ppos + loff_t(len));
        bool writably_mapped = mapping_writably_mapped(mapping);
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio* fo = fbatch.folios[i];
            if (folio_pos(fo) >= end_offset)
                goto out;
            folio_mark_accessed(fo);
            if (writably_mapped)
                flush_dcache_folio(fo);
            size_t n = size_t(min(loff_t(len), isize - *ppos));
            n = splice_folio_into_pipe(pipe, fo, *ppos, n);
            if (!n)
                goto out;
            len -= n;
            total_spliced += n;
            *ppos += loff_t(n);
            in->f_ra.prev_pos = *ppos;
            if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
                goto out;
        }
        folio_batch_release(&fbatch);
    } while (len);
out:
    folio_batch_release(&fbatch);
    file_accessed(in);
    return total_spliced ? ssize_t(total_spliced) : error;
}

folio* read_cache_folio(address_space* mapping, unsigned long index, filler_t filler, file* f)
{
    return do_read_cache_folio(mapping, index, filler, f, mapping_gfp_mask(mapping));
}

folio* mapping_read_folio_gfp(address_space* mapping, unsigned long index, gfp_t gfp)
{
    return do_read_cache_folio(mapping, index, nullptr, nullptr, gfp);
}

page* read_cache_page(address_space* mapping, unsigned long index, filler_t filler, file* f)
{
    folio* fo = read_cache_folio(mapping, index, filler, f);
    if (IS_ERR(fo))
        return ERR_CAST<page>(fo);
    return folio_page(fo, index - folio_index(fo));
}

page* read_cache_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp)
{
    folio* fo = mapping_read_folio_gfp(mapping, index, gfp);
    if (IS_ERR(fo))
        return ERR_CAST<page>(fo);
    return folio_page(fo, index - folio_index(fo));
}

EXPORT_SYMBOL(filemap_read);
EXPORT_SYMBOL(filemap_splice_read);
EXPORT_SYMBOL(generic_file_read_iter);
EXPORT_SYMBOL(mapping_read_folio_gfp);
EXPORT_SYMBOL(read_cache_folio);
EXPORT_SYMBOL(read_cache_page);
EXPORT_SYMBOL(read_cache_page_gfp);

}  // namespace orvek
