// Pointer arithmetic on register states, as root (CAP_BPF, bypassing the
// speculation protection) and as nobody: the pointer kinds and operations
// refused with their messages, the 2^29 offset limits, the moves of known
// and unknown amounts, packet ranges and end markers, and the sanitising
// records, bounds and speculative paths of unprivileged loaders.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/kernel.h>

#include "verifier_env.h"
#include "verifier_internal.h"

namespace {

using namespace bounds_test;
using namespace orvek;

bpf_insn add_x(u8 dst, u8 src) { return insn(A64 | BPF_ADD | BPF_X, dst, src); }
bpf_insn sub_x(u8 dst, u8 src) { return insn(A64 | BPF_SUB | BPF_X, dst, src); }
bpf_insn add_k(u8 dst, int imm) { return insn(A64 | BPF_ADD | BPF_K, dst, 0, 0, imm); }
bpf_insn sub_k(u8 dst, int imm) { return insn(A64 | BPF_SUB | BPF_K, dst, 0, 0, imm); }

// A pointer at offset off with a known-zero variable part.
void make_ptr(test_env& t, int n, u32 type, s32 off = 0)
{
    bpf_reg_state& r = t.r(n);
    // Marking comes before the type and offset: __mark_reg_unknown makes the register a
    // SCALAR_VALUE and clears off and id, so doing it later would undo the pointer. The known zero
    // then narrows the variable part to the constant 0.
    __mark_reg_unknown(&t.env, &r);
    __mark_reg_known_zero(&r);
    r.type = type;
    r.off = off;
}

// The sanitising cases count against these sizes: offset 16 is exactly the end of small, while
// large has room for a move of 16. Registers keep a bare pointer to a map, so the fixture is
// declared before the test_env and outlives it.
struct map_fixture {
    bpf_map small{}, large{};
    map_fixture()
    {
        small.map_type = BPF_MAP_TYPE_ARRAY;
        small.value_size = 16;
        large.map_type = BPF_MAP_TYPE_HASH;
        large.value_size = 64;
    }
};

void make_map_value(test_env& t, int n, bpf_map* map, s32 off = 0)
{
    make_ptr(t, n, PTR_TO_MAP_VALUE, off);
    t.r(n).map_ptr = map;
}

std::string type_name(test_env& t, u32 type) { return reg_type_str(&t.env, type); }

TEST(PtrAlu, KnownMoveFoldsIntoTheFixedOffset)
{
    for (bool root : {true, false}) {
        map_fixture m;
        test_env t({add_k(1, 8)}, root);
        make_map_value(t, 1, &m.small);
        ASSERT_EQ(t.alu(0), 0) << verifier_log();
        EXPECT_EQ(t.r(1).type, PTR_TO_MAP_VALUE);
        EXPECT_EQ(t.r(1).off, 8);
        EXPECT_TRUE(tnum_equals_const(t.r(1).var_off, 0));
        EXPECT_EQ(t.r(1).smin_value, 0);
        EXPECT_EQ(t.r(1).umax_value, 0u);
        EXPECT_EQ(t.r(1).map_ptr, &m.small);
        // An immediate needs no mask.
        EXPECT_EQ(t.aux[0].alu_state, 0);
    }
}

TEST(PtrAlu, OffsetLimits)
{
    map_fixture m;
    {
        test_env t({add_k(1, 1 << 29)});
        make_map_value(t, 1, &m.small);
        EXPECT_EQ(t.alu(0), -EINVAL);
        EXPECT_EQ(verifier_log(), "math between " + type_name(t, PTR_TO_MAP_VALUE) +
                                      " pointer and 536870912 is not allowed\n");
    }
    {
        test_env t({add_x(1, 2)});
        make_map_value(t, 1, &m.small);
        __mark_reg_unknown(&t.env, &t.r(2));
        EXPECT_EQ(t.alu(0), -EINVAL);
        EXPECT_EQ(verifier_log(), "math between " + type_name(t, PTR_TO_MAP_VALUE) +
                                      " pointer and register with unbounded min value is not allowed\n");
    }
    {
        test_env t({add_x(1, 2)});
        make_map_value(t, 1, &m.small);
        // Five values wide, so var_off is not a constant and the first block's check on a known
        // amount does not apply. The refusal names the range's minimum, 2^29.
        t.scalar(2, u64(1) << 29, (u64(1) << 29) + 4);
        EXPECT_EQ(t.alu(0), -EINVAL);
        EXPECT_EQ(verifier_log(), "value 536870912 makes " + type_name(t, PTR_TO_MAP_VALUE) +
                                      " pointer be out of bounds\n");
    }
    {
        // The pointer itself already too far.
        test_env t({add_k(1, 1)});
        // The message gives 536870912 and not 536870913: the pointer's own offset is tested before
        // the 1 is added.
        make_map_value(t, 1, &m.small, (1 << 29));
        EXPECT_EQ(t.alu(0), -EINVAL);
        EXPECT_EQ(verifier_log(), type_name(t, PTR_TO_MAP_VALUE) + " pointer offset 536870912 is not allowed\n");
    }
    {
        // The result too far: two moves each within the limit.
        test_env t({add_k(1, (1 << 29) - 1)});
        // (2^29 - 1) + (2^29 - 1) = 1073741822, so the result needs its own check after both
        // operands have passed theirs.
        make_map_value(t, 1, &m.small, (1 << 29) - 1);
        EXPECT_EQ(t.alu(0), -EINVAL);
        EXPECT_EQ(verifier_log(), type_name(t, PTR_TO_MAP_VALUE) + " pointer offset 1073741822 is not allowed\n");
    }
}

TEST(PtrAlu, RefusedKindsAndOperations)
{
    // The refusals do not depend on privilege, so each row runs both ways. Two kinds are refused
    // by amount: CONST_PTR_TO_MAP takes an add of 0 but not of 1, and PTR_TO_FLOW_KEYS takes a
    // constant but not the range [0, 4]. AllowedSpecialKinds holds the accepted side.
    struct row {
        bpf_insn i;
        u32 type;
        bool known_src;  // R2 known 0 (else R2 in [0, 4])
        const char* fmt;  // %s: the pointer's printed type
    } rows[] = {
        {insn(A32 | BPF_ADD | BPF_K, 1, 0, 0, 4), PTR_TO_MAP_VALUE, true, "R1 32-bit pointer arithmetic prohibited\n"},
        {insn(A32 | BPF_ADD | BPF_X, 1, 2), PTR_TO_STACK, true, "R1 32-bit pointer arithmetic prohibited\n"},
        {add_k(1, 4), PTR_TO_MAP_VALUE | PTR_MAYBE_NULL, true,
         "R1 pointer arithmetic on %s prohibited, null-check it first\n"},
        {add_k(1, 4), PTR_TO_PACKET_END, true, "R1 pointer arithmetic on %s prohibited\n"},
        {add_k(1, 4), PTR_TO_SOCKET, true, "R1 pointer arithmetic on %s prohibited\n"},
        {add_k(1, 4), PTR_TO_SOCK_COMMON, true, "R1 pointer arithmetic on %s prohibited\n"},
        {add_k(1, 4), PTR_TO_TCP_SOCK, true, "R1 pointer arithmetic on %s prohibited\n"},
        {add_k(1, 4), PTR_TO_XDP_SOCK, true, "R1 pointer arithmetic on %s prohibited\n"},
        {add_k(1, 1), CONST_PTR_TO_MAP, true, "R1 pointer arithmetic on %s prohibited\n"},
        {sub_k(1, 0), CONST_PTR_TO_MAP, true, "R1 pointer arithmetic on %s prohibited\n"},
        {add_x(1, 2), PTR_TO_FLOW_KEYS, false, "R1 pointer arithmetic on %s prohibited\n"},
        {insn(A64 | BPF_AND | BPF_K, 1, 0, 0, 4), PTR_TO_CTX, true, "R1 bitwise operator &= on pointer prohibited\n"},
        {insn(A64 | BPF_OR | BPF_X, 1, 2), PTR_TO_CTX, true, "R1 bitwise operator |= on pointer prohibited\n"},
        {insn(A64 | BPF_XOR | BPF_K, 1, 0, 0, 4), PTR_TO_CTX, true, "R1 bitwise operator ^= on pointer prohibited\n"},
        {insn(A64 | BPF_MUL | BPF_K, 1, 0, 0, 4), PTR_TO_CTX, true, "R1 pointer arithmetic with *= operator prohibited\n"},
        {insn(A64 | BPF_LSH | BPF_K, 1, 0, 0, 4), PTR_TO_CTX, true, "R1 pointer arithmetic with <<= operator prohibited\n"},
    };
    for (const row& r : rows) {
        for (bool root : {true, false}) {
            test_env t({r.i}, root);
            make_ptr(t, 1, r.type);
            if (r.known_src)
                t.known(2, 0);
            else
                t.scalar(2, 0, 4);
            if (base_type(r.type) == PTR_TO_MAP_VALUE)
                t.r(1).id = 1;
            char want[160];
            // Rows without %s still pass the type name; snprintf ignores a surplus argument, so
            // one call serves both forms.
            std::snprintf(want, sizeof(want), r.fmt, type_name(t, r.type).c_str());
            EXPECT_EQ(t.alu(0), -EACCES) << want;
            EXPECT_EQ(verifier_log(), want);
        }
    }
}

TEST(PtrAlu, AllowedSpecialKinds)
{
    {
        test_env t({add_k(1, 0)});
        make_ptr(t, 1, CONST_PTR_TO_MAP);
        EXPECT_EQ(t.alu(0), 0) << verifier_log();
        EXPECT_EQ(t.r(1).type, CONST_PTR_TO_MAP);
    }
    {
        test_env t({add_k(1, 8)});
        make_ptr(t, 1, PTR_TO_FLOW_KEYS);
        EXPECT_EQ(t.alu(0), 0) << verifier_log();
        EXPECT_EQ(t.r(1).off, 8);
    }
    {
        // 32-bit subtraction with pointer leaks allowed: a number.
        test_env t({insn(A32 | BPF_SUB | BPF_K, 1, 0, 0, 4)});
        make_ptr(t, 1, PTR_TO_CTX);
        // Unlike the 32-bit adds refused above, this succeeds, but half an address must not keep a
        // pointer type.
        EXPECT_EQ(t.alu(0), 0);
        EXPECT_EQ(t.r(1).type, SCALAR_VALUE);
    }
}

TEST(PtrAlu, Subtractions)
{
    {
        // The pointer has to be on the left: 4 minus an address is not an address. The message
        // names the destination R1, not the pointer R10.
        test_env t({sub_x(1, 10)});
        t.known(1, 4);
        make_ptr(t, 10, PTR_TO_STACK);
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R1 tried to subtract pointer from scalar\n");
    }
    for (bool root : {true, false}) {
        test_env t({sub_x(2, 1)}, root);
        t.known(1, 4);
        make_ptr(t, 2, PTR_TO_STACK);
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R2 subtraction from stack pointer prohibited\n");
    }
    {
        // A known subtraction keeps everything but the fixed offset.
        map_fixture m;
        test_env t({sub_k(1, 4)});
        make_map_value(t, 1, &m.small, 12);
        t.r(1).id = 0;
        ASSERT_EQ(t.alu(0), 0);
        EXPECT_EQ(t.r(1).off, 8);
        EXPECT_EQ(t.r(1).map_ptr, &m.small);
    }
    {
        // An unknown one: umin below the scalar's umax gives no unsigned bounds.
        map_fixture m;
        test_env t({sub_x(1, 2)});
        make_map_value(t, 1, &m.small, 12);
        // The bounds cross over: the smallest result is 0 - 4 = -4, the largest 0 - 0 = 0. They
        // describe the variable part alone, so off stays 12 and the pointer lies between 8 and 12
        // in the value.
        t.scalar(2, 0, 4);
        ASSERT_EQ(t.alu(0), 0);
        EXPECT_EQ(t.r(1).off, 12);
        EXPECT_EQ(t.r(1).smin_value, -4);
        EXPECT_EQ(t.r(1).smax_value, 0);
    }
}

TEST(PtrAlu, ScalarPlusPointer)
{
    map_fixture m;
    test_env t({add_x(1, 2)});
    t.known(1, 4);
    make_map_value(t, 2, &m.small);
    ASSERT_EQ(t.alu(0), 0) << verifier_log();
    EXPECT_EQ(t.r(1).type, PTR_TO_MAP_VALUE);
    EXPECT_EQ(t.r(1).map_ptr, &m.small);
    EXPECT_EQ(t.r(1).off, 4);
    EXPECT_EQ(t.r(2).type, PTR_TO_MAP_VALUE);
    EXPECT_EQ(t.r(2).off, 0);
}

TEST(PtrAlu, PacketPointers)
{
    {
        // An unknown move: a new id, no range, the offset kept.
        test_env t({add_x(1, 2)});
        make_ptr(t, 1, PTR_TO_PACKET, 6);
        t.r(1).range = 20;
        t.r(1).id = 3;
        // Ids come from a counter raised before use, so 7 gives 8. Pointers with one id are taken
        // to differ by known offsets alone; keeping id 3 after a move of 0 to 16 would let a range
        // proven for another pointer be credited to this one.
        t.env.id_gen = 7;
        t.scalar(2, 0, 16);
        ASSERT_EQ(t.alu(0), 0) << verifier_log();
        EXPECT_EQ(t.r(1).type, PTR_TO_PACKET);
        EXPECT_EQ(t.r(1).id, 8u);
        EXPECT_EQ(t.r(1).range, 0);
        EXPECT_EQ(t.r(1).umax_value, 16u);
        EXPECT_EQ(t.r(1).off, 6);
    }
    // A fixed move goes into off and does not shrink the range: add_k(1, 4) takes off from 8 to 12
    // and leaves 10. Direction is judged by effect and not by opcode, so sub_k(1, -2) moves to the
    // right and add_k(1, -1) to the left.
    struct row {
        int range_before;
        bpf_insn i;
        u64 umin, umax;  // R2 for an X source (as signed bounds when umin > umax: [-4, 4])
        int range_after;
    } rows[] = {
        // Known moves keep a proven range.
        {10, add_k(1, 4), 0, 0, 10},
        {10, sub_k(1, 8), 0, 0, 10},
        // An end marker survives only a move to the right.
        {BEYOND_PKT_END, add_k(1, 8), 0, 0, BEYOND_PKT_END},
        {AT_PKT_END, add_k(1, 0), 0, 0, AT_PKT_END},
        {AT_PKT_END, sub_k(1, -2), 0, 0, AT_PKT_END},
        {BEYOND_PKT_END, sub_k(1, 8), 0, 0, 0},
        {AT_PKT_END, add_k(1, -1), 0, 0, 0},
        {AT_PKT_END, sub_x(1, 2), 1, 4, 0},
        {BEYOND_PKT_END, add_x(1, 2), 1, 4, 0},
        // An unknown subtraction keeps the range unless it may be negative.
        {10, sub_x(1, 2), 0, 4, 10},
        {10, sub_x(1, 2), 5, 1, 0},
    };
    for (const row& r : rows) {
        test_env t({r.i});
        make_ptr(t, 1, PTR_TO_PACKET, 8);
        t.r(1).range = r.range_before;
        // The row {5, 1} is a flag whose numbers are not used as bounds. [-4, 4] cannot be given
        // as an unsigned range, since -4 is a huge u64, so the signed bounds are set by hand and
        // synced.
        if (r.umin > r.umax) {
            __mark_reg_unknown(&t.env, &t.r(2));
            t.r(2).smin_value = -4;
            t.r(2).smax_value = 4;
            reg_bounds_sync(&t.r(2));
        } else {
            t.scalar(2, r.umin, r.umax);
        }
        ASSERT_EQ(t.alu(0), 0) << verifier_log();
        EXPECT_EQ(t.r(1).range, r.range_after) << "range " << r.range_before << " op " << int(r.i.code) << " imm "
                                                << r.i.imm;
    }
}

TEST(PtrAlu, ImpossibleScalarMakesTheResultUnknown)
{
    test_env t({add_x(1, 2)});
    make_ptr(t, 1, PTR_TO_CTX);
    __mark_reg_unknown(&t.env, &t.r(2));
    // The contradiction, minimum 8 above maximum 4, is written after the marking and left
    // unsynced. The operation returns 0 and not an error, but R1 must lose its pointer type.
    t.r(2).umin_value = 8;
    t.r(2).umax_value = 4;
    EXPECT_EQ(t.alu(0), 0);
    EXPECT_EQ(t.r(1).type, SCALAR_VALUE);
}

// ---- Sanitising for loaders without the bypass ------------------------------------------------

TEST(Sanitize, VariableAddToMapValueRecordsItsLimit)
{
    map_fixture m;
    test_env t({add_x(1, 2)}, false);
    make_map_value(t, 1, &m.small);
    t.scalar(2, 0, 8);
    ASSERT_EQ(t.alu(0), 0) << verifier_log();
    // The limit is the farthest this add can move the pointer, 8, and not the 16 bytes left in the
    // value. BPF_ALU_SANITIZE_SRC says that the scalar to mask is the instruction's source, R2.
    EXPECT_EQ(t.aux[0].alu_state, BPF_ALU_SANITIZE_SRC);
    EXPECT_EQ(t.aux[0].alu_limit, 8u);
    EXPECT_TRUE(t.env.explore_alu_limits);
    // The path with the offset masked to zero: the pointer unmoved.
    ASSERT_EQ(pushed_branches().size(), 1u);
    // The branch resumes at instruction 1, after the add, with its own registers: R1 has umax 0
    // there and 8 in the current state. Both outcomes need verifying, since under speculation the
    // mask may turn the offset into 0.
    const pushed_branch& b = *pushed_branches()[0];
    EXPECT_TRUE(b.speculative);
    EXPECT_EQ(b.insn_idx, 1);
    EXPECT_EQ(b.frame.regs[1].type, PTR_TO_MAP_VALUE);
    EXPECT_EQ(b.frame.regs[1].umax_value, 0u);
    EXPECT_EQ(t.r(1).umax_value, 8u);
}

TEST(Sanitize, PointerInTheSourceAndNegativeOffsets)
{
    map_fixture m;
    {
        // R1 (scalar) += R2 (pointer): the pointer is the source.
        test_env t({add_x(1, 2)}, false);
        t.scalar(1, 0, 4);
        make_map_value(t, 2, &m.small, 4);
        ASSERT_EQ(t.alu(0), 0) << verifier_log();
        // The scalar now sits in the destination, hence DST. The pointer starts at 4 and may reach
        // 4 + 4 = 8; the limit is the distance between them, 4.
        EXPECT_EQ(t.aux[0].alu_state, BPF_ALU_SANITIZE_DST);
        EXPECT_EQ(t.aux[0].alu_limit, 4u);
        ASSERT_EQ(pushed_branches().size(), 1u);
        // The speculative path sees the unmoved pointer in R1, and the
        // current state keeps the moved one.
        EXPECT_EQ(pushed_branches()[0]->frame.regs[1].type, PTR_TO_MAP_VALUE);
        EXPECT_EQ(pushed_branches()[0]->frame.regs[1].umax_value, 0u);
        EXPECT_EQ(t.r(1).umax_value, 4u);
    }
    {
        // Moving left by a known amount: negative, immediate, no path.
        test_env t({add_x(1, 2)}, false);
        make_map_value(t, 1, &m.small, 12);
        // The sign is split off: the limit holds the size of the move, 12 - 8 = 4, and
        // BPF_ALU_NEG_VALUE its direction. A register holding a constant counts as immediate even
        // in an X form.
        t.known(2, u64(-4));
        ASSERT_EQ(t.alu(0), 0) << verifier_log();
        EXPECT_EQ(t.aux[0].alu_state, BPF_ALU_SANITIZE_SRC | BPF_ALU_NEG_VALUE | BPF_ALU_IMMEDIATE);
        EXPECT_EQ(t.aux[0].alu_limit, 4u);
        EXPECT_TRUE(pushed_branches().empty());
    }
}

TEST(Sanitize, Refusals)
{
    const std::string tail = ", pointer arithmetic with it prohibited for !root\n";
    map_fixture m;
    {
        test_env t({add_x(1, 2)}, false);
        make_map_value(t, 1, &m.small);
        __mark_reg_unknown(&t.env, &t.r(2));
        // A mask works in one direction, so the scalar's sign must be settled. [-4, 4] crosses
        // zero; the [0, 4] of later blocks does not.
        t.r(2).smin_value = -4;
        t.r(2).smax_value = 4;
        reg_bounds_sync(&t.r(2));
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R2 has unknown scalar with mixed signed bounds" + tail);
    }
    {
        // The scalar in the destination is named the same way.
        test_env t({add_x(1, 2)}, false);
        make_map_value(t, 2, &m.small);
        __mark_reg_unknown(&t.env, &t.r(1));
        t.r(1).smin_value = -4;
        t.r(1).smax_value = 4;
        reg_bounds_sync(&t.r(1));
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R1 has unknown scalar with mixed signed bounds" + tail);
    }
    {
        test_env t({add_x(1, 2)}, false);
        make_ptr(t, 1, PTR_TO_CTX);
        t.scalar(2, 0, 4);
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R1 has pointer with unsupported alu operation" + tail);
    }
    {
        // The pointer in the source is the one named.
        test_env t({add_x(1, 2)}, false);
        t.scalar(1, 0, 4);
        make_ptr(t, 2, PTR_TO_CTX);
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R2 has pointer with unsupported alu operation" + tail);
    }
    {
        // Already at the end of the value.
        test_env t({add_x(1, 2)}, false);
        // Offset 16 equals small.value_size, so no byte is left to add towards, even though the
        // scalar may be 0.
        make_map_value(t, 1, &m.small, 16);
        t.scalar(2, 0, 4);
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R1 tried to add beyond pointer bounds" + tail);
    }
    {
        // Two paths through one add, in maps of different value sizes.
        test_env t({add_x(1, 2)}, false);
        // Both passes share one environment, because the first leaves its limit, 8, in aux[0] and
        // the second has to clash with it at 16. One instruction carries a single mask, which
        // cannot serve both paths.
        make_map_value(t, 1, &m.small);
        t.scalar(2, 0, 8);
        ASSERT_EQ(t.alu(0), 0) << verifier_log();
        // The first add moved R1, so the pointer is built anew. A move of 16 would reach the end
        // of small; in large it stays inside, leaving the differing limits as the conflict.
        make_map_value(t, 1, &m.large);
        t.scalar(2, 0, 16);
        verifier_log().clear();
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R1 tried to add from different maps, paths or scalars" + tail);
    }
    {
        fail_push = true;
        test_env t({sub_x(1, 2)}, false);
        fail_push = true;
        // 8 minus [0, 4] stays between 4 and 8, inside the value, so the failing push is what gets
        // refused. It has to be an error: carrying on would accept the program with the masked
        // path unverified.
        make_map_value(t, 1, &m.small, 8);
        t.scalar(2, 0, 4);
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R1 could not be pushed for speculative verification" + tail);
        // fail_push lives outside the environment and is put back here. The checks above are
        // EXPECT and not ASSERT, so a mismatch does not return before this line.
        fail_push = false;
    }
}

TEST(Sanitize, BoundsOfTheMovedPointer)
{
    map_fixture m;
    {
        // Onto the frame pointer itself: root only.
        for (bool root : {true, false}) {
            // -8 + 8 = 0 is the frame pointer, one past the highest stack byte at -1.
            test_env t({add_k(2, 8)}, root);
            make_ptr(t, 2, PTR_TO_STACK, -8);
            int err = t.alu(0);
            if (root) {
                EXPECT_EQ(err, 0);
                EXPECT_EQ(verifier_log(), "");
            } else {
                EXPECT_EQ(err, -EACCES);
                EXPECT_EQ(verifier_log(), "R2 stack pointer arithmetic goes out of range, prohibited for !root; off=0\n");
            }
        }
    }
    {
        // The stack frame is 512 bytes, so -520 lies 8 below its lowest byte.
        test_env t({add_k(2, -520)}, false);
        make_ptr(t, 2, PTR_TO_STACK);
        EXPECT_EQ(t.alu(0), -EACCES);
        EXPECT_EQ(verifier_log(), "R2 stack pointer arithmetic goes out of range, prohibited for !root; off=-520\n");
    }
    {
        // A variable stack offset; the first phase already passed.
        test_env t({add_x(2, 3)}, false);
        make_ptr(t, 2, PTR_TO_STACK, -16);
        // -16 plus [0, 8] covers -16 to -8, inside the frame at both ends: the unknown amount
        // alone is refused.
        t.scalar(3, 0, 8);
        EXPECT_EQ(t.alu(0), -EACCES);
        char tn[48];
        // R2 is read after the refusal, so it must already hold the moved var_off that the message
        // printed.
        tnum_strn(tn, sizeof(tn), t.r(2).var_off);
        EXPECT_EQ(verifier_log(), std::string("R2 variable stack access prohibited for !root, var_off=") + tn +
                                      " off=-16\n");
    }
    {
        // A map value pointer moved past the value's end.
        for (bool root : {true, false}) {
            test_env t({add_k(1, 16)}, root);
            make_map_value(t, 1, &m.small);
            int err = t.alu(0);
            if (root) {
                EXPECT_EQ(err, 0);
            } else {
                EXPECT_EQ(err, -EACCES);
                EXPECT_NE(verifier_log().find("R1 pointer arithmetic of map value goes out of range, prohibited for "
                                              "!root\n"),
                          std::string::npos)
                    << verifier_log();
            }
        }
    }
}

TEST(Sanitize, BypassRecordsNothing)
{
    map_fixture m;
    test_env t({add_x(1, 2)}, true);
    make_map_value(t, 1, &m.small);
    t.scalar(2, 0, 8);
    ASSERT_EQ(t.alu(0), 0);
    EXPECT_EQ(t.aux[0].alu_state, 0);
    EXPECT_EQ(t.aux[0].alu_limit, 0u);
    EXPECT_TRUE(pushed_branches().empty());
    EXPECT_FALSE(t.env.explore_alu_limits);
}

TEST(Sanitize, SpeculativeStatesRecordNoMasks)
{
    map_fixture m;
    test_env t({add_x(1, 2)}, false);
    // The record in aux belongs to the instruction and is shared by the paths that cross it, so a
    // speculative state must leave it alone. Without this flag the same add records a limit of 8.
    t.st.speculative = true;
    make_map_value(t, 1, &m.small);
    t.scalar(2, 0, 8);
    ASSERT_EQ(t.alu(0), 0) << verifier_log();
    EXPECT_EQ(t.aux[0].alu_state, 0);
    // The masked path is still explored.
    EXPECT_EQ(pushed_branches().size(), 1u);
}

}  // namespace
