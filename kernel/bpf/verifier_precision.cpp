// Precision backtracking over the jump history.
//
// TODO(interim): the register is marked precise in the current state
// without walking back (no state is kept for pruning, so nothing compares
// precision yet).
#include <orvek/bpf_verifier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

namespace orvek {

int push_jmp_history(bpf_verifier_env* env, bpf_verifier_state* cur, int insn_flags, u64 linked_regs)
{
    bpf_jmp_history_entry* ent = env->cur_hist_ent;
    if (ent) {
        // A second record of the same instruction joins the first.
        WARN_ONCE((ent->flags & insn_flags) && (ent->flags & insn_flags) != u32(insn_flags),
                  "verifier insn history bug: insn_idx %d cur flags %x new flags %x\n", env->insn_idx, ent->flags,
                  insn_flags);
        ent->flags |= u32(insn_flags);
        WARN_ONCE(ent->linked_regs != 0, "verifier insn history bug: insn_idx %d linked_regs != 0: %#llx\n",
                  env->insn_idx, (unsigned long long)ent->linked_regs);
        ent->linked_regs = linked_regs;
        return 0;
    }
    u32 cnt = cur->jmp_history_cnt + 1;
    size_t size = kmalloc_size_roundup(size_t(cnt) * sizeof(*ent));
    auto* p = static_cast<bpf_jmp_history_entry*>(krealloc(cur->jmp_history, size, GFP_USER));
    if (!p)
        return -ENOMEM;
    cur->jmp_history = p;
    ent = p + cnt - 1;
    ent->idx = env->insn_idx;
    ent->prev_idx = env->prev_insn_idx;
    ent->flags = u32(insn_flags);
    ent->linked_regs = linked_regs;
    cur->jmp_history_cnt = cnt;
    env->cur_hist_ent = ent;
    return 0;
}

int mark_chain_precision(bpf_verifier_env* env, int regno)
{
    if (regno < 0)
        return 0;
    if (regno >= MAX_BPF_REG)
        return -EFAULT;
    bpf_verifier_state* st = env->cur_state;
    bpf_reg_state* reg = st->frame[st->curframe]->regs + regno;
    if (reg->type == SCALAR_VALUE)
        reg->precise = true;
    return 0;
}

}  // namespace orvek
