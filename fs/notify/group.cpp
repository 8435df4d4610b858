// Notification groups: allocation, references, the group lock and
// destruction.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fasync.h>
#include <orvek/fs.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/slab.h>

#include "fsnotify.h"

namespace orvek {

// Creates notification groups, counts references to them and tears them down. The creator owns the
// first reference, which fsnotify_destroy_group drops as its last step. Each mark set up by
// fsnotify_init_mark holds another, so the group's memory lasts until its final mark is released.
// Allocation failure comes back as an ERR_PTR, not null.
fsnotify_group* fsnotify_alloc_group(const fsnotify_ops* ops, unsigned int flags)
{
    gfp_t gfp = (flags & FSNOTIFY_GROUP_USER) ? GFP_KERNEL_ACCOUNT : GFP_KERNEL;
    auto* group = static_cast<fsnotify_group*>(kzalloc(sizeof(fsnotify_group), gfp));
    if (!group)
        return static_cast<fsnotify_group*>(ERR_PTR(-ENOMEM));
    refcount_set(&group->refcnt, 1);
    spin_lock_init(&group->notification_lock);
    INIT_LIST_HEAD(&group->notification_list);
    init_waitqueue_head(&group->notification_waitq);
    group->max_events = 0xFFFFFFFFu;
    mutex_init(&group->mark_mutex);
    INIT_LIST_HEAD(&group->marks_list);
    group->ops = ops;
    group->flags = flags;
    return group;
}

void fsnotify_get_group(fsnotify_group* group) { refcount_inc(&group->refcnt); }

void fsnotify_put_group(fsnotify_group* group)
{
    if (!refcount_dec_and_test(&group->refcnt))
        return;
    // Runs before the kfree because the callback still works on the group; inotify's walks and
    // destroys the idr stored inside it.
    if (group->ops->free_group_priv)
        group->ops->free_group_priv(group);
    kfree(group);
}

void fsnotify_group_lock(fsnotify_group* group)
{
    mutex_lock(&group->mark_mutex);
    // The saved flags live in the group, so they are written only with the mutex held; a waiting
    // locker would otherwise overwrite the owner's.
    if (group->flags & FSNOTIFY_GROUP_NOFS)
        group->owner_flags = memalloc_nofs_save();
}

void fsnotify_group_unlock(fsnotify_group* group)
{
    // Restored before the unlock, since the next owner may overwrite owner_flags once the mutex is
    // free.
    if (group->flags & FSNOTIFY_GROUP_NOFS)
        memalloc_nofs_restore(group->owner_flags);
    mutex_unlock(&group->mark_mutex);
}

void fsnotify_group_assert_locked(fsnotify_group* group)
{
    WARN_ON_ONCE(__mutex_owner(&group->mark_mutex) != current);
    if (group->flags & FSNOTIFY_GROUP_NOFS)
        WARN_ON_ONCE(!(current->flags & PF_MEMALLOC_NOFS));
}

void fsnotify_destroy_group(fsnotify_group* group)
{
    // From here on nothing enters the queue.
    {
        spin_guard g(&group->notification_lock);
        group->shutdown = true;
    }
    fsnotify_clear_marks_by_group(group, -1);
    // After the delayed release has run no dispatch can still see the
    // group's marks, so nothing is queued behind the flush.
    fsnotify_wait_marks_destroyed();
    fsnotify_flush_notify(group);
    // Still null when inotify_new_group fails to allocate the overflow event.
    if (group->overflow_event)
        group->ops->free_event(group, group->overflow_event);
    fsnotify_put_group(group);
}

int fsnotify_fasync(int fd, file* f, int on)
{
    auto* group = static_cast<fsnotify_group*>(f->private_data);
    // A positive result from fasync_helper, such as 1 for a changed list, becomes 0; any negative
    // error becomes -EIO.
    return fasync_helper(fd, f, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

}  // namespace orvek
