// TODO(interim): the simple file-system library's end of a direct write
// that fell back to buffered writing, until the library brings its file
// helpers.
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/pagemap.h>
#include <orvek/uio.h>

namespace orvek {

ssize_t direct_write_fallback(kiocb* iocb, iov_iter*, ssize_t direct_written, ssize_t buffered_written)
{
    address_space* mapping = iocb->ki_filp->f_mapping;
    if (buffered_written < 0)
        return direct_written ? direct_written : buffered_written;
    loff_t pos = iocb->ki_pos - buffered_written;
    loff_t end = iocb->ki_pos - 1;
    int err = filemap_write_and_wait_range(mapping, pos, end);
    if (err < 0) {
        // The buffered bytes are not on the device: they do not count.
        iocb->ki_pos -= buffered_written;
        return direct_written ? direct_written : err;
    }
    // Later reads must see the device, as the direct part does.
    invalidate_mapping_pages(mapping, static_cast<unsigned long>(pos >> PAGE_SHIFT),
                             static_cast<unsigned long>(end >> PAGE_SHIFT));
    return direct_written + buffered_written;
}

}  // namespace orvek
