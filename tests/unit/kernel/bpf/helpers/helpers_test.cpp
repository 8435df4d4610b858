// The generic helper set: the three privilege tiers, the prototype records
// the checker reads, and the helper bodies called as a program calls them
// (five 64-bit arguments, pointers in the low word).
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include <orvek/bpf_abi.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_protos.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/timekeeping.h>

#include "support/as_caller.h"

using namespace orvek;
using test_support::as_caller;
using test_support::CAP;

namespace {

// Zero-extends the address, so a helper's 64-bit result can be compared with it as a whole,
// including the upper half.
u64 arg(const void* p) { return u64(orvek::uintptr_t(p)); }

// ---- Tiers ------------------------------------------------------------------------------------------

enum class answer { none, record, empty_record };

struct tier_case {
    u32 id;
    const bpf_func_proto* record;  // expected record when answered
    // One expected answer for each kind of caller, picked through a member pointer in the test
    // below.
    answer plain, bpf_only, perfmon_only, bpf_perfmon, sys_admin;
};

// In the table its address is a marker: expect_answer compares a found record with its contents,
// not with its address.
const bpf_func_proto absent = {};  // marks "an empty record" below

// Four ids are open to everyone, three need CAP_BPF, and bpf_snprintf and the empty records need
// CAP_BPF and CAP_PERFMON together. CAP_PERFMON alone gives no more than no capability, and
// CAP_SYS_ADMIN answers like the pair. An id without an entry, such as 1000, gets null. The plain
// processor id is answered with the raw variant's record.
const tier_case tier_cases[] = {
    {BPF_FUNC_map_lookup_elem, &bpf_map_lookup_elem_proto, answer::record, answer::record, answer::record,
     answer::record, answer::record},
    {BPF_FUNC_get_smp_processor_id, &bpf_get_raw_smp_processor_id_proto, answer::record, answer::record,
     answer::record, answer::record, answer::record},
    {BPF_FUNC_ringbuf_output, &bpf_ringbuf_output_proto, answer::record, answer::record, answer::record,
     answer::record, answer::record},
    {BPF_FUNC_strtoul, &bpf_strtoul_proto, answer::record, answer::record, answer::record, answer::record,
     answer::record},
    {BPF_FUNC_spin_lock, &bpf_spin_lock_proto, answer::none, answer::record, answer::none, answer::record,
     answer::record},
    {BPF_FUNC_kptr_xchg, &bpf_kptr_xchg_proto, answer::none, answer::record, answer::none, answer::record,
     answer::record},
    {BPF_FUNC_dynptr_data, &bpf_dynptr_data_proto, answer::none, answer::record, answer::none, answer::record,
     answer::record},
    {BPF_FUNC_snprintf, &bpf_snprintf_proto, answer::none, answer::none, answer::none, answer::record,
     answer::record},
    {BPF_FUNC_trace_printk, nullptr, answer::none, answer::none, answer::none, answer::none, answer::none},
    {BPF_FUNC_trace_vprintk, nullptr, answer::none, answer::none, answer::none, answer::none, answer::none},
    {BPF_FUNC_get_current_task, &absent, answer::none, answer::none, answer::none, answer::empty_record,
     answer::empty_record},
    {BPF_FUNC_probe_read_kernel_str, &absent, answer::none, answer::none, answer::none, answer::empty_record,
     answer::empty_record},
    {BPF_FUNC_task_pt_regs, &absent, answer::none, answer::none, answer::none, answer::empty_record,
     answer::empty_record},
    // Offered by other program types' tables only.
    {BPF_FUNC_get_current_pid_tgid, nullptr, answer::none, answer::none, answer::none, answer::none,
     answer::none},
    {BPF_FUNC_ktime_get_coarse_ns, nullptr, answer::none, answer::none, answer::none, answer::none,
     answer::none},
    {1000, nullptr, answer::none, answer::none, answer::none, answer::none, answer::none},
};

// The lookup depends on the credentials in force at the time of the call, so the caller must have
// put them in place first.
void expect_answer(const tier_case& c, answer a, const char* who)
{
    const bpf_func_proto* p = bpf_base_func_proto(c.id);
    switch (a) {
    case answer::none:
        EXPECT_EQ(p, nullptr) << "id " << c.id << " for " << who;
        break;
    case answer::record:
        EXPECT_EQ(p, c.record) << "id " << c.id << " for " << who;
        break;
    case answer::empty_record:
        // Has to be an ASSERT: the next lines read through the pointer. It leaves this function
        // only, and the caller goes on with the next row.
        ASSERT_NE(p, nullptr) << "id " << c.id << " for " << who;
        EXPECT_EQ(p->func, nullptr);
        EXPECT_EQ(std::memcmp(p, &absent, sizeof(absent)), 0) << "id " << c.id << " for " << who;
        break;
    }
}

TEST(BaseFuncProto, TiersFollowTheCallersCapabilities)
{
    struct caller {
        const char* name;
        u64 caps;
        // Points to a column of tier_case, so the loop reads the right expectation with
        // c.*who.column: for CAP_BPF alone that is c.bpf_only.
        answer tier_case::*column;
    };
    const caller callers[] = {
        {"no capability", 0, &tier_case::plain},
        {"CAP_BPF", CAP(CAP_BPF), &tier_case::bpf_only},
        {"CAP_PERFMON", CAP(CAP_PERFMON), &tier_case::perfmon_only},
        {"CAP_BPF+CAP_PERFMON", CAP(CAP_BPF) | CAP(CAP_PERFMON), &tier_case::bpf_perfmon},
        {"CAP_SYS_ADMIN", CAP(CAP_SYS_ADMIN), &tier_case::sys_admin},
    };
    for (const caller& who : callers) {
        // Stays in scope while the whole table is checked for this caller, and a new one is made
        // for the next.
        as_caller as(1000, 1000, who.caps);
        for (const tier_case& c : tier_cases)
            expect_answer(c, c.*who.column, who.name);
    }
}

// ---- Prototype records ------------------------------------------------------------------------------

struct proto_case {
    const char* name;
    const bpf_func_proto* p;
    bpf_helper_fn func;
    bool pkt_access;
    u32 ret;
    // Rows that list fewer than five kinds leave the rest zero, so the test also checks that
    // unused arguments have kind zero in the record.
    u32 args[5];
};

// The kinds tell the checker the direction of a buffer. Push takes a map value as input, whereas
// pop and peek mark it KIND_UNINIT | KIND_WRITE because the helper fills it. The tail call has a
// null function: its record describes the arguments, but there is no body to call.
const proto_case proto_cases[] = {
    {"map_lookup_elem", &bpf_map_lookup_elem_proto, bpf_map_lookup_elem, true, RETK_MAP_VALUE | KIND_MAYBE_NULL,
     {ARGK_MAP, ARGK_MAP_KEY}},
    {"map_update_elem", &bpf_map_update_elem_proto, bpf_map_update_elem, true, RETK_INTEGER,
     {ARGK_MAP, ARGK_MAP_KEY, ARGK_MAP_VALUE, ARGK_ANY}},
    {"map_delete_elem", &bpf_map_delete_elem_proto, bpf_map_delete_elem, true, RETK_INTEGER,
     {ARGK_MAP, ARGK_MAP_KEY}},
    {"map_push_elem", &bpf_map_push_elem_proto, bpf_map_push_elem, true, RETK_INTEGER,
     {ARGK_MAP, ARGK_MAP_VALUE, ARGK_ANY}},
    {"map_pop_elem", &bpf_map_pop_elem_proto, bpf_map_pop_elem, false, RETK_INTEGER,
     {ARGK_MAP, ARGK_MAP_VALUE | KIND_UNINIT | KIND_WRITE}},
    {"map_peek_elem", &bpf_map_peek_elem_proto, bpf_map_peek_elem, false, RETK_INTEGER,
     {ARGK_MAP, ARGK_MAP_VALUE | KIND_UNINIT | KIND_WRITE}},
    {"map_lookup_percpu_elem", &bpf_map_lookup_percpu_elem_proto, bpf_map_lookup_percpu_elem, true,
     RETK_MAP_VALUE | KIND_MAYBE_NULL, {ARGK_MAP, ARGK_MAP_KEY, ARGK_ANY}},
    {"get_prandom_u32", &bpf_get_prandom_u32_proto, bpf_user_rnd_u32, false, RETK_INTEGER, {}},
    {"raw_smp_processor_id", &bpf_get_raw_smp_processor_id_proto, bpf_get_raw_cpu_id, false, RETK_INTEGER, {}},
    {"tail_call", &bpf_tail_call_proto, nullptr, false, RETK_VOID, {ARGK_CTX, ARGK_MAP, ARGK_ANY}},
    {"strtol", &bpf_strtol_proto, bpf_strtol, false, RETK_INTEGER,
     {ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE, ARGK_ANY,
      ARGK_MEM | KIND_UNINIT | KIND_FIXED_SIZE | KIND_ALIGNED | KIND_WRITE}},
    {"strncmp", &bpf_strncmp_proto, bpf_strncmp, false, RETK_INTEGER,
     {ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE, ARGK_CONST_STR}},
    {"per_cpu_ptr", &bpf_per_cpu_ptr_proto, bpf_per_cpu_ptr, false,
     RETK_MEM_OR_BTF_OBJ | KIND_MAYBE_NULL | KIND_RDONLY, {ARGK_PERCPU_OBJ, ARGK_ANY}},
    {"this_cpu_ptr", &bpf_this_cpu_ptr_proto, bpf_this_cpu_ptr, false, RETK_MEM_OR_BTF_OBJ | KIND_RDONLY,
     {ARGK_PERCPU_OBJ}},
    {"kptr_xchg", &bpf_kptr_xchg_proto, bpf_kptr_xchg, false, RETK_BTF_OBJ | KIND_MAYBE_NULL,
     {ARGK_KPTR, ARGK_BTF_OBJ | KIND_MAYBE_NULL | KIND_RELEASE}},
    {"snprintf", &bpf_snprintf_proto, bpf_snprintf, false, RETK_INTEGER,
     {ARGK_MEM | KIND_MAYBE_NULL, ARGK_MEM_SIZE_OR_ZERO, ARGK_CONST_STR, ARGK_MEM | KIND_MAYBE_NULL | KIND_RDONLY,
      ARGK_MEM_SIZE_OR_ZERO}},
    {"event_output_data", &bpf_event_output_data_proto, bpf_event_output_data, false, RETK_INTEGER,
     {ARGK_CTX, ARGK_MAP, ARGK_ANY, ARGK_MEM | KIND_RDONLY, ARGK_MEM_SIZE_OR_ZERO}},
};

// Prints the short name in failure messages instead of the bytes of the row.
void PrintTo(const proto_case& c, std::ostream* os) { *os << c.name; }

class ProtoRecord : public testing::TestWithParam<proto_case> {};

TEST_P(ProtoRecord, KindsAndFunction)
{
    // Taken by reference from the parameter store; the row itself points to the live prototype, so
    // the checks read the record the checker reads.
    const proto_case& c = GetParam();
    EXPECT_EQ(c.p->func, c.func);
    EXPECT_EQ(c.p->pkt_access, c.pkt_access);
    // The table has no column for this field or for allowed below, because the same value is
    // expected of all listed helpers: none may sleep, and none has a further condition attached.
    EXPECT_FALSE(c.p->might_sleep);
    EXPECT_EQ(c.p->ret_type, c.ret);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(c.p->arg_type[i], c.args[i]) << "argument " << i + 1;
    EXPECT_EQ(c.p->allowed, nullptr);
}

// The function turns the row's name into the test's name. GoogleTest accepts letters, digits and
// underscores there and needs the names to be unique, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Generic, ProtoRecord, testing::ValuesIn(proto_cases),
                         [](const testing::TestParamInfo<proto_case>& i) { return std::string(i.param.name); });

TEST(ProtoRecord, TypeWords)
{
    // The fixed 8-byte result of the conversions.
    EXPECT_EQ(bpf_strtol_proto.arg_size[3], 8u);
    EXPECT_EQ(bpf_strtoul_proto.arg_size[3], 8u);
    // The exchange takes its types from the field record.
    EXPECT_EQ(bpf_kptr_xchg_proto.arg_btf_id[0], nullptr);
    // The second argument and the return value share one placeholder, while the first argument has
    // no type at all.
    EXPECT_EQ(bpf_kptr_xchg_proto.arg_btf_id[1], BPF_PTR_POISON);
    EXPECT_EQ(bpf_kptr_xchg_proto.ret_btf_id, BPF_PTR_POISON);
}

// ---- Map helpers ------------------------------------------------------------------------------------

struct op_log {
    // What the last fake operation received, plus a running count of calls.
    bpf_map* map;
    void* key;
    void* value;
    u64 flags;
    u32 cpu;
    int calls;
};
// The fakes assign the whole record at once, so fields that an operation does not take become zero
// and a value from an earlier call can't satisfy a later check. Only calls carries over, increased
// by one.
op_log log_;
// Serves as a recognisable address; its contents are not used.
char lookup_target[8];

// Gives a fixed non-null address for a non-null key, so the test can tell that the helper returned
// this pointer unchanged.
void* fake_lookup(bpf_map* m, void* key)
{
    log_ = {m, key, nullptr, 0, 0, log_.calls + 1};
    return key ? lookup_target : nullptr;
}
long fake_update(bpf_map* m, void* key, void* value, u64 flags)
{
    log_ = {m, key, value, flags, 0, log_.calls + 1};
    // The fakes return different codes, so a helper wired to the wrong operation is noticed by its
    // result, and the negative ones also test sign extension.
    return -EEXIST;
}
long fake_delete(bpf_map* m, void* key)
{
    log_ = {m, key, nullptr, 0, 0, log_.calls + 1};
    return -ENOENT;
}
long fake_push(bpf_map* m, void* value, u64 flags)
{
    log_ = {m, nullptr, value, flags, 0, log_.calls + 1};
    return -E2BIG;
}
long fake_pop(bpf_map* m, void* value)
{
    log_ = {m, nullptr, value, 0, 0, log_.calls + 1};
    return 0;
}
long fake_peek(bpf_map* m, void* value)
{
    log_ = {m, nullptr, value, 0, 0, log_.calls + 1};
    return -ENOENT;
}
void* fake_lookup_percpu(bpf_map* m, void* key, u32 cpu)
{
    log_ = {m, key, nullptr, 0, cpu, log_.calls + 1};
    // Depends on the CPU, so the result shows which number arrived as well as the log does.
    return cpu ? nullptr : lookup_target;
}

// Starts from an all-null table and fills in the seven operations under test. Assigning by name
// keeps this independent of the order of the members in bpf_map_ops.
const bpf_map_ops fake_ops = [] {
    bpf_map_ops o{};
    o.map_lookup_elem = fake_lookup;
    o.map_update_elem = fake_update;
    o.map_delete_elem = fake_delete;
    o.map_push_elem = fake_push;
    o.map_pop_elem = fake_pop;
    o.map_peek_elem = fake_peek;
    o.map_lookup_percpu_elem = fake_lookup_percpu;
    return o;
}();

TEST(MapHelpers, PassArgumentsOnAndResultsBack)
{
    static bpf_map map;
    // The operations table is the one member set; the static map is zero otherwise.
    map.ops = &fake_ops;
    // Left uninitialised on purpose of use: the fakes record the addresses and don't read the
    // bytes.
    char key[4], value[8];
    // Resets the count, so the total at the end covers this test alone.
    log_ = {};

    EXPECT_EQ(bpf_map_lookup_elem(arg(&map), arg(key), 0, 0, 0), arg(lookup_target));
    EXPECT_EQ(log_.map, &map);
    EXPECT_EQ(log_.key, key);

    // The full 64-bit flags reach the operation; the error is sign-extended.
    EXPECT_EQ(bpf_map_update_elem(arg(&map), arg(key), arg(value), 0x100000004ull, 0), u64(s64(-EEXIST)));
    EXPECT_EQ(log_.value, value);
    // Cut to 32 bits the flags would arrive as 4.
    EXPECT_EQ(log_.flags, 0x100000004ull);

    EXPECT_EQ(bpf_map_delete_elem(arg(&map), arg(key), 0, 0, 0), u64(s64(-ENOENT)));
    EXPECT_EQ(bpf_map_push_elem(arg(&map), arg(value), 2, 0, 0), u64(s64(-E2BIG)));
    EXPECT_EQ(log_.flags, 2u);
    EXPECT_EQ(bpf_map_pop_elem(arg(&map), arg(value), 0, 0, 0), 0u);
    EXPECT_EQ(bpf_map_peek_elem(arg(&map), arg(value), 0, 0, 0), u64(s64(-ENOENT)));
    // The log was replaced by the peek call, so this is the buffer that peek received, not the one
    // from pop.
    EXPECT_EQ(log_.value, value);

    // Only the low word of the CPU number is passed.
    EXPECT_EQ(bpf_map_lookup_percpu_elem(arg(&map), arg(key), 0x700000000ull, 0, 0), arg(lookup_target));
    // The value 0x700000000 has a zero low word, so it counts as CPU 0 and the lookup succeeds.
    EXPECT_EQ(log_.cpu, 0u);
    EXPECT_EQ(bpf_map_lookup_percpu_elem(arg(&map), arg(key), 1, 0, 0), 0u);
    EXPECT_EQ(log_.cpu, 1u);
    // One operation for each of the eight helper calls above: none was skipped or run twice.
    EXPECT_EQ(log_.calls, 8);
}

// ---- Strings, per-CPU pointers, kernel pointers -----------------------------------------------------

TEST(Strncmp, SignAndStops)
{
    struct c {
        // A std::string, so that the data can contain a zero byte; its length is set apart from
        // the size passed to the helper.
        std::string s1;
        u32 size;
        const char* s2;
        int sign;
    };
    // In the "ab\0X" row both strings end at index 2, so the X behind the zero has no effect. "ab"
    // against "abc" over 3 compares the zero with c and gives a negative result. The 0xff row
    // expects a positive one, which needs bytes compared as unsigned: 255 is above the letter a. A
    // size of zero compares nothing and gives equality.
    const c cases[] = {
        {"abc", 3, "abc", 0},       {"abd", 3, "abc", 1},         {"abb", 3, "abc", -1},
        {"abX", 2, "abc", 0},       {std::string("ab\0X", 4), 4, "ab", 0},
        {"ab", 3, "abc", -1},       {"\xff", 1, "a", 1},           {"", 0, "zzz", 0},
        {"abcd", 4, "abc", 1},
    };
    for (const c& x : cases) {
        s64 r = s64(bpf_strncmp(arg(x.s1.data()), x.size, arg(x.s2), 0, 0));
        // Reduces the result to -1, 0 or 1, because the sign matters and the size of the
        // difference does not.
        EXPECT_EQ((r > 0) - (r < 0), x.sign) << x.s1 << " vs " << x.s2 << " over " << x.size;
    }
}

TEST(PerCpu, OnlyCpuZeroByTheLowWord)
{
    static int var;
    EXPECT_EQ(bpf_per_cpu_ptr(arg(&var), 0, 0, 0, 0), arg(&var));
    EXPECT_EQ(bpf_per_cpu_ptr(arg(&var), 1, 0, 0, 0), 0u);
    // Bit 32 alone is set, so the low word is 0 and names the valid CPU.
    EXPECT_EQ(bpf_per_cpu_ptr(arg(&var), 0x100000000ull, 0, 0, 0), arg(&var));
    // The low word is the largest 32-bit number, far outside the range, and the answer is null.
    EXPECT_EQ(bpf_per_cpu_ptr(arg(&var), 0xffffffffull, 0, 0, 0), 0u);
    EXPECT_EQ(bpf_this_cpu_ptr(arg(&var), 0, 0, 0, 0), arg(&var));
}

TEST(KptrXchg, SwapsTheLowWordOfTheField)
{
    static int a, b;
    // The field is the second half of the array, so the first half can show a write that lands in
    // front of it. The alignment makes the field a properly aligned 8-byte slot.
    alignas(8) unsigned char value[16] = {};
    void* field = value + 8;
    // The pointer as a 64-bit load of the field sees it.
    auto as_u64 = [&] {
        // Reads all eight bytes: the swap may touch the low word alone, but the upper half must
        // stay zero for a program's 64-bit load to yield the pointer.
        u64 v;
        std::memcpy(&v, field, 8);
        return v;
    };
    // The field starts empty, so the first swap returns null. Each later call returns what the
    // previous one stored.
    EXPECT_EQ(bpf_kptr_xchg(arg(field), arg(&a), 0, 0, 0), 0u);
    EXPECT_EQ(as_u64(), arg(&a));
    EXPECT_EQ(bpf_kptr_xchg(arg(field), arg(&b), 0, 0, 0), arg(&a));
    EXPECT_EQ(as_u64(), arg(&b));
    // Swapping in null takes the pointer out and leaves the field empty.
    EXPECT_EQ(bpf_kptr_xchg(arg(field), 0, 0, 0, 0), arg(&b));
    EXPECT_EQ(as_u64(), 0u);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(value[i], 0) << "byte " << i << " outside the field";
}

// ---- Current task, clocks, event output ------------------------------------------------------------

TEST(CurrentTask, PidTgidAndUidGid)
{
    task_struct* t = current;
    ASSERT_NE(t, nullptr);
    // The thread group id is in the upper half and the thread's own id in the lower. The u32 casts
    // keep a signed id from spreading its sign bit into the other half.
    EXPECT_EQ(bpf_get_current_pid_tgid(0, 0, 0, 0, 0), u64(u32(t->tgid)) << 32 | u32(t->pid));

    // The ids are changed on a new copy before it is installed, so the original credentials are
    // not modified. The steps must then be undone in reverse: revert first, and only then drop the
    // copy, which is in use until that point.
    cred* c = prepare_creds();
    c->uid = 1234;
    c->gid = 5678;
    const cred* old = override_creds(c);
    // Group id in the upper half, user id in the lower.
    EXPECT_EQ(bpf_get_current_uid_gid(0, 0, 0, 0, 0), u64(5678) << 32 | 1234);
    revert_creds(old);
    put_cred(c);
}

TEST(CurrentTask, NoTaskIsInvalid)
{
    task_struct* t = current;
    // The results are collected while there is no current task and checked after it has been put
    // back, so the assertions don't run without one.
    set_current(nullptr);
    u64 pid_tgid = bpf_get_current_pid_tgid(0, 0, 0, 0, 0);
    u64 uid_gid = bpf_get_current_uid_gid(0, 0, 0, 0, 0);
    set_current(t);
    EXPECT_EQ(pid_tgid, u64(s64(-EINVAL)));
    EXPECT_EQ(uid_gid, u64(s64(-EINVAL)));
}

TEST(Clocks, ReadTheirClocks)
{
    // Reading the reference clock before and after brackets the helper's value without assuming
    // how long the call takes.
    u64 before = ktime_get_mono_fast_ns();
    u64 mono = bpf_ktime_get_ns(0, 0, 0, 0, 0);
    u64 after = ktime_get_mono_fast_ns();
    EXPECT_LE(before, mono);
    EXPECT_LE(mono, after);

    u64 boot = bpf_ktime_get_boot_ns(0, 0, 0, 0, 0);
    // The boot clock also counts time spent suspended, so it can't be behind the monotonic value
    // read earlier.
    EXPECT_GE(boot, mono);
    u64 tai_before = ktime_get_tai_fast_ns();
    u64 tai = bpf_ktime_get_tai_ns(0, 0, 0, 0, 0);
    EXPECT_LE(tai_before, tai);
    EXPECT_LE(tai, ktime_get_tai_fast_ns());

    timespec64 ts;
    ktime_get_coarse_ts64(&ts);
    u64 coarse = bpf_ktime_get_coarse_ns(0, 0, 0, 0, 0);
    // The coarse clock advances with the tick and lags the precise one. An earlier coarse reading
    // is therefore the lower bound, and a later precise reading the upper.
    EXPECT_GE(coarse, u64(ts.tv_sec) * 1000000000ull + u64(ts.tv_nsec));
    EXPECT_LE(coarse, ktime_get_mono_fast_ns());

    u64 j = get_jiffies_64();
    u64 bj = bpf_jiffies64(0, 0, 0, 0, 0);
    EXPECT_GE(bj, j);
    EXPECT_LE(bj, get_jiffies_64());
    // There is one CPU and one node, so both numbers are zero.
    EXPECT_EQ(bpf_get_smp_processor_id(0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(bpf_get_numa_node_id(0, 0, 0, 0, 0), 0u);
}

TEST(EventOutput, HighFlagsInvalidElseNotSupported)
{
    char data[4] = {};
    // Bit 32 is outside the accepted flags, and this is reported before the missing support is.
    EXPECT_EQ(bpf_event_output_data(0, 0, 0x100000000ull, arg(data), 4), u64(s64(-EINVAL)));
    // All 32 low bits set pass the flag check, so the call gets as far as the answer that output
    // is not supported.
    EXPECT_EQ(bpf_event_output_data(0, 0, 0xffffffffull, arg(data), 4), u64(s64(-ENOTSUPP)));
    // Empty data gives the same answer; it is not treated as an invalid argument.
    EXPECT_EQ(bpf_event_output_data(0, 0, 0, arg(data), 0), u64(s64(-ENOTSUPP)));
}

}  // namespace
