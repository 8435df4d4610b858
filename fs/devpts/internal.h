// The records of a devpts instance and the system-wide pty counts, shared by
// the file system's sources and its tests.
#pragma once

#include <orvek/devpts_fs.h>
#include <orvek/idr.h>
#include <orvek/types.h>
#include <orvek/uidgid.h>

namespace orvek {

struct dentry;
struct superblock;

// The default "max" of an instance and the indexes kept for the initial
// mount namespace (NR_UNIX98_PTY_MAX is devpts_fs.h's).
constexpr int NR_UNIX98_PTY_DEFAULT = 4096;
constexpr int NR_UNIX98_PTY_RESERVE = 1024;
constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;
constexpr umode_t DEVPTS_DEFAULT_PTMX_MODE = 0000;

// Options of one instance.
struct pts_mount_opts {
    int setuid;  // "uid=" was given
    int setgid;
    kuid_t uid;  // owner of new slave nodes when setuid
    kgid_t gid;
    umode_t mode;      // permission bits of new slave nodes
    umode_t ptmxmode;  // permission bits of the ptmx node
    int reserve;       // may use the reserved ptys: mounted from the initial mount namespace
    int max;           // most indexes of this instance
};

// One instance: the super block's private data.
struct pts_fs_info {
    ida allocated_ptys;  // serialised by the pty driver's mutex
    pts_mount_opts mount_opts;
    superblock* sb;
    dentry* ptmx_dentry;  // once made
};

// The "kernel/pty" values: the system-wide limit, the part of it kept for
// instances of the initial mount namespace, and the ptys in use.
extern int pty_limit;
extern int pty_reserve;
extern atomic_t pty_count;

}  // namespace orvek
