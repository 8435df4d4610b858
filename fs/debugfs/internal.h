// debugfs records shared by the file system and its file operations.
#pragma once

#include <orvek/atomic.h>
#include <orvek/completion.h>
#include <orvek/debugfs.h>

namespace orvek {

// The private word of a file's dentry once the file has been used: the
// owner's operations and the count of running operations (plus one for the
// file itself) whose drain the removal waits for. Automount points keep
// their callback instead.
struct debugfs_fsdata {
    const file_operations* real_fops;
    debugfs_automount_t automount;
    atomic_t active_users;
    completion active_users_drained;
};

// The owner's operations tagged with bit 0 mark a file nobody has used yet.
constexpr uintptr_t DEBUGFS_FSDATA_IS_REAL_FOPS_BIT = 1;

// Access switches of the "debugfs" boot parameter.
constexpr u32 DEBUGFS_ALLOW_API = 0x1;
constexpr u32 DEBUGFS_ALLOW_MOUNT = 0x2;
extern u32 debugfs_allow;

extern const file_operations debugfs_noop_file_operations;
extern const file_operations debugfs_full_proxy_file_operations;
extern const file_operations debugfs_open_proxy_file_operations;

}  // namespace orvek
