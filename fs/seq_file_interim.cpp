// TODO(interim): the sequential-file print calls and a whole-text reader, until
// the file layer's seq_file exists.
#include <cstdarg>

#include <orvek/errno.h>
#include <orvek/seq_file_interim.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

bool seq_has_overflowed(const seq_file* m) { return m->count > m->size; }

}  // namespace

[[gnu::weak]] void seq_printf(seq_file* m, const char* fmt, ...)
{
    if (seq_has_overflowed(m))
        return;
    va_list args;
    va_start(args, fmt);
    int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
    va_end(args);
    if (m->count + size_t(len) < m->size)
        m->count += size_t(len);
    else
        m->count = m->size + 1;
}

[[gnu::weak]] void seq_puts(seq_file* m, const char* s) { seq_printf(m, "%s", s); }

[[gnu::weak]] long seq_read_interim(const seq_operations* ops, loff_t pos, char* buf, size_t size)
{
    if (!size)
        return -EINVAL;
    seq_file m = {.buf = buf, .size = size, .count = 0, .index = pos, .private_data = nullptr};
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
