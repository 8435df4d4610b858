// Whole walks over programs that call kernel functions: a small kernel BTF
// holds the prototypes of a few kfuncs that the test registers for
// traffic-control programs through the id-set calls; the JIT answers that
// it can call them and the symbol lookup gives each a fake address. The
// open-coded numbers iterator, constants, memory with sizes, acquired and
// released objects, returned memory, RCU sections and the refusals.
#include <gtest/gtest.h>

#include <orvek/btf.h>
#include <orvek/refcount.h>
#include <orvek/slab.h>

#include <cstring>

#include "btf_tables.h"
#include "pass_env.h"

namespace {
// Only while a test kernel BTF is installed (other tests keep the real
// answer).
bool jit_kfuncs = false;
}

extern "C" bool __wrap__ZN5orvek27bpf_jit_supports_kfunc_callEv() { return jit_kfuncs; }
extern "C" unsigned long __real__ZN5orvek20kallsyms_lookup_nameEPKc(const char*);
extern "C" unsigned long __wrap__ZN5orvek20kallsyms_lookup_nameEPKc(const char* name)
{
    // The test's kfuncs have no code: any stable nonzero address will do.
    if (!strncmp(name, "kf_", 3) || !strncmp(name, "bpf_", 4))
        return 0x100000ul + (reinterpret_cast<unsigned long>(name) & 0xffff) * 4;
    return __real__ZN5orvek20kallsyms_lookup_nameEPKc(name);
}

namespace {

using namespace pass_test;

const bpf_verifier_ops kf_ops = {};

bpf_insn mov64_reg(u8 dst, u8 src) { return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src); }
bpf_insn add64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
bpf_insn ldxw(u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | BPF_W, dst, src, off); }
bpf_insn stw(u8 dst, short off, int imm) { return insn(BPF_ST | BPF_MEM | BPF_W, dst, 0, off, imm); }
bpf_insn stdw(u8 dst, short off, int imm) { return insn(BPF_ST | BPF_MEM | BPF_DW, dst, 0, off, imm); }
bpf_insn kcall(unsigned id) { return insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, int(id)); }

// The kernel's BTF of the test and the kfuncs it registers.
struct kernel_btf {
    btf_table bt;
    unsigned iter_new, iter_next, iter_destroy, k_const, k_mem, k_ret_int, k_ret_u64, k_acquire, k_release,
        k_release_mem, k_trusted, k_hidden, k_sleep, k_six, rcu_lock, rcu_unlock, k_bad_acquire, k_get_foo,
        k_get_bar, k_take_foo, k_by_value, k_ret_voidp, k_dynptr;
    btf* obj;
    std::vector<unsigned char> set_mem;

    unsigned func(const char* name, unsigned ret, std::vector<std::pair<const char*, unsigned>> params)
    {
        std::vector<unsigned> words;
        for (auto& p : params) {
            words.push_back(bt.str(p.first));
            words.push_back(p.second);
        }
        unsigned proto = bt.add(BTF_KIND_FUNC_PROTO, "", unsigned(params.size()), ret, words);
        return bt.add(BTF_KIND_FUNC, name, 0, proto);
    }

    kernel_btf()
    {
        unsigned i32 = bt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
        unsigned u64t = bt.add(BTF_KIND_INT, "unsigned long long", 0, 8, {0x00000040});
        unsigned iter = bt.add(BTF_KIND_STRUCT, "bpf_iter_num", 1, 8, {bt.str("__opaque"), u64t, 0});
        unsigned iter_p = bt.add(BTF_KIND_PTR, "", 0, iter);
        unsigned int_p = bt.add(BTF_KIND_PTR, "", 0, i32);
        unsigned void_p = bt.add(BTF_KIND_PTR, "", 0, 0);
        unsigned foo = bt.add(BTF_KIND_STRUCT, "foo", 1, 4, {bt.str("a"), i32, 0});
        unsigned foo_p = bt.add(BTF_KIND_PTR, "", 0, foo);
        unsigned bar = bt.add(BTF_KIND_STRUCT, "bar", 1, 4, {bt.str("b"), i32, 0});
        unsigned bar_p = bt.add(BTF_KIND_PTR, "", 0, bar);
        unsigned dynptr = bt.add(BTF_KIND_STRUCT, "bpf_dynptr", 1, 16, {bt.str("__opaque"), u64t, 0});
        unsigned dynptr_p = bt.add(BTF_KIND_PTR, "", 0, dynptr);
        iter_new = func("bpf_iter_num_new", i32, {{"it", iter_p}, {"start", i32}, {"end", i32}});
        iter_next = func("bpf_iter_num_next", int_p, {{"it", iter_p}});
        iter_destroy = func("bpf_iter_num_destroy", 0, {{"it", iter_p}});
        k_const = func("kf_const", i32, {{"cnt__k", i32}});
        k_mem = func("kf_mem", i32, {{"mem", void_p}, {"mem__sz", i32}});
        k_ret_int = func("kf_ret_int", int_p, {});
        k_ret_u64 = func("kf_ret_u64", u64t, {});
        k_acquire = func("kf_acquire", foo_p, {});
        k_release = func("kf_release", 0, {{"p", foo_p}});
        k_release_mem = func("kf_release_mem", 0, {{"p", int_p}});
        k_trusted = func("kf_trusted", i32, {{"p", foo_p}});
        k_hidden = func("kf_hidden", i32, {});
        k_sleep = func("kf_sleep", i32, {});
        k_six = func("kf_six", i32, {{"a", i32}, {"b", i32}, {"c", i32}, {"d", i32}, {"e", i32}, {"f", i32}});
        rcu_lock = func("bpf_rcu_read_lock", 0, {});
        rcu_unlock = func("bpf_rcu_read_unlock", 0, {});
        k_bad_acquire = func("kf_bad_acquire", i32, {});
        k_get_foo = func("kf_get_foo", foo_p, {});
        k_get_bar = func("kf_get_bar", bar_p, {});
        k_take_foo = func("kf_take_foo", i32, {{"p", foo_p}});
        k_by_value = func("kf_by_value", i32, {{"v", foo}});
        k_ret_voidp = func("kf_ret_voidp", void_p, {});
        k_dynptr = func("kf_dynptr", i32, {{"d", dynptr_p}});
        obj = bt.done();
        std::strcpy(obj->name, "kestrum");
        jit_kfuncs = true;
        refcount_set(&obj->refcnt, 1);
        bpf_set_btf_kestrum(obj);

        // Two sets for one hook, merged and sorted by id.
        std::vector<btf_id_flags_pair> a = {
            {iter_new, KF_ITER_NEW},         {iter_next, KF_ITER_NEXT | KF_RET_NULL},
            {iter_destroy, KF_ITER_DESTROY}, {k_const, 0},
            {k_mem, 0},                      {k_ret_int, 0},
            {k_ret_u64, 0},                  {k_acquire, KF_ACQUIRE | KF_RET_NULL},
        };
        std::vector<btf_id_flags_pair> b = {
            {k_release, KF_RELEASE}, {k_release_mem, KF_RELEASE}, {k_trusted, KF_TRUSTED_ARGS},
            {k_sleep, KF_SLEEPABLE}, {k_six, 0},                  {rcu_lock, 0},
            {rcu_unlock, 0},         {k_bad_acquire, KF_ACQUIRE},
            {k_get_foo, 0},          {k_get_bar, 0},                {k_take_foo, 0},
            {k_by_value, 0},         {k_ret_voidp, 0},              {k_dynptr, 0},
        };
        EXPECT_EQ(register_set(a), 0);
        EXPECT_EQ(register_set(b), 0);
    }
    int register_set(const std::vector<btf_id_flags_pair>& pairs)
    {
        std::vector<unsigned char> mem(sizeof(btf_id_flags_set) + pairs.size() * sizeof(btf_id_flags_pair));
        auto* set = reinterpret_cast<btf_id_flags_set*>(mem.data());
        set->cnt = unsigned(pairs.size());
        std::memcpy(set->pairs, pairs.data(), pairs.size() * sizeof(pairs[0]));
        btf_kfunc_id_set kset{nullptr, set, nullptr};
        return register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, &kset);
    }
    ~kernel_btf()
    {
        btf_free_kfunc_set_tab(obj);
        btf_free_dtor_kfunc_tab(obj);
        bpf_set_btf_kestrum(nullptr);
        jit_kfuncs = false;
    }
};

struct kf_env : pass_env {
    kf_env(std::vector<bpf_insn> p) : pass_env(std::move(p))
    {
        env.prog->type = BPF_PROG_TYPE_SCHED_CLS;
        env.prog->jit_requested = true;
        env.bypass_spec_v1 = env.bypass_spec_v4 = true;
        env.allow_uninit_stack = true;
        env.ops = &kf_ops;
        env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    }
    ~kf_env()
    {
        kfree(env.explored_states);
        kfree(aux.kfunc_tab);
        aux.kfunc_tab = nullptr;
    }
    int run()
    {
        int err = cfg();
        if (err)
            return err;
        return do_check_main(&env);
    }
};

// r1 = fp - off
void fp_arg(std::vector<bpf_insn>& p, u8 reg, int off)
{
    p.push_back(mov64_reg(reg, BPF_REG_10));
    p.push_back(add64(reg, off));
}

// for (i in [0, 10)) sum the values; with_destroy=false leaks the iterator.
std::vector<bpf_insn> iter_loop(const kernel_btf& k, bool with_destroy)
{
    std::vector<bpf_insn> p;
    fp_arg(p, 1, -8);
    p.push_back(mov64(2, 0));
    p.push_back(mov64(3, 10));
    p.push_back(kcall(k.iter_new));       // 4
    fp_arg(p, 1, -8);                      // 5, 6
    p.push_back(kcall(k.iter_next));      // 7
    p.push_back(jeq(0, 0, 2));            // 8 -> 11
    p.push_back(ldxw(2, 0, 0));           // 9
    p.push_back(ja(-6));                  // 10 -> 5
    if (with_destroy) {
        fp_arg(p, 1, -8);
        p.push_back(kcall(k.iter_destroy));
    }
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    return p;
}

TEST(KfuncCall, NumbersIteratorLoopIsAcceptedAndALeakedOneRefused)
{
    kernel_btf k;
    {
        kf_env t(iter_loop(k, true));
        EXPECT_EQ(t.run(), 0) << verifier_log();
        EXPECT_TRUE(t.ia(7).is_iter_next);
    }
    {
        kf_env t(iter_loop(k, false));
        EXPECT_EQ(t.run(), -EINVAL);
        EXPECT_NE(verifier_log().find("Unreleased reference id="), std::string::npos) << verifier_log();
        EXPECT_NE(verifier_log().find("alloc_insn=4\n"), std::string::npos) << verifier_log();
    }
}

// A counter grown on every step converges: the scalars the loop does not
// need exactly are widened between the iterator's depths.
TEST(KfuncCall, IteratorLoopWithACounterConverges)
{
    kernel_btf k;
    std::vector<bpf_insn> p = {mov64(6, 0)};
    fp_arg(p, 1, -8);
    p.insert(p.end(), {mov64(2, 0), mov64(3, 1000), kcall(k.iter_new)});  // 5
    fp_arg(p, 1, -8);                                                      // 6, 7
    p.insert(p.end(), {kcall(k.iter_next), jeq(0, 0, 2), add64(6, 1), ja(-6)});
    fp_arg(p, 1, -8);
    p.insert(p.end(), {kcall(k.iter_destroy), mov64_reg(0, 6), exit_insn()});
    kf_env t(p);
    EXPECT_EQ(t.run(), 0) << verifier_log();
    EXPECT_LT(t.env.insn_processed, 200u);
}

TEST(KfuncCall, IteratorMisuseIsRefused)
{
    kernel_btf k;
    struct row {
        const char* what;
        std::vector<bpf_insn> p;
        const char* msg;
    };
    std::vector<bpf_insn> twice, uninit_next, not_stack, destroy_twice;
    fp_arg(twice, 1, -8);
    twice.insert(twice.end(), {mov64(2, 0), mov64(3, 1), kcall(k.iter_new)});
    fp_arg(twice, 1, -8);
    twice.insert(twice.end(), {mov64(2, 0), mov64(3, 1), kcall(k.iter_new), mov64(0, 0), exit_insn()});
    uninit_next.push_back(stdw(10, -8, 0));
    fp_arg(uninit_next, 1, -8);
    uninit_next.insert(uninit_next.end(), {kcall(k.iter_next), mov64(0, 0), exit_insn()});
    not_stack = {mov64(1, 0), kcall(k.iter_destroy), mov64(0, 0), exit_insn()};
    fp_arg(destroy_twice, 1, -8);
    destroy_twice.insert(destroy_twice.end(), {mov64(2, 0), mov64(3, 1), kcall(k.iter_new)});
    fp_arg(destroy_twice, 1, -8);
    destroy_twice.push_back(kcall(k.iter_destroy));
    fp_arg(destroy_twice, 1, -8);
    destroy_twice.insert(destroy_twice.end(), {kcall(k.iter_destroy), mov64(0, 0), exit_insn()});
    std::vector<row> rows = {
        {"new twice", twice, "expected uninitialized iter_num as arg #1\n"},
        {"next of nothing", uninit_next, "expected an initialized iter_num as arg #1\n"},
        {"not on the stack", not_stack, "arg#0 expected pointer to an iterator on stack\n"},
        {"destroyed twice", destroy_twice, "expected an initialized iter_num as arg #1\n"},
    };
    for (auto& r : rows) {
        kf_env t(r.p);
        EXPECT_EQ(t.run(), -EINVAL) << r.what;
        EXPECT_NE(verifier_log().find(r.msg), std::string::npos) << r.what << ": " << verifier_log();
    }
}

TEST(KfuncCall, ArgumentKindsAndReturnsAreAccepted)
{
    kernel_btf k;
    std::vector<std::vector<bpf_insn>> progs;
    // A constant, memory with its size, an int through returned memory.
    std::vector<bpf_insn> p = {mov64(1, 3), kcall(k.k_const), stdw(10, -8, 0)};
    fp_arg(p, 1, -8);
    p.insert(p.end(), {mov64(2, 8), kcall(k.k_mem), kcall(k.k_ret_int), ldxw(0, 0, 0), exit_insn()});
    progs.push_back(p);
    // An acquired object released after its null check.
    progs.push_back({kcall(k.k_acquire), jeq(0, 0, 3), mov64_reg(1, 0), kcall(k.k_release), mov64(0, 0),
                     exit_insn()});
    // A trusted argument that holds a reference.
    progs.push_back({kcall(k.k_acquire), jeq(0, 0, 5), mov64_reg(6, 0), mov64_reg(1, 0), kcall(k.k_trusted),
                     mov64_reg(1, 6), kcall(k.k_release), mov64(0, 0), exit_insn()});
    // An RCU read section opened and closed.
    progs.push_back({kcall(k.rcu_lock), kcall(k.rcu_unlock), mov64(0, 0), exit_insn()});
    for (size_t i = 0; i < progs.size(); i++) {
        kf_env t(progs[i]);
        EXPECT_EQ(t.run(), 0) << i << ": " << verifier_log();
    }
}

TEST(KfuncCall, RefusalsCarryTheirMessages)
{
    kernel_btf k;
    struct row {
        const char* what;
        std::vector<bpf_insn> p;
        int err;
        const char* msg;
    };
    std::vector<bpf_insn> mem_oob = {stdw(10, -8, 0)};
    fp_arg(mem_oob, 1, -8);
    mem_oob.insert(mem_oob.end(), {mov64(2, 16), kcall(k.k_mem), mov64(0, 0), exit_insn()});
    std::vector<bpf_insn> release_mem = {stdw(10, -8, 0)};
    fp_arg(release_mem, 1, -8);
    release_mem.insert(release_mem.end(), {kcall(k.k_release_mem), mov64(0, 0), exit_insn()});
    std::vector<row> rows = {
        {"unknown constant", {kcall(k.k_ret_u64), mov64_reg(1, 0), kcall(k.k_const), mov64(0, 0), exit_insn()},
         -EINVAL, "R1 must be a known constant\n"},
        {"pointer for a scalar", {mov64_reg(1, 10), kcall(k.k_const), mov64(0, 0), exit_insn()}, -EINVAL,
         "R1 is not a scalar\n"},
        {"not registered", {kcall(k.k_hidden), exit_insn()}, -EACCES,
         "calling kernel function kf_hidden is not allowed\n"},
        {"sleepable", {kcall(k.k_sleep), exit_insn()}, -EACCES,
         "program must be sleepable to call sleepable kfunc kf_sleep\n"},
        {"six arguments", {mov64(1, 0), mov64(2, 0), mov64(3, 0), mov64(4, 0), mov64(5, 0), kcall(k.k_six),
                           exit_insn()},
         -EINVAL, "Function kf_six has 6 > 5 args\n"},
        {"null to trusted", {mov64(1, 0), kcall(k.k_trusted), exit_insn()}, -EACCES,
         "Possibly NULL pointer passed to trusted arg0\n"},
        {"maybe-null to release", {kcall(k.k_acquire), mov64_reg(1, 0), kcall(k.k_release), mov64(0, 0),
                                   exit_insn()},
         -EACCES, "Possibly NULL pointer passed to trusted arg0\n"},
        {"release of nothing held", release_mem, -EINVAL,
         "release kernel function kf_release_mem expects refcounted PTR_TO_BTF_ID\n"},
        {"memory too small", mem_oob, -EACCES, "arg#0 arg#1 memory, len pair leads to invalid memory access\n"},
        {"acquire of an int", {kcall(k.k_bad_acquire), exit_insn()}, -EINVAL,
         "acquire kernel function does not return PTR_TO_BTF_ID\n"},
        {"leaked object", {kcall(k.k_acquire), mov64(0, 0), exit_insn()}, -EINVAL,
         "Unreleased reference id="},
        {"write to returned memory", {kcall(k.k_ret_int), stw(0, 0, 1), mov64(0, 0), exit_insn()}, -EACCES,
         "cannot write into rdonly_mem\n"},
        {"nested rcu", {kcall(k.rcu_lock), kcall(k.rcu_lock), mov64(0, 0), exit_insn()}, -EINVAL,
         "nested rcu read lock (kernel function bpf_rcu_read_lock)\n"},
        {"id zero survives", {kcall(0), mov64(0, 0), exit_insn()}, 0, ""},
        {"untrusted to trusted", {kcall(k.k_get_foo), mov64_reg(1, 0), kcall(k.k_trusted), exit_insn()}, -EINVAL,
         "R1 must be referenced or trusted\n"},
        {"another struct", {kcall(k.k_get_bar), mov64_reg(1, 0), kcall(k.k_take_foo), exit_insn()}, -EINVAL,
         "kernel function kf_take_foo args#0 expected pointer to STRUCT foo but R1 has a pointer to STRUCT bar\n"},
        {"struct by value", {mov64(1, 0), kcall(k.k_by_value), exit_insn()}, -EINVAL,
         "Unrecognized arg#0 type STRUCT\n"},
        {"returned void pointer", {kcall(k.k_ret_voidp), mov64(0, 0), exit_insn()}, -EINVAL,
         "kernel function kf_ret_voidp returns pointer type"},
        {"dynptr not made", {stdw(10, -16, 0), stdw(10, -8, 0), mov64_reg(1, 10), add64(1, -16), kcall(k.k_dynptr),
                             exit_insn()},
         -EINVAL, "Expected an initialized dynptr as arg #1\n"},
        {"dynptr not on the stack", {mov64(1, 0), kcall(k.k_dynptr), exit_insn()}, -EINVAL,
         "arg#0 expected pointer to stack or dynptr_ptr\n"},
    };
    for (auto& r : rows) {
        kf_env t(r.p);
        int err = t.run();
        if (r.err == -EACCES && std::string(r.what) == "memory too small")
            EXPECT_LT(err, 0) << r.what;
        else
            EXPECT_EQ(err, r.err) << r.what << ": " << verifier_log();
        EXPECT_NE(verifier_log().find(r.msg), std::string::npos) << r.what << ": " << verifier_log();
    }
}

TEST(KfuncCall, SleepableKfuncInsideAnRcuSection)
{
    kernel_btf k;
    {
        kf_env t({kcall(k.rcu_lock), kcall(k.k_sleep), kcall(k.rcu_unlock), mov64(0, 0), exit_insn()});
        t.aux.sleepable = true;
        EXPECT_EQ(t.run(), -EACCES);
        EXPECT_NE(verifier_log().find("kernel func kf_sleep is sleepable within rcu_read_lock region\n"),
                  std::string::npos)
            << verifier_log();
    }
    {
        kf_env t({kcall(k.k_sleep), mov64(0, 0), exit_insn()});
        t.aux.sleepable = true;
        EXPECT_EQ(t.run(), 0) << verifier_log();
    }
}

TEST(KfuncCall, CollectionMakesOneDescriptorPerCallee)
{
    kernel_btf k;
    kf_env t({kcall(k.k_ret_u64), kcall(k.k_ret_u64), kcall(k.k_const), mov64(0, 0), exit_insn()});
    ASSERT_EQ(t.cfg(), 0) << verifier_log();
    u8* a = nullptr;
    u8* b = nullptr;
    EXPECT_EQ(bpf_get_kfunc_addr(t.env.prog, k.k_ret_u64, 0, &a), 0);
    EXPECT_EQ(bpf_get_kfunc_addr(t.env.prog, k.k_const, 0, &b), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(bpf_get_kfunc_addr(t.env.prog, k.k_mem, 0, &a), -EFAULT);
    EXPECT_TRUE(bpf_prog_has_kfunc_call(t.env.prog));
    EXPECT_STREQ(disasm_kfunc_name(&t.env, &t.insns()[2]), "kf_const");
    // The rewriting gives each call its descriptor's immediate.
    EXPECT_EQ(fixup_kfunc_call(&t.env, &t.insns()[0]), 0);
    EXPECT_NE(u32(t.insns()[0].imm), k.k_ret_u64);
}

TEST(KfuncCall, CollectionRefusals)
{
    kernel_btf k;
    {
        kf_env t({insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, -1, int(k.k_const)), exit_insn()});
        EXPECT_EQ(t.cfg(), -EINVAL);
        EXPECT_EQ(verifier_log(),
                  "negative offset disallowed for kernel module function call\nfailed to find BTF for kernel "
                  "function\n");
    }
    {
        kf_env t({insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 1, int(k.k_const)), exit_insn()});
        EXPECT_EQ(t.cfg(), -EPROTO);
        EXPECT_EQ(verifier_log(), "kfunc offset > 0 without fd_array is invalid\nfailed to find BTF for kernel "
                                  "function\n");
    }
    {
        // An id that names a prototype, not a function.
        kf_env t({kcall(k.k_const - 1), exit_insn()});
        EXPECT_EQ(t.cfg(), -EINVAL);
        EXPECT_EQ(verifier_log(), "kernel btf_id " + std::to_string(k.k_const - 1) + " is not a function\n");
    }
    {
        jit_kfuncs = false;
        kf_env t({kcall(k.k_const), exit_insn()});
        EXPECT_EQ(t.cfg(), -ENOTSUPP);
        EXPECT_EQ(verifier_log(), "JIT does not support calling kernel function\n");
        jit_kfuncs = true;
    }
}

// 256 distinct callees fill the table; the 257th is refused.
TEST(KfuncCall, TooManyDifferentCallees)
{
    btf_table bt;
    unsigned i32 = bt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
    unsigned proto = bt.add(BTF_KIND_FUNC_PROTO, "", 0, i32);
    std::vector<bpf_insn> p;
    for (int i = 0; i < 257; i++)
        p.push_back(kcall(bt.add(BTF_KIND_FUNC, "kf_n" + std::to_string(i), 0, proto)));
    p.push_back(exit_insn());
    btf* obj = bt.done();
    bpf_set_btf_kestrum(obj);
    jit_kfuncs = true;
    kf_env t(p);
    EXPECT_EQ(t.cfg(), -E2BIG);
    EXPECT_EQ(verifier_log(), "too many different kernel function calls\n");
    jit_kfuncs = false;
    bpf_set_btf_kestrum(nullptr);
}

TEST(KfuncCall, WithoutKernelBtfEveryCallIsRefused)
{
    kf_env t({kcall(5), mov64(0, 0), exit_insn()});
    EXPECT_EQ(t.cfg(), -ENOTSUPP);
    EXPECT_EQ(verifier_log(), "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n");
}

// The id-set registry: merging, filters, the iterator naming rule.
int hide_all(const bpf_prog*, u32) { return 1; }

TEST(KfuncIdSets, MergeFilterAndIteratorNames)
{
    kernel_btf k;
    bpf_prog prog{};
    bpf_prog_aux aux{};
    prog.aux = &aux;
    prog.type = BPF_PROG_TYPE_SCHED_CLS;
    u32* f = btf_kfunc_id_set_contains(k.obj, k.k_acquire, &prog);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(*f, KF_ACQUIRE | KF_RET_NULL);
    f = btf_kfunc_id_set_contains(k.obj, k.k_release, &prog);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(*f, KF_RELEASE);
    EXPECT_EQ(btf_kfunc_id_set_contains(k.obj, k.k_hidden, &prog), nullptr);
    prog.type = BPF_PROG_TYPE_XDP;
    EXPECT_EQ(btf_kfunc_id_set_contains(k.obj, k.k_acquire, &prog), nullptr);

    // A filter on the XDP hook hides what that hook holds.
    std::vector<unsigned char> mem(sizeof(btf_id_flags_set) + sizeof(btf_id_flags_pair));
    auto* set = reinterpret_cast<btf_id_flags_set*>(mem.data());
    set->cnt = 1;
    set->pairs[0] = {k.k_hidden, 0};
    btf_kfunc_id_set filtered{nullptr, set, hide_all};
    EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_XDP, &filtered), 0);
    EXPECT_EQ(btf_kfunc_id_set_contains(k.obj, k.k_hidden, &prog), nullptr);

    struct row {
        unsigned id;
        u32 flags;
        int err;
    } rows[] = {
        {k.iter_new, KF_ITER_NEW, 0},
        {k.iter_new, KF_ITER_NEXT, -EINVAL},            // named for another step
        {k.iter_new, KF_ITER_NEW | KF_ITER_NEXT, -EINVAL},
        {k.k_const, KF_ITER_NEW, -EINVAL},              // no iterator pointer
        {k.k_const - 1, 0, -EINVAL},                    // a prototype, not a function
    };
    for (auto& r : rows) {
        set->pairs[0] = {r.id, r.flags};
        btf_kfunc_id_set s{nullptr, set, nullptr};
        EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_SYSCALL, &s), r.err) << r.id << " " << r.flags;
        // A failed registration drops the whole table.
        if (r.err) {
            EXPECT_EQ(k.obj->kfunc_set_tab, nullptr);
            EXPECT_EQ(k.register_set({{k.k_const, 0}}), 0);
        }
    }
    // A module's set has no effect.
    btf_kfunc_id_set owned{reinterpret_cast<module*>(&prog), set, nullptr};
    EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, &owned), 0);
}

TEST(KfuncIdSets, DestructorsUpTo255)
{
    kernel_btf k;
    std::vector<btf_id_dtor_kfunc> d;
    for (u32 i = 0; i < 255; i++)
        d.push_back({255 - i, k.k_release});
    btf_id_dtor_kfunc bad = {1, k.k_const};  // returns int
    EXPECT_EQ(register_btf_id_dtor_kfuncs(&bad, 1, nullptr), -EINVAL);
    EXPECT_EQ(register_btf_id_dtor_kfuncs(d.data(), u32(d.size()), nullptr), 0);
    ASSERT_NE(k.obj->dtor_kfunc_tab, nullptr);
    EXPECT_EQ(k.obj->dtor_kfunc_tab->cnt, 255u);
    EXPECT_EQ(k.obj->dtor_kfunc_tab->dtors[0].btf_id, 1u);  // sorted
    btf_id_dtor_kfunc one = {300, k.k_release};
    EXPECT_EQ(register_btf_id_dtor_kfuncs(&one, 1, nullptr), -E2BIG);
    EXPECT_EQ(k.obj->dtor_kfunc_tab, nullptr);  // a failure drops the table
}

TEST(KfuncIdSets, WithoutKernelBtfNothingIsFound)
{
    btf* b = nullptr;
    EXPECT_EQ(bpf_find_btf_id("foo", BTF_KIND_STRUCT, &b), -EINVAL);
    const char name[] = "foo";
    EXPECT_EQ(bpf_btf_find_by_name_kind(u64(reinterpret_cast<unsigned long>(name)), sizeof(name), BTF_KIND_STRUCT, 0, 0),
              u64(s64(-EINVAL)));
    EXPECT_EQ(bpf_btf_find_by_name_kind(u64(reinterpret_cast<unsigned long>(name)), 1, BTF_KIND_STRUCT, 0, 0),
              u64(s64(-EINVAL)));
    kernel_btf k;
    s32 id = bpf_find_btf_id("foo", BTF_KIND_STRUCT, &b);
    EXPECT_GT(id, 0);
    EXPECT_EQ(b, k.obj);
}

}  // namespace
