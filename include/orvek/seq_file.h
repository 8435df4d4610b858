// Sequential files: a walk over records (start/next/show/stop) turned into a
// byte stream that read() drains and lseek() repositions.
//
// One seq_file per open file (its private_data). The read engine fills a
// buffer of whole records, doubling it when one record does not fit, and
// keeps the unread tail between reads. All callbacks of one open file run
// under its lock, and start ... stop is closed before any copy to user space.
//
// The output helpers append at buf + count; one that cannot place all of its
// output sets count to size, which the engine reads as "record overflowed".
#pragma once

#include <orvek/compiler.h>
#include <orvek/mutex.h>
#include <orvek/types.h>

#include <cstdarg>
#include <cstddef>

namespace orvek {

struct seq_operations;
struct file;
struct inode;
struct kiocb;
struct iov_iter;
struct path;
struct dentry;
struct list_head;
struct hlist_head;
struct hlist_node;

struct seq_file {
    char* buf;          // null until the first read or seek that needs it
    size_t size;        // bytes of buf: 4096 first, doubled on each overflow
    size_t from;        // first byte of buf not yet handed to the reader
    size_t count;       // bytes written (while showing) or left from `from`
    size_t pad_until;   // column up to which seq_pad fills with spaces
    loff_t index;       // record position of the walk
    loff_t read_pos;    // byte position of the stream that buf and index match
    struct mutex lock;  // held across each read and seek
    const seq_operations* op;
    struct file* file;  // the open file that owns the record
    void* private_;     // the producer's data
    u64 poll_event;     // a poller's last-seen change counter of the producer
};

struct seq_operations {
    void* (*start)(seq_file* m, loff_t* pos);
    void (*stop)(seq_file* m, void* v);
    void* (*next)(seq_file* m, void* v, loff_t* pos);
    int (*show)(seq_file* m, void* v);
};

// The header record a start callback may return at position 0.
inline void* const SEQ_START_TOKEN = reinterpret_cast<void*>(1);
// A show result that drops what the record printed.
constexpr int SEQ_SKIP = 1;

inline bool seq_has_overflowed(const seq_file* m) { return m->count == m->size; }

ORVEK_C_BEGIN
// ---- Opening, reading, seeking and releasing --------------------------------------
// 0 or -ENOMEM; the buffer comes with the first read.
int seq_open(struct file* f, const seq_operations* op);
ssize_t seq_read(struct file* f, char __user* buf, size_t size, loff_t* ppos);
ssize_t seq_read_iter(kiocb* iocb, iov_iter* iter);
loff_t seq_lseek(struct file* f, loff_t offset, int whence);
int seq_release(inode* ino, struct file* f);
// A file whose whole text is one record printed by show; data becomes private_.
int single_open(struct file* f, int (*show)(seq_file*, void*), void* data);
int single_open_size(struct file* f, int (*show)(seq_file*, void*), void* data, size_t size);
int single_release(inode* ino, struct file* f);
// seq_open with a zeroed private block of psize bytes: the block or null.
void* __seq_open_private(struct file* f, const seq_operations* ops, int psize);
int seq_open_private(struct file* f, const seq_operations* ops, int psize);
int seq_release_private(inode* ino, struct file* f);

// ---- Output helpers ---------------------------------------------------------------
void seq_printf(seq_file* m, const char* fmt, ...) __printf(2, 3);
void seq_vprintf(seq_file* m, const char* fmt, va_list args) __printf(2, 0);
void seq_bprintf(seq_file* m, const char* fmt, const u32* binary);
void seq_puts(seq_file* m, const char* s);
void seq_putc(seq_file* m, char c);
int seq_write(seq_file* m, const void* data, size_t len);
void seq_put_decimal_ull_width(seq_file* m, const char* delimiter, unsigned long long num, unsigned int width);
void seq_put_decimal_ull(seq_file* m, const char* delimiter, unsigned long long num);
void seq_put_decimal_ll(seq_file* m, const char* delimiter, long long num);
void seq_put_hex_ll(seq_file* m, const char* delimiter, unsigned long long v, unsigned int width);
void seq_pad(seq_file* m, char c);
void seq_escape_mem(seq_file* m, const char* src, size_t len, unsigned int flags, const char* esc);
// The octal escapes of the characters of esc in s.
void seq_escape(seq_file* m, const char* s, const char* esc);
int seq_path(seq_file* m, const path* p, const char* esc);
int seq_file_path(seq_file* m, struct file* f, const char* esc);
int seq_dentry(seq_file* m, dentry* d, const char* esc);
int seq_path_root(seq_file* m, const path* p, const path* root, const char* esc);
void seq_hex_dump(seq_file* m, const char* prefix_str, int prefix_type, int rowsize, int groupsize, const void* buf,
                  size_t len, bool ascii);

// ---- Walking lists ----------------------------------------------------------------
list_head* seq_list_start(list_head* head, loff_t pos);
list_head* seq_list_start_head(list_head* head, loff_t pos);
list_head* seq_list_next(void* v, list_head* head, loff_t* ppos);
list_head* seq_list_start_rcu(list_head* head, loff_t pos);
list_head* seq_list_start_head_rcu(list_head* head, loff_t pos);
list_head* seq_list_next_rcu(void* v, list_head* head, loff_t* ppos);
hlist_node* seq_hlist_start(hlist_head* head, loff_t pos);
hlist_node* seq_hlist_start_head(hlist_head* head, loff_t pos);
hlist_node* seq_hlist_next(void* v, hlist_head* head, loff_t* ppos);
hlist_node* seq_hlist_start_rcu(hlist_head* head, loff_t pos);
hlist_node* seq_hlist_start_head_rcu(hlist_head* head, loff_t pos);
hlist_node* seq_hlist_next_rcu(void* v, hlist_head* head, loff_t* ppos);
// Over one list per possible CPU; *cpu is the CPU of the returned node.
hlist_node* seq_hlist_start_percpu(hlist_head* head, int* cpu, loff_t pos);
hlist_node* seq_hlist_next_percpu(void* v, hlist_head* head, int* cpu, loff_t* pos);

// The "seq_file" cache, at start-up.
void seq_file_init();
ORVEK_C_END

}  // namespace orvek
