// The BPF verifier: the environment of one check, the register and stack
// state of every path with its bounds and tracked numbers, the states and
// checkpoints of pruning, the per-instruction and per-subprogram records,
// the verifier log, the per-type verifier operations with the context
// access record, the argument and return types of helper calls, and the
// calls the verifier's parts, the BTF code, the rewriting passes and the
// networking program types make of one another.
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
struct bpf_sanitize_info;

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

// ---- Calls between the verifier's parts ------------------------------------------------------------

// What __check_reg_arg does with a register operand: read it, write it as
// an unknown scalar, or write it and leave its state to the caller.
enum bpf_reg_arg_type : int {
    SRC_OP = 0,
    DST_OP = 1,
    DST_OP_NO_MARK = 2,
};

// The walk: one from a subprogram; the walks of the global functions, each
// by itself; the walk of the main program, which sets its stack depth.
int do_check_common(bpf_verifier_env* env, int subprog);
int do_check_subprogs(bpf_verifier_env* env);
int do_check_main(bpf_verifier_env* env);
// Subprograms: the table, jump ranges, the control-flow check and the
// stack of call chains.
int add_subprog(bpf_verifier_env* env, int off);
int check_subprogs(bpf_verifier_env* env);
bpf_subprog_info* find_containing_subprog(bpf_verifier_env* env, int off);
// The index of the subprogram starting exactly at off, or -ENOENT.
int find_subprog(bpf_verifier_env* env, int off);
int check_cfg(bpf_verifier_env* env);
int check_max_stack_depth_subprog(bpf_verifier_env* env, int idx);
// The stack check of every chain (from subprogram 0 and each asynchronous
// callback); stack_depth_fits is the same test without log text.
int check_max_stack_depth(bpf_verifier_env* env);
bool stack_depth_fits(bpf_verifier_env* env);
bool is_sync_callback_calling_insn(const bpf_insn* insn);
// Registers the kfunc of a call (BTF id, module descriptor index).
int add_kfunc_call(bpf_verifier_env* env, u32 func_id, s16 offset);
// States.
void free_verifier_state(bpf_verifier_state* state, bool free_self);
int copy_verifier_state(bpf_verifier_state* dst_state, const bpf_verifier_state* src);
void init_func_state(bpf_verifier_env* env, bpf_func_state* state, int callsite, int frameno, int subprogno);
bpf_verifier_state* push_stack(bpf_verifier_env* env, int insn_idx, int prev_insn_idx, bool speculative);
int is_state_visited(bpf_verifier_env* env, int insn_idx);
bool states_equal(bpf_verifier_env* env, bpf_verifier_state* old, bpf_verifier_state* cur, bool exact);
bool regsafe(bpf_verifier_env* env, bpf_reg_state* rold, bpf_reg_state* rcur, bpf_idmap* idmap, bool exact);
bool check_ids(u32 old_id, u32 cur_id, bpf_idmap* idmap);
void reset_idmap_scratch(bpf_verifier_env* env);
bool regs_exact(const bpf_reg_state* rold, const bpf_reg_state* rcur, bpf_idmap* idmap);
bool range_within(const bpf_reg_state* old, const bpf_reg_state* cur);
// Takes the top branch into the current state (when there is one) and
// resumes there, dropping the branch's log text when pop_log is set:
// -ENOENT when no branch is left.
int pop_stack(bpf_verifier_env* env, int* prev_insn_idx, int* insn_idx, bool pop_log);
// A path ended: the branch counts of its state and its parents drop.
void update_branch_counts(bpf_verifier_env* env, bpf_verifier_state* st);
// Frees every checkpoint of the walk (the lists and the free list).
void free_explored_states(bpf_verifier_env* env);
void update_loop_entry(bpf_verifier_state* cur, bpf_verifier_state* hdr);
bpf_verifier_state* find_prev_entry(bpf_verifier_env* env, bpf_verifier_state* cur, int insn_idx);
int widen_imprecise_scalars(bpf_verifier_env* env, bpf_verifier_state* old, bpf_verifier_state* cur);
// 64-bit immediate loads: resolution of map and BTF references (with the
// opcode check of every instruction), map compatibility, the conversion to
// plain loads after a successful check, and the release of the references
// the program did not take.
int resolve_pseudo_ldimm64(bpf_verifier_env* env);
int check_map_prog_compatibility(bpf_verifier_env* env, bpf_map* map, bpf_prog* prog);
void convert_pseudo_ld_imm64(bpf_verifier_env* env);
void release_maps(bpf_verifier_env* env);
void release_btfs(bpf_verifier_env* env);
// Function and line information.
// check_btf_info is the whole step: without func and line info only
// check_subprogs_without_btf; else the program's BTF object, func info,
// line info and CO-RE relocations. adjust_btf_func moves the func-info
// offsets to the final subprogram starts.
int check_subprogs_without_btf(bpf_verifier_env* env);
int check_btf_func(bpf_verifier_env* env, const union bpf_attr* attr, bpfptr uattr);
int check_btf_line(bpf_verifier_env* env, const union bpf_attr* attr, bpfptr uattr);
int check_core_relo(bpf_verifier_env* env, const union bpf_attr* attr, bpfptr uattr);
void adjust_btf_func(bpf_verifier_env* env);
int check_btf_info(bpf_verifier_env* env, const union bpf_attr* attr, bpfptr uattr);
void verbose_linfo(bpf_verifier_env* env, u32 insn_off, const char* prefix_fmt, ...) __printf(3, 4);
// Register state.
void __mark_reg_unknown(const bpf_verifier_env* env, bpf_reg_state* reg);
void mark_reg_unknown(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno);
void __mark_reg_not_init(const bpf_verifier_env* env, bpf_reg_state* reg);
void mark_reg_not_init(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno);
void __mark_reg_known(bpf_reg_state* reg, u64 imm);
void __mark_reg_known_zero(bpf_reg_state* reg);
void mark_reg_known_zero(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno);
void __mark_reg32_known(bpf_reg_state* reg, u64 imm);
void __mark_reg_unbounded(bpf_reg_state* reg);
void reg_bounds_sync(bpf_reg_state* reg);
void copy_register_state(bpf_reg_state* dst, const bpf_reg_state* src);
int __check_reg_arg(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno, int t);
// The scalar part of a known value; unlike __mark_reg_known it keeps the
// ids, the fixed offset and the type-specific part.
void ___mark_reg_known(bpf_reg_state* reg, u64 imm);
void __mark_reg64_unbounded(bpf_reg_state* reg);
void __mark_reg32_unbounded(bpf_reg_state* reg);
// Bounds learnt from the tracked number (32-bit half, 64-bit half, both).
void __update_reg32_bounds(bpf_reg_state* reg);
void __update_reg64_bounds(bpf_reg_state* reg);
void __update_reg_bounds(bpf_reg_state* reg);
// One half's bounds rebuilt from the other's, then synced.
void __reg_combine_64_into_32(bpf_reg_state* reg);
void __reg_combine_32_into_64(bpf_reg_state* reg);
// Both registers narrowed to what they hold in common (after equality).
void __reg_combine_min_max(bpf_reg_state* src, bpf_reg_state* dst);
// The register as after a 32-bit write (upper half zero); not synced.
void zext_32_to_64(bpf_reg_state* reg);
// Sign extension of the low size bytes: to 64 bits (size 1, 2, 4) or within
// the subregister (size 1, 2).
void coerce_reg_to_size_sx(bpf_reg_state* reg, int size);
void coerce_subreg_to_size_sx(bpf_reg_state* reg, int size);
// Whether insn reads (SRC_OP) or writes register regno as 64 bits; reg is
// its state (a store's non-scalar source counts as 64 bits).
bool is_reg64(const bpf_insn* insn, u32 regno, const bpf_reg_state* reg, int t);
// The register insn defines, or -1.
int insn_def_regno(const bpf_insn* insn);
// A read mark (REG_LIVE_READ32 or REG_LIVE_READ64) carried up the parents
// until a write screens it; -EFAULT when it reaches a finished state.
int mark_reg_read(bpf_verifier_env* env, const bpf_reg_state* state, bpf_reg_state* parent, u8 flag);
int mark_chain_precision(bpf_verifier_env* env, int regno);
// Backtracking from regno of the current frame, or (regno -1) from the bits
// the caller set in env->bt; mark_all_scalars_precise is its fall-back.
int __mark_chain_precision(bpf_verifier_env* env, int regno);
void mark_all_scalars_precise(bpf_verifier_env* env, bpf_verifier_state* st);
// The text forms of backtracking masks ("r1,r6", "-8,-24").
void fmt_reg_mask(char* buf, ssize_t size, u32 mask);
void fmt_stack_mask(char* buf, ssize_t size, u64 mask);
void verbose_invalid_scalar(bpf_verifier_env* env, bpf_reg_state* reg, tnum* range, const char* ctx,
                            const char* reg_name);
// ALU, jumps, precision, sanitising, pointers.
int check_alu_op(bpf_verifier_env* env, bpf_insn* insn);
// The destination of an ALU operation other than negate, byte swap and
// move; the two-scalar case with a copy of the source.
int adjust_reg_min_max_vals(bpf_verifier_env* env, bpf_insn* insn);
int adjust_scalar_min_max_vals(bpf_verifier_env* env, bpf_insn* insn, bpf_reg_state* dst_reg, bpf_reg_state src_reg);
// Sanitising of scalar add and subtract with a register source: 0 or a
// negative reason, which sanitize_err logs and turns into -EACCES.
int sanitize_val_alu(bpf_verifier_env* env, bpf_insn* insn);
int sanitize_err(bpf_verifier_env* env, const bpf_insn* insn, int reason, const bpf_reg_state* off_reg,
                 const bpf_reg_state* dst_reg);
// Pointer add and subtract for loaders that do not bypass the speculation
// protection: the first phase records into info's scratch record, the
// commit phase (commit_window) into the instruction's; 0 or a reason.
// sanitize_check_bounds: the moved pointer stays in its object, or -EACCES.
struct bpf_sanitize_info {
    bpf_insn_aux_data aux;
    bool mask_to_left;
};
int sanitize_ptr_alu(bpf_verifier_env* env, bpf_insn* insn, const bpf_reg_state* ptr_reg,
                     const bpf_reg_state* off_reg, bpf_reg_state* dst_reg, bpf_sanitize_info* info,
                     bool commit_window);
int sanitize_check_bounds(bpf_verifier_env* env, const bpf_insn* insn, const bpf_reg_state* dst_reg);
// Whether reg may take part in arithmetic on a pointer of the given type
// (offsets stay within 2^29); logs and gives false otherwise.
bool check_reg_sane_offset(bpf_verifier_env* env, const bpf_reg_state* reg, u32 type);
int adjust_ptr_min_max_vals(bpf_verifier_env* env, bpf_insn* insn, const bpf_reg_state* ptr_reg,
                            const bpf_reg_state* off_reg);
int check_cond_jmp_op(bpf_verifier_env* env, bpf_insn* insn, int* insn_idx);
int is_branch_taken(bpf_reg_state* reg, u64 val, u8 opcode, bool is_jmp32);
// A scalar compared with a constant narrowed in the taken (true) and the
// not-taken (false) state; pointers are left alone.
void reg_set_min_max(bpf_reg_state* true_reg, bpf_reg_state* false_reg, u64 val, u32 val32, u8 opcode, bool is_jmp32);
// Registers and spilled registers of every frame that share a scalar id,
// and their refinement from one of them; the packed form of the set is the
// one the jump history records.
void collect_linked_regs(bpf_verifier_state* vstate, u32 id, linked_regs* set);
void sync_linked_regs(bpf_verifier_state* vstate, bpf_reg_state* known_reg, const linked_regs* set);
u64 linked_regs_pack(const linked_regs* s);
void linked_regs_unpack(u64 val, linked_regs* s);
// Packet-pointer comparisons and null checks: true when the comparison was
// one of the packet forms (both states updated).
bool try_match_pkt_pointers(const bpf_insn* insn, bpf_reg_state* dst_reg, bpf_reg_state* src_reg,
                            bpf_verifier_state* this_branch, bpf_verifier_state* other_branch);
void mark_ptr_or_null_regs(bpf_verifier_state* vstate, u32 regno, bool is_null);
void mark_ptr_not_null_reg(bpf_reg_state* reg);
// Packet ranges learnt from a comparison and the end markers; the
// invalidation of every packet pointer after a helper that changes packet
// data.
void find_good_pkt_pointers(bpf_verifier_state* vstate, const bpf_reg_state* dst_reg, u32 type,
                            bool range_right_open);
void mark_pkt_end(bpf_verifier_state* vstate, int regn, bool range_open);
void clear_all_pkt_pointers(bpf_verifier_env* env);
void mark_ptr_or_null_reg(bpf_reg_state* reg, u32 id, bool is_null);
// A state that resumes at next_idx on a speculative path; with insn, its
// compared registers are unknown there. None when it could not be pushed.
bpf_verifier_state* sanitize_speculative_path(bpf_verifier_env* env, const bpf_insn* insn, u32 next_idx,
                                              u32 curr_idx);
// One entry of the current state's jump history for the instruction being
// checked (merged into its entry when it has one): 0 or -ENOMEM.
int push_jmp_history(bpf_verifier_env* env, bpf_verifier_state* cur, int insn_flags, u64 linked_regs);
// Memory, stack, helpers, references, kfuncs, calls, arguments.
int check_mem_access(bpf_verifier_env* env, int insn_idx, u32 regno, int off, int bpf_size,
                     bpf_access_type t, int value_regno, bool strict_alignment_once, bool is_ldsx);
int check_helper_call(bpf_verifier_env* env, bpf_insn* insn, int* insn_idx_p);
// Memory access helpers shared with the argument checks.
int check_ptr_alignment(bpf_verifier_env* env, const bpf_reg_state* reg, int off, int size, bool strict_alignment_once);
int __check_mem_access(bpf_verifier_env* env, int regno, int off, int size, u32 mem_size, bool zero_size_allowed);
int check_mem_region_access(bpf_verifier_env* env, u32 regno, int off, int size, u32 mem_size,
                            bool zero_size_allowed);
int check_packet_access(bpf_verifier_env* env, u32 regno, int off, int size, bool zero_size_allowed);
int check_map_access_type(bpf_verifier_env* env, u32 regno, int off, int size, bpf_access_type type);
int check_map_access(bpf_verifier_env* env, u32 regno, int off, int size, bool zero_size_allowed,
                     bpf_access_src src);
bool may_access_direct_pkt_data(bpf_verifier_env* env, const bpf_call_arg_meta* meta, bpf_access_type t);
// Stack slots: the register types kept whole in a slot, bounds and growth,
// stores and loads, and the initialisation check of a range.
bool is_spillable_regtype(u32 type);
int grow_stack_state(bpf_verifier_env* env, bpf_func_state* state, int size);
int check_stack_access_within_bounds(bpf_verifier_env* env, int regno, int off, int access_size,
                                     bpf_access_src src, bpf_access_type type);
void save_register_state(bpf_verifier_env* env, bpf_func_state* state, int spi, bpf_reg_state* reg, int size);
int check_stack_write_fixed_off(bpf_verifier_env* env, bpf_func_state* state, int off, int size, int value_regno,
                                int insn_idx);
int check_stack_write_var_off(bpf_verifier_env* env, bpf_func_state* state, int ptr_regno, int off, int size,
                              int value_regno, int insn_idx);
int check_stack_read_fixed_off(bpf_verifier_env* env, bpf_func_state* reg_state, int off, int size, int dst_regno);
void mark_reg_stack_read(bpf_verifier_env* env, bpf_func_state* ptr_state, int min_off, int max_off, int dst_regno);
int check_stack_read(bpf_verifier_env* env, int ptr_regno, int off, int size, int dst_regno);
int check_stack_write(bpf_verifier_env* env, int ptr_regno, int off, int size, int value_regno, int insn_idx);
int check_stack_range_initialized(bpf_verifier_env* env, int regno, int off, int access_size, bool zero_size_allowed,
                                  bpf_access_src type, bpf_call_arg_meta* meta);
// The base pointer type a load or store saw first is kept for the
// rewriting of context accesses; another type later is refused unless
// allow_trust_mismatch lets trusted and untrusted object pointers mix.
int save_aux_ptr_type(bpf_verifier_env* env, u32 type, bool allow_trust_mismatch);
// A pointer register whose offset must be 0 (or a fixed one, when
// fixed_off_ok) and known.
int __check_ptr_off_reg(bpf_verifier_env* env, const bpf_reg_state* reg, int regno, bool fixed_off_ok);
// A BPF-to-BPF call: a global callee is checked against its prototype, any
// other gets a new frame and the walk goes on at its first instruction.
int check_func_call(bpf_verifier_env* env, bpf_insn* insn, int* insn_idx);
int check_kfunc_call(bpf_verifier_env* env, bpf_insn* insn, int* insn_idx_p);
// The rewriting: a kfunc call takes its descriptor's immediate; then the
// descriptors are ordered by immediate.
int fixup_kfunc_call(bpf_verifier_env* env, bpf_insn* insn);
void sort_kfunc_descs_by_imm_off(bpf_prog* prog);
bool is_bpf_graph_api_kfunc_call(const bpf_insn* insn);
int add_subprog_and_kfunc(bpf_verifier_env* env);
const char* disasm_kfunc_name(void* data, const bpf_insn* insn);
int bpf_get_kfunc_addr(const bpf_prog* prog, u32 func_id, u16 btf_fd_idx, u8** func_addr);
bool bpf_prog_has_kfunc_call(const bpf_prog* prog);
void bpf_free_kfunc_btf_tab(bpf_kfunc_btf_tab* tab);
int check_reference_leak(bpf_verifier_env* env);
int prepare_func_exit(bpf_verifier_env* env, int* insn_idx);
int check_func_arg_reg_off(bpf_verifier_env* env, const bpf_reg_state* reg, int regno, u32 arg_type);
// One argument register of a helper call against its prototype (arg is
// 0 to 4, for R1 to R5); memory of a known size and a size register with
// the memory register before it.
int check_func_arg(bpf_verifier_env* env, u32 arg, bpf_call_arg_meta* meta, const bpf_func_proto* fn, int insn_idx);
int check_helper_mem_access(bpf_verifier_env* env, int regno, int access_size, bpf_access_type access_type,
                            bool zero_size_allowed, bpf_call_arg_meta* meta);
int check_mem_size_reg(bpf_verifier_env* env, bpf_reg_state* reg, u32 regno, bpf_access_type access_type,
                       bool zero_size_allowed, bpf_call_arg_meta* meta);
// References, dynptrs and locks.
int acquire_reference_state(bpf_verifier_env* env, int insn_idx);
int release_reference_state(bpf_func_state* state, int ptr_id);
int release_reference(bpf_verifier_env* env, int ref_obj_id);
int stack_slot_obj_get_spi(bpf_verifier_env* env, const bpf_reg_state* reg, const char* obj_kind, int nr_slots);
int process_dynptr_func(bpf_verifier_env* env, int regno, int insn_idx, u32 arg_type, int clone_ref_obj_id);
int destroy_if_dynptr_stack_slot(bpf_verifier_env* env, bpf_func_state* state, int spi);
void invalidate_dynptr(bpf_verifier_env* env, bpf_func_state* state, int spi);
int unmark_stack_slots_dynptr(bpf_verifier_env* env, bpf_reg_state* reg);
int process_spin_lock(bpf_verifier_env* env, int regno, bool is_lock);
// An iterator argument of a kfunc: made by a constructor, checked as
// initialised and of the kfunc's type by the others, torn down by a
// destructor (the slot and frame are kept in the meta).
int process_iter_arg(bpf_verifier_env* env, int regno, int insn_idx, bpf_kfunc_call_arg_meta* meta);
const btf_record* reg_btf_record(const bpf_reg_state* reg);
int ref_set_non_owning(bpf_verifier_env* env, bpf_reg_state* reg);
// A struct or union of integers, enums, non-empty arrays of them and such
// structs (at most 3 levels below the first, which is depth 0).
bool __btf_type_is_scalar_struct(bpf_verifier_env* env, const struct btf* btf, const btf_type* t, int depth);
// Calls: the frame of a callee, the caller-saved registers, and a callback
// started by a helper (its callee state filled by set_callee_state_cb).
using set_callee_state_fn = int (*)(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee,
                                    int insn_idx);
void clear_caller_saved_regs(bpf_verifier_env* env, bpf_reg_state* regs);
int push_callback_call(bpf_verifier_env* env, bpf_insn* insn, int insn_idx, int subprog,
                       set_callee_state_fn set_callee_state_cb);
int set_loop_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee, int insn_idx);
int set_map_elem_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee,
                                int insn_idx);
int set_timer_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee, int insn_idx);
int set_find_vma_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee,
                                int insn_idx);
int set_user_ringbuf_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee,
                                    int insn_idx);
int set_rbtree_add_callback_state(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee,
                                  int insn_idx);
// Whether the current state runs inside a comparison callback of
// bpf_rbtree_add_impl (where the tree's lock is held for it).
bool in_rbtree_lock_required_cb(bpf_verifier_env* env);
// Whether a call instruction calls the kernel BTF's bpf_rbtree_add_impl.
bool is_rbtree_add_kfunc_call(const bpf_insn* insn);
int check_mem_reg(bpf_verifier_env* env, bpf_reg_state* reg, u32 regno, u32 mem_size);
int check_ptr_to_btf_access(bpf_verifier_env* env, bpf_reg_state* regs, u32 regno, int off, int size,
                            bpf_access_type atype, int value_regno);
bool in_rcu_cs(bpf_verifier_env* env);
int map_kptr_match_type(bpf_verifier_env* env, const btf_field* field, bpf_reg_state* reg, u32 regno);
int check_kfunc_mem_size_reg(bpf_verifier_env* env, bpf_reg_state* reg, u32 regno);
int map_set_for_each_callback_args(bpf_verifier_env* env, bpf_func_state* caller, bpf_func_state* callee);

// State printing (the verifier log's state lines).
const char* reg_type_str(bpf_verifier_env* env, u32 type);
const char* dynptr_type_str(u32 type);
const char* iter_state_str(u32 state);
void print_liveness(bpf_verifier_env* env, u32 live);
void print_verifier_state(bpf_verifier_env* env, const bpf_func_state* state, bool print_all);
void print_insn_state(bpf_verifier_env* env, const bpf_func_state* state);

// The attach step and the attach-target check; the struct_ops member
// check is the step for struct_ops programs.
int check_attach_btf_id(bpf_verifier_env* env);
int check_struct_ops_btf_id(bpf_verifier_env* env);
int bpf_check_attach_target(bpf_verifier_log* log, const bpf_prog* prog, const bpf_prog* tgt_prog, u32 btf_id,
                            bpf_attach_target_info* tgt_info);

// The passes after the walk: bpf_loop inlining; for privileged loaders
// dead-branch hard-wiring, dead-code and no-op removal, else traps over
// dead code; zero extension (and random upper halves with the test flag);
// the call fix-up for the JIT or the interpreter.
int optimize_bpf_loop(bpf_verifier_env* env);
void opt_hard_wire_dead_code_branches(bpf_verifier_env* env);
int opt_remove_dead_code(bpf_verifier_env* env);
int opt_remove_nops(bpf_verifier_env* env);
void sanitize_dead_code(bpf_verifier_env* env);
int opt_subreg_zext_lo32_rnd_hi32(bpf_verifier_env* env, const union bpf_attr* attr);
int fixup_call_args(bpf_verifier_env* env);

// Rewriting after verification.
int convert_ctx_accesses(bpf_verifier_env* env);
// The right shift that brings a narrow read of size bytes at off out of
// a field loaded as size_default bytes: the field's first byte is its top
// one in big-endian order and its lowest one otherwise.
constexpr u32 bpf_ctx_narrow_access_shift(u32 off, u32 size, u32 size_default, bool big_endian)
{
    u32 in_field = off & (size_default - 1);
    return (big_endian ? size_default - in_field - size : in_field) * 8;
}
int do_misc_fixups(bpf_verifier_env* env);
bpf_prog* inline_bpf_loop(bpf_verifier_env* env, int position, s32 stack_base, u32 callback_subprogno,
                          u32* cnt);
bpf_prog* bpf_patch_insn_data(bpf_verifier_env* env, u32 off, const bpf_insn* patch, u32 len);
int verifier_remove_insns(bpf_verifier_env* env, u32 off, u32 cnt);
int jit_subprogs(bpf_verifier_env* env);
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
