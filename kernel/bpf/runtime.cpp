// Runtime selection: binding a loaded program to the interpreter or a JIT
// image, the images with their header, random start and charge against
// bpf_jit_limit, executable memory and packs, the map owner check of
// program-holding maps, the random numbers of programs, and the defaults of
// the JIT's optional features.
//
// TODO(interim): no engine runs loaded programs yet, so runtime selection
// refuses (-ENOTSUPP) and no image is allocated; the optional features keep
// their final defaults. The JIT limit's ceiling is the largest long and the
// limit half of it until the charge is set up from the executable area.
#include <orvek/bpf_jit.h>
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

bpf_prog* bpf_prog_select_runtime(bpf_prog* fp, int* err)
{
    *err = -ENOTSUPP;
    return fp;
}

bool bpf_prog_map_compatible(bpf_map*, const bpf_prog*) { return false; }

bpf_binary_header* bpf_jit_binary_alloc(unsigned int, u8**, unsigned int, bpf_jit_fill_hole_t) { return nullptr; }

void bpf_jit_binary_free(bpf_binary_header*) {}

void bpf_jit_free(bpf_prog* fp)
{
    // No image is allocated yet, so a record is never jited here.
    WARN_ON_ONCE(fp->jited);
    __bpf_prog_free(fp);
}

void bpf_jit_prog_release_other(bpf_prog*, bpf_prog*) {}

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
