// Bounded text buffers that several writers append to in turn. Once an
// append does not fit, the buffer is marked overflowed (len = size + 1) and
// every later append fails; the text already in it stays.
//
// A seq_buf belongs to one writer at a time; the caller owns the memory. The
// text is not NUL-terminated except where an append says so.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstdarg>

namespace orvek {

struct path;

struct seq_buf {
    char* buffer;
    size_t size;
    size_t len;
};

inline void seq_buf_init(seq_buf* s, char* buf, size_t size)
{
    s->buffer = buf;
    s->size = size;
    s->len = 0;
}
inline void seq_buf_clear(seq_buf* s) { s->len = 0; }
inline bool seq_buf_has_overflowed(const seq_buf* s) { return s->len > s->size; }
// The number of bytes a reader may use.
inline size_t seq_buf_used(const seq_buf* s) { return s->len < s->size ? s->len : s->size; }

ORVEK_C_BEGIN
// Each append returns 0, or -1 when it did not fit (the buffer is then
// overflowed). A printf append needs room for the text and its NUL.
int seq_buf_printf(seq_buf* s, const char* fmt, ...) __printf(2, 3);
int seq_buf_vprintf(seq_buf* s, const char* fmt, va_list args) __printf(2, 0);
int seq_buf_bprintf(seq_buf* s, const char* fmt, const u32* binary);
int seq_buf_puts(seq_buf* s, const char* str);
int seq_buf_putc(seq_buf* s, unsigned char c);
int seq_buf_putmem(seq_buf* s, const void* mem, unsigned int len);
// Hex digits of mem in memory order, 8 bytes per group, each group followed
// by a space.
int seq_buf_putmem_hex(seq_buf* s, const void* mem, unsigned int len);
// Appends the path's text, characters of esc escaped as octal; returns the
// length appended or -1.
int seq_buf_path(seq_buf* s, const path* path, const char* esc);
// Logs the text line by line, each line with the level prefix lvl.
void seq_buf_do_printk(seq_buf* s, const char* lvl);
// Copies up to cnt bytes of the text from offset start to user memory: the
// bytes copied, -EBUSY when start is at or past the end of the text, -EFAULT
// when nothing could be copied.
int seq_buf_to_user(seq_buf* s, char __user* ubuf, size_t start, int cnt);
ORVEK_C_END

}  // namespace orvek
