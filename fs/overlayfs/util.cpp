// Overlay state helpers on real dentries: which real entries an overlay can
// stack on, whiteouts, and the in-use mark that makes an upper or work
// directory exclusive between overlays.
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/spinlock.h>

#include "overlayfs.h"

namespace orvek {

bool ovl_dentry_remote(const dentry* d) { return d->d_flags & (DCACHE_OP_REVALIDATE | DCACHE_OP_WEAK_REVALIDATE); }

bool ovl_dentry_weird(const dentry* d)
{
    if (!d_can_lookup(d) && !d_is_file(d) && !d_is_symlink(d))
        return true;
    // Entries the overlay cannot name by a plain string comparison, or that
    // lead elsewhere, would break the merge of layers.
    return d->d_flags & (DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT | DCACHE_OP_HASH | DCACHE_OP_COMPARE);
}

// A whiteout is a character device with device number 0.
bool ovl_is_whiteout(const dentry* d)
{
    const inode* ino = d ? d->d_inode : nullptr;
    return ino && S_ISCHR(ino->i_mode) && ino->i_rdev == 0;
}

bool ovl_inuse_trylock(dentry* d)
{
    inode* ino = d_inode(d);
    spin_guard g(&ino->i_lock);
    if (ino->i_state & I_OVL_INUSE)
        return false;
    ino->i_state |= I_OVL_INUSE;
    return true;
}

void ovl_inuse_unlock(dentry* d)
{
    if (!d)
        return;
    inode* ino = d_inode(d);
    spin_guard g(&ino->i_lock);
    WARN_ON(!(ino->i_state & I_OVL_INUSE));
    ino->i_state &= ~I_OVL_INUSE;
}

bool ovl_is_inuse(dentry* d)
{
    inode* ino = d_inode(d);
    spin_guard g(&ino->i_lock);
    return ino->i_state & I_OVL_INUSE;
}

}  // namespace orvek
