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
struct list_head;
struct pt_regs;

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

// Flags of the mount system call.
constexpr unsigned long MS_RDONLY = 0x1;
constexpr unsigned long MS_NOSUID = 0x2;
constexpr unsigned long MS_NODEV = 0x4;
constexpr unsigned long MS_NOEXEC = 0x8;
constexpr unsigned long MS_SYNCHRONOUS = 0x10;
constexpr unsigned long MS_REMOUNT = 0x20;
constexpr unsigned long MS_MANDLOCK = 0x40;
constexpr unsigned long MS_DIRSYNC = 0x80;
constexpr unsigned long MS_NOSYMFOLLOW = 0x100;
constexpr unsigned long MS_NOATIME = 0x400;
constexpr unsigned long MS_NODIRATIME = 0x800;
constexpr unsigned long MS_BIND = 0x1000;
constexpr unsigned long MS_MOVE = 0x2000;
constexpr unsigned long MS_REC = 0x4000;
constexpr unsigned long MS_SILENT = 0x8000;
constexpr unsigned long MS_POSIXACL = 0x10000;
constexpr unsigned long MS_UNBINDABLE = 0x20000;
constexpr unsigned long MS_PRIVATE = 0x40000;
constexpr unsigned long MS_SLAVE = 0x80000;
constexpr unsigned long MS_SHARED = 0x100000;
constexpr unsigned long MS_RELATIME = 0x200000;
constexpr unsigned long MS_I_VERSION = 0x800000;
constexpr unsigned long MS_STRICTATIME = 0x1000000;
constexpr unsigned long MS_LAZYTIME = 0x2000000;
constexpr unsigned long MS_NOUSER = 0x80000000;
// The old magic in the upper half of the flag word.
constexpr unsigned long MS_MGC_VAL = 0xC0ED0000;
constexpr unsigned long MS_MGC_MSK = 0xffff0000;
// The superblock flags a request carries (those a remount may change are
// MS_RMT_MASK of <orvek/fs.h>).
constexpr unsigned long MS_SB_FLAGS_MASK = 0x28180D1;

// Flags of the umount system call.
constexpr int MNT_FORCE = 0x1;
constexpr int MNT_DETACH = 0x2;
constexpr int MNT_EXPIRE = 0x4;
constexpr int UMOUNT_NOFOLLOW = 0x8;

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
// Whether set-id bits and file capabilities take effect for programs run
// from the mount.
bool mnt_may_suid(const vfsmount* mnt);
void mnt_init();
// The directory /sys/fs, made by mnt_init; null if it could not be made.
struct kobject;
extern kobject* fs_kobj;
// One-call mounts of a type: the superblock flags, the source name (or
// null) and legacy option data (or null); kern_mount makes a long-term
// internal mount released with kern_unmount.
vfsmount* vfs_kern_mount(fs_type* type, int flags, const char* name, void* data);
vfsmount* vfs_submount(const dentry* mountpoint, fs_type* type, const char* name, void* data);
vfsmount* kern_mount(fs_type* type);
// A private copy of the mount at the path for a stacked file system's
// layer, long-term; or an error pointer.
vfsmount* clone_private_mount(const path* p);
// Expiry lists of automounted mounts: one unused through two passes of
// mark_mounts_for_expiry is unmounted.
void mnt_set_expiry(vfsmount* mnt, list_head* expiry_list);
void mark_mounts_for_expiry(list_head* mounts);

// The classic mount request on a resolved target: MS_* flags, a device
// name, type name and option page each optional (the page's last byte is
// forced to 0). 0 or a negative error.
[[nodiscard]] long path_mount(const char* dev_name, path* p, const char* type_page, unsigned long flags,
                              void* data_page);
// CAP_SYS_ADMIN in the user namespace that owns the caller's mount namespace.
bool may_mount();
// mount(2): device name, target, type, flags, option data (system call 21).
long sys_mount(pt_regs* regs);
// The checked unmount of a resolved path, whose references it consumes:
// MNT_FORCE, MNT_DETACH and MNT_EXPIRE as umount(2) takes them. 0, -EPERM,
// -EINVAL, -EBUSY, -EAGAIN (an expiry request that only marked the mount)
// or the error of remounting the caller's root read-only.
[[nodiscard]] int path_umount(path* p, int flags);
// umount2(2): path name, MNT_* and UMOUNT_NOFOLLOW flags (system call 52);
// umount(2) without flags (system call 22).
long sys_umount(pt_regs* regs);
long sys_oldumount(pt_regs* regs);
// pivot_root(2): the new root and where the old one goes (system call 203).
long sys_pivot_root(pt_regs* regs);
// The descriptor-based mount calls: open_tree (428), move_mount (429),
// fsmount (432) and mount_setattr (442).
long sys_open_tree(pt_regs* regs);
long sys_move_mount(pt_regs* regs);
long sys_fsmount(pt_regs* regs);
long sys_mount_setattr(pt_regs* regs);
// Mount contexts as files: fsopen (430), fsconfig (431) and fspick (433).
long sys_fsopen(pt_regs* regs);
long sys_fsconfig(pt_regs* regs);
long sys_fspick(pt_regs* regs);
// The mount flags of the MOUNT_ATTR_ bits that map one to one.
unsigned int attr_flags_to_mnt_flags(u64 attr_flags);
// 1 if no mount of the tree below mnt is in use, else 0.
int may_umount_tree(vfsmount* mnt);
// 1 if neither the mount nor its propagated copies are busy, else 0.
int may_umount(vfsmount* mnt);
ORVEK_C_END

}  // namespace orvek
