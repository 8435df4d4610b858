// Array and per-CPU array maps: the creation checks and sizes, random
// element command sequences against a vector model, the per-CPU layout, the
// mappable layout and its mapping, global-data access, for-each and the
// value copies around special fields.
#include <orvek/arch/mmu_context.h>
#include <orvek/bpf_map_types.h>
#include <orvek/btf.h>
#include <orvek/capability_abi.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/pte.h>
#include <orvek/rmap.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include <cstdlib>
#include <random>

#include "real_maps.h"

namespace bpf_arraymap_tests {
namespace {

using namespace bpf_test;
using orvek::u32;
using orvek::u64;

constexpr unsigned ARRAY = orvek::BPF_MAP_TYPE_ARRAY;
constexpr unsigned PERCPU = orvek::BPF_MAP_TYPE_PERCPU_ARRAY;

// Gives a usable record only for an fd of an array map, since the cast takes the general map to
// sit at the start of the array record. Nothing here checks the type.
orvek::bpf_array_map* array_rec(long fd) { return reinterpret_cast<orvek::bpf_array_map*>(real_map(fd)); }

struct Arrays : RealMaps {};

TEST_F(Arrays, CreationChecksAndSizes)
{
    // Rows start from the plain one and alter what is under test. The per-CPU rows mark the limit
    // on the rounded value: 32767 rounds to 32768 and passes, while 32769 rounds to 32776 and is
    // refused.
    struct {
        const char* name;
        unsigned type, key_size, value_size, max_entries, flags;
        bool bypass;
        long err;  // 0: created
    } cases[] = {
        {"plain", ARRAY, 4, 8, 4, 0, true, 0},
        {"no entries", ARRAY, 4, 8, 0, 0, true, -EINVAL},
        {"8-byte key", ARRAY, 8, 8, 4, 0, true, -EINVAL},
        {"no value", ARRAY, 4, 0, 4, 0, true, -EINVAL},
        {"unknown flag 0x20", ARRAY, 4, 8, 4, 0x20, true, -EINVAL},
        {"no preallocation flag", ARRAY, 4, 8, 4, orvek::BPF_F_NO_PREALLOC, true, -EINVAL},
        {"both program access flags", ARRAY, 4, 8, 4, orvek::BPF_F_RDONLY_PROG | orvek::BPF_F_WRONLY_PROG, true,
         -EINVAL},
        {"read-only for programs", ARRAY, 4, 8, 4, orvek::BPF_F_RDONLY_PROG, true, 0},
        {"mappable per-CPU", PERCPU, 4, 8, 4, orvek::BPF_F_MMAPABLE, true, -EINVAL},
        {"inner-map flag on per-CPU", PERCPU, 4, 8, 4, orvek::BPF_F_INNER_MAP, true, -EINVAL},
        {"inner-map flag", ARRAY, 4, 8, 4, orvek::BPF_F_INNER_MAP, true, 0},
        {"preserve-elements flag", ARRAY, 4, 8, 4, orvek::BPF_F_PRESERVE_ELEMS, true, -EINVAL},
        {"per-CPU 32768", PERCPU, 4, 32768, 2, 0, true, 0},
        {"per-CPU 32769", PERCPU, 4, 32769, 2, 0, true, -E2BIG},
        {"per-CPU 32767 rounds to 32768", PERCPU, 4, 32767, 2, 0, true, 0},
        {"2^31 + 1 without bypass", ARRAY, 4, 8, 0x80000001u, 0, false, -E2BIG},
        {"2^31 + 1 with bypass", ARRAY, 4, 8, 0x80000001u, 0, true, -ENOMEM},
    };
    // The last two rows share a count and differ in capabilities alone. Rounding 0x80000001 up to
    // a power of two gives 2^32, which does not fit in 32 bits, hence -E2BIG. With bypass the
    // count stands, and 8 bytes for each entry come to more than 16 GiB, hence -ENOMEM.
    for (auto& c : cases) {
        // Held by pointer so that the narrowed capabilities exist only for rows without bypass,
        // yet outlive the if and still cover the create() call below.
        std::unique_ptr<with_caps> caps;
        if (!c.bypass)
            caps = std::make_unique<with_caps>(std::initializer_list<int>{orvek::CAP_BPF});
        long fd = create(map_attr(c.type, c.key_size, c.value_size, c.max_entries, c.flags));
        if (c.err)
            EXPECT_EQ(fd, c.err) << c.name;
        else
            EXPECT_GE(fd, 0) << c.name;
    }
}

TEST_F(Arrays, IndexMaskAndRoomFollowTheBypass)
{
    // The mask is the next power of two less one: 5 entries give 8 slots and mask 7, 9 give 16 and
    // mask 15, and 8 stays at 8. The two rows with 5 entries show that the mask itself does not
    // depend on bypass.
    struct {
        unsigned max_entries;
        bool bypass;
        u32 mask;
    } cases[] = {{1, true, 0}, {5, true, 7}, {8, false, 7}, {5, false, 7}, {9, false, 15}};
    for (auto& c : cases) {
        std::unique_ptr<with_caps> caps;
        if (!c.bypass)
            caps = std::make_unique<with_caps>(std::initializer_list<int>{orvek::CAP_BPF});
        long fd = create(map_attr(ARRAY, 4, 8, c.max_entries));
        ASSERT_GE(fd, 0);
        auto* a = array_rec(fd);
        EXPECT_EQ(a->index_mask, c.mask) << c.max_entries;
        // The record keeps the bypass decision, so it has to agree with the capabilities held
        // while create() ran.
        EXPECT_EQ(a->map.bypass_spec_v1, c.bypass);
        // Rounding changes the mask only; the map still reports the count that was asked for.
        EXPECT_EQ(a->map.max_entries, c.max_entries);
        EXPECT_EQ(a->elem_size, 8u);
    }
}

TEST_F(Arrays, BypassAsksPerfmonThenSysAdmin)
{
    // Either capability is enough by itself beside CAP_BPF, so each turn grants just one of the
    // two.
    for (int cap : {orvek::CAP_PERFMON, orvek::CAP_SYS_ADMIN}) {
        with_caps caps({orvek::CAP_BPF, cap});
        long fd = create(map_attr(ARRAY, 4, 8, 5));
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(array_rec(fd)->map.bypass_spec_v1) << cap;
    }
}

// Keys 5 .. 7 of a five-entry array lie in its room but not in its range.
TEST_F(Arrays, KeysPastMaxEntriesAreOutOfRangeInTheRoom)
{
    // CAP_BPF alone leaves the map without bypass, which is what gives the five entries a room of
    // eight slots.
    with_caps caps({orvek::CAP_BPF});
    long fd = create(map_attr(ARRAY, 4, 8, 5));
    ASSERT_GE(fd, 0);
    bytes v(8);
    // Keys 5 to 7 fall inside the rounded room and 8 falls outside it; the answers must be the
    // same, because the range check goes by max_entries and not by the mask.
    for (u32 k = 5; k < 9; k++) {
        EXPECT_EQ(map_lookup(fd, u32_bytes(k), v), -ENOENT) << k;
        EXPECT_EQ(map_update(fd, u32_bytes(k), u64_bytes(1)), -E2BIG) << k;
        bytes next(4);
        // The cast makes an lvalue of the temporary so that its address can be taken; the
        // temporary lives to the end of the full expression, long enough for the call.
        EXPECT_EQ(map_next_key(fd, &static_cast<const bytes&>(u32_bytes(k)), next), 0) << k;
        EXPECT_EQ(next, u32_bytes(0)) << "a key past the end starts the walk again";
    }
    bytes next(4);
    // A null key asks for the first key, whereas the last valid key, 4, ends the walk with
    // -ENOENT.
    EXPECT_EQ(map_next_key(fd, nullptr, next), 0);
    EXPECT_EQ(next, u32_bytes(0));
    bytes last = u32_bytes(4);
    EXPECT_EQ(map_next_key(fd, &last, next), -ENOENT);
    // Key 0 is in range, so the refusal is about deletion as such: array elements exist for as
    // long as the map does.
    EXPECT_EQ(map_delete(fd, u32_bytes(0)), -EINVAL);
}

// Random update, lookup and next-key commands on both types, with every
// flag value and bad upper bits, against a model of the values.
TEST_F(Arrays, RandomCommandsMatchAVectorModel)
{
    // The fixed seed repeats the same commands for the same step count, so a failure can be
    // reproduced.
    std::mt19937 rng(1234);
    for (unsigned type : {ARRAY, PERCPU}) {
        for (unsigned value_size : {1u, 5u, 8u, 12u}) {
            const u32 n = 1 + rng() % 9;
            long fd = create(map_attr(type, 4, value_size, n));
            ASSERT_GE(fd, 0);
            // Per-CPU commands move whole 8-byte words, so a 5-byte value travels as 8 bytes and a
            // 12-byte one as 16. One CPU is assumed; more would need this size times their number.
            const u32 vsize = type == PERCPU ? ((value_size + 7) & ~7u) : value_size;
            // The model begins with zeros because a new array holds zeroed values that can be
            // looked up before any update.
            std::vector<bytes> model(n, bytes(vsize, 0));
            for (int step = 0; step < campaign_steps(400); step++) {
                // Up to three keys past the end are drawn: with n = 5 the keys run from 0 to 7.
                u32 key = rng() % (n + 3);
                switch (rng() % 3) {
                case 0: {
                    // The two large values have their low 32 bits clear, so an implementation that
                    // cut the flags to 32 bits would take them for 0 and wrongly accept them.
                    static const u64 flag_values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 1ull << 32, 1ull << 63};
                    u64 flags = flag_values[rng() % std::size(flag_values)];
                    bytes v(vsize);
                    for (auto& b : v)
                        b = static_cast<unsigned char>(rng());
                    // The lock bit is refused first: no value here holds
                    // a spin lock.
                    u64 plain = flags & ~u64(orvek::BPF_F_LOCK);
                    // The order of these tests is the order of refusal: flags first, then range,
                    // then existence. Flag 1 with a key past the end is therefore -E2BIG, while in
                    // range it is -EEXIST, since every element exists from the start. Flag 2 asks
                    // for an existing element and so succeeds.
                    long want;
                    if ((flags & orvek::BPF_F_LOCK) || plain > 2)
                        want = -EINVAL;
                    else if (key >= n)
                        want = -E2BIG;
                    else if (plain == 1)
                        want = -EEXIST;
                    else
                        want = 0;
                    ASSERT_EQ(map_update(fd, u32_bytes(key), v, flags), want)
                        << "type " << type << " key " << key << " flags " << flags;
                    // The model moves only on success, so a refused update that still altered the
                    // map shows up in a later lookup of that key.
                    if (want == 0)
                        model[key] = v;
                    break;
                }
                case 1: {
                    // The 0xee fill differs from the initial zeros, so a lookup that reports
                    // success without writing anything cannot match an untouched element.
                    bytes v(vsize, 0xee);
                    long r = map_lookup(fd, u32_bytes(key), v);
                    if (key >= n) {
                        ASSERT_EQ(r, -ENOENT);
                    } else {
                        ASSERT_EQ(r, 0);
                        ASSERT_EQ(v, model[key]) << "key " << key;
                    }
                    break;
                }
                default: {
                    bytes next(4);
                    bytes k = u32_bytes(key);
                    // One call in four passes a null key, which must yield key 0 whatever key was
                    // drawn.
                    long r = map_next_key(fd, rng() % 4 ? &k : nullptr, next);
                    // Only a real last key may fail. With n = 5, key 4 gives -ENOENT, but the same
                    // draw sent as null succeeds with 0, so r is looked at together with the key.
                    if (key == n - 1 && r != 0) {
                        ASSERT_EQ(r, -ENOENT);
                    } else {
                        ASSERT_EQ(r, 0);
                        u32 got;
                        std::memcpy(&got, next.data(), 4);
                        // 0 answers a null key or one past the end, and key + 1 answers a key with
                        // a successor: for n = 5, key 2 gives 3 and key 6 gives 0.
                        ASSERT_TRUE(got == 0 || got == key + 1);
                    }
                }
                }
            }
            // Each map is closed before the next combination, so the loop does not gather open
            // maps.
            close_fd(fd);
        }
    }
}

// value_size 5: the per-CPU commands take and return 8 bytes for the one
// CPU, the three extra bytes as last written.
TEST_F(Arrays, PerCpuValuesAreWholeWordsPerCpu)
{
    long fd = create(map_attr(PERCPU, 4, 5, 2));
    ASSERT_GE(fd, 0);
    // Filled with ones first, so that the zeros compared below must have come from the lookup.
    bytes v(8, 0xff);
    ASSERT_EQ(map_lookup(fd, u32_bytes(1), v), 0);
    EXPECT_EQ(v, bytes(8, 0)) << "zero at creation";
    // Bytes 6, 7 and 8 lie past the 5-byte value but inside its 8-byte word, and must come back as
    // written.
    bytes w = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(map_update(fd, u32_bytes(1), w), 0);
    ASSERT_EQ(map_lookup(fd, u32_bytes(1), v), 0);
    EXPECT_EQ(v, w);
    EXPECT_EQ(orvek::bpf_map_value_size(real_map(fd)), 8u);
    // The program's view: the running CPU's copy and no other CPU.
    orvek::bpf_map* map = real_map(fd);
    u32 key = 1;
    // The operations are called directly here, so the result is a pointer to the stored copy and
    // not bytes copied out to user memory.
    void* mine = map->ops->map_lookup_elem(map, &key);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(std::memcmp(mine, w.data(), 8), 0);
    // The running CPU is CPU 0, the only one, so asking for it by number must reach the same
    // address, and asking for CPU 1 gives null.
    EXPECT_EQ(map->ops->map_lookup_percpu_elem(map, &key, 0), mine);
    EXPECT_EQ(map->ops->map_lookup_percpu_elem(map, &key, 1), nullptr);
    key = 2;
    EXPECT_EQ(map->ops->map_lookup_elem(map, &key), nullptr);
}

TEST_F(Arrays, LookupBatchCopiesEveryEntry)
{
    // Six entries read with a count of four take two calls: keys 0 to 3, then 4 and 5.
    long fd = create(map_attr(ARRAY, 4, 8, 6));
    ASSERT_GE(fd, 0);
    for (u32 k = 0; k < 6; k++)
        ASSERT_EQ(map_update(fd, u32_bytes(k), u64_bytes(100 + k)), 0);
    orvek::bpf_attr a;
    // The zeroed attribute leaves in_batch null, which starts the first call at the beginning of
    // the map.
    std::memset(&a, 0, sizeof(a));
    a.batch.map_fd = unsigned(fd);
    a.batch.count = 4;
    a.batch.out_batch = RBOUT;
    a.batch.keys = RKEYS;
    a.batch.values = RVALS;
    ASSERT_EQ(bpf(orvek::BPF_MAP_LOOKUP_BATCH, a), 0);
    std::vector<unsigned long long> vals(4);
    get_bytes(RVALS, vals.data(), 32);
    EXPECT_EQ(vals, (std::vector<unsigned long long>{100, 101, 102, 103}));
    a.batch.in_batch = RBIN;
    put_bytes(RBIN, nullptr, 0);
    bytes out(4);
    // The position that the first call wrote to out_batch becomes the in_batch of the second;
    // without this copy the second call would not continue at key 4.
    get_bytes(RBOUT, out.data(), 4);
    put_bytes(RBIN, out.data(), 4);
    a.batch.count = 4;
    // -ENOENT here means that the end was reached, not that nothing was read: the two remaining
    // entries are still delivered, and the count tells how many values are valid.
    EXPECT_EQ(bpf(orvek::BPF_MAP_LOOKUP_BATCH, a), -ENOENT);
    orvek::bpf_attr back;
    // The updated count is read back from the attribute in user memory at UBASE, not from the
    // local a.
    get_bytes(UBASE, &back, sizeof(back));
    EXPECT_EQ(back.batch.count, 2u);
    get_bytes(RVALS, vals.data(), 16);
    EXPECT_EQ(vals[0], 104u);
    EXPECT_EQ(vals[1], 105u);
}

// ---- Mappable arrays ------------------------------------------------------------------------------

TEST_F(Arrays, MappableValuesStartOnTheSecondPage)
{
    long fd = create(map_attr(ARRAY, 4, 8, 3, orvek::BPF_F_MMAPABLE));
    ASSERT_GE(fd, 0);
    auto* a = array_rec(fd);
    // User space maps whole pages, so the values must begin on a page boundary, with the record
    // placed at the end of the page before them. Otherwise a mapping would show the record too.
    EXPECT_EQ(uintptr_t(a->value) % 4096, 0u) << "values page-aligned";
    EXPECT_EQ(orvek::vmalloc_to_page(a->value - 4096), orvek::vmalloc_to_page(a)) << "record ends the first page";
    // Three 8-byte values take 24 bytes, rounded up to one page of 4096, and the page that holds
    // the record adds another 4096.
    EXPECT_EQ(a->map.ops->map_mem_usage(&a->map), 4096u + 4096u);
    ASSERT_EQ(map_update(fd, u32_bytes(2), u64_bytes(0x1122334455667788ull)), 0);
    {
        // The block ends this mapping before the next one is built; the mappings below are handled
        // the same way.
        UserMapping one(1, 0);
        ASSERT_EQ(a->map.ops->map_mmap(&a->map, &one.vma), 0);
        EXPECT_EQ(orvek::pte_pfn(one.pte(UserMapping::UADDR)),
                  orvek::page_to_pfn(orvek::vmalloc_to_page(a->value)))
            << "page 0 of the mapping is the first value page";
        u64 seen;
        // Key 2 lies at offset 2 * 8 = 16, so this shows that the update command wrote to the very
        // page that was mapped.
        std::memcpy(&seen, a->value + 16, 8);
        EXPECT_EQ(seen, 0x1122334455667788ull);
    }
    {
        UserMapping two(2, 0);
        // Only one page of values exists, so two pages from offset 0, or one page from offset 1,
        // would run past it.
        EXPECT_EQ(a->map.ops->map_mmap(&a->map, &two.vma), -EINVAL);
    }
    {
        UserMapping past(1, 1);
        EXPECT_EQ(a->map.ops->map_mmap(&a->map, &past.vma), -EINVAL);
    }
    long plain = create(map_attr(ARRAY, 4, 8, 3));
    ASSERT_GE(plain, 0);
    UserMapping one(1, 0);
    // An array created without the mappable flag refuses even a mapping whose size and offset
    // would fit.
    EXPECT_EQ(real_map(plain)->ops->map_mmap(real_map(plain), &one.vma), -EINVAL);
}

// ---- Global data, for-each, memory ---------------------------------------------------------------

TEST_F(Arrays, DirectValueAccessIsForOneEntryArrays)
{
    long fd = create(map_attr(ARRAY, 4, 12, 1));
    ASSERT_GE(fd, 0);
    auto* a = array_rec(fd);
    const auto& ops = *a->map.ops;
    u64 imm = 0;
    // Offset 11 is the last byte of the 12-byte value. The offset is only checked: imm receives
    // the start of the value, without the 11 added.
    EXPECT_EQ(ops.map_direct_value_addr(&a->map, &imm, 11), 0);
    EXPECT_EQ(imm, u64(uintptr_t(a->value)));
    EXPECT_EQ(ops.map_direct_value_addr(&a->map, &imm, 12), -EINVAL);
    u32 off = 99;
    // The reverse lookup turns an address into an offset and is bounded by the rounded element
    // size: 12 rounds to 16, so 15 is accepted although the forward call refuses 12.
    EXPECT_EQ(ops.map_direct_value_meta(&a->map, imm + 15, &off), 0);
    EXPECT_EQ(off, 15u) << "within elem_size (16)";
    EXPECT_EQ(ops.map_direct_value_meta(&a->map, imm + 16, &off), -ENOENT);
    // One byte below the start must be refused as well, so both ends of the range are checked.
    EXPECT_EQ(ops.map_direct_value_meta(&a->map, imm - 1, &off), -ENOENT);
    long two = create(map_attr(ARRAY, 4, 12, 2));
    ASSERT_GE(two, 0);
    // With two entries an address inside the values would not name a single element, so both
    // directions are refused.
    EXPECT_EQ(ops.map_direct_value_addr(real_map(two), &imm, 0), -orvek::ENOTSUPP);
    EXPECT_EQ(ops.map_direct_value_meta(real_map(two), imm, &off), -orvek::ENOTSUPP);
}

// Shared between a test and its callback through the context pointer. A stop_at that is not a key
// of the map, such as 99 with five entries, lets the walk run to the end.
struct each_seen {
    std::vector<u32> keys;
    u32 stop_at;
};

// The arguments arrive as 64-bit words in the calling form of a program's callback, so key, value
// and context are addresses to cast back. Returning 1 ends the walk and 0 goes on.
u64 each_cb(u64, u64 key, u64 value, u64 ctx, u64)
{
    auto* s = reinterpret_cast<each_seen*>(uintptr_t(ctx));
    u32 k = *reinterpret_cast<u32*>(uintptr_t(key));
    s->keys.push_back(k);
    EXPECT_NE(value, 0u);
    return k == s->stop_at;
}

TEST_F(Arrays, ForEachVisitsInOrderAndCountsTheStoppingEntry)
{
    for (unsigned type : {ARRAY, PERCPU}) {
        long fd = create(map_attr(type, 4, 8, 5));
        ASSERT_GE(fd, 0);
        orvek::bpf_map* map = real_map(fd);
        each_seen s{{}, 99};
        EXPECT_EQ(map->ops->map_for_each_callback(map, reinterpret_cast<void*>(each_cb), &s, 0), 5);
        EXPECT_EQ(s.keys, (std::vector<u32>{0, 1, 2, 3, 4}));
        // The whole struct is replaced, which also clears the keys of the first walk. Stopping at
        // key 0 gives a count of 1, so the entry that stops the walk is included.
        s = {{}, 0};
        EXPECT_EQ(map->ops->map_for_each_callback(map, reinterpret_cast<void*>(each_cb), &s, 0), 1);
        // The walk takes no flags, so a nonzero last argument is refused.
        EXPECT_EQ(map->ops->map_for_each_callback(map, reinterpret_cast<void*>(each_cb), &s, 1), -EINVAL);
    }
}

TEST_F(Arrays, MemoryUsageCountsMaxEntriesNotRoom)
{
    // Without bypass the room would be eight slots for five entries, which makes the two ways of
    // counting differ.
    with_caps caps({orvek::CAP_BPF});
    long fd = create(map_attr(ARRAY, 4, 5, 5));
    long pfd = create(map_attr(PERCPU, 4, 5, 5));
    ASSERT_GE(fd, 0);
    ASSERT_GE(pfd, 0);
    u64 head = sizeof(orvek::bpf_array_map);
    // A 5-byte value takes 8 bytes, giving 40 bytes for five entries; counting the room would give
    // 64.
    EXPECT_EQ(real_map(fd)->ops->map_mem_usage(real_map(fd)), head + 5 * 8);
    // The per-CPU array adds a pointer for each entry, 5 * 8 = 40 bytes where pointers have 8,
    // besides the 40 bytes of values on the one CPU.
    EXPECT_EQ(real_map(pfd)->ops->map_mem_usage(real_map(pfd)), head + 5 * sizeof(void*) + 5 * 8);
}

TEST_F(Arrays, InnerMapComparisonAddsTheEntryCountUnlessFlagged)
{
    // The generic comparison of the map core decides first; with it
    // holding, the plain array compares max_entries unless the template
    // carries the inner-map flag.
    orvek::bpf_map a{}, b{};
    a.map_type = b.map_type = ARRAY;
    a.key_size = b.key_size = 4;
    a.value_size = b.value_size = 8;
    a.max_entries = 4;
    b.max_entries = 5;
    bool generic = orvek::bpf_map_meta_equal(&a, &b);
    // Counts of 4 and 5 differ and no flag is set, so this is false whatever the generic
    // comparison says.
    EXPECT_FALSE(orvek::array_map_ops.map_meta_equal(&a, &b));
    a.map_flags = b.map_flags = orvek::BPF_F_INNER_MAP;
    // With the flag the counts no longer matter and only the generic answer is left. It is called
    // for the expected value, so the test does not fix what that answer is.
    EXPECT_EQ(orvek::array_map_ops.map_meta_equal(&a, &b), orvek::bpf_map_meta_equal(&a, &b));
    b.max_entries = 4;
    a.map_flags = b.map_flags = 0;
    // Equal counts without the flag also reduce the result to the generic answer.
    EXPECT_EQ(orvek::array_map_ops.map_meta_equal(&a, &b), orvek::bpf_map_meta_equal(&a, &b));
    (void)generic;
}

TEST_F(Arrays, BtfKeyMustBeA32BitIntegerOrVoidForGlobalData)
{
    // The encoding word of an integer type follows its header directly in BTF, and the check reads
    // it there, so enc must stay right behind t.
    struct int_type {
        orvek::btf_type t;
        u32 enc;
    };
    // The kind goes in the bits from 24 up; in the encoding the width is in the low bits and the
    // bit offset starts at bit 16, so make_int(32, 1) encodes 0x10020. The size stays 4 even for
    // 64 bits, which leaves the encoding as the only difference between the three keys.
    auto make_int = [](u32 bits, u32 offset) {
        int_type i{};
        i.t.info = u32(orvek::BTF_KIND_INT) << 24;
        i.t.size = 4;
        i.enc = bits | offset << 16;
        return i;
    };
    orvek::btf_type datasec{};
    datasec.info = u32(orvek::BTF_KIND_DATASEC) << 24;
    orvek::btf_type strct{};
    strct.info = u32(orvek::BTF_KIND_STRUCT) << 24;
    long one = create(map_attr(ARRAY, 4, 8, 1));
    long two = create(map_attr(ARRAY, 4, 8, 2));
    ASSERT_GE(one, 0);
    ASSERT_GE(two, 0);
    auto check = orvek::array_map_ops.map_check_btf;
    int_type i32 = make_int(32, 0), i64 = make_int(64, 0), shifted = make_int(32, 1);
    EXPECT_EQ(check(real_map(two), nullptr, &i32.t, &strct), 0);
    EXPECT_EQ(check(real_map(two), nullptr, &i64.t, &strct), -EINVAL);
    EXPECT_EQ(check(real_map(two), nullptr, &shifted.t, &strct), -EINVAL);
    EXPECT_EQ(check(real_map(two), nullptr, &strct, &strct), -EINVAL);
    // Void key: only the one-entry plain array of a data section.
    const orvek::btf_type* void_type = nullptr;
    // The void cases run only where a null type counts as void.
    if (orvek::btf_type_is_void(void_type)) {
        // Each of the next two calls breaks one condition of this accepted one: first the value
        // type is not a data section, then the map has two entries.
        EXPECT_EQ(check(real_map(one), nullptr, void_type, &datasec), 0);
        EXPECT_EQ(check(real_map(one), nullptr, void_type, &strct), -EINVAL);
        EXPECT_EQ(check(real_map(two), nullptr, void_type, &datasec), -EINVAL);
    }
}

// ---- Copies around special fields -----------------------------------------------------------------

// A record of four fields in one buffer (the fields follow the header).
struct rec4 {
    // The buffer gives room for the four fields behind the header, aligned for the record. The
    // members below refer into this same buffer, so a copied rec4 would still point at the
    // original's fields.
    alignas(orvek::btf_record) unsigned char buf[sizeof(orvek::btf_record) + 4 * sizeof(orvek::btf_field)];
    orvek::btf_record& rec = *reinterpret_cast<orvek::btf_record*>(buf);
    orvek::btf_field* f = rec.fields;
};

TEST(ValueCopies, CopyLeavesSpecialFieldsAndInitResetsThem)
{
    rec4 r{};
    r.rec.cnt = 4;
    // The fields are listed by rising offset. With 8-byte pointers they cover bytes 8-11, 16-23,
    // 24-39 and 40-55, so the last three touch and the copy meets empty gaps between them as well
    // as real ones.
    r.f[0].offset = 8;
    r.f[0].size = 4;
    r.f[0].type = orvek::BPF_SPIN_LOCK;
    r.f[1].offset = 16;
    r.f[1].size = 8;
    r.f[1].type = orvek::BPF_REFCOUNT;
    r.f[2].offset = 24;
    r.f[2].size = 2 * sizeof(void*);
    r.f[2].type = orvek::BPF_LIST_HEAD;
    r.f[3].offset = 40;
    r.f[3].size = 16;
    r.f[3].type = orvek::BPF_TIMER;
    unsigned char src[64], dst[64];
    std::memset(src, 0xaa, sizeof(src));
    std::memset(dst, 0x55, sizeof(dst));
    // The size is 60 of 64 bytes, so the last four bytes show that the copy stops exactly there,
    // at a length that is not a multiple of 8.
    orvek::bpf_obj_memcpy(&r.rec, dst, src, 60, false);
    for (unsigned i = 0; i < 64; i++) {
        bool special = (i >= 8 && i < 12) || (i >= 16 && i < 24 + 2 * sizeof(void*)) || (i >= 40 && i < 56);
        unsigned char want = (special || i >= 60) ? 0x55 : 0xaa;
        ASSERT_EQ(dst[i], want) << i;
    }
    orvek::bpf_obj_init(&r.rec, dst);
    u32 one;
    // The count is the first 4 bytes of the 8-byte field.
    std::memcpy(&one, dst + 16, 4);
    EXPECT_EQ(one, 1u) << "a reference count starts at one";
    void* links[2];
    std::memcpy(links, dst + 24, sizeof(links));
    // An empty list head points to itself in both directions, so the links hold the address inside
    // dst and could not be copied from another object.
    EXPECT_EQ(links[0], dst + 24);
    EXPECT_EQ(links[1], dst + 24);
    // All four bytes of the lock and the first and last bytes of the timer must be cleared, which
    // catches a reset that is too short.
    for (unsigned i : {8u, 9u, 10u, 11u, 40u, 55u})
        EXPECT_EQ(dst[i], 0) << i;
    EXPECT_EQ(dst[0], 0xaa) << "ordinary bytes stay";
}

TEST(ValueCopies, WithoutARecordTheWholeWordFormRoundsUp)
{
    unsigned char src[16], dst[16];
    std::memset(src, 0xaa, 16);
    std::memset(dst, 0x55, 16);
    // The exact form copies 5 bytes and leaves byte 5 alone. This has to be checked before the
    // second copy, which overwrites that byte.
    orvek::bpf_obj_memcpy(nullptr, dst, src, 5, false);
    EXPECT_EQ(dst[4], 0xaa);
    EXPECT_EQ(dst[5], 0x55);
    orvek::bpf_obj_memcpy(nullptr, dst, src, 9, true);
    EXPECT_EQ(dst[15], 0xaa) << "nine bytes as two whole words";
}

}  // namespace
}  // namespace bpf_arraymap_tests

namespace bpf_arraymap_tests {
namespace {

// Runs the map's printer on a seq_file built by hand over a local buffer. The text is cut by
// m.count, so it needs no terminator.
std::string show_elem(orvek::bpf_map* map, u32 key)
{
    std::vector<char> buf(512);
    orvek::seq_file m{};
    m.buf = buf.data();
    m.size = buf.size();
    map->ops->map_seq_show_elem(map, &key, &m);
    return std::string(buf.data(), m.count);
}

// The pinned map's text around the values (which the type printer fills).
TEST_F(Arrays, PrintersFrameEachEntry)
{
    long fd = create(map_attr(ARRAY, 4, 8, 2));
    long pfd = create(map_attr(PERCPU, 4, 8, 2));
    ASSERT_GE(fd, 0);
    ASSERT_GE(pfd, 0);
    orvek::bpf_map* map = real_map(fd);
    EXPECT_EQ(show_elem(map, 1), "\n") << "no key type: the value alone";
    // The type id is set by hand because create() gave the map no key type; a nonzero id is enough
    // to make the printer put the key in front.
    map->btf_key_type_id = 1;
    EXPECT_EQ(show_elem(map, 1), "1: \n");
    EXPECT_EQ(show_elem(map, 2), "") << "past the end";
    // The per-CPU printer writes the key and the braces although no key type was set on this map,
    // with one line for the single CPU.
    EXPECT_EQ(show_elem(real_map(pfd), 1), "1: {\n\tcpu0: \n}\n");
}

}  // namespace
}  // namespace bpf_arraymap_tests
