// Syscall programs compiled by clang (progs/helpers.c) calling helpers of
// the generic set, walked with the syscall type's own helper table, as
// root and with CAP_BPF alone: each is accepted, every call it makes
// names a helper of that table, and after the call fix-ups every helper
// call is aimed at that helper's function.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "../bpf_support.h"
#include "bpf_verifier_helpers.h"
#include "btf_tables.h"
#include "pass_env.h"

namespace {

using namespace pass_test;

std::vector<bpf_insn> insns_of(const corpus::program& p)
{
    std::vector<bpf_insn> v(p.len);
    std::memcpy(v.data(), p.insns, p.len * sizeof(bpf_insn));
    return v;
}

// With the compiler's BTF, func info and line info, which a callback's
// subprogram needs.
struct syscall_env : pass_env {
    btf_table bt;
    bpf_attr attr{};
    explicit syscall_env(const corpus::program& p) : pass_env(insns_of(p))
    {
        bt.load(&corpus::btf_types[0][0], sizeof(corpus::btf_types[0]) / sizeof(unsigned), corpus::btf_type_words,
                sizeof(corpus::btf_type_words) / sizeof(unsigned), corpus::btf_strings, sizeof(corpus::btf_strings));
        aux.btf = bt.done();
        attr.prog_load.func_info = u64(reinterpret_cast<orvek::uintptr_t>(p.funcs));
        attr.prog_load.func_info_rec_size = 8;
        attr.prog_load.func_info_cnt = p.nr_funcs;
        attr.prog_load.line_info = u64(reinterpret_cast<orvek::uintptr_t>(p.lines));
        attr.prog_load.line_info_rec_size = 16;
        attr.prog_load.line_info_cnt = p.nr_lines;
        env.prog->type = BPF_PROG_TYPE_SYSCALL;
        env.prog->aux->sleepable = true;
        env.ops = bpf_prog_type_verifier_ops(BPF_PROG_TYPE_SYSCALL);
        env.bypass_spec_v1 = env.bypass_spec_v4 = true;
        env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    }
    ~syscall_env()
    {
        kfree(env.explored_states);
        kvfree(aux.func_info);
        kfree(aux.func_info_aux);
        kvfree(aux.linfo);
    }
    int run()
    {
        int err = cfg();
        if (!err)
            err = check_btf_func(&env, &attr, KERNEL_BPFPTR(&attr));
        if (!err)
            err = check_btf_line(&env, &attr, KERNEL_BPFPTR(&attr));
        if (err)
            return err;
        verifier_log().clear();
        return do_check_main(&env);
    }
};

TEST(HelperCorpus, Accepted)
{
    ASSERT_EQ(sizeof(corpus::programs) / sizeof(corpus::programs[0]), 5u);
    for (auto caps : {std::initializer_list<int>{CAP_SYS_ADMIN, CAP_BPF, CAP_PERFMON},
                      std::initializer_list<int>{CAP_BPF}}) {
        bpf_test::with_caps c(caps);
        for (const auto& p : corpus::programs) {
            syscall_env t(p);
            ASSERT_NE(t.env.ops, nullptr);
            EXPECT_EQ(t.run(), 0) << p.name << "\n" << verifier_log();
            std::vector<std::pair<u32, const bpf_func_proto*>> calls;
            for (u32 i = 0; i < t.env.prog->len; i++) {
                const bpf_insn* in = &t.env.prog->insnsi[i];
                if (!bpf_helper_call(in))
                    continue;
                const bpf_func_proto* fn = t.env.ops->get_func_proto(u32(in->imm), t.env.prog);
                EXPECT_NE(fn, nullptr) << p.name << " " << i;
                if (fn)
                    calls.push_back({i, fn});
            }
            EXPECT_GE(calls.size(), 1u) << p.name;
            // None of these helpers is patched: the calls keep their
            // places and get the distance to the helper's function.
            ASSERT_EQ(do_misc_fixups(&t.env), 0) << p.name << "\n" << verifier_log();
            for (auto [i, fn] : calls) {
                const bpf_insn* in = &t.env.prog->insnsi[i];
                ASSERT_TRUE(bpf_helper_call(in)) << p.name << " " << i;
                EXPECT_EQ(in->imm, s32(reinterpret_cast<std::uintptr_t>(fn->func) -
                                       reinterpret_cast<std::uintptr_t>(&__bpf_call_base)))
                    << p.name << " " << i;
            }
        }
    }
}

}  // namespace
