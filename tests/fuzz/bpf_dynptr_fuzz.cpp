// Dynamic pointers over local memory on fuzzed sequences of operations.
//
// The first two input bytes give the size of a memory block allocated at
// exactly that size (so that AddressSanitizer reports any byte touched
// outside it); four records then see fuzzed calls of the constructor, the
// read, write and data helpers, and the slice, adjust, clone, read-only and
// query kfuncs, with offsets and lengths that reach the ends of the view,
// wrap around 32 bits and exceed the size limit. A model of each record
// (null, place in the block, offset, size, type, read-only and reserved
// bits) and of the block's bytes predicts every result, every pointer
// handed out and every byte after each call.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <orvek/bpf_abi.h>
#include <orvek/bpf_protos.h>
#include <orvek/errno.h>

#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr unsigned NR_RECORDS = 4;
constexpr u32 MAX_BLOCK = 4096;
constexpr u32 MAX_COPY = 256;

struct model {
    bool null = true;
    u32 base = 0;   // the data pointer's place in the block
    u32 start = 0;  // the record's offset from it
    u32 size = 0;
    u32 high = 0;  // bits 24-31 of the size word
    u32 reserved = 0;
};

struct state {
    unsigned char* block;
    std::unique_ptr<unsigned char[]> bytes;  // the model's copy of the block
    u32 block_size;
    bpf_dynptr_kern rec[NR_RECORDS];
    model m[NR_RECORDS];
};

[[noreturn]] void fail(const char* what, unsigned op, long got, long want)
{
    std::fprintf(stderr, "dynptr op %u: %s: got %ld, expected %ld\n", op, what, got, want);
    std::abort();
}

void expect(bool ok, const char* what, unsigned op, long got, long want)
{
    if (!ok)
        fail(what, op, got, want);
}

u64 arg_of(const void* p) { return u64(uintptr_t(p)); }

// An offset or length: mostly near the block's sizes, sometimes near the top
// of the 32-bit range, sometimes beyond the size limit.
u32 fuzzed_u32(fuzz::byte_reader& in, u32 span)
{
    u8 kind = in.byte();
    u16 v = 0;
    in.take(&v, sizeof v);
    switch (kind & 3) {
    case 0: return v % (span + 2);
    case 1: return 0xffffffffu - (v & 0xff);
    case 2: return DYNPTR_SIZE_MASK + (v & 0x3);
    default: return v;
    }
}

bool in_range(const model& m, u32 off, u32 len) { return len <= m.size && off <= m.size - len; }

bool rdonly(const model& m) { return m.high & 0x80; }

// The record's fields against the model.
void check_record(const state& s, unsigned i, unsigned op)
{
    const bpf_dynptr_kern& r = s.rec[i];
    const model& m = s.m[i];
    if (m.null) {
        expect(!r.data && !r.size && !r.offset && !r.reserved, "null record", op, long(r.size), 0);
        return;
    }
    expect(r.data == s.block + m.base, "data", op, long(uintptr_t(r.data)), long(uintptr_t(s.block + m.base)));
    expect(r.offset == m.start, "offset", op, long(r.offset), long(m.start));
    expect(r.size == ((m.high << 24) | m.size), "size word", op, long(r.size), long((m.high << 24) | m.size));
    expect(r.reserved == m.reserved, "reserved word", op, long(r.reserved), long(m.reserved));
}

void run_op(state& s, fuzz::byte_reader& in, unsigned op)
{
    u8 code = in.byte();
    unsigned i = code >> 4 & 3, j = code >> 6;
    bpf_dynptr_kern* r = &s.rec[i];
    model& m = s.m[i];
    alignas(8) unsigned char copy[MAX_COPY];
    u32 span = s.block_size;
    switch (code & 0xf) {
    case 0: {  // from_mem over a tail of the block, or a refused size or flag
        u32 start = fuzzed_u32(in, span) % (span + 1);
        u32 size = fuzzed_u32(in, span);
        u8 flags = in.byte() & 1;
        bool too_big = size > DYNPTR_SIZE_MASK;
        if (!too_big)
            size = size % (span - start + 1);
        long got = long(bpf_dynptr_from_mem(arg_of(s.block + start), size, flags, arg_of(r), 0));
        long want = too_big ? -E2BIG : flags ? -EINVAL : 0;
        expect(got == want, "from_mem", op, got, want);
        if (want)
            m = model{};
        else
            m = model{false, start, 0, size, BPF_DYNPTR_TYPE_LOCAL << 4, r->reserved};
        break;
    }
    case 1: {  // read
        u32 off = fuzzed_u32(in, span), len = fuzzed_u32(in, span) % (MAX_COPY + 1);
        u8 flags = in.byte() & 1;
        std::memset(copy, 0xa5, sizeof copy);
        long got = long(bpf_dynptr_read(arg_of(copy), len, arg_of(r), off, flags));
        long want = m.null || flags ? -EINVAL : in_range(m, off, len) ? 0 : -E2BIG;
        expect(got == want, "read", op, got, want);
        if (!want)
            expect(!std::memcmp(copy, s.bytes.get() + m.base + m.start + off, len), "read bytes", op, 0, 0);
        break;
    }
    case 2: {  // write
        u32 off = fuzzed_u32(in, span), len = fuzzed_u32(in, span) % (MAX_COPY + 1);
        u8 flags = in.byte() & 1;
        for (u32 k = 0; k < len; k++)
            copy[k] = u8(op * 31 + k);
        long got = long(bpf_dynptr_write(arg_of(r), off, arg_of(copy), len, flags));
        long want = m.null || rdonly(m) ? -EINVAL : !in_range(m, off, len) ? -E2BIG : flags ? -EINVAL : 0;
        expect(got == want, "write", op, got, want);
        if (!want)
            std::memcpy(s.bytes.get() + m.base + m.start + off, copy, len);
        break;
    }
    case 3: {  // data, and writing through it
        u32 off = fuzzed_u32(in, span), len = fuzzed_u32(in, span);
        auto* p = reinterpret_cast<unsigned char*>(uintptr_t(bpf_dynptr_data(arg_of(r), off, len, 0, 0)));
        bool ok = !m.null && !rdonly(m) && in_range(m, off, len);
        unsigned char* want = ok ? s.block + m.base + m.start + off : nullptr;
        expect(p == want, "data", op, long(uintptr_t(p)), long(uintptr_t(want)));
        if (p && len) {
            p[len - 1] = u8(op);
            s.bytes[m.base + m.start + off + len - 1] = u8(op);
        }
        break;
    }
    case 4:
    case 5: {  // slice and writable slice, with or without a buffer
        u32 off = fuzzed_u32(in, span), len = fuzzed_u32(in, span) % (MAX_COPY + 1);
        bool with_buffer = in.byte() & 1, rdwr = (code & 0xf) == 5;
        void* p = rdwr ? bpf_dynptr_slice_rdwr(r, off, with_buffer ? copy : nullptr, len)
                       : bpf_dynptr_slice(r, off, with_buffer ? copy : nullptr, len);
        bool ok = !m.null && !(rdwr && rdonly(m)) && in_range(m, off, len);
        void* want = ok ? s.block + m.base + m.start + off : nullptr;
        expect(p == want, "slice", op, long(uintptr_t(p)), long(uintptr_t(want)));
        break;
    }
    case 6: {  // adjust
        u32 start = fuzzed_u32(in, span), end = fuzzed_u32(in, span);
        int got = bpf_dynptr_adjust(r, start, end);
        int want = m.null || start > end ? -EINVAL : end > m.size ? -ERANGE : 0;
        expect(got == want, "adjust", op, got, want);
        if (!want) {
            m.start += start;
            m.size = end - start;
        }
        break;
    }
    case 7: {  // clone into another record
        int got = bpf_dynptr_clone(r, &s.rec[j]);
        int want = m.null ? -EINVAL : 0;
        expect(got == want, "clone", op, got, want);
        s.m[j] = m.null ? model{} : m;
        break;
    }
    case 8:  // read-only
        if (!m.null) {
            bpf_dynptr_set_rdonly(r);
            m.high |= 0x80;
        }
        break;
    case 9: {  // reserved bits and word, which every operation keeps
        u8 bits = in.byte() & 0xf;
        if (!m.null) {
            r->size = (r->size & ~0x0f000000u) | u32(bits) << 24;
            r->reserved = bits * 0x01010101u;
            m.high = (m.high & 0xf0) | bits;
            m.reserved = r->reserved;
        }
        break;
    }
    case 10:
        bpf_dynptr_set_null(r);
        m = model{};
        break;
    default: {  // queries
        expect(bpf_dynptr_is_null(r) == m.null, "is_null", op, bpf_dynptr_is_null(r), m.null);
        expect(bpf_dynptr_is_rdonly(r) == (!m.null && rdonly(m)), "is_rdonly", op, bpf_dynptr_is_rdonly(r),
               !m.null && rdonly(m));
        u32 want = m.null ? u32(-EINVAL) : m.size;
        expect(bpf_dynptr_size(r) == want, "size", op, long(bpf_dynptr_size(r)), long(want));
        break;
    }
    }
    for (unsigned k = 0; k < NR_RECORDS; k++)
        check_record(s, k, op);
    expect(!std::memcmp(s.block, s.bytes.get(), s.block_size), "block bytes", op, 0, 0);
}

}  // namespace
}  // namespace orvek

namespace fuzz {

int test_one_input(const uint8_t* data, size_t size)
{
    byte_reader in{data, size};
    orvek::u16 block_size = 0;
    in.take(&block_size, sizeof block_size);
    orvek::state s;
    s.block_size = block_size % (orvek::MAX_BLOCK + 1);
    s.block = static_cast<unsigned char*>(std::malloc(s.block_size ? s.block_size : 1));
    s.bytes.reset(new unsigned char[s.block_size + 1]);
    for (orvek::u32 k = 0; k < s.block_size; k++)
        s.block[k] = s.bytes[k] = orvek::u8(k * 7);
    for (auto& r : s.rec)
        orvek::bpf_dynptr_set_null(&r);
    for (unsigned op = 0; in.left && op < 512; op++)
        orvek::run_op(s, in, op);
    std::free(s.block);
    return 0;
}

}  // namespace fuzz
