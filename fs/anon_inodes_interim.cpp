// TODO(interim): anonymous files without an inode or a mount behind them,
// until the VFS gives them the shared anonymous inode.
#include <orvek/anon_inodes.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/gfp.h>
#include <orvek/slab.h>

namespace orvek {

file* anon_inode_getfile(const char* name, const file_operations* fops, void* priv, unsigned flags)
{
    auto* f = static_cast<file*>(kzalloc(sizeof(file), GFP_KERNEL));
    if (!f)
        return ERR_PTR<file>(-ENOMEM);
    f->f_op = fops;
    atomic_set(&f->f_count, 1);
    f->f_flags = flags & (O_ACCMODE | O_NONBLOCK);
    // O_RDONLY reads, O_WRONLY writes, O_RDWR both.
    f->f_mode = ((flags + 1) & O_ACCMODE);
    f->private_data = priv;
    f->f_name = name;
    f->f_cred = get_cred(current_cred());
    return f;
}

}  // namespace orvek
