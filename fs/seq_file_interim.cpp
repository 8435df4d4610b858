// TODO(interim): readers that run a sequence file's operations into a kernel
// buffer, for the generators whose files cannot be opened and read yet.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/seq_file_interim.h>

namespace orvek {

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
