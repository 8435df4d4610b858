// References, dynptrs, iterators and spin locks: the references a frame
// holds and the registers that die with them, the leak check, dynptrs in
// stack slots with their creation, use, overwrite and release, the one spin
// lock a path may hold,
// and the open-coded iterators kfuncs make, step and tear down in stack
// slots.
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "btf_priv.h"
#include "verifier_internal.h"

namespace orvek {

namespace {

// Tracks what a program holds while it is checked: counted references, dynptrs and iterators in
// stack slots, and the active spin lock. acquire_reference_state adds an entry to the current
// frame, and its id is stored in the slots that depend on it; release_reference removes the entry
// and invalidates registers with that id across frames. Dynptr and iterator arguments share one
// pattern: find the slot index, check the slot types, then either store and mark the slots, or
// mark them read. An object starts at the highest of its slot indexes, because indexes grow as
// addresses fall.
constexpr int BPF_DYNPTR_NR_SLOTS = 2;
constexpr int BPF_DYNPTR_SIZE = 16;

// Bytes -1 to -8 fall in slot 0 and -9 to -16 in slot 1: -16 gives 15 / 8 = 1.
int spi_of(s32 off) { return (-off - 1) / BPF_REG_SIZE; }

// A register that lost what it pointed to: unusable, or an unknown number
// for a loader that may see addresses.
void mark_reg_invalid(const bpf_verifier_env* env, bpf_reg_state* reg)
{
    if (!env->allow_ptr_leaks)
        __mark_reg_not_init(env, reg);
    else
        __mark_reg_unknown(env, reg);
}

// Every register and spilled register of every frame of the state.
template <class F>
void for_each_reg(bpf_verifier_state* vstate, F fn)
{
    for (u32 i = 0; i <= vstate->curframe; i++) {
        bpf_func_state* state = vstate->frame[i];
        for (int r = 0; r < MAX_BPF_REG; r++)
            fn(&state->regs[r]);
        // Slots of dynptrs and iterators also keep data in spilled_ptr but are not passed to fn;
        // they are reset separately, as unmark_stack_slots_dynptr does after release_reference.
        for (u32 s = 0; s < state->allocated_stack / BPF_REG_SIZE; s++)
            if (state->stack[s].slot_type[0] == STACK_SPILL)
                fn(&state->stack[s].spilled_ptr);
    }
}

u32 arg_to_dynptr_type(u32 arg_type)
{
    switch (arg_type & DYNPTR_TYPE_FLAG_MASK) {
    case DYNPTR_TYPE_LOCAL:
        return BPF_DYNPTR_TYPE_LOCAL;
    case DYNPTR_TYPE_RINGBUF:
        return BPF_DYNPTR_TYPE_RINGBUF;
    case DYNPTR_TYPE_SKB:
        return BPF_DYNPTR_TYPE_SKB;
    case DYNPTR_TYPE_XDP:
        return BPF_DYNPTR_TYPE_XDP;
    default:
        return BPF_DYNPTR_TYPE_INVALID;
    }
}

bool dynptr_type_refcounted(u32 type) { return type == BPF_DYNPTR_TYPE_RINGBUF; }

int dynptr_get_spi(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    return stack_slot_obj_get_spi(env, reg, "dynptr", BPF_DYNPTR_NR_SLOTS);
}

// Both halves get the same id and differ in first_slot. destroy_if_dynptr_stack_slot compares that
// id with the dynptr_id of memory registers to find slices, and uses first_slot to reach the start
// from either half.
void mark_dynptr_reg(bpf_reg_state* reg, u32 type, bool first_slot, u32 dynptr_id)
{
    __mark_reg_known_zero(reg);
    reg->type = CONST_PTR_TO_DYNPTR;
    reg->id = dynptr_id;
    reg->dynptr.type = type;
    reg->dynptr.first_slot = first_slot;
}

// Expects the two slots to be within the tracked stack already; process_dynptr_func does its
// stores first for that reason. A pointer at fp-16 gives spi 1, so the dynptr takes slots 1 and 0,
// with slot 1 as its first. A refcounted dynptr then gets a reference, either new or shared with
// the dynptr it was cloned from.
int mark_stack_slots_dynptr(bpf_verifier_env* env, bpf_reg_state* reg, u32 arg_type, int insn_idx,
                            int clone_ref_obj_id)
{
    bpf_func_state* state = func(env, reg);
    int spi = dynptr_get_spi(env, reg);
    if (spi < 0)
        return spi;
    // The two slots need not belong to one dynptr: both are cleared.
    int err = destroy_if_dynptr_stack_slot(env, state, spi);
    if (err)
        return err;
    err = destroy_if_dynptr_stack_slot(env, state, spi - 1);
    if (err)
        return err;
    for (int i = 0; i < BPF_REG_SIZE; i++) {
        state->stack[spi].slot_type[i] = STACK_DYNPTR;
        state->stack[spi - 1].slot_type[i] = STACK_DYNPTR;
    }
    u32 type = arg_to_dynptr_type(arg_type);
    if (type == BPF_DYNPTR_TYPE_INVALID)
        return -EINVAL;
    u32 id = ++env->id_gen;
    mark_dynptr_reg(&state->stack[spi].spilled_ptr, type, true, id);
    mark_dynptr_reg(&state->stack[spi - 1].spilled_ptr, type, false, id);
    if (dynptr_type_refcounted(type)) {
        // A clone takes the id of the dynptr it copies instead of a new entry, so one release ends
        // the whole group.
        int ref = clone_ref_obj_id;
        if (!ref) {
            ref = acquire_reference_state(env, insn_idx);
            if (ref < 0)
                return ref;
        }
        state->stack[spi].spilled_ptr.ref_obj_id = u32(ref);
        state->stack[spi - 1].spilled_ptr.ref_obj_id = u32(ref);
    }
    // The slots are now fully overwritten: the written mark keeps later reads from reaching back
    // to what a parent state had there.
    state->stack[spi].spilled_ptr.live |= REG_LIVE_WRITTEN;
    state->stack[spi - 1].spilled_ptr.live |= REG_LIVE_WRITTEN;
    return 0;
}

// Room for a new dynptr: a stack pointer whose slots are valid or lie
// beyond the tracked stack (which the stores then grow).
bool is_dynptr_reg_valid_uninit(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    if (reg->type == CONST_PTR_TO_DYNPTR)
        return false;
    int spi = dynptr_get_spi(env, reg);
    return spi >= 0 || spi == -ERANGE;
}

bool is_dynptr_reg_valid_init(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    if (reg->type == CONST_PTR_TO_DYNPTR)
        return true;
    bpf_func_state* state = func(env, reg);
    int spi = dynptr_get_spi(env, reg);
    if (spi < 0)
        return false;
    // Refuses a pointer into the middle: for a dynptr at fp-24 in slots 2 and 1, a pointer to
    // fp-16 gives spi 1, whose first_slot is false.
    if (!state->stack[spi].spilled_ptr.dynptr.first_slot)
        return false;
    for (int i = 0; i < BPF_REG_SIZE; i++)
        if (state->stack[spi].slot_type[i] != STACK_DYNPTR || state->stack[spi - 1].slot_type[i] != STACK_DYNPTR)
            return false;
    return true;
}

bool is_dynptr_type_expected(bpf_verifier_env* env, const bpf_reg_state* reg, u32 arg_type)
{
    if (!(arg_type & DYNPTR_TYPE_FLAG_MASK))
        return true;
    u32 type = arg_to_dynptr_type(arg_type);
    if (reg->type == CONST_PTR_TO_DYNPTR)
        return reg->dynptr.type == type;
    int spi = dynptr_get_spi(env, reg);
    if (spi < 0)
        return false;
    return func(env, reg)->stack[spi].spilled_ptr.dynptr.type == type;
}

int mark_dynptr_read(bpf_verifier_env* env, const bpf_reg_state* reg)
{
    if (reg->type == CONST_PTR_TO_DYNPTR)
        return 0;
    bpf_func_state* state = func(env, reg);
    int spi = dynptr_get_spi(env, reg);
    if (spi < 0)
        return spi;
    int err = mark_reg_read(env, &state->stack[spi].spilled_ptr, state->stack[spi].spilled_ptr.parent, REG_LIVE_READ64);
    if (err)
        return err;
    return mark_reg_read(env, &state->stack[spi - 1].spilled_ptr, state->stack[spi - 1].spilled_ptr.parent,
                         REG_LIVE_READ64);
}

}  // namespace

// ---- References -----------------------------------------------------------------------------------

int acquire_reference_state(bpf_verifier_env* env, int insn_idx)
{
    bpf_func_state* state = cur_func(env);
    auto* refs = static_cast<bpf_reference_state*>(
        krealloc_array(state->refs, state->acquired_refs + 1, sizeof(bpf_reference_state), GFP_KERNEL));
    if (!refs)
        return -ENOMEM;
    // krealloc_array leaves the old array in place on failure, so state->refs changes only after
    // the null check, and the state still owns a valid array when -ENOMEM is returned.
    state->refs = refs;
    int id = int(++env->id_gen);
    // callback_ref records the callback frame that took the reference, or 0 outside callbacks;
    // release and the leak check compare it with frameno to tell a callback's own references from
    // its caller's.
    refs[state->acquired_refs] = bpf_reference_state{
        .id = u32(id),
        .insn_idx = u32(insn_idx),
        .callback_ref = state->in_callback_fn ? state->frameno : 0,
    };
    state->acquired_refs++;
    return id;
}

// Drops one entry by id from this frame's list. -EINVAL means the id is not held here or belongs
// to a callback's caller, and the list is then unchanged.
int release_reference_state(bpf_func_state* state, int ptr_id)
{
    if (!state->acquired_refs)
        return -EINVAL;
    u32 last = state->acquired_refs - 1;
    for (u32 i = 0; i < state->acquired_refs; i++) {
        if (state->refs[i].id != u32(ptr_id))
            continue;
        // A callback cannot release what its caller holds.
        if (state->in_callback_fn && state->refs[i].callback_ref != state->frameno)
            return -EINVAL;
        // The last entry fills the gap, so the list stays dense but not in order: releasing 3 from
        // 3, 5, 7 leaves 7, 5.
        if (i != last)
            state->refs[i] = state->refs[last];
        state->refs[last] = bpf_reference_state{};
        state->acquired_refs--;
        return 0;
    }
    return -EINVAL;
}

int release_reference(bpf_verifier_env* env, int ref_obj_id)
{
    // The list entry goes first: if it may not be released, no register is touched. Copies of the
    // pointer share ref_obj_id wherever they were saved, so the registers of all frames are
    // searched although the entry is looked up in the current one.
    int err = release_reference_state(cur_func(env), ref_obj_id);
    if (err)
        return err;
    for_each_reg(env->cur_state, [&](bpf_reg_state* reg) {
        if (reg->ref_obj_id == u32(ref_obj_id))
            mark_reg_invalid(env, reg);
    });
    return 0;
}

int check_reference_leak(bpf_verifier_env* env)
{
    bpf_func_state* state = cur_func(env);
    // A plain callee hands its references back to its caller.
    if (state->frameno && !state->in_callback_fn)
        return 0;
    bool lingering = false;
    for (u32 i = 0; i < state->acquired_refs; i++) {
        // The caller's references stay its own duty; a callback has to release just those it took
        // itself.
        if (state->in_callback_fn && state->refs[i].callback_ref != state->frameno)
            continue;
        verbose(env, "Unreleased reference id=%d alloc_insn=%d\n", state->refs[i].id, state->refs[i].insn_idx);
        lingering = true;
    }
    return lingering ? -EINVAL : 0;
}

// ---- Stack objects and dynptrs --------------------------------------------------------------------

int stack_slot_obj_get_spi(bpf_verifier_env* env, const bpf_reg_state* reg, const char* obj_kind, int nr_slots)
{
    // Maps a stack pointer to the slot index where an object of nr_slots slots starts. -EINVAL
    // comes with a log message and means the pointer cannot hold the object; -ERANGE is silent and
    // means the slots lie past the tracked stack, which the checks for a new object accept and
    // those for an existing one refuse.
    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "%s has to be at a constant offset\n", obj_kind);
        return -EINVAL;
    }
    int off = reg->off + int(reg->var_off.value);
    if (off % BPF_REG_SIZE) {
        verbose(env, "cannot pass in %s at an offset=%d\n", obj_kind, off);
        return -EINVAL;
    }
    int spi = spi_of(off);
    // Slots run down from spi, so an object of two at fp-8, spi 0, would need slot -1 and reach
    // above the frame.
    if (spi + 1 < nr_slots) {
        verbose(env, "cannot pass in %s at an offset=%d\n", obj_kind, off);
        return -EINVAL;
    }
    const bpf_func_state* state = func(env, reg);
    if (spi - nr_slots + 1 < 0 || spi >= int(state->allocated_stack / BPF_REG_SIZE))
        return -ERANGE;
    return spi;
}

// Handles a dynptr argument in one of two ways, chosen by MEM_UNINIT: build a dynptr in the slots
// pointed to, or check an existing one. MEM_RDONLY says the callee leaves the dynptr itself
// unchanged, which is the condition for passing a CONST_PTR_TO_DYNPTR register.
int process_dynptr_func(bpf_verifier_env* env, int regno, int insn_idx, u32 arg_type, int clone_ref_obj_id)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    if ((arg_type & (MEM_UNINIT | MEM_RDONLY)) == (MEM_UNINIT | MEM_RDONLY)) {
        verbose(env, "verifier internal error: misconfigured dynptr helper type flags\n");
        return -EFAULT;
    }
    if (arg_type & MEM_UNINIT) {
        // The callee makes a new dynptr here.
        if (!is_dynptr_reg_valid_uninit(env, reg)) {
            verbose(env, "Dynptr has to be an uninitialized dynptr\n");
            return -EINVAL;
        }
        // Two 8-byte stores, at 0 and 8, put the slots through the normal write checks. They come
        // before the marking, which looks up the slots again and fails with -ERANGE if they are
        // still untracked.
        for (int i = 0; i < BPF_DYNPTR_SIZE; i += BPF_REG_SIZE) {
            int err = check_mem_access(env, insn_idx, u32(regno), i, BPF_DW, BPF_WRITE, -1, false, false);
            if (err)
                return err;
        }
        return mark_stack_slots_dynptr(env, reg, arg_type, insn_idx, clone_ref_obj_id);
    }
    if (reg->type == CONST_PTR_TO_DYNPTR && !(arg_type & MEM_RDONLY)) {
        verbose(env, "cannot pass pointer to const bpf_dynptr, the helper mutates it\n");
        return -EINVAL;
    }
    if (!is_dynptr_reg_valid_init(env, reg)) {
        verbose(env, "Expected an initialized dynptr as arg #%d\n", regno);
        return -EINVAL;
    }
    if (!is_dynptr_type_expected(env, reg, arg_type & ~MEM_RDONLY)) {
        verbose(env, "Expected a dynptr of type %s as arg #%d\n", dynptr_type_str(arg_to_dynptr_type(arg_type)),
                regno);
        return -EINVAL;
    }
    return mark_dynptr_read(env, reg);
}

// spi has to be the first slot of the dynptr, since spi - 1 is cleared with it. References and
// slices are not handled here.
void invalidate_dynptr(bpf_verifier_env* env, bpf_func_state* state, int spi)
{
    for (int i = 0; i < BPF_REG_SIZE; i++) {
        state->stack[spi].slot_type[i] = STACK_INVALID;
        state->stack[spi - 1].slot_type[i] = STACK_INVALID;
    }
    __mark_reg_not_init(env, &state->stack[spi].spilled_ptr);
    __mark_reg_not_init(env, &state->stack[spi - 1].spilled_ptr);
    state->stack[spi].spilled_ptr.live |= REG_LIVE_WRITTEN;
    state->stack[spi - 1].spilled_ptr.live |= REG_LIVE_WRITTEN;
}

int destroy_if_dynptr_stack_slot(bpf_verifier_env* env, bpf_func_state* state, int spi)
{
    // The cast turns a negative index into a very large one, so it counts as holding no dynptr.
    // Byte 0 speaks for the slot because marking and clearing write its eight bytes together.
    if (u32(spi) >= state->allocated_stack / BPF_REG_SIZE || state->stack[spi].slot_type[0] != STACK_DYNPTR)
        return 0;
    // To the dynptr's first slot.
    if (!state->stack[spi].spilled_ptr.dynptr.first_slot)
        spi++;
    if (dynptr_type_refcounted(state->stack[spi].spilled_ptr.dynptr.type)) {
        verbose(env, "cannot overwrite referenced dynptr\n");
        return -EINVAL;
    }
    mark_stack_slot_scratched(env, spi);
    mark_stack_slot_scratched(env, spi - 1);
    for (int i = 0; i < BPF_REG_SIZE; i++) {
        state->stack[spi].slot_type[i] = STACK_INVALID;
        state->stack[spi - 1].slot_type[i] = STACK_INVALID;
    }
    // Its slices go with it.
    u32 dynptr_id = state->stack[spi].spilled_ptr.id;
    // The id was read before the slots are reset below, as it is the link to the slices. Both the
    // null-checked and the unchecked form of a slice are caught.
    for_each_reg(env->cur_state, [&](bpf_reg_state* reg) {
        if ((reg->type == PTR_TO_MEM || reg->type == (PTR_TO_MEM | PTR_MAYBE_NULL)) && reg->dynptr_id == dynptr_id)
            mark_reg_invalid(env, reg);
    });
    __mark_reg_not_init(env, &state->stack[spi].spilled_ptr);
    __mark_reg_not_init(env, &state->stack[spi - 1].spilled_ptr);
    state->stack[spi].spilled_ptr.live |= REG_LIVE_WRITTEN;
    state->stack[spi - 1].spilled_ptr.live |= REG_LIVE_WRITTEN;
    return 0;
}

// Ends the dynptr that reg points to. For an uncounted one this clears its two slots; for a
// counted one it takes down the reference, the registers tied to it and the clones that share it.
int unmark_stack_slots_dynptr(bpf_verifier_env* env, bpf_reg_state* reg)
{
    bpf_func_state* state = func(env, reg);
    int spi = dynptr_get_spi(env, reg);
    if (spi < 0)
        return spi;
    if (!dynptr_type_refcounted(state->stack[spi].spilled_ptr.dynptr.type)) {
        invalidate_dynptr(env, state, spi);
        return 0;
    }
    int ref_obj_id = int(state->stack[spi].spilled_ptr.ref_obj_id);
    // The reference and its slices, then every clone sharing it. A
    // reference this frame may not release (a callback's of its caller's
    // dynamic pointer) refuses the call.
    if (int err = release_reference(env, ref_obj_id))
        return err;
    // release_reference skips dynptr slots, so they are found here by the shared id. Going up from
    // slot 0, the half without first_slot comes first and is passed over; the other half then
    // clears both. Spilled registers with this id were reset before, so another kind of slot still
    // carrying it is an internal error.
    for (u32 i = 0; i < state->allocated_stack / BPF_REG_SIZE; i++) {
        if (state->stack[i].spilled_ptr.ref_obj_id != u32(ref_obj_id))
            continue;
        if (state->stack[i].slot_type[0] != STACK_DYNPTR) {
            verbose(env, "verifier internal error: misconfigured ref_obj_id\n");
            return -EFAULT;
        }
        if (state->stack[i].spilled_ptr.dynptr.first_slot)
            invalidate_dynptr(env, state, int(i));
    }
    return 0;
}

// ---- Non-owning references and scalar structs -----------------------------------------------------

int ref_set_non_owning(bpf_verifier_env* env, bpf_reg_state* reg)
{
    // These pointers are dropped by process_spin_lock at unlock, so making one without a lock
    // would leave nothing to end its life.
    if (!env->cur_state->active_lock_ptr) {
        verbose(env, "verifier internal error: ref_set_non_owning w/o active lock\n");
        return -EFAULT;
    }
    if (reg->type & NON_OWN_REF) {
        verbose(env, "verifier internal error: NON_OWN_REF already set\n");
        return -EFAULT;
    }
    const btf_record* rec = reg_btf_record(reg);
    reg->type |= NON_OWN_REF;
    // A counted object is freed only after a grace period.
    if (!btf_record_empty(rec) && rec->refcount_off >= 0)
        reg->type |= MEM_RCU;
    return 0;
}

namespace {

bool is_int_or_enum(const btf_type* t)
{
    return t && (btf_kind(t) == BTF_KIND_INT || btf_kind(t) == BTF_KIND_ENUM || btf_kind(t) == BTF_KIND_ENUM64);
}

}  // namespace

bool __btf_type_is_scalar_struct(bpf_verifier_env* env, const struct btf* btf, const btf_type* t, int depth)
{
    // Accepts structs and unions built from integers and enums, held directly, in nested structs
    // or in one-dimensional arrays. Pointers, floats, empty arrays and arrays of structs are
    // refused; a struct without members passes.
    if (!is_struct_or_union(t))
        return false;
    const auto* members = reinterpret_cast<const btf_member*>(t + 1);
    for (u32 i = 0; i < btf_vlen(t); i++) {
        const btf_type* mt = btf_type_skip_modifiers(btf, members[i].type, nullptr);
        if (is_struct_or_union(mt)) {
            // Bounds the recursion: started at depth 0, a struct at depth 3 may hold scalars but
            // no further struct, which makes four levels.
            if (depth >= 3) {
                verbose(env, "max struct nesting depth exceeded\n");
                return false;
            }
            if (!__btf_type_is_scalar_struct(env, btf, mt, depth + 1))
                return false;
            continue;
        }
        if (mt && btf_kind(mt) == BTF_KIND_ARRAY) {
            const auto* array = reinterpret_cast<const btf_array*>(mt + 1);
            if (!array->nelems)
                return false;
            mt = btf_type_skip_modifiers(btf, array->type, nullptr);
        }
        if (!is_int_or_enum(mt))
            return false;
    }
    return true;
}

// ---- Spin locks -----------------------------------------------------------------------------------

const btf_record* reg_btf_record(const bpf_reg_state* reg)
{
    // An exact match: a map value that may still be null has a flag in its type and yields no
    // record, unlike the allocated objects below, which are matched by base type.
    if (reg->type == PTR_TO_MAP_VALUE)
        return reg->map_ptr->record;
    // Any program-allocated object: owned, non-owning or not yet
    // checked against NULL.
    if (base_type(reg->type) == PTR_TO_BTF_ID && (type_flag(reg->type) & MEM_ALLOC)) {
        const btf_struct_meta* meta = btf_find_struct_meta(reg->btf, reg->btf_id);
        return meta ? meta->record : nullptr;
    }
    return nullptr;
}

// Takes or drops the one lock of the path. A lock is identified by two values, the map or BTF it
// lives in and the id of the register that points to it, both kept in cur_state.
int process_spin_lock(bpf_verifier_env* env, int regno, bool is_lock)
{
    const bpf_reg_state* reg = &cur_regs(env)[regno];
    bpf_verifier_state* cur = env->cur_state;
    u64 val = reg->var_off.value;
    bpf_map* map = nullptr;
    struct btf* btf = nullptr;

    if (!tnum_is_const(reg->var_off)) {
        verbose(env, "R%d doesn't have constant offset. bpf_spin_lock has to be at the constant offset\n", regno);
        return -EINVAL;
    }
    if (reg->type == PTR_TO_MAP_VALUE) {
        map = reg->map_ptr;
        if (!map->btf) {
            verbose(env, "map '%s' has to have BTF in order to use bpf_spin_lock\n", map->name);
            return -EINVAL;
        }
    } else {
        btf = reg->btf;
    }
    const btf_record* rec = reg_btf_record(reg);
    if (!btf_record_has_field(rec, BPF_SPIN_LOCK)) {
        verbose(env, "%s '%s' has no valid bpf_spin_lock\n", map ? "map" : "local", map ? map->name : "kptr");
        return -EINVAL;
    }
    // Fixed and constant variable offset together have to hit the lock field: with the lock at 8,
    // off 8 and value 0 match. The sum is made in 64 bits so that it does not wrap at 32.
    if (s64(rec->spin_lock_off) != s64(val) + reg->off) {
        verbose(env, "off %lld doesn't point to 'struct bpf_spin_lock' that is at %d\n",
                static_cast<long long>(s64(val) + reg->off), rec->spin_lock_off);
        return -EINVAL;
    }
    void* owner = map ? static_cast<void*>(map) : static_cast<void*>(btf);
    if (is_lock) {
        if (cur->active_lock_ptr) {
            verbose(env, "Locking two bpf_spin_locks are not allowed\n");
            return -EINVAL;
        }
        cur->active_lock_ptr = owner;
        cur->active_lock_id = reg->id;
        return 0;
    }
    if (!cur->active_lock_ptr) {
        verbose(env, "bpf_spin_unlock without taking a lock\n");
        return -EINVAL;
    }
    // The id tells two elements of the same map apart: a lock taken through id 4 cannot be dropped
    // through a register with id 6, though the owner is the same.
    if (cur->active_lock_ptr != owner || cur->active_lock_id != reg->id) {
        verbose(env, "bpf_spin_unlock of different lock\n");
        return -EINVAL;
    }
    // Non-owning references live only while the lock is held.
    for_each_reg(cur, [&](bpf_reg_state* r) {
        if (base_type(r->type) == PTR_TO_BTF_ID && (r->type & MEM_ALLOC) && (r->type & NON_OWN_REF))
            mark_reg_invalid(env, r);
    });
    cur->active_lock_ptr = nullptr;
    cur->active_lock_id = 0;
    return 0;
}

// ---- Iterators ------------------------------------------------------------------------------------

namespace {

// The iterator struct behind a kfunc's first parameter.
const btf_type* iter_type_of(const bpf_kfunc_call_arg_meta* meta, u32* btf_id)
{
    const btf_param* args = reinterpret_cast<const btf_param*>(meta->func_proto + 1);
    const btf_type* t = btf_type_skip_modifiers(meta->btf, args[0].type, nullptr);
    if (!t || btf_kind(t) != BTF_KIND_PTR)
        return nullptr;
    return btf_type_skip_modifiers(meta->btf, t->type, btf_id);
}

const char* iter_type_str(const struct btf* b, const btf_type* t)
{
    const char* name = t ? btf_name_by_offset(b, t->name_off) : nullptr;
    if (!name || strlen(name) < 9)
        return "<invalid>";
    return name + 9;  // after "bpf_iter_"
}

// The iterator's type goes into whichever slot is passed, but the caller gives a nonzero reference
// just for the first one. is_iter_reg_valid_init checks for that difference, and it makes the
// state printer show an iterator once.
void mark_iter_slot(bpf_reg_state* st, struct btf* b, u32 btf_id, u32 ref_obj_id)
{
    __mark_reg_known_zero(st);
    st->type = PTR_TO_STACK;
    st->iter.btf = b;
    st->iter.btf_id = btf_id;
    st->iter.state = BPF_ITER_STATE_ACTIVE;
    st->iter.depth = 0;
    st->ref_obj_id = ref_obj_id;
    st->live |= REG_LIVE_WRITTEN;
}

bool is_iter_reg_valid_uninit(bpf_verifier_env* env, const bpf_reg_state* reg, int nr_slots)
{
    int spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);
    if (spi == -ERANGE)
        return true;
    if (spi < 0)
        return false;
    bpf_func_state* state = func(env, reg);
    // An iterator already in the way is not overwritten, since its reference could then no longer
    // be destroyed through these slots.
    for (int i = 0; i < nr_slots; i++)
        for (int j = 0; j < BPF_REG_SIZE; j++)
            if (state->stack[spi - i].slot_type[j] == STACK_ITER)
                return false;
    return true;
}

bool is_iter_reg_valid_init(bpf_verifier_env* env, const bpf_reg_state* reg, const struct btf* b, u32 btf_id,
                            int nr_slots)
{
    int spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);
    if (spi < 0)
        return false;
    bpf_func_state* state = func(env, reg);
    for (int i = 0; i < nr_slots; i++) {
        const bpf_stack_state* slot = &state->stack[spi - i];
        const bpf_reg_state* st = &slot->spilled_ptr;
        // Only the first slot holds the reference.
        if (i == 0 ? !st->ref_obj_id : st->ref_obj_id)
            return false;
        if (st->iter.btf != b || st->iter.btf_id != btf_id)
            return false;
        for (int j = 0; j < BPF_REG_SIZE; j++)
            if (slot->slot_type[j] != STACK_ITER)
                return false;
    }
    return true;
}

}  // namespace

// Handles the iterator argument of the kfuncs that make, step and destroy it. KF_ITER_NEW needs
// slots free of iterators and leaves them marked; other calls need a complete iterator of the same
// type, and KF_ITER_DESTROY also ends it. For an existing iterator, the slot, frame and reference
// are handed on in meta.
int process_iter_arg(bpf_verifier_env* env, int regno, int insn_idx, bpf_kfunc_call_arg_meta* meta)
{
    bpf_reg_state* reg = &cur_regs(env)[regno];
    if (reg->type != PTR_TO_STACK) {
        verbose(env, "arg#%d expected pointer to an iterator on stack\n", regno - 1);
        return -EINVAL;
    }
    u32 btf_id = 0;
    const btf_type* t = iter_type_of(meta, &btf_id);
    if (!t || !t->size) {
        verbose(env, "verifier internal error: iterator type of %s is not a struct\n", meta->func_name);
        return -EFAULT;
    }
    int nr_slots = int(t->size / BPF_REG_SIZE);
    bpf_func_state* state = func(env, reg);

    if (meta->kfunc_flags & KF_ITER_NEW) {
        if (!is_iter_reg_valid_uninit(env, reg, nr_slots)) {
            verbose(env, "expected uninitialized iter_%s as arg #%d\n", iter_type_str(meta->btf, t), regno);
            return -EINVAL;
        }
        for (int i = 0; i < nr_slots * BPF_REG_SIZE; i += BPF_REG_SIZE) {
            int err = check_mem_access(env, insn_idx, u32(regno), i, BPF_DW, BPF_WRITE, -1, false, false);
            if (err)
                return err;
        }
        // The index is looked up again because the first check may have passed on -ERANGE; the
        // stores have extended the stack since.
        int spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);
        if (spi < 0)
            return spi;
        int id = acquire_reference_state(env, insn_idx);
        if (id < 0)
            return id;
        // i = 0 is the highest index and the iterator's lowest address, where the pointer points,
        // so the reference goes there.
        for (int i = 0; i < nr_slots; i++) {
            bpf_stack_state* slot = &state->stack[spi - i];
            mark_iter_slot(&slot->spilled_ptr, meta->btf, btf_id, i == 0 ? u32(id) : 0);
            for (int j = 0; j < BPF_REG_SIZE; j++)
                slot->slot_type[j] = STACK_ITER;
            mark_stack_slot_scratched(env, spi - i);
        }
        return 0;
    }

    if (!is_iter_reg_valid_init(env, reg, meta->btf, btf_id, nr_slots)) {
        verbose(env, "expected an initialized iter_%s as arg #%d\n", iter_type_str(meta->btf, t), regno);
        return -EINVAL;
    }
    int spi = stack_slot_obj_get_spi(env, reg, "iter", nr_slots);
    for (int i = 0; i < nr_slots; i++) {
        bpf_reg_state* st = &state->stack[spi - i].spilled_ptr;
        int err = mark_reg_read(env, st, st->parent, REG_LIVE_READ64);
        if (err)
            return err;
        mark_stack_slot_scratched(env, spi - i);
    }
    // The iterator may be in a calling frame, so the slot index is passed on together with its
    // frame number.
    meta->iter.spi = spi;
    meta->iter.frameno = int(reg->frameno);
    u32 ref = state->stack[spi].spilled_ptr.ref_obj_id;
    meta->ref_obj_id = ref;

    if (meta->kfunc_flags & KF_ITER_DESTROY) {
        // The reference goes before the slots, so a refusal leaves the iterator's slot types as
        // they were.
        if (release_reference(env, int(ref))) {
            verbose(env, "verifier internal error: iterator reference %u not held\n", ref);
            return -EFAULT;
        }
        for (int i = 0; i < nr_slots; i++) {
            bpf_stack_state* slot = &state->stack[spi - i];
            __mark_reg_not_init(env, &slot->spilled_ptr);
            for (int j = 0; j < BPF_REG_SIZE; j++)
                slot->slot_type[j] = STACK_INVALID;
            slot->spilled_ptr.live |= REG_LIVE_WRITTEN;
            mark_stack_slot_scratched(env, spi - i);
        }
    }
    return 0;
}

}  // namespace orvek
