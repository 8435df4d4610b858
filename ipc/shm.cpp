// System V shared memory: segments backed by unlinked shmem files, attached
// into address spaces with shmat and counted by their mappings, destroyed
// when marked and no longer attached (or, with kernel.shm_rmid_forced,
// once their creator is gone).
//
// Locking: attach-count changes outside the registry lock happen in the
// mapping hooks under the address-space lock; destruction is decided under
// the registry write lock. The creator list is changed with the creator
// running (one CPU, no kernel preemption).
#include <orvek/arch/ptrace.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/ipc.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/shmem_fs.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include "shm.h"

namespace orvek {

namespace {

constexpr int SHM_LOCK_CMD = 11;
constexpr int SHM_UNLOCK_CMD = 12;
constexpr int SHM_STAT = 13;
constexpr int SHM_INFO = 14;
constexpr int SHM_STAT_ANY = 15;
constexpr int SHM_HUGETLB = 0x800;
// This bit is the same as SHM_RDONLY. newseg reads it from the shmget flags and do_shmat from the
// shmat flags, so the two meanings do not meet.
constexpr int SHM_NORESERVE = 0x1000;
constexpr int SHM_RDONLY = 0x1000;
constexpr int SHM_RND = 0x2000;
constexpr int SHM_REMAP = 0x4000;
constexpr int SHM_EXEC = 0x8000;
constexpr unsigned long SHMLBA = 4096;

ipc_registry* shm_ids(ipc_namespace* ns) { return &ns->ids[IPC_SHM_IDS]; }
shm_segment* to_shp(ipc_object* p) { return container_of(p, shm_segment, shm_perm); }
shm_attach_data* shm_file_data(file* f) { return static_cast<shm_attach_data*>(f->private_data); }

// Runs through call_rcu once the last reference is dropped. The callback head lies inside the
// ipc_object, which lies inside the segment, hence the two steps outward.
void shm_rcu_free(rcu_callback* head) { kfree(to_shp(container_of(head, ipc_object, rcu))); }

// Rounds up to whole pages. It has to agree with the count newseg added to shm_tot, because
// shm_destroy subtracts this value; with 4096-byte pages a segment of 4097 bytes counts as 2.
unsigned long seg_pages(const shm_segment* shp) { return (shp->shm_segsz + PAGE_SIZE - 1) >> PAGE_SHIFT; }

// A list head that is still all zero is initialised on first use, so callers need not know whether
// shm_init_task ran for the task.
list_head* creator_list(task_struct* t)
{
    if (!t->sysvshm_list.next)
        INIT_LIST_HEAD(&t->sysvshm_list);
    return &t->sysvshm_list;
}

// The caller holds the registry write lock and has seen an attach count of zero. The last step
// drops the registry's reference only; the record itself lives on until other holders, such as
// exit_shm, and RCU readers are done with it.
void shm_destroy(ipc_namespace* ns, shm_segment* shp)
{
    file* f = shp->shm_file;
    shp->shm_file = nullptr;
    ns->shm_tot -= seg_pages(shp);
    // exit_shm leaves the entry pointing to itself, so unlinking it a second time here does no
    // harm.
    if (shp->shm_clist.next)
        list_del_init(&shp->shm_clist);
    ipc_rmid(shm_ids(ns), &shp->shm_perm);
    // The charge goes back to the ucounts saved when the segment was locked, not to those of the
    // task that happens to destroy it.
    if (shp->mlock_ucounts) {
        shmem_lock(f, 0, shp->mlock_ucounts);
        shp->mlock_ucounts = nullptr;
    }
    fput(f);
    put_pid(shp->shm_cprid);
    put_pid(shp->shm_lprid);
    shp->shm_cprid = shp->shm_lprid = nullptr;
    ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
}

// A segment goes with its last attach when it was marked for removal, or
// when the namespace removes what nobody uses.
bool shm_may_destroy(const shm_segment* shp)
{
    return shp->shm_nattch == 0 && (shp->ns->shm_rmid_forced || (shp->shm_perm.mode & SHM_DEST));
}

// A segment with attaches is only marked, and the last detach then destroys it through
// shm_may_destroy. Until that happens its id stays in the registry, so shmat and shmctl by id
// still find it, while a get by the old key does not.
void do_shm_rmid(ipc_namespace* ns, ipc_object* ipcp)
{
    shm_segment* shp = to_shp(ipcp);
    WARN_ON_ONCE(shp->ns != ns);
    if (shp->shm_nattch) {
        shp->shm_perm.mode |= SHM_DEST;
        // The key may name a new segment at once.
        ipc_set_key_private(shm_ids(ns), &shp->shm_perm);
        return;
    }
    shm_destroy(ns, shp);
}

// ipcget calls this with the registry write lock held, which keeps the limit checks and the update
// of shm_tot in one step against other gets. Returns the new id or a negative errno.
int newseg(ipc_namespace* ns, ipc_get_params* params)
{
    size_t size = params->u.size;
    int shmflg = params->flg;
    if (size < 1 || size > ns->shm_ctlmax)
        return -EINVAL;
    size_t numpages = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
    // Catches a wrap in the rounding above. For the largest size_t the sum wraps to PAGE_SIZE - 2,
    // which gives 0 pages, and 0 is less than size.
    if (numpages << PAGE_SHIFT < size)
        return -ENOSPC;
    // Both totals are in pages, not bytes. The first comparison catches a sum that wraps, which
    // the second alone would let through.
    if (ns->shm_tot + numpages < ns->shm_tot || ns->shm_tot + numpages > ns->shm_ctlall)
        return -ENOSPC;
    auto* shp = static_cast<shm_segment*>(kzalloc(sizeof(shm_segment), GFP_KERNEL_ACCOUNT));
    if (!shp)
        return -ENOMEM;
    shp->shm_perm.key = params->key;
    shp->shm_perm.mode = u16(shmflg & 0777);
    if (shmflg & SHM_HUGETLB) {
        // A plain kfree is enough before ipc_addid has run: nobody else can see the record and its
        // reference count is not set yet.
        kfree(shp);
        return -EINVAL;
    }
    // Four letters, eight hex digits and the terminator make 13 bytes; key 0x1234 gives
    // SYSV00001234.
    char name[13];
    snprintf(name, sizeof(name), "SYSV%08x", unsigned(params->key));
    unsigned long acctflag = 0;
    // The request to skip memory accounting is ignored when the system is set never to overcommit.
    if ((shmflg & SHM_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        acctflag = VM_NORESERVE;
    file* f = shmem_kernel_file_setup(name, loff_t(size), acctflag);
    if (IS_ERR(f)) {
        kfree(shp);
        return int(PTR_ERR(f));
    }
    shp->shm_cprid = get_pid(tgid_pid(current));
    shp->shm_ctim = ktime_get_real_seconds();
    shp->shm_segsz = size;
    shp->shm_file = f;
    shp->shm_creator = current;
    shp->ns = ns;
    // Publishes the segment, so every field a lookup by id may read is filled in before. ipc_addid
    // sets the reference count to 1 before it can fail, which is why the error path releases the
    // record with ipc_rcu_putref.
    int err = ipc_addid(shm_ids(ns), &shp->shm_perm, ns->shm_ctlmni);
    if (err < 0) {
        put_pid(shp->shm_cprid);
        fput(f);
        ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
        return err;
    }
    // Linking and the charge to shm_tot wait until the id exists, so none of the error paths above
    // has to undo them.
    list_add(&shp->shm_clist, creator_list(current));
    // /proc/<pid>/maps shows the id as the inode.
    file_inode(f)->i_ino = unsigned(shp->shm_perm.id);
    ns->shm_tot += numpages;
    return shp->shm_perm.id;
}

// A get may ask for less than the segment holds, or for 0, but not for more. ipcget runs this
// before the permission check, so too large a size gives -EINVAL even to a caller without access.
int shm_more_checks(ipc_object* ipcp, ipc_get_params* params)
{
    return to_shp(ipcp)->shm_segsz < params->u.size ? -EINVAL : 0;
}

void do_shm_rmid_obj(ipc_namespace* ns, ipc_object* ipcp) { do_shm_rmid(ns, ipcp); }

// ---- the mapping hooks -----------------------------------------------------

int __shm_open(shm_attach_data* sfd)
{
    // This lookup uses only the index part of the id and does not compare the sequence. The file
    // comparison below is what proves that the slot still holds the segment this attach was made
    // for.
    ipc_object* ipcp = ipc_obtain_object_idr(shm_ids(sfd->ns), sfd->id);
    if (IS_ERR(ipcp))
        return int(PTR_ERR(ipcp));
    shm_segment* shp = to_shp(ipcp);
    if (shp->shm_perm.deleted)
        return -EIDRM;
    // The id was reused for another segment.
    if (shp->shm_file != sfd->file)
        return -EINVAL;
    shp->shm_atim = ktime_get_real_seconds();
    ipc_update_pid(&shp->shm_lprid, tgid_pid(current));
    shp->shm_nattch++;
    return 0;
}

// Undoes one __shm_open. It runs with the address-space lock held and takes the registry lock
// inside it, so code holding the registry lock must not take the address-space lock or touch user
// memory, which could fault and need it.
void __shm_close(shm_attach_data* sfd)
{
    ipc_namespace* ns = sfd->ns;
    rwsem_write_guard guard(&shm_ids(ns)->sem);
    ipc_object* ipcp = ipc_obtain_object_idr(shm_ids(ns), sfd->id);
    // The attach being closed is itself counted, and a counted segment is marked rather than
    // removed, so the lookup is expected to succeed.
    if (WARN_ON_ONCE(IS_ERR(ipcp)))
        return;
    shm_segment* shp = to_shp(ipcp);
    ipc_update_pid(&shp->shm_lprid, tgid_pid(current));
    shp->shm_dtim = ktime_get_real_seconds();
    shp->shm_nattch--;
    if (shm_may_destroy(shp))
        shm_destroy(ns, shp);
}

// Called when an existing mapping is duplicated, as by fork or a split. Each copy counts as an
// attach of its own and is given back by its own shm_close.
void shm_open(vm_area_struct* vma)
{
    shm_attach_data* sfd = shm_file_data(vma->vm_file);
    if (sfd->vm_ops->open)
        sfd->vm_ops->open(vma);
    WARN_ON_ONCE(__shm_open(sfd));
}

void shm_close(vm_area_struct* vma)
{
    shm_attach_data* sfd = shm_file_data(vma->vm_file);
    if (sfd->vm_ops->close)
        sfd->vm_ops->close(vma);
    __shm_close(sfd);
}

int shm_may_split(vm_area_struct* vma, unsigned long addr)
{
    shm_attach_data* sfd = shm_file_data(vma->vm_file);
    return sfd->vm_ops->may_split ? sfd->vm_ops->may_split(vma, addr) : 0;
}

vm_fault_t shm_fault(vm_fault* vmf)
{
    shm_attach_data* sfd = shm_file_data(vmf->vma->vm_file);
    // Unlike the optional hooks, fault is called without a null test, so the backing file's mmap
    // must have installed operations that provide it.
    return sfd->vm_ops->fault(vmf);
}

unsigned long shm_pagesize(vm_area_struct* vma)
{
    shm_attach_data* sfd = shm_file_data(vma->vm_file);
    return sfd->vm_ops->pagesize ? sfd->vm_ops->pagesize(vma) : PAGE_SIZE;
}

// The address of this table also identifies shared memory mappings: ksys_shmdt compares vm_ops
// with it.
constexpr vm_operations_struct shm_vm_ops = {
    .open = shm_open,
    .close = shm_close,
    .may_split = shm_may_split,
    .fault = shm_fault,
    .pagesize = shm_pagesize,
};

// The attach is counted first, so that the segment cannot be destroyed while the backing file sets
// up the mapping; a failure there gives the count back.
int shm_mmap(file* f, vm_area_struct* vma)
{
    shm_attach_data* sfd = shm_file_data(f);
    int ret = __shm_open(sfd);
    if (ret)
        return ret;
    ret = sfd->file->f_op->mmap(sfd->file, vma);
    if (ret) {
        __shm_close(sfd);
        return ret;
    }
    // The backing mmap has just put its own operations into the mapping. They are saved for the
    // hooks to forward to and then replaced, so that later opens and closes pass through the
    // attach count. vm_file stays the per-attach file, through which the hooks find sfd.
    sfd->vm_ops = vma->vm_ops;
    vma->vm_ops = &shm_vm_ops;
    return 0;
}

// Runs when the last reference to the per-attach file goes, and releases the namespace and backing
// file that do_shmat stored. The attach count is not touched here, since shm_close handles it for
// each mapping.
int shm_release(inode*, file* f)
{
    shm_attach_data* sfd = shm_file_data(f);
    put_ipc_ns(sfd->ns);
    fput(sfd->file);
    f->private_data = nullptr;
    kfree(sfd);
    return 0;
}

int shm_fsync(file* f, loff_t start, loff_t end, int datasync)
{
    shm_attach_data* sfd = shm_file_data(f);
    if (!sfd->file->f_op->fsync)
        return -EINVAL;
    return sfd->file->f_op->fsync(sfd->file, start, end, datasync);
}

long shm_fallocate(file* f, int mode, loff_t offset, loff_t len)
{
    shm_attach_data* sfd = shm_file_data(f);
    if (!sfd->file->f_op->fallocate)
        return -EOPNOTSUPP;
    return sfd->file->f_op->fallocate(sfd->file, mode, offset, len);
}

unsigned long shm_get_unmapped_area(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                    unsigned long flags)
{
    shm_attach_data* sfd = shm_file_data(f);
    // Placement is left to the backing file, so any address rules it has apply to the attach too.
    return get_unmapped_area(sfd->file, addr, len, pgoff, flags);
}

constexpr file_operations shm_file_operations = {
    .release = shm_release,
    .mmap = shm_mmap,
    .get_unmapped_area = shm_get_unmapped_area,
    .llseek = noop_llseek,
    .fsync = shm_fsync,
    .fallocate = shm_fallocate,
};

// CAP_IPC_LOCK in the namespace's user namespace allows both commands. Without it the caller must
// be owner or creator, and locking also needs a nonzero RLIMIT_MEMLOCK; unlocking works even with
// a limit of zero.
bool ns_may_lock(ipc_namespace* ns, shm_segment* shp, int cmd)
{
    if (ns_capable(ns->user_ns, CAP_IPC_LOCK))
        return true;
    kuid_t euid = current_euid();
    if (euid != shp->shm_perm.uid && euid != shp->shm_perm.cuid)
        return false;
    return cmd != SHM_LOCK_CMD || current->signal->rlimits[RLIMIT_MEMLOCK_INDEX][0] != 0;
}

long shmctl_do_lock(ipc_namespace* ns, int shmid, int cmd)
{
    ipc_registry* ids = shm_ids(ns);
    down_write(&ids->sem);
    ipc_object* ipcp = ipc_obtain_object_check(ids, shmid);
    long err = 0;
    // The unlocked segment's file, held so that its pages can be walked
    // after the lock is gone even if the segment is removed meanwhile.
    file* unlocked = nullptr;
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
    } else if (ipcp->deleted) {
        err = -EIDRM;
    } else if (!ns_may_lock(ns, to_shp(ipcp), cmd)) {
        err = -EPERM;
    } else {
        shm_segment* shp = to_shp(ipcp);
        if (cmd == SHM_LOCK_CMD) {
            ucounts* uc = current_cred()->ucounts;
            err = shmem_lock(shp->shm_file, 1, uc);
            // Locking a segment that is already locked succeeds but keeps the first ucounts, so
            // that the later unlock is settled with the user recorded at the first lock.
            if (!err && !(shp->shm_perm.mode & SHM_LOCKED)) {
                shp->shm_perm.mode |= SHM_LOCKED;
                shp->mlock_ucounts = uc;
            }
        } else if (shp->shm_perm.mode & SHM_LOCKED) {
            shmem_lock(shp->shm_file, 0, shp->mlock_ucounts);
            shp->shm_perm.mode &= u16(~SHM_LOCKED);
            shp->mlock_ucounts = nullptr;
            unlocked = get_file(shp->shm_file);
        }
    }
    up_write(&ids->sem);
    if (unlocked) {
        shmem_unlock_mapping(unlocked->f_mapping);
        fput(unlocked);
    }
    return err;
}

// Returns 0 for IPC_STAT and the full id for the two index-based commands, whose callers knew only
// a slot number. Clearing the whole record first keeps old kernel stack contents out of the unused
// fields copied to the user.
long shmctl_stat(ipc_namespace* ns, int shmid, int cmd, shmid64_ds* p)
{
    memset(p, 0, sizeof(*p));
    rcu_read_guard rcu;
    // SHM_STAT and SHM_STAT_ANY pass a bare index, which has no sequence to compare; IPC_STAT
    // passes an id whose sequence must match. SHM_STAT_ANY also skips the read permission check
    // below.
    ipc_object* ipcp = (cmd == SHM_STAT || cmd == SHM_STAT_ANY) ? ipc_obtain_object_idr(shm_ids(ns), shmid)
                                                                  : ipc_obtain_object_check(shm_ids(ns), shmid);
    long err;
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
    } else if (cmd != SHM_STAT_ANY && ipcperms(ns, ipcp, 0444)) {
        err = -EACCES;
    } else if (ipcp->deleted) {
        err = -EIDRM;
    } else {
        shm_segment* shp = to_shp(ipcp);
        kernel_to_ipc64_perm(ipcp, &p->shm_perm);
        // The 64-bit times are split over two 32-bit fields: 0x100000005 is stored as low 5 and
        // high 1.
        p->shm_atime = u32(shp->shm_atim);
        p->shm_atime_high = u32(u64(shp->shm_atim) >> 32);
        p->shm_dtime = u32(shp->shm_dtim);
        p->shm_dtime_high = u32(u64(shp->shm_dtim) >> 32);
        p->shm_ctime = u32(shp->shm_ctim);
        p->shm_ctime_high = u32(u64(shp->shm_ctim) >> 32);
        p->shm_segsz = u32(shp->shm_segsz);
        p->shm_cpid = pid_vnr(shp->shm_cprid);
        p->shm_lpid = pid_vnr(shp->shm_lprid);
        p->shm_nattch = u32(shp->shm_nattch);
        err = cmd == IPC_STAT ? 0 : ipcp->id;
    }
    return err;
}

long copy_shmid_to_user(void __user* buf, const shmid64_ds* in, int version)
{
    if (version == IPC_64)
        return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
    shmid_ds out;
    memset(&out, 0, sizeof(out));
    ipc64_perm_to_ipc_perm(&in->shm_perm, &out.shm_perm);
    out.shm_segsz = in->shm_segsz;
    out.shm_atime = in->shm_atime;
    out.shm_dtime = in->shm_dtime;
    out.shm_ctime = in->shm_ctime;
    // The old record has 16-bit fields here, so larger values lose their upper bits: 65537
    // attaches are reported as 1.
    out.shm_cpid = u16(in->shm_cpid);
    out.shm_lpid = u16(in->shm_lpid);
    out.shm_nattch = u16(in->shm_nattch);
    return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

long shmctl_info(ipc_namespace* ns, int cmd, void __user* buf, int version)
{
    ipc_registry* ids = shm_ids(ns);
    down_read(&ids->sem);
    int max_idx = ipc_get_maxidx(ids);
    long err = 0;
    if (cmd == IPC_INFO) {
        shminfo64 info;
        memset(&info, 0, sizeof(info));
        info.shmmax = u32(ns->shm_ctlmax);
        info.shmmin = 1;
        info.shmmni = u32(ns->shm_ctlmni);
        info.shmseg = u32(ns->shm_ctlmni);
        info.shmall = u32(ns->shm_ctlall);
        // The lock is released before each copy to user memory. A fault in the copy may need the
        // address-space lock, which __shm_close already holds when it takes this one.
        up_read(&ids->sem);
        if (version == IPC_64) {
            err = copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : 0;
        } else {
            // The old record's limit is capped to fit a signed 32-bit number: the default
            // 0xfeffffff is reported as 0x7fffffff.
            shminfo old = {info.shmmax >= 0x80000000u ? 0x7fffffffu : info.shmmax, info.shmmin, info.shmmni,
                           info.shmseg, info.shmall};
            err = copy_to_user(buf, &old, sizeof(old)) ? -EFAULT : 0;
        }
    } else {
        shm_info info;
        memset(&info, 0, sizeof(info));
        info.used_ids = ids->in_use;
        info.shm_tot = u32(ns->shm_tot);
        // Indices may have gaps, so the walk ends after in_use hits rather than at a fixed index.
        // With segments at 0 and 5 it probes 0 to 5. The read lock keeps the count and the entries
        // in step.
        for (int next = 0, found = 0; found < ids->in_use; ++next) {
            auto* ipcp = static_cast<ipc_object*>(idr_find(&ids->ipcs_idr, unsigned(next)));
            if (!ipcp)
                continue;
            ++found;
            file* f = to_shp(ipcp)->shm_file;
            info.shm_rss += u32(f->f_mapping->nr_pages);
            info.shm_swp += u32(shmem_swapped_pages(file_inode(f)));
        }
        up_read(&ids->sem);
        err = copy_to_user(buf, &info, sizeof(info)) ? -EFAULT : 0;
    }
    if (err)
        return err;
    // The highest index in use lets a caller step through the segments with SHM_STAT from 0
    // upward. An empty registry also gives 0.
    return max_idx < 0 ? 0 : max_idx;
}

// Handles IPC_RMID and IPC_SET, both limited by ipcctl_obtain_check to owner, creator or a capable
// caller. For IPC_RMID in is null and must not be read.
long shmctl_down(ipc_namespace* ns, int shmid, int cmd, const shmid64_ds* in)
{
    ipc_registry* ids = shm_ids(ns);
    rwsem_write_guard guard(&ids->sem);
    long err = 0;
    ipc_object* ipcp = ipcctl_obtain_check(ns, ids, shmid, cmd, nullptr);
    if (IS_ERR(ipcp)) {
        err = PTR_ERR(ipcp);
    } else if (cmd == IPC_RMID) {
        do_shm_rmid(ns, ipcp);
    } else {
        err = ipc_update_perm(&in->shm_perm, ipcp);
        if (!err)
            to_shp(ipcp)->shm_ctim = ktime_get_real_seconds();
    }
    return err;
}

}  // namespace

void shm_init_ns(ipc_namespace* ns)
{
    ns->shm_ctlmax = SHMMAX;
    ns->shm_ctlall = SHMALL;
    ns->shm_tot = 0;
    ns->shm_ctlmni = SHMMNI;
    ns->shm_rmid_forced = 0;
    ipc_init_ids(shm_ids(ns));
}

void shm_exit_ns(ipc_namespace* ns)
{
    // free_ipcs takes the registry write lock itself, so the caller must not hold it. The index
    // and key tables go only after every segment has been visited.
    free_ipcs(ns, shm_ids(ns), do_shm_rmid_obj);
    ipc_destroy_ids(shm_ids(ns));
}

void shm_init_task(task_struct* tsk) { INIT_LIST_HEAD(&tsk->sysvshm_list); }

// Empties the exiting task's list of created segments. Each pass unlinks one entry whichever
// branch it takes, so the loop ends.
void exit_shm(task_struct* tsk)
{
    list_head* h = creator_list(tsk);
    while (!list_empty(h)) {
        shm_segment* shp = container_of(h->next, shm_segment, shm_clist);
        ipc_namespace* ns = shp->ns;
        // Without shm_rmid_forced the segment is an orphan from now on.
        if (!ns->shm_rmid_forced || !refcount_inc_not_zero(&ns->ns.count)) {
            list_del_init(&shp->shm_clist);
            continue;
        }
        // Waiting for the write lock can sleep, and an IPC_RMID may remove the segment meanwhile.
        // This reference keeps the record readable, as the one just taken on the namespace keeps
        // its registry.
        WARN_ON(!ipc_rcu_getref(&shp->shm_perm));
        list_del_init(&shp->shm_clist);
        {
            rwsem_write_guard guard(&shm_ids(ns)->sem);
            // The flag is read before the reference is dropped, because for a removed segment that
            // may have been the last one. A segment still valid is held by the registry's own
            // reference, so it can be used afterwards.
            bool valid = !shp->shm_perm.deleted;
            ipc_rcu_putref(&shp->shm_perm, shm_rcu_free);
            if (valid && shm_may_destroy(shp))
                shm_destroy(ns, shp);
        }
        put_ipc_ns(ns);
    }
}

void shm_destroy_orphaned(ipc_namespace* ns)
{
    ipc_registry* ids = shm_ids(ns);
    rwsem_write_guard guard(&ids->sem);
    // The count is copied because shm_destroy lowers it. With three segments and the first
    // destroyed, a live bound of 2 would end the walk before the third. Segments whose creator
    // still runs are left alone even when unused.
    int in_use = ids->in_use;
    for (int next = 0, seen = 0; seen < in_use; ++next) {
        auto* ipcp = static_cast<ipc_object*>(idr_find(&ids->ipcs_idr, unsigned(next)));
        if (!ipcp)
            continue;
        ++seen;
        shm_segment* shp = to_shp(ipcp);
        if (list_empty(&shp->shm_clist) && shm_may_destroy(shp))
            shm_destroy(ns, shp);
    }
}

namespace {

// The check of a get that finds an existing segment: with no security module
// every caller the permission bits let through may have it.
int security_shm_associate(ipc_object*, int) { return 0; }

}  // namespace

long ksys_shmget(int key, size_t size, int shmflg)
{
    static constexpr ipc_kind_ops shm_ops = {
        .getnew = newseg,
        .associate = security_shm_associate,
        .more_checks = shm_more_checks,
    };
    ipc_namespace* ns = current_ipc_ns();
    ipc_get_params params = {.key = key, .flg = shmflg, .u = {.size = size}};
    return ipcget(ns, shm_ids(ns), &shm_ops, &params);
}

// Pins the segment, wraps its file in a new one for this attach, maps that and drops the pin. The
// address comes back through raddr, which may also hold an error value after a failed do_mmap, so
// callers must test the return value first.
long do_shmat(int shmid, char __user* shmaddr, int shmflg, unsigned long* raddr, unsigned long shmlba)
{
    if (shmid < 0)
        return -EINVAL;
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    unsigned long flags = MAP_SHARED;
    if (addr) {
        // An unaligned address is refused unless SHM_RND asks for rounding down: 0x10234 becomes
        // 0x10000.
        if (addr & (shmlba - 1)) {
            if (!(shmflg & SHM_RND))
                return -EINVAL;
            addr &= ~(shmlba - 1);
            // An address such as 0x800 rounds to 0 and is then refused just like a null address
            // given with SHM_REMAP.
            if (!addr && (shmflg & SHM_REMAP))
                return -EINVAL;
        }
        flags |= MAP_FIXED;
    } else if (shmflg & SHM_REMAP) {
        return -EINVAL;
    }
    unsigned long prot;
    int acc_mode, f_flags;
    if (shmflg & SHM_RDONLY) {
        prot = PROT_READ;
        acc_mode = 0444;
        f_flags = O_RDONLY;
    } else {
        prot = PROT_READ | PROT_WRITE;
        acc_mode = 0666;
        f_flags = O_RDWR;
    }
    if (shmflg & SHM_EXEC) {
        prot |= PROT_EXEC;
        acc_mode |= 0111;
    }
    ipc_namespace* ns = current_ipc_ns();
    rcu_read_lock();
    ipc_object* ipcp = ipc_obtain_object_check(shm_ids(ns), shmid);
    if (IS_ERR(ipcp)) {
        rcu_read_unlock();
        return PTR_ERR(ipcp);
    }
    if (ipcperms(ns, ipcp, short(acc_mode))) {
        rcu_read_unlock();
        return -EACCES;
    }
    shm_segment* shp = to_shp(ipcp);
    if (ipcp->deleted) {
        rcu_read_unlock();
        return -EIDRM;
    }
    // Held through the attach: the file and one count of the attach in
    // progress.
    file* base = get_file(shp->shm_file);
    // Counted before the RCU read lock is dropped. From here an IPC_RMID only marks the segment,
    // so shp stays valid through the allocations and the mapping, which may sleep.
    shp->shm_nattch++;
    size_t size = size_t(file_inode(base)->i_size);
    rcu_read_unlock();

    long err = -ENOMEM;
    file* f = nullptr;
    auto* sfd = static_cast<shm_attach_data*>(kzalloc(sizeof(shm_attach_data), GFP_KERNEL));
    if (sfd) {
        // Each attach gets a file of its own, whose private_data names the segment, while the
        // pages are shared through the mapping of base. If this fails, base is still set and is
        // released below.
        f = alloc_file_clone(base, f_flags, &shm_file_operations);
        if (IS_ERR(f)) {
            err = PTR_ERR(f);
            kfree(sfd);
            f = nullptr;
        }
    }
    if (f) {
        f->private_data = sfd;
        f->f_mapping = base->f_mapping;
        sfd->id = shp->shm_perm.id;
        sfd->ns = get_ipc_ns(ns);
        sfd->file = base;
        sfd->vm_ops = nullptr;
        base = nullptr;  // the attach data holds it now
        mm_struct* mm = current->mm;
        if (mmap_write_lock_killable(mm)) {
            err = -EINTR;
        } else {
            unsigned long populate = 0;
            err = 0;
            if (addr && !(shmflg & SHM_REMAP)) {
                // MAP_FIXED would silently replace whatever is mapped there, so without SHM_REMAP
                // an overlap is refused first. The first test catches a range that wraps past the
                // top of the address space.
                if (addr + size < addr || find_vma_intersection(mm, addr, addr + size))
                    err = -EINVAL;
            }
            if (!err) {
                unsigned long r = do_mmap(f, addr, size, prot, flags, 0, 0, &populate, nullptr);
                *raddr = r;
                err = IS_ERR_VALUE(r) ? long(r) : 0;
            }
            mmap_write_unlock(mm);
            if (!err && populate)
                mm_populate(*raddr, populate);
        }
        // After success the mapping holds its own reference. After a failure this one is the last,
        // and shm_release then frees sfd and drops the namespace and the backing file.
        fput(f);
    }
    if (base)
        fput(base);

    // Gives back the count taken for the attach in progress. For a first attach it goes from 0 to
    // 1 above, to 2 in shm_mmap and back to 1 here. After a failure it can reach 0, and a segment
    // marked meanwhile is destroyed now.
    rwsem_write_guard guard(&shm_ids(ns)->sem);
    ipc_object* again = ipc_obtain_object_idr(shm_ids(ns), shmid);
    if (!IS_ERR(again) && again == &shp->shm_perm) {
        shp->shm_nattch--;
        if (shm_may_destroy(shp))
            shm_destroy(ns, shp);
    }
    return err;
}

// One attach may have been cut into several mappings by mprotect or a partial munmap. The first
// matching piece fixes the file and size, and the walk then removes the other pieces of the same
// attach up to that size.
long ksys_shmdt(char __user* shmaddr)
{
    mm_struct* mm = current->mm;
    unsigned long addr = reinterpret_cast<unsigned long>(shmaddr);
    if (addr & ~PAGE_MASK)
        return -EINVAL;
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    long retval = -EINVAL;
    file* first = nullptr;
    unsigned long size = 0;
    for (vm_area_struct* vma = find_vma(mm, addr); vma;) {
        // Everything needed later is read now, since do_munmap may free the mapping; the walk
        // resumes from end, not from the old pointer.
        unsigned long start = vma->vm_start, end = vma->vm_end;
        bool is_shm = vma->vm_ops == &shm_vm_ops;
        // A piece belongs to an attach at addr when its distance from addr equals its offset in
        // the file: with addr 0x10000, a piece at 0x12000 must have page offset 2. For a mapping
        // that starts below addr the difference wraps to a huge number.
        bool at_offset = (start - addr) / PAGE_SIZE == vma->vm_pgoff;
        file* vf = vma->vm_file;
        if (!first) {
            if (is_shm && at_offset) {
                first = vf;
                size = (size_t(file_inode(vf)->i_size) + PAGE_SIZE - 1) & PAGE_MASK;
                // Unmapping may drop the last other reference to the file. Holding one keeps its
                // address from being reused, so comparing vf with first stays meaningful.
                get_file(first);
                do_munmap(mm, start, end - start, nullptr);
                retval = 0;
            }
        } else {
            if (end - addr > size)
                break;
            if (is_shm && at_offset && vf == first)
                do_munmap(mm, start, end - start, nullptr);
        }
        if (first && end - addr >= size)
            break;
        vma = find_vma(mm, end);
    }
    mmap_write_unlock(mm);
    if (first)
        fput(first);
    return retval;
}

long ksys_shmctl(int shmid, int cmd, void __user* buf, int version)
{
    if (cmd < 0 || shmid < 0)
        return -EINVAL;
    ipc_namespace* ns = current_ipc_ns();
    switch (cmd) {
    case IPC_INFO:
    case SHM_INFO:
        return shmctl_info(ns, cmd, buf, version);
    case IPC_STAT:
    case SHM_STAT:
    case SHM_STAT_ANY: {
        shmid64_ds ds;
        long err = shmctl_stat(ns, shmid, cmd, &ds);
        if (err < 0)
            return err;
        if (copy_shmid_to_user(buf, &ds, version))
            return -EFAULT;
        return err;
    }
    case IPC_SET: {
        shmid64_ds ds;
        memset(&ds, 0, sizeof(ds));
        if (version == IPC_64) {
            if (copy_from_user(&ds, buf, sizeof(ds)))
                return -EFAULT;
        } else {
            shmid_ds old;
            if (copy_from_user(&old, buf, sizeof(old)))
                return -EFAULT;
            // Only owner, group and mode are carried over, because ipc_update_perm reads nothing
            // else. The user copy is finished before shmctl_down takes the registry lock.
            ds.shm_perm.uid = old.shm_perm.uid;
            ds.shm_perm.gid = old.shm_perm.gid;
            ds.shm_perm.mode = old.shm_perm.mode;
        }
        return shmctl_down(ns, shmid, cmd, &ds);
    }
    case IPC_RMID:
        return shmctl_down(ns, shmid, cmd, nullptr);
    case SHM_LOCK_CMD:
    case SHM_UNLOCK_CMD:
        return shmctl_do_lock(ns, shmid, cmd);
    default:
        return -EINVAL;
    }
}

long ipc_shm_call(unsigned call, int version, int first, unsigned long second, unsigned long third,
                  void __user* ptr)
{
    switch (call) {
    case 21: {  // SHMAT
        if (version == 1)
            return -EINVAL;
        unsigned long raddr;
        long err = do_shmat(first, static_cast<char __user*>(ptr), int(second), &raddr, SHMLBA);
        if (err)
            return err;
        // The multiplexed call stores the address through third and returns 0, whereas sys_shmat
        // returns the address itself.
        return put_user(raddr, reinterpret_cast<unsigned long __user*>(third));
    }
    case 22:  // SHMDT
        return ksys_shmdt(static_cast<char __user*>(ptr));
    case 23:  // SHMGET
        return ksys_shmget(first, second, int(third));
    case 24: {  // SHMCTL
        int cmd = int(second);
        // The version flag has to be stripped first, as ksys_shmctl compares cmd with the bare
        // command numbers.
        int v = ipc_parse_version(&cmd);
        return ksys_shmctl(first, cmd, ptr, v);
    }
    default:
        return -ENOSYS;
    }
}

long sys_shmget(pt_regs* regs)
{
    return ksys_shmget(int(syscall_arg(regs, 0)), size_t(syscall_arg(regs, 1)), int(syscall_arg(regs, 2)));
}

long sys_shmctl(pt_regs* regs)
{
    return ksys_shmctl(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)),
                       reinterpret_cast<void __user*>(syscall_arg(regs, 2)), IPC_64);
}

long sys_shmat(pt_regs* regs)
{
    unsigned long raddr;
    long err = do_shmat(int(syscall_arg(regs, 0)), reinterpret_cast<char __user*>(syscall_arg(regs, 1)),
                        int(syscall_arg(regs, 2)), &raddr, SHMLBA);
    if (err)
        return err;
    // An address high enough could be read as a negative errno, so the result is marked as a
    // success explicitly.
    force_successful_syscall_return();
    return long(raddr);
}

long sys_shmdt(pt_regs* regs) { return ksys_shmdt(reinterpret_cast<char __user*>(syscall_arg(regs, 0))); }

}  // namespace orvek
