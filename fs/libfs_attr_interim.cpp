// TODO(interim): the default attribute change of simple file systems and the
// change counter, until the simple file-system library brings them.
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/pagemap.h>

#include "internal.h"

namespace orvek {

int simple_setattr(mnt_idmap* idmap, dentry* d, iattr* attr)
{
    inode* ino = d_inode(d);
    int error = setattr_prepare(idmap, d, attr);
    if (error)
        return error;
    if (attr->ia_valid & ATTR_SIZE)
        truncate_setsize(ino, attr->ia_size);
    setattr_copy(idmap, ino, attr);
    __mark_inode_dirty(ino, int(I_DIRTY));
    return 0;
}

bool inode_maybe_inc_iversion(inode* ino, bool force)
{
    u64 cur = READ_ONCE(ino->i_version);
    if (!force && !(cur & I_VERSION_QUERIED))
        return false;
    WRITE_ONCE(ino->i_version, (cur & ~I_VERSION_QUERIED) + 2);
    return true;
}

}  // namespace orvek
