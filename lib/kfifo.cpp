// Single-producer, single-consumer ring buffers of elements and of records.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/kfifo.h>
#include <orvek/mm.h>
#include <orvek/scatterlist.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

unsigned int kfifo_unused(const kfifo* fifo) { return (fifo->mask + 1) - (fifo->in_pos - fifo->out_pos); }

// The two pieces of the ring from slot off, in bytes: first up to the end of
// the buffer at byte off, then the rest from the start.
struct kfifo_span {
    unsigned int off;    // byte offset of the first piece
    unsigned int len;    // bytes in all
    unsigned int first;  // bytes of the first piece
};

kfifo_span kfifo_span_of(const kfifo* fifo, unsigned int len, unsigned int off)
{
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->elem_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    return {off, len, min(len, size - off)};
}

void kfifo_copy_in(kfifo* fifo, const void* src, unsigned int len, unsigned int off)
{
    if (!len)
        return;
    kfifo_span sp = kfifo_span_of(fifo, len, off);
    char* data = static_cast<char*>(fifo->buffer);
    memcpy(data + sp.off, src, sp.first);
    memcpy(data, static_cast<const char*>(src) + sp.first, sp.len - sp.first);
    // The data is in place before the producer publishes the new position.
    barrier();
}

void kfifo_copy_out(kfifo* fifo, void* dst, unsigned int len, unsigned int off)
{
    if (!len)
        return;
    kfifo_span sp = kfifo_span_of(fifo, len, off);
    const char* data = static_cast<const char*>(fifo->buffer);
    memcpy(dst, data + sp.off, sp.first);
    memcpy(static_cast<char*>(dst) + sp.first, data, sp.len - sp.first);
    barrier();
}

unsigned int kfifo_peek_n(kfifo* fifo, size_t recsize)
{
    const u8* data = static_cast<const u8*>(fifo->buffer);
    unsigned int l = data[fifo->out_pos & fifo->mask];
    if (recsize > 1)
        l |= static_cast<unsigned>(data[(fifo->out_pos + 1) & fifo->mask]) << 8;
    return l;
}

void kfifo_poke_n(kfifo* fifo, unsigned int n, size_t recsize)
{
    u8* data = static_cast<u8*>(fifo->buffer);
    data[fifo->in_pos & fifo->mask] = static_cast<u8>(n);
    if (recsize > 1)
        data[(fifo->in_pos + 1) & fifo->mask] = static_cast<u8>(n >> 8);
}

unsigned int kfifo_out_copy_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize, unsigned int* n)
{
    *n = kfifo_peek_n(fifo, recsize);
    if (len > *n)
        len = *n;
    kfifo_copy_out(fifo, buf, len, fifo->out_pos + static_cast<unsigned>(recsize));
    return len;
}

// A single user copy of more than INT_MAX bytes is a caller's fault: it is
// reported and nothing is copied.
bool kfifo_user_piece_too_big(unsigned long n) { return WARN_ON_ONCE(n > 0x7fffffffu); }

// Each piece of the ring must lie inside the kernel object that holds the
// buffer: the object-size check stops the task before anything is copied.
unsigned long kfifo_piece_from_user(void* to, const void __user* from, unsigned long n)
{
    if (kfifo_user_piece_too_big(n))
        return n;
    __check_object_size(to, n, false);
    return _copy_from_user(to, from, n);
}

unsigned long kfifo_piece_to_user(void __user* to, const void* from, unsigned long n)
{
    if (kfifo_user_piece_too_big(n))
        return n;
    __check_object_size(from, n, true);
    return _copy_to_user(to, from, n);
}

// The ring copies towards and from user memory, in the same two pieces as
// the kernel copies; piece (ring address, offset in the user range, bytes)
// returns the bytes it could not copy. Return the elements not copied (a
// partly copied element counts as not copied) and store the bytes of the
// elements copied in full.
template <typename Piece>
unsigned int kfifo_copy_user(kfifo* fifo, unsigned int len, unsigned int off, unsigned int* copied, Piece piece)
{
    kfifo_span sp = kfifo_span_of(fifo, len, off);
    unsigned long esize = fifo->elem_size;
    char* data = static_cast<char*>(fifo->buffer);
    unsigned long ret = piece(data + sp.off, 0, sp.first);
    if (ret) {
        ret = DIV_ROUND_UP(ret + sp.len - sp.first, esize);
    } else {
        ret = piece(data, sp.first, sp.len - sp.first);
        if (ret)
            ret = DIV_ROUND_UP(ret, esize);
    }
    barrier();
    *copied = sp.len - static_cast<unsigned>(ret * esize);
    return static_cast<unsigned>(ret);
}

unsigned int kfifo_copy_from_user(kfifo* fifo, const void __user* from, unsigned int len, unsigned int off,
                                  unsigned int* copied)
{
    const char __user* src = static_cast<const char __user*>(from);
    return kfifo_copy_user(fifo, len, off, copied, [src](char* ring, unsigned long at, unsigned long n) {
        return kfifo_piece_from_user(ring, src + at, n);
    });
}

unsigned int kfifo_copy_to_user(kfifo* fifo, void __user* to, unsigned int len, unsigned int off,
                                unsigned int* copied)
{
    char __user* dst = static_cast<char __user*>(to);
    return kfifo_copy_user(fifo, len, off, copied, [dst](char* ring, unsigned long at, unsigned long n) {
        return kfifo_piece_to_user(dst + at, ring, n);
    });
}

// Describes [buf, buf + len) of the linear mapping in at most nents entries
// from sgl on: a run grows while the next page is physically the one after
// it, and a page that is not starts a new entry. Stops early when the
// entries or the list run out; returns the entries used.
unsigned int setup_sgl_buf(scatterlist* sgl, char* buf, int nents, unsigned int len)
{
    if (nents <= 0 || !len)
        return 0;
    page* run = virt_to_page(buf);
    unsigned int off = unsigned(uintptr_t(buf) & ~PAGE_MASK);
    unsigned int run_len = unsigned(min<unsigned long>(len, PAGE_SIZE - off));
    unsigned int left = len - run_len;
    buf += run_len;
    unsigned int n = 0;
    while (left) {
        page* next = virt_to_page(buf);  // buf is at a page start here
        if (page_to_pfn(next) != page_to_pfn(run) + (off + run_len) / PAGE_SIZE) {
            sg_set_page(sgl, run, run_len, off);
            sgl = sg_next(sgl);
            if (++n == unsigned(nents) || !sgl)
                return n;
            run = next;
            off = run_len = 0;
        }
        unsigned int step = unsigned(min<unsigned long>(left, PAGE_SIZE));
        run_len += step;
        left -= step;
        buf += step;
    }
    sg_set_page(sgl, run, run_len, off);
    return n + 1;
}

// The ring's len elements from position off as entries: the piece up to the
// buffer's end, then the piece from its start in the entries that follow.
unsigned int setup_sgl(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, unsigned int off)
{
    kfifo_span sp = kfifo_span_of(fifo, len, off);
    char* data = static_cast<char*>(fifo->buffer);
    unsigned int n = setup_sgl_buf(sgl, data + sp.off, nents, sp.first);
    return n + setup_sgl_buf(sgl + n, data, nents - int(n), sp.len - sp.first);
}

}  // namespace

int __kfifo_alloc(kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
    fifo->in_pos = 0;
    fifo->out_pos = 0;
    fifo->elem_size = static_cast<unsigned>(esize);
    fifo->buffer = nullptr;
    fifo->mask = 0;
    if (size < 2)
        return -EINVAL;
    if (size > 0x80000000u)
        return -ENOMEM;
    size = static_cast<unsigned>(roundup_pow_of_two(size));
    fifo->buffer = kmalloc_array(esize, size, gfp_mask);
    if (!fifo->buffer)
        return -ENOMEM;
    fifo->mask = size - 1;
    return 0;
}

void __kfifo_free(kfifo* fifo)
{
    kfree(fifo->buffer);
    fifo->in_pos = 0;
    fifo->out_pos = 0;
    fifo->elem_size = 0;
    fifo->buffer = nullptr;
    fifo->mask = 0;
}

int __kfifo_init(kfifo* fifo, void* buffer, unsigned int size, size_t esize)
{
    size /= esize;
    if (size && !is_power_of_2(size))
        size = static_cast<unsigned>(rounddown_pow_of_two(size));
    fifo->in_pos = 0;
    fifo->out_pos = 0;
    fifo->elem_size = static_cast<unsigned>(esize);
    fifo->buffer = buffer;
    if (size < 2) {
        fifo->mask = 0;
        return -EINVAL;
    }
    fifo->mask = size - 1;
    return 0;
}

unsigned int __kfifo_in(kfifo* fifo, const void* buf, unsigned int len)
{
    len = min(len, kfifo_unused(fifo));
    kfifo_copy_in(fifo, buf, len, fifo->in_pos);
    fifo->in_pos += len;
    return len;
}

unsigned int __kfifo_out_peek(kfifo* fifo, void* buf, unsigned int len)
{
    len = min(len, fifo->in_pos - fifo->out_pos);
    kfifo_copy_out(fifo, buf, len, fifo->out_pos);
    return len;
}

unsigned int __kfifo_out(kfifo* fifo, void* buf, unsigned int len)
{
    len = __kfifo_out_peek(fifo, buf, len);
    fifo->out_pos += len;
    return len;
}

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
    unsigned int max = (1u << (recsize << 3)) - 1;
    return min(len, max);
}

unsigned int __kfifo_len_r(kfifo* fifo, size_t recsize) { return kfifo_peek_n(fifo, recsize); }

unsigned int __kfifo_in_r(kfifo* fifo, const void* buf, unsigned int len, size_t recsize)
{
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    kfifo_poke_n(fifo, len, recsize);
    kfifo_copy_in(fifo, buf, len, fifo->in_pos + static_cast<unsigned>(recsize));
    fifo->in_pos += len + static_cast<unsigned>(recsize);
    return len;
}

unsigned int __kfifo_out_peek_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize)
{
    if (fifo->in_pos == fifo->out_pos)
        return 0;
    unsigned int n;
    return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize)
{
    if (fifo->in_pos == fifo->out_pos)
        return 0;
    unsigned int n;
    len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
    fifo->out_pos += n + static_cast<unsigned>(recsize);
    return len;
}

void __kfifo_skip_r(kfifo* fifo, size_t recsize)
{
    unsigned int n = kfifo_peek_n(fifo, recsize);
    fifo->out_pos += n + static_cast<unsigned>(recsize);
}

int __kfifo_from_user(kfifo* fifo, const void __user* from, unsigned long len, unsigned int* copied)
{
    unsigned int n = static_cast<unsigned>(min(len / fifo->elem_size, static_cast<unsigned long>(kfifo_unused(fifo))));
    unsigned int not_copied = kfifo_copy_from_user(fifo, from, n, fifo->in_pos, copied);
    fifo->in_pos += n - not_copied;
    return not_copied ? -EFAULT : 0;
}

int __kfifo_to_user(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied)
{
    unsigned int n = static_cast<unsigned>(min(len / fifo->elem_size, static_cast<unsigned long>(fifo->in_pos - fifo->out_pos)));
    unsigned int not_copied = kfifo_copy_to_user(fifo, to, n, fifo->out_pos, copied);
    fifo->out_pos += n - not_copied;
    return not_copied ? -EFAULT : 0;
}

int __kfifo_from_user_r(kfifo* fifo, const void __user* from, unsigned long len, unsigned int* copied,
                        size_t recsize)
{
    unsigned int n = __kfifo_max_r(static_cast<unsigned>(min(len, 0xffffffffUL - recsize)), recsize);
    if (n + recsize > kfifo_unused(fifo)) {
        *copied = 0;
        return 0;
    }
    kfifo_poke_n(fifo, n, recsize);
    if (kfifo_copy_from_user(fifo, from, n, fifo->in_pos + static_cast<unsigned>(recsize), copied)) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->in_pos += n + static_cast<unsigned>(recsize);
    return 0;
}

int __kfifo_to_user_r(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied, size_t recsize)
{
    if (fifo->in_pos == fifo->out_pos) {
        *copied = 0;
        return 0;
    }
    unsigned int n = kfifo_peek_n(fifo, recsize);
    unsigned int l = static_cast<unsigned>(min(len, static_cast<unsigned long>(n)));
    if (kfifo_copy_to_user(fifo, to, l, fifo->out_pos + static_cast<unsigned>(recsize), copied)) {
        *copied = 0;
        return -EFAULT;
    }
    fifo->out_pos += n + static_cast<unsigned>(recsize);
    return 0;
}

unsigned int __kfifo_dma_in_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len)
{
    return setup_sgl(fifo, sgl, nents, min(len, kfifo_unused(fifo)), fifo->in_pos);
}

unsigned int __kfifo_dma_out_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len)
{
    return setup_sgl(fifo, sgl, nents, min(len, fifo->in_pos - fifo->out_pos), fifo->out_pos);
}

unsigned int __kfifo_dma_in_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > kfifo_unused(fifo))
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->in_pos + static_cast<unsigned>(recsize));
}

void __kfifo_dma_in_finish_r(kfifo* fifo, unsigned int len, size_t recsize)
{
    len = __kfifo_max_r(len, recsize);
    kfifo_poke_n(fifo, len, recsize);
    fifo->in_pos += len + static_cast<unsigned>(recsize);
}

unsigned int __kfifo_dma_out_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize)
{
    BUG_ON(!nents);
    len = __kfifo_max_r(len, recsize);
    if (len + recsize > fifo->in_pos - fifo->out_pos)
        return 0;
    return setup_sgl(fifo, sgl, nents, len, fifo->out_pos + static_cast<unsigned>(recsize));
}

void __kfifo_dma_out_finish_r(kfifo* fifo, size_t recsize) { __kfifo_skip_r(fifo, recsize); }

}  // namespace orvek
