// Program records: allocation in whole pages with the statistics and the
// recursion guard, growth, the tag, instruction patching and removal, poke
// descriptors, the valid-opcode table, the release of a program and what it
// owns, and the run of a program with its statistics.
//
// TODO(interim): records are allocated and freed, native-entry programs
// run and count their statistics; growth, the tag, patching, removal,
// poke descriptors and the opcode table fail (-ENOTSUPP, -ENOMEM, false)
// until the program record is built whole.
#include <orvek/bpf_jit.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/mutex.h>
#include <orvek/irqflags.h>
#include <orvek/slab.h>
#include <orvek/timekeeping.h>
#include <orvek/vmalloc.h>

namespace orvek {

constinit static_key bpf_stats_enabled_key = {};

namespace {

// Ids of native-entry programs, which are not published.
constinit atomic_t bpf_native_next_id = {};

void bpf_prog_free_rcu(rcu_callback* head)
{
    bpf_prog_aux* aux = container_of(head, bpf_prog_aux, rcu);
    __bpf_prog_free(aux->prog);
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

int bpf_prog_alloc_jited_linfo(bpf_prog*) { return -ENOMEM; }

void bpf_prog_jit_attempt_done(bpf_prog*) {}

void bpf_prog_fill_jited_linfo(bpf_prog*, const u32*) {}

bpf_prog* bpf_prog_realloc(bpf_prog*, unsigned int, gfp_t) { return nullptr; }

void __bpf_prog_free(bpf_prog* fp)
{
    if (fp->aux) {
        kfree(fp->aux);
    }
    kfree(fp->stats);
    kfree(fp->active);
    vfree(fp);
}

void bpf_prog_free(bpf_prog* fp)
{
    // Hooks may still run the program until a grace period has passed.
    call_rcu(&fp->aux->rcu, bpf_prog_free_rcu);
}

int bpf_prog_calc_tag(bpf_prog*) { return -ENOMEM; }

bpf_prog* bpf_patch_insn_single(bpf_prog*, u32, const bpf_insn*, u32) { return ERR_PTR<bpf_prog>(-ENOMEM); }

int bpf_remove_insns(bpf_prog*, u32, u32) { return -ERANGE; }

int bpf_jit_add_poke_descriptor(bpf_prog*, bpf_jit_poke_descriptor*) { return -ENOTSUPP; }

bool bpf_opcode_in_insntable(u8) { return false; }

void __bpf_free_used_maps(bpf_prog_aux*, bpf_map** used_maps, u32 len)
{
    for (u32 i = 0; i < len; i++)
        bpf_map_put(used_maps[i]);
}

void __bpf_free_used_btfs(bpf_prog_aux*, btf_mod_pair*, u32) {}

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

}  // namespace orvek
