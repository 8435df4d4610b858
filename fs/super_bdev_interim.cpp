// TODO(interim): block-device superblocks, until the block layer can look
// up and open a device: a source is required, and no name is a block
// device.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>

namespace orvek {

int get_tree_bdev(fs_context* fc, int (*)(superblock* sb, fs_context* fc))
{
    if (!fc->source)
        return invalf(fc, "No source specified");
    errorf(fc, "%s: Can't lookup blockdev", fc->source);
    return -ENOTBLK;
}

dentry* mount_bdev(fs_type*, int, const char*, void*, int (*)(superblock*, void*, int))
{
    return ERR_PTR<dentry>(-ENOTBLK);
}

}  // namespace orvek
