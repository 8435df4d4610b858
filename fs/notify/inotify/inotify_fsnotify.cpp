// The notification side of inotify: turning a delivered event into a queued
// record (merged with an identical newest one), the watch bookkeeping when a
// mark dies, and the final releases of groups, events and marks.
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/user_namespace.h>

#include "inotify.h"

namespace orvek {

namespace {

// Whether new may be dropped in favour of the queued old: same mask (and
// not a removal notice), same wd, same name. The cookie is not compared.
bool event_compare(const inotify_event_info* old, const inotify_event_info* neu)
{
    if (old->mask & FS_IN_IGNORED)
        return false;
    if (old->mask != neu->mask || old->wd != neu->wd || old->name_len != neu->name_len)
        return false;
    return !old->name_len || !strcmp(old->name, neu->name);
}

// Only the newest queued event is considered; the queue is not empty here.
int inotify_merge(fsnotify_group* group, fsnotify_event* event)
{
    fsnotify_event* last = list_entry(group->notification_list.prev, fsnotify_event, list);
    return event_compare(INOTIFY_E(last), INOTIFY_E(event));
}

}  // namespace

int inotify_handle_inode_event(fsnotify_mark* inode_mark, u32 mask, inode*, inode*, const qstr* name, u32 cookie)
{
    inotify_inode_mark* i_mark = INOTIFY_M(inode_mark);
    fsnotify_group* group = inode_mark->group;
    // A watch on its way out has given up its wd: nothing more for it.
    if (i_mark->wd == -1)
        return 0;

    const int len = name ? int(name->len) : 0;
    // A lost event shows as the overflow record; the reader is not left
    // guessing, and the allocation never calls on the out-of-memory killer.
    auto* event = static_cast<inotify_event_info*>(
        kmalloc(sizeof(inotify_event_info) + size_t(len) + 1, GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL | __GFP_NOWARN));
    if (unlikely(!event)) {
        fsnotify_insert_event(group, group->overflow_event, nullptr, nullptr);
        return -ENOMEM;
    }

    // The object of a self event is the watched inode: whether it is a
    // directory is no news to the watcher.
    if (mask & (IN_MOVE_SELF | IN_DELETE_SELF))
        mask &= ~IN_ISDIR;

    fsnotify_init_event(&event->fse);
    event->mask = mask & IN_RECORD_MASK;
    event->wd = i_mark->wd;
    event->sync_cookie = cookie;
    event->name_len = len;
    if (len)
        memcpy(event->name, name->name, size_t(len));
    event->name[len] = '\0';

    if (fsnotify_insert_event(group, &event->fse, inotify_merge, nullptr) != FSNOTIFY_EVENT_QUEUED)
        inotify_free_event(group, &event->fse);

    // A one-shot watch ends with its first event (its removal notice is the
    // end itself).
    if ((inode_mark->flags & FSNOTIFY_MARK_FLAG_IN_ONESHOT) && !(mask & FS_IN_IGNORED))
        fsnotify_destroy_mark(inode_mark, group);
    return 0;
}

void inotify_freeing_mark(fsnotify_mark* fsn_mark, fsnotify_group* group)
{
    // The reader learns that the watch is gone, under its wd, before the wd
    // is retired.
    inotify_handle_inode_event(fsn_mark, FS_IN_IGNORED, nullptr, nullptr, nullptr, 0);
    inotify_remove_from_idr(group, INOTIFY_M(fsn_mark));
    dec_inotify_watches(group->inotify_data.ucounts);
}

void inotify_remove_from_idr(fsnotify_group* group, inotify_inode_mark* i_mark)
{
    idr* table = &group->inotify_data.idr;
    inotify_inode_mark* found = nullptr;  // with a finder's reference
    bool put_table_ref = false;
    {
        spin_guard g(&group->inotify_data.idr_lock);
        const int wd = i_mark->wd;
        if (wd != -1) {
            found = static_cast<inotify_inode_mark*>(idr_find(table, unsigned(wd)));
            if (found)
                fsnotify_get_mark(&found->fsn_mark);
        }
        if (!found) {
            WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr",
                      static_cast<void*>(i_mark), i_mark->wd, static_cast<void*>(i_mark->fsn_mark.group));
        } else if (found != i_mark) {
            WARN_ONCE(1,
                      "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p found_i_mark->wd=%d "
                      "found_i_mark->group=%p\n",
                      "inotify_remove_from_idr", static_cast<void*>(i_mark), i_mark->wd,
                      static_cast<void*>(i_mark->fsn_mark.group), static_cast<void*>(found), found->wd,
                      static_cast<void*>(found->fsn_mark.group));
        } else {
            // The table's reference and the finder's must both be there.
            if (unlikely(refcount_read(&i_mark->fsn_mark.refcnt) < 2)) {
                printk(KERN_ERR "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr",
                       static_cast<void*>(i_mark), i_mark->wd, static_cast<void*>(i_mark->fsn_mark.group));
                BUG();
            }
            idr_remove(table, unsigned(wd));
            put_table_ref = true;
        }
        i_mark->wd = -1;
    }
    if (put_table_ref)
        fsnotify_put_mark(&i_mark->fsn_mark);
    if (found)
        fsnotify_put_mark(&found->fsn_mark);
}

void dec_inotify_watches(ucounts* ucounts) { dec_ucount(ucounts, UCOUNT_INOTIFY_WATCHES); }

namespace {

int idr_callback(int id, void* p, void* data)
{
    auto* group = static_cast<fsnotify_group*>(data);
    WARN_ONCE(1, "inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n",
              id, p, static_cast<void*>(group));
    return 0;
}

}  // namespace

void inotify_free_group_priv(fsnotify_group* group)
{
    idr_for_each(&group->inotify_data.idr, idr_callback, group);
    idr_destroy(&group->inotify_data.idr);
    if (group->inotify_data.ucounts)
        dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_INSTANCES);
}

void inotify_free_event(fsnotify_group*, fsnotify_event* fsn_event) { kfree(INOTIFY_E(fsn_event)); }

void inotify_free_mark(fsnotify_mark* fsn_mark) { kmem_cache_free(inotify_inode_mark_cachep, INOTIFY_M(fsn_mark)); }

const fsnotify_ops inotify_fsnotify_ops = {
    .handle_inode_event = inotify_handle_inode_event,
    .free_group_priv = inotify_free_group_priv,
    .freeing_mark = inotify_freeing_mark,
    .free_event = inotify_free_event,
    .free_mark = inotify_free_mark,
};

}  // namespace orvek
