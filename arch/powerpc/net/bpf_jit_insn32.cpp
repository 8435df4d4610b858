// The 32-bit PowerPC JIT's translation of each eBPF instruction class into
// PowerPC code on register pairs, with its refusals.
//
// dst_h:dst_l and src_h:src_l are the pairs of the instruction's registers;
// r0 is scratch within one instruction's code, the temporary (r31 unless
// reallocated) a second scratch register.
#include <orvek/bpf_jit.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>

#include "bpf_jit32.h"

namespace orvek {

namespace {

// Translates an eBPF program into 32-bit PowerPC code in one walk, keeping a 64-bit eBPF register
// in two adjacent registers, the high word one number below the low word. The helpers choose
// constant encodings and branch conditions; the function after them switches on the opcode, emits
// at ctx->idx and records in addrs[] the byte offset where each instruction's code starts. The
// same walk serves the sizing pass, where image is null, and the passes that write code, so a
// forward jump uses what addrs[] held on entry. 32-bit operations share one tail that clears the
// high word, and a form with no translation ends the walk with a negative error.
bool fits_s16(s64 v) { return v >= -32768 && v < 32768; }

// Counts how often v can be halved before it reaches 0, so 8 gives 3. Callers pass powers of two;
// 0 would give 0, the same as 1.
int ilog2_u32(u32 v)
{
    int n = 0;
    while (v >>= 1)
        n++;
    return n;
}

// v & (v - 1) drops the lowest set bit, so it is 0 only when at most one bit was set, and the
// leading test rules out 0. 12 & 11 is 8, so 12 fails; 0x80000000 passes, although it is negative
// as an s32.
bool is_pow2_u32(u32 v) { return v && !(v & (v - 1)); }

// The conditional branch of a jump opcode.
u32 jump_cond(u8 op)
{
    // Signed and unsigned forms share a condition because the signedness lies in the compare
    // instruction emitted before the branch. JSET takes not-equal because its and-with-record
    // instructions compare their result with 0.
    switch (op) {
    case BPF_JEQ:
        return COND_EQ;
    case BPF_JNE:
    case BPF_JSET:
        return COND_NE;
    case BPF_JGT:
    case BPF_JSGT:
        return COND_GT;
    case BPF_JLT:
    case BPF_JSLT:
        return COND_LT;
    case BPF_JGE:
    case BPF_JSGE:
        return COND_GE;
    // Sound only because the caller lets nothing but JEQ to JSLE through, without JA, CALL and
    // EXIT.
    default:  // BPF_JLE, BPF_JSLE
        return COND_LE;
    }
}

// JEQ, JNE and JSET count as unsigned, since their outcome does not depend on the sign.
bool jump_signed(u8 op) { return op == BPF_JSGT || op == BPF_JSLT || op == BPF_JSGE || op == BPF_JSLE; }

// Only logs; the caller still has to return the error itself.
void unsupported(const bpf_insn* insn, int i)
{
    pr_err_ratelimited("eBPF filter opcode %04x (@%d) unsupported\n", insn->code, i);
}

}  // namespace

// Returns 0 after the whole program or the first negative error, in which case ctx and addrs[]
// keep what was recorded so far. Code must not grow between sizing and writing, so cases whose
// length depends on something learned later reserve the larger size while image is null.
int bpf_jit_build_body(bpf_prog* fp, u32* image, codegen_context* ctx, u32* addrs, int pass, bool extra_pass)
{
    const bpf_insn* insn = fp->insnsi;
    const int flen = int(fp->len);
    // Governs the clearing of the high word after 32-bit arithmetic, narrow loads and fetching
    // atomics. It thereby also changes the length of the load sequence, which the probe branches
    // below have to match.
    const bool zext = fp->aux->verifier_zext;
    const u32 tmp_reg = bpf_to_ppc(ctx, TMP_REG);

    // Fills addrs[0] to addrs[flen - 1]. addrs[flen], used by exits and by jumps to the program's
    // end, is read here but not written.
    for (int i = 0; i < flen; i++) {
        // Register numbers past AX name nothing.
        if (insn[i].dst_reg > BPF_REG_AX || insn[i].src_reg > BPF_REG_AX)
            return -EINVAL;
        const u8 code = insn[i].code;
        // bpf_to_ppc yields the low word's register; the high word is always taken as the register
        // numbered one less.
        const u32 dst_reg = bpf_to_ppc(ctx, insn[i].dst_reg);
        const u32 dst_reg_h = dst_reg - 1;
        const u32 src_reg = bpf_to_ppc(ctx, insn[i].src_reg);
        const u32 src_reg_h = src_reg - 1;
        const u32 ax_reg = bpf_to_ppc(ctx, BPF_REG_AX);
        const s16 off = insn[i].off;
        const s32 imm = insn[i].imm;
        const u32 uimm = u32(imm);
        const u8 cls = BPF_CLASS(code);
        const u8 op = BPF_OP(code);
        int ret;

        // The offset of this instruction's code; the next instruction's is
        // written when it starts.
        addrs[i] = ctx->idx * 4;

        // A jump must land inside the program or on its end.
        if ((cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_CALL && op != BPF_EXIT &&
            (i + 1 + off < 0 || i + 1 + off > flen))
            return -EINVAL;

        // Every register the instruction names, both halves.
        if (cls == BPF_ALU || cls == BPF_ALU64 || cls == BPF_LDX || (cls == BPF_ST && code != (BPF_ST | BPF_NOSPEC)) ||
            cls == BPF_STX ||
            (cls == BPF_LD && code == (BPF_LD | BPF_IMM | BPF_DW)) ||
            ((cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_CALL && op != BPF_EXIT && op != BPF_JA &&
             code != (BPF_JMP | BPF_TAIL_CALL))) {
            // Both halves are marked before the dispatch, so the cases need not do it for the
            // registers named in the instruction. Calls and tail calls use fixed registers and
            // mark those themselves.
            bpf_set_seen_register(ctx, dst_reg);
            bpf_set_seen_register(ctx, dst_reg_h);
            // BPF_END uses the source bit to choose the byte order, so it names no source
            // register. In register loads and stores that bit belongs to the size field, hence the
            // separate tests on the class.
            if ((BPF_SRC(code) == BPF_X && cls != BPF_LD && op != BPF_END) || cls == BPF_LDX || cls == BPF_STX) {
                bpf_set_seen_register(ctx, src_reg);
                bpf_set_seen_register(ctx, src_reg_h);
            }
        }
        // A case that writes the temporary must call this, since the marking above covers only
        // registers named by the instruction.
        auto use_tmp = [&] { bpf_set_seen_register(ctx, tmp_reg); };

        // The 32-bit operations end with the high word cleared, unless the
        // verifier inserts explicit zero extensions.
        bool clear_high = false;

        // Matching the whole opcode byte sends an unexpected mode or source bit to the default
        // instead of treating it like a similar instruction.
        switch (code) {
        // ---- 32-bit arithmetic ----
        case BPF_ALU | BPF_ADD | BPF_X:
            EMIT(PPC_ADD(dst_reg, dst_reg, src_reg));
            clear_high = true;
            break;
        case BPF_ALU | BPF_SUB | BPF_X:
            EMIT(PPC_SUB(dst_reg, dst_reg, src_reg));
            clear_high = true;
            break;
        case BPF_ALU | BPF_ADD | BPF_K:
        case BPF_ALU | BPF_SUB | BPF_K: {
            // Negating in unsigned arithmetic keeps -2^31 defined: 0 - 0x80000000 wraps to
            // 0x80000000, which is the right addend modulo 2^32.
            s32 v = op == BPF_SUB ? s32(0u - uimm) : imm;
            if (v) {
                if (fits_s16(v)) {
                    EMIT(PPC_ADDI(dst_reg, dst_reg, v));
                } else {
                    // The high half rounded for the sign of the low half.
                    EMIT(PPC_ADDIS(dst_reg, dst_reg, s32((u32(v) + 0x8000) >> 16)));
                    // addi sign-extends its 16 bits, which the rounding makes up for. For v =
                    // 0x18000 the high half becomes 2 and the low half -32768: 0x20000 - 0x8000 =
                    // 0x18000.
                    if (u32(v) & 0xffff)
                        EMIT(PPC_ADDI(dst_reg, dst_reg, s16(u32(v) & 0xffff)));
                }
            }
            clear_high = true;
            break;
        }
        case BPF_ALU | BPF_MUL | BPF_X:
            EMIT(PPC_MULW(dst_reg, dst_reg, src_reg));
            clear_high = true;
            break;
        case BPF_ALU | BPF_MUL | BPF_K:
            // Multiplying by 1 needs no code for the low word; only the clearing of the high word
            // remains.
            if (imm == 1) {
            } else if (imm == -1) {
                EMIT(PPC_NEG(dst_reg, dst_reg));
            } else if (fits_s16(imm)) {
                EMIT(PPC_MULLI(dst_reg, dst_reg, imm));
            } else {
                PPC_LI32(image, ctx, _R0, uimm);
                EMIT(PPC_MULW(dst_reg, dst_reg, _R0));
            }
            clear_high = true;
            break;
        case BPF_ALU | BPF_DIV | BPF_X:
        case BPF_ALU | BPF_MOD | BPF_X:
            // In eBPF a non-zero offset turns division and modulo into their signed forms, and a
            // register move into a sign-extending one. These are refused rather than translated as
            // the plain operation.
            if (off)
                return -EOPNOTSUPP;
            if (op == BPF_DIV) {
                EMIT(PPC_DIVWU(dst_reg, dst_reg, src_reg));
            } else {
                // The remainder is a - (a / b) * b: for 17 and 5 the quotient is 3, the product 15
                // and the result 2. The quotient goes to r0 so that src_reg is intact for the
                // multiplication even when it is dst_reg itself.
                EMIT(PPC_DIVWU(_R0, dst_reg, src_reg));
                EMIT(PPC_MULW(_R0, src_reg, _R0));
                EMIT(PPC_SUB(dst_reg, dst_reg, _R0));
            }
            clear_high = true;
            break;
        case BPF_ALU | BPF_DIV | BPF_K:
        case BPF_ALU | BPF_MOD | BPF_K:
            if (off)
                return -EOPNOTSUPP;
            if (!imm)
                return -EINVAL;
            if (op == BPF_DIV) {
                if (imm == 1) {
                } else if (is_pow2_u32(uimm)) {
                    // The test and the logarithm use the unsigned view, so 0x80000000 is handled
                    // here as a shift by 31.
                    EMIT(PPC_SRWI(dst_reg, dst_reg, ilog2_u32(uimm)));
                } else {
                    PPC_LI32(image, ctx, _R0, uimm);
                    EMIT(PPC_DIVWU(dst_reg, dst_reg, _R0));
                }
            } else {
                if (imm == 1) {
                    EMIT(PPC_LI(dst_reg, 0));
                } else if (is_pow2_u32(uimm)) {
                    // Keeps the bits below the divisor's single bit. For 8 the mask runs from bit
                    // 29 to bit 31, counting from the most significant bit as 0, which leaves the
                    // low three bits.
                    EMIT(PPC_RLWINM(dst_reg, dst_reg, 0, 32 - ilog2_u32(uimm), 31));
                } else {
                    // The divisor is needed twice while r0 holds the quotient, so the constant
                    // cannot live in r0 as it does for division.
                    use_tmp();
                    PPC_LI32(image, ctx, tmp_reg, uimm);
                    EMIT(PPC_DIVWU(_R0, dst_reg, tmp_reg));
                    EMIT(PPC_MULW(_R0, tmp_reg, _R0));
                    EMIT(PPC_SUB(dst_reg, dst_reg, _R0));
                }
            }
            clear_high = true;
            break;
        case BPF_ALU | BPF_AND | BPF_X:
            EMIT(PPC_AND(dst_reg, dst_reg, src_reg));
            clear_high = true;
            break;
        case BPF_ALU | BPF_OR | BPF_X:
            EMIT(PPC_OR(dst_reg, dst_reg, src_reg));
            clear_high = true;
            break;
        case BPF_ALU | BPF_XOR | BPF_X:
            EMIT(PPC_XOR(dst_reg, dst_reg, src_reg));
            clear_high = true;
            break;
        case BPF_ALU | BPF_AND | BPF_K:
        case BPF_ALU | BPF_OR | BPF_K:
        case BPF_ALU | BPF_XOR | BPF_K:
        case BPF_ALU64 | BPF_AND | BPF_K:
        case BPF_ALU64 | BPF_OR | BPF_K:
        case BPF_ALU64 | BPF_XOR | BPF_K: {
            // The low word, with an immediate form for a constant in one
            // half.
            bool low_only = !(uimm >> 16), high_only = !(uimm & 0xffff);
            // The immediate forms supply zeros for the other half of the word. That suits AND only
            // because the constant's other half really is 0: 0x00ff0000 becomes andis. with 0xff.
            if (low_only || high_only) {
                u32 h = low_only ? uimm : uimm >> 16;
                if (op == BPF_AND)
                    EMIT(low_only ? PPC_ANDI(dst_reg, dst_reg, h) : PPC_ANDIS(dst_reg, dst_reg, h));
                else if (op == BPF_OR)
                    EMIT(low_only ? PPC_ORI(dst_reg, dst_reg, h) : PPC_ORIS(dst_reg, dst_reg, h));
                else
                    EMIT(low_only ? PPC_XORI(dst_reg, dst_reg, h) : PPC_XORIS(dst_reg, dst_reg, h));
            } else {
                PPC_LI32(image, ctx, _R0, uimm);
                if (op == BPF_AND)
                    EMIT(PPC_AND(dst_reg, dst_reg, _R0));
                else if (op == BPF_OR)
                    EMIT(PPC_OR(dst_reg, dst_reg, _R0));
                else
                    EMIT(PPC_XOR(dst_reg, dst_reg, _R0));
            }
            // The 64-bit forms sign-extend the constant. Combinations that leave the high word as
            // it is emit nothing: OR and XOR with 0, and AND with all ones.
            if (cls == BPF_ALU) {
                clear_high = true;
            } else if (imm >= 0) {
                // The constant's high word is 0.
                if (op == BPF_AND)
                    EMIT(PPC_LI(dst_reg_h, 0));
            } else {
                // The constant's high word is all ones.
                if (op == BPF_OR)
                    EMIT(PPC_LI(dst_reg_h, -1));
                else if (op == BPF_XOR)
                    EMIT(PPC_NOR(dst_reg_h, dst_reg_h, dst_reg_h));
            }
            break;
        }
        case BPF_ALU | BPF_LSH | BPF_X:
        case BPF_ALU | BPF_RSH | BPF_X:
        case BPF_ALU | BPF_ARSH | BPF_X:
            // The count modulo 32.
            EMIT(PPC_RLWINM(_R0, src_reg, 0, 27, 31));
            // slw and srw honour six count bits and give 0 for 32 to 63, so without the mask above
            // a count of 33 would clear the word instead of shifting by 1.
            if (op == BPF_LSH)
                EMIT(PPC_SLW(dst_reg, dst_reg, _R0));
            else if (op == BPF_RSH)
                EMIT(PPC_SRW(dst_reg, dst_reg, _R0));
            else
                EMIT(PPC_SRAW(dst_reg, dst_reg, _R0));
            clear_high = true;
            break;
        case BPF_ALU | BPF_LSH | BPF_K:
        case BPF_ALU | BPF_RSH | BPF_K:
        case BPF_ALU | BPF_ARSH | BPF_K: {
            u32 n = uimm & 31;
            if (n) {
                if (op == BPF_LSH)
                    EMIT(PPC_SLWI(dst_reg, dst_reg, n));
                else if (op == BPF_RSH)
                    EMIT(PPC_SRWI(dst_reg, dst_reg, n));
                else
                    EMIT(PPC_SRAWI(dst_reg, dst_reg, n));
            }
            clear_high = true;
            break;
        }
        case BPF_ALU | BPF_NEG:
            EMIT(PPC_NEG(dst_reg, dst_reg));
            clear_high = true;
            break;
        case BPF_ALU | BPF_MOV | BPF_X:
            if (off)
                return -EOPNOTSUPP;
            // The verifier's zero extension: a move to itself with imm 1.
            if (imm == 1 && insn[i].dst_reg == insn[i].src_reg) {
                // Emitted directly and not through clear_high, because this instruction has to
                // clear the high word precisely when zext has switched the shared tail off.
                EMIT(PPC_LI(dst_reg_h, 0));
                break;
            }
            if (dst_reg != src_reg)
                EMIT(PPC_MR(dst_reg, src_reg));
            clear_high = true;
            break;
        case BPF_ALU | BPF_MOV | BPF_K:
            if (off)
                return -EOPNOTSUPP;
            PPC_LI32(image, ctx, dst_reg, uimm);
            clear_high = true;
            break;
        case BPF_ALU | BPF_END | BPF_TO_LE:
            switch (imm) {
            case 16:
                // Swap the two low bytes, clear the rest.
                EMIT(PPC_RLWIMI(dst_reg, dst_reg, 16, 8, 15));
                // With 0x1234 the insert gives 0x00341234; rotating left by 24 and keeping the low
                // 16 bits gives 0x3412.
                EMIT(PPC_RLWINM(dst_reg, dst_reg, 24, 16, 31));
                clear_high = true;
                break;
            case 32:
                // For bytes A B C D the rotation by 8 gives B C D A. The two inserts, taken from D
                // A B C, put D first and B third, so r0 ends as D C B A. dst_reg is the source of
                // all three steps and must stay unchanged until the move.
                EMIT(PPC_RLWINM(_R0, dst_reg, 8, 0, 31));
                EMIT(PPC_RLWIMI(_R0, dst_reg, 24, 0, 7));
                EMIT(PPC_RLWIMI(_R0, dst_reg, 24, 16, 23));
                EMIT(PPC_MR(dst_reg, _R0));
                clear_high = true;
                break;
            case 64:
                // Each word is byte-swapped into its own scratch register and then the words trade
                // places. Both results must be complete before either half of dst is overwritten.
                use_tmp();
                EMIT(PPC_RLWINM(_R0, dst_reg, 8, 0, 31));
                EMIT(PPC_RLWIMI(_R0, dst_reg, 24, 0, 7));
                EMIT(PPC_RLWIMI(_R0, dst_reg, 24, 16, 23));
                EMIT(PPC_RLWINM(tmp_reg, dst_reg_h, 8, 0, 31));
                EMIT(PPC_RLWIMI(tmp_reg, dst_reg_h, 24, 0, 7));
                EMIT(PPC_RLWIMI(tmp_reg, dst_reg_h, 24, 16, 23));
                EMIT(PPC_MR(dst_reg_h, _R0));
                EMIT(PPC_MR(dst_reg, tmp_reg));
                break;
            default:
                unsupported(&insn[i], i);
                return -EOPNOTSUPP;
            }
            break;
        case BPF_ALU | BPF_END | BPF_TO_BE:
            // The target is big-endian, so no bytes move: 16 bits only need truncating, 32 bits
            // only a cleared high word, and 64 bits nothing.
            switch (imm) {
            case 16:
                EMIT(PPC_RLWINM(dst_reg, dst_reg, 0, 16, 31));
                clear_high = true;
                break;
            case 32:
                clear_high = true;
                break;
            case 64:
                break;
            default:
                unsupported(&insn[i], i);
                return -EOPNOTSUPP;
            }
            break;

        // ---- 64-bit arithmetic ----
        case BPF_ALU64 | BPF_ADD | BPF_X:
            // The low words go first because addc produces the carry that adde consumes. Nothing
            // that changes the carry may come between the two.
            EMIT(PPC_ADDC(dst_reg, dst_reg, src_reg));
            EMIT(PPC_ADDE(dst_reg_h, dst_reg_h, src_reg_h));
            break;
        case BPF_ALU64 | BPF_SUB | BPF_X:
            // subfc subtracts its first source from its second, hence the swapped operands. It
            // leaves the borrow in the carry for subfe.
            EMIT(PPC_SUBFC(dst_reg, src_reg, dst_reg));
            EMIT(PPC_SUBFE(dst_reg_h, src_reg_h, dst_reg_h));
            break;
        case BPF_ALU64 | BPF_ADD | BPF_K:
        case BPF_ALU64 | BPF_SUB | BPF_K: {
            // SUB adds the negated constant; -2^31 negated is +2^31.
            s64 v = op == BPF_SUB ? -s64(imm) : s64(imm);
            if (!v)
                break;
            if (fits_s16(v)) {
                // addic is used instead of addi because the high word needs the carry.
                EMIT(PPC_ADDIC(dst_reg, dst_reg, s32(v)));
            } else {
                PPC_LI32(image, ctx, _R0, u32(v));
                EMIT(PPC_ADDC(dst_reg, dst_reg, _R0));
            }
            // Adds the constant's high word, 0 or -1, together with the carry. Adding -1 to
            // 0x1_00000000 makes the low word 0xffffffff without a carry, and the high word
            // becomes 1 - 1 + 0 = 0.
            EMIT(v >= 0 ? PPC_ADDZE(dst_reg_h, dst_reg_h) : PPC_ADDME(dst_reg_h, dst_reg_h));
            break;
        }
        case BPF_ALU64 | BPF_MUL | BPF_X:
            use_tmp();
            // The high word is dst_l * src_h + dst_h * src_l plus the upper half of dst_l * src_l;
            // dst_h * src_h lies beyond 64 bits. The order also serves dst == src: r0 takes its
            // product before dst_h changes, and dst_l is overwritten only after its last use.
            EMIT(PPC_MULW(_R0, dst_reg, src_reg_h));
            EMIT(PPC_MULW(dst_reg_h, dst_reg_h, src_reg));
            EMIT(PPC_MULHWU(tmp_reg, dst_reg, src_reg));
            EMIT(PPC_MULW(dst_reg, dst_reg, src_reg));
            EMIT(PPC_ADD(dst_reg_h, dst_reg_h, _R0));
            EMIT(PPC_ADD(dst_reg_h, dst_reg_h, tmp_reg));
            break;
        case BPF_ALU64 | BPF_MUL | BPF_K:
            if (!imm) {
                EMIT(PPC_LI(dst_reg, 0));
                EMIT(PPC_LI(dst_reg_h, 0));
                break;
            }
            // The constant's high word is -1 or 0: its part is -dst_l or 0.
            use_tmp();
            PPC_LI32(image, ctx, tmp_reg, uimm);
            // Taken while dst_l still holds the original value. For a constant of -3 the low word
            // is 0xfffffffd, and the high word of -1 contributes -dst_l to the result's high word.
            if (imm < 0)
                EMIT(PPC_NEG(_R0, dst_reg));
            EMIT(PPC_MULW(dst_reg_h, dst_reg_h, tmp_reg));
            if (imm < 0)
                EMIT(PPC_ADD(dst_reg_h, dst_reg_h, _R0));
            EMIT(PPC_MULHWU(_R0, dst_reg, tmp_reg));
            EMIT(PPC_MULW(dst_reg, dst_reg, tmp_reg));
            EMIT(PPC_ADD(dst_reg_h, dst_reg_h, _R0));
            break;
        case BPF_ALU64 | BPF_DIV | BPF_X:
        case BPF_ALU64 | BPF_MOD | BPF_X:
            // divwu divides only 32-bit words, so a 64-bit divisor in a register is refused.
            // Constants whose magnitude is a power of two are handled below.
            return -EOPNOTSUPP;
        case BPF_ALU64 | BPF_DIV | BPF_K:
        case BPF_ALU64 | BPF_MOD | BPF_K: {
            if (off)
                return -EOPNOTSUPP;
            if (!imm)
                return -EINVAL;
            // The unsigned negation also holds for -2^31, whose magnitude 0x80000000 is a power of
            // two and therefore accepted.
            u32 mag = imm < 0 ? 0u - uimm : uimm;
            if (!is_pow2_u32(mag))
                return -EOPNOTSUPP;
            // Has to precede the shift code: with n = 0 the rotate count 32 - n and the mask end n
            // - 1 would be out of range.
            if (imm == 1) {
                if (op == BPF_MOD) {
                    EMIT(PPC_LI(dst_reg, 0));
                    EMIT(PPC_LI(dst_reg_h, 0));
                }
                break;
            }
            if (imm > 0) {
                u32 n = ilog2_u32(mag);
                if (op == BPF_DIV) {
                    // For a divisor of 8, n is 3: dst_l moves right by three and its top three
                    // bits are filled from the low three bits of dst_h. dst_h is shifted last
                    // because the insert needs its old value.
                    EMIT(PPC_RLWINM(dst_reg, dst_reg, 32 - n, n, 31));
                    EMIT(PPC_RLWIMI(dst_reg, dst_reg_h, 32 - n, 0, n - 1));
                    EMIT(PPC_RLWINM(dst_reg_h, dst_reg_h, 32 - n, n, 31));
                } else {
                    EMIT(PPC_RLWINM(dst_reg, dst_reg, 0, 32 - n, 31));
                    EMIT(PPC_LI(dst_reg_h, 0));
                }
                break;
            }
            // A negative constant is the unsigned divisor 2^64 - |imm|:
            // high word all ones, low word imm.
            PPC_LI32(image, ctx, _R0, uimm);
            if (op == BPF_DIV) {
                // The divisor exceeds 2^63, so the quotient is 0 or 1. It is 1 only if the high
                // word is all ones and the low word is at least imm, unsigned. The li between
                // compare and branch leaves the condition field alone. bne lands on the li of 0,
                // bge on the li of 1, and the jump of 8 skips the latter, so the distances depend
                // on this exact sequence.
                EMIT(PPC_CMPWI(dst_reg_h, -1));
                EMIT(PPC_LI(dst_reg_h, 0));
                EMIT(PPC_BCC_SHORT(COND_NE, 12));
                EMIT(PPC_CMPLW(dst_reg, _R0));
                EMIT(PPC_BCC_SHORT(COND_GE, 12));
                EMIT(PPC_LI(dst_reg, 0));
                EMIT(PPC_B(8));
                EMIT(PPC_LI(dst_reg, 1));
            } else {
                // One subtraction suffices, since the dividend holds the divisor at most once; the
                // high words then cancel to 0. For a constant of -4 and a dividend of 2^64 - 1 the
                // remainder is 3. Otherwise dst already is the remainder, and both branches land
                // behind the last li.
                EMIT(PPC_CMPWI(dst_reg_h, -1));
                EMIT(PPC_BCC_SHORT(COND_NE, 20));
                EMIT(PPC_CMPLW(dst_reg, _R0));
                EMIT(PPC_BCC_SHORT(COND_LT, 12));
                EMIT(PPC_SUB(dst_reg, dst_reg, _R0));
                EMIT(PPC_LI(dst_reg_h, 0));
            }
            break;
        }
        case BPF_ALU64 | BPF_AND | BPF_X:
            EMIT(PPC_AND(dst_reg_h, dst_reg_h, src_reg_h));
            EMIT(PPC_AND(dst_reg, dst_reg, src_reg));
            break;
        case BPF_ALU64 | BPF_OR | BPF_X:
            EMIT(PPC_OR(dst_reg_h, dst_reg_h, src_reg_h));
            EMIT(PPC_OR(dst_reg, dst_reg, src_reg));
            break;
        case BPF_ALU64 | BPF_XOR | BPF_X:
            EMIT(PPC_XOR(dst_reg_h, dst_reg_h, src_reg_h));
            EMIT(PPC_XOR(dst_reg, dst_reg, src_reg));
            break;
        case BPF_ALU64 | BPF_LSH | BPF_X:
            // The count modulo 64: shifts by 32 .. 63 give 0.
            use_tmp();
            // No branch is needed, as one of the partial shifts drops out by itself. For a count
            // of 8, r0 is 24 and the shift by 40 gives 0; for 40, only dst_l << 8 survives, since
            // 72 modulo 64 is 8. dst_l changes only at the end, so it may also be the count.
            EMIT(PPC_SUBFIC(_R0, src_reg, 32));
            EMIT(PPC_SLW(dst_reg_h, dst_reg_h, src_reg));
            EMIT(PPC_ADDI(tmp_reg, src_reg, 32));
            EMIT(PPC_SRW(_R0, dst_reg, _R0));
            EMIT(PPC_SLW(tmp_reg, dst_reg, tmp_reg));
            EMIT(PPC_OR(dst_reg_h, dst_reg_h, _R0));
            EMIT(PPC_SLW(dst_reg, dst_reg, src_reg));
            EMIT(PPC_OR(dst_reg_h, dst_reg_h, tmp_reg));
            break;
        case BPF_ALU64 | BPF_RSH | BPF_X:
            // The count is read last, as it may be dst's own low word.
            use_tmp();
            EMIT(PPC_SUBFIC(_R0, src_reg, 32));
            EMIT(PPC_ADDI(tmp_reg, src_reg, 32));
            // Mirrors the left shift: for a count of 40, only the term dst_h >> 8 reaches the low
            // word, and the other two are 0.
            EMIT(PPC_SLW(_R0, dst_reg_h, _R0));
            EMIT(PPC_SRW(tmp_reg, dst_reg_h, tmp_reg));
            EMIT(PPC_SRW(dst_reg_h, dst_reg_h, src_reg));
            EMIT(PPC_SRW(dst_reg, dst_reg, src_reg));
            EMIT(PPC_OR(dst_reg, dst_reg, _R0));
            EMIT(PPC_OR(dst_reg, dst_reg, tmp_reg));
            break;
        case BPF_ALU64 | BPF_ARSH | BPF_X:
            // Bit 5 of the count selects the sign-filled high word shifted
            // by count - 32 as the low word.
            use_tmp();
            // Run only for the condition field; the value in r0 is replaced at once. sraw yields
            // sign bits rather than 0 for counts of 32 to 63, so the term in the temporary cannot
            // simply be ORed in as for the logical shift. No instruction before the branch may set
            // the condition field.
            EMIT(PPC_ANDI(_R0, src_reg, 32));
            EMIT(PPC_SUBFIC(_R0, src_reg, 32));
            EMIT(PPC_SLW(_R0, dst_reg_h, _R0));
            EMIT(PPC_ADDI(tmp_reg, src_reg, -32));
            EMIT(PPC_SRAW(tmp_reg, dst_reg_h, tmp_reg));
            EMIT(PPC_SRAW(dst_reg_h, dst_reg_h, src_reg));
            EMIT(PPC_SRW(dst_reg, dst_reg, src_reg));
            EMIT(PPC_OR(dst_reg, dst_reg, _R0));
            EMIT(PPC_BCC_SHORT(COND_EQ, 8));
            EMIT(PPC_MR(dst_reg, tmp_reg));
            break;
        case BPF_ALU64 | BPF_LSH | BPF_K:
        case BPF_ALU64 | BPF_RSH | BPF_K:
        case BPF_ALU64 | BPF_ARSH | BPF_K: {
            // Unlike the 32-bit shifts, which mask the constant, an out-of-range count is refused.
            if (imm < 0 || imm > 63)
                return -EINVAL;
            u32 n = uimm;
            if (!n)
                break;
            if (op == BPF_LSH) {
                if (n < 32) {
                    // dst_h receives the bits leaving the top of dst_l before dst_l itself is
                    // shifted. For n = 8 those are the top eight bits of dst_l.
                    EMIT(PPC_RLWINM(dst_reg_h, dst_reg_h, n, 0, 31 - n));
                    EMIT(PPC_RLWIMI(dst_reg_h, dst_reg, n, 32 - n, 31));
                    EMIT(PPC_RLWINM(dst_reg, dst_reg, n, 0, 31 - n));
                } else {
                    // From 32 on, the low word moves up whole and is shifted by the rest: a count
                    // of 40 gives dst_h = dst_l << 8.
                    EMIT(PPC_SLWI(dst_reg_h, dst_reg, n - 32));
                    EMIT(PPC_LI(dst_reg, 0));
                }
            } else if (n < 32) {
                // The opposite order from the left shift: dst_l takes the low n bits of dst_h
                // first, then dst_h is shifted logically or arithmetically.
                EMIT(PPC_RLWINM(dst_reg, dst_reg, 32 - n, n, 31));
                EMIT(PPC_RLWIMI(dst_reg, dst_reg_h, 32 - n, 0, n - 1));
                if (op == BPF_RSH)
                    EMIT(PPC_RLWINM(dst_reg_h, dst_reg_h, 32 - n, n, 31));
                else
                    EMIT(PPC_SRAWI(dst_reg_h, dst_reg_h, n));
            } else if (op == BPF_RSH) {
                EMIT(PPC_SRWI(dst_reg, dst_reg_h, n - 32));
                EMIT(PPC_LI(dst_reg_h, 0));
            } else {
                EMIT(PPC_SRAWI(dst_reg, dst_reg_h, n - 32));
                // Fills the high word with copies of the sign, after the low word has been taken
                // from it.
                EMIT(PPC_SRAWI(dst_reg_h, dst_reg_h, 31));
            }
            break;
        }
        case BPF_ALU64 | BPF_NEG:
            // subfic sets the carry only if dst_l was 0, and subfze adds it to the inverted high
            // word. Negating 1 gives a low word of 0xffffffff, no carry, and a high word of ~0,
            // again 0xffffffff.
            EMIT(PPC_SUBFIC(dst_reg, dst_reg, 0));
            EMIT(PPC_SUBFZE(dst_reg_h, dst_reg_h));
            break;
        case BPF_ALU64 | BPF_MOV | BPF_X:
            if (off)
                return -EOPNOTSUPP;
            if (dst_reg != src_reg) {
                EMIT(PPC_MR(dst_reg, src_reg));
                EMIT(PPC_MR(dst_reg_h, src_reg_h));
            }
            break;
        case BPF_ALU64 | BPF_MOV | BPF_K:
            if (off)
                return -EOPNOTSUPP;
            PPC_LI32(image, ctx, dst_reg, uimm);
            EMIT(PPC_LI(dst_reg_h, imm < 0 ? -1 : 0));
            break;

        // ---- Stores ----
        case BPF_STX | BPF_MEM | BPF_B:
        case BPF_ST | BPF_MEM | BPF_B:
        case BPF_STX | BPF_MEM | BPF_H:
        case BPF_ST | BPF_MEM | BPF_H:
        case BPF_STX | BPF_MEM | BPF_W:
        case BPF_ST | BPF_MEM | BPF_W: {
            // Addresses are 32 bits wide, so only dst's low word serves as the base. r0 may hold
            // the value to store but never the base, because a base field of 0 means the constant
            // 0.
            u32 s = src_reg;
            if (cls == BPF_ST) {
                PPC_LI32(image, ctx, _R0, uimm);
                s = _R0;
            }
            if (BPF_SIZE(code) == BPF_B)
                EMIT(PPC_STB(s, dst_reg, off));
            else if (BPF_SIZE(code) == BPF_H)
                EMIT(PPC_STH(s, dst_reg, off));
            else
                EMIT(PPC_STW(s, dst_reg, off));
            break;
        }
        case BPF_STX | BPF_MEM | BPF_DW:
        case BPF_ST | BPF_MEM | BPF_DW: {
            // The second word's offset may not fit the displacement.
            u32 base = dst_reg;
            s32 d = off;
            // The displacement is a signed 16-bit number: 32763 is the last offset whose second
            // word, at 32767, is still reachable. Beyond that the full address goes into the
            // temporary, as r0 is needed for the constant.
            if (d + 4 > 32767) {
                use_tmp();
                EMIT(PPC_ADDI(tmp_reg, dst_reg, d));
                base = tmp_reg;
                d = 0;
            }
            if (cls == BPF_ST) {
                PPC_LI32(image, ctx, _R0, uimm);
                // Big-endian layout puts the low word at the higher address.
                EMIT(PPC_STW(_R0, base, d + 4));
                EMIT(PPC_LI(_R0, imm < 0 ? -1 : 0));
                EMIT(PPC_STW(_R0, base, d));
            } else {
                EMIT(PPC_STW(src_reg_h, base, d));
                EMIT(PPC_STW(src_reg, base, d + 4));
            }
            break;
        }
        case BPF_STX | BPF_ATOMIC | BPF_W: {
            bool fetch = imm & BPF_FETCH;
            use_tmp();
            // lwarx and stwcx. take only register-indexed addresses. The offset stays the same
            // over retries, so it is loaded ahead of the loop.
            EMIT(PPC_LI(tmp_reg, off));
            u32 loop = ctx->idx;
            if (imm == BPF_XCHG || imm == BPF_CMPXCHG || fetch) {
                bpf_set_seen_register(ctx, ax_reg);
                bpf_set_seen_register(ctx, ax_reg - 1);
            }
            EMIT(PPC_LWARX(_R0, tmp_reg, dst_reg));
            // AX keeps the old value because the operation overwrites r0. It cannot go to src_reg
            // yet, since a retry needs the operand unchanged.
            if (fetch)
                EMIT(PPC_MR(ax_reg, _R0));
            // The exchange forms keep this default and store the source register itself; the
            // others store the result computed in r0.
            u32 store = src_reg;
            switch (imm) {
            case BPF_ADD:
            case BPF_ADD | BPF_FETCH:
                EMIT(PPC_ADD(_R0, _R0, src_reg));
                store = _R0;
                break;
            case BPF_AND:
            case BPF_AND | BPF_FETCH:
                EMIT(PPC_AND(_R0, _R0, src_reg));
                store = _R0;
                break;
            case BPF_OR:
            case BPF_OR | BPF_FETCH:
                EMIT(PPC_OR(_R0, _R0, src_reg));
                store = _R0;
                break;
            case BPF_XOR:
            case BPF_XOR | BPF_FETCH:
                EMIT(PPC_XOR(_R0, _R0, src_reg));
                store = _R0;
                break;
            case BPF_XCHG:
                break;
            case BPF_CMPXCHG:
                // Past the store and its retry when memory differs from R0.
                EMIT(PPC_CMPW(bpf_to_ppc(ctx, BPF_REG_0), _R0));
                EMIT(PPC_BCC_SHORT(COND_NE, 12));
                break;
            default:
                pr_err_ratelimited("eBPF filter atomic op code %02x (@%d) unsupported\n", code, i);
                return -EOPNOTSUPP;
            }
            EMIT(PPC_STWCX(store, tmp_reg, dst_reg));
            // stwcx. reports not-equal when the reservation was lost, and the branch returns to
            // the lwarx. For a plain ADD the branch is three instructions past it, so the distance
            // is -12.
            EMIT(PPC_BCC_SHORT(COND_NE, s32(loop - ctx->idx) * 4));
            if (fetch) {
                // The compare-exchange hands the old value back in R0, whether or not it stored;
                // the other fetching forms use the source register.
                u32 to = imm == BPF_CMPXCHG ? bpf_to_ppc(ctx, BPF_REG_0) : src_reg;
                EMIT(PPC_MR(to, ax_reg));
                if (!zext)
                    EMIT(PPC_LI(to - 1, 0));
            }
            break;
        }
        case BPF_STX | BPF_ATOMIC | BPF_DW:
            // The reservation pair above covers a single 32-bit word.
            return -EOPNOTSUPP;

        // The speculation barrier: this core needs no instruction for it.
        case BPF_ST | BPF_NOSPEC:
            break;

        // ---- Loads ----
        case BPF_LDX | BPF_MEM | BPF_B:
        case BPF_LDX | BPF_MEM | BPF_H:
        case BPF_LDX | BPF_MEM | BPF_W:
        case BPF_LDX | BPF_MEM | BPF_DW:
        case BPF_LDX | BPF_PROBE_MEM | BPF_B:
        case BPF_LDX | BPF_PROBE_MEM | BPF_H:
        case BPF_LDX | BPF_PROBE_MEM | BPF_W:
        case BPF_LDX | BPF_PROBE_MEM | BPF_DW: {
            const u8 size = BPF_SIZE(code);
            const bool probe = BPF_MODE(code) == BPF_PROBE_MEM;
            u32 base = src_reg;
            s32 d = off;
            if (size == BPF_DW && d + 4 > 32767) {
                use_tmp();
                EMIT(PPC_ADDI(tmp_reg, src_reg, d));
                base = tmp_reg;
                d = 0;
            }
            // The load sequence: the load(s) and the zero extension.
            u32 seq = size == BPF_DW ? 2 : (zext ? 1 : 2);
            if (probe) {
                // User and null addresses read 0 without touching memory.
                PPC_LI32(image, ctx, _R0, BPF_PPC_KERNEL_START - u32(s32(off)));
                // Comparing src_reg with the bound less the offset avoids computing the address
                // first. The 16-byte branch passes the two clears and the jump to reach the load.
                EMIT(PPC_CMPLW(src_reg, _R0));
                EMIT(PPC_BCC_SHORT(COND_GT, 16));
                EMIT(PPC_LI(dst_reg, 0));
                // The nop keeps the zero path at three instructions, which the fixed 16-byte
                // branch relies on.
                if (size != BPF_DW && zext)
                    EMIT(PPC_NOP());
                else
                    EMIT(PPC_LI(dst_reg_h, 0));
                // Skips the whole load sequence. For a 64-bit load that is 12 bytes, the jump
                // itself and two loads.
                EMIT(PPC_B(s32(seq + 1) * 4));
            }
            // Taken after the optional address setup and range check, so it names the first word
            // that touches memory.
            u32 fault_idx = ctx->idx;
            switch (size) {
            case BPF_B:
                EMIT(PPC_LBZ(dst_reg, base, d));
                break;
            case BPF_H:
                EMIT(PPC_LHZ(dst_reg, base, d));
                break;
            case BPF_W:
                EMIT(PPC_LWZ(dst_reg, base, d));
                break;
            default:
                // The high word is loaded first because the base may be dst's own low register,
                // which has to survive until the second load.
                EMIT(PPC_LWZ(dst_reg_h, base, d));
                EMIT(PPC_LWZ(dst_reg, base, d + 4));
                break;
            }
            if (size != BPF_DW && !zext)
                EMIT(PPC_LI(dst_reg_h, 0));
            if (probe) {
                // Each loaded word may fault: a 64-bit load's second word
                // lies on the next page when the first ends one.
                for (u32 w = 0; w < (size == BPF_DW ? 2u : 1u); w++) {
                    // The distance from the faulting word to the end of the sequence: 8 and then 4
                    // for a 64-bit load. A narrow load followed by a clear also gets 8, so its
                    // clear is passed over too.
                    int jmp_off = int(ctx->idx - (fault_idx + w)) * 4;
                    if ((ret = bpf_add_extable_entry(fp, image, pass, ctx, int(fault_idx + w), jmp_off,
                                                     int(dst_reg))))
                        return ret;
                }
            }
            break;
        }

        // ---- 64-bit constant ----
        case BPF_LD | BPF_IMM | BPF_DW: {
            // The constant's upper half sits in the following slot, so a program ending here would
            // be read past its end.
            if (i + 1 >= flen)
                return -EINVAL;
            u32 start = ctx->idx;
            PPC_LI32(image, ctx, dst_reg_h, u32(insn[i + 1].imm));
            PPC_LI32(image, ctx, dst_reg, uimm);
            // The sizing pass reserves room for any constant.
            if (!image)
                ctx->idx = start + 4;
            // The second slot is data and must not be translated as an instruction. Its addrs[]
            // entry gets the offset just behind the constant's code.
            i++;
            addrs[i] = ctx->idx * 4;
            continue;
        }

        // ---- Jumps ----
        case BPF_JMP | BPF_EXIT:
            // The last instruction falls into the epilogue.
            if (i != flen - 1) {
                // An exit elsewhere in the program needs an explicit transfer to the offset in
                // addrs[flen].
                if ((ret = bpf_jit_emit_exit_insn(image, ctx, fp, int(tmp_reg), long(addrs[flen]))))
                    return ret;
            }
            break;
        case BPF_JMP | BPF_JA:
            // The range check at the top keeps this index within 0 to flen. An offset of -1 is a
            // jump to itself, whose entry has already been written in this pass.
            if ((ret = bpf_jit_emit_branch(image, ctx, addrs[i + 1 + off])))
                return ret;
            break;
        case BPF_JMP | BPF_CALL: {
            ctx->seen |= SEEN_FUNC;
            u64 func_addr;
            bool func_addr_fixed;
            if ((ret = bpf_jit_get_func_addr(fp, &insn[i], extra_pass, &func_addr, &func_addr_fixed)))
                return ret;
            // R5 may first be seen after this call: sizing reserves its
            // stores.
            const u32 r5 = bpf_to_ppc(ctx, BPF_REG_5);
            // The calling convention passes eight words in r3 to r10, enough for four pairs, so
            // the fifth argument goes on the stack. When writing code the stores are dropped if
            // the register was never marked.
            if (!image || bpf_is_seen_register(ctx, r5)) {
                EMIT(PPC_STW(r5 - 1, _R1, BPF_PPC_R5_OFF));
                EMIT(PPC_STW(r5, _R1, BPF_PPC_R5_OFF + 4));
            }
            if ((ret = bpf_jit_emit_func_call_rel(image, ctx, u32(func_addr))))
                return ret;
            const u32 r0 = bpf_to_ppc(ctx, BPF_REG_0);
            bpf_set_seen_register(ctx, r0);
            bpf_set_seen_register(ctx, r0 - 1);
            // The callee returns 64 bits in r3:r4, high word first, which has to be moved into the
            // pair standing for R0.
            EMIT(PPC_MR(r0 - 1, _R3));
            EMIT(PPC_MR(r0, _R4));
            break;
        }
        case BPF_JMP | BPF_TAIL_CALL:
            ctx->seen |= SEEN_TAILCALL;
            // The instruction does not name these three argument registers, so the general marking
            // above misses them.
            for (u32 r = BPF_REG_1; r <= BPF_REG_3; r++) {
                bpf_set_seen_register(ctx, bpf_to_ppc(ctx, r));
                bpf_set_seen_register(ctx, bpf_to_ppc_hi(ctx, r));
            }
            if ((ret = bpf_jit_emit_tail_call(image, ctx, addrs[i + 1])))
                return ret;
            break;

        default:
            // Admits every comparison from JEQ to JSLE in both widths and with either source. Each
            // sequence below leaves its outcome in the same condition field, which the one branch
            // at the end tests.
            if ((cls == BPF_JMP || cls == BPF_JMP32) && op != BPF_CALL && op != BPF_EXIT && op != BPF_JA &&
                op != BPF_CALL_ARGS && op != BPF_TAIL_CALL && op <= BPF_JSLE) {
                const bool j32 = cls == BPF_JMP32;
                const bool sgn = jump_signed(op);
                const u32 cond = jump_cond(op);
                if (op == BPF_JSET) {
                    if (BPF_SRC(code) == BPF_X) {
                        if (!j32) {
                            EMIT(PPC_AND_DOT(_R0, dst_reg_h, src_reg_h));
                            // A bit shared by the high words already decides the jump. Skipping
                            // the low test preserves that not-equal result.
                            EMIT(PPC_BCC_SHORT(COND_NE, 8));
                        }
                        EMIT(PPC_AND_DOT(_R0, dst_reg, src_reg));
                    } else {
                        // The low word's test in one instruction.
                        u32 low;
                        // Only built here and emitted last: loading a wide constant must come
                        // before the high word's test, so that the 8-byte branch skips exactly one
                        // instruction.
                        if (!(uimm >> 16)) {
                            low = PPC_ANDI(_R0, dst_reg, uimm);
                        } else if (!(uimm & 0xffff)) {
                            low = PPC_ANDIS(_R0, dst_reg, uimm >> 16);
                        } else {
                            use_tmp();
                            PPC_LI32(image, ctx, tmp_reg, uimm);
                            low = PPC_AND_DOT(_R0, dst_reg, tmp_reg);
                        }
                        // A negative constant extends to a high word of all ones, so any bit set
                        // in dst_h decides. Otherwise that high word is 0 and cannot match.
                        if (!j32 && imm < 0) {
                            EMIT(PPC_OR_DOT(_R0, dst_reg_h, dst_reg_h));
                            EMIT(PPC_BCC_SHORT(COND_NE, 8));
                        }
                        EMIT(low);
                    }
                } else if (BPF_SRC(code) == BPF_X) {
                    if (!j32) {
                        // Unequal high words settle the order, and only they carry the sign. The
                        // low words are compared unsigned even for signed jumps: 0x1_80000000 is
                        // greater than 0x1_00000001, though its low word alone would look
                        // negative.
                        EMIT(sgn ? PPC_CMPW(dst_reg_h, src_reg_h) : PPC_CMPLW(dst_reg_h, src_reg_h));
                        EMIT(PPC_BCC_SHORT(COND_NE, 8));
                        EMIT(PPC_CMPLW(dst_reg, src_reg));
                    } else {
                        EMIT(sgn ? PPC_CMPW(dst_reg, src_reg) : PPC_CMPLW(dst_reg, src_reg));
                    }
                } else if (j32) {
                    if (sgn) {
                        if (fits_s16(imm)) {
                            EMIT(PPC_CMPWI(dst_reg, imm));
                        } else {
                            PPC_LI32(image, ctx, _R0, uimm);
                            EMIT(PPC_CMPW(dst_reg, _R0));
                        }
                    } else if (imm >= 0 && imm < 65536) {
                        // cmplwi zero-extends its 16 bits, so a negative constant such as -1, here
                        // 0xffffffff, has to come from a register.
                        EMIT(PPC_CMPLWI(dst_reg, uimm));
                    } else {
                        PPC_LI32(image, ctx, _R0, uimm);
                        EMIT(PPC_CMPLW(dst_reg, _R0));
                    }
                } else {
                    // The constant's high word is 0 or -1 by its sign; its
                    // low word is compared unsigned.
                    bool low_imm = imm >= 0 && imm < 65536;
                    // Loaded ahead of the high word's compare so that the 8-byte branch below
                    // skips just the single low compare.
                    if (!low_imm)
                        PPC_LI32(image, ctx, _R0, uimm);
                    if (sgn || op == BPF_JEQ || op == BPF_JNE) {
                        // Equality does not care about signedness, so JEQ and JNE can use the
                        // signed compare, whose immediate can express -1.
                        EMIT(PPC_CMPWI(dst_reg_h, imm < 0 ? -1 : 0));
                    } else if (imm >= 0) {
                        EMIT(PPC_CMPLWI(dst_reg_h, 0));
                    } else {
                        // The unsigned immediate cannot express 0xffffffff and r0 already holds
                        // the low word, so the temporary takes the high one.
                        use_tmp();
                        EMIT(PPC_LI(tmp_reg, -1));
                        EMIT(PPC_CMPLW(dst_reg_h, tmp_reg));
                    }
                    EMIT(PPC_BCC_SHORT(COND_NE, 8));
                    EMIT(low_imm ? PPC_CMPLWI(dst_reg, uimm) : PPC_CMPLW(dst_reg, _R0));
                }
                // The target index was range-checked at the top. A target of flen leads to the end
                // of the body.
                if ((ret = bpf_jit_emit_cond_branch(image, ctx, cond, addrs[i + 1 + off])))
                    return ret;
                break;
            }
            if (code == (BPF_JMP | BPF_TAIL_CALL) || code == (BPF_STX | BPF_ATOMIC | BPF_DW))
                return -EOPNOTSUPP;
            // The long JMP32 jump, sign-extending loads, the unconditional
            // byte swap, the interpreter's calls and everything unknown.
            unsupported(&insn[i], i);
            return -EOPNOTSUPP;
        }

        // The shared tail of the 32-bit operations. The 64-bit cases leave clear_high false,
        // because dst_h then holds half of their result.
        if (clear_high && !zext)
            EMIT(PPC_LI(dst_reg_h, 0));
    }
    return 0;
}

}  // namespace orvek
