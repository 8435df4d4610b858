// Bounded text buffers.
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/printk.h>
#include <orvek/seq_buf.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

#include "vsprintf_internal.h"

namespace orvek {

namespace {

// Builds text piece by piece in a caller's fixed buffer and remembers when something did not fit.
// An append tests the room first and then either advances len or sets it to size + 1, the mark of
// overflow. From then on nothing fits, not even zero bytes, so a caller may make a run of appends
// and test for overflow once at the end. Text is not kept terminated by every append, so the
// output routine for the log stores a NUL itself.
bool seq_buf_can_fit(const seq_buf* s, size_t len) { return s->len + len <= s->size; }

int seq_buf_set_overflow(seq_buf* s)
{
    s->len = s->size + 1;
    return -1;
}

// Keeps a formatted append of n characters if it fitted with its NUL.
int seq_buf_commit(seq_buf* s, int n)
{
    // The count is what the text needs, even if it was cut short. With size 16 and len 10, n of 5
    // is kept and len becomes 15; n of 6 leaves no byte for the NUL and counts as overflow.
    if (s->len + size_t(n) < s->size) {
        s->len += size_t(n);
        return 0;
    }
    return seq_buf_set_overflow(s);
}

}  // namespace

int seq_buf_vprintf(seq_buf* s, const char* fmt, va_list args)
{
    WARN_ON(s->size == 0);
    if (s->len < s->size)
        return seq_buf_commit(s, vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args));
    return seq_buf_set_overflow(s);
}

int seq_buf_printf(seq_buf* s, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = seq_buf_vprintf(s, fmt, ap);
    va_end(ap);
    return ret;
}

int seq_buf_bprintf(seq_buf* s, const char* fmt, const u32* binary)
{
    WARN_ON(s->size == 0);
    if (s->len < s->size)
        return seq_buf_commit(s, bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary));
    return seq_buf_set_overflow(s);
}

int seq_buf_puts(seq_buf* s, const char* str)
{
    const size_t len = strlen(str);
    WARN_ON(s->size == 0);
    // The NUL is stored but not counted.
    if (seq_buf_can_fit(s, len + 1)) {
        // Leaving the NUL out of len lets the next append overwrite it, so the pieces join.
        memcpy(s->buffer + s->len, str, len + 1);
        s->len += len;
        return 0;
    }
    return seq_buf_set_overflow(s);
}

int seq_buf_putc(seq_buf* s, unsigned char c)
{
    WARN_ON(s->size == 0);
    // No byte is kept back for a NUL, so len can reach size with the buffer full and unterminated.
    if (seq_buf_can_fit(s, 1)) {
        s->buffer[s->len++] = char(c);
        return 0;
    }
    return seq_buf_set_overflow(s);
}

int seq_buf_putmem(seq_buf* s, const void* mem, unsigned int len)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, len)) {
        memcpy(s->buffer + s->len, mem, len);
        s->len += len;
        return 0;
    }
    return seq_buf_set_overflow(s);
}

int seq_buf_putmem_hex(seq_buf* s, const void* mem, unsigned int len)
{
    constexpr unsigned max_memhex_bytes = 8;
    char hex[max_memhex_bytes * 2 + 1];
    const auto* data = static_cast<const u8*>(mem);

    WARN_ON(s->size == 0);
    while (len) {
        // Bytes are written in memory order, in groups of up to eight with a space after each. Ten
        // bytes give 16 digits, a space, 4 digits and a space.
        const unsigned chunk = min(len, max_memhex_bytes);
        unsigned j = 0;
        for (unsigned i = 0; i < chunk; i++) {
            hex[j++] = hex_asc_hi(data[i]);
            hex[j++] = hex_asc_lo(data[i]);
        }
        hex[j++] = ' ';
        seq_buf_putmem(s, hex, j);
        if (seq_buf_has_overflowed(s))
            return -1;
        len -= chunk;
        data += chunk;
    }
    return 0;
}

int seq_buf_path(seq_buf* s, const path* path, const char* esc)
{
    char* buf = s->buffer + s->len;
    // When the buffer is full or has overflowed, room is 0; the plain subtraction would wrap round
    // for len = size + 1.
    const size_t room = s->len < s->size ? s->size - s->len : 0;
    int res = -1;

    WARN_ON(s->size == 0);
    WARN_ON(s->len > s->size + 1);
    if (room) {
        char* p = d_path(path, buf, int(room));
        if (!IS_ERR(p)) {
            char* end = mangle_path(buf, p, esc);
            if (end)
                res = int(end - buf);
        }
    }
    if (res < 0)
        return seq_buf_set_overflow(s);
    // Success returns the number of characters added, unlike the other appends, which return 0.
    s->len += size_t(res);
    return res;
}

void seq_buf_do_printk(seq_buf* s, const char* lvl)
{
    if (s->size == 0 || s->len == 0)
        return;

    // In a full or overflowed buffer the NUL replaces the last byte, so that strchr below finds an
    // end.
    if (s->len < s->size)
        s->buffer[s->len] = '\0';
    else
        s->buffer[s->size - 1] = '\0';

    const char* start = s->buffer;
    const char* lf;
    while ((lf = strchr(start, '\n'))) {
        // The length includes the newline, so each line goes out as one message with its own level
        // prefix.
        int len = int(lf - start + 1);
        printk("%s%.*s", lvl, len, start);
        start = lf + 1;
    }
    // The rest, without a final newline.
    if (start < s->buffer + s->len && *start)
        printk("%s%s\n", lvl, start);
}

int seq_buf_to_user(seq_buf* s, char __user* ubuf, size_t start, int cnt)
{
    if (!cnt)
        return 0;
    size_t len = seq_buf_used(s);
    if (len <= start)
        return -EBUSY;
    len -= start;
    if (cnt > 0 && static_cast<size_t>(cnt) < len)
        len = static_cast<size_t>(cnt);
    // The text must lie inside the kernel object that holds the buffer.
    __check_object_size(s->buffer + start, len, true);
    unsigned long ret = _copy_to_user(ubuf, s->buffer + start, len);
    // Only a copy that moved nothing is an error. If 10 of 50 bytes could not be copied, 40 is
    // returned and the caller can go on from there.
    if (ret == len)
        return -EFAULT;
    return int(len - ret);
}

}  // namespace orvek
