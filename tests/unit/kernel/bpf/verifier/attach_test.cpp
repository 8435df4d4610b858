// The attach step at load: the sleepable rules, struct_ops without kernel
// BTF, and extension programs taking their target's type, operations and
// trampoline.
#include <gtest/gtest.h>

#include <orvek/bpf_jit.h>
#include <orvek/errno.h>

#include "pass_env.h"

namespace attach_test {

namespace {

// What the wrapped attach-target check answers, and how often it ran.
int target_calls;
// What the wrapped check returns: zero accepts the target and fills in its name, anything else
// refuses it. Like target_calls it is shared by the tests, so a test that changes it must set it
// back to 0.
int target_err;
const char* target_name = "replaced";

}  // namespace

// Takes the place of bpf_check_attach_target through the linker's wrap option, which sends calls
// for the symbol here. The name must match the mangled signature exactly, so a change to the
// parameters needs a change here. Only tgt_name is filled in; the rest of info stays as the caller
// left it.
extern "C" int __wrap__ZN5orvek23bpf_check_attach_targetEPNS_16bpf_verifier_logEPKNS_8bpf_progES4_jPNS_22bpf_attach_target_infoE(
    orvek::bpf_verifier_log*, const orvek::bpf_prog*, const orvek::bpf_prog*, orvek::u32,
    orvek::bpf_attach_target_info* info)
{
    target_calls++;
    if (!target_err)
        info->tgt_name = target_name;
    return target_err;
}

namespace {

using namespace pass_test;

TEST(Attach, SleepableRulesAndStructOps)
{
    struct row {
        const char* name;
        u32 type;
        bool sleepable;
        int err;
        // Compared in full, so an empty string also demands that an accepted row prints nothing.
        const char* log;
    } rows[] = {
        {"syscall program, sleepable", BPF_PROG_TYPE_SYSCALL, true, 0, ""},
        {"syscall program, not sleepable", BPF_PROG_TYPE_SYSCALL, false, -EINVAL,
         "Syscall programs can only be sleepable\n"},
        {"sleepable socket filter", BPF_PROG_TYPE_SOCKET_FILTER, true, -EINVAL,
         "Only fentry/fexit/fmod_ret, lsm, iter, uprobe, and struct_ops programs can be sleepable\n"},
        {"sleepable XDP program", BPF_PROG_TYPE_XDP, true, -EINVAL,
         "Only fentry/fexit/fmod_ret, lsm, iter, uprobe, and struct_ops programs can be sleepable\n"},
        {"socket filter", BPF_PROG_TYPE_SOCKET_FILTER, false, 0, ""},
        {"struct_ops program", BPF_PROG_TYPE_STRUCT_OPS, false, -524, "attach_btf_id 7 is not a supported struct\n"},
        {"sleepable struct_ops program", BPF_PROG_TYPE_STRUCT_OPS, true, -524,
         "attach_btf_id 7 is not a supported struct\n"},
    };
    for (const auto& w : rows) {
        pass_env t({exit_insn()});
        t.env.prog->type = w.type;
        t.aux.sleepable = w.sleepable;
        t.aux.attach_btf_id = 7;
        target_calls = 0;
        // The sleepable struct_ops row gets -524 and not -EINVAL: it passes the sleepable rule and
        // fails only at the lookup of its struct, whose message quotes the id 7.
        EXPECT_EQ(check_attach_btf_id(&t.env), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
        // None of these looks a target up.
        EXPECT_EQ(target_calls, 0) << w.name;
    }
}

TEST(Attach, ExtensionTakesItsTargetsType)
{
    // A bpf_prog is followed by its instructions in memory, so the target lives in a zeroed buffer
    // sized for one instruction.
    std::vector<unsigned char> tgt_mem(bpf_prog_size(1), 0);
    bpf_prog_aux tgt_aux{};
    auto* tgt = reinterpret_cast<bpf_prog*>(tgt_mem.data());
    tgt->aux = &tgt_aux;
    tgt->type = BPF_PROG_TYPE_SCHED_CLS;
    tgt->expected_attach_type = 0;
    // Becomes the upper half of the trampoline's key. With the BTF id 3 set below, the key is
    // 0x123400000003.
    tgt_aux.id = 0x1234;
    tgt_aux.tail_call_reachable = true;

    pass_env t({exit_insn()});
    t.env.prog->type = BPF_PROG_TYPE_EXT;
    // Differs from the target's 0, so the check afterwards proves that the step overwrote it.
    t.env.prog->expected_attach_type = 9;
    t.aux.dst_prog = tgt;
    t.aux.attach_btf_id = 3;
    // Starts with the extension's own operations, so that the switch to those of the target's type
    // can be seen.
    t.env.ops = &bpf_extension_verifier_ops;
    target_err = 0;
    target_calls = 0;
    ASSERT_EQ(check_attach_btf_id(&t.env), 0) << verifier_log();
    EXPECT_EQ(target_calls, 1);
    EXPECT_EQ(t.env.ops, bpf_prog_type_verifier_ops(BPF_PROG_TYPE_SCHED_CLS));
    EXPECT_EQ(t.env.prog->expected_attach_type, 0u);
    EXPECT_EQ(t.aux.saved_dst_prog_type, u32(BPF_PROG_TYPE_SCHED_CLS));
    EXPECT_EQ(t.aux.saved_dst_attach_type, 0u);
    EXPECT_STREQ(t.aux.attach_func_name, target_name);
    ASSERT_NE(t.aux.dst_trampoline, nullptr);
    EXPECT_EQ(t.aux.dst_trampoline->key, (u64(0x1234) << 32) | 3);
    // The target can reach a tail call: the trampoline keeps its context.
    EXPECT_TRUE(t.aux.dst_trampoline->flags & 0x80);
    // Releases the trampoline reference that the attach step stored in aux.
    bpf_trampoline_put(t.aux.dst_trampoline);

    // A refused target ends the step with its error.
    pass_env u({exit_insn()});
    // A fresh environment, so the null trampoline and the zero type checked below cannot be
    // affected by the accepted run.
    u.env.prog->type = BPF_PROG_TYPE_EXT;
    u.aux.dst_prog = tgt;
    target_err = -EINVAL;
    EXPECT_EQ(check_attach_btf_id(&u.env), -EINVAL);
    EXPECT_EQ(u.aux.dst_trampoline, nullptr);
    EXPECT_EQ(u.aux.saved_dst_prog_type, 0u);
    target_err = 0;
}

}  // namespace
}  // namespace attach_test
