// Flip buffers: received characters travel from a driver (usually in
// interrupt context) to the line discipline through a chain of chunks in the
// line's tty_port. The driver appends and pushes without sleeping; a work
// item on system_unbound_wq hands the committed characters to the port's
// client in process context. One writer and one reader run without a shared
// lock: commit and next are published with release ordering and read with
// acquire ordering.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/llist.h>
#include <orvek/mutex_types.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct tty_ldisc;
struct tty_port;
struct tty_struct;

// Flag bytes of received characters.
constexpr u8 TTY_NORMAL = 0;
constexpr u8 TTY_BREAK = 1;
constexpr u8 TTY_FRAME = 2;
constexpr u8 TTY_PARITY = 3;
constexpr u8 TTY_OVERRUN = 4;

// Chunk sizes are multiples of this, and chunks of exactly this size are
// recycled through the free list.
constexpr unsigned TTY_BUFFER_PAGE = 256;
// At most this many characters are appended per chunk request.
constexpr unsigned TTYB_MAX_APPEND = 0x700;
// Default cap of a port's flip-buffer memory.
constexpr int TTYB_DEFAULT_MEM_LIMIT = 655360;

// One chunk. The data area follows the record: characters at data[0..size),
// and with has_flags their flag bytes at data[size..2 * size); without flag
// bytes the chunk holds 2 * size characters.
struct tty_buffer {
    union {
        tty_buffer* next;  // the next chunk in the chain
        llist_node free;   // the link on the port's free list
    };
    unsigned int used;
    unsigned int size;
    unsigned int commit;     // published with release ordering
    unsigned int lookahead;  // shown to the client's look-ahead
    unsigned int read;       // handed over
    bool has_flags;
};

inline u8* char_buf_ptr(tty_buffer* b, unsigned int ofs) { return reinterpret_cast<u8*>(b + 1) + ofs; }
inline u8* flag_buf_ptr(tty_buffer* b, unsigned int ofs) { return char_buf_ptr(b, ofs) + b->size; }

// The flip buffer of a port (its first member).
struct flip_buffer_head {
    tty_buffer* head;  // oldest chunk, the read end
    work_struct work;  // runs flush_to_ldisc
    mutex lock;        // reader side: flush_to_ldisc, flushes, exclusive users
    atomic_t priority;  // flushers and exclusive users waiting for or holding lock
    tty_buffer sentinel;  // size 0 with flags: head and tail of an empty chain
    llist_head free;      // recycled chunks of TTY_BUFFER_PAGE
    atomic_t mem_used;    // sum of the sizes of chunks in use
    int mem_limit;
    tty_buffer* tail;  // newest chunk, the write end
};

ORVEK_C_BEGIN
// Writers (never sleep). The results are the number of characters stored or
// reserved, less than asked when memory ran out.
unsigned int tty_buffer_request_room(tty_port* port, size_t size);
size_t __tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, bool mutable_flags,
                                      size_t size);
size_t tty_prepare_flip_string(tty_port* port, u8** chars, size_t size);
void tty_flip_buffer_push(tty_port* port);
size_t tty_insert_flip_string_and_push_buffer(tty_port* port, const u8* chars, size_t size);

// Reader side and control.
void flush_to_ldisc(work_struct* work);
size_t tty_ldisc_receive_buf(tty_ldisc* ld, const u8* p, const u8* f, size_t count);
void tty_buffer_flush(tty_struct* tty, tty_ldisc* ld);
void tty_buffer_lock_exclusive(tty_port* port);
void tty_buffer_unlock_exclusive(tty_port* port);
unsigned int tty_buffer_space_avail(tty_port* port);
// 0, or -EINVAL for a limit below TTY_BUFFER_PAGE.
int tty_buffer_set_limit(tty_port* port, int limit);
void tty_buffer_init(tty_port* port);
void tty_buffer_free_all(tty_port* port);
bool tty_buffer_restart_work(tty_port* port);
bool tty_buffer_cancel_work(tty_port* port);
void tty_buffer_flush_work(tty_port* port);
void tty_buffer_set_lock_subclass(tty_port* port);
ORVEK_C_END

// The drivers' small insertion wrappers.
inline size_t tty_insert_flip_string_fixed_flag(tty_port* port, const u8* chars, u8 flag, size_t size)
{
    return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}
inline size_t tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, size_t size)
{
    return __tty_insert_flip_string_flags(port, chars, flags, true, size);
}
inline size_t tty_insert_flip_string(tty_port* port, const u8* chars, size_t size)
{
    return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
inline size_t tty_insert_flip_char(tty_port* port, u8 ch, u8 flag)
{
    return tty_insert_flip_string_fixed_flag(port, &ch, flag, 1);
}

}  // namespace orvek
