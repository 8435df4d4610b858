// Anonymous files for fixtures that bring the kernel up piece by piece: the
// VFS caches (with the mount tree) and the "anon_inodefs" mount with its
// shared inode, made once per test executable. Fixtures booted through
// start_kernel have the caches and only need the mount.
#pragma once

#include <orvek/anon_inodes.h>
#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/user_namespace.h>

namespace anon_test {

// The VFS caches with the mount tree, once.
inline void ensure_anon_vfs_caches()
{
    static bool made;
    if (made)
        return;
    made = true;
    // The initial mount namespace is charged against the limit the process
    // start-up sets, which such fixtures do not run.
    if (!orvek::init_user_ns.ucount_max[orvek::UCOUNT_MNT_NAMESPACES])
        orvek::init_user_ns.ucount_max[orvek::UCOUNT_MNT_NAMESPACES] = 64;
    orvek::vfs_caches_init();
}

inline void ensure_anon_inodes(bool need_vfs_caches)
{
    if (need_vfs_caches)
        ensure_anon_vfs_caches();
    orvek::anon_inode_init();
}

}  // namespace anon_test
