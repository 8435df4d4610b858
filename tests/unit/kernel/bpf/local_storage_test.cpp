// Local storage and the task storage map. The engine runs on a test owner
// (a record with a storage pointer, charged and uncharged through the map
// type's hooks): creation checks, the update flag rules, two first updates
// of one owner racing (one wins, the other -EAGAIN, nothing left), 17 maps on
// 16 cache slots, deletion of the last element and owner teardown. The task
// storage map runs through bpf() with process descriptors of the running
// process and of a process that exited, and through the task teardown.
#include <orvek/bpf.h>
#include <orvek/bpf_local_storage.h>
#include <orvek/bpf_map_types.h>
#include <orvek/err.h>
#include <orvek/fdtable.h>
#include <orvek/pid.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <vector>

#include "real_maps.h"

namespace bpf_local_storage_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_local_storage;
using orvek::bpf_local_storage_data;
using orvek::bpf_local_storage_elem;
using orvek::bpf_local_storage_map;
using orvek::u32;
using orvek::u64;

// Waits for callbacks already handed to RCU and to tasks-trace RCU, and runs the work queue last,
// so that work queued by those callbacks is done too. Tests call it before they check that
// deferred frees have happened.
void settle()
{
    orvek::rcu_barrier();
    orvek::rcu_barrier_tasks_trace();
    wq_boot::run_queued_work();
}

// ---- The engine on a test owner -----------------------------------------------------------------

struct owner_rec {
    // The engine sets and clears this through the address that owner_ptr returns, so a test sees
    // null here again once the last element has gone.
    bpf_local_storage* storage = nullptr;
    // Bytes charged minus bytes uncharged. Zero means that everything taken for this owner was
    // given back.
    long charged = 0;
};

// What the charge hook does besides counting: a nested first update of
// the same owner (as an interrupt would make it) at the given call.
struct {
    int calls = 0;
    // Number of the charge call, counted from 0, in which the nested update runs; -1 matches no
    // call.
    int nest_at = -1;
    bpf_local_storage_map* smap = nullptr;
    // Starts at 1, a result PTR_ERR_OR_ZERO cannot give for a successful update, so a check for 0
    // also proves that the nested update ran.
    long nested_result = 1;
    u32 nested_value = 0;
} hook;

// Hands out the address of the pointer, not its value, because the engine has to publish a first
// storage there and clear it later.
bpf_local_storage** owner_ptr(void* owner) { return &static_cast<owner_rec*>(owner)->storage; }

int charge(bpf_local_storage_map*, void* owner, u32 size);

void uncharge(bpf_local_storage_map*, void* owner, u32 size) { static_cast<owner_rec*>(owner)->charged -= size; }

// Shared by all Engine tests, so its slot counts carry over from one test to the next. The slot
// numbers that the seventeen-map test expects hold only if each earlier test has freed its maps.
orvek::bpf_local_storage_cache test_cache = {};

// There are no allocation or free hooks here because Engine::make and Engine::drop call the
// engine's own functions directly.
const orvek::bpf_map_ops test_ops = {
    .map_alloc_check = orvek::bpf_local_storage_map_alloc_check,
    .map_get_next_key = orvek::notsupp_get_next_key,
    .map_local_storage_charge = charge,
    .map_local_storage_uncharge = uncharge,
    .map_owner_storage_ptr = owner_ptr,
};

// Counts the bytes first, then runs the nested update if this is the chosen call. The counter has
// already moved on by then, so with nest_at 0 the nested update's own charges are calls 1 and 2
// and do not nest again. It returns 0 in every case, so no update fails for lack of budget.
int charge(bpf_local_storage_map*, void* owner, u32 size)
{
    static_cast<owner_rec*>(owner)->charged += size;
    if (hook.calls++ == hook.nest_at) {
        hook.nest_at = -1;
        bpf_local_storage_data* d = orvek::bpf_local_storage_update(owner, hook.smap, &hook.nested_value,
                                                                    orvek::BPF_ANY, orvek::GFP_ATOMIC);
        hook.nested_result = orvek::PTR_ERR_OR_ZERO(d);
    }
    return 0;
}

// Builds attributes that pass the creation check: key size 4, max entries 0, no preallocation and
// non-zero type ids. Type id 1 is also the integer that load_int_btf defines, so the bpf() tests
// need to add just the BTF descriptor.
orvek::bpf_attr storage_attr(u32 value_size, u32 flags = orvek::BPF_F_NO_PREALLOC)
{
    orvek::bpf_attr a = map_attr(orvek::BPF_MAP_TYPE_TASK_STORAGE, 4, value_size, 0, flags);
    a.map_create.btf_key_type_id = 1;
    a.map_create.btf_value_type_id = 1;
    return a;
}

// Fixture that owns the maps made by a test. Owners are locals of the test body and are gone when
// TearDown frees the remaining maps, so a test must empty its owners before it returns; otherwise
// freeing a map would reach elements whose owner no longer exists.
struct Engine : ::testing::Test {
    std::vector<bpf_local_storage_map*> maps;
    bpf_local_storage_map* make(u32 value_size, bool bpf_ma = true)
    {
        orvek::bpf_attr a = storage_attr(value_size);
        EXPECT_EQ(orvek::bpf_local_storage_map_alloc_check(&a), 0);
        orvek::bpf_map* m = orvek::bpf_local_storage_map_alloc(&a, &test_cache, bpf_ma);
        EXPECT_FALSE(orvek::IS_ERR(m));
        // Must be in place before the first update, since the engine finds the charge hooks and
        // the owner's pointer through the map's ops.
        m->ops = &test_ops;
        auto* smap = container_of(m, bpf_local_storage_map, map);
        maps.push_back(smap);
        return smap;
    }
    // Frees one map and takes it off the list, so that TearDown does not free it a second time.
    void drop(bpf_local_storage_map* smap)
    {
        // A record attached by a test is the test's own allocation, so the map must not carry it
        // into the free.
        smap->map.record = nullptr;
        orvek::bpf_local_storage_map_free(&smap->map, &test_cache, nullptr);
        std::erase(maps, smap);
    }
    void TearDown() override
    {
        while (!maps.empty())
            drop(maps.back());
        settle();
        // The hook is a global; resetting it keeps an armed nested update from leaking into the
        // next test.
        hook = {};
    }
    // Returns 0 or a negative errno. The engine reads the value from a 4-byte local, so this
    // helper fits maps with a value size of at most 4.
    static long update(owner_rec& o, bpf_local_storage_map* smap, u32 v, u64 flags,
                       orvek::gfp_t gfp = orvek::GFP_ATOMIC)
    {
        return orvek::PTR_ERR_OR_ZERO(orvek::bpf_local_storage_update(&o, smap, &v, flags, gfp));
    }
    // Returns the value itself or -ENOENT in one long, which works because the tests store small
    // positive numbers. With cacheit false, the lookup leaves the owner's cache slots as they are.
    static long lookup(owner_rec& o, bpf_local_storage_map* smap, bool cacheit = true)
    {
        if (!o.storage)
            return -ENOENT;
        bpf_local_storage_data* d = orvek::bpf_local_storage_lookup(o.storage, smap, cacheit);
        if (!d)
            return -ENOENT;
        u32 v;
        std::memcpy(&v, d->data, 4);
        return v;
    }
    // Counts the elements linked in all buckets of the map. It takes no lock, so nothing may
    // change the map during the walk.
    static int buckets_len(bpf_local_storage_map* smap)
    {
        int n = 0;
        for (u32 i = 0; i < (1u << smap->bucket_log); i++)
            for (orvek::hlist_node* p = smap->buckets[i].list.first; p; p = p->next)
                n++;
        return n;
    }
};

TEST_F(Engine, CreationChecks)
{
    // Each row edits a fresh copy of valid attributes, so a refusal can be traced to that one
    // change. The last two rows sit on either side of the value size limit.
    struct row {
        const char* what;
        void (*edit)(orvek::bpf_attr&);
        long want;
    } const rows[] = {
        {"as made", [](orvek::bpf_attr&) {}, 0},
        {"with the clone flag", [](orvek::bpf_attr& a) { a.map_create.map_flags |= 0x200; }, 0},
        {"max entries 1", [](orvek::bpf_attr& a) { a.map_create.max_entries = 1; }, -EINVAL},
        {"key size 8", [](orvek::bpf_attr& a) { a.map_create.key_size = 8; }, -EINVAL},
        {"value size 0", [](orvek::bpf_attr& a) { a.map_create.value_size = 0; }, -EINVAL},
        {"no key type id", [](orvek::bpf_attr& a) { a.map_create.btf_key_type_id = 0; }, -EINVAL},
        {"no value type id", [](orvek::bpf_attr& a) { a.map_create.btf_value_type_id = 0; }, -EINVAL},
        {"preallocated", [](orvek::bpf_attr& a) { a.map_create.map_flags = 0; }, -EINVAL},
        {"another flag", [](orvek::bpf_attr& a) { a.map_create.map_flags |= 0x8; }, -EINVAL},
        {"value size 65471", [](orvek::bpf_attr& a) { a.map_create.value_size = 65471; }, 0},
        {"value size 65472", [](orvek::bpf_attr& a) { a.map_create.value_size = 65472; }, -E2BIG},
    };
    for (const row& r : rows) {
        orvek::bpf_attr a = storage_attr(8);
        r.edit(a);
        EXPECT_EQ(orvek::bpf_local_storage_map_alloc_check(&a), r.want) << r.what;
    }
    bpf_local_storage_map* smap = make(65471);
    // At the largest accepted value, the element size is the exact sum of data offset and value
    // size, with no rounding up.
    EXPECT_EQ(smap->elem_size, offsetof(bpf_local_storage_elem, sdata.data) + 65471);
    EXPECT_EQ(smap->bucket_log, 1u);
    EXPECT_EQ(orvek::bpf_local_storage_map_mem_usage(&smap->map), sizeof(bpf_local_storage_map) + 2 * 4)
        << "the record and two buckets of 4 bytes";
    EXPECT_EQ(offsetof(bpf_local_storage_elem, sdata) % 32, 0u) << "the data starts a cache line";
}

TEST_F(Engine, UpdateFlagRules)
{
    bpf_local_storage_map* smap = make(4);
    owner_rec o;
    // Flag value 3 is BPF_NOEXIST and BPF_EXIST together, which contradict each other.
    EXPECT_EQ(update(o, smap, 1, 3), -EINVAL);
    // A bit above the low 32 must be refused as well; cutting the flags to 32 bits would turn this
    // into a plain BPF_ANY.
    EXPECT_EQ(update(o, smap, 1, u64(1) << 32), -EINVAL);
    EXPECT_EQ(update(o, smap, 1, orvek::BPF_F_LOCK), -EINVAL) << "the value has no spin lock";
    EXPECT_EQ(update(o, smap, 1, orvek::BPF_EXIST), -ENOENT) << "no storage yet";
    EXPECT_EQ(update(o, smap, 1, orvek::BPF_ANY, orvek::GFP_KERNEL), -EINVAL) << "sleeping: create only";
    // None of the refused updates may leave a storage or a charge behind.
    EXPECT_EQ(o.storage, nullptr);
    EXPECT_EQ(o.charged, 0);
    EXPECT_EQ(update(o, smap, 1, orvek::BPF_NOEXIST, orvek::GFP_KERNEL), 0);
    ASSERT_NE(o.storage, nullptr);
    EXPECT_EQ(lookup(o, smap), 1);
    EXPECT_EQ(update(o, smap, 2, orvek::BPF_NOEXIST), -EEXIST);
    EXPECT_EQ(update(o, smap, 3, orvek::BPF_EXIST), 0);
    EXPECT_EQ(lookup(o, smap), 3);
    EXPECT_EQ(update(o, smap, 4, orvek::BPF_ANY), 0);
    EXPECT_EQ(lookup(o, smap), 4);
    EXPECT_EQ(buckets_len(smap), 1) << "the replaced element left the map";
    // Three updates succeeded, but the charge covers one element and one storage: each replacement
    // gave back the size of the element it displaced.
    EXPECT_EQ(o.charged, long(smap->elem_size + sizeof(bpf_local_storage)));
    // The storage is passed by value, yet o.storage becomes null, because the engine clears it
    // through owner_ptr.
    orvek::bpf_local_storage_destroy(o.storage);
    EXPECT_EQ(o.storage, nullptr);
    EXPECT_EQ(buckets_len(smap), 0);
}

TEST_F(Engine, LockedUpdatesChangeTheValueInPlace)
{
    bpf_local_storage_map* smap = make(8);
    // A value with a spin lock in its first 4 bytes.
    auto* rec = static_cast<orvek::btf_record*>(std::calloc(1, sizeof(orvek::btf_record) + sizeof(orvek::btf_field)));
    // The record ends in an array of fields, and the allocation above has room for exactly one. It
    // is attached by hand because this map is made without a BTF object.
    rec->cnt = 1;
    rec->field_mask = orvek::BPF_SPIN_LOCK;
    rec->spin_lock_off = 0;
    // A negative offset marks a field as absent. Zero would not do, as it is a valid offset, here
    // the one of the spin lock.
    rec->timer_off = -EINVAL;
    rec->refcount_off = -EINVAL;
    rec->fields[0].offset = 0;
    rec->fields[0].size = 4;
    rec->fields[0].type = orvek::BPF_SPIN_LOCK;
    smap->map.record = rec;
    owner_rec o;
    // Both halves are non-zero, so whichever half lands on the first 4 bytes would show up in the
    // lock if the copy did not skip it.
    u64 v = 0x1111111122222222ull;
    bpf_local_storage_data* d = orvek::bpf_local_storage_update(&o, smap, &v, 0, orvek::GFP_ATOMIC);
    ASSERT_FALSE(orvek::IS_ERR(d));
    u32 lock;
    std::memcpy(&lock, d->data, 4);
    EXPECT_EQ(lock, 0u) << "the lock is not copied from the caller";
    v = 0x3333333344444444ull;
    // The flags combine: BPF_F_LOCK does not override BPF_NOEXIST when the element is already
    // there.
    EXPECT_EQ(orvek::bpf_local_storage_update(&o, smap, &v, orvek::BPF_F_LOCK | orvek::BPF_NOEXIST, orvek::GFP_ATOMIC),
              orvek::ERR_PTR<bpf_local_storage_data>(-EEXIST));
    // Getting the same pointer back shows that the value was written in place; an update without
    // the lock flag replaces the element.
    EXPECT_EQ(orvek::bpf_local_storage_update(&o, smap, &v, orvek::BPF_F_LOCK, orvek::GFP_ATOMIC), d) << "same element";
    EXPECT_EQ(orvek::bpf_local_storage_update(&o, smap, &v, orvek::BPF_F_LOCK | orvek::BPF_EXIST, orvek::GFP_ATOMIC),
              d);
    EXPECT_EQ(buckets_len(smap), 1);
    orvek::bpf_local_storage_destroy(o.storage);
    // The map lives on until TearDown, so it must let go of the record before the record is freed.
    smap->map.record = nullptr;
    std::free(rec);
}

TEST_F(Engine, TwoFirstUpdatesOfOneOwnerLeaveOneWinner)
{
    // The nested update interrupts the outer one before its element is
    // charged (call 0) and before its storage is (call 1).
    for (int at : {0, 1}) {
        // Both settings of the map's bpf_ma argument must give the same result and the same
        // accounting.
        for (bool bpf_ma : {true, false}) {
            bpf_local_storage_map* smap = make(4, bpf_ma);
            owner_rec o;
            // The count runs on across updates, so it restarts in each round; otherwise the calls
            // would no longer match nest_at.
            hook.calls = 0;
            hook.nest_at = at;
            hook.smap = smap;
            hook.nested_value = 77;
            // The outer update writes 5 and the nested one 77, so the value found afterwards tells
            // which of them won.
            EXPECT_EQ(update(o, smap, 5, orvek::BPF_ANY), -EAGAIN) << at;
            EXPECT_EQ(hook.nested_result, 0) << at;
            ASSERT_NE(o.storage, nullptr);
            EXPECT_EQ(lookup(o, smap), 77) << at;
            EXPECT_EQ(buckets_len(smap), 1) << "the loser's element is not in the map";
            EXPECT_EQ(o.charged, long(smap->elem_size + sizeof(bpf_local_storage))) << "the loser uncharged all";
            // Deleting the only element clears the owner's pointer.
            bpf_local_storage_data* d = orvek::bpf_local_storage_lookup(o.storage, smap, false);
            ASSERT_NE(d, nullptr);
            // Kept aside because the unlink clears o.storage, while the checks below still look at
            // the storage itself.
            bpf_local_storage* s = o.storage;
            // The read section keeps the unlinked storage and element in memory for the checks.
            // After the unlock, neither s nor d may be touched.
            orvek::rcu_read_lock();
            orvek::bpf_selem_unlink(container_of(d, bpf_local_storage_elem, sdata), false);
            EXPECT_EQ(o.storage, nullptr);
            // A reader may still stand on the storage and the element: both
            // stay until the grace periods (AddressSanitizer checks).
            EXPECT_EQ(orvek::READ_ONCE(s->owner), nullptr);
            EXPECT_TRUE(orvek::hlist_empty(&s->list));
            EXPECT_EQ(orvek::READ_ONCE(d->smap), smap);
            orvek::rcu_read_unlock();
            EXPECT_EQ(o.charged, 0);
            EXPECT_EQ(buckets_len(smap), 0);
            settle();  // the storage and the element go after the grace periods
            drop(smap);
        }
    }
}

TEST_F(Engine, SeventeenMapsShareTheSixteenCacheSlots)
{
    std::vector<bpf_local_storage_map*> seventeen;
    for (int i = 0; i < 17; i++)
        seventeen.push_back(make(4));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(seventeen[size_t(i)]->cache_idx, i);
    // Slots 0 to 15 have one user each by now, so the seventeenth map ties on the count and takes
    // slot 0.
    EXPECT_EQ(seventeen[16]->cache_idx, 0) << "the least used slot, lowest index first";
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(test_cache.idx_usage_counts[i], i == 0 ? 2u : 1u);
    owner_rec o;
    for (int i = 0; i < 17; i++)
        ASSERT_EQ(update(o, seventeen[size_t(i)], u32(100 + i), orvek::BPF_NOEXIST), 0);
    // Maps 0 and 16 fight over slot 0: each lookup still finds its own.
    for (int round = 0; round < 3; round++)
        for (int i : {0, 16, 0, 5, 16}) {
            // The values differ by map, 100 for map 0 and 116 for map 16, so a hit on the other
            // map's element in the shared slot would show as a wrong number.
            EXPECT_EQ(lookup(o, seventeen[size_t(i)]), 100 + i) << i;
            // The expected pointer comes from a lookup that does not cache, so finding it cannot
            // alter the slot under test.
            EXPECT_EQ(o.storage->cache[seventeen[size_t(i)]->cache_idx], &orvek::bpf_local_storage_lookup(
                                                                              o.storage, seventeen[size_t(i)], false)[0]);
        }
    // Deleting a cached element clears its slot.
    bpf_local_storage_data* d = orvek::bpf_local_storage_lookup(o.storage, seventeen[5], true);
    orvek::bpf_selem_unlink(container_of(d, bpf_local_storage_elem, sdata), false);
    EXPECT_EQ(o.storage->cache[5], nullptr);
    EXPECT_EQ(lookup(o, seventeen[5]), -ENOENT);
    orvek::bpf_local_storage_destroy(o.storage);
    EXPECT_EQ(o.storage, nullptr);
    // The maps are dropped here instead of in TearDown so that the slot counts can be seen to
    // return to zero.
    while (!maps.empty())
        drop(maps.back());
    for (auto c : test_cache.idx_usage_counts)
        EXPECT_EQ(c, 0u);
}

TEST_F(Engine, FreeingTheMapRemovesItsElementsFromEveryOwner)
{
    bpf_local_storage_map* a = make(4);
    bpf_local_storage_map* b = make(4);
    // o1 has an element in both maps and o2 in map a alone, so dropping a empties o2 but must
    // leave o1 with its element of b.
    owner_rec o1, o2;
    ASSERT_EQ(update(o1, a, 1, 0), 0);
    ASSERT_EQ(update(o1, b, 2, 0), 0);
    ASSERT_EQ(update(o2, a, 3, 0), 0);
    drop(a);
    EXPECT_EQ(o2.storage, nullptr) << "its only element went";
    ASSERT_NE(o1.storage, nullptr);
    EXPECT_EQ(lookup(o1, b), 2);
    // Map b is still live and is freed in TearDown, after o1 has gone, so o1 is emptied here.
    orvek::bpf_local_storage_destroy(o1.storage);
    EXPECT_EQ(o1.storage, nullptr);
}

// ---- The task storage map through bpf() -------------------------------------------------------------

// A BTF object with one type: [1] int, 4 bytes, 32 bits.
long load_int_btf()
{
    // Packed, so that sizeof gives the 45 bytes the header describes: 24 of header, 16 of types, 5
    // of strings. Section offsets count from the end of the header, which puts the types at 0 and
    // the strings at 16. Name offset 1 skips the leading NUL and finds "int".
    struct {
        orvek::u16 magic;
        orvek::u8 version, flags;
        u32 hdr_len, type_off, type_len, str_off, str_len;
        u32 name_off, info, size, enc;
        char strs[5];
    } __attribute__((packed)) raw = {0xeb9f, 1, 0, 24, 0, 16, 16, 5, 1, orvek::BTF_KIND_INT << 24, 4, 32, "\0int"};
    constexpr unsigned long AT = UBASE + 0x3000;
    put_bytes(AT, &raw, sizeof(raw));
    orvek::bpf_attr a;
    // Clears the whole union, so no stale bytes remain outside the two fields set below.
    std::memset(&a, 0, sizeof(a));
    a.btf_load.btf = AT;
    a.btf_load.btf_size = sizeof(raw);
    return bpf(orvek::BPF_BTF_LOAD, a);
}

// A process that has exited but whose descriptor is still open: a task
// record and an identity, linked until the exit.
struct gone_process {
    std::unique_ptr<orvek::task_struct> task = std::make_unique<orvek::task_struct>();
    std::unique_ptr<orvek::pid> p = std::make_unique<orvek::pid>();
    int fd = -1;
    gone_process()
    {
        orvek::refcount_set(&p->count, 1000);  // never freed by the descriptor
        // The hand-made identity needs what a process descriptor relies on: a namespace for its
        // number, an initialised wait queue and a link to its task.
        p->numbers[0].ns = &orvek::init_pid_ns;
        orvek::__init_waitqueue_head(&p->wait_pidfd, "pidfd", nullptr);
        orvek::hlist_add_head(&task->pid_links[orvek::PIDTYPE_PID], &p->tasks[orvek::PIDTYPE_PID]);
        orvek::file* f;
        fd = orvek::__pidfd_prepare(p.get(), 0, &f);
        // The file pointer is set only if the preparation succeeded. After a failure fd stays
        // negative, and the tests check it before use.
        if (fd >= 0)
            orvek::fd_install(unsigned(fd), f);
    }
    // Unlinks the task from its identity and nothing more: the descriptor stays open and the task
    // record keeps its storage.
    void exit() { orvek::hlist_del_init(&task->pid_links[orvek::PIDTYPE_PID]); }
    // This body runs before the members are destroyed, so the file and its delayed release are
    // dealt with while the identity still exists.
    ~gone_process()
    {
        if (fd >= 0)
            orvek::host_syscall(6, unsigned(fd));
        orvek::flush_delayed_fput();
    }
};

// Fixture for maps reached through bpf(). It holds the BTF object for the key and value types and
// a process descriptor of the running task, whose number serves as a key.
struct TaskStorage : RealMaps {
    long btf_fd = -1;
    long self_fd = -1;
    void SetUp() override
    {
        btf_fd = load_int_btf();
        ASSERT_GE(btf_fd, 0);
        fds.push_back(btf_fd);
        self_fd = orvek::ksys_pidfd_open(orvek::current->pid, 0);
        ASSERT_GE(self_fd, 0);
        fds.push_back(self_fd);
    }
    void TearDown() override
    {
        // The base teardown goes first, then the deferred work is settled; the storage pointer
        // means something only after both.
        RealMaps::TearDown();
        settle();
        EXPECT_EQ(orvek::current->bpf_storage, nullptr) << "the maps took their elements with them";
    }
    long make()
    {
        orvek::bpf_attr a = storage_attr(4);
        a.map_create.btf_fd = unsigned(btf_fd);
        return create(a);
    }
};

TEST_F(TaskStorage, ElementCommandsByProcessDescriptor)
{
    long fd = make();
    ASSERT_GE(fd, 0);
    // The key is the descriptor's number in 4 bytes, not a process id.
    bytes key = u32_bytes(u32(self_fd));
    bytes v(4);
    EXPECT_EQ(map_lookup(fd, key, v), -ENOENT) << "no element yet";
    EXPECT_EQ(map_update(fd, key, u32_bytes(7), orvek::BPF_EXIST), -ENOENT);
    EXPECT_EQ(map_update(fd, key, u32_bytes(7), 3), -EINVAL);
    EXPECT_EQ(map_update(fd, key, u32_bytes(7), orvek::BPF_F_LOCK), -EINVAL);
    EXPECT_EQ(map_update(fd, key, u32_bytes(7), orvek::BPF_NOEXIST), 0);
    EXPECT_NE(orvek::current->bpf_storage, nullptr);
    EXPECT_EQ(map_lookup(fd, key, v), 0);
    EXPECT_EQ(v, u32_bytes(7));
    EXPECT_EQ(map_update(fd, key, u32_bytes(8), orvek::BPF_NOEXIST), -EEXIST);
    EXPECT_EQ(map_update(fd, key, u32_bytes(9), orvek::BPF_EXIST), 0);
    EXPECT_EQ(map_lookup(fd, key, v), 0);
    EXPECT_EQ(v, u32_bytes(9));
    bytes next(4);
    // A walk over the keys is refused with or without a starting key.
    EXPECT_EQ(map_next_key(fd, nullptr, next), -orvek::ENOTSUPP);
    EXPECT_EQ(map_next_key(fd, &key, next), -orvek::ENOTSUPP);
    EXPECT_EQ(map_delete(fd, key), 0);
    EXPECT_EQ(orvek::current->bpf_storage, nullptr) << "the only element went";
    EXPECT_EQ(map_delete(fd, key), -ENOENT);
    EXPECT_EQ(map_lookup(fd, key, v), -ENOENT);
    // Two maps keep two elements of one task.
    long fd2 = make();
    ASSERT_GE(fd2, 0);
    EXPECT_EQ(map_update(fd, key, u32_bytes(1)), 0);
    EXPECT_EQ(map_update(fd2, key, u32_bytes(2)), 0);
    EXPECT_EQ(map_lookup(fd, key, v), 0);
    EXPECT_EQ(v, u32_bytes(1));
    EXPECT_EQ(map_lookup(fd2, key, v), 0);
    EXPECT_EQ(v, u32_bytes(2));
}

TEST_F(TaskStorage, DescriptorsThatNameNoLiveProcess)
{
    long fd = make();
    ASSERT_GE(fd, 0);
    bytes v(4);
    // Not a process descriptor: the descriptor's own error.
    for (u32 k : {u32(fd), u32(btf_fd), 900u, 0xffffffffu}) {
        EXPECT_EQ(map_lookup(fd, u32_bytes(k), v), -EBADF) << k;
        EXPECT_EQ(map_update(fd, u32_bytes(k), u32_bytes(1)), -EBADF) << k;
        EXPECT_EQ(map_delete(fd, u32_bytes(k)), -EBADF) << k;
    }
    gone_process g;
    ASSERT_GE(g.fd, 0);
    bytes key = u32_bytes(u32(g.fd));
    EXPECT_EQ(map_update(fd, key, u32_bytes(5)), 0);
    EXPECT_NE(g.task->bpf_storage, nullptr);
    g.exit();
    // The error is now -ENOENT and not -EBADF: the descriptor is still valid, but its identity no
    // longer leads to a task.
    EXPECT_EQ(map_lookup(fd, key, v), -ENOENT);
    EXPECT_EQ(map_update(fd, key, u32_bytes(6)), -ENOENT);
    EXPECT_EQ(map_delete(fd, key), -ENOENT);
    // The task is freed: its elements leave the map's buckets.
    auto* smap = container_of(real_map(fd), bpf_local_storage_map, map);
    // The exit alone did not remove the element; it stays in its bucket until the task's storage
    // is freed.
    EXPECT_EQ(Engine::buckets_len(smap), 1);
    // Called by hand because this task is the test's own record and does not pass through the
    // normal task teardown.
    orvek::bpf_task_storage_free(g.task.get());
    EXPECT_EQ(g.task->bpf_storage, nullptr);
    EXPECT_EQ(Engine::buckets_len(smap), 0);
    orvek::bpf_task_storage_free(g.task.get());  // nothing left: no-op
}

// A child process that waits for its flag, then exits.
volatile bool child_go;
int wait_then_exit(void*)
{
    while (!child_go) {
        // The state is set before the flag is tested again. If the wake-up comes between that test
        // and schedule, it sets the task running again, so schedule returns and the wake-up is not
        // lost.
        orvek::set_current_state(orvek::TASK_UNINTERRUPTIBLE);
        if (!child_go)
            orvek::schedule();
        orvek::__set_current_state(orvek::TASK_RUNNING);
    }
    // Does not return, so the function needs no return value.
    orvek::do_exit(0);
}

TEST_F(TaskStorage, AChildsElementsGoWhenItsTaskIsFreed)
{
    long fd = make();
    ASSERT_GE(fd, 0);
    // Cleared before the clone, since the child reads it as soon as it runs and an earlier run of
    // the test leaves it true.
    child_go = false;
    orvek::kernel_clone_args args = {};
    args.exit_signal = SIGCHLD;
    args.fn = wait_then_exit;
    args.kthread = 1;
    long child = orvek::kernel_clone(&args);
    ASSERT_GT(child, 1);
    // Opened while the child is sure to be alive, as it cannot leave its loop before the flag is
    // set.
    long cfd = orvek::ksys_pidfd_open(int(child), 0);
    ASSERT_GE(cfd, 0);
    fds.push_back(cfd);
    bytes key = u32_bytes(u32(cfd));
    bytes v(4);
    EXPECT_EQ(map_update(fd, key, u32_bytes(11)), 0);
    EXPECT_EQ(map_lookup(fd, key, v), 0);
    EXPECT_EQ(v, u32_bytes(11));
    auto* smap = container_of(real_map(fd), bpf_local_storage_map, map);
    EXPECT_EQ(Engine::buckets_len(smap), 1);
    // The flag is set before the wake-up; in the other order the child could wake, see false and
    // go back to sleep.
    child_go = true;
    orvek::wake_up_process(orvek::find_task_by_vpid(int(child)));
    // Starts at -1, so the later check for 0 also shows that the wait filled it in.
    int status = -1;
    EXPECT_EQ(orvek::kernel_wait4(int(child), &status, 0, nullptr), child);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(map_lookup(fd, key, v), -ENOENT) << "the descriptor names no task";
    EXPECT_EQ(map_update(fd, key, u32_bytes(12)), -ENOENT);
    settle();  // the task record goes after a grace period, and its storage with it
    EXPECT_EQ(Engine::buckets_len(smap), 0);
}

TEST_F(TaskStorage, ClosingTheMapFreesItsElements)
{
    long fd = make();
    ASSERT_GE(fd, 0);
    gone_process g;
    ASSERT_GE(g.fd, 0);
    EXPECT_EQ(map_update(fd, u32_bytes(u32(g.fd)), u32_bytes(5)), 0);
    EXPECT_EQ(map_update(fd, u32_bytes(u32(self_fd)), u32_bytes(6)), 0);
    close_fd(fd);
    // settle runs the queue last, so the map's release work is run once beforehand; callbacks
    // which that work registers are then covered by the barriers in settle.
    wq_boot::run_queued_work();
    settle();
    // Checked while g is still in scope, since the task record goes away with it.
    EXPECT_EQ(g.task->bpf_storage, nullptr);
    EXPECT_EQ(orvek::current->bpf_storage, nullptr);
}

TEST_F(TaskStorage, CreationNeedsAnIntegerKeyType)
{
    orvek::bpf_attr a = storage_attr(4);
    a.map_create.btf_fd = unsigned(btf_fd);
    a.map_create.max_entries = 1;
    EXPECT_EQ(create(a), -EINVAL);
    a = storage_attr(4, 0);
    a.map_create.btf_fd = unsigned(btf_fd);
    EXPECT_EQ(create(a), -EINVAL) << "preallocation";
    a = storage_attr(4);
    // An open descriptor of the wrong kind. Any negative result will do here.
    a.map_create.btf_fd = unsigned(self_fd);
    EXPECT_LT(create(a), 0) << "not a BTF object";
    // The key type: a 32-bit integer at bit offset 0.
    struct row {
        // The enc word holds the width in its low bits and the bit offset from bit 16 up, so 32 is
        // 32 bits at offset 0, and 32 | (8 << 16) is the same width moved to offset 8.
        u32 info, size, enc;
        long want;
    } const rows[] = {{orvek::BTF_KIND_INT << 24, 4, 32, 0},
                      {orvek::BTF_KIND_INT << 24, 8, 64, -EINVAL},
                      {orvek::BTF_KIND_INT << 24, 4, 32 | (8 << 16), -EINVAL},
                      {4u << 24, 4, 0, -EINVAL}};
    for (const row& r : rows) {
        // Lays out a type by hand: name offset, info and size, followed by the extra word that an
        // integer type carries.
        u32 t[4] = {0, r.info, r.size, r.enc};
        EXPECT_EQ(orvek::bpf_local_storage_map_check_btf(nullptr, nullptr, reinterpret_cast<orvek::btf_type*>(t),
                                                         nullptr),
                  r.want)
            << r.enc;
    }
}

}  // namespace
}  // namespace bpf_local_storage_tests
