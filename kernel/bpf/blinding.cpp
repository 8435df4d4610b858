// Constant blinding: a copy of a program whose constants are XORed with
// random values through the auxiliary register before the JIT sees them,
// so that no constant a loader chose appears in the machine code.
//
// The 64-bit divisions and modulos by a constant stay as they are: the JIT
// takes them only with a constant divisor (a power of two, as a shift or a
// mask), so a blinded register divisor would make the program fail.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_offload.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/random.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// A copy of the whole record sharing its aux record, statistics and guard.
bpf_prog* bpf_prog_clone_create(bpf_prog* fp_other)
{
    size_t size = size_t(fp_other->pages) * 4096;
    auto* fp = static_cast<bpf_prog*>(vzalloc(size));
    if (fp)
        memcpy(fp, fp_other, size);
    return fp;
}

// The rewrite of one instruction into buf: its length, 0 for none. aux
// holds the 64-bit load being rewritten (both slots as they were), and
// second_slot tells that from is its second slot.
int bpf_jit_blind_insn(const bpf_insn* from, const bpf_insn* aux, bool second_slot, bpf_insn* buf, bool emit_zext)
{
    constexpr u8 AX = BPF_REG_AX;
    bpf_insn* to = buf;
    if (from->dst_reg == AX || from->src_reg == AX)
        return 0;
    u32 imm_rnd = get_random_u32();
    s32 rnd = s32(imm_rnd);
    if (from->imm == 0 && (from->code == (BPF_ALU | BPF_MOV | BPF_K) || from->code == (BPF_ALU64 | BPF_MOV | BPF_K))) {
        *to++ = bpf_raw_insn(BPF_ALU64 | BPF_XOR | BPF_X, from->dst_reg, from->dst_reg, 0, 0);
        return int(to - buf);
    }
    u8 code = from->code;
    u8 cls = BPF_CLASS(code);
    u8 op = BPF_OP(code);
    if (second_slot) {
        *to++ = bpf_alu32_imm(BPF_MOV, AX, rnd ^ aux[0].imm);
        *to++ = bpf_alu32_imm(BPF_XOR, AX, rnd);
        if (emit_zext)
            *to++ = bpf_raw_insn(BPF_ALU | BPF_MOV | BPF_X, AX, AX, 0, 1);
        *to++ = bpf_raw_insn(BPF_ALU64 | BPF_OR | BPF_X, aux[0].dst_reg, AX, 0, 0);
        return int(to - buf);
    }
    switch (cls) {
    case BPF_ALU:
    case BPF_ALU64:
        if (BPF_SRC(code) != BPF_K)
            return 0;
        switch (op) {
        case BPF_DIV:
        case BPF_MOD:
            // See the head of this file.
            if (cls == BPF_ALU64)
                return 0;
            [[fallthrough]];
        case BPF_ADD:
        case BPF_SUB:
        case BPF_MUL:
        case BPF_OR:
        case BPF_AND:
        case BPF_XOR:
        case BPF_MOV:
            *to++ = bpf_raw_insn(u8(cls | BPF_MOV | BPF_K), AX, 0, 0, rnd ^ from->imm);
            *to++ = bpf_raw_insn(u8(cls | BPF_XOR | BPF_K), AX, 0, 0, rnd);
            *to++ = bpf_raw_insn(u8(cls | op | BPF_X), from->dst_reg, AX, from->off, 0);
            return int(to - buf);
        default:
            return 0;
        }
    case BPF_JMP:
    case BPF_JMP32:
        if (BPF_SRC(code) != BPF_K)
            return 0;
        switch (op) {
        case BPF_JEQ:
        case BPF_JGT:
        case BPF_JGE:
        case BPF_JSET:
        case BPF_JNE:
        case BPF_JSGT:
        case BPF_JSGE:
        case BPF_JLT:
        case BPF_JLE:
        case BPF_JSLT:
        case BPF_JSLE: {
            // The jump moves two slots on: a backward distance grows by
            // them, a forward one is moved by the patch.
            s16 off = from->off < 0 ? s16(from->off - 2) : from->off;
            *to++ = bpf_alu64_imm(BPF_MOV, AX, rnd ^ from->imm);
            *to++ = bpf_alu64_imm(BPF_XOR, AX, rnd);
            *to++ = bpf_raw_insn(u8(cls | op | BPF_X), from->dst_reg, AX, off, 0);
            return int(to - buf);
        }
        default:
            return 0;
        }
    case BPF_LD:
        if (code != (BPF_LD | BPF_IMM | BPF_DW))
            return 0;
        *to++ = bpf_alu64_imm(BPF_MOV, AX, rnd ^ aux[1].imm);
        *to++ = bpf_alu64_imm(BPF_XOR, AX, rnd);
        *to++ = bpf_alu64_imm(BPF_LSH, AX, 32);
        *to++ = bpf_raw_insn(BPF_ALU64 | BPF_MOV | BPF_X, aux[0].dst_reg, AX, 0, 0);
        return int(to - buf);
    case BPF_ST:
        if (BPF_MODE(code) != BPF_MEM)
            return 0;
        *to++ = bpf_alu64_imm(BPF_MOV, AX, rnd ^ from->imm);
        *to++ = bpf_alu64_imm(BPF_XOR, AX, rnd);
        *to++ = bpf_raw_insn(u8(BPF_STX | BPF_MEM | BPF_SIZE(code)), from->dst_reg, AX, from->off, 0);
        return int(to - buf);
    default:
        return 0;
    }
}

}  // namespace

void bpf_prog_clone_free(bpf_prog* fp)
{
    // The aux record, statistics and guard belong to the other record.
    fp->aux = nullptr;
    fp->stats = nullptr;
    fp->active = nullptr;
    __bpf_prog_free(fp);
}

void bpf_jit_prog_release_other(bpf_prog* fp, bpf_prog* fp_other)
{
    fp->aux = fp_other->aux;
    fp->aux->prog = fp;
    if (fp->aux->offload)
        fp->aux->offload->prog = fp;
    bpf_prog_clone_free(fp_other);
}

bpf_prog* bpf_jit_blind_constants(bpf_prog* prog)
{
    if (!prog->blinding_requested || prog->blinded)
        return prog;
    bpf_prog* clone = bpf_prog_clone_create(prog);
    if (!clone)
        return ERR_PTR<bpf_prog>(-ENOMEM);

    bpf_insn insn_buff[16];
    // The 64-bit load being rewritten, both slots as loaded; its second
    // slot comes next while ld_pending is set.
    bpf_insn aux[2] = {};
    bool ld_pending = false;
    u32 insn_cnt = clone->len;
    bpf_insn* insn = clone->insnsi;
    for (u32 i = 0; i < insn_cnt; i++, insn++) {
        if (insn->code == (BPF_LD | BPF_IMM | BPF_DW) && insn->src_reg == BPF_PSEUDO_FUNC) {
            insn++;
            i++;
            continue;
        }
        bool second_slot = ld_pending && insn->code == 0;
        ld_pending = false;
        // A load naming AX is left whole: rewriting only its second slot
        // would overwrite AX with half the value.
        if (insn->code == (BPF_LD | BPF_IMM | BPF_DW) && i + 1 < insn_cnt && insn[1].code == 0 &&
            insn->dst_reg != BPF_REG_AX && insn->src_reg != BPF_REG_AX) {
            memcpy(aux, insn, sizeof(aux));
            ld_pending = true;
        }
        // A first slot whose second is malformed is left alone.
        bool lone_ld = insn->code == (BPF_LD | BPF_IMM | BPF_DW) && !ld_pending;
        int rewritten =
            lone_ld ? 0 : bpf_jit_blind_insn(insn, aux, second_slot, insn_buff, clone->aux->verifier_zext);
        if (!rewritten)
            continue;
        bpf_prog* tmp = bpf_patch_insn_single(clone, i, insn_buff, u32(rewritten));
        if (IS_ERR(tmp)) {
            // The aux record goes back to the original.
            bpf_jit_prog_release_other(prog, clone);
            return tmp;
        }
        clone = tmp;
        u32 delta = u32(rewritten) - 1;
        insn_cnt += delta;
        insn = clone->insnsi + i + delta;
        i += delta;
    }
    clone->blinded = 1;
    return clone;
}

}  // namespace orvek
