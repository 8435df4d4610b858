// The 32-bit PowerPC JIT: register mapping and reallocation, the frame,
// prologue and epilogues, the sizing and code passes, calls, tail calls and
// the exception table of fault-tolerant loads.
//
// Every BPF register is a pair of PowerPC registers, the high word one below
// the low word. The frame, when a program needs one, is
//
//     0 .. 15                 minimal frame; 8 and 12 carry R5 of calls
//     16 .. 16 + stack - 1    the BPF stack (R10 = r1 + 16 + stack)
//     stack + 16              the tail-call count
//     stack + 20 .. + 79      save slots of r17 .. r31
//
// and the link register is kept in the caller's frame (word 1).
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/extable.h>
#include <orvek/hexdump.h>
#include <orvek/moduleloader.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "bpf_jit32.h"

namespace orvek {

#ifndef ORVEK_HOST
// The board's layouts, which the tail-call sequence reads.
static_assert(offsetof(bpf_map, max_entries) == BPF_PPC_ARRAY_MAX_ENTRIES_OFF);
static_assert(offsetof(bpf_array_map, ptrs) == BPF_PPC_ARRAY_PTRS_OFF);
static_assert(offsetof(bpf_prog, bpf_func) == BPF_PPC_PROG_FUNC_OFF);
#endif

namespace {

// The default mapping, high word one below each low word.
constexpr u32 b2p_default[BPF_JIT_MAP_SLOTS] = {
    12, 4, 6, 8, 10, 22, 24, 26, 28, 30, 18, 20, 31, 0,
};

u32 bpf_jit_stack_local(const codegen_context* ctx) { return BPF_PPC_STACKFRAME + ctx->stack_size; }

bool bpf_has_stack_frame(const codegen_context* ctx)
{
    return (ctx->seen & (SEEN_FUNC | SEEN_TAILCALL)) || (ctx->seen & SEEN_NVREG_MASK) ||
           bpf_is_seen_register(ctx, bpf_to_ppc(ctx, BPF_REG_10));
}

u32 bpf_jit_save_slot(const codegen_context* ctx, u32 r) { return ctx->stack_size + BPF_PPC_SAVE_OFF + (r - 17) * 4; }

}  // namespace

void bpf_jit_init_reg_mapping(codegen_context* ctx) { memcpy(ctx->b2p, b2p_default, sizeof(ctx->b2p)); }

void bpf_jit_realloc_regs(codegen_context* ctx)
{
    // The candidates in the order of their low-word registers: AX, R5 ..
    // R9, the temporary; with calls only those calls clobber anyway.
    static constexpr u32 all[] = {BPF_REG_AX, BPF_REG_5, BPF_REG_6, BPF_REG_7, BPF_REG_8, BPF_REG_9, TMP_REG};
    static constexpr u32 with_calls[] = {BPF_REG_AX, BPF_REG_5, TMP_REG};
    const bool calls = ctx->seen & SEEN_FUNC;
    const u32* cand = calls ? with_calls : all;
    const u32 ncand = calls ? 3 : 7;
    for (u32 c = 0; c < ncand; c++) {
        u32 reg = cand[c];
        u32 lo = ctx->b2p[reg];
        if (lo < 14 || !bpf_is_seen_register(ctx, lo))
            continue;
        if ((ctx->seen & SEEN_VREG_MASK) == SEEN_VREG_MASK)
            break;
        bool pair = reg != TMP_REG;
        u32 target = 0;
        for (u32 r = 4; r <= 12; r += 2) {
            if (bpf_is_seen_register(ctx, r) || (pair && bpf_is_seen_register(ctx, r - 1)))
                continue;
            target = r;
            break;
        }
        if (!target)
            break;
        bpf_clear_seen_register(ctx, lo);
        bpf_set_seen_register(ctx, target);
        if (pair) {
            bpf_clear_seen_register(ctx, lo - 1);
            bpf_set_seen_register(ctx, target - 1);
        }
        ctx->b2p[reg] = target;
    }
}

void bpf_jit_build_prologue(u32* image, codegen_context* ctx, const bpf_prog* fp)
{
    const bool frame = bpf_has_stack_frame(ctx);
    const u32 frame_size = bpf_jit_stack_local(ctx);
    // Always one instruction: a tail call enters 4 bytes in, keeping the
    // count it passes in r4.
    if (ctx->seen & SEEN_TAILCALL)
        EMIT(PPC_LI(_R4, 0));
    else
        EMIT(PPC_NOP());
    if (frame)
        EMIT(PPC_STWU(_R1, _R1, -s32(frame_size)));
    if (ctx->seen & SEEN_TAILCALL)
        EMIT(PPC_STW(_R4, _R1, s32(ctx->stack_size + BPF_PPC_TC_OFF)));
    if (!bpf_jit_is_subprog(fp)) {
        // The context arrives as a 32-bit pointer in r3.
        EMIT(PPC_MR(bpf_to_ppc(ctx, BPF_REG_1), _R3));
        EMIT(PPC_LI(bpf_to_ppc_hi(ctx, BPF_REG_1), 0));
    }
    if (ctx->seen & SEEN_FUNC)
        EMIT(PPC_MFLR(_R0));
    for (u32 r = 17; r <= 31; r++)
        if (bpf_is_seen_register(ctx, r))
            EMIT(PPC_STW(r, _R1, s32(bpf_jit_save_slot(ctx, r))));
    if (bpf_jit_is_subprog(fp) && bpf_is_seen_register(ctx, bpf_to_ppc(ctx, BPF_REG_5))) {
        // A subprogram's fifth argument, which the caller left in words 2
        // and 3 of its own frame; loaded only once the registers the caller
        // keeps are saved, as it may live in one of them.
        s32 base = frame ? s32(frame_size) : 0;
        EMIT(PPC_LWZ(bpf_to_ppc_hi(ctx, BPF_REG_5), _R1, base + BPF_PPC_R5_OFF));
        EMIT(PPC_LWZ(bpf_to_ppc(ctx, BPF_REG_5), _R1, base + BPF_PPC_R5_OFF + 4));
    }
    if (bpf_is_seen_register(ctx, bpf_to_ppc(ctx, BPF_REG_10))) {
        EMIT(PPC_LI(bpf_to_ppc_hi(ctx, BPF_REG_10), 0));
        EMIT(PPC_ADDI(bpf_to_ppc(ctx, BPF_REG_10), _R1, s32(BPF_PPC_TC_OFF + ctx->stack_size)));
    }
    if (ctx->seen & SEEN_FUNC)
        EMIT(PPC_STW(_R0, _R1, s32(frame_size + 4)));
}

void bpf_jit_emit_common_epilogue(u32* image, codegen_context* ctx)
{
    const u32 frame_size = bpf_jit_stack_local(ctx);
    for (u32 r = 17; r <= 31; r++)
        if (bpf_is_seen_register(ctx, r))
            EMIT(PPC_LWZ(r, _R1, s32(bpf_jit_save_slot(ctx, r))));
    if (ctx->seen & SEEN_FUNC)
        EMIT(PPC_LWZ(_R0, _R1, s32(frame_size + 4)));
    if (bpf_has_stack_frame(ctx))
        EMIT(PPC_ADDI(_R1, _R1, s32(frame_size)));
    if (ctx->seen & SEEN_FUNC)
        EMIT(PPC_MTLR(_R0));
}

void bpf_jit_build_epilogue(u32* image, codegen_context* ctx, const bpf_prog* fp)
{
    if (bpf_jit_is_subprog(fp)) {
        // A subprogram returns R0 whole, as its caller reads it (r3:r4).
        EMIT(PPC_MR(_R4, bpf_to_ppc(ctx, BPF_REG_0)));
        EMIT(PPC_MR(_R3, bpf_to_ppc_hi(ctx, BPF_REG_0)));
    } else {
        EMIT(PPC_MR(_R3, bpf_to_ppc(ctx, BPF_REG_0)));
    }
    bpf_jit_emit_common_epilogue(image, ctx);
    EMIT(PPC_BLR());
}

int bpf_jit_emit_exit_insn(u32* image, codegen_context* ctx, const bpf_prog* fp, int, long exit_addr)
{
    long here = long(ctx->idx) * 4;
    if (is_offset_in_branch_range(exit_addr - here)) {
        EMIT(PPC_B(s32(exit_addr - here)));
    } else if (ctx->alt_exit_addr) {
        if (WARN_ON(!is_offset_in_branch_range(long(ctx->alt_exit_addr) - here)))
            return -ERANGE;
        EMIT(PPC_B(s32(long(ctx->alt_exit_addr) - here)));
    } else {
        ctx->alt_exit_addr = ctx->idx * 4;
        bpf_jit_build_epilogue(image, ctx, fp);
    }
    return 0;
}

int bpf_jit_emit_branch(u32* image, codegen_context* ctx, u32 dest)
{
    long off = long(dest) - long(ctx->idx) * 4;
    if (image && !is_offset_in_branch_range(off)) {
        pr_err_ratelimited("Branch offset 0x%lx (@%u) out of range\n", off, ctx->idx);
        return -ERANGE;
    }
    EMIT(PPC_B(s32(off)));
    return 0;
}

int bpf_jit_emit_cond_branch(u32* image, codegen_context* ctx, u32 cond, u32 dest)
{
    long off = long(dest) - long(ctx->idx) * 4;
    if (is_offset_in_cond_branch_range(off)) {
        EMIT(PPC_BCC_SHORT(cond, s32(off)));
        EMIT(PPC_NOP());
        return 0;
    }
    EMIT(PPC_BCC_SHORT(ppc_cond_invert(cond), 8));
    return bpf_jit_emit_branch(image, ctx, dest);
}

int bpf_jit_emit_func_call_rel(u32* image, codegen_context* ctx, u32 func)
{
    if (image) {
        // Addresses wrap at 2^32 as the branch does.
        s32 off = s32(func - (ppc_addr(image) + ctx->idx * 4));
        if (is_offset_in_branch_range(off)) {
            EMIT(PPC_BL(off));
            return 0;
        }
    }
    EMIT(PPC_LIS(_R0, s32(func) >> 16));
    EMIT(PPC_ORI(_R0, _R0, func & 0xffff));
    EMIT(PPC_MTCTR(_R0));
    EMIT(PPC_BCTRL());
    return 0;
}

namespace {

// A short conditional branch to out, which must reach.
int bpf_jit_emit_short_branch_to(u32* image, codegen_context* ctx, u32 cond, u32 out)
{
    long off = long(out) - long(ctx->idx) * 4;
    if (!is_offset_in_cond_branch_range(off)) {
        pr_err("Conditional branch offset 0x%lx (@%u) out of range\n", off, ctx->idx);
        return -ERANGE;
    }
    EMIT(PPC_BCC_SHORT(cond, s32(off)));
    return 0;
}

}  // namespace

int bpf_jit_emit_tail_call(u32* image, codegen_context* ctx, u32 out)
{
    // R2: the program array, R3: the index.
    const u32 b2_l = bpf_to_ppc(ctx, BPF_REG_2);
    const u32 b3_l = bpf_to_ppc(ctx, BPF_REG_3);
    int ret;

    // The index must be below the entry count.
    EMIT(PPC_LWZ(_R0, b2_l, BPF_PPC_ARRAY_MAX_ENTRIES_OFF));
    EMIT(PPC_CMPLW(b3_l, _R0));
    EMIT(PPC_LWZ(_R0, _R1, s32(ctx->stack_size + BPF_PPC_TC_OFF)));
    if ((ret = bpf_jit_emit_short_branch_to(image, ctx, COND_GE, out)))
        return ret;
    // At most 33 calls in a row; the incremented count is passed on only
    // when the call is taken.
    EMIT(PPC_CMPLWI(_R0, BPF_PPC_MAX_TAIL_CALL_CNT));
    EMIT(PPC_ADDIC(_R0, _R0, 1));
    if ((ret = bpf_jit_emit_short_branch_to(image, ctx, COND_GE, out)))
        return ret;
    // The slot, which may be empty.
    EMIT(PPC_RLWINM(_R3, b3_l, 2, 0, 29));
    EMIT(PPC_ADD(_R3, _R3, b2_l));
    EMIT(PPC_LWZ(_R3, _R3, BPF_PPC_ARRAY_PTRS_OFF));
    EMIT(PPC_CMPLWI(_R3, 0));
    if ((ret = bpf_jit_emit_short_branch_to(image, ctx, COND_EQ, out)))
        return ret;
    // Past the first instruction of the target, with the context and count.
    EMIT(PPC_LWZ(_R3, _R3, BPF_PPC_PROG_FUNC_OFF));
    EMIT(PPC_ADDIC(_R3, _R3, 4));
    EMIT(PPC_MTCTR(_R3));
    EMIT(PPC_MR(_R3, bpf_to_ppc(ctx, BPF_REG_1)));
    EMIT(PPC_MR(_R4, _R0));
    bpf_jit_emit_common_epilogue(image, ctx);
    EMIT(PPC_BCTR());
    return 0;
}

int bpf_add_extable_entry(bpf_prog* fp, u32* image, int pass, codegen_context* ctx, int insn_idx, int jmp_off,
                          int dst_reg)
{
    if (pass != 2)
        return 0;
    if (!fp->aux->extable)
        return -EINVAL;
    if (WARN_ON_ONCE(ctx->exentry_idx >= fp->aux->num_exentries))
        return -EINVAL;
    auto* table = reinterpret_cast<ex_table_entry*>(fp->aux->extable);
    // The stubs lie just before the table, 3 instructions each.
    auto* fixup = reinterpret_cast<u8*>(table) - 12 * (fp->aux->num_exentries - ctx->exentry_idx);
    auto* stub = reinterpret_cast<u32*>(fixup);
    // Both halves of the destination become 0, then execution resumes
    // past the load sequence.
    u32 fault_addr = ppc_addr(image) + u32(insn_idx) * 4;
    u32 resume_addr = fault_addr + u32(jmp_off);
    codegen_context sctx = {};
    bpf_jit_emit(stub, &sctx, PPC_LI(u32(dst_reg), 0));
    bpf_jit_emit(stub, &sctx, PPC_LI(u32(dst_reg) - 1, 0));
    bpf_jit_emit(stub, &sctx, PPC_B(s32(resume_addr - (ppc_addr(stub) + 8))));
    ex_table_entry* ex = &table[ctx->exentry_idx];
    long insn_off = long(s32(fault_addr - ppc_addr(&ex->insn)));
    long fixup_off = long(s32(ppc_addr(fixup) - ppc_addr(&ex->fixup)));
    if (WARN_ON_ONCE(insn_off >= 0 || fixup_off >= 0))
        return -ERANGE;
    ex->insn = s32(insn_off);
    ex->fixup = s32(fixup_off);
    ctx->exentry_idx++;
    return 0;
}

bool bpf_jit_needs_zext() { return true; }

void bpf_jit_free_data(bpf_prog* fp)
{
    auto* jit_data = static_cast<powerpc_jit_data*>(fp->aux->jit_data);
    if (!jit_data)
        return;
    kfree(jit_data->addrs);
    kfree(jit_data);
    fp->aux->jit_data = nullptr;
}

void bpf_jit_fill_ill_insns(void* area, unsigned int size)
{
    // Whole words, big-endian as all code of the image.
    codegen_context ctx = {};
    for (unsigned int i = 0; i < size / 4; i++)
        bpf_jit_emit(static_cast<u32*>(area), &ctx, PPC_INST_TRAP);
}

namespace {

void bpf_jit_free_state(bpf_prog* fp, powerpc_jit_data* jit_data, u32* addrs)
{
    kfree(addrs);
    kfree(jit_data);
    fp->aux->jit_data = nullptr;
}

// Frees an image that failed; a subprogram's record, which its first
// compilation left pointing at it, goes back to the interpreter's entry.
void bpf_jit_discard_image(bpf_prog* fp, bpf_binary_header* hdr)
{
    bpf_jit_binary_free(hdr);
    fp->aux->extable = nullptr;
    if (fp->jited) {
        fp->jited = 0;
        fp->jited_len = 0;
        fp->bpf_func = bpf_interpreter_entry(fp->aux->stack_depth);
    }
}

void bpf_jit_dump(u32 flen, u32 proglen, u32 pass, void* image)
{
    pr_err("flen=%u proglen=%u pass=%u image=%p from=%s pid=%d\n", flen, proglen, pass, image, current->comm,
           current->pid);
    if (image)
        print_hex_dump(KERN_ERR, "JIT code: ", DUMP_PREFIX_OFFSET, 16, 1, image, proglen, false);
}

}  // namespace

bpf_prog* bpf_int_jit_compile(bpf_prog* fp)
{
    bpf_prog* org_fp = fp;
    if (!fp->jit_requested)
        return org_fp;

    bpf_prog* tmp_fp = bpf_jit_blind_constants(org_fp);
    if (IS_ERR(tmp_fp))
        return org_fp;
    bool bpf_blinded = tmp_fp != org_fp;
    fp = tmp_fp;

    auto* jit_data = static_cast<powerpc_jit_data*>(fp->aux->jit_data);
    if (!jit_data) {
        jit_data = static_cast<powerpc_jit_data*>(kzalloc(sizeof(*jit_data), GFP_KERNEL));
        if (!jit_data) {
            fp = org_fp;
            goto out;
        }
        fp->aux->jit_data = jit_data;
    }

    {
        const u32 flen = fp->len;
        u32* addrs = jit_data->addrs;
        codegen_context cgctx;
        bpf_binary_header* bpf_hdr;
        u8* image;
        u32 proglen;
        u32 alloclen;
        bool extra_pass = false;
        u32 fixup_len = 0, extable_len = 0;

        if (addrs) {
            cgctx = jit_data->ctx;
            image = jit_data->image;
            bpf_hdr = jit_data->header;
            proglen = jit_data->proglen;
            extra_pass = true;
            goto skip_init_ctx;
        }

        addrs = static_cast<u32*>(kcalloc(flen + 1, sizeof(*addrs), GFP_KERNEL));
        if (!addrs) {
            fp = org_fp;
            bpf_jit_free_state(fp, jit_data, nullptr);
            goto out;
        }
        memset(&cgctx, 0, sizeof(cgctx));
        bpf_jit_init_reg_mapping(&cgctx);
        cgctx.stack_size = ALIGN(fp->aux->stack_depth, 16u);

        // Sizing: nothing written, only the slots counted.
        if (bpf_jit_build_body(fp, nullptr, &cgctx, addrs, 0, false)) {
            fp = org_fp;
            bpf_jit_free_state(fp, jit_data, addrs);
            goto out;
        }
        addrs[flen] = cgctx.idx * 4;
        if ((cgctx.seen & SEEN_TAILCALL) || !is_offset_in_branch_range(long(cgctx.idx) * 4)) {
            cgctx.idx = 0;
            if (bpf_jit_build_body(fp, nullptr, &cgctx, addrs, 0, false)) {
                fp = org_fp;
                bpf_jit_free_state(fp, jit_data, addrs);
                goto out;
            }
        }

        bpf_jit_realloc_regs(&cgctx);
        {
            // Body offsets are counted from the start of the image.
            u32 body_len = cgctx.idx * 4;
            cgctx.idx = 0;
            bpf_jit_build_prologue(nullptr, &cgctx, fp);
            u32 prologue_len = cgctx.idx * 4;
            for (u32 i = 0; i < flen; i++)
                addrs[i] += prologue_len;
            addrs[flen] = prologue_len + body_len;
            cgctx.idx = (prologue_len + body_len) / 4;
            bpf_jit_build_epilogue(nullptr, &cgctx, fp);
        }

        fixup_len = fp->aux->num_exentries * 12;
        extable_len = fp->aux->num_exentries * 8;
        proglen = cgctx.idx * 4;
        alloclen = proglen + fixup_len + extable_len;

        bpf_hdr = bpf_jit_binary_alloc(alloclen, &image, 4, bpf_jit_fill_ill_insns);
        if (!bpf_hdr) {
            fp = org_fp;
            bpf_jit_free_state(fp, jit_data, addrs);
            goto out;
        }
        if (extable_len)
            fp->aux->extable = reinterpret_cast<exception_table_entry*>(image + proglen + fixup_len);

    skip_init_ctx:
        u32* code_base = reinterpret_cast<u32*>(image);
        u32 pass1_len = 0;
        for (int pass = 1; pass < 3; pass++) {
            // The addresses of the previous pass are exact for the branches
            // this pass emits.
            cgctx.idx = 0;
            cgctx.alt_exit_addr = 0;
            cgctx.exentry_idx = 0;
            bpf_jit_build_prologue(code_base, &cgctx, fp);
            if (bpf_jit_build_body(fp, code_base, &cgctx, addrs, pass, extra_pass)) {
                bpf_jit_discard_image(fp, bpf_hdr);
                fp = org_fp;
                bpf_jit_free_state(fp, jit_data, addrs);
                goto out;
            }
            addrs[flen] = cgctx.idx * 4;
            bpf_jit_build_epilogue(code_base, &cgctx, fp);
            // A pass longer than the room sized, or a second pass deciding
            // otherwise than the first, would leave branches wrong.
            if (cgctx.idx * 4 > proglen || (pass == 2 && cgctx.idx != pass1_len)) {
                pr_err("JIT code of %u bytes does not match the %u sized\n", cgctx.idx * 4, proglen);
                bpf_jit_discard_image(fp, bpf_hdr);
                fp = org_fp;
                bpf_jit_free_state(fp, jit_data, addrs);
                goto out;
            }
            pass1_len = cgctx.idx;
            if (bpf_jit_enable > 1)
                pr_info("Pass %d: shrink = %d, seen = 0x%x\n", pass, int(proglen - cgctx.idx * 4), cgctx.seen);
        }

        if (bpf_jit_enable > 1)
            bpf_jit_dump(flen, proglen, 3, code_base);

        fp->bpf_func = reinterpret_cast<bpf_func_t>(image);
        fp->jited = 1;
        fp->jited_len = proglen;
        module_flush_icache(reinterpret_cast<unsigned long>(bpf_hdr),
                            reinterpret_cast<unsigned long>(bpf_hdr) + bpf_hdr->size);

        if (!fp->is_func || extra_pass) {
            // Final: read-only, then executable; the permissions are reset
            // when the area is freed.
            module_set_memory(bpf_hdr, bpf_hdr->size, MODMEM_RO);
            module_set_memory(bpf_hdr, bpf_hdr->size, MODMEM_X);
            bpf_prog_fill_jited_linfo(fp, addrs + 1);
            bpf_jit_free_state(fp, jit_data, addrs);
        } else {
            jit_data->addrs = addrs;
            jit_data->ctx = cgctx;
            jit_data->proglen = proglen;
            jit_data->image = image;
            jit_data->header = bpf_hdr;
        }
    }

out:
    if (bpf_blinded)
        bpf_jit_prog_release_other(fp, fp == org_fp ? tmp_fp : org_fp);
    return fp;
}

}  // namespace orvek
