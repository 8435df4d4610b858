// The drain of a user ring buffer over fuzzed ring bytes and positions:
// the input's first 8 bytes are the consumer (made a whole number of
// records, as only the kernel writes it) and producer positions, the
// ninth the drain's flags, the rest the data area. Whatever user space
// wrote, the drain hands out only samples that lie inside the ring's two
// copies of the data, moves the consumer only forward, by whole records
// and never past the producer, and answers with a count or one of its
// errors.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/err.h>
#include <orvek/errno.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr u32 DATA_SIZE = 4096;

struct fuzz_input {
    const u8* data;
    size_t size;
};

// The ring map as its type lays it out: the common record and the ring,
// whose pages 1 and 2 hold the positions and page 3 on the data twice.
struct ringbuf_map_view {
    bpf_map map;
    char* rb;
};

bpf_map* ring;

[[noreturn]] void fail(const char* what, long v)
{
    std::fprintf(stderr, "bpf_user_ringbuf: %s (%ld)\n", what, v);
    std::abort();
}

char* data_of() { return reinterpret_cast<ringbuf_map_view*>(ring)->rb + 3 * 4096; }
u32& consumer() { return *reinterpret_cast<u32*>(reinterpret_cast<ringbuf_map_view*>(ring)->rb + 4096); }
u32& producer() { return *reinterpret_cast<u32*>(reinterpret_cast<ringbuf_map_view*>(ring)->rb + 2 * 4096); }

struct drain_state {
    long samples;
    u32 sum;
};

u64 sample_cb(u64 dynptr, u64 ctx, u64, u64, u64)
{
    auto* d = reinterpret_cast<bpf_dynptr_kern*>(uintptr_t(dynptr));
    auto* s = reinterpret_cast<drain_state*>(uintptr_t(ctx));
    u32 size = __bpf_dynptr_size(d);
    auto* p = static_cast<const unsigned char*>(d->data);
    const char* lo = data_of();
    if (reinterpret_cast<const char*>(p) < lo || reinterpret_cast<const char*>(p) + size > lo + 2 * DATA_SIZE)
        fail("a sample outside the ring", long(size));
    for (u32 i = 0; i < size; i++)
        s->sum += p[i];
    s->samples++;
    return 0;
}

void setup(void*)
{
    bpf_attr attr;
    std::memset(&attr, 0, sizeof(attr));
    attr.map_create.map_type = BPF_MAP_TYPE_USER_RINGBUF;
    attr.map_create.max_entries = DATA_SIZE;
    ring = user_ringbuf_map_ops.map_alloc(&attr);
    if (IS_ERR(ring))
        std::abort();
    ring->ops = &user_ringbuf_map_ops;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < 9)
        return;
    u32 cons, prod;
    std::memcpy(&cons, in->data, 4);
    std::memcpy(&prod, in->data + 4, 4);
    // Only the kernel writes the consumer position (user space cannot map
    // its page writable), always by whole records.
    cons &= ~7u;
    u64 flags = in->data[8] & 7;
    size_t n = in->size - 9 < DATA_SIZE ? in->size - 9 : DATA_SIZE;
    std::memset(data_of(), 0, DATA_SIZE);
    std::memcpy(data_of(), in->data + 9, n);
    consumer() = cons;
    producer() = prod;
    drain_state s{0, 0};
    long r = long(s64(bpf_user_ringbuf_drain_proto.func(u64(uintptr_t(ring)), u64(uintptr_t(sample_cb)),
                                                         u64(uintptr_t(&s)), flags, 0)));
    u32 moved = consumer() - cons;
    if (producer() != prod)
        fail("the drain wrote the producer position", long(producer()));
    if (moved % 8)
        fail("the consumer moved by part of a record", long(moved));
    if (moved > prod - cons && prod - cons <= DATA_SIZE)
        fail("the consumer passed the producer", long(moved));
    if (flags & 4) {
        if (r != -EINVAL || moved)
            fail("unknown flags were not refused", r);
    } else if (r >= 0) {
        if (r != s.samples)
            fail("the count is not the samples handed out", r);
    } else if (r != -EINVAL && r != -E2BIG) {
        fail("an unexpected error", r);
    }
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
