// Splicing: moving data between a pipe and a file, a socket or another
// consumer by handing over page references instead of copying bytes, and the
// direct file-to-file transfer through a task's private pipe that sendfile
// and copy_file_range use.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

struct file;
struct page;
struct pipe_info;
struct pipe_buf;
struct pipe_buf_ops;
struct pt_regs;

// The flags argument of every splice operation.
constexpr unsigned SPLICE_F_MOVE = 0x01;      // accepted and ignored
constexpr unsigned SPLICE_F_NONBLOCK = 0x02;  // do not wait on a pipe (the file side may still block)
constexpr unsigned SPLICE_F_MORE = 0x04;      // more data follows (MSG_MORE for sockets)
constexpr unsigned SPLICE_F_GIFT = 0x08;      // vmsplice: the user pages are given to the pipe
constexpr unsigned SPLICE_F_ALL = SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT;

// Callers keep page batches of this many entries on their stack.
constexpr unsigned SPLICE_BATCH_PAGES = 16;

// One drain of a pipe into an actor; lives on the caller's stack.
struct splice_transfer {
    size_t total_len;  // bytes still wanted
    u32 len;           // bytes of the current slot offered to the actor
    u32 flags;         // SPLICE_F_ flags
    // The destination: an output file, a user iterator, or an opaque
    // pointer, as the actor expects.
    union {
        void* data;
        file* f;
    } target;
    // Called once when the source of a direct transfer reaches its end.
    void (*eof_hook)(splice_transfer* sd);
    loff_t pos;         // in the destination (the source, for direct transfers)
    loff_t* out_pos;    // the output position of a direct transfer
    size_t num_spliced; // bytes moved so far
    bool need_wakeup;   // slots were freed in a shared pipe; its writers are still to be woken
};

// The offset, length and private word of one page of a batch.
struct splice_partial {
    u32 offset;
    u32 len;
    unsigned long private_;
};

// Pages handed to splice_to_pipe.
struct splice_page_batch {
    page** pages;
    splice_partial* partials;
    u32 nr_pages;      // pages still to insert
    u32 nr_pages_max;  // capacity of both arrays
    const pipe_buf_ops* ops;
    // Drops page i of the batch when it was not inserted.
    void (*release_page)(splice_page_batch* spd, unsigned int i);
};

// Consumes up to sd->len bytes of the slot: bytes taken (> 0), 0 to stop or
// a negative error.
using splice_actor = int (*)(pipe_info* pipe, pipe_buf* buf, splice_transfer* sd);
// Writes the private pipe of a direct transfer out: bytes written, or <= 0.
using splice_direct_actor = long (*)(pipe_info* pipe, splice_transfer* sd);

// The slot operations of pages pinned from user memory by vmsplice.
extern const pipe_buf_ops user_page_pipe_buf_ops;

ORVEK_C_BEGIN
// Pipe locked by the caller. Inserts the batch's pages while the pipe has
// room: the bytes inserted, -EPIPE (no readers, SIGPIPE sent) or -EAGAIN;
// pages not inserted are released.
ssize_t splice_to_pipe(pipe_info* pipe, splice_page_batch* spd);
// One slot record into the pipe: its length, or -EPIPE / -EAGAIN (the
// slot is released then).
ssize_t add_to_pipe(pipe_info* pipe, pipe_buf* buf);
// Sizes the batch's arrays to the pipe (heap arrays above 16 entries): 0 or
// -ENOMEM. splice_shrink_spd frees heap arrays again.
int splice_grow_spd(const pipe_info* pipe, splice_page_batch* spd);
void splice_shrink_spd(splice_page_batch* spd);

// File into a pipe, pipe locked by the caller.
ssize_t copy_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags);
ssize_t vfs_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags);
// File into a shared pipe: locks it, waits for room, reads, wakes readers.
ssize_t splice_file_to_pipe(file* in, pipe_info* opipe, loff_t* offset, size_t len, unsigned int flags);

// Pipe into an actor.
ssize_t splice_from_pipe(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags,
                         splice_actor actor);
ssize_t __splice_from_pipe(pipe_info* pipe, splice_transfer* sd, splice_actor actor);
// Pipe into a file through its write_iter operation.
ssize_t iter_file_splice_write(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags);
// Pipe into a socket file.
ssize_t splice_to_socket(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned int flags);

// The direct transfer through the calling task's private pipe.
ssize_t splice_direct_to_actor(file* in, splice_transfer* sd, splice_direct_actor actor);
// Up to len bytes of in at *ppos to out at *opos, both advanced; bytes or a
// negative error.
ssize_t do_splice_direct(file* in, loff_t* ppos, file* out, loff_t* opos, size_t len, unsigned int flags);

// The system calls and their bodies.
long do_splice(file* in, loff_t* off_in, file* out, loff_t* off_out, size_t len, unsigned int flags);
long do_tee(file* in, file* out, size_t len, unsigned int flags);
long sys_splice(pt_regs* regs);
long sys_tee(pt_regs* regs);
long sys_vmsplice(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
