// Mounts as the rest of the kernel sees them: the root of a mounted tree,
// its superblock, its flags and its id mapping. The full mount record and
// the mount tables are private to the file-system code.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct superblock;
struct mnt_idmap;
struct fs_context;
struct fs_type;
struct file;
struct path;

struct vfsmount {
    dentry* mnt_root;   // referenced
    superblock* mnt_sb;  // an active reference is held
    int mnt_flags;      // MNT_*
    struct mnt_idmap* mnt_idmap;  // nop_mnt_idmap unless made id-mapped
};

constexpr int MNT_NOSUID = 0x1;
constexpr int MNT_NODEV = 0x2;
constexpr int MNT_NOEXEC = 0x4;
constexpr int MNT_NOATIME = 0x8;
constexpr int MNT_NODIRATIME = 0x10;
constexpr int MNT_RELATIME = 0x20;
constexpr int MNT_READONLY = 0x40;
constexpr int MNT_NOSYMFOLLOW = 0x80;
constexpr int MNT_SHRINKABLE = 0x100;
constexpr int MNT_WRITE_HOLD = 0x200;
constexpr int MNT_SHARED = 0x1000;
constexpr int MNT_UNBINDABLE = 0x2000;
constexpr int MNT_INTERNAL = 0x4000;
constexpr int MNT_LOCK_ATIME = 0x40000;
constexpr int MNT_LOCK_NOEXEC = 0x80000;
constexpr int MNT_LOCK_NOSUID = 0x100000;
constexpr int MNT_LOCK_NODEV = 0x200000;
constexpr int MNT_LOCK_READONLY = 0x400000;
constexpr int MNT_LOCKED = 0x800000;
constexpr int MNT_DOOMED = 0x1000000;
constexpr int MNT_SYNC_UMOUNT = 0x2000000;
constexpr int MNT_MARKED = 0x4000000;
constexpr int MNT_UMOUNT = 0x8000000;
constexpr int MNT_CURSOR = 0x10000000;
constexpr int MNT_USER_SETTABLE_MASK = 0xff;
constexpr int MNT_ATIME_MASK = 0x38;
constexpr int MNT_INTERNAL_FLAGS = 0x17005200;

// The mount's id mapping.
inline mnt_idmap* mnt_idmap_of(const vfsmount* mnt) { return mnt->mnt_idmap; }

ORVEK_C_BEGIN
// A further reference (nothing for null).
vfsmount* mntget(vfsmount* mnt);
// Drops one; the last one of a detached mount tears it down later (task
// work, or delayed work for kernel threads; at once for internal mounts).
void mntput(vfsmount* mnt);
bool __mnt_is_readonly(const vfsmount* mnt);
// Write access: 0, or -EROFS with nothing taken.
int __mnt_want_write(vfsmount* mnt);
void __mnt_drop_write(vfsmount* mnt);
int mnt_want_write(vfsmount* mnt);
void mnt_drop_write(vfsmount* mnt);
int __mnt_want_write_file(file* f);
void __mnt_drop_write_file(file* f);
int mnt_want_write_file(file* f);
void mnt_drop_write_file(file* f);
// Stops new writers on every mount of the superblock: 0, or -EBUSY with
// nothing held.
int sb_prepare_remount_readonly(superblock* sb);
// The mount on top of the path, referenced, or null.
vfsmount* lookup_mnt(const path* p);
bool path_is_mountpoint(const path* p);
vfsmount* vfs_create_mount(fs_context* fc);
vfsmount* fc_mount(fs_context* fc);
void mnt_make_shortterm(vfsmount* mnt);
void kern_unmount(vfsmount* mnt);
void kern_unmount_array(vfsmount* mnt[], unsigned int num);
// Device nodes may be opened on the path's mount; programs may not be
// executed from it.
bool path_noexec(const path* p);
void mnt_init();
ORVEK_C_END

}  // namespace orvek
