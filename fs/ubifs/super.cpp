// UBIFS start-up and exit: the inode cache, the shrinker of clean znodes,
// the compressors, the debugging directories and the file-system type.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/shrinker.h>
#include <orvek/slab.h>

#include "ubifs.h"

namespace orvek {

kmem_cache* ubifs_inode_slab;

namespace {

// The VFS part of each cached object is set up once, when the slab makes it.
void inode_slab_ctor(void* obj) { inode_init_once(&static_cast<ubifs_inode*>(obj)->vfs_inode); }

}  // namespace

// TODO(interim): mounting is not built yet: every mount of the type fails
// as a volume that cannot be opened does.
static dentry* ubifs_mount(fs_type*, int, const char*, void*) { return ERR_PTR<dentry>(-EINVAL); }
static void kill_ubifs_super(superblock* sb) { kill_anon_super(sb); }

fs_type ubifs_fs_type = {
    .name = "ubifs",
    .fs_flags = 0,
    .init_fs_context = nullptr,
    .parameters = nullptr,
    .mount = ubifs_mount,
    .kill_sb = kill_ubifs_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

int ubifs_init()
{
    ubifs_inode_slab = kmem_cache_create("ubifs_inode_slab", sizeof(ubifs_inode), 0,
                                         SLAB_RECLAIM_ACCOUNT | CACHE_MEM_SPREAD, inode_slab_ctor);
    if (!ubifs_inode_slab)
        return -ENOMEM;
    int err = register_shrinker(&ubifs_shrinker_info, "ubifs-slab");
    if (err)
        goto out_slab;
    err = ubifs_compressors_init();
    if (err)
        goto out_shrinker;
    dbg_debugfs_init();
    err = ubifs_sysfs_init();
    if (err)
        goto out_dbg;
    err = register_filesystem(&ubifs_fs_type);
    if (err) {
        pr_err("UBIFS error (pid %d): cannot register file system, error %d\n", current ? current->pid : 0, err);
        goto out_sysfs;
    }
    return 0;

out_sysfs:
    ubifs_sysfs_exit();
out_dbg:
    dbg_debugfs_exit();
    ubifs_compressors_exit();
out_shrinker:
    unregister_shrinker(&ubifs_shrinker_info);
out_slab:
    kmem_cache_destroy(ubifs_inode_slab);
    ubifs_inode_slab = nullptr;
    return err;
}
late_initcall(ubifs_init);

// Built in, this never runs; it releases what start-up made, in reverse.
void ubifs_exit()
{
    WARN_ON(!list_empty(&mounted_ubifs_list));
    WARN_ON(atomic_read(&global_clean_zn_cnt) != 0);
    dbg_debugfs_exit();
    ubifs_sysfs_exit();
    ubifs_compressors_exit();
    unregister_shrinker(&ubifs_shrinker_info);
    // Freed inodes reach the slab after a grace period.
    rcu_barrier();
    kmem_cache_destroy(ubifs_inode_slab);
    ubifs_inode_slab = nullptr;
    unregister_filesystem(&ubifs_fs_type);
}

}  // namespace orvek
