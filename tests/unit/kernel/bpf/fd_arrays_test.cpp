// Descriptor arrays (program arrays, perf-event arrays, arrays of maps) and
// inner-map templates: creation refusals, the element commands and their
// errors, tail calls through a program array, the clear at the last user
// reference, template matching, and the references the slots hold.
#include <set>

#include <orvek/atomic64.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/rcupdate.h>

#include "real_maps.h"

namespace bpf_fd_arrays_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_insn;
using orvek::u32;
using orvek::u64;

constexpr unsigned PROG_ARRAY = orvek::BPF_MAP_TYPE_PROG_ARRAY;
constexpr unsigned PERF_ARRAY = orvek::BPF_MAP_TYPE_PERF_EVENT_ARRAY;
constexpr unsigned ARRAY_OF_MAPS = orvek::BPF_MAP_TYPE_ARRAY_OF_MAPS;
constexpr unsigned HASH = orvek::BPF_MAP_TYPE_HASH;
constexpr unsigned ARRAY = orvek::BPF_MAP_TYPE_ARRAY;
constexpr unsigned long INSNS_AT = UBASE + 0x3000;

bpf_insn insn(unsigned char code, unsigned char dst, unsigned char src, short off, int imm)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst;
    i.src_reg = src;
    i.off = off;
    i.imm = imm;
    return i;
}

// The count includes the descriptor's own reference, so a map that nothing else uses reads 1. The
// descriptor must be open; after a close the tests read the count through a pointer they saved
// before.
orvek::s64 map_refs(long fd) { return orvek::atomic64_read(&real_map(fd)->refcnt); }

// Programs run in the interpreter.
struct FdArrays : RealMaps {
    int saved_jit = 0;
    void SetUp() override
    {
        saved_jit = orvek::bpf_jit_enable;
        orvek::bpf_jit_enable = 0;
    }
    // The order matters: the base class tears down first, rcu_barrier then waits for the RCU
    // callbacks still pending, and only then does the queued work run, so that work queued by a
    // callback is carried out too. The JIT setting is restored last, after the releases.
    void TearDown() override
    {
        RealMaps::TearDown();
        orvek::rcu_barrier();
        wq_boot::run_queued_work();
        orvek::bpf_jit_enable = saved_jit;
    }
    // Copies the instructions to user memory, loads them as a socket filter and returns the
    // descriptor or a negative errno. A descriptor is added to fds; a refused load leaves nothing
    // to track. insn_cnt counts instruction slots, so the two-slot map load in the tail caller
    // counts twice.
    long load(const std::vector<bpf_insn>& p)
    {
        put_bytes(INSNS_AT, p.data(), p.size() * sizeof(bpf_insn));
        orvek::bpf_attr a;
        std::memset(&a, 0, sizeof(a));
        a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SOCKET_FILTER;
        a.prog_load.insns = INSNS_AT;
        a.prog_load.insn_cnt = u32(p.size());
        long fd = bpf(orvek::BPF_PROG_LOAD, a);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // r0 = ret; exit
    long load_ret(int ret) { return load({insn(0xb7, 0, 0, 0, ret), insn(0x95, 0, 0, 0, 0)}); }
    // Tail call into slot index of the array, else 7; the verifier's
    // helper fix-ups give the call the interpreter's tail-call instruction.
    long load_tail_caller(long array_fd, int index)
    {
        // The tail-call helper takes the context in r1, the map in r2 and the index in r3. A tail
        // call that succeeds does not return, so r0 = 7 is reached only when the call fails, as it
        // does on an empty slot. The map load fills slots 1 and 2, which puts the call in slot 5.
        long fd = load({
            insn(0xbf, 6, 1, 0, 0),                // r6 = r1
            insn(0x18, 2, 1, 0, int(array_fd)),    // r2 = map
            insn(0, 0, 0, 0, 0),
            insn(0xbf, 1, 6, 0, 0),                // r1 = r6
            insn(0xb7, 3, 0, 0, index),            // r3 = index
            insn(0x85, 0, 0, 0, 12),               // tail call
            insn(0xb7, 0, 0, 0, 7),                // r0 = 7
            insn(0x95, 0, 0, 0, 0),
        });
        if (fd >= 0) {
            // The helper fix-ups made the call the interpreter's tail call.
            orvek::bpf_prog* p = orvek::bpf_prog_get(u32(fd));
            EXPECT_EQ(p->insnsi[5].code, orvek::BPF_JMP | orvek::BPF_TAIL_CALL);
            orvek::bpf_prog_put(p);
        }
        return fd;
    }
    // Creates a map of maps from a template descriptor. The 4-byte value holds an inner map's
    // descriptor on update and its id on lookup.
    long create_outer(unsigned type, long inner_fd, unsigned max_entries = 4)
    {
        orvek::bpf_attr a = map_attr(type, 4, 4, max_entries);
        a.map_create.inner_map_fd = u32(inner_fd);
        return create(a);
    }
};

// Returns the program behind a descriptor, or null if there is none. The reference is dropped
// again before the return, so prog_refs does not count it, and the pointer holds only as long as
// the descriptor or another owner keeps the program.
orvek::bpf_prog* prog_of(long fd)
{
    orvek::bpf_prog* p = orvek::bpf_prog_get(u32(fd));
    if (orvek::IS_ERR(p))
        return nullptr;
    orvek::bpf_prog_put(p);
    return p;
}

// Whether a map of that id is still alive.
bool map_id_alive(u32 id)
{
    // The lookup yields the map with this id or, failing that, the next higher one, and stores the
    // id it found in at. With id 5 gone and 8 alive, at comes back as 8 and the answer is false.
    // The reference it takes is put before returning, or the check itself would keep the map
    // alive.
    u32 at = id;
    orvek::bpf_map* m = orvek::bpf_map_get_curr_or_next(&at);
    if (!m)
        return false;
    orvek::bpf_map_put(m);
    return at == id;
}

// Needs a descriptor of a loaded program, since prog_of gives null for others. A program held by
// its descriptor alone reads 1, and a slot that stores it adds 1.
orvek::s64 prog_refs(long fd) { return orvek::atomic64_read(&prog_of(fd)->aux->refcnt); }

// Runs the program once on a zeroed context and returns its r0. The read lock covers the whole
// run, because a tail call goes through a slot that an update may replace, and the replaced
// program must stay until the run is over.
u32 run(long fd)
{
    unsigned char ctx[64] = {};
    orvek::rcu_read_lock();
    u32 r = orvek::bpf_prog_run(prog_of(fd), ctx);
    orvek::rcu_read_unlock();
    return r;
}

u32 lookup_u32(long fd, u32 key, long* err)
{
    bytes v(4);
    *err = map_lookup(fd, u32_bytes(key), v);
    u32 out = 0;
    std::memcpy(&out, v.data(), 4);
    return out;
}

// Walks two tables, in which an err of 0 marks a row that has to succeed. In the first, a row
// meant to fail differs from a valid map in one property, so the error can be put down to that
// property.
TEST_F(FdArrays, CreationRefusals)
{
    long hash = create(map_attr(HASH, 4, 8, 4));
    long arr = create(map_attr(ARRAY, 4, 8, 4));
    ASSERT_GE(hash, 0);
    ASSERT_GE(arr, 0);
    struct {
        const char* name;
        unsigned type, key_size, value_size, max_entries, flags;
        long err;
    } cases[] = {
        {"program array", PROG_ARRAY, 4, 4, 4, 0, 0},
        {"perf-event array", PERF_ARRAY, 4, 4, 4, 0, 0},
        {"value size 8", PROG_ARRAY, 4, 8, 4, 0, -EINVAL},
        {"value size 8, perf", PERF_ARRAY, 4, 8, 4, 0, -EINVAL},
        {"read-only for programs", PROG_ARRAY, 4, 4, 4, orvek::BPF_F_RDONLY_PROG, -EINVAL},
        {"write-only for programs", PERF_ARRAY, 4, 4, 4, orvek::BPF_F_WRONLY_PROG, -EINVAL},
        {"no entries", PROG_ARRAY, 4, 4, 0, 0, -EINVAL},
        {"8-byte key", PROG_ARRAY, 4 + 4, 4, 4, 0, -EINVAL},
        {"mappable", PROG_ARRAY, 4, 4, 4, orvek::BPF_F_MMAPABLE, -EINVAL},
        {"preserve elements on perf", PERF_ARRAY, 4, 4, 4, orvek::BPF_F_PRESERVE_ELEMS, 0},
        {"preserve elements on programs", PROG_ARRAY, 4, 4, 4, orvek::BPF_F_PRESERVE_ELEMS, -EINVAL},
    };
    for (auto& c : cases) {
        long fd = create(map_attr(c.type, c.key_size, c.value_size, c.max_entries, c.flags));
        if (c.err)
            EXPECT_EQ(fd, c.err) << c.name;
        else
            EXPECT_GE(fd, 0) << c.name;
    }

    long progs = create(map_attr(PROG_ARRAY, 4, 4, 2));
    ASSERT_GE(progs, 0);
    long aom = create_outer(ARRAY_OF_MAPS, hash);
    ASSERT_GE(aom, 0);
    long prog = load_ret(1);
    ASSERT_GE(prog, 0);
    // An open descriptor of the wrong kind gives -EINVAL and one that is not open gives -EBADF. A
    // program array is a map, but not one that can serve as a template, hence the third error.
    struct {
        const char* name;
        long inner;
        long err;
    } templates[] = {
        {"hash template", hash, 0},
        {"array template", arr, 0},
        {"array of maps as template", aom, -EINVAL},
        {"program array as template", progs, -orvek::ENOTSUPP},
        {"closed descriptor", 1000, -EBADF},
        {"program descriptor", prog, -EINVAL},
    };
    for (auto& t : templates)
        if (t.err)
            EXPECT_EQ(create_outer(ARRAY_OF_MAPS, t.inner), t.err) << t.name;
        else
            EXPECT_GE(create_outer(ARRAY_OF_MAPS, t.inner), 0) << t.name;
    // An array of maps with a bad value size is refused before its template.
    orvek::bpf_attr a = map_attr(ARRAY_OF_MAPS, 4, 8, 4);
    a.map_create.inner_map_fd = u32(hash);
    EXPECT_EQ(create(a), -EINVAL);
}

// Follows slot 1 through empty, set, replaced and deleted, and runs the same loaded caller after
// these changes: 7, 42, 43, 7. The caller is not reloaded, so what it reaches depends on the slot
// at the time of the run.
TEST_F(FdArrays, ProgramArrayEntriesAndTailCalls)
{
    long array = create(map_attr(PROG_ARRAY, 4, 4, 4));
    ASSERT_GE(array, 0);
    long target = load_ret(42);
    long other = load_ret(43);
    long caller = load_tail_caller(array, 1);
    ASSERT_GE(target, 0);
    ASSERT_GE(other, 0);
    ASSERT_GE(caller, 0);

    EXPECT_EQ(run(caller), 7u) << "empty slot";
    EXPECT_EQ(map_update(array, u32_bytes(1), u32_bytes(u32(target)), orvek::BPF_NOEXIST), -EINVAL);
    EXPECT_EQ(map_update(array, u32_bytes(1), u32_bytes(u32(target)), orvek::BPF_ANY), 0);
    EXPECT_EQ(map_update(array, u32_bytes(4), u32_bytes(u32(target))), -E2BIG);
    EXPECT_EQ(map_update(array, u32_bytes(2), u32_bytes(1000)), -EBADF);
    EXPECT_EQ(map_update(array, u32_bytes(2), u32_bytes(u32(array))), -EINVAL) << "a map is no program";
    // One reference comes from the descriptor and one from the slot. The two refused updates with
    // this program, one for its flag and one for its index, left none behind.
    EXPECT_EQ(prog_refs(target), 2);

    long err;
    EXPECT_EQ(lookup_u32(array, 1, &err), prog_of(target)->aux->id);
    EXPECT_EQ(err, 0);
    // A lookup answers -ENOENT for an empty slot and also for index 4, which is past the end,
    // while update and delete tell the latter apart as -E2BIG.
    lookup_u32(array, 2, &err);
    EXPECT_EQ(err, -ENOENT);
    lookup_u32(array, 4, &err);
    EXPECT_EQ(err, -ENOENT);
    EXPECT_EQ(run(caller), 42u);

    // Programs cannot look into a program array.
    orvek::bpf_map* map = real_map(array);
    u32 key = 1;
    EXPECT_EQ(map->ops->map_lookup_elem(map, &key), orvek::ERR_PTR<void>(-EOPNOTSUPP));

    // Replacing drops the old program's reference.
    EXPECT_EQ(map_update(array, u32_bytes(1), u32_bytes(u32(other))), 0);
    EXPECT_EQ(prog_refs(target), 1);
    EXPECT_EQ(prog_refs(other), 2);
    EXPECT_EQ(run(caller), 43u);

    EXPECT_EQ(map_delete(array, u32_bytes(1)), 0);
    EXPECT_EQ(map_delete(array, u32_bytes(1)), -ENOENT);
    EXPECT_EQ(map_delete(array, u32_bytes(4)), -E2BIG);
    EXPECT_EQ(prog_refs(other), 1);
    EXPECT_EQ(run(caller), 7u);

    // The printer writes held entries only.
    ASSERT_EQ(map_update(array, u32_bytes(2), u32_bytes(u32(target))), 0);
    for (u32 k : {0u, 2u, 4u}) {
        std::vector<char> buf(256);
        orvek::seq_file m{};
        m.buf = buf.data();
        m.size = buf.size();
        map->ops->map_seq_show_elem(map, &k, &m);
        std::string text(buf.data(), m.count);
        EXPECT_EQ(text.rfind(k == 2 ? "2: " : "", 0), 0u) << k;
        EXPECT_EQ(text.empty(), k != 2) << k;
    }
    ASSERT_EQ(map_delete(array, u32_bytes(2)), 0);

    // The next-key walk is the array's.
    bytes next(4);
    // All slots are empty by now and the walk still starts at 0: it goes by index, up to 3,
    // whatever the slots hold.
    EXPECT_EQ(map_next_key(array, nullptr, next), 0);
    EXPECT_EQ(next, u32_bytes(0));
    bytes last = u32_bytes(3);
    EXPECT_EQ(map_next_key(array, &last, next), -ENOENT);
}

// The first program stored settles which program type the array accepts, here socket filters. load
// is fixed to that type, so the second program is loaded by hand and added to fds for the
// teardown.
TEST_F(FdArrays, ProgramOfAnotherTypeIsRefused)
{
    long array = create(map_attr(PROG_ARRAY, 4, 4, 2));
    long first = load_ret(1);
    ASSERT_GE(array, 0);
    ASSERT_GE(first, 0);
    ASSERT_EQ(map_update(array, u32_bytes(0), u32_bytes(u32(first))), 0);
    // A program of another type does not match the array's owner.
    orvek::bpf_insn p[] = {insn(0xb7, 0, 0, 0, 0), insn(0x95, 0, 0, 0, 0)};
    put_bytes(INSNS_AT, p, sizeof(p));
    orvek::bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SCHED_CLS;
    a.prog_load.insns = INSNS_AT;
    a.prog_load.insn_cnt = 2;
    long cls = bpf(orvek::BPF_PROG_LOAD, a);
    ASSERT_GE(cls, 0);
    fds.push_back(cls);
    EXPECT_EQ(map_update(array, u32_bytes(1), u32_bytes(u32(cls))), -EINVAL);
    EXPECT_EQ(prog_refs(cls), 1) << "the refused program's reference is dropped";
}

// Two kinds of holder are told apart here. The descriptor is a user reference and the loaded
// caller is not, so closing the descriptor empties the slots although the map itself lives on.
// This keeps a program array and the programs in it from holding each other for ever.
TEST_F(FdArrays, LastUserReferenceEmptiesTheProgramArray)
{
    long array = create(map_attr(PROG_ARRAY, 4, 4, 4));
    long target = load_ret(42);
    ASSERT_GE(array, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(map_update(array, u32_bytes(1), u32_bytes(u32(target))), 0);
    long caller = load_tail_caller(array, 1);
    ASSERT_GE(caller, 0);
    EXPECT_EQ(run(caller), 42u);
    orvek::bpf_map* map = real_map(array);
    close_fd(array);
    wq_boot::run_queued_work();
    // The loaded program still holds the array, now empty.
    EXPECT_EQ(orvek::atomic64_read(&map->refcnt), 1);
    EXPECT_EQ(run(caller), 7u);
    EXPECT_EQ(prog_refs(target), 1);
}

// Tracking the same program twice succeeds both times and adds one entry, so a single untrack
// removes it and the second finds nothing to do.
TEST_F(FdArrays, PokeTrackingKeepsOneEntryPerProgram)
{
    long array = create(map_attr(PROG_ARRAY, 4, 4, 4));
    long prog = load_ret(1);
    ASSERT_GE(array, 0);
    ASSERT_GE(prog, 0);
    orvek::bpf_map* map = real_map(array);
    orvek::bpf_prog_aux* aux = prog_of(prog)->aux;
    EXPECT_EQ(map->ops->map_poke_track(map, aux), 0);
    EXPECT_EQ(map->ops->map_poke_track(map, aux), 0);
    // A slot change with a tracked program without patch descriptors.
    ASSERT_EQ(map_update(array, u32_bytes(0), u32_bytes(u32(prog))), 0);
    map->ops->map_poke_untrack(map, aux);
    map->ops->map_poke_untrack(map, aux);
    // Left tracked: the free of the array releases the entry.
    EXPECT_EQ(map->ops->map_poke_track(map, aux), 0);
}

// The updates offer a program descriptor, which is not a perf event, so they fail with -EINVAL on
// slot 0 and the slots stay empty. The index is checked first: 9 gives -E2BIG with the same
// descriptor.
TEST_F(FdArrays, PerfEventArrayStaysEmpty)
{
    long array = create(map_attr(PERF_ARRAY, 4, 4, 4));
    long prog = load_ret(1);
    ASSERT_GE(array, 0);
    EXPECT_EQ(map_update(array, u32_bytes(0), u32_bytes(u32(prog))), -EINVAL);
    EXPECT_EQ(map_update(array, u32_bytes(0), u32_bytes(u32(prog)), orvek::BPF_EXIST), -EINVAL);
    EXPECT_EQ(map_update(array, u32_bytes(9), u32_bytes(u32(prog))), -E2BIG);
    long err;
    lookup_u32(array, 0, &err);
    EXPECT_EQ(err, -orvek::ENOTSUPP);
    EXPECT_EQ(map_delete(array, u32_bytes(0)), -ENOENT);
    EXPECT_EQ(map_delete(array, u32_bytes(4)), -E2BIG);
    orvek::bpf_map* map = real_map(array);
    u32 key = 0;
    EXPECT_EQ(map->ops->map_lookup_elem(map, &key), orvek::ERR_PTR<void>(-EOPNOTSUPP));
    long preserved = create(map_attr(PERF_ARRAY, 4, 4, 4, orvek::BPF_F_PRESERVE_ELEMS));
    ASSERT_GE(preserved, 0);
    close_fd(preserved);
}

TEST_F(FdArrays, HashTemplateIgnoresMaxEntries)
{
    long tmpl = create(map_attr(HASH, 4, 8, 16));
    ASSERT_GE(tmpl, 0);
    long outer = create_outer(ARRAY_OF_MAPS, tmpl);
    ASSERT_GE(outer, 0);
    // inner_map_meta is the outer map's record of the template's shape, against which later
    // updates are compared. It keeps the template's 16 entries even though a hash map of another
    // size is accepted below.
    const orvek::bpf_map* meta = real_map(outer)->inner_map_meta;
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->map_type, HASH);
    EXPECT_EQ(meta->key_size, 4u);
    EXPECT_EQ(meta->value_size, 8u);
    EXPECT_EQ(meta->max_entries, 16u);
    EXPECT_EQ(meta->ops, real_map(tmpl)->ops);

    // These four differ from the template in one respect each: 64 entries for 16, value size 16
    // for 8, a creation flag, the map type. Only the first is accepted.
    long bigger = create(map_attr(HASH, 4, 8, 64));
    long wider = create(map_attr(HASH, 4, 16, 16));
    long nopre = create(map_attr(HASH, 4, 8, 16, orvek::BPF_F_NO_PREALLOC));
    long arr = create(map_attr(ARRAY, 4, 8, 16));
    ASSERT_GE(bigger, 0);
    ASSERT_GE(wider, 0);
    ASSERT_GE(nopre, 0);
    EXPECT_EQ(map_update(outer, u32_bytes(0), u32_bytes(u32(bigger))), 0);
    EXPECT_EQ(map_update(outer, u32_bytes(1), u32_bytes(u32(wider))), -EINVAL);
    EXPECT_EQ(map_update(outer, u32_bytes(1), u32_bytes(u32(nopre))), -EINVAL);
    EXPECT_EQ(map_update(outer, u32_bytes(1), u32_bytes(u32(arr))), -EINVAL);
    EXPECT_EQ(map_update(outer, u32_bytes(1), u32_bytes(u32(outer))), -EINVAL);
    EXPECT_EQ(map_update(outer, u32_bytes(1), u32_bytes(1000)), -EBADF);
    EXPECT_EQ(map_update(outer, u32_bytes(1), u32_bytes(u32(tmpl)), orvek::BPF_NOEXIST), -EINVAL);
    EXPECT_EQ(map_update(outer, u32_bytes(4), u32_bytes(u32(tmpl))), -E2BIG);

    long err;
    EXPECT_EQ(lookup_u32(outer, 0, &err), real_map(bigger)->id);
    EXPECT_EQ(err, 0);
    lookup_u32(outer, 1, &err);
    EXPECT_EQ(err, -ENOENT);
    lookup_u32(outer, 7, &err);
    EXPECT_EQ(err, -ENOENT);

    // A program's lookup gives the inner map itself.
    orvek::bpf_map* map = real_map(outer);
    // Slot 0 is held, slot 1 is empty and index 4 is past the end. A missing inner map is null
    // here, unlike the error pointer that a program array returns.
    for (u32 key : {0u, 1u, 4u}) {
        void* inner = map->ops->map_lookup_elem(map, &key);
        EXPECT_EQ(inner, key == 0 ? real_map(bigger) : nullptr) << key;
    }
}

// The map with 9 entries over a template of 5 is refused in the first round and accepted in the
// second, where both carry BPF_F_INNER_MAP. The map with 5 entries fits in both.
TEST_F(FdArrays, ArrayTemplateComparesMaxEntriesUnlessInnerMapFlag)
{
    for (unsigned flags : {0u, unsigned(orvek::BPF_F_INNER_MAP)}) {
        long tmpl = create(map_attr(ARRAY, 4, 8, 5, flags));
        ASSERT_GE(tmpl, 0);
        long outer = create_outer(ARRAY_OF_MAPS, tmpl);
        ASSERT_GE(outer, 0);
        auto* meta = reinterpret_cast<const orvek::bpf_array_map*>(real_map(outer)->inner_map_meta);
        auto* inner = reinterpret_cast<const orvek::bpf_array_map*>(real_map(tmpl));
        EXPECT_EQ(meta->index_mask, inner->index_mask);
        EXPECT_EQ(meta->elem_size, inner->elem_size);
        EXPECT_EQ(meta->map.bypass_spec_v1, inner->map.bypass_spec_v1);

        long same = create(map_attr(ARRAY, 4, 8, 5, flags));
        long other = create(map_attr(ARRAY, 4, 8, 9, flags));
        ASSERT_GE(same, 0);
        ASSERT_GE(other, 0);
        EXPECT_EQ(map_update(outer, u32_bytes(0), u32_bytes(u32(same))), 0) << flags;
        EXPECT_EQ(map_update(outer, u32_bytes(1), u32_bytes(u32(other))), flags ? 0 : -EINVAL) << flags;
    }
}

// Traces the count of a: 1 for the descriptor, 2 once in slot 0, 1 when b replaces it, 3 in slots
// 1 and 2, 2 after one delete, and 1 when its descriptor closes with slot 1 left.
TEST_F(FdArrays, InnerMapReferencesFollowTheSlots)
{
    long tmpl = create(map_attr(HASH, 4, 8, 4));
    long a = create(map_attr(HASH, 4, 8, 4));
    long b = create(map_attr(HASH, 4, 8, 4));
    ASSERT_GE(tmpl, 0);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    long outer = create_outer(ARRAY_OF_MAPS, tmpl, 3);
    ASSERT_GE(outer, 0);
    orvek::bpf_map* ma = real_map(a);
    orvek::bpf_map* mb = real_map(b);

    ASSERT_EQ(map_update(outer, u32_bytes(0), u32_bytes(u32(a))), 0);
    EXPECT_EQ(map_refs(a), 2);
    ASSERT_EQ(map_update(outer, u32_bytes(0), u32_bytes(u32(b))), 0);
    EXPECT_EQ(map_refs(a), 1) << "the replaced map's reference is dropped";
    // A program may still be using the pointer it read from the slot, so a map taken out of one is
    // marked to be freed after a grace period. No sleepable program uses the outer map yet, so the
    // second mark is not set.
    EXPECT_TRUE(ma->free_after_rcu_gp);
    EXPECT_FALSE(ma->free_after_mult_rcu_gp);
    EXPECT_EQ(map_refs(b), 2);
    ASSERT_EQ(map_update(outer, u32_bytes(1), u32_bytes(u32(a))), 0);
    ASSERT_EQ(map_update(outer, u32_bytes(2), u32_bytes(u32(a))), 0);
    EXPECT_EQ(map_refs(a), 3);

    // A sleepable user of the outer map asks for both grace periods.
    orvek::atomic64_set(&real_map(outer)->sleepable_refcnt, 1);
    // The sleepable count is set by hand and matters at the time of the delete, so it has to be
    // raised before this call and reset after it.
    EXPECT_EQ(map_delete(outer, u32_bytes(2)), 0);
    EXPECT_TRUE(ma->free_after_mult_rcu_gp);
    orvek::atomic64_set(&real_map(outer)->sleepable_refcnt, 0);
    EXPECT_EQ(map_delete(outer, u32_bytes(2)), -ENOENT);

    // The inner maps outlive their descriptors while stored, and the free
    // of the outer map releases them.
    close_fd(a);
    close_fd(b);
    wq_boot::run_queued_work();
    EXPECT_EQ(orvek::atomic64_read(&ma->refcnt), 1);
    EXPECT_EQ(orvek::atomic64_read(&mb->refcnt), 1);
    long err;
    EXPECT_EQ(lookup_u32(outer, 1, &err), ma->id);
    EXPECT_EQ(err, 0);
    u32 ida = ma->id, idb = mb->id, ido = real_map(outer)->id;
    close_fd(outer);
    // One round is not enough: the first lets the outer map go, which drops the references to its
    // inner maps, and these then wait for a grace period and queued work of their own.
    for (int i = 0; i < 2; i++) {
        orvek::rcu_barrier();
        wq_boot::run_queued_work();
    }
    EXPECT_FALSE(map_id_alive(ido));
    EXPECT_FALSE(map_id_alive(ida));
    EXPECT_FALSE(map_id_alive(idb));
    EXPECT_TRUE(map_id_alive(real_map(tmpl)->id));
}

TEST_F(FdArrays, ArrayOfMapsBatchUpdate)
{
    long tmpl = create(map_attr(HASH, 4, 8, 4));
    long outer = create_outer(ARRAY_OF_MAPS, tmpl, 3);
    ASSERT_GE(outer, 0);
    u32 keys[2] = {0, 2};
    u32 vals[2] = {u32(tmpl), u32(tmpl)};
    put_bytes(RKEYS, keys, sizeof(keys));
    put_bytes(RVALS, vals, sizeof(vals));
    orvek::bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.batch.map_fd = u32(outer);
    a.batch.keys = RKEYS;
    a.batch.values = RVALS;
    a.batch.count = 2;
    EXPECT_EQ(bpf(orvek::BPF_MAP_UPDATE_BATCH, a), 0);
    // The same map goes into slots 0 and 2, and each slot takes its own reference on top of the
    // descriptor's: 1 + 2 = 3.
    EXPECT_EQ(map_refs(tmpl), 3);
    long err;
    EXPECT_EQ(lookup_u32(outer, 2, &err), real_map(tmpl)->id);
    EXPECT_EQ(err, 0);
}

// ---- Hash of maps --------------------------------------------------------------------------------

constexpr unsigned HASH_OF_MAPS = orvek::BPF_MAP_TYPE_HASH_OF_MAPS;

// A hash of maps with key_size-byte keys over the template tmpl.
long create_hom(FdArrays* t, long tmpl, u32 key_size, u32 max_entries, u32 value_size = 4, u32 flags = 0)
{
    orvek::bpf_attr a = map_attr(HASH_OF_MAPS, key_size, value_size, max_entries, flags);
    a.map_create.inner_map_fd = u32(tmpl);
    return t->create(a);
}

bytes key7(unsigned char tag) { return bytes{tag, 1, 2, 3, 4, 5, 6}; }

TEST_F(FdArrays, HashOfMapsTemplates)
{
    long hash = create(map_attr(HASH, 4, 8, 4));
    long arr = create(map_attr(ARRAY, 4, 8, 4));
    long inner_flag = create(map_attr(ARRAY, 4, 8, 4, orvek::BPF_F_INNER_MAP));
    long progs = create(map_attr(PROG_ARRAY, 4, 4, 2));
    ASSERT_GE(hash, 0);
    ASSERT_GE(arr, 0);
    ASSERT_GE(inner_flag, 0);
    ASSERT_GE(progs, 0);
    long aom = create_outer(ARRAY_OF_MAPS, hash);
    long hom = create_hom(this, hash, 4, 4);
    ASSERT_GE(aom, 0);
    ASSERT_GE(hom, 0);
    long prog = load_ret(1);
    ASSERT_GE(prog, 0);
    struct {
        const char* name;
        long inner;
        u32 value_size;
        long err;
    } cases[] = {
        {"hash template", hash, 4, 0},
        {"array template", arr, 4, 0},
        {"array template with BPF_F_INNER_MAP", inner_flag, 4, 0},
        {"array of maps as template (nested)", aom, 4, -EINVAL},
        {"hash of maps as template (nested)", hom, 4, -EINVAL},
        {"program array as template", progs, 4, -orvek::ENOTSUPP},
        {"closed descriptor", 1000, 4, -EBADF},
        {"program descriptor", prog, 4, -EINVAL},
        {"value size 8", hash, 8, -EINVAL},
    };
    for (auto& c : cases) {
        long fd = create_hom(this, c.inner, 4, 4, c.value_size);
        if (c.err) {
            EXPECT_EQ(fd, c.err) << c.name;
        } else {
            EXPECT_GE(fd, 0) << c.name;
            if (fd >= 0) {
                EXPECT_EQ(real_map(fd)->inner_map_meta->map_type, real_map(c.inner)->map_type) << c.name;
            }
        }
    }
}

// Two rounds, with elements preallocated and allocated on demand, run over the same inner maps.
// The counts taken at the start of a round are its baseline, and by its end they have to be back
// there, or the next round would begin with leftover references.
TEST_F(FdArrays, HashOfMapsElements)
{
    long tmpl = create(map_attr(ARRAY, 4, 8, 5));
    long a = create(map_attr(ARRAY, 4, 8, 5));
    long b = create(map_attr(ARRAY, 4, 8, 5));
    long c = create(map_attr(ARRAY, 4, 8, 5));
    long other_size = create(map_attr(ARRAY, 4, 8, 9));
    long other_value = create(map_attr(ARRAY, 4, 16, 5));
    long a_hash = create(map_attr(HASH, 4, 8, 5));
    for (long fd : {tmpl, a, b, c, other_size, other_value, a_hash})
        ASSERT_GE(fd, 0);
    for (bool prealloc : {true, false}) {
        // Two entries are the whole capacity: key 1 and key 2 fill the map, so key 3 is refused
        // with -E2BIG and a replacement can be tried on a full map.
        long outer = create_hom(this, tmpl, 7, 2, 4, prealloc ? 0 : orvek::BPF_F_NO_PREALLOC);
        ASSERT_GE(outer, 0);
        orvek::bpf_map* m = real_map(outer);
        orvek::bpf_map *ma = real_map(a), *mb = real_map(b), *mc = real_map(c);
        orvek::s64 ra = map_refs(a), rb = map_refs(b), rc = map_refs(c);

        // Inner maps must match the template.
        EXPECT_EQ(map_update(outer, key7(1), u32_bytes(u32(other_size))), -EINVAL);
        EXPECT_EQ(map_update(outer, key7(1), u32_bytes(u32(other_value))), -EINVAL);
        EXPECT_EQ(map_update(outer, key7(1), u32_bytes(u32(a_hash))), -EINVAL);
        EXPECT_EQ(map_update(outer, key7(1), u32_bytes(u32(outer))), -EINVAL);
        EXPECT_EQ(map_update(outer, key7(1), u32_bytes(1000)), -EBADF);
        // The inner map matches the template, so this refusal and the next come from the absent
        // key and from the flags. The count of a must still be at its baseline afterwards.
        EXPECT_EQ(map_update(outer, key7(1), u32_bytes(u32(a)), orvek::BPF_EXIST), -ENOENT);
        EXPECT_EQ(map_update(outer, key7(1), u32_bytes(u32(a)), 4), -EINVAL) << "bad flags";
        EXPECT_EQ(map_refs(a), ra) << "a refused update keeps no reference";

        ASSERT_EQ(map_update(outer, key7(1), u32_bytes(u32(a))), 0);
        ASSERT_EQ(map_update(outer, key7(2), u32_bytes(u32(b)), orvek::BPF_NOEXIST), 0);
        EXPECT_EQ(map_refs(a), ra + 1);
        EXPECT_EQ(map_refs(b), rb + 1);
        EXPECT_EQ(map_update(outer, key7(2), u32_bytes(u32(c)), orvek::BPF_NOEXIST), -EEXIST);
        EXPECT_EQ(map_update(outer, key7(3), u32_bytes(u32(c))), -E2BIG) << "full";
        EXPECT_EQ(map_refs(c), rc);

        // The system call reads the inner map's id, a program the map.
        bytes v(4);
        ASSERT_EQ(map_lookup(outer, key7(1), v), 0);
        u32 id;
        std::memcpy(&id, v.data(), 4);
        EXPECT_EQ(id, ma->id);
        EXPECT_EQ(map_lookup(outer, key7(3), v), -ENOENT);
        bytes k1 = key7(1), k3 = key7(3);
        // The operation is called directly here, without the system call around it, so the test
        // has to take the RCU read lock itself.
        orvek::rcu_read_lock();
        EXPECT_EQ(m->ops->map_lookup_elem(m, k1.data()), ma);
        EXPECT_EQ(m->ops->map_lookup_elem(m, k3.data()), nullptr);
        orvek::rcu_read_unlock();

        // Replacing while full takes no new element; the old map's
        // reference goes after a grace period.
        ASSERT_EQ(map_update(outer, key7(1), u32_bytes(u32(c)), orvek::BPF_EXIST), 0);
        // The barrier comes before the queued work, since a callback may queue the release of the
        // old element; the count of a is checked only after both.
        orvek::rcu_barrier();
        wq_boot::run_queued_work();
        EXPECT_EQ(map_refs(a), ra);
        EXPECT_EQ(map_refs(c), rc + 1);
        orvek::rcu_read_lock();
        EXPECT_EQ(m->ops->map_lookup_elem(m, k1.data()), mc);
        orvek::rcu_read_unlock();

        // The walk gives both keys once.
        std::set<bytes> keys;
        bytes next(7);
        long r = map_next_key(outer, nullptr, next);
        // A hash table promises no order, so the walk is compared as a set, and a failed insert
        // exposes a key given twice.
        while (r == 0) {
            EXPECT_TRUE(keys.insert(next).second);
            bytes cur = next;
            r = map_next_key(outer, &cur, next);
        }
        EXPECT_EQ(r, -ENOENT);
        EXPECT_EQ(keys, (std::set<bytes>{key7(1), key7(2)}));

        // Delete lets the inner map go; freeing the outer map lets the rest go.
        EXPECT_EQ(map_delete(outer, key7(2)), 0);
        EXPECT_EQ(map_delete(outer, key7(2)), -ENOENT);
        orvek::rcu_barrier();
        wq_boot::run_queued_work();
        EXPECT_EQ(map_refs(b), rb);
        close_fd(outer);
        for (int i = 0; i < 2; i++) {
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
        EXPECT_EQ(map_refs(c), rc) << (prealloc ? "preallocated" : "not preallocated");
        (void)mb;
    }
}

}  // namespace
}  // namespace bpf_fd_arrays_tests
