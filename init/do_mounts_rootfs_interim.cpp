// TODO(interim): without the root-device options ("root=", "rootfstype=")
// the boot never asks for a ramfs root, so the initial root file system is
// a tmpfs instance; the choice itself is made here already.
#include <orvek/fs.h>
#include <orvek/ramfs.h>
#include <orvek/shmem_fs.h>
#include <orvek/start.h>

namespace orvek {

namespace {

int rootfs_init_fs_context(fs_context* fc)
{
    if (rootfs_is_tmpfs)
        return shmem_init_fs_context(fc);
    return ramfs_init_fs_context(fc);
}

// A ramfs root keeps its options beside the pinned entries.
void rootfs_kill_sb(superblock* sb)
{
    if (sb->s_magic == RAMFS_MAGIC)
        ramfs_kill_sb(sb);
    else
        kill_litter_super(sb);
}

}  // namespace

bool rootfs_is_tmpfs;

void init_rootfs() { rootfs_is_tmpfs = true; }

fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_init_fs_context,
    .kill_sb = rootfs_kill_sb,
};

}  // namespace orvek
