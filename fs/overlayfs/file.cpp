// Overlay regular files: an open overlay file is a shell around a real
// file on the upper or a lower layer. Every operation re-resolves the real
// file, since the object may have been copied up since the open, and runs
// the real operation under the mounter's credentials.
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fadvise.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/splice.h>
#include <orvek/uio.h>
#include <orvek/mm_types.h>
#include <orvek/refcount.h>
#include <orvek/slab.h>

#include "../internal.h"

#include "overlayfs.h"

namespace orvek {

namespace {

// Flags an open file may change with F_SETFL.
constexpr unsigned OVL_SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT;
// Flags the real file must not see.
constexpr unsigned OVL_OPEN_DROP = O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC;

// Opens the real object with the overlay file's flags. Both the permission check and the open run
// under the credentials ovl_override_creds installs. The result is a file the caller must fput, or
// an ERR_PTR, never null. ovl_open keeps it for the life of the overlay file; ovl_real_fdget_meta
// keeps it for one operation.
file* ovl_open_realfile(const file* f, const path* realpath)
{
    inode* realinode = d_inode(realpath->dentry);
    inode* ino = file_inode(f);
    int flags = int(f->f_flags | O_NOATIME);
    // The access mode is a small enumeration, not a bit set, so each right is derived by excluding
    // the opposite mode: O_RDONLY gives MAY_READ, O_WRONLY gives MAY_WRITE, and O_RDWR passes both
    // tests and gives both. O_APPEND then adds MAY_APPEND.
    int acc_mode = ((flags & O_ACCMODE) != O_WRONLY ? MAY_READ : 0) | ((flags & O_ACCMODE) != O_RDONLY ? MAY_WRITE : 0);
    if (flags & O_APPEND)
        acc_mode |= MAY_APPEND;
    const cred* old_cred = ovl_override_creds(ino->i_sb);
    mnt_idmap* real_idmap = mnt_idmap_of(realpath->mnt);
    file* realfile;
    int err = inode_permission(real_idmap, realinode, MAY_OPEN | acc_mode);
    if (err) {
        realfile = static_cast<file*>(ERR_PTR(err));
    } else {
        // O_NOATIME was added unasked above, and an open with it is refused to anyone but the
        // owner or a capable task. Dropping it here keeps the open from failing over a flag the
        // user may never have set.
        if (!inode_owner_or_capable(real_idmap, realinode))
            flags &= ~O_NOATIME;
        realfile = backing_file_open(&f->f_path, flags, realpath, current_cred());
    }
    // Reached on the error path too; returning earlier would leave the task running with the
    // overridden credentials.
    revert_creds(old_cred);
    return realfile;
}

// Brings a real file's changeable flags in line with those of the overlay file, repeating the
// checks F_SETFL would make, but against the real inode and real file. Bits outside OVL_SETFL_MASK
// are ignored in the request and kept in the file.
int ovl_change_flags(file* f, unsigned flags)
{
    inode* ino = file_inode(f);
    flags &= OVL_SETFL_MASK;
    // The XOR leaves only the bits that differ, so an append-only inode refuses a change of
    // O_APPEND, not its presence: if the file has O_APPEND and the request is O_APPEND |
    // O_NONBLOCK, only O_NONBLOCK differs and the call goes on.
    if (((flags ^ f->f_flags) & O_APPEND) && IS_APPEND(ino))
        return -EPERM;
    if ((flags & O_DIRECT) && !(f->f_mode & FMODE_CAN_ODIRECT))
        return -EINVAL;
    if (f->f_op->check_flags) {
        int err = f->f_op->check_flags(int(flags));
        if (err)
            return err;
    }
    f->f_flags = (f->f_flags & ~OVL_SETFL_MASK) | flags;
    // The cached iocb flags are computed from f_flags, so this has to follow the assignment;
    // otherwise new requests would still carry the old append or direct setting.
    f->f_iocb_flags = iocb_flags(f);
    return 0;
}

// The real file for one operation; owned ones are closed by fdput.
struct ovl_fd {
    file* real;
    // False while real is borrowed from private_data, whose reference belongs to the open overlay
    // file and is dropped in ovl_release.
    bool owned;
};

void ovl_fdput(ovl_fd* fd)
{
    if (fd->owned)
        fput(fd->real);
}

// Picks the real file for one operation. It starts from the file stored at open and replaces it
// only if the overlay object now resolves to another inode. With allow_meta the object supplying
// metadata is enough; without it the one holding the data is needed, and its lower data is
// verified first. On error nothing is owned, so callers return without ovl_fdput.
int ovl_real_fdget_meta(const file* f, ovl_fd* real, bool allow_meta)
{
    dentry* d = f->f_path.dentry;
    path realpath;
    real->real = static_cast<file*>(f->private_data);
    real->owned = false;
    if (allow_meta) {
        ovl_path_real(d, &realpath);
    } else {
        int err = ovl_verify_lowerdata(d);
        if (err)
            return err;
        ovl_path_realdata(d, &realpath);
    }
    if (!realpath.dentry)
        return -EIO;
    // Copied up since the open: a file of its own on the new object.
    if (file_inode(real->real) != d_inode(realpath.dentry)) {
        file* nf = ovl_open_realfile(f, &realpath);
        if (IS_ERR(nf))
            return int(PTR_ERR(nf));
        // The new file is not stored in private_data: the old one may be in use by a concurrent
        // operation or a mapping. After a copy-up, each later operation through this overlay file
        // therefore opens and closes its own.
        real->real = nf;
        real->owned = true;
        return 0;
    }
    // F_SETFL changes only the overlay file, so the stored real file catches up here, at its next
    // use. O_NOATIME is left out of the comparison because ovl_open_realfile adds it on its own
    // and would otherwise cause a mismatch on nearly every call.
    if ((f->f_flags ^ real->real->f_flags) & ~unsigned(O_NOATIME))
        return ovl_change_flags(real->real, f->f_flags);
    return 0;
}

int ovl_real_fdget(const file* f, ovl_fd* real) { return ovl_real_fdget_meta(f, real, false); }

int ovl_open(inode* ino, file* f)
{
    dentry* d = f->f_path.dentry;
    int err = ovl_verify_lowerdata(d);
    if (err)
        return err;
    // Must come before the path is resolved: an open that triggers copy-up has to get the new
    // upper file, not the lower one it replaces.
    err = ovl_maybe_copy_up(d, int(f->f_flags));
    if (err)
        return err;
    // Truncation was done by the copy-up or is done through setattr.
    f->f_flags &= ~OVL_OPEN_DROP;
    path realpath;
    ovl_path_realdata(d, &realpath);
    if (!realpath.dentry)
        return -EIO;
    (void)ino;
    file* realfile = ovl_open_realfile(f, &realpath);
    if (IS_ERR(realfile))
        return int(PTR_ERR(realfile));
    f->private_data = realfile;
    return 0;
}

int ovl_release(inode*, file* f)
{
    fput(static_cast<file*>(f->private_data));
    return 0;
}

// Updates the access time on the overlay path, the real file normally being open with O_NOATIME.
// Without an upper inode there is nowhere to record it, so nothing happens.
void ovl_file_accessed(file* f)
{
    inode* ino = file_inode(f);
    if (f->f_flags & O_NOATIME)
        return;
    inode* upperinode = ovl_inode_upper(ino);
    if (!upperinode)
        return;
    if (ino->i_mtime.tv_sec != upperinode->i_mtime.tv_sec || ino->i_mtime.tv_nsec != upperinode->i_mtime.tv_nsec ||
        ino->i_ctime.tv_sec != upperinode->i_ctime.tv_sec || ino->i_ctime.tv_nsec != upperinode->i_ctime.tv_nsec) {
        // A relatime decision compares the access time with mtime and ctime, so stale copies in
        // the overlay inode could make touch_atime skip or repeat an update.
        ino->i_mtime = upperinode->i_mtime;
        ino->i_ctime = upperinode->i_ctime;
    }
    touch_atime(&f->f_path);
}

// Translates per-request iocb flags into the flags vfs_iter_read and vfs_iter_write accept. Only
// these four are carried over; direct I/O follows from the real file's own flags, synchronised in
// ovl_real_fdget_meta.
rwf_t ovl_iocb_to_rwf(int ifl)
{
    rwf_t flags = 0;
    if (ifl & IOCB_NOWAIT)
        flags |= RWF_NOWAIT;
    if (ifl & IOCB_HIPRI)
        flags |= RWF_HIPRI;
    if (ifl & IOCB_DSYNC)
        flags |= RWF_DSYNC;
    if (ifl & IOCB_SYNC)
        flags |= RWF_SYNC;
    return flags;
}

// Delegates to the real file, because results such as the end of file or data and hole positions
// depend on it. The real position is only scratch space: loaded before the seek and copied back
// after it.
loff_t ovl_llseek(file* f, loff_t offset, int whence)
{
    inode* ino = file_inode(f);
    // Neither needs the real file.
    if (offset == 0) {
        if (whence == SEEK_CUR)
            return f->f_pos;
        if (whence == SEEK_SET)
            return vfs_setpos(f, 0, 0);
    }
    ovl_fd real;
    int err = ovl_real_fdget(f, &real);
    if (err)
        return err;
    loff_t ret;
    {
        // The overlay position stays the master copy across copy-up.
        mutex_guard g(&OVL_I(ino)->lock);
        // The real file may be shared by concurrent seeks or freshly opened at position 0, so its
        // own position means nothing; loading it, seeking and reading it back must stay under one
        // lock.
        real.real->f_pos = f->f_pos;
        const cred* old_cred = ovl_override_creds(ino->i_sb);
        ret = vfs_llseek(real.real, offset, whence);
        revert_creds(old_cred);
        f->f_pos = real.real->f_pos;
    }
    ovl_fdput(&real);
    return ret;
}

// One asynchronous read or write on the real file: the real request, the
// caller's, and two references (the submitter's and the completion's) so
// that either may come last.
struct ovl_aio_req {
    kiocb iocb;
    refcount_t ref;
    kiocb* orig_iocb;
    bool write;
};

kmem_cache* ovl_aio_request_cachep;

// The last reference releases the real file as well, so the file outlives the ovl_fdput the
// submitter does right after queueing.
void ovl_aio_put(ovl_aio_req* aio_req)
{
    if (refcount_dec_and_test(&aio_req->ref)) {
        fput(aio_req->iocb.ki_filp);
        kmem_cache_free(ovl_aio_request_cachep, aio_req);
    }
}

// Finishes a request exactly once, either from ovl_aio_rw_complete or from ovl_aio_submit when
// nothing was queued. It hands the final position to the caller's request and drops the
// completion's reference, after which aio_req must not be touched.
void ovl_aio_cleanup_handler(ovl_aio_req* aio_req)
{
    kiocb* iocb = &aio_req->iocb;
    kiocb* orig_iocb = aio_req->orig_iocb;
    if (aio_req->write) {
        file_end_write(iocb->ki_filp);
        ovl_copyattr(file_inode(orig_iocb->ki_filp));
    }
    orig_iocb->ki_pos = iocb->ki_pos;
    ovl_aio_put(aio_req);
}

void ovl_aio_rw_complete(kiocb* iocb, long res)
{
    ovl_aio_req* aio_req = container_of(iocb, ovl_aio_req, iocb);
    // Read before the cleanup, which may free aio_req.
    kiocb* orig_iocb = aio_req->orig_iocb;
    ovl_aio_cleanup_handler(aio_req);
    orig_iocb->ki_complete(orig_iocb, res);
}

// Submits the caller's asynchronous request on the real file; a result
// other than "queued" means it completed at once.
ssize_t ovl_aio_submit(kiocb* iocb, iov_iter* iter, file* realfile, int ki_flags, bool write)
{
    auto* aio_req = static_cast<ovl_aio_req*>(kmem_cache_zalloc(ovl_aio_request_cachep, GFP_KERNEL));
    if (!aio_req)
        return -ENOMEM;
    aio_req->orig_iocb = iocb;
    aio_req->write = write;
    aio_req->iocb.ki_filp = get_file(realfile);
    aio_req->iocb.ki_pos = iocb->ki_pos;
    aio_req->iocb.ki_flags = ki_flags;
    aio_req->iocb.ki_ioprio = iocb->ki_ioprio;
    aio_req->iocb.ki_complete = ovl_aio_rw_complete;
    // If the request is queued, the submitter's put and the completion's put may come in either
    // order, and the later one frees. If it finishes at once, the count goes from 2 to 1 at the
    // put below and to 0 in the cleanup handler.
    refcount_set(&aio_req->ref, 2);
    ssize_t ret;
    if (write) {
        // The real file system stays unfrozen until the write completes.
        file_start_write(realfile);
        ret = vfs_iocb_iter_write(realfile, &aio_req->iocb, iter);
    } else {
        ret = vfs_iocb_iter_read(realfile, &aio_req->iocb, iter);
    }
    ovl_aio_put(aio_req);
    // The completion callback does not run in this case, so its share of the work is done here and
    // the caller gets the result as the return value. With -EIOCBQUEUED, aio_req may already be
    // freed and is not looked at again.
    if (ret != -EIOCBQUEUED)
        ovl_aio_cleanup_handler(aio_req);
    return ret;
}

}  // namespace

// The cache has to exist before the first asynchronous request, since ovl_aio_submit allocates
// from it without checking.
int ovl_aio_request_cache_init()
{
    ovl_aio_request_cachep = kmem_cache_create("ovl_aio_req", sizeof(ovl_aio_req), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return ovl_aio_request_cachep ? 0 : -ENOMEM;
}

void ovl_aio_request_cache_destroy()
{
    kmem_cache_destroy(ovl_aio_request_cachep);
    ovl_aio_request_cachep = nullptr;
}

namespace {

ssize_t ovl_read_iter(kiocb* iocb, iov_iter* iter)
{
    file* f = iocb->ki_filp;
    if (!iov_iter_count(iter))
        return 0;
    ovl_fd real;
    int err = ovl_real_fdget(f, &real);
    if (err)
        return err;
    ssize_t ret = -EINVAL;
    // The request was set up against the overlay file, but the real file now in use may lack
    // direct I/O support; such a request fails with -EINVAL instead of silently going through the
    // page cache.
    if (!(iocb->ki_flags & IOCB_DIRECT) || (real.real->f_mode & FMODE_CAN_ODIRECT)) {
        const cred* old_cred = ovl_override_creds(file_inode(f)->i_sb);
        if (is_sync_kiocb(iocb))
            ret = vfs_iter_read(real.real, iter, &iocb->ki_pos, ovl_iocb_to_rwf(iocb->ki_flags));
        else
            ret = ovl_aio_submit(iocb, iter, real.real, iocb->ki_flags, false);
        revert_creds(old_cred);
        ovl_file_accessed(f);
    }
    ovl_fdput(&real);
    return ret;
}

// Holds the overlay inode lock throughout, so privilege removal, a possible switch of real file
// and the attribute refresh are not interleaved with other writers. For an asynchronous write the
// lock covers submission only; the attributes are then refreshed by the cleanup handler.
ssize_t ovl_write_iter(kiocb* iocb, iov_iter* iter)
{
    file* f = iocb->ki_filp;
    inode* ino = file_inode(f);
    if (!iov_iter_count(iter))
        return 0;
    inode_lock(ino);
    // The mode may have changed on the real inode.
    ovl_copyattr(ino);
    // Done with the caller's credentials, before the override, since whether setuid bits must go
    // depends on who is writing.
    ssize_t ret = file_remove_privs(f);
    if (!ret) {
        ovl_fd real;
        ret = ovl_real_fdget(f, &real);
        if (!ret) {
            ret = -EINVAL;
            if (!(iocb->ki_flags & IOCB_DIRECT) || (real.real->f_mode & FMODE_CAN_ODIRECT)) {
                int ifl = iocb->ki_flags;
                // A volatile mount gives no durability guarantee, so the sync flags are stripped
                // from a local copy; the caller's iocb stays as it was.
                if (OVL_FS(ino->i_sb)->config.ovl_volatile)
                    ifl &= ~(IOCB_DSYNC | IOCB_SYNC);
                const cred* old_cred = ovl_override_creds(ino->i_sb);
                if (is_sync_kiocb(iocb)) {
                    file_start_write(real.real);
                    ret = vfs_iter_write(real.real, iter, &iocb->ki_pos, ovl_iocb_to_rwf(ifl));
                    file_end_write(real.real);
                    // New size and times.
                    ovl_copyattr(ino);
                } else {
                    ret = ovl_aio_submit(iocb, iter, real.real, ifl, true);
                }
                revert_creds(old_cred);
            }
            ovl_fdput(&real);
        }
    }
    inode_unlock(ino);
    return ret;
}

ssize_t ovl_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags)
{
    ovl_fd real;
    int err = ovl_real_fdget(in, &real);
    if (err)
        return err;
    const cred* old_cred = ovl_override_creds(file_inode(in)->i_sb);
    ssize_t ret = vfs_splice_read(real.real, ppos, pipe, len, flags);
    revert_creds(old_cred);
    ovl_file_accessed(in);
    ovl_fdput(&real);
    return ret;
}

int ovl_mmap(file* f, vm_area_struct* vma)
{
    // The file opened at open time, even after a copy-up.
    file* realfile = static_cast<file*>(f->private_data);
    if (!realfile->f_op->mmap)
        return -ENODEV;
    if (WARN_ON(f != vma->vm_file))
        return -EIO;
    // From here the mapping refers to the real file, so page faults go directly to it and the
    // overlay is no longer involved. That is why vma->vm_file, not f, is passed on below.
    vma_set_file(vma, realfile);
    const cred* old_cred = ovl_override_creds(file_inode(f)->i_sb);
    int ret = realfile->f_op->mmap(vma->vm_file, vma);
    revert_creds(old_cred);
    ovl_file_accessed(f);
    return ret;
}

int ovl_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    // Zero means there is nothing to sync and is returned as success; a negative value is an error
    // to report. Only a positive status goes on to the real file.
    int ret = ovl_sync_status(OVL_FS(file_inode(f)->i_sb));
    if (ret <= 0)
        return ret;
    ovl_fd real;
    // A full fsync must reach the upper inode even if it holds only metadata, while a datasync
    // wants the file with the data. If that data is still in a lower layer, the test below fails
    // and the result is 0.
    ret = ovl_real_fdget_meta(f, &real, !datasync);
    if (ret)
        return ret;
    // A lower file is never synced: its layer is read-only.
    if (file_inode(real.real) == ovl_inode_upper(file_inode(f))) {
        const cred* old_cred = ovl_override_creds(file_inode(f)->i_sb);
        ret = vfs_fsync_range(real.real, start, end, datasync);
        revert_creds(old_cred);
    }
    ovl_fdput(&real);
    return ret;
}

long ovl_fallocate(file* f, int mode, loff_t offset, loff_t len)
{
    inode* ino = file_inode(f);
    inode_lock(ino);
    ovl_copyattr(ino);
    long ret = file_remove_privs(f);
    if (!ret) {
        ovl_fd real;
        ret = ovl_real_fdget(f, &real);
        if (!ret) {
            const cred* old_cred = ovl_override_creds(ino->i_sb);
            ret = vfs_fallocate(real.real, mode, offset, len);
            revert_creds(old_cred);
            // Allocation may have changed size, blocks or times, and runs on failure too, as the
            // real operation may have been partly done.
            ovl_copyattr(ino);
            ovl_fdput(&real);
        }
    }
    inode_unlock(ino);
    return ret;
}

int ovl_flush(file* f, void* id)
{
    ovl_fd real;
    int err = ovl_real_fdget(f, &real);
    if (err)
        return err;
    if (real.real->f_op->flush) {
        const cred* old_cred = ovl_override_creds(file_inode(f)->i_sb);
        err = real.real->f_op->flush(real.real, id);
        revert_creds(old_cred);
    }
    ovl_fdput(&real);
    return err;
}

int ovl_fadvise(file* f, loff_t offset, loff_t len, int advice)
{
    ovl_fd real;
    int err = ovl_real_fdget(f, &real);
    if (err)
        return err;
    const cred* old_cred = ovl_override_creds(file_inode(f)->i_sb);
    err = vfs_fadvise(real.real, offset, len, advice);
    revert_creds(old_cred);
    ovl_fdput(&real);
    return err;
}

ssize_t ovl_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags)
{
    inode* ino = file_inode(out);
    inode_lock(ino);
    ovl_copyattr(ino);
    ssize_t ret = file_remove_privs(out);
    if (!ret) {
        ovl_fd real;
        ret = ovl_real_fdget(out, &real);
        if (!ret) {
            const cred* old_cred = ovl_override_creds(ino->i_sb);
            // The real file's freeze protection before the pipe's lock, as
            // on the write path.
            file_start_write(real.real);
            ret = iter_file_splice_write(pipe, real.real, ppos, len, flags);
            file_end_write(real.real);
            ovl_copyattr(ino);
            revert_creds(old_cred);
            ovl_fdput(&real);
        }
    }
    inode_unlock(ino);
    return ret;
}

enum ovl_copyop { OVL_COPY, OVL_CLONE, OVL_DEDUPE };

// Shared body of copy, clone and dedupe. Only the destination inode is locked; both real files are
// resolved under that lock, and the operation runs between them, so the real file system sees two
// of its own files.
loff_t ovl_copyfile(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t len, unsigned flags,
                    ovl_copyop op)
{
    inode* inode_out = file_inode(file_out);
    loff_t ret;
    inode_lock(inode_out);
    // Dedupe leaves the destination's contents unchanged, so it must not strip setuid bits or
    // other privileges.
    if (op != OVL_DEDUPE) {
        ovl_copyattr(inode_out);
        ret = file_remove_privs(file_out);
        if (ret)
            goto out_unlock;
    }
    {
        ovl_fd real_out;
        ret = ovl_real_fdget(file_out, &real_out);
        if (ret)
            goto out_unlock;
        // The destination is already held at this point, so a failure here must release it, and
        // only it.
        ovl_fd real_in;
        ret = ovl_real_fdget(file_in, &real_in);
        if (ret) {
            ovl_fdput(&real_out);
            goto out_unlock;
        }
        const cred* old_cred = ovl_override_creds(file_inode(file_out)->i_sb);
        switch (op) {
        case OVL_COPY:
            ret = vfs_copy_file_range(real_in.real, pos_in, real_out.real, pos_out, size_t(len), flags);
            break;
        case OVL_CLONE:
            ret = vfs_clone_file_range(real_in.real, pos_in, real_out.real, pos_out, len, flags);
            break;
        case OVL_DEDUPE:
            ret = vfs_dedupe_file_range_one(real_in.real, pos_in, real_out.real, pos_out, len, flags);
            break;
        }
        revert_creds(old_cred);
        ovl_copyattr(inode_out);
        ovl_fdput(&real_in);
        ovl_fdput(&real_out);
    }
out_unlock:
    inode_unlock(inode_out);
    return ret;
}

ssize_t ovl_copy_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, size_t len,
                            unsigned flags)
{
    return ssize_t(ovl_copyfile(file_in, pos_in, file_out, pos_out, loff_t(len), flags, OVL_COPY));
}

// Picks the operation from the flags: 0 becomes a clone, and REMAP_FILE_DEDUP |
// REMAP_FILE_CAN_SHORTEN a dedupe. Unknown bits are refused first, so none reaches the real file
// system. A dedupe needs both files to have an upper inode already.
loff_t ovl_remap_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t len,
                            unsigned remap_flags)
{
    if (remap_flags & ~(REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN))
        return -EINVAL;
    // A dedupe request never copies anything up.
    if ((remap_flags & REMAP_FILE_DEDUP) &&
        (!ovl_inode_upper(file_inode(file_in)) || !ovl_inode_upper(file_inode(file_out))))
        return -EPERM;
    return ovl_copyfile(file_in, pos_in, file_out, pos_out, len, remap_flags,
                        (remap_flags & REMAP_FILE_DEDUP) ? OVL_DEDUPE : OVL_CLONE);
}

}  // namespace

// The handlers are local to this file and are reached through this table. Each one after open
// relies on private_data holding the real file that ovl_open stored.
const file_operations ovl_file_operations = {
    .open = ovl_open,
    .flush = ovl_flush,
    .release = ovl_release,
    .mmap = ovl_mmap,
    .fadvise = ovl_fadvise,
    .llseek = ovl_llseek,
    .read_iter = ovl_read_iter,
    .write_iter = ovl_write_iter,
    .fsync = ovl_fsync,
    .splice_read = ovl_splice_read,
    .splice_write = ovl_splice_write,
    .fallocate = ovl_fallocate,
    .copy_file_range = ovl_copy_file_range,
    .remap_file_range = ovl_remap_file_range,
};

}  // namespace orvek
