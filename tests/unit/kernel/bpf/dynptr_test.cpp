// Dynamic pointers: the record's fields, the range check of every access
// (past the end, wrapping offsets, empty records), the flag and read-only
// refusals, the helpers and kfuncs over local memory, ring-buffer records,
// linear and paged socket buffers and XDP buffers with fragments; and
// programs that build and use dynamic pointers loaded through bpf() (the
// verifier tracks their records and references) and run by the test run.
#include <orvek/arch/pgtable.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_verifier.h>
#include <orvek/filter.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>
#include <orvek/xdp.h>

#include <numeric>

#include "real_maps.h"
#include "support/console_capture.h"

namespace bpf_dynptr_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_dynptr_kern;
using orvek::bpf_insn;
using orvek::s64;
using orvek::u32;
using orvek::u64;
using orvek::u8;

// Helpers take and return 64-bit register values, so pointers cross in both directions through
// uintptr_t. That round trip keeps the address whole whatever the pointer's width.
inline u64 arg(const void* p) { return u64(uintptr_t(p)); }
inline void* ptr(u64 v) { return reinterpret_cast<void*>(uintptr_t(v)); }

// Type numbers as bpf_dynptr_init takes them, not yet moved to their place in the size word. A
// comparison against a raw size word has to shift them first, as the adjust test does with LOCAL
// << 28.
constexpr u32 LOCAL = orvek::BPF_DYNPTR_TYPE_LOCAL, RINGBUF = orvek::BPF_DYNPTR_TYPE_RINGBUF,
              SKB = orvek::BPF_DYNPTR_TYPE_SKB, XDP = orvek::BPF_DYNPTR_TYPE_XDP;

// The helpers as a program calls them.
long from_mem(void* data, u64 size, u64 flags, bpf_dynptr_kern* d)
{
    // The size goes in as a full 64-bit value, which lets a test pass 0x100000010 and see that it
    // isn't cut down before the check. The record's address is the fourth argument and the unused
    // fifth is 0.
    return long(orvek::bpf_dynptr_from_mem_proto.func(arg(data), size, flags, arg(d), 0));
}
// The cast to long turns the helper's u64 result back into a signed number, so a refusal compares
// equal to -EINVAL or -E2BIG. Without flags given, the call passes 0.
long dread(void* dst, u64 len, const bpf_dynptr_kern* d, u64 off, u64 flags = 0)
{
    return long(orvek::bpf_dynptr_read_proto.func(arg(dst), len, arg(d), off, flags));
}
long dwrite(const bpf_dynptr_kern* d, u64 off, const void* src, u64 len, u64 flags = 0)
{
    return long(orvek::bpf_dynptr_write_proto.func(arg(d), off, arg(src), len, flags));
}
// The helper answers with an address in a register; 0, its refusal, becomes nullptr here. No error
// code comes back on this path, so tests can only tell "pointer" from "none".
void* ddata(const bpf_dynptr_kern* d, u64 off, u64 len)
{
    return ptr(orvek::bpf_dynptr_data_proto.func(arg(d), off, len, 0, 0));
}

// The shift binds tighter than the mask. The 7 keeps the three type bits and drops the read-only
// bit above them: 0xc0ffffff >> 28 is 0xc, and 0xc & 7 is 4.
u32 type_of(const bpf_dynptr_kern& d) { return d.size >> orvek::DYNPTR_TYPE_SHIFT & 7; }

// ---- The record -------------------------------------------------------------------------------------

TEST(DynptrRecord, FieldsAndLimits)
{
    // Programs hold the public 16-byte form on their stack while the helpers fill in the kernel
    // form at the same address, so a larger kernel form would write past the program's slots.
    static_assert(sizeof(bpf_dynptr_kern) == sizeof(orvek::bpf_dynptr));
    // With size at byte 4, the data pointer in front of it has four bytes, so these assertions
    // hold only where pointers are 32 bits wide.
    static_assert(offsetof(bpf_dynptr_kern, size) == 4 && offsetof(bpf_dynptr_kern, offset) == 8 &&
                  offsetof(bpf_dynptr_kern, reserved) == 12);
    unsigned char buf[8];
    bpf_dynptr_kern d;
    // Filling the record with 0xee first means that each field checked below was really written by
    // the call and not zero by luck.
    std::memset(&d, 0xee, sizeof d);
    // The size is the largest that 24 bits can hold, so any spill between size and type bits would
    // show in the next checks.
    orvek::bpf_dynptr_init(&d, buf, XDP, 5, 0xffffff);
    EXPECT_EQ(d.data, buf);
    EXPECT_EQ(d.offset, 5u);
    EXPECT_EQ(d.size, 0x40ffffffu) << "size in bits 0-23, type in 28-30, not read-only";
    orvek::bpf_dynptr_set_rdonly(&d);
    // Only bit 31 is added: 0x40ffffff | 0x80000000 is 0xc0ffffff. Size and type stay as they
    // were.
    EXPECT_EQ(d.size, 0xc0ffffffu);
    // The size accessor has to mask off both the type and the read-only bit, which are set at this
    // point.
    EXPECT_EQ(orvek::__bpf_dynptr_size(&d), 0xffffffu);
    orvek::bpf_dynptr_set_null(&d);
    const unsigned char zero[16] = {};
    EXPECT_EQ(std::memcmp(&d, zero, 16), 0) << "all 16 bytes";
    // 0xffffff is the last size that fits bits 0-23; one more would need bit 24, which lies
    // outside the size field.
    EXPECT_EQ(orvek::bpf_dynptr_check_size(0xffffff), 0);
    EXPECT_EQ(orvek::bpf_dynptr_check_size(0x1000000), -E2BIG);
    EXPECT_EQ(orvek::bpf_dynptr_check_size(0xffffffff), -E2BIG);
}

TEST(DynptrRecord, FromMemRefusalsLeaveANullRecord)
{
    unsigned char buf[32];
    bpf_dynptr_kern d;
    // The second row has both a bad size and a bad flag and expects -E2BIG, so the size is checked
    // first. The flag 1 << 40 lies above 32 bits and shows that the flags are tested at full
    // width. A size of 0 is accepted and gives a live, empty record. The 0xffffff row is larger
    // than buf, which is fine because making a record doesn't touch the memory.
    struct {
        u64 size, flags;
        long result;
    } cases[] = {
        {0x1000000, 0, -E2BIG}, {0x1000000, 1, -E2BIG}, {8, 1, -EINVAL},
        {8, 1ull << 40, -EINVAL}, {0xffffff, 0, 0},      {0, 0, 0},
        {0x100000010ull, 0, -E2BIG},  // not cut to its low 32 bits
    };
    for (const auto& c : cases) {
        // The garbage is put back for each row. Otherwise a refusal could pass on a record that an
        // earlier refusal had already cleared.
        std::memset(&d, 0xee, sizeof d);
        EXPECT_EQ(from_mem(buf, c.size, c.flags, &d), c.result) << c.size << " " << c.flags;
        // After a refusal the record must be null in every word, since a program may go on to hand
        // it to other helpers, which recognise it by its null data pointer.
        if (c.result) {
            EXPECT_EQ(d.data, nullptr);
            EXPECT_EQ(d.size | d.offset | d.reserved, 0u);
        } else {
            EXPECT_EQ(d.data, buf);
            EXPECT_EQ(type_of(d), LOCAL);
            EXPECT_EQ(orvek::__bpf_dynptr_size(&d), u32(c.size));
            EXPECT_EQ(d.offset, 0u);
            EXPECT_EQ(d.size & orvek::DYNPTR_RDONLY_BIT, 0u);
        }
    }
}

// ---- Range checks -----------------------------------------------------------------------------------

// Every access of len bytes at off into a record of size bytes: allowed
// exactly when it ends inside the record, for the read, write, data and
// slice paths alike.
TEST(DynptrRange, EveryAccessPathAgreesWithTheRule)
{
    // The rule is off <= size and len <= size - off. Summing off and len in 32 bits would not do:
    // 0xffffffff + 2 wraps to 1, 0x80000000 + 0x80000000 to 0, and 0xfffffff8 + 24 to exactly 16,
    // each of which looks in range for a 16-byte record. An empty access at off 16 is allowed, but
    // at 17 it is refused even though it touches no byte.
    struct {
        u32 size, off, len;
        bool ok;
    } cases[] = {
        {16, 0, 16, true},          {16, 16, 0, true},          {16, 17, 0, false},
        {16, 15, 1, true},          {16, 15, 2, false},         {16, 0, 17, false},
        {16, 8, 9, false},          {0, 0, 0, true},            {0, 0, 1, false},
        {0, 1, 0, false},           {16, 0xffffffff, 2, false}, {16, 2, 0xffffffff, false},
        {16, 0x80000000, 0x80000000, false},                    {16, 0xfffffff8, 24, false},
    };
    // The backing memory is larger than any record here (at most 16 bytes), so a refusal comes
    // from the record's size and not from the end of the vector.
    std::vector<unsigned char> mem(64);
    std::iota(mem.begin(), mem.end(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " off " << c.off << " len " << c.len);
        bpf_dynptr_kern d;
        ASSERT_EQ(from_mem(mem.data(), c.size, 0, &d), 0);
        long want = c.ok ? 0 : -E2BIG;
        // The helpers take the low 32 bits of their offset and length;
        // lengths beyond the buffers here are only used where refused.
        static unsigned char out[64];
        EXPECT_EQ(dread(out, c.len, &d, c.off), want);
        // An allowed write puts back the bytes the read before it fetched from the same range, so
        // the memory keeps its 0, 1, 2... pattern from row to row.
        EXPECT_EQ(dwrite(&d, c.off, out, c.len), want);
        EXPECT_EQ(ddata(&d, c.off, c.len) != nullptr, c.ok);
        EXPECT_EQ(orvek::bpf_dynptr_slice(&d, c.off, nullptr, c.len) != nullptr, c.ok);
        EXPECT_EQ(orvek::bpf_dynptr_slice_rdwr(&d, c.off, nullptr, c.len) != nullptr, c.ok);
        if (c.ok) {
            // The pointer leads into the caller's memory itself, not into a copy. For the empty
            // access at 16 it is mem + 16, just past the record but still non-null.
            EXPECT_EQ(ddata(&d, c.off, c.len), mem.data() + c.off);
        }
    }
}

// Narrowing changes where offset 0 lies and how far the view reaches; later accesses are measured
// against the view and not against the memory behind it.
TEST(DynptrRange, TheViewsOffsetCountsAndTheSizeLimitsIt)
{
    unsigned char mem[32];
    std::iota(mem, mem + 32, 0);
    bpf_dynptr_kern d;
    ASSERT_EQ(from_mem(mem, 32, 0, &d), 0);
    // Start and end are positions in the current view: offset becomes 0 + 8 and size 20 - 8 = 12,
    // so bytes 8 to 19 of mem remain reachable.
    ASSERT_EQ(orvek::bpf_dynptr_adjust(&d, 8, 20), 0);
    EXPECT_EQ(d.offset, 8u);
    EXPECT_EQ(orvek::bpf_dynptr_size(&d), 12u);
    unsigned char out[12];
    ASSERT_EQ(dread(out, 12, &d, 0), 0);
    EXPECT_EQ(out[0], 8);
    EXPECT_EQ(out[11], 19);
    // Offset 12 is mem[20], which exists in the buffer, yet it lies one past the view's 12 bytes
    // and is refused.
    EXPECT_EQ(dread(out, 1, &d, 12), -E2BIG) << "the end of the narrowed view";
    EXPECT_EQ(ddata(&d, 4, 1), mem + 12);
    // The last byte of the view: view offset 8 plus 11 is mem[19]. An offset added twice or left
    // out would give another address.
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 11, nullptr, 1), mem + 19);
}

// A ring-buffer record is plain memory too: direct pointers, copies.
TEST(DynptrRange, RingBufferRecordsAreReachedDirectly)
{
    // No ring is needed here: the type in the record alone selects the path, so plain stack memory
    // can stand in as the sample.
    unsigned char sample[24] = {};
    bpf_dynptr_kern d;
    orvek::bpf_dynptr_init(&d, sample, RINGBUF, 0, 24);
    // 8 + 16 ends exactly at the record's 24 bytes; the next line asks for one byte more and gets
    // nothing.
    EXPECT_EQ(ddata(&d, 8, 16), sample + 8);
    EXPECT_EQ(ddata(&d, 8, 17), nullptr);
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 20, nullptr, 4), sample + 20);
    const unsigned char in[2] = {1, 2};
    // Bytes 22 and 23 are the last two, so this write ends exactly at the edge of the record.
    EXPECT_EQ(dwrite(&d, 22, in, 2), 0);
    EXPECT_EQ(sample[23], 2);
    EXPECT_EQ(dwrite(&d, 0, in, 2, 1), -EINVAL) << "no write flags";
    unsigned char out[2];
    EXPECT_EQ(dread(out, 2, &d, 22), 0);
    EXPECT_EQ(out[0], 1);
}

// ---- Helpers on local memory ------------------------------------------------------------------------

TEST(DynptrHelpers, ReadAndWriteCopyAndAllowOverlap)
{
    // Each byte holds its own index, which lets the expected values below be read as source
    // offsets.
    unsigned char mem[16];
    std::iota(mem, mem + 16, 0);
    bpf_dynptr_kern d;
    ASSERT_EQ(from_mem(mem, 16, 0, &d), 0);
    unsigned char out[4] = {};
    EXPECT_EQ(dread(out, 4, &d, 3), 0);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[3], 6);
    const unsigned char in[2] = {0xaa, 0xbb};
    // 14 + 2 is 16, the record's size, so this is the last two-byte write that fits.
    EXPECT_EQ(dwrite(&d, 14, in, 2), 0);
    EXPECT_EQ(mem[14], 0xaa);
    EXPECT_EQ(mem[15], 0xbb);
    // Source and destination in the same memory, overlapping both ways.
    EXPECT_EQ(dread(mem + 2, 6, &d, 0), 0);
    // The six bytes 0 to 5 move up by two within the same memory. A plain forward byte copy would
    // read bytes it had already overwritten and leave 0, 1, 0, 1, 0, 1, 0, 1.
    const unsigned char after_read[8] = {0, 1, 0, 1, 2, 3, 4, 5};
    EXPECT_EQ(std::memcmp(mem, after_read, 8), 0);
    EXPECT_EQ(dwrite(&d, 0, mem + 2, 6), 0);
    // Now the same six bytes move down by two. Here a copy from the last byte backwards would
    // spoil its own source, giving 4, 5, 4, 5, 4, 5 in front. Bytes 6 and 7 lie outside the
    // destination and keep 4 and 5.
    const unsigned char after_write[8] = {0, 1, 2, 3, 4, 5, 4, 5};
    EXPECT_EQ(std::memcmp(mem, after_write, 8), 0);
}

TEST(DynptrHelpers, FlagsNullAndReadOnlyRecords)
{
    unsigned char mem[16] = {}, out[4];
    bpf_dynptr_kern d, null_d;
    orvek::bpf_dynptr_set_null(&null_d);
    ASSERT_EQ(from_mem(mem, 16, 0, &d), 0);
    EXPECT_EQ(dread(out, 4, &d, 0, 1), -EINVAL);
    EXPECT_EQ(dwrite(&d, 0, out, 4, 1), -EINVAL);
    // A null record is refused with -EINVAL, not with the -E2BIG that a live record of size 0
    // gives for the same access. Callers can therefore tell a record that was never made from one
    // that is too short.
    EXPECT_EQ(dread(out, 4, &null_d, 0), -EINVAL);
    EXPECT_EQ(dwrite(&null_d, 0, out, 4), -EINVAL);
    // Zero bytes at offset 0 would get a pointer from a live empty record; a null record gives
    // none.
    EXPECT_EQ(ddata(&null_d, 0, 0), nullptr);
    // A flagged read past the end is refused for the flag first.
    EXPECT_EQ(dread(out, 4, &d, 16, 2), -EINVAL);

    // The read-only bit belongs to the record and not to the memory: d stays writable while its
    // copy ro covers the same 16 bytes.
    bpf_dynptr_kern ro = d;
    orvek::bpf_dynptr_set_rdonly(&ro);
    mem[5] = 0x55;
    EXPECT_EQ(dread(out, 1, &ro, 5), 0) << "read-only records are read";
    EXPECT_EQ(out[0], 0x55);
    EXPECT_EQ(dwrite(&ro, 0, out, 1), -EINVAL);
    EXPECT_EQ(dwrite(&ro, 100, out, 1), -EINVAL) << "refused before the range check";
    // The data helper hands out a pointer that may be written through, so it refuses read-only
    // records altogether. The read-only slice just below is the way to get a direct pointer to
    // them.
    EXPECT_EQ(ddata(&ro, 0, 1), nullptr);
    EXPECT_EQ(orvek::bpf_dynptr_slice(&ro, 0, nullptr, 1), mem);
    EXPECT_EQ(orvek::bpf_dynptr_slice_rdwr(&ro, 0, nullptr, 1), nullptr);
}

// An unknown type must fail on every path without flooding the console, however often a program
// repeats the call.
TEST(DynptrHelpers, UnknownTypeWarnsOnceAndFails)
{
    unsigned char mem[8] = {}, out[1];
    bpf_dynptr_kern d;
    // Type 6 fits the three type bits but is none of the four types used in these tests. The init
    // call stores it unchecked, so each access has to notice it.
    orvek::bpf_dynptr_init(&d, mem, 6, 0, 8);
    test_support::console_capture cap;
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(dread(out, 1, &d, 0), -EFAULT);
        EXPECT_EQ(dwrite(&d, 0, out, 1), -EFAULT);
        EXPECT_EQ(ddata(&d, 0, 1), nullptr);
        // A buffer is offered here, but the slice must not fall back on it when it can't tell what
        // the record covers.
        EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 0, out, 1), nullptr);
    }
    EXPECT_EQ(cap.count("bpf_dynptr_read: unknown dynptr type 6"), 1u);
    EXPECT_EQ(cap.count("bpf_dynptr_write: unknown dynptr type 6"), 1u);
    EXPECT_EQ(cap.count("bpf_dynptr_data: unknown dynptr type 6"), 1u);
    // Read, write and data account for three of the four; the fourth is the slice's. Each path
    // therefore warns once on its own, over the two rounds, instead of sharing a single warning.
    EXPECT_EQ(cap.count("unknown dynptr type 6"), 4u);
}

// ---- Kfuncs ------------------------------------------------------------------------------------------

TEST(DynptrKfuncs, AdjustNarrowsAndKeepsTheHighBits)
{
    unsigned char mem[16];
    bpf_dynptr_kern d;
    ASSERT_EQ(from_mem(mem, 16, 0, &d), 0);
    // Bits 25 and 27 lie between the size and the type. Adjusting rewrites the size, so they show
    // whether the rest of the word is carried over.
    d.size |= 0x0a000000;  // reserved bits
    orvek::bpf_dynptr_set_rdonly(&d);
    // The rows run in order on the same record, so each one starts from what the row before left.
    // After {4, 4} the view is empty at offset 4; {0, 0} still fits it, while {1, 1} is now out of
    // range. A start after the end gives -EINVAL, a position past the view -ERANGE, and a refusal
    // changes neither offset nor size.
    struct {
        u32 start, end;
        int result;
        u32 offset, size;
    } cases[] = {
        {5, 4, -EINVAL, 0, 16}, {0, 17, -ERANGE, 0, 16}, {17, 17, -ERANGE, 0, 16},
        {4, 4, 0, 4, 0},        {0, 0, 0, 4, 0},          {1, 1, -ERANGE, 4, 0},
    };
    // A copy taken before the rows run, so that narrowing it leaves d at offset 0 and size 16 for
    // them.
    bpf_dynptr_kern w = d;
    ASSERT_EQ(orvek::bpf_dynptr_adjust(&w, 2, 14), 0);
    EXPECT_EQ(w.offset, 2u);
    // The new size is 14 - 2 = 12, or 0xc. Above it stand the two extra bits (0x0a000000), the
    // read-only bit (0x80000000) and the type.
    EXPECT_EQ(w.size, 0x8a00000cu | (LOCAL << 28)) << "bits 24-31 kept";
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.end);
        EXPECT_EQ(orvek::bpf_dynptr_adjust(&d, c.start, c.end), c.result);
        EXPECT_EQ(d.offset, c.offset);
        EXPECT_EQ(orvek::__bpf_dynptr_size(&d), c.size);
    }
    // Narrowing must not lose the read-only bit, or a program could gain write access merely by
    // adjusting its record.
    EXPECT_EQ(ddata(&w, 0, 1), nullptr) << "still read-only";
    bpf_dynptr_kern null_d;
    orvek::bpf_dynptr_set_null(&null_d);
    // The range 0 to 0 is valid for an empty record, as a row above shows, so this refusal comes
    // from the record being null.
    EXPECT_EQ(orvek::bpf_dynptr_adjust(&null_d, 0, 0), -EINVAL);
}

TEST(DynptrKfuncs, QueriesAndClone)
{
    unsigned char mem[16];
    bpf_dynptr_kern d, c, null_d;
    orvek::bpf_dynptr_set_null(&null_d);
    ASSERT_EQ(from_mem(mem, 16, 0, &d), 0);
    // A value in the fourth word, which the queries don't look at, lets the comparison after the
    // clone show that this word is copied too.
    d.reserved = 0x12345678;
    EXPECT_FALSE(orvek::bpf_dynptr_is_null(&d));
    EXPECT_TRUE(orvek::bpf_dynptr_is_null(&null_d));
    EXPECT_FALSE(orvek::bpf_dynptr_is_rdonly(&d));
    EXPECT_FALSE(orvek::bpf_dynptr_is_rdonly(&null_d));
    EXPECT_EQ(orvek::bpf_dynptr_size(&d), 16u);
    // The size is returned unsigned, so the error arrives as a huge number (0xffffffea for
    // -EINVAL). It can't be mistaken for a size, since those stay within 24 bits.
    EXPECT_EQ(orvek::bpf_dynptr_size(&null_d), u32(-EINVAL));
    orvek::bpf_dynptr_set_rdonly(&d);
    EXPECT_TRUE(orvek::bpf_dynptr_is_rdonly(&d));
    bpf_dynptr_kern null_rdonly = null_d;
    // The bit is set by hand on a record with no data, to show that the query looks for null
    // before it looks at the bit.
    null_rdonly.size = orvek::DYNPTR_RDONLY_BIT;
    EXPECT_FALSE(orvek::bpf_dynptr_is_rdonly(&null_rdonly)) << "a null record is never read-only";

    std::memset(&c, 0xee, sizeof c);
    EXPECT_EQ(orvek::bpf_dynptr_clone(&d, &c), 0);
    EXPECT_EQ(std::memcmp(&c, &d, 16), 0) << "all 16 bytes, the reserved word too";
    // At this point c still holds the copy of d from above. A failed clone has to clear it, or the
    // caller would keep a usable record after an error.
    EXPECT_EQ(orvek::bpf_dynptr_clone(&null_d, &c), -EINVAL);
    EXPECT_TRUE(orvek::bpf_dynptr_is_null(&c));
    EXPECT_EQ(c.size | c.offset | c.reserved, 0u);
}

// ---- Socket buffers ----------------------------------------------------------------------------------

// A packet of 40 linear bytes and a 60-byte page fragment; byte i is i + 1.
struct paged_skb {
    orvek::sk_buff* skb;
    // The only reference to this page passes to the buffer as its fragment, so freeing the buffer
    // is what releases it and the destructor has no separate put.
    orvek::page* pg;
    static constexpr u32 HEAD = 40, FRAG = 60;
    paged_skb()
    {
        // 128 bytes leave room for the 40 linear ones; skb_put then moves the tail and adds those
        // 40 to the length.
        skb = orvek::alloc_skb(128, orvek::GFP_KERNEL);
        auto* head = static_cast<unsigned char*>(orvek::skb_put(skb, HEAD));
        for (u32 i = 0; i < HEAD; i++)
            head[i] = u8(i + 1);
        pg = orvek::alloc_page(orvek::GFP_KERNEL);
        auto* va = static_cast<unsigned char*>(orvek::page_address(pg));
        // The fragment begins 100 bytes into its page, so code that forgot the fragment's own
        // offset would read different bytes. Packet byte 40 is at va[100] and holds 41, carrying
        // on the numbering of the linear part.
        for (u32 i = 0; i < FRAG; i++)
            va[100 + i] = u8(HEAD + i + 1);
        orvek::skb_fill_page_desc(skb, 0, pg, 100, FRAG);
        // Filling the descriptor doesn't touch the lengths, so they are raised by hand. len
        // becomes 100 and data_len 60, and their difference, 40, is what the buffer code takes as
        // the linear part.
        skb->len += FRAG;
        skb->data_len += FRAG;
        // The memory charged to the buffer counts the whole page, not just the 60 bytes used of
        // it.
        skb->truesize += 4096;
    }
    ~paged_skb() { orvek::kfree_skb(skb); }
};

TEST(DynptrSkb, ReadsWritesAndSlices)
{
    paged_skb p;
    bpf_dynptr_kern d;
    // As the packet kfuncs make them: over the whole packet, offset 0.
    orvek::bpf_dynptr_init(&d, p.skb, SKB, 0, p.skb->len);
    // For a packet record, data points to the sk_buff and not to bytes. The size is the one given
    // when the record was made, 40 linear plus 60 paged bytes.
    EXPECT_EQ(orvek::bpf_dynptr_size(&d), 100u);
    unsigned char out[16];
    // Bytes 35 to 39 come from the head and 40 to 44 from the page, so out must hold 36 to 45
    // without a break.
    ASSERT_EQ(dread(out, 10, &d, 35), 0) << "across the end of the linear part";
    for (u32 i = 0; i < 10; i++)
        EXPECT_EQ(out[i], u8(36 + i));
    EXPECT_EQ(dread(out, 1, &d, 100), -E2BIG);
    EXPECT_EQ(ddata(&d, 0, 4), nullptr) << "packet memory only through the slices";

    // Linear range: a pointer into the head; paged range: the buffer or none.
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 4, nullptr, 8), p.skb->data + 4);
    // Bytes 38 to 41 straddle the head and the page, so no single pointer covers them; without a
    // buffer to copy into, the slice has nothing to return.
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 38, nullptr, 4), nullptr);
    std::memset(out, 0, sizeof out);
    // With a buffer the same range is gathered there, and the returned pointer is the buffer
    // itself. A caller must compare the pointer to know whether writing through it would reach the
    // packet.
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 38, out, 4), out);
    EXPECT_EQ(out[0], 39);
    EXPECT_EQ(out[3], 42);
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 97, out, 4), nullptr) << "past the end";
    EXPECT_EQ(orvek::bpf_dynptr_slice_rdwr(&d, 0, nullptr, 4), p.skb->data);

    // The record's own offset counts for the packet too.
    bpf_dynptr_kern w = d;
    // The view now covers packet bytes 30 to 49. Offset 8 in it is packet byte 38, which holds 39.
    ASSERT_EQ(orvek::bpf_dynptr_adjust(&w, 30, 50), 0);
    ASSERT_EQ(dread(out, 4, &w, 8), 0);
    EXPECT_EQ(out[0], 39);

    const unsigned char in[3] = {0xa1, 0xa2, 0xa3};
    // Offset 0 of the narrowed view is packet byte 30, and the bytes are stored in the packet
    // itself, so every other record over it sees them.
    ASSERT_EQ(dwrite(&w, 0, in, 3), 0);
    EXPECT_EQ(p.skb->data[30], 0xa1);
    EXPECT_EQ(dwrite(&d, 0, in, 3, 1ull << 20), -EINVAL) << "an unknown store flag";

    bpf_dynptr_kern ro = d;
    orvek::bpf_dynptr_set_rdonly(&ro);
    EXPECT_EQ(dwrite(&ro, 0, in, 1), -EINVAL);
    // The write made through w shows up here because ro shares the packet: bytes 30 and 31 now
    // hold 0xa1 and 0xa2.
    EXPECT_EQ(dread(out, 2, &ro, 30), 0);
    EXPECT_EQ(out[1], 0xa2);
    EXPECT_EQ(orvek::bpf_dynptr_slice_rdwr(&ro, 0, nullptr, 4), nullptr);
    EXPECT_EQ(orvek::bpf_dynptr_slice(&ro, 0, nullptr, 4), p.skb->data);
}

// ---- XDP buffers -----------------------------------------------------------------------------------

// 32 linear bytes (byte i is i) and a 24-byte fragment (0x80 + i).
struct frag_xdp {
    // The linear page and the fragment's page. Unlike the socket buffer's page, both stay owned by
    // this struct, which puts them itself.
    orvek::page* pg;
    orvek::page* fp;
    // The buffer keeps a pointer to this member, so the object must stay where it was built for as
    // long as the buffer is in use.
    orvek::xdp_rxq_info rxq{};
    orvek::xdp_buff xdp{};
    frag_xdp()
    {
        pg = orvek::alloc_page(orvek::GFP_KERNEL);
        auto* hard = static_cast<unsigned char*>(orvek::page_address(pg));
        // Clearing the whole page also clears the shared info at its end, of which only a few
        // fields are set below.
        std::memset(hard, 0, 4096);
        rxq.mem.type = orvek::MEM_TYPE_PAGE_ORDER0;
        rxq.frag_size = 4096;
        xdp.data_hard_start = hard;
        // 256 bytes of headroom, and data_meta equal to data, meaning an empty metadata area.
        xdp.data = xdp.data_meta = hard + 256;
        xdp.data_end = hard + 256 + 32;
        xdp.frame_sz = 4096;
        xdp.rxq = &rxq;
        for (u32 i = 0; i < 32; i++)
            hard[256 + i] = u8(i);
        fp = orvek::alloc_page(orvek::GFP_KERNEL);
        auto* va = static_cast<unsigned char*>(orvek::page_address(fp));
        for (u32 i = 0; i < 24; i++)
            va[i] = u8(0x80 + i);
        // The shared info lies in the last 256 bytes of the frame. The buffer code works out its
        // place from data_hard_start and frame_sz, so page, frame size and this address have to
        // agree.
        auto* sh = reinterpret_cast<orvek::skb_shared_info*>(hard + 4096 - 256);
        sh->nr_frags = 1;
        sh->xdp_frags_size = 24;
        orvek::skb_frag_fill_page_desc(&sh->frags[0], fp, 0, 24);
        // The fragment is only looked at when this flag is set; without it the buffer would count
        // as its 32 linear bytes alone.
        xdp.flags = orvek::XDP_FLAGS_HAS_FRAGS;
    }
    ~frag_xdp()
    {
        orvek::put_page(fp);
        orvek::put_page(pg);
    }
};

TEST(DynptrXdp, ReadsWritesAndSlices)
{
    frag_xdp f;
    bpf_dynptr_kern d;
    // The size is passed by hand and covers linear part and fragment: 32 + 24 = 56. Nothing ties
    // it to the buffer afterwards, which the end of this test relies on.
    orvek::bpf_dynptr_init(&d, &f.xdp, XDP, 0, 32 + 24);
    EXPECT_EQ(orvek::bpf_dynptr_size(&d), 56u);
    unsigned char out[8];
    ASSERT_EQ(dread(out, 4, &d, 30), 0) << "across into the fragment";
    const unsigned char want[4] = {30, 31, 0x80, 0x81};
    EXPECT_EQ(std::memcmp(out, want, 4), 0);
    const unsigned char in[2] = {0xfe, 0xfd};
    // One byte on each side of the border: 31 is the last linear byte and 32 the first of the
    // fragment.
    ASSERT_EQ(dwrite(&d, 31, in, 2), 0);
    EXPECT_EQ(static_cast<unsigned char*>(f.xdp.data)[31], 0xfe);
    EXPECT_EQ(static_cast<unsigned char*>(orvek::page_address(f.fp))[0], 0xfd);
    EXPECT_EQ(dwrite(&d, 0, in, 1, 1), -EINVAL) << "no store flags for XDP";
    EXPECT_EQ(ddata(&d, 0, 1), nullptr);

    // Record offset 2 maps straight to data + 2, as the four bytes all lie in the linear part.
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 2, nullptr, 4), static_cast<unsigned char*>(f.xdp.data) + 2);
    // Offset 36 less the 32 linear bytes is byte 4 of the fragment's page.
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 36, nullptr, 4),
              static_cast<unsigned char*>(orvek::page_address(f.fp)) + 4)
        << "a range inside one fragment is direct";
    // Offsets 30 to 33 cross from the linear part into the fragment, so there is no direct
    // pointer, and no buffer was given for a copy.
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 30, nullptr, 4), nullptr);
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 30, out, 4), out);
    // The gathered copy includes the two bytes just written, 0xfe and 0xfd, between the untouched
    // 30 and 0x81.
    const unsigned char want2[4] = {30, 0xfe, 0xfd, 0x81};
    EXPECT_EQ(std::memcmp(out, want2, 4), 0);
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 53, out, 4), nullptr) << "past the end";

    // The frame shrinks after the record was made: what lies beyond its
    // new end is neither read, written nor sliced.
    f.xdp.data_end = static_cast<unsigned char*>(f.xdp.data) + 8;
    // With 8 linear bytes left the frame holds 8 + 24 = 32, while the record still says 56. The
    // 0xcc pattern shows that a refused slice copies nothing into the buffer.
    std::memset(out, 0xcc, sizeof out);
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 30, out, 4), nullptr);
    EXPECT_EQ(out[0], 0xcc);
    // 30 + 4 = 34 passes the record's own check against 56 but not the frame's 32 bytes. That
    // second check answers -EINVAL, where the first would have said -E2BIG.
    EXPECT_EQ(dread(out, 4, &d, 30), -EINVAL);
    EXPECT_EQ(dwrite(&d, 31, in, 2), -EINVAL);
    // The border between linear part and fragment has moved to 8, so offset 10 is now byte 2 of
    // the fragment.
    EXPECT_EQ(orvek::bpf_dynptr_slice(&d, 10, out, 4), static_cast<unsigned char*>(orvek::page_address(f.fp)) + 2)
        << "inside the frame still";
}

// ---- Programs ------------------------------------------------------------------------------------------

bpf_insn I(u8 code, u8 dst = 0, u8 src = 0, short off = 0, int imm = 0)
{
    bpf_insn i{};
    i.code = code;
    // Both register numbers are four-bit fields in the instruction, hence the masks.
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

// A small assembler for the programs below.
struct asm_prog {
    // The instructions in order. Each method appends to them and returns the object, so calls
    // chain. Jump distances count instructions and not calls: fp, map_fd, map_value and func_addr
    // append two each, the other methods one. Changing a chain that a jump crosses means
    // recounting its skip.
    std::vector<bpf_insn> v;
    asm_prog& mov(u8 dst, int imm) { return put(I(0xb7, dst, 0, 0, imm)); }
    asm_prog& movr(u8 dst, u8 src) { return put(I(0xbf, dst, src)); }
    // Register 10 is the read-only frame pointer, so its value is copied first and the offset,
    // negative for stack slots, is added to the copy.
    asm_prog& fp(u8 dst, short off) { return movr(dst, 10).put(I(0x07, dst, 0, 0, off)); }
    asm_prog& call(int id) { return put(I(0x85, 0, 0, 0, id)); }
    asm_prog& map_fd(u8 dst, long fd) { return put(I(0x18, dst, 1, 0, int(fd))).put(I(0)); }
    // A 64-bit immediate takes two instruction slots. Source register 2 marks the first as a map
    // descriptor whose value address is wanted, and the second slot carries the offset into the
    // value. In map_fd the mark is 1 and the second slot stays empty.
    asm_prog& map_value(u8 dst, long fd, int off) { return put(I(0x18, dst, 2, 0, int(fd))).put(I(0, 0, 0, 0, off)); }
    asm_prog& stx64(u8 dst, short off, u8 src) { return put(I(0x7b, dst, src, off)); }
    asm_prog& st64(u8 dst, short off, int imm) { return put(I(0x7a, dst, 0, off, imm)); }
    asm_prog& st8(u8 dst, short off, int imm) { return put(I(0x72, dst, 0, off, imm)); }
    asm_prog& jeq(u8 dst, int imm, short skip) { return put(I(0x15, dst, 0, skip, imm)); }
    asm_prog& ldx64(u8 dst, u8 src, short off) { return put(I(0x79, dst, src, off)); }
    // A call of the subprogram skip instructions after the next one, and
    // the address of one for a callback.
    asm_prog& call_sub(int skip) { return put(I(0x85, 0, 1, 0, skip)); }
    // The distance is counted from the slot after the first one, so the empty second slot of this
    // very instruction counts as one.
    asm_prog& func_addr(u8 dst, int skip) { return put(I(0x18, dst, 4, 0, skip)).put(I(0)); }
    asm_prog& exit() { return put(I(0x95)); }
    asm_prog& put(bpf_insn i)
    {
        v.push_back(i);
        return *this;
    }
};

constexpr unsigned long INSNS_AT = UBASE + 0x1000;  // up to 512 instructions
// The areas lie back to back: a type blob over 0x400 bytes would run into the function information
// that starts at 0x2400.
constexpr unsigned long BTF_AT = UBASE + 0x2000;        // up to 0x400 bytes
constexpr unsigned long FUNC_INFO_AT = UBASE + 0x2400;  // up to 0x400 bytes
// The log in pages of its own, clear of the other tests' user pages: the
// walk of a loop writes a line per instruction it visits.
constexpr unsigned long LOG_AT = 0x4c000000;
// 64 KiB, all of it zeroed before a load and read back after it.
constexpr u32 LOG_SIZE = 16 * 4096;

// Type information for a program with one callback: int main(void *ctx)
// and int cb(void *d, void *c), both static.
std::vector<u8> callback_btf()
{
    // Offset 0 holds the empty string, which unnamed types refer to. The array's own closing zero
    // ends the last name.
    const char strings[] = "\0int\0ctx\0main\0d\0c\0cb";
    // The search includes the terminating zero, so "c" isn't found at the start of "ctx" but at
    // its own place, offset 16. It begins at 1 to pass over the empty name.
    auto name = [&](const char* n) { return u32(std::string(strings, sizeof strings).find(std::string(n) + '\0', 1)); };
    // A type's id is its position in this list, counted from 1, and later entries and the load's
    // function information refer to these ids. Inserting a type therefore renumbers all that
    // follow. The second word of each entry holds its kind from bit 24 up and a count in the low
    // bits: 2 for the callback's prototype, which is followed by two name and type pairs.
    std::vector<u32> t = {
        name("int"), 1u << 24, 4, (1u << 24) | 32,                   // 1: int
        0, 2u << 24, 0,                                              // 2: void *
        0, (13u << 24) | 1, 1, name("ctx"), 2,                       // 3: int (void *ctx)
        name("main"), 12u << 24, 3,                                  // 4: main
        0, (13u << 24) | 2, 1, name("d"), 2, name("c"), 2,           // 5: int (void *d, void *c)
        name("cb"), 12u << 24, 5,                                    // 6: cb
    };
    orvek::btf_header h{};
    h.magic = 0xeb9f;
    h.version = 1;
    h.hdr_len = sizeof h;
    h.type_len = u32(t.size() * 4);
    // Section offsets count from the end of the header. The types begin at 0, left so by the
    // zeroed header, and take 25 words or 100 bytes, so the strings start at 100.
    h.str_off = h.type_len;
    h.str_len = sizeof strings;
    std::vector<u8> b(sizeof h + h.type_len + h.str_len);
    std::memcpy(b.data(), &h, sizeof h);
    std::memcpy(b.data() + sizeof h, t.data(), h.type_len);
    std::memcpy(b.data() + sizeof h + h.type_len, strings, sizeof strings);
    return b;
}

// Programs of the syscall type, loaded as a loader with every right, their
// log kept; maps made through bpf().
struct DynptrProgs : RealMaps {
    int saved_jit;
    // Descriptors to give up in TearDown; load_btf adds its own here besides those of the
    // programs.
    std::vector<long> prog_fds;
    // The text of the latest load only: each call of load replaces it, so it must be checked
    // before the next one.
    std::string log;
    void SetUp() override
    {
        // Set once per process. The log pages are left mapped when a test ends, and mapping them
        // again for each test isn't needed.
        static bool mapped;
        if (!mapped) {
            constexpr orvek::pte_t USER_RW =
                orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
            ASSERT_EQ(orvek::host_user_map(orvek::current->thread.page_dir, LOG_AT, LOG_SIZE, USER_RW), 0);
            mapped = true;
        }
        // The host has no JIT: the interpreter runs what was loaded.
        saved_jit = orvek::bpf_jit_enable;
        orvek::bpf_jit_enable = 0;
    }
    void TearDown() override
    {
        for (long fd : prog_fds)
            orvek::host_syscall(6, unsigned(fd));
        prog_fds.clear();
        orvek::bpf_jit_enable = saved_jit;
        RealMaps::TearDown();
        // Sleepable programs go after a tasks-trace grace period.
        for (int i = 0; i < 2; i++) {
            // Each round waits out the trace grace period, then the ordinary one, then runs the
            // work their callbacks queued. The second round catches what the first one set off in
            // turn.
            orvek::rcu_barrier_tasks_trace();
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
    }
    long load_btf(const std::vector<u8>& blob)
    {
        put_bytes(BTF_AT, blob.data(), blob.size());
        orvek::bpf_attr a;
        std::memset(&a, 0, sizeof a);
        a.btf_load.btf = BTF_AT;
        a.btf_load.btf_size = u32(blob.size());
        long fd = bpf(orvek::BPF_BTF_LOAD, a);
        if (fd >= 0)
            prog_fds.push_back(fd);
        return fd;
    }
    // The descriptor or the error; the verifier's log in log. Function
    // information (instruction, type pairs) goes with a type descriptor.
    long load(const asm_prog& p, long btf_fd = -1, const std::vector<u32>& func_info = {})
    {
        EXPECT_LE(p.v.size() * sizeof(bpf_insn), 0x1000u);
        put_bytes(INSNS_AT, p.v.data(), p.v.size() * sizeof(bpf_insn));
        // The area is shared by all loads, so it is cleared first; otherwise a load that logs
        // little could show the text of an earlier one.
        std::vector<char> zero(LOG_SIZE, 0);
        put_bytes(LOG_AT, zero.data(), zero.size());
        orvek::bpf_attr a;
        std::memset(&a, 0, sizeof a);
        a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SYSCALL;
        a.prog_load.prog_flags = orvek::BPF_F_SLEEPABLE;
        a.prog_load.insns = INSNS_AT;
        a.prog_load.insn_cnt = u32(p.v.size());
        a.prog_load.log_level = 1;
        a.prog_load.log_buf = LOG_AT;
        a.prog_load.log_size = LOG_SIZE;
        if (btf_fd >= 0) {
            // Function information is a flat list of u32 pairs, eight bytes to a record: {0, 4, 8,
            // 6} is 16 bytes and two records.
            put_bytes(FUNC_INFO_AT, func_info.data(), func_info.size() * 4);
            a.prog_load.prog_btf_fd = u32(btf_fd);
            a.prog_load.func_info = FUNC_INFO_AT;
            a.prog_load.func_info_cnt = u32(func_info.size() / 2);
            a.prog_load.func_info_rec_size = 8;
        }
        long fd = bpf(orvek::BPF_PROG_LOAD, a);
        std::vector<char> text(LOG_SIZE);
        get_bytes(LOG_AT, text.data(), text.size());
        // The last byte is forced to zero so that a log filling the whole area still ends inside
        // the vector.
        text.back() = 0;
        log = text.data();
        if (fd >= 0)
            prog_fds.push_back(fd);
        return fd;
    }
    // Loads a program the verifier must accept as it stands: its log holds
    // only the closing statistics.
    long load_accepted(const asm_prog& p, long btf_fd = -1, const std::vector<u32>& func_info = {})
    {
        long fd = load(p, btf_fd, func_info);
        EXPECT_GE(fd, 0) << log;
        // Anything the verifier objects to is written ahead of its statistics, so a log that
        // begins with "processed " carries no objection. This is checked besides the descriptor,
        // because a load may return one even though the walk complained.
        EXPECT_EQ(log.rfind("processed ", 0), 0u) << "the walk refused:\n" << log;
        return fd;
    }
    // A test run: the program's return value.
    long run(long fd)
    {
        orvek::bpf_attr r;
        std::memset(&r, 0, sizeof r);
        r.test.prog_fd = u32(fd);
        EXPECT_EQ(orvek::kern_sys_bpf(orvek::BPF_PROG_TEST_RUN, &r, sizeof r), 0);
        // The return value comes back as an unsigned 32-bit word; going through int first lets a
        // negative result stay negative.
        return long(int(r.test.retval));
    }
    long array(u32 value_size)
    {
        long fd = create(map_attr(orvek::BPF_MAP_TYPE_ARRAY, 4, value_size, 1));
        EXPECT_GE(fd, 0);
        return fd;
    }
    // Points at the array's live value, not a copy: what a test stores here the program sees, and
    // the program's results can be read here after the run.
    unsigned char* value_of(long fd)
    {
        orvek::bpf_map* m = real_map(fd);
        u32 key = 0;
        return static_cast<unsigned char*>(m->ops->map_lookup_elem(m, &key));
    }
};

// The value: 32 bytes of memory the dynamic pointer covers, then the
// helpers' results, one 64-bit word each.
constexpr int RESULTS = 32;

// r6 = results; the dynamic pointer at fp-16 over size bytes of the value.
asm_prog local_prologue(long arr, int size)
{
    asm_prog p;
    // Helper calls destroy r1 to r5 but keep r6, so the address of the results survives all the
    // calls that follow.
    p.map_value(6, arr, RESULTS);
    p.map_value(1, arr, 0).mov(2, size).mov(3, 0).fp(4, -16).call(orvek::BPF_FUNC_dynptr_from_mem);
    // The first result word takes the outcome of making the record, so a refusal there can be told
    // from failures of later calls.
    p.stx64(6, 0, 0);
    return p;
}

TEST_F(DynptrProgs, LocalDynptrReadWriteAndDataThroughTheVerifier)
{
    // 72 bytes: the 32 the record may cover and five result words.
    long arr = array(RESULTS + 40);
    unsigned char* val = value_of(arr);
    for (int i = 0; i < 32; i++)
        val[i] = u8(i);
    asm_prog p = local_prologue(arr, 32);
    // Read 8 bytes at offset 4 into fp-24, write them back at offset 20.
    p.fp(1, -24).mov(2, 8).fp(3, -16).mov(4, 4).mov(5, 0).call(orvek::BPF_FUNC_dynptr_read).stx64(6, 8, 0);
    // The write's source is the stack slot the read has just filled, so bytes 4 to 11 of the value
    // end up at 20 to 27.
    p.fp(1, -16).mov(2, 20).fp(3, -24).mov(4, 8).mov(5, 0).call(orvek::BPF_FUNC_dynptr_write).stx64(6, 16, 0);
    // A direct pointer to 4 bytes at offset 0, written through.
    p.fp(1, -16).mov(2, 0).mov(3, 4).call(orvek::BPF_FUNC_dynptr_data);
    // The verifier insists on the null test before the store. Offset 3 is the last of the four
    // bytes the pointer was asked for.
    p.jeq(0, 0, 1).st8(0, 3, 0x77);
    p.mov(0, 7).exit();
    long fd = load_accepted(p);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(run(fd), 7);
    u64 res[3];
    std::memcpy(res, val + RESULTS, sizeof res);
    EXPECT_EQ(res[0], 0u);
    EXPECT_EQ(res[1], 0u);
    EXPECT_EQ(res[2], 0u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(val[20 + i], u8(4 + i));
    EXPECT_EQ(val[3], 0x77);
    // Bytes 19 and 28 border the written range 20 to 27 and must be as they were.
    EXPECT_EQ(val[19], 19);
    EXPECT_EQ(val[28], 28);
}

// The run-time range check behind programs the verifier accepts: the
// offsets are plain numbers to it.
TEST_F(DynptrProgs, RangeAndFlagRefusalsReachThePrograms)
{
    long arr = array(RESULTS + 40);
    struct {
        const char* what;
        int size, off, len, flags;
        long read, write;
    } cases[] = {
        {"inside", 32, 24, 8, 0, 0, 0},
        {"past the end", 32, 28, 8, 0, -E2BIG, -E2BIG},
        {"empty at the end", 32, 32, 0, 0, 0, 0},
        {"empty past the end", 32, 33, 0, 0, -E2BIG, -E2BIG},
        {"wrapping offset", 32, -1, 2, 0, -E2BIG, -E2BIG},
        {"zero-size record", 0, 0, 1, 0, -E2BIG, -E2BIG},
        {"zero-size record, empty access", 0, 0, 0, 0, 0, 0},
        {"a flag", 32, 0, 4, 1, -EINVAL, -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asm_prog p = local_prologue(arr, c.size);
        // The verifier refuses a helper that reads uninitialised stack, and the write below takes
        // its source from this slot, so it gets a value first.
        p.st64(10, -24, 0);
        p.fp(1, -24).mov(2, c.len).fp(3, -16).mov(4, c.off).mov(5, c.flags).call(orvek::BPF_FUNC_dynptr_read);
        p.stx64(6, 8, 0);
        p.fp(1, -16).mov(2, c.off).fp(3, -24).mov(4, c.len).mov(5, c.flags).call(orvek::BPF_FUNC_dynptr_write);
        p.stx64(6, 16, 0);
        // The length is the constant 0, so this call tests the offset alone; it takes no flags,
        // and the row with a flag still gets its pointer.
        p.fp(1, -16).mov(2, c.off).mov(3, 0).call(orvek::BPF_FUNC_dynptr_data);
        // The pointer itself is not stored, only whether there was one: r7 begins as 0 and the
        // jump skips setting it to 1 when r0 is null.
        p.mov(7, 0).jeq(0, 0, 1).mov(7, 1).stx64(6, 24, 7);
        p.mov(0, 0).exit();
        long fd = load_accepted(p);
        ASSERT_GE(fd, 0);
        // Overwrites the four result words, so values left by the previous row can't pass for this
        // one's.
        std::memset(value_of(arr) + RESULTS, 0xee, 32);
        EXPECT_EQ(run(fd), 0);
        // Programs store whole 64-bit registers, in which an error is sign-extended, so signed
        // 64-bit words compare directly with the error numbers.
        s64 res[4];
        std::memcpy(res, value_of(arr) + RESULTS, sizeof res);
        EXPECT_EQ(res[0], 0);
        EXPECT_EQ(res[1], c.read);
        EXPECT_EQ(res[2], c.write);
        // An empty slice is a pointer wherever the offset is in range.
        EXPECT_EQ(res[3], c.off >= 0 && c.off <= c.size ? 1 : 0);
    }
}

// The ring buffer's dynamic pointer: a record reserved, filled through the
// write helper and a direct pointer, and submitted or discarded; a
// reservation the ring cannot hold must still be discarded.
struct ring_view {
    UserMapping um;
    // Two pages come ahead of the data, the second holding the producer position, and the one-page
    // data area of a 4096-byte ring is mapped twice in a row so that a wrapping record reads on
    // without a break.
    explicit ring_view(orvek::bpf_map* map) : um(2 + 2, 0, false) { EXPECT_EQ(map->ops->map_mmap(map, &um.vma), 0); }
    u32 word(unsigned long off) { return *reinterpret_cast<u32*>(um.page_at(UserMapping::UADDR + off)); }
    u32 producer() { return word(4096); }
    u32 header(u32 pos) { return word(2 * 4096 + pos); }
    // Positions count from the start of the data area and include the 8-byte header before each
    // record, so the first record's first byte is at 8.
    unsigned char byte(u32 pos) { return *um.page_at(UserMapping::UADDR + 2 * 4096 + pos); }
};

asm_prog ring_prog(long arr, long ring, int size, bool submit)
{
    asm_prog p;
    p.map_value(6, arr, RESULTS);
    p.map_fd(1, ring).mov(2, size).mov(3, 0).fp(4, -16).call(orvek::BPF_FUNC_ringbuf_reserve_dynptr);
    p.stx64(6, 0, 0);
    p.st64(10, -24, 0x11223344);
    // This needs a record of at least 16 bytes. In the 8-byte program the write is refused at run
    // time, which does no harm there as that result isn't checked.
    p.fp(1, -16).mov(2, 8).fp(3, -24).mov(4, 8).mov(5, 0).call(orvek::BPF_FUNC_dynptr_write).stx64(6, 8, 0);
    p.fp(1, -16).mov(2, 0).mov(3, 4).call(orvek::BPF_FUNC_dynptr_data);
    p.jeq(0, 0, 1).st8(0, 0, 0x5a);
    // The reservation holds a reference that the verifier wants released on every path. Both
    // branches of the null test above meet here, and the release follows even if the reservation
    // failed.
    p.fp(1, -16).mov(2, 0).call(submit ? orvek::BPF_FUNC_ringbuf_submit_dynptr : orvek::BPF_FUNC_ringbuf_discard_dynptr);
    p.mov(0, 0).exit();
    return p;
}

TEST_F(DynptrProgs, RingBufferRecordsSubmittedAndDiscarded)
{
    long arr = array(RESULTS + 40);
    long ring = create(map_attr(orvek::BPF_MAP_TYPE_RINGBUF, 0, 0, 4096));
    ASSERT_GE(ring, 0);
    ring_view view(real_map(ring));
    s64 res[2];

    long submit = load_accepted(ring_prog(arr, ring, 16, true));
    ASSERT_GE(submit, 0);
    EXPECT_EQ(run(submit), 0);
    std::memcpy(res, value_of(arr) + RESULTS, sizeof res);
    EXPECT_EQ(res[0], 0);
    EXPECT_EQ(res[1], 0);
    // An 8-byte header and 16 bytes of data.
    EXPECT_EQ(view.producer(), 24u);
    EXPECT_EQ(view.header(0), 16u) << "committed, not discarded";
    EXPECT_EQ(view.byte(8), 0x5a);
    // The stored word begins at data offset 8, after the header's 8 bytes, hence position 16.
    EXPECT_EQ(view.word(2 * 4096 + 16), 0x11223344u);

    long discard = load_accepted(ring_prog(arr, ring, 8, false));
    ASSERT_GE(discard, 0);
    EXPECT_EQ(run(discard), 0);
    // The second record starts where the first one ended, at 24. Its header holds the length 8
    // plus the discard mark.
    EXPECT_EQ(view.header(24), 0x40000000u | 8) << "discarded";

    // Larger than the ring: the record is null, the helpers refuse it, and
    // the discard the verifier insists on does nothing.
    long big = load_accepted(ring_prog(arr, ring, 8192, false));
    ASSERT_GE(big, 0);
    EXPECT_EQ(run(big), 0);
    std::memcpy(res, value_of(arr) + RESULTS, sizeof res);
    EXPECT_EQ(res[0], -EINVAL);
    EXPECT_EQ(res[1], -EINVAL);
    // 24 from the first record and 8 + 8 from the discarded one. A discarded record still takes up
    // its room, while the failed reservation adds nothing.
    EXPECT_EQ(view.producer(), 40u) << "nothing reserved";
}

// Valid uses the checker must follow: a record over a looked-up value,
// a record handed to a subprogram by its caller's stack address and read
// there into the caller's buffer, and a user ring buffer's callback
// reading the constant record it is given.
TEST_F(DynptrProgs, RecordsAcrossLookupsSubprogramsAndCallbacks)
{
    long arr = array(RESULTS + 40);
    unsigned char* val = value_of(arr);
    for (int i = 0; i < 32; i++)
        val[i] = u8(0x40 + i);
    {
        SCOPED_TRACE("a looked-up value");
        asm_prog p;
        // The 64-bit zero covers the 4-byte key at fp-8. The record goes to fp-24 later, just
        // below it.
        p.st64(10, -8, 0).map_fd(1, arr).fp(2, -8).call(orvek::BPF_FUNC_map_lookup_elem);
        // The 17 instructions run from the copy into r6 through the first exit, so a failed lookup
        // lands on the last two and returns 1. A result of 3 shows that the value was found.
        p.jeq(0, 0, 17);
        p.movr(6, 0);
        p.movr(1, 0).mov(2, 16).mov(3, 0).fp(4, -24).call(orvek::BPF_FUNC_dynptr_from_mem);
        // Read 8 bytes at offset 8 of the record into the value at 40.
        p.movr(1, 6).put(I(0x07, 1, 0, 0, 40)).mov(2, 8).fp(3, -24).mov(4, 8).mov(5, 0);
        p.call(orvek::BPF_FUNC_dynptr_read);
        p.mov(0, 3).exit();
        p.mov(0, 1).exit();
        long fd = load_accepted(p);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(run(fd), 3);
        // Record bytes 8 to 15 hold 0x48 to 0x4f and were copied to 40 to 47, past the 16 bytes
        // the record covers.
        EXPECT_EQ(val[40], 0x48);
        EXPECT_EQ(val[47], 0x4f);
    }
    {
        SCOPED_TRACE("a subprogram reading its caller's record");
        asm_prog p = local_prologue(arr, 32);
        // The skip of 3 passes over the load, the store and the exit of the main program. The
        // record and the buffer both stay in the caller's frame; only their addresses go over.
        p.fp(1, -16).fp(2, -32).st64(10, -32, 0).call_sub(3);  // the record, an 8-byte buffer
        p.ldx64(7, 10, -32).stx64(6, 8, 7);
        // r0 still holds what the subprogram returned, the result of its read, so a run value of 0
        // means that the read succeeded.
        p.exit();
        // The subprogram: dynptr_read(buffer, 8, record, 24, 0).
        p.movr(3, 1).movr(1, 2).mov(2, 8).mov(4, 24).mov(5, 0).call(orvek::BPF_FUNC_dynptr_read);
        p.exit();
        long fd = load_accepted(p);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(run(fd), 0);
        // The subprogram read record bytes 24 to 31, which hold 0x58 to 0x5f.
        EXPECT_EQ(val[RESULTS + 8], 0x58);
        EXPECT_EQ(val[RESULTS + 15], 0x5f);
    }
    {
        SCOPED_TRACE("a loop reading the record in steps");
        asm_prog p = local_prologue(arr, 32);
        // r7 is the offset and r8 the sum; both registers are kept across the helper call in the
        // loop.
        p.mov(7, 0).mov(8, 0);
        // Loop: read 4 bytes at r7 into fp-24, add the first byte to r8.
        p.fp(1, -24).mov(2, 4).fp(3, -16).movr(4, 7).mov(5, 0).call(orvek::BPF_FUNC_dynptr_read);
        p.put(I(0x71, 1, 10, -24)).put(I(0x0f, 8, 1)).put(I(0x07, 7, 0, 0, 4));
        // The distance counts from the instruction after the jump: eight for the read, three for
        // the sum and the step, and the jump itself make 12, which leads back to the first
        // instruction of the read.
        p.put(I(0xa5, 7, 0, -12, 32));  // r7 < 32: again
        p.movr(0, 8).exit();
        long fd = load_accepted(p);
        ASSERT_GE(fd, 0);
        // Eight rounds at offsets 0, 4 ... 28 add bytes 0x40, 0x44 ... 0x5c: 512 + 112 = 624.
        EXPECT_EQ(run(fd), 8 * 0x40 + 4 * (0 + 1 + 2 + 3 + 4 + 5 + 6 + 7));
    }
    {
        SCOPED_TRACE("a record made on either branch");
        asm_prog p;
        p.call(orvek::BPF_FUNC_get_prandom_u32).movr(6, 0).put(I(0x57, 6, 0, 0, 1));
        // The skip of 8 covers the first branch with its closing jump, and that jump's 7 covers
        // the second. Both branches build a record of the same type and size in the same slots, so
        // the code after them can use it whichever way was taken.
        p.jeq(6, 0, 8);
        p.map_value(1, arr, 0).mov(2, 16).mov(3, 0).fp(4, -32).call(orvek::BPF_FUNC_dynptr_from_mem);
        p.put(I(0x05, 0, 0, 7));
        p.map_value(1, arr, 16).mov(2, 16).mov(3, 0).fp(4, -32).call(orvek::BPF_FUNC_dynptr_from_mem);
        p.fp(1, -8).mov(2, 1).fp(3, -32).mov(4, 15).mov(5, 0).call(orvek::BPF_FUNC_dynptr_read);
        p.put(I(0x71, 0, 10, -8)).exit();
        long fd = load_accepted(p);
        ASSERT_GE(fd, 0);
        long r = run(fd);
        // Byte 15 of the record is value byte 15 (0x4f) or, for the record starting at 16, byte 31
        // (0x5f). The branch depends on a random bit, so either may come out.
        EXPECT_TRUE(r == 0x4f || r == 0x5f) << r;
    }
    {
        SCOPED_TRACE("a user ring buffer's callback");
        long uring = create(map_attr(orvek::BPF_MAP_TYPE_USER_RINGBUF, 0, 0, 4096));
        ASSERT_GE(uring, 0);
        asm_prog p;
        // The map and function loads take slots 0 to 3, the two moves 4 and 5, the call 6 and the
        // exit 7. The callback thus begins at 8, which is 5 slots on from slot 3.
        p.map_fd(1, uring).func_addr(2, 5).mov(3, 0).mov(4, 0).call(orvek::BPF_FUNC_user_ringbuf_drain);
        p.exit();
        // The callback: read 4 bytes of the record, take a data pointer.
        p.movr(6, 1).fp(1, -8).mov(2, 4).movr(3, 6).mov(4, 0).mov(5, 0).call(orvek::BPF_FUNC_dynptr_read);
        // The record's address comes from r6, because the read call before this has destroyed r1.
        p.movr(1, 6).mov(2, 0).mov(3, 4).call(orvek::BPF_FUNC_dynptr_data);
        p.mov(0, 0).exit();
        // The pairs given to the load below tie instruction 0 to type 4, the main function, and
        // instruction 8 to type 6, the callback. They have to change if either the program or the
        // type list does.
        long btf = load_btf(callback_btf());
        ASSERT_GE(btf, 0);
        // The walk accepts it; the interpreter this host runs cannot call
        // back, so the passes after the walk refuse it then.
        EXPECT_EQ(load(p, btf, {0, 4, 8, 6}), -EINVAL);
        // The statistics follow straight after this one message, so the walk over the program and
        // its callback had nothing to object to.
        EXPECT_EQ(log.rfind("callbacks are not allowed in non-JITed programs\nprocessed ", 0), 0u) << log;
    }
}

// What the verifier refuses of dynamic pointers in whole programs.
TEST_F(DynptrProgs, RefusedPrograms)
{
    long arr = array(RESULTS + 40);
    long ring = create(map_attr(orvek::BPF_MAP_TYPE_RINGBUF, 0, 0, 4096));
    ASSERT_GE(ring, 0);
    // Each program breaks one rule and is otherwise complete, so the message can be put down to
    // that rule. For example, fp-12 is no multiple of the 8-byte slot size; the store at offset 4
    // is the first byte past a 4-byte pointer; and the byte stored at fp-12 falls inside the
    // record at fp-16, which makes the pointer taken from it unusable.
    struct {
        const char* what;
        // The programs carry the descriptors of arr and ring as immediates, so both maps have to
        // exist before this table is built.
        asm_prog prog;
        // A part of the expected log text. It leaves out what may vary, such as the number after
        // "Unreleased reference id=".
        const char* message;
    } cases[] = {
        {"a ring-buffer record never submitted",
         asm_prog()
             .map_fd(1, ring)
             .mov(2, 8)
             .mov(3, 0)
             .fp(4, -16)
             .call(orvek::BPF_FUNC_ringbuf_reserve_dynptr)
             .mov(0, 0)
             .exit(),
         "Unreleased reference id="},
        {"a ring-buffer record overwritten",
         asm_prog()
             .map_fd(1, ring)
             .mov(2, 8)
             .mov(3, 0)
             .fp(4, -16)
             .call(orvek::BPF_FUNC_ringbuf_reserve_dynptr)
             .st64(10, -8, 0)
             .fp(1, -16)
             .mov(2, 0)
             .call(orvek::BPF_FUNC_ringbuf_submit_dynptr)
             .mov(0, 0)
             .exit(),
         "cannot overwrite referenced dynptr"},
        {"a read through a record never made",
         asm_prog()
             .fp(1, -24)
             .mov(2, 8)
             .fp(3, -16)
             .mov(4, 0)
             .mov(5, 0)
             .call(orvek::BPF_FUNC_dynptr_read)
             .mov(0, 0)
             .exit(),
         "Expected an initialized dynptr as arg #3"},
        {"stack memory for a local record",
         asm_prog()
             .st64(10, -32, 0)
             .fp(1, -32)
             .mov(2, 8)
             .mov(3, 0)
             .fp(4, -16)
             .call(orvek::BPF_FUNC_dynptr_from_mem)
             .mov(0, 0)
             .exit(),
         "Unsupported reg type fp for bpf_dynptr_from_mem data"},
        {"a local record submitted to the ring",
         local_prologue(arr, 8).fp(1, -16).mov(2, 0).call(orvek::BPF_FUNC_ringbuf_submit_dynptr).mov(0, 0).exit(),
         "arg 1 is an unacquired reference"},
        {"a record at a misaligned slot",
         asm_prog()
             .map_value(1, arr, 0)
             .mov(2, 8)
             .mov(3, 0)
             .fp(4, -12)
             .call(orvek::BPF_FUNC_dynptr_from_mem)
             .mov(0, 0)
             .exit(),
         "cannot pass in dynptr at an offset=-12"},
        {"a data pointer used past its length",
         local_prologue(arr, 32)
             .fp(1, -16)
             .mov(2, 0)
             .mov(3, 4)
             .call(orvek::BPF_FUNC_dynptr_data)
             .jeq(0, 0, 1)
             .st8(0, 4, 1)
             .mov(0, 0)
             .exit(),
         "invalid access to memory"},
        {"a data pointer used after its record was overwritten",
         local_prologue(arr, 32)
             .fp(1, -16)
             .mov(2, 0)
             .mov(3, 4)
             .call(orvek::BPF_FUNC_dynptr_data)
             .jeq(0, 0, 2)
             .st8(10, -12, 0)
             .st8(0, 0, 1)
             .mov(0, 0)
             .exit(),
         "invalid mem access"},
        {"a ring-buffer data pointer used after the submit",
         asm_prog()
             .map_fd(1, ring)
             .mov(2, 8)
             .mov(3, 0)
             .fp(4, -16)
             .call(orvek::BPF_FUNC_ringbuf_reserve_dynptr)
             .fp(1, -16)
             .mov(2, 0)
             .mov(3, 4)
             .call(orvek::BPF_FUNC_dynptr_data)
             .movr(6, 0)
             .fp(1, -16)
             .mov(2, 0)
             .call(orvek::BPF_FUNC_ringbuf_submit_dynptr)
             .jeq(6, 0, 1)
             .st8(6, 0, 1)
             .mov(0, 0)
             .exit(),
         "R6 invalid mem access"},
        {"a record submitted twice",
         asm_prog()
             .map_fd(1, ring)
             .mov(2, 8)
             .mov(3, 0)
             .fp(4, -16)
             .call(orvek::BPF_FUNC_ringbuf_reserve_dynptr)
             .fp(1, -16)
             .mov(2, 0)
             .call(orvek::BPF_FUNC_ringbuf_submit_dynptr)
             .fp(1, -16)
             .mov(2, 0)
             .call(orvek::BPF_FUNC_ringbuf_discard_dynptr)
             .mov(0, 0)
             .exit(),
         "arg 1 is an unacquired reference"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Loads without type information, as none of these programs has a callback. The log read
        // below is the one this call has just replaced.
        long fd = load(c.prog);
        // The walk's refusal reaches the log; the load itself may still
        // pass for a loader with every right.
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        (void)fd;
    }
}

}  // namespace
}  // namespace bpf_dynptr_tests
