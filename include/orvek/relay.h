// Relay channels: a stream of records from kernel code to user space through
// a ring of equal-sized sub-buffers. The client writes records into the
// current sub-buffer itself and calls relay_switch_subbuf when one does not
// fit; the writer never blocks. A reader consumes whole sub-buffers through
// the buffer's file; the bytes left empty at the end of a completed
// sub-buffer (its slack) are never returned.
#pragma once

#include <orvek/compiler.h>
#include <orvek/irq_work.h>
#include <orvek/list.h>
#include <orvek/refcount.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

struct dentry;
struct file;
struct inode;
struct page;
struct pipe_info;
struct poll_table_struct;
struct vm_area_struct;
struct file_operations;

constexpr unsigned RELAYFS_CHANNEL_VERSION = 7;
// The most sub-buffers a buffer may have.
constexpr size_t RELAY_MAX_SUBBUFS = 2097152;

struct rchan;

// One buffer (per processor; this build has one).
struct rchan_buf {
    void* start;            // alloc_size bytes, contiguous in kernel memory
    void* data;             // the current sub-buffer
    size_t offset;          // bytes used in it; subbuf_size + 1: full, writes dropped
    size_t subbufs_produced;
    size_t subbufs_consumed;
    rchan* chan;            // holds a channel reference
    waitqueue_head read_wait;
    irq_work wakeup_work;   // wakes the readers, from any writer context
    dentry* dentry_;        // the buffer file, or null before files exist
    refcount_t kref;        // one for the channel, one per open file
    page** page_array;
    unsigned int page_count;
    unsigned int finalized;
    size_t* slack;          // bytes left empty at the end of each sub-buffer
    size_t prev_slack;
    size_t bytes_consumed;  // of the reader's current sub-buffer
    size_t early_bytes;     // produced before the buffer file existed
    unsigned int cpu;
};

struct rchan_callbacks {
    // A sub-buffer begins; 0 refuses the switch (the buffer becomes full).
    // Optional: without it, a switch is refused while the buffer is full.
    int (*subbuf_start)(rchan_buf* buf, void* subbuf, void* prev_subbuf, size_t prev_slack);
    // Creates the buffer's file; with a null name it only reports in
    // *is_global whether one buffer serves every processor.
    dentry* (*create_buf_file)(const char* filename, dentry* parent, umode_t mode, rchan_buf* buf,
                               int* is_global);
    int (*remove_buf_file)(dentry* d);
};

struct rchan {
    u32 version;
    size_t subbuf_size;
    size_t n_subbufs;
    size_t alloc_size;  // subbuf_size * n_subbufs in whole pages
    const rchan_callbacks* cb;
    refcount_t kref;    // one for the channel, one per buffer
    void* private_data;
    size_t last_toobig; // the last record larger than a sub-buffer, 0 if none
    rchan_buf** buf;    // per processor
    int is_global;
    list_head list;     // under relay_channels_mutex
    dentry* parent;
    int has_base_filename;
    char base_filename[255];
};

ORVEK_C_BEGIN
// A channel with its buffer, or null (a size or count of 0, a product that
// does not fit 32 bits, missing callbacks, no memory, or no buffer file).
rchan* relay_open(const char* base_filename, dentry* parent, size_t subbuf_size, size_t n_subbufs,
                  const rchan_callbacks* cb, void* private_data);
// Creates the buffer files of a channel opened without a base name: 0,
// -EINVAL or -EEXIST.
int relay_late_setup_files(rchan* chan, const char* base_filename, dentry* parent);
void relay_close(rchan* chan);
void relay_flush(rchan* chan);
void relay_reset(rchan* chan);
void relay_subbufs_consumed(rchan* chan, unsigned int cpu, size_t subbufs_consumed);
// Completes the current sub-buffer and starts the next: the length to write
// there, or 0 (record too big, or the buffer is full).
size_t relay_switch_subbuf(rchan_buf* buf, size_t length);
bool relay_buf_full(const rchan_buf* buf);

// The buffer file.
int relay_file_open(inode* ino, file* filp);
int relay_file_release(inode* ino, file* filp);
ssize_t relay_file_read(file* filp, char __user* buffer, size_t count, loff_t* ppos);
unsigned relay_file_poll(file* filp, poll_table_struct* wait);
// Hands whole sub-buffers' data from *ppos to the pipe as slots over the
// buffer's own pages: the data bytes, 0 when there is nothing to read
// (-EAGAIN with SPLICE_F_NONBLOCK) or -ENOMEM.
ssize_t relay_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags);
// Sets up a user mapping of the buffer, whose faults map the buffer's pages:
// -EBADF without a buffer, -EINVAL when its length is not alloc_size.
int relay_mmap_buf(rchan_buf* buf, vm_area_struct* vma);
// The page behind page offset pgoff of a mapping of the buffer, or null.
page* relay_buf_fault_page(rchan_buf* buf, unsigned long pgoff);
extern const file_operations relay_file_operations;
ORVEK_C_END

}  // namespace orvek
