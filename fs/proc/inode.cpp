// procfs inodes and the counted calls into registrants.
//
// Every call from the VFS into an entry's proc_ops goes through a wrapper
// that counts it in in_use (permanent entries excepted). The remover adds a
// large negative bias once, so no new call enters, waits for the running
// ones to leave, and then runs proc_release for every file still open. An
// open file's own release and the remover decide through `closing` which of
// them runs proc_release; the other waits until it has returned.
#include <orvek/bug.h>
#include <orvek/completion.h>
#include <orvek/dcache.h>
#include <orvek/delayed_call.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/libfs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pagemap.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/stat.h>
#include <orvek/uio.h>

#include "internal.h"

namespace orvek {

namespace {

// Makes inodes for entries and forwards file operations to the entry's proc_ops. proc_get_inode
// fills an inode from an entry and picks one of two operation tables, depending on whether the
// entry reads through an iterator. An open that has a proc_release to run later leaves a
// pde_opener on the entry's list, and that list is where proc_reg_release and proc_entry_rundown
// meet. The unload lock guards the list and the state of its members but is not held while
// proc_release runs.
constinit kmem_cache* proc_inode_cachep = nullptr;
constinit kmem_cache* pde_opener_cache = nullptr;

// The slab constructor runs when an object's memory is set up, not on each allocation, so it
// covers only the part of the inode that stays valid from one use to the next.
void init_once(void* obj) { inode_init_once(&static_cast<proc_inode*>(obj)->vfs_inode); }

// Slab objects come back with the contents of their last use, so each procfs field is reset here;
// proc_evict_inode decides by these pointers what there is to release.
inode* proc_alloc_inode(superblock* sb)
{
    auto* ei = static_cast<proc_inode*>(kmem_cache_alloc_lru(proc_inode_cachep, &sb->s_inode_lru, GFP_KERNEL));
    if (!ei)
        return nullptr;
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op = {};
    ei->pde = nullptr;
    ei->sysctl = nullptr;
    ei->sysctl_entry = nullptr;
    INIT_HLIST_NODE(&ei->sibling_inodes);
    ei->ns_ops = nullptr;
    return &ei->vfs_inode;
}

void proc_free_inode(inode* ino) { kmem_cache_free(proc_inode_cachep, PROC_I(ino)); }

// Pages go first, then the generic inode state, then whatever the inode refers to: a process, an
// entry or a sysctl table. pde_put returns the reference taken at lookup and may free the entry.
void proc_evict_inode(inode* ino)
{
    truncate_inode_pages_final(&ino->i_data);
    clear_inode(ino);
    proc_inode* ei = PROC_I(ino);
    if (ei->pid) {
        proc_pid_evict_inode(ei);
        ei->pid = nullptr;
    }
    if (ei->pde) {
        pde_put(ei->pde);
        ei->pde = nullptr;
    }
    if (ctl_table_header* head = ei->sysctl) {
        ei->sysctl = nullptr;
        proc_sys_evict_inode(ino, head);
    }
}

// Runs proc_release for one opener, or waits for whoever already does.
// Called with the unload lock held; returns with it released.
void close_pdeo(proc_dir_entry* pde, pde_opener* pdeo)
{
    if (pdeo->closing) {
        // The completion lives on this stack, so the function must not return before the other
        // side has signalled it.
        completion c;
        init_completion(&c);
        pdeo->done = &c;
        spin_unlock(&pde->unload_lock);
        wait_for_completion(&c);
        return;
    }
    pdeo->closing = true;
    // proc_release may sleep, so the spinlock is dropped first; the closing flag now keeps the
    // other side from running it as well.
    spin_unlock(&pde->unload_lock);
    file* f = pdeo->f;
    pde->proc_ops->proc_release(file_inode(f), f);
    spin_lock(&pde->unload_lock);
    // Taken off the list only after proc_release has returned. Were it removed earlier, the other
    // side would find nothing and go on while the call was still running.
    list_del(&pdeo->lh);
    // Read under the lock, because a waiter may have stored its completion at any time until now.
    completion* c = pdeo->done;
    spin_unlock(&pde->unload_lock);
    if (c)
        complete(c);
    kmem_cache_free(pde_opener_cache, pdeo);
}

proc_dir_entry* file_pde(const file* f) { return PDE(file_inode(f)); }

// Runs call under a use count of pde, so that removal waits for it;
// permanent entries are never removed and take no count. An entry already
// being removed answers gone.
template <typename R, typename Call>
R pde_call(proc_dir_entry* pde, R gone, Call call)
{
    if (pde_is_permanent(pde))
        return call();
    if (!use_pde(pde))
        return gone;
    R rv = call();
    unuse_pde(pde);
    return rv;
}

loff_t proc_reg_llseek(file* f, loff_t offset, int whence)
{
    proc_dir_entry* pde = file_pde(f);
    auto lseek = pde->proc_ops->proc_lseek;
    // An entry without proc_lseek answers -ESPIPE, as for a pipe, while one being removed answers
    // -EINVAL.
    return pde_call<loff_t>(pde, -EINVAL, [&] { return lseek ? lseek(f, offset, whence) : loff_t(-ESPIPE); });
}

ssize_t proc_reg_read_iter(kiocb* iocb, iov_iter* iter)
{
    proc_dir_entry* pde = file_pde(iocb->ki_filp);
    // Needs no test for null: proc_iter_file_ops is chosen only when the entry had a
    // proc_read_iter at registration.
    return pde_call<ssize_t>(pde, -EIO, [&] { return pde->proc_ops->proc_read_iter(iocb, iter); });
}

ssize_t proc_reg_read(file* f, char __user* buf, size_t count, loff_t* ppos)
{
    proc_dir_entry* pde = file_pde(f);
    auto read = pde->proc_ops->proc_read;
    return pde_call<ssize_t>(pde, -EIO, [&] { return read ? read(f, buf, count, ppos) : ssize_t(-EIO); });
}

ssize_t proc_reg_write(file* f, const char __user* buf, size_t count, loff_t* ppos)
{
    proc_dir_entry* pde = file_pde(f);
    auto write = pde->proc_ops->proc_write;
    return pde_call<ssize_t>(pde, -EIO, [&] { return write ? write(f, buf, count, ppos) : ssize_t(-EIO); });
}

__poll_t proc_reg_poll(file* f, poll_table* pts)
{
    proc_dir_entry* pde = file_pde(f);
    auto poll = pde->proc_ops->proc_poll;
    // With no handler, or with the entry going away, the file counts as ready, so a poller does
    // not sleep on something that will not wake it.
    return pde_call<__poll_t>(pde, DEFAULT_POLLMASK, [&] { return poll ? poll(f, pts) : __poll_t(DEFAULT_POLLMASK); });
}

int proc_reg_mmap(file* f, vm_area_struct* vma)
{
    proc_dir_entry* pde = file_pde(f);
    auto mmap = pde->proc_ops->proc_mmap;
    return pde_call<int>(pde, -EIO, [&] { return mmap ? mmap(f, vma) : -EIO; });
}

// Without a slot of its own the file gets the process's default placement.
unsigned long pde_get_unmapped_area(proc_dir_entry* pde, file* f, unsigned long addr, unsigned long len,
                                    unsigned long pgoff, unsigned long flags)
{
    if (auto get_area = pde->proc_ops->proc_get_unmapped_area)
        return get_area(f, addr, len, pgoff, flags);
    if (current->mm && current->mm->get_area)
        return current->mm->get_area(f, addr, len, pgoff, flags);
    return addr;
}

unsigned long proc_reg_get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                         unsigned long flags)
{
    proc_dir_entry* pde = file_pde(f);
    // The error travels as an address-sized value, the form in which this operation reports
    // failure.
    return pde_call(pde, static_cast<unsigned long>(-EIO),
                    [&] { return pde_get_unmapped_area(pde, f, addr, len, pgoff, flags); });
}

int proc_reg_open(inode* ino, file* f)
{
    proc_dir_entry* pde = PDE(ino);
    // Without a proc_lseek the file is marked as not seekable from the start.
    if (!(pde->flags & PDE_LSEEK))
        f->f_mode &= ~FMODE_LSEEK;
    auto open = pde->proc_ops->proc_open;
    // Permanent entries record no opener; proc_reg_release calls their proc_release directly.
    if (pde_is_permanent(pde))
        return open ? open(ino, f) : 0;
    if (!use_pde(pde))
        return -ENOENT;
    int rv = 0;
    // An opener is needed only when there is a proc_release that removal might have to run in
    // place of the file's own close.
    if (pde->proc_ops->proc_release) {
        // The opener is made first, so a failed allocation leaves nothing to
        // undo in the registrant.
        auto* pdeo = static_cast<pde_opener*>(kmem_cache_alloc(pde_opener_cache, GFP_KERNEL));
        if (!pdeo) {
            rv = -ENOMEM;
        } else {
            rv = open ? open(ino, f) : 0;
            if (rv) {
                kmem_cache_free(pde_opener_cache, pdeo);
            } else {
                pdeo->f = f;
                pdeo->closing = false;
                pdeo->done = nullptr;
                // The opener is listed before unuse_pde gives up the count. The remover walks the
                // list only after the counts are gone, so it cannot miss a file whose open
                // succeeded.
                spin_guard guard(&pde->unload_lock);
                list_add(&pdeo->lh, &pde->openers);
            }
        }
    } else if (open) {
        rv = open(ino, f);
    }
    unuse_pde(pde);
    return rv;
}

int proc_reg_release(inode* ino, file* f)
{
    proc_dir_entry* pde = PDE(ino);
    if (pde_is_permanent(pde)) {
        auto release = pde->proc_ops->proc_release;
        return release ? release(ino, f) : 0;
    }
    spin_lock(&pde->unload_lock);
    // An opener that is not found means that there was none or that the remover has already closed
    // this file; in both cases nothing is left to do.
    for (pde_opener& pdeo : list_entries<&pde_opener::lh>(&pde->openers)) {
        if (pdeo.f == f) {
            // Releases the lock and may free the opener, so the loop has to be left at once.
            close_pdeo(pde, &pdeo);
            return 0;
        }
    }
    spin_unlock(&pde->unload_lock);
    return 0;
}

void proc_put_link(void* p) { unuse_pde(static_cast<proc_dir_entry*>(p)); }

const char* proc_get_link(dentry*, inode* ino, delayed_call* done)
{
    proc_dir_entry* pde = PDE(ino);
    if (!use_pde(pde))
        return ERR_PTR<const char>(-EINVAL);
    // The use count outlives this call and is returned by proc_put_link once the target has been
    // read. Until then removal waits, which keeps the string from being freed.
    set_delayed_call(done, proc_put_link, pde);
    return static_cast<const char*>(pde->data);
}

}  // namespace

// generic_delete_inode has an inode evicted as soon as its last user is gone, so unused inodes do
// not hold on to entries or processes.
const superblock_operations proc_sops = {
    .alloc_inode = proc_alloc_inode,
    .free_inode = proc_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .show_options = proc_show_options,
};

const file_operations proc_iter_file_ops = {
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .mmap = proc_reg_mmap,
    .get_unmapped_area = proc_reg_get_unmapped_area,
    .llseek = proc_reg_llseek,
    .write = proc_reg_write,
    .read_iter = proc_reg_read_iter,
    .splice_read = copy_splice_read,
};

const file_operations proc_reg_file_ops = {
    .poll = proc_reg_poll,
    .unlocked_ioctl = proc_reg_unlocked_ioctl,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .mmap = proc_reg_mmap,
    .get_unmapped_area = proc_reg_get_unmapped_area,
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
};

const inode_operations proc_link_inode_operations = {
    .get_link = proc_get_link,
};

// Raises the count only while it is not negative. If another CPU changed it between the read and
// the exchange, the loop tries again with the value seen, so a bias added in that moment is
// noticed.
bool use_pde(proc_dir_entry* de)
{
    for (int c = atomic_read(&de->in_use); c >= 0;) {
        int seen = atomic_cmpxchg(&de->in_use, c, c + 1);
        if (seen == c)
            return true;
        c = seen;
    }
    return false;
}

void unuse_pde(proc_dir_entry* de)
{
    // The count equals the bare bias only when removal has begun and this was the last running
    // call, so the remover is woken once.
    if (atomic_dec_return(&de->in_use) == PDE_REMOVAL_BIAS)
        complete(de->unload_done);
}

long proc_reg_unlocked_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    proc_dir_entry* pde = file_pde(f);
    auto ioctl = pde->proc_ops->proc_ioctl;
    return pde_call<long>(pde, -ENOTTY, [&] { return ioctl ? ioctl(f, cmd, arg) : long(-ENOTTY); });
}

void proc_entry_rundown(proc_dir_entry* de)
{
    completion c;
    init_completion(&c);
    // Must be in place before the bias is added, since from then on unuse_pde may complete it.
    de->unload_done = &c;
    // With two calls running the sum is the bias plus 2, and the remover sleeps until both have
    // left. With none it equals the bias, nobody would signal, and the wait is skipped.
    if (atomic_add_return(PDE_REMOVAL_BIAS, &de->in_use) != PDE_REMOVAL_BIAS)
        wait_for_completion(&c);
    // No call runs any more; close whatever is still open.
    spin_guard guard(&de->unload_lock);
    while (!list_empty(&de->openers)) {
        pde_opener* pdeo = list_first_entry(&de->openers, pde_opener, lh);
        close_pdeo(de, pdeo);
        // close_pdeo returns with the lock released, so it is taken again for the next test and
        // for the guard to release at the end. Each round starts from the head, as the list may
        // have changed meanwhile.
        spin_lock(&de->unload_lock);
    }
}

// Takes over the caller's reference to the entry: the inode keeps it until eviction, and it is
// dropped here if no inode can be made.
inode* proc_get_inode(superblock* sb, proc_dir_entry* de)
{
    inode* ino = new_inode(sb);
    if (!ino) {
        pde_put(de);
        return nullptr;
    }
    ino->i_private = de->data;
    ino->i_ino = de->ino;
    simple_inode_init_ts(ino);
    PROC_I(ino)->pde = de;
    // These come from proc_create_mount_point. The entry is already attached to the inode, so
    // eviction still returns the reference.
    if (S_ISDIR(de->mode) && !de->inode_ops) {
        make_empty_dir_inode(ino);
        return ino;
    }
    if (de->mode) {
        ino->i_mode = de->mode;
        ino->i_uid = de->uid;
        ino->i_gid = de->gid;
    }
    if (de->size)
        ino->i_size = de->size;
    if (de->nlink)
        set_nlink(ino, de->nlink);
    if (S_ISREG(ino->i_mode)) {
        ino->i_op = de->inode_ops;
        // Decided by the flag that pde_set_flags stored, without reading the operation table.
        ino->i_fop = (de->flags & PDE_READ_ITER) ? &proc_iter_file_ops : &proc_reg_file_ops;
    } else if (S_ISDIR(ino->i_mode)) {
        ino->i_op = de->inode_ops;
        ino->i_fop = de->dir_ops;
    } else if (S_ISLNK(ino->i_mode)) {
        ino->i_op = de->inode_ops;
        ino->i_fop = nullptr;
    } else {
        BUG();
    }
    return ino;
}

// Empties the list and drops the cached dentries of the inodes on it, passing over those already
// being torn down. The lock is held only to take an inode off the list, since invalidating
// dentries can sleep.
void proc_invalidate_siblings_dcache(hlist_head* inodes, spinlock_t* lock)
{
    superblock* old_sb = nullptr;
    for (;;) {
        hlist_node* node;
        {
            spin_guard list_lock(lock);
            node = inodes->first;
            // Off the list first, so each inode is handled once however the
            // list changes meanwhile.
            if (node)
                hlist_del_init(node);
        }
        if (!node)
            break;
        proc_inode* ei = container_of(node, proc_inode, sibling_inodes);
        inode* ino = &ei->vfs_inode;
        superblock* sb = ino->i_sb;
        // One active reference is held at a time, on old_sb. Inodes in a row from the same
        // superblock share it, and the old one is given up when another superblock turns up.
        if (sb != old_sb && !atomic_inc_not_zero(&sb->s_active))
            continue;  // the superblock is going away
        ino = igrab(ino);
        if (sb != old_sb) {
            if (old_sb)
                deactivate_super(old_sb);
            old_sb = sb;
        }
        // igrab gives null for an inode that is already being freed. This is tested after old_sb
        // was updated, so the new superblock reference is not lost.
        if (!ino)
            continue;
        if (S_ISDIR(ino->i_mode)) {
            // A directory has at most one alias, while other inodes may have several and are
            // looped over until none is found.
            if (dentry* d = d_find_any_alias(ino)) {
                d_invalidate(d);
                dput(d);
            }
        } else {
            while (dentry* d = d_find_alias(ino)) {
                d_invalidate(d);
                dput(d);
            }
        }
        iput(ino);
    }
    if (old_sb)
        deactivate_super(old_sb);
}

void proc_init_kmemcache()
{
    // SLAB_PANIC stops the boot if a cache cannot be made, so the results need no check.
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC, init_once);
    pde_opener_cache = kmem_cache_create("pde_opener", sizeof(pde_opener), 0, SLAB_ACCOUNT | SLAB_PANIC, nullptr);
    // Only the short name is ever copied to or from user space.
    proc_dir_entry_cache = kmem_cache_create_usercopy(
        "proc_dir_entry", sizeof(proc_dir_entry), 0, SLAB_PANIC, offsetof(proc_dir_entry, short_name),
        sizeof(proc_dir_entry::short_name), nullptr);
}

}  // namespace orvek
