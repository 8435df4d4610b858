// The main walk over raw instruction arrays: reserved fields of every
// class, legacy packet loads, 64-bit immediates, atomics, exits and the
// return-value rules, loops with CAP_BPF (bounded, infinite, too long),
// pruning at joins, and a fault behind a join with and without a
// checkpoint at every prune point.
#include <gtest/gtest.h>

#include <orvek/slab.h>

#include "pass_env.h"
#include "verifier_internal.h"

namespace walk_test {

namespace {

using namespace pass_test;

// Emits nothing and returns 0. Its address is what counts: it makes gen_ld_abs non-null, so a
// legacy packet load can be walked in a socket filter.
int gen_ld_abs_stub(const bpf_insn*, bpf_insn*) { return 0; }

// A program type's operations as the walk reads them: the legacy load
// generator only.
const bpf_verifier_ops ld_abs_ops = {.gen_ld_abs = gen_ld_abs_stub};
// With gen_ld_abs left null, a legacy load under these operations is refused as not allowed for
// the program type, which one refusal row relies on.
const bpf_verifier_ops plain_ops = {};

// The end of the log, where a refusal's message is.
std::string log_tail()
{
    // Only the last 300 characters are kept, so a long walk does not flood a failed expectation. A
    // shorter log comes back whole, and the result is a copy that outlives the next clear().
    const std::string& l = verifier_log();
    return l.size() > 300 ? l.substr(l.size() - 300) : l;
}

// One program together with the environment do_check_main needs. Each row of a table builds a
// fresh one, so no explored state, counter or capability setting carries over from an earlier
// program.
struct walk_env : pass_env {
    // The defaults describe a socket filter loaded with all rights. One flag drives the capability
    // given to pass_env and both speculation bypasses, so a test cannot mix them by accident.
    walk_env(std::vector<bpf_insn> p, bool capable = true, u32 type = BPF_PROG_TYPE_SOCKET_FILTER)
        : pass_env(std::move(p), capable)
    {
        env.prog->type = type;
        // CAP_BPF with CAP_PERFMON, or neither.
        env.bypass_spec_v1 = env.bypass_spec_v4 = capable;
        // The operations follow the type: the legacy load generator for a socket filter, an empty
        // table for the others. Neither table has a context access hook, so even a plain read
        // through R1 is refused, as one row expects.
        env.ops = type == BPF_PROG_TYPE_SOCKET_FILTER ? &ld_abs_ops : &plain_ops;
        // One list head for each instruction, indexed by instruction number. The zeroed allocation
        // makes every list start empty. The length comes from env.prog, so this has to follow the
        // construction of pass_env.
        env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
    }
    // This body runs before the base destructor, so env is still usable here.
    ~walk_env() { kfree(env.explored_states); }
    int run()
    {
        // The control-flow pass has to come first, because the walk works from what it leaves in
        // env, such as the prune points. If it fails, its error is returned and its message stays
        // in the log.
        int err = cfg();
        if (err)
            return err;
        // Drops what the control-flow pass logged, so a message found after a completed run()
        // comes from the walk itself.
        verifier_log().clear();
        return do_check_main(&env);
    }
};

// The offset counts from the next instruction. In the bounded loop the jump is instruction 2 with
// offset -2, so it goes to 2 + 1 - 2 = 1, the add. R1 counts up to 10, where the jump falls
// through.
bpf_insn jlt(u8 dst, int imm, short off) { return insn(BPF_JMP | BPF_JLT | BPF_K, dst, 0, off, imm); }
// Destination, source and offset stay 0 because the walk refuses them as reserved fields
// otherwise. The loaded value arrives in R0, and the context must already be in R6.
bpf_insn ld_abs(u8 size, int imm) { return insn(BPF_LD | BPF_ABS | size, 0, 0, 0, imm); }
// R1 becomes an unknown scalar: a packet byte of a socket filter.
const std::vector<bpf_insn> unknown_r1 = {mov64_reg(6, 1), ld_abs(BPF_B, 0), mov64_reg(1, 0)};
// The left side is taken by value, so appending to it leaves a shared prefix such as unknown_r1
// unchanged for the next program.
std::vector<bpf_insn> operator+(std::vector<bpf_insn> a, const std::vector<bpf_insn>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A loop that does end, but too late for the budget. Each round is 500 moves, the add and the
// jump, 502 instructions, so 4000 rounds would need 2,008,000. The walk gives up at number
// 1,000,001, during the 1993rd round. R1 differs in each round, so this is not reported as an
// infinite loop.
std::vector<bpf_insn> long_loop()
{
    std::vector<bpf_insn> p = {mov64(1, 0)};
    for (int i = 0; i < 500; i++)
        p.push_back(mov64(2, i));
    p.push_back(add64(1, 1));
    // The jump is instruction 502, so the target is 502 + 1 - 502 = 1, the first move. R1 = 0 at
    // instruction 0 stays outside the loop. Changing the number of moves means changing this
    // offset too.
    p.push_back(jlt(1, 4000, -502));
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    return p;
}

// Each row must fail with its exact error and its own message, since many rows share -EINVAL or
// -EACCES and the code alone would not show which check fired. In the infinite loop, the jump at
// instruction 2 goes back to 2 + 1 - 2 = 1 with no register changed, so the state at 1 repeats
// itself.
TEST(Walk, Refusals)
{
    struct row {
        const char* name;
        std::vector<bpf_insn> prog;
        // False is needed where the refusal depends on missing rights, such as a pointer returned
        // in R0: the next test accepts a returned pointer when this is true.
        bool capable;
        // Also decides the rule for R0 at exit: sock_ops must return a known value in [0, 1],
        // while a socket filter with leak rights may return even a pointer.
        u32 type;
        int err;
        // Searched for as a substring, so a row may stop before text it does not want to fix, such
        // as the register state after "BPF_ATOMIC stores into R1 ".
        const char* log;
    } rows[] = {
        {"R0 never written", {exit_insn()}, true, BPF_PROG_TYPE_SOCKET_FILTER, -EACCES, "R0 !read_ok"},
        {"a pointer returned without leak rights", {mov64_reg(0, 10), exit_insn()}, false,
         BPF_PROG_TYPE_SOCKET_FILTER, -EACCES, "R0 leaks addr as return value\n"},
        {"sock_ops returning 2", {mov64(0, 2), exit_insn()}, true, BPF_PROG_TYPE_SOCK_OPS, -EINVAL,
         "At program exit the register R0 has value (0x2; 0x0) should have been in (0x0; 0x1)\n"},
        {"sock_ops returning a pointer", {mov64_reg(0, 1), exit_insn()}, true, BPF_PROG_TYPE_SOCK_OPS, -EINVAL,
         "At program exit the register R0 is not a known value ("},
        {"ST with a source register", {insn(BPF_ST | BPF_MEM | BPF_W, 10, 1, -4, 0), mov64(0, 0), exit_insn()},
         true, BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_ST uses reserved fields\n"},
        {"STX with an immediate", {insn(BPF_STX | BPF_MEM | BPF_W, 10, 1, -4, 3), mov64(0, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_STX uses reserved fields\n"},
        {"call with a destination register", {insn(BPF_JMP | BPF_CALL, 1, 0, 0, 1), mov64(0, 0), exit_insn()},
         true, BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_CALL uses reserved fields\n"},
        {"helper call with an offset", {insn(BPF_JMP | BPF_CALL, 0, 0, 1, 1), mov64(0, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_CALL uses reserved fields\n"},
        {"jump with an immediate", {insn(BPF_JMP | BPF_JA, 0, 0, 0, 1), mov64(0, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_JA uses reserved fields\n"},
        {"exit with an immediate", {mov64(0, 0), insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 1)}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_EXIT uses reserved fields\n"},
        {"exit with a register", {mov64(0, 0), insn(BPF_JMP | BPF_EXIT, 1)}, true, BPF_PROG_TYPE_SOCKET_FILTER,
         -EINVAL, "BPF_EXIT uses reserved fields\n"},
        {"atomic of an unknown operation",
         {insn(BPF_STX | BPF_ATOMIC | BPF_DW, 10, 1, -8, 0x02), mov64(0, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_ATOMIC uses invalid atomic opcode 02\n"},
        {"atomic on a half word", {insn(BPF_STX | BPF_ATOMIC | BPF_H, 10, 1, -8, BPF_ADD), mov64(0, 0), exit_insn()},
         true, BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "invalid atomic operand size\n"},
        {"atomic storing a pointer without leak rights",
         {mov64(1, 0), insn(BPF_STX | BPF_ATOMIC | BPF_DW, 1, 10, -8, BPF_ADD), mov64(0, 0), exit_insn()}, false,
         BPF_PROG_TYPE_SOCKET_FILTER, -EACCES, "R10 leaks addr into mem\n"},
        {"atomic into the context",
         {mov64(2, 0), insn(BPF_STX | BPF_ATOMIC | BPF_W, 1, 2, 0, BPF_ADD), mov64(0, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EACCES, "BPF_ATOMIC stores into R1 "},
        {"legacy load in another program type", {mov64_reg(6, 1), ld_abs(BPF_B, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCK_OPS, -EINVAL, "BPF_LD_[ABS|IND] instructions not allowed for this program type\n"},
        {"legacy load of a double word", {mov64_reg(6, 1), ld_abs(BPF_DW, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_LD_[ABS|IND] uses reserved fields\n"},
        {"legacy load with a destination", {mov64_reg(6, 1), insn(BPF_LD | BPF_ABS | BPF_B, 2), exit_insn()},
         true, BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_LD_[ABS|IND] uses reserved fields\n"},
        {"absolute legacy load with a source", {mov64_reg(6, 1), insn(BPF_LD | BPF_ABS | BPF_B, 0, 1), exit_insn()},
         true, BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "BPF_LD_[ABS|IND] uses reserved fields\n"},
        {"legacy load without the context in R6", {mov64(6, 0), ld_abs(BPF_B, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "at the time of BPF_LD_ABS|IND R6 != pointer to skb\n"},
        {"legacy load with R6 unset", {ld_abs(BPF_B, 0), exit_insn()}, true, BPF_PROG_TYPE_SOCKET_FILTER, -EACCES,
         "R6 !read_ok"},
        {"a load of the memory mode in class LD", {insn(BPF_LD | BPF_MEM | BPF_W), mov64(0, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "invalid BPF_LD mode\n"},
        {"a 64-bit immediate of word size", {insn(BPF_LD | BPF_IMM | BPF_W), mov64(0, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL, "invalid BPF_LD_IMM insn\n"},
        {"a 64-bit immediate with an offset",
         {insn(BPF_LD | BPF_IMM | BPF_DW, 0, 0, 1, 5), insn(0), exit_insn()}, true, BPF_PROG_TYPE_SOCKET_FILTER,
         -EINVAL, "BPF_LD_IMM64 uses reserved fields\n"},
        {"a read of stack never written, without CAP_PERFMON",
         {insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 10, -8), exit_insn()}, false, BPF_PROG_TYPE_SOCKET_FILTER, -EACCES,
         "invalid read from stack R10 off=-8 size=8\n"},
        {"a misaligned stack store", {insn(BPF_ST | BPF_MEM | BPF_W, 10, 0, -6, 0), mov64(0, 0), exit_insn()},
         false, BPF_PROG_TYPE_SOCKET_FILTER, -EACCES, "misaligned stack access off (0x0; 0x0)+0+-6 size 4\n"},
        {"a 4-byte fill of a spilled pointer",
         {insn(BPF_STX | BPF_MEM | BPF_DW, 10, 1, -8), insn(BPF_LDX | BPF_MEM | BPF_W, 0, 10, -8), exit_insn()},
         true, BPF_PROG_TYPE_SOCKET_FILTER, -EACCES, "invalid size of register fill\n"},
        {"a context read without a context hook", {insn(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER, -EACCES, "invalid bpf_context access off=0 size=4\n"},
        // Half of a spilled constant is not that constant.
        {"sock_ops returning half of a spilled 1",
         {insn(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 1), insn(BPF_LDX | BPF_MEM | BPF_W, 0, 10, -8), exit_insn()},
         true, BPF_PROG_TYPE_SOCK_OPS, -EINVAL, "At program exit the register R0 has "},
        // With CAP_BPF loops pass the control-flow check; this one never
        // changes anything.
        {"an infinite loop", {mov64(0, 0), jeq(1, 5, 1), ja(-2), exit_insn()}, true, BPF_PROG_TYPE_SOCKET_FILTER, -EINVAL,
         "infinite loop detected at insn 1\n"},
        // 4000 rounds of 502 instructions.
        {"a loop past the instruction budget", long_loop(), true, BPF_PROG_TYPE_SOCKET_FILTER, -E2BIG,
         "BPF program is too large. Processed 1000001 insn\n"},
    };
    for (const auto& w : rows) {
        walk_env t(w.prog, w.capable, w.type);
        EXPECT_EQ(t.run(), w.err) << w.name << "\n" << log_tail();
        EXPECT_NE(verifier_log().find(w.log), std::string::npos) << w.name << "\n" << log_tail();
        // A refusal can stop the walk with branches still pending. The current state and the
        // branch stack must be gone even then.
        EXPECT_EQ(t.env.cur_state, nullptr) << w.name;
        EXPECT_EQ(t.env.branch_head, nullptr) << w.name;
    }
}

TEST(Walk, Accepted)
{
    // Built outside the table because ld_imm64 appends both halves of the two-slot instruction to
    // a vector. The low word is passed first, giving 0x1122334455667788 in R1.
    std::vector<bpf_insn> imm64;
    ld_imm64(imm64, 1, 0, 0x55667788, 0x11223344);
    imm64.push_back(mov64_reg(0, 1));
    imm64.push_back(exit_insn());
    struct row {
        const char* name;
        std::vector<bpf_insn> prog;
        bool capable;
        u32 type;
    } rows[] = {
        {"return 0", {mov64(0, 0), exit_insn()}, false, BPF_PROG_TYPE_SOCKET_FILTER},
        {"a pointer returned with leak rights", {mov64_reg(0, 1), exit_insn()}, true, BPF_PROG_TYPE_SOCKET_FILTER},
        {"sock_ops returning 1", {mov64(0, 1), exit_insn()}, true, BPF_PROG_TYPE_SOCK_OPS},
        {"a 64-bit immediate", imm64, false, BPF_PROG_TYPE_SOCKET_FILTER},
        {"a bounded loop", {mov64(1, 0), add64(1, 1), jlt(1, 10, -2), mov64(0, 0), exit_insn()}, true,
         BPF_PROG_TYPE_SOCKET_FILTER},
        {"both sides of a branch", unknown_r1 + std::vector<bpf_insn>{mov64(0, 1), jeq(1, 0, 1), mov64(0, 0), exit_insn()},
         false, BPF_PROG_TYPE_SOCKET_FILTER},
        {"a legacy load's value", unknown_r1 + std::vector<bpf_insn>{mov64_reg(0, 1), exit_insn()}, false,
         BPF_PROG_TYPE_SOCKET_FILTER},
        {"a spilled pointer filled back",
         {insn(BPF_STX | BPF_MEM | BPF_DW, 10, 1, -8), insn(BPF_LDX | BPF_MEM | BPF_DW, 2, 10, -8), mov64(0, 0),
          exit_insn()},
         false, BPF_PROG_TYPE_SOCKET_FILTER},
        {"an atomic add on the stack",
         {insn(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0), mov64(1, 1),
          insn(BPF_STX | BPF_ATOMIC | BPF_DW, 10, 1, -8, BPF_ADD | BPF_FETCH),
          insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 10, -8), exit_insn()},
         false, BPF_PROG_TYPE_SOCKET_FILTER},
        // The exit check needs R0 in [0, 1]: the fills must be exact.
        {"sock_ops returning a spilled 1",
         {insn(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 1), insn(BPF_LDX | BPF_MEM | BPF_DW, 0, 10, -8), exit_insn()},
         true, BPF_PROG_TYPE_SOCK_OPS},
        {"sock_ops returning stored zero bytes",
         {insn(BPF_ST | BPF_MEM | BPF_DW, 10, 0, -8, 0), insn(BPF_LDX | BPF_MEM | BPF_W, 0, 10, -4), exit_insn()},
         false, BPF_PROG_TYPE_SOCK_OPS},
    };
    for (const auto& w : rows) {
        walk_env t(w.prog, w.capable, w.type);
        EXPECT_EQ(t.run(), 0) << w.name << "\n" << log_tail();
        // A result of 0 is not enough: every instruction must carry the mark of this pass, the
        // second slot of a 64-bit immediate included. For the branch row this proves that the
        // fall-through side was walked as well.
        for (u32 i = 0; i < t.env.prog->len; i++)
            EXPECT_EQ(t.ia(i).seen, t.env.pass_cnt) << w.name << " instruction " << i;
        EXPECT_EQ(t.env.cur_state, nullptr) << w.name;
    }
}

TEST(Walk, SixtyFourBitImmediateIsKnown)
{
    // R0 = the immediate; 0x1122334455667788 - 0x1122334455667700 = 0x88,
    // and sock_ops' exit needs [0, 1]: the walk must know the value.
    std::vector<bpf_insn> p;
    ld_imm64(p, 0, 0, 0x55667788, 0x11223344);
    // One less than the value in R0, with the same high word.
    ld_imm64(p, 1, 0, 0x55667787, 0x11223344);
    // Leaves 0x55667788 - 0x55667787 = 1 in R0, which the exit accepts. Were either immediate
    // unknown to the walk, the difference would be unknown too and the exit would refuse it.
    p.push_back(insn(BPF_ALU64 | BPF_SUB | BPF_X, 0, 1));
    p.push_back(exit_insn());
    walk_env t(p, true, BPF_PROG_TYPE_SOCK_OPS);
    EXPECT_EQ(t.run(), 0) << log_tail();
}

// A branch taken at diamond i knows R1 = i, so its later compares are all decided and it would
// walk 2 * (29 - i) + 1 more instructions. Without pruning the thirty such paths would add 900 to
// the 65 of the straight path.
TEST(Walk, ChainedDiamondsArePruned)
{
    // Thirty diamonds on R1, each writing R2 on one side only; R2 is never
    // read, so the paths meet again at every join.
    std::vector<bpf_insn> p = unknown_r1 + std::vector<bpf_insn>{mov64(0, 0)};
    for (int i = 0; i < 30; i++) {
        p.push_back(jeq(1, i, 1));
        p.push_back(mov64(2, i));
    }
    p.push_back(exit_insn());
    walk_env t(p, true);
    EXPECT_EQ(t.run(), 0) << log_tail();
    // The limit lies between the 65 instructions of one straight path and the roughly 965 of a
    // walk that prunes nothing, with room for the exact choice of checkpoints to change.
    EXPECT_LT(t.env.insn_processed, 400u);
    // Pruning compares against stored states, so at least one must have been kept.
    EXPECT_GT(t.env.total_states, 0u);
}

// The jump at instruction 4 joins at 6. Falling through sets R0 = 0 and exits cleanly; the taken
// side arrives with R0 = R10. If the first state were held to cover the second, the walk would end
// with 0 and the program could return a stack address.
TEST(Walk, FaultBehindAJoin)
{
    // R0 stays a pointer on the branch taken, which is explored after the
    // other side reached the exit through the join: a checkpoint there must
    // not cover it. Refused with a checkpoint at every prune point and
    // without.
    std::vector<bpf_insn> p = unknown_r1 + std::vector<bpf_insn>{mov64_reg(0, 10), jeq(1, 0, 1), mov64(0, 0)};
    // These writes to R3 are never read. They only put distance between the join and the exit, so
    // the fault shows up well after the point where the paths could be pruned.
    for (int i = 0; i < 10; i++)
        p.push_back(mov64(3, i));
    p.push_back(exit_insn());
    for (bool every_point : {false, true}) {
        // Without leak rights, as returning the frame pointer is a fault only then.
        walk_env t(p, false);
        // Has to be set before run(), since it governs where the walk stores its checkpoints.
        t.env.test_state_freq = every_point;
        EXPECT_EQ(t.run(), -EACCES) << every_point;
        EXPECT_NE(verifier_log().find("R0 leaks addr as return value\n"), std::string::npos) << every_point;
    }
}

}  // namespace

namespace {

TEST(Walk, StructOpsMemberReturningNothing)
{
    // A struct_ops member whose hooked function returns nothing exits
    // without R0; one returning a value needs it.
    for (u32 ret_type : {0u, 1u}) {
        // In BTF, type id 0 is void, so a prototype whose return type is 0 returns nothing. Any
        // other id, here 1, stands for a value.
        btf_type proto{};
        proto.type = ret_type;
        walk_env t({exit_insn()}, true, BPF_PROG_TYPE_STRUCT_OPS);
        // The environment keeps only a pointer. proto is declared before t and so outlives it.
        t.aux.attach_func_proto = &proto;
        // The same lone exit gives both results: accepted for 0, and -EACCES for 1, because R0 is
        // then read without ever having been written.
        EXPECT_EQ(t.run(), ret_type ? -EACCES : 0) << ret_type << "\n" << log_tail();
    }
}

}  // namespace
}  // namespace walk_test
