// The default line discipline's private record and the helpers its input
// side (n_tty.cpp) and its read, write and output side (n_tty_io.cpp) share.
//
// Every head, tail and commit value is a free-running 32-bit counter: a
// buffer position is the counter AND 4095, a count is the difference of two
// counters. The receive path (the flip-buffer worker) is the only producer
// of in_buf and the reader the only consumer; they meet through in_head,
// in_published and line_end on one side and in_tail on the other.
#pragma once

#include <orvek/compiler.h>
#include <orvek/ctype.h>
#include <orvek/mutex.h>
#include <orvek/serial_core.h>
#include <orvek/termios.h>
#include <orvek/tty.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned N_TTY_BUF_SIZE = 4096;
constexpr unsigned N_TTY_BUF_MASK = N_TTY_BUF_SIZE - 1;
// The driver is throttled when fewer free bytes than this remain, and
// unthrottled when at most this many characters wait.
constexpr unsigned TTY_THRESHOLD_THROTTLE = 128;
constexpr unsigned TTY_THRESHOLD_UNTHROTTLE = 128;
// Echo output goes to the driver per block during a burst.
constexpr unsigned ECHO_BLOCK = 256;
constexpr unsigned ECHO_COMMIT_WATERMARK = 256;
// More committed echo bytes than this are discarded, oldest first.
constexpr unsigned ECHO_DISCARD_WATERMARK = N_TTY_BUF_SIZE - (ECHO_BLOCK + 32);
// Writes are reported writable by poll below this many queued characters.

// Echo ring operations: 0xFF starts one, the next byte selects it.
constexpr u8 ECHO_OP_START = 0xFF;
constexpr u8 ECHO_OP_MOVE_BACK_COL = 0x80;
constexpr u8 ECHO_OP_SET_CANON_COL = 0x81;
constexpr u8 ECHO_OP_ERASE_TAB = 0x82;

// Bits of n_tty_data::flags.
constexpr u8 N_TTY_LITERAL_NEXT = 0x80;     // the next character is taken literally
constexpr u8 N_TTY_ERASE_ECHO_OPEN = 0x40;  // inside a "\...": echo of erased characters
constexpr u8 N_TTY_RAW_INPUT = 0x20;        // no translation, echo, signals or flow control
constexpr u8 N_TTY_BULK_RAW = 0x10;         // raw and the driver delivers clean bytes: copy chunks
constexpr u8 N_TTY_CANONICAL = 0x08;        // ICANON as last seen by set_termios
constexpr u8 N_TTY_PUSH_LINE = 0x04;        // the canonical buffer ends without a line end

// One per tty while the discipline is open (tty->disc_data). The producer
// fields come first, the consumer fields after the buffers.
struct n_tty_data {
    // Producer side (the receive path, termios_rwsem held for reading).
    u32 in_head;
    u32 in_published;  // end of input readers may take in non-canonical mode
    u32 line_end;      // end of the last completed line
    u32 echo_in;
    u32 echo_ready;      // end of echo bytes handed to output processing
    u32 echo_burst_end;  // end of echo bytes of the last committed burst
    u32 special_chars[256 / 32];
    unsigned long overrun_report_tick;
    u32 overrun_count;
    bool input_full;  // receive stopped on a full buffer: the reader restarts it
    u8 flags;         // N_TTY_* bits

    u8 in_buf[N_TTY_BUF_SIZE];
    u32 delimiters[N_TTY_BUF_SIZE / 32];  // a bit at each line delimiter in in_buf
    u8 echo_ring[N_TTY_BUF_SIZE];

    // Consumer side.
    u32 in_tail;
    u32 line_begin;
    u32 looked_ahead;  // characters whose START/STOP was acted on early
    u32 out_column;    // output column; under output_lock
    u32 line_column;   // column at which the canonical line began; under output_lock
    u32 echo_out;      // under output_lock
    mutex atomic_read_lock;  // one reader at a time
    mutex output_lock;       // all output processing and echoing
};

inline n_tty_data* n_tty_ldata(const tty_struct* tty) { return static_cast<n_tty_data*>(tty->disc_data); }

// A line ended by VEOF carries this byte as its delimiter; it is never a
// valid control character, so it cannot be typed as one.
constexpr u8 DISABLED_CHAR = 0;

// The local-mode flags of f that tty's termios sets.
inline u32 L(const tty_struct* tty, u32 f) { return tty->termios.c_lflag & f; }

inline bool n_tty_bit(const u32* map, u32 n) { return (map[n / 32] >> (n % 32)) & 1; }
inline void n_tty_set_bit(u32* map, u32 n) { map[n / 32] |= 1u << (n % 32); }
inline void n_tty_clear_bit(u32* map, u32 n) { map[n / 32] &= ~(1u << (n % 32)); }

inline u32 n_tty_read_cnt(const n_tty_data* ld) { return ld->in_head - ld->in_tail; }
inline u8 n_tty_read_buf(const n_tty_data* ld, u32 i) { return ld->in_buf[i & N_TTY_BUF_MASK]; }
inline u8* n_tty_read_buf_addr(n_tty_data* ld, u32 i) { return &ld->in_buf[i & N_TTY_BUF_MASK]; }

// Character classes of ISO 8859-1 as the discipline sees them.
inline bool n_tty_iscntrl(u8 c) { return c < 0x20 || c == 0x7F; }
inline bool n_tty_islower(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7); }
inline bool n_tty_isalnum(u8 c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}
inline u8 n_tty_tolower(u8 c) { return isupper_latin1(c) ? u8(c + 0x20) : c; }
inline u8 n_tty_toupper(u8 c) { return n_tty_islower(c) ? u8(c - 0x20) : c; }
inline bool n_tty_is_continuation(u8 c, const tty_struct* tty)
{
    return (tty->termios.c_iflag & IUTF8) && (c & 0xC0) == 0x80;
}

// The characters readers may take now: whole lines in canonical mode,
// everything published otherwise.
inline u32 n_tty_readable_count(const tty_struct* tty)
{
    const n_tty_data* ld = n_tty_ldata(tty);
    bool canon = (ld->flags & N_TTY_CANONICAL) && !(tty->termios.c_lflag & EXTPROC);
    return (canon ? ld->line_end : ld->in_published) - ld->in_tail;
}

ORVEK_C_BEGIN
// Shared by the two halves (and the pseudo-terminals).
// Restarts the flip-buffer work when the receive path stopped on a full
// buffer.
void n_tty_kick_worker(tty_struct* tty);
// After a read: unthrottles the driver (or wakes the other side of a
// pseudo-terminal) once few enough characters wait.
void n_tty_check_unthrottle(tty_struct* tty);
// Tells a packet-mode reader on the other side that input was flushed.
void n_tty_packet_mode_flush(tty_struct* tty);
// Signals the foreground group, flushing input, echo and output unless
// NOFLSH; the caller holds termios_rwsem for reading.
void isig(int sig, tty_struct* tty);
// Pushes the echoes of completed bursts; commit_echoes pushes once a block
// has built up.
void process_echoes(tty_struct* tty);
void commit_echoes(tty_struct* tty);
// Writes out echo bytes up to echo_ready; output_lock held. Returns the
// room used.
size_t __process_echoes(tty_struct* tty);
void echo_char(u8 c, tty_struct* tty);
// One output character through OPOST processing: the room used (0 to 8),
// or -1 when it does not fit in space; output_lock held.
int do_output_char(u8 c, tty_struct* tty, int space);
// Resets the read buffer (the echo ring stays).
void n_tty_reset_buffer(n_tty_data* ld);

// The discipline's operations.
int n_tty_open(tty_struct* tty);
void n_tty_close(tty_struct* tty);
void n_tty_flush_buffer(tty_struct* tty);
ssize_t n_tty_read(tty_struct* tty, file* filp, u8* kbuf, size_t nr, void** cookie, unsigned long offset);
ssize_t n_tty_write(tty_struct* tty, file* filp, const u8* buf, size_t nr);
int n_tty_ioctl(tty_struct* tty, unsigned int cmd, unsigned long arg);
void n_tty_set_termios(tty_struct* tty, const kernel_termios* old);
__poll_t n_tty_poll(tty_struct* tty, file* filp, poll_table_struct* wait);
void n_tty_receive_buf(tty_struct* tty, const u8* cp, const u8* fp, size_t count);
size_t n_tty_receive_buf2(tty_struct* tty, const u8* cp, const u8* fp, size_t count);
void n_tty_lookahead_flow_ctrl(tty_struct* tty, const u8* cp, const u8* fp, size_t count);
void n_tty_write_wakeup(tty_struct* tty);
ORVEK_C_END

}  // namespace orvek
