// Whole walks over programs that call helpers and subprograms: sockets
// acquired and released (or leaked, or released twice), nested frames up to
// the limit, a stack pointer returned to the caller, references handed back
// by a callee, and bpf_loop callbacks with their return range and leaks.
#include <gtest/gtest.h>

#include <orvek/slab.h>

#include "pass_env.h"

namespace {

using namespace pass_test;

const bpf_func_proto sk_lookup_proto = {.ret_type = RET_PTR_TO_SOCKET, .arg_type = {ARG_PTR_TO_CTX}};
const bpf_func_proto skc_lookup_proto = {.ret_type = RET_PTR_TO_SOCKET};
const bpf_func_proto sk_release_proto = {.ret_type = RET_INTEGER,
                                         .arg_type = {ARG_PTR_TO_BTF_ID_SOCK_COMMON | OBJ_RELEASE}};
const bpf_func_proto loop_proto = {
    .ret_type = RET_INTEGER,
    .arg_type = {ARG_SCALAR, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | PTR_MAYBE_NULL, ARG_ANYTHING}};

const bpf_func_proto* test_func_proto(u32 id, const bpf_prog*)
{
    switch (id) {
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
    call_env(std::vector<bpf_insn> p, bool capable = true) : pass_env(std::move(p), capable)
    {
        env.prog->type = BPF_PROG_TYPE_SCHED_CLS;
        env.bypass_spec_v1 = env.bypass_spec_v4 = capable;
        env.allow_uninit_stack = capable;
        env.ops = &call_ops;
        env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
        // Every function static, as function-address loads need.
        info.resize(16);
        info_aux.resize(16);
        aux.func_info = info.data();
        aux.func_info_aux = info_aux.data();
    }
    ~call_env()
    {
        aux.func_info = nullptr;
        aux.func_info_aux = nullptr;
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

bpf_insn mov64_reg(u8 dst, u8 src) { return insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src); }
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
         "R1 type=? expected="},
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

}  // namespace
