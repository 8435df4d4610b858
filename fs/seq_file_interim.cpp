// TODO(interim): writing records into a sequence file's buffer, and a reader
// that runs a sequence from start to end.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/seq_file_interim.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include <cstdarg>

namespace orvek {

void seq_printf(seq_file* m, const char* fmt, ...)
{
    if (m->count >= m->size)
        return;
    va_list args;
    va_start(args, fmt);
    size_t room = m->size - m->count;
    int len = vsnprintf(m->buf + m->count, room, fmt, args);
    va_end(args);
    m->count = size_t(len) < room ? m->count + size_t(len) : m->size;
}

void seq_puts(seq_file* m, const char* s) { seq_printf(m, "%s", s); }

void seq_putc(seq_file* m, char c) { seq_printf(m, "%c", c); }

long seq_read_all(const seq_operations* op, void* private_data, char* buf, size_t size)
{
    if (!size)
        return -EFBIG;
    // One byte stays for the terminator.
    seq_file m = {.buf = buf, .size = size - 1, .count = 0, .index = 0, .op = op, .private_ = private_data};
    loff_t pos = 0;
    long ret = 0;
    void* v = op->start(&m, &pos);
    if (IS_ERR(v)) {
        ret = PTR_ERR(v);
    } else {
        while (v) {
            int err = op->show(&m, v);
            if (err < 0) {
                ret = err;
                break;
            }
            if (seq_has_overflowed(&m)) {
                ret = -EFBIG;
                break;
            }
            v = op->next(&m, v, &pos);
        }
    }
    op->stop(&m, IS_ERR(v) ? nullptr : v);
    buf[m.count] = '\0';
    return ret ? ret : long(m.count);
}

long seq_read_interim(const seq_operations* ops, loff_t pos, char* buf, size_t size)
{
    if (!size)
        return -EINVAL;
    seq_file m = {.buf = buf, .size = size, .count = 0, .index = pos, .op = ops, .private_ = nullptr};
    buf[0] = '\0';
    loff_t p = pos;
    void* v = ops->start(&m, &p);
    int err = 0;
    while (v && !err) {
        err = ops->show(&m, v);
        v = ops->next(&m, v, &p);
    }
    ops->stop(&m, v);
    if (err)
        return err;
    if (seq_has_overflowed(&m))
        return -EOVERFLOW;
    buf[m.count] = '\0';
    return long(m.count);
}

}  // namespace orvek
