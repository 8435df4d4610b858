// Constant blinding: every case of the reference evaluator gives the same
// result blinded, no loader constant is left in a form the JIT would
// spell, jumps keep their targets, and blinding twice rewrites once.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf_jit.h>
#include <orvek/err.h>

#include "interp_support.h"

namespace {

using namespace interp_test;
using orvek::bpf_prog;
using orvek::u32;
using orvek::u8;

bpf_prog* make_prog(const std::vector<bpf_insn>& p)
{
    bpf_prog* fp = orvek::bpf_prog_alloc(unsigned(orvek::bpf_prog_size(u32(p.size()))), orvek::gfp_t{});
    EXPECT_NE(fp, nullptr);
    fp->len = u32(p.size());
    std::memcpy(fp->insnsi, p.data(), p.size() * sizeof(bpf_insn));
    fp->blinding_requested = 1;
    return fp;
}

// The blinded copy of fp; fp's record goes.
bpf_prog* blind(bpf_prog* fp)
{
    bpf_prog* b = orvek::bpf_jit_blind_constants(fp);
    EXPECT_FALSE(orvek::IS_ERR(b));
    if (b != fp)
        orvek::bpf_jit_prog_release_other(b, fp);
    return b;
}

unsigned run(const bpf_prog* fp, u8* ctx) { return orvek::bpf_interpreter_entry(512)(ctx, fp->insnsi); }

// An instruction that carries a loader constant the JIT would emit.
bool carries_constant(const bpf_insn& i, const bpf_insn* prev)
{
    if (i.dst_reg == orvek::BPF_REG_AX || i.src_reg == orvek::BPF_REG_AX)
        return false;
    u8 cls = i.code & 7, op = i.code & 0xf0, k = !(i.code & 8);
    if ((cls == 4 || cls == 7) && k) {
        if (op == 0xb0 && i.imm == 0)
            return false;
        if (cls == 7 && (op == 0x30 || op == 0x90))
            return false;  // 64-bit DIV and MOD K stay for the JIT
        return op == 0x00 || op == 0x10 || op == 0x20 || op == 0x30 || op == 0x40 || op == 0x50 || op == 0x90 ||
               op == 0xa0 || op == 0xb0;
    }
    if ((cls == 5 || cls == 6) && k)
        return op != 0x00 && op != 0x80 && op != 0x90 && op != 0xf0 && op != 0xe0;
    if (i.code == 0x18 && i.src_reg != 4)
        return true;
    if (cls == 2 && (i.code & 0xe0) == 0x60)
        return true;
    return false;
}

TEST(BpfBlinding, EveryCaseGivesTheSameResultAndNoConstantIsLeft)
{
    for (const bpf_interp_case& c : bpf_interp_cases) {
        SCOPED_TRACE(c.name);
        std::vector<bpf_insn> p = case_prog(c);
        bpf_prog* fp = make_prog(p);
        bpf_prog* b = blind(fp);
        ASSERT_TRUE(b->blinded);
        ASSERT_GE(b->len, u32(p.size()));
        EXPECT_EQ(b->aux->prog, b);
        for (u32 k = 0; k < b->len; k++) {
            const bpf_insn& i = b->insnsi[k];
            EXPECT_FALSE(carries_constant(i, k ? &b->insnsi[k - 1] : nullptr))
                << "slot " << k << " code " << std::hex << int(i.code);
            if (i.code == 0x18)
                k++;
        }
        alignas(8) u8 a[BPF_INTERP_CTX], z[BPF_INTERP_CTX];
        std::memcpy(a, c.ctx_in, sizeof(a));
        std::memcpy(z, c.ctx_in, sizeof(z));
        unsigned ra = run(b, a);
        unsigned rz = orvek::bpf_interpreter_entry(512)(z, p.data());
        EXPECT_EQ(ra, rz);
        EXPECT_EQ(ra, unsigned(c.r0));
        EXPECT_EQ(std::memcmp(a, z, sizeof(a)), 0);
        // Once blinded, never again.
        EXPECT_EQ(orvek::bpf_jit_blind_constants(b), b);
        orvek::__bpf_prog_free(b);
    }
}

TEST(BpfBlinding, GrowthAndJumpsAreAsTheRewritesSay)
{
    struct {
        const char* name;
        std::vector<bpf_insn> prog;
        u32 len;
    } cases[] = {
        {"mov 0 in place", {I(0xb7, 0, 0, 0, 0), I(0xb4, 1, 0, 0, 0), I(0x95)}, 3},
        {"alu k", {I(0x07, 0, 0, 0, 5), I(0x95)}, 4},
        {"64-bit load", {I(0x18, 0, 0, 0, 1), I(0, 0, 0, 0, 2), I(0x95)}, 8},
        {"subprogram address kept", {I(0x18, 0, 4, 0, 1), I(0), I(0x95)}, 3},
        {"shift kept", {I(0x67, 0, 0, 0, 3), I(0x95)}, 2},
        {"64-bit div k kept", {I(0x37, 0, 0, 0, 4), I(0x97, 0, 0, 0, 4), I(0x95)}, 3},
        {"32-bit div k", {I(0x34, 0, 0, 0, 4), I(0x95)}, 4},
        {"store", {I(0x7a, 10, 0, -8, 7), I(0x79, 0, 10, -8), I(0x95)}, 5},
        {"ax kept", {I(0x07, orvek::BPF_REG_AX, 0, 0, 7), I(0x95)}, 2},
        // Rewriting only the second slot would leave AX with half the value.
        {"64-bit load into ax kept whole", {I(0x18, orvek::BPF_REG_AX, 0, 0, 1), I(0, 0, 0, 0, 2), I(0x95)}, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        bpf_prog* b = blind(make_prog(c.prog));
        EXPECT_EQ(b->len, c.len);
        orvek::__bpf_prog_free(b);
    }
    // A backward conditional jump with a constant keeps its target: the
    // loop still counts down from 5.
    std::vector<bpf_insn> loop = {I(0xb7, 0, 0, 0, 0), I(0xb7, 1, 0, 0, 5), I(0x07, 0, 0, 0, 3),
                                  I(0x07, 1, 0, 0, -1), I(0x55, 1, 0, -3, 0), I(0x95)};
    bpf_prog* b = blind(make_prog(loop));
    EXPECT_EQ(run(b, nullptr), 15u);
    // Its jump now sits after the two slots that make its constant.
    bool found = false;
    for (u32 k = 0; k < b->len; k++)
        found = found || (b->insnsi[k].code == 0x5d && b->insnsi[k].src_reg == orvek::BPF_REG_AX);
    EXPECT_TRUE(found);
    orvek::__bpf_prog_free(b);
}

TEST(BpfBlinding, ARecordNotAskedForIsItself)
{
    bpf_prog* fp = make_prog({I(0x07, 0, 0, 0, 5), I(0x95)});
    fp->blinding_requested = 0;
    EXPECT_EQ(orvek::bpf_jit_blind_constants(fp), fp);
    EXPECT_EQ(fp->len, 2u);
    orvek::__bpf_prog_free(fp);
}

}  // namespace
