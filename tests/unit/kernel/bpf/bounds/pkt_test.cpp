// Packet ranges and null checks on register states: the sixteen packet
// comparison forms (four jumps, the pointer on either side, data and meta
// pointers) with the ranges and end markers each state learns, the cases
// that learn nothing, a repeated test predicted from an end marker, null
// checks of map lookups (with the map kinds that change the pointer's
// type), and the invalidation of packet pointers.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/kernel.h>

#include "verifier_env.h"
#include "verifier_internal.h"

namespace {

using namespace bounds_test;
using namespace orvek;

void make_ptr(test_env& t, bpf_reg_state& r, u32 type, s32 off = 0, u32 id = 0)
{
    __mark_reg_unknown(&t.env, &r);
    __mark_reg_known_zero(&r);
    r.type = type;
    r.off = off;
    r.id = id;
}

bpf_insn jmp_x(u8 op, u8 dst, u8 src, short off = 1) { return insn(BPF_JMP | op | BPF_X, dst, src, off); }

const char* op_name(u8 op)
{
    switch (op) {
    case BPF_JGT:
        return "JGT";
    case BPF_JLT:
        return "JLT";
    case BPF_JGE:
        return "JGE";
    default:
        return "JLE";
    }
}

// Which state learns what: the range state gets off (+1 with an open end)
// for every pointer of the id, the other state an end marker on the
// compared register (packet pointers only).
struct pkt_form {
    u8 op;
    bool end_side;            // the packet end (or the packet start) in dst
    bool range_in_true;       // the taken state learns the range
    bool open;                // the range's right end is open
    int marker;               // what the other state's compared register gets
};

const pkt_form forms[] = {
    {BPF_JGT, false, false, false, BEYOND_PKT_END}, {BPF_JLT, false, true, true, AT_PKT_END},
    {BPF_JGE, false, false, true, AT_PKT_END},      {BPF_JLE, false, true, false, BEYOND_PKT_END},
    {BPF_JGT, true, true, true, AT_PKT_END},        {BPF_JLT, true, false, false, BEYOND_PKT_END},
    {BPF_JGE, true, true, false, BEYOND_PKT_END},   {BPF_JLE, true, false, true, AT_PKT_END},
};

TEST(PktRanges, SixteenComparisonForms)
{
    for (bool meta : {false, true}) {
        for (const pkt_form& f : forms) {
            // R2: the pointer (off 8, id 4), R4: a copy of it at off 0,
            // R5: another pointer; R3: the packet end, or for meta
            // pointers the packet start.
            u32 ptr_type = meta ? PTR_TO_PACKET_META : PTR_TO_PACKET;
            bpf_insn i = f.end_side ? jmp_x(f.op, 3, 2) : jmp_x(f.op, 2, 3);
            test_env t({i, insn(BPF_JMP | BPF_EXIT), insn(BPF_JMP | BPF_EXIT)});
            make_ptr(t, t.r(2), ptr_type, 8, 4);
            make_ptr(t, t.r(4), ptr_type, 0, 4);
            make_ptr(t, t.r(5), ptr_type, 8, 9);
            if (meta)
                make_ptr(t, t.r(3), PTR_TO_PACKET);
            else
                make_ptr(t, t.r(3), PTR_TO_PACKET_END);
            int next = 0;
            ASSERT_EQ(t.jmp(0, &next), 0) << verifier_log();
            ASSERT_EQ(next, 0);
            ASSERT_EQ(pushed_branches().size(), 1u);
            bpf_reg_state* taken = pushed_branches()[0]->frame.regs;
            bpf_reg_state* fall = t.regs();
            bpf_reg_state* ranged = f.range_in_true ? taken : fall;
            bpf_reg_state* marked = f.range_in_true ? fall : taken;
            int want = 8 + (f.open ? 1 : 0);
            std::string what = std::string(meta ? "meta " : "data ") + op_name(f.op) + (f.end_side ? " end side" : "");
            EXPECT_EQ(ranged[2].range, want) << what;
            EXPECT_EQ(ranged[4].range, want) << what;
            EXPECT_EQ(ranged[5].range, 0) << what;
            EXPECT_EQ(marked[2].range, meta ? 0 : f.marker) << what;
            EXPECT_EQ(marked[4].range, 0) << what;
        }
    }
}

TEST(PktRanges, WhatLearnsNothing)
{
    struct row {
        s32 off;
        u64 umax;
        u8 op;  // data side
        int want;
    } rows[] = {
        {0, 0, BPF_JGE, 0},        // off 0 with an open end
        {0, 0, BPF_JGT, 0},        // off 0 closed: range 0
        {-4, 0, BPF_JGT, 0},       // before the start
        {8, 0xfff8, BPF_JGT, 0},   // umax + off beyond 0xffff
        {8, 0x10000, BPF_JGT, 0},  // umax beyond 0xffff
        {8, 0xfff7, BPF_JGT, 8},   // just within
    };
    for (const row& r : rows) {
        test_env t({jmp_x(r.op, 2, 3), insn(BPF_JMP | BPF_EXIT), insn(BPF_JMP | BPF_EXIT)});
        make_ptr(t, t.r(2), PTR_TO_PACKET, r.off, 4);
        if (r.umax) {
            t.r(2).var_off = tnum_range(0, r.umax);
            t.r(2).umax_value = r.umax;
            t.r(2).smax_value = s64(r.umax);
        }
        make_ptr(t, t.r(3), PTR_TO_PACKET_END);
        ASSERT_EQ(t.jmp(0), 0) << verifier_log();
        EXPECT_EQ(t.r(2).range, r.want) << "off " << r.off << " umax " << r.umax;
    }
}

TEST(PktRanges, MetaPointersMatchOnlyThePacketStart)
{
    // A packet pointer that is not the context's start: no match, and an
    // unprivileged loader may not compare them.
    for (bool root : {true, false}) {
        test_env t({jmp_x(BPF_JGT, 2, 3), insn(BPF_JMP | BPF_EXIT), insn(BPF_JMP | BPF_EXIT)}, root);
        make_ptr(t, t.r(2), PTR_TO_PACKET_META, 8, 4);
        make_ptr(t, t.r(3), PTR_TO_PACKET, 2);
        if (root) {
            ASSERT_EQ(t.jmp(0), 0) << verifier_log();
        } else {
            EXPECT_EQ(t.jmp(0), -EACCES);
            EXPECT_EQ(verifier_log(), "R2 pointer comparison prohibited\n");
        }
        EXPECT_EQ(t.r(2).range, 0);
    }
    // A 32-bit comparison and a constant source are no packet forms.
    test_env t({insn(BPF_JMP32 | BPF_JGT | BPF_X, 2, 3, 1), insn(BPF_JMP | BPF_EXIT), insn(BPF_JMP | BPF_EXIT)});
    make_ptr(t, t.r(2), PTR_TO_PACKET, 8, 4);
    make_ptr(t, t.r(3), PTR_TO_PACKET_END);
    ASSERT_EQ(t.jmp(0), 0) << verifier_log();
    EXPECT_EQ(t.r(2).range, 0);
    EXPECT_FALSE(try_match_pkt_pointers(t.env.prog->insnsi, &t.r(2), &t.r(3), &t.st, &t.st));
}

TEST(PktRanges, EndMarkerPredictsTheRepeat)
{
    for (bool root : {true, false}) {
        // if r2 > pkt_end goto +1: the taken state knows r2 is beyond it.
        test_env t({jmp_x(BPF_JGT, 2, 3), insn(BPF_JMP | BPF_EXIT), insn(BPF_JMP | BPF_EXIT)}, root);
        make_ptr(t, t.r(2), PTR_TO_PACKET, 8, 4);
        make_ptr(t, t.r(3), PTR_TO_PACKET_END);
        ASSERT_EQ(t.jmp(0), 0);
        ASSERT_EQ(pushed_branches().size(), 1u);
        bpf_reg_state r2 = pushed_branches()[0]->frame.regs[2];
        EXPECT_EQ(r2.range, BEYOND_PKT_END);
        EXPECT_EQ(t.r(2).range, 8);

        // The same test again on the taken path.
        test_env again({jmp_x(BPF_JGT, 2, 3), insn(BPF_JMP | BPF_EXIT), insn(BPF_JMP | BPF_EXIT)}, root);
        again.r(2) = r2;
        make_ptr(again, again.r(3), PTR_TO_PACKET_END);
        int next = 0;
        ASSERT_EQ(again.jmp(0, &next), 0) << verifier_log();
        EXPECT_EQ(next, 1);
        // Only the unprivileged walk also explores the way not taken,
        // speculatively.
        if (root) {
            EXPECT_TRUE(pushed_branches().empty());
        } else {
            ASSERT_EQ(pushed_branches().size(), 1u);
            EXPECT_TRUE(pushed_branches()[0]->speculative);
            EXPECT_EQ(pushed_branches()[0]->insn_idx, 1);
        }
    }
}

TEST(PktRanges, EndMarkerAfterMovingLeftPredictsNothing)
{
    // r2 > pkt_end was learnt; r2 -= 8 may bring r2 back inside, so the
    // repeat is not predicted and both ways are walked.
    test_env t({insn(BPF_ALU64 | BPF_SUB | BPF_K, 2, 0, 0, 8), jmp_x(BPF_JGT, 2, 3), insn(BPF_JMP | BPF_EXIT),
                insn(BPF_JMP | BPF_EXIT)});
    make_ptr(t, t.r(2), PTR_TO_PACKET, 8, 4);
    t.r(2).range = BEYOND_PKT_END;
    make_ptr(t, t.r(3), PTR_TO_PACKET_END);
    ASSERT_EQ(t.alu(0), 0) << verifier_log();
    int next = 0;
    ASSERT_EQ(t.jmp(1, &next), 0);
    EXPECT_EQ(next, 1);
    ASSERT_EQ(pushed_branches().size(), 1u);
    EXPECT_FALSE(pushed_branches()[0]->speculative);
}

struct null_fixture {
    bpf_map array{}, sockmap{}, sockhash{}, xskmap{}, outer{}, locked{};
    btf_record lock_rec{0, BPF_SPIN_LOCK, 0, -EINVAL, -EINVAL};
    null_fixture()
    {
        array.map_type = BPF_MAP_TYPE_ARRAY;
        array.value_size = 16;
        sockmap.map_type = BPF_MAP_TYPE_SOCKMAP;
        sockhash.map_type = BPF_MAP_TYPE_SOCKHASH;
        xskmap.map_type = 17;
        outer.map_type = BPF_MAP_TYPE_ARRAY_OF_MAPS;
        outer.inner_map_meta = &array;
        locked.map_type = BPF_MAP_TYPE_HASH;
        locked.value_size = 8;
        locked.record = &lock_rec;
    }
};

TEST(NullChecks, EqualToZeroSplitsEveryRegisterOfTheId)
{
    null_fixture m;
    for (u8 op : {u8(BPF_JEQ), u8(BPF_JNE)}) {
        test_env t({insn(BPF_JMP | op | BPF_K, 1, 0, 1, 0), insn(BPF_JMP | BPF_EXIT), insn(BPF_JMP | BPF_EXIT)});
        for (int n : {1, 2, 3}) {
            make_ptr(t, t.r(n), PTR_TO_MAP_VALUE | PTR_MAYBE_NULL, 0, n == 3 ? 6 : 5);
            t.r(n).map_ptr = &m.array;
        }
        // A spilled copy shares the id too.
        bpf_stack_state slot{};
        slot.spilled_ptr = t.r(1);
        for (auto& b : slot.slot_type)
            b = STACK_SPILL;
        t.frame.stack = &slot;
        t.frame.allocated_stack = BPF_REG_SIZE;
        ASSERT_EQ(t.jmp(0), 0) << verifier_log();
        ASSERT_EQ(pushed_branches().size(), 1u);
        pushed_branch& b = *pushed_branches()[0];
        bpf_func_state& null_side = op == BPF_JEQ ? b.frame : t.frame;
        bpf_func_state& ptr_side = op == BPF_JEQ ? t.frame : b.frame;
        for (int n : {1, 2}) {
            EXPECT_EQ(null_side.regs[n].type, SCALAR_VALUE);
            EXPECT_EQ(null_side.regs[n].id, 0u);
            EXPECT_EQ(ptr_side.regs[n].type, PTR_TO_MAP_VALUE);
            EXPECT_EQ(ptr_side.regs[n].id, 0u);
        }
        EXPECT_EQ(null_side.stack[0].spilled_ptr.type, SCALAR_VALUE);
        EXPECT_EQ(ptr_side.stack[0].spilled_ptr.type, PTR_TO_MAP_VALUE);
        // Another lookup's result is left as it was.
        EXPECT_EQ(null_side.regs[3].type, PTR_TO_MAP_VALUE | PTR_MAYBE_NULL);
        EXPECT_EQ(ptr_side.regs[3].type, PTR_TO_MAP_VALUE | PTR_MAYBE_NULL);
        t.frame.stack = nullptr;
        t.frame.allocated_stack = 0;
    }
}

// if r1 == 0 goto +1 after a lookup: the value is readable on the way
// that falls through only.
TEST(NullChecks, TheAccessIsLegalOnTheNonNullSideOnly)
{
    null_fixture m;
    for (bool root : {true, false}) {
        test_env t({insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1, 0), insn(BPF_LDX | BPF_MEM | BPF_W, 0, 1, 4),
                    insn(BPF_JMP | BPF_EXIT)},
                   root);
        make_ptr(t, t.r(1), PTR_TO_MAP_VALUE | PTR_MAYBE_NULL, 0, 5);
        t.r(1).map_ptr = &m.array;
        // Before the check the read is refused.
        verifier_log().clear();
        EXPECT_EQ(check_mem_access(&t.env, 1, 1, 4, BPF_W, BPF_READ, 0, false, false), -EACCES);
        EXPECT_NE(verifier_log().find("R1 invalid mem access '"), std::string::npos) << verifier_log();
        ASSERT_EQ(t.jmp(0), 0) << verifier_log();
        ASSERT_EQ(pushed_branches().size(), 1u);
        verifier_log().clear();
        t.env.insn_idx = 1;
        EXPECT_EQ(check_mem_access(&t.env, 1, 1, 4, BPF_W, BPF_READ, 0, false, false), 0) << verifier_log();
        EXPECT_EQ(t.r(0).type, SCALAR_VALUE);
        // The taken way holds NULL: a number, not a pointer.
        pushed_branch& b = *pushed_branches()[0];
        t.frame = b.frame;
        verifier_log().clear();
        EXPECT_EQ(check_mem_access(&t.env, 1, 1, 4, BPF_W, BPF_READ, 0, false, false), -EACCES);
        std::string want = std::string("R1 invalid mem access '") + reg_type_str(&t.env, SCALAR_VALUE) + "'";
        EXPECT_NE(verifier_log().find(want), std::string::npos) << verifier_log();
    }
}

TEST(NullChecks, MapKindsGiveTheirPointerTypes)
{
    null_fixture m;
    struct row {
        bpf_map* map;
        u32 type;
        bool keeps_id;
    } rows[] = {
        {&m.array, PTR_TO_MAP_VALUE, false},   {&m.sockmap, PTR_TO_SOCKET, false},
        {&m.sockhash, PTR_TO_SOCKET, false},   {&m.xskmap, PTR_TO_XDP_SOCK, false},
        {&m.outer, CONST_PTR_TO_MAP, false},   {&m.locked, PTR_TO_MAP_VALUE, true},
    };
    for (const row& r : rows) {
        test_env t({insn(BPF_JMP | BPF_JNE | BPF_K, 1, 0, 1, 0), insn(BPF_JMP | BPF_EXIT), insn(BPF_JMP | BPF_EXIT)});
        make_ptr(t, t.r(1), PTR_TO_MAP_VALUE | PTR_MAYBE_NULL, 0, 5);
        t.r(1).map_ptr = r.map;
        ASSERT_EQ(t.jmp(0), 0) << verifier_log();
        ASSERT_EQ(pushed_branches().size(), 1u);
        const bpf_reg_state& taken = pushed_branches()[0]->frame.regs[1];
        EXPECT_EQ(taken.type, r.type) << r.map->map_type;
        EXPECT_EQ(taken.id, r.keeps_id ? 5u : 0u) << r.map->map_type;
        if (r.map == &m.outer) {
            EXPECT_EQ(taken.map_ptr, &m.array);
        }
        EXPECT_EQ(t.r(1).type, SCALAR_VALUE);
    }
}

TEST(NullChecks, OtherPointersLoseTheFlagOnly)
{
    bpf_reg_state r{};
    r.type = PTR_TO_MEM | PTR_MAYBE_NULL | MEM_RDONLY;
    mark_ptr_not_null_reg(&r);
    EXPECT_EQ(r.type, PTR_TO_MEM | MEM_RDONLY);
}

TEST(NullChecks, ANullReferenceIsReleased)
{
    null_fixture m;
    test_env t({insn(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1, 0), insn(BPF_JMP | BPF_EXIT), insn(BPF_JMP | BPF_EXIT)});
    bpf_reference_state refs[2] = {{7, 0, 0}, {5, 0, 0}};
    t.frame.refs = refs;
    t.frame.acquired_refs = 2;
    make_ptr(t, t.r(1), PTR_TO_SOCKET | PTR_MAYBE_NULL, 0, 5);
    t.r(1).ref_obj_id = 5;
    ASSERT_EQ(t.jmp(0), 0);
    ASSERT_EQ(pushed_branches().size(), 1u);
    // The null side holds only the other reference; the pointer side keeps
    // both, and its pointer keeps the reference id.
    const bpf_func_state& null_side = pushed_branches()[0]->frame;
    EXPECT_EQ(null_side.acquired_refs, 1u);
    EXPECT_EQ(null_side.refs[0].id, 7u);
    EXPECT_EQ(null_side.regs[1].ref_obj_id, 0u);
    EXPECT_EQ(t.frame.acquired_refs, 2u);
    EXPECT_EQ(t.r(1).type, PTR_TO_SOCKET);
    EXPECT_EQ(t.r(1).ref_obj_id, 5u);
    t.frame.refs = nullptr;
    t.frame.acquired_refs = 0;
}

TEST(PktRanges, HelperChangingPacketDataInvalidatesPointers)
{
    for (bool root : {true, false}) {
        test_env t({insn(BPF_JMP | BPF_EXIT)}, root);
        null_fixture m;
        make_ptr(t, t.r(1), PTR_TO_PACKET, 4, 2);
        make_ptr(t, t.r(2), PTR_TO_PACKET_META);
        make_ptr(t, t.r(3), PTR_TO_PACKET_END);
        make_ptr(t, t.r(4), PTR_TO_MEM | DYNPTR_TYPE_SKB);
        make_ptr(t, t.r(5), PTR_TO_MEM | DYNPTR_TYPE_XDP | MEM_RDONLY);
        make_ptr(t, t.r(6), PTR_TO_MAP_VALUE);
        t.r(6).map_ptr = &m.array;
        make_ptr(t, t.r(7), PTR_TO_MEM | DYNPTR_TYPE_LOCAL);
        bpf_stack_state slot{};
        slot.spilled_ptr = t.r(1);
        for (auto& b : slot.slot_type)
            b = STACK_SPILL;
        t.frame.stack = &slot;
        t.frame.allocated_stack = BPF_REG_SIZE;
        clear_all_pkt_pointers(&t.env);
        u32 gone = root ? SCALAR_VALUE : NOT_INIT;
        for (int n : {1, 2, 3, 4, 5})
            EXPECT_EQ(t.r(n).type, gone) << n;
        EXPECT_EQ(slot.spilled_ptr.type, gone);
        EXPECT_EQ(t.r(6).type, PTR_TO_MAP_VALUE);
        EXPECT_EQ(t.r(7).type, PTR_TO_MEM | DYNPTR_TYPE_LOCAL);
        t.frame.stack = nullptr;
        t.frame.allocated_stack = 0;
    }
}

}  // namespace
