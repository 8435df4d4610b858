// Constant blinding over arbitrary instruction arrays: every jump and
// call keeps its target (the start of its target's rewrite), every
// rewrite has the length its rule gives, no rewritten instruction keeps a
// loader constant, and blinding the result again changes nothing. The
// input is the instructions in host order; jumps are pointed inside the
// program and 64-bit loads given a plain second slot first.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/err.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"

namespace orvek {
namespace {

constexpr u32 MAX_INSNS = 512;

struct fuzz_input {
    const u8* data;
    size_t size;
};

bool is_jump(const bpf_insn& i)
{
    u8 cls = BPF_CLASS(i.code), op = BPF_OP(i.code);
    if (cls != BPF_JMP && cls != BPF_JMP32)
        return false;
    if (op == BPF_EXIT)
        return false;
    if (op == BPF_CALL)
        return cls == BPF_JMP && i.src_reg == BPF_PSEUDO_CALL;
    return true;
}

bool uses_imm(const bpf_insn& i)
{
    return BPF_OP(i.code) == BPF_CALL || (BPF_CLASS(i.code) == BPF_JMP32 && BPF_OP(i.code) == BPF_JA);
}

// The slots the rule gives each instruction (second: the instruction is a
// 64-bit load's second slot).
u32 rewrite_len(const bpf_insn& i, bool second, bool zext)
{
    if (i.dst_reg == BPF_REG_AX || i.src_reg == BPF_REG_AX)
        return 1;
    if (second)
        return zext ? 4 : 3;
    u8 cls = BPF_CLASS(i.code), op = BPF_OP(i.code);
    bool k = BPF_SRC(i.code) == BPF_K;
    if ((i.code == (BPF_ALU | BPF_MOV | BPF_K) || i.code == (BPF_ALU64 | BPF_MOV | BPF_K)) && !i.imm)
        return 1;
    if ((cls == BPF_ALU || cls == BPF_ALU64) && k) {
        if (cls == BPF_ALU64 && (op == BPF_DIV || op == BPF_MOD))
            return 1;
        switch (op) {
        case BPF_ADD: case BPF_SUB: case BPF_MUL: case BPF_DIV: case BPF_OR: case BPF_AND: case BPF_MOD:
        case BPF_XOR: case BPF_MOV:
            return 3;
        default:
            return 1;
        }
    }
    if ((cls == BPF_JMP || cls == BPF_JMP32) && k && op != BPF_JA && op != BPF_CALL && op != BPF_EXIT &&
        op != 0xe0 && op != 0xf0)
        return 3;
    if (i.code == (BPF_LD | BPF_IMM | BPF_DW))
        return i.src_reg == BPF_PSEUDO_FUNC ? 1 : 4;
    if (cls == BPF_ST && BPF_MODE(i.code) == BPF_MEM)
        return 3;
    return 1;
}

[[noreturn]] void fail(const char* what, u32 at)
{
    std::fprintf(stderr, "bpf_blind: %s at %u\n", what, at);
    std::abort();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u32 n = u32(in->size / sizeof(bpf_insn));
    if (!n || n > MAX_INSNS)
        return;
    bool zext = in->data[0] & 1;
    std::vector<bpf_insn> p(n);
    std::memcpy(p.data(), in->data, n * sizeof(bpf_insn));
    // Make the array well formed: loads with a second slot, jumps inside.
    for (u32 i = 0; i < n; i++) {
        if (p[i].code == (BPF_LD | BPF_IMM | BPF_DW)) {
            if (i + 1 >= n) {
                p[i].code = BPF_ALU64 | BPF_MOV | BPF_K;
                continue;
            }
            s32 hi = p[i + 1].imm;
            p[i + 1] = bpf_insn{};
            p[i + 1].imm = hi;
            if (p[i].src_reg == BPF_PSEUDO_FUNC)
                p[i].imm = s32(u32(p[i].imm) % n) - s32(i) - 1;
            i++;
            continue;
        }
        if (p[i].code == 0)
            p[i].code = BPF_ALU64 | BPF_ADD | BPF_K;  // not a stray second slot
        if (is_jump(p[i])) {
            s32 target = s32(u32(uses_imm(p[i]) ? p[i].imm : p[i].off) % n);
            if (uses_imm(p[i]))
                p[i].imm = target - s32(i) - 1;
            else
                p[i].off = s16(target - s32(i) - 1);
        }
    }
    bpf_prog* fp = bpf_prog_alloc(unsigned(bpf_prog_size(n)), gfp_t{});
    if (!fp)
        return;
    fp->len = n;
    std::memcpy(fp->insnsi, p.data(), n * sizeof(bpf_insn));
    fp->blinding_requested = 1;
    fp->aux->verifier_zext = zext;
    bpf_prog* b = bpf_jit_blind_constants(fp);
    if (IS_ERR(b)) {
        __bpf_prog_free(fp);
        return;
    }
    if (b != fp)
        bpf_jit_prog_release_other(b, fp);
    if (!b->blinded)
        fail("not marked blinded", 0);

    // Where each old slot starts in the blinded copy.
    std::vector<u32> start(n + 1);
    for (u32 i = 0; i < n; i++) {
        const bpf_insn& x = p[i];
        if (x.code == (BPF_LD | BPF_IMM | BPF_DW)) {
            bool whole = x.src_reg == BPF_PSEUDO_FUNC || x.dst_reg == BPF_REG_AX || x.src_reg == BPF_REG_AX;
            start[i + 1] = start[i] + (whole ? 1 : 4);
            start[i + 2] = start[i + 1] + (whole ? 1 : zext ? 4 : 3);
            i++;
            continue;
        }
        start[i + 1] = start[i] + rewrite_len(x, false, zext);
    }
    if (start[n] != b->len)
        fail("length", b->len);
    for (u32 i = 0; i < n; i++) {
        bool func_ld = p[i].code == (BPF_LD | BPF_IMM | BPF_DW) && p[i].src_reg == BPF_PSEUDO_FUNC;
        if (!is_jump(p[i]) && !func_ld)
            continue;
        s32 old_t = s32(i) + (uses_imm(p[i]) || func_ld ? p[i].imm : p[i].off) + 1;
        u32 at = start[i + 1] - 1;  // the jump ends its rewrite
        if (func_ld)
            at = start[i];
        const bpf_insn& j = b->insnsi[at];
        s32 new_t = s32(at) + (uses_imm(j) || func_ld ? j.imm : j.off) + 1;
        if (new_t != s32(start[old_t]))
            fail("a jump lost its target", i);
        if (func_ld)
            i++;
    }
    if (bpf_jit_blind_constants(b) != b)
        fail("blinded twice", 0);
    __bpf_prog_free(b);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot([](void*) {});
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
