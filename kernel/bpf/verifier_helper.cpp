// Helper calls: prototype sanity, the map and tail-call key records of the
// call instruction, raw-mode writes, releases, the rules of individual
// helpers, the typing of R0 with its references and ranges, and which maps
// go with which helpers.
#include <orvek/bpf_jit.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// Map type numbers this build has no type for.
constexpr u32 MAP_TYPE_STACK_TRACE = 7;
// The compatibility switches below use these numbers, so a map of such a type is still held to its
// own helpers instead of reaching the default case, which accepts every helper.
constexpr u32 MAP_TYPE_CGROUP_ARRAY = 8;
constexpr u32 MAP_TYPE_CGROUP_STORAGE = 19;
constexpr u32 MAP_TYPE_PERCPU_CGROUP_STORAGE = 21;
constexpr u32 MAP_TYPE_INODE_STORAGE = 28;
constexpr u32 MAP_TYPE_CGRP_STORAGE = 32;
// Negated, this is the lowest result refine_retval_range allows for a helper that returns a length
// or an error: error codes lie between -4095 and -1.
constexpr s64 MAX_ERRNO_VALUE = 4095;

bool arg_type_is_mem_size(u32 type) { return type == ARG_CONST_SIZE || type == ARG_CONST_SIZE_OR_ZERO; }
// MEM_UNINIT marks a buffer the helper fills, so the program need not have initialised it before
// the call.
bool arg_type_is_raw_mem(u32 type) { return base_type(type) == ARG_PTR_TO_MEM && (type & MEM_UNINIT); }

// ---- Prototype sanity ---------------------------------------------------------------------------

bool check_raw_mode_ok(const bpf_func_proto* fn)
{
    // The argument record has one regno and one access_size for such a buffer, and
    // check_helper_args marks just that one as written. A prototype with two of them could not be
    // described, so it is refused.
    int count = 0;
    for (u32 t : fn->arg_type)
        if (arg_type_is_raw_mem(t))
            count++;
    return count <= 1;
}

// The result is inverted compared with its neighbours: true means the argument and the one after
// it do not fit together.
bool check_args_pair_invalid(const bpf_func_proto* fn, int arg)
{
    bool is_fixed = fn->arg_type[arg] & MEM_FIXED_SIZE;
    bool has_size = fn->arg_size[arg] != 0;
    // The bound keeps the fifth argument from reading past the array. As nothing can follow it, a
    // memory pointer in that place must have a fixed size.
    bool is_next_size = arg + 1 < 5 && arg_type_is_mem_size(fn->arg_type[arg + 1]);
    // A size register is meaningful just after a memory pointer, so any other argument followed by
    // one is a mistake in the prototype.
    if (base_type(fn->arg_type[arg]) != ARG_PTR_TO_MEM)
        return is_next_size;
    // The size must come from exactly one place. With MEM_FIXED_SIZE, a nonzero arg_size and no
    // size register after it, the values are fixed 1, has 1, next 0 and the pair is accepted; with
    // just a size register they are 0, 0, 1, also accepted. No size at all gives has == next (0 ==
    // 0), and both at once gives 1 == 1, so both are refused.
    return has_size == is_next_size || is_next_size == is_fixed;
}

bool check_arg_pair_ok(const bpf_func_proto* fn)
{
    // A size says how much of the memory before it is used: it cannot come
    // first.
    if (arg_type_is_mem_size(fn->arg_type[0]))
        return false;
    // Each round judges an argument by its successor, so the loop never asks whether argument 0 is
    // itself a size. That is why the test above is separate.
    for (int i = 0; i < 5; i++)
        if (check_args_pair_invalid(fn, i))
            return false;
    return true;
}

bool check_btf_id_ok(const bpf_func_proto* fn)
{
    // The first BTF-ID or spin-lock argument decides the result and ends the scan. Until one is
    // found, an arg_btf_id on another kind of argument is refused unless the slot is really
    // holding a fixed memory size.
    for (int i = 0; i < 5; i++) {
        u32 t = base_type(fn->arg_type[i]);
        if (t == ARG_PTR_TO_BTF_ID)
            return fn->arg_btf_id[i] != nullptr;
        // BPF_PTR_POISON is compared as a marker and not followed. Here it is required, while
        // set_return_reg refuses it as a return type.
        if (t == ARG_PTR_TO_SPIN_LOCK)
            return fn->arg_btf_id[i] == BPF_PTR_POISON;
        // The slot is a size for a fixed-size memory argument.
        if (fn->arg_btf_id[i] && (t != ARG_PTR_TO_MEM || !(fn->arg_type[i] & MEM_FIXED_SIZE)))
            return false;
    }
    return true;
}

bool check_func_proto(const bpf_func_proto* fn)
{
    // helper_proto runs this for each helper call it looks up, so a malformed prototype refuses
    // the program before check_func_arg relies on it.
    return check_raw_mode_ok(fn) && check_arg_pair_ok(fn) && check_btf_id_ok(fn);
}

// ---- Helper classes -------------------------------------------------------------------------------

bool is_ptr_cast_function(int func_id)
{
    // These helpers hand back another view of the socket they were given. type_helper_result
    // therefore copies the argument's ref_obj_id to R0 instead of acquiring a new reference, and
    // releasing the original ends the cast pointer too.
    return func_id == BPF_FUNC_sk_fullsock || func_id == BPF_FUNC_tcp_sock || func_id == BPF_FUNC_skc_to_tcp6_sock ||
           func_id == BPF_FUNC_skc_to_tcp_sock || func_id == BPF_FUNC_skc_to_tcp_timewait_sock ||
           func_id == BPF_FUNC_skc_to_tcp_request_sock || func_id == BPF_FUNC_skc_to_udp6_sock ||
           func_id == BPF_FUNC_skc_to_mptcp_sock;
}

bool is_acquire_function(int func_id, const bpf_map* map)
{
    // For these helpers R0 carries a new reference whatever the map is. type_helper_result
    // registers it, and the program has to release it, or a later leak check such as the one for
    // tail calls fails.
    if (func_id == BPF_FUNC_sk_lookup_tcp || func_id == BPF_FUNC_sk_lookup_udp ||
        func_id == BPF_FUNC_skc_lookup_tcp || func_id == BPF_FUNC_ringbuf_reserve ||
        func_id == BPF_FUNC_kptr_xchg)
        return true;
    // A lookup counts as an acquire just for the two socket maps, where the value is a socket. The
    // map may be null for a helper that has none, so it is tested before its type is read.
    return func_id == BPF_FUNC_map_lookup_elem && map &&
           (map->map_type == BPF_MAP_TYPE_SOCKMAP || map->map_type == BPF_MAP_TYPE_SOCKHASH);
}

// The helpers that start a callback, with the callee state each prepares.
set_callee_state_fn callback_state_of(int func_id)
{
    // The result is used twice: helper_proto demands a callback argument when it is not null, and
    // check_helper_call stores it for push_callback_call. A new callback helper needs a case here
    // and also an entry in helper_rules, since this function alone does not start the callback.
    switch (func_id) {
    case BPF_FUNC_for_each_map_elem:
        return set_map_elem_callback_state;
    case BPF_FUNC_timer_set_callback:
        return set_timer_callback_state;
    case BPF_FUNC_find_vma:
        return set_find_vma_callback_state;
    case BPF_FUNC_loop:
        return set_loop_callback_state;
    case BPF_FUNC_user_ringbuf_drain:
        return set_user_ringbuf_callback_state;
    default:
        return nullptr;
    }
}

bool has_callback_arg(const bpf_func_proto* fn)
{
    for (u32 t : fn->arg_type)
        if (base_type(t) == ARG_PTR_TO_FUNC)
            return true;
    return false;
}

// ---- The instruction's records ------------------------------------------------------------------

int record_func_map(bpf_verifier_env* env, const bpf_call_arg_meta* meta, int func_id, int insn_idx)
{
    // The record belongs to the instruction and not to the path being explored, so different paths
    // reaching the same call meet in it and have to be merged.
    bpf_insn_aux_data* aux = &env->insn_aux_data[insn_idx];
    bpf_map* map = meta->map_ptr;
    // For helpers outside this list nothing is recorded, and they leave before the null test, so a
    // helper without a map is no error here.
    switch (func_id) {
    case BPF_FUNC_tail_call:
    case BPF_FUNC_map_lookup_elem:
    case BPF_FUNC_map_update_elem:
    case BPF_FUNC_map_delete_elem:
    case BPF_FUNC_map_push_elem:
    case BPF_FUNC_map_pop_elem:
    case BPF_FUNC_map_peek_elem:
    case BPF_FUNC_for_each_map_elem:
    case BPF_FUNC_redirect_map:
    case BPF_FUNC_map_lookup_percpu_elem:
        break;
    default:
        return 0;
    }
    // The listed helpers all work on a map, so a missing one after the argument checks points to a
    // wrong prototype rather than to a mistake in the program.
    if (!map) {
        verbose(env, "kernel subsystem misconfigured verifier\n");
        return -EINVAL;
    }
    // A map programs may only read is never changed through a helper.
    if ((map->map_flags & BPF_F_RDONLY_PROG) &&
        (func_id == BPF_FUNC_map_update_elem || func_id == BPF_FUNC_map_delete_elem ||
         func_id == BPF_FUNC_map_push_elem || func_id == BPF_FUNC_map_pop_elem)) {
        verbose(env, "write into map forbidden\n");
        return -EACCES;
    }
    // The first path stores its map and a later path with the same map changes nothing. If one
    // path brings map A and another map B, the record becomes BPF_MAP_PTR_POISON, because no
    // single map may then be assumed for this instruction. The last argument of the store notes
    // whether the map lacks the bypass_spec_v1 exemption.
    const bpf_map* seen = bpf_map_ptr_of(aux);
    if (!seen)
        bpf_map_ptr_store(aux, map, !map->bypass_spec_v1);
    else if (seen != map)
        bpf_map_ptr_store(aux, BPF_MAP_PTR_POISON, !map->bypass_spec_v1);
    return 0;
}

int record_func_key(bpf_verifier_env* env, const bpf_call_arg_meta* meta, int func_id, int insn_idx)
{
    // A tail call is the one helper whose index is recorded; for the others the key record stays
    // untouched.
    if (func_id != BPF_FUNC_tail_call)
        return 0;
    bpf_insn_aux_data* aux = &env->insn_aux_data[insn_idx];
    bpf_map* map = meta->map_ptr;
    if (!map || map->map_type != BPF_MAP_TYPE_PROG_ARRAY) {
        verbose(env, "kernel subsystem misconfigured verifier\n");
        return -EINVAL;
    }
    // R3 is the third argument of the tail call, the index into the program array.
    const bpf_reg_state* reg = &cur_regs(env)[BPF_REG_3];
    u64 val = reg->var_off.value;
    // The index is recorded just when it is a known constant inside the array. With max_entries 4,
    // a constant 3 is kept, while a constant 4 or a value known merely as a range poisons the
    // record. Poison is no error: the call is still accepted, but without a fixed index.
    if (!(reg->type == SCALAR_VALUE && tnum_is_const(reg->var_off) && val < map->max_entries)) {
        bpf_map_key_store(aux, BPF_MAP_KEY_POISON);
        return 0;
    }
    // The record now depends on the exact value of R3. Marking it precise stops state pruning from
    // treating a path with another index as equivalent and skipping it.
    int err = mark_chain_precision(env, BPF_REG_3);
    if (err)
        return err;
    // Keys merge like the maps in record_func_map: index 2 on one path and 5 on another leaves
    // poison, and a poisoned record is not turned back into a constant.
    if (bpf_map_key_unseen(aux))
        bpf_map_key_store(aux, val);
    else if (!bpf_map_key_poisoned(aux) && bpf_map_key_immediate(aux) != val)
        bpf_map_key_store(aux, BPF_MAP_KEY_POISON);
    return 0;
}

// ---- Per-helper rules -------------------------------------------------------------------------------

int check_bpf_snprintf_call(bpf_verifier_env* env, const bpf_reg_state* regs)
{
    // R3 is the format string and R5 the length in bytes of the argument array.
    const bpf_reg_state* data_len_reg = &regs[BPF_REG_5];
    const bpf_reg_state* fmt_reg = &regs[BPF_REG_3];
    bpf_map* fmt_map = fmt_reg->map_ptr;
    u64 data_len = data_len_reg->var_off.value;
    // Each format argument takes eight bytes. A length of 24 gives three arguments, while 20 is
    // refused because it would cut one in half.
    if (data_len % 8)
        return -EINVAL;
    u32 num_args = u32(data_len / 8);

    // The format argument is a constant address in a frozen read-only map
    // value holding a NUL by now.
    u32 fmt_off = u32(fmt_reg->off + s64(fmt_reg->var_off.value));
    u64 fmt_addr;
    // The address handed back is used as the start of the map value, so the offset is added
    // separately below. The argument checks should have made this lookup succeed, hence the
    // -EFAULT and the message about a verifier bug.
    int err = fmt_map->ops->map_direct_value_addr(fmt_map, &fmt_addr, fmt_off);
    if (err) {
        verbose(env, "verifier bug\n");
        return -EFAULT;
    }
    const char* fmt = reinterpret_cast<const char*>(uintptr_t(fmt_addr)) + fmt_off;
    bpf_bprintf_data data{};
    // No argument values exist while the program is being checked, so null is passed and the call
    // just tests the conversions in the format against num_args. The string ends at its NUL, which
    // is why the length limit can be U32_MAX.
    err = bpf_bprintf_prepare(fmt, U32_MAX, nullptr, num_args, &data);
    if (err < 0)
        verbose(env, "Invalid format string\n");
    return err;
}

int check_get_func_ip(bpf_verifier_env* env)
{
    u32 type = resolve_prog_type(env->prog);
    int func_id = BPF_FUNC_get_func_ip;
    // Tracing programs may ask for the function address just when they are attached through a
    // trampoline; those without one are refused. Kprobe programs are accepted below without
    // further conditions, and other types get -ENOTSUPP.
    if (type == PROG_TYPE_TRACING) {
        if (!bpf_prog_has_trampoline(env->prog)) {
            verbose(env, "func %s#%d supported only for fentry/fexit/fmod_ret programs\n", func_id_name(func_id),
                    func_id);
            return -ENOTSUPP;
        }
        return 0;
    }
    if (type == PROG_TYPE_KPROBE)
        return 0;
    verbose(env, "func %s#%d not supported for program type %d\n", func_id_name(func_id), func_id, type);
    return -ENOTSUPP;
}

bool loop_flag_is_zero(bpf_verifier_env* env)
{
    // R4 holds the flags of bpf_loop. When they are zero the register is marked precise, as the
    // inlining decision rests on that value and a pruned path with other flags would go unnoticed.
    const bpf_reg_state* reg = &cur_regs(env)[BPF_REG_4];
    bool is_null = register_is_null(reg);
    if (is_null)
        mark_chain_precision(env, BPF_REG_4);
    return is_null;
}

void update_loop_inline_state(bpf_verifier_env* env, u32 subprogno)
{
    // This state is shared by all paths through the instruction. The first visit sets it, and
    // later ones can change fit_for_inline from true to false but not back. For example, zero
    // flags with callback 2 make the call fit; a second path with callback 3 clears the flag for
    // good, since one inlined body cannot call both.
    bpf_loop_inline_state* state = &env->insn_aux_data[env->insn_idx].loop_inline_state;
    if (!state->initialized) {
        state->initialized = 1;
        state->fit_for_inline = loop_flag_is_zero(env);
        state->callback_subprogno = subprogno;
        return;
    }
    if (!state->fit_for_inline)
        return;
    state->fit_for_inline = loop_flag_is_zero(env) && state->callback_subprogno == subprogno;
}

const bpf_reg_state* get_dynptr_arg_reg(bpf_verifier_env* env, const bpf_func_proto* fn, const bpf_reg_state* regs)
{
    // The loop goes on after a match so that a second dynptr argument is noticed. None or more
    // than one gives null, which helper_rule_dynptr_write turns into -EFAULT.
    const bpf_reg_state* found = nullptr;
    for (int i = 0; i < MAX_BPF_FUNC_REG_ARGS; i++) {
        if (!arg_type_is_dynptr(fn->arg_type[i]))
            continue;
        if (found) {
            verbose(env, "verifier internal error: multiple dynptr args\n");
            return nullptr;
        }
        found = &regs[BPF_REG_1 + i];
    }
    if (!found)
        verbose(env, "verifier internal error: no dynptr arg found\n");
    return found;
}

// The id, reference and kind of the dynptr a register reaches.
int dynptr_spi(bpf_verifier_env* env, const bpf_reg_state* reg) { return stack_slot_obj_get_spi(env, reg, "dynptr", 2); }

int dynptr_id_of(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    // A constant dynptr pointer keeps its properties in the register itself. Any other register
    // points to a dynptr on the stack, whose properties lie in the spilled slot of the frame it
    // points into. A negative result is an error from the slot search, not an id.
    if (reg->type == CONST_PTR_TO_DYNPTR)
        return int(reg->id);
    int spi = dynptr_spi(env, reg);
    return spi < 0 ? spi : int(func(env, reg)->stack[spi].spilled_ptr.id);
}

int dynptr_ref_obj_id_of(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    // The lookup follows dynptr_id_of. Zero is a valid answer and means the dynptr holds no
    // reference; just negative values are errors.
    if (reg->type == CONST_PTR_TO_DYNPTR)
        return int(reg->ref_obj_id);
    int spi = dynptr_spi(env, reg);
    return spi < 0 ? spi : int(func(env, reg)->stack[spi].spilled_ptr.ref_obj_id);
}

u32 dynptr_get_type(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    if (reg->type == CONST_PTR_TO_DYNPTR)
        return reg->dynptr.type;
    // Slots are counted downwards from the frame top in steps of eight bytes: offset -8 is slot 0
    // and -16 is (16 - 1) / 8 = 1. Division rounds towards zero, so offset 0 would also give slot
    // 0, which is why the offset has its own test below.
    int spi = (-reg->off - 1) / BPF_REG_SIZE;
    if (reg->off >= 0 || spi < 0) {
        verbose(env, "verifier internal error: invalid spi when querying dynptr type\n");
        return BPF_DYNPTR_TYPE_INVALID;
    }
    const bpf_func_state* state = func(env, reg);
    // A slot beyond the allocated stack has no entry in the array. With 16 bytes allocated, slots
    // 0 and 1 exist and slot 2 is reported as invalid.
    if (u32(spi) >= state->allocated_stack / BPF_REG_SIZE)
        return BPF_DYNPTR_TYPE_INVALID;
    return state->stack[spi].spilled_ptr.dynptr.type;
}

// ---- Maps and helpers --------------------------------------------------------------------------------

bool may_update_sockmap(bpf_verifier_env* env, int func_id)
{
    // Other helpers get false without a message, because map_allows_helper uses this as the last
    // alternative in a longer list and logs nothing itself.
    if (func_id != BPF_FUNC_map_update_elem && func_id != BPF_FUNC_map_delete_elem)
        return false;
    // An extension program runs in place of another program, so the saved type of that target is
    // what counts.
    u32 type = env->prog->type;
    if (type == BPF_PROG_TYPE_EXT)
        type = env->prog->aux->saved_dst_prog_type;
    switch (type) {
    case BPF_PROG_TYPE_SOCKET_FILTER:
    case BPF_PROG_TYPE_SCHED_CLS:
    case BPF_PROG_TYPE_SCHED_ACT:
    case BPF_PROG_TYPE_XDP:
    case BPF_PROG_TYPE_SK_REUSEPORT:
    case BPF_PROG_TYPE_FLOW_DISSECTOR:
    case BPF_PROG_TYPE_SK_LOOKUP:
        return true;
    case PROG_TYPE_TRACING:
        if (env->prog->expected_attach_type == BPF_TRACE_ITER)
            return true;
        break;
    // Socket-ops programs may delete through the general helper but not update through it. For
    // updates the map rules list the separate helpers sock_map_update and sock_hash_update.
    case BPF_PROG_TYPE_SOCK_OPS:
        if (func_id == BPF_FUNC_map_delete_elem)
            return true;
        break;
    default:
        break;
    }
    verbose(env, "cannot update sockmap in this context\n");
    return false;
}

bool map_allows_helper(bpf_verifier_env* env, const bpf_map* map, int func_id)
{
    // This is the map's side of the check: a listed type names the helpers it works with. A new
    // helper for such a map must be added here and in helper_allows_map, or the call stays
    // refused.
    switch (map->map_type) {
    case BPF_MAP_TYPE_PROG_ARRAY:
        return func_id == BPF_FUNC_tail_call;
    case BPF_MAP_TYPE_PERF_EVENT_ARRAY:
        return func_id == BPF_FUNC_perf_event_read || func_id == BPF_FUNC_perf_event_output ||
               func_id == BPF_FUNC_skb_output || func_id == BPF_FUNC_perf_event_read_value ||
               func_id == BPF_FUNC_xdp_output;
    case BPF_MAP_TYPE_RINGBUF:
        return func_id == BPF_FUNC_ringbuf_output || func_id == BPF_FUNC_ringbuf_reserve ||
               func_id == BPF_FUNC_ringbuf_query || func_id == BPF_FUNC_ringbuf_reserve_dynptr ||
               func_id == BPF_FUNC_ringbuf_submit_dynptr || func_id == BPF_FUNC_ringbuf_discard_dynptr;
    case BPF_MAP_TYPE_USER_RINGBUF:
        return func_id == BPF_FUNC_user_ringbuf_drain;
    case MAP_TYPE_STACK_TRACE:
        return func_id == BPF_FUNC_get_stackid;
    case MAP_TYPE_CGROUP_ARRAY:
        return func_id == BPF_FUNC_skb_under_cgroup || func_id == BPF_FUNC_current_task_under_cgroup;
    case MAP_TYPE_CGROUP_STORAGE:
    case MAP_TYPE_PERCPU_CGROUP_STORAGE:
        return func_id == BPF_FUNC_get_local_storage;
    case BPF_MAP_TYPE_DEVMAP:
    case BPF_MAP_TYPE_DEVMAP_HASH:
    case MAP_TYPE_XSKMAP:
        return func_id == BPF_FUNC_redirect_map || func_id == BPF_FUNC_map_lookup_elem;
    case BPF_MAP_TYPE_CPUMAP:
        return func_id == BPF_FUNC_redirect_map;
    case BPF_MAP_TYPE_ARRAY_OF_MAPS:
    case BPF_MAP_TYPE_HASH_OF_MAPS:
        return func_id == BPF_FUNC_map_lookup_elem;
    case BPF_MAP_TYPE_SOCKMAP:
        return func_id == BPF_FUNC_sk_redirect_map || func_id == BPF_FUNC_sock_map_update ||
               func_id == BPF_FUNC_msg_redirect_map || func_id == BPF_FUNC_sk_select_reuseport ||
               func_id == BPF_FUNC_map_lookup_elem || may_update_sockmap(env, func_id);
    case BPF_MAP_TYPE_SOCKHASH:
        return func_id == BPF_FUNC_sock_hash_update || func_id == BPF_FUNC_msg_redirect_hash ||
               func_id == BPF_FUNC_sk_redirect_hash || func_id == BPF_FUNC_sk_select_reuseport ||
               func_id == BPF_FUNC_map_lookup_elem || may_update_sockmap(env, func_id);
    case BPF_MAP_TYPE_REUSEPORT_SOCKARRAY:
        return func_id == BPF_FUNC_sk_select_reuseport;
    case BPF_MAP_TYPE_QUEUE:
    case BPF_MAP_TYPE_STACK:
        return func_id == BPF_FUNC_map_push_elem || func_id == BPF_FUNC_map_pop_elem ||
               func_id == BPF_FUNC_map_peek_elem;
    case BPF_MAP_TYPE_SK_STORAGE:
        return func_id == BPF_FUNC_sk_storage_get || func_id == BPF_FUNC_sk_storage_delete ||
               func_id == BPF_FUNC_kptr_xchg;
    case MAP_TYPE_INODE_STORAGE:
        return func_id == BPF_FUNC_inode_storage_get || func_id == BPF_FUNC_inode_storage_delete ||
               func_id == BPF_FUNC_kptr_xchg;
    case BPF_MAP_TYPE_TASK_STORAGE:
        return func_id == BPF_FUNC_task_storage_get || func_id == BPF_FUNC_task_storage_delete ||
               func_id == BPF_FUNC_kptr_xchg;
    case MAP_TYPE_CGRP_STORAGE:
        return func_id == BPF_FUNC_cgrp_storage_get || func_id == BPF_FUNC_cgrp_storage_delete ||
               func_id == BPF_FUNC_kptr_xchg;
    case BPF_MAP_TYPE_BLOOM_FILTER:
        return func_id == BPF_FUNC_map_push_elem || func_id == BPF_FUNC_map_peek_elem;
    // Types without a case, such as plain hash maps and arrays, set no limit of their own;
    // helper_allows_map still has its say.
    default:
        return true;
    }
}

// The map types a helper needs; true for a helper that takes any map.
bool helper_allows_map(const bpf_map* map, int func_id)
{
    // This is the helper's side of the check, and it catches what the default case of
    // map_allows_helper lets through, such as a plain array given to ringbuf_output.
    u32 t = map->map_type;
    switch (func_id) {
    case BPF_FUNC_tail_call:
        return t == BPF_MAP_TYPE_PROG_ARRAY;
    case BPF_FUNC_perf_event_read:
    case BPF_FUNC_perf_event_output:
    case BPF_FUNC_perf_event_read_value:
    case BPF_FUNC_skb_output:
    case BPF_FUNC_xdp_output:
        return t == BPF_MAP_TYPE_PERF_EVENT_ARRAY;
    case BPF_FUNC_ringbuf_output:
    case BPF_FUNC_ringbuf_reserve:
    case BPF_FUNC_ringbuf_query:
    case BPF_FUNC_ringbuf_reserve_dynptr:
    case BPF_FUNC_ringbuf_submit_dynptr:
    case BPF_FUNC_ringbuf_discard_dynptr:
        return t == BPF_MAP_TYPE_RINGBUF;
    case BPF_FUNC_user_ringbuf_drain:
        return t == BPF_MAP_TYPE_USER_RINGBUF;
    case BPF_FUNC_get_stackid:
        return t == MAP_TYPE_STACK_TRACE;
    case BPF_FUNC_current_task_under_cgroup:
    case BPF_FUNC_skb_under_cgroup:
        return t == MAP_TYPE_CGROUP_ARRAY;
    case BPF_FUNC_redirect_map:
        return t == BPF_MAP_TYPE_DEVMAP || t == BPF_MAP_TYPE_DEVMAP_HASH || t == BPF_MAP_TYPE_CPUMAP ||
               t == MAP_TYPE_XSKMAP;
    case BPF_FUNC_sk_redirect_map:
    case BPF_FUNC_msg_redirect_map:
    case BPF_FUNC_sock_map_update:
        return t == BPF_MAP_TYPE_SOCKMAP;
    case BPF_FUNC_sk_redirect_hash:
    case BPF_FUNC_msg_redirect_hash:
    case BPF_FUNC_sock_hash_update:
        return t == BPF_MAP_TYPE_SOCKHASH;
    case BPF_FUNC_get_local_storage:
        return t == MAP_TYPE_CGROUP_STORAGE || t == MAP_TYPE_PERCPU_CGROUP_STORAGE;
    case BPF_FUNC_sk_select_reuseport:
        return t == BPF_MAP_TYPE_REUSEPORT_SOCKARRAY || t == BPF_MAP_TYPE_SOCKMAP || t == BPF_MAP_TYPE_SOCKHASH;
    case BPF_FUNC_map_pop_elem:
        return t == BPF_MAP_TYPE_QUEUE || t == BPF_MAP_TYPE_STACK;
    // Push and peek also work on a bloom filter, but pop does not, which is why it has its own
    // case above. The lists in map_allows_helper draw the same line.
    case BPF_FUNC_map_peek_elem:
    case BPF_FUNC_map_push_elem:
        return t == BPF_MAP_TYPE_QUEUE || t == BPF_MAP_TYPE_STACK || t == BPF_MAP_TYPE_BLOOM_FILTER;
    case BPF_FUNC_map_lookup_percpu_elem:
        return t == BPF_MAP_TYPE_PERCPU_ARRAY || t == BPF_MAP_TYPE_PERCPU_HASH || t == BPF_MAP_TYPE_LRU_PERCPU_HASH;
    case BPF_FUNC_sk_storage_get:
    case BPF_FUNC_sk_storage_delete:
        return t == BPF_MAP_TYPE_SK_STORAGE;
    case BPF_FUNC_inode_storage_get:
    case BPF_FUNC_inode_storage_delete:
        return t == MAP_TYPE_INODE_STORAGE;
    case BPF_FUNC_task_storage_get:
    case BPF_FUNC_task_storage_delete:
        return t == BPF_MAP_TYPE_TASK_STORAGE;
    case BPF_FUNC_cgrp_storage_get:
    case BPF_FUNC_cgrp_storage_delete:
        return t == MAP_TYPE_CGRP_STORAGE;
    default:
        return true;
    }
}

int check_map_func_compatibility(bpf_verifier_env* env, const bpf_map* map, int func_id)
{
    // A helper that takes no map leaves the pointer null and has nothing to match.
    if (!map)
        return 0;
    // Both sides have to agree, as each leaves gaps the other fills. A ring buffer given to
    // map_lookup_elem passes the helper's side, which has no case for it, and fails the map's
    // side; a hash map given to tail_call passes the map's side and fails the helper's.
    if (!map_allows_helper(env, map, func_id) || !helper_allows_map(map, func_id)) {
        verbose(env, "cannot pass map_type %d into func %s#%d\n", map->map_type, func_id_name(func_id), func_id);
        return -EINVAL;
    }
    // Subprograms share the caller's stack frame chain: only a JIT that
    // knows how to unwind it can tail-call from them.
    if (func_id == BPF_FUNC_tail_call && env->subprog_cnt > 1 &&
        !(env->prog->jit_requested && bpf_jit_supports_subprog_tailcalls())) {
        verbose(env, "tail_calls are not allowed in non-JITed programs with bpf-to-bpf calls\n");
        return -EINVAL;
    }
    return 0;
}

// ---- R0 ---------------------------------------------------------------------------------------------

int set_return_reg(bpf_verifier_env* env, const bpf_func_proto* fn, int func_id, const bpf_call_arg_meta* meta)
{
    // type_helper_result clears the caller-saved registers before this runs, so R0 is built from
    // the prototype and the argument record, not from its old contents.
    bpf_reg_state* regs = cur_regs(env);
    bpf_reg_state* r0 = &regs[BPF_REG_0];
    u32 ret_type = fn->ret_type;
    u32 ret_flag = type_flag(ret_type);

    switch (base_type(ret_type)) {
    case RET_INTEGER:
        mark_reg_unknown(env, regs, BPF_REG_0);
        return 0;
    case RET_VOID:
        // A void helper leaves no value, so the program must write R0 before it may read it again.
        r0->type = NOT_INIT;
        return 0;
    case RET_PTR_TO_MAP_VALUE:
        // The pointer cases begin by giving the register a known zero offset, so the result points
        // to the start of its object. This has to come before the type, map and size are written
        // over it.
        mark_reg_known_zero(env, regs, BPF_REG_0);
        if (!meta->map_ptr) {
            verbose(env, "kernel subsystem misconfigured verifier\n");
            return -EINVAL;
        }
        r0->map_ptr = meta->map_ptr;
        r0->map_uid = u32(meta->map_uid);
        r0->type = PTR_TO_MAP_VALUE | ret_flag;
        // A map value that holds a spin lock needs an id of its own, so that lock and unlock can
        // be matched to the same value. A pointer that may be null is left out here, since
        // type_helper_result gives it an id anyway.
        if (!(ret_type & PTR_MAYBE_NULL) && btf_record_has_field(meta->map_ptr->record, BPF_SPIN_LOCK))
            r0->id = ++env->id_gen;
        return 0;
    case RET_PTR_TO_SOCKET:
        mark_reg_known_zero(env, regs, BPF_REG_0);
        r0->type = PTR_TO_SOCKET | ret_flag;
        return 0;
    case RET_PTR_TO_SOCK_COMMON:
        mark_reg_known_zero(env, regs, BPF_REG_0);
        r0->type = PTR_TO_SOCK_COMMON | ret_flag;
        return 0;
    case RET_PTR_TO_TCP_SOCK:
        mark_reg_known_zero(env, regs, BPF_REG_0);
        r0->type = PTR_TO_TCP_SOCK | ret_flag;
        return 0;
    case RET_PTR_TO_MEM:
        mark_reg_known_zero(env, regs, BPF_REG_0);
        r0->type = PTR_TO_MEM | ret_flag;
        // The size comes from the call's arguments, as collected in the record, and bounds later
        // accesses through R0.
        r0->mem_size = u32(meta->mem_size);
        return 0;
    case RET_PTR_TO_MEM_OR_BTF_ID: {
        mark_reg_known_zero(env, regs, BPF_REG_0);
        // Modifiers such as const are skipped so that the kind of the underlying type decides.
        // Without type information t stays null, and the call ends in the size error below.
        const btf_type* t = meta->ret_btf ? btf_type_skip_modifiers(meta->ret_btf, meta->ret_btf_id, nullptr) : nullptr;
        if (t && (btf_kind(t) == BTF_KIND_STRUCT || btf_kind(t) == BTF_KIND_UNION)) {
            // Read-only memory means nothing for a typed pointer.
            r0->type = PTR_TO_BTF_ID | (ret_flag & ~MEM_RDONLY);
            r0->btf = meta->ret_btf;
            r0->btf_id = meta->ret_btf_id;
            return 0;
        }
        // A type that is neither struct nor union is handled as plain memory of its own size: a
        // four-byte integer gives PTR_TO_MEM with mem_size 4. If no size can be found the call is
        // refused, as later accesses could not be bounded.
        u32 tsize = 0;
        const btf_type* ret = t ? btf_resolve_size(meta->ret_btf, t, &tsize) : ERR_PTR<btf_type>(-EINVAL);
        if (IS_ERR(ret)) {
            verbose(env, "unable to resolve the size of type '%s': %ld\n",
                    t ? btf_name_by_offset(meta->ret_btf, t->name_off) : "", PTR_ERR(ret));
            return -EINVAL;
        }
        r0->type = PTR_TO_MEM | ret_flag;
        r0->mem_size = tsize;
        return 0;
    }
    case RET_PTR_TO_BTF_ID: {
        mark_reg_known_zero(env, regs, BPF_REG_0);
        r0->type = PTR_TO_BTF_ID | ret_flag;
        struct btf* ret_btf;
        u32 ret_btf_id;
        // For kptr_xchg the returned type is that of the pointer field in the map value, so it
        // differs between calls and cannot come from the prototype. If its BTF is not the
        // kernel's, the object has a type the program defined and is marked MEM_ALLOC.
        if (func_id == BPF_FUNC_kptr_xchg) {
            ret_btf = meta->kptr_field->kptr.btf;
            ret_btf_id = meta->kptr_field->kptr.btf_id;
            if (ret_btf && !btf_is_kernel(ret_btf))
                r0->type |= MEM_ALLOC;
        } else {
            // A poisoned return id is a placeholder that should have been replaced for this
            // program. It is refused before the pointer is followed below.
            if (fn->ret_btf_id == BPF_PTR_POISON) {
                verbose(env, "verifier internal error:");
                verbose(env, "func %s has non-overwritten BPF_PTR_POISON return type\n", func_id_name(func_id));
                return -EINVAL;
            }
            ret_btf = bpf_get_btf_kestrum();
            ret_btf_id = fn->ret_btf_id ? *fn->ret_btf_id : 0;
        }
        // Type id 0 stands for void in BTF and names no object, so a missing id ends here as well.
        if (!ret_btf_id) {
            verbose(env, "invalid return type %u of func %s#%d\n", base_type(ret_type), func_id_name(func_id),
                    func_id);
            return -EINVAL;
        }
        r0->btf = ret_btf;
        r0->btf_id = ret_btf_id;
        return 0;
    }
    default:
        verbose(env, "unknown return type %u of func %s#%d\n", base_type(ret_type), func_id_name(func_id), func_id);
        return -EINVAL;
    }
}

void refine_retval_range(bpf_verifier_env* env, const bpf_func_proto* fn, int func_id, const bpf_call_arg_meta* meta)
{
    bpf_reg_state* r0 = &cur_regs(env)[BPF_REG_0];
    // The bounds apply to numbers; for a pointer in R0 they would have no meaning.
    if (fn->ret_type != RET_INTEGER)
        return;
    switch (func_id) {
    case BPF_FUNC_get_task_stack:
    case BPF_FUNC_get_stack:
    case BPF_FUNC_probe_read_str:
    case BPF_FUNC_probe_read_kernel_str:
    case BPF_FUNC_probe_read_user_str:
        // The result is a length up to the largest size the buffer argument may have, or a
        // negative error. For a 64-byte buffer R0 lies between -4095 and 64, so after ruling out
        // negative values a program can use it as a length. Just the signed bounds are set by
        // hand, and reg_bounds_sync carries them over to the others.
        r0->smax_value = s64(meta->msize_max_value);
        r0->s32_max_value = s32(meta->msize_max_value);
        r0->smin_value = -MAX_ERRNO_VALUE;
        r0->s32_min_value = s32(-MAX_ERRNO_VALUE);
        reg_bounds_sync(r0);
        break;
    case BPF_FUNC_get_smp_processor_id:
        // One processor: the number is always 0.
        r0->umin_value = r0->umax_value = 0;
        r0->u32_min_value = r0->u32_max_value = 0;
        r0->smin_value = r0->smax_value = 0;
        r0->s32_min_value = r0->s32_max_value = 0;
        reg_bounds_sync(r0);
        break;
    default:
        break;
    }
}

// ---- The call check ----------------------------------------------------------------------------------

// One helper call as its steps see it: the prototype, the argument record
// the argument checks fill, and whether packet pointers die after it.
struct helper_call {
    bpf_verifier_env* env;
    bpf_insn* insn;
    int insn_idx;
    int func_id;
    const bpf_func_proto* fn;
    // Null for a helper that starts no callback; helper_rule_callback hands it on to
    // push_callback_call.
    set_callee_state_fn callback_state;
    bpf_call_arg_meta meta;
    // Starts from the helper's general property and may be raised by helper_rule_dynptr_write,
    // where the answer depends on the dynptr passed. It is read at the very end of
    // check_helper_call.
    bool changes_data;
};

// The helper's prototype for this program, or null after logging why the
// call is refused (unknown, not allowed here, a misconfigured prototype).
const bpf_func_proto* helper_proto(bpf_verifier_env* env, int func_id)
{
    // The number comes from the instruction and is signed, so it is checked at both ends before
    // the casts to u32 below.
    if (func_id < 0 || func_id >= __BPF_FUNC_MAX_ID) {
        verbose(env, "invalid func %s#%d\n", func_id_name(func_id), func_id);
        return nullptr;
    }
    // A program type without operations or without a lookup function offers no helpers, which is
    // reported like an unknown helper.
    const bpf_func_proto* fn =
        env->ops && env->ops->get_func_proto ? env->ops->get_func_proto(u32(func_id), env->prog) : nullptr;
    if (!fn) {
        verbose(env, "unknown func %s#%d\n", func_id_name(func_id), func_id);
        return nullptr;
    }
    if (fn->allowed && !fn->allowed(env->prog)) {
        verbose(env, "helper call is not allowed in probe\n");
        return nullptr;
    }
    if (!env->prog->aux->sleepable && fn->might_sleep) {
        verbose(env, "helper call might sleep in a non-sleepable prog\n");
        return nullptr;
    }
    // Such a helper acts on the packet behind the context, so its prototype must take the context
    // first. Anything else is a mistake in the prototype, not in the program.
    if (bpf_helper_changes_pkt_data(u32(func_id)) && fn->arg_type[0] != ARG_PTR_TO_CTX) {
        verbose(env, "kernel subsystem misconfigured func %s#%d: r1 != ctx\n", func_id_name(func_id), func_id);
        return nullptr;
    }
    // A callback-starting helper must be given its callback.
    if (!check_func_proto(fn) || (callback_state_of(func_id) && !has_callback_arg(fn))) {
        verbose(env, "kernel subsystem misconfigured func %s#%d\n", func_id_name(func_id), func_id);
        return nullptr;
    }
    return fn;
}

// Inside an RCU read section no helper may sleep; a sleepable program's
// storage lookups there must not allocate with sleeping flags.
int check_helper_in_rcu(helper_call* c)
{
    bpf_verifier_env* env = c->env;
    if (!env->cur_state->active_rcu_lock)
        return 0;
    if (c->fn->might_sleep) {
        verbose(env, "sleepable helper %s#%d in rcu_read_lock region\n", func_id_name(c->func_id), c->func_id);
        return -EINVAL;
    }
    // The mark stays on the instruction once a path has reached the call inside a read section,
    // even if other paths reach it outside one.
    if (env->prog->aux->sleepable && is_storage_get_function(c->func_id))
        env->insn_aux_data[c->insn_idx].storage_get_func_atomic = true;
    return 0;
}

// The argument registers against the prototype, the instruction's map and
// key records, and the raw-mode buffer the helper fills.
int check_helper_args(helper_call* c)
{
    bpf_verifier_env* env = c->env;
    // check_func_arg fills the record one argument after the other, including the map, the buffer
    // size and the register to release. The steps after the loop read these, so they cannot be
    // moved before it.
    for (u32 i = 0; i < MAX_BPF_FUNC_REG_ARGS; i++) {
        int err = check_func_arg(env, i, &c->meta, c->fn, c->insn_idx);
        if (err)
            return err;
    }
    int err = record_func_map(env, &c->meta, c->func_id, c->insn_idx);
    if (err)
        return err;
    err = record_func_key(env, &c->meta, c->func_id, c->insn_idx);
    if (err)
        return err;
    // What a raw-mode buffer held before does not matter: the helper fills
    // it, so its bytes are initialised after the call.
    for (int i = 0; i < c->meta.access_size; i++) {
        // The buffer is checked as a series of one-byte writes with no source register, which is
        // what -1 says. An access_size of 16 checks offsets 0 to 15 from the recorded register,
        // and 0 checks nothing.
        err = check_mem_access(env, c->insn_idx, u32(c->meta.regno), i, BPF_B, BPF_WRITE, -1, false, false);
        if (err)
            return err;
    }
    return 0;
}

// The reference a releasing helper takes: a dynptr's stack slots, a
// referenced object, or null (allowed, nothing done).
int release_helper_arg(helper_call* c)
{
    bpf_verifier_env* env = c->env;
    const bpf_call_arg_meta& meta = c->meta;
    // Register 0 cannot be an argument, so zero means that this helper releases nothing.
    if (!meta.release_regno)
        return 0;
    bpf_reg_state* regs = cur_regs(env);
    // The error stands unless one of the branches below replaces it, so a register that is neither
    // null nor backed by a reference is refused.
    int err = -EINVAL;
    // Registers count from R1 and the prototype's arguments from 0: releasing R2 looks at
    // arg_type[1].
    if (arg_type_is_dynptr(c->fn->arg_type[meta.release_regno - BPF_REG_1])) {
        if (regs[meta.release_regno].type == CONST_PTR_TO_DYNPTR) {
            verbose(env, "verifier internal error: CONST_PTR_TO_DYNPTR cannot be released\n");
            return -EFAULT;
        }
        err = unmark_stack_slots_dynptr(env, &regs[meta.release_regno]);
    } else if (meta.ref_obj_id) {
        err = release_reference(env, meta.ref_obj_id);
    } else if (register_is_null(&regs[meta.release_regno])) {
        err = 0;
    }
    if (err)
        verbose(env, "func %s#%d reference has not been acquired before\n", func_id_name(c->func_id), c->func_id);
    return err;
}

// ---- Rules of individual helpers ----------------------------------------------------------------------

int helper_rule_tail_call(helper_call* c)
{
    // A successful tail call does not return, so a reference still held at this point could never
    // be released by this program.
    int err = check_reference_leak(c->env);
    if (err)
        verbose(c->env, "tail_call would lead to reference leak\n");
    return err;
}

int helper_rule_get_local_storage(helper_call* c)
{
    // The flags argument is reserved.
    if (!register_is_null(&cur_regs(c->env)[BPF_REG_2])) {
        verbose(c->env, "get_local_storage() doesn't support non-zero flags\n");
        return -EINVAL;
    }
    return 0;
}

int helper_rule_callback(helper_call* c)
{
    // Four helpers use this directly from the table, and helper_rule_loop uses it while rounds
    // remain. The callback is then explored with the callee state chosen in callback_state_of.
    return push_callback_call(c->env, c->insn, c->insn_idx, int(c->meta.subprogno), c->callback_state);
}

int helper_rule_snprintf(helper_call* c) { return check_bpf_snprintf_call(c->env, cur_regs(c->env)); }

int helper_rule_loop(helper_call* c)
{
    bpf_verifier_env* env = c->env;
    // This runs on each visit, including the last one that starts no callback, so every path with
    // other flags or another callback reaches the inline record.
    update_loop_inline_state(env, c->meta.subprogno);
    // Whether the loop's rounds are done is decided by R1.
    int err = mark_chain_precision(env, BPF_REG_1);
    if (err)
        return err;
    // The callback is explored until the depth reaches the largest possible number of rounds. With
    // an umax_value of 3, depths 0, 1 and 2 start it and depth 3 goes on behind the call; with 0
    // it is not started at all.
    if (cur_func(env)->callback_depth < cur_regs(env)[BPF_REG_1].umax_value)
        return helper_rule_callback(c);
    // The counter belongs to the frame, so it goes back to zero for the next bpf_loop in the same
    // function.
    cur_func(env)->callback_depth = 0;
    if (env->log.level & BPF_LOG_LEVEL2)
        verbose(env, "frame%d bpf_loop iteration limit reached\n", env->cur_state->curframe);
    return 0;
}

int helper_rule_dynptr_from_mem(helper_call* c)
{
    const bpf_reg_state* r1 = &cur_regs(c->env)[BPF_REG_1];
    // Only a pointer to a map value may back such a dynptr; stack memory, for one, is refused.
    if (r1->type != PTR_TO_MAP_VALUE) {
        verbose(c->env, "Unsupported reg type %s for bpf_dynptr_from_mem data\n", reg_type_str(c->env, r1->type));
        return -EACCES;
    }
    return 0;
}

int helper_rule_set_retval(helper_call* c)
{
    const bpf_prog* prog = c->env->prog;
    // Type 0 in the function prototype means that the hook returns void, so there is no return
    // value to set.
    if (resolve_prog_type(prog) == PROG_TYPE_LSM && prog->expected_attach_type == BPF_LSM_CGROUP &&
        prog->aux->attach_func_proto && !prog->aux->attach_func_proto->type) {
        verbose(c->env, "BPF_LSM_CGROUP that attach to void LSM hooks can't modify return value!\n");
        return -EINVAL;
    }
    return 0;
}

// The data pointer of a dynptr lives as long as the dynptr: the call's
// record takes the first dynptr argument's id and reference.
int helper_rule_dynptr_data(helper_call* c)
{
    bpf_verifier_env* env = c->env;
    const bpf_reg_state* regs = cur_regs(env);
    for (int i = 0; i < MAX_BPF_FUNC_REG_ARGS; i++) {
        if (!arg_type_is_dynptr(c->fn->arg_type[i]))
            continue;
        const bpf_reg_state* reg = &regs[BPF_REG_1 + i];
        // The argument checks should have left both fields empty. Writing over a reference that
        // was already recorded would tie the result to the wrong object.
        if (c->meta.dynptr_id) {
            verbose(env, "verifier internal error: meta.dynptr_id already set\n");
            return -EFAULT;
        }
        if (c->meta.ref_obj_id) {
            verbose(env, "verifier internal error: meta.ref_obj_id already set\n");
            return -EFAULT;
        }
        int id = dynptr_id_of(env, reg);
        if (id < 0) {
            verbose(env, "verifier internal error: failed to obtain dynptr id\n");
            return id;
        }
        int ref_obj_id = dynptr_ref_obj_id_of(env, reg);
        if (ref_obj_id < 0) {
            verbose(env, "verifier internal error: failed to obtain dynptr ref_obj_id\n");
            return ref_obj_id;
        }
        // type_helper_result copies these two to R0 after the argument registers are gone, so they
        // have to be saved in the record here.
        c->meta.dynptr_id = id;
        c->meta.ref_obj_id = ref_obj_id;
        return 0;
    }
    verbose(env, "verifier internal error: no dynptr arg found\n");
    return -EFAULT;
}

// A write through a packet dynptr changes packet data.
int helper_rule_dynptr_write(helper_call* c)
{
    const bpf_reg_state* reg = get_dynptr_arg_reg(c->env, c->fn, cur_regs(c->env));
    if (!reg)
        return -EFAULT;
    u32 type = dynptr_get_type(c->env, reg);
    // An unknown kind is an error instead of being taken as harmless, because packet pointers
    // might otherwise survive a write that changes the packet.
    if (type == BPF_DYNPTR_TYPE_INVALID)
        return -EFAULT;
    if (type == BPF_DYNPTR_TYPE_SKB)
        c->changes_data = true;
    return 0;
}

struct helper_rule {
    int func_id;
    int (*check)(helper_call* c);
};

// check_helper_rule takes the first entry with a matching number and ignores later ones, so a
// helper should appear once. A helper without an entry passes with no extra rule.
constexpr helper_rule helper_rules[] = {
    {BPF_FUNC_tail_call, helper_rule_tail_call},
    {BPF_FUNC_get_local_storage, helper_rule_get_local_storage},
    {BPF_FUNC_for_each_map_elem, helper_rule_callback},
    {BPF_FUNC_timer_set_callback, helper_rule_callback},
    {BPF_FUNC_find_vma, helper_rule_callback},
    {BPF_FUNC_user_ringbuf_drain, helper_rule_callback},
    {BPF_FUNC_snprintf, helper_rule_snprintf},
    {BPF_FUNC_loop, helper_rule_loop},
    {BPF_FUNC_dynptr_from_mem, helper_rule_dynptr_from_mem},
    {BPF_FUNC_set_retval, helper_rule_set_retval},
    {BPF_FUNC_dynptr_data, helper_rule_dynptr_data},
    {BPF_FUNC_dynptr_write, helper_rule_dynptr_write},
};

// The rule of the called helper, when it has one of its own.
int check_helper_rule(helper_call* c)
{
    for (const helper_rule& rule : helper_rules)
        if (rule.func_id == c->func_id)
            return rule.check(c);
    return 0;
}

// ---- After the call -----------------------------------------------------------------------------------

// The caller-saved registers die; R0 takes the helper's return type, with
// the reference it carries or acquires and the range of its value.
int type_helper_result(helper_call* c)
{
    bpf_verifier_env* env = c->env;
    const bpf_call_arg_meta& meta = c->meta;
    bpf_reg_state* regs = cur_regs(env);
    // This has to wait until the release and the helper's own rule are done, as both still read
    // the argument registers.
    clear_caller_saved_regs(env, regs);
    regs[BPF_REG_0].subreg_def = DEF_NOT_SUBREG;  // the result is 64 bits wide
    int err = set_return_reg(env, c->fn, c->func_id, &meta);
    if (err)
        return err;
    // A pointer that may be null needs a fresh id so that a null test on one copy also settles the
    // other copies.
    if (regs[BPF_REG_0].type & PTR_MAYBE_NULL)
        regs[BPF_REG_0].id = ++env->id_gen;
    if (is_ptr_cast_function(c->func_id)) {
        // The result dies with the argument's reference.
        regs[BPF_REG_0].ref_obj_id = u32(meta.ref_obj_id);
    } else if (c->func_id == BPF_FUNC_dynptr_data) {
        // The slice takes the dynptr's reference and its id as well, so it can be invalidated with
        // the dynptr even when that holds no reference.
        regs[BPF_REG_0].ref_obj_id = u32(meta.ref_obj_id);
        regs[BPF_REG_0].dynptr_id = u32(meta.dynptr_id);
    } else if (is_acquire_function(c->func_id, meta.map_ptr)) {
        // The new reference is tied to this instruction. Its id replaces the one given above for a
        // nullable pointer, so the null test and the release both refer to the same object.
        int id = acquire_reference_state(env, c->insn_idx);
        if (id < 0)
            return id;
        regs[BPF_REG_0].id = u32(id);
        regs[BPF_REG_0].ref_obj_id = u32(id);
    }
    // The range goes last because set_return_reg marks an integer result as completely unknown and
    // would wipe it.
    refine_retval_range(env, c->fn, c->func_id, &meta);
    return 0;
}

// What the program records for the rewriting and the runtime: stack
// helpers (refused, as call chains need perf events) and the function-IP
// helper.
int note_helper_use(bpf_verifier_env* env, int func_id)
{
    if (func_id == BPF_FUNC_get_stack || func_id == BPF_FUNC_get_task_stack) {
        // Call chains need perf events, which this system does not have.
        verbose(env, "func %s#%d not supported without CONFIG_PERF_EVENTS\n", func_id_name(func_id), func_id);
        return -ENOTSUPP;
    }
    // The flag is set on the whole program and stays set once any explored path reaches such a
    // call.
    if (func_id == BPF_FUNC_get_stackid)
        env->prog->call_get_stack = true;
    if (func_id == BPF_FUNC_get_func_ip) {
        int err = check_get_func_ip(env);
        if (err)
            return err;
        env->prog->call_get_func_ip = true;
    }
    return 0;
}

}  // namespace

// Checks one helper call and leaves the state as it is after the call. Arguments come first
// because they fill the record; release and the helper's own rule follow while R1 to R5 still hold
// them; then R0 is typed. After that come the match between map and helper and the program flags.
// The first error ends the chain, and a nonzero result refuses the program.
int check_helper_call(bpf_verifier_env* env, bpf_insn* insn, int* insn_idx_p)
{
    int func_id = insn->imm;
    const bpf_func_proto* fn = helper_proto(env, func_id);
    if (!fn)
        return -EINVAL;
    helper_call c{.env = env,
                  .insn = insn,
                  .insn_idx = *insn_idx_p,
                  .func_id = func_id,
                  .fn = fn,
                  .callback_state = callback_state_of(func_id),
                  .meta = {},
                  .changes_data = bpf_helper_changes_pkt_data(u32(func_id))};
    // Set before the arguments are checked, because it belongs to what check_func_arg gets to see
    // through the record.
    c.meta.pkt_access = fn->pkt_access;
    int err = check_helper_in_rcu(&c);
    if (err)
        return err;
    c.meta.func_id = func_id;
    err = check_helper_args(&c);
    if (!err)
        err = release_helper_arg(&c);
    if (!err)
        err = check_helper_rule(&c);
    if (!err)
        err = type_helper_result(&c);
    if (!err)
        err = check_map_func_compatibility(env, c.meta.map_ptr, func_id);
    if (!err)
        err = note_helper_use(env, func_id);
    if (err)
        return err;
    // Bounds checked against the old packet no longer hold once its data may have changed or
    // moved, so the program has to load and check its packet pointers again. It waits until the
    // end because a helper rule may still set changes_data.
    if (c.changes_data)
        clear_all_pkt_pointers(env);
    return 0;
}

}  // namespace orvek
