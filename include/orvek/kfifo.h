// A ring buffer of fixed-size elements whose capacity is a power of two, so
// its two positions run freely and wrap by masking. One producer and one
// consumer may use it at the same time without a lock: each side advances
// only its own position, after copying the data. More of either need a lock
// held by the caller.
//
// Record FIFOs (element size 1) put a 1- or 2-byte little-endian length
// header (recsize) in front of every record; a header may wrap around the end.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

struct scatterlist;

struct kfifo {
    unsigned int in_pos;     // elements ever written
    unsigned int out_pos;    // elements ever read
    unsigned int mask;       // capacity - 1
    unsigned int elem_size;  // bytes per element
    void* buffer;
};

ORVEK_C_BEGIN
// Capacity = elements rounded up to a power of two: 0, -EINVAL (below 2), -ENOMEM.
int __kfifo_alloc(kfifo* fifo, unsigned int size, size_t esize, gfp_t gfp_mask);
void __kfifo_free(kfifo* fifo);
// Over caller memory: capacity = size / esize rounded down to a power of two.
int __kfifo_init(kfifo* fifo, void* buffer, unsigned int size, size_t esize);

// Element FIFOs: counts in elements; each returns the elements moved.
unsigned int __kfifo_in(kfifo* fifo, const void* buf, unsigned int len);
unsigned int __kfifo_out(kfifo* fifo, void* buf, unsigned int len);
unsigned int __kfifo_out_peek(kfifo* fifo, void* buf, unsigned int len);

// Record FIFOs: lengths in bytes.
unsigned int __kfifo_max_r(unsigned int len, size_t recsize);
// Writes a whole record or nothing (0).
unsigned int __kfifo_in_r(kfifo* fifo, const void* buf, unsigned int len, size_t recsize);
// Copies up to len bytes of the next record and consumes all of it.
unsigned int __kfifo_out_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize);
unsigned int __kfifo_out_peek_r(kfifo* fifo, void* buf, unsigned int len, size_t recsize);
// Length of the next record (the FIFO must not be empty).
unsigned int __kfifo_len_r(kfifo* fifo, size_t recsize);
void __kfifo_skip_r(kfifo* fifo, size_t recsize);

// Copies with user memory; len and *copied in bytes. The element forms move
// as many whole elements as fit (in) or are there (out); when a page faults,
// the elements copied before the fault still count, *copied says how many
// bytes they are and the result is -EFAULT (else 0). The record forms move a
// whole record or nothing: a record that does not fit, or an empty FIFO,
// gives *copied 0 and 0; a fault gives *copied 0 and -EFAULT with the FIFO
// unchanged; reading consumes the whole record even when len is shorter.
int __kfifo_from_user(kfifo* fifo, const void __user* from, unsigned long len, unsigned int* copied);
int __kfifo_to_user(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied);
int __kfifo_from_user_r(kfifo* fifo, const void __user* from, unsigned long len, unsigned int* copied,
                        size_t recsize);
int __kfifo_to_user_r(kfifo* fifo, void __user* to, unsigned long len, unsigned int* copied, size_t recsize);

// DMA: the free (in) or filled (out) part of the ring as scatterlist
// entries, in array order: one run per physically contiguous stretch, at
// most nents of them; the ring's wrap-around starts a new entry. The buffer
// must lie in the kernel's linear mapping. Each returns the entries used.
// Element forms: up to len elements; the caller advances in_pos or out_pos
// by what the transfer moved.
unsigned int __kfifo_dma_in_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);
unsigned int __kfifo_dma_out_prepare(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len);
// Record forms (nents must not be 0): len bytes (cut to the header's range)
// after the header's room, or nothing (0) when the record does not fit (in)
// or is not there (out). The finish forms then write the header of a record
// of len bytes (cut likewise) and publish it, or consume the next record.
unsigned int __kfifo_dma_in_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize);
void __kfifo_dma_in_finish_r(kfifo* fifo, unsigned int len, size_t recsize);
unsigned int __kfifo_dma_out_prepare_r(kfifo* fifo, scatterlist* sgl, int nents, unsigned int len, size_t recsize);
void __kfifo_dma_out_finish_r(kfifo* fifo, size_t recsize);
ORVEK_C_END

inline unsigned int kfifo_size(const kfifo* f) { return f->mask + 1; }
inline unsigned int kfifo_len(const kfifo* f) { return f->in_pos - f->out_pos; }
inline unsigned int kfifo_avail(const kfifo* f) { return kfifo_size(f) - kfifo_len(f); }
inline bool kfifo_is_empty(const kfifo* f) { return f->in_pos == f->out_pos; }
inline bool kfifo_is_full(const kfifo* f) { return kfifo_len(f) > f->mask; }
// Only when no producer or consumer runs.
inline void kfifo_reset(kfifo* f) { f->in_pos = f->out_pos = 0; }
inline void kfifo_reset_out(kfifo* f) { f->out_pos = f->in_pos; }

}  // namespace orvek
