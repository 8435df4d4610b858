// The descriptor-based mount calls: open_tree opens a path, or a detached
// copy of its mount tree, as an O_PATH file; move_mount attaches or moves a
// tree, or copies one mount's sharing to another; fsmount turns a created
// context into a detached mount; mount_setattr changes the flags,
// propagation and id mapping of a mount or a whole tree. A detached tree
// lives in an anonymous namespace and goes with its file unless attached.
#include <orvek/arch/barrier.h>
#include <orvek/arch/ptrace.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/kstat.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/mount_api.h>
#include <orvek/namei.h>
#include <orvek/ns_common.h>
#include <orvek/nsproxy.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include "internal.h"
#include "mount.h"
#include "pnode.h"

namespace orvek {

namespace {

// Each call checks its flags and the caller's rights, resolves paths, and only then locks and
// changes mounts. open_tree and fsmount can both end in a file on the root of an anonymous
// namespace; FMODE_NEED_UNMOUNT on that file ties the tree to its closing, and when the open fails
// the tree is dissolved directly. mount_setattr turns the user record into a mount_kattr, checks
// every mount concerned and then commits, so one refusal leaves all flags as they were. Where both
// locks are needed, namespace_sem is taken before the mount hash lock.
constexpr u64 FSMOUNT_VALID_FLAGS = 0x2000ff;
constexpr u64 MOUNT_SETATTR_VALID_FLAGS = 0x3000ff;
constexpr u64 MOUNT_SETATTR_PROPAGATION_FLAGS = MS_UNBINDABLE | MS_PRIVATE | MS_SLAVE | MS_SHARED;

// The user record of mount_setattr, native (big-endian) byte order.
struct mount_attr {
    // User programs build this record themselves, so order and width of the fields cannot change;
    // the asserts below hold them in place.
    u64 attr_set;
    u64 attr_clr;
    u64 propagation;
    u64 userns_fd;
};
static_assert(sizeof(mount_attr) == MOUNT_ATTR_SIZE_VER0);
static_assert(offsetof(mount_attr, attr_clr) == 8);
static_assert(offsetof(mount_attr, propagation) == 16);
static_assert(offsetof(mount_attr, userns_fd) == 24);
// Bounds the length a caller may claim, and with it the tail that check_zeroed_user has to scan.
constexpr size_t MOUNT_ATTR_SIZE_MAX = 4096;

// A mount_setattr request made from the record.
struct mount_kattr {
    // These hold MNT_ flags, not the MOUNT_ATTR_ bits of the user record.
    unsigned int attr_set;
    unsigned int attr_clr;
    unsigned int propagation;
    unsigned int lookup_flags;
    bool recurse;
    // Null unless an id mapping was asked for. do_mount_setattr builds mnt_idmap from it, and
    // finish_mount_kattr drops both.
    user_namespace* mnt_userns;  // referenced
    struct mnt_idmap* mnt_idmap;  // referenced
};

unsigned lookup_flags_of(unsigned at_flags)
{
    // Following links and triggering automounts are on unless a flag removes them, the opposite of
    // move_lookup_flags, where each must be asked for.
    unsigned lookup_flags = LOOKUP_AUTOMOUNT | LOOKUP_FOLLOW;
    if (at_flags & AT_NO_AUTOMOUNT)
        lookup_flags &= ~LOOKUP_AUTOMOUNT;
    if (at_flags & AT_SYMLINK_NOFOLLOW)
        lookup_flags &= ~LOOKUP_FOLLOW;
    if (at_flags & AT_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    return lookup_flags;
}

// The lookup flags of move_mount's source from its F flags; shifted down by
// four, the T flags of the target give the target's.
unsigned move_lookup_flags(unsigned flags)
{
    // sys_move_mount passes flags >> 4 for the target, which is right only while each T flag is
    // its F flag times 16. The asserts keep that true.
    static_assert(MOVE_MOUNT_T_SYMLINKS == MOVE_MOUNT_F_SYMLINKS << 4 &&
                  MOVE_MOUNT_T_AUTOMOUNTS == MOVE_MOUNT_F_AUTOMOUNTS << 4 &&
                  MOVE_MOUNT_T_EMPTY_PATH == MOVE_MOUNT_F_EMPTY_PATH << 4);
    unsigned lookup_flags = 0;
    if (flags & MOVE_MOUNT_F_SYMLINKS)
        lookup_flags |= LOOKUP_FOLLOW;
    if (flags & MOVE_MOUNT_F_AUTOMOUNTS)
        lookup_flags |= LOOKUP_AUTOMOUNT;
    if (flags & MOVE_MOUNT_F_EMPTY_PATH)
        lookup_flags |= LOOKUP_EMPTY;
    return lookup_flags;
}

// ---- open_tree ---------------------------------------------------------------------

// Makes the caller's mount tree a new anonymous namespace of mnt (counted
// mounts, namespace root, list head linked into the chain), with the mount
// hash locked.
void adopt_detached_tree(mnt_ns* ns, mount* mnt)
{
    // The root is counted too: a copied tree of three mounts brings a fresh namespace to mounts ==
    // 3.
    for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
        p->mnt_ns_ = ns;
        ns->mounts++;
    }
    ns->root = mnt;
    // The head is added to the mounts' ring, not the other way round. It lands just before mnt, so
    // a walk from ns->list meets the root first and the others in tree order.
    list_add_tail(&ns->list, &mnt->mnt_list);
}

file* open_detached_copy(path* p, bool recursive)
{
    // Allocated before namespace_sem is taken, so a failure here has nothing to undo.
    mnt_ns* ns = alloc_mnt_ns(current_mnt_ns()->user_ns, true);
    if (IS_ERR(ns))
        return ERR_CAST<file>(ns);
    down_write(&namespace_sem);
    mount* mnt = __do_loopback(p, recursive);
    if (IS_ERR(mnt)) {
        namespace_unlock();
        // No mount points at the namespace yet, so it can be freed directly.
        free_mnt_ns(ns);
        return ERR_CAST<file>(mnt);
    }
    lock_mount_hash();
    adopt_detached_tree(ns, mnt);
    // The namespace's own reference on its root.
    mntget(&mnt->mnt);
    unlock_mount_hash();
    namespace_unlock();

    // p moves from the original mount to the copy: the old reference is dropped and the one the
    // copy was created with takes its place. The caller's path_put then releases the copy.
    mntput(p->mnt);
    p->mnt = &mnt->mnt;
    file* f = dentry_open(p, O_PATH, current_cred());
    // Without a file there is no close to take the tree down, so it is dissolved here.
    if (IS_ERR(f))
        dissolve_on_fput(p->mnt);
    else
        f->f_mode |= FMODE_NEED_UNMOUNT;
    return f;
}

// ---- move_mount with MOVE_MOUNT_SET_GROUP ----------------------------------------------------

int do_set_group(const path* from_path, const path* to_path)
{
    mount* from = real_mount(from_path->mnt);
    mount* to = real_mount(to_path->mnt);
    int err = 0;
    down_write(&namespace_sem);
    // Each mount in turn, from first: it must be mounted, and the caller
    // must administer its namespace.
    mount* const both[] = {from, to};
    for (mount* m : both) {
        if (!is_mounted(&m->mnt))
            err = -EINVAL;
        else if (!ns_capable(m->mnt_ns_->user_ns, CAP_SYS_ADMIN))
            err = -EPERM;
        if (err)
            goto out;
    }
    err = -EINVAL;
    // Both paths must name the root of their mount, not a directory somewhere inside it.
    if (!path_mounted(from_path) || !path_mounted(to_path))
        goto out;
    // Sharing is only copied within one superblock, to a mount whose root
    // the source's covers and whose locked children would not be revealed.
    if (from->mnt.mnt_sb != to->mnt.mnt_sb)
        goto out;
    if (!is_subdir(to->mnt.mnt_root, from->mnt.mnt_root))
        goto out;
    if (has_locked_children(from, to->mnt.mnt_root))
        goto out;
    // The target must be private and the source must not be: membership is copied to a mount that
    // has none, and groups are not merged.
    if (IS_MNT_SHARED(to) || IS_MNT_SLAVE(to))
        goto out;
    if (!IS_MNT_SHARED(from) && !IS_MNT_SLAVE(from))
        goto out;
    // A mount can be a slave and shared at once, so both blocks may run. As a slave, the target
    // joins the source's master right beside the source.
    if (IS_MNT_SLAVE(from)) {
        list_add(&to->mnt_slave, &from->mnt_slave);
        to->mnt_master = from->mnt_master;
    }
    if (IS_MNT_SHARED(from)) {
        to->mnt_group_id = from->mnt_group_id;
        list_add(&to->mnt_share, &from->mnt_share);
        // The group lists are covered by namespace_sem, but the shared mark is kept with the
        // mount's flags, which are changed under the mount hash lock.
        lock_mount_hash();
        set_mnt_shared(to);
        unlock_mount_hash();
    }
    err = 0;
out:
    namespace_unlock();
    return err;
}

// ---- mount_setattr ---------------------------------------------------------------------

int build_mount_idmapped(const mount_attr* attr, mount_kattr* kattr)
{
    if (!((attr->attr_set | attr->attr_clr) & MOUNT_ATTR_IDMAP))
        return 0;
    // A mapping is set once and never taken away.
    if (attr->attr_clr & MOUNT_ATTR_IDMAP)
        return -EINVAL;
    // The field has 64 bits and a descriptor only 31. Without this test 4294967299 would be cut
    // down to 3 and name some other open file.
    if (attr->userns_fd > 2147483647u)
        return -EINVAL;
    struct fd f = fdget(unsigned(attr->userns_fd));
    if (fd_empty(f))
        return -EBADF;
    int err = 0;
    ns_common* ns = nsfs_file_ns(fd_file(f));
    // The descriptor has to be a namespace file, and one of a user namespace.
    if (!ns || ns->ops->type != int(CLONE_NEWUSER)) {
        err = -EINVAL;
    } else {
        user_namespace* mnt_userns = container_of(ns, user_namespace, ns_base);
        // The caller must administer the namespace it maps through, and the initial one is
        // refused. The reference taken here outlasts the fdput below and is dropped by
        // finish_mount_kattr.
        if (mnt_userns == &init_user_ns || !ns_capable(mnt_userns, CAP_SYS_ADMIN))
            err = -EPERM;
        else
            kattr->mnt_userns = get_user_ns(mnt_userns);
    }
    fdput(f);
    return err;
}

int build_mount_kattr(const mount_attr* attr, mount_kattr* kattr, unsigned flags)
{
    *kattr = mount_kattr{};
    // The request was cleared just above, so after any early return its pointers are either null
    // or held and finish_mount_kattr can run on it.
    kattr->lookup_flags = lookup_flags_of(flags);
    kattr->recurse = flags & AT_RECURSIVE;

    u64 prop = attr->propagation;
    // prop & (prop - 1) removes the lowest set bit, so something remains only when two or more
    // were set: 8 & 7 = 0 passes, 12 & 11 = 8 is refused. Zero passes and means no change.
    if ((prop & ~MOUNT_SETATTR_PROPAGATION_FLAGS) || (prop & (prop - 1)))
        return -EINVAL;
    kattr->propagation = unsigned(prop);

    if ((attr->attr_set | attr->attr_clr) & ~MOUNT_SETATTR_VALID_FLAGS)
        return -EINVAL;
    kattr->attr_set = attr_flags_to_mnt_flags(attr->attr_set);
    kattr->attr_clr = attr_flags_to_mnt_flags(attr->attr_clr);

    // The access-time field is one value: it is replaced as a whole or not
    // at all.
    if (attr->attr_clr & MOUNT_ATTR__ATIME) {
        if ((attr->attr_clr & MOUNT_ATTR__ATIME) != MOUNT_ATTR__ATIME)
            return -EINVAL;
        // Both flags are cleared, then at most one is set again. Strict access time sets neither,
        // as it is the state with both absent.
        kattr->attr_clr |= MNT_RELATIME | MNT_NOATIME;
        switch (attr->attr_set & MOUNT_ATTR__ATIME) {
        case MOUNT_ATTR_RELATIME:
            kattr->attr_set |= MNT_RELATIME;
            break;
        case MOUNT_ATTR_NOATIME:
            kattr->attr_set |= MNT_NOATIME;
            break;
        case MOUNT_ATTR_STRICTATIME:
            break;
        default:
            return -EINVAL;
        }
    } else if (attr->attr_set & MOUNT_ATTR__ATIME) {
        // A new mode without clearing the old one could leave bits of both.
        return -EINVAL;
    }
    return build_mount_idmapped(attr, kattr);
}

void finish_mount_kattr(mount_kattr* kattr)
{
    // Also runs on a half-built request, where a null pointer means that reference was never
    // taken.
    if (kattr->mnt_userns)
        put_user_ns(kattr->mnt_userns);
    if (kattr->mnt_idmap)
        mnt_idmap_put(kattr->mnt_idmap);
}

unsigned int recalc_flags(const mount_kattr* kattr, const mount* m)
{
    unsigned int flags = unsigned(m->mnt.mnt_flags);
    // Clearing comes before setting, so a bit in both masks ends up set. The access-time change
    // relies on it: a mount with MNT_RELATIME going to MNT_NOATIME loses both bits, then gains the
    // new one.
    flags &= ~kattr->attr_clr;
    flags |= kattr->attr_set;
    return flags;
}

int can_idmap_mount(const mount_kattr* kattr, mount* m)
{
    if (!kattr->mnt_idmap)
        return 0;
    superblock* sb = m->mnt.mnt_sb;
    if (!check_fsmapping(kattr->mnt_idmap, sb))
        return -EINVAL;
    // A mount that has a mapping keeps it; a second one is refused.
    if (mnt_idmap_of(&m->mnt) != &nop_mnt_idmap)
        return -EPERM;
    if (!(sb->s_type->fs_flags & FS_ALLOW_IDMAP))
        return -EINVAL;
    // The caller needs rights over the file system itself, since the mapping changes who appears
    // to own its files.
    if (!ns_capable(sb->s_user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Only a detached tree is made id-mapped, before anyone can use it.
    if (!is_anon_ns(m->mnt_ns_))
        return -EINVAL;
    return 0;
}

// Whether the change may go ahead while the mount has writers.
bool mnt_allow_writers(const mount_kattr* kattr, const mount* m)
{
    // Writers are in the way in two cases: a writable mount turning read-only, and a mapping being
    // added, which must not change under a write in progress. A mount that is read-only already
    // needs no hold for staying so.
    return (!(kattr->attr_set & MNT_READONLY) || (m->mnt.mnt_flags & MNT_READONLY)) && !kattr->mnt_idmap;
}

// Every check for the mount (and its tree with recurse) before any change;
// on failure no writer hold is left behind. With the mount hash locked.
int mount_setattr_prepare(const mount_kattr* kattr, mount* mnt)
{
    int err = 0;
    mount* m;
    // next_mnt returns null after the last mount below mnt; without recurse the loop sees mnt
    // alone.
    for (m = mnt; m; m = kattr->recurse ? next_mnt(m, mnt) : nullptr) {
        if (!can_change_locked_flags(m, recalc_flags(kattr, m))) {
            err = -EPERM;
            break;
        }
        err = can_idmap_mount(kattr, m);
        if (err)
            break;
        if (!mnt_allow_writers(kattr, m)) {
            // A successful hold stays set until mount_setattr_commit, so no writer can slip in
            // between the check and the change.
            err = mnt_hold_writers(m);
            if (err)
                break;
        }
    }
    if (err) {
        // The walk includes m, where the check failed, because mnt_hold_writers leaves its flag
        // set on -EBUSY. Mounts after m were never reached. Without recurse m is mnt, and the
        // first round ends the loop.
        for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
            if (p->mnt.mnt_flags & MNT_WRITE_HOLD)
                mnt_unhold_writers(p);
            if (p == m)
                break;
        }
    }
    return err;
}

void mount_setattr_commit(const mount_kattr* kattr, mount* mnt)
{
    for (mount* m = mnt; m; m = kattr->recurse ? next_mnt(m, mnt) : nullptr) {
        // The mapping is complete before lock-free readers can see it.
        if (kattr->mnt_idmap)
            smp_store_release(&m->mnt.mnt_idmap, mnt_idmap_get(kattr->mnt_idmap));
        // recalc_flags starts from the current flags, so the hold survives this store and is
        // cleared only afterwards. A waiting writer therefore meets the new flags, not the old.
        WRITE_ONCE(m->mnt.mnt_flags, int(recalc_flags(kattr, m)));
        if (m->mnt.mnt_flags & MNT_WRITE_HOLD)
            mnt_unhold_writers(m);
        if (kattr->propagation)
            change_mnt_propagation(m, kattr->propagation);
    }
    // Wakes those who watch the namespace for changes to its mounts.
    touch_mnt_namespace(mnt->mnt_ns_);
}

int do_mount_setattr(const path* p, mount_kattr* kattr)
{
    mount* mnt = real_mount(p->mnt);
    if (!path_mounted(p))
        return -EINVAL;
    if (kattr->mnt_userns) {
        // Built before any lock is taken, as the allocation may sleep. Once stored in kattr it is
        // released by finish_mount_kattr, whatever happens next.
        mnt_idmap* idmap = alloc_mnt_idmap(kattr->mnt_userns);
        if (IS_ERR(idmap))
            return int(PTR_ERR(idmap));
        kattr->mnt_idmap = idmap;
    }
    int err = 0;
    if (kattr->propagation) {
        // Only propagation touches the sharing lists, so a plain flag change gets by with the
        // mount hash lock. The semaphore may sleep and so must come before that lock.
        down_write(&namespace_sem);
        if (kattr->propagation == MS_SHARED) {
            // Group ids are allocated ahead, because this can fail and the commit has no way to
            // report a failure.
            err = invent_group_ids(mnt, kattr->recurse);
            if (err) {
                namespace_unlock();
                return err;
            }
        }
    }
    err = -EINVAL;
    lock_mount_hash();
    // Accepts a mount of the caller's own namespace or the root of a detached tree, which has no
    // parent and an anonymous namespace. A child inside a detached tree has a parent, fails
    // check_mnt and gives -EINVAL.
    if (is_mounted(&mnt->mnt) && !((mnt_has_parent(mnt) || !is_anon_ns(mnt->mnt_ns_)) && !check_mnt(mnt))) {
        err = mount_setattr_prepare(kattr, mnt);
        if (!err)
            mount_setattr_commit(kattr, mnt);
    }
    unlock_mount_hash();
    if (kattr->propagation) {
        // Takes back ids handed out above to mounts that did not become shared after all.
        if (err)
            cleanup_group_ids(mnt, nullptr);
        namespace_unlock();
    }
    return err;
}

}  // namespace

unsigned int attr_flags_to_mnt_flags(u64 attr_flags)
{
    // Access-time bits are not handled here, since they form one value and not separate flags;
    // fsmount and build_mount_kattr each add them with a switch. Other unknown bits are dropped
    // silently, so callers check their mask first.
    unsigned int mnt_flags = 0;
    if (attr_flags & MOUNT_ATTR_RDONLY)
        mnt_flags |= MNT_READONLY;
    if (attr_flags & MOUNT_ATTR_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (attr_flags & MOUNT_ATTR_NODEV)
        mnt_flags |= MNT_NODEV;
    if (attr_flags & MOUNT_ATTR_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (attr_flags & MOUNT_ATTR_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    if (attr_flags & MOUNT_ATTR_NOSYMFOLLOW)
        mnt_flags |= MNT_NOSYMFOLLOW;
    return mnt_flags;
}

long sys_open_tree(pt_regs* regs)
{
    int dfd = int(syscall_arg(regs, 0));
    auto* filename = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    unsigned flags = unsigned(syscall_arg(regs, 2));

    bool detached = flags & OPEN_TREE_CLONE;
    if (flags & ~(AT_EMPTY_PATH | AT_NO_AUTOMOUNT | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | OPEN_TREE_CLONE |
                  OPEN_TREE_CLOEXEC))
        return -EINVAL;
    // Recursion only has a meaning for a copy; a plain open refers to one path.
    if ((flags & (AT_RECURSIVE | OPEN_TREE_CLONE)) == AT_RECURSIVE)
        return -EINVAL;
    unsigned lookup_flags = lookup_flags_of(flags);
    if (detached && !may_mount())
        return -EPERM;

    // The descriptor is reserved first, so no tree is built that could not be handed over.
    // OPEN_TREE_CLOEXEC is read as O_CLOEXEC, so the two must be the same bit.
    int fd = get_unused_fd_flags(flags & O_CLOEXEC);
    if (fd < 0)
        return fd;
    path p;
    int error = user_path_at_empty(dfd, filename, lookup_flags, &p, nullptr);
    file* f;
    if (unlikely(error)) {
        f = ERR_PTR<file>(error);
    } else {
        if (detached)
            f = open_detached_copy(&p, flags & AT_RECURSIVE);
        else
            f = dentry_open(&p, O_PATH, current_cred());
        // After a copy, p.mnt is the copied mount, so this drops whichever reference p holds now.
        // The file keeps its own.
        path_put(&p);
    }
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return PTR_ERR(f);
    }
    // Comes last: from here on other threads can use the descriptor, and nothing after it may
    // fail.
    fd_install(unsigned(fd), f);
    return fd;
}

long sys_move_mount(pt_regs* regs)
{
    int from_dfd = int(syscall_arg(regs, 0));
    auto* from_pathname = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    int to_dfd = int(syscall_arg(regs, 2));
    auto* to_pathname = reinterpret_cast<const char __user*>(syscall_arg(regs, 3));
    unsigned flags = unsigned(syscall_arg(regs, 4));

    if (!may_mount())
        return -EPERM;
    if (flags & ~MOVE_MOUNT__MASK)
        return -EINVAL;
    if ((flags & (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP)) == (MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP))
        return -EINVAL;

    path from_path;
    int ret = user_path_at_empty(from_dfd, from_pathname, move_lookup_flags(flags), &from_path, nullptr);
    if (ret < 0)
        return ret;

    path to_path;
    ret = user_path_at_empty(to_dfd, to_pathname, move_lookup_flags(flags >> 4), &to_path, nullptr);
    if (ret < 0) {
        path_put(&from_path);
        return ret;
    }

    // Setting the group moves nothing; it only changes the sharing of the target mount.
    if (flags & MOVE_MOUNT_SET_GROUP)
        ret = do_set_group(&from_path, &to_path);
    else
        ret = do_move_mount(&from_path, &to_path, flags & MOVE_MOUNT_BENEATH);
    path_put(&to_path);
    path_put(&from_path);
    return ret;
}

long sys_fsmount(pt_regs* regs)
{
    int fs_fd = int(syscall_arg(regs, 0));
    unsigned flags = unsigned(syscall_arg(regs, 1));
    unsigned attr_flags = unsigned(syscall_arg(regs, 2));

    if (!may_mount())
        return -EPERM;
    if (flags & ~FSMOUNT_CLOEXEC)
        return -EINVAL;
    if (attr_flags & ~FSMOUNT_VALID_FLAGS)
        return -EINVAL;
    int mnt_flags = int(attr_flags_to_mnt_flags(attr_flags));
    // The field has to equal one of the modes exactly; a mixture of bits ends in the default.
    switch (attr_flags & MOUNT_ATTR__ATIME) {
    case MOUNT_ATTR_STRICTATIME:
        break;
    case MOUNT_ATTR_NOATIME:
        mnt_flags |= MNT_NOATIME;
        break;
    case MOUNT_ATTR_RELATIME:
        mnt_flags |= MNT_RELATIME;
        break;
    default:
        return -EINVAL;
    }

    // A negative number is not looked up and gives -EBADF like a closed descriptor.
    struct fd f = fs_fd < 0 ? fd{} : fdget(unsigned(fs_fd));
    if (fd_empty(f))
        return -EBADF;
    long ret = -EINVAL;
    fs_context* fc = nullptr;
    path newmount{};
    // private_data is an fs_context only in files of this kind, so the test has to precede the
    // cast.
    if (!is_fscontext_file(fd_file(f)))
        goto err_fsfd;
    fc = static_cast<fs_context*>(fd_file(f)->private_data);
    // Held until the mount is complete, so another call on the same descriptor cannot change the
    // context's root or phase in between.
    ret = mutex_lock_interruptible(&fc->uapi_mutex);
    if (ret < 0)
        goto err_fsfd;

    ret = -EINVAL;
    if (!fc->root)
        goto err_unlock;
    ret = -EPERM;
    // Gets the address of mnt_flags and may add to them, so it runs before they are stored in the
    // mount.
    if (mount_too_revealing(fc->root->d_sb, &mnt_flags)) {
        pr_warn("VFS: Mount too revealing\n");
        goto err_unlock;
    }
    ret = -EBUSY;
    if (fc->phase != FS_CONTEXT_AWAITING_MOUNT)
        goto err_unlock;
    if (fc->sb_flags & SB_MANDLOCK)
        warn_mandlock();

    newmount.mnt = vfs_create_mount(fc);
    if (IS_ERR(newmount.mnt)) {
        ret = PTR_ERR(newmount.mnt);
        goto err_unlock;
    }
    if (newmount.mnt->mnt_sb->s_flags & SB_NOUSER) {
        // newmount.dentry is not set yet, so the mount is dropped alone instead of through
        // err_path.
        mntput(newmount.mnt);
        ret = -EINVAL;
        goto err_unlock;
    }
    newmount.dentry = dget(fc->root);
    newmount.mnt->mnt_flags = mnt_flags;
    vfs_clean_context(fc);

    {
        mnt_ns* ns = alloc_mnt_ns(current_mnt_ns()->user_ns, true);
        if (IS_ERR(ns)) {
            ret = PTR_ERR(ns);
            goto err_path;
        }
        mount* mnt = real_mount(newmount.mnt);
        mnt->mnt_ns_ = ns;
        ns->root = mnt;
        ns->mounts = 1;
        list_add(&mnt->mnt_list, &ns->list);
        // A second reference, for the namespace. The one from vfs_create_mount stays with newmount
        // and is dropped at err_path.
        mntget(newmount.mnt);
    }
    {
        file* file = dentry_open(&newmount, O_PATH, fc->cred);
        if (IS_ERR(file)) {
            dissolve_on_fput(newmount.mnt);
            ret = PTR_ERR(file);
            goto err_path;
        }
        file->f_mode |= FMODE_NEED_UNMOUNT;
        // The file is already marked, so if no descriptor is free the fput below is enough to take
        // the tree down.
        ret = get_unused_fd_flags((flags & FSMOUNT_CLOEXEC) ? O_CLOEXEC : 0);
        if (ret >= 0)
            fd_install(unsigned(ret), file);
        else
            fput(file);
    }
// Success passes through here too: the file has its own references on the path, and those in
// newmount are no longer needed.
err_path:
    path_put(&newmount);
err_unlock:
    mutex_unlock(&fc->uapi_mutex);
err_fsfd:
    fdput(f);
    return ret;
}

long sys_mount_setattr(pt_regs* regs)
{
    int dfd = int(syscall_arg(regs, 0));
    auto* upath = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    unsigned flags = unsigned(syscall_arg(regs, 2));
    auto* uattr = reinterpret_cast<const char __user*>(syscall_arg(regs, 3));
    size_t usize = syscall_arg(regs, 4);

    if (flags & ~(AT_EMPTY_PATH | AT_RECURSIVE | AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT))
        return -EINVAL;
    if (unlikely(usize > MOUNT_ATTR_SIZE_MAX))
        return -E2BIG;
    if (unlikely(usize < MOUNT_ATTR_SIZE_VER0))
        return -EINVAL;
    if (!may_mount())
        return -EPERM;

    // A longer record from a newer caller is fine while its extra bytes
    // ask for nothing.
    if (usize > MOUNT_ATTR_SIZE_VER0) {
        // The result is negative on a fault, 0 if some byte is set and positive if all are zero.
        // With a usize of 40 the first 32 bytes are the known record and the last 8 are checked
        // here.
        int zeroed = check_zeroed_user(uattr + MOUNT_ATTR_SIZE_VER0, usize - MOUNT_ATTR_SIZE_VER0);
        if (zeroed < 0)
            return zeroed;
        if (!zeroed)
            return -E2BIG;
    }
    mount_attr attr;
    if (copy_from_user(&attr, uattr, sizeof(attr)))
        return -EFAULT;
    // Nothing is asked for, so the call succeeds before the path is even looked up. userns_fd is
    // left out, as it counts only together with MOUNT_ATTR_IDMAP.
    if (attr.attr_set == 0 && attr.attr_clr == 0 && attr.propagation == 0)
        return 0;

    mount_kattr kattr;
    int err = build_mount_kattr(&attr, &kattr, flags);
    if (err) {
        finish_mount_kattr(&kattr);
        return err;
    }
    path target;
    err = user_path_at_empty(dfd, upath, kattr.lookup_flags, &target, nullptr);
    if (!err) {
        err = do_mount_setattr(&target, &kattr);
        path_put(&target);
    }
    // Each changed mount took its own reference on the mapping, so those of the request can go
    // after success as well as failure.
    finish_mount_kattr(&kattr);
    return err;
}

}  // namespace orvek
