// The 32-bit PowerPC JIT's shared state: the codegen context, the register
// mapping, the instruction encoders and the emission helpers used by the
// passes (bpf_jit_comp32.cpp) and the instruction translation
// (bpf_jit_insn32.cpp).
//
// The image holds big-endian PowerPC words whatever the byte order of the
// machine running the JIT, and every address the code embeds is taken
// modulo 2^32, so that the host test platform can build images and run them
// in an emulator.
#pragma once

#include <orvek/arch/code_patching.h>
#include <orvek/bpf_jit.h>

namespace orvek {

// PowerPC registers with a fixed role.
constexpr u32 _R0 = 0;
constexpr u32 _R1 = 1;
constexpr u32 _R3 = 3;
constexpr u32 _R4 = 4;

// Slots of the register mapping past the BPF registers and AX.
constexpr u32 TMP_REG = MAX_BPF_EXT_REG;
constexpr u32 BPF_JIT_MAP_SLOTS = MAX_BPF_EXT_REG + 2;

// The seen set: bit 31 - n for PowerPC register n, and two flags in the
// bits of r1 and r2, which are never tracked.
constexpr u32 SEEN_FUNC = 0x20000000;
constexpr u32 SEEN_TAILCALL = 0x40000000;
constexpr u32 SEEN_VREG_MASK = 0x1ff80000;  // r3 .. r12
constexpr u32 SEEN_NVREG_MASK = 0x0003ffff;  // r14 .. r31

// The frame: 16 bytes of minimal frame, the BPF stack, the tail-call count
// and the save slots of r17 .. r31.
constexpr u32 BPF_PPC_STACKFRAME = 80;
constexpr u32 BPF_PPC_TC_OFF = 16;   // past the BPF stack
constexpr u32 BPF_PPC_SAVE_OFF = 20;  // r17's slot, past the BPF stack
constexpr u32 BPF_PPC_R5_OFF = 8;    // R5 of outgoing calls, high then low

// The most tail calls in a row.
constexpr u32 BPF_PPC_MAX_TAIL_CALL_CNT = 33;

// The fields the tail-call sequence reads, at their board offsets: the
// program array's entry count and slots (the slots follow the map record,
// whose counts start a 32-byte line), and the program's entry.
constexpr u32 BPF_PPC_ARRAY_MAX_ENTRIES_OFF = 20;
constexpr u32 BPF_PPC_ARRAY_PTRS_OFF = 224;
constexpr u32 BPF_PPC_PROG_FUNC_OFF = 36;

// The start of kernel addresses, below which a fault-tolerant load reads 0.
constexpr u32 BPF_PPC_KERNEL_START = 0xc0000000;

// The trap instruction filling unused image space.
constexpr u32 PPC_INST_TRAP = 0x7fe00008;

struct codegen_context {
    u32 seen;
    u32 idx;
    u32 stack_size;
    u32 b2p[BPF_JIT_MAP_SLOTS];
    u32 exentry_idx;
    u32 alt_exit_addr;
};
static_assert(sizeof(codegen_context) == 76);

// What a subprogram keeps between the verifier's two calls.
struct powerpc_jit_data {
    bpf_binary_header* header;
    u32* addrs;
    u8* image;
    u32 proglen;
    codegen_context ctx;
};

// The image's words: written big-endian, one slot per instruction.
using ppc_inst_t = u32;

inline u32 ppc_addr(const void* p) { return u32(uintptr_t(p)); }

inline void bpf_jit_emit(u32* image, codegen_context* ctx, u32 instr)
{
    if (image) {
        auto* b = reinterpret_cast<u8*>(&image[ctx->idx]);
        b[0] = u8(instr >> 24);
        b[1] = u8(instr >> 16);
        b[2] = u8(instr >> 8);
        b[3] = u8(instr);
    }
    ctx->idx++;
}

inline u32 bpf_jit_read(const u32* image, u32 idx)
{
    auto* b = reinterpret_cast<const u8*>(&image[idx]);
    return u32(b[0]) << 24 | u32(b[1]) << 16 | u32(b[2]) << 8 | b[3];
}

inline void bpf_set_seen_register(codegen_context* ctx, u32 r) { ctx->seen |= 1u << (31 - r); }
inline void bpf_clear_seen_register(codegen_context* ctx, u32 r) { ctx->seen &= ~(1u << (31 - r)); }
inline bool bpf_is_seen_register(const codegen_context* ctx, u32 r) { return ctx->seen & (1u << (31 - r)); }

// The low and high word registers of a BPF register.
inline u32 bpf_to_ppc(const codegen_context* ctx, u32 reg) { return ctx->b2p[reg]; }
inline u32 bpf_to_ppc_hi(const codegen_context* ctx, u32 reg) { return ctx->b2p[reg] - 1; }

// ---- Instruction encoders -------------------------------------------------------------------------

constexpr u32 ppc_d(u32 op, u32 rt, u32 ra, u32 imm) { return op << 26 | rt << 21 | ra << 16 | (imm & 0xffff); }
constexpr u32 ppc_x(u32 rs, u32 ra, u32 rb, u32 xo, u32 rc = 0)
{
    return 31u << 26 | rs << 21 | ra << 16 | rb << 11 | xo << 1 | rc;
}
constexpr u32 ppc_m(u32 op, u32 rs, u32 ra, u32 sh, u32 mb, u32 me)
{
    return op << 26 | rs << 21 | ra << 16 | (sh & 31) << 11 | (mb & 31) << 6 | (me & 31) << 1;
}

constexpr u32 PPC_NOP() { return 0x60000000; }
constexpr u32 PPC_BLR() { return 0x4e800020; }
constexpr u32 PPC_BCTR() { return 0x4e800420; }
constexpr u32 PPC_BCTRL() { return 0x4e800421; }
constexpr u32 PPC_MFLR(u32 rt) { return 0x7c0802a6 | rt << 21; }
constexpr u32 PPC_MTLR(u32 rs) { return 0x7c0803a6 | rs << 21; }
constexpr u32 PPC_MTCTR(u32 rs) { return 0x7c0903a6 | rs << 21; }
constexpr u32 PPC_B(s32 off) { return 0x48000000 | (u32(off) & 0x03fffffc); }
constexpr u32 PPC_BL(s32 off) { return 0x48000001 | (u32(off) & 0x03fffffc); }

// Conditions on cr0 as (BO, BI): branch if the bit is set (BO 12) or clear
// (BO 4).
enum ppc_cond : u32 {
    COND_LT = 12u << 5 | 0,
    COND_GT = 12u << 5 | 1,
    COND_EQ = 12u << 5 | 2,
    COND_GE = 4u << 5 | 0,
    COND_LE = 4u << 5 | 1,
    COND_NE = 4u << 5 | 2,
};
constexpr u32 ppc_cond_invert(u32 cond) { return cond ^ (8u << 5); }
constexpr u32 PPC_BCC_SHORT(u32 cond, s32 off) { return 16u << 26 | (cond >> 5) << 21 | (cond & 31) << 16 | (u32(off) & 0xfffc); }

constexpr u32 PPC_ADDI(u32 rt, u32 ra, s32 si) { return ppc_d(14, rt, ra, u32(si)); }
constexpr u32 PPC_ADDIS(u32 rt, u32 ra, s32 si) { return ppc_d(15, rt, ra, u32(si)); }
constexpr u32 PPC_LI(u32 rt, s32 si) { return PPC_ADDI(rt, 0, si); }
constexpr u32 PPC_LIS(u32 rt, s32 si) { return PPC_ADDIS(rt, 0, si); }
constexpr u32 PPC_ADDIC(u32 rt, u32 ra, s32 si) { return ppc_d(12, rt, ra, u32(si)); }
constexpr u32 PPC_SUBFIC(u32 rt, u32 ra, s32 si) { return ppc_d(8, rt, ra, u32(si)); }
constexpr u32 PPC_MULLI(u32 rt, u32 ra, s32 si) { return ppc_d(7, rt, ra, u32(si)); }
constexpr u32 PPC_CMPLWI(u32 ra, u32 ui) { return ppc_d(10, 0, ra, ui); }
constexpr u32 PPC_CMPWI(u32 ra, s32 si) { return ppc_d(11, 0, ra, u32(si)); }
constexpr u32 PPC_ORI(u32 ra, u32 rs, u32 ui) { return ppc_d(24, rs, ra, ui); }
constexpr u32 PPC_ORIS(u32 ra, u32 rs, u32 ui) { return ppc_d(25, rs, ra, ui); }
constexpr u32 PPC_XORI(u32 ra, u32 rs, u32 ui) { return ppc_d(26, rs, ra, ui); }
constexpr u32 PPC_XORIS(u32 ra, u32 rs, u32 ui) { return ppc_d(27, rs, ra, ui); }
constexpr u32 PPC_ANDI(u32 ra, u32 rs, u32 ui) { return ppc_d(28, rs, ra, ui); }
constexpr u32 PPC_ANDIS(u32 ra, u32 rs, u32 ui) { return ppc_d(29, rs, ra, ui); }
constexpr u32 PPC_LWZ(u32 rt, u32 ra, s32 d) { return ppc_d(32, rt, ra, u32(d)); }
constexpr u32 PPC_LBZ(u32 rt, u32 ra, s32 d) { return ppc_d(34, rt, ra, u32(d)); }
constexpr u32 PPC_LHZ(u32 rt, u32 ra, s32 d) { return ppc_d(40, rt, ra, u32(d)); }
constexpr u32 PPC_STW(u32 rs, u32 ra, s32 d) { return ppc_d(36, rs, ra, u32(d)); }
constexpr u32 PPC_STWU(u32 rs, u32 ra, s32 d) { return ppc_d(37, rs, ra, u32(d)); }
constexpr u32 PPC_STB(u32 rs, u32 ra, s32 d) { return ppc_d(38, rs, ra, u32(d)); }
constexpr u32 PPC_STH(u32 rs, u32 ra, s32 d) { return ppc_d(44, rs, ra, u32(d)); }

constexpr u32 PPC_ADD(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, ra, rb, 266); }
constexpr u32 PPC_ADDC(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, ra, rb, 10); }
constexpr u32 PPC_ADDE(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, ra, rb, 138); }
constexpr u32 PPC_ADDZE(u32 rt, u32 ra) { return ppc_x(rt, ra, 0, 202); }
constexpr u32 PPC_ADDME(u32 rt, u32 ra) { return ppc_x(rt, ra, 0, 234); }
constexpr u32 PPC_SUB(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, rb, ra, 40); }  // rt = ra - rb
constexpr u32 PPC_SUBFC(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, ra, rb, 8); }  // rt = rb - ra
constexpr u32 PPC_SUBFE(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, ra, rb, 136); }
constexpr u32 PPC_SUBFZE(u32 rt, u32 ra) { return ppc_x(rt, ra, 0, 200); }
constexpr u32 PPC_NEG(u32 rt, u32 ra) { return ppc_x(rt, ra, 0, 104); }
constexpr u32 PPC_MULW(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, ra, rb, 235); }
constexpr u32 PPC_MULHWU(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, ra, rb, 11); }
constexpr u32 PPC_DIVWU(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, ra, rb, 459); }
constexpr u32 PPC_AND(u32 ra, u32 rs, u32 rb) { return ppc_x(rs, ra, rb, 28); }
constexpr u32 PPC_AND_DOT(u32 ra, u32 rs, u32 rb) { return ppc_x(rs, ra, rb, 28, 1); }
constexpr u32 PPC_OR(u32 ra, u32 rs, u32 rb) { return ppc_x(rs, ra, rb, 444); }
constexpr u32 PPC_OR_DOT(u32 ra, u32 rs, u32 rb) { return ppc_x(rs, ra, rb, 444, 1); }
constexpr u32 PPC_MR(u32 ra, u32 rs) { return PPC_OR(ra, rs, rs); }
constexpr u32 PPC_XOR(u32 ra, u32 rs, u32 rb) { return ppc_x(rs, ra, rb, 316); }
constexpr u32 PPC_NOR(u32 ra, u32 rs, u32 rb) { return ppc_x(rs, ra, rb, 124); }
constexpr u32 PPC_SLW(u32 ra, u32 rs, u32 rb) { return ppc_x(rs, ra, rb, 24); }
constexpr u32 PPC_SRW(u32 ra, u32 rs, u32 rb) { return ppc_x(rs, ra, rb, 536); }
constexpr u32 PPC_SRAW(u32 ra, u32 rs, u32 rb) { return ppc_x(rs, ra, rb, 792); }
constexpr u32 PPC_SRAWI(u32 ra, u32 rs, u32 sh) { return ppc_x(rs, ra, sh & 31, 824); }
constexpr u32 PPC_CMPW(u32 ra, u32 rb) { return ppc_x(0, ra, rb, 0); }
constexpr u32 PPC_CMPLW(u32 ra, u32 rb) { return ppc_x(0, ra, rb, 32); }
constexpr u32 PPC_LWARX(u32 rt, u32 ra, u32 rb) { return ppc_x(rt, ra, rb, 20); }
constexpr u32 PPC_STWCX(u32 rs, u32 ra, u32 rb) { return ppc_x(rs, ra, rb, 150, 1); }

constexpr u32 PPC_RLWINM(u32 ra, u32 rs, u32 sh, u32 mb, u32 me) { return ppc_m(21, rs, ra, sh, mb, me); }
constexpr u32 PPC_RLWIMI(u32 ra, u32 rs, u32 sh, u32 mb, u32 me) { return ppc_m(20, rs, ra, sh, mb, me); }
constexpr u32 PPC_SLWI(u32 ra, u32 rs, u32 n) { return PPC_RLWINM(ra, rs, n, 0, 31 - n); }
constexpr u32 PPC_SRWI(u32 ra, u32 rs, u32 n) { return PPC_RLWINM(ra, rs, 32 - n, n, 31); }

// ---- The passes' pieces -------------------------------------------------------------------------------

// Emission helpers on the image (none during sizing) and the context.
#define EMIT(instr) bpf_jit_emit(image, ctx, (instr))

// A 32-bit constant: li, or lis and an ori of a non-zero low half.
inline void PPC_LI32(u32* image, codegen_context* ctx, u32 d, u32 c)
{
    if (s32(c) >= -32768 && s32(c) < 32768) {
        EMIT(PPC_LI(d, s32(c)));
    } else {
        EMIT(PPC_LIS(d, s32(c) >> 16));
        if (c & 0xffff)
            EMIT(PPC_ORI(d, d, c & 0xffff));
    }
}

void bpf_jit_init_reg_mapping(codegen_context* ctx);
void bpf_jit_realloc_regs(codegen_context* ctx);
void bpf_jit_build_prologue(u32* image, codegen_context* ctx, const bpf_prog* fp);
int bpf_jit_build_body(bpf_prog* fp, u32* image, codegen_context* ctx, u32* addrs, int pass, bool extra_pass);
void bpf_jit_build_epilogue(u32* image, codegen_context* ctx, const bpf_prog* fp);
void bpf_jit_emit_common_epilogue(u32* image, codegen_context* ctx);
int bpf_jit_emit_exit_insn(u32* image, codegen_context* ctx, const bpf_prog* fp, int tmp_reg, long exit_addr);
int bpf_jit_emit_func_call_rel(u32* image, codegen_context* ctx, u32 func);
int bpf_jit_emit_tail_call(u32* image, codegen_context* ctx, u32 out);
int bpf_add_extable_entry(bpf_prog* fp, u32* image, int pass, codegen_context* ctx, int insn_idx, int jmp_off,
                          int dst_reg);

// A conditional branch on cr0 to the image offset dest (bytes): two slots,
// the short form and a nop, or the inverted short branch over a b.
int bpf_jit_emit_cond_branch(u32* image, codegen_context* ctx, u32 cond, u32 dest);
// An unconditional branch to the image offset dest: one slot.
int bpf_jit_emit_branch(u32* image, codegen_context* ctx, u32 dest);

// Whether a program is a subprogram of a program with calls, which keeps
// its arguments as they arrive and returns R0 whole.
inline bool bpf_jit_is_subprog(const bpf_prog* fp) { return fp->aux->func_idx != 0; }

}  // namespace orvek
