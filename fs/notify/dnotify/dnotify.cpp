// Directory notification: fcntl(F_NOTIFY) registrations of open directories
// on the one system-wide dnotify group. A watched directory has one mark of
// that group; each registering open file (per descriptor table) is one
// dnotify_struct on it, and is signalled through the file's owner.
#include <orvek/bug.h>
#include <orvek/dnotify.h>
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/fasync.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fsnotify_backend.h>
#include <orvek/init.h>
#include <orvek/pid.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sysctl.h>

namespace orvek {

namespace {

// One registration: an open file of a descriptor table asking for events
// of the directory. Guarded by the mark's lock.
struct dnotify_struct {
    dnotify_struct* dn_next;  // the directory's next registration
    u32 dn_mask;              // converted events, with FS_DN_MULTISHOT if asked
    int dn_fd;                // the descriptor given to fcntl, for the signal
    file* dn_filp;
    void* dn_owner;           // the registering descriptor table, as an identity only
};

// The group's mark on one directory and its registrations.
struct dnotify_mark {
    fsnotify_mark fsn_mark;
    dnotify_struct* dn;
};

dnotify_mark* DNOTIFY_M(fsnotify_mark* m) { return container_of(m, dnotify_mark, fsn_mark); }

constinit kmem_cache* dnotify_struct_cache = nullptr;
constinit kmem_cache* dnotify_mark_cache = nullptr;
constinit fsnotify_group* dnotify_group = nullptr;

constinit int dir_notify_enable = 1;

constinit ctl_table dnotify_sysctls[] = {
    {.procname = "dir-notify-enable", .data = &dir_notify_enable, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
};

// The mark's mask follows its registrations; the directory's mask follows
// the mark's. The mark's lock is held.
void dnotify_recalc_inode_mask(fsnotify_mark* fsn_mark)
{
    u32 new_mask = 0;
    for (dnotify_struct* dn = DNOTIFY_M(fsn_mark)->dn; dn; dn = dn->dn_next)
        new_mask |= dn->dn_mask & ~FS_DN_MULTISHOT;
    if (fsn_mark->mask == new_mask)
        return;
    fsn_mark->mask = new_mask;
    fsnotify_recalc_mask(fsn_mark->connector);
}

// Signals every registration that asked for the event; one-shot ones go
// with their signal.
int dnotify_handle_event(fsnotify_mark* inode_mark, u32 mask, inode*, inode* dir, const qstr*, u32)
{
    // Only events about the directory's entries, or about a directory.
    if (!dir && !(mask & FS_ISDIR))
        return 0;
    const u32 test_mask = mask & ~FS_EVENT_ON_CHILD;
    dnotify_mark* dn_mark = DNOTIFY_M(inode_mark);
    spin_guard g(&inode_mark->lock);
    dnotify_struct** prev = &dn_mark->dn;
    while (dnotify_struct* dn = *prev) {
        if (!(dn->dn_mask & test_mask)) {
            prev = &dn->dn_next;
            continue;
        }
        send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
        if (dn->dn_mask & FS_DN_MULTISHOT) {
            prev = &dn->dn_next;
        } else {
            *prev = dn->dn_next;
            kmem_cache_free(dnotify_struct_cache, dn);
            dnotify_recalc_inode_mask(inode_mark);
        }
    }
    return 0;
}

void dnotify_free_mark(fsnotify_mark* fsn_mark)
{
    dnotify_mark* dn_mark = DNOTIFY_M(fsn_mark);
    BUG_ON(dn_mark->dn);
    kmem_cache_free(dnotify_mark_cache, dn_mark);
}

constexpr fsnotify_ops dnotify_fsnotify_ops = {
    .handle_inode_event = dnotify_handle_event,
    .free_mark = dnotify_free_mark,
};

// The core events of an F_NOTIFY argument; other argument bits are ignored.
u32 convert_arg(unsigned arg)
{
    u32 new_mask = FS_EVENT_ON_CHILD;
    if (arg & DN_MULTISHOT)
        new_mask |= FS_DN_MULTISHOT;
    if (arg & DN_DELETE)
        new_mask |= FS_DELETE | FS_MOVED_FROM;
    if (arg & DN_MODIFY)
        new_mask |= FS_MODIFY;
    if (arg & DN_ACCESS)
        new_mask |= FS_ACCESS;
    if (arg & DN_ATTRIB)
        new_mask |= FS_ATTRIB;
    if (arg & DN_RENAME)
        new_mask |= FS_RENAME;
    if (arg & DN_CREATE)
        new_mask |= FS_CREATE | FS_MOVED_TO;
    return new_mask;
}

// Puts dn on the mark, unless the table and file have a registration
// there already, which then takes the new events and descriptor instead:
// true when dn was used. The mark's lock is held.
bool attach_dn(dnotify_struct* dn, dnotify_mark* dn_mark, void* id, int fd, file* filp, u32 mask)
{
    for (dnotify_struct* odn = dn_mark->dn; odn; odn = odn->dn_next) {
        if (odn->dn_owner == id && odn->dn_filp == filp) {
            odn->dn_fd = fd;
            odn->dn_mask |= mask;
            return false;
        }
    }
    dn->dn_mask = mask;
    dn->dn_fd = fd;
    dn->dn_filp = filp;
    dn->dn_owner = id;
    dn->dn_next = dn_mark->dn;
    dn_mark->dn = dn;
    return true;
}

// Whether descriptor fd of the calling task still holds filp.
bool fd_still_refers_to(int fd, file* filp)
{
    rcu_read_guard rcu;
    file* f = task_lookup_fd_rcu(current, unsigned(fd));
    return f == filp;
}

}  // namespace

void dnotify_flush(file* filp, void* id)
{
    // Every close comes here: an unwatched inode costs one test, and a file
    // that never finished opening has no inode.
    inode* ino = file_inode(filp);
    if (!ino || !S_ISDIR(ino->i_mode) || !READ_ONCE(ino->i_fsnotify_marks))
        return;
    fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(ino, dnotify_group);
    if (!fsn_mark)
        return;
    dnotify_mark* dn_mark = DNOTIFY_M(fsn_mark);

    bool free_mark = false;
    fsnotify_group_lock(dnotify_group);
    {
        spin_guard g(&fsn_mark->lock);
        for (dnotify_struct** prev = &dn_mark->dn; dnotify_struct* dn = *prev; prev = &dn->dn_next) {
            if (dn->dn_owner == id && dn->dn_filp == filp) {
                *prev = dn->dn_next;
                kmem_cache_free(dnotify_struct_cache, dn);
                dnotify_recalc_inode_mask(fsn_mark);
                break;
            }
        }
    }
    // The directory's mark goes with its last registration.
    if (!dn_mark->dn) {
        fsnotify_detach_mark(fsn_mark);
        free_mark = true;
    }
    fsnotify_group_unlock(dnotify_group);
    if (free_mark)
        fsnotify_free_mark(fsn_mark);
    fsnotify_put_mark(fsn_mark);
}

int fcntl_dirnotify(int fd, file* filp, unsigned int arg)
{
    if (!READ_ONCE(dir_notify_enable))
        return -EINVAL;
    void* id = current->files;
    if (!(arg & ~DN_MULTISHOT)) {
        dnotify_flush(filp, id);
        return 0;
    }
    inode* ino = file_inode(filp);
    if (!S_ISDIR(ino->i_mode))
        return -ENOTDIR;
    const u32 mask = convert_arg(arg);

    auto* dn = static_cast<dnotify_struct*>(kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL));
    if (!dn)
        return -ENOMEM;
    auto* new_dn_mark = static_cast<dnotify_mark*>(kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL));
    if (!new_dn_mark) {
        kmem_cache_free(dnotify_struct_cache, dn);
        return -ENOMEM;
    }
    fsnotify_mark* new_fsn_mark = &new_dn_mark->fsn_mark;
    fsnotify_init_mark(new_fsn_mark, dnotify_group);
    new_fsn_mark->mask = mask;
    new_dn_mark->dn = nullptr;

    int error = 0;
    bool attached_here = false;
    fsnotify_group_lock(dnotify_group);
    fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(ino, dnotify_group);
    if (!fsn_mark) {
        error = fsnotify_add_inode_mark_locked(new_fsn_mark, ino, 0);
        if (error) {
            fsnotify_group_unlock(dnotify_group);
            fsnotify_put_mark(new_fsn_mark);
            kmem_cache_free(dnotify_struct_cache, dn);
            return error;
        }
        // The new mark is in use: the creator's reference is dropped below
        // as a finder's would be.
        fsn_mark = new_fsn_mark;
        new_fsn_mark = nullptr;
        attached_here = true;
    }
    dnotify_mark* dn_mark = DNOTIFY_M(fsn_mark);

    bool destroy = false;
    {
        spin_guard g(&fsn_mark->lock);
        if (!fd_still_refers_to(fd, filp)) {
            // Another thread closed the descriptor meanwhile: nothing is
            // registered, and a mark made for this call goes again.
            destroy = attached_here;
        } else {
            __f_setown(filp, task_pid(current), PIDTYPE_TGID, 0);
            if (attach_dn(dn, dn_mark, id, fd, filp, mask))
                dn = nullptr;
            dnotify_recalc_inode_mask(fsn_mark);
        }
    }
    if (destroy)
        fsnotify_detach_mark(fsn_mark);
    fsnotify_group_unlock(dnotify_group);
    if (destroy)
        fsnotify_free_mark(fsn_mark);
    fsnotify_put_mark(fsn_mark);

    if (new_fsn_mark)
        fsnotify_put_mark(new_fsn_mark);
    if (dn)
        kmem_cache_free(dnotify_struct_cache, dn);
    return error;
}

int dnotify_init()
{
    dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct), 0, SLAB_PANIC, nullptr);
    dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(dnotify_mark), 0, SLAB_PANIC, nullptr);
    fsnotify_group* group = fsnotify_alloc_group(&dnotify_fsnotify_ops, FSNOTIFY_GROUP_NOFS);
    if (IS_ERR(group))
        panic("unable to allocate fsnotify group for dnotify\n");
    dnotify_group = group;
    register_sysctl_init("fs", dnotify_sysctls, "dnotify_sysctls");
    return 0;
}

fs_initcall(dnotify_init);

}  // namespace orvek
