// Verifier states: identifier maps, register and state equivalence, copies,
// the branch stack with its limit, and checkpoints with their hits, the
// liveness they hand on and their limit for loaders without CAP_BPF.
#include <gtest/gtest.h>

#include <orvek/slab.h>

#include "pass_env.h"
#include "verifier_internal.h"

namespace states_test {

namespace {

using namespace pass_test;

// A state of one frame as a walk starts it.
bpf_verifier_state* new_state(bpf_verifier_env* env)
{
    auto* st = static_cast<bpf_verifier_state*>(kzalloc(sizeof(bpf_verifier_state), GFP_KERNEL));
    st->frame[0] = static_cast<bpf_func_state*>(kzalloc(sizeof(bpf_func_state), GFP_KERNEL));
    // One path, the one being walked, runs from this state. update_branch_counts takes it away
    // when that path ends, so a zero here would mean a finished state.
    st->branches = 1;
    // The -1 is the frame's call site. The checkpoint tests below use it again when they work out
    // which explored_states list an instruction belongs to.
    init_func_state(env, st->frame[0], -1, 0, 0);
    return st;
}

// Makes room for the given number of eight-byte slots, keeping the slots already there. The count
// must not be below the present one. The array comes from the kernel allocator because
// free_verifier_state releases it with the frame.
void grow_stack(bpf_func_state* f, u32 slots)
{
    f->stack = static_cast<bpf_stack_state*>(krealloc_array(f->stack, slots, sizeof(bpf_stack_state), GFP_KERNEL));
    // krealloc_array does not clear the added part, so each new slot is zeroed here.
    // allocated_stack is in bytes and must still hold the old size at this point, which is why it
    // is updated last: three slots make it 24.
    for (u32 i = f->allocated_stack / BPF_REG_SIZE; i < slots; i++)
        f->stack[i] = {};
    f->allocated_stack = slots * BPF_REG_SIZE;
}

// Gives the slot's bytes one type and sets the read mark on its spilled_ptr. The mark matters as
// much as the type: when the old state's slot is unread, the comparison passes whatever the bytes
// are.
void set_slot(bpf_func_state* f, u32 spi, u8 type, bool read = true)
{
    for (auto& t : f->stack[spi].slot_type)
        t = type;
    f->stack[spi].spilled_ptr.live = read ? REG_LIVE_READ64 : REG_LIVE_NONE;
}

// Builds a scalar with the unsigned range umin to umax, both included. It starts from a wholly
// unknown register, sets the unsigned bounds and the known bits, and lets reg_bounds_sync bring
// the other bounds into line. The precise and live marks come last, so the caller's choice
// replaces what the earlier steps left there.
bpf_reg_state scalar(u64 umin, u64 umax, bool precise = false, bool read = true)
{
    // Built on the first call and shared by later ones. It serves only as the argument of
    // __mark_reg_unknown and has nothing to do with the environment of the test that is running.
    static bpf_verifier_env capable_env = [] {
        bpf_verifier_env e{};
        e.bpf_capable = true;
        return e;
    }();
    bpf_reg_state r{};
    __mark_reg_unknown(&capable_env, &r);
    r.umin_value = umin;
    r.umax_value = umax;
    // The known bits can be looser than the bounds: for 0 to 5 the low three bits are unknown,
    // which would also admit 6 and 7. The bounds set above keep those out. With umin equal to umax
    // the result is a constant.
    r.var_off = tnum_range(umin, umax);
    reg_bounds_sync(&r);
    r.precise = precise;
    r.live = read ? REG_LIVE_READ64 : REG_LIVE_NONE;
    return r;
}

// Ids are arbitrary names, so two states may use different numbers as long as the pairing is one
// to one. Zero means no id and pairs only with zero. In the renaming row, 3 to 5 and 5 to 3 do not
// clash, because old and current ids are separate sets of names.
TEST(CheckIds, OneToOne)
{
    struct row {
        const char* name;
        std::vector<std::pair<u32, u32>> pairs;
        std::vector<bool> results;
    } rows[] = {
        {"both zero", {{0, 0}}, {true}},
        {"zero against an id", {{0, 4}}, {false}},
        {"an id against zero", {{4, 0}}, {false}},
        {"the same pair twice", {{3, 5}, {3, 5}}, {true, true}},
        {"one old id, two current ids", {{3, 5}, {3, 6}}, {true, false}},
        {"two old ids, one current id", {{3, 5}, {4, 5}}, {true, false}},
        {"a renaming both ways", {{3, 5}, {5, 3}, {3, 5}}, {true, true, true}},
    };
    for (const auto& w : rows) {
        // The map is fresh for each row but kept across the row's pairs, as later answers depend
        // on earlier ones: once 3 is paired with 5, the pair 3 and 6 fails because 3 is taken, and
        // 4 and 5 fails because 5 is.
        bpf_idmap map{};
        for (size_t i = 0; i < w.pairs.size(); i++)
            EXPECT_EQ(check_ids(w.pairs[i].first, w.pairs[i].second, &map), w.results[i]) << w.name << " #" << i;
    }
}

// The old register is what a finished walk was checked with, the current one is what arrives now.
// It is safe when whatever the old one allowed also covers the current one, so the order of the
// two matters in the rows.
TEST(Regsafe, Table)
{
    pass_env t({exit_insn()});
    auto ptr = [](u32 type, s32 off) {
        bpf_reg_state r{};
        __mark_reg_known_zero(&r);
        r.type = type;
        r.off = off;
        // Without a read mark on the old register the comparison would succeed at once and the row
        // would test nothing about types or offsets.
        r.live = REG_LIVE_READ64;
        return r;
    };
    // A checked packet range is a promise about readable bytes, so a current range of 16 satisfies
    // a walk that relied on 8, but not the reverse. A negative range is a marker instead of a
    // length and has to be the same on both sides.
    auto pkt = [&](int range, s32 off = 0) {
        bpf_reg_state r = ptr(PTR_TO_PACKET, off);
        r.range = range;
        return r;
    };
    // Precise and bounded, so against a context pointer it would fail if it were looked at. Only
    // the missing read mark lets the first row pass.
    bpf_reg_state unread = scalar(0, 10, true, false);
    bpf_reg_state not_init{};
    not_init.live = REG_LIVE_READ64;
    bpf_reg_state stack0 = ptr(PTR_TO_STACK, -8), stack1 = ptr(PTR_TO_STACK, -8);
    // Both pointers have offset -8, so the frame number is the sole difference between them.
    stack1.frameno = 1;
    struct row {
        const char* name;
        bpf_reg_state old, cur;
        bool safe;
    } rows[] = {
        {"old never read", unread, ptr(PTR_TO_CTX, 0), true},
        {"old not initialised", not_init, scalar(0, 1), true},
        {"current not initialised", scalar(0, 1), bpf_reg_state{}, false},
        {"types differ", ptr(PTR_TO_CTX, 0), scalar(0, 0), false},
        {"imprecise scalar matches any", scalar(0, 1), scalar(0, ~0ull), true},
        {"precise scalar, range inside", scalar(0, 15, true), scalar(2, 3), true},
        {"precise scalar, range outside", scalar(0, 15, true), scalar(2, 16), false},
        {"context pointers, same offset", ptr(PTR_TO_CTX, 0), ptr(PTR_TO_CTX, 0), true},
        {"context pointers, other offset", ptr(PTR_TO_CTX, 0), ptr(PTR_TO_CTX, 4), false},
        {"packet, larger checked range", pkt(8), pkt(16), true},
        {"packet, smaller checked range", pkt(16), pkt(8), false},
        {"packet, marker against a range", pkt(-1), pkt(8), false},
        {"packet, same marker", pkt(-1), pkt(-1), true},
        {"packet, other offset", pkt(8, 0), pkt(8, 2), false},
        {"stack pointers of the same frame", stack0, stack0, true},
        {"stack pointers of two frames", stack0, stack1, false},
    };
    for (auto& w : rows) {
        // Id pairs recorded by one comparison would otherwise carry over and could refuse a match
        // in the next row.
        reset_idmap_scratch(&t.env);
        EXPECT_EQ(regsafe(&t.env, &w.old, &w.cur, &t.env.idmap_scratch, false), w.safe) << w.name;
    }
    // Exact comparison ignores read marks.
    bpf_reg_state a = scalar(0, 1, false, false), b = scalar(0, 2);
    reset_idmap_scratch(&t.env);
    // Register a is unread and imprecise, and either of these would make the ordinary comparison
    // succeed. In exact mode the ranges 0 to 1 and 0 to 2 have to agree, and they do not.
    EXPECT_FALSE(regsafe(&t.env, &a, &b, &t.env.idmap_scratch, true));
    // With exact ALU limits scalars compare exactly.
    t.env.explore_alu_limits = true;
    // Now a carries a read mark but is still imprecise. An imprecise scalar normally matches any
    // other, so the failure below comes from explore_alu_limits alone.
    a = scalar(0, 1);
    reset_idmap_scratch(&t.env);
    EXPECT_FALSE(regsafe(&t.env, &a, &b, &t.env.idmap_scratch, false));
}

// Starts each test with two separate but equal states, so a test changes just the part it is
// about. The environment is declared first because the initialisers of old and cur use it.
// TearDown frees both states with their stacks and references, so whatever a test attaches must
// come from the kernel allocator.
struct StatePair : ::testing::Test {
    pass_env t{{exit_insn()}};
    bpf_verifier_state* old = new_state(&t.env);
    bpf_verifier_state* cur = new_state(&t.env);
    void TearDown() override
    {
        free_verifier_state(old, true);
        free_verifier_state(cur, true);
    }
    bool equal(bool exact = false) { return states_equal(&t.env, old, cur, exact); }
};

TEST_F(StatePair, Speculation)
{
    EXPECT_TRUE(equal());
    old->speculative = true;
    EXPECT_FALSE(equal()) << "a speculative checkpoint prunes no real path";
    cur->speculative = true;
    EXPECT_TRUE(equal());
    old->speculative = false;
    EXPECT_TRUE(equal()) << "a real checkpoint prunes a speculative path";
}

TEST_F(StatePair, UnreadRegisterDiffers)
{
    old->frame[0]->regs[3] = scalar(0, 1, true, false);
    cur->frame[0]->regs[3].type = PTR_TO_CTX;
    EXPECT_TRUE(equal());
    // A 32-bit read is enough to bring the register into the comparison, and then a scalar against
    // a context pointer fails.
    old->frame[0]->regs[3].live = REG_LIVE_READ32;
    EXPECT_FALSE(equal());
}

// A walk that coped with unknown bytes also copes with zeros, but one that relied on zeros cannot
// accept unknown bytes. An invalid old byte was of no use to the walk and so asks nothing of the
// current one.
TEST_F(StatePair, StackByteTypes)
{
    struct row {
        const char* name;
        u8 old_type, cur_type;
        bool read, equal;
    } rows[] = {
        {"misc over zero", STACK_MISC, STACK_ZERO, true, true},
        {"zero over misc", STACK_ZERO, STACK_MISC, true, false},
        {"invalid over anything", STACK_INVALID, STACK_MISC, true, true},
        {"misc over invalid", STACK_MISC, STACK_INVALID, true, false},
        {"unread slot", STACK_ZERO, STACK_MISC, false, true},
    };
    grow_stack(old->frame[0], 1);
    grow_stack(cur->frame[0], 1);
    for (const auto& w : rows) {
        set_slot(old->frame[0], 0, w.old_type, w.read);
        set_slot(cur->frame[0], 0, w.cur_type);
        EXPECT_EQ(equal(), w.equal) << w.name;
    }
    // The current state lacks the slot.
    set_slot(old->frame[0], 0, STACK_MISC);
    // The pointer and the size are cleared together with the free. A stale size would let the
    // comparison read freed memory, and a stale pointer would be freed again in TearDown.
    kfree(cur->frame[0]->stack);
    cur->frame[0]->stack = nullptr;
    cur->frame[0]->allocated_stack = 0;
    EXPECT_FALSE(equal());
}

TEST_F(StatePair, LocksAndReferences)
{
    int lock;
    old->active_lock_ptr = &lock;
    old->active_lock_id = 2;
    EXPECT_FALSE(equal());
    cur->active_lock_ptr = &lock;
    // The ids 2 and 7 differ on purpose. They are matched through the id map, like register ids,
    // while the lock pointer itself must be the same.
    cur->active_lock_id = 7;
    EXPECT_TRUE(equal());
    // One held reference against none. The locks still match here, so the references decide the
    // result.
    old->frame[0]->acquired_refs = 1;
    old->frame[0]->refs = static_cast<bpf_reference_state*>(kzalloc(sizeof(bpf_reference_state), GFP_KERNEL));
    old->frame[0]->refs[0].id = 3;
    EXPECT_FALSE(equal());
}

// The destination begins with more frames than the source and without a stack, references or
// history, so the copy has to both drop and allocate. Source values are unusual numbers, so that a
// field left at zero shows up.
TEST(States, CopyFollowsTheSource)
{
    pass_env t({exit_insn()});
    bpf_verifier_state* src = new_state(&t.env);
    bpf_verifier_state* dst = new_state(&t.env);
    // dst has two frames and a history; src one frame with a stack and a
    // reference.
    dst->frame[1] = static_cast<bpf_func_state*>(kzalloc(sizeof(bpf_func_state), GFP_KERNEL));
    dst->curframe = 1;
    grow_stack(src->frame[0], 3);
    set_slot(src->frame[0], 2, STACK_ZERO);
    src->frame[0]->acquired_refs = 1;
    src->frame[0]->refs = static_cast<bpf_reference_state*>(kzalloc(sizeof(bpf_reference_state), GFP_KERNEL));
    src->frame[0]->refs[0].id = 9;
    src->frame[0]->regs[2] = scalar(4, 4);
    src->jmp_history = static_cast<bpf_jmp_history_entry*>(kzalloc(sizeof(bpf_jmp_history_entry), GFP_KERNEL));
    src->jmp_history[0].idx = 5;
    src->jmp_history_cnt = 1;
    src->insn_idx = 33;
    src->dfs_depth = 4;

    ASSERT_EQ(copy_verifier_state(dst, src), 0);
    EXPECT_EQ(dst->curframe, 0u);
    EXPECT_EQ(dst->frame[1], nullptr);
    EXPECT_EQ(dst->frame[0]->allocated_stack, 24u);
    EXPECT_EQ(dst->frame[0]->stack[2].slot_type[0], STACK_ZERO);
    // The copy owns its own array. Both states are freed at the end, and a shared array would be
    // freed twice.
    EXPECT_NE(dst->frame[0]->stack, src->frame[0]->stack);
    ASSERT_EQ(dst->frame[0]->acquired_refs, 1u);
    EXPECT_EQ(dst->frame[0]->refs[0].id, 9u);
    EXPECT_EQ(dst->frame[0]->regs[2].umin_value, 4u);
    ASSERT_EQ(dst->jmp_history_cnt, 1u);
    EXPECT_EQ(dst->jmp_history[0].idx, 5u);
    EXPECT_EQ(dst->dfs_depth, 4u);
    EXPECT_EQ(dst->insn_idx, 0u) << "the checkpoint's instruction is not copied";
    // Exact equality holds although insn_idx is 33 in one and 0 in the other: the instruction is
    // not part of the comparison.
    EXPECT_TRUE(states_equal(&t.env, src, dst, true));
    free_verifier_state(src, true);
    free_verifier_state(dst, true);
}

// Follows one branch through push and pop, then fills the stack to its limit. The failing push
// also releases the current state and the waiting branches, so the test has nothing left to free
// itself.
TEST(BranchStack, LimitAndPop)
{
    pass_env t({exit_insn()});
    t.env.cur_state = new_state(&t.env);
    bpf_verifier_state parent{};
    t.env.cur_state->parent = &parent;
    // Counts the current path. Pushing a branch adds another path below the same parent, which
    // makes it 2.
    parent.branches = 1;
    t.env.cur_state->frame[0]->regs[1] = scalar(1, 1);
    bpf_verifier_state* b = push_stack(&t.env, 7, 6, true);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->speculative);
    EXPECT_EQ(parent.branches, 2u);
    // Changed after the push to show that the branch holds its own copy: the pop must bring back
    // 1, not 2.
    t.env.cur_state->frame[0]->regs[1] = scalar(2, 2);
    int prev = -1, idx = -1;
    ASSERT_EQ(pop_stack(&t.env, &prev, &idx, false), 0);
    EXPECT_EQ(idx, 7);
    EXPECT_EQ(prev, 6);
    EXPECT_EQ(t.env.cur_state->frame[0]->regs[1].umin_value, 1u);
    // With no branch waiting the pop reports -ENOENT and leaves cur_state usable, which the pushes
    // below depend on.
    EXPECT_EQ(pop_stack(&t.env, &prev, &idx, false), -ENOENT);

    // 8192 waiting branches are the most.
    for (int i = 0; i < 8192; i++)
        ASSERT_NE(push_stack(&t.env, 1, 0, false), nullptr) << i;
    verifier_log().clear();
    EXPECT_EQ(push_stack(&t.env, 1, 0, false), nullptr);
    EXPECT_EQ(verifier_log(), "The sequence of 8193 jumps is too complex.\n");
    EXPECT_EQ(t.env.cur_state, nullptr);
    EXPECT_EQ(t.env.branch_head, nullptr);
    EXPECT_EQ(t.env.branch_count, 0);
}

TEST(BranchCounts, EndedPathsReleaseTheirParents)
{
    pass_env t({exit_insn()});
    bpf_verifier_state a{}, b{}, c{};
    a.branches = 2;
    b.parent = &a;
    b.branches = 1;
    c.parent = &b;
    c.branches = 1;
    // The count of c goes from 1 to 0, which ends b's only path, so b also goes to 0. That takes a
    // from 2 to 1, and the climb stops there because a is not finished.
    update_branch_counts(&t.env, &c);
    EXPECT_EQ(c.branches, 0u);
    EXPECT_EQ(b.branches, 0u);
    EXPECT_EQ(a.branches, 1u) << "a still has a path to explore";
}

struct Checkpoints : ::testing::Test {
    // Eight instructions: checkpoints go into lists by instruction.
    pass_env t{{mov64(0, 0), mov64(0, 0), mov64(0, 0), mov64(0, 0), mov64(0, 0), mov64(0, 0), mov64(0, 0),
                exit_insn()}};
    void SetUp() override
    {
        t.env.explored_states = static_cast<bpf_verifier_state_list**>(
            kcalloc(t.env.prog->len, sizeof(bpf_verifier_state_list*), GFP_KERNEL));
        t.env.cur_state = new_state(&t.env);
    }
    void TearDown() override
    {
        // The lists are reached through the array, so they are freed before it.
        free_explored_states(&t.env);
        kfree(t.env.explored_states);
        if (t.env.cur_state)
            free_verifier_state(t.env.cur_state, true);
    }
    bpf_reg_state* reg(int r) { return &t.env.cur_state->frame[0]->regs[r]; }
    // The current path leaves its checkpoint (taken at insn) and meets
    // insn again after a jump elsewhere.
    void end_path()
    {
        // Ending the path takes this state's own count to 0 and passes the end on to its
        // checkpoint. The count is then set back to 1 because the same object stands for a path
        // that is still running.
        update_branch_counts(&t.env, t.env.cur_state);
        t.env.cur_state->branches = 1;
    }
};

TEST_F(Checkpoints, HitHandsOnTheReads)
{
    // Makes is_state_visited take a checkpoint at once instead of waiting until enough jumps and
    // instructions have gone by.
    t.env.test_state_freq = true;
    *reg(3) = scalar(0, 5);
    ASSERT_EQ(is_state_visited(&t.env, 4), 0);
    // Frame 0's call site is -1: the list of 4 ^ -1.
    bpf_verifier_state_list* sl = t.env.explored_states[(4u ^ u32(-1)) % t.env.prog->len];
    // For instruction 4 the index is 0xfffffffb modulo 8, which is list 3.
    ASSERT_NE(sl, nullptr);
    EXPECT_EQ(sl->state.insn_idx, 4u);
    EXPECT_EQ(t.env.total_states, 1u);
    EXPECT_EQ(t.env.cur_state->parent, &sl->state);
    // Each register links to its counterpart in the checkpoint. A read found later climbs these
    // links, which is how the checkpoint learns what its continuation needs.
    EXPECT_EQ(reg(3)->parent, &sl->state.frame[0]->regs[3]);

    // The checkpoint's continuation reads R3, then ends.
    ASSERT_EQ(__check_reg_arg(&t.env, t.env.cur_state->frame[0]->regs, 3, SRC_OP), 0);
    EXPECT_TRUE(sl->state.frame[0]->regs[3].live & REG_LIVE_READ64);
    end_path();
    EXPECT_EQ(sl->state.branches, 0u);

    // A second path arrives with another value in R3 (imprecise) and a
    // pointer in R4, which the continuation never read.
    free_verifier_state(t.env.cur_state, true);
    t.env.cur_state = new_state(&t.env);
    *reg(3) = scalar(7, 9, false, false);
    reg(4)->type = PTR_TO_CTX;
    // A result of 1 means the path can stop here. The stored R3 is 0 to 5 and the new one 7 to 9,
    // but the stored one is imprecise, so the values need not agree. R4 was unread in the
    // checkpoint and is not compared.
    EXPECT_EQ(is_state_visited(&t.env, 4), 1);
    EXPECT_EQ(sl->hit_cnt, 1u);
    EXPECT_TRUE(reg(3)->live & REG_LIVE_READ64) << "the continuation's read is this path's too";
    EXPECT_FALSE(reg(4)->live & REG_LIVE_READ);
    // The finished checkpoint was cleaned: what was not read is gone.
    EXPECT_EQ(sl->state.frame[0]->regs[4].type, NOT_INIT);
    EXPECT_TRUE(sl->state.frame[0]->regs[0].live & REG_LIVE_DONE);

    // A precise R3 in the checkpoint needs the range to be inside.
    free_verifier_state(t.env.cur_state, true);
    t.env.cur_state = new_state(&t.env);
    // Set by hand in place of a continuation that needed the exact range. The new range 4 to 6
    // reaches past the stored 0 to 5, so the checkpoint no longer matches.
    sl->state.frame[0]->regs[3].precise = true;
    *reg(3) = scalar(4, 6);
    t.env.test_state_freq = false;
    // Zero means the walk goes on, whether or not a checkpoint was taken. The unchanged hit count
    // below confirms that there was no match.
    EXPECT_EQ(is_state_visited(&t.env, 4), 0);
    EXPECT_EQ(sl->hit_cnt, 1u);
}

TEST_F(Checkpoints, UnprivilegedLimit)
{
    // 65 finished checkpoints at instruction 2, all different in R1 (read
    // and precise): for a loader without CAP_BPF no 66th is taken.
    t.env.bpf_capable = false;
    t.env.test_state_freq = true;
    for (int i = 0; i < 65; i++) {
        *reg(1) = scalar(u64(i), u64(i), true);
        ASSERT_EQ(is_state_visited(&t.env, 2), 0) << i;
        // The new checkpoint's R1 was read by its continuation.
        bpf_verifier_state_list* head = t.env.explored_states[(2u ^ u32(-1)) % t.env.prog->len];
        // A new checkpoint goes to the head of its list, so head is the one just taken. Its read
        // and precise marks make the next value of R1 a mismatch, and zero branches makes it count
        // as finished and not as a loop still open.
        head->state.frame[0]->regs[1].live = REG_LIVE_READ64;
        head->state.frame[0]->regs[1].precise = true;
        head->state.branches = 0;
        head->hit_cnt = 100;  // not evicted
        // Detaches the path from the checkpoint that was just closed by hand, so the next one does
        // not hang below a finished parent.
        t.env.cur_state->parent = nullptr;
    }
    EXPECT_EQ(t.env.total_states, 65u);
    *reg(1) = scalar(500, 500, true);
    // Reaching the limit is no error: the walk simply goes on without a checkpoint, so the total
    // stays at 65.
    EXPECT_EQ(is_state_visited(&t.env, 2), 0);
    EXPECT_EQ(t.env.total_states, 65u);
    EXPECT_EQ(t.env.max_states_per_insn, 65u);
    // With CAP_BPF it is taken.
    t.env.bpf_capable = true;
    // R1 is still 500 and the list is unchanged, so the capability alone makes the difference.
    EXPECT_EQ(is_state_visited(&t.env, 2), 0);
    EXPECT_EQ(t.env.total_states, 66u);
}

}  // namespace

namespace {

TEST(Loops, WideningAndEntries)
{
    pass_env t({exit_insn()});
    bpf_verifier_state* old = new_state(&t.env);
    bpf_verifier_state* cur = new_state(&t.env);
    // R1 imprecise and changed: widened; R2 precise: kept; R3 unchanged:
    // kept; R4 a pointer: kept.
    old->frame[0]->regs[1] = scalar(1, 1);
    cur->frame[0]->regs[1] = scalar(2, 2);
    // The precise mark is on the old register only, and that is enough to keep the current value 2
    // from being widened.
    old->frame[0]->regs[2] = scalar(1, 1, true);
    cur->frame[0]->regs[2] = scalar(2, 2);
    old->frame[0]->regs[3] = scalar(5, 5);
    cur->frame[0]->regs[3] = scalar(5, 5);
    old->frame[0]->regs[4].type = PTR_TO_CTX;
    cur->frame[0]->regs[4].type = PTR_TO_CTX;
    EXPECT_EQ(widen_imprecise_scalars(&t.env, old, cur), 0);
    EXPECT_EQ(cur->frame[0]->regs[1].umax_value, ~0ull) << "widened";
    EXPECT_EQ(cur->frame[0]->regs[2].umin_value, 2u);
    EXPECT_EQ(cur->frame[0]->regs[3].umin_value, 5u);
    EXPECT_EQ(cur->frame[0]->regs[4].type, PTR_TO_CTX);

    // A loop entry is taken only from a header still being explored that
    // is no deeper than the state.
    bpf_verifier_state hdr{}, st{};
    hdr.branches = 1;
    hdr.dfs_depth = 2;
    st.dfs_depth = 5;
    // The header has an open branch and depth 2 against the state's 5, so both conditions hold.
    // The call records the header in the state and also marks the header as a loop entry.
    update_loop_entry(&st, &hdr);
    EXPECT_EQ(st.loop_entry, &hdr);
    EXPECT_TRUE(hdr.used_as_loop_entry);
    bpf_verifier_state done{}, st2{};
    // Depth 1 is shallow enough for a state at depth 5, so the refusal can only come from the
    // header's zero branches.
    done.dfs_depth = 1;
    st2.dfs_depth = 5;
    update_loop_entry(&st2, &done);
    EXPECT_EQ(st2.loop_entry, nullptr) << "a finished header";
    free_verifier_state(old, true);
    free_verifier_state(cur, true);
}

TEST_F(Checkpoints, AnOpenEarlierCheckpointIsFound)
{
    t.env.test_state_freq = true;
    ASSERT_EQ(is_state_visited(&t.env, 3), 0);
    bpf_verifier_state_list* sl = t.env.explored_states[(3u ^ u32(-1)) % t.env.prog->len];
    ASSERT_NE(sl, nullptr);
    // cur descends from it (deeper) while it is open.
    EXPECT_EQ(find_prev_entry(&t.env, t.env.cur_state, 3), &sl->state);
    EXPECT_EQ(find_prev_entry(&t.env, t.env.cur_state, 5), nullptr) << "none at another instruction";
    sl->state.branches = 0;
    EXPECT_EQ(find_prev_entry(&t.env, t.env.cur_state, 3), nullptr) << "a finished checkpoint";
    // Opened again because cur_state still descends from it, so the count agrees with the links
    // when TearDown frees them.
    sl->state.branches = 1;
}

}  // namespace
}  // namespace states_test
