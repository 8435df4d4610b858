// Pipes: the object shared by the two ends of an anonymous pipe and by every
// opener of a FIFO, a ring of slots each holding part of one page.
//
// Writers fill pages and append slots at `head`; readers copy out of the slot
// at `tail` and release it once it is empty. Both indices run freely and may
// wrap: index i lives in slots[i & (slot_count - 1)], the pipe is empty when
// head == tail and full when head - tail >= usage_limit. Splice moves slots
// between pipes and files without copying, so each slot carries its own
// operations table.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fasync.h>
#include <orvek/mutex.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct page;
struct file;
struct inode;
struct user_struct;
struct pt_regs;
struct pipe_info;
struct pipe_buf;
struct ctl_table;
struct file_operations;

// Slot flags.
constexpr unsigned PIPE_BUF_LRU = 0x01;        // taken out of the page cache by a successful try_steal
constexpr unsigned PIPE_BUF_GIFT = 0x04;       // a page given away by vmsplice; only those may be stolen
constexpr unsigned PIPE_BUF_PACKET = 0x08;     // packet mode: a read consumes the slot whole
constexpr unsigned PIPE_BUF_CAN_MERGE = 0x10;  // a later small write may append to the slot
constexpr unsigned PIPE_BUF_WHOLE = 0x20;      // may not be split: a smaller read fails

// The operations of a slot's page.
struct pipe_buf_ops {
    // Makes the data valid before it is copied: 0 or a negative error.
    // Absent: the data is always valid.
    int (*confirm)(pipe_info* pipe, pipe_buf* buf);
    // Drops the slot's page reference. Always present; callers clear the
    // slot's ops before calling it.
    void (*release)(pipe_info* pipe, pipe_buf* buf);
    // True when the caller may own the page alone (left locked then).
    // Absent: never.
    bool (*try_steal)(pipe_info* pipe, pipe_buf* buf);
    // One more page reference for a copy of the slot; false when impossible.
    bool (*get)(pipe_info* pipe, pipe_buf* buf);
};

// One slot: len bytes at offset in the page.
struct pipe_buf {
    struct page* page;
    u32 offset;
    u32 len;
    const pipe_buf_ops* ops;  // null once the slot is released
    u32 flags;
    unsigned long private_;   // for the owner of the ops table
};

// The pipe. `mutex` guards the ring, the counts and the fasync lists;
// head, tail and the ring itself change with interrupts disabled as well,
// so that poll may read them without the mutex.
struct pipe_info {
    orvek::mutex mutex;
    waitqueue_head rd_wait;  // readers waiting for data; FIFO openers waiting for a partner
    waitqueue_head wr_wait;  // writers waiting for room
    u32 head;
    u32 tail;
    u32 usage_limit;      // slots that may be filled at once: the size in pages
    u32 slot_count;       // entries in slots, a power of two
    u32 accounted_pages;  // pages charged to user
    u32 readers;
    u32 writers;
    u32 open_files;       // files or FIFO users sharing the pipe; 0 for a task's private pipe
    u32 reader_opens;     // read-side opens ever made; only grows
    u32 writer_opens;     // write-side opens ever made; only grows
    bool polled;          // set by the first poll, never cleared
    struct page* spare_page;
    fasync_struct* async_readers;
    fasync_struct* async_writers;
    pipe_buf* slots;
    user_struct* user;    // counted; charged for the pages
};

inline u32 pipe_occupancy(u32 head, u32 tail) { return head - tail; }
inline bool pipe_empty(u32 head, u32 tail) { return head == tail; }
inline bool pipe_full(u32 head, u32 tail, u32 limit) { return pipe_occupancy(head, tail) >= limit; }
inline pipe_buf* pipe_slot(const pipe_info* pipe, u32 index) { return &pipe->slots[index & (pipe->slot_count - 1)]; }
// The slot the next fill goes to.
inline pipe_buf* pipe_head_buf(const pipe_info* pipe) { return pipe_slot(pipe, pipe->head); }

inline int pipe_buf_confirm(pipe_info* pipe, pipe_buf* buf)
{
    return buf->ops->confirm ? buf->ops->confirm(pipe, buf) : 0;
}
// Clears the slot's ops, then releases its page.
inline void pipe_buf_release(pipe_info* pipe, pipe_buf* buf)
{
    const pipe_buf_ops* ops = buf->ops;
    buf->ops = nullptr;
    ops->release(pipe, buf);
}
inline bool pipe_buf_get(pipe_info* pipe, pipe_buf* buf) { return buf->ops->get(pipe, buf); }
inline bool pipe_buf_try_steal(pipe_info* pipe, pipe_buf* buf)
{
    return buf->ops->try_steal ? buf->ops->try_steal(pipe, buf) : false;
}

// Slot tables: pages filled by copy_splice_read; pages of other subsystems'
// splice reads that may not be stolen; page-cache pages.
ORVEK_C_BEGIN
extern const pipe_buf_ops generic_pipe_buf_ops;
extern const pipe_buf_ops nosteal_pipe_buf_ops;
extern const pipe_buf_ops page_cache_pipe_buf_ops;
ORVEK_C_END

// The file operations of pipes and FIFOs: a file is a pipe when its f_op is
// this table, and its private_data is then the pipe_info.
extern const file_operations pipe_fops;

// The pipe settings ("pipe-max-size" in bytes, the others in pages).
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_hard;
extern unsigned long pipe_user_pages_soft;

ORVEK_C_BEGIN
// Slot operations other subsystems' tables use.
bool generic_pipe_buf_get(pipe_info* pipe, pipe_buf* buf);
void generic_pipe_buf_release(pipe_info* pipe, pipe_buf* buf);
bool generic_pipe_buf_try_steal(pipe_info* pipe, pipe_buf* buf);

// A new pipe charged to the calling task's user, or null (no memory, or the
// user is over "pipe-user-pages-hard").
pipe_info* alloc_pipe_info();
void free_pipe_info(pipe_info* pipe);
// files[0] the read end, files[1] the write end; 0, -ENFILE, -ENOPKG.
int create_pipe_files(file** files, int flags);
// The body of pipe and pipe2.
int do_pipe2(int __user* fildes, int flags);
// The file's pipe, or null when it is not a pipe or FIFO.
pipe_info* get_pipe_info(file* f, bool for_splice);

// Take and drop the mutex, but only for a pipe that files share.
void pipe_lock(pipe_info* pipe);
void pipe_unlock(pipe_info* pipe);
// Locks two different pipes, the one at the lower address first.
void pipe_double_lock(pipe_info* pipe1, pipe_info* pipe2);
// Called locked: sleep until the pipe has data or no writers (has room or no
// readers); a signal is left for the caller to check.
void pipe_wait_readable(pipe_info* pipe);
void pipe_wait_writable(pipe_info* pipe);

// 0 above 2^31; 4096 below it; else the next power of two.
unsigned int round_pipe_size(unsigned long size);
// Re-lays the ring in `nr_slots` slots: 0, -ENOMEM, or -EBUSY when more
// slots are filled.
int pipe_resize_ring(pipe_info* pipe, unsigned int nr_slots);
// F_SETPIPE_SZ and F_GETPIPE_SZ of fcntl: the size in bytes, or -EBADF for a
// file that is not a pipe, -EINVAL, -EPERM, -EBUSY, -ENOMEM.
long pipe_fcntl(file* f, unsigned int cmd, unsigned int arg);

// The "pipe-max-size" handler: values rounded as round_pipe_size.
int proc_dopipe_max_size(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);

// Start-up: registers "pipefs", mounts it and registers the pipe settings
// under "fs"; 0 or the registration's or the mount's error.
int init_pipe_fs();

long sys_pipe(pt_regs* regs);
long sys_pipe2(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
