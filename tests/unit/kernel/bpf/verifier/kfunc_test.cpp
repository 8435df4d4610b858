// Whole walks over programs that call kernel functions: a small kernel BTF
// holds the prototypes of a few kfuncs that the test registers for
// traffic-control programs through the id-set calls; the JIT answers that
// it can call them and the symbol lookup gives each a fake address. The
// open-coded numbers iterator, constants, memory with sizes, acquired and
// released objects, returned memory, RCU sections and the refusals.
#include <gtest/gtest.h>

#include <orvek/bpf_offload.h>
#include <orvek/bpf_protos.h>
#include <orvek/netdevice.h>
#include <orvek/xdp.h>
#include <orvek/btf.h>
#include <orvek/refcount.h>
#include <orvek/slab.h>

#include <cstring>
#include <utility>

#include "btf_tables.h"
#include "pass_env.h"
#include "verifier_internal.h"

namespace kfunc_test {

namespace {
// Only while a test kernel BTF is installed (other tests keep the real
// answer).
bool jit_kfuncs = false;
}

// The wrappers use the linker's --wrap naming: a reference to the mangled symbol lands in its
// __wrap_ twin, and the __real_ name reaches the original. The extern "C" keeps these names from
// being mangled again. The suffix encodes the parameter types, Ev for none here, so a changed
// signature needs a changed name.
extern "C" bool __wrap__ZN5orvek27bpf_jit_supports_kfunc_callEv() { return jit_kfuncs; }
extern "C" unsigned long __real__ZN5orvek20kallsyms_lookup_nameEPKc(const char*);
// The fake address comes from the low 16 bits of the name's pointer, not from its text. A name
// stored at an address ending in 0x0010 gives 0x100000 + 0x10 * 4 = 0x100040, and the largest
// result is 0x13fffc. The same text stored in two places therefore yields two addresses, so
// comparisons must look up through the same pointer, as symbol_of does.
extern "C" unsigned long __wrap__ZN5orvek20kallsyms_lookup_nameEPKc(const char* name)
{
    // The test's kfuncs have no code: any stable nonzero address will do.
    if (!strncmp(name, "kf_", 3) || !strncmp(name, "bpf_", 4))
        return 0x100000ul + (reinterpret_cast<unsigned long>(name) & 0xffff) * 4;
    // Names with neither prefix still get the image's own answer, so other users of the symbol
    // lookup are unaffected.
    return __real__ZN5orvek20kallsyms_lookup_nameEPKc(name);
}

namespace {
// The metadata kfuncs' ids while a test names them (0: the image's answer).
orvek::u32 xdp_meta_ids[2];
}

extern "C" bool __real__ZN5orvek22bpf_dev_bound_kfunc_idEj(orvek::u32);
// Answers for the two ids in xdp_meta_ids while they are set. With any other id the answer is then
// false, without asking the real function.
extern "C" bool __wrap__ZN5orvek22bpf_dev_bound_kfunc_idEj(orvek::u32 id)
{
    // Slot 0 alone switches the override on, so both slots have to be set together and cleared
    // together, as xdp_meta_btf does.
    if (xdp_meta_ids[0])
        return id == xdp_meta_ids[0] || id == xdp_meta_ids[1];
    return __real__ZN5orvek22bpf_dev_bound_kfunc_idEj(id);
}
extern "C" orvek::u32 __real__ZN5orvek25bpf_xdp_metadata_kfunc_idEi(int);
extern "C" orvek::u32 __wrap__ZN5orvek25bpf_xdp_metadata_kfunc_idEi(int index)
{
    // Slot 0 holds the timestamp reader and slot 1 the hash reader, the order in which
    // xdp_meta_btf stores them, so index has to be 0 or 1 here.
    if (xdp_meta_ids[0])
        return xdp_meta_ids[index];
    return __real__ZN5orvek25bpf_xdp_metadata_kfunc_idEi(index);
}

namespace {

using namespace pass_test;

// Value-initialised, so it offers no helper lookup. Programs run with it may call kfuncs but not
// helpers; graph_env replaces it for programs that take a spin lock.
const bpf_verifier_ops kf_ops = {};

bpf_insn ldxw(u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | BPF_W, dst, src, off); }
bpf_insn stw(u8 dst, short off, int imm) { return insn(BPF_ST | BPF_MEM | BPF_W, dst, 0, off, imm); }
bpf_insn stdw(u8 dst, short off, int imm) { return insn(BPF_ST | BPF_MEM | BPF_DW, dst, 0, off, imm); }
// The source register field marks the call as a kfunc call and the immediate carries the callee's
// BTF id. Offset 0 selects the kernel's own BTF; CollectionRefusals builds the instruction by hand
// to try other offsets.
bpf_insn kcall(unsigned id) { return insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, int(id)); }

// The kernel's BTF of the test and the kfuncs it registers.
struct kernel_btf {
    btf_table bt;
    // BTF ids of the FUNC records, valid once the constructor has run. Tests put them into call
    // instructions through kcall.
    unsigned iter_new, iter_next, iter_destroy, k_const, k_mem, k_ret_int, k_ret_u64, k_acquire, k_release,
        k_release_mem, k_trusted, k_hidden, k_sleep, k_six, rcu_lock, rcu_unlock, k_bad_acquire, k_get_foo,
        k_get_bar, k_take_foo, k_by_value, k_ret_voidp, k_dynptr;
    btf* obj;
    std::vector<unsigned char> set_mem;

    // Adds a prototype whose parameters are (name offset, type id) pairs, then the function that
    // refers to it. The two are added back to back, so the id just below a function's is its
    // prototype; tests rely on this when they pass k_const - 1 as an id that is not a function. A
    // ret of 0 means void.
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

    // Builds all types first, installs the finished BTF and then registers the kfunc sets against
    // it. At most one such object may be alive at a time, because the installed BTF and jit_kfuncs
    // are global.
    kernel_btf()
    {
        unsigned i32 = bt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
        unsigned u64t = bt.add(BTF_KIND_INT, "unsigned long long", 0, 8, {0x00000040});
        // Each struct member takes three words: name offset, type id and offset in bits. The
        // struct is 8 bytes, which is why programs keep the iterator in the single stack slot at
        // fp-8.
        unsigned iter = bt.add(BTF_KIND_STRUCT, "bpf_iter_num", 1, 8, {bt.str("__opaque"), u64t, 0});
        unsigned iter_p = bt.add(BTF_KIND_PTR, "", 0, iter);
        unsigned int_p = bt.add(BTF_KIND_PTR, "", 0, i32);
        unsigned void_p = bt.add(BTF_KIND_PTR, "", 0, 0);
        unsigned foo = bt.add(BTF_KIND_STRUCT, "foo", 1, 4, {bt.str("a"), i32, 0});
        unsigned foo_p = bt.add(BTF_KIND_PTR, "", 0, foo);
        unsigned bar = bt.add(BTF_KIND_STRUCT, "bar", 1, 4, {bt.str("b"), i32, 0});
        unsigned bar_p = bt.add(BTF_KIND_PTR, "", 0, bar);
        // At 16 bytes a dynptr covers two stack slots, so the test for it fills fp-16 and fp-8 and
        // passes fp-16.
        unsigned dynptr = bt.add(BTF_KIND_STRUCT, "bpf_dynptr", 1, 16, {bt.str("__opaque"), u64t, 0});
        unsigned dynptr_p = bt.add(BTF_KIND_PTR, "", 0, dynptr);
        iter_new = func("bpf_iter_num_new", i32, {{"it", iter_p}, {"start", i32}, {"end", i32}});
        iter_next = func("bpf_iter_num_next", int_p, {{"it", iter_p}});
        iter_destroy = func("bpf_iter_num_destroy", 0, {{"it", iter_p}});
        // The __k suffix on the parameter name is what makes the verifier demand a value known at
        // verification time; renaming the parameter would drop that check.
        k_const = func("kf_const", i32, {{"cnt__k", i32}});
        // The __sz suffix ties the second argument to the pointer before it: the pointer must
        // cover that many bytes.
        k_mem = func("kf_mem", i32, {{"mem", void_p}, {"mem__sz", i32}});
        k_ret_int = func("kf_ret_int", int_p, {});
        k_ret_u64 = func("kf_ret_u64", u64t, {});
        k_acquire = func("kf_acquire", foo_p, {});
        k_release = func("kf_release", 0, {{"p", foo_p}});
        // Takes a plain int pointer although it is registered as a release function, so memory
        // that holds no reference can reach the release check.
        k_release_mem = func("kf_release_mem", 0, {{"p", int_p}});
        k_trusted = func("kf_trusted", i32, {{"p", foo_p}});
        // Left out of both sets below, so that a call to it is known to the BTF and still not
        // allowed.
        k_hidden = func("kf_hidden", i32, {});
        k_sleep = func("kf_sleep", i32, {});
        // One parameter more than the five argument registers R1 to R5 can carry.
        k_six = func("kf_six", i32, {{"a", i32}, {"b", i32}, {"c", i32}, {"d", i32}, {"e", i32}, {"f", i32}});
        rcu_lock = func("bpf_rcu_read_lock", 0, {});
        rcu_unlock = func("bpf_rcu_read_unlock", 0, {});
        // Returns an int but is registered with KF_ACQUIRE, a pairing the verifier must refuse
        // when the call is walked.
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
        // Has to come before the registrations: they are given no BTF and work on the one
        // installed here.
        bpf_set_btf_kestrum(obj);

        // Two sets for one hook, merged and sorted by id.
        std::vector<btf_id_flags_pair> a = {
            {iter_new, KF_ITER_NEW},         {iter_next, KF_ITER_NEXT | KF_RET_NULL},
            {iter_destroy, KF_ITER_DESTROY}, {k_const, 0},
            {k_mem, 0},                      {k_ret_int, 0},
            {k_ret_u64, 0},                  {k_acquire, KF_ACQUIRE | KF_RET_NULL},
        };
        // kf_get_foo and kf_get_bar carry no KF_ACQUIRE, so their results are struct pointers
        // without a reference. kf_take_foo carries no KF_TRUSTED_ARGS, so such a pointer gets as
        // far as the comparison of struct types.
        std::vector<btf_id_flags_pair> b = {
            {k_release, KF_RELEASE}, {k_release_mem, KF_RELEASE}, {k_trusted, KF_TRUSTED_ARGS},
            {k_sleep, KF_SLEEPABLE}, {k_six, 0},                  {rcu_lock, 0},
            {rcu_unlock, 0},         {k_bad_acquire, KF_ACQUIRE},
            {k_get_foo, 0},          {k_get_bar, 0},                {k_take_foo, 0},
            {k_by_value, 0},         {k_ret_voidp, 0},              {k_dynptr, 0},
        };
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot
        // be used in a constructor.
        EXPECT_EQ(register_set(a), 0);
        EXPECT_EQ(register_set(b), 0);
    }
    // Registers the pairs for traffic-control programs and returns the registration's result.
    // MergeFilterAndIteratorNames also calls it to rebuild the table after a failed registration
    // has dropped it.
    int register_set(const std::vector<btf_id_flags_pair>& pairs)
    {
        // One block for the header and the pairs that trail it, zero-filled by the vector. It is
        // released on return, so nothing may keep a pointer into it.
        std::vector<unsigned char> mem(sizeof(btf_id_flags_set) + pairs.size() * sizeof(btf_id_flags_pair));
        auto* set = reinterpret_cast<btf_id_flags_set*>(mem.data());
        set->cnt = unsigned(pairs.size());
        std::memcpy(set->pairs, pairs.data(), pairs.size() * sizeof(pairs[0]));
        btf_kfunc_id_set kset{nullptr, set, nullptr};
        return register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, &kset);
    }
    // The tables hang off the BTF object, so they go first. Then the global pointer and the JIT
    // answer are reset, or later tests would see this BTF and this answer.
    ~kernel_btf()
    {
        btf_free_kfunc_set_tab(obj);
        btf_free_dtor_kfunc_tab(obj);
        bpf_set_btf_kestrum(nullptr);
        jit_kfuncs = false;
    }
};

// Environment for walking one traffic-control program with the speculation checks bypassed. The
// base class holds the program; this class adds what the state walk and kfunc collection need and
// releases it again.
struct kf_env : pass_env {
    kf_env(std::vector<bpf_insn> p) : pass_env(std::move(p))
    {
        env.prog->type = BPF_PROG_TYPE_SCHED_CLS;
        // Kernel functions can be called from JITed code only, so the program has to ask for the
        // JIT.
        env.prog->jit_requested = true;
        env.bypass_spec_v1 = env.bypass_spec_v4 = true;
        env.allow_uninit_stack = true;
        env.ops = &kf_ops;
        // One list head per instruction, where the walk keeps the states it has already explored
        // for pruning.
        env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    }
    // The base destructor runs after this body, so the freed descriptor table's pointer is cleared
    // for it.
    ~kf_env()
    {
        kfree(env.explored_states);
        kfree(aux.kfunc_tab);
        aux.kfunc_tab = nullptr;
    }
    // cfg() also collects the kfunc descriptors, so unknown callees and collection limits are
    // reported there, before any instruction is walked. The first error ends the run.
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
    // Appends two instructions, which matters when counting jump distances. The offset is added as
    // given, so callers pass it negative: fp_arg(p, 1, -8) leaves fp - 8 in r1.
    p.push_back(mov64_reg(reg, BPF_REG_10));
    p.push_back(add64(reg, off));
}

// for (i in [0, 10)) sum the values; with_destroy=false leaks the iterator.
std::vector<bpf_insn> iter_loop(const kernel_btf& k, bool with_destroy)
{
    // Jump targets are the jump's own index plus one plus its offset: the exit test at 8 goes to 8
    // + 1 + 2 = 11, and the back jump at 10 goes to 10 + 1 - 6 = 5. Adding an instruction inside
    // the loop means recomputing both, and the tests also name indexes 4 and 7.
    std::vector<bpf_insn> p;
    fp_arg(p, 1, -8);
    p.push_back(mov64(2, 0));
    p.push_back(mov64(3, 10));
    p.push_back(kcall(k.iter_new));       // 4
    fp_arg(p, 1, -8);                      // 5, 6
    p.push_back(kcall(k.iter_next));      // 7
    p.push_back(jeq(0, 0, 2));            // 8 -> 11
    // Readable only because the test before it has ruled out null; iter_next is registered with
    // KF_RET_NULL.
    p.push_back(ldxw(2, 0, 0));           // 9
    p.push_back(ja(-6));                  // 10 -> 5
    // Index 11 is where the null result arrives, so the iterator is destroyed on the way out of
    // the loop. Without this part the walk reaches the exit with the iterator's reference still
    // held.
    if (with_destroy) {
        fp_arg(p, 1, -8);
        p.push_back(kcall(k.iter_destroy));
    }
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    return p;
}

// The leak is reported with the index of the instruction that created the iterator, 4 in
// iter_loop. The reference id is left out of the expected text, so it may change without breaking
// the test.
TEST(KfuncCall, NumbersIteratorLoopIsAcceptedAndALeakedOneRefused)
{
    kernel_btf k;
    {
        kf_env t(iter_loop(k, true));
        EXPECT_EQ(t.run(), 0) << verifier_log();
        // Instruction 7 is the iter_next call; its mark must be set by the walk.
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
    // The loop body runs from 6 to 11, six instructions per step for up to 1000 steps. The back
    // jump at 11 returns to 11 + 1 - 6 = 6.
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
    // Following all 1000 steps would process about 6000 instructions, so a count below 200 shows
    // that the walk converged instead of unrolling the loop.
    EXPECT_LT(t.env.insn_processed, 200u);
}

// Runs the iterator calls in orders their state does not allow. Each program breaks one rule, and
// the message proves that this rule, not a later leak, stopped it.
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
    // Writing zero makes the slot initialised memory but not an iterator, so the refusal concerns
    // the missing iter_new and not an unwritten stack.
    uninit_next.push_back(stdw(10, -8, 0));
    fp_arg(uninit_next, 1, -8);
    uninit_next.insert(uninit_next.end(), {kcall(k.iter_next), mov64(0, 0), exit_insn()});
    // r1 is the scalar 0, so the call has no stack pointer to look behind.
    not_stack = {mov64(1, 0), kcall(k.iter_destroy), mov64(0, 0), exit_insn()};
    // The first destroy ends the iterator in the slot, so the second finds nothing to destroy. The
    // address is rebuilt before each call because a call clobbers r1 to r5.
    fp_arg(destroy_twice, 1, -8);
    destroy_twice.insert(destroy_twice.end(), {mov64(2, 0), mov64(3, 1), kcall(k.iter_new)});
    fp_arg(destroy_twice, 1, -8);
    destroy_twice.push_back(kcall(k.iter_destroy));
    fp_arg(destroy_twice, 1, -8);
    destroy_twice.insert(destroy_twice.end(), {kcall(k.iter_destroy), mov64(0, 0), exit_insn()});
    // The messages count arguments differently: "arg #1" starts at one and "arg#0" at zero, and
    // both mean the iterator in r1.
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
    // A null check's jump skips the release, as there is nothing to release on that path. In the
    // first acquire program the jump at 1 goes to 1 + 1 + 3 = 5, the exit, with r0 known to be
    // zero. The second keeps the object in r6, because r1 does not survive the kf_trusted call.
    std::vector<std::vector<bpf_insn>> progs;
    // A constant, memory with its size, an int through returned memory.
    std::vector<bpf_insn> p = {mov64(1, 3), kcall(k.k_const), stdw(10, -8, 0)};
    fp_arg(p, 1, -8);
    // The size of 8 is exactly what the store at fp-8 initialised. The load afterwards reads 4
    // bytes through kf_ret_int's result without a null check, which is allowed because that kfunc
    // has no KF_RET_NULL.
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
    // A fresh environment per program keeps references and descriptors of one from reaching the
    // next; i in the output tells which one failed.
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
    // Only 8 bytes lie between fp-8 and the top of the frame, so a size of 16 runs 8 bytes past
    // it.
    std::vector<bpf_insn> mem_oob = {stdw(10, -8, 0)};
    fp_arg(mem_oob, 1, -8);
    mem_oob.insert(mem_oob.end(), {mov64(2, 16), kcall(k.k_mem), mov64(0, 0), exit_insn()});
    // A valid, initialised stack pointer is passed, so the one thing wrong is that it holds no
    // reference to release.
    std::vector<bpf_insn> release_mem = {stdw(10, -8, 0)};
    fp_arg(release_mem, 1, -8);
    release_mem.insert(release_mem.end(), {kcall(k.k_release_mem), mov64(0, 0), exit_insn()});
    // Rows vary one property at a time. The unknown constant comes from kf_ret_u64, whose scalar
    // result has no known value, where a mov64 would give one. A maybe-null object given to
    // kf_release gets the same message as null given to kf_trusted, since arguments of a release
    // function are held to the same rule.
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
        // For this row just the sign of the error is compared; the message check below still
        // applies to it. The std::string is needed because comparing two char pointers would
        // compare addresses.
        if (r.err == -EACCES && std::string(r.what) == "memory too small")
            EXPECT_LT(err, 0) << r.what;
        else
            EXPECT_EQ(err, r.err) << r.what << ": " << verifier_log();
        // Searches for a part of the log, so other lines around the message do not matter.
        EXPECT_NE(verifier_log().find(r.msg), std::string::npos) << r.what << ": " << verifier_log();
    }
}

// Both programs are sleepable, which removes the refusal that the plain "sleepable" row expects.
// The first then fails because of the open RCU section alone, and the second shows the same call
// passing outside of one.
TEST(KfuncCall, SleepableKfuncInsideAnRcuSection)
{
    kernel_btf k;
    {
        kf_env t({kcall(k.rcu_lock), kcall(k.k_sleep), kcall(k.rcu_unlock), mov64(0, 0), exit_insn()});
        // Set before run(), which reads it while checking the call.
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
    // Runs collection alone, without the walk. Two calls name kf_ret_u64 and one names kf_const,
    // so lookups succeed for those two ids and fail for others.
    kernel_btf k;
    kf_env t({kcall(k.k_ret_u64), kcall(k.k_ret_u64), kcall(k.k_const), mov64(0, 0), exit_insn()});
    ASSERT_EQ(t.cfg(), 0) << verifier_log();
    u8* a = nullptr;
    u8* b = nullptr;
    EXPECT_EQ(bpf_get_kfunc_addr(t.env.prog, k.k_ret_u64, 0, &a), 0);
    EXPECT_EQ(bpf_get_kfunc_addr(t.env.prog, k.k_const, 0, &b), 0);
    EXPECT_NE(a, b);
    // kf_mem exists and is registered, but this program does not call it, so it has no descriptor.
    EXPECT_EQ(bpf_get_kfunc_addr(t.env.prog, k.k_mem, 0, &a), -EFAULT);
    EXPECT_TRUE(bpf_prog_has_kfunc_call(t.env.prog));
    EXPECT_STREQ(disasm_kfunc_name(&t.env, &t.insns()[2]), "kf_const");
    // The rewriting gives each call its descriptor's immediate.
    EXPECT_EQ(fixup_kfunc_call(&t.env, &t.insns()[0]), 0);
    // The call started out with the BTF id as its immediate; a changed value shows that the
    // rewriting took place.
    EXPECT_NE(u32(t.insns()[0].imm), k.k_ret_u64);
}

TEST(KfuncCall, CollectionRefusals)
{
    kernel_btf k;
    {
        // The offset field chooses the BTF: 0 is the kernel's, a positive value refers to a
        // module's BTF through the fd_array, and a negative one has no meaning.
        kf_env t({insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, -1, int(k.k_const)), exit_insn()});
        EXPECT_EQ(t.cfg(), -EINVAL);
        EXPECT_EQ(verifier_log(),
                  "negative offset disallowed for kernel module function call\nfailed to find BTF for kernel "
                  "function\n");
    }
    {
        // The environment supplies no fd_array, so a positive offset cannot be resolved to any
        // module.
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
        // Turned off only after kernel_btf has been built, as its constructor turns it on. The
        // checks in between are non-fatal, so the line that restores it is reached even if they
        // fail.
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
    // Uses a BTF of its own with no kfunc set registered, which is enough because the limit is hit
    // during collection, before the walk asks whether a call is allowed.
    btf_table bt;
    unsigned i32 = bt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
    unsigned proto = bt.add(BTF_KIND_FUNC_PROTO, "", 0, i32);
    std::vector<bpf_insn> p;
    // All functions share one prototype and differ in id and name, and descriptors are counted per
    // callee. The kf_ prefix makes the wrapped symbol lookup find an address for each.
    for (int i = 0; i < 257; i++)
        p.push_back(kcall(bt.add(BTF_KIND_FUNC, "kf_n" + std::to_string(i), 0, proto)));
    p.push_back(exit_insn());
    btf* obj = bt.done();
    bpf_set_btf_kestrum(obj);
    jit_kfuncs = true;
    kf_env t(p);
    EXPECT_EQ(t.cfg(), -E2BIG);
    EXPECT_EQ(verifier_log(), "too many different kernel function calls\n");
    // Reset by hand, because no kernel_btf is there to do it in its destructor.
    jit_kfuncs = false;
    bpf_set_btf_kestrum(nullptr);
}

TEST(KfuncCall, WithoutKernelBtfEveryCallIsRefused)
{
    // The id is arbitrary, as there is no BTF to resolve it in. jit_kfuncs is false here as well,
    // yet the log speaks of the BTF, so that check has to come before the JIT check.
    kf_env t({kcall(5), mov64(0, 0), exit_insn()});
    EXPECT_EQ(t.cfg(), -ENOTSUPP);
    EXPECT_EQ(verifier_log(), "calling kernel function is not supported without CONFIG_DEBUG_INFO_BTF\n");
}

// The id-set registry: merging, filters, the iterator naming rule.
int hide_all(const bpf_prog*, u32) { return 1; }

// Distinct filters that hide nothing, registered on one hook.
template <int N>
int keep_all(const bpf_prog*, u32)
{
    // Zero leaves the kfunc visible; a nonzero result, as from hide_all, makes the lookup skip it.
    return 0;
}

// Registers keep_all<N> for each N in the sequence, all with the same id set. Every N is a
// separate function with its own address, so the registrations count as different filters.
template <int... N>
int register_filters(const btf_id_flags_set* set, std::integer_sequence<int, N...>)
{
    int err = 0;
    for (btf_kfunc_filter_t f : {keep_all<N>...}) {
        btf_kfunc_id_set s{nullptr, set, f};
        // After the first failure no further filter is registered and that first error is
        // returned.
        err = err ? err : register_btf_kfunc_id_set(BPF_PROG_TYPE_LWT_IN, &s);
    }
    return err;
}

// The steps build on each other through the one table in k.obj. The set buffer is reused with new
// contents for each registration, so the order of the blocks matters.
TEST(KfuncIdSets, MergeFilterAndIteratorNames)
{
    kernel_btf k;
    bpf_prog prog{};
    bpf_prog_aux aux{};
    prog.aux = &aux;
    prog.type = BPF_PROG_TYPE_SCHED_CLS;
    // The lookup returns a pointer to the kfunc's flags, or null when the program's type has no
    // such kfunc. One id from each of the two registered sets is asked for, which shows that the
    // second did not replace the first.
    u32* f = btf_kfunc_id_set_contains(k.obj, k.k_acquire, &prog);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(*f, KF_ACQUIRE | KF_RET_NULL);
    f = btf_kfunc_id_set_contains(k.obj, k.k_release, &prog);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(*f, KF_RELEASE);
    EXPECT_EQ(btf_kfunc_id_set_contains(k.obj, k.k_hidden, &prog), nullptr);
    // The sets belong to traffic control, so the same id is not found from an XDP program.
    prog.type = BPF_PROG_TYPE_XDP;
    EXPECT_EQ(btf_kfunc_id_set_contains(k.obj, k.k_acquire, &prog), nullptr);

    // A filter on the XDP hook hides what that hook holds.
    std::vector<unsigned char> mem(sizeof(btf_id_flags_set) + sizeof(btf_id_flags_pair));
    auto* set = reinterpret_cast<btf_id_flags_set*>(mem.data());
    set->cnt = 1;
    set->pairs[0] = {k.k_hidden, 0};
    btf_kfunc_id_set filtered{nullptr, set, hide_all};
    EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_XDP, &filtered), 0);
    // The id is in the XDP set by now, so the null comes from the filter, not from a missing
    // entry.
    EXPECT_EQ(btf_kfunc_id_set_contains(k.obj, k.k_hidden, &prog), nullptr);

    // Flags and prototype have to agree: an iterator kfunc carries one step flag, its name must
    // match that step, and its first parameter must be an iterator pointer.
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
            // Registers something again so that the next failing row has a table to drop; without
            // it the null check above would hold for the wrong reason.
            EXPECT_EQ(k.register_set({{k.k_const, 0}}), 0);
        }
    }
    // Sixteen filters per hook; a seventeenth fails and drops the table.
    set->pairs[0] = {k.k_const, 0};
    EXPECT_EQ(register_filters(set, std::make_integer_sequence<int, 16>{}), 0);
    // Shows that the table exists after sixteen filters, so its absence below is due to the
    // seventeenth.
    ASSERT_NE(k.obj->kfunc_set_tab, nullptr);
    // Index 16 lies outside the sequence 0 to 15 used before, which makes this a new filter.
    btf_kfunc_id_set one_more{nullptr, set, keep_all<16>};
    EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_LWT_IN, &one_more), -E2BIG);
    EXPECT_EQ(k.obj->kfunc_set_tab, nullptr);

    // A module's set has no effect.
    btf_kfunc_id_set owned{reinterpret_cast<module*>(&prog), set, nullptr};
    // The owner just has to be non-null. It points at prog and not at a real module, so nothing
    // may read through it.
    EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, &owned), 0);
}

TEST(KfuncIdSets, DestructorsUpTo255)
{
    kernel_btf k;
    std::vector<btf_id_dtor_kfunc> d;
    // Ids are added from 255 down to 1, the reverse of the table's order, so finding id 1 in entry
    // 0 later shows that registration sorted them.
    for (u32 i = 0; i < 255; i++)
        d.push_back({255 - i, k.k_release});
    // A destructor must return void, which kf_release does, so the good entries use that one.
    btf_id_dtor_kfunc bad = {1, k.k_const};  // returns int
    EXPECT_EQ(register_btf_id_dtor_kfuncs(&bad, 1, nullptr), -EINVAL);
    EXPECT_EQ(register_btf_id_dtor_kfuncs(d.data(), u32(d.size()), nullptr), 0);
    ASSERT_NE(k.obj->dtor_kfunc_tab, nullptr);
    EXPECT_EQ(k.obj->dtor_kfunc_tab->cnt, 255u);
    EXPECT_EQ(k.obj->dtor_kfunc_tab->dtors[0].btf_id, 1u);  // sorted
    btf_id_dtor_kfunc one = {300, k.k_release};
    // The table already holds 255 entries, so one more would make 256 and exceed the limit.
    EXPECT_EQ(register_btf_id_dtor_kfuncs(&one, 1, nullptr), -E2BIG);
    EXPECT_EQ(k.obj->dtor_kfunc_tab, nullptr);  // a failure drops the table
}

// Asks for the struct before and after a kernel BTF is installed. The second half shows that the
// first failures were due to the missing BTF and not to the name.
TEST(KfuncIdSets, WithoutKernelBtfNothingIsFound)
{
    btf* b = nullptr;
    EXPECT_EQ(bpf_find_btf_id("foo", BTF_KIND_STRUCT, &b), -EINVAL);
    const char name[] = "foo";
    // The helper takes the name as a 64-bit address plus a size that includes the terminating
    // zero, 4 for "foo". Its error comes back sign-extended to 64 bits, hence the cast through
    // s64.
    EXPECT_EQ(bpf_btf_find_by_name_kind(u64(reinterpret_cast<unsigned long>(name)), sizeof(name), BTF_KIND_STRUCT, 0, 0),
              u64(s64(-EINVAL)));
    // A size of 1 covers just the 'f', so the name has no terminator within its bounds.
    EXPECT_EQ(bpf_btf_find_by_name_kind(u64(reinterpret_cast<unsigned long>(name)), 1, BTF_KIND_STRUCT, 0, 0),
              u64(s64(-EINVAL)));
    kernel_btf k;
    // The found id is returned and the BTF that holds it is stored through the last argument.
    s32 id = bpf_find_btf_id("foo", BTF_KIND_STRUCT, &b);
    EXPECT_GT(id, 0);
    EXPECT_EQ(b, k.obj);
}

// ---- Allocated objects, lists and trees ----------------------------------------------------------

// The kernel's BTF of the object, list and tree kfuncs (with the flags
// their registration gives them), the program's own BTF of two local
// types and a map whose value holds a lock, a tree and a list:
//   struct tnode { u64 key; struct bpf_rb_node r; struct bpf_refcount ref; };   (48 bytes, r at 8)
//   struct lnode { u64 v; struct bpf_list_node l; };                            (32 bytes, l at 8)
//   value { struct bpf_spin_lock lock; struct bpf_rb_root root; struct bpf_list_head head; }  (0, 8, 24)
struct graph_btf {
    // Ids of the two tables are unrelated: the kfunc ids belong to the kernel's BTF, while tnode,
    // lnode, p_int and pfunc belong to the program's.
    btf_table kt, pt;
    btf* kobj;
    btf* pobj;
    unsigned obj_new, obj_drop, refcount_acquire, push_front, push_back, pop_front, pop_back, rb_add, rb_remove,
        rb_first;
    unsigned tnode, lnode, p_int;
    std::vector<unsigned char> set_mem;
    btf_record* trec;
    btf_record* lrec;
    btf_struct_metas* metas;
    btf_record* vrec;
    bpf_map* map;
    std::vector<bpf_func_info> info;
    std::vector<bpf_func_info_aux> info_aux;
    unsigned pfunc;

    // Works like kernel_btf::func but adds to the kernel's table, so it must not be used for the
    // program's types.
    unsigned func(const char* name, unsigned ret, std::vector<std::pair<const char*, unsigned>> params)
    {
        std::vector<unsigned> words;
        for (auto& p : params) {
            words.push_back(kt.str(p.first));
            words.push_back(p.second);
        }
        unsigned proto = kt.add(BTF_KIND_FUNC_PROTO, "", unsigned(params.size()), ret, words);
        return kt.add(BTF_KIND_FUNC, name, 0, proto);
    }
    // Builds a record of special fields in one zeroed block, the header followed by the fields in
    // the order given. Callers list them by ascending offset and release the block with kfree. For
    // tnode this gives cnt 2, refcount_off 40 and no lock.
    static btf_record* record(std::vector<btf_field> fields)
    {
        auto* rec = static_cast<btf_record*>(kzalloc(sizeof(btf_record) + fields.size() * sizeof(btf_field), GFP_KERNEL));
        // A negative offset means that the field is absent. Zero could not serve for that, since
        // the map value's lock really is at offset 0.
        rec->spin_lock_off = rec->timer_off = rec->refcount_off = -EINVAL;
        for (auto& f : fields) {
            rec->fields[rec->cnt++] = f;
            rec->field_mask |= f.type;
            if (f.type == BPF_SPIN_LOCK)
                rec->spin_lock_off = s32(f.offset);
            if (f.type == BPF_REFCOUNT)
                rec->refcount_off = s32(f.offset);
        }
        return rec;
    }
    // Leaves graph_root zeroed; list heads and tree roots need it filled in afterwards, as the
    // constructor does.
    static btf_field field(u32 off, u32 size, btf_field_type type)
    {
        btf_field f{};
        f.offset = off;
        f.size = size;
        f.type = type;
        return f;
    }

    // Builds the kernel side first, with its kfuncs registered, and then the program's types, the
    // records that describe their special members, and the map. The offsets in the types and in
    // the records are written by hand and have to agree.
    graph_btf()
    {
        unsigned i32 = kt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
        unsigned u64t = kt.add(BTF_KIND_INT, "unsigned long long", 0, 8, {0x00000040});
        unsigned void_p = kt.add(BTF_KIND_PTR, "", 0, 0);
        // Adds a struct of the given name and size and returns the id of a pointer to it, not of
        // the struct, because the prototypes take pointers.
        auto opaque = [&](const char* name, unsigned size) {
            unsigned t = kt.add(BTF_KIND_STRUCT, name, 1, size, {kt.str("__opaque"), u64t, 0});
            return kt.add(BTF_KIND_PTR, "", 0, t);
        };
        unsigned head_p = opaque("bpf_list_head", 16), lnode_p = opaque("bpf_list_node", 24);
        unsigned root_p = opaque("bpf_rb_root", 16), rnode_p = opaque("bpf_rb_node", 32);
        // The comparison gets two node pointers and returns an int. A parameter that points to a
        // function prototype is what makes the verifier treat the argument as a callback.
        unsigned less = kt.add(BTF_KIND_FUNC_PROTO, "", 2, i32, {kt.str("a"), rnode_p, kt.str("b"), rnode_p});
        unsigned less_p = kt.add(BTF_KIND_PTR, "", 0, less);
        // Suffixes steer the argument checks here too: __k wants a constant, __alloc an allocated
        // object, and __ign leaves the argument unchecked. Programs pass 0 for the ignored ones.
        obj_new = func("bpf_obj_new_impl", void_p, {{"local_type_id__k", u64t}, {"meta__ign", void_p}});
        obj_drop = func("bpf_obj_drop_impl", 0, {{"p__alloc", void_p}, {"meta__ign", void_p}});
        refcount_acquire =
            func("bpf_refcount_acquire_impl", void_p, {{"p__refcounted_kptr", void_p}, {"meta__ign", void_p}});
        push_front = func("bpf_list_push_front_impl", i32,
                          {{"head", head_p}, {"node", lnode_p}, {"meta__ign", void_p}, {"off", u64t}});
        push_back = func("bpf_list_push_back_impl", i32,
                         {{"head", head_p}, {"node", lnode_p}, {"meta__ign", void_p}, {"off", u64t}});
        pop_front = func("bpf_list_pop_front", lnode_p, {{"head", head_p}});
        pop_back = func("bpf_list_pop_back", lnode_p, {{"head", head_p}});
        rb_add = func("bpf_rbtree_add_impl", i32,
                      {{"root", root_p}, {"node", rnode_p}, {"less", less_p}, {"meta__ign", void_p}, {"off", u64t}});
        rb_remove = func("bpf_rbtree_remove", rnode_p, {{"root", root_p}, {"node", rnode_p}});
        rb_first = func("bpf_rbtree_first", rnode_p, {{"root", root_p}});
        kobj = kt.done();
        std::strcpy(kobj->name, "kestrum");
        refcount_set(&kobj->refcnt, 1);
        jit_kfuncs = true;
        bpf_set_btf_kestrum(kobj);
        std::vector<btf_id_flags_pair> pairs = {
            {obj_new, KF_ACQUIRE | KF_RET_NULL},
            {obj_drop, KF_RELEASE},
            {refcount_acquire, KF_ACQUIRE | KF_RET_NULL | KF_RCU},
            {push_front, 0},
            {push_back, 0},
            {pop_front, KF_ACQUIRE | KF_RET_NULL},
            {pop_back, KF_ACQUIRE | KF_RET_NULL},
            {rb_add, 0},
            {rb_remove, KF_ACQUIRE | KF_RET_NULL},
            {rb_first, KF_RET_NULL},
        };
        // Unlike the buffer in kernel_btf::register_set, this one is a member and lives as long as
        // the object.
        set_mem.resize(sizeof(btf_id_flags_set) + pairs.size() * sizeof(btf_id_flags_pair));
        auto* set = reinterpret_cast<btf_id_flags_set*>(set_mem.data());
        set->cnt = unsigned(pairs.size());
        std::memcpy(set->pairs, pairs.data(), pairs.size() * sizeof(pairs[0]));
        btf_kfunc_id_set kset{nullptr, set, nullptr};
        EXPECT_EQ(register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, &kset), 0);

        // The program's types.
        p_int = pt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
        unsigned pu64 = pt.add(BTF_KIND_INT, "unsigned long long", 0, 8, {0x00000040});
        unsigned p_rnode = pt.add(BTF_KIND_STRUCT, "bpf_rb_node", 1, 32, {pt.str("__opaque"), pu64, 0});
        unsigned p_lnode = pt.add(BTF_KIND_STRUCT, "bpf_list_node", 1, 24, {pt.str("__opaque"), pu64, 0});
        unsigned p_ref = pt.add(BTF_KIND_STRUCT, "bpf_refcount", 1, 4, {pt.str("__opaque"), p_int, 0});
        // Member offsets are in bits: 64 is byte 8 and 320 is byte 40, the same places that trec
        // gives for the node and the count.
        tnode = pt.add(BTF_KIND_STRUCT, "tnode", 3, 48,
                       {pt.str("key"), pu64, 0, pt.str("r"), p_rnode, 64, pt.str("ref"), p_ref, 320});
        lnode = pt.add(BTF_KIND_STRUCT, "lnode", 2, 32, {pt.str("v"), pu64, 0, pt.str("l"), p_lnode, 64});
        // A function without parameters that returns int; graph_env uses its id as the type of
        // every subprogram.
        unsigned proto = pt.add(BTF_KIND_FUNC_PROTO, "", 0, p_int);
        pfunc = pt.add(BTF_KIND_FUNC, "f", 0, proto);
        pobj = pt.done();
        trec = record({field(8, 32, BPF_RB_NODE), field(40, 4, BPF_REFCOUNT)});
        lrec = record({field(8, 24, BPF_LIST_NODE)});
        // tnode is added to the BTF before lnode and so has the smaller id. Swapping those two
        // additions would require swapping the entries here, because the table is ordered by id.
        metas = static_cast<btf_struct_metas*>(
            kzalloc(sizeof(btf_struct_metas) + 2 * sizeof(btf_struct_meta), GFP_KERNEL));
        metas->cnt = 2;
        metas->types[0] = {tnode, trec};  // sorted by id
        metas->types[1] = {lnode, lrec};
        pobj->struct_meta_tab = metas;

        // The graph root names what the tree holds: the BTF and type id of the element, the offset
        // of the node inside it, 8, and the element's record. Adding a node of another type or at
        // another offset is checked against this.
        btf_field root = field(8, 16, BPF_RB_ROOT);
        root.graph_root = {pobj, tnode, 8, trec};
        btf_field head = field(24, 16, BPF_LIST_HEAD);
        head.graph_root = {pobj, lnode, 8, lrec};
        // The fields fill the 40-byte value: lock at 0, root from 8 to 24, head from 24 to 40. The
        // lock guards both collections because it lies in the same value.
        vrec = record({field(0, 4, BPF_SPIN_LOCK), root, head});
        map = static_cast<bpf_map*>(kzalloc(sizeof(bpf_map), GFP_KERNEL));
        map->ops = &graph_map_ops;
        map->map_type = BPF_MAP_TYPE_ARRAY;
        map->key_size = 4;
        map->value_size = 40;
        map->max_entries = 1;
        map->record = vrec;
        map->btf = pobj;
    }
    // The records are allocated apart from the BTF, so the BTF lets go of the meta table before
    // that is freed and is left with no dangling pointer.
    ~graph_btf()
    {
        kfree(map);
        kfree(vrec);
        pobj->struct_meta_tab = nullptr;
        kfree(metas);
        kfree(trec);
        kfree(lrec);
        btf_free_kfunc_set_tab(kobj);
        bpf_set_btf_kestrum(nullptr);
        jit_kfuncs = false;
    }
    static const bpf_map_ops graph_map_ops;
};
const bpf_map_ops graph_btf::graph_map_ops = {};

// Just the two lock helpers are offered; for any other id the null result means that the helper is
// unknown to this program type.
const bpf_func_proto* graph_func_proto(u32 id, const bpf_prog*)
{
    switch (id) {
    case BPF_FUNC_spin_lock:
        return &bpf_spin_lock_proto;
    case BPF_FUNC_spin_unlock:
        return &bpf_spin_unlock_proto;
    default:
        return nullptr;
    }
}
const bpf_verifier_ops graph_ops = {.get_func_proto = graph_func_proto};

struct graph_env : kf_env {
    graph_btf& g;
    // The base constructor has already set kf_ops, so the assignment here replaces it. The
    // function info lives in gb and is reset for each environment, so only one graph_env may use a
    // graph_btf at a time.
    graph_env(graph_btf& gb, std::vector<bpf_insn> p) : kf_env(std::move(p)), g(gb)
    {
        env.ops = &graph_ops;
        env.prog->gpl_compatible = true;
        aux.btf = g.pobj;
        // Indexed by subprogram. Sixteen entries are more than enough, as these programs consist
        // of a main part and at most one callback.
        g.info.assign(16, bpf_func_info{});
        g.info_aux.assign(16, bpf_func_info_aux{});
        for (auto& fi : g.info)
            fi.type_id = g.pfunc;
        aux.func_info = g.info.data();
        aux.func_info_aux = g.info_aux.data();
        env.used_maps[0] = g.map;
        env.used_map_cnt = 1;
        // Every 64-bit immediate load of a map value names the one map.
        for (u32 i = 0; i < env.prog->len; i++)
            if (insns()[i].code == (BPF_LD | BPF_IMM | BPF_DW) && insns()[i].src_reg == BPF_PSEUDO_MAP_VALUE)
                ia(i).map_index = 0;
    }
    // Runs before the base destructors. The info arrays belong to the vectors in graph_btf, so the
    // pointers are cleared to keep them from being freed here as well.
    ~graph_env()
    {
        aux.func_info = nullptr;
        aux.func_info_aux = nullptr;
        aux.btf = nullptr;
    }
};

bpf_insn ldxdw(u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | BPF_DW, dst, src, off); }

// A program assembled piece by piece, with named jump targets.
struct gprog {
    std::vector<bpf_insn> p;
    gprog& operator<<(bpf_insn i)
    {
        p.push_back(i);
        return *this;
    }
    // A 64-bit immediate load takes two instruction slots, which counts in every jump distance
    // across it. The immediate stays 0, and graph_env binds the load to the map.
    gprog& map_value(u8 dst)
    {
        ld_imm64(p, dst, BPF_PSEUDO_MAP_VALUE, 0);
        return *this;
    }
    // The callback's position is stored relative to the slot after the load's first one: a load at
    // 10 that refers to 30 stores 30 - 10 - 1 = 19.
    gprog& func_at(u8 dst, int target)
    {
        int at = int(p.size());
        ld_imm64(p, dst, BPF_PSEUDO_FUNC, target - at - 1);
        return *this;
    }
    // Emits one instruction for offset 0 and two otherwise, so positions are better taken from
    // p.size() than counted by hand.
    gprog& reg_off(u8 dst, u8 src, int off)
    {
        p.push_back(mov64_reg(dst, src));
        if (off)
            p.push_back(add64(dst, off));
        return *this;
    }
    // r<dst> = bpf_obj_new(type); a null result ends the program with 0
    // (the jump lands on "r0 = 0; exit" appended by end()).
    gprog& obj_new(const graph_btf& g, unsigned type, u8 dst)
    {
        // The type id must be a constant, so it is loaded directly. Used as the first step of a
        // program, the allocating call sits at index 2, a number the leak test expects in its
        // message.
        p.push_back(mov64(1, int(type)));
        p.push_back(mov64(2, 0));
        p.push_back(kcall(g.obj_new));
        null_exit(0);
        p.push_back(mov64_reg(dst, 0));
        return *this;
    }
    // Indexes of the jumps that still have offset 0 and wait for end() to aim them.
    std::vector<size_t> null_jumps;
    gprog& null_exit(u8 reg)
    {
        // The size before the push is the index of the jump itself. The jump goes straight to the
        // exit, so no lock or other reference may be held at this point: callers allocate before
        // locking and unlock before checking a popped node.
        null_jumps.push_back(p.size());
        p.push_back(jeq(reg, 0, 0));
        return *this;
    }
    gprog& lock(u8 value_reg, bool unlock = false)
    {
        // The helper call clobbers r0 to r5, so whatever is needed afterwards has to be kept in r6
        // to r9.
        p.push_back(mov64_reg(1, value_reg));
        p.push_back(call_helper(unlock ? BPF_FUNC_spin_unlock : BPF_FUNC_spin_lock));
        return *this;
    }
    // node_off is subtracted, which takes a pointer to the embedded node back to the start of its
    // object: a popped lnode is dropped with 8. A negative value moves forward, which the refusal
    // test uses to pass a pointer into the middle.
    gprog& drop(const graph_btf& g, u8 reg, int node_off = 0)
    {
        reg_off(1, reg, -node_off);
        p.push_back(mov64(2, 0));
        p.push_back(kcall(g.obj_drop));
        return *this;
    }
    // Ends the main program: "r0 = 0; exit", the target of the null
    // checks; the callback (if any) follows.
    std::vector<bpf_insn> end()
    {
        // Everything before this point falls through into the shared exit, and the pending null
        // checks jump to it. For a program that is one obj_new, the jump is at 3 and the exit
        // starts at 5, so its offset becomes 5 - 3 - 1 = 1. Call it once, since it appends to p.
        size_t out = p.size();
        p.push_back(mov64(0, 0));
        p.push_back(exit_insn());
        for (size_t j : null_jumps)
            p[j].off = short(out - j - 1);
        return p;
    }
};

// The tree add with its callback at the end of the program: r6 the map
// value, r7 the new node (owning); body() is the callback.
std::vector<bpf_insn> rbtree_add_prog(const graph_btf& g, std::vector<bpf_insn> cb, bool take_lock = true)
{
    gprog q;
    // The object is allocated before the lock is taken, because the null check may exit and must
    // not do so with the lock held.
    q.map_value(6).obj_new(g, g.tnode, 7);
    if (take_lock)
        q.lock(6);
    // Both offsets happen to be 8: the root's place in the map value and the node's place in
    // tnode.
    q.reg_off(1, 6, 8).reg_off(2, 7, 8);
    // The callback's position is known only after end() has appended the exit, so the load's index
    // is remembered and its immediate set later. With the lock taken the load is at 13 and the
    // callback at 22, which gives 22 - 13 - 1 = 8.
    size_t ld = q.p.size();
    q.func_at(3, 0);  // patched below
    // The metadata and offset arguments are passed as 0; the walk records the real values for this
    // call site.
    q << mov64(4, 0) << mov64(5, 0) << kcall(g.rb_add);
    if (take_lock)
        q.lock(6, true);
    std::vector<bpf_insn> p = q.end();
    int target = int(p.size());
    p[ld].imm = target - int(ld) - 1;
    // The callback goes behind the main program's exit, so it is reached only through the function
    // pointer. Its own jumps are relative and need no change.
    p.insert(p.end(), cb.begin(), cb.end());
    return p;
}

// The environment is destroyed before this returns; callers still read the log, which does not
// belong to it.
int run_graph(graph_btf& g, const std::vector<bpf_insn>& p)
{
    graph_env t(g, p);
    return t.run();
}

bool log_has(const char* s) { return verifier_log().find(s) != std::string::npos; }

TEST(GraphKfuncs, TreeAddWalksItsComparison)
{
    graph_btf g;
    // less(a, b): a->key < b->key, read through the node pointers (the
    // key is 8 bytes before the node member).
    std::vector<bpf_insn> less = {ldxdw(1, 1, -8), ldxdw(2, 2, -8), mov64(0, 1),
                                  insn(BPF_JMP | BPF_JLT | BPF_X, 1, 2, 1), mov64(0, 0), exit_insn()};
    {
        graph_env t(g, rbtree_add_prog(g, less));
        EXPECT_EQ(t.run(), 0) << verifier_log();
        // The call site is marked as a callback caller and the node's
        // offset and type metadata are kept for the rewriting.
        u32 call = 0;
        // Looks for the call after the walk but before any rewriting, while the immediate still is
        // the kfunc's BTF id.
        for (u32 i = 0; i < t.env.prog->len; i++)
            if (t.insns()[i].src_reg == BPF_PSEUDO_KFUNC_CALL && u32(t.insns()[i].imm) == g.rb_add)
                call = i;
        EXPECT_TRUE(t.ia(call).calls_callback);
        EXPECT_EQ(t.ia(call).insert_off, 8u);
        EXPECT_EQ(t.ia(call).kptr_struct_meta, &g.metas->types[0]);
    }

    struct row {
        const char* what;
        std::vector<bpf_insn> p;
        int err;
        const char* msg;
    };
    // The callback stores its node into the tree (it does not own it).
    gprog store;
    // Passes the callback's first node on to another tree add. The arguments are shuffled through
    // r3 because r1 holds that node on entry.
    store.map_value(3);
    store << add64(3, 8) << mov64_reg(2, 1) << mov64_reg(1, 3);
    store << mov64(3, 0) << mov64(4, 0) << mov64(5, 0) << kcall(g.rb_add) << mov64(0, 0) << exit_insn();
    gprog remove;
    // Only r1 is replaced, by the root. r2 still holds the callback's second node, a valid
    // argument for the removal, so what is refused is the callback as the place to do it.
    remove.map_value(1);
    remove << add64(1, 8) << kcall(g.rb_remove) << mov64(0, 0) << exit_insn();
    gprog unlock;
    unlock.map_value(1);
    unlock << call_helper(BPF_FUNC_spin_unlock) << mov64(0, 0) << exit_insn();
    // The last row uses the good comparison and leaves out the lock, so the missing lock is its
    // only flaw. The others run under the lock with a faulty callback.
    std::vector<row> rows = {
        {"returns 2", rbtree_add_prog(g, {mov64(0, 2), exit_insn()}), -EINVAL,
         "At callback return the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)\n"},
        {"returns a pointer", rbtree_add_prog(g, {mov64_reg(0, 1), exit_insn()}), -EACCES, "R0 not a scalar value\n"},
        {"stores its node", rbtree_add_prog(g, store.p), -EINVAL, "arg#1 expected pointer to allocated object\n"},
        {"writes the node member", rbtree_add_prog(g, {stdw(1, 0, 0), mov64(0, 0), exit_insn()}), -EACCES,
         "direct access to bpf_rb_node is disallowed\n"},
        {"removes from the tree", rbtree_add_prog(g, remove.p), -EINVAL,
         "rbtree_remove not allowed in rbtree cb\n"},
        {"unlocks", rbtree_add_prog(g, unlock.p), -EACCES, "can't spin_{lock,unlock} in rbtree cb\n"},
        {"no lock held", rbtree_add_prog(g, less, false), -EINVAL,
         "bpf_spin_lock at off=0 must be held for bpf_rb_root\n"},
    };
    for (auto& r : rows) {
        EXPECT_EQ(run_graph(g, r.p), r.err) << r.what << ": " << verifier_log();
        EXPECT_TRUE(log_has(r.msg)) << r.what << ": " << verifier_log();
    }
}

// r6 the map value; the list push of a new node r7 under the lock.
gprog list_push(const graph_btf& g, bool take_lock = true, bool front = false)
{
    // Returns the program unfinished, with the lock still held if it was taken. The caller adds
    // what it wants to test, then the unlock and end().
    gprog q;
    q.map_value(6).obj_new(g, g.lnode, 7);
    if (take_lock)
        q.lock(6);
    // The head is at 24 in the map value and the node at 8 in lnode. After a successful push r7 no
    // longer owns the object but may still be read until the unlock.
    q.reg_off(1, 6, 24).reg_off(2, 7, 8);
    q << mov64(3, 0) << mov64(4, 0) << kcall(front ? g.push_front : g.push_back);
    return q;
}

TEST(GraphKfuncs, ObjectsListsAndTreesAccepted)
{
    graph_btf g;
    struct row {
        const char* what;
        std::vector<bpf_insn> p;
    };
    // Programs that keep the ownership rules: what is allocated, popped or removed is dropped
    // once, and what is pushed is left to the list.
    std::vector<row> rows;
    {
        gprog q;
        q.obj_new(g, g.lnode, 6);
        q << stdw(6, 0, 7);  // its plain member is the program's to write
        q.drop(g, 6);
        rows.push_back({"new and drop", q.end()});
    }
    {
        gprog q = list_push(g);
        q.lock(6, true);
        rows.push_back({"push back under the lock", q.end()});
    }
    {
        gprog q = list_push(g, true, true);
        q << ldxdw(0, 7, 0);  // the pushed node is readable while the lock is held
        q.lock(6, true);
        rows.push_back({"push front, read before unlock", q.end()});
    }
    for (unsigned pop : {g.pop_front, g.pop_back}) {
        gprog q;
        q.map_value(6).lock(6).reg_off(1, 6, 24);
        // The result is copied to r7 because the unlock overwrites r0. Unlocking comes before the
        // null check, whose jump leads to the exit.
        q << kcall(pop) << mov64_reg(7, 0);
        q.lock(6, true).null_exit(7).drop(g, 7, 8);
        rows.push_back({pop == g.pop_front ? "pop front and drop" : "pop back and drop", q.end()});
    }
    {
        // first, then remove that node; the removed node is owned again.
        gprog q;
        // The null check of rb_first cannot use null_exit, because the lock is still held when it
        // jumps. It gets a tail of its own that unlocks, placed after the main program.
        q.map_value(6).lock(6).reg_off(1, 6, 8);
        q << kcall(g.rb_first);
        // Remembered for patching: the jump is at 7 and the tail begins at 22, so its offset
        // becomes 22 - 7 - 1 = 14.
        size_t empty = q.p.size();
        q << jeq(0, 0, 0) << mov64_reg(2, 0);
        // The root pointer has to be rebuilt, since the call to rb_first clobbered r1.
        q.reg_off(1, 6, 8);
        q << kcall(g.rb_remove) << mov64_reg(7, 0);
        q.lock(6, true).null_exit(7).drop(g, 7, 8);
        std::vector<bpf_insn> p = q.end();
        // An empty tree: unlock and return.
        p[empty].off = short(p.size() - empty - 1);
        p.insert(p.end(), {mov64_reg(1, 6), call_helper(BPF_FUNC_spin_unlock), mov64(0, 0), exit_insn()});
        rows.push_back({"first and remove", p});
    }
    {
        gprog q;
        q.obj_new(g, g.tnode, 6).reg_off(1, 6, 0);
        q << mov64(2, 0) << kcall(g.refcount_acquire) << mov64_reg(7, 0);
        // r6 is dropped before r7 is checked. In the other order the null path would leave with
        // the first reference unreleased.
        q.drop(g, 6).null_exit(7).drop(g, 7);
        rows.push_back({"refcount acquire", q.end()});
    }
    for (auto& r : rows) {
        graph_env t(g, r.p);
        EXPECT_EQ(t.run(), 0) << r.what << ": " << verifier_log();
    }
}

// Each program breaks one rule of ownership, locking or field placement, and both the error and
// its message are checked so that a different refusal does not pass for the expected one.
TEST(GraphKfuncs, ObjectsListsAndTreesRefused)
{
    graph_btf g;
    struct row {
        const char* what;
        std::vector<bpf_insn> p;
        int err;
        const char* msg;
    };
    std::vector<row> rows;
    {
        gprog q;
        // p_int is a valid id in the program's BTF, but of an integer, which cannot be allocated
        // as an object.
        q.obj_new(g, g.p_int, 6).drop(g, 6);
        rows.push_back({"new of an int", q.end(), -EINVAL, "bpf_obj_new type ID argument must be of a struct\n"});
    }
    {
        gprog q;
        // Written out instead of using obj_new, which would insert the null check that this case
        // leaves out.
        q << mov64(1, int(g.lnode)) << mov64(2, 0) << kcall(g.obj_new) << mov64_reg(6, 0);
        q.drop(g, 6);
        rows.push_back({"drop before the null check", q.end(), -EACCES,
                        "Possibly NULL pointer passed to trusted arg0\n"});
    }
    {
        gprog q;
        q.obj_new(g, g.lnode, 6);
        // alloc_insn=2 is the bpf_obj_new call, behind the two argument moves.
        rows.push_back({"new object leaked", q.end(), -EINVAL, "Unreleased reference id=2 alloc_insn=2\n"});
    }
    {
        gprog q;
        // The first drop invalidates every copy of the pointer, so the second is given something
        // that is no longer an object.
        q.obj_new(g, g.lnode, 6).drop(g, 6).drop(g, 6);
        rows.push_back({"dropped twice", q.end(), -EINVAL, "arg#0 expected pointer to allocated object\n"});
    }
    {
        gprog q;
        // The -8 moves the pointer 8 bytes forward, to the node member; a release function accepts
        // only the start of the object.
        q.obj_new(g, g.lnode, 6).drop(g, 6, -8);
        rows.push_back({"drop at the node", q.end(), -EINVAL, "R1 must have zero offset when passed to release func"});
    }
    {
        gprog q = list_push(g, false);
        rows.push_back({"push without the lock", q.end(), -EINVAL,
                        "bpf_spin_lock at off=0 must be held for bpf_list_head\n"});
    }
    {
        gprog q = list_push(g);
        // The first push took ownership of r7 away, and the second push needs an owning pointer.
        q.reg_off(1, 6, 24).reg_off(2, 7, 8);
        q << mov64(3, 0) << mov64(4, 0) << kcall(g.push_back);
        q.lock(6, true);
        rows.push_back({"pushed twice", q.end(), -EINVAL, "arg#1 expected pointer to allocated object\n"});
    }
    {
        // Pointers without ownership last as long as the lock is held. After the unlock another
        // program could remove and free the node, so r7 turns into a plain scalar.
        gprog q = list_push(g);
        q.lock(6, true);
        q << ldxdw(0, 7, 0);
        rows.push_back({"node used after unlock", q.end(), -EACCES, "R7 invalid mem access 'scalar'\n"});
    }
    {
        gprog q = list_push(g);
        q.lock(6, true).drop(g, 7);
        rows.push_back({"pushed node dropped", q.end(), -EINVAL, "arg#0 expected pointer to allocated object\n"});
    }
    {
        gprog q;
        // The object itself is passed as the node, at offset 0, while lnode has its node at 8.
        q.map_value(6).obj_new(g, g.lnode, 7).lock(6).reg_off(1, 6, 24).reg_off(2, 7, 0);
        q << mov64(3, 0) << mov64(4, 0) << kcall(g.push_back);
        q.lock(6, true);
        rows.push_back({"node at the wrong offset", q.end(), -EINVAL, "bpf_list_node not found at offset=0\n"});
    }
    {
        // A tree node pushed on the list: the list holds lnodes.
        gprog q;
        // Offset 8 does hold a node in tnode, but a tree node, so the offset alone is not enough:
        // the kind of field must match too.
        q.map_value(6).obj_new(g, g.tnode, 7).lock(6).reg_off(1, 6, 24).reg_off(2, 7, 8);
        q << mov64(3, 0) << mov64(4, 0) << kcall(g.push_back);
        q.lock(6, true);
        rows.push_back({"tree node on the list", q.end(), -EINVAL, "bpf_list_node not found at offset=8\n"});
    }
    {
        gprog q;
        // The popped node arrives owned in r0 and nothing keeps or drops it, so its reference is
        // still open at the exit.
        q.map_value(6).lock(6).reg_off(1, 6, 24);
        q << kcall(g.pop_front);
        q.lock(6, true);
        rows.push_back({"popped node leaked", q.end(), -EINVAL, "Unreleased reference id="});
    }
    {
        gprog q;
        q.map_value(6).reg_off(1, 6, 24);
        q << kcall(g.pop_front);
        rows.push_back({"pop without the lock", q.end(), -EINVAL,
                        "bpf_spin_lock at off=0 must be held for bpf_list_head\n"});
    }
    {
        gprog q;
        // The lock is missing as well, but the wrong offset is what gets reported: 24 is the list
        // head, and without a root there is no collection to look for a lock on.
        q.map_value(6).reg_off(1, 6, 24);
        q << kcall(g.rb_first);
        rows.push_back({"tree root at the list's offset", q.end(), -EINVAL, "bpf_rb_root not found at offset=24\n"});
    }
    {
        gprog q;
        q.map_value(6).reg_off(1, 6, 8);
        q << kcall(g.rb_first);
        rows.push_back({"first without the lock", q.end(), -EINVAL,
                        "bpf_spin_lock at off=0 must be held for bpf_rb_root\n"});
    }
    {
        // remove of a node the program owns (not one of the tree's)
        gprog q;
        // A node fresh from bpf_obj_new is in no tree. Removal expects a pointer obtained from the
        // tree, which does not own its object.
        q.map_value(6).obj_new(g, g.tnode, 7).lock(6).reg_off(1, 6, 8).reg_off(2, 7, 8);
        q << kcall(g.rb_remove);
        q.lock(6, true);
        rows.push_back({"remove of an owned node", q.end(), -EINVAL,
                        "rbtree_remove node input must be non-owning ref\n"});
    }
    {
        // rbtree_first's node is the tree's: gone after the unlock.
        gprog q;
        q.map_value(6).lock(6).reg_off(1, 6, 8);
        // Kept in r7 across the unlock on purpose: the copy loses its validity together with the
        // original.
        q << kcall(g.rb_first) << mov64_reg(7, 0);
        q.lock(6, true).null_exit(7);
        q << ldxdw(0, 7, -8);
        rows.push_back({"first's node after unlock", q.end(), -EACCES, "R7 invalid mem access 'scalar'\n"});
    }
    {
        gprog q;
        // lnode has a list node but no count, so there is nothing to increment.
        q.obj_new(g, g.lnode, 6).reg_off(1, 6, 0);
        q << mov64(2, 0) << kcall(g.refcount_acquire);
        q.drop(g, 6);
        rows.push_back({"refcount of a type without one", q.end(), -EINVAL,
                        "arg#0 doesn't point to a type with bpf_refcount field\n"});
    }
    {
        gprog q;
        q.obj_new(g, g.tnode, 6).reg_off(1, 6, 0);
        // The new count is returned in r0 and not kept. Dropping r6 gives back the first reference
        // only, and the second remains open.
        q << mov64(2, 0) << kcall(g.refcount_acquire);
        q.drop(g, 6);
        rows.push_back({"acquired count leaked", q.end(), -EINVAL, "Unreleased reference id="});
    }
    {
        gprog q;
        q.map_value(6).obj_new(g, g.lnode, 7);
        // Dropping an object may free it and run destructors of its fields, so it counts among the
        // calls that are not allowed under a spin lock.
        q << mov64_reg(1, 6) << call_helper(BPF_FUNC_spin_lock);
        q.drop(g, 7);
        rows.push_back({"drop under the lock", q.end(), -EINVAL, "function calls are not allowed while holding a lock\n"});
    }
    for (auto& r : rows) {
        EXPECT_EQ(run_graph(g, r.p), r.err) << r.what << ": " << verifier_log();
        EXPECT_TRUE(log_has(r.msg)) << r.what << ": " << verifier_log();
    }
}

// ---- Device-bound metadata kfuncs -----------------------------------------------------------------

int drv_timestamp(const xdp_md*, u64* ts)
{
    *ts = 1;
    return 0;
}
int drv_hash(const xdp_md*, u32* hash, u32*)
{
    *hash = 2;
    return 0;
}
// The order of the members matters: timestamp first, then hash. The tests compare the readers'
// addresses and do not call them.
const xdp_metadata_ops drv_meta_ops = {drv_timestamp, drv_hash};

// A kernel BTF with the two metadata readers and one ordinary kfunc. No kfunc set is registered,
// since the tests using it stop after collection and do not walk the program.
struct xdp_meta_btf {
    btf_table bt;
    btf* obj;
    unsigned rx_timestamp, rx_hash, other;
    xdp_meta_btf()
    {
        unsigned i32 = bt.add(BTF_KIND_INT, "int", 0, 4, {0x01000020});
        unsigned u32t = bt.add(BTF_KIND_INT, "unsigned int", 0, 4, {0x00000020});
        unsigned u64t = bt.add(BTF_KIND_INT, "unsigned long long", 0, 8, {0x00000040});
        unsigned md = bt.add(BTF_KIND_STRUCT, "xdp_md", 1, 4, {bt.str("data"), u32t, 0});
        unsigned md_p = bt.add(BTF_KIND_PTR, "", 0, md);
        unsigned u32_p = bt.add(BTF_KIND_PTR, "", 0, u32t);
        unsigned u64_p = bt.add(BTF_KIND_PTR, "", 0, u64t);
        unsigned ts_proto =
            bt.add(BTF_KIND_FUNC_PROTO, "", 2, i32, {bt.str("ctx"), md_p, bt.str("timestamp"), u64_p});
        rx_timestamp = bt.add(BTF_KIND_FUNC, "bpf_xdp_metadata_rx_timestamp", 0, ts_proto);
        unsigned hash_proto = bt.add(BTF_KIND_FUNC_PROTO, "", 3, i32,
                                     {bt.str("ctx"), md_p, bt.str("hash"), u32_p, bt.str("rss_type"), u32_p});
        rx_hash = bt.add(BTF_KIND_FUNC, "bpf_xdp_metadata_rx_hash", 0, hash_proto);
        // Shares the timestamp reader's prototype, so its different treatment can come only from
        // its id.
        other = bt.add(BTF_KIND_FUNC, "kf_other", 0, ts_proto);
        obj = bt.done();
        std::strcpy(obj->name, "kestrum");
        refcount_set(&obj->refcnt, 1);
        jit_kfuncs = true;
        bpf_set_btf_kestrum(obj);
        // Filling slot 0 switches the wrapped id functions from the image's answers to these ids.
        // It works as a switch because a real BTF id is nonzero, 0 being void.
        xdp_meta_ids[0] = rx_timestamp;
        xdp_meta_ids[1] = rx_hash;
    }
    ~xdp_meta_btf()
    {
        // Back to zero, or the wrappers would go on matching ids of a BTF that is gone.
        xdp_meta_ids[0] = xdp_meta_ids[1] = 0;
        bpf_set_btf_kestrum(nullptr);
        jit_kfuncs = false;
    }
};

// An XDP program calling the given kfuncs, bound (or not) to a device
// whose driver has the given metadata readers.
struct bound_env : kf_env {
    net_device* dev;
    bpf_prog_offload binding{};
    // Turns the traffic-control environment of the base into an XDP one. The device is a zeroed
    // structure with the reader table as its only content, and only a bound program gets the
    // binding that leads to it.
    bound_env(std::vector<bpf_insn> p, bool bound, bool offloaded, const xdp_metadata_ops* ops)
        : kf_env(std::move(p))
    {
        env.prog->type = BPF_PROG_TYPE_XDP;
        dev = static_cast<net_device*>(kzalloc(sizeof(net_device), GFP_KERNEL));
        dev->xdp_metadata_ops = ops;
        aux.dev_bound = bound;
        aux.offload_requested = offloaded;
        if (bound) {
            binding.prog = env.prog;
            binding.netdev = dev;
            aux.offload = &binding;
        }
    }
    // The binding is a member and the device is freed here, so the program's references to them
    // are cleared before the base destructor runs.
    ~bound_env()
    {
        aux.offload = nullptr;
        aux.dev_bound = aux.offload_requested = false;
        kfree(dev);
    }
    // The address the call of kfunc id goes to (0: no descriptor).
    unsigned long addr(unsigned id)
    {
        // Useful only after collection has run, which is what creates the descriptors.
        u8* a = nullptr;
        if (bpf_get_kfunc_addr(env.prog, id, 0, &a))
            return 0;
        return reinterpret_cast<unsigned long>(a);
    }
};

// The kernel symbol of kfunc id, looked up by the BTF's own name.
unsigned long symbol_of(const xdp_meta_btf& k, unsigned id)
{
    // The name must be the one inside the BTF: the wrapped lookup derives the address from the
    // pointer, so a literal with the same text would give another result.
    return kallsyms_lookup_name(btf_name_by_offset(k.obj, btf_type_by_id(k.obj, id)->name_off));
}

// One overload per reader signature, so that naming a reader picks the matching one without a cast
// at the call.
unsigned long addr_of(int (*f)(const xdp_md*, u64*)) { return reinterpret_cast<unsigned long>(f); }
unsigned long addr_of(int (*f)(const xdp_md*, u32*, u32*)) { return reinterpret_cast<unsigned long>(f); }

TEST(DevBoundKfuncs, BoundProgramCallsTheDriversReaders)
{
    xdp_meta_btf k;
    // All three kinds of callee are in one program, so replacing the readers' addresses can be
    // compared with leaving the third alone.
    std::vector<bpf_insn> p = {kcall(k.rx_timestamp), kcall(k.rx_hash), kcall(k.other), mov64(0, 0), exit_insn()};
    {
        bound_env t(p, true, false, &drv_meta_ops);
        ASSERT_EQ(add_subprog_and_kfunc(&t.env), 0) << verifier_log();
        EXPECT_EQ(t.addr(k.rx_timestamp), addr_of(drv_timestamp));
        EXPECT_EQ(t.addr(k.rx_hash), addr_of(drv_hash));
        // Any other kfunc keeps its own symbol.
        EXPECT_EQ(t.addr(k.other), symbol_of(k, k.other));
        // The calls are aimed at the readers once rewritten.
        bpf_insn call = t.insns()[1];
        // Rewrites a copy, which leaves the program itself as it was collected.
        ASSERT_EQ(fixup_kfunc_call(&t.env, &call), 0);
        // The immediate of a rewritten call is the distance from __bpf_call_base to the target,
        // cut to 32 bits.
        EXPECT_EQ(call.imm, s32(addr_of(drv_hash) - reinterpret_cast<unsigned long>(__bpf_call_base)));
    }
    {
        // A driver without readers: the generic bodies.
        bound_env t(p, true, false, nullptr);
        // Binding alone does not change the address: without a reader table on the device both
        // calls keep the kernel's own functions.
        ASSERT_EQ(add_subprog_and_kfunc(&t.env), 0) << verifier_log();
        EXPECT_EQ(t.addr(k.rx_timestamp), symbol_of(k, k.rx_timestamp));
        EXPECT_EQ(t.addr(k.rx_hash), symbol_of(k, k.rx_hash));
    }
}

TEST(DevBoundKfuncs, UnboundOrOffloadedProgramsAreRefused)
{
    xdp_meta_btf k;
    struct row {
        const char* what;
        bool bound, offloaded;
        unsigned callee;
        int err;
        const char* log;
    };
    // The offloaded row is bound as well, so it gets past the check for a bound program and fails
    // for the offload. The last row shows that an unbound program may still call a kfunc that
    // reads no metadata.
    std::vector<row> rows = {
        {"unbound, timestamp", false, false, k.rx_timestamp, -EINVAL, "metadata kfuncs require device-bound program\n"},
        {"unbound, hash", false, false, k.rx_hash, -EINVAL, "metadata kfuncs require device-bound program\n"},
        {"offloaded", true, true, k.rx_hash, -EINVAL, "metadata kfuncs can't be offloaded\n"},
        {"unbound, other kfunc", false, false, k.other, 0, ""},
    };
    for (auto& r : rows) {
        bound_env t({kcall(r.callee), mov64(0, 0), exit_insn()}, r.bound, r.offloaded, &drv_meta_ops);
        EXPECT_EQ(add_subprog_and_kfunc(&t.env), r.err) << r.what;
        EXPECT_EQ(verifier_log(), r.log) << r.what;
    }
    // Without a kernel BTF naming them, no id is a metadata kfunc.
    xdp_meta_ids[0] = xdp_meta_ids[1] = 0;
    // With slot 0 cleared the wrapper asks the real function again. Id 0 is tried too, because it
    // equals an unset slot and must not match one.
    EXPECT_FALSE(bpf_dev_bound_kfunc_id(k.rx_timestamp));
    EXPECT_FALSE(bpf_dev_bound_kfunc_id(0));
}

}  // namespace
}  // namespace kfunc_test
