// Map objects: creation in its check order and privilege rules, the map
// descriptor and its access mode, references and user references, ids,
// cookies, freezing, fdinfo, deferred freeing and the map-area allocator,
// over a test map type that fills the optional slots.
#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/poll.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>

#include <string>
#include <vector>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"
#include "test_map.h"

namespace bpf_map_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;
using orvek::bpf_map;

// ---- Creation --------------------------------------------------------------------------------

TEST_F(Maps, CreationChecksComeInTheirOrder)
{
    // The capabilities a row runs with. ALL leaves the caller as the fixture set it up.
    enum { NONE, BPF_CAP, NET_ADMIN, ALL };
    struct row {
        const char* what;
        // Changes a fresh array_attr(), so a row spells out only what differs from a valid array
        // map.
        void (*fill)(bpf_attr&);
        int sysctl;
        int caps;
        long result;  // 0: a descriptor
        // Tells at which stage a creation was refused. Rows with bad flags, nodes, extra numbers,
        // type ids or map types fail before the type's own check, while privileges, names and the
        // BTF descriptor are judged after it.
        bool type_check_ran;
    };
    const row rows[] = {
        {"both access flags, before the type's check",
         [](bpf_attr& a) { a.map_create.map_flags = orvek::BPF_F_RDONLY | orvek::BPF_F_WRONLY; }, 2, ALL, -EINVAL,
         false},
        {"node 1 with BPF_F_NUMA_NODE",
         [](bpf_attr& a) {
             // Node 1 is refused only when this flag makes the node count; the next row passes the
             // same number without the flag and succeeds.
             a.map_create.map_flags = orvek::BPF_F_NUMA_NODE;
             a.map_create.numa_node = 1;
         },
         2, ALL, -EINVAL, false},
        {"node 1 without the flag is ignored", [](bpf_attr& a) { a.map_create.numa_node = 1; }, 2, ALL, 0, true},
        {"node 0 with the flag",
         [](bpf_attr& a) { a.map_create.map_flags = orvek::BPF_F_NUMA_NODE; }, 2, ALL, 0, true},
        {"extra number on an array", [](bpf_attr& a) { a.map_create.map_extra = 1; }, 2, ALL, -EINVAL, false},
        {"extra number on a bloom filter",
         [](bpf_attr& a) {
             // The same field that is refused for an array is accepted for this type.
             a.map_create.map_type = orvek::BPF_MAP_TYPE_BLOOM_FILTER;
             a.map_create.map_extra = 5;
         },
         2, ALL, 0, true},
        {"key type id without a value type id", [](bpf_attr& a) { a.map_create.btf_key_type_id = 1; }, 2, ALL,
         -EINVAL, false},
        {"kernel value type id on a non-struct_ops type",
         [](bpf_attr& a) { a.map_create.btf_kernel_value_type_id = 1; }, 2, ALL, -EINVAL, false},
        {"kernel value type id with a value type id",
         [](bpf_attr& a) {
             // This type may have a kernel value type id, so the row gets past the previous rule
             // and fails because both kinds of value type id are given.
             a.map_create.map_type = orvek::BPF_MAP_TYPE_STRUCT_OPS;
             a.map_create.btf_kernel_value_type_id = 1;
             a.map_create.btf_value_type_id = 2;
         },
         2, ALL, -EINVAL, false},
        {"map type 0", [](bpf_attr& a) { a.map_create.map_type = 0; }, 2, ALL, -EINVAL, false},
        {"map type 7", [](bpf_attr& a) { a.map_create.map_type = 7; }, 2, ALL, -EINVAL, false},
        {"map type 32", [](bpf_attr& a) { a.map_create.map_type = 32; }, 2, ALL, -EINVAL, false},
        {"a type whose operations lack the memory usage",
         [](bpf_attr& a) { a.map_create.map_type = orvek::BPF_MAP_TYPE_STACK; }, 2, ALL, -EINVAL, false},
        {"the sysctl at 2 refuses an unprivileged caller", [](bpf_attr&) {}, 2, NONE, -EPERM, true},
        {"the sysctl at 1 refuses an unprivileged caller", [](bpf_attr&) {}, 1, NET_ADMIN, -EPERM, true},
        {"the sysctl at 2 accepts CAP_BPF", [](bpf_attr&) {}, 2, BPF_CAP, 0, true},
        {"the sysctl at 0: an array needs nothing", [](bpf_attr&) {}, 0, NONE, 0, true},
        {"the sysctl at 0: a hash needs nothing",
         [](bpf_attr& a) { a.map_create.map_type = orvek::BPF_MAP_TYPE_HASH; }, 0, NONE, 0, true},
        {"the sysctl at 0: an LRU hash needs CAP_BPF",
         [](bpf_attr& a) { a.map_create.map_type = orvek::BPF_MAP_TYPE_LRU_HASH; }, 0, NET_ADMIN, -EPERM, true},
        {"the sysctl at 0: an LRU hash with CAP_BPF",
         [](bpf_attr& a) { a.map_create.map_type = orvek::BPF_MAP_TYPE_LRU_HASH; }, 0, BPF_CAP, 0, true},
        {"the sysctl at 0: a device map needs network administration",
         [](bpf_attr& a) { a.map_create.map_type = orvek::BPF_MAP_TYPE_DEVMAP; }, 0, BPF_CAP, -EPERM, true},
        {"the sysctl at 0: a device map with network administration",
         [](bpf_attr& a) { a.map_create.map_type = orvek::BPF_MAP_TYPE_DEVMAP; }, 0, NET_ADMIN, 0, true},
        {"a name of 16 letters", [](bpf_attr& a) { std::memcpy(a.map_create.map_name, "abcdefghijklmnop", 16); }, 2,
         ALL, -EINVAL, true},
        {"a name with a hyphen", [](bpf_attr& a) { std::strcpy(a.map_create.map_name, "my-map"); }, 2, ALL, -EINVAL,
         true},
        {"a name of letters, digits, dots and underscores",
         [](bpf_attr& a) { std::strcpy(a.map_create.map_name, "Map_1.x"); }, 2, ALL, 0, true},
        {"BTF ids with a descriptor that is not a BTF object",
         [](bpf_attr& a) {
             // Both type ids are set, which satisfies the rule that a key type id needs a value
             // type id. The creation therefore gets as far as looking up the descriptor.
             a.map_create.btf_fd = 1000;
             a.map_create.btf_key_type_id = 1;
             a.map_create.btf_value_type_id = 2;
         },
         2, ALL, -EBADF, true},
    };
    for (const row& r : rows) {
        bpf_attr a = array_attr();
        r.fill(a);
        // Reset for each row, so the comparison below sees this creation alone. The allocation and
        // free counts keep running over all rows.
        counts.alloc_check = 0;
        orvek::sysctl_unprivileged_bpf_disabled = r.sysctl;
        long got;
        switch (r.caps) {
        case NONE: {
            // The braces of each case limit the changed capabilities to this one creation.
            with_caps c({});
            got = create(a);
            break;
        }
        case BPF_CAP: {
            with_caps c({orvek::CAP_BPF});
            got = create(a);
            break;
        }
        case NET_ADMIN: {
            with_caps c({orvek::CAP_NET_ADMIN});
            got = create(a);
            break;
        }
        default:
            got = create(a);
        }
        if (r.result == 0)
            EXPECT_GE(got, 0) << r.what;
        else
            EXPECT_EQ(got, r.result) << r.what;
        EXPECT_EQ(counts.alloc_check, r.type_check_ran ? 1 : 0) << r.what;
        // Maps are freed from queued work, so that work has to run before the counts are compared.
        wq_boot::run_queued_work();
        // Descriptors of successful rows stay open, so the maps still alive must be as many as the
        // open descriptors. A refused creation that kept its map would make the difference one too
        // large.
        EXPECT_EQ(counts.alloc - counts.free, int(open_fds.size())) << r.what << ": a failed creation leaves no map";
    }
}

TEST_F(Maps, TheTypesOwnCheckComesBeforeTheCapabilities)
{
    // The type's check and the missing capabilities could both refuse this map. Getting the type's
    // error shows which comes first, and no map was allocated by then.
    counts.alloc_check_error = -E2BIG;
    with_caps none({});
    EXPECT_EQ(create(array_attr()), -E2BIG);
    EXPECT_EQ(counts.alloc, 0);
}

TEST_F(Maps, ANewMapHoldsItsRecordAndOneReferenceOfEachKind)
{
    bpf_attr a = array_attr();
    // One flag that belongs to the map and one that belongs to the descriptor. The first must
    // survive in map_flags and the second must show in the file mode.
    a.map_create.map_flags = orvek::BPF_F_NUMA_NODE | orvek::BPF_F_RDONLY;
    std::strcpy(a.map_create.map_name, "counters");
    long fd = create(a);
    ASSERT_GE(fd, 0);
    bpf_map* map = map_of(int(fd));
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->ops, &tmap_ops);
    EXPECT_EQ(map->map_type, unsigned(orvek::BPF_MAP_TYPE_ARRAY));
    EXPECT_EQ(map->map_flags, unsigned(orvek::BPF_F_NUMA_NODE)) << "the access flags only shape the descriptor";
    EXPECT_EQ(map->numa_node, 0);
    EXPECT_STREQ(map->name, "counters");
    EXPECT_EQ(orvek::atomic64_read(&map->refcnt), 1);
    EXPECT_EQ(orvek::atomic64_read(&map->usercnt), 1);
    EXPECT_NE(map->id, 0u);
    // fget takes a reference on the file, which the fput below returns.
    orvek::file* f = orvek::fget(unsigned(fd));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_op, &orvek::bpf_map_file_ops);
    EXPECT_TRUE(f->f_mode & orvek::FMODE_READ);
    EXPECT_FALSE(f->f_mode & orvek::FMODE_WRITE) << "BPF_F_RDONLY gives a read-only descriptor";
    orvek::fput(f);
    EXPECT_TRUE(orvek::get_close_on_exec(unsigned(fd)));
}

TEST_F(Maps, IdsAndCookiesKeepGrowingAfterMapsAreFreed)
{
    long fd1 = create(array_attr());
    ASSERT_GE(fd1, 0);
    bpf_map* m1 = map_of(int(fd1));
    // Id and cookie are copied while the map exists, because m1 must not be read once the queued
    // work has freed it.
    unsigned id1 = m1->id;
    orvek::u64 cookie1 = m1->cookie;
    close_fd(int(fd1));
    wq_boot::run_queued_work();
    EXPECT_EQ(counts.free, 1);
    long fd2 = create(array_attr());
    ASSERT_GE(fd2, 0);
    bpf_map* m2 = map_of(int(fd2));
    // The id of the freed map is not handed out again; the next map gets the following number.
    EXPECT_EQ(m2->id, id1 + 1);
    EXPECT_EQ(m2->cookie, cookie1 + 1);
}

TEST_F(Maps, TheLastUserReferenceAndTheLastReferenceEachRunOnce)
{
    long fd = create(array_attr());
    ASSERT_GE(fd, 0);
    // Takes a plain reference but no user reference: refcnt becomes 2 while usercnt stays 1.
    bpf_map* map = orvek::bpf_map_get(unsigned(fd));  // a program's reference
    ASSERT_FALSE(orvek::IS_ERR(map));
    EXPECT_EQ(orvek::atomic64_read(&map->refcnt), 2);
    EXPECT_EQ(orvek::atomic64_read(&map->usercnt), 1);
    close_fd(int(fd));
    wq_boot::run_queued_work();
    EXPECT_EQ(counts.release, 1);
    EXPECT_EQ(counts.release_uref, 1) << "the descriptor held the only user reference";
    EXPECT_EQ(counts.free, 0) << "the program's reference keeps the map";
    EXPECT_NE(map->id, 0u);
    // Succeeds because one reference is left, and takes refcnt from 1 back to 2. That is why two
    // puts follow.
    EXPECT_FALSE(orvek::IS_ERR(orvek::bpf_map_inc_not_zero(map)));
    orvek::bpf_map_put(map);
    orvek::bpf_map_put(map);
    // The map can still be read after its last put because the free waits for the queued work
    // below.
    EXPECT_EQ(map->id, 0u) << "the id goes with the last reference, before the free";
    EXPECT_EQ(counts.free, 0) << "freeing runs in work context";
    wq_boot::run_queued_work();
    EXPECT_EQ(counts.free, 1);
    EXPECT_EQ(counts.release_uref, 1);
}

TEST_F(Maps, AMapThatAsksForAGracePeriodIsFreedOnlyAfterIt)
{
    for (bool tasks_trace : {false, true}) {
        counts = {};
        long fd = create(array_attr());
        ASSERT_GE(fd, 0);
        bpf_map* map = map_of(int(fd));
        // The two flags select different grace periods, and each pass of the loop sets one of them
        // on a new map.
        if (tasks_trace)
            map->free_after_mult_rcu_gp = true;
        else
            map->free_after_rcu_gp = true;
        counts.watch_gp = !tasks_trace;
        // The snapshot is taken before the descriptor is closed, so the free can be measured
        // against a grace period that ends after this point.
        counts.gp_state = orvek::get_state_synchronize_rcu();
        close_fd(int(fd));
        EXPECT_EQ(map->id, 0u);
        wq_boot::run_queued_work();
        // Running the queued work may also let a whole RCU grace period
        // pass (the only CPU switches tasks); what counts is that the map
        // was not freed before one had.
        if (tasks_trace)
            EXPECT_EQ(counts.free, 0) << "queued work waits for the tasks-trace grace period";
        else
            EXPECT_EQ(counts.freed_before_gp, 0) << "freed before the grace period ended";
        // The barrier waits for the pending callbacks. The free itself may still sit in queued
        // work after that, so the queue is run once more.
        if (tasks_trace)
            orvek::rcu_barrier_tasks_trace();
        else
            orvek::rcu_barrier();
        wq_boot::run_queued_work();
        EXPECT_EQ(counts.free, 1) << tasks_trace;
        EXPECT_EQ(counts.freed_before_gp, 0) << tasks_trace;
        counts.watch_gp = false;
    }
}

TEST_F(Maps, IncrementUnlessZeroRefusesAMapOnItsWayOut)
{
    long fd = create(array_attr());
    ASSERT_GE(fd, 0);
    bpf_map* map = map_of(int(fd));
    // Forces the state of a map whose last reference is gone while its memory is still there. The
    // count goes back to 1 at the end, so that closing the descriptor drops it in the normal way.
    orvek::atomic64_set(&map->refcnt, 0);
    EXPECT_EQ(orvek::PTR_ERR(orvek::__bpf_map_inc_not_zero(map, true)), -ENOENT);
    EXPECT_EQ(orvek::atomic64_read(&map->usercnt), 1) << "no user reference taken either";
    orvek::atomic64_set(&map->refcnt, 1);
}

TEST_F(Maps, DescriptorsOfOtherKindsAndClosedOnesAreRefused)
{
    EXPECT_EQ(orvek::PTR_ERR(orvek::bpf_map_get(1000)), -EBADF);
    // No file at all is a bad descriptor, while an existing file that is not a map is an invalid
    // argument.
    EXPECT_EQ(orvek::PTR_ERR(orvek::__bpf_map_get(nullptr)), -EBADF);
    orvek::file other{};
    EXPECT_EQ(orvek::PTR_ERR(orvek::__bpf_map_get(&other)), -EINVAL);
}

TEST_F(Maps, ReadAndWriteOnAMapDescriptorAreEinvalAndPollAsksTheType)
{
    long fd = create(array_attr());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(orvek::host_syscall(3, unsigned(fd), UBASE, 8), -EINVAL);  // read
    EXPECT_EQ(orvek::host_syscall(4, unsigned(fd), UBASE, 8), -EINVAL);  // write
    orvek::file* f = orvek::fget(unsigned(fd));
    EXPECT_EQ(f->f_op->poll(f, nullptr), orvek::EPOLLIN);
    // The operations table is shared by the test's maps, so the missing slot is tried on a copy.
    // The original is put back before the descriptor is closed, since the copy lives on this
    // function's stack.
    orvek::bpf_map_ops no_poll = tmap_ops;
    no_poll.map_poll = nullptr;
    bpf_map* map = map_of(int(fd));
    map->ops = &no_poll;
    EXPECT_EQ(f->f_op->poll(f, nullptr), orvek::EPOLLERR);
    map->ops = &tmap_ops;
    orvek::fput(f);
}

// ---- Freezing --------------------------------------------------------------------------------

long freeze(long fd)
{
    bpf_attr a;
    // The whole attribute is zeroed, so no field other than the descriptor carries leftover stack
    // bytes into the call.
    std::memset(&a, 0, sizeof(a));
    a.map_elem.map_fd = unsigned(fd);
    return bpf(orvek::BPF_MAP_FREEZE, a);
}

TEST_F(Maps, FreezingIsOnceAndNeedsAWritableDescriptorAndNoWriter)
{
    long fd = create(array_attr());
    ASSERT_GE(fd, 0);
    bpf_map* map = map_of(int(fd));
    // Stands for a write in progress. The freeze fails without changing the map, and succeeds as
    // soon as the writer is gone.
    orvek::bpf_map_write_active_inc(map);
    EXPECT_EQ(freeze(fd), -EBUSY) << "a writer is active";
    orvek::bpf_map_write_active_dec(map);
    EXPECT_EQ(freeze(fd), 0);
    EXPECT_TRUE(map->frozen);
    EXPECT_EQ(freeze(fd), -EPERM) << "a frozen map's descriptors are not writable";
    orvek::file* f = orvek::fget(unsigned(fd));
    // The permissions come from the file and the map together: freezing takes away writing through
    // a descriptor that was opened writable, and leaves reading.
    EXPECT_FALSE(orvek::map_get_sys_perms(map, f) & orvek::FMODE_CAN_WRITE);
    EXPECT_TRUE(orvek::map_get_sys_perms(map, f) & orvek::FMODE_CAN_READ);
    orvek::fput(f);

    bpf_attr ro = array_attr();
    // The map itself is writable here but the descriptor is not, which is enough to refuse the
    // freeze.
    ro.map_create.map_flags = orvek::BPF_F_RDONLY;
    long rofd = create(ro);
    ASSERT_GE(rofd, 0);
    EXPECT_EQ(freeze(rofd), -EPERM);
    EXPECT_FALSE(map_of(int(rofd))->frozen);

    // Maps of this type cannot be frozen, even through a writable descriptor.
    long sofd = create(array_attr(orvek::BPF_MAP_TYPE_STRUCT_OPS));
    ASSERT_GE(sofd, 0);
    EXPECT_EQ(freeze(sofd), -orvek::ENOTSUPP);
    EXPECT_EQ(freeze(1000), -EBADF);
}

// ---- fdinfo ----------------------------------------------------------------------------------


TEST_F(Maps, FdinfoListsTheRecordInItsOrder)
{
    bpf_attr a = array_attr(orvek::BPF_MAP_TYPE_BLOOM_FILTER);
    // Unlike the descriptor's access flags, this one stays in the map's flags and is printed as
    // 0x80.
    a.map_create.map_flags = orvek::BPF_F_RDONLY_PROG;
    a.map_create.map_extra = 3;
    a.map_create.max_entries = 10;
    long fd = create(a);
    ASSERT_GE(fd, 0);
    bpf_map* map = map_of(int(fd));
    // The memory figure comes from the test type: 1010 for these ten entries and 1004 for the four
    // of the default array below.
    std::string want = "map_type:\t30\nkey_size:\t4\nvalue_size:\t8\nmax_entries:\t10\nmap_flags:\t0x80\n"
                       "map_extra:\t0x3\nmemlock:\t1010\nmap_id:\t" +
                       std::to_string(map->id) + "\nfrozen:\t0\n";
    EXPECT_EQ(fdinfo(fd), want);

    long fd2 = create(array_attr());
    ASSERT_GE(fd2, 0);
    bpf_map* m2 = map_of(int(fd2));
    EXPECT_EQ(freeze(fd2), 0);
    orvek::bpf_map_owner owner{};
    owner.type = orvek::BPF_PROG_TYPE_XDP;
    owner.jited = true;
    // The owner lines appear only for a map that has an owner. The record is on the stack, so it
    // is detached again before the map is released.
    m2->owner = &owner;
    std::string text = fdinfo(fd2);
    m2->owner = nullptr;
    // Zero flags and a zero extra number are printed as a plain 0, without the 0x prefix.
    EXPECT_NE(text.find("map_flags:\t0\nmap_extra:\t0\nmemlock:\t1004\n"), std::string::npos) << text;
    EXPECT_NE(text.find("frozen:\t1\nowner_prog_type:\t6\nowner_jited:\t1\n"), std::string::npos) << text;
}

// ---- Helpers for map types -------------------------------------------------------------------

TEST(MapHelpers, TheAreaAllocatorGivesZeroedMemoryOrNone)
{
    // The middle sizes lie on either side of 32768, and all of them must come back zeroed.
    for (orvek::u64 size : {orvek::u64(1), orvek::u64(32768), orvek::u64(32769), orvek::u64(200000)}) {
        auto* p = static_cast<unsigned char*>(orvek::bpf_map_area_alloc(size, -1));
        ASSERT_NE(p, nullptr) << size;
        // Samples one byte in 997 to keep the large sizes quick; the last byte is checked
        // separately because the stride may miss it.
        for (orvek::u64 i = 0; i < size; i += 997)
            ASSERT_EQ(p[i], 0) << size;
        EXPECT_EQ(p[size - 1], 0);
        orvek::bpf_map_area_free(p);
    }
    // Sizes of 4 GiB less one byte and of 8 GiB must be refused with a null pointer, not cut down
    // to 32 bits.
    EXPECT_EQ(orvek::bpf_map_area_alloc(0xffffffffull, -1), nullptr);
    EXPECT_EQ(orvek::bpf_map_area_alloc(1ull << 33, -1), nullptr);
    // Memory that is to be mapped must start on a page boundary and fill whole pages. 8192 bytes
    // are two pages, while the 100 bytes below are refused.
    void* m = orvek::bpf_map_area_mmapable_alloc(8192, -1);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 4096, 0u);
    orvek::bpf_map_area_free(m);
    EXPECT_EQ(orvek::bpf_map_area_mmapable_alloc(100, -1), nullptr) << "callers round to pages";
}

TEST(MapHelpers, TheValueSizeUserSpaceSees)
{
    // Per-CPU types show the value size rounded up to a multiple of 8: 13 becomes 16, 1 becomes 8
    // and 16 stays. The other types here show it as given.
    struct {
        unsigned type;
        unsigned value_size;
        unsigned seen;
    } const cases[] = {
        {orvek::BPF_MAP_TYPE_ARRAY, 13, 13},
        {orvek::BPF_MAP_TYPE_HASH, 1, 1},
        {orvek::BPF_MAP_TYPE_PERCPU_ARRAY, 13, 16},
        {orvek::BPF_MAP_TYPE_PERCPU_HASH, 16, 16},
        {orvek::BPF_MAP_TYPE_LRU_PERCPU_HASH, 1, 8},
        {orvek::BPF_MAP_TYPE_PROG_ARRAY, 4, 4},
        {orvek::BPF_MAP_TYPE_PERF_EVENT_ARRAY, 4, 4},
        {orvek::BPF_MAP_TYPE_ARRAY_OF_MAPS, 4, 4},
        {orvek::BPF_MAP_TYPE_HASH_OF_MAPS, 4, 4},
    };
    for (const auto& c : cases) {
        bpf_map map{};
        map.map_type = c.type;
        map.value_size = c.value_size;
        EXPECT_EQ(orvek::bpf_map_value_size(&map), c.seen) << c.type;
    }
}

TEST(MapHelpers, InitFromAttrClearsTheAccessFlagsAndReadsTheNodeOnlyWithItsFlag)
{
    bpf_attr a = array_attr();
    // 0x18 holds the two access flags, which must be gone afterwards, while the other bit stays.
    a.map_create.map_flags = 0x18 | 0x1;
    a.map_create.numa_node = 3;
    // Needs more than 32 bits, so a copy through a 32-bit field would turn it into 0.
    a.map_create.map_extra = 0x100000000ull;
    bpf_map map{};
    orvek::bpf_map_init_from_attr(&map, &a);
    EXPECT_EQ(map.map_flags, 1u);
    EXPECT_EQ(map.numa_node, -1);
    EXPECT_EQ(map.map_extra, 0x100000000ull);
    EXPECT_EQ(map.max_entries, 4u);
    a.map_create.map_flags = orvek::BPF_F_NUMA_NODE;
    orvek::bpf_map_init_from_attr(&map, &a);
    // The node number is copied without a range check here; creation refuses a bad node before it
    // gets this far.
    EXPECT_EQ(map.numa_node, 3);
}

}  // namespace
}  // namespace bpf_map_tests
