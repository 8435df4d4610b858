// debugfs: the file system, its mount and options, and the calls that make,
// find, rename and remove its entries. Entries live in the dentry cache of
// one internal mount, pinned while any entry exists.
#include <orvek/arch/atomic.h>
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fsnotify.h>
#include <orvek/init.h>
#include <orvek/kobject.h>
#include <orvek/kstrtox.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/printk.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uidgid.h>

#include "../internal.h"
#include "internal.h"

namespace orvek {

// Builds a tree of entries that lives only in memory and lets owners publish files in it. The
// creation calls go through start_creating, which pins the internal mount and locks the parent,
// and finish in end_creating or failed_creating, which unlock it. A live entry keeps its pin until
// remove_one drops it. A file's d_fsdata first holds the owner's operations as a tagged pointer;
// debugfs_file_get swaps it for a counted record at first use. Removal waits for that count to
// drain, so a successful debugfs_file_get must be paired with debugfs_file_put.
u32 debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;

namespace {

// Permissions of the root directory when no mode= is given: only its owner, by default root, gets
// in.
constexpr umode_t DEBUGFS_DEFAULT_MODE = 0700;

// Filled by simple_pin_fs with the first pin and set back to null when the last one goes, so it
// may be read only under a pin or after a null test. debugfs_mount_count is the number of pins.
vfsmount* debugfs_mount;
int debugfs_mount_count;
// Set at the end of debugfs_init and never cleared; start_creating and debugfs_lookup turn callers
// away until then.
bool debugfs_registered;

// Bits of debugfs_mount_opts::opts: the options the last parse saw.
constexpr unsigned OPT_UID = 1u << 0;
constexpr unsigned OPT_GID = 1u << 1;
constexpr unsigned OPT_MODE = 1u << 2;
constexpr unsigned OPT_ERR = 1u << 3;

// opts records which fields the text named, so that a remount leaves the other attributes of the
// root inode alone.
struct debugfs_mount_opts {
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    unsigned opts;
};

// Allocated zeroed in debug_fill_super, reached through s_fs_info and freed by debugfs_kill_sb.
struct debugfs_fs_info {
    debugfs_mount_opts mount_opts;
};

int debugfs_setattr(mnt_idmap* idmap, dentry* d, iattr* ia) { return simple_setattr(idmap, d, ia); }

const inode_operations debugfs_file_inode_operations = {.setattr = debugfs_setattr};
// simple_lookup answers a name that is not cached with a negative dentry, as nothing lies behind
// the cache to read from.
const inode_operations debugfs_dir_inode_operations = {.lookup = simple_lookup, .setattr = debugfs_setattr};
const inode_operations debugfs_symlink_inode_operations = {.get_link = simple_get_link, .setattr = debugfs_setattr};

// Splits the option text at ","; uid and gid map through the caller's user
// namespace, mode is octal. Unknown options are ignored.
int debugfs_parse_options(char* data, debugfs_mount_opts* opts)
{
    // The mode starts from the default at each parse, while uid and gid are not reset: they hold
    // the zeroes of kzalloc at mount and the earlier values at remount.
    opts->mode = DEBUGFS_DEFAULT_MODE;
    opts->opts = 0;
    while (data) {
        char* p = data;
        // The text is cut up in place. "uid=5,,mode=750" gives "uid=5", an empty item that is
        // skipped, and "mode=750", stored as 0750. With null data the loop does not run at all.
        char* comma = strchr(data, ',');
        if (comma) {
            *comma = '\0';
            data = comma + 1;
        } else {
            data = nullptr;
        }
        if (!*p)
            continue;
        unsigned int v;
        if (!strncmp(p, "uid=", 4)) {
            if (kstrtouint(p + 4, 10, &v))
                return -EINVAL;
            // An id without a mapping in the caller's namespace comes back invalid and is refused,
            // so the root never gets an unmapped owner.
            kuid_t uid = make_kuid(current_user_ns(), v);
            if (!uid_valid(uid))
                return -EINVAL;
            opts->uid = uid;
            opts->opts |= OPT_UID;
        } else if (!strncmp(p, "gid=", 4)) {
            if (kstrtouint(p + 4, 10, &v))
                return -EINVAL;
            kgid_t gid = make_kgid(current_user_ns(), v);
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = gid;
            opts->opts |= OPT_GID;
        } else if (!strncmp(p, "mode=", 5)) {
            if (kstrtouint(p + 5, 8, &v))
                return -EINVAL;
            // Keeps the permission, set-id and sticky bits only, so the option cannot alter the
            // file type in i_mode: "mode=100755" is cut to 0755.
            opts->mode = umode_t(v & umode_t(07777));
            opts->opts |= OPT_MODE;
        } else {
            opts->opts |= OPT_ERR;
        }
    }
    return 0;
}

// Writes the options to the root inode, the one inode they govern. A fresh mount sets all three
// attributes; a remount with just "gid=7" changes i_gid and keeps a mode or owner set since by
// chmod or chown.
void debugfs_apply_options(superblock* sb, bool remount)
{
    auto* fsi = static_cast<debugfs_fs_info*>(sb->s_fs_info);
    inode* ino = d_inode(sb->s_root);
    const debugfs_mount_opts& o = fsi->mount_opts;
    if (!remount || (o.opts & OPT_MODE)) {
        // The old bits must go before the new ones are or-ed in: 0700 laid over 0755 would
        // otherwise stay 0755. The type bits outside 07777 survive.
        ino->i_mode &= ~umode_t(07777);
        ino->i_mode |= o.mode;
    }
    if (!remount || (o.opts & OPT_UID))
        ino->i_uid = o.uid;
    if (!remount || (o.opts & OPT_GID))
        ino->i_gid = o.gid;
}

int debugfs_remount(superblock* sb, int*, char* data)
{
    auto* fsi = static_cast<debugfs_fs_info*>(sb->s_fs_info);
    sync_filesystem(sb);
    int err = debugfs_parse_options(data, &fsi->mount_opts);
    if (err)
        return err;
    debugfs_apply_options(sb, true);
    return 0;
}

// Prints only what differs from the defaults, in the syntax debugfs_parse_options reads, with ids
// as the initial user namespace sees them.
int debugfs_show_options(seq_file* m, dentry* root)
{
    auto* fsi = static_cast<debugfs_fs_info*>(root->d_sb->s_fs_info);
    const debugfs_mount_opts& o = fsi->mount_opts;
    if (o.uid != GLOBAL_ROOT_UID)
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, o.uid));
    if (o.gid != GLOBAL_ROOT_GID)
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, o.gid));
    if (o.mode != DEBUGFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", unsigned(o.mode));
    return 0;
}

// A symlink's text belongs to its inode once debugfs_create_symlink has stored it in i_link, so it
// is freed along with it. Inodes of other types own no such buffer.
void debugfs_free_inode(inode* ino)
{
    if (S_ISLNK(ino->i_mode))
        kfree(ino->i_link);
    free_inode_nonrcu(ino);
}

const superblock_operations debugfs_super_operations = {
    .free_inode = debugfs_free_inode,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

// Operations structures are aligned, which leaves bit 0 of their address free for the tag. Null
// counts as untagged, hence the separate null tests before a record is used.
bool is_tagged(const void* w) { return uintptr_t(w) & DEBUGFS_FSDATA_IS_REAL_FOPS_BIT; }

// Runs when the dentry itself is freed. A tagged word points to the owner's operations, which are
// not debugfs's to free; an untagged one is a record from debugfs_file_get or
// debugfs_create_automount.
void debugfs_release_dentry(dentry* d)
{
    void* fsd = d->d_fsdata;
    if (fsd && !is_tagged(fsd))
        kfree(fsd);
}

// Relies on d_fsdata being a plain record, which holds for entries made by
// debugfs_create_automount. The callback gets the data given at creation, kept in i_private.
vfsmount* debugfs_automount(path* p)
{
    auto* fsd = static_cast<debugfs_fsdata*>(p->dentry->d_fsdata);
    return fsd->automount(p->dentry, d_inode(p->dentry)->i_private);
}

// always_delete_dentry frees a dentry as soon as its last reference goes, so failed look-ups leave
// nothing cached. Live entries stay because the reference from their creation is kept.
const dentry_operations debugfs_dops = {
    .d_delete = always_delete_dentry,
    .d_release = debugfs_release_dentry,
    .d_automount = debugfs_automount,
};

int debug_fill_super(superblock* sb, void* data, int)
{
    static const tree_descr debug_files[] = {{""}};
    auto* fsi = static_cast<debugfs_fs_info*>(kzalloc(sizeof(debugfs_fs_info), GFP_KERNEL));
    sb->s_fs_info = fsi;
    if (!fsi)
        return -ENOMEM;
    int err = debugfs_parse_options(static_cast<char*>(data), &fsi->mount_opts);
    if (!err)
        err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
    // The superblock is still torn down through debugfs_kill_sb after a failed fill, so the
    // pointer is cleared to keep the record from being freed twice.
    if (err) {
        kfree(fsi);
        sb->s_fs_info = nullptr;
        return err;
    }
    // Has to follow simple_fill_super, which installs superblock operations of its own.
    sb->s_op = &debugfs_super_operations;
    sb->s_d_op = &debugfs_dops;
    // Needs the root inode that simple_fill_super has just made.
    debugfs_apply_options(sb, false);
    return 0;
}

dentry* debug_mount(fs_type* type, int flags, const char*, void* data)
{
    if (!(debugfs_allow & DEBUGFS_ALLOW_API))
        return ERR_PTR<dentry>(-EPERM);
    // One superblock serves all mounts, so entries made through the internal mount appear in the
    // users' mounts too.
    return mount_single(type, flags, data, debug_fill_super);
}

// The options are freed last, since the superblock is still in use while kill_litter_super drops
// the remaining dentries and shuts it down.
void debugfs_kill_sb(superblock* sb)
{
    void* fsi = sb->s_fs_info;
    kill_litter_super(sb);
    kfree(fsi);
}

fs_type debug_fs_type = {
    .name = "debugfs",
    .mount = debug_mount,
    .kill_sb = debugfs_kill_sb,
};

// The negative dentry for name in parent, with the parent locked and the
// internal mount pinned; or an error pointer with neither held.
dentry* start_creating(const char* name, dentry* parent)
{
    if (!(debugfs_allow & DEBUGFS_ALLOW_API))
        return ERR_PTR<dentry>(-EPERM);
    if (!debugfs_initialized())
        return ERR_PTR<dentry>(-ENOENT);
    // An error pointer from an earlier creation is handed on, so a caller can build a whole tree
    // without testing each step.
    if (IS_ERR(parent))
        return parent;
    // Each entry takes a pin of its own here; the first one creates the internal mount.
    int error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
    if (error) {
        pr_err("debugfs: Unable to pin filesystem for file '%s'\n", name);
        return ERR_PTR<dentry>(error);
    }
    // A null parent stands for the root. debugfs_mount can be followed here only because the pin
    // above has set it.
    if (!parent)
        parent = debugfs_mount->mnt_root;
    inode_lock(d_inode(parent));
    dentry* d;
    // A caller may still hold the dentry of a directory that has been removed. The test is made
    // under the lock, so no entry is added below a dead directory.
    if (IS_DEADDIR(d_inode(parent)))
        d = ERR_PTR<dentry>(-ENOENT);
    else
        d = lookup_one_len(name, parent, int(strlen(name)));
    if (!IS_ERR(d) && d_really_is_positive(d)) {
        if (d_is_dir(d))
            pr_err("debugfs: Directory '%s' with parent '%s' already present!\n", name,
                   reinterpret_cast<const char*>(parent->d_name.name));
        else
            pr_err("debugfs: File '%s' in directory '%s' already present!\n", name,
                   reinterpret_cast<const char*>(parent->d_name.name));
        // Gives back the look-up's reference; the entry already there is left as it was.
        dput(d);
        d = ERR_PTR<dentry>(-EEXIST);
    }
    if (IS_ERR(d)) {
        inode_unlock(d_inode(parent));
        simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    }
    return d;
}

// Undoes start_creating. The unlock comes before dput because d_parent is reached through the
// reference dput gives up. The result is -ENOMEM whatever went wrong, so callers with another
// error return that themselves.
dentry* failed_creating(dentry* d)
{
    inode_unlock(d_inode(d->d_parent));
    dput(d);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    return ERR_PTR<dentry>(-ENOMEM);
}

// Gives back only the parent's lock. The look-up's reference and the pin stay with the new entry
// and hold it in memory until it is removed.
dentry* end_creating(dentry* d)
{
    inode_unlock(d_inode(d->d_parent));
    return d;
}

// The caller must set the mode and operations before d_instantiate makes the inode reachable.
inode* debugfs_get_inode(superblock* sb)
{
    inode* ino = new_inode(sb);
    if (ino) {
        ino->i_ino = get_next_ino();
        simple_inode_init_ts(ino);
    }
    return ino;
}

dentry* __debugfs_create_file(const char* name, umode_t mode, dentry* parent, void* data,
                              const file_operations* proxy_fops, const file_operations* real_fops)
{
    // A mode without a type, such as 0644, becomes a regular file, 0100644. Any other type stops
    // at the BUG_ON, as directories and symlinks have their own calls.
    if (!(mode & S_IFMT))
        mode |= S_IFREG;
    BUG_ON(!S_ISREG(mode));
    dentry* d = start_creating(name, parent);
    if (IS_ERR(d))
        return d;
    if (!(debugfs_allow & DEBUGFS_ALLOW_API)) {
        failed_creating(d);
        return ERR_PTR<dentry>(-EPERM);
    }
    inode* ino = debugfs_get_inode(d->d_sb);
    if (!ino) {
        pr_err("debugfs: out of free dentries, can not create file '%s'\n", name);
        return failed_creating(d);
    }
    ino->i_mode = mode;
    ino->i_private = data;
    ino->i_op = &debugfs_file_inode_operations;
    ino->i_fop = proxy_fops;
    // Stored before d_instantiate, since debugfs_file_get expects the word in any file that can be
    // opened. Null operations still give a non-null word, the bare tag.
    d->d_fsdata = reinterpret_cast<void*>(uintptr_t(real_fops) | DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
    d_instantiate(d, ino);
    fsnotify_create(d_inode(d->d_parent), d);
    return end_creating(d);
}

// The step of a removal for each entry once it is unlinked: wait until the
// operations running in a used file have finished, then drop its pin.
void remove_one(dentry* d)
{
    // Only regular files count their users. An automount point has a record too, but its
    // active_users is 0 and must not be decremented.
    if (d_is_reg(d)) {
        void* w = d->d_fsdata;
        if (w && !is_tagged(w)) {
            auto* fsd = static_cast<debugfs_fsdata*>(w);
            // Drops the file's own share. With two operations running the count goes from 3 to 2
            // and this waits until the second debugfs_file_put brings it to 0; with none running
            // it is 0 at once. An operation that holds a use of the file must therefore not remove
            // it, or it would wait for itself.
            if (!atomic_dec_and_test(&fsd->active_users))
                wait_for_completion(&fsd->active_users_drained);
        }
    }
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

// Other words leave the built-in setting as it is. Early parameters are parsed before the
// initcalls, so debugfs_init sees the choice.
__init int debugfs_kernel(char* str)
{
    if (str) {
        if (!strcmp(str, "on"))
            debugfs_allow = DEBUGFS_ALLOW_API | DEBUGFS_ALLOW_MOUNT;
        else if (!strcmp(str, "no-mount"))
            debugfs_allow = DEBUGFS_ALLOW_API;
        else if (!strcmp(str, "off"))
            debugfs_allow = 0;
    }
    return 0;
}
early_param("debugfs", debugfs_kernel);

}  // namespace

// data is kept in i_private for the owner's operations. With null fops the file gets the no-op
// operations. The caller does not dput the result but ends it with debugfs_remove.
dentry* debugfs_create_file(const char* name, umode_t mode, dentry* parent, void* data,
                            const file_operations* fops)
{
    return __debugfs_create_file(name, mode, parent, data,
                                 fops ? &debugfs_full_proxy_file_operations : &debugfs_noop_file_operations, fops);
}

// Differs from debugfs_create_file only in the proxy placed on the inode: the open proxy instead
// of the full one.
dentry* debugfs_create_file_unsafe(const char* name, umode_t mode, dentry* parent, void* data,
                                   const file_operations* fops)
{
    return __debugfs_create_file(name, mode, parent, data,
                                 fops ? &debugfs_open_proxy_file_operations : &debugfs_noop_file_operations, fops);
}

dentry* debugfs_create_file_size(const char* name, umode_t mode, dentry* parent, void* data,
                                 const file_operations* fops, loff_t file_size)
{
    dentry* d = debugfs_create_file(name, mode, parent, data, fops);
    // An error pointer has no inode to size and goes back as it came.
    if (!IS_ERR(d))
        d_inode(d)->i_size = file_size;
    return d;
}

// The result can serve as parent for further entries; if it is an error pointer, their creation
// fails with the same error.
dentry* debugfs_create_dir(const char* name, dentry* parent)
{
    dentry* d = start_creating(name, parent);
    if (IS_ERR(d))
        return d;
    if (!(debugfs_allow & DEBUGFS_ALLOW_API)) {
        failed_creating(d);
        return ERR_PTR<dentry>(-EPERM);
    }
    inode* ino = debugfs_get_inode(d->d_sb);
    if (!ino) {
        pr_err("debugfs: out of free dentries, can not create directory '%s'\n", name);
        return failed_creating(d);
    }
    ino->i_mode = S_IFDIR | 0755;
    ino->i_op = &debugfs_dir_inode_operations;
    ino->i_fop = &simple_dir_operations;
    inc_nlink(ino);  // "." as well as the name
    d_instantiate(d, ino);
    // The ".." of the new directory counts as a link to its parent.
    inc_nlink(d_inode(d->d_parent));
    fsnotify_create(d_inode(d->d_parent), d);
    return end_creating(d);
}

dentry* debugfs_create_automount(const char* name, dentry* parent, debugfs_automount_t f, void* data)
{
    // Allocated before anything is locked or pinned, so a failure here needs no undoing. Until
    // d_fsdata takes the record over, each early return must free it; afterwards
    // debugfs_release_dentry does.
    auto* fsd = static_cast<debugfs_fsdata*>(kzalloc(sizeof(debugfs_fsdata), GFP_KERNEL));
    if (!fsd)
        return ERR_PTR<dentry>(-ENOMEM);
    fsd->automount = f;
    dentry* d = start_creating(name, parent);
    if (IS_ERR(d)) {
        kfree(fsd);
        return d;
    }
    if (!(debugfs_allow & DEBUGFS_ALLOW_API)) {
        failed_creating(d);
        kfree(fsd);
        return ERR_PTR<dentry>(-EPERM);
    }
    inode* ino = debugfs_get_inode(d->d_sb);
    if (!ino) {
        pr_err("debugfs: out of free dentries, can not create automount '%s'\n", name);
        kfree(fsd);
        return failed_creating(d);
    }
    make_empty_dir_inode(ino);
    // The path walk goes by this flag when it decides to call debugfs_automount.
    ino->i_flags |= S_AUTOMOUNT;
    ino->i_private = data;
    d->d_fsdata = fsd;
    // make_empty_dir_inode gave it a directory's two links already.
    d_instantiate(d, ino);
    inc_nlink(d_inode(d->d_parent));
    fsnotify_create(d_inode(d->d_parent), d);
    return end_creating(d);
}

dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target)
{
    // The copy lets the caller reuse target at once. It has to be freed by hand on the error paths
    // until i_link takes it.
    char* link = kstrdup(target, GFP_KERNEL);
    if (!link)
        return ERR_PTR<dentry>(-ENOMEM);
    dentry* d = start_creating(name, parent);
    if (IS_ERR(d)) {
        kfree(link);
        return d;
    }
    inode* ino = debugfs_get_inode(d->d_sb);
    if (!ino) {
        pr_err("debugfs: out of free dentries, can not create symlink '%s'\n", name);
        kfree(link);
        return failed_creating(d);
    }
    ino->i_mode = S_IFLNK | 0777;
    ino->i_op = &debugfs_symlink_inode_operations;
    ino->i_link = link;
    d_instantiate(d, ino);
    fsnotify_create(d_inode(d->d_parent), d);
    return end_creating(d);
}

// Returns a dentry whose reference the caller must dput, or null; a missing name, bad arguments
// and a failed look-up all look the same. Call it without the parent's lock, which the look-up may
// take.
dentry* debugfs_lookup(const char* name, dentry* parent)
{
    if (!debugfs_initialized() || IS_ERR_OR_NULL(name) || IS_ERR(parent))
        return nullptr;
    if (!parent) {
        if (!debugfs_mount)
            return nullptr;
        parent = debugfs_mount->mnt_root;
    }
    dentry* d = lookup_positive_unlocked(name, parent, int(strlen(name)));
    return IS_ERR(d) ? nullptr : d;
}

void debugfs_remove(dentry* d)
{
    if (IS_ERR_OR_NULL(d))
        return;
    // This extra pin holds the mount through the walk: remove_one drops the pin of each entry, and
    // the last of those could otherwise unmount the file system in the middle of it.
    simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
    // Takes the whole subtree, so removing a directory removes its contents too, and gives up the
    // reference each entry kept from its creation.
    simple_recursive_removal(d, remove_one);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}

void debugfs_lookup_and_remove(const char* name, dentry* parent)
{
    dentry* d = debugfs_lookup(name, parent);
    if (!d)
        return;
    debugfs_remove(d);
    // Returns the reference from debugfs_lookup, which is separate from the one the removal gives
    // up.
    dput(d);
}

// Returns old_dentry itself on success, a null or error old_dentry unchanged, and otherwise an
// error pointer. An existing target is never replaced: it gives -EINVAL.
dentry* debugfs_rename(dentry* old_dir, dentry* old_dentry, dentry* new_dir, const char* new_name)
{
    if (IS_ERR(old_dir))
        return old_dir;
    if (IS_ERR(new_dir))
        return new_dir;
    if (IS_ERR_OR_NULL(old_dentry))
        return old_dentry;
    // If one directory lies below the other, trap is the entry on the way down to the lower one.
    // Moving it would put a directory inside itself, so the tests below refuse it.
    dentry* trap = lock_rename(new_dir, old_dir);
    dentry* error = ERR_PTR<dentry>(-EINVAL);
    dentry* d = nullptr;
    name_snapshot old_name;
    if (d_really_is_negative(old_dir) || d_really_is_negative(new_dir))
        goto out;
    if (d_really_is_negative(old_dentry) || old_dentry == trap || d_mountpoint(old_dentry))
        goto out;
    d = lookup_one_len(new_name, new_dir, int(strlen(new_name)));
    if (IS_ERR(d)) {
        error = d;
        // Cleared so that the exit path does not dput an error pointer.
        d = nullptr;
        goto out;
    }
    if (d == trap || d_really_is_positive(d))
        goto out;
    // The old name is kept for the report of the move.
    take_dentry_name_snapshot(&old_name, old_dentry);
    if (int err = simple_rename(&nop_mnt_idmap, d_inode(old_dir), old_dentry, d_inode(new_dir), d, 0)) {
        release_dentry_name_snapshot(&old_name);
        error = ERR_PTR<dentry>(err);
        goto out;
    }
    // The same dentry takes the new name and parent, so pointers to it stay good.
    d_move(old_dentry, d);
    fsnotify_move(d_inode(old_dir), d_inode(new_dir), &old_name.name, d_is_dir(old_dentry), nullptr, old_dentry);
    release_dentry_name_snapshot(&old_name);
    unlock_rename(new_dir, old_dir);
    dput(d);
    return old_dentry;
out:
    if (d)
        dput(d);
    unlock_rename(new_dir, old_dir);
    return error;
}

bool debugfs_initialized() { return debugfs_registered; }

// After 0 the caller may run the owner's operations until debugfs_file_put. After an error no use
// is held and debugfs_file_put must not be called.
int debugfs_file_get(dentry* d)
{
    if (WARN_ON(!d_is_reg(d)))
        return -EINVAL;
    // Acquire order makes the fields of a record published by another thread visible together with
    // its pointer.
    void* w = smp_load_acquire(&d->d_fsdata);
    debugfs_fsdata* fsd;
    if (is_tagged(w)) {
        fsd = static_cast<debugfs_fsdata*>(kzalloc(sizeof(debugfs_fsdata), GFP_KERNEL));
        if (!fsd)
            return -ENOMEM;
        fsd->real_fops =
            reinterpret_cast<const file_operations*>(uintptr_t(w) & ~DEBUGFS_FSDATA_IS_REAL_FOPS_BIT);
        // This one is the file's own share: users alone cannot bring the count to 0 before a
        // removal gives it up.
        atomic_set(&fsd->active_users, 1);
        init_completion(&fsd->active_users_drained);
        void* expected = w;
        // Several first users may race here. One exchange wins; a loser frees its own record and
        // goes on with the winner's, which try_cmpxchg leaves in expected.
        if (!try_cmpxchg(&d->d_fsdata, &expected, static_cast<void*>(fsd))) {
            kfree(fsd);
            fsd = static_cast<debugfs_fsdata*>(expected);
        }
    } else {
        fsd = static_cast<debugfs_fsdata*>(w);
    }
    // Once unlinked, the file takes no new users.
    if (d_unhashed(d) && !IS_ROOT(d))
        return -EIO;
    // A count of 0 means that a removal has dropped the file's share and the last user has left.
    // It must not rise again, as the remover no longer waits.
    if (!atomic_inc_not_zero(&fsd->active_users))
        return -EIO;
    return 0;
}

// The count reaches 0 here only if remove_one has already dropped the file's share, so it is the
// last user out who wakes the removal.
void debugfs_file_put(dentry* d)
{
    auto* fsd = static_cast<debugfs_fsdata*>(smp_load_acquire(&d->d_fsdata));
    if (atomic_dec_and_test(&fsd->active_users))
        complete(&fsd->active_users_drained);
}

// Meant for use between debugfs_file_get and debugfs_file_put. Before the first use there is no
// record yet, only the tagged word, and the answer is null with a warning.
const file_operations* debugfs_real_fops(const file* f)
{
    void* w = f->f_path.dentry->d_fsdata;
    if (is_tagged(w)) {
        WARN_ON(1);
        return nullptr;
    }
    return static_cast<debugfs_fsdata*>(w)->real_fops;
}

int debugfs_init()
{
    if (!(debugfs_allow & DEBUGFS_ALLOW_MOUNT))
        return -EPERM;
    // The mount point /sys/kernel/debug; /sys/kernel is made on first need,
    // as this initcall may run before its own.
    bool have_kernel = !ksysfs_init();
    // Without /sys/kernel only the mount point is lost; the type is still registered, and the
    // internal mount needs no directory.
    if (have_kernel)
        sysfs_create_mount_point(kernel_kobj, "debug");
    int ret = register_filesystem(&debug_fs_type);
    if (ret) {
        if (have_kernel)
            sysfs_remove_mount_point(kernel_kobj, "debug");
        return ret;
    }
    debugfs_registered = true;
    return 0;
}
// Core initcalls run early, so entries can be made by the later initcalls of other code.
core_initcall(debugfs_init);

EXPORT_SYMBOL(debugfs_create_automount);
EXPORT_SYMBOL_GPL(debugfs_create_dir);
EXPORT_SYMBOL_GPL(debugfs_create_file);
EXPORT_SYMBOL_GPL(debugfs_create_file_size);
EXPORT_SYMBOL_GPL(debugfs_create_file_unsafe);
EXPORT_SYMBOL_GPL(debugfs_create_symlink);
EXPORT_SYMBOL_GPL(debugfs_file_get);
EXPORT_SYMBOL_GPL(debugfs_file_put);
EXPORT_SYMBOL_GPL(debugfs_initialized);
EXPORT_SYMBOL_GPL(debugfs_lookup);
EXPORT_SYMBOL_GPL(debugfs_lookup_and_remove);
EXPORT_SYMBOL_GPL(debugfs_real_fops);
EXPORT_SYMBOL_GPL(debugfs_remove);
EXPORT_SYMBOL_GPL(debugfs_rename);

}  // namespace orvek
