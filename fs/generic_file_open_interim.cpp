// TODO(interim): the open operation of regular files, until the open-file
// layer brings it with the rest of opening.
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>

namespace orvek {

int generic_file_open(inode* ino, file* f)
{
    // A caller without large-file support could not address the rest.
    if (!(f->f_flags & O_LARGEFILE) && ino->i_size > 0x7fffffffll)
        return -EOVERFLOW;
    return 0;
}

}  // namespace orvek
