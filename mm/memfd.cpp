// memfd: anonymous tmpfs files behind a descriptor, and the seals that can
// be added to them. A seal only ever grows the seals word of the tmpfs
// inode; the operations it forbids check that word where they happen.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/memfd.h>
#include <orvek/pagemap.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/shmem_fs.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/swap.h>
#include <orvek/syscalls.h>
#include <orvek/timer.h>
#include <orvek/uaccess.h>
#include <orvek/xarray.h>

#include "shmem_internal.h"

namespace orvek {

namespace {

constexpr u32 F_ALL_SEALS = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE | F_SEAL_EXEC;
// What an exec seal on an executable file adds: it can no longer change.
constexpr u32 F_SEAL_EXEC_IMPLIES = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE;

constexpr char MFD_NAME_PREFIX[] = "memfd:";
constexpr long MFD_NAME_PREFIX_LEN = sizeof(MFD_NAME_PREFIX) - 1;

// Pinned folios are tagged with the towrite mark while the seal waits.
constexpr xa_mark_t MEMFD_TAG_PINNED = PAGECACHE_TAG_TOWRITE;
// The index lock is dropped this often while walking entries.
constexpr unsigned MEMFD_CHECK_SCHED = 4096;
constexpr int LAST_SCAN = 4;

// A folio is pinned when someone beyond the page cache and its mappings
// holds a reference: a get_user_pages user may write to it at any time.
bool memfd_folio_pinned(const folio* f) { return folio_ref_count(f) - folio_mapcount(f) != 1; }

void memfd_pause(xa_state* xas, unsigned* latency)
{
    if (++*latency % MEMFD_CHECK_SCHED)
        return;
    xas_pause(xas);
    xas_unlock_irq(xas);
    cond_resched();
    xas_lock_irq(xas);
}

void memfd_tag_pins(xa_state* xas)
{
    // A folio still in this CPU's LRU batch looks pinned by the batch.
    lru_add_drain();
    unsigned latency = 0;
    void* entry;
    xas_lock_irq(xas);
    xas_for_each(xas, entry, ULONG_MAX) {
        if (xas_retry(xas, entry))
            continue;
        if (!xa_is_value(entry) && memfd_folio_pinned(static_cast<folio*>(entry)))
            xas_set_mark(xas, MEMFD_TAG_PINNED);
        memfd_pause(xas, &latency);
    }
    xas_unlock_irq(xas);
}

// Waits, with growing sleeps, for the pinned folios to be released: 0, or
// -EBUSY when one is still pinned after the last scan (or a fatal signal).
int memfd_wait_for_pins(address_space* mapping)
{
    XA_STATE(xas, &mapping->folios, 0);
    memfd_tag_pins(&xas);

    int error = 0;
    for (int scan = 0; scan <= LAST_SCAN; scan++) {
        if (!xa_marked(&mapping->folios, MEMFD_TAG_PINNED))
            break;
        if (!scan)
            lru_add_drain_all();
        else if (schedule_timeout_killable((HZ << scan) / 200))
            scan = LAST_SCAN;

        unsigned latency = 0;
        void* entry;
        xas_set(&xas, 0);
        xas_lock_irq(&xas);
        xas_for_each_marked(&xas, entry, ULONG_MAX, MEMFD_TAG_PINNED) {
            if (xas_retry(&xas, entry))
                continue;
            bool clear = true;
            if (!xa_is_value(entry) && memfd_folio_pinned(static_cast<folio*>(entry))) {
                // On the last scan every mark goes, and the seal fails.
                if (scan == LAST_SCAN)
                    error = -EBUSY;
                else
                    clear = false;
            }
            if (clear)
                xas_clear_mark(&xas, MEMFD_TAG_PINNED);
            memfd_pause(&xas, &latency);
        }
        xas_unlock_irq(&xas);
    }
    return error;
}

// Keeps new writable shared mappings out: -EBUSY while one exists. A
// negative count refuses them in the mapping layer.
int mapping_deny_writable(address_space* mapping)
{
    int v = atomic_read(&mapping->writable_mmaps);
    while (v <= 0) {
        int old = atomic_cmpxchg(&mapping->writable_mmaps, v, v - 1);
        if (old == v)
            return 0;
        v = old;
    }
    return -EBUSY;
}

void mapping_allow_writable(address_space* mapping) { atomic_inc(&mapping->writable_mmaps); }

long memfd_add_seals(file* f, unsigned seals)
{
    if (!(f->f_mode & FMODE_WRITE))
        return -EPERM;
    if (seals & ~F_ALL_SEALS)
        return -EINVAL;

    inode* ino = file_inode(f);
    inode_lock(ino);
    long error = 0;
    u32* file_seals = memfd_file_seals_ptr(f);
    if (!file_seals) {
        error = -EINVAL;
    } else if (*file_seals & F_SEAL_SEAL) {
        error = -EPERM;
    } else {
        if ((seals & F_SEAL_EXEC) && (ino->i_mode & 0111))
            seals |= F_SEAL_EXEC_IMPLIES;
        if ((seals & F_SEAL_WRITE) && !(*file_seals & F_SEAL_WRITE)) {
            error = mapping_deny_writable(f->f_mapping);
            if (!error) {
                error = memfd_wait_for_pins(f->f_mapping);
                if (error)
                    mapping_allow_writable(f->f_mapping);
            }
        }
        if (!error)
            *file_seals |= seals;
    }
    inode_unlock(ino);
    return error;
}

// Applies the exec policy in force to the flags: 0 or -EACCES.
int memfd_check_exec_policy(unsigned* flags)
{
    pid_namespace* ns = task_active_pid_ns(current);
    int scope = pidns_memfd_noexec_scope(ns);
    if (!(*flags & (MFD_EXEC | MFD_NOEXEC_SEAL))) {
        *flags |= scope >= 1 ? MFD_NOEXEC_SEAL : MFD_EXEC;
        return 0;
    }
    if ((*flags & MFD_EXEC) && scope >= 2) {
        pr_err_ratelimited("%s[%d]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=%d\n",
                           current->comm, current->pid, scope);
        return -EACCES;
    }
    return 0;
}

int memfd_check_flags(unsigned flags)
{
    if (!(flags & MFD_HUGETLB)) {
        if (flags & ~MFD_ALL_FLAGS)
            return -EINVAL;
    } else if (flags & ~(MFD_ALL_FLAGS | (MFD_HUGE_MASK << MFD_HUGE_SHIFT))) {
        return -EINVAL;
    }
    if ((flags & MFD_EXEC) && (flags & MFD_NOEXEC_SEAL))
        return -EINVAL;
    return 0;
}

// "memfd:" and the user's name, or an error pointer.
char* memfd_copy_name(const char __user* uname)
{
    long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
    if (len <= 0)
        return ERR_PTR<char>(-EFAULT);
    if (len > MFD_NAME_MAX_LEN + 1)
        return ERR_PTR<char>(-EINVAL);
    auto* name = static_cast<char*>(kmalloc(size_t(MFD_NAME_PREFIX_LEN + len), GFP_KERNEL));
    if (!name)
        return ERR_PTR<char>(-ENOMEM);
    memcpy(name, MFD_NAME_PREFIX, size_t(MFD_NAME_PREFIX_LEN));
    // The name may change between measuring and copying.
    if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, static_cast<unsigned long>(len)) ||
        name[MFD_NAME_PREFIX_LEN + len - 1]) {
        kfree(name);
        return ERR_PTR<char>(-EFAULT);
    }
    return name;
}

}  // namespace

u32* memfd_file_seals_ptr(file* f)
{
    if (!f->f_mapping || f->f_mapping->ops != &shmem_aops)
        return nullptr;
    return &SHMEM_I(file_inode(f))->seals;
}

long memfd_fcntl(file* f, unsigned cmd, unsigned arg)
{
    switch (cmd) {
    case F_ADD_SEALS:
        return memfd_add_seals(f, arg);
    case F_GET_SEALS: {
        u32* seals = memfd_file_seals_ptr(f);
        return seals ? long(*seals) : -EINVAL;
    }
    default:
        return -EINVAL;
    }
}

long ksys_memfd_create(const char __user* uname, unsigned flags)
{
    int error = memfd_check_flags(flags);
    if (error)
        return error;
    if (!(flags & (MFD_EXEC | MFD_NOEXEC_SEAL)))
        pr_warn_once("%s[%d]: memfd_create() called without MFD_EXEC or MFD_NOEXEC_SEAL set\n", current->comm,
                     current->pid);
    error = memfd_check_exec_policy(&flags);
    if (error)
        return error;

    char* name = memfd_copy_name(uname);
    if (IS_ERR(name))
        return PTR_ERR(name);

    int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
    if (fd < 0) {
        kfree(name);
        return fd;
    }
    file* f;
    if (flags & MFD_HUGETLB)
        f = ERR_PTR<file>(-ENOSYS);
    else
        f = shmem_file_setup(name, 0, VM_NORESERVE);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        kfree(name);
        return PTR_ERR(f);
    }
    f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
    f->f_flags |= O_LARGEFILE;

    u32* seals = memfd_file_seals_ptr(f);
    if (flags & MFD_NOEXEC_SEAL) {
        inode* ino = file_inode(f);
        ino->i_mode &= ~umode_t(0111);
        *seals &= ~F_SEAL_SEAL;
        *seals |= F_SEAL_EXEC;
    } else if (flags & MFD_ALLOW_SEALING) {
        *seals &= ~F_SEAL_SEAL;
    }
    fd_install(unsigned(fd), f);
    kfree(name);
    return fd;
}

long sys_memfd_create(pt_regs* regs)
{
    return ksys_memfd_create(reinterpret_cast<const char __user*>(syscall_arg(regs, 0)),
                             unsigned(syscall_arg(regs, 1)));
}

}  // namespace orvek
