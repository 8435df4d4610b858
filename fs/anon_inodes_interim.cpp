// TODO(interim): anonymous files without an inode or a mount behind them,
// until the VFS gives them the shared anonymous inode.
#include <orvek/anon_inodes.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/gfp.h>

namespace orvek {

file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, unsigned flags)
{
    file* f = alloc_empty_file(int(flags & (O_ACCMODE | O_NONBLOCK)), current_cred());
    if (IS_ERR(f))
        return f;
    f->f_op = fops;
    f->private_data = priv;
    f->f_name = name;
    // Opened, so that the release runs; there is no path or inode to give
    // back.
    f->f_mode |= FMODE_OPENED;
    return f;
}

}  // namespace orvek
