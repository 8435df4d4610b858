// What the verifier's own sources share and nobody else uses: the
// predicates of argument, register and program types and of the call
// structure of states, and the calls between the verifier's passes. The
// records of a check, the per-type operations and the calls the BTF code,
// the program types and the JIT make of the verifier are in
// <orvek/bpf_verifier.h>; the scalar arithmetic the bounds steps share is
// in scalar_bounds.h.
//
// Where each area lives:
//
// | area                                                  | source                     |
// |-------------------------------------------------------|----------------------------|
// | the check's entry, environment and pass sequence      | verifier.cpp               |
// | the main walk, class checks, atomics, exit rules      | verifier_walk.cpp          |
// | subprograms, control-flow check, stack depth          | verifier_cfg.cpp           |
// | states, the branch stack, pruning, loop entries       | verifier_states.cpp        |
// | function and line information, CO-RE records          | verifier_linfo.cpp         |
// | map and BTF references of 64-bit immediate loads      | verifier_ld_imm64.cpp      |
// | attach checks at load                                 | verifier_attach.cpp        |
// | the attach-target check                               | verifier_attach_target.cpp |
// | register state and scalar bounds                      | verifier_regs.cpp          |
// | ALU checks                                            | verifier_alu.cpp           |
// | conditional jumps and linked registers                | verifier_jmp.cpp           |
// | precision backtracking                                | verifier_precision.cpp     |
// | speculation sanitising                                | verifier_sanitize.cpp      |
// | pointer arithmetic                                    | verifier_ptr_alu.cpp       |
// | packet ranges and null checks                         | verifier_pkt.cpp           |
// | memory access checks by base type                     | verifier_mem.cpp           |
// | stack slots: spills, fills, initialised ranges        | verifier_stack.cpp         |
// | helper calls                                          | verifier_helper.cpp        |
// | helper arguments, memory and size arguments           | verifier_args.cpp          |
// | references, dynptrs, iterators, spin locks            | verifier_refs.cpp          |
// | kfunc calls: descriptors, the call, return types      | verifier_kfunc.cpp         |
// | kfunc arguments by kind                               | verifier_kfunc_args.cpp    |
// | BPF-to-BPF calls, callbacks, function return          | verifier_calls.cpp         |
// | state lines of the log                                | verifier_print.cpp         |
// | the passes after the walk                             | verifier_passes.cpp        |
// | rewriting: context accesses, fix-ups, JIT subprograms | verifier_fixups.cpp        |
// | the log itself                                        | log.cpp                    |
// | the instruction printer                               | disasm.cpp                 |
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/slab.h>
#include <orvek/tnum.h>

namespace orvek {

// ---- Predicates ------------------------------------------------------------------------------------

inline bool arg_type_is_dynptr(u32 type) { return base_type(type) == ARG_PTR_TO_DYNPTR; }
inline bool type_may_be_null(u32 type) { return type & PTR_MAYBE_NULL; }
inline bool type_is_non_owning_ref(u32 type)
{
    return base_type(type) == PTR_TO_BTF_ID && (type & MEM_ALLOC) && (type & NON_OWN_REF);
}
// A register known to hold the scalar 0.
inline bool register_is_null(const bpf_reg_state* reg)
{
    return reg->type == SCALAR_VALUE && tnum_equals_const(reg->var_off, 0);
}
// The type whose rules the verifier applies: an extension program takes
// its target's. The attach step records that type before the walk; the
// passes before it (map resolution) find it in the target program the load
// holds. An extension with neither keeps its own type.
inline u32 resolve_prog_type(const bpf_prog* prog)
{
    if (prog->type != BPF_PROG_TYPE_EXT)
        return prog->type;
    if (prog->aux->saved_dst_prog_type)
        return prog->aux->saved_dst_prog_type;
    return prog->aux->dst_prog ? u32(prog->aux->dst_prog->type) : u32(BPF_PROG_TYPE_EXT);
}
// The program type whose hook applies: an extension program's is that of
// the program it extends (dst_prog).
inline u32 resolve_prog_type_dst(const bpf_prog* prog)
{
    if (prog->type == BPF_PROG_TYPE_EXT && prog->aux->dst_prog)
        return prog->aux->dst_prog->type;
    return prog->type;
}
// A subprogram is global when the func info says so (the precision walk
// also runs on programs with no aux record).
inline bool subprog_is_global(const bpf_verifier_env* env, int subprog)
{
    const bpf_func_info_aux* aux = env->prog->aux ? env->prog->aux->func_info_aux : nullptr;
    return aux && aux[subprog].linkage == BTF_FUNC_GLOBAL;
}
// Two states are at the same calls when every frame's call site matches.
inline bool same_callsites(const bpf_verifier_state* a, const bpf_verifier_state* b)
{
    if (a->curframe != b->curframe)
        return false;
    for (int fr = int(a->curframe); fr >= 0; fr--)
        if (a->frame[fr]->callsite != b->frame[fr]->callsite)
            return false;
    return true;
}

// ---- Calls between the verifier's parts ------------------------------------------------------------

ORVEK_C_BEGIN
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

// Frees a function frame and its reference and stack arrays (null: nothing).
inline void free_func_state(bpf_func_state* state)
{
    if (!state)
        return;
    kfree(state->refs);
    kfree(state->stack);
    kfree(state);
}

// The local-storage get helpers, which allocate and so take a GFP argument
// the verifier sets.
inline bool is_storage_get_function(int func_id)
{
    return func_id == BPF_FUNC_sk_storage_get || func_id == BPF_FUNC_inode_storage_get ||
           func_id == BPF_FUNC_task_storage_get || func_id == BPF_FUNC_cgrp_storage_get;
}

// Marks a stack slot for the verifier log's state dump (the first 64 slots).
inline void mark_stack_slot_scratched(bpf_verifier_env* env, int spi)
{
    if (spi >= 0 && spi < 64)
        env->scratched_stack_slots |= u64(1) << spi;
}

// States, frames, branches and checkpoints may take much memory on a small
// board before the instruction budget ends a walk: their allocations fail
// instead of driving the system out of memory, and the load ends with
// -ENOMEM.
constexpr gfp_t GFP_VERIFIER_STATE = GFP_KERNEL | __GFP_RETRY_MAYFAIL | __GFP_NOWARN;

// The dynamic-pointer kind bits of an argument or register type.
constexpr u32 DYNPTR_TYPE_FLAG_MASK = DYNPTR_TYPE_LOCAL | DYNPTR_TYPE_RINGBUF | DYNPTR_TYPE_SKB | DYNPTR_TYPE_XDP;

// Program and map type numbers, as numbered in the load request, of the
// types this build has no type of its own for.
constexpr u32 PROG_TYPE_KPROBE = 2;
constexpr u32 PROG_TYPE_LSM = 29;
constexpr u32 MAP_TYPE_XSKMAP = 17;

}  // namespace orvek
