// Subprogram discovery, jump ranges, the control-flow check with its marks,
// and the stack of call chains, on hand-written programs.
#include <gtest/gtest.h>

#include <orvek/errno.h>

#include "pass_env.h"
#include "verifier_internal.h"

namespace cfg_test {

namespace {

using namespace pass_test;

// Runs small hand-assembled programs through the checks that come before the verifier's walk and
// compares the return code and the log text exactly. Most tests build a pass_env around a program
// and call its cfg(), which has to succeed before the subprogram table and the per-instruction
// marks are worth reading. The stack tests build on that: they write stack_depth into the finished
// table by hand and then call check_max_stack_depth. In the programs, a jump or call at
// instruction i with offset n lands on i + 1 + n.
struct refusal {
    const char* name;
    std::vector<bpf_insn> prog;
    bool capable;
    int err;
    const char* log;
};

// Built by a function because ld_imm64 appends to a vector, which an initializer list cannot
// express. The load fills slots 2 and 3, and the branch at 1 with offset 1 lands on 1 + 1 + 1 = 3.
std::vector<bpf_insn> ldimm64_middle()
{
    // 1: a branch into the second slot of the load at 2.
    std::vector<bpf_insn> p = {mov64(0, 0), jeq(1, 0, 1)};
    ld_imm64(p, 0, 0, 7);
    p.push_back(exit_insn());
    return p;
}

// The whole log is compared, so an extra line fails a row as much as a wrong one. The
// register-sourced jump expects an empty log: it is refused without a message.
TEST(ControlFlow, Refusals)
{
    // Jumps are bounded by their own subprogram, not by the program. In "jump into another
    // subprogram" the call at 0 starts a subprogram at 3, so the branch from 1 to 3 is out of
    // range although 3 is a valid instruction. In "jump back into the caller" the subprogram
    // starts at 2 and the branch at 3 aims at 1, just before it.
    const refusal rows[] = {
        {"last instruction falls off", {mov64(0, 0)}, true, -EINVAL, "last insn is not an exit or jmp\n"},
        {"jump past the end", {ja(5), exit_insn()}, true, -EINVAL, "jump out of range from insn 0 to 6\n"},
        {"jump before the start", {mov64(0, 0), jeq(0, 0, -3), exit_insn()}, true, -EINVAL,
         "jump out of range from insn 1 to -1\n"},
        {"32-bit jump range is its immediate", {insn(BPF_JMP32 | BPF_JA, 0, 0, 0, 4), exit_insn()}, true, -EINVAL,
         "jump out of range from insn 0 to 5\n"},
        {"jump into another subprogram", {call_sub(2), jeq(0, 0, 1), exit_insn(), mov64(0, 0), exit_insn()}, true,
         -EINVAL, "jump out of range from insn 1 to 3\n"},
        {"jump back into the caller", {call_sub(1), exit_insn(), mov64(0, 1), jeq(0, 0, -3), exit_insn()}, true,
         -EINVAL, "jump out of range from insn 3 to 1\n"},
        {"subprogram ends in an ALU op", {call_sub(1), exit_insn(), mov64(0, 1), mov64(0, 2)}, true, -EINVAL,
         "last insn is not an exit or jmp\n"},
        {"call to nowhere", {call_sub(100), exit_insn()}, true, -EINVAL, "call to invalid destination\n"},
        {"call before the start", {call_sub(-2), exit_insn()}, true, -EINVAL, "call to invalid destination\n"},
        {"call without CAP_BPF", {call_sub(1), exit_insn(), exit_insn()}, false, -EPERM,
         "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n"},
        {"kfunc call without CAP_BPF", {insn(BPF_JMP | BPF_CALL, 0, BPF_PSEUDO_KFUNC_CALL, 0, 5), exit_insn()}, false,
         -EPERM, "loading/calling other bpf or kernel functions are allowed for CAP_BPF and CAP_SYS_ADMIN\n"},
        {"unreachable after a jump", {ja(1), mov64(0, 0), exit_insn()}, true, -EINVAL, "unreachable insn 1\n"},
        {"unreachable after an exit", {mov64(0, 0), exit_insn(), mov64(0, 1), exit_insn()}, true, -EINVAL,
         "unreachable insn 2\n"},
        {"self loop without CAP_BPF", {mov64(0, 0), jeq(0, 0, -1), exit_insn()}, false, -EINVAL,
         "back-edge from insn 1 to 1\n"},
        {"loop without CAP_BPF", {mov64(0, 0), insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 1), jeq(0, 5, -2),
                                  exit_insn()},
         false, -EINVAL, "back-edge from insn 2 to 1\n"},
        {"backward jump without CAP_BPF", {mov64(0, 0), ja(-2), exit_insn()}, false, -EINVAL,
         "back-edge from insn 1 to 0\n"},
        {"register-sourced jump", {insn(BPF_JMP | BPF_JA | BPF_X, 0, 0, 0), exit_insn()}, true, -EINVAL, ""},
        {"jump into a 64-bit load", ldimm64_middle(), true, -EINVAL, "jump into the middle of ldimm64 insn 2\n"},
    };
    for (const auto& w : rows) {
        pass_env t(w.prog, w.capable);
        EXPECT_EQ(t.cfg(), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
        // The work arrays of the control-flow check must be gone whichever check refused the
        // program, including a refusal in the middle of the walk.
        EXPECT_EQ(t.env.cfg_insn_state, nullptr) << w.name;
        EXPECT_EQ(t.env.cfg_insn_stack, nullptr) << w.name;
    }
}

// The two loops here are the ones Refusals turns down with capable set to false; only the
// capability differs.
TEST(ControlFlow, LoopsNeedOnlyCapBpf)
{
    const std::vector<bpf_insn> progs[] = {
        {exit_insn()},
        {mov64(0, 0), jeq(0, 0, -1), exit_insn()},
        {mov64(0, 0), insn(BPF_ALU64 | BPF_ADD | BPF_K, 0, 0, 0, 1), jeq(0, 5, -2), exit_insn()},
        // A jump to the first slot of a 64-bit load is fine.
        [] {
            // Offset 0 from instruction 1 lands on 2, the load's first slot, one slot earlier than
            // in ldimm64_middle.
            std::vector<bpf_insn> p = {mov64(0, 0), jeq(1, 0, 0)};
            ld_imm64(p, 0, 0, 1);
            p.push_back(exit_insn());
            return p;
        }(),
    };
    for (const auto& p : progs) {
        pass_env t(p, true);
        EXPECT_EQ(t.cfg(), 0) << verifier_log();
        EXPECT_EQ(verifier_log(), "");
    }
}

// The main program counts towards the limit of 256, so 255 callees fit and 256 do not.
TEST(ControlFlow, TooManySubprograms)
{
    for (int subs : {255, 256}) {
        // The main program calls each of `subs` one-instruction subprograms.
        std::vector<bpf_insn> p;
        // Each call has a target of its own; calls sharing a target would add only one subprogram
        // and never reach the limit.
        for (int i = 0; i < subs; i++)
            p.push_back(call_sub(subs));  // from i to subs + 1 + i
        p.push_back(exit_insn());
        for (int i = 0; i < subs; i++)
            p.push_back(exit_insn());
        pass_env t(p);
        // Discovery alone is called, since the limit is enforced there and the later checks are
        // not needed.
        int err = add_subprog_and_kfunc(&t.env);
        if (subs == 255) {
            EXPECT_EQ(err, 0);
            EXPECT_EQ(t.env.subprog_cnt, 256u);
            // The entry after the last subprogram holds the program's length, here 255 + 1 + 255 =
            // 511, so the table needs one slot more than the subprograms it can hold.
            EXPECT_EQ(t.env.subprog_info[256].start, p.size());
        } else {
            EXPECT_EQ(err, -E2BIG);
            EXPECT_EQ(verifier_log(), "too many subprograms\n");
        }
    }
}

// Two calls of the same callee must yield one entry, and an address load must add its target just
// as a call does.
TEST(ControlFlow, SubprogramTableAndMarks)
{
    // 0: call 5, 1: call 5 again, 2: jeq to 4, 3: mov, 4: exit; 5: sub exit;
    // 6..7: an address load of the subprogram at 9, 8: exit, 9: exit.
    std::vector<bpf_insn> p = {call_sub(4), call_sub(3), jeq(1, 0, 1), mov64(0, 0), exit_insn(), mov64(0, 0)};
    // The target is relative like a call's: 6 + 1 + 2 = 9. The zero instruction after it is the
    // load's second slot.
    p.push_back(insn(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_FUNC, 0, 2));
    p.push_back(insn(0));
    p.push_back(exit_insn());
    p.push_back(exit_insn());
    pass_env t(p);
    // Level 2 makes the accepted program print its subprogram table; without it the log stays
    // empty, as LoopsNeedOnlyCapBpf expects.
    t.env.log.level = BPF_LOG_LEVEL2;
    ASSERT_EQ(t.cfg(), 0) << verifier_log();
    EXPECT_EQ(verifier_log(), "func#0 @0\nfunc#1 @5\nfunc#2 @9\n");
    ASSERT_EQ(t.env.subprog_cnt, 3u);
    EXPECT_EQ(t.env.subprog_info[3].start, 10u);
    // find_subprog matches exact starts only, so 6, inside the subprogram that spans 5 to 8, is
    // not found. find_containing_subprog takes any instruction in the span, even 7, the second
    // slot of a load, and gives null outside 0 to 9.
    EXPECT_EQ(find_subprog(&t.env, 5), 1);
    EXPECT_EQ(find_subprog(&t.env, 9), 2);
    EXPECT_EQ(find_subprog(&t.env, 6), -ENOENT);
    EXPECT_EQ(find_containing_subprog(&t.env, 7), &t.env.subprog_info[1]);
    EXPECT_EQ(find_containing_subprog(&t.env, 10), nullptr);
    EXPECT_EQ(find_containing_subprog(&t.env, -1), nullptr);

    // A jmp mark comes with a prune mark in each row, but not the other way round: the call at 0
    // and the address load at 6 are prune points alone. Slot 7 is left out because it is no
    // instruction of its own.
    struct mark {
        u32 idx;
        bool prune, jmp;
    } marks[] = {
        {0, true, false},  // a call of a subprogram
        {1, true, true},   // after a call
        {2, true, true},   // a conditional jump; after a call
        {3, false, false}, {4, true, true},  // the branch target
        {5, true, true},                     // a callee
        {6, true, false},                    // the address load
        {8, true, true},                     // after it
        {9, true, true},                     // its target
    };
    for (const auto& m : marks) {
        EXPECT_EQ(t.ia(m.idx).prune_point, m.prune) << m.idx;
        EXPECT_EQ(t.ia(m.idx).jmp_point, m.jmp) << m.idx;
    }
}

// The first four helpers run their callback during the call, so the call site needs a forced
// checkpoint. A timer's callback runs later, and its helper gets none of the callback marks.
TEST(ControlFlow, CallbackCalls)
{
    struct row {
        int helper;
        bool callback;
    } rows[] = {{BPF_FUNC_loop, true},
                {BPF_FUNC_for_each_map_elem, true},
                {BPF_FUNC_find_vma, true},
                {BPF_FUNC_user_ringbuf_drain, true},
                {BPF_FUNC_map_lookup_elem, false},
                {BPF_FUNC_timer_set_callback, false}};
    for (const auto& w : rows) {
        pass_env t({call_helper(w.helper), exit_insn()});
        ASSERT_EQ(t.cfg(), 0);
        EXPECT_EQ(t.ia(0).calls_callback, w.callback) << w.helper;
        EXPECT_EQ(t.ia(0).force_checkpoint, w.callback) << w.helper;
        EXPECT_EQ(t.ia(0).jmp_point, w.callback) << w.helper;
        // The timer helper is the exception: its call is still a prune point, while a plain map
        // lookup is not.
        EXPECT_EQ(t.ia(0).prune_point, w.callback || w.helper == BPF_FUNC_timer_set_callback) << w.helper;
        EXPECT_TRUE(t.ia(1).prune_point);
    }
}

// The flags belong to the subprogram holding the instruction, here the one at 2 to 4, and not to
// its caller. TailCallsBehindDeepFrames looks at the callers once check_max_stack_depth has run.
TEST(ControlFlow, TailCallsAndLegacyLoadsAreNoted)
{
    pass_env t({call_sub(1), exit_insn(), insn(BPF_LD | BPF_ABS | BPF_W, 0, 0, 0, 14), call_helper(BPF_FUNC_tail_call),
                exit_insn()});
    ASSERT_EQ(t.cfg(), 0);
    EXPECT_FALSE(t.env.subprog_info[0].has_tail_call);
    EXPECT_FALSE(t.env.subprog_info[0].has_ld_abs);
    EXPECT_TRUE(t.env.subprog_info[1].has_tail_call);
    EXPECT_TRUE(t.env.subprog_info[1].tail_call_reachable);
    EXPECT_TRUE(t.env.subprog_info[1].has_ld_abs);
}

// A chain: the main program calls subprogram 1, which calls 2, and so on;
// each subprogram is "call next; exit" and the last is "exit".
std::vector<bpf_insn> chain(int depth)
{
    std::vector<bpf_insn> p;
    for (int i = 0; i < depth; i++) {
        // The call at 2i skips its own exit and lands on 2i + 2. A depth of 2 gives five
        // instructions with subprograms at 0, 2 and 4; a depth of 0 gives a lone exit.
        p.push_back(call_sub(1));
        p.push_back(exit_insn());
    }
    p.push_back(exit_insn());
    return p;
}

// Each frame is rounded up to 32 bytes and counts at least 32, and the sum may reach 512 but not
// pass it: 480 + 40 becomes 480 + 64 = 544, while 480 + 0 becomes 512. With 496, 0, 0 the sum is
// already 512 + 32 = 544 at the second frame, so the message says 2 calls. Nine frames of 8 bytes
// take only 288, so that row fails on the number of frames alone.
TEST(StackDepth, CallChains)
{
    struct row {
        const char* name;
        std::vector<u16> depths;  // per subprogram of the chain
        int err;
        const char* log;
    } rows[] = {
        {"480 + 40 bytes", {480, 40}, -EACCES, "combined stack size of 2 calls is 544. Too large\n"},
        {"480 + 32 bytes", {480, 32}, 0, ""},
        {"480 + 0 bytes counts 32", {480, 0}, 0, ""},
        {"496 + 0 + 0", {496, 0, 0}, -EACCES, "combined stack size of 2 calls is 544. Too large\n"},
        {"seven nested calls", {8, 8, 8, 8, 8, 8, 8, 8}, 0, ""},
        {"eight nested calls", {8, 8, 8, 8, 8, 8, 8, 8, 8}, -E2BIG, "the call stack of 8 frames is too deep !\n"},
        {"main alone at 512", {512}, 0, ""},
    };
    for (const auto& w : rows) {
        pass_env t(chain(int(w.depths.size()) - 1));
        ASSERT_EQ(t.cfg(), 0) << w.name;
        ASSERT_EQ(t.env.subprog_cnt, w.depths.size());
        // The depths go in after cfg(), which builds the table they are stored in.
        for (size_t i = 0; i < w.depths.size(); i++)
            t.env.subprog_info[i].stack_depth = w.depths[i];
        EXPECT_EQ(check_max_stack_depth(&t.env), w.err) << w.name;
        EXPECT_EQ(verifier_log(), w.log) << w.name;
        // The yes-or-no form must agree with the full check. It is called after the log
        // comparison, so it cannot disturb that.
        EXPECT_EQ(stack_depth_fits(&t.env), w.err == 0) << w.name;
    }
}

TEST(StackDepth, TailCallsBehindDeepFrames)
{
    // main -> 1 -> 2, where 2 holds a tail call.
    auto prog = [] {
        // Replacing the last exit of chain(1) with another call and exit puts the subprograms at
        // 0, 2 and 4.
        auto p = chain(1);
        p.pop_back();
        p.push_back(call_sub(1));
        p.push_back(exit_insn());
        p.push_back(call_helper(BPF_FUNC_tail_call));
        p.push_back(exit_insn());
        return p;
    };
    // Only the frames before the one with the tail call are summed, and they must stay below 256.
    // A mid depth of 0 counts 32, so 192 gives 224 and passes, while 224 gives exactly 256 and is
    // refused.
    struct row {
        u16 main, mid;
        int err;
        const char* log;
    } rows[] = {
        {192, 0, 0, ""},
        {224, 0, -EACCES, "tail_calls are not allowed when call stack of previous frames is 256 bytes. Too large\n"},
        {256, 0, -EACCES, "tail_calls are not allowed when call stack of previous frames is 288 bytes. Too large\n"},
    };
    for (const auto& w : rows) {
        pass_env t(prog());
        ASSERT_EQ(t.cfg(), 0) << verifier_log();
        ASSERT_EQ(t.env.subprog_cnt, 3u);
        t.env.subprog_info[0].stack_depth = w.main;
        t.env.subprog_info[1].stack_depth = w.mid;
        EXPECT_EQ(check_max_stack_depth(&t.env), w.err);
        EXPECT_EQ(verifier_log(), w.log);
        if (!w.err) {
            // Every frame below the tail call can reach it.
            EXPECT_TRUE(t.env.subprog_info[0].tail_call_reachable);
            EXPECT_TRUE(t.env.subprog_info[1].tail_call_reachable);
            EXPECT_TRUE(t.aux.tail_call_reachable);
        }
    }
    // The main program's own tail call is never refused.
    pass_env t({call_helper(BPF_FUNC_tail_call), exit_insn()});
    ASSERT_EQ(t.cfg(), 0);
    // No frame lies before the main program's, so even a full 512 bytes passes.
    t.env.subprog_info[0].stack_depth = 512;
    EXPECT_EQ(check_max_stack_depth(&t.env), 0);
}

TEST(StackDepth, AsyncCallbackAddressesDoNotCount)
{
    // main loads the address of an asynchronous callback; its stack is not
    // added to main's, but it is checked as a chain of its own.
    std::vector<bpf_insn> p;
    p.push_back(insn(BPF_LD | BPF_IMM | BPF_DW, 2, BPF_PSEUDO_FUNC, 0, 2));
    p.push_back(insn(0));
    p.push_back(exit_insn());
    p.push_back(exit_insn());
    pass_env t(p);
    ASSERT_EQ(t.cfg(), 0);
    // Each depth fits alone but not together, so the result shows whether the two were added.
    t.env.subprog_info[0].stack_depth = 512;
    t.env.subprog_info[1].stack_depth = 512;
    t.env.subprog_info[1].is_async_cb = true;
    EXPECT_EQ(check_max_stack_depth(&t.env), 0) << verifier_log();
    // Without the flag the same address load counts as a call, and 512 + 512 = 1024 is refused.
    t.env.subprog_info[1].is_async_cb = false;
    EXPECT_EQ(check_max_stack_depth(&t.env), -EACCES);
    EXPECT_EQ(verifier_log(), "combined stack size of 2 calls is 1024. Too large\n");
}

}  // namespace
}  // namespace cfg_test
