// Memory access checks by base register type, alignment, and the leak
// rule.
//
// TODO(interim): refused (-EACCES); no base type is recorded. The
// pointer-offset rule is built.
#include <orvek/bpf_verifier.h>
#include <orvek/errno.h>

namespace orvek {

int check_mem_access(bpf_verifier_env*, int, u32, int, int, bpf_access_type, int, bool, bool) { return -EACCES; }

int save_aux_ptr_type(bpf_verifier_env*, u32, bool) { return 0; }

// Pointers that must be passed or used as they were given: no negative
// offset, a fixed one only where allowed, no variable part.
int __check_ptr_off_reg(bpf_verifier_env* env, const bpf_reg_state* reg, int regno, bool fixed_off_ok)
{
    if (reg->off < 0) {
        verbose(env, "negative offset %s ptr R%d off=%d disallowed\n", reg_type_str(env, reg->type), regno, reg->off);
        return -EACCES;
    }
    if (!fixed_off_ok && reg->off) {
        verbose(env, "dereference of modified %s ptr R%d off=%d disallowed\n", reg_type_str(env, reg->type), regno,
                reg->off);
        return -EACCES;
    }
    if (!tnum_is_const(reg->var_off) || reg->var_off.value) {
        char tn_buf[48];
        tnum_strn(tn_buf, sizeof(tn_buf), reg->var_off);
        verbose(env, "variable %s access var_off=%s disallowed\n", reg_type_str(env, reg->type), tn_buf);
        return -EACCES;
    }
    return 0;
}

}  // namespace orvek
