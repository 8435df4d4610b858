// Marks and connectors: attaching a group's mark to an object, the object's
// combined mask, the inode reference that keeps a watched inode in memory,
// and the release of marks and connectors after an SRCU grace period, when
// no dispatch walk can still see them.
//
// A mark's references: the creator's (fsnotify_init_mark), one while it is on
// its group's list, and short-lived ones of finders. When the last goes the
// mark leaves its connector; a connector left without marks is detached from
// its object at once and freed by the connector reaper. The mark itself is
// handed to the backend's free_mark by the delayed mark reaper.
#include <orvek/arch/atomic.h>
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rculist.h>
#include <orvek/sched.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

#include "../internal.h"
#include "../mount.h"
#include "fsnotify.h"

namespace orvek {

kmem_cache* fsnotify_mark_connector_cachep;

namespace {

// Marks queued within one jiffy share one grace period.
constexpr unsigned long FSNOTIFY_REAPER_DELAY = 1;

// Release lists; the spin lock takes nothing on this build but marks the
// stretches that must not sleep.
constinit spinlock_t destroy_lock = {};
constinit list_head destroy_list = {&destroy_list, &destroy_list};  // marks, by g_list
constinit fsnotify_mark_connector* connector_destroy_list = nullptr;

void fsnotify_mark_destroy_workfn(work_struct*);
void fsnotify_connector_destroy_workfn(work_struct*);

constinit delayed_work reaper_work = {};
constinit work_struct connector_reaper_work = __WORK_INITIALIZER(connector_reaper_work, fsnotify_connector_destroy_workfn);

u32* fsnotify_conn_mask_p(fsnotify_mark_connector* conn)
{
    switch (conn->type) {
    case FSNOTIFY_OBJ_TYPE_INODE:
        return &fsnotify_conn_inode(conn)->i_fsnotify_mask;
    case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
        return &fsnotify_conn_mount(conn)->mnt_fsnotify_mask;
    case FSNOTIFY_OBJ_TYPE_SB:
        return &container_of(conn->obj, superblock, s_fsnotify_marks)->s_fsnotify_mask;
    default:
        return nullptr;
    }
}

bool fsnotify_conn_watches_children(fsnotify_mark_connector* conn)
{
    return conn->type == FSNOTIFY_OBJ_TYPE_INODE &&
           fsnotify_children_mask(fsnotify_conn_inode(conn)->i_fsnotify_mask) != 0;
}

// The inode whose reference the caller must drop (fsnotify_drop_object),
// or null. Connector lock held.
inode* fsnotify_update_iref(fsnotify_mark_connector* conn, bool want_iref)
{
    bool has_iref = conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF;
    if (want_iref == has_iref)
        return nullptr;
    inode* ino = fsnotify_conn_inode(conn);
    if (want_iref) {
        ihold(ino);
        fsnotify_get_sb_connectors(ino->i_sb);
        conn->flags |= FSNOTIFY_CONN_FLAG_HAS_IREF;
        return nullptr;
    }
    conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
    return ino;
}

// Connector lock held. Returns an inode reference to drop, or null.
inode* __fsnotify_recalc_mask(fsnotify_mark_connector* conn)
{
    if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
        return nullptr;
    u32 new_mask = 0;
    bool want_iref = false;
    hlist_node* n;
    hlist_for_each(n, &conn->list) {
        fsnotify_mark* mark = hlist_entry(n, fsnotify_mark, obj_list);
        if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED))
            continue;
        new_mask |= mark->mask | mark->ignore_mask;
        want_iref = true;
    }
    WRITE_ONCE(*fsnotify_conn_mask_p(conn), new_mask);
    if (conn->type != FSNOTIFY_OBJ_TYPE_INODE)
        return nullptr;
    return fsnotify_update_iref(conn, want_iref);
}

// Drops the inode reference a connector held (null is ignored).
void fsnotify_drop_object(inode* ino)
{
    if (!ino)
        return;
    superblock* sb = ino->i_sb;
    iput(ino);
    fsnotify_put_sb_connectors(sb);
}

// Connector lock held, no mark left: the object forgets the connector.
// Returns the inode reference to drop, or null.
inode* fsnotify_detach_connector_from_object(fsnotify_mark_connector* conn)
{
    if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
        return nullptr;
    inode* drop = nullptr;
    superblock* sb = fsnotify_conn_sb(conn);
    WRITE_ONCE(*fsnotify_conn_mask_p(conn), 0u);
    if (conn->type == FSNOTIFY_OBJ_TYPE_INODE && (conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF)) {
        drop = fsnotify_conn_inode(conn);
        conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
    }
    fsnotify_put_sb_connectors(sb);
    WRITE_ONCE(*conn->obj, static_cast<fsnotify_mark_connector*>(nullptr));
    conn->obj = nullptr;
    conn->type = FSNOTIFY_OBJ_TYPE_DETACHED;
    return drop;
}

void fsnotify_queue_connector_release(fsnotify_mark_connector* conn)
{
    {
        spin_guard g(&destroy_lock);
        conn->destroy_next = connector_destroy_list;
        connector_destroy_list = conn;
    }
    queue_work(system_unbound_wq, &connector_reaper_work);
}

void fsnotify_final_mark_destroy(fsnotify_mark* mark)
{
    fsnotify_group* group = mark->group;
    if (WARN_ON_ONCE(!group))
        return;
    group->ops->free_mark(mark);
    fsnotify_put_group(group);
}

void fsnotify_mark_destroy_workfn(work_struct*)
{
    list_head private_list;
    INIT_LIST_HEAD(&private_list);
    {
        spin_guard g(&destroy_lock);
        list_splice_init(&destroy_list, &private_list);
    }
    synchronize_srcu(&fsnotify_mark_srcu);
    while (!list_empty(&private_list)) {
        fsnotify_mark* mark = list_first_entry(&private_list, fsnotify_mark, g_list);
        list_del_init(&mark->g_list);
        fsnotify_final_mark_destroy(mark);
    }
}

void fsnotify_connector_destroy_workfn(work_struct*)
{
    fsnotify_mark_connector* conn;
    {
        spin_guard g(&destroy_lock);
        conn = connector_destroy_list;
        connector_destroy_list = nullptr;
    }
    synchronize_srcu(&fsnotify_mark_srcu);
    while (conn) {
        fsnotify_mark_connector* next = conn->destroy_next;
        kmem_cache_free(fsnotify_mark_connector_cachep, conn);
        conn = next;
    }
}

// The live connector of a slot (null when none or detached); inside a read
// section of fsnotify_mark_srcu.
fsnotify_mark_connector* fsnotify_grab_connector(fsnotify_mark_connector** connp)
{
    fsnotify_mark_connector* conn = READ_ONCE(*connp);
    if (!conn || conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
        return nullptr;
    return conn;
}

superblock* fsnotify_object_sb(fsnotify_mark_connector** connp, int obj_type)
{
    switch (obj_type) {
    case FSNOTIFY_OBJ_TYPE_INODE:
        return container_of(connp, inode, i_fsnotify_marks)->i_sb;
    case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
        return container_of(connp, mount, mnt_fsnotify_marks)->mnt.mnt_sb;
    default:
        return container_of(connp, superblock, s_fsnotify_marks);
    }
}

int fsnotify_attach_connector_to_object(fsnotify_mark_connector** connp, int obj_type,
                                        const kernel_fsid_t* fsid)
{
    auto* conn = static_cast<fsnotify_mark_connector*>(kmem_cache_alloc(fsnotify_mark_connector_cachep, GFP_KERNEL));
    if (!conn)
        return -ENOMEM;
    memset(conn, 0, sizeof(*conn));
    spin_lock_init(&conn->lock);
    INIT_HLIST_HEAD(&conn->list);
    conn->type = static_cast<unsigned short>(obj_type);
    conn->obj = connp;
    if (fsid) {
        conn->fsid = *fsid;
        conn->flags = FSNOTIFY_CONN_FLAG_HAS_FSID;
    }
    superblock* sb = fsnotify_object_sb(connp, obj_type);
    fsnotify_get_sb_connectors(sb);
    // The slot is filled only from empty, so of two racing adders one
    // connector survives.
    fsnotify_mark_connector* expected = nullptr;
    if (!try_cmpxchg(connp, &expected, conn)) {
        fsnotify_put_sb_connectors(sb);
        kmem_cache_free(fsnotify_mark_connector_cachep, conn);
    }
    return 0;
}

bool fsid_is_zero(const kernel_fsid_t* fsid) { return !fsid->val[0] && !fsid->val[1]; }

int fsnotify_add_mark_list(fsnotify_mark* mark, fsnotify_mark_connector** connp, int obj_type, int add_flags,
                           const kernel_fsid_t* fsid)
{
    if (WARN_ON_ONCE(obj_type < 0 || obj_type >= FSNOTIFY_OBJ_TYPE_COUNT))
        return -EINVAL;
    if (fsid && WARN_ON_ONCE(fsid_is_zero(fsid)))
        return -ENODEV;

    // Find the live connector, making one when the slot is empty, and take
    // its lock.
    fsnotify_mark_connector* conn;
    for (;;) {
        int idx = srcu_read_lock(&fsnotify_mark_srcu);
        conn = fsnotify_grab_connector(connp);
        if (conn)
            spin_lock(&conn->lock);
        srcu_read_unlock(&fsnotify_mark_srcu, idx);
        if (conn && conn->type != FSNOTIFY_OBJ_TYPE_DETACHED)
            break;
        if (conn) {
            spin_unlock(&conn->lock);
            continue;
        }
        int err = fsnotify_attach_connector_to_object(connp, obj_type, fsid);
        if (err)
            return err;
    }

    int err = 0;
    if (fsid && !(conn->flags & FSNOTIFY_CONN_FLAG_HAS_FSID)) {
        conn->fsid = *fsid;
        conn->flags |= FSNOTIFY_CONN_FLAG_HAS_FSID;
    } else if (fsid && (conn->fsid.val[0] != fsid->val[0] || conn->fsid.val[1] != fsid->val[1])) {
        pr_warn_ratelimited("%s: fsid mismatch on object of type %u: %x.%x != %x.%x\n", "fsnotify_add_mark_list",
                            unsigned(conn->type), unsigned(fsid->val[0]), unsigned(fsid->val[1]),
                            unsigned(conn->fsid.val[0]), unsigned(conn->fsid.val[1]));
        err = -EXDEV;
    }

    if (!err) {
        if (hlist_empty(&conn->list)) {
            hlist_add_head_rcu(&mark->obj_list, &conn->list);
        } else {
            // Keep the list in group order; at most one attached mark per
            // group unless the group allows several.
            fsnotify_mark* last = nullptr;
            fsnotify_mark* before = nullptr;
            hlist_node* n;
            hlist_for_each(n, &conn->list) {
                fsnotify_mark* lmark = hlist_entry(n, fsnotify_mark, obj_list);
                last = lmark;
                if (lmark->group == mark->group && (lmark->flags & FSNOTIFY_MARK_FLAG_ATTACHED) &&
                    !(mark->group->flags & FSNOTIFY_GROUP_DUPS)) {
                    err = -EEXIST;
                    break;
                }
                if (fsnotify_compare_groups(lmark->group, mark->group) >= 0) {
                    before = lmark;
                    break;
                }
            }
            if (!err) {
                if (before)
                    hlist_add_before_rcu(&mark->obj_list, &before->obj_list);
                else
                    hlist_add_behind_rcu(&mark->obj_list, &last->obj_list);
            }
        }
    }
    if (!err)
        WRITE_ONCE(mark->connector, conn);
    spin_unlock(&conn->lock);
    return err;
}

}  // namespace

// ---- Object slots ------------------------------------------------------------

fsnotify_mark_connector** fsnotify_inode_connp(inode* ino) { return &ino->i_fsnotify_marks; }
fsnotify_mark_connector** fsnotify_vfsmount_connp(vfsmount* mnt) { return &real_mount(mnt)->mnt_fsnotify_marks; }
fsnotify_mark_connector** fsnotify_sb_connp(superblock* sb) { return &sb->s_fsnotify_marks; }

inode* fsnotify_conn_inode(fsnotify_mark_connector* conn)
{
    if (conn->type != FSNOTIFY_OBJ_TYPE_INODE)
        return nullptr;
    return container_of(conn->obj, inode, i_fsnotify_marks);
}

mount* fsnotify_conn_mount(fsnotify_mark_connector* conn)
{
    if (conn->type != FSNOTIFY_OBJ_TYPE_VFSMOUNT)
        return nullptr;
    return container_of(conn->obj, mount, mnt_fsnotify_marks);
}

superblock* fsnotify_conn_sb(fsnotify_mark_connector* conn)
{
    if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
        return nullptr;
    return fsnotify_object_sb(conn->obj, conn->type);
}

void fsnotify_get_sb_connectors(superblock* sb) { atomic_inc(&sb->s_fsnotify_connectors); }

void fsnotify_put_sb_connectors(superblock* sb)
{
    if (atomic_dec_and_test(&sb->s_fsnotify_connectors))
        wake_up_var(&sb->s_fsnotify_connectors);
}

fsnotify_mark* fsnotify_first_mark(fsnotify_mark_connector* const* connp)
{
    fsnotify_mark_connector* conn = READ_ONCE(*connp);
    if (!conn)
        return nullptr;
    hlist_node* n = READ_ONCE(conn->list.first);
    return n ? hlist_entry(n, fsnotify_mark, obj_list) : nullptr;
}

fsnotify_mark* fsnotify_next_mark(fsnotify_mark* mark)
{
    hlist_node* n = READ_ONCE(mark->obj_list.next);
    return n ? hlist_entry(n, fsnotify_mark, obj_list) : nullptr;
}

void fsnotify_set_children_dentry_flags(inode* ino)
{
    if (!S_ISDIR(ino->i_mode))
        return;
    spin_guard ig(&ino->i_lock);
    hlist_node* a;
    hlist_for_each(a, &ino->i_dentry) {
        dentry* alias = hlist_entry(a, dentry, d_alias);
        spin_guard ag(&alias->d_lockref.lock);
        for (dentry& child : list_entries<&dentry::d_child>(&alias->d_subdirs)) {
            if (!child.d_inode)
                continue;
            spin_guard cg(&child.d_lockref.lock);
            child.d_flags |= DCACHE_FSNOTIFY_PARENT_WATCHED;
        }
    }
}

// ---- Masks ---------------------------------------------------------------------

void fsnotify_recalc_mask(fsnotify_mark_connector* conn)
{
    if (!conn)
        return;
    inode* drop;
    bool update_children;
    {
        spin_guard g(&conn->lock);
        update_children = !fsnotify_conn_watches_children(conn);
        drop = __fsnotify_recalc_mask(conn);
        update_children = update_children && fsnotify_conn_watches_children(conn);
    }
    // Children are flagged once when the directory starts watching them;
    // when it stops, the flags are cleared lazily by the next event.
    if (update_children)
        fsnotify_set_children_dentry_flags(fsnotify_conn_inode(conn));
    fsnotify_drop_object(drop);
}

// ---- Mark life ---------------------------------------------------------------------

void fsnotify_init_mark(fsnotify_mark* mark, fsnotify_group* group)
{
    memset(mark, 0, sizeof(*mark));
    spin_lock_init(&mark->lock);
    refcount_set(&mark->refcnt, 1);
    INIT_LIST_HEAD(&mark->g_list);
    INIT_HLIST_NODE(&mark->obj_list);
    fsnotify_get_group(group);
    mark->group = group;
}

void fsnotify_get_mark(fsnotify_mark* mark) { refcount_inc(&mark->refcnt); }

void fsnotify_put_mark(fsnotify_mark* mark)
{
    fsnotify_mark_connector* conn = READ_ONCE(mark->connector);
    if (!conn) {
        // Never on a connector: nothing can be walking over it.
        if (refcount_dec_and_test(&mark->refcnt))
            fsnotify_final_mark_destroy(mark);
        return;
    }
    if (!refcount_dec_and_lock(&mark->refcnt, &conn->lock))
        return;

    hlist_del_init_rcu(&mark->obj_list);
    bool free_conn = false;
    inode* drop;
    if (hlist_empty(&conn->list)) {
        drop = fsnotify_detach_connector_from_object(conn);
        free_conn = true;
    } else {
        drop = __fsnotify_recalc_mask(conn);
    }
    WRITE_ONCE(mark->connector, static_cast<fsnotify_mark_connector*>(nullptr));
    spin_unlock(&conn->lock);

    fsnotify_drop_object(drop);
    if (free_conn)
        fsnotify_queue_connector_release(conn);

    {
        spin_guard g(&destroy_lock);
        list_add(&mark->g_list, &destroy_list);
    }
    queue_delayed_work(system_unbound_wq, &reaper_work, FSNOTIFY_REAPER_DELAY);
}

fsnotify_mark* fsnotify_find_mark(fsnotify_mark_connector** connp, fsnotify_group* group)
{
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    fsnotify_mark* found = nullptr;
    fsnotify_mark_connector* conn = fsnotify_grab_connector(connp);
    if (conn) {
        spin_guard g(&conn->lock);
        hlist_node* n;
        hlist_for_each(n, &conn->list) {
            fsnotify_mark* mark = hlist_entry(n, fsnotify_mark, obj_list);
            if (mark->group == group && (mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED)) {
                fsnotify_get_mark(mark);
                found = mark;
                break;
            }
        }
    }
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
    return found;
}

int fsnotify_add_mark_locked(fsnotify_mark* mark, fsnotify_mark_connector** connp, int obj_type, int add_flags,
                             const kernel_fsid_t* fsid)
{
    fsnotify_group* group = mark->group;
    fsnotify_group_assert_locked(group);

    {
        spin_guard g(&mark->lock);
        mark->flags |= FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED;
    }
    list_add(&mark->g_list, &group->marks_list);
    fsnotify_get_mark(mark);  // the group list's reference

    int err = fsnotify_add_mark_list(mark, connp, obj_type, add_flags, fsid);
    if (err) {
        {
            spin_guard g(&mark->lock);
            mark->flags &= ~(FSNOTIFY_MARK_FLAG_ALIVE | FSNOTIFY_MARK_FLAG_ATTACHED);
        }
        list_del_init(&mark->g_list);
        fsnotify_put_mark(mark);
        return err;
    }
    fsnotify_recalc_mask(mark->connector);
    return 0;
}

int fsnotify_add_mark(fsnotify_mark* mark, fsnotify_mark_connector** connp, int obj_type, int add_flags,
                      const kernel_fsid_t* fsid)
{
    fsnotify_group* group = mark->group;
    fsnotify_group_lock(group);
    int ret = fsnotify_add_mark_locked(mark, connp, obj_type, add_flags, fsid);
    fsnotify_group_unlock(group);
    return ret;
}

void fsnotify_detach_mark(fsnotify_mark* mark)
{
    fsnotify_group* group = mark->group;
    fsnotify_group_assert_locked(group);
    {
        spin_guard g(&mark->lock);
        if (!(mark->flags & FSNOTIFY_MARK_FLAG_ATTACHED))
            return;
        mark->flags &= ~FSNOTIFY_MARK_FLAG_ATTACHED;
    }
    list_del_init(&mark->g_list);
    // The group list's reference; the caller still holds one.
    fsnotify_put_mark(mark);
}

void fsnotify_free_mark(fsnotify_mark* mark)
{
    fsnotify_group* group = mark->group;
    {
        spin_guard g(&mark->lock);
        if (!(mark->flags & FSNOTIFY_MARK_FLAG_ALIVE))
            return;
        mark->flags &= ~FSNOTIFY_MARK_FLAG_ALIVE;
    }
    if (group->ops->freeing_mark)
        group->ops->freeing_mark(mark, group);
}

void fsnotify_destroy_mark(fsnotify_mark* mark, fsnotify_group* group)
{
    fsnotify_group_lock(group);
    fsnotify_detach_mark(mark);
    fsnotify_group_unlock(group);
    fsnotify_free_mark(mark);
}

void fsnotify_clear_marks_by_group(fsnotify_group* group, int obj_type)
{
    list_head private_list;
    INIT_LIST_HEAD(&private_list);
    list_head* head = &group->marks_list;
    if (obj_type != -1) {
        // The marks of one object type are moved aside first, so the loop
        // below takes only those.
        fsnotify_group_lock(group);
        list_head* pos = group->marks_list.next;
        while (pos != &group->marks_list) {
            list_head* next = pos->next;
            fsnotify_mark* mark = list_entry(pos, fsnotify_mark, g_list);
            fsnotify_mark_connector* conn = mark->connector;
            if (conn && conn->type == obj_type)
                list_move(&mark->g_list, &private_list);
            pos = next;
        }
        fsnotify_group_unlock(group);
        head = &private_list;
    }
    // One mark per turn: the lock is dropped between marks and others may
    // remove marks meanwhile.
    for (;;) {
        fsnotify_group_lock(group);
        if (list_empty(head)) {
            fsnotify_group_unlock(group);
            break;
        }
        fsnotify_mark* mark = list_first_entry(head, fsnotify_mark, g_list);
        fsnotify_get_mark(mark);
        fsnotify_detach_mark(mark);
        fsnotify_group_unlock(group);
        fsnotify_free_mark(mark);
        fsnotify_put_mark(mark);
    }
}

void fsnotify_destroy_marks(fsnotify_mark_connector** connp)
{
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    fsnotify_mark_connector* conn = fsnotify_grab_connector(connp);
    if (!conn) {
        srcu_read_unlock(&fsnotify_mark_srcu, idx);
        return;
    }
    // Each mark is referenced while it is destroyed, so it stays on the
    // list and the walk can go on from it.
    fsnotify_mark* old_mark = nullptr;
    spin_lock(&conn->lock);
    hlist_node* n = conn->list.first;
    while (n) {
        fsnotify_mark* mark = hlist_entry(n, fsnotify_mark, obj_list);
        fsnotify_get_mark(mark);
        spin_unlock(&conn->lock);
        if (old_mark)
            fsnotify_put_mark(old_mark);
        old_mark = mark;
        fsnotify_destroy_mark(mark, mark->group);
        spin_lock(&conn->lock);
        n = mark->obj_list.next;
    }
    // The marks may have left while we walked; whatever is left forgets
    // the object now.
    inode* drop = fsnotify_detach_connector_from_object(conn);
    spin_unlock(&conn->lock);
    if (old_mark)
        fsnotify_put_mark(old_mark);
    fsnotify_drop_object(drop);
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
}

void fsnotify_wait_marks_destroyed() { flush_delayed_work(&reaper_work); }

// ---- Objects going away ------------------------------------------------------------

void __fsnotify_inode_delete(inode* ino) { fsnotify_destroy_marks(&ino->i_fsnotify_marks); }

void __fsnotify_vfsmount_delete(vfsmount* mnt) { fsnotify_destroy_marks(&real_mount(mnt)->mnt_fsnotify_marks); }

void fsnotify_sb_delete(superblock* sb)
{
    inode* iput_inode = nullptr;
    spin_lock(&sb->s_inode_list_lock);
    list_head* pos = sb->s_inodes.next;
    while (pos != &sb->s_inodes) {
        inode* ino = list_entry(pos, inode, i_sb_list);
        {
            spin_guard il(&ino->i_lock);
            if ((ino->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) || !atomic_read(&ino->i_count)) {
                pos = pos->next;
                continue;
            }
            __iget(ino);
        }
        spin_unlock(&sb->s_inode_list_lock);

        // The reference keeps this inode on the list while the previous
        // one may go.
        iput(iput_inode);
        fsnotify_inode(ino, FS_UNMOUNT);
        fsnotify_inode_delete(ino);
        iput_inode = ino;
        cond_resched();

        spin_lock(&sb->s_inode_list_lock);
        pos = ino->i_sb_list.next;
    }
    spin_unlock(&sb->s_inode_list_lock);
    iput(iput_inode);

    fsnotify_destroy_marks(&sb->s_fsnotify_marks);
    // Marks still referenced by their backends hold connectors; unmount
    // goes on once the last is gone.
    wait_var_event(&sb->s_fsnotify_connectors, !atomic_read(&sb->s_fsnotify_connectors));
}

void fsnotify_reapers_init() { INIT_DELAYED_WORK(&reaper_work, fsnotify_mark_destroy_workfn); }

}  // namespace orvek
