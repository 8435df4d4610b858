// Program records: allocation in whole pages with the statistics and the
// recursion guard, growth, the tag, instruction patching and removal, poke
// descriptors, the valid-opcode table, the release of a program and what it
// owns, and the run of a program with its statistics.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/crypto/sha1.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mutex.h>
#include <orvek/sched.h>
#include <orvek/irqflags.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "verifier_internal.h"

namespace orvek {

constinit static_key bpf_stats_enabled_key = {};

namespace {

// Ids of native-entry programs, which are not published.
constinit atomic_t bpf_native_next_id = {};

// The opcodes a loaded program may contain.
constexpr u8 bpf_alu_ops[] = {BPF_ADD, BPF_SUB, BPF_MUL, BPF_DIV, BPF_OR,  BPF_AND,  BPF_LSH,
                              BPF_RSH, BPF_NEG, BPF_MOD, BPF_XOR, BPF_MOV, BPF_ARSH, BPF_END};
constexpr u8 bpf_cond_jmp_ops[] = {BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET, BPF_JNE, BPF_JSGT,
                                   BPF_JSGE, BPF_JLT, BPF_JLE, BPF_JSLT, BPF_JSLE};
constexpr u8 bpf_mem_sizes[] = {BPF_W, BPF_H, BPF_B, BPF_DW};

struct bpf_opcode_table {
    bool ok[256] = {};

    constexpr bpf_opcode_table()
    {
        for (u8 cls = BPF_ALU; cls <= BPF_ALU64; cls = u8(cls + (BPF_ALU64 - BPF_ALU))) {
            for (u8 op : bpf_alu_ops) {
                ok[cls | op | BPF_K] = true;
                if (op != BPF_NEG && !(cls == BPF_ALU64 && op == BPF_END))
                    ok[cls | op | BPF_X] = true;
            }
        }
        for (u8 cls = BPF_JMP; cls <= BPF_JMP32; cls++) {
            ok[cls | BPF_JA | BPF_K] = true;
            for (u8 op : bpf_cond_jmp_ops) {
                ok[cls | op | BPF_K] = true;
                ok[cls | op | BPF_X] = true;
            }
        }
        ok[BPF_JMP | BPF_CALL | BPF_K] = true;
        ok[BPF_JMP | BPF_EXIT | BPF_K] = true;
        ok[BPF_LD | BPF_IMM | BPF_DW] = true;
        for (u8 size : bpf_mem_sizes) {
            ok[BPF_LDX | BPF_MEM | size] = true;
            ok[BPF_ST | BPF_MEM | size] = true;
            ok[BPF_STX | BPF_MEM | size] = true;
            if (size != BPF_DW) {
                ok[BPF_LD | BPF_ABS | size] = true;
                ok[BPF_LD | BPF_IND | size] = true;
                ok[BPF_LDX | BPF_MEMSX | size] = true;
            }
        }
        ok[BPF_STX | BPF_ATOMIC | BPF_W] = true;
        ok[BPF_STX | BPF_ATOMIC | BPF_DW] = true;
    }
};

constexpr bpf_opcode_table bpf_insntable;

constexpr unsigned bpf_insntable_count()
{
    unsigned n = 0;
    for (bool b : bpf_insntable.ok)
        n += b;
    return n;
}
static_assert(bpf_insntable_count() == 125);

// Moves a jump distance held in imm (bits 32) or off (bits 16) across a
// patch: pos is the first replaced slot, end_old the slot after the old
// run, end_new the slot after the new one, i the jump's index in the new
// program. -ERANGE when the distance no longer fits.
int bpf_adj_delta(s64* field, s64 lo, s64 hi, u32 pos, s64 end_old, s64 end_new, s64 i)
{
    s64 delta = end_new - end_old;
    s64 v = *field;
    s64 target = i + v + 1;
    if (i < pos && target >= end_old)
        v += delta;
    else if (i >= end_new && target < end_new)
        v -= delta;
    if (v < lo || v > hi)
        return -ERANGE;
    *field = v;
    return 0;
}

// Adjusts every jump and call distance of the program for a run of slots
// replaced at pos. The probing pass walks the old array as if the patch
// were in place and writes nothing.
int bpf_adj_branches(bpf_prog* prog, u32 pos, s32 end_old, s32 end_new, bool probe_pass)
{
    u32 insn_cnt = prog->len + (probe_pass ? u32(end_new - end_old) : 0);
    bpf_insn* insn = prog->insnsi;
    for (u32 i = 0; i < insn_cnt; i++, insn++) {
        if (probe_pass && i == pos) {
            // The patch itself needs nothing; continue with the old tail.
            i = u32(end_new);
            insn = prog->insnsi + end_old;
            if (i >= insn_cnt)
                break;
        }
        u8 code = insn->code;
        bool use_imm;
        if (code == (BPF_LD | BPF_IMM | BPF_DW)) {
            if (insn->src_reg != BPF_PSEUDO_FUNC)
                continue;
            use_imm = true;
        } else {
            u8 cls = BPF_CLASS(code);
            if (cls != BPF_JMP && cls != BPF_JMP32)
                continue;
            u8 op = BPF_OP(code);
            if (op == BPF_EXIT)
                continue;
            if (op == BPF_CALL) {
                if (cls != BPF_JMP || insn->src_reg != BPF_PSEUDO_CALL)
                    continue;
                use_imm = true;
            } else {
                use_imm = cls == BPF_JMP32 && op == BPF_JA;
            }
        }
        s64 v = use_imm ? insn->imm : insn->off;
        int err = use_imm ? bpf_adj_delta(&v, S32_MIN, S32_MAX, pos, end_old, end_new, i)
                          : bpf_adj_delta(&v, -32768, 32767, pos, end_old, end_new, i);
        if (err)
            return err;
        if (!probe_pass) {
            if (use_imm)
                insn->imm = s32(v);
            else
                insn->off = s16(v);
        }
    }
    return 0;
}

void bpf_adj_linfo(bpf_prog* prog, u32 off, u32 delta)
{
    bpf_line_info* linfo = prog->aux->linfo;
    for (u32 i = 0; linfo && i < prog->aux->nr_linfo; i++) {
        if (linfo[i].insn_off > off)
            linfo[i].insn_off += delta;
    }
}

void bpf_prog_free_deferred(work_struct* work)
{
    bpf_prog_aux* aux = container_of(work, bpf_prog_aux, work);
    bpf_free_kfunc_btf_tab(aux->kfunc_btf_tab);
    aux->kfunc_btf_tab = nullptr;
    if (aux->used_maps) {
        __bpf_free_used_maps(aux, aux->used_maps, aux->used_map_cnt);
        kfree(aux->used_maps);
        aux->used_maps = nullptr;
        aux->used_map_cnt = 0;
    }
    if (aux->used_btfs) {
        __bpf_free_used_btfs(aux, aux->used_btfs, aux->used_btf_cnt);
        kfree(aux->used_btfs);
        aux->used_btfs = nullptr;
        aux->used_btf_cnt = 0;
    }
    if (aux->dev_bound)
        bpf_prog_dev_bound_destroy(aux->prog);
    if (aux->dst_trampoline)
        bpf_trampoline_put(aux->dst_trampoline);
    if (aux->func_cnt) {
        bpf_prog** func = aux->func;
        u32 cnt = aux->func_cnt;
        for (u32 i = 0; i < cnt; i++) {
            func[i]->aux->poke_tab = nullptr;
            bpf_jit_free(func[i]);
        }
        kfree(func);
        __bpf_prog_free(aux->prog);
    } else {
        bpf_jit_free(aux->prog);
    }
}

}  // namespace

bpf_prog* bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags)
{
    size = ALIGN(max(size, unsigned(sizeof(bpf_prog))), 4096u);
    auto* fp = static_cast<bpf_prog*>(vzalloc(size));
    if (!fp)
        return nullptr;
    auto* aux = static_cast<bpf_prog_aux*>(kzalloc(sizeof(bpf_prog_aux), GFP_KERNEL | gfp_extra_flags));
    auto* active = static_cast<int*>(kzalloc(sizeof(int), GFP_KERNEL | gfp_extra_flags));
    if (!aux || !active) {
        kfree(aux);
        kfree(active);
        vfree(fp);
        return nullptr;
    }
    fp->pages = u16(size / 4096);
    fp->aux = aux;
    fp->active = active;
    aux->prog = fp;
    fp->jit_requested = bpf_jit_enable != 0;
    fp->blinding_requested = fp->jit_requested && bpf_jit_harden && !(bpf_jit_harden == 1 && bpf_capable());
    INIT_LIST_HEAD(&aux->ksym.lnode);
    mutex_init(&aux->used_maps_mutex);
    mutex_init(&aux->dst_mutex);
    return fp;
}

bpf_prog* bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags)
{
    bpf_prog* fp = bpf_prog_alloc_no_stats(size, gfp_extra_flags);
    if (!fp)
        return nullptr;
    fp->stats = static_cast<bpf_prog_stats*>(kzalloc(sizeof(bpf_prog_stats), GFP_KERNEL | gfp_extra_flags));
    if (!fp->stats) {
        __bpf_prog_free(fp);
        return nullptr;
    }
    return fp;
}

int bpf_prog_alloc_jited_linfo(bpf_prog* prog)
{
    if (!prog->aux->nr_linfo || !prog->jit_requested)
        return 0;
    prog->aux->jited_linfo =
        static_cast<void**>(kcalloc(prog->aux->nr_linfo, sizeof(void*), GFP_KERNEL | __GFP_NOWARN));
    return prog->aux->jited_linfo ? 0 : -ENOMEM;
}

void bpf_prog_jit_attempt_done(bpf_prog* prog)
{
    bpf_prog_aux* aux = prog->aux;
    if (aux->jited_linfo && (!prog->jited || !aux->jited_linfo[0])) {
        kfree(aux->jited_linfo);
        aux->jited_linfo = nullptr;
    }
    // The kfunc descriptors are only the JIT's to read.
    kfree(aux->kfunc_tab);
    aux->kfunc_tab = nullptr;
}

void bpf_prog_fill_jited_linfo(bpf_prog* prog, const u32* insn_to_jit_off)
{
    bpf_prog_aux* aux = prog->aux;
    if (!aux->jited_linfo || !aux->nr_linfo)
        return;
    u32 linfo_idx = aux->linfo_idx;
    const bpf_line_info* linfo = &aux->linfo[linfo_idx];
    u32 insn_start = linfo[0].insn_off;
    u32 insn_end = insn_start + prog->len;
    void** jited_linfo = &aux->jited_linfo[linfo_idx];
    jited_linfo[0] = reinterpret_cast<void*>(prog->bpf_func);
    u32 nr_linfo = aux->nr_linfo - linfo_idx;
    for (u32 i = 1; i < nr_linfo && linfo[i].insn_off < insn_end; i++) {
        // The offset of the instruction before this one ends where this
        // one's code starts.
        jited_linfo[i] = reinterpret_cast<u8*>(prog->bpf_func) + insn_to_jit_off[linfo[i].insn_off - insn_start - 1];
    }
}

bpf_prog* bpf_prog_realloc(bpf_prog* fp_old, unsigned int size, gfp_t gfp_extra_flags)
{
    size = ALIGN(max(size, unsigned(sizeof(bpf_prog))), 4096u);
    unsigned int pages = size / 4096;
    if (pages <= fp_old->pages)
        return fp_old;
    if (pages > 0xffff)
        return nullptr;
    (void)gfp_extra_flags;
    auto* fp = static_cast<bpf_prog*>(vzalloc(size));
    if (!fp)
        return nullptr;
    memcpy(fp, fp_old, size_t(fp_old->pages) * 4096);
    fp->pages = u16(pages);
    fp->aux->prog = fp;
    // The old record keeps nothing the new one owns.
    fp_old->aux = nullptr;
    fp_old->stats = nullptr;
    fp_old->active = nullptr;
    __bpf_prog_free(fp_old);
    return fp;
}

void __bpf_prog_free(bpf_prog* fp)
{
    if (fp->aux) {
        kfree(fp->aux->poke_tab);
        kfree(fp->aux);
    }
    kfree(fp->stats);
    kfree(fp->active);
    vfree(fp);
}

void bpf_prog_free(bpf_prog* fp)
{
    bpf_prog_aux* aux = fp->aux;
    if (aux->dst_prog)
        bpf_prog_put(aux->dst_prog);
    INIT_WORK(&aux->work, bpf_prog_free_deferred);
    schedule_work(&aux->work);
}

int bpf_prog_calc_tag(bpf_prog* fp)
{
    u32 raw_size = ALIGN(fp->len * u32(sizeof(bpf_insn)) + 9, SHA1_BLOCK_SIZE);
    auto* raw = static_cast<u8*>(vmalloc(raw_size));
    if (!raw)
        return -ENOMEM;
    // Map descriptors differ between loads of the same code: their
    // immediates do not count.
    auto* dst = reinterpret_cast<bpf_insn*>(raw);
    bool was_ld_map = false;
    for (u32 i = 0; i < fp->len; i++) {
        dst[i] = fp->insnsi[i];
        if (!was_ld_map && dst[i].code == (BPF_LD | BPF_IMM | BPF_DW) &&
            (dst[i].src_reg == BPF_PSEUDO_MAP_FD || dst[i].src_reg == BPF_PSEUDO_MAP_VALUE)) {
            was_ld_map = true;
            dst[i].imm = 0;
        } else if (was_ld_map && dst[i].code == 0 && dst[i].dst_reg == 0 && dst[i].src_reg == 0 && dst[i].off == 0) {
            was_ld_map = false;
            dst[i].imm = 0;
        } else {
            was_ld_map = false;
        }
    }
    u32 psize = fp->len * u32(sizeof(bpf_insn));
    memset(raw + psize, 0, raw_size - psize);
    raw[psize] = 0x80;
    u64 bits = u64(psize) * 8;
    for (int b = 0; b < 8; b++)
        raw[raw_size - 1 - b] = u8(bits >> (8 * b));

    u32 digest[SHA1_DIGEST_WORDS];
    u32 ws[SHA1_WORKSPACE_WORDS];
    sha1_init(digest);
    for (u32 off = 0; off < raw_size; off += SHA1_BLOCK_SIZE)
        sha1_transform(digest, raw + off, ws);
    memset(ws, 0, sizeof(ws));
    for (u32 i = 0; i < BPF_TAG_SIZE; i++)
        fp->tag[i] = u8(digest[i / 4] >> (24 - 8 * (i % 4)));
    vfree(raw);
    return 0;
}

bpf_prog* bpf_patch_insn_single(bpf_prog* prog, u32 off, const bpf_insn* patch, u32 len)
{
    if (len == 1) {
        memcpy(prog->insnsi + off, patch, sizeof(*patch));
        return prog;
    }
    u32 insn_delta = len - 1;
    u32 insn_rest = prog->len - off - 1;
    u32 insn_adj_cnt = prog->len + insn_delta;
    // Once the program is this long a jump may no longer reach: find out
    // before anything changes.
    if (insn_adj_cnt > BPF_PATCH_PROBE_LEN) {
        int err = bpf_adj_branches(prog, off, s32(off + 1), s32(off + len), true);
        if (err)
            return ERR_PTR<bpf_prog>(err);
    }
    bpf_prog* prog_adj = bpf_prog_realloc(prog, unsigned(bpf_prog_size(insn_adj_cnt)), GFP_USER);
    if (!prog_adj)
        return ERR_PTR<bpf_prog>(-ENOMEM);
    prog_adj->len = insn_adj_cnt;
    memmove(prog_adj->insnsi + off + len, prog_adj->insnsi + off + 1, sizeof(*patch) * insn_rest);
    memcpy(prog_adj->insnsi + off, patch, sizeof(*patch) * len);
    BUG_ON(bpf_adj_branches(prog_adj, off, s32(off + 1), s32(off + len), false));
    bpf_adj_linfo(prog_adj, off, insn_delta);
    return prog_adj;
}

int bpf_remove_insns(bpf_prog* prog, u32 off, u32 cnt)
{
    if (!cnt)
        return 0;
    memmove(prog->insnsi + off, prog->insnsi + off + cnt, sizeof(bpf_insn) * (prog->len - off - cnt));
    prog->len -= cnt;
    int err = bpf_adj_branches(prog, off, s32(off + cnt), s32(off), false);
    WARN_ON_ONCE(err);
    return err;
}

int bpf_jit_add_poke_descriptor(bpf_prog* prog, bpf_jit_poke_descriptor* poke)
{
    bpf_prog_aux* aux = prog->aux;
    u32 size = aux->size_poke_tab;
    if (size >= BPF_MAX_POKE_DESCRIPTORS)
        return -ENOSPC;
    if (poke->tailcall_target || poke->tailcall_bypass || poke->bypass_addr || poke->tailcall_target_stable ||
        poke->adj_off)
        return -EINVAL;
    if (poke->reason != BPF_POKE_REASON_TAIL_CALL || !poke->map)
        return -EINVAL;
    auto* tab = static_cast<bpf_jit_poke_descriptor*>(
        krealloc_array(aux->poke_tab, size + 1, sizeof(bpf_jit_poke_descriptor), GFP_KERNEL));
    if (!tab)
        return -ENOMEM;
    memcpy(&tab[size], poke, sizeof(*poke));
    aux->size_poke_tab = size + 1;
    aux->poke_tab = tab;
    return int(size);
}

bool bpf_opcode_in_insntable(u8 code) { return bpf_insntable.ok[code]; }

void __bpf_free_used_maps(bpf_prog_aux* aux, bpf_map** used_maps, u32 len)
{
    bool sleepable = aux->sleepable;
    for (u32 i = 0; i < len; i++) {
        bpf_map* map = used_maps[i];
        if (map->ops->map_poke_untrack)
            map->ops->map_poke_untrack(map, aux);
        if (sleepable)
            atomic64_dec(&map->sleepable_refcnt);
        bpf_map_put(map);
    }
}

void __bpf_free_used_btfs(bpf_prog_aux*, btf_mod_pair* used_btfs, u32 len)
{
    for (u32 i = 0; i < len; i++) {
        module_put(used_btfs[i].module);
        btf_put(used_btfs[i].btf);
    }
}

bpf_prog* bpf_prog_alloc_native(u32 type, bpf_func_t func)
{
    bpf_prog* prog = bpf_prog_alloc(bpf_prog_size(0), gfp_t{});
    if (!prog)
        return nullptr;
    atomic64_set(&prog->aux->refcnt, 1);
    prog->type = type;
    prog->bpf_func = func;
    prog->aux->id = u32(atomic_inc_return(&bpf_native_next_id));
    return prog;
}

u32 bpf_prog_run(const bpf_prog* prog, const void* ctx)
{
    if (!static_key_enabled(&bpf_stats_enabled_key) || !prog->stats)
        return prog->bpf_func(ctx, prog->insnsi);
    u64 start = ktime_get_ns();
    u32 ret = prog->bpf_func(ctx, prog->insnsi);
    u64 took = ktime_get_ns() - start;
    irq_save_guard irq;
    bpf_prog_stats* stats = prog->stats;
    write_seqcount_begin(&stats->syncp);
    stats->run_cnt++;
    stats->run_time_ns += took;
    write_seqcount_end(&stats->syncp);
    return ret;
}

bpf_run_ctx* bpf_set_run_ctx(bpf_run_ctx* new_ctx)
{
    bpf_run_ctx* old = current->bpf_ctx;
    current->bpf_ctx = new_ctx;
    return old;
}

void bpf_reset_run_ctx(bpf_run_ctx* old_ctx) { current->bpf_ctx = old_ctx; }

bool has_current_bpf_ctx() { return current->bpf_ctx != nullptr; }

}  // namespace orvek
