// Syscall programs compiled by clang (progs/helpers.c) calling helpers of
// the generic set, walked with the syscall type's own helper table, as
// root and with CAP_BPF alone: each is accepted, and every call it makes
// names a helper of that table.
#include <gtest/gtest.h>

#include <cstring>

#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include "../bpf_support.h"
#include "bpf_verifier_helpers.h"
#include "pass_env.h"

namespace {

using namespace pass_test;

std::vector<bpf_insn> insns_of(const corpus::program& p)
{
    std::vector<bpf_insn> v(p.len);
    std::memcpy(v.data(), p.insns, p.len * sizeof(bpf_insn));
    return v;
}

struct syscall_env : pass_env {
    explicit syscall_env(const corpus::program& p) : pass_env(insns_of(p))
    {
        env.prog->type = BPF_PROG_TYPE_SYSCALL;
        env.prog->aux->sleepable = true;
        env.ops = bpf_prog_type_verifier_ops(BPF_PROG_TYPE_SYSCALL);
        env.bypass_spec_v1 = env.bypass_spec_v4 = true;
        env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    }
    ~syscall_env() { kfree(env.explored_states); }
    int run()
    {
        int err = cfg();
        if (err)
            return err;
        verifier_log().clear();
        return do_check_main(&env);
    }
};

TEST(HelperCorpus, Accepted)
{
    ASSERT_EQ(sizeof(corpus::programs) / sizeof(corpus::programs[0]), 3u);
    for (auto caps : {std::initializer_list<int>{CAP_SYS_ADMIN, CAP_BPF, CAP_PERFMON},
                      std::initializer_list<int>{CAP_BPF}}) {
        bpf_test::with_caps c(caps);
        for (const auto& p : corpus::programs) {
            syscall_env t(p);
            ASSERT_NE(t.env.ops, nullptr);
            EXPECT_EQ(t.run(), 0) << p.name << "\n" << verifier_log();
            int calls = 0;
            for (u32 i = 0; i < t.env.prog->len; i++) {
                const bpf_insn* in = &t.env.prog->insnsi[i];
                if (!bpf_helper_call(in))
                    continue;
                calls++;
                EXPECT_NE(t.env.ops->get_func_proto(u32(in->imm), t.env.prog), nullptr) << p.name << " " << i;
            }
            EXPECT_GE(calls, 1) << p.name;
        }
    }
}

}  // namespace
