// Map element and batch commands over the test map type: access modes and
// freezing, the key rule of keyless types, element flags, writers counted
// during updates, and the generic batches with their counts and resume keys.
#include <orvek/bpf.h>
#include <orvek/errno.h>

#include <cstdint>

#include "bpf_support.h"
#include "test_map.h"

namespace bpf_elem_tests {
namespace {

using namespace bpf_test;

// User memory: the command record at UBASE, then keys and values.
constexpr unsigned long UKEY = UBASE + 0x400;
constexpr unsigned long UVAL = UBASE + 0x800;
constexpr unsigned long UKEYS = UBASE + 0x1000;
constexpr unsigned long UVALS = UBASE + 0x2000;
constexpr unsigned long UBATCH_IN = UBASE + 0x3000;
constexpr unsigned long UBATCH_OUT = UBASE + 0x3100;

// Issues one element command on a zeroed record and returns its result, 0 or a negative errno. The
// value address doubles as the output address for BPF_MAP_GET_NEXT_KEY, so the walks below read
// the next key back from UVAL.
long elem(int cmd, long fd, unsigned long key, unsigned long value, orvek::u64 flags = 0)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_elem.map_fd = unsigned(fd);
    a.map_elem.key = key;
    a.map_elem.value = value;
    a.map_elem.flags = flags;
    return bpf(cmd, a);
}

// Stages a 4-byte key and an 8-byte value in user memory and updates with them. The key stays at
// UKEY afterwards, and some tests rely on that when they call elem directly after a helper.
long update(long fd, orvek::u32 key, orvek::u64 value, orvek::u64 flags = 0)
{
    put_bytes(UKEY, &key, 4);
    put_bytes(UVAL, &value, 8);
    return elem(orvek::BPF_MAP_UPDATE_ELEM, fd, UKEY, UVAL, flags);
}

// Copies the value out only after success, so *value keeps its old content, set or not, when the
// lookup fails.
long lookup(long fd, orvek::u32 key, orvek::u64* value, orvek::u64 flags = 0)
{
    put_bytes(UKEY, &key, 4);
    long r = elem(orvek::BPF_MAP_LOOKUP_ELEM, fd, UKEY, UVAL, flags);
    if (r == 0)
        get_bytes(UVAL, value, 8);
    return r;
}

long del(long fd, orvek::u32 key)
{
    put_bytes(UKEY, &key, 4);
    return elem(orvek::BPF_MAP_DELETE_ELEM, fd, UKEY, 0);
}

// Gives each test a fresh map with room for 16 elements. It has the hash type number but is served
// by the test type, which walks its keys in ascending order and refuses key 20 as out of range.
struct Elements : Maps {
    long fd = -1;
    void SetUp() override
    {
        Maps::SetUp();
        bpf_attr a = array_attr(orvek::BPF_MAP_TYPE_HASH);
        a.map_create.max_entries = 16;
        fd = create(a);
        ASSERT_GE(fd, 0);
    }
};

TEST_F(Elements, UpdateLookupNextKeyAndDeleteRoundTrip)
{
    EXPECT_EQ(update(fd, 3, 0x1122334455667788ull), 0);
    EXPECT_TRUE(counts.writer_seen) << "the update ran counted as a writer";
    EXPECT_FALSE(orvek::bpf_map_write_active(map_of(int(fd)))) << "and uncounted after it";
    // Flag 1 is BPF_NOEXIST. Key 3 is present, so the type refuses, and the value read back below
    // is still the first one and not 1.
    EXPECT_EQ(update(fd, 3, 1, 1), -EEXIST) << "the update flags reach the type";
    EXPECT_EQ(update(fd, 9, 2), 0);
    orvek::u64 v = 0;
    EXPECT_EQ(lookup(fd, 3, &v), 0);
    EXPECT_EQ(v, 0x1122334455667788ull);
    EXPECT_EQ(lookup(fd, 4, &v), -ENOENT);

    // The walk: no key starts it, the last key ends it with the type's error.
    orvek::u32 next = 0;
    EXPECT_EQ(elem(orvek::BPF_MAP_GET_NEXT_KEY, fd, 0, UVAL), 0);
    get_bytes(UVAL, &next, 4);
    EXPECT_EQ(next, 3u);
    put_bytes(UKEY, &next, 4);
    EXPECT_EQ(elem(orvek::BPF_MAP_GET_NEXT_KEY, fd, UKEY, UVAL), 0);
    get_bytes(UVAL, &next, 4);
    EXPECT_EQ(next, 9u);
    put_bytes(UKEY, &next, 4);
    EXPECT_EQ(elem(orvek::BPF_MAP_GET_NEXT_KEY, fd, UKEY, UVAL), -ENOENT);

    EXPECT_EQ(del(fd, 3), 0);
    EXPECT_EQ(lookup(fd, 3, &v), -ENOENT);
    EXPECT_EQ(del(fd, 3), -ENOENT);

    EXPECT_EQ(update(fd, 9, 77), 0);
    put_bytes(UKEY, &next, 4);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, fd, UKEY, UVAL), 0);
    get_bytes(UVAL, &v, 8);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(lookup(fd, 9, &v), -ENOENT);
}

TEST_F(Elements, FaultsOnKeysAndValuesAreEfault)
{
    EXPECT_EQ(elem(orvek::BPF_MAP_UPDATE_ELEM, fd, UEND + 0x1000, UVAL), -EFAULT);
    EXPECT_EQ(elem(orvek::BPF_MAP_UPDATE_ELEM, fd, UKEY, UEND - 4), -EFAULT);
    // The element has to exist for the next lookup to get as far as copying out; with key 1 absent
    // it would end in -ENOENT instead of the fault.
    EXPECT_EQ(update(fd, 1, 5), 0);
    orvek::u32 one = 1;
    put_bytes(UKEY, &one, 4);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_ELEM, fd, UKEY, UEND - 4), -EFAULT);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_ELEM, fd, 0, UVAL), -EFAULT) << "a keyed type needs its key";
}

TEST_F(Elements, AccessModesAndFreezingDecideWhoMayReadAndWrite)
{
    EXPECT_EQ(update(fd, 1, 5), 0);
    bpf_attr wo = array_attr(orvek::BPF_MAP_TYPE_HASH);
    wo.map_create.map_flags = orvek::BPF_F_WRONLY;
    long wofd = create(wo);
    bpf_attr ro = array_attr(orvek::BPF_MAP_TYPE_HASH);
    ro.map_create.map_flags = orvek::BPF_F_RDONLY;
    long rofd = create(ro);
    ASSERT_GE(wofd, 0);
    ASSERT_GE(rofd, 0);
    orvek::u64 v;
    // The write-only map is still empty, so -EPERM rather than -ENOENT shows that the access mode
    // is checked before the type is asked.
    EXPECT_EQ(lookup(wofd, 1, &v), -EPERM);
    EXPECT_EQ(elem(orvek::BPF_MAP_GET_NEXT_KEY, wofd, 0, UVAL), -EPERM);
    EXPECT_EQ(update(wofd, 1, 5), 0);
    EXPECT_EQ(update(rofd, 1, 5), -EPERM);
    EXPECT_EQ(del(rofd, 1), -EPERM);
    // Taking an element out both reads and writes, so a descriptor with just one of the two rights
    // is refused in either case.
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, rofd, UKEY, UVAL), -EPERM);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, wofd, UKEY, UVAL), -EPERM);

    bpf_attr f;
    std::memset(&f, 0, sizeof(f));
    f.map_elem.map_fd = unsigned(fd);
    EXPECT_EQ(bpf(orvek::BPF_MAP_FREEZE, f), 0);
    int updates = counts.updates;
    EXPECT_EQ(update(fd, 1, 6), -EPERM);
    EXPECT_EQ(del(fd, 1), -EPERM);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, fd, UKEY, UVAL), -EPERM);
    EXPECT_EQ(counts.updates, updates) << "nothing reached the type";
    EXPECT_EQ(lookup(fd, 1, &v), 0) << "lookups still work";
    EXPECT_EQ(v, 5u);
}

TEST_F(Elements, TheCoreKnowsOnlyTheLockFlag)
{
    EXPECT_EQ(update(fd, 1, 5), 0);
    orvek::u64 v;
    EXPECT_EQ(lookup(fd, 1, &v, orvek::BPF_F_LOCK), -EINVAL) << "no spin lock in the value";
    EXPECT_EQ(lookup(fd, 1, &v, 8), -EINVAL);
    EXPECT_EQ(update(fd, 1, 5, orvek::BPF_F_LOCK), -EINVAL);
    // Descriptor 1000 is not open. With a bad flag the call ends in -EINVAL, and with good flags
    // the same descriptor gives -EBADF, which pins the order of the two checks.
    EXPECT_EQ(lookup(1000, 1, &v, 8), -EINVAL) << "the flags come before the descriptor";
    EXPECT_EQ(lookup(1000, 1, &v), -EBADF);
}

TEST_F(Elements, KeylessTypesTakeNoKeyAddress)
{
    bpf_attr q = array_attr(orvek::BPF_MAP_TYPE_QUEUE);
    // The key size of 0 makes the type keyless: a key address other than 0 is then an error, and
    // updates, lookups and pops all pass 0.
    q.map_create.key_size = 0;
    long qfd = create(q);
    ASSERT_GE(qfd, 0);
    orvek::u64 v = 42;
    put_bytes(UVAL, &v, 8);
    EXPECT_EQ(elem(orvek::BPF_MAP_UPDATE_ELEM, qfd, UKEY, UVAL), -EINVAL);
    EXPECT_EQ(elem(orvek::BPF_MAP_UPDATE_ELEM, qfd, 0, UVAL), 0) << "pushes the value";
    // Clears the buffer that still holds the pushed 42, so the 42 read below can come from the
    // peek alone.
    v = 0;
    put_bytes(UVAL, &v, 8);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_ELEM, qfd, 0, UVAL), 0) << "peeks";
    get_bytes(UVAL, &v, 8);
    EXPECT_EQ(v, 42u);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, qfd, 0, UVAL, orvek::BPF_F_LOCK), -EINVAL);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, qfd, 0, UVAL), 0) << "pops";
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_ELEM, qfd, 0, UVAL), -ENOENT);

    long afd = create(array_attr());
    ASSERT_GE(afd, 0);
    EXPECT_EQ(update(afd, 0, 1), 0);
    EXPECT_EQ(elem(orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, afd, UKEY, UVAL), -orvek::ENOTSUPP)
        << "an array has no lookup-and-delete";
}

// ---- Batches ------------------------------------------------------------------------------------

long batch(int cmd, long fd, orvek::u32 count, unsigned long in_batch = 0, unsigned long keys = UKEYS,
           orvek::u64 elem_flags = 0)
{
    // An in_batch of 0 starts a walk at the first key; a caller that resumes passes UBATCH_IN
    // after copying the last out_batch key there.
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.batch.map_fd = unsigned(fd);
    a.batch.count = count;
    a.batch.in_batch = in_batch;
    a.batch.out_batch = UBATCH_OUT;
    a.batch.keys = keys;
    a.batch.values = UVALS;
    a.batch.elem_flags = elem_flags;
    return bpf(cmd, a);
}

// Reads the count that the command wrote back into the record at UBASE. The other helpers send
// their records through the same address, so this has to be called straight after the batch and
// before another lookup or update.
orvek::u32 batch_count()
{
    bpf_attr a;
    get_bytes(UBASE, &a, sizeof(a));
    return a.batch.count;
}

TEST_F(Elements, LookupBatchWalksToTheEndAndResumesFromItsKey)
{
    for (orvek::u32 k : {1u, 2u, 4u, 8u, 15u})
        ASSERT_EQ(update(fd, k, k * 100), 0);
    orvek::u32 marker = 0xdeadbeef;
    put_bytes(UBATCH_OUT, &marker, 4);
    // Room for 10 with 5 present: -ENOENT reports the end of the walk, and the count still tells
    // how many elements were copied.
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, 10), -ENOENT);
    EXPECT_EQ(batch_count(), 5u);
    orvek::u32 keys[5];
    orvek::u64 values[5];
    get_bytes(UKEYS, keys, sizeof(keys));
    get_bytes(UVALS, values, sizeof(values));
    const orvek::u32 want[] = {1, 2, 4, 8, 15};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(keys[i], want[i]);
        EXPECT_EQ(values[i], want[i] * 100u);
    }
    orvek::u32 out;
    get_bytes(UBATCH_OUT, &out, 4);
    EXPECT_EQ(out, 15u) << "the fifth key";

    put_bytes(UBATCH_IN, &out, 4);
    put_bytes(UBATCH_OUT, &marker, 4);
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, 10, UBATCH_IN), -ENOENT);
    EXPECT_EQ(batch_count(), 0u);
    get_bytes(UBATCH_OUT, &out, 4);
    EXPECT_EQ(out, marker) << "nothing handled: out_batch untouched";

    // Two at a time, resuming from out_batch.
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, 2), 0);
    EXPECT_EQ(batch_count(), 2u);
    get_bytes(UBATCH_OUT, &out, 4);
    EXPECT_EQ(out, 2u);
    // Resuming excludes the key in in_batch: after 1 and 2 the next pair is 4 and 8, without 2
    // again.
    put_bytes(UBATCH_IN, &out, 4);
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, 2, UBATCH_IN), 0);
    get_bytes(UKEYS, keys, 8);
    EXPECT_EQ(keys[0], 4u);
    EXPECT_EQ(keys[1], 8u);
}

TEST_F(Elements, AnElementThatVanishesDuringTheWalkIsSkipped)
{
    for (orvek::u32 k : {1u, 2u, 3u})
        ASSERT_EQ(update(fd, k, k), 0);
    // Makes the test type lose key 2 between the step that finds it and the read of its value. The
    // results close up, giving 1 and 3 with a count of 2 and no gap.
    counts.vanish_key = 2;
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, fd, 10), -ENOENT);
    EXPECT_EQ(batch_count(), 2u);
    orvek::u32 keys[2];
    get_bytes(UKEYS, keys, sizeof(keys));
    EXPECT_EQ(keys[0], 1u);
    EXPECT_EQ(keys[1], 3u);
}

TEST_F(Elements, ACountOfZeroTouchesNothing)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.batch.map_fd = unsigned(fd);
    a.batch.keys = UKEYS;
    a.batch.values = UVALS;
    a.batch.out_batch = UBATCH_OUT;
    put_bytes(UBASE, &a, sizeof(a));
    for (int cmd : {orvek::BPF_MAP_LOOKUP_BATCH, orvek::BPF_MAP_UPDATE_BATCH, orvek::BPF_MAP_DELETE_BATCH}) {
        // bpf_at runs on the record already in user memory, so a change made to it by the command
        // would show up in the comparison that follows.
        EXPECT_EQ(bpf_at(cmd, UBASE, sizeof(a)), 0) << cmd;
        bpf_attr back;
        get_bytes(UBASE, &back, sizeof(back));
        EXPECT_EQ(std::memcmp(&a, &back, sizeof(a)), 0) << cmd;
    }
    EXPECT_EQ(counts.updates, 0);
}

TEST_F(Elements, UpdateBatchReportsHowFarItGot)
{
    const orvek::u32 keys[] = {5, 6, 7, 8};
    const orvek::u64 values[] = {50, 60, 70, 80};
    put_bytes(UKEYS, keys, sizeof(keys));
    put_bytes(UVALS, values, sizeof(values));
    EXPECT_EQ(batch(orvek::BPF_MAP_UPDATE_BATCH, fd, 4), 0);
    EXPECT_EQ(batch_count(), 4u);
    orvek::u64 v;
    EXPECT_EQ(lookup(fd, 8, &v), 0);
    EXPECT_EQ(v, 80u);

    // The third key lies in unmapped memory.
    unsigned long at = UEND - 8;
    // Two 4-byte keys fill the last 8 bytes before UEND; the count of 2 reports that both were
    // handled before the third key faulted.
    put_bytes(at, keys, 8);
    EXPECT_EQ(batch(orvek::BPF_MAP_UPDATE_BATCH, fd, 4, 0, at), -EFAULT);
    EXPECT_EQ(batch_count(), 2u);

    // The type's error ends the batch: key 20 is past the map's end.
    const orvek::u32 bad[] = {1, 20, 2};
    // Key 1 goes in, 20 fails, and 2 is not tried, so the count is 1 and the lookup of key 2 finds
    // nothing.
    put_bytes(UKEYS, bad, sizeof(bad));
    EXPECT_EQ(batch(orvek::BPF_MAP_UPDATE_BATCH, fd, 3), -E2BIG);
    EXPECT_EQ(batch_count(), 1u);
    EXPECT_EQ(lookup(fd, 2, &v), -ENOENT);

    EXPECT_EQ(batch(orvek::BPF_MAP_UPDATE_BATCH, fd, 1, 0, UKEYS, orvek::BPF_F_LOCK), -EINVAL);
    // Flag 1 is accepted by a single update but not by a batch. Key 1 is present by now, so a flag
    // that reached the type would have come back as -EEXIST.
    EXPECT_EQ(batch(orvek::BPF_MAP_UPDATE_BATCH, fd, 1, 0, UKEYS, 1), -EINVAL);
}

TEST_F(Elements, DeleteBatchStopsAtTheFirstMissingKey)
{
    for (orvek::u32 k : {1u, 2u, 3u})
        ASSERT_EQ(update(fd, k, k), 0);
    const orvek::u32 keys[] = {1, 3, 2, 9};
    put_bytes(UKEYS, keys, sizeof(keys));
    EXPECT_EQ(batch(orvek::BPF_MAP_DELETE_BATCH, fd, 4), -ENOENT);
    EXPECT_EQ(batch_count(), 3u);
    orvek::u64 v;
    for (orvek::u32 k : {1u, 2u, 3u})
        EXPECT_EQ(lookup(fd, k, &v), -ENOENT) << k;
}

TEST_F(Elements, BatchesNeedTheirSlotAndTheRightAccess)
{
    // The test type has no operation for this batch. On the read-only map below the same command
    // gives -EPERM, so the access mode is checked before the operation is looked for.
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_AND_DELETE_BATCH, fd, 1), -orvek::ENOTSUPP);
    bpf_attr ro = array_attr(orvek::BPF_MAP_TYPE_HASH);
    ro.map_create.map_flags = orvek::BPF_F_RDONLY;
    long rofd = create(ro);
    ASSERT_GE(rofd, 0);
    EXPECT_EQ(batch(orvek::BPF_MAP_UPDATE_BATCH, rofd, 1), -EPERM);
    EXPECT_EQ(batch(orvek::BPF_MAP_DELETE_BATCH, rofd, 1), -EPERM);
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_AND_DELETE_BATCH, rofd, 1), -EPERM);
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, rofd, 1), -ENOENT) << "reading is allowed; the map is empty";
    EXPECT_EQ(batch(orvek::BPF_MAP_LOOKUP_BATCH, 1000, 1), -EBADF);
    EXPECT_FALSE(orvek::bpf_map_write_active(map_of(int(rofd))));
}

}  // namespace
}  // namespace bpf_elem_tests
