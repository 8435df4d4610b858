// Queue, stack and bloom filter maps through bpf(): the creation checks,
// random pushes, pops and peeks against a deque, replacement of the oldest
// value when full, and the bloom filter's sizing and answers.
#include <orvek/bpf_map_types.h>

#include <deque>
#include <random>

#include "real_maps.h"

namespace bpf_queue_stack_tests {
namespace {

using namespace bpf_test;
using orvek::u32;
using orvek::u64;

// Drives three map types that take no key through the element commands ordinary maps use. The
// Keyless fixture turns push, pop, peek and membership tests into update, lookup-and-delete and
// lookup with a null key pointer, and the value travels through the shared user area RVAL. Maps
// come from the inherited create(), which records each descriptor so that TearDown can close it.
// Where bpf() does not hand back what a test wants to see, the test calls the map's own operations
// through real_map().
constexpr unsigned QUEUE = orvek::BPF_MAP_TYPE_QUEUE;
constexpr unsigned STACK = orvek::BPF_MAP_TYPE_STACK;
constexpr unsigned BLOOM = orvek::BPF_MAP_TYPE_BLOOM_FILTER;

struct Keyless : RealMaps {
    long push(long fd, const bytes& v, u64 flags = 0) { return map_update(fd, bytes(), v, flags); }
    // The caller sizes v beforehand. It is filled when the command returns 0 and keeps its old
    // bytes on an error.
    long pop(long fd, bytes& v) { return map_value_cmd(orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, fd, bytes(), v); }
    long peek(long fd, bytes& v) { return map_lookup(fd, bytes(), v); }
    // A lookup of the bloom filter tests the value in the value buffer.
    long test(long fd, const bytes& v)
    {
        // Nothing is read back, because the return code is the answer: 0 for a value that may be
        // in the filter, -ENOENT for one that is not.
        put_bytes(RVAL, v.data(), v.size());
        return elem_cmd(orvek::BPF_MAP_LOOKUP_ELEM, fd, 0, RVAL, 0);
    }
};

TEST_F(Keyless, CreationChecks)
{
    // An err of 0 stands for success, where any descriptor from 0 up will do. The size 0x800001 is
    // 8 MiB plus one byte.
    struct {
        const char* name;
        unsigned type, key_size, value_size, max_entries, flags;
        u64 extra;
        long err;
    } cases[] = {
        {"queue", QUEUE, 0, 8, 4, 0, 0, 0},
        {"stack", STACK, 0, 8, 4, 0, 0, 0},
        {"queue with a key", QUEUE, 4, 8, 4, 0, 0, -EINVAL},
        {"queue without entries", QUEUE, 0, 8, 0, 0, 0, -EINVAL},
        {"queue without value", QUEUE, 0, 0, 4, 0, 0, -EINVAL},
        {"queue with zero seed", QUEUE, 0, 8, 4, orvek::BPF_F_ZERO_SEED, 0, -EINVAL},
        {"queue, both program access flags", QUEUE, 0, 8, 4, orvek::BPF_F_RDONLY_PROG | orvek::BPF_F_WRONLY_PROG, 0,
         -EINVAL},
        {"queue value past 8 MiB", QUEUE, 0, 0x800001, 1, 0, 0, -E2BIG},
        {"bloom", BLOOM, 0, 8, 4, 0, 0, 0},
        {"bloom with a key", BLOOM, 4, 8, 4, 0, 0, -EINVAL},
        {"bloom 15 hashes", BLOOM, 0, 8, 4, 0, 15, 0},
        {"bloom 16 hashes", BLOOM, 0, 8, 4, 0, 16, -EINVAL},
        {"bloom no preallocation flag", BLOOM, 0, 8, 4, orvek::BPF_F_NO_PREALLOC, 0, -EINVAL},
        {"bloom value past 8 MiB", BLOOM, 0, 0x800001, 1, 0, 0, -E2BIG},
    };
    for (auto& c : cases) {
        orvek::bpf_attr a = map_attr(c.type, c.key_size, c.value_size, c.max_entries, c.flags);
        // map_attr() zeroes the record and has no parameter for map_extra, so the hash count is
        // filled in afterwards.
        a.map_create.map_extra = c.extra;
        long fd = create(a);
        if (c.err)
            EXPECT_EQ(fd, c.err) << c.name;
        else
            EXPECT_GE(fd, 0) << c.name;
    }
}

// Random pushes (with the replacing flag now and then), pops and peeks of
// both types against a deque.
TEST_F(Keyless, RandomOperationsMatchADeque)
{
    // The fixed seed gives the same sequence on each run, so a step number printed by a failure
    // can be reached again.
    std::mt19937 rng(5);
    for (unsigned type : {QUEUE, STACK}) {
        // Such small capacities make the map run full and empty often within 500 steps. With 1,
        // the oldest and the newest value are the same one.
        for (u32 max_entries : {1u, 2u, 7u}) {
            long fd = create(map_attr(type, 0, 12, max_entries));
            ASSERT_GE(fd, 0);
            std::deque<bytes> model;  // front: oldest
            for (int step = 0; step < campaign_steps(500); step++) {
                bytes v(12);
                for (auto& b : v)
                    b = static_cast<unsigned char>(rng());
                switch (rng() % 4) {
                case 0: {
                    // The value 1ull << 32 has its low half clear, so it would pass for 0 if the
                    // flags were cut to 32 bits.
                    static const u64 flag_values[] = {0, 2, 0, 1, 3, 1ull << 32};
                    u64 flags = flag_values[rng() % std::size(flag_values)];
                    // Flags 1 and 3 fail by their low bit and 1ull << 32 by being above 2. Of the
                    // valid ones, 0 is refused on a full map while 2 replaces.
                    long want = (flags & 1) || flags > 2 ? -EINVAL
                                : model.size() == max_entries && flags != 2 ? -E2BIG
                                                                            : 0;
                    ASSERT_EQ(push(fd, v, flags), want) << step;
                    if (want == 0) {
                        // Both types drop the front here, since the oldest value is the head of a
                        // queue and the bottom of a stack. Popping before the push keeps the model
                        // at max_entries.
                        if (model.size() == max_entries)
                            model.pop_front();  // the oldest goes
                        model.push_back(v);
                    }
                    break;
                }
                case 1:
                case 2: {
                    bool del = rng() % 2;
                    bytes got(12, 0xaa);
                    // RVAL still holds the value of the last push. Without this overwrite, a
                    // command that returned 0 but wrote nothing could pass by showing those old
                    // bytes.
                    put_bytes(RVAL, got.data(), 12);
                    long r = del ? pop(fd, got) : peek(fd, got);
                    if (model.empty()) {
                        ASSERT_EQ(r, -ENOENT) << step;
                        // The operation itself hands back zeros.
                        orvek::bpf_map* map = real_map(fd);
                        // The buffer starts as 0xaa so that zeros afterwards can have come from
                        // nowhere but the operation.
                        bytes raw(12, 0xaa);
                        ASSERT_EQ(del ? map->ops->map_pop_elem(map, raw.data()) : map->ops->map_peek_elem(map, raw.data()),
                                  -ENOENT);
                        ASSERT_EQ(raw, bytes(12, 0)) << "an empty map writes zeros";
                        // This leaves the switch before front() or back() is taken on an empty
                        // deque, which would be undefined.
                        break;
                    }
                    ASSERT_EQ(r, 0) << step;
                    // This refers into the deque, so the comparison has to come before the element
                    // is popped below.
                    bytes& want = type == QUEUE ? model.front() : model.back();
                    ASSERT_EQ(got, want) << step;
                    if (del) {
                        if (type == QUEUE)
                            model.pop_front();
                        else
                            model.pop_back();
                    }
                    break;
                }
                default: {
                    bytes k(4);
                    // Keyed commands mean nothing here.
                    ASSERT_EQ(elem_cmd(orvek::BPF_MAP_GET_NEXT_KEY, fd, 0, RNEXT, 0), -EINVAL);
                }
                }
            }
            // Closing here also takes the descriptor out of fds, so TearDown does not close the
            // same number a second time.
            close_fd(fd);
        }
    }
}

TEST_F(Keyless, FullStackReplacingDropsTheBottom)
{
    long fd = create(map_attr(STACK, 0, 8, 2));
    ASSERT_GE(fd, 0);
    ASSERT_EQ(push(fd, u64_bytes(1)), 0);
    ASSERT_EQ(push(fd, u64_bytes(2)), 0);
    ASSERT_EQ(push(fd, u64_bytes(3)), -E2BIG);
    // The stack holds 1 and 2. Replacing drops 1 and leaves 2 with 3 on top, so the pops give 3,
    // then 2, then -ENOENT.
    ASSERT_EQ(push(fd, u64_bytes(3), orvek::BPF_EXIST), 0);
    bytes v(8);
    ASSERT_EQ(pop(fd, v), 0);
    EXPECT_EQ(v, u64_bytes(3));
    ASSERT_EQ(pop(fd, v), 0);
    EXPECT_EQ(v, u64_bytes(2));
    EXPECT_EQ(pop(fd, v), -ENOENT);
}

TEST_F(Keyless, BloomSizingAndAnswers)
{
    // The mask is one less than the number of bits: 127 means 128 bits or 16 bytes, 31 means 4
    // bytes and 511 means 64 bytes.
    struct {
        u32 max_entries;
        u64 k;
        u32 mask;
    } sizes[] = {{10, 0, 127}, {4, 1, 31}, {1, 15, 31}, {100, 3, 511}};
    // The record's size, the same for all: usage less the bit array.
    u64 record = 0;
    for (auto& c : sizes) {
        orvek::bpf_attr a = map_attr(BLOOM, 0, 4, c.max_entries);
        a.map_create.map_extra = c.k;
        long fd = create(a);
        ASSERT_GE(fd, 0) << c.max_entries;
        orvek::bpf_map* map = real_map(fd);
        u64 bytes_of_bits = (u64(c.mask) + 1) / 8;
        u64 usage = map->ops->map_mem_usage(map);
        // The first row sets the base size; the rows after it then show that usage differs by the
        // bit array alone.
        if (!record)
            record = usage - bytes_of_bits;
        EXPECT_EQ(usage, record + bytes_of_bits) << "bits for " << c.max_entries << " entries, k " << c.k;
        bytes v = u32_bytes(1234);
        EXPECT_EQ(test(fd, v), -ENOENT) << "new filter";
        EXPECT_EQ(push(fd, v), 0);
        EXPECT_EQ(test(fd, v), 0);
        // Flag 2, which replaces the oldest value in a queue or stack, is refused by the filter.
        EXPECT_EQ(push(fd, v, 2), -EINVAL);
        bytes k(4);
        EXPECT_EQ(elem_cmd(orvek::BPF_MAP_GET_NEXT_KEY, fd, 0, RNEXT, 0), -EOPNOTSUPP);
        close_fd(fd);
    }
}

}  // namespace
}  // namespace bpf_queue_stack_tests
