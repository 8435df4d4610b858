// The descriptor side of inotify: the four system calls, the file's read,
// poll, ioctl, release and fdinfo operations, the per-user limits and their
// sysctls.
#include <orvek/anon_inodes.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/exportfs.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/page_layout.h>
#include <orvek/poll.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/syscalls.h>
#include <orvek/sysctl.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>
#include <orvek/vmstat.h>

#include "inotify.h"

namespace orvek {

constinit kmem_cache* inotify_inode_mark_cachep = nullptr;
constinit int inotify_max_queued_events = 0;

namespace {

// The cost of one watch in memory, for the default watch limit.
constexpr unsigned long INOTIFY_WATCH_COST = 764;
// The mark flags an add_watch without IN_MASK_ADD replaces.
constexpr unsigned INOTIFY_MARK_FLAGS = FSNOTIFY_MARK_FLAG_EXCL_UNLINK | FSNOTIFY_MARK_FLAG_IN_ONESHOT;

constinit unsigned long long_zero = 0;
constinit unsigned long long_int_max = 0x7fffffff;

// Limits and defaults: the instance and watch limits are the initial user
// namespace's per-user counters.
constinit ctl_table inotify_table[] = {
    {.procname = "max_user_instances", .data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES],
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = &long_zero,
     .extra2 = &long_int_max},
    {.procname = "max_user_watches", .data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES],
     .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_doulongvec_minmax, .extra1 = &long_zero,
     .extra2 = &long_int_max},
    {.procname = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ZERO)},
};

// The core mask of a watch: its events, the unmount that every watch sees,
// and for a directory the events of its children.
u32 inotify_arg_to_mask(const inode* ino, u32 arg)
{
    u32 mask = (arg & IN_ALL_EVENTS) | FS_UNMOUNT;
    if (S_ISDIR(ino->i_mode))
        mask |= FS_EVENT_ON_CHILD;
    return mask;
}

unsigned inotify_arg_to_flags(u32 arg)
{
    unsigned flags = 0;
    if (arg & IN_EXCL_UNLINK)
        flags |= FSNOTIFY_MARK_FLAG_EXCL_UNLINK;
    if (arg & IN_ONESHOT)
        flags |= FSNOTIFY_MARK_FLAG_IN_ONESHOT;
    return flags;
}

// The user's view of a mark's mask: its events and the flags it was given.
u32 inotify_mark_user_mask(const fsnotify_mark* fsn_mark)
{
    u32 mask = fsn_mark->mask & IN_ALL_EVENTS;
    if (fsn_mark->flags & FSNOTIFY_MARK_FLAG_EXCL_UNLINK)
        mask |= IN_EXCL_UNLINK;
    if (fsn_mark->flags & FSNOTIFY_MARK_FLAG_IN_ONESHOT)
        mask |= IN_ONESHOT;
    return mask;
}

// ---- Reading ------------------------------------------------------------------

// The oldest event when it fits in count bytes (taken off the queue), null
// for an empty queue, -EINVAL when it does not fit. The queue lock is held.
fsnotify_event* get_one_event(fsnotify_group* group, size_t count)
{
    if (fsnotify_notify_queue_is_empty(group))
        return nullptr;
    fsnotify_event* event = fsnotify_peek_first_event(group);
    const size_t event_size = sizeof(inotify_event) + inotify_round_name_len(INOTIFY_E(event)->name_len);
    if (event_size > count)
        return ERR_PTR<fsnotify_event>(-EINVAL);
    fsnotify_remove_first_event(group);
    return event;
}

// The record, the name and its zero padding: the bytes written or -EFAULT.
ssize_t copy_event_to_user(fsnotify_event* fsn_event, char __user* buf)
{
    const inotify_event_info* event = INOTIFY_E(fsn_event);
    const u32 name_len = inotify_round_name_len(event->name_len);
    inotify_event rec = {
        .wd = event->wd,
        .mask = event->mask & IN_RECORD_MASK,
        .cookie = event->sync_cookie,
        .len = name_len,
    };
    if (copy_to_user(buf, &rec, sizeof(rec)))
        return -EFAULT;
    buf += sizeof(rec);
    if (name_len) {
        const size_t pad = name_len - u32(event->name_len);
        if (copy_to_user(buf, event->name, size_t(event->name_len)))
            return -EFAULT;
        if (clear_user(buf + event->name_len, pad))
            return -EFAULT;
    }
    return ssize_t(sizeof(rec) + name_len);
}

ssize_t inotify_read(file* f, char __user* buf, size_t count, loff_t*)
{
    auto* group = static_cast<fsnotify_group*>(f->private_data);
    char __user* const start = buf;
    ssize_t ret = 0;

    wait_entry wait;
    init_wait_entry(&wait, 0);
    wait.wake_fn = woken_wake_function;
    add_wait_queue(&group->notification_waitq, &wait);
    for (;;) {
        fsnotify_event* kevent;
        {
            spin_guard g(&group->notification_lock);
            kevent = get_one_event(group, count);
        }
        if (kevent) {
            ret = PTR_ERR(kevent);
            if (IS_ERR(kevent))
                break;
            ret = copy_event_to_user(kevent, buf);
            fsnotify_destroy_event(group, kevent);
            if (ret < 0)
                break;
            buf += ret;
            count -= size_t(ret);
            continue;
        }
        ret = -EAGAIN;
        if (f->f_flags & O_NONBLOCK)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        if (start != buf)
            break;
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&group->notification_waitq, &wait);

    if (start != buf && ret != -EFAULT)
        ret = buf - start;
    return ret;
}

__poll_t inotify_poll(file* f, poll_table* wait)
{
    auto* group = static_cast<fsnotify_group*>(f->private_data);
    poll_wait(f, &group->notification_waitq, wait);
    spin_guard g(&group->notification_lock);
    return fsnotify_notify_queue_is_empty(group) ? 0 : EPOLLIN | EPOLLRDNORM;
}

long inotify_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    auto* group = static_cast<fsnotify_group*>(f->private_data);
    if (cmd != FIONREAD)
        return -ENOTTY;
    // The bytes a read of every queued event would return.
    int send_len = 0;
    {
        spin_guard g(&group->notification_lock);
        for (fsnotify_event& fsn_event : list_entries<&fsnotify_event::list>(&group->notification_list))
            send_len += int(sizeof(inotify_event) + inotify_round_name_len(INOTIFY_E(&fsn_event)->name_len));
    }
    return put_user(send_len, reinterpret_cast<int __user*>(arg));
}

int inotify_release(inode*, file* f)
{
    fsnotify_destroy_group(static_cast<fsnotify_group*>(f->private_data));
    return 0;
}

const file_operations inotify_fops = {
    .poll = inotify_poll,
    .unlocked_ioctl = inotify_ioctl,
    .release = inotify_release,
    .show_fdinfo = inotify_show_fdinfo,
    .llseek = noop_llseek,
    .read = inotify_read,
    .fasync = fsnotify_fasync,
};

// ---- Watches ----------------------------------------------------------------------

// Gives the mark the next wd of the table, cyclically in 1 .. 0x7FFFFFFF,
// with a mark reference held by the table: 0 or the table's error.
int inotify_add_to_idr(fsnotify_group* group, inotify_inode_mark* i_mark)
{
    idr_preload(GFP_KERNEL);
    int ret;
    {
        spin_guard g(&group->inotify_data.idr_lock);
        ret = idr_alloc_cyclic(&group->inotify_data.idr, i_mark, 1, 0, GFP_NOWAIT);
        if (ret >= 0) {
            i_mark->wd = ret;
            fsnotify_get_mark(&i_mark->fsn_mark);
        }
    }
    idr_preload_end();
    return ret < 0 ? ret : 0;
}

// The group's mark of the wd with a reference, or null.
inotify_inode_mark* inotify_idr_find(fsnotify_group* group, int wd)
{
    spin_guard g(&group->inotify_data.idr_lock);
    auto* i_mark = static_cast<inotify_inode_mark*>(idr_find(&group->inotify_data.idr, unsigned(wd)));
    if (i_mark)
        fsnotify_get_mark(&i_mark->fsn_mark);
    return i_mark;
}

// Changes the group's watch on the inode: its wd, -ENOENT when there is
// none, -EEXIST with IN_MASK_CREATE. The group lock is held.
int inotify_update_existing_watch_locked(fsnotify_group* group, inode* ino, u32 arg)
{
    fsnotify_mark* fsn_mark = fsnotify_find_inode_mark(ino, group);
    if (!fsn_mark)
        return -ENOENT;
    int ret;
    if (arg & IN_MASK_CREATE) {
        ret = -EEXIST;
    } else {
        u32 old_mask, new_mask;
        {
            spin_guard g(&fsn_mark->lock);
            old_mask = fsn_mark->mask;
            if (!(arg & IN_MASK_ADD)) {
                fsn_mark->mask = 0;
                fsn_mark->flags &= ~INOTIFY_MARK_FLAGS;
            }
            fsn_mark->mask |= inotify_arg_to_mask(ino, arg);
            fsn_mark->flags |= inotify_arg_to_flags(arg);
            new_mask = fsn_mark->mask;
        }
        if (old_mask != new_mask)
            fsnotify_recalc_mask(fsn_mark->connector);
        ret = INOTIFY_M(fsn_mark)->wd;
    }
    fsnotify_put_mark(fsn_mark);
    return ret;
}

// A new watch of the group on the inode: its wd, or -ENOMEM, -ENOSPC (the
// user's watch limit or a full table) or an error of attaching the mark.
// The group lock is held.
int inotify_new_watch_locked(fsnotify_group* group, inode* ino, u32 arg)
{
    auto* i_mark = static_cast<inotify_inode_mark*>(kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL));
    if (unlikely(!i_mark))
        return -ENOMEM;
    fsnotify_init_mark(&i_mark->fsn_mark, group);
    i_mark->fsn_mark.mask = inotify_arg_to_mask(ino, arg);
    i_mark->fsn_mark.flags = inotify_arg_to_flags(arg);
    i_mark->wd = -1;

    int ret = inotify_add_to_idr(group, i_mark);
    if (!ret) {
        ucounts* uc = group->inotify_data.ucounts;
        ucounts* charged = inc_ucount(uc->ns, uc->uid, UCOUNT_INOTIFY_WATCHES);
        if (!charged) {
            inotify_remove_from_idr(group, i_mark);
            ret = -ENOSPC;
        } else {
            // The watch count is kept on the group's record; the reference
            // the charge took goes with the count when it is given back.
            ret = fsnotify_add_inode_mark_locked(&i_mark->fsn_mark, ino, 0);
            if (ret) {
                inotify_remove_from_idr(group, i_mark);
                dec_inotify_watches(charged);
            } else {
                ret = i_mark->wd;
            }
        }
    }
    // The creator's reference: the table and the inode hold theirs.
    fsnotify_put_mark(&i_mark->fsn_mark);
    return ret;
}

int inotify_update_watch(fsnotify_group* group, inode* ino, u32 arg)
{
    fsnotify_group_lock(group);
    int ret = inotify_update_existing_watch_locked(group, ino, arg);
    if (ret == -ENOENT)
        ret = inotify_new_watch_locked(group, ino, arg);
    fsnotify_group_unlock(group);
    return ret;
}

// A new group with its overflow event, queue limit, watch table and the
// caller's instance count, or -ENOMEM / -EMFILE.
fsnotify_group* inotify_new_group(unsigned int max_events)
{
    fsnotify_group* group = fsnotify_alloc_group(&inotify_fsnotify_ops, FSNOTIFY_GROUP_USER);
    if (IS_ERR(group))
        return group;
    spin_lock_init(&group->inotify_data.idr_lock);
    idr_init(&group->inotify_data.idr);

    auto* oevent = static_cast<inotify_event_info*>(kmalloc(sizeof(inotify_event_info) + 1, GFP_KERNEL_ACCOUNT));
    if (unlikely(!oevent)) {
        fsnotify_destroy_group(group);
        return ERR_PTR<fsnotify_group>(-ENOMEM);
    }
    fsnotify_init_event(&oevent->fse);
    oevent->mask = FS_Q_OVERFLOW;
    oevent->wd = -1;
    oevent->sync_cookie = 0;
    oevent->name_len = 0;
    oevent->name[0] = '\0';
    group->overflow_event = &oevent->fse;
    group->max_events = max_events;

    group->inotify_data.ucounts = inc_ucount(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES);
    if (!group->inotify_data.ucounts) {
        fsnotify_destroy_group(group);
        return ERR_PTR<fsnotify_group>(-EMFILE);
    }
    return group;
}

int do_inotify_init(unsigned flags)
{
    if (flags & ~(IN_CLOEXEC | IN_NONBLOCK))
        return -EINVAL;
    fsnotify_group* group = inotify_new_group(unsigned(inotify_max_queued_events));
    if (IS_ERR(group))
        return int(PTR_ERR(group));
    int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
    if (ret < 0)
        fsnotify_destroy_group(group);
    return ret;
}

// The inode at the user's path, which the caller must be able to read.
int inotify_find_inode(const char __user* dirname, path* p, unsigned flags)
{
    int error = user_path_at_empty(AT_FDCWD, dirname, flags, p, nullptr);
    if (error)
        return error;
    error = inode_permission(mnt_idmap_of(p->mnt), p->dentry->d_inode, MAY_READ);
    if (error)
        path_put(p);
    return error;
}

long do_inotify_add_watch(int fd, const char __user* pathname, u32 mask)
{
    if (unlikely(!(mask & IN_ALL_WATCH_BITS)) || unlikely(mask & ~IN_ALL_WATCH_BITS))
        return -EINVAL;
    struct fd f = fdget(unsigned(fd));
    file* filp = fd_file(f);
    if (unlikely(!filp))
        return -EBADF;
    long ret = -EINVAL;
    if (!((mask & IN_MASK_ADD) && (mask & IN_MASK_CREATE)) && filp->f_op == &inotify_fops) {
        unsigned flags = 0;
        if (!(mask & IN_DONT_FOLLOW))
            flags |= LOOKUP_FOLLOW;
        if (mask & IN_ONLYDIR)
            flags |= LOOKUP_DIRECTORY;
        path p{};
        ret = inotify_find_inode(pathname, &p, flags);
        if (!ret) {
            ret = inotify_update_watch(static_cast<fsnotify_group*>(filp->private_data), p.dentry->d_inode, mask);
            path_put(&p);
        }
    }
    fdput(f);
    return ret;
}

long do_inotify_rm_watch(int fd, int wd)
{
    struct fd f = fdget(unsigned(fd));
    file* filp = fd_file(f);
    if (unlikely(!filp))
        return -EBADF;
    long ret = -EINVAL;
    if (filp->f_op == &inotify_fops) {
        auto* group = static_cast<fsnotify_group*>(filp->private_data);
        inotify_inode_mark* i_mark = inotify_idr_find(group, wd);
        if (i_mark) {
            ret = 0;
            fsnotify_destroy_mark(&i_mark->fsn_mark, group);
            fsnotify_put_mark(&i_mark->fsn_mark);
        }
    }
    fdput(f);
    return ret;
}

// ---- fdinfo -------------------------------------------------------------------------

// " fhandle-bytes:..." of the inode when its file system can name it by a
// file identifier without waiting for its super block.
void inotify_show_fhandle(seq_file* m, inode* ino)
{
    superblock* sb = ino->i_sb;
    if (!super_trylock_shared(sb))
        return;
    fid f{};
    int size = int(sizeof(f.raw) / sizeof(u32));
    const int type = exportfs_encode_inode_fh(ino, &f, &size, nullptr, EXPORT_FH_FID);
    up_read(&sb->s_umount);
    if (type < 0 || type == FILEID_INVALID)
        return;
    const unsigned bytes = unsigned(size) * sizeof(u32);
    seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", bytes, unsigned(type));
    const auto* raw = reinterpret_cast<const unsigned char*>(f.raw);
    for (unsigned i = 0; i < bytes; i++)
        seq_printf(m, "%02x", raw[i]);
}

void inotify_fdinfo(seq_file* m, fsnotify_mark* mark)
{
    fsnotify_mark_connector* conn = mark->connector;
    inode* ino = conn ? igrab(fsnotify_conn_inode(conn)) : nullptr;
    if (!ino)
        return;
    seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:0 ", unsigned(INOTIFY_M(mark)->wd),
               ino->i_ino, unsigned(ino->i_sb->s_dev), inotify_mark_user_mask(mark));
    inotify_show_fhandle(m, ino);
    seq_putc(m, '\n');
    iput(ino);
}

}  // namespace

void inotify_show_fdinfo(seq_file* m, file* f)
{
    auto* group = static_cast<fsnotify_group*>(f->private_data);
    fsnotify_group_lock(group);
    for (fsnotify_mark& mark : list_entries<&fsnotify_mark::g_list>(&group->marks_list)) {
        if (mark.connector && mark.connector->type == FSNOTIFY_OBJ_TYPE_INODE)
            inotify_fdinfo(m, &mark);
        if (seq_has_overflowed(m))
            break;
    }
    fsnotify_group_unlock(group);
}

// ---- System calls and start-up ----------------------------------------------------

long sys_inotify_init1(pt_regs* regs) { return do_inotify_init(unsigned(syscall_arg(regs, 0))); }
long sys_inotify_init(pt_regs*) { return do_inotify_init(0); }
long sys_inotify_add_watch(pt_regs* regs)
{
    return do_inotify_add_watch(int(syscall_arg(regs, 0)), reinterpret_cast<const char __user*>(syscall_arg(regs, 1)),
                                u32(syscall_arg(regs, 2)));
}
long sys_inotify_rm_watch(pt_regs* regs)
{
    return do_inotify_rm_watch(int(syscall_arg(regs, 0)), int(syscall_arg(regs, 1)));
}

unsigned long inotify_default_max_user_watches(unsigned long lowmem_pages)
{
    u64 watches = u64(lowmem_pages / 100) * PAGE_SIZE / INOTIFY_WATCH_COST;
    if (watches < 8192)
        watches = 8192;
    if (watches > 1048576)
        watches = 1048576;
    return static_cast<unsigned long>(watches);
}

int inotify_user_setup()
{
    sysinfo_mem si{};
    si_meminfo(&si);
    inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0,
                                                  SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    inotify_max_queued_events = 16384;
    init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] = 128;
    init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = int(inotify_default_max_user_watches(si.totalram - si.totalhigh));
    register_sysctl_sz("fs/inotify", inotify_table, sizeof(inotify_table) / sizeof(inotify_table[0]));
    return 0;
}

fs_initcall(inotify_user_setup);

}  // namespace orvek
