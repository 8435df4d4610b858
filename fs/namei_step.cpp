// The steps of the path walk: crossing what is mounted on a dentry,
// following symbolic links through the walk's link stack, "..", and jumps
// to the walk's root. Each step works in both modes of the walk; in RCU
// mode it only reads and checks sequence counts, and it leaves that mode
// when it must take references, sleep or allocate.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs_struct.h>
#include <orvek/mount.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"
#include "mount.h"
#include "namei.h"

namespace orvek {

// ---- The link stack --------------------------------------------------------------------

bool nd_alloc_stack(nameidata* nd)
{
    // An RCU walk may not sleep, hence the atomic allocation. On failure nothing has changed, so
    // reserve_stack can try again after leaving that mode.
    gfp_t gfp = (nd->flags & LOOKUP_RCU) ? GFP_ATOMIC : GFP_KERNEL;
    auto* p = static_cast<saved_link*>(kmalloc_array(MAXSYMLINKS, sizeof(saved_link), gfp));
    if (unlikely(!p))
        return false;
    // Links already being followed live in the inline array and must move along. MAXSYMLINKS
    // entries are enough because reserve_stack stops the walk's link count at that number.
    memcpy(p, nd->inline_links, sizeof(nd->inline_links));
    nd->link_stack = p;
    return true;
}

// Pops the newest link. The text is released before the path, because it may belong to the link's
// inode, which the path reference keeps alive. In RCU mode the saved path holds no reference to
// drop.
void put_link(nameidata* nd)
{
    saved_link* last = nd->link_stack + --nd->depth;
    do_delayed_call(&last->done);
    if (!(nd->flags & LOOKUP_RCU))
        path_put(&last->link);
}

// ---- Roots --------------------------------------------------------------------------------

int set_root(nameidata* nd)
{
    fs_struct* fs = current->fs;
    // A scoped walk has its root from the start; reaching here is a bug.
    if (WARN_ON(nd->flags & LOOKUP_IS_SCOPED))
        return -ENOTRECOVERABLE;
    if (!fs)
        return -ENOENT;
    if (nd->flags & LOOKUP_RCU) {
        unsigned seq;
        do {
            // The mount and dentry of the root must come from the same moment, so the copy is
            // repeated if fs->seq moved. root_seq is sampled inside the loop to match the dentry
            // that was finally kept.
            seq = read_seqcount_begin(&fs->seq);
            nd->root = fs->root;
            nd->root_seq = read_seqcount_begin(&nd->root.dentry->d_seq);
        } while (read_seqcount_retry(&fs->seq, seq));
    } else {
        {
            // Copying and taking the references happen under one lock; otherwise a change of root
            // in between could release the old one first.
            spin_guard guard(&fs->lock);
            nd->root = fs->root;
            path_get(&nd->root);
        }
        nd->state |= ND_ROOT_GRABBED;
    }
    return 0;
}

int nd_jump_root(nameidata* nd)
{
    if (unlikely(nd->flags & LOOKUP_BENEATH))
        return -EXDEV;
    if (unlikely(nd->flags & LOOKUP_NO_XDEV)) {
        // An absolute name at the start of a walk is not a crossing.
        if (nd->path.mnt != nullptr && nd->path.mnt != nd->root.mnt)
            return -EXDEV;
    }
    // The root is filled in on first need; a null mount means that this has not happened yet.
    if (!nd->root.mnt) {
        int error = set_root(nd);
        if (error)
            return error;
    }
    if (nd->flags & LOOKUP_RCU) {
        nd->path = nd->root;
        dentry* d = nd->path.dentry;
        nd->inode = d->d_inode;
        nd->seq = nd->root_seq;
        // The inode was read without a lock. An unchanged count since root_seq proves that it
        // belongs to this dentry.
        if (unlikely(read_seqcount_retry(&d->d_seq, nd->seq)))
            return -ECHILD;
    } else {
        path_put(&nd->path);
        nd->path = nd->root;
        path_get(&nd->path);
        nd->inode = nd->path.dentry->d_inode;
    }
    nd->state |= ND_JUMPED;
    return 0;
}

// Lets a link's get_link move the walk straight to an object instead of returning text. It
// consumes the references in target: they pass to the walk's position on success and are dropped
// on failure, so the caller must not put them.
int nd_jump_link(const path* target)
{
    int error = -ELOOP;
    nameidata* nd = current->nameidata;
    if (unlikely(nd->flags & LOOKUP_NO_MAGICLINKS))
        goto err;
    error = -EXDEV;
    if (unlikely(nd->flags & LOOKUP_NO_XDEV)) {
        if (nd->path.mnt != target->mnt)
            goto err;
    }
    if (unlikely(nd->flags & LOOKUP_IS_SCOPED))
        goto err;
    path_put(&nd->path);
    nd->path = *target;
    nd->inode = nd->path.dentry->d_inode;
    nd->state |= ND_JUMPED;
    return 0;
err:
    path_put(target);
    return error;
}

// ---- Mount crossing -------------------------------------------------------------------------

namespace {

// Here -EISDIR is no failure: it means that the automount point is to be used as it is, and
// __traverse_mounts turns it into 0.
int follow_automount(path* p, int* count, unsigned lookup_flags)
{
    dentry* d = p->dentry;
    // A stat of an automount point with an inode does not trigger it.
    if (!(lookup_flags & (LOOKUP_PARENT | LOOKUP_DIRECTORY | LOOKUP_OPEN | LOOKUP_CREATE | LOOKUP_AUTOMOUNT)) &&
        d->d_inode)
        return -EISDIR;
    // handle_mounts passes the walk's link count, so automounts and symbolic links share one limit
    // and a chain of automounts cannot run forever. A null count means no limit.
    if (count && (*count)++ >= int(MAXSYMLINKS))
        return -ELOOP;
    return finish_automount(d->d_op->d_automount(p), p);
}

}  // namespace

// Each pass deals with one layer. If A is mounted on a directory and B on the root of A, the first
// pass moves to A's root and the second to B's root, whose flags then end the loop.
int __traverse_mounts(path* p, unsigned flags, bool* jumped, int* count, unsigned lookup_flags)
{
    vfsmount* mnt = p->mnt;
    // At the start p->mnt is borrowed from the caller. Only after the first crossing does p own a
    // mount reference that must be dropped before moving on.
    bool need_mntput = false;
    int ret = 0;
    while (flags & DCACHE_MANAGED_DENTRY) {
        if (flags & DCACHE_MANAGE_TRANSIT) {
            if (lookup_flags & LOOKUP_NO_XDEV) {
                ret = -EXDEV;
                break;
            }
            // The file system may hold up or refuse the passage here, and the mount state can
            // change meanwhile, so the flags are read again.
            ret = p->dentry->d_op->d_manage(p, false);
            flags = READ_ONCE(p->dentry->d_flags);
            if (ret < 0)
                break;
        }
        if (flags & DCACHE_MOUNTED) {
            // The flag only says that something is mounted on this dentry somewhere. If nothing is
            // found for this particular mount, the pass goes on to the automount test.
            vfsmount* mounted = lookup_mnt(p);
            if (mounted) {
                dput(p->dentry);
                if (need_mntput)
                    mntput(p->mnt);
                p->mnt = mounted;
                p->dentry = dget(mounted->mnt_root);
                need_mntput = true;
                flags = p->dentry->d_flags;
                continue;
            }
        }
        if (!(flags & DCACHE_NEED_AUTOMOUNT))
            break;
        if (lookup_flags & LOOKUP_NO_XDEV) {
            ret = -EXDEV;
            break;
        }
        ret = follow_automount(p, count, lookup_flags);
        flags = READ_ONCE(p->dentry->d_flags);
        if (ret < 0)
            break;
    }
    if (ret == -EISDIR)
        ret = 0;
    // Mounts being moved about can lead back to the starting mount. The extra reference is dropped
    // here because handle_mounts tells owned from borrowed by comparing mounts, and would take
    // this one as borrowed.
    if (need_mntput && p->mnt == mnt)
        mntput(p->mnt);
    if (!ret && unlikely(d_flags_negative(flags)))
        ret = -ENOENT;
    *jumped = need_mntput;
    return ret;
}

namespace {

int traverse_mounts(path* p, bool* jumped, int* count, unsigned lookup_flags)
{
    unsigned flags = READ_ONCE(p->dentry->d_flags);
    if (likely(!(flags & DCACHE_MANAGED_DENTRY))) {
        *jumped = false;
        if (unlikely(d_flags_negative(flags)))
            return -ENOENT;
        return 0;
    }
    return __traverse_mounts(p, flags, jumped, count, lookup_flags);
}

// False does not mean failure: it tells handle_mounts to leave RCU mode and repeat the crossing
// with references.
bool __follow_mount_rcu(nameidata* nd, path* p)
{
    dentry* d = p->dentry;
    unsigned flags = d->d_flags;
    if (likely(!(flags & DCACHE_MANAGED_DENTRY)))
        return true;
    if (unlikely(nd->flags & LOOKUP_NO_XDEV))
        return false;
    for (;;) {
        if (unlikely(flags & DCACHE_MANAGE_TRANSIT)) {
            // With true as second argument the operation must not sleep. -EISDIR means stop at
            // this dentry, which counts as done; another nonzero result sends the walk to
            // reference mode.
            int res = d->d_op->d_manage(p, true);
            if (res)
                return res == -EISDIR;
            flags = d->d_flags;
        }
        if (flags & DCACHE_MOUNTED) {
            vfsmount* mounted = __lookup_mnt(p->mnt, d);
            if (mounted) {
                p->mnt = mounted;
                d = p->dentry = mounted->mnt_root;
                nd->state |= ND_JUMPED;
                // The count is sampled before the flags are read, and mount_lock is checked after
                // both, so a mount change during the step is noticed.
                nd->next_seq = read_seqcount_begin(&d->d_seq);
                flags = d->d_flags;
                if (read_seqretry(&mount_lock, nd->mount_seq))
                    return false;
                continue;
            }
            // Finding nothing proves nothing if the mount tree changed during the lookup.
            if (read_seqretry(&mount_lock, nd->mount_seq))
                return false;
        }
        return !(flags & DCACHE_NEED_AUTOMOUNT);
    }
}

// Takes over the caller's reference to d. On success in reference mode p->mnt is either
// nd->path.mnt, borrowed, or another mount with a reference of its own; the cleanup below and
// step_into both rely on that comparison.
int handle_mounts(nameidata* nd, dentry* d, path* p)
{
    p->mnt = nd->path.mnt;
    p->dentry = d;
    if (nd->flags & LOOKUP_RCU) {
        unsigned seq = nd->next_seq;
        if (likely(__follow_mount_rcu(nd, p)))
            return 0;
        // Back to the start of the crossing, now with references.
        p->mnt = nd->path.mnt;
        p->dentry = d;
        // The failed attempt may have overwritten next_seq, and try_to_unlazy_next needs the count
        // that belongs to d.
        nd->next_seq = seq;
        if (!try_to_unlazy_next(nd, d))
            return -ECHILD;
    }
    bool jumped;
    int ret = traverse_mounts(p, &jumped, &nd->link_count, nd->flags);
    if (jumped) {
        if (unlikely(nd->flags & LOOKUP_NO_XDEV))
            ret = -EXDEV;
        else
            nd->state |= ND_JUMPED;
    }
    if (unlikely(ret)) {
        dput(p->dentry);
        if (p->mnt != nd->path.mnt)
            mntput(p->mnt);
    }
    return ret;
}

// ---- Symbolic links ----------------------------------------------------------------------

int reserve_stack(nameidata* nd, path* link)
{
    // This counts the links met in the walk, not how deeply they nest: MAXSYMLINKS of them pass
    // and the next gets -ELOOP.
    if (unlikely(nd->link_count++ >= int(MAXSYMLINKS)))
        return -ELOOP;
    // Depth grows by one at a time, so testing for equality catches the moment when the inline
    // entries are used up. Once the larger array is in place, the next test returns at once.
    if (likely(nd->depth != EMBEDDED_LEVELS))
        return 0;
    if (likely(nd->link_stack != nd->inline_links))
        return 0;
    if (likely(nd_alloc_stack(nd)))
        return 0;
    if (nd->flags & LOOKUP_RCU) {
        // Retry the allocation in reference mode, where it may sleep.
        bool grabbed_link = __legitimize_path(link, nd->next_seq, nd->mount_seq);
        // The link had to be taken first, while RCU still protected it. The walk leaves RCU mode
        // even if that failed, because pick_link then puts the link, including whatever part was
        // taken.
        if (!try_to_unlazy(nd) || !grabbed_link)
            return -ECHILD;
        if (nd_alloc_stack(nd))
            return 0;
    }
    return -ENOMEM;
}

// The protected_symlinks rule for a trailing link.
int may_follow_link(nameidata* nd, const inode* ino)
{
    if (!sysctl_protected_symlinks)
        return 0;
    mnt_idmap* idmap = mnt_idmap_of(nd->path.mnt);
    vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, ino);
    if (vfsuid_eq_kuid(vfsuid, current_fsuid()))
        return 0;
    // Both bits must be set for the rule to apply: 01777 & 01002 gives 01002 and goes on, while
    // 0755 gives 0 and the link is followed.
    if ((nd->dir_mode & (S_ISVTX | 0002)) != (S_ISVTX | 0002))
        return 0;
    if (vfsuid_valid(nd->dir_owner) && vfsuid_eq(nd->dir_owner, vfsuid))
        return 0;
    // A refusal is not final in RCU mode; -ECHILD has the walk repeated with references, and the
    // verdict falls there.
    if (nd->flags & LOOKUP_RCU)
        return -ECHILD;
    return -EACCES;
}

// Returns the text still to be walked, null when the link is already dealt with, or an error
// pointer. The text stays valid while the link's stack entry does; errors after the push leave
// that entry on the stack.
const char* pick_link(nameidata* nd, path* link, inode* ino, int flags)
{
    int error = reserve_stack(nd, link);
    if (unlikely(error)) {
        if (!(nd->flags & LOOKUP_RCU))
            path_put(link);
        return ERR_PTR<const char>(error);
    }
    saved_link* last = nd->link_stack + nd->depth++;
    // Pushing comes before the calls that may leave RCU mode, so that try_to_unlazy also takes
    // references for this link, which touch_atime then needs.
    last->link = *link;
    clear_delayed_call(&last->done);
    last->seq = nd->next_seq;

    if (flags & WALK_TRAILING) {
        error = may_follow_link(nd, ino);
        if (unlikely(error))
            return ERR_PTR<const char>(error);
    }
    if (unlikely(nd->flags & LOOKUP_NO_SYMLINKS) || unlikely(link->mnt->mnt_flags & MNT_NOSYMFOLLOW))
        return ERR_PTR<const char>(-ELOOP);

    if (!(nd->flags & LOOKUP_RCU)) {
        touch_atime(&last->link);
        cond_resched();
    } else if (atime_needs_update(&last->link, ino)) {
        // Updating the access time may sleep and write, so RCU mode is given up only when an
        // update is due.
        if (!try_to_unlazy(nd))
            return ERR_PTR<const char>(-ECHILD);
        touch_atime(&last->link);
    }

    const char* res = READ_ONCE(ino->i_link);
    if (!res) {
        const char* (*get)(dentry*, inode*, delayed_call*) = ino->i_op->get_link;
        if (nd->flags & LOOKUP_RCU) {
            // A null dentry tells get_link that it may not sleep. If it answers -ECHILD, the walk
            // leaves RCU mode and asks again with the dentry; if leaving fails, -ECHILD remains
            // the result.
            res = get(nullptr, ino, &last->done);
            if (res == ERR_PTR<const char>(-ECHILD) && try_to_unlazy(nd))
                res = get(link->dentry, ino, &last->done);
        } else {
            res = get(link->dentry, ino, &last->done);
        }
        // No text means that the link has already moved the walk itself, as nd_jump_link does.
        if (!res)
            goto all_done;
        if (IS_ERR(res))
            return res;
    }
    if (*res == '/') {
        error = nd_jump_root(nd);
        if (unlikely(error))
            return ERR_PTR<const char>(error);
        // For "//usr/bin" the walk goes on with "usr/bin". For "/" nothing is left, so the link is
        // popped with the walk standing at the root.
        while (unlikely(*++res == '/'))
            ;
    }
    if (*res)
        return res;
all_done:
    put_link(nd);
    return nullptr;
}

}  // namespace

// Moves the walk onto d, after crossing mounts, and returns null; for a link to be followed it
// returns the result of pick_link instead. In reference mode it takes over the caller's reference
// to d.
const char* step_into(nameidata* nd, int flags, dentry* d)
{
    path p;
    int err = handle_mounts(nd, d, &p);
    if (err < 0)
        return ERR_PTR<const char>(err);
    inode* ino = p.dentry->d_inode;
    if (likely(!d_is_symlink(p.dentry)) || ((flags & WALK_TRAILING) && !(nd->flags & LOOKUP_FOLLOW)) ||
        (flags & WALK_NOFOLLOW)) {
        if (nd->flags & LOOKUP_RCU) {
            // The type and the inode were read without a lock. The unchanged count shows that both
            // describe the same state of the dentry, and only then does a null inode mean -ENOENT.
            if (read_seqcount_retry(&p.dentry->d_seq, nd->next_seq))
                return ERR_PTR<const char>(-ECHILD);
            if (unlikely(!ino))
                return ERR_PTR<const char>(-ENOENT);
        } else {
            // The old mount reference is dropped only if a crossing replaced the mount; otherwise
            // p borrowed it and the new position keeps it.
            dput(nd->path.dentry);
            if (nd->path.mnt != p.mnt)
                mntput(nd->path.mnt);
        }
        nd->path = p;
        nd->inode = ino;
        nd->seq = nd->next_seq;
        return nullptr;
    }
    if (nd->flags & LOOKUP_RCU) {
        if (read_seqcount_retry(&p.dentry->d_seq, nd->next_seq))
            return ERR_PTR<const char>(-ECHILD);
    } else {
        // The link keeps its own mount reference.
        if (p.mnt == nd->path.mnt)
            mntget(p.mnt);
    }
    return pick_link(nd, &p, ino, flags);
}

// ---- ".." ----------------------------------------------------------------------------------

namespace {

// Climbs until a mountpoint is not itself the root of its mount. With B mounted on A's root and A
// on /m, leaving B skips A's root and yields /m in the parent mount. False means that the walk's
// root or the top of the mount tree was reached.
bool choose_mountpoint_rcu(mount* m, const path* root, path* p, unsigned* seqp)
{
    while (mnt_has_parent(m)) {
        dentry* mountpoint_ = m->mnt_mountpoint;
        m = m->mnt_parent;
        if (unlikely(root->dentry == mountpoint_ && root->mnt == &m->mnt))
            break;
        if (mountpoint_ != m->mnt.mnt_root) {
            p->mnt = &m->mnt;
            p->dentry = mountpoint_;
            *seqp = read_seqcount_begin(&mountpoint_->d_seq);
            return true;
        }
    }
    return false;
}

bool choose_mountpoint(mount* m, const path* root, path* p)
{
    bool found;
    rcu_read_lock();
    for (;;) {
        // The count is taken before the climb, so a mount change at any point during it is seen
        // afterwards.
        unsigned seq, mseq = read_seqbegin(&mount_lock);
        found = choose_mountpoint_rcu(m, root, p, &seq);
        if (unlikely(!found)) {
            // "No mountpoint" is believed only if the mount tree stood still; otherwise the climb
            // starts again.
            if (!read_seqretry(&mount_lock, mseq))
                break;
        } else {
            if (likely(__legitimize_path(p, seq, mseq)))
                break;
            // A failed attempt may have taken some references. Dropping them may sleep, so the RCU
            // section is left first.
            rcu_read_unlock();
            path_put(p);
            rcu_read_lock();
        }
    }
    rcu_read_unlock();
    return found;
}

bool path_connected(vfsmount* mnt, dentry* d)
{
    superblock* sb = mnt->mnt_sb;
    // Only a mount of a subtree can be left by "..".
    if (mnt->mnt_root == sb->s_root)
        return true;
    // A directory can be renamed out of the mounted subtree while the walk is in it; its ".."
    // would then lead to places this mount does not show.
    return is_subdir(d, mnt->mnt_root);
}

// Returns the parent without a reference and leaves its count in next_seq for step_into. Its
// errors are all -ECHILD, so the walk in reference mode gives the real answer.
dentry* follow_dotdot_rcu(nameidata* nd)
{
    dentry* parent;
    dentry* old;
    if (path_equal(&nd->path, &nd->root))
        goto in_root;
    if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
        path p;
        unsigned seq;
        if (!choose_mountpoint_rcu(real_mount(nd->path.mnt), &nd->root, &p, &seq))
            goto in_root;
        if (unlikely(nd->flags & LOOKUP_NO_XDEV))
            return ERR_PTR<dentry>(-ECHILD);
        nd->path = p;
        nd->inode = p.dentry->d_inode;
        nd->seq = seq;
        // The mountpoint dentry may be stale.
        if (read_seqretry(&mount_lock, nd->mount_seq))
            return ERR_PTR<dentry>(-ECHILD);
    }
    old = nd->path.dentry;
    parent = old->d_parent;
    nd->next_seq = read_seqcount_begin(&parent->d_seq);
    // The parent pointer is good only if the dentry has not moved since nd->seq. Checking after
    // the parent's count was sampled ties the two together.
    if (read_seqcount_retry(&old->d_seq, nd->seq))
        return ERR_PTR<dentry>(-ECHILD);
    if (unlikely(!path_connected(nd->path.mnt, parent)))
        return ERR_PTR<dentry>(-ECHILD);
    return parent;
in_root:
    if (read_seqretry(&mount_lock, nd->mount_seq))
        return ERR_PTR<dentry>(-ECHILD);
    if (unlikely(nd->flags & LOOKUP_BENEATH))
        return ERR_PTR<dentry>(-ECHILD);
    // ".." at the root stays in place. step_into checks next_seq and copies it to seq, so it has
    // to be the present dentry's count.
    nd->next_seq = nd->seq;
    return nd->path.dentry;
}

// Returns a dentry with a reference of its own, which step_into takes over.
dentry* follow_dotdot(nameidata* nd)
{
    dentry* parent;
    if (path_equal(&nd->path, &nd->root))
        goto in_root;
    if (unlikely(nd->path.dentry == nd->path.mnt->mnt_root)) {
        path p;
        if (!choose_mountpoint(real_mount(nd->path.mnt), &nd->root, &p))
            goto in_root;
        // p arrives with its own references, so the old position can be released. The position is
        // complete before the -EXDEV below, leaving the walk in a state that can be cleaned up.
        path_put(&nd->path);
        nd->path = p;
        nd->inode = p.dentry->d_inode;
        if (unlikely(nd->flags & LOOKUP_NO_XDEV))
            return ERR_PTR<dentry>(-EXDEV);
    }
    parent = dget_parent(nd->path.dentry);
    if (unlikely(!path_connected(nd->path.mnt, parent))) {
        dput(parent);
        return ERR_PTR<dentry>(-ENOENT);
    }
    return parent;
in_root:
    if (unlikely(nd->flags & LOOKUP_BENEATH))
        return ERR_PTR<dentry>(-EXDEV);
    // Staying at the root takes an extra reference, since step_into drops the old position's
    // dentry as it would for a real parent.
    return dget(nd->path.dentry);
}

}  // namespace

const char* handle_dots(nameidata* nd, int type)
{
    // For "." the walk simply stays where it is.
    if (type != LAST_DOTDOT)
        return nullptr;
    // The two functions below recognise the root by comparing paths, so it must be known before
    // the first "..".
    if (!nd->root.mnt) {
        int error = set_root(nd);
        if (error)
            return ERR_PTR<const char>(error);
    }
    dentry* parent = (nd->flags & LOOKUP_RCU) ? follow_dotdot_rcu(nd) : follow_dotdot(nd);
    if (IS_ERR(parent))
        return ERR_CAST<const char>(parent);
    // Something may be mounted on the parent, so it goes through step_into like an ordinary name.
    // A directory is never a link, hence WALK_NOFOLLOW.
    const char* error = step_into(nd, WALK_NOFOLLOW, parent);
    if (unlikely(error))
        return error;
    if (unlikely(nd->flags & LOOKUP_IS_SCOPED)) {
        // A rename or mount change may have moved the walk out of its
        // scope without it passing the check above.
        if (read_seqretry(&mount_lock, nd->mount_seq) || read_seqretry(&rename_lock, nd->rename_seq))
            return ERR_PTR<const char>(-EAGAIN);
    }
    return nullptr;
}

// ---- Mount-tree queries -----------------------------------------------------------------------

bool path_is_under(const path* path1, const path* path2)
{
    // Keeps the mount tree still, so that each mountpoint and parent read in the climb belong
    // together.
    read_seqlock_excl(&mount_lock);
    mount* mnt = real_mount(path1->mnt);
    dentry* d = path1->dentry;
    while (&mnt->mnt != path2->mnt && mnt_has_parent(mnt)) {
        // Once a mount is left, its mountpoint stands in for the path. If path1 is deep in a mount
        // at /a/b and path2 is /a, d becomes /a/b and the subtree test succeeds; a climb that ends
        // without meeting path2's mount gives false.
        d = mnt->mnt_mountpoint;
        mnt = mnt->mnt_parent;
    }
    bool res = &mnt->mnt == path2->mnt && is_subdir(d, path2->dentry);
    read_sequnlock_excl(&mount_lock);
    return res;
}

EXPORT_SYMBOL(path_is_under);

}  // namespace orvek
