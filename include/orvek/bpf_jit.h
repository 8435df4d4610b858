// Running BPF programs: allocating and patching program records, the tag,
// the interpreter's entries, the runtime selection with the JIT images, the
// BPF symbols and exception tables, program arrays, constant blinding, the
// JIT's interface, trampolines with the program entry accounting, and the
// XDP dispatcher.
//
// A program record is allocated in whole pages; a patch or a removal may
// move it, so callers continue with the record they get back. JIT images
// are charged against bpf_jit_limit for callers without CAP_BPF and
// CAP_SYS_ADMIN.
#pragma once

#include <orvek/bpf.h>
#include <orvek/gfp.h>

namespace orvek {

struct bpf_attach_target_info;
struct btf_func_model;

// ---- Program records (allocation, patching, tag) ------------------------------------------------

// Opcode fields of an instruction.
constexpr u8 BPF_CLASS(u8 code) { return code & 0x07; }
constexpr u8 BPF_SIZE(u8 code) { return code & 0x18; }
constexpr u8 BPF_MODE(u8 code) { return code & 0xe0; }
constexpr u8 BPF_OP(u8 code) { return code & 0xf0; }
constexpr u8 BPF_SRC(u8 code) { return code & 0x08; }

// The scratch register of the engines, which no program names.
constexpr u8 BPF_REG_AX = MAX_BPF_REG;
constexpr int MAX_BPF_EXT_REG = MAX_BPF_REG + 1;

// Opcodes only the kernel's own rewriting produces: the tail call, the
// interpreter's subprogram call, the speculation barrier, and the
// fault-tolerant loads (LDX modes 0x20 and 0x40).
constexpr u8 BPF_TAIL_CALL = 0xf0;
constexpr u8 BPF_CALL_ARGS = 0xe0;
constexpr u8 BPF_NOSPEC = 0xc0;
constexpr u8 BPF_PROBE_MEM = 0x20;
constexpr u8 BPF_PROBE_MEMSX = 0x40;

// The exception-table entries a load takes in a compiled program: one for
// each word a fault-tolerant load reads, so two for a 64-bit one on this
// 32-bit board; none for any other instruction.
inline u32 bpf_jit_exentries_of(const bpf_insn* insn)
{
    if (BPF_CLASS(insn->code) != BPF_LDX ||
        (BPF_MODE(insn->code) != BPF_PROBE_MEM && BPF_MODE(insn->code) != BPF_PROBE_MEMSX))
        return 0;
    return BPF_SIZE(insn->code) == BPF_DW ? 2 : 1;
}

// The most slots a patched program may have before a patch probes whether
// its jumps still reach.
constexpr u32 BPF_PATCH_PROBE_LEN = 32767;
// The most tail-call patch descriptors of one program.
constexpr u32 BPF_MAX_POKE_DESCRIPTORS = 1024;

ORVEK_C_BEGIN
bpf_prog* bpf_prog_alloc_no_stats(unsigned int size, gfp_t gfp_extra_flags);
bpf_prog* bpf_prog_alloc(unsigned int size, gfp_t gfp_extra_flags);
int bpf_prog_alloc_jited_linfo(bpf_prog* prog);
void bpf_prog_jit_attempt_done(bpf_prog* prog);
void bpf_prog_fill_jited_linfo(bpf_prog* prog, const u32* insn_to_jit_off);
bpf_prog* bpf_prog_realloc(bpf_prog* fp_old, unsigned int size, gfp_t gfp_extra_flags);
// Frees a record that was never published.
void __bpf_prog_free(bpf_prog* fp);
// Schedules the release of a program and everything it owns.
void bpf_prog_free(bpf_prog* fp);
int bpf_prog_calc_tag(bpf_prog* fp);
bpf_prog* bpf_patch_insn_single(bpf_prog* prog, u32 off, const bpf_insn* patch, u32 len);
int bpf_remove_insns(bpf_prog* prog, u32 off, u32 cnt);
int bpf_jit_add_poke_descriptor(bpf_prog* prog, bpf_jit_poke_descriptor* poke);
bool bpf_opcode_in_insntable(u8 code);
void __bpf_free_used_maps(bpf_prog_aux* aux, bpf_map** used_maps, u32 len);
void __bpf_free_used_btfs(bpf_prog_aux* aux, btf_mod_pair* used_btfs, u32 len);

// A zeroed program of the type whose entry is func, with one reference held
// by the caller: for tests and in-kernel code that runs native functions as
// programs. None without memory.
bpf_prog* bpf_prog_alloc_native(u32 type, bpf_func_t func);

// ---- The interpreter ----------------------------------------------------------------------------

// The call base: helper and entry addresses in call instructions are
// relative to its address.
u64 __bpf_call_base(u64 r1, u64 r2, u64 r3, u64 r4, u64 r5);
// The placeholder program's entry of emptied program-array slots: 1.
unsigned int __bpf_prog_ret1(const void* ctx, const bpf_insn* insn);
// The interpreter's entry for a program of the stack depth (0..512 bytes).
bpf_func_t bpf_interpreter_entry(u32 stack_depth);
// Turns a BPF-to-BPF call into the interpreter's subprogram call.
void bpf_patch_call_args(bpf_insn* insn, u32 stack_depth);
ORVEK_C_END

// ---- Runtime selection, JIT images, symbols -------------------------------------------------------

// The header at the start of every per-program JIT allocation.
struct bpf_binary_header {
    u32 size;  // of the whole allocation, a multiple of 4096
    alignas(8) u8 image[];
};

using bpf_jit_fill_hole_t = void (*)(void* area, unsigned int size);

ORVEK_C_BEGIN
// The knobs of net.core.
extern int bpf_jit_enable;
extern int bpf_jit_harden;
extern int bpf_jit_kallsyms;
extern long bpf_jit_limit;
extern long bpf_jit_limit_max;

// The program record to use from now on; *err 0 or an error. A record the
// interpreter runs is read-only from here until it is freed.
bpf_prog* bpf_prog_select_runtime(bpf_prog* fp, int* err);
bool bpf_prog_map_compatible(bpf_map* map, const bpf_prog* fp);
bpf_binary_header* bpf_jit_binary_alloc(unsigned int proglen, u8** image_ptr, unsigned int alignment,
                                        bpf_jit_fill_hole_t bpf_fill_ill_insns);
void bpf_jit_binary_free(bpf_binary_header* hdr);
void bpf_jit_free(bpf_prog* fp);
void bpf_jit_prog_release_other(bpf_prog* fp, bpf_prog* fp_other);
int bpf_jit_charge_modmem(u32 size);
void bpf_jit_uncharge_modmem(u32 size);
void* bpf_jit_alloc_exec(unsigned long size);
void bpf_jit_free_exec(void* addr);
void bpf_jit_fill_hole_with_zero(void* area, unsigned int size);
// Executable memory from a pack (above 2 MiB, an allocation of its own),
// read-only and executable once filled, or null. The free reads the size
// from the header, so the caller writes it as a text copy would (through
// another mapping of the page), never through the returned address.
void* bpf_prog_pack_alloc(u32 size, bpf_jit_fill_hole_t bpf_fill_ill_insns);
void bpf_prog_pack_free(bpf_binary_header* hdr);
// Sets the JIT limit and its ceiling from the executable area at boot.
int bpf_jit_charge_init();

void bpf_prog_kallsyms_add(bpf_prog* fp);
void bpf_prog_kallsyms_del_all(bpf_prog* fp);
void bpf_ksym_add(bpf_ksym* ksym);
void bpf_ksym_del(bpf_ksym* ksym);
bpf_ksym* bpf_ksym_find(unsigned long addr);
const char* __bpf_address_lookup(unsigned long addr, unsigned long* size, unsigned long* off, char* sym);
const struct exception_table_entry* search_bpf_extables(unsigned long addr);
int bpf_get_kallsym(unsigned int symnum, unsigned long* value, char* type, char* sym);

bpf_prog_array* bpf_prog_array_alloc(u32 prog_cnt, gfp_t flags);
void bpf_prog_array_free(bpf_prog_array* progs);
int bpf_prog_array_length(const bpf_prog_array* array);
int bpf_prog_array_copy_to_user(const bpf_prog_array* array, u32* prog_ids, u32 cnt);
int bpf_prog_array_delete_safe_at(bpf_prog_array* array, int index);
int bpf_prog_array_update_at(bpf_prog_array* array, int index, bpf_prog* prog);

int bpf_jit_get_func_addr(const bpf_prog* prog, const bpf_insn* insn, bool extra_pass, u64* func_addr,
                          bool* func_addr_fixed);
void bpf_user_rnd_init_once();
u64 bpf_user_rnd_u32(u64, u64, u64, u64, u64);
u64 bpf_get_raw_cpu_id(u64, u64, u64, u64, u64);

// The JIT's optional features: the defaults of this kernel.
void bpf_jit_compile(bpf_prog* prog);
bool bpf_jit_supports_subprog_tailcalls();
bool bpf_jit_supports_kfunc_call();
bool bpf_jit_supports_far_kfunc_call();
int bpf_arch_text_poke(void* ip, int t, void* addr1, void* addr2);
// The trampoline and dispatcher code generators (none: -ENOTSUPP).
int arch_prepare_bpf_trampoline(struct bpf_tramp_image* im, void* image, void* image_end, const btf_func_model* m,
                                u32 flags, struct bpf_trampoline* tr, void* func_addr);
int arch_prepare_bpf_dispatcher(void* image, void* buf, s64* funcs, int num_funcs);
void* bpf_arch_text_copy(void* dst, void* src, size_t len);
int bpf_arch_text_invalidate(void* dst, size_t len);

// ---- Constant blinding ------------------------------------------------------------------------

// The program itself, a blinded copy, or an error pointer (the original
// left intact).
bpf_prog* bpf_jit_blind_constants(bpf_prog* prog);
// Frees a copy of a record that shares the other's aux record.
void bpf_prog_clone_free(bpf_prog* fp);

// ---- The JIT (the board's; the host runs the interpreter) ----------------------------------------------

// The program to use, jited on success; the unblinded original otherwise.
bpf_prog* bpf_int_jit_compile(bpf_prog* prog);
// Frees what the JIT keeps of a subprogram between its two compilations
// (none after the second).
void bpf_jit_free_data(bpf_prog* prog);
bool bpf_jit_needs_zext();
void bpf_jit_fill_ill_insns(void* area, unsigned int size);
ORVEK_C_END

// ---- Trampolines and entry accounting -------------------------------------------------------------

constexpr int MAX_BPF_FUNC_ARGS = 12;

// The calling convention of a target function.
struct btf_func_model {
    u8 ret_size;
    u8 ret_flags;
    u8 nr_args;
    u8 arg_size[MAX_BPF_FUNC_ARGS];
    u8 arg_flags[MAX_BPF_FUNC_ARGS];
};
constexpr u8 BTF_FMODEL_STRUCT_ARG = 0x1;
constexpr u8 BTF_FMODEL_SIGNED_ARG = 0x2;

// What the attach-target check leaves for the trampoline.
struct bpf_attach_target_info {
    btf_func_model fmodel;
    long tgt_addr;
    module* tgt_mod;
    const char* tgt_name;
    const btf_type* tgt_type;
};

// The kind of list a program joins in its trampoline.
enum bpf_tramp_prog_type : int {
    BPF_TRAMP_FENTRY = 0,
    BPF_TRAMP_FEXIT = 1,
    BPF_TRAMP_MODIFY_RETURN = 2,
    BPF_TRAMP_MAX = 3,
    BPF_TRAMP_REPLACE = 4,
};

// A program linked into a trampoline.
struct bpf_tramp_link {
    bpf_link link;
    hlist_node tramp_hlist;
    u64 cookie;
};

struct bpf_tramp_image {
    void* image;
    bpf_ksym ksym;
    atomic_t pcref;
    union {
        rcu_head rcu;
        work_struct work;
    };
};

constexpr u32 BPF_MAX_TRAMP_LINKS = 38;

struct bpf_trampoline {
    hlist_node hlist;
    u64 key;
    refcount_t refcnt;
    struct mutex mutex;  // "&tr->mutex": guards the rest
    btf_func_model model;
    u32 flags;
    void* func_addr;
    bpf_prog* extension_prog;
    hlist_head progs_hlist[BPF_TRAMP_MAX];
    int progs_cnt[BPF_TRAMP_MAX];
    bpf_tramp_image* cur_image;
};

// The run context of a program entered through a trampoline.
struct bpf_tramp_run_ctx {
    bpf_run_ctx run_ctx;
    u64 bpf_cookie;
    bpf_run_ctx* saved_run_ctx;
};

ORVEK_C_BEGIN
bpf_trampoline* bpf_trampoline_get(u64 key, bpf_attach_target_info* tgt_info);
void bpf_trampoline_put(bpf_trampoline* tr);
int bpf_trampoline_link_prog(bpf_tramp_link* link, bpf_trampoline* tr);
int bpf_trampoline_unlink_prog(bpf_tramp_link* link, bpf_trampoline* tr);
bool bpf_prog_has_trampoline(const bpf_prog* prog);
u64 __bpf_prog_enter_sleepable_recur(bpf_prog* prog, bpf_tramp_run_ctx* run_ctx);
void __bpf_prog_exit_sleepable_recur(bpf_prog* prog, u64 start, bpf_tramp_run_ctx* run_ctx);
ORVEK_C_END

// The trampoline key of a target: in the high word the target program's id,
// or without one the id of the BTF object the type comes from; the BTF id
// low.
u64 bpf_trampoline_compute_key(const bpf_prog* tgt_prog, const struct btf* btf, u32 btf_id);

// ---- The dispatcher -----------------------------------------------------------------------------

constexpr int BPF_DISPATCHER_MAX = 48;

struct bpf_dispatcher_prog {
    bpf_prog* prog;
    refcount_t users;
};

using bpf_dispatcher_fn = unsigned int (*)(const void* ctx, const bpf_insn* insnsi, bpf_func_t bpf_func);

struct bpf_dispatcher {
    struct mutex mutex;  // guards every other field's changes
    // The call target: written under mutex (WRITE_ONCE) for callers that
    // read it without; the image half it leaves is rewritten only after an
    // RCU grace period.
    bpf_dispatcher_fn func;
    bpf_dispatcher_prog progs[BPF_DISPATCHER_MAX];  // under mutex
    int num_progs;                                  // under mutex
    void* image;                                    // under mutex; set once, on the first change
    void* rw_image;                                 // under mutex; set with image
    u32 image_off;                                  // under mutex: the half of the image in use
    bpf_ksym ksym;                                  // under mutex; added with image
};

ORVEK_C_BEGIN
void bpf_dispatcher_change_prog(bpf_dispatcher* d, bpf_prog* from, bpf_prog* to);
unsigned int bpf_dispatcher_nop_func(const void* ctx, const bpf_insn* insnsi, bpf_func_t bpf_func);
// The XDP dispatcher ("bpf_dispatcher_xdp").
extern bpf_dispatcher bpf_dispatcher_xdp;
ORVEK_C_END

}  // namespace orvek
