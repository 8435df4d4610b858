// The data of tmpfs files: the folio lookup that creates and charges pages,
// and on it reading, splicing, writing, faults, fallocate, range removal,
// eviction and the data and hole seeks. Nothing stands behind the folios:
// there is no swap, so a value entry can never be brought back, and reclaim
// keeps every folio.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/falloc.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/highmem.h>
#include <orvek/libfs.h>
#include <orvek/migrate.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pagevec.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/shmem_fs.h>
#include <orvek/signal.h>
#include <orvek/string.h>
#include <orvek/swap.h>
#include <orvek/uio.h>
#include <orvek/wait.h>
#include <orvek/writeback.h>
#include <orvek/xattr.h>
#include <orvek/xarray.h>
#include <orvek/splice.h>

#include "shmem_internal.h"

namespace orvek {

namespace {

// Reading and splicing ask this before they hand out a cached folio. A process with a writable
// shared mapping may have changed the page through another address, so the data cache must be
// flushed first.
bool mapping_mapped_writable(const address_space* mapping) { return atomic_read(&mapping->writable_mmaps) > 0; }

// A zero buffer refers to the shared zero page and never owns it: sharing
// it with another pipe takes nothing, and it cannot be stolen.
const pipe_buf_ops zero_pipe_buf_ops = {
    .release = [](pipe_info*, pipe_buf*) {},
    .get = [](pipe_info*, pipe_buf*) { return true; },
};

// Treats a value entry as the hole it must be in a build without swap,
// unless the slot changed meanwhile.
bool value_entry_still_there(address_space* mapping, unsigned long index, void* entry)
{
    // The entry was read without a lock, so the slot is loaded a second time. A different value
    // means another task replaced it, and the caller starts its lookup again.
    return xa_load(&mapping->folios, index) == entry;
}

}  // namespace

// ---- Folio lookup -------------------------------------------------------------------

int shmem_get_folio_gfp(inode* ino, unsigned long index, folio** foliop, int sgp, gfp_t gfp, vm_area_struct*,
                        vm_fault*, vm_fault_t*)
{
    // On success a folio comes back locked and with a reference that the caller must drop. A
    // return of 0 can also leave *foliop null, but only for SHMEM_GET_READ, where it stands for a
    // hole that reads as zeros.
    address_space* mapping = ino->i_mapping;
    bool once = false;
    int error;

// Every retry comes back to the size test, so a file that shrank meanwhile ends the lookup with
// -EINVAL instead of looping. Write lookups have to pass this test for an index past the end,
// because shmem_write_end raises the size only after the copy.
repeat:
    if (sgp <= SHMEM_GET_CACHE && (loff_t(index) << PAGE_SHIFT) >= i_size_read(ino))
        return -EINVAL;
    {
        bool alloced = false;
        folio* f = nullptr;
        void* entry = filemap_get_entry(mapping, index);
        if (xa_is_value(entry)) {
            if (!value_entry_still_there(mapping, index, entry))
                goto repeat;
            return -EINVAL;
        }
        if (entry) {
            f = static_cast<folio*>(entry);
            folio_lock(f);
            // The folio was found without its lock, and waiting for the lock may have let a
            // truncation remove it. The reference keeps the memory valid but not its place in the
            // file, so the mapping is compared again before the folio is used.
            if (unlikely(folio_mapping_raw(f) != mapping)) {
                folio_unlock(f);
                folio_put(f);
                goto repeat;
            }
            if (sgp == SHMEM_GET_WRITE)
                folio_mark_accessed(f);
            if (folio_test_uptodate(f))
                goto out;
            // Allocated by fallocate and not written yet: zeroed below
            // unless only read.
            if (sgp != SHMEM_GET_READ)
                goto clear;
            // A reader gets no folio here, just as for a hole, so the unwritten memory is never
            // shown. The lookup then leaves through the SHMEM_GET_READ return below.
            folio_unlock(f);
            folio_put(f);
            f = nullptr;
        }

        *foliop = nullptr;
        if (sgp == SHMEM_GET_READ)
            return 0;
        // This mode finds existing folios but must not fill holes, so absence is an error of its
        // own and not a null folio with success.
        if (sgp == SHMEM_GET_NOALLOC)
            return -ENOENT;

        // The block is charged before the folio exists, so a full instance fails without
        // allocating. From here until the folio is in the mapping, each failure has to give the
        // charge back itself.
        error = shmem_inode_acct_block(ino, 1);
        if (error)
            goto unacct;
        f = __folio_alloc(gfp, 0, 0, nullptr);
        if (!f) {
            shmem_inode_unacct_blocks(ino, 1);
            return -ENOMEM;
        }
        // The lock is set before the folio becomes visible in the mapping. Another task that finds
        // it there waits in folio_lock until this lookup's caller is done with it.
        folio_set_flag(f, PG_locked);
        folio_set_flag(f, PG_swapbacked);
        if (sgp == SHMEM_GET_WRITE)
            folio_set_flag(f, PG_referenced);
        // -EEXIST means another task filled the slot first. The charge and the new folio are given
        // back, and the code at unacct repeats the lookup, which then finds the other task's
        // folio.
        error = __filemap_add_folio(mapping, f, index, gfp, nullptr);
        if (error) {
            shmem_inode_unacct_blocks(ino, 1);
            folio_unlock(f);
            folio_put(f);
            goto unacct;
        }
        folio_add_lru(f);
        // Counts the one page just added to the inode. This comes after the insertion, so that the
        // count and the pages in the mapping agree.
        shmem_recalc_inode(ino, 1, 0);
        alloced = true;
        // A new folio of fallocate stays not up to date, so that an undo
        // can tell it from data written since.
        if (sgp == SHMEM_GET_FALLOC)
            sgp = SHMEM_GET_WRITE;

    clear:
        // SHMEM_GET_WRITE skips the zeroing because shmem_write_end clears whatever the copy
        // leaves out. A folio that an earlier fallocate left unwritten arrives here with the mode
        // still SHMEM_GET_FALLOC, so it is zeroed and marked up to date, and an undo of the
        // present call will not remove it.
        if (sgp != SHMEM_GET_WRITE && !folio_test_uptodate(f)) {
            zero_user_segments(&f->pg, 0, PAGE_SIZE, 0, 0);
            folio_set_flag(f, PG_uptodate);
        }
        // A truncation may have run while the folio was being made.
        if (sgp <= SHMEM_GET_CACHE && (loff_t(index) << PAGE_SHIFT) >= i_size_read(ino) && alloced) {
            // Only a folio added by this call is taken out again. The recalc then finds one page
            // fewer in the mapping than was counted and gives its block back.
            folio_clear_flag(f, PG_dirty);
            filemap_remove_folio(f);
            shmem_recalc_inode(ino, 0, 0);
            folio_unlock(f);
            folio_put(f);
            return -EINVAL;
        }
    out:
        *foliop = f;
        return 0;
    }

unacct:
    // Pages freed meanwhile are only given back by a recalc: try once more.
    if (error == -ENOSPC && !once) {
        // The flag lasts across the jump to repeat, so a file system that really is full returns
        // -ENOSPC on the second failure instead of looping.
        once = true;
        shmem_recalc_inode(ino, 0, 0);
        goto repeat;
    }
    if (error == -EEXIST)
        goto repeat;
    return error;
}

int shmem_get_folio(inode* ino, unsigned long index, folio** foliop, int sgp)
{
    // Uses the allocation flags stored in the mapping. Callers that need other flags go to
    // shmem_get_folio_gfp directly.
    return shmem_get_folio_gfp(ino, index, foliop, sgp, mapping_gfp_mask(ino->i_mapping), nullptr, nullptr,
                               nullptr);
}

folio* shmem_read_folio_gfp(address_space* mapping, unsigned long index, gfp_t gfp)
{
    // The lookup relies on the host being an inode of this file system, so any other mapping stops
    // here. The folio is returned unlocked but still referenced, and the caller has to put it.
    BUG_ON(mapping->ops != &shmem_aops);
    folio* f;
    int error = shmem_get_folio_gfp(mapping->host, index, &f, SHMEM_GET_CACHE, gfp, nullptr, nullptr, nullptr);
    if (error)
        return ERR_PTR<folio>(error);
    folio_unlock(f);
    return f;
}

page* shmem_read_mapping_page_gfp(address_space* mapping, unsigned long index, gfp_t gfp)
{
    folio* f = shmem_read_folio_gfp(mapping, index, gfp);
    if (IS_ERR(f))
        return ERR_CAST<page>(f);
    // The reference taken on the folio passes to the caller along with the page. For a folio of
    // one page the difference is 0.
    return folio_page(f, index - folio_index(f));
}

// ---- Faults ------------------------------------------------------------------------

vm_fault_t shmem_fault(vm_fault* vmf)
{
    inode* ino = file_inode(vmf->vma->vm_file);
    vm_fault_t ret = 0;

    // A hole punch in progress makes faults in its range wait for it, so
    // that it is not refilled behind the punch.
    if (unlikely(ino->i_private)) {
        // The test above was made without the lock and is only a hint that keeps ordinary faults
        // cheap. The range lies on the stack of the task in shmem_fallocate, so the pointer is
        // read again and followed only under i_lock.
        spin_lock(&ino->i_lock);
        auto* falloc = static_cast<shmem_falloc_range*>(ino->i_private);
        // A null waitq marks a plain fallocate, which holds up no faults. For a punch the range is
        // half open: with start 2 and next 6, faults at pages 2 to 5 wait and a fault at page 6
        // goes on.
        if (falloc && falloc->waitq && vmf->pgoff >= falloc->start && vmf->pgoff < falloc->next) {
            waitqueue_head* waitq = falloc->waitq;
            file* fpin = nullptr;
            ret = VM_FAULT_NOPAGE;
            if ((vmf->flags & FAULT_FLAG_ALLOW_RETRY) &&
                !(vmf->flags & (FAULT_FLAG_TRIED | FAULT_FLAG_RETRY_NOWAIT))) {
                // Once the mmap lock is dropped the area may be unmapped and its file closed, so
                // the file is pinned first to keep the inode alive for the lock taken after the
                // sleep. VM_FAULT_RETRY tells the caller that the lock is gone; without it
                // VM_FAULT_NOPAGE is returned, the lock stays held and the access simply faults
                // again.
                fpin = get_file(vmf->vma->vm_file);
                mmap_read_unlock(vmf->vma->vm_mm);
                ret = VM_FAULT_RETRY;
            }
            wait_entry wait{};
            init_wait_entry(&wait, 0);
            wait.wake_fn = synchronous_wake_function;
            // The task queues itself before it drops i_lock. The puncher needs that lock to clear
            // i_private and wake the queue, so the wakeup cannot fall between the check and the
            // sleep.
            prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
            spin_unlock(&ino->i_lock);
            schedule();
            // The queue lives on the puncher's stack: the entry is checked
            // and left only under the inode's lock.
            {
                spin_guard guard(&ino->i_lock);
                finish_wait(waitq, &wait);
            }
            if (fpin)
                fput(fpin);
            return ret;
        }
        spin_unlock(&ino->i_lock);
    }

    folio* f = nullptr;
    int err = shmem_get_folio_gfp(ino, vmf->pgoff, &f, SHMEM_GET_CACHE, mapping_gfp_mask(ino->i_mapping),
                                  vmf->vma, vmf, &ret);
    // A fault past the end of the file gets -EINVAL from the lookup and so ends as
    // VM_FAULT_SIGBUS, as does each error not singled out here.
    if (err) {
        if (err == -ENOMEM)
            return VM_FAULT_OOM;
        if (err == -EHWPOISON)
            return VM_FAULT_HWPOISON;
        return VM_FAULT_SIGBUS;
    }
    vmf->page = folio_page(f, vmf->pgoff - folio_index(f));
    // The folio is still locked, and VM_FAULT_LOCKED hands that lock and the reference to the
    // fault code. A truncation therefore cannot remove the page before it is mapped.
    return ret | VM_FAULT_LOCKED;
}

// ---- Reading -------------------------------------------------------------------------

ssize_t shmem_file_read_iter(kiocb* iocb, iov_iter* to)
{
    file* filp = iocb->ki_filp;
    inode* ino = file_inode(filp);
    address_space* mapping = ino->i_mapping;
    // The position is kept as a page index and an offset within the page, and is put together
    // again only after the loop. With 4096-byte pages, position 5000 gives index 1 and offset 904.
    unsigned long index = static_cast<unsigned long>(iocb->ki_pos >> PAGE_SHIFT);
    size_t offset = size_t(iocb->ki_pos & (PAGE_SIZE - 1));
    ssize_t retval = 0;
    int error = 0;

    for (;;) {
        loff_t isize = i_size_read(ino);
        unsigned long end_index = static_cast<unsigned long>(isize >> PAGE_SHIFT);
        // With a size of 10000 and 4096-byte pages, end_index is 2 and that page holds 1808 bytes.
        // With a size of exactly 8192, end_index is also 2 but holds 0 bytes, so the second test
        // ends the read there at offset 0.
        if (index > end_index)
            break;
        if (index == end_index && offset >= size_t(isize & (PAGE_SIZE - 1)))
            break;

        folio* f = nullptr;
        error = shmem_get_folio(ino, index, &f, SHMEM_GET_READ);
        if (error) {
            // -EINVAL here means the file shrank below this index after the size was read. That is
            // an ordinary end of file, so the bytes read so far, or 0, are returned.
            if (error == -EINVAL)
                error = 0;
            break;
        }
        // The lock must go before the copy: the destination may be a mapping of this same page,
        // and the fault would then wait in the lookup for a lock its own task holds. The reference
        // alone keeps the folio alive.
        if (f)
            folio_unlock(f);

        // Reads take no lock against truncation: look at the size again.
        isize = i_size_read(ino);
        end_index = static_cast<unsigned long>(isize >> PAGE_SHIFT);
        size_t nr = PAGE_SIZE;
        if (index == end_index) {
            nr = size_t(isize & (PAGE_SIZE - 1));
            if (nr <= offset) {
                if (f)
                    folio_put(f);
                break;
            }
        } else if (index > end_index) {
            if (f)
                folio_put(f);
            break;
        }
        // So far nr counted the valid bytes from the start of the page. For a size of 10000, index
        // 2 and offset 1000, it goes from 1808 to 808, and the copy stops at the end of the file.
        nr -= offset;

        size_t ret;
        if (f) {
            if (mapping_mapped_writable(mapping))
                flush_dcache_folio(f);
            // Only a read that starts at the beginning of the page counts as an access. Many small
            // reads that step through one page therefore do not make it look heavily used.
            if (!offset)
                folio_mark_accessed(f);
            ret = copy_page_to_iter(&f->pg, offset, nr, to);
            folio_put(f);
        } else if (user_backed_iter(to)) {
            // The zero page is copied from, never handed out.
            ret = copy_page_to_iter(empty_zero_page, offset, nr, to);
        } else {
            ret = iov_iter_zero(nr, to);
        }

        retval += ssize_t(ret);
        offset += ret;
        // Carries a full page over into the index: offset 904 plus 3192 copied bytes is 4096,
        // which gives the next index and offset 0.
        index += offset >> PAGE_SHIFT;
        offset &= PAGE_SIZE - 1;
        // This test has to come before the one for a short copy. A request that ends in the middle
        // of a page also copies less than nr, and that is success, not a fault.
        if (!iov_iter_count(to))
            break;
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
        cond_resched();
    }

    iocb->ki_pos = (loff_t(index) << PAGE_SHIFT) + loff_t(offset);
    if (!(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
    // An error is reported only if nothing was copied. After a partial read the caller gets the
    // byte count, and the next call meets the error.
    return retval ? retval : error;
}

ssize_t shmem_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned)
{
    inode* ino = file_inode(in);
    address_space* mapping = ino->i_mapping;
    size_t total_spliced = 0;
    int error = 0;

    // The request is cut to what the free slots can hold at one page each. With a limit of 16
    // slots and 14 in use, at most 8192 bytes are spliced with 4096-byte pages.
    unsigned used = pipe_occupancy(pipe->head, pipe->tail);
    size_t slots = pipe->usage_limit > used ? pipe->usage_limit - used : 0;
    len = min<size_t>(len, slots * PAGE_SIZE);

    do {
        if (*ppos >= i_size_read(ino))
            break;
        folio* f = nullptr;
        error = shmem_get_folio(ino, static_cast<unsigned long>(*ppos >> PAGE_SHIFT), &f, SHMEM_GET_READ);
        if (error) {
            if (error == -EINVAL)
                error = 0;
            break;
        }
        if (f)
            folio_unlock(f);

        loff_t isize = i_size_read(ino);
        // The lookup may have slept, so the size is read again; otherwise the subtraction below
        // could turn negative after a truncation.
        if (*ppos >= isize) {
            if (f)
                folio_put(f);
            break;
        }
        // The remainder is cut to the request in 64 bits: past 4 GB its low
        // 32 bits alone could be 0 or less than what is there.
        size_t part = size_t(min(loff_t(len), isize - *ppos));

        size_t n;
        if (f) {
            if (mapping_mapped_writable(mapping))
                flush_dcache_folio(f);
            folio_mark_accessed(f);
            // The pipe gets the folio's own page and not a copy of its bytes. The put that follows
            // drops only the reference of the lookup.
            n = splice_folio_into_pipe(pipe, f, *ppos, part);
            folio_put(f);
        } else {
            size_t offset = size_t(*ppos & (PAGE_SIZE - 1));
            // A hole is passed on one page at a time, since the single zero page backs it: at
            // offset 904 at most 3192 bytes go into one buffer.
            n = min<size_t>(part, PAGE_SIZE - offset);
            if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit)) {
                n = 0;
            } else {
                // The buffer is filled in before head moves, because head is what makes the slot
                // part of the pipe's contents.
                pipe_buf* buf = pipe_head_buf(pipe);
                *buf = pipe_buf{empty_zero_page, unsigned(offset), unsigned(n), &zero_pipe_buf_ops, 0, 0};
                pipe->head++;
            }
        }
        if (!n)
            break;
        // The file position, the remaining length and the total move together by what was really
        // placed, so a stop at any point leaves *ppos just behind the last spliced byte.
        len -= n;
        total_spliced += n;
        *ppos += loff_t(n);
        in->f_ra.prev_pos = *ppos;
        if (pipe_full(pipe->head, pipe->tail, pipe->usage_limit))
            break;
        cond_resched();
    } while (len);

    if (!(in->f_flags & O_NOATIME))
        touch_atime(&in->f_path);
    return total_spliced ? ssize_t(total_spliced) : error;
}

// ---- Writing -------------------------------------------------------------------------

ssize_t shmem_file_write_iter(kiocb* iocb, iov_iter* from)
{
    file* f = iocb->ki_filp;
    inode* ino = f->f_mapping->host;
    // The inode lock covers the checks and the whole copy. shmem_write_begin and shmem_write_end
    // read and raise i_size under it, and fallocate takes the same lock.
    inode_lock(ino);
    ssize_t ret = generic_write_checks(iocb, from);
    // A result of 0 means there is nothing to write, and it leaves by the same way as an error,
    // before privileges or times are touched.
    if (ret <= 0)
        goto unlock;
    ret = file_remove_privs(f);
    if (ret)
        goto unlock;
    ret = file_update_time(f);
    if (ret)
        goto unlock;
    ret = generic_perform_write(iocb, from);
unlock:
    inode_unlock(ino);
    return ret;
}

int shmem_write_begin(file*, address_space* mapping, loff_t pos, unsigned len, page** pagep, void**)
{
    inode* ino = mapping->host;
    shmem_inode* info = SHMEM_I(ino);
    // Both seals refuse any write. The grow seal refuses only one that passes the end: with a size
    // of 8192, 100 bytes at 8000 still pass and 200 bytes do not.
    if (unlikely(info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)))
        return -EPERM;
    if (unlikely(info->seals & F_SEAL_GROW) && pos + loff_t(len) > ino->i_size)
        return -EPERM;
    folio* f;
    // The folio stays locked and referenced while the data is copied in. shmem_write_end releases
    // both, so a successful begin has to be paired with it.
    int error = shmem_get_folio(ino, static_cast<unsigned long>(pos >> PAGE_SHIFT), &f, SHMEM_GET_WRITE);
    if (error)
        return error;
    *pagep = folio_page(f, 0);
    return 0;
}

int shmem_write_end(file*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* pg, void*)
{
    folio* f = page_folio(pg);
    inode* ino = mapping->host;
    // The size grows by what was really copied, not by what was asked for, and while the folio is
    // still locked.
    if (pos + loff_t(copied) > ino->i_size)
        WRITE_ONCE(ino->i_size, pos + loff_t(copied));
    if (!folio_test_uptodate(f)) {
        // What the copy did not cover must not show old memory.
        if (copied < PAGE_SIZE) {
            const unsigned from = unsigned(pos & (PAGE_SIZE - 1));
            // Clears the parts before and after the copied bytes. For position 5000 and 100 bytes
            // in a 4096-byte page, from is 904, and bytes 0 to 903 and 1004 to 4095 are zeroed.
            // With copied at 0 the two parts meet and the whole page is cleared.
            zero_user_segments(&f->pg, 0, from, from + copied, PAGE_SIZE);
        }
        // Set only after the zeroing, since readers treat an up-to-date folio as fit to copy. It
        // also protects the folio from the undo in shmem_fallocate.
        folio_set_flag(f, PG_uptodate);
    }
    folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
    return int(copied);
}

// Nothing can take the data: the folio is kept, dirty, and reclaim is told
// to keep it active.
int shmem_writepage(page* pg, writeback_control* wbc)
{
    folio* f = page_folio(pg);
    inode* ino = folio_mapping_raw(f)->host;
    shmem_inode* info = SHMEM_I(ino);
    WARN_ON_ONCE(!wbc->for_reclaim);
    WARN_ON_ONCE((info->flags & VM_LOCKED_SHMEM) || SHMEM_SB(ino->i_sb)->noswap);
    folio_mark_dirty(f);
    // The folio goes back to reclaim still locked, as WRITEPAGE_ACTIVATE requires. On the other
    // path this function has to unlock it.
    if (wbc->for_reclaim)
        return WRITEPAGE_ACTIVATE;
    folio_unlock(f);
    return 0;
}

namespace {

// Reports success without removing anything, so the page stays in the mapping and its data is not
// silently replaced by a hole.
int shmem_error_remove_page(address_space*, page*) { return 0; }

}  // namespace

// The address of this table also identifies the mappings handled here: shmem_read_folio_gfp
// insists on it, and shmem_evict_inode uses it to choose how to empty the inode.
const address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .dirty_folio = noop_dirty_folio,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .migrate_folio = migrate_folio,
    .error_remove_page = shmem_error_remove_page,
};

// ---- Range removal -------------------------------------------------------------------

namespace {

// Empties a value entry's slot if it still holds it: 1 when it did.
long shmem_free_swap(address_space* mapping, unsigned long index, void* radswap)
{
    // The exchange happens only if the slot still holds this entry, so a folio that took its place
    // meanwhile is never thrown out.
    void* old = xa_cmpxchg(&mapping->folios, index, radswap, nullptr, gfp_t{});
    return old == radswap ? 1 : 0;
}

// The folio at index for a partial truncation: the cached one, locked, or
// what a plain lookup gives.
folio* shmem_get_partial_folio(inode* ino, unsigned long index)
{
    folio* f = __filemap_get_folio(ino->i_mapping, index, GET_LOCK, gfp_t{});
    if (!IS_ERR(f))
        return f;
    // The error of the lookup is dropped, so null has to be the value left behind when it fails.
    // The callers read null as nothing to clear: a hole, an unwritten folio or an index past the
    // end.
    f = nullptr;
    shmem_get_folio(ino, index, &f, SHMEM_GET_READ);
    return f;
}

}  // namespace

void shmem_undo_range(inode* ino, loff_t lstart, loff_t lend, bool unfalloc)
{
    address_space* mapping = ino->i_mapping;
    shmem_inode* info = SHMEM_I(ino);
    // Both bounds are in bytes and lend is inclusive, with -1 for the end of the file. Only whole
    // pages fall in start to end - 1: bytes 5000 to 20479 give start 2 and end 5, with page 1 left
    // for the partial step. Bytes 5000 to 6000 give start 2 and end 1, so no whole page is
    // removed.
    unsigned long start = static_cast<unsigned long>((u64(lstart) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long end = lend == -1 ? ~0ul : static_cast<unsigned long>((lend + 1) >> PAGE_SHIFT);
    unsigned long indices[PAGEVEC_SIZE];
    folio_batch fbatch;
    long nr_swaps_freed = 0;

    if (!unfalloc && start < info->fallocend && info->fallocend <= end)
        info->fallocend = start;

    folio_batch_init(&fbatch);
    unsigned long index = start;
    // This pass gets its folios already locked, so it only unlocks them. Entries it does not get
    // are left to the second pass, which waits for each lock itself.
    while (index < end && find_lock_entries(mapping, &index, end - 1, &fbatch, indices)) {
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio* f = fbatch.folios[i];
            if (xa_is_value(f)) {
                if (!unfalloc)
                    nr_swaps_freed += shmem_free_swap(mapping, indices[i], f);
                continue;
            }
            // An undo removes only folios that are not yet up to date, since the others hold data
            // written after fallocate added them.
            if (!unfalloc || !folio_test_uptodate(f))
                truncate_inode_folio(mapping, f);
            folio_unlock(f);
        }
        // Value entries are not folios and hold no reference, so they have to leave the batch
        // before its folios are released.
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
        cond_resched();
    }

    // Whole pages are gone, and an undo has nothing partial.
    if (unfalloc)
        goto whole_folios;

    {
        bool same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
        folio* f = shmem_get_partial_folio(ino, static_cast<unsigned long>(lstart >> PAGE_SHIFT));
        if (f) {
            same_folio = lend < folio_pos(f) + loff_t(PAGE_SIZE);
            folio_mark_dirty(f);
            // If the helper returns false, the folio is kept out of the second pass by moving the
            // bound past it, so that the pass does not remove data outside the byte range.
            if (!truncate_inode_partial_folio(f, lstart, lend)) {
                start = folio_index(f) + 1;
                if (same_folio)
                    end = folio_index(f);
            }
            folio_unlock(f);
            folio_put(f);
        }
        // The last page is handled only if it is not the one already treated, so a range within a
        // single page is cleared once.
        if (!same_folio) {
            f = shmem_get_partial_folio(ino, static_cast<unsigned long>(lend >> PAGE_SHIFT));
            if (f) {
                folio_mark_dirty(f);
                if (!truncate_inode_partial_folio(f, lstart, lend))
                    end = folio_index(f);
                folio_unlock(f);
                folio_put(f);
            }
        }
    }

whole_folios:
    index = start;
    while (index < end) {
        cond_resched();
        if (!find_get_entries(mapping, &index, end - 1, &fbatch, indices)) {
            // Nothing missed, or a punch or undo: done. A truncation to the
            // end goes over it again until nothing is left.
            if (index == start || end != ~0ul)
                break;
            // Pages may have been added behind the scan while it ran. The scan ends only when a
            // pass from start finds nothing at all.
            index = start;
            continue;
        }
        for (unsigned i = 0; i < folio_batch_count(&fbatch); i++) {
            folio* f = fbatch.folios[i];
            if (xa_is_value(f)) {
                if (unfalloc)
                    continue;
                if (!shmem_free_swap(mapping, indices[i], f)) {
                    // It was swapped in meanwhile: look at that index again.
                    index = indices[i];
                    break;
                }
                nr_swaps_freed++;
                continue;
            }
            folio_lock(f);
            if (!unfalloc || !folio_test_uptodate(f)) {
                if (folio_mapping_raw(f) != mapping) {
                    // Truncated and refilled meanwhile: start again there.
                    folio_unlock(f);
                    // Only the inner loop ends here. The batch is still released below, and its
                    // remaining entries are found again from index.
                    index = indices[i];
                    break;
                }
                truncate_inode_folio(mapping, f);
            }
            folio_unlock(f);
        }
        folio_batch_remove_exceptionals(&fbatch);
        folio_batch_release(&fbatch);
    }

    // The pages removed from the mapping are settled here in one go, together with the emptied
    // value entries, which count as negative.
    shmem_recalc_inode(ino, 0, -nr_swaps_freed);
}

void shmem_truncate_range(inode* ino, loff_t lstart, loff_t lend)
{
    // The bounds go on unchanged: lend is the last byte to remove, and -1 removes up to the end.
    // The times and the version change even if the range held no folio.
    shmem_undo_range(ino, lstart, lend, false);
    inode_set_ctime_current(ino);
    ino->i_mtime = ino->i_ctime;
    inode_maybe_inc_iversion(ino, true);
}

void shmem_evict_inode(inode* ino)
{
    shmem_inode* info = SHMEM_I(ino);
    shmem_sb* sbinfo = SHMEM_SB(ino->i_sb);
    size_t freed = 0;

    if (ino->i_mapping->ops == &shmem_aops) {
        // Without VM_NORESERVE the memory for the whole size was reserved in advance, so it is
        // returned by size and not by pages present. This has to come before i_size is cleared.
        if (!(info->flags & VM_NORESERVE))
            vm_unacct_memory(shmem_size_pages(ino->i_size));
        // With the size at 0, the lookups made during the truncation are refused as past the end
        // and cannot add folios again.
        ino->i_size = 0;
        mapping_set_exiting(ino->i_mapping);
        shmem_truncate_range(ino, 0, -1);
        // The first look saves the lock for inodes that are not on the list. The second, under the
        // lock, is needed because another task may have taken the inode off, and shrinklist_len
        // must drop only once.
        if (!list_empty(&info->shrinklist)) {
            spin_guard g(&sbinfo->shrinklist_lock);
            if (!list_empty(&info->shrinklist)) {
                list_del_init(&info->shrinklist);
                sbinfo->shrinklist_len--;
            }
        }
        // Nothing is ever put on the swap list in a build without swap.
        WARN_ON_ONCE(!list_empty(&info->swaplist));
    } else {
        // A short symlink or other inode keeps nothing in its mapping, but
        // what is there goes.
        truncate_inode_pages_final(&ino->i_data);
    }
    // Its attributes go with it; a limited instance gets their space back.
    simple_xattrs_free(&info->xattrs, sbinfo->max_inodes ? &freed : nullptr);
    shmem_free_inode(ino->i_sb, freed);
    // All pages are gone and settled by now, so blocks still counted would mean that the
    // accounting and the mapping have drifted apart.
    WARN_ON(ino->i_blocks);
    clear_inode(ino);
}

// ---- fallocate -----------------------------------------------------------------------

long shmem_fallocate(file* filp, int mode, loff_t offset, loff_t len)
{
    inode* ino = file_inode(filp);
    shmem_sb* sbinfo = SHMEM_SB(ino->i_sb);
    shmem_inode* info = SHMEM_I(ino);
    shmem_falloc_range shmem_falloc{};
    long error;

    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;

    inode_lock(ino);

    if (mode & FALLOC_FL_PUNCH_HOLE) {
        address_space* mapping = filp->f_mapping;
        // The start is rounded up and the end down, so that only whole pages are unmapped. Offset
        // 5000 and length 20000 give bytes 8192 to 24575, thus start 2 and next 6. Offset 5000 and
        // length 1000 give an end below the start: nothing is unmapped and no fault waits.
        loff_t unmap_start = loff_t((u64(offset) + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1));
        loff_t unmap_end = loff_t(u64(offset + len) & ~u64(PAGE_SIZE - 1)) - 1;
        waitqueue_head shmem_falloc_waitq;
        init_waitqueue_head(&shmem_falloc_waitq);

        if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
            error = -EPERM;
            goto out;
        }
        shmem_falloc.waitq = &shmem_falloc_waitq;
        shmem_falloc.start = static_cast<unsigned long>(unmap_start >> PAGE_SHIFT);
        shmem_falloc.next = static_cast<unsigned long>((unmap_end + 1) >> PAGE_SHIFT);
        {
            spin_guard guard(&ino->i_lock);
            // The range is published before anything is unmapped. In the other order a fault could
            // bring a page back between the unmapping and the truncation.
            ino->i_private = &shmem_falloc;
        }

        if (unmap_end > unmap_start)
            unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
        // Takes the exact byte range, not the rounded one, so that the partial pages at both ends
        // are cleared as well.
        shmem_truncate_range(ino, offset, offset + len - 1);

        {
            spin_guard guard(&ino->i_lock);
            // The pointer is cleared in the same locked section as the wakeup, so no new fault can
            // join a queue that is about to leave the stack.
            ino->i_private = nullptr;
            wake_up_all(&shmem_falloc_waitq);
            // Every waiter took itself off the queue before it goes away.
            WARN_ON_ONCE(!list_empty(&shmem_falloc_waitq.entries));
        }
        error = 0;
        goto out;
    }

    {
        error = inode_newsize_ok(ino, offset + len);
        if (error)
            goto out;
        if ((info->seals & F_SEAL_GROW) && offset + len > ino->i_size) {
            error = -EPERM;
            goto out;
        }
        unsigned long start = static_cast<unsigned long>(offset >> PAGE_SHIFT);
        // Here the range is widened to each page it touches, unlike for a punch: offset 5000 and
        // length 10000 give start 1 and end 4, so pages 1 to 3 are allocated.
        unsigned long end = static_cast<unsigned long>((u64(offset + len) + PAGE_SIZE - 1) >> PAGE_SHIFT);
        // Far too much for the instance: fail before filling it.
        if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
            error = -ENOSPC;
            goto out;
        }

        shmem_falloc.waitq = nullptr;
        shmem_falloc.start = start;
        shmem_falloc.next = start;
        shmem_falloc.nr_falloced = 0;
        shmem_falloc.nr_unswapped = 0;
        {
            spin_guard guard(&ino->i_lock);
            ino->i_private = &shmem_falloc;
        }

        // Reclaim may write folios beyond the end up to fallocend.
        unsigned long undo_fallocend = info->fallocend;
        if (info->fallocend < end)
            info->fallocend = end;

        for (unsigned long index = start; index < end;) {
            folio* f = nullptr;
            if (signal_pending(current))
                error = -EINTR;
            else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
                error = -ENOMEM;
            else
                error = shmem_get_folio(ino, index, &f, SHMEM_GET_FALLOC);
            // The undo ends at the last byte before page index: start 1 and index 3 cover bytes
            // 4096 to 12287. It must be skipped while index equals start, since for start 0 the
            // last byte would come out as -1, which means the end of the file.
            if (error) {
                info->fallocend = undo_fallocend;
                // Only the folios this call added and nobody wrote go.
                if (index > start)
                    shmem_undo_range(ino, loff_t(start) << PAGE_SHIFT, (loff_t(index) << PAGE_SHIFT) - 1, true);
                goto undone;
            }
            index = folio_index(f) + 1;
            // Behind the last possible index the sum wraps to 0, which would start the loop over.
            // The largest value ends it instead.
            if (!index)
                index = ~0ul;
            // A folio that is not up to date was added by this call. One that was there before, or
            // was zeroed by the lookup, is not counted.
            if (!folio_test_uptodate(f))
                shmem_falloc.nr_falloced += index - shmem_falloc.next;
            shmem_falloc.next = index;
            // The folio is marked dirty although nothing was written to it, so that reclaim does
            // not drop it as a clean page and lose the space just reserved.
            folio_mark_dirty(f);
            folio_unlock(f);
            folio_put(f);
            cond_resched();
        }

        // The size grows only once every page is in place. A failed call jumps past this and
        // leaves the size as it was.
        if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > ino->i_size)
            WRITE_ONCE(ino->i_size, offset + len);
    undone:
        spin_guard guard(&ino->i_lock);
        // Success and failure both pass here, since the range is a local variable and must not
        // stay reachable. No wakeup is needed, as a null waitq let no fault wait.
        ino->i_private = nullptr;
    }
out:
    if (!error)
        file_modified(filp);
    inode_unlock(ino);
    return error;
}

// ---- Seeking -------------------------------------------------------------------------

loff_t shmem_file_llseek(file* f, loff_t offset, int whence)
{
    inode* ino = f->f_mapping->host;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(f, offset, whence, MAX_LFS_FILESIZE, i_size_read(ino));
    if (offset < 0)
        return -ENXIO;
    // Writers and fallocate change the size under this lock, so the search runs against a steady
    // end of file.
    inode_lock(ino);
    offset = mapping_seek_hole_data(f->f_mapping, offset, ino->i_size, whence);
    // The file position moves only if the search succeeded. A negative result is passed on as the
    // error and leaves it alone.
    if (offset >= 0)
        offset = vfs_setpos(f, offset, MAX_LFS_FILESIZE);
    inode_unlock(ino);
    return offset;
}

// The sync entry does nothing because the folios themselves are the only copy of the data, so
// there is nowhere to write them.
const file_operations shmem_file_operations = {
    .open = shmem_file_open,
    .mmap = shmem_mmap,
    .get_unmapped_area = shmem_get_unmapped_area,
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = shmem_file_write_iter,
    .fsync = noop_fsync,
    .splice_read = shmem_file_splice_read,
    .splice_write = iter_file_splice_write,
    .fallocate = shmem_fallocate,
};

// What loadable modules may bind to here (the declarations are this
// subsystem's own).
EXPORT_SYMBOL(shmem_aops);
EXPORT_SYMBOL(shmem_read_folio_gfp);
EXPORT_SYMBOL(shmem_read_mapping_page_gfp);
EXPORT_SYMBOL(shmem_truncate_range);

}  // namespace orvek
