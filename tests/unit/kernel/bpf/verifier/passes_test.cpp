// The passes after the walk on programs whose walk results (reached
// instructions, zero-extension marks, bpf_loop inline states, stack
// depths) the tests set: which calls are inlined and the stack they add,
// the dead-code passes of privileged and unprivileged loaders, zero
// extension and random upper halves, and the call fix-up.
#include <gtest/gtest.h>

#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/slab.h>
#include <orvek/errno.h>

#include "pass_env.h"
#include "rewrite_doubles.h"
#include "verifier_internal.h"

namespace passes_test {

namespace {

using namespace pass_test;

// Adds to the base environment what the passes after the walk need: the pre-walk passes run on
// demand, and helpers that set by hand what the walk would have recorded. A test builds one, sets
// marks and depths, calls a pass, then reads the program back.
struct passes_env : pass_env {
    explicit passes_env(const std::vector<bpf_insn>& p, bool capable = true, bool run_cfg = true)
        : pass_env(p, capable)
    {
        // The record of the doubles is shared by all environments, so building one wipes what an
        // earlier one recorded. Anything a test sets in it, such as the JIT's result, must be set
        // after construction.
        rewrites() = rewrite_calls{};
        // Without this step the subprogram table stays as the base class left it, and a test that
        // needs starts and a count writes them itself. That lets a test use programs the
        // control-flow check has not accepted, such as a run of moves without an exit.
        if (run_cfg) {
            EXPECT_EQ(cfg(), 0) << verifier_log();
        }
        // Tests compare the log as a whole string, so nothing the pre-walk passes printed may
        // remain in it.
        verifier_log().clear();
    }
    // Starts from a fully reached program; a test then clears the mark on just the instructions it
    // wants dead. Call it before clearing them, as it sets every mark again.
    void seen_all()
    {
        for (u32 i = 0; i < env.prog->len; i++)
            ia(i).seen = 1;
    }
    // Leaves the state the walk would leave on a bpf_loop call that can be inlined. The first
    // argument is the index of the call instruction, the second a subprogram number, not an
    // instruction index.
    void fit_loop(u32 i, u32 callback)
    {
        ia(i).loop_inline_state.initialized = 1;
        ia(i).loop_inline_state.fit_for_inline = 1;
        ia(i).loop_inline_state.callback_subprogno = callback;
    }
    // Returns a copy read through the current program pointer, so it outlives a pass that
    // reallocates the program. It does not follow later changes: call it again after each pass.
    std::vector<bpf_insn> prog() const { return {env.prog->insnsi, env.prog->insnsi + env.prog->len}; }
};

// Compares the whole encoding, so opcode, both registers, offset and immediate must all agree.
bool same(const bpf_insn& a, const bpf_insn& b) { return !std::memcmp(&a, &b, sizeof(a)); }

// main: r1 = 4, r2 = &callback, r3 = 0, r4 = 0, call bpf_loop, exit;
// the callback subprogram follows.
std::vector<bpf_insn> loop_prog()
{
    std::vector<bpf_insn> p = {mov64(1, 4)};
    // The immediate counts from the next instruction, as in a call: this load sits at 1, so 1 + 6
    // + 1 = 8, the callback's first instruction.
    p.push_back(insn(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_FUNC, 0, 6));
    // The load's second slot takes index 2, which is why the call below lands at 5.
    p.push_back(insn(0));
    p.push_back(mov64(3, 0));
    p.push_back(mov64(4, 0));
    p.push_back(call_helper(BPF_FUNC_loop));  // 5
    p.push_back(mov64(0, 0));
    p.push_back(exit_insn());
    p.push_back(mov64(0, 0));  // 8: the callback
    p.push_back(exit_insn());
    return p;
}

// Inlining needs three 8-byte slots below the function's own stack, whose depth is first rounded
// up to 8: 20 becomes 24, then 48. For the chain check each frame counts in steps of 32 and an
// empty one as 32. So 456 gives 480 + 32 = 512 and still fits, while 464 gives 488, counted as
// 512, and 544 with the callback.
TEST(LoopInlining, StackOfTheInlinedLoop)
{
    struct row {
        const char* name;
        u16 depth;
        bool fit;
        bool inlined;
        u16 depth_after;
    } rows[] = {
        {"no stack", 0, true, true, 24},
        {"16 bytes", 16, true, true, 40},
        {"20 bytes rounds to 24", 20, true, true, 48},
        {"not fit", 16, false, false, 16},
        {"456 bytes", 456, true, true, 480},
        // With the slots, main and the callback's frame would pass 512.
        {"464 bytes", 464, true, false, 464},
        // The slots would lie below a function's 512 bytes: the call stays.
        {"496 bytes", 496, true, false, 496},
        {"512 bytes", 512, true, false, 512},
    };
    for (const auto& w : rows) {
        passes_env t(loop_prog());
        ASSERT_EQ(t.env.subprog_cnt, 2u);
        // Set after construction because the depth is a result of the walk, which does not run
        // here.
        t.env.subprog_info[0].stack_depth = w.depth;
        if (w.fit)
            t.fit_loop(5, 1);
        ASSERT_EQ(optimize_bpf_loop(&t.env), 0) << w.name;
        EXPECT_EQ(t.env.subprog_info[0].stack_depth, w.depth_after) << w.name;
        // The program's own depth must equal that of its main function whether or not the call was
        // inlined.
        EXPECT_EQ(t.aux.stack_depth, w.depth_after) << w.name;
        // The slots belong to the frame of the function that holds the call, so the callback's
        // depth stays as it was.
        EXPECT_EQ(t.env.subprog_info[1].stack_depth, 0) << w.name;
        if (!w.inlined) {
            EXPECT_TRUE(rewrites().inlined.empty()) << w.name;
            EXPECT_TRUE(same(t.prog()[5], call_helper(BPF_FUNC_loop))) << w.name;
            // An untouched call leaves the program's length alone, so the callback still starts
            // where loop_prog put it.
            EXPECT_EQ(t.env.subprog_info[1].start, 8u) << w.name;
            continue;
        }
        ASSERT_EQ(rewrites().inlined.size(), 1u) << w.name;
        EXPECT_EQ(rewrites().inlined[0].position, 5) << w.name;
        // The base is the lowest byte of the grown frame. With 16 bytes in use the depth becomes
        // 40 and the slots start at -40, -32 and -24, just below the function's own data at -16.
        EXPECT_EQ(rewrites().inlined[0].stack_base, -s32(w.depth_after)) << w.name;
        EXPECT_EQ(rewrites().inlined[0].callback_subprogno, 1u) << w.name;
        EXPECT_TRUE(same(t.prog()[5], inlined_loop_mark(-s32(w.depth_after)))) << w.name;
        EXPECT_EQ(t.env.subprog_info[1].start, 10u) << w.name;
        EXPECT_EQ(t.env.subprog_info[2].start, 12u) << w.name;
    }
}

// The depth of one function is not enough to decide: the sum over main, sub and callback must stay
// within 512 after sub has grown by 24.
TEST(LoopInlining, CallChainsMustStillFit)
{
    // main calls sub; sub calls bpf_loop with a callback.
    auto prog = [] {
        std::vector<bpf_insn> p = {call_sub(1), exit_insn()};
        p.push_back(mov64(1, 4));  // 2: sub
        // At index 3 the immediate 5 names 3 + 5 + 1 = 9, the callback.
        p.push_back(insn(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_FUNC, 0, 5));
        p.push_back(insn(0));
        p.push_back(mov64(3, 0));
        p.push_back(mov64(4, 0));
        p.push_back(call_helper(BPF_FUNC_loop));  // 7
        p.push_back(exit_insn());
        p.push_back(mov64(0, 0));  // 9: the callback
        p.push_back(exit_insn());
        return p;
    };
    // In the last row sub grows from 200 to 224, which already is a multiple of 32, so the chain
    // stays at 256 + 224 + 32 = 512 and the call can be inlined.
    struct row {
        u16 main_depth, sub_depth;
        bool inlined;
    } rows[] = {
        {416, 40, true},   // sub 64 -> 64, the callback 32: 512 in all
        {416, 48, false},  // sub 72 -> 96 would make 544
        {256, 200, true},
    };
    for (const auto& w : rows) {
        passes_env t(prog());
        ASSERT_EQ(t.env.subprog_cnt, 3u);
        t.env.subprog_info[0].stack_depth = w.main_depth;
        t.env.subprog_info[1].stack_depth = w.sub_depth;
        t.fit_loop(7, 2);
        // Each row must be valid before inlining, or a later failure would say nothing about the
        // pass. The refused row starts at 416 + 64 + 32 = 512, with sub's 48 counted as 64.
        ASSERT_EQ(check_max_stack_depth(&t.env), 0);
        ASSERT_EQ(optimize_bpf_loop(&t.env), 0);
        EXPECT_EQ(rewrites().inlined.size(), w.inlined ? 1u : 0u) << w.main_depth << "+" << w.sub_depth;
        EXPECT_EQ(t.env.subprog_info[0].stack_depth, w.main_depth);
        EXPECT_EQ(t.env.subprog_info[1].stack_depth, w.inlined ? w.sub_depth + 24 : w.sub_depth);
        // Whatever was decided, every chain still passes the check.
        EXPECT_EQ(check_max_stack_depth(&t.env), 0) << verifier_log();
    }
}

// 0: r0 = 0; 1: if r1 == 0 goto 3; 2: r0 = 1; 3: if r1 == 1 goto 5;
// 4: r0 = 2; 5: exit.
std::vector<bpf_insn> branches() { return {mov64(0, 0), jeq(1, 0, 1), mov64(0, 1), jeq(1, 1, 1), mov64(0, 2), exit_insn()}; }

// The three passes depend on their order: jumps are hard-wired while the dead instructions and
// their marks are still in place, removal then shortens the jumps over them, and only after that
// can such a jump be recognised as a no-op.
TEST(DeadCode, PrivilegedLoadersLoseDeadCodeAndNoOpJumps)
{
    passes_env t(branches());
    t.seen_all();
    t.ia(2).seen = 0;  // the first jump is always taken
    t.ia(5).seen = 1;
    t.ia(4).seen = 1;  // the second never is: its target 5 is reached anyway
    opt_hard_wire_dead_code_branches(&t.env);
    auto p = t.prog();
    // Instruction 2, the fall-through, is unreached, so the condition is dropped and the offset
    // kept: 1 + 1 + 1 = 3 is still the target.
    EXPECT_TRUE(same(p[1], ja(1)));
    EXPECT_TRUE(same(p[3], jeq(1, 1, 1)));  // both sides reached
    ASSERT_EQ(opt_remove_dead_code(&t.env), 0);
    ASSERT_EQ(opt_remove_nops(&t.env), 0);
    p = t.prog();
    // The jump over the removed instruction became a no-op and went too.
    std::vector<bpf_insn> want = {mov64(0, 0), jeq(1, 1, 1), mov64(0, 2), exit_insn()};
    ASSERT_EQ(p.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(same(p[i], want[i])) << i;

    // A jump whose target is never reached becomes a no-op and goes.
    std::vector<bpf_insn> q = {mov64(0, 0), jeq(1, 0, 2), mov64(0, 1), exit_insn(), mov64(0, 2), exit_insn()};
    // The jump at 1 goes to 1 + 2 + 1 = 4. Clearing 4 and 5 makes the taken side dead, the
    // opposite of the case above.
    passes_env v(q);
    v.seen_all();
    v.ia(4).seen = 0;
    v.ia(5).seen = 0;
    opt_hard_wire_dead_code_branches(&v.env);
    // Offset 0 goes to the next instruction, which is the one side that was reached.
    EXPECT_TRUE(same(v.prog()[1], ja(0)));
    ASSERT_EQ(opt_remove_dead_code(&v.env), 0);
    ASSERT_EQ(opt_remove_nops(&v.env), 0);
    std::vector<bpf_insn> want2 = {mov64(0, 0), mov64(0, 1), exit_insn()};
    auto p2 = v.prog();
    ASSERT_EQ(p2.size(), want2.size());
    for (size_t i = 0; i < want2.size(); i++)
        EXPECT_TRUE(same(p2[i], want2[i])) << i;
    // Two dead instructions and the no-op jump are gone, so the end marker moves from 6 to 3 along
    // with the length.
    EXPECT_EQ(v.env.subprog_info[1].start, 3u);  // the sentinel
}

// Here dead instructions are overwritten in place, so no index, jump offset or subprogram start
// changes.
TEST(DeadCode, UnprivilegedLoadersKeepTheLengthWithTraps)
{
    passes_env t(branches(), false);
    t.seen_all();
    t.ia(2).seen = 0;
    t.ia(2).zext_dst = true;
    t.ia(4).seen = 0;
    sanitize_dead_code(&t.env);
    auto p = t.prog();
    ASSERT_EQ(p.size(), 6u);
    // A jump by -1 lands on itself, since offsets count from the next instruction.
    EXPECT_TRUE(same(p[2], ja(-1)));
    EXPECT_TRUE(same(p[4], ja(-1)));
    // The jump over dead code keeps its condition, unlike in the privileged case.
    EXPECT_TRUE(same(p[1], jeq(1, 0, 1)));
    // The trap writes no register, and a mark left on it would make the zero-extension pass fail
    // with -EFAULT, as MarksThatNeedNoPatchOrAreWrong shows.
    EXPECT_FALSE(t.ia(2).zext_dst);
    EXPECT_TRUE(rewrites().removed.empty());
}

// The explicit zero extension: a 32-bit move of a register to itself. The immediate 1 sets it
// apart from an ordinary move, so it must be part of the comparison.
bpf_insn zext(u8 r) { return insn(BPF_ALU | BPF_MOV | BPF_X, r, r, 0, 1); }

TEST(ZeroExtension, MarkedResultsAndRandomUpperHalves)
{
    // The expected lengths hold only where the JIT wants explicit zero extensions; elsewhere the
    // mark would add no instruction.
    ASSERT_TRUE(bpf_jit_needs_zext());
    bpf_attr none{}, rnd{};
    rnd.prog_load.prog_flags = BPF_F_TEST_RND_HI32;

    // 0: w1 = 5 (read as 64 bits later); 1: w2 = 6 (never); 2: r3 = 7;
    // 3: w0 = *(u32 *)(r1 + 0) from the context; 4-5: r4 = 64-bit; 6: exit.
    std::vector<bpf_insn> p = {mov32(1, 5), mov32(2, 6), mov64(3, 7), insn(BPF_LDX | BPF_MEM | BPF_W, 0, 1)};
    // Takes two slots, 4 and 5, so the program has seven instructions. The pass must step over the
    // second slot rather than treat it as an instruction of its own.
    ld_imm64(p, 4, 0, 1, 2);
    p.push_back(exit_insn());

    passes_env t(p);
    t.ia(0).zext_dst = true;
    t.ia(3).ptr_type = PTR_TO_CTX;
    ASSERT_EQ(opt_subreg_zext_lo32_rnd_hi32(&t.env, &none), 0);
    auto q = t.prog();
    // Seven plus the single extension after instruction 0. The unmarked 32-bit move is left alone
    // when random upper halves are not asked for.
    ASSERT_EQ(q.size(), 8u);
    EXPECT_TRUE(same(q[0], mov32(1, 5)));
    EXPECT_TRUE(same(q[1], zext(1)));
    EXPECT_TRUE(same(q[2], mov32(2, 6)));

    // With flag 4 a 32-bit result never read as 64 bits gets random upper
    // bits; a context load and 64-bit writes do not.
    passes_env u(p);
    u.ia(0).zext_dst = true;
    u.ia(3).ptr_type = PTR_TO_CTX;
    ASSERT_EQ(opt_subreg_zext_lo32_rnd_hi32(&u.env, &rnd), 0);
    q = u.prog();
    // Seven, plus one extension for the marked move, plus three instructions that fill the upper
    // half of r2.
    ASSERT_EQ(q.size(), 11u);
    EXPECT_TRUE(same(q[1], zext(1)));
    EXPECT_TRUE(same(q[2], mov32(2, 6)));
    // The immediate is random, so just the opcode and the scratch register can be checked.
    EXPECT_EQ(q[3].code, BPF_ALU64 | BPF_MOV | BPF_K);
    EXPECT_EQ(q[3].dst_reg, BPF_REG_AX);
    // Shifting by 32 clears the low half of the scratch register, so the OR that follows changes
    // the upper half of r2 and leaves its low 32 bits at 6.
    EXPECT_TRUE(same(q[4], insn(BPF_ALU64 | BPF_LSH | BPF_K, BPF_REG_AX, 0, 0, 32)));
    EXPECT_TRUE(same(q[5], insn(BPF_ALU64 | BPF_OR | BPF_X, 2, BPF_REG_AX)));
    EXPECT_TRUE(same(q[6], mov64(3, 7)));
    EXPECT_EQ(q[7].code, BPF_LDX | BPF_MEM | BPF_W);
    EXPECT_EQ(q[8].code, BPF_LD | BPF_IMM | BPF_DW);
    EXPECT_TRUE(same(q[10], exit_insn()));
}

// The two cases differ in result: a marked kfunc call is skipped quietly, while a mark on an exit
// is an inconsistency that stops the load.
TEST(ZeroExtension, MarksThatNeedNoPatchOrAreWrong)
{
    bpf_attr none{};
    // A kfunc extends its own result.
    passes_env t({insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 3), exit_insn()}, true, false);
    t.ia(0).zext_dst = true;
    ASSERT_EQ(opt_subreg_zext_lo32_rnd_hi32(&t.env, &none), 0);
    EXPECT_EQ(t.env.prog->len, 2u);
    // A mark on an instruction that defines nothing.
    passes_env u({mov64(0, 0), exit_insn()});
    u.ia(1).zext_dst = true;
    EXPECT_EQ(opt_subreg_zext_lo32_rnd_hi32(&u.env, &none), -EFAULT);
    EXPECT_EQ(verifier_log(), "verifier bug. zext_dst is set, but no reg is defined\n");
}

// A call that spans more instructions than the interpreter's 16-bit offset
// holds is refused, not run at a wrapped distance.
TEST(CallFixup, AnInterpreterCallBeyondSixteenBitsIsRefused)
{
    // Above 32767, the largest 16-bit offset; cut to 16 bits it would become 40000 - 65536 =
    // -25536.
    constexpr s32 dist = 40000;
    std::vector<bpf_insn> p = {call_sub(dist)};
    // Fills the indexes up to 39999, so the exit takes 40000 and the callee starts at 0 + 40000 +
    // 1 = 40001, the number in the message.
    while (p.size() < size_t(dist))
        p.push_back(mov64(0, 0));
    p.push_back(exit_insn());  // the main function ends before its callee
    p.push_back(mov64(0, 1));
    p.push_back(exit_insn());
    passes_env t(p);
    // Without a JIT request the fix-up goes on to rewrite calls for the interpreter, where the
    // 16-bit limit applies.
    t.env.prog->jit_requested = false;
    EXPECT_EQ(fixup_call_args(&t.env), -EINVAL);
    EXPECT_EQ(verifier_log(), "call out of range from insn 0 to 40001\n");
}

TEST(CallFixup, InterpreterCalls)
{
    // main calls the subprogram at 3, whose stack is 40 bytes.
    std::vector<bpf_insn> p = {call_sub(2), mov64(0, 0), exit_insn(), mov64(0, 1), exit_insn()};
    passes_env t(p);
    t.env.prog->jit_requested = false;
    t.env.subprog_info[1].stack_depth = 40;
    ASSERT_EQ(fixup_call_args(&t.env), 0);
    bpf_insn want = call_sub(2);
    // The expected call is built with the callee's depth of 40, not the caller's, because the
    // interpreter has to provide the frame of the function being called.
    bpf_patch_call_args(&want, 40);
    EXPECT_TRUE(same(t.prog()[0], want));
    EXPECT_EQ(rewrites().jit_calls, 0);

    // The JIT is tried first and its success skips the interpreter's limits, so the first row
    // passes with kfuncs and tail calls set. -EFAULT from it ends the load at once, while -524
    // falls back to the interpreter, whose checks then give the error.
    struct row {
        const char* name;
        bool jit, kfuncs, tail_calls, callback;
        int jit_result, err;
        const char* log;
    } rows[] = {
        {"JIT takes it", true, true, true, false, 0, 0, ""},
        {"JIT fault", true, false, false, false, -EFAULT, -EFAULT, ""},
        {"JIT refuses, kfuncs", true, true, false, false, -524, -EINVAL,
         "calling kernel functions are not allowed in non-JITed programs\n"},
        {"tail calls with subprograms", false, false, true, false, 0, -EINVAL,
         "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n"},
        {"callback", false, false, false, true, 0, -EINVAL, "callbacks are not allowed in non-JITed programs\n"},
    };
    for (const auto& w : rows) {
        std::vector<bpf_insn> q = p;
        if (w.callback) {
            q = {mov64(0, 0)};
            // The load at 1 names 1 + 2 + 1 = 4, so the last exit alone is the callback.
            q.push_back(insn(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_FUNC, 0, 2));
            q.push_back(insn(0));
            q.push_back(exit_insn());
            q.push_back(exit_insn());
        }
        passes_env u(q);
        u.env.prog->jit_requested = w.jit;
        // Has to follow the constructor, which resets the doubles.
        rewrites().jit_result = w.jit_result;
        int dummy;
        // Only the table's presence matters to this check, so any non-null address serves.
        if (w.kfuncs)
            u.aux.kfunc_tab = reinterpret_cast<bpf_kfunc_desc_tab*>(&dummy);
        u.aux.tail_call_reachable = w.tail_calls;
        EXPECT_EQ(fixup_call_args(&u.env), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
        EXPECT_EQ(rewrites().jit_calls, w.jit ? 1 : 0) << w.name;
        // Cleared before the environment is destroyed, so the program is not released while it
        // points at a local variable.
        u.aux.kfunc_tab = nullptr;
    }
}

}  // namespace

// The linker's --wrap option binds the __real_ name to the function a double replaces, so the
// tests below can run the real one. The name is already mangled, hence extern "C", and it encodes
// the parameter types: a changed signature needs a new name here.
extern "C" int __real__ZN5orvek21verifier_remove_insnsEPNS_16bpf_verifier_envEjj(orvek::bpf_verifier_env* env,
                                                                                orvek::u32 off, orvek::u32 cnt);
extern "C" orvek::bpf_prog* __real__ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj(
    orvek::bpf_verifier_env* env, orvek::u32 off, const orvek::bpf_insn* patch, orvek::u32 len);

namespace {

// Three subprograms at 0, 3 and 5 with a func info record each and line
// records at 0, 3 and 5; instruction i is r0 = i.
struct removal_env : passes_env {
    // The control-flow passes are skipped because seven plain moves have neither calls nor an
    // exit; the subprogram table is written by hand instead.
    removal_env() : passes_env(numbered(7), true, false)
    {
        env.subprog_cnt = 3;
        // Four starts for three subprograms: the entry after the last one is the end marker and
        // must equal the program's length.
        const u32 starts[] = {0, 3, 5, 7};
        for (u32 i = 0; i < 4; i++) {
            env.subprog_info[i].start = starts[i];
            env.subprog_info[i].linfo_idx = i < 3 ? i : 3;
        }
        aux.func_info = static_cast<bpf_func_info*>(kcalloc(3, sizeof(bpf_func_info), GFP_KERNEL));
        aux.func_info_cnt = 3;
        aux.linfo = static_cast<bpf_line_info*>(kcalloc(3, sizeof(bpf_line_info), GFP_KERNEL));
        aux.nr_linfo = 3;
        for (u32 i = 0; i < 3; i++) {
            // Type ids and line columns serve as tags, 10 to 12 and 100 to 102, that show which
            // record is which after the arrays have been shifted.
            aux.func_info[i].type_id = 10 + i;
            aux.linfo[i].insn_off = starts[i];
            aux.linfo[i].line_col = 100 + i;
        }
    }
    // Runs before the base destructor releases the program, so the record arrays are freed here
    // and their pointers cleared first.
    ~removal_env()
    {
        kfree(aux.func_info);
        aux.func_info = nullptr;
        kfree(aux.linfo);
        aux.linfo = nullptr;
    }
    static std::vector<bpf_insn> numbered(int n)
    {
        std::vector<bpf_insn> p;
        for (int i = 0; i < n; i++)
            p.push_back(mov64(0, i));
        return p;
    }
    int remove(u32 off, u32 cnt) { return __real__ZN5orvek21verifier_remove_insnsEPNS_16bpf_verifier_envEjj(&env, off, cnt); }
};

// Removing 3 and 4 deletes subprogram 1 entirely. Subprogram 2 takes its number, and its function
// record, line record and line index each move down by one.
TEST(Removal, AWholeSubprogramTakesItsRecords)
{
    removal_env t;
    t.ia(5).orig_idx = 55;
    ASSERT_EQ(t.remove(3, 2), 0);
    ASSERT_EQ(t.env.prog->len, 5u);
    EXPECT_EQ(t.insns()[3].imm, 5);
    EXPECT_EQ(t.ia(3).orig_idx, 55u) << "records move with their instructions";
    ASSERT_EQ(t.env.subprog_cnt, 2u);
    EXPECT_EQ(t.env.subprog_info[1].start, 3u);
    EXPECT_EQ(t.env.subprog_info[2].start, 5u) << "end marker";
    ASSERT_EQ(t.aux.func_info_cnt, 2u);
    EXPECT_EQ(t.aux.func_info[1].type_id, 12u);
    ASSERT_EQ(t.aux.nr_linfo, 2u);
    EXPECT_EQ(t.aux.linfo[1].insn_off, 3u);
    EXPECT_EQ(t.aux.linfo[1].line_col, 102u);
    EXPECT_EQ(t.env.subprog_info[1].linfo_idx, 1u);
}

// Subprogram 1 still has instruction 4, so it lives on at start 3 with its function record, while
// the start after it drops from 5 to 4.
TEST(Removal, TheFrontOfASubprogramMovesNoStart)
{
    removal_env t;
    ASSERT_EQ(t.remove(3, 1), 0);
    ASSERT_EQ(t.env.subprog_cnt, 3u);
    EXPECT_EQ(t.env.subprog_info[1].start, 3u);
    EXPECT_EQ(t.env.subprog_info[2].start, 4u);
    EXPECT_EQ(t.aux.func_info_cnt, 3u);
    // The subprogram's line record now describes its new first instruction.
    ASSERT_EQ(t.aux.nr_linfo, 3u);
    EXPECT_EQ(t.aux.linfo[1].insn_off, 3u);
    EXPECT_EQ(t.aux.linfo[1].line_col, 101u);
    EXPECT_EQ(t.aux.linfo[2].insn_off, 4u);
}

// Removing instruction 1 touches no line record's own instruction, so all three stay and the later
// ones shift: 3 becomes 2.
TEST(Removal, InsideASubprogramKeepsItsLineRecord)
{
    removal_env t;
    ASSERT_EQ(t.remove(1, 1), 0);
    EXPECT_EQ(t.env.subprog_info[1].start, 2u);
    ASSERT_EQ(t.aux.nr_linfo, 3u);
    EXPECT_EQ(t.aux.linfo[1].insn_off, 2u);
}

// Three instructions replace the one at 1, so whatever followed moves by 2: the old 2 is now at 4,
// and the starts 2 and 4 become 4 and 6.
TEST(Patching, RecordsFollowTheInsertedInstructions)
{
    passes_env t({mov64(0, 0), insn(BPF_ALU | BPF_ADD | BPF_K, 0, 0, 0, 1), mov64(0, 2), exit_insn()}, true, false);
    t.env.subprog_cnt = 2;
    t.env.subprog_info[1].start = 2;
    t.env.subprog_info[2].start = 4;
    t.ia(1).seen = 1;
    t.ia(2).orig_idx = 22;
    const bpf_insn patch[] = {mov32(3, 7), insn(BPF_ALU | BPF_ADD | BPF_K, 0, 0, 0, 1), mov64(4, 1)};
    bpf_prog* np = __real__ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj(&t.env, 1, patch, 3);
    ASSERT_NE(np, nullptr);
    // The patch may reallocate the program, so the returned pointer has to be stored before the
    // environment is used or destroyed.
    t.env.prog = np;
    ASSERT_EQ(np->len, 6u);
    EXPECT_EQ(np->insnsi[3].imm, 1) << "the 64-bit move ends the patch";
    // The new instructions inherit the reached mark of the one they replace; otherwise they would
    // count as dead code.
    EXPECT_TRUE(t.ia(1).seen && t.ia(2).seen && t.ia(3).seen);
    // The marks are worked out afresh for each patched instruction, so every 32-bit result gets
    // one and the 64-bit move does not.
    EXPECT_TRUE(t.ia(1).zext_dst) << "32-bit move";
    EXPECT_TRUE(t.ia(2).zext_dst) << "32-bit add";
    EXPECT_FALSE(t.ia(3).zext_dst) << "64-bit move";
    EXPECT_EQ(t.ia(4).orig_idx, 22u);
    EXPECT_EQ(t.env.subprog_info[1].start, 4u);
    EXPECT_EQ(t.env.subprog_info[2].start, 6u);
}

// The call gains a bounds check and a mask in front of it, so that an index past the array cannot
// be used even speculatively.
TEST(MiscFixups, UnprivilegedTailCallIsBounded)
{
    passes_env t({call_helper(BPF_FUNC_tail_call), mov64(0, 0), exit_insn()}, false, false);
    t.env.subprog_cnt = 1;
    t.env.subprog_info[1].start = 3;
    t.env.ops = bpf_prog_type_verifier_ops(BPF_PROG_TYPE_SYSCALL);
    bpf_array_map array{};
    // Five entries round up to 8, and 8 - 1 = 7 masks an index into that range.
    array.map.max_entries = 5;
    array.index_mask = 7;
    bpf_map_ptr_store(&t.ia(0), &array.map, true);
    ASSERT_EQ(do_misc_fixups(&t.env), 0) << verifier_log();
    ASSERT_EQ(t.env.prog->len, 5u);
    const bpf_insn* in = t.insns();
    EXPECT_EQ(in[0].code, BPF_JMP | BPF_JGE | BPF_K);
    EXPECT_EQ(in[0].dst_reg, BPF_REG_3);
    EXPECT_EQ(in[0].imm, 5);
    // The jump at 0 goes to 0 + 2 + 1 = 3, just past the tail call, so an index of 5 or more skips
    // it.
    EXPECT_EQ(in[0].off, 2);
    EXPECT_EQ(in[1].code, BPF_ALU | BPF_AND | BPF_K);
    EXPECT_EQ(in[1].imm, 7);
    EXPECT_EQ(in[2].code, BPF_JMP | BPF_TAIL_CALL);
    // The program that will be called is not known at load time, so the caller is given the
    // largest stack and packet offset and assumed to use the control block.
    EXPECT_EQ(t.env.prog->aux->stack_depth, u32(MAX_BPF_STACK));
    EXPECT_EQ(t.env.prog->aux->max_pkt_offset, u32(MAX_PACKET_OFF));
    EXPECT_TRUE(t.env.prog->cb_access);

    passes_env p({call_helper(BPF_FUNC_tail_call), mov64(0, 0), exit_insn()}, false, false);
    p.env.subprog_info[1].start = 3;
    p.env.subprog_cnt = 1;
    p.env.ops = t.env.ops;
    // A poisoned pointer means there is no single map whose bounds could be patched in, so the
    // call is refused.
    bpf_map_ptr_store(&p.ia(0), BPF_MAP_PTR_POISON, true);
    EXPECT_EQ(do_misc_fixups(&p.env), -EINVAL);
    EXPECT_EQ(verifier_log(), "tail_call abusing map_ptr\n");
}

// A program array whose poke hooks count their calls (or refuse).
int poke_tracks, poke_track_result;
// Counts before it returns, so a refused attempt is counted as well.
int count_track(bpf_map*, bpf_prog_aux*)
{
    poke_tracks++;
    return poke_track_result;
}
void no_untrack(bpf_map*, bpf_prog_aux*) {}
void no_run(bpf_map*, u32, bpf_prog*, bpf_prog*) {}
const bpf_map_ops poke_ops = {.map_poke_track = count_track, .map_poke_untrack = no_untrack, .map_poke_run = no_run};
const bpf_map_ops no_poke_ops = {};

// With the JIT asked for, a loader with CAP_BPF and a known key, a tail
// call becomes a direct one: a poke descriptor at its final index (after
// the division guard patched in before it), its immediate the descriptor's
// number + 1, the map tracking the program. Otherwise the call stays an
// indirect one with immediate 0.
TEST(MiscFixups, TailCallsWithKnownKeysGetPokeDescriptors)
{
    // The last column is about the rewritten instructions, not success: both failing rows have it
    // set, because the descriptors and immediates are written before the map's hooks are looked
    // at.
    struct row {
        const char* name;
        bool capable, jit, blinding, key_poisoned, unpriv;
        const bpf_map_ops* ops;
        int track_result;
        int err;
        const char* log;
        bool direct;
    } rows[] = {
        {"direct", true, true, false, false, false, &poke_ops, 0, 0, "", true},
        {"no JIT", true, false, false, false, false, &poke_ops, 0, 0, "", false},
        {"blinding", true, true, true, false, false, &poke_ops, 0, 0, "", false},
        {"key not constant", true, true, false, true, false, &poke_ops, 0, 0, "", false},
        {"without CAP_BPF", false, true, false, false, false, &poke_ops, 0, 0, "", false},
        {"map without poke hooks", true, true, false, false, false, &no_poke_ops, 0, -EINVAL,
         "bpf verifier is misconfigured\n", true},
        {"tracking refused", true, true, false, false, false, &poke_ops, -ENOMEM, -ENOMEM,
         "tracking tail call prog failed\n", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // r0 = r0 / r1; tail call; tail call; r0 = 0; exit.
        passes_env t({insn(BPF_ALU64 | BPF_DIV | BPF_X, 0, 1), call_helper(BPF_FUNC_tail_call),
                      call_helper(BPF_FUNC_tail_call), mov64(0, 0), exit_insn()},
                     r.capable, false);
        t.env.subprog_cnt = 1;
        t.env.subprog_info[1].start = 5;
        t.env.ops = bpf_prog_type_verifier_ops(BPF_PROG_TYPE_SYSCALL);
        t.env.prog->jit_requested = r.jit;
        t.env.prog->blinding_requested = r.blinding;
        bpf_array_map array{};
        array.map.max_entries = 4;
        array.index_mask = 3;
        array.map.ops = r.ops;
        // The calls at 1 and 2 get the constant keys 2 and 3, both within the map's four entries;
        // different keys show whether the descriptors are mixed up.
        for (u32 i : {1u, 2u}) {
            bpf_map_ptr_store(&t.ia(i), &array.map, r.unpriv);
            if (r.key_poisoned)
                t.ia(i).map_key_state = BPF_MAP_KEY_POISON | BPF_MAP_KEY_SEEN;
            else
                bpf_map_key_store(&t.ia(i), i + 1);
        }
        poke_tracks = 0;
        poke_track_result = r.track_result;
        EXPECT_EQ(do_misc_fixups(&t.env), r.err) << verifier_log();
        EXPECT_EQ(verifier_log(), r.log);
        // The guard put three instructions before the calls.
        ASSERT_EQ(t.env.prog->len, 8u);
        const bpf_prog_aux* a = t.env.prog->aux;
        for (u32 n = 0; n < 2; n++) {
            // The guard moves the calls from 1 and 2 to 4 and 5.
            const bpf_insn& call = t.insns()[4 + n];
            EXPECT_EQ(call.code, BPF_JMP | BPF_TAIL_CALL) << n;
            // Numbers start at 1 because 0 marks an indirect call.
            EXPECT_EQ(call.imm, r.direct ? s32(n + 1) : 0) << n;
        }
        if (!r.direct) {
            EXPECT_EQ(a->size_poke_tab, 0u);
            EXPECT_EQ(poke_tracks, 0);
            continue;
        }
        ASSERT_EQ(a->size_poke_tab, 2u);
        for (u32 n = 0; n < 2; n++) {
            EXPECT_EQ(a->poke_tab[n].reason, BPF_POKE_REASON_TAIL_CALL);
            EXPECT_EQ(a->poke_tab[n].map, &array.map);
            EXPECT_EQ(a->poke_tab[n].key, n + 2);
            EXPECT_EQ(a->poke_tab[n].insn_idx, 4 + n);
        }
        // Tracking stops at the first refusal, hence one call in that row; a map without hooks
        // fails before any call, and success takes one call per descriptor.
        EXPECT_EQ(poke_tracks, r.ops == &poke_ops ? (r.err ? 1 : 2) : 0);
        if (r.err)
            continue;
        // A later patch before the calls moves the descriptors with them.
        const bpf_insn patch[] = {mov64(2, 1), mov64(3, 1), t.insns()[0]};
        // The patch ends with the original first instruction, so two are added and the calls move
        // from 4 and 5 to 6 and 7.
        bpf_prog* np = __real__ZN5orvek19bpf_patch_insn_dataEPNS_16bpf_verifier_envEjPKNS_8bpf_insnEj(&t.env, 0, patch, 3);
        ASSERT_NE(np, nullptr);
        t.env.prog = np;
        EXPECT_EQ(np->aux->poke_tab[0].insn_idx, 6u);
        EXPECT_EQ(np->aux->poke_tab[1].insn_idx, 7u);
        EXPECT_EQ(np->insnsi[6].code, BPF_JMP | BPF_TAIL_CALL);
    }
}

TEST(MiscFixups, StorageGetFlagsAndUnknownHelpers)
{
    // A sleepable program asks for ordinary allocation unless the call
    // site holds a lock; a helper the type does not give is refused.
    for (bool atomic : {false, true}) {
        passes_env t({call_helper(BPF_FUNC_task_storage_get), mov64(0, 0), exit_insn()}, true, false);
        t.env.subprog_cnt = 1;
        t.env.subprog_info[1].start = 3;
        t.env.ops = bpf_prog_type_verifier_ops(BPF_PROG_TYPE_SYSCALL);
        t.env.prog->aux->sleepable = true;
        t.ia(0).storage_get_func_atomic = atomic;
        int err = do_misc_fixups(&t.env);
        // The flags are patched in before the helper is looked up, so the longer program can be
        // checked although the pass then fails.
        ASSERT_EQ(t.env.prog->len, 4u);
        EXPECT_EQ(t.insns()[0].code, BPF_ALU64 | BPF_MOV | BPF_K);
        // The flags travel in r5, the fifth argument register, and so must be set before the call.
        EXPECT_EQ(t.insns()[0].dst_reg, BPF_REG_5);
        EXPECT_EQ(t.insns()[0].imm, atomic ? 0x820 : 0xcc0);
        // The syscall type gives no task storage.
        EXPECT_EQ(err, -EFAULT);
        EXPECT_EQ(verifier_log(), std::string("kernel subsystem misconfigured func ") +
                                      func_id_name(BPF_FUNC_task_storage_get) + "#156\n");
    }
}

}  // namespace

// The real inlining function, reached past its double in the same way as the two above.
extern "C" orvek::bpf_prog* __real__ZN5orvek15inline_bpf_loopEPNS_16bpf_verifier_envEiijPj(
    orvek::bpf_verifier_env* env, int position, orvek::s32 stack_base, orvek::u32 callback, orvek::u32* cnt);

namespace {

// Checks the layout of the generated loop by its jump distances, which a change to the sequence
// must keep in step. The 19 instructions replace one call, so the program grows from 6 to 24 and
// everything after the call moves by 18.
TEST(LoopInlining, TheInlinedLoopCallsItsCallback)
{
    passes_env t({mov64(1, 3), mov64(3, 0), call_helper(BPF_FUNC_loop), exit_insn(), mov64(0, 0), exit_insn()}, true,
                 false);
    t.env.subprog_cnt = 2;
    t.env.subprog_info[1].start = 4;
    t.env.subprog_info[2].start = 6;
    u32 cnt = 0;
    bpf_prog* np = __real__ZN5orvek15inline_bpf_loopEPNS_16bpf_verifier_envEiijPj(&t.env, 2, -24, 1, &cnt);
    ASSERT_NE(np, nullptr);
    t.env.prog = np;
    EXPECT_EQ(cnt, 19u);
    ASSERT_EQ(np->len, 24u);
    // From here indexes count from the first generated instruction, which sits where the call was.
    const bpf_insn* in = np->insnsi + 2;
    EXPECT_EQ(in[0].code, BPF_JMP | BPF_JLE | BPF_K);
    EXPECT_EQ(in[0].imm, 8388608);
    EXPECT_EQ(in[1].imm, -E2BIG);
    // 2 + 16 + 1 = 19, the first index after the sequence, so an excessive count leaves with
    // -E2BIG in r0 and saves no registers.
    EXPECT_EQ(in[2].off, 16) << "past the end of the loop";
    // The saved registers fill the three slots upward from the base: -24, -16 and -8.
    EXPECT_EQ(in[3].off, -24);
    EXPECT_EQ(in[5].off, -8);
    EXPECT_EQ(t.env.subprog_info[1].start, 22u);
    ASSERT_TRUE(bpf_pseudo_call(&in[12]));
    // The call is at 2 + 12 = 14, so its immediate must be 7 to reach the callback, which moved
    // from 4 to 22.
    EXPECT_EQ(2 + 12 + in[12].imm + 1, 22) << "the call reaches the callback";
    // 14 - 6 + 1 = 9: goes back to the loop's condition.
    EXPECT_EQ(in[14].off, -6);
    // 9 + 5 + 1 = 15: leaves the loop once the count is reached.
    EXPECT_EQ(in[9].off, 5);
    EXPECT_EQ(in[9 + 5 + 1].code, BPF_ALU64 | BPF_MOV | BPF_X) << "the loop's exit: r0 = r7";
    // Main's own exit moved from 3 to 21 and still separates the loop from the callback at 22.
    EXPECT_EQ(np->insnsi[21].code, BPF_JMP | BPF_EXIT);
}

}  // namespace
}  // namespace passes_test
