// A SquashFS image on a RAM disk of the block-device model, mounted by
// handing the disk to squashfs_fill_super directly (the RAM disk is not in
// the device registry, so it cannot be named to the mount call): a
// detached mount whose superblock reads the disk.
#pragma once

#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/mount.h>
#include <orvek/slab.h>
#include <orvek/task_work.h>
#include <orvek/user_namespace.h>

#include "ram_disk.h"
#include "squashfs.h"

namespace sqfs_test {

inline blockdev_model::ram_disk* ram_for_mount;

inline int sqram_get_tree(orvek::fs_context* fc)
{
    orvek::superblock* sb = orvek::sget_fc(fc, nullptr, orvek::set_anon_super_fc);
    if (orvek::IS_ERR(sb))
        return int(orvek::PTR_ERR(sb));
    sb->s_bdev = ram_for_mount->bdev();
    int err = orvek::squashfs_fill_super(sb, fc);
    if (err) {
        orvek::deactivate_locked_super(sb);
        return err;
    }
    sb->s_flags |= orvek::SB_ACTIVE;
    fc->root = orvek::dget(sb->s_root);
    return 0;
}

inline const orvek::fs_context_operations sqram_ctx_ops = {.get_tree = sqram_get_tree};
inline orvek::fs_type sqram_type = {.name = "sqram", .kill_sb = orvek::kill_anon_super};

// The image on disk mounted read-only with squashfs's default options, or
// an error pointer.
inline orvek::vfsmount* mount_ram(blockdev_model::ram_disk* disk)
{
    orvek::fs_context fc{};
    int err = orvek::squashfs_fs_type.init_fs_context(&fc);
    if (err)
        return orvek::ERR_PTR<orvek::vfsmount>(err);
    fc.ops = &sqram_ctx_ops;
    fc.fs_type = &sqram_type;
    fc.user_ns = &orvek::init_user_ns;
    fc.sb_flags = orvek::SB_RDONLY;
    fc.log.prefix = "squashfs";
    ram_for_mount = disk;
    orvek::vfsmount* mnt = orvek::fc_mount(&fc);
    if (fc.root) {
        orvek::superblock* s = fc.root->d_sb;
        orvek::dput(fc.root);
        orvek::deactivate_super(s);
    }
    orvek::kfree(fc.fs_private);
    return mnt;
}

inline void unmount_ram(orvek::vfsmount* mnt)
{
    orvek::mntput(mnt);
    orvek::task_work_run();
}

}  // namespace sqfs_test
