// The verifier's scalar steps as the bounds checks run them, at either
// width: an ALU operation on two scalars (as check_alu_op computes it), and
// a conditional jump's prediction and narrowed states (as
// check_cond_jmp_op computes them for two scalars).
#pragma once

#include "scalar_bounds.h"

namespace bounds_test {

// The register with its bounds brought into agreement with one another.
template <class R>
R synced(R r)
{
    orvek::bounds::reg_bounds_sync_w(&r);
    return r;
}

template <class R>
R alu_result(R dst, const R& src, orvek::u8 op, bool alu32)
{
    auto unknown = [](R* r) { orvek::bounds::mark_scalar_unknown_w(r); };
    if (orvek::bounds::scalar_alu_prepare_w(&dst, src, op, alu32, unknown))
        orvek::bounds::scalar_alu_apply_w(&dst, src, op, alu32, unknown);
    return dst;
}

template <class R>
struct jump_result {
    int pred;          // 1 always taken, 0 never, -1 both ways
    R td, fd, ts, fs;  // destination and source in the taken and the other state
};

template <class R>
jump_result<R> jump_outcome(const R& d, const R& s, orvek::u8 op, bool jmp32)
{
    namespace b = orvek::bounds;
    jump_result<R> j{-1, d, d, s, s};
    if (b::scalar_part_const_w(s, jmp32))
        j.pred = b::scalar_branch_taken_w(d, s.var_off.value, op, jmp32);
    else if (b::scalar_part_const_w(d, jmp32))
        j.pred = b::scalar_branch_taken_w(s, d.var_off.value, b::flip_opcode_w(op), jmp32);
    if (j.pred < 0)
        b::scalar_cmp_refine_w(&j.td, &j.fd, &j.ts, &j.fs, op, jmp32);
    return j;
}

}  // namespace bounds_test
