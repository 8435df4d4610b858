// The per-task file-system context: root, working directory and umask.

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs_struct.h>
#include <orvek/irqflags.h>
#include <orvek/path.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Tasks share one context by being counted in its users field, and the last to leave frees it. A
// change of root or pwd takes the new reference first and swaps the path under the lock, inside a
// write section of seq, so that a reader without the lock can notice the change and retry. The
// getters copy a path and take its reference under the same lock. unshare_fs_struct gives the
// current task a private copy, and chroot_fs_refs goes through the tasks to move them off an old
// root.
kmem_cache* fs_cachep;

fs_struct init_fs = {.users = 1, .lock = {}, .seq = {}, .umask = 0022, .in_exec = 0, .root = {}, .pwd = {}};

namespace {

void replace_path(fs_struct* fs, path* slot, const path* p)
{
    path_get(p);
    spin_lock(&fs->lock);
    write_seqcount_begin(&fs->seq);
    // The old path is set aside and put only after the unlock, as path_put may drop the last
    // reference and sleep. An empty slot, as in init_fs, leaves nothing to put.
    path old = *slot;
    *slot = *p;
    write_seqcount_end(&fs->seq);
    spin_unlock(&fs->lock);
    if (old.dentry)
        path_put(&old);
}

}  // namespace

namespace {

// Replaces old_root by new_root in one task's context; the references the
// context held on old_root are counted for the caller to drop.
void chroot_task_refs(task_struct* t, const path* old_root, const path* new_root, int* count)
{
    fs_struct* fs = t->fs;
    if (!fs)
        return;
    spin_guard guard(&fs->lock);
    write_seqcount_begin(&fs->seq);
    // Both halves must match: the same dentry seen through another mount is a different place.
    if (fs->root.dentry == old_root->dentry && fs->root.mnt == old_root->mnt) {
        path_get(new_root);
        fs->root = *new_root;
        ++*count;
    }
    if (fs->pwd.dentry == old_root->dentry && fs->pwd.mnt == old_root->mnt) {
        path_get(new_root);
        fs->pwd = *new_root;
        ++*count;
    }
    write_seqcount_end(&fs->seq);
}

}  // namespace

void chroot_fs_refs(const path* old_root, const path* new_root)
{
    int count = 0;
    {
        rcu_read_guard rcu;
        task_struct* t;
        // init_task is the head of the task list, so the walk below never reaches its threads.
        for_each_thread(&init_task, t) chroot_task_refs(t, old_root, new_root, &count);
        list_head* pos;
        list_for_each(pos, &init_task.tasks) {
            task_struct* p = container_of(pos, task_struct, tasks);
            for_each_thread(p, t) chroot_task_refs(t, old_root, new_root, &count);
        }
    }
    // The puts wait until the RCU section has ended, since path_put may sleep. Two tasks with both
    // root and pwd on old_root make four.
    while (count--)
        path_put(old_root);
}

int current_umask() { return current->fs ? current->fs->umask : 0; }

void set_fs_root(fs_struct* fs, const path* p) { replace_path(fs, &fs->root, p); }

void set_fs_pwd(fs_struct* fs, const path* p) { replace_path(fs, &fs->pwd, p); }

void get_fs_root(fs_struct* fs, path* root)
{
    spin_guard guard(&fs->lock);
    *root = fs->root;
    path_get(root);
}

void get_fs_pwd(fs_struct* fs, path* pwd)
{
    spin_guard guard(&fs->lock);
    *pwd = fs->pwd;
    path_get(pwd);
}

void get_fs_root_and_pwd(fs_struct* fs, path* root, path* pwd)
{
    spin_guard guard(&fs->lock);
    *root = fs->root;
    path_get(root);
    *pwd = fs->pwd;
    path_get(pwd);
}

fs_struct* copy_fs_struct(fs_struct* old)
{
    auto* fs = static_cast<fs_struct*>(kmem_cache_alloc(fs_cachep, GFP_KERNEL));
    if (!fs)
        return nullptr;
    // Zeroed in line: the record is a few words, less than a call to clear.
    clear_record(fs);
    fs->users = 1;
    fs->in_exec = 0;
    spin_lock_init(&fs->lock);
    fs->umask = old->umask;
    // Held so that root and pwd are copied as a pair and cannot lose their references before the
    // copy has its own.
    spin_guard guard(&old->lock);
    fs->root = old->root;
    if (fs->root.dentry)
        path_get(&fs->root);
    fs->pwd = old->pwd;
    if (fs->pwd.dentry)
        path_get(&fs->pwd);
    return fs;
}

void free_fs_struct(fs_struct* fs)
{
    if (fs->root.dentry)
        path_put(&fs->root);
    if (fs->pwd.dentry)
        path_put(&fs->pwd);
    kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct* tsk)
{
    fs_struct* fs = tsk->fs;
    if (!fs)
        return;
    spin_lock(&fs->lock);
    unsigned long irq = local_irq_save();
    tsk->fs = nullptr;
    local_irq_restore(irq);
    bool last = --fs->users == 0;
    spin_unlock(&fs->lock);
    if (last)
        free_fs_struct(fs);
}

int unshare_fs_struct()
{
    fs_struct* fs = current->fs;
    if (!fs)
        return 0;
    // Copying first means that a failed allocation leaves the task on its old context, unchanged.
    fs_struct* new_fs = copy_fs_struct(fs);
    if (!new_fs)
        return -ENOMEM;
    spin_lock(&fs->lock);
    bool last = --fs->users == 0;
    unsigned long irq = local_irq_save();
    current->fs = new_fs;
    local_irq_restore(irq);
    spin_unlock(&fs->lock);
    if (last)
        free_fs_struct(fs);
    return 0;
}

EXPORT_SYMBOL(current_umask);
EXPORT_SYMBOL(unshare_fs_struct);

}  // namespace orvek
