// devpts: the file system holding the slave ends of pseudo-terminals as
// numbered character-device nodes beside one "ptmx" node. Each mount is an
// instance with its own index space and options; the pseudo-terminal driver
// finds the instance of an opened ptmx, takes an index there, and makes and
// removes the slave's node.
#pragma once

#include <orvek/compiler.h>
#include <orvek/kdev_t.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct file;
struct pts_fs_info;
struct vfsmount;

constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;
// The most pseudo-terminals: the lines of the pty drivers, and the largest
// index space of a devpts instance (a "max" of this sets no limit).
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;

ORVEK_C_BEGIN
// The instance of an opened ptmx file with its super block held active
// (dropped by devpts_release), or an error pointer (-ENODEV when no devpts
// instance belongs to the file).
pts_fs_info* devpts_acquire(file* filp);
void devpts_release(pts_fs_info* fsi);
// The devpts mount holding fsi as seen from the ptmx file, with a
// reference, or an error pointer (-ENODEV).
vfsmount* devpts_mntget(file* filp, pts_fs_info* fsi);
// A free index (the lowest below the instance's "max"), counted in the
// system-wide pty count: the index, or -ENOSPC (a limit is reached) or
// -ENOMEM. Callers serialise with the pty mutex.
int devpts_new_index(pts_fs_info* fsi);
void devpts_kill_index(pts_fs_info* fsi, int idx);
// Makes the slave node of idx holding priv: its dentry, or an error pointer
// (-ENOMEM).
dentry* devpts_pty_new(pts_fs_info* fsi, int index, void* priv);
// What devpts_pty_new stored, or null for a dentry of another file system.
void* devpts_get_priv(dentry* d);
// Removes a slave node made by devpts_pty_new.
void devpts_pty_kill(dentry* d);
// Registers the file system and the "kernel/pty" sysctls (fs initcall).
int init_devpts_fs();
ORVEK_C_END

// The clone device that opens a new pair (/dev/ptmx) and the major of the
// slave ends under /dev/pts.
constexpr dev_t PTMX_DEV = MKDEV(5, 2);
constexpr unsigned UNIX98_PTY_SLAVE_MAJOR = 136;

}  // namespace orvek
