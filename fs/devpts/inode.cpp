// devpts: instances with their options and limits, the ptmx node, the slave
// nodes the pseudo-terminal driver makes and removes, and the look-up of the
// instance behind an opened ptmx.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/devpts_fs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fsnotify_backend.h>
#include <orvek/fs_context.h>
#include <orvek/init.h>
#include <orvek/kdev_t.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/libfs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/nsproxy.h>
#include <orvek/path.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/uidgid.h>

#include "../internal.h"
#include "internal.h"

namespace orvek {

// Gives each mount its own set of pseudo-terminal indexes and slave nodes. A caller gets the
// instance of an opened ptmx from devpts_acquire, which holds its superblock, then an index from
// devpts_new_index and a node from devpts_pty_new; devpts_pty_kill, devpts_kill_index and
// devpts_release undo these in turn. The limits and the count of ptys here span all instances,
// while the mount options and the index allocator belong to one.
int pty_limit = NR_UNIX98_PTY_DEFAULT;
int pty_reserve = NR_UNIX98_PTY_RESERVE;
// Indexes now handed out over all instances: raised by devpts_new_index, lowered by
// devpts_kill_index.
atomic_t pty_count;

namespace {

constexpr int PARSE_MOUNT = 0;
constexpr int PARSE_REMOUNT = 1;

constinit int pty_limit_min = 0;
// Upper bound for both "max" and "reserve"; proc_dointvec_minmax refuses values outside 0 to
// INT_MAX.
constinit int pty_limit_max = INT_MAX;
constinit int pty_reserve_min = 0;

// Appears under kernel/pty. A new limit counts from the next devpts_new_index and closes no open
// pty; "nr" is the live count and read-only.
ctl_table pty_table[] = {
    {
        .procname = "max",
        .data = &pty_limit,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &pty_limit_min,
        .extra2 = &pty_limit_max,
    },
    {
        .procname = "reserve",
        .data = &pty_reserve,
        .maxlen = sizeof(int),
        .mode = 0644,
        .proc_handler = proc_dointvec_minmax,
        .extra1 = &pty_reserve_min,
        .extra2 = &pty_limit_max,
    },
    {
        .procname = "nr",
        .data = &pty_count.counter,
        .maxlen = sizeof(int),
        .mode = 0444,
        .proc_handler = proc_dointvec,
    },
};

// s_fs_info has this type only on devpts superblocks, so check s_magic first when the superblock
// comes from a path.
pts_fs_info* DEVPTS_SB(superblock* sb) { return static_cast<pts_fs_info*>(sb->s_fs_info); }

// Lets the callers skip building an event when nothing on the superblock is watched.
bool sb_watched(const superblock* sb) { return atomic_read(&sb->s_fsnotify_connectors) != 0; }

// Leaves reserve alone, as it is settled at mount and has to outlast a remount.
void reset_mount_opts(pts_mount_opts* opts)
{
    opts->setuid = 0;
    opts->setgid = 0;
    opts->uid = GLOBAL_ROOT_UID;
    opts->gid = GLOBAL_ROOT_GID;
    opts->mode = DEVPTS_DEFAULT_MODE;
    opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    opts->max = NR_UNIX98_PTY_MAX;
}

// Parses one "name=value" item whose value is a number in base into *v:
// false when the item has another name.
bool number_option(const char* item, const char* name, unsigned base, unsigned* v, int* err)
{
    // Compares from the start of the item, so "ptmxmode=666" does not pass for "mode=". A matching
    // name with a bad number returns true with the error set, so test that before using the value.
    size_t n = strlen(name);
    if (strncmp(item, name, n))
        return false;
    *err = kstrtouint(item + n, base, v) ? -EINVAL : 0;
    return true;
}

// Options in data (may be null), separated by ",". Omitted ones return to
// their defaults; at mount the instance also learns whether it may use the
// reserved ptys.
int parse_mount_options(char* data, int op, pts_mount_opts* opts)
{
    // Since all is reset first, a remount with "mode=600" after a mount with "mode=620,gid=5"
    // leaves mode 0600 and no gid.
    reset_mount_opts(opts);
    // Taken from the mount namespace of the mounting task; a remount from another namespace does
    // not change it.
    if (op == PARSE_MOUNT)
        opts->reserve = current->nsproxy->mnt_ns == init_task.nsproxy->mnt_ns;

    while (data) {
        char* item = data;
        char* comma = strchr(data, ',');
        if (comma) {
            *comma = '\0';
            data = comma + 1;
        } else {
            data = nullptr;
        }
        if (!*item)
            continue;
        unsigned v = 0;
        int err = 0;
        if (number_option(item, "uid=", 10, &v, &err)) {
            if (err)
                return err;
            kuid_t uid = make_kuid(current_user_ns(), v);
            if (!uid_valid(uid))
                return -EINVAL;
            opts->uid = uid;
            // The flag matters apart from the value: "uid=0" gives new slaves to root, while
            // without uid they go to the fsuid of the task that makes them.
            opts->setuid = 1;
        } else if (number_option(item, "gid=", 10, &v, &err)) {
            if (err)
                return err;
            kgid_t gid = make_kgid(current_user_ns(), v);
            if (!gid_valid(gid))
                return -EINVAL;
            opts->gid = gid;
            opts->setgid = 1;
        } else if (number_option(item, "mode=", 8, &v, &err)) {
            if (err)
                return err;
            opts->mode = umode_t(v & 07777u);
        } else if (number_option(item, "ptmxmode=", 8, &v, &err)) {
            if (err)
                return err;
            opts->ptmxmode = umode_t(v & 07777u);
        } else if (!strcmp(item, "newinstance")) {
            // Every mount is a new instance.
        } else if (!strncmp(item, "max=", 4)) {
            int max;
            // Parsed as signed, so "-1" is read and then refused. 0 is accepted and means that the
            // instance hands out no ptys.
            if (kstrtoint(item + 4, 10, &max) || max < 0 || max > NR_UNIX98_PTY_MAX)
                return -EINVAL;
            opts->max = max;
        } else {
            pr_err("devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

// The whole mode is replaced, so the character device type has to be put back with it. Slave nodes
// that already exist keep the mode they were made with.
void update_ptmx_mode(pts_fs_info* fsi)
{
    if (fsi->ptmx_dentry) {
        inode* ino = d_inode(fsi->ptmx_dentry);
        ino->i_mode = umode_t(S_IFCHR | fsi->mount_opts.ptmxmode);
    }
}

// A remount whose options do not parse changes nothing: the instance keeps
// its options and its ptmx node its mode.
int devpts_remount(superblock* sb, int*, char* data)
{
    pts_fs_info* fsi = DEVPTS_SB(sb);
    // A working copy, stored only after the parse succeeds; it also carries reserve over.
    pts_mount_opts opts = fsi->mount_opts;
    int err = parse_mount_options(data, PARSE_REMOUNT, &opts);
    if (err)
        return err;
    fsi->mount_opts = opts;
    update_ptmx_mode(fsi);
    return 0;
}

int devpts_show_options(seq_file* m, dentry* root)
{
    const pts_mount_opts& opts = DEVPTS_SB(root->d_sb)->mount_opts;
    // Goes by the flag, so an explicit "uid=0" is shown although it equals the default.
    if (opts.setuid)
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts.uid));
    if (opts.setgid)
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts.gid));
    seq_printf(m, ",mode=%03o", unsigned(opts.mode));
    seq_printf(m, ",ptmxmode=%03o", unsigned(opts.ptmxmode));
    if (opts.max < NR_UNIX98_PTY_MAX)
        seq_printf(m, ",max=%d", opts.max);
    return 0;
}

const superblock_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

// Needs s_root and the parsed options. An instance that has its ptmx is left as it is, and a
// failure leaves ptmx_dentry null with nothing allocated.
int mknod_ptmx(superblock* sb)
{
    dentry* root = sb->s_root;
    pts_fs_info* fsi = DEVPTS_SB(sb);
    inode_lock(d_inode(root));
    int rc = 0;
    if (!fsi->ptmx_dentry) {
        dentry* d = d_alloc_name(root, "ptmx");
        if (!d) {
            pr_err("devpts: Unable to alloc dentry for ptmx node\n");
            rc = -ENOMEM;
        } else {
            inode* ino = new_inode(sb);
            if (!ino) {
                pr_err("devpts: Unable to alloc inode for ptmx node\n");
                dput(d);
                rc = -ENOMEM;
            } else {
                // Inode numbers are fixed: 1 for the root, 2 for ptmx and index + 3 for the
                // slaves, so index 0 has inode 3.
                ino->i_ino = 2;
                simple_inode_init_ts(ino);
                init_special_inode(ino, umode_t(S_IFCHR | fsi->mount_opts.ptmxmode), PTMX_DEV);
                ino->i_uid = current_fsuid();
                ino->i_gid = current_fsgid();
                d_add(d, ino);
                // The reference from d_alloc_name is kept, which holds the node in memory until
                // kill_litter_super drops it.
                fsi->ptmx_dentry = d;
            }
        }
    }
    inode_unlock(d_inode(root));
    return rc;
}

int devpts_fill_super(superblock* sb, void* data, int)
{
    // Device nodes work here even in mounts made inside user namespaces.
    sb->s_iflags &= ~SB_I_NODEV;
    sb->s_blocksize = 1024;
    sb->s_blocksize_bits = 10;
    sb->s_magic = DEVPTS_SUPER_MAGIC;
    sb->s_op = &devpts_sops;
    sb->s_d_op = &simple_dentry_operations;
    sb->s_time_gran = 1;

    auto* fsi = static_cast<pts_fs_info*>(kzalloc(sizeof(pts_fs_info), GFP_KERNEL));
    if (!fsi)
        return -ENOMEM;
    ida_init(&fsi->allocated_ptys);
    fsi->mount_opts.mode = DEVPTS_DEFAULT_MODE;
    fsi->mount_opts.ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
    fsi->sb = sb;
    // From here on devpts_kill_sb frees the record, as it also runs after a failed fill; the error
    // returns below must not.
    sb->s_fs_info = fsi;

    int err = parse_mount_options(static_cast<char*>(data), PARSE_MOUNT, &fsi->mount_opts);
    if (err)
        return err;

    inode* ino = new_inode(sb);
    if (!ino)
        return -ENOMEM;
    ino->i_ino = 1;
    simple_inode_init_ts(ino);
    ino->i_mode = umode_t(S_IFDIR | 0755);
    ino->i_op = &simple_dir_inode_operations;
    ino->i_fop = &simple_dir_operations;
    set_nlink(ino, 2);
    // d_make_root drops the inode itself when it fails, so there is no iput on that path.
    sb->s_root = d_make_root(ino);
    if (!sb->s_root) {
        pr_err("devpts: get root dentry failed\n");
        return -ENOMEM;
    }
    err = mknod_ptmx(sb);
    if (err) {
        // s_root is cleared after the put so that the teardown does not touch the released root.
        dput(sb->s_root);
        sb->s_root = nullptr;
    }
    return err;
}

dentry* devpts_mount(fs_type* type, int flags, const char*, void* data)
{
    // mount_nodev makes a new superblock each time, so indexes in each mount start from 0 on their
    // own.
    return mount_nodev(type, flags, data, devpts_fill_super);
}

void devpts_kill_sb(superblock* sb)
{
    pts_fs_info* fsi = DEVPTS_SB(sb);
    // Null if the mount failed before the record was attached; there is then no allocator to
    // destroy, and kfree accepts null.
    if (fsi)
        ida_destroy(&fsi->allocated_ptys);
    kfree(fsi);
    sb->s_fs_info = nullptr;
    kill_litter_super(sb);
}

fs_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FS_USERNS_MOUNT,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
};

// Moves a ptmx path to the root of the devpts instance mounted on "pts"
// beside it: 0, or -ENODEV (or the look-up's error). The path's references
// follow it either way.
int devpts_ptmx_path(path* p)
{
    int err = path_pts(p);
    if (err)
        return err;
    superblock* sb = p->mnt->mnt_sb;
    // The magic alone is not enough: a directory bind-mounted from inside a devpts has it too.
    // "pts" must be the root of its mount.
    if (sb->s_magic != DEVPTS_SUPER_MAGIC || p->mnt->mnt_root != p->dentry)
        return -ENODEV;
    return 0;
}

}  // namespace

// Returns a mount showing fsi, with a reference the caller must mntput, or an error pointer.
vfsmount* devpts_mntget(file* filp, pts_fs_info* fsi)
{
    path p = filp->f_path;
    // The walk swaps the references in p as it moves, so it needs its own; those of filp stay
    // untouched.
    path_get(&p);
    // A ptmx bind-mounted onto itself: look from the mount it sits on.
    while (p.mnt->mnt_root == p.dentry)
        if (follow_up(&p) == 0)
            break;
    int err = 0;
    // A ptmx inside fsi's own mount is already in place. One elsewhere, such as /dev/ptmx, is
    // resolved through the "pts" beside it.
    if (p.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC || DEVPTS_SB(p.mnt->mnt_sb) != fsi)
        err = devpts_ptmx_path(&p);
    dput(p.dentry);
    if (err) {
        mntput(p.mnt);
        return ERR_PTR<vfsmount>(err);
    }
    // The "pts" found there may be another instance than the terminal's, so it is compared once
    // more.
    if (DEVPTS_SB(p.mnt->mnt_sb) != fsi) {
        mntput(p.mnt);
        return ERR_PTR<vfsmount>(-ENODEV);
    }
    return p.mnt;
}

pts_fs_info* devpts_acquire(file* filp)
{
    path p = filp->f_path;
    path_get(&p);
    pts_fs_info* result;
    if (p.mnt->mnt_sb->s_magic != DEVPTS_SUPER_MAGIC) {
        int err = devpts_ptmx_path(&p);
        if (err) {
            path_put(&p);
            return ERR_PTR<pts_fs_info>(err);
        }
    }
    superblock* sb = p.mnt->mnt_sb;
    // Taken while the path still holds the mount, and so the superblock. After path_put the
    // instance could already be gone. This reference keeps it alive, even once unmounted, until
    // devpts_release.
    atomic_inc(&sb->s_active);
    result = DEVPTS_SB(sb);
    path_put(&p);
    return result;
}

// May give up the last active reference and tear the instance down, so fsi must not be used
// afterwards.
void devpts_release(pts_fs_info* fsi) { deactivate_super(fsi->sb); }

int devpts_new_index(pts_fs_info* fsi)
{
    // Instances outside the initial mount namespace stop short of the
    // reserve, so that those inside it can always open ptys.
    int limit = pty_limit - (fsi->mount_opts.reserve ? 0 : pty_reserve);
    // Counts first and tests the result, so that callers racing here cannot all pass on the same
    // old value. With pty_limit 100 and pty_reserve 20, an instance without reserve is refused
    // when the count would reach 80, one with it at 100.
    if (atomic_inc_return(&pty_count) >= limit) {
        atomic_dec(&pty_count);
        return -ENOSPC;
    }
    // "max=4" allows indexes 0 to 3. For max 0 the bound max - 1 would wrap to a huge unsigned
    // number, so that case is answered without asking the allocator.
    int index = fsi->mount_opts.max > 0
                    ? ida_alloc_max(&fsi->allocated_ptys, unsigned(fsi->mount_opts.max - 1), GFP_KERNEL)
                    : -ENOSPC;
    if (index < 0)
        atomic_dec(&pty_count);
    return index;
}

// Call it after devpts_pty_kill: the index may be handed out again at once, and the old node would
// still have its name.
void devpts_kill_index(pts_fs_info* fsi, int idx)
{
    ida_free(&fsi->allocated_ptys, unsigned(idx));
    atomic_dec(&pty_count);
}

dentry* devpts_pty_new(pts_fs_info* fsi, int index, void* priv)
{
    superblock* sb = fsi->sb;
    dentry* root = sb->s_root;
    const pts_mount_opts& opts = fsi->mount_opts;
    inode* ino = new_inode(sb);
    if (!ino)
        return ERR_PTR<dentry>(-ENOMEM);
    ino->i_ino = unsigned(index) + 3;
    ino->i_uid = opts.setuid ? opts.uid : current_fsuid();
    ino->i_gid = opts.setgid ? opts.gid : current_fsgid();
    simple_inode_init_ts(ino);
    init_special_inode(ino, umode_t(S_IFCHR | opts.mode), MKDEV(UNIX98_PTY_SLAVE_MAJOR, unsigned(index)));

    // Fits any int: 11 characters for -2147483648 and the final zero.
    char name[12];
    snprintf(name, sizeof(name), "%d", index);
    dentry* d = d_alloc_name(root, name);
    if (!d) {
        // No dentry owns the inode yet, so it is released by hand.
        iput(ino);
        return ERR_PTR<dentry>(-ENOMEM);
    }
    // Set before d_add makes the name visible, so that whoever finds the node also finds priv.
    d->d_fsdata = priv;
    d_add(d, ino);
    if (sb_watched(sb))
        fsnotify(FS_CREATE, ino, FSNOTIFY_EVENT_INODE, d_inode(root), &d->d_name, nullptr, 0);
    return d;
}

// Null for a dentry of another file system, and for a slave that devpts_pty_kill has already
// cleared.
void* devpts_get_priv(dentry* d)
{
    if (d->d_sb->s_magic != DEVPTS_SUPER_MAGIC)
        return nullptr;
    return d->d_fsdata;
}

void devpts_pty_kill(dentry* d)
{
    WARN_ON_ONCE(d->d_sb->s_magic != DEVPTS_SUPER_MAGIC);
    // Cleared before the name goes: a task that still holds the dentry gets null from
    // devpts_get_priv from now on.
    d->d_fsdata = nullptr;
    inode* ino = d_inode(d);
    if (ino)
        drop_nlink(ino);
    // Unhashes the name, so new look-ups miss it, while the dentry lasts until its final reference
    // is dropped.
    d_drop(d);
    // A negative node has nothing to report.
    if (sb_watched(d->d_sb) && !WARN_ON_ONCE(!ino))
        fsnotify(FS_DELETE, ino, FSNOTIFY_EVENT_INODE, d_inode(d->d_parent), &d->d_name, nullptr, 0);
    dput(d);  // the reference taken at creation
}

int init_devpts_fs()
{
    int err = register_filesystem(&devpts_fs_type);
    // The table is registered only once the file system is; a null result is reported as -ENOMEM.
    if (!err && !register_sysctl("kernel/pty", pty_table))
        err = -ENOMEM;
    return err;
}

namespace {
int init_devpts_fs_initcall() { return init_devpts_fs(); }
}  // namespace
fs_initcall(init_devpts_fs_initcall);

EXPORT_SYMBOL(devpts_acquire);
EXPORT_SYMBOL(devpts_get_priv);
EXPORT_SYMBOL(devpts_kill_index);
EXPORT_SYMBOL(devpts_mntget);
EXPORT_SYMBOL(devpts_new_index);
EXPORT_SYMBOL(devpts_pty_kill);
EXPORT_SYMBOL(devpts_pty_new);
EXPORT_SYMBOL(devpts_release);

}  // namespace orvek
