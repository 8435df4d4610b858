// TODO(interim): the link text of a symbolic link copied to user space, from
// the file system's readlink or the inode's cached text or get_link, until
// the name calls bring it.
#include <orvek/delayed_call.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

int vfs_readlink(dentry* d, char __user* buffer, int buflen)
{
    inode* ino = d_inode(d);
    if (ino->i_op->readlink)
        return ino->i_op->readlink(d, reinterpret_cast<char*>(buffer), buflen);
    if (!d_is_symlink(d) || (!ino->i_link && !ino->i_op->get_link))
        return -EINVAL;
    delayed_call done = {};
    const char* link = ino->i_link;
    if (!link) {
        link = ino->i_op->get_link(d, ino, &done);
        if (IS_ERR(link))
            return int(PTR_ERR(link));
    }
    int len = int(strlen(link));
    if (len > buflen)
        len = buflen;
    if (copy_to_user(buffer, link, unsigned(len)))
        len = -EFAULT;
    do_delayed_call(&done);
    return len;
}

}  // namespace orvek
