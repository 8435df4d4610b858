// BPF objects as the rest of the kernel sees them: the attribute pointer of
// the bpf() system call, the map record with its operation table, the
// special-field record of map values, the program record with its auxiliary
// record and statistics, the helper prototype record, the per-type program
// and verifier operation records, links with their creation protocol,
// program arrays, the iterator records, and the calls of the bpf() system
// call, the object references, ids and descriptors, and the BPF file system.
//
// Ownership: maps, programs and links are reference counted. The last
// reference withdraws the object's id at once; the memory goes later, from a
// work item, after the grace period that protects programs still running.
// A map also counts user references (descriptors, pins, iterators): the last
// one runs the type's map_release_uref while programs may still hold the
// map.
//
// The JIT, the interpreter and the runtime selection are in <orvek/bpf_jit.h>;
// helper prototypes in <orvek/bpf_protos.h>; the map types' own calls in
// <orvek/bpf_map_types.h>; the verifier in <orvek/bpf_verifier.h>; BTF in
// <orvek/btf.h>; networking BPF in <orvek/filter.h>. kernel/bpf/README.md
// says which file holds which area.
#pragma once

#include <type_traits>

#include <orvek/atomic.h>
#include <orvek/atomic64.h>
#include <orvek/bpf_abi.h>
#include <orvek/compiler.h>
#include <orvek/jump_label.h>
#include <orvek/kallsyms.h>
#include <orvek/list.h>
#include <orvek/mutex_types.h>
#include <orvek/poll.h>
#include <orvek/rbtree.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/seqlock.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

// One instruction from its fields (the registers' low four bits), for the
// code that writes programs: the classic conversion and the verifier's
// rewriting passes.
constexpr bpf_insn bpf_raw_insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

// The common forms, for the same writers.
constexpr bpf_insn bpf_alu32_reg(u8 op, u8 dst, u8 src) { return bpf_raw_insn(BPF_ALU | op | BPF_X, dst, src, 0, 0); }
constexpr bpf_insn bpf_alu32_imm(u8 op, u8 dst, s32 imm) { return bpf_raw_insn(BPF_ALU | op | BPF_K, dst, 0, 0, imm); }
constexpr bpf_insn bpf_alu64_reg(u8 op, u8 dst, u8 src) { return bpf_raw_insn(BPF_ALU64 | op | BPF_X, dst, src, 0, 0); }
constexpr bpf_insn bpf_alu64_imm(u8 op, u8 dst, s32 imm)
{
    return bpf_raw_insn(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm);
}
constexpr bpf_insn bpf_mov64_reg(u8 dst, u8 src) { return bpf_alu64_reg(BPF_MOV, dst, src); }
constexpr bpf_insn bpf_mov64_imm(u8 dst, s32 imm) { return bpf_alu64_imm(BPF_MOV, dst, imm); }
constexpr bpf_insn bpf_mov32_reg(u8 dst, u8 src) { return bpf_alu32_reg(BPF_MOV, dst, src); }
constexpr bpf_insn bpf_mov32_imm(u8 dst, s32 imm) { return bpf_alu32_imm(BPF_MOV, dst, imm); }
// Loads and stores of size BPF_B, BPF_H, BPF_W or BPF_DW at src + off and
// dst + off.
constexpr bpf_insn bpf_ldx_mem(u8 size, u8 dst, u8 src, s16 off)
{
    return bpf_raw_insn(BPF_LDX | size | BPF_MEM, dst, src, off, 0);
}
constexpr bpf_insn bpf_stx_mem(u8 size, u8 dst, u8 src, s16 off)
{
    return bpf_raw_insn(BPF_STX | size | BPF_MEM, dst, src, off, 0);
}
constexpr bpf_insn bpf_jmp_imm(u8 op, u8 dst, s32 imm, s16 off)
{
    return bpf_raw_insn(BPF_JMP | op | BPF_K, dst, 0, off, imm);
}
constexpr bpf_insn bpf_jmp32_imm(u8 op, u8 dst, s32 imm, s16 off)
{
    return bpf_raw_insn(BPF_JMP32 | op | BPF_K, dst, 0, off, imm);
}
constexpr bpf_insn bpf_jmp_reg(u8 op, u8 dst, u8 src, s16 off)
{
    return bpf_raw_insn(BPF_JMP | op | BPF_X, dst, src, off, 0);
}
constexpr bpf_insn bpf_jmp_a(s16 off) { return bpf_raw_insn(BPF_JMP | BPF_JA, 0, 0, off, 0); }
constexpr bpf_insn bpf_exit_insn() { return bpf_raw_insn(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

struct bpf_iter_aux_info;
struct bpf_iter_seq_info;
struct bpf_map;
struct bpf_prog;
struct bpf_prog_aux;
struct bpf_prog_offload;
struct bpf_trampoline;
struct bpf_verifier_env;
struct bpf_verifier_ops;
struct bpf_kfunc_desc_tab;
struct bpf_kfunc_btf_tab;
struct bpf_func_state;
struct bpf_local_storage;
struct bpf_local_storage_map;
struct bpf_link;
struct btf;
struct btf_type;
struct btf_mod_pair;
struct cred;
struct file;
struct file_operations;
struct inode;
struct module;
struct net_device;
struct path;
struct poll_table_struct;
struct seq_file;
struct seq_operations;
struct sk_buff;
struct user_struct;
struct vm_area_struct;
struct xdp_buff;

// ---- The attribute pointer ---------------------------------------------------------------------

// An address of user memory or, on the kernel road (syscall programs and
// in-kernel callers), of kernel memory.
struct bpfptr {
    void* ptr;
    bool is_kernel;
};

inline bpfptr USER_BPFPTR(void* p) { return {p, false}; }
inline bpfptr KERNEL_BPFPTR(void* p) { return {p, true}; }
// The address an attribute field carries: its low 32 bits.
inline void* u64_to_bpfptr_addr(u64 v) { return reinterpret_cast<void*>(uintptr_t(u32(v))); }
inline bpfptr make_bpfptr(u64 addr, bool is_kernel) { return {u64_to_bpfptr_addr(addr), is_kernel}; }
inline bool bpfptr_is_null(bpfptr p) { return !p.ptr; }
inline void bpfptr_add(bpfptr* p, size_t val) { p->ptr = static_cast<char*>(p->ptr) + val; }

// The argument and result conversions of helper bodies.
namespace bpf_helper_args {

// Pointers travel in the low word of a 64-bit argument.
template <typename T = void>
inline T* arg_ptr(u64 v)
{
    return reinterpret_cast<T*>(uintptr_t(u32(v)));
}

// A negative error number as the 64-bit result.
inline u64 err_ret(long err) { return u64(s64(err)); }

}  // namespace bpf_helper_args

ORVEK_C_BEGIN
// Copies from user memory or (fault-tolerant) from kernel memory: 0 or
// -EFAULT.
int copy_from_bpfptr_offset(void* dst, bpfptr src, size_t offset, size_t size);
int copy_to_bpfptr_offset(bpfptr dst, size_t offset, const void* src, size_t size);
// A string of at most count bytes with its zero: its length, or -EFAULT or
// (no zero within count) count.
long strncpy_from_bpfptr(char* dst, bpfptr src, size_t count);
// A kvmalloc'ed copy of len bytes: the copy or an error pointer.
void* kvmemdup_bpfptr(bpfptr src, size_t len);
ORVEK_C_END
inline int copy_from_bpfptr(void* dst, bpfptr src, size_t size) { return copy_from_bpfptr_offset(dst, src, 0, size); }

// ---- Special fields of map values ------------------------------------------------------------------

// Field kinds, one bit each.
enum btf_field_type : u32 {
    BPF_SPIN_LOCK = 0x1,
    BPF_TIMER = 0x2,
    BPF_KPTR_UNREF = 0x4,
    BPF_KPTR_REF = 0x8,
    BPF_KPTR = BPF_KPTR_UNREF | BPF_KPTR_REF,
    BPF_LIST_HEAD = 0x10,
    BPF_LIST_NODE = 0x20,
    BPF_RB_ROOT = 0x40,
    BPF_RB_NODE = 0x80,
    BPF_GRAPH_ROOT = BPF_LIST_HEAD | BPF_RB_ROOT,
    BPF_GRAPH_NODE = BPF_LIST_NODE | BPF_RB_NODE,
    BPF_REFCOUNT = 0x100,
};

using btf_dtor_kfunc_t = void (*)(void* object);
struct btf_record;

struct btf_field_kptr {
    struct btf* btf;          // holds the pointee type; referenced by the record
    struct module* module;    // owner of that BTF, or none
    btf_dtor_kfunc_t dtor;  // destructor of a referenced kptr's object
    u32 btf_id;        // pointee struct type id
};

struct btf_field_graph_root {
    struct btf* btf;          // where the value type lives (not referenced)
    u32 value_btf_id;  // struct the list or tree holds
    u32 node_offset;   // node member inside that struct
    btf_record* value_rec;
};

struct btf_field {
    u32 offset;
    u32 size;
    btf_field_type type;
    union {
        btf_field_kptr kptr;
        btf_field_graph_root graph_root;
    };
};

// The special fields of one value type, sorted by offset. A map without
// special fields has none; an error pointer counts as none.
struct btf_record {
    u32 cnt;
    u32 field_mask;
    s32 spin_lock_off;  // -EINVAL when there is none
    s32 timer_off;
    s32 refcount_off;
    btf_field fields[];
};

// True for none and for an error value.
inline bool btf_record_empty(const btf_record* rec) { return !rec || uintptr_t(rec) >= uintptr_t(-4095); }
inline bool btf_record_has_field(const btf_record* rec, u32 kinds)
{
    return !btf_record_empty(rec) && (rec->field_mask & kinds);
}

// ---- Maps -----------------------------------------------------------------------------------------

struct bpf_map_ops {
    int (*map_alloc_check)(union bpf_attr* attr);
    bpf_map* (*map_alloc)(union bpf_attr* attr);
    void (*map_release)(bpf_map* map, file* map_file);
    void (*map_free)(bpf_map* map);
    int (*map_get_next_key)(bpf_map* map, void* key, void* next_key);
    void (*map_release_uref)(bpf_map* map);
    void* (*map_lookup_elem_sys_only)(bpf_map* map, void* key);
    int (*map_lookup_batch)(bpf_map* map, const union bpf_attr* attr, union bpf_attr* uattr);
    int (*map_lookup_and_delete_elem)(bpf_map* map, void* key, void* value, u64 flags);
    int (*map_lookup_and_delete_batch)(bpf_map* map, const union bpf_attr* attr, union bpf_attr* uattr);
    int (*map_update_batch)(bpf_map* map, file* map_file, const union bpf_attr* attr, union bpf_attr* uattr);
    int (*map_delete_batch)(bpf_map* map, const union bpf_attr* attr, union bpf_attr* uattr);
    void* (*map_lookup_elem)(bpf_map* map, void* key);
    long (*map_update_elem)(bpf_map* map, void* key, void* value, u64 flags);
    long (*map_delete_elem)(bpf_map* map, void* key);
    long (*map_push_elem)(bpf_map* map, void* value, u64 flags);
    long (*map_pop_elem)(bpf_map* map, void* value);
    long (*map_peek_elem)(bpf_map* map, void* value);
    void* (*map_lookup_percpu_elem)(bpf_map* map, void* key, u32 cpu);
    void* (*map_fd_get_ptr)(bpf_map* map, file* map_file, int fd);
    void (*map_fd_put_ptr)(bpf_map* map, void* ptr, bool need_defer);
    int (*map_gen_lookup)(bpf_map* map, bpf_insn* insn_buf);
    u32 (*map_fd_sys_lookup_elem)(void* ptr);
    void (*map_seq_show_elem)(bpf_map* map, void* key, seq_file* m);
    int (*map_check_btf)(const bpf_map* map, const struct btf* btf, const btf_type* key_type,
                         const btf_type* value_type);
    int (*map_poke_track)(bpf_map* map, bpf_prog_aux* aux);
    void (*map_poke_untrack)(bpf_map* map, bpf_prog_aux* aux);
    void (*map_poke_run)(bpf_map* map, u32 key, bpf_prog* old_prog, bpf_prog* new_prog);
    int (*map_direct_value_addr)(const bpf_map* map, u64* imm, u32 off);
    int (*map_direct_value_meta)(const bpf_map* map, u64 imm, u32* off);
    int (*map_mmap)(bpf_map* map, vm_area_struct* vma);
    __poll_t (*map_poll)(bpf_map* map, file* filp, poll_table_struct* pts);
    int (*map_local_storage_charge)(struct bpf_local_storage_map* smap, void* owner, u32 size);
    void (*map_local_storage_uncharge)(struct bpf_local_storage_map* smap, void* owner, u32 size);
    bpf_local_storage** (*map_owner_storage_ptr)(void* owner);
    long (*map_redirect)(bpf_map* map, u64 key, u64 flags);
    bool (*map_meta_equal)(const bpf_map* meta0, const bpf_map* meta1);
    int (*map_set_for_each_callback_args)(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee);
    long (*map_for_each_callback)(bpf_map* map, void* callback_fn, void* callback_ctx, u64 flags);
    u64 (*map_mem_usage)(const bpf_map* map);
    u32* map_btf_id;
    const bpf_iter_seq_info* iter_seq_info;
};

// The properties of the first program checked against a program-holding
// map (program array, device map, CPU map).
struct bpf_map_owner {
    u32 type;
    bool jited;
    bool xdp_has_frags;
    const btf_type* attach_func_proto;
    u32 expected_attach_type;
};

// The common map record every map type embeds first.
struct bpf_map {
    // Read on every access.
    const bpf_map_ops* ops;
    bpf_map* inner_map_meta;
    u32 map_type;
    u32 key_size;
    u32 value_size;
    u32 max_entries;
    u64 map_extra;
    u32 map_flags;  // without BPF_F_RDONLY and BPF_F_WRONLY
    u32 id;         // 0 while unpublished and after withdrawal
    btf_record* record;
    s32 numa_node;
    u32 btf_key_type_id;
    u32 btf_value_type_id;
    u32 btf_kernel_value_type_id;
    struct btf* btf;
    char name[BPF_OBJ_NAME_LEN];
    // The counts start a new cache line.
    alignas(32) atomic64_t refcnt;
    atomic64_t usercnt;
    union {
        work_struct free_work;
        rcu_head rcu;
    };
    struct mutex freeze_mutex;  // orders freezing against writable mappings
    atomic64_t writecnt;
    bpf_map_owner* owner;
    bool bypass_spec_v1;
    bool frozen;  // set once, never cleared
    bool free_after_mult_rcu_gp;
    bool free_after_rcu_gp;
    atomic64_t sleepable_refcnt;
    s64* elem_count;
    u64 cookie;
};

ORVEK_C_BEGIN
// The file operations that mark a map descriptor ("bpf-map").
extern const file_operations bpf_map_file_ops;

void bpf_map_inc(bpf_map* map);
void bpf_map_inc_with_uref(bpf_map* map);
// The map with a new reference (and a user reference with uref) unless its
// count is 0: then -ENOENT as an error pointer.
bpf_map* __bpf_map_inc_not_zero(bpf_map* map, bool uref);
// The same inside the map id lock.
bpf_map* bpf_map_inc_not_zero(bpf_map* map);
// Drops a reference; the last withdraws the id and frees the map later.
void bpf_map_put(bpf_map* map);
// Drops a user reference, then a reference.
void bpf_map_put_with_uref(bpf_map* map);
// The map behind an open file, no reference taken: -EBADF for none,
// -EINVAL (the file dropped) for a file of another kind.
bpf_map* __bpf_map_get(file* f);
bpf_map* bpf_map_get(u32 ufd);
bpf_map* bpf_map_get_with_uref(u32 ufd);
// A new "bpf-map" descriptor taking over the caller's reference.
int bpf_map_new_fd(bpf_map* map, int flags);
// The open mode of BPF_F_RDONLY / BPF_F_WRONLY: -EINVAL for both.
int bpf_get_file_flag(int flags);
void bpf_map_write_active_inc(bpf_map* map);
void bpf_map_write_active_dec(bpf_map* map);
bool bpf_map_write_active(const bpf_map* map);
// The descriptor's open mode for system-call access: without
// FMODE_CAN_WRITE while the map is frozen.
unsigned map_get_sys_perms(const bpf_map* map, const file* f);
// The operations of a map type number, or none.
const bpf_map_ops* bpf_map_type_ops(u32 type);
void bpf_map_free_id(bpf_map* map);
void bpf_map_init_from_attr(bpf_map* map, union bpf_attr* attr);
// Zeroed memory for map types: slab up to 32 KiB, else vmalloc; none for
// sizes of 4 GiB and more. The mappable form is page-aligned vmalloc.
void* bpf_map_area_alloc(u64 size, int numa_node);
void* bpf_map_area_mmapable_alloc(u64 size, int numa_node);
void bpf_map_area_free(void* area);
// The size of one value as user space sees it.
u32 bpf_map_value_size(const bpf_map* map);
// Copies an object name (letters, digits, "_", "."): its length or -EINVAL.
int bpf_obj_name_cpy(char* dst, const char* src, unsigned size);
// map_check_btf of types that take no BTF: -ENOTSUPP.
int map_check_no_btf(const bpf_map* map, const struct btf* btf, const btf_type* key_type, const btf_type* value_type);

// Special-field helpers; a record that is none or an error has no fields.
btf_field* btf_record_find(const btf_record* rec, u32 offset, u32 field_mask);
void btf_record_free(btf_record* rec);
btf_record* btf_record_dup(const btf_record* rec);
bool btf_record_equal(const btf_record* rec_a, const btf_record* rec_b);
void bpf_map_free_record(bpf_map* map);
void bpf_obj_free_timer(const btf_record* rec, void* obj);
void bpf_obj_free_fields(const btf_record* rec, void* obj);
int btf_field_cmp(const void* a, const void* b);

// Element commands' common routines.
int bpf_map_copy_value(bpf_map* map, void* key, void* value, u64 flags);
int bpf_map_update_value(bpf_map* map, file* map_file, void* key, void* value, u64 flags);
// Batches for map types that walk with map_get_next_key.
int generic_map_lookup_batch(bpf_map* map, const union bpf_attr* attr, union bpf_attr* uattr);
int generic_map_update_batch(bpf_map* map, file* map_file, const union bpf_attr* attr, union bpf_attr* uattr);
int generic_map_delete_batch(bpf_map* map, const union bpf_attr* attr, union bpf_attr* uattr);
ORVEK_C_END

// ---- Helper prototypes ------------------------------------------------------------------------------

// Argument kinds (low 8 bits) of a helper prototype.
constexpr u32 ARGK_NONE = 0;
constexpr u32 ARGK_MAP = 1;
constexpr u32 ARGK_MAP_KEY = 2;
constexpr u32 ARGK_MAP_VALUE = 3;
constexpr u32 ARGK_MEM = 4;
constexpr u32 ARGK_MEM_SIZE = 5;
constexpr u32 ARGK_MEM_SIZE_OR_ZERO = 6;
constexpr u32 ARGK_CTX = 7;
constexpr u32 ARGK_ANY = 8;
constexpr u32 ARGK_SCALAR = 9;
constexpr u32 ARGK_SPIN_LOCK = 10;
constexpr u32 ARGK_SOCK_COMMON = 11;
constexpr u32 ARGK_SOCKET = 12;
constexpr u32 ARGK_BTF_OBJ = 13;
constexpr u32 ARGK_RINGBUF_MEM = 14;
constexpr u32 ARGK_ALLOC_SIZE_OR_ZERO = 15;
constexpr u32 ARGK_BTF_SOCK_COMMON = 16;
constexpr u32 ARGK_PERCPU_OBJ = 17;
constexpr u32 ARGK_CALLBACK = 18;
constexpr u32 ARGK_STACK = 19;
constexpr u32 ARGK_CONST_STR = 20;
constexpr u32 ARGK_TIMER = 21;
constexpr u32 ARGK_KPTR = 22;
constexpr u32 ARGK_DYNPTR = 23;
constexpr u32 ARGK_COUNT = 24;

// Return kinds (low 8 bits).
constexpr u32 RETK_INTEGER = 0;
constexpr u32 RETK_VOID = 1;
constexpr u32 RETK_MAP_VALUE = 2;
constexpr u32 RETK_SOCKET = 3;
constexpr u32 RETK_TCP_SOCK = 4;
constexpr u32 RETK_SOCK_COMMON = 5;
constexpr u32 RETK_MEM = 6;
constexpr u32 RETK_MEM_OR_BTF_OBJ = 7;
constexpr u32 RETK_BTF_OBJ = 8;

// Modifier bits above the base kind.
constexpr u32 KIND_MAYBE_NULL = 0x100;
constexpr u32 KIND_RDONLY = 0x200;
constexpr u32 KIND_RINGBUF = 0x400;
constexpr u32 KIND_RELEASE = 0x2000;
constexpr u32 KIND_UNINIT = 0x8000;
constexpr u32 KIND_DYNPTR_LOCAL = 0x10000;
constexpr u32 KIND_DYNPTR_RINGBUF = 0x20000;
constexpr u32 KIND_FIXED_SIZE = 0x40000;
constexpr u32 KIND_ALIGNED = 0x2000000;
constexpr u32 KIND_WRITE = 0x4000000;

// The sentinel of a type word whose BTF type the checker takes from the
// argument's map field or object: never dereferenced.
inline u32* const BPF_PTR_POISON = reinterpret_cast<u32*>(0xeb9f);

// Helpers take five 64-bit arguments and return a 64-bit value; pointers and
// 32-bit values travel in the low word.
using bpf_helper_fn = u64 (*)(u64, u64, u64, u64, u64);

// One read-only record per helper.
struct bpf_func_proto {
    bpf_helper_fn func;
    bool pkt_access;
    bool might_sleep;
    u32 ret_type;
    u32 arg_type[5];
    union {
        u32* arg_btf_id[5];
        size_t arg_size[5];
    };
    u32* ret_btf_id;
    bool (*allowed)(const bpf_prog* prog);
};

// ---- Programs -----------------------------------------------------------------------------------

// Run statistics of one processor.
struct alignas(16) bpf_prog_stats {
    u64 run_cnt;
    u64 run_time_ns;
    u64 recursion_misses;
    seqcount_t syncp;
};

// A symbol of BPF code in the kernel's symbol listing.
struct bpf_ksym {
    unsigned long start;
    unsigned long end;  // exclusive
    char name[KSYM_NAME_LEN];
    list_head lnode;
    rb_node tnode[2];  // the two copies of the latched tree
    bool prog;
};

// A tail-call patch descriptor (32 bytes).
struct bpf_jit_poke_descriptor {
    void* tailcall_target;
    void* tailcall_bypass;
    void* bypass_addr;
    void* aux;
    bpf_map* map;
    u32 key;
    bool tailcall_target_stable;
    u8 adj_off;
    u16 reason;  // 0: tail call
    u32 insn_idx;
};
constexpr u16 BPF_POKE_REASON_TAIL_CALL = 0;

// A context argument an attach target gives a fixed register type and BTF
// id.
struct bpf_ctx_arg_aux {
    u32 offset;
    u32 reg_type;
    u32 btf_id;
};

// Per-function extras of function information.
struct bpf_func_info_aux {
    u16 linkage;
    bool unreliable;
};

struct bpf_prog_aux {
    atomic64_t refcnt;
    u32 used_map_cnt;
    u32 used_btf_cnt;
    u32 max_ctx_offset;
    u32 max_pkt_offset;
    u32 max_tp_access;
    u32 stack_depth;
    u32 id;
    u32 func_cnt;
    u32 func_idx;
    u32 attach_btf_id;
    u32 ctx_arg_info_size;
    u32 max_rdonly_access;
    u32 max_rdwr_access;
    struct btf* attach_btf;
    const bpf_ctx_arg_aux* ctx_arg_info;
    struct mutex dst_mutex;  // guards dst_prog and dst_trampoline
    bpf_prog* dst_prog;
    bpf_trampoline* dst_trampoline;
    u32 saved_dst_prog_type;
    u32 saved_dst_attach_type;
    bool verifier_zext;
    bool dev_bound;
    bool offload_requested;
    bool attach_btf_trace;
    bool func_proto_unreliable;
    bool sleepable;
    bool tail_call_reachable;
    bool xdp_has_frags;
    bool changes_pkt_data;
    const btf_type* attach_func_proto;
    const char* attach_func_name;
    bpf_prog** func;
    void* jit_data;
    bpf_jit_poke_descriptor* poke_tab;
    bpf_kfunc_desc_tab* kfunc_tab;
    bpf_kfunc_btf_tab* kfunc_btf_tab;
    u32 size_poke_tab;
    bpf_ksym ksym;
    const struct bpf_prog_ops* ops;
    bpf_map** used_maps;
    struct mutex used_maps_mutex;  // guards used_maps and used_map_cnt
    btf_mod_pair* used_btfs;
    bpf_prog* prog;
    user_struct* user;
    u64 load_time;  // boot-time clock, ns
    u32 verified_insns;
    int cgroup_atype;
    bpf_map* cgroup_storage[2];
    char name[BPF_OBJ_NAME_LEN];
    bpf_prog_offload* offload;
    struct btf* btf;
    bpf_func_info* func_info;
    bpf_func_info_aux* func_info_aux;
    bpf_line_info* linfo;
    void** jited_linfo;
    u32 func_info_cnt;
    u32 nr_linfo;
    u32 linfo_idx;
    module* mod;
    u32 num_exentries;
    struct exception_table_entry* extable;
    union {
        work_struct work;
        rcu_head rcu;
    };
};

// The entry point: the context and the first instruction; the verdict.
using bpf_func_t = unsigned (*)(const void* ctx, const bpf_insn* insn);

// The saved classic program of a converted filter.
struct sock_fprog_kern {
    u16 len;
    bpf_classic_insn* filter;
};

struct bpf_prog {
    u16 pages;
    u16 jited : 1;
    u16 jit_requested : 1;
    u16 gpl_compatible : 1;
    u16 cb_access : 1;
    u16 dst_needed : 1;
    u16 blinding_requested : 1;
    u16 blinded : 1;
    u16 is_func : 1;
    u16 kprobe_override : 1;
    u16 has_callchain_buf : 1;
    u16 enforce_expected_attach_type : 1;
    u16 call_get_stack : 1;
    u16 call_get_func_ip : 1;
    u16 tstamp_type_access : 1;
    u32 type;
    u32 expected_attach_type;
    u32 len;
    u32 jited_len;
    u8 tag[BPF_TAG_SIZE];
    bpf_prog_stats* stats;
    int* active;
    bpf_func_t bpf_func;
    bpf_prog_aux* aux;
    sock_fprog_kern* orig_prog;
    // The instructions, len slots, directly after the header.
    union {
        bpf_insn insnsi[0];
        bpf_insn insns[0];
    };
};

// The size of a program record of n instructions.
constexpr size_t bpf_prog_size(u32 n) { return sizeof(bpf_prog) + size_t(n) * sizeof(bpf_insn); }

// The per-type program operations: the test run.
struct bpf_prog_ops {
    int (*test_run)(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr);
};

ORVEK_C_BEGIN
// The file operations that mark a program descriptor ("bpf-prog").
extern const file_operations bpf_prog_file_ops;
// The run-time statistics switch: statistics are gathered while on.
extern static_key bpf_stats_enabled_key;

void bpf_prog_add(bpf_prog* prog, int i);
void bpf_prog_sub(bpf_prog* prog, int i);
void bpf_prog_inc(bpf_prog* prog);
bpf_prog* bpf_prog_inc_not_zero(bpf_prog* prog);
// Drops a reference; the last one frees the program after a grace period.
void bpf_prog_put(bpf_prog* prog);
// The program behind a descriptor with a new reference: -EBADF, -EINVAL.
bpf_prog* bpf_prog_get(u32 ufd);
bpf_prog* bpf_prog_get_type_dev(u32 ufd, u32 type, bool attach_drv);
bool bpf_prog_get_ok(bpf_prog* prog, const u32* attach_type, bool attach_drv);
// A new "bpf-prog" descriptor taking over the caller's reference.
int bpf_prog_new_fd(bpf_prog* prog);
void bpf_prog_get_stats(const bpf_prog* prog, bpf_prog_stats* stats);
void bpf_prog_inc_misses_counter(bpf_prog* prog);
// The program with a new reference: -ENOENT for id 0, an unused id or a
// dying program.
bpf_prog* bpf_prog_by_id(u32 id);
// The program pinned at a kernel path, with a new reference: the caller
// must be allowed to read the file; -EINVAL for a map or link file or a
// program of another type (or bound to a device), -EACCES for other files.
bpf_prog* bpf_prog_get_type_path(const char* name, u32 type);
// Whether the program's type matches the attach type's.
int bpf_prog_attach_check_attach_type(const bpf_prog* prog, u32 attach_type);
ORVEK_C_END

inline bool bpf_prog_is_dev_bound(const bpf_prog_aux* aux) { return aux->dev_bound; }
inline bool bpf_prog_is_offloaded(const bpf_prog_aux* aux) { return aux->offload_requested; }

// Runs prog on ctx; adds the run to the program's statistics while they
// are on.
u32 bpf_prog_run(const bpf_prog* prog, const void* ctx);
inline u32 bpf_prog_run_xdp(const bpf_prog* prog, xdp_buff* xdp) { return bpf_prog_run(prog, xdp); }

// ---- Links ----------------------------------------------------------------------------------------

struct bpf_link_ops;

// The common link record every link kind embeds first.
struct bpf_link {
    atomic64_t refcnt;
    u32 id;  // 0 until settled
    u32 type;
    const bpf_link_ops* ops;
    bpf_prog* prog;
    union {
        rcu_head rcu;
        work_struct work;
    };
};

struct bpf_link_ops {
    void (*release)(bpf_link* link);
    void (*dealloc)(bpf_link* link);
    void (*dealloc_deferred)(bpf_link* link);
    int (*detach)(bpf_link* link);
    int (*update_prog)(bpf_link* link, bpf_prog* new_prog, bpf_prog* old_prog);
    void (*show_fdinfo)(const bpf_link* link, seq_file* seq);
    int (*fill_link_info)(const bpf_link* link, bpf_link_info* info);
    int (*update_map)(bpf_link* link, bpf_map* new_map, bpf_map* old_map);
};

// A link being given a descriptor: what priming reserved for it.
struct bpf_link_primer {
    bpf_link* link;
    struct file* file;
    int fd;
    u32 id;
};

ORVEK_C_BEGIN
// The file operations that mark a link descriptor.
extern const file_operations bpf_link_file_ops;

void bpf_link_init(bpf_link* link, u32 type, const bpf_link_ops* ops, bpf_prog* prog);
// Reserves a descriptor, an id and a "bpf_link" file: 0 or an error.
int bpf_link_prime(bpf_link* link, bpf_link_primer* primer);
// Publishes the id and installs the descriptor; returns it.
int bpf_link_settle(bpf_link_primer* primer);
// Abandons a primed link whose attachment failed: the program stays with
// the caller, the file's release frees the link.
void bpf_link_cleanup(bpf_link_primer* primer);
void bpf_link_inc(bpf_link* link);
bpf_link* bpf_link_inc_not_zero(bpf_link* link);
// Drops a reference; the last frees the link from a work item.
void bpf_link_put(bpf_link* link);
// The same, freeing the link in the caller's context.
void bpf_link_put_direct(bpf_link* link);
bpf_link* bpf_link_get_from_fd(u32 ufd);
bpf_link* bpf_link_by_id(u32 id);
// A new "bpf-link" descriptor for an existing link.
int bpf_link_new_fd(bpf_link* link);
int bpf_tracing_prog_attach(bpf_prog* prog, int tgt_prog_fd, u32 btf_id, u64 bpf_cookie);
int bpf_raw_tp_link_attach(bpf_prog* prog, const char* user_tp_name);
ORVEK_C_END

// ---- Ids and information --------------------------------------------------------------------------

ORVEK_C_BEGIN
// The object with the smallest id not below *id, with a new reference, or
// none; *id becomes its id.
bpf_map* bpf_map_get_curr_or_next(u32* id);
bpf_prog* bpf_prog_get_curr_or_next(u32* id);
bpf_link* bpf_link_get_curr_or_next(u32* id);
ORVEK_C_END

// ---- Program arrays ---------------------------------------------------------------------------------

struct bpf_prog_array_item {
    bpf_prog* prog;
    u64 bpf_cookie;
};

// A list of programs ending with an item whose program is none.
struct bpf_prog_array {
    rcu_head rcu;
    bpf_prog_array_item items[];
};

// ---- Run contexts ------------------------------------------------------------------------------------

// The head of every run context a task installs while it runs a program;
// the record around it is the runner's own.
struct bpf_run_ctx {};

// A run through a program array: the item being run and the value the
// run gives back.
struct bpf_prog_array_run_ctx {
    bpf_run_ctx run_ctx;
    const bpf_prog_array_item* prog_item;
    int retval;
};

ORVEK_C_BEGIN
// Installs a run context as the current task's and returns the one before,
// which bpf_reset_run_ctx puts back.
bpf_run_ctx* bpf_set_run_ctx(bpf_run_ctx* new_ctx);
void bpf_reset_run_ctx(bpf_run_ctx* old_ctx);
// Whether the current task is running a BPF program.
bool has_current_bpf_ctx();
ORVEK_C_END

// ---- Iterators ---------------------------------------------------------------------------------------

// One argument of an iterator program's context: 8 bytes holding the
// argument's value, as the program reads it with one 64-bit load. A pointer
// or a 32-bit value is thus the slot's low word on either byte order; a
// signed value is sign-extended. Every `bpf_iter__*` context is a row of
// these, so its target's argument offsets are offsetof of the slots.
template <typename T>
struct bpf_ctx_slot {
    u64 slot = 0;

    constexpr bpf_ctx_slot() = default;
    // A context is filled as a row of values: `ctx = {&meta, sk, uid}`.
    constexpr bpf_ctx_slot(T v) { set(v); }
    constexpr void set(T v)
    {
        if constexpr (std::is_pointer_v<T>)
            slot = u64(uintptr_t(v));
        else
            slot = u64(v);
    }
    constexpr T get() const
    {
        if constexpr (std::is_pointer_v<T>)
            return reinterpret_cast<T>(uintptr_t(slot));
        else
            return T(slot);
    }
};
static_assert(sizeof(bpf_ctx_slot<void*>) == 8 && alignof(bpf_ctx_slot<void*>) == 8);

// What every iterator program gets first.
// A program reads each field as 64 bits: the file's pointer is held
// zero-extended in its slot, as a context's pointers are (a pointer in a
// union with a u64 would be the high word here).
struct bpf_iter_meta {
    bpf_ctx_slot<seq_file*> seq;
    u64 session_id;
    u64 seq_num;
};

// The target arguments of an iterator link.
enum bpf_iter_task_type : u32 {
    BPF_TASK_ITER_ALL = 0,
    BPF_TASK_ITER_TID = 1,
    BPF_TASK_ITER_TGID = 2,
};
struct bpf_iter_aux_info {
    bpf_map* map;
    struct {
        void* start;
        u32 order;
    } cgroup;
    struct {
        bpf_iter_task_type type;
        u32 pid;
    } task;
};

// The sequence side of a target.
struct bpf_iter_seq_info {
    const seq_operations* seq_ops;
    int (*init_seq_private)(void* priv_data, bpf_iter_aux_info* aux);
    void (*fini_seq_private)(void* priv_data);
    u32 seq_priv_size;
};

constexpr u32 BPF_ITER_CTX_ARG_MAX = 2;
constexpr u32 BPF_ITER_RESCHED = 0x1;

// A registered target.
struct bpf_iter_reg {
    const char* target;
    int (*attach_target)(bpf_prog* prog, union bpf_iter_link_info* linfo, bpf_iter_aux_info* aux);
    void (*detach_target)(bpf_iter_aux_info* aux);
    void (*show_fdinfo)(const bpf_iter_aux_info* aux, seq_file* seq);
    int (*fill_link_info)(const bpf_iter_aux_info* aux, bpf_link_info* info);
    const bpf_func_proto* (*get_func_proto)(u32 func_id, const bpf_prog* prog);
    u32 ctx_arg_info_size;
    u32 feature;
    bpf_ctx_arg_aux ctx_arg_info[BPF_ITER_CTX_ARG_MAX];
    const bpf_iter_seq_info* seq_info;
};

ORVEK_C_BEGIN
int bpf_iter_reg_target(const bpf_iter_reg* reg_info);
void bpf_iter_unreg_target(const bpf_iter_reg* reg_info);
bool bpf_iter_prog_supported(bpf_prog* prog);
int bpf_iter_link_attach(const union bpf_attr* attr, bpfptr uattr, bpf_prog* prog);
bool bpf_link_is_iter(bpf_link* link);
// A new "bpf_iter" file on an iterator link: its descriptor or -EINVAL.
int bpf_iter_new_fd(bpf_link* link);
// The program of the iterator file meta->seq belongs to, with the meta's
// session and sequence number filled; none for another sequence file, or
// in the stop step once the walk's end call has run.
bpf_prog* bpf_iter_get_info(bpf_iter_meta* meta, bool in_stop);
// Runs the iterator program: 0 or -EAGAIN.
int bpf_iter_run_prog(bpf_prog* prog, void* ctx);
// Binds the map linfo names to an iterator link: aux->map with a user
// reference. limits gives, for a map of a type the target takes, how many
// bytes of a key and of a value its program may read (key) and write
// (value), and false for any other type (-EINVAL); a program that goes past
// them is refused with -EACCES.
int bpf_iter_take_map(const bpf_prog* prog, union bpf_iter_link_info* linfo, bpf_iter_aux_info* aux,
                      bool (*limits)(const bpf_map* map, u32* key_size, u32* value_size));
// The map-iterator descriptions the map-element targets share.
int bpf_iter_attach_map(bpf_prog* prog, union bpf_iter_link_info* linfo, bpf_iter_aux_info* aux);
void bpf_iter_detach_map(bpf_iter_aux_info* aux);
void bpf_iter_map_show_fdinfo(const bpf_iter_aux_info* aux, seq_file* seq);
int bpf_iter_map_fill_link_info(const bpf_iter_aux_info* aux, bpf_link_info* info);
// The sum of a map's per-CPU element counters; 0 without them.
s64 bpf_map_sum_elem_count(const bpf_map* map);
// The open operation of an iterator link pinned in the BPF file system.
extern const file_operations bpf_iter_fops;

// The open-coded number iterator (the 16-byte bpf_iter_num record on the
// program's stack).
// Values start .. end - 1: 0, or -EINVAL (start > end) or -E2BIG (more
// than 2^23 values), which leave an empty iterator.
int bpf_iter_num_new(bpf_iter_num* it, int start, int end);
// The next value, or null (and the iterator emptied) past the last.
int* bpf_iter_num_next(bpf_iter_num* it);
void bpf_iter_num_destroy(bpf_iter_num* it);
ORVEK_C_END

// ---- The BPF file system --------------------------------------------------------------------------

// A preload provider (a module) hands each new BPF file system up to
// BPF_PRELOAD_LINKS iterator links, each pinned in the root as a read-only
// file of that name; the first entry without a link ends the list. The
// file takes its own link reference.
constexpr unsigned BPF_PRELOAD_LINKS = 2;

struct bpf_preload_info {
    char link_name[16];
    bpf_link* link;
};

struct bpf_preload_ops {
    int (*preload)(bpf_preload_info* obj);  // fills the entries: 0 or an error
    struct module* owner;
};

ORVEK_C_BEGIN
// The registered provider, or none; the module "bpf_preload" is asked for
// at mount when none is registered.
extern const bpf_preload_ops* bpf_preload_provider;
ORVEK_C_END

// ---- The bpf() system call and its commands -------------------------------------------------------

struct pt_regs;
struct ctl_table;

ORVEK_C_BEGIN
long sys_bpf(pt_regs* regs);
int __sys_bpf(int cmd, bpfptr uattr, unsigned int size);
// -E2BIG above 4096 bytes or for a non-zero byte past expected_size,
// -EFAULT on a fault, else 0.
int bpf_check_uarg_tail_zero(bpfptr uaddr, size_t expected_size, size_t actual_size);
// The sysctl kernel.unprivileged_bpf_disabled: 0, 1 (final) or 2.
extern int sysctl_unprivileged_bpf_disabled;
// Its handler: writes need CAP_SYS_ADMIN, and once 1 it stays 1.
int bpf_unpriv_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// The sysctl kernel.bpf_stats_enabled (0 or 1) and its handler: a change
// turns the statistics switch on or off by one count, like a "bpf-stats"
// descriptor of BPF_ENABLE_STATS does while open.
extern int sysctl_bpf_stats_enabled;
int bpf_stats_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
// True when the caller holds CAP_BPF or, failing that, CAP_SYS_ADMIN.
bool bpf_capable();

// Its handlers: each gets the dispatcher's copy of the record, with the
// tail rule and the checks the dispatcher makes before the handler done.
int map_create(union bpf_attr* attr);
int map_lookup_elem(union bpf_attr* attr);
int map_update_elem(union bpf_attr* attr, bpfptr uattr);
int map_delete_elem(union bpf_attr* attr, bpfptr uattr);
int map_get_next_key(union bpf_attr* attr);
int map_lookup_and_delete_elem(union bpf_attr* attr);
int map_freeze(const union bpf_attr* attr);
int bpf_prog_get_fd_by_id(const union bpf_attr* attr);
int bpf_map_get_fd_by_id(const union bpf_attr* attr);
int bpf_link_get_fd_by_id(const union bpf_attr* attr);
int bpf_task_fd_query(const union bpf_attr* attr, union bpf_attr* uattr);
int link_update(union bpf_attr* attr);
int link_detach(union bpf_attr* attr);
int bpf_enable_stats(union bpf_attr* attr);
int bpf_prog_bind_map(union bpf_attr* attr);
int bpf_map_do_batch(const union bpf_attr* attr, union bpf_attr* uattr, int cmd);
int bpf_prog_load(union bpf_attr* attr, bpfptr uattr, u32 uattr_size);
int bpf_obj_get_next_id(const union bpf_attr* attr, union bpf_attr* uattr, int which);
int bpf_obj_get_info_by_fd(const union bpf_attr* attr, union bpf_attr* uattr);
int bpf_prog_get_info_by_fd(file* file, bpf_prog* prog, const union bpf_attr* attr, union bpf_attr* uattr);
// BPF_OBJ_PIN: the object behind ufd pinned at the path (relative to
// path_fd): 0 or an error. BPF_OBJ_GET: a new descriptor on the pinned
// object, opened with BPF_F_RDONLY / BPF_F_WRONLY, or an error.
int bpf_obj_pin_user(u32 ufd, int path_fd, const char __user* pathname);
int bpf_obj_get_user(int path_fd, const char __user* pathname, int flags);

// Kernel-side bpf(): syscall programs and in-kernel callers.
int kern_sys_bpf(int cmd, union bpf_attr* attr, unsigned int size);
ORVEK_C_END

}  // namespace orvek
