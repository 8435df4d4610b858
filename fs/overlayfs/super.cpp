// The overlay's file-system type and the release of its per-mount record.
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/mount.h>
#include <orvek/slab.h>

#include "overlayfs.h"

namespace orvek {

void ovl_free_fs(ovl_fs* ofs)
{
    if (!ofs)
        return;
    iput(ofs->workbasedir_trap);
    iput(ofs->indexdir_trap);
    iput(ofs->workdir_trap);
    dput(ofs->whiteout);
    dput(ofs->indexdir);
    dput(ofs->workdir);
    if (ofs->workdir_locked)
        ovl_inuse_unlock(ofs->workbasedir);
    dput(ofs->workbasedir);
    if (ofs->upperdir_locked)
        ovl_inuse_unlock(ovl_upper_mnt(ofs)->mnt_root);

    u32 nlayers = ofs->layers ? ofs->numlayer : 0;
    auto** mounts = static_cast<vfsmount**>(kcalloc(nlayers ? nlayers : 1, sizeof(vfsmount*), GFP_KERNEL));
    for (u32 i = 0; i < nlayers; i++) {
        iput(ofs->layers[i].trap);
        if (mounts)
            mounts[i] = ofs->layers[i].mnt;
        else
            kern_unmount(ofs->layers[i].mnt);
    }
    if (ofs->config.lowerdirs)
        for (u32 i = 0; i < ofs->numlayer; i++)
            kfree(ofs->config.lowerdirs[i]);
    // One grace period for all layer mounts.
    if (mounts)
        kern_unmount_array(mounts, nlayers);
    kfree(mounts);
    kfree(ofs->layers);
    if (ofs->fs) {
        for (u32 i = 0; i < ofs->numfs; i++)
            if (ofs->fs[i].pseudo_dev)
                free_anon_bdev(ofs->fs[i].pseudo_dev);
        kfree(ofs->fs);
    }
    kfree(ofs->config.lowerdirs);
    kfree(ofs->config.upperdir);
    kfree(ofs->config.workdir);
    if (ofs->creator_cred)
        put_cred(ofs->creator_cred);
    kfree(ofs);
}

// The type is complete on its parameter side; it is registered once the
// superblock side mounts it.
fs_type ovl_fs_type = {
    .name = "overlay",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = ovl_init_fs_context,
    .parameters = ovl_parameter_spec,
    .kill_sb = kill_anon_super,
};

}  // namespace orvek
