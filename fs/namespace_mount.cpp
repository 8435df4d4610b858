// The classic mount request: the flag word turned into mount and superblock
// flags and dispatched to reconfiguring a mount, remounting a superblock,
// bind mounts, propagation changes, moves and new mounts; the mount system
// call that copies its arguments in; and the refusal of mounts that would
// show a less privileged caller more than it can already see.
#include <orvek/arch/ptrace.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/d_path.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_struct.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/nsproxy.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include "internal.h"
#include "mount.h"
#include "pnode.h"

namespace orvek {

namespace {

// Timestamps should last 30 years (of 365 days) beyond now.
constexpr s64 TIME_UPTIME_SEC_MAX = 30LL * 365 * 24 * 3600;

// A mount-namespace file of a namespace no older than the caller's: binding
// or moving it here could make a reference loop.
bool mnt_ns_loop(const dentry* d)
{
    mnt_ns* target = mnt_ns_of_nsfs_dentry(d);
    if (!target)
        return false;
    return current_mnt_ns()->seq <= target->seq;
}

// With the mount hash locked: 0, or -EBUSY while a writer holds it.
int change_mount_ro_state(mount* mnt, unsigned int mnt_flags)
{
    bool readonly_request = mnt_flags & MNT_READONLY;
    // A mount already in the requested state returns 0 here, so repeating a read-only request
    // succeeds without looking at writers.
    if (readonly_request == __mnt_is_readonly(&mnt->mnt))
        return 0;
    if (readonly_request) {
        // New writers are held off while the flag goes in, so no write can begin between the test
        // and the change.
        int ret = mnt_hold_writers(mnt);
        if (!ret)
            mnt->mnt.mnt_flags |= MNT_READONLY;
        // The hold is released on both outcomes. When writers were found, ret carries the error
        // and the flag stays unset.
        mnt_unhold_writers(mnt);
        return ret;
    }
    mnt->mnt.mnt_flags &= ~MNT_READONLY;
    return 0;
}

// Replaces the settable bits and carries all others over from the old flags. A settable bit
// missing from the request is therefore cleared, while a bit outside the mask survives any
// request. Callers hold the mount hash lock.
void set_mount_attributes(mount* mnt, unsigned int mnt_flags)
{
    mnt_flags |= unsigned(mnt->mnt.mnt_flags) & ~unsigned(MNT_USER_SETTABLE_MASK);
    mnt->mnt.mnt_flags = int(mnt_flags);
    touch_mnt_namespace(mnt->mnt_ns_);
}

// Changes the flags of one mount and leaves the superblock's options alone, so other mounts of the
// same filesystem keep their behaviour.
int do_reconfigure_mnt(const path* p, unsigned int mnt_flags)
{
    superblock* sb = p->mnt->mnt_sb;
    mount* mnt = real_mount(p->mnt);
    if (!check_mnt(mnt) || !path_mounted(p))
        return -EINVAL;
    if (!can_change_locked_flags(mnt, mnt_flags))
        return -EPERM;
    down_read(&sb->s_umount);
    lock_mount_hash();
    // This is the step that can fail, so it comes first: on an error no other flag has been
    // touched.
    int ret = change_mount_ro_state(mnt, mnt_flags);
    if (ret == 0)
        set_mount_attributes(mnt, mnt_flags);
    unlock_mount_hash();
    up_read(&sb->s_umount);
    mnt_warn_timestamp_expiry(p, &mnt->mnt);
    return ret;
}

// Reconfigures the superblock, which affects every mount of it, then sets the flags of the one
// mount named by the path. A refused reconfiguration leaves the mount flags as they were.
int do_remount(const path* p, unsigned int sb_flags, unsigned int mnt_flags, void* data)
{
    mount* mnt = real_mount(p->mnt);
    superblock* sb = p->mnt->mnt_sb;
    if (!check_mnt(mnt) || !path_mounted(p))
        return -EINVAL;
    if (!can_change_locked_flags(mnt, mnt_flags))
        return -EPERM;
    fs_context* fc = fs_context_for_reconfigure(p->dentry, sb_flags, unsigned(MS_RMT_MASK));
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    fc->oldapi = true;
    int err = parse_monolithic_mount_data(fc, data);
    if (!err) {
        rwsem_write_guard guard(&sb->s_umount);
        err = -EPERM;
        // The right is checked in the user namespace that owns the superblock. Passing may_mount,
        // which asks about the mount namespace, is not enough here.
        if (ns_capable(sb->s_user_ns, CAP_SYS_ADMIN)) {
            err = reconfigure_super(fc);
            if (!err) {
                lock_mount_hash();
                set_mount_attributes(mnt, mnt_flags);
                unlock_mount_hash();
            }
        }
    }
    mnt_warn_timestamp_expiry(p, &mnt->mnt);
    put_fs_context(fc);
    return err;
}

// Binds a copy of the source at p: the source is looked up, the target locked, the copy made and
// then grafted. With recurse set, __do_loopback is asked for the whole tree.
int do_loopback(path* p, const char* old_name, bool recurse)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path;
    int err = kern_path(old_name, LOOKUP_FOLLOW | LOOKUP_AUTOMOUNT, &old_path);
    if (err)
        return err;
    err = -EINVAL;
    if (mnt_ns_loop(old_path.dentry))
        goto out;
    {
        // The block ends the scope of mp before the out label, because C++ rejects a goto that
        // jumps past an initialised variable into its scope.
        mountpoint* mp = lock_mount(p);
        if (IS_ERR(mp)) {
            err = int(PTR_ERR(mp));
            goto out;
        }
        mount* parent = real_mount(p->mnt);
        // When the target is outside the caller's namespace, nothing below assigns err, so the
        // -EINVAL set earlier is returned.
        if (check_mnt(parent)) {
            mount* mnt = __do_loopback(&old_path, recurse);
            if (IS_ERR(mnt)) {
                err = int(PTR_ERR(mnt));
            } else {
                err = graft_tree(mnt, parent, mp);
                // A copy that could not be grafted belongs to no tree, so it is taken down here,
                // under the hash lock.
                if (err) {
                    lock_mount_hash();
                    umount_tree(mnt, UMOUNT_SYNC);
                    unlock_mount_hash();
                }
            }
        }
        unlock_mount(mp);
    }
out:
    path_put(&old_path);
    return err;
}

// Exactly one of the four types, with nothing else but MS_REC and MS_SILENT.
unsigned long flags_to_propagation_type(unsigned long ms_flags)
{
    unsigned long type = ms_flags & ~(MS_REC | MS_SILENT);
    if (type & ~(MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        return 0;
    // Subtracting one and masking clears the lowest set bit, so anything left means two types were
    // given: 0b1100 & 0b1011 is 0b1000 and is refused, while 0b0100 & 0b0011 is 0 and passes. The
    // 0 returned becomes -EINVAL in do_change_type.
    if (!type || (type & (type - 1)))
        return 0;
    return type;
}

// Changes the propagation type of one mount or, with MS_REC, of its whole tree. Everything that
// can fail comes before the first change, so an error leaves no mount half converted.
int do_change_type(const path* p, unsigned long ms_flags)
{
    mount* mnt = real_mount(p->mnt);
    bool recurse = ms_flags & MS_REC;
    if (!path_mounted(p))
        return -EINVAL;
    unsigned long type = flags_to_propagation_type(ms_flags);
    if (!type)
        return -EINVAL;
    int err = 0;
    down_write(&namespace_sem);
    // Tested under namespace_sem and before the capability check, which follows mnt_ns_ and needs
    // the mount to be in a namespace.
    if (!is_mounted(&mnt->mnt)) {
        err = -EINVAL;
        goto out_unlock;
    }
    if (!ns_capable(mnt->mnt_ns_->user_ns, CAP_SYS_ADMIN)) {
        err = -EPERM;
        goto out_unlock;
    }
    if (type == MS_SHARED) {
        // Sharing needs group ids, and providing them can fail, so it is done for the whole range
        // before any type changes.
        err = invent_group_ids(mnt, recurse);
        if (err)
            goto out_unlock;
    }
    lock_mount_hash();
    // Without MS_REC the step yields null, so the loop body runs once, for mnt itself.
    for (mount* m = mnt; m; m = recurse ? next_mnt(m, mnt) : nullptr)
        change_mnt_propagation(m, type);
    unlock_mount_hash();
out_unlock:
    namespace_unlock();
    return err;
}

// Walks the tree including its root. do_move_mount uses the answer to keep such a tree off a
// shared mount, whose peers would need copies of it.
bool tree_contains_unbindable(mount* mnt)
{
    for (mount* p = mnt; p; p = next_mnt(p, mnt)) {
        if (IS_MNT_UNBINDABLE(p))
            return true;
    }
    return false;
}

// Whether no mount of the tree has a namespace file as its root that could
// make a loop.
bool check_for_nsfs_mounts(mount* subtree)
{
    bool ret = true;
    lock_mount_hash();
    for (mount* p = subtree; p; p = next_mnt(p, subtree)) {
        if (mnt_ns_loop(p->mnt.mnt_root)) {
            ret = false;
            break;
        }
    }
    unlock_mount_hash();
    return ret;
}

// Checks whether the source can go between the target mount and the target's parent. It changes
// nothing, and do_move_mount calls it with the mountpoint already locked.
int can_move_mount_beneath(const path* from, const path* to, const mountpoint* mp)
{
    mount* mnt_from = real_mount(from->mnt);
    mount* mnt_to = real_mount(to->mnt);
    mount* parent_mnt_to = mnt_to->mnt_parent;
    if (!mnt_has_parent(mnt_to))
        return -EINVAL;
    if (!path_mounted(to))
        return -EINVAL;
    // Going beneath would give the target a new parent, which a locked mount must not get.
    if (IS_MNT_LOCKED(mnt_to))
        return -EINVAL;
    // What is mounted on the source would end up between the two.
    if (path_overmounted(from))
        return -EINVAL;
    // The caller's own root mount is refused as a target. A task without an fs_struct has no root
    // to compare with.
    if (current->fs && &mnt_to->mnt == current->fs->root.mnt)
        return -EINVAL;
    if (parent_mnt_to == current_mnt_ns()->root)
        return -EINVAL;
    // Climbs from the source towards the root. Meeting the target means the source is the target
    // or lies below it, and putting it underneath would close a cycle.
    for (mount* p = mnt_from; mnt_has_parent(p); p = p->mnt_parent) {
        if (p == mnt_to)
            return -EINVAL;
    }
    // Copies propagated from the parent would land on top of one of them.
    if (propagation_would_overmount(parent_mnt_to, mnt_to, mp))
        return -EINVAL;
    if (propagation_would_overmount(parent_mnt_to, mnt_from, mp))
        return -EINVAL;
    return 0;
}

// Resolves the source name and leaves the move to do_move_mount. The lookup reference is dropped
// here whether or not the move succeeds.
int do_move_mount_old(path* p, const char* old_name)
{
    if (!old_name || !*old_name)
        return -EINVAL;
    path old_path;
    int err = kern_path(old_name, LOOKUP_FOLLOW, &old_path);
    if (err)
        return err;
    err = do_move_mount(&old_path, p, false);
    path_put(&old_path);
    return err;
}

// A superblock of the same type already visible in the caller's namespace
// as a whole, at least as permissive and with nothing locked over it.
bool mnt_already_visible(mnt_ns* ns, const superblock* sb, int* new_mnt_flags)
{
    // Comparisons use this copy of the request; the caller's flags are written only once a match
    // is found.
    int new_flags = *new_mnt_flags;
    bool visible = false;
    rwsem_read_guard guard(&namespace_sem);
    spin_guard ns_held(&ns->ns_lock);
    mount* mnt;
    list_for_each_entry(mnt, &ns->list, mnt_list) {
        if (mnt->mnt.mnt_flags & MNT_CURSOR)
            continue;
        if (mnt->mnt.mnt_sb->s_type != sb->s_type)
            continue;
        // A bind of a subdirectory shows only part of the filesystem, so it does not prove that
        // the caller can see the whole.
        if (mnt->mnt.mnt_root != mnt->mnt.mnt_sb->s_root)
            continue;
        int mnt_flags = mnt->mnt.mnt_flags;
        // A read-only superblock counts as a locked read-only mount. A request without
        // MNT_READONLY then skips this candidate; a request with it can match and gains
        // MNT_LOCK_READONLY.
        if (sb_rdonly(mnt->mnt.mnt_sb))
            mnt_flags |= MNT_LOCK_READONLY;
        if ((mnt_flags & MNT_LOCK_READONLY) && !(new_flags & MNT_READONLY))
            continue;
        if ((mnt_flags & MNT_LOCK_ATIME) && ((mnt_flags & MNT_ATIME_MASK) != (new_flags & MNT_ATIME_MASK)))
            continue;
        bool hidden = false;
        mount* child;
        list_for_each_entry(child, &mnt->mnt_mounts, mnt_child) {
            // A child that is not locked hides nothing for good, since the caller could unmount
            // it.
            if (!(child->mnt.mnt_flags & MNT_LOCKED))
                continue;
            // A locked child over a permanently empty directory conceals nothing either; over
            // anything else it disqualifies the whole candidate.
            if (!is_empty_dir_inode(child->mnt_mountpoint->d_inode)) {
                hidden = true;
                break;
            }
        }
        if (hidden)
            continue;
        *new_mnt_flags |= mnt_flags & (MNT_LOCK_READONLY | MNT_LOCK_ATIME);
        // The locks just added make the new mount as restricted as the one that justified it. The
        // first match ends the search.
        visible = true;
        break;
    }
    return visible;
}

// Turns a context whose tree is ready into an attached mount. It is entered with the superblock's
// s_umount held for writing, and each path gives that lock up.
int do_new_mount_fc(fs_context* fc, path* target, int mnt_flags)
{
    superblock* sb = fc->root->d_sb;
    if (mount_too_revealing(sb, &mnt_flags)) {
        fc_drop_locked(fc);
        return -EPERM;
    }
    up_write(&sb->s_umount);
    vfsmount* mnt = vfs_create_mount(fc);
    if (IS_ERR(mnt))
        return int(PTR_ERR(mnt));
    // Called before the mount is attached, while is_mounted is still false, so the message says
    // "mounted" and not "remounted".
    mnt_warn_timestamp_expiry(target, mnt);
    mountpoint* mp = lock_mount(target);
    if (IS_ERR(mp)) {
        mntput(mnt);
        return int(PTR_ERR(mp));
    }
    int error = do_add_mount(real_mount(mnt), mp, target, mnt_flags);
    unlock_mount(mp);
    // On success the caller's reference became the tree's.
    if (error < 0)
        mntput(mnt);
    return error;
}

// Each step after the context is created runs only while err is 0, so the first failure skips the
// rest and the context is released in one place.
int do_new_mount(path* p, const char* fstype, unsigned int sb_flags, int mnt_flags, const char* name, void* data)
{
    if (!fstype)
        return -EINVAL;
    fs_type* type = get_fs_type(fstype);
    if (!type)
        return -ENODEV;
    const char* subtype = nullptr;
    if (type->fs_flags & FS_HAS_SUBTYPE) {
        // The part after the first dot is the subtype: "fuse.abc" gives "abc", "fuse" gives none,
        // and "fuse." is refused.
        subtype = strchr(fstype, '.');
        if (subtype) {
            subtype++;
            if (!*subtype) {
                put_filesystem(type);
                return -EINVAL;
            }
        }
    }
    fs_context* fc = fs_context_for_mount(type, sb_flags);
    // Dropped before the result is tested, so success and failure both release the reference from
    // get_fs_type.
    put_filesystem(type);
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    fc->oldapi = true;
    int err = 0;
    if (subtype)
        err = vfs_parse_fs_string(fc, "subtype", subtype, strlen(subtype));
    if (!err && name)
        err = vfs_parse_fs_string(fc, "source", name, strlen(name));
    if (!err)
        err = parse_monolithic_mount_data(fc, data);
    if (!err && !mount_capable(fc))
        err = -EPERM;
    if (!err)
        err = vfs_get_tree(fc);
    if (!err)
        err = do_new_mount_fc(fc, p, mnt_flags);
    put_fs_context(fc);
    return err;
}

// Copies the option page: as much of the page as can be read, byte by byte
// past the first fault; the rest of the page is zero.
void* copy_mount_options(const void __user* data)
{
    if (!data)
        return nullptr;
    auto* copy = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!copy)
        return ERR_PTR<void>(-ENOMEM);
    // copy_from_user returns the number of bytes not copied. With a 4096-byte page and 100
    // readable bytes, a bulk copy that stops at 96 leaves 4000; the loop fetches 4 more, faults at
    // offset 100, and the last 3996 bytes are zeroed.
    size_t left = copy_from_user(copy, data, PAGE_SIZE);
    size_t offset = PAGE_SIZE - left;
    while (left) {
        char c;
        if (get_user(c, static_cast<const char __user*>(data) + offset))
            break;
        copy[offset] = c;
        left--;
        offset++;
    }
    // Only a page without one readable byte is an error; options that end just before unmapped
    // memory are accepted.
    if (left == PAGE_SIZE) {
        kfree(copy);
        return ERR_PTR<void>(-EFAULT);
    }
    // A parser must never read what the caller did not give.
    memset(copy + offset, 0, PAGE_SIZE - offset);
    return copy;
}

// A null pointer stays null, so later code can tell a missing string from an empty one. The result
// can also be an error pointer, which sys_mount tests for.
char* copy_mount_string(const void __user* data)
{
    return data ? strndup_user(static_cast<const char __user*>(data), PATH_MAX) : nullptr;
}

}  // namespace

void warn_mandlock()
{
    static bool warned = false;
    if (warned)
        return;
    warned = true;
    pr_warn("=======================================================\n"
            "WARNING: The mand mount option has been deprecated and\n"
            "         and is ignored by this kernel. Remove the mand\n"
            "         option from the mount to silence this warning.\n"
            "=======================================================\n");
}

// Null for a task without an nsproxy; may_mount turns that into a refusal.
mnt_ns* current_mnt_ns() { return current->nsproxy ? current->nsproxy->mnt_ns : nullptr; }

// The right is judged in the user namespace owning the mount namespace, so a caller privileged
// only inside a container can mount there.
bool may_mount()
{
    mnt_ns* ns = current_mnt_ns();
    return ns && ns_capable(ns->user_ns, CAP_SYS_ADMIN);
}

// A locked restriction must be repeated in the request; leaving it out is refused, not quietly
// corrected. With MNT_LOCK_READONLY set, a request for MNT_NODEV alone returns false, and the
// remount callers answer -EPERM.
bool can_change_locked_flags(const mount* mnt, unsigned int mnt_flags)
{
    unsigned int fl = unsigned(mnt->mnt.mnt_flags);
    if ((fl & MNT_LOCK_READONLY) && !(mnt_flags & MNT_READONLY))
        return false;
    if ((fl & MNT_LOCK_NODEV) && !(mnt_flags & MNT_NODEV))
        return false;
    if ((fl & MNT_LOCK_NOSUID) && !(mnt_flags & MNT_NOSUID))
        return false;
    if ((fl & MNT_LOCK_NOEXEC) && !(mnt_flags & MNT_NOEXEC))
        return false;
    // Access-time bits must match exactly, so even a stricter choice is refused. A remount naming
    // no choice passes, because path_mount fills in the mount's current bits.
    if ((fl & MNT_LOCK_ATIME) && ((fl & MNT_ATIME_MASK) != (mnt_flags & MNT_ATIME_MASK)))
        return false;
    return true;
}

// Returns true when the mount must be refused. On false it may have added lock flags to
// *new_mnt_flags, so the caller must mount with the updated value.
bool mount_too_revealing(const superblock* sb, int* new_mnt_flags)
{
    constexpr unsigned long required_iflags = SB_I_NOEXEC | SB_I_NODEV;
    mnt_ns* ns = current_mnt_ns();
    if (!ns || ns->user_ns == &init_user_ns)
        return false;
    unsigned long s_iflags = sb->s_iflags;
    if (!(s_iflags & SB_I_USERNS_VISIBLE))
        return false;
    // A filesystem subject to the visibility rule must carry both flags. One that lacks either is
    // refused with a warning, before any search for a visible mount.
    if ((s_iflags & required_iflags) != required_iflags) {
        WARN_ONCE(1, "Expected s_iflags to contain 0x%lx\n", required_iflags);
        return true;
    }
    return !mnt_already_visible(ns, sb, new_mnt_flags);
}

void mnt_warn_timestamp_expiry(const path* mountpoint, vfsmount* mnt)
{
    superblock* sb = mnt->mnt_sb;
    // For a limit of 2147483647 seconds, less the 946080000 seconds of 30 years, the warning
    // starts once the clock passes 1201403647. Read-only mounts and superblocks already warned
    // about stay quiet.
    if (__mnt_is_readonly(mnt) || (sb->s_iflags & SB_I_TS_EXPIRY_WARNED) ||
        ktime_get_real_seconds() + TIME_UPTIME_SEC_MAX <= sb->s_time_max)
        return;
    auto* buf = reinterpret_cast<char*>(__get_free_pages(GFP_KERNEL, 0));
    const char* mntpath = buf ? d_path(mountpoint, buf, int(PAGE_SIZE)) : ERR_PTR<char>(-ENOMEM);
    if (IS_ERR(mntpath))
        mntpath = "(unknown)";
    pr_warn("%s filesystem being %s at %s supports timestamps until %ptTd (0x%llx)\n", sb->s_type->name,
            is_mounted(mnt) ? "remounted" : "mounted", mntpath, &sb->s_time_max,
            static_cast<unsigned long long>(sb->s_time_max));
    sb->s_iflags |= SB_I_TS_EXPIRY_WARNED;
    // Freed only after printing, since mntpath may point into this buffer. Without a buffer the
    // warning still appears, with "(unknown)" as the path.
    if (buf)
        free_pages(reinterpret_cast<unsigned long>(buf), 0);
}

int do_move_mount(path* old_path, path* new_path, bool beneath)
{
    mountpoint* mp = do_lock_mount(new_path, beneath);
    if (IS_ERR(mp))
        return int(PTR_ERR(mp));
    mount* old = real_mount(old_path->mnt);
    mount* p = real_mount(new_path->mnt);
    // The parent, mountpoint and namespace are saved now because attaching rewrites them in the
    // mount, and the old ones must be released afterwards.
    mount* parent = old->mnt_parent;
    bool attached = mnt_has_parent(old);
    int flags = attached ? MNT_TREE_MOVE : 0;
    mountpoint* old_mp = old->mnt_mp;
    mnt_ns* ns = old->mnt_ns_;
    int err = -EINVAL;

    if (!check_mnt(p))
        goto out;
    if (!is_mounted(&old->mnt))
        goto out;
    // A detached tree moves only out of its own anonymous namespace.
    if (attached ? !check_mnt(old) : !is_anon_ns(ns))
        goto out;
    if (old->mnt.mnt_flags & MNT_LOCKED)
        goto out;
    if (!path_mounted(old_path))
        goto out;
    // A directory can only go onto a directory, and a non-directory only onto a non-directory.
    if (d_is_dir(new_path->dentry) != d_is_dir(old_path->dentry))
        goto out;
    // Moving out of a shared mount would leave its peers inconsistent.
    if (attached && IS_MNT_SHARED(parent))
        goto out;
    if (beneath) {
        err = can_move_mount_beneath(old_path, new_path, mp);
        if (err)
            goto out;
        err = -EINVAL;
        // The source will hang from the target's parent, so the sharing and ancestry tests below
        // must look at that mount. err is reset because the check above left it 0.
        p = p->mnt_parent;
        flags |= MNT_TREE_BENEATH;
    }
    if (IS_MNT_SHARED(p) && tree_contains_unbindable(old))
        goto out;
    err = -ELOOP;
    if (!check_for_nsfs_mounts(old))
        goto out;
    // Climbs from the destination. Meeting old means the destination lies inside the tree being
    // moved, which would cut that tree off from the root.
    for (; mnt_has_parent(p); p = p->mnt_parent) {
        if (p == old)
            goto out;
    }
    // This gets the mount named by new_path even when going beneath; MNT_TREE_BENEATH in flags
    // marks that case.
    err = attach_recursive_mnt(old, real_mount(new_path->mnt), mp, flags);
    if (err)
        goto out;
    // Once moved, the mount is off its expiry list and no longer expires automatically.
    list_del_init(&old->mnt_expire);
    if (attached)
        put_mountpoint(old_mp);
out:
    unlock_mount(mp);
    // Cleanup waits until the mountpoint is unlocked. An attached mount gives up the reference to
    // its old parent; a detached tree leaves behind its anonymous namespace, which is freed.
    if (!err) {
        if (attached)
            mntput_no_expire(parent);
        else
            free_mnt_ns(ns);
    }
    return err;
}

long path_mount(const char* dev_name, path* p, const char* type_page, unsigned long flags, void* data_page)
{
    if ((flags & MS_MGC_MSK) == MS_MGC_VAL)
        flags &= ~MS_MGC_MSK;
    // The page is handled as text, so its last byte is forced to zero and a parser stops inside
    // it.
    if (data_page)
        static_cast<char*>(data_page)[PAGE_SIZE - 1] = 0;
    if (flags & MS_NOUSER)
        return -EINVAL;
    if (!may_mount())
        return -EPERM;
    if (flags & MS_MANDLOCK)
        warn_mandlock();

    unsigned int mnt_flags = 0;
    if (!(flags & MS_NOATIME))
        mnt_flags |= MNT_RELATIME;
    if (flags & MS_NOSUID)
        mnt_flags |= MNT_NOSUID;
    if (flags & MS_NODEV)
        mnt_flags |= MNT_NODEV;
    if (flags & MS_NOEXEC)
        mnt_flags |= MNT_NOEXEC;
    if (flags & MS_NOATIME)
        mnt_flags |= MNT_NOATIME;
    if (flags & MS_NODIRATIME)
        mnt_flags |= MNT_NODIRATIME;
    // Must follow the tests above, as it overrides both: MS_NOATIME with MS_STRICTATIME ends with
    // neither MNT_RELATIME nor MNT_NOATIME.
    if (flags & MS_STRICTATIME)
        mnt_flags &= ~(MNT_RELATIME | MNT_NOATIME);
    if (flags & MS_RDONLY)
        mnt_flags |= MNT_READONLY;
    if (flags & MS_NOSYMFOLLOW)
        mnt_flags |= MNT_NOSYMFOLLOW;
    // A remount that names no access-time choice keeps the mount's own.
    if ((flags & (MS_REMOUNT | MS_NOATIME | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME)) == MS_REMOUNT) {
        // The default MNT_RELATIME set earlier has to be removed first, or it would be mixed into
        // the bits copied from the mount.
        mnt_flags &= ~unsigned(MNT_ATIME_MASK);
        mnt_flags |= unsigned(p->mnt->mnt_flags) & MNT_ATIME_MASK;
    }
    unsigned int sb_flags = unsigned(flags & MS_SB_FLAGS_MASK);

    // The combined case comes first, since either flag alone would match a later test. Order
    // decides mixed requests too: MS_BIND with MS_SHARED is only a bind, and the sharing is
    // ignored.
    if ((flags & (MS_REMOUNT | MS_BIND)) == (MS_REMOUNT | MS_BIND))
        return do_reconfigure_mnt(p, mnt_flags);
    if (flags & MS_REMOUNT)
        return do_remount(p, sb_flags, mnt_flags, data_page);
    if (flags & MS_BIND)
        return do_loopback(p, dev_name, flags & MS_REC);
    if (flags & (MS_SHARED | MS_PRIVATE | MS_SLAVE | MS_UNBINDABLE))
        return do_change_type(p, flags);
    if (flags & MS_MOVE)
        return do_move_mount_old(p, dev_name);
    return do_new_mount(p, type_page, sb_flags, int(mnt_flags), dev_name, data_page);
}

// Copies the type, device name and options in that order and frees them in reverse. path_mount
// works on these copies, which stay owned by this function.
long sys_mount(pt_regs* regs)
{
    auto* dev_name = reinterpret_cast<const void __user*>(syscall_arg(regs, 0));
    auto* dir_name = reinterpret_cast<const char __user*>(syscall_arg(regs, 1));
    auto* type = reinterpret_cast<const void __user*>(syscall_arg(regs, 2));
    unsigned long flags = syscall_arg(regs, 3);
    auto* data = reinterpret_cast<const void __user*>(syscall_arg(regs, 4));

    char* kernel_type = copy_mount_string(type);
    long ret = IS_ERR(kernel_type) ? PTR_ERR(kernel_type) : 0;
    if (ret)
        return ret;
    char* kernel_dev = copy_mount_string(dev_name);
    ret = IS_ERR(kernel_dev) ? PTR_ERR(kernel_dev) : 0;
    if (ret)
        goto out_type;
    {
        // The block keeps options and p out of scope at the labels, which the earlier goto would
        // otherwise enter past their initialisation.
        void* options = copy_mount_options(data);
        ret = IS_ERR(options) ? PTR_ERR(options) : 0;
        if (ret)
            goto out_dev;
        path p;
        ret = user_path_at_empty(AT_FDCWD, dir_name, LOOKUP_FOLLOW, &p, nullptr);
        if (!ret) {
            ret = path_mount(kernel_dev, &p, kernel_type, flags, options);
            path_put(&p);
        }
        // Also reached when the path lookup fails. Without options the pointer is null, which
        // kfree accepts.
        kfree(options);
    }
out_dev:
    kfree(kernel_dev);
out_type:
    kfree(kernel_type);
    return ret;
}

}  // namespace orvek
