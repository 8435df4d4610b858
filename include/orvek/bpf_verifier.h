// The BPF verifier: the environment of one check, the register and stack
// state of every path with its bounds and tracked numbers, the states and
// checkpoints of pruning, the per-instruction and per-subprogram records,
// the verifier log, the per-type verifier operations with the context
// access record, the argument and return types of helper calls, and the
// calls the BTF code, the rewriting passes and the networking program
// types make of the verifier. The calls between the verifier's own parts
// are in kernel/bpf/verifier_internal.h.
//
// A check runs in the loading task and may sleep; loaders without CAP_BPF
// and CAP_SYS_ADMIN are serialised by one mutex. The first refusal ends the
// check with one log message.
#pragma once

#include <cstdarg>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/tnum.h>

namespace orvek {

struct bpf_verifier_env;
struct bpf_call_arg_meta;
struct bpf_kfunc_call_arg_meta;

// ---- Register types ---------------------------------------------------------------------------------

constexpr u32 NOT_INIT = 0;
constexpr u32 SCALAR_VALUE = 1;
constexpr u32 PTR_TO_CTX = 2;
constexpr u32 CONST_PTR_TO_MAP = 3;
constexpr u32 PTR_TO_MAP_VALUE = 4;
constexpr u32 PTR_TO_MAP_KEY = 5;
constexpr u32 PTR_TO_STACK = 6;
constexpr u32 PTR_TO_PACKET_META = 7;
constexpr u32 PTR_TO_PACKET = 8;
constexpr u32 PTR_TO_PACKET_END = 9;
constexpr u32 PTR_TO_FLOW_KEYS = 10;
constexpr u32 PTR_TO_SOCKET = 11;
constexpr u32 PTR_TO_SOCK_COMMON = 12;
constexpr u32 PTR_TO_TCP_SOCK = 13;
constexpr u32 PTR_TO_TP_BUFFER = 14;
constexpr u32 PTR_TO_XDP_SOCK = 15;
constexpr u32 PTR_TO_BTF_ID = 16;
constexpr u32 PTR_TO_MEM = 17;
constexpr u32 PTR_TO_BUF = 18;
constexpr u32 PTR_TO_FUNC = 19;
constexpr u32 CONST_PTR_TO_DYNPTR = 20;
constexpr u32 __BPF_REG_TYPE_MAX = 21;

// Flag bits above the base type, shared by register, argument and return
// types.
constexpr u32 BPF_BASE_TYPE_MASK = 0xff;
constexpr u32 PTR_MAYBE_NULL = 0x100;
constexpr u32 MEM_RDONLY = 0x200;
constexpr u32 MEM_RINGBUF = 0x400;
constexpr u32 MEM_USER = 0x800;
constexpr u32 MEM_PERCPU = 0x1000;
constexpr u32 OBJ_RELEASE = 0x2000;
constexpr u32 PTR_UNTRUSTED = 0x4000;
constexpr u32 MEM_UNINIT = 0x8000;
constexpr u32 DYNPTR_TYPE_LOCAL = 0x10000;
constexpr u32 DYNPTR_TYPE_RINGBUF = 0x20000;
constexpr u32 MEM_FIXED_SIZE = 0x40000;
constexpr u32 MEM_ALLOC = 0x80000;
constexpr u32 PTR_TRUSTED = 0x100000;
constexpr u32 MEM_RCU = 0x200000;
constexpr u32 NON_OWN_REF = 0x400000;
constexpr u32 DYNPTR_TYPE_SKB = 0x800000;
constexpr u32 DYNPTR_TYPE_XDP = 0x1000000;
constexpr u32 MEM_ALIGNED = 0x2000000;
constexpr u32 MEM_WRITE = 0x4000000;

inline u32 base_type(u32 type) { return type & BPF_BASE_TYPE_MASK; }
inline u32 type_flag(u32 type) { return type & ~BPF_BASE_TYPE_MASK; }

// Argument types of helper calls (the prototype's argument kinds).
constexpr u32 ARG_DONTCARE = ARGK_NONE;
constexpr u32 ARG_CONST_MAP_PTR = ARGK_MAP;
constexpr u32 ARG_PTR_TO_MAP_KEY = ARGK_MAP_KEY;
constexpr u32 ARG_PTR_TO_MAP_VALUE = ARGK_MAP_VALUE;
constexpr u32 ARG_PTR_TO_MEM = ARGK_MEM;
constexpr u32 ARG_CONST_SIZE = ARGK_MEM_SIZE;
constexpr u32 ARG_CONST_SIZE_OR_ZERO = ARGK_MEM_SIZE_OR_ZERO;
constexpr u32 ARG_PTR_TO_CTX = ARGK_CTX;
constexpr u32 ARG_ANYTHING = ARGK_ANY;
constexpr u32 ARG_SCALAR = ARGK_SCALAR;
constexpr u32 ARG_PTR_TO_SPIN_LOCK = ARGK_SPIN_LOCK;
constexpr u32 ARG_PTR_TO_SOCK_COMMON = ARGK_SOCK_COMMON;
constexpr u32 ARG_PTR_TO_SOCKET = ARGK_SOCKET;
constexpr u32 ARG_PTR_TO_BTF_ID = ARGK_BTF_OBJ;
constexpr u32 ARG_PTR_TO_RINGBUF_MEM = ARGK_RINGBUF_MEM;
constexpr u32 ARG_CONST_ALLOC_SIZE_OR_ZERO = ARGK_ALLOC_SIZE_OR_ZERO;
constexpr u32 ARG_PTR_TO_BTF_ID_SOCK_COMMON = ARGK_BTF_SOCK_COMMON;
constexpr u32 ARG_PTR_TO_PERCPU_BTF_ID = ARGK_PERCPU_OBJ;
constexpr u32 ARG_PTR_TO_FUNC = ARGK_CALLBACK;
constexpr u32 ARG_PTR_TO_STACK = ARGK_STACK;
constexpr u32 ARG_PTR_TO_CONST_STR = ARGK_CONST_STR;
constexpr u32 ARG_PTR_TO_TIMER = ARGK_TIMER;
constexpr u32 ARG_PTR_TO_KPTR = ARGK_KPTR;
constexpr u32 ARG_PTR_TO_DYNPTR = ARGK_DYNPTR;
constexpr u32 __BPF_ARG_TYPE_MAX = ARGK_COUNT;

// Return types of helper calls.
constexpr u32 RET_INTEGER = RETK_INTEGER;
constexpr u32 RET_VOID = RETK_VOID;
constexpr u32 RET_PTR_TO_MAP_VALUE = RETK_MAP_VALUE;
constexpr u32 RET_PTR_TO_SOCKET = RETK_SOCKET;
constexpr u32 RET_PTR_TO_TCP_SOCK = RETK_TCP_SOCK;
constexpr u32 RET_PTR_TO_SOCK_COMMON = RETK_SOCK_COMMON;
constexpr u32 RET_PTR_TO_MEM = RETK_MEM;
constexpr u32 RET_PTR_TO_MEM_OR_BTF_ID = RETK_MEM_OR_BTF_OBJ;
constexpr u32 RET_PTR_TO_BTF_ID = RETK_BTF_OBJ;

// Liveness bits.
constexpr u32 REG_LIVE_NONE = 0;
constexpr u32 REG_LIVE_READ32 = 1;
constexpr u32 REG_LIVE_READ64 = 2;
constexpr u32 REG_LIVE_READ = REG_LIVE_READ32 | REG_LIVE_READ64;
constexpr u32 REG_LIVE_WRITTEN = 4;
constexpr u32 REG_LIVE_DONE = 8;

// Packet range markers.
constexpr int AT_PKT_END = -1;
constexpr int BEYOND_PKT_END = -2;
constexpr int MAX_PACKET_OFF = 0xffff;

// The state of one register or spilled stack slot.
struct bpf_reg_state {
    u32 type;
    s32 off;
    union {
        int range;  // packet pointers
        struct {
            bpf_map* map_ptr;
            u32 map_uid;
        };
        struct {
            struct btf* btf;
            u32 btf_id;
        };
        struct {
            u32 mem_size;
            u32 dynptr_id;
        };
        struct {
            u32 type;
            bool first_slot;
        } dynptr;
        struct {
            struct btf* btf;
            u32 btf_id;
            u32 state : 2;
            u32 depth : 30;
        } iter;
        struct {
            u32 subprogno;
        };
        struct {
            unsigned long raw1;
            unsigned long raw2;
        } raw;
    };
    tnum var_off;
    s64 smin_value;
    s64 smax_value;
    u64 umin_value;
    u64 umax_value;
    s32 s32_min_value;
    s32 s32_max_value;
    u32 u32_min_value;
    u32 u32_max_value;
    u32 id;
    u32 ref_obj_id;
    bpf_reg_state* parent;
    u32 frameno;
    s32 subreg_def;
    u32 live;
    bool precise;
};
constexpr s32 DEF_NOT_SUBREG = 0;

// ---- Stack, references, frames and states ----------------------------------------------------------

enum bpf_stack_slot_type : u8 {
    STACK_INVALID = 0,
    STACK_SPILL = 1,
    STACK_MISC = 2,
    STACK_ZERO = 3,
    STACK_DYNPTR = 4,
    STACK_ITER = 5,
};
constexpr int BPF_REG_SIZE = 8;
// Iterator states of an iterator's stack slots.
constexpr u32 BPF_ITER_STATE_INVALID = 0;
constexpr u32 BPF_ITER_STATE_ACTIVE = 1;
constexpr u32 BPF_ITER_STATE_DRAINED = 2;

struct bpf_stack_state {
    bpf_reg_state spilled_ptr;
    u8 slot_type[BPF_REG_SIZE];
};
using bpf_stack_slot = bpf_stack_state;

// A slot holds a spilled register (a scalar) when its last byte says so.
inline bool is_spilled_reg(const bpf_stack_state* slot) { return slot->slot_type[BPF_REG_SIZE - 1] == STACK_SPILL; }
inline bool is_spilled_scalar_reg(const bpf_stack_state* slot)
{
    return is_spilled_reg(slot) && slot->spilled_ptr.type == SCALAR_VALUE;
}

struct bpf_reference_state {
    u32 id;
    u32 insn_idx;
    u32 callback_ref;
};

// What the check of one kfunc call learns about the callee and its
// arguments.
struct bpf_kfunc_call_arg_meta {
    struct btf* btf;
    u32 func_id;
    u32 kfunc_flags;
    const btf_type* func_proto;
    const char* func_name;
    u32 ref_obj_id;       // the reference a release kfunc releases
    u8 release_regno;
    bool r0_rdonly;
    u32 ret_btf_id;
    u64 r0_size;
    bool r0_size_given;  // a buffer-size parameter set r0_size (0 included)
    u32 subprogno;
    struct {
        u64 value;
        bool found;
    } arg_constant;
    struct btf* arg_btf;  // type of an allocated-object or node argument
    u32 arg_btf_id;
    bool arg_owning_ref;
    struct btf_field* arg_list_head;
    struct btf_field* arg_rbtree_root;
    struct {
        int spi;
        int frameno;
    } iter;
    struct {
        int id;
        u32 type;
        u32 ref_obj_id;
    } initialized_dynptr;
};

constexpr int MAX_BPF_FUNC_REG_ARGS = 5;
constexpr int MAX_CALL_FRAMES = 8;

struct bpf_func_state {
    bpf_reg_state regs[MAX_BPF_REG];
    s32 callsite;
    u32 frameno;
    u32 subprogno;
    u32 async_entry_cnt;
    bool in_callback_fn;
    tnum callback_ret_range;
    bool in_async_callback_fn;
    u32 callback_depth;
    u32 acquired_refs;
    bpf_reference_state* refs;
    u32 allocated_stack;
    bpf_stack_state* stack;
};

struct bpf_jmp_history_entry {
    u32 idx;
    u32 prev_idx : 22;
    u32 flags : 10;
    u64 linked_regs;
};
constexpr u32 INSN_F_FRAMENO_MASK = 0x7;
constexpr u32 INSN_F_SPI_MASK = 0x3f;
constexpr u32 INSN_F_SPI_SHIFT = 3;
constexpr u32 INSN_F_STACK_ACCESS = 0x200;

struct bpf_verifier_state {
    bpf_func_state* frame[MAX_CALL_FRAMES];
    bpf_verifier_state* parent;
    u32 branches;
    u32 insn_idx;
    u32 curframe;
    void* active_lock_ptr;
    u32 active_lock_id;
    bool speculative;
    bool active_rcu_lock;
    bool used_as_loop_entry;
    u32 first_insn_idx;
    u32 last_insn_idx;
    bpf_verifier_state* loop_entry;
    bpf_jmp_history_entry* jmp_history;
    u32 jmp_history_cnt;
    u32 dfs_depth;
    u32 callback_unroll_depth;
};

struct bpf_verifier_state_list {
    bpf_verifier_state state;
    bpf_verifier_state_list* next;
    u32 miss_cnt;
    u32 hit_cnt;
};

struct bpf_branch_entry {
    bpf_verifier_state st;
    u32 insn_idx;
    u32 prev_insn_idx;
    bpf_branch_entry* next;
    u32 log_pos;
};

constexpr int BPF_ID_MAP_SIZE = (MAX_BPF_REG + MAX_BPF_STACK / BPF_REG_SIZE) * MAX_CALL_FRAMES;
struct bpf_id_pair {
    u32 old;
    u32 cur;
};
struct bpf_idmap {
    u32 tmp_id_gen;
    bpf_id_pair map[BPF_ID_MAP_SIZE];
};

// Precision backtracking.
struct backtrack_state {
    bpf_verifier_env* env;
    u32 frame;
    u32 reg_masks[MAX_CALL_FRAMES];
    u64 stack_masks[MAX_CALL_FRAMES];
};

// Linked registers of one conditional jump.
constexpr int LINKED_REGS_MAX = 6;
struct linked_reg {
    u8 frameno;
    union {
        u8 spi;
        u8 regno;
    };
    bool is_reg;
};
struct linked_regs {
    int cnt;
    linked_reg entries[LINKED_REGS_MAX];
};

// ---- Per-instruction and per-subprogram records ------------------------------------------------

struct btf_struct_meta;

struct bpf_loop_inline_state {
    u32 initialized : 1;
    u32 fit_for_inline : 1;
    u32 callback_subprogno;
};

struct bpf_insn_aux_data {
    union {
        u32 ptr_type;
        unsigned long map_ptr_state;
        s32 call_imm;
        u32 alu_limit;
        struct {
            u32 map_index;
            u32 map_off;
        };
        struct {
            u32 reg_type;
            union {
                struct {
                    struct btf* btf;
                    u32 btf_id;
                };
                u32 mem_size;
            };
        } btf_var;
        bpf_loop_inline_state loop_inline_state;
    };
    union {
        u64 obj_new_size;
        u64 insert_off;
    };
    btf_struct_meta* kptr_struct_meta;
    u64 map_key_state;
    int ctx_field_size;
    u32 seen;
    bool sanitize_stack_spill;
    bool zext_dst;
    bool storage_get_func_atomic;
    bool is_iter_next;
    u8 alu_state;
    u32 orig_idx;
    bool jmp_point;
    bool prune_point;
    bool force_checkpoint;
    bool calls_callback;
};
using bpf_insn_aux = bpf_insn_aux_data;

// The map a helper call used (map_ptr_state): the map with a low bit set
// when its loader lacked the speculation-bypass right, or a poison value
// once paths used different maps. The tail-call key (map_key_state): the
// constant key once seen, or poison when paths differ or it is unknown.
constexpr unsigned long BPF_MAP_PTR_UNPRIV = 1;
inline bpf_map* const BPF_MAP_PTR_POISON = reinterpret_cast<bpf_map*>(uintptr_t(0xeb9f) << 1);
constexpr u64 BPF_MAP_KEY_POISON = u64(1) << 63;
constexpr u64 BPF_MAP_KEY_SEEN = u64(1) << 62;
inline bpf_map* bpf_map_ptr_of(const bpf_insn_aux_data* aux)
{
    return reinterpret_cast<bpf_map*>(aux->map_ptr_state & ~BPF_MAP_PTR_UNPRIV);
}
inline bool bpf_map_ptr_poisoned(const bpf_insn_aux_data* aux) { return bpf_map_ptr_of(aux) == BPF_MAP_PTR_POISON; }
inline bool bpf_map_ptr_unpriv(const bpf_insn_aux_data* aux) { return aux->map_ptr_state & BPF_MAP_PTR_UNPRIV; }
inline void bpf_map_ptr_store(bpf_insn_aux_data* aux, const bpf_map* map, bool unpriv)
{
    aux->map_ptr_state = reinterpret_cast<unsigned long>(map) | (unpriv ? BPF_MAP_PTR_UNPRIV : 0);
}
inline bool bpf_map_key_poisoned(const bpf_insn_aux_data* aux) { return aux->map_key_state & BPF_MAP_KEY_POISON; }
inline bool bpf_map_key_unseen(const bpf_insn_aux_data* aux) { return !(aux->map_key_state & BPF_MAP_KEY_SEEN); }
inline u64 bpf_map_key_immediate(const bpf_insn_aux_data* aux)
{
    return aux->map_key_state & ~(BPF_MAP_KEY_SEEN | BPF_MAP_KEY_POISON);
}
inline void bpf_map_key_store(bpf_insn_aux_data* aux, u64 state)
{
    bool poisoned = bpf_map_key_poisoned(aux);
    aux->map_key_state = state | BPF_MAP_KEY_SEEN | (poisoned ? BPF_MAP_KEY_POISON : 0);
}

// alu_state bits.
enum : u8 {
    BPF_ALU_SANITIZE_SRC = 0x01,
    BPF_ALU_SANITIZE_DST = 0x02,
    BPF_ALU_NEG_VALUE = 0x04,
    BPF_ALU_NON_POINTER = 0x08,
    BPF_ALU_IMMEDIATE = 0x10,
};

constexpr int BPF_MAX_SUBPROGS = 256;
constexpr int MAX_USED_MAPS = 64;
constexpr int MAX_USED_BTFS = 64;
constexpr u32 BPF_COMPLEXITY_LIMIT_INSNS = 1000000;
constexpr u32 BPF_COMPLEXITY_LIMIT_JMP_SEQ = 8192;

struct bpf_subprog_info {
    u32 start;
    u32 linfo_idx;
    u16 stack_depth;
    bool has_tail_call;
    bool tail_call_reachable;
    bool has_ld_abs;
    bool is_async_cb;
    bool changes_pkt_data;
};

// A BTF object and the module that owns it, both referenced.
struct btf_mod_pair {
    struct btf* btf;
    struct module* module;
};

// ---- The verifier log -------------------------------------------------------------------------------

constexpr u32 BPF_VERIFIER_TMP_LOG_SIZE = 1024;
constexpr u32 BPF_LOG_KERNEL = 16;
constexpr u32 BPF_LOG_MASK = BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2 | BPF_LOG_STATS | BPF_LOG_FIXED;
constexpr u32 BPF_LOG_MAX_SIZE = 0x3fffffff;

struct bpf_verifier_log {
    u64 start_pos;
    u64 end_pos;
    char* ubuf;
    u32 level;
    u32 len_total;
    u32 len_max;
    char kbuf[BPF_VERIFIER_TMP_LOG_SIZE];
};

ORVEK_C_BEGIN
int bpf_vlog_init(bpf_verifier_log* log, u32 log_level, char* log_buf, u32 log_size);
void bpf_verifier_vlog(bpf_verifier_log* log, const char* fmt, va_list args) __printf(2, 0);
void bpf_log(bpf_verifier_log* log, const char* fmt, ...) __printf(2, 3);
void bpf_verifier_log_write(bpf_verifier_env* env, const char* fmt, ...) __printf(2, 3);
void bpf_vlog_reset(bpf_verifier_log* log, u64 new_pos);
int bpf_vlog_finalize(bpf_verifier_log* log, u32* log_size_actual);
ORVEK_C_END

// ---- The environment ---------------------------------------------------------------------------------

struct bpf_verifier_env {
    u32 insn_idx;
    u32 prev_insn_idx;
    bpf_prog* prog;
    const bpf_verifier_ops* ops;
    bpf_branch_entry* branch_head;
    int branch_count;
    bool strict_alignment;
    bool test_state_freq;
    bpf_verifier_state* cur_state;
    bpf_verifier_state_list** explored_states;
    bpf_verifier_state_list* free_list;
    bpf_map* used_maps[MAX_USED_MAPS];
    btf_mod_pair used_btfs[MAX_USED_BTFS];
    u32 used_map_cnt;
    u32 used_btf_cnt;
    u32 id_gen;
    bool explore_alu_limits;
    bool allow_ptr_leaks;
    bool allow_uninit_stack;
    bool bpf_capable;
    bool bypass_spec_v1;
    bool bypass_spec_v4;
    bool seen_direct_write;
    bpf_insn_aux_data* insn_aux_data;
    const bpf_line_info* prev_linfo;
    bpf_verifier_log log;
    bpf_subprog_info subprog_info[BPF_MAX_SUBPROGS + 1];
    bpf_idmap idmap_scratch;
    int* cfg_insn_state;
    int* cfg_insn_stack;
    int cfg_stack_top;
    backtrack_state bt;
    bpf_jmp_history_entry* cur_hist_ent;
    u32 pass_cnt;
    u32 subprog_cnt;
    u32 prev_insn_processed;
    u32 insn_processed;
    u32 prev_jmps_processed;
    u32 jmps_processed;
    u64 verification_time;
    u32 max_states_per_insn;
    u32 total_states;
    u32 peak_states;
    u32 longest_mark_read_walk;
    bpfptr fd_array;
    u32 scratched_regs;
    u64 scratched_stack_slots;
    u64 prev_log_pos;
    u64 prev_insn_print_pos;
    char tmp_str_buf[320];
};

// Every register and slot is printed again with the next state line.
inline void mark_verifier_state_scratched(bpf_verifier_env* env)
{
    env->scratched_regs = ~0u;
    env->scratched_stack_slots = ~u64(0);
}

// The frame being walked and its registers; the frame a stack pointer
// points into.
inline bpf_func_state* cur_func(bpf_verifier_env* env) { return env->cur_state->frame[env->cur_state->curframe]; }
inline bpf_reg_state* cur_regs(bpf_verifier_env* env) { return cur_func(env)->regs; }
inline bpf_func_state* func(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    return env->cur_state->frame[reg->frameno];
}

// Who asks for an access: an instruction, or a helper or kfunc given the
// memory as an argument.
enum bpf_access_src : int {
    ACCESS_DIRECT = 1,
    ACCESS_HELPER = 2,
};

// What the helper-call check records about the arguments of one call,
// cleared per call and filled by the argument checks.
struct btf_field;
struct bpf_call_arg_meta {
    bpf_map* map_ptr;
    bool raw_mode;
    bool pkt_access;
    u8 release_regno;
    int regno;
    int access_size;
    int mem_size;
    u64 msize_max_value;
    int ref_obj_id;
    int dynptr_id;
    int map_uid;
    int func_id;
    struct btf* ret_btf;
    u32 ret_btf_id;
    u32 subprogno;
    btf_field* kptr_field;
};

ORVEK_C_BEGIN
// The verifier: 0 when the program is accepted and rewritten (*prog may be
// another record then), else an error.
int bpf_check(bpf_prog** prog, union bpf_attr* attr, bpfptr uattr, u32 uattr_size);
// The kernel's own BTF: always none in this image.
struct btf* bpf_get_btf_kestrum();
// For host tests only: installs a loaded object as the kernel's BTF (none
// again with null); the caller keeps the object's reference.
void bpf_set_btf_kestrum(struct btf* btf);
// The verifier's formatted print into its log.
void verbose(void* private_data, const char* fmt, ...) __printf(2, 3);
ORVEK_C_END

// Calls and function references.
inline bool bpf_helper_call(const bpf_insn* insn) { return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == 0; }
inline bool bpf_pseudo_call(const bpf_insn* insn)
{
    return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_PSEUDO_CALL;
}
inline bool bpf_pseudo_kfunc_call(const bpf_insn* insn)
{
    return insn->code == (BPF_JMP | BPF_CALL) && insn->src_reg == BPF_PSEUDO_KFUNC_CALL;
}
inline bool bpf_pseudo_func(const bpf_insn* insn)
{
    return insn->code == (BPF_LD | BPF_IMM | BPF_DW) && insn->src_reg == BPF_PSEUDO_FUNC;
}

// ---- Per-type verifier operations ------------------------------------------------------------------

enum bpf_access_type : int {
    BPF_READ = 1,
    BPF_WRITE = 2,
};

// What a context-access check reports about one access.
struct bpf_insn_access_aux {
    u32 reg_type;
    bool is_ldsx;
    union {
        int ctx_field_size;
        struct {
            struct btf* btf;
            u32 btf_id;
        };
    };
    bpf_verifier_log* log;
};

struct bpf_verifier_ops {
    const bpf_func_proto* (*get_func_proto)(u32 func_id, const bpf_prog* prog);
    bool (*is_valid_access)(int off, int size, bpf_access_type type, const bpf_prog* prog,
                            bpf_insn_access_aux* info);
    int (*gen_prologue)(bpf_insn* insn, bool direct_write, const bpf_prog* prog);
    int (*gen_ld_abs)(const bpf_insn* orig, bpf_insn* insn_buf);
    u32 (*convert_ctx_access)(bpf_access_type type, const bpf_insn* src, bpf_insn* dst, bpf_prog* prog,
                              u32* target_size);
    int (*btf_struct_access)(bpf_verifier_log* log, const bpf_reg_state* reg, int off, int size);
};

ORVEK_C_BEGIN
// The per-type operation records of a program type number; none for a
// number that is no type of this build.
const bpf_verifier_ops* bpf_prog_type_verifier_ops(u32 type);
const bpf_prog_ops* bpf_prog_type_ops(u32 type);
// Extension programs: the operations of their target's type apply.
extern const bpf_verifier_ops bpf_extension_verifier_ops;
extern const bpf_prog_ops bpf_extension_prog_ops;
// The syscall program type.
extern const bpf_verifier_ops bpf_syscall_verifier_ops;
extern const bpf_prog_ops bpf_syscall_prog_ops;
bool syscall_prog_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog* prog,
                                  bpf_insn_access_aux* info);
ORVEK_C_END

// ---- The instruction printer ---------------------------------------------------------------------

using bpf_insn_print_t = void (*)(void* private_data, const char* fmt, ...);
using bpf_insn_revmap_call_t = const char* (*)(void* private_data, const bpf_insn* insn);
using bpf_insn_print_imm_t = const char* (*)(void* private_data, const bpf_insn* insn, u64 full_imm);

struct bpf_insn_cbs {
    bpf_insn_print_t cb_print;
    bpf_insn_revmap_call_t cb_call;
    bpf_insn_print_imm_t cb_imm;
    void* private_data;
};

ORVEK_C_BEGIN
void print_bpf_insn(const bpf_insn_cbs* cbs, const bpf_insn* insn, bool allow_ptr_leaks);
const char* func_id_name(int id);
const char* __func_get_name(const bpf_insn_cbs* cbs, const bpf_insn* insn, char* buff, size_t len);
ORVEK_C_END

}  // namespace orvek
