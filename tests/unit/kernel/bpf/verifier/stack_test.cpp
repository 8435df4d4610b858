// Stack slots against a byte model: random stores and loads (1 to 8
// bytes, aligned or not, spilled scalars, pointers and constants, immediate
// stores, variable offsets) made through check_mem_access on a state
// record, for a loader with and without CAP_BPF. Each load's result must
// hold for the bytes the model says were written: a constant only where
// they hold it, a pointer only from a whole 8-byte fill; where the slot
// rules promise an exact result (a fill of the last spill at its own
// offset and size, bytes of one zero store), it is exact.
#include <gtest/gtest.h>

#include <random>

#include <orvek/slab.h>

#include "state_env.h"
#include "verifier_internal.h"

namespace stack_test {

namespace {

using namespace pass_test;
using namespace state_test;

constexpr int AREA = 64;  // the model covers fp-64 .. fp-1

u64 mask_of(int size) { return size == 8 ? ~u64(0) : (u64(1) << (size * 8)) - 1; }

// What one store put into memory.
struct store_rec {
    int off, size;
    bool ptr;       // the context pointer
    bool known;     // a constant
    u64 value;      // the constant
    bool bounded;   // a scalar in [0, 100]
    bool spilled;   // kept whole in the slot
};

enum byte_kind { B_UNINIT, B_MISC, B_VAL };
struct byte_state {
    byte_kind kind = B_UNINIT;
    int store = -1;
    bool zero = false;
    // A variable-offset store went over a spilled register in this slot:
    // the slot may refuse fills now.
    bool poison = false;
};

struct model {
    byte_state b[AREA];
    int last_touch[AREA / 8];
    std::vector<store_rec> stores;
    model()
    {
        for (int& t : last_touch)
            t = -1;
    }
    byte_state& at(int off) { return b[-off - 1]; }
    int slot(int off) { return (-off - 1) / 8; }
    bool slot_has_ptr(int off)
    {
        int s = slot(off);
        for (int i = s * 8; i < s * 8 + 8; i++)
            if (b[i].kind == B_VAL && stores[b[i].store].ptr)
                return true;
        return false;
    }
};

enum expect { PASS, FAIL, EITHER };

void check_fixed_load(state_env& e, model& m, int off, int size, bool capable, const char* where)
{
    int err = e.access(insn(BPF_LDX | BPF_MEM | size_code(size), 0, 10, short(off)), 10, BPF_READ, 0);
    expect want = PASS;
    bool any_unknown = false, all_zero = true, one_store = true;
    int first = m.at(off).store;
    bool ptr_bytes = false, poison = false;
    for (int i = off; i < off + size; i++) {
        byte_state& bs = m.at(i);
        if (bs.kind == B_UNINIT && !capable)
            want = FAIL;
        if (bs.kind != B_VAL)
            any_unknown = true;
        if (bs.poison)
            poison = true;
        if (bs.kind == B_VAL && m.stores[bs.store].ptr)
            ptr_bytes = true;
        if (!(bs.kind == B_VAL && bs.zero))
            all_zero = false;
        if (bs.kind != B_VAL || bs.store != first)
            one_store = false;
    }
    if (off % size)
        want = FAIL;
    const store_rec* s = one_store ? &m.stores[first] : nullptr;
    bool same_place = s && s->off == off && s->size == size;
    if (ptr_bytes && want != FAIL)
        want = same_place && size == 8 ? PASS : FAIL;
    if (poison && want == PASS)
        want = EITHER;
    if (want != EITHER) {
        ASSERT_EQ(err == 0, want == PASS) << where << " load " << size << " at " << off << ": " << verifier_log();
    }
    if (err)
        return;
    const bpf_reg_state& r = e.regs()[0];
    if (r.type != SCALAR_VALUE) {
        ASSERT_TRUE(same_place && s->ptr && size == 8) << where << " pointer from " << off;
        EXPECT_EQ(r.type, u32(PTR_TO_CTX));
        EXPECT_EQ(r.off, 0);
        return;
    }
    bool exact_slot = s && m.last_touch[m.slot(off)] == first;
    if (tnum_is_const(r.var_off)) {
        u64 c = r.var_off.value;
        bool held = (all_zero && c == 0) || (same_place && s->known && c == (s->value & mask_of(size)));
        ASSERT_TRUE(held) << where << " constant " << c << " from " << size << " at " << off;
    } else {
        ASSERT_FALSE(all_zero && exact_slot) << where << " zero store read as unknown at " << off;
        if (same_place && s->bounded) {
            EXPECT_EQ(r.umin_value, 0u);
            EXPECT_GE(r.umax_value, 100u);
            if (capable && s->spilled && exact_slot) {
                EXPECT_EQ(r.umax_value, 100u) << where << " spilled bound lost at " << off;
            }
        } else if (any_unknown || !same_place) {
            EXPECT_EQ(r.umin_value, 0u);
            EXPECT_EQ(r.umax_value, mask_of(size)) << where << " narrowed unknown bytes at " << off;
        }
    }
    if (capable && exact_slot && same_place && s->known && s->spilled) {
        ASSERT_TRUE(tnum_is_const(r.var_off)) << where << " spilled constant lost at " << off;
    }
}

void fixed_store(state_env& e, model& m, std::mt19937& rng, int off, int size, bool capable, const char* where)
{
    store_rec s{off, size, false, false, 0, false, false};
    bpf_insn i;
    int value_reg = 2;
    bpf_reg_state* r = e.regs();
    static const u64 consts[] = {0, 5, 0x1234, ~u64(0), u64(1) << 40};
    switch (rng() % 5) {
    case 0:  // a known constant in R2
        s.known = true;
        s.value = consts[rng() % 5];
        __mark_reg_known(&r[2], s.value);
        r[2].type = SCALAR_VALUE;
        i = insn(BPF_STX | BPF_MEM | size_code(size), 10, 2, short(off));
        break;
    case 1:  // an unknown scalar
        mark_reg_unknown(&e.env, r, 2);
        i = insn(BPF_STX | BPF_MEM | size_code(size), 10, 2, short(off));
        break;
    case 2:  // a scalar in [0, 100]
        mark_reg_unknown(&e.env, r, 2);
        r[2].umin_value = 0;
        r[2].umax_value = 100;
        reg_bounds_sync(&r[2]);
        s.bounded = true;
        i = insn(BPF_STX | BPF_MEM | size_code(size), 10, 2, short(off));
        break;
    case 3:  // the context pointer
        s.ptr = true;
        value_reg = 1;
        i = insn(BPF_STX | BPF_MEM | size_code(size), 10, 1, short(off));
        break;
    default: {  // an immediate
        int imm = rng() % 2 ? 0 : -7;
        s.known = true;
        s.value = u64(s64(imm));
        value_reg = -1;
        i = insn(BPF_ST | BPF_MEM | size_code(size), 10, 0, short(off), imm);
        break;
    }
    }
    expect want = PASS;
    if (off % size)
        want = FAIL;
    else if (s.ptr && size != 8)
        want = FAIL;
    else if (!capable && size != 8 && m.slot_has_ptr(off))
        want = FAIL;
    int err = e.access(i, 10, BPF_WRITE, value_reg);
    ASSERT_EQ(err == 0, want == PASS) << where << " store " << size << " at " << off << ": " << verifier_log();
    if (err)
        return;
    bool aligned8 = !(off % 8);
    s.spilled = s.ptr || (capable && aligned8 && (s.known || s.bounded) && !(value_reg < 0 && s.value == 0));
    int id = int(m.stores.size());
    m.stores.push_back(s);
    int sl = m.slot(off);
    // A narrow store over a spilled pointer leaves only plain data there.
    if (size != 8)
        for (int k = sl * 8; k < sl * 8 + 8; k++)
            if (m.b[k].kind == B_VAL && m.stores[m.b[k].store].ptr)
                m.b[k] = {B_MISC, -1, false, m.b[k].poison};
    for (int k = off; k < off + size; k++)
        m.at(k) = {B_VAL, id, s.known && s.value == 0, false};

    m.last_touch[sl] = id;
}

void var_store(state_env& e, model& m, std::mt19937& rng, int base, int size, bool capable, const char* where)
{
    // R9 = fp + base + [0, 7].
    bpf_reg_state* r = e.regs();
    r[9] = r[10];
    r[9].off = base;
    r[9].var_off = tnum_range(0, 7);
    r[9].smin_value = 0;
    r[9].smax_value = 7;
    r[9].umin_value = 0;
    r[9].umax_value = 7;
    r[9].s32_min_value = 0;
    r[9].s32_max_value = 7;
    r[9].u32_min_value = 0;
    r[9].u32_max_value = 7;
    bool zero = rng() % 2;
    __mark_reg_known(&r[2], zero ? 0 : 9);
    r[2].type = SCALAR_VALUE;
    int lo = base, hi = base + 7 + size;
    expect want = PASS;
    if (size > 1 && !capable)
        want = EITHER;  // the variable part makes the alignment unknown
    for (int k = lo; k < hi && want == PASS; k++) {
        byte_state& bs = m.at(k);
        if (!capable && bs.kind == B_VAL && m.stores[bs.store].ptr)
            want = FAIL;
        if (!capable && bs.kind == B_UNINIT)
            want = FAIL;
    }
    int err = e.access(insn(BPF_STX | BPF_MEM | size_code(size), 9, 2, 0), 9, BPF_WRITE, 2);
    // Alignment of a variable stack offset is always checked: only 1-byte
    // stores pass it here.
    if (size > 1) {
        ASSERT_NE(err, 0) << where;
        return;
    }
    if (want != EITHER) {
        ASSERT_EQ(err == 0, want == PASS) << where << " var store at " << lo << ": " << verifier_log();
    }
    if (err) {
        // A refused store has changed the bytes before the one it
        // stopped at.
        for (int k = lo; k < hi; k++) {
            byte_state& bs = m.at(k);
            if (bs.kind == B_UNINIT || (bs.kind == B_VAL && m.stores[bs.store].ptr))
                break;
            if (!(zero && bs.zero))
                bs = {B_MISC, -1, false, bs.poison};
        }
        for (int sl = m.slot(hi - 1); sl <= m.slot(lo); sl++)
            m.last_touch[sl] = -2;
        return;
    }
    for (int sl = m.slot(hi - 1); sl <= m.slot(lo); sl++) {
        for (int k = sl * 8; k < sl * 8 + 8; k++)
            if (m.b[k].kind == B_VAL && m.stores[m.b[k].store].spilled)
                for (int j = sl * 8; j < sl * 8 + 8; j++)
                    m.b[j].poison = true;
        m.last_touch[sl] = -2;
    }
    for (int k = lo; k < hi; k++) {
        byte_state& bs = m.at(k);
        if (zero && bs.zero)
            continue;
        bs = {B_MISC, -1, false, bs.poison};
    }
}

void var_load(state_env& e, model& m, int base, bool capable, const char* where)
{
    bpf_reg_state* r = e.regs();
    r[9] = r[10];
    r[9].off = base;
    r[9].var_off = tnum_range(0, 7);
    r[9].smin_value = r[9].umin_value = 0;
    r[9].smax_value = 7;
    r[9].umax_value = 7;
    r[9].s32_min_value = 0;
    r[9].s32_max_value = 7;
    r[9].u32_min_value = 0;
    r[9].u32_max_value = 7;
    int err = e.access(insn(BPF_LDX | BPF_MEM | BPF_B, 0, 9, 0), 9, BPF_READ, 0);
    int lo = base, hi = base + 8;
    bool all_zero = true, poison = false;
    for (int k = lo; k < hi; k++) {
        all_zero &= m.at(k).kind == B_VAL && m.at(k).zero;
        poison |= m.at(k).poison;
    }
    if (!capable) {
        ASSERT_NE(err, 0) << where << " variable read allowed without CAP_PERFMON";
        return;
    }
    if (!poison) {
        ASSERT_EQ(err, 0) << where << " var load at " << lo << ": " << verifier_log();
    }
    if (err)
        return;
    const bpf_reg_state& r0 = e.regs()[0];
    ASSERT_EQ(r0.type, u32(SCALAR_VALUE));
    if (tnum_is_const(r0.var_off)) {
        ASSERT_TRUE(all_zero && r0.var_off.value == 0) << where << " var load constant at " << lo;
    }
}

TEST(StackModel, RandomAccesses)
{
    static const int sizes[] = {1, 2, 4, 8};
    for (int capable = 0; capable < 2; capable++) {
        for (u32 seed = 1; seed <= 300; seed++) {
            std::mt19937 rng(seed);
            auto e_owner = make_env(capable);
            state_env& e = *e_owner;
            model m;
            std::string where = std::string(capable ? "root" : "nobody") + " seed " + std::to_string(seed);
            for (int step = 0; step < 40; step++) {
                int size = sizes[rng() % 4];
                // Mostly aligned offsets, some not.
                int off = -int(rng() % (AREA / size) + 1) * size;
                if (rng() % 8 == 0)
                    off = -int(rng() % (AREA - 8)) - 8 + int(rng() % size);
                if (off + size > 0)
                    off = -size;
                u32 op = rng() % 10;
                if (op < 4)
                    fixed_store(e, m, rng, off, size, capable, where.c_str());
                else if (op < 8)
                    check_fixed_load(e, m, off, size, capable, where.c_str());
                else if (op == 8)
                    var_store(e, m, rng, -int(rng() % (AREA - 16)) - 16, rng() % 3 ? 1 : size, capable,
                              where.c_str());
                else
                    var_load(e, m, -int(rng() % (AREA - 16)) - 16, capable, where.c_str());
                if (testing::Test::HasFatalFailure()) {
                    ADD_FAILURE() << "accesses:\n" << e.trace;
                    return;
                }
            }
            // The tracked stack covers every byte written and is a whole
            // number of slots.
            EXPECT_EQ(e.frame()->allocated_stack % 8, 0u);
            EXPECT_EQ(e.env.subprog_info[0].stack_depth, e.frame()->allocated_stack);
        }
    }
}

}  // namespace
}  // namespace stack_test
