// Ready-made get_tree steps and legacy mount helpers for file systems that
// make an anonymous superblock per mount, keep a single one, or one per
// key; the per-superblock direct-I/O completion queue; and the check that
// the caller may mount a context at all.
#include <orvek/arch/atomic.h>
#include <orvek/capability.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/mount.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

// On a new superblock the fill step runs; the context's root is a new
// reference on the superblock's root, which stays write-locked with its
// active reference for the mount code to release.
int vfs_get_super(fs_context* fc, int (*test)(superblock*, fs_context*),
                  int (*fill_super)(superblock* sb, fs_context* fc))
{
    superblock* sb = sget_fc(fc, test, set_anon_super_fc);
    if (IS_ERR(sb))
        return int(PTR_ERR(sb));
    if (!sb->s_root) {
        int err = fill_super(sb, fc);
        if (err) {
            deactivate_locked_super(sb);
            return err;
        }
        sb->s_flags |= SB_ACTIVE;
    }
    fc->root = sb->s_root ? dget(sb->s_root) : nullptr;
    return 0;
}

}  // namespace

int get_tree_nodev(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc))
{
    return vfs_get_super(fc, nullptr, fill_super);
}

int get_tree_single(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc))
{
    return vfs_get_super(fc, test_single_super, fill_super);
}

int get_tree_keyed(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc), void* key)
{
    fc->s_fs_info = key;
    return vfs_get_super(fc, test_keyed_super, fill_super);
}

dentry* mount_nodev(fs_type* type, int flags, void* data, int (*fill_super)(superblock*, void*, int))
{
    superblock* s = sget(type, nullptr, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return ERR_CAST<dentry>(s);
    int error = fill_super(s, data, (flags & SB_SILENT) ? 1 : 0);
    if (error) {
        deactivate_locked_super(s);
        return ERR_PTR<dentry>(error);
    }
    s->s_flags |= SB_ACTIVE;
    return dget(s->s_root);
}

namespace {

int reconfigure_single(superblock* s, int flags, void* data)
{
    // The option string of a later mount changes the one superblock.
    fs_context* fc = fs_context_for_reconfigure(s->s_root, unsigned(flags), unsigned(MS_RMT_MASK));
    if (IS_ERR(fc))
        return int(PTR_ERR(fc));
    int ret = parse_monolithic_mount_data(fc, data);
    if (ret >= 0)
        ret = reconfigure_super(fc);
    put_fs_context(fc);
    return ret;
}

}  // namespace

dentry* mount_single(fs_type* type, int flags, void* data, int (*fill_super)(superblock*, void*, int))
{
    superblock* s = sget(type, compare_single, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return ERR_CAST<dentry>(s);
    int error;
    if (!s->s_root) {
        error = fill_super(s, data, (flags & SB_SILENT) ? 1 : 0);
        if (!error)
            s->s_flags |= SB_ACTIVE;
    } else {
        error = reconfigure_single(s, flags, data);
    }
    if (error) {
        deactivate_locked_super(s);
        return ERR_PTR<dentry>(error);
    }
    return dget(s->s_root);
}

bool mount_capable(fs_context* fc)
{
    if (!(fc->fs_type->fs_flags & FS_USERNS_MOUNT))
        return capable(CAP_SYS_ADMIN);
    return ns_capable(fc->user_ns, CAP_SYS_ADMIN);
}

int sb_init_dio_done_wq(superblock* sb)
{
    workqueue* wq = alloc_workqueue("dio/%s", WQ_MEM_RECLAIM, 0, sb->s_id);
    if (!wq)
        return -ENOMEM;
    // Concurrent completions may race to install one; the loser's goes.
    workqueue* old = nullptr;
    if (!try_cmpxchg(&sb->s_dio_done_wq, &old, wq))
        destroy_workqueue(wq);
    return 0;
}

EXPORT_SYMBOL(get_tree_keyed);
EXPORT_SYMBOL(get_tree_nodev);
EXPORT_SYMBOL(get_tree_single);
EXPORT_SYMBOL(mount_nodev);
EXPORT_SYMBOL(mount_single);

}  // namespace orvek
