// TODO(interim): the checks before a write until the open-file layer brings
// them: an append write starts at the end of the file, and the write is cut
// to the super block's size limit; the resource limit on file size and the
// swap-file and immutable-file refusals are not checked.
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/uio.h>

namespace orvek {

ssize_t generic_write_checks(kiocb* iocb, iov_iter* from)
{
    file* f = iocb->ki_filp;
    inode* ino = f->f_mapping->host;
    if (!iov_iter_count(from))
        return 0;
    if (f->f_flags & O_APPEND)
        iocb->ki_pos = READ_ONCE(ino->i_size);
    loff_t limit = ino->i_sb->s_maxbytes;
    if (iocb->ki_pos < 0 || iocb->ki_pos >= limit)
        return -EFBIG;
    if (static_cast<unsigned long long>(limit - iocb->ki_pos) < iov_iter_count(from))
        from->count = static_cast<size_t>(limit - iocb->ki_pos);
    return static_cast<ssize_t>(iov_iter_count(from));
}

}  // namespace orvek
