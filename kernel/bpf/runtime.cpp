// Runtime selection: binding a loaded program to the interpreter or a JIT
// image, the images with their header, random start and charge against
// bpf_jit_limit, executable memory and packs, the map owner check of
// program-holding maps, the random numbers of programs, and the defaults of
// the JIT's optional features.
//
// TODO(interim): no image is allocated yet, so a program the JIT is asked
// for fails selection (-ENOTSUPP) and only programs loaded with
// bpf_jit_enable 0 run, in the interpreter; the optional features keep
// their final defaults. The JIT limit's ceiling is the largest long and the
// limit half of it until the charge is set up from the executable area.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/irqflags.h>
#include <orvek/mutex.h>
#include <orvek/slab.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/random.h>
#include <orvek/string.h>

namespace orvek {

// The knobs of net.core (its table holds the entries and their handlers);
// the first two are sampled when a program record is allocated.
constinit int bpf_jit_enable = 1;
constinit int bpf_jit_harden = 0;
constinit int bpf_jit_kallsyms = 1;
constinit long bpf_jit_limit_max = LONG_MAX;
constinit long bpf_jit_limit = LONG_MAX / 2;

namespace {

// The owner check of program-holding maps; the first program checked sets
// the owner.
bool __bpf_prog_map_compatible(bpf_map* map, const bpf_prog* fp)
{
    u32 prog_type = fp->type;
    if (prog_type == BPF_PROG_TYPE_EXT && fp->aux->dst_prog)
        prog_type = fp->aux->dst_prog->type;
    if (fp->kprobe_override)
        return false;
    irq_save_guard irq;
    if (!map->owner) {
        map->owner = static_cast<bpf_map_owner*>(kzalloc(sizeof(bpf_map_owner), GFP_ATOMIC));
        if (!map->owner)
            return false;
        map->owner->type = prog_type;
        map->owner->jited = fp->jited;
        map->owner->xdp_has_frags = fp->aux->xdp_has_frags;
        map->owner->expected_attach_type = fp->expected_attach_type;
        map->owner->attach_func_proto = fp->aux->attach_func_proto;
        return true;
    }
    const bpf_map_owner* o = map->owner;
    bool ret = o->type == prog_type && o->jited == bool(fp->jited) && o->xdp_has_frags == fp->aux->xdp_has_frags;
    if (ret && map->map_type == BPF_MAP_TYPE_PROG_ARRAY && o->expected_attach_type != fp->expected_attach_type)
        ret = false;
    // Programs of the tracing, struct_ops, extension and LSM numbers (26
    // to 29) depend on their target's prototype.
    if (ret && o->attach_func_proto != fp->aux->attach_func_proto && prog_type >= 26 && prog_type <= 29)
        ret = false;
    return ret;
}

// Every program-holding map the program uses must take it.
int bpf_check_tail_call(const bpf_prog* fp)
{
    bpf_prog_aux* aux = fp->aux;
    mutex_guard guard(&aux->used_maps_mutex);
    for (u32 i = 0; i < aux->used_map_cnt; i++) {
        bpf_map* map = aux->used_maps[i];
        if (map->map_type != BPF_MAP_TYPE_PROG_ARRAY && map->map_type != BPF_MAP_TYPE_DEVMAP &&
            map->map_type != BPF_MAP_TYPE_CPUMAP)
            continue;
        if (!__bpf_prog_map_compatible(map, fp))
            return -EINVAL;
    }
    return 0;
}

}  // namespace

bpf_prog* bpf_prog_select_runtime(bpf_prog* fp, int* err)
{
    if (!fp->bpf_func) {
        bool jit_needed = bpf_prog_has_kfunc_call(fp) || fp->jit_requested;
        fp->bpf_func = bpf_interpreter_entry(fp->aux->stack_depth);
        if (fp->aux->offload_requested) {
            *err = bpf_prog_offload_compile(fp);
            if (*err)
                return fp;
        } else {
            *err = bpf_prog_alloc_jited_linfo(fp);
            if (*err)
                return fp;
            fp = bpf_int_jit_compile(fp);
            bpf_prog_jit_attempt_done(fp);
            if (!fp->jited && jit_needed) {
                *err = -ENOTSUPP;
                return fp;
            }
        }
    }
    // The instructions of an interpreted program stay as they are from
    // here on; this build keeps no page permissions apart for them.
    *err = bpf_check_tail_call(fp);
    return fp;
}

bool bpf_prog_map_compatible(bpf_map* map, const bpf_prog* fp)
{
    // Device-bound programs never share program-holding maps.
    if (bpf_prog_is_dev_bound(fp->aux))
        return false;
    return __bpf_prog_map_compatible(map, fp);
}

bpf_binary_header* bpf_jit_binary_alloc(unsigned int, u8**, unsigned int, bpf_jit_fill_hole_t) { return nullptr; }

void bpf_jit_binary_free(bpf_binary_header*) {}

void bpf_jit_free(bpf_prog* fp)
{
    // No image is allocated yet, so a record is never jited here.
    WARN_ON_ONCE(fp->jited);
    __bpf_prog_free(fp);
}

int bpf_jit_charge_modmem(u32) { return -EPERM; }

void bpf_jit_uncharge_modmem(u32) {}

void* bpf_jit_alloc_exec(unsigned long) { return nullptr; }

void bpf_jit_free_exec(void*) {}

void bpf_jit_fill_hole_with_zero(void* area, unsigned int size) { memset(area, 0, size); }

void* bpf_prog_pack_alloc(u32, bpf_jit_fill_hole_t) { return nullptr; }

void bpf_prog_pack_free(bpf_binary_header*) {}

int bpf_jit_charge_init() { return 0; }

int bpf_jit_get_func_addr(const bpf_prog*, const bpf_insn*, bool, u64*, bool*) { return -EINVAL; }

void bpf_user_rnd_init_once() {}

u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64) { return get_random_u32(); }

u64 bpf_get_raw_cpu_id(u64, u64, u64, u64, u64) { return 0; }

void bpf_jit_compile(bpf_prog*) {}

bool bpf_jit_supports_subprog_tailcalls() { return false; }

bool bpf_jit_supports_kfunc_call() { return false; }

bool bpf_jit_supports_far_kfunc_call() { return false; }

int bpf_arch_text_poke(void*, int, void*, void*) { return -ENOTSUPP; }

void* bpf_arch_text_copy(void*, void*, size_t) { return ERR_PTR<void>(-ENOTSUPP); }

int bpf_arch_text_invalidate(void*, size_t) { return -ENOTSUPP; }

}  // namespace orvek
