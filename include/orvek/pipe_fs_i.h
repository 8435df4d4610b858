// Pipes: the ring of buffer slots between a writer and a reader.
//
// TODO(interim): the ring and slot fields that moving page-cache pages into
// a pipe fills, and the page-cache buffer operations, until pipes exist.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct page;
struct pipe_inode_info;
struct pipe_buffer;

struct pipe_buf_operations {
    // Drops the slot's reference on its page.
    void (*release)(pipe_inode_info* pipe, pipe_buffer* buf);
};

// One slot: len bytes at offset in the page.
struct pipe_buffer {
    page* pg;
    unsigned int offset;
    unsigned int len;
    const pipe_buf_operations* ops;
    unsigned int flags;
    unsigned long private_;
};

// The slots from tail to head (free-running counters) are in use;
// ring_size is a power of two.
struct pipe_inode_info {
    unsigned int head;
    unsigned int tail;
    unsigned int max_usage;
    unsigned int ring_size;
    pipe_buffer* bufs;
};

inline unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return head - tail; }
inline bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit)
{
    return pipe_occupancy(head, tail) >= limit;
}
inline pipe_buffer* pipe_head_buf(const pipe_inode_info* pipe) { return &pipe->bufs[pipe->head & (pipe->ring_size - 1)]; }

// The operations of slots that hold page-cache pages.
extern const pipe_buf_operations page_cache_pipe_buf_ops;

struct file;

ORVEK_C_BEGIN
// F_SETPIPE_SZ and F_GETPIPE_SZ of fcntl: the pipe's size in bytes, or
// -EBADF for a file that is not a pipe, -EINVAL or -EPERM.
long pipe_fcntl(file* f, unsigned int cmd, unsigned int arg);
ORVEK_C_END

}  // namespace orvek
