// TODO(interim): file-to-file copies go through a kernel bounce buffer and
// the files' iterator slots, and moving file data into a pipe is refused,
// until the splice engine brings its pipe-backed transfers.
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/gfp.h>
#include <orvek/slab.h>
#include <orvek/splice.h>

namespace orvek {

ssize_t splice_file_to_pipe(file*, pipe_info*, loff_t*, size_t, unsigned) { return -EINVAL; }

ssize_t do_splice_direct(file* in, loff_t* ppos, file* out, loff_t* opos, size_t len, unsigned)
{
    if (!(out->f_mode & FMODE_WRITE))
        return -EBADF;
    if (out->f_flags & O_APPEND)
        return -EINVAL;
    int err = rw_verify_area(MAY_WRITE, out, opos, len);
    if (err)
        return err;
    constexpr size_t CHUNK = 4096;
    char* buf = static_cast<char*>(kmalloc(CHUNK, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    loff_t pos = *ppos;
    ssize_t done = 0;
    ssize_t ret = 0;
    while (size_t(done) < len) {
        size_t want = len - size_t(done) < CHUNK ? len - size_t(done) : CHUNK;
        ssize_t got = __kernel_read(in, buf, want, &pos);
        if (got <= 0) {
            ret = got;
            break;
        }
        ssize_t put = __kernel_write(out, buf, size_t(got), opos);
        if (put <= 0) {
            ret = put;
            break;
        }
        done += put;
        if (put < got) {
            pos -= got - put;
            break;
        }
        if (size_t(got) < want)
            break;
    }
    kfree(buf);
    if (done > 0) {
        *ppos = pos;
        return done;
    }
    return ret;
}

}  // namespace orvek
