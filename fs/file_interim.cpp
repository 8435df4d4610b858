// TODO(interim): of the open-file layer, marking a file not seekable and
// setting its position.
#include <orvek/errno.h>
#include <orvek/fs.h>

namespace orvek {

int nonseekable_open(inode*, file* f)
{
    f->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
    return 0;
}

loff_t vfs_setpos(file* f, loff_t offset, loff_t maxsize)
{
    if (offset < 0 || offset > maxsize)
        return -EINVAL;
    f->f_pos = offset;
    return offset;
}

loff_t generic_file_llseek_size(file* f, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case 0:
        break;
    case 1:
        offset += f->f_pos;
        break;
    case 2:
        offset += eof;
        break;
    default:
        return -EINVAL;
    }
    return vfs_setpos(f, offset, maxsize);
}

}  // namespace orvek
