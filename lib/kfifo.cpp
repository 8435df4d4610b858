// Single-producer, single-consumer ring buffers of elements and of records.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/kfifo.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

unsigned int kfifo_unused(const kfifo* fifo) { return (fifo->mask + 1) - (fifo->in_pos - fifo->out_pos); }

// The two pieces of the ring from slot off: up to the end, then from the start.
void kfifo_copy_in(kfifo* fifo, const void* src, unsigned int len, unsigned int off)
{
    if (!len)
        return;
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->elem_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    unsigned int l = min(len, size - off);
    char* data = static_cast<char*>(fifo->buffer);
    memcpy(data + off, src, l);
    memcpy(data, static_cast<const char*>(src) + l, len - l);
    // The data is in place before the producer publishes the new position.
    barrier();
}

void kfifo_copy_out(kfifo* fifo, void* dst, unsigned int len, unsigned int off)
{
    if (!len)
        return;
    unsigned int size = fifo->mask + 1;
    unsigned int esize = fifo->elem_size;
    off &= fifo->mask;
    if (esize != 1) {
        off *= esize;
        size *= esize;
        len *= esize;
    }
    unsigned int l = min(len, size - off);
    const char* data = static_cast<const char*>(fifo->buffer);
    memcpy(dst, data + off, l);
    memcpy(static_cast<char*>(dst) + l, data, len - l);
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

}  // namespace orvek
