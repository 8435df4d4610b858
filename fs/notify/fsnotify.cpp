// Reporting and dispatch of file-system events: the entry points the VFS
// calls, the walk that merges the mark lists of the event's objects in group
// order, and delivery to per-mark backends.
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/panic.h>
#include <orvek/path.h>
#include <orvek/srcu.h>
#include <orvek/stat.h>

#include "../internal.h"
#include "../mount.h"
#include "fsnotify.h"

namespace orvek {

constinit srcu_struct fsnotify_mark_srcu = {};

namespace {

constinit u32 fsnotify_sync_cookie = 0;

bool mnt_has_marks(const mount* mnt) { return mnt && READ_ONCE(mnt->mnt_fsnotify_marks); }

}  // namespace

// ---- Event data -------------------------------------------------------------

inode* fsnotify_data_inode(const void* data, int data_type)
{
    switch (data_type) {
    case FSNOTIFY_EVENT_PATH:
        return d_inode(static_cast<const path*>(data)->dentry);
    case FSNOTIFY_EVENT_INODE:
        return const_cast<inode*>(static_cast<const inode*>(data));
    case FSNOTIFY_EVENT_DENTRY:
        return d_inode(static_cast<const dentry*>(data));
    case FSNOTIFY_EVENT_ERROR:
        return static_cast<const fs_error_report*>(data)->ino;
    default:
        return nullptr;
    }
}

dentry* fsnotify_data_dentry(const void* data, int data_type)
{
    switch (data_type) {
    case FSNOTIFY_EVENT_PATH:
        return static_cast<const path*>(data)->dentry;
    case FSNOTIFY_EVENT_DENTRY:
        return const_cast<dentry*>(static_cast<const dentry*>(data));
    default:
        return nullptr;
    }
}

const path* fsnotify_data_path(const void* data, int data_type)
{
    return data_type == FSNOTIFY_EVENT_PATH ? static_cast<const path*>(data) : nullptr;
}

superblock* fsnotify_data_sb(const void* data, int data_type)
{
    switch (data_type) {
    case FSNOTIFY_EVENT_PATH:
        return static_cast<const path*>(data)->dentry->d_sb;
    case FSNOTIFY_EVENT_INODE:
        return static_cast<const inode*>(data)->i_sb;
    case FSNOTIFY_EVENT_DENTRY:
        return static_cast<const dentry*>(data)->d_sb;
    case FSNOTIFY_EVENT_ERROR:
        return static_cast<const fs_error_report*>(data)->sb;
    default:
        return nullptr;
    }
}

u32 fsnotify_get_cookie()
{
    // 0 means "no cookie" to readers, so the counter skips it when it wraps.
    u32 c = ++fsnotify_sync_cookie;
    return c ? c : ++fsnotify_sync_cookie;
}

// ---- Reporting on objects ----------------------------------------------------

int fsnotify_parent(dentry* d, u32 mask, const void* data, int data_type)
{
    inode* ino = d_inode(d);
    if (!ino || !atomic_read(&ino->i_sb->s_fsnotify_connectors))
        return 0;
    if (S_ISDIR(ino->i_mode)) {
        mask |= FS_ISDIR;
        // A directory whose parent does not watch it reports to itself.
        if (!(READ_ONCE(d->d_flags) & DCACHE_FSNOTIFY_PARENT_WATCHED))
            return fsnotify(mask, data, data_type, nullptr, nullptr, ino, 0);
    }
    if (IS_ROOT(d))
        return fsnotify(mask, data, data_type, nullptr, nullptr, ino, 0);
    return __fsnotify_parent(d, mask, data, data_type);
}

int __fsnotify_file(file* f, u32 mask)
{
    const path* p = (f->f_mode & FMODE_BACKING) ? backing_file_real_path(f) : &f->f_path;
    if (!p->dentry)
        return 0;
    return fsnotify_parent(p->dentry, mask, p, FSNOTIFY_EVENT_PATH);
}

void fsnotify_inoderemove(inode* ino)
{
    fsnotify_inode(ino, FS_DELETE_SELF);
    __fsnotify_inode_delete(ino);
}

namespace {

bool sb_watched(const inode* ino) { return atomic_read(&ino->i_sb->s_fsnotify_connectors) != 0; }

void fsnotify_dirent(u32 mask, const void* data, int data_type, inode* dir, const qstr* name, u32 cookie)
{
    if (sb_watched(dir))
        fsnotify(mask, data, data_type, dir, name, nullptr, cookie);
}

}  // namespace

void fsnotify_inode(inode* ino, u32 mask)
{
    if (S_ISDIR(ino->i_mode))
        mask |= FS_ISDIR;
    if (sb_watched(ino))
        fsnotify(mask, ino, FSNOTIFY_EVENT_INODE, nullptr, nullptr, ino, 0);
}

void fsnotify_create(inode* dir, dentry* d)
{
    fsnotify_dirent(FS_CREATE | (d_is_dir(d) ? FS_ISDIR : 0), d, FSNOTIFY_EVENT_DENTRY, dir, &d->d_name, 0);
}

void fsnotify_delete(inode* dir, inode* ino, dentry* d)
{
    u32 mask = FS_DELETE | (S_ISDIR(ino->i_mode) ? FS_ISDIR : 0);
    fsnotify_dirent(mask, ino, FSNOTIFY_EVENT_INODE, dir, &d->d_name, 0);
}

void fsnotify_move(inode* old_dir, inode* new_dir, const qstr* old_name, bool isdir, inode* target, dentry* moved)
{
    inode* source = d_inode(moved);
    const qstr* new_name = &moved->d_name;
    // One cookie ties the two halves together for readers.
    u32 cookie = fsnotify_get_cookie();
    u32 dirbit = isdir ? FS_ISDIR : 0;
    fsnotify_dirent(FS_RENAME | dirbit, moved, FSNOTIFY_EVENT_DENTRY, old_dir, old_name, 0);
    fsnotify_dirent(FS_MOVED_FROM | dirbit, source, FSNOTIFY_EVENT_INODE, old_dir, old_name, cookie);
    fsnotify_dirent(FS_MOVED_TO | dirbit, source, FSNOTIFY_EVENT_INODE, new_dir, new_name, cookie);
    if (target)
        fsnotify_inode(target, FS_ATTRIB);
    fsnotify_inode(source, FS_MOVE_SELF);
}

int __fsnotify_parent(dentry* d, u32 mask, const void* data, int data_type)
{
    const path* p = fsnotify_data_path(data, data_type);
    mount* mnt = p ? real_mount(p->mnt) : nullptr;
    inode* ino = d_inode(d);
    bool parent_watched = READ_ONCE(d->d_flags) & DCACHE_FSNOTIFY_PARENT_WATCHED;

    if (!READ_ONCE(ino->i_fsnotify_marks) && !READ_ONCE(ino->i_sb->s_fsnotify_marks) && !mnt_has_marks(mnt) &&
        !parent_watched)
        return 0;

    // Watchers of the object, its mount or super block that want children's
    // events need the name even when the parent itself is not watched.
    u32 mnt_mask = mnt ? READ_ONCE(mnt->mnt_fsnotify_mask) : 0;
    u32 wants_name = fsnotify_children_mask(READ_ONCE(ino->i_fsnotify_mask)) |
                     fsnotify_children_mask(READ_ONCE(ino->i_sb->s_fsnotify_mask)) |
                     fsnotify_children_mask(mnt_mask);
    bool parent_needed = !(mask & FS_ISDIR) && (mask & wants_name);
    if (!parent_watched && !parent_needed)
        return fsnotify(mask, data, data_type, nullptr, nullptr, ino, 0);

    dentry* parent = dget_parent(d);
    inode* p_inode = d_inode(parent);
    u32 p_children = p_inode ? fsnotify_children_mask(READ_ONCE(p_inode->i_fsnotify_mask)) : 0;
    if (parent_watched && !p_children) {
        // The parent stopped watching its children: the flag goes now, lazily.
        spin_guard g(&d->d_lockref.lock);
        d->d_flags &= ~DCACHE_FSNOTIFY_PARENT_WATCHED;
    }

    // Reading or writing a device node, FIFO or socket is not a change of
    // the directory's contents; its other events still are.
    bool special_io = (mask & (FS_ACCESS | FS_MODIFY)) && data_type == FSNOTIFY_EVENT_PATH && d_is_special(d);
    bool parent_interested = (mask & p_children & ALL_FSNOTIFY_EVENTS) && !special_io;

    name_snapshot snap;
    const qstr* file_name = nullptr;
    if (parent_needed || parent_interested) {
        take_dentry_name_snapshot(&snap, d);
        file_name = &snap.name;
        if (parent_interested) {
            mask |= FS_EVENT_ON_CHILD;
            WARN_ON_ONCE(ino != fsnotify_data_inode(data, data_type));
        }
    }

    int ret = fsnotify(mask, data, data_type, p_inode, file_name, ino, 0);
    if (file_name)
        release_dentry_name_snapshot(&snap);
    dput(parent);
    return ret;
}

// ---- Dispatch ------------------------------------------------------------------

int fsnotify_compare_groups(const fsnotify_group* a, const fsnotify_group* b)
{
    if (a == b)
        return 0;
    if (!a)
        return 1;
    if (!b)
        return -1;
    if (a->priority != b->priority)
        return a->priority > b->priority ? -1 : 1;
    return a > b ? -1 : 1;
}

namespace {

// Picks the group that sorts first among the current marks and the kinds
// to report to it; false when every list is exhausted.
bool fsnotify_iter_select_report_types(fsnotify_iter_info* it)
{
    fsnotify_group* first = nullptr;
    for (fsnotify_mark* mark : it->marks)
        if (mark && fsnotify_compare_groups(first, mark->group) > 0)
            first = mark->group;
    if (!first)
        return false;
    it->current_group = first;
    it->report_mask = 0;
    for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
        fsnotify_mark* mark = it->marks[type];
        if (!mark || mark->group != first)
            continue;
        // A parent's mark that does not ask for its children sees nothing.
        if (type == FSNOTIFY_ITER_TYPE_PARENT && !(mark->mask & FS_EVENT_ON_CHILD))
            continue;
        it->report_mask |= 1u << type;
    }
    return true;
}

// Steps past the current group on every list, reported or not.
void fsnotify_iter_next(fsnotify_iter_info* it)
{
    for (fsnotify_mark*& mark : it->marks)
        if (mark && mark->group == it->current_group)
            mark = fsnotify_next_mark(mark);
}

int fsnotify_handle_inode_event(fsnotify_group* group, fsnotify_mark* mark, u32 mask, const void* data,
                                int data_type, inode* dir, const qstr* name, u32 cookie)
{
    const path* p = fsnotify_data_path(data, data_type);
    inode* ino = fsnotify_data_inode(data, data_type);
    const fsnotify_ops* ops = group->ops;
    if (WARN_ON_ONCE(!ops->handle_inode_event))
        return 0;
    if (WARN_ON_ONCE(!ino && !dir))
        return 0;
    if ((mark->flags & FSNOTIFY_MARK_FLAG_EXCL_UNLINK) && p && d_unlinked(p->dentry))
        return 0;
    // One event may reach two marks of one group; each sees only its own.
    if (!(READ_ONCE(mark->mask) & mask & ALL_FSNOTIFY_EVENTS))
        return 0;
    return ops->handle_inode_event(mark, mask, ino, dir, name, cookie);
}

// Delivery to a backend that handles one mark at a time.
int fsnotify_handle_event(fsnotify_group* group, u32 mask, const void* data, int data_type, inode* dir,
                          const qstr* name, u32 cookie, fsnotify_iter_info* it)
{
    auto reported = [it](int type) {
        return fsnotify_iter_should_report_type(it, type) ? it->marks[type] : nullptr;
    };
    fsnotify_mark* inode_mark = reported(FSNOTIFY_ITER_TYPE_INODE);
    fsnotify_mark* parent_mark = reported(FSNOTIFY_ITER_TYPE_PARENT);
    if (WARN_ON_ONCE(reported(FSNOTIFY_ITER_TYPE_VFSMOUNT) || reported(FSNOTIFY_ITER_TYPE_SB)))
        return 0;
    if (mask & FS_RENAME) {
        // Per-mark backends see a rename only inside one directory.
        dentry* moved = fsnotify_data_dentry(data, data_type);
        if (!moved || d_inode(moved->d_parent) != dir)
            return 0;
    }
    if (parent_mark) {
        int ret = fsnotify_handle_inode_event(group, parent_mark, mask, data, data_type, dir, name, 0);
        if (ret)
            return ret;
    }
    if (!inode_mark)
        return 0;
    if (mask & FS_EVENT_ON_CHILD) {
        // A watcher of the child itself sees the event without a name.
        mask &= ~FS_EVENT_ON_CHILD;
        dir = nullptr;
        name = nullptr;
    }
    return fsnotify_handle_inode_event(group, inode_mark, mask, data, data_type, dir, name, cookie);
}

int send_to_group(u32 mask, const void* data, int data_type, inode* dir, const qstr* name, u32 cookie,
                  fsnotify_iter_info* it)
{
    fsnotify_group* group = it->current_group;
    if (!it->report_mask)
        return 0;
    u32 marks_mask = 0;
    for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++)
        if (fsnotify_iter_should_report_type(it, type))
            marks_mask |= READ_ONCE(it->marks[type]->mask);
    if (!(mask & ALL_FSNOTIFY_EVENTS & marks_mask))
        return 0;
    if (group->ops->handle_event)
        return group->ops->handle_event(group, mask, data, data_type, dir, name, cookie, it);
    return fsnotify_handle_event(group, mask, data, data_type, dir, name, cookie, it);
}

}  // namespace

int fsnotify(u32 mask, const void* data, int data_type, inode* dir, const qstr* file_name, inode* ino,
             u32 cookie)
{
    const path* p = fsnotify_data_path(data, data_type);
    superblock* sb = fsnotify_data_sb(data, data_type);
    mount* mnt = p ? real_mount(p->mnt) : nullptr;
    inode* inode2 = nullptr;
    int inode2_type = FSNOTIFY_ITER_TYPE_INODE2;

    if (!ino) {
        // A directory-entry event; a rename also concerns the new directory.
        ino = dir;
        if (mask & FS_RENAME) {
            dentry* moved = fsnotify_data_dentry(data, data_type);
            inode2 = moved ? d_inode(moved->d_parent) : nullptr;
        }
    } else if (mask & FS_EVENT_ON_CHILD) {
        inode2 = dir;
        inode2_type = FSNOTIFY_ITER_TYPE_PARENT;
    }
    if (!sb)
        sb = ino ? ino->i_sb : nullptr;
    if (!sb)
        return 0;

    if (!READ_ONCE(sb->s_fsnotify_marks) && !mnt_has_marks(mnt) && (!ino || !READ_ONCE(ino->i_fsnotify_marks)) &&
        (!inode2 || !READ_ONCE(inode2->i_fsnotify_marks)))
        return 0;

    u32 marks_mask = READ_ONCE(sb->s_fsnotify_mask);
    if (mnt)
        marks_mask |= READ_ONCE(mnt->mnt_fsnotify_mask);
    if (ino)
        marks_mask |= READ_ONCE(ino->i_fsnotify_mask);
    if (inode2)
        marks_mask |= READ_ONCE(inode2->i_fsnotify_mask);
    if (!(marks_mask & mask & ALL_FSNOTIFY_EVENTS))
        return 0;

    fsnotify_iter_info it = {};
    it.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
    it.marks[FSNOTIFY_ITER_TYPE_SB] = fsnotify_first_mark(&sb->s_fsnotify_marks);
    if (mnt)
        it.marks[FSNOTIFY_ITER_TYPE_VFSMOUNT] = fsnotify_first_mark(&mnt->mnt_fsnotify_marks);
    if (ino)
        it.marks[FSNOTIFY_ITER_TYPE_INODE] = fsnotify_first_mark(&ino->i_fsnotify_marks);
    if (inode2)
        it.marks[inode2_type] = fsnotify_first_mark(&inode2->i_fsnotify_marks);

    int ret = 0;
    while (fsnotify_iter_select_report_types(&it)) {
        ret = send_to_group(mask, data, data_type, dir, file_name, cookie, &it);
        // Only a permission event's answer is passed back.
        if (ret && (mask & ALL_FSNOTIFY_PERM_EVENTS))
            break;
        ret = 0;
        fsnotify_iter_next(&it);
    }
    srcu_read_unlock(&fsnotify_mark_srcu, it.srcu_idx);
    return ret;
}

// ---- Start-up --------------------------------------------------------------------

int fsnotify_init()
{
    if (init_srcu_struct(&fsnotify_mark_srcu))
        panic("initializing fsnotify_mark_srcu");
    fsnotify_mark_connector_cachep =
        kmem_cache_create("fsnotify_mark_connector", sizeof(fsnotify_mark_connector), 0, SLAB_PANIC, nullptr);
    if (!fsnotify_mark_connector_cachep)
        panic("fsnotify_mark_connector");
    fsnotify_reapers_init();
    return 0;
}
core_initcall(fsnotify_init);

}  // namespace orvek
