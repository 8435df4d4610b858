// Raw programs through the walk with a context that hands out packet
// pointers (data at offset 0, data_end at 4, data_meta at 8), as root and
// as nobody: accesses behind a proven range are accepted and those outside
// refused, a repeated comparison after the pointer moved left is walked
// both ways, and a read on a branch predicted never taken is refused only
// for loaders that do not bypass the speculation protection.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/slab.h>

#include "pass_env.h"
#include "verifier_internal.h"

namespace pkt_walk_test {

namespace {

using namespace pass_test;

bool pkt_ctx_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    if (type != BPF_READ || size != 4)
        return false;
    switch (off) {
    case 0:
        info->reg_type = PTR_TO_PACKET;
        return true;
    case 4:
        info->reg_type = PTR_TO_PACKET_END;
        return true;
    case 8:
        info->reg_type = PTR_TO_PACKET_META;
        return true;
    default:
        return false;
    }
}

const bpf_verifier_ops pkt_ops = {.is_valid_access = pkt_ctx_access};

struct pkt_env : pass_env {
    pkt_env(std::vector<bpf_insn> p, bool capable) : pass_env(std::move(p), capable)
    {
        env.prog->type = BPF_PROG_TYPE_XDP;
        env.bypass_spec_v1 = env.bypass_spec_v4 = capable;
        env.ops = &pkt_ops;
        env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    }
    ~pkt_env() { kfree(env.explored_states); }
    int run()
    {
        int err = cfg();
        if (err)
            return err;
        verifier_log().clear();
        return do_check_main(&env);
    }
};

bpf_insn ldx_w(u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | BPF_W, dst, src, off); }
bpf_insn ldx_b(u8 dst, u8 src, short off) { return insn(BPF_LDX | BPF_MEM | BPF_B, dst, src, off); }
bpf_insn sub64(u8 dst, int imm) { return insn(BPF_ALU64 | BPF_SUB | BPF_K, dst, 0, 0, imm); }
bpf_insn jx(u8 op, u8 dst, u8 src, short off) { return insn(BPF_JMP | op | BPF_X, dst, src, off); }

// r2 = data, r3 = data_end, r4 = data + 8.
std::vector<bpf_insn> prologue()
{
    return {ldx_w(2, 1, 0), ldx_w(3, 1, 4), mov64_reg(4, 2), add64(4, 8)};
}
std::vector<bpf_insn> operator+(std::vector<bpf_insn> a, const std::vector<bpf_insn>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct fixture {
    const char* name;
    std::vector<bpf_insn> prog;
    int err;           // for both loaders
    const char* tail;  // the end of the log of a refusal
    const char* nobody_tail = nullptr;  // when nobody's differs
};

TEST(PktWalk, AccessesBehindRangeChecks)
{
    const fixture fixtures[] = {
        // if r4 > data_end goto out; the 8 bytes before r4 are readable.
        {"read within the proven range",
         prologue() + std::vector<bpf_insn>{jx(BPF_JGT, 4, 3, 1), ldx_b(0, 2, 7), mov64(0, 0), exit_insn()}, 0, ""},
        {"read through the compared pointer",
         prologue() + std::vector<bpf_insn>{jx(BPF_JGT, 4, 3, 1), ldx_b(0, 4, -1), mov64(0, 0), exit_insn()}, 0, ""},
        {"read just past the range",
         prologue() + std::vector<bpf_insn>{jx(BPF_JGT, 4, 3, 1), ldx_b(0, 2, 8), mov64(0, 0), exit_insn()}, -EACCES,
         "R2 offset is outside of the packet\n"},
        {"read on the branch beyond the end",
         prologue() + std::vector<bpf_insn>{jx(BPF_JGT, 4, 3, 2), mov64(0, 0), exit_insn(), ldx_b(0, 2, 0),
                                            mov64(0, 0), exit_insn()},
         -EACCES, "R2 offset is outside of the packet\n"},
        // The mirrored form: if data_end >= r4 the range holds on the taken way.
        {"mirrored comparison",
         prologue() + std::vector<bpf_insn>{jx(BPF_JGE, 3, 4, 2), mov64(0, 0), exit_insn(), ldx_b(0, 2, 7),
                                            mov64(0, 0), exit_insn()},
         0, ""},
        {"read without any check", prologue() + std::vector<bpf_insn>{ldx_b(0, 2, 0), mov64(0, 0), exit_insn()},
         -EACCES, "R2 offset is outside of the packet\n"},
        // A variable move loses the range.
        {"read after a variable move",
         prologue() + std::vector<bpf_insn>{jx(BPF_JGT, 4, 3, 4), ldx_b(5, 2, 0), insn(BPF_ALU64 | BPF_AND | BPF_K, 5, 0, 0, 3),
                                            insn(BPF_ALU64 | BPF_ADD | BPF_X, 2, 5), ldx_b(0, 2, 0), mov64(0, 0),
                                            exit_insn()},
         -EACCES, "R2 offset is outside of the packet\n",
         // Unprivileged loaders cannot mask a packet pointer's offset.
         "R2 has pointer with unsupported alu operation, pointer arithmetic with it prohibited for !root\n"},
        // Meta data proven against the packet start.
        {"meta read within range",
         std::vector<bpf_insn>{ldx_w(2, 1, 0), ldx_w(6, 1, 8), mov64_reg(4, 6), add64(4, 4), jx(BPF_JGT, 4, 2, 1),
                               ldx_b(0, 6, 3), mov64(0, 0), exit_insn()},
         0, ""},
        // The pointer moved left after the end marker was learnt: the
        // repeated test is not predicted, and its fall-through reads a
        // byte no comparison proved.
        {"end marker after moving left",
         prologue() + std::vector<bpf_insn>{jx(BPF_JGT, 4, 3, 2), mov64(0, 0), exit_insn(), sub64(4, 8),
                                            jx(BPF_JGT, 4, 3, 1), ldx_b(0, 4, 0), mov64(0, 0), exit_insn()},
         -EACCES, "R4 offset is outside of the packet\n"},
    };
    for (const fixture& f : fixtures) {
        for (bool root : {true, false}) {
            pkt_env e(f.prog, root);
            int err = e.run();
            EXPECT_EQ(err, f.err) << f.name << (root ? " as root\n" : " as nobody\n") << verifier_log();
            const std::string& log = verifier_log();
            std::string tail = !root && f.nobody_tail ? f.nobody_tail : f.tail;
            if (f.err) {
                EXPECT_TRUE(log.size() >= tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0)
                    << f.name << ": " << log;
            }
        }
    }
}

TEST(PktWalk, BranchPredictedNeverTakenIsWalkedSpeculatively)
{
    // r6 = 0; if r6 != 0 goto bad: predicted not taken. bad reads beyond
    // the stack.
    std::vector<bpf_insn> prog = {mov64(6, 0), insn(BPF_JMP | BPF_JNE | BPF_K, 6, 0, 2, 0), mov64(0, 0), exit_insn(),
                                  insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 10, 8), exit_insn()};
    {
        pkt_env e(prog, true);
        EXPECT_EQ(e.run(), 0) << verifier_log();
    }
    {
        pkt_env e(prog, false);
        EXPECT_EQ(e.run(), -EACCES) << verifier_log();
        EXPECT_NE(verifier_log().find("stack"), std::string::npos) << verifier_log();
    }
}

}  // namespace
}  // namespace pkt_walk_test
