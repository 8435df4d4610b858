// Reading a sequence file's operations as a read of its file does: a bare
// file with the sequence state seq_open gives it, reads through
// seq_read_iter into kernel memory until the end, then the buffer freed as
// seq_release frees it. The generators under test need not be reachable
// through a mounted file system.
#pragma once

#include <cerrno>
#include <cstddef>

#include <orvek/fs.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>
#include <orvek/seq_file.h>
#include <orvek/uio.h>

namespace seq_read_support {

// The whole text into buf, NUL-terminated: its length, -EFBIG when it does
// not fit in size - 1 bytes, or the error the reads returned. priv becomes
// the sequence file's private pointer.
inline long read_all(const orvek::seq_operations* ops, void* priv, char* buf, size_t size)
{
    if (!size)
        return -EFBIG;
    // The sequence state as seq_open makes it, kept on the stack: fixtures
    // that start the kernel piecemeal have no "seq_file" cache.
    orvek::file f{};
    f.f_mode = orvek::FMODE_READ;
    orvek::seq_file m{};
    orvek::mutex_init(&m.lock);
    m.op = ops;
    m.file = &f;
    m.private_ = priv;
    f.private_data = &m;
    size_t len = 0;
    long ret = 0;
    orvek::loff_t pos = 0;
    for (;;) {
        // One byte more than the room left shows whether the text fits.
        static char spill;
        orvek::kvec v[2] = {{buf + len, size - 1 - len}, {&spill, 1}};
        orvek::iov_iter iter;
        orvek::iov_iter_kvec(&iter, orvek::ITER_DEST, v, 2, size - len);
        orvek::kiocb io;
        orvek::init_sync_kiocb(&io, &f);
        io.ki_pos = pos;
        orvek::ssize_t n = orvek::seq_read_iter(&io, &iter);
        if (n < 0) {
            ret = long(n);
            break;
        }
        if (n == 0)
            break;
        pos = io.ki_pos;
        len += size_t(n);
        if (len > size - 1) {
            len = size - 1;
            ret = -EFBIG;
            break;
        }
    }
    orvek::kvfree(m.buf);
    // The buffer's slab goes back to the page allocator, so that fixtures
    // counting free pages see none kept.
    for (orvek::kmem_cache* c : orvek::kmalloc_caches[0])
        if (c)
            orvek::kmem_cache_shrink(c);
    buf[len] = '\0';
    return ret ? ret : long(len);
}

}  // namespace seq_read_support
