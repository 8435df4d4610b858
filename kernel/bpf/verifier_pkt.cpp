// Packet ranges and null checks: the comparisons of packet pointers and the
// marking of pointers that may be null.
//
// Both kinds of knowledge come from a comparison and hold for every
// register that shares the compared pointer's id: a packet range proven
// against the packet end, and a pointer proven non-null (or null).
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/errno.h>

#include "verifier_internal.h"

namespace orvek {

namespace {

// Every register and spilled register of every frame of a state.
template <typename Fn>
void for_each_reg_in_vstate(bpf_verifier_state* vstate, Fn fn)
{
    for (u32 i = 0; i <= vstate->curframe; i++) {
        bpf_func_state* state = vstate->frame[i];
        if (!state)
            continue;
        for (u32 j = 0; j < MAX_BPF_REG; j++)
            fn(state, state->regs + j);
        for (u32 j = 0; j < state->allocated_stack / BPF_REG_SIZE; j++)
            if (is_spilled_reg(state->stack + j))
                fn(state, &state->stack[j].spilled_ptr);
    }
}

// The packet start as the context gives it.
bool reg_is_init_pkt_pointer(const bpf_reg_state* reg, u32 which)
{
    return reg->type == which && reg->id == 0 && reg->off == 0 && tnum_equals_const(reg->var_off, 0);
}

bool reg_is_pkt_or_slice(const bpf_reg_state* reg)
{
    u32 base = base_type(reg->type);
    if (base == PTR_TO_PACKET || base == PTR_TO_PACKET_META || reg->type == PTR_TO_PACKET_END)
        return true;
    return base == PTR_TO_MEM && (reg->type & (DYNPTR_TYPE_SKB | DYNPTR_TYPE_XDP));
}

// Whether the value a pointer that may be null points to holds a spin
// lock: its lock state is tied to the register's id.
bool reg_may_point_to_spin_lock(const bpf_reg_state* reg)
{
    if (base_type(reg->type) == PTR_TO_MAP_VALUE)
        return reg->map_ptr && btf_record_has_field(reg->map_ptr->record, BPF_SPIN_LOCK);
    if (base_type(reg->type) == PTR_TO_BTF_ID && (reg->type & MEM_ALLOC)) {
        const btf_struct_meta* meta = reg->btf ? btf_find_struct_meta(reg->btf, reg->btf_id) : nullptr;
        return meta && btf_record_has_field(meta->record, BPF_SPIN_LOCK);
    }
    return false;
}

}  // namespace

void find_good_pkt_pointers(bpf_verifier_state* vstate, const bpf_reg_state* dst_reg, u32 type,
                            bool range_right_open)
{
    // A pointer before the start, or at it with an open end, proves nothing.
    if (dst_reg->off < 0 || (dst_reg->off == 0 && range_right_open))
        return;
    if (dst_reg->umax_value > u64(MAX_PACKET_OFF) || dst_reg->umax_value + u64(s64(dst_reg->off)) > u64(MAX_PACKET_OFF))
        return;
    int new_range = dst_reg->off;
    if (range_right_open)
        new_range++;
    u32 id = dst_reg->id;
    for_each_reg_in_vstate(vstate, [&](bpf_func_state*, bpf_reg_state* reg) {
        if (reg->type == type && reg->id == id && reg->range < new_range)
            reg->range = new_range;
    });
}

void mark_pkt_end(bpf_verifier_state* vstate, int regn, bool range_open)
{
    bpf_reg_state* reg = vstate->frame[vstate->curframe]->regs + regn;
    if (reg->type != PTR_TO_PACKET)
        return;
    reg->range = range_open ? BEYOND_PKT_END : AT_PKT_END;
}

bool try_match_pkt_pointers(const bpf_insn* insn, bpf_reg_state* dst_reg, bpf_reg_state* src_reg,
                            bpf_verifier_state* this_branch, bpf_verifier_state* other_branch)
{
    if (BPF_SRC(insn->code) != BPF_X || BPF_CLASS(insn->code) == BPF_JMP32)
        return false;
    u8 opcode = BPF_OP(insn->code);
    if (opcode != BPF_JGT && opcode != BPF_JLT && opcode != BPF_JGE && opcode != BPF_JLE)
        return false;

    // Data side: the pointer is the destination; end side: the source.
    bool data_side = (dst_reg->type == PTR_TO_PACKET && src_reg->type == PTR_TO_PACKET_END) ||
                     (dst_reg->type == PTR_TO_PACKET_META && reg_is_init_pkt_pointer(src_reg, PTR_TO_PACKET));
    bool end_side = (dst_reg->type == PTR_TO_PACKET_END && src_reg->type == PTR_TO_PACKET) ||
                    (reg_is_init_pkt_pointer(dst_reg, PTR_TO_PACKET) && src_reg->type == PTR_TO_PACKET_META);
    if (!data_side && !end_side)
        return false;

    const bpf_reg_state* pkt = data_side ? dst_reg : src_reg;
    int regno = data_side ? insn->dst_reg : insn->src_reg;
    u32 type = pkt->type;
    // The state that learns the range, whether its end is open, and the
    // state that learns the end marker with its kind.
    bpf_verifier_state* range_state;
    bool open;
    bpf_verifier_state* end_state;
    bool beyond;
    switch (opcode) {
    case BPF_JGT:
        // pkt > end is the taken way on the data side.
        if (data_side) {
            range_state = this_branch, open = false, end_state = other_branch, beyond = true;
        } else {
            range_state = other_branch, open = true, end_state = this_branch, beyond = false;
        }
        break;
    case BPF_JLT:
        if (data_side) {
            range_state = other_branch, open = true, end_state = this_branch, beyond = false;
        } else {
            range_state = this_branch, open = false, end_state = other_branch, beyond = true;
        }
        break;
    case BPF_JGE:
        if (data_side) {
            range_state = this_branch, open = true, end_state = other_branch, beyond = false;
        } else {
            range_state = other_branch, open = false, end_state = this_branch, beyond = true;
        }
        break;
    default:  // BPF_JLE
        if (data_side) {
            range_state = other_branch, open = false, end_state = this_branch, beyond = true;
        } else {
            range_state = this_branch, open = true, end_state = other_branch, beyond = false;
        }
        break;
    }
    // The pointer's own record before either state changes it.
    bpf_reg_state ptr = *pkt;
    find_good_pkt_pointers(range_state, &ptr, type, open);
    mark_pkt_end(end_state, regno, beyond);
    return true;
}

void clear_all_pkt_pointers(bpf_verifier_env* env)
{
    for_each_reg_in_vstate(env->cur_state, [env](bpf_func_state*, bpf_reg_state* reg) {
        if (!reg_is_pkt_or_slice(reg))
            return;
        if (env->allow_ptr_leaks)
            __mark_reg_unknown(env, reg);
        else
            __mark_reg_not_init(env, reg);
    });
}

void mark_ptr_not_null_reg(bpf_reg_state* reg)
{
    if (base_type(reg->type) == PTR_TO_MAP_VALUE) {
        const bpf_map* map = reg->map_ptr;
        if (map && map->inner_map_meta) {
            // A map of maps: the value is a map like the template.
            reg->type = CONST_PTR_TO_MAP;
            reg->map_ptr = map->inner_map_meta;
            if (btf_record_has_field(map->inner_map_meta->record, BPF_TIMER))
                reg->map_uid = reg->id;
        } else if (map && (map->map_type == BPF_MAP_TYPE_SOCKMAP || map->map_type == BPF_MAP_TYPE_SOCKHASH)) {
            reg->type = PTR_TO_SOCKET;
        } else if (map && map->map_type == MAP_TYPE_XSKMAP) {
            reg->type = PTR_TO_XDP_SOCK;
        } else {
            reg->type = PTR_TO_MAP_VALUE;
        }
        return;
    }
    reg->type &= ~PTR_MAYBE_NULL;
}

void mark_ptr_or_null_reg(bpf_reg_state* reg, u32 id, bool is_null)
{
    if (!(reg->type & PTR_MAYBE_NULL) || reg->id != id)
        return;
    if (!(reg->type & MEM_RCU) && WARN_ON_ONCE(!reg->id))
        return;
    // Nothing moves a pointer that may be null, so its offsets are zero.
    if (WARN_ON_ONCE(reg->smin_value || reg->smax_value || reg->umin_value || reg->umax_value ||
                     !tnum_equals_const(reg->var_off, 0)))
        return;
    bool alloc_obj = base_type(reg->type) == PTR_TO_BTF_ID && (reg->type & MEM_ALLOC);
    if (!alloc_obj && WARN_ON_ONCE(reg->off))
        return;
    if (is_null) {
        reg->type = SCALAR_VALUE;
        // Neither id is needed any more, and dropping them helps pruning.
        reg->id = 0;
        reg->ref_obj_id = 0;
        return;
    }
    bool keep_id = reg_may_point_to_spin_lock(reg);
    mark_ptr_not_null_reg(reg);
    if (!keep_id)
        reg->id = 0;
}

void mark_ptr_or_null_regs(bpf_verifier_state* vstate, u32 regno, bool is_null)
{
    bpf_func_state* state = vstate->frame[vstate->curframe];
    u32 id = state->regs[regno].id;
    u32 ref_obj_id = state->regs[regno].ref_obj_id;
    if (ref_obj_id && ref_obj_id == id && is_null)
        WARN_ON_ONCE(release_reference_state(state, int(id)));
    for_each_reg_in_vstate(vstate, [&](bpf_func_state*, bpf_reg_state* reg) { mark_ptr_or_null_reg(reg, id, is_null); });
}

}  // namespace orvek
