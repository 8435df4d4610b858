// Runtime selection: binding a loaded program to the interpreter or a JIT
// image, the images with their header, random start and charge against
// bpf_jit_limit, executable memory and packs, the map owner check of
// program-holding maps, the random numbers of programs, and the defaults of
// the JIT's optional features.
//
// Page permissions: an interpreted program's record (header and
// instructions) is read-only from the end of selection until it is freed;
// packs and the allocations above a pack's size are read-only and
// executable from their fill on. Their areas are marked so that freeing
// them unmaps the pages with their translations, and the pages go back to
// the allocator writable. Nothing writes into them meanwhile: the
// statistics, the recursion guard and the aux record are allocations of
// their own, and the free paths only read the record.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/list.h>
#include <orvek/moduleloader.h>
#include <orvek/mutex.h>
#include <orvek/once.h>
#include <orvek/percpu.h>
#include <orvek/prandom.h>
#include <orvek/slab.h>
#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/random.h>
#include <orvek/string.h>

#include "verifier_internal.h"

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

// The record's pages become read-only; their area is marked to have its
// permissions reset when freed (module_set_memory marks it).
void bpf_prog_lock_ro(bpf_prog* fp)
{
    module_set_memory(fp, fp->pages * 4096ul, MODMEM_RO);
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
    if (!fp->jited)
        bpf_prog_lock_ro(fp);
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

namespace {

// Bytes of JIT image allocated now.
constinit atomic_t bpf_jit_current = {};

constexpr u32 BPF_PROG_PACK_SIZE = 2u << 20;
constexpr u32 BPF_PROG_CHUNK_SIZE = 64;
constexpr u32 BPF_PROG_CHUNK_COUNT = BPF_PROG_PACK_SIZE / BPF_PROG_CHUNK_SIZE;

// A 2 MiB executable region carved into 64-byte chunks.
struct bpf_prog_pack {
    list_head list;
    void* ptr;
    unsigned long bitmap[BITS_TO_LONGS(BPF_PROG_CHUNK_COUNT)];
};

DEFINE_MUTEX(pack_mutex);
LIST_HEAD(pack_list);

// Read-only, then executable, over the whole pages of a filled region; the
// area is marked to have its permissions reset when freed.
void bpf_prog_pack_lock_rox(void* ptr, u32 size)
{
    module_set_memory(ptr, size, MODMEM_RO);
    module_set_memory(ptr, size, MODMEM_X);
}

bpf_prog_pack* alloc_new_pack(bpf_jit_fill_hole_t fill)
{
    auto* pack = static_cast<bpf_prog_pack*>(kzalloc(sizeof(bpf_prog_pack), GFP_KERNEL));
    if (!pack)
        return nullptr;
    pack->ptr = bpf_jit_alloc_exec(BPF_PROG_PACK_SIZE);
    if (!pack->ptr) {
        kfree(pack);
        return nullptr;
    }
    fill(pack->ptr, BPF_PROG_PACK_SIZE);
    list_add_tail(&pack->list, &pack_list);
    bpf_prog_pack_lock_rox(pack->ptr, BPF_PROG_PACK_SIZE);
    return pack;
}

}  // namespace

bpf_binary_header* bpf_jit_binary_alloc(unsigned int proglen, u8** image_ptr, unsigned int alignment,
                                        bpf_jit_fill_hole_t bpf_fill_ill_insns)
{
    if (WARN_ON_ONCE(!alignment || (alignment & (alignment - 1)) || alignment > 8))
        return nullptr;
    u32 size = ALIGN(proglen + u32(sizeof(bpf_binary_header)) + 128, 4096u);
    if (bpf_jit_charge_modmem(size))
        return nullptr;
    auto* hdr = static_cast<bpf_binary_header*>(bpf_jit_alloc_exec(size));
    if (!hdr) {
        bpf_jit_uncharge_modmem(size);
        return nullptr;
    }
    bpf_fill_ill_insns(hdr, size);
    hdr->size = size;
    // The image starts at a random offset into the room past it, so that
    // its address is not known from the allocation's.
    u32 hole = min(size - (proglen + u32(sizeof(*hdr))), 4096u - u32(sizeof(*hdr)));
    u32 start = get_random_u32_below(hole) & ~(alignment - 1);
    *image_ptr = &hdr->image[start];
    return hdr;
}

void bpf_jit_binary_free(bpf_binary_header* hdr)
{
    u32 size = hdr->size;
    bpf_jit_free_exec(hdr);
    bpf_jit_uncharge_modmem(size);
}

void bpf_jit_free(bpf_prog* fp)
{
    // A subprogram freed between its two compilations still has the
    // JIT's state.
    if (fp->aux->jit_data)
        bpf_jit_free_data(fp);
    if (fp->jited) {
        // The header starts the page the entry is in.
        auto* hdr = reinterpret_cast<bpf_binary_header*>(reinterpret_cast<uintptr_t>(fp->bpf_func) & ~uintptr_t(4095));
        bpf_jit_binary_free(hdr);
        WARN_ON_ONCE(!list_empty(&fp->aux->ksym.lnode));
    }
    __bpf_prog_free(fp);
}

int bpf_jit_charge_modmem(u32 size)
{
    if (atomic_add_return(int(size), &bpf_jit_current) > bpf_jit_limit && !bpf_capable()) {
        atomic_sub(int(size), &bpf_jit_current);
        return -EPERM;
    }
    return 0;
}

void bpf_jit_uncharge_modmem(u32 size) { atomic_sub(int(size), &bpf_jit_current); }

void* bpf_jit_alloc_exec(unsigned long size) { return module_alloc(size); }

void bpf_jit_free_exec(void* addr) { module_memfree(addr); }

void bpf_jit_fill_hole_with_zero(void* area, unsigned int size) { memset(area, 0, size); }

void* bpf_prog_pack_alloc(u32 size, bpf_jit_fill_hole_t bpf_fill_ill_insns)
{
    mutex_guard guard(&pack_mutex);
    if (size > BPF_PROG_PACK_SIZE) {
        size = ALIGN(size, 4096u);
        void* ptr = bpf_jit_alloc_exec(size);
        if (ptr) {
            bpf_fill_ill_insns(ptr, size);
            bpf_prog_pack_lock_rox(ptr, size);
        }
        return ptr;
    }
    u32 nbits = ALIGN(size, BPF_PROG_CHUNK_SIZE) / BPF_PROG_CHUNK_SIZE;
    bpf_prog_pack* found = nullptr;
    unsigned long pos = 0;
    bpf_prog_pack* pack;
    list_for_each_entry(pack, &pack_list, list)
    {
        pos = bitmap_find_next_zero_area(pack->bitmap, BPF_PROG_CHUNK_COUNT, 0, nbits, 0);
        if (pos < BPF_PROG_CHUNK_COUNT) {
            found = pack;
            break;
        }
    }
    if (!found) {
        found = alloc_new_pack(bpf_fill_ill_insns);
        if (!found)
            return nullptr;
        pos = 0;
    }
    bitmap_set(found->bitmap, unsigned(pos), nbits);
    return static_cast<u8*>(found->ptr) + pos * BPF_PROG_CHUNK_SIZE;
}

void bpf_prog_pack_free(bpf_binary_header* hdr)
{
    u32 size = hdr->size;
    mutex_guard guard(&pack_mutex);
    if (size > BPF_PROG_PACK_SIZE) {
        bpf_jit_free_exec(hdr);
        return;
    }
    uintptr_t addr = reinterpret_cast<uintptr_t>(hdr);
    bpf_prog_pack* found = nullptr;
    bpf_prog_pack* pack;
    list_for_each_entry(pack, &pack_list, list)
    {
        uintptr_t base = reinterpret_cast<uintptr_t>(pack->ptr);
        if (addr >= base && addr < base + BPF_PROG_PACK_SIZE) {
            found = pack;
            break;
        }
    }
    if (WARN_ONCE(!found, "bpf_prog_pack bug\n"))
        return;
    u32 nbits = ALIGN(size, BPF_PROG_CHUNK_SIZE) / BPF_PROG_CHUNK_SIZE;
    u32 pos = u32((addr - reinterpret_cast<uintptr_t>(found->ptr)) / BPF_PROG_CHUNK_SIZE);
    WARN_ONCE(bpf_arch_text_invalidate(hdr, size), "bpf_prog_pack bug: missing bpf_arch_text_invalidate?\n");
    bitmap_clear(found->bitmap, pos, nbits);
    if (bitmap_empty(found->bitmap, BPF_PROG_CHUNK_COUNT)) {
        list_del(&found->list);
        bpf_jit_free_exec(found->ptr);
        kfree(found);
    }
}

int bpf_jit_charge_init()
{
    // The ceiling is the whole vmalloc window, where images live; the
    // limit starts at half of it.
    bpf_jit_limit_max = long(ioremap_bot - vmalloc_window_start());
    unsigned long half = ALIGN((unsigned long)(bpf_jit_limit_max) >> 1, 4096ul);
    bpf_jit_limit = long(min(half, (unsigned long)(LONG_MAX)));
    return 0;
}
pure_initcall(bpf_jit_charge_init);

int bpf_jit_get_func_addr(const bpf_prog* prog, const bpf_insn* insn, bool extra_pass, u64* func_addr,
                          bool* func_addr_fixed)
{
    s16 off = insn->off;
    u8* addr;
    *func_addr_fixed = insn->src_reg != BPF_PSEUDO_CALL;
    if (!*func_addr_fixed) {
        // Subprogram images exist only once every pass before the extra
        // one has run.
        if (!extra_pass)
            addr = nullptr;
        else if (prog->aux->func && off >= 0 && u32(off) < prog->aux->func_cnt)
            addr = reinterpret_cast<u8*>(prog->aux->func[off]->bpf_func);
        else
            return -EINVAL;
    } else {
        addr = reinterpret_cast<u8*>(&__bpf_call_base) + insn->imm;
    }
    *func_addr = u64(uintptr_t(addr));
    return 0;
}

namespace {

// The random helper's generator: a fast seeded sequence for programs,
// not a source of secrets. Seeded once, by the first program that uses it.
DEFINE_PER_CPU(prandom_state, bpf_user_rnd_state);

void bpf_user_rnd_seed() { prandom_seed_full_state(this_cpu_ptr(&bpf_user_rnd_state)); }

}  // namespace

void bpf_user_rnd_init_once() { DO_ONCE(bpf_user_rnd_seed); }

u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64)
{
    // A program may run in a task and, nested, in an interrupt: the state
    // is stepped with interrupts off.
    irq_save_guard irqs;
    return prandom_u32_state(this_cpu_ptr(&bpf_user_rnd_state));
}

u64 bpf_get_raw_cpu_id(u64, u64, u64, u64, u64) { return 0; }

void bpf_jit_compile(bpf_prog*) {}

bool bpf_jit_supports_subprog_tailcalls() { return false; }

bool bpf_jit_supports_kfunc_call() { return false; }

bool bpf_jit_supports_far_kfunc_call() { return false; }

int bpf_arch_text_poke(void*, int, void*, void*) { return -ENOTSUPP; }

int arch_prepare_bpf_trampoline(bpf_tramp_image*, void*, void*, const btf_func_model*, u32, bpf_trampoline*, void*)
{
    return -ENOTSUPP;
}

int arch_prepare_bpf_dispatcher(void*, void*, s64*, int) { return -ENOTSUPP; }

void* bpf_arch_text_copy(void*, void*, size_t) { return ERR_PTR<void>(-ENOTSUPP); }

int bpf_arch_text_invalidate(void*, size_t) { return -ENOTSUPP; }

}  // namespace orvek
