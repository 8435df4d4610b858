// Conditional jumps: branches whose outcome is known, the refinement of
// both sides, linked registers and null checks.
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>

#include "scalar_bounds.h"
#include "verifier_internal.h"

namespace orvek {

namespace {

// Verifies one conditional jump of a BPF program: check_cond_jmp_op validates the operands, tries
// to predict the outcome, and otherwise forks the verifier state and narrows what is known about
// the operands in both copies. After a fork this_branch, the current state, carries the
// fall-through, and other_branch, queued by push_stack, carries the jump. Scalars sharing an id
// are gathered into a linked_regs set before the fork, stored in the jump history as one u64, and
// brought up to date in both states after the refinement. The numeric range work is left to the
// bounds namespace.
constexpr int LR_SIZE_BITS = 4;
// An entry holds the frame number from bit 0, the register or stack slot number from LR_SPI_OFF
// and the register flag at LR_IS_REG_OFF. The entry count sits below the entries, in the low
// LR_SIZE_BITS.
constexpr int LR_ENTRY_BITS = 10;
constexpr int LR_SPI_OFF = 3;
constexpr int LR_IS_REG_OFF = 9;

bool reg_is_pkt_pointer_any(const bpf_reg_state* reg)
{
    return reg->type == PTR_TO_PACKET || reg->type == PTR_TO_PACKET_META || reg->type == PTR_TO_PACKET_END;
}

// A pointer that cannot be NULL: a test against 0 has a known outcome.
bool reg_not_null(const bpf_reg_state* reg)
{
    u32 type = reg->type;
    if (type_may_be_null(type))
        return false;
    switch (base_type(type)) {
    case CONST_PTR_TO_MAP:
    case PTR_TO_MAP_VALUE:
    case PTR_TO_MAP_KEY:
    case PTR_TO_SOCKET:
    case PTR_TO_SOCK_COMMON:
    case PTR_TO_TCP_SOCK:
    case PTR_TO_MEM:
        return true;
    case PTR_TO_BTF_ID: {
        constexpr u32 trusted = MEM_ALLOC | PTR_TRUSTED | NON_OWN_REF;
        u32 flags = type_flag(type);
        // A pointer with a reference id counts as non-NULL whatever its flags. Otherwise at least
        // one of the three flags must be set and none besides them: PTR_TRUSTED alone passes,
        // PTR_TRUSTED with a further flag does not.
        return reg->ref_obj_id || ((flags & trusted) && !(flags & ~trusted));
    }
    default:
        return false;
    }
}

// Two packet pointers compared with each other: the end markers of a range
// decide some comparisons with the packet end.
int is_pkt_ptr_branch_taken(const bpf_reg_state* dst, const bpf_reg_state* src, u8 opcode)
{
    const bpf_reg_state* pkt;
    if (src->type == PTR_TO_PACKET_END) {
        pkt = dst;
    } else if (dst->type == PTR_TO_PACKET_END) {
        pkt = src;
        // The switch reads as packet pointer against end, so end < pkt has to become pkt > end
        // first.
        opcode = bounds::flip_opcode_w(opcode);
    } else {
        return -1;
    }
    // The end markers are negative; a range of 0 or more says nothing about the position relative
    // to the end.
    if (pkt->range >= 0)
        return -1;
    switch (opcode) {
    case BPF_JLE:
    case BPF_JGT:
        if (pkt->range == BEYOND_PKT_END)
            return opcode == BPF_JGT;
        break;
    case BPF_JLT:
    case BPF_JGE:
        // AT_PKT_END settles pkt >= end but leaves pkt > end open, which is why the pair above
        // insists on BEYOND_PKT_END.
        if (pkt->range == BEYOND_PKT_END || pkt->range == AT_PKT_END)
            return opcode == BPF_JGE;
        break;
    }
    return -1;
}

void push_linked_reg(linked_regs* set, bpf_reg_state* reg, u32 id, u32 frameno, u32 num, bool is_reg)
{
    if (reg->type != SCALAR_VALUE || reg->id != id)
        return;
    // A register that kept its id without being recorded would be absent from the packed history
    // and skipped by sync_linked_regs, while its id still claimed equality with the others.
    if (set->cnt >= LINKED_REGS_MAX) {
        // No room: the register loses its link.
        reg->id = 0;
        return;
    }
    linked_reg* e = &set->entries[set->cnt++];
    e->frameno = u8(frameno);
    e->regno = u8(num);
    e->is_reg = is_reg;
}

// Entries store positions rather than pointers, so a set collected before the fork finds the
// matching register in either branch state.
bpf_reg_state* linked_reg_state(bpf_verifier_state* vstate, const linked_reg* e)
{
    bpf_func_state* func = vstate->frame[e->frameno];
    return e->is_reg ? func->regs + e->regno : &func->stack[e->spi].spilled_ptr;
}

}  // namespace

// The first entry ends up highest. spi is read for registers too, which relies on regno and spi
// sharing storage. Register 2 of frame 1 alone gives 1 | 2 << 3 | 1 << 9 = 529, and the result is
// 529 << 4 | 1 = 8465.
u64 linked_regs_pack(const linked_regs* s)
{
    u64 val = 0;
    for (int i = 0; i < s->cnt; i++) {
        const linked_reg* e = &s->entries[i];
        u64 tmp = u64(e->frameno & INSN_F_FRAMENO_MASK) | (u64(e->spi & INSN_F_SPI_MASK) << LR_SPI_OFF) |
                  (u64(e->is_reg ? 1 : 0) << LR_IS_REG_OFF);
        val = (val << LR_ENTRY_BITS) | tmp;
    }
    return (val << LR_SIZE_BITS) | u64(s->cnt);
}

void linked_regs_unpack(u64 val, linked_regs* s)
{
    s->cnt = int(val & ((1u << LR_SIZE_BITS) - 1));
    // The 4-bit count can express up to 15, so it is clamped to keep the loop inside entries.
    if (s->cnt > LINKED_REGS_MAX)
        s->cnt = LINKED_REGS_MAX;
    val >>= LR_SIZE_BITS;
    // The last packed entry sits lowest.
    for (int i = s->cnt - 1; i >= 0; i--) {
        linked_reg* e = &s->entries[i];
        e->frameno = u8(val & INSN_F_FRAMENO_MASK);
        e->spi = u8((val >> LR_SPI_OFF) & INSN_F_SPI_MASK);
        e->is_reg = (val >> LR_IS_REG_OFF) & 1;
        val >>= LR_ENTRY_BITS;
    }
}

// Goes from the current frame out to frame 0, registers before stack slots, so the innermost links
// get the room first. R10 is left out, being the frame pointer and not a scalar.
void collect_linked_regs(bpf_verifier_state* vstate, u32 id, linked_regs* set)
{
    for (int i = int(vstate->curframe); i >= 0; i--) {
        bpf_func_state* func = vstate->frame[i];
        for (u32 j = 0; j < BPF_REG_10; j++)
            push_linked_reg(set, func->regs + j, id, u32(i), j, true);
        for (u32 j = 0; j < func->allocated_stack / BPF_REG_SIZE; j++)
            if (is_spilled_reg(func->stack + j))
                push_linked_reg(set, &func->stack[j].spilled_ptr, id, u32(i), j, false);
    }
}

// The id is compared again because one set may mix the links of both operands, and a register must
// not take over the bounds of the other id.
void sync_linked_regs(bpf_verifier_state* vstate, bpf_reg_state* known_reg, const linked_regs* set)
{
    for (int i = 0; i < set->cnt; i++) {
        bpf_reg_state* reg = linked_reg_state(vstate, set->entries + i);
        if (reg->type != SCALAR_VALUE || reg == known_reg || reg->id != known_reg->id)
            continue;
        // subreg_def belongs to the register's own defining instruction, not to the value it
        // shares. Copying it along would attach zero extension to the wrong instruction.
        s32 subreg_def = reg->subreg_def;
        copy_register_state(reg, known_reg);
        reg->subreg_def = subreg_def;
    }
}

// Returns 1 if the jump is taken, 0 if it falls through and -1 if undecided. For a non-scalar,
// just equality and inequality with 0 can be decided, and then only if reg_not_null holds.
int is_branch_taken(bpf_reg_state* reg, u64 val, u8 opcode, bool is_jmp32)
{
    if (reg->type != SCALAR_VALUE) {
        if (!reg_not_null(reg) || val != 0)
            return -1;
        if (opcode == BPF_JEQ)
            return 0;
        if (opcode == BPF_JNE)
            return 1;
        return -1;
    }
    return bounds::scalar_branch_taken_w(*reg, val, opcode, is_jmp32);
}

void reg_set_min_max(bpf_reg_state* true_reg, bpf_reg_state* false_reg, u64 val, u32 val32, u8 opcode, bool is_jmp32)
{
    if (true_reg->type != SCALAR_VALUE || false_reg->type != SCALAR_VALUE)
        return;
    bounds::reg_set_min_max_w(true_reg, false_reg, val, val32, opcode, is_jmp32);
}

static bool cmp_part_const(const bpf_reg_state* reg, bool is_jmp32)
{
    return reg->type == SCALAR_VALUE && bounds::scalar_part_const_w(*reg, is_jmp32);
}

// Meaningful only after cmp_part_const has agreed, since the value of a tnum does not show which
// bits are unknown.
static u64 cmp_part(const bpf_reg_state* reg, bool is_jmp32)
{
    return is_jmp32 ? tnum_subreg(reg->var_off).value : reg->var_off.value;
}

int check_cond_jmp_op(bpf_verifier_env* env, bpf_insn* insn, int* insn_idx)
{
    bpf_verifier_state* this_branch = env->cur_state;
    bpf_reg_state* regs = this_branch->frame[this_branch->curframe]->regs;
    u8 opcode = BPF_OP(insn->code);
    bool is_jmp32 = BPF_CLASS(insn->code) == BPF_JMP32;
    bool src_x = BPF_SRC(insn->code) == BPF_X;
    linked_regs linked{};
    int pred = -1;
    int err;

    if (opcode == BPF_JA || opcode > BPF_JSLE) {
        verbose(env, "invalid BPF_JMP/JMP32 opcode %x\n", opcode);
        return -EINVAL;
    }
    err = __check_reg_arg(env, regs, insn->dst_reg, SRC_OP);
    if (err)
        return err;
    bpf_reg_state* dst_reg = regs + insn->dst_reg;
    bpf_reg_state* src_reg = nullptr;
    if (src_x) {
        if (insn->imm != 0) {
            verbose(env, "BPF_JMP/JMP32 uses reserved fields\n");
            return -EINVAL;
        }
        err = __check_reg_arg(env, regs, insn->src_reg, SRC_OP);
        if (err)
            return err;
        src_reg = regs + insn->src_reg;
        // Other pointers as source need allow_ptr_leaks, because the outcome would reveal address
        // bits. A pointer in dst_reg is judged at the end instead, as null checks on it are
        // permitted.
        if (!(reg_is_pkt_pointer_any(dst_reg) && reg_is_pkt_pointer_any(src_reg)) &&
            src_reg->type != SCALAR_VALUE && !env->allow_ptr_leaks) {
            verbose(env, "R%d pointer comparison prohibited\n", insn->src_reg);
            return -EACCES;
        }
    } else if (insn->src_reg != BPF_REG_0) {
        verbose(env, "BPF_JMP/JMP32 uses reserved fields\n");
        return -EINVAL;
    }

    // is_branch_taken wants the constant on the right. If dst_reg holds it, the operands trade
    // places and the opcode is flipped: 5 < r2 is evaluated as r2 > 5.
    if (!src_x)
        pred = is_branch_taken(dst_reg, u64(s64(insn->imm)), opcode, is_jmp32);
    else if (cmp_part_const(src_reg, is_jmp32))
        pred = is_branch_taken(dst_reg, cmp_part(src_reg, is_jmp32), opcode, is_jmp32);
    else if (cmp_part_const(dst_reg, is_jmp32))
        pred = is_branch_taken(src_reg, cmp_part(dst_reg, is_jmp32), bounds::flip_opcode_w(opcode), is_jmp32);
    else if (reg_is_pkt_pointer_any(dst_reg) && reg_is_pkt_pointer_any(src_reg) && !is_jmp32)
        pred = is_pkt_ptr_branch_taken(dst_reg, src_reg, opcode);

    if (pred >= 0) {
        // The outcome rests on the compared values: they must be exact.
        err = 0;
        if (dst_reg->type == SCALAR_VALUE)
            err = mark_chain_precision(env, insn->dst_reg);
        if (src_x && !err && src_reg->type == SCALAR_VALUE)
            err = mark_chain_precision(env, insn->src_reg);
        if (err)
            return err;
        // The way not taken is still walked as a speculative path.
        int spec_next = pred == 1 ? *insn_idx + 1 : *insn_idx + insn->off + 1;
        if (!env->bypass_spec_v1 && !sanitize_speculative_path(env, insn, u32(spec_next), u32(*insn_idx)))
            return -EFAULT;
        if (env->log.level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2))
            print_insn_state(env, this_branch->frame[this_branch->curframe]);
        // Adds off without the extra 1 that the push_stack target has, leaving that step to the
        // caller. For a jump at 10 with off 4, the index becomes 14 and the target is 15.
        if (pred == 1)
            *insn_idx += insn->off;
        return 0;
    }

    // Collecting may clear ids and the history belongs to the state, so both must happen before
    // push_stack for the two branches to agree. A set of one links nothing and is not recorded.
    if (src_x && src_reg->type == SCALAR_VALUE && src_reg->id)
        collect_linked_regs(this_branch, src_reg->id, &linked);
    if (dst_reg->type == SCALAR_VALUE && dst_reg->id)
        collect_linked_regs(this_branch, dst_reg->id, &linked);
    if (linked.cnt > 1) {
        err = push_jmp_history(env, this_branch, 0, linked_regs_pack(&linked));
        if (err)
            return err;
    }

    // From here on regs is the false side of the comparison and other_regs the true side.
    bpf_verifier_state* other_branch = push_stack(env, *insn_idx + insn->off + 1, *insn_idx, false);
    if (!other_branch)
        return -EFAULT;
    bpf_reg_state* other_regs = other_branch->frame[other_branch->curframe]->regs;

    if (src_x) {
        if (dst_reg->type == SCALAR_VALUE && src_reg->type == SCALAR_VALUE) {
            bounds::scalar_cmp_refine_w(other_regs + insn->dst_reg, dst_reg, other_regs + insn->src_reg, src_reg,
                                        opcode, is_jmp32);
            if (src_reg->id && !WARN_ON_ONCE(src_reg->id != other_regs[insn->src_reg].id)) {
                sync_linked_regs(this_branch, src_reg, &linked);
                sync_linked_regs(other_branch, other_regs + insn->src_reg, &linked);
            }
        }
    } else if (dst_reg->type == SCALAR_VALUE) {
        reg_set_min_max(other_regs + insn->dst_reg, dst_reg, u64(s64(insn->imm)), u32(insn->imm), opcode, is_jmp32);
    }
    // Kept outside the src_x case because a comparison with an immediate narrows dst_reg too.
    if (dst_reg->type == SCALAR_VALUE && dst_reg->id &&
        !WARN_ON_ONCE(dst_reg->id != other_regs[insn->dst_reg].id)) {
        sync_linked_regs(this_branch, dst_reg, &linked);
        sync_linked_regs(other_branch, other_regs + insn->dst_reg, &linked);
    }

    // Equal to a pointer that is not NULL: not NULL either.
    if (!is_jmp32 && src_x && src_reg->type != SCALAR_VALUE && dst_reg->type != SCALAR_VALUE &&
        type_may_be_null(src_reg->type) != type_may_be_null(dst_reg->type) &&
        base_type(src_reg->type) != PTR_TO_BTF_ID && base_type(dst_reg->type) != PTR_TO_BTF_ID) {
        // Equality holds on the jump for JEQ and on the fall-through for JNE; other opcodes prove
        // nothing here. PTR_TO_BTF_ID is excluded since the lack of a maybe-NULL flag does not
        // prove such a pointer non-NULL.
        bpf_reg_state* eq_regs = opcode == BPF_JEQ ? other_regs : opcode == BPF_JNE ? regs : nullptr;
        if (eq_regs)
            mark_ptr_not_null_reg(eq_regs + (type_may_be_null(src_reg->type) ? insn->src_reg : insn->dst_reg));
    }

    if (!is_jmp32 && !src_x && insn->imm == 0 && (opcode == BPF_JEQ || opcode == BPF_JNE) &&
        type_may_be_null(dst_reg->type)) {
        // Null check: NULL in one branch, the pointer in the other.
        mark_ptr_or_null_regs(this_branch, insn->dst_reg, opcode == BPF_JNE);
        // The last argument says whether the pointer is NULL in that state: the jump is the NULL
        // side for JEQ, the fall-through for JNE.
        mark_ptr_or_null_regs(other_branch, insn->dst_reg, opcode == BPF_JEQ);
    } else if (!try_match_pkt_pointers(insn, dst_reg, regs + insn->src_reg, this_branch, other_branch) &&
               dst_reg->type != SCALAR_VALUE && !env->allow_ptr_leaks) {
        // A non-NULL pointer tested against 0 does not get this far, as its outcome was predicted
        // above.
        verbose(env, "R%d pointer comparison prohibited\n", insn->dst_reg);
        return -EACCES;
    }
    if (env->log.level & (BPF_LOG_LEVEL1 | BPF_LOG_LEVEL2))
        print_insn_state(env, this_branch->frame[this_branch->curframe]);
    return 0;
}

}  // namespace orvek
