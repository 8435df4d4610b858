// TODO(interim): the initial root file system is always a tmpfs instance
// until the root-device options ("root=", "rootfstype=") and ramfs exist.
#include <orvek/fs.h>
#include <orvek/shmem_fs.h>
#include <orvek/start.h>

namespace orvek {

namespace {

int rootfs_init_fs_context(fs_context* fc) { return shmem_init_fs_context(fc); }

}  // namespace

void init_rootfs() {}

fs_type rootfs_fs_type = {
    .name = "rootfs",
    .init_fs_context = rootfs_init_fs_context,
    .kill_sb = kill_litter_super,
};

}  // namespace orvek
