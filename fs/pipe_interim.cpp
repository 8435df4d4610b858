// TODO(interim): FIFO inodes before pipes exist: they open nothing.
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/pipe_fs_i.h>

namespace orvek {

const file_operations pipefifo_fops = {};

// TODO(interim): a page-cache slot only drops its page when released, until
// pipes bring the confirm, steal and get operations.
const pipe_buf_operations page_cache_pipe_buf_ops = {
    .release = [](pipe_inode_info*, pipe_buffer* buf) { put_page(buf->pg); },
};

}  // namespace orvek
