// Open kernfs files: open, read (sequential or plain), write, mmap with the
// owner's area operations wrapped, poll, release, draining by removal and
// change notification. Every call into the owner runs with an active
// reference on the node, so that removal can wait for it or cut it off.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fsnotify.h>
#include <orvek/fsnotify_backend.h>
#include <orvek/kernel.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/poll.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/uio.h>
#include <orvek/workqueue.h>

#include "kernfs-internal.h"

namespace orvek {

// The table that holds the open-file mutexes. It starts out null, and kernfs_open_file_mutex_ptr
// goes through it without a check, so it must be set before the first file is opened.
kernfs_global_locks* kernfs_locks;

namespace {

// The most one plain read moves, and the most one write moves when the node sets no
// atomic_write_len. In that last case it is also the size of the preallocated buffer, not counting
// the byte for the terminator.
constexpr size_t KERNFS_IO_SIZE = 4096;

// Change events sent for a notified node: a modify on a child of the
// directory, or on the inode itself (a directory's carrying the directory bit).
constexpr u32 KERNFS_EVENT_MODIFY = 0x00000002;
constexpr u32 KERNFS_EVENT_MODIFY_CHILD = 0x08000002;
constexpr u32 KERNFS_EVENT_MODIFY_DIR = 0x40000002;

// These two masks cover owner, group and others together, so the test in kernfs_fop_open passes if
// any one of the three bits is set.
constexpr umode_t KERNFS_MODE_READ = 0444;
constexpr umode_t KERNFS_MODE_WRITE = 0222;
constexpr umode_t KERNFS_MODE_PERMS = 07777;

// The notification list (null when empty), threaded through notify_link;
// its last node links to the address of the head, so that a queued node
// never has a null link.
constinit spinlock_t kernfs_notify_lock = {};
constinit kernfs_node* kernfs_notify_list = nullptr;
// The end mark is only stored and compared, never followed as a node. If A and then B are queued
// on an empty list, the head is B, B links to A, and A links to this mark.
kernfs_node* kernfs_notify_end() { return reinterpret_cast<kernfs_node*>(&kernfs_notify_list); }

void kernfs_notify_workfn(work_struct* work);
constinit work_struct kernfs_notify_work = __WORK_INITIALIZER(kernfs_notify_work, kernfs_notify_workfn);

const kernfs_ops* kernfs_ops_of(const kernfs_node* kn) { return kn->attr.ops; }

// One of the two open-file mutexes, chosen by the node's address.
mutex* kernfs_open_file_mutex_ptr(const kernfs_node* kn)
{
    // The shift keeps only the top bit of the 32-bit product, so the index is 0 or 1. Unrelated
    // nodes can share a mutex, so code that holds one must not take the mutex of a second node.
    u32 index = (u32(uintptr_t(kn)) * 0x61C88647u) >> 31;
    return &kernfs_locks->open_file_mutex[index];
}

// Runs the owner's release once for of; the open-file mutex is held.
void kernfs_release_file(kernfs_node* kn, kernfs_open_file* of)
{
    mutex_assert_held(kernfs_open_file_mutex_ptr(kn));
    if (of->released)
        return;
    // The owner runs with the open-file mutex held and must not call back into anything here that
    // takes it, such as kernfs_should_drain_open_files for the same node.
    kernfs_ops_of(kn)->release(of);
    of->released = true;
    kn->attr.open->unreleased_count--;
}

// Joins of to the record shared by all open files of the node, and creates that record for the
// first one. Lookup and creation happen under one mutex hold, so two first openers cannot each
// install a record. A failed allocation returns before anything is linked or counted.
int kernfs_get_open_node(kernfs_node* kn, kernfs_open_file* of)
{
    mutex_guard guard(kernfs_open_file_mutex_ptr(kn));
    kernfs_open_node* on = kn->attr.open;
    if (!on) {
        on = static_cast<kernfs_open_node*>(kzalloc(sizeof(kernfs_open_node), GFP_KERNEL));
        if (!on)
            return -ENOMEM;
        // A new open file is zeroed, so its event is 0 and differs from this 1: a generic poll
        // before the first read reports a change. The read then copies the 1, and polls stay quiet
        // until kernfs_notify raises it.
        atomic_set(&on->event, 1);
        __init_waitqueue_head(&on->poll, "&on->poll", nullptr);
        INIT_LIST_HEAD(&on->files);
        kn->attr.open = on;
    }
    list_add_tail(&of->list, &on->files);
    if (kn->flags & KERNFS_HAS_RELEASE)
        on->unreleased_count++;
    return 0;
}

void kernfs_free_open_node_rcu(rcu_head* head) { kfree(container_of(head, kernfs_open_node, rcu)); }

// Undoes kernfs_get_open_node, both for a normal release and, with open_failed, for an open that
// did not complete. The last file to leave takes the shared record with it.
void kernfs_unlink_open_file(kernfs_node* kn, kernfs_open_file* of, bool open_failed)
{
    mutex_guard guard(kernfs_open_file_mutex_ptr(kn));
    kernfs_open_node* on = kn->attr.open;
    if (!on)
        return;
    if (kn->flags & KERNFS_HAS_RELEASE) {
        // The two flags must differ. On a normal release the owner's release has already run
        // (true, false); after a failed open it never ran (false, true), so its share of
        // unreleased_count is dropped here instead of in kernfs_release_file.
        WARN_ON_ONCE(of->released == open_failed);
        if (open_failed)
            on->unreleased_count--;
    }
    if (of->mmapped)
        on->mapped_count--;
    list_del(&of->list);
    if (list_empty(&on->files)) {
        // The pointer is cleared first and the memory freed only after a grace period, because
        // kernfs_notify reads attr.open under the RCU read lock alone, without the mutex.
        kn->attr.open = nullptr;
        call_rcu(&on->rcu, kernfs_free_open_node_rcu);
    }
}

// ---- Sequential reads --------------------------------------------------------

// What the iterator returns for a node that went away.
void* kernfs_seq_nodev() { return ERR_PTR<void>(-ENODEV); }

// Ends the owner's iteration and gives back the active reference that kernfs_seq_start took. It
// must run once for each successful start.
void kernfs_seq_stop_active(seq_file* sf, void* v)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    if (const kernfs_ops* ops = kernfs_ops_of(of->kn); ops->seq_stop)
        ops->seq_stop(sf, v);
    kernfs_put_active(of->kn);
}

// The mutex is taken here and held until kernfs_seq_stop, even on failure.
void* kernfs_seq_start(seq_file* sf, loff_t* ppos)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    mutex_lock(&of->mutex);
    // Returning the -ENODEV marker here means that no reference is held; kernfs_seq_stop sees the
    // marker and only unlocks the mutex.
    if (of->released || !kernfs_get_active(of->kn))
        return kernfs_seq_nodev();
    const kernfs_ops* ops = kernfs_ops_of(of->kn);
    if (ops->seq_start) {
        void* next = ops->seq_start(sf, ppos);
        // The owner may return the same marker itself. kernfs_seq_stop cannot tell the two cases
        // apart and skips the cleanup for both, so it has to happen here, or the active reference
        // would leak.
        if (next == kernfs_seq_nodev())
            kernfs_seq_stop_active(sf, next);
        return next;
    }
    // One record, at position 0.
    return *ppos ? nullptr : reinterpret_cast<void*>(1);
}

void* kernfs_seq_next(seq_file* sf, void* v, loff_t* ppos)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    const kernfs_ops* ops = kernfs_ops_of(of->kn);
    if (ops->seq_next) {
        void* next = ops->seq_next(sf, v, ppos);
        // As in kernfs_seq_start, the marker makes kernfs_seq_stop skip the cleanup, so the
        // iteration is closed at this point.
        if (next == kernfs_seq_nodev())
            kernfs_seq_stop_active(sf, next);
        return next;
    }
    ++*ppos;
    return nullptr;
}

void kernfs_seq_stop(seq_file* sf, void* v)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    if (v != kernfs_seq_nodev())
        kernfs_seq_stop_active(sf, v);
    mutex_unlock(&of->mutex);
}

int kernfs_seq_show(seq_file* sf, void* v)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    // The counter is sampled before the owner produces its output. A change notified during the
    // call then leaves of->event behind, and the next poll reports it; sampling afterwards could
    // hide that change.
    of->event = atomic_read(&of->kn->attr.open->event);
    return kernfs_ops_of(of->kn)->seq_show(sf, v);
}

constexpr seq_operations kernfs_seq_ops = {
    .start = kernfs_seq_start,
    .stop = kernfs_seq_stop,
    .next = kernfs_seq_next,
    .show = kernfs_seq_show,
};

// ---- Plain reads and writes --------------------------------------------------

// The buffer of one read or write: the preallocated one (locked), or a new
// one of size bytes.
char* kernfs_io_buffer(kernfs_open_file* of, size_t size)
{
    // Reads and writes on one open file share this buffer, so its mutex stays locked until
    // kernfs_io_buffer_done. The size argument is not looked at here: callers must already have
    // cut their length to what kernfs_fop_open allocated.
    if (of->prealloc_buffer) {
        mutex_lock(&of->prealloc_mutex);
        return of->prealloc_buffer;
    }
    return static_cast<char*>(kmalloc(size, GFP_KERNEL));
}

void kernfs_io_buffer_done(kernfs_open_file* of, char* buf)
{
    if (buf == of->prealloc_buffer)
        mutex_unlock(&of->prealloc_mutex);
    else
        kfree(buf);
}

ssize_t kernfs_file_read_iter(kiocb* iocb, iov_iter* iter)
{
    kernfs_open_file* of = kernfs_of(iocb->ki_filp);
    size_t len = min(iov_iter_count(iter), KERNFS_IO_SIZE);
    // A preallocated buffer holds atomic_write_len bytes when that is set:
    // a read must not run past it.
    if (of->prealloc_buffer && of->atomic_write_len)
        len = min(len, of->atomic_write_len);
    char* buf = kernfs_io_buffer(of, len);
    if (!buf)
        return -ENOMEM;

    ssize_t ret;
    {
        // The mutex keeps owner calls on the same open file from overlapping, and it is taken
        // before the active reference. Both are dropped before the copy to the caller's memory, so
        // a slow copy holds up neither removal nor other users of the mutex.
        mutex_guard guard(&of->mutex);
        if (of->released || !kernfs_get_active(of->kn)) {
            ret = -ENODEV;
        } else {
            of->event = atomic_read(&of->kn->attr.open->event);
            const kernfs_ops* ops = kernfs_ops_of(of->kn);
            ret = ops->read ? ops->read(of, buf, len, iocb->ki_pos) : -EINVAL;
            kernfs_put_active(of->kn);
        }
    }

    if (ret > 0) {
        // A partial copy counts as a failure: the caller gets -EFAULT and the file position stays
        // where it was.
        if (copy_to_iter(buf, size_t(ret), iter) != size_t(ret))
            ret = -EFAULT;
        else
            iocb->ki_pos += ret;
    }
    kernfs_io_buffer_done(of, buf);
    return ret;
}

ssize_t kernfs_fop_read_iter(kiocb* iocb, iov_iter* iter)
{
    if (kernfs_of(iocb->ki_filp)->kn->flags & KERNFS_HAS_SEQ_SHOW)
        return seq_read_iter(iocb, iter);
    return kernfs_file_read_iter(iocb, iter);
}

// Without atomic_write_len a longer write is cut to its first 4096 bytes and
// the caller sees the short count.
ssize_t kernfs_fop_write_iter(kiocb* iocb, iov_iter* iter)
{
    kernfs_open_file* of = kernfs_of(iocb->ki_filp);
    size_t len = iov_iter_count(iter);
    // With a limit of 64, a write of 64 bytes goes through whole and one of 65 fails with -E2BIG
    // before a buffer is taken. With no limit, a write of 10000 bytes becomes one of 4096.
    if (of->atomic_write_len) {
        if (len > of->atomic_write_len)
            return -E2BIG;
    } else {
        len = min(len, KERNFS_IO_SIZE);
    }
    // The extra byte is for the terminator; the preallocated buffer has the same spare byte.
    char* buf = kernfs_io_buffer(of, len + 1);
    if (!buf)
        return -ENOMEM;

    ssize_t ret;
    if (copy_from_iter(buf, len, iter) != len) {
        ret = -EFAULT;
        goto out_free;
    }
    // The owner can treat the data as a string. The length it is given does not include this byte.
    buf[len] = '\0';

    {
        mutex_guard guard(&of->mutex);
        if (of->released || !kernfs_get_active(of->kn)) {
            ret = -ENODEV;
        } else {
            const kernfs_ops* ops = kernfs_ops_of(of->kn);
            ret = ops->write ? ops->write(of, buf, len, iocb->ki_pos) : -EINVAL;
            kernfs_put_active(of->kn);
        }
    }
    if (ret > 0)
        iocb->ki_pos += ret;
out_free:
    kernfs_io_buffer_done(of, buf);
    return ret;
}

// ---- Mappings ------------------------------------------------------------------

// The open file of a wrapped area, with an active reference, or null when
// the node went away (or the file was cut off).
kernfs_open_file* kernfs_vma_get(vm_area_struct* vma)
{
    kernfs_open_file* of = kernfs_of(vma->vm_file);
    // saved_vm_ops is null when the owner's mmap left the area without operations, so callers may
    // follow it once they get a file back. Each non-null result must be paired with
    // kernfs_put_active.
    if (!of->saved_vm_ops || of->released || !kernfs_get_active(of->kn))
        return nullptr;
    return of;
}

void kernfs_vma_open(vm_area_struct* vma)
{
    kernfs_open_file* of = kernfs_vma_get(vma);
    if (!of)
        return;
    if (of->saved_vm_ops->open)
        of->saved_vm_ops->open(vma);
    kernfs_put_active(of->kn);
}

// After kernfs_drain_open_files has torn down the mappings, a new access faults into this
// function, finds the node inactive and ends in SIGBUS instead of reaching the owner.
vm_fault_t kernfs_vma_fault(vm_fault* vmf)
{
    kernfs_open_file* of = kernfs_vma_get(vmf->vma);
    if (!of)
        return VM_FAULT_SIGBUS;
    vm_fault_t ret = of->saved_vm_ops->fault ? of->saved_vm_ops->fault(vmf) : VM_FAULT_SIGBUS;
    kernfs_put_active(of->kn);
    return ret;
}

vm_fault_t kernfs_vma_page_mkwrite(vm_fault* vmf)
{
    kernfs_open_file* of = kernfs_vma_get(vmf->vma);
    if (!of)
        return VM_FAULT_SIGBUS;
    vm_fault_t ret = 0;
    // With no handler from the owner the write is still allowed: the file time is updated and 0 is
    // returned.
    if (of->saved_vm_ops->page_mkwrite)
        ret = of->saved_vm_ops->page_mkwrite(vmf);
    else
        file_update_time(vmf->vma->vm_file);
    kernfs_put_active(of->kn);
    return ret;
}

int kernfs_vma_access(vm_area_struct* vma, unsigned long addr, void* buf, int len, int write)
{
    kernfs_open_file* of = kernfs_vma_get(vma);
    if (!of)
        return -EINVAL;
    int ret = of->saved_vm_ops->access ? of->saved_vm_ops->access(vma, addr, buf, len, write) : -EINVAL;
    kernfs_put_active(of->kn);
    return ret;
}

// Takes the place of the owner's operations on the area. There is no close entry, which is why
// kernfs_fop_mmap refuses areas whose operations have one.
constexpr vm_operations_struct kernfs_vm_ops = {
    .open = kernfs_vma_open,
    .fault = kernfs_vma_fault,
    .page_mkwrite = kernfs_vma_page_mkwrite,
    .access = kernfs_vma_access,
};

int kernfs_fop_mmap(file* filp, vm_area_struct* vma)
{
    kernfs_open_file* of = kernfs_of(filp);
    if (!(of->kn->flags & KERNFS_HAS_MMAP))
        return -ENODEV;
    int rc = -ENODEV;
    mutex_lock(&of->mutex);
    if (of->released || !kernfs_get_active(of->kn))
        goto out_unlock;
    rc = kernfs_ops_of(of->kn)->mmap(of, vma);
    if (rc)
        goto out_put;
    // The owner mapped something else in: nothing of ours to wrap.
    if (vma->vm_file != filp)
        goto out_put;
    rc = -EINVAL;
    // There is one saved_vm_ops per open file, shared by all its areas. A second mapping with
    // different operations would have its faults sent to the wrong handlers, so it is refused.
    if (of->mmapped && of->saved_vm_ops != vma->vm_ops)
        goto out_put;
    // A close operation could not be called on an area the node outlived.
    if (vma->vm_ops && vma->vm_ops->close)
        goto out_put;
    rc = 0;
    // mapped_count counts open files with a mapping, not areas: mapping one file twice adds 1. The
    // open-file mutex nests inside of->mutex here, and other code must keep that order.
    if (!of->mmapped) {
        mutex_guard guard(kernfs_open_file_mutex_ptr(of->kn));
        of->mmapped = true;
        of->kn->attr.open->mapped_count++;
        of->saved_vm_ops = vma->vm_ops;
    }
    vma->vm_ops = &kernfs_vm_ops;
out_put:
    kernfs_put_active(of->kn);
out_unlock:
    mutex_unlock(&of->mutex);
    return rc;
}

// ---- Open, poll, release -------------------------------------------------------

int kernfs_fop_open(inode* ino, file* filp)
{
    kernfs_node* kn = kernfs_inode_node(ino);
    kernfs_root* root = kernfs_root_of(kn);
    // The active reference lasts only for the duration of the open, and each path out drops it. An
    // open file does not hold one, so it does not block removal; later operations take their own.
    if (!kernfs_get_active(kn))
        return -ENODEV;

    const kernfs_ops* ops = kernfs_ops_of(kn);
    bool has_read = ops->seq_show || ops->read || ops->mmap;
    bool has_write = ops->write || ops->mmap;
    int error = -EACCES;
    kernfs_open_file* of = nullptr;
    // Each requested direction needs both a mode bit on the inode and an owner operation that can
    // serve it. A write open of a node with mode 0200 but neither write nor mmap gets -EACCES.
    if (root->flags & KERNFS_ROOT_RECHECK_OPEN_PERMISSION) {
        if ((filp->f_mode & FMODE_WRITE) && (!(ino->i_mode & KERNFS_MODE_WRITE) || !has_write))
            goto err_out;
        if ((filp->f_mode & FMODE_READ) && (!(ino->i_mode & KERNFS_MODE_READ) || !has_read))
            goto err_out;
    }

    error = -ENOMEM;
    of = static_cast<kernfs_open_file*>(kzalloc(sizeof(kernfs_open_file), GFP_KERNEL));
    if (!of)
        goto err_out;
    __mutex_init(&of->mutex, "&of->mutex", nullptr);
    of->kn = kn;
    of->file = filp;
    of->atomic_write_len = ops->atomic_write_len;

    error = -EINVAL;
    // The preallocated buffer is used only by the plain read and write paths, while seq_show
    // output goes through the seq_file, so the combination is rejected.
    if (ops->prealloc && ops->seq_show)
        goto err_free;
    if (ops->prealloc) {
        size_t len = of->atomic_write_len ? of->atomic_write_len : KERNFS_IO_SIZE;
        error = -ENOMEM;
        of->prealloc_buffer = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
        if (!of->prealloc_buffer)
            goto err_free;
        __mutex_init(&of->prealloc_mutex, "&of->prealloc_mutex", nullptr);
    }

    // seq_open is called even for nodes without seq_show, because kernfs_of finds the open file
    // through the seq_file's private_ pointer. With null operations the seq_file is only a
    // carrier.
    error = seq_open(filp, ops->seq_show ? &kernfs_seq_ops : nullptr);
    if (error)
        goto err_free;
    of->seq_file = static_cast<seq_file*>(filp->private_data);
    of->seq_file->private_ = of;
    // Writes go to the owner at the file position.
    if (filp->f_mode & FMODE_WRITE)
        filp->f_mode |= FMODE_PWRITE;

    error = kernfs_get_open_node(kn, of);
    if (error)
        goto err_seq_release;
    if (ops->open) {
        error = ops->open(of);
        if (error)
            goto err_put_node;
    }
    kernfs_put_active(kn);
    return 0;

// The labels undo the steps in reverse order and fall through. Passing true records that the
// owner's open failed, so its release is not expected to have run.
err_put_node:
    kernfs_unlink_open_file(kn, of, true);
err_seq_release:
    seq_release(ino, filp);
err_free:
    kfree(of->prealloc_buffer);
    kfree(of);
err_out:
    kernfs_put_active(kn);
    return error;
}

int kernfs_fop_release(inode* ino, file* filp)
{
    kernfs_node* kn = kernfs_inode_node(ino);
    kernfs_open_file* of = kernfs_of(filp);
    // The mutex settles the race with kernfs_drain_open_files: whichever comes first runs the
    // owner's release, and the other finds released set. The guard's scope has to end before
    // kernfs_unlink_open_file, which takes the same mutex.
    if (kn->flags & KERNFS_HAS_RELEASE) {
        mutex_guard guard(kernfs_open_file_mutex_ptr(kn));
        kernfs_release_file(kn, of);
    }
    kernfs_unlink_open_file(kn, of, false);
    seq_release(ino, filp);
    kfree(of->prealloc_buffer);
    kfree(of);
    return 0;
}

__poll_t kernfs_fop_poll(file* filp, poll_table* wait)
{
    kernfs_open_file* of = kernfs_of(filp);
    kernfs_node* kn = of->kn;
    // A node that is gone reports a change at once without joining a wait queue, so a poller does
    // not sleep on something that will not be notified again.
    if (of->released || !kernfs_get_active(kn))
        return KERNFS_POLL_CHANGED;
    const kernfs_ops* ops = kernfs_ops_of(kn);
    __poll_t ret = ops->poll ? ops->poll(of, wait) : kernfs_generic_poll(of, wait);
    kernfs_put_active(kn);
    return ret;
}

// ---- Notification ---------------------------------------------------------------

void kernfs_notify_workfn(work_struct*)
{
    // Empties the list one node at a time. The node is unlinked and its link cleared before its
    // events go out, so a kernfs_notify during the sending queues it again and is not lost.
    for (;;) {
        kernfs_node* kn;
        {
            spin_irqsave_guard guard(&kernfs_notify_lock);
            kn = kernfs_notify_list;
            if (!kn)
                return;
            kernfs_node* next = kn->attr.notify_link;
            kernfs_notify_list = next == kernfs_notify_end() ? nullptr : next;
            kn->attr.notify_link = nullptr;
        }
        kernfs_root* root = kernfs_root_of(kn);
        {
            rwsem_read_guard guard(&root->kernfs_supers_rwsem);
            for (kernfs_super_info& info : list_entries<&kernfs_super_info::node>(&root->super_blocks)) {
                // ilookup finds only inodes already in memory, so mounts that have none for this
                // node are skipped.
                inode* ino = ilookup(info.sb, kernfs_ino(kn));
                if (!ino)
                    continue;
                inode* parent_ino = nullptr;
                if (kernfs_node* parent = kernfs_get_parent(kn)) {
                    parent_ino = ilookup(info.sb, kernfs_ino(parent));
                    if (parent_ino) {
                        const qstr name = QSTR_INIT(kn->name, strlen(kn->name));
                        fsnotify(KERNFS_EVENT_MODIFY_CHILD, ino, FSNOTIFY_EVENT_INODE, parent_ino, &name, ino, 0);
                        iput(parent_ino);
                    }
                    kernfs_put(parent);
                }
                // parent_ino has already been put and is only tested against null here. A node
                // whose parent inode was found got its event with the child bit and its name, so
                // it is not sent a second one.
                if (!parent_ino)
                    fsnotify(S_ISDIR(ino->i_mode) ? KERNFS_EVENT_MODIFY_DIR : KERNFS_EVENT_MODIFY, ino,
                             FSNOTIFY_EVENT_INODE, nullptr, nullptr, ino, 0);
                iput(ino);
            }
        }
        // Drops the reference kernfs_notify took when it queued the node.
        kernfs_put(kn);
    }
}

}  // namespace

// Works only between the point in kernfs_fop_open where private_ is set and the seq_release of the
// file.
kernfs_open_file* kernfs_of(file* filp) { return static_cast<kernfs_open_file*>(static_cast<seq_file*>(filp->private_data)->private_); }

unsigned kernfs_generic_poll(kernfs_open_file* of, poll_table_struct* pt)
{
    kernfs_open_node* on = of->kn->attr.open;
    // Joining the wait queue before comparing closes a gap: a change after the comparison wakes
    // the poller, and one before it shows up as a different count.
    poll_wait(of->file, &on->poll, pt);
    if (of->event != atomic_read(&on->event))
        return KERNFS_POLL_CHANGED;
    return KERNFS_POLL_UNCHANGED;
}

// Wakes pollers directly but leaves the file system events to the worker, since sending them takes
// a semaphore that may sleep.
void kernfs_notify(kernfs_node* kn)
{
    if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
        return;
    {
        rcu_read_guard rcu;
        if (kernfs_open_node* on = READ_ONCE(kn->attr.open)) {
            // The counter goes up before the wakeup, so a woken poller that compares again sees
            // the new value.
            atomic_inc(&on->event);
            wake_up_interruptible(&on->poll);
        }
    }
    spin_irqsave_guard guard(&kernfs_notify_lock);
    // A null link means the node is not queued. Several notifications before the worker gets to it
    // merge into one entry with one reference.
    if (!kn->attr.notify_link) {
        kernfs_get(kn);
        kn->attr.notify_link = kernfs_notify_list ? kernfs_notify_list : kernfs_notify_end();
        kernfs_notify_list = kn;
        schedule_work(&kernfs_notify_work);
    }
}

bool kernfs_should_drain_open_files(kernfs_node* kn)
{
    if (kernfs_type(kn) != KERNFS_FILE)
        return false;
    mutex_guard guard(kernfs_open_file_mutex_ptr(kn));
    kernfs_open_node* on = kn->attr.open;
    // Files used only for plain reads and writes need no draining, since those calls fail on their
    // own once the active reference is refused.
    return on && (on->mapped_count || on->unreleased_count);
}

void kernfs_drain_open_files(kernfs_node* kn)
{
    mutex_guard guard(kernfs_open_file_mutex_ptr(kn));
    kernfs_open_node* on = kn->attr.open;
    if (!on)
        return;
    for (kernfs_open_file& of : list_entries<&kernfs_open_file::list>(&on->files)) {
        if (of.mmapped) {
            // A length of 0 means up to the end of the file, and the final 1 includes private
            // copies of pages.
            unmap_mapping_range(file_inode(of.file)->i_mapping, 0, 0, 1);
            // Clearing the flag along with the count keeps kernfs_unlink_open_file from
            // subtracting the same file again.
            of.mmapped = false;
            on->mapped_count--;
        }
        if (kn->flags & KERNFS_HAS_RELEASE)
            kernfs_release_file(kn, &of);
    }
    WARN_ON_ONCE(on->mapped_count || on->unreleased_count);
}

kernfs_node* __kernfs_create_file(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid, kgid_t gid,
                                  loff_t size, const kernfs_ops* ops, void* priv, const void* ns,
                                  lock_class_key*)
{
    // Only the permission bits of mode are kept and the type is forced to a regular file: 0644
    // becomes 0100644.
    kernfs_node* kn = kernfs_new_node(parent, name, (mode & KERNFS_MODE_PERMS) | S_IFREG, uid, gid, KERNFS_FILE);
    if (!kn)
        return ERR_PTR<kernfs_node>(-ENOMEM);
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    // The flags record which operations exist, and they are set before kernfs_add_one makes the
    // node reachable, so an opener does not see them half filled in.
    if (ops->seq_show)
        kn->flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap)
        kn->flags |= KERNFS_HAS_MMAP;
    if (ops->release)
        kn->flags |= KERNFS_HAS_RELEASE;
    int rc = kernfs_add_one(kn);
    if (rc) {
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(rc);
    }
    return kn;
}

const file_operations kernfs_file_fops = {
    .poll = kernfs_fop_poll,
    .open = kernfs_fop_open,
    .release = kernfs_fop_release,
    .mmap = kernfs_fop_mmap,
    .llseek = generic_file_llseek,
    .read_iter = kernfs_fop_read_iter,
    .write_iter = kernfs_fop_write_iter,
    .fsync = noop_fsync,
    .splice_read = copy_splice_read,
    .splice_write = iter_file_splice_write,
};

EXPORT_SYMBOL_GPL(kernfs_notify);

}  // namespace orvek
