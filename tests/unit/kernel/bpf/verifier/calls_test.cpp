// Whole walks over programs that call helpers and subprograms: sockets
// acquired and released (or leaked, or released twice), nested frames up to
// the limit, a stack pointer returned to the caller, references handed back
// by a callee, and bpf_loop callbacks with their return range and leaks.
#include <gtest/gtest.h>

#include <orvek/sched.h>
#include <orvek/slab.h>

#include "btf_tables.h"
#include "pass_env.h"
#include "verifier_internal.h"

namespace calls_test {

namespace {

using namespace pass_test;

const bpf_func_proto sk_lookup_proto = {.ret_type = RET_PTR_TO_SOCKET, .arg_type = {ARG_PTR_TO_CTX}};
const bpf_func_proto skc_lookup_proto = {.ret_type = RET_PTR_TO_SOCKET};
const bpf_func_proto sk_release_proto = {.ret_type = RET_INTEGER,
                                         .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON | OBJ_RELEASE}};
const bpf_func_proto loop_proto = {
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_SCALAR, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | PTR_MAYBE_NULL, ARG_ANYTHING}};

const bpf_func_proto random_proto = {.ret_type = RET_INTEGER};
const bpf_func_proto for_each_proto = {
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_CONST_MAP_PTR, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | PTR_MAYBE_NULL, ARG_ANYTHING}};
const bpf_func_proto timer_callback_proto = {.ret_type = RET_INTEGER, .arg_type = {ARG_PTR_TO_TIMER, ARG_PTR_TO_FUNC}};

// When set, the lookup of bpf_get_prandom_u32 counts down and makes a
// signal pending for the loading task at zero, in the middle of a walk.
int signal_at_lookup = -1;

const bpf_func_proto* test_func_proto(u32 id, const bpf_prog*)
{
    switch (id) {
    case BPF_FUNC_get_prandom_u32:
        if (signal_at_lookup > 0 && --signal_at_lookup == 0)
            fetch_or(&current->ti.flags, TIF_SIGPENDING);
        return &random_proto;
    case BPF_FUNC_for_each_map_elem:
        return &for_each_proto;
    case BPF_FUNC_timer_set_callback:
        return &timer_callback_proto;
    case BPF_FUNC_sk_lookup_tcp:
        return &sk_lookup_proto;
    case BPF_FUNC_skc_lookup_tcp:
        return &skc_lookup_proto;
    case BPF_FUNC_sk_release:
        return &sk_release_proto;
    case BPF_FUNC_loop:
        return &loop_proto;
    default:
        return nullptr;
    }
}
const bpf_verifier_ops call_ops = {.get_func_proto = test_func_proto};

std::string log_tail()
{
    const std::string& l = verifier_log();
    return l.size() > 400 ? l.substr(l.size() - 400) : l;
}

struct call_env : pass_env {
    std::vector<bpf_func_info> info;
    std::vector<bpf_func_info_aux> info_aux;
    btf_table bt;
    call_env(std::vector<bpf_insn> p, bool capable = true) : pass_env(std::move(p), capable)
    {
        // Every function is "int f(void)" to its BTF.
        unsigned i32 = bt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
        unsigned proto = bt.add(BTF_KIND_FUNC_PROTO, "", 0, i32);
        unsigned func = bt.add(BTF_KIND_FUNC, "f", 0, proto);
        aux.btf = bt.done();
        env.prog->type = BPF_PROG_TYPE_SCHED_CLS;
        env.bypass_spec_v1 = env.bypass_spec_v4 = capable;
        env.allow_uninit_stack = capable;
        env.ops = &call_ops;
        env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
        // Every function static, as function-address loads need.
        info.resize(16);
        info_aux.resize(16);
        for (auto& fi : info)
            fi.type_id = func;
        aux.func_info = info.data();
        aux.func_info_aux = info_aux.data();
    }
    ~call_env()
    {
        aux.func_info = nullptr;
        aux.func_info_aux = nullptr;
        aux.btf = nullptr;
        kfree(env.explored_states);
    }
    int run()
    {
        int err = cfg();
        if (err)
            return err;
        verifier_log().clear();
        return do_check_main(&env);
    }
};

bpf_insn and64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_AND | BPF_K, dst, 0, 0, imm); }
void ld_func(std::vector<bpf_insn>& p, u8 dst, int target)
{
    int at = int(p.size());
    ld_imm64(p, dst, BPF_PSEUDO_FUNC, target - at - 1);
}

// A chain of n nested calls: frames n + 1 deep.
std::vector<bpf_insn> nested_calls(int n)
{
    std::vector<bpf_insn> p;
    for (int i = 0; i < n; i++) {
        p.push_back(call_sub(2));
        p.push_back(mov64(0, 0));
        p.push_back(exit_insn());
    }
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    return p;
}

// bpf_loop(2, callback, NULL, 0) with the callback's body.
std::vector<bpf_insn> loop_with(const std::vector<bpf_insn>& body)
{
    std::vector<bpf_insn> p = {mov64(1, 2)};
    ld_func(p, 2, 7);
    p.push_back(mov64(3, 0));
    p.push_back(mov64(4, 0));
    p.push_back(call_helper(BPF_FUNC_loop));
    p.push_back(exit_insn());
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

TEST(Calls, Refusals)
{
    struct row {
        const char* name;
        std::vector<bpf_insn> prog;
        bool capable;
        int err;
        const char* log;
    };
    const row rows[] = {
        {"a socket never released",
         {call_helper(BPF_FUNC_sk_lookup_tcp), mov64(0, 0), exit_insn()},
         true,
         -EINVAL,
         "Unreleased reference id=1 alloc_insn=0\n"},
        {"a socket released twice (no leak rights)",
         {call_helper(BPF_FUNC_sk_lookup_tcp), mov64_reg(6, 0), mov64_reg(1, 6), call_helper(BPF_FUNC_sk_release),
          mov64_reg(1, 6), call_helper(BPF_FUNC_sk_release), mov64(0, 0), exit_insn()},
         false,
         -EACCES,
         "R6 !read_ok"},
        {"a socket released twice (leak rights)",
         {call_helper(BPF_FUNC_sk_lookup_tcp), mov64_reg(6, 0), mov64_reg(1, 6), call_helper(BPF_FUNC_sk_release),
          mov64_reg(1, 6), call_helper(BPF_FUNC_sk_release), mov64(0, 0), exit_insn()},
         true,
         -EACCES,
         "R1 type=scalar expected=sock_common, sock, tcp_sock, xdp_sock, ptr_, trusted_ptr_\n"},
        {"9 frames", nested_calls(8), true, -E2BIG, "the call stack of 9 frames is too deep\n"},
        {"a stack pointer returned",
         {call_sub(2), mov64(0, 0), exit_insn(), mov64_reg(0, 10), exit_insn()},
         true,
         -EINVAL,
         "cannot return stack pointer to the caller\n"},
        {"a callee's R0 never written", {call_sub(1), exit_insn(), exit_insn()}, true, -EACCES, "R0 !read_ok"},
        {"a bpf_loop callback returning 2",
         loop_with({mov64(0, 2), exit_insn()}),
         true,
         -EINVAL,
         "At callback return the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)\n"},
        {"a bpf_loop callback returning a stack pointer",
         loop_with({mov64_reg(0, 10), exit_insn()}),
         true,
         -EINVAL,
         "cannot return stack pointer to the caller\n"},
        {"a reference leaked by a bpf_loop callback",
         loop_with({call_helper(BPF_FUNC_skc_lookup_tcp), mov64(0, 0), exit_insn()}),
         true,
         -EINVAL,
         "Unreleased reference id="},
        {"subprogram calls without CAP_BPF", nested_calls(1), false, -EPERM,
         "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n"},
    };
    for (const row& r : rows) {
        call_env t(r.prog, r.capable);
        EXPECT_EQ(t.run(), r.err) << r.name << "\n" << log_tail();
        EXPECT_NE(verifier_log().find(r.log), std::string::npos) << r.name << "\n" << log_tail();
    }
}

TEST(Calls, Accepted)
{
    struct row {
        const char* name;
        std::vector<bpf_insn> prog;
    };
    const row rows[] = {
        {"a socket acquired and released",
         {call_helper(BPF_FUNC_sk_lookup_tcp), mov64_reg(1, 0), call_helper(BPF_FUNC_sk_release), mov64(0, 0),
          exit_insn()}},
        {"8 frames", nested_calls(7)},
        {"a reference acquired by a callee and released by its caller",
         {call_sub(4), mov64_reg(1, 0), call_helper(BPF_FUNC_sk_release), mov64(0, 0), exit_insn(),
          call_helper(BPF_FUNC_sk_lookup_tcp), exit_insn()}},
        {"a callee's result returned by the caller", {call_sub(1), exit_insn(), mov64(0, 5), exit_insn()}},
        {"a bpf_loop callback returning 0", loop_with({mov64(0, 0), exit_insn()})},
        {"a bpf_loop callback returning its index's low bit", loop_with({mov64_reg(0, 1), and64(0, 1), exit_insn()})},
    };
    for (const row& r : rows) {
        call_env t(r.prog);
        EXPECT_EQ(t.run(), 0) << r.name << "\n" << log_tail();
    }
}

TEST(Calls, LoopInliningState)
{
    // Flags 0 and one callback: fit for inlining; R1 was made precise.
    call_env t(loop_with({mov64(0, 0), exit_insn()}));
    ASSERT_EQ(t.run(), 0) << log_tail();
    const bpf_loop_inline_state& s = t.ia(5).loop_inline_state;
    EXPECT_TRUE(s.initialized);
    EXPECT_TRUE(s.fit_for_inline);
    EXPECT_EQ(s.callback_subprogno, 1u);
    // Non-zero flags: not.
    std::vector<bpf_insn> p = loop_with({mov64(0, 0), exit_insn()});
    p[4] = mov64(4, 1);
    call_env u(p);
    ASSERT_EQ(u.run(), 0) << log_tail();
    EXPECT_TRUE(u.ia(5).loop_inline_state.initialized);
    EXPECT_FALSE(u.ia(5).loop_inline_state.fit_for_inline);
}

TEST(Calls, KernelFunctionsNeedKernelBtfAndTheJit)
{
    // Refused when the calls are collected: without the kernel's BTF, then
    // (with one in place) without the JIT asked for, then for a JIT that
    // cannot call kernel functions.
    const bpf_insn kcall = insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 5);
    struct dummy_btf_object {
        long unused;
    } dummy;
    struct row {
        bool kernel_btf, jit;
        const char* log;
    } rows[] = {
        {false, true, "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n"},
        {true, false, "JIT is required for calling kernel function\n"},
        {true, true, "JIT does not support calling kernel function\n"},
    };
    for (const row& r : rows) {
        call_env t({kcall, mov64(0, 0), exit_insn()});
        t.env.prog->jit_requested = r.jit;
        btf* saved = bpf_get_btf_kestrum();
        if (r.kernel_btf)
            bpf_set_btf_kestrum(reinterpret_cast<btf*>(&dummy));
        EXPECT_EQ(add_subprog_and_kfunc(&t.env), -ENOTSUPP) << r.log;
        bpf_set_btf_kestrum(saved);
        EXPECT_EQ(verifier_log(), r.log);
    }
}

long walk_each(bpf_map*, void*, void*, u64) { return 0; }
const bpf_map_ops each_ops = {.map_set_for_each_callback_args = map_set_for_each_callback_args,
                              .map_for_each_callback = walk_each};
const bpf_map_ops no_each_ops = {};
struct dummy_btf_object {
    long unused;
} dummy_btf;

// A map record owned by the test, with a timer when asked.
struct call_map {
    bpf_map* map;
    btf_record* rec = nullptr;
    call_map(const bpf_map_ops* ops, u32 value_size, int timer_off = -1)
    {
        map = static_cast<bpf_map*>(kzalloc(sizeof(bpf_map), GFP_KERNEL));
        map->ops = ops;
        map->map_type = BPF_MAP_TYPE_ARRAY;
        map->key_size = 4;
        map->value_size = value_size;
        map->max_entries = 1;
        if (timer_off >= 0) {
            rec = static_cast<btf_record*>(kzalloc(sizeof(btf_record) + sizeof(btf_field), GFP_KERNEL));
            rec->fields[rec->cnt++] = btf_field{.offset = u32(timer_off), .size = 16, .type = BPF_TIMER, .kptr = {}};
            rec->field_mask = BPF_TIMER;
            rec->spin_lock_off = -EINVAL;
            rec->timer_off = timer_off;
            rec->refcount_off = -EINVAL;
            map->record = rec;
            map->btf = reinterpret_cast<btf*>(&dummy_btf);
        }
    }
    ~call_map()
    {
        kfree(rec);
        kfree(map);
    }
};

bpf_insn ldx64(u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | BPF_DW, dst, src, off); }

// bpf_for_each_map_elem(map, callback, NULL, 0); the callback loads 8
// bytes of the value at off.
std::vector<bpf_insn> for_each_loading(short off)
{
    std::vector<bpf_insn> p;
    ld_imm64(p, 1, BPF_PSEUDO_MAP_FD, 0);
    ld_func(p, 2, 8);
    p.push_back(mov64(3, 0));
    p.push_back(mov64(4, 0));
    p.push_back(call_helper(BPF_FUNC_for_each_map_elem));
    p.push_back(exit_insn());
    p.push_back(ldx64(0, 3, off));
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    return p;
}

void use_map(call_env& t, bpf_map* map, std::initializer_list<u32> at, u32 map_off = 0)
{
    t.env.used_maps[0] = map;
    t.env.used_map_cnt = 1;
    for (u32 i : at) {
        t.ia(i).map_index = 0;
        t.ia(i).map_off = map_off;
    }
}

TEST(Callbacks, MapElements)
{
    call_map each(&each_ops, 16), none(&no_each_ops, 16);
    {
        call_env t(for_each_loading(8));
        use_map(t, each.map, {0});
        EXPECT_EQ(t.run(), 0) << log_tail();
    }
    {
        // The callback's value pointer is the map's: its size holds.
        call_env t(for_each_loading(16));
        use_map(t, each.map, {0});
        EXPECT_EQ(t.run(), -EACCES) << log_tail();
        EXPECT_NE(verifier_log().find("invalid access to map value, value_size=16 off=16 size=8\n"),
                  std::string::npos)
            << log_tail();
    }
    {
        call_env t(for_each_loading(0));
        use_map(t, none.map, {0});
        EXPECT_EQ(t.run(), -ENOTSUPP) << log_tail();
        EXPECT_NE(verifier_log().find("callback function not allowed for map\n"), std::string::npos) << log_tail();
    }
}

TEST(Callbacks, OneCallTwoMaps)
{
    call_map a(&each_ops, 16), b(&each_ops, 16);
    std::vector<bpf_insn> p = {call_helper(BPF_FUNC_get_prandom_u32), jeq(0, 0, 3)};
    ld_imm64(p, 1, BPF_PSEUDO_MAP_FD, 0);
    p.push_back(ja(2));
    ld_imm64(p, 1, BPF_PSEUDO_MAP_FD, 1);
    ld_func(p, 2, 13);
    p.push_back(mov64(3, 0));
    p.push_back(mov64(4, 0));
    p.push_back(call_helper(BPF_FUNC_for_each_map_elem));
    p.push_back(exit_insn());
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    call_env t(p);
    t.env.used_maps[0] = a.map;
    t.env.used_maps[1] = b.map;
    t.env.used_map_cnt = 2;
    t.ia(2).map_index = 0;
    t.ia(5).map_index = 1;
    EXPECT_EQ(t.run(), -EINVAL) << log_tail();
    EXPECT_NE(verifier_log().find("tail_call abusing map_ptr\n"), std::string::npos) << log_tail();
}

TEST(Callbacks, TimerCallbackIsAnEntryOfItsOwn)
{
    // The callback is walked although nothing starts the timer: it sees
    // the timer's map, key and value, and must return 0.
    call_map timed(&no_each_ops, 24, 8);
    auto prog = [](std::vector<bpf_insn> body) {
        std::vector<bpf_insn> p;
        ld_imm64(p, 1, BPF_PSEUDO_MAP_VALUE, 0);
        ld_func(p, 2, 6);
        p.push_back(call_helper(BPF_FUNC_timer_set_callback));
        p.push_back(exit_insn());
        p.insert(p.end(), body.begin(), body.end());
        return p;
    };
    struct row {
        const char* name;
        std::vector<bpf_insn> body;
        int err;
        const char* log;
    } rows[] = {
        {"value read", {ldx64(0, 3, 0), mov64(0, 0), exit_insn()}, 0, ""},
        {"key read past the key", {ldx64(0, 2, 0), mov64(0, 0), exit_insn()}, -EACCES,
         "invalid access to map key, key_size=4 off=0 size=8\n"},
        {"timer read directly", {ldx64(0, 3, 8), mov64(0, 0), exit_insn()}, -EACCES,
         "bpf_timer cannot be accessed directly by load/store\n"},
        {"returning 1", {mov64(0, 1), exit_insn()}, -EINVAL,
         "At async callback the register R0 has value (0x1; 0x0) should have been in (0x0; 0x0)\n"},
    };
    for (const row& r : rows) {
        call_env t(prog(r.body));
        use_map(t, timed.map, {0}, 8);
        EXPECT_EQ(t.run(), r.err) << r.name << "\n" << log_tail();
        EXPECT_NE(verifier_log().find(r.log), std::string::npos) << r.name << "\n" << log_tail();
        EXPECT_TRUE(t.env.subprog_info[1].is_async_cb) << r.name;
    }
    // The timer must be where the pointer points.
    call_env t(prog({mov64(0, 0), exit_insn()}));
    use_map(t, timed.map, {0}, 0);
    EXPECT_EQ(t.run(), -EINVAL) << log_tail();
    EXPECT_NE(verifier_log().find("off 0 doesn't point to 'struct bpf_timer' that is at 8\n"), std::string::npos)
        << log_tail();
}

}  // namespace

namespace {

// A callback that counts its rounds in the caller's stack and stops at
// 100: "c->seen++; return c->seen == 100;" with c at fp-8 of the caller.
// helper is bpf_for_each_map_elem (map in R1, context in R3) or bpf_loop
// (count in R1, context in R3); the callback finds the context in R4 or R2.
std::vector<bpf_insn> counting_callback(int helper, bool compare = true)
{
    bool each = helper == BPF_FUNC_for_each_map_elem;
    std::vector<bpf_insn> p = {insn(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0)};
    if (each)
        ld_imm64(p, 1, BPF_PSEUDO_MAP_FD, 0);
    else
        p.push_back(mov64(1, 1000));
    int cb = int(p.size()) + 2 + 6;
    ld_func(p, 2, cb);
    p.push_back(mov64_reg(3, 10));
    p.push_back(insn(BPF_ALU64 | BPF_ADD | BPF_K, 3, 0, 0, -8));
    p.push_back(mov64(4, 0));
    p.push_back(call_helper(helper));
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    u8 ctx = each ? 4 : 2;
    p.push_back(ldx64(1, ctx, 0));
    p.push_back(insn(BPF_ALU64 | BPF_ADD | BPF_K, 1, 0, 0, 1));
    p.push_back(insn(BPF_STX | BPF_MEM | BPF_DW, ctx, 1, 0));
    p.push_back(mov64(0, 1));
    p.push_back(compare ? jeq(1, 100, 1) : mov64(0, 0));
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    return p;
}

TEST(Callbacks, CounterInTheCallersStack)
{
    // bpf_loop stops unrolling at its count: 1000 rounds, each a
    // checkpoint at the call, then the walk ends.
    {
        call_env t(counting_callback(BPF_FUNC_loop));
        EXPECT_EQ(t.run(), 0) << log_tail();
        EXPECT_LT(t.env.insn_processed, 20000u);
        EXPECT_LT(t.env.total_states, 1100u);
    }
    // bpf_for_each_map_elem has no count: the counter is precise (it
    // decides the branch), so no two rounds are alike and the walk goes on
    // until the instruction budget or the memory for its checkpoints runs
    // out. Either ends the load with an error, never the system.
    call_map each(&each_ops, 16);
    call_env t(counting_callback(BPF_FUNC_for_each_map_elem));
    use_map(t, each.map, {1});
    int err = t.run();
    EXPECT_TRUE(err == -E2BIG || err == -ENOMEM) << err << "\n" << log_tail();
    if (err == -E2BIG) {
        EXPECT_NE(verifier_log().find("BPF program is too large. Processed 1000001 insn\n"), std::string::npos);
    }
    // The memory is given back: the same walk can run again.
    call_env u(counting_callback(BPF_FUNC_loop));
    EXPECT_EQ(u.run(), 0) << log_tail();
    // A counter nothing compares stays imprecise: widened to unknown at
    // the second return, the rounds converge for both helpers.
    for (int helper : {BPF_FUNC_for_each_map_elem, BPF_FUNC_loop}) {
        call_env w(counting_callback(helper, false));
        if (helper == BPF_FUNC_for_each_map_elem)
            use_map(w, each.map, {1});
        EXPECT_EQ(w.run(), 0) << helper << "\n" << log_tail();
        EXPECT_LT(w.env.total_states, 10u) << helper;
        EXPECT_LT(w.env.insn_processed, 100u) << helper;
    }
}

// A loop of 250 instructions a round whose counter decides the branch:
// every round is a new state, one checkpoint a round.
std::vector<bpf_insn> diverging_loop()
{
    std::vector<bpf_insn> p = {mov64(0, 0), mov64(2, 0)};
    for (int i = 0; i < 248; i++)
        p.push_back(mov64_reg(2, 0));
    p.push_back(insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 1));
    p.push_back(insn(BPF_JMP | BPF_JNE | BPF_K, 0, 0, -251, -1));
    p.push_back(exit_insn());
    return p;
}

TEST(Walk, DivergingLoopHitsTheBudget)
{
    call_env t(diverging_loop());
    EXPECT_EQ(t.run(), -E2BIG) << log_tail();
    EXPECT_NE(verifier_log().find("BPF program is too large. Processed 1000001 insn\n"), std::string::npos)
        << log_tail();
}

TEST(Walk, PendingSignalEndsTheWalk)
{
    {
        call_env t(diverging_loop());
        fetch_or(&current->ti.flags, TIF_SIGPENDING);
        int err = t.run();
        current->ti.flags &= ~TIF_SIGPENDING;
        EXPECT_EQ(err, -EAGAIN) << log_tail();
        EXPECT_LT(t.env.insn_processed, 10u);
    }
    // A signal arriving at round 50 of a diverging loop that calls a
    // helper ends the walk there.
    call_env t({mov64(6, 0), call_helper(BPF_FUNC_get_prandom_u32), insn(BPF_ALU64 | BPF_ADD | BPF_K, 6, 0, 0, 1),
                insn(BPF_JMP | BPF_JNE | BPF_K, 6, 0, -3, -1), mov64(0, 0), exit_insn()});
    signal_at_lookup = 50;
    int err = t.run();
    signal_at_lookup = -1;
    current->ti.flags &= ~TIF_SIGPENDING;
    EXPECT_EQ(err, -EAGAIN) << log_tail();
    EXPECT_GT(t.env.insn_processed, 100u);
    EXPECT_LT(t.env.insn_processed, 300u);
}

}  // namespace
}  // namespace calls_test
