// TODO(interim): the seek of most regular files, until the seek code
// brings it with the data and hole seeks.
#include <orvek/fs.h>

namespace orvek {

loff_t generic_file_llseek(file* f, loff_t offset, int whence)
{
    inode* ino = f->f_mapping->host;
    return generic_file_llseek_size(f, offset, whence, ino->i_sb->s_maxbytes, READ_ONCE(ino->i_size));
}

}  // namespace orvek
