// Ring buffers: creation, the mapping rules, records produced through the
// helpers and read back through the pages a user mapping shows (each once,
// in order, at the model's positions, across the 32-bit wrap), the room
// rules, poll, and the drain of user rings over crafted records.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/poll.h>
#include <orvek/rcupdate_trace.h>

#include <algorithm>
#include <deque>
#include <random>

#include "bpf_elf.h"
#include "irq_points.h"
#include "real_maps.h"

namespace bpf_ringbuf_tests {
namespace {

using namespace bpf_test;
using orvek::u32;
using orvek::u64;

// Runs ring buffers from both ends inside one process. The producer side calls the helper
// functions directly, or runs a loaded program that calls them, while RingView reads and moves the
// consumer, producer and pending positions through the pages a mapping installed. The random tests
// keep a deque of expected records and a 32-bit position, and compare both with the ring after
// each step. For user rings the roles turn round: the test writes records through the view and the
// drain helper hands them to drain_cb.
constexpr unsigned RINGBUF = orvek::BPF_MAP_TYPE_RINGBUF;
constexpr unsigned USER_RINGBUF = orvek::BPF_MAP_TYPE_USER_RINGBUF;
// These are the top two bits of a record's length word; the lower 30 bits hold the length.
constexpr u32 BUSY = 0x80000000u, DISCARD = 0x40000000u;

// Going through uintptr_t widens a 32-bit pointer with zeros, never with copies of its sign bit.
inline u64 arg(const void* p) { return u64(uintptr_t(p)); }

// The helpers as a program calls them.
void* reserve(orvek::bpf_map* map, u64 size, u64 flags = 0)
{
    // Null means the reservation was refused, whether for lack of room or for a nonzero flag; the
    // helper gives no error code.
    return reinterpret_cast<void*>(uintptr_t(orvek::bpf_ringbuf_reserve_proto.func(arg(map), size, flags, 0, 0)));
}
// The ring is not passed; the helper finds it from the sample pointer, so this must be the exact
// pointer that reserve() returned.
void submit(void* sample, u64 flags = 0) { orvek::bpf_ringbuf_submit_proto.func(arg(sample), flags, 0, 0, 0); }
void discard(void* sample, u64 flags = 0) { orvek::bpf_ringbuf_discard_proto.func(arg(sample), flags, 0, 0, 0); }
long output(orvek::bpf_map* map, const bytes& data, u64 flags = 0)
{
    // The helper returns a u64, and the cast to long turns its negative error codes back into
    // negative numbers.
    return long(orvek::bpf_ringbuf_output_proto.func(arg(map), arg(data.data()), data.size(), flags, 0));
}
u64 query(orvek::bpf_map* map, u64 what) { return orvek::bpf_ringbuf_query_proto.func(arg(map), what, 0, 0, 0); }

// The whole ring as a read-only user mapping shows it: offset 0 the
// consumer page, 1 the producer page, then the data pages twice. Reads
// and test pokes go through the pages the mapping's entries name.
struct RingView {
    orvek::bpf_map* map;
    u32 size;
    // It spans two position pages and the data twice: 4 pages for a 4096-byte ring, 6 for 8192 and
    // 10 for 16384.
    UserMapping um;
    RingView(orvek::bpf_map* m, u32 data_size)
        : map(m), size(data_size), um(2 + 2 * data_size / 4096, 0, false)
    {
        EXPECT_EQ(map->ops->map_mmap(map, &um.vma), 0);
    }
    // The address is resolved through the page table entries to kernel memory, so tests can write
    // positions even though the mapping itself is read-only.
    u32& word(unsigned long off) { return *reinterpret_cast<u32*>(um.page_at(UserMapping::UADDR + off)); }
    u32& consumer() { return word(0); }
    u32& producer() { return word(4096); }
    // The pending position is the word after the producer position. It marks the oldest record not
    // yet committed, and has to move with the other two when a test picks a new start.
    u32& pending() { return word(4096 + 4); }
    // Data byte at ring position pos, read through the second copy when
    // the record runs past the end.
    unsigned char& data(u64 at) { return *um.page_at(UserMapping::UADDR + 2 * 4096 + at); }
    // Positions run on through 32 bits and the mask gives the offset: 0xfffffff8 in a 4096-byte
    // ring is offset 4088. Records are 8-byte aligned, so a header does not straddle the end.
    u32 header_len(u32 pos) { return *reinterpret_cast<u32*>(&data(pos & (size - 1))); }
    bytes sample(u32 pos, u32 len)
    {
        bytes out(len);
        // With 8192 bytes and a header at offset 8184, the sample starts at 8192, the first byte
        // of the second copy.
        u64 start = (pos & (size - 1)) + 8;  // contiguous thanks to the second copy
        // Each byte is looked up by itself because neighbouring pages of the mapping need not be
        // neighbours in kernel memory.
        for (u32 i = 0; i < len; i++)
            out[i] = data(start + i);
        return out;
    }
};

struct Rings : RealMaps {
    orvek::bpf_map* make(unsigned type, u32 size)
    {
        // For these types max_entries is the size of the data area in bytes. The map returned
        // carries no reference of its own; the descriptor kept in fds holds it until TearDown.
        long fd = create(map_attr(type, 0, 0, size));
        EXPECT_GE(fd, 0);
        return fd >= 0 ? real_map(fd) : nullptr;
    }
};

TEST_F(Rings, CreationChecks)
{
    struct {
        const char* name;
        unsigned key_size, value_size, max_entries, flags;
        long err;
    } cases[] = {
        {"one page", 0, 0, 4096, 0, 0},
        {"four pages", 0, 0, 16384, 0, 0},
        {"not a power of two", 0, 0, 6144, 0, -EINVAL},
        {"less than a page", 0, 0, 2048, 0, -EINVAL},
        {"empty", 0, 0, 0, 0, -EINVAL},
        {"a key", 4, 0, 4096, 0, -EINVAL},
        {"a value", 0, 4, 4096, 0, -EINVAL},
        {"a flag", 0, 0, 4096, orvek::BPF_F_NO_PREALLOC, -EINVAL},
    };
    for (unsigned type : {RINGBUF, USER_RINGBUF})
        for (auto& c : cases) {
            long fd = create(map_attr(type, c.key_size, c.value_size, c.max_entries, c.flags));
            if (c.err)
                EXPECT_EQ(fd, c.err) << c.name;
            else
                EXPECT_GE(fd, 0) << c.name;
        }
    orvek::bpf_map* map = make(RINGBUF, 4096);
    ASSERT_NE(map, nullptr);
    bytes k(4), v(4);
    // fds.back() is the descriptor that make() has just recorded.
    EXPECT_EQ(elem_cmd(orvek::BPF_MAP_GET_NEXT_KEY, fds.back(), 0, RNEXT, 0), -orvek::ENOTSUPP);
}

TEST_F(Rings, ARecordMayTakeLessThanTheWholeRing)
{
    orvek::bpf_map* map = make(RINGBUF, 4096);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(reserve(map, 4088), nullptr) << "a 4096-byte record would fill the ring";
    // With its 8-byte header this takes 4088 bytes. Even an empty record needs 8 more, which would
    // make 4096 and leave no byte free.
    void* r = reserve(map, 4080);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(reserve(map, 0), nullptr) << "no room while it is there";
    EXPECT_EQ(reserve(map, 8, 1), nullptr) << "flags";
    submit(r);
    // The count includes the header, so a sample of 4080 bytes shows as 4088.
    EXPECT_EQ(query(map, orvek::BPF_RB_AVAIL_DATA), 4088u);
    EXPECT_EQ(query(map, orvek::BPF_RB_RING_SIZE), 4096u);
    EXPECT_EQ(query(map, orvek::BPF_RB_PROD_POS), 4088u);
    EXPECT_EQ(query(map, orvek::BPF_RB_CONS_POS), 0u);
    EXPECT_EQ(query(map, 4), 0u);
    // The ring has no room either, yet the answer is -EINVAL and not -EAGAIN, so the flags are
    // checked first.
    EXPECT_EQ(output(map, bytes(8), 4), -EINVAL);
}

// What the model expects of one record: the position of its header, the bytes handed in, and
// whether the consumer should find the discard bit.
struct produced {
    u32 pos;
    bytes data;
    bool discarded;
};

// Random records of random length, submitted, discarded or copied in,
// consumed at random moments through the mapping, starting at a position
// just below the 32-bit wrap.
TEST_F(Rings, RecordsArriveOnceInOrderAcrossTheWrap)
{
    std::mt19937 rng(99);
    // The second start lies 8192 bytes below the wrap, one full ring, and the third 16 bytes below
    // it. They are multiples of 8, as record positions must be.
    for (u32 start : {0u, 0xffffe000u, 0xfffffff0u}) {
        orvek::bpf_map* map = make(RINGBUF, 8192);
        ASSERT_NE(map, nullptr);
        RingView view(map, 8192);
        // The three must agree: equal consumer and producer mean an empty ring, and a pending
        // position left behind would count against the room of later reservations.
        view.consumer() = view.producer() = view.pending() = start;
        std::deque<produced> model;
        u32 model_prod = start;
        u32 wrapped = 0;
        for (int step = 0; step < campaign_steps(3000); step++) {
            // Two steps in three produce and the third drains everything, so the ring also runs
            // full at times and refusals are covered.
            if (rng() % 3) {
                u32 len = rng() % 3 == 0 ? rng() % 2000 : rng() % 64;
                bytes d(len);
                for (auto& c : d)
                    c = static_cast<unsigned char>(rng());
                // The header is added and the sum rounded up to 8: a length of 0 takes 8 bytes, 5
                // takes 16 and 9 takes 24.
                u32 rec = (len + 8 + 7) & ~7u;
                // Unsigned subtraction keeps this right across the wrap: from 0xfffffff0, a
                // 24-byte record ends at 8, and 8 less 0xfffffff0 is 24. The limit is one less
                // than the ring's size.
                bool fits = u32(model_prod + rec - view.consumer()) <= 8191;
                int how = rng() % 3;
                if (how == 0) {
                    ASSERT_EQ(output(map, d), fits ? 0 : -EAGAIN) << step;
                } else {
                    void* s = reserve(map, len);
                    ASSERT_EQ(s != nullptr, fits) << step;
                    if (s) {
                        // An empty vector may have a null data(), which memcpy must not be given.
                        if (len)
                            std::memcpy(s, d.data(), len);
                        how == 1 ? submit(s) : discard(s);
                    }
                }
                if (fits) {
                    // Discarded records go into the model too, since they take up room and the
                    // consumer has to step over them.
                    model.push_back({model_prod, d, how == 2});
                    // A sum smaller than its first term means that the 32-bit position has
                    // wrapped.
                    if (model_prod + rec < model_prod)
                        wrapped++;
                    model_prod += rec;
                }
                // This runs after refusals as well, so it also shows that a refused record leaves
                // the producer where it was.
                ASSERT_EQ(view.producer(), model_prod);
            } else {
                // The consumer: every committed record from its position.
                u32 cons = view.consumer();
                // The test is for inequality, because after the wrap the producer is numerically
                // below the consumer.
                while (cons != view.producer()) {
                    u32 len = view.header_len(cons);
                    // Each reservation is committed within its own step, so no busy record can be
                    // left here.
                    ASSERT_FALSE(len & BUSY);
                    ASSERT_FALSE(model.empty());
                    produced want = model.front();
                    model.pop_front();
                    ASSERT_EQ(cons, want.pos);
                    ASSERT_EQ(bool(len & DISCARD), want.discarded);
                    ASSERT_EQ(len & ~DISCARD, want.data.size());
                    // The contents of a discarded record are of no interest to a consumer; its
                    // length is still needed to find the next header.
                    if (!want.discarded) {
                        ASSERT_EQ(view.sample(cons, u32(want.data.size())), want.data) << step;
                    }
                    cons += (u32(want.data.size()) + 8 + 7) & ~7u;
                    // Storing the position after each record gives its room back to the producer.
                    view.consumer() = cons;
                }
                // The consumer has reached the producer, so a record still in the model would be
                // one that got lost.
                ASSERT_TRUE(model.empty());
            }
        }
        if (start > 0xf0000000u) {
            EXPECT_GT(wrapped, 0u) << "the run crossed the wrap";
        }
    }
}

TEST_F(Rings, AnUncommittedRecordHoldsItsRoom)
{
    orvek::bpf_map* map = make(RINGBUF, 4096);
    ASSERT_NE(map, nullptr);
    RingView view(map, 4096);
    void* held = reserve(map, 1000);  // 1008 bytes at position 0
    ASSERT_NE(held, nullptr);
    // A sample of 1500 bytes takes 1512 with header and rounding, so the records lie at 0, 1008
    // and 2520, and the producer ends at 4032.
    void* a = reserve(map, 1500);
    void* b = reserve(map, 1500);
    ASSERT_TRUE(a && b);
    submit(a);
    submit(b);
    // The consumer cannot pass the busy record, so it reads nothing, and
    // even with the consumer moved past all of it the pending record stops
    // a reservation that wraps onto it.
    EXPECT_TRUE(view.header_len(0) & BUSY);
    // Measured from the consumer, another 1008 bytes would now fit. Measured from the held record
    // at 0, the end would be 5040, more than the 4095 allowed, so the reservation fails until held
    // is submitted.
    view.consumer() = view.producer();
    EXPECT_EQ(reserve(map, 1000), nullptr);
    submit(held);
    void* c = reserve(map, 1000);
    EXPECT_NE(c, nullptr) << "room once it is committed";
    if (c)
        discard(c);
}

TEST_F(Rings, DynamicPointerForms)
{
    orvek::bpf_map* map = make(RINGBUF, 4096);
    ASSERT_NE(map, nullptr);
    RingView view(map, 4096);
    orvek::bpf_dynptr_kern d;
    auto res = [&](u64 size, u64 flags) {
        // Filling the pointer with ones first means that a null data afterwards was written by the
        // helper, not left from the call before.
        std::memset(&d, 0xff, sizeof(d));
        return long(orvek::bpf_ringbuf_reserve_dynptr_proto.func(arg(map), size, flags, arg(&d), 0));
    };
    EXPECT_EQ(res(8, 1), -EINVAL);
    EXPECT_EQ(d.data, nullptr);
    // This size needs a 25th bit, while the dynamic pointer keeps its size in 24 and uses the
    // higher bits for its type and flags.
    EXPECT_EQ(res(0x1000000, 0), -E2BIG);
    EXPECT_EQ(d.data, nullptr);
    // Lack of room is -EINVAL in this form, where output() reports -EAGAIN.
    EXPECT_EQ(res(5000, 0), -EINVAL) << "no room";
    EXPECT_EQ(d.data, nullptr);
    ASSERT_EQ(res(16, 0), 0);
    EXPECT_EQ(orvek::__bpf_dynptr_size(&d), 16u);
    EXPECT_EQ(d.size >> orvek::DYNPTR_TYPE_SHIFT & 7, u32(orvek::BPF_DYNPTR_TYPE_RINGBUF));
    std::memset(d.data, 0x5a, 16);
    orvek::bpf_ringbuf_submit_dynptr_proto.func(arg(&d), 0, 0, 0, 0);
    EXPECT_EQ(d.data, nullptr) << "made null";
    EXPECT_EQ(view.header_len(0), 16u);
    EXPECT_EQ(view.sample(0, 16), bytes(16, 0x5a));
    orvek::bpf_ringbuf_discard_dynptr_proto.func(arg(&d), 0, 0, 0, 0);  // null: nothing
    ASSERT_EQ(res(8, 0), 0);
    orvek::bpf_ringbuf_discard_dynptr_proto.func(arg(&d), 0, 0, 0, 0);
    // The first record took 16 bytes and its header, so the second header is at 24. Its busy bit
    // is gone and its discard bit set.
    EXPECT_EQ(view.header_len(24), DISCARD | 8);
}

TEST_F(Rings, MappingRules)
{
    // A one-page ring has 4 pages to map, so 5 is too many. The kernel's ring lets user space
    // write the consumer page alone; the user ring lets it write from page 1 on, which is the
    // producer page and both data copies.
    struct {
        unsigned type;
        unsigned long pages, pgoff;
        bool writable;
        int err;
    } cases[] = {
        {RINGBUF, 1, 0, true, 0},           {RINGBUF, 2, 0, true, -EPERM},
        {RINGBUF, 1, 1, true, -EPERM},      {RINGBUF, 4, 0, false, 0},
        {RINGBUF, 5, 0, false, -EINVAL},    {USER_RINGBUF, 1, 0, true, -EPERM},
        {USER_RINGBUF, 3, 1, true, 0},      {USER_RINGBUF, 1, 0, false, 0},
    };
    for (auto& c : cases) {
        orvek::bpf_map* map = make(c.type, 4096);
        ASSERT_NE(map, nullptr);
        // It is built anew for each case, and its destructor gives back the pages a successful
        // mapping installed. After a refusal it finds no entries to release.
        UserMapping um(c.pages, c.pgoff, c.writable);
        EXPECT_EQ(map->ops->map_mmap(map, &um.vma), c.err)
            << c.type << " pages " << c.pages << " at " << c.pgoff << (c.writable ? " writable" : "");
    }
}

TEST_F(Rings, PollTellsDataAndRoom)
{
    orvek::bpf_map* kern = make(RINGBUF, 4096);
    orvek::bpf_map* user = make(USER_RINGBUF, 4096);
    ASSERT_TRUE(kern && user);
    EXPECT_EQ(kern->ops->map_poll(kern, nullptr, nullptr), 0u);
    ASSERT_EQ(output(kern, bytes(10)), 0);
    EXPECT_EQ(kern->ops->map_poll(kern, nullptr, nullptr), orvek::EPOLLIN | orvek::EPOLLRDNORM);
    // The senses are reversed for a user ring: user space is the producer, so an empty ring is
    // ready for writing.
    EXPECT_EQ(user->ops->map_poll(user, nullptr, nullptr), orvek::EPOLLOUT | orvek::EPOLLWRNORM);
    RingView view(user, 4096);
    // The consumer is still at 0, so a producer at 4096 leaves no free byte in the one-page ring.
    view.producer() = 4096;  // full
    EXPECT_EQ(user->ops->map_poll(user, nullptr, nullptr), 0u);
}

// ---- User rings -----------------------------------------------------------------------------------

struct drain_seen {
    std::vector<bytes> samples;
    // When this is set, the callback tries to drain the same ring again from inside the running
    // drain.
    orvek::bpf_map* map;
    // The callback asks to stop once this many samples are stored. Zero means never, because the
    // count is at least 1 when it is compared.
    u64 stop_after;
    long nested;
};

u64 drain_cb(u64 dynptr, u64 ctx, u64, u64, u64)
{
    auto* d = reinterpret_cast<orvek::bpf_dynptr_kern*>(uintptr_t(dynptr));
    auto* s = reinterpret_cast<drain_seen*>(uintptr_t(ctx));
    u32 n = orvek::__bpf_dynptr_size(d);
    auto* p = static_cast<unsigned char*>(d->data);
    // The bytes are copied out during the callback, since the record's room goes back to the
    // producer afterwards.
    s->samples.emplace_back(p, p + n);
    if (s->map)
        s->nested = long(orvek::bpf_user_ringbuf_drain_proto.func(arg(s->map), 0, 0, 0, 0));
    return s->samples.size() == s->stop_after;
}

struct UserRings : Rings {
    orvek::bpf_map* map = nullptr;
    // Held by pointer because the map it looks at does not exist until SetUp().
    std::unique_ptr<RingView> view;
    void SetUp() override
    {
        map = make(USER_RINGBUF, 4096);
        ASSERT_NE(map, nullptr);
        view = std::make_unique<RingView>(map, 4096);
    }
    void TearDown() override
    {
        // The view goes first, so its pages are released before the base class closes the map
        // behind them.
        view.reset();
        Rings::TearDown();
    }
    // A user record at the producer position.
    void put(u32 len_word, const bytes& sample)
    {
        u32 pos = view->producer();
        // The length word is written as given, without adjusting it to the sample, so that tests
        // can add the busy or discard bit.
        std::memcpy(&view->data(pos & 4095), &len_word, 4);
        for (size_t i = 0; i < sample.size(); i++)
            view->data((pos & 4095) + 8 + i) = sample[i];
        // The producer moves last, once header and sample are in place. Samples of 1 to 8 bytes
        // advance it by 16.
        view->producer() = pos + ((u32(sample.size()) + 15) & ~7u);
    }
    long drain(drain_seen* s, u64 flags = 0)
    {
        return long(orvek::bpf_user_ringbuf_drain_proto.func(arg(map), arg(reinterpret_cast<void*>(drain_cb)),
                                                             arg(s), flags, 0));
    }
};

TEST_F(UserRings, DiscardedRecordsAreSkipped)
{
    put(3, {1, 2, 3});
    put(DISCARD | 5, {9, 9, 9, 9, 9});
    put(2, {7, 8});
    drain_seen s{{}, nullptr, 0, 0};
    // Only the two samples passed to the callback are counted; the discarded one between them is
    // consumed without a call.
    EXPECT_EQ(drain(&s), 2);
    EXPECT_EQ(s.samples, (std::vector<bytes>{{1, 2, 3}, {7, 8}}));
    EXPECT_EQ(view->consumer(), view->producer()) << "past all three";
    EXPECT_EQ(drain(&s), 0) << "nothing more";
}

TEST_F(UserRings, ACallbackStopsTheDrainAfterItsRecord)
{
    for (int i = 0; i < 4; i++)
        put(1, {static_cast<unsigned char>(i)});
    drain_seen s{{}, nullptr, 2, 0};
    EXPECT_EQ(drain(&s), 2);
    // Two records of 16 bytes are gone, so the record on which the callback asked to stop counts
    // as consumed.
    EXPECT_EQ(view->consumer(), 32u);
    EXPECT_EQ(drain(&s, 4), -EINVAL) << "unknown flag";
}

TEST_F(UserRings, ASecondDrainWhileOneRunsIsBusy)
{
    put(1, {1});
    // Passing the map makes drain_cb start the nested drain, whose result lands in nested.
    drain_seen s{{}, map, 0, 0};
    EXPECT_EQ(drain(&s), 1);
    EXPECT_EQ(s.nested, -EBUSY);
    s = {{}, nullptr, 0, 0};
    put(1, {2});
    EXPECT_EQ(drain(&s), 1) << "free again afterwards";
}

TEST_F(UserRings, AReservedRecordEndsTheDrain)
{
    put(1, {1});
    put(BUSY | 1, {2});
    drain_seen s{{}, nullptr, 0, 0};
    EXPECT_EQ(drain(&s), 1);
    EXPECT_EQ(view->consumer(), 16u) << "stopped at the busy record";
}

// Crafted rings: every header and position user space wrote is checked
// before anything behind it is read.
TEST_F(UserRings, MalformedRingsAreRefused)
{
    // In the second row, 9 bytes and the header round up to 24, past a producer at 16. In the
    // fourth, 32 less 64 is a huge unsigned distance. In the last, 8 less 0xfffffff8 is 16, just
    // the room that a 3-byte sample takes.
    struct {
        const char* name;
        u32 cons, prod, len_word;
        long err;
    } cases[] = {
        {"producer not a multiple of 8", 0, 12, 1, -EINVAL},
        {"record past the producer", 0, 16, 9, -EINVAL},
        {"producer beyond the ring", 0, 8192, 1, -EINVAL},
        {"producer behind the consumer", 64, 32, 1, -EINVAL},
        {"record larger than the ring", 0, 4096, 4096, -EINVAL},
        {"length with every bit", 0, 4096, 0x3fffffff, -EINVAL},
        {"empty across the wrap", 0xfffffff8u, 0xfffffff8u, 1, 0},
        {"one record across the wrap", 0xfffffff8u, 8, 3, 1},
    };
    for (auto& c : cases) {
        // Both positions are overwritten for each row, so nothing depends on where the drain
        // before it stopped.
        view->consumer() = c.cons;
        view->producer() = c.prod;
        // The header goes to the consumer's offset, where the drain looks first; for 0xfffffff8
        // that is 4088.
        std::memcpy(&view->data(c.cons & 4095), &c.len_word, 4);
        drain_seen s{{}, nullptr, 0, 0};
        EXPECT_EQ(drain(&s), c.err) << c.name;
    }
}

// ---- Records made by a program ----------------------------------------------------------------

// progs/ringbuf_emit.c, built by clang for the host's byte order and loaded
// by the board programs' object loader through the kernel's bpf() road. Each
// BPF_PROG_TEST_RUN makes one record of the form the test put into the
// program's "in" (its .bss) and returns the ring's answer.
struct EmitInput {
    // One of the three forms below, with EMIT_SMALL added to choose the one-page ring.
    u32 mode;
    u32 len;
    unsigned char bytes[4096];
};
// The first three values match the random choice in the tests, which is passed on as the mode
// unchanged.
constexpr u32 EMIT_OUTPUT = 0, EMIT_SUBMIT = 1, EMIT_DISCARD = 2, EMIT_SMALL = 0x10;
// The reserving forms use a fixed length, as the verifier wants a constant size for a reservation.
// Such a record takes 48 bytes.
constexpr u32 RESERVED_LEN = 40;

// The loader's bpf(): maps through the kernel's road with records in
// kernel memory; programs through the system call, their instructions and
// the verifier's log in user pages.
long kern_sys(int cmd, orvek::bpf_attr* attr, unsigned int size, void*)
{
    constexpr unsigned long LOG_AT = UBASE + 0x1000;
    constexpr u32 LOG_ROOM = 0x2000;
    constexpr unsigned long INSNS_AT = UBASE + 0x3000;
    if (cmd != orvek::BPF_PROG_LOAD)
        return orvek::kern_sys_bpf(cmd, attr, size);
    // The changes go into a copy, because the loader's own record must keep its kernel log address
    // for the copy back at the end.
    orvek::bpf_attr a = *attr;
    size_t insns = size_t(a.prog_load.insn_cnt) * sizeof(orvek::bpf_insn);
    // Instructions are 8 bytes each, so the page at INSNS_AT holds 512 of them.
    EXPECT_LE(insns, 4096u);
    put_bytes(INSNS_AT, reinterpret_cast<const void*>(uintptr_t(a.prog_load.insns)), insns);
    a.prog_load.insns = INSNS_AT;
    u32 n = std::min<u32>(a.prog_load.log_size, LOG_ROOM);
    if (a.prog_load.log_buf) {
        // The user area is cleared first, so that the n bytes copied back hold no text from
        // earlier use.
        std::vector<char> zero(n);
        put_bytes(LOG_AT, zero.data(), n);
        a.prog_load.log_buf = LOG_AT;
        a.prog_load.log_size = n;
    }
    // Programs run in the interpreter.
    int saved_jit = orvek::bpf_jit_enable;
    orvek::bpf_jit_enable = 0;
    long r = bpf(cmd, a, size);
    // The setting is global and must be put back for whatever runs next.
    orvek::bpf_jit_enable = saved_jit;
    // The log is copied after a failed load too, which is when SetUp prints it.
    if (attr->prog_load.log_buf)
        get_bytes(LOG_AT, reinterpret_cast<void*>(uintptr_t(attr->prog_load.log_buf)), n);
    return r;
}

struct ProgramRings : Rings {
    bpf_elf_obj obj{};
    long prog_fd = -1;
    orvek::bpf_map *ring = nullptr, *small = nullptr;
    int bss_fd = -1;
    void SetUp() override
    {
        // The order matters: the maps must exist before relocation can put their descriptors into
        // the instructions, and both must be done before the program is loaded.
        ASSERT_EQ(bpf_elf_open_file(&obj, ORVEK_BPF_RINGBUF_EMIT), 0) << obj.err;
        ASSERT_EQ(bpf_elf_create_maps(&obj, kern_sys, nullptr), 0) << obj.err;
        ASSERT_EQ(bpf_elf_relocate(&obj), 0) << obj.err;
        bpf_elf_prog* p = bpf_elf_find_prog(&obj, "emit");
        ASSERT_NE(p, nullptr);
        static char log[0x2000];
        ASSERT_EQ(bpf_elf_load_prog(&obj, p, kern_sys, nullptr, log, sizeof log, 1), 0) << obj.err << "\n" << log;
        prog_fd = p->fd;
        bpf_elf_map* r = bpf_elf_find_map(&obj, "ring");
        bpf_elf_map* sr = bpf_elf_find_map(&obj, "small_ring");
        bpf_elf_map* b = bpf_elf_find_map(&obj, ".bss");
        ASSERT_TRUE(r && sr && b);
        ring = real_map(r->fd);
        small = real_map(sr->fd);
        bss_fd = b->fd;
        ASSERT_TRUE(ring && small);
        // The test overwrites the whole .bss as one EmitInput, so a program laid out with another
        // size must stop here. Two words and 4096 bytes make 4104.
        ASSERT_EQ(b->value_size, sizeof(EmitInput));
    }
    void TearDown() override
    {
        // These maps were made by the loader and not by create(), so fds does not know them and
        // they are closed here.
        bpf_elf_close(&obj, [](int fd, void*) { orvek::host_syscall(6, unsigned(fd)); }, nullptr);
        // The sleepable program is freed after a tasks-trace grace period.
        for (int i = 0; i < 2; i++) {
            // One round may queue callbacks or work that needs the next, so the barriers and the
            // queued work run twice.
            orvek::rcu_barrier_tasks_trace();
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
        Rings::TearDown();
    }
    // One run making a record of data in the given form: the program's result.
    long emit(u32 mode, const bytes& data)
    {
        static EmitInput in;
        in.mode = mode;
        in.len = u32(data.size());
        // Clearing the rest keeps bytes of an earlier, longer record from being taken for this
        // one's. The data may be at most 4096 bytes long, the size of this array.
        std::memset(in.bytes, 0, sizeof in.bytes);
        if (!data.empty())
            std::memcpy(in.bytes, data.data(), data.size());
        // The .bss map is an array with a single element, at index 0.
        u32 key = 0;
        orvek::bpf_attr u{};
        u.map_elem.map_fd = u32(bss_fd);
        u.map_elem.key = u64(uintptr_t(&key));
        u.map_elem.value = u64(uintptr_t(&in));
        EXPECT_EQ(orvek::kern_sys_bpf(orvek::BPF_MAP_UPDATE_ELEM, &u, sizeof u), 0);
        orvek::bpf_attr t{};
        t.test.prog_fd = u32(prog_fd);
        EXPECT_EQ(bpf(orvek::BPF_PROG_TEST_RUN, t), 0);
        orvek::bpf_attr back{};
        // The system call writes its results into the command record in user memory, so the return
        // value is read from UBASE and not from t.
        get_bytes(UBASE, &back, sizeof back);
        // The field is 32 bits wide and unsigned. Going through int restores the sign, so
        // 0xfffffff5 becomes -11, which is -EAGAIN.
        return long(int(back.test.retval));
    }
};

TEST_F(ProgramRings, RandomRecordsArriveOnceInOrderAcrossTheWrap)
{
    std::mt19937 rng(218);
    RingView view(ring, 16384);
    for (u32 start : {0u, 0xffffc000u, 0xfffffff8u}) {
        // The same ring serves each start, so it must be empty with nothing pending when the
        // positions are moved. The draining at the end of the loop sees to that.
        view.consumer() = view.producer() = view.pending() = start;
        std::deque<produced> model;
        u32 model_prod = start;
        bool wrapped = false;
        int made = 0;
        for (int step = 0; step < campaign_steps(1500); step++) {
            if (rng() % 3) {
                int how = int(rng() % 3);
                // Only the copying form varies its length, mostly below 64 bytes and at times up
                // to 2999.
                u32 len = how == 0 ? (rng() % 4 == 0 ? rng() % 3000 : rng() % 64) : RESERVED_LEN;
                bytes d(len);
                for (auto& c : d)
                    c = static_cast<unsigned char>(rng());
                u32 rec = (len + 8 + 7) & ~7u;
                bool fits = u32(model_prod + rec - view.consumer()) <= 16383;
                // The program passes the helper's failure on, so a full ring shows as -EAGAIN in
                // each of the three forms.
                ASSERT_EQ(emit(u32(how), d), fits ? 0 : -EAGAIN) << step;
                if (fits) {
                    model.push_back({model_prod, d, how == int(EMIT_DISCARD)});
                    wrapped |= model_prod + rec < model_prod;
                    model_prod += rec;
                    made++;
                }
                ASSERT_EQ(view.producer(), model_prod);
            } else {
                // The consumer reads every committed record from its place.
                u32 cons = view.consumer();
                while (cons != view.producer()) {
                    u32 len = view.header_len(cons);
                    ASSERT_FALSE(len & BUSY);
                    ASSERT_FALSE(model.empty());
                    produced want = model.front();
                    model.pop_front();
                    ASSERT_EQ(cons, want.pos);
                    ASSERT_EQ(bool(len & DISCARD), want.discarded);
                    ASSERT_EQ(len & ~DISCARD, want.data.size());
                    if (!want.discarded) {
                        ASSERT_EQ(view.sample(cons, u32(want.data.size())), want.data) << step;
                    }
                    cons += (u32(want.data.size()) + 8 + 7) & ~7u;
                    view.consumer() = cons;
                }
                ASSERT_TRUE(model.empty());
            }
        }
        // This guards against a run that passes because nearly every record was refused.
        EXPECT_GT(made, 100);
        if (start > 0xf0000000u) {
            EXPECT_TRUE(wrapped) << "the run crossed the wrap";
        }
        // Drain what is left before the next start.
        view.consumer() = view.producer();
    }
}

TEST_F(ProgramRings, TheLargestRecordOfAOnePageRing)
{
    // 4080 bytes and the 8-byte header fill 4088 of the 4096: it fits; 4088
    // would need the whole ring, which always keeps a byte free.
    RingView view(small, 4096);
    EXPECT_EQ(emit(EMIT_OUTPUT | EMIT_SMALL, bytes(4088, 1)), -EAGAIN);
    // The refused record has not moved the producer.
    EXPECT_EQ(view.producer(), 0u);
    bytes big(4080);
    // Multiplying by 7 gives a pattern that repeats after 256 bytes, so a sample shifted by a few
    // bytes would not compare equal.
    for (size_t i = 0; i < big.size(); i++)
        big[i] = static_cast<unsigned char>(i * 7);
    EXPECT_EQ(emit(EMIT_OUTPUT | EMIT_SMALL, big), 0);
    EXPECT_EQ(view.producer(), 4088u);
    EXPECT_EQ(view.header_len(0), 4080u);
    EXPECT_EQ(view.sample(0, 4080), big);
    EXPECT_EQ(emit(EMIT_OUTPUT | EMIT_SMALL, bytes()), -EAGAIN) << "full until the consumer moves";
    view.consumer() = 4088;
    EXPECT_EQ(emit(EMIT_OUTPUT | EMIT_SMALL, bytes()), 0);
    // The position runs on to 4096; it is reduced to an offset when used, not when stored.
    EXPECT_EQ(view.producer(), 4096u);
}

// A soft interrupt writes its own record at each interrupt-enable point of
// a system call whose program reserves and submits one: both records are
// read once, committed, in position order.
orvek::bpf_map* softirq_ring;
// The soft interrupt action takes no arguments and returns nothing, so its ring and its result are
// passed through globals.
long softirq_result;
// Sixteen bytes, against forty counting up from 1 in the program's record, so the two cannot be
// confused.
const bytes softirq_bytes = {0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf, 0xb0};

void softirq_output() { softirq_result = output(softirq_ring, softirq_bytes); }

TEST_F(ProgramRings, ASoftirqRecordAtEachEnablePointOfAReservation)
{
    RingView view(ring, 16384);
    bytes reserved(RESERVED_LEN);
    for (size_t i = 0; i < reserved.size(); i++)
        reserved[i] = static_cast<unsigned char>(i + 1);
    // With -1 no interrupt is raised; the run just counts the enable points, which sets the range
    // of the loop below.
    int total = irq_points::with_interrupt_at(-1, [&] { EXPECT_EQ(emit(EMIT_SUBMIT, reserved), 0); });
    ASSERT_GT(total, 3);
    // The record made while counting is skipped, so each pass starts from an empty ring.
    view.consumer() = view.producer();
    softirq_ring = ring;
    int fired = 0;
    for (int at = 0; at < total; at++) {
        u32 cons = view.consumer();
        // The helper returns 0 or a negative code, so a 1 left here means the action did not run.
        softirq_result = 1;
        irq_points::softirq_action = softirq_output;
        long r = 1;
        irq_points::with_interrupt_at(at, [&] { r = emit(EMIT_SUBMIT, reserved); });
        // Taken away at once, so that no later soft interrupt writes a record the checks do not
        // expect.
        irq_points::softirq_action = nullptr;
        ASSERT_EQ(r, 0) << at;
        // The soft interrupt may not run at a given point, so the expected number of records
        // depends on this flag.
        bool ran = irq_points::softirq_ran;
        fired += ran;
        if (ran) {
            ASSERT_EQ(softirq_result, 0) << at;
        }
        std::vector<bytes> records;
        while (cons != view.producer()) {
            u32 len = view.header_len(cons);
            // The interrupted record and the interrupting one must both be committed once the
            // system call has returned.
            ASSERT_FALSE(len & (BUSY | DISCARD)) << at;
            records.push_back(view.sample(cons, len));
            cons += (len + 8 + 7) & ~7u;
        }
        view.consumer() = cons;
        ASSERT_EQ(records.size(), ran ? 2u : 1u) << at;
        // The order of the two depends on where the interrupt struck, so the records are counted
        // by content and not compared by place.
        EXPECT_EQ(std::count(records.begin(), records.end(), reserved), 1) << at;
        if (ran) {
            EXPECT_EQ(std::count(records.begin(), records.end(), softirq_bytes), 1) << at;
        }
    }
    // Without this, a run in which the soft interrupt never fired would pass with nothing tested.
    EXPECT_GT(fired, 0);
}

}  // namespace
}  // namespace bpf_ringbuf_tests
