// Open files: the "filp" cache, the machine-wide open-file count with its
// "file-max" limit, binding a new file to a path, and the release of the
// last reference (task work, the delayed list, or at once).
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cdev.h>
#include <orvek/cred.h>
#include <orvek/d_path.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/errseq.h>
#include <orvek/eventpoll.h>
#include <orvek/fcntl.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/llist.h>
#include <orvek/mmzone.h>
#include <orvek/module.h>
#include <orvek/mount.h>
#include <orvek/pid.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/resource.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/task_work.h>
#include <orvek/workqueue.h>

#include "internal.h"

namespace orvek {

files_stat_struct files_stat = {.nr_files = 0, .nr_free_files = 0, .max_files = 8192};
s64 nr_files;

unsigned iocb_flags(const file* f)
{
    unsigned flags = 0;
    if (f->f_flags & O_APPEND)
        flags |= IOCB_APPEND;
    if (f->f_flags & O_DIRECT)
        flags |= IOCB_DIRECT;
    if (f->f_flags & O_DSYNC)
        flags |= IOCB_DSYNC;
    if (f->f_flags & __O_SYNC)
        flags |= IOCB_SYNC;
    return flags;
}

namespace {

kmem_cache* filp_cachep;

llist_head delayed_fput_list;
delayed_work delayed_fput_work;

// The count at which "file-max" was last reported, so that each new high is
// reported once.
long old_max;

long get_nr_files() { return long(nr_files); }

// The exact count; with one CPU it is the same counter, negative meaning 0.
s64 nr_files_sum_positive() { return nr_files > 0 ? nr_files : 0; }

void nr_files_add(int v)
{
    irq_save_guard irq;
    nr_files += v;
}

void file_free_rcu(rcu_callback* head)
{
    file* f = container_of(head, file, f_rcuhead);
    put_cred(f->f_cred);
    if (unlikely(f->f_mode & FMODE_BACKING))
        kfree(container_of(f, backing_file, f));
    else
        kmem_cache_free(filp_cachep, f);
}

void init_file(file* f, int flags, const cred* c)
{
    f->f_cred = get_cred(c);
    atomic_set(&f->f_count, 1);
    mutex_init(&f->f_pos_lock);
    f->f_flags = unsigned(flags);
    // Access mode 0, 1, 2 gives read, write, both; 3 gives neither.
    f->f_mode = ((unsigned(flags) + 1) & (FMODE_READ | FMODE_WRITE)) | (unsigned(flags) & FMODE_NONOTIFY);
}

// Close notification of the file (write or no-write close).
void fsnotify_close(file* f)
{
    fsnotify_file(f, (f->f_mode & FMODE_WRITE) ? FS_CLOSE_WRITE : FS_CLOSE_NOWRITE);
}

// Tears a file down once its last reference is gone.
void __fput(file* f)
{
    const unsigned mode = f->f_mode;
    if (likely(mode & FMODE_OPENED)) {
        dentry* d = f->f_path.dentry;
        vfsmount* mnt = f->f_path.mnt;
        inode* ino = f->f_inode;
        constexpr unsigned fasync_flag = 0x2000;

        fsnotify_close(f);
        if (unlikely(f->f_ep))
            eventpoll_release_file(f);
        locks_remove_file(f);
        if ((f->f_flags & fasync_flag) && f->f_op->fasync)
            f->f_op->fasync(-1, f, 0);
        if (f->f_op->release)
            f->f_op->release(ino, f);
        if (ino && unlikely(S_ISCHR(ino->i_mode) && ino->i_cdev && !(mode & FMODE_PATH)))
            cdev_put(ino->i_cdev);
        module_put(f->f_op->owner);
        put_pid(f->f_owner.pid);
        if (ino) {
            if ((mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ) {
                BUG_ON(atomic_dec_return(&ino->i_readcount) < 0);
            } else if (mode & FMODE_WRITER) {
                put_write_access(ino);
                __mnt_drop_write(mnt);
            }
        }
        dput(d);
        if (unlikely(mode & FMODE_NEED_UNMOUNT))
            dissolve_on_fput(mnt);
        mntput(mnt);
    }
    if (unlikely(mode & FMODE_BACKING))
        path_put(backing_file_real_path(f));
    if (likely(!(mode & FMODE_NOACCOUNT)))
        nr_files_add(-1);
    call_rcu(&f->f_rcuhead, file_free_rcu);
}

void ____fput(rcu_callback* work) { __fput(container_of(work, file, f_rcuhead)); }

// Releases the files pushed so far, newest first. Each record's link is read
// before __fput reuses its storage for the RCU free.
void release_delayed_list()
{
    llist_node* node = llist_del_all(&delayed_fput_list);
    while (node) {
        llist_node* next = llist_next(node);
        __fput(container_of(node, file, f_llist));
        node = next;
    }
}

void delayed_fput(work_struct*) { release_delayed_list(); }

// A new dentry made for the name of a pseudo file prints as that name.
const dentry_operations anon_ops = {.d_dname = simple_dname};

void file_init_path(file* f, const path* p, const file_operations* fop)
{
    f->f_path = *p;
    f->f_inode = p->dentry->d_inode;
    f->f_mapping = p->dentry->d_inode->i_mapping;
    f->f_wb_err = errseq_sample(&f->f_mapping->wb_err);
    f->f_sb_err = errseq_sample(&f->f_path.dentry->d_sb->s_wb_err);
    if (fop->llseek)
        f->f_mode |= FMODE_LSEEK;
    if ((f->f_mode & FMODE_READ) && (fop->read || fop->read_iter))
        f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (fop->write || fop->write_iter))
        f->f_mode |= FMODE_CAN_WRITE;
    f->f_mode |= FMODE_OPENED;
    f->f_op = fop;

    f->f_iocb_flags = iocb_flags(f);
    if ((f->f_mode & (FMODE_READ | FMODE_WRITE)) == FMODE_READ)
        atomic_inc(&f->f_inode->i_readcount);
}

// A counted file bound to an existing path, opened without any open
// operation.
file* alloc_file(const path* p, int flags, const file_operations* fop)
{
    file* f = alloc_empty_file(flags, current_cred());
    if (IS_ERR(f))
        return f;
    file_init_path(f, p, fop);
    return f;
}

unsigned long sysctl_file_max_min = 0;
unsigned long sysctl_file_max_max = 0x7fffffff;
unsigned int sysctl_nr_open_min = NR_OPEN_MIN;
unsigned int sysctl_nr_open_max = NR_OPEN_MAX;

int proc_nr_files(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    files_stat.nr_files = static_cast<unsigned long>(get_nr_files());
    return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

ctl_table fs_stat_sysctls[] = {
    {.procname = "file-nr", .data = &files_stat, .maxlen = sizeof(files_stat), .mode = 0444,
     .proc_handler = proc_nr_files},
    {.procname = "file-max", .data = &files_stat.max_files, .maxlen = sizeof(files_stat.max_files), .mode = 0644,
     .proc_handler = proc_doulongvec_minmax, .extra1 = &sysctl_file_max_min, .extra2 = &sysctl_file_max_max},
    {.procname = "nr_open", .data = &sysctl_nr_open, .maxlen = sizeof(unsigned int), .mode = 0644,
     .proc_handler = proc_douintvec_minmax, .extra1 = &sysctl_nr_open_min, .extra2 = &sysctl_nr_open_max},
};

int fs_stat_sysctls_initcall()
{
    init_fs_stat_sysctls();
    return 0;
}

}  // namespace

void init_fs_stat_sysctls() { register_sysctl_init("fs", fs_stat_sysctls, "fs_stat_sysctls"); }
fs_initcall(fs_stat_sysctls_initcall);

unsigned long get_max_files() { return files_stat.max_files; }

file* alloc_empty_file(int flags, const cred* c)
{
    // The fast check reads the count without a lock; only a caller at the
    // limit pays for the capability test and the exact count.
    if (static_cast<unsigned long>(get_nr_files()) >= files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
        if (static_cast<unsigned long>(nr_files_sum_positive()) >= files_stat.max_files) {
            if (get_nr_files() > old_max) {
                pr_info("VFS: file-max limit %lu reached\n", get_max_files());
                old_max = get_nr_files();
            }
            return ERR_PTR<file>(-ENFILE);
        }
    }
    auto* f = static_cast<file*>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (unlikely(!f))
        return ERR_PTR<file>(-ENOMEM);
    init_file(f, flags, c);
    nr_files_add(1);
    return f;
}

file* alloc_empty_file_noaccount(int flags, const cred* c)
{
    auto* f = static_cast<file*>(kmem_cache_zalloc(filp_cachep, GFP_KERNEL));
    if (unlikely(!f))
        return ERR_PTR<file>(-ENOMEM);
    init_file(f, flags, c);
    f->f_mode |= FMODE_NOACCOUNT;
    return f;
}

file* alloc_empty_backing_file(int flags, const cred* c)
{
    auto* ff = static_cast<backing_file*>(kzalloc(sizeof(backing_file), GFP_KERNEL));
    if (unlikely(!ff))
        return ERR_PTR<file>(-ENOMEM);
    init_file(&ff->f, flags, c);
    ff->f.f_mode |= FMODE_BACKING | FMODE_NOACCOUNT;
    return &ff->f;
}

path* backing_file_real_path(file* f) { return &container_of(f, backing_file, f)->real_path; }

file* alloc_file_pseudo(inode* ino, vfsmount* mnt, const char* name, int flags, const file_operations* fops)
{
    qstr this_name = QSTR_INIT(name, strlen(name));
    path p;
    p.dentry = d_alloc_pseudo(mnt->mnt_sb, &this_name);
    if (!p.dentry)
        return ERR_PTR<file>(-ENOMEM);
    if (!mnt->mnt_sb->s_d_op)
        d_set_d_op(p.dentry, &anon_ops);
    p.mnt = mntget(mnt);
    d_instantiate(p.dentry, ino);
    file* f = alloc_file(&p, flags, fops);
    if (IS_ERR(f)) {
        // The dentry owns the inode reference now; the caller keeps its own.
        ihold(ino);
        path_put(&p);
    }
    return f;
}

file* alloc_file_clone(file* base, int flags, const file_operations* fops)
{
    file* f = alloc_file(&base->f_path, flags, fops);
    if (!IS_ERR(f)) {
        path_get(&f->f_path);
        f->f_mapping = base->f_mapping;
    }
    return f;
}

char* file_path(file* f, char* buf, int buflen) { return d_path(&f->f_path, buf, buflen); }

void fput(file* f)
{
    if (!atomic_dec_and_test(&f->f_count))
        return;
    task_struct* task = current;
    // A user task releases the file on its way back to user mode, with no
    // locks of the caller held.
    if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
        f->f_rcuhead.func = ____fput;
        if (!task_work_add(task, &f->f_rcuhead, TWA_RESUME))
            return;
        // The task is exiting and runs no more work.
    }
    // Interrupt context and kernel threads hand the file to a worker; the
    // push never blocks, and only the first file of a batch queues the work.
    if (llist_add(&f->f_llist, &delayed_fput_list))
        schedule_delayed_work(&delayed_fput_work, 1);
}

void __fput_sync(file* f)
{
    if (atomic_dec_and_test(&f->f_count))
        __fput(f);
}

void flush_delayed_fput()
{
    release_delayed_list();
}

void files_init()
{
    if (filp_cachep)
        return;
    filp_cachep = kmem_cache_create("filp", sizeof(file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    nr_files = 0;
    init_llist_head(&delayed_fput_list);
    INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
}

void files_maxfiles_init()
{
    // Leave room for the memory already in use and half again as much.
    const unsigned long total = totalram_pages();
    const unsigned long used = total - global_zone_page_state(NR_FREE_PAGES);
    unsigned long reserve = used * 3 / 2;
    if (reserve > total - 1)
        reserve = total - 1;
    const unsigned long n = (total - reserve) * 4 / 10;
    files_stat.max_files = n > 8192 ? n : 8192;
}

}  // namespace orvek
